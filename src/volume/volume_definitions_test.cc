// The tunables, feature flags and metrics of the inode operations, the open
// volumes, the inode numbering and the volume list as the program registers
// them: one table, so that a definition that is renamed, moved or dropped
// shows here.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/feature_flag.h"
#include "base/internal_options.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/string_metrics.h"
#include "tests/support/definition_rows.h"
#include "util/logging.h"

namespace velmora {
namespace {

// The kind of a row decides two things in the test: which registry the key is looked up in, and
// which concrete class the found object must cast to. The three tunable kinds share one lookup,
// features have their own, and the remaining five are looked up among the metrics.
enum class VolumeDefinitionKind {
  kIntTunable,
  kBoolTunable,
  kStringTunable,
  // A metric holding text, looked up among the metrics and cast to StringMetric; a configurable
  // string is kStringTunable instead.
  kString,
  // For a feature the test compares just the on or off state, so such a row carries no help text.
  kFeature,
  kCounter,
  kGauge,
  // Kept apart from kHistogram because the test checks the two in opposite ways: a row of this
  // kind must cast to LatencyHistogramMetric, a kHistogram row must not. Swapping the two kinds in
  // a row therefore fails.
  kLatencyHistogram,
  kHistogram,
};

// The unit of the latency limits in the table. It has to be 64 bits wide: the largest limit, 30 *
// kSecondNs, is 30,000,000,000 and would not fit an int32_t.
constexpr int64_t kSecondNs = 1'000'000'000;

// A tunable row has its key, default and help text; a feature its name and
// default; a metric its name, help text and note filters.
struct VolumeDefinitionRow {
  // Used as it stands for the lookup and as the label of a failure, so slashes, dots, dashes and
  // underscores have to match the registered name exactly.
  const char* key;
  VolumeDefinitionKind kind;
  // The default as text, so that one column serves integers, booleans and strings; booleans and
  // features are written "0" or "1". Metrics leave it null. A feature row must not, because the
  // test builds a std::string from it.
  const char* default_text;
  // Compared in full with the registered text, including punctuation and doubled spaces. Null in
  // feature rows, whose branch does not read it.
  const char* help;
  // Pairs of a log level and a limit, read for metrics alone. An empty list is handed to the check
  // as well, so a metric without notes still goes through it.
  std::vector<testing_support::UpperLimitNote> notes;
};

// The rows are looked up one by one, so their order carries no meaning and the groups just help
// the reader. The test walks this table and not the registries: a newly registered definition
// without a row goes unnoticed, so add its row together with the definition. The array is const
// and not constexpr because its rows hold vectors.
const VolumeDefinitionRow kVolumeDefinitions[] = {
    // The client object.
    {"/client/mount_user", VolumeDefinitionKind::kString, nullptr, "User who mounted the client", {}},
    {"/client/registry", VolumeDefinitionKind::kString, nullptr,
     "Registry configured at mount time. Acts as fallback.", {}},
    {"/client/mount_point", VolumeDefinitionKind::kString, nullptr, "Client mountpoint", {}},
    {"/client/mounted_volume_uuid", VolumeDefinitionKind::kString, nullptr, "Client mounted volume", {}},
    {"/client/hostname", VolumeDefinitionKind::kString, nullptr, "Host on which the client is running on", {}},
    {"/client/version", VolumeDefinitionKind::kString, nullptr, "Version of the client", {}},
    {"/metrics/global_starttime_millis", VolumeDefinitionKind::kGauge, nullptr,
     "The global start time timestamp in milliseconds", {}},
    {"/client/kernel_version", VolumeDefinitionKind::kString, nullptr, "Kernel version", {}},
    {"/client/os_name", VolumeDefinitionKind::kString, nullptr, "Client's operating system descriptive name", {}},
    {"/client/package/os_name", VolumeDefinitionKind::kString, nullptr,
     "Operating system name for which the package was built", {}},
    {"/client/service/type", VolumeDefinitionKind::kString, nullptr, "Type of service", {}},
    {"/client/service/uuid", VolumeDefinitionKind::kString, nullptr, "UUID of service", {}},
    {"/client/service/cluster_uuid", VolumeDefinitionKind::kString, nullptr, "Cluster UUID", {}},
    {"/client/volume_list/name_conflict", VolumeDefinitionKind::kCounter, nullptr,
     "Number of name conflicts in volume list", {}},
    {"ignore_for_file_prefetch", VolumeDefinitionKind::kStringTunable, "",
     "Comma separated list of applications that do not trigger file prefetch", {}},
    {"hierarchical_volumes", VolumeDefinitionKind::kFeature, "0", nullptr, {}},
    {"close_unused_volumes", VolumeDefinitionKind::kBoolTunable, "1", "Close unused volumes", {}},
    {"mount_statfs_ttl_s", VolumeDefinitionKind::kIntTunable, "30",
     "TTL of the list of volumes presented in the multi-volume root", {}},
    // The inode operations.
    {"disable_external_location_io", VolumeDefinitionKind::kBoolTunable, "0",
     "Disable reading file data from external locations", {}},
    {"deprioritize-readdir", VolumeDefinitionKind::kFeature, "0", nullptr, {}},
    {"/lowlevel/lookup_table_size", VolumeDefinitionKind::kGauge, nullptr, "Number of cached inode mappings", {}},
    {"/lowlevel/metadata/read/latency", VolumeDefinitionKind::kLatencyHistogram, nullptr,
     "Histogram of metadata read completion times",
     {{kLogLevel_INFO, kSecondNs}, {kLogLevel_WARNING, 5 * kSecondNs}, {kLogLevel_ERROR, 30 * kSecondNs}}},
    {"/lowlevel/metadata/write/latency", VolumeDefinitionKind::kLatencyHistogram, nullptr,
     "Histogram of metadata write completion times",
     {{kLogLevel_INFO, kSecondNs}, {kLogLevel_WARNING, 5 * kSecondNs}, {kLogLevel_ERROR, 30 * kSecondNs}}},
    {"/metadata/lowlevel/lookups", VolumeDefinitionKind::kCounter, nullptr,
     "Number of metadata lookups (including cached)", {}},
    {"/metadata/lowlevel/cached_lookups", VolumeDefinitionKind::kCounter, nullptr,
     "Number of metadata lookups served from cache", {}},
    {"/metadata/lowlevel/updates", VolumeDefinitionKind::kCounter, nullptr, "Number of metadata updates", {}},
    {"/lowlevel/page_cache/keep_by_policy", VolumeDefinitionKind::kCounter, nullptr,
     "Number of file opens that kept page cache due to IOPolicy", {}},
    {"/lowlevel/page_cache/keep_by_mount_time", VolumeDefinitionKind::kCounter, nullptr,
     "Number of file opens that kept page cache due to mount time", {}},
    {"/lowlevel/page_cache/keep_by_open_time", VolumeDefinitionKind::kCounter, nullptr,
     "Number of file opens that kept page cache due to time of last open", {}},
    {"/lowlevel/metadata/readdir_cache_hit", VolumeDefinitionKind::kCounter, nullptr,
     "Number of cache hits of readdir requests", {}},
    {"/lowlevel/metadata/readdir_cache_miss", VolumeDefinitionKind::kCounter, nullptr,
     "Number of cache misses of readdir requests", {}},
    {"/lowlevel/metadata/readdir_prefetch_in_flight", VolumeDefinitionKind::kGauge, nullptr,
     "Number of readdir prefetch operations in flight", {}},
    {"/lowlevel/metadata/readdir_prefetch_skipped", VolumeDefinitionKind::kGauge, nullptr,
     "Number of readdir prefetch operations that were skipped", {}},
    {"/lowlevel/metadata/readdir_prefetch", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times a readdir chunk was prefetched", {}},
    {"/lowlevel/metadata/readdir_prefetch_cached", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times a prefetched readdir chunk was already in cache", {}},
    {"/lowlevel/metadata/getacl/cache_hit", VolumeDefinitionKind::kCounter, nullptr,
     "Number of getacl calls that hit the cache", {}},
    {"/lowlevel/metadata/getacl/cache_miss", VolumeDefinitionKind::kCounter, nullptr,
     "Number of getacl calls that missed cache and had to initiate a RPC to theMetadata Service.", {}},
    {"/client/readdir/chunk_size", VolumeDefinitionKind::kHistogram, nullptr,
     "The number of directory entries returned by the metadata service by one readdir call", {}},
    {"disable-readdir-prefetch", VolumeDefinitionKind::kBoolTunable, "0",
     "Flag to disable readdir prefetch entirely", {}},
    {"force-disable-page-cache", VolumeDefinitionKind::kBoolTunable, "0", "Disable page cache", {}},
    {"/client/volume_list/stat_volume_calls", VolumeDefinitionKind::kCounter, nullptr,
     "Number of stat volume calls", {}},
    // The open volumes.
    {"lazy_close_gc_interval_ms", VolumeDefinitionKind::kIntTunable, "10000",
     "Interval in millis the garbage collector checks for unused lazily closed files", {}},
    {"unused_file_close_timeout_s", VolumeDefinitionKind::kIntTunable, "30",
     "The timespan in seconds after that an unsued lazily closed or prefetched file is closed", {}},
    {"disable_file_pre_open", VolumeDefinitionKind::kBoolTunable, "0", "Disable file pre open feature.", {}},
    {"threads.async_flush", VolumeDefinitionKind::kIntTunable, "16",
     "Number of threads for the async_flush executor", {}},
    {"async_flush_file_limit", VolumeDefinitionKind::kIntTunable, "500",
     "Number of files that can be flushed asynchronously", {}},
    {"async_flush_bytes_limit", VolumeDefinitionKind::kIntTunable, "1073741824",
     "Limit asynchronous flush to this number of bytes", {}},
    {"force_staged_files", VolumeDefinitionKind::kIntTunable, "-1",
     "Staged files are files that are kept exceeding their natural lifetime dictated by the existence "
     "of FileHandles. -1 = staged files are coupled to deferred writeback,  0 = disable staged files "
     "always,  1 = enable staged files always",
     {}},
    {"periodic_volume_tasks_interval_s", VolumeDefinitionKind::kIntTunable, "60",
     "Interval in seconds to execute periodic volume tasks", {}},
    {"/file/deferred_writeback/files_in_flight", VolumeDefinitionKind::kGauge, nullptr,
     "Current number of files being written back asynchronously", {{kLogLevel_DEBUG, 0}}},
    {"/file/deferred_writeback/bytes_in_flight", VolumeDefinitionKind::kGauge, nullptr,
     "Current number of bytes (approx) being written back asynchronously", {}},
    {"/file/deferred_writeback/backlog", VolumeDefinitionKind::kLatencyHistogram, nullptr,
     "Histogram of current backlog at time when deferred writeback was scheduled", {}},
    {"/file/deferred_writeback/blocked_waiting_for_writes_in_flight", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times an application was blocked during close waiting for writes in flight",
     {{kLogLevel_INFO, 0}}},
    {"/file/oft/concurrent_rename_path_map_collision", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times a concurrent rename caused an open to be retried as the fileid changed between "
     "metadata request and opening of file.",
     {{kLogLevel_INFO, 0}}},
    {"/file/deferred_writeback/current_blocked_waiting_for_writes_in_flight", VolumeDefinitionKind::kGauge,
     nullptr, "Number of IO calls that are currently blocked during close waiting for writes in flight",
     {{kLogLevel_INFO, 0}}},
    {"/file/oft/current_blocked_waiting_for_close", VolumeDefinitionKind::kGauge, nullptr,
     "Number of IO calls that are currently blocked waiting for a file to be closed", {{kLogLevel_INFO, 0}}},
    {"/file/oft/blocked_waiting_for_close", VolumeDefinitionKind::kCounter, nullptr,
     "Number of IO calls that were blocked waiting for a file to be closed", {{kLogLevel_DEBUG, 0}}},
    {"/file/reopen_invalid_signature", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times the client attempted to reopened a file due to an invalid capability signature.",
     {{kLogLevel_WARNING, 0}}},
    {"/file/reopen_invalid_signature_failures", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times the client failed to reopen a file due to an invalid capability signature.",
     {{kLogLevel_WARNING, 0}}},
    // The filename-sequence prefetch.
    {"/file/file_prefetch_horizons", VolumeDefinitionKind::kHistogram, nullptr,
     "Number of sequential windows for file prefetching with this prefetch horizon.", {}},
    {"/file/prefetches_triggered", VolumeDefinitionKind::kCounter, nullptr, "Number of file prefetches triggered", {}},
    {"/file/prefetches_successful", VolumeDefinitionKind::kCounter, nullptr,
     "Number of file prefetches that were successful", {}},
    {"filename_prefetch_gc_interval_s", VolumeDefinitionKind::kIntTunable, "10",
     "Interval in seconds the garbage collector checks for old filename prefetch data", {}},
    {"filename_prefetch_gc_threshold_s", VolumeDefinitionKind::kIntTunable, "120",
     "Threshold in seconds after which the filename prefetch data is dropped", {}},
    {"filename_prefetch_too_early_ms", VolumeDefinitionKind::kIntTunable, "1500",
     "Threshold in millis at which the prefetching is considered too early and the prefetch window is getting "
     "smaller.",
     {}},
    {"filename_prefetch_too_late_ms", VolumeDefinitionKind::kIntTunable, "500",
     "Threshold in millis at which the prefetching is considered too late and the prefetch window is growing.",
     {}},
    // The inode numbering.
    {"/lowlevel/address_translation/address_shortage", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times the multi-volume address translator translated an address near the end of "
     "an address space.",
     {{kLogLevel_WARNING, 0}}},
    {"/lowlevel/address_translation/translation_error", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times the multi-volume address translator failed to translate an address which "
     "was lying out of address space.",
     {{kLogLevel_ERROR, 0}}},
    // The multi-volume root.
    {"tenant_hierarchy", VolumeDefinitionKind::kFeature, "0", nullptr, {}},
    {"keep_volumes_open", VolumeDefinitionKind::kBoolTunable, "1", "Open volumes instantly and keep them open", {}},
    // The volume list.
    {"/client/volume_list/times_polled", VolumeDefinitionKind::kCounter, nullptr,
     "Number of times the client polled the volume list instead of use a streaming RPC", {}},
    {"streaming_volume_list", VolumeDefinitionKind::kFeature, "1", nullptr, {}},
    {"volume_list_ttl_s", VolumeDefinitionKind::kIntTunable, "10",
     "TTL of the list of volumes presented in the multi-volume root", {}},
    {"volume_rpc_priority", VolumeDefinitionKind::kIntTunable, "-1",
     "RPC priority to list volumes and retrieve statvfs data", {}},
    {"stat_volume_retry_delay_ms", VolumeDefinitionKind::kIntTunable, "1000",
     "Milliseconds between statVolume attempts after the first failures for deleted volumes", {}},
};

// Walks the table once and checks existence, type, default and texts of each row. An ASSERT leaves
// the whole test at the first missing definition, so later rows stay unchecked in that run; a
// failing EXPECT is reported and the walk goes on.
TEST(VolumeDefinitionsTest, EveryTunableFlagAndMetricIsDefinedAsDocumented) {
  // Fetched once into a local map, so that the iterators from find() and end() further down belong
  // to the same container.
  const auto metrics = MetricRegistry::Get().GetMetrics();
  for (const VolumeDefinitionRow& row : kVolumeDefinitions) {
    // All rows fail at the same source lines; the key in the trace tells which one it was.
    SCOPED_TRACE(row.key);
    switch (row.kind) {
      case VolumeDefinitionKind::kIntTunable:
      case VolumeDefinitionKind::kBoolTunable:
      case VolumeDefinitionKind::kStringTunable: {
        // The lookup yields the common base class whatever the value type is. The casts below find
        // out the type.
        GlobalConstantInterface* constant = testing_support::FindRegisteredTunable(row.key);
        // Fatal, because the pointer is dereferenced below.
        ASSERT_NE(constant, nullptr);
        // The value type is part of the definition: an integer tunable turned into an int64_t
        // would fail here even with an unchanged default. The largest default in the table,
        // 1073741824, is 2^30 and still fits an int32_t.
        if (row.kind == VolumeDefinitionKind::kIntTunable) {
          EXPECT_NE(dynamic_cast<GlobalConstant<int32_t>*>(constant), nullptr);
        } else if (row.kind == VolumeDefinitionKind::kStringTunable) {
          EXPECT_NE(dynamic_cast<GlobalConstant<std::string>*>(constant), nullptr);
        } else {
          // Reached by kBoolTunable alone, since the enclosing cases admit three kinds and the
          // other two are handled above.
          EXPECT_NE(dynamic_cast<GlobalConstant<bool>*>(constant), nullptr);
        }
        // Compares text with text: "30" for an integer row, "-1" for a negative one, "1" for a
        // boolean that is on.
        EXPECT_EQ(constant->DefaultToString(), row.default_text);
        // The help text is looked up by key, separately from the constant, so a tunable has to be
        // known in both places. An unknown key yields an empty optional, which must not be
        // dereferenced; hence the ASSERT before the comparison.
        const std::optional<std::string> option_help = InternalOptionHelp(row.key);
        ASSERT_TRUE(option_help.has_value());
        EXPECT_EQ(*option_help, row.help);
        break;
      }
      case VolumeDefinitionKind::kFeature: {
        const FeatureFlag* flag = FindFeatureFlag(row.key);
        ASSERT_NE(flag, nullptr);
        // Any text but "1" means off. For "streaming_volume_list" the row says "1", so the right
        // side is true and the flag has to be enabled; for "tenant_hierarchy" it says "0" and the
        // flag has to be off.
        EXPECT_EQ(flag->IsEnabled(), std::string(row.default_text) == "1");
        break;
      }
      // The metric kinds share the lookup, the help text and the notes; the inner switch differs
      // in the class alone.
      case VolumeDefinitionKind::kString:
      case VolumeDefinitionKind::kCounter:
      case VolumeDefinitionKind::kGauge:
      case VolumeDefinitionKind::kLatencyHistogram:
      case VolumeDefinitionKind::kHistogram: {
        const auto found = metrics.find(row.key);
        // Fatal, because the end iterator must not be dereferenced on the next line.
        ASSERT_NE(found, metrics.end());
        Metric* metric = found->second;
        switch (row.kind) {
          case VolumeDefinitionKind::kString:
            EXPECT_NE(dynamic_cast<StringMetric*>(metric), nullptr);
            break;
          case VolumeDefinitionKind::kCounter:
            // A dynamic_cast also succeeds for a class derived from the one named, so these checks
            // prove that the metric can be used as the given kind, not that it has exactly this
            // class.
            EXPECT_NE(dynamic_cast<CounterMetric*>(metric), nullptr);
            break;
          case VolumeDefinitionKind::kGauge:
            EXPECT_NE(dynamic_cast<GaugeMetric*>(metric), nullptr);
            break;
          case VolumeDefinitionKind::kLatencyHistogram:
            EXPECT_NE(dynamic_cast<LatencyHistogramMetric*>(metric), nullptr);
            break;
          // Of the kinds admitted by the enclosing cases, just kHistogram is left for this branch.
          default:
            // Checked first, so that a latency histogram listed as a plain one is reported even if
            // it would pass the next cast.
            EXPECT_EQ(dynamic_cast<LatencyHistogramMetric*>(metric), nullptr);
            ASSERT_NE(dynamic_cast<HistogramMetric*>(metric), nullptr);
            break;
        }
        EXPECT_EQ(metric->description(), row.help);
        // For the two metadata latencies this expects three rising steps: INFO at 1 s, WARNING at
        // 5 s and ERROR at 30 s.
        testing_support::ExpectUpperLimitNotes(*metric, row.notes);
        break;
      }
    }
  }
}

// Eighteen buckets of prefetch horizons, the last open-ended.
TEST(VolumeDefinitionsTest, PrefetchHorizonsFallIntoTheirBuckets) {
  // at() throws for a name that is not registered, which fails the test, and the cast yields null
  // for a metric of another class, which the ASSERT catches. The pointer to the metric is copied
  // out within this statement, so it does not depend on how long the map lives.
  const auto* horizons =
      dynamic_cast<HistogramMetric*>(MetricRegistry::Get().GetMetrics().at("/file/file_prefetch_horizons"));
  ASSERT_NE(horizons, nullptr);
  // A bound is the lower edge of its bucket, so 18 bounds make 18 buckets with the indexes 0 to
  // 17. The steps are single up to 10 and widen after that.
  EXPECT_EQ(horizons->bounds(),
            (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50, 75, 100}));
  // 12 lies between the bounds 10 (index 10) and 15 (index 11) and belongs to the lower one.
  EXPECT_EQ(horizons->BucketIndex(12), 10u);
  // Beyond the last bound, 100, everything is counted at index 17.
  EXPECT_EQ(horizons->BucketIndex(1000), 17u);
}

// A readdir answer of one entry shares the first bucket with an empty one;
// 1,024 entries and more fill the last.
TEST(VolumeDefinitionsTest, ReaddirChunkSizesFallIntoTheirBuckets) {
  const auto* chunks =
      dynamic_cast<HistogramMetric*>(MetricRegistry::Get().GetMetrics().at("/client/readdir/chunk_size"));
  ASSERT_NE(chunks, nullptr);
  // After 0 the bounds are the powers of two from 2 to 1024, so the bucket starting at 2^k has
  // index k: 8 is at index 3, 1024 at index 10.
  EXPECT_EQ(chunks->bounds(), (std::vector<int64_t>{0, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}));
  // Both lie below 2, the second bound. Adding a bound of 1 would part them and shift the later
  // indexes by one.
  EXPECT_EQ(chunks->BucketIndex(0), chunks->BucketIndex(1));
  // Exactly on the bound: this shows that a lower edge belongs to its own bucket, while 1023 would
  // still lie in the bucket of 512.
  EXPECT_EQ(chunks->BucketIndex(1024), 10u);
  EXPECT_EQ(chunks->BucketIndex(5000), 10u);
}

}  // namespace
}  // namespace velmora
