#pragma once

// SequentialStream: one run of nearby accesses of one caller to one file,
// for the stream-based detector (PatternDetectorNg).  It records every
// access in its StreamProgressTracker, classifies the run with the
// configured history rules, and for a Sequential run sizes and issues
// prefetches: it measures how fast the consumer reads and how long reads and
// prefetches take, derives a prefetch horizon in bytes, and hands out
// PrefetchOperations covering the bytes ahead of the reader up to that
// horizon, one at a time and at most once per prefetch interval.
//
// Thread safety: none; the detector's lock of the map holding the stream
// covers every call.  PrefetchOperations take their own locks inside.

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/prefetch_operation.h"
#include "file/pattern_detector_ng_config.h"
#include "file/stream_progress_tracker.h"

namespace velmora {

// A read's I/O latency in ns, delivered by the file layer when the read ends.
using ReadLatencyHandle = std::shared_future<int64_t>;

// The moving average of the latest values (latencies, scores), over a ring
// of fixed length.
class MovingAverage {
 public:
  explicit MovingAverage(int64_t items);
  void Push(int64_t value);
  bool HasValues() const { return count_ > 0; }
  // sum / count; throws std::runtime_error without values.
  int64_t Average() const;
  int64_t AverageOrZero() const { return count_ > 0 ? sum_ / count_ : 0; }
  // Values in the ring, at most its length.
  int64_t count() const { return count_; }
  // Forgets the values (the ring's next slot stays where it is).
  void Clear();

 private:
  std::vector<int64_t> ring_;
  int64_t sum_ = 0;
  int64_t index_ = 0;
  int64_t count_ = 0;
};

// The prefetch bookkeeping of one stream.
class StreamPrefetcher {
 public:
  explicit StreamPrefetcher(int64_t moving_average_items);

  void Reset();
  // Drops finished operations that end `window` bytes or more behind the
  // position, and moves completed ones from in flight to finished.
  void Update(int64_t position, int64_t window);
  // The next prefetch, of the bytes up to the horizon after the position
  // (the last byte read; bounded by the file size), or an invalid handle:
  // nothing to do, or the newest operation still has parts waiting to be
  // taken up.
  PrefetchOperation::Range MakeNextPrefetch(int64_t position, int64_t file_size);
  void Add(std::shared_ptr<PrefetchOperation> operation);

  void SetHorizon(int64_t horizon) { horizon_ = horizon; }
  int64_t horizon() const { return horizon_; }
  int64_t prefetched_up_to() const { return prefetched_up_to_; }
  int64_t GetAverageLatencyNs() const { return latency_.AverageOrZero(); }
  size_t in_flight_count() const { return in_flight_.size(); }
  size_t finished_count() const { return finished_.size(); }

 private:
  int64_t horizon_ = 0;
  int64_t prefetched_up_to_ = 0;
  std::deque<std::shared_ptr<PrefetchOperation>> in_flight_;
  std::deque<std::shared_ptr<PrefetchOperation>> finished_;
  MovingAverage latency_;
};

class SequentialStream {
 public:
  // `config` must outlive the stream.
  explicit SequentialStream(const SequentialStreamConfig* config);

  // Whether the range lies within the window around the stream's position.
  bool Matches(const Range& range) const;
  bool IsStale(int64_t now_ns) const;
  bool IsStale() const;
  int64_t GetLastAccessNs() const { return last_access_ns_; }
  AccessPattern GetAccessPattern() const { return pattern_; }

  // Restarts the stream at the range.
  void Reset(const Range& range);
  // Records an access and updates the pattern; the second form keeps the
  // read's latency handle for the read latency average.
  void RecordAccess(const Range& range);
  void RecordAccess(const Range& range, ReadLatencyHandle read);
  // A prefetch started elsewhere (the one at open).
  void AddPrefetchOperation(std::shared_ptr<PrefetchOperation> operation);
  // The prefetch to start now, or an invalid handle.  Rethrows an exception
  // stored in a read handle.
  PrefetchOperation::Range NextPrefetch(int64_t file_size);
  // Null for a stream without an access.
  nlohmann::json ToJson() const;
  // Marked bytes × 100 / size; 0 for an empty range.
  int32_t GetAccessPercent(const Range& range) const;

  const StreamProgressTracker& tracker() const { return tracker_; }
  const StreamPrefetcher& prefetcher() const { return prefetcher_; }
  int64_t next_analysis_position() const { return next_analysis_position_; }
  int64_t prefetch_interval_ms() const { return prefetch_interval_ms_; }
  int64_t real_rate() const { return real_rate_; }
  int64_t estimated_rate() const { return estimated_rate_; }
  const PatternDetectionRule* matched_rule() const { return matched_rule_; }
  int32_t matched_percent() const { return matched_percent_; }
  const Range& matched_region() const { return matched_region_; }

 private:
  AccessPattern GetInitialPattern(const Range& range, AccessPattern default_pattern) const;
  void AnalyzeHistory();
  void CollectReadLatencies();
  void UpdatePrefetchHorizon();
  void CalculatePrefetchHorizon();
  void UseHighFrequencyInterval();
  void UseNormalInterval();
  void SwitchInterval(int64_t interval_ms);

  const SequentialStreamConfig* config_;
  StreamProgressTracker tracker_;
  StreamPrefetcher prefetcher_;
  std::deque<ReadLatencyHandle> read_handles_;
  MovingAverage io_latency_;
  AccessPattern pattern_ = AccessPattern::Random;
  AccessPattern analysed_pattern_ = AccessPattern::Random;
  int64_t min_region_size_ = 0;
  int64_t next_analysis_position_ = 0;
  int64_t prefetch_timer_start_ns_ = 0;
  int64_t prefetch_interval_ms_ = 0;
  int64_t previous_interval_ms_ = 0;
  int64_t last_access_ns_ = 0;
  int64_t real_rate_ = 0;
  int64_t estimated_rate_ = 0;
  Range matched_region_{0, 0};
  int32_t matched_percent_ = -1;
  const PatternDetectionRule* matched_rule_ = nullptr;
};

}  // namespace velmora
