#include "threads/memory_bandwidth_monitor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/global_constant.h"
#include "base/text.h"
#include "metrics/metric.h"
#include "tests/support/fresh_death_test_child.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/threads.h"
#include "tests/support/wait_until.h"
#include "threads/timer.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"

namespace velmora {
namespace {

constexpr int64_t kMonitorStartMs = 500'000'000;

// A monitor sampling on a default wheel whose clock is moved by hand.
class MemoryBandwidthMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    LowerTimerPools();
    InstallFakeClock();
    SetFakeTimeMs(kMonitorStartMs);
    wheel_ = std::make_unique<TimerWheelExecutor>("m");
    scope_ = std::make_unique<ScopedDefaultTimer>(wheel_.get());
    monitor_ = std::make_unique<MemoryBandwidthMonitor>();
  }
  void TearDown() override {
    monitor_.reset();
    scope_.reset();
    wheel_.reset();
    FakeClock::Shutdown();
  }

  // Moves the clock `seconds` on and waits until the sample ran.
  void NextSample(int seconds) {
    const int64_t before = SampleCount(runtime_);
    SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + seconds * 1000);
    wheel_->WakeRunner();
    ASSERT_TRUE(WaitUntil([&] { return SampleCount(runtime_) > before; }));
  }

  HistogramMetric* runtime_ = MetricByName<HistogramMetric>("/timer/runtime");
  CounterMetric* read_total_ = MetricByName<CounterMetric>("/service/memory_read_bytes");
  CounterMetric* written_total_ = MetricByName<CounterMetric>("/service/memory_written_bytes");
  GaugeMetricWithStats* last_read_ =
      MetricByName<GaugeMetricWithStats>("/service/memory_last_s_read_bytes");
  GaugeMetricWithStats* last_written_ =
      MetricByName<GaugeMetricWithStats>("/service/memory_last_s_written_bytes");
  StringMetric* read_text_ = MetricByName<StringMetric>("/service/memory_read");
  StringMetric* written_text_ = MetricByName<StringMetric>("/service/memory_written");
  StringMetric* last_read_text_ = MetricByName<StringMetric>("/service/memory_last_s_read");
  StringMetric* last_written_text_ = MetricByName<StringMetric>("/service/memory_last_s_written");

  std::unique_ptr<TimerWheelExecutor> wheel_;
  std::unique_ptr<ScopedDefaultTimer> scope_;
  std::unique_ptr<MemoryBandwidthMonitor> monitor_;
};

TEST_F(MemoryBandwidthMonitorTest, PublishesZerosWithoutReports) {
  const int64_t read_before = read_total_->Value();
  NextSample(1);
  EXPECT_EQ(read_total_->Value(), read_before);
  EXPECT_EQ(last_read_->Value(), 0);
  EXPECT_EQ(last_written_->Value(), 0);
  EXPECT_EQ(read_text_->Value(), FormatByteSize(0, 2));
  EXPECT_EQ(written_text_->Value(), FormatByteSize(0, 2));
  EXPECT_EQ(last_read_text_->Value(), FormatByteSizeSigned(0, 2));
  EXPECT_EQ(last_written_text_->Value(), FormatByteSizeSigned(0, 2));
}

TEST_F(MemoryBandwidthMonitorTest, CopiesCountAsReadAndWritten) {
  const int64_t read_before = read_total_->Value();
  const int64_t written_before = written_total_->Value();
  monitor_->CountCopiedBytes(4096);
  monitor_->CountReadBytes(100);
  NextSample(1);
  EXPECT_EQ(read_total_->Value() - read_before, 4196);
  EXPECT_EQ(written_total_->Value() - written_before, 4096);
  EXPECT_EQ(last_read_->Value(), 4196);
  EXPECT_EQ(last_written_->Value(), 4096);
  EXPECT_EQ(last_read_text_->Value(), FormatByteSizeSigned(4196, 2));
  EXPECT_EQ(written_text_->Value(), FormatByteSize(4096, 2));

  // The next second counts only what came since.
  monitor_->CountWrittenBytes(10);
  NextSample(1);
  EXPECT_EQ(last_read_->Value(), 0);
  EXPECT_EQ(last_written_->Value(), 10);
  EXPECT_EQ(last_read_->Max(), 4196);
  EXPECT_EQ(written_text_->Value(), FormatByteSize(4106, 2));
}

// The process-wide reports count per thread: the totals sum every thread's
// counts, those of threads that ended (whose counts the next threads take
// over) included, and nothing is lost to threads reporting at once.  In a
// child of its own: the process-wide monitor publishes into the metrics
// that the tests above read.
TEST(MemoryBandwidthMonitorInstanceDeathTest, TotalsSumEveryThreadsReportsAfterTheThreadsEnd) {
  EXPECT_EXIT(
      {
        MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::GetInstance();
        const uint64_t read_before = monitor->read_bytes();
        const uint64_t written_before = monitor->written_bytes();
        constexpr int kThreads = 6;
        constexpr uint64_t kReports = 10'000;
        uint64_t expected_read = 0;
        uint64_t expected_written = 0;
        bool ok = true;
        for (int round = 0; round < 3; ++round) {
          std::vector<std::thread> threads;
          for (int t = 0; t < kThreads; ++t) {
            const uint64_t copied = static_cast<uint64_t>(t + 1);
            threads.emplace_back([copied] {
              for (uint64_t i = 0; i < kReports; ++i) {
                MemoryBandwidthMonitor::AddReadBytes(1);
                MemoryBandwidthMonitor::AddCopiedBytes(copied);
                MemoryBandwidthMonitor::AddWrittenBytes(2);
              }
            });
            expected_read += kReports * (1 + copied);
            expected_written += kReports * (2 + copied);
          }
          // Read while the threads report: the totals never go back.
          uint64_t last = monitor->read_bytes();
          for (int i = 0; i < 100; ++i) {
            const uint64_t now = monitor->read_bytes();
            ok = ok && now >= last;
            last = now;
          }
          for (std::thread& thread : threads) thread.join();
          const uint64_t read = monitor->read_bytes() - read_before;
          const uint64_t written = monitor->written_bytes() - written_before;
          if (read != expected_read || written != expected_written) {
            std::fprintf(stderr, "round %d: read %lu of %lu, written %lu of %lu\n", round,
                         static_cast<unsigned long>(read), static_cast<unsigned long>(expected_read),
                         static_cast<unsigned long>(written),
                         static_cast<unsigned long>(expected_written));
            ok = false;
          }
        }
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The monitor and the default timer are made once per process, so the first
// report is made in a child of its own, which names what does not hold.
TEST(MemoryBandwidthMonitorInstanceDeathTest, FirstReportCreatesTheDefaultTimer) {
  // Re-executed: a forked child would keep a default timer an earlier test
  // made.
  testing_support::ScopedFreshDeathTestChild fresh;
  EXPECT_EXIT(
      {
        SetGlobalConstant("threads.timer", "2");
        SetGlobalConstant("threads.nbtimer", "1");
        bool ok = true;
        auto expect = [&ok](bool holds, const char* what) {
          if (!holds) std::fprintf(stderr, "does not hold: %s\n", what);
          ok = ok && holds;
        };
        expect(GetInstalledDefaultTimer() == nullptr, "no default timer before the first report");
        MemoryBandwidthMonitor::AddCopiedBytes(4096);
        expect(GetInstalledDefaultTimer() == GetBuiltinDefaultTimer(),
               "the first report installs the built-in default timer");
        expect(MemoryBandwidthMonitor::GetInstance() == MemoryBandwidthMonitor::GetInstance(),
               "one monitor");
        const auto timers = GetBuiltinDefaultTimer()->GetRegisteredTimers();
        expect(GetBuiltinDefaultTimer()->CountEntries() + timers.size() == 1u,
               "the sampling timer is scheduled");
        // Without running static destructors beside the timer's threads.
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
