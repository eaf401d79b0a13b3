/*
 * Splits a read or write into objects and offers each object to the windows in turn; when none
 * accepts it, an unused window or the one of lowest quality is reset to take it. While recording,
 * a window may ask ConsiderPrefetch, which checks the I/O mode and the file size before it calls
 * the prefetch range function. Completions come back through CountPrefetchDone, which tells the
 * windows and hands out the done function of PrefetchObjects when it is due. The object size has
 * to be set before the alignment shift and before an access is recorded.
 */
#include "file/pattern_detector.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include "base/global_constant.h"
#include "metrics/metric-inl.h"
#include "util/logging.h"
#include "util/open_file_table_info.h"
#include "util/trace.h"

namespace velmora {

namespace {

GlobalConstant<int32_t> number_of_sequential_windows(
    "number_of_sequential_windows", 3, "Number of sequential windows to use in pattern detector");
GlobalConstant<int32_t> sequential_window_consider_fetched_early_ms(
    "sequential_window_consider_fetched_early_ms", 1000,
    "If prefetches are more than this before the access we consider them too early.");
GlobalConstant<int32_t> sequential_window_consider_fetched_late_ms(
    "sequential_window_consider_fetched_late_ms", 150,
    "If prefetches are less than this before the access we consider them too late.");

// RecordOperation uses the integer value of the pattern as the index into this metric, so the
// order of the labels has to follow the values of AccessPattern.
constexpr const char* kDetectedPatternLabels[] = {"undecided", "random", "expecting sequential",
                                                  "sequential"};
CounterArrayMetric<4> prefetcher_detected_patterns(
    "/client/file/prefetcher_detected_patterns",
    "Total number of times a pattern was detected for an IO operation", kDetectedPatternLabels);

GlobalConstant<std::string> pattern_detector_ng_json_path(
    "pattern_detector_ng_json_path", "", "Path to a json configuration for the pattern detector");

std::atomic<bool> window_count_warned{false};

// Both kinds differ from 0, which marks a ring slot that has not been filled yet; CountRingEntry
// relies on that to lower neither counter when an empty slot is replaced.
constexpr int32_t kWriteSyncRingWrite = 1;
constexpr int32_t kWriteSyncRingSync = 2;
// Has to equal the length of write_sync_ring_, because PushRingEntry wraps its index at this
// value.
constexpr int32_t kWriteSyncRingSize = 20;

}  // namespace

int32_t NumberOfSequentialWindows() {
  const int32_t count = number_of_sequential_windows.Get();
  if (count >= 1) return count;
  if (!window_count_warned.exchange(true, std::memory_order_relaxed)) {
    LOG(WARNING) << "number_of_sequential_windows=" << count
                 << " leaves the pattern detector no window; using 1";
  }
  return 1;
}

std::string PatternDetectorNgJsonPath() { return pattern_detector_ng_json_path.Get(); }

PatternDetector::PatternDetector(int32_t min_accesses, int32_t consider_early_ms,
                                 int32_t consider_late_ms, PrefetchRangeFunction prefetch_range,
                                 StatusFunction status)
    : min_accesses_(min_accesses),
      prefetch_range_cb_(std::move(prefetch_range)),
      status_cb_(std::move(status)) {
  const int32_t count = NumberOfSequentialWindows();
  sequential_windows_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    sequential_windows_.push_back(
        std::make_unique<SequentialWindow>(consider_early_ms, consider_late_ms));
  }
  // Initialize reports a first state through the callback, which asserts that the mutex is held,
  // so the lock is taken before the first window is set up.
  MutexLock lock(&mutex_);
  for (int32_t i = 0; i < count; ++i) {
    // Windows call back only from operations that run under the mutex.
    sequential_windows_[static_cast<size_t>(i)]->Initialize(
        [this, i](AccessPattern pattern, int32_t horizon) {
          mutex_.AssertHeld();
          UpdateWindowStatus(i, pattern, horizon);
        },
        min_accesses_);
  }
}

PatternDetector::PatternDetector(int32_t min_accesses, PrefetchRangeFunction prefetch_range)
    : PatternDetector(min_accesses, sequential_window_consider_fetched_early_ms.Get(),
                      sequential_window_consider_fetched_late_ms.Get(), std::move(prefetch_range),
                      nullptr) {}

PatternDetector::~PatternDetector() = default;

void PatternDetector::SetName(std::string name) {
  MutexLock lock(&mutex_);
  name_ = std::move(name);
  for (size_t i = 0; i < sequential_windows_.size(); ++i) {
    sequential_windows_[i]->SetName(name_ + "[" + std::to_string(i) + "]");
  }
}

void PatternDetector::SetObjectSize(int64_t bytes) {
  THROW_UNLESS(bytes > 0, "object size: " << bytes);
  MutexLock lock(&mutex_);
  object_size_ = bytes;
  for (const auto& window : sequential_windows_) {
    window->SetObjectSize(bytes);
  }
}

void PatternDetector::SetAlignmentShift(int64_t shift) {
  MutexLock lock(&mutex_);
  // While the object size is still 0 no shift passes, not even 0, so SetObjectSize has to come
  // first.
  THROW_UNLESS(shift >= 0 && shift < object_size_,
               "shift: " << shift << " object_size:" << object_size_);
  alignment_shift_ = shift;
}

void PatternDetector::SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info) {
  MutexLock lock(&mutex_);
  open_file_info_ = std::move(open_file_info);
}

void PatternDetector::DisablePrefetch() {
  MutexLock lock(&mutex_);
  for (const auto& window : sequential_windows_) {
    window->DisablePrefetch();
  }
}

// Moves one step per read: after writes, the first read gives kMixed and the second kReading,
// while from kNone the first read gives kReading at once.
void PatternDetector::ApplyReadTransition() {
  DetectorIoMode mode = io_mode_.load(std::memory_order_relaxed);
  // A file being read stays kReading: no write to the shared word then.
  while (mode != DetectorIoMode::kReading) {
    const DetectorIoMode next =
        mode == DetectorIoMode::kWriting ? DetectorIoMode::kMixed : DetectorIoMode::kReading;
    // A failed exchange reloads mode, so the next state is worked out again from what another
    // thread stored.
    if (io_mode_.compare_exchange_weak(mode, next, std::memory_order_relaxed)) return;
  }
}

void PatternDetector::ApplyWriteTransition() {
  DetectorIoMode mode = io_mode_.load(std::memory_order_relaxed);
  while (mode != DetectorIoMode::kWriting) {
    const DetectorIoMode next =
        mode == DetectorIoMode::kReading ? DetectorIoMode::kMixed : DetectorIoMode::kWriting;
    if (io_mode_.compare_exchange_weak(mode, next, std::memory_order_relaxed)) return;
  }
}

AccessPattern PatternDetector::RecordRead(int64_t offset, int64_t size,
                                          PrefetchRangeRef prefetch_range) {
  // Comes before the range is recorded because ConsiderPrefetch reads the mode: a first read left
  // at kNone would prefetch nothing.
  ApplyReadTransition();
  MutexLock lock(&mutex_);
  return RecordRange(offset, size, prefetch_range);
}

AccessPattern PatternDetector::RecordRead(int64_t offset, int64_t size) {
  return RecordRead(offset, size, OwnPrefetchRange());
}

PatternDetector::PrefetchRangeRef PatternDetector::OwnPrefetchRange() const {
  return own_prefetch_range_;
}

int64_t PatternDetector::CallOwnPrefetchRange(const Range& range) const {
  CHECK(prefetch_range_cb_) << "pattern detector without a prefetch range function";
  return prefetch_range_cb_(range);
}

AccessPattern PatternDetector::RecordRange(int64_t offset, int64_t size,
                                           PrefetchRangeRef prefetch_range) {
  CHECK(object_size_ > 0) << "the object size of pattern detector " << name_ << " is not set";
  // With objects of 100 bytes and a shift of 10, offset 80 and size 150 give pos 90 and end 240,
  // so objects 0 to 2 are recorded with 10, 100 and 40 bytes, which add up to the 150 read.
  const int64_t pos = offset + alignment_shift_;
  const int64_t end = pos + size;
  const int64_t first = pos / object_size_;
  const int64_t last = (end - 1) / object_size_;
  AccessPattern pattern = AccessPattern::Undecided;
  for (int64_t object = first; object <= last; ++object) {
    // Counted from the object's start, which lies below `end`: the end of
    // the space's last object is past the largest offset.
    const int64_t object_start = object * object_size_;
    const int64_t bytes =
        std::min(object_size_, end - object_start) - std::max<int64_t>(pos - object_start, 0);
    pattern = RecordOperation(object, bytes, prefetch_range);
  }
  return pattern;
}

AccessPattern PatternDetector::RecordWrite(int64_t offset, int64_t size, bool skip_detection) {
  ApplyWriteTransition();
  AccessPattern pattern = AccessPattern::Random;
  int32_t replaced;
  {
    MutexLock lock(&mutex_);
    if (!skip_detection) {
      pattern = RecordRange(offset, size, OwnPrefetchRange());
    }
    replaced = PushRingEntry(kWriteSyncRingWrite);
  }
  CountRingEntry(replaced, kWriteSyncRingWrite);
  writes_total_.fetch_add(1, std::memory_order_relaxed);
  return pattern;
}

void PatternDetector::RecordSync() {
  int32_t replaced;
  {
    MutexLock lock(&mutex_);
    replaced = PushRingEntry(kWriteSyncRingSync);
  }
  CountRingEntry(replaced, kWriteSyncRingSync);
}

// Returns what the slot held so that the caller can adjust the counters after releasing the mutex.
// Once the ring is full, the entry replaced is the oldest one.
int32_t PatternDetector::PushRingEntry(int32_t kind) {
  const auto slot = static_cast<size_t>(ring_index_);
  const int32_t replaced = write_sync_ring_[slot];
  write_sync_ring_[slot] = kind;
  ring_index_ = (ring_index_ + 1) % kWriteSyncRingSize;
  return replaced;
}

void PatternDetector::CountRingEntry(int32_t replaced, int32_t kind) {
  // The counters count the ring's slots: an entry that replaces one of its
  // own kind changes neither.
  if (replaced == kind) return;
  if (replaced == kWriteSyncRingWrite) {
    ring_writes_.fetch_sub(1, std::memory_order_relaxed);
  } else if (replaced == kWriteSyncRingSync) {
    ring_syncs_.fetch_sub(1, std::memory_order_relaxed);
  }
  (kind == kWriteSyncRingWrite ? ring_writes_ : ring_syncs_).fetch_add(1, std::memory_order_relaxed);
}

int32_t PatternDetector::GetWritesPerSync() const {
  const int32_t writes = ring_writes_.load(std::memory_order_relaxed);
  const int32_t syncs = ring_syncs_.load(std::memory_order_relaxed);
  // Integer division rounds down: 15 writes and 5 syncs give 3, which ClassifyWriteSync turns into
  // 2, while 16 writes and 4 syncs give 4 and so 1. Testing for 0 syncs avoids a division by zero.
  return syncs > 0 ? writes / syncs : writes;
}

int32_t PatternDetector::ClassifyWriteSync() const {
  if (writes_total_.load(std::memory_order_relaxed) < 4) return 0;
  return GetWritesPerSync() < 4 ? 2 : 1;
}

// One window takes the access. The windows are tried in their fixed order, and the search ends at
// the first that accepts the object or the first that is unused; windows behind an unused one are
// not asked.
AccessPattern PatternDetector::RecordOperation(int64_t object, int64_t bytes,
                                               PrefetchRangeRef prefetch_range) {
  auto consider = [this, prefetch_range](int64_t candidate) -> int32_t {
    mutex_.AssertHeld();
    return ConsiderPrefetch(candidate, prefetch_range);
  };
  const WindowConsider window_consider(consider);
  AccessPattern pattern = AccessPattern::Undecided;
  SequentialWindow* to_replace = nullptr;
  bool recorded = false;
  for (const auto& window : sequential_windows_) {
    if (!window->IsInUse()) {
      to_replace = window.get();
      break;
    }
    if (window->RecordOperation(object, bytes, &pattern, window_consider)) {
      recorded = true;
      break;
    }
  }
  if (!recorded) {
    if (to_replace == nullptr) {
      // Each window is in use and has refused the object, so the one of lowest quality gives way;
      // the strict comparison keeps the earlier window on a tie.
      double lowest = 0;
      for (const auto& window : sequential_windows_) {
        const double quality = window->GetQuality(total_bytes_);
        if (to_replace == nullptr || quality < lowest) {
          to_replace = window.get();
          lowest = quality;
        }
      }
    }
    CHECK(to_replace != nullptr);
    to_replace->Reset(object, total_bytes_ - bytes);
    recorded = to_replace->RecordOperation(object, bytes, &pattern, window_consider);
    CHECK(recorded == true);
  }
  total_bytes_ += bytes;
  prefetcher_detected_patterns.IncrementBy(static_cast<int>(pattern), 1);
  VELMORA_TRACEPOINT(pattern_detector, detected_pattern, name_, object, bytes,
                     AccessPatternName(pattern));
  return pattern;
}

// Returns how many whole objects the owner started to prefetch, or 0 when the prefetch is
// declined. With objects of 100 bytes, 250 started bytes count as 2.
int32_t PatternDetector::ConsiderPrefetch(int64_t object, PrefetchRangeRef prefetch_range) {
  const DetectorIoMode mode = io_mode_.load(std::memory_order_relaxed);
  if (mode != DetectorIoMode::kReading && mode != DetectorIoMode::kMixed) return 0;
  // Undoes the shift: with objects of 100 bytes and a shift of 10, object 2 starts at byte 190 and
  // object 0 at -10, so the prefetch range function can receive a negative start.
  const int64_t start = object_size_ * object - alignment_shift_;
  // An object that starts at or past the known end holds none of the
  // file's bytes: asking storage for it would only return nothing.
  const int64_t file_size = file_size_.load(std::memory_order_relaxed);
  if (file_size > 0 && start >= file_size) return 0;
  const int64_t bytes = prefetch_range(Range(start, object_size_));
  return static_cast<int32_t>(
      std::min<int64_t>(bytes / object_size_, std::numeric_limits<int32_t>::max()));
}

void PatternDetector::UpdateWindowStatus(int32_t window, AccessPattern pattern, int32_t horizon) {
  if (open_file_info_ != nullptr) {
    open_file_info_->SetAccessPattern(window, pattern, horizon);
  }
  if (status_cb_) {
    status_cb_(window, pattern, horizon);
  }
}

int32_t PatternDetector::SelectWindow() {
  // PrefetchObjects may run before a read has been recorded, and in mode kNone ConsiderPrefetch
  // would decline each object.
  io_mode_.store(DetectorIoMode::kReading, std::memory_order_relaxed);
  // When no window is unused, the last one is reset and taken over.
  size_t index = sequential_windows_.size() - 1;
  for (size_t i = 0; i < sequential_windows_.size(); ++i) {
    if (!sequential_windows_[i]->IsInUse()) {
      index = i;
      break;
    }
  }
  SequentialWindow& window = *sequential_windows_[index];
  window.Reset(0, total_bytes_);
  window.ResetAsSequential(0);
  return static_cast<int32_t>(index);
}

int32_t PatternDetector::SelectWindowLocked() {
  MutexLock lock(&mutex_);
  return SelectWindow();
}

void PatternDetector::PrefetchObjects(int64_t count, DoneFunction done) {
  DoneFunction due;
  {
    MutexLock lock(&mutex_);
    SequentialWindow& window = *sequential_windows_[static_cast<size_t>(SelectWindow())];
    auto consider = [this](int64_t candidate) -> int32_t {
      mutex_.AssertHeld();
      return ConsiderPrefetch(candidate, OwnPrefetchRange());
    };
    // The objects that hold bytes of the file, the same that
    // ConsiderPrefetch offers: every request counted here is made, and so
    // reported.
    const int64_t file_size = file_size_.load(std::memory_order_relaxed);
    if (file_size > 0 && object_size_ > 0) {
      // With a file size of 250, a shift of 10 and objects of 100 bytes this allows 259 / 100 + 1
      // = 3 objects, starting at -10, 90 and 190; object 3 would start at 290, past the end.
      count = std::min(count, (file_size + alignment_shift_ - 1) / object_size_ + 1);
    }
    // Completions may be reported while the requests go out (an object that
    // is already cached completes inside the prefetch range function).  They
    // count from here on, and the done function is armed only once the
    // number of requests is known, so that it fires exactly once.
    prefetch_done_target_ = -1;
    prefetch_done_cb_ = std::move(done);
    // Completions are counted over the detector's whole life, so the target is set relative to the
    // count at this point. Completions of earlier prefetches that arrive from here on count
    // towards it too.
    const int64_t base = prefetch_done_count_;
    int64_t requests = 0;
    try {
      for (int64_t object = 0; object < count;) {
        // One call may cover several objects: a result of 3 moves ahead by 3 yet counts as one
        // request. A result of 0 still advances by 1, so the loop ends.
        const int32_t step = std::max(window.ConsiderPrefetch(object, consider), 1);
        requests += 1;
        object += step;
      }
    } catch (...) {
      // The caller learns of the failure from the exception.
      prefetch_done_cb_ = nullptr;
      throw;
    }
    prefetch_done_target_ = base + requests;
    // Holds when enough completions arrived during the loop, or when count was 0 or less and no
    // request was made.
    if (prefetch_done_count_ >= prefetch_done_target_) {
      prefetch_done_target_ = -1;
      due = std::move(prefetch_done_cb_);
      // A moved-from std::function may still hold a target, so it is cleared explicitly.
      prefetch_done_cb_ = nullptr;
    }
  }
  // Runs with the mutex free, so the done function may call locking operations, PrefetchObjects
  // included.
  if (due) due();
}

PatternDetector::DoneFunction PatternDetector::CountPrefetchDone(int64_t offset) {
  const int64_t object = (offset + alignment_shift_) / object_size_;
  prefetch_done_count_ += 1;
  DoneFunction due;
  // The target is -1 while unarmed and the count never drops below 0, so nothing fires during the
  // request loop of PrefetchObjects.
  if (prefetch_done_count_ == prefetch_done_target_ && prefetch_done_cb_) {
    prefetch_done_target_ = -1;
    due = std::move(prefetch_done_cb_);
    prefetch_done_cb_ = nullptr;
  }
  // The first window that recognises the object ends the search, unlike an eviction, which is
  // passed to each window.
  for (const auto& window : sequential_windows_) {
    if (window->PrefetchFinished(object)) break;
  }
  return due;
}

void PatternDetector::PrefetchFinished(int64_t offset) {
  DoneFunction due;
  {
    MutexLock lock(&mutex_);
    due = CountPrefetchDone(offset);
  }
  if (due) due();
}

void PatternDetector::PrefetchFinishedUnlocked(int64_t offset) {
  // The caller runs inside the prefetch range function, under the mutex.
  mutex_.AssertHeld();
  const DoneFunction due = CountPrefetchDone(offset);
  if (due) due();
}

void PatternDetector::PrefetchedObjectEvicted(int64_t offset) {
  MutexLock lock(&mutex_);
  const int64_t object = (offset + alignment_shift_) / object_size_;
  for (const auto& window : sequential_windows_) {
    window->PrefetchedObjectEvicted(object);
  }
}

DetectorIoMode PatternDetector::GetIoMode() {
  MutexLock lock(&mutex_);
  return io_mode_.load(std::memory_order_relaxed);
}

int64_t PatternDetector::GetObjectSize() {
  MutexLock lock(&mutex_);
  return object_size_;
}

Range PatternDetector::GetObjectRange(int64_t offset, int64_t size) {
  MutexLock lock(&mutex_);
  // With objects of 100 bytes, offset 250 and size 100 give first object 2 and a count of 349 /
  // 100 + 1 - 2 = 2. The object size has to be set by then, as it is the divisor.
  const int64_t first = offset / object_size_;
  return Range(first, (offset + size - 1) / object_size_ + 1 - first);
}

int64_t PatternDetector::ToAlignedOffset(int64_t offset) {
  MutexLock lock(&mutex_);
  return offset + alignment_shift_;
}

int64_t PatternDetector::FromAlignedOffset(int64_t offset) {
  MutexLock lock(&mutex_);
  return offset - alignment_shift_;
}

}  // namespace velmora
