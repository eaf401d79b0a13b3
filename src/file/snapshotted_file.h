#pragma once

// SnapshottedFile: the FileIO that the factory wraps around every plain or
// stub file.  The handles and the open-file state only ever talk to it.  For
// an ordinary file it forwards each operation to the wrapped object under a
// reader lock; it adds:
//
// - Overlays.  When the open response describes the file as a writable
//   overlay on read-only underlays (frozen earlier versions), blocks the
//   overlay does not hold yet are read from the underlay below the
//   read-through limit, and a write that covers part of a block first copies
//   the rest of that block into the overlay.  The underlay is opened as a
//   handle of its own, whose data object is again a SnapshottedFile, so a
//   chain of underlays is read recursively.
// - Freeze handling.  A FILE_IS_FROZEN or FILE_IS_NOT_FROZEN answer to a
//   read, write, sync or flush freezes the file, asks the metadata service
//   to confirm the freeze and create a new overlay, switches to it (moving
//   the data not yet written back) and repeats the operation: at most 10
//   times in a row (then EIO), and never past a cancellation (EINTR).
//   Threads that meet the same freeze share one overlay creation.
// - Merge and truncate: copying a range's blocks from the underlay; a
//   truncate confirmed at the metadata service where the capability asks
//   for it, with the block of the new last byte rewritten first.
// - Dropping special capabilities at the first write that asks for it.
//
// A switch to a new overlay builds and opens the new object, then the
// volume learns the new file id, then the new underlay (the file's frozen
// version, under the old id) is opened, and only then does the unwritten
// data move to the new object; the open state takes the new id last.  When
// a step fails the old object stays, with its unwritten data and its
// underlay (and the volume, if it had moved the file, moves it back).
//
// Thread safety: every operation may be called from any thread.  Locks,
// outermost first: file_io_mutex_ (shared by forwards, reads, writes, syncs,
// flushes and Merge; exclusive for opens, truncates and overlay switches),
// then write_mutex_ (exclusive for partial-block writes, shared by every
// other write).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "file/file_io.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/mutex.h"

namespace velmora {

class FileHandle;


// The block size of an open response: 8 MiB for an external location, else
// that of the layout's first segment.  With underlays every segment must
// have it: the check throws otherwise (the answer is the metadata service's).
int32_t GetEffectiveBlockSize(const pbrpc::openResponse& open_response);

class SnapshottedFile : public FileIO {
 public:
  using PagecacheStoreCallback = std::function<void(const char*, Range)>;
  using HardLinkCallback = std::function<void(file_id_t, const std::string&)>;
  // After this many freezes in a row an operation fails with EIO.
  static constexpr int kMaxFreezeRetries = 10;

  // Takes `file_io`; the other pointers outlive the object.
  SnapshottedFile(std::unique_ptr<FileIO> file_io, VolumeHandleInterface* volume_handle,
                  CredentialsHolder* credentials, FileInfo* file_info, pbrpc::MRCService* mrc_service,
                  const FileIOFactoryContext* context, AdvisoryLockManager* lock_manager,
                  FileSizeUpdater* file_size_updater, bool direct_io_requested,
                  FileSizeValidationMode size_validation_mode, PagecacheStoreCallback pagecache_store_cb,
                  HardLinkCallback hard_link_callback);
  ~SnapshottedFile() override;

  void Open(int32_t flags, const pbrpc::openResponse& open_response, bool may_retry_open,
            const std::shared_ptr<OpenFileInfo>& open_file_info, bool prefetch_on_open,
            std::function<void()> prefetch_done) override EXCLUDES(file_io_mutex_);
  void OpenWithFileSizeRecord(int32_t flags, const pbrpc::openResponse& open_response, const FileSizeRecord& record,
                              const std::shared_ptr<OpenFileInfo>& open_file_info) override
      EXCLUDES(file_io_mutex_);
  int Read(ReadResultView* view, const Range& range, bool direct, const IoCallback& io_callback, uint64_t handle_id,
           BlockMarkerView* marker) override EXCLUDES(file_io_mutex_);
  int64_t Write(const char* data, const Range& range, bool sync, bool direct, const IoCallback& io_callback,
                bool deallocate, bool drop_special_capabilities, const std::optional<int64_t>& expected_truncate_epoch,
                uint64_t handle_id) override EXCLUDES(file_io_mutex_);
  void Merge(const Range& range, int64_t expected_truncate_epoch) override EXCLUDES(file_io_mutex_);
  void Truncate(int64_t new_size, bool clear_special_capabilities) override EXCLUDES(file_io_mutex_);
  void Truncate(int64_t new_size, int64_t truncate_epoch) override EXCLUDES(file_io_mutex_);
  void Sync(bool data_only) override EXCLUDES(file_io_mutex_);
  void Flush(bool close) override EXCLUDES(file_io_mutex_);
  void DeleteFileData() override EXCLUDES(file_io_mutex_);
  osd::StorageService* GetLockingOsdClient() override EXCLUDES(file_io_mutex_);
  FileSizeRecord GetFileSizeRecord() override EXCLUDES(file_io_mutex_);
  void PollFileSizeFromStorage() override EXCLUDES(file_io_mutex_);
  // Switches to the file of `open_response` (its data written back first).
  void Reconfigure(const pbrpc::openResponse& open_response) override EXCLUDES(file_io_mutex_);
  // Skipped while an open, truncate or switch holds the object.
  bool TryReconfigure(const pbrpc::FileLayout& layout) override NO_THREAD_SAFETY_ANALYSIS;
  void Reconfigure(const pbrpc::FileLayout& layout) override NO_THREAD_SAFETY_ANALYSIS;
  void CatchUpAll() override EXCLUDES(file_io_mutex_);
  void CatchUp(int64_t segment_start_offset, const std::vector<int32_t>& stripes) override EXCLUDES(file_io_mutex_);
  void GetRebuildState(int64_t segment_start_offset, jni::EcRebuildState* state) override EXCLUDES(file_io_mutex_);
  void RebuildObject(int64_t segment_start_offset, int64_t object_number,
                     const std::vector<int32_t>& stripes) override EXCLUDES(file_io_mutex_);
  void RebuildStripes(int64_t segment_start_offset, const std::vector<int32_t>& stripes) override
      EXCLUDES(file_io_mutex_);
  int ConvertEcEncryption(int64_t segment_start_offset) override EXCLUDES(file_io_mutex_);
  void CheckConsistencyAndRepair(int64_t segment_start_offset) override EXCLUDES(file_io_mutex_);
  void UpdateEcState() override EXCLUDES(file_io_mutex_);
  // Drops the underlay for good, then forwards.
  void DropCachesAndKeys() override EXCLUDES(file_io_mutex_);
  void PostLockHandler() override EXCLUDES(file_io_mutex_);
  int64_t SetModificationTime(int64_t mtime_ns) override EXCLUDES(file_io_mutex_);
  bool GetClientXattr(const std::string& name, std::string* value) override EXCLUDES(file_io_mutex_);
  int GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t count, uint8_t* changed_bitmap,
                        int64_t bitmap_bytes) override EXCLUDES(file_io_mutex_);
  int64_t GetObjectSize() override EXCLUDES(file_io_mutex_);
  int GetNumberOfStripes() override EXCLUDES(file_io_mutex_);
  bool IsErasureCoded() override { return is_erasure_coded_.load(); }
  void ClearCacheOpenFlag() override EXCLUDES(file_io_mutex_);
  const std::string& GetGlobalFileId() override EXCLUDES(file_io_mutex_);
  bool HadInconsistentSegmentSize() override EXCLUDES(file_io_mutex_);
  int64_t ValidateFileSize() override EXCLUDES(file_io_mutex_);
  void ForgetStreamsOf(uint64_t stream_owner_id) override EXCLUDES(file_io_mutex_);
  // Freezes the data at the data services, then pushes the size and waits.
  void Freeze() override NO_THREAD_SAFETY_ANALYSIS;
  // EIO "Operation is not implemented".
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view, BlockMarker* marker) override;
  // The read-through limit while the file has an underlay, else 0.
  int64_t GetReadThroughLimit() override EXCLUDES(file_io_mutex_);
  bool IsExternalFile() override { return is_external_file_.load(); }
  std::string GetExternalUrl() override EXCLUDES(file_io_mutex_);
  void SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) override EXCLUDES(file_io_mutex_);

  // A read of an overlay that fills the blocks `already_read_blocks` does
  // not mark from the overlay, then from the underlay below the read-through
  // limit.
  virtual int ReadWithUnderlay(ReadResultView* view, const Range& range, bool direct, const IoCallback& io_callback,
                               uint64_t handle_id, BlockMarkerView* already_read_blocks)
      REQUIRES_SHARED(file_io_mutex_);

  // For tests.
  int32_t overlay_generation() const { return overlay_generation_.load(); }
  bool has_underlay() EXCLUDES(file_io_mutex_);
  int64_t read_through_limit() EXCLUDES(file_io_mutex_);

 private:
  void OpenUnmutexed(int32_t flags, const pbrpc::openResponse& open_response, bool may_retry_open,
                     const std::shared_ptr<OpenFileInfo>& open_file_info, bool prefetch_on_open,
                     std::function<void()> prefetch_done) REQUIRES(file_io_mutex_);
  // The wrapped object's open, the block size and the read-through limit;
  // not the underlay.
  void OpenOwnData(int32_t flags, const pbrpc::openResponse& open_response, bool may_retry_open,
                   const std::shared_ptr<OpenFileInfo>& open_file_info, bool prefetch_on_open,
                   std::function<void()> prefetch_done) REQUIRES(file_io_mutex_);
  // Opens the response's first underlay through the volume and takes its
  // handle (the previous one goes).
  void OpenUnderlay(const pbrpc::openResponse& open_response, bool may_retry_open, bool prefetch_on_open)
      REQUIRES(file_io_mutex_);
  // A read-only handle of the response's first underlay, opened through the
  // volume.
  std::unique_ptr<FileHandle> OpenUnderlayHandle(const pbrpc::openResponse& open_response, bool may_retry_open,
                                                 bool prefetch_on_open) REQUIRES(file_io_mutex_);
  // The open-file table shows the response's first underlay with the file.
  void ShowUnderlay(const pbrpc::openResponse& open_response) REQUIRES(file_io_mutex_);
  int ReadUnmutexed(ReadResultView* view, const Range& range, bool direct, const IoCallback& io_callback,
                    uint64_t handle_id, BlockMarkerView* already_read_blocks) REQUIRES_SHARED(file_io_mutex_);
  int64_t WriteUnmutexed(const char* data, const Range& range, bool sync, bool direct, const IoCallback& io_callback,
                         bool deallocate, bool drop_special_capabilities,
                         const std::optional<int64_t>& expected_truncate_epoch, uint64_t handle_id)
      REQUIRES_SHARED(file_io_mutex_);
  void TruncateUnmutexed(int64_t new_size, bool clear_special_capabilities) REQUIRES(file_io_mutex_);
  pbrpc::FTruncateResponse TruncateAtMetadataService(int64_t new_size, bool confirm_freeze,
                                                     bool clear_special_capabilities);
  void RewriteEofBlockForTruncate(int64_t new_size) REQUIRES(file_io_mutex_);
  void TransferDirtyData(FileIO* previous, int64_t truncate_file_size) REQUIRES(file_io_mutex_);
  void ReplaceFileIO(const pbrpc::openResponse& open_response, int64_t truncate_file_size, bool transfer)
      REQUIRES(file_io_mutex_);
  void AddOverlay(int32_t generation) EXCLUDES(file_io_mutex_);
  // Tells the open state about the switches made under the exclusive lock.
  void ApplyPendingSwitches() EXCLUDES(file_io_mutex_, switch_mutex_);
  // Runs `operation` under the shared lock, switching to a new overlay and
  // repeating it on freeze errors.
  template <typename Operation>
  auto RunWithFreezeRetry(Operation&& operation) EXCLUDES(file_io_mutex_);
  void ClearSpecialCapabilities() REQUIRES_SHARED(file_io_mutex_);
  void FreezeUnmutexed() REQUIRES(file_io_mutex_);
  void RefreshCachedAnswers() REQUIRES(file_io_mutex_);

  VolumeHandleInterface* const volume_handle_;
  FileInfo* const file_info_;
  pbrpc::MRCService* const mrc_service_;
  const FileIOFactoryContext* const context_;
  AdvisoryLockManager* const lock_manager_;
  FileSizeUpdater* const file_size_updater_;
  const bool direct_io_requested_;
  const FileSizeValidationMode size_validation_mode_;
  const PagecacheStoreCallback pagecache_store_cb_;
  const HardLinkCallback hard_link_callback_;
  std::atomic<bool> is_erasure_coded_{false};
  std::atomic<bool> is_external_file_{false};
  std::atomic<bool> has_special_capabilities_{false};
  ReaderWriterMutex file_io_mutex_;
  CredentialsHolder* const credentials_;
  std::unique_ptr<FileIO> file_io_ GUARDED_BY(file_io_mutex_);
  int32_t block_size_ GUARDED_BY(file_io_mutex_) = 0;
  int64_t read_through_limit_ GUARDED_BY(file_io_mutex_) = -1;
  std::atomic<int32_t> overlay_generation_{0};
  ReaderWriterMutex write_mutex_ ACQUIRED_AFTER(file_io_mutex_);
  std::unique_ptr<FileHandle> underlay_file_handle_ GUARDED_BY(file_io_mutex_);
  // The answer the current generation was opened with (a failed switch
  // moves the file back at the volume with it).
  pbrpc::openResponse open_response_ GUARDED_BY(file_io_mutex_);
  // The global file id of every generation, so that references handed out
  // stay valid for the object's life.
  std::vector<std::unique_ptr<std::string>> global_file_ids_ GUARDED_BY(file_io_mutex_);
  Mutex switch_mutex_ ACQUIRED_AFTER(file_io_mutex_);
  std::vector<pbrpc::openResponse> pending_switches_ GUARDED_BY(switch_mutex_);
};

}  // namespace velmora
