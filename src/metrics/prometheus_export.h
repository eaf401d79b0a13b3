#pragma once

// The Prometheus text export of every registered metric, and the status
// page "/prometheus" that serves it so that a Prometheus server can scrape
// the client.
//
// Counters and gauges become samples, counter maps (histograms) cumulative
// "_bucket" series with "_sum" and "_count", and string metrics, which
// Prometheus cannot hold, comment lines.  Names become "velmora_" + the path
// with '/', '(' and ')' as '_' + a unit suffix ("_bytes", "_seconds",
// "_millis", "_micros", "_nanos"), or, with the tunable
// "prometheus-legacy-metrics", the path with '/' as ':' and no prefix or
// suffix.  The global qualifiers and each sample's qualifiers become labels.
// Header comments "# NOTE" and "# UNIT" carry the metric's notes and unit.
//
// Thread safety: every function may run on any thread; each call builds its
// own text from the metrics' const operations.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "util/status_server_page.h"

namespace velmora {

class Metric;

namespace metrics {
class ValueSample;
}  // namespace metrics

// "/client/application_errors" -> "client:application_errors".  The name must
// begin with '/' (fatal: registered names always do).
std::string ConvertToPrometheusMetricNameLegacy(const std::string& source_name);
// "/client/application_errors" -> "velmora_client_application_errors", plus
// the suffix of `unit` (a metrics::MetricDescription unit).
std::string ConvertToPrometheusMetricNameIdiomatic(const std::string& source_name, int32_t unit);

// A qualifier key as a label name: "client-uuid" -> "client_uuid".  Keys
// are our own constants; one with '_', '/' or ':' is fatal.
std::string ConvertToPrometheusLabelName(const std::string& key);

// Backslash and double quote get a backslash; every line break (CR LF, CR,
// LF) becomes "\n".
std::string EscapePrometheusLabelValue(const std::string& text);

// "{" + labels + ",le=\"" + le + "\"}", or "{le=\"" + le + "\"}" without labels.
std::string FormatBucketLabels(const std::string& labels, const std::string& le);

// The bucket, sum and count lines of one counter-map sample.
void WritePrometheusHistogram(std::ostream* out, const std::string& name, const std::string& labels,
                              const metrics::ValueSample& sample);

// Appends one metric's block; nothing for kinds Prometheus cannot show
// (time series) and for metrics without a sample.  The labels of every
// sample begin with the registry's global qualifiers.
void ConvertMetric(const Metric& metric, std::ostream* out);
// The same with these global qualifiers ("key=value" each).
void ConvertMetric(const Metric& metric, const std::vector<std::string>& global_qualifiers,
                   std::ostream* out);

// The blocks of every registered metric, in name order.
std::string ExportPrometheusText();

// "/prometheus" ("Prometheus"): the export as "text/plain" for every
// sub-path; hidden from the landing menu.
class PrometheusMetricsExporterPage : public StatusServerPage {
 public:
  // The process-wide page, created on first use.
  static PrometheusMetricsExporterPage* Get();

  PrometheusMetricsExporterPage();

  ContentType GetContentType(const std::string& sub_path) override;
  std::string GetText(const std::string& sub_path) override;
  bool IsHidden() const override;
};

}  // namespace velmora
