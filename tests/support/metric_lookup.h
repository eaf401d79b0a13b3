#pragma once

// Reading a process-wide metric by its name in tests:
//
//   EXPECT_EQ(MetricByName<GaugeMetric>("/timer/active")->Value(), 0);
//
// and leaving the registry's global qualifiers as a test found them
// (ScopedGlobalQualifiers).

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"

namespace velmora {

// The registered metric of that name and kind; null (and a test failure)
// when there is none.  For metrics that live until exit.
template <typename MetricKind>
MetricKind* MetricByName(const std::string& name) {
  const auto metrics = MetricRegistry::Get().GetMetrics();
  const auto it = metrics.find(name);
  if (it == metrics.end()) {
    ADD_FAILURE() << "no metric " << name;
    return nullptr;
  }
  auto* metric = dynamic_cast<MetricKind*>(it->second);
  if (metric == nullptr) {
    ADD_FAILURE() << "metric " << name << " is of another kind";
  }
  return metric;
}

// The value of the registered counter of that name.
inline int64_t CounterValue(const std::string& name) {
  return MetricByName<CounterMetric>(name)->Value();
}

// The number of samples a histogram holds, over all its buckets.
inline int64_t SampleCount(const HistogramMetric* histogram) {
  int64_t count = 0;
  for (size_t i = 0; i < histogram->bounds().size(); ++i) {
    count += histogram->BucketCount(i);
  }
  return count;
}

// Removes, at the end of its scope, the global qualifiers ("client-uuid",
// "hostname", "service-uuid", ...) added to the process-wide registry since
// its start.  A qualifier keeps its first value, so one left behind by a test
// would show in the exports of every later test of the process.
class ScopedGlobalQualifiers {
 public:
  ScopedGlobalQualifiers() : before_(Keys()) {}
  ~ScopedGlobalQualifiers() {
    for (const std::string& key : Keys()) {
      if (!before_.contains(key)) MetricRegistry::Get().EraseStringPair(key);
    }
  }
  ScopedGlobalQualifiers(const ScopedGlobalQualifiers&) = delete;
  ScopedGlobalQualifiers& operator=(const ScopedGlobalQualifiers&) = delete;

 private:
  static std::set<std::string> Keys() {
    std::set<std::string> keys;
    for (const std::string& qualifier : MetricRegistry::Get().GetGlobalQualifiers()) {
      keys.insert(qualifier.substr(0, qualifier.find('=')));
    }
    return keys;
  }

  const std::set<std::string> before_;
};

}  // namespace velmora
