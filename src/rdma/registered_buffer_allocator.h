#pragma once

// RegisteredBufferAllocator: the buffer pool's allocator when RDMA is set
// up.  Every buffer it makes is registered with every protection domain of
// the process, once, when the pool creates it, so that any queue pair of any
// device context can send from it and receive into it without registering
// anything on the data path.  The pool keeps released buffers for reuse, so
// registration is not paid per message.
//
// One cache-line-aligned block holds the buffer's header, its table of
// memory regions (entry i registered with protection domain i, the domain of
// context i; null where that domain is null) and the data:
//
//   | Buffer | ibv_mr* x n | padding | data ...                     |
//   ^ block start (aligned)          ^ block + GetStructureReservation(n)
//
// The data starts on a cache line, and its header lies the same distance
// before it in every registered buffer.  Only these buffers have the table
// (Buffer::has_registered_memory): GetMemoryRegions answers null for any
// other buffer and reads nothing behind its header.
//
// Buffers are registered for local write (with relaxed ordering where the
// device allows it); remote access is granted per message by the queue
// pairs that need it.  Caller memory is never wrapped: it is copied into
// registered memory first (CanWrapExternalMemory is false).
//
// Thread safety: Allocate and Free run on any thread concurrently; the
// allocator's own state is read-only after construction.

#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/buffer_pool.h"

namespace velmora::rdma {

class VerbsContexts;

class RegisteredBufferAllocator : public BufferPoolAllocator {
 public:
  // The registration's access rights.
  static constexpr int kAccessFlags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_RELAXED_ORDERING;

  // Entry i of `protection_domains` belongs to context i; null entries (test
  // configurations) get no registration.
  explicit RegisteredBufferAllocator(std::vector<ibv_pd*> protection_domains);

  // Running out of memory, and a failed registration, end the process with
  // a diagnosis of the locked-memory situation.
  Buffer* Allocate(BufferPool* pool, int64_t size) override;
  // The same, but null (the diagnosis logged at Error) instead of the end of
  // the process: for sizes a peer chose.
  Buffer* TryAllocate(BufferPool* pool, int64_t size) override;
  void Free(Buffer* buffer) override;
  bool CanWrapExternalMemory() const override;

  const std::vector<ibv_pd*>& protection_domains() const { return protection_domains_; }

 private:
  Buffer* AllocateRegistered(BufferPool* pool, int64_t size, bool may_fail);

  const std::vector<ibv_pd*> protection_domains_;
};

// The memory regions of a buffer this allocator made, one entry per context
// id; null for every other buffer.
ibv_mr* const* GetMemoryRegions(const Buffer& buffer);

// The registered buffer whose data starts at `data`, found from the data
// pointer alone; null (logged at Error) when `data` is not the start of a
// registered buffer's data.  `data` must lie inside the data of a buffer of
// the registered pool (consumers hold a view of it and have checked
// has_registered_memory).
Buffer* GetBufferHandleForBuffer(const char* data, const VerbsContexts* verbs_contexts);

// The level-1 data cache line size, read once per process.
size_t GetCacheLineWidth();
// Bytes in front of the data for a header and a table of `n` entries: whole
// cache lines, with one line more when they fill whole lines exactly.
size_t GetStructureReservation(size_t n);
// The same rule for `header_and_table` bytes and lines of `line_width`.
size_t StructureReservationFor(size_t header_and_table, size_t line_width);

}  // namespace velmora::rdma
