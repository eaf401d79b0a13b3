#pragma once

// The scalar metric kinds that components declare as static objects next to
// their code:
//
//   CounterMetric        a count that grows until it is reset
//   GaugeMetric          a level that is set or moved up and down
//   GaugeMetricWithStats a gauge that also keeps its maximum since the last
//   reset DynamicQualifiedCounterMetric / DynamicQualifiedGaugeMetric
//                        one value per qualifier string made up at run time
//                        ("rpc-target=host:port,code=5")
//
// Updates never fail and may run on any thread; counter and gauge updates
// are lock-free.  Counter and gauge updates and resets do nothing while
// "disable_metrics" is set; the qualified kinds ignore the switch.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/metric_base.h"
#include "metrics/striped_counter.h"
#include "threads/concurrent_hashmap.h"

namespace velmora {

class CounterMetric : public Metric {
 public:
  CounterMetric(const std::string& name, const std::string& description,
                std::vector<MetricStatusPageNoteFilter*> note_filters = {});
  CounterMetric(const std::string& name, const std::string& description, int32_t unit,
                std::vector<MetricStatusPageNoteFilter*> note_filters);
  ~CounterMetric() override;

  virtual void Increment();
  void IncrementBy(int64_t n);
  int64_t Value() const { return counter_.Sum(); }

  std::vector<MetricTextValue> GetTextValues() const override;
  std::vector<MetricHtmlValue> GetHtmlValues() const override;
  void GetData(metrics::MetricStream* stream) const override;
  // Subtracts the value it reads; increments that race with it stay counted.
  void Reset() override;
  std::vector<MetricNote> EvaluateNotes() const override;

 private:
  StripedCounter counter_;
};

class GaugeMetric : public Metric {
 public:
  GaugeMetric(const std::string& name, const std::string& description,
              std::vector<MetricStatusPageNoteFilter*> note_filters = {});
  GaugeMetric(const std::string& name, const std::string& description, int32_t unit,
              std::vector<MetricStatusPageNoteFilter*> note_filters);
  ~GaugeMetric() override;

  virtual void Set(int64_t v);
  virtual void IncrementBy(int64_t n);
  // The value may go negative; nothing is reported.
  void DecrementBy(int64_t n);
  // Every reading of the gauge goes through Value: a gauge that keeps its
  // value elsewhere (summed over threads, say) overrides it.
  virtual int64_t Value() const { return value_.load(); }

  std::vector<MetricTextValue> GetTextValues() const override;
  std::vector<MetricHtmlValue> GetHtmlValues() const override;
  void GetData(metrics::MetricStream* stream) const override;
  // A plain gauge keeps its level.
  void Reset() override;
  std::vector<MetricNote> EvaluateNotes() const override;

 protected:
  GaugeMetric(DeferRegistration, const std::string& name, const std::string& description,
              int32_t unit, std::vector<MetricStatusPageNoteFilter*> note_filters);

  std::atomic<int64_t> value_{0};
};

// The value change and the raise of the maximum are two steps: a reader may
// see the new value before the new maximum.  DecrementBy leaves the maximum.
class GaugeMetricWithStats : public GaugeMetric {
 public:
  GaugeMetricWithStats(const std::string& name, const std::string& description,
                       std::vector<MetricStatusPageNoteFilter*> note_filters = {});
  GaugeMetricWithStats(const std::string& name, const std::string& description, int32_t unit,
                       std::vector<MetricStatusPageNoteFilter*> note_filters);
  ~GaugeMetricWithStats() override;

  void Set(int64_t v) override;
  virtual void Increment();
  void IncrementBy(int64_t n) override;
  void UpdateMax(int64_t v);
  int64_t Max() const { return max_.load(); }

  // (name, value) and (name + "_max", maximum).
  std::vector<MetricTextValue> GetTextValues() const override;
  std::vector<MetricHtmlValue> GetHtmlValues() const override;
  // Lowers the maximum to the current value.
  void Reset() override;

 private:
  void RaiseMax(int64_t to);

  std::atomic<int64_t> max_{0};
};

// One int64 per qualifier string.  Every operation checks the qualifier
// first (ValidateQualifiers: fatal for a malformed one); values from outside
// go through SanitizeQualifierValue / MakeQualifier.  No note filters.
class DynamicQualifiedCounterMetric : public Metric {
 public:
  DynamicQualifiedCounterMetric(const std::string& name, const std::string& description,
                                int32_t unit = kMetricUnitNone);
  ~DynamicQualifiedCounterMetric() override;

  void IncrementBy(const std::string& qualifier, int64_t n);
  // 0 when the qualifier has no entry.
  int64_t Get(const std::string& qualifier) const;

  // None: the values are shown only as the HTML table.
  std::vector<MetricTextValue> GetTextValues() const override;
  // "<table>" + per entry "<tr><td>" qualifier "</td><td>" value "</td></tr>"
  // + "</table>", qualifiers HTML-escaped; is_zero when there is no entry.
  std::vector<MetricHtmlValue> GetHtmlValues() const override;
  // One sample per entry, its qualifier split at ','.
  void GetData(metrics::MetricStream* stream) const override;
  // Removes every entry.
  void Reset() override;

 protected:
  DynamicQualifiedCounterMetric(DeferRegistration, const std::string& name,
                                const std::string& description, int32_t value_type, int32_t unit);

  ConcurrentHashmap<std::string, int64_t> values_;
};

class DynamicQualifiedGaugeMetric : public DynamicQualifiedCounterMetric {
 public:
  DynamicQualifiedGaugeMetric(const std::string& name, const std::string& description,
                              int32_t unit = kMetricUnitNone);
  ~DynamicQualifiedGaugeMetric() override;

  void Set(const std::string& qualifier, int64_t v);
  void Decrement(const std::string& qualifier);
  void DecrementBy(const std::string& qualifier, int64_t n);
};

}  // namespace velmora
