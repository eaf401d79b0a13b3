#pragma once

// ReadMostlyMutex: a reader-writer lock for data that many threads read at
// once and that changes rarely (a table filled at start and extended now and
// then).  A plain reader-writer lock counts its readers in one word, so
// readers on different cores take turns at one cache line even though none
// waits for another; this one counts them in kSlots counters, each on a
// cache line of its own, and a reader counts itself only in the slot of its
// thread (threads are spread over the slots in the order in which they
// first read).  A reader costs one atomic add and one load; a writer raises
// a flag that turns new readers away and waits until every slot is empty,
// which is worth it only where writes are rare and short.
//
// Thread safety: any thread.  Not recursive: a thread that reads must not
// read again, nor write, before it has unlocked.  Writers exclude each other
// and every reader; readers exclude only writers.  Readers that meet a
// writer block until it is done; a writer waits for the readers inside by
// yielding.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class CAPABILITY("mutex") ReadMostlyMutex {
 public:
  static constexpr size_t kSlots = 32;

  ReadMostlyMutex();
  // No holder may remain.
  ~ReadMostlyMutex();
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  // Returns the slot taken, which unlock_shared gives back.
  size_t lock_shared() ACQUIRE_SHARED();
  void unlock_shared(size_t slot) RELEASE_SHARED();

 private:
  // A slot fills its cache line, so that neighbours never share one.
  struct alignas(64) Slot {
    std::atomic<int64_t> readers{0};
  };
  Slot slots_[kSlots];
  // Read by every reader, written only by writers: a line of its own.
  alignas(64) std::atomic<bool> writing_{false};
  // Held by a writer for its whole write; a reader that meets a writer waits
  // on it.
  Mutex writer_mutex_;
};

class SCOPED_CAPABILITY ReadMostlyReaderLock {
 public:
  explicit ReadMostlyReaderLock(ReadMostlyMutex* mutex) ACQUIRE_SHARED(mutex)
      : mutex_(mutex), slot_(mutex->lock_shared()) {}
  ~ReadMostlyReaderLock() RELEASE() { mutex_->unlock_shared(slot_); }
  ReadMostlyReaderLock(const ReadMostlyReaderLock&) = delete;
  ReadMostlyReaderLock& operator=(const ReadMostlyReaderLock&) = delete;

  // The calling thread's slot (below ReadMostlyMutex::kSlots): readers may
  // keep per-slot data of their own beside the lock's counters.
  size_t slot() const { return slot_; }

 private:
  ReadMostlyMutex* const mutex_;
  const size_t slot_;
};

class SCOPED_CAPABILITY ReadMostlyWriterLock {
 public:
  explicit ReadMostlyWriterLock(ReadMostlyMutex* mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_->lock();
  }
  ~ReadMostlyWriterLock() RELEASE() { mutex_->unlock(); }
  ReadMostlyWriterLock(const ReadMostlyWriterLock&) = delete;
  ReadMostlyWriterLock& operator=(const ReadMostlyWriterLock&) = delete;

 private:
  ReadMostlyMutex* const mutex_;
};

}  // namespace velmora
