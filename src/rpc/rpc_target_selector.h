#pragma once

// RpcTargetSelector: a channel's choice of where the next attempt goes.  It
// holds the channel's target names in preference order, the current target
// and, once the resolver answered for it, the current endpoint and the
// endpoints not yet tried.  Failed attempts walk through the remaining
// endpoints, then on to the next target, cyclically; each new target is
// resolved again.  Redirects of servers move it to another target name, or
// ("direct:host:port") to another endpoint of the current target.
//
// Thread safety: any number of threads (callers of the channel, resolver
// completions, retry timers) use one selector.  mutex_ is held only for
// short state changes; reordering, resolutions and the callbacks run
// without it, so a callback may call back into the selector.  Lock order:
// mutex_ before the target cache's mutex (InvalidateTarget), never the
// reverse.  The destructor waits until every resolution this selector
// started has been absorbed.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/thread_annotations.h"
#include "rpc/service_endpoint.h"
#include "rpc/target_resolver_interface.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace velmora {

class TraceContext;

class RpcTargetSelector {
 public:
  // Receives the target name and its chosen endpoint; an invalid endpoint
  // means that no endpoint is known (the target did not resolve).
  using TargetCallback =
      std::function<void(const std::string& target, const ServiceEndpoint& endpoint)>;

  // `resolver` is not owned and outlives the selector.
  RpcTargetSelector(TargetResolverInterface* resolver, const std::vector<std::string>& targets);
  // The other's resolver, targets and current target, without endpoints.
  RpcTargetSelector(const RpcTargetSelector& other);
  RpcTargetSelector& operator=(const RpcTargetSelector&) = delete;
  ~RpcTargetSelector();

  // Replaces the targets (an empty list changes nothing).  True when the
  // current target stays, with its endpoints; false when the selector fell
  // back to the first target.
  bool SetTargets(const std::vector<std::string>& targets);
  // Calls `callback` exactly once, on this thread when the endpoint is
  // known, else from the resolver's completion.  An empty callback is fatal.
  void ResolveCurrentTarget(TargetCallback callback, TraceContext* trace = nullptr);
  // The completion of a resolution of `target`.
  void ResolverCallback(const std::string& target, ResolveTargetResult result,
                        std::vector<ServiceEndpoint> endpoints, const TargetCallback& callback);
  // Records a failed attempt at `failed` of `target` and moves on; reports
  // about a target or endpoint already left are ignored.
  void SelectNextEndpoint(const std::string& target, const ServiceEndpoint& failed,
                          bool invalidate_cache);
  void SelectNextEndpoint();
  // Forgets the current target's endpoints and moves to the next target.
  void SkipCurrentTarget();
  // Follows a server's redirect; true when it names the target last
  // reported failed.
  bool AbsorbRedirect(const std::string& redirect);

  int GetNumberOfTargets();
  int GetNumberOfEndpoints();
  // True when the resolver's last answer for every listed target was
  // NO_ENTITY (so also for an empty list).
  bool AllTargetsUnresolvable();
  // "t1,t2[c: <current>; <remaining endpoints> c: <current endpoint>]".
  std::string ToString();

 private:
  void SelectNextEndpointLocked(const std::string& target, const ServiceEndpoint& failed,
                                bool invalidate_cache) REQUIRES(mutex_);
  // Clears the current endpoint and the remaining ones.
  void ForgetEndpointsLocked() REQUIRES(mutex_);

  TargetResolverInterface* const resolver_;
  // Resolutions started here whose answer has not been absorbed yet.
  ReferenceCount pending_resolves_;
  mutable Mutex mutex_;
  std::vector<std::string> targets_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> unresolvable_targets_ GUARDED_BY(mutex_);
  std::string current_target_ GUARDED_BY(mutex_);
  std::string last_failed_target_ GUARDED_BY(mutex_);
  int32_t endpoint_count_ GUARDED_BY(mutex_) = 0;
  std::vector<ServiceEndpoint> remaining_endpoints_ GUARDED_BY(mutex_);
  ServiceEndpoint current_endpoint_ GUARDED_BY(mutex_);
};

}  // namespace velmora
