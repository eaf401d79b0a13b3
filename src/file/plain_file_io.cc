// The plain file's data path: reads and writes cut at segment boundaries and
// handed to the segments piece by piece, the detectors told and asked what to
// prefetch, implicit locks around the I/O, the lost-lock policy, and the two
// detectors' prefetch entry points (see plain_file.h).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <expected>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async_io/wait_on_callbacks.h"
#include "base/exceptions.h"
#include "base/process.h"
#include "base/system.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/advisory_lock_manager.h"
#include "file/call_on_destruct.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "file/plain_file.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

namespace {

// A read's count travels as a 32-bit int to the caller and its completion.
constexpr int64_t kMaxReadBytes = std::numeric_limits<int32_t>::max();
// How long an I/O blocked by lost locks waits between two looks: once the
// locks are lost for good the lock manager answers at once.
constexpr int64_t kLostLockRecheckMs = 1000;

// Set while this thread runs StartPrefetchObject for the classic detector's
// prefetch callback, which holds the detector's mutex: a report made then on
// this thread must not take that mutex again.
thread_local bool t_in_detector_prefetch = false;

// Sets the mark for one StartPrefetchObject and puts back what it found on
// every way out.
class DetectorPrefetchMark {
 public:
  explicit DetectorPrefetchMark(bool from_detector) : previous_(t_in_detector_prefetch) {
    if (from_detector) t_in_detector_prefetch = true;
  }
  ~DetectorPrefetchMark() { t_in_detector_prefetch = previous_; }
  DetectorPrefetchMark(const DetectorPrefetchMark&) = delete;
  DetectorPrefetchMark& operator=(const DetectorPrefetchMark&) = delete;

 private:
  const bool previous_;
};

// One implicit lock of the lock manager, held for one read, write or
// truncate and released when the holder goes.
class IoImplicitLock {
 public:
  explicit IoImplicitLock(AdvisoryLockManager* manager) : manager_(manager) {}
  ~IoImplicitLock() {
    if (lock_ == nullptr) return;
    try {
      manager_->Unlock(*lock_);
    } catch (const VelmoraException& e) {
      // The data service lets the lock lapse at its timeout.
      LOG(WARNING) << "Could not release an implicit lock: " << e.what();
    }
  }
  IoImplicitLock(const IoImplicitLock&) = delete;
  IoImplicitLock& operator=(const IoImplicitLock&) = delete;

  void Take(const Range& range, bool exclusive, bool wait) {
    lock_ = manager_->ImplicitLock(range.Begin(), range.size(), exclusive, wait);
  }
  bool held() const { return lock_ != nullptr; }

 private:
  AdvisoryLockManager* const manager_;
  std::unique_ptr<osd::Lock> lock_;
};

bool IsIoLockingMode(int32_t mode) {
  return mode == pbrpc::IO_NON_BLOCKING || mode == pbrpc::IO_BLOCKING;
}

// The completion of an asynchronous read or write: the first failure, else
// the sum of the pieces.
int CompletionResult(const vl::vector<long>& results) {
  int64_t sum = 0;
  for (const long result : results) {
    if (result < 0) return static_cast<int>(std::max<long>(result, std::numeric_limits<int>::min()));
    sum += result;
  }
  return static_cast<int>(std::min<int64_t>(sum, std::numeric_limits<int>::max()));
}

// The collector of an asynchronous call; null without a completion.
std::shared_ptr<WaitOnCallbacks<long>> MakeIoCollector(const FileIO::IoCallback& io_callback) {
  if (!io_callback) return nullptr;
  return WaitOnCallbacks<long>::Create(
      [io_callback](vl::vector<long> results) { io_callback(CompletionResult(results)); });
}

// What a call that throws after handing pieces out completes with.
long FailureResult(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PosixErrorException& e) {
    return e.posix_errno() > 0 ? -e.posix_errno() : -EIO;
  } catch (...) {
    return -EIO;
  }
}

// A failure of an asynchronous call's segment loop goes to its completion
// only, never also out of the call.  Pieces handed out before it may still
// run into the caller's memory, and a caller that heard of the failure at
// once could not tell that its completion still comes: it would free that
// memory under them and finish the request twice.
void ReportLoopFailure(WaitOnCallbacks<long>& collector) {
  const std::exception_ptr failure = std::current_exception();
  try {
    std::rethrow_exception(failure);
  } catch (const VelmoraException& e) {
    LOG(WARNING) << "An asynchronous read or write failed after it began: " << e.what();
  } catch (...) {
  }
  collector.AddResult(FailureResult(failure));
}

// The read latency the NG detector waits for, delivered on every way out of
// the read.
class ReadLatency {
 public:
  ReadLatency() : handle_(promise_.get_future().share()), start_ns_(GetClock()->GetSteadyTimeNs()) {}
  ~ReadLatency() { promise_.set_value(GetClock()->GetSteadyTimeNs() - start_ns_); }
  ReadLatency(const ReadLatency&) = delete;
  ReadLatency& operator=(const ReadLatency&) = delete;

  const ReadLatencyHandle& handle() const { return handle_; }

 private:
  std::promise<int64_t> promise_;
  const ReadLatencyHandle handle_;
  const int64_t start_ns_;
};

const std::string& WriteLoopMark() {
  static const std::string* const mark = new std::string("FileIO::Write write loop");
  return *mark;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces

PlainFile::FilePiece PlainFile::PieceAt(int64_t offset, int64_t range_end, SegmentFetch fetch) {
  const SegmentLookup found = GetAndFetchSegment(offset, fetch);
  int64_t end = std::numeric_limits<int64_t>::max();
  if (found.segment != nullptr) {
    end = found.segment->segment_range().End();
  } else if (found.next != nullptr) {
    end = found.next->start_offset();
  }
  return FilePiece{found.segment, Range(offset, std::min(end, range_end) - offset)};
}

int64_t PlainFile::CountedPieceBytes(int64_t result, const Range& piece) const {
  if (result < 0 || result >= piece.size()) return result;
  // A segment that read less than the piece while the file goes on (its
  // stripes end early, or know an older size) leaves zeros up to the end of
  // the file.
  const int64_t before_end = logical_file_size_.load(std::memory_order_relaxed) - piece.Begin();
  return std::max(result, std::min(piece.size(), before_end));
}

bool PlainFile::EffectiveDirectIo(bool requested) const {
  return cache_configuration_->GetEffectiveDirectIo(requested);
}

// ---------------------------------------------------------------------------
// Read

int PlainFile::Read(ReadResultView* view, const Range& range, bool direct_requested,
                    const IoCallback& io_callback, uint64_t handle_id, BlockMarkerView* markers) {
  TraceSpan span("PlainFile::read::begin", "PlainFile::read::end");
  CHECK(!no_data_access_) << "!no_data_access_";
  if (range.Begin() < 0 || range.size() < 0 || range.size() > kMaxReadBytes) {
    throw PosixErrorException("Invalid read range " + std::to_string(range.Begin()) + "+" +
                                  std::to_string(range.size()) + " of " + global_file_id_,
                              EINVAL);
  }
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::read_latency);
  // Declared first: the last reference goes after the locks, so that the
  // completion never runs under them.
  std::shared_ptr<WaitOnCallbacks<long>> collector;
  ReaderLock io(&io_mutex_);
  file_definitions::read_size.AddSample(range.size(), 1);
  EnforceLostLockPolicy();
  collector = MakeIoCollector(io_callback);

  IoImplicitLock implicit_lock(lock_manager_);
  const int32_t locking_mode = implicit_locking_mode_.load(std::memory_order_relaxed);
  if (!io_callback && lock_manager_ != nullptr && IsIoLockingMode(locking_mode)) {
    implicit_lock.Take(GetLockRange(range.Begin(), range.size()), /*exclusive=*/false,
                       /*wait=*/locking_mode == pbrpc::IO_BLOCKING);
  }
  // Another client may write under the lock: its data must not come from
  // the cache.
  const bool direct = implicit_lock.held() || EffectiveDirectIo(direct_requested);

  std::optional<ReadLatency> latency;
  AccessPattern pattern = AccessPattern::Random;
  if (!direct) {
    if (pattern_detector_ != nullptr) {
      const SharedIoLockMark held(this);
      pattern = pattern_detector_->RecordRead(range.Begin(), range.size());
    } else {
      latency.emplace();
      PatternDetectorNg::ReadResult detected = pattern_detector_ng_->RecordReadOperation(
          handle_id, range.Begin(), range.size(), latency->handle());
      pattern = detected.pattern;
      if (detected.prefetch.IsValid() && !prefetch_disabled_.load()) {
        StartPrefetch(std::move(detected.prefetch));
      }
    }
  }

  int64_t total = 0;
  try {
    const SegmentFetch fetch{.cache_absent_segments = !direct_requested};
    for (int64_t done = 0; done < range.size();) {
      const FilePiece piece = PieceAt(range.Begin() + done, range.End(), fetch);
      const Range& bytes = piece.range;
      ReadResultView piece_view(view, bytes.Begin() - range.Begin(), bytes.size());
      std::optional<BlockMarkerView> piece_markers;
      if (markers != nullptr) piece_markers.emplace(*markers, Range(done, bytes.size()));
      if (piece.segment == nullptr) {
        piece_view.AddZeros(0, bytes.size());
        const int64_t counted = CountedPieceBytes(0, bytes);
        total += counted;
        if (collector != nullptr) collector->AddResult(counted);
      } else {
        FileSegment::CompletionCallback piece_done;
        if (collector != nullptr) {
          piece_done = [this, collector, bytes, piece_view](int64_t result) mutable {
            const int64_t counted = CountedPieceBytes(result, bytes);
            if (result >= 0 && counted > result) piece_view.AddZeros(result, counted - result);
            collector->AddResult(counted);
          };
        }
        const int64_t result =
            piece.segment->Read(bytes, &piece_view, direct, std::move(piece_done), pattern,
                                piece_markers ? &*piece_markers : nullptr);
        const int64_t counted = CountedPieceBytes(result, bytes);
        if (collector == nullptr && result >= 0 && counted > result) {
          piece_view.AddZeros(result, counted - result);
        }
        total += counted;
      }
      done += bytes.size();
    }
  } catch (...) {
    if (collector == nullptr) throw;
    ReportLoopFailure(*collector);
    return 0;
  }
  return static_cast<int>(std::min<int64_t>(total, kMaxReadBytes));
}

// ---------------------------------------------------------------------------
// Write

void PlainFile::CheckQuota(const Range& range) {
  const RpcRetryMode mode = GetCurrentRpcRetryMode();
  if (mode != RpcRetryMode::kForeverUnlessFull && mode != RpcRetryMode::kInteractive &&
      mode != RpcRetryMode::kNever) {
    return;
  }
  if (logical_file_size_.load(std::memory_order_relaxed) >= range.End()) return;
  if (credentials_->GetAccessMode() != pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND) return;
  throw PosixErrorException("Out of quota", EDQUOT);
}

bool PlainFile::WriteHitsPartiallyLockedBlock(const Range& range) {
  if (lock_manager_ == nullptr) return false;
  if (mixed_file_layout_.load()) return CheckIfFirstOrLastSegmentBlockPartiallyLocked(range);
  return lock_manager_->CheckIfBlockIsPartiallyLocked(
      range.Begin(), range.size(), file_storage_descriptor_->on_disk_format().block_size_bytes());
}

int64_t PlainFile::Write(const char* data, const Range& range, bool sync_requested,
                         bool direct_requested, const IoCallback& io_callback, bool deallocate,
                         bool /*drop_special_capabilities*/,
                         const std::optional<int64_t>& passthrough_value, uint64_t handle_id) {
  CHECK(!no_data_access_) << "!no_data_access_";
  if (range.Begin() < 0 || range.size() < 0 || (data == nullptr && !deallocate && range.size() > 0)) {
    throw PosixErrorException("Invalid write of " + std::to_string(range.size()) + " bytes at " +
                                  std::to_string(range.Begin()) + (data == nullptr ? " without data" : "") +
                                  " to " + global_file_id_,
                              EINVAL);
  }
  TraceSpan span("FileIO::Write::begin", "FileIO::Write::end");
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::write_latency);
  file_definitions::write_size.AddSample(range.size(), 1);
  CheckQuota(range);

  // Declared first: the last reference goes after the locks.
  std::shared_ptr<WaitOnCallbacks<long>> collector;
  IoImplicitLock implicit_lock(lock_manager_);
  const int32_t locking_mode = implicit_locking_mode_.load(std::memory_order_relaxed);
  if (!io_callback && lock_manager_ != nullptr &&
      (IsIoLockingMode(locking_mode) ||
       (locking_mode == pbrpc::NO_LOCKING && WriteHitsPartiallyLockedBlock(range)))) {
    // A block that another lock owner may write in part must not be
    // written back whole from this cache: take it for this write.
    implicit_lock.Take(GetLockRange(range.Begin(), range.size()), /*exclusive=*/true,
                       /*wait=*/locking_mode != pbrpc::IO_NON_BLOCKING);
    // Outside the I/O lock: it flushes.
    PostLockHandler();
  }

  ReaderLock io(&io_mutex_);
  modification_time_ns_.store(GetClock()->GetSystemTimeNs());
  // Asked before this write is recorded.
  const bool sync = sync_requested || ClassifyWriteSync() == 2;
  const bool direct = implicit_lock.held() || EffectiveDirectIo(direct_requested);
  written_since_flush_.store(true);
  if (!sync) {
    all_writes_synced_.store(false);
    file_definitions::write_operations.Increment();
  } else if (sync_requested) {
    file_definitions::write_operations_sync.Increment();
  } else {
    file_definitions::write_operations_sync_effective.Increment();
  }
  EnforceLostLockPolicy();
  collector = MakeIoCollector(io_callback);
  span.Annotate("mark", WriteLoopMark());

  const AccessPattern pattern =
      pattern_detector_ != nullptr
          ? pattern_detector_->RecordWrite(range.Begin(), range.size(), direct)
          : pattern_detector_ng_->RecordWriteOperation(handle_id, range.Begin(), range.size(), direct);

  try {
    const SegmentFetch fetch{.allocate_segment = !deallocate, .truncate_new_segment = true};
    for (int64_t done = 0; done < range.size();) {
      const FilePiece piece = PieceAt(range.Begin() + done, range.End(), fetch);
      const Range& bytes = piece.range;
      // Only a release may meet a range without segment: a write creates
      // its segment.
      CHECK(piece.segment != nullptr || deallocate) << "deallocate" << bytes;
      if (piece.segment != nullptr) {
        FileSegment::CompletionCallback piece_done;
        if (collector != nullptr) {
          piece_done = [collector](int64_t result) {
            collector->AddResult(static_cast<long>(std::clamp<int64_t>(
                result, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
          };
        }
        piece.segment->Write(bytes, deallocate ? nullptr : data + done, sync, direct,
                             std::move(piece_done), deallocate, passthrough_value, pattern);
      }
      done += bytes.size();
    }
  } catch (...) {
    if (collector == nullptr) throw;
    ReportLoopFailure(*collector);
    return 0;
  }
  MarkModifiedNow();
  if (!direct) UpdateWriteSyncGauges();
  return range.size();
}

int32_t PlainFile::ClassifyWriteSync() {
  return pattern_detector_ != nullptr ? pattern_detector_->ClassifyWriteSync()
                                      : pattern_detector_ng_->ClassifyByAverage();
}

void PlainFile::UpdateWriteSyncGauges() {
  const int32_t classification = ClassifyWriteSync();
  // Every write asks; the classification rarely changes.
  if (classification == write_sync_pattern_.load(std::memory_order_relaxed)) return;
  MutexLock lock(&file_size_mutex_);
  const int32_t stored = write_sync_pattern_.load(std::memory_order_relaxed);
  if (classification == stored) return;
  WriteSyncGauge(stored).DecrementBy(1);
  WriteSyncGauge(classification).IncrementBy(1);
  if (classification == 1) {
    cache_configuration_->SetSyncPatternDetected(false);
  } else if (classification == 2 && !has_ec_segments_.load()) {
    // Coded writes are never forced synchronous by the detected pattern.
    cache_configuration_->SetSyncPatternDetected(true);
  }
  write_sync_pattern_.store(classification, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Lost locks

void PlainFile::EnforceLostLockPolicy() {
  if (lock_manager_ == nullptr) return;
  while (lock_manager_->WaitForLockRenewal()) {
    const int32_t behavior = lost_lock_behavior_.load();
    switch (behavior) {
      case pbrpc::LOST_LOCK_IO_ERROR:
        throw VelmoraException("Lost lock for file " + global_file_id_);
      case pbrpc::LOST_LOCK_BLOCK_IO:
        if (OperationContext::IsCurrentCanceled()) {
          throw PosixErrorException("Operation interrupted " + global_file_id_, EINTR);
        }
        SleepForMilliseconds(kLostLockRecheckMs);
        break;
      case pbrpc::LOST_LOCK_KILL_APPLICATION:
        KillApplicationForLostLock();
        throw VelmoraException("Lost lock for file " + global_file_id_);
      default:
        throw VelmoraException("Unknown lost lock behavior: " + std::to_string(behavior));
    }
  }
}

void PlainFile::KillApplicationForLostLock() {
  const OperationContext* context = OperationContext::GetCurrent();
  if (context == nullptr) {
    LOG(WARNING) << "Cannot kill application because it is unknown";
    return;
  }
  const std::optional<int32_t> pid = context->pid();
  if (!pid.has_value() || *pid == -1) return;
  // The program's name only: its arguments may carry secrets.
  const std::string name = GetProcessName(*pid);
  if (KillProcess(*pid) != 0) return;
  LOG(WARNING) << "Killed application " << name << " (" << *pid << ") due to a lost lock "
               << "according to the IO policy";
}

// ---------------------------------------------------------------------------
// Prefetch

bool PlainFile::InDetectorPrefetch() { return t_in_detector_prefetch; }

int64_t PlainFile::StartPrefetchObject(const Range& range, bool from_detector) {
  // Outlives everything below: a report made while the last reference goes
  // still sees it.
  const DetectorPrefetchMark mark(from_detector);
  try {
    PatternDetector* const detector = pattern_detector_.get();
    const int64_t offset = range.Begin();
    // One report per request, once every piece completed: the detector
    // counts reports against the requests it made.
    auto report = std::make_shared<CallOnDestruct>([detector, offset] {
      if (detector == nullptr) return;
      if (t_in_detector_prefetch) {
        detector->PrefetchFinishedUnlocked(offset);
      } else {
        detector->PrefetchFinished(offset);
      }
    });
    int64_t started = 0;
    const SegmentFetch fetch{.cache_absent_segments = true};
    for (int64_t done = 0; done < range.size();) {
      const FilePiece piece = PieceAt(range.Begin() + done, range.End(), fetch);
      if (piece.segment != nullptr) {
        started += piece.segment->Prefetch(piece.range, [report](int64_t) {});
      }
      done += piece.range.size();
    }
    return started;
  } catch (const VelmoraException& e) {
    LOG(WARNING) << "Failed to prefetch data for " << global_file_id_ << ": " << e.what();
    return 0;
  }
}

void PlainFile::StartPrefetch(PrefetchOperation::Range operation) {
  try {
    const Range range = operation.GetRelativeRange();
    const SegmentFetch fetch{.cache_absent_segments = true};
    for (int64_t done = 0; done < range.size();) {
      const FilePiece piece = PieceAt(range.Begin() + done, range.End(), fetch);
      const Range& bytes = piece.range;
      done += bytes.size();
      if (piece.segment == nullptr) continue;
      std::expected<PrefetchOperation::Range, std::string> sub = operation.ForSubRange(
          Range(bytes.Begin() - piece.segment->start_offset(), bytes.size()), bytes);
      if (!sub) {
        operation.Fail(sub.error());
        continue;
      }
      piece.segment->Prefetch(std::move(*sub));
    }
  } catch (const VelmoraException& e) {
    LOG(WARNING) << "Failed to prefetch data for " << global_file_id_ << ": " << e.what();
  }
}

// ---------------------------------------------------------------------------
// Dirty data

int64_t PlainFile::ReadDirtyAndDiscard(const Range& range, ReadResultView* view, BlockMarker* marker) {
  WriterLock io(&io_mutex_);
  int64_t covered = 0;
  const SegmentFetch fetch{.cache_absent_segments = true};
  for (int64_t done = 0; done < range.size();) {
    const FilePiece piece = PieceAt(range.Begin() + done, range.End(), fetch);
    const Range& bytes = piece.range;
    if (piece.segment == nullptr) {
      covered += bytes.size();
    } else {
      ReadResultView piece_view(view, bytes.Begin() - range.Begin(), bytes.size());
      std::optional<BlockMarkerView> piece_marker;
      if (marker != nullptr) piece_marker.emplace(marker, Range(done, bytes.size()));
      covered += piece.segment->ReadDirtyAndDiscard(bytes, &piece_view,
                                                    piece_marker ? &*piece_marker : nullptr);
    }
    done += bytes.size();
  }
  return covered;
}

}  // namespace velmora
