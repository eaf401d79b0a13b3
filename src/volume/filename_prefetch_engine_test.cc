/*
 * Drives the engine and single sequences with made-up opens and checks the names they ask to
 * pre-open, the sequences they keep and the metrics they move. Time stands still unless a test
 * sets the fake clock, and collection runs only when a test steps the timers or calls it directly.
 * The metrics belong to the process, so the tests compare them with a value read beforehand
 * instead of with zero.
 */
#include "volume/filename_prefetch_engine.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/stepped_timers.h"
#include "threads/timer.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testing_support::ScopedTunable;
using Names = std::vector<std::pair<int32_t, std::string>>;

// Groups count from 1 at the first opening parenthesis; 0 would be the whole match.
pbrpc::VolumePrefetchConfiguration Pattern(const std::string& expression, int32_t group) {
  pbrpc::VolumePrefetchConfiguration configuration;
  configuration.set_file_name_regex(expression);
  configuration.set_regex_match_index(group);
  return configuration;
}

// Every list the engine asks to pre-open, with its directory.
struct PreOpens {
  // Holds copies: the engine passes a list that it refills on its next request, so a kept
  // reference would change under the test.
  std::vector<std::pair<Names, file_id_t>> calls;

  // The returned function points at this object, which must therefore stay in place and outlive
  // each use of it.
  FilenamePrefetchEngine::PrefetchCallback Callback() {
    return [this](const Names& names, file_id_t directory) { calls.emplace_back(names, directory); };
  }
  std::vector<std::string> AllNames() const {
    std::vector<std::string> all;
    for (const auto& [names, directory] : calls) {
      for (const auto& [number, name] : names) all.push_back(name);
    }
    return all;
  }
};

// A sum, not a count: horizons 4 and 8 together add 12, so a sample with the wrong value shows up
// as well as a missing one.
int64_t HorizonSamples() {
  return MetricByName<HistogramMetric>("/file/file_prefetch_horizons")->SampleSum();
}

// Under a fake clock, with the engines' collection timers on timers the
// test steps: the process's timer wheel never sees the fake time.
class FilenamePrefetchEngineTest : public testing::Test {
 protected:
  // A whole number of seconds (1,000,000), so offsets in whole thousands of milliseconds give
  // exact idle times in the engine's second-based arithmetic.
  static constexpr int64_t kStartMs = 1'000'000'000;

  // The timers must be in place before a test builds an engine, because the engine's constructor
  // schedules its collection on the default timer.
  void SetUp() override {
    InstallFakeClock();
    Clock()->SetNowMs(kStartMs);
    timer_scope_.emplace(&timers_);
  }
  // Undoes SetUp in reverse order. The engines are locals of the test bodies, so they have already
  // cancelled their timers by now.
  void TearDown() override {
    timer_scope_.reset();
    FakeClock::Shutdown();
  }

  // The cast holds only between SetUp and TearDown, while the fake clock is installed.
  static FakeClock* Clock() { return static_cast<FakeClock*>(GetClock()); }

  testing_support::SteppedTimers timers_;
  // Optional so that the scope can start after the clock is installed and end before it is shut
  // down, rather than with the fixture's own lifetime.
  std::optional<ScopedDefaultTimer> timer_scope_;
};

// RecordOpen stores the padding flag and the digit count, and the next list uses them: after
// "0007" the width is 4, so 8 becomes "0008" and 12345 keeps its five digits. In the last case
// only one number follows the first, so the five requested shrink to two.
TEST_F(FilenamePrefetchEngineTest, NamesAreBuiltInTheFormatOfTheLatestOpen) {
  struct Case {
    const char* label;
    std::vector<std::pair<int64_t, std::string>> opens;  // (number, number text)
    Range range;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"zero padded", {{7, "0007"}}, Range(8, 3), {"frame_0008.exr", "frame_0009.exr", "frame_0010.exr"}},
      {"unpadded", {{9, "9"}, {10, "10"}}, Range(11, 1), {"frame_11.exr"}},
      {"padding is a minimum width", {{7, "0007"}}, Range(12345, 1), {"frame_12345.exr"}},
      {"an unpadded open switches the format", {{7, "0007"}, {8, "8"}}, Range(9, 1), {"frame_9.exr"}},
      {"the range stops at the largest number",
       {{1, "1"}},
       Range(std::numeric_limits<int64_t>::max() - 1, 5),
       {"frame_9223372036854775806.exr", "frame_9223372036854775807.exr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DirectoryPrefetchEngine sequence(file_id_t(5), "frame_", ".exr");
    PreOpens opens;
    for (const auto& [number, text] : c.opens) {
      sequence.RecordOpen(file_id_t(5), number, text.front() == '0', static_cast<int32_t>(text.size()),
                          opens.Callback());
    }
    // The opens above may have made the detector ask for names itself; only the direct request
    // below is to be judged. The counter is read after them for the same reason.
    opens.calls.clear();
    const int64_t triggered = CounterValue("/file/prefetches_triggered");
    EXPECT_EQ(sequence.PrefetchSequenceNumber(file_id_t(5), c.range, opens.Callback()),
              static_cast<int64_t>(c.names.size()));
    EXPECT_EQ(opens.AllNames(), c.names);
    ASSERT_EQ(opens.calls.size(), 1u);
    EXPECT_EQ(opens.calls[0].second, file_id_t(5));
    EXPECT_EQ(opens.calls[0].first.front().first, static_cast<int32_t>(c.range.Begin()));
    EXPECT_EQ(CounterValue("/file/prefetches_triggered"), triggered + static_cast<int64_t>(c.names.size()));
  }
  // An empty range asks for nothing.
  DirectoryPrefetchEngine sequence(file_id_t(5), "frame_", ".exr");
  PreOpens opens;
  // Size 0 returns before the callback is reached.
  EXPECT_EQ(sequence.PrefetchSequenceNumber(file_id_t(5), Range(8, 0), opens.Callback()), 0);
  EXPECT_TRUE(opens.calls.empty());
}

// The directory id is part of the key, so equal names in directories 5 and 6 feed two detectors.
// Both see the same numbers at the same times and must ask for the same names.
TEST_F(FilenamePrefetchEngineTest, OpensInOrderPreOpenTheNextNamesOfTheirOwnSequence) {
  FilenamePrefetchEngine engine(Pattern(R"(^(.*?)([0-9]+)(\.exr)$)", 2));
  PreOpens opens;
  PreOpens other;
  char name[32];
  for (int i = 1; i <= 8; ++i) {
    // Puts 100 ms between successive opens; the detector is given time thresholds, so the pace of
    // the opens is part of the input.
    Clock()->SetNowMs(Clock()->NowMs() + 100);
    std::snprintf(name, sizeof(name), "frame_%04d.exr", i);
    engine.RecordFileOpen(file_id_t(5), name, false, opens.Callback());
    // The same names in another directory form a sequence of their own.
    engine.RecordFileOpen(file_id_t(6), name, false, other.Callback());
  }
  EXPECT_EQ(engine.sequence_count(), 2);
  ASSERT_FALSE(opens.calls.empty());
  for (const auto& [names, directory] : opens.calls) EXPECT_EQ(directory, file_id_t(5));
  for (const auto& [names, directory] : other.calls) EXPECT_EQ(directory, file_id_t(6));
  // Only names after the ones opened, in the opened format.
  const std::vector<std::string> asked = opens.AllNames();
  for (const std::string& asked_name : asked) {
    EXPECT_TRUE(boost::regex_match(asked_name, boost::regex(R"(frame_[0-9]{4}\.exr)"))) << asked_name;
    // Comparing the strings orders them by number only because each name has the same prefix and
    // exactly four digits.
    EXPECT_GT(asked_name, "frame_0002.exr");
  }
  EXPECT_EQ(other.AllNames(), asked);
}

// The suffix ends where the match ends, not where the name ends. For "img_0003.png" the prefix is
// "img_", the number "0003" and the suffix empty, so ".png" appears in no requested name.
TEST_F(FilenamePrefetchEngineTest, AnExpressionMatchingAPrefixBuildsNamesWithoutTheRest) {
  FilenamePrefetchEngine engine(Pattern("^img_([0-9]+)", 1));
  PreOpens opens;
  char name[32];
  for (int i = 1; i <= 8; ++i) {
    std::snprintf(name, sizeof(name), "img_%04d.png", i);
    engine.RecordFileOpen(file_id_t(5), name, false, opens.Callback());
  }
  ASSERT_FALSE(opens.calls.empty());
  const std::vector<std::string> asked = opens.AllNames();
  for (const std::string& asked_name : asked) {
    EXPECT_TRUE(boost::regex_match(asked_name, boost::regex("img_[0-9]{4}"))) << asked_name;
  }
}

TEST_F(FilenamePrefetchEngineTest, NamesThatCannotBeSplitAreIgnored) {
  struct Case {
    const char* label;
    const char* expression;
    int32_t group;
    std::string name;
  };
  // Padded to `length` bytes before the number.
  const auto long_name = [](size_t length) { return std::string(length - 8, 'x') + "0007.exr"; };
  // Each row leaves RecordFileOpen at a different check. Group 4 is beyond the two entries of its
  // match; "frame_0007.exr" matches from offset 6 instead of 0; the run of a's can be split into
  // "a" and "aa" in a huge number of ways, none followed by the needed "b", so the search throws
  // and the engine catches it.
  const Case cases[] = {
      {"no match", R"(^(.*?)([0-9]+)(\.exr)$)", 2, "notes.txt"},
      {"the group did not take part", R"(^(x)?([0-9]+)\.exr$)", 1, "0007.exr"},
      {"no such group", R"(^([0-9]+)\.exr$)", 4, "0007.exr"},
      {"the match starts later", R"(([0-9]+)\.exr$)", 1, "frame_0007.exr"},
      {"the search gives up", R"(^(a|aa)*(b)$)", 2, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac"},
      {"longer than the names searched", R"(^(.*?)([0-9]+)(\.exr)$)", 2, long_name(256)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FilenamePrefetchEngine engine(Pattern(c.expression, c.group));
    PreOpens opens;
    for (int i = 0; i < 4; ++i) engine.RecordFileOpen(file_id_t(5), c.name, false, opens.Callback());
    // The checks come before the map is touched, so an ignored name leaves no empty sequence
    // behind.
    EXPECT_EQ(engine.sequence_count(), 0);
    EXPECT_TRUE(opens.calls.empty());
  }
  FilenamePrefetchEngine engine(Pattern(R"(^(.*?)([0-9]+)(\.exr)$)", 2));
  PreOpens opens;
  // The limit is inclusive: 247 filler bytes and the 8 of "0007.exr" make 255, which is still
  // searched.
  engine.RecordFileOpen(file_id_t(5), long_name(255), false, opens.Callback());
  EXPECT_EQ(engine.sequence_count(), 1);
}

TEST_F(FilenamePrefetchEngineTest, CompletionReportsAndOpensWithoutCallback) {
  FilenamePrefetchEngine engine(Pattern(R"(^(.*?)([0-9]+)(\.exr)$)", 2));
  // An open without a pre-open callback records nothing.
  engine.RecordFileOpen(file_id_t(5), "frame_0001.exr", false, nullptr);
  EXPECT_EQ(engine.sequence_count(), 0);
  // A report for an unknown sequence makes one, without a detector.
  const int64_t successful = CounterValue("/file/prefetches_successful");
  // A null callback is accepted here because a completion report never asks for names.
  engine.RecordFileOpen(file_id_t(5), "frame_0002.exr", true, nullptr);
  EXPECT_EQ(engine.sequence_count(), 1);
  EXPECT_EQ(CounterValue("/file/prefetches_successful"), successful + 1);
}

// A sequence goes when its last access plus the threshold is less than now, in seconds. At
// 1,000,120 the sum for "a" is 1,000,120, which is not less, so it stays; one second later it
// goes, while "b", last used at 1,000,001, has just reached equality.
TEST_F(FilenamePrefetchEngineTest, IdleSequencesGoAfterTheThreshold) {
  ScopedTunable threshold("filename_prefetch_gc_threshold_s", "120");
  FilenamePrefetchEngine engine(Pattern(R"(^(.*?)([0-9]+)(\.exr)$)", 2));
  PreOpens opens;
  engine.RecordFileOpen(file_id_t(5), "a_1.exr", false, opens.Callback());
  Clock()->SetNowMs(kStartMs + 1'000);
  engine.RecordFileOpen(file_id_t(5), "b_1.exr", false, opens.Callback());
  ASSERT_EQ(engine.sequence_count(), 2);
  // "a" was used exactly 120 s ago, "b" 119 s ago.
  Clock()->SetNowMs(kStartMs + 120'000);
  engine.CollectGarbage();
  EXPECT_EQ(engine.sequence_count(), 2);
  // 121 s and 120 s: the collection timer's own run erases "a".
  Clock()->SetNowMs(kStartMs + 121'000);
  timers_.RunDue();
  EXPECT_EQ(engine.sequence_count(), 1);
}

// The registry's configuration sets tunables while the client runs: a
// collection period of a day or more waits about a day, and the collection
// then runs and schedules itself again, instead of the timer's assertion
// ending the client.
TEST_F(FilenamePrefetchEngineTest, ACollectionPeriodOfADayOrMoreWaitsADay) {
  ScopedTunable threshold("filename_prefetch_gc_threshold_s", "120");
  // 100,000 s is more than the 86,400 s of a day, so the delay has to be capped.
  ScopedTunable period("filename_prefetch_gc_interval_s", "100000");
  FilenamePrefetchEngine engine(Pattern(R"(^(.*?)([0-9]+)(\.exr)$)", 2));
  PreOpens opens;
  engine.RecordFileOpen(file_id_t(5), "a_1.exr", false, opens.Callback());
  ASSERT_EQ(engine.sequence_count(), 1);
  Clock()->SetNowMs(kStartMs + 86'000'000);
  timers_.RunDue();
  // The sequence has been idle far beyond 120 s, so its survival shows that the timer has not run
  // yet.
  EXPECT_EQ(engine.sequence_count(), 1);
  Clock()->SetNowMs(kStartMs + 86'400'000);
  timers_.RunDue();
  EXPECT_EQ(engine.sequence_count(), 0);
  // Nothing is left to erase; this step exercises the run that the previous one scheduled.
  Clock()->SetNowMs(kStartMs + 2 * 86'400'000);
  timers_.RunDue();
}

TEST_F(FilenamePrefetchEngineTest, TheHistogramShowsOnlyLiveSequentialWindows) {
  const int64_t before = HorizonSamples();
  {
    // Built without an engine or a detector, so the reports below are the only source of samples.
    // Windows 0 and 1 must exist, since a report for an index out of range is dropped.
    DirectoryPrefetchEngine sequence(file_id_t(5), "f", "");
    sequence.OnHorizonChange(0, AccessPattern::Sequential, 4);
    sequence.OnHorizonChange(1, AccessPattern::Sequential, 8);
    EXPECT_EQ(HorizonSamples(), before + 12);
    // A new horizon replaces the window's sample; leaving the pattern drops it.
    sequence.OnHorizonChange(0, AccessPattern::Sequential, 6);
    EXPECT_EQ(HorizonSamples(), before + 14);
    // The horizon passed with a non-sequential pattern is not stored: the window's 6 leaves the
    // sum and only the 8 of window 1 remains.
    sequence.OnHorizonChange(0, AccessPattern::Random, 6);
    EXPECT_EQ(HorizonSamples(), before + 8);
  }
  // The destroyed sequence takes its samples along.
  EXPECT_EQ(HorizonSamples(), before);
}

TEST_F(FilenamePrefetchEngineTest, AnExpressionThatDoesNotCompileLeavesThePreviousOne) {
  // The constructor compiles the expression before it schedules the timer, so a throw leaves
  // nothing scheduled.
  EXPECT_THROW(FilenamePrefetchEngine(Pattern("([0-9]+", 1)), boost::regex_error);
  FilenamePrefetchEngine engine(Pattern(R"(^(.*?)([0-9]+)(\.exr)$)", 2));
  EXPECT_THROW(engine.UpdateConfiguration(Pattern("([0-9]+", 1)), boost::regex_error);
  EXPECT_EQ(engine.configuration().file_name_regex(), R"(^(.*?)([0-9]+)(\.exr)$)");
  // A long expression is refused however sound: one that backtracks would
  // let each search run for seconds before the library gives up.
  const std::string longest = "^(" + std::string(116, 'x') + ")([0-9]+)$";
  // 2 bytes before the x's, 116 of them and 10 after make 128, the longest accepted; the 117 below
  // make 129.
  ASSERT_EQ(longest.size(), 128u);
  EXPECT_NO_THROW(FilenamePrefetchEngine(Pattern(longest, 2)));
  EXPECT_THROW(engine.UpdateConfiguration(Pattern("^(" + std::string(117, 'x') + ")([0-9]+)$", 2)),
               boost::regex_error);
  EXPECT_EQ(engine.configuration().file_name_regex(), R"(^(.*?)([0-9]+)(\.exr)$)");
  PreOpens opens;
  // The name is still split by the first expression and its group 2, so the failed updates changed
  // neither.
  engine.RecordFileOpen(file_id_t(5), "frame_0001.exr", false, opens.Callback());
  EXPECT_EQ(engine.sequence_count(), 1);
}

}  // namespace
}  // namespace velmora
