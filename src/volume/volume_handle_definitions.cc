/*
 * Creates the settings and metrics of the volume code during static initialization, each under the
 * string that the rest of the program and the tests look it up by. A setting carries a default
 * that holds until another value is set, and a metric carries a path and a help text. Some metrics
 * also get a filter from the helper below, which ties them to a log level. Renaming a string
 * breaks lookups such as those in the renewal tests, though the code still compiles.
 */
#include "volume/volume_handle_definitions.h"

#include <vector>

#include "metrics/metric_note_filter.h"
#include "util/logging.h"

namespace velmora::volume_handle_definitions {
namespace {

// Allocates a new filter with limit 0 for each call, so no two metrics share one; the pointer goes
// to the caller and is not kept here.
std::vector<MetricStatusPageNoteFilter*> VolumeNoteAboveZero(int level) {
  return {new MetricUpperLimit(level, 0)};
}

}  // namespace

// In milliseconds, while the timeout below is in seconds. With the defaults a check comes every 10
// s, so a file unused for 30 s is closed about 30 to 40 s after its last use.
GlobalConstant<int32_t> lazy_close_gc_interval_ms(
    "lazy_close_gc_interval_ms", 10000,
    "Interval in millis the garbage collector checks for unused lazily closed files");
GlobalConstant<int32_t> unused_file_close_timeout_s(
    "unused_file_close_timeout_s", 30,
    "The timespan in seconds after that an unsued lazily closed or prefetched file is closed");
GlobalConstant<bool> disable_file_pre_open("disable_file_pre_open", false,
                                           "Disable file pre open feature.");
GlobalConstant<int32_t> async_flush_threads("threads.async_flush", 16,
                                            "Number of threads for the async_flush executor");
GlobalConstant<int32_t> async_flush_file_limit("async_flush_file_limit", 500,
                                               "Number of files that can be flushed asynchronously");
// The default is 2^30 bytes, or 1 GiB. As an int32_t the limit cannot go beyond 2147483647, just
// under 2 GiB.
GlobalConstant<int32_t> async_flush_bytes_limit("async_flush_bytes_limit", 1073741824,
                                                "Limit asynchronous flush to this number of bytes");
GlobalConstant<int32_t> force_staged_files(
    "force_staged_files", -1,
    "Staged files are files that are kept exceeding their natural lifetime dictated by the "
    "existence of FileHandles. -1 = staged files are coupled to deferred writeback,  0 = disable "
    "staged files always,  1 = enable staged files always");
GlobalConstant<int32_t> periodic_volume_tasks_interval_s(
    "periodic_volume_tasks_interval_s", 60, "Interval in seconds to execute periodic volume tasks");
GaugeMetric deferred_writeback_files_in_flight(
    "/file/deferred_writeback/files_in_flight",
    "Current number of files being written back asynchronously", VolumeNoteAboveZero(kLogLevel_DEBUG));
GaugeMetric deferred_writeback_bytes_in_flight(
    "/file/deferred_writeback/bytes_in_flight",
    "Current number of bytes (approx) being written back asynchronously");
LatencyHistogramMetric deferred_writeback_backlog(
    "/file/deferred_writeback/backlog",
    "Histogram of current backlog at time when deferred writeback was scheduled");
CounterMetric blocked_waiting_for_writes_in_flight(
    "/file/deferred_writeback/blocked_waiting_for_writes_in_flight",
    "Number of times an application was blocked during close waiting for writes in flight",
    VolumeNoteAboveZero(kLogLevel_INFO));
CounterMetric concurrent_rename_path_map_collision(
    "/file/oft/concurrent_rename_path_map_collision",
    "Number of times a concurrent rename caused an open to be retried as the fileid changed "
    "between metadata request and opening of file.",
    VolumeNoteAboveZero(kLogLevel_INFO));
GaugeMetric current_blocked_waiting_for_writes_in_flight(
    "/file/deferred_writeback/current_blocked_waiting_for_writes_in_flight",
    "Number of IO calls that are currently blocked during close waiting for writes in flight",
    VolumeNoteAboveZero(kLogLevel_INFO));
GaugeMetric current_blocked_waiting_for_close(
    "/file/oft/current_blocked_waiting_for_close",
    "Number of IO calls that are currently blocked waiting for a file to be closed",
    VolumeNoteAboveZero(kLogLevel_INFO));
CounterMetric blocked_waiting_for_close(
    "/file/oft/blocked_waiting_for_close",
    "Number of IO calls that were blocked waiting for a file to be closed",
    VolumeNoteAboveZero(kLogLevel_DEBUG));
// Counted before the reopen is sent, whereas the failures below are counted when the service
// refuses it. With 5 here and 2 there, 3 reopens were not refused.
CounterMetric reopen_invalid_signature(
    "/file/reopen_invalid_signature",
    "Number of times the client attempted to reopened a file due to an invalid capability signature.",
    VolumeNoteAboveZero(kLogLevel_WARNING));
CounterMetric reopen_invalid_signature_failures(
    "/file/reopen_invalid_signature_failures",
    "Number of times the client failed to reopen a file due to an invalid capability signature.",
    VolumeNoteAboveZero(kLogLevel_WARNING));

}  // namespace velmora::volume_handle_definitions
