/*
 * Presents many volumes as one directory tree: inner nodes are virtual directories that exist only
 * in memory, and leaves are volumes. The volume list subscription calls ApplyVolumeList, which
 * marks, adds and prunes entries in volume_tree_ and volumes_by_uuid_ under tree_lock_ held for
 * writing; lookups, attributes and listings read them under the same lock held for reading. Lookup
 * answers a virtual directory with attributes and a volume with a redirect to that volume's own
 * root. StatFS asks the registry about the known uuids and caches the combined answer under its
 * own stat_lock_. Start has to be called before lists arrive, and operations that would change the
 * tree are refused.
 */
#include "volume/multi_volume_operations.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "base/exceptions.h"
#include "options/options.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/rpc_control.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/client_implementation_definitions.h"
#include "volume/helper.h"
#include "volume/inode_operations_definitions.h"
#include "volume/inode_operations_types.h"

namespace velmora {

// Read at each listing. When it is off, ReadDirFullDirectory opens no volume, and volume entries
// carry no attributes fetched from the volumes.
GlobalConstant<bool> keep_volumes_open("keep_volumes_open", true, "Open volumes instantly and keep them open");
// Read once per ApplyVolumeList call, so that one list is never laid out in two ways. A volume "v"
// of tenant "t" appears as "t/v" when this is on and as "v" when it is off.
FeatureFlag tenant_hierarchy("tenant_hierarchy", false);

namespace {

// Octal: the directory file type (040000) together with permissions 0777.
constexpr int32_t kVirtualDirectoryMode = 040777;
constexpr char kVirtualOwner[] = "velmora";
constexpr char kVirtualGroup[] = "nobody";

// Sets neither file id nor times nor size; callers add what they need.
void FillVirtualPosixAttributes(pbrpc::Stat* stat, const char* owner) {
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  posix->set_mode(kVirtualDirectoryMode);
  posix->set_nlinks(1);
  posix->set_owner(owner);
  posix->set_group(kVirtualGroup);
}

// Being noreturn, it lets the refusing operations below have a return type and yet no return
// statement.
[[noreturn]] void RefuseInRoot(int32_t posix_errno) {
  throw PosixErrorException(MultiVolumeOperations::kRefusal, posix_errno);
}

// The path of a volume in the tree, split at every '/'; empty when a
// component is empty or "." or "..": such a name would make a directory
// entry that no listing can show and no lookup can reach.
std::vector<std::string> MultiVolumeTreePath(const std::string& path) {
  std::vector<std::string> components;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // A trailing slash still yields a last component: for "a/" the second round starts at the end
    // of the string, substr gives "", and the whole path is rejected. "a//b" and "" are rejected
    // in the same way, while "a/b" gives {"a", "b"}.
    components.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    const std::string& last = components.back();
    if (last.empty() || last == "." || last == "..") return {};
    if (slash == std::string::npos) return components;
    start = slash + 1;
  }
}

// a + b, a - b and a * b of a peer's numbers; false on overflow.
bool CheckedStatSum(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

}  // namespace

// The root has no stored times: both are the coarse clock at the moment of the call, so two calls
// may report different ones.
void FillVirtualDirectoryAttributes(pbrpc::Stat* stat) {
  stat->set_file_id(kRootDirectoryId.Get());
  FillVirtualPosixAttributes(stat, kVirtualOwner);
  const int64_t now_s = GetClock()->GetSystemCoarseTimeS();
  stat->mutable_posix_attrs()->set_ctime_s(now_s);
  stat->mutable_posix_attrs()->set_mtime_s(now_s);
}

// Leaves the file id unset. Each caller sets it right afterwards, because it differs per
// directory.
void FillVirtualSubdirectoryAttributes(pbrpc::Stat* stat) { FillVirtualPosixAttributes(stat, kVirtualOwner); }

void FillVirtualDirectoryAttributesStatic(pbrpc::Stat* stat) { FillVirtualPosixAttributes(stat, kVirtualGroup); }

// Raises the size to the read-through limit and never lowers it: size 100 with limit 4096 becomes
// 4096, size 8192 stays. A stat without a limit returns before mutable_posix_attrs, which would
// otherwise create an empty posix_attrs in it.
void ApplyReadThroughLimitToSize(pbrpc::Stat* stat) {
  if (!stat->has_system_attrs() || !stat->system_attrs().has_read_through_limit()) return;
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  posix->set_size(std::max(posix->size(), stat->system_attrs().read_through_limit()));
}

// Subscribes to nothing yet; that is left to Start. The subscription may be null here, in which
// case polling and refreshing do nothing, but Start insists on having one.
MultiVolumeOperations::MultiVolumeOperations(const Options* options, dir::VolumeRegistry* registry,
                                             VolumeOpener open_volume,
                                             std::shared_ptr<VolumeListSubscription> subscription,
                                             std::string name, PrefetchIgnoreList* prefetch_ignore_list)
    : InodeOperations(nullptr, nullptr, nullptr, nullptr, "", std::move(name), options, "not a tenant",
                      prefetch_ignore_list),
      no_volume_list_(options->no_volume_list),
      registry_(registry),
      open_volume_(std::move(open_volume)),
      subscription_(std::move(subscription)) {}

MultiVolumeOperations::~MultiVolumeOperations() {
  // After this no listener runs: the list calls them under the lock that
  // UnregisterCallback takes.
  if (subscription_ != nullptr && started_) subscription_->UnregisterCallback(kName);
}

// The callback is registered before streaming starts, so the first list cannot arrive without a
// listener. It captures this, which is why the destructor has to unregister it. started_ is set
// between the two steps so that the destructor unregisters even if StartStreaming throws.
void MultiVolumeOperations::Start() {
  CHECK(subscription_ != nullptr) << "the multi-volume root needs the volume list";
  subscription_->RegisterCallback(kName, [this](const VolumeMap& volumes) { ApplyVolumeList(volumes); });
  started_ = true;
  subscription_->StartStreaming();
}

bool MultiVolumeOperations::IsPollDue() const {
  return !no_volume_list_ && subscription_ != nullptr && subscription_->IsPollDue();
}

// Unlike IsPollDue and EnsureVolumeListFresh, this ignores no_volume_list_. With that option set
// the mark is passed on, but this class does not ask for the refresh itself.
void MultiVolumeOperations::MarkVolumeListStale() {
  if (subscription_ != nullptr) subscription_->MarkVolumeListStale();
}

void MultiVolumeOperations::EnsureVolumeListFresh() {
  if (!no_volume_list_ && subscription_ != nullptr) subscription_->EnsureVolumeListFresh();
}

// ---------------------------------------------------------------------------
// The tree

void MultiVolumeOperations::ApplyVolumeList(const VolumeMap& volumes) {
  // In uuid order, so that the tree (and which of two clashing names wins)
  // does not depend on the hash map's order.
  std::vector<const dir::VolumeNameMapping*> ordered;
  // These pointers refer into the caller's map and are used only during this call.
  ordered.reserve(volumes.size());
  for (const auto& [uuid, mapping] : volumes) ordered.push_back(&mapping);
  std::sort(ordered.begin(), ordered.end(),
            [](const dir::VolumeNameMapping* a, const dir::VolumeNameMapping* b) { return a->uuid() < b->uuid(); });

  // Keeps the joined path for comparing volumes with each other and with directories, and the
  // components for walking the tree.
  struct Listed {
    const dir::VolumeNameMapping* mapping;
    std::string path;
    std::vector<std::string> components;
  };
  std::vector<Listed> listed;
  listed.reserve(ordered.size());
  // Every directory that a listed path passes through.
  std::set<std::string> directories;
  bool complete = true;
  const bool by_tenant = tenant_hierarchy.IsEnabled();
  for (const dir::VolumeNameMapping* mapping : ordered) {
    if (by_tenant && !mapping->has_tenant_name()) {
      LOG(ERROR) << "VolumeList received from registry does not contain a proper tenant name. Please update "
                    "the registry to the latest 2.0 release!";
      // What was established before stays: a partial list prunes nothing.
      complete = false;
      // Volumes whose uuid sorts before this one are still established below; the ones after it
      // are not looked at in this round.
      break;
    }
    std::string path = by_tenant ? mapping->tenant_name() + "/" + mapping->name() : mapping->name();
    std::vector<std::string> components = MultiVolumeTreePath(path);
    if (components.empty()) {
      LOG(WARNING) << "Volume " << mapping->uuid() << " is not shown in the multi-volume root: its path '"
                   << path << "' has an empty component";
      // This does not make the list incomplete, so an entry the volume had under an earlier, valid
      // name is pruned.
      continue;
    }
    // Inserts each proper prefix but not the path itself: "a/b/c" adds "a" and "a/b".
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      directories.insert(path.substr(0, slash));
    }
    listed.push_back({mapping, std::move(path), std::move(components)});
  }

  // Of several volumes with the same path, the one whose uuid sorts last is
  // shown, as it always was; the others are named in the log.
  std::map<std::string_view, size_t> shown_at_path;
  // A later index overwrites an earlier one, and uuid order thereby makes the largest uuid win.
  // The keys are views into the strings held by listed, so listed must not grow or change while
  // this map is in use.
  for (size_t i = 0; i < listed.size(); ++i) shown_at_path[listed[i].path] = i;

  // A name is a volume or a directory, not both.  When one volume's path is
  // a directory of others' ("a" beside "a/b"), the directory is shown with
  // every volume below it, whatever the order of the list, and the volume
  // named like it is left out and named in the log.
  std::string hidden;
  std::string shadowed;
  {
    // Held from clearing the marks to the pruning, so that readers see either the old tree or the
    // finished new one. The logging waits until it is released.
    WriterLock lock(&tree_lock_);
    for (auto& [id, node] : volume_tree_) {
      // First half of a mark and sweep: EstablishPath sets the mark again on each component it
      // passes, and PruneUnseen removes what stayed unmarked.
      for (auto& [name, child] : node.children) child.seen = false;
    }
    for (size_t i = 0; i < listed.size(); ++i) {
      const Listed& volume = listed[i];
      if (directories.contains(volume.path)) {
        hidden += (hidden.empty() ? "" : ", ") + volume.mapping->uuid() + " '" + volume.path + "'";
        continue;
      }
      // With two volumes named "a" at indexes 0 and 1, the map holds 1, so index 0 is reported as
      // shadowed and index 1 is established. at() finds an entry for each listed path, since the
      // loop above inserted them all.
      if (shown_at_path.at(volume.path) != i) {
        shadowed += (shadowed.empty() ? "" : ", ") + volume.mapping->uuid() + " '" + volume.path + "'";
        continue;
      }
      EstablishPath(volume.components, volume.mapping->uuid());
    }
    if (complete) PruneUnseen();
  }
  if (!hidden.empty()) {
    LOG(WARNING) << "Volumes not shown in the multi-volume root, their paths being directories of other "
                    "volumes: "
                 << hidden;
  }
  if (!shadowed.empty()) {
    LOG(WARNING) << "Volumes not shown in the multi-volume root, other volumes having the same paths: "
                 << shadowed;
  }
}

// Walks from the root along the components, creating what is missing, and hangs the volume on the
// last one. For {"t", "v"} the root gets a child "t" with a directory id and a node of its own,
// and that node gets a child "v" holding the uuid. The caller holds tree_lock_ for writing and has
// cleared the seen marks.
void MultiVolumeOperations::EstablishPath(const std::vector<std::string>& components, const std::string& uuid) {
  CHECK(!components.empty()) << "!components.empty()";
  // The root node is made on demand, also after PruneUnseen has dropped an empty one. It is its
  // own parent, so ".." in the root lists the root again.
  if (!volume_tree_.contains(kRootDirectoryId.Get())) {
    volume_tree_[kRootDirectoryId.Get()].parent_id = kRootDirectoryId.Get();
  }
  uint64_t parent = kRootDirectoryId.Get();
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& component = components[i];
    const auto parent_it = volume_tree_.find(parent);
    CHECK(parent_it != volume_tree_.end())
        << "parent_it != volume_tree_.end(): path component " << component << " parent " << parent;
    auto [child_it, inserted] = parent_it->second.children.try_emplace(component);
    TreeChild& child = child_it->second;
    if (inserted) child.entry.set_name(component);
    child.seen = true;
    if (i + 1 < components.size()) {
      // A stbuf is what marks a child as a directory. One that already has it keeps its id from
      // list to list, so ids handed out earlier stay valid. A new child, or one that was a volume
      // until now, has none and is turned into a directory here.
      if (!child.entry.has_stbuf()) {
        // The counter only goes up, so a directory that was pruned and later returns gets a new
        // id.
        const uint64_t id = next_directory_id_++;
        // Needed for a child that was a volume: its entry was cleared, name included, and the
        // listing checks that a directory entry has a name.
        child.entry.set_name(component);
        FillVirtualSubdirectoryAttributes(child.entry.mutable_stbuf());
        child.entry.mutable_stbuf()->set_file_id(static_cast<int64_t>(id));
        // An empty uuid is how Lookup, ReadDirFullDirectory and PruneUnseen tell a directory from
        // a volume.
        child.volume_uuid.clear();
        volume_tree_[id].parent_id = parent;
      }
      parent = static_cast<uint64_t>(child.entry.stbuf().file_id());
    } else {
      child.volume_uuid = uuid;
      // Drops the stbuf, so the name no longer counts as a directory. If it was one before, its
      // old node stays in volume_tree_ until PruneUnseen finds all its children unmarked.
      child.entry.Clear();
    }
  }
  // The uuid is only a provisional name; the listing replaces it in its copy with the name from
  // the tree.
  if (!volumes_by_uuid_.contains(uuid)) volumes_by_uuid_[uuid].set_name(uuid);
}

// Runs under the writer lock and only after a complete list. One pass is enough for nested
// directories: a marked directory always has a marked child, and below an unmarked one nothing is
// marked, so every node cut off from the root ends up empty.
void MultiVolumeOperations::PruneUnseen() {
  std::set<std::string> listed;
  for (auto& [id, node] : volume_tree_) {
    std::erase_if(node.children, [](const auto& item) { return !item.second.seen; });
    for (const auto& [name, child] : node.children) {
      if (!child.volume_uuid.empty()) listed.insert(child.volume_uuid);
    }
  }
  // This removes the root node too when no volume is left. GetAttr still answers for the root, its
  // listing comes back empty, and lookups give ENOENT.
  std::erase_if(volume_tree_, [](const auto& item) { return item.second.children.empty(); });
  // A volume no longer listed is no longer asked for in statfs: the registry
  // answers a deleted volume ENTITY_NOT_FOUND, which would fail every later
  // statfs of the root.
  std::erase_if(volumes_by_uuid_, [&](const auto& item) { return !listed.contains(item.first); });
}

// ---------------------------------------------------------------------------
// Attributes, lookups and listings

void MultiVolumeOperations::GetAttr(int64_t /*snapshot*/, file_id_t id, pbrpc::Stat* out,
                                    int32_t* attr_timeout_s, int32_t* entry_timeout_s, bool* from_volume) {
  if (from_volume != nullptr) *from_volume = false;
  // Answered without the tree, so the root has attributes even before the first volume list has
  // arrived.
  if (id == kRootDirectoryId) {
    out->Clear();
    FillVirtualDirectoryAttributes(out);
  } else {
    ReaderLock lock(&tree_lock_);
    // An id whose directory has been pruned gives ENOENT, and out is left untouched because it is
    // cleared only after this check.
    if (!volume_tree_.contains(static_cast<uint64_t>(id.Get()))) {
      throw PosixErrorException("No such multi-volume directory " + std::to_string(id.Get()), ENOENT);
    }
    out->Clear();
    FillVirtualSubdirectoryAttributes(out);
    out->set_file_id(id.Get());
  }
  if (attr_timeout_s != nullptr) *attr_timeout_s = kValidityS;
  if (entry_timeout_s != nullptr) *entry_timeout_s = kValidityS;
}

void MultiVolumeOperations::GetAttrs(int64_t snapshot, file_id_t id, pbrpc::Stat* out,
                                     const StatFilter& /*filter*/) {
  GetAttr(snapshot, id, out, nullptr, nullptr, nullptr);
}

LookupResult MultiVolumeOperations::Lookup(int64_t /*snapshot*/, file_id_t parent, const std::string& name) {
  // Has to precede the lock: the volume list's lock ranks before tree_lock_, and ApplyVolumeList
  // takes tree_lock_ for writing.
  EnsureVolumeListFresh();
  ReaderLock lock(&tree_lock_);
  // Points into the tree, so the result is built from copies before the reader lock is released.
  const TreeChild* child = nullptr;
  if (const auto node = volume_tree_.find(static_cast<uint64_t>(parent.Get())); node != volume_tree_.end()) {
    const auto found = node->second.children.find(name);
    if (found != node->second.children.end()) child = &found->second;
  }
  if (child == nullptr) {
    throw PosixErrorException("No such volume path " + std::to_string(parent.Get()) + ":" + name, ENOENT);
  }
  LookupResult result;
  if (!child->volume_uuid.empty()) {
    result.type = LookupResult::REDIRECT;
    // The caller continues in the named volume at that volume's root directory; the attributes
    // come from there and not from this tree.
    result.redirect = LookupRedirect{.volume_uuid = child->volume_uuid, .file_id = kRootDirectoryId.Get()};
  } else {
    result.type = LookupResult::STAT;
    result.attributes = LookupAttributes{
        .stat = child->entry.stbuf(), .attr_timeout_s = kValidityS, .entry_timeout_s = kValidityS};
  }
  return result;
}

void MultiVolumeOperations::MakeDirectory(int64_t snapshot, file_id_t parent, const std::string& name,
                                          uint32_t /*mode*/, int32_t /*umask*/, pbrpc::Stat* /*out*/) {
  // A volume created elsewhere a moment ago is "exists", not "not allowed".
  MarkVolumeListStale();
  // Lookup serves as the existence test, and this method never returns normally: a missing name
  // becomes EPERM, an existing volume or directory becomes EEXIST below, and other errors pass
  // through unchanged.
  try {
    Lookup(snapshot, parent, name);
  } catch (const PosixErrorException& error) {
    if (error.posix_errno() == ENOENT) throw PosixErrorException("mkdir not allowed on multi-volume root", EPERM);
    throw;
  }
  throw PosixErrorException("Volume exists", EEXIST);
}

void MultiVolumeOperations::ReadDirFullDirectory(file_id_t directory, std::vector<pbrpc::DirectoryEntry>* entries,
                                                 int64_t* listing_valid_ms,
                                                 std::map<std::string, std::string>* properties) {
  // The work goes in three steps: refresh the list, copy the entries under the tree lock, then
  // open volumes for their attributes without it.
  EnsureVolumeListFresh();
  entries->clear();
  *listing_valid_ms = kListingValidityMs;
  // The volumes listed, by their place in `entries`: opened and asked for
  // their root's attributes once the tree lock is released, since opening a
  // volume may refresh the volume list, whose lock ranks before it.
  std::vector<std::pair<size_t, std::string>> volumes;
  {
    ReaderLock lock(&tree_lock_);
    const auto node = volume_tree_.find(static_cast<uint64_t>(directory.Get()));
    // An unknown or pruned directory is not an error here: the listing is empty, without even "."
    // and "..".
    if (node == volume_tree_.end()) return;
    entries->reserve(node->second.children.size() + 2);
    auto add_directory = [&](const char* name, uint64_t id) {
      pbrpc::DirectoryEntry& entry = entries->emplace_back();
      entry.set_name(name);
      FillVirtualSubdirectoryAttributes(entry.mutable_stbuf());
      entry.mutable_stbuf()->set_file_id(static_cast<int64_t>(id));
    };
    add_directory(".", static_cast<uint64_t>(directory.Get()));
    add_directory("..", node->second.parent_id);
    for (const auto& [name, child] : node->second.children) {
      CHECK(!name.empty()) << "!item.first.empty()";
      if (child.volume_uuid.empty()) {
        CHECK(!child.entry.name().empty()) << "!dentry.name().empty()";
        entries->push_back(child.entry);
        continue;
      }
      const auto volume = volumes_by_uuid_.find(child.volume_uuid);
      // Holds because EstablishPath records the uuid together with the leaf, and PruneUnseen keeps
      // each uuid that a leaf still names.
      CHECK(volume != volumes_by_uuid_.end()) << "volume_it != volumes_by_uuid_.end()";
      entries->push_back(volume->second);
      entries->back().set_name(name);
      volumes.emplace_back(entries->size() - 1, child.volume_uuid);
    }
  }
  if (properties != nullptr) {
    // Maps the shown name to the volume's uuid. It is filled before any opening, so volumes that
    // fail to open are included.
    for (const auto& [index, uuid] : volumes) (*properties)[(*entries)[index].name()] = uuid;
  }
  if (!keep_volumes_open.Get() || !open_volume_) return;
  for (const auto& [index, uuid] : volumes) {
    pbrpc::DirectoryEntry& entry = (*entries)[index];
    try {
      const std::shared_ptr<InodeOperations> operations = open_volume_(uuid);
      // The entry stays in the listing with what it already had.
      if (operations == nullptr) continue;
      int32_t attr_timeout_s = 0;
      int32_t entry_timeout_s = 0;
      pbrpc::Stat stat;
      // Fetched into a local stat first, so a failure halfway leaves the listed entry as it was.
      // The timeouts are not used.
      operations->GetAttr(0, kRootDirectoryId, &stat, &attr_timeout_s, &entry_timeout_s, nullptr);
      *entry.mutable_stbuf() = std::move(stat);
    } catch (const VelmoraException& error) {
      // One volume that cannot be opened does not hide the others.
      LOG(WARNING) << "Cannot open volume " << uuid << " for the multi-volume listing: " << error.what();
    }
  }
}

void MultiVolumeOperations::ReadDirIncremental(int64_t /*snapshot*/, file_id_t /*directory*/,
                                               bool /*exclude_posix_attrs*/, bool /*exclude_xattrs*/,
                                               bool /*exclude_acl*/, bool /*bypass_cache*/,
                                               const std::string& /*name*/, int32_t /*limit*/,
                                               const DirEntryFillCallback& /*fill*/) {
  LOG(EMERGENCY) << "Not implemented. Use ReadDirFullDirectory.";
}

// ---------------------------------------------------------------------------
// File-system statistics

MultiVolumeOperations::StatRecord MultiVolumeOperations::StatFS() {
  {
    MutexLock lock(&stat_lock_);
    // With a TTL of 10, an answer stored at second 100 is served through second 109 and fetched
    // again at 110. Before the first answer there is no time, so the registry is asked.
    if (statfs_time_s_.has_value() &&
        *statfs_time_s_ + client_definitions::mount_statfs_ttl_s.Get() > GetClock()->GetSystemCoarseTimeS()) {
      return cached_statfs_;
    }
  }
  // Asked without stat_lock_, so callers do not queue behind a remote call. Several that find the
  // cache expired may each ask, and the last to finish is kept. If this throws, the cache and its
  // time stay unchanged and the next call tries again.
  StatRecord record = QueryStatFS();
  MutexLock lock(&stat_lock_);
  cached_statfs_ = record;
  statfs_time_s_ = GetClock()->GetSystemCoarseTimeS();
  return record;
}

MultiVolumeOperations::StatRecord MultiVolumeOperations::QueryStatFS() {
  dir::StatVolumeRequest request;
  {
    // Held only while the uuids are copied, not during the remote call, so a slow registry does
    // not block updates of the tree.
    ReaderLock lock(&tree_lock_);
    for (const auto& [uuid, entry] : volumes_by_uuid_) request.add_volume_uuid(uuid);
  }
  dir::StatVolumeResponse response;
  inode_definitions::stat_volume_calls.Increment();
  RpcControl control;
  control.set_priority(volume_rpc_priority.Get());
  registry_->statVolume(&control, &request, &response);
  control.Wait();
  // Without any record there is no block size to convert with. The empty record is returned as a
  // normal answer, and StatFS caches it as well.
  if (response.stat_record_size() == 0) return StatRecord();

  // The first record is the template: its block size is the unit of the result, and fields not
  // overwritten below are taken from it.
  StatRecord result = response.stat_record(0);
  const int64_t block_size = result.bsize();
  // Both totals are divided by this at the end, so zero must not get through.
  if (block_size <= 0) {
    LOG(WARNING) << "statVolume answered block size " << block_size << " for the multi-volume root";
    throw PosixErrorException("statVolume answered block size " + std::to_string(block_size), EIO);
  }
  int64_t used = 0;
  int64_t inodes = 0;
  bool any_inodes = false;
  bool in_range = true;
  for (const StatRecord& record : response.stat_record()) {
    int64_t free_blocks_used = 0;
    int64_t bytes = 0;
    // Used bytes are counted with each record's own block size, so volumes with different ones add
    // up correctly: 100 blocks, 40 available, block size 4096 gives 60 * 4096 = 245760. Once
    // in_range is false the short circuit skips all further sums, and the partial values are never
    // used.
    in_range = in_range && !__builtin_sub_overflow(record.blocks(), record.bavail(), &free_blocks_used) &&
               !__builtin_mul_overflow(free_blocks_used, int64_t{record.bsize()}, &bytes) &&
               CheckedStatSum(used, bytes, &used);
    if (record.has_inodes()) {
      any_inodes = true;
      in_range = in_range && CheckedStatSum(inodes, record.inodes(), &inodes);
    }
  }
  int64_t total_bytes = 0;
  // Free space is taken once from the response and not summed over the records; the total is that
  // plus the used bytes.
  in_range = in_range && CheckedStatSum(response.logical_available_bytes(), used, &total_bytes);
  if (!in_range) {
    LOG(WARNING) << "statVolume answered sizes beyond 64 bits for the multi-volume root";
    throw PosixErrorException("statVolume answered sizes out of range", EIO);
  }
  // Set only if some record reported inodes, so that "not reported" does not turn into a count of
  // zero.
  if (any_inodes) result.set_inodes(inodes);
  // Both divisions round down. With 1000000 bytes available, 245760 used and block size 4096,
  // bavail is 244 and blocks is 1245760 / 4096 = 304, which leaves 60 blocks in use.
  result.set_bavail(response.logical_available_bytes() / block_size);
  result.set_blocks(total_bytes / block_size);
  return result;
}

// ---------------------------------------------------------------------------
// What the root answers without a volume, and what it refuses

void MultiVolumeOperations::Access(int64_t /*snapshot*/, file_id_t /*id*/, uint32_t /*flags*/) {}

void MultiVolumeOperations::ListXattrs(int64_t /*snapshot*/, file_id_t /*id*/, pbrpc::XAttrs* /*out*/) {}

void MultiVolumeOperations::GetAcl(int64_t /*snapshot*/, file_id_t /*id*/, pbrpc::AccessControlList* out) {
  out->Clear();
}

void MultiVolumeOperations::GetAttrAsync(int64_t /*snapshot*/, file_id_t /*id*/, GetAttrCall* /*call*/,
                                         const StatFilter& /*filter*/) {}

void MultiVolumeOperations::GetAttrComplete(int64_t /*snapshot*/, file_id_t /*id*/, GetAttrCall* /*call*/,
                                            pbrpc::Stat* /*out*/, const StatFilter& /*filter*/) {}

// This and the refusals that follow throw without looking at their arguments, so the answer is the
// same for the root, a virtual directory and an id that does not exist.
pbrpc::openResponse MultiVolumeOperations::CreateOrOpen(const pbrpc::CreateOrOpenRequest& /*request*/,
                                                        const pbrpc::UserCredentials& /*credentials*/) {
  RefuseInRoot(EPERM);
}

void MultiVolumeOperations::SetAttr(int64_t, file_id_t, pbrpc::Stat*, uint32_t, bool, int32_t*) {
  RefuseInRoot(EPERM);
}

FileHandle* MultiVolumeOperations::OpenFile(int64_t, file_id_t, int32_t, bool, int64_t, bool, PageCachePolicy*,
                                            const pbrpc::IoPolicy*, bool) {
  RefuseInRoot(EPERM);
}

FileHandle* MultiVolumeOperations::OpenFileWithStat(int64_t, file_id_t, int32_t, bool, int64_t, pbrpc::Stat*,
                                                    int32_t*, PageCachePolicy*,
                                                    std::function<void(const char*, Range)>,
                                                    const pbrpc::IoPolicy*, bool, bool, bool) {
  RefuseInRoot(EPERM);
}

FileHandle* MultiVolumeOperations::CreateFile(int64_t, file_id_t, const std::string&, int32_t, bool, uint32_t,
                                              int32_t, InvalidateDentryCallback, pbrpc::Stat*, PageCachePolicy*) {
  RefuseInRoot(EPERM);
}

void MultiVolumeOperations::Truncate(file_id_t, int64_t, bool, InvalidateDentryCallback) { RefuseInRoot(EPERM); }

void MultiVolumeOperations::TruncateWithoutCallback(file_id_t, int64_t, bool) { RefuseInRoot(EPERM); }

// The tree holds only directories and volumes, so there is no symbolic link to read.
void MultiVolumeOperations::ReadLink(int64_t, file_id_t, std::string*) { RefuseInRoot(EPERM); }

void MultiVolumeOperations::Symlink(int64_t, file_id_t, const std::string&, const std::string&, pbrpc::Stat*) {
  RefuseInRoot(EPERM);
}

void MultiVolumeOperations::CreateSpecialFile(int64_t, file_id_t, const std::string&, uint32_t, int32_t, int64_t,
                                              pbrpc::Stat*) {
  RefuseInRoot(EPERM);
}

void MultiVolumeOperations::Link(int64_t, file_id_t, const std::string&, file_id_t, pbrpc::Stat*) {
  RefuseInRoot(EPERM);
}

void MultiVolumeOperations::Unlink(int64_t, file_id_t, const std::string&, int64_t, int64_t, bool) {
  RefuseInRoot(EPERM);
}

void MultiVolumeOperations::Rename(int64_t, file_id_t, const std::string&, file_id_t, const std::string&, bool,
                                   int64_t, int64_t, bool, bool, bool, bool) {
  RefuseInRoot(EPERM);
}

// Virtual directories disappear only through PruneUnseen, once no shown volume's path passes
// through them.
file_id_t MultiVolumeOperations::DeleteDirectory(int64_t, file_id_t, const std::string&) { RefuseInRoot(EPERM); }

void MultiVolumeOperations::DeleteFileData(const pbrpc::FileStorageDescriptor&) { RefuseInRoot(EPERM); }

void MultiVolumeOperations::SetXAttrs(int64_t, file_id_t, std::span<const XAttrSetItem>) { RefuseInRoot(EPERM); }

// ENODATA is the usual answer for an attribute that does not exist, which fits ListXattrs adding
// none. Callers that probe for attributes thus see "not set" and not a permission error.
bool MultiVolumeOperations::GetXAttr(int64_t, file_id_t, const std::string&, std::string*) {
  RefuseInRoot(ENODATA);
}

bool MultiVolumeOperations::GetXAttrSize(int64_t, file_id_t, const std::string&, int32_t*) {
  RefuseInRoot(ENODATA);
}

void MultiVolumeOperations::RemoveXAttr(int64_t, file_id_t, const std::string&) { RefuseInRoot(EPERM); }

// Refused although GetAcl succeeds: the list it returns is always empty and cannot be changed.
void MultiVolumeOperations::SetAcl(int64_t, file_id_t, const pbrpc::AccessControlList&) { RefuseInRoot(EPERM); }

}  // namespace velmora
