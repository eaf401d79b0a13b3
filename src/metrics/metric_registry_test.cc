/*
 * Exercises the registry together with real metric kinds, the name and qualifier helpers and the
 * note filters. The registry is one object for the whole process, so the tests work under names of
 * their own and rely on scopes to take metrics and qualifiers out again before the next check.
 * Input that ends the process is tried in death tests, where a child process dies and the parent
 * compares its error output with a pattern.
 */
#include "metrics/metric_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Metrics.pb.h"
#include "metrics/metric.h"
#include "metrics/metric_test_util.h"
#include "tests/support/metric_lookup.h"
#include "util/logging.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ScopedMetricsDisabled;

// Lists the registered names that start with prefix, in map order, so metrics that other code in
// the process has registered do not disturb the expectations. It also checks that each listed key
// equals the name its metric reports.
std::vector<std::string> RegisteredNames(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& [name, metric] : MetricRegistry::Get().GetMetrics()) {
    if (name.rfind(prefix, 0) == 0) {
      names.push_back(name);
      EXPECT_EQ(metric->name(), name);
    }
  }
  return names;
}

TEST(MetricRegistryTest, MetricsAreRegisteredForTheirLifetimeInByteOrder) {
  {
    CounterMetric underscore("/registry_test/a_b", "after the slash");
    GaugeMetric slash("/registry_test/a/b", "before the underscore");
    auto dynamic = std::make_unique<CounterMetric>("/registry_test/dynamic", "");
    // '/' (0x2F) sorts before '_' (0x5F), so a/b comes first although a_b was registered before
    // it.
    EXPECT_THAT(RegisteredNames("/registry_test/"),
                ElementsAre("/registry_test/a/b", "/registry_test/a_b", "/registry_test/dynamic"));
    dynamic.reset();
    EXPECT_THAT(RegisteredNames("/registry_test/"),
                ElementsAre("/registry_test/a/b", "/registry_test/a_b"));
  }
  EXPECT_THAT(RegisteredNames("/registry_test/"), ElementsAre());
  // A freed name may be taken again.
  CounterMetric again("/registry_test/a_b", "");
  EXPECT_THAT(RegisteredNames("/registry_test/"), ElementsAre("/registry_test/a_b"));
}

TEST(MetricRegistryTest, DescriptionCarriesNameTypeAndUnit) {
  GaugeMetric gauge("/registry_test/described", "help text", kMetricUnitNone, {});
  const metrics::MetricDescription description = gauge.GetDescription();
  EXPECT_EQ(description.name(), "/registry_test/described");
  EXPECT_TRUE(description.has_value_type());
  EXPECT_EQ(description.value_type(), metrics::MetricDescription::GAUGE);
  // NO_UNIT has the value 0, which a reader could not tell from an unset field by value alone; the
  // presence bit is therefore checked separately.
  EXPECT_TRUE(description.has_unit());
  EXPECT_EQ(description.unit(), metrics::MetricDescription::NO_UNIT);
  // The retired free-text field stays absent: the help text is not exported.
  const auto* obsolete =
      description.GetDescriptor()->FindFieldByName("OBSOLETE_metric_description");
  // Must stop the test here, because HasField below needs a valid field descriptor.
  ASSERT_NE(obsolete, nullptr);
  EXPECT_FALSE(description.GetReflection()->HasField(description, obsolete));
  EXPECT_EQ(gauge.description(), "help text");
}

TEST(MetricRegistryTest, ResetAllResetsEveryMetricUnlessMetricsAreDisabled) {
  CounterMetric counter("/registry_test/reset/counter", "");
  HistogramMetric histogram("/registry_test/reset/histogram", "", kMetricUnitNone, {0, 10});
  counter.IncrementBy(4);
  // 12 lies beyond the last bound, 10, and is counted in bucket 1.
  histogram.AddSample(12, 1);
  {
    ScopedMetricsDisabled disabled;
    // The walk still reaches both metrics, but their Reset does nothing while the switch is set,
    // so 4 and 1 survive. The same call after the scope clears them.
    MetricRegistry::Get().ResetAll();
    EXPECT_EQ(counter.Value(), 4);
    EXPECT_EQ(histogram.BucketCount(1), 1);
  }
  MetricRegistry::Get().ResetAll();
  EXPECT_EQ(counter.Value(), 0);
  EXPECT_EQ(histogram.BucketCount(1), 0);
  EXPECT_EQ(histogram.SampleSum(), 0);
}

TEST(MetricRegistryTest, GlobalQualifiersKeepTheirFirstValueInKeyOrder) {
  MetricRegistry& registry = MetricRegistry::Get();
  {
    ScopedGlobalQualifiers scope;
    registry.InsertStringPair("service-uuid", "s1");
    registry.InsertStringPair("hostname", "host-a");
    registry.InsertStringPair("client-uuid", "c1");
    // The key is present by now, so this insert is ignored and host-a stays.
    registry.InsertStringPair("hostname", "host-b");
    EXPECT_THAT(registry.GetGlobalQualifiers(),
                ElementsAre("client-uuid=c1", "hostname=host-a", "service-uuid=s1"));
  }
  // The scope took them out again; the next ones are new.
  EXPECT_THAT(registry.GetGlobalQualifiers(), ElementsAre());
  {
    ScopedGlobalQualifiers scope;
    registry.InsertStringPair("hostname", "host-b");
    // Had the earlier hostname entry survived its scope, this would still read host-a, since an
    // insert does not replace a value.
    EXPECT_THAT(registry.GetGlobalQualifiers(), ElementsAre("hostname=host-b"));
  }
  EXPECT_THAT(registry.GetGlobalQualifiers(), ElementsAre());
}

// Metrics created and destroyed at run time (per connection, per pool) while
// readers walk the registry: under AddressSanitizer a walk that reached a
// destroyed metric would fail the test.
TEST(MetricRegistryTest, WalksNeverReachDestroyedMetrics) {
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    for (int i = 0; i < 2000; ++i) {
      // Both names are reused in every round, so each round also depends on the destructors of the
      // previous one having freed them; a name still taken would abort the process.
      CounterMetric counter("/registry_test/churn/counter", "");
      HistogramMetric histogram("/registry_test/churn/histogram", "", kMetricUnitBytes,
                                DefaultSizeBucketsBytes());
      counter.Increment();
      histogram.AddSample(i, 1);
    }
    // Set after the last pair of metrics is gone, so the walks below overlap the whole churn once
    // they have started.
    stop = true;
  });
  int64_t walks = 0;
  while (!stop) {
    MetricRegistry::Get().WalkMetrics([](Metric* metric) {
      // The results are dropped on purpose: what matters is that the calls read the metric's own
      // fields while the other thread tries to destroy it.
      metric->GetTextValues();
      metric->GetHtmlValues();
      // GetData appends, so a fresh stream for each metric keeps the walk from piling up samples.
      metrics::MetricStream stream;
      metric->GetData(&stream);
    });
    ++walks;
  }
  churn.join();
  // Without at least one walk the test would have shown nothing.
  EXPECT_GT(walks, 0);
}

TEST(MetricNamesTest, SanitizedNamesRegister) {
  const struct {
    const char* raw;
    const char* sanitized;
  } cases[] = {
      {"/net/eth0-backup/rx", "/net/eth0_backup/rx"},
      {"/net/ib0.8001:x y", "/net/ib0_8001_x_y"},
      {"/client/plain_name/2", "/client/plain_name/2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeMetricName(c.raw), c.sanitized);
    // Registration repeats the name checks, so a '-' left in the name would end the process here.
    // The counter goes away at the end of each iteration.
    CounterMetric counter(SanitizeMetricName(c.raw), "");
    EXPECT_EQ(counter.name(), c.sanitized);
  }
}

TEST(QualifierTest, WellFormedQualifiersPass) {
  for (const char* qualifier :
       {"volume-uuid=1", "a=1,b=2", "a=1,", "stream-type=x_y", "url=http://h/p?q", "a="}) {
    // Returning at all is the success. The characters '_', '/' and ':' are forbidden in keys but
    // allowed in values, as in x_y and the URL, and a value may be empty, as in "a=".
    ValidateQualifiers(qualifier);
  }
  EXPECT_THAT(SplitQualifiers("a=1,"), ElementsAre("a=1"));
  // Just a final empty item is dropped. One in the middle stays, and an empty string yields one
  // empty item; both then fail validation for want of a '='.
  EXPECT_THAT(SplitQualifiers("a=1,,b=2"), ElementsAre("a=1", "", "b=2"));
  EXPECT_THAT(SplitQualifiers(""), ElementsAre(""));
}

TEST(QualifierTest, OutsideValuesAreSanitizedIntoOneItem) {
  EXPECT_EQ(SanitizeQualifierValue("a,b=c"), "a_b_c");
  // Left as it is, the comma would start a second item, "2", which has no '=' and would end the
  // process in ValidateQualifiers.
  const std::string qualifier = MakeQualifier("url", "http://h/p?x=1,2");
  EXPECT_EQ(qualifier, "url=http://h/p?x_1_2");
  ValidateQualifiers(qualifier);
  DynamicQualifiedCounterMetric counter("/registry_test/qualified_outside", "");
  // Unsanitised, this value would add a second item, evil=1. With ',' and '=' replaced, the count
  // lands under the single item rpc-target=host_evil_1.
  counter.IncrementBy(MakeQualifier("rpc-target", "host,evil=1"), 1);
  EXPECT_EQ(counter.Get("rpc-target=host_evil_1"), 1);
}

TEST(QualifierDeathTest, MalformedQualifiersEndTheProcess) {
  // The expected text is a regular expression, hence the doubled backslashes before the
  // parentheses.
  EXPECT_DEATH(ValidateQualifiers("novalue"),
               "Assertion has failed qualifier.find\\('='\\) != "
               "std::string::npos: novalue");
  EXPECT_DEATH(ValidateQualifiers("a=1,,b=2"), "Assertion has failed qualifier.find");
  EXPECT_DEATH(ValidateQualifiers(""), "Assertion has failed qualifier.find");
  // The message ends with the failing item, x, not with the whole qualifier string.
  EXPECT_DEATH(ValidateQualifiers("a=1,x,y=2"), "qualifier.find\\('='\\) != std::string::npos: x");
  // This item has its '=', so it passes the first check and fails on the '_' in its key.
  EXPECT_DEATH(ValidateQualifiers("volume_uuid=1"),
               "Assertion has failed source_name.find\\(\"_\"\\) == std::string::npos: "
               "volume_uuid");
  EXPECT_DEATH(ValidatePrometheusLabelName("a/b"),
               "source_name.find\\(\"/\"\\) == std::string::npos: a/b");
  EXPECT_DEATH(ValidatePrometheusLabelName("a:b"),
               "source_name.find\\(\":\"\\) == std::string::npos: a:b");
}

TEST(MetricRegistryDeathTest, InvalidNamesEndTheProcess) {
  EXPECT_DEATH(CounterMetric("", ""), "Assertion has failed !metric->name\\(\\).empty\\(\\): ");
  EXPECT_DEATH(CounterMetric("client/x", ""),
               "Assertion has failed metric->name\\(\\)\\[0\\] == '/': client/x");
  EXPECT_DEATH(CounterMetric("/client/a-b", ""),
               "Assertion has failed metric->name\\(\\).find\\(\"-\"\\) == "
               "std::string::npos: "
               "/client/a-b");
}

TEST(MetricRegistryDeathTest, DuplicateNamePrintsTheStackAndAborts) {
  // Made before the child process runs its statement, so the gauge there meets a taken name. The
  // clash is by name alone; the two kinds differ.
  CounterMetric first("/registry_test/duplicate", "");
  EXPECT_EXIT(
      {
        // The report goes to standard output; route it where the check reads.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        GaugeMetric second("/registry_test/duplicate", "");
      },
      ::testing::KilledBySignal(SIGABRT),
      "Metric /registry_test/duplicate was already registered\n");
}

TEST(MetricNoteFilterTest, LimitsAndNoteTexts) {
  // With limit 0, any value other than 0 gives a note, which suits counters of errors.
  const MetricUpperLimit upper(kLogLevel_ERROR, 0);
  EXPECT_EQ(upper.NoteForValue(0, ""), MetricNote{});
  EXPECT_EQ(upper.NoteForValue(3, ""),
            (MetricNote{kLogLevel_ERROR, "Value above limit of 0 current value: 3"}));
  EXPECT_EQ(upper.NoteForValue(2, "ALIVE"),
            (MetricNote{kLogLevel_ERROR, "Value above limit of 0 current value: ALIVE=2"}));
  const MetricUpperLimit five_seconds(kLogLevel_WARNING, 5000000000);
  // A range that starts exactly at the limit is not wholly above it, so there is no note.
  EXPECT_EQ(five_seconds.NoteForRange(5000000000, 10000000000, ""), MetricNote{});
  EXPECT_EQ(five_seconds.NoteForRange(10000000000, 20000000000, "q"),
            (MetricNote{kLogLevel_WARNING,
                        "Value above limit of 5000000000 current value: q=(10000000000;"
                        "20000000000)"}));
  const MetricLowerLimit lower(kLogLevel_INFO, 10);
  EXPECT_EQ(lower.NoteForValue(3, ""),
            (MetricNote{kLogLevel_INFO, "Value below limit of 10 current value: 3"}));
  EXPECT_EQ(lower.NoteForValue(10, ""), MetricNote{});
  EXPECT_EQ(lower.NoteForRange(0, 9, ""),
            (MetricNote{kLogLevel_INFO, "Value below limit of 10 current value: (0;9)"}));
  // This range straddles the limit: 5 is below 10 but 11 is not, so it does not count as outside.
  EXPECT_EQ(lower.NoteForRange(5, 11, ""), MetricNote{});
  // Negative values reach filters as their two's-complement unsigned value.
  EXPECT_EQ(upper.NoteForValue(static_cast<uint64_t>(int64_t{-2}), "").text,
            "Value above limit of 0 current value: 18446744073709551614");
}

}  // namespace
}  // namespace velmora
