/*
 * Keeps a limited number of sequential streams for each id, reads and writes apart, and matches
 * each access to one of them. The stream records the access and gives the pattern; for a read it
 * also proposes the next prefetch, which is returned to the caller rather than started here.
 * Writes and syncs also push scores into a history whose average tells whether a file is synced
 * often. Read streams, write streams and the history have a mutex each, and the methods hold one
 * at a time.
 */
#include "file/pattern_detector_ng.h"

#include <string>
#include <utility>

#include "base/json.h"

#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

namespace {

constexpr int32_t kNgWriteScore = 0;
// A write followed by one sync averages 100.
constexpr int32_t kNgSyncScore = 200;

bool NgJsonIsEmpty(const nlohmann::json& value) {
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

}  // namespace

PatternDetectorNg::PatternDetectorNg(const PatternDetectorNgConfig& config)
    : config_(config),
      history_(config.write_sync_interleave_history_items) {
  // GetOrCreateStream needs room for at least one stream; with a limit of 0 it would have none to
  // evict.
  CHECK(config_.max_streams_per_user > 0);
}

PatternDetectorNg::~PatternDetectorNg() = default;

// A higher score makes a stream easier to give up: in the eviction loop a Random stream (3)
// displaces a Sequential candidate (0) when neither is stale.
int32_t PatternDetectorNg::AccessPatternToEvictScore(AccessPattern pattern) {
  switch (pattern) {
    case AccessPattern::Undecided:
      return 2;
    case AccessPattern::Random:
      return 3;
    case AccessPattern::ExpectingSequential:
      return 1;
    case AccessPattern::Sequential:
      return 0;
  }
  CHECK(false) << "Got invalid access pattern " << static_cast<int32_t>(pattern);
  return 0;
}

SequentialStream& PatternDetectorNg::GetOrCreateStream(StreamMap* streams,
                                                       const SequentialStreamConfig* settings,
                                                       uint64_t id, const Range& range) {
  // Folds all ids into one entry, so the stream limit then applies to all users together.
  if (config_.ignore_artificial_user_id) id = 0;
  auto [entry, inserted] = streams->try_emplace(id);
  std::vector<SequentialStream>& list = entry->second;
  const auto limit = static_cast<size_t>(config_.max_streams_per_user);
  // Reserved once, never grown past: streams do not move while the id's
  // entry exists.
  if (inserted) list.reserve(limit);
  for (SequentialStream& stream : list) {
    if (stream.Matches(range)) return stream;
  }
  if (list.size() < limit) {
    SequentialStream& stream = list.emplace_back(settings);
    stream.Reset(range);
    return stream;
  }
  const int64_t now = GetClock()->GetSteadyTimeNs();
  auto evict = list.begin();
  CHECK(evict != list.end()) << description_;
  for (auto next = evict + 1; next != list.end(); ++next) {
    const bool candidate_stale = evict->IsStale(now);
    const bool next_stale = next->IsStale(now);
    // A stale stream goes before a live one, and of two stale ones the one accessed longer ago
    // goes: last accesses at 30 and 50 make 30 the candidate.
    if (candidate_stale && next_stale) {
      if (next->GetLastAccessNs() < evict->GetLastAccessNs()) evict = next;
    } else if (candidate_stale) {
      // The stale candidate stays.
    } else if (next_stale) {
      evict = next;
    } else if (AccessPatternToEvictScore(next->GetAccessPattern()) >
               AccessPatternToEvictScore(evict->GetAccessPattern())) {
      evict = next;
    } else if (next->GetLastAccessNs() < evict->GetLastAccessNs()) {
      evict = next;
    }
  }
  evict->Reset(range);
  return *evict;
}

PatternDetectorNg::ReadResult PatternDetectorNg::RecordReadOperation(uint64_t id, int64_t offset,
                                                                     int64_t size,
                                                                     ReadLatencyHandle read) {
  MutexLock lock(&read_mutex_);
  SequentialStream& stream =
      GetOrCreateStream(&read_streams_, &config_.read_stream, id, Range(offset, size));
  // The operation goes to the stream of the first read that follows SetInitialPrefetch, whatever
  // its id, and is attached before that read is recorded.
  if (pending_initial_prefetch_ != nullptr) {
    stream.AddPrefetchOperation(std::move(pending_initial_prefetch_));
    pending_initial_prefetch_ = nullptr;
  }
  stream.RecordAccess(Range(offset, size), std::move(read));
  ReadResult result;
  result.pattern = stream.GetAccessPattern();
  // Without a known file size there is no end to prefetch up to.
  const int64_t file_size = file_size_.load(std::memory_order_relaxed);
  // A file size of 0 counts as known here; only -1 skips the proposal.
  if (file_size != -1) {
    result.prefetch = stream.NextPrefetch(file_size);
  }
  return result;
}

AccessPattern PatternDetectorNg::RecordWriteOperation(uint64_t id, int64_t offset, int64_t size,
                                                      bool skip_streams) {
  {
    MutexLock lock(&history_mutex_);
    history_.Push(kNgWriteScore);
  }
  if (skip_streams) return AccessPattern::Random;
  MutexLock lock(&write_mutex_);
  // Write streams take the write settings (equal to the read ones by default).
  SequentialStream& stream =
      GetOrCreateStream(&write_streams_, &config_.write_stream, id, Range(offset, size));
  stream.RecordAccess(Range(offset, size));
  return stream.GetAccessPattern();
}

void PatternDetectorNg::RecordSyncOperation() {
  MutexLock lock(&history_mutex_);
  history_.Push(kNgSyncScore);
}

int32_t PatternDetectorNg::ClassifyByAverage() {
  MutexLock lock(&history_mutex_);
  // Too few items give 0. The comparison below is strict: three writes and one sync average 200 /
  // 4 = 50, which with a threshold of 50 still gives 1.
  if (!history_.HasValues() ||
      history_.count() < config_.write_sync_interleave_nr_items_undecided) {
    return 0;
  }
  const int64_t average = history_.Average();
  return config_.write_sync_interleave_threshold_percent < average ? 2 : 1;
}

void PatternDetectorNg::RemoveStreamsOfId(uint64_t id) {
  // With ids ignored, the streams of all users share id 0, so the end of one user must not erase
  // them.
  if (config_.ignore_artificial_user_id) return;
  {
    MutexLock lock(&read_mutex_);
    read_streams_.erase(id);
  }
  MutexLock lock(&write_mutex_);
  write_streams_.erase(id);
}

void PatternDetectorNg::SetInitialPrefetch(std::shared_ptr<PrefetchOperation> operation) {
  MutexLock lock(&read_mutex_);
  pending_initial_prefetch_ = std::move(operation);
}

nlohmann::json PatternDetectorNg::StreamsJson(const StreamMap& streams) {
  nlohmann::json ids = nlohmann::json::object();
  for (const auto& [id, list] : streams) {
    nlohmann::json array = nlohmann::json::array();
    for (const SequentialStream& stream : list) {
      nlohmann::json value = stream.ToJson();
      // Empty streams are left out, but their id still appears, if need be with an empty array.
      if (!NgJsonIsEmpty(value)) array.push_back(std::move(value));
    }
    ids[std::to_string(id)] = std::move(array);
  }
  return ids;
}

// Takes the mutexes one after another, so the parts may stem from different moments. Without any
// data the result stays JSON null.
nlohmann::json PatternDetectorNg::GetStatusJson() {
  nlohmann::json status;
  {
    MutexLock lock(&history_mutex_);
    if (history_.HasValues()) {
      const int64_t average = history_.Average();
      status["write_sync_percent"] = average;
      // Repeats the tests of ClassifyByAverage, which would lock history_mutex_ again; the two
      // have to change together.
      status["write_sync_interleaved"] =
          history_.count() < config_.write_sync_interleave_nr_items_undecided ? "undecided"
          : config_.write_sync_interleave_threshold_percent < average       ? "interleaved"
                                                                            : "unsynced";
    }
  }
  {
    MutexLock lock(&read_mutex_);
    if (!read_streams_.empty()) status["streams"]["read"] = StreamsJson(read_streams_);
  }
  {
    MutexLock lock(&write_mutex_);
    if (!write_streams_.empty()) status["streams"]["write"] = StreamsJson(write_streams_);
  }
  return status;
}

}  // namespace velmora
