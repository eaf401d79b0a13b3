/*
 * Keeps one tenant domain's volumes in a map that two sources feed: stream answers through
 * HandleResponse, polled lists through ApplyVolumeList, both ending in CallListeners.
 * EnsureVolumeListFresh asks WaitForStreamOrFallBack first and looks at the list's age only when
 * that returns false. Stream answers leave last_update_s_ alone, so it tells the age of polls, not
 * of the map. The wait for the stream's first answer runs without list_lock_, because
 * HandleResponse takes that lock to store the answer.
 */
#include "volume/volume_list_subscription.h"

#include <ctime>
#include <random>
#include <utility>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "metrics/counter_metrics.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

GlobalConstant<int32_t> volume_rpc_priority("volume_rpc_priority", -1,
                                            "RPC priority to list volumes and retrieve statvfs data");

namespace {

CounterMetric times_polled(
    "/client/volume_list/times_polled",
    "Number of times the client polled the volume list instead of use a streaming RPC");
// Read once for each subscription, in the constructor: switching it later leaves existing
// subscriptions as they are.
FeatureFlag streaming_volume_list("streaming_volume_list", true);
GlobalConstant<int32_t> volume_list_ttl_s("volume_list_ttl_s", 10,
                                          "TTL of the list of volumes presented in the multi-volume root");

// A polled list this much younger than its TTL is refreshed in the
// background while callers go on with it.
constexpr int64_t kBackgroundRefreshMarginS = 5;

// The per-call retry mode that retries nothing, not even a redirect: the
// stream's end is asked for once, at shutdown.
constexpr int32_t kStreamTerminationRetryMode = 5;

std::string VolumeListStreamId(const std::string& tenant_domain,
                               const std::string& client_service_uuid) {
  std::mt19937 generator(static_cast<uint32_t>(GetClock()->GetSystemCoarseTimeS()));
  const uint32_t number = std::uniform_int_distribution<uint32_t>(0, 8192)(generator);
  return "volumeList#" + tenant_domain + "#" + client_service_uuid + "#" + std::to_string(number);
}

}  // namespace

// A getVolumeList call in the background: its completion frees it.
struct VolumeListSubscription::BackgroundRefresh {
  RpcControl control;
  dir::GetVolumeListRequest request;
  dir::GetVolumeListResponse response;
};

// The base class is initialized before the members, so the stream id is built from tenant_domain
// before the move takes it. Nothing is sent here, and poll_mode_, once true, never goes back.
VolumeListSubscription::VolumeListSubscription(const std::string& client_service_uuid,
                                               std::string tenant_domain,
                                               dir::VolumeRegistry* registry, bool force_polling)
    : Subscription("volume_list", VolumeListStreamId(tenant_domain, client_service_uuid)),
      tenant_domain_(std::move(tenant_domain)),
      registry_(registry),
      poll_mode_(force_polling || !streaming_volume_list.IsEnabled()) {}

// The terminate call goes out before Disconnect and its failure is only logged, since an exception
// leaving a destructor ends the process. started_ stays true after a fallback to polling, so such
// a subscription makes the call too.
VolumeListSubscription::~VolumeListSubscription() {
  if (started_.load() && registry_ != nullptr) {
    dir::TerminateStreamVolumeMappingsRequest request;
    request.set_stream_id(stream_id());
    dir::TerminateStreamVolumeMappingsResponse response;
    RpcControl control;
    control.set_retry_mode(kStreamTerminationRetryMode);
    try {
      registry_->terminateStreamVolumeMappings(&control, &request, &response);
      control.Wait();
      LOG(INFO) << "Successfully unsubscribed from volume list update stream";
    } catch (const VelmoraException& error) {
      LOG(INFO) << "Failed to unsubscribe from volume list update stream due "
                << "to error " << error.what();
    }
  }
  Disconnect();
  // A background refresh's callback uses this object and its lock, so the members must not go
  // before the last one has finished.
  refreshes_in_flight_.WaitForNoReferences();
}

void VolumeListSubscription::StartStreaming() {
  MutexLock lock(&list_lock_);
  if (poll_mode_ || started_.load()) return;
  started_.store(true);
  dir::StreamVolumeMappingsRequest request;
  request.set_stream_id(stream_id());
  Subscribe(request);
}

void VolumeListSubscription::SendRequest(dir::StreamVolumeMappingsRequest* request,
                                         RpcControl* control) {
  registry_->streamVolumeMappings(control, request, nullptr);
}

// Entries apply in order, after the clearing that a full update asks for. With u1, u2 and u3 held,
// a partial update of u2 deleted, u3 and u4 leaves u1, u3 and u4. Listeners are called even when
// nothing changed.
void VolumeListSubscription::HandleResponse(const dir::StreamVolumeMappingsResponse& response,
                                            bool /*is_initial*/) {
  MutexLock lock(&list_lock_);
  if (response.full_update()) volumes_.clear();
  for (const dir::VolumeNameMapping& mapping : response.volume_name_mapping()) {
    if (mapping.deleted()) {
      volumes_.erase(mapping.uuid());
      continue;
    }
    // A partial update leaves out what did not change: the fields it sets
    // overwrite, the others stay.
    volumes_[mapping.uuid()].MergeFrom(mapping);
  }
  CallListeners();
}

void VolumeListSubscription::RegisterCallback(const std::string& name, VolumeListListener listener) {
  MutexLock lock(&list_lock_);
  const auto [it, inserted] = listeners_.emplace(name, std::move(listener));
  CHECK(inserted) << "Callback already registered " << name;
  // Still under the lock of the insertion, so no change to the list can slip in between this first
  // call and the later ones.
  it->second(volumes_);
}

// Listeners run under the same lock, so once this returns the listener is not running and gets no
// further call. An unknown name does nothing.
void VolumeListSubscription::UnregisterCallback(const std::string& name) {
  MutexLock lock(&list_lock_);
  listeners_.erase(name);
}

std::vector<dir::VolumeNameMapping> VolumeListSubscription::GetVolumeList() const {
  MutexLock lock(&list_lock_);
  std::vector<dir::VolumeNameMapping> list;
  list.reserve(volumes_.size());
  for (const auto& [uuid, mapping] : volumes_) list.push_back(mapping);
  return list;
}

bool VolumeListSubscription::IsPollDue() const {
  MutexLock lock(&list_lock_);
  return poll_mode_ && OlderThan(volume_list_ttl_s.Get() - kBackgroundRefreshMarginS);
}

void VolumeListSubscription::MarkVolumeListStale() {
  MutexLock lock(&list_lock_);
  last_update_s_ = 0;
}

bool VolumeListSubscription::poll_mode() const {
  MutexLock lock(&list_lock_);
  return poll_mode_;
}

// False means different things for later calls: an unsupported stream sets poll_mode_ for good,
// while a call that is merely not in flight leaves it, so the stream is asked again next time.
bool VolumeListSubscription::WaitForStreamOrFallBack() {
  {
    MutexLock lock(&list_lock_);
    if (poll_mode_) return false;
  }
  switch (WaitForInitialResponse()) {
    case InitialResponse::kReceived:
      return true;
    case InitialResponse::kUnsupported: {
      MutexLock lock(&list_lock_);
      if (!poll_mode_) {
        LOG(INFO) << "The registry does not stream the volume list; polling it instead";
        poll_mode_ = true;
      }
      return false;
    }
    case InitialResponse::kNoCallInFlight:
      break;
  }
  return false;
}

void VolumeListSubscription::EnsureVolumeListFresh() {
  // Without the stream's list (polling, or no stream call that could answer
  // now, such as between a failure and its resubscription) the list is
  // polled rather than waited for.
  if (WaitForStreamOrFallBack()) return;
  MutexLock lock(&list_lock_);
  // RefreshVolumeListLocked has no lower age limit, so a young list is held back here. Callers
  // that queued behind a synchronous fetch find the list just renewed and send nothing.
  if (OlderThan(volume_list_ttl_s.Get() - kBackgroundRefreshMarginS)) RefreshVolumeListLocked();
}

void VolumeListSubscription::RefreshVolumeList() {
  MutexLock lock(&list_lock_);
  RefreshVolumeListLocked();
}

// Compares whole seconds strictly: for a list fetched at 1000 and an age of 5, second 1005 is not
// older yet and 1006 is.
bool VolumeListSubscription::OlderThan(int64_t age_s) const {
  return last_update_s_ == 0 || GetClock()->GetSteadyCoarseTimeS() > last_update_s_ + age_s;
}

void VolumeListSubscription::RefreshVolumeListLocked() {
  CHECK(registry_ != nullptr) << "a volume list without a registry polls nothing";
  times_polled.Increment();
  if (OlderThan(volume_list_ttl_s.Get())) {
    dir::GetVolumeListRequest request;
    request.set_tenant_domain(tenant_domain_);
    dir::GetVolumeListResponse response;
    RpcControl control;
    control.set_priority(volume_rpc_priority.Get());
    registry_->getVolumeList(&control, &request, &response);
    // A throw from here skips ApplyVolumeList, so map and time stay and the next caller fetches
    // synchronously again.
    control.Wait();
    ApplyVolumeList(response);
    return;
  }
  // Tested and raised under list_lock_, so the count works as a flag: at most one background
  // refresh runs at a time.
  if (refreshes_in_flight_.HasReferences()) return;
  refreshes_in_flight_.Increase();
  auto* refresh = new BackgroundRefresh;
  refresh->request.set_tenant_domain(tenant_domain_);
  refresh->control.set_priority(volume_rpc_priority.Get());
  refresh->control.SetCallback([this, refresh] { RefreshCacheHandleResponse(refresh); },
                               "TenantVolumes::RefreshCacheHandleResponse");
  registry_->getVolumeList(&refresh->control, &refresh->request, &refresh->response);
}

void VolumeListSubscription::RefreshCacheHandleResponse(BackgroundRefresh* refresh) {
  {
    MutexLock lock(&list_lock_);
    if (refresh->control.ParseResponse(&refresh->response)) {
      ApplyVolumeList(refresh->response);
    } else {
      LOG(ERROR) << "Refreshing volume cache resulted in error: "
                 << rpc::MessageTextOneLine(refresh->control.error());
      // The list stays; the next refresh is again one in the background.
      last_update_s_ = GetClock()->GetSteadyCoarseTimeS();
    }
  }
  // The call is done with its control, which runs this callback.
  delete refresh;
  // Must come last, after list_lock_ is released: from here the destructor may finish and take the
  // lock with it.
  refreshes_in_flight_.Decrease();
}

void VolumeListSubscription::ApplyVolumeList(const dir::GetVolumeListResponse& response) {
  volumes_.clear();
  for (const dir::VolumeNameMapping& mapping : response.volume()) {
    // Of two mappings with one uuid the first stays.
    volumes_.emplace(mapping.uuid(), mapping);
  }
  last_update_s_ = GetClock()->GetSteadyCoarseTimeS();
  CallListeners();
}

void VolumeListSubscription::CallListeners() {
  for (const auto& [name, listener] : listeners_) listener(volumes_);
}

}  // namespace velmora
