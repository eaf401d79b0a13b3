/*
 * Defines the counters, the histogram and the tunables that the sequence engine shares across the
 * process. The two GC tunables are read again for each scheduling and each collection, while the
 * two timing thresholds are read once, when a sequence makes its detector, so a later change
 * reaches only detectors made after it.
 */
#include "volume/filename_prefetch_definitions.h"

namespace velmora::filename_prefetch_definitions {

HistogramMetric file_prefetch_horizons(
    "/file/file_prefetch_horizons",
    "Number of sequential windows for file prefetching with this prefetch horizon.", kMetricUnitNone,
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50, 75, 100});
CounterMetric prefetches_triggered("/file/prefetches_triggered", "Number of file prefetches triggered");
CounterMetric prefetches_successful("/file/prefetches_successful",
                                    "Number of file prefetches that were successful");
GlobalConstant<int32_t> gc_interval_s(
    "filename_prefetch_gc_interval_s", 10,
    "Interval in seconds the garbage collector checks for old filename prefetch data");
// The comparison is strict: at 120, a sequence idle for exactly 120 s stays and one idle for 121 s
// goes.
GlobalConstant<int32_t> gc_threshold_s("filename_prefetch_gc_threshold_s", 120,
                                       "Threshold in seconds after which the filename prefetch data is dropped");
GlobalConstant<int32_t> too_early_ms(
    "filename_prefetch_too_early_ms", 1500,
    "Threshold in millis at which the prefetching is considered too early and the prefetch window is "
    "getting smaller.");
GlobalConstant<int32_t> too_late_ms(
    "filename_prefetch_too_late_ms", 500,
    "Threshold in millis at which the prefetching is considered too late and the prefetch window is "
    "growing.");

}  // namespace velmora::filename_prefetch_definitions
