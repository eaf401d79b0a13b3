#include "util/utilization_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "time/clock.h"

namespace velmora {
namespace {

class UtilizationMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(1000);
    // The first refresh measures from time 0: start every test from a
    // refreshed, idle monitor at t = 1000 ms.
    monitor_.Refresh();
    now_ms_ = 1000;
  }
  void TearDown() override { FakeClock::Shutdown(); }

  void Advance(int64_t ms) {
    now_ms_ += ms;
    SetFakeTimeMs(now_ms_);
  }

  UtilizationMonitor monitor_;
  int64_t now_ms_ = 0;
};

TEST_F(UtilizationMonitorTest, BusyIntervalsRiseAndIdleIntervalsFallWithTheSmoothing) {
  EXPECT_EQ(monitor_.GetUtilization(), 0);
  // One activity that never ends: every interval is fully busy, even though
  // the span stays open across refreshes.
  monitor_.BeginActivity();
  std::vector<int64_t> rising;
  for (int i = 0; i < 7; ++i) {
    Advance(100);
    monitor_.Refresh();
    rising.push_back(monitor_.GetUtilization());
  }
  EXPECT_EQ(rising, (std::vector<int64_t>{819, 983, 1016, 1022, 1024, 1024, 1024}));
  EXPECT_DOUBLE_EQ(monitor_.GetUtilizationFraction(), 1.0);

  // The span ends right at a refresh: its rest adds nothing more.
  monitor_.EndActivity();
  std::vector<int64_t> falling;
  for (int i = 0; i < 6; ++i) {
    Advance(100);
    monitor_.Refresh();
    falling.push_back(monitor_.GetUtilization());
  }
  EXPECT_EQ(falling, (std::vector<int64_t>{205, 41, 8, 2, 0, 0}));
}

TEST_F(UtilizationMonitorTest, OverlappingActivitiesCountOnce) {
  // t .. t+10 and t+5 .. t+15 within a 100 ms interval: 15 ms busy.
  monitor_.BeginActivity();
  Advance(5);
  monitor_.BeginActivity();
  Advance(5);
  monitor_.EndActivity();
  Advance(5);
  monitor_.EndActivity();
  Advance(85);
  monitor_.Refresh();
  // sample = round(15 / 100 * 1024) = 154; new value = (0 + 4 * 154 + 2) / 5.
  EXPECT_EQ(monitor_.GetUtilization(), (4 * 154 + 2) / 5);
}

TEST_F(UtilizationMonitorTest, RefreshAtTheSameTimeWarnsAndChangesNothing) {
  monitor_.BeginActivity();
  Advance(100);
  monitor_.Refresh();
  const int64_t before = monitor_.GetUtilization();
  ScopedLogCapture capture;
  monitor_.Refresh();
  EXPECT_TRUE(capture.Contains("UtilizationMonitor::Refresh called too fast, ignoring refresh"));
  EXPECT_EQ(monitor_.GetUtilization(), before);
  // The ignored refresh did not close the interval: the next one still sees
  // a fully busy 100 ms.
  Advance(100);
  monitor_.Refresh();
  EXPECT_EQ(monitor_.GetUtilization(), (before + 4 * 1024 + 2) / 5);
  monitor_.EndActivity();
}

TEST_F(UtilizationMonitorTest, ASampleOutOfRangeIsDropped) {
  monitor_.BeginActivity();
  Advance(100);
  monitor_.Refresh();
  const int64_t before = monitor_.GetUtilization();
  Advance(50);
  monitor_.EndActivity();
  // Busy time grew while the steady clock went backwards (only a fake one
  // can): the sample is negative and dropped without a message.
  ScopedLogCapture capture;
  now_ms_ -= 60;
  SetFakeTimeMs(now_ms_);
  monitor_.Refresh();
  EXPECT_EQ(monitor_.GetUtilization(), before);
  EXPECT_TRUE(capture.lines().empty());
  // The interval was still closed: the next one measures from there.
  Advance(100);
  monitor_.Refresh();
  EXPECT_EQ(monitor_.GetUtilization(), (before + 2) / 5);
}

TEST_F(UtilizationMonitorTest, GuardsBeginEndDismissAndAdopt) {
  {
    UtilizationMonitor::ActivityGuard guard(&monitor_);
    Advance(20);
    guard.Dismiss();  // ends nothing: the monitor stays busy
  }
  Advance(20);
  {
    // Adopting begins nothing and ends the activity the dismissed guard began.
    UtilizationMonitor::ActivityGuard adopted(&monitor_, UtilizationMonitor::kAdopt);
    Advance(10);
  }
  Advance(50);
  monitor_.Refresh();
  // 50 ms busy of 100: sample 512.
  EXPECT_EQ(monitor_.GetUtilization(), (4 * 512 + 2) / 5);
  { UtilizationMonitor::ActivityGuard no_monitor(nullptr); }
}

TEST(UtilizationMonitorThreadsTest, ConcurrentActivitiesLeaveTheMonitorIdle) {
  UtilizationMonitor monitor;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&monitor] {
      for (int i = 0; i < 10000; ++i) {
        UtilizationMonitor::ActivityGuard guard(&monitor);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  monitor.Refresh();
  const int64_t utilization = monitor.GetUtilization();
  EXPECT_GE(utilization, 0);
  EXPECT_LE(utilization, UtilizationMonitor::kFullyBusy);
}

}  // namespace
}  // namespace velmora
