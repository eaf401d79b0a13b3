#pragma once

// Buffer: a block of payload memory with its own atomic reference count.
// Everyone but the pool and the allocators sees buffers through BufferViews
// (net/buffer_view.h); a view holds one reference, and the release of the
// last reference hands the buffer back to its pool, or deletes it when it
// belongs to none (wrapped caller memory, standalone buffers).
//
// BufferOperations: how bytes go into and out of one buffer's memory.  The
// plain MemoryCopyBufferOperations copies; the object cache installs
// operations that keep the memory encrypted, so that the same view calls
// encrypt on the way in and decrypt on the way out.  Offsets given to the
// operations are from the start of the buffer's memory and lie inside the
// buffer's allocated size: the views check them before they call.
//
// Thread safety: references may be added and released on any thread at once.
// The bytes are not guarded: owners of overlapping views order their own
// reads and writes.  SetBufferOperations runs while only one owner holds the
// buffer (right after allocation).

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/range.h"

namespace velmora {

class BufferPool;
class BufferView;

class BufferOperations {
 public:
  virtual ~BufferOperations();

  // Makes the bytes of [offset, offset + size) read back as `value`.
  virtual void FillRange(char* memory, int64_t offset, int64_t size, int value) = 0;
  // Stores `size` bytes from `source` at `offset`.
  virtual void CopyIn(char* memory, const char* source, int64_t offset, int64_t size) = 0;
  // Stores `size` bytes as received from the network (an RPC's data).
  virtual void CopyRpcIn(char* memory, const char* source, int64_t offset, int64_t size) = 0;
  // Gives the bytes of [offset, offset + size) to `destination`.
  virtual void CopyOut(char* destination, const char* memory, int64_t offset, int64_t size) = 0;
  // Whether the memory holds exactly what CopyOut gives, so that readers may
  // use it directly.
  virtual bool IsMemoryCopy() const = 0;
};

// Plain memset and memcpy; every call counts its size as written bytes in
// the memory-bandwidth monitor.  Stateless: the transforming operations of
// the object cache derive from it.
class MemoryCopyBufferOperations : public BufferOperations {
 public:
  void FillRange(char* memory, int64_t offset, int64_t size, int value) override;
  void CopyIn(char* memory, const char* source, int64_t offset, int64_t size) override;
  void CopyRpcIn(char* memory, const char* source, int64_t offset, int64_t size) override;
  void CopyOut(char* destination, const char* memory, int64_t offset, int64_t size) override;
  bool IsMemoryCopy() const override;

  // One shared instance, installed on buffers that copy plainly, so that
  // handing a buffer out never allocates an operations object.
  static MemoryCopyBufferOperations* Shared();
};

class Buffer {
 public:
  // An empty buffer: no memory, sizes 0.
  Buffer();
  // Memory obtained by an allocator of `pool` (pool may be null); no
  // references, allocated size 0, flags false, plain copy operations.
  Buffer(BufferPool* pool, char* memory, int64_t physical_size);
  // A standalone buffer: `size` bytes from malloc, owned by the buffer and
  // freed with it; no pool.  Running out of memory is fatal.
  explicit Buffer(int64_t size);
  // Requires that no reference is left (fatal otherwise).  Frees the memory
  // only when the buffer owns it and belongs to no pool.
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void AddReference() { references_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one hands the buffer to its pool's Free,
  // or deletes it when it has no pool.  Releasing more references than were
  // taken is fatal ("Double free of Buffer ...").
  void Release();

  char* get() const { return memory_; }
  int32_t references() const { return references_.load(std::memory_order_acquire); }
  int64_t physical_size() const { return physical_size_; }
  int64_t allocated_size() const { return allocated_size_; }
  void set_allocated_size(int64_t size) { allocated_size_ = size; }
  BufferPool* pool() const { return pool_; }

  // Whether the allocator of memory registered with RDMA devices made this
  // buffer.  Only such a buffer has a table of memory regions right behind
  // this header (rdma/registered_buffer_allocator.h); code that reads the
  // table asks here first and never reads past the header of any other
  // buffer (heap, wrapped or standalone).
  bool has_registered_memory() const { return registered_memory_; }
  // Set once by that allocator, before anyone holds the buffer.
  void MarkRegisteredMemory() { registered_memory_ = true; }

  // Atomically stores the flag and returns its previous value.
  bool ExchangeRecentlyUsed(bool value) { return recently_used_.exchange(value); }
  // Sets the flag; a plain store is enough, as nobody needs the old value.
  void MarkRecentlyUsed() { recently_used_.store(true, std::memory_order_relaxed); }

  // Installs `operations` in place of the current ones.
  void SetBufferOperations(std::unique_ptr<BufferOperations> operations);
  // Back to the shared plain copy, without allocating.
  void SetMemoryCopyOperations() {
    if (owns_operations_) ResetToMemoryCopyOperations();
  }
  BufferOperations* operations() const { return operations_; }

  // A view of `range` of this buffer, which must lie inside [0,
  // allocated_size) (fatal otherwise); takes one reference.
  BufferView CreateView(Range range);
  // The same for a buffer that nobody references yet (one just taken from
  // its pool): the reference is set rather than added.
  BufferView CreateFirstView(Range range);
  // CreateFirstView of [0, allocated size).
  inline BufferView CreateWholeFirstView();

 private:
  friend class BufferPool;
  friend class BufferView;

  void DeleteOwnedOperations();
  // The fatal ends of Release and CreateWholeFirstView, out of line: a
  // message's stack frame inline would cost every call its set-up.
  [[gnu::cold, gnu::noinline]] void CheckReleased(int32_t previous_references) const;
  [[gnu::cold, gnu::noinline]] void CheckUnreferenced() const;
  void ResetToMemoryCopyOperations();

  std::atomic<int32_t> references_{0};
  BufferPool* pool_ = nullptr;
  char* memory_ = nullptr;
  int64_t physical_size_ = 0;
  int64_t allocated_size_ = 0;
  std::atomic<bool> recently_used_{false};
  // The pool's size class of a pooled buffer, -1 for any other.
  int8_t size_class_ = -1;
  bool owns_memory_ = false;
  bool registered_memory_ = false;
  // Either the shared plain copy or an object this buffer owns.
  BufferOperations* operations_;
  bool owns_operations_ = false;
};

}  // namespace velmora
