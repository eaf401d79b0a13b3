/*
 * Constructs the low-level adapter's metrics as namespace-scope objects, each under a fixed export
 * path with its description. Being non-local objects of one unit, they are constructed in the
 * order written here. The plain histograms list the lower bounds of their buckets, and three
 * metrics also carry limits tied to log levels.
 */
#include "posix/lowlevel_definitions.h"

#include "metrics/metric.h"
#include "util/logging.h"

namespace velmora::lowlevel {

StringMetric platform_bugs("/client/platform_bugs", "Detected platform bugs");
CounterMetric application_errors("/client/application_errors",
                                 "Number of internal errors sent to an application.");
// A value belongs to the last bucket whose bound it reaches: 0 and 1 entries share the first, 5
// entries go to index 2 (4 to 7), and 5000 goes to index 10, the open-ended last one.
HistogramMetric readdir_size("/client/readdir/size",
                             "The number of entries the upper layer fetched by one readdir call",
                             kMetricUnitNone, {0, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024});
CounterMetric readdir_backward_seek(
    "/client/readdir/backward_seek",
    "Number of times the upper layer continued reading from a lower offset");
CounterMetric readdir_forward_seek(
    "/client/readdir/forward_seek",
    "Number of times the upper layer continued reading from a higher offset");
CounterMetric stale_filehandle_ops("/lowlevel/stale_filehandle_ops",
                                   "Operations on non-existing files with local references");
GaugeMetricWithStats lookup_count_table_size("/lowlevel/lookup_count_table_size",
                                             "Number of entries in lookup_count_table");
// The limits are in nanoseconds: 5 s is paired with INFO, 30 s with WARNING and 120 s with ERROR.
LatencyHistogramMetric open_latency("/lowlevel/open/latency",
                                    "Histogram of lowlevel open latencies",
                                    {new MetricUpperLimit(kLogLevel_INFO, 5'000'000'000),
                                     new MetricUpperLimit(kLogLevel_WARNING, 30'000'000'000),
                                     new MetricUpperLimit(kLogLevel_ERROR, 120'000'000'000)});
LatencyHistogramMetric release_latency("/lowlevel/release/latency",
                                       "Histogram of lowlevel release latencies",
                                       {new MetricUpperLimit(kLogLevel_INFO, 5'000'000'000),
                                        new MetricUpperLimit(kLogLevel_WARNING, 30'000'000'000),
                                        new MetricUpperLimit(kLogLevel_ERROR, 120'000'000'000)});
// Unlike in readdir_size, the bounds include 1, so a shortfall of a single lookup is told apart
// from 0. The ERROR limit is 0, so a delta of 1 already lies above it.
HistogramMetric nlookup_mismatch(
    "/client/lowlevel/nlookup_mismatch",
    "Histogram of deltas the nlookup count in the client was too low. This is a bug.",
    kMetricUnitNone, {0, 1, 2, 4, 8, 16, 32, 64}, {new MetricUpperLimit(kLogLevel_ERROR, 0)});
CounterMetric inode_revalidation(
    "/lowlevel/inode_revalidation",
    "Number of times the client revalidated an inode due to an ESTALE error");
CounterMetric inode_revalidation_failure(
    "/lowlevel/inode_revalidation_failure",
    "Number of times the client failed to revalidate an inode due to an ESTALE error");

}  // namespace velmora::lowlevel
