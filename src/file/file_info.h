#pragma once

// FileInfo: the state of one open file of one volume, shared by every open
// of that file in the client.  The volume creates it on the first open of a
// file id (VolumeHandleInterface::GetFileInfoOrCreate) and owns it through a
// shared pointer whose deleter runs CloseFileInfo; every handle holds it too.
//
// All handles of the file share one data object (FileIO), which FileInfo
// builds through the factory and keeps only weakly: it goes (ReleaseFileIO)
// when its last handle goes.  The open state outlives it: the last open
// response, the open modes each user was granted and the credentials of the
// strongest open let a later open by the same user rebuild the data object
// without asking the metadata service (a lazily closed file), and let the
// snapshotted file re-open the file after a freeze.
//
// FileInfo also owns the file's advisory lock manager, credentials holder,
// size updater and factory context; it runs the flush and close sequences,
// the deferred write-back of files whose IO policy asks for it, and truncates
// the data at the storage services.
//
// Deferred write-back: a flush of such a file returns at once and the volume
// schedules AsyncFlush; flushes (and a handle's close) that arrive meanwhile
// make it run once more.  A write-back that fails clears the in-flight flag
// (after that extra pass, when one is owed), makes every later flush
// synchronous, and its failure is reported once, by the next flush or fsync
// of the file (ReportDeferredWritebackFailure).  A handle's close has no
// way to report: the report waits for the next flush or fsync.
//
// Lifetime: every operation that hands out a handle or schedules work needs
// the owning shared pointer and throws std::bad_weak_ptr without one.
//
// Thread safety: every operation may be called from any thread.  Locks:
// mutex_ (open response, per-user modes, path, delete-on-close action, and
// the whole of creating and releasing a data object), then
// file_io_state_mutex_ (the weak data object and its alive flag); the
// credentials mutex is a leaf.  Releasing a data object runs under mutex_
// on the thread that dropped its last reference and calls the lock manager
// and the data object, which never call back into this mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "base/types.h"
#include "file/advisory_lock_manager.h"
#include "file/file_io.h"
#include "file/file_size_updater.h"
#include "io/credentials_holder.h"
#include "threads/mutex.h"
#include "threads/rpc_mode.h"

namespace velmora {

class FileHandle;
class VolumeHandleInterface;

namespace pbrpc {
class FileAccessCapability;
class OSDWriteResponse;
class UserCredentials;
class openResponse;
}  // namespace pbrpc

class FileInfo : public std::enable_shared_from_this<FileInfo> {
 public:
  using PagecacheStoreCallback = std::function<void(const char*, Range)>;
  using HardLinkCallback = std::function<void(file_id_t, const std::string&)>;

  // Called by the volume only.  `path`: "(lowlevel-file)" when the caller
  // has none.  The pointers outlive the object.
  FileInfo(VolumeHandleInterface* volume_handle, pbrpc::MRCService* mrc_service,
           OsdClientFactory* osd_client_factory, DeleteFileLimiter* delete_limiter,
           const std::string& global_file_id, const std::string& file_name, file_id_t parent_id,
           const std::string& client_uuid, const std::string& path,
           CredentialsHolder::TriggerNewCallback renewal_callback,
           std::shared_ptr<OpenFileInfo> open_file_info, FileSizeUpdater::SizeCallback size_callback,
           bool no_data_access, bool no_atime_update, HardLinkCallback hard_link_callback);
  // Fatal while a data object still exists.
  virtual ~FileInfo();
  FileInfo(const FileInfo&) = delete;
  FileInfo& operator=(const FileInfo&) = delete;

  // A new handle (the caller owns it), or null for a pre-open, which keeps
  // the data object without a handle until the next open.  A repeated open
  // of a file whose data object exists offers the new capability and re-runs
  // the data object's open when the holder took it.
  virtual FileHandle* CreateFileHandle(const pbrpc::openResponse& open_response, int32_t flags,
                                       bool direct_io_requested, FileSizeValidationMode size_validation_mode,
                                       const pbrpc::UserCredentials& credentials, bool may_retry_open,
                                       bool pre_open, const std::function<void()>& prefetch_callback,
                                       const PagecacheStoreCallback& pagecache_store_cb) EXCLUDES(mutex_);
  // The final close, when no handle holds the state: releases the locks,
  // ends the size updates, runs the delete-on-close action.
  virtual void CloseFileInfo() EXCLUDES(mutex_);
  // A handle from the stored open state, without asking the metadata
  // service, for a user who opened the file before with this access mode
  // (or read-write); null otherwise (an incompatible mode forgets the
  // user).  Unless `force`, only while no handle holds the state.  With
  // `no_handle` the data object is rebuilt (when needed) but no handle is
  // made.
  virtual FileHandle* MaybeCreateFileHandleFromOpenState(const std::string& user_name, int32_t flags,
                                                         bool no_handle,
                                                         const PagecacheStoreCallback& pagecache_store_cb,
                                                         bool force) EXCLUDES(mutex_);
  // The volume re-opened the file at the metadata service: the holder drops
  // its capability and takes the response's.  The holder's answer.
  virtual bool ReplaceCredentialsFromOpenResponse(const pbrpc::openResponse& open_response);
  virtual std::string GetGlobalFileId() EXCLUDES(names_mutex_);
  virtual void GetFileAccessCapability(pbrpc::FileAccessCapability* capability);
  // The volume no longer renews this file's capability.
  virtual void StopCredentialsRenewal();
  // Logical size of the data object's size record; 0 without one.
  virtual int64_t GetOpenFileSize();
  // The deferred write-back task.
  virtual void AsyncFlush(const std::shared_ptr<FileIO>& file_io, int64_t bytes, int64_t key);
  virtual std::shared_ptr<OpenFileInfo> GetOpenFileInfo() { return open_file_info_; }
  // True when this call set the in-flight flag; false too once a write-back
  // failed (nothing is deferred any more).
  virtual bool RegisterDeferredWritebackInFlight();
  virtual int64_t GetDeferWritebackSeconds() { return defer_writeback_s_.load(); }
  // The data object when it still exists.
  virtual std::shared_ptr<FileIO> GetFileIO() EXCLUDES(file_io_state_mutex_);

  // The current data object, waiting while an expired one is still being
  // released.
  std::shared_ptr<FileIO> GetFileIOWaitingForClose() EXCLUDES(mutex_);
  // A handle's flush: synchronous, or deferred to the volume.  Throws a
  // stored write-back failure once.
  void Flush(bool wait_for_size_update) EXCLUDES(mutex_);
  // A writable handle's close.
  void FlushForClose() EXCLUDES(mutex_);
  // The volume's forced flush when it stops.
  void FlushBeforeVolumeClose() EXCLUDES(mutex_);
  // Throws a stored write-back failure once (EIO "Failed to write back
  // <id>: <text>").
  void ReportDeferredWritebackFailure();
  // A handle's flush or fsync: `operation`, then the stored failure once.
  // When `operation` fails, its failure is what the caller hears of, and
  // the stored one is dropped: one loss, one report.
  void RunReportingDeferredWritebackFailure(const std::function<void()>& operation);
  // A new handle with the flags of `existing`, on the same data object.
  FileHandle* DuplicateFileHandle(const FileHandle& existing) EXCLUDES(mutex_);
  // Truncate of the data at the storage services (after the metadata
  // service issued `truncate_epoch`).
  void TruncateAtOSD(int64_t truncate_epoch, int64_t new_size) EXCLUDES(mutex_);
  // The snapshotted file switched to a new file: adopt its global file id.
  void Reconfigure(const pbrpc::openResponse& open_response) EXCLUDES(mutex_);
  // (credentials, snapshot version) of the last successful open; empty and
  // 0 before the first.
  std::pair<pbrpc::UserCredentials, int64_t> GetLastSuccessfulOpenParameters();
  // The size known locally for a stat; never throws.
  void GetLocalFileSize(pbrpc::OSDWriteResponse* size, int64_t* mtime_ns, bool skip_storage_poll);
  void SetModificationTime(int64_t mtime_ns);
  // Before the volume renews capabilities: push a pending size.
  void MaybeSendFileSizeUpdate();
  // The previous action is destroyed without running.
  void SetDeleteOnClose(std::function<void()> action) EXCLUDES(mutex_);
  std::string GetPath() EXCLUDES(names_mutex_);
  // `path` := new_path only while it is `old_path`.
  void RenamePath(const std::string& old_path, const std::string& new_path) EXCLUDES(names_mutex_);
  void ClearPath() EXCLUDES(names_mutex_);
  std::string GetFileName() EXCLUDES(names_mutex_);
  file_id_t GetParentId() const { return parent_id_; }
  int64_t GetNumericFileId() EXCLUDES(names_mutex_);
  // The numeric id of the current global file id.
  int64_t file_id() EXCLUDES(names_mutex_);
  // For the volume's closing of idle files.
  bool IsIdleLongerThan(int64_t seconds);
  RpcRetryMode GetRpcRetryMode() const { return static_cast<RpcRetryMode>(rpc_retry_mode_.load()); }
  bool IsNoAtimeUpdate() const { return no_atime_update_; }

  // The volume's renewal.
  void UpdateCapabilityAndLayout(const pbrpc::FileAccessCapability& capability,
                                 const pbrpc::FileLayout& layout, bool renewal_finished);
  void ReleaseCredentialsRenewal(bool renewal_finished);
  void SetCredentialsRenewalFailed(int32_t error);
  bool IsCredentialsRenewalStopped();
  // Every lock the file holds, released at the storage services; failures
  // are ignored.
  void TryReleaseAllLocks();

  void TakeImplicitOpenLock(const pbrpc::openResponse& open_response);
  // The fsync behaviour of the stored open response's IO policy asks the
  // volume to be told after a non-data fsync.
  bool ForwardsFileNameAfterFsync() EXCLUDES(mutex_);
  VolumeHandleInterface* volume_handle() const { return volume_handle_; }
  CredentialsHolder* credentials_holder() { return &credentials_holder_; }
  FileSizeUpdater* file_size_updater() { return file_size_updater_.get(); }
  AdvisoryLockManager* lock_manager() { return &lock_manager_; }
  const FileIOFactoryContext& factory_context() const { return factory_context_; }

 private:
  // Builds a data object from `open_response` with ReleaseFileIO as its
  // deleter and the holder's layout listener on it.
  std::shared_ptr<FileIO> MakeFileIO(const pbrpc::openResponse& open_response, bool direct_io_requested,
                                     FileSizeValidationMode size_validation_mode,
                                     const PagecacheStoreCallback& pagecache_store_cb) REQUIRES(mutex_);
  // The waiting loop of GetFileIOWaitingForClose, under mutex_.
  std::shared_ptr<FileIO> WaitForFileIOUnmutexed(MutexLock* lock) REQUIRES(mutex_);
  // For fatal texts of the destructor and the deleter.
  std::string GetGlobalFileIdUnlocked() EXCLUDES(names_mutex_) { return GetGlobalFileId(); }
  void PublishFileIO(const std::shared_ptr<FileIO>& file_io, bool notify) REQUIRES(mutex_);
  // The deleter of the shared data object.
  void ReleaseFileIO(FileIO* file_io) EXCLUDES(mutex_);
  void RecordLastOpenCredentials(const pbrpc::UserCredentials& credentials,
                                 const pbrpc::openResponse& open_response) REQUIRES(mutex_);
  void SetLockClient(FileIO* file_io, bool client_local);
  void FlushFileIO(FileIO* file_io, bool wait_for_size_update);
  std::string TakeDeferredWritebackError() EXCLUDES(deferred_error_mutex_);
  // The pass a failed deferred write-back owes the flushes that arrived
  // during it; its failure is only logged (the first one is reported).
  void FlushAfterFailedWriteback(FileIO* file_io);

  AdvisoryLockManager lock_manager_;
  VolumeHandleInterface* const volume_handle_;
  pbrpc::MRCService* const mrc_service_;
  OsdClientFactory* const osd_client_factory_;
  DeleteFileLimiter* const delete_limiter_;
  // A leaf: the snapshotted file reads the names while it holds its own
  // lock, which opens take inside mutex_.
  Mutex names_mutex_;
  std::string file_id_ GUARDED_BY(names_mutex_);
  const std::string client_uuid_;
  std::atomic<int32_t> rpc_retry_mode_{kUndefined};
  CredentialsHolder credentials_holder_;
  std::shared_ptr<FileSizeUpdater> file_size_updater_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;
  std::atomic<int64_t> last_use_s_;
  Mutex mutex_;
  std::string path_ GUARDED_BY(names_mutex_);
  const file_id_t parent_id_;
  const int64_t numeric_file_id_;
  const std::string file_name_;
  Mutex file_io_state_mutex_ ACQUIRED_AFTER(mutex_);
  std::weak_ptr<FileIO> file_io_ GUARDED_BY(file_io_state_mutex_);
  std::atomic<bool> file_io_alive_{false};
  ConditionVariable file_io_released_;
  std::shared_ptr<FileIO> preopened_file_io_ GUARDED_BY(mutex_);
  std::function<void()> delete_on_close_ GUARDED_BY(mutex_);
  std::atomic<bool> was_opened_{false};
  std::atomic<int32_t> pending_flushes_{0};
  std::atomic<bool> deferred_writeback_in_flight_{false};
  std::atomic<bool> deferred_writeback_failed_{false};
  // The text of a failed write-back not yet reported to the application.
  Mutex deferred_error_mutex_;
  std::string deferred_writeback_error_ GUARDED_BY(deferred_error_mutex_);
  std::atomic<int64_t> defer_writeback_s_{0};
  std::atomic<int64_t> defer_close_s_{0};
  std::unordered_map<std::string, int32_t> open_modes_by_user_ GUARDED_BY(mutex_);
  std::unique_ptr<pbrpc::openResponse> last_open_response_ GUARDED_BY(mutex_);
  Mutex credentials_mutex_;
  int64_t last_snapshot_version_ GUARDED_BY(credentials_mutex_) = 0;
  std::unique_ptr<pbrpc::UserCredentials> last_open_credentials_ GUARDED_BY(credentials_mutex_);
  const bool no_data_access_;
  const bool no_atime_update_;
  const CredentialsHolder::TriggerNewCallback renewal_callback_;
  FileIOFactoryContext factory_context_;
};

}  // namespace velmora
