#include "file/pattern_detector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric-inl.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/units.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "util/open_file_table_info.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {
namespace {

using testing_support::kMiB;

using ::testing::ElementsAre;

constexpr int64_t kStartMs = 1'000'000;

using testing_support::ScopedTunable;

// A detector over a file of `object_size` objects whose prefetch function
// records the ranges it is asked for and answers through `answer` (by
// default: started, the whole range).
class DetectorHarness {
 public:
  explicit DetectorHarness(int64_t object_size = 4 * kMiB, int32_t min_accesses = 3)
      : detector(
            min_accesses, 1000, 150,
            [this](const Range& range) {
              ranges.push_back(range);
              return answer ? answer(range) : range.size();
            },
            [this](int32_t window, AccessPattern pattern, int32_t horizon) {
              states.emplace_back(window, pattern, horizon);
            }) {
    detector.SetObjectSize(object_size);
  }
  DetectorHarness(const DetectorHarness&) = delete;
  DetectorHarness& operator=(const DetectorHarness&) = delete;

  std::vector<int64_t> RangeOffsets() const {
    std::vector<int64_t> offsets;
    for (const Range& range : ranges) offsets.push_back(range.Begin());
    return offsets;
  }
  template <typename F>
  auto Window(size_t index, F&& inspect) {
    return detector.InspectWindow(index, std::forward<F>(inspect));
  }

  std::vector<Range> ranges;
  std::vector<std::tuple<int32_t, AccessPattern, int32_t>> states;
  std::function<int64_t(const Range&)> answer;
  PatternDetector detector;
};

class PatternDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(kStartMs);
  }
  void TearDown() override { FakeClock::Shutdown(); }
};

TEST_F(PatternDetectorTest, ReadsAreSplitIntoObjects) {
  constexpr AccessPattern kUndecided = AccessPattern::Undecided;
  constexpr AccessPattern kSequential = AccessPattern::Sequential;
  const struct {
    const char* name;
    int64_t object_size, shift, offset, size;
    uint64_t accesses, bytes;
    int64_t last_object;
    AccessPattern pattern;
  } cases[] = {
      // 2, 4 and 2 MiB: the third access decides on 66 % usage.
      {"8 MiB at 2 MiB", 4 * kMiB, 0, 2 * kMiB, 8 * kMiB, 3, 8 * kMiB, 2, kSequential},
      {"shifted into the next object", 4 * kMiB, kMiB, 3 * kMiB, 1, 1, 1, 1, kUndecided},
      {"shifted across a boundary", 4 * kMiB, kMiB, 2 * kMiB, 2 * kMiB, 2, 2 * kMiB, 1,
       kUndecided},
      {"empty at an object boundary", 4 * kMiB, 0, 8 * kMiB, 0, 0, 0, -1, kUndecided},
      {"empty at a shifted boundary", 4 * kMiB, kMiB, 7 * kMiB, 0, 0, 0, -1, kUndecided},
      {"empty at offset 0: object 0", 4 * kMiB, 0, 0, 0, 1, 0, 0, kUndecided},
      {"one-byte objects", 1, 0, 5, 3, 3, 3, 7, kSequential},
  };
  auto& detected = *MetricByName<CounterArrayMetric<4>>("/client/file/prefetcher_detected_patterns");
  const auto detected_total = [&detected] {
    return detected.Value(0) + detected.Value(1) + detected.Value(2) + detected.Value(3);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectorHarness h(c.object_size);
    h.detector.SetAlignmentShift(c.shift);
    const int64_t detected_before = detected_total();
    EXPECT_EQ(h.detector.RecordRead(c.offset, c.size), c.pattern);
    // One detected pattern per object.
    EXPECT_EQ(detected_total() - detected_before, static_cast<int64_t>(c.accesses));
    h.Window(0, [&](const SequentialWindow& w) {
      EXPECT_EQ(w.IsInUse(), c.accesses > 0);
      EXPECT_EQ(w.GetAccessCount(), c.accesses);
      EXPECT_EQ(w.bytes_used_in_window(), c.bytes);
      EXPECT_EQ(w.last_object(), c.last_object);
    });
  }
}

TEST_F(PatternDetectorTest, ShiftMovesPrefetchRangesAndBadShiftsAreRefused) {
  DetectorHarness h(4 * kMiB);
  h.detector.SetAlignmentShift(kMiB);
  h.detector.PrefetchObjects(2, nullptr);
  // Object 1 begins at file offset 3 MiB.
  EXPECT_THAT(h.ranges, ElementsAre(Range(-kMiB, 4 * kMiB), Range(3 * kMiB, 4 * kMiB)));
  EXPECT_EQ(h.detector.ToAlignedOffset(3 * kMiB), 4 * kMiB);
  EXPECT_EQ(h.detector.FromAlignedOffset(4 * kMiB), 3 * kMiB);

  // Layout values that cannot be right fail the caller and change nothing.
  for (const int64_t shift : {int64_t{-1}, 4 * kMiB, 5 * kMiB}) {
    EXPECT_THROW(h.detector.SetAlignmentShift(shift), VelmoraException) << shift;
  }
  for (const int64_t size : {int64_t{0}, int64_t{-4}}) {
    EXPECT_THROW(h.detector.SetObjectSize(size), VelmoraException) << size;
  }
  EXPECT_EQ(h.detector.GetObjectSize(), 4 * kMiB);
  EXPECT_EQ(h.detector.ToAlignedOffset(0), kMiB);
}

TEST_F(PatternDetectorTest, PrefetchesFollowTheIoMode) {
  DetectorHarness h(kMiB);
  EXPECT_EQ(h.detector.GetIoMode(), DetectorIoMode::kNone);
  // Writes alone never prefetch, even once the run is Sequential (the
  // window still moves past what it considered).
  for (int64_t object = 0; object < 4; ++object) {
    h.detector.RecordWrite(object * kMiB, kMiB, false);
  }
  EXPECT_EQ(h.detector.RecordWrite(4 * kMiB, kMiB, false), AccessPattern::Sequential);
  EXPECT_EQ(h.detector.GetIoMode(), DetectorIoMode::kWriting);
  EXPECT_TRUE(h.ranges.empty());

  // The first read after writes may prefetch at once.
  EXPECT_EQ(h.detector.RecordRead(5 * kMiB, kMiB), AccessPattern::Sequential);
  EXPECT_EQ(h.detector.GetIoMode(), DetectorIoMode::kMixed);
  EXPECT_THAT(h.RangeOffsets(), ElementsAre(7 * kMiB));
  h.detector.RecordRead(6 * kMiB, kMiB);
  EXPECT_EQ(h.detector.GetIoMode(), DetectorIoMode::kReading);
  EXPECT_THAT(h.RangeOffsets(), ElementsAre(7 * kMiB, 8 * kMiB));

  // The first write after reads still prefetches, the second does not.
  h.detector.RecordWrite(7 * kMiB, kMiB, false);
  EXPECT_EQ(h.detector.GetIoMode(), DetectorIoMode::kMixed);
  EXPECT_THAT(h.RangeOffsets(), ElementsAre(7 * kMiB, 8 * kMiB, 9 * kMiB));
  h.detector.RecordWrite(8 * kMiB, kMiB, false);
  EXPECT_EQ(h.detector.GetIoMode(), DetectorIoMode::kWriting);
  EXPECT_EQ(h.ranges.size(), 3u);
  // A write that skips detection is Random and records no object.
  EXPECT_EQ(h.detector.RecordWrite(9 * kMiB, kMiB, true), AccessPattern::Random);
  h.Window(0, [](const SequentialWindow& w) { EXPECT_EQ(w.last_object(), 8); });
}

TEST_F(PatternDetectorTest, WritesAndSyncsAreClassifiedFromTheLastTwenty) {
  const struct {
    const char* name;
    std::string operations;  // w: write, s: sync
    int32_t expected;
    int32_t writes_per_sync;
  } cases[] = {
      {"three writes", "www", 0, 3},
      {"four writes", "wwww", 1, 4},
      {"one sync after every three writes", "wwwswwwswwwswwwswwws", 2, 3},
      {"writes without syncs", std::string(30, 'w'), 1, 20},
      {"one sync after every four writes", "wwwwswwwwswwwwswwwws", 1, 4},
      {"syncs pushed out of the ring", std::string(20, 's') + std::string(24, 'w'), 1, 20},
      {"old writes pushed out by syncs", "wwwwwwww" + std::string(16, 's'), 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectorHarness h;
    for (const char operation : c.operations) {
      if (operation == 'w') {
        h.detector.RecordWrite(0, 4096, true);
      } else {
        h.detector.RecordSync();
      }
    }
    EXPECT_EQ(h.detector.ClassifyWriteSync(), c.expected);
    EXPECT_EQ(h.detector.GetWritesPerSync(), c.writes_per_sync);
  }
}

// No object that starts at or past the known end of the file is offered:
// it holds none of the file's bytes.  The object at the file size used to
// be offered (a wasted storage read at the end of every file read to its
// end), and with a shift the last object holding bytes was not.
TEST_F(PatternDetectorTest, PrefetchesStopAtTheEndOfTheFile) {
  const struct {
    int64_t file_size;
    int64_t shift;
    std::vector<int64_t> offsets;
  } cases[] = {
      {8 * kMiB, 0, {0, 4 * kMiB}},  // the object at the file size holds nothing
      {8 * kMiB + 1, 0, {0, 4 * kMiB, 8 * kMiB}},
      {10 * kMiB, 0, {0, 4 * kMiB, 8 * kMiB}},  // 2.5 objects
      {7 * kMiB, 0, {0, 4 * kMiB}},
      {7 * kMiB, 2 * kMiB, {-2 * kMiB, 2 * kMiB, 6 * kMiB}},  // the last object holds [6, 7) MiB
      {6 * kMiB, 2 * kMiB, {-2 * kMiB, 2 * kMiB}},
      {0, 0, {0, 4 * kMiB, 8 * kMiB, 12 * kMiB, 16 * kMiB}},  // no size: no limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file_size << " shift " << c.shift);
    DetectorHarness h(4 * kMiB);
    h.detector.SetAlignmentShift(c.shift);
    h.detector.SetFileSize(c.file_size);
    int32_t done = 0;
    h.detector.PrefetchObjects(5, [&] { ++done; });
    EXPECT_EQ(h.RangeOffsets(), c.offsets);
    // Every request made is one the done function waits for.
    for (const int64_t offset : h.RangeOffsets()) h.detector.PrefetchFinished(offset);
    EXPECT_EQ(done, 1);
  }

  // A sequential reader near the end: object 2 starts at the file size and
  // is not offered, one byte more and it is.
  for (const int64_t size : {8 * kMiB, 8 * kMiB + 1}) {
    SCOPED_TRACE(size);
    DetectorHarness h(4 * kMiB);
    h.detector.SetFileSize(size);
    h.detector.SelectWindowLocked();
    h.detector.RecordRead(0, 4 * kMiB);
    h.detector.RecordRead(4 * kMiB, 4 * kMiB);
    const std::vector<int64_t> expected =
        size > 8 * kMiB ? std::vector<int64_t>{4 * kMiB, 8 * kMiB} : std::vector<int64_t>{4 * kMiB};
    EXPECT_EQ(h.RangeOffsets(), expected);
  }
}

TEST_F(PatternDetectorTest, PrefetchObjectsCallsItsDoneFunctionExactlyOnce) {
  const struct {
    const char* name;
    int64_t count;
    int64_t objects_per_request;
    // Request i completes inside the prefetch function when this says so.
    std::function<bool(int64_t object)> cached;
    int64_t requests;
  } cases[] = {
      {"every other object cached", 6, 1, [](int64_t object) { return object % 2 == 0; }, 6},
      {"everything cached", 4, 1, [](int64_t) { return true; }, 4},
      {"nothing cached", 4, 1, [](int64_t) { return false; }, 4},
      {"two objects per request", 6, 2, [](int64_t object) { return object == 0; }, 3},
      {"nothing to prefetch", 0, 1, [](int64_t) { return false; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectorHarness h(kMiB);
    std::vector<int64_t> pending;
    h.answer = [&](const Range& range) {
      const int64_t object = range.Begin() / kMiB;
      if (c.cached(object)) {
        h.detector.PrefetchFinishedUnlocked(range.Begin());
      } else {
        pending.push_back(range.Begin());
      }
      return c.objects_per_request * kMiB;
    };
    int done = 0;
    h.detector.PrefetchObjects(c.count, [&done] { ++done; });
    EXPECT_EQ(static_cast<int64_t>(h.ranges.size()), c.requests);
    for (const int64_t offset : pending) {
      EXPECT_EQ(done, 0);
      h.detector.PrefetchFinished(offset);
    }
    EXPECT_EQ(done, 1);
    // Later completions do not fire it again.
    h.detector.PrefetchFinished(0);
    h.detector.PrefetchFinished(kMiB);
    EXPECT_EQ(done, 1);
  }
}

TEST_F(PatternDetectorTest, PrefetchObjectsPrefetchesThroughASequentialWindow) {
  DetectorHarness h(kMiB);
  h.detector.RecordRead(50 * kMiB, 1);  // window 0 in use elsewhere
  h.states.clear();
  h.detector.PrefetchObjects(3, nullptr);
  EXPECT_THAT(h.RangeOffsets(), ElementsAre(0, kMiB, 2 * kMiB));
  EXPECT_THAT(h.states, ElementsAre(std::tuple(1, AccessPattern::Sequential, 2)));
  h.Window(1, [](const SequentialWindow& w) {
    EXPECT_EQ(w.pattern(), AccessPattern::Sequential);
    EXPECT_TRUE(w.IsTracked(0));
    EXPECT_TRUE(w.IsTracked(2));
  });
  // Reading the prefetched objects goes on from there.
  h.detector.RecordRead(0, kMiB);
  h.detector.RecordRead(kMiB, kMiB);
  EXPECT_THAT(h.RangeOffsets(), ElementsAre(0, kMiB, 2 * kMiB, 3 * kMiB));
}

TEST_F(PatternDetectorTest, TheLowestQualityWindowIsReplacedAndTiesKeepTheEarlierOne) {
  // Random reads of 2, 1 and 1 MiB: a window's bytes over the bytes recorded
  // since just before its first operation give 2/6, 1/3 and 1/2.
  {
    DetectorHarness h(4 * kMiB);
    h.detector.RecordRead(0, 2 * kMiB);
    h.detector.RecordRead(400 * kMiB, kMiB);
    h.detector.RecordRead(800 * kMiB, kMiB);
    h.detector.RecordRead(1200 * kMiB, kMiB);
    EXPECT_EQ(h.Window(0, [](const SequentialWindow& w) { return w.start_object(); }), 300);
    EXPECT_EQ(h.Window(1, [](const SequentialWindow& w) { return w.start_object(); }), 100);
  }
  // A Sequential window counts its quality × 1.5: 4/13 × 1.5 beats the
  // Random window's 4/9.
  {
    DetectorHarness h(kMiB);
    for (int64_t object = 0; object < 4; ++object) {
      h.detector.RecordRead(object * kMiB, kMiB);
    }
    const int64_t sequential_start =
        h.Window(0, [](const SequentialWindow& w) { return w.start_object(); });
    for (const int64_t object : {100, 200}) {
      for (int i = 0; i < 4; ++i) {
        h.detector.RecordRead(object * kMiB, kMiB);
      }
    }
    h.detector.RecordRead(300 * kMiB, kMiB);
    EXPECT_EQ(h.Window(0, [](const SequentialWindow& w) { return w.start_object(); }),
              sequential_start);
    EXPECT_EQ(h.Window(1, [](const SequentialWindow& w) { return w.start_object(); }), 300);
    EXPECT_EQ(h.Window(2, [](const SequentialWindow& w) { return w.start_object(); }), 200);
  }
}

TEST_F(PatternDetectorTest, AWindowThatExpiresDuringTheWalkIsNotTakenAsFree) {
  DetectorHarness h(kMiB);
  h.detector.RecordRead(0, 1);
  h.detector.RecordRead(100 * kMiB, 1);
  SetFakeTimeMs(kStartMs + 10'001);
  h.detector.RecordRead(kMiB, 1);
  EXPECT_FALSE(h.Window(0, [](const SequentialWindow& w) { return w.IsInUse(); }));
  EXPECT_FALSE(h.Window(1, [](const SequentialWindow& w) { return w.IsInUse(); }));
  EXPECT_EQ(h.Window(2, [](const SequentialWindow& w) { return w.start_object(); }), 1);
}

TEST_F(PatternDetectorTest, WindowStatesReachTheOpenFileRecordAndTheStatusFunction) {
  OpenFileTableStatusPage page;
  std::shared_ptr<OpenFileInfo> record = page.AddOpenFile("V:7", file_id_t(0), nullptr, false, {});
  DetectorHarness h(kMiB);
  // Each window reports its initial state once.
  EXPECT_THAT(h.states, ElementsAre(std::tuple(0, AccessPattern::Random, 2),
                                    std::tuple(1, AccessPattern::Random, 2),
                                    std::tuple(2, AccessPattern::Random, 2)));
  h.detector.SetOpenFileInfo(record);
  h.detector.RecordRead(0, kMiB);
  EXPECT_EQ(h.detector.SelectWindowLocked(), 1);
  {
    MutexLock lock(&record->mutex());
    EXPECT_THAT(record->pattern(), ElementsAre(0, 3));
    EXPECT_THAT(record->prefetch_horizons(), ElementsAre(2, 2));
  }
  EXPECT_EQ(h.states.back(), std::tuple(1, AccessPattern::Sequential, 2));
  h.detector.SetName("V:7");
  EXPECT_EQ(h.Window(2, [](const SequentialWindow& w) { return w.name(); }), "V:7[2]");
}

TEST_F(PatternDetectorTest, WindowCountComesFromTheTunableAndIsAtLeastOne) {
  for (const auto& [value, windows] :
       {std::pair<const char*, size_t>{"5", 5}, {"1", 1}, {"0", 1}, {"-3", 1}}) {
    SCOPED_TRACE(value);
    ScopedTunable count("number_of_sequential_windows", value);
    ScopedLogCapture log;
    DetectorHarness h(kMiB);
    EXPECT_EQ(h.detector.WindowCount(), windows);
    // Two runs far apart share the windows there are.
    for (int64_t i = 0; i < 4; ++i) {
      h.detector.RecordRead(i * kMiB, kMiB);
      h.detector.RecordRead((1000 + i) * kMiB, kMiB);
    }
  }
}

TEST_F(PatternDetectorTest, EvictionsReachEveryWindow) {
  auto& evicted = *MetricByName<CounterMetric>("/client/file/prefetched_objects_evicted");
  DetectorHarness h(kMiB);
  h.detector.RecordRead(0, kMiB);
  h.detector.RecordRead(100 * kMiB, kMiB);
  const int64_t before = evicted.Value();
  h.detector.PrefetchedObjectEvicted(101 * kMiB);
  h.detector.PrefetchedObjectEvicted(kMiB);
  h.detector.PrefetchedObjectEvicted(50 * kMiB);
  EXPECT_EQ(evicted.Value() - before, 2);
}

using PatternDetectorDeathTest = PatternDetectorTest;

TEST_F(PatternDetectorDeathTest, ReadsNeedTheObjectSize) {
  PatternDetector detector(3, [](const Range& range) { return range.size(); });
  EXPECT_DEATH(detector.RecordRead(0, 4096), "the object size of pattern detector");
}

}  // namespace
}  // namespace velmora
