/*
 * Drives allocators from the test's thread and from waiter threads, and checks their own counters
 * as well as the process-wide metrics. A blocked Allocate shows itself through the waiting gauge,
 * so the tests start a thread, poll that gauge until the thread is counted, and then release
 * memory or raise the total to let it in. The metrics outlive each allocator, which is why several
 * tests compare with values read beforehand.
 */
#include "cache/object_cache_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "options/object_cache_size.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "time/clock.h"

namespace velmora {
namespace {

constexpr int64_t kAllocatorMiB = 1 << 20;

// Does not take the allocator's mutex, so it can be polled while another thread is inside
// Allocate.
int64_t GaugeValue(const char* name) { return MetricByName<GaugeMetric>(name)->Value(); }

// With 6 of 8 MiB charged, a request for 4 must wait (10 > 8). It still waits after 1 MiB is
// released (9 > 8) and enters after the next (8 <= 8).
TEST(ObjectCacheAllocatorTest, AllocateWaitsUntilADeallocateMakesRoom) {
  InstallFakeClock();
  SetFakeTimeMs(1000);
  auto* blocked = MetricByName<CounterMetric>("/client/cache/blocked_waiting_for_memory");
  auto* wait_time =
      MetricByName<HistogramMetric>("/client/cache/blocked_waiting_for_memory_time");
  const int64_t blocked_before = blocked->Value();
  const int64_t wait_time_before = wait_time->SampleSum();
  const int64_t waiting_before = GaugeValue("/client/cache/current_blocked_waiting_for_memory");
  const int64_t cached_before = GaugeValue("/client/cache/current_cache_size_bytes");

  ObjectCacheAllocator allocator(8 * kAllocatorMiB);
  allocator.Allocate(6 * kAllocatorMiB);
  EXPECT_EQ(blocked->Value(), blocked_before);  // it fitted
  std::atomic<bool> allocated{false};
  std::thread waiter([&] {
    allocator.Allocate(4 * kAllocatorMiB);
    allocated = true;
  });
  ASSERT_TRUE(WaitUntil([&] {
    return GaugeValue("/client/cache/current_blocked_waiting_for_memory") == waiting_before + 1;
  }));
  EXPECT_EQ(blocked->Value(), blocked_before + 1);
  // Room for 2 MiB only: a small charge does not let the waiter in.
  allocator.Deallocate(kAllocatorMiB);
  EXPECT_FALSE(allocated.load());
  // The clock may move only now. The Deallocate above had to take the mutex, which the waiter
  // gives up only by waiting, so its timer already started at 1000 ms and will measure 3000 ms.
  SetFakeTimeMs(4000);
  allocator.Deallocate(kAllocatorMiB);
  waiter.join();
  EXPECT_TRUE(allocated.load());
  EXPECT_EQ(allocator.current_cache_size(), 8 * kAllocatorMiB);
  EXPECT_EQ(allocator.max_cache_size_seen(), 8 * kAllocatorMiB);
  EXPECT_DOUBLE_EQ(allocator.usage_ratio(), 1.0);
  EXPECT_EQ(blocked->Value(), blocked_before + 1);
  EXPECT_EQ(GaugeValue("/client/cache/current_blocked_waiting_for_memory"), waiting_before);
  // 4000 - 1000 ms in nanoseconds. The product is formed in int64_t because 3,000,000,000 does not
  // fit a 32-bit int.
  EXPECT_EQ(wait_time->SampleSum() - wait_time_before, int64_t{3000} * 1000 * 1000);
  EXPECT_EQ(GaugeValue("/client/cache/current_cache_size_bytes"), cached_before + 8 * kAllocatorMiB);
  // The allocator's destructor takes nothing back from the gauge, so the remaining charge has to
  // be released by hand before the gauge can return to its old value.
  allocator.Deallocate(8 * kAllocatorMiB);
  EXPECT_EQ(GaugeValue("/client/cache/current_cache_size_bytes"), cached_before);
  FakeClock::Shutdown();
}

TEST(ObjectCacheAllocatorTest, ChargesWithoutWaitingMayExceedTheTotal) {
  ObjectCacheAllocator allocator(4 * kAllocatorMiB);
  EXPECT_TRUE(allocator.TryAllocate(3 * kAllocatorMiB));
  // 3 + 2 exceeds 4, and the refused request must leave the 3 MiB charged as they were.
  EXPECT_FALSE(allocator.TryAllocate(2 * kAllocatorMiB));
  EXPECT_EQ(allocator.current_cache_size(), 3 * kAllocatorMiB);
  EXPECT_TRUE(allocator.TryAllocate(kAllocatorMiB));  // exactly the total

  allocator.Charge(2 * kAllocatorMiB);
  EXPECT_EQ(allocator.current_cache_size(), 6 * kAllocatorMiB);
  EXPECT_DOUBLE_EQ(allocator.usage_ratio(), 1.5);
  allocator.Deallocate(5 * kAllocatorMiB);
  EXPECT_EQ(allocator.current_cache_size(), kAllocatorMiB);
  EXPECT_EQ(allocator.max_cache_size_seen(), 6 * kAllocatorMiB);
  allocator.Deallocate(kAllocatorMiB);
}

// With 1 of 2 MiB charged, a request for 3 waits. The release down to 0 meets the empty-budget
// exception in FitsLocked, and usage ends at 3 MiB, above the total.
TEST(ObjectCacheAllocatorTest, AChargeLargerThanTheTotalGoesInOnceTheCacheIsEmpty) {
  ObjectCacheAllocator allocator(2 * kAllocatorMiB);
  allocator.Allocate(kAllocatorMiB);
  std::atomic<bool> allocated{false};
  std::thread waiter([&] {
    allocator.Allocate(3 * kAllocatorMiB);
    allocated = true;
  });
  // Compares with 0 and not with a baseline, which relies on earlier tests having joined their
  // waiters.
  ASSERT_TRUE(WaitUntil(
      [&] { return GaugeValue("/client/cache/current_blocked_waiting_for_memory") > 0; }));
  EXPECT_FALSE(allocated.load());
  allocator.Deallocate(kAllocatorMiB);
  waiter.join();
  EXPECT_EQ(allocator.current_cache_size(), 3 * kAllocatorMiB);
  allocator.Deallocate(3 * kAllocatorMiB);
}

TEST(ObjectCacheAllocatorTest, ARaisedTotalLetsAWaiterIn) {
  ObjectCacheAllocator allocator(kAllocatorMiB);
  allocator.Allocate(kAllocatorMiB);
  std::thread waiter([&] { allocator.Allocate(kAllocatorMiB); });
  ASSERT_TRUE(WaitUntil(
      [&] { return GaugeValue("/client/cache/current_blocked_waiting_for_memory") > 0; }));
  ScopedLogCapture log;
  // Needs the mutex, so it cannot slip in between the waiter's failed test and its sleep, and the
  // notification is not lost. 1 + 1 then fits the new total of 2.
  allocator.SetTotalCacheSize(2 * kAllocatorMiB);
  waiter.join();
  EXPECT_TRUE(log.Contains("Setting total object cache size to 2097152 bytes"));
  EXPECT_EQ(GaugeValue("/client/cache/max_cache_size_bytes"), 2 * kAllocatorMiB);
  allocator.Deallocate(2 * kAllocatorMiB);
}

// A release that makes room for a later, smaller waiter lets it in even
// when an earlier, larger waiter still does not fit.
TEST(ObjectCacheAllocatorTest, AReleaseLetsInEveryWaiterThatNowFits) {
  const int64_t waiting_before = GaugeValue("/client/cache/current_blocked_waiting_for_memory");
  ObjectCacheAllocator allocator(10 * kAllocatorMiB);
  allocator.Allocate(10 * kAllocatorMiB);
  const auto wait_for_waiters = [&](int64_t n) {
    return WaitUntil([&] {
      return GaugeValue("/client/cache/current_blocked_waiting_for_memory") == waiting_before + n;
    });
  };
  std::atomic<bool> large_allocated{false};
  std::atomic<bool> small_allocated{false};
  std::thread large([&] {
    allocator.Allocate(6 * kAllocatorMiB);
    large_allocated = true;
  });
  ASSERT_TRUE(wait_for_waiters(1));
  std::thread small([&] {
    allocator.Allocate(3 * kAllocatorMiB);
    small_allocated = true;
  });
  // Counted under the allocator's lock, which the first waiter gave up only
  // by waiting: both wait once the second is counted and this thread locks.
  ASSERT_TRUE(wait_for_waiters(2));
  // Leaves 6 MiB charged: 6 more would make 12, over the total of 10, while 3 more make 9.
  allocator.Deallocate(4 * kAllocatorMiB);
  // A failure here must not leave the test: destroying a std::thread that was not joined
  // terminates the process. The release below makes room for both waiters in either case, so both
  // joins return.
  EXPECT_TRUE(WaitUntil([&] { return small_allocated.load(); }));
  EXPECT_FALSE(large_allocated.load());
  // Takes the 9 MiB down to the small waiter's 3, and 3 + 6 = 9 lets the large one in.
  allocator.Deallocate(6 * kAllocatorMiB);
  large.join();
  small.join();
  EXPECT_EQ(allocator.current_cache_size(), 9 * kAllocatorMiB);
  allocator.Deallocate(9 * kAllocatorMiB);
}

TEST(ObjectCacheAllocatorTest, ActiveCachesShareTheTotal) {
  const int64_t active_before = GaugeValue("/client/cache/current_active_caches");
  ObjectCacheAllocator allocator(1717986918);
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 1717986918);
  allocator.RegisterCache();
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 1717986918);
  allocator.RegisterCache();
  allocator.RegisterCache();
  EXPECT_EQ(allocator.number_of_active_caches(), 3);
  EXPECT_EQ(GaugeValue("/client/cache/current_active_caches"), active_before + 3);
  // 1717986918 / 3; with two caches left the share below is 1717986918 / 2.
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 572662306);
  allocator.UnregisterCache();
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 858993459);
  allocator.UnregisterCache();
  allocator.UnregisterCache();
  EXPECT_EQ(allocator.GetCurrentMaxCacheSizeBytes(), 1717986918);
  EXPECT_EQ(GaugeValue("/client/cache/current_active_caches"), active_before);
}

// Holds only while no other test in the program resizes the shared allocator, which is why the
// tests above construct their own.
TEST(ObjectCacheAllocatorTest, TheProcessAllocatorStartsWithTheDefaultTotal) {
  const auto allocator = ObjectCacheAllocator::Get();
  EXPECT_EQ(allocator, ObjectCacheAllocator::Get());
  EXPECT_EQ(allocator->total_cache_size(), GetDefaultObjectCacheSize());
}

// EXPECT_DEATH runs its statement in a child process, so the charges and counts made there do not
// reach this process's gauges. The texts are matched against the failed CHECK's message, so
// rewording a condition in the allocator breaks this test.
TEST(ObjectCacheAllocatorDeathTest, MisuseEndsTheProcess) {
  EXPECT_DEATH(
      {
        ObjectCacheAllocator allocator(kAllocatorMiB);
        allocator.Charge(10);
        allocator.Deallocate(11);
      },
      "current_cache_size_ >= size");
  EXPECT_DEATH(
      {
        ObjectCacheAllocator allocator(kAllocatorMiB);
        allocator.UnregisterCache();
        allocator.GetCurrentMaxCacheSizeBytes();
      },
      "number_of_active_caches_ >= 0");
}

}  // namespace
}  // namespace velmora
