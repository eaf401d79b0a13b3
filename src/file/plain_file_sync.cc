// The plain file's operations besides read and write that reach its data:
// truncate, sync, flush, freeze, size polling and validation, deletion, the
// erasure-coding forwarders and the preopen prefetch (see plain_file.h).
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "base/vl_vector.h"
#include "cache/cache_configuration.h"
#include "cache/prefetch_operation.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/advisory_lock_manager.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "file/plain_file.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

namespace {

// Runs `operation` on every segment as one task of the "segments" pool each,
// with the caller's operation context; rethrows the first failure once all
// ended.  The caller holds the segments lock.
template <typename Segments, typename Operation>
void ForEachSegmentInParallel(const Segments& segments, const char* task_name, Operation operation,
                              FileSegment* skip = nullptr) {
  // Each task gets the raw segment pointer and its own copy of `operation`. The pointers stay
  // valid because Join() returns only after the tasks have ended, while the caller's segments lock
  // is still held.
  TaskGroupWithException group(SegmentsExecutor(), OperationContext::GetCurrent());
  for (const auto& segment : segments) {
    FileSegment* const target = segment.get();
    // With the default null `skip` no segment is left out; Truncate passes the one it has already
    // cut.
    if (target == skip) continue;
    group.Add(task_name, [target, operation] { operation(target); });
  }
  group.Join();
}

vl::vector<int> StripeList(const std::vector<int32_t>& stripes) {
  return vl::vector<int>(stripes.begin(), stripes.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Truncate, sync, flush, freeze

void PlainFile::Truncate(int64_t new_size, int64_t truncate_epoch) {
  CHECK(!no_data_access_) << "!no_data_access_";
  if (new_size < 0) {
    throw PosixErrorException("Invalid file size " + std::to_string(new_size) + " for " + global_file_id_,
                              EINVAL);
  }
  // Taken before the segments lock, as in the other methods that need both; keep that order, or
  // two calls could deadlock.
  WriterLock io(&io_mutex_);
  EnforceLostLockPolicy();
  // The time and the written flag are set before any segment is touched, so a truncate that fails
  // halfway still makes the next Flush do its work.
  modification_time_ns_.store(GetClock()->GetSystemTimeNs());
  written_since_flush_.store(true);

  std::unique_ptr<osd::Lock> implicit_lock;
  const int32_t locking_mode = implicit_locking_mode_.load();
  if (lock_manager_ != nullptr &&
      (locking_mode == pbrpc::IO_NON_BLOCKING || locking_mode == pbrpc::IO_BLOCKING)) {
    // The range 0, -1 covers the whole file. IO_BLOCKING waits for a conflicting lock,
    // IO_NON_BLOCKING does not.
    implicit_lock = lock_manager_->ImplicitLock(0, -1, /*exclusive=*/true,
                                                /*wait=*/locking_mode == pbrpc::IO_BLOCKING);
  }
  // Released before the I/O lock, also on a failure.
  ScopeExit unlock([&] {
    if (implicit_lock == nullptr) return;
    // This may run while an I/O failure unwinds the stack, where a second exception escaping would
    // end the process, so a failed unlock is only logged.
    try {
      lock_manager_->Unlock(*implicit_lock);
    } catch (const VelmoraException& e) {
      LOG(WARNING) << "Could not release the implicit lock of a truncate of " << global_file_id_ << ": "
                   << e.what();
    }
  });

  // The segment of the new end first: it may not exist yet.
  FileSegment* const new_eof_segment =
      GetAndFetchSegment(new_size > 0 ? new_size - 1 : 0, SegmentFetch{.allocate_segment = true}).segment;
  // The lookup uses the last byte kept, not the size. With segments of 262144 bytes, a new size of
  // 262144 looks up offset 262143 and stays in the first segment instead of allocating an empty
  // second one; size 0 looks up offset 0.
  CHECK(new_eof_segment != nullptr) << "new_eof_segment != nullptr";
  // Done alone on the calling thread: if it throws, no other segment has been cut yet.
  new_eof_segment->Truncate(new_size, truncate_epoch);
  {
    ReaderLock segments(&segments_mutex_);
    // Every segment gets the same file-wide size and clamps it to its own range. Truncating to
    // 786442 with segments of 262144 bytes leaves 10 bytes in the fourth and 262144 in each of the
    // first three.
    ForEachSegmentInParallel(
        segments_.segments(), "FileSegment::Truncate",
        [new_size, truncate_epoch](FileSegment* segment) { segment->Truncate(new_size, truncate_epoch); },
        new_eof_segment);
  }
  // Reached only when every segment was cut, so a failed truncate pushes no size. `true` waits for
  // the push.
  file_size_updater_->FlushFileSize(true);
}

void PlainFile::Sync(bool data_only) {
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::sync_latency);
  WriterLock io(&io_mutex_);
  EnforceLostLockPolicy();
  // One of the two detectors must exist: when the first is null, the second is used without a
  // check.
  if (pattern_detector_ != nullptr) {
    pattern_detector_->RecordSync();
  } else {
    pattern_detector_ng_->RecordSyncOperation();
  }
  // The flag is still set when only synchronous writes came since the last sync; the segments are
  // then skipped, but the size may still have to be pushed below.
  if (!all_writes_synced_.load()) {
    ReaderLock segments(&segments_mutex_);
    ForEachSegmentInParallel(segments_.segments(), "FileSegment::Sync",
                             [](FileSegment* segment) { segment->Sync(); });
  }
  const int32_t fsync_behavior = fsync_behavior_.load();
  // Under AS_REQUESTED, fsync pushes the size and fdatasync (`data_only`) does not; ENABLE_ALWAYS
  // pushes for both, and any other value for neither.
  if (fsync_behavior == pbrpc::ENABLE_ALWAYS || (fsync_behavior == pbrpc::AS_REQUESTED && !data_only)) {
    file_size_updater_->FlushFileSize(true);
  }
  // Set last, so that a failed segment sync or size push leaves the flag as it was and the next
  // Sync tries again.
  all_writes_synced_.store(true);
}

void PlainFile::Flush(bool wait_for_size_update) {
  // With nothing written, the segments and the I/O lock are left alone; a caller that wants the
  // size stored still gets a waiting push.
  if (!written_since_flush_.load()) {
    if (wait_for_size_update) file_size_updater_->FlushFileSize(true);
    return;
  }
  WriterLock io(&io_mutex_);
  EnforceLostLockPolicy();
  try {
    // This lock ends with the try block, before a handler runs, which lets
    // DiscardCachedDataOfEverySegment() take it again.
    ReaderLock segments(&segments_mutex_);
    ForEachSegmentInParallel(segments_.segments(), "FileSegment::Flush",
                             [](FileSegment* segment) { segment->Flush(); });
  } catch (const ErrorResponseException& e) {
    // A wrong frozen state goes straight to the caller, without a size push. As on every failure
    // here, written_since_flush_ stays set, so a later Flush does not take the short way out.
    if (e.error_type() == pbrpc::FILE_IS_FROZEN || e.error_type() == pbrpc::FILE_IS_NOT_FROZEN) throw;
    // The data service no longer holds our locks: what we did not write
    // under them must not be written later, after someone else's.
    if (e.error_type() == pbrpc::LOST_LOCK) DiscardCachedDataOfEverySegment();
    FlushFileSizeAfterFailure(wait_for_size_update);
    throw;
  } catch (const PosixErrorException&) {
    FlushFileSizeAfterFailure(wait_for_size_update);
    throw;
  } catch (const VelmoraException& e) {
    // An exception without an error type shows a lost lock only by its text. Rewording that
    // message where it is thrown would stop the discard here. The more specific handlers must stay
    // above this one, which would catch their types too.
    if (std::string_view(e.what()).find("Lost lock") != std::string_view::npos) {
      DiscardCachedDataOfEverySegment();
    }
    FlushFileSizeAfterFailure(wait_for_size_update);
    throw;
  }
  file_size_updater_->FlushFileSize(wait_for_size_update);
  // Cleared only after both the segments and the size push succeeded.
  written_since_flush_.store(false);
}

// Takes the segments lock itself, so the caller must not hold it.
void PlainFile::DiscardCachedDataOfEverySegment() {
  ReaderLock segments(&segments_mutex_);
  for (const auto& segment : segments_.segments()) segment->DiscardCaches();
}

// Called inside Flush's handlers. An exception caught in here is finished on return, so the bare
// `throw` that follows there still rethrows the flush's own failure.
void PlainFile::FlushFileSizeAfterFailure(bool wait_for_size_update) {
  // The flush's own failure is what the caller hears of.
  try {
    file_size_updater_->FlushFileSize(wait_for_size_update);
  } catch (const VelmoraException& e) {
    LOG(WARNING) << "Could not push the size of " << global_file_id_ << " after a failed flush: " << e.what();
  }
}

void PlainFile::Freeze() {
  WriterLock io(&io_mutex_);
  EnforceLostLockPolicy();
  ReaderLock segments(&segments_mutex_);
  // Segments are frozen one by one in order; the first failure passes on and the later segments
  // are not asked.
  for (const auto& segment : segments_.segments()) segment->Freeze();
}

// ---------------------------------------------------------------------------
// Sizes, deletion, small operations

void PlainFile::PollFileSizeFromStorage() {
  // A poll the limiter turns down is not counted in the metric either.
  if (!poll_limiter_.ShouldPoll()) return;
  file_definitions::poll_file_size.Increment();
  // A stat call waits for this poll: one attempt per storage call.
  ScopedRpcRetryMode retry_mode(RpcRetryMode::kNever, /*force=*/false);
  try {
    ReaderLock segments(&segments_mutex_);
    // A single segment is polled on the calling thread, without a task group; a file with no
    // segments polls nothing.
    if (segments_.size() == 1) {
      segments_.at(0)->UpdateFileSizeFromStorage();
    } else if (segments_.size() > 1) {
      ForEachSegmentInParallel(segments_.segments(), "FileSegment::UpdateFileSizeFromStorage",
                               [](FileSegment* segment) { segment->UpdateFileSizeFromStorage(); });
    }
  } catch (const VelmoraException&) {
    LOG(INFO) << "Could not poll file size of " << global_file_id_ << ". Will be retried";
    file_definitions::poll_file_size_failed.Increment();
  }
}

int64_t PlainFile::ValidateFileSize() {
  WriterLock io(&io_mutex_);
  {
    ReaderLock segments(&segments_mutex_);
    for (const auto& segment : segments_.segments()) segment->ValidateFileSize();
  }
  file_size_updater_->FlushFileSize(true);
  // Read after validation and the push, so the result includes what the segments reported to the
  // updater.
  return file_size_updater_->GetPendingFileSizeRecord().logical_size_in_bytes();
}

// Needs only the segments lock, not the I/O lock. All segments share one delete limiter.
void PlainFile::DeleteFileData() {
  ReaderLock segments(&segments_mutex_);
  for (const auto& segment : segments_.segments()) segment->DeleteFile(osd_client_factory_, delete_limiter_);
}

int64_t PlainFile::SetModificationTime(int64_t mtime_ns) {
  // The exchange makes swapping and reading the old value one step: setting 1000 and then 2000
  // returns 1000 from the second call.
  const int64_t previous = modification_time_ns_.exchange(mtime_ns);
  file_size_updater_->SetMtime(mtime_ns);
  return previous;
}

int64_t PlainFile::GetObjectSize() {
  // Segments of a mixed layout carry their own formats, so no single object size holds for the
  // file. Otherwise the first segment answers for all.
  if (mixed_file_layout_.load()) {
    throw PosixErrorException("GetObjectSize not supported on mixed file layout file " + global_file_id_,
                              EOPNOTSUPP);
  }
  ReaderLock segments(&segments_mutex_);
  THROW_UNLESS(!segments_.empty(), global_file_id_);
  return segments_.at(0)->object_size();
}

void PlainFile::ForgetStreamsOf(uint64_t stream_owner_id) {
  if (pattern_detector_ng_ != nullptr) pattern_detector_ng_->RemoveStreamsOfId(stream_owner_id);
}

// ---------------------------------------------------------------------------
// Erasure-coding maintenance

FileSegment* PlainFile::MaintenanceSegment(int64_t segment_start_offset) {
  // Never answered from the cached layout: an administrator names a
  // segment the file may not have heard of yet.
  return GetAndFetchSegment(segment_start_offset, SegmentFetch{}).segment;
}

void PlainFile::CatchUpAll() {
  ReaderLock segments(&segments_mutex_);
  for (const auto& segment : segments_.segments()) {
    // Replicated segments have to be skipped, as CatchUp throws on them.
    if (segment->IsErasureCoded()) segment->CatchUp({});
  }
}

void PlainFile::CatchUp(int64_t segment_start_offset, const std::vector<int32_t>& stripes) {
  CHECK(!no_data_access_) << "!no_data_access_";
  // A missing segment is silently ignored, as in the other repair calls below; only
  // GetRebuildState treats it as an error, having no state to fill in.
  if (FileSegment* segment = MaintenanceSegment(segment_start_offset)) segment->CatchUp(StripeList(stripes));
}

void PlainFile::GetRebuildState(int64_t segment_start_offset, jni::EcRebuildState* state) {
  FileSegment* const segment = MaintenanceSegment(segment_start_offset);
  if (segment == nullptr) {
    throw VelmoraException("GetRebuildState: Reqested segment_start_offset" + std::to_string(segment_start_offset) +
                           " does not exist on file " + global_file_id_);
  }
  segment->GetRebuildState(state);
}

void PlainFile::RebuildObject(int64_t segment_start_offset, int64_t object_number,
                              const std::vector<int32_t>& stripes) {
  CHECK(!no_data_access_) << "!no_data_access_";
  if (FileSegment* segment = MaintenanceSegment(segment_start_offset)) {
    segment->RebuildObject(object_number, StripeList(stripes));
  }
}

void PlainFile::RebuildStripes(int64_t segment_start_offset, const std::vector<int32_t>& stripes) {
  CHECK(!no_data_access_) << "!no_data_access_";
  if (FileSegment* segment = MaintenanceSegment(segment_start_offset)) {
    segment->RebuildStripes(StripeList(stripes));
  }
}

int PlainFile::ConvertEcEncryption(int64_t segment_start_offset) {
  CHECK(!no_data_access_) << "!no_data_access_";
  FileSegment* const segment = MaintenanceSegment(segment_start_offset);
  // 0 means either that no segment exists at the offset or that the segment's conversion returned
  // false.
  return segment != nullptr && segment->ConvertEcEncryption() ? 1 : 0;
}

void PlainFile::CheckConsistencyAndRepair(int64_t segment_start_offset) {
  CHECK(!no_data_access_) << "!no_data_access_";
  FileSegment* const segment = MaintenanceSegment(segment_start_offset);
  if (segment == nullptr) return;
  pbrpc::FileAccessCapability capability;
  pbrpc::FileLayout layout;
  credentials_->GetCapabilityAndLayout(&capability, &layout);
  vl::vector<int64_t> versions;
  for (const pbrpc::Segment& layout_segment : layout.segment()) {
    // Versions are collected only on an exact match, so the caller must pass the segment's start,
    // not an offset inside it. Three stripes with versions 10, 11 and 12 give the list 10 11 12 in
    // layout order.
    if (layout_segment.start_offset() != segment_start_offset) continue;
    for (const pbrpc::ReplicaSet& stripe : layout_segment.stripe()) versions.push_back(stripe.version());
  }
  segment->CheckConsistencyAndRepair(ctime_at_open_s_.load(), versions);
}

// ---------------------------------------------------------------------------
// Preopen prefetch

void PlainFile::PreopenPrefetch(std::function<void()> prefetch_done) {
  // The newer detector measures the preopen prefetch in bytes, the classic one below in objects;
  // each has its own tunable, and zero or less turns it off.
  if (pattern_detector_ng_ != nullptr) {
    if (prefetch_disabled_.load()) return;
    const int64_t bytes = file_definitions::prefetch_size_on_preopen.Get();
    if (bytes <= 0) return;
    auto operation = std::make_shared<PrefetchOperation>(0, bytes);
    // The first read's stream takes the operation over.
    pattern_detector_ng_->SetInitialPrefetch(operation);
    ReaderLock io(&io_mutex_);
    StartPrefetch(operation->CreateRange());
    return;
  }
  const int32_t objects = file_definitions::prefetch_on_preopen.Get();
  if (objects <= 0) {
    pattern_detector_->SelectWindowLocked();
    return;
  }
  // The detector's mutex comes after the I/O lock, as on every path: its
  // prefetch callback uses this hold.
  ReaderLock io(&io_mutex_);
  const SharedIoLockMark held(this);
  try {
    // The prefetch is only a help for later reads, so its failure is logged and does not reach the
    // caller.
    pattern_detector_->PrefetchObjects(objects, std::move(prefetch_done));
  } catch (const VelmoraException& e) {
    LOG(WARNING) << "Failed to prefetch data for " << global_file_id_ << ": " << e.what();
  }
}

}  // namespace velmora
