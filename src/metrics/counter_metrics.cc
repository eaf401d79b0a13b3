/*
 * Implements metric kinds that turn updates from running code into text, HTML and sample-stream
 * output. Scalar kinds keep their number in a striped counter or an atomic and check the metrics
 * switch before a change; the qualified kinds keep a map from qualifier string to number and check
 * the qualifier instead. The output methods read the current value when called, so nothing is
 * cached between an update and a report. Public constructors hand a deferred tag down to the base
 * and call Register in their own body, and the destructors call Unregister.
 */
#include "metrics/counter_metrics.h"

#include <utility>

#include "base/Metrics.pb.h"
#include "base/system.h"
#include "base/text.h"
#include "threads/concurrent_hashmap-inl.h"
#include "time/clock.h"

namespace velmora {
namespace {

// Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic, which wraps:
// INT64_MAX plus 1 gives INT64_MIN.
int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The sample holds a double, so values beyond 2^53 in magnitude may be rounded; the text and HTML
// outputs stay exact.
void AppendValueSample(metrics::MetricStream* stream, int64_t value) {
  metrics::ValueSample* sample = stream->add_sample();
  sample->set_double_value(static_cast<double>(value));
  sample->set_timestamp_millis(GetClock()->GetSystemCoarseTimeMs());
}

// Twenty locks per CPU up to 51 CPUs (8 give 160, 51 give 1020), then a flat 1024, since 52 would
// already give 1040.
int64_t QualifiedMapLocks() {
  const int64_t cpus = GetNumberOfCpus();
  return cpus < 52 ? 20 * cpus : 1024;
}

}  // namespace

// CounterMetric

CounterMetric::CounterMetric(const std::string& name, const std::string& description,
                             std::vector<MetricStatusPageNoteFilter*> note_filters)
    : CounterMetric(name, description, kMetricUnitNone, std::move(note_filters)) {}

CounterMetric::CounterMetric(const std::string& name, const std::string& description, int32_t unit,
                             std::vector<MetricStatusPageNoteFilter*> note_filters)
    : Metric(DeferRegistration{}, name, description, kMetricValueTypeCounter, unit,
             std::move(note_filters)) {
  // Registration waits until counter_ is built. During the base constructor a virtual call would
  // not yet reach this class's overrides.
  Register();
}

CounterMetric::~CounterMetric() { Unregister(); }

void CounterMetric::Increment() { IncrementBy(1); }

void CounterMetric::IncrementBy(int64_t n) {
  if (AreMetricsEnabled()) {
    counter_.Add(n);
  }
}

std::vector<MetricTextValue> CounterMetric::GetTextValues() const {
  return {MetricTextValue{name(), std::to_string(Value())}};
}

std::vector<MetricHtmlValue> CounterMetric::GetHtmlValues() const {
  // Read once so that the zero flag and the printed number agree even while other threads add.
  const int64_t value = Value();
  return {MetricHtmlValue{value == 0, name(), std::to_string(value)}};
}

void CounterMetric::GetData(metrics::MetricStream* stream) const {
  AppendValueSample(stream, Value());
}

void CounterMetric::Reset() {
  if (AreMetricsEnabled()) {
    // Subtracting instead of storing zero is what keeps racing updates: if Sum reads 10 and
    // another thread adds 3 before the subtraction, 3 remains.
    counter_.Subtract(counter_.Sum());
  }
}

std::vector<MetricNote> CounterMetric::EvaluateNotes() const {
  return NotesForValue(static_cast<uint64_t>(Value()));
}

// GaugeMetric

GaugeMetric::GaugeMetric(const std::string& name, const std::string& description,
                         std::vector<MetricStatusPageNoteFilter*> note_filters)
    : GaugeMetric(name, description, kMetricUnitNone, std::move(note_filters)) {}

GaugeMetric::GaugeMetric(const std::string& name, const std::string& description, int32_t unit,
                         std::vector<MetricStatusPageNoteFilter*> note_filters)
    : GaugeMetric(DeferRegistration{}, name, description, unit, std::move(note_filters)) {
  Register();
}

// Leaves registration to the caller, so that a derived class can register once its own members
// exist, as GaugeMetricWithStats does with max_.
GaugeMetric::GaugeMetric(DeferRegistration, const std::string& name, const std::string& description,
                         int32_t unit, std::vector<MetricStatusPageNoteFilter*> note_filters)
    : Metric(DeferRegistration{}, name, description, kMetricValueTypeGauge, unit,
             std::move(note_filters)) {}

GaugeMetric::~GaugeMetric() { Unregister(); }

void GaugeMetric::Set(int64_t v) {
  if (AreMetricsEnabled()) {
    value_.exchange(v);
  }
}

void GaugeMetric::IncrementBy(int64_t n) {
  if (AreMetricsEnabled()) {
    // Atomic addition wraps on overflow without undefined behaviour, so no WrappingAdd is needed
    // here.
    value_.fetch_add(n);
  }
}

void GaugeMetric::DecrementBy(int64_t n) {
  if (AreMetricsEnabled()) {
    value_.fetch_sub(n);
  }
}

std::vector<MetricTextValue> GaugeMetric::GetTextValues() const {
  return {MetricTextValue{name(), std::to_string(Value())}};
}

std::vector<MetricHtmlValue> GaugeMetric::GetHtmlValues() const {
  const int64_t value = Value();
  return {MetricHtmlValue{value == 0, name(), std::to_string(value)}};
}

void GaugeMetric::GetData(metrics::MetricStream* stream) const {
  AppendValueSample(stream, Value());
}

void GaugeMetric::Reset() {}

std::vector<MetricNote> GaugeMetric::EvaluateNotes() const {
  // A negative level turns into a very large unsigned number here: -1 is passed on as 2^64 - 1.
  return NotesForValue(static_cast<uint64_t>(Value()));
}

// GaugeMetricWithStats

GaugeMetricWithStats::GaugeMetricWithStats(const std::string& name, const std::string& description,
                                           std::vector<MetricStatusPageNoteFilter*> note_filters)
    : GaugeMetricWithStats(name, description, kMetricUnitNone, std::move(note_filters)) {}

GaugeMetricWithStats::GaugeMetricWithStats(const std::string& name, const std::string& description,
                                           int32_t unit,
                                           std::vector<MetricStatusPageNoteFilter*> note_filters)
    : GaugeMetric(DeferRegistration{}, name, description, unit, std::move(note_filters)) {
  Register();
}

// The GaugeMetric destructor calls Unregister again after this one, so that call has to tolerate
// repetition. Calling it here comes before max_ and this class's overrides go away.
GaugeMetricWithStats::~GaugeMetricWithStats() { Unregister(); }

// A failed exchange reloads `current`, so the loop ends once the maximum is at least `to`. With a
// maximum of 5 and `to` of 8, a racing thread that stores 10 makes the exchange fail, and 10 is
// kept.
void GaugeMetricWithStats::RaiseMax(int64_t to) {
  int64_t current = max_.load();
  while (current < to && !max_.compare_exchange_weak(current, to)) {
  }
}

void GaugeMetricWithStats::Set(int64_t v) {
  if (AreMetricsEnabled()) {
    value_.exchange(v);
    // The maximum starts at 0, so a gauge that has only been set to -5 still reports 0 until Reset
    // brings the maximum down to -5.
    RaiseMax(v);
  }
}

void GaugeMetricWithStats::Increment() { IncrementBy(1); }

void GaugeMetricWithStats::IncrementBy(int64_t n) {
  if (AreMetricsEnabled()) {
    const int64_t old = value_.fetch_add(n);
    // The peak is computed from the value this addition replaced, not from a second load: with 7
    // before and n of 3, 10 is recorded even if another thread lowers the gauge at once. The sum
    // wraps just as fetch_add does.
    RaiseMax(WrappingAdd(old, n));
  }
}

// Records a peak without touching the current value.
void GaugeMetricWithStats::UpdateMax(int64_t v) {
  if (AreMetricsEnabled()) {
    RaiseMax(v);
  }
}

std::vector<MetricTextValue> GaugeMetricWithStats::GetTextValues() const {
  return {MetricTextValue{name(), std::to_string(Value())},
          MetricTextValue{name() + "_max", std::to_string(Max())}};
}

std::vector<MetricHtmlValue> GaugeMetricWithStats::GetHtmlValues() const {
  const int64_t value = Value();
  const int64_t max = Max();
  return {MetricHtmlValue{value == 0, name(), std::to_string(value)},
          MetricHtmlValue{max == 0, name() + "_max", std::to_string(max)}};
}

void GaugeMetricWithStats::Reset() {
  if (AreMetricsEnabled()) {
    // A plain store, because RaiseMax could never lower the maximum.
    max_.store(value_.load());
  }
}

// DynamicQualifiedCounterMetric

DynamicQualifiedCounterMetric::DynamicQualifiedCounterMetric(const std::string& name,
                                                             const std::string& description,
                                                             int32_t unit)
    : DynamicQualifiedCounterMetric(DeferRegistration{}, name, description, kMetricValueTypeCounter,
                                    unit) {
  Register();
}

// Takes the value type as a parameter so that the gauge kind can share the map and the output
// methods while reporting itself as a gauge.
DynamicQualifiedCounterMetric::DynamicQualifiedCounterMetric(DeferRegistration,
                                                             const std::string& name,
                                                             const std::string& description,
                                                             int32_t value_type, int32_t unit)
    : Metric(DeferRegistration{}, name, description, value_type, unit, {}),
      values_(QualifiedMapLocks()) {}

DynamicQualifiedCounterMetric::~DynamicQualifiedCounterMetric() { Unregister(); }

void DynamicQualifiedCounterMetric::IncrementBy(const std::string& qualifier, int64_t n) {
  ValidateQualifiers(qualifier);
  // A new qualifier starts from the 0 passed last, so a first increment by 5 leaves 5. The entry
  // is a plain integer, so it is changed only inside the map's callback.
  values_.CreateAndOrUpdate(
      qualifier, [n](int64_t* value, bool) { *value = WrappingAdd(*value, n); }, 0);
}

int64_t DynamicQualifiedCounterMetric::Get(const std::string& qualifier) const {
  ValidateQualifiers(qualifier);
  return values_.Get(qualifier);
}

std::vector<MetricTextValue> DynamicQualifiedCounterMetric::GetTextValues() const { return {}; }

std::vector<MetricHtmlValue> DynamicQualifiedCounterMetric::GetHtmlValues() const {
  // Qualifier values carry names from outside (targets, URLs): escaped.
  std::string html = "<table>";
  // Tracks whether entries exist, not their values: a single entry holding 0 still makes the
  // metric count as non-zero.
  bool empty = true;
  values_.Iterate([&](const int64_t* value, const std::string& qualifier) {
    empty = false;
    html +=
        "<tr><td>" + EscapeHtml(qualifier) + "</td><td>" + std::to_string(*value) + "</td></tr>";
  });
  html += "</table>";
  return {MetricHtmlValue{empty, name(), html}};
}

void DynamicQualifiedCounterMetric::GetData(metrics::MetricStream* stream) const {
  // Taken once before the iteration so that all samples of one report carry the same time.
  const int64_t now = GetClock()->GetSystemCoarseTimeMs();
  values_.Iterate([stream, now](const int64_t* value, const std::string& qualifier) {
    metrics::ValueSample* sample = stream->add_sample();
    // The entry for the empty qualifier yields a sample with no qualifiers attached.
    if (!qualifier.empty()) {
      for (const std::string& item : SplitQualifiers(qualifier)) {
        sample->add_qualifier(item);
      }
    }
    sample->set_double_value(static_cast<double>(*value));
    sample->set_timestamp_millis(now);
  });
}

// The gauge kind inherits this, so its levels are dropped too, unlike those of a plain gauge: an
// entry at 3 that is reset and then decremented reads -1.
void DynamicQualifiedCounterMetric::Reset() { values_.Clear(); }

// DynamicQualifiedGaugeMetric

DynamicQualifiedGaugeMetric::DynamicQualifiedGaugeMetric(const std::string& name,
                                                         const std::string& description,
                                                         int32_t unit)
    : DynamicQualifiedCounterMetric(DeferRegistration{}, name, description, kMetricValueTypeGauge,
                                    unit) {
  Register();
}

DynamicQualifiedGaugeMetric::~DynamicQualifiedGaugeMetric() { Unregister(); }

void DynamicQualifiedGaugeMetric::Set(const std::string& qualifier, int64_t v) {
  ValidateQualifiers(qualifier);
  values_.CreateAndOrUpdate(
      qualifier, [v](int64_t* value, bool) { *value = v; }, 0);
}

void DynamicQualifiedGaugeMetric::Decrement(const std::string& qualifier) {
  DecrementBy(qualifier, 1);
}

// Subtracts in unsigned arithmetic instead of adding -n, because negating INT64_MIN would itself
// overflow. Decrementing a qualifier that has no entry creates one below zero.
void DynamicQualifiedGaugeMetric::DecrementBy(const std::string& qualifier, int64_t n) {
  ValidateQualifiers(qualifier);
  values_.CreateAndOrUpdate(
      qualifier,
      [n](int64_t* value, bool) {
        *value = static_cast<int64_t>(static_cast<uint64_t>(*value) - static_cast<uint64_t>(n));
      },
      0);
}

}  // namespace velmora
