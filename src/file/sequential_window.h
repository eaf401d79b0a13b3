#pragma once

// SequentialWindow: follows one run of accesses to a file, in object numbers
// (the classic pattern detector turns byte offsets into objects and owns a
// fixed set of windows per file).  A window covers a few consecutive objects
// and slides forward with the reader.  It decides whether its run is Random
// or Sequential, and for a Sequential run keeps a number of objects
// prefetched ahead of the reader: the prefetch horizon.  The horizon adapts
// to what the window measures:
//
//   - how long prefetches take (their latency),
//   - whether prefetched data arrives too late or too early for the reader,
//   - whether the achieved throughput still grows with a larger horizon
//     (congestion: when it does not, the horizon shrinks),
//   - whether prefetched objects were evicted before use.
//
// Thread safety: none of its own.  Every operation runs under the owning
// detector's mutex.  Times are steady-clock nanoseconds read through
// GetClock() when needed: the precise clock for prefetch latencies and
// lateness, the coarse one for the expiry of a window and the intervals of
// its statistics.
//
// Tunables ("sequential_window_*") are read at each use; values that would
// break the window's invariants (a forced pattern other than 0, 1 or 3, a
// negative maximum increase, a static or maximum horizon below a window's
// horizon, a target availability not below the consider-early time, a window
// size below 1, an initial horizon below 1) are clamped or ignored where
// they are read, with one Warning per tunable per process, never ending the
// process: the registry may push such values at run time.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/function_ref.h"

namespace velmora {

class SequentialWindow {
 public:
  // Receives the window's pattern and horizon whenever either changes.
  using StatusFunction = std::function<void(AccessPattern pattern, int32_t horizon)>;
  // Starts prefetching from the object; returns how many objects it
  // triggered (0 or less: none).  Supplied per operation by the detector.
  using ConsiderPrefetchFunction = FunctionRef<int32_t(int64_t object)>;

  // `consider_early_ms`: data available earlier than this before its access
  // was fetched too early.  `target_availability_ms`: how long before its
  // access prefetched data should be available; must be below the first
  // (otherwise both fall back to 1000 ms and 150 ms, with a Warning).
  SequentialWindow(int32_t consider_early_ms, int32_t target_availability_ms);
  // Leaves the gauge of the window's pattern.
  ~SequentialWindow();
  SequentialWindow(const SequentialWindow&) = delete;
  SequentialWindow& operator=(const SequentialWindow&) = delete;

  // Takes the status function over, stores the accessed-object changes
  // needed before Random or Sequential is decided, and reports the current
  // pattern and horizon once.
  void Initialize(StatusFunction update_status_page, int64_t min_accesses);

  // Records one operation touching `bytes` of `object`.  True when the
  // window took it (`*pattern` then holds the window's pattern); false when
  // the object lies outside the window or the window expired (10 s without
  // operations; it is then free again).  May prefetch through `consider`.
  bool RecordOperation(int64_t object, int64_t bytes, AccessPattern* pattern,
                       ConsiderPrefetchFunction consider);

  // Restarts the window at `start_object`; `byte_total` is the detector's
  // running byte total at that moment.
  void Reset(int64_t start_object, int64_t byte_total);
  // Restarts the window and declares it Sequential, as if the minimum number
  // of whole objects had been read.
  void ResetAsSequential(int64_t start_object);

  // Bytes of the window's run over the detector's bytes since the window
  // started (× 1.5 for a Sequential window); infinity or NaN when the
  // detector recorded nothing since.
  double GetQuality(int64_t current_byte_total) const;

  // A prefetch of `object` completed; true when the window tracked it.
  bool PrefetchFinished(int64_t object);
  // A prefetched object was evicted; true when it lies in the window or its
  // horizon (the horizon then shrinks as under congestion, once the window
  // has measured a prefetch).
  bool PrefetchedObjectEvicted(int64_t object);

  // Considers prefetching `object` now; returns the objects triggered (0
  // when none).  Used by the window itself and by the detector's prefetch of
  // a file's first objects.
  int32_t ConsiderPrefetch(int64_t object, ConsiderPrefetchFunction consider);

  void SetObjectSize(int64_t bytes) { object_size_ = bytes; }
  void SetName(std::string name) { name_ = std::move(name); }
  // Neither prefetches nor adapts the horizon from now on.
  void DisablePrefetch() { prefetch_disabled_ = true; }
  bool IsInUse() const { return start_object_ != -1; }
  uint64_t GetAccessCount() const { return accessed_objects_; }

  // Read accessors for the detector and tests.
  AccessPattern pattern() const { return pattern_; }
  int32_t prefetch_horizon() const { return prefetch_horizon_; }
  int64_t start_object() const { return start_object_; }
  int64_t end_object() const { return end_object_; }
  int64_t prefetched_up_to() const { return prefetched_up_to_; }
  bool congestion() const { return congestion_; }
  bool IsTracked(int64_t object) const { return FindTracked(object) != nullptr; }
  size_t tracked_count() const { return in_flight_prefetches_.size(); }
  size_t history_size() const { return horizon_history_.size(); }
  uint64_t bytes_used_in_window() const { return bytes_used_in_window_; }
  int64_t last_object() const { return last_object_; }
  const std::string& name() const { return name_; }

 private:
  // Sets up horizon histories for the tests of the congestion arithmetic.
  friend class SequentialWindowTestPeer;

  struct PrefetchTiming {
    int64_t object = 0;
    int64_t triggered_ns = 0;
    int64_t finished_ns = 0;  // 0: not finished yet
    int64_t accessed_ns = 0;  // reader reached it while it ran; 0: not yet
  };
  struct HorizonHistoryEntry {
    int32_t horizon = 0;  // before the increase
    int64_t average_prefetch_latency_ns = 0;
    double ObjectsPerSecond() const;
  };

  void SetPattern(AccessPattern pattern);
  // `coarse_now`: the operation's coarse steady time.
  void MaybeAdaptPrefetchHorizon(int64_t object, int64_t coarse_now);
  // Whether the minimum interval since the horizon last changed has passed
  // at `now` (precise time).
  bool MayAdaptNow(int64_t now) const;
  void IncreasePrefetchHorizon(int32_t increment);
  void DecreasePrefetchHorizon(int32_t decrease);
  void DecreasePrefetchHorizonDueToCongestion();
  void ResetStatistics();
  double GetObjectsPerSecondTrend() const;
  void ReportStatus();

  const PrefetchTiming* FindTracked(int64_t object) const;
  PrefetchTiming* FindTracked(int64_t object);
  void Untrack(PrefetchTiming* entry);
  void ForgetPassedPrefetches();

  std::string name_;
  int32_t window_size_;
  int32_t half_window_size_;
  int64_t consider_early_ns_;
  int64_t object_size_ = -1;
  bool prefetch_disabled_ = false;
  StatusFunction update_status_page_;
  int64_t min_accesses_ = 0;
  int64_t start_object_ = -1;
  int64_t end_object_ = -1;
  int64_t last_object_ = -1;
  int64_t prefetched_up_to_ = -1;
  uint64_t accessed_objects_ = 0;
  uint64_t bytes_used_in_window_ = 0;
  int64_t last_total_bytes_used_ = 0;
  int64_t last_access_ns_ = 0;
  int32_t prefetch_horizon_;
  // Prefetches triggered and not yet consumed.  A flat table: it holds about
  // a horizon's worth of entries, and its capacity is kept, so tracking a
  // prefetch allocates nothing in steady state.
  std::vector<PrefetchTiming> in_flight_prefetches_;
  int64_t late_sum_ns_ = 0;
  int32_t late_samples_ = 0;
  int64_t statistics_start_ns_ = 0;
  // When the horizon last changed (or the window started): adaptations keep
  // the minimum interval from it.
  int64_t horizon_changed_ns_ = 0;
  int64_t target_availability_time_ns_;
  int32_t prefetch_latency_samples_ = 0;
  int64_t prefetch_latency_sum_ns_ = 0;
  int64_t average_prefetch_latency_ns_ = 0;
  // One entry per horizon increase; cleared on every decrease.
  std::vector<HorizonHistoryEntry> horizon_history_;
  bool congestion_ = false;
  bool fresh_ = true;
  AccessPattern pattern_ = AccessPattern::Random;
};

// The horizon that makes a prefetch with total time `t` (latency plus target
// availability) arrive in time, from horizon `h` whose data arrived `a`
// too late (a > 0) or early (a < 0): (t / (t - a)) × h, rounded up when
// late, down otherwise (a = t counts as a - 1 with divisor 1).  Later than
// t itself: the largest int32.
int32_t EstimatePrefetchHorizon(int64_t t, int32_t h, int64_t a);

// Makes the once-per-process warnings about tunables due again, so that a
// test sees its own first warning whatever ran before it in the process.
void ResetSequentialWindowWarningsForTesting();

}  // namespace velmora
