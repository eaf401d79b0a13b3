/*
 * Defines the process-wide tunables, feature flag and metrics of the inode operations, so each
 * figure sums over the volumes in the process. Statics in one source file are constructed from top
 * to bottom, and moving a definition changes the order of registration. C++ sets no such order
 * between source files, so a static elsewhere must not use these in its constructor. The namespace
 * operations raise the update counter just before a request goes out, so refused requests count
 * too.
 */
#include "volume/inode_operations_definitions.h"

#include <cstdint>
#include <vector>

#include "metrics/metric_note_filter.h"
#include "util/logging.h"

namespace velmora::inode_definitions {
namespace {

// The 64-bit type matters: 30 * 1'000'000'000 is 30'000'000'000, far beyond a 32-bit int. As a
// constexpr it is also ready before the histograms below are constructed.
constexpr int64_t kInodeDefinitionsNsPerS = 1'000'000'000;

// Slow metadata calls show on the status page: a second is worth a note,
// five a warning, thirty an error.
std::vector<MetricStatusPageNoteFilter*> MetadataLatencyNotes() {
  // Each call allocates new filters, so the read and write histograms share none.
  return {new MetricUpperLimit(kLogLevel_INFO, 1 * kInodeDefinitionsNsPerS),
          new MetricUpperLimit(kLogLevel_WARNING, 5 * kInodeDefinitionsNsPerS),
          new MetricUpperLimit(kLogLevel_ERROR, 30 * kInodeDefinitionsNsPerS)};
}

}  // namespace

GlobalConstant<bool> disable_external_location_io(
    "disable_external_location_io", false, "Disable reading file data from external locations");
FeatureFlag deprioritize_readdir("deprioritize-readdir", false);
GaugeMetric lookup_table_size("/lowlevel/lookup_table_size", "Number of cached inode mappings");
// ReadLink starts this timer only after a cache miss, so links answered from the cache add no
// sample.
LatencyHistogramMetric read_latency("/lowlevel/metadata/read/latency",
                                    "Histogram of metadata read completion times",
                                    MetadataLatencyNotes());
// Namespace operations hold this timer for their whole scope, cache updates included. When
// unlink's forget runs within the call, ForgetAndDeleteData times itself as well, inside the time
// of the unlink.
LatencyHistogramMetric write_latency("/lowlevel/metadata/write/latency",
                                     "Histogram of metadata write completion times",
                                     MetadataLatencyNotes());
CounterMetric lookups("/metadata/lowlevel/lookups", "Number of metadata lookups (including cached)");
CounterMetric cached_lookups("/metadata/lowlevel/cached_lookups",
                             "Number of metadata lookups served from cache");
// Counts requests, not user operations: an unlink whose forget follows adds 2, a rename onto the
// same name 0, and an rmdir 1, as its background forget is not counted.
CounterMetric updates("/metadata/lowlevel/updates", "Number of metadata updates");
CounterMetric keep_page_cache_by_policy("/lowlevel/page_cache/keep_by_policy",
                                        "Number of file opens that kept page cache due to IOPolicy");
CounterMetric keep_page_cache_by_mount_time(
    "/lowlevel/page_cache/keep_by_mount_time",
    "Number of file opens that kept page cache due to mount time");
CounterMetric keep_page_cache_by_open_time(
    "/lowlevel/page_cache/keep_by_open_time",
    "Number of file opens that kept page cache due to time of last open");
CounterMetric readdir_cache_hit("/lowlevel/metadata/readdir_cache_hit",
                                "Number of cache hits of readdir requests");
CounterMetric readdir_cache_miss("/lowlevel/metadata/readdir_cache_miss",
                                 "Number of cache misses of readdir requests");
GaugeMetric readdir_prefetch_in_flight("/lowlevel/metadata/readdir_prefetch_in_flight",
                                       "Number of readdir prefetch operations in flight");
GaugeMetric readdir_prefetch_skipped("/lowlevel/metadata/readdir_prefetch_skipped",
                                     "Number of readdir prefetch operations that were skipped");
CounterMetric readdir_prefetch("/lowlevel/metadata/readdir_prefetch",
                               "Number of times a readdir chunk was prefetched");
CounterMetric readdir_prefetch_cached("/lowlevel/metadata/readdir_prefetch_cached",
                                      "Number of times a prefetched readdir chunk was already in cache");
CounterMetric getacl_cache_hit("/lowlevel/metadata/getacl/cache_hit",
                               "Number of getacl calls that hit the cache");
CounterMetric getacl_cache_miss(
    "/lowlevel/metadata/getacl/cache_miss",
    "Number of getacl calls that missed cache and had to initiate a RPC to theMetadata Service.");
// The bounds double from 2, which keeps small answers apart: 300 entries fall between 256 and 512.
HistogramMetric readdir_chunk_size(
    "/client/readdir/chunk_size",
    "The number of directory entries returned by the metadata service by one readdir call",
    kMetricUnitNone, {0, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024});
// The default false leaves prefetching on.
GlobalConstant<bool> disable_readdir_prefetch("disable-readdir-prefetch", false,
                                              "Flag to disable readdir prefetch entirely");
GlobalConstant<bool> force_disable_page_cache("force-disable-page-cache", false, "Disable page cache");

CounterMetric stat_volume_calls("/client/volume_list/stat_volume_calls", "Number of stat volume calls");

}  // namespace velmora::inode_definitions
