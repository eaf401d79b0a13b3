#include "util/metrics_pusher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counter_metrics.h"
#include "monitoring/MetricsDataSink.stub.h"
#include "net/global_buffer_pool.h"
#include "net/hostname.h"
#include "rpc/rpc_channel.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/test_channel.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/threads.h"
#include "tests/support/wait_until.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"
#include "time/time_sync.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;

constexpr int64_t kPusherStartMs = 700'000'000;
constexpr char kTimeMetric[] = "/metrics/global_now_millis";
constexpr char kPushesMetric[] = "/client/monitoring/metric_pushes";

std::vector<std::string> StreamNames(const metrics::PushRequest& request) {
  std::vector<std::string> names;
  for (const metrics::MetricStream& stream : request.stream()) {
    names.push_back(stream.name());
  }
  return names;
}

// A pusher talking to the test cluster's metrics sink, on a default timer
// wheel whose clock the test moves.
class MetricPusherTest : public testing::Test {
 protected:
  void SetUp() override {
    LowerTimerPools();
    InstallFakeClock();
    SetFakeTimeMs(kPusherStartMs);
    // Registers the time metric every push carries.
    TimeSync::GetInstance();
    wheel_ = std::make_unique<TimerWheelExecutor>("mp");
    scope_ = std::make_unique<ScopedDefaultTimer>(wheel_.get());
  }
  void TearDown() override {
    if (pusher_ != nullptr) {
      if (pusher_->state() == MetricPusher::State::STARTED) {
        pusher_->Stop();
      }
      pusher_.reset();
    }
    scope_.reset();
    wheel_.reset();
    FakeClock::Shutdown();
  }

  void MakePusher(const std::string& uuid) {
    pusher_ = std::make_unique<MetricPusher>(
        uuid, std::make_unique<metrics::MetricsDataSinkService>(
                  channels_.CreateChannel({"direct:" + server_.endpoint().ToString()})));
  }

  // Moves the clock to `ms` after the start and lets the wheel look.
  void AdvanceTo(int64_t ms) {
    SetFakeTimeMs(kPusherStartMs + ms);
    wheel_->WakeRunner();
  }
  bool WaitForPushes(size_t n) {
    return WaitUntil([&] { return sink_.pushes().size() >= n; });
  }
  // The completion of the last push has armed the timer again: only then
  // may the clock move on, or the timer is armed an interval after the move
  // and the push a test waits for never comes.
  bool WaitUntilArmed() {
    const int64_t now = GetClock()->GetSteadyCoarseTimeMs();
    return WaitUntil([&] { return pusher_->next_push_due_ms() > now; });
  }
  // No further push within a moment of real time (the schedule is driven by
  // the fake clock, so none is due).
  bool StaysAt(size_t n) {
    return !WaitUntil([&] { return sink_.pushes().size() > n; }, std::chrono::milliseconds(300));
  }
  // The completion of the last push has run (it arms the timer or pushes).
  bool WaitForCompletions(int64_t pushes_before, int64_t n) {
    return WaitUntil([&] {
      return pushes_counter_->Value() >= pushes_before + n &&
             static_cast<int64_t>(sink_.pushes().size()) >= n;
    });
  }

  // The pusher adds "client-uuid", "hostname" and "service-uuid"; a later
  // test of the process must not see them.
  ScopedGlobalQualifiers qualifiers_;
  // The channel frames requests in pooled buffers.
  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testcluster::RpcServer server_;
  testcluster::MetricsSinkService sink_{&server_};
  testcluster::TestChannel channels_{{.network = testcluster::TestChannelOptions::Network::kRaw}};
  std::unique_ptr<TimerWheelExecutor> wheel_;
  std::unique_ptr<ScopedDefaultTimer> scope_;
  std::unique_ptr<MetricPusher> pusher_;
  CounterMetric* pushes_counter_ = MetricByName<CounterMetric>(kPushesMetric);
  CounterMetric* failed_counter_ =
      MetricByName<CounterMetric>("/client/monitoring/metric_pushes_failed");
  GaugeMetric* delay_gauge_ = MetricByName<GaugeMetric>("/client/monitoring/current_push_delay_secs");
};

TEST_F(MetricPusherTest, FirstPushAfterThreeSecondsThenTheRequestedMetricsAtOnce) {
  sink_.SetNextPushInSeconds(60);
  sink_.SetRequestedMetrics({kPushesMetric, "/no/such/metric", kPushesMetric});
  MakePusher("client-1");
  pusher_->Start();

  // The wheel dispatches by the second: a second early nothing is due.
  AdvanceTo(1'999);
  EXPECT_TRUE(StaysAt(0));
  AdvanceTo(3'025);
  ASSERT_TRUE(WaitForPushes(2));
  const std::vector<metrics::PushRequest> pushes = sink_.pushes();
  EXPECT_THAT(pushes[0].qualifier(),
              ElementsAre("client-uuid=client-1", "hostname=" + GetLocalHostname()));
  EXPECT_THAT(StreamNames(pushes[0]), ElementsAre(kTimeMetric));
  ASSERT_EQ(pushes[0].description_size(), 1);
  EXPECT_EQ(pushes[0].description(0).name(), kTimeMetric);
  EXPECT_FALSE(pushes[0].stream(0).is_fully_qualified());
  EXPECT_TRUE(pushes[0].stream(0).has_is_fully_qualified());
  ASSERT_EQ(pushes[0].stream(0).sample_size(), 1);
  // The second push follows at once, with the requested metric the client
  // has (once) beside the time metric, in name order.
  EXPECT_THAT(StreamNames(pushes[1]), ElementsAre(kPushesMetric, kTimeMetric));
  EXPECT_THAT(pushes[1].qualifier(),
              ElementsAre("client-uuid=client-1", "hostname=" + GetLocalHostname()));
  ASSERT_TRUE(WaitUntil([&] { return delay_gauge_->Value() == 60; }));
  ASSERT_TRUE(WaitUntilArmed());

  // From now on every 30 to 90 s.
  AdvanceTo(3'025 + 28'999);
  EXPECT_TRUE(StaysAt(2));
  AdvanceTo(3'025 + 90'000);
  ASSERT_TRUE(WaitForPushes(3));
  EXPECT_THAT(StreamNames(sink_.pushes()[2]), ElementsAre(kPushesMetric, kTimeMetric));
}

TEST_F(MetricPusherTest, NamesTheClientLacksArePushedAtOnceOnlyOncePerChange) {
  sink_.SetRequestedMetrics({"/no/such/metric"});
  MakePusher("");
  pusher_->SetServiceUuid("service-7");
  pusher_->Start();
  AdvanceTo(3'025);
  ASSERT_TRUE(WaitForPushes(2));
  ASSERT_TRUE(WaitUntilArmed());
  // The names did not change: no third push without the timer.
  EXPECT_TRUE(StaysAt(2));
  const std::vector<metrics::PushRequest> pushes = sink_.pushes();
  EXPECT_THAT(pushes[1].qualifier(), ElementsAre("hostname=" + GetLocalHostname(), "service-uuid=service-7"));
  EXPECT_THAT(StreamNames(pushes[1]), ElementsAre(kTimeMetric));

  // A new set of names is pushed at once again.
  sink_.SetRequestedMetrics({kPushesMetric});
  AdvanceTo(3'025 + 45'000);
  ASSERT_TRUE(WaitForPushes(4));
  EXPECT_THAT(StreamNames(sink_.pushes()[3]), ElementsAre(kPushesMetric, kTimeMetric));
}

TEST_F(MetricPusherTest, IntervalsOfTheSinkAreBounded) {
  struct IntervalCase {
    int64_t asked_s;
    int64_t used_s;
  };
  for (const IntervalCase& c : {IntervalCase{100'000, 3'600}, IntervalCase{-5, 1}, IntervalCase{0, 1}}) {
    SCOPED_TRACE(c.asked_s);
    sink_.SetNextPushInSeconds(c.asked_s);
    const size_t before = sink_.pushes().size();
    if (pusher_ == nullptr) {
      MakePusher("");
      pusher_->Start();
      AdvanceTo(3'025);
    } else {
      // The previous case's interval at its longest.
      AdvanceTo(GetClock()->GetSteadyCoarseTimeMs() - kPusherStartMs + 90'000'000);
    }
    ASSERT_TRUE(WaitForPushes(before + 1));
    ASSERT_TRUE(WaitUntil([&] { return delay_gauge_->Value() == c.used_s; }));
    // The completion sets the gauge before it arms the timer: moving the
    // clock in between would arm it an interval after the move, and the
    // next case would wait in vain.
    int64_t due_ms = 0;
    ASSERT_TRUE(WaitUntil([&] { return (due_ms = pusher_->next_push_due_ms()) != 0; }));
    // Between one half and one and a half of the bounded interval.
    const int64_t delay_ms = due_ms - GetClock()->GetSteadyCoarseTimeMs();
    EXPECT_GE(delay_ms, c.used_s * 500);
    EXPECT_LE(delay_ms, c.used_s * 1'500);
  }
}

TEST_F(MetricPusherTest, AFailedPushIsCountedAndRetriedOnlyAfterTheInterval) {
  sink_.SetError(testcluster::ErrorReply{.error_type = 11, .message = "sink busy"});
  sink_.SetRequestedMetrics({kPushesMetric});
  const int64_t failed_before = failed_counter_->Value();
  MakePusher("");
  pusher_->Start();
  AdvanceTo(3'025);
  ASSERT_TRUE(WaitForPushes(1));
  ASSERT_TRUE(WaitUntil([&] { return failed_counter_->Value() == failed_before + 1; }));
  ASSERT_TRUE(WaitUntilArmed());
  EXPECT_TRUE(StaysAt(1));
  // The first interval: 15 to 45 s.
  AdvanceTo(3'025 + 13'999);
  EXPECT_TRUE(StaysAt(1));
  sink_.SetError(std::nullopt);
  AdvanceTo(3'025 + 45'000);
  ASSERT_TRUE(WaitForPushes(2));
  EXPECT_THAT(StreamNames(sink_.pushes()[1]), ElementsAre(kTimeMetric));
}

TEST_F(MetricPusherTest, StopWaitsForThePushInFlight) {
  MakePusher("");
  pusher_->Start();
  channels_.HoldCalls();
  AdvanceTo(3'025);
  // Handed over: from here a cancel reaches the held call (one that came
  // while the sender was still in the stub would be its sender's, which
  // may come after the release).
  ASSERT_TRUE(WaitUntil([&] { return channels_.calls() == 1 && !pusher_->handing_over_push(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pusher_->Stop();
    stopped = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return pusher_->state() == MetricPusher::State::STOPPING; }));
  EXPECT_FALSE(stopped.load());
  channels_.ReleaseCalls();
  stopper.join();
  EXPECT_EQ(pusher_->state(), MetricPusher::State::STOPPED);
  // Stop cancelled the push, which had not left yet.
  EXPECT_EQ(sink_.pushes().size(), 0U);
  // The completion armed the timer before Stop cancelled it: nothing more.
  AdvanceTo(3'025 + 100'000);
  EXPECT_TRUE(StaysAt(0));
}

// A sink gone silent holds no shutdown: Stop cancels the push it waits for
// (before, it waited out the call's time-out, 20 s here), and the push
// counts as failed.
TEST_F(MetricPusherTest, StopCancelsThePushASilentSinkHolds) {
  MakePusher("");
  pusher_->Start();
  server_.AddCallFault(testcluster::Fault{testcluster::FaultKind::kSilent});
  const int64_t failed_before = failed_counter_->Value();
  AdvanceTo(3'025);
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pusher_->Stop();
    stopped = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(10)));
  stopper.join();
  EXPECT_EQ(pusher_->state(), MetricPusher::State::STOPPED);
  EXPECT_EQ(failed_counter_->Value(), failed_before + 1);
}

TEST_F(MetricPusherTest, APusherNeverStartedStopsAndGoesQuietly) {
  MakePusher("");
  pusher_->Stop();
  EXPECT_EQ(pusher_->state(), MetricPusher::State::NOT_STARTED);
  pusher_.reset();
  AdvanceTo(10'000);
  EXPECT_TRUE(StaysAt(0));
}

TEST(MetricPusherDeathTest, StartingTwiceIsFatal) {
  EXPECT_DEATH(
      {
        ScopedGlobalBufferPool buffer_pool(ScopedGlobalBufferPool::kHeapAllocator);
        testcluster::TestChannel channels;
        MetricPusher pusher("", std::make_unique<metrics::MetricsDataSinkService>(
                                    channels.CreateChannel({"direct:127.0.0.1:1"})));
        pusher.Start();
        pusher.Start();
      },
      "state_ == State::NOT_STARTED");
}

}  // namespace
}  // namespace velmora
