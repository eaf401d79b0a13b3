#include "file/sequential_window.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "time/clock.h"

namespace velmora {

// Reaches the horizon history and the adaptation arithmetic, whose inputs
// take long sequences of timed prefetches to build through the interface.
class SequentialWindowTestPeer {
 public:
  static void SetHorizon(SequentialWindow* window, int32_t horizon) {
    window->prefetch_horizon_ = horizon;
  }
  static void SetCongestion(SequentialWindow* window, bool congestion) {
    window->congestion_ = congestion;
  }
  // (horizon, average prefetch latency in ms) per entry, oldest first.
  static void SetHistory(SequentialWindow* window,
                         const std::vector<std::pair<int32_t, int64_t>>& entries) {
    window->horizon_history_.clear();
    for (const auto& [horizon, latency_ms] : entries) {
      window->horizon_history_.push_back({horizon, latency_ms * 1'000'000});
    }
  }
  static void DecreaseDueToCongestion(SequentialWindow* window) {
    window->DecreasePrefetchHorizonDueToCongestion();
  }
  static double Trend(const SequentialWindow& window) { return window.GetObjectsPerSecondTrend(); }
};

namespace {

constexpr int64_t kMebibyte = 1 << 20;
// Fake steady time at which each test starts: a window takes a last access
// time of 0 as "none yet".
constexpr int64_t kWindowStartMs = 1'000'000;

using Peer = SequentialWindowTestPeer;

using testing_support::ScopedTunable;

// One window with the detector's usual set-up: 1000 ms early, 150 ms
// target availability, 1 MiB objects.  Records what it reports and what it
// asks to prefetch.
class WindowHarness {
 public:
  explicit WindowHarness(int64_t min_accesses = 3, int64_t object_size = kMebibyte,
                         int32_t early_ms = 1000, int32_t late_ms = 150)
      : window(early_ms, late_ms) {
    // Each harness starts at time 0, also when a test makes several.
    At(0);
    window.SetObjectSize(object_size);
    window.SetName("file[0]");
    window.Initialize(
        [this](AccessPattern pattern, int32_t horizon) { states.emplace_back(pattern, horizon); },
        min_accesses);
  }
  WindowHarness(const WindowHarness&) = delete;
  WindowHarness& operator=(const WindowHarness&) = delete;

  // The window's pattern after the operation, or nothing when it refused it.
  std::optional<AccessPattern> Record(int64_t object, int64_t bytes = kMebibyte) {
    AccessPattern pattern = AccessPattern::Undecided;
    auto consider = [this](int64_t object) -> int32_t {
      considered.push_back(object);
      return triggered;
    };
    if (!window.RecordOperation(object, bytes, &pattern, consider)) return std::nullopt;
    return pattern;
  }
  // Time relative to the start of the test.
  static void At(int64_t ms) { SetFakeTimeMs(kWindowStartMs + ms); }

  SequentialWindow window;
  std::vector<std::pair<AccessPattern, int32_t>> states;
  std::vector<int64_t> considered;
  // What the prefetch function reports as triggered, in objects.
  int32_t triggered = 1;
};

class SequentialWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    WindowHarness::At(0);
    // Each tunable warns once per process: a test that counts warnings
    // must not find them used up by an earlier one.
    ResetSequentialWindowWarningsForTesting();
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // A Sequential window from object 0 whose reader outruns its prefetches:
  // by the read of object 4 (at 600 ms) three lateness samples averaging
  // 233 ms have been taken and the window adapts.
  static void DriveLateReads(WindowHarness* h) {
    WindowHarness::At(0);
    h->Record(0);  // triggers 1 .. horizon
    WindowHarness::At(100);
    h->Record(1);  // waits for object 1
    WindowHarness::At(200);
    h->window.PrefetchFinished(1);
    h->window.PrefetchFinished(2);
    WindowHarness::At(300);
    h->Record(2);  // 100 ms ahead of the read: 50 ms late against the 150 ms target
    WindowHarness::At(400);
    h->Record(3);  // waits for object 3
    WindowHarness::At(500);
    h->window.PrefetchFinished(3);
    WindowHarness::At(600);
    h->Record(4);
  }
};

TEST_F(SequentialWindowTest, FirstAccessIsUndecidedWhenFreshAndRandomAfterAReset) {
  WindowHarness h;
  EXPECT_THAT(h.states, ::testing::ElementsAre(std::pair(AccessPattern::Random, 2)));
  EXPECT_FALSE(h.window.IsInUse());
  h.window.Reset(0, 0);
  EXPECT_TRUE(h.window.IsInUse());
  EXPECT_EQ(h.Record(0), AccessPattern::Undecided);
  EXPECT_EQ(h.Record(1), AccessPattern::Undecided);
  h.window.Reset(10, 0);
  EXPECT_EQ(h.Record(10), AccessPattern::Random);
  EXPECT_EQ(h.states.back(), std::pair(AccessPattern::Random, 2));
}

TEST_F(SequentialWindowTest, ObjectUsageDecidesBetweenSequentialAndRandom) {
  constexpr int64_t kObject = 4 * kMebibyte;
  const struct {
    int64_t bytes_per_object;
    AccessPattern expected;
  } cases[] = {
      {kObject, AccessPattern::Sequential},  // 100 %
      {kMebibyte, AccessPattern::Random},         // 25 %
      {1677722, AccessPattern::Random},      // 40 %: not above the minimum
      {1720320, AccessPattern::Sequential},  // 41 %
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes_per_object);
    WindowHarness h(3, kObject);
    h.window.Reset(0, 0);
    EXPECT_EQ(h.Record(0, c.bytes_per_object), AccessPattern::Undecided);
    EXPECT_EQ(h.Record(1, c.bytes_per_object), AccessPattern::Undecided);
    EXPECT_EQ(h.Record(2, c.bytes_per_object), c.expected);
    EXPECT_EQ(h.window.GetAccessCount(), 3u);
  }
}

TEST_F(SequentialWindowTest, RepeatedOperationsOnOneObjectAddBytesButNoAccesses) {
  WindowHarness h;
  h.window.Reset(0, 0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(h.Record(0, kMebibyte), AccessPattern::Undecided);
  }
  EXPECT_EQ(h.window.GetAccessCount(), 1u);
  EXPECT_EQ(h.window.bytes_used_in_window(), static_cast<uint64_t>(10 * kMebibyte));
}

TEST_F(SequentialWindowTest, ExpiresTenSecondsAfterItsLastOperation) {
  for (const auto& [pause_ms, taken] : {std::pair<int64_t, bool>{10'000, true}, {10'001, false}}) {
    SCOPED_TRACE(pause_ms);
    WindowHarness h;
    WindowHarness::At(0);
    h.window.Reset(0, 0);
    ASSERT_TRUE(h.Record(0).has_value());
    WindowHarness::At(pause_ms);
    EXPECT_EQ(h.Record(1).has_value(), taken);
    EXPECT_EQ(h.window.IsInUse(), taken);
    if (!taken) {
      // Free again, and fresh: its next run starts Undecided.
      h.window.Reset(1, 0);
      EXPECT_EQ(h.Record(1), AccessPattern::Undecided);
    }
  }
}

TEST_F(SequentialWindowTest, SlidesForwardKeepingTheReaderHalfAWindowFromItsEnd) {
  WindowHarness h;
  h.window.Reset(0, 0);
  EXPECT_EQ(h.window.end_object(), 4);
  EXPECT_FALSE(h.Record(5).has_value());
  h.Record(1);
  EXPECT_EQ(h.window.start_object(), 0);  // 1 + 2 is not past the end 4
  h.Record(4);
  EXPECT_EQ(h.window.start_object(), 2);
  EXPECT_EQ(h.window.end_object(), 6);
  h.Record(3);  // never back
  EXPECT_EQ(h.window.start_object(), 2);
  EXPECT_FALSE(h.Record(1).has_value());
}

TEST_F(SequentialWindowTest, SequentialWindowPrefetchesItsHorizonAhead) {
  auto& ahead = *MetricByName<HistogramMetric>("/client/cache/prefetch_no_objects_ahead");
  const int64_t samples_before = SampleCount(&ahead);
  for (const int32_t triggered : {1, 0}) {
    SCOPED_TRACE(triggered);
    WindowHarness h;
    h.triggered = triggered;
    h.window.ResetAsSequential(0);
    EXPECT_EQ(h.window.pattern(), AccessPattern::Sequential);
    EXPECT_EQ(h.Record(0), AccessPattern::Sequential);
    // A function that triggers nothing still moves the candidate on by one.
    EXPECT_THAT(h.considered, ::testing::ElementsAre(1, 2));
    h.Record(1);
    EXPECT_THAT(h.considered, ::testing::ElementsAre(1, 2, 3));
    EXPECT_EQ(h.window.tracked_count(), triggered == 0 ? 0u : 3u);
  }
  EXPECT_EQ(SampleCount(&ahead) - samples_before, 6);
}

TEST_F(SequentialWindowTest, AMultiObjectPrefetchTracksOnlyItsFirstObject) {
  WindowHarness h;
  h.triggered = 16;
  h.window.ResetAsSequential(9);
  h.Record(9);
  EXPECT_THAT(h.considered, ::testing::ElementsAre(10));
  EXPECT_EQ(h.window.prefetched_up_to(), 25);
  EXPECT_TRUE(h.window.IsTracked(10));
  EXPECT_FALSE(h.window.IsTracked(11));
  EXPECT_EQ(h.window.tracked_count(), 1u);
  // Readers inside the triggered range ask for nothing more.
  h.Record(10);
  h.Record(11);
  EXPECT_THAT(h.considered, ::testing::ElementsAre(10));
}

TEST_F(SequentialWindowTest, DisabledPrefetchNeitherPrefetchesNorAdapts) {
  WindowHarness h;
  h.window.DisablePrefetch();
  h.window.ResetAsSequential(0);
  for (int64_t object = 0; object < 20; ++object) {
    EXPECT_EQ(h.Record(object), AccessPattern::Sequential);
  }
  EXPECT_TRUE(h.considered.empty());
  EXPECT_EQ(h.window.prefetch_horizon(), 2);
}

TEST_F(SequentialWindowTest, LatePrefetchesRaiseTheHorizon) {
  WindowHarness h;
  h.window.ResetAsSequential(0);
  DriveLateReads(&h);
  // Mean lateness 700 / 3 ms, mean latency 800 / 3 ms: (416.7 / 183.3) × 2
  // rounded up is 5.
  EXPECT_EQ(h.window.prefetch_horizon(), 5);
  EXPECT_EQ(h.window.history_size(), 1u);
  EXPECT_EQ(h.states.back(), std::pair(AccessPattern::Sequential, 5));
  // The new horizon is prefetched at once: 4 + 5.
  EXPECT_EQ(h.considered.back(), 9);
  // Every change resets the statistics: tracked prefetches are forgotten.
  EXPECT_FALSE(h.window.IsTracked(4));
}

TEST_F(SequentialWindowTest, AFastReaderInTimeAdaptsAfterTheIntervalDespiteScheduledResets) {
  WindowHarness h;
  h.window.ResetAsSequential(0);
  // One object every 2 ms, each prefetch done as soon as it is triggered:
  // the data is there 2 ms before its read, 148 ms later than the target
  // asks.  The 100 samples before 300 ms reset the statistics on schedule;
  // the interval still runs from the window's start, not from that reset.
  size_t finished = 0;
  int64_t next = 0;
  // Reads on up to `last`, checking that the horizon holds before it.
  auto read_to = [&](int64_t last, int32_t horizon) {
    for (; next <= last; ++next) {
      WindowHarness::At(2 * next);
      h.Record(next);
      for (; finished < h.considered.size(); ++finished) {
        h.window.PrefetchFinished(h.considered[finished]);
      }
      if (next < last) {
        ASSERT_EQ(h.window.prefetch_horizon(), horizon) << next;
      }
    }
  };
  read_to(150, 2);
  // (150 / 2) × 2, bounded by the maximum 15, by one step of at most 12.
  EXPECT_EQ(h.window.prefetch_horizon(), 14);
  // Still late: the next change waits the interval from this one.
  read_to(300, 14);
  EXPECT_EQ(h.window.prefetch_horizon(), 15);
}

TEST_F(SequentialWindowTest, EarlyPrefetchesLowerTheHorizon) {
  WindowHarness h;
  h.window.ResetAsSequential(0);
  Peer::SetHorizon(&h.window, 10);
  Peer::SetHistory(&h.window, {{2, 100}, {5, 100}});
  WindowHarness::At(0);
  h.Record(0);  // 1 .. 10
  WindowHarness::At(100);
  for (int64_t object = 1; object <= 10; ++object) {
    h.window.PrefetchFinished(object);
  }
  // Read 3 s after the data arrived: 2.85 s too early each.
  WindowHarness::At(3100);
  h.Record(1);
  h.Record(2);
  EXPECT_EQ(h.window.prefetch_horizon(), 10);
  h.Record(3);
  // (250 / (250 + 1850)) × 10 rounded down is 1; the initial horizon bounds it.
  EXPECT_EQ(h.window.prefetch_horizon(), 2);
  EXPECT_EQ(h.window.history_size(), 0u);
  EXPECT_EQ(h.states.back(), std::pair(AccessPattern::Sequential, 2));
}

TEST_F(SequentialWindowTest, StaticHorizonReplacesAdaptationAndWarnsOnce) {
  ScopedLogCapture log;
  for (const auto& [value, expected] : {std::pair<const char*, int32_t>{"8", 8}, {"20", 15}}) {
    SCOPED_TRACE(value);
    ScopedTunable tunable("sequential_window_static_prefetch_horizon", value);
    WindowHarness h;
    h.window.ResetAsSequential(0);
    h.Record(0);
    EXPECT_EQ(h.window.prefetch_horizon(), expected);
    EXPECT_EQ(h.considered.size(), static_cast<size_t>(expected));
  }
  EXPECT_EQ(log.Count("Prefetch mechanism is hardcoded to use a prefetch horizon of 8. Do not use "
                      "for production!"),
            1);
  EXPECT_EQ(log.Count("Prefetch mechanism is hardcoded"), 1);
}

TEST_F(SequentialWindowTest, CongestionDecreaseDependsOnTheHistory) {
  const struct {
    const char* name;
    int32_t horizon;
    std::vector<std::pair<int32_t, int64_t>> history;  // (horizon, latency ms)
    int32_t expected;
  } cases[] = {
      {"three entries: 9 × 0.75 rounded", 9, {{2, 100}, {4, 100}, {6, 100}}, 7},
      {"no entry: 3 × 0.75 rounded", 3, {}, 2},
      {"bounded by the initial horizon", 2, {}, 2},
      // 20, 40, 30 and (last) 20 objects/s: the walk back from 6 finds 6
      // (30 > 20), then 4 (40 > 20); 2 is no better than the last.
      {"four entries: best earlier horizon", 9, {{2, 100}, {4, 100}, {6, 200}, {8, 400}}, 4},
      {"four entries: 9 × 0.75 truncated", 9, {{2, 100}, {4, 200}, {6, 300}, {8, 100}}, 6},
      {"four entries: above the truncated base", 9, {{7, 100}, {8, 100}, {9, 100}, {10, 500}}, 6},
  };
  auto& congestion = *MetricByName<CounterMetric>("/client/file/prefetch_congestion_detected");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowHarness h;
    h.window.ResetAsSequential(0);
    Peer::SetHorizon(&h.window, c.horizon);
    Peer::SetHistory(&h.window, c.history);
    const int64_t before = congestion.Value();
    Peer::DecreaseDueToCongestion(&h.window);
    EXPECT_EQ(h.window.prefetch_horizon(), c.expected);
    EXPECT_TRUE(h.window.congestion());
    EXPECT_EQ(h.window.history_size(), 0u);
    EXPECT_EQ(congestion.Value() - before, 1);
    EXPECT_EQ(h.states.back(), std::pair(AccessPattern::Sequential, c.expected));
  }
}

TEST_F(SequentialWindowTest, ThroughputTrendIsTheSlopeOverTheLastEntries) {
  const struct {
    const char* name;
    std::vector<std::pair<int32_t, int64_t>> history;
    double expected;
  } cases[] = {
      {"one entry", {{2, 100}}, 0},
      {"equal throughput", {{2, 100}, {4, 200}, {6, 300}}, 0},
      {"10 objects/s per horizon step", {{2, 100}, {4, 100}, {6, 100}}, 10},
      // Only the last 4 count: the first entry's 1000 objects/s is ignored.
      {"last four", {{1, 1}, {2, 100}, {4, 100}, {6, 100}, {8, 100}}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowHarness h;
    Peer::SetHistory(&h.window, c.history);
    EXPECT_NEAR(Peer::Trend(h.window), c.expected, 1e-9);
  }
}

TEST_F(SequentialWindowTest, LateReadsWithoutGrowingThroughputCountAsCongestion) {
  auto& congestion = *MetricByName<CounterMetric>("/client/file/prefetch_congestion_detected");
  // Without congestion control the same reads raise the horizon.
  for (const bool control : {true, false}) {
    SCOPED_TRACE(control);
    ScopedTunable disabled("sequential_window_disable_congestion_control",
                           control ? "false" : "true");
    const int64_t before = congestion.Value();
    WindowHarness h;
    h.window.ResetAsSequential(0);
    Peer::SetHorizon(&h.window, 5);
    // The same 25 objects/s at horizons 2, 3 and 4: a trend of 0.
    Peer::SetHistory(&h.window, {{2, 80}, {3, 120}, {4, 160}});
    DriveLateReads(&h);
    // Three entries: 5 × 0.75 rounded; else (450 / 216.7) × 5 rounded up.
    EXPECT_EQ(h.window.prefetch_horizon(), control ? 4 : 11);
    EXPECT_EQ(h.window.congestion(), control);
    EXPECT_EQ(congestion.Value() - before, control ? 1 : 0);
  }
}

TEST_F(SequentialWindowTest, EvictionsInsideTheWindowAndHorizonShrinkIt) {
  auto& evicted = *MetricByName<CounterMetric>("/client/file/prefetched_objects_evicted");
  const struct {
    int64_t object;
    bool measured;  // a prefetch latency was measured before
    bool reported;
    int32_t horizon_after;
  } cases[] = {
      {15, true, false, 10},  // beyond end 4 + horizon 10
      {14, false, true, 10},  // no measurement yet: counted only
      {14, true, true, 8},    // 10 × 0.75 rounded
      {-1, true, false, 10},  // before the window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.object << " " << c.measured);
    WindowHarness h;
    h.window.ResetAsSequential(0);  // covers 0 .. 4
    Peer::SetHorizon(&h.window, 10);
    if (c.measured) {
      h.window.ConsiderPrefetch(2, [](int64_t) -> int32_t { return 1; });
      h.window.PrefetchFinished(2);
    }
    const int64_t before = evicted.Value();
    EXPECT_EQ(h.window.PrefetchedObjectEvicted(c.object), c.reported);
    EXPECT_EQ(evicted.Value() - before, c.reported ? 1 : 0);
    EXPECT_EQ(h.window.prefetch_horizon(), c.horizon_after);
    EXPECT_EQ(h.window.congestion(), c.horizon_after != 10);
  }
}

TEST_F(SequentialWindowTest, EstimatedHorizonRoundsUpWhenLateAndDownWhenEarly) {
  const struct {
    int64_t t, a;
    int32_t h;
    int32_t expected;
  } cases[] = {
      {400, 200, 2, 4},   // 400 / 200 × 2
      {300, 100, 2, 3},   // 3.0 exactly
      {300, 101, 2, 4},   // 3.01 rounded up
      {300, -100, 4, 3},  // early: 3.0
      {300, -150, 4, 2},  // 2.67 rounded down
      {300, 300, 2, 600},  // a = t: divisor 1, rounded up
      {300, 301, 2, std::numeric_limits<int32_t>::max()},  // later than t: the most
      {0, 0, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t << " " << c.a << " " << c.h);
    EXPECT_EQ(EstimatePrefetchHorizon(c.t, c.h, c.a), c.expected);
  }
}

TEST_F(SequentialWindowTest, PatternGaugesFollowTheWindows) {
  auto& random = *MetricByName<GaugeMetricWithStats>("/client/file/current_random");
  auto& sequential = *MetricByName<GaugeMetricWithStats>("/client/file/current_sequential");
  const int64_t random_before = random.Value();
  const int64_t sequential_before = sequential.Value();
  {
    WindowHarness h;
    EXPECT_EQ(random.Value() - random_before, 1);
    h.window.ResetAsSequential(0);
    EXPECT_EQ(random.Value() - random_before, 0);
    EXPECT_EQ(sequential.Value() - sequential_before, 1);
  }
  EXPECT_EQ(sequential.Value() - sequential_before, 0);
}

TEST_F(SequentialWindowTest, ForcedPatternReplacesEveryPattern) {
  ScopedTunable forced("seqiential_window_force_pattern", "3");
  WindowHarness h;
  EXPECT_EQ(h.window.pattern(), AccessPattern::Sequential);
  h.window.Reset(0, 0);
  EXPECT_EQ(h.Record(0, 1), AccessPattern::Sequential);
}

// Values the registry may push at run time that the window's arithmetic
// cannot take: each is clamped or ignored with one Warning, and the process
// goes on.
TEST_F(SequentialWindowTest, TunablesThatBreakTheInvariantsAreClampedWithOneWarning) {
  const struct {
    const char* tunable;
    const char* value;
    std::function<void(WindowHarness*)> run;
    int32_t horizon_after;
  } cases[] = {
      {"seqiential_window_force_pattern", "2",
       [](WindowHarness* h) {
         EXPECT_EQ(h->window.pattern(), AccessPattern::Random);
         h->window.ResetAsSequential(0);
         EXPECT_EQ(h->window.pattern(), AccessPattern::Sequential);
       },
       2},
      {"sequential_window_static_prefetch_horizon", "1",
       [](WindowHarness* h) {
         h->window.ResetAsSequential(0);
         h->Record(0);
         h->Record(1);
       },
       2},
      {"sequential_window_max_prefetch_horizon", "4",
       [](WindowHarness* h) {
         h->window.ResetAsSequential(0);
         Peer::SetHorizon(&h->window, 6);
         DriveLateReads(h);
       },
       6},
      {"sequential_window_max_increase", "-1",
       [](WindowHarness* h) {
         h->window.ResetAsSequential(0);
         DriveLateReads(h);
       },
       2},
      {"sequential_window_max_congested_increase", "5",
       [](WindowHarness* h) {
         // With a maximum increase of 1, a congested window grows by 1.
         ScopedTunable max_increase("sequential_window_max_increase", "1");
         h->window.ResetAsSequential(0);
         Peer::SetCongestion(&h->window, true);
         DriveLateReads(h);
       },
       3},
      {"sequential_window_size", "0",
       [](WindowHarness* h) {
         h->window.Reset(7, 0);
         EXPECT_EQ(h->window.end_object(), 7);
         EXPECT_TRUE(h->Record(7).has_value());
       },
       2},
      {"sequential_window_initial_prefetch_horizon", "0",
       [](WindowHarness* h) {
         h->window.ResetAsSequential(0);
         h->Record(0);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tunable);
    ScopedTunable tunable(c.tunable, c.value);
    ScopedLogCapture log;
    for (int round = 0; round < 2; ++round) {
      WindowHarness h;
      c.run(&h);
      EXPECT_EQ(h.window.prefetch_horizon(), c.horizon_after);
    }
    EXPECT_EQ(log.Count(c.tunable), 1) << ::testing::PrintToString(log.lines());
  }
}

TEST_F(SequentialWindowTest, TargetAvailabilityNotBelowEarlyFallsBackToTheDefaults) {
  ScopedLogCapture log;
  for (int round = 0; round < 2; ++round) {
    WindowHarness h(3, kMebibyte, 100, 150);
    h.window.ResetAsSequential(0);
    DriveLateReads(&h);
    // The same as with 1000 ms and 150 ms.
    EXPECT_EQ(h.window.prefetch_horizon(), 5);
  }
  EXPECT_EQ(log.Count("target availability time 150 ms is not below"), 1);
}

}  // namespace
}  // namespace velmora
