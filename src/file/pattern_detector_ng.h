#pragma once

// PatternDetectorNg: the stream-based access-pattern detector of one open
// file.  The accesses of each caller id (the file layer passes one per file
// handle) are split into a few SequentialStreams per direction, each
// following one run of nearby accesses.  A read is answered with its
// stream's pattern and, for a sequential stream, a prefetch to start; a
// write with its stream's pattern.  Apart from the streams the detector
// keeps a short history of writes and syncs, from which it tells whether
// the application syncs right after its writes.
//
// Thread safety: every operation may run on any thread.  Three mutexes, never
// two held at once: the read lock (read streams and the pending initial
// prefetch; held while a stream works, so it comes before a prefetch
// operation's own lock), the write lock (write streams) and the history
// lock.  Reads of one file are serialised; reads and writes run in parallel.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "cache/prefetch_operation.h"
#include "file/pattern_detector_ng_config.h"
#include "file/sequential_stream.h"
#include "threads/mutex.h"
#include "util/open_file_table_pattern_status.h"

namespace velmora {

class PatternDetectorNg : public PatternDetectorStatus {
 public:
  struct ReadResult {
    // Invalid when nothing is to be prefetched; else the caller runs it.
    PrefetchOperation::Range prefetch;
    AccessPattern pattern = AccessPattern::Undecided;
  };

  // `config` (the process-wide configuration) must outlive the detector.
  explicit PatternDetectorNg(const PatternDetectorNgConfig& config);
  ~PatternDetectorNg() override;
  PatternDetectorNg(const PatternDetectorNg&) = delete;
  PatternDetectorNg& operator=(const PatternDetectorNg&) = delete;

  // Records a read of caller `id`; `read` delivers the read's I/O latency.
  // Before a file size is set nothing is prefetched.
  ReadResult RecordReadOperation(uint64_t id, int64_t offset, int64_t size,
                                 ReadLatencyHandle read) EXCLUDES(read_mutex_);
  // Records a write; with `skip_streams` (direct I/O) it counts only in the
  // write/sync history and returns Random.
  AccessPattern RecordWriteOperation(uint64_t id, int64_t offset, int64_t size,
                                     bool skip_streams) EXCLUDES(write_mutex_, history_mutex_);
  void RecordSyncOperation() EXCLUDES(history_mutex_);
  // 0 undecided, 1 unsynced (writes not followed by syncs), 2 interleaved.
  int32_t ClassifyByAverage() EXCLUDES(history_mutex_);
  // Drops the streams of a closed handle (kept when all ids are folded).
  void RemoveStreamsOfId(uint64_t id) EXCLUDES(read_mutex_, write_mutex_);
  void SetFileSize(int64_t size) { file_size_.store(size, std::memory_order_relaxed); }
  // A prefetch of the file's start, handed to the first read's stream.
  void SetInitialPrefetch(std::shared_ptr<PrefetchOperation> operation) EXCLUDES(read_mutex_);
  // The state for the open-file table: null with no history and no streams.
  nlohmann::json GetStatusJson() override
      EXCLUDES(history_mutex_, read_mutex_, write_mutex_);

  // A higher score is evicted sooner: Random 3, Undecided 2,
  // ExpectingSequential 1, Sequential 0.
  static int32_t AccessPatternToEvictScore(AccessPattern pattern);

 private:
  using StreamMap = std::unordered_map<uint64_t, std::vector<SequentialStream>>;

  // The stream of the id for the range: a matching one, a new one while the
  // id's list has room, else the one evicted (reset in place).
  SequentialStream& GetOrCreateStream(StreamMap* streams, const SequentialStreamConfig* settings,
                                      uint64_t id, const Range& range);
  static nlohmann::json StreamsJson(const StreamMap& streams);

  std::string description_;
  const PatternDetectorNgConfig& config_;
  Mutex read_mutex_;
  StreamMap read_streams_ GUARDED_BY(read_mutex_);
  Mutex write_mutex_;
  StreamMap write_streams_ GUARDED_BY(write_mutex_);
  std::atomic<int64_t> file_size_{-1};
  Mutex history_mutex_;
  // Scores of the latest writes (0) and syncs (200).
  MovingAverage history_ GUARDED_BY(history_mutex_);
  std::shared_ptr<PrefetchOperation> pending_initial_prefetch_ GUARDED_BY(read_mutex_);
};

}  // namespace velmora
