/*
 * Implements metrics that hold a text, a set of texts, or a callback that makes a sample on
 * demand. The two text classes guard their state with a mutex, and their readers work on a copy
 * taken under it. Each GetData appends at most one sample, stamped with the coarse system time
 * unless a callback has set its own. The constructors register as their last step and the
 * destructors unregister in their body, so the object's members exist for as long as it is
 * registered.
 */
#include "metrics/string_metrics.h"

#include <utility>

#include "base/Metrics.pb.h"
#include "base/text.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

void AppendTextSample(metrics::MetricStream* stream, const std::string& text) {
  metrics::ValueSample* sample = stream->add_sample();
  sample->set_text_value(text);
  sample->set_timestamp_millis(GetClock()->GetSystemCoarseTimeMs());
}

// The set makes the order sorted and free of duplicates. Rendering is applied to each member and
// not to the separators, so EscapeHtml sees only the members' own text.
std::string Join(const std::set<std::string>& members, const char* separator,
                 std::string (*render)(const std::string&)) {
  std::string joined;
  bool first = true;
  for (const std::string& member : members) {
    if (!first) {
      joined += separator;
    }
    first = false;
    joined += render(member);
  }
  return joined;
}

std::string AsIs(const std::string& text) { return text; }

}  // namespace

// StringMetric

StringMetric::StringMetric(const std::string& name, const std::string& description)
    : Metric(DeferRegistration{}, name, description, kMetricValueTypeString, kMetricUnitNone, {}) {
  Register();
}

StringMetric::~StringMetric() { Unregister(); }

void StringMetric::Set(const std::string& text) {
  MutexLock lock(&mutex_);
  text_ = text;
  set_ = true;
}

void StringMetric::Append(const std::string& text) {
  MutexLock lock(&mutex_);
  // On a metric that was never set, this starts from the empty text and makes the metric count as
  // set.
  text_ += text;
  set_ = true;
}

std::string StringMetric::Value() const {
  MutexLock lock(&mutex_);
  return text_;
}

std::vector<MetricTextValue> StringMetric::GetTextValues() const {
  return {MetricTextValue{name(), Value()}};
}

std::vector<MetricHtmlValue> StringMetric::GetHtmlValues() const {
  const std::string text = Value();
  return {MetricHtmlValue{text.empty(), name(), "<pre>" + EscapeHtml(text) + "</pre>"}};
}

void StringMetric::GetData(metrics::MetricStream* stream) const {
  std::string text;
  {
    // The lock covers only the copy, so the clock is read and the sample built without holding it.
    MutexLock lock(&mutex_);
    // The flag, not the text, decides: after Set("") a sample with an empty text is exported,
    // while a metric that was never set gives none.
    if (!set_) {
      return;
    }
    text = text_;
  }
  AppendTextSample(stream, text);
}

// Leaves text_ and set_ as they are, so the text is still exported after a reset.
void StringMetric::Reset() {}

// StringSetMetric

StringSetMetric::StringSetMetric(const std::string& name, const std::string& description)
    : Metric(DeferRegistration{}, name, description, kMetricValueTypeString, kMetricUnitNone, {}) {
  Register();
}

StringSetMetric::~StringSetMetric() { Unregister(); }

void StringSetMetric::Insert(const std::string& text) {
  MutexLock lock(&mutex_);
  members_.insert(text);
}

std::set<std::string> StringSetMetric::Members() const {
  MutexLock lock(&mutex_);
  return members_;
}

std::vector<MetricTextValue> StringSetMetric::GetTextValues() const {
  return {MetricTextValue{name(), Join(Members(), ",", &AsIs)}};
}

std::vector<MetricHtmlValue> StringSetMetric::GetHtmlValues() const {
  // Members are texts from outside (capability names, peers' words).
  const std::set<std::string> members = Members();
  return {MetricHtmlValue{members.empty(), name(),
                          "<pre>" + Join(members, ",\n", &EscapeHtml) + "</pre>"}};
}

void StringSetMetric::GetData(metrics::MetricStream* stream) const {
  const std::set<std::string> members = Members();
  // An empty set gives no sample at all. Otherwise the members share one sample, so "one" and
  // "two" are exported as "one, two".
  if (!members.empty()) {
    AppendTextSample(stream, Join(members, ", ", &AsIs));
  }
}

void StringSetMetric::Reset() {}

// CallbackMetric

CallbackMetric::CallbackMetric(const std::string& name, const std::string& description, Callback cb)
    : Metric(DeferRegistration{}, name, description, kMetricValueTypeGauge, kMetricUnitNone, {}),
      cb_(std::move(cb)) {
  // An empty callback is fatal here, before registration can lead a reader to call it.
  CHECK(cb_);
  Register();
}

CallbackMetric::~CallbackMetric() { Unregister(); }

void CallbackMetric::GetData(metrics::MetricStream* stream) const {
  metrics::ValueSample sample = cb_();
  if (!sample.has_timestamp_millis()) {
    sample.set_timestamp_millis(GetClock()->GetSystemCoarseTimeMs());
  }
  stream->add_sample()->MergeFrom(sample);
}

std::vector<MetricTextValue> CallbackMetric::GetTextValues() const {
  metrics::MetricStream stream;
  GetData(&stream);
  // GetData adds exactly one sample on every call, so index 0 exists in this fresh stream.
  const metrics::ValueSample& sample = stream.sample(0);
  if (sample.has_double_value()) {
    // std::to_string prints a double as "%f" does.
    return {MetricTextValue{name(), std::to_string(sample.double_value())}};
  }
  if (sample.has_text_value()) {
    return {MetricTextValue{name(), sample.text_value()}};
  }
  return {};
}

void CallbackMetric::Reset() {}

}  // namespace velmora
