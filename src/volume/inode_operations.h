#pragma once

// InodeOperations: the POSIX metadata operations of one open volume.  Each
// asks the volume's LowlevelMetadataCache first and otherwise calls the
// metadata service's POSIX file interface (pbrpc::PosixFileService, 22001)
// through the volume's stub, stores the answer in the cache and corrects it
// with what this client knows of the files it holds open (their sizes and
// modification times, through the VolumeHandle).  One object per open volume:
// the VolumeHandle creates it in Start and owns it through a shared pointer.
//
// Every operation:
//   - requires its volume (fatal "Volume <uuid> is closed" without one);
//     operations held past the end of their volume (a directory handle
//     kept open while the client shuts the volume down) fail instead with
//     PosixErrorException EIO "Volume <uuid> is closed";
//   - runs under the volume's RPC retry mode (ScopedRpcRetryMode, not
//     forced; 0 leaves the thread's mode);
//   - acts for the calling thread's OperationContext: its user name (through
//     this volume's uid/gid name cache) is the key under which the cache
//     records and answers, its client address the tenant hint, and its
//     credentials travel with every service call.  Without a context the
//     operation runs for the empty user with empty credentials;
//   - counts and times service reads ("/metadata/lowlevel/lookups",
//     "/lowlevel/metadata/read/latency"), writes ("/metadata/lowlevel/updates",
//     "/lowlevel/metadata/write/latency") and answers from the cache
//     ("/metadata/lowlevel/cached_lookups");
//   - reports failures as the exceptions of RpcControl::Wait
//     (PosixErrorException with an errno, ErrorResponseException,
//     VelmoraException), leaving the cache as it was.  A miss is never an
//     error.
// Reads for the kernel ask for the POSIX attributes, never for extended
// attributes, and for the ACL only when the kernel checks ACLs itself
// (Options::posix_acls_enabled).  Entry and attribute timeouts are the
// cache's lifetime in whole seconds; the attribute timeout of a file open on
// this client is 0, so that the kernel asks again for a size being written.
//
// Thread safety: any number of threads call any operation at once; the
// operations take no lock of their own and hold none across a service call.
// The cache and the name cache are thread-safe; the snapshot directory id
// is atomic.  Background work that outlives its caller holds pending_tasks(),
// and the destructor waits for it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "base/types.h"
#include "threads/lru_cache.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "volume/credentials_cache_unix.h"
#include "volume/lowlevel_metadata_cache.h"

namespace velmora {

class FileHandle;
class FileInfo;
class Options;
class PrefetchIgnoreList;
class RpcChannelFactory;
class OperationContext;
class RpcControl;
class VolumeHandle;
struct GetAttrCall;
struct LookupResult;

namespace pbrpc {
class AccessControlList;
class CreateOrOpenRequest;
class DirectoryEntry;
class FileStorageDescriptor;
class ForgetRequest;
class ForgetResponse;
class ReaddirRequest;
class ReaddirResponse;
class XAttrs;
class FileMetadataCacheConfiguration;
class IoPolicy;
class OSDWriteResponse;
class PosixFileService;
class Stat;
class UserCredentials;
class VolumeSecurityConfiguration;
class openResponse;
}  // namespace pbrpc

namespace dir {
class VolumeRegistry;
}  // namespace dir

// The open path's memory of a file's last open: when (ms), at which size
// and truncate epoch.
struct LastOpenRecord {
  int64_t open_time_ms = 0;
  int64_t file_size = 0;
  int64_t truncate_epoch = 0;
};

// What the kernel is told about its cached pages of a file it opens.
enum class PageCachePolicy : int32_t {
  // Bypass the page cache.
  kDirectIo = 0,
  // Use it, but drop the pages cached before this open.
  kInvalidatePageCache = 1,
  kKeepPageCache = 2,
};

// Asks the kernel to forget the name (parent, name).
using InvalidateDentryCallback = std::function<void(file_id_t, const std::string&)>;

// Everything one open, create or truncate takes (InodeOperations::Open).
// Unset members are 0, false, null or empty.
struct OpenParameters {
  int64_t snapshot = 0;
  // The file to open; 0: open `name` in `parent_id`.
  file_id_t file_id{0};
  file_id_t parent_id{0};
  std::string name;
  // pbrpc::SYSTEM_V_FCNTL bits.
  int32_t flags = 0;
  // O_DIRECT: the pages are dropped, and the file layer is told.
  bool direct_io_requested = false;
  uint32_t mode = 0;
  // Negative: the operation context's umask.
  int32_t umask = 0;
  uint32_t attributes = 0;
  // With O_TRUNC; negative is refused (EINVAL).
  int64_t truncate_size = 0;
  // Sent when greater than 0.
  int64_t estimated_file_size = 0;
  // Files changed before the mount keep their pages.
  int64_t mount_time_ms = 0;
  // Receives the file's attributes; required.
  pbrpc::Stat* stat = nullptr;
  int32_t* attr_timeout_s = nullptr;
  // Receives the page-cache answer; null: no decision.
  PageCachePolicy* page_cache_policy = nullptr;
  // A pre-open of a predicted file.
  bool is_preopen = false;
  bool do_placement_if_missing = false;
  // False falls back to the option "no-atime".
  bool no_atime_update = false;
  bool size_check_override = false;
  std::function<void(const char*, Range)> store_in_page_cache;
  // The caller's override of the file's effective IO policy: merged into it
  // with `merge_io_policy`, else replacing it.
  const pbrpc::IoPolicy* io_policy = nullptr;
  bool merge_io_policy = false;
  // Handed to the open-file table's reuse of an open file.
  bool reuse_option = false;
  bool clear_special_capabilities = false;
  bool no_encryption_keys = false;
  // pbrpc::CreateOrOpenRequest::OpenByIdMode.
  int32_t open_by_id_mode = 0;
  // Receives whether this open created the file.
  bool* created_out = nullptr;
  InvalidateDentryCallback invalidate_dentry;
};

class InodeOperations : public std::enable_shared_from_this<InodeOperations> {
 public:
  using StatFilter = LowlevelMetadataCache::StatFilter;
  using StatRecord = LowlevelMetadataCache::StatRecord;

  // The pointers are not owned and outlive the object; `open_volume` may be
  // null only for a derived root that answers every operation itself.  The
  // cache is sized by the options "metadata-cache-size" and
  // "metadata-cache-ttl-s"; the name cache caches unless the options turn
  // mapping caches off or enable access contexts.
  InodeOperations(VolumeHandle* open_volume, pbrpc::PosixFileService* posix_service,
                  dir::VolumeRegistry* registry_service, RpcChannelFactory* channel_factory,
                  std::string volume_name, std::string volume_uuid, const Options* options,
                  std::string tenant, PrefetchIgnoreList* prefetch_ignore_list);
  // Blocks until pending_tasks() is back at zero.
  virtual ~InodeOperations();
  InodeOperations(const InodeOperations&) = delete;
  InodeOperations& operator=(const InodeOperations&) = delete;

  // --- Virtual operations (the multi-volume root overrides them) ---

  // The volume's statistics: the cached record while it is fresh, else the
  // registry's statVolume answer (priority "volume_rpc_priority").  An
  // answer without exactly one record throws PosixErrorException EIO.
  virtual StatRecord StatFS();
  // Returns when the caller may access (snapshot, id) with `flags`
  // (pbrpc::ACCESS_FLAGS bits); a grant the cache recorded for this user is
  // taken as it is, a denial always comes from the service.
  virtual void Access(int64_t snapshot, file_id_t id, uint32_t flags);
  // The bare createOrOpen with the given credentials; no cache work.
  virtual pbrpc::openResponse CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                           const pbrpc::UserCredentials& credentials);
  // The kernel's attributes of (snapshot, id) with their timeouts;
  // `from_volume` (may be null) is set to true.
  virtual void GetAttr(int64_t snapshot, file_id_t id, pbrpc::Stat* out, int32_t* attr_timeout_s,
                       int32_t* entry_timeout_s, bool* from_volume);
  // The same fetch with the caller's filter; no timeouts.
  virtual void GetAttrs(int64_t snapshot, file_id_t id, pbrpc::Stat* out, const StatFilter& filter);
  // Changes the attributes of the newest known version of the file that
  // `to_set` (pbrpc::Setattrs bits) names; `stat` is the request's values
  // and receives the new attributes (fetched with a getattr when the
  // service's answer has none).
  virtual void SetAttr(int64_t snapshot, file_id_t id, pbrpc::Stat* stat, uint32_t to_set,
                       bool clear_special_capabilities, int32_t* attr_timeout_s);
  virtual bool uses_incremental_readdir() const { return true; }
  // The attributes of `name` in directory `parent`.  ENOENT is thrown
  // (PosixErrorException) for a name the service or a fresh negative entry
  // says is absent; the service's ENOENT is remembered as a negative entry.
  virtual LookupResult Lookup(int64_t snapshot, file_id_t parent, const std::string& name);
  // The size state of a write the file layer completed (its size callback).
  virtual void UpdateStatFromOSDWriteResponse(file_id_t id, const pbrpc::OSDWriteResponse& response,
                                              int64_t write_time_ns);
  virtual std::string GetVolumeUuid() const { return volume_uuid_; }
  // Sends a getattr for `id` (counted and its sending timed); the call
  // record must outlive GetAttrComplete.
  virtual void GetAttrAsync(int64_t snapshot, file_id_t id, GetAttrCall* call, const StatFilter& filter);
  // Waits for the answer of GetAttrAsync and stores it in `out` and in the
  // cache; when the service answers for another file id, the cache entry of
  // the asked one goes.
  virtual void GetAttrComplete(int64_t snapshot, file_id_t id, GetAttrCall* call, pbrpc::Stat* out,
                               const StatFilter& filter);

  // --- Opens (inode_operations_open.cc) ---
  //
  // Every open goes through Open: a file this client holds open is reused
  // without a service call (never for O_TRUNC); otherwise createOrOpen is
  // sent (once more after a CONCURRENT_MODIFICATION while the open file is
  // built), the answer becomes an open file of the volume and a handle of
  // the file layer, O_TRUNC truncates the data, the cache takes the answer
  // and the page-cache answer is decided.  The handle belongs to the
  // caller; a pre-open returns null.

  virtual FileHandle* OpenFile(int64_t snapshot, file_id_t file_id, int32_t flags,
                               bool direct_io_requested, int64_t mount_time_ms, bool no_atime_update,
                               PageCachePolicy* page_cache_policy, const pbrpc::IoPolicy* io_policy,
                               bool no_encryption_keys);
  // Sets the attribute timeout to the cache's lifetime before opening.
  virtual FileHandle* OpenFileWithStat(int64_t snapshot, file_id_t file_id, int32_t flags,
                                       bool direct_io_requested, int64_t mount_time_ms,
                                       pbrpc::Stat* stat, int32_t* attr_timeout_s,
                                       PageCachePolicy* page_cache_policy,
                                       std::function<void(const char*, Range)> store_in_page_cache,
                                       const pbrpc::IoPolicy* io_policy, bool merge_io_policy,
                                       bool reuse_option, bool no_encryption_keys);
  virtual FileHandle* CreateFile(int64_t snapshot, file_id_t parent_id, const std::string& name,
                                 int32_t flags, bool direct_io_requested, uint32_t mode, int32_t umask,
                                 InvalidateDentryCallback invalidate_dentry, pbrpc::Stat* stat,
                                 PageCachePolicy* page_cache_policy);
  // Truncates the live file `file_id` to `size` (EINVAL when negative)
  // through a write-only truncating open, then flushes and closes it.
  virtual void Truncate(file_id_t file_id, int64_t size, bool clear_special_capabilities,
                        InvalidateDentryCallback invalidate_dentry);
  virtual void TruncateWithoutCallback(file_id_t file_id, int64_t size, bool clear_special_capabilities);
  FileHandle* OpenWithPolicy(int64_t snapshot, file_id_t file_id, int32_t flags, bool direct_io_requested,
                             int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attr_timeout_s,
                             PageCachePolicy* page_cache_policy,
                             std::function<void(const char*, Range)> store_in_page_cache,
                             const pbrpc::IoPolicy* io_policy, bool merge_io_policy, bool reuse_option,
                             bool clear_special_capabilities, bool no_encryption_keys,
                             InvalidateDentryCallback invalidate_dentry);
  FileHandle* Open(const OpenParameters& parameters);
  // The open of an answer the caller already holds (`first_attempt` false:
  // the file layer may not retry).  Takes the parameters' file, flags and
  // outputs.
  FileHandle* OpenWithResponse(const OpenParameters& parameters, const pbrpc::openResponse& response,
                               const pbrpc::UserCredentials& credentials, bool first_attempt);
  // The page-cache answer for an open of `file_id` (0: by name) whose
  // handle has `size_record`; counts the keep reasons and updates the
  // last-open table.
  PageCachePolicy DecideKeepPageCache(file_id_t file_id, const pbrpc::openResponse& response,
                                      const pbrpc::Stat& stat, int64_t mount_time_ms,
                                      bool direct_io_requested, const pbrpc::OSDWriteResponse& size_record,
                                      bool is_preopen);
  // --- Namespace changes ---
  //
  // Each sends one request and then tells the cache what the answer
  // proved.  A creation refused with EEXIST (a rename refused with EEXIST,
  // ENOTDIR, EISDIR or ENOTEMPTY) first drops the negative entry of the
  // name.  Removing a file's last name (and every successful rename) hands
  // a forget to the volume, which runs it now or at the file's last close
  // here; the call's cache updates are done before, and a failing forget is
  // logged and does not fail the call.

  // A symbolic link's target: the cached one, else readlink of the newest
  // known version.
  virtual void ReadLink(int64_t snapshot, file_id_t id, std::string* target);
  // An answer without a file id throws PosixErrorException EIO.
  virtual void Symlink(int64_t snapshot, file_id_t parent, const std::string& name,
                       const std::string& link_target, pbrpc::Stat* out);
  // `umask` negative: the caller's (none sent when the caller has none).
  virtual void CreateSpecialFile(int64_t snapshot, file_id_t parent, const std::string& name,
                                 uint32_t mode, int32_t umask, int64_t rdev, pbrpc::Stat* out);
  virtual void Link(int64_t snapshot, file_id_t id, const std::string& new_name,
                    file_id_t new_parent, pbrpc::Stat* out);
  // Expected times of 0 or less are not sent.
  virtual void Unlink(int64_t snapshot, file_id_t parent, const std::string& name,
                      int64_t expected_atime, int64_t expected_ctime,
                      bool create_metadata_tombstone);
  // A rename of a name onto itself sends nothing.
  virtual void Rename(int64_t snapshot, file_id_t parent, const std::string& name,
                      file_id_t new_parent, const std::string& new_name, bool fail_if_target_exists,
                      int64_t expected_target_atime, int64_t expected_target_ctime,
                      bool no_update_target_parent_directory_timestamps,
                      bool create_metadata_tombstone_for_target, bool replace_all_links,
                      bool prepend_source_as_version);
  virtual void MakeDirectory(int64_t snapshot, file_id_t parent, const std::string& name,
                             uint32_t mode, int32_t umask, pbrpc::Stat* out);
  // The removed directory's id (0 when the answer has none); its forget is
  // sent in the background.
  virtual file_id_t DeleteDirectory(int64_t snapshot, file_id_t parent, const std::string& name);
  // Deletes the data objects a storage descriptor names.
  virtual void DeleteFileData(const pbrpc::FileStorageDescriptor& descriptor);
  // forgetEntry of (file, parent, name) with the given credentials, then,
  // unless `skip_data_deletion`, the deletion of every descriptor answered.
  void ForgetAndDeleteData(file_id_t id, file_id_t parent, const std::string& name,
                           bool skip_data_deletion,
                           std::unique_ptr<pbrpc::UserCredentials> credentials);

  // --- Directory reading ---

  // Not for a volume's operations (fatal); the multi-volume root overrides
  // it.
  virtual void ReadDirFullDirectory(file_id_t directory, std::vector<pbrpc::DirectoryEntry>* entries,
                                    int64_t* listing_valid_ms,
                                    std::map<std::string, std::string>* properties);
  // Entries from `name` on (empty: the beginning) go to `fill` until it
  // answers false or the chunk ends: from the cache when it can (after a
  // read-ahead of this very position has finished), else from one readdir
  // of `limit` entries (the chunk size for a limit of 2 or less).  Entries
  // of files open here carry their local size when attributes were asked.
  virtual void ReadDirIncremental(int64_t snapshot, file_id_t directory, bool exclude_posix_attrs,
                                  bool exclude_xattrs, bool exclude_acl, bool bypass_cache,
                                  const std::string& name, int32_t limit,
                                  const DirEntryFillCallback& fill);
  // Reads ahead, in the background, the chunk after the cached one at
  // `name`; nothing when that chunk is not cached, is the directory's last,
  // when the next one is cached or already being read.
  void PrefetchReadDirChunk(int64_t snapshot, file_id_t directory, bool exclude_posix_attrs,
                            bool exclude_xattrs, bool exclude_acl, const std::string& name);

  // --- Extended attributes and ACLs ---

  // The file's complete attribute list: the cached one, else listXattr of
  // the newest known version.
  virtual void ListXattrs(int64_t snapshot, file_id_t id, pbrpc::XAttrs* out);
  // One setXattrs; a service without it gets one setXattr per item.
  virtual void SetXAttrs(int64_t snapshot, file_id_t id, std::span<const XAttrSetItem> items);
  // False for a missing attribute.  Ordinary names come from the list,
  // names the client answers from the open file (a failure there becomes
  // the value "Failed to retrieve xattr from open file: " + the message),
  // the system's other names from getXattr.
  virtual bool GetXAttr(int64_t snapshot, file_id_t id, const std::string& name, std::string* value);
  virtual bool GetXAttrSize(int64_t snapshot, file_id_t id, const std::string& name, int32_t* size);
  virtual void RemoveXAttr(int64_t snapshot, file_id_t id, const std::string& name);
  // Drops the file's cache entry.
  virtual void SetAcl(int64_t snapshot, file_id_t id, const pbrpc::AccessControlList& acl);
  virtual void GetAcl(int64_t snapshot, file_id_t id, pbrpc::AccessControlList* out);
  // An empty value sends no value field.
  void SetXAttrSingleItem(int64_t snapshot, file_id_t id, const std::string& name,
                          const std::string& value, int32_t flags);
  // The names the client answers itself from the open file.
  static bool IsClientAnsweredXattr(const std::string& name);
  bool GetXAttrFromClient(file_id_t id, const std::string& name, std::string* value);

  // --- Further operations ---

  // After a stale-handle error: which file now stands under one of the
  // names under which `old_id` was seen.  True, with its attributes and
  // (parent, name), when exactly one name now leads to another file; names
  // that are gone leave the cached listing; several changed names log
  // "Cannot update stat for <id> due to ambiguous links" and give false.
  bool RevalidateInode(int64_t snapshot, file_id_t old_id, pbrpc::Stat* stat_out,
                       std::pair<file_id_t, std::string>* link_out);
  // The attribute fetch of GetAttr and GetAttrs without the open-file
  // correction: counts a stat of the calling process on the open-file table
  // page, answers from the cache or from a getattr of the newest known
  // version.  The timeouts are required.
  void GetAttrHelper(int64_t snapshot, file_id_t id, pbrpc::Stat* out, const StatFilter& filter,
                     int32_t* attr_timeout_s, int32_t* entry_timeout_s);
  // The open-file correction for a stat the caller got elsewhere: when the
  // file is open here, merges the local size and sets the timeout (may be
  // null) to 0.  Nothing without a volume.
  void ApplyOpenFileCorrection(pbrpc::Stat* stat, int32_t* attr_timeout_s);

  // The snapshot directory's id: 0 until known; a change of a known id logs
  // a warning.
  void UpdateSnapshotDirectoryId(file_id_t id);
  file_id_t snapshot_directory_id() const { return file_id_t(snapshot_directory_id_.load()); }
  // A file this client holds open moved to a new version described by
  // `new_stat`, which must name another file id (fatal otherwise).
  void AbsorbNewSnapshot(file_id_t old_id, const pbrpc::Stat& new_stat);

  // Accessors and forwarders.
  CredentialsCacheUnix* volume_state() { return &name_cache_; }
  std::string GetVolumeTenant() const { return tenant_; }
  const std::string& volume_name() const { return volume_name_; }
  // The cache's lifetime of attributes and of negative entries, in whole
  // seconds.  A volume configuration switches the cache off with any
  // lifetime of 0 or less: the kernel is then told 0, never a negative time
  // (which the handlers take for one nobody set).
  int32_t metadata_cache_call() const {
    return static_cast<int32_t>(std::max<int64_t>(metadata_cache_.ttl_s(), 0));
  }
  int32_t GetNegativeTtlS() const { return static_cast<int32_t>(metadata_cache_.negative_ttl_s()); }
  void ApplyCacheConfiguration(const pbrpc::FileMetadataCacheConfiguration& configuration);
  void ApplySecurityConfiguration(const pbrpc::VolumeSecurityConfiguration& configuration);
  CachedPath GetCachedPath(int64_t snapshot, file_id_t id);
  bool HasPendingOperations() { return pending_tasks_.HasReferences(); }
  // Waits for the pre-opens queued or running (a volume's Stop, once no new
  // ones are asked for): afterwards none touches the volume or its options.
  // Not from a pre-open itself.
  void WaitForPreOpens() { pre_opens_.WaitForNoReferences(); }
  // Drops the cached attributes of the live file `id`.
  void InvalidateCachedFile(file_id_t id);
  // The live file `id` no longer pins the entry of its old version.
  void ClearNextVersion(file_id_t id);

  LowlevelMetadataCache* metadata_cache() { return &metadata_cache_; }
  ReferenceCount* pending_tasks() { return &pending_tasks_; }
  LruCache<file_id_t, LastOpenRecord>* last_open() { return &last_open_; }
  PrefetchIgnoreList* prefetch_ignore_list() const { return prefetch_ignore_list_; }
  VolumeHandle* open_volume() const { return open_volume_; }
  // Called by the volume as it is destroyed: from now on the operations
  // that need it throw instead of reaching it, and no read-ahead starts.
  void DetachVolume() { volume_detached_.store(true, std::memory_order_release); }
  bool volume_detached() const { return volume_detached_.load(std::memory_order_acquire); }
  pbrpc::PosixFileService* posix_service() const { return posix_service_; }
  RpcChannelFactory* channel_factory() const { return channel_factory_; }
  const Options* options() const { return options_; }

 protected:
  // Who calls: the calling thread's operation context, its user name (the
  // cache's caller key) and its tenant hint.
  struct Caller {
    OperationContext* context = nullptr;
    std::string user_name;
    std::string tenant_hint;
  };

  Caller CurrentCaller();
  // The caller's credentials for a service call; empty without a context.
  pbrpc::UserCredentials CallerCredentials(OperationContext* context);
  // The filter of reads that fill the kernel's attributes.
  StatFilter KernelAttributeFilter() const;
  // Fatal without a volume.
  void RequireVolume() const;

 private:
  // The rest of an open once the handle exists.
  void FinishOpen(const OpenParameters& parameters, const pbrpc::openResponse& response,
                  const std::string& user_name, file_id_t parent, FileInfo* file, FileHandle* handle);
  // The cache entry of (snapshot, parent) goes and the kernel forgets the
  // name.
  void InvalidateDentry(int64_t snapshot, file_id_t parent, const std::string& name,
                        const InvalidateDentryCallback& callback);
  // The pre-open callback of an open with these parameters; empty when the
  // calling process may not trigger pre-opens.
  std::function<void(const std::vector<std::pair<int32_t, std::string>>&, file_id_t)>
  MakePreOpenCallback(const OpenParameters& parameters);
  // Opens the predicted `names` of `directory` in the background.
  void PreOpenFileName(int64_t snapshot, file_id_t directory, int32_t flags, bool direct_io_requested,
                       uint32_t mode, uint32_t attributes, int64_t mount_time_ms,
                       OperationContext* context, const std::vector<std::pair<int32_t, std::string>>& names);

  // Lookup, optionally without asking the cache.
  LookupResult LookupInternal(int64_t snapshot, file_id_t parent, const std::string& name,
                              bool bypass_cache);
  // The open-file correction: true when the file is open here (and `stat`
  // then merged with its local size).
  bool CorrectForOpenFile(file_id_t id, bool skip_storage_refresh, pbrpc::Stat* stat);

  // Hands the forget of (id, parent, name) to the volume, which runs it now
  // or at the file's last close here.  It holds this object weakly and logs
  // a failure with the file id.  The data is kept only when
  // `skip_data_deletion_if_closed` and the forget runs now.
  void HandOverForget(file_id_t id, file_id_t parent, const std::string& name,
                      bool skip_data_deletion_if_closed, const pbrpc::UserCredentials& credentials);
  // Completions of the background calls.
  struct ReadAheadCall;
  struct RmdirForgetCall;
  void PrefetchFinished(ReadAheadCall* call);
  void RmdirForgetFinished(RmdirForgetCall* call);
  // The readdir request of both reads.
  void FillReaddirRequest(int64_t snapshot, file_id_t directory, const std::string& name,
                          int32_t limit, bool exclude_posix_attrs, bool exclude_xattrs,
                          bool exclude_acl, pbrpc::ReaddirRequest* request) const;
  // Opens `id` for one of the client-answered names (flags: the open mode).
  FileHandle* OpenForClientXattr(file_id_t id, int32_t flags);

  VolumeHandle* const open_volume_;
  pbrpc::PosixFileService* const posix_service_;
  dir::VolumeRegistry* const registry_service_;
  const std::string volume_uuid_;
  RpcChannelFactory* const channel_factory_;
  const std::string volume_name_;
  const std::string tenant_;
  const Options* const options_;
  LowlevelMetadataCache metadata_cache_;
  LruCache<file_id_t, LastOpenRecord> last_open_;
  std::atomic<int64_t> snapshot_directory_id_{0};
  CredentialsCacheUnix name_cache_;
  ReferenceCount pending_tasks_;
  // The pre-opens among the pending tasks.
  ReferenceCount pre_opens_;
  PrefetchIgnoreList* const prefetch_ignore_list_;

  // Positions whose chunk a read-ahead is fetching, per directory; readers
  // of such a position wait for it.
  Mutex prefetch_mutex_;
  std::unordered_map<file_id_t, std::set<std::string>, velmora::hash<file_id_t>> prefetches_
      GUARDED_BY(prefetch_mutex_);
  ConditionVariable prefetch_finished_;
  // Finished read-aheads whose messages the next one parses into.
  struct ReadAheadCallDeleter {
    void operator()(ReadAheadCall* call) const;
  };
  std::vector<std::unique_ptr<ReadAheadCall, ReadAheadCallDeleter>> spare_read_aheads_
      GUARDED_BY(prefetch_mutex_);
  // Logged once per volume: a fresh attribute list named an attribute
  // without its value.
  std::atomic<bool> valueless_xattr_logged_{false};
  std::atomic<bool> volume_detached_{false};
};

}  // namespace velmora
