/*
 * Turns registered metrics into Prometheus text and serves it as a status page. A request goes
 * from GetText to ExportPrometheusText, which reads the global qualifiers once and walks the
 * registry, handing each metric to ConvertMetric. That function filters by type, picks the name,
 * pulls the samples, writes the header comments and then one block per sample, with histograms
 * left to WritePrometheusHistogram. Descriptions, notes, label values and string values pass
 * through the escaping helpers on the way.
 */
#include "metrics/prometheus_export.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/Metrics.pb.h"
#include "base/global_constant.h"
#include "base/text.h"
#include "metrics/metric_base.h"
#include "metrics/metric_registry.h"
#include "util/logging.h"

namespace velmora {
namespace {

GlobalConstant<bool> prometheus_legacy_metrics("prometheus-legacy-metrics", false,
                                               "Output Prometheus legacy metric format");

// A scraper rejects the whole page for one malformed name, so characters
// that the text format does not allow in a metric name become '_'.  The
// names of our metrics never contain any.
void KeepPrometheusNameCharacters(std::string* name) {
  for (char& c : *name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!allowed) {
      c = '_';
    }
  }
  // A metric name may not begin with a digit. This matters for legacy names, where "/9lives" has
  // become "9lives" and now turns into "_9lives"; idiomatic names already start with a letter.
  if (!name->empty() && (*name)[0] >= '0' && (*name)[0] <= '9') {
    name->insert(0, "_");
  }
}

// Every line break (CR LF, lone CR, lone LF) as the two characters "\n",
// and every byte sequence that is not UTF-8 as U+FFFD: file and process
// names reach label values and notes, and one such byte makes the whole
// page unreadable to a scraper.
std::string EscapeLineBreaks(const std::string& raw_text) {
  const std::string text = ReplaceInvalidUtf8(raw_text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // A CR LF pair is one break: skipping the LF here makes it come out as a single "\n" instead
      // of two.
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
      out += "\\n";
    } else if (text[i] == '\n') {
      out += "\\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Help text runs unquoted to the end of its line, so double quotes stay as they are. Backslashes
// are doubled before EscapeLineBreaks, which adds backslashes of its own that must stay single.
std::string EscapeHelp(const std::string& text) {
  std::string doubled;
  doubled.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      doubled += '\\';
    }
    doubled += c;
  }
  return EscapeLineBreaks(doubled);
}

const char* TypeText(int32_t value_type) {
  switch (value_type) {
    case kMetricValueTypeCounter:
      return " counter";
    case kMetricValueTypeGauge:
      return " gauge";
    case kMetricValueTypeString:
      return " string";
    case kMetricValueTypeCounterMap:
      return " histogram";
    default:
      return "";
  }
}

// The table is indexed by the unit itself, so its order must follow the kMetricUnit constants,
// with kMetricUnitNanoseconds, the upper limit of the check, as its last entry. A unit outside
// that range gives an empty text.
std::string UnitLine(const std::string& name, int32_t unit) {
  static const char* const kUnitNames[] = {" none",         " bytes",        " seconds",
                                           " milliseconds", " microseconds", " nanoseconds"};
  if (unit < 0 || unit > kMetricUnitNanoseconds) {
    return "";
  }
  return "# UNIT " + name + kUnitNames[unit];
}

// One label from a "key=value" qualifier; a text without '=' is the value of
// the label "key"; an empty text or one with two '=' gives no label.
void AppendLabel(const std::string& qualifier, std::vector<std::string>* labels) {
  // Empty fields are kept so that "code=" splits into two fields and gives a label with an empty
  // value. If they were skipped, it would have one field and its whole text would become the value
  // of "key".
  const std::vector<std::string> fields = SplitString(qualifier, "=", /*skip_empty=*/false);
  if (fields.size() == 2) {
    labels->push_back(ConvertToPrometheusLabelName(fields[0]) + "=\"" +
                      EscapePrometheusLabelValue(fields[1]) + "\"");
  } else if (fields.size() == 1) {
    labels->push_back("key=\"" + EscapePrometheusLabelValue(qualifier) + "\"");
  }
}

// Global labels come first, then the sample's. The result has no braces and is empty when no
// qualifier gave a label, which the callers test to leave the braces out.
std::string LabelText(const std::vector<std::string>& global_qualifiers,
                      const metrics::ValueSample& sample) {
  std::vector<std::string> labels;
  for (const std::string& qualifier : global_qualifiers) {
    AppendLabel(qualifier, &labels);
  }
  for (const std::string& qualifier : sample.qualifier()) {
    AppendLabel(qualifier, &labels);
  }
  return JoinStrings(labels, ",");
}

}  // namespace

std::string ConvertToPrometheusMetricNameLegacy(const std::string& source_name) {
  // For an empty name, operator[] yields the terminating null character, so the check fails there
  // too and substr(1) is reached only with at least one character.
  CHECK(source_name[0] == '/') << "Invalid metric name: " << source_name;
  std::string name = source_name.substr(1);
  std::replace(name.begin(), name.end(), '/', ':');
  std::replace(name.begin(), name.end(), '(', '_');
  std::replace(name.begin(), name.end(), ')', '_');
  KeepPrometheusNameCharacters(&name);
  return name;
}

std::string ConvertToPrometheusMetricNameIdiomatic(const std::string& source_name, int32_t unit) {
  CHECK(source_name[0] == '/') << "Invalid metric name: " << source_name;
  std::string name = "velmora_" + source_name.substr(1);
  for (char& c : name) {
    if (c == '/' || c == '(' || c == ')') {
      c = '_';
    }
  }
  KeepPrometheusNameCharacters(&name);
  switch (unit) {
    case kMetricUnitBytes:
      return name + "_bytes";
    case kMetricUnitSeconds:
      return name + "_seconds";
    case kMetricUnitMilliseconds:
      return name + "_millis";
    case kMetricUnitMicroseconds:
      return name + "_micros";
    case kMetricUnitNanoseconds:
      return name + "_nanos";
    default:
      return name;
  }
}

std::string ConvertToPrometheusLabelName(const std::string& key) {
  // Checks the key as given, before the replacement puts in underscores that the check itself
  // would refuse. Refusing '_' also keeps "a-b" and "a_b" from ending up as the same label.
  ValidatePrometheusLabelName(key);
  std::string name = key;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The backslashes must be added before EscapeLineBreaks runs: in the other order the one in each
// new "\n" would be doubled, and a scraper would read a backslash and an n instead of a line
// break.
std::string EscapePrometheusLabelValue(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
    }
    escaped += c;
  }
  return EscapeLineBreaks(escaped);
}

std::string FormatBucketLabels(const std::string& labels, const std::string& le) {
  if (labels.empty()) {
    return "{le=\"" + le + "\"}";
  }
  return "{" + labels + ",le=\"" + le + "\"}";
}

void WritePrometheusHistogram(std::ostream* out, const std::string& name, const std::string& labels,
                              const metrics::ValueSample& sample) {
  std::vector<std::pair<int64_t, int64_t>> buckets;
  for (const metrics::CounterMap::Entry& entry : sample.counter_map().entry()) {
    buckets.emplace_back(entry.label(), entry.count());
  }
  // Both "le" and the running total depend on ascending lower bounds. Bounds 0, 10 and 100 with
  // counts 1, 2 and 3 give 1 for le="10", 3 for le="100" and 6 for le="+Inf".
  std::sort(buckets.begin(), buckets.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t cumulative = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    // A bucket's label is its lower bound: "le" is the next bucket's.
    const std::string le = i + 1 < buckets.size() ? std::to_string(buckets[i + 1].first) : "+Inf";
    const int64_t count = buckets[i].second;
    // Compares with the room that is left instead of adding first, since signed overflow is
    // undefined. With a total of kMax - 1 and a count of 5, the total exceeds kMax - 5 and is set
    // to kMax. The test for count > 0 keeps kMax - count itself in range and lets an empty bucket
    // after an overflow pass without a warning.
    if (count > 0 && cumulative > kMax - count) {
      LOG(WARNING) << "Metric conversion warning. Comulative count to large."
                   << " Falling back to max int64. Metric: " << name << " Bucket: " << le;
      *out << "# " << name << "_bucket" << FormatBucketLabels(labels, le) << " "
           << "WARNING: Metric cumulative count overflow. Value may be larger\n";
      cumulative = kMax;
    } else {
      cumulative += count;
    }
    *out << name << "_bucket" << FormatBucketLabels(labels, le) << " " << cumulative << " "
         << sample.timestamp_millis() << "\n";
  }
  // Sum and count come from the counter map's own fields rather than the loop's total, so an
  // overflow above does not change them. Without entries they are the only lines written.
  const std::string block = labels.empty() ? " " : "{" + labels + "} ";
  *out << name << "_sum" << block << sample.counter_map().sample_sum() << " "
       << sample.timestamp_millis() << "\n";
  *out << name << "_count" << block << sample.counter_map().sample_count() << " "
       << sample.timestamp_millis() << "\n";
  *out << "\n";
}

void ConvertMetric(const Metric& metric, std::ostream* out) {
  ConvertMetric(metric, MetricRegistry::Get().GetGlobalQualifiers(), out);
}

void ConvertMetric(const Metric& metric, const std::vector<std::string>& global_qualifiers,
                   std::ostream* out) {
  const int32_t type = metric.value_type();
  if (type != kMetricValueTypeCounter && type != kMetricValueTypeGauge &&
      type != kMetricValueTypeString && type != kMetricValueTypeCounterMap) {
    return;
  }
  const std::string name =
      prometheus_legacy_metrics.Get()
          ? ConvertToPrometheusMetricNameLegacy(metric.name())
          : ConvertToPrometheusMetricNameIdiomatic(metric.name(), metric.unit());
  metrics::MetricStream stream;
  metric.GetData(&stream);
  // Checked before anything is written, so a metric without samples leaves no header lines behind.
  if (stream.sample_size() == 0) {
    return;
  }

  std::string notes;
  for (const MetricNote& note : metric.EvaluateNotes()) {
    notes += "# NOTE " + name + " " + LogLevelToString(note.level) + " " +
             EscapeLineBreaks(note.text) + "\n";
  }
  const std::string unit = UnitLine(name, metric.unit());
  const std::string help = "# HELP " + name + " " + EscapeHelp(metric.description());
  const std::string type_line = "# TYPE " + name + TypeText(type);
  // Prometheus has no string type: the whole block of a string metric is
  // comments.
  const char* const prefix = type == kMetricValueTypeString ? "# " : "";
  *out << prefix << notes << prefix << unit << "\n"
       << prefix << help << "\n"
       << prefix << type_line << "\n";

  for (const metrics::ValueSample& sample : stream.sample()) {
    const std::string labels = LabelText(global_qualifiers, sample);
    // The block carries its own trailing space, so without labels exactly one space parts the name
    // from the value.
    const std::string label_block = labels.empty() ? "" : "{" + labels + "} ";
    switch (type) {
      case kMetricValueTypeCounter:
      case kMetricValueTypeGauge:
        *out << name << " " << label_block << std::to_string(sample.double_value()) << " "
             << sample.timestamp_millis() << "\n\n";
        break;
      case kMetricValueTypeString:
        *out << "# " << name << " " << label_block << "\""
             << EscapePrometheusLabelValue(sample.text_value()) << "\" "
             << sample.timestamp_millis() << "\n\n";
        break;
      case kMetricValueTypeCounterMap:
        WritePrometheusHistogram(out, name, labels, sample);
        *out << "\n";
        break;
      default:
        // Reached only if the filter at the top admits a type that has no case here.
        LOG(EMERGENCY) << "Unimplemented, filtered earlier " << type;
    }
  }
}

std::string ExportPrometheusText() {
  std::ostringstream out;
  const std::vector<std::string> global_qualifiers = MetricRegistry::Get().GetGlobalQualifiers();
  MetricRegistry::Get().WalkMetrics(
      [&](Metric* metric) { ConvertMetric(*metric, global_qualifiers, &out); });
  return out.str();
}

PrometheusMetricsExporterPage* PrometheusMetricsExporterPage::Get() {
  // C++ initializes a local static once even if several threads arrive together. The page stays
  // owned by this function, so callers must not delete the pointer.
  static PrometheusMetricsExporterPage page;
  return &page;
}

PrometheusMetricsExporterPage::PrometheusMetricsExporterPage()
    : StatusServerPage("/prometheus", "Prometheus") {}

StatusServerPage::ContentType PrometheusMetricsExporterPage::GetContentType(
    const std::string& /*sub_path*/) {
  return kText;
}

std::string PrometheusMetricsExporterPage::GetText(const std::string& /*sub_path*/) {
  return ExportPrometheusText();
}

bool PrometheusMetricsExporterPage::IsHidden() const { return true; }

}  // namespace velmora
