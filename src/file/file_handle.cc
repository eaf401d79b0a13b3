#include "file/file_handle.h"

#include <exception>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/global_file_id.h"
#include "cache/file_size_holder.h"
#include "file/advisory_lock_manager.h"
#include "file/file_definitions.h"
#include "file/file_info.h"
#include "file/volume_handle_interface.h"
#include "io/read_result.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"
#include "util/open_file_table_info.h"
#include "util/trace.h"

namespace velmora {

namespace {

constexpr char kReadOnWriteOnlyText[] = "Trying to read on a write-only file handle.";
constexpr char kWriteOnReadOnlyText[] = "Trying to write on a read-only file handle.";
constexpr char kTruncateOnReadOnlyText[] = "Trying to truncate on a read-only file handle.";
constexpr char kFallocateOnReadOnlyText[] = "Trying to fallocate on a read-only file handle.";
// The zero-filling of a punched hole that the storage cannot deallocate
// writes at most this much per call.
constexpr int64_t kPunchHoleZeroChunk = 8 * 1024 * 1024;

// The open-file table's count of one IO, ended on every exit.
class HandleIoRecord {
 public:
  HandleIoRecord(OpenFileInfo* record, int64_t bytes) : record_(record) {
    if (record_ != nullptr) record_->RecordIo(bytes);
  }
  ~HandleIoRecord() {
    if (record_ != nullptr) record_->EndIo();
  }
  HandleIoRecord(const HandleIoRecord&) = delete;
  HandleIoRecord& operator=(const HandleIoRecord&) = delete;

 private:
  OpenFileInfo* const record_;
};

// A range of a call from outside (the C interface passes the program's
// offsets as they are): one that begins below 0 or ends beyond the largest
// offset is refused here, before any layer computes its end.
void CheckCallerRange(const Range& range, const char* operation) {
  if (range.Begin() < 0 || range.size() < 0 || range.size() > INT64_MAX - range.Begin()) {
    throw PosixErrorException("Invalid " + std::string(operation) + " range " + std::to_string(range.Begin()) +
                                  "+" + std::to_string(range.size()),
                              EINVAL);
  }
}

bool CallerIsRoot() {
  const OperationContext* context = OperationContext::GetCurrent();
  return context != nullptr && context->uid() == 0;
}

}  // namespace

FileHandleImplementation::FileHandleImplementation(int32_t open_flags, std::shared_ptr<FileInfo> file_info,
                                                   std::shared_ptr<FileIO> file_io,
                                                   AdvisoryLockManager* lock_manager,
                                                   const std::shared_ptr<OpenFileInfo>& open_file_info)
    : open_flags_(open_flags),
      file_info_(std::move(file_info)),
      file_io_(std::move(file_io)),
      lock_manager_(lock_manager),
      open_file_info_(open_file_info) {
  file_definitions::current_file_handles.Increment();
}

FileHandleImplementation::~FileHandleImplementation() {
  if (file_info_ != nullptr || file_io_ != nullptr) {
    // Nobody is left to tell; Close has logged the failure.
    try {
      Close();
    } catch (const VelmoraException&) {
    }
  }
  file_definitions::current_file_handles.DecrementBy(1);
}

bool FileHandleImplementation::Writable() const {
  const int32_t mode = open_flags_ & 3;
  return mode == 1 || mode == 2;
}

bool FileHandleImplementation::direct() const { return (open_flags_ & pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT) != 0; }

void FileHandleImplementation::CheckWritable(const char* text) const {
  if (!MayWrite()) throw PosixErrorException(text, EPERM);
}

// Every data operation runs with the file's retry mode, not forcing it.
#define VELMORA_HANDLE_RETRY_SCOPE() ScopedRpcRetryMode retry_scope(file_info_->GetRpcRetryMode(), false)

int FileHandleImplementation::Read(ReadResultView* view, const Range& range, const FileIO::IoCallback& io_callback,
                                   BlockMarkerView* already_read_blocks) {
  VELMORA_HANDLE_RETRY_SCOPE();
  if ((open_flags_ & 1) != 0 && !ignore_open_mode_.load()) throw PosixErrorException(kReadOnWriteOnlyText, EPERM);
  CheckCallerRange(range, "read");
  HandleIoRecord record(open_file_info_.get(), range.size());
  return file_io_->Read(view, range, direct(), io_callback, handle_id(), already_read_blocks);
}

int FileHandleImplementation::Write(const char* data, const Range& range, bool sync, bool drop_special_capabilities,
                                    const FileIO::IoCallback& io_callback) {
  TraceSpan span("FileHandleImplementation::Write::begin", "FileHandleImplementation::Write::end");
  VELMORA_HANDLE_RETRY_SCOPE();
  CheckWritable(kWriteOnReadOnlyText);
  CheckCallerRange(range, "write");
  HandleIoRecord record(open_file_info_.get(), range.size());
  const bool sync_write = sync || (open_flags_ & pbrpc::SYSTEM_V_FCNTL_H_O_SYNC) != 0;
  return static_cast<int>(file_io_->Write(data, range, sync_write, direct(), io_callback, false,
                                          drop_special_capabilities, std::nullopt, handle_id()));
}

void FileHandleImplementation::Merge(const Range& range, int64_t expected_truncate_epoch) {
  TraceSpan span("FileHandleImplementation::Merge::begin", "FileHandleImplementation::Merge::end");
  VELMORA_HANDLE_RETRY_SCOPE();
  CheckWritable(kWriteOnReadOnlyText);
  file_io_->Merge(range, expected_truncate_epoch);
}

void FileHandleImplementation::Sync(bool datasync) {
  VELMORA_HANDLE_RETRY_SCOPE();
  if (!MayWrite()) return;
  file_info_->RunReportingDeferredWritebackFailure([&] {
    file_io_->Sync(datasync);
    if (!datasync && file_info_->ForwardsFileNameAfterFsync()) {
      file_info_->volume_handle()->ForwardFileName(file_info_->GetGlobalFileId());
    }
  });
}

void FileHandleImplementation::Flush() {
  VELMORA_HANDLE_RETRY_SCOPE();
  if (!MayWrite()) return;
  file_info_->Flush(true);
}

void FileHandleImplementation::Truncate(int64_t new_size, bool clear_special_capabilities) {
  VELMORA_HANDLE_RETRY_SCOPE();
  CheckWritable(kTruncateOnReadOnlyText);
  file_io_->Truncate(new_size, clear_special_capabilities);
}

void FileHandleImplementation::Fallocate(bool punch_hole, int64_t offset, int64_t length,
                                         const FileIO::IoCallback& io_callback) {
  VELMORA_HANDLE_RETRY_SCOPE();
  // As fallocate(2) answers: an empty or negative range is invalid, one
  // ending beyond the largest offset too large.
  if (offset < 0 || length <= 0) {
    throw PosixErrorException("Invalid fallocate range " + std::to_string(offset) + "+" + std::to_string(length),
                              EINVAL);
  }
  if (length > INT64_MAX - offset) {
    throw PosixErrorException("fallocate range " + std::to_string(offset) + "+" + std::to_string(length) +
                                  " ends beyond the largest offset",
                              EFBIG);
  }
  // The data object is the file's, shared with every other handle: a
  // handle opened read-only must not write through it because another one
  // may.  fallocate(2) answers EBADF for such a descriptor (after
  // the range checks).
  if (!MayWrite()) throw PosixErrorException(kFallocateOnReadOnlyText, EBADF);
  // Every step runs to its end here, and an asynchronous caller's completion
  // runs once, after them: an allocation the file already covers writes
  // nothing, and the zeros of a hole the storage cannot deallocate take
  // several writes, so completions handed down would run never or many times.
  const auto allocate_or_punch = [&] {
    if (punch_hole) {
      // A hole never changes the size (the kernel and the C interface
      // punch with the size kept), so it ends at the end of the file: a
      // hole "to the end of the offsets" would otherwise walk every object
      // of every segment up to 2^63 and never return.  An overlay's end is
      // at least its read-through limit, whatever its own stripes hold.
      const int64_t file_size =
          std::max(file_io_->GetFileSizeRecord().logical_size_in_bytes(), file_io_->GetReadThroughLimit());
      const int64_t end = std::min(offset + length, file_size);
      if (end <= offset) return;
      const int64_t total = end - offset;
      try {
        file_io_->Write(nullptr, Range(offset, total), false, direct(), {}, true, false, std::nullopt, handle_id());
        return;
      } catch (const ErrorResponseException& e) {
        if (e.error_type() != pbrpc::NOT_IMPLEMENTED) throw;
      }
      // The storage cannot deallocate: write zeros, up to the same end, or
      // the "hole" would make the file longer.
      const int64_t chunk = std::min(total, kPunchHoleZeroChunk);
      const auto zeros = std::make_unique<char[]>(static_cast<size_t>(chunk));
      std::fill_n(zeros.get(), chunk, 0);
      for (int64_t done = 0; done < total;) {
        const int64_t piece = std::min(chunk, total - done);
        file_io_->Write(zeros.get(), Range(offset + done, piece), false, direct(), {}, false, false,
                        std::nullopt, handle_id());
        done += piece;
      }
      return;
    }
    char byte = 0;
    ReadResultCollector collector(1, &byte);
    ReadResultView view(&collector, 0, 1);
    const int read = file_io_->Read(&view, Range(offset + length - 1, 1), direct(), {}, handle_id(), nullptr);
    if (read == 0) {
      const char zero = 0;
      file_io_->Write(&zero, Range(offset + length - 1, 1), false, direct(), {}, false, false, std::nullopt,
                      handle_id());
    }
  };
  allocate_or_punch();
  if (io_callback) io_callback(0);
}

std::unique_ptr<osd::Lock> FileHandleImplementation::SetPosixLock(uint64_t local_owner, int64_t offset,
                                                                  int64_t length, bool exclusive, bool wait) {
  VELMORA_HANDLE_RETRY_SCOPE();
  std::unique_ptr<osd::Lock> lock = lock_manager_->SetPosixLock(local_owner, offset, length, exclusive, wait);
  file_io_->PostLockHandler();
  return lock;
}

std::unique_ptr<osd::Lock> FileHandleImplementation::CheckLock(uint64_t local_owner, int64_t offset,
                                                               int64_t length, bool exclusive) {
  VELMORA_HANDLE_RETRY_SCOPE();
  return lock_manager_->CheckLock(local_owner, offset, length, exclusive, ShareModeProbe{}, LockNamespace::kPosix);
}

void FileHandleImplementation::ReleaseLock(uint64_t local_owner, int64_t offset, int64_t length, bool exclusive) {
  VELMORA_HANDLE_RETRY_SCOPE();
  if (MayWrite()) {
    try {
      file_io_->Flush(true);
    } catch (const VelmoraException& e) {
      LOG(INFO) << "Flush before unlock of " << file_io_->GetGlobalFileId() << " failed: " << e.what();
    }
  }
  lock_manager_->ReleaseLock(local_owner, offset, length, exclusive);
}

std::unique_ptr<osd::Lock> FileHandleImplementation::ShareModeLock(uint64_t local_owner, bool shared,
                                                                   bool shared_access, bool allow_deletion,
                                                                   bool request_write) {
  return lock_manager_->ShareModeLock(local_owner, shared, shared_access, allow_deletion, request_write);
}

std::unique_ptr<osd::Lock> FileHandleImplementation::CheckShareModeDeletion(uint64_t local_owner) {
  return lock_manager_->CheckShareModeDeletion(local_owner);
}

void FileHandleImplementation::ReleaseAllLocksOfOwner(uint64_t local_owner) {
  lock_manager_->ReleaseAllLocksOfOwner(local_owner);
}

std::string FileHandleImplementation::GetGlobalOwnerId(uint64_t local_owner) {
  return lock_manager_->GetGlobalOwnerId(local_owner);
}

void FileHandleImplementation::CloseAndDelete(std::string* text) {
  std::exception_ptr failure;
  try {
    Close();
  } catch (...) {
    failure = std::current_exception();
  }
  if (text != nullptr) *text = close_text_;
  delete this;
  if (failure != nullptr) std::rethrow_exception(failure);
}

std::string FileHandleImplementation::GetVolumeUuid() {
  return VolumeUuidOfGlobalFileId(file_info_->GetGlobalFileId());
}

int64_t FileHandleImplementation::GetFileId() { return ParseGlobalFileId(file_info_->GetGlobalFileId()); }

std::string FileHandleImplementation::GetGlobalFileId() { return file_io_->GetGlobalFileId(); }

FileHandle* FileHandleImplementation::DuplicateFileHandle() { return file_info_->DuplicateFileHandle(*this); }

void FileHandleImplementation::CatchUp(int64_t segment_start_offset, const std::vector<int32_t>& stripes) {
  CheckWritable(kWriteOnReadOnlyText);
  file_io_->CatchUp(segment_start_offset, stripes);
}

void FileHandleImplementation::GetRebuildState(int64_t segment_start_offset, jni::EcRebuildState* state) {
  file_io_->GetRebuildState(segment_start_offset, state);
}

void FileHandleImplementation::RebuildObject(int64_t segment_start_offset, int64_t object_number,
                                             const std::vector<int32_t>& stripes) {
  CheckWritable(kWriteOnReadOnlyText);
  file_io_->RebuildObject(segment_start_offset, object_number, stripes);
}

void FileHandleImplementation::RebuildStripes(int64_t segment_start_offset, const std::vector<int32_t>& stripes) {
  CheckWritable(kWriteOnReadOnlyText);
  file_io_->RebuildStripes(segment_start_offset, stripes);
}

int FileHandleImplementation::ConvertEcEncryption(int64_t segment_start_offset) {
  CheckWritable(kWriteOnReadOnlyText);
  return file_io_->ConvertEcEncryption(segment_start_offset);
}

void FileHandleImplementation::CheckConsistencyAndRepair(int64_t segment_start_offset) {
  CheckWritable(kWriteOnReadOnlyText);
  file_io_->CheckConsistencyAndRepair(segment_start_offset);
}

bool FileHandleImplementation::GetClientXattr(const std::string& name, std::string* value) {
  // These two change the file's data (catch-up writes stripes, the
  // consistency check repairs them).
  if ((name == "velmora.ec_catchup" || name == "velmora.ec_check_consistency") && !MayWrite() &&
      !CallerIsRoot()) {
    *value = std::string("FAILED: ") + kWriteOnReadOnlyText;
    return true;
  }
  return file_io_->GetClientXattr(name, value);
}

int FileHandleImplementation::GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t count,
                                                uint8_t* changed_bitmap, int32_t bitmap_bytes) {
  return file_io_->GetChangedObjects(file_versions, base_versions, count, changed_bitmap, bitmap_bytes);
}

int64_t FileHandleImplementation::GetObjectSize() { return file_io_->GetObjectSize(); }

int FileHandleImplementation::GetNumberOfStripes() { return file_io_->GetNumberOfStripes(); }

void FileHandleImplementation::GetFileSize(pbrpc::OSDWriteResponse* size) {
  FileSizeRecordToOSDWriteResponse(file_io_->GetFileSizeRecord(), size);
}

int64_t FileHandleImplementation::ValidateFileSize() { return file_io_->ValidateFileSize(); }

void FileHandleImplementation::Close() {
  if (file_info_ == nullptr && file_io_ == nullptr) return;
  std::shared_ptr<FileInfo> file_info = file_info_;
  // The last flush's failure, handed to the caller once the handle is
  // closed: data the application wrote did not reach the cluster.
  std::exception_ptr flush_failure;
  {
    ScopedRpcRetryMode retry_scope(file_info != nullptr ? file_info->GetRpcRetryMode() : kUndefined, false);
    if (file_io_ != nullptr && file_info != nullptr && MayWrite()) {
      try {
        file_info->FlushForClose();
      } catch (const VelmoraException& e) {
        LOG(WARNING) << "Flush at close of " << file_info->GetGlobalFileId() << " failed: " << e.what();
        flush_failure = std::current_exception();
      }
    }
    if (file_io_ != nullptr) file_io_->ForgetStreamsOf(handle_id());
    // The last handle's reference releases the data object here.
    file_io_.reset();
  }
  file_info_.reset();
  file_info.reset();
  if (flush_failure != nullptr) std::rethrow_exception(flush_failure);
}

#undef VELMORA_HANDLE_RETRY_SCOPE

}  // namespace velmora
