// The plain file's opens: the size established from the storage services and
// checked against the metadata service, the repair of segments that missed a
// truncate, the detector hook-up and the file-name rules of prefetching (see
// plain_file.h).
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_holder.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "util/open_file_table_info.h"
#include "util/trace.h"

namespace velmora {

namespace {

constexpr int64_t kOpenNsPerS = 1'000'000'000;

// A service's time in seconds (a user may set any) as nanoseconds, held at
// the ends of the range where they do not fit.
int64_t ServiceSecondsToNs(int64_t seconds) {
  int64_t ns;
  if (__builtin_mul_overflow(seconds, kOpenNsPerS, &ns)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}
// What the end-of-file prefetch of an archive reads: its last MiB, where
// archive formats keep their directory.
constexpr int64_t kEndOfFilePrefetchBytes = 1'048'576;

// Whether `name` ends with one of the comma-separated entries of `list`.
// An empty entry (a trailing comma) matches nothing.
bool NameEndsWithAnyOf(const std::string& name, const std::string& list) {
  for (const std::string& extension : SplitString(list, ",", /*skip_empty=*/true)) {
    if (name.size() >= extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

void PlainFile::Open(int32_t flags, const pbrpc::openResponse& open_response, bool may_retry_open,
                     const std::shared_ptr<OpenFileInfo>& open_file_info, bool prefetch_on_open,
                     std::function<void()> prefetch_done) {
  {
    WriterLock lock(&segments_mutex_);
    OpenLocked(flags, open_response, may_retry_open, /*size_known=*/false, open_file_info);
  }
  // Outside the segments lock: the prefetch looks segments up.
  if (prefetch_on_open) PreopenPrefetch(std::move(prefetch_done));
}

void PlainFile::OpenWithFileSizeRecord(int32_t flags, const pbrpc::openResponse& open_response,
                                       const FileSizeRecord& record,
                                       const std::shared_ptr<OpenFileInfo>& open_file_info) {
  WriterLock lock(&segments_mutex_);
  file_size_updater_->RecordFileSize(record,
                                     ServiceSecondsToNs(open_response.stat().posix_attrs().mtime_s()));
  for (const auto& segment : segments_.segments()) {
    segment->SetLocalFileSize(record.logical_size_in_bytes(), record.truncate_epoch());
  }
  OpenLocked(flags, open_response, /*may_retry_open=*/false, /*size_known=*/true, open_file_info);
}

void PlainFile::OpenLocked(int32_t flags, const pbrpc::openResponse& open_response,
                           bool may_retry_open, bool size_known,
                           const std::shared_ptr<OpenFileInfo>& open_file_info) {
  TraceSpan span("PlainFile::Open::begin", "PlainFile::Open::end");
  {
    MutexLock lock(&close_mutex_);
    closing_ = false;
  }
  ctime_at_open_s_.store(open_response.stat().posix_attrs().ctime_s());
  const bool writable = open_response.file_storage_descriptor().access_capability().access_mode() !=
                        pbrpc::FileAccessCapability::READ_ONLY;
  if (open_response.has_encryption_context() && open_file_info != nullptr) {
    open_file_info->SetEncryptionContext(open_response.encryption_context());
  }
  {
    MutexLock lock(&file_size_mutex_);
    if (!writable_ && writable) {
      writable_ = true;
      for (const auto& segment : segments_.segments()) segment->SetWriteable();
    }
  }
  THROW_UNLESS(!segments_.empty(), global_file_id_);
  THROW_UNLESS(open_response.file_storage_descriptor().file_layout().segment_size() > 0,
               global_file_id_);

  const pbrpc::IoPolicy& policy = open_response.effective_io_policy();
  prefetch_disabled_.store(policy.has_enable_prefetching() && !policy.enable_prefetching());
  HookUpDetector(flags, open_response, open_file_info);

  // Quorum reads serve files read by one client at a time; a writer, an
  // explicitly low priority, direct I/O or a file read without prefetch
  // does without them.
  const bool write_access = (flags & pbrpc::SYSTEM_V_FCNTL_H_ACCESS_BITMASK) != 0;
  if (write_access || (policy.has_io_priority_override() && policy.io_priority_override() < 0) ||
      (policy.has_direct_io() && policy.direct_io() == pbrpc::ENABLE_ALWAYS) ||
      prefetch_disabled_.load()) {
    cache_configuration_->DisableQuorumReads();
  }

  if (open_response.file_was_created()) {
    // A new file has one segment and no data on any storage service yet.
    THROW_UNLESS(segments_.size() == 1, "A created file " << global_file_id_ << " has "
                                                          << segments_.size() << " segments");
    for (const auto& segment : segments_.segments()) segment->SetFileHasJustBeenCreated();
  } else if (!size_known) {
    InitializeFileSize(flags, open_response, may_retry_open, writable);
  }

  implicit_locking_mode_.store(policy.implicit_locking_mode());
  if (policy.has_fsync_behavior()) fsync_behavior_.store(policy.fsync_behavior());

  const int64_t mtime_ns = ServiceSecondsToNs(open_response.stat().posix_attrs().mtime_s());
  file_size_updater_->RecordFileSize(FileSizeRecordFromOpenResponse(open_response), mtime_ns);
  FileSizeRecord record = EndOfFileRecord();
  if (!open_response.file_was_created()) {
    ReaderLock lock(&allocated_bytes_mutex_);
    MaybeUpdateFileSizeWithAllocatedBytes(&record);
  }
  file_size_updater_->RecordFileSize(record, mtime_ns);
  AbsorbFileSizeRecord(record);
}

void PlainFile::HookUpDetector(int32_t flags, const pbrpc::openResponse& open_response,
                               const std::shared_ptr<OpenFileInfo>& open_file_info) {
  if (pattern_detector_ng_ != nullptr) {
    if (open_file_info != nullptr) open_file_info->SetPatternDetector(pattern_detector_ng_);
    return;
  }
  pattern_detector_->SetOpenFileInfo(open_file_info);
  if (prefetch_disabled_.load()) {
    pattern_detector_->DisablePrefetch();
  } else if ((flags & pbrpc::SYSTEM_V_FCNTL_H_ACCESS_BITMASK) == 0) {
    ApplyFileNameRules(open_response);
  }
}

void PlainFile::ApplyFileNameRules(const pbrpc::openResponse& open_response) {
  const std::string& name = open_response.file_name();
  if (!NameEndsWithAnyOf(name, file_definitions::archive_file_extensions.Get())) return;
  // Archives are read from their directory at the end, then member by
  // member: prefetch aggressively, and read whole objects in the quorum read.
  pattern_detector_->SelectWindowLocked();
  const int64_t object_size = segments_.at(0)->object_size();
  cache_configuration_->SetQuorumReadFileSizeLimit(
      static_cast<int32_t>(std::min<int64_t>(object_size, std::numeric_limits<int32_t>::max())));
  if (!NameEndsWithAnyOf(name, file_definitions::prefetch_end_of_file_extensions.Get())) return;
  const int64_t file_size = open_response.stat().posix_attrs().size();
  MutexLock lock(&close_mutex_);
  task_group_->Add("PrefetchEndOfFile", [this, file_size] {
    try {
      PrefetchEndOfFile(file_size);
    } catch (const VelmoraException& e) {
      LOG(WARNING) << "Prefetch of the end of " << global_file_id_ << " failed: " << e.what();
    }
  });
}

void PlainFile::PrefetchEndOfFile(int64_t file_size) {
  // For a file below a MiB the range starts before 0: that part has no
  // segment and is not prefetched.
  const int64_t begin = std::max<int64_t>(file_size - kEndOfFilePrefetchBytes, 0);
  if (file_size <= begin) return;
  ReaderLock io(&io_mutex_);
  StartPrefetchObject(Range(begin, file_size - begin), /*from_detector=*/false);
}

void PlainFile::InitializeFileSize(int32_t flags, const pbrpc::openResponse& open_response,
                                   bool may_retry_open, bool writable) {
  const int64_t reported_size = open_response.stat().posix_attrs().size();
  int64_t reported_epoch = open_response.stat().system_attrs().truncate_epoch();
  // A truncating open reports the epoch it issued, which the truncate after
  // the open brings the stripes to, with the size asked for.  Raised to it
  // here, stripes that agree on the old size (an empty file) would make
  // that truncate look like a replay and skip it: the size would not change.
  if ((flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC) != 0 && open_response.issued_truncate_epoch() > 0) {
    reported_epoch = std::min(reported_epoch, open_response.issued_truncate_epoch() - 1);
  }
  const size_t count = segments_.size();
  const std::unique_ptr<bool[]> needs_fix(new bool[count]());
  const std::unique_ptr<bool[]> second_flag(new bool[count]());
  {
    TaskGroupWithException group(SegmentsExecutor(), OperationContext::GetCurrent());
    for (size_t i = 0; i < count; ++i) {
      FileSegment* segment = segments_.at(i);
      bool* fix = &needs_fix[i];
      bool* second = &second_flag[i];
      group.Add("FileSegment::InitializeFileSize", [=] {
        segment->InitializeFileSize(reported_size, reported_epoch, false, fix, second);
      });
    }
    group.Join();
  }

  int64_t expected_truncate_epoch = 0;
  {
    WriterLock lock(&allocated_bytes_mutex_);
    for (const auto& segment : segments_.segments()) {
      const FileSizeRecord record = segment->GetFileSizeRecord();
      expected_truncate_epoch = std::max(expected_truncate_epoch, record.truncate_epoch());
      AbsorbSegmentAllocatedBytes(segment->start_offset(), record);
    }
  }
  int64_t file_size = 0;
  std::vector<bool> stale(count);
  FindEofSegment(expected_truncate_epoch, &file_size, &stale);

  const FileSizeRecord computed = CoveredFileSizeRecord(open_response, EndOfFileRecord());
  const bool too_small = computed.truncate_epoch() < reported_epoch ||
                         (computed.truncate_epoch() == reported_epoch &&
                          computed.logical_size_in_bytes() < reported_size);
  if (size_validation_mode_ == FileSizeValidationMode::kCheckWithMetadataService && too_small) {
    if (computed.truncate_epoch() == 0 && computed.logical_size_in_bytes() == 0 && may_retry_open) {
      throw ErrorResponseException("File seems to be deleted concurrently. Please doublecheck",
                                   pbrpc::CONCURRENT_MODIFICATION);
    }
    if ((flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC) == 0) {
      file_definitions::inconsistent_filesize.Increment();
      throw ErrorResponseException(
          "Was about to open file " + global_file_id_ +
              " with smaller computed file size than reported by metadata service. This might "
              "happen if you try "
              "to open a mirrored file that is currently being synchronized. Please check if "
              "mirroring is "
              "progressing correctly and try again later. If you are not accessing a mirrored "
              "volume, you've hit "
              "a bug. In this case, contact Velmora Support and include this message and the files "
              "generated by "
              "'dravik file get-metadata -a " +
              global_file_id_ + "': open_response: " + rpc::MessageText(open_response) +
              "; computed file size: " + rpc::MessageTextOneLine(computed) +
              "; may retry open: " + (may_retry_open ? "1" : "0"),
          pbrpc::INCONSISTENT_FILESIZE);
    }
  }

  bool is_writable = false;
  {
    MutexLock lock(&file_size_mutex_);
    is_writable = writable_;
  }
  if (!is_writable) {
    // Nothing is written to the storage services for a reader: the stale
    // segments only take the file's size and epoch.
    FileSizeRecord adopted;
    adopted.set_logical_size_in_bytes(file_size);
    adopted.set_truncate_epoch(expected_truncate_epoch);
    for (size_t i = 0; i < count; ++i) {
      if (stale[i]) segments_.at(i)->SetFileSizeRecord(adopted);
    }
    return;
  }
  bool repaired = false;
  for (size_t i = 0; i < count; ++i) {
    FileSegment* segment = segments_.at(i);
    if (needs_fix[i]) {
      LOG(ERROR) << "Fixing striped file " << global_file_id_ << "#" << segment->start_offset();
      bool unused_fix = false;
      bool unused_second = false;
      segment->InitializeFileSize(reported_size, reported_epoch, true, &unused_fix, &unused_second);
      repaired = true;
    }
    if (stale[i]) {
      segment->Truncate(file_size, expected_truncate_epoch);
      LOG(ERROR) << "Fixed inconsistent segment file size " << global_file_id_ << "#"
                 << segment->start_offset() << " to " << file_size << " with truncate epoch "
                 << expected_truncate_epoch;
      repaired = true;
    }
  }
  if (!repaired) return;
  {
    MutexLock lock(&file_size_mutex_);
    had_inconsistent_segment_size_ = true;
  }
  if (!writable) return;
  for (const auto& segment : segments_.segments()) {
    THROW_UNLESS(segment->GetMinimumTruncateEpochForSanityCheck() >= expected_truncate_epoch,
                 "Was about to open "
                     << global_file_id_
                     << " with write permissions that has inconsistent stripe/segment file size");
  }
}

void PlainFile::FindEofSegment(int64_t truncate_epoch, int64_t* file_size,
                               std::vector<bool>* stale) {
  // Each segment by its own start: a first segment may be shorter than the
  // others (its objects shifted), so a common length would put the end of
  // the file elsewhere and truncate good segments to it.
  bool eof_segment_found = false;
  for (size_t i = segments_.size(); i-- > 0;) {
    FileSegment* segment = segments_.at(i);
    const FileSizeRecord record = segment->GetSegmentFileSizeRecord();
    (*stale)[i] = record.truncate_epoch() != truncate_epoch;
    if (!eof_segment_found && record.truncate_epoch() == truncate_epoch &&
        record.logical_size_in_bytes() > 0) {
      *file_size = segment->start_offset() + record.logical_size_in_bytes();
      eof_segment_found = true;
    }
  }
  if (!eof_segment_found && !segments_.empty()) {
    *file_size = segments_.at(0)->start_offset() +
                 segments_.at(0)->GetSegmentFileSizeRecord().logical_size_in_bytes();
    eof_segment_found = true;
  }
  CHECK(eof_segment_found) << "eof_segment_found";
}

FileSizeRecord PlainFile::CoveredFileSizeRecord(const pbrpc::openResponse& open_response,
                                                FileSizeRecord computed) {
  // An overlay holds only what was written to it since its underlays froze:
  // below the read-through limit its own stripes may be short or missing
  // (a fresh overlay has none), and the underlays hold the rest.  Its data
  // reaches at least that far in the file's current epoch.
  const int64_t limit = open_response.stat().system_attrs().read_through_limit();
  if (open_response.underlay_file_storage_descriptor_size() == 0 || limit <= 0) return computed;
  FileSizeRecord floor;
  floor.set_logical_size_in_bytes(limit);
  floor.set_truncate_epoch(open_response.stat().system_attrs().truncate_epoch());
  return CompareFileSizeRecords(&computed, &floor) < 0 ? floor : computed;
}

FileSizeRecord PlainFile::EndOfFileRecord() {
  FileSizeRecord record;
  for (size_t i = segments_.size(); i-- > 0;) {
    record = segments_.at(i)->GetFileSizeRecord();
    if (segments_.at(i)->start_offset() < record.logical_size_in_bytes()) break;
  }
  return record;
}

}  // namespace velmora
