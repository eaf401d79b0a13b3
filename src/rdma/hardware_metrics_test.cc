/*
 * Tests HardwareMetrics against a counter tree built in a temporary directory, so no adapter is
 * needed. The tests write counter files, construct the metrics on the tree's root and compare
 * names, values and log lines. Values move either by a direct UpdateMetrics call or, in the last
 * test, by a fake clock pushed past the refresh period. Where log lines are counted, the capture
 * is opened before the construction, because discovery logs from the constructor.
 */
#include "rdma/hardware_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_registry.h"
#include "threads/timer.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"

namespace velmora::rdma {
namespace {

// A sysfs tree of the test's own, removed with it.
class CounterTree {
 public:
  CounterTree() {
    // mkdtemp fills in the X's in place, so this has to be a writable array, and it holds the real
    // name only after the call.
    char directory[] = "/tmp/velmora-counters-XXXXXX";
    EXPECT_NE(mkdtemp(directory), nullptr);
    root_ = directory;
  }
  ~CounterTree() {
    // The overload with an error code reports a failed removal there instead of throwing, which
    // would end the program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  CounterTree(const CounterTree&) = delete;
  CounterTree& operator=(const CounterTree&) = delete;

  // Writes `text` to <root>/class/infiniband/<relative>, making the
  // directories on the way.
  void Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = Path(relative);
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream replaces the old content and closes at the end of the statement, so the
    // text is in the file before the next refresh reads it.
    std::ofstream(path) << text;
  }
  void MakeDirectory(const std::string& relative) const {
    std::filesystem::create_directories(Path(relative));
  }
  void Remove(const std::string& relative) const { std::filesystem::remove(Path(relative)); }
  std::string Path(const std::string& relative) const {
    return root_ + "/class/infiniband/" + relative;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

bool IsRegistered(const std::string& name) { return MetricRegistry::Get().GetMetrics().count(name) > 0; }

TEST(HardwareMetricsTest, MetricsFollowTheGrowthOfTheCountersSinceDiscovery) {
  CounterTree tree;
  tree.Write("mlx5_0/ports/1/counters/port_rcv_data", "100\n");
  tree.Write("mlx5_0/ports/1/hw_counters/out_of_buffer", "7\n");
  // Port 2 gets no hw_counters directory. That costs one warning, and the port's other counters
  // are still discovered.
  tree.Write("mlx5_0/ports/2/counters/port_xmit_data", "5\n");
  const std::string received = "/rdma/mlx5_0/port_1/counters/port_rcv_data";
  const std::string dropped = "/rdma/device_mlx5_0/port_1/hw_counters/out_of_buffer";
  const std::string sent = "/rdma/mlx5_0/port_2/counters/port_xmit_data";
  ScopedLogCapture capture;
  {
    HardwareMetrics metrics(tree.root());
    EXPECT_THAT(metrics.MetricNames(), ::testing::UnorderedElementsAre(received, dropped, sent));
    EXPECT_EQ(capture.Count("Failed to open " + tree.Path("mlx5_0/ports/2/hw_counters") +
                            ". RDMA hardware metrics will not be supported: " + ErrnoToString(ENOENT)),
              1);
    // The shorter text matches every failed open, so a total of 1 rules out a second one elsewhere
    // in the tree.
    EXPECT_EQ(capture.Count("Failed to open"), 1);
    EXPECT_TRUE(metrics.refresh_scheduled());
    EXPECT_EQ(MetricByName<CounterMetric>(received)->description(), "Metric from RDMA device driver");

    // One refresh: the file texts written before it and the metric values expected after it. The
    // values are totals since discovery, not the growth of the single step.
    struct Step {
      std::string received_file, dropped_file;
      bool sent_present;
      int64_t received_metric, dropped_metric;
    };
    // Discovery read 100 and 7. The received metric becomes 150 - 100 = 50, then 20 - 100 = -80,
    // then 21 - 100 = -79. The dropped metric stays 0 through the unreadable text and then becomes
    // 9 - 7 = 2, so a skipped reading loses no growth.
    const Step steps[] = {
        {"150\n", "7\n", true, 50, 0},
        // The driver reset the counter: the metric goes down as much.
        {"20\n", "7\n", true, -80, 0},
        // A file without a number, and one that is gone, are skipped.
        {"20\n", "garbage", false, -80, 0},
        {"21", "9\n", true, -79, 2},
    };
    for (const Step& step : steps) {
      tree.Write("mlx5_0/ports/1/counters/port_rcv_data", step.received_file);
      tree.Write("mlx5_0/ports/1/hw_counters/out_of_buffer", step.dropped_file);
      // The third step refreshes without this file and the fourth puts it back with its old 5, so
      // the sent metric stays 0 throughout.
      if (!step.sent_present) tree.Remove("mlx5_0/ports/2/counters/port_xmit_data");
      if (step.sent_present) tree.Write("mlx5_0/ports/2/counters/port_xmit_data", "5\n");
      metrics.UpdateMetrics();
      EXPECT_EQ(MetricByName<CounterMetric>(received)->Value(), step.received_metric);
      EXPECT_EQ(MetricByName<CounterMetric>(dropped)->Value(), step.dropped_metric);
      EXPECT_EQ(MetricByName<CounterMetric>(sent)->Value(), 0);
    }
  }
  // The block above has ended the life of the metrics, while the tree is still there.
  EXPECT_FALSE(IsRegistered(received));
  EXPECT_FALSE(IsRegistered(sent));
}

TEST(HardwareMetricsTest, WithoutCountersThereIsNoRefresh) {
  // failed_open is the directory, relative to the infiniband one, whose failed open must be
  // logged; "-" skips that check.
  struct Case {
    const char* name;
    std::vector<std::string> directories;
    std::string failed_open;
  };
  const Case cases[] = {
      {"no InfiniBand tree", {}, ""},
      {"a port without counter directories", {"mlx5_0/ports/1"}, "mlx5_0/ports/1/counters"},
      {"empty counter directories", {"mlx5_0/ports/1/counters", "mlx5_0/ports/1/hw_counters"}, "-"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    CounterTree tree;
    for (const std::string& directory : test_case.directories) tree.MakeDirectory(directory);
    ScopedLogCapture capture;
    const HardwareMetrics metrics(tree.root());
    EXPECT_THAT(metrics.MetricNames(), ::testing::IsEmpty());
    EXPECT_FALSE(metrics.refresh_scheduled());
    EXPECT_EQ(capture.Count("No RDMA hardware metrics found"), 1);
    if (test_case.failed_open != "-") {
      // A port without counter directories lacks hw_counters as well, but just the counters path
      // is checked here.
      const std::string path =
          test_case.failed_open.empty() ? tree.root() + "/class/infiniband" : tree.Path(test_case.failed_open);
      EXPECT_EQ(capture.Count("Failed to open " + path + ". RDMA hardware metrics will not be supported"), 1);
    }
  }
}

TEST(HardwareMetricsTest, NamesTheRegistryWouldRefuseAreMadeSafe) {
  CounterTree tree;
  // The dash and the dot both become underscores, so this file and the next claim the same metric
  // name. Directory order decides which of them keeps it, so the test checks the shared name but
  // no value for it.
  tree.Write("mlx5-0/ports/1/counters/rx-bytes.total", "1\n");
  tree.Write("mlx5-0/ports/1/counters/rx_bytes_total", "2\n");
  tree.Write("mlx5-0/ports/1/hw_counters/np-cnp-sent", "3\n");
  ScopedLogCapture capture;
  HardwareMetrics metrics(tree.root());
  // The two counters that come out alike keep one metric.
  EXPECT_THAT(metrics.MetricNames(),
              ::testing::UnorderedElementsAre("/rdma/mlx5_0/port_1/counters/rx_bytes_total",
                                              "/rdma/device_mlx5_0/port_1/hw_counters/np_cnp_sent"));
  EXPECT_EQ(capture.Count("and is left out"), 1);
  tree.Write("mlx5-0/ports/1/hw_counters/np-cnp-sent", "10\n");
  metrics.UpdateMetrics();
  // 10 - 3 = 7: the metric has the safe name, while its counter is still read from the file with
  // the dashes.
  EXPECT_EQ(MetricByName<CounterMetric>("/rdma/device_mlx5_0/port_1/hw_counters/np_cnp_sent")->Value(), 7);
}

TEST(HardwareMetricsTest, TheRefreshRunsEveryPeriodOnTheDefaultTimer) {
  testing_support::ScopedTunable timer_threads("threads.timer", "2");
  testing_support::ScopedTunable nbtimer_threads("threads.nbtimer", "1");
  // The clock goes in before the wheel, and the wheel becomes the default timer before the metrics
  // exist, since their constructor schedules the first refresh.
  InstallFakeClock();
  SetFakeTimeMs(1'000'000);
  auto wheel = std::make_unique<TimerWheelExecutor>("hw");
  auto timer_scope = std::make_unique<ScopedDefaultTimer>(wheel.get());
  {
    CounterTree tree;
    tree.Write("mlx5_0/ports/1/counters/port_rcv_data", "100\n");
    HardwareMetrics metrics(tree.root());
    CounterMetric* received = MetricByName<CounterMetric>("/rdma/mlx5_0/port_1/counters/port_rcv_data");
    // Against the discovered 100 the two rounds expect 50 and 75. The second one succeeds only if
    // the first run scheduled another.
    for (int64_t value : {150, 175}) {
      // A run updates the metrics first and schedules its successor afterwards, so the value
      // awaited below can show before the next run is set. Hence this wait before the clock moves
      // again.
      ASSERT_TRUE(WaitUntil([&metrics] { return metrics.refresh_scheduled(); }));
      tree.Write("mlx5_0/ports/1/counters/port_rcv_data", std::to_string(value) + "\n");
      // The clock jumps 15,100 ms, which is 100 ms past the period, and the runner is then woken
      // to act on it.
      SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + HardwareMetrics::kUpdatePeriodMs + 100);
      wheel->WakeRunner();
      ASSERT_TRUE(WaitUntil([&] { return received->Value() == value - 100; })) << value;
    }
  }
  // Teardown reverses the set-up: the metrics went with the block, then goes the scope that points
  // at the wheel, then the wheel, and the clock last.
  timer_scope.reset();
  wheel.reset();
  FakeClock::Shutdown();
}

}  // namespace
}  // namespace velmora::rdma
