/*
 * Decides whether operations on a file run sequentially and, if they do, how many objects to
 * prefetch ahead of the reader. RecordOperation is the main path: it accepts an operation inside
 * the window's object range, updates the pattern, adapts the horizon and offers the objects up to
 * that horizon to the caller's consider callback. Prefetches the callback accepts are tracked, and
 * PrefetchFinished and the later access to the same object together yield the latency and lateness
 * samples from which MaybeAdaptPrefetchHorizon picks a new horizon. Initialize has to run before
 * the window is used, since pattern and horizon changes go to its status callback. A window that
 * has expired refuses operations until Reset gives it a new range. The methods here take no lock,
 * so calls on one window must be serialized by the caller.
 */
#include "file/sequential_window.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/global_constant.h"
#include "file/snapshot_definitions.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_note_filter.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

namespace {

// The pattern gauges, indexed by AccessPattern: each reads the number of
// windows in that pattern.
struct WindowPatternGauges {
  GaugeMetricWithStats undecided{"/client/file/current_undecided",
                                 "Open files with undecided IO pattern"};
  GaugeMetricWithStats random{"/client/file/current_random", "Open files with random IO pattern"};
  GaugeMetricWithStats expecting_sequential{"/client/file/current_expecting_sequential",
                                            "Open files with sequential IO pattern"};
  GaugeMetricWithStats sequential{"/client/file/current_sequential",
                                  "Open files with sequential IO pattern"};

  // Sequential leaves the switch with break, so the final return also serves a value outside the
  // enum and the function has a result on every path.
  GaugeMetricWithStats& operator[](AccessPattern pattern) {
    switch (pattern) {
      case AccessPattern::Undecided:
        return undecided;
      case AccessPattern::Random:
        return random;
      case AccessPattern::ExpectingSequential:
        return expecting_sequential;
      case AccessPattern::Sequential:
        break;
    }
    return sequential;
  }
};

WindowPatternGauges window_pattern_gauges;

CounterMetric dropped_active_windows("/client/file/dropped_active_windows",
                                     "Dropped sequential windows although prefetches were in flight",
                                     {new MetricUpperLimit(kLogLevel_INFO, 0)});
CounterMetric prefetched_objects_evicted(
    "/client/file/prefetched_objects_evicted",
    "Number of prefetched objects that were evicted and caused a prefetch decrement.");
LatencyHistogramMetric access_after_prefetch(
    "/client/file/access_after_prefetch",
    "How long after a prefetch is the data actually accessed.");
CounterMetric prefetch_congestion_detected(
    "/client/file/prefetch_congestion_detected",
    "Number of times the prefetch horizon was reduced due to congestion.",
    {new MetricUpperLimit(kLogLevel_INFO, 0)});
HistogramMetric prefetch_no_objects_ahead(
    "/client/cache/prefetch_no_objects_ahead",
    "How many objects a prefetch is ahead of the currently read object.", kMetricUnitNone,
    {1, 3, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 200, 300, 500, 1000},
    {new MetricUpperLimit(kLogLevel_INFO, 60), new MetricUpperLimit(kLogLevel_WARNING, 150),
     new MetricUpperLimit(kLogLevel_ERROR, 199)});

// Read by the constructor only: a change affects windows created afterwards, not existing ones.
GlobalConstant<int32_t> sequential_window_size(
    "sequential_window_size", 5,
    "Number of consecutive objects to which IO is considered sequential");
GlobalConstant<int32_t> sequential_window_max_increase("sequential_window_max_increase", 12,
                                                       "Maximum increase of the prefetch horizon");
GlobalConstant<int32_t> sequential_window_max_congested_increase(
    "sequential_window_max_congested_increase", 1,
    "Maximum increase of the prefetch horizon when congested");
GlobalConstant<int32_t> sequential_window_min_adaption_interval_ms(
    "sequential_window_min_adaption_interval_ms", 300,
    "Minimum time spent between window modifications");
// The statistics are also reset earlier, once more than 100 lateness samples have been taken.
GlobalConstant<int32_t> sequential_window_reset_stats_interval_ms(
    "sequential_window_reset_stats_interval_ms", 30000,
    "Time in ms after which the statistics for window adaption should be reset");
GlobalConstant<int32_t> sequential_window_min_adaption_samples(
    "sequential_window_min_adaption_samples", 3,
    "Minimum number of samples necessary for window adaption");
GlobalConstant<int32_t> sequential_window_nr_items_for_slope(
    "sequential_window_nr_items_for_slope", 4,
    "Number of items in the history used for slope calculation. A higher value will decrease "
    "the reaction speed on congestion.");
GlobalConstant<int32_t> sequential_window_min_nr_prefetch_latencies(
    "sequential_window_min_nr_prefetch_latencies", 2,
    "Minimum number of prefetch latencies required before deciding for a new prefetch horizon.");
GlobalConstant<int32_t> sequential_window_max_prefetch_horizon(
    "sequential_window_max_prefetch_horizon", 15, "Maximum prefetch horizon that is used.");
// Also the lower bound of every later decrease, and it wins over a smaller
// sequential_window_max_prefetch_horizon.
GlobalConstant<int32_t> sequential_window_initial_prefetch_horizon(
    "sequential_window_initial_prefetch_horizon", 2, "Initially used prefeth horizon.");
GlobalConstant<bool> sequential_window_disable_congestion_control(
    "sequential_window_disable_congestion_control", false,
    "Disable congestion control and increase window up to max_prefetch_horizon");
// The usage has to exceed this value: exactly 40 percent still counts as Random.
GlobalConstant<int32_t> sequential_window_min_percent_object_usage(
    "sequential_window_min_percent_object_usage", 40,
    "Minimum this percent of the object size has to be used to trigger prefetching.");
GlobalConstant<int32_t> seqiential_window_force_pattern(
    "seqiential_window_force_pattern", 0, "Force a static pattern: 1 = Random, 3 = Sequential");
// 0 leaves the horizon to the adaptation; any other value switches the adaptation off.
GlobalConstant<int32_t> sequential_window_static_prefetch_horizon(
    "sequential_window_static_prefetch_horizon", 0, "Static prefetch horizon for testing");

}  // namespace

// The snapshotted files' metrics come after the windows' tunables.
namespace snapshot_definitions {
LatencyHistogramMetric cache_transfer_latency(
    "/client/file/snapshot/cache_transfer_latency",
    "Time required to move cache from frozen file to overlay");
LatencyHistogramMetric overlay_add_latency("/client/file/snapshot/overlay_add_latency",
                                           "Total time required to add a new overlay");
CounterMetric read_misses("/client/file/snapshot/read_misses",
                          "Number of times a read had to be retried at an underlay");
CounterMetric write_copy_to_overlay("/client/file/snapshot/write_copy_to_overlay",
                                    "Number of times data had to be copied to an overlay");
}  // namespace snapshot_definitions

namespace {

// An operation this long after the previous one finds the window expired.
constexpr int64_t kWindowExpiryNs = 10'000'000'000;
// Tracked prefetches of objects the window has slid past are forgotten once
// the table holds more than this many entries: their completions were lost
// or are no longer of use, and the table must not grow without bound.
constexpr size_t kTrackedPrefetchesSoftLimit = 64;
// This and the next constant replace the constructor's arguments as a pair, and only when those
// are not in the required order.
constexpr int32_t kDefaultConsiderEarlyMs = 1000;
constexpr int32_t kDefaultTargetAvailabilityMs = 150;

std::atomic<bool> static_horizon_warned{false};

// One Warning per process for a tunable whose value is clamped or ignored.
class WindowTunableWarning {
 public:
  // True only for the first caller.
  bool First() {
    // The plain load keeps later calls from writing to the shared flag. The exchange picks one
    // winner when several threads get past the load at the same time.
    return !warned_.load(std::memory_order_relaxed) &&
           !warned_.exchange(true, std::memory_order_relaxed);
  }
  void Reset() { warned_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> warned_{false};
};

WindowTunableWarning force_pattern_warning;
WindowTunableWarning max_increase_warning;
WindowTunableWarning max_congested_increase_warning;
WindowTunableWarning static_horizon_below_warning;
WindowTunableWarning max_horizon_below_warning;
WindowTunableWarning availability_warning;
WindowTunableWarning window_size_warning;
WindowTunableWarning initial_horizon_warning;

// The forced pattern, or Undecided when none is forced.  Only Random and
// Sequential may be forced; other values are ignored.
AccessPattern ForcedWindowPattern() {
  // The tunable is read on each call, so a forced pattern reaches an existing window at its next
  // SetPattern.
  const int32_t forced = seqiential_window_force_pattern.Get();
  if (forced == 0) return AccessPattern::Undecided;
  if (forced == static_cast<int32_t>(AccessPattern::Random) ||
      forced == static_cast<int32_t>(AccessPattern::Sequential)) {
    return static_cast<AccessPattern>(forced);
  }
  if (force_pattern_warning.First()) {
    LOG(WARNING) << "Ignoring seqiential_window_force_pattern=" << forced
                 << ": only 1 (Random) and 3 (Sequential) can be forced";
  }
  return AccessPattern::Undecided;
}

// The tunable's value, or `least` (with one Warning) when it is smaller.
int32_t WindowTunableAtLeast(const GlobalConstant<int32_t>& tunable, int32_t least,
                             WindowTunableWarning* warning, const char* reason) {
  const int32_t value = tunable.Get();
  if (value >= least) return value;
  if (warning->First()) {
    LOG(WARNING) << "Ignoring " << tunable.GetName() << "=" << value << ": " << reason;
  }
  return least;
}

// The floor of 1 matters beyond the start value: a horizon of 0 would prefetch nothing, leaving no
// samples from which the window could grow again.
int32_t WindowInitialHorizon() {
  return WindowTunableAtLeast(sequential_window_initial_prefetch_horizon, 1,
                              &initial_horizon_warning, "a prefetch horizon is at least 1");
}

// The largest horizon, never below the initial one (which bounds every
// decrease from below).
int32_t WindowMaxHorizon() {
  return std::max(sequential_window_max_prefetch_horizon.Get(), WindowInitialHorizon());
}

int32_t WindowMaxIncrease() {
  return WindowTunableAtLeast(sequential_window_max_increase, 0, &max_increase_warning,
                              "the prefetch horizon does not change by a negative step");
}

// The step while congested, within [0, the maximum increase].
int32_t WindowMaxCongestedIncrease(int32_t max_increase) {
  // With a maximum increase of 12, a value of 20 becomes 12 and -1 becomes 0. The clamp needs
  // max_increase to be at least 0, which WindowMaxIncrease ensures.
  const int32_t congested = sequential_window_max_congested_increase.Get();
  if (congested >= 0 && congested <= max_increase) return congested;
  if (max_congested_increase_warning.First()) {
    LOG(WARNING) << "Clamping sequential_window_max_congested_increase=" << congested
                 << " to [0, " << max_increase << "], the range of the maximum increase";
  }
  return std::clamp(congested, 0, max_increase);
}

// Precise steady time, for prefetch latencies and lateness.
int64_t WindowNowNs() { return GetClock()->GetSteadyTimeNs(); }
// The kernel tick (a few ms coarse, a fraction of the precise clock's cost), for
// what every operation checks: the 10 s expiry and the adaptation's
// intervals of 300 ms and more.
int64_t WindowCoarseNowNs() { return GetClock()->SteadyTickNs(); }

}  // namespace

// With h objects under way at once and each taking the average latency, h / latency objects
// complete per second: a horizon of 4 at 200 ms gives 20 objects per second.
double SequentialWindow::HorizonHistoryEntry::ObjectsPerSecond() const {
  return static_cast<double>(horizon) * 1'000'000'000.0 /
         static_cast<double>(average_prefetch_latency_ns);
}

// Scales the horizon h by t / (t - a), where t is the time a prefetch should be ahead and a is how
// late the data was; a negative a means too early. With t = 250 ms, h = 2 and a = 100 ms, 250 /
// 150 * 2 = 3.33 is rounded up to 4. With t = 200 ms, h = 10 and a = -200 ms, 200 / 400 * 10 gives
// 5.
int32_t EstimatePrefetchHorizon(int64_t t, int32_t h, int64_t a) {
  // Data later than the whole time itself: the reader waited longer than a
  // prefetch takes, and no horizon is enough.  The ratio below would turn
  // negative there, asking for less just past the point where it asks for
  // the most.
  if (a > 0 && a > t) return std::numeric_limits<int32_t>::max();
  int64_t divisor = t - a;
  // Avoids a division by zero. A divisor of 1 ns makes the result huge, and the callers' limits on
  // step and maximum horizon bring it down.
  if (a == t) {
    a = a - 1;
    divisor = 1;
  }
  const double x = (static_cast<double>(t) / static_cast<double>(divisor)) * h;
  // Late data rounds up and early data rounds down, so a small deviation is not rounded away in
  // the direction it asks for.
  double rounded = a > 0 ? std::ceil(x) : std::floor(x);
  // Far-off measurements must not overflow the conversion.
  rounded = std::clamp(rounded, static_cast<double>(std::numeric_limits<int32_t>::min()),
                       static_cast<double>(std::numeric_limits<int32_t>::max()));
  return std::isnan(rounded) ? h : static_cast<int32_t>(rounded);
}

// Takes the thresholds in ms and keeps them in ns. The status callback is not set yet, so the
// starting state is reported by Initialize rather than from here.
SequentialWindow::SequentialWindow(int32_t consider_early_ms, int32_t target_availability_ms) {
  const int32_t window_size = WindowTunableAtLeast(
      sequential_window_size, 1, &window_size_warning, "a window covers at least 1 object");
  window_size_ = window_size;
  half_window_size_ = window_size / 2;
  if (target_availability_ms >= consider_early_ms) {
    if (availability_warning.First()) {
      LOG(WARNING) << "Sequential windows: the target availability time " << target_availability_ms
                   << " ms is not below the time " << consider_early_ms
                   << " ms after which a prefetch is too early; using "
                   << kDefaultTargetAvailabilityMs << " ms and " << kDefaultConsiderEarlyMs
                   << " ms";
    }
    // Both values are replaced, because one default next to the caller's other value could still
    // break the order checked below.
    consider_early_ms = kDefaultConsiderEarlyMs;
    target_availability_ms = kDefaultTargetAvailabilityMs;
  }
  consider_early_ns_ = static_cast<int64_t>(consider_early_ms) * 1'000'000;
  target_availability_time_ns_ = static_cast<int64_t>(target_availability_ms) * 1'000'000;
  prefetch_horizon_ = WindowInitialHorizon();
  const AccessPattern forced = ForcedWindowPattern();
  pattern_ = forced == AccessPattern::Undecided ? AccessPattern::Random : forced;
  // From here on the window is counted in exactly one pattern gauge: SetPattern moves the count
  // and the destructor removes it from the gauge of the pattern then current.
  window_pattern_gauges[pattern_].Increment();
  CHECK(target_availability_time_ns_ < consider_early_ns_);
  ResetStatistics();
  // ResetStatistics has just stamped statistics_start_ns_, so the first adaptation has to wait a
  // full minimum interval after construction.
  horizon_changed_ns_ = statistics_start_ns_;
  const int32_t static_horizon = sequential_window_static_prefetch_horizon.Get();
  if (static_horizon != 0 && !static_horizon_warned.load(std::memory_order_relaxed)) {
    LOG(WARNING) << "Prefetch mechanism is hardcoded to use a prefetch horizon of "
                 << static_horizon << ". Do not use for production!";
    static_horizon_warned.store(true, std::memory_order_relaxed);
  }
}

SequentialWindow::~SequentialWindow() { window_pattern_gauges[pattern_].DecrementBy(1); }

// min_accesses is the number of object changes after which the pattern is decided by usage. The
// callback must not be empty; it is called at once so that the status starts with the current
// pattern and horizon.
void SequentialWindow::Initialize(StatusFunction update_status_page, int64_t min_accesses) {
  update_status_page_ = std::move(update_status_page);
  min_accesses_ = min_accesses;
  CHECK(update_status_page_);
  update_status_page_(pattern_, prefetch_horizon_);
}

// Used by the functions that change the horizon. The CHECK means none of them may run before
// Initialize.
void SequentialWindow::ReportStatus() {
  CHECK(update_status_page_);
  update_status_page_(AccessPattern::Sequential, prefetch_horizon_);
}

// Starts a new measuring period and forgets all tracked prefetches, so a completion that arrives
// later finds no entry and PrefetchFinished returns false for it. The callers that change the
// horizon copy statistics_start_ns_ afterwards, so this has to run before that copy.
void SequentialWindow::ResetStatistics() {
  late_sum_ns_ = 0;
  late_samples_ = 0;
  // The average of the ending period is kept as a stand-by until the new period has enough
  // samples. Adding half the divisor rounds to the nearest ns. A period without samples leaves 0,
  // not the older average.
  average_prefetch_latency_ns_ =
      prefetch_latency_samples_ > 0
          ? (prefetch_latency_sum_ns_ + prefetch_latency_samples_ / 2) / prefetch_latency_samples_
          : 0;
  prefetch_latency_sum_ns_ = 0;
  prefetch_latency_samples_ = 0;
  statistics_start_ns_ = WindowNowNs();
  in_flight_prefetches_.clear();
}

// A forced pattern overrides the requested one. The early return keeps an unchanged pattern from
// calling the status callback on each new object.
void SequentialWindow::SetPattern(AccessPattern pattern) {
  const AccessPattern forced = ForcedWindowPattern();
  const AccessPattern effective = forced == AccessPattern::Undecided ? pattern : forced;
  if (effective == pattern_) return;
  window_pattern_gauges[pattern_].DecrementBy(1);
  window_pattern_gauges[effective].Increment();
  pattern_ = effective;
  if (update_status_page_) {
    update_status_page_(pattern_, prefetch_horizon_);
  } else {
    LOG(ERROR) << "something gone wrong with this sequential window";
  }
}

// Places the window on a new range and starts all counts again. byte_total is the running total of
// bytes at this moment, against which GetQuality later measures the window's share. fresh_ is left
// alone on purpose of the first operation: after an expiry it is still true and makes that
// operation Undecided.
void SequentialWindow::Reset(int64_t start_object, int64_t byte_total) {
  VELMORA_TRACEPOINT(pattern_detector, window_reset, name_);
  // Has to come before ResetStatistics, which empties the table.
  if (!in_flight_prefetches_.empty()) {
    dropped_active_windows.Increment();
  }
  SetPattern(AccessPattern::Random);
  last_object_ = -1;
  // The start object is taken as being read already, so the first prefetch candidate is the one
  // after it.
  prefetched_up_to_ = start_object;
  last_total_bytes_used_ = byte_total;
  start_object_ = start_object;
  // Both bounds are inclusive: with a size of 5, a start of 10 covers objects 10 to 14.
  end_object_ = start_object + window_size_ - 1;
  last_access_ns_ = 0;
  accessed_objects_ = 0;
  bytes_used_in_window_ = 0;
  ResetStatistics();
  prefetch_horizon_ = WindowInitialHorizon();
  horizon_changed_ns_ = statistics_start_ns_;
  congestion_ = false;
}

// Starts a window that is sequential from its first operation, as if min_accesses_ objects had
// already been read in full. Reset has to come first because it sets Random and clears the counts
// filled in here.
void SequentialWindow::ResetAsSequential(int64_t start_object) {
  Reset(start_object, 0);
  SetPattern(AccessPattern::Sequential);
  fresh_ = false;
  accessed_objects_ = static_cast<uint64_t>(min_accesses_);
  // The assumed full reads carry the next decision: with 3 accesses and 1000-byte objects, 3000
  // bytes are assumed, and a first real read of 100 bytes gives 3100 / 4, or 77 percent usage. An
  // unset object size of -1 counts as 0 bytes.
  bytes_used_in_window_ = static_cast<uint64_t>(std::max<int64_t>(object_size_, 0) * min_accesses_);
}

// Returns false, with nothing counted and *pattern untouched, when the window has expired or does
// not cover the object. Otherwise the operation is counted, the pattern is written to *pattern,
// and consider may be called several times before the return.
bool SequentialWindow::RecordOperation(int64_t object, int64_t bytes, AccessPattern* pattern,
                                       ConsiderPrefetchFunction consider) {
  const int64_t now = WindowCoarseNowNs();
  // 0 means no operation since the last Reset, and such a window does not expire. An expired one
  // keeps its old access time, so it goes on refusing until it is reset.
  if (last_access_ns_ != 0 && now - last_access_ns_ > kWindowExpiryNs) {
    start_object_ = -1;
    fresh_ = true;
    return false;
  }
  if (object < start_object_ || object > end_object_) return false;
  bytes_used_in_window_ += static_cast<uint64_t>(bytes);
  last_access_ns_ = now;
  // Several operations in a row on one object add their bytes but count as one access, so small
  // reads within an object add up to its usage. Going back to an earlier object in the window
  // counts again.
  if (object != last_object_) {
    last_object_ = object;
    const uint64_t n = ++accessed_objects_;
    if (n == 1) {
      SetPattern(fresh_ ? AccessPattern::Undecided : AccessPattern::Random);
    } else if (n >= static_cast<uint64_t>(min_accesses_)) {
      // Unsigned arithmetic as the window has always done it: an unset
      // object size (-1) reads as a huge one, so the usage is 0.
      const auto usage = static_cast<int32_t>(((bytes_used_in_window_ * 100) / n) /
                                              static_cast<uint64_t>(object_size_));
      // Average bytes per accessed object, as a percentage of the object size: 1500 bytes over 3
      // objects of 1000 bytes is 50 percent, above the default of 40, so Sequential. Between the
      // first access and min_accesses_ the pattern stays as it was.
      SetPattern(usage > sequential_window_min_percent_object_usage.Get()
                     ? AccessPattern::Sequential
                     : AccessPattern::Random);
    }
  }
  fresh_ = false;
  // Keeps the candidates below ahead of the reader when it has skipped past the objects prefetched
  // so far.
  prefetched_up_to_ = std::max(prefetched_up_to_, object);
  // The window slides only forward, and only once the reader is past its middle. With 10 to 14 and
  // a half size of 2, object 12 gives a new end of 14 and no move, while object 13 gives 15 and
  // moves the window to 11 to 15.
  const int64_t new_end = object + half_window_size_;
  const int64_t delta = new_end - end_object_;
  if (pattern_ != AccessPattern::Sequential) {
    if (delta >= 1) {
      start_object_ += delta;
      end_object_ = new_end;
      VELMORA_TRACEPOINT(pattern_detector, window_moved, name_, start_object_, end_object_, delta);
    }
  } else {
    const int64_t d = std::max<int64_t>(delta, 0);
    if (!prefetch_disabled_) {
      // Runs before the limit is computed, so a changed horizon already applies to this operation.
      MaybeAdaptPrefetchHorizon(object, now);
      const int64_t limit = object + prefetch_horizon_;
      int64_t candidate = prefetched_up_to_ + 1;
      // With object 10, a horizon of 3 and prefetches up to 11, the candidates are 12 and 13. If
      // the callback covers 4 objects from 12 on, the next candidate is 16 and the loop ends. The
      // minimum step of 1 makes the loop advance when the callback declines.
      while (candidate <= limit) {
        prefetch_no_objects_ahead.AddSample(candidate - object, 1);
        const int64_t step = std::max<int64_t>(ConsiderPrefetch(candidate, consider), 1);
        candidate += step;
      }
    }
    start_object_ += d;
    end_object_ += d;
    if (d != 0) {
      VELMORA_TRACEPOINT(pattern_detector, window_moved, name_, start_object_, end_object_, d);
      // Comes after the bounds have moved, because ForgetPassedPrefetches compares with the new
      // start_object_.
      if (in_flight_prefetches_.size() > kTrackedPrefetchesSoftLimit) {
        ForgetPassedPrefetches();
      }
    }
  }
  *pattern = pattern_;
  return true;
}

const SequentialWindow::PrefetchTiming* SequentialWindow::FindTracked(int64_t object) const {
  for (const PrefetchTiming& entry : in_flight_prefetches_) {
    if (entry.object == object) return &entry;
  }
  return nullptr;
}

// The returned pointer refers into in_flight_prefetches_ and must not be used once an entry has
// been added or removed or ResetStatistics has cleared the table.
SequentialWindow::PrefetchTiming* SequentialWindow::FindTracked(int64_t object) {
  for (PrefetchTiming& entry : in_flight_prefetches_) {
    if (entry.object == object) return &entry;
  }
  return nullptr;
}

// Fills the gap with the last entry instead of shifting the rest, so the table has no order and
// entry no longer refers to the same object afterwards.
void SequentialWindow::Untrack(PrefetchTiming* entry) {
  *entry = in_flight_prefetches_.back();
  in_flight_prefetches_.pop_back();
}

void SequentialWindow::ForgetPassedPrefetches() {
  std::erase_if(in_flight_prefetches_,
                [this](const PrefetchTiming& entry) { return entry.object < start_object_; });
}

// Offers one object to the callback, which returns how many objects from there on it has covered,
// or less than 1 for none. A declined object still counts as handled, so later operations do not
// offer it again.
int32_t SequentialWindow::ConsiderPrefetch(int64_t object, ConsiderPrefetchFunction consider) {
  const int32_t n = consider(object);
  VELMORA_TRACEPOINT(pattern_detector, trigger_prefetch, name_, object, static_cast<int64_t>(n));
  if (n < 1) {
    prefetched_up_to_ = object;
    return 0;
  }
  // Only the first object of a run is tracked, so one prefetch gives one latency sample. An object
  // already in the table keeps its first trigger time.
  if (FindTracked(object) == nullptr) {
    in_flight_prefetches_.push_back(PrefetchTiming{object, WindowNowNs(), 0, 0});
  }
  prefetched_up_to_ = object + n - 1;
  return n;
}

// Takes the latency sample and, if the reader is already waiting, the lateness sample too. Returns
// false for an object that is not tracked, such as one whose entry was cleared by a statistics
// reset.
bool SequentialWindow::PrefetchFinished(int64_t object) {
  PrefetchTiming* entry = FindTracked(object);
  if (entry == nullptr) return false;
  const int64_t now = WindowNowNs();
  const int64_t latency = now - entry->triggered_ns;
  prefetch_latency_sum_ns_ += latency;
  prefetch_latency_samples_ += 1;
  VELMORA_TRACEPOINT(pattern_detector, finished_prefetch, name_, object, latency);
  // The data arrived before the reader: the entry stays, so that the access can measure how long
  // the data lay ready.
  if (entry->accessed_ns == 0) {
    entry->finished_ns = now;
    return true;
  }
  late_samples_ += 1;
  // Completes the sample begun in MaybeAdaptPrefetchHorizon, which has already added the target
  // time. With a target of 150 ms and a wait of 50 ms the lateness is 200 ms.
  late_sum_ns_ += now - entry->accessed_ns;
  VELMORA_TRACEPOINT(pattern_detector, window_access, name_, object, entry->accessed_ns, now);
  Untrack(entry);
  return true;
}

// Called for each operation on a sequential window. It first turns the access to a tracked object
// into a lateness sample, then changes the horizon if there are enough samples and the last change
// is long enough ago.
void SequentialWindow::MaybeAdaptPrefetchHorizon(int64_t object, int64_t coarse_now) {
  const int32_t static_horizon = sequential_window_static_prefetch_horizon.Get();
  if (static_horizon != 0) {
    int32_t increment = static_horizon - prefetch_horizon_;
    if (increment < 0) {
      if (static_horizon_below_warning.First()) {
        LOG(WARNING) << "Ignoring sequential_window_static_prefetch_horizon=" << static_horizon
                     << " for windows whose prefetch horizon is already larger (" << name_
                     << ": " << prefetch_horizon_ << ")";
      }
      increment = 0;
    }
    // Still limited by the maximum horizon: a static value of 20 with the default maximum of 15
    // ends at 15. An increment of 0 also passes through here and resets the statistics.
    IncreasePrefetchHorizon(increment);
    return;
  }
  // The current period's average counts only above the tunable, so from the third sample on with
  // its default of 2. Until then the previous period's average is used.
  const int64_t average_latency =
      prefetch_latency_samples_ > sequential_window_min_nr_prefetch_latencies.Get()
          ? (prefetch_latency_sum_ns_ + prefetch_latency_samples_ / 2) / prefetch_latency_samples_
          : average_prefetch_latency_ns_;
  PrefetchTiming* entry = FindTracked(object);
  if (entry == nullptr) return;
  // A lateness sample needs the precise time; a reader that goes on within
  // an object it already waits for only needs the coarse one.
  const bool takes_sample = entry->finished_ns > 0 || entry->accessed_ns == 0;
  const int64_t now = takes_sample ? WindowNowNs() : coarse_now;
  if (entry->finished_ns > 0) {
    const int64_t lead = now - entry->finished_ns;
    late_samples_ += 1;
    // Lateness is relative to the target: data ready 50 ms before the access, with a target of 150
    // ms, counts as 100 ms late, and data ready 400 ms before it as -250 ms.
    late_sum_ns_ += target_availability_time_ns_ - lead;
    access_after_prefetch.AddSample(lead, 1);
    VELMORA_TRACEPOINT(pattern_detector, window_access, name_, object, now, entry->finished_ns);
    Untrack(entry);
  } else if (entry->accessed_ns == 0) {
    // The data is still on its way. Its sample is not counted until PrefetchFinished adds the
    // actual wait; accessed_ns keeps a second operation on the object from adding the target time
    // again.
    late_sum_ns_ += target_availability_time_ns_;
    access_after_prefetch.AddSample(0, 1);
    entry->accessed_ns = now;
  }

  const int32_t late_samples = late_samples_;
  // The entry may be gone from here on, through Untrack above or a statistics reset below, so it
  // must not be used any more.
  if (late_samples >= sequential_window_min_adaption_samples.Get() && MayAdaptNow(now)) {
    const int64_t late = late_sum_ns_ / late_samples;
    if (late <= 0) {
      // Earliness up to the limit is accepted without a change; it only ends the congested state.
      if (-late > consider_early_ns_) {
        const int32_t h = prefetch_horizon_;
        const int64_t t = average_latency + target_availability_time_ns_;
        const int64_t a = consider_early_ns_ + late;
        const int32_t initial = WindowInitialHorizon();
        // With a target of 150 ms, a limit of 1000 ms, an average latency of 50 ms and a lateness
        // of -1200 ms, t is 200 ms and a is -200 ms. A horizon of 10 is then estimated at 5, and
        // the decrease is 5.
        const int32_t wished = std::max(std::min(h - 1, EstimatePrefetchHorizon(t, h, a)), initial);
        // A negative difference means the initial horizon was raised above
        // this window's since its last reset: the decrease brings it there.
        const int32_t decrease_by = std::max(std::min(h - wished, WindowMaxIncrease()), 0);
        // Holds because wished is at least the initial horizon, which is at least 1, so the
        // difference stays below h.
        CHECK(prefetch_horizon_ > decrease_by && decrease_by >= 0)
            << prefetch_horizon_ << " should decrease by " << decrease_by;
        DecreasePrefetchHorizon(decrease_by);
        VELMORA_TRACEPOINT(pattern_detector, window_prefetch_horizon_changed, name_,
                           static_cast<int64_t>(h), static_cast<int64_t>(prefetch_horizon_),
                           static_cast<int64_t>(wished), late, static_cast<int>(congestion_),
                           std::numeric_limits<double>::quiet_NaN(), "prefetches are too early");
      }
      congestion_ = false;
    } else {
      const int32_t max_increase = WindowMaxIncrease();
      const int32_t max_step =
          congestion_ ? WindowMaxCongestedIncrease(max_increase) : max_increase;
      if (prefetch_latency_samples_ >= sequential_window_min_nr_prefetch_latencies.Get()) {
        const int32_t h = prefetch_horizon_;
        const int64_t t = average_latency + target_availability_time_ns_;
        // With a latency of 100 ms, a target of 150 ms, a horizon of 2 and a lateness of 100 ms,
        // the estimate is 4. The step of 2 is within the default maximum of 12, while a congested
        // window with its default step of 1 would only go to 3.
        const int32_t wished = std::max(h + 1, EstimatePrefetchHorizon(t, h, late));
        const int32_t allowed = std::min(wished, WindowMaxHorizon());
        int32_t increase_by = std::min(allowed - h, max_step);
        if (increase_by < 0) {
          if (max_horizon_below_warning.First()) {
            LOG(WARNING) << "sequential_window_max_prefetch_horizon="
                         << sequential_window_max_prefetch_horizon.Get()
                         << " is below the prefetch horizon " << h << " of " << name_
                         << "; the horizon is not increased";
          }
          increase_by = 0;
        }
        CHECK(increase_by >= 0 && increase_by <= max_increase)
            << "Increase by " << increase_by << "/" << max_increase << " current size " << h
            << " actual allowed " << allowed;
        double trend = std::numeric_limits<double>::quiet_NaN();
        bool congested = false;
        // The trend needs three recorded horizons, so the first three increases after the history
        // was cleared go ahead unchecked.
        if (!sequential_window_disable_congestion_control.Get() && horizon_history_.size() > 2) {
          trend = GetObjectsPerSecondTrend();
          // The trend is the gain in objects per second for each object added to the horizon. A
          // NaN compares false here and therefore does not count as congestion.
          if (trend < 2.0) {
            DecreasePrefetchHorizonDueToCongestion();
            VELMORA_TRACEPOINT(pattern_detector, window_prefetch_horizon_changed, name_,
                               static_cast<int64_t>(h), static_cast<int64_t>(prefetch_horizon_),
                               static_cast<int64_t>(wished), late, static_cast<int>(congestion_),
                               trend,
                               "Objects per second is not increasing with a larger prefetch "
                               "horizon");
            congested = true;
          } else {
            congestion_ = false;
          }
        }
        if (!congested && increase_by > 0) {
          // Stores the old horizon with the latency measured under it, and has to precede the
          // increase, which resets the statistics.
          horizon_history_.push_back(HorizonHistoryEntry{h, average_latency});
          IncreasePrefetchHorizon(increase_by);
          VELMORA_TRACEPOINT(pattern_detector, window_prefetch_horizon_changed, name_,
                             static_cast<int64_t>(h), static_cast<int64_t>(prefetch_horizon_),
                             static_cast<int64_t>(wished), late, static_cast<int>(congestion_),
                             trend, "prefetches are too late");
        }
      }
    }
  }

  // Reads the members, not the copy taken above: after a horizon change they have just been reset,
  // and the period is not ended twice.
  if (late_samples_ > 100 ||
      now - statistics_start_ns_ >
          static_cast<int64_t>(sequential_window_reset_stats_interval_ms.Get()) * 1'000'000) {
    VELMORA_TRACEPOINT(pattern_detector, window_scheduled_metrics_reset, name_);
    ResetStatistics();
  }
}

bool SequentialWindow::MayAdaptNow(int64_t now) const {
  // The interval runs from the last change of the horizon, not from the
  // last statistics reset: the scheduled reset after 100 samples keeps the
  // statistics fresh, but if it started the interval again, a reader taking
  // 100 samples within one interval (about 340 objects a second with the
  // default 300 ms) would never see its horizon adapt.
  return now - horizon_changed_ns_ >=
         static_cast<int64_t>(sequential_window_min_adaption_interval_ms.Get()) * 1'000'000;
}

// Unlike the decreases it keeps horizon_history_, since the trend is computed over a series of
// increases.
void SequentialWindow::IncreasePrefetchHorizon(int32_t increment) {
  CHECK(increment >= 0);
  prefetch_horizon_ = std::min(prefetch_horizon_ + increment, WindowMaxHorizon());
  ReportStatus();
  ResetStatistics();
  horizon_changed_ns_ = statistics_start_ns_;
}

// The history is cleared because its entries describe a climb that ends here; the trend starts
// again from the lower horizon. An amount of 0 is allowed and still starts a new period.
void SequentialWindow::DecreasePrefetchHorizon(int32_t decrease) {
  prefetch_horizon_ = std::max(prefetch_horizon_ - decrease, WindowInitialHorizon());
  ReportStatus();
  ResetStatistics();
  horizon_changed_ns_ = statistics_start_ns_;
  horizon_history_.clear();
}

// Goes back to about three quarters of the horizon, or further if the history shows that a smaller
// one did better, and marks the window congested so that the next increases take smaller steps.
void SequentialWindow::DecreasePrefetchHorizonDueToCongestion() {
  prefetch_congestion_detected.Increment();
  const int32_t h = prefetch_horizon_;
  const size_t n = horizon_history_.size();
  const int32_t initial = WindowInitialHorizon();
  int32_t candidate;
  // Also the path for an empty history, which an eviction can meet. A horizon of 10 gives 7.5,
  // rounded to 8.
  if (n <= 3) {
    candidate = static_cast<int32_t>(std::round(h * 0.75));
  } else {
    candidate = std::max(static_cast<int32_t>(h * 0.75), initial);
    const double last_throughput = horizon_history_.back().ObjectsPerSecond();
    // Walks from the second newest entry to the oldest, and each match lowers the bound for the
    // next. With horizons 2, 4, 6 and 8 at 20, 40, 40 and 20 objects per second and a current
    // horizon of 10, the candidate goes from 7 to 6 to 4; horizon 2 was not faster than the newest
    // entry.
    for (size_t i = n - 1; i-- > 0;) {
      const HorizonHistoryEntry& entry = horizon_history_[i];
      if (entry.horizon <= candidate && entry.ObjectsPerSecond() > last_throughput) {
        candidate = entry.horizon;
      }
    }
  }
  prefetch_horizon_ = std::max(candidate, initial);
  ReportStatus();
  ResetStatistics();
  horizon_changed_ns_ = statistics_start_ns_;
  horizon_history_.clear();
  congestion_ = true;
}

// Least-squares slope of throughput over horizon for the newest k entries. Horizons 2, 4 and 6 at
// a steady 100 ms give 20, 40 and 60 objects per second and a slope of 10. If the latency grows in
// step to 100, 200 and 300 ms, the throughput stays at 20 and the slope is 0.
double SequentialWindow::GetObjectsPerSecondTrend() const {
  const size_t n = horizon_history_.size();
  if (n < 2) return 0;
  // The inner max keeps a negative tunable from turning into a huge size_t, which would select the
  // whole history.
  const size_t k =
      std::min(n, static_cast<size_t>(std::max(sequential_window_nr_items_for_slope.Get(), 0)));
  double sum_x = 0, sum_y = 0, sum_xy = 0, sum_xx = 0;
  for (size_t i = n - k; i < n; ++i) {
    const double x = horizon_history_[i].horizon;
    const double y = horizon_history_[i].ObjectsPerSecond();
    sum_x += x;
    sum_y += y;
    sum_xy += x * y;
    sum_xx += x * x;
  }
  const double count = static_cast<double>(k);
  return (count * sum_xy - sum_x * sum_y) / (count * sum_xx - sum_x * sum_x);
}

// Returns whether the window covers the object, regardless of whether the horizon was changed.
bool SequentialWindow::PrefetchedObjectEvicted(int64_t object) {
  // A window not in use covers nothing (its bounds of -1 would otherwise
  // take objects 0 and 1).
  if (!IsInUse()) return false;
  // Prefetched objects lie beyond the window's end, so the range is extended by the horizon: a
  // window of 10 to 14 with a horizon of 4 answers for objects up to 18.
  if (object < start_object_ || object > end_object_ + prefetch_horizon_) return false;
  prefetched_objects_evicted.Increment();
  // The decrease resets the sample count, so a burst of evictions shrinks the horizon once;
  // another tracked prefetch has to finish before the next eviction can shrink it again.
  if (prefetch_latency_samples_ > 0) {
    const int32_t old_horizon = prefetch_horizon_;
    DecreasePrefetchHorizonDueToCongestion();
    VELMORA_TRACEPOINT(pattern_detector, window_prefetch_horizon_changed, name_,
                       static_cast<int64_t>(old_horizon), static_cast<int64_t>(prefetch_horizon_),
                       int64_t{0}, int64_t{0}, static_cast<int>(congestion_),
                       std::numeric_limits<double>::quiet_NaN(), "A prefetched object was evicted");
  }
  return true;
}

double SequentialWindow::GetQuality(int64_t current_byte_total) const {
  double quality = static_cast<double>(bytes_used_in_window_) /
                   static_cast<double>(static_cast<uint64_t>(current_byte_total) -
                                       static_cast<uint64_t>(last_total_bytes_used_));
  if (pattern_ == AccessPattern::Sequential) {
    quality *= 1.5;
  }
  CHECK(quality != std::numeric_limits<double>::max())
      << " SequentialWindow quality was not calculated correctly from bytes_used_in_window: "
      << bytes_used_in_window_ << " last_total_bytes_used: " << last_total_bytes_used_
      << " current_total_bytes_used: " << current_byte_total
      << " pattern: " << AccessPatternToString(pattern_);
  return quality;
}

// Lets each one-time warning be logged again. A new WindowTunableWarning has to be added to this
// list by hand.
void ResetSequentialWindowWarningsForTesting() {
  for (WindowTunableWarning* warning :
       {&force_pattern_warning, &max_increase_warning, &max_congested_increase_warning,
        &static_horizon_below_warning, &max_horizon_below_warning, &availability_warning,
        &window_size_warning, &initial_horizon_warning}) {
    warning->Reset();
  }
  static_horizon_warned.store(false, std::memory_order_relaxed);
}

}  // namespace velmora
