#pragma once

// TenantVolumes: the volumes one tenant can see, as the registry's volume
// list names them.  The client object keeps one per tenant (the empty
// tenant is the client's own); each is fed by a VolumeListSubscription,
// shared with the client object for its own tenant, else its own.  Names
// resolve by display name first, then by UUID: a renamed volume stays
// reachable by its UUID, never by its old name.  Without the hierarchical
// volume names every '/' of a name is shown as '.'.
//
// The list also aggregates the file-system statistics of all its volumes for
// statfs, kept for "mount_statfs_ttl_s" seconds.
//
// Thread safety: every operation may run on any thread.  Update runs on the
// subscription's thread under the writer side of lock_ and calls the update
// callback under it; lookups take the reader side.  stat_mutex_ is not held
// during the registry call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "registry/DIRVOLUMES.pb.h"
#include "threads/mutex.h"
#include "volume/volume_list_subscription.h"

namespace velmora {

namespace dir {
class VolumeRegistry;
}  // namespace dir

class TenantVolumes {
 public:
  using UpdateCallback = std::function<void(const std::vector<dir::VolumeNameMapping>& volumes)>;

  // A statVolume that fails because a listed volume vanished is tried again
  // (the list marked stale first) this many times in all, then EIO.
  static constexpr int kMaxStatVolumeAttempts = 10;
  // The longest pause between two of those attempts, whatever
  // "stat_volume_retry_delay_ms" the registry pushes; below 0 is no pause.
  static constexpr int64_t kLongestStatVolumeRetryDelayMs = 60'000;

  // The pause between statVolume attempts; null puts SleepForMilliseconds back.
  static void SetStatVolumeRetrySleepForTesting(void (*sleep_ms)(int64_t ms));

  // `registry` (not owned) outlives the list.  `no_volume_list`: no
  // subscription is used and the list stays empty.  `mount_volume_name`:
  // the volume the options name (empty in multi-volume mode), whose
  // duplicates are refused.  `on_update` may be empty.
  TenantVolumes(dir::VolumeRegistry* registry, std::string client_uuid, std::string tenant,
                bool no_volume_list, std::string mount_volume_name, UpdateCallback on_update,
                std::shared_ptr<VolumeListSubscription> subscription);
  // Unregisters from the subscription, which lives on while others hold it.
  virtual ~TenantVolumes();
  TenantVolumes(const TenantVolumes&) = delete;
  TenantVolumes& operator=(const TenantVolumes&) = delete;

  // The mapping of `name` (display name, else UUID), after waiting for a
  // fresh list.  PosixErrorException ENOENT "No such volume " + name.
  virtual dir::VolumeNameMapping ResolveVolume(const std::string& name) EXCLUDES(lock_);
  virtual std::string GetTenant() const EXCLUDES(lock_);

  // The list in the order received, names as displayed; empty with
  // no_volume_list.
  std::vector<dir::VolumeNameMapping> ListVolumes() EXCLUDES(lock_);
  // The list as it stands, without waiting for a fresh one.
  std::vector<dir::VolumeNameMapping> LastVolumes() const EXCLUDES(lock_);
  // The aggregate of every listed volume's statistics (cached).  EIO when
  // the registry's first record has no usable block size, or when volumes
  // keep vanishing.
  dir::StatVolumeResponse::StatRecord StatVolumes() EXCLUDES(stat_mutex_);
  dir::StatVolumeResponse QueryVolumeStats();

  // The subscription's callback: replaces the list.  A list in which the
  // mounted volume's name is taken twice is refused as a whole (the last
  // list stays): VelmoraException "Several volumes are accessible with name
  // ...", which ResolveVolume of that name then throws too.  Other duplicate
  // names are dropped (logged and counted in multi-volume mounts).
  void Update(const VolumeMap& volumes) EXCLUDES(lock_);
  // Registers Update with the subscription and starts it; nothing with
  // no_volume_list.  Called once, by the client object, after construction;
  // throws the refusal of the first list.
  void StartSubscription() EXCLUDES(lock_);

  VolumeListSubscription* subscription() const { return subscription_.get(); }
  bool no_volume_list() const { return no_volume_list_; }
  // Steady coarse seconds of the last update; 0 before the first.
  int64_t last_update_s() const { return last_update_s_.load(); }

 private:
  // Adds `mapping` to the new list under its display name; false when it
  // duplicates the mounted volume's name.
  bool AddVolume(const dir::VolumeNameMapping& mapping, std::vector<dir::VolumeNameMapping>* list,
                 std::unordered_map<std::string, dir::VolumeNameMapping>* by_name,
                 std::unordered_map<std::string, dir::VolumeNameMapping>* by_uuid) REQUIRES(lock_);
  void ThrowIfRefused() const EXCLUDES(lock_);
  static int64_t Saturate(__int128 value);
  static int64_t SaturatedAdd(int64_t a, int64_t b);

  dir::VolumeRegistry* const registry_;
  const std::string client_uuid_;
  const bool no_volume_list_;
  const std::string mount_volume_name_;
  const std::string tenant_;
  mutable ReaderWriterMutex lock_;
  std::vector<dir::VolumeNameMapping> volumes_ GUARDED_BY(lock_);
  std::unordered_map<std::string, dir::VolumeNameMapping> by_uuid_ GUARDED_BY(lock_);
  std::unordered_map<std::string, dir::VolumeNameMapping> by_name_ GUARDED_BY(lock_);
  std::atomic<int64_t> last_update_s_{0};
  // Why the last list was refused; empty when it was taken.
  std::string refusal_ GUARDED_BY(lock_);
  bool subscribed_ = false;
  const UpdateCallback on_update_;
  const std::shared_ptr<VolumeListSubscription> subscription_;
  Mutex stat_mutex_;
  dir::StatVolumeResponse::StatRecord cached_stat_ GUARDED_BY(stat_mutex_);
  int64_t cached_stat_time_s_ GUARDED_BY(stat_mutex_) = 0;
};

}  // namespace velmora
