// The path adapter's object: construction, the client set-up and start, the
// root check, shutdown, registration and names, the open-file services for
// embedding programs, and the frame and path helpers every operation uses.

#include "posix/highlevel_adapter.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/range.h"
#include "base/scope_exit.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/errno_translation.h"
#include "posix/fuse_options.h"
#include "registry/DIRTYPES.pb.h"
#include "rpc/rpc_channel_factory.h"
#include "time/global_time.h"
#include "util/break_pad.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/credentials_cache_unix.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"
#include "volume/mount_point.h"
#include "volume/multivolume_address_translator.h"

namespace velmora {

// Components are kept on a stack of views and joined again at the end, so "/a//b/./../c" pushes
// "a" and "b", pops "b" at the "..", pushes "c" and gives "/a/c". The views point into `path`,
// which stays unchanged while they are in use. A missing leading "/" makes no difference: "a/c"
// gives "/a/c" too.
std::string NormalizePath(const std::string& path) {
  std::vector<std::string_view> names;
  const std::string_view text(path);
  size_t start = 0;
  // The bound is inclusive because `start` may equal the size after a trailing "/" or for empty
  // text; substr accepts that position and gives an empty component, which is skipped. Each pass
  // moves `start` past `end`, so the loop ends once the last component has been taken.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // Climbing above the root is refused rather than clamped to "/": in "/a/../.." the first
      // ".." removes "a" and the second finds nothing left, so it throws.
      if (names.empty()) throw PosixErrorException("Invalid path " + path, EINVAL);
      names.pop_back();
      continue;
    }
    names.push_back(component);
  }
  // Reached for "", "/" and "/a/..", for which the join below would give an empty string instead
  // of a path.
  if (names.empty()) return "/";
  std::string normalized;
  for (const std::string_view name : names) {
    normalized += '/';
    normalized += name;
  }
  return normalized;
}

HighlevelAdapter::HighlevelAdapter(std::string name, FuseOptions* options, int32_t service_type,
                                   BreakPad* crash_context, MountPoint* mount_point)
    : HighlevelAdapter(std::move(name), options, service_type, crash_context, mount_point,
                       nullptr) {}

// Everything derived from the options here is fixed for the adapter's life: an empty volume name
// makes it multi-volume, and a later change of `options->volume` does not alter that. The
// credentials cache gets true only with `cache_mappings` on and access contexts off. No client
// object exists yet, so the path operations have no volume factory to resolve with.
HighlevelAdapter::HighlevelAdapter(std::string name, FuseOptions* options, int32_t service_type,
                                   BreakPad* crash_context, MountPoint* mount_point,
                                   RpcChannelFactory* channel_factory)
    : name_(std::move(name)),
      options_(options),
      credentials_cache_(std::make_unique<CredentialsCacheUnix>(
          options->cache_mappings && !options->enable_access_contexts)),
      external_channel_factory_(channel_factory),
      multi_volume_root_(options->volume.empty()),
      service_type_(service_type),
      crash_context_(crash_context),
      mount_point_(mount_point),
      watchdog_(kOperationNames, static_cast<dir::ServiceOrDeviceType>(service_type)) {}

// The members are released against the order they were built in: the volume factory was made from
// the client object, and the client object works over the channel factory. After a handover
// `mount_point_` is null, and deleting null does nothing.
HighlevelAdapter::~HighlevelAdapter() {
  volume_factory_.reset();
  client_.reset();
  channel_factory_.reset();
  // No client object took it: nobody else will free it.
  delete mount_point_;
}

// ---------------------------------------------------------------------------
// Life

void HighlevelAdapter::InitializeClient() {
  // A second set-up (a start again after one that threw) replaces
  // everything.  The old client object is shut down and released first, so
  // that nothing uses the old factory any more, and an own old factory is
  // shut down before the new one is made: two live factories of one name
  // register the same metrics (with RDMA, their completion threads'), which
  // ends the process.
  if (client_ != nullptr) client_->Shutdown();
  volume_factory_.reset();
  client_.reset();
  // This is a borrowed pointer obtained from the client object just released, so it must not
  // outlive it.
  volume_translator_ = nullptr;
  // Only an own factory is ever stored in `channel_factory_`. One supplied by the caller stays in
  // `external_channel_factory_`, so it keeps running here and is used again below.
  if (channel_factory_ != nullptr) {
    channel_factory_->Shutdown();
    channel_factory_.reset();
  }
  RpcChannelFactory* factory = external_channel_factory_;
  if (factory == nullptr) {
    channel_factory_ = RpcChannelFactory::Create(
        name_, options_->registry_addresses,
        TimeoutPair{.connect_timeout_s = options_->connect_timeout,
                    .linger_timeout_s = options_->linger_timeout},
        options_->GetRPCOptions(), options_->GetSSLOptions(), service_type_ == dir::CLIENT);
    channel_factory_->Start();
    // The client object gets a plain pointer while ownership stays in `channel_factory_`, which is
    // why teardown must finish with the client before it releases the factory.
    factory = channel_factory_.get();
  }
  // The client object owns the mount point from here on; a later client
  // object gets none rather than a second owner.
  MountPoint* mount_point = std::exchange(mount_point_, nullptr);
  client_ = std::make_shared<ClientImplementation>(factory, options_, service_type_, crash_context_,
                                                   mount_point);
  volume_factory_ =
      std::make_unique<EffectiveVolumeAccessFactory>(client_, multi_volume_root_, options_->multi_tenant);
  // The client is started before its translator is fetched and before the root check resolves
  // anything through it. If this throws, `client_` and `volume_factory_` stay set, and the next
  // InitializeClient clears them away.
  client_->Start();
  volume_translator_ = client_->volume_translator();
  start_time_ms_ = GetGlobalTimeMs();
  CreateRootVolumeAccess();
}

void HighlevelAdapter::SetClient(std::shared_ptr<ClientImplementation> client) {
  // The factory must be built before the move below, which leaves `client` empty. The argument
  // must not be null, since its translator is read right after. The new client is not started
  // here, the previous one is not shut down, and the channel factory and start time stay as they
  // are.
  volume_factory_ = std::make_unique<EffectiveVolumeAccessFactory>(client, multi_volume_root_,
                                                                   options_->multi_tenant);
  client_ = std::move(client);
  volume_translator_ = client_->volume_translator();
  CreateRootVolumeAccess();
}

void HighlevelAdapter::CreateRootVolumeAccess() {
  // Normalising "/" gives the configured base in canonical form: a `volume_path` of "data/"
  // becomes "/data", and an empty one gives "/". It is computed before the branch, so a base that
  // climbs above its root throws EINVAL on a single-volume mount too, although the result is not
  // used there.
  const std::string effective_path = MakeVolumePath("/");
  if (!multi_volume_root_) {
    // The first resolution of a single-volume factory names the volume.
    const bool has_operations =
        volume_factory_->CreateForPath("/" + options_->volume, false, true).inode_operations !=
        nullptr;
    CHECK(has_operations)
        << "volume_factory_ ->Create(\"/\" + options_->volume_name, false, true ) .inode_operations";
    return;
  }
  // With no `volume_path`, a multi-volume mount has "/" here, which belongs to no single volume,
  // so there are no operations to demand.
  if (IsSyntheticLevel(effective_path)) return;
  const bool has_operations =
      volume_factory_->CreateForPath(effective_path, false, true).inode_operations != nullptr;
  CHECK(has_operations) << "volume_factory_->Create(effective_path, false, true ) .inode_operations";
}

void HighlevelAdapter::Start(bool prefetch_root_listing) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpStart);
  const ScopeExit stop([watched] { watched->Stop(); });
  // This stands outside the try block, so an ENOENT thrown during the set-up itself leaves Start
  // and does not lead to opening the volume by name.
  InitializeClient();
  if (multi_volume_root_) return;
  try {
    // The "/" goes straight to the volume factory and not through MakeVolumePath, so the
    // configured `volume_path` is not put in front of it.
    const EffectiveVolumeAccess access = volume_factory_->CreateForPath("/", false, true);
    CHECK(access.inode_operations != nullptr) << "effective_volume_access.inode_operations";
    // The reference borrows from `access`, which therefore has to stay in scope until the last
    // call on it.
    InodeOperations& operations = *access.inode_operations;
    if (prefetch_root_listing) {
      CHECK(operations.uses_incremental_readdir())
          << "effective_volume_access.inode_operations ->uses_incremental_readdir()";
      // One chunk of the root's listing into the metadata cache; nothing is
      // handed on.
      operations.ReadDirIncremental(access.snapshot_version, access.file_or_directory_id,
                                    /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true,
                                    /*exclude_acl=*/!options_->kernel_posix_acls_,
                                    /*bypass_cache=*/false, std::string(), 0,
                                    [](const pbrpc::DirectoryEntry&, int64_t, int64_t, bool,
                                       const std::string&) { return false; });
    }
    // The call is made only to see whether it throws. The attributes are dropped, and one variable
    // can take both timeouts because neither is read.
    pbrpc::Stat stat;
    int32_t timeout = 0;
    operations.GetAttr(access.snapshot_version, access.file_or_directory_id, &stat, &timeout,
                       &timeout, nullptr);
  } catch (const PosixErrorException& e) {
    // Any other errno is rethrown and fails the start. The try block also covers the resolution
    // and the prefetch, so an ENOENT from either of them takes the fallback below as well.
    if (e.posix_errno() != ENOENT) throw;
    // The name is not (yet) in the volume list: open the volume the
    // configured text names directly.
    LOG(INFO) << "The root of volume " << options_->volume << " was not found (" << e.what()
              << "), opening the volume by its name";
    // The root's attributes are not asked for again after this; whatever the open throws leaves
    // Start.
    client_->OpenVolumeByUuid(options_->volume);
  }
}

void HighlevelAdapter::Shutdown() {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpStop);
  const ScopeExit stop([watched] { watched->Stop(); });
  // The client object goes first because it works over the channels. Both pointers are null
  // afterwards, so a second Shutdown finds nothing to do. `volume_factory_` is not touched here,
  // so the operations must have ended before this call.
  if (client_ != nullptr) {
    client_->Shutdown();
    client_.reset();
  }
  if (channel_factory_ != nullptr) {
    channel_factory_->Shutdown();
    channel_factory_.reset();
  }
}

// ---------------------------------------------------------------------------
// Registration, status pages and names

bool HighlevelAdapter::RegisterAsService() {
  if (client_ == nullptr) {
    LOG(ERROR) << "Failed to register as service: the client is not initialized";
    return false;
  }
  // The client object's compatibility check does the registering, and its answer is handed on as
  // the result.
  return client_->CheckClientCompatibility(nullptr, 0);
}

void HighlevelAdapter::RegisterStatusServerAsChild(StatusServer* parent, const std::string& path,
                                                   const std::string& title) {
  CHECK(client_ != nullptr) << "client_ != nullptr";
  client_->RegisterStatusServerAsChild(parent, path, title);
}

std::string HighlevelAdapter::GetEffectiveTenant() {
  THROW_UNLESS(client_, "Client not yet initialized, effective tenant is unknown.");
  // An empty answer means the client object uses no tenant domain; the domain is read only when it
  // does.
  return client_->uses_tenant_domain() ? client_->tenant_domain() : std::string();
}

int HighlevelAdapter::resolve_volume_name(const std::string& tenant, const std::string& volume_uuid,
                                          std::string* name) {
  try {
    *name = client_->ResolveVolumeName(tenant, volume_uuid);
    return 0;
  } catch (...) {
    // The translator takes no argument and works on the exception being handled, so it has to be
    // called inside the catch block. When the lookup throws, the assignment is never reached and
    // `*name` keeps its old content. This call and the two below are not watched, and they need
    // `client_` to exist.
    return TranslateExceptionToErrno();
  }
}

int HighlevelAdapter::resolve_volume_uuid(const std::string& tenant, const std::string& volume_name,
                                          std::string* uuid) {
  try {
    *uuid = client_->GetVolumeUuid(tenant, volume_name);
    return 0;
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

int HighlevelAdapter::resolve_volume_tenant(const std::string& volume_name, std::string* tenant) {
  try {
    *tenant = client_->GetVolumeTenant(volume_name);
    return 0;
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

// ---------------------------------------------------------------------------
// Open-file services

int HighlevelAdapter::merge(FileHandle* fh, int64_t offset, int64_t size,
                            int64_t expected_truncate_epoch) {
  // The check stands before the try block, so a null handle ends the process and is not turned
  // into an errno.
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since merge() was called on a file which was "
                          "not opened.";
  try {
    // The range takes a start and a length: offset 4096 with size 8192 covers bytes 4096 to 12287.
    fh->Merge(Range(offset, size), expected_truncate_epoch);
    return 0;
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

int64_t HighlevelAdapter::MaybePushFileSizeToMetadata(FileHandle* fh) noexcept {
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since MaybePushFileSizeToMetadata() was called "
                          "on a file which was not opened.";
  try {
    // Size and error share the return value, so callers tell them apart by the sign. The int errno
    // below widens with its sign kept: -5 stays -5.
    return fh->ValidateFileSize();
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

// ---------------------------------------------------------------------------
// Path helpers and the frame

std::string HighlevelAdapter::MakeVolumePath(const std::string& path) const {
  // The caller's path is normalised alone first, so that its ".." can
  // never climb into (or out of) the configured base.
  const std::string normalized = NormalizePath(path);
  const std::string& base = options_->volume_path;
  // `normalized` is already canonical, so no second pass is needed without a base.
  if (base.empty()) return normalized;
  // `normalized` starts with "/", so base and path cannot run together, and the second pass
  // removes a doubled slash. With the base "data/", the caller's "/a/../b" becomes "/b", then
  // "data//b", then "/data/b".
  return NormalizePath(base + normalized);
}

std::shared_ptr<InodeOperations> HighlevelAdapter::GetVolumeInodeOperations(const std::string& volume) {
  std::string tenant;
  bool opened = false;
  std::shared_ptr<InodeOperations> operations = client_->GetInodeOperations(
      volume, /*refresh=*/false, /*open_if_needed=*/true, 0, &tenant, &opened);
  // Without operations there is no name to compare with, so the caller gets the null. On a
  // multi-volume mount the client object looks up the volume that was asked for, so no comparison
  // is needed.
  if (operations == nullptr || multi_volume_root_) return operations;
  // A single-volume client answers every name with its one volume; a call
  // that names another volume must not change this one.
  const std::string named =
      options_->enable_access_contexts
          ? ClientImplementation::ParseVolumeNameWithAccessContext(volume).volume_name
          : volume;
  // Name and UUID are both accepted. With "vol1" mounted, a call for "vol2" fails here. When
  // access contexts are enabled, only the parsed volume name is compared, so a name that carries a
  // context still matches.
  if (named != operations->volume_name() && named != operations->GetVolumeUuid()) {
    throw PosixErrorException("Volume " + volume + " is not the mounted volume " +
                                  operations->volume_name(),
                              ENOENT);
  }
  return operations;
}

std::shared_ptr<InodeOperations> HighlevelAdapter::RequireVolumeInodeOperations(
    const std::string& volume) {
  // A wrong name on a single-volume mount still throws ENOENT from here; only a null answer
  // reaches the fatal check.
  std::shared_ptr<InodeOperations> operations = GetVolumeInodeOperations(volume);
  CHECK(operations != nullptr) << "volume: Interface disabled for service type "
                               << dir::ServiceOrDeviceType_Name(
                                      static_cast<dir::ServiceOrDeviceType>(service_type_));
  return operations;
}

// `body` runs once on the calling thread and is not kept, so it may refer to the caller's locals.
// `stop` is declared outside the try block, so the operation counts as running until the errno has
// been worked out, and it is ended on either way out.
int HighlevelAdapter::Run(int key, FunctionRef<int()> body) {
  WatchedOperation* watched = WatchOperation(&watchdog_, key);
  const ScopeExit stop([watched] { watched->Stop(); });
  try {
    return body();
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

// A separate frame is needed because a byte count can exceed an int: 3221225472 (3 GiB) would not
// survive the return type of Run.
int64_t HighlevelAdapter::RunWide(int key, FunctionRef<int64_t()> body) {
  WatchedOperation* watched = WatchOperation(&watchdog_, key);
  const ScopeExit stop([watched] { watched->Stop(); });
  try {
    return body();
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

EffectiveVolumeAccess HighlevelAdapter::Resolve(const std::string& path, bool allow_multi_volume_root,
                                                bool force_volume_open) {
  return volume_factory_->CreateForPath(MakeVolumePath(path), allow_multi_volume_root,
                                        force_volume_open);
}

// On a single-volume mount this is false even for "/", which is then the real root directory of
// the volume.
bool HighlevelAdapter::IsSyntheticLevel(const std::string& effective_path) const {
  return multi_volume_root_ &&
         EffectiveVolumeAccessFactory::IsRootOrTopLevelPath(effective_path, options_->multi_tenant);
}

EffectiveVolumeAccess HighlevelAdapter::ResolveForChange(const std::string& effective_path,
                                                         bool allow_multi_volume_root) {
  // The comparison is exact and so relies on a normalised path. With a `volume_path` of "/vol",
  // the caller's "/" arrives as "/vol" and is not refused here.
  if (multi_volume_root_ && effective_path == "/") {
    throw PosixErrorException("Operation on multi-volume root not permitted", EPERM);
  }
  EffectiveVolumeAccess access =
      volume_factory_->CreateForPath(effective_path, allow_multi_volume_root, false);
  // The first attempt does not force the volume open, so the usual case of an open volume costs
  // one resolution. The second answer is returned without this test.
  if (access.inode_operations != nullptr) return access;
  // A volume that is not open yet: the change needs it, so open it now.
  return volume_factory_->CreateForPath(effective_path, allow_multi_volume_root, true);
}

EffectiveVolumeAccess HighlevelAdapter::ResolveParent(const std::string& path, std::string* name) {
  // Split after normalising: "/a/b/.." names "/a", never an entry "..".
  EffectiveVolumeAccessFactory::DirectoryAndName split =
      EffectiveVolumeAccessFactory::SplitPathFileName(NormalizePath(path));
  // Both "/" and "/a/.." normalise to the root, which has no last name. The split comes before
  // `volume_path` is added, so with the base "/data" the path "/" is refused and never yields the
  // name "data".
  if (split.name.empty()) throw PosixErrorException("No entry name in path " + path, EINVAL);
  *name = std::move(split.name);
  // For "/a/b/c" the directory is "/a/b" and the name "c". The directory is still relative to the
  // adapter's root, and Resolve adds the base exactly once. `*name` has been written by now, so it
  // is changed even when this throws.
  EffectiveVolumeAccess access = Resolve(split.directory, false, true);
  CHECK(access.inode_operations != nullptr) << "effective_volume_access.inode_operations";
  return access;
}

}  // namespace velmora
