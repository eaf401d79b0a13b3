#pragma once

// The process-wide statics of the low-level adapter, defined once here, in
// this order, and updated by every part of the adapter (and, for
// "/client/application_errors", by the path adapter too).  No other unit
// defines them again.

#include <cstdint>

#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/string_metrics.h"

namespace velmora::lowlevel {

// "/client/platform_bugs": nothing sets it; exported as an empty text.
extern StringMetric platform_bugs;
// "/client/application_errors": unexpected failures passed to an
// application (the exception boundary).
extern CounterMetric application_errors;
// The root directory's file id.
inline constexpr uint64_t kRootDirectoryId = 1;
// "/client/readdir/size": entries fetched by one readdir call; nothing
// records into it yet.
extern HistogramMetric readdir_size;
// "/client/readdir/backward_seek", "/client/readdir/forward_seek": an
// incremental listing continued from a lower or higher offset.
extern CounterMetric readdir_backward_seek;
extern CounterMetric readdir_forward_seek;
// "/lowlevel/stale_filehandle_ops": ENOENT turned into ESTALE for an inode
// the kernel still holds.
extern CounterMetric stale_filehandle_ops;
// "/lowlevel/lookup_count_table_size": entries of the lookup-count tables,
// with their maximum.
extern GaugeMetricWithStats lookup_count_table_size;
// "/lowlevel/open/latency", "/lowlevel/release/latency".
extern LatencyHistogramMetric open_latency;
extern LatencyHistogramMetric release_latency;
// "/client/lowlevel/nlookup_mismatch": by how much the kernel released more
// lookups than the adapter counted.
extern HistogramMetric nlookup_mismatch;
// "/lowlevel/inode_revalidation", "/lowlevel/inode_revalidation_failure":
// revalidations after ESTALE, and the failed ones.
extern CounterMetric inode_revalidation;
extern CounterMetric inode_revalidation_failure;

}  // namespace velmora::lowlevel
