#pragma once

// VolumeListSubscription: the registry's list of one tenant domain's volumes
// (uuid, name, tenant), kept in memory and handed to listeners whenever it
// changes.  It prefers the registry's stream of the list
// (VolumeRegistry::streamVolumeMappings, a Subscription: an answer either
// replaces the whole list or changes single volumes) and polls
// VolumeRegistry::getVolumeList instead when polling is forced, the feature
// "streaming_volume_list" is off, the registry does not know the stream
// (INVALID_PROC_ID), or no stream call is in flight to answer a caller who
// needs the list now.
//
// A polled list is fresh for "volume_list_ttl_s" seconds: EnsureVolumeListFresh
// sends nothing while the list is at most ttl - 5 s old, starts one
// background refresh when it is between ttl - 5 and ttl s old, and fetches
// synchronously (a failure throws to the caller) when it is older, never
// fetched or marked stale.
//
// Life: construct; register listeners (each is called at once with the list
// as it is); StartStreaming; EnsureVolumeListFresh before each use; destroy
// (ends the stream at the registry, disconnects, waits for background
// refreshes).  The registry stub must outlive the object.
//
// Threads: any thread may call any operation.  list_lock_ guards the list
// and the poll state and is held while listeners run (on the RPC callback
// pool for streamed and background answers, on the caller's thread for
// synchronous polls and at registration) and during a synchronous poll's
// call, so that callers queue behind one fetch.  Listeners must not call
// back into the subscription; they may take locks ordered after list_lock_
// (the multi-volume root's tree lock, the inode translator's lock).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/global_constant.h"
#include "base/thread_annotations.h"
#include "registry/DIRVOLUMES.pb.h"
#include "rpc/subscription-inl.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace velmora::dir {
class VolumeRegistry;
}  // namespace velmora::dir

namespace velmora {

// The priority of the registry calls that list volumes or stat them.
extern GlobalConstant<int32_t> volume_rpc_priority;

// The volume list by volume uuid.
using VolumeMap = std::unordered_map<std::string, dir::VolumeNameMapping>;
using VolumeListListener = std::function<void(const VolumeMap& volumes)>;

class VolumeListSubscription
    : public Subscription<dir::StreamVolumeMappingsRequest, dir::StreamVolumeMappingsResponse> {
 public:
  // The stream id is "volumeList#" + tenant domain + "#" + client service
  // uuid + "#" + a number from 0 to 8192 drawn at construction.  `registry`
  // (not owned) may be null for a subscription that only holds listeners.
  VolumeListSubscription(const std::string& client_service_uuid, std::string tenant_domain,
                         dir::VolumeRegistry* registry, bool force_polling);
  ~VolumeListSubscription() override;

  // Starts the stream, unless polling or started already.
  void StartStreaming() EXCLUDES(list_lock_);

  // Adds a listener and calls it once with the current list.  A name
  // registered already is fatal ("Callback already registered " + name).
  void RegisterCallback(const std::string& name, VolumeListListener listener)
      EXCLUDES(list_lock_);
  void UnregisterCallback(const std::string& name) EXCLUDES(list_lock_);

  // A copy of the current list.
  std::vector<dir::VolumeNameMapping> GetVolumeList() const EXCLUDES(list_lock_);
  // Polling, and the list older than ttl - 5 s.
  bool IsPollDue() const EXCLUDES(list_lock_);
  // The next EnsureVolumeListFresh of a polling list fetches synchronously.
  void MarkVolumeListStale() EXCLUDES(list_lock_);
  // Waits for the stream's first answer unless polling; switches to polling
  // when the stream proved unsupported.  True when the list is the stream's.
  bool WaitForStreamOrFallBack() EXCLUDES(list_lock_);
  // Makes the list fresh enough to use (see above).  Throws the synchronous
  // poll's failure.
  void EnsureVolumeListFresh() EXCLUDES(list_lock_);
  // One poll by the list's age: synchronous, in the background or none.
  void RefreshVolumeList() EXCLUDES(list_lock_);

  const std::string& tenant_domain() const { return tenant_domain_; }
  bool poll_mode() const EXCLUDES(list_lock_);

 protected:
  void SendRequest(dir::StreamVolumeMappingsRequest* request, RpcControl* control) override;
  void HandleResponse(const dir::StreamVolumeMappingsResponse& response, bool is_initial) override
      EXCLUDES(list_lock_);

 private:
  struct BackgroundRefresh;

  void RefreshVolumeListLocked() REQUIRES(list_lock_);
  void RefreshCacheHandleResponse(BackgroundRefresh* refresh) EXCLUDES(list_lock_);
  void ApplyVolumeList(const dir::GetVolumeListResponse& response) REQUIRES(list_lock_);
  void CallListeners() REQUIRES(list_lock_);
  // Whether the polled list is older than `age_s` seconds (never fetched or
  // marked stale counts as older).
  bool OlderThan(int64_t age_s) const REQUIRES(list_lock_);

  const std::string tenant_domain_;
  dir::VolumeRegistry* const registry_;

  mutable Mutex list_lock_;
  VolumeMap volumes_ GUARDED_BY(list_lock_);
  std::atomic<bool> started_{false};
  std::map<std::string, VolumeListListener> listeners_ GUARDED_BY(list_lock_);
  bool poll_mode_ GUARDED_BY(list_lock_);
  // Seconds of the steady coarse clock; 0: never fetched, or stale.
  int64_t last_update_s_ GUARDED_BY(list_lock_) = 0;
  ReferenceCount refreshes_in_flight_;
};

}  // namespace velmora
