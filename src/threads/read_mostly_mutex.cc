#include "threads/read_mostly_mutex.h"

#include <atomic>
#include <thread>

#include "util/logging.h"

namespace velmora {
namespace {

// The slot of the calling thread, fixed at its first read: consecutive
// threads get consecutive slots.
size_t ThisThreadsReadSlot() {
  static std::atomic<size_t> next_read_slot{0};
  thread_local const size_t slot =
      next_read_slot.fetch_add(1, std::memory_order_relaxed) % ReadMostlyMutex::kSlots;
  return slot;
}

}  // namespace

ReadMostlyMutex::ReadMostlyMutex() = default;

ReadMostlyMutex::~ReadMostlyMutex() {
  for (const Slot& slot : slots_) CHECK(slot.readers.load() == 0) << "a reader holds the lock";
}

// The four operations take and give back what the annotations of this lock
// stand for as a whole.
//
// A reader adds itself, then looks for a writer; a writer raises its flag,
// then looks for readers.  Both steps are sequentially consistent, so at
// least one of the two sees the other: no reader reads while a writer
// writes.

void ReadMostlyMutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  writer_mutex_.lock();
  writing_.store(true, std::memory_order_seq_cst);
  for (Slot& slot : slots_) {
    while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
}

void ReadMostlyMutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  writing_.store(false, std::memory_order_release);
  writer_mutex_.unlock();
}

size_t ReadMostlyMutex::lock_shared() NO_THREAD_SAFETY_ANALYSIS {
  const size_t slot = ThisThreadsReadSlot();
  std::atomic<int64_t>& readers = slots_[slot].readers;
  while (true) {
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writing_.load(std::memory_order_seq_cst)) return slot;
    readers.fetch_sub(1, std::memory_order_release);
    // The writer holds this until it is done.
    writer_mutex_.lock();
    writer_mutex_.unlock();
  }
}

void ReadMostlyMutex::unlock_shared(size_t slot) NO_THREAD_SAFETY_ANALYSIS {
  slots_[slot].readers.fetch_sub(1, std::memory_order_release);
}

}  // namespace velmora
