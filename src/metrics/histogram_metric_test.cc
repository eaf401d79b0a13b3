/*
 * Checks how histograms sort samples into buckets and what they report, with tables, notes and
 * samples compared against values worked out by hand. Tests fill a local histogram through
 * AddSample or a ScopeTimer, then read it through its getters or SamplesOf. The fixture's fake
 * clock starts at 5000 ms and moves only when a test sets it, which makes both sample timestamps
 * and timed scopes exact. The death test needs no clock and stays outside the fixture.
 */
#include "metrics/histogram_metric.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Metrics.pb.h"
#include "base/text.h"
#include "metrics/metric_note_filter.h"
#include "metrics/metric_test_util.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_support::SamplesOf;
using testing_support::ScopedMetricsDisabled;

// Has to match the cell tag written by GetHtmlValues character for character, because the expected
// tables are put together from it.
constexpr const char* kCell = "<td style=\"text-align: right\">";

class HistogramMetricTest : public ::testing::Test {
 protected:
  // Setting the fake time moves the steady clock as well as the system clock: the timer tests
  // below rely on the first, the timestamp check on the second.
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(5000);
  }
  void TearDown() override { FakeClock::Shutdown(); }
};

TEST_F(HistogramMetricTest, BoundListsAreAscendingWithTheirDocumentedSizes) {
  EXPECT_EQ(DefaultLatencyBucketsNs().size(), 33u);
  EXPECT_EQ(DefaultLatencyBucketsNs().back(), 900000000000);
  EXPECT_EQ(ShortLatencyBucketsNs().size(), 33u);
  for (size_t i = 0; i < 33; ++i) {
    // Multiplying back gives the original only if the division by 1000 lost nothing. It also
    // proves the short list ascending, so the sort check below leaves it out.
    EXPECT_EQ(ShortLatencyBucketsNs()[i] * 1000, DefaultLatencyBucketsNs()[i]);
  }
  EXPECT_EQ(ProcessingTimeBucketsNs().size(), 27u);
  EXPECT_EQ(ProcessingTimeBucketsNs()[6], 8000);
  EXPECT_EQ(ProcessingTimeBucketsNs().back(), 1000000000);
  EXPECT_THAT(DefaultSizeBucketsBytes(),
              ElementsAre(0, 4096, 32768, 131072, 262144, 1048576, 2097152, 8388608, 16777216));
  for (const auto* list : {&DefaultLatencyBucketsNs(), &ProcessingTimeBucketsNs()}) {
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
  }
}

TEST_F(HistogramMetricTest, SamplesLandInTheirBuckets) {
  LatencyHistogramMetric histogram("/test/latency", "");
  EXPECT_EQ(histogram.value_type(), kMetricValueTypeCounterMap);
  EXPECT_EQ(histogram.unit(), kMetricUnitNanoseconds);
  // The pairs sit on both sides of a bound: 9999 is still in bucket 0 and 10000 already in bucket
  // 1, since a lower bound belongs to its own bucket. -5 shows that negative values are not lost,
  // and the largest int64_t that the last bucket is open.
  const struct {
    int64_t value;
    size_t bucket;
  } cases[] = {{0, 0},
               {9999, 0},
               {-5, 0},
               {10000, 1},
               {49999, 1},
               {50000, 2},
               {899999999999, 31},
               {900000000000, 32},
               {std::numeric_limits<int64_t>::max(), 32}};
  for (const auto& c : cases) {
    EXPECT_EQ(histogram.BucketIndex(c.value), c.bucket) << c.value;
  }
  histogram.AddSample(10000, 1);
  histogram.AddSample(12000, 2);
  EXPECT_EQ(histogram.BucketCount(1), 3);
  EXPECT_EQ(histogram.SampleSum(), 22000);  // a sample's value counts once
  // Takes back exactly the second AddSample: 3 - 2 = 1 in the bucket and 22000 - 12000 = 10000 in
  // the sum.
  histogram.RemoveSample(12000, 2);
  EXPECT_EQ(histogram.BucketCount(1), 1);
  EXPECT_EQ(histogram.SampleSum(), 10000);
}

TEST_F(HistogramMetricTest, TextValuesNameEveryBucketByItsBound) {
  LatencyHistogramMetric histogram("/test/latency", "");
  const std::vector<MetricTextValue> values = histogram.GetTextValues();
  // No sample was added, yet each of the 33 buckets has an entry. The suffix is the raw nanosecond
  // bound, not the formatted label.
  ASSERT_EQ(values.size(), 33u);
  EXPECT_EQ(values[0], (MetricTextValue{"/test/latency_0", "0"}));
  EXPECT_EQ(values[1], (MetricTextValue{"/test/latency_10000", "0"}));
  EXPECT_EQ(values[32], (MetricTextValue{"/test/latency_900000000000", "0"}));
}

TEST_F(HistogramMetricTest, HtmlTableShowsFilledBucketsAndTheAverage) {
  LatencyHistogramMetric histogram("/test/latency", "");
  histogram.AddSample(10000, 1);
  histogram.AddSample(20000, 1);
  histogram.AddSample(60000, 1);
  // 10000 and 20000 share bucket 1 and 60000 is in bucket 2, so the counts are 2 and 1 and the
  // average is 90000 / 3 = 30000. The first range shows no upper end because the next column
  // begins with it.
  const std::string expected = std::string("<table><tr>") + kCell + "Average</td>" + kCell +
                               "10us&hellip;</td>" + kCell + "50us&hellip;100us</td></tr><tr>" +
                               kCell + FormatDurationShort(30000, false, 8) + "</td>" + kCell +
                               "2</td>" + kCell + "1</td></tr></table>";
  EXPECT_THAT(histogram.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{false, "/test/latency", expected}));
  // The expected table uses this same helper, so a literal is compared here to fix the actual
  // text, padded to 8 characters.
  EXPECT_EQ(FormatDurationShort(30000, false, 8), " 30.00us");
}

TEST_F(HistogramMetricTest, HtmlOfTheLastBucketAndOfZeroSamples) {
  LatencyHistogramMetric last("/test/last", "");
  // 1000 s lies past the last bound of 900 s, so the range starts at 15m and has no end.
  last.AddSample(1000000000000, 1);
  EXPECT_THAT(last.GetHtmlValues()[0].value, ::testing::HasSubstr("15m&hellip;&infin;</td>"));

  HistogramMetric zeros("/test/zeros", "", kMetricUnitNone, {0, 10, 100});
  // Four samples of 0 fill a bucket but leave the sum at 0. The metric therefore counts as zero
  // even though the table shows a 4.
  zeros.AddSample(0, 4);
  const std::vector<MetricHtmlValue> html = zeros.GetHtmlValues();
  EXPECT_TRUE(html[0].is_zero);
  EXPECT_EQ(html[0].value, std::string("<table><tr>") + kCell + "Average</td>" + kCell +
                               "0&hellip;10</td></tr><tr>" + kCell + "0</td>" + kCell +
                               "4</td></tr></table>");

  // Without a filled bucket only the average column remains, and it reads 0 because there is
  // nothing to divide by.
  HistogramMetric empty("/test/empty", "", kMetricUnitNone, {0, 10});
  EXPECT_EQ(
      empty.GetHtmlValues()[0].value,
      std::string("<table><tr>") + kCell + "Average</td></tr><tr>" + kCell + "0</td></tr></table>");
}

TEST_F(HistogramMetricTest, BoundLabelsFollowTheUnit) {
  SizeHistogramMetric sizes("/test/sizes", "");
  EXPECT_EQ(sizes.unit(), kMetricUnitBytes);
  EXPECT_EQ(sizes.BucketBoundLabel(0), "0 bytes");
  EXPECT_EQ(sizes.BucketBoundLabel(1), "4 KiB");
  // Index 9 is one past the nine size bounds.
  EXPECT_EQ(sizes.BucketBoundLabel(9), "&infin;");
  LatencyHistogramMetric latency("/test/latency", "");
  EXPECT_EQ(latency.BucketBoundLabel(1), "10us");
  EXPECT_EQ(latency.BucketBoundLabel(21), "1s");
  HistogramMetric micros("/test/micros", "", kMetricUnitMicroseconds, {0, 1500});
  EXPECT_EQ(micros.BucketBoundLabel(1), "1ms 500us");
  // Milliseconds have no label format of their own, so the bound is printed as a plain number.
  HistogramMetric plain("/test/plain", "", kMetricUnitMilliseconds, {0, 1500});
  EXPECT_EQ(plain.BucketBoundLabel(1), "1500");

  sizes.AddSample(5000, 1);
  sizes.AddSample(6000, 1);
  // The average is (5000 + 6000) / 2 = 5500, formatted with two decimals where bound labels use
  // none.
  EXPECT_THAT(sizes.GetHtmlValues()[0].value,
              ::testing::HasSubstr(kCell + FormatByteSizeSigned(5500, 2) + "</td>"));
}

TEST_F(HistogramMetricTest, SampleCarriesEveryBucketTheCountAndTheSum) {
  SizeHistogramMetric histogram("/test/sizes", "");
  histogram.AddSample(100, 1);
  // Falls into bucket 1, from 4096 up to 32768. The count of 2 goes to the bucket while the sum
  // grows by 5000 once, hence 3 samples and a sum of 5100 below.
  histogram.AddSample(5000, 2);
  const metrics::MetricStream stream = SamplesOf(histogram);
  ASSERT_EQ(stream.sample_size(), 1);
  const metrics::ValueSample& sample = stream.sample(0);
  EXPECT_EQ(sample.timestamp_millis(), 5000);
  EXPECT_FALSE(sample.has_double_value());
  EXPECT_EQ(sample.qualifier_size(), 0);
  const metrics::CounterMap& map = sample.counter_map();
  EXPECT_THAT(map.entry_label_definition(), ElementsAreArray(DefaultSizeBucketsBytes()));
  ASSERT_EQ(map.entry_size(), 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(map.entry(i).label(), DefaultSizeBucketsBytes()[i]);
    // Presence is checked apart from the value, so that an empty bucket is sent as an explicit 0.
    EXPECT_TRUE(map.entry(i).has_count());
    EXPECT_EQ(map.entry(i).count(), i == 0 ? 1 : i == 1 ? 2 : 0);
  }
  EXPECT_EQ(map.sample_count(), 3);
  EXPECT_EQ(map.sample_sum(), 5100);
}

TEST_F(HistogramMetricTest, SampleCountSaturatesAndEmptyHistogramsStillReport) {
  HistogramMetric big("/test/big", "", kMetricUnitNone, {0, 10});
  big.AddSample(1, std::numeric_limits<int64_t>::max());
  // The largest int64_t plus 5 no longer fits the signed count field, so the reported count stops
  // at the maximum instead of turning negative.
  big.AddSample(11, 5);
  EXPECT_EQ(SamplesOf(big).sample(0).counter_map().sample_count(),
            std::numeric_limits<int64_t>::max());

  // Without bounds there is no bucket to count in: the sum still records 7, while the sample count
  // is present and 0.
  HistogramMetric none("/test/none", "", kMetricUnitNone, {});
  none.AddSample(7, 1);
  const metrics::CounterMap map = SamplesOf(none).sample(0).counter_map();
  EXPECT_EQ(map.entry_size(), 0);
  EXPECT_TRUE(map.has_sample_count());
  EXPECT_EQ(map.sample_count(), 0);
  EXPECT_EQ(map.sample_sum(), 7);
  EXPECT_THAT(none.GetTextValues(), IsEmpty());
}

TEST_F(HistogramMetricTest, NotesNameTheLowestBucketWhollyOutsideTheLimit) {
  LatencyHistogramMetric histogram("/test/latency", "",
                                   {new MetricUpperLimit(kLogLevel_WARNING, 5000000000),
                                    new MetricUpperLimit(kLogLevel_ERROR, 120000000000)});
  // Lands in the bucket from 5 s to 10 s. That bucket starts at the limit, not above it, so it
  // gives no note although the sample itself is over 5 s.
  histogram.AddSample(6000000000, 1);
  EXPECT_THAT(histogram.EvaluateNotes(), IsEmpty());
  histogram.AddSample(15000000000, 1);
  // The buckets starting at 10 s and 20 s are both above the warning limit, but only the lower one
  // is named. Neither reaches the error limit of 120 s.
  histogram.AddSample(25000000000, 1);
  EXPECT_THAT(histogram.EvaluateNotes(),
              ElementsAre(MetricNote{kLogLevel_WARNING,
                                     "Value above limit of 5000000000 current value: "
                                     "(10000000000;20000000000)"}));

  // The upper end of the last bucket appears in the note as the largest unsigned 64-bit number.
  LatencyHistogramMetric last("/test/last", "", {new MetricUpperLimit(kLogLevel_WARNING, 0)});
  last.AddSample(900000000001, 1);
  EXPECT_THAT(last.EvaluateNotes(), ElementsAre(MetricNote{kLogLevel_WARNING,
                                                           "Value above limit of 0 current value: "
                                                           "(900000000000;18446744073709551615)"}));

  HistogramMetric lower("/test/lower", "", kMetricUnitNone, {0, 50, 100, 200},
                        {new MetricLowerLimit(kLogLevel_INFO, 100)});
  lower.AddSample(500, 1);
  EXPECT_THAT(lower.EvaluateNotes(), IsEmpty());
  lower.AddSample(60, 1);
  EXPECT_THAT(lower.EvaluateNotes(),
              IsEmpty());  // 50..100 is not wholly below 100
  // The bucket from 0 to 50 ends below 100 and gives the note. The one from 50 to 100 ends at the
  // limit itself, which is not enough.
  lower.AddSample(10, 1);
  EXPECT_THAT(
      lower.EvaluateNotes(),
      ElementsAre(MetricNote{kLogLevel_INFO, "Value below limit of 100 current value: (0;50)"}));
}

TEST_F(HistogramMetricTest, ScopeTimerRecordsTheElapsedTimeUnlessCancelled) {
  LatencyHistogramMetric histogram("/test/latency", "");
  {
    // The inner block matters: the sample is added when the timer is destroyed at its end, so the
    // sum can be read only after it. 5020 - 5000 = 20 ms is recorded as 20000000 ns.
    LatencyHistogramMetric::ScopeTimer timer(&histogram);
    SetFakeTimeMs(5020);
    EXPECT_EQ(timer.ElapsedMs(), 20);
  }
  EXPECT_EQ(histogram.SampleSum(), 20000000);
  EXPECT_EQ(histogram.BucketCount(histogram.BucketIndex(20000000)), 1);
  {
    LatencyHistogramMetric::ScopeTimer timer(&histogram);
    SetFakeTimeMs(6000);
    // Drops the 980 ms since 5020, so the sum below is unchanged.
    timer.Cancel();
  }
  EXPECT_EQ(histogram.SampleSum(), 20000000);
  try {
    LatencyHistogramMetric::ScopeTimer timer(&histogram);
    SetFakeTimeMs(6001);
    // Unwinding destroys the timer, which still records its 1 ms: 20000000 + 1000000 = 21000000.
    throw std::runtime_error("left by an exception");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(histogram.SampleSum(), 21000000);
}

TEST_F(HistogramMetricTest, ResetAndTheDisableSwitch) {
  LatencyHistogramMetric histogram("/test/latency", "");
  histogram.AddSample(10000, 1);
  {
    ScopedMetricsDisabled disabled;
    histogram.AddSample(10000, 1);
    histogram.RemoveSample(10000, 1);
    {
      // Its own block ends the timer while metrics are still disabled, so the 1000 ms that pass
      // never reach the histogram.
      LatencyHistogramMetric::ScopeTimer timer(&histogram);
      SetFakeTimeMs(6000);
    }
    // Must be ignored like the updates before it; otherwise the first sample would be gone from
    // the checks below.
    histogram.Reset();
  }
  EXPECT_EQ(histogram.BucketCount(1), 1);
  EXPECT_EQ(histogram.SampleSum(), 10000);
  histogram.Reset();
  EXPECT_EQ(histogram.BucketCount(1), 0);
  EXPECT_EQ(histogram.SampleSum(), 0);
}

TEST(HistogramMetricDeathTest, BoundsMustAscend) {
  // 5 after 10 breaks the order. The constructor's check ends the child process that EXPECT_DEATH
  // starts, and the test process goes on.
  EXPECT_DEATH(HistogramMetric("/test/unsorted", "", kMetricUnitNone, {0, 10, 5}),
               "Assertion has failed std::is_sorted");
}

}  // namespace
}  // namespace velmora
