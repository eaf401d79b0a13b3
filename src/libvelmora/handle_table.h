#pragma once

// HandleTable: the process-wide table that gives the C interface's handles
// their values and finds what a handle names, so that a call given a null,
// closed, made-up or wrongly typed handle answers EBADF without reading
// anything the handle points at.
//
// A handle is not an address: it is a 64-bit value naming a slot of the
// table, the slot's generation and the kind of what it names:
//
//   bits  0..31  the slot's index + 1 (never 0: no handle is null)
//   bit  32      the kind (kFile, kDirectory)
//   bits 33..63  the generation, 1 to 2^31 - 1, new at every Add of the slot
//
// A slot holds the handle value it is listed under, or 0 while free.  Find
// compares the whole value, so a closed handle whose slot was listed again
// names nothing (until its slot's generations wrap, after 2^31 - 1 further
// opens of that one slot), and a file handle is never taken for a
// directory's.  The slots sit in chunks that are made as the table grows and
// never freed or moved, so Find reads them without a lock: a value that
// names no chunk made yet, or one whose slot holds another value, finds
// nothing.
//
// Thread safety: every call, on any thread.  Add and Remove take mutex_; Find
// takes no lock and writes nothing shared, so handle calls on many threads
// do not contend.  What a found record is, and how long it lives, is the
// caller's: Find answers for the moment of the call (a record removed and
// freed by another thread while a call on it runs is that caller's fault).

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class HandleTable {
 public:
  enum class Kind : uint32_t { kFile = 0, kDirectory = 1 };

  // The process's table; never destroyed (a program's thread may close a
  // handle while the process exits).
  static HandleTable& Instance();

  HandleTable();
  // Frees the chunks; only a table no call uses any more is destroyed.
  ~HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Lists `record` (not null) in a free slot and returns its handle.  Throws
  // std::bad_alloc when a new chunk cannot be had, or when every one of the
  // 2^31 - 1 slots is taken.
  uint64_t Add(void* record, Kind kind);
  // Frees the slot of `handle` (which Add returned and no Remove has taken
  // since); Find of it answers null from now on.
  void Remove(uint64_t handle);
  // The record listed under `handle` with `kind`, or null.
  void* Find(uint64_t handle, Kind kind) const;

 private:
  struct Slot {
    // The handle the slot is listed under; 0 while free.
    std::atomic<uint64_t> handle{0};
    std::atomic<void*> record{nullptr};
    // The generation of the slot's last Add, and the free list's link.
    uint32_t generation = 0;
    uint32_t next_free = 0;
  };

  // Chunk c holds kFirstChunkSlots << c slots, from index
  // kFirstChunkSlots * (2^c - 1) on: 26 chunks hold more than kMostSlots.
  static constexpr int kFirstChunkShift = 6;
  static constexpr uint64_t kFirstChunkSlots = uint64_t{1} << kFirstChunkShift;
  static constexpr int kChunks = 26;
  static constexpr uint64_t kMostSlots = (uint64_t{1} << 31) - 1;
  static constexpr uint32_t kNoFreeSlot = UINT32_MAX;

  // The slot at `index`, or null when its chunk is not made yet.
  const Slot* SlotAt(uint64_t index) const;
  Slot* SlotAtLocked(uint64_t index) REQUIRES(mutex_);
  // Takes a free slot, making the next chunk when none is left.
  uint32_t TakeFreeSlotLocked() REQUIRES(mutex_);

  std::atomic<Slot*> chunks_[kChunks] = {};
  Mutex mutex_;
  int chunks_made_ GUARDED_BY(mutex_) = 0;
  uint32_t first_free_ GUARDED_BY(mutex_) = kNoFreeSlot;
};

}  // namespace velmora
