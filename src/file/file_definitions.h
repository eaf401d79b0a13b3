#pragma once

// The file layer's tunables, feature flag, metrics and small statics, defined
// once in file_definitions.cc, in the order the program creates them: first
// those of the advisory locks and the external locations, then those of the
// erasure-coded segments, then those of the files and their data objects.  Each is a process-wide static registered
// before main runs and destroyed at exit in reverse order.  The components of
// the layer read the tunables at each use and update the metrics here.

#include <cstdint>
#include <string>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"

namespace velmora::file_definitions {

// Advisory locks.
extern GaugeMetric waiting_for_lock;
extern GaugeMetric waiting_for_local_lock;
extern CounterMetric nr_of_lock_retries;
extern CounterMetric local_lock_conflicts;
extern CounterMetric lock_conflicts;
extern CounterMetric lock_interrupts;
extern GaugeMetric periodic_renews_in_flight;
extern CounterMetric renew_failed_due_conflict;
extern CounterMetric renew_failed_due_rpc_error;
extern CounterMetric block_waiting_for_replay_events;
extern GaugeMetricWithStats block_waiting_for_replay;
extern CounterMetric lost_locks;
extern CounterMetric renew_wait_without_notification;
extern CounterMetric renew_wait_during_canceled_timer;
extern LatencyHistogramMetric renew_wait_timer_scheduled_in;
extern LatencyHistogramMetric time_to_timeout;
extern LatencyHistogramMetric renew_latency;
extern LatencyHistogramMetric setlock_latency;
extern LatencyHistogramMetric unlock_latency;

// The owner suffix of implicit locks.
extern const std::string kImplicitLockOwnerSuffix;

// External locations.
extern LatencyHistogramMetric external_read_latency;
extern DynamicQualifiedCounterMetric external_bytes_read;
extern DynamicQualifiedCounterMetric external_read_operations;
extern DynamicQualifiedCounterMetric external_curl_error_codes;
extern DynamicQualifiedCounterMetric external_connect_errors;
extern DynamicQualifiedCounterMetric external_ssl_errors;
extern DynamicQualifiedCounterMetric external_http_status_code;
extern DynamicQualifiedCounterMetric external_access_forbidden;

// What the external-location reader looks for in an answer, and the key of
// its location qualifier.
extern const std::string kHeaderNameSeparator;
extern const std::string kContentLengthHeader;
extern const std::string kExternalLocationIdQualifier;

// Erasure-coded segments: commits, state retrieval, coding rows and their
// write-back, writes, reads and recovery.
extern CounterMetric recovered_objects;
extern CounterMetric partial_ec_commits;
extern CounterMetric failed_ec_commits;
extern CounterMetric retried_ec_commits;
extern CounterMetric restored_segments;
extern CounterMetric catchedup_segments;
extern CounterMetric catchedup_segments_fails;
// Pieces of coded writes that were durable (direct or sync) or came after
// the segment's first sync.
extern CounterMetric direct_or_sync_ec_writes;
// Asynchronous flush-and-commits started.
extern CounterMetric async_commits_triggered;
// Coded reads given up because more stripes failed than the code tolerates.
extern CounterMetric aborted_reads;
// Failures of the metadata service's size query.
extern CounterMetric error_on_getfile_size;
// The consistency check: checks run, checks that found corrupt stripes,
// repairs that worked and that failed, and stripes too short for the size.
extern CounterMetric consistency_checks_executed;
extern CounterMetric consistency_checks_inconsistency_detected;
extern CounterMetric consistency_checks_repaired;
extern CounterMetric consistency_checks_unable_to_repair;
extern CounterMetric consistency_checks_skip_too_small;
extern CounterMetric consistency_checks_skip_too_large;
extern CounterMetric consistency_checks_found_incomplete_stripe;
// Recommit consistent, ungracefully closed stripes when a lease is taken.
extern GlobalConstant<bool> enable_fix_graceful_closed_on_open;
// The consistency check when a segment is first read or prepared for
// writing: of every row, or only of the rows of a sparse file that miss an
// object commit id.  The other two are listed options that nothing reads.
extern GlobalConstant<bool> enable_ec_consistency_check_on_open;
extern GlobalConstant<bool> enable_ec_consistency_check_of_sparse_files;
extern GlobalConstant<bool> enable_ec_consistency_check_on_first_access;
extern GlobalConstant<bool> enable_ec_repair_inconsistent_stripes;
extern GlobalConstant<int32_t> ec_release_unused_lease_after_s;
// Workers of the "ec_stripes" and "ec_stripes_async" pools, read when they
// are created.
extern GlobalConstant<int32_t> threads_ec_stripes;
extern GlobalConstant<int32_t> threads_ec_async_stripes;
// Files whose time stamp is older than this (seconds) and that show no
// inconsistency are skipped by the consistency check.
extern GlobalConstant<int32_t> install_timestamp_17582_s;
extern GlobalConstant<bool> object_level_ec;
// Latencies of one row's encode and write-back, and of its encode.
extern LatencyHistogramMetric encode_and_writeback_latency_histo;
extern LatencyHistogramMetric ec_encode_latency_histo;
extern LatencyHistogramMetric ec_writeback_latency_histo;
// The latency of one row repair (RecoverRow).
extern LatencyHistogramMetric recover_coding_row_time_histo;
extern CounterMetric recovered_stripes;
extern CounterMetric force_dropped_objects;
// Recoveries of one block range into a caller's buffer, and of block rows.
extern CounterMetric recover_to_buffer_count;
extern CounterMetric recover_row_count;
// Preloads of block rows that a partial overwrite needs.
extern CounterMetric rmw_on_coding_row;
extern CounterMetric conflicting_ec_writes;
// Recoveries that found the stored code inconsistent.
extern CounterMetric inconsistent_erasure_coding;
// Workers of the "ec_coding_rows" pool, read when it is created.
extern GlobalConstant<int32_t> threads_coding_rows;
// Padding blocks of encrypted stripes in the old form (object number 0 in
// the tweak).
extern GlobalConstant<bool> ec_encode_with_legacy_zero_block_encryption;
extern CounterMetric fully_marked_coding_rows_released;
extern CounterMetric overflow_encodes_triggered;
extern GaugeMetric wait_for_coding_row;
extern CounterMetric waited_for_coding_row;
extern GaugeMetricWithStats active_coding_rows;
extern CounterMetric created_coding_rows;
extern CounterMetric wait_for_global_cache;
extern CounterMetric piggybacked_ec_commits;
extern CounterMetric rewrite_to_flushed_uncommitted_row;
extern CounterMetric async_encode_and_writeback;
// Flush-and-commits the periodic write-back started.
extern CounterMetric async_flush_and_commit;
extern GlobalConstant<int32_t> ec_max_idle_secs_before_writeback;
extern GlobalConstant<int32_t> ec_min_idle_secs_before_writeback;
extern GlobalConstant<double> ec_adaptive_writeback_at_cache_usage;
extern GlobalConstant<bool> ec_enable_fast_overwrites;

// Files, handles and data objects.
extern GaugeMetricWithStats current_file_handles;
extern GaugeMetricWithStats current_open_files;
extern CounterMetric reopen_lazily_closed_file;
extern CounterMetric deferred_writeback;
extern CounterMetric object_spanning_writes;
extern CounterMetric object_spanning_reads;
extern CounterMetric inconsistent_filesize;
extern CounterMetric write_operations;
extern CounterMetric write_operations_sync;
extern CounterMetric write_operations_sync_effective;
extern GaugeMetric current_write_sync;
extern GaugeMetric current_write_nonsync;
extern GaugeMetric current_write_undecided;
extern SizeHistogramMetric read_size;
extern LatencyHistogramMetric read_latency;
extern SizeHistogramMetric write_size;
extern LatencyHistogramMetric write_latency;
extern LatencyHistogramMetric sync_latency;
extern CounterMetric poll_file_size;
extern CounterMetric poll_file_size_failed;
extern GaugeMetricWithStats current_open_file_io;

extern GlobalConstant<int32_t> max_open_coding_rows_per_segment;
extern FeatureFlag pattern_detector_ng;
extern GlobalConstant<std::string> archive_file_extensions;
extern GlobalConstant<std::string> prefetch_end_of_file_extensions;
// How long a plain file keeps trying to take its layout lock to adopt a newly
// discovered segment.
constexpr int64_t kReconfigureForNewSegmentTimeoutS = 5;
extern GlobalConstant<int64_t> update_open_file_size_grace_ms;
extern GlobalConstant<int32_t> update_open_file_size_after_stats;
extern GlobalConstant<int64_t> update_open_file_size_interval_ms;
extern GlobalConstant<int32_t> prefetch_on_preopen;
extern GlobalConstant<int64_t> prefetch_size_on_preopen;
extern GlobalConstant<int32_t> threads_segments;
extern GlobalConstant<int32_t> threads_segments_async;
extern GlobalConstant<int32_t> cached_layout_ttl_ms;

}  // namespace velmora::file_definitions
