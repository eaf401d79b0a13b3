#pragma once

// The metrics and the feature flag of the open-file table, defined once in
// open_file_table_definitions.cc.  Internal to the table's sources.

#include <string>

#include "base/feature_flag.h"
#include "metrics/metric-inl.h"
#include "metrics/metric.h"

namespace velmora::internal {

// Recorded by OpenFileInfo::Close.
extern LatencyHistogramMetric oft_file_kept_open_duration;
extern CounterMetric oft_closed_file_without_io;
// Counted by the process-name resolution.
extern CounterMetric oft_access_by_updatedb;

// The top resource consumers of the analysis pass, keyed by "volume-uuid",
// "user", "process", "directory" and "file".
extern GaugeMapMetric<std::string, 5> oft_top_iops;
extern GaugeMapMetric<std::string, 5> oft_top_throughput;
extern GaugeMapMetric<std::string, 5> oft_top_creates;
extern GaugeMapMetric<std::string, 5> oft_top_opens;
extern GaugeMapMetric<std::string, 5> oft_top_deletes;
extern GaugeMapMetric<std::string, 5> oft_top_stats;
extern GaugeMapMetric<std::string, 5> oft_top_readdir;

// Processes of batch jobs are named after their job.
extern FeatureFlag oft_job_id_aggregation;

}  // namespace velmora::internal
