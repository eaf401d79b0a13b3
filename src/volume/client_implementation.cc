/*
 * Holds the client's shared state and turns names and global inode numbers into open volumes. The
 * constructor builds the registry stubs and settles how callers' names are read; Start adds
 * metrics, timers, status pages, the mount and time sync, and Shutdown takes them down in
 * dependency order. A request enters through ResolveGlobalInode or GetVolume, is mapped to a uuid
 * by a TenantVolumes list and ends in open_volumes_, opened there on demand. List updates and the
 * idle timer can drop the cached partitions, so later requests resolve again. Registration runs
 * apart, under registration_mutex_.
 */
#include "volume/client_implementation.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "base/block_crypto.h"
#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/process.h"
#include "base/system.h"
#include "base/text.h"
#include "base/uuid.h"
#include "base/version.h"
#include "file/pattern_detector_ng_config.h"
#include "metrics/metric_registry.h"
#include "metrics/prometheus_export.h"
#include "monitoring/MetricsDataSink.stub.h"
#include "net/buffer_pool_status_page.h"
#include "net/endpoint_monitor_status_page.h"
#include "net/global_buffer_pool.h"
#include "net/hostname.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/DIRVOLUMES.stub.h"
#include "registry/DIRDATAMODEL.pb.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRREGISTRY.stub.h"
#include "registry/TENANTSERVICE.stub.h"
#include "registry/USERMGMT.stub.h"
#include "pbrpc/RPC.pb.h"
#include "rdma/queue_pair_status_page.h"
#include "rpc/access_key_repository.h"
#include "rpc/resolver_status_page.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_status_page.h"
#include "threads/operation_context.h"
#include "threads/thread_pool_status_page.h"
#include "threads/timer.h"
#include "threads/timer_status_page.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/break_pad.h"
#include "util/break_pad_context.h"
#include "util/break_pad_status_page.h"
#include "util/client_identity.h"
#include "util/http_landing_page.h"
#include "util/log_buffer.h"
#include "util/logging.h"
#include "util/metrics_pusher.h"
#include "util/metrics_status_page.h"
#include "util/nested_status_server.h"
#include "util/open_file_table_statuspage.h"
#include "util/trace.h"
#include "volume/client_implementation_definitions.h"
#include "volume/inode_operations.h"
#include "volume/mount_point.h"
#include "volume/multi_volume_operations.h"
#include "volume/prefetch_ignore_list.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"
#include "volume/volume_list_subscription.h"

namespace velmora {

namespace cdefs = client_definitions;

namespace {

// ENTITY_NOT_FOUND of the registry's error types.
constexpr int32_t kClientEntityNotFound = 24;
// The never-retry mode of a single call.
constexpr int32_t kRetryNever = 4;
// The metadata service's entry of the registry's minimal revisions.
constexpr int32_t kMetadataServiceType = 1;

bool IsOneOf(const std::array<int32_t, 2>& types, int32_t type) {
  for (int32_t t : types) {
    if (t == type) return true;
  }
  return false;
}

// The mount point path the client's identity is derived from.
std::string IdentificationMountPoint(const Options& options) {
  return options.canonical_mountpoint.empty() ? options.mountpoint : options.canonical_mountpoint;
}

// A number outside the enum is printed as digits, because the generated Name function gives an
// empty string for values it does not know.
std::string ServiceTypeName(int32_t type) {
  if (!dir::ServiceOrDeviceType_IsValid(type)) return std::to_string(type);
  return dir::ServiceOrDeviceType_Name(static_cast<dir::ServiceOrDeviceType>(type));
}

// Compares the text exactly: another loopback spelling or a host name does not count.
// RegisterAsService uses it only to choose warnings, not to refuse an address.
bool IsLocalhostAddress(const std::string& address) {
  return address == "127.0.0.1" || address == "::1";
}

void TerminateHandler() { HandleUncaughtExceptionsAndMaybeExit(kLogLevel_EMERGENCY); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

ClientImplementation::ClientImplementation(RpcChannelFactory* channel_factory,
                                           const Options* options, int32_t service_type,
                                           BreakPad* crash_handler, MountPoint* mount_point)
    : options_(options),
      multi_volume_mode_(options->volume.empty()),
      registry_target_(service_type == 20 || service_type == 22 ? "registry-client:" : "registry:"),
      volume_translator_(MultiVolumeAddressTranslator::kAddressSpaceMaximum,
                         MultiVolumeAddressTranslator::kPartitionCount,
                         multi_volume_mode_ && !cdefs::hierarchical_volumes.IsEnabled() ? 1 : 0),
      channel_factory_(channel_factory),
      service_type_(service_type),
      crash_handler_(crash_handler),
      users_status_page_(AccessKeyRepository::GetInstance()),
      mount_point_(mount_point) {
  // The terminate handler belongs to the process, not to this object: from here on an uncaught
  // exception on any thread ends in TerminateHandler, even after this client is gone.
  std::set_terminate(TerminateHandler);

  // A configured uuid wins. Otherwise one is generated from the mount point path, the canonical
  // one if it is set, and the same path is shown as the mount point in the constants and in the
  // crash handler.
  client_uuid_ = !options_->uuid.empty() ? options_->uuid
                                          : GenerateClientUuid(IdentificationMountPoint(*options_));
  // The crash handler receives a pointer to a member of this object, so the destructor has to take
  // it back by setting null.
  if (crash_handler_ != nullptr) crash_handler_->SetStatusServer(&status_server_);
  cdefs::service_uuid.Set(client_uuid_);
  cdefs::service_type.Set(ServiceTypeName(service_type_) + " (" + std::to_string(service_type_) +
                          ")");

  // The tenant domain is looked up only when TLS is on and neither of the two CA-only modes
  // applies. Finding one switches on tenant_domain_mode_, which makes ApplyNameForm fill in this
  // tenant for callers and lets ResolveGlobalInode treat it as the client's own.
  if (options_->UsesTls() && !options_->UsesPemCaOnlyFromFile() &&
      !options_->UsesPemCaOnlyFromConfig()) {
    const std::optional<std::string> domain = options_->GetSSLOptions()->GetTenantDomain();
    if (domain.has_value()) {
      tenant_domain_mode_ = true;
      tenant_domain_ = *domain;
      LOG(INFO) << "Using tenant domain: '" << tenant_domain_ << "'";
    }
  }

  const std::string hostname = GetLocalHostname();
  cdefs::hostname.Set(hostname);
  cdefs::version.Set(options_->version_text);
  cdefs::mount_point.Set(IdentificationMountPoint(*options_));
  cdefs::mount_user.Set(GetEffectiveUserName());
  cdefs::registry.Set(JoinStrings(options_->registry_addresses, ","));
  cdefs::kernel_version.Set(GetUnameDescription());
  cdefs::os_name.Set(GetLinuxDistribution());
  cdefs::package_os_name.Set(GetReleaseVersion());
  if (crash_handler_ != nullptr) {
    crash_handler_->SetHostname(hostname);
    crash_handler_->SetClientUuid(client_uuid_);
    crash_handler_->SetMountPoint(IdentificationMountPoint(*options_));
  }

  CheckResourceLimits();

  // Access contexts and impersonation both need an effective uid of 0. Without it each is left off
  // with a warning and the client still starts, so names containing '@' are then passed on
  // unchanged.
  const bool root = geteuid() == 0;
  if (options_->enable_access_contexts) {
    if (root) {
      LOG(INFO) << "Enabling access contexts";
      access_contexts_enabled_ = true;
    } else {
      LOG(WARNING) << "mount.velmora must be started as root to enable access contexts in volume name";
    }
  }
  // The value must split into exactly two pieces: "alice:staff" gives user alice and group staff,
  // while "alice" or "a:b:c" is logged as an error and ignored. ApplyNameForm looks at access
  // contexts first, so with those enabled the impersonated user has no effect on a request.
  if (!options_->as_user.empty()) {
    const std::vector<std::string> pieces = SplitString(options_->as_user, ":", false);
    if (pieces.size() == 2 && root) {
      impersonate_user_ = pieces[0];
      impersonate_group_ = pieces[1];
      LOG(INFO) << "Impersonating user " << impersonate_user_ << ", group " << impersonate_group_;
    } else if (pieces.size() == 2) {
      LOG(WARNING) << "mount.velmora must be started as priviledged user to "
                   << "impersonate a user with --as-user";
    } else {
      LOG(ERROR) << "Invalid --as-user value, must be username:groupname.";
    }
  }

  RegisterCryptoAlgorithms();

  // The subscriptions and tenant lists get this stub as a raw pointer, so it must stay alive until
  // Shutdown has dropped them.
  volume_registry_ =
      std::make_unique<dir::VolumeRegistry>(channel_factory_->CreateChannel({registry_target_}));
  service_client_ = std::make_unique<dir::DirectoryServiceRegistry>(
      channel_factory_->CreateChannel({registry_target_}));
  tenant_service_ =
      std::make_unique<registry::TenantService>(channel_factory_->CreateChannel({registry_target_}));

  // Created here but streaming only from the end of Start, and not at all with no_volume_list. It
  // is shared with the multi-volume root and possibly one tenant list; Shutdown checks that both
  // have let go of it.
  volume_list_subscription_ = std::make_shared<VolumeListSubscription>(
      client_uuid_, tenant_domain_, volume_registry_.get(), /*force_polling=*/false);

  // The multi-volume root (with hierarchical volume names), numbered first
  // so that it owns partition 0 and its root directory is inode 1.  It opens
  // the volumes it lists through this client, by uuid.
  if (cdefs::hierarchical_volumes.IsEnabled()) {
    multi_volume_root_ = std::make_shared<MultiVolumeOperations>(
        options_, volume_registry_.get(),
        [this](const std::string& volume_uuid) {
          // Nobody reads tenant and opened here, but GetVolume writes through both pointers. A
          // uuid that the volume list does not know as a name still opens, through the uuid
          // fallback in GetVolume.
          std::string tenant;
          bool opened = false;
          return GetInodeOperations(volume_uuid, false, true, 0, &tenant, &opened);
        },
        volume_list_subscription_, kMultiVolumeRootName, prefetch_ignore_list_.get());
    volume_translator_.UpdateVolumeMapping(kMultiVolumeRootName, "", 0);
  }

  const std::string ignore_list = cdefs::ignore_for_file_prefetch.Get();
  if (!ignore_list.empty()) prefetch_ignore_list_ = PrefetchIgnoreList::FromText(ignore_list);
}

// Does not shut anything down: Shutdown has to run first, and volumes still open at this point are
// only logged. The mount point is owned through a raw pointer and deleted here, while the crash
// handler is only detached, because status_server_ is about to go.
ClientImplementation::~ClientImplementation() {
  {
    ReadMostlyReaderLock lock(&open_volumes_lock_);
    if (!open_volumes_.empty()) LOG(ERROR) << "Not all volumes were closed.";
  }
  if (crash_handler_ != nullptr) crash_handler_->SetStatusServer(nullptr);
  delete mount_point_;
}

// Raises the open file limit if the options ask for it, then compares the limits with
// kMinimumResourceLimit. Nothing here stops the client: a low limit results in a log message.
void ClientImplementation::CheckResourceLimits() {
  struct rlimit limit {};
  uint64_t open_files = 0;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    open_files = limit.rlim_cur;
    const uint64_t wanted = options_->limit_nofile;
    // The soft limit is only ever raised. With soft 1024 and hard 4096, a wanted 2048 changes the
    // soft limit alone, and a wanted 65536 moves both to 65536. Raising the hard limit takes
    // privileges on Linux, so setrlimit can fail for an ordinary user.
    if (wanted != 0 && limit.rlim_cur < wanted) {
      if (limit.rlim_max < wanted) limit.rlim_max = wanted;
      limit.rlim_cur = wanted;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LOG(ERROR) << "Failed to set limit specified via option limit-nofile=" << wanted << ": "
                   << ErrnoToString(errno);
      }
      open_files = wanted;
    }
  }
  if (open_files < kMinimumResourceLimit) {
    LOG(ERROR) << "The limit for number of open files (\"ulimit -n\"), which includes things like the "
                  "number of TCP connections the client can maintain, is set to "
               << open_files << ". "
               << "If this limit is hit, opening TCP connections will fail. "
               << "Set to at least " << kMinimumResourceLimit
               << "using systemd overrides, change the global system settings or use the "
                  "limit-nofile= option when trying to mount using /etc/fstab.";
  }
  // This limit is only read, not changed. If getrlimit fails, the warning is skipped.
  if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur < kMinimumResourceLimit) {
    LOG(WARNING) << "Your limit for number of processes per user is low (\"ulimit -u\") is set to "
                 << limit.rlim_cur
                 << ". Depending on the number of processes you are running as the same user, this "
                    "may be too low for Velmora to function and should be set to at least "
                 << kMinimumResourceLimit
                 << ". This is usually done by the service files. If you use the client in other "
                    "ways you have to ensure this yourself. The client continues to run now but "
                    "may shutdown when running into resource limits.";
  }
}

// ---------------------------------------------------------------------------
// Start and shutdown

std::vector<StatusServerPage*> ClientImplementation::GetGlobalStatusPages() {
  // Start registers this list and Shutdown asks for it again to unregister it, so both calls must
  // give the same pointers. The pages are process-wide instances, not owned by this client.
  return {RpcStatusPage::GetInstance(),
          MetricsStatusPage::Get(),
          PrometheusMetricsExporterPage::Get(),
          &rpc::EndpointMonitorStatusPage::GetInstance(),
          ResolverStatuspage::Instance(),
          GetThreadPoolStatusPage(),
          GetTimerStatusPage(),
          util::LogBuffer::GetInstance(),
          OpenFileTableStatusPage::GetInstance(),
          GetBufferPoolStatusPage(),
          PatternDetectorConfigStatusPage::Get(),
          &rdma::QueuePairStatusPage::GetInstance()};
}

// Brings the services up in an order that later steps rely on: the timers are stored before they
// are scheduled, the landing pages exist before OwnStatusPages is asked for them, and the mount
// comes after the status pages. Registration with the registry is not part of it;
// CheckClientCompatibility does that.
void ClientImplementation::Start() {
  LogNonDefaultGlobalConstants();
  CHECK(!client_uuid_.empty()) << "client uuid";

  // The pusher is built for every service type but started only for those that push and only if
  // the options allow it. RegisterAsService hands it the service uuid, and Shutdown stops it, in
  // either case.
  const bool pushes_metrics = IsOneOf(cdefs::kMetricPushServiceTypes, service_type_);
  metric_pusher_ = std::make_unique<MetricPusher>(
      pushes_metrics ? client_uuid_ : std::string(),
      std::make_unique<metrics::MetricsDataSinkService>(
          channel_factory_->CreateChannel({"registry-client:"})));
  if (!pushes_metrics) {
    LOG(INFO) << "Metric pushes disabled for " << "service type " << ServiceTypeName(service_type_);
  } else if (options_->no_metric_pushes) {
    LOG(INFO) << "Metric pushes disabled by options";
  } else {
    metric_pusher_->Start();
  }

  if (!options_->disable_open_file_table) {
    OpenFileTableStatusPage* table = OpenFileTableStatusPage::GetInstance();
    // The resolver captures this and runs for the table, which is a process-wide instance.
    // Shutdown must therefore clear it before the client goes. It answers from open volumes only,
    // through ResolvePathname.
    table->SetPathResolver([this](const std::string& volume, int64_t snapshot, int64_t file_id) {
      CachedPath path = ResolvePathname(volume, snapshot, file_id_t(file_id));
      return OpenFileTableStatusPage::PathResolution{std::move(path.components), path.complete};
    });
    table->Start();
    // Shutdown stops the table only once it started.
    open_file_table_ = table;
  }

  // Idle volumes are closed in multi-volume mode only. With a single volume, GetVolume returns
  // whatever is open and the volume stays until Shutdown.
  if (multi_volume_mode_ && cdefs::close_unused_volumes.Get()) {
    // The timer fires once and reschedules itself after its work, so the next interval starts when
    // a run has ended and a slow run cannot overlap the next one.
    auto timer = std::make_shared<RegisteredTimer>("ClientImplementation::CloseUnusedVolumes", [this] {
      CloseUnusedVolumes();
      close_unused_volumes_timer_->RescheduleWithJitter(kCloseUnusedVolumesIntervalMs);
    });
    // Must be stored before scheduling: the callback reaches its own timer through this member to
    // reschedule it.
    close_unused_volumes_timer_ = timer;
    GetDefaultTimer()->ScheduleWithJitter(std::move(timer), kCloseUnusedVolumesIntervalMs);
  }

  if (multi_volume_root_ != nullptr) multi_volume_root_->Start();

  auto flush = std::make_shared<RegisteredTimer>("PeriodicLogFlush", [this] {
    Logging::Get()->Flush();
    periodic_log_flush_timer_->RescheduleWithJitter(kPeriodicLogFlushIntervalMs);
  });
  // As above, the member has to be set before the timer can fire.
  periodic_log_flush_timer_ = flush;
  GetDefaultTimer()->ScheduleWithJitter(std::move(flush), kPeriodicLogFlushIntervalMs);

  if (!options_->no_statuspage_server) {
    // The HTTP server calls back into status_server_ through this, so it has to be stopped while
    // the client is still alive; Shutdown does so before it unregisters the pages.
    status_http_server_.Start(options_->http_bind_address, options_->http_port,
                              [this](const std::string& path, std::string* content_type) {
                                return status_server_.HandleRequest(path, content_type);
                              });
  } else {
    LOG(INFO) << "HTTP Statuspage server disabled";
  }

  RpcStatusPage::GetInstance()->ApplyVerbositySetting();
  // Both landing pages must exist before OwnStatusPages runs below, which puts their raw pointers
  // into the list to register.
  landing_page_ = std::make_unique<HttpLandingPage>(&status_server_, "/", client_uuid_, false);
  internal_landing_page_ =
      std::make_unique<HttpLandingPage>(&status_server_, "/internal", client_uuid_, true);
  status_server_.RegisterAll(GetGlobalStatusPages());
  status_server_.RegisterAll(OwnStatusPages());
  // Tells Shutdown that there is something to unregister. Without it, shutting down a client that
  // was not started would unregister pages that were never added.
  pages_registered_ = true;

  GetPatternDetectorNgConfiguration();

  // A client without a mount point skips this step and serves its callers directly. From the mount
  // on, file system requests may arrive, so what they need is set up above.
  if (mount_point_ != nullptr) {
    mount_point_->Mount();
    LOG(INFO) << "Mount point " << options_->mountpoint << " established";
  }

  if (options_->no_timesync) {
    TimeSync::GetInstance()->Disable();
  } else {
    TimeSync::GetInstance()->Initialize(channel_factory_);
  }

  cdefs::global_starttime_millis.Set(GetClock()->GetSystemCoarseTimeMs());

  // Left to the end of the start; with no_volume_list the subscription exists but does not stream.
  if (!options_->no_volume_list) volume_list_subscription_->StartStreaming();
}

// Like the global list, this is built once to register and once to unregister, so its conditions
// must not change in between. It depends on service_type_, crash_handler_ and the landing pages,
// which Shutdown leaves in place.
std::vector<StatusServerPage*> ClientImplementation::OwnStatusPages() {
  std::vector<StatusServerPage*> pages = {&global_constant_status_page_, &jemalloc_status_page_,
                                          &users_status_page_};
  if (crash_handler_ != nullptr) {
    pages.push_back(BreakPadStatusPage::GetInstance(client_uuid_, crash_handler_));
  }
  if (service_type_ == 22) pages.push_back(&nfs_status_page_);
  pages.push_back(landing_page_.get());
  pages.push_back(internal_landing_page_.get());
  return pages;
}

// Tears down in reverse dependency order: first the sources of new work (mount, timers, time
// sync), then the registration, the volumes, the tenant lists and the root, and last the status
// pages and metrics. An object must not go while something further up can still call into it.
void ClientImplementation::Shutdown() {
  // Only the first caller does the work. A second one returns at once, possibly while the first is
  // still shutting down, so a return does not prove that the shutdown is complete.
  if (shutting_down_.exchange(true)) return;
  LOG(INFO) << "Shutdown procedure initiated";
  if (mount_point_ != nullptr) mount_point_->Unmount();
  // Cancel waits for a run in progress (the run holds the timer's lock), so
  // no timer touches this object once both are cancelled.
  if (close_unused_volumes_timer_ != nullptr) close_unused_volumes_timer_->Cancel();
  if (periodic_log_flush_timer_ != nullptr) periodic_log_flush_timer_->Cancel();
  TimeSync::GetInstance()->Stop();

  // Held until the end of Shutdown. Meanwhile registered, DeleteService and GetVolumeTenant wait
  // on other threads, and none of them may be called from here. That is why the variant of
  // DeleteService that expects the lock is used.
  MutexLock registration(&registration_mutex_);
  try {
    DeleteServiceLocked();
  } catch (const VelmoraException& e) {
    // A registry that is out of reach must not stop the shutdown: the error is logged and the
    // volumes are still closed.
    LOG(ERROR) << "Failed to deregister service: " << e.what();
  }

  // The table's timer stops before the volumes do. The table itself is stopped further down, once
  // its path resolver has been removed.
  if (open_file_table_ != nullptr) open_file_table_->StopTimer();

  // The resolved partitions hold shared pointers to volumes. Dropping them first keeps
  // ResolveGlobalInode from handing out a stopped volume from its fast path, and lets the handles
  // go with the loop below.
  ForgetVolumeNames();
  // Works in rounds, because Stop runs without the lock and a request may open another volume
  // meanwhile. If two volumes are open and a third opens during their Stop, the first round
  // removes two, the second removes the third, and the third round finds the map empty and breaks.
  for (;;) {
    std::vector<std::pair<std::string, std::shared_ptr<VolumeHandle>>> volumes;
    {
      ReadMostlyWriterLock lock(&open_volumes_lock_);
      if (open_volumes_.empty()) break;
      volumes.assign(open_volumes_.begin(), open_volumes_.end());
    }
    // Stopped outside open_volumes_lock_, so that a slow stop does not block readers of the map
    // and may itself use methods that take the lock.
    for (auto& [uuid, volume] : volumes) volume->Stop();
    ReadMostlyWriterLock lock(&open_volumes_lock_);
    // Erases just the volumes stopped in this round. The vector still refers to them and is
    // declared before the lock, so handles with no other owner are destroyed after the lock is
    // released.
    for (auto& [uuid, volume] : volumes) {
      open_volumes_.erase(uuid);
      open_volume_uuids_.erase(uuid);
    }
    SetMountedVolumeUuidMetric();
  }

  {
    MutexLock lock(&tenants_mutex_);
    // Ends the life of the raw TenantVolumes pointers that GetOrCreateTenantVolumes handed out, so
    // no request may still be using one.
    tenants_.clear();
  }

  // The root shares the volume list subscription and must go before the check below. Requests can
  // hold the root too, through ResolveGlobalInode; one still alive here would keep its reference
  // and make the check fail.
  multi_volume_root_.reset();
  CHECK(volume_list_subscription_.use_count() == 1)
      << "the client holds the only reference to its volume list";
  volume_list_subscription_.reset();

  if (open_file_table_ != nullptr) {
    // Removed before the table stops, because the resolver captures this while the table outlives
    // the client.
    open_file_table_->SetPathResolver(nullptr);
    open_file_table_->Stop();
    open_file_table_ = nullptr;
  }

  status_http_server_.Stop();

  if (nested_status_server_page_ != nullptr) {
    // The parent still refers to the nested page, so it is unregistered there before the page is
    // destroyed.
    CHECK(parent_status_server_ != nullptr) << "parent status server";
    parent_status_server_->Unregister(nested_status_server_page_.get());
    nested_status_server_page_.reset();
  }

  // The HTTP server has stopped by now, so the pages are no longer reached through this client's
  // port.
  if (pages_registered_) {
    status_server_.UnregisterAll(GetGlobalStatusPages());
    status_server_.UnregisterAll(OwnStatusPages());
    pages_registered_ = false;
  }

  if (metric_pusher_ != nullptr) {
    metric_pusher_->Stop();
    metric_pusher_.reset();
  }
}

void ClientImplementation::RegisterStatusServerAsChild(StatusServer* parent,
                                                       const std::string& path,
                                                       const std::string& title) {
  // Allowed once per client: Shutdown destroys the page but leaves parent_status_server_ set, so a
  // second call fails here. The parent is not owned and must live until Shutdown has unregistered
  // the page from it.
  CHECK(parent_status_server_ == nullptr) << "parent_status_server_ == nullptr";
  CHECK(nested_status_server_page_ == nullptr) << "nested_status_server_page_ == nullptr";
  CHECK(parent != nullptr) << "parent_status_server != nullptr";
  parent_status_server_ = parent;
  nested_status_server_page_ = std::make_unique<NestedStatusServer>(&status_server_, path, title);
  parent->Register(nested_status_server_page_.get());
}

uint32_t ClientImplementation::status_server_port() const {
  return static_cast<uint32_t>(status_http_server_.GetPort());
}

bool ClientImplementation::AreHierarchicalVolumesEnabled() {
  return cdefs::hierarchical_volumes.IsEnabled();
}

bool ClientImplementation::registered() {
  MutexLock lock(&registration_mutex_);
  return registered_;
}

size_t ClientImplementation::open_volume_count() {
  ReadMostlyReaderLock lock(&open_volumes_lock_);
  return open_volumes_.size();
}

// ---------------------------------------------------------------------------
// Names

VolumeNameWithAccessContext ClientImplementation::ParseVolumeNameWithAccessContext(
    const std::string& volume_name_with_access_context) {
  // Names without '@' pass through whole, with an empty access context. ApplyNameForm takes the
  // empty context as the sign that there is nothing to set.
  if (volume_name_with_access_context.find('@') == std::string::npos) {
    return {volume_name_with_access_context, ""};
  }
  // Checked only for names that contain '@': a '#' in a plain volume name is accepted by the
  // return above.
  THROW_UNLESS(volume_name_with_access_context.find('#') == std::string::npos,
               "2.x user mappings no longer supported. Use CSI and access keys.");
  const std::vector<std::string> components =
      SplitString(volume_name_with_access_context, "@", false);
  THROW_UNLESS(components.size() == 2, "Illegal argument: Found more than one '"
                                           << "@" << "' symbol in volume name "
                                           << volume_name_with_access_context);
  // The context comes before the '@' and the volume after it: "ctx@photos" gives volume "photos"
  // and context "@ctx", with the '@' kept in the context. "a@b@c" has three components and is
  // refused above.
  return {components[1], "@" + components[0]};
}

// Settles on whose behalf a name is used. Exactly one of three modes applies, in this order:
// access contexts, impersonation, tenant domain. Only the last one writes tenant, which otherwise
// keeps the caller's value, and only the first can change the name. The other effects go to the
// thread's current OperationContext, and without one they are skipped.
void ClientImplementation::ApplyNameForm(const std::string& name, std::string* effective_name,
                                         std::string* tenant) {
  *effective_name = name;
  if (access_contexts_enabled_) {
    VolumeNameWithAccessContext parsed = ParseVolumeNameWithAccessContext(name);
    if (!parsed.access_context.empty()) {
      *effective_name = std::move(parsed.volume_name);
      // The context's requests carry the access context where an access key
      // id goes; the channel signs them with that context's key.
      if (OperationContext* context = OperationContext::GetCurrent()) {
        context->SetAccessKeyId(parsed.access_context);
      }
    }
  } else if (!impersonate_user_.empty() || !impersonate_group_.empty()) {
    // Sets the fixed user on each request's context, not once for the client, since every
    // operation brings its own context.
    if (OperationContext* context = OperationContext::GetCurrent()) {
      context->SetFixedUserAndGroup(impersonate_user_, impersonate_group_);
    }
  } else if (tenant_domain_mode_) {
    *tenant = tenant_domain_;
  }
}

// ---------------------------------------------------------------------------
// Volumes

std::shared_ptr<VolumeHandle> ClientImplementation::GetVolume(const std::string& name,
                                                              bool refresh, bool open_if_needed,
                                                              int64_t snapshot_version,
                                                              std::string* tenant, bool* opened) {
  TraceSpan span("ClientImplementation::GetVolume 666", "ClientImplementation::GetVolume 666");
  std::string effective_name;
  ApplyNameForm(name, &effective_name, tenant);
  // In single-volume mode the name is not compared: once a volume is open, it is the answer to
  // every name. Only the first request goes on to the volume list and opens it.
  if (!multi_volume_mode_) {
    ReadMostlyReaderLock lock(&open_volumes_lock_);
    if (!open_volumes_.empty()) return open_volumes_.begin()->second;
  }
  TenantVolumes* list = GetOrCreateTenantVolumes(*tenant, false);
  // Marks the list stale, so that the resolution below can ask for a newer one. Without a volume
  // list there is nothing to refresh.
  if (refresh && !list->no_volume_list()) list->subscription()->MarkVolumeListStale();
  dir::VolumeNameMapping mapping;
  try {
    mapping = list->ResolveVolume(effective_name);
  } catch (const PosixErrorException& e) {
    // Only an unknown name that has the form of a uuid gets a second chance; other errors, and
    // ordinary names that do not exist, go to the caller. This is how volumes missing from the
    // tenant's list are opened, for instance by the multi-volume root.
    if (e.posix_errno() != ENOENT || !IsUuid(effective_name)) throw;
    {
      ReadMostlyReaderLock lock(&open_volumes_lock_);
      if (auto it = open_volumes_.find(effective_name); it != open_volumes_.end()) {
        // Touch records the use that CloseUnusedVolumes measures idleness from. Leaving it out
        // would make a volume in steady use look idle.
        it->second->Touch();
        return it->second;
      }
    }
    *opened = true;
    return OpenVolumeByUuid(effective_name, snapshot_version);
  }
  // The flag opened is only ever set to true on these paths and never reset, so callers have to
  // initialise it to false.
  return GetOrOpenVolume(mapping, open_if_needed, snapshot_version, opened);
}

// Null if the volume is not open and open_if_needed is false. The operations are returned without
// the volume handle, so the caller's pointer keeps the operations in use but not the handle
// itself.
std::shared_ptr<InodeOperations> ClientImplementation::GetInodeOperations(
    const std::string& name, bool refresh, bool open_if_needed, int64_t snapshot_version,
    std::string* tenant, bool* opened) {
  std::shared_ptr<VolumeHandle> volume =
      GetVolume(name, refresh, open_if_needed, snapshot_version, tenant, opened);
  return volume != nullptr ? volume->GetInodeOperations() : nullptr;
}

// Splits a global inode into volume, snapshot and file id and fills the record. A fast path
// answers from volumes_by_partition_ under a reader lock; otherwise the translator gives a name
// and GetVolume resolves it. Returns true only if this call opened the volume. The record's
// operations may be null, so callers must test them.
bool ClientImplementation::ResolveGlobalInode(global_ino_t global_inode, bool refresh,
                                              bool open_if_needed, EffectiveVolumeAccess* record) {
  // Requests of the client's own tenant whose volume name needs no work for
  // the caller (no access context, no impersonation) resolve from the
  // partitions resolved before.
  const bool plain = !refresh && !access_contexts_enabled_ && impersonate_user_.empty() &&
                     impersonate_group_.empty() &&
                     (record->tenant.empty() || (tenant_domain_mode_ && record->tenant == tenant_domain_));
  // The partition is the quotient by the partition size, and the file id is the remainder less the
  // translator's offset. With a size of 1000 and an offset of 1, inode 3008 lies in partition 3
  // and has file id 7, while inode 3000 would give -1 and so leaves the fast path.
  const uint64_t inode = global_inode.Get();
  const uint64_t partition = inode / volume_translator_.partition_size();
  uint64_t generation = 0;
  if (plain) {
    const int64_t file_id =
        static_cast<int64_t>(inode - partition * volume_translator_.partition_size()) -
        volume_translator_.offset();
    ReadMostlyReaderLock lock(&volumes_by_name_lock_);
    if (partition < volumes_by_partition_.size() && file_id >= 0) {
      const ResolvedPartition& resolved = volumes_by_partition_[partition];
      // Slots that were never resolved are empty, because the vector grows to the highest
      // partition seen and not one by one.
      if (resolved.volume != nullptr) {
        resolved.volume->Touch();
        // The aliasing constructor points at the operations but counts references on the owner of
        // this reader's slot. Threads in different slots thus do not contend for one reference
        // counter on each request.
        record->inode_operations =
            std::shared_ptr<InodeOperations>(resolved.owners[lock.slot()], resolved.operations);
        record->snapshot_version = static_cast<uint64_t>(resolved.snapshot_version);
        record->file_or_directory_id = file_id_t(file_id);
        if (tenant_domain_mode_) record->tenant = tenant_domain_;
        return false;
      }
    }
    // Read under the same lock as the failed lookup. It is compared again before the result is
    // stored, to notice a ForgetVolumeNames that ran in between.
    generation = volumes_by_name_generation_.load();
  }
  std::string volume_name;
  int64_t snapshot_version = 0;
  file_id_t file_id{0};
  volume_translator_.GetPartitionedAddress(global_inode, &volume_name, &snapshot_version, &file_id);
  record->snapshot_version = static_cast<uint64_t>(snapshot_version);
  record->file_or_directory_id = file_id;
  // The root has no VolumeHandle and is never put into volumes_by_partition_, so its requests come
  // through here each time.
  if (volume_name == kMultiVolumeRootName) {
    // Null without hierarchical volume names: the adapters serve that root.
    record->inode_operations = multi_volume_root_;
    return false;
  }
  bool opened = false;
  std::shared_ptr<VolumeHandle> volume =
      GetVolume(volume_name, refresh, open_if_needed, snapshot_version, &record->tenant, &opened);
  record->inode_operations = volume != nullptr ? volume->GetInodeOperations() : nullptr;
  // Cached only for plain requests, whose result does not depend on the caller. Storing one made
  // for an access context would give other callers that context's volume.
  if (plain && record->inode_operations != nullptr) {
    ResolvedPartition resolved{.volume = std::move(volume),
                               .operations = record->inode_operations.get(),
                               .snapshot_version = snapshot_version};
    // One owner per lock slot, each with its own reference counter, as the fast path expects. They
    // are built before the writer lock is taken, which keeps the exclusive section short.
    resolved.owners.reserve(ReadMostlyMutex::kSlots);
    for (size_t i = 0; i < ReadMostlyMutex::kSlots; ++i) {
      resolved.owners.push_back(std::make_shared<OperationsOwner>(record->inode_operations));
    }
    ReadMostlyWriterLock lock(&volumes_by_name_lock_);
    // If the list changed or idle volumes were dropped while this request resolved, the result may
    // be out of date. It still serves this request but is not kept: with generation 4 read above
    // and 5 now, the next request resolves again.
    if (volumes_by_name_generation_.load() == generation) {
      if (volumes_by_partition_.size() <= partition) volumes_by_partition_.resize(partition + 1);
      volumes_by_partition_[partition] = std::move(resolved);
    }
  }
  return opened;
}

// Raises the generation and empties the cache under one writer lock, so a resolution in progress
// either stored its result before and loses it here, or sees the new generation and does not store
// it.
void ClientImplementation::ForgetVolumeNames() {
  std::vector<ResolvedPartition> forgotten;
  {
    ReadMostlyWriterLock lock(&volumes_by_name_lock_);
    ++volumes_by_name_generation_;
    forgotten.swap(volumes_by_partition_);
  }
  // The handles' last references (closed volumes) go outside the lock.
}

// Prefers an old list to an error: if the refresh fails, the caller gets the last known volumes
// and only the log shows it.
std::vector<dir::VolumeNameMapping> ClientImplementation::ListTenantVolumes(
    const std::string& tenant) {
  TenantVolumes* list = GetOrCreateTenantVolumes(tenant, false);
  try {
    return list->ListVolumes();
  } catch (const VelmoraException& e) {
    // The list as it stands: what the last refresh brought.
    LOG(WARNING) << "Cannot refresh the volume list of tenant '" << tenant << "': " << e.what();
    return list->LastVolumes();
  }
}

// Looks up by uuid, so a renamed volume is found again under its new name. The reader lock is
// released before opening; OpenVolume therefore looks once more under the writer lock.
std::shared_ptr<VolumeHandle> ClientImplementation::GetOrOpenVolume(
    const dir::VolumeNameMapping& mapping, bool open_if_needed, int64_t snapshot_version,
    bool* opened) {
  {
    ReadMostlyReaderLock lock(&open_volumes_lock_);
    if (auto it = open_volumes_.find(mapping.uuid()); it != open_volumes_.end()) {
      it->second->Touch();
      return it->second;
    }
  }
  // Null tells the caller that the volume exists in the list but is not open; a missing volume has
  // already thrown in ResolveVolume.
  if (!open_if_needed) return nullptr;
  *opened = true;
  return OpenVolume(mapping.name(), mapping, snapshot_version);
}

void ClientImplementation::StartVolume(VolumeHandle* volume, const std::string& requested_name) {
  volume->Start(requested_name);
}

// Opens and starts a volume under the writer lock, held throughout. Concurrent requests for the
// same volume thus wait and then find it started, but requests for other volumes wait as well.
// Nothing called from the start may come back on this thread to a method that takes
// open_volumes_lock_.
std::shared_ptr<VolumeHandle> ClientImplementation::OpenVolume(
    const std::string& requested_name, const dir::VolumeNameMapping& mapping,
    int64_t snapshot_version) {
  ReadMostlyWriterLock lock(&open_volumes_lock_);
  // Another thread may have opened the volume between the caller's lookup and this lock. Without
  // this second look, two handles would be started for one uuid.
  if (auto it = open_volumes_.find(mapping.uuid()); it != open_volumes_.end()) return it->second;
  LOG(INFO) << "Opening volume " << mapping.name() << " (" << mapping.uuid() << ")";
  auto volume = std::make_shared<VolumeHandle>(this, client_uuid_, channel_factory_, mapping.uuid(),
                                               options_, registry_target_, mapping.tenant_id(),
                                               prefetch_ignore_list_.get());
  volume->set_service_type(service_type_);
  // Entered before the start. No other thread can see the unstarted handle, since the writer lock
  // is held, and a failed start removes it again below.
  open_volumes_.emplace(mapping.uuid(), volume);
  try {
    StartVolume(volume.get(), requested_name);
  } catch (...) {
    // A volume that did not start has no operations: later requests must
    // open it again rather than find it.
    open_volumes_.erase(mapping.uuid());
    throw;
  }
  // The uuid set and the metric follow only after a successful start, so the error path has just
  // the map entry to undo.
  open_volume_uuids_.insert(mapping.uuid());
  SetMountedVolumeUuidMetric();
  // Counts the opening as a use, so that the idle timer does not take the new volume for an unused
  // one.
  volume->Touch();
  // Gives the translator the volume under its name and snapshot, the two values ResolveGlobalInode
  // gets back for an inode. For a volume opened by uuid the name is the uuid itself, which
  // GetVolume can resolve again.
  volume_translator_.UpdateVolumeMapping(mapping.name(), mapping.uuid(), snapshot_version);
  return volume;
}

std::shared_ptr<VolumeHandle> ClientImplementation::OpenVolumeByUuid(const std::string& volume_uuid,
                                                                     int64_t snapshot_version) {
  // The uuid serves as the requested name too, since no other name is known.
  return OpenVolume(volume_uuid, MappingForUuid(volume_uuid), snapshot_version);
}

// Builds a mapping for a volume that is in no list. The tenant lookup is made for its failure: an
// entity that the registry does not know becomes ENOENT, the same error as for an unknown name,
// and other errors pass through. The name field carries the uuid.
dir::VolumeNameMapping ClientImplementation::MappingForUuid(const std::string& volume_uuid) {
  try {
    GetVolumeTenant(volume_uuid);
  } catch (const ErrorResponseException& e) {
    if (e.error_type() != kClientEntityNotFound) throw;
    throw PosixErrorException("no such volume", ENOENT);
  }
  dir::VolumeNameMapping mapping;
  mapping.set_uuid(volume_uuid);
  mapping.set_name(volume_uuid);
  return mapping;
}

std::string ClientImplementation::GetVolumeTenant(const std::string& volume_uuid) {
  {
    // Guards the cache only and is released during the call to the registry. Two threads may
    // therefore ask for the same volume at once; emplace keeps the first answer. Entries are not
    // dropped again here.
    MutexLock lock(&registration_mutex_);
    if (auto it = volume_tenants_.find(volume_uuid); it != volume_tenants_.end()) return it->second;
  }
  dir::GetVolumeTenantRequest request;
  request.set_volume_uuid(volume_uuid);
  dir::GetVolumeTenantResponse response;
  RpcControl control;
  volume_registry_->getVolumeTenant(&control, &request, &response);
  control.Wait();
  MutexLock lock(&registration_mutex_);
  volume_tenants_.emplace(volume_uuid, response.tenant_domain());
  return response.tenant_domain();
}

// Returns the name as the list has it. A uuid missing from the list is accepted if the registry
// knows it and comes back as its own name. Nothing is opened.
std::string ClientImplementation::ResolveVolumeName(const std::string& tenant,
                                                    const std::string& name) {
  try {
    return GetOrCreateTenantVolumes(tenant, true)->ResolveVolume(name).name();
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() != ENOENT || !IsUuid(name)) throw;
    return MappingForUuid(name).name();
  }
}

std::string ClientImplementation::GetVolumeUuid(const std::string& tenant,
                                                const std::string& name) {
  // Unlike ResolveVolumeName, a uuid that the list does not know is not accepted here: the
  // exception goes to the caller.
  return GetOrCreateTenantVolumes(tenant, true)->ResolveVolume(name).uuid();
}

bool ClientImplementation::IsVolumeListStale(const std::string& tenant) {
  TenantVolumes* list = GetOrCreateTenantVolumes(tenant, false);
  // Without a volume list there is nothing that could be stale, so the answer is false.
  return !list->no_volume_list() && list->subscription()->IsPollDue();
}

// Gives the one list per tenant, created on first use. The raw pointer stays valid until Shutdown
// clears tenants_. Since the map is keyed by tenant alone, force_polling matters only to the call
// that creates the list; later callers get that list whatever they pass.
TenantVolumes* ClientImplementation::GetOrCreateTenantVolumes(const std::string& tenant,
                                                              bool force_polling) {
  TraceSpan span("ClientImplementation::GetOrCreateTenantVolumes",
                 "ClientImplementation::GetOrCreateTenantVolumes");
  MutexLock lock(&tenants_mutex_);
  if (!multi_volume_mode_) force_polling = true;
  if (auto it = tenants_.find(tenant); it != tenants_.end()) return it->second.get();
  TenantVolumes::UpdateCallback on_update;
  // Only the client's own tenant feeds the translator. Its updates also drop the resolved
  // partitions, because a name may now stand for another volume.
  if (tenant.empty() || (tenant_domain_mode_ && tenant == tenant_domain_)) {
    on_update = [this](const std::vector<dir::VolumeNameMapping>& volumes) {
      volume_translator_.UpdateVolumeMappings(volumes);
      ForgetVolumeNames();
    };
  }
  std::shared_ptr<VolumeListSubscription> subscription;
  // Shares the client's streaming subscription if the tenant is its own and polling was not
  // demanded. Single-volume mode always sets force_polling, so it gets a subscription of its own
  // here.
  if (!force_polling && tenant == tenant_domain_) {
    subscription = volume_list_subscription_;
  } else {
    subscription = std::make_shared<VolumeListSubscription>(client_uuid_, tenant,
                                                            volume_registry_.get(), force_polling);
  }
  auto list = std::make_unique<TenantVolumes>(volume_registry_.get(), client_uuid_, tenant,
                                              options_->no_volume_list, options_->volume,
                                              std::move(on_update), std::move(subscription));
  TenantVolumes* result = list.get();
  tenants_.emplace(tenant, std::move(list));
  // Started only once the list is in the map, and still under tenants_mutex_: an update callback
  // that runs during this call must not ask for a tenant list. The callback set above takes only
  // the translator and the partition cache.
  result->StartSubscription();
  return result;
}

// Closes volumes whose last use is more than one interval ago. As the timer checks about once per
// interval, a volume can stay idle for nearly two before it closes. A first pass under the reader
// lock finds out whether anything is idle, so that a busy client keeps its resolved partitions.
void ClientImplementation::CloseUnusedVolumes() {
  const int64_t now = GetClock()->GetSteadyCoarseTimeMs();
  bool any_idle = false;
  {
    ReadMostlyReaderLock lock(&open_volumes_lock_);
    for (const auto& [uuid, volume] : open_volumes_) {
      any_idle = any_idle || now - volume->last_used_ms() > kCloseUnusedVolumesIntervalMs;
    }
  }
  // The resolved partitions hold their volumes' operations: an idle volume
  // could never close.  Requests resolve them again.
  if (any_idle) ForgetVolumeNames();
  // Declared outside the locked block so that the last references, and the work of destroying the
  // volumes, come after the writer lock is released.
  std::vector<std::shared_ptr<VolumeHandle>> closed;
  {
    ReadMostlyWriterLock lock(&open_volumes_lock_);
    for (auto it = open_volumes_.begin(); it != open_volumes_.end();) {
      // Tested again, because a request may have touched the volume since the first pass.
      // ReleaseIfUnused has the last word: a volume it refuses stays open and is looked at again
      // in the next run.
      if (now - it->second->last_used_ms() > kCloseUnusedVolumesIntervalMs &&
          it->second->ReleaseIfUnused()) {
        LOG(INFO) << "Closing unused volume " << it->first;
        // Must come before the map erase below, which destroys the key that it->first refers to.
        open_volume_uuids_.erase(it->first);
        closed.push_back(std::move(it->second));
        it = open_volumes_.erase(it);
      } else {
        ++it;
      }
    }
    SetMountedVolumeUuidMetric();
  }
}

// Reads open_volume_uuids_, so callers must hold open_volumes_lock_, as the three here do. With
// uuids A and B open the value is "A B"; with none it is empty.
void ClientImplementation::SetMountedVolumeUuidMetric() {
  cdefs::mounted_volume_uuid.Set(
      JoinStrings(std::vector<std::string>(open_volume_uuids_.begin(), open_volume_uuids_.end()), " "));
}

void ClientImplementation::TryReleaseAllLocks() {
  // The handles are copied so that releasing locks, which may take long, runs without
  // open_volumes_lock_. The copies keep a volume alive that is closed meanwhile.
  std::vector<std::shared_ptr<VolumeHandle>> volumes;
  {
    ReadMostlyWriterLock lock(&open_volumes_lock_);
    for (auto& [uuid, volume] : open_volumes_) volumes.push_back(volume);
  }
  for (const std::shared_ptr<VolumeHandle>& volume : volumes) volume->TryReleaseAllLocks();
}

dir::StatVolumeResponse::StatRecord ClientImplementation::StatVolume(const std::string& tenant) {
  return GetOrCreateTenantVolumes(tenant, false)->StatVolumes();
}

// Answers from what is already open and cached and opens no volume. A closed volume or one without
// operations gives an empty path. The reader lock is held during the lookup, which keeps the
// volume from being closed under it.
CachedPath ClientImplementation::ResolvePathname(const std::string& volume_uuid,
                                                 int64_t snapshot_version, file_id_t file_id) {
  ReadMostlyReaderLock lock(&open_volumes_lock_);
  // The open-file table also asks about files of volumes closed as idle.
  auto it = open_volumes_.find(volume_uuid);
  if (it == open_volumes_.end()) return {};
  const std::shared_ptr<InodeOperations> operations = it->second->GetInodeOperations();
  if (operations == nullptr) return {};
  return operations->GetCachedPath(snapshot_version, file_id);
}

// ---------------------------------------------------------------------------
// Registration with the registry

bool ClientImplementation::CheckClientCompatibility(const char* additional_service_address,
                                                    int port) {
  // Service types that do not register get false as well, so false does not always mean a failure.
  if (!IsOneOf(cdefs::kRegisteringServiceTypes, service_type_)) return false;
  try {
    RegisterAsService(additional_service_address, port);
    MutexLock lock(&registration_mutex_);
    // RegisterAsService returns without an exception if the registry names no sufficient metadata
    // service revision. This check turns that into an error, which the catch below logs and
    // reports as false.
    if (metadata_service_revision_ < 1) {
      const char* const text =
          "This client is too new and not compatible with the metadata service version. Update "
          "your Velmora services!";
      LOG(ERROR) << text;
      throw VelmoraException(text);
    }
  } catch (const VelmoraException& e) {
    LOG(ERROR) << "Failed to register as service: " << e.what();
    return false;
  }
  return true;
}

// Registers in two calls: setupService brings the configuration and the minimal revisions,
// registerService then announces the client. Some failures throw, others log and return with
// registered_ still false, so callers should look at registered rather than rely on the return.
void ClientImplementation::RegisterAsService(const char* additional_service_address, int port) {
  {
    // Released again at once: the calls below take long, and setting the revision needs the same
    // mutex.
    MutexLock lock(&registration_mutex_);
    if (registered_) return;
  }
  if (client_uuid_.empty()) {
    LOG(ERROR) << "Could not register as service. Please set UUID in service configuration.";
    return;
  }
  CHECK(service_client_ != nullptr) << "Registry client is NULL";

  std::string hostname = GetLocalHostnameOverride();
  if (hostname.empty()) hostname = GetLocalHostname();
  THROW_UNLESS(!hostname.empty(),
               "Can't determine hostname: fix host setup or set manually with --hostname");
  std::set<std::string> addresses = ResolveHostname(hostname);
  if (addresses.empty()) {
    // An unresolvable host name is accepted only if a bind address is configured, which then
    // stands in for the resolved addresses. After this block the set is never empty.
    if (options_->http_bind_address.empty()) {
      LOG(ERROR) << "Failed to register as service: Cannot resolve hostname " << hostname
                 << ". Use mount option http-bind-address";
      return;
    }
    addresses.insert(options_->http_bind_address);
  }

  dir::SetupServiceRequest setup;
  setup.set_hostname(hostname);
  setup.set_service_uuid(client_uuid_);
  // A number that the enum does not define is left out of the request rather than cast to an
  // invalid value.
  if (dir::ServiceOrDeviceType_IsValid(service_type_)) {
    setup.set_service_type(static_cast<dir::ServiceOrDeviceType>(service_type_));
  }
  setup.set_release_version(GetShortVersion());
  setup.set_service_revision(1);
  dir::SetupServiceResponse setup_response;
  {
    RpcControl control;
    service_client_->setupService(&control, &setup, &setup_response);
    control.Wait();
  }

  // The upload setting changes only if the registry sent the field; otherwise the crash handler
  // keeps what it had.
  if (crash_handler_ != nullptr && setup_response.has_client_config() &&
      setup_response.client_config().has_upload_minidumps()) {
    const bool upload = setup_response.client_config().upload_minidumps();
    LOG(INFO) << "Automatic minidump upload " << (upload ? "enabled" : "disabled")
              << " by global system configuration";
    crash_handler_->SetMinidumpUploadEnabled(upload);
  }
  if (!setup_response.failure_domain_path().empty()) {
    LOG(INFO) << "Located in failure domain " << setup_response.failure_domain_path();
    channel_factory_->SetFailureDomain(setup_response.failure_domain_path());
  }
  // A constant that cannot be set is logged and skipped, so a registry that knows more constants
  // than this client does not stop the registration. Names containing "featureManager" are skipped
  // without a message.
  for (const auto& constant : setup_response.global_constant()) {
    if (!SetGlobalConstant(constant.name(), constant.value()) &&
        constant.name().find("featureManager") == std::string::npos) {
      LOG(INFO) << "Could not override constant " << constant.name();
    }
  }
  {
    MutexLock lock(&registration_mutex_);
    // Starts from 0 on each attempt, so a response without an entry for the metadata service
    // counts as too old and an earlier value cannot linger.
    metadata_service_revision_ = 0;
    for (const auto& revision : setup_response.minimal_revision()) {
      if (revision.service_type() == kMetadataServiceType) {
        metadata_service_revision_ = revision.revision();
        break;
      }
    }
    if (metadata_service_revision_ < 1) return;
  }

  dir::RegisterServiceRequest request;
  request.set_service_uuid(client_uuid_);
  if (setup_response.has_cluster_uuid()) {
    cdefs::cluster_uuid.Set(setup_response.cluster_uuid());
    if (crash_handler_ != nullptr) crash_handler_->SetClusterUuid(setup_response.cluster_uuid());
  }
  if (additional_service_address != nullptr) {
    dir::db::NetworkEndpoint* endpoint = request.mutable_additional_service_address();
    endpoint->set_ip_address(additional_service_address);
    endpoint->set_port(port);
    endpoint->set_protocol(dir::db::NetworkEndpoint::NFS);
  }
  if (status_http_server_.IsStarted()) {
    const std::string bind_address = status_http_server_.GetBindAddress();
    std::string address;
    // A wildcard bind address is no use to other hosts, so a resolved one is announced instead.
    // The set is sorted as text and the first entry is taken, with no preference for a public
    // address; a localhost result is announced too, after a warning.
    if (bind_address == "0.0.0.0" || bind_address == "::0") {
      CHECK(!addresses.empty()) << "addresses";
      address = *addresses.begin();
      if (IsLocalhostAddress(address)) {
        LOG(WARNING) << "Hostname resolves to a localhost address. Status Pages will not be "
                        "accessible from the Web Console. Please ensure that "
                     << '"' << hostname << '"'
                     << " resolves to the public ip address of the machine. This is likely an "
                        "issue with /etc/hosts or DNS.";
      }
    } else {
      address = bind_address;
      if (IsLocalhostAddress(address)) {
        LOG(WARNING) << "HTTP status page server is bound to " << address
                     << " which is not reachable from the WebConsole";
      }
    }
    dir::db::NetworkEndpoint* endpoint = request.mutable_status_server();
    endpoint->set_ip_address(address);
    endpoint->set_port(status_http_server_.GetPort());
    endpoint->set_protocol(dir::db::NetworkEndpoint::HTTP);
    LOG(INFO) << "Announcing HTTP status server address " << address;
  }
  // Having verbs contexts in the global buffer pool is what counts as RDMA being enabled.
  request.set_rdma_enabled(ScopedGlobalBufferPool::GetVerbsContexts() != nullptr);
  dir::RegisterServiceResponse response;
  {
    RpcControl control;
    service_client_->registerService(&control, &request, &response);
    control.Wait();
  }
  // Before Start there is no pusher yet, and after Shutdown it is gone; the uuid then goes
  // straight to the metric registry.
  if (metric_pusher_ != nullptr) {
    metric_pusher_->SetServiceUuid(client_uuid_);
  } else {
    MetricRegistry::Get().InsertStringPair("service-uuid", client_uuid_);
  }
  cdefs::service_uuid.Set(client_uuid_);
  {
    // Set only after the registry has answered, since DeleteServiceLocked uses this flag to decide
    // whether there is anything to undo.
    MutexLock lock(&registration_mutex_);
    registered_ = true;
  }
  LOG(INFO) << "Registered as service (uuid " << client_uuid_ << ")";
}

void ClientImplementation::DeleteService() {
  MutexLock lock(&registration_mutex_);
  DeleteServiceLocked();
}

// The caller holds registration_mutex_, also during the call to the registry. A client that never
// registered returns at once, so Shutdown may call this in any state.
void ClientImplementation::DeleteServiceLocked() {
  if (!registered_ || client_uuid_.empty()) return;
  CHECK(service_client_ != nullptr) << "Registry client is NULL";
  dir::DeleteServiceRequest request;
  request.set_service_uuid(client_uuid_);
  request.set_deregister_available_service(true);
  dir::DeleteServiceResponse response;
  RpcControl control;
  // One attempt only: Shutdown waits here, and retries against an unreachable registry would hold
  // it up.
  control.set_retry_mode(kRetryNever);
  service_client_->deleteService(&control, &request, &response);
  control.Wait();
  // Reached only if nothing above threw; after a failed call the client still counts as registered
  // and the deletion can be tried again.
  registered_ = false;
  LOG(INFO) << "Unregistered from Registry (uuid " << client_uuid_ << ")";
}

// Finds the access key by the uid of the calling operation, so it must run inside an
// OperationContext. A user without a key gets EINVAL before anything is sent.
dir::WhoAmIResponse ClientImplementation::whoAmI() {
  OperationContext* context = OperationContext::GetCurrent();
  CHECK(context != nullptr) << "operation context";
  const std::string key = AccessKeyRepository::GetInstance()->GetAccessKeyForUser(context->uid());
  if (key.empty()) throw PosixErrorException("No access key registered", EINVAL);
  return whoAmI(key);
}

dir::WhoAmIResponse ClientImplementation::whoAmI(const std::string& key_id) {
  // Protects the creation of the stub on first use and stays held during the call, so these
  // requests run one after the other.
  MutexLock lock(&user_management_mutex_);
  if (user_management_ == nullptr) {
    user_management_ =
        std::make_unique<dir::UserManagement>(channel_factory_->CreateChannel({registry_target_}));
  }
  pbrpc::UserCredentials credentials;
  // Only the key id is set here; the question is answered for that key and not for the user
  // running the client.
  credentials.set_access_key_id(key_id);
  dir::WhoAmIRequest request;
  dir::WhoAmIResponse response;
  RpcControl control;
  control.set_user_credentials(std::move(credentials));
  user_management_->whoAmI(&control, &request, &response);
  control.Wait();
  return response;
}

}  // namespace velmora
