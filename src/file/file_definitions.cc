/*
 * Defines the metrics, options, constants and the feature flag that the file code shares as
 * namespace-level objects. A metric gets its exported name, its help text and in some cases note
 * filters from the helpers at the top; an option gets its name, default and help text. Nothing is
 * counted or read here. The objects are built during static initialization, in the order they
 * stand here but in no fixed order relative to other source files, so static initializers
 * elsewhere must not rely on them.
 */
#include "file/file_definitions.h"

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/metric_note_filter.h"
#include "util/logging.h"

namespace velmora::file_definitions {
namespace {

// Turns the limits below from seconds into nanoseconds. The 64-bit type matters: 120 seconds are
// 120'000'000'000, far beyond 32 bits.
constexpr int64_t kFileDefinitionsNsPerS = 1000 * 1000 * 1000;

// With a limit of 0, a value of 1 is already over it. Each call allocates a new filter, so no two
// metrics share one, and this file keeps no pointer to it.
std::vector<MetricStatusPageNoteFilter*> InfoAboveZero() { return {new MetricUpperLimit(kLogLevel_INFO, 0)}; }
// Used for gauges that are above zero in normal work, such as open files or renewals in flight.
std::vector<MetricStatusPageNoteFilter*> DebugAboveZero() { return {new MetricUpperLimit(kLogLevel_DEBUG, 0)}; }
// Used where a single event is already a sign of trouble, such as an aborted repair or an
// inconsistent file size.
std::vector<MetricStatusPageNoteFilter*> ErrorAboveZero() { return {new MetricUpperLimit(kLogLevel_ERROR, 0)}; }

// The limits are steps: a call of 12 seconds is over the info and the warning limit but under the
// error limit. Latencies have to be recorded in nanoseconds for this to hold.
std::vector<MetricStatusPageNoteFilter*> LockRpcLatencyNotes() {
  return {new MetricUpperLimit(kLogLevel_INFO, 1 * kFileDefinitionsNsPerS),
          new MetricUpperLimit(kLogLevel_WARNING, 10 * kFileDefinitionsNsPerS),
          new MetricUpperLimit(kLogLevel_ERROR, 30 * kFileDefinitionsNsPerS)};
}

// Same steps as for the lock calls but wider: 40 seconds of file IO are over the info and the
// warning limit, and the error limit starts at two minutes. The encode and recovery histograms use
// it too.
std::vector<MetricStatusPageNoteFilter*> FileIoLatencyNotes() {
  return {new MetricUpperLimit(kLogLevel_INFO, 5 * kFileDefinitionsNsPerS),
          new MetricUpperLimit(kLogLevel_WARNING, 30 * kFileDefinitionsNsPerS),
          new MetricUpperLimit(kLogLevel_ERROR, 120 * kFileDefinitionsNsPerS)};
}

}  // namespace

// --- Advisory locks -------------------------------------------------------

GaugeMetric waiting_for_lock("/client/locks/waiting_for_lock",
                             "Number of threads currently blocked waiting for a file lock", InfoAboveZero());
// A gauge has to be lowered again on every way out of the wait, exceptions included; otherwise it
// stays above 0 and its note keeps showing.
GaugeMetric waiting_for_local_lock("/client/locks/waiting_for_local_lock",
                                   "Number of threads currently blocked waiting for a local file lock",
                                   InfoAboveZero());
// Unlike the gauges above, a counter does not fall when the wait ends, so one retry is enough to
// keep it over its limit of 0.
CounterMetric nr_of_lock_retries(
    "/client/locks/nr_of_lock_retries",
    "Number of retry attemps by the client in order to get a lock the application waits for", InfoAboveZero());
CounterMetric local_lock_conflicts("/client/locks/local_lock_conflicts", "Number of lock conflicts detected locally",
                                   InfoAboveZero());
// Read together with local_lock_conflicts: the two tell conflicts found inside this client from
// those the data service reported.
CounterMetric lock_conflicts("/client/locks/lock_conflicts", "Number of lock conflicts reported by data service",
                             InfoAboveZero());
CounterMetric lock_interrupts("/client/locks/lock_interrupts", "Number of locks interrupted", InfoAboveZero());
GaugeMetric periodic_renews_in_flight("/client/locks/periodic_renews_in_flight",
                                      "Current number of periodic lock renewals in flight", DebugAboveZero());
CounterMetric renew_failed_due_conflict("/client/locks/renew_failed_due_conflict",
                                        "Number of periodic lock renewals failed due to a lock conflict",
                                        InfoAboveZero());
// Kept apart from renew_failed_due_conflict because these failures are retried: a rise here need
// not mean that a lock is gone.
CounterMetric renew_failed_due_rpc_error(
    "/client/locks/renew_failed_due_rpc_error",
    "Number of periodic lock renewals failed due to a RPC error. These are being retried after a short amount of "
    "time.",
    InfoAboveZero());
// This counter and the gauge below follow the same wait in two ways: a blocked thread adds 1 here
// for good, and 1 to the gauge until it goes on.
CounterMetric block_waiting_for_replay_events("/client/locks/block_waiting_for_replay_events",
                                              "Number of times a thread was blocked waiting for locks to be replayed",
                                              InfoAboveZero());
GaugeMetricWithStats block_waiting_for_replay("/client/locks/block_waiting_for_replay",
                                              "Number of threads currently blocked waiting for locks to be replayed",
                                              InfoAboveZero());
// Counts refused IO, not locks: three writes declined because of one lost lock add 3.
CounterMetric lost_locks("/client/locks/lost_locks", "Number of times IO was declined due to a lost lock",
                         InfoAboveZero());
// The first of three metrics on waits whose notification did not arrive; the next two tell a timer
// that was not scheduled from one scheduled for later.
CounterMetric renew_wait_without_notification(
    "/client/locks/renew_wait_without_notification",
    "Some threads were waiting for a renew notification that did not arrive although the timed out locks were "
    "refreshed.",
    ErrorAboveZero());
CounterMetric renew_wait_during_canceled_timer(
    "/client/locks/renew_wait_during_canceled_timer",
    "Some threads were waiting for a renew notification that did not arrive because the timer was not scheduled.",
    ErrorAboveZero());
// A histogram rather than a counter, so it also shows how far ahead the timer was set.
LatencyHistogramMetric renew_wait_timer_scheduled_in(
    "/client/locks/renew_wait_timer_scheduled_in",
    "Some threads were waiting for a renew notification that did not arrive because the timer is scheduled in the "
    "future.");
// Read as nanoseconds, the unit of the note limits above, the list runs from 0 through 1 ms, 500
// ms and 1 s up to 30 s. Low values are the ones to watch: those locks were renewed shortly before
// they would have timed out.
LatencyHistogramMetric time_to_timeout("/client/locks/time_to_timeout",
                                       "Histogram of remaining time before a lock timed out when it was renewed",
                                       {0, 1'000'000, 500'000'000, 1'000'000'000, 5'000'000'000, 10'000'000'000,
                                        20'000'000'000, 30'000'000'000},
                                       {});
LatencyHistogramMetric renew_latency("/client/locks/renew_latency", "Histogram of times a renew lock RPC took",
                                     LockRpcLatencyNotes());
// The set and unlock latencies show the renewal's help text, as the status
// pages and dashboards that read them know it.
LatencyHistogramMetric setlock_latency("/client/locks/setlock_latency", "Histogram of times a renew lock RPC took");
LatencyHistogramMetric unlock_latency("/client/locks/unlock_latency", "Histogram of times a renew lock RPC took",
                                      LockRpcLatencyNotes());

// A const object at namespace scope is visible to other source files only through an earlier
// extern declaration, so name and type have to stay in step with it. The same holds for the header
// constants below.
const std::string kImplicitLockOwnerSuffix = "IMPLICIT";

// --- External locations ---------------------------------------------------

LatencyHistogramMetric external_read_latency("/client/external_location/read_latency",
                                             "Latency histogram of reading from external locations");
DynamicQualifiedCounterMetric external_bytes_read("/client/external_location/bytes_read",
                                                  "Number of bytes read from an external location");
// Together with external_bytes_read this gives the mean size of a read.
DynamicQualifiedCounterMetric external_read_operations("/client/external_location/read_operations",
                                                       "Number of read operations to an external location");
// The qualified kind splits one metric name by a key that is chosen while running; which error or
// status codes will turn up is not known when the metric is defined.
DynamicQualifiedCounterMetric external_curl_error_codes(
    "/client/external_location/curl_error_codes",
    "Number of connection errors to the external location by curl error code");
DynamicQualifiedCounterMetric external_connect_errors("/client/external_location/connect_errors",
                                                      "Number of connection errors to the external location");
// An SSL problem is a connection error as well, so adding up the curl, connect and SSL counts does
// not give the number of failures.
DynamicQualifiedCounterMetric external_ssl_errors(
    "/client/external_location/ssl_errors",
    "Number of connection errors to the external location due to SSL issues");
DynamicQualifiedCounterMetric external_http_status_code(
    "/client/external_location/http_status_code",
    "Number of times a http response code is received from the external location");
// HTTP's forbidden status is 403, which external_http_status_code can show as well; this one makes
// it visible without picking out the code.
DynamicQualifiedCounterMetric external_access_forbidden("/client/external_location/access_forbidden",
                                                        "Number of forbidden responses from the external location");

// A header's value may contain colons too, so the first one ends the name.
const std::string kHeaderNameSeparator = ":";
// Written in lower case because HTTP header names ignore case: a received "Content-Length" has to
// be lower-cased before it is compared with this.
const std::string kContentLengthHeader = "content-length";
// Ends in '=', so the id follows directly: id 7 gives "external-location-id=7".
const std::string kExternalLocationIdQualifier = "external-location-id=";

// --- Erasure-coded segments -----------------------------------------------

// Exported for the dashboards that read them; nothing counts them, so they
// read 0.
CounterMetric recovered_objects("/client/erasure_coding/recovered_objects",
                                "Number of objects that could were recovered");
// A commit counted here did not necessarily fail; failures caused by such stripes have the next
// counter.
CounterMetric partial_ec_commits("/client/erasure_coding/partial_ec_commits",
                                 "EC Commit operations with unhealthy or unavailable stripes");
CounterMetric failed_ec_commits("/client/erasure_coding/failed_ec_commits",
                                "Failed EC Commit operations due to unhealthy or unavailable stripes");
CounterMetric retried_ec_commits("/client/erasure_coding/retried_ec_commits", "Retries of EC Commit operations");
// This counter and the next one count calls, so restoring the same segment twice adds 2, and
// neither tells how a call ended.
CounterMetric restored_segments("/client/erasure_coding/restored_segments", "Calls to restore a dirty segment");
CounterMetric catchedup_segments("/client/erasure_coding/catchedup_segments", "Calls to catchup for segment");
// Exported for the dashboards; nothing counts it.
CounterMetric catchedup_segments_fails("/client/erasure_coding/catchedup_segments_fails",
                                       "Calls to catchup for segment which failed");
CounterMetric direct_or_sync_ec_writes("/client/erasure_coding/direct_or_sync_ec_writes",
                                       "Number of direct or sync writes to an ec file.");
CounterMetric async_commits_triggered("/client/erasure_coding/async_commits_triggered",
                                      "Async commits triggered on fully written coding rows.");
// Has no note filter, so it has to be looked up: a value above 0 is not pointed out as it is for
// inconsistent_erasure_coding.
CounterMetric aborted_reads("/client/erasure_coding/aborted_reads",
                            "Number of irrecoverable aborted reads on ec files.");
CounterMetric error_on_getfile_size("/client/erasure_coding/error_on_getfile_size",
                                    "Number of errors when fetching the latest file size.");
// The base for the outcome counters that follow: 10 executed checks with 2 repaired and 1 that
// could not be repaired leave 7 that ended in neither way.
CounterMetric consistency_checks_executed("/client/erasure_coding/consistency_checks/executed",
                                          "Number of segment consistency checks executed.");
CounterMetric consistency_checks_inconsistency_detected(
    "/client/erasure_coding/consistency_checks/inconsistency_detected",
    "Number of consistency checks repaired a segment.");
CounterMetric consistency_checks_repaired("/client/erasure_coding/consistency_checks/repaired",
                                          "Number of consistency checks repaired a segment.");
CounterMetric consistency_checks_unable_to_repair("/client/erasure_coding/consistency_checks/unable_to_repair",
                                                  "Number of consistency checks failed to repair a segment.");
// Exported for the dashboards that read them; nothing counts them, so they
// read 0.
CounterMetric consistency_checks_skip_too_small("/client/erasure_coding/consistency_checks/skip_too_small",
                                                "Number of consistency checks failed to repair a segment.");
CounterMetric consistency_checks_skip_too_large("/client/erasure_coding/consistency_checks/skip_too_large",
                                                "Number of consistency checks failed to repair a segment.");
CounterMetric consistency_checks_found_incomplete_stripe(
    "/client/erasure_coding/consistency_checks/found_incomplete_stripe",
    "Number of times an incomplete stripe was found during a consistency check");
// True by default, so merely opening a file can lead to a commit on its stripes.
GlobalConstant<bool> enable_fix_graceful_closed_on_open(
    "enable_fix_graceful_closed_on_open", true,
    "If a file with ungracefully closed but healthy ec stripes is opened, recommit the stripes");
// Listed options that nothing reads.
GlobalConstant<bool> enable_ec_consistency_check_on_open("enable_ec_consistency_check_on_open", false,
                                                         "Check EC consistency on open");
GlobalConstant<bool> enable_ec_consistency_check_of_sparse_files("enable_ec_consistency_check_of_sparse_files", false,
                                                                 "Check EC consistency of sparse on open");
GlobalConstant<bool> enable_ec_consistency_check_on_first_access("enable_ec_consistency_check_on_first_access", false,
                                                                 "Check EC consistency on first access");
// A listed option that nothing reads.
GlobalConstant<bool> enable_ec_repair_inconsistent_stripes("enable_ec_repair_inconsistent_stripes", false,
                                                           "Try to repair inconsistentent EC stripes");
// In seconds, while several options further down are in milliseconds. A shorter time returns
// leases sooner but has them fetched again more often.
GlobalConstant<int32_t> ec_release_unused_lease_after_s("ec.release_unused_lease_after_s", 60,
                                                        "Number of seconds to wait until an unused lease is returned");
// The normal and the async stripe executor have separate thread counts, so raising one leaves the
// other as it is; the defaults come to 16 threads together.
GlobalConstant<int32_t> threads_ec_stripes("threads.ec_stripes", 8, "Number of threads for the ec stripes executor");
GlobalConstant<int32_t> threads_ec_async_stripes("threads.ec_async_stripes", 8,
                                                 "Number of threads for the async ec stripes executor");
// A C++ identifier cannot begin with a digit, so the number that leads the option's name stands
// near the end of the variable's.
GlobalConstant<int32_t> install_timestamp_17582_s(
    "17582_install_timestamp_s", 1602115200,
    "Timestamp when version 2.27 or any later version earlier than 2.31 was installed");
// Before turning this on, note that RewriteParitiesForObjectLevelTruncate refuses encrypted
// stripes with EIO, so not every file can be truncated under object-level striping.
GlobalConstant<bool> object_level_ec("object_level_ec", false, "Enable object level EC (unfinished feature)");
// Covers encoding and write-back together; ec_encode_latency_histo times the encoding alone, so
// the gap between the two points to the write-back.
LatencyHistogramMetric encode_and_writeback_latency_histo("/client/erasure_coding/encode_and_writeback_latency_histo",
                                                          "Time spent in EncodeAndWriteback per Coding Row",
                                                          FileIoLatencyNotes());
LatencyHistogramMetric ec_encode_latency_histo("/client/erasure_coding/ec_encode_latency_histo",
                                               "Time spent in Encode Group on Coding Rows", FileIoLatencyNotes());
// Exported for the dashboards that read it; nothing records into it.
LatencyHistogramMetric ec_writeback_latency_histo("/client/erasure_coding/ec_writeback_latency_histo",
                                                  "Time spent in Writeback Group on Coding Rows",
                                                  FileIoLatencyNotes());
LatencyHistogramMetric recover_coding_row_time_histo("/client/erasure_coding/recover_coding_row_time_histo",
                                                    "Time spent on Recover for a CodingRow", FileIoLatencyNotes());
// Exported for the dashboards that read it; nothing counts it, so it reads 0.
CounterMetric recovered_stripes("/client/erasure_coding/recovered_stripes",
                                "Number of Stripes rebuilt from Erasure Coding");
// Exported for the dashboards that read it; nothing counts it, so it reads 0.
CounterMetric force_dropped_objects("/client/erasure_coding/force_dropped_objects", "Number of dropped pinned objects");
// One truncate can add many: FillBlockRowForTruncate calls RecoverToBuffer once per data block it
// cannot read, so one unreadable stripe kept across 256 block rows can add 256.
CounterMetric recover_to_buffer_count("/client/erasure_coding/recover_to_buffer_count",
                                      "Number of calls to RecoverToBuffer");
// Counts whole rows, whereas recover_to_buffer_count counts single buffer recoveries, so the two
// numbers are not comparable one to one.
CounterMetric recover_row_count("/client/erasure_coding/recover_row_count", "Number of calls to RecoverRow");
// A write that covers part of a row needs old data or parity before the new parity can be
// computed, so a high count goes with small or unaligned writes.
CounterMetric rmw_on_coding_row("/client/erasure_coding/rmw_on_coding_row",
                                "Number of Read-Modify-Write cycles on coding rows");
// Exported for the dashboards that read it; no write path counts it, so it
// reads 0.
CounterMetric conflicting_ec_writes("/client/erasure_coding/conflicting_ec_writes",
                                    "Number of errors caused by parallel writes from multiple clients");
CounterMetric inconsistent_erasure_coding(
    "/client/erasure_coding/inconsistent_erasure_coding",
    "Number of times the client aborted a repair due to inconsistent erasure coding", ErrorAboveZero());
GlobalConstant<int32_t> threads_coding_rows("threads.coding_rows", 64,
                                            "Number of threads for the coding_rows executor");
// Parity is taken over the encrypted form of padding zeros, as in FillBlockRowForTruncate, so the
// way zeros are encrypted decides the parity bytes.
GlobalConstant<bool> ec_encode_with_legacy_zero_block_encryption("ec.encode_with_legacy_zero_block_encryption", false,
                                                                 "Legacy as in wrong o_O");
CounterMetric fully_marked_coding_rows_released("/client/erasure_coding/fully_marked_coding_rows_released",
                                                "Number of CodingRows that were fully written");
// Compare with fully_marked_coding_rows_released: those rows were complete, while these encodes
// were forced by back pressure.
CounterMetric overflow_encodes_triggered("/client/erasure_coding/overflow_encodes_triggered",
                                         "Encode tasks triggered due to back pressure");
GaugeMetric wait_for_coding_row("/client/erasure_coding/wait_for_coding_row",
                                "Number of threads waiting for a free coding row", InfoAboveZero());
// The running total behind the gauge wait_for_coding_row, which falls back to 0 once nobody waits;
// this one still shows that there were waits.
CounterMetric waited_for_coding_row("/client/erasure_coding/waited_for_coding_row",
                                    "Total number of threads which have waited for a free coding row");
GaugeMetricWithStats active_coding_rows("/client/erasure_coding/active_coding_rows",
                                        "Number of coding rows currently in use");
// Grows with each new row, while active_coding_rows falls again when rows are released.
CounterMetric created_coding_rows("/client/erasure_coding/created_coding_rows",
                                  "Total number of newly created coding rows");
// A different shortage from wait_for_coding_row: here cache memory is short, there a free row.
CounterMetric wait_for_global_cache("/client/erasure_coding/wait_for_global_cache",
                                    "Creation of new coding rows have to wait for free client cache");
// Exported for the dashboards that read it; nothing counts it, so it reads 0.
CounterMetric piggybacked_ec_commits("/client/erasure_coding/piggybacked_ec_commits", "Number of writes with commit");
// Such a write makes the flushed copy of the row outdated, so its flush has to be repeated before
// the commit.
CounterMetric rewrite_to_flushed_uncommitted_row("/client/erasure_coding/rewrite_to_flushed_uncommitted_row",
                                                 "Number of writes to already flushed but uncommitted coding rows");
CounterMetric async_encode_and_writeback("/client/erasure_coding/async_encode_and_writeback",
                                         "Number of async triggers to encode and write back a dirty coding row");
CounterMetric async_flush_and_commit("/client/erasure_coding/async_flush_and_commit",
                                     "Number of async triggers to flush and commit a a coding row");
// The upper end of the idle time, with ec_min_idle_secs_before_writeback as the lower end. Keep
// the maximum at or above the minimum, or no idle time satisfies both.
GlobalConstant<int32_t> ec_max_idle_secs_before_writeback(
    "ec_max_idle_secs_before_writeback", 30,
    "Max number of seconds an application can stop writing before the EC file is written back to release the cache");
GlobalConstant<int32_t> ec_min_idle_secs_before_writeback(
    "ec_min_idle_secs_before_writeback", 1,
    "Min number of seconds an application can stop writing before the EC file is written back to release the cache");
// A fraction, not a percentage: 0.5 stands for half of the cache, and a setting of 50 would not be
// reached.
GlobalConstant<double> ec_adaptive_writeback_at_cache_usage(
    "ec_adaptive_writeback_at_cache_usage", 0.5,
    "The cache usage when EC files are written back more aggressively to reduce cache footprint");
GlobalConstant<bool> ec_enable_fast_overwrites("ec_enable_fast_overwrites", true,
                                               "Maintains EC consistency on write back");

// --- Files, handles and data objects --------------------------------------

GaugeMetricWithStats current_file_handles("/files/current_file_handles", "Number of file handles open.",
                                          DebugAboveZero());
// Differs from the handle gauge above: one file opened three times has three handles but is one
// open file.
GaugeMetricWithStats current_open_files("/files/current_open_files", "Number of files open.", DebugAboveZero());
// The prefixes /file/, /files/ and /client/file/ are all in use. The path is the metric's exported
// identity, so evening them out would break whoever reads the old name.
CounterMetric reopen_lazily_closed_file("/file/reopen_lazily_closed_file",
                                        "Number of time a lazily closed file was reopened");
CounterMetric deferred_writeback("/file/deferred_writeback", "Number of time a writeback of a file was deferred");
// Exported for the dashboards that read them; nothing counts them, so they
// read 0.
CounterMetric object_spanning_writes("/client/file/object_spanning_writes",
                                     "Write operations that span more than one object");
CounterMetric object_spanning_reads("/client/file/object_spanning_reads",
                                    "Read operations that span more than one object");
CounterMetric inconsistent_filesize("/client/file/inconsistent_filesize",
                                    "Number of open operations failed due to inconsistent filesize", ErrorAboveZero());
// The synchronous writes counted next are writes too, so the counters overlap and must not be
// added up.
CounterMetric write_operations("/client/file/write_operations", "Number of write operations");
CounterMetric write_operations_sync("/client/file/write_operations_sync", "Number of synchronous write operations");
CounterMetric write_operations_sync_effective("/client/file/write_operations_sync_effective",
                                              "Number of effective synchronous write operations");
// This gauge and the next two divide the open files by IO pattern. When a file's pattern changes,
// one has to fall as another rises, or the file is counted twice or not at all.
GaugeMetric current_write_sync("/client/file/current_write_sync", "Open files with sync IO pattern");
GaugeMetric current_write_nonsync("/client/file/current_write_nonsync", "Open files with non-sync IO pattern");
GaugeMetric current_write_undecided("/client/file/current_write_undecided",
                                    "Open files with undecided sync IO pattern");
// Takes sizes, not times, and so has no latency notes.
SizeHistogramMetric read_size("/client/read/size", "Histogram of read sizes");
// The barrier wait is part of the time, so a slow read here does not prove a slow data service.
LatencyHistogramMetric read_latency("/client/read/latency", "Read latency (including barrier wait) histogram",
                                    FileIoLatencyNotes());
SizeHistogramMetric write_size("/client/write/size", "Histogram of write sizes");
LatencyHistogramMetric write_latency("/client/write/latency", "Write latency (including barrier wait) histogram",
                                     FileIoLatencyNotes());
LatencyHistogramMetric sync_latency("/client/sync/latency", "Sync latency (including barrier wait) histogram",
                                    FileIoLatencyNotes());
CounterMetric poll_file_size("/client/file/poll_file_size",
                             "Number of times the current file size was polled from the data service.");
CounterMetric poll_file_size_failed("/client/file/poll_file_size_failed",
                                    "Number of times the current file size could not be polled from the data service.");
GaugeMetricWithStats current_open_file_io("/file/current_open_file_io", "Number of FileIOs currently open.",
                                          DebugAboveZero());

// A writer that needs a sixth row in the segment has to wait until one of the five is free. A
// higher limit lets more rows be filled at once but holds more cache.
GlobalConstant<int32_t> max_open_coding_rows_per_segment("max_open_coding_rows_per_segment", 5,
                                                         "Max open coding rows per segment");
// Decides which of the two preopen options below counts: prefetch_on_preopen while this is false,
// prefetch_size_on_preopen once it is true.
FeatureFlag pattern_detector_ng("pattern_detector_ng", false);
// Entries are separated by commas without spaces and include their dot. Because of ".tar.gz" a
// match has to look at the end of the name: the text after the last dot of "a.tar.gz" is just
// "gz".
GlobalConstant<std::string> archive_file_extensions("archive_file_extensions", ".zip,.npz,.lza,.tar,.tar.gz,.tgz",
                                                    "File name extensions for aggressive prefetch");
// A zip file has its directory at the end, and .npz is a zip archive, so readers go there first.
// Tar files have no such index and are left out.
GlobalConstant<std::string> prefetch_end_of_file_extensions("prefetch_end_of_file_extensions", ".zip,.npz",
                                                            "File name extensions to prefetch last bytes on open");
// The first of three conditions for a stat() call to ask the data service: the file has been open
// for 1000 ms, 5 stat() calls have been made, and 500 ms have passed since the last such call.
GlobalConstant<int64_t> update_open_file_size_grace_ms(
    "update_open_file_size_grace_ms", 1000,
    "Timespan [ms] a file has to be open before stat() calls may sync the filesize with the data service");
GlobalConstant<int32_t> update_open_file_size_after_stats("update_open_file_size_after_stats", 5,
                                                          "Number of required stat() callsto enable file size polling.");
// At 500 ms a steady stream of stat() calls leads to at most two syncs a second. A smaller value
// shows a changed size sooner and costs more requests.
GlobalConstant<int64_t> update_open_file_size_interval_ms(
    "update_open_file_size_interval_ms", 500,
    "Minimum time interval [ms] between two stat() calls that may sync the file size with the data service");
// Counted in objects, so the amount of data depends on the object size, unlike the byte count in
// the next option.
GlobalConstant<int32_t> prefetch_on_preopen(
    "prefetch_on_preopen", 10,
    "Prefetch the first x objects on preopening a file which matched the filename pattern. NOT usable for feature "
    "pattern_detector_ng");
// The default is 80 * 1024 * 1024 bytes, that is 80 MiB; the 64-bit type also admits values of 2
// GiB and more.
GlobalConstant<int64_t> prefetch_size_on_preopen(
    "prefetch_size_on_preopen", 83886080,
    "Prefetch the first x bytes on preopening a file which matched the filename pattern. ONLY usable for feature "
    "pattern_detector_ng");
// As with the stripe executors, the normal and the async segment executor are sized separately, 10
// threads each by default.
GlobalConstant<int32_t> threads_segments("threads.segments", 10, "Number of threads for the segments executor");
GlobalConstant<int32_t> threads_segments_async("threads.segments_async", 10,
                                               "Number of threads for the segments_async executor");
// A layout that changes on the service may go unnoticed for up to this long, 10 seconds by
// default; a lower value means fetching layouts more often.
GlobalConstant<int32_t> cached_layout_ttl_ms("file.cached_layout_ttl_ms", 10000,
                                             "Timespan [ms] for which a received file layout may be cached.");

}  // namespace velmora::file_definitions
