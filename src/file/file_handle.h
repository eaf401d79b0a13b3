#pragma once

// FileHandle: one open of a file, as the POSIX adapters and the C
// file-access interface keep it per open and call it for every operation on
// the open file.  FileHandleImplementation is the only kind: it enforces the
// access mode of its open, runs each data operation with the file's RPC
// retry mode, keeps the open-file table's IO accounting, and forwards to the
// file's shared data object (FileIO), to its open-file state (FileInfo) and
// to the file's advisory lock manager.
//
// Handles are made only by the open-file state (FileInfo::CreateFileHandle,
// MaybeCreateFileHandleFromOpenState, DuplicateFileHandle); the caller owns
// the result and ends it with CloseAndDelete or by deleting it.
//
// Access mode (flags & 3): 1 and 2 are writable, 0 and 3 read-only for
// writes; bit 0 set (1 and 3) is write-only for reads.  Violations throw
// PosixErrorException EPERM (no stack trace); Sync and Flush of a handle
// that may not write succeed without doing anything.  DisableOpenModeChecks
// lifts every check for good.
//
// Thread safety: one handle may receive concurrent reads and writes; it has
// no lock of its own.  Close (also through CloseAndDelete or the
// destructor) runs only when no other operation of the handle runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/range.h"
#include "file/file_io.h"

namespace osd {
class Lock;
}  // namespace osd

namespace velmora {

class AdvisoryLockManager;
class BlockMarkerView;
class FileInfo;
class OpenFileInfo;
class ReadResultView;

namespace pbrpc {
class OSDWriteResponse;
}  // namespace pbrpc

class FileHandle {
 public:
  virtual ~FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Bytes read; with an io callback the result may come later through it.
  virtual int Read(ReadResultView* view, const Range& range, const FileIO::IoCallback& io_callback,
                   BlockMarkerView* already_read_blocks) = 0;
  virtual int Write(const char* data, const Range& range, bool sync, bool drop_special_capabilities,
                    const FileIO::IoCallback& io_callback) = 0;
  // Copies the range's blocks from the underlay into the overlay.
  virtual void Merge(const Range& range, int64_t expected_truncate_epoch) = 0;
  // With `datasync` false the volume may be told about the file afterwards.
  virtual void Sync(bool datasync) = 0;
  virtual void Flush() = 0;
  // At the metadata service, then at the data services.
  virtual void Truncate(int64_t new_size, bool clear_special_capabilities) = 0;
  // Punch a hole (zeros where the storage cannot deallocate), or make the
  // file at least offset + length long.  `length` is at least 1.
  virtual void Fallocate(bool punch_hole, int64_t offset, int64_t length,
                         const FileIO::IoCallback& io_callback) = 0;

  // Advisory locks (see AdvisoryLockManager).
  virtual std::unique_ptr<osd::Lock> SetPosixLock(uint64_t local_owner, int64_t offset, int64_t length,
                                                  bool exclusive, bool wait) = 0;
  virtual std::unique_ptr<osd::Lock> CheckLock(uint64_t local_owner, int64_t offset, int64_t length,
                                               bool exclusive) = 0;
  virtual void ReleaseLock(uint64_t local_owner, int64_t offset, int64_t length, bool exclusive) = 0;
  virtual std::unique_ptr<osd::Lock> ShareModeLock(uint64_t local_owner, bool shared, bool shared_access,
                                                   bool allow_deletion, bool request_write) = 0;
  virtual std::unique_ptr<osd::Lock> CheckShareModeDeletion(uint64_t local_owner) = 0;
  virtual void ReleaseAllLocksOfOwner(uint64_t local_owner) = 0;
  // The whole owner id this client records for `local_owner`'s locks.
  virtual std::string GetGlobalOwnerId(uint64_t local_owner) = 0;

  // Closes, hands back the close text when `text` is given, and deletes the
  // handle, always: a failed close is thrown after the delete, so the caller
  // must not touch the handle once this was called.
  virtual void CloseAndDelete(std::string* text) = 0;
  virtual std::string GetVolumeUuid() = 0;
  virtual int64_t GetFileId() = 0;
  virtual std::string GetGlobalFileId() = 0;
  // A new handle on the same data object with the same open flags; the
  // caller owns it.
  virtual FileHandle* DuplicateFileHandle() = 0;

  // Data-management calls, forwarded to the data object.
  virtual void CatchUp(int64_t segment_start_offset, const std::vector<int32_t>& stripes) = 0;
  virtual void GetRebuildState(int64_t segment_start_offset, jni::EcRebuildState* state) = 0;
  virtual void RebuildObject(int64_t segment_start_offset, int64_t object_number,
                             const std::vector<int32_t>& stripes) = 0;
  virtual void RebuildStripes(int64_t segment_start_offset, const std::vector<int32_t>& stripes) = 0;
  virtual int ConvertEcEncryption(int64_t segment_start_offset) = 0;
  virtual void CheckConsistencyAndRepair(int64_t segment_start_offset) = 0;
  // False for a name the file does not answer.
  virtual bool GetClientXattr(const std::string& name, std::string* value) = 0;
  virtual int GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t count,
                                uint8_t* changed_bitmap, int32_t bitmap_bytes) = 0;
  virtual int64_t GetObjectSize() = 0;
  virtual int GetNumberOfStripes() = 0;
  // The data object's size record as a size answer.
  virtual void GetFileSize(pbrpc::OSDWriteResponse* size) = 0;
  virtual int64_t ValidateFileSize() = 0;
  virtual void DisableOpenModeChecks() = 0;
  // Flushes what the handle wrote and closes it.  A failed last flush is
  // thrown once the handle is closed (a second Close does nothing), so that
  // a caller can report it: the data did not reach the cluster.
  virtual void Close() = 0;

 protected:
  FileHandle() = default;
};

class FileHandleImplementation : public FileHandle {
 public:
  // Made by the open-file state only.  `lock_manager` lives in `file_info`.
  FileHandleImplementation(int32_t open_flags, std::shared_ptr<FileInfo> file_info,
                           std::shared_ptr<FileIO> file_io, AdvisoryLockManager* lock_manager,
                           const std::shared_ptr<OpenFileInfo>& open_file_info);
  // Closes when the handle still holds its file.
  ~FileHandleImplementation() override;

  int Read(ReadResultView* view, const Range& range, const FileIO::IoCallback& io_callback,
           BlockMarkerView* already_read_blocks) override;
  int Write(const char* data, const Range& range, bool sync, bool drop_special_capabilities,
            const FileIO::IoCallback& io_callback) override;
  void Merge(const Range& range, int64_t expected_truncate_epoch) override;
  void Sync(bool datasync) override;
  void Flush() override;
  void Truncate(int64_t new_size, bool clear_special_capabilities) override;
  void Fallocate(bool punch_hole, int64_t offset, int64_t length,
                 const FileIO::IoCallback& io_callback) override;
  std::unique_ptr<osd::Lock> SetPosixLock(uint64_t local_owner, int64_t offset, int64_t length, bool exclusive,
                                          bool wait) override;
  std::unique_ptr<osd::Lock> CheckLock(uint64_t local_owner, int64_t offset, int64_t length,
                                       bool exclusive) override;
  void ReleaseLock(uint64_t local_owner, int64_t offset, int64_t length, bool exclusive) override;
  std::unique_ptr<osd::Lock> ShareModeLock(uint64_t local_owner, bool shared, bool shared_access,
                                           bool allow_deletion, bool request_write) override;
  std::unique_ptr<osd::Lock> CheckShareModeDeletion(uint64_t local_owner) override;
  void ReleaseAllLocksOfOwner(uint64_t local_owner) override;
  std::string GetGlobalOwnerId(uint64_t local_owner) override;
  void CloseAndDelete(std::string* text) override;
  std::string GetVolumeUuid() override;
  int64_t GetFileId() override;
  std::string GetGlobalFileId() override;
  FileHandle* DuplicateFileHandle() override;
  void CatchUp(int64_t segment_start_offset, const std::vector<int32_t>& stripes) override;
  void GetRebuildState(int64_t segment_start_offset, jni::EcRebuildState* state) override;
  void RebuildObject(int64_t segment_start_offset, int64_t object_number,
                     const std::vector<int32_t>& stripes) override;
  void RebuildStripes(int64_t segment_start_offset, const std::vector<int32_t>& stripes) override;
  int ConvertEcEncryption(int64_t segment_start_offset) override;
  void CheckConsistencyAndRepair(int64_t segment_start_offset) override;
  // "velmora.ec_catchup" and "velmora.ec_check_consistency" repair data: a
  // handle that may not write answers them "FAILED: Trying to write on a
  // read-only file handle." unless the caller is uid 0.
  bool GetClientXattr(const std::string& name, std::string* value) override;
  int GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t count,
                        uint8_t* changed_bitmap, int32_t bitmap_bytes) override;
  int64_t GetObjectSize() override;
  int GetNumberOfStripes() override;
  void GetFileSize(pbrpc::OSDWriteResponse* size) override;
  int64_t ValidateFileSize() override;
  void DisableOpenModeChecks() override { ignore_open_mode_.store(true); }
  void Close() override;

  int32_t open_flags() const { return open_flags_; }
  // The text CloseAndDelete hands back.
  void SetCloseText(std::string text) { close_text_ = std::move(text); }
  // The id the data object's access-pattern detection knows this open by.
  uint64_t handle_id() const { return reinterpret_cast<uintptr_t>(this); }

 private:
  bool Writable() const;
  bool MayWrite() const { return Writable() || ignore_open_mode_.load(); }
  // EPERM with `text` unless the handle may write.
  void CheckWritable(const char* text) const;
  bool direct() const;

  std::atomic<bool> ignore_open_mode_{false};
  const int32_t open_flags_;
  std::shared_ptr<FileInfo> file_info_;
  std::shared_ptr<FileIO> file_io_;
  AdvisoryLockManager* const lock_manager_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;
  std::string close_text_;
};

}  // namespace velmora
