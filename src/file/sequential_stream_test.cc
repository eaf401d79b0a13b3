#include "file/sequential_stream.h"

#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"

#include "tests/support/units.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testing_support::kGiB;
using testing_support::kMiB;
using testing_support::kMsNs;

// A read whose latency is known at once.
ReadLatencyHandle ReadTook(int64_t latency_ns) {
  std::promise<int64_t> promise;
  promise.set_value(latency_ns);
  return promise.get_future().share();
}

class SequentialStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    At(1000);
  }
  void TearDown() override { FakeClock::Shutdown(); }
  static void At(int64_t ms) { SetFakeTimeMs(ms); }

  // A stream that has read bytes 0 to 12 MiB, 1 MiB every 10 ms from time
  // 1000 ms (each read taking `latency_ns`): Sequential by the rule
  // "last_8M_sequential" at 12 MiB.  `first_read`, when given, is the first
  // read's latency handle.
  static void ReadTwelveMiB(SequentialStream* stream, int64_t latency_ns = kMsNs,
                            ReadLatencyHandle first_read = {}) {
    for (int64_t i = 0; i < 12; ++i) {
      At(1000 + 10 * i);
      stream->RecordAccess(Range(i * kMiB, kMiB),
                           i == 0 && first_read.valid() ? first_read : ReadTook(latency_ns));
    }
  }

  SequentialStreamConfig settings_ = MakeDefaultSequentialStreamConfig();
};

TEST_F(SequentialStreamTest, HistoryRulesDecideThePattern) {
  SequentialStream stream(&settings_);
  EXPECT_EQ(stream.GetAccessPattern(), AccessPattern::Random);
  ReadTwelveMiB(&stream);
  // Not 20 MiB tracked yet for "long_running_sequential"; bytes 4 to 8 MiB
  // all read and more than 8 MiB tracked.
  EXPECT_EQ(stream.GetAccessPattern(), AccessPattern::Sequential);
  ASSERT_NE(stream.matched_rule(), nullptr);
  EXPECT_EQ(stream.matched_rule()->name, "last_8M_sequential");
  EXPECT_EQ(stream.matched_percent(), 100);
  EXPECT_EQ(stream.matched_region(), Range(4 * kMiB, 4 * kMiB));
  EXPECT_EQ(stream.next_analysis_position(), 14 * kMiB);

  // Until 14 MiB the history is not evaluated again.
  stream.RecordAccess(Range(13 * kMiB, 4096));
  EXPECT_EQ(stream.matched_region(), Range(4 * kMiB, 4 * kMiB));
  // At 14 MiB it is, over the regions behind the new position.
  stream.RecordAccess(Range(14 * kMiB, 4096));
  EXPECT_EQ(stream.GetAccessPattern(), AccessPattern::Sequential);
  EXPECT_EQ(stream.matched_region(), Range(6 * kMiB + 4096, 4 * kMiB));
  EXPECT_EQ(stream.next_analysis_position(), 16 * kMiB + 4096);
}

TEST_F(SequentialStreamTest, WithoutAMatchingRuleTheAccessRangeGivesThePattern) {
  const struct {
    Range access;
    AccessPattern expected;
  } cases[] = {
      {Range(0, 100), AccessPattern::Random},                 // within the first 5120 bytes
      {Range(5000, 200), AccessPattern::ExpectingSequential},  // not wholly within them
      {Range(4 * kMiB, 4096), AccessPattern::ExpectingSequential},
      {Range(5 * kMiB - 100, 200), AccessPattern::Random},  // the default pattern
      {Range(64 * kMiB, 4096), AccessPattern::Random},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.access);
    SequentialStream stream(&settings_);
    stream.Reset(c.access);
    stream.RecordAccess(c.access);
    EXPECT_EQ(stream.GetAccessPattern(), c.expected);
  }
  settings_.default_pattern = AccessPattern::Undecided;
  SequentialStream stream(&settings_);
  stream.Reset(Range(64 * kMiB, 4096));
  stream.RecordAccess(Range(64 * kMiB, 4096));
  EXPECT_EQ(stream.GetAccessPattern(), AccessPattern::Undecided);
}

TEST_F(SequentialStreamTest, OnlySequentialStreamsPrefetchAndTheFirstIsDueAtOnce) {
  SequentialStream random(&settings_);
  random.RecordAccess(Range(64 * kMiB, 4096), ReadTook(kMsNs));
  EXPECT_FALSE(random.NextPrefetch(kGiB).IsValid());
  SequentialStream expecting(&settings_);
  expecting.RecordAccess(Range(4 * kMiB, 4096), ReadTook(kMsNs));
  ASSERT_EQ(expecting.GetAccessPattern(), AccessPattern::ExpectingSequential);
  EXPECT_FALSE(expecting.NextPrefetch(kGiB).IsValid());

  SequentialStream stream(&settings_);
  ReadTwelveMiB(&stream);
  const PrefetchOperation::Range prefetch = stream.NextPrefetch(kGiB);
  ASSERT_TRUE(prefetch.IsValid());
  // A young stream read at about 150 MB/s: the ratio bound, half of the
  // 12 MiB read, at the high frequency.
  EXPECT_EQ(stream.prefetcher().horizon(), 6 * kMiB);
  // From the byte after the last one read: the object just finished is
  // not fetched again.
  EXPECT_EQ(prefetch.GetAbsoluteRange(), Range(12 * kMiB, 6 * kMiB));
  EXPECT_EQ(stream.prefetch_interval_ms(), 10);
}

TEST_F(SequentialStreamTest, OnePrefetchAtATimeAndNoMoreThanOncePerInterval) {
  SequentialStream stream(&settings_);
  ReadTwelveMiB(&stream);  // ends at 1110 ms
  PrefetchOperation::Range first = stream.NextPrefetch(kGiB);
  ASSERT_TRUE(first.IsValid());
  // Within the interval: nothing.
  At(1115);
  EXPECT_FALSE(stream.NextPrefetch(kGiB).IsValid());
  // After it, the newest prefetch still has a part waiting to be taken up.
  At(1121);
  EXPECT_FALSE(stream.NextPrefetch(kGiB).IsValid());
  first.SetQueued();
  At(1132);
  stream.RecordAccess(Range(12 * kMiB, kMiB), ReadTook(kMsNs));
  const PrefetchOperation::Range second = stream.NextPrefetch(kGiB);
  ASSERT_TRUE(second.IsValid());
  // It starts where the first one ends.
  EXPECT_EQ(second.GetAbsoluteRange().Begin(), first.GetAbsoluteRange().End());
  EXPECT_EQ(stream.prefetcher().in_flight_count(), 2u);

  // A completed prefetch moves on and counts its latency.
  At(1140);
  first.SetSent();
  At(1159);
  first.SetDone();
  At(1300);
  EXPECT_FALSE(stream.NextPrefetch(kGiB).IsValid());  // the second is not issued
  EXPECT_EQ(stream.prefetcher().finished_count(), 1u);
  EXPECT_EQ(stream.prefetcher().in_flight_count(), 1u);
  EXPECT_EQ(stream.prefetcher().GetAverageLatencyNs(), 19 * kMsNs);
  EXPECT_EQ(stream.prefetcher().prefetched_up_to(), first.GetAbsoluteRange().End());
}

TEST_F(SequentialStreamTest, PrefetchesEndAtTheEndOfTheFile) {
  // The reader has read bytes 0 to 12 MiB - 1: a file of 12 MiB is read to
  // its end.
  for (const auto& [file_size, expected] :
       {std::pair<int64_t, int64_t>{12 * kMiB + 100, 100}, {12 * kMiB + 1, 1}, {12 * kMiB, 0},
        {12 * kMiB - 1, 0}, {kMiB, 0}}) {
    SCOPED_TRACE(file_size);
    SequentialStream stream(&settings_);
    ReadTwelveMiB(&stream);
    const PrefetchOperation::Range prefetch = stream.NextPrefetch(file_size);
    EXPECT_EQ(prefetch.IsValid(), expected > 0);
    if (prefetch.IsValid()) {
      EXPECT_EQ(prefetch.GetAbsoluteRange().size(), expected);
    }
  }
}

TEST_F(SequentialStreamTest, TheDemandBoundTakesOverWithTheNormalInterval) {
  SequentialStream stream(&settings_);
  // 16 MiB read over 8 s, at 2 MiB per second, in reads of 1 ms each.
  for (int64_t i = 0; i < 16; ++i) {
    At(1000 + i * 500);
    stream.RecordAccess(Range(i * kMiB, kMiB), ReadTook(kMsNs));
  }
  ASSERT_EQ(stream.GetAccessPattern(), AccessPattern::Sequential);
  ASSERT_TRUE(stream.NextPrefetch(kGiB).IsValid());
  EXPECT_GT(stream.real_rate(), 0);
  // (500 ms + 1 ms) at the estimated rate, well below half of 16 MiB.
  EXPECT_EQ(stream.prefetcher().horizon(), 501 * stream.estimated_rate() / 1000);
  EXPECT_LT(stream.prefetcher().horizon(), 8 * kMiB);
  EXPECT_EQ(stream.prefetch_interval_ms(), 100);
}

TEST_F(SequentialStreamTest, AHugeStreamAtAHighRateKeepsItsHorizonBelowTheBound) {
  SequentialStream stream(&settings_);
  // 21 GiB at once, then 8 MiB a millisecond later, with reads of 300 ms.
  stream.RecordAccess(Range(0, 21 * kGiB), ReadTook(300 * kMsNs));
  At(1001);
  stream.RecordAccess(Range(21 * kGiB, 8 * kMiB), ReadTook(300 * kMsNs));
  ASSERT_EQ(stream.GetAccessPattern(), AccessPattern::Sequential);
  ASSERT_TRUE(stream.NextPrefetch(64 * kGiB).IsValid());
  EXPECT_LT(stream.prefetcher().horizon(), 10'000'000'000);
  EXPECT_GT(stream.prefetcher().horizon(), 9'000'000'000);
}

TEST_F(SequentialStreamTest, AFailedReadReachesTheReaderOnce) {
  SequentialStream stream(&settings_);
  std::promise<int64_t> failed;
  failed.set_exception(std::make_exception_ptr(std::runtime_error("read failed")));
  stream.RecordAccess(Range(0, 12 * kMiB), failed.get_future().share());
  EXPECT_THROW(stream.NextPrefetch(kGiB), std::runtime_error);
  At(1100);
  // The handle is gone; without a latency there is no horizon yet.
  EXPECT_FALSE(stream.NextPrefetch(kGiB).IsValid());
  EXPECT_EQ(stream.prefetcher().horizon(), 0);
}

TEST_F(SequentialStreamTest, PendingReadsWaitForTheirLatency) {
  SequentialStream stream(&settings_);
  std::promise<int64_t> pending;
  ReadTwelveMiB(&stream, kMsNs, pending.get_future().share());
  // The oldest read has no latency yet: none is taken, no horizon.
  EXPECT_FALSE(stream.NextPrefetch(kGiB).IsValid());
  pending.set_value(2 * kMsNs);
  At(1200);
  EXPECT_TRUE(stream.NextPrefetch(kGiB).IsValid());
}

TEST_F(SequentialStreamTest, StaleAfterTheDropTime) {
  SequentialStream stream(&settings_);
  stream.RecordAccess(Range(0, 4096));
  const int64_t accessed = stream.GetLastAccessNs();
  EXPECT_EQ(accessed, 1000 * kMsNs);
  EXPECT_FALSE(stream.IsStale(accessed + 10'000 * kMsNs));
  EXPECT_TRUE(stream.IsStale(accessed + 10'000 * kMsNs + 1));
}

TEST_F(SequentialStreamTest, MatchesAccessesWithinTheWindow) {
  SequentialStream stream(&settings_);
  stream.Reset(Range(100 * kMiB, kMiB));  // position 101 MiB - 1
  const int64_t position = 101 * kMiB - 1;
  const int64_t window = 8 * kMiB;
  EXPECT_TRUE(stream.Matches(Range(position + window, 1)));
  EXPECT_FALSE(stream.Matches(Range(position + window + 1, 1)));
  EXPECT_TRUE(stream.Matches(Range(position - window, 1)));
  EXPECT_FALSE(stream.Matches(Range(position - window - 1, 1)));
}

TEST_F(SequentialStreamTest, StatusJson) {
  SequentialStream stream(&settings_);
  EXPECT_TRUE(stream.ToJson().is_null());
  ReadTwelveMiB(&stream, 3 * kMsNs);
  ASSERT_TRUE(stream.NextPrefetch(kGiB).IsValid());
  const nlohmann::json json = stream.ToJson();
  EXPECT_EQ(json["access_pattern"], "Sequential");
  EXPECT_EQ(json["start_offset"], 0);
  EXPECT_EQ(json["current_offset"], 12 * kMiB - 1);
  EXPECT_EQ(json["tracked_bytes"], 12 * kMiB);
  EXPECT_EQ(json["average_io_latency_ns"], 3 * kMsNs);
  EXPECT_EQ(json["prefetch_horizon"], 6 * kMiB);
  EXPECT_EQ(json["average_prefetch_latency_ns"], 0);
  EXPECT_GT(json["bytes_per_second"], 0);
  EXPECT_GT(json["estimated_consumer_demand_bytes_per_second"], json["bytes_per_second"]);
  EXPECT_EQ(json["analysis"]["matched_rule"]["name"], "last_8M_sequential");
  EXPECT_EQ(json["analysis"]["access_percent"],
            nlohmann::json::parse(
                R"([{"percent": 100, "range_bytes": 4194304, "range_start": 4194304}])"));
  // The fake clock's steady and wall-clock times are the same.
  EXPECT_EQ(json["last_access_timestamp_ms"], 1110);
  stream.Reset(Range(0, 0));
  EXPECT_TRUE(stream.ToJson().is_null());
}

}  // namespace
}  // namespace velmora
