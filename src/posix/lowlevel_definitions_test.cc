// The low-level adapter's statics as the metric pages see them.

#include "posix/lowlevel_definitions.h"

#include <gtest/gtest.h>

#include "tests/support/metric_lookup.h"

namespace velmora {
namespace {

TEST(LowlevelDefinitionsTest, NlookupShortfallsFallIntoTheirBuckets) {
  const HistogramMetric* mismatch =
      MetricByName<HistogramMetric>("/client/lowlevel/nlookup_mismatch");
  ASSERT_EQ(mismatch, &lowlevel::nlookup_mismatch);
  // A shortfall of 1 is a bucket of its own, not the first one; 64 and more
  // share the last.
  EXPECT_EQ(mismatch->BucketIndex(0), 0u);
  EXPECT_EQ(mismatch->BucketIndex(1), 1u);
  EXPECT_EQ(mismatch->BucketIndex(3), 2u);
  EXPECT_EQ(mismatch->BucketIndex(63), 6u);
  EXPECT_EQ(mismatch->BucketIndex(64), 7u);
  EXPECT_EQ(mismatch->BucketIndex(1'000'000), 7u);
  EXPECT_EQ(MetricByName<HistogramMetric>("/client/readdir/size")->BucketIndex(5000), 10u);
}

TEST(LowlevelDefinitionsTest, TheUnusedMetricsAreExportedEmpty) {
  const std::vector<MetricTextValue> bugs =
      MetricByName<StringMetric>("/client/platform_bugs")->GetTextValues();
  ASSERT_EQ(bugs.size(), 1u);
  EXPECT_EQ(bugs[0].value, "");
  const std::vector<MetricTextValue> sizes =
      MetricByName<HistogramMetric>("/client/readdir/size")->GetTextValues();
  ASSERT_EQ(sizes.size(), 11u);
  for (const MetricTextValue& bucket : sizes) {
    EXPECT_EQ(bucket.value, "0") << bucket.name;
  }
}

}  // namespace
}  // namespace velmora
