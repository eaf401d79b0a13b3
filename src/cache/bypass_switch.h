#pragma once

// BypassSwitch: keeps cached and bypassing (direct-I/O) operations of one
// stripe apart, per object.  Per object either cached operations or
// bypassing ones run, never both: the first bypass of an object whose data
// may be cached has the object evicted (the evict function passed in), and a
// cached operation waits until the bypassing ones ended.  Sync, truncate and
// rebuild raise a barrier that no bypassing operation passes and that waits
// for the running ones.
//
// Ownership: owned by the stripe's object cache; the evict function and the
// description outlive it.
//
// Thread safety: every call may run on any thread.  `mutex_` is held only
// inside the calls, never across the evict function, and is the innermost
// lock of the switch's callers (the cache takes its own locks after a start
// returned, or before none of these).  The evict function runs with no lock
// of the switch held.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class BypassSwitch {
 public:
  // Writes the object back and drops it from the cache; raises
  // VelmoraException when it cannot (the object then stays cached and its
  // bypass is refused).
  using EvictFunction = std::function<void(int64_t object_no)>;
  // Who drops an object before its first bypass.
  enum class Eviction {
    kEvictFirst,      // the switch calls the evict function
    kOwnerDropsObjects  // the erasure-coding code drops its own objects
  };

  // `description` names the stripe in fatal messages and logs.
  BypassSwitch(const std::string& description, EvictFunction evict, Eviction eviction);
  ~BypassSwitch();
  BypassSwitch(const BypassSwitch&) = delete;
  BypassSwitch& operator=(const BypassSwitch&) = delete;

  // Whether a bypassing operation may run now on the object (it waits while
  // the barrier is up and while another bypass evicts the object); false at
  // once while a cached operation runs, or when the eviction for the switch
  // failed once.  True obliges the caller to EndBypassOperation.
  bool MaybeStartBypassOperationAndMaybeWait(int64_t object_no) EXCLUDES(mutex_);
  void EndBypassOperation(int64_t object_no) EXCLUDES(mutex_);
  // Waits for the barrier and for bypassing operations on the object to
  // end; the caller then must EndCachedOperation.
  void StartCachedOperation(int64_t object_no) EXCLUDES(mutex_);
  void EndCachedOperation(int64_t object_no) EXCLUDES(mutex_);
  // The barrier: no bypassing operation starts while it stands, and raising
  // it waits for the running ones and for another holder of the barrier.
  void StopBypassOperations() EXCLUDES(mutex_);
  void ResumeBypassOperations() EXCLUDES(mutex_);
  // Forgets switchers idle for longer than
  // "cache-cleanup-bypass-switcher-timeout-s"; a busy mutex raises
  // MutexNotAcquiredException (the periodic clean-up's rule).
  void RemoveIdleBypassSwitchers() EXCLUDES(mutex_);

  int32_t switcher_count() EXCLUDES(mutex_);
  // Threads blocked in a call right now (tests order their steps on it).
  int32_t waiting_threads() EXCLUDES(mutex_);

 private:
  // The state of one object.
  struct Switcher;

  Switcher* GetOrCreate(int64_t object_no) REQUIRES(mutex_);
  Switcher* Find(int64_t object_no) REQUIRES(mutex_);
  // Waits on `cv`, counted in `waiting_`.
  void Wait(ConditionVariable* cv, MutexLock* lock) REQUIRES(mutex_);
  void WaitForBarrier(MutexLock* lock) REQUIRES(mutex_);

  const std::string& description_;
  const EvictFunction evict_;
  const Eviction eviction_;
  Mutex mutex_;
  std::unordered_map<int64_t, std::shared_ptr<Switcher>> switchers_ GUARDED_BY(mutex_);
  bool barrier_ GUARDED_BY(mutex_) = false;
  ConditionVariable barrier_cv_;
  int32_t waiting_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora
