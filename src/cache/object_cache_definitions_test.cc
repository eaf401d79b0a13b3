// The object cache's tunables, feature flag and metrics as the program
// registers them: every entry with its key, value type, default, help text,
// metric kind and status-page notes.  One table, so that a definition that
// is renamed, moved or dropped shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "base/internal_options.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_base.h"
#include "metrics/metric_note_filter.h"
#include "metrics/metric_registry.h"
#include "tests/support/definition_rows.h"
#include "util/logging.h"

namespace velmora {
namespace {

// The table has time constants of its own instead of borrowing those next to the metrics, so a
// wrong edit to a constant there shows up as a difference here.
constexpr int64_t kTableNsPerMs = 1000 * 1000;
// Being int64_t, it keeps the products in the table 64 bits wide: 120 * kTableNsPerS is
// 120,000,000,000, far beyond a 32-bit int.
constexpr int64_t kTableNsPerS = 1000 * kTableNsPerMs;

// Selects the GlobalConstant instantiation that HasType casts to. A tunable of another value type
// needs an enumerator here and a case there.
enum class TunableType { kBool, kInt32, kInt64 };

// One expected tunable. The type stands beside the default because the printed default does not
// reveal it: cache-cleanup-interval-s and cache-cleanup-dirty-data-timeout-s both print 5, yet the
// first is an int64_t and the second an int32_t.
struct TunableRow {
  // Used for two lookups, one for the registered tunable and one for the option's help text, so
  // both must be known under the same key.
  const char* key;
  TunableType type;
  // As the registry prints it (bool as 1/0).
  const char* default_text;
  // Compared as a whole string, so spelling, capitals and a final full stop have to match the
  // definition exactly.
  const char* help;
};

// Rows are looked up by key, so their order is free. Adding or removing one also means changing
// the expected size in the test below. Defaults are written out as printed: 2 MiB has to stand
// here as 2097152, not as a product.
const TunableRow kCacheTunables[] = {
    {"disable-quorum-read", TunableType::kBool, "0", "Disable quorum read"},
    {"send-direct-flag", TunableType::kBool, "1", "Send direct flag with IO"},
    {"enable-experimental-pagecache-injection", TunableType::kBool, "0", "Enable injecting data into the pagecache."},
    {"force-block-level-caching", TunableType::kBool, "0", "Force block level caching."},
    {"quorum-read-file-size-limit", TunableType::kInt32, "2097152", "Maximum file size to read data with quorum reads"},
    {"verify-crc-after-read", TunableType::kBool, "1", "Verify CRC after read"},
    {"threads.pagecache", TunableType::kInt32, "4", "Number of worker threads that synchronously push data into the pagecache."},
    {"force-block-caching-up-to-bytes", TunableType::kInt32, "131072", "Do block level caching if first IO is smaller than this"},
    {"cache-cleanup-interval-s", TunableType::kInt64, "5", "Interval to cleanup object cache"},
    {"evict-prefetched-data-timeout-s", TunableType::kInt64, "60", "Interval to cleanup object cache"},
    {"cache-cleanup-dirty-data-timeout-s", TunableType::kInt32, "5", "Time after which dirty cached data is written back automatically"},
    {"cache-cleanup-bypass-switcher-timeout-s", TunableType::kInt32, "5", "Time after witch unused bypass switchers are removed"},
    {"cache-max-writeback-delay-ms", TunableType::kInt64, "1000", "Maximum time that a writeback may be delayed after the last access of the object before creating backpressure and synchronously writing it back."},
    {"cache-max-dirty-objects", TunableType::kInt64, "600", "Maximum number of dirty objects that the cache can hold."},
    {"pagecache-injection-threshold-bytes", TunableType::kInt32, "6553600", "Do not inject the fastread object if it is smaller than this."},
    {"enable-unaligned-direct-io", TunableType::kBool, "1", "Offloads read-modify-write cycles for unaligned write to data service"},
    {"threads.prefetch", TunableType::kInt32, "192", "Number of threads for the prefetch executor"},
};

// Stands for the concrete metric class in HasKind. Kinds are told apart by class, so turning a
// plain gauge into one with statistics fails the test even if name and help stay the same.
enum class MetricKind { kCounter, kGauge, kGaugeWithStats, kLatencyHistogram, kSizeHistogram };

// One expected upper limit on a metric's value, with the log level its note carries.
struct NoteRow {
  int level;
  // In the metric's own unit: nanoseconds for the latency histograms, a plain number for counters
  // and gauges. With a limit of 0, a value of 1 is already above it.
  int64_t limit;
};

struct MetricRow {
  const char* name;
  MetricKind kind;
  const char* help;
  // In the order in which the definition lists its filters, as the test pairs them by index. Empty
  // means that the metric must have no filter, not that its filters go unchecked.
  std::vector<NoteRow> notes;
};

// Expected metrics, looked up by name, so the grouping is for readers only. The check runs from
// this table to the registry: a new metric stays unnoticed until it gets a row here, and the
// expected size in the test must then grow by one. Histogram limits rise together with the level,
// as in 5 s for INFO, 30 s for WARNING and 120 s for ERROR.
const MetricRow kCacheMetrics[] = {
    {"/client/storage/bytes_written", MetricKind::kCounter, "Bytes written to Storage Devices", {}},
    {"/client/storage/write_operations", MetricKind::kCounter, "Write operations to Storage Devices", {}},
    {"/client/storage/write_size", MetricKind::kSizeHistogram, "Histogram of data sizes written to OSD", {}},
    {"/client/storage/write_latency", MetricKind::kLatencyHistogram, "OSD write latency histogram", {{kLogLevel_INFO, 5 * kTableNsPerS}, {kLogLevel_WARNING, 30 * kTableNsPerS}, {kLogLevel_ERROR, 120 * kTableNsPerS}}},
    {"/client/storage/write_with_sync", MetricKind::kCounter, "Number of block writes on storage server", {}},
    {"/client/storage/unaligned_write", MetricKind::kCounter, "Number of unaligned write operations", {}},
    {"/client/storage/bytes_read", MetricKind::kCounter, "Bytes read from Storage Devices", {}},
    {"/client/storage/read_operations", MetricKind::kCounter, "Read operation from Storage Devices", {}},
    {"/client/storage/read_size", MetricKind::kSizeHistogram, "Histogram of data sizes read from OSD", {}},
    {"/client/storage/read_latency", MetricKind::kLatencyHistogram, "OSD read latency histogram", {{kLogLevel_INFO, 5 * kTableNsPerS}, {kLogLevel_WARNING, 30 * kTableNsPerS}, {kLogLevel_ERROR, 120 * kTableNsPerS}}},
    {"/client/storage/read_cache_misses", MetricKind::kCounter, "Read operations (not prefetch) that trigger reads from Storage Devices", {}},
    {"/client/storage/read_from_osd_full_object", MetricKind::kCounter, "Number of object reads on storage server", {}},
    {"/client/storage/read_from_osd_blocks", MetricKind::kCounter, "Number of block reads on storage server", {}},
    {"/client/storage/full_object_read_gaps", MetricKind::kCounter, "Number of times a full object was read while some data was already present", {}},
    {"/client/storage/read_modify_write", MetricKind::kCounter, "Number of times data needed to be read in order to execute a write", {}},
    {"/client/storage/deallocate_latency", MetricKind::kLatencyHistogram, "OSD deallocate latency histogram", {{kLogLevel_INFO, 5 * kTableNsPerS}, {kLogLevel_WARNING, 30 * kTableNsPerS}, {kLogLevel_ERROR, 120 * kTableNsPerS}}},
    {"/client/storage/sync_operations", MetricKind::kCounter, "Number of sync operations sent to disk", {}},
    {"/client/storage/sync_latency", MetricKind::kLatencyHistogram, "OSD sync latency histogram", {{kLogLevel_INFO, 5 * kTableNsPerS}, {kLogLevel_WARNING, 30 * kTableNsPerS}, {kLogLevel_ERROR, 120 * kTableNsPerS}}},
    {"/client/cache/read_operations", MetricKind::kCounter, "Number of read operations", {}},
    {"/client/cache/read_operations_bytes", MetricKind::kCounter, "Number of bytes read", {}},
    {"/client/cache/read_operations_direct", MetricKind::kCounter, "Number of O_DIRECT read operations", {}},
    {"/client/cache/unaligned_direct_read", MetricKind::kCounter, "Number of unaligned O_DIRECT read operations", {}},
    {"/client/cache/prefetch_operations", MetricKind::kCounter, "Number of prefetch operations", {}},
    {"/client/cache/cache_read_latency", MetricKind::kLatencyHistogram, "Cached read latency in nanoseconds", {{kLogLevel_INFO, kTableNsPerMs}, {kLogLevel_WARNING, 100 * kTableNsPerMs}, {kLogLevel_ERROR, kTableNsPerS}}},
    {"/client/cache/write_operations", MetricKind::kCounter, "Number of total write operations", {}},
    {"/client/cache/write_operations_bytes", MetricKind::kCounter, "Number of bytes written", {}},
    {"/client/cache/write_operations_sync", MetricKind::kCounter, "Number of synchronous write operations", {}},
    {"/client/cache/write_operations_sync_effective", MetricKind::kCounter, "Number of effective synchronous write operations", {}},
    {"/client/cache/write_operations_direct", MetricKind::kCounter, "Number of total O_DIRECT write operations", {}},
    {"/client/cache/unaligned_direct_write", MetricKind::kCounter, "Number of unaligned O_DIRECT write operations", {}},
    {"/client/cache/unaligned_direct_appends", MetricKind::kCounter, "Number of unaligned O_DIRECT append writes requiring two RPC round-trips)", {}},
    {"/client/unaligned_direct_op_rejected", MetricKind::kCounter, "Number of unaligned direct IO operations (O_DIRECT)", {{kLogLevel_INFO, 0}}},
    {"/client/cache/blocked_waiting_for_same_block_direct_io", MetricKind::kGaugeWithStats, "Number of IO operations that are currently blocked waiting for a concurrent direct read/write on same block", {{kLogLevel_INFO, 0}}},
    {"/client/cache/truncate_operations", MetricKind::kCounter, "Number of truncate operations", {}},
    {"/client/cache/reordered_truncate_operations", MetricKind::kCounter, "Number of reordered truncate operations", {}},
    {"/client/cache/replayed_truncate_operations", MetricKind::kCounter, "Number of replayed truncate operations", {}},
    {"/client/cache/encrypted_write_truncate", MetricKind::kCounter, "Number piggy-backed truncate on writes", {}},
    {"/client/cache/sync_operations", MetricKind::kCounter, "Number of sync operations", {}},
    {"/client/cache/flush_operations", MetricKind::kCounter, "Number of flush operations", {}},
    {"/client/cache/notify_close_sent", MetricKind::kCounter, "Number of time a notify close RPC was sent", {}},
    {"/client/cache/notify_close_failed", MetricKind::kCounter, "Number of times a notify close RPC failed", {}},
    {"/client/qemu_migration_sync", MetricKind::kCounter, "Number of times a QEMU live-migration was presumed", {}},
    {"/client/cache/async_writes", MetricKind::kCounter, "Number of async. write-backs", {}},
    {"/client/cache/blocked_waiting_for_async_write", MetricKind::kCounter, "Number of times a write had to wait for an async. write", {}},
    {"/client/cache/writes_in_progress", MetricKind::kGaugeWithStats, "Number of writes in progress", {{kLogLevel_DEBUG, 0}}},
    {"/client/cache/current_dirty_objects", MetricKind::kGaugeWithStats, "Number of dirty objects", {}},
    {"/client/cache/concurrent_modification_errors", MetricKind::kCounter, "Number of times the data service rejected a non-block-aligned write due to concurrent modification by another client", {{kLogLevel_INFO, 0}}},
    {"/client/cache/handled_concurrent_modification_errors", MetricKind::kCounter, "Number of times the client handled a non-block-aligned write that was rejected by the data service due to concurrent modification by another client", {{kLogLevel_INFO, 0}}},
    {"/client/cache/dropped_data_due_to_close_error", MetricKind::kCounter, "Number of dirty objects that had to be dropped due to errors", {{kLogLevel_WARNING, 0}}},
    {"/client/cache/update_filesize_with_dirty_eof", MetricKind::kCounter, "Number of times a new file size was discovered while the old EOF object was dirty", {}},
    {"/client/cache/read_crc_errors", MetricKind::kCounter, "Number of read crc errors, potentially solved by re-read", {{kLogLevel_INFO, 0}}},
    {"/client/cache/read_crc_errors_fatal", MetricKind::kCounter, "Number of read crc errors that could not be resolved", {{kLogLevel_WARNING, 0}}},
    {"/client/cache/offloaded_crc", MetricKind::kCounter, "Number of crcs that were computed with workers", {}},
    {"/client/cache/quorum_read", MetricKind::kCounter, "Number of times a client attempted a quorum read", {}},
    {"/client/cache/quorum_read_fallback", MetricKind::kCounter, "Number of times a client failed a quorum read", {}},
    {"/client/cache/quorum_read_bytes", MetricKind::kCounter, "Number of bytes read from storage devices by quorum reads", {}},
    {"/client/cache/stash_read_bytes", MetricKind::kCounter, "Bytes read from stash area", {}},
    {"/client/cache/stash_write_bytes", MetricKind::kCounter, "Bytes written to stash area", {}},
    {"/client/erasure_coding/rmw_preloaded_bytes", MetricKind::kCounter, "Total preloaded bytes required for Read-Modify-Write cycles", {}},
    {"/client/erasure_coding/recovery_preloaded_bytes", MetricKind::kCounter, "Total preloaded bytes required for Recovery operations", {}},
    {"/client/cache/current_full_objects_cached", MetricKind::kGauge, "Number of objects cached as full objects", {}},
    {"/client/cache/current_blocked_objects_cached", MetricKind::kGauge, "Number of objects cached as blocks", {}},
    {"/client/cache/cached_as_full_object", MetricKind::kCounter, "Number of objects cached as full objects", {}},
    {"/client/cache/cached_as_blocks", MetricKind::kCounter, "Number of objects cached as blocks", {}},
    {"/client/cache/full_object_instead_of_blocked", MetricKind::kCounter, "Number of times a CachedFullObject was cached but IO suggested to cache in blocks", {}},
    {"/client/cache/blocked_object_instead_of_full", MetricKind::kCounter, "Number of times a CachedBlockedObject was cached but IO suggested to cache a full object", {}},
    {"/client/cache/current_cache_size_objects", MetricKind::kGauge, "Number of objects currently cached", {}},
    {"/client/cache/current_active_caches", MetricKind::kGaugeWithStats, "Number of currently active caches", {}},
    {"/client/cache/max_cache_size_bytes", MetricKind::kGauge, "Maximum number of bytes available for caching", {}},
    {"/client/cache/current_cache_size_bytes", MetricKind::kGaugeWithStats, "Number of bytes currently cached", {}},
    {"/client/cache/allocation_size", MetricKind::kSizeHistogram, "", {}},
    {"/client/cache/blocked_waiting_for_memory", MetricKind::kCounter, "Number of times an object allocation had to wait for memory to become available", {{kLogLevel_INFO, 0}}},
    {"/client/cache/blocked_waiting_for_memory_time", MetricKind::kLatencyHistogram, "Histogram of times an IO calls were blocked waiting for memory", {{kLogLevel_INFO, 2 * kTableNsPerS}, {kLogLevel_WARNING, 15 * kTableNsPerS}, {kLogLevel_ERROR, 60 * kTableNsPerS}}},
    {"/client/cache/current_blocked_waiting_for_memory", MetricKind::kGauge, "Number object allocations waiting for memory to become available", {{kLogLevel_INFO, 0}}},
    {"/client/cache/allocation_wait", MetricKind::kCounter, "Number of times an object allocation had to wait because it could not evict any objects", {{kLogLevel_INFO, 0}}},
    {"/client/cache/evict_object", MetricKind::kCounter, "Number of object evictions", {}},
    {"/client/cache/evict_nothing_found", MetricKind::kCounter, "Number of object evictions that did not find an object to evict", {{kLogLevel_WARNING, 0}}},
    {"/client/cache/evict_dirty_object", MetricKind::kCounter, "Number of object dirty evictions (require write-back)", {}},
    {"/client/cache/evict_unused_object", MetricKind::kCounter, "Number of unused object evictions", {}},
    {"/client/cache/evict_fully_read_object", MetricKind::kCounter, "Number of object evictions of fully read objects", {}},
    {"/client/cache/evict_for_object_allocation", MetricKind::kLatencyHistogram, "Delay observed in object allocation", {{kLogLevel_INFO, 500 * kTableNsPerMs}, {kLogLevel_WARNING, 10 * kTableNsPerS}, {kLogLevel_ERROR, 60 * kTableNsPerS}}},
    {"/client/cache/evict_chose_dirty_object", MetricKind::kCounter, "Number of evicts that chose a dirty object", {}},
    {"/client/cache/evict_chose_clean_object", MetricKind::kCounter, "Number of evicts that chose a clean object", {}},
    {"/client/cache/evict_chose_prefetched_discarded_object", MetricKind::kCounter, "Number of evicts that chose an object that was prefetched and then later discarded as the read stream moved forward.", {}},
    {"/client/cache/eviction_failed", MetricKind::kCounter, "Number of times eviction failed because object was modified", {{kLogLevel_INFO, 0}}},
    {"/client/cache/objects_prefetched", MetricKind::kCounter, "Number of objects prefetched into the cache", {}},
    {"/client/cache/prefetches_in_flight", MetricKind::kGauge, "Number of prefetch reads in flight to the storage service.", {{kLogLevel_DEBUG, 0}}},
    {"/client/cache/prefetched_but_unused_objects", MetricKind::kCounter, "Number of prefetched objects, which were not used", {{kLogLevel_INFO, 0}}},
    {"/client/cache/partially_read_full_objects", MetricKind::kCounter, "Number of full cached objects that have been read partially", {}},
    {"/client/cache/accessed_after_prefetch", MetricKind::kLatencyHistogram, "Histogram of time elapsed after prefetch until data was accessed", {}},
    {"/client/cache/pagecache_injection_time", MetricKind::kLatencyHistogram, "Latency of pagecache injection", {}},
};

// Counters that must still read 0 when the second test runs. Nothing that runs earlier in the same
// test program may raise them, so a counter that the cache begins to raise has to leave this list.
// The names must also be registered as CounterMetric, since the test casts them to that class.
const char* const kRegisteredOnlyMetrics[] = {
    "/client/unaligned_direct_op_rejected",
    "/client/cache/offloaded_crc",
    "/client/cache/stash_read_bytes",
    "/client/cache/stash_write_bytes",
};

// Asks for the dynamic type, which tells an int32_t tunable from an int64_t one although both
// print alike. A null constant gives false, as dynamic_cast passes null through.
bool HasType(GlobalConstantInterface* constant, TunableType type) {
  switch (type) {
    case TunableType::kBool:
      return dynamic_cast<GlobalConstant<bool>*>(constant) != nullptr;
    case TunableType::kInt32:
      return dynamic_cast<GlobalConstant<int32_t>*>(constant) != nullptr;
    case TunableType::kInt64:
      return dynamic_cast<GlobalConstant<int64_t>*>(constant) != nullptr;
  }
  // Reached only with a value that is no enumerator. The switch has no default case, so compilers
  // that warn about unhandled enumerators can point out a type added without its case.
  return false;
}

// Tests a metric's concrete class in the way HasType tests a tunable's. Each histogram kind is
// asked for by its own class, so a size histogram registered where a latency histogram is expected
// does not pass as just any histogram.
bool HasKind(Metric* metric, MetricKind kind) {
  switch (kind) {
    case MetricKind::kCounter:
      return dynamic_cast<CounterMetric*>(metric) != nullptr;
    case MetricKind::kGauge:
      // A gauge with statistics also passes the cast to GaugeMetric, so the plain kind has to rule
      // it out explicitly. Without the second cast, a row with kGauge would accept
      // current_active_caches, which is defined as GaugeMetricWithStats.
      return dynamic_cast<GaugeMetric*>(metric) != nullptr && dynamic_cast<GaugeMetricWithStats*>(metric) == nullptr;
    case MetricKind::kGaugeWithStats:
      return dynamic_cast<GaugeMetricWithStats*>(metric) != nullptr;
    case MetricKind::kLatencyHistogram:
      return dynamic_cast<LatencyHistogramMetric*>(metric) != nullptr;
    case MetricKind::kSizeHistogram:
      return dynamic_cast<SizeHistogramMetric*>(metric) != nullptr;
  }
  return false;
}

// Walks the tables and compares each row with what the running program has registered: first the
// tunables with their help texts, then the one feature flag, then the metrics with their notes.
// Metric values are not looked at, so tests that ran earlier and counted something do not disturb
// this one.
TEST(ObjectCacheDefinitionsTest, EveryTunableFlagAndMetricIsDefinedAsDocumented) {
  // Guards the table itself. The loop sees only the rows that are there, so a row deleted together
  // with its definition would otherwise go unnoticed.
  EXPECT_EQ(std::size(kCacheTunables), 17u);
  for (const TunableRow& row : kCacheTunables) {
    // Adds the key to each failure reported in this round, as the checks below do not name the row
    // themselves.
    SCOPED_TRACE(row.key);
    GlobalConstantInterface* constant = testing_support::FindRegisteredTunable(row.key);
    // Records the failure and goes on, so that one run lists all missing tunables. An ASSERT would
    // end the test at the first one, and going on without the continue would dereference null
    // below.
    if (constant == nullptr) {
      ADD_FAILURE() << "no tunable " << row.key;
      continue;
    }
    // Checked apart from the default's text, which would stay the same if a tunable changed from
    // int32_t to int64_t.
    EXPECT_TRUE(HasType(constant, row.type));
    EXPECT_EQ(constant->DefaultToString(), row.default_text);
    // Looks at the value in force, not only at the default. A test in the same program that
    // overrides one of these tunables must restore it, or this line fails depending on the order
    // of the tests.
    EXPECT_TRUE(constant->IsDefault());
    const std::optional<std::string> option_help = InternalOptionHelp(row.key);
    // Has to be an ASSERT because the next line dereferences the optional. A missing help text
    // therefore ends the whole test, including the flag and metric checks further down.
    ASSERT_TRUE(option_help.has_value());
    EXPECT_EQ(*option_help, row.help);
  }

  const FeatureFlag* flag = FindFeatureFlag("encryption_piggyback_truncate_on_write");
  // Ends the test when the flag is not registered, before the pointer is used.
  ASSERT_NE(flag, nullptr);
  // Expects the flag to be on as the program starts it, so a test that switches it off has to
  // switch it on again.
  EXPECT_TRUE(flag->IsEnabled());

  EXPECT_EQ(std::size(kCacheMetrics), 91u);
  // With auto, and not a reference, this is a local object, so the iterators taken from it in the
  // loop stay valid whatever happens to the registry meanwhile.
  const auto metrics = MetricRegistry::Get().GetMetrics();
  for (const MetricRow& row : kCacheMetrics) {
    SCOPED_TRACE(row.name);
    const auto found = metrics.find(row.name);
    // Metrics such as those in object_cache_allocator.cc are objects at namespace scope, so a
    // metric can be found only if the file that defines it is linked into the test program. As
    // with the tunables, a missing name is reported and the loop moves on to the next row.
    if (found == metrics.end()) {
      ADD_FAILURE() << "no metric " << row.name;
      continue;
    }
    Metric* metric = found->second;
    EXPECT_TRUE(HasKind(metric, row.kind));
    EXPECT_EQ(metric->description(), row.help);
    // The filters are not reached through the metric's own interface but through a helper from the
    // test support code.
    const auto& filters = testing_support::MetricNoteFilterPeek::Of(*metric);
    // Must stop the test on a difference: the loop below runs over the filters but also indexes
    // the row's notes, and would read past their end if the metric had more filters than the row
    // has notes.
    ASSERT_EQ(filters.size(), row.notes.size());
    for (size_t i = 0; i < filters.size(); ++i) {
      // Streams the index, since the trace names only the metric and a latency histogram may carry
      // three notes.
      EXPECT_NE(dynamic_cast<const MetricUpperLimit*>(filters[i]), nullptr) << i;
      EXPECT_EQ(filters[i]->level(), row.notes[i].level) << i;
      // Checks the limit through the text the filter produces. For the 2 s limit of
      // blocked_waiting_for_memory_time the expected text ends in 2000000000, so a definition that
      // gave its limit in milliseconds would fail here.
      EXPECT_EQ(filters[i]->text(), "Value above limit of " + std::to_string(row.notes[i].limit)) << i;
    }
  }
}

// Covers two things that the table has no column for: the bucket bounds of one histogram, and the
// counters that are expected to stay at zero.
TEST(ObjectCacheDefinitionsTest, TheCachedReadLatencyHasItsOwnBucketsAndUnusedMetricsReadZero) {
  auto metrics = MetricRegistry::Get().GetMetrics();
  auto* latency = dynamic_cast<LatencyHistogramMetric*>(metrics.at("/client/cache/cache_read_latency"));
  // The cast gives null if the metric is of another class, and the bounds are read through this
  // pointer below.
  ASSERT_NE(latency, nullptr);
  // In nanoseconds, according to the metric's help text, and rising from 0 to 0.9 s. The steps are
  // fine at the low end, where reads served from memory fall: 2500 ns lies between the bounds 2000
  // and 3000, while near the top one step covers 0.3 s.
  const std::vector<int64_t> bounds = {0,        10,       50,        100,       500,       1000,     2000,
                                       3000,     4000,     5000,      10000,     15000,     20000,    30000,
                                       40000,    50000,    100000,    200000,    300000,    400000,   500000,
                                       1000000,  2000000,  3000000,   4000000,   5000000,   10000000, 20000000,
                                       30000000, 60000000, 120000000, 600000000, 900000000};
  // Compares the whole vector, so a bound that is added, dropped or moved fails the test even if
  // the first and last stay the same.
  EXPECT_EQ(latency->bounds(), bounds);
  for (const char* name : kRegisteredOnlyMetrics) {
    auto* counter = dynamic_cast<CounterMetric*>(metrics.at(name));
    // Names the counter in the message because this loop sets no trace. The ASSERT keeps the next
    // line from using a null pointer.
    ASSERT_NE(counter, nullptr) << name;
    // An absolute 0, not a difference from an earlier reading: the counter must not have moved
    // since the process started.
    EXPECT_EQ(counter->Value(), 0) << name;
  }
}

}  // namespace
}  // namespace velmora
