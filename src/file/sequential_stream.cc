/*
 * Tracks how one reader moves through a file, judges whether it reads sequentially, and decides
 * which bytes to fetch ahead of it. RecordAccess marks each range in the tracker and runs the
 * history rules, which leave their verdict in pattern_; NextPrefetch acts on that verdict. When a
 * prefetch is due, NextPrefetch takes in finished read latencies, settles completed prefetches,
 * derives a new horizon and then asks StreamPrefetcher for a range. Those steps depend on that
 * order, since each uses what the one before it stored. Reset returns the stream to its starting
 * state and is also the last step of construction.
 */
#include "file/sequential_stream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/json.h"

#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

namespace {

// A prefetch horizon stays below this many bytes; far larger estimates (a
// long stream at a high rate) are cut to it.
constexpr int64_t kStreamHorizonLimit = 10'000'000'000;

// Access times and staleness use this clock, while the prefetch timer uses the tick clock below.
// Keep the two apart: a difference is only meaningful between readings of the same clock.
int64_t StreamNowNs() { return GetClock()->GetSteadyTimeNs(); }
int64_t StreamCoarseNowNs() { return GetClock()->SteadyTickNs(); }

int64_t StreamOperationEnd(const PrefetchOperation& operation) {
  return operation.GetAbsoluteRange().End();
}

}  // namespace

// At least one slot is allocated, so the modulo in Push never divides by zero.
MovingAverage::MovingAverage(int64_t items)
    : ring_(static_cast<size_t>(std::max<int64_t>(items, 1)), 0) {}

void MovingAverage::Push(int64_t value) {
  const auto size = static_cast<int64_t>(ring_.size());
  // Once the ring is full, the slot about to be overwritten holds the oldest value, so it leaves
  // the sum first. With three slots holding 10, 20 and 30, pushing 40 gives 60 - 10 + 40 = 90, an
  // average of 30.
  if (count_ == size) sum_ -= ring_[static_cast<size_t>(index_)];
  ring_[static_cast<size_t>(index_)] = value;
  sum_ += value;
  index_ = (index_ + 1) % size;
  count_ = std::min(size, count_ + 1);
}

int64_t MovingAverage::Average() const {
  if (count_ == 0) throw std::runtime_error("No values in MovingAverage, can't use GetAverage()");
  return sum_ / count_;
}

// Old numbers may stay in the ring: with count_ at 0, Push subtracts nothing until every slot has
// been written again.
void MovingAverage::Clear() {
  sum_ = 0;
  count_ = 0;
}

StreamPrefetcher::StreamPrefetcher(int64_t moving_average_items) : latency_(moving_average_items) {}

void StreamPrefetcher::Reset() {
  in_flight_.clear();
  finished_.clear();
  horizon_ = 0;
  prefetched_up_to_ = 0;
  latency_.Clear();
}

// The added operation becomes the newest in flight, so MakeNextPrefetch waits until it is fully
// issued and then continues from its end.
void StreamPrefetcher::Add(std::shared_ptr<PrefetchOperation> operation) {
  in_flight_.push_back(std::move(operation));
}

void StreamPrefetcher::Update(int64_t position, int64_t window) {
  // Only the front is tested, so an operation further back stays until those before it are gone.
  // With a position of 100 and a window of 30, a front operation ending at 70 is dropped and one
  // ending at 71 is kept.
  while (!finished_.empty() && StreamOperationEnd(*finished_.front()) <= position - window) {
    finished_.pop_front();
  }
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    PrefetchOperation& operation = **it;
    if (!operation.AllFinished()) {
      ++it;
      continue;
    }
    // An operation that finished without full success adds no latency sample, yet its end still
    // advances prefetched_up_to_ below, so those bytes are not requested again before a Reset.
    if (operation.AllSucceeded()) {
      latency_.Push(operation.AverageLatencyNs());
    }
    prefetched_up_to_ = std::max(prefetched_up_to_, StreamOperationEnd(operation));
    finished_.push_back(std::move(*it));
    // Erasing from a deque invalidates its iterators, so the loop must go on from the returned
    // one.
    it = in_flight_.erase(it);
  }
}

PrefetchOperation::Range StreamPrefetcher::MakeNextPrefetch(int64_t position, int64_t file_size) {
  int64_t last_end = 0;
  if (!in_flight_.empty()) {
    // One prefetch is issued at a time.
    if (!in_flight_.back()->AllIssued()) return PrefetchOperation::Range();
    last_end = StreamOperationEnd(*in_flight_.back());
  }
  // The position is the last byte read: the bytes ahead start after it.  A
  // prefetch from the position itself would fetch the whole object the
  // reader has just finished once more.
  const int64_t next = position + 1;
  // Starting at the furthest of the three avoids bytes already read, already completed or still in
  // flight. With position 99, a horizon of 50 and a prefetch in flight up to 130, the new range is
  // 130 to 150.
  const int64_t start = std::max({next, prefetched_up_to_, last_end});
  const int64_t end = std::min(file_size, next + horizon_);
  const int64_t size = end - start;
  // This covers a zero horizon, a reader at the end of the file, and a horizon that earlier
  // prefetches already fill.
  if (size < 1) return PrefetchOperation::Range();
  auto operation = std::make_shared<PrefetchOperation>(start, size);
  // The handle must be made before the pointer is moved into in_flight_, which leaves the local
  // pointer empty.
  PrefetchOperation::Range handle = operation->CreateRange();
  in_flight_.push_back(std::move(operation));
  return handle;
}

SequentialStream::SequentialStream(const SequentialStreamConfig* config)
    : config_(config),
      tracker_(0, config->history_tracker.rings),
      prefetcher_(config->prefetcher.moving_average_latency_items),
      io_latency_(config->prefetcher.moving_average_latency_items) {
  const std::vector<int64_t>& regions = config->pattern_detection_rules.region_sizes;
  min_region_size_ = regions.empty() ? 0 : *std::min_element(regions.begin(), regions.end());
  prefetch_interval_ms_ = config->prefetch_interval_high_frequency.count();
  previous_interval_ms_ = 0;
  // The first prefetch is due at once.
  prefetch_timer_start_ns_ = StreamCoarseNowNs() - prefetch_interval_ms_ * 1'000'000;
  // Reset reads min_region_size_ and both interval fields, so it has to come after they are set.
  Reset(Range(0, 0));
}

bool SequentialStream::Matches(const Range& range) const {
  const int64_t position = tracker_.current_position();
  // Any overlap with the window is enough, and End() is exclusive. With position 99 and a window
  // of 10, a range may begin at 109 at the latest and must end at 90 or later.
  return range.Begin() < position + config_->window_size + 1 &&
         position - config_->window_size < range.End();
}

// The comparison is strict: a stream whose age equals the drop time exactly is not stale yet.
bool SequentialStream::IsStale(int64_t now_ns) const {
  return now_ns - last_access_ns_ >
         static_cast<int64_t>(config_->drop_stream_after.count()) * 1'000'000;
}

bool SequentialStream::IsStale() const { return IsStale(StreamNowNs()); }

void SequentialStream::Reset(const Range& range) {
  tracker_.Restart(range);
  prefetcher_.Reset();
  io_latency_.Clear();
  read_handles_.clear();
  // The rules first run once the reader is half the smallest region past this range. Until then
  // the pattern comes from GetInitialPattern.
  next_analysis_position_ = range.End() + min_region_size_ / 2;
  // Before any interval change previous_interval_ms_ is 0, which puts the timer a whole interval
  // back and makes a prefetch due at once. After a change the two fields are equal, so a full
  // interval has to pass.
  prefetch_timer_start_ns_ =
      StreamCoarseNowNs() - (prefetch_interval_ms_ - previous_interval_ms_) * 1'000'000;
  UseHighFrequencyInterval();
  estimated_rate_ = 0;
  // A negative percent means no region was measured. It also keeps ToJson from reporting
  // matched_region_, which is not cleared here.
  matched_percent_ = -1;
  matched_rule_ = nullptr;
  pattern_ = AccessPattern::Random;
  analysed_pattern_ = AccessPattern::Random;
  last_access_ns_ = 0;
  real_rate_ = 0;
}

void SequentialStream::SwitchInterval(int64_t interval_ms) {
  // Returning early leaves a running timer alone; only a real change of interval restarts it.
  if (interval_ms == prefetch_interval_ms_) return;
  prefetch_timer_start_ns_ = StreamCoarseNowNs();
  prefetch_interval_ms_ = interval_ms;
  previous_interval_ms_ = interval_ms;
}

void SequentialStream::UseHighFrequencyInterval() {
  SwitchInterval(config_->prefetch_interval_high_frequency.count());
}

void SequentialStream::UseNormalInterval() { SwitchInterval(config_->prefetch_interval.count()); }

void SequentialStream::RecordAccess(const Range& range) {
  const int64_t now = StreamNowNs();
  last_access_ns_ = now;
  // The access must be marked before the analysis, which counts marked bytes up to the current
  // position.
  tracker_.Mark(range, now);
  AnalyzeHistory();
  // Random stands both for "no rule matched" and for a rule that itself yields Random; in either
  // case the place of the access in the file decides.
  if (analysed_pattern_ == AccessPattern::Random) {
    pattern_ = GetInitialPattern(range, config_->default_pattern);
  } else {
    pattern_ = analysed_pattern_;
  }
}

void SequentialStream::RecordAccess(const Range& range, ReadLatencyHandle read) {
  RecordAccess(range);
  // A default-constructed handle has no shared state and could not be waited on later.
  if (read.valid()) read_handles_.push_back(std::move(read));
}

AccessPattern SequentialStream::GetInitialPattern(const Range& range,
                                                  AccessPattern default_pattern) const {
  // The first entry that contains the whole access wins, so the order of the entries matters. An
  // access from 5000 to 5200 does not fit an entry covering 0 to 5120 and goes on to the next.
  for (const InitialPatternRange& entry : config_->range_to_initial_pattern) {
    if (entry.range.Begin() <= range.Begin() && range.End() <= entry.range.End()) {
      return entry.pattern;
    }
  }
  return default_pattern;
}

void SequentialStream::AnalyzeHistory() {
  const int64_t current = tracker_.current_position();
  const int64_t lo =
      std::max(current - tracker_.total_coverage() + 1, tracker_.start_position());
  const int64_t tracked = current - lo + 1;
  const int64_t pos = current + 1;
  // Before this point the previous verdict stands, which spares most small reads a recount.
  if (pos < next_analysis_position_) return;
  const PatternDetectionRules& rules = config_->pattern_detection_rules;
  const std::vector<int64_t>& sizes = rules.region_sizes;
  // The arrays below have kMaxRegions slots, so a longer configuration would index past their end.
  CHECK(sizes.size() <= kMaxRegions)
      << "PatternDetector configuration defines more than " << kMaxRegions
      << " regions in its configuration (" << sizes.size() << "). Please contact support";
  // Regions lie back to back behind the position, newest first; each one's
  // access percent is computed on first use.
  std::array<Range, kMaxRegions> regions{Range(0, 0), Range(0, 0), Range(0, 0), Range(0, 0),
                                         Range(0, 0), Range(0, 0), Range(0, 0), Range(0, 0)};
  std::array<int32_t, kMaxRegions> percents{};
  size_t known = 0;
  int64_t end = pos;
  const auto percent_of = [&](size_t region) {
    while (known <= region) {
      // Clamped at the start of the file. With a position of 30 and sizes 20 and 30, the regions
      // are 10 to 30 and 0 to 10, and the second percent is taken over 10 bytes. Regions beyond
      // that are empty and count as 0 percent.
      const int64_t start = std::max<int64_t>(end - sizes[known], 0);
      regions[known] = Range(start, end - start);
      const int64_t size = end - start;
      percents[known] =
          size <= 0 ? 0 : static_cast<int32_t>(tracker_.SumMarked(regions[known]) * 100 / size);
      end = start;
      ++known;
    }
    return percents[region];
  };
  bool evaluated = false;
  size_t first_region = 0;
  for (const PatternDetectionRule& rule : rules.rules) {
    CHECK(rule.percent_comparator != RuleComparator::kUnknown)
        << "PatternDetector Rule is missing a percent comparator. " << "Please contact support.";
    CHECK(rule.size_tracked_comparator != RuleComparator::kUnknown)
        << "PatternDetector Rule is missing a tracked size comparator. "
        << "Please contact support.";
    CHECK(rule.region < sizes.size())
        << "PatternDetector Rule used region is outside of the available " << "regions "
        << rule.region << "/" << sizes.size() << ". Please contact support.";
    CHECK(rule.size_tracked >= 0)
        << "PatternDetector Rule used tracked size that is smaller than zero("
        << rule.size_tracked << "). Please contact support.";
    const int32_t percent = percent_of(rule.region);
    // The region of the first rule is remembered so that there is still a percent to report when
    // no rule matches.
    if (!evaluated) {
      evaluated = true;
      first_region = rule.region;
    }
    const bool percent_holds = CompareByRule(rule.percent_comparator, percent, rule.percent);
    const bool size_holds = CompareByRule(rule.size_tracked_comparator, tracked, rule.size_tracked);
    // Rules are tried in configured order and the first that holds ends the search, so stricter
    // rules belong before looser ones.
    if (percent_holds && size_holds) {
      analysed_pattern_ = rule.pattern;
      matched_percent_ = percent;
      // This points into the configuration, so the rule list must not be changed or moved while
      // the stream uses it.
      matched_rule_ = &rule;
      matched_region_ = regions[rule.region];
      // The next run waits for half the matched region: a match on a 4 MiB region at 12 MiB is
      // looked at again at 14 MiB.
      next_analysis_position_ = pos + sizes[rule.region] / 2;
      return;
    }
  }
  analysed_pattern_ = AccessPattern::Random;
  next_analysis_position_ = pos + min_region_size_ / 2;
  matched_rule_ = nullptr;
  if (evaluated) {
    matched_region_ = regions[first_region];
    matched_percent_ = percents[first_region];
  } else {
    matched_percent_ = -1;
  }
}

void SequentialStream::AddPrefetchOperation(std::shared_ptr<PrefetchOperation> operation) {
  prefetcher_.Add(std::move(operation));
}

PrefetchOperation::Range SequentialStream::NextPrefetch(int64_t file_size) {
  if (pattern_ != AccessPattern::Sequential) return PrefetchOperation::Range();
  const int64_t now = StreamCoarseNowNs();
  if (now - prefetch_timer_start_ns_ < prefetch_interval_ms_ * 1'000'000) {
    return PrefetchOperation::Range();
  }
  // The timer restarts before the work below, so an interval is used up even when a read's
  // exception is thrown or no prefetch results.
  prefetch_timer_start_ns_ = now;
  CollectReadLatencies();
  // Completed prefetches are settled first because their latency feeds the horizon and their end
  // bounds the next range.
  prefetcher_.Update(tracker_.current_position(), config_->window_size);
  UpdatePrefetchHorizon();
  return prefetcher_.MakeNextPrefetch(tracker_.current_position(), file_size);
}

void SequentialStream::CollectReadLatencies() {
  while (!read_handles_.empty()) {
    ReadLatencyHandle& oldest = read_handles_.front();
    const std::future_status status = oldest.wait_for(std::chrono::seconds(0));
    // Stopping at the oldest unfinished read keeps samples in the order of the reads; later ones
    // wait even if they are done.
    if (status == std::future_status::timeout) return;
    // A deferred result runs here; a stored exception goes to the reader.
    ReadLatencyHandle read = std::move(oldest);
    // The handle leaves the queue before get(), so a stored exception is thrown once and not again
    // on the next call.
    read_handles_.pop_front();
    io_latency_.Push(read.get());
  }
}

void SequentialStream::UpdatePrefetchHorizon() {
  // Average() throws without samples, so the horizon stays 0, and nothing is prefetched, until a
  // read latency has arrived.
  if (io_latency_.HasValues()) {
    CalculatePrefetchHorizon();
  } else {
    prefetcher_.SetHorizon(0);
  }
}

void SequentialStream::CalculatePrefetchHorizon() {
  const int64_t prefetch_latency = prefetcher_.GetAverageLatencyNs();
  const int64_t io_latency = io_latency_.Average();
  const int64_t history = config_->rate_calculation_used_history_size;
  const int64_t current = tracker_.current_position();
  const auto [estimated, real] = tracker_.GetRealAndEstimatedRatePerSecond(
      Range(current - history, history), io_latency, prefetch_latency);
  estimated_rate_ = estimated;
  real_rate_ = real;
  // Until a prefetch has succeeded its average is 0, and the read latency takes its place.
  const int64_t latency = prefetch_latency != 0 ? prefetch_latency : io_latency;
  const int64_t latency_cap_ms =
      std::min<int64_t>(latency / 1'000'000, config_->max_prefetch_latency.count());
  // Wide arithmetic: a high estimated rate times a few seconds leaves 64 bits.
  const __int128 by_demand_wide =
      (static_cast<__int128>(config_->prefetch_target_cache_duration.count() + latency_cap_ms) *
       estimated) /
      1000;
  // Cutting to one below the limit makes the cast fit and the CHECK further down hold. For a 500
  // ms target, 1 ms latency and 2,000,000 bytes per second, the demand is 501 * 2,000,000 / 1000 =
  // 1,002,000 bytes.
  const int64_t by_demand =
      static_cast<int64_t>(std::min<__int128>(by_demand_wide, kStreamHorizonLimit - 1));
  const double by_ratio_real = static_cast<double>(current - tracker_.start_position() + 1) *
                               config_->prefetch_to_access_ratio_limit;
  // The minimum is taken as a double because converting an out-of-range double to an integer is
  // undefined.
  const int64_t by_ratio = static_cast<int64_t>(
      std::min(by_ratio_real, static_cast<double>(kStreamHorizonLimit - 1)));
  int64_t horizon;
  // The smaller bound sets the horizon, and a tie goes to the ratio. With 12 MiB read and a ratio
  // of 0.5 the ratio bound is 6 MiB; it grows as the reader advances, hence the high-frequency
  // interval.
  if (by_demand < by_ratio) {
    horizon = by_demand;
    UseNormalInterval();
  } else {
    horizon = by_ratio;
    UseHighFrequencyInterval();
  }
  CHECK(horizon < kStreamHorizonLimit);
  prefetcher_.SetHorizon(horizon);
}

int32_t SequentialStream::GetAccessPercent(const Range& range) const {
  if (range.size() <= 0) return 0;
  return static_cast<int32_t>(tracker_.SumMarked(range) * 100 / range.size());
}

nlohmann::json SequentialStream::ToJson() const {
  if (last_access_ns_ == 0) return nullptr;
  nlohmann::json json;
  const int64_t system_now = GetClock()->GetSystemTimeNs();
  const int64_t steady_now = StreamNowNs();
  // The age on the steady clock is taken off the wall-clock time: an access at steady second 5,
  // seen at steady second 8 and wall-clock second 100, is reported as second 97.
  json["last_access_timestamp_ms"] = (system_now + last_access_ns_ - steady_now) / 1'000'000;
  json["access_pattern"] = AccessPatternName(pattern_);
  json["start_offset"] = tracker_.start_position();
  json["tracked_bytes"] = tracker_.current_position() - tracker_.start_position() + 1;
  json["current_offset"] = tracker_.current_position();
  if (io_latency_.HasValues()) json["average_io_latency_ns"] = io_latency_.Average();
  if (pattern_ == AccessPattern::Sequential && prefetcher_.horizon() > 0) {
    json["prefetch_horizon"] = prefetcher_.horizon();
    json["average_prefetch_latency_ns"] = prefetcher_.GetAverageLatencyNs();
    if (real_rate_ != 0) json["bytes_per_second"] = real_rate_;
    if (estimated_rate_ != 0) json["estimated_consumer_demand_bytes_per_second"] = estimated_rate_;
  }
  if (matched_percent_ >= 0) {
    json["analysis"]["access_percent"] =
        nlohmann::json::array({nlohmann::json{{"range_start", matched_region_.Begin()},
                                              {"range_bytes", matched_region_.size()},
                                              {"percent", matched_percent_}}});
  }
  // Without a match the percent above can still appear, measured on the first rule's region, but
  // no rule name does.
  if (matched_rule_ != nullptr) {
    json["analysis"]["matched_rule"] = nlohmann::json{{"name", matched_rule_->name}};
  }
  return json;
}

}  // namespace velmora
