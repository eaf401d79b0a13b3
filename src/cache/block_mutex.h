#pragma once

// Serialises operations that touch the same blocks while operations on
// other blocks run in parallel.  A range of block numbers [first, last] is
// taken all or nothing: a locker waits until no block of its range is held,
// then holds all of them, so overlapping ranges never hold parts of each
// other and cannot deadlock here.  No fairness: every unlock wakes every
// waiter, and each re-tests its range.
//
// Any thread may lock or unlock; a range may be released by another thread
// than the one that took it.  Double unlocking and destroying the mutex with
// blocks locked are programming errors and end the process.  Waiting raises
// the gauge "/client/cache/blocked_waiting_for_same_block_direct_io".

#include <cstdint>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class BlockMutex {
 public:
  BlockMutex();
  ~BlockMutex();
  BlockMutex(const BlockMutex&) = delete;
  BlockMutex& operator=(const BlockMutex&) = delete;

  // Both inclusive; waits without a time-out.
  void Lock(int64_t first_block, int64_t last_block);
  void Unlock(int64_t first_block, int64_t last_block);
  // Whether some block of the range is locked now, without waiting.
  bool IsAnyBlockLocked(int64_t first_block, int64_t last_block);

 private:
  // The locked block numbers, sorted.  Only the blocks of operations in
  // flight are here, so a sorted vector is short and, once grown, takes and
  // releases locks without allocating.
  class BlockSet {
   public:
    // false when the block is present already.
    struct Inserted {
      bool second;
    };
    Inserted insert(int64_t block);
    // The number of blocks removed: 0 or 1.
    int erase(int64_t block);
    bool empty() const { return blocks_.empty(); }
    bool ContainsAnyOf(int64_t first_block, int64_t last_block) const;

   private:
    std::vector<int64_t> blocks_;
  };

  bool IsAnyBlockLockedLocked(int64_t first_block, int64_t last_block) REQUIRES(mutex_);

  Mutex mutex_;
  BlockSet locked_blocks_ GUARDED_BY(mutex_);
  ConditionVariable unlocked_;
};

// Holds a range of a BlockMutex for its lifetime.
class BlockMutexLock {
 public:
  BlockMutexLock(BlockMutex* mutex, int64_t first_block, int64_t last_block)
      : mutex_(mutex), first_block_(first_block), last_block_(last_block) {
    mutex_->Lock(first_block_, last_block_);
  }
  ~BlockMutexLock() { mutex_->Unlock(first_block_, last_block_); }
  BlockMutexLock(const BlockMutexLock&) = delete;
  BlockMutexLock& operator=(const BlockMutexLock&) = delete;

 private:
  BlockMutex* const mutex_;
  const int64_t first_block_;
  const int64_t last_block_;
};

}  // namespace velmora
