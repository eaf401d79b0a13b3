#pragma once

// MultiVolumeOperations: the synthetic root directory of a mount without a
// volume name.  It builds a directory tree from the names of the registry's
// volume list, where a '/' inside a volume name (and, with the feature
// "tenant_hierarchy", the tenant name in front of it) is a directory level
// and the leaves are the volumes.  It answers lookups, attributes, full
// listings and statfs for that tree and refuses every other operation
// (PosixErrorException "Operation is not available in multi-volume root",
// EPERM, or ENODATA for reading an extended attribute).  A lookup that
// reaches a volume answers a reference to it (LookupResult::REDIRECT, the
// volume's uuid and its root directory), and the caller continues in that
// volume's own InodeOperations.
//
// Directory ids: 1 is the root; synthetic directories take 2, 3, ... in the
// order they first appear and are never reused, so a directory dropped with
// its last volume and listed again later has a new id.
//
// Life: the client object constructs it after the volume list; Start
// registers the list's listener "::MULTI-VOLUME::" (which runs at once with
// the list as it is) and starts the list's stream; the destructor
// unregisters the listener.
//
// Threads: every operation may run on any thread.  tree_lock_ guards the
// tree and the volume table: operations read under it shared, the list's
// listener writes under it exclusively.  The listener runs with the list's
// own lock held, so the order is: volume-list lock, then tree_lock_; the
// operations refresh the list before they take tree_lock_, and no volume is
// opened and no volume's operations are called while tree_lock_ is held (a
// volume lookup of the client object may refresh the list itself).
// stat_lock_ guards only the cached statfs answer; the registry call runs
// without it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "base/thread_annotations.h"
#include "registry/DIRVOLUMES.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/mutex.h"
#include "volume/inode_operations.h"
#include "volume/volume_list_subscription.h"

namespace velmora {

// Volumes listed under the multi-volume root are opened as they are listed,
// and their root attributes shown.
extern GlobalConstant<bool> keep_volumes_open;
// The tenant name is the first level of the multi-volume tree.
extern FeatureFlag tenant_hierarchy;

// The attribute routines of synthetic directories: each sets mode 040777
// (a directory open to all), one link, and marks the POSIX attributes
// present.
//   - the multi-volume root: file id 1, owner "velmora", group "nobody",
//     ctime and mtime the system clock's coarse seconds;
void FillVirtualDirectoryAttributes(pbrpc::Stat* stat);
//   - a directory of the tree (and "." and ".."): owner "velmora", group
//     "nobody", no file id, no times;
void FillVirtualSubdirectoryAttributes(pbrpc::Stat* stat);
//   - the adapters' own synthetic directories: owner and group "nobody".
void FillVirtualDirectoryAttributesStatic(pbrpc::Stat* stat);

// An overlay file is never shown smaller than the part it reads from its
// underlays: when the system attributes carry a read-through limit, the
// size becomes the larger of the two (and is marked present).
void ApplyReadThroughLimitToSize(pbrpc::Stat* stat);

class MultiVolumeOperations : public InodeOperations {
 public:
  static constexpr char kName[] = "::MULTI-VOLUME::";
  static constexpr char kRefusal[] = "Operation is not available in multi-volume root";
  // Seconds the kernel may keep names and attributes of the tree.
  static constexpr int32_t kValidityS = 10;
  // Milliseconds a listing of the tree is valid.
  static constexpr int64_t kListingValidityMs = 10'000;

  // The operations of the volume with this uuid, opened when it is not
  // open; null when there are none.  May throw.
  using VolumeOpener = std::function<std::shared_ptr<InodeOperations>(const std::string& volume_uuid)>;

  // `registry` (for statVolume; not owned) and `subscription` must outlive
  // the object; `prefetch_ignore_list` is handed to the base.  The option
  // "no-volume-list" stops the operations from refreshing the list.
  MultiVolumeOperations(const Options* options, dir::VolumeRegistry* registry, VolumeOpener open_volume,
                        std::shared_ptr<VolumeListSubscription> subscription, std::string name,
                        PrefetchIgnoreList* prefetch_ignore_list);
  ~MultiVolumeOperations() override;

  // Registers the list's listener (applied at once) and starts the stream.
  void Start();

  // The listener: makes the tree follow `volumes`.  Volumes whose path has
  // an empty component are left out with a Warning each.
  void ApplyVolumeList(const VolumeMap& volumes) EXCLUDES(tree_lock_);

  // Pass-through to the list (nothing, or false, with "no-volume-list").
  bool IsPollDue() const;
  void MarkVolumeListStale();
  void EnsureVolumeListFresh();

  // --- The operations of the tree ---

  // The aggregate of every listed volume's statistics, kept for the
  // client's "mount_statfs_ttl_s" seconds.  An answer whose first record has no
  // positive block size, or whose sums overflow, throws EIO.
  StatRecord StatFS() override;
  void Access(int64_t snapshot, file_id_t id, uint32_t flags) override;
  void GetAttr(int64_t snapshot, file_id_t id, pbrpc::Stat* out, int32_t* attr_timeout_s,
               int32_t* entry_timeout_s, bool* from_volume) override;
  void GetAttrs(int64_t snapshot, file_id_t id, pbrpc::Stat* out, const StatFilter& filter) override;
  bool uses_incremental_readdir() const override { return false; }
  LookupResult Lookup(int64_t snapshot, file_id_t parent, const std::string& name) override;
  // EEXIST "Volume exists" for a listed name, else EPERM "mkdir not allowed
  // on multi-volume root".
  void MakeDirectory(int64_t snapshot, file_id_t parent, const std::string& name, uint32_t mode,
                     int32_t umask, pbrpc::Stat* out) override;
  // `properties` (may be null) receives entry name -> volume uuid for each
  // volume listed.
  void ReadDirFullDirectory(file_id_t directory, std::vector<pbrpc::DirectoryEntry>* entries,
                            int64_t* listing_valid_ms,
                            std::map<std::string, std::string>* properties) override;
  void ReadDirIncremental(int64_t snapshot, file_id_t directory, bool exclude_posix_attrs,
                          bool exclude_xattrs, bool exclude_acl, bool bypass_cache,
                          const std::string& name, int32_t limit,
                          const DirEntryFillCallback& fill) override;
  void ListXattrs(int64_t snapshot, file_id_t id, pbrpc::XAttrs* out) override;
  void GetAcl(int64_t snapshot, file_id_t id, pbrpc::AccessControlList* out) override;
  void GetAttrAsync(int64_t snapshot, file_id_t id, GetAttrCall* call, const StatFilter& filter) override;
  void GetAttrComplete(int64_t snapshot, file_id_t id, GetAttrCall* call, pbrpc::Stat* out,
                       const StatFilter& filter) override;

  // --- Refused ---

  pbrpc::openResponse CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                   const pbrpc::UserCredentials& credentials) override;
  void SetAttr(int64_t snapshot, file_id_t id, pbrpc::Stat* stat, uint32_t to_set,
               bool clear_special_capabilities, int32_t* attr_timeout_s) override;
  FileHandle* OpenFile(int64_t snapshot, file_id_t file_id, int32_t flags, bool direct_io_requested,
                       int64_t mount_time_ms, bool no_atime_update, PageCachePolicy* page_cache_policy,
                       const pbrpc::IoPolicy* io_policy, bool no_encryption_keys) override;
  FileHandle* OpenFileWithStat(int64_t snapshot, file_id_t file_id, int32_t flags, bool direct_io_requested,
                               int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attr_timeout_s,
                               PageCachePolicy* page_cache_policy,
                               std::function<void(const char*, Range)> store_in_page_cache,
                               const pbrpc::IoPolicy* io_policy, bool merge_io_policy, bool reuse_option,
                               bool no_encryption_keys) override;
  FileHandle* CreateFile(int64_t snapshot, file_id_t parent_id, const std::string& name, int32_t flags,
                         bool direct_io_requested, uint32_t mode, int32_t umask,
                         InvalidateDentryCallback invalidate_dentry, pbrpc::Stat* stat,
                         PageCachePolicy* page_cache_policy) override;
  void Truncate(file_id_t file_id, int64_t size, bool clear_special_capabilities,
                InvalidateDentryCallback invalidate_dentry) override;
  void TruncateWithoutCallback(file_id_t file_id, int64_t size, bool clear_special_capabilities) override;
  void ReadLink(int64_t snapshot, file_id_t id, std::string* target) override;
  void Symlink(int64_t snapshot, file_id_t parent, const std::string& name, const std::string& link_target,
               pbrpc::Stat* out) override;
  void CreateSpecialFile(int64_t snapshot, file_id_t parent, const std::string& name, uint32_t mode,
                         int32_t umask, int64_t rdev, pbrpc::Stat* out) override;
  void Link(int64_t snapshot, file_id_t id, const std::string& new_name, file_id_t new_parent,
            pbrpc::Stat* out) override;
  void Unlink(int64_t snapshot, file_id_t parent, const std::string& name, int64_t expected_atime,
              int64_t expected_ctime, bool create_metadata_tombstone) override;
  void Rename(int64_t snapshot, file_id_t parent, const std::string& name, file_id_t new_parent,
              const std::string& new_name, bool fail_if_target_exists, int64_t expected_target_atime,
              int64_t expected_target_ctime, bool no_update_target_parent_directory_timestamps,
              bool create_metadata_tombstone_for_target, bool replace_all_links,
              bool prepend_source_as_version) override;
  file_id_t DeleteDirectory(int64_t snapshot, file_id_t parent, const std::string& name) override;
  void DeleteFileData(const pbrpc::FileStorageDescriptor& descriptor) override;
  void SetXAttrs(int64_t snapshot, file_id_t id, std::span<const XAttrSetItem> items) override;
  bool GetXAttr(int64_t snapshot, file_id_t id, const std::string& name, std::string* value) override;
  bool GetXAttrSize(int64_t snapshot, file_id_t id, const std::string& name, int32_t* size) override;
  void RemoveXAttr(int64_t snapshot, file_id_t id, const std::string& name) override;
  void SetAcl(int64_t snapshot, file_id_t id, const pbrpc::AccessControlList& acl) override;

 private:
  // One name in a directory of the tree: a volume (`volume_uuid` set, no
  // entry stat) or a synthetic directory (entry stat with its id).
  struct TreeChild {
    std::string volume_uuid;
    pbrpc::DirectoryEntry entry;
    // Set while a list is applied when the list still holds this name.
    bool seen = false;
  };
  struct TreeNode {
    uint64_t parent_id = 1;
    std::map<std::string, TreeChild> children;
  };

  // Makes the directories of `components` and the volume at its end.
  void EstablishPath(const std::vector<std::string>& components, const std::string& uuid)
      REQUIRES(tree_lock_);
  // Drops what the last list no longer holds: names, then directories left
  // empty (the root too), then volumes no longer named.
  void PruneUnseen() REQUIRES(tree_lock_);
  // The registry's statistics of every listed volume, summed.
  StatRecord QueryStatFS() EXCLUDES(tree_lock_);

  const bool no_volume_list_;
  dir::VolumeRegistry* const registry_;
  const VolumeOpener open_volume_;
  std::shared_ptr<VolumeListSubscription> subscription_;
  bool started_ = false;

  mutable ReaderWriterMutex tree_lock_;
  uint64_t next_directory_id_ GUARDED_BY(tree_lock_) = 2;
  std::unordered_map<uint64_t, TreeNode> volume_tree_ GUARDED_BY(tree_lock_);
  std::unordered_map<std::string, pbrpc::DirectoryEntry> volumes_by_uuid_ GUARDED_BY(tree_lock_);

  Mutex stat_lock_;
  StatRecord cached_statfs_ GUARDED_BY(stat_lock_);
  // System seconds of the cached answer; none before the first.
  std::optional<int64_t> statfs_time_s_ GUARDED_BY(stat_lock_);
};

}  // namespace velmora
