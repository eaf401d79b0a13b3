/*
 * Defines the metrics and the feature flag through which the open-file table reports what it
 * finds. Each object is defined once with external linkage, so the sources that include the header
 * share one instance. The gauge maps use a common label array, and a value set in one of them
 * therefore needs its five label texts in that array's order.
 */
#include "util/open_file_table_definitions.h"

#include "metrics/histogram_metric.h"

namespace velmora::internal {

namespace {
// The order has to match the order of a node's labels: volume, user, process, directory, file.
// Swapping two entries would still compile, but would show values under the wrong label.
constexpr const char* kOftTopConsumerLabels[5] = {"volume-uuid", "user", "process", "directory",
                                                  "file"};
}  // namespace

GaugeMapMetric<std::string, 5> oft_top_iops("/client/top_iops", "Top resource consumer IOPS",
                                            kMetricValueTypeGauge, kMetricUnitNone,
                                            kOftTopConsumerLabels);
// The one gauge map here measured in bytes; the others count events and carry no unit.
GaugeMapMetric<std::string, 5> oft_top_throughput("/client/top_throughput",
                                                  "Top resource consumer throughput",
                                                  kMetricValueTypeGauge, kMetricUnitBytes,
                                                  kOftTopConsumerLabels);
GaugeMapMetric<std::string, 5> oft_top_creates("/client/top_creates",
                                               "Top resource consumer file creates",
                                               kMetricValueTypeGauge, kMetricUnitNone,
                                               kOftTopConsumerLabels);
GaugeMapMetric<std::string, 5> oft_top_opens("/client/top_opens", "Top resource consumer file open",
                                             kMetricValueTypeGauge, kMetricUnitNone,
                                             kOftTopConsumerLabels);
GaugeMapMetric<std::string, 5> oft_top_deletes("/client/top_deletes",
                                               "Top resource consumer file deletes",
                                               kMetricValueTypeGauge, kMetricUnitNone,
                                               kOftTopConsumerLabels);
GaugeMapMetric<std::string, 5> oft_top_stats("/client/top_stats", "Top resource consumer file stat",
                                             kMetricValueTypeGauge, kMetricUnitNone,
                                             kOftTopConsumerLabels);
GaugeMapMetric<std::string, 5> oft_top_readdir("/client/top_readdir",
                                               "Top resource consumer readdir",
                                               kMetricValueTypeGauge, kMetricUnitNone,
                                               kOftTopConsumerLabels);
// The buckets are in nanoseconds while the table keeps its times in milliseconds, so a duration
// has to be converted before it is recorded.
LatencyHistogramMetric oft_file_kept_open_duration("/client/file_kept_open_duration",
                                                   "The time for which files have been kept open",
                                                   DefaultLatencyBucketsNs(), {});
// A plain count without the five labels: it tells how often this happened, not for which file or
// user.
CounterMetric oft_closed_file_without_io(
    "/client/closed_file_without_io",
    "Number of files that have been closed without having done IO");
CounterMetric oft_access_by_updatedb("/client/access_by_updatedb",
                                     "Number of times access by updatedb was recognized");

// Defined with `true`, so naming batch processes after their job is the default.
FeatureFlag oft_job_id_aggregation("oft-job-id-aggregation", true);

}  // namespace velmora::internal
