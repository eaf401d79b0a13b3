#pragma once

// HistogramMetric: a distribution of signed 64-bit sample values in fixed
// buckets plus the running sum of the values.  SizeHistogramMetric (bytes)
// and LatencyHistogramMetric (nanoseconds) are the same metric with default
// bounds and a unit; LatencyHistogramMetric::ScopeTimer times a scope.
//
// Bucket i covers [bounds[i], bounds[i+1]); the last one every value from
// its bound up; values below bounds[1] (negative ones too) fall into bucket 0.
//
// Updates are lock-free striped-counter additions and may run on any thread;
// they and Reset do nothing while "disable_metrics" is set.  The sum and a
// bucket are two separate updates, so a reader may see one without the other.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metric_base.h"
#include "metrics/striped_counter.h"

namespace velmora {

// Bucket lower bounds, ascending, built on first use.
const std::vector<int64_t>& DefaultLatencyBucketsNs();  // 33 bounds, 0 .. 900 s
const std::vector<int64_t>& ShortLatencyBucketsNs();    // the default ones / 1000
const std::vector<int64_t>& ProcessingTimeBucketsNs();  // 27 bounds, 0 .. 1 s
const std::vector<int64_t>& DefaultSizeBucketsBytes();  // 9 bounds, 0 .. 16 MiB

class HistogramMetric : public Metric {
 public:
  // `bounds` must be ascending (fatal otherwise); it may be empty, and then
  // only the sum records.
  HistogramMetric(const std::string& name, const std::string& description, int32_t unit,
                  std::vector<int64_t> bounds,
                  std::vector<MetricStatusPageNoteFilter*> note_filters = {});
  ~HistogramMetric() override;

  // Adds value to the sum, then count to the value's bucket.
  virtual void AddSample(int64_t value, int64_t count);
  // Undoes an AddSample of the same value and count.
  virtual void RemoveSample(int64_t value, int64_t count);

  const std::vector<int64_t>& bounds() const { return bounds_; }
  int64_t BucketCount(size_t i) const { return buckets_[i].Sum(); }
  int64_t SampleSum() const { return sum_.Sum(); }
  // The index of the bucket that holds `value` (bounds must not be empty).
  size_t BucketIndex(int64_t value) const;
  // The text of bound i in the HTML table, by unit ("&infin;" past the end).
  std::string BucketBoundLabel(size_t i) const;

  // One (name + "_" + bound, count) per bucket, empty ones included.
  std::vector<MetricTextValue> GetTextValues() const override;
  // A two-row table: the filled buckets' ranges over the average and their
  // counts; is_zero when the sum is 0.
  std::vector<MetricHtmlValue> GetHtmlValues() const override;
  // One sample with the counter map of all buckets, the count and the sum.
  void GetData(metrics::MetricStream* stream) const override;
  void Reset() override;
  // Per filter, at most one note: for the lowest filled bucket that lies
  // wholly outside its limit.
  std::vector<MetricNote> EvaluateNotes() const override;

 protected:
  HistogramMetric(DeferRegistration, const std::string& name, const std::string& description,
                  int32_t unit, std::vector<int64_t> bounds,
                  std::vector<MetricStatusPageNoteFilter*> note_filters);

 private:
  const std::vector<int64_t> bounds_;
  const std::unique_ptr<StripedCounter[]> buckets_;
  StripedCounter sum_;
};

class SizeHistogramMetric : public HistogramMetric {
 public:
  SizeHistogramMetric(const std::string& name, const std::string& description,
                      std::vector<MetricStatusPageNoteFilter*> note_filters = {});
  ~SizeHistogramMetric() override;
};

class LatencyHistogramMetric : public HistogramMetric {
 public:
  LatencyHistogramMetric(const std::string& name, const std::string& description,
                         std::vector<MetricStatusPageNoteFilter*> note_filters = {});
  LatencyHistogramMetric(const std::string& name, const std::string& description,
                         std::vector<int64_t> bounds,
                         std::vector<MetricStatusPageNoteFilter*> note_filters);
  ~LatencyHistogramMetric() override;

  // Records the steady-clock time from its construction to its destruction
  // (also when the scope is left by an exception) unless cancelled.
  class ScopeTimer {
   public:
    explicit ScopeTimer(HistogramMetric* histogram);
    ~ScopeTimer();
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

    void Cancel() { cancelled_ = true; }
    int64_t ElapsedMs() const;

   private:
    HistogramMetric* const histogram_;
    const int64_t start_ns_;
    bool cancelled_ = false;
  };
};

}  // namespace velmora
