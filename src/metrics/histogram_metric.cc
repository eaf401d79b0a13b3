/*
 * Sorts samples into fixed buckets held in striped counters and renders the counts as text, an
 * HTML table, a stream sample and notes. AddSample and RemoveSample pick the bucket through
 * BucketIndex, and those four readers go through BucketCount. The bounds are constant after
 * construction, so they are read without a lock. Public constructors build the object through the
 * protected one and register it as their last step; ScopeTimer feeds a histogram through
 * AddSample.
 */
#include "metrics/histogram_metric.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/Metrics.pb.h"
#include "base/text.h"
#include "metrics/metric_note_filter.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

const std::vector<int64_t>& DefaultLatencyBucketsNs() {
  // A function-local static is initialised once even when several threads arrive together, so
  // callers may share the returned reference.
  static const std::vector<int64_t> bounds = {
      0,           10000,       50000,        100000,       500000,      1000000,     2000000,
      3000000,     4000000,     5000000,      10000000,     15000000,    20000000,    30000000,
      40000000,    50000000,    100000000,    200000000,    300000000,   400000000,   500000000,
      1000000000,  2000000000,  3000000000,   4000000000,   5000000000,  10000000000, 20000000000,
      30000000000, 60000000000, 120000000000, 600000000000, 900000000000};
  return bounds;
}

const std::vector<int64_t>& ShortLatencyBucketsNs() {
  static const std::vector<int64_t> bounds = [] {
    std::vector<int64_t> shorter;
    for (const int64_t bound : DefaultLatencyBucketsNs()) {
      // The division is exact because the bounds are multiples of 1000: 10000 becomes 10 and
      // 900000000000 becomes 900000000. No two bounds collapse into one.
      shorter.push_back(bound / 1000);
    }
    return shorter;
  }();
  return bounds;
}

const std::vector<int64_t>& ProcessingTimeBucketsNs() {
  static const std::vector<int64_t> bounds = {
      0,      1000,    2000,    3000,    4000,    5000,    8000,     10000,     20000,
      30000,  40000,   50000,   80000,   100000,  200000,  300000,   400000,    500000,
      800000, 1000000, 2000000, 3000000, 4000000, 5000000, 10000000, 100000000, 1000000000};
  return bounds;
}

const std::vector<int64_t>& DefaultSizeBucketsBytes() {
  static const std::vector<int64_t> bounds = {0,       4096,    32768,   131072,  262144,
                                              1048576, 2097152, 8388608, 16777216};
  return bounds;
}

HistogramMetric::HistogramMetric(const std::string& name, const std::string& description,
                                 int32_t unit, std::vector<int64_t> bounds,
                                 std::vector<MetricStatusPageNoteFilter*> note_filters)
    : HistogramMetric(DeferRegistration{}, name, description, unit, std::move(bounds),
                      std::move(note_filters)) {
  // Runs once the protected constructor has set up bounds_ and buckets_. Subclasses use that
  // constructor directly and register in their own body, so an object is registered once and only
  // when complete.
  Register();
}

// The bucket array takes its length from bounds_, not from the parameter, which has been moved
// from by then. This relies on bounds_ being declared before buckets_, since members are
// initialised in declaration order.
HistogramMetric::HistogramMetric(DeferRegistration, const std::string& name,
                                 const std::string& description, int32_t unit,
                                 std::vector<int64_t> bounds,
                                 std::vector<MetricStatusPageNoteFilter*> note_filters)
    : Metric(DeferRegistration{}, name, description, kMetricValueTypeCounterMap, unit,
             std::move(note_filters)),
      bounds_(std::move(bounds)),
      buckets_(new StripedCounter[bounds_.size()]) {
  // Equal neighbours pass this check. With {0, 10, 10} bucket 1 covers nothing and stays empty, as
  // a value of 10 goes on to bucket 2.
  CHECK(std::is_sorted(bounds_.begin(), bounds_.end())) << name;
}

HistogramMetric::~HistogramMetric() { Unregister(); }

// Scans for the first upper bound above the value; bounds_[0] is never compared. With {0, 10,
// 100}, 10 is not below 10 but is below 100, giving 1, while 250 passes the loop and gives 2. With
// no bounds n - 1 would wrap, so the update methods test for that first.
size_t HistogramMetric::BucketIndex(int64_t value) const {
  const size_t n = bounds_.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    if (value < bounds_[i + 1]) {
      return i;
    }
  }
  return n - 1;
}

void HistogramMetric::AddSample(int64_t value, int64_t count) {
  if (!AreMetricsEnabled()) {
    return;
  }
  // The value enters the sum once, whatever the count: AddSample(12000, 2) adds 12000 here and 2
  // to the bucket.
  sum_.Add(value);
  if (!bounds_.empty()) {
    buckets_[BucketIndex(value)].Add(count);
  }
}

// Nothing checks that such a sample was ever added, so a caller must pass the same pair it gave
// AddSample or the counts and the sum drift apart.
void HistogramMetric::RemoveSample(int64_t value, int64_t count) {
  if (!AreMetricsEnabled()) {
    return;
  }
  if (!bounds_.empty()) {
    buckets_[BucketIndex(value)].Subtract(count);
  }
  sum_.Subtract(value);
}

std::string HistogramMetric::BucketBoundLabel(size_t i) const {
  // GetHtmlValues asks for i + 1 as the upper end of a range, which for the last bucket is one
  // past the bounds.
  if (i >= bounds_.size()) {
    return "&infin;";
  }
  const int64_t bound = bounds_[i];
  switch (unit()) {
    case kMetricUnitBytes:
      return FormatByteSizeSigned(bound, 0);
    case kMetricUnitMicroseconds:
      // The formatter takes nanoseconds, so a microsecond bound is scaled up: 1500 becomes 1500000
      // and reads "1ms 500us".
      return FormatDurationNs(bound * 1000);
    case kMetricUnitNanoseconds:
      return FormatDurationNs(bound);
    default:
      return std::to_string(bound);
  }
}

std::vector<MetricTextValue> HistogramMetric::GetTextValues() const {
  std::vector<MetricTextValue> values;
  values.reserve(bounds_.size());
  for (size_t i = 0; i < bounds_.size(); ++i) {
    values.push_back(
        MetricTextValue{name() + "_" + std::to_string(bounds_[i]), std::to_string(BucketCount(i))});
  }
  return values;
}

std::vector<MetricHtmlValue> HistogramMetric::GetHtmlValues() const {
  static constexpr const char* kCell = "<td style=\"text-align: right\">";
  // Each bucket is read once, so that header, average and counts agree.
  std::vector<int64_t> counts(bounds_.size());
  for (size_t i = 0; i < bounds_.size(); ++i) {
    counts[i] = BucketCount(i);
  }
  const int64_t sum = SampleSum();

  std::string html = "<table><tr>";
  html += kCell;
  html += "Average</td>";
  int64_t total = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) {
      continue;
    }
    total += counts[i];
    // The upper end is left out when the next column starts with that same bound. Filled buckets 1
    // and 2 of the default latencies read "10us&hellip;" and "50us&hellip;100us".
    const bool next_filled = i + 1 < counts.size() && counts[i + 1] != 0;
    html += kCell + BucketBoundLabel(i) + "&hellip;" +
            (next_filled ? std::string() : BucketBoundLabel(i + 1)) + "</td>";
  }
  html += "</tr><tr>";
  // With no filled bucket the total is 0 and the division must be skipped. Otherwise it is an
  // integer division that drops the fraction.
  const int64_t average = total == 0 ? 0 : sum / total;
  std::string average_text;
  switch (unit()) {
    case kMetricUnitMicroseconds:
      average_text = FormatDurationShort(average * 1000, false, 8);
      break;
    case kMetricUnitNanoseconds:
      average_text = FormatDurationShort(average, false, 8);
      break;
    case kMetricUnitBytes:
      average_text = FormatByteSizeSigned(average, 2);
      break;
    default:
      average_text = std::to_string(average);
  }
  html += kCell + average_text + "</td>";
  // Skips the same zero counts as the header loop, which keeps each count under its range.
  for (const int64_t count : counts) {
    if (count != 0) {
      html += kCell + std::to_string(count) + "</td>";
    }
  }
  html += "</tr></table>";
  return {MetricHtmlValue{sum == 0, name(), html}};
}

void HistogramMetric::GetData(metrics::MetricStream* stream) const {
  metrics::ValueSample* sample = stream->add_sample();
  metrics::CounterMap* map = sample->mutable_counter_map();
  // Unsigned, because adding large signed counts could overflow, which is undefined. The total is
  // capped at the largest int64_t before it goes into the signed field.
  uint64_t total = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    const int64_t count = BucketCount(i);
    map->add_entry_label_definition(bounds_[i]);
    metrics::CounterMap::Entry* entry = map->add_entry();
    entry->set_label(bounds_[i]);
    entry->set_count(count);
    total += static_cast<uint64_t>(count);
  }
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  map->set_sample_count(static_cast<int64_t>(std::min(total, kMax)));
  map->set_sample_sum(SampleSum());
  sample->set_timestamp_millis(GetClock()->GetSystemCoarseTimeMs());
}

void HistogramMetric::Reset() {
  if (!AreMetricsEnabled()) {
    return;
  }
  // Subtracts what was read instead of storing 0, so an addition that arrives after the read is
  // kept. The sum and the buckets are cleared one after another, not as one step.
  sum_.Subtract(sum_.Sum());
  for (size_t i = 0; i < bounds_.size(); ++i) {
    buckets_[i].Subtract(buckets_[i].Sum());
  }
}

std::vector<MetricNote> HistogramMetric::EvaluateNotes() const {
  std::vector<MetricNote> notes;
  for (const MetricStatusPageNoteFilter* filter : note_filters()) {
    for (size_t i = 0; i < bounds_.size(); ++i) {
      if (BucketCount(i) == 0) {
        continue;
      }
      const uint64_t lower = static_cast<uint64_t>(bounds_[i]);
      // The last bucket has no upper bound, so its range runs to the largest unsigned value.
      const uint64_t upper = i + 1 < bounds_.size() ? static_cast<uint64_t>(bounds_[i + 1])
                                                    : std::numeric_limits<uint64_t>::max();
      MetricNote note = filter->NoteForRange(lower, upper, "");
      // A negative level means the filter has nothing to say about this range, and the scan goes
      // on upwards. The first real note ends the scan for this filter only.
      if (note.level >= 0) {
        notes.push_back(std::move(note));
        break;
      }
    }
  }
  return notes;
}

SizeHistogramMetric::SizeHistogramMetric(const std::string& name, const std::string& description,
                                         std::vector<MetricStatusPageNoteFilter*> note_filters)
    : HistogramMetric(DeferRegistration{}, name, description, kMetricUnitBytes,
                      DefaultSizeBucketsBytes(), std::move(note_filters)) {
  Register();
}

// Unregisters while the object is still a full subclass. The base destructor calls Unregister
// again, so that call has to tolerate being repeated.
SizeHistogramMetric::~SizeHistogramMetric() { Unregister(); }

// Does not register by itself: the constructor it delegates to already does.
LatencyHistogramMetric::LatencyHistogramMetric(
    const std::string& name, const std::string& description,
    std::vector<MetricStatusPageNoteFilter*> note_filters)
    : LatencyHistogramMetric(name, description, DefaultLatencyBucketsNs(),
                             std::move(note_filters)) {}

LatencyHistogramMetric::LatencyHistogramMetric(
    const std::string& name, const std::string& description, std::vector<int64_t> bounds,
    std::vector<MetricStatusPageNoteFilter*> note_filters)
    : HistogramMetric(DeferRegistration{}, name, description, kMetricUnitNanoseconds,
                      std::move(bounds), std::move(note_filters)) {
  Register();
}

LatencyHistogramMetric::~LatencyHistogramMetric() { Unregister(); }

LatencyHistogramMetric::ScopeTimer::ScopeTimer(HistogramMetric* histogram)
    : histogram_(histogram), start_ns_(GetClock()->GetSteadyTimeNs()) {}

LatencyHistogramMetric::ScopeTimer::~ScopeTimer() {
  if (!cancelled_) {
    // The disable switch is tested here, inside AddSample, not when the timer starts. The
    // histogram must outlive the timer, which keeps only a pointer.
    histogram_->AddSample(GetClock()->GetSteadyTimeNs() - start_ns_, 1);
  }
}

int64_t LatencyHistogramMetric::ScopeTimer::ElapsedMs() const {
  // Whole milliseconds, fraction dropped: 1999999 ns gives 1. Reading it does not stop the timer.
  return (GetClock()->GetSteadyTimeNs() - start_ns_) / 1'000'000;
}

}  // namespace velmora
