#pragma once

// Lookups for the tests that check a component's definitions (tunables and
// metrics) against a table of what the program must register.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "metrics/metric_base.h"
#include "metrics/metric_note_filter.h"

namespace velmora::testing_support {

// The registered tunable of that key; null when there is none.
inline GlobalConstantInterface* FindRegisteredTunable(const std::string& key) {
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->GetName() == key) return constant;
  }
  return nullptr;
}

// The status-page note filters a metric was defined with.
struct MetricNoteFilterPeek : Metric {
  static const std::vector<MetricStatusPageNoteFilter*>& Of(const Metric& metric) {
    return (metric.*&MetricNoteFilterPeek::note_filters)();
  }
};

// One upper-limit note filter of a metric's definition: its log level and
// its limit.
struct UpperLimitNote {
  int level;
  int64_t limit;
};

// Expects the metric's note filters to be exactly `notes`, in order, each
// an upper limit.
inline void ExpectUpperLimitNotes(const Metric& metric, const std::vector<UpperLimitNote>& notes) {
  const auto& filters = MetricNoteFilterPeek::Of(metric);
  ASSERT_EQ(filters.size(), notes.size());
  for (size_t i = 0; i < filters.size(); ++i) {
    EXPECT_NE(dynamic_cast<const MetricUpperLimit*>(filters[i]), nullptr) << i;
    EXPECT_EQ(filters[i]->level(), notes[i].level) << i;
    EXPECT_EQ(filters[i]->text(), "Value above limit of " + std::to_string(notes[i].limit)) << i;
  }
}

}  // namespace velmora::testing_support
