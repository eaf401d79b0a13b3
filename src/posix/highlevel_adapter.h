#pragma once

// HighlevelAdapter: the path-based face of the client library, one per
// process where it is used.  The high-level FUSE mode of the mount program
// and the C file-access interface of the copy tool hold one and call it
// with paths (absolute below the adapter's root, "/" being that root) and
// with the handles its opens return.  Every operation answers 0 (or its
// non-negative count) or a negative errno; no exception leaves one, except
// the fatal cases (a broken assertion, a boost exception, an exception of
// no known family), which end the process.
//
// Every operation runs in one frame (Run): it is watched under its key by
// the adapter's watchdog, its path goes through MakeVolumePath and the
// volume factory to an EffectiveVolumeAccess, one call on that volume's
// InodeOperations does the work, and the errno boundary
// (TranslateExceptionToErrno, the stale-inode rule off) maps what it
// throws.
//
// Paths: MakeVolumePath normalises the caller's path on its own ("." and
// empty components dropped, ".." resolved; a ".." above the root is EINVAL)
// and puts the options' `volume_path` in front, so a caller never reaches
// outside the configured base.  On a mount without a volume name, "/" is
// the synthetic multi-volume root and the first component names a volume
// (with the option "multi-tenant", a tenant and then a volume).
//
// Life: construct (the watchdog's hang check runs from here on), Start (or
// InitializeClient, for the C interface), the operations, Shutdown,
// destroy.  The destructor does not shut down; the owner calls Shutdown
// first.
//
// Thread safety: the operations run concurrently on the callers' threads
// and take no lock of the adapter's: client_, channel_factory_,
// volume_factory_, volume_translator_ and start_time_ms_ are written only
// by InitializeClient, SetClient and Shutdown, before and after the
// operation phase.  The credentials cache, the client object and the
// inode operations are thread-safe themselves.
//
// Open files, directory listings, extended attributes, the calls by file
// id and the data-management calls join this class in their own files
// (highlevel_adapter_files.cc, ..._directory.cc, ..._xattr.cc, ..._by_id.cc,
// ..._data_management.cc), each operation through the same frame.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <utime.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/function_ref.h"
#include "base/vl_vector.h"
#include "file/file_io.h"
#include "posix/directory_handle.h"
#include "posix/operation_watchdog.h"
#include "posix/xattr_handler.h"
#include "volume/effective_volume_access.h"
#include "volume/inode_operations.h"

namespace velmora {

class BreakPad;
class ClientImplementation;
class CredentialsCacheUnix;
class EffectiveVolumeAccessFactory;
class FileHandle;
class FuseOptions;
class InodeOperations;
class MountPoint;
class MultiVolumeAddressTranslator;
class RpcChannelFactory;
class StatusServer;

class ReadResultView;

namespace jni {
class EcRebuildState;
}  // namespace jni

namespace pbrpc {
class AccessControlList;
class DirectoryEntries;
class DirectoryEntry;
class FileStorageDescriptor;
class IoPolicy;
class openResponse;
class Stat;
}  // namespace pbrpc

// `path` with its empty and "." components dropped and each ".." removing
// the name before it: "/" followed by the names joined with "/" ("/" when
// none is left).  A ".." with no name before it throws PosixErrorException
// EINVAL "Invalid path " + path.
std::string NormalizePath(const std::string& path);

class HighlevelAdapter {
 public:
  // The name the mount program gives its adapter (and the channel factory).
  static constexpr char kMountAdapterName[] = "main_highlevel_adapter";

  // `options` outlives the adapter.  `service_type` is a
  // dir::ServiceOrDeviceType (the mount program: CLIENT, 20); it fixes the
  // watchdog's thresholds now.  `crash_context` (may be null) and
  // `mount_point` (may be null) are handed to the client object, which owns
  // the mount point from then on (a mount point never handed over is
  // deleted with the adapter).  No RPC happens.
  HighlevelAdapter(std::string name, FuseOptions* options, int32_t service_type,
                   BreakPad* crash_context, MountPoint* mount_point);
  // The same over a channel factory of the caller's (tests: the test
  // cluster's channels), started and shut down by its owner and outliving
  // the adapter; InitializeClient then makes none.
  HighlevelAdapter(std::string name, FuseOptions* options, int32_t service_type,
                   BreakPad* crash_context, MountPoint* mount_point,
                   RpcChannelFactory* channel_factory);
  ~HighlevelAdapter();
  HighlevelAdapter(const HighlevelAdapter&) = delete;
  HighlevelAdapter& operator=(const HighlevelAdapter&) = delete;

  // --- Life ---

  // The watched operation "start": InitializeClient, then for a named
  // volume the check of its root (with `prefetch_root_listing`, one chunk
  // of the root's listing into the metadata cache) and its attributes.  An
  // ENOENT of that check opens the volume by its configured name instead.
  // Throws on failure (no errno mapping).
  void Start(bool prefetch_root_listing);
  // Makes and starts the channel factory (unless the caller gave one), the
  // client object and the volume factory, takes the start time, and checks
  // the root (CreateRootVolumeAccess).  Throws on failure.
  void InitializeClient();
  // Puts `client` in place of the client object (with a new volume factory
  // first), then CreateRootVolumeAccess.
  void SetClient(std::shared_ptr<ClientImplementation> client);
  // The start-time check that the configured root resolves to a volume; a
  // synthetic level of a multi-volume root is not checked.  Resolution
  // failures throw; a volume without operations is fatal.
  void CreateRootVolumeAccess();
  // The watched operation "stop": the client object's Shutdown and release,
  // then the channel factory's Shutdown and destruction (an own factory).
  void Shutdown();

  // --- Registration, status pages and names ---

  // The client object's registration with the registry (clients and NFS
  // proxies only); false on any failure, which the client object logs.
  // Never throws.
  bool RegisterAsService();
  // Hangs the client's status pages under `parent` at `path`.  Fatal before
  // the client object exists.
  void RegisterStatusServerAsChild(StatusServer* parent, const std::string& path,
                                   const std::string& title);
  // The tenant the client object acts for, empty without one.
  // VelmoraException "client_ has failed: Client not yet initialized,
  // effective tenant is unknown." before the client object exists.
  std::string GetEffectiveTenant();
  // Volume-name services for embedding programs: 0 with the answer in the
  // out string, or a negative errno.
  int resolve_volume_name(const std::string& tenant, const std::string& volume_uuid,
                          std::string* name);
  int resolve_volume_uuid(const std::string& tenant, const std::string& volume_name,
                          std::string* uuid);
  int resolve_volume_tenant(const std::string& volume_name, std::string* tenant);

  // --- Open-file services for embedding programs ---

  // Copies [offset, offset + size) of an open snapshot overlay from its
  // underlay: 0 or a negative errno (ESTALE without an underlay).
  int merge(FileHandle* fh, int64_t offset, int64_t size, int64_t expected_truncate_epoch);
  // Pushes the open file's size to the metadata service and waits: the
  // size it recorded, or a negative errno.
  int64_t MaybePushFileSizeToMetadata(FileHandle* fh) noexcept;

  // --- Path helpers ---

  // The canonical path the factory resolves: the options' `volume_path`
  // joined by one "/" with NormalizePath(path), normalised.  EINVAL
  // "Invalid path " + path for a ".." above the caller's root.
  std::string MakeVolumePath(const std::string& path) const;
  // The operations of `volume` (a name or UUID) for the by-id calls,
  // opening the volume when needed; empty when the client object gives
  // none.  What the client object throws passes to the caller.  On a
  // single-volume mount any other name than the mounted volume's is
  // PosixErrorException ENOENT (the client object would answer it with
  // the mounted volume).
  std::shared_ptr<InodeOperations> GetVolumeInodeOperations(const std::string& volume);
  // The same for an operation that needs them: a volume without operations
  // is fatal ("volume": the caller's service type offers no such
  // interface).
  std::shared_ptr<InodeOperations> RequireVolumeInodeOperations(const std::string& volume);

  // --- The frame ---

  // Runs `body` watched under `key` (an OperationKey) inside the errno
  // boundary: body's result, or the errno of what it threw.
  int Run(int key, FunctionRef<int()> body);
  // The same for a 64-bit result.
  int64_t RunWide(int key, FunctionRef<int64_t()> body);
  // The access `path` (a caller's path) resolves to, through MakeVolumePath
  // and the volume factory.
  EffectiveVolumeAccess Resolve(const std::string& path, bool allow_multi_volume_root,
                                bool force_volume_open);

  // --- Path operations ---
  //
  // Paths are NUL-terminated and must not be null.  Each answers 0 or a
  // negative errno.  Entries directly below a multi-volume root (a parent
  // of "/") cannot be created or removed: -EIO.

  // The attributes of `path` in `out` (file_id the global inode number when
  // the options ask for those).  The synthetic levels of a multi-volume
  // root, and a volume not open (without `force_volume_open`), are answered
  // without asking any service.
  int getattr(const char* path, bool force_volume_open, bool exclude_posix_attrs,
              bool exclude_xattrs, bool exclude_acl, pbrpc::Stat* out);
  // 0 when `mask` (F_OK, R_OK, W_OK, X_OK) is granted; the synthetic
  // directories grant everything.
  int access(const char* path, int mask);
  // The link's target, cut to size - 1 bytes and NUL-terminated; -EINVAL
  // for a size of 0 (nothing written).
  int readlink(const char* path, char* buffer, size_t size);
  int truncate(const char* path, int64_t size);
  int mkdir(const char* path, mode_t mode);
  // A regular file is created exclusively and closed at once; any other
  // type (FIFO, socket, device, none) as a special file with `device`.
  int mknod(const char* path, mode_t mode, dev_t device);
  // `target` is stored as it is.
  int symlink(const char* target, const char* link_path);
  // -EXDEV between two volumes, asking no service.
  int link(const char* existing_path, const char* new_path);
  int unlink(const char* path);
  int rmdir(const char* path);
  // -EXDEV between two volumes, asking no service.  With `no_replace` an
  // existing target is kept and the rename fails with -EEXIST.
  int rename(const char* old_path, const char* new_path, bool no_replace = false);

  // --- Attribute changes (watched as "setattr") ---

  // The mode as given, file type bits included; no umask.
  int chmod(const char* path, mode_t mode);
  // For a mount whose kernel checks permissions, after chmod(path, mode)
  // was refused with -EPERM: 0 when that change only drops set-id bits
  // and the service cleared them for this caller, who may write the file
  // (another user's write, truncate or chown, see posix/set_id_bits.h);
  // -EPERM otherwise.
  int DropSetIdBits(const char* path, mode_t mode);
  // (uid_t)-1 leaves the owner, (gid_t)-1 the group; both: nothing is sent.
  // An id the volume's name mapping cannot name fails with -EPERM.
  int chown(const char* path, uid_t uid, gid_t gid);
  // Empty names leave owner or group; names are sent as they are.
  int chown(const char* path, const std::string& user, const std::string& group);
  // Null `times`: both times the cluster's current second.
  int utime(const char* path, const struct utimbuf* times);
  // Each entry: UTIME_OMIT leaves the time, UTIME_NOW is the cluster's
  // current second, anything else its tv_sec (0 is the epoch); nanoseconds
  // are dropped.  Both omitted: nothing is resolved or sent.
  int utimens(const char* path, const struct timespec times[2]);

  // --- Statistics, flags and data ---

  // The statistics of the volume of `path`, or of the effective tenant's
  // volumes together for a multi-volume root without its own operations.
  int statfs(const char* path, struct statvfs* out);
  // The inode-flag ioctls (immutable only) on the file of `path`; `data` is
  // the ioctl's buffer, its size the command's size field.  -EINVAL for any
  // other command or size.
  int ioctl(const char* path, unsigned int command, void* data);
  // Deletes the stored data `descriptor` describes on the volume `path`
  // (with or without its leading "/") lies in.
  int DeleteFileData(const char* path, const pbrpc::FileStorageDescriptor& descriptor);

  // --- Open files (highlevel_adapter_files.cc) ---
  //
  // An open or create hands back a FileHandle the caller owns until its
  // release; on failure `*fh` is left as it was.  Nothing here assumes a
  // kernel caller: `page_cache_policy` (may be null) receives the open's
  // page-cache answer, and the data calls take an optional completion
  // callback that goes to the handle unchanged.

  // Without O_CREAT the whole path is opened by file id; with it the parent
  // directory is resolved and the name opened there (mode and umask 0).
  // `handle_mode` is handed to the file layer as its size-check override:
  // true opens without checking the computed file size against the
  // service's.
  int open(const char* path, int flags, FileHandle** fh, PageCachePolicy* page_cache_policy,
           bool handle_mode = false, bool no_atime_update = false,
           const pbrpc::IoPolicy* io_policy = nullptr, bool no_encryption_keys = false);
  // Opens `name` in the parent of `path` with the caller's mode and the
  // options' umask (-1: the caller's); `expected_size` is sent as the
  // size estimate only when it is 1 or more.  `created` (may be null)
  // tells whether this call made the file.
  int createWithFileSizeEstimate(const char* path, mode_t mode, int flags, int64_t expected_size,
                                 FileHandle** fh, PageCachePolicy* page_cache_policy, bool* created,
                                 const pbrpc::IoPolicy* io_policy);
  // createWithFileSizeEstimate without an estimate or IO policy.
  int create(const char* path, mode_t mode, int flags, FileHandle** fh,
             PageCachePolicy* page_cache_policy, bool* created);
  // getattr (POSIX attributes only) converted for the kernel.
  int getattrFuse(const char* path, struct stat* out);
  // The live file's attributes of an open handle (also for a handle inside
  // a snapshot).
  int fgetattrByHandle(FileHandle* fh, struct stat* out);
  // The attributes of `path`, opening its volume when it is not open.
  int fgetattr(const char* path, struct stat* out);

  // Bytes read into `view` (the handle's count, unchanged at the end of
  // the file).
  int read(ReadResultView* view, size_t size, int64_t offset, FileHandle* fh,
           const FileIO::IoCallback& callback = nullptr);
  // `sync` writes this call through.
  int64_t write(const char* buf, size_t size, int64_t offset, bool sync, FileHandle* fh,
                const FileIO::IoCallback& callback = nullptr);
  int flush(FileHandle* fh);
  // Watched as "fdatasync" with `datasync`, else as "fsync".
  int fsync(FileHandle* fh, bool datasync);
  int ftruncate(int64_t size, FileHandle* fh);
  int fallocate(FileHandle* fh, bool punch_hole, int64_t offset, int64_t length,
                const FileIO::IoCallback& callback = nullptr);
  // An fcntl lock request (F_GETLK, F_SETLK, F_SETLKW) of `owner`; any other
  // command is -EINVAL.  `path` is not used.
  int lock(const char* path, FileHandle* fh, uint64_t owner, int cmd, struct flock* lock);
  // Drops `owner`'s locks (a cluster failure there is only logged), closes
  // the file and destroys the handle, clearing `*fh`, also when the close
  // fails: then its errno is the result.
  int release(uint64_t owner, FileHandle** fh);

  // --- By file id (highlevel_adapter_by_id.cc) ---
  //
  // The target is named by a volume (its name or UUID, NUL-terminated, not
  // null) and ids instead of a path.  A file or parent id of 0 and an empty
  // name are the caller's programming errors: fatal assertions, not errnos.
  // The conditions of the conditional calls travel to the metadata service,
  // which decides; an expected time of 0 or less is no condition.  Each
  // answers 0 or a negative errno.

  // The attributes of `file_id` in `stat` (the size raised to the
  // read-through limit of an overlay).
  int getattrById(const char* volume_name, int64_t snapshot_version, int64_t file_id,
                  pbrpc::Stat* stat);
  int conditionalUnlink(const char* volume_name, int64_t parent_id, const char* name,
                        int64_t expected_atime, int64_t expected_ctime,
                        bool create_metadata_tombstone);
  int rmdirByParentAndName(const char* volume_name, int64_t parent_id, const char* name);
  // A rename of a name onto itself sends nothing.
  int conditionalRename(const char* volume_name, int64_t parent_id, const char* name,
                        int64_t new_parent_id, const char* new_name, bool fail_if_target_exists,
                        int64_t expected_target_atime, int64_t expected_target_ctime,
                        bool no_update_target_parent_directory_timestamps,
                        bool create_metadata_tombstone_for_target, bool replace_all_links);
  // Renames the file of `path` onto `target_path` (both adapter paths) as
  // the target's older version.  -EXDEV between two volumes and -EIO for a
  // parent without operations (a synthetic level), both asking no service.
  int prependAsVersion(const char* path, const char* target_path);
  // Opens `file_id` with the POSIX `flags`; `estimated_file_size` is sent
  // only when it is 1 or more; `stat` (may be null) receives the attributes.
  // `validate_file_size` false opens without checking the computed file
  // size against the service's.  `open_by_id_mode` is a
  // pbrpc::CreateOrOpenRequest::OpenByIdMode.  On failure `*fh` and `*stat`
  // are left as they were.
  int openById(const char* volume_name, int64_t file_id, int64_t snapshot_version, int flags,
               int64_t estimated_file_size, FileHandle** fh, struct stat* stat,
               bool do_placement_if_missing, bool validate_file_size, bool no_atime_update,
               const pbrpc::IoPolicy* io_policy, bool no_encryption_keys, int open_by_id_mode);
  // A handle made from an open answer the caller already holds; no open
  // request is sent.  Unwatched, and failures are thrown, not mapped.
  FileHandle* openWithResponse(const pbrpc::openResponse& response, int flags,
                               bool no_encryption_keys, bool no_atime_update);

  // --- Data management on open files (highlevel_adapter_data_management.cc) ---
  //
  // A null handle is fatal in every call; `path` (may be null) only names
  // the file in that message.

  // The number of objects of the file, with the per-storage-file versions
  // in the two arrays of `count` and a bit per changed object in the bitmap;
  // or a negative errno (-EIO for a mixed layout).
  int GetChangedObjects(const char* path, FileHandle* fh, uint64_t* file_versions,
                        uint64_t* base_versions, int32_t count, uint8_t* changed_bitmap,
                        int32_t bitmap_bytes);
  // The object size of the first segment, or -EOPNOTSUPP for a mixed layout.
  int64_t GetObjectSize(const char* path, FileHandle* fh);
  // The number of stripes (storage files), or a negative errno.
  int GetNumberOfStorageFiles(const char* path, FileHandle* fh);
  // The allocated bytes of the file's size record; 0 on any failure, which
  // is logged (no errno, no application error counted).
  int64_t GetNumberOfAllocatedBytes(FileHandle* fh);
  // The erasure-coding maintenance of the segment starting at
  // `segment_start_offset`.  They answer 0 and throw what fails: an
  // EcErrorException again with the call, file and offset in front of its
  // text (both codes kept), anything else unchanged.  A segment offset
  // without a segment does nothing, except in GetRebuildState (thrown).
  int CatchUp(FileHandle* fh, int64_t segment_start_offset, const std::vector<int32_t>& stripes);
  int GetRebuildState(FileHandle* fh, int64_t segment_start_offset, jni::EcRebuildState* state);
  int RebuildObject(FileHandle* fh, int64_t segment_start_offset, int64_t object_number,
                    const std::vector<int32_t>& stripes);
  int RebuildStripes(FileHandle* fh, int64_t segment_start_offset,
                     const std::vector<int32_t>& stripes);
  // Non-zero when a coding row was converted, 0 when nothing needed it.
  int CovertEcEncrpytion(FileHandle* fh, int64_t segment_start_offset);
  int CheckConsistencyAndRepair(FileHandle* fh, int64_t segment_start_offset);

  // --- Directories (highlevel_adapter_directory.cc) ---

  // A handle for listing `path`, owned by the caller until releasedir.
  // Without default permissions the caller's read permission is checked
  // first; a refusal makes no handle.
  int opendir(const char* path, DirectoryHandle** out);
  // Hands the entries from `offset` on to `fill`; a volume's root directory
  // gets the synthetic "..".
  int readdir(const std::string& path, int64_t offset, const DirectoryFillHelper& fill,
              DirectoryHandle* dir_handle);
  int releasedir(DirectoryHandle** dir_handle);
  // One page of at most `limit` entries from `cursor` (empty: the start),
  // in a new message the caller owns; its iteration_cursor continues the
  // listing (empty: no more).  Directories listed in one piece (the
  // synthetic ones) come whole.
  int readdir(const std::string& path, const std::string& cursor, int limit,
              bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl, bool bypass_cache,
              pbrpc::DirectoryEntries** out);
  // The synthetic multi-volume root: ".", "..", then the effective
  // tenant's volumes by name; `validity_ms` (may be null) gets the time the
  // listing may be kept.
  void ListMultiVolumeRoot(std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms);

  // --- Extended attributes and ACLs (highlevel_adapter_xattr.cc) ---
  //
  // The POSIX conventions: a size of 0 asks for the needed length.  With
  // "disable-xattrs" the four attribute calls answer -ENOSYS unwatched.

  int getxattr(const char* path, const char* name, char* buffer, size_t size);
  int setxattr(const char* path, const vl::vector<XAttrSetItem>& items);
  int listxattr(const char* path, char* buffer, size_t size);
  int removexattr(const char* path, const char* name);
  // The number of entries of the file's ACL (the one its mode gives when it
  // has none); -ENOSYS for the multi-volume root.
  int getacl(const char* path, pbrpc::AccessControlList* acl);
  int setacl(const char* path, const pbrpc::AccessControlList* acl);

  // --- Accessors ---

  ClientImplementation* client() { return client_.get(); }
  FuseOptions* options() { return options_; }
  FilesystemOperationWatchdog* watchdog() { return &watchdog_; }
  bool multi_volume_root() const { return multi_volume_root_; }
  int32_t service_type() const { return service_type_; }
  int64_t start_time_ms() const { return start_time_ms_; }
  CredentialsCacheUnix* credentials_cache() { return credentials_cache_.get(); }

 private:
  // The access of an operation that changes a file without forcing its
  // volume open (truncate, utime, utimens, ioctl, DeleteFileData): a
  // volume that is not open is opened after all; the multi-volume root
  // itself is PosixErrorException EPERM.  `effective_path` is the path
  // after MakeVolumePath.
  EffectiveVolumeAccess ResolveForChange(const std::string& effective_path,
                                         bool allow_multi_volume_root);
  // The parent access and the last name of `path`, split after
  // NormalizePath (so ".." is never a name); PosixErrorException EINVAL
  // for a path that names the root.  The parent must have operations
  // (fatal otherwise).
  EffectiveVolumeAccess ResolveParent(const std::string& path, std::string* name);
  // One SetAttr of `stat` with `mask` on the file of `access`.
  static void SendSetAttr(const EffectiveVolumeAccess& access, pbrpc::Stat* stat, uint32_t mask);
  // Whether `effective_path` is the synthetic multi-volume root (or, with
  // "multi-tenant", a tenant level of it).
  bool IsSyntheticLevel(const std::string& effective_path) const;

  const std::string name_;
  FuseOptions* const options_;
  const std::unique_ptr<CredentialsCacheUnix> credentials_cache_;
  // The caller's factory, or the own one (made by InitializeClient); null
  // before and after.
  RpcChannelFactory* const external_channel_factory_;
  std::unique_ptr<RpcChannelFactory> channel_factory_;
  std::shared_ptr<ClientImplementation> client_;
  const bool multi_volume_root_;
  MultiVolumeAddressTranslator* volume_translator_ = nullptr;
  const int32_t service_type_;
  int64_t start_time_ms_ = 0;
  BreakPad* const crash_context_;
  std::unique_ptr<EffectiveVolumeAccessFactory> volume_factory_;
  // Until the first client object takes it.
  MountPoint* mount_point_;
  FilesystemOperationWatchdog watchdog_;
};

}  // namespace velmora
