/*
 * Pins what counters, gauges, gauges with a maximum and their per-qualifier forms report after a
 * known series of updates. A test builds its metrics as locals, updates them, and reads them back
 * through the value getters, the text and HTML renderings, the notes and the stream that SamplesOf
 * returns. The fixture freezes time on a fake clock, which lets sample timestamps be compared
 * exactly. The death test stands outside the fixture and so runs without that clock.
 */
#include "metrics/counter_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/Metrics.pb.h"
#include "metrics/metric_note_filter.h"
#include "metrics/metric_test_util.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::QualifiersOf;
using testing_support::SamplesOf;
using testing_support::ScopedMetricsDisabled;

class CounterMetricsTest : public ::testing::Test {
 protected:
  // The fake clock has to be installed before its time is set. The tests below that check a
  // timestamp expect this same number.
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(1700000000123);
  }
  void TearDown() override { FakeClock::Shutdown(); }
};

TEST_F(CounterMetricsTest, FreshCounterRendersZero) {
  CounterMetric counter("/test/counter", "help");
  EXPECT_EQ(counter.value_type(), kMetricValueTypeCounter);
  EXPECT_EQ(counter.unit(), kMetricUnitNone);
  EXPECT_THAT(counter.GetTextValues(), ElementsAre(MetricTextValue{"/test/counter", "0"}));
  // The leading true marks a metric that is still zero; the text value carries no such mark.
  EXPECT_THAT(counter.GetHtmlValues(), ElementsAre(MetricHtmlValue{true, "/test/counter", "0"}));
  const metrics::MetricStream stream = SamplesOf(counter);
  ASSERT_EQ(stream.sample_size(), 1);
  // The integer count travels as a double, and a zero is still written as a set field.
  EXPECT_TRUE(stream.sample(0).has_double_value());
  EXPECT_EQ(stream.sample(0).double_value(), 0.0);
  EXPECT_EQ(stream.sample(0).timestamp_millis(), 1700000000123);
  EXPECT_EQ(stream.sample(0).qualifier_size(), 0);
  EXPECT_FALSE(stream.sample(0).has_text_value());
  EXPECT_FALSE(stream.has_name());
}

TEST_F(CounterMetricsTest, CounterCountsAndResetsToZero) {
  CounterMetric counter("/test/counter", "", kMetricUnitBytes, {});
  EXPECT_EQ(counter.unit(), kMetricUnitBytes);
  counter.Increment();
  counter.IncrementBy(41);
  EXPECT_EQ(counter.Value(), 42);
  EXPECT_THAT(counter.GetHtmlValues(), ElementsAre(MetricHtmlValue{false, "/test/counter", "42"}));
  EXPECT_EQ(SamplesOf(counter).sample(0).double_value(), 42.0);
  counter.Reset();
  EXPECT_EQ(counter.Value(), 0);
}

TEST_F(CounterMetricsTest, LargeTotalsArriveRoundedToTheNearestDouble) {
  CounterMetric counter("/test/counter", "");
  // 2^53 + 1 = 9007199254740993 has no exact double. It lies halfway between ...992 and ...994,
  // and the tie goes to the even neighbour, ...992. The counter itself holds an integer, so the
  // rounding belongs to the sample alone.
  counter.IncrementBy((int64_t{1} << 53) + 1);
  EXPECT_EQ(SamplesOf(counter).sample(0).double_value(), 9007199254740992.0);
}

TEST_F(CounterMetricsTest, ConcurrentIncrementsAreAllCounted) {
  CounterMetric counter("/test/counter", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 10000; ++i) {
        counter.Increment();
      }
    });
  }
  // Joining first makes each increment happen before the read. Without it the sum could be taken
  // while additions are still under way and miss some of the 4 * 10000.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter.Value(), 40000);
}

TEST_F(CounterMetricsTest, GaugeMovesAndKeepsItsLevelOnReset) {
  GaugeMetric gauge("/test/gauge", "", {new MetricUpperLimit(kLogLevel_ERROR, 0)});
  EXPECT_EQ(gauge.value_type(), kMetricValueTypeGauge);
  gauge.Set(3);
  gauge.DecrementBy(5);
  EXPECT_EQ(gauge.Value(), -2);
  // Unlike a counter, a gauge describes a current level, so Reset leaves -2 in place.
  gauge.Reset();
  EXPECT_EQ(gauge.Value(), -2);
  EXPECT_THAT(gauge.GetTextValues(), ElementsAre(MetricTextValue{"/test/gauge", "-2"}));
  EXPECT_EQ(SamplesOf(gauge).sample(0).double_value(), -2.0);
  // The limit works on unsigned 64-bit numbers: -2 becomes 2^64 - 2 = 18446744073709551614, which
  // is above 0. A negative gauge therefore trips an upper limit.
  EXPECT_THAT(gauge.EvaluateNotes(), ElementsAre(MetricNote{kLogLevel_ERROR,
                                                            "Value above limit of 0 current value: "
                                                            "18446744073709551614"}));
  // -2 + 2 = 0 equals the limit, and only a value above it gives a note.
  gauge.IncrementBy(2);
  EXPECT_THAT(gauge.EvaluateNotes(), IsEmpty());
}

TEST_F(CounterMetricsTest, NotesOfCountersAndGauges) {
  CounterMetric counter(
      "/test/counter", "",
      {new MetricUpperLimit(kLogLevel_ERROR, 0), new MetricUpperLimit(kLogLevel_WARNING, 10)});
  EXPECT_THAT(counter.EvaluateNotes(), IsEmpty());
  counter.IncrementBy(3);
  EXPECT_THAT(counter.EvaluateNotes(),
              ElementsAre(MetricNote{kLogLevel_ERROR, "Value above limit of 0 current value: 3"}));
  // 3 + 8 = 11 is above both 0 and 10, so each of the two filters adds its own note. The earlier 3
  // passed only the first limit.
  counter.IncrementBy(8);
  EXPECT_EQ(counter.EvaluateNotes().size(), 2u);

  GaugeMetric gauge("/test/gauge", "", {new MetricLowerLimit(kLogLevel_INFO, 10)});
  gauge.Set(3);
  EXPECT_THAT(gauge.EvaluateNotes(),
              ElementsAre(MetricNote{kLogLevel_INFO, "Value below limit of 10 current value: 3"}));
}

TEST_F(CounterMetricsTest, GaugeWithStatsKeepsItsMaximum) {
  GaugeMetricWithStats gauge("/x/y", "");
  gauge.Set(5);
  gauge.Set(3);
  EXPECT_EQ(gauge.Value(), 3);
  EXPECT_EQ(gauge.Max(), 5);
  // Reset lowers the maximum to the current value 3, not to 0, so the maximum never falls below
  // the level it belongs to.
  gauge.Reset();
  EXPECT_EQ(gauge.Max(), 3);
  gauge.Increment();
  EXPECT_EQ(gauge.Value(), 4);
  EXPECT_EQ(gauge.Max(), 4);
  // 4 + 3 = 7 raises the maximum to 7, and 7 - 5 = 2 leaves it there. UpdateMax(6) then changes
  // nothing, because 6 is below 7.
  gauge.IncrementBy(3);
  gauge.DecrementBy(5);
  gauge.UpdateMax(6);
  EXPECT_EQ(gauge.Value(), 2);
  EXPECT_EQ(gauge.Max(), 7);
  EXPECT_THAT(gauge.GetTextValues(),
              ElementsAre(MetricTextValue{"/x/y", "2"}, MetricTextValue{"/x/y_max", "7"}));
  EXPECT_THAT(gauge.GetHtmlValues(), ElementsAre(MetricHtmlValue{false, "/x/y", "2"},
                                                 MetricHtmlValue{false, "/x/y_max", "7"}));
  // Only the value is sampled.
  const metrics::MetricStream stream = SamplesOf(gauge);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_EQ(stream.sample(0).double_value(), 2.0);
  // A gauge reference reaches the maximum-keeping update.
  GaugeMetric& plain = gauge;
  plain.Set(9);
  EXPECT_EQ(gauge.Max(), 9);
}

TEST_F(CounterMetricsTest, DisabledMetricsKeepTheirValuesButQualifiedOnesCount) {
  CounterMetric counter("/test/counter", "");
  GaugeMetric gauge("/test/gauge", "");
  GaugeMetricWithStats stats("/test/stats", "");
  DynamicQualifiedCounterMetric qualified("/test/qualified", "");
  counter.IncrementBy(2);
  gauge.Set(2);
  stats.Set(7);
  stats.Set(2);
  {
    // Each plain metric gets updates and, for the counter and the stats gauge, a Reset, all of
    // which must be dropped. The qualified counter does not heed the switch, so its 4 goes
    // through.
    ScopedMetricsDisabled disabled;
    counter.Increment();
    counter.IncrementBy(5);
    counter.Reset();
    gauge.Set(9);
    gauge.IncrementBy(1);
    gauge.DecrementBy(1);
    stats.Set(10);
    stats.Increment();
    stats.IncrementBy(3);
    // Had this call counted, the maximum would read 20; had only the Reset after it counted, the
    // maximum would have dropped from 7 to 2.
    stats.UpdateMax(20);
    stats.Reset();
    qualified.IncrementBy("code=1", 4);
  }
  EXPECT_EQ(counter.Value(), 2);
  EXPECT_EQ(gauge.Value(), 2);
  EXPECT_EQ(stats.Value(), 2);
  EXPECT_EQ(stats.Max(), 7);
  EXPECT_EQ(qualified.Get("code=1"), 4);
}

TEST_F(CounterMetricsTest, QualifiedCounterKeepsOneValuePerQualifier) {
  DynamicQualifiedCounterMetric counter("/test/qualified", "", kMetricUnitMilliseconds);
  EXPECT_EQ(counter.value_type(), kMetricValueTypeCounter);
  EXPECT_EQ(counter.unit(), kMetricUnitMilliseconds);
  counter.IncrementBy("a=1,b=2", 3);
  counter.IncrementBy("a=1", 1);
  EXPECT_EQ(counter.Get("a=1,b=2"), 3);
  EXPECT_EQ(counter.Get("a=1"), 1);
  // A qualifier that was never counted reads as 0, and asking for it adds no sample: the stream
  // below still holds two.
  EXPECT_EQ(counter.Get("a=2"), 0);
  EXPECT_THAT(counter.GetTextValues(), IsEmpty());
  EXPECT_THAT(counter.EvaluateNotes(), IsEmpty());

  const metrics::MetricStream stream = SamplesOf(counter);
  ASSERT_EQ(stream.sample_size(), 2);
  std::vector<std::vector<std::string>> qualifiers;
  // The samples come in no fixed order, so each is recognised by its number of qualifiers: two
  // mean "a=1,b=2" with 3, one means "a=1" with 1.
  for (const metrics::ValueSample& sample : stream.sample()) {
    EXPECT_EQ(sample.timestamp_millis(), 1700000000123);
    qualifiers.push_back(QualifiersOf(sample));
    EXPECT_EQ(sample.double_value(), qualifiers.back().size() == 2 ? 3.0 : 1.0);
  }
  EXPECT_THAT(qualifiers,
              ::testing::UnorderedElementsAre(ElementsAre("a=1", "b=2"), ElementsAre("a=1")));

  const std::vector<MetricHtmlValue> html = counter.GetHtmlValues();
  ASSERT_EQ(html.size(), 1u);
  EXPECT_FALSE(html[0].is_zero);
  // Row order is not fixed either, so the table's start, its two rows and its end are matched
  // separately.
  EXPECT_THAT(html[0].value, ::testing::StartsWith("<table><tr><td>"));
  EXPECT_THAT(html[0].value, ::testing::HasSubstr("<tr><td>a=1,b=2</td><td>3</td></tr>"));
  EXPECT_THAT(html[0].value, ::testing::HasSubstr("<tr><td>a=1</td><td>1</td></tr>"));
  EXPECT_THAT(html[0].value, ::testing::EndsWith("</tr></table>"));

  // Reset removes the entries instead of setting them to 0: no rows and no samples are left.
  counter.Reset();
  EXPECT_THAT(counter.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{true, "/test/qualified", "<table></table>"}));
  EXPECT_EQ(SamplesOf(counter).sample_size(), 0);
}

TEST_F(CounterMetricsTest, QualifierTextFromOutsideIsEscapedInHtml) {
  DynamicQualifiedCounterMetric counter("/test/qualified", "");
  // The characters <, >, ' and & must come out as entities, each escaped once: "<" gives "&lt;"
  // and not "&amp;lt;". The final "&" shows that a bare ampersand is covered too.
  counter.IncrementBy(MakeQualifier("url", "<script>alert('x')</script>&"), 1);
  EXPECT_THAT(counter.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{false, "/test/qualified",
                                          "<table><tr><td>url=&lt;script&gt;alert(&#39;"
                                          "x&#39;)&lt;/script&gt;&amp;"
                                          "</td><td>1</td></tr></table>"}));
}

TEST_F(CounterMetricsTest, QualifiedGaugeStartsAgainAfterReset) {
  DynamicQualifiedGaugeMetric gauge("/test/qualified_gauge", "");
  EXPECT_EQ(gauge.value_type(), kMetricValueTypeGauge);
  gauge.Set("rpc-target=h:1", 5);
  gauge.DecrementBy("rpc-target=h:1", 2);
  // A qualifier seen for the first time starts from 0, so one Decrement gives -1.
  gauge.Decrement("rpc-target=h:2");
  EXPECT_EQ(gauge.Get("rpc-target=h:1"), 3);
  EXPECT_EQ(gauge.Get("rpc-target=h:2"), -1);
  gauge.Reset();
  // The old level 3 is gone after Reset, so this gives -1 and not 2.
  gauge.Decrement("rpc-target=h:1");
  EXPECT_EQ(gauge.Get("rpc-target=h:1"), -1);
}

TEST(CounterMetricsDeathTest, MalformedQualifierEndsTheProcessBeforeTheMapIsTouched) {
  DynamicQualifiedCounterMetric counter("/test/qualified", "");
  // EXPECT_DEATH runs the statement in a child process, so the counter here stays usable for the
  // second check. The part "b" has no "=", which fails the check; the text is a pattern matched
  // against the error output.
  EXPECT_DEATH(counter.IncrementBy("a=1,b", 1), "Assertion has failed qualifier.find");
  EXPECT_DEATH(counter.Get("stream_type=1"), "Assertion has failed source_name.find");
}

}  // namespace
}  // namespace velmora
