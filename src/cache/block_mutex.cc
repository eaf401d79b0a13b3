/*
 * Locks ranges of blocks so that overlapping ranges wait for each other while disjoint ones
 * proceed together. Lock waits until none of its blocks is in the sorted set, then enters them all
 * under the same hold of mutex_. Unlock removes its blocks and wakes the waiters, which test their
 * ranges again.
 */
#include "cache/block_mutex.h"

#include <algorithm>

#include "metrics/counter_metrics.h"
#include "metrics/metric_note_filter.h"
#include "util/logging.h"

namespace velmora {
namespace {

GaugeMetricWithStats g_blocked_waiting_for_same_block(
    "/client/cache/blocked_waiting_for_same_block_direct_io",
    "Number of IO operations that are currently blocked waiting for a concurrent direct "
    "read/write on same block",
    {new MetricUpperLimit(kLogLevel_INFO, 0)});

}  // namespace

BlockMutex::BlockSet::Inserted BlockMutex::BlockSet::insert(int64_t block) {
  const auto at = std::lower_bound(blocks_.begin(), blocks_.end(), block);
  if (at != blocks_.end() && *at == block) {
    return {false};
  }
  // Inserting at the lower bound keeps blocks_ sorted, which the binary searches rely on.
  blocks_.insert(at, block);
  return {true};
}

int BlockMutex::BlockSet::erase(int64_t block) {
  const auto at = std::lower_bound(blocks_.begin(), blocks_.end(), block);
  if (at == blocks_.end() || *at != block) {
    return 0;
  }
  blocks_.erase(at);
  return 1;
}

bool BlockMutex::BlockSet::ContainsAnyOf(int64_t first_block, int64_t last_block) const {
  // The first locked block not below the range's start, if it is not past
  // its end.
  const auto at = std::lower_bound(blocks_.begin(), blocks_.end(), first_block);
  // With blocks 3 and 9 locked, asking for 4 to 8 finds 9, which is past 8, so the answer is
  // false.
  return at != blocks_.end() && *at <= last_block;
}

BlockMutex::BlockMutex() = default;

BlockMutex::~BlockMutex() {
  MutexLock lock(&mutex_);
  CHECK(locked_blocks_.empty()) << "~BlockMutex";
}

bool BlockMutex::IsAnyBlockLockedLocked(int64_t first_block, int64_t last_block) {
  return locked_blocks_.ContainsAnyOf(first_block, last_block);
}

bool BlockMutex::IsAnyBlockLocked(int64_t first_block, int64_t last_block) {
  MutexLock lock(&mutex_);
  return IsAnyBlockLockedLocked(first_block, last_block);
}

void BlockMutex::Lock(int64_t first_block, int64_t last_block) {
  MutexLock lock(&mutex_);
  // Tested again after each wake-up: NotifyAll also wakes waiters whose blocks are still locked,
  // and another thread may have taken the range first.
  while (IsAnyBlockLockedLocked(first_block, last_block)) {
    g_blocked_waiting_for_same_block.Increment();
    unlocked_.Wait(&lock);
    g_blocked_waiting_for_same_block.DecrementBy(1);
  }
  // Nothing is entered until the whole range is free, so a waiting call holds no part of its
  // range.
  for (int64_t block = first_block; block <= last_block; ++block) {
    CHECK(locked_blocks_.insert(block).second == true) << block;
  }
}

void BlockMutex::Unlock(int64_t first_block, int64_t last_block) {
  MutexLock lock(&mutex_);
  for (int64_t block = first_block; block <= last_block; ++block) {
    // Unlocking a block that is not locked ends the process.
    CHECK(locked_blocks_.erase(block) == 1) << block;
  }
  unlocked_.NotifyAll();
}

}  // namespace velmora
