#pragma once

// The metric kinds, in one include for the code that declares metrics:
//
//   static CounterMetric retries("/client/retries", "Retried requests.");
//   static LatencyHistogramMetric read_latency("/client/read_latency", "Read
//   time.");
//   ...
//   retries.Increment();
//   LatencyHistogramMetric::ScopeTimer timer(&read_latency);
//
// The keyed array and map families are in metrics/metric-inl.h, the registry
// in metrics/metric_registry.h.

#include "metrics/counter_metrics.h"     // IWYU pragma: export
#include "metrics/histogram_metric.h"    // IWYU pragma: export
#include "metrics/metric_base.h"         // IWYU pragma: export
#include "metrics/metric_note_filter.h"  // IWYU pragma: export
#include "metrics/string_metrics.h"      // IWYU pragma: export
