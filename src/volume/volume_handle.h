#pragma once

// VolumeHandle: one open volume of the client.  The client object creates it
// with make_shared when a volume is first needed, calls Start at once, hands
// it out (Touch) and ends it with Stop, at shutdown or once ReleaseIfUnused
// found it idle.  It owns what is per volume on the client side:
//   - the metadata service's stubs on the volume's channel "volume:" + uuid
//     (MRCService for the file layer, PosixFileService for the inode
//     operations, MrcManagement for the volume configuration) and a volume
//     registry stub on the registry target;
//   - the storage-client factory and the delete limiter all its files share;
//   - its InodeOperations, made by Start;
//   - its open files (VolumeOpenFiles: one FileInfo per open file, created by
//     GetFileInfoOrCreate and closed by the deleter of its shared pointer),
//     the list of every file it opened (for renewals and Stop), and the
//     deferred write-back of those files (MaybeScheduleAsyncFlush, bounded
//     per volume, run on the process-wide pool "deferred_writeback");
//   - what the volume's effective configuration sets: the RPC retry mode of
//     every InodeOperations call, the metadata cache's and the name cache's
//     configuration.  It is asked for at Start and again by the timer
//     "VolumeHandle::ExecutePeriodicRenews" (every
//     "periodic_volume_tasks_interval_s"), at most once a minute.  An answer
//     that the volume is gone (ENTITY_NOT_FOUND) stops the volume's periodic
//     work for good; its open files stay open;
//   - the timer "VolumeHandle::GarbageCollectLazilyClosedFiles", which closes
//     staged files that stayed unused.
//
// Callbacks and deleters handed out (a file's size and renewal callbacks,
// the deleter of every FileInfo, the timers) hold the handle weakly: a file
// that outlives its handle is closed without it.  Configuration answers
// hold it through the count of requests in flight, which Stop and
// ReleaseIfUnused wait for.
//
// Thread safety: every operation may run on any thread (FUSE workers, the
// timers' pools, RPC callback threads, the write-back pool, whichever thread
// drops a file's last reference), except Start, which runs once before any
// other operation but the accessors.  Locks: the open-file table's (see
// volume_open_files.h), then renewal_list_mutex_ and flush_mutex_, each
// taken alone; none is held across a service call or while a file's last
// reference drops.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/function_ref.h"
#include "base/thread_annotations.h"
#include "base/types.h"
#include "file/volume_handle_interface.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "volume/volume_open_files.h"

namespace velmora {

class ClientImplementation;
class CredentialsHolder;
class DeleteFileLimiter;
class FileHandle;
class FilenamePrefetchEngine;
class InodeOperations;
class OpenFileInfo;
class Options;
class OsdClientFactory;
class PrefetchIgnoreList;
class RegisteredTimer;
class RpcChannelFactory;
class RpcControl;
class TaskGroup;

namespace pbrpc {
class FileAccessCapability;
class RPCHeader_ErrorResponse;
class VolumeConfiguration;
class FileStorageDescriptor;
class MRCService;
class OSDWriteResponse;
class PosixFileService;
}  // namespace pbrpc

namespace mrc {
class GetEffectiveVolumeConfigurationRequest;
class GetEffectiveVolumeConfigurationResponse;
class MrcManagement;
}  // namespace mrc

namespace dir {
class VolumeRegistry;
}  // namespace dir

// What a new FileInfo is built from (VolumeHandle::SetFileInfoFactory).
struct FileInfoArguments {
  VolumeHandleInterface* volume = nullptr;
  pbrpc::MRCService* file_service = nullptr;
  OsdClientFactory* osd_client_factory = nullptr;
  DeleteFileLimiter* delete_limiter = nullptr;
  std::string global_file_id;
  std::string file_name;
  file_id_t parent_id;
  std::string client_uuid;
  std::string path;
  // What the file's capability holder calls to have its capability renewed
  // at once; empty: the volume renews capabilities only periodically.
  std::function<void(const pbrpc::FileAccessCapability&)> renewal_callback;
  std::shared_ptr<OpenFileInfo> open_file_info;
  std::function<void(file_id_t, const pbrpc::OSDWriteResponse&, int64_t)> size_callback;
  bool no_data_access = false;
  bool no_atime_update = false;
  VolumeHandleInterface::HardLinkCallback hard_link_callback;
};

class VolumeHandle : public VolumeHandleInterface, public std::enable_shared_from_this<VolumeHandle> {
 public:
  using FileInfoFactory = std::function<std::unique_ptr<FileInfo>(const FileInfoArguments&)>;

  // The path text of a file opened without a path.
  static constexpr char kLowlevelFilePath[] = "(lowlevel-file)";

  // Makes the four stubs: three on channels to "volume:" + `volume_uuid`,
  // one on a channel to `registry_target`, all from `channel_factory`.
  // `client` (may be null) and `prefetch_ignore_list` (may be null) are not
  // owned; `options` and `channel_factory` outlive the handle.
  VolumeHandle(ClientImplementation* client, std::string client_uuid,
               RpcChannelFactory* channel_factory, std::string volume_uuid, const Options* options,
               const std::string& registry_target, std::string tenant_id,
               PrefetchIgnoreList* prefetch_ignore_list);
  // Adopts the given stubs for volume "unit test", without management stub
  // (no configuration is ever asked for) and without storage-client factory.
  VolumeHandle(ClientImplementation* client, RpcChannelFactory* channel_factory,
               std::unique_ptr<pbrpc::MRCService> file_service,
               std::unique_ptr<pbrpc::PosixFileService> posix_service,
               std::unique_ptr<dir::VolumeRegistry> registry_service, const Options* options,
               PrefetchIgnoreList* prefetch_ignore_list);
  // Logs "Volume::~Volume(): ..." at Error when files are still open.
  ~VolumeHandle() override;
  VolumeHandle(const VolumeHandle&) = delete;
  VolumeHandle& operator=(const VolumeHandle&) = delete;

  // --- Life ---

  // Makes the InodeOperations, schedules both timers and returns once the
  // first configuration answer (or its failure) was handled.  Fatal when
  // called twice.
  void Start(const std::string& volume_name);
  // Drops the staged files, waits for the deferred write-backs, flushes
  // every file still open, cancels the timers and waits for the requests in
  // flight.  Files that handles still hold stay open.  Never throws.
  void Stop();
  // Releases the advisory locks of every open file; never throws.
  void TryReleaseAllLocks();
  // True, with both timers cancelled, when no file is open or listed, no
  // one else holds the InodeOperations, it has no work pending and no
  // request is in flight; the client then closes the volume.
  bool ReleaseIfUnused();

  // Null before Start.  Stamps the last-used time.
  virtual std::shared_ptr<InodeOperations> GetInodeOperations();
  // The same without a copy: assigning it to a pointer that already holds
  // these operations touches no reference count.  Valid while the handle
  // lives; not stamped.
  const std::shared_ptr<InodeOperations>& started_inode_operations() const { return inode_operations_; }
  // Stamps the last-used time (one store per millisecond at most: threads
  // resolving requests of one volume do not take turns at its cache line).
  void Touch();
  // Steady coarse ms of the last use.
  int64_t last_used_ms() const { return last_used_ms_.load(); }
  // The RPC retry mode of every metadata operation (an RpcRetryMode value);
  // 0: the thread's own.
  int32_t rpc_retry_mode() const { return rpc_retry_mode_.load(); }
  bool volume_gone() const { return volume_gone_.load(); }
  bool configuration_request_in_flight() { return configuration_requests_in_flight_.HasReferences(); }
  const std::string& volume_uuid() const { return volume_uuid_; }
  const std::string& client_uuid() const { return client_uuid_; }
  const std::string& tenant_id() const { return tenant_id_; }

  // --- Volume configuration ---

  // Asks for the effective volume configuration unless the last answer is
  // less than a minute old or a request is in flight; the answer is applied
  // on an RPC callback thread.
  void PeriodicUpdate();

  // --- Open files ---

  std::shared_ptr<FileInfo> GetFileInfoOrCreate(
      const std::string& global_file_id, file_id_t parent_id, const std::string* path,
      bool prefetched, const std::string& file_name, bool file_was_created,
      PrefetchCallback prefetch_callback, bool deferred, bool no_data_access,
      bool no_atime_update, HardLinkCallback hard_link_callback) override;
  // The open file of `id` (or `path`), or null.  A file being closed: with
  // `wait`, its close is waited for and the lookup repeated; without, null.
  std::shared_ptr<FileInfo> MaybeGetFileInfo(file_id_t id, bool wait);
  std::shared_ptr<FileInfo> MaybeGetFileInfo(const std::string& path, bool wait);
  // True when `id` is open here, with its size state and the modification
  // time its writes set (ns, 0 when none); the size is first asked of the
  // storage services unless `skip_storage_refresh`.  The path form always
  // asks them.
  bool MergeOpenFileSize(file_id_t id, bool skip_storage_refresh,
                         pbrpc::OSDWriteResponse* size_record, int64_t* mtime_ns);
  bool MergeOpenFileSize(const std::string& path, pbrpc::OSDWriteResponse* size_record,
                         int64_t* mtime_ns);
  // A new handle from the open state of an open file for `caller_key`, or
  // null; `*found` tells whether the file is open here.  A truncating open
  // (O_TRUNC) never reuses an open file.
  // A handle that resulted is reported to the filename prefetch engine
  // with `prefetch_callback` unless `skip_prefetch_notification`; `force`
  // reuses the open state while other handles hold it.
  FileHandle* OpenFromOpenFile(file_id_t id, const std::string& caller_key, int32_t open_flags,
                               bool skip_prefetch_notification, bool* found,
                               PrefetchCallback prefetch_callback = nullptr, bool force = false);
  FileHandle* OpenFromOpenFile(const std::string& path, const std::string& caller_key,
                               int32_t open_flags, bool skip_prefetch_notification, bool* found,
                               PrefetchCallback prefetch_callback = nullptr, bool force = false);
  // An open file takes `mtime_ns` as its modification time.
  void UpdateOpenFileMtime(file_id_t id, int64_t mtime_ns);
  void UpdateOpenFileMtime(const std::string& path, int64_t mtime_ns);
  // An unlinked name: a file open under `path` forgets it, and the unlink
  // is counted on the open-file table page.  An empty path only counts.
  void NotifyUnlink(const std::string& path);
  // Runs `deleter` (required, fatal otherwise) at the close of the open
  // file `id`, or now when it is not open.
  void DeleteFileOnClose(file_id_t id, std::function<void()> deleter);
  void RenamePath(const std::string& path, const std::string& new_path);
  // Deletes the data objects of a file no longer open anywhere, which the
  // metadata service described: one deletion per object of every segment
  // is queued in the volume's delete limiter.  Throws for a descriptor the
  // file layer cannot build a file from, or without storage clients.
  void DeleteFileData(const pbrpc::FileStorageDescriptor& descriptor);
  // How new FileInfos are built (the default: the FileInfo constructor).
  // Set before the first open.
  void SetFileInfoFactory(FileInfoFactory factory) { file_info_factory_ = std::move(factory); }
  VolumeOpenFiles& open_files() { return open_files_; }
  // Entries of the renewal list (files opened and not yet met closed).
  size_t renewal_list_size() EXCLUDES(renewal_list_mutex_);

  // --- Filename prefetch (volume_handle_prefetch.cc) ---

  // The pre-open of (parent, name) completed.
  void ReportPrefetchDone(file_id_t parent_id, const std::string& file_name);
  bool has_filename_prefetch() const { return filename_prefetch_.load() != nullptr; }
  std::shared_ptr<FilenamePrefetchEngine> filename_prefetch() const { return filename_prefetch_.load(); }
  // The client's service type (a dir::ServiceOrDeviceType value): only
  // clients and proxies for users get a prefetch engine.  Default: client.
  void set_service_type(int32_t type) { service_type_.store(type); }

  // --- Renewals (volume_handle_renewals.cc) ---

  // Renews the capabilities (and external URLs) of every open file in
  // batches of at most `batch_size`, skipping files whose renewals ended;
  // each file first sends its pending size update.  The calls are not
  // waited for.
  void RenewOpenFileCredentials(size_t batch_size) EXCLUDES(renewal_list_mutex_);
  // Renews one capability now; `holder` (may be null) is the file's
  // capability holder, whose pending renewal the answer releases whatever
  // happened to the file meanwhile.
  void RenewCapability(const pbrpc::FileAccessCapability& capability, CredentialsHolder* holder);
  // Reopens a file whose capability the service no longer accepts, with
  // the credentials of its last successful open.
  void TryReOpenFileInfo(const std::shared_ptr<FileInfo>& file);
  int64_t renewals_in_flight() { return renewals_in_flight_.GetReferences(); }

  // --- Calls of the file layer ---

  void MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                               std::shared_ptr<FileIO> file_io) override;
  void AsyncFlushFinished(int64_t bytes, int64_t key) override;
  // The cached attributes of the file go.
  void ForwardFileName(const std::string& global_file_id) override;
  void ReplaceOpenFileId(const std::string& old_global_file_id, const std::string& path,
                         const pbrpc::openResponse& open_response) override;
  void ClearSpecialCapabilitiesOfFile(int64_t file_id) override;
  pbrpc::openResponse CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                   const pbrpc::UserCredentials& credentials) override;

  // Only the deleter of an open file's shared pointer calls it.
  void CloseFile(FileInfo* file_info);

 private:
  struct ConfigurationCall;
  struct CredentialsRenewalCall;
  struct ExternalUrlsRenewalCall;
  // What the handle talks through; the management stub and the
  // storage-client factory may be null.
  struct Stubs {
    std::unique_ptr<pbrpc::MRCService> file;
    std::unique_ptr<pbrpc::PosixFileService> posix;
    std::unique_ptr<mrc::MrcManagement> management;
    std::unique_ptr<dir::VolumeRegistry> registry;
    std::unique_ptr<OsdClientFactory> osd_client_factory;
  };

  VolumeHandle(ClientImplementation* client, RpcChannelFactory* channel_factory,
               std::string client_uuid, std::string volume_uuid, std::string tenant_id,
               const Options* options, Stubs stubs, PrefetchIgnoreList* prefetch_ignore_list);

  // The renewal timer's run: the configuration refresh; nothing once the
  // volume is gone (the timer then stays idle).  Runs under the timer's
  // lock (it reschedules its timer).
  void ExecutePeriodicRenews();
  // The collector timer's run: closes staged files that stayed unused.
  void GarbageCollectLazilyClosedFiles();
  void PeriodicUpdateFinished(ConfigurationCall* call);
  void ApplyConfiguration(const mrc::GetEffectiveVolumeConfigurationResponse& response);
  // One batch each; the calls complete on RPC callback threads.
  void RenewMultipleCredentials(std::unique_ptr<CredentialsRenewalCall> call);
  void RenewMultipleExternalUrls(std::unique_ptr<ExternalUrlsRenewalCall> call);
  void CredentialsRenewalFinished(CredentialsRenewalCall* call);
  void ExternalUrlsRenewalFinished(ExternalUrlsRenewalCall* call);
  // A failed renewal call: per open file of the request (by global id).
  void HandleRenewalFailure(const pbrpc::RPCHeader_ErrorResponse& error,
                            const std::vector<std::string>& global_file_ids, bool triggered,
                            CredentialsHolder* holder);
  void HandlePermanentRenewalError(int32_t error, const std::shared_ptr<FileInfo>& file, bool triggered,
                                   CredentialsHolder* holder);
  // Builds, reconfigures or removes the filename prefetch engine.
  void ApplyPrefetchConfiguration(const pbrpc::VolumeConfiguration& configuration);
  // Reports an application's open of the file to the engine.
  void RecordOpenForPrefetch(file_id_t parent_id, const std::string& file_name,
                             const PrefetchCallback& prefetch_callback);
  // Cancels both timers and waits until no request is in flight.
  void StopTimersAndDrain();
  // The live files of the renewal list (dropping entries of closed ones),
  // with their ids as text.
  std::vector<std::shared_ptr<FileInfo>> LiveFiles(std::string* ids) EXCLUDES(renewal_list_mutex_);
  // Runs `work` on each live file as a task of the default executor, then
  // `before_join`, then waits for the tasks; a failure is logged after
  // `error_text`.  Returns the files' ids.
  std::string ForEachLiveFile(const char* task_name, void (*work)(FileInfo*), const char* error_text,
                              FunctionRef<void()> before_join);
  // Builds the FileInfo of a new entry (under the table's stripe locks).
  std::shared_ptr<FileInfo> CreateFileInfo(const std::string& global_file_id, file_id_t parent_id,
                                           const std::string* path, const std::string& file_name,
                                           bool file_was_created, bool no_data_access,
                                           bool no_atime_update, HardLinkCallback hard_link_callback);
  InodeOperations* inode_operations() const { return inode_operations_.get(); }

  // Timers and requests in flight.
  std::shared_ptr<RegisteredTimer> renewal_timer_;
  ReferenceCount renewals_in_flight_;
  ReferenceCount configuration_requests_in_flight_;

  // The client object that owns the volume; may be null.
  ClientImplementation* const client_;
  RpcChannelFactory* const channel_factory_;
  const std::string client_uuid_;
  const std::string volume_uuid_;
  const std::string tenant_id_;
  const Options* const options_;
  std::unique_ptr<pbrpc::MRCService> file_service_;
  std::unique_ptr<pbrpc::PosixFileService> posix_service_;
  std::unique_ptr<mrc::MrcManagement> management_service_;
  std::unique_ptr<dir::VolumeRegistry> registry_service_;
  std::unique_ptr<OsdClientFactory> osd_client_factory_;

  VolumeOpenFiles open_files_;
  FileInfoFactory file_info_factory_;

  std::shared_ptr<InodeOperations> inode_operations_;
  std::atomic<int32_t> rpc_retry_mode_{0};
  std::atomic<int64_t> last_used_ms_;
  // Steady coarse seconds of the last configuration answer; 0: never.
  std::atomic<int64_t> last_configuration_update_s_{0};
  std::shared_ptr<RegisteredTimer> gc_timer_;
  std::unique_ptr<DeleteFileLimiter> delete_limiter_;

  // Deferred write-back.
  Mutex flush_mutex_;
  int32_t flushes_in_flight_ GUARDED_BY(flush_mutex_) = 0;
  int64_t bytes_in_flight_ GUARDED_BY(flush_mutex_) = 0;
  std::multiset<int64_t> flush_start_times_ GUARDED_BY(flush_mutex_);
  ConditionVariable flush_finished_;
  std::unique_ptr<TaskGroup> deferred_writebacks_;

  PrefetchIgnoreList* const prefetch_ignore_list_;
  std::atomic<bool> volume_gone_{false};
  // Swapped whole: a configuration answer may remove the engine while opens
  // use it.
  std::atomic<std::shared_ptr<FilenamePrefetchEngine>> filename_prefetch_;
  std::atomic<int32_t> service_type_{20};

  Mutex renewal_list_mutex_;
  std::list<std::weak_ptr<FileInfo>> renewal_list_ GUARDED_BY(renewal_list_mutex_);
};

}  // namespace velmora
