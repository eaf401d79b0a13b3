#include "threads/reference_count.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "time/clock.h"

namespace velmora {
namespace {

TEST(ReferenceCountTest, CountsUsers) {
  ReferenceCount count;
  EXPECT_FALSE(count.HasReferences());
  EXPECT_EQ(count.Increase(), 1);
  EXPECT_EQ(count.Increase(), 2);
  EXPECT_TRUE(count.HasReferences());
  EXPECT_EQ(count.GetReferences(), 2);
  EXPECT_FALSE(count.Decrease());
  EXPECT_TRUE(count.Decrease());
  EXPECT_EQ(count.GetReferences(), 0);
}

TEST(ReferenceCountTest, LastDecreaseReleasesEveryWaiter) {
  ReferenceCount count;
  count.Increase();
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      count.WaitForNoReferences();
      ++returned;
    });
  }
  EXPECT_EQ(returned.load(), 0);
  EXPECT_TRUE(count.Decrease());
  for (auto& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(returned.load(), 4);
}

TEST(ReferenceCountTest, DecreaseAndWaitReturnsWhenTheOthersAreGone) {
  ReferenceCount count;
  count.Increase();  // the owner's own reference
  count.Increase();  // a user's
  std::atomic<bool> owner_done{false};
  std::thread owner([&] {
    count.DecreaseAndWaitForNoReferences();
    owner_done = true;
  });
  // The owner cannot finish while the user holds its reference.
  EXPECT_FALSE(owner_done.load());
  count.Decrease();
  owner.join();
  EXPECT_TRUE(owner_done.load());
}

TEST(ReferenceCountTest, TimedWait) {
  ReferenceCount count;
  // Already at 0: true at once; no time at all: false without looking.
  EXPECT_TRUE(count.WaitForNoReferencesForMilliseconds(100));
  EXPECT_FALSE(count.WaitForNoReferencesForMilliseconds(0));
  EXPECT_FALSE(count.WaitForNoReferencesForMilliseconds(-5));

  count.Increase();
  const int64_t start_ms = GetClock()->GetSteadyCoarseTimeMs();
  EXPECT_FALSE(count.WaitForNoReferencesForMilliseconds(100));
  EXPECT_GE(GetClock()->GetSteadyCoarseTimeMs() - start_ms, 100);

  // A count that drops while a long wait runs ends the wait early.
  std::thread waiter([&] { EXPECT_TRUE(count.WaitForNoReferencesForMilliseconds(60'000)); });
  count.Decrease();
  waiter.join();
}

TEST(ReferenceCountTest, TimedWaitFollowsTheClock) {
  InstallFakeClock();
  ReferenceCount count;
  count.Increase();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_FALSE(count.WaitForNoReferencesForMilliseconds(100));
    done = true;
  });
  // The waiter gives up only once the clock has moved past its limit,
  // however long it waits in real time.
  for (int64_t now_ms = 0; !done; now_ms += 50) {
    SetFakeTimeMs(now_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
  count.Decrease();
  FakeClock::Shutdown();
}

TEST(ReferenceCountDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        ReferenceCount count;
        count.Decrease();
      },
      "Assertion has failed references_ >= 0");
  EXPECT_DEATH(
      {
        ReferenceCount count;
        count.DecreaseAndWaitForNoReferences();
      },
      "Assertion has failed references_ >= 0: -1:");
  // The destructor names the count left over and where the owner died.
  EXPECT_DEATH(
      {
        auto* count = new ReferenceCount;
        count->Increase();
        count->Increase();
        count->Increase();
        delete count;
      },
      "Assertion has failed references_ == 0: 3:\n.*ReferenceCount");
}

}  // namespace
}  // namespace velmora
