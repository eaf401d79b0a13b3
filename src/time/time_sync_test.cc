#include "time/time_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "registry/TIMESOURCE.pb.h"
#include "rpc/target_resolver.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/threads.h"
#include "tests/support/wait_until.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"
#include "time/global_time.h"

namespace velmora {
namespace {

constexpr int64_t kStartMs = 1'000'000;
constexpr int64_t kRegistryMs = 5'000'000;

TEST(TimeSyncTest, BeforeAnyAnswerTheGlobalTimeIsTheWallClockOfConstruction) {
  InstallFakeClock();
  SetFakeTimeMs(kStartMs);
  {
    TimeSync time_sync;
    EXPECT_EQ(time_sync.GetGlobalTimeMs(), kStartMs);
    SetFakeTimeMs(kStartMs + 500);
    EXPECT_EQ(time_sync.GetGlobalTimeMs(), kStartMs + 500);
    EXPECT_EQ(time_sync.GetGlobalTimeS(), 1'000);
    EXPECT_EQ(time_sync.GlobalToSteadyTimeMs(kStartMs + 2'000), kStartMs + 2'000);
    ScopedLogCapture capture;
    time_sync.Disable();
    EXPECT_TRUE(capture.Contains("TimeSync is disabled"));
    // Stop without Initialize has nothing to stop.
    time_sync.Stop();
  }
  FakeClock::Shutdown();
}

TEST(TimeSyncTest, TheProcessWideObjectIsTheGlobalTimeOfTheLowerLayers) {
  TimeSync* time_sync = TimeSync::GetInstance();
  EXPECT_EQ(TimeSync::GetInstance(), time_sync);
  const int64_t before = time_sync->GetGlobalTimeMs();
  const int64_t global = GetGlobalTimeMs();
  EXPECT_GE(global, before);
  EXPECT_LE(global, time_sync->GetGlobalTimeMs());
}

// Time sync over a real channel to the test cluster's registry.  The time
// source's handler moves the fake clock by the round trip it wants the
// client to measure.
class TimeSyncClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    LowerTimerPools();
    InstallFakeClock();
    SetFakeTimeMs(kStartMs);
    wheel_ = std::make_unique<TimerWheelExecutor>("ts");
    scope_ = std::make_unique<ScopedDefaultTimer>(wheel_.get());
    server_.Register(testcluster::TimeSourceService::kInterfaceId,
                     testcluster::TimeSourceService::kGetGlobalTimeProcId,
                     [this](const testcluster::Request&) {
                       ++calls_;
                       SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + round_trip_ms_.load());
                       dir::GetGlobalTimeResponse response;
                       if (!omit_time_.load()) {
                         response.set_time_in_milliseconds(registry_ms_.load());
                       }
                       testcluster::Response answer = testcluster::Response::Of(response);
                       answer.hold_final = hold_.load();
                       return answer;
                     });
    auto resolver = std::make_shared<TargetResolver>(
        std::vector<std::string>{server_.endpoint().ToString()}, true, std::vector<std::string>{});
    channels_ = std::make_unique<testcluster::TestChannel>(testcluster::TestChannelOptions{
        .attempts = testcluster::TestChannelOptions::Attempts::kRetryContext,
        .network = testcluster::TestChannelOptions::Network::kRaw,
        .resolver = std::move(resolver)});
    time_sync_ = std::make_unique<TimeSync>();
  }
  void TearDown() override {
    time_sync_.reset();
    channels_.reset();
    scope_.reset();
    wheel_.reset();
    FakeClock::Shutdown();
  }

  // The next periodic run, 60 s on.  The previous run must have ended
  // first: a run reschedules the timer only after it sent its call, so a
  // clock moved before would arm it 60 s after the move, and a run while an
  // answer is still out sends nothing.
  void RunPeriodicSync() {
    const int64_t now = GetClock()->GetSteadyCoarseTimeMs();
    ASSERT_TRUE(WaitUntil([&] { return !time_sync_->sync_in_flight() && time_sync_->next_sync_due_ms() > now; }));
    const int before = calls_.load();
    SetFakeTimeMs(now + 60'025);
    wheel_->WakeRunner();
    ASSERT_TRUE(WaitUntil([&] { return calls_.load() > before; }));
  }

  // Stops on another thread while the registry holds its answer: the call
  // is cancelled, so Stop ends at once although the answer is not due (on
  // the fake clock the call never times out: without the cancel Stop would
  // wait for the release).  The answer is released afterwards either way,
  // so that a regression fails instead of hanging.  Nothing about the
  // cancel alarms: no error is logged.
  void ExpectStopEndsWhileTheAnswerIsHeld() {
    ScopedLogCapture capture;
    std::atomic<bool> stopped{false};
    std::thread stopper([this, &stopped] {
      time_sync_->Stop();
      stopped = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(10)));
    server_.ReleaseHeldResponses();
    stopper.join();
    EXPECT_FALSE(time_sync_->sync_in_flight());
    EXPECT_FALSE(capture.Contains("Could not retrieve current time from registry"));
  }

  // After Stop: however far the clock moves, no periodic run calls.
  void ExpectNoFurtherRuns() {
    const int calls = calls_.load();
    SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + 120'000);
    wheel_->WakeRunner();
    EXPECT_FALSE(WaitUntil([&] { return calls_.load() > calls; }, std::chrono::milliseconds(300)));
  }

  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer server_;
  std::atomic<int64_t> round_trip_ms_{0};
  std::atomic<int64_t> registry_ms_{kRegistryMs};
  std::atomic<bool> omit_time_{false};
  std::atomic<bool> hold_{false};
  std::atomic<int> calls_{0};
  std::unique_ptr<TimerWheelExecutor> wheel_;
  std::unique_ptr<ScopedDefaultTimer> scope_;
  std::unique_ptr<testcluster::TestChannel> channels_;
  std::unique_ptr<TimeSync> time_sync_;
  GaugeMetric* rtt_gauge_ = MetricByName<GaugeMetric>("/timesync/last_sync_rtt");
  GaugeMetric* drift_gauge_ = MetricByName<GaugeMetric>("/timesync/current_drift");
};

TEST_F(TimeSyncClusterTest, AnswersThatTookFiftyOneMillisecondsOrMoreAreIgnored) {
  struct CutOffCase {
    int64_t round_trip_ms;
    bool applied;
  };
  for (const CutOffCase& c : {CutOffCase{50, true}, CutOffCase{51, false}, CutOffCase{3, true}}) {
    SCOPED_TRACE(c.round_trip_ms);
    TearDown();
    SetUp();
    round_trip_ms_ = c.round_trip_ms;
    ScopedLogCapture capture;
    time_sync_->Initialize(channels_->factory());
    EXPECT_EQ(rtt_gauge_->Value(), c.round_trip_ms);
    const int64_t now = kStartMs + c.round_trip_ms;
    if (c.applied) {
      // The registry's time less half the round trip (truncated).
      EXPECT_EQ(time_sync_->GetGlobalTimeMs(), kRegistryMs - c.round_trip_ms / 2);
      EXPECT_EQ(drift_gauge_->Value(), kRegistryMs - c.round_trip_ms / 2 - now);
    } else {
      EXPECT_EQ(time_sync_->GetGlobalTimeMs(), now);
      EXPECT_TRUE(capture.Contains("Ignored time synchronization message because time source took "
                                   "too long to respond (51 ms)"));
    }
  }
}

TEST_F(TimeSyncClusterTest, PeriodicAnswersMoveTheOffsetAndLargeChangesAreLogged) {
  time_sync_->Initialize(channels_->factory());
  EXPECT_EQ(time_sync_->GetGlobalTimeMs(), kRegistryMs);
  ScopedLogCapture capture;
  // 60 s later the registry is 250 ms further ahead than the steady clock.
  registry_ms_ = kRegistryMs + 60'025 + 250;
  RunPeriodicSync();
  ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Global clock drift changed by -250 ms"); }));
  EXPECT_EQ(time_sync_->GetGlobalTimeMs(), kRegistryMs + 60'025 + 250);

  // An answer without a time changes nothing.
  omit_time_ = true;
  const int64_t global = time_sync_->GetGlobalTimeMs();
  RunPeriodicSync();
  ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Ignored time synchronization message without a time"); }));
  EXPECT_EQ(time_sync_->GetGlobalTimeMs(), global + 60'025);
}

// A registry time that no wall clock shows (at or before the epoch, or more
// than a century from the local clock) is ignored with a warning, at the
// first sync and at periodic ones: the global time goes on from the last
// accepted answer, and nothing computed from the number overflows.
TEST_F(TimeSyncClusterTest, ImplausibleRegistryTimesAreIgnored) {
  ScopedLogCapture capture;
  registry_ms_ = std::numeric_limits<int64_t>::max();
  time_sync_->Initialize(channels_->factory());
  EXPECT_TRUE(capture.Contains("Ignored time synchronization message with the implausible time " +
                               std::to_string(std::numeric_limits<int64_t>::max()) + " ms (local clock " +
                               std::to_string(kStartMs) + " ms)"));
  EXPECT_EQ(time_sync_->GetGlobalTimeMs(), kStartMs);

  registry_ms_ = kRegistryMs;
  RunPeriodicSync();
  ASSERT_TRUE(WaitUntil([&] { return !time_sync_->sync_in_flight(); }));
  ASSERT_EQ(time_sync_->GetGlobalTimeMs(), kRegistryMs);

  // Each answer arrives one periodic run (60.025 s) after the clock now.
  const auto ignored = [&](int64_t registry_ms) {
    SCOPED_TRACE(registry_ms);
    registry_ms_ = registry_ms;
    const int64_t global = time_sync_->GetGlobalTimeMs();
    RunPeriodicSync();
    ASSERT_TRUE(WaitUntil([&] {
      return capture.Contains("Ignored time synchronization message with the implausible time " +
                              std::to_string(registry_ms) + " ms");
    }));
    ASSERT_TRUE(WaitUntil([&] { return !time_sync_->sync_in_flight(); }));
    EXPECT_EQ(time_sync_->GetGlobalTimeMs(), global + 60'025);
  };
  constexpr int64_t kCentury = TimeSync::kMaxClockDistanceMs;
  for (const int64_t registry_ms :
       {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0},
        std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 10}) {
    ignored(registry_ms);
  }
  ignored(GetClock()->GetSystemCoarseTimeMs() + 60'025 + kCentury + 1);

  // A century ahead is still a time: a clock reset to the epoch is what
  // time sync is there to correct.
  const int64_t century_ahead = GetClock()->GetSystemCoarseTimeMs() + 60'025 + kCentury;
  registry_ms_ = century_ahead;
  RunPeriodicSync();
  ASSERT_TRUE(WaitUntil([&] { return !time_sync_->sync_in_flight(); }));
  EXPECT_EQ(time_sync_->GetGlobalTimeMs(), century_ahead);
  EXPECT_EQ(time_sync_->GlobalToSteadyTimeMs(std::numeric_limits<int64_t>::min()),
            std::numeric_limits<int64_t>::min());
}

// A registry gone silent holds no shutdown: Stop cancels the periodic call
// in flight, and the answer released later changes nothing.
TEST_F(TimeSyncClusterTest, StopEndsAtOnceWhileTheRegistryHoldsThePeriodicAnswer) {
  time_sync_->Initialize(channels_->factory());
  hold_ = true;
  registry_ms_ = kRegistryMs + 100'000;
  RunPeriodicSync();
  ExpectStopEndsWhileTheAnswerIsHeld();
  EXPECT_EQ(time_sync_->GetGlobalTimeMs(), kRegistryMs + 60'025);
  ExpectNoFurtherRuns();
}

// Initialize waits for the first answer without the object's lock: while
// the registry holds it, the due time can be read.  A Stop begun then
// cancels the call: Initialize throws the cancel's error, the offset stays
// that of construction, and no periodic run is ever scheduled.
TEST_F(TimeSyncClusterTest, TheFirstSyncIsWaitedForWithoutTheLockAndAStopMeanwhileCancelsIt) {
  hold_ = true;
  std::thread initializer([&] {
    EXPECT_THROW(time_sync_->Initialize(channels_->factory()), PosixErrorException);
  });
  ASSERT_TRUE(WaitUntil([&] { return calls_.load() == 1; }));
  EXPECT_TRUE(time_sync_->sync_in_flight());
  std::atomic<bool> read{false};
  std::thread reader([&] {
    EXPECT_EQ(time_sync_->next_sync_due_ms(), 0);
    read = true;
  });
  // With the lock held across the wait the reader would wait for the answer.
  EXPECT_TRUE(WaitUntil([&] { return read.load(); }));
  ExpectStopEndsWhileTheAnswerIsHeld();
  initializer.join();
  reader.join();
  EXPECT_EQ(time_sync_->GetGlobalTimeMs(), kStartMs);
  EXPECT_EQ(time_sync_->next_sync_due_ms(), 0);
  ExpectNoFurtherRuns();
}

TEST_F(TimeSyncClusterTest, AFailedFirstSyncIsThrownAndASecondInitializeOnlyWarns) {
  server_.Register(testcluster::TimeSourceService::kInterfaceId,
                   testcluster::TimeSourceService::kGetGlobalTimeProcId,
                   [](const testcluster::Request&) {
                     return testcluster::Response::Error(24, "no time here");  // ENTITY_NOT_FOUND
                   });
  EXPECT_THROW(time_sync_->Initialize(channels_->factory()), ErrorResponseException);
  ScopedLogCapture capture;
  time_sync_->Initialize(channels_->factory());
  EXPECT_TRUE(capture.Contains("TimeSync is already initialized"));
}

}  // namespace
}  // namespace velmora
