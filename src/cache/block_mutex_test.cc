/*
 * Runs BlockMutex from several threads and checks who waits, who gets through and how misuse ends.
 * The tests learn that a thread is blocked from the gauge, which is looked up by name and not per
 * mutex. They compare it with exact numbers, so every waiter has to be joined before its test
 * ends, or it would upset the next count.
 */
#include "cache/block_mutex.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "metrics/counter_metrics.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"

namespace velmora {
namespace {

int64_t BlockedWaiters() {
  return MetricByName<GaugeMetricWithStats>(
             "/client/cache/blocked_waiting_for_same_block_direct_io")
      ->Value();
}

TEST(BlockMutexTest, OverlappingRangesWaitAndDisjointOnesDoNot) {
  BlockMutex mutex;
  mutex.Lock(0, 3);

  // Disjoint: taken at once, and released by another thread than the taker.
  std::thread([&] { mutex.Lock(4, 7); }).join();
  EXPECT_TRUE(mutex.IsAnyBlockLocked(7, 100));
  mutex.Unlock(4, 7);
  EXPECT_FALSE(mutex.IsAnyBlockLocked(4, 100));

  // Overlapping in one block: waits, and the gauge shows it.
  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    mutex.Lock(3, 5);
    locked = true;
  });
  // Without this wait, a false `locked` could just mean that the thread had not reached Lock yet.
  ASSERT_TRUE(WaitUntil([] { return BlockedWaiters() == 1; }));
  EXPECT_FALSE(locked);
  // All or nothing: none of the free blocks was taken meanwhile.
  EXPECT_FALSE(mutex.IsAnyBlockLocked(4, 5));
  mutex.Unlock(0, 3);
  waiter.join();
  EXPECT_TRUE(locked);
  EXPECT_EQ(BlockedWaiters(), 0);
  // Block 3 passed from the first range to the waiter's, while 0 to 2 became free.
  EXPECT_TRUE(mutex.IsAnyBlockLocked(3, 3));
  EXPECT_FALSE(mutex.IsAnyBlockLocked(0, 2));
  mutex.Unlock(3, 5);
}

TEST(BlockMutexTest, AWaiterKeepsWaitingWhileAnyOfItsBlocksIsHeld) {
  BlockMutex mutex;
  mutex.Lock(0, 3);
  mutex.Lock(8, 9);
  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    BlockMutexLock lock(&mutex, 2, 9);
    locked = true;
  });
  ASSERT_TRUE(WaitUntil([] { return BlockedWaiters() == 1; }));
  // Waking for [0, 3] is not enough: [8, 9] is still held.
  mutex.Unlock(0, 3);
  // Holds whether or not the waiter has woken yet, since 8 and 9 still keep it from taking 2 to 7.
  EXPECT_FALSE(mutex.IsAnyBlockLocked(2, 7));
  EXPECT_FALSE(locked);
  mutex.Unlock(8, 9);
  waiter.join();
  EXPECT_TRUE(locked);
  // The scope guard released its range.
  EXPECT_FALSE(mutex.IsAnyBlockLocked(0, 100));
}

// Threads lock random overlapping ranges; no block is ever held twice.
TEST(BlockMutexTest, RangesAreExclusiveUnderContention) {
  constexpr int kBlocks = 32;
  BlockMutex mutex;
  std::array<std::atomic<int>, kBlocks> holders{};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number, so the ranges repeat on each run though the interleaving
      // may not.
      std::mt19937 random(t);
      for (int i = 0; i < 300; ++i) {
        const int first = static_cast<int>(random() % kBlocks);
        // Gives one to four blocks and never passes block 31: first = 30 leaves min(4, 2) = 2
        // choices, 30 or 31.
        const int last = first + static_cast<int>(random() % std::min(4, kBlocks - first));
        BlockMutexLock lock(&mutex, first, last);
        for (int block = first; block <= last; ++block) {
          // fetch_add returns the earlier count, so anything but 0 means another thread is inside
          // the same block.
          if (holders[block].fetch_add(1) != 0) {
            ++violations;
          }
        }
        // The counts drop before `lock` goes out of scope; the other way round, the next holder
        // could see a stale count.
        for (int block = first; block <= last; ++block) {
          holders[block].fetch_sub(1);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(BlockedWaiters(), 0);
}

TEST(BlockMutexDeathTest, MisuseEndsTheProcess) {
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } kCases[] = {
      {"destroyed while locked",
       [] {
         BlockMutex mutex;
         mutex.Lock(1, 2);
       },
       "locked_blocks_.empty\\(\\): ~BlockMutex"},
      {"unlocking a block that was not locked",
       [] {
         auto mutex = std::make_unique<BlockMutex>();
         mutex->Lock(1, 2);
         mutex->Unlock(1, 3);
       },
       "locked_blocks_.erase\\(block\\) == 1: 3"},
  };
  for (const auto& c : kCases) {
    // Each call dies in a child process, so the loop goes on to the next case. The messages are
    // regular expressions, hence the escaped parentheses.
    EXPECT_DEATH(c.call(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace velmora
