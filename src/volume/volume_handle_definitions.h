#pragma once

// The tunables and metrics of open volumes (their open-file tables,
// renewals and deferred write-back), defined once in
// volume_handle_definitions.cc in the order the program creates them.  Each
// is a process-wide static registered before main runs and destroyed at exit
// in reverse order; every volume reads the tunables at each use.

#include <cstdint>

#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"

namespace velmora::volume_handle_definitions {

extern GlobalConstant<int32_t> lazy_close_gc_interval_ms;
extern GlobalConstant<int32_t> unused_file_close_timeout_s;
extern GlobalConstant<bool> disable_file_pre_open;
extern GlobalConstant<int32_t> async_flush_threads;
extern GlobalConstant<int32_t> async_flush_file_limit;
extern GlobalConstant<int32_t> async_flush_bytes_limit;
// -1: staged with deferred write-back; 0: never; 1: always.
extern GlobalConstant<int32_t> force_staged_files;
extern GlobalConstant<int32_t> periodic_volume_tasks_interval_s;
extern GaugeMetric deferred_writeback_files_in_flight;
extern GaugeMetric deferred_writeback_bytes_in_flight;
extern LatencyHistogramMetric deferred_writeback_backlog;
extern CounterMetric blocked_waiting_for_writes_in_flight;
extern CounterMetric concurrent_rename_path_map_collision;
extern GaugeMetric current_blocked_waiting_for_writes_in_flight;
extern GaugeMetric current_blocked_waiting_for_close;
extern CounterMetric blocked_waiting_for_close;
extern CounterMetric reopen_invalid_signature;
extern CounterMetric reopen_invalid_signature_failures;

// The effective volume configuration is asked for again only when the last
// answer is at least this old.
inline constexpr int64_t kConfigurationRefreshAgeS = 60;

}  // namespace velmora::volume_handle_definitions
