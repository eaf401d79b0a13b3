#pragma once

// The tunables, feature flag and metrics of the inode operations, defined
// once in inode_operations_definitions.cc in the order the program creates
// them.  Each is a process-wide static registered before main runs and
// destroyed at exit in reverse order; the operations of every volume read
// the tunables at each use and update these metrics.

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"

namespace velmora::inode_definitions {

extern GlobalConstant<bool> disable_external_location_io;
extern FeatureFlag deprioritize_readdir;
// Exported as 0: no component keeps an inode mapping table of this name.
extern GaugeMetric lookup_table_size;
// Service reads (lookups, getattr, access, statfs) and writes, each timed
// from the request to its answer.
extern LatencyHistogramMetric read_latency;
extern LatencyHistogramMetric write_latency;
extern CounterMetric lookups;
extern CounterMetric cached_lookups;
extern CounterMetric updates;
extern CounterMetric keep_page_cache_by_policy;
extern CounterMetric keep_page_cache_by_mount_time;
extern CounterMetric keep_page_cache_by_open_time;
extern CounterMetric readdir_cache_hit;
extern CounterMetric readdir_cache_miss;
extern GaugeMetric readdir_prefetch_in_flight;
extern GaugeMetric readdir_prefetch_skipped;
extern CounterMetric readdir_prefetch;
extern CounterMetric readdir_prefetch_cached;
extern CounterMetric getacl_cache_hit;
extern CounterMetric getacl_cache_miss;
// Entries per readdir answer, bucket bounds 0, 2, 4, ..., 1024.
extern HistogramMetric readdir_chunk_size;
extern GlobalConstant<bool> disable_readdir_prefetch;
extern GlobalConstant<bool> force_disable_page_cache;

// The client object's count of statVolume calls, which the file-system
// statistics of every volume update first.
extern CounterMetric stat_volume_calls;

}  // namespace velmora::inode_definitions
