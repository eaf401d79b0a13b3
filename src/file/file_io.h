#pragma once

// FileIO: the data object of one open file.  Every read, write, truncate,
// sync and data-management call that the file handles and the open-file
// state make on a file's contents goes through it.  Three kinds implement
// it: the plain file over segments, the external-location file (a stub whose
// data lies in an external object store) and the snapshotted file that wraps
// either of them.
//
// The operations keep one order, shared by every implementation.  What a
// kind does not offer throws PosixErrorException: the base answers every
// operation with EIO "Operation is not implemented" (ThrowNotImplemented);
// the external-location file answers what a stub cannot do with ENXIO
// "Operation is not available for file stub" (ThrowNotAvailableForStub).
//
// Ownership: a factory returns a uniquely owned FileIO; the open-file state
// keeps it in a shared pointer; a snapshotted file owns what it wraps.
// DropCachesAndKeys is called at close, before destruction; afterwards the
// object's background work has stopped.
//
// Thread safety: a FileIO is shared by all handles of its file and called
// from FUSE workers, the "segments" pools and timers at once; each
// implementation does its own locking, the interface adds none.
//
// Global file id: volume UUID, ':', decimal file id.  It names the file in
// every log text and exception of the file layer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/range.h"
#include "base/types.h"
#include "cache/file_size_sink.h"

namespace osd {
class StorageService;
}  // namespace osd

namespace velmora {

class AdvisoryLockManager;
class BlockMarker;
class BlockMarkerView;
class CredentialsHolder;
class DeleteFileLimiter;
class Executor;
class FileInfo;
class FileSizeUpdater;
class OpenFileInfo;
class OsdClientFactory;
class ReadResultView;
class VolumeHandleInterface;

namespace jni {
class EcRebuildState;
}  // namespace jni
namespace pbrpc {
class FileLayout;
class MRCService;
class openResponse;
}  // namespace pbrpc

// How an open checks the file size it computes from the storage services.
enum class FileSizeValidationMode : int32_t {
  // Against the size the metadata service reported: a smaller computed size
  // fails the open.
  kCheckWithMetadataService = 0,
  // Not checked: the open state was kept by the client (a lazily closed file
  // restored).
  kRestoredOpenState = 2,
};

// What the open-file state keeps for building the data objects of one open
// file: non-owning references to the file's companions, which outlive every
// data object built from it.
struct FileIOFactoryContext {
  VolumeHandleInterface* volume_handle = nullptr;
  FileInfo* file_info = nullptr;
  pbrpc::MRCService* mrc_service = nullptr;
  OsdClientFactory* osd_client_factory = nullptr;
  CredentialsHolder* credentials = nullptr;
  FileSizeUpdater* file_size_updater = nullptr;
  // May be null.
  AdvisoryLockManager* lock_manager = nullptr;
  DeleteFileLimiter* delete_limiter = nullptr;
  // Told (parent id, file name) about each hard link of a file the data
  // object switches to.
  std::function<void(file_id_t, const std::string&)> hard_link_callback;
  // The handle may not touch file data.
  bool no_data_access = false;
};

// The volume UUID of a global file id: its text before the first ':', the
// whole text when there is none.
std::string VolumeUuidOfGlobalFileId(const std::string& global_file_id);

// The file layer's worker pools, made on first use with the thread counts
// "threads.segments" and "threads.segments_async" had then, and kept for the
// rest of the process (tasks may still be queued while it exits).
// "segments": the fan-out of one operation over the segments of a file, one
// task per segment, joined before the operation returns.  "segments_async":
// the files' work that runs after the caller returned.
Executor* SegmentsExecutor();
Executor* SegmentsAsyncExecutor();

// EIO "Operation is not implemented".
[[noreturn]] void ThrowNotImplemented();
// ENXIO "Operation is not available for file stub".
[[noreturn]] void ThrowNotAvailableForStub();

class FileIO {
 public:
  // Completion of an asynchronous read or write with its result.
  using IoCallback = std::function<void(int)>;

  virtual ~FileIO();
  FileIO(const FileIO&) = delete;
  FileIO& operator=(const FileIO&) = delete;

  virtual void Open(int32_t flags, const pbrpc::openResponse& open_response, bool may_retry_open,
                    const std::shared_ptr<OpenFileInfo>& open_file_info, bool prefetch_on_open,
                    std::function<void()> prefetch_done);
  // An open whose file size comes from a record the caller kept.
  virtual void OpenWithFileSizeRecord(int32_t flags, const pbrpc::openResponse& open_response,
                                      const FileSizeRecord& record,
                                      const std::shared_ptr<OpenFileInfo>& open_file_info);
  virtual int Read(ReadResultView* view, const Range& range, bool direct, const IoCallback& io_callback,
                   uint64_t handle_id, BlockMarkerView* marker);
  // The size of the range.
  virtual int64_t Write(const char* data, const Range& range, bool sync, bool direct, const IoCallback& io_callback,
                        bool deallocate, bool drop_special_capabilities,
                        const std::optional<int64_t>& expected_truncate_epoch, uint64_t handle_id);
  virtual void Merge(const Range& range, int64_t expected_truncate_epoch);
  // Truncate at the metadata service.
  virtual void Truncate(int64_t new_size, bool clear_special_capabilities);
  // Truncate of the data.
  virtual void Truncate(int64_t new_size, int64_t truncate_epoch);
  virtual void Sync(bool data_only);
  virtual void Flush(bool close);
  virtual void DeleteFileData();
  // The storage stub that holds the file's advisory locks.
  virtual osd::StorageService* GetLockingOsdClient();
  virtual FileSizeRecord GetFileSizeRecord();
  virtual void PollFileSizeFromStorage();
  virtual void Reconfigure(const pbrpc::openResponse& open_response);
  virtual bool TryReconfigure(const pbrpc::FileLayout& layout);
  virtual void Reconfigure(const pbrpc::FileLayout& layout);
  virtual void CatchUpAll();
  virtual void CatchUp(int64_t segment_start_offset, const std::vector<int32_t>& stripes);
  virtual void GetRebuildState(int64_t segment_start_offset, jni::EcRebuildState* state);
  virtual void RebuildObject(int64_t segment_start_offset, int64_t object_number,
                             const std::vector<int32_t>& stripes);
  virtual void RebuildStripes(int64_t segment_start_offset, const std::vector<int32_t>& stripes);
  virtual int ConvertEcEncryption(int64_t segment_start_offset);
  virtual void CheckConsistencyAndRepair(int64_t segment_start_offset);
  virtual void UpdateEcState();
  virtual void DropCachesAndKeys();
  virtual void PostLockHandler();
  // The previous modification time.
  virtual int64_t SetModificationTime(int64_t mtime_ns);
  virtual bool GetClientXattr(const std::string& name, std::string* value);
  virtual int GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t count,
                                uint8_t* changed_bitmap, int64_t bitmap_bytes);
  virtual int64_t GetObjectSize();
  virtual int GetNumberOfStripes();
  virtual bool IsErasureCoded();
  virtual void ClearCacheOpenFlag();
  virtual const std::string& GetGlobalFileId() = 0;
  virtual bool HadInconsistentSegmentSize();
  virtual int64_t ValidateFileSize();
  virtual void ForgetStreamsOf(uint64_t stream_owner_id);
  virtual void Freeze();
  virtual int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view, BlockMarker* marker);
  // The offset below which the file's data that it does not hold itself
  // comes from older, frozen versions (an overlay's read-through limit):
  // the file presents at least this size.  0 for a file without them.
  virtual int64_t GetReadThroughLimit();
  virtual bool IsExternalFile();
  virtual std::string GetExternalUrl();
  virtual void SetExternalLocationDetails(const std::string& url, int64_t expiration_ms);

 protected:
  FileIO() = default;
};

}  // namespace velmora
