/*
 * Checks that no update is lost, however the value is spread over the base word and the cells.
 * Slot counts are passed in where rounding or contention matters, since the default depends on the
 * machine. A thread's hash outlives any one counter, so the tests of the hash itself run in a
 * thread or process of their own.
 */
#include "metrics/striped_counter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/fresh_death_test_child.h"

namespace velmora {
namespace {

uint64_t XorShift(uint64_t h) {
  h ^= h << 13;
  h ^= h >> 17;
  h ^= h >> 5;
  return h;
}

TEST(StripedCounterTest, SlotCountIsThePowerOfTwoAtOrAboveTheHardwareThreads) {
  const struct {
    unsigned hardware_threads;
    size_t slots;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {8, 8}, {9, 16}, {64, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(StripedCounter::SlotCountFor(c.hardware_threads), c.slots) << c.hardware_threads;
    EXPECT_EQ(StripedCounter(c.hardware_threads).slot_count(), c.slots);
  }
}

TEST(StripedCounterTest, AddsAndSubtractsAcrossThreadsAndCells) {
  StripedCounter counter;
  EXPECT_EQ(counter.Sum(), 0);
  // Joining each thread completes its update, so Sum must include it. The two threads get
  // different hashes, so 5 and -5 may sit in different cells and must still cancel.
  std::thread([&] { counter.Add(5); }).join();
  std::thread([&] { counter.Subtract(5); }).join();
  EXPECT_EQ(counter.Sum(), 0);
  counter.Add(-3);
  EXPECT_EQ(counter.Sum(), -3);
}

TEST(StripedCounterTest, WrapsInTwosComplement) {
  StripedCounter counter;
  counter.Add(INT64_MAX);
  counter.Add(1);
  EXPECT_EQ(counter.Sum(), INT64_MIN);
  // Negating INT64_MIN gives INT64_MIN again, and adding that to a sum of INT64_MIN wraps to 0.
  counter.Subtract(INT64_MIN);
  EXPECT_EQ(counter.Sum(), 0);
}

// Many threads on few slots force failed cell updates, rehashing and the
// fall-back to the base word; nothing may get lost on the way.
TEST(StripedCounterTest, ConcurrentUpdatesSumExactly) {
  for (const unsigned hardware_threads : {1u, 2u, 8u}) {
    StripedCounter counter(hardware_threads);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&counter, t] {
        for (int i = 0; i < kPerThread; ++i) {
          counter.Add(t + 1);
          if (i % 4 == 0) {
            counter.Subtract(1);
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    int64_t expected = 0;
    for (int t = 0; t < kThreads; ++t) {
      // Thread t adds t + 1 20000 times and subtracts 1 on every fourth pass, 5000 times. Thread 0
      // contributes 15000, and all eight together 680000.
      expected += static_cast<int64_t>(t + 1) * kPerThread - kPerThread / 4;
    }
    EXPECT_EQ(counter.Sum(), expected) << hardware_threads;
  }
}

TEST(StripedCounterTest, RehashScramblesTheThreadsHashForGood) {
  std::thread([] {
    const uint64_t hash = StripedCounter::GetThreadStripeHash(false);
    EXPECT_EQ(StripedCounter::GetThreadStripeHash(false), hash);
    EXPECT_EQ(StripedCounter::GetThreadStripeHash(true), XorShift(hash));
    EXPECT_EQ(StripedCounter::GetThreadStripeHash(false), XorShift(hash));
  }).join();
}

// The first thread of a process gets hash 0, which rehashing keeps at 0; a
// fresh process shows it (a forked child would keep its parent's hash).
TEST(StripedCounterDeathTest, FirstThreadKeepsHashZero) {
  testing_support::ScopedFreshDeathTestChild fresh;
  // The check runs in the child, so its result travels back as the exit code.
  EXPECT_EXIT(
      {
        const bool zero = StripedCounter::GetThreadStripeHash(false) == 0 &&
                          StripedCounter::GetThreadStripeHash(true) == 0;
        std::exit(zero ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
