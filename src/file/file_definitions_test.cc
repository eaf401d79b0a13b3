// The file layer's tunables, feature flag, metrics and libcurl state as the
// program registers them: one table, so that a definition that is renamed,
// moved or dropped shows here.
#include "file/file_definitions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/internal_options.h"
#include "util/curl_process.h"
#include "metrics/metric_note_filter.h"
#include "metrics/metric_registry.h"
#include "tests/support/definition_rows.h"
#include "util/logging.h"

namespace velmora {
namespace {

// One second in nanoseconds, the unit of the latency limits below. The 64-bit type matters: 1000 *
// 1000 * 1000 still fits a 32-bit int, but 5 * kFileRowsNsPerS does not, and the constant's type
// makes such products 64-bit.
constexpr int64_t kFileRowsNsPerS = 1000 * 1000 * 1000;

// The value types a tunable row can name. Int32 and int64 are kept apart because
// GlobalConstant<int32_t> and GlobalConstant<int64_t> are unrelated classes, so widening a tunable
// changes its type and needs a change in its row as well. A new type needs an enumerator here and
// a case in HasFileTunableType.
enum class FileTunableType { kBool, kInt32, kInt64, kDouble, kString };

// What is expected of one tunable. The test finds the tunable by key, then checks its type and
// default on the registered object, and its help in the internal options.
struct FileTunableRow {
  // The registered key, looked up as a string, so it need not be spelled like a C++ name: it may
  // hold dots, as in threads.ec_stripes, or start with a digit, as in 17582_install_timestamp_s.
  const char* key;
  FileTunableType type;
  // The default in the form DefaultToString gives, not as a C++ literal: a true bool is 1, a false
  // one 0, and the double one half is 0.500000 with six decimals.
  const char* default_text;
  // Compared in full with the text InternalOptionHelp returns, so a change of wording, even of a
  // space or a full stop, has to be made in both places.
  const char* help;
};

// Rows follow the order of the declarations in the header, which eases comparing the two, but the
// test does not depend on it since it looks up one key at a time. The check runs from table to
// program: a new tunable is covered once it has a row here. Defaults carry their unit in the key,
// for example 10000 for file.cached_layout_ttl_ms is ten seconds.
const FileTunableRow kFileTunables[] = {
    {"enable_fix_graceful_closed_on_open", FileTunableType::kBool, "1", "If a file with ungracefully closed but healthy ec stripes is opened, recommit the stripes"},
    {"enable_ec_consistency_check_on_open", FileTunableType::kBool, "0", "Check EC consistency on open"},
    {"enable_ec_consistency_check_of_sparse_files", FileTunableType::kBool, "0", "Check EC consistency of sparse on open"},
    {"enable_ec_consistency_check_on_first_access", FileTunableType::kBool, "0", "Check EC consistency on first access"},
    {"enable_ec_repair_inconsistent_stripes", FileTunableType::kBool, "0", "Try to repair inconsistentent EC stripes"},
    {"ec.release_unused_lease_after_s", FileTunableType::kInt32, "60", "Number of seconds to wait until an unused lease is returned"},
    {"threads.ec_stripes", FileTunableType::kInt32, "8", "Number of threads for the ec stripes executor"},
    {"threads.ec_async_stripes", FileTunableType::kInt32, "8", "Number of threads for the async ec stripes executor"},
    {"17582_install_timestamp_s", FileTunableType::kInt32, "1602115200", "Timestamp when version 2.27 or any later version earlier than 2.31 was installed"},
    {"object_level_ec", FileTunableType::kBool, "0", "Enable object level EC (unfinished feature)"},
    {"threads.coding_rows", FileTunableType::kInt32, "64", "Number of threads for the coding_rows executor"},
    {"ec.encode_with_legacy_zero_block_encryption", FileTunableType::kBool, "0", "Legacy as in wrong o_O"},
    {"ec_max_idle_secs_before_writeback", FileTunableType::kInt32, "30", "Max number of seconds an application can stop writing before the EC file is written back to release the cache"},
    {"ec_min_idle_secs_before_writeback", FileTunableType::kInt32, "1", "Min number of seconds an application can stop writing before the EC file is written back to release the cache"},
    {"ec_adaptive_writeback_at_cache_usage", FileTunableType::kDouble, "0.500000", "The cache usage when EC files are written back more aggressively to reduce cache footprint"},
    {"ec_enable_fast_overwrites", FileTunableType::kBool, "1", "Maintains EC consistency on write back"},
    {"max_open_coding_rows_per_segment", FileTunableType::kInt32, "5", "Max open coding rows per segment"},
    {"archive_file_extensions", FileTunableType::kString, ".zip,.npz,.lza,.tar,.tar.gz,.tgz", "File name extensions for aggressive prefetch"},
    {"prefetch_end_of_file_extensions", FileTunableType::kString, ".zip,.npz", "File name extensions to prefetch last bytes on open"},
    {"update_open_file_size_grace_ms", FileTunableType::kInt64, "1000", "Timespan [ms] a file has to be open before stat() calls may sync the filesize with the data service"},
    {"update_open_file_size_after_stats", FileTunableType::kInt32, "5", "Number of required stat() callsto enable file size polling."},
    {"update_open_file_size_interval_ms", FileTunableType::kInt64, "500", "Minimum time interval [ms] between two stat() calls that may sync the file size with the data service"},
    {"prefetch_on_preopen", FileTunableType::kInt32, "10", "Prefetch the first x objects on preopening a file which matched the filename pattern. NOT usable for feature pattern_detector_ng"},
    {"prefetch_size_on_preopen", FileTunableType::kInt64, "83886080", "Prefetch the first x bytes on preopening a file which matched the filename pattern. ONLY usable for feature pattern_detector_ng"},
    {"threads.segments", FileTunableType::kInt32, "10", "Number of threads for the segments executor"},
    {"threads.segments_async", FileTunableType::kInt32, "10", "Number of threads for the segments_async executor"},
    {"file.cached_layout_ttl_ms", FileTunableType::kInt32, "10000", "Timespan [ms] for which a received file layout may be cached."},
};

// The metric classes the test tells apart. A gauge with stats has its own value, so that swapping
// it for a plain gauge, or the reverse, fails the test; HasFileMetricKind does the telling.
enum class FileMetricKind { kCounter, kGauge, kGaugeWithStats, kLatency, kSize, kQualifiedCounter };

// One expected note filter of a metric: the log level it notes at and the limit from which its
// text is built.
struct FileNoteRow {
  int level;
  // In the unit of the metric itself: nanoseconds for the latencies, a plain number for counters
  // and gauges. It is 64 bits wide because 120 seconds is 120000000000 ns, far beyond a 32-bit
  // int.
  int64_t limit;
};

// What is expected of one metric. The test finds it by name in the registry and needs no variable
// for it, so metrics the header does not declare can have rows too.
struct FileMetricRow {
  const char* name;
  FileMetricKind kind;
  const char* help;
  // The filters in the order the metric holds them, since the test compares them by position. An
  // empty list is a claim of its own: the metric must then have no filter at all.
  std::vector<FileNoteRow> notes;
};

// The shared filter lists must stay above kFileMetrics in this file. Its rows copy them while the
// statics are initialised, and that order is guaranteed within one source file but not between
// two.
const std::vector<FileNoteRow> kInfo0 = {{kLogLevel_INFO, 0}};
const std::vector<FileNoteRow> kDebug0 = {{kLogLevel_DEBUG, 0}};
// Used by the rows whose count stands for something that went wrong, such as
// inconsistent_erasure_coding or inconsistent_filesize, and so expects the error level where
// kInfo0 and kDebug0 expect milder ones.
const std::vector<FileNoteRow> kError0 = {{kLogLevel_ERROR, 0}};
// Three limits of rising severity for lock calls: 1 s, 10 s and 30 s. Among the lock latencies the
// renew and unlock rows use it, while the setlock row expects no filter.
const std::vector<FileNoteRow> kLockRpc = {{kLogLevel_INFO, kFileRowsNsPerS}, {kLogLevel_WARNING, 10 * kFileRowsNsPerS}, {kLogLevel_ERROR, 30 * kFileRowsNsPerS}};
// The wider limits of reads, writes, syncs and coding-row work: 5 s, 30 s and 120 s. The last one
// is expected as the text "Value above limit of 120000000000".
const std::vector<FileNoteRow> kFileIo = {{kLogLevel_INFO, 5 * kFileRowsNsPerS}, {kLogLevel_WARNING, 30 * kFileRowsNsPerS}, {kLogLevel_ERROR, 120 * kFileRowsNsPerS}};

// The names are full registry paths and their prefixes differ (/client/file/, /file/ and /files/
// all occur), so copy a path exactly instead of deriving it from its neighbours. A row with {}
// expects no filters; adding one to such a metric fails the test until the row names it.
const FileMetricRow kFileMetrics[] = {
    {"/client/locks/waiting_for_lock", FileMetricKind::kGauge, "Number of threads currently blocked waiting for a file lock", kInfo0},
    {"/client/locks/waiting_for_local_lock", FileMetricKind::kGauge, "Number of threads currently blocked waiting for a local file lock", kInfo0},
    {"/client/locks/nr_of_lock_retries", FileMetricKind::kCounter, "Number of retry attemps by the client in order to get a lock the application waits for", kInfo0},
    {"/client/locks/local_lock_conflicts", FileMetricKind::kCounter, "Number of lock conflicts detected locally", kInfo0},
    {"/client/locks/lock_conflicts", FileMetricKind::kCounter, "Number of lock conflicts reported by data service", kInfo0},
    {"/client/locks/lock_interrupts", FileMetricKind::kCounter, "Number of locks interrupted", kInfo0},
    {"/client/locks/periodic_renews_in_flight", FileMetricKind::kGauge, "Current number of periodic lock renewals in flight", kDebug0},
    {"/client/locks/renew_failed_due_conflict", FileMetricKind::kCounter, "Number of periodic lock renewals failed due to a lock conflict", kInfo0},
    {"/client/locks/renew_failed_due_rpc_error", FileMetricKind::kCounter, "Number of periodic lock renewals failed due to a RPC error. These are being retried after a short amount of time.", kInfo0},
    {"/client/locks/block_waiting_for_replay_events", FileMetricKind::kCounter, "Number of times a thread was blocked waiting for locks to be replayed", kInfo0},
    {"/client/locks/block_waiting_for_replay", FileMetricKind::kGaugeWithStats, "Number of threads currently blocked waiting for locks to be replayed", kInfo0},
    {"/client/locks/lost_locks", FileMetricKind::kCounter, "Number of times IO was declined due to a lost lock", kInfo0},
    {"/client/locks/renew_wait_without_notification", FileMetricKind::kCounter, "Some threads were waiting for a renew notification that did not arrive although the timed out locks were refreshed.", kError0},
    {"/client/locks/renew_wait_during_canceled_timer", FileMetricKind::kCounter, "Some threads were waiting for a renew notification that did not arrive because the timer was not scheduled.", kError0},
    {"/client/locks/renew_wait_timer_scheduled_in", FileMetricKind::kLatency, "Some threads were waiting for a renew notification that did not arrive because the timer is scheduled in the future.", {}},
    {"/client/locks/time_to_timeout", FileMetricKind::kLatency, "Histogram of remaining time before a lock timed out when it was renewed", {}},
    {"/client/locks/renew_latency", FileMetricKind::kLatency, "Histogram of times a renew lock RPC took", kLockRpc},
    {"/client/locks/setlock_latency", FileMetricKind::kLatency, "Histogram of times a renew lock RPC took", {}},
    {"/client/locks/unlock_latency", FileMetricKind::kLatency, "Histogram of times a renew lock RPC took", kLockRpc},
    {"/client/external_location/read_latency", FileMetricKind::kLatency, "Latency histogram of reading from external locations", {}},
    {"/client/external_location/bytes_read", FileMetricKind::kQualifiedCounter, "Number of bytes read from an external location", {}},
    {"/client/external_location/read_operations", FileMetricKind::kQualifiedCounter, "Number of read operations to an external location", {}},
    {"/client/external_location/curl_error_codes", FileMetricKind::kQualifiedCounter, "Number of connection errors to the external location by curl error code", {}},
    {"/client/external_location/connect_errors", FileMetricKind::kQualifiedCounter, "Number of connection errors to the external location", {}},
    {"/client/external_location/ssl_errors", FileMetricKind::kQualifiedCounter, "Number of connection errors to the external location due to SSL issues", {}},
    {"/client/external_location/http_status_code", FileMetricKind::kQualifiedCounter, "Number of times a http response code is received from the external location", {}},
    {"/client/external_location/access_forbidden", FileMetricKind::kQualifiedCounter, "Number of forbidden responses from the external location", {}},
    {"/client/erasure_coding/recovered_objects", FileMetricKind::kCounter, "Number of objects that could were recovered", {}},
    {"/client/erasure_coding/partial_ec_commits", FileMetricKind::kCounter, "EC Commit operations with unhealthy or unavailable stripes", {}},
    {"/client/erasure_coding/failed_ec_commits", FileMetricKind::kCounter, "Failed EC Commit operations due to unhealthy or unavailable stripes", {}},
    {"/client/erasure_coding/retried_ec_commits", FileMetricKind::kCounter, "Retries of EC Commit operations", {}},
    {"/client/erasure_coding/restored_segments", FileMetricKind::kCounter, "Calls to restore a dirty segment", {}},
    {"/client/erasure_coding/catchedup_segments", FileMetricKind::kCounter, "Calls to catchup for segment", {}},
    {"/client/erasure_coding/catchedup_segments_fails", FileMetricKind::kCounter, "Calls to catchup for segment which failed", {}},
    {"/client/erasure_coding/direct_or_sync_ec_writes", FileMetricKind::kCounter, "Number of direct or sync writes to an ec file.", {}},
    {"/client/erasure_coding/async_commits_triggered", FileMetricKind::kCounter, "Async commits triggered on fully written coding rows.", {}},
    {"/client/erasure_coding/aborted_reads", FileMetricKind::kCounter, "Number of irrecoverable aborted reads on ec files.", {}},
    {"/client/erasure_coding/error_on_getfile_size", FileMetricKind::kCounter, "Number of errors when fetching the latest file size.", {}},
    {"/client/erasure_coding/consistency_checks/executed", FileMetricKind::kCounter, "Number of segment consistency checks executed.", {}},
    {"/client/erasure_coding/consistency_checks/inconsistency_detected", FileMetricKind::kCounter, "Number of consistency checks repaired a segment.", {}},
    {"/client/erasure_coding/consistency_checks/repaired", FileMetricKind::kCounter, "Number of consistency checks repaired a segment.", {}},
    {"/client/erasure_coding/consistency_checks/unable_to_repair", FileMetricKind::kCounter, "Number of consistency checks failed to repair a segment.", {}},
    {"/client/erasure_coding/consistency_checks/skip_too_small", FileMetricKind::kCounter, "Number of consistency checks failed to repair a segment.", {}},
    {"/client/erasure_coding/consistency_checks/skip_too_large", FileMetricKind::kCounter, "Number of consistency checks failed to repair a segment.", {}},
    {"/client/erasure_coding/consistency_checks/found_incomplete_stripe", FileMetricKind::kCounter, "Number of times an incomplete stripe was found during a consistency check", {}},
    {"/client/erasure_coding/encode_and_writeback_latency_histo", FileMetricKind::kLatency, "Time spent in EncodeAndWriteback per Coding Row", kFileIo},
    {"/client/erasure_coding/ec_encode_latency_histo", FileMetricKind::kLatency, "Time spent in Encode Group on Coding Rows", kFileIo},
    {"/client/erasure_coding/ec_writeback_latency_histo", FileMetricKind::kLatency, "Time spent in Writeback Group on Coding Rows", kFileIo},
    {"/client/erasure_coding/recover_coding_row_time_histo", FileMetricKind::kLatency, "Time spent on Recover for a CodingRow", kFileIo},
    {"/client/erasure_coding/recovered_stripes", FileMetricKind::kCounter, "Number of Stripes rebuilt from Erasure Coding", {}},
    {"/client/erasure_coding/force_dropped_objects", FileMetricKind::kCounter, "Number of dropped pinned objects", {}},
    {"/client/erasure_coding/recover_to_buffer_count", FileMetricKind::kCounter, "Number of calls to RecoverToBuffer", {}},
    {"/client/erasure_coding/recover_row_count", FileMetricKind::kCounter, "Number of calls to RecoverRow", {}},
    {"/client/erasure_coding/rmw_on_coding_row", FileMetricKind::kCounter, "Number of Read-Modify-Write cycles on coding rows", {}},
    {"/client/erasure_coding/conflicting_ec_writes", FileMetricKind::kCounter, "Number of errors caused by parallel writes from multiple clients", {}},
    {"/client/erasure_coding/inconsistent_erasure_coding", FileMetricKind::kCounter, "Number of times the client aborted a repair due to inconsistent erasure coding", kError0},
    {"/client/erasure_coding/fully_marked_coding_rows_released", FileMetricKind::kCounter, "Number of CodingRows that were fully written", {}},
    {"/client/erasure_coding/overflow_encodes_triggered", FileMetricKind::kCounter, "Encode tasks triggered due to back pressure", {}},
    {"/client/erasure_coding/wait_for_coding_row", FileMetricKind::kGauge, "Number of threads waiting for a free coding row", kInfo0},
    {"/client/erasure_coding/waited_for_coding_row", FileMetricKind::kCounter, "Total number of threads which have waited for a free coding row", {}},
    {"/client/erasure_coding/active_coding_rows", FileMetricKind::kGaugeWithStats, "Number of coding rows currently in use", {}},
    {"/client/erasure_coding/created_coding_rows", FileMetricKind::kCounter, "Total number of newly created coding rows", {}},
    {"/client/erasure_coding/wait_for_global_cache", FileMetricKind::kCounter, "Creation of new coding rows have to wait for free client cache", {}},
    {"/client/erasure_coding/piggybacked_ec_commits", FileMetricKind::kCounter, "Number of writes with commit", {}},
    {"/client/erasure_coding/rewrite_to_flushed_uncommitted_row", FileMetricKind::kCounter, "Number of writes to already flushed but uncommitted coding rows", {}},
    {"/client/erasure_coding/async_encode_and_writeback", FileMetricKind::kCounter, "Number of async triggers to encode and write back a dirty coding row", {}},
    {"/client/erasure_coding/async_flush_and_commit", FileMetricKind::kCounter, "Number of async triggers to flush and commit a a coding row", {}},
    {"/files/current_file_handles", FileMetricKind::kGaugeWithStats, "Number of file handles open.", kDebug0},
    {"/files/current_open_files", FileMetricKind::kGaugeWithStats, "Number of files open.", kDebug0},
    {"/file/reopen_lazily_closed_file", FileMetricKind::kCounter, "Number of time a lazily closed file was reopened", {}},
    {"/file/deferred_writeback", FileMetricKind::kCounter, "Number of time a writeback of a file was deferred", {}},
    {"/client/file/object_spanning_writes", FileMetricKind::kCounter, "Write operations that span more than one object", {}},
    {"/client/file/object_spanning_reads", FileMetricKind::kCounter, "Read operations that span more than one object", {}},
    {"/client/file/inconsistent_filesize", FileMetricKind::kCounter, "Number of open operations failed due to inconsistent filesize", kError0},
    {"/client/file/write_operations", FileMetricKind::kCounter, "Number of write operations", {}},
    {"/client/file/write_operations_sync", FileMetricKind::kCounter, "Number of synchronous write operations", {}},
    {"/client/file/write_operations_sync_effective", FileMetricKind::kCounter, "Number of effective synchronous write operations", {}},
    {"/client/file/current_write_sync", FileMetricKind::kGauge, "Open files with sync IO pattern", {}},
    {"/client/file/current_write_nonsync", FileMetricKind::kGauge, "Open files with non-sync IO pattern", {}},
    {"/client/file/current_write_undecided", FileMetricKind::kGauge, "Open files with undecided sync IO pattern", {}},
    {"/client/read/size", FileMetricKind::kSize, "Histogram of read sizes", {}},
    {"/client/read/latency", FileMetricKind::kLatency, "Read latency (including barrier wait) histogram", kFileIo},
    {"/client/write/size", FileMetricKind::kSize, "Histogram of write sizes", {}},
    {"/client/write/latency", FileMetricKind::kLatency, "Write latency (including barrier wait) histogram", kFileIo},
    {"/client/sync/latency", FileMetricKind::kLatency, "Sync latency (including barrier wait) histogram", kFileIo},
    {"/client/file/poll_file_size", FileMetricKind::kCounter, "Number of times the current file size was polled from the data service.", {}},
    {"/client/file/poll_file_size_failed", FileMetricKind::kCounter, "Number of times the current file size could not be polled from the data service.", {}},
    {"/file/current_open_file_io", FileMetricKind::kGaugeWithStats, "Number of FileIOs currently open.", kDebug0},
    // The snapshotted files' (defined with the sequential windows).
    {"/client/file/snapshot/cache_transfer_latency", FileMetricKind::kLatency, "Time required to move cache from frozen file to overlay", {}},
    {"/client/file/snapshot/overlay_add_latency", FileMetricKind::kLatency, "Total time required to add a new overlay", {}},
    {"/client/file/snapshot/read_misses", FileMetricKind::kCounter, "Number of times a read had to be retried at an underlay", {}},
    {"/client/file/snapshot/write_copy_to_overlay", FileMetricKind::kCounter, "Number of times data had to be copied to an overlay", {}},
};

// Tells whether the registered object really is a GlobalConstant of the row's type. The registry
// hands out the common interface, so the type is asked for at run time: a dynamic_cast to the
// wrong instantiation gives null. For example, prefetch_size_on_preopen is listed as kInt64, and
// an int32_t definition of it would yield false.
bool HasFileTunableType(GlobalConstantInterface* constant, FileTunableType type) {
  switch (type) {
    case FileTunableType::kBool:
      return dynamic_cast<GlobalConstant<bool>*>(constant) != nullptr;
    case FileTunableType::kInt32:
      return dynamic_cast<GlobalConstant<int32_t>*>(constant) != nullptr;
    case FileTunableType::kInt64:
      return dynamic_cast<GlobalConstant<int64_t>*>(constant) != nullptr;
    case FileTunableType::kDouble:
      return dynamic_cast<GlobalConstant<double>*>(constant) != nullptr;
    case FileTunableType::kString:
      return dynamic_cast<GlobalConstant<std::string>*>(constant) != nullptr;
  }
  // Reached when type holds none of the enumerators. The switch has no default on purpose of use:
  // compilers that check enum switches can then point out an enumerator without a case.
  return false;
}

// The counterpart of HasFileTunableType for metrics, again by dynamic_cast from the base class. A
// cast also succeeds for classes derived from the target, so a kind whose class has a subclass of
// interest must rule that subclass out, as kGauge does.
bool HasFileMetricKind(Metric* metric, FileMetricKind kind) {
  switch (kind) {
    case FileMetricKind::kCounter:
      return dynamic_cast<CounterMetric*>(metric) != nullptr;
    case FileMetricKind::kGauge:
      // Both casts are needed: a GaugeMetricWithStats that is also a GaugeMetric would pass the
      // first one alone. With the second, an object of the stats class matches kGaugeWithStats and
      // not kGauge, so a row cannot confuse the two.
      return dynamic_cast<GaugeMetric*>(metric) != nullptr && dynamic_cast<GaugeMetricWithStats*>(metric) == nullptr;
    case FileMetricKind::kGaugeWithStats:
      return dynamic_cast<GaugeMetricWithStats*>(metric) != nullptr;
    case FileMetricKind::kLatency:
      return dynamic_cast<LatencyHistogramMetric*>(metric) != nullptr;
    case FileMetricKind::kSize:
      return dynamic_cast<SizeHistogramMetric*>(metric) != nullptr;
    case FileMetricKind::kQualifiedCounter:
      return dynamic_cast<DynamicQualifiedCounterMetric*>(metric) != nullptr;
  }
  return false;
}

// Walks the two tables against the running program: tunables first, then the feature flag, then
// the metrics. Most mismatches are recorded and the walk goes on, so one run can report several;
// the ASSERT lines end the whole test, and rows after them are then not checked.
TEST(FileDefinitionsTest, EveryTunableFlagAndMetricIsDefinedAsDocumented) {
  for (const FileTunableRow& row : kFileTunables) {
    // Adds the key to any failure reported in this pass of the loop; without it a type or default
    // mismatch would not say which row it came from.
    SCOPED_TRACE(row.key);
    GlobalConstantInterface* constant = testing_support::FindRegisteredTunable(row.key);
    if (constant == nullptr) {
      ADD_FAILURE() << "no tunable " << row.key;
      // A missing tunable costs just its own row: the failure is recorded, and skipping ahead
      // keeps the lines below from using a null pointer.
      continue;
    }
    EXPECT_TRUE(HasFileTunableType(constant, row.type));
    // Compares text, so a single column serves the bool, integer, double and string tunables
    // alike.
    EXPECT_EQ(constant->DefaultToString(), row.default_text);
    // The help comes from the internal options and not from the constant, so a tunable has to be
    // known in both places under the same key.
    const std::optional<std::string> option_help = InternalOptionHelp(row.key);
    // Has to be fatal, because reading an empty optional on the next line would be undefined
    // behaviour.
    ASSERT_TRUE(option_help.has_value());
    EXPECT_EQ(*option_help, row.help);
  }
  const FeatureFlag* flag = FindFeatureFlag("pattern_detector_ng");
  // Stops here when the flag is not registered, since the next line goes through the pointer. The
  // metrics below are then not checked either.
  ASSERT_NE(flag, nullptr);
  // Asks for the flag's state in this process, so the test expects to run with pattern_detector_ng
  // not switched on.
  EXPECT_FALSE(flag->IsEnabled());

  // Fetched once and kept in a local for the whole loop, so that the result of find and the end it
  // is compared with belong to the same container.
  const auto metrics = MetricRegistry::Get().GetMetrics();
  for (const FileMetricRow& row : kFileMetrics) {
    SCOPED_TRACE(row.name);
    const auto found = metrics.find(row.name);
    if (found == metrics.end()) {
      ADD_FAILURE() << "no metric " << row.name;
      // Goes on with the next row, as for the tunables; found is the end iterator here and must
      // not be dereferenced.
      continue;
    }
    EXPECT_TRUE(HasFileMetricKind(found->second, row.kind));
    EXPECT_EQ(found->second->description(), row.help);
    // The filters are reached through a test helper, and bound by reference as they are just read.
    const auto& filters = testing_support::MetricNoteFilterPeek::Of(*found->second);
    // The loop below indexes row.notes by the position in filters, so unequal sizes must stop the
    // test before it reads past the end of the shorter list. It also enforces the empty lists: a
    // metric with a filter and a {} row fails here.
    ASSERT_EQ(filters.size(), row.notes.size());
    for (size_t i = 0; i < filters.size(); ++i) {
      // Checks the filter's class apart from its level and text, so another kind of filter with
      // the same wording does not pass. The trailing i names the position, as the trace gives just
      // the metric.
      EXPECT_NE(dynamic_cast<const MetricUpperLimit*>(filters[i]), nullptr) << i;
      EXPECT_EQ(filters[i]->level(), row.notes[i].level) << i;
      // The limit is checked through the text, where it appears as a plain decimal number: one
      // second reads "Value above limit of 1000000000", without separators or unit.
      EXPECT_EQ(filters[i]->text(), "Value above limit of " + std::to_string(row.notes[i].limit)) << i;
    }
  }
}

// Checks what the tables cannot express: the bucket bounds of one histogram, constant strings and
// the state of libcurl. It uses the variables of the header directly instead of looking them up by
// name.
TEST(FileDefinitionsTest, LockTimeoutBucketsAndTheLibcurlState) {
  // The bounds in nanoseconds: 0, 1 ms, 500 ms, then 1, 5, 10, 20 and 30 s. They are lower edges,
  // as the index check below shows: 999'999 is under the 1 ms bound and belongs to index 0, the
  // bucket that starts at 0.
  EXPECT_EQ(file_definitions::time_to_timeout.bounds(),
            (std::vector<int64_t>{0, 1'000'000, 500'000'000, 1'000'000'000, 5'000'000'000, 10'000'000'000,
                                  20'000'000'000, 30'000'000'000}));
  // Less than 1 ms left lands in the first bucket, 45 s in the last.
  EXPECT_EQ(file_definitions::time_to_timeout.BucketIndex(999'999), 0u);
  // Eight bounds give the indexes 0 to 7. 45 s lies beyond the highest bound of 30 s and still
  // gets index 7, so that bucket is open at the top and there is no separate index for larger
  // values.
  EXPECT_EQ(file_definitions::time_to_timeout.BucketIndex(45'000'000'000), 7u);
  EXPECT_EQ(file_definitions::kImplicitLockOwnerSuffix, "IMPLICIT");
  // The constant is in lower case, while HTTP header names are case-insensitive and may arrive as
  // Content-Length. Code that compares against it has to allow for that.
  EXPECT_EQ(file_definitions::kContentLengthHeader, "content-length");
  // The equals sign is part of the constant, so an id follows it directly.
  EXPECT_EQ(file_definitions::kExternalLocationIdQualifier, "external-location-id=");
  // libcurl was started before main and its share made.
  EXPECT_EQ(CurlGlobalInitResult(), 0);
  // libcurl returns a null handle when a share cannot be created, so this tells a failed creation
  // apart from a failed global start, which the result code above covers.
  EXPECT_NE(CurlShareHandle(), nullptr);
}

}  // namespace
}  // namespace velmora
