#pragma once

// LowlevelAdapter: the object behind the FUSE low-level interface of the
// mount program, one per process.  Each kernel request arrives as one
// method call with the kernel's inode numbers; the adapter turns each
// number into a volume and a file id, calls the volume's inode operations,
// and answers with 0 (or the operation's count) or a negative errno.  No
// exception leaves an operation method.
//
// Mount modes, fixed at construction by the options' volume name:
//   - single volume: kernel inode 1 is the root of the named volume (or of
//     the directory the options' base path names inside it);
//   - multi volume (no volume named): kernel inode 1 is the synthetic
//     multi-volume root, every other number a global inode of the client's
//     MultiVolumeAddressTranslator: (volume, snapshot version, file id).
//
// The volume context, every operation's first argument: empty (what the
// mount program always passes) derives the volume from the inode number; a
// volume's name or UUID makes the number a file id of that volume;
// "::MULTI-VOLUME::" names the multi-volume root.  Lookup counts are kept
// per context.
//
// Life (the mount program's main thread): construct, Start, RegisterAsService
// after daemonising, the FUSE loop, Shutdown, destroy.  The client object
// mounts the file system inside Start; the mount point installs the three
// kernel-cache callbacks then, before any request is served.
//
// Thread safety: the operation methods run on the FUSE workers, many at a
// time.  The adapter has no lock of its own: the lookup counts are
// concurrent tables, and the callbacks, default ids, translator pointer,
// start time and root number are written during start-up and only read
// afterwards.  The client object, the credentials cache and the inode
// operations are thread-safe.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/function_ref.h"
#include "posix/directory_handle.h"
#include "posix/lookup_counts.h"
#include "posix/operation_watchdog.h"
#include "base/range.h"
#include "posix/stale_id_revalidation.h"
#include "volume/effective_volume_access.h"
#include "volume/inode_operations.h"

namespace velmora {

class BreakPad;
class ClientImplementation;
class FileHandle;
class ReadResultView;
class CredentialsCacheUnix;
class FuseOptions;
class MountPoint;
class MultiVolumeAddressTranslator;
class RpcChannelFactory;

namespace dir {
class VolumeNameMapping;
}  // namespace dir

namespace pbrpc {
class DirectoryEntry;
class IoPolicy;
class AccessControlList;
class Stat;
}  // namespace pbrpc

// One item of a batch forget.
struct ForgetEntry {
  uint32_t count = 0;
  // The kernel's number.
  uint64_t inode = 0;
  std::string volume_context;
};

class LowlevelAdapter {
 public:
  // The volume context of the multi-volume root.
  static constexpr char kMultiVolumeContext[] = "::MULTI-VOLUME::";
  // Owners of the synthetic directories the adapter fills itself.
  static constexpr char kDefaultUserName[] = "velmora";
  static constexpr char kDefaultGroupName[] = "nobody";

  // `options` outlives the adapter.  `service_type` is a
  // dir::ServiceOrDeviceType (the mount program: CLIENT).  `crash_context`
  // (may be null) and `mount_point` (may be null, owned from now on by the
  // client object) go to the client object.  Throws what the channel
  // factory and the client object throw.
  LowlevelAdapter(FuseOptions* options, int32_t service_type, bool multi_tenant,
                  BreakPad* crash_context, MountPoint* mount_point);
  // The same over a channel factory of the caller's (tests: the test
  // cluster's channels), started and shut down by its owner and outliving
  // the adapter.
  LowlevelAdapter(FuseOptions* options, int32_t service_type, bool multi_tenant,
                  BreakPad* crash_context, MountPoint* mount_point,
                  RpcChannelFactory* channel_factory);
  ~LowlevelAdapter();
  LowlevelAdapter(const LowlevelAdapter&) = delete;
  LowlevelAdapter& operator=(const LowlevelAdapter&) = delete;

  // Starts the channel factory and the client object, takes the default
  // ids and the start time, and mounts the volume (single-volume mode, or a
  // base path).  Throws on failure; Shutdown copes with a partial start.
  void Start();
  // The client object's Shutdown, then the channel factory's.
  void Shutdown();
  // The client object's registration with the registry; never throws.
  bool RegisterAsService(const char* name, int flags);

  // --- Kernel-cache callbacks (set while mounting, before requests) ---
  void SetInvalidateInodeCallback(InvalidateInodeCallback callback);
  void SetInvalidateRangeCallback(InvalidateRangeCallback callback);
  void SetInvalidateEntryCallback(InvalidateEntryCallback callback);

  // --- Lookup counts (kernel numbers) ---
  void increment_lookup_count(const std::string& context, uint64_t ino, uint64_t n);
  uint64_t get_lookup_count(const std::string& context, uint64_t ino);
  // The count left; the multi-volume root answers 1 and keeps its count.
  uint64_t decrement_lookup_count(const std::string& context, uint64_t ino, uint64_t n);
  // decrement_lookup_count for each entry, in order; 0.
  int forget_multi(const std::vector<ForgetEntry>& entries);

  // --- Operations ---

  // The entry `name` in directory `parent`: 0 with statbuf (st_ino the
  // kernel's number of the entry) and both timeouts, or a negative errno
  // (with -ENOENT the entry timeout is the negative-lookup lifetime).
  // `volume_out` (may be null) receives the entry's volume UUID.
  int lookup(const std::string& context, uint64_t parent, const char* name, struct stat* statbuf,
             std::string* volume_out, int* attr_timeout, int* entry_timeout);
  // The attributes of `ino` and their timeout; `keep_flag` (may be null)
  // tells whether the volume answered.
  int getattr(const std::string& context, uint64_t ino, struct stat* statbuf, int* attr_timeout,
              bool* keep_flag);

  // --- Open files ---
  //
  // open and create hand out a FileHandle that the kernel keeps in its
  // file-handle word until release destroys it; the adapter keeps no table
  // of open files.  The data, lock and handle-based calls take that handle
  // and assert it is not null.

  // Opens `ino` with the open(2) `flags`; `attr` may be null.  Every
  // successful open makes the kernel drop its cached attributes.
  int open(const std::string& context, uint64_t ino, int flags, FileHandle** fh, struct stat* attr,
           int* attr_timeout, PageCachePolicy* page_cache_policy,
           const std::function<void(const char*, Range)>& page_cache_store,
           const pbrpc::IoPolicy* io_policy, bool merge_io_policy, bool reuse_option,
           bool clear_special_capabilities);
  // Creates (or opens) `name` in `parent`; attr's st_ino is the kernel's
  // number of the file.  The kernel's new reference is not counted here.
  int create(const std::string& context, uint64_t parent, const char* name, mode_t mode, int flags,
             FileHandle** fh, struct stat* attr, int* attr_timeout, int* entry_timeout,
             PageCachePolicy* page_cache_policy);
  // Closes and destroys *fh and sets it to null, also when the close fails
  // (then the mapped errno is returned).
  int release(FileHandle** fh);
  // The same after releasing every advisory lock of `lock_owner` on the
  // file; a failing lock release is logged and does not stop the close.
  int release(FileHandle** fh, uint64_t lock_owner);
  // Bytes placed into `view`, or a negative errno.
  int read(ReadResultView* view, uint64_t size, int64_t offset, FileHandle* fh);
  int64_t write(const char* buf, uint64_t size, int64_t offset, FileHandle* fh, bool force_sync,
                bool clear_special_capabilities, const std::function<void(int)>& callback);
  // Drops the advisory locks of `lock_owner` (a failure there is ignored),
  // then flushes; the flush's failure is returned.
  int flush(FileHandle* fh, uint64_t lock_owner);
  int fsync(FileHandle* fh, bool datasync);
  // F_GETLK, F_SETLK and F_SETLKW on `lock` for `owner`, the kernel's lock
  // owner; another command is -EINVAL.
  int lock(uint64_t ino, FileHandle* fh, int cmd, struct flock* lock, uint64_t owner);

  // The kernel's attribute changes `to_set` (the kSetattr bits) of `attr`:
  // a size change first (through `fh` when given), then one SetAttr of the
  // rest.  `attr` receives the attributes afterwards; `attr_timeout` may be
  // null.
  int setattr(const std::string& context, uint64_t ino, struct stat* attr, int to_set,
              bool clear_special_capabilities, FileHandle* fh, int* attr_timeout);
  // Truncates to attr->st_size, then reads the attributes into `attr`.
  int truncate(const std::string& context, uint64_t ino, bool clear_special_capabilities,
               struct stat* attr, int* attr_timeout);
  // The same through an open handle; the attributes are those of the
  // handle's file.
  int ftruncate(const std::string& context, uint64_t ino, bool clear_special_capabilities,
                struct stat* attr, FileHandle* fh, int* attr_timeout);
  // Punches a hole or allocates [offset, offset + length).
  int fallocate(FileHandle* fh, bool punch_hole, int64_t offset, int64_t length);

  // --- Extended attributes, ACLs and file flags ---
  // Each answers as XAttrHandler does (a count, 0, or a negative errno);
  // getxattr, setxattr, listxattr and removexattr answer -ENOSYS while the
  // mount disables extended attributes.  A size of 0 is the size query.
  int getxattr(const std::string& context, uint64_t ino, const char* key, char* value,
               unsigned long size);
  int setxattr(const std::string& context, uint64_t ino, const char* key, const char* value,
               unsigned long size, int flags);
  int listxattr(const std::string& context, uint64_t ino, char* list, unsigned long size);
  int removexattr(const std::string& context, uint64_t ino, const char* key);
  // The stored ACL (with `synthesize`, the mode's when none is stored): the
  // number of entries.  For callers of the adapter; no kernel request.
  int getacl(const std::string& context, uint64_t ino, pbrpc::AccessControlList* acl,
             bool synthesize);
  int setacl(const std::string& context, uint64_t ino, const pbrpc::AccessControlList& acl);
  // The inode-flag ioctls (HandleIoctl); `flags` is unused.
  int ioctl(const std::string& context, uint64_t ino, unsigned int request, unsigned int flags,
            const void* in, void* out, unsigned long in_size, unsigned long out_size);

  // --- Frame ---

  // Resolves a global inode.  PosixErrorException EPERM "Operation on
  // multi-volume root not allowed" for the multi-volume root unless
  // `allow_root`.
  void GetVolumeByInode(const std::string& context, uint64_t ino, bool allow_root,
                        bool open_if_required, EffectiveVolumeAccess* out);
  // Fills the inode operations and tenant of `out`; its snapshot version
  // is an input.
  void GetVolumeByNameOrUuid(const std::string& name, bool refresh, bool open_if_required,
                             EffectiveVolumeAccess* out);
  // The tenant the client object acts for (empty without a tenant domain);
  // VelmoraException before the client object exists.
  std::string GetEffectiveTenant();
  // A slash-separated path below the mount's root: 0 and its attributes,
  // or a negative errno; `volume_out` (may be null) receives the UUID of
  // the volume the path ends in.
  int lookup_path(const std::string& path, struct stat* out, std::string* volume_out);
  // The kernel number a stale one's name leads to now; 0 when none.
  uint64_t RevalidateId(const std::string& context, uint64_t ino);

  // Entry attributes of an entry found through `access` under `parent` (a
  // global inode); st_ino becomes the entry's kernel number.
  // `attr_timeout` may be null.
  void ConvertAfterLookup(const std::string& context, uint64_t parent, const char* name,
                          const EffectiveVolumeAccess& access, const std::string& volume_out,
                          pbrpc::Stat* stat, struct stat* out, int* attr_timeout);
  void ConvertAfterCreate(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                          const std::string& context, uint64_t parent, struct stat* out,
                          int* attr_timeout);

  // Called by release with the released file's name: a name holding
  // "file.mdtest" is looked for through the mount point, in the
  // background, and a failure logged.
  void ProbeMdtestFile(const std::string& name);

  // --- Namespace operations and statistics ---
  //
  // Each answers 0 or a negative errno.  The multi-volume root is refused
  // with -EPERM, except by access (0 without asking) and mkdir (-EEXIST for
  // the name of a volume, else -EPERM; nothing is created there).  The
  // entry operations fill `statbuf` (st_ino the kernel's number of the new
  // entry) and both timeouts only on success; the entry timeout is 0
  // without default permissions.  access, readlink, mkdir and symlink rerun
  // once with a revalidated number on a stale one; unlink, rmdir, rename
  // and link report -ENOENT as it is.

  int access(const std::string& context, uint64_t ino, int mask);
  // On success *target is a malloc'ed, NUL-terminated copy of the link's
  // target that the caller frees; -ENOMEM when it cannot be allocated.
  int readlink(const std::string& context, uint64_t ino, char** target);
  int unlink(const std::string& context, uint64_t parent, const char* name);
  int rmdir(const std::string& context, uint64_t parent, const char* name);
  // Between two volumes: -EXDEV without asking any service.  With
  // `no_replace` an existing target is kept and the rename fails with
  // -EEXIST.
  int rename(const std::string& context, uint64_t parent, const char* name, uint64_t new_parent,
             const char* new_name, bool no_replace = false);
  int mkdir(const std::string& context, uint64_t parent, const char* name, mode_t mode,
            struct stat* statbuf, int* attr_timeout, int* entry_timeout);
  int symlink(const char* link_target, const std::string& context, uint64_t parent, const char* name,
              struct stat* statbuf, int* attr_timeout, int* entry_timeout);
  // A new name for `ino` in `new_parent`; -EXDEV between two volumes.
  int link(const std::string& context, uint64_t ino, uint64_t new_parent, const char* new_name,
           struct stat* statbuf, int* attr_timeout, int* entry_timeout);
  // A file system node `name` in `parent`: a regular file is created
  // exclusively and closed at once (no handle stays open); any other type
  // (FIFO, socket, device) is created as a special file with `rdev`.
  int mknod(const std::string& context, uint64_t parent, const char* name, mode_t mode,
            uint64_t rdev, struct stat* statbuf, int* attr_timeout, int* entry_timeout);

  // --- Directories ---
  //
  // opendir hands out a DirectoryHandle that the caller keeps until
  // releasedir destroys it.  readdir (plain and the attribute-carrying
  // form alike; only the caller's fill helper differs) fills from ordinal
  // `offset` on: each entry reaches `fill_helper` with its position and the
  // caller continues at position + 1.  Entries' st_ino are the kernel's
  // numbers, converted as a lookup of the name would convert them; the
  // synthetic ".." of a volume's root has st_ino 0.  The multi-volume root
  // lists ".", ".." and one entry per volume.

  // 0 with the handle in *dir_handle, or a negative errno (no handle).
  int opendir(const std::string& context, uint64_t ino, DirectoryHandle** dir_handle);
  // 0 or a negative errno; *readdir_completed tells whether the listing
  // ended.  A null handle is fatal.
  int readdir(const std::string& context, uint64_t ino, int64_t offset, DirectoryHandle* dir_handle,
              const DirectoryFillHelper& fill_helper, bool* readdir_completed);
  // Destroys *dir_handle and sets it to null; always 0.
  int releasedir(DirectoryHandle** dir_handle);

  // The multi-volume root's listing (a FullDirectoryHandle's listing
  // function without its directory): ".", "..", then one entry per volume
  // of the effective tenant; valid for 10 s.
  void ListMultiVolumeRoot(const std::string& context, std::vector<pbrpc::DirectoryEntry>* entries,
                           int64_t* validity_ms,
                           std::map<std::string, std::string>* volume_root_uuids);
  // Appends the entry of one volume: its root's attributes, synthetic ones
  // when it is not open, empty ones when they cannot be read; nothing when
  // the volume no longer exists.
  void PopulateMultiVolumeList(const std::string& context, const dir::VolumeNameMapping& item,
                               std::vector<pbrpc::DirectoryEntry>* entries,
                               std::map<std::string, std::string>* volume_root_uuids);

  // The volume's capacity as the registry states it; for the multi-volume
  // root the effective tenant's (all zero in a multi-tenant adapter).
  int statfs(const std::string& context, uint64_t ino, struct statvfs* out);

  // Accessors.
  FuseOptions* options() const { return options_; }
  ClientImplementation* client() { return client_.get(); }
  FilesystemOperationWatchdog* watchdog() { return &watchdog_; }
  bool multi_volume_client() const { return multi_volume_client_; }
  int64_t start_time_ms() const { return start_time_ms_; }
  uint32_t default_uid() const { return default_uid_; }
  uint32_t default_gid() const { return default_gid_; }

 private:
  // The kernel's number to the global inode and back.
  uint64_t FromFuse(uint64_t ino) const;
  uint64_t ToFuse(uint64_t ino) const;
  // Whether the calling thread acts for a fixed user and group: attribute
  // timeouts handed out are then 0.
  static bool ActsForFixedIdentity();
  // The callback through which the inode operations make the kernel forget
  // a name of a directory of the volume of `inode` (a global inode).
  InvalidateDentryCallback EntryInvalidation(const std::string& context, uint64_t inode);
  int OpenBody(const std::string& context, uint64_t number, int flags, FileHandle** fh,
               struct stat* attr, int* attr_timeout, PageCachePolicy* page_cache_policy,
               const std::function<void(const char*, Range)>& page_cache_store,
               const pbrpc::IoPolicy* io_policy, bool merge_io_policy, bool reuse_option,
               bool clear_special_capabilities);
  int SetattrBody(const std::string& context, uint64_t number, const struct stat& requested,
                  struct stat* attr, int to_set, bool clear_special_capabilities, FileHandle* fh,
                  int* attr_timeout);
  int CreateBody(const std::string& context, uint64_t parent_number, const char* name, mode_t mode,
                 int flags, FileHandle** fh, struct stat* attr, int* attr_timeout, int* entry_timeout,
                 PageCachePolicy* page_cache_policy);
  // Single-volume mode: the kernel's inode 1 stands for the volume's root.
  void NumberFromVolumeRoot();
  void MountVolume();
  // lookup_path, also reporting the kernel number of the walk's end.
  int LookupPath(const std::string& path, struct stat* out, std::string* volume_out, uint64_t* inode);
  void LookupPathOrThrow(const std::string& path, struct stat* out, std::string* volume_out,
                         uint64_t* inode);
  // A stat of a synthetic directory converted with no cache, owned by the
  // default ids.
  void ConvertSyntheticDirectory(const pbrpc::Stat& stat, struct stat* out) const;
  int LookupBody(const std::string& context, uint64_t parent, const char* name,
                 struct stat* statbuf, std::string* volume_out, int* attr_timeout,
                 int* entry_timeout);
  int GetattrBody(const std::string& context, uint64_t ino, struct stat* statbuf,
                  int* attr_timeout, bool* keep_flag);
  // Whether getattr of `inode` opens its volume.
  bool GetattrOpensVolume(const std::string& context, uint64_t inode) const;
  // The body's own boundary with the stale-inode rule.
  int TranslateWithStaleRule(const std::string& context, uint64_t inode);
  // One run of an attribute or flag operation, watched under `key`: the
  // kernel's `number` resolved (GetVolumeByInode with `allow_root` and
  // `open_if_required`), then `body` on that access, failures under the
  // stale-inode rule.
  int RunOnInode(const std::string& context, uint64_t number, int key, bool allow_root,
                 bool open_if_required, FunctionRef<int(const EffectiveVolumeAccess&)> body);
  // RetryWithRevalidation with this adapter's callbacks and revalidation.
  int RunRevalidated(const std::string& context, uint64_t ino, RevalidatedOperation body);

  // The timeouts and attributes of an entry a namespace operation made
  // under `parent` (a global inode).
  void CompleteEntry(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                     const std::string& context, uint64_t parent, struct stat* statbuf,
                     int* attr_timeout, int* entry_timeout);
  // Whether two global inodes of an entry operation lie in different
  // volumes (never with a named volume context), and the file id that
  // `inode` stands for there.
  bool CrossesVolumes(const std::string& context, uint64_t a, uint64_t b) const;
  file_id_t FileIdOf(const std::string& context, uint64_t inode) const;

  FuseOptions* const options_;
  // The adapter's own factory (null over a caller's), and the one in use.
  std::unique_ptr<RpcChannelFactory> own_channel_factory_;
  RpcChannelFactory* channel_factory_ = nullptr;
  // Start ran the own factory's Start: Shutdown owes it its Shutdown.
  bool channel_factory_started_ = false;
  std::shared_ptr<ClientImplementation> client_;
  const bool multi_volume_client_;
  const bool multi_tenant_;
  MultiVolumeAddressTranslator* translator_ = nullptr;
  int64_t start_time_ms_ = 0;
  // Single-volume mode: the global inode of the volume's root (1 until the
  // volume is numbered).
  uint64_t volume_root_inode_ = 1;
  InvalidateInodeCallback invalidate_inode_;
  InvalidateRangeCallback invalidate_range_;
  InvalidateEntryCallback invalidate_entry_;
  LookupCounts lookup_counts_;
  const int32_t service_type_;
  uint32_t default_uid_ = 0;
  uint32_t default_gid_ = 0;
  std::unique_ptr<CredentialsCacheUnix> credentials_cache_;
  BreakPad* const crash_context_;
  FilesystemOperationWatchdog watchdog_;
};

// The kernel's setattr change bits.
inline constexpr int kSetattrMode = 0x1;
inline constexpr int kSetattrUid = 0x2;
inline constexpr int kSetattrGid = 0x4;
inline constexpr int kSetattrSize = 0x8;
inline constexpr int kSetattrAtime = 0x10;
inline constexpr int kSetattrMtime = 0x20;
inline constexpr int kSetattrAtimeNow = 0x80;
inline constexpr int kSetattrMtimeNow = 0x100;
inline constexpr int kSetattrCtime = 0x400;
inline constexpr int kSetattrKillSuid = 0x800;

class CredentialsCache;

// `to_set` as the protocol's change `mask` and the request's values in
// `out`: user and group by their names in `names`, the "now" bits at the
// cluster's time in whole seconds, nanoseconds capped so they fit 64 bits.
// The size bit adds nothing.
void ConvertSetattrToStat(CredentialsCache* names, const struct stat& attr, int to_set, pbrpc::Stat* out,
                          uint32_t* mask);

// "struct flock{l_type=..., l_whence=..., l_start=..., l_len=..., l_pid=...}".
std::ostream& operator<<(std::ostream& out, const struct flock& lock);

}  // namespace velmora
