#pragma once

// The metrics of the object cache and its cached objects that more than one
// of their source files updates, defined once in object_cache_metrics.cc.
// Each is a process-wide static registered when the program starts.

#include <vector>

#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"

namespace velmora {
class MetricStatusPageNoteFilter;
}  // namespace velmora

namespace velmora::cache_metrics {

// The notes of the storage latency histograms: Info above 5 s, Warning
// above 30 s, Error above 120 s (new filters, owned by the metric).
std::vector<MetricStatusPageNoteFilter*> StorageLatencyNotes();

// Objects and dirty data.
extern GaugeMetric current_full_objects_cached;
extern GaugeMetric current_blocked_objects_cached;
extern GaugeMetricWithStats current_dirty_objects;
extern CounterMetric cached_as_full_object;
extern CounterMetric cached_as_blocks;
extern CounterMetric full_object_instead_of_blocked;
extern CounterMetric blocked_object_instead_of_full;
extern GaugeMetric current_cache_size_objects;

// Reads from the storage service.
extern CounterMetric storage_bytes_read;
extern CounterMetric storage_read_operations;
extern SizeHistogramMetric storage_read_size;
extern LatencyHistogramMetric storage_read_latency;
extern CounterMetric storage_read_cache_misses;
extern CounterMetric storage_read_from_osd_full_object;
extern CounterMetric storage_read_from_osd_blocks;
extern CounterMetric storage_full_object_read_gaps;
extern CounterMetric read_crc_errors;
extern CounterMetric read_crc_errors_fatal;

// Writes to the storage service and write-back.
extern CounterMetric storage_bytes_written;
extern CounterMetric storage_write_operations;
extern SizeHistogramMetric storage_write_size;
extern LatencyHistogramMetric storage_write_latency;
extern CounterMetric storage_write_with_sync;
extern CounterMetric storage_read_modify_write;
extern GaugeMetricWithStats writes_in_progress;
extern CounterMetric async_writes;
extern CounterMetric evict_dirty_object;

// Cache reads, prefetch and page-cache injection.
extern LatencyHistogramMetric cache_read_latency;
extern CounterMetric objects_prefetched;
extern GaugeMetric prefetches_in_flight;
extern CounterMetric prefetched_but_unused_objects;
extern CounterMetric partially_read_full_objects;
extern LatencyHistogramMetric accessed_after_prefetch;
extern LatencyHistogramMetric pagecache_injection_time;

// Preloads of the erasure-coded file code.
extern CounterMetric ec_rmw_preloaded_bytes;
extern CounterMetric ec_recovery_preloaded_bytes;

}  // namespace velmora::cache_metrics
