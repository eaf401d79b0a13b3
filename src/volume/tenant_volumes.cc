#include "volume/tenant_volumes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/rpc_control.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"
#include "volume/client_implementation_definitions.h"
#include "volume/inode_operations_definitions.h"

namespace velmora {

namespace cdefs = client_definitions;

namespace {

// ENTITY_NOT_FOUND of the registry's error types.
constexpr int32_t kEntityNotFound = 24;
// statVolume failures after which each further attempt waits
// "stat_volume_retry_delay_ms".
constexpr int kImmediateStatVolumeRetries = 4;

GlobalConstant<int32_t> stat_volume_retry_delay_ms(
    "stat_volume_retry_delay_ms", 1000,
    "Milliseconds between statVolume attempts after the first failures for deleted volumes");

std::atomic<void (*)(int64_t)> stat_volume_retry_sleep{nullptr};

// The registry may push the delay as any number: a huge one would stall
// statfs for days on each attempt, so it is held to the longest pause.
void PauseBeforeStatVolumeRetry() {
  const int64_t delay_ms = std::clamp<int64_t>(stat_volume_retry_delay_ms.Get(), 0,
                                               TenantVolumes::kLongestStatVolumeRetryDelayMs);
  void (*sleep_ms)(int64_t) = stat_volume_retry_sleep.load();
  if (sleep_ms != nullptr) {
    sleep_ms(delay_ms);
  } else {
    SleepForMilliseconds(delay_ms);
  }
}

}  // namespace

TenantVolumes::TenantVolumes(dir::VolumeRegistry* registry, std::string client_uuid,
                             std::string tenant, bool no_volume_list,
                             std::string mount_volume_name, UpdateCallback on_update,
                             std::shared_ptr<VolumeListSubscription> subscription)
    : registry_(registry),
      client_uuid_(std::move(client_uuid)),
      no_volume_list_(no_volume_list),
      mount_volume_name_(std::move(mount_volume_name)),
      tenant_(std::move(tenant)),
      on_update_(std::move(on_update)),
      subscription_(std::move(subscription)) {}

TenantVolumes::~TenantVolumes() {
  if (subscription_ != nullptr && subscribed_) subscription_->UnregisterCallback(tenant_);
}

void TenantVolumes::StartSubscription() {
  if (no_volume_list_) return;
  // The subscription calls its listeners on its own threads (stream answers,
  // background polls), where an exception would end the process: a refused
  // list is kept here and reported to the callers that ask for the mounted
  // volume instead.
  subscription_->RegisterCallback(tenant_, [this](const VolumeMap& volumes) {
    try {
      Update(volumes);
    } catch (const VelmoraException& e) {
      LOG(ERROR) << "Volume list of tenant '" << tenant_ << "' not taken: " << e.what();
    }
  });
  subscribed_ = true;
  ThrowIfRefused();
  subscription_->StartStreaming();
}

void TenantVolumes::ThrowIfRefused() const {
  std::string refusal;
  {
    ReaderLock lock(&lock_);
    refusal = refusal_;
  }
  if (!refusal.empty()) throw VelmoraException(refusal);
}

void TenantVolumes::Update(const VolumeMap& volumes) {
  WriterLock lock(&lock_);
  std::vector<dir::VolumeNameMapping> list;
  std::unordered_map<std::string, dir::VolumeNameMapping> by_name;
  std::unordered_map<std::string, dir::VolumeNameMapping> by_uuid;
  list.reserve(volumes.size());
  for (const auto& [uuid, mapping] : volumes) {
    if (!AddVolume(mapping, &list, &by_name, &by_uuid)) {
      // The mounted volume's name is taken twice: the list is refused as a
      // whole and the last one stays.
      refusal_ = "Several volumes are accessible with name " + mount_volume_name_ +
                 ". Resolve duplicate volume names or mount by UUID";
      throw VelmoraException(refusal_);
    }
  }
  refusal_.clear();
  volumes_ = std::move(list);
  by_name_ = std::move(by_name);
  // The UUID index keeps volumes that left the list or were renamed: they
  // stay reachable by UUID.
  for (auto& [uuid, mapping] : by_uuid) by_uuid_[uuid] = std::move(mapping);
  last_update_s_.store(GetClock()->GetSteadyCoarseTimeS());
  if (on_update_) on_update_(volumes_);
}

bool TenantVolumes::AddVolume(const dir::VolumeNameMapping& mapping,
                              std::vector<dir::VolumeNameMapping>* list,
                              std::unordered_map<std::string, dir::VolumeNameMapping>* by_name,
                              std::unordered_map<std::string, dir::VolumeNameMapping>* by_uuid) {
  std::string display_name = mapping.name();
  if (!cdefs::hierarchical_volumes.IsEnabled()) {
    for (char& c : display_name) {
      if (c == '/') c = '.';
    }
  }
  if (by_name->contains(display_name)) {
    if (mount_volume_name_.empty()) {
      LOG(ERROR) << "Duplicate volume name " << mapping.name() << ". "
                 << "Dropping from volume list";
      cdefs::name_conflict.Increment();
      return true;
    }
    return mapping.name() != mount_volume_name_;
  }
  // Every index holds the name as displayed: it is the name the volume is
  // opened and numbered under, so that an inode number of the volume names
  // what the list resolves.
  dir::VolumeNameMapping displayed = mapping;
  if (display_name != mapping.name()) displayed.set_name(display_name);
  (*by_name)[display_name] = displayed;
  (*by_uuid)[mapping.uuid()] = displayed;
  list->push_back(std::move(displayed));
  return true;
}

dir::VolumeNameMapping TenantVolumes::ResolveVolume(const std::string& name) {
  TraceSpan span("TenantVolumes::ResolveVolume", "TenantVolumes::ResolveVolume");
  if (!no_volume_list_) subscription_->EnsureVolumeListFresh();
  ReaderLock lock(&lock_);
  if (!refusal_.empty() && name == mount_volume_name_) throw VelmoraException(refusal_);
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  if (auto it = by_uuid_.find(name); it != by_uuid_.end()) return it->second;
  throw PosixErrorException("No such volume " + name, ENOENT);
}

std::string TenantVolumes::GetTenant() const {
  ReaderLock lock(&lock_);
  return tenant_;
}

std::vector<dir::VolumeNameMapping> TenantVolumes::ListVolumes() {
  if (no_volume_list_) return {};
  subscription_->EnsureVolumeListFresh();
  ReaderLock lock(&lock_);
  return volumes_;
}

std::vector<dir::VolumeNameMapping> TenantVolumes::LastVolumes() const {
  ReaderLock lock(&lock_);
  return volumes_;
}

dir::StatVolumeResponse::StatRecord TenantVolumes::StatVolumes() {
  {
    MutexLock lock(&stat_mutex_);
    if (GetClock()->GetSystemCoarseTimeS() < cached_stat_time_s_ + cdefs::mount_statfs_ttl_s.Get()) {
      return cached_stat_;
    }
  }
  const dir::StatVolumeResponse response = QueryVolumeStats();
  dir::StatVolumeResponse::StatRecord record;
  if (response.stat_record_size() > 0) {
    record = response.stat_record(0);
    const int64_t bsize = record.bsize();
    if (bsize <= 0) {
      // A division by it would end the process (df would die of SIGFPE
      // through the kernel's answer otherwise).
      LOG(WARNING) << "statVolume answered a block size of " << bsize << " for tenant '" << tenant_
                   << "'";
      throw PosixErrorException("statVolume answered no usable block size", EIO);
    }
    // The registry's numbers are summed in 128 bits and the results
    // saturated: a peer's values must not overflow here.
    __int128 used = 0;
    int64_t inodes = 0;
    bool has_inodes = false;
    for (const dir::StatVolumeResponse::StatRecord& r : response.stat_record()) {
      used += static_cast<__int128>(r.bsize()) * (static_cast<__int128>(r.blocks()) - r.bavail());
      if (r.has_inodes()) {
        has_inodes = true;
        inodes = SaturatedAdd(inodes, r.inodes());
      }
    }
    if (has_inodes) record.set_inodes(inodes);
    const __int128 available = response.logical_available_bytes();
    record.set_bavail(Saturate(available / bsize));
    record.set_blocks(Saturate((available + used) / bsize));
  }
  MutexLock lock(&stat_mutex_);
  cached_stat_ = record;
  cached_stat_time_s_ = GetClock()->GetSystemCoarseTimeS();
  return record;
}

void TenantVolumes::SetStatVolumeRetrySleepForTesting(void (*sleep_ms)(int64_t ms)) {
  stat_volume_retry_sleep.store(sleep_ms);
}

int64_t TenantVolumes::Saturate(__int128 value) {
  if (value > INT64_MAX) return INT64_MAX;
  if (value < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(value);
}

int64_t TenantVolumes::SaturatedAdd(int64_t a, int64_t b) {
  return Saturate(static_cast<__int128>(a) + b);
}

dir::StatVolumeResponse TenantVolumes::QueryVolumeStats() {
  for (int failures = 0;; ++failures) {
    dir::StatVolumeRequest request;
    for (const dir::VolumeNameMapping& mapping : ListVolumes()) {
      request.add_volume_uuid(mapping.uuid());
    }
    inode_definitions::stat_volume_calls.Increment();
    dir::StatVolumeResponse response;
    RpcControl control;
    control.set_priority(volume_rpc_priority.Get());
    try {
      registry_->statVolume(&control, &request, &response);
      control.Wait();
      return response;
    } catch (const ErrorResponseException& e) {
      if (e.error_type() != kEntityNotFound) throw;
      if (!no_volume_list_) subscription_->MarkVolumeListStale();
      if (failures + 1 >= kMaxStatVolumeAttempts) {
        // Without a list that changes (a stream that has not seen the
        // deletion yet, or a volume the registry lists but cannot stat)
        // statfs would loop for ever.
        LOG(WARNING) << kMaxStatVolumeAttempts << " attempts to run statVolume did not succeed due to "
                     << "repeatedly deleted volumes. Giving up";
        throw PosixErrorException("statVolume keeps failing for deleted volumes", EIO);
      }
      if (failures >= kImmediateStatVolumeRetries) PauseBeforeStatVolumeRetry();
    }
  }
}

}  // namespace velmora
