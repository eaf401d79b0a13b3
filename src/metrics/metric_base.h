#pragma once

// The base of every metric kind, the records its render operations return,
// the checks of names and qualifiers, and the "disable_metrics" switch.
//
// A metric is a long-lived object, as a rule a static object of the
// component that updates it.  Its constructor registers it by name with the
// process-wide MetricRegistry (metrics/metric_registry.h) and its destructor
// takes it out again.  The readers (the metric pages, the metric push) walk
// the registry and call the render operations below from their own threads,
// so every kind's render and update operations are safe to call from any
// thread at any time.
//
// Generated message types stay out of this header: the operations take
// forward-declared messages; callers that fill or read them include
// "base/Metrics.pb.h" themselves.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/global_constant.h"

namespace velmora {

namespace metrics {
class MetricDescription;
class MetricStream;
class ValueSample;
}  // namespace metrics

class MetricStatusPageNoteFilter;

// The value types and units of metrics::MetricDescription, so that code that
// declares metrics needs no generated header.
constexpr int32_t kMetricValueTypeCounter = 1;
constexpr int32_t kMetricValueTypeGauge = 2;
constexpr int32_t kMetricValueTypeString = 4;
constexpr int32_t kMetricValueTypeTimeSeries = 8;
constexpr int32_t kMetricValueTypeCounterMap = 9;

constexpr int32_t kMetricUnitNone = 0;
constexpr int32_t kMetricUnitBytes = 1;
constexpr int32_t kMetricUnitSeconds = 2;
constexpr int32_t kMetricUnitMilliseconds = 3;
constexpr int32_t kMetricUnitMicroseconds = 4;
constexpr int32_t kMetricUnitNanoseconds = 5;

// One value of a metric as plain text: a plain metric gives one, named like
// the metric; kinds with several values give one per value.
struct MetricTextValue {
  std::string name;
  std::string value;
  bool operator==(const MetricTextValue&) const = default;
};

// One row of the metrics page: `value` is HTML.  A row with is_zero set
// counts as empty and may be hidden.
struct MetricHtmlValue {
  bool is_zero = false;
  std::string name;
  std::string value;
  bool operator==(const MetricHtmlValue&) const = default;
};

// A remark of a note filter about a metric's value.  Level -1 with an empty
// text means the filter has nothing to say; otherwise a log level 0..8.
struct MetricNote {
  int level = -1;
  std::string text;
  bool operator==(const MetricNote&) const = default;
};

class Metric {
 public:
  // Registers the metric as its last step; takes ownership of the filters.
  // A name that is empty, lacks the leading '/', contains '-' or is taken
  // ends the process (see MetricRegistry::Register).  Only kinds call this.
  Metric(const std::string& name, const std::string& description, int32_t value_type, int32_t unit,
         std::vector<MetricStatusPageNoteFilter*> note_filters);
  // Unregisters (unless a kind's destructor did already), deletes the filters.
  virtual ~Metric();
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  // The render operations.  Every kind overrides the first four; the
  // defaults give nothing, so that a reader that meets a metric still under
  // construction gets an empty answer instead of a failed virtual call.
  virtual std::vector<MetricTextValue> GetTextValues() const;
  // Default: one row per text value, is_zero when the text is empty, the
  // text HTML-escaped.
  virtual std::vector<MetricHtmlValue> GetHtmlValues() const;
  // Appends the current samples; touches neither the stream's name nor
  // anything already in it.
  virtual void GetData(metrics::MetricStream* stream) const;
  virtual void Reset();
  // Default: no notes.
  virtual std::vector<MetricNote> EvaluateNotes() const;

  // name, value type and unit (present also for NO_UNIT).
  metrics::MetricDescription GetDescription() const;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  int32_t value_type() const { return value_type_; }
  int32_t unit() const { return unit_; }

 protected:
  // Readers may walk the registry at any time, so a metric must be complete
  // before it is registered.  Kinds therefore construct their base with
  // DeferRegistration and call Register() at the end of their own
  // constructor; a kind that others derive from offers a protected
  // DeferRegistration constructor too, so that only the most derived class
  // registers.
  struct DeferRegistration {};
  Metric(DeferRegistration, const std::string& name, const std::string& description,
         int32_t value_type, int32_t unit, std::vector<MetricStatusPageNoteFilter*> note_filters);
  void Register();

  const std::vector<MetricStatusPageNoteFilter*>& note_filters() const { return note_filters_; }

  // The notes of every filter for one value (NoteForValue, empty qualifier),
  // in filter order; answers of level -1 are dropped.
  std::vector<MetricNote> NotesForValue(uint64_t value) const;

  // Takes the metric out of the registry and waits for walks in progress
  // (MetricRegistry::WalkMetrics).  Every kind's destructor calls it first,
  // so no reader reaches a metric whose own fields are being destroyed.
  // Idempotent.
  void Unregister();

 private:
  const std::string name_;
  const std::string description_;
  const int32_t value_type_;
  const int32_t unit_;
  const std::vector<MetricStatusPageNoteFilter*> note_filters_;  // owned
  bool registered_ = false;
};

namespace metrics_internal {
// The tunable "disable_metrics", made on first use (metrics are updated
// from static initialisers of other units) and never destroyed.
const GlobalConstant<bool>& DisableMetricsSwitch();
// The switch once DisableMetricsSwitch made it, null before: zero-initialised
// before any static initialiser runs, so that every update reads it with one
// load instead of a function-local static's guard.
extern constinit std::atomic<const GlobalConstant<bool>*> disable_metrics_switch;
}  // namespace metrics_internal

// False while the tunable "disable_metrics" is set.  Updates and resets of
// counters, gauges, histograms, arrays and maps then do nothing; qualified
// and string metrics keep updating.  Inline: every update asks.
inline bool AreMetricsEnabled() {
  const GlobalConstant<bool>* disabled =
      metrics_internal::disable_metrics_switch.load(std::memory_order_acquire);
  if (disabled == nullptr) [[unlikely]] disabled = &metrics_internal::DisableMetricsSwitch();
  return !disabled->Get();
}

// Checks a qualifier string: items key=value separated by ','; a final empty
// item after a trailing ',' is dropped.  Every item needs a '=' and its key
// must pass ValidatePrometheusLabelName; anything else ends the process.
// Keys are constants of the calling code; values that come from outside go
// through SanitizeQualifierValue first.
void ValidateQualifiers(const std::string& qualifier);

// A label or qualifier key must contain no '_', '/' or ':' (fatal): keys use
// '-' between words, which the Prometheus export turns into '_'.
void ValidatePrometheusLabelName(const std::string& source_name);

// The items of a qualifier string as ValidateQualifiers sees them.
std::vector<std::string> SplitQualifiers(const std::string& qualifier);

// A qualifier value made safe: ',' (which would start a new item) and '='
// become '_'.  Use it for every value that does not come from our own code
// (URLs, target names, user-chosen names).
std::string SanitizeQualifierValue(const std::string& value);

// key + "=" + SanitizeQualifierValue(value).
std::string MakeQualifier(const std::string& key, const std::string& value);

// A metric name made safe: every character other than ASCII letters,
// digits, '_' and '/' becomes '_' (for names built from outside text, such
// as a network device's name).  Registration still checks the result.
std::string SanitizeMetricName(const std::string& name);

}  // namespace velmora
