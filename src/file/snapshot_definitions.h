#pragma once

// The snapshotted files' metrics.  They are defined in one unit with the
// sequential windows' tunables and metrics (sequential_window.cc), after
// them, so that the program creates them in that order and each name is
// registered once.

#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"

namespace velmora::snapshot_definitions {

// One sample per move of a frozen file's unwritten data to its new overlay.
extern LatencyHistogramMetric cache_transfer_latency;
// One sample per switch to a new overlay.
extern LatencyHistogramMetric overlay_add_latency;
// Reads that left blocks unmarked in the overlay.
extern CounterMetric read_misses;
// Partial-block writes that copied a block into the overlay.
extern CounterMetric write_copy_to_overlay;

}  // namespace velmora::snapshot_definitions
