// The non-template halves of the keyed metric families (metric-inl.h).

#include "base/Metrics.pb.h"
#include "base/text.h"
#include "metrics/metric-inl.h"
#include "metrics/metric_note_filter.h"
#include "time/clock.h"

namespace velmora::internal {

// Labels go in as they are, blanks included, and zeros are kept. Each entry ends in a blank, the
// last too: labels "a", "b c" with values 0, 12 give "a=0 b c=12 ". With n = 0 the text is empty.
std::string ArrayMetricText(const char* const* labels, const int64_t* values, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += std::string(labels[i]) + "=" + std::to_string(values[i]) + " ";
  }
  return text;
}

// Skips zeros but keeps negative values, which a gauge can hold; when every value is zero the
// result is a bare "<table></table>".
std::string ArrayMetricHtml(const char* const* labels, const int64_t* values, size_t n) {
  std::string html = "<table>";
  for (size_t i = 0; i < n; ++i) {
    if (values[i] != 0) {
      html += "<tr><td>key=" + EscapeHtml(labels[i]) + "</td><td>" + std::to_string(values[i]) +
              "</td></tr>";
    }
  }
  html += "</table>";
  return html;
}

void AppendArrayMetricSamples(const char* const* labels, const int64_t* values, size_t n,
                              metrics::MetricStream* stream) {
  // Read once before the loop, so that all samples of one call carry the same timestamp.
  const int64_t now = GetClock()->GetSystemCoarseTimeMs();
  for (size_t i = 0; i < n; ++i) {
    metrics::ValueSample* sample = stream->add_sample();
    sample->add_qualifier(labels[i]);
    // A double holds integers exactly only up to 2^53; larger counts are rounded here, but not in
    // the text and HTML forms.
    sample->set_double_value(static_cast<double>(values[i]));
    sample->set_timestamp_millis(now);
  }
}

// Notes come out filter by filter and, within a filter, in key order.
std::vector<MetricNote> ArrayMetricNotes(const std::vector<MetricStatusPageNoteFilter*>& filters,
                                         const char* const* labels, const int64_t* values,
                                         size_t n) {
  std::vector<MetricNote> notes;
  for (const MetricStatusPageNoteFilter* filter : filters) {
    for (size_t i = 0; i < n; ++i) {
      MetricNote note = filter->NoteForValue(static_cast<uint64_t>(values[i]), labels[i]);
      // A negative level is how a filter says that it has no note for this value.
      if (note.level >= 0) {
        notes.push_back(std::move(note));
      }
    }
  }
  return notes;
}

namespace {

// The key of one entry: name + separator + component, joined by ",".
std::string JoinKey(const char* const* label_names, const std::vector<std::string>& key,
                    const char* separator, bool escape) {
  std::string text;
  for (size_t j = 0; j < key.size(); ++j) {
    if (j > 0) {
      text += ",";
    }
    // Label names are paired with components by position, so `label_names` needs at least
    // key.size() elements. Only the component is escaped; the name goes in as given.
    text += std::string(label_names[j]) + separator + (escape ? EscapeHtml(key[j]) : key[j]);
  }
  return text;
}

}  // namespace

std::string MapMetricText(const char* const* label_names, const MapMetricEntries& entries) {
  std::string text;
  for (const auto& [key, value] : entries) {
    // Keeps the order of `entries`. A two-part key {"p", "u"} under names "pool", "user" with
    // value 3 gives "pool:p,user:u=3 ".
    text += JoinKey(label_names, key, ":", false) + "=" + std::to_string(value) + " ";
  }
  return text;
}

std::string MapMetricHtml(const char* const* label_names, const MapMetricEntries& entries) {
  // Key components are names chosen by users and programs (pools, users,
  // processes, files, jobs): escaped.
  std::string html = "<table>";
  for (const auto& [key, value] : entries) {
    html += "<tr><td>" + JoinKey(label_names, key, "=", true) + "</td><td>" +
            std::to_string(value) + "</td></tr>";
  }
  html += "</table>";
  return html;
}

void AppendMapMetricSamples(const char* const* label_names, const MapMetricEntries& entries,
                            metrics::MetricStream* stream) {
  const int64_t now = GetClock()->GetSystemCoarseTimeMs();
  for (const auto& [key, value] : entries) {
    metrics::ValueSample* sample = stream->add_sample();
    for (size_t j = 0; j < key.size(); ++j) {
      // An empty component yields no qualifier, yet the entry still yields its sample: a key whose
      // components are all empty becomes a sample with a value and no qualifier.
      if (!key[j].empty()) {
        sample->add_qualifier(std::string(label_names[j]) + "=" + key[j]);
      }
    }
    sample->set_double_value(static_cast<double>(value));
    sample->set_timestamp_millis(now);
  }
}

}  // namespace velmora::internal
