#pragma once

// The tunables and metrics of the filename-sequence prefetch
// (FilenamePrefetchEngine), each defined once, in
// filename_prefetch_definitions.cc.

#include <cstdint>

#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"

namespace velmora::filename_prefetch_definitions {

extern HistogramMetric file_prefetch_horizons;
extern CounterMetric prefetches_triggered;
extern CounterMetric prefetches_successful;
extern GlobalConstant<int32_t> gc_interval_s;
extern GlobalConstant<int32_t> gc_threshold_s;
extern GlobalConstant<int32_t> too_early_ms;
extern GlobalConstant<int32_t> too_late_ms;

}  // namespace velmora::filename_prefetch_definitions
