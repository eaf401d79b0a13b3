/*
 * Tests use this to tie a global constant to an object's lifetime and to take by-value copies of
 * what GetData appends.
 */
#pragma once

// Helpers for the metric tests: switching "disable_metrics" for a scope and
// reading a metric's samples.

#include <gtest/gtest.h>

#include "base/Metrics.pb.h"
#include "base/global_constant.h"
#include "metrics/metric_base.h"

namespace velmora::testing_support {

// The destructor writes "false" rather than the earlier value, so scopes must not nest: the end of
// an inner one would clear the constant for the outer one too.
class ScopedMetricsDisabled {
 public:
  ScopedMetricsDisabled() { EXPECT_TRUE(SetGlobalConstant("disable_metrics", "true")); }
  ~ScopedMetricsDisabled() { EXPECT_TRUE(SetGlobalConstant("disable_metrics", "false")); }
  ScopedMetricsDisabled(const ScopedMetricsDisabled&) = delete;
  ScopedMetricsDisabled& operator=(const ScopedMetricsDisabled&) = delete;
};

inline metrics::MetricStream SamplesOf(const Metric& metric) {
  metrics::MetricStream stream;
  metric.GetData(&stream);
  return stream;
}

inline std::vector<std::string> QualifiersOf(const metrics::ValueSample& sample) {
  return {sample.qualifier().begin(), sample.qualifier().end()};
}

}  // namespace velmora::testing_support
