/*
 * Holds the common part of every metric: its name, type, unit and note filters, its entry in the
 * registry, and default renderings that derived types override. A metric enters the registry
 * either in the plain constructor or, for types that defer it, by a later call to Register, and
 * leaves it through Unregister at the latest in the base destructor. The switch that disables all
 * metrics lives here too, along with the helpers that split, check and clean qualifiers and names.
 */
#include "metrics/metric_base.h"

#include <utility>

#include "base/Metrics.pb.h"
#include "base/global_constant.h"
#include "base/never_destroyed.h"
#include "base/text.h"
#include "metrics/metric_note_filter.h"
#include "metrics/metric_registry.h"
#include "util/logging.h"

namespace velmora {

// GetDescription casts the plain integers straight to the protobuf enums, so the numbers have to
// agree; a mismatch stops the build here.
static_assert(kMetricValueTypeCounter == metrics::MetricDescription::COUNTER);
static_assert(kMetricValueTypeGauge == metrics::MetricDescription::GAUGE);
static_assert(kMetricValueTypeString == metrics::MetricDescription::STRING);
static_assert(kMetricValueTypeTimeSeries == metrics::MetricDescription::TIME_SERIES);
static_assert(kMetricValueTypeCounterMap == metrics::MetricDescription::COUNTER_MAP);
static_assert(kMetricUnitNone == metrics::MetricDescription::NO_UNIT);
static_assert(kMetricUnitBytes == metrics::MetricDescription::BYTES);
static_assert(kMetricUnitSeconds == metrics::MetricDescription::SECONDS);
static_assert(kMetricUnitMilliseconds == metrics::MetricDescription::MILLISECONDS);
static_assert(kMetricUnitMicroseconds == metrics::MetricDescription::MICROSECONDS);
static_assert(kMetricUnitNanoseconds == metrics::MetricDescription::NANOSECONDS);

namespace {

// Built on first use: metrics are updated from static initialisers of other
// units, which may run before this unit's statics.
// Read by every update, also by threads that run on while the process exits.
GlobalConstant<bool>& DisableMetrics() {
  static NeverDestroyed<GlobalConstant<bool>> disable_metrics("disable_metrics", false,
                                                              "Disable all metrics.");
  return *disable_metrics;
}

// Registers the switch before main, so that the option parser knows it.
[[maybe_unused]] const GlobalConstant<bool>& disable_metrics_at_start = DisableMetrics();

}  // namespace

// Registers while the object is still only a Metric, when virtual calls reach the base versions.
// The array and map types therefore use the deferred form and register in their own constructor
// bodies.
Metric::Metric(const std::string& name, const std::string& description, int32_t value_type,
               int32_t unit, std::vector<MetricStatusPageNoteFilter*> note_filters)
    : Metric(DeferRegistration{}, name, description, value_type, unit, std::move(note_filters)) {
  Register();
}

Metric::Metric(DeferRegistration, const std::string& name, const std::string& description,
               int32_t value_type, int32_t unit,
               std::vector<MetricStatusPageNoteFilter*> note_filters)
    : name_(name),
      description_(description),
      value_type_(value_type),
      unit_(unit),
      note_filters_(std::move(note_filters)) {}

void Metric::Register() {
  MetricRegistry::Get().Register(this);
  registered_ = true;
}

// Derived destructors unregister first, while their overrides still exist; this call then does
// nothing and serves types that did not. The metric owns its filters: each must come from `new`
// and belong to one metric only.
Metric::~Metric() {
  Unregister();
  for (MetricStatusPageNoteFilter* filter : note_filters_) {
    delete filter;
  }
}

void Metric::Unregister() {
  // The flag makes a second call harmless, which the chain of destructors relies on.
  if (registered_) {
    MetricRegistry::Get().Unregister(this);
    registered_ = false;
  }
}

std::vector<MetricTextValue> Metric::GetTextValues() const { return {}; }

// Builds on the virtual GetTextValues, so a type that overrides only the text form gets escaped
// HTML rows as well. A row is flagged as zero when its text is empty.
std::vector<MetricHtmlValue> Metric::GetHtmlValues() const {
  std::vector<MetricHtmlValue> rows;
  for (MetricTextValue& text : GetTextValues()) {
    rows.push_back(
        MetricHtmlValue{text.value.empty(), std::move(text.name), EscapeHtml(text.value)});
  }
  return rows;
}

void Metric::GetData(metrics::MetricStream* stream) const {}

void Metric::Reset() {}

std::vector<MetricNote> Metric::EvaluateNotes() const { return {}; }

metrics::MetricDescription Metric::GetDescription() const {
  metrics::MetricDescription description;
  description.set_name(name_);
  description.set_value_type(static_cast<metrics::MetricDescription::ValueType>(value_type_));
  description.set_unit(static_cast<metrics::MetricDescription::Unit>(unit_));
  return description;
}

std::vector<MetricNote> Metric::NotesForValue(uint64_t value) const {
  std::vector<MetricNote> notes;
  for (const MetricStatusPageNoteFilter* filter : note_filters_) {
    // There is no key to name here, hence the empty label; as with arrays, a negative level means
    // no note.
    MetricNote note = filter->NoteForValue(value, "");
    if (note.level >= 0) {
      notes.push_back(std::move(note));
    }
  }
  return notes;
}

// Constant initialisation sets this to null before any static initialiser runs, so an update from
// another unit's initialiser can already read it. It stays null until DisableMetricsSwitch stores
// the address.
constinit std::atomic<const GlobalConstant<bool>*> metrics_internal::disable_metrics_switch{nullptr};

const GlobalConstant<bool>& metrics_internal::DisableMetricsSwitch() {
  const GlobalConstant<bool>& made = DisableMetrics();
  // Release order lets a thread that loads the pointer with acquire see the finished object behind
  // it. Repeated or concurrent calls store the same address.
  disable_metrics_switch.store(&made, std::memory_order_release);
  return made;
}

// Returns at least one item. One trailing comma is forgiven, while empty items elsewhere stay:
// "a=1," gives one item, "a=1,,b=2" gives three.
std::vector<std::string> SplitQualifiers(const std::string& qualifier) {
  std::vector<std::string> items = SplitString(qualifier, ",", /*skip_empty=*/false);
  if (items.empty()) {
    // No comma and no text: the empty string is one (empty) item.
    items.emplace_back();
  } else if (items.size() > 1 && items.back().empty()) {
    items.pop_back();
  }
  return items;
}

void ValidateQualifiers(const std::string& qualifiers) {
  for (const std::string& qualifier : SplitQualifiers(qualifiers)) {
    // Fatal for an item without "=", and so for an empty string, which splits into one empty item.
    // Only the part before the first "=" has to pass as a label name.
    CHECK(qualifier.find('=') != std::string::npos) << qualifier;
    ValidatePrometheusLabelName(qualifier.substr(0, qualifier.find('=')));
  }
}

void ValidatePrometheusLabelName(const std::string& source_name) {
  // Each of these characters ends the process, with the name in the message: "volume-uuid" passes,
  // "volume_uuid" does not.
  CHECK(source_name.find("_") == std::string::npos) << source_name;
  CHECK(source_name.find("/") == std::string::npos) << source_name;
  CHECK(source_name.find(":") == std::string::npos) << source_name;
}

// Commas separate qualifiers and "=" ends the key, so neither may stay in a value: "f,1=2" becomes
// "f_1_2". Different values can end up equal.
std::string SanitizeQualifierValue(const std::string& value) {
  std::string sanitized = value;
  for (char& c : sanitized) {
    if (c == ',' || c == '=') {
      c = '_';
    }
  }
  return sanitized;
}

std::string MakeQualifier(const std::string& key, const std::string& value) {
  return key + "=" + SanitizeQualifierValue(value);
}

// Works byte by byte and keeps the length: "/client/read-latency" becomes "/client/read_latency",
// and a non-ASCII character turns into one "_" per byte.
std::string SanitizeMetricName(const std::string& name) {
  std::string sanitized = name;
  for (char& c : sanitized) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '/';
    if (!allowed) {
      c = '_';
    }
  }
  return sanitized;
}

}  // namespace velmora
