#pragma once

// The keyed metric families: several related values under one metric name.
//
//   CounterArrayMetric<N> / GaugeArrayMetric<N>
//     N fixed keys numbered 0..N-1 by the caller (an enumeration such as
//     connection states), named by N constant label texts.  Updates are
//     striped-counter additions without a lock, so that threads updating
//     the same key on every request do not contend on one memory word; a
//     key outside 0..N-1 is fatal.
//
//   CounterMapMetric<std::string, N> / GaugeMapMetric<std::string, N>
//     keyed by N strings that callers supply at run time (a pool's name, a
//     user and a file), named by N label names.  Every update, reset and
//     render takes the metric's own mutex, so renders are consistent
//     snapshots.  A gauge map keeps its entries through Reset.
//
// Updates and resets do nothing while "disable_metrics" is set (the array
// key check still runs).  Key texts from outside are HTML-escaped in the
// HTML form; the text and sample forms carry them as they are.  Key
// components that come from outside should not be trusted to be short: the
// map keeps every key it has seen.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "metrics/metric_base.h"
#include "metrics/striped_counter.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace velmora {

namespace internal {
// Rendering shared by every instantiation, kept out of the templates so that
// generated message types stay out of this header.
std::string ArrayMetricText(const char* const* labels, const int64_t* values, size_t n);
std::string ArrayMetricHtml(const char* const* labels, const int64_t* values, size_t n);
void AppendArrayMetricSamples(const char* const* labels, const int64_t* values, size_t n,
                              metrics::MetricStream* stream);
std::vector<MetricNote> ArrayMetricNotes(const std::vector<MetricStatusPageNoteFilter*>& filters,
                                         const char* const* labels, const int64_t* values,
                                         size_t n);

using MapMetricEntries = std::vector<std::pair<std::vector<std::string>, int64_t>>;
std::string MapMetricText(const char* const* label_names, const MapMetricEntries& entries);
std::string MapMetricHtml(const char* const* label_names, const MapMetricEntries& entries);
void AppendMapMetricSamples(const char* const* label_names, const MapMetricEntries& entries,
                            metrics::MetricStream* stream);
}  // namespace internal

template <size_t N>
class CounterArrayMetric : public Metric {
 public:
  // `labels`: N static texts, one per key; the pointers are kept.
  CounterArrayMetric(const std::string& name, const std::string& description,
                     const char* const (&labels)[N],
                     std::vector<MetricStatusPageNoteFilter*> note_filters = {})
      : CounterArrayMetric(DeferRegistration{}, name, description, kMetricValueTypeCounter, labels,
                           std::move(note_filters)) {
    Register();
  }
  ~CounterArrayMetric() override { Unregister(); }

  virtual void Increment(int key) { IncrementBy(key, 1); }
  // Fatal unless 0 <= key < N; a gauge goes down with a negative n.
  virtual void IncrementBy(int key, int n) {
    CheckKey(key);
    if (AreMetricsEnabled()) {
      values_[static_cast<size_t>(key)].Add(static_cast<int64_t>(n));
    }
  }
  int64_t Value(int key) const { return values_.at(static_cast<size_t>(key)).Sum(); }

  // One text: label "=" value " " for every key, zero values included.
  std::vector<MetricTextValue> GetTextValues() const override {
    const std::array<int64_t, N> values = Values();
    return {MetricTextValue{name(), internal::ArrayMetricText(labels_.data(), values.data(), N)}};
  }
  // One table row "key=" label per non-zero key; never is_zero.
  std::vector<MetricHtmlValue> GetHtmlValues() const override {
    const std::array<int64_t, N> values = Values();
    return {MetricHtmlValue{false, name(),
                            internal::ArrayMetricHtml(labels_.data(), values.data(), N)}};
  }
  // One sample per key, qualified by its bare label.
  void GetData(metrics::MetricStream* stream) const override {
    const std::array<int64_t, N> values = Values();
    internal::AppendArrayMetricSamples(labels_.data(), values.data(), N, stream);
  }
  void Reset() override {
    if (AreMetricsEnabled()) {
      // Subtracts what it reads: updates that race with it stay counted.
      for (StripedCounter& value : values_) {
        value.Subtract(value.Sum());
      }
    }
  }
  // Per filter and key, a note qualified by the key's label.
  std::vector<MetricNote> EvaluateNotes() const override {
    const std::array<int64_t, N> values = Values();
    return internal::ArrayMetricNotes(note_filters(), labels_.data(), values.data(), N);
  }

 protected:
  // The test inline, the failure's message out of line.
  static void CheckKey(int key) {
    if (key < 0 || key >= static_cast<int>(N)) [[unlikely]] FailKey(key);
  }
  [[gnu::noinline, gnu::cold]] static void FailKey(int key) {
    constexpr int S = static_cast<int>(N);
    CHECK(key >= 0 && key < S) << "key out of range: " << key << " for array metric of size " << N;
  }
  // The update of a checked key, the switch asked.
  void AddToKey(int key, int64_t n) { values_[static_cast<size_t>(key)].Add(n); }

  CounterArrayMetric(DeferRegistration, const std::string& name, const std::string& description,
                     int32_t value_type, const char* const (&labels)[N],
                     std::vector<MetricStatusPageNoteFilter*> note_filters)
      : Metric(DeferRegistration{}, name, description, value_type, kMetricUnitNone,
               std::move(note_filters)) {
    for (size_t i = 0; i < N; ++i) {
      labels_[i] = labels[i];
    }
  }

 private:
  // Each key read once; not a snapshot across keys.
  std::array<int64_t, N> Values() const {
    std::array<int64_t, N> values;
    for (size_t i = 0; i < N; ++i) {
      values[i] = values_[i].Sum();
    }
    return values;
  }

  std::array<const char*, N> labels_;
  std::array<StripedCounter, N> values_;
};

template <size_t N>
class GaugeArrayMetric : public CounterArrayMetric<N> {
 public:
  GaugeArrayMetric(const std::string& name, const std::string& description,
                   const char* const (&labels)[N],
                   std::vector<MetricStatusPageNoteFilter*> note_filters = {})
      : CounterArrayMetric<N>(Metric::DeferRegistration{}, name, description, kMetricValueTypeGauge,
                              labels, std::move(note_filters)) {
    this->Register();
  }
  ~GaugeArrayMetric() override { this->Unregister(); }

  // One unit leaves key `from` for key `to` (both fatal unless 0 <= key <
  // N): what IncrementBy(from, -1) and then Increment(to) do, in one inline
  // step for owners that change state on every request.
  void Move(int from, int to) {
    this->CheckKey(from);
    this->CheckKey(to);
    if (AreMetricsEnabled()) {
      this->AddToKey(from, -1);
      this->AddToKey(to, 1);
    }
  }
};

template <typename T, size_t N>
class CounterMapMetric;
template <typename T, size_t N>
class GaugeMapMetric;

template <size_t N>
class CounterMapMetric<std::string, N> : public Metric {
 public:
  using Key = std::array<std::string, N>;

  // `label_names`: N static texts; each must pass ValidatePrometheusLabelName
  // (fatal otherwise).  No note filters.
  CounterMapMetric(const std::string& name, const std::string& description, int32_t value_type,
                   int32_t unit, const char* const (&label_names)[N])
      : CounterMapMetric(DeferRegistration{}, name, description, value_type, unit, label_names) {
    Register();
  }
  ~CounterMapMetric() override { Unregister(); }

  virtual void Increment(const Key& key) { IncrementBy(key, 1); }
  // Adds n to the key's value, creating the key with n.
  virtual void IncrementBy(const Key& key, int n) {
    if (!AreMetricsEnabled()) {
      return;
    }
    MutexLock lock(&mutex_);
    entries_[key] += n;
  }
  // 0 for a key never seen.
  int64_t Get(const Key& key) const {
    MutexLock lock(&mutex_);
    const auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second;
  }

  // One text: per entry in key order, label ":" component joined by ",",
  // then "=" value " ".
  std::vector<MetricTextValue> GetTextValues() const override {
    return {MetricTextValue{name(), internal::MapMetricText(label_names_.data(), Entries())}};
  }
  // One table row per entry, zero values included; never is_zero.
  std::vector<MetricHtmlValue> GetHtmlValues() const override {
    return {
        MetricHtmlValue{false, name(), internal::MapMetricHtml(label_names_.data(), Entries())}};
  }
  // One sample per entry; one qualifier per non-empty component.
  void GetData(metrics::MetricStream* stream) const override {
    internal::AppendMapMetricSamples(label_names_.data(), Entries(), stream);
  }
  // The counter form forgets every entry.
  void Reset() override {
    if (AreMetricsEnabled()) {
      MutexLock lock(&mutex_);
      entries_.clear();
    }
  }

 protected:
  CounterMapMetric(DeferRegistration, const std::string& name, const std::string& description,
                   int32_t value_type, int32_t unit, const char* const (&label_names)[N])
      : Metric(DeferRegistration{}, name, description, value_type, unit, {}) {
    for (size_t i = 0; i < N; ++i) {
      ValidatePrometheusLabelName(label_names[i]);
      label_names_[i] = label_names[i];
    }
  }

  // A copy taken under the mutex, so that rendering runs without it.
  internal::MapMetricEntries Entries() const {
    internal::MapMetricEntries entries;
    MutexLock lock(&mutex_);
    entries.reserve(entries_.size());
    for (const auto& [key, value] : entries_) {
      entries.emplace_back(std::vector<std::string>(key.begin(), key.end()), value);
    }
    return entries;
  }

  // Replaces every entry at once, under the mutex (skipped while metrics
  // are disabled).
  void ReplaceEntries(std::map<Key, int64_t> entries) {
    if (!AreMetricsEnabled()) {
      return;
    }
    MutexLock lock(&mutex_);
    entries_.swap(entries);
  }

  mutable Mutex mutex_;

 private:
  std::array<const char*, N> label_names_;
  std::map<Key, int64_t> entries_ GUARDED_BY(mutex_);
};

template <size_t N>
class GaugeMapMetric<std::string, N> : public CounterMapMetric<std::string, N> {
 public:
  GaugeMapMetric(const std::string& name, const std::string& description, int32_t value_type,
                 int32_t unit, const char* const (&label_names)[N])
      : CounterMapMetric<std::string, N>(Metric::DeferRegistration{}, name, description, value_type,
                                         unit, label_names) {
    this->Register();
  }
  ~GaugeMapMetric() override { this->Unregister(); }

  using typename CounterMapMetric<std::string, N>::Key;
  // Makes `entries` the map's whole content in one step, so that no reader
  // sees a list that is half replaced (a key given twice keeps its last
  // value).  Nothing changes while metrics are disabled.
  void ReplaceAll(const std::vector<std::pair<Key, int64_t>>& entries) {
    std::map<Key, int64_t> replacement;
    for (const auto& [key, value] : entries) replacement[key] = value;
    this->ReplaceEntries(std::move(replacement));
  }

  // A gauge map keeps every key and value: they describe the present.
  void Reset() override {}
};

}  // namespace velmora
