/*
 * Turns an absolute path into the operations, file id and snapshot version a request works on.
 * Create settles the tenant and the multi-volume root and hands other paths to Lookup, which gets
 * a starting point from InitialOpenVolume and walks the remaining components one lookup at a time,
 * changing volume at a redirect. A single-volume mount must resolve "/" first: until cached_ is
 * filled, the first component is split off as a volume name, so an early "/docs" would be taken
 * for a volume called docs.
 */
#include "volume/effective_volume_access_factory.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_types.h"

namespace velmora {

namespace {

constexpr global_ino_t kMultiVolumeRootInode{1};
constexpr char kSnapshotDirectoryName[] = ".snapshots";

void CheckSplittablePath(const std::string& path) {
  CHECK(path == "/" || path.size() > 1) << "path == \"/\" || path.length() > 1: " << path;
}

}  // namespace

EffectiveVolumeAccessFactory::EffectiveVolumeAccessFactory(std::shared_ptr<ClientImplementation> client,
                                                           bool multi_volume, bool multi_tenant)
    : client_(std::move(client)),
      multi_volume_(multi_volume),
      multi_tenant_(multi_tenant),
      translator_(client_->volume_translator()) {}

EffectiveVolumeAccessFactory::VolumePath EffectiveVolumeAccessFactory::SplitVolumeNamePath(const std::string& path) {
  CheckSplittablePath(path);
  if (path == "/") return {};
  const size_t slash = path.find('/', 1);
  if (slash == std::string::npos) return {path.substr(1), ""};
  return {path.substr(1, slash - 1), path.substr(slash + 1)};
}

EffectiveVolumeAccessFactory::TenantVolumePath EffectiveVolumeAccessFactory::SplitTenantVolumePath(
    const std::string& path) {
  VolumePath first = SplitVolumeNamePath(path);
  TenantVolumePath result{.tenant = std::move(first.volume), .rest = std::move(first.rest)};
  if (!result.tenant.empty() && !result.rest.empty()) {
    // The rest has lost its leading '/', which the splitter expects, so it is put back: /t/v/a/b
    // gives t and v/a/b first, then v and a/b.
    VolumePath second = SplitVolumeNamePath("/" + result.rest);
    result.volume = std::move(second.volume);
    result.rest = std::move(second.rest);
  }
  return result;
}

EffectiveVolumeAccessFactory::DirectoryAndName EffectiveVolumeAccessFactory::SplitPathFileName(
    const std::string& path) {
  CheckSplittablePath(path);
  if (path == "/") return {};
  // For /a/b/ the size is 5 and end is 4, so the search from index 3 finds the '/' at 2 and the
  // name is the one character after it. Starting at end - 1 keeps the trailing '/' from being
  // found.
  const size_t end = path.back() == '/' ? path.size() - 1 : path.size();
  const size_t last_slash = path.rfind('/', end - 1);
  CHECK(last_slash != std::string::npos) << "last_slash != std::string::npos: " << path;
  return {path.substr(0, last_slash), path.substr(last_slash + 1, end - last_slash - 1)};
}

bool EffectiveVolumeAccessFactory::IsRootOrTopLevelPath(const std::string& path, bool top_level) {
  if (path == "/") return true;
  return top_level && !path.empty() && path.find('/', 1) == std::string::npos;
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::Create(OperationContext* context, const std::string& path,
                                                           bool allow_multi_volume_root, bool force_volume_open) {
  if (context == nullptr) context = OperationContext::GetCurrent();
  if (context != nullptr && client_->uses_tenant_domain()) context->SetTenant(client_->tenant_domain());
  if (multi_volume_) {
    CHECK(!path.empty() && path[0] == '/') << "path.length() > 0 && path[0] == '/': " << path;
    if (path == "/") {
      // EPERM, as the inode adapter refuses the root: the root's entries are
      // volumes, which no call of a client makes, changes or removes.
      if (!allow_multi_volume_root) {
        throw PosixErrorException("Operation on multi-volume root not allowed", EPERM);
      }
      EffectiveVolumeAccess access;
      if (!ClientImplementation::AreHierarchicalVolumesEnabled()) return access;
      client_->ResolveGlobalInode(kMultiVolumeRootInode, false, false, &access);
      CHECK(access.file_or_directory_id != file_id_t(0))
          << "effective_volume_access.file_or_directory_id != file_id_t(0)";
      return access;
    }
  }
  return Lookup(path, force_volume_open);
}

bool EffectiveVolumeAccessFactory::ShouldOpenVolume(const std::string& rest, bool force_volume_open) const {
  // A single volume is opened whatever the path. With several volumes, /vol and /vol/ both leave
  // an empty rest and do not open vol, while /vol/a leaves a and does.
  return (!multi_volume_ && !multi_tenant_) || force_volume_open || !rest.empty();
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::InitialOpenVolume(const std::string& path,
                                                                      bool force_volume_open, std::string* rest) {
  EffectiveVolumeAccess access;
  if (multi_tenant_) {
    CHECK(ClientImplementation::AreHierarchicalVolumesEnabled())
        << "ClientImplementation::AreHierarchicalVolumesEnabled()";
    // Tenants are entries of the multi-volume root, so no component is split off here; the whole
    // path stays in rest and Lookup meets the tenant as its first name.
    client_->ResolveGlobalInode(kMultiVolumeRootInode, false, false, &access);
    CHECK(access.inode_operations) << "effective_volume_access.inode_operations";
    *rest = path;
    return access;
  }
  const bool single_volume = !multi_volume_;
  if (single_volume) {
    MutexLock lock(&cache_mutex_);
    if (cached_.inode_operations != nullptr) {
      *rest = path;
      return cached_;
    }
  }
  VolumePath split = SplitVolumeNamePath(path);
  *rest = std::move(split.rest);
  bool opened = false;
  // Called without cache_mutex_ held, so two first resolutions may both get here; the check under
  // the second lock lets the first stored result stay.
  access.inode_operations = client_->GetInodeOperations(split.volume, false, ShouldOpenVolume(*rest, force_volume_open),
                                                        0, &access.tenant, &opened);
  if (single_volume) {
    if (access.inode_operations == nullptr) throw VelmoraException("Failed opening the volume: " + split.volume);
    access.file_or_directory_id = kRootDirectoryId;
    MutexLock lock(&cache_mutex_);
    if (cached_.inode_operations == nullptr) cached_ = access;
  }
  return access;
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::Lookup(const std::string& path, bool force_volume_open) {
  std::string rest;
  EffectiveVolumeAccess access = InitialOpenVolume(path, force_volume_open, &rest);
  if (access.inode_operations == nullptr) {
    // Missing operations are an error only for a forcing caller; others get the access back with
    // file id 0 and must check for it.
    if (force_volume_open) throw VelmoraException("Open" + path + " has failed");
    return access;
  }
  access.file_or_directory_id = kRootDirectoryId;
  const std::string_view remaining(rest);
  size_t start = 0;
  while (start < remaining.size()) {
    size_t end = remaining.find('/', start);
    if (end == std::string_view::npos) end = remaining.size();
    const std::string component(remaining.substr(start, end - start));
    start = end + 1;
    // Leading, doubled and trailing slashes give empty components, which are skipped: //dir/ walks
    // dir alone.
    if (component.empty()) continue;
    const file_id_t parent = access.file_or_directory_id;
    const LookupResult found =
        access.inode_operations->Lookup(access.snapshot_version, parent, component);
    pbrpc::Stat redirected;
    const pbrpc::Stat* stat = nullptr;
    if (found.type == LookupResult::REDIRECT) {
      // From the multi-volume root into the volume it names.
      bool opened = false;
      access.inode_operations = client_->GetInodeOperations(found.redirect->volume_uuid, false, true, 0,
                                                            &access.tenant, &opened);
      if (access.inode_operations == nullptr) throw VelmoraException("Open" + path + " has failed");
      access.snapshot_version = 0;
      int32_t attr_timeout_s = 0;
      int32_t entry_timeout_s = 0;
      // The attributes are fetched from the target volume, so that the id check below covers a
      // redirect as well as an ordinary answer.
      access.inode_operations->GetAttr(0, file_id_t(found.redirect->file_id), &redirected, &attr_timeout_s,
                                       &entry_timeout_s, nullptr);
      stat = &redirected;
    } else {
      stat = &found.attributes->stat;
    }
    // An unset protobuf file id reads as 0, which here means no file; going on would make it the
    // parent of the next lookup or the result of the walk.
    if (stat->file_id() <= 0) {
      LOG(WARNING) << "The lookup of '" << component << "' in " << parent.Get() << " of path " << path
                   << " answered no file id";
      throw PosixErrorException("Lookup of " + component + " answered no file id", EIO);
    }
    const file_id_t id(stat->file_id());
    // After a redirect, parent is an id of the volume left behind while the operations are the
    // target's, so comparing it with the target's snapshot directory would mix ids of two volumes.
    if (found.type != LookupResult::REDIRECT) {
      if (component == kSnapshotDirectoryName) {
        // For .snapshots/monday/docs the first step records the directory's id, the second finds
        // that id as its parent and takes over monday's version, and docs is then looked up in
        // that snapshot.
        access.inode_operations->UpdateSnapshotDirectoryId(id);
      } else if (parent == access.inode_operations->snapshot_directory_id()) {
        access.snapshot_version = stat->snapshot_version();
      }
    }
    access.file_or_directory_id = id;
  }
  return access;
}

}  // namespace velmora
