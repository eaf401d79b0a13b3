/*
 * Checks how the three metrics appear through text values, HTML values and the sample stream,
 * which treat unset, empty and special content differently. Each test builds its own metrics and
 * compares what these reads return after an update. The fixture holds a fake clock at 777, so a
 * sample stamped by the metric can be told from one that brings its own time. The death test needs
 * no clock and stays outside the fixture.
 */
#include "metrics/string_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/Metrics.pb.h"
#include "metrics/metric_test_util.h"
#include "time/clock.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::SamplesOf;
using testing_support::ScopedMetricsDisabled;

class StringMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(777);
  }
  void TearDown() override { FakeClock::Shutdown(); }
};

TEST_F(StringMetricsTest, StringMetricCountsAsSetFromItsFirstUpdate) {
  StringMetric text("/test/text", "");
  EXPECT_EQ(text.value_type(), kMetricValueTypeString);
  EXPECT_EQ(text.unit(), kMetricUnitNone);
  EXPECT_THAT(text.GetTextValues(), ElementsAre(MetricTextValue{"/test/text", ""}));
  EXPECT_THAT(text.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{true, "/test/text", "<pre></pre>"}));
  EXPECT_EQ(SamplesOf(text).sample_size(), 0);

  // An empty text still counts as set. Text and HTML output look the same as before, and the
  // stream alone shows the change, going from no sample to one.
  text.Set("");
  EXPECT_THAT(text.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{true, "/test/text", "<pre></pre>"}));
  metrics::MetricStream stream = SamplesOf(text);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_TRUE(stream.sample(0).has_text_value());
  EXPECT_EQ(stream.sample(0).text_value(), "");
  EXPECT_EQ(stream.sample(0).timestamp_millis(), 777);

  text.Append("lib");
  text.Append("fuse3");
  EXPECT_THAT(text.GetTextValues(), ElementsAre(MetricTextValue{"/test/text", "libfuse3"}));
  text.Reset();
  EXPECT_EQ(SamplesOf(text).sample(0).text_value(), "libfuse3");
}

TEST_F(StringMetricsTest, StringsIgnoreTheDisableSwitchAndAreEscapedInHtml) {
  StringMetric text("/test/text", "");
  {
    // Metrics are disabled just for this block, so a metric that obeyed the switch would still be
    // empty when it is read below.
    ScopedMetricsDisabled disabled;
    text.Set("<b>&\"user\"</b>");
  }
  EXPECT_THAT(text.GetTextValues(), ElementsAre(MetricTextValue{"/test/text", "<b>&\"user\"</b>"}));
  EXPECT_THAT(text.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{false, "/test/text",
                                          "<pre>&lt;b&gt;&amp;&quot;user&quot;&lt;/b&gt;</pre>"}));
}

TEST_F(StringMetricsTest, StringSetJoinsItsMembersInOrder) {
  StringSetMetric set("/test/set", "");
  EXPECT_THAT(set.GetHtmlValues(), ElementsAre(MetricHtmlValue{true, "/test/set", "<pre></pre>"}));
  EXPECT_EQ(SamplesOf(set).sample_size(), 0);
  // Inserted as b, a, a, the set keeps one a and sorts it first. The separator tells the reads
  // apart: a bare comma, a comma and newline, or a comma and space.
  set.Insert("b");
  set.Insert("a");
  set.Insert("a");
  EXPECT_THAT(set.GetTextValues(), ElementsAre(MetricTextValue{"/test/set", "a,b"}));
  EXPECT_THAT(set.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{false, "/test/set", "<pre>a,\nb</pre>"}));
  const metrics::MetricStream stream = SamplesOf(set);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_EQ(stream.sample(0).text_value(), "a, b");
  // The character < sorts before a, so the new member must come first, and its escaping must leave
  // the separators alone.
  set.Insert("<i>");
  EXPECT_THAT(set.GetHtmlValues()[0].value, "<pre>&lt;i&gt;,\na,\nb</pre>");
}

TEST_F(StringMetricsTest, CallbackMetricRendersTheCallbacksSample) {
  // The text, HTML and stream reads below each run the callback once, which makes the 3 checked
  // further down; a cached sample would give fewer.
  int calls = 0;
  CallbackMetric number("/test/number", "", [&calls] {
    ++calls;
    metrics::ValueSample sample;
    sample.set_double_value(1.5);
    sample.set_timestamp_millis(42);
    sample.add_qualifier("code=1");
    return sample;
  });
  EXPECT_EQ(number.value_type(), kMetricValueTypeGauge);
  EXPECT_THAT(number.GetTextValues(), ElementsAre(MetricTextValue{"/test/number", "1.500000"}));
  EXPECT_THAT(number.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{false, "/test/number", "1.500000"}));
  const metrics::MetricStream stream = SamplesOf(number);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_EQ(stream.sample(0).timestamp_millis(), 42);
  EXPECT_EQ(stream.sample(0).double_value(), 1.5);
  EXPECT_THAT(stream.sample(0).qualifier(), ElementsAre("code=1"));
  EXPECT_EQ(calls, 3);

  CallbackMetric text("/test/callback_text", "", [] {
    metrics::ValueSample sample;
    sample.set_text_value("<up>");
    return sample;
  });
  EXPECT_THAT(text.GetTextValues(), ElementsAre(MetricTextValue{"/test/callback_text", "<up>"}));
  EXPECT_THAT(text.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{false, "/test/callback_text", "&lt;up&gt;"}));

  // A sample with neither value yields no text or HTML entry, yet the stream still gets one
  // sample, stamped 777 because it carries no time.
  CallbackMetric empty("/test/callback_empty", "", [] { return metrics::ValueSample(); });
  EXPECT_THAT(empty.GetTextValues(), IsEmpty());
  EXPECT_THAT(empty.GetHtmlValues(), IsEmpty());
  const metrics::MetricStream empty_stream = SamplesOf(empty);
  ASSERT_EQ(empty_stream.sample_size(), 1);
  EXPECT_EQ(empty_stream.sample(0).timestamp_millis(), 777);
  EXPECT_FALSE(empty_stream.sample(0).has_double_value());
  EXPECT_FALSE(empty_stream.sample(0).has_text_value());
}

TEST_F(StringMetricsTest, WhatTheCallbackThrowsPassesThrough) {
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not fit Callback.
  CallbackMetric failing("/test/failing", "", []() -> metrics::ValueSample {
    throw std::runtime_error("no time source");
  });
  EXPECT_THROW(failing.GetTextValues(), std::runtime_error);
  metrics::MetricStream stream;
  EXPECT_THROW(failing.GetData(&stream), std::runtime_error);
}

TEST(StringMetricsDeathTest, CallbackMetricNeedsACallback) {
  // nullptr becomes an empty std::function, which must be refused at construction and not at the
  // first read.
  EXPECT_DEATH(CallbackMetric("/test/no_callback", "", nullptr), "Assertion has failed cb_: ");
}

}  // namespace
}  // namespace velmora
