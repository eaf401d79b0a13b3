// The bypass switch alone, with an evict function that records or fails:
// bypasses and cached operations of one object exclude each other, the first
// bypass of an object that may be cached evicts it once, a failed eviction
// refuses bypasses until the idle switcher is forgotten, and the barrier waits
// for running bypasses and holds new ones back.  Threads that must block are
// seen blocked through waiting_threads(), never through a sleep.
#include "cache/bypass_switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "tests/support/wait_until.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

// The switch with an evict function that records what it evicted and
// raises while `fail_eviction` is set.
class BypassSwitchTest : public ::testing::Test {
 protected:
  BypassSwitch::EvictFunction Evict() {
    return [this](int64_t object_no) {
      if (fail_eviction.load()) THROW_UNLESS(false, "write-back failed");
      evicted.push_back(object_no);
    };
  }
  // Whether `count` threads block in `bypass` right now.
  static bool Blocked(BypassSwitch* bypass, int32_t count) {
    return WaitUntil([&] { return bypass->waiting_threads() == count; });
  }

  const std::string description_ = "vol:1#0";
  std::vector<int64_t> evicted;
  std::atomic<bool> fail_eviction{false};
};

TEST_F(BypassSwitchTest, BypassesShareAnObjectAndACachedOperationWaitsForAllOfThem) {
  BypassSwitch bypass(description_, Evict(), BypassSwitch::Eviction::kEvictFirst);
  ASSERT_TRUE(bypass.MaybeStartBypassOperationAndMaybeWait(3));
  ASSERT_TRUE(bypass.MaybeStartBypassOperationAndMaybeWait(3));

  std::atomic<bool> started{false};
  std::thread cached([&] {
    bypass.StartCachedOperation(3);
    started.store(true);
  });
  ASSERT_TRUE(Blocked(&bypass, 1));
  // Another object is not held up.
  bypass.StartCachedOperation(4);
  bypass.EndCachedOperation(4);
  bypass.EndBypassOperation(3);
  EXPECT_EQ(bypass.waiting_threads(), 1);
  EXPECT_FALSE(started.load());
  bypass.EndBypassOperation(3);
  cached.join();
  EXPECT_TRUE(started.load());
  // While it runs, a bypass is refused at once.
  EXPECT_FALSE(bypass.MaybeStartBypassOperationAndMaybeWait(3));
  bypass.EndCachedOperation(3);
  EXPECT_TRUE(bypass.MaybeStartBypassOperationAndMaybeWait(3));
  bypass.EndBypassOperation(3);
}

TEST_F(BypassSwitchTest, TheFirstBypassEvictsAndOnlyACachedOperationArmsTheNextEviction) {
  BypassSwitch bypass(description_, Evict(), BypassSwitch::Eviction::kEvictFirst);
  ASSERT_TRUE(bypass.MaybeStartBypassOperationAndMaybeWait(0));
  EXPECT_EQ(evicted, std::vector<int64_t>{0});
  // A second bypass while the first runs, and one after it: no eviction.
  ASSERT_TRUE(bypass.MaybeStartBypassOperationAndMaybeWait(0));
  bypass.EndBypassOperation(0);
  bypass.EndBypassOperation(0);
  ASSERT_TRUE(bypass.MaybeStartBypassOperationAndMaybeWait(0));
  bypass.EndBypassOperation(0);
  EXPECT_EQ(evicted.size(), 1u);

  bypass.StartCachedOperation(0);
  bypass.EndCachedOperation(0);
  ASSERT_TRUE(bypass.MaybeStartBypassOperationAndMaybeWait(0));
  bypass.EndBypassOperation(0);
  EXPECT_EQ(evicted, (std::vector<int64_t>{0, 0}));

  // Objects an owner drops itself are never evicted by the switch.
  BypassSwitch owner_drops(description_, Evict(), BypassSwitch::Eviction::kOwnerDropsObjects);
  ASSERT_TRUE(owner_drops.MaybeStartBypassOperationAndMaybeWait(7));
  owner_drops.EndBypassOperation(7);
  EXPECT_EQ(evicted.size(), 2u);
}

TEST_F(BypassSwitchTest, AFailedEvictionRefusesBypassesUntilTheIdleSwitcherIsForgotten) {
  InstallFakeClock();
  SetFakeTimeMs(1000 * 1000);
  {
    BypassSwitch bypass(description_, Evict(), BypassSwitch::Eviction::kEvictFirst);
    fail_eviction.store(true);
    EXPECT_FALSE(bypass.MaybeStartBypassOperationAndMaybeWait(1));
    fail_eviction.store(false);
    // Refused without another try.
    EXPECT_FALSE(bypass.MaybeStartBypassOperationAndMaybeWait(1));
    EXPECT_TRUE(evicted.empty());

    // The clean-up forgets switchers idle for more than five seconds, never
    // one that counts an operation.
    bypass.StartCachedOperation(2);
    SetFakeTimeMs(1000 * 1000 + 5000);
    bypass.RemoveIdleBypassSwitchers();
    EXPECT_EQ(bypass.switcher_count(), 2);
    SetFakeTimeMs(1000 * 1000 + 6001);
    bypass.RemoveIdleBypassSwitchers();
    EXPECT_EQ(bypass.switcher_count(), 1);
    bypass.EndCachedOperation(2);

    ASSERT_TRUE(bypass.MaybeStartBypassOperationAndMaybeWait(1));
    EXPECT_EQ(evicted, std::vector<int64_t>{1});
    bypass.EndBypassOperation(1);
  }
  FakeClock::Shutdown();
}

TEST_F(BypassSwitchTest, TheBarrierWaitsForBypassesAndForAnotherHolderAndHoldsNewBypassesBack) {
  BypassSwitch bypass(description_, Evict(), BypassSwitch::Eviction::kEvictFirst);
  ASSERT_TRUE(bypass.MaybeStartBypassOperationAndMaybeWait(5));
  std::atomic<bool> raised{false};
  std::thread sync([&] {
    bypass.StopBypassOperations();
    raised.store(true);
  });
  ASSERT_TRUE(Blocked(&bypass, 1));
  EXPECT_FALSE(raised.load());
  bypass.EndBypassOperation(5);
  sync.join();

  std::atomic<int32_t> granted{0};
  std::thread waiting_bypass([&] {
    if (bypass.MaybeStartBypassOperationAndMaybeWait(6)) granted.fetch_add(1);
  });
  ASSERT_TRUE(Blocked(&bypass, 1));
  EXPECT_EQ(granted.load(), 0);
  bypass.ResumeBypassOperations();
  waiting_bypass.join();
  EXPECT_EQ(granted.load(), 1);
  bypass.EndBypassOperation(6);

  // A second holder of the barrier waits for the first.
  bypass.StopBypassOperations();
  std::atomic<bool> second_raised{false};
  std::thread second_holder([&] {
    bypass.StopBypassOperations();
    second_raised.store(true);
  });
  ASSERT_TRUE(Blocked(&bypass, 1));
  EXPECT_FALSE(second_raised.load());
  bypass.ResumeBypassOperations();
  second_holder.join();
  bypass.ResumeBypassOperations();
  // The object the barrier counted as cached is open to bypasses again.
  ASSERT_TRUE(bypass.MaybeStartBypassOperationAndMaybeWait(5));
  bypass.EndBypassOperation(5);
}

TEST(BypassSwitchDeathTest, EndingAnOperationThatNeverStartedIsFatal) {
  const std::string description = "vol:1#0";
  BypassSwitch bypass(description, [](int64_t) {}, BypassSwitch::Eviction::kEvictFirst);
  EXPECT_DEATH(bypass.EndBypassOperation(9), "bypass_switchers_");
  bypass.StartCachedOperation(9);
  bypass.EndCachedOperation(9);
  EXPECT_DEATH(bypass.EndBypassOperation(9), "vol:1#0 object 9");
}

}  // namespace
}  // namespace velmora
