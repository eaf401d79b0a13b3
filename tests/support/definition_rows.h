#pragma once

// Lookups for the tests that check a component's definitions (tunables and
// metrics) against a table of what the program must register.

#include <string>
#include <vector>

#include "base/global_constant.h"
#include "metrics/metric_base.h"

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

}  // namespace velmora::testing_support
