/*
 * Maps 64-bit handle values to record pointers through slots held in chunks that double in size.
 * Add pops a slot off a free list, making a chunk when the list is empty, and Remove pushes the
 * slot back, both under one mutex. Find only decodes the value and compares it with the one stored
 * in the slot, relying on release stores paired with acquire loads instead of the mutex.
 */
#include "libvelmora/handle_table.h"

#include <bit>
#include <new>

#include "base/never_destroyed.h"
#include "util/logging.h"

namespace velmora {

namespace {

constexpr uint64_t kIndexMask = 0xffffffffu;
constexpr int kKindShift = 32;
constexpr int kGenerationShift = 33;
constexpr uint32_t kMostGeneration = (uint32_t{1} << 31) - 1;

// The chunk of slot `index` and the slot's place in it.
struct SlotPlace {
  int chunk;
  uint64_t offset;
};

// Adding the first chunk's size makes each chunk begin at a power of two, so the top bit gives the
// chunk and the rest the offset. With a shift of 6, index 200 becomes 264 = 256 + 8: chunk 2,
// offset 8.
template <int kFirstShift>
SlotPlace PlaceOf(uint64_t index) {
  const uint64_t biased = index + (uint64_t{1} << kFirstShift);
  const int chunk = std::bit_width(biased) - 1 - kFirstShift;
  return {chunk, biased - (uint64_t{1} << (kFirstShift + chunk))};
}

}  // namespace

HandleTable& HandleTable::Instance() {
  static NeverDestroyed<HandleTable> table;
  return *table;
}

HandleTable::HandleTable() = default;

HandleTable::~HandleTable() {
  for (std::atomic<Slot*>& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

const HandleTable::Slot* HandleTable::SlotAt(uint64_t index) const {
  // Also keeps the chunk number inside chunks_: index 0xfffffffe would give chunk 26, one past the
  // end.
  if (index >= kMostSlots) return nullptr;
  const SlotPlace place = PlaceOf<kFirstChunkShift>(index);
  const Slot* const chunk = chunks_[place.chunk].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[place.offset];
}

HandleTable::Slot* HandleTable::SlotAtLocked(uint64_t index) {
  const SlotPlace place = PlaceOf<kFirstChunkShift>(index);
  return &chunks_[place.chunk].load(std::memory_order_relaxed)[place.offset];
}

uint32_t HandleTable::TakeFreeSlotLocked() {
  if (first_free_ == kNoFreeSlot) {
    if (chunks_made_ == kChunks) throw std::bad_alloc();
    const uint64_t first = kFirstChunkSlots * ((uint64_t{1} << chunks_made_) - 1);
    if (first >= kMostSlots) throw std::bad_alloc();
    const uint64_t size = kFirstChunkSlots << chunks_made_;
    // Made whole before it is published: Find may read it at once.
    Slot* const chunk = new Slot[size];
    chunks_[chunks_made_].store(chunk, std::memory_order_release);
    ++chunks_made_;
    // Listed lowest first, and never beyond the last index a handle holds.
    for (uint64_t i = size; i-- > 0;) {
      // Matters in chunk 25, which starts at 2^31 - 64: only its first 63 slots are listed.
      if (first + i >= kMostSlots) continue;
      chunk[i].next_free = first_free_;
      first_free_ = static_cast<uint32_t>(first + i);
    }
  }
  const uint32_t index = first_free_;
  first_free_ = SlotAtLocked(index)->next_free;
  return index;
}

uint64_t HandleTable::Add(void* record, Kind kind) {
  MutexLock lock(&mutex_);
  const uint32_t index = TakeFreeSlotLocked();
  Slot* const slot = SlotAtLocked(index);
  // Wraps to 1, so 0 remains the mark of a slot never used.
  slot->generation = slot->generation == kMostGeneration ? 1 : slot->generation + 1;
  // The first Add of slot 0 gives 0x200000001 for a file, 0x300000001 for a directory.
  const uint64_t handle = (uint64_t{slot->generation} << kGenerationShift) |
                          (uint64_t{static_cast<uint32_t>(kind)} << kKindShift) |
                          (uint64_t{index} + 1);
  slot->record.store(record, std::memory_order_relaxed);
  // The record before the handle: a Find that sees the handle sees it.
  slot->handle.store(handle, std::memory_order_release);
  return handle;
}

void HandleTable::Remove(uint64_t handle) {
  MutexLock lock(&mutex_);
  const uint64_t index = (handle & kIndexMask) - 1;
  Slot* const slot = SlotAtLocked(index);
  // A second Remove stops here, before it could put the slot on the free list twice.
  CHECK(slot->handle.load(std::memory_order_relaxed) == handle) << "the handle removed is listed";
  slot->handle.store(0, std::memory_order_release);
  slot->record.store(nullptr, std::memory_order_relaxed);
  // The slot goes to the front, so the next Add reuses it, with its generation kept to count on
  // from.
  slot->next_free = first_free_;
  first_free_ = static_cast<uint32_t>(index);
}

void* HandleTable::Find(uint64_t handle, Kind kind) const {
  const uint64_t index_plus_one = handle & kIndexMask;
  if (index_plus_one == 0) return nullptr;
  if (((handle >> kKindShift) & 1) != static_cast<uint32_t>(kind)) return nullptr;
  const Slot* const slot = SlotAt(index_plus_one - 1);
  if (slot == nullptr || slot->handle.load(std::memory_order_acquire) != handle) return nullptr;
  return slot->record.load(std::memory_order_relaxed);
}

}  // namespace velmora
