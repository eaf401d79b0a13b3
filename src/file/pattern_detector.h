#pragma once

// PatternDetector: the classic per-file access-pattern detector.  It turns
// byte ranges into object numbers (object = (offset + alignment shift) /
// object size), feeds them to a fixed set of SequentialWindows, returns the
// AccessPattern of every read and write, triggers prefetches through its
// owner's prefetch range function, and keeps a short history of writes and
// syncs from which the file layer classifies a file's write-sync behaviour.
// Each window's state goes to the open-file record and to an optional status
// function.
//
// Thread safety: every operation may run on any thread.  One mutex per
// detector serialises the window work (reads, writes, syncs, prefetch
// completions, evictions, set-up).  The prefetch range function, the done
// function of PrefetchFinishedUnlocked and the status functions run with that
// mutex held: they must not call a locking operation of the same detector.
// A completion reported from inside the prefetch range function (a cached
// object) therefore goes through PrefetchFinishedUnlocked.  The I/O mode,
// the file size and the write-sync counters are atomics read and written
// without the mutex.
//
// Lock order: the detector's mutex, then the open-file record's.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/access_pattern.h"
#include "base/function_ref.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "file/sequential_window.h"
#include "threads/mutex.h"

namespace velmora {

class OpenFileInfo;

// The kind of a detector's recent operations.
enum class DetectorIoMode : int32_t {
  kNone = 0,     // nothing recorded
  kMixed = 1,    // the last operation switched between reading and writing
  kReading = 2,
  kWriting = 3,
};

class PatternDetector {
 public:
  // The owner's prefetch function: prefetch this byte range, return the
  // number of bytes for which a prefetch was started.
  using PrefetchRangeFunction = std::function<int64_t(const Range& range)>;
  using PrefetchRangeRef = FunctionRef<int64_t(const Range& range)>;
  using StatusFunction = std::function<void(int32_t window, AccessPattern pattern, int32_t horizon)>;
  using DoneFunction = std::function<void()>;

  // Creates "number_of_sequential_windows" windows (one when that is 0 or
  // less), each of which reports its initial state once.
  PatternDetector(int32_t min_accesses, int32_t consider_early_ms, int32_t consider_late_ms,
                  PrefetchRangeFunction prefetch_range, StatusFunction status);
  // Early and late times from "sequential_window_consider_fetched_early_ms"
  // and "sequential_window_consider_fetched_late_ms"; no status function.
  PatternDetector(int32_t min_accesses, PrefetchRangeFunction prefetch_range);
  ~PatternDetector();
  PatternDetector(const PatternDetector&) = delete;
  PatternDetector& operator=(const PatternDetector&) = delete;

  // Names the detector and every window ("<name>[<index>]").
  void SetName(std::string name) EXCLUDES(mutex_);
  // The object size comes from the file's layout: a size below 1 is refused
  // with VelmoraException and changes nothing.
  void SetObjectSize(int64_t bytes) EXCLUDES(mutex_);
  // Refused with VelmoraException unless 0 <= shift < object size.
  void SetAlignmentShift(int64_t shift) EXCLUDES(mutex_);
  // 0 or less: no size known, no limit on prefetches.  Otherwise no object
  // that starts at or past it is prefetched.  No lock.
  void SetFileSize(int64_t bytes) { file_size_.store(bytes, std::memory_order_relaxed); }
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info) EXCLUDES(mutex_);
  // Switches prefetching off in every window, for good.
  void DisablePrefetch() EXCLUDES(mutex_);

  // Records a read of the file and may prefetch through `prefetch_range`
  // (or the detector's own function); returns the pattern of the last object
  // read, Undecided when no object was recorded.  The object size must have
  // been set.
  AccessPattern RecordRead(int64_t offset, int64_t size, PrefetchRangeRef prefetch_range)
      EXCLUDES(mutex_);
  AccessPattern RecordRead(int64_t offset, int64_t size) EXCLUDES(mutex_);
  // Records a write (unless `skip_detection`, only into the write-sync
  // history); returns the pattern of the last object written, Random when
  // detection is skipped.
  AccessPattern RecordWrite(int64_t offset, int64_t size, bool skip_detection) EXCLUDES(mutex_);
  void RecordSync() EXCLUDES(mutex_);
  // 0 undecided (fewer than 4 writes so far), 1 writes without frequent
  // syncs, 2 frequent syncs (fewer than 4 writes per sync over the last 20
  // writes and syncs).  No lock.
  int32_t ClassifyWriteSync() const;

  // Prepares a window for reading the file from its start and returns its
  // index.
  int32_t SelectWindowLocked() EXCLUDES(mutex_);
  // Prefetches the first `count` objects of the file (no more than hold its
  // bytes, when the size is known) and calls `done` once, after as many further prefetch completions
  // as requests were issued have been reported, completions inside the
  // prefetch range function included.  Replaces a done function that has not
  // fired.  `done` runs after the mutex is released, except when the last
  // completion comes through PrefetchFinishedUnlocked: it then runs there,
  // under the caller's hold of the mutex.
  void PrefetchObjects(int64_t count, DoneFunction done) EXCLUDES(mutex_);
  // The owner reports each completed prefetch of an object (by a byte offset
  // inside it).  The unlocked form is for completions inside the prefetch
  // range function, which runs with the mutex held.
  void PrefetchFinished(int64_t offset) EXCLUDES(mutex_);
  void PrefetchFinishedUnlocked(int64_t offset);
  // A prefetched object was evicted before use: every window hears of it.
  void PrefetchedObjectEvicted(int64_t offset) EXCLUDES(mutex_);

  DetectorIoMode GetIoMode() EXCLUDES(mutex_);
  int64_t GetObjectSize() EXCLUDES(mutex_);
  // Writes per sync in the last 20 writes and syncs (the writes when there is
  // no sync).
  int32_t GetWritesPerSync() const;
  // (first object, number of objects) of a byte range, without the shift.
  Range GetObjectRange(int64_t offset, int64_t size) EXCLUDES(mutex_);
  int64_t ToAlignedOffset(int64_t offset) EXCLUDES(mutex_);
  int64_t FromAlignedOffset(int64_t offset) EXCLUDES(mutex_);

  // For tests: the windows' state, under the mutex.
  size_t WindowCount() const { return sequential_windows_.size(); }
  template <typename F>
  auto InspectWindow(size_t index, F&& inspect) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return inspect(static_cast<const SequentialWindow&>(*sequential_windows_.at(index)));
  }

 private:
  using WindowConsider = SequentialWindow::ConsiderPrefetchFunction;

  void ApplyReadTransition();
  void ApplyWriteTransition();
  // Records every object of a byte range; mutex held.
  AccessPattern RecordRange(int64_t offset, int64_t size, PrefetchRangeRef prefetch_range)
      REQUIRES(mutex_);
  AccessPattern RecordOperation(int64_t object, int64_t bytes, PrefetchRangeRef prefetch_range)
      REQUIRES(mutex_);
  int32_t ConsiderPrefetch(int64_t object, PrefetchRangeRef prefetch_range) REQUIRES(mutex_);
  int32_t SelectWindow() REQUIRES(mutex_);
  void UpdateWindowStatus(int32_t window, AccessPattern pattern, int32_t horizon)
      REQUIRES(mutex_);
  // Counts one completion; returns the done function when it is due.
  DoneFunction CountPrefetchDone(int64_t offset) REQUIRES(mutex_);
  // Stores a write (1) or sync (2) in the ring; returns the entry it replaced.
  int32_t PushRingEntry(int32_t kind) REQUIRES(mutex_);
  // Moves the ring counters for that replacement, after the mutex is released.
  void CountRingEntry(int32_t replaced, int32_t kind);
  // The detector's own prefetch range function, checked when called.
  PrefetchRangeRef OwnPrefetchRange() const;
  int64_t CallOwnPrefetchRange(const Range& range) const;

  const int32_t min_accesses_;
  std::string name_ GUARDED_BY(mutex_);
  const PrefetchRangeFunction prefetch_range_cb_;
  std::shared_ptr<OpenFileInfo> open_file_info_ GUARDED_BY(mutex_);
  mutable Mutex mutex_;
  // Created once at construction; each window is used under mutex_.
  std::vector<std::unique_ptr<SequentialWindow>> sequential_windows_;
  std::atomic<int64_t> file_size_{0};
  std::atomic<DetectorIoMode> io_mode_{DetectorIoMode::kNone};
  int32_t ring_index_ GUARDED_BY(mutex_) = 0;
  // The last 20 writes and syncs: 0 empty, 1 write, 2 sync.
  std::array<int32_t, 20> write_sync_ring_ GUARDED_BY(mutex_) = {};
  std::atomic<int64_t> writes_total_{0};
  std::atomic<int32_t> ring_writes_{0};
  std::atomic<int32_t> ring_syncs_{0};
  // The value of prefetch_done_count_ at which prefetch_done_cb_ fires; -1
  // while it is not armed.
  int64_t prefetch_done_target_ GUARDED_BY(mutex_) = -1;
  int64_t prefetch_done_count_ GUARDED_BY(mutex_) = 0;
  int64_t total_bytes_ GUARDED_BY(mutex_) = 0;
  DoneFunction prefetch_done_cb_ GUARDED_BY(mutex_);
  const StatusFunction status_cb_;
  struct OwnPrefetchRangeCall {
    const PatternDetector* detector;
    int64_t operator()(const Range& range) const { return detector->CallOwnPrefetchRange(range); }
  };
  const OwnPrefetchRangeCall own_prefetch_range_{this};
  int64_t object_size_ GUARDED_BY(mutex_) = 0;
  int64_t alignment_shift_ GUARDED_BY(mutex_) = 0;
};

// "number_of_sequential_windows", which the file layer reads too.
int32_t NumberOfSequentialWindows();
// "pattern_detector_ng_json_path": the stream detector's configuration file.
std::string PatternDetectorNgJsonPath();

}  // namespace velmora
