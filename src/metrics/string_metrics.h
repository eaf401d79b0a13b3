#pragma once

// Metrics whose value is not a count kept by the metric:
//   StringMetric     one text (a version, a library's name, a state)
//   StringSetMetric  a set of distinct texts (negotiated capabilities)
//   CallbackMetric   asks a function for its sample each time it is read
//
// None has note filters, a reset, or consults "disable_metrics".  String and
// string-set metrics serialise updates and reads on their own mutex; a
// callback metric runs its callback on the reading thread, without a lock.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "metrics/metric_base.h"
#include "threads/mutex.h"

namespace velmora {

class StringMetric : public Metric {
 public:
  StringMetric(const std::string& name, const std::string& description);
  ~StringMetric() override;

  // Both mark the metric as set (also with an empty text); it never unsets.
  void Set(const std::string& text);
  void Append(const std::string& text);
  std::string Value() const;

  std::vector<MetricTextValue> GetTextValues() const override;
  // "<pre>" + the text, HTML-escaped + "</pre>"; is_zero when the text is
  // empty.
  std::vector<MetricHtmlValue> GetHtmlValues() const override;
  // One sample once the metric was ever set, none before.
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override;

 private:
  mutable Mutex mutex_;
  bool set_ GUARDED_BY(mutex_) = false;
  std::string text_ GUARDED_BY(mutex_);
};

class StringSetMetric : public Metric {
 public:
  StringSetMetric(const std::string& name, const std::string& description);
  ~StringSetMetric() override;

  // A text already present is not added twice.
  void Insert(const std::string& text);

  // The members in ascending order, joined with ",".
  std::vector<MetricTextValue> GetTextValues() const override;
  // "<pre>" + the escaped members joined with ",\n" + "</pre>".
  std::vector<MetricHtmlValue> GetHtmlValues() const override;
  // One sample while the set has a member: the members joined with ", ".
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override;

 private:
  std::set<std::string> Members() const;

  mutable Mutex mutex_;
  std::set<std::string> members_ GUARDED_BY(mutex_);
};

class CallbackMetric : public Metric {
 public:
  using Callback = std::function<metrics::ValueSample()>;

  // The callback must not be empty (fatal).  It runs on whichever thread
  // reads the metric; what it throws passes out of the read unchanged.
  CallbackMetric(const std::string& name, const std::string& description, Callback cb);
  ~CallbackMetric() override;

  // One value from the callback's sample: its double_value printed with
  // "%f", else its text_value, else nothing.
  std::vector<MetricTextValue> GetTextValues() const override;
  // A copy of the callback's sample, stamped with now unless it has a time.
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override;

 private:
  const Callback cb_;
};

}  // namespace velmora
