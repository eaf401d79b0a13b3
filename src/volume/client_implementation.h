#pragma once

// ClientImplementation: the client object of one mount.  An adapter (the
// inode adapter of the FUSE mount, or the path adapter of the copy tool's
// C interface) creates exactly one, as a shared object, and calls Start and
// Shutdown on its own thread.  The client object owns what is per mount but
// not per volume:
//   - the registry stubs (volume registry, service registry, tenant service;
//     the user management stub on first use), all on channels to the
//     registry target ("registry-client:" for clients and NFS proxies, else
//     "registry:");
//   - the inode numbering of every open volume (MultiVolumeAddressTranslator)
//     and, with hierarchical volume names, the multi-volume root;
//   - its own volume-list subscription and one TenantVolumes list per tenant;
//   - the open volumes (VolumeHandle), keyed by volume UUID, opened on first
//     use and, in a multi-volume mount, closed after an hour without use;
//   - the metric push, the status HTTP server with its pages, the timers
//     "ClientImplementation::CloseUnusedVolumes" and "PeriodicLogFlush";
//   - the mount point it is given (it deletes it in its destructor).
// It also registers itself with the registry as a service (after Start,
// through CheckClientCompatibility) and deregisters at Shutdown.
//
// Volumes are named by UUID or by name within a tenant; the empty tenant is
// the client's own, replaced by the tenant domain of the client certificate
// in tenant-domain mode.  With access contexts enabled a name may carry one
// ("<context>@<volume>").
//
// Thread safety: Start, Shutdown, RegisterStatusServerAsChild and
// CheckClientCompatibility on the adapter's thread; every other operation on
// any thread (FUSE workers, timers, the open-file table's resolver, status
// pages).  Lock order: registration_mutex_ -> open_volumes_lock_ ->
// tenants_mutex_.  open_volumes_lock_ is a read-mostly lock: every request
// resolves its volume under the reader side; OpenVolume holds the writer
// side while a volume starts, so that one volume is opened once.  No lock of
// the client object is held across a volume's Stop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/thread_annotations.h"
#include "base/types.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/USERMGMT.pb.h"
#include "rpc/users_status_page.h"
#include "threads/mutex.h"
#include "threads/read_mostly_mutex.h"
#include "util/global_constant_status_page.h"
#include "util/http_server.h"
#include "util/jemalloc_status_page.h"
#include "util/nfs_status_page.h"
#include "util/status_server.h"
#include "volume/effective_volume_access.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/multivolume_address_translator.h"

namespace velmora {

class BreakPad;
class HttpLandingPage;
class InodeOperations;
class MetricPusher;
class MountPoint;
class MultiVolumeOperations;
class NestedStatusServer;
class OpenFileTableStatusPage;
class Options;
class PrefetchIgnoreList;
class RegisteredTimer;
class RpcChannelFactory;
class StatusServerPage;
class TenantVolumes;
class VolumeHandle;
class VolumeListSubscription;

namespace dir {
class DirectoryServiceRegistry;
class UserManagement;
class VolumeRegistry;
}  // namespace dir

namespace registry {
class TenantService;
}  // namespace registry

// A volume name split into its access context ("@" + the text before the
// '@', empty when the name has none) and the volume name after it.
struct VolumeNameWithAccessContext {
  std::string volume_name;
  std::string access_context;
};

class ClientImplementation {
 public:
  // The name under which the multi-volume root is numbered (partition 0).
  static constexpr char kMultiVolumeRootName[] = "::MULTI-VOLUME::";
  // A volume unused for longer than this is closed (multi-volume mounts).
  static constexpr int64_t kCloseUnusedVolumesIntervalMs = 3'600'000;
  static constexpr int64_t kPeriodicLogFlushIntervalMs = 10'000;
  // The open-files and process limits below which the constructor warns.
  static constexpr uint64_t kMinimumResourceLimit = 16384;

  // `channel_factory` and `options` (not owned) outlive the client object.
  // `service_type` is a dir::ServiceOrDeviceType value (the mount program:
  // 20, CLIENT).  `crash_handler` (may be null, not owned) receives the
  // client's facts for crash reports.  `mount_point` (may be null) is owned
  // from now on.  Never throws for bad "as-user" or access-context settings:
  // they are logged and stay off.
  ClientImplementation(RpcChannelFactory* channel_factory, const Options* options,
                       int32_t service_type, BreakPad* crash_handler, MountPoint* mount_point);
  // Expects Shutdown to have run; logs "Not all volumes were closed." at
  // Error otherwise.  Deletes the mount point.
  virtual ~ClientImplementation();
  ClientImplementation(const ClientImplementation&) = delete;
  ClientImplementation& operator=(const ClientImplementation&) = delete;

  // --- Life ---

  // Starts the metric push, the open-file table, the timers, the status
  // HTTP server and pages, the mount, time sync and the volume-list stream.
  // Exceptions (mounting, channel creation) propagate; there is no rollback:
  // the adapter then calls Shutdown, which copes with a partly started
  // client.
  virtual void Start();
  // Unmounts, stops the timers and time sync, deregisters, stops and drops
  // every open volume and tenant list, stops the HTTP server, unregisters
  // the pages and stops the metric push.  Idempotent (a second call returns
  // at once, silently); never throws for a failed deregistration.
  virtual void Shutdown();

  // --- Volumes (by name or by inode) ---

  // The operations of the volume `name` (a display name or UUID, possibly
  // with an access context) in `*tenant`, opened when `open_if_needed`;
  // empty when it is not open and opening was not asked for.  `refresh`
  // marks the tenant's list stale first.  `*tenant` may be rewritten (the
  // tenant domain); `*opened` is set to true when this call opened the
  // volume (it is never set to false).  PosixErrorException ENOENT for an
  // unknown name.
  virtual std::shared_ptr<InodeOperations> GetInodeOperations(
      const std::string& name, bool refresh, bool open_if_needed, int64_t snapshot_version,
      std::string* tenant, bool* opened);
  // Fills `record` from a global inode number: snapshot version and file id
  // always; inode_operations with the volume's (or the multi-volume root's)
  // operations, empty when the volume is not open and not opened.
  // record->tenant is handed to GetVolume as the tenant.  Returns whether
  // this call opened a volume.
  virtual bool ResolveGlobalInode(global_ino_t global_inode, bool refresh, bool open_if_needed,
                                  EffectiveVolumeAccess* record);
  // A copy of the tenant's volume list (display names); empty without a
  // volume list.  A failed refresh is logged and the last list returned.
  virtual std::vector<dir::VolumeNameMapping> ListTenantVolumes(const std::string& tenant);
  // The open volume `name` in `*tenant` (see GetInodeOperations), opened when
  // `open_if_needed`, else null when not open.  In a single-volume mount the
  // open volume answers every name.
  virtual std::shared_ptr<VolumeHandle> GetVolume(const std::string& name, bool refresh,
                                                  bool open_if_needed, int64_t snapshot_version,
                                                  std::string* tenant, bool* opened);
  // Opens (or returns the open) volume of that UUID, which the registry must
  // know: PosixErrorException ENOENT "no such volume" otherwise.
  virtual std::shared_ptr<VolumeHandle> OpenVolumeByUuid(const std::string& volume_uuid,
                                                         int64_t snapshot_version);
  std::shared_ptr<VolumeHandle> OpenVolumeByUuid(const std::string& volume_uuid) {
    return OpenVolumeByUuid(volume_uuid, 0);
  }
  // The tenant's list, created (and its subscription started) on first use;
  // owned by the client object until Shutdown.  `force_polling` asks for a
  // list of its own that polls the registry (forced in single-volume
  // mounts).
  virtual TenantVolumes* GetOrCreateTenantVolumes(const std::string& tenant, bool force_polling);
  // Opens the volume of `mapping` unless it is open: creates and starts its
  // VolumeHandle (with `requested_name`), numbers it in the translator.
  // When the volume fails to start, the exception propagates and nothing of
  // it stays in the table.
  virtual std::shared_ptr<VolumeHandle> OpenVolume(const std::string& requested_name,
                                                   const dir::VolumeNameMapping& mapping,
                                                   int64_t snapshot_version);
  // The idle-volume timer's work: closes every volume unused for more than
  // an hour that has no open file and no pending work; reschedules the
  // timer.
  virtual void CloseUnusedVolumes();

  // The open volume of `mapping` (touched), else null or, with
  // `open_if_needed`, OpenVolume.
  std::shared_ptr<VolumeHandle> GetOrOpenVolume(const dir::VolumeNameMapping& mapping,
                                                bool open_if_needed, int64_t snapshot_version,
                                                bool* opened);
  // {uuid, name = uuid, no tenant} after proving that the registry knows
  // the volume (ENOENT "no such volume" otherwise).
  dir::VolumeNameMapping MappingForUuid(const std::string& volume_uuid);
  // The tenant domain of a volume (cached; the registry's answer).
  std::string GetVolumeTenant(const std::string& volume_uuid);
  // The display name of a volume name or UUID in `tenant`.
  std::string ResolveVolumeName(const std::string& tenant, const std::string& name);
  std::string GetVolumeUuid(const std::string& tenant, const std::string& name);
  // The tenant's aggregated statistics for statfs.
  dir::StatVolumeResponse::StatRecord StatVolume(const std::string& tenant);
  bool IsVolumeListStale(const std::string& tenant);
  // Releases the advisory locks of every open volume's files.
  void TryReleaseAllLocks();
  // Splits "<context>@<volume>".  VelmoraException for a name with '#' and
  // '@', or with more than one '@'.
  static VolumeNameWithAccessContext ParseVolumeNameWithAccessContext(const std::string& text);

  // --- Status pages and the open-file table ---

  // Hangs this client's status server under `parent` at `path`.  Once.
  void RegisterStatusServerAsChild(StatusServer* parent, const std::string& path,
                                   const std::string& title);
  // The open-file table's path resolver: the cached path of a file of an
  // open volume; empty (no components, not complete) when the volume is not
  // open or has no operations.
  CachedPath ResolvePathname(const std::string& volume_uuid, int64_t snapshot_version,
                             file_id_t file_id);
  // Raises the open-files limit to "limit-nofile" and warns about low
  // limits.  Called by the constructor.
  void CheckResourceLimits();

  // --- Registration with the registry ---

  // Registers (RegisterAsService) and checks that the registry allows this
  // client (a metadata-service revision of at least 1).  False for service
  // types other than clients and NFS proxies, and on any failure, which is
  // logged.  Never throws.
  bool CheckClientCompatibility(const char* additional_service_address, int port);
  // Registers once; returns without registering when there is no UUID, no
  // address to announce or the metadata service is too old.  RPC failures
  // propagate.
  void RegisterAsService(const char* additional_service_address, int port);
  // Deregisters when registered (never retried).  RPC failures propagate.
  // Shutdown deregisters the same way, under its registration lock.
  void DeleteService() EXCLUDES(registration_mutex_);
  // The registry's view of the calling user (the thread's operation
  // context), authenticated with that user's access key.
  // PosixErrorException EINVAL "No access key registered" without one.
  dir::WhoAmIResponse whoAmI();
  // The registry's view of the owner of `key_id`, a key the access-key
  // repository can sign with (bound to a user or not): the question before
  // a candidate key is bound.  RPC failures throw.
  dir::WhoAmIResponse whoAmI(const std::string& key_id);

  // --- Accessors ---

  bool uses_tenant_domain() const { return tenant_domain_mode_; }
  std::string tenant_domain() const { return tenant_domain_; }
  bool access_contexts_enabled() const { return access_contexts_enabled_; }
  // The options the client object was built with (a mount's FuseOptions
  // under the adapters).
  const Options* options() const { return options_; }
  // The port the status HTTP server listens on (0 when it does not).
  uint32_t status_server_port() const;
  MultiVolumeAddressTranslator* volume_translator() { return &volume_translator_; }
  // The feature flag "hierarchical_volumes".
  static bool AreHierarchicalVolumesEnabled();
  int32_t service_type() const { return service_type_; }
  const std::string& client_uuid() const { return client_uuid_; }
  bool multi_volume_mode() const { return multi_volume_mode_; }
  const std::string& registry_target() const { return registry_target_; }
  StatusServer* status_server() { return &status_server_; }
  bool registered() EXCLUDES(registration_mutex_);
  // The number of open volumes.
  size_t open_volume_count() EXCLUDES(open_volumes_lock_);

 protected:
  // Starts a volume OpenVolume made (tests replace it to make starting fail).
  virtual void StartVolume(VolumeHandle* volume, const std::string& requested_name);

 private:
  // The process-wide pages every client registers, in their order.
  static std::vector<StatusServerPage*> GetGlobalStatusPages();
  // The client's own pages, in their order (Start made the landing pages).
  std::vector<StatusServerPage*> OwnStatusPages();
  void SetMountedVolumeUuidMetric() REQUIRES(open_volumes_lock_);
  // The name and tenant a request's volume name stands for: an access
  // context goes to the calling operation context, impersonation is applied
  // to it, or the tenant becomes the tenant domain.
  void ApplyNameForm(const std::string& name, std::string* effective_name, std::string* tenant);
  void DeleteServiceLocked() REQUIRES(registration_mutex_);
  // Empties volumes_by_partition_ (a list update, a volume closed).
  void ForgetVolumeNames() EXCLUDES(volumes_by_name_lock_);

  std::atomic<bool> shutting_down_{false};
  const Options* const options_;
  const bool multi_volume_mode_;
  const std::string registry_target_;
  MultiVolumeAddressTranslator volume_translator_;
  std::shared_ptr<MultiVolumeOperations> multi_volume_root_;
  bool tenant_domain_mode_ = false;
  std::string tenant_domain_;
  bool access_contexts_enabled_ = false;
  std::string impersonate_user_;
  std::string impersonate_group_;
  ReadMostlyMutex open_volumes_lock_;
  std::unordered_map<std::string, std::shared_ptr<VolumeHandle>> open_volumes_
      GUARDED_BY(open_volumes_lock_);
  std::unordered_set<std::string> open_volume_uuids_ GUARDED_BY(open_volumes_lock_);
  // The volume of each inode-number partition (a volume name and snapshot
  // version of the translator) as ResolveGlobalInode last resolved it for
  // the client's own tenant: the resolution of every request without the
  // name or a list lookup.  Partitions are numbered from 0 in turn, so the
  // table is as long as the partitions resolved.  Emptied whenever that
  // tenant's list changes and whenever a volume closes (each bumps the
  // generation, so that a resolution that raced with either is not stored).
  // The operations are handed out through one owner per reader slot of
  // the lock (a thread's own, as a rule): each request's reference counts on
  // a cache line of its thread instead of all requests taking turns at the
  // operations' one count.  An entry's owners keep the operations in use,
  // so an idle volume's entries go before it may close.
  struct alignas(64) OperationsOwner {
    std::shared_ptr<InodeOperations> operations;
  };
  struct ResolvedPartition {
    std::shared_ptr<VolumeHandle> volume;
    InodeOperations* operations = nullptr;
    int64_t snapshot_version = 0;
    std::vector<std::shared_ptr<OperationsOwner>> owners;
  };
  ReadMostlyMutex volumes_by_name_lock_;
  std::vector<ResolvedPartition> volumes_by_partition_ GUARDED_BY(volumes_by_name_lock_);
  std::atomic<uint64_t> volumes_by_name_generation_{0};
  Mutex registration_mutex_;
  std::unordered_map<std::string, std::string> volume_tenants_ GUARDED_BY(registration_mutex_);
  std::shared_ptr<RegisteredTimer> close_unused_volumes_timer_;
  Mutex tenants_mutex_;
  std::unordered_map<std::string, std::unique_ptr<TenantVolumes>> tenants_
      GUARDED_BY(tenants_mutex_);
  RpcChannelFactory* const channel_factory_;
  std::unique_ptr<dir::VolumeRegistry> volume_registry_;
  std::shared_ptr<VolumeListSubscription> volume_list_subscription_;
  Mutex user_management_mutex_;
  std::unique_ptr<dir::UserManagement> user_management_ GUARDED_BY(user_management_mutex_);
  std::unique_ptr<MetricPusher> metric_pusher_;
  HttpServer status_http_server_;
  OpenFileTableStatusPage* open_file_table_ = nullptr;
  GlobalConstantStatusPage global_constant_status_page_;
  NfsStatusPage nfs_status_page_;
  std::string client_uuid_;
  const int32_t service_type_;
  std::unique_ptr<dir::DirectoryServiceRegistry> service_client_;
  bool registered_ GUARDED_BY(registration_mutex_) = false;
  std::unique_ptr<registry::TenantService> tenant_service_;
  std::shared_ptr<RegisteredTimer> periodic_log_flush_timer_;
  std::unique_ptr<PrefetchIgnoreList> prefetch_ignore_list_;
  StatusServer* parent_status_server_ = nullptr;
  std::unique_ptr<NestedStatusServer> nested_status_server_page_;
  StatusServer status_server_;
  // "/" and "/internal", made by Start over status_server_.
  std::unique_ptr<HttpLandingPage> landing_page_;
  std::unique_ptr<HttpLandingPage> internal_landing_page_;
  BreakPad* const crash_handler_;
  JemallocStatusPage jemalloc_status_page_;
  UsersStatusPage users_status_page_;
  MountPoint* const mount_point_;
  int64_t metadata_service_revision_ GUARDED_BY(registration_mutex_) = 0;
  // Whether Start registered the pages (Shutdown unregisters only then).
  bool pages_registered_ = false;
};

}  // namespace velmora
