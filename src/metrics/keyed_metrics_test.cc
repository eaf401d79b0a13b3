/*
 * Pins down what the array and map metric families render as text, HTML and samples, and how they
 * behave on reset, under concurrent updates and while metrics are disabled. The fixture's tests
 * run on a fake clock, so that sample timestamps can be compared exactly. Two of them run real
 * threads, one to show that no array update is lost and one to show that a map's content is
 * replaced in one step. The death tests at the end use no fixture and check the messages of fatal
 * misuse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Metrics.pb.h"
#include "metrics/metric-inl.h"
#include "metrics/metric_note_filter.h"
#include "metrics/metric_test_util.h"
#include "time/clock.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::QualifiersOf;
using testing_support::SamplesOf;
using testing_support::ScopedMetricsDisabled;

constexpr const char* kConnectionStates[6] = {"INITIALIZED",    "CONNECTING", "ALIVE",
                                              "WAIT_FOR_CLOSE", "CLOSED",     "WAIT_FOR_RECONNECT"};
constexpr const char* kPatterns[4] = {"undecided", "random", "expecting sequential", "sequential"};
constexpr const char* kPool[1] = {"pool"};
constexpr const char* kTopLabels[5] = {"volume-uuid", "user", "process", "directory", "file"};

// Fixes the time at 99 ms before each test; the samples' timestamps are compared with that number.
// The fake clock is taken down after each test, so that none inherits another's time.
class KeyedMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(99);
  }
  void TearDown() override { FakeClock::Shutdown(); }
};

TEST_F(KeyedMetricsTest, ArrayRendersEveryKeyInEachForm) {
  CounterArrayMetric<6> states("/test/states", "", kConnectionStates);
  EXPECT_EQ(states.value_type(), kMetricValueTypeCounter);
  EXPECT_EQ(states.unit(), kMetricUnitNone);
  for (int i = 0; i < 3; ++i) {
    // Key 2 is ALIVE in kConnectionStates, so three increments must show up under that label
    // alone.
    states.Increment(2);
  }
  EXPECT_THAT(states.GetTextValues(),
              ElementsAre(MetricTextValue{"/test/states",
                                          "INITIALIZED=0 CONNECTING=0 ALIVE=3 WAIT_FOR_CLOSE=0 "
                                          "CLOSED=0 WAIT_FOR_RECONNECT=0 "}));
  EXPECT_THAT(states.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{false, "/test/states",
                                          "<table><tr><td>key=ALIVE</td><td>3</td></tr></table>"}));
  const metrics::MetricStream stream = SamplesOf(states);
  ASSERT_EQ(stream.sample_size(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_THAT(QualifiersOf(stream.sample(i)), ElementsAre(kConnectionStates[i]));
    EXPECT_EQ(stream.sample(i).double_value(), i == 2 ? 3.0 : 0.0);
    EXPECT_EQ(stream.sample(i).timestamp_millis(), 99);
    EXPECT_FALSE(stream.sample(i).has_text_value());
  }
  states.Reset();
  EXPECT_EQ(states.Value(2), 0);
  // The HTML form drops zero keys and so shrinks to an empty table after the reset, while the
  // sample form still has one sample per key, six in all.
  EXPECT_THAT(states.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{false, "/test/states", "<table></table>"}));
  EXPECT_EQ(SamplesOf(states).sample_size(), 6);
}

TEST_F(KeyedMetricsTest, ArrayTextKeepsLabelsWithBlanks) {
  CounterArrayMetric<4> patterns("/test/patterns", "", kPatterns);
  patterns.IncrementBy(1, 12);
  patterns.IncrementBy(3, 3);
  // "expecting sequential" has a blank inside, the same character that ends each entry, so the
  // text can't be split at blanks to get the entries back.
  EXPECT_EQ(patterns.GetTextValues()[0].value,
            "undecided=0 random=12 expecting sequential=0 sequential=3 ");
}

TEST_F(KeyedMetricsTest, GaugeArrayGoesDownAndResetsToZero) {
  GaugeArrayMetric<6> states("/test/states", "", kConnectionStates);
  EXPECT_EQ(states.value_type(), kMetricValueTypeGauge);
  states.Increment(1);
  states.Increment(1);
  states.IncrementBy(1, -1);
  // Nothing stops at zero: a key that has never been raised goes to -1.
  states.IncrementBy(4, -1);
  EXPECT_EQ(states.Value(1), 1);
  EXPECT_EQ(states.Value(4), -1);
  // Key 1 stands at 1 (two up, one down), so the move leaves 0 there and brings key 3 from 0 to 1.
  states.Move(1, 3);
  EXPECT_EQ(states.Value(1), 0);
  EXPECT_EQ(states.Value(3), 1);
  states.Reset();
  EXPECT_EQ(states.Value(1), 0);
  EXPECT_EQ(states.Value(3), 0);
  EXPECT_EQ(states.Value(4), 0);
}

TEST_F(KeyedMetricsTest, ArrayNotesNameTheKey) {
  // The metric deletes its filters in its destructor, hence the plain `new` without a matching
  // delete.
  GaugeArrayMetric<6> states("/test/states", "", kConnectionStates,
                             {new MetricUpperLimit(kLogLevel_ERROR, 0)});
  states.IncrementBy(2, 2);
  states.IncrementBy(4, 1);
  // The limit of 0 must be exceeded, not just reached: the four keys still at 0 give no note, and
  // the other two come in key order, each note naming its key and value.
  EXPECT_THAT(
      states.EvaluateNotes(),
      ElementsAre(MetricNote{kLogLevel_ERROR, "Value above limit of 0 current value: ALIVE=2"},
                  MetricNote{kLogLevel_ERROR, "Value above limit of 0 current value: CLOSED=1"}));
}

TEST_F(KeyedMetricsTest, ArrayUpdatesFromManyThreadsAreAllCounted) {
  CounterArrayMetric<4> patterns("/test/patterns", "", kPatterns);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&patterns, t] {
      for (int i = 0; i < 5000; ++i) {
        patterns.Increment(t);
        // Every thread also hits key 0, to make them collide on one key. Thread 0 adds to it twice
        // per pass: 4 * 5000 from this line plus 5000 from the line above make 25000.
        patterns.Increment(0);
      }
    });
  }
  for (std::thread& thread : threads) {
    // Joining first means that all additions are finished before the sums are read.
    thread.join();
  }
  EXPECT_EQ(patterns.Value(0), 25000);
  EXPECT_EQ(patterns.Value(3), 5000);
}

TEST_F(KeyedMetricsTest, GaugeMapRendersInKeyOrderAndKeepsEntriesOnReset) {
  GaugeMapMetric<std::string, 1> pools("/test/in_queue", "", kMetricValueTypeGauge, kMetricUnitNone,
                                       kPool);
  // "b" goes in before "a" on purpose: the output must follow key order, not the order of
  // insertion.
  pools.IncrementBy({"b"}, 1);
  pools.IncrementBy({"a"}, 2);
  pools.Increment({"nbtimer"});
  // Back at 0, the entry stays in the map and is rendered in every form, unlike a zero key of an
  // array, which has no HTML row.
  pools.IncrementBy({"nbtimer"}, -1);
  EXPECT_THAT(pools.GetTextValues(),
              ElementsAre(MetricTextValue{"/test/in_queue", "pool:a=2 pool:b=1 pool:nbtimer=0 "}));
  EXPECT_THAT(pools.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{false, "/test/in_queue",
                                          "<table><tr><td>pool=a</td><td>2</td></tr>"
                                          "<tr><td>pool=b</td><td>1</td></tr>"
                                          "<tr><td>pool=nbtimer</td><td>0</td></tr></table>"}));
  const metrics::MetricStream stream = SamplesOf(pools);
  ASSERT_EQ(stream.sample_size(), 3);
  EXPECT_THAT(QualifiersOf(stream.sample(0)), ElementsAre("pool=a"));
  EXPECT_EQ(stream.sample(0).double_value(), 2.0);
  EXPECT_THAT(QualifiersOf(stream.sample(1)), ElementsAre("pool=b"));
  EXPECT_EQ(stream.sample(1).timestamp_millis(), 99);
  EXPECT_THAT(pools.EvaluateNotes(), IsEmpty());
  // A gauge map overrides Reset with an empty body, so both values must survive it.
  pools.Reset();
  EXPECT_EQ(pools.Get({"a"}), 2);
  EXPECT_EQ(pools.Get({"b"}), 1);
}

TEST_F(KeyedMetricsTest, CounterMapForgetsItsEntriesOnReset) {
  CounterMapMetric<std::string, 1> counts("/test/counts", "", kMetricValueTypeCounter,
                                          kMetricUnitNone, kPool);
  counts.Increment({"x"});
  counts.Reset();
  // The metric still returns one text under its name, with nothing in it, rather than no text at
  // all.
  EXPECT_THAT(counts.GetTextValues(), ElementsAre(MetricTextValue{"/test/counts", ""}));
  EXPECT_THAT(counts.GetHtmlValues(),
              ElementsAre(MetricHtmlValue{false, "/test/counts", "<table></table>"}));
  EXPECT_EQ(SamplesOf(counts).sample_size(), 0);
}

TEST_F(KeyedMetricsTest, MapKeysFromOutsideAreEscapedAndEmptyComponentsLeftOutOfSamples) {
  GaugeMapMetric<std::string, 5> top("/client/top_throughput", "", kMetricValueTypeGauge,
                                     kMetricUnitBytes, kTopLabels);
  EXPECT_EQ(top.unit(), kMetricUnitBytes);
  // The third component is empty and the last holds both "," and "=". HTML and text keep the empty
  // one as "process=" and "process:", the samples leave it out, and only the HTML form changes
  // "<", ">" and "&".
  top.IncrementBy({"vol", "<img src=x>", "", "/d&d", "f,1=2"}, 7);
  top.IncrementBy({"", "", "", "", ""}, 1);
  EXPECT_THAT(top.GetHtmlValues()[0].value,
              ::testing::HasSubstr("<tr><td>volume-uuid=vol,user=&lt;img src=x&gt;,process=,"
                                   "directory=/d&amp;d,file=f,1=2</td><td>7</td></tr>"));
  EXPECT_THAT(top.GetTextValues()[0].value,
              ::testing::HasSubstr("volume-uuid:vol,user:<img src=x>,process:,directory:/d&d,"
                                   "file:f,1=2=7 "));
  const metrics::MetricStream stream = SamplesOf(top);
  ASSERT_EQ(stream.sample_size(), 2);
  EXPECT_THAT(QualifiersOf(stream.sample(0)), IsEmpty());  // the all-empty key sorts first
  EXPECT_EQ(stream.sample(0).double_value(), 1.0);
  EXPECT_THAT(QualifiersOf(stream.sample(1)),
              ElementsAre("volume-uuid=vol", "user=<img src=x>", "directory=/d&d", "file=f,1=2"));
}

TEST_F(KeyedMetricsTest, GaugeMapReplaceAllSwapsTheWholeList) {
  GaugeMapMetric<std::string, 1> top("/test/top", "", kMetricValueTypeGauge, kMetricUnitNone,
                                     kPool);
  top.IncrementBy({"old"}, 3);
  // Given as b, a and rendered as a, b, because the list is copied into a sorted map; "old" must
  // be gone.
  top.ReplaceAll({{{"b"}, 2}, {{"a"}, 1}});
  EXPECT_EQ(top.GetTextValues()[0].value, "pool:a=1 pool:b=2 ");
  top.ReplaceAll({});
  EXPECT_EQ(top.GetTextValues()[0].value, "");
  {
    ScopedMetricsDisabled disabled;
    // The replacement is dropped while metrics are disabled, so the map stays empty. The reader
    // loop below relies on that: until the writer's first round it may meet zero entries, never
    // one.
    top.ReplaceAll({{{"x"}, 9}});
  }
  EXPECT_EQ(top.Get({"x"}), 0);

  // A reader meets either the whole old list or the whole new one: five
  // entries that all carry the same round number.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 1; round <= 2000; ++round) {
      std::vector<std::pair<std::array<std::string, 1>, int64_t>> entries;
      // The keys slide with the round while the values are all equal to it: round 8 writes keys
      // "1" to "5" with value 8, round 9 keys "2" to "6" with value 9. A half-replaced list would
      // show as a wrong count or as two different values.
      for (int i = 0; i < 5; ++i) entries.push_back({{std::to_string(round % 7 + i)}, round});
      top.ReplaceAll(entries);
    }
    done = true;
  });
  int mixed = 0;
  while (!done.load()) {
    const metrics::MetricStream stream = SamplesOf(top);
    // The map is empty until the first round has been written; after that each list has five
    // entries.
    if (stream.sample_size() == 0) continue;
    if (stream.sample_size() != 5) ++mixed;
    for (const auto& sample : stream.sample()) {
      if (sample.double_value() != stream.sample(0).double_value()) ++mixed;
    }
  }
  // The writer uses `top` and `done` by reference, so it must end before they go out of scope.
  writer.join();
  EXPECT_EQ(mixed, 0);
}

TEST_F(KeyedMetricsTest, DisabledMetricsLeaveArraysAndMapsAlone) {
  GaugeArrayMetric<6> states("/test/states", "", kConnectionStates);
  GaugeMapMetric<std::string, 1> gauges("/test/gauges", "", kMetricValueTypeGauge, kMetricUnitNone,
                                        kPool);
  CounterMapMetric<std::string, 1> counts("/test/counts", "", kMetricValueTypeCounter,
                                          kMetricUnitNone, kPool);
  // One unit is counted while metrics are enabled, so that a Move or Reset that took effect below
  // would be visible as a lost 1. `gauges` gets none, to show that a disabled update leaves the
  // value at 0.
  states.Increment(0);
  counts.Increment({"x"});
  {
    ScopedMetricsDisabled disabled;
    states.Increment(0);
    states.IncrementBy(1, 4);
    states.Move(0, 1);
    states.Reset();
    gauges.Increment({"x"});
    counts.Increment({"x"});
    counts.Reset();
  }
  EXPECT_EQ(states.Value(0), 1);
  EXPECT_EQ(states.Value(1), 0);
  EXPECT_EQ(gauges.Get({"x"}), 0);
  EXPECT_EQ(counts.Get({"x"}), 1);
  EXPECT_EQ(states.GetTextValues()[0].value,
            "INITIALIZED=1 CONNECTING=0 ALIVE=0 WAIT_FOR_CLOSE=0 CLOSED=0 WAIT_FOR_RECONNECT=0 ");
}

TEST(KeyedMetricsDeathTest, ArrayKeyOutOfRangeEndsTheProcess) {
  CounterArrayMetric<6> states("/test/states", "", kConnectionStates);
  // The pattern includes the condition as CHECK prints it, so rewording the condition in FailKey
  // breaks this test. 6 is the first key past the end of a six-key array.
  EXPECT_DEATH(states.IncrementBy(6, 1),
               "Assertion has failed key >= 0 && key < S: key out of range: 6 for array metric "
               "of size 6");
  EXPECT_DEATH(states.Increment(-1), "key out of range: -1 for array metric of size 6");
  GaugeArrayMetric<6> gauge("/test/gauge_states", "", kConnectionStates);
  EXPECT_DEATH(gauge.Move(0, 6), "key out of range: 6 for array metric of size 6");
  EXPECT_DEATH(gauge.Move(-1, 0), "key out of range: -1 for array metric of size 6");
  // The key is checked before the switch is asked, so a bad key is fatal even while metrics are
  // disabled.
  ScopedMetricsDisabled disabled;
  EXPECT_DEATH(states.Increment(6), "key out of range: 6");
  EXPECT_DEATH(gauge.Move(6, 0), "key out of range: 6");
}

TEST(KeyedMetricsDeathTest, MapLabelNamesMustBeLabelNames) {
  static constexpr const char* kBad[2] = {"pool", "volume_uuid"};
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // argument. "pool" passes and the underscore in "volume_uuid" is what fails.
  EXPECT_DEATH((GaugeMapMetric<std::string, 2>("/test/bad", "", kMetricValueTypeGauge,
                                               kMetricUnitNone, kBad)),
               "source_name.find\\(\"_\"\\) == std::string::npos: volume_uuid");
}

}  // namespace
}  // namespace velmora
