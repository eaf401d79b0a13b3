/*
 * Defines the counters, gauges and histograms through which the object cache reports its contents,
 * storage traffic, write-back and prefetching. Each object is built during static initialization
 * from a path, a description and, for some, limit filters or histogram bounds; the code that does
 * the work then updates it through the extern declarations in the header. Readers such as status
 * pages go by the path string, so renaming a variable leaves them unaffected while changing a path
 * does not. Two helpers build the storage limits and the cache-read bounds, and both run while the
 * metrics are being constructed.
 */
#include "cache/object_cache_metrics.h"

#include <cstdint>
#include <vector>

#include "metrics/metric_note_filter.h"
#include "util/logging.h"

namespace velmora::cache_metrics {
namespace {

// The limits below are written as multiples of these two constants because the latencies they are
// compared with are in nanoseconds. The product is formed in int, which 1,000,000 fits.
constexpr int64_t kObjectCacheNsPerMs = 1000 * 1000;
// The 64-bit type carries into the limits derived from it: 5 s is already 5,000,000,000 ns, more
// than a 32-bit integer holds, and 120 s is 120,000,000,000 ns.
constexpr int64_t kObjectCacheNsPerS = 1000 * kObjectCacheNsPerMs;

std::vector<int64_t> CacheReadLatencyBounds() {
  return {0,        10,       50,       100,      500,       1000,      2000,     3000,     4000,
          5000,     10000,    15000,    20000,    30000,     40000,     50000,    100000,   200000,
          300000,   400000,   500000,   1000000,  2000000,   3000000,   4000000,  5000000,  10000000,
          20000000, 30000000, 60000000, 120000000, 600000000, 900000000};
}

// Exported for the status pages and dashboards that read them, although no
// operation of this client changes them: they always read 0.
CounterMetric g_unaligned_direct_op_rejected("/client/unaligned_direct_op_rejected",
                                             "Number of unaligned direct IO operations (O_DIRECT)",
                                             {new MetricUpperLimit(kLogLevel_INFO, 0)});
// This and the two counters after it have internal linkage and no declaration in the header, so
// they can be reached only by path.
CounterMetric g_offloaded_crc("/client/cache/offloaded_crc", "Number of crcs that were computed with workers");
CounterMetric g_stash_read_bytes("/client/cache/stash_read_bytes", "Bytes read from stash area");
CounterMetric g_stash_write_bytes("/client/cache/stash_write_bytes", "Bytes written to stash area");

}  // namespace

// Allocates three fresh filters on each call. A metric owns the filters it is given, so every
// histogram needs its own call; handing one result to two histograms would give each filter two
// owners.
std::vector<MetricStatusPageNoteFilter*> StorageLatencyNotes() {
  return {new MetricUpperLimit(kLogLevel_INFO, 5 * kObjectCacheNsPerS),
          new MetricUpperLimit(kLogLevel_WARNING, 30 * kObjectCacheNsPerS),
          new MetricUpperLimit(kLogLevel_ERROR, 120 * kObjectCacheNsPerS)};
}

// A gauge, so it follows the present number and can fall again; cached_as_full_object has the same
// description but is a counter and keeps the running total.
GaugeMetric current_full_objects_cached("/client/cache/current_full_objects_cached",
                                        "Number of objects cached as full objects");
GaugeMetric current_blocked_objects_cached("/client/cache/current_blocked_objects_cached",
                                           "Number of objects cached as blocks");
GaugeMetricWithStats current_dirty_objects("/client/cache/current_dirty_objects",
                                           "Number of dirty objects");
CounterMetric cached_as_full_object("/client/cache/cached_as_full_object",
                                    "Number of objects cached as full objects");
CounterMetric cached_as_blocks("/client/cache/cached_as_blocks", "Number of objects cached as blocks");
// Counts one direction of mismatch between the layout an object already has and the one the
// current IO would prefer; the next counter covers the opposite direction.
CounterMetric full_object_instead_of_blocked(
    "/client/cache/full_object_instead_of_blocked",
    "Number of times a CachedFullObject was cached but IO suggested to cache in blocks");
CounterMetric blocked_object_instead_of_full(
    "/client/cache/blocked_object_instead_of_full",
    "Number of times a CachedBlockedObject was cached but IO suggested to cache a full object");
// Counts objects, not bytes. The memory check that gates prefetch tasks uses the cache's own
// allocated-bytes total instead.
GaugeMetric current_cache_size_objects("/client/cache/current_cache_size_objects",
                                       "Number of objects currently cached");

CounterMetric storage_bytes_read("/client/storage/bytes_read", "Bytes read from Storage Devices");
CounterMetric storage_read_operations("/client/storage/read_operations",
                                      "Read operation from Storage Devices");
SizeHistogramMetric storage_read_size("/client/storage/read_size",
                                      "Histogram of data sizes read from OSD");
// Passes limits but no bounds, unlike cache_read_latency, so the bucket layout is left to the
// histogram class.
LatencyHistogramMetric storage_read_latency("/client/storage/read_latency",
                                            "OSD read latency histogram", StorageLatencyNotes());
CounterMetric storage_read_cache_misses(
    "/client/storage/read_cache_misses",
    "Read operations (not prefetch) that trigger reads from Storage Devices");
CounterMetric storage_read_from_osd_full_object("/client/storage/read_from_osd_full_object",
                                                "Number of object reads on storage server");
CounterMetric storage_read_from_osd_blocks("/client/storage/read_from_osd_blocks",
                                           "Number of block reads on storage server");
CounterMetric storage_full_object_read_gaps(
    "/client/storage/full_object_read_gaps",
    "Number of times a full object was read while some data was already present");
// With a limit of 0 the first counted error already exceeds it. The level stays at Info because a
// re-read may still deliver good data.
CounterMetric read_crc_errors("/client/cache/read_crc_errors",
                              "Number of read crc errors, potentially solved by re-read",
                              {new MetricUpperLimit(kLogLevel_INFO, 0)});
// Same limit of 0, but at Warning, since these errors remained after the attempts to resolve them.
CounterMetric read_crc_errors_fatal("/client/cache/read_crc_errors_fatal",
                                    "Number of read crc errors that could not be resolved",
                                    {new MetricUpperLimit(kLogLevel_WARNING, 0)});

CounterMetric storage_bytes_written("/client/storage/bytes_written", "Bytes written to Storage Devices");
CounterMetric storage_write_operations("/client/storage/write_operations", "Write operations to Storage Devices");
SizeHistogramMetric storage_write_size("/client/storage/write_size", "Histogram of data sizes written to OSD");
// The second call to StorageLatencyNotes gives this histogram filters separate from those of
// storage_read_latency, with equal limits.
LatencyHistogramMetric storage_write_latency("/client/storage/write_latency", "OSD write latency histogram",
                                             StorageLatencyNotes());
CounterMetric storage_write_with_sync("/client/storage/write_with_sync", "Number of block writes on storage server");
CounterMetric storage_read_modify_write("/client/storage/read_modify_write",
                                        "Number of times data needed to be read in order to execute a write");
// Any write in progress puts the gauge above 0, and it drops back to the limit once all have
// finished, hence only Debug.
GaugeMetricWithStats writes_in_progress("/client/cache/writes_in_progress", "Number of writes in progress",
                                        {new MetricUpperLimit(kLogLevel_DEBUG, 0)});
CounterMetric async_writes("/client/cache/async_writes", "Number of async. write-backs");
CounterMetric evict_dirty_object("/client/cache/evict_dirty_object",
                                 "Number of object dirty evictions (require write-back)");

// Limits of 1 ms, 100 ms and 1 s, far tighter than the storage histograms' 5, 30 and 120 s. A read
// of 250 ms is above the Info and Warning limits but below the Error one.
LatencyHistogramMetric cache_read_latency(
    "/client/cache/cache_read_latency", "Cached read latency in nanoseconds", CacheReadLatencyBounds(),
    {new MetricUpperLimit(kLogLevel_INFO, kObjectCacheNsPerMs),
     new MetricUpperLimit(kLogLevel_WARNING, 100 * kObjectCacheNsPerMs),
     new MetricUpperLimit(kLogLevel_ERROR, kObjectCacheNsPerS)});
CounterMetric objects_prefetched("/client/cache/objects_prefetched",
                                 "Number of objects prefetched into the cache");
GaugeMetric prefetches_in_flight("/client/cache/prefetches_in_flight",
                                 "Number of prefetch reads in flight to the storage service.",
                                 {new MetricUpperLimit(kLogLevel_DEBUG, 0)});
// Unlike the in-flight gauge above, this is a running total, so one unused object is enough to
// exceed the limit and later successful prefetches do not bring it back.
CounterMetric prefetched_but_unused_objects("/client/cache/prefetched_but_unused_objects",
                                            "Number of prefetched objects, which were not used",
                                            {new MetricUpperLimit(kLogLevel_INFO, 0)});
CounterMetric partially_read_full_objects("/client/cache/partially_read_full_objects",
                                          "Number of full cached objects that have been read partially");
// Has no limits: it measures how long prefetched data waited for its reader, not how long an
// operation took.
LatencyHistogramMetric accessed_after_prefetch(
    "/client/cache/accessed_after_prefetch",
    "Histogram of time elapsed after prefetch until data was accessed");
LatencyHistogramMetric pagecache_injection_time("/client/cache/pagecache_injection_time",
                                                "Latency of pagecache injection");

// These two separate the preload cost of partial writes from that of recovery, and sit under their
// own path prefix rather than the cache's.
CounterMetric ec_rmw_preloaded_bytes("/client/erasure_coding/rmw_preloaded_bytes",
                                     "Total preloaded bytes required for Read-Modify-Write cycles");
CounterMetric ec_recovery_preloaded_bytes("/client/erasure_coding/recovery_preloaded_bytes",
                                          "Total preloaded bytes required for Recovery operations");

}  // namespace velmora::cache_metrics
