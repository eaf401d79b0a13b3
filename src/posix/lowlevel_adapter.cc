/*
 * Connects the kernel's inode numbers and a user's paths to volumes: a number is translated to a
 * global inode, split into volume, snapshot and file id, and answered by that volume's
 * InodeOperations, while a path is walked component by component until it yields a number for the
 * kernel. translator_ holds the numbering both directions share, including which directory the
 * kernel's inode 1 stands for. Start has to run first, because it sets that root and the owner ids
 * of synthetic directories. Whether one volume or many are served is decided in the constructor
 * and selects the branch taken in most resolution steps. Opening a volume may also tell the kernel
 * to drop attributes it cached.
 */
#include "posix/lowlevel_adapter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "base/crc.h"
#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/uuid.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/errno_translation.h"
#include "posix/fuse_options.h"
#include "posix/stat_conversion.h"
#include "registry/DIRVOLUMES.pb.h"
#include "rpc/rpc_channel_factory.h"
#include "tasks/task.h"
#include "threads/operation_context.h"
#include "threads/thread_pool_executor.h"
#include "time/global_time.h"
#include "util/logging.h"
#include "util/trace.h"
#include "volume/client_implementation.h"
#include "volume/credentials_cache_unix.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_types.h"
#include "volume/mount_point.h"
#include "volume/multi_volume_operations.h"
#include "volume/multivolume_address_translator.h"
#include "volume/user_mapping.h"

namespace velmora {

namespace {

constexpr int32_t kClientServiceType = 20;
// LookupPathOrThrow branches on this value twice: to give a request without an IP address the
// volume's tenant, and to keep the walked directory as the parent after a redirect.
constexpr int32_t kNfsProxyServiceType = 22;

// Used only when the constructor got no factory; the result is then owned, started and shut down
// by the adapter.
std::unique_ptr<RpcChannelFactory> MakeAdapterChannelFactory(const FuseOptions& options,
                                                             int32_t service_type) {
  return RpcChannelFactory::Create(
      "lowlevel_adapter", options.registry_addresses,
      TimeoutPair{.connect_timeout_s = options.connect_timeout,
                  .linger_timeout_s = options.linger_timeout},
      options.GetRPCOptions(), options.GetSSLOptions(), service_type == kClientServiceType);
}

}  // namespace

// Passing a null factory makes the main constructor build one of its own.
LowlevelAdapter::LowlevelAdapter(FuseOptions* options, int32_t service_type, bool multi_tenant,
                                 BreakPad* crash_context, MountPoint* mount_point)
    : LowlevelAdapter(options, service_type, multi_tenant, crash_context, mount_point, nullptr) {}

// A factory handed in stays the caller's: it is neither started nor shut down here. An empty
// volume option makes this a multi-volume client. The credentials cache gets true only if mappings
// are to be cached and access contexts are off.
LowlevelAdapter::LowlevelAdapter(FuseOptions* options, int32_t service_type, bool multi_tenant,
                                 BreakPad* crash_context, MountPoint* mount_point,
                                 RpcChannelFactory* channel_factory)
    : options_(options),
      channel_factory_(channel_factory),
      multi_volume_client_(options->volume.empty()),
      multi_tenant_(multi_tenant),
      service_type_(service_type),
      credentials_cache_(std::make_unique<CredentialsCacheUnix>(
          options->cache_mappings && !options->enable_access_contexts)),
      crash_context_(crash_context),
      watchdog_(kOperationNames, static_cast<dir::ServiceOrDeviceType>(service_type)) {
  // The client object owns the mount point once it exists; until then a
  // failure must not leak it.
  try {
    if (channel_factory_ == nullptr) {
      own_channel_factory_ = MakeAdapterChannelFactory(*options_, service_type_);
      channel_factory_ = own_channel_factory_.get();
    }
  } catch (...) {
    delete mount_point;
    throw;
  }
  client_ = std::make_shared<ClientImplementation>(channel_factory_, options_, service_type_,
                                                   crash_context_, mount_point);
  translator_ = client_->volume_translator();
  if (multi_volume_client_) LOG(INFO) << "Started multi-volume client";
}

LowlevelAdapter::~LowlevelAdapter() = default;

// The order matters: channels come before the client that uses them, and the root's number before
// the mount, whose path walk in a single-volume client begins at volume_root_inode_.
void LowlevelAdapter::Start() {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpStart);
  // Ends the watch on every way out, also when a step below throws.
  const ScopeExit stop([watched] { watched->Stop(); });
  if (own_channel_factory_ != nullptr) {
    // Set before the call, so that Shutdown also stops a factory whose Start threw halfway.
    channel_factory_started_ = true;
    own_channel_factory_->Start();
  }
  client_->Start();
  // Needed before MountVolume, whose path lookup may already convert a synthetic directory owned
  // by these ids.
  default_uid_ = UsernameToUID(kDefaultUserName);
  default_gid_ = GroupnameToGID(kDefaultGroupName);
  // Read again now that the client has started, so that the numbering below works on the
  // translator the client has at this point.
  translator_ = client_->volume_translator();
  start_time_ms_ = GetGlobalTimeMs();
  if (!multi_volume_client_) NumberFromVolumeRoot();
  // A multi-volume client without a base path has nothing to mount; its volumes are opened as
  // requests name them.
  if (!multi_volume_client_ || !options_->volume_path.empty()) MountVolume();
}

void LowlevelAdapter::NumberFromVolumeRoot() {
  // The kernel's numbers are the volume's global inodes, in the partition
  // the client gave it, so that every number names its volume.  The volume
  // is opened first unless the mount defers that to the first request.
  if (!options_->no_default_permissions_ || !options_->volume_path.empty()) {
    EffectiveVolumeAccess access;
    GetVolumeByNameOrUuid(options_->volume, false, true, &access);
  }
  // Only a PosixErrorException is tolerated here. Any other exception leaves Start, and so does a
  // failure to open the volume above.
  try {
    volume_root_inode_ = translator_->GetGlobalAddress(options_->volume, 0, kRootDirectoryId).Get();
    // Must come before a base path is looked up: that walk starts at this root, and MountVolume
    // then moves the kernel's root further down.
    translator_->SetFuseRootInode(volume_root_inode_);
  } catch (const PosixErrorException& e) {
    // Not numbered yet (neither listed nor open): the numbers start at the
    // first partition, which the volume takes when it is the first one
    // numbered.
    LOG(INFO) << "Volume " << options_->volume << " is not numbered yet: " << e.what();
  }
}

// Either moves the kernel's root to the base path or warms the cache for the volume's root, not
// both.
void LowlevelAdapter::MountVolume() {
  if (!options_->volume_path.empty()) {
    struct stat st {};
    uint64_t root = 0;
    // Only the inode is used, the attributes are dropped. For a single volume with the base path
    // "/a/b" the walk goes through a and ends at b, whose global inode becomes the root. Any
    // nonzero result makes the start fail.
    if (LookupPath(options_->volume_path, &st, nullptr, &root) != 0) {
      throw VelmoraException("Count not mount volume");
    }
    // From now on the kernel's inode 1 is that directory.
    translator_->SetFuseRootInode(root);
    return;
  }
  // Without default permissions the volume is left closed until a request needs it.
  if (options_->no_default_permissions_) return;
  EffectiveVolumeAccess access;
  GetVolumeByNameOrUuid(options_->volume, false, true, &access);
  InodeOperations& operations = *access.inode_operations;
  CHECK(operations.uses_incremental_readdir())
      << "effective_volume_access.inode_operations->uses_incremental_readdir()";
  // One chunk of the root's listing and its attributes, so that the first
  // requests are answered from the cache; nothing is handed on.
  operations.ReadDirIncremental(access.snapshot_version, kRootDirectoryId,
                                /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true,
                                /*exclude_acl=*/!options_->kernel_posix_acls_,
                                /*bypass_cache=*/false, std::string(), 0,
                                [](const pbrpc::DirectoryEntry&, int64_t, int64_t, bool,
                                   const std::string&) { return false; });
  pbrpc::Stat stat;
  // Both timeout arguments share one variable because neither value is used; the call is made for
  // its effect on the cache.
  int32_t timeout = 0;
  operations.GetAttr(access.snapshot_version, kRootDirectoryId, &stat, &timeout, &timeout, nullptr);
}

// The reverse of Start: the client goes first, as it still uses the factory's channels.
void LowlevelAdapter::Shutdown() {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpStop);
  const ScopeExit stop([watched] { watched->Stop(); });
  if (client_ != nullptr) client_->Shutdown();
  if (channel_factory_started_) {
    // Cleared before the call, so a second Shutdown does not stop the factory twice. For a factory
    // passed in by the caller the flag was never set.
    channel_factory_started_ = false;
    own_channel_factory_->Shutdown();
  }
}

bool LowlevelAdapter::RegisterAsService(const char* name, int flags) {
  return client_->CheckClientCompatibility(name, flags);
}

// ---------------------------------------------------------------------------
// Kernel-cache callbacks

void LowlevelAdapter::SetInvalidateInodeCallback(InvalidateInodeCallback callback) {
  // Optional: both volume lookups test the callback before calling it, so an adapter without one
  // simply skips the invalidation.
  invalidate_inode_ = std::move(callback);
}

void LowlevelAdapter::SetInvalidateRangeCallback(InvalidateRangeCallback callback) {
  invalidate_range_ = std::move(callback);
}

void LowlevelAdapter::SetInvalidateEntryCallback(InvalidateEntryCallback callback) {
  // Handed on to RevalidateIdInVolume by RevalidateId; this code does not call it directly.
  invalidate_entry_ = std::move(callback);
}

// ---------------------------------------------------------------------------
// Inode numbers and lookup counts

uint64_t LowlevelAdapter::FromFuse(uint64_t ino) const { return translator_->TranslateInodeFromFuse(ino); }

// The inverse of FromFuse. Numbers stored or compared inside the adapter are global ones; only
// what goes back to the kernel passes through here.
uint64_t LowlevelAdapter::ToFuse(uint64_t ino) const { return translator_->TranslateInodeToFuse(ino); }

// Counts are kept under the global number, so adding, reading and forgetting all translate first.
// An untranslated number would miss its entry.
void LowlevelAdapter::increment_lookup_count(const std::string& context, uint64_t ino, uint64_t n) {
  lookup_counts_.Increment(context, FromFuse(ino), n);
}

uint64_t LowlevelAdapter::get_lookup_count(const std::string& context, uint64_t ino) {
  return lookup_counts_.Get(context, FromFuse(ino));
}

// Both numbers are passed on: the global one finds the entry, the kernel's one appears in the
// Warning.
uint64_t LowlevelAdapter::decrement_lookup_count(const std::string& context, uint64_t ino, uint64_t n) {
  const uint64_t inode = FromFuse(ino);
  return lookup_counts_.Decrement(context, inode, ino, n, [this, inode] {
    // A single-volume mount numbers its live files in the partition of its
    // root, whatever that partition is called.
    if (!multi_volume_client_) return options_->volume;
    std::string volume;
    int64_t snapshot = 0;
    file_id_t file_id(0);
    try {
      // Only the volume's name is wanted; the snapshot and file id are required outputs that go
      // unused.
      translator_->GetPartitionedAddress(global_ino_t(inode), &volume, &snapshot, &file_id);
    } catch (const std::exception&) {
      // A number of no known volume: the line names none.
    }
    return volume;
  });
}

// An entry that drops more than was counted is repaired by Decrement, so it does not keep the
// entries after it from being processed.
int LowlevelAdapter::forget_multi(const std::vector<ForgetEntry>& entries) {
  for (const ForgetEntry& entry : entries) {
    decrement_lookup_count(entry.volume_context, entry.inode, uint64_t{entry.count});
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Volume resolution

void LowlevelAdapter::GetVolumeByInode(const std::string& context, uint64_t ino, bool allow_root,
                                       bool open_if_required, EffectiveVolumeAccess* out) {
  // `ino` is a global number, already translated by the caller. The cases are tried in order: the
  // single volume, hierarchical volumes, a volume given by context or number, and last the
  // multi-volume root.
  TraceSpan span("LowlevelAdapter::GetVolumeByInode::begin", "LowlevelAdapter::GetVolumeByInode::end");
  // The tenant goes into the current operation's context before the client is asked for a volume,
  // so that those calls run under it.
  if (client_ != nullptr && client_->uses_tenant_domain()) {
    if (OperationContext* current = OperationContext::GetCurrent(); current != nullptr) {
      current->SetTenant(client_->tenant_domain());
    }
  }
  if (!multi_volume_client_) {
    GetVolumeByNameOrUuid(options_->volume, false, open_if_required, out);
    // The volume part of the number is discarded, since this client serves just the one named in
    // its options.
    std::string ignored;
    translator_->GetPartitionedAddress(global_ino_t(ino), &ignored, &out->snapshot_version,
                                       &out->file_or_directory_id);
    return;
  }
  if (ClientImplementation::AreHierarchicalVolumesEnabled()) {
    const bool opened = client_->ResolveGlobalInode(global_ino_t(ino), false, open_if_required, out);
    // File id 0 names no file: a number of a partition's first place, made
    // from an answer that carried no id or handed to the kernel from
    // outside (an exported file handle), is stale rather than fatal.
    if (out->file_or_directory_id == file_id_t(0)) {
      throw PosixErrorException("Inode number " + std::to_string(ino) + " names no file", ESTALE);
    }
    if (opened && invalidate_inode_) invalidate_inode_(ino);
    return;
  }
  // Inode 1 with an empty context or kMultiVolumeContext is the root and falls through. Inode 1
  // with context "vol-a" is file 1 of vol-a, and inode 1000 with an empty context is split by the
  // translator.
  if (ino != LookupCounts::kMultiVolumeRoot || (!context.empty() && context != kMultiVolumeContext)) {
    std::string volume = context;
    if (!context.empty()) {
      // With a named volume the number is the file id itself, and the snapshot version stays as
      // the caller set it.
      out->file_or_directory_id = file_id_t(static_cast<int64_t>(ino));
    } else {
      translator_->GetPartitionedAddress(global_ino_t(ino), &volume, &out->snapshot_version,
                                         &out->file_or_directory_id);
    }
    GetVolumeByNameOrUuid(volume, false, open_if_required, out);
    return;
  }
  if (!allow_root) throw PosixErrorException("Operation on multi-volume root not allowed", EPERM);
  // Null operations are how a caller recognises the root, so a caller that passes allow_root has
  // to test for them.
  out->inode_operations = nullptr;
  out->file_or_directory_id = file_id_t(static_cast<int64_t>(ino));
}

void LowlevelAdapter::GetVolumeByNameOrUuid(const std::string& name, bool refresh,
                                            bool open_if_required, EffectiveVolumeAccess* out) {
  TraceSpan span("LowlevelAdapter::GetVolumeByNameOrUuid::begin",
                 "LowlevelAdapter::GetVolumeByNameOrUuid::end");
  bool opened = false;
  // If open_if_required is false the result may be null and the caller must check it. The snapshot
  // version is an input here, so it has to be set in `out` beforehand.
  out->inode_operations = client_->GetInodeOperations(name, refresh, open_if_required,
                                                      out->snapshot_version, &out->tenant, &opened);
  CHECK(!open_if_required || out->inode_operations)
      << "!open_if_required || effective_volume_access->inode_operations";
  if (opened && invalidate_inode_) {
    // The kernel re-reads the attributes of the volume's root, which it may
    // have shown as a synthetic directory while the volume was closed.  A
    // name the translator does not number has no inode in the kernel.
    uint64_t root = 1;
    // For a single volume the kernel's number stays 1; among several volumes the root has to be
    // found through the translator.
    if (multi_volume_client_) {
      try {
        root = ToFuse(translator_->GetGlobalAddress(name, out->snapshot_version, kRootDirectoryId).Get());
      } catch (const PosixErrorException&) {
        // Only the invalidation is skipped; `out` is already filled and the lookup counts as
        // successful.
        return;
      }
    }
    invalidate_inode_(root);
  }
}

// An empty string means that no tenant domain is in use; a missing client throws instead.
std::string LowlevelAdapter::GetEffectiveTenant() {
  THROW_UNLESS(client_, "Client not yet initialized, effective tenant is unknown.");
  return client_->uses_tenant_domain() ? client_->tenant_domain() : std::string();
}

// ---------------------------------------------------------------------------
// Paths

int LowlevelAdapter::lookup_path(const std::string& path, struct stat* out, std::string* volume_out) {
  uint64_t inode = 0;
  return LookupPath(path, out, volume_out, &inode);
}

int LowlevelAdapter::LookupPath(const std::string& path, struct stat* out, std::string* volume_out,
                                uint64_t* inode) {
  try {
    LookupPathOrThrow(path, out, volume_out, inode);
    return 0;
  } catch (...) {
    // The call receives no exception object, so it has to stay inside the handler, where the
    // current exception can still be examined.
    return TranslateExceptionToErrno();
  }
}

// Picks a starting directory, then looks up one component at a time, carrying the volume, snapshot
// version, parent id and global inode along. `out` ends up describing the last component, and
// `inode` gets its global number.
void LowlevelAdapter::LookupPathOrThrow(const std::string& path, struct stat* out,
                                        std::string* volume_out, uint64_t* inode) {
  EffectiveVolumeAccess access;
  file_id_t parent_id = kRootDirectoryId;
  uint64_t parent_inode = 1;
  std::string rest = path;
  if (multi_volume_client_) {
    if (path == "/") {
      pbrpc::Stat stat;
      FillVirtualDirectoryAttributes(&stat);
      ConvertSyntheticDirectory(stat, out);
      // The checksum of the volume's name serves as device number; the - 1 leaves out the
      // terminating null character.
      out->st_rdev = ComputeCrc32(kMultiVolumeContext, sizeof(kMultiVolumeContext) - 1);
      if (volume_out != nullptr) *volume_out = kMultiVolumeContext;
      *inode = out->st_ino;
      return;
    }
    // Here the path is not split: its first component is looked up like the others, starting from
    // the operations found for the root.
    if (options_->multi_tenant) {
      GetVolumeByInode(std::string(), LookupCounts::kMultiVolumeRoot, true, true, &access);
      CHECK(access.inode_operations) << "effective_volume_access.inode_operations";
    } else {
      // "/vol-a/dir/f" gives start 1 and slash 6, so the volume is "vol-a" and the rest "/dir/f".
      // "/vol-a" has no second slash, and the rest becomes "/", the volume's root.
      const size_t start = path.starts_with('/') ? 1 : 0;
      const size_t slash = path.find('/', start);
      const std::string volume = path.substr(start, slash == std::string::npos ? std::string::npos
                                                                                : slash - start);
      rest = slash == std::string::npos ? std::string("/") : path.substr(slash);
      if (multi_tenant_ && !IsUuid(volume)) {
        throw PosixErrorException("Volumes in multi-tenant multi-volume client must be mounted by UUID",
                                  ENOENT);
      }
      GetVolumeByNameOrUuid(volume, false, true, &access);
      // Asked after the volume is opened, because one that is neither listed nor open may have no
      // number yet.
      parent_inode = translator_->GetGlobalAddress(volume, 0, kRootDirectoryId).Get();
    }
  } else {
    // Paths are below the volume's root, also when a base path is mounted.
    GetVolumeByInode(std::string(), volume_root_inode_, false, true, &access);
    parent_inode = volume_root_inode_;
  }
  // A plain pointer into what `access` owns. It must be fetched again whenever `access` is given
  // another volume, as the redirect below does.
  InodeOperations* operations = access.inode_operations.get();

  if (service_type_ == kNfsProxyServiceType) {
    OperationContext* current = OperationContext::GetCurrent();
    if (current != nullptr && current->GetIpAddress().empty()) {
      current->SetTenant(client_->GetVolumeTenant(operations->GetVolumeUuid()));
    }
  }

  // The walk's position as a global inode; what goes into out->st_ino is
  // the kernel's number of it.
  uint64_t walk_inode = parent_inode;
  out->st_ino = ToFuse(parent_inode);
  pbrpc::Stat stat;
  bool walked = false;
  for (const std::string& component : SplitString(rest, "/", true)) {
    LookupResult result = operations->Lookup(access.snapshot_version, parent_id, component);
    uint64_t entry_parent = walk_inode;
    // The entry lives in another volume: the walk switches to that volume and reads the attributes
    // there, since the redirect brings only a volume and a file id.
    if (result.type == LookupResult::REDIRECT) {
      CHECK(result.redirect.has_value()) << "redirect.has_value()";
      const LookupRedirect redirect = *result.redirect;
      GetVolumeByNameOrUuid(redirect.volume_uuid, false, true, &access);
      operations = access.inode_operations.get();
      int32_t timeout = 0;
      operations->GetAttr(access.snapshot_version, file_id_t(redirect.file_id), &stat, &timeout,
                          &timeout, nullptr);
      // Other services take the redirect's target as the parent for the conversion; the NFS proxy
      // keeps the directory the walk came from.
      if (service_type_ != kNfsProxyServiceType) {
        entry_parent = translator_->GetGlobalAddress(redirect.volume_uuid, access.snapshot_version,
                                                     file_id_t(redirect.file_id))
                           .Get();
      }
    } else {
      CHECK(result.attributes.has_value()) << "result.has_value()";
      stat = std::move(result.attributes->stat);
    }
    // Renewed in every round, because parent_id moves on at the end of the loop and
    // ConvertAfterLookup is given `access`.
    access.file_or_directory_id = parent_id;
    ConvertAfterLookup(std::string(), entry_parent, component.c_str(), access, std::string(), &stat,
                       out, nullptr);
    // The conversion leaves the kernel's number in `out`, so it is translated back before it can
    // serve as the next round's parent.
    walk_inode = FromFuse(out->st_ino);
    const file_id_t entry_id(stat.file_id());
    // An id of 0 means there is no snapshot directory, and without this test a parent id of 0
    // would match it.
    if (operations->snapshot_directory_id() != file_id_t(0) &&
        parent_id == operations->snapshot_directory_id()) {
      // The entry is a snapshot: the walk goes on in its frozen namespace.
      access.snapshot_version = stat.has_snapshot_version() ? stat.snapshot_version() : entry_id.Get();
      // A snapshot mirrors the whole volume, so the next component is looked up from the root
      // directory, not below the snapshot's entry.
      parent_id = kRootDirectoryId;
    } else {
      parent_id = entry_id;
    }
    walked = true;
  }
  // Taken after the walk, so that a path that crossed a redirect reports the volume it ended in.
  const std::string volume_uuid = operations->GetVolumeUuid();
  // No component was looked up, as for a volume's own root, so its attributes have yet to be read.
  if (!walked) {
    int32_t timeout = 0;
    operations->GetAttr(access.snapshot_version, kRootDirectoryId, &stat, &timeout, &timeout, nullptr);
    if (!options_->multi_tenant) {
      ConvertVelmoraStatToUnix(operations->volume_state(), stat, out);
    }
    // Set again because the conversion above writes into `out`, and the kernel must get its own
    // number for the root.
    out->st_ino = ToFuse(parent_inode);
  }
  *inode = walk_inode;
  if (volume_out != nullptr) {
    *volume_out = volume_uuid;
    // Computed only for callers that ask for the volume; MountVolume passes null and gets no
    // device number from here.
    out->st_rdev = ComputeCrc32(volume_uuid.data(), static_cast<int32_t>(volume_uuid.size()));
  }
}

// No volume state is passed, as such a directory belongs to no volume. The owner is replaced after
// the conversion, which would otherwise overwrite it, by the defaults Start looked up.
void LowlevelAdapter::ConvertSyntheticDirectory(const pbrpc::Stat& stat, struct stat* out) const {
  ConvertVelmoraStatToUnix(nullptr, stat, out);
  out->st_uid = default_uid_;
  out->st_gid = default_gid_;
}

// ---------------------------------------------------------------------------
// Revalidation and release support

uint64_t LowlevelAdapter::RevalidateId(const std::string& context, uint64_t ino) {
  // Takes the kernel's number and returns 0 if the volume cannot be resolved; the exception is
  // logged and not passed on.
  const uint64_t id = FromFuse(ino);
  EffectiveVolumeAccess access;
  try {
    GetVolumeByInode(context, id, true, true, &access);
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to revalidate id " << ino << ": " << e.what();
    return 0;
  }
  // The multi-volume root is allowed above, so it arrives here with null operations instead of
  // throwing EPERM, and there is no file to revalidate.
  if (access.inode_operations == nullptr) return 0;
  // Both numbers are kept, the kernel's and the translated one. An empty context marks them as
  // global; under a named volume they count within that volume.
  const StaleId stale{.kernel_inode = ino,
                      .inode = id,
                      .snapshot_version = access.snapshot_version,
                      .file_id = access.file_or_directory_id,
                      .global_numbers = context.empty()};
  return RevalidateIdInVolume(*access.inode_operations, stale, *translator_, invalidate_entry_);
}

int LowlevelAdapter::RunRevalidated(const std::string& context, uint64_t ino,
                                    RevalidatedOperation body) {
  // The context is captured by reference, so the lambda may be used only during this call.
  // RevalidateId supplies the replacement for a stale number.
  return RetryWithRevalidation(ino, body, invalidate_inode_,
                               [this, &context](uint64_t stale) { return RevalidateId(context, stale); });
}

// Call it from a catch block. `inode` must already be global: unlike get_lookup_count, this reads
// the table without translating.
int LowlevelAdapter::TranslateWithStaleRule(const std::string& context, uint64_t inode) {
  return TranslateExceptionToErrno([&] { return lookup_counts_.Get(context, inode); });
}

void LowlevelAdapter::ProbeMdtestFile(const std::string& name) {
  if (name.find("file.mdtest") == std::string::npos) return;
  const std::string& mount_point =
      options_->canonical_mountpoint.empty() ? options_->mountpoint : options_->canonical_mountpoint;
  // Joins the name directly to the mount point: with the mount point "/mnt/v" and the name
  // "file.mdtest.0" it probes "/mnt/v/file.mdtest.0".
  std::string path = mount_point + "/" + name;
  // The stat goes through this very mount: run on a FUSE worker inside
  // release, it could wait for a worker that waits for it.
  // Dropped when the executor no longer takes work (the process ends).
  TrySubmitTask("LowlevelAdapter::ProbeMdtestFile", GetDefaultExecutor(), [path = std::move(path)] {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      // Saved before logging, since building the log line may change errno.
      const int error = errno;
      LOG(ERROR) << path << " " << ErrnoToString(error);
    }
  });
}

}  // namespace velmora
