/*
 * Chooses which target and which of its endpoints an RPC goes to next. ResolveCurrentTarget hands
 * out the current pair, asking the resolver only when no valid endpoint is held; ResolverCallback
 * stores the answer as one current endpoint and the remaining ones. After a failure
 * SelectNextEndpoint uses up the remaining endpoints, then moves to the next target, and
 * AbsorbRedirect lets a server's answer replace either choice. This state is guarded by mutex_,
 * and callbacks run after it is released, so they may call the selector again.
 */
#include "rpc/rpc_target_selector.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Without a colon find gives npos and the whole text is returned; "direct:host:99" gives "direct".
std::string SchemeOfRedirect(const std::string& text) { return text.substr(0, text.find(':')); }

}  // namespace

RpcTargetSelector::RpcTargetSelector(TargetResolverInterface* resolver,
                                     const std::vector<std::string>& targets)
    : resolver_(resolver) {
  SetTargets(targets);
}

// Copies the targets and the current target but no endpoints, so the copy resolves for itself. The
// current target is set before SetTargets, which keeps it if it is in the list and otherwise
// starts at the first target.
RpcTargetSelector::RpcTargetSelector(const RpcTargetSelector& other) : resolver_(other.resolver_) {
  std::vector<std::string> targets;
  {
    MutexLock other_lock(&other.mutex_);
    targets = other.targets_;
    MutexLock lock(&mutex_);
    current_target_ = other.current_target_;
  }
  SetTargets(targets);
}

// Resolver callbacks hold a plain pointer to this object, so destruction waits until each
// outstanding one has finished with it.
RpcTargetSelector::~RpcTargetSelector() { pending_resolves_.WaitForNoReferences(); }

// Returns false when the current target had to be reset to the first one. With b current, the list
// b,c keeps b and its endpoints and returns true; the list c,d switches to c. An empty list
// changes nothing.
bool RpcTargetSelector::SetTargets(const std::vector<std::string>& targets) {
  if (targets.empty()) {
    return true;
  }
  // Reordering may resolve and wait: never under mutex_.
  std::vector<std::string> ordered = resolver_->MaybeReorderTargets(targets);
  MutexLock lock(&mutex_);
  targets_ = std::move(ordered);
  // The marks belong to the old list, and AllTargetsUnresolvable compares their number with the
  // size of the new one.
  unresolvable_targets_.clear();
  if (current_target_.empty() ||
      std::find(targets_.begin(), targets_.end(), current_target_) == targets_.end()) {
    current_target_ = targets_.front();
    ForgetEndpointsLocked();
    return false;
  }
  return true;
}

void RpcTargetSelector::ResolveCurrentTarget(TargetCallback callback, TraceContext* /*trace*/) {
  CHECK(callback != nullptr) << "callback";
  std::string target;
  ServiceEndpoint endpoint;
  bool no_targets = false;
  {
    MutexLock lock(&mutex_);
    // An empty redirect can leave the current target empty although targets exist; start again at
    // the first.
    if (current_target_.empty() && !targets_.empty()) {
      current_target_ = targets_.front();
      current_endpoint_.Clear();
    }
    no_targets = targets_.empty();
    target = current_target_;
    endpoint = current_endpoint_;
  }
  if (no_targets) {
    callback("", ServiceEndpoint());
    return;
  }
  if (!target.empty() && endpoint.IsValid()) {
    callback(target, endpoint);
    return;
  }
  // Counted before the resolver gets the callback, which may run before ResolveTarget returns.
  pending_resolves_.Increase();
  resolver_->ResolveTarget(
      target, [this, callback = std::move(callback)](const std::string& resolved_target,
                                                     ResolveTargetResult result,
                                                     const std::vector<ServiceEndpoint>& endpoints) {
        ResolverCallback(resolved_target, result, endpoints, callback);
      });
}

void RpcTargetSelector::ResolverCallback(const std::string& target, ResolveTargetResult result,
                                         std::vector<ServiceEndpoint> endpoints,
                                         const TargetCallback& callback) {
  CHECK(callback != nullptr) << "callback";
  ServiceEndpoint chosen;
  {
    MutexLock lock(&mutex_);
    // Only listed targets are marked; a redirect's target outside the list would distort the count
    // that AllTargetsUnresolvable compares.
    if (result == ResolveTargetResult::NO_ENTITY &&
        std::find(targets_.begin(), targets_.end(), target) != targets_.end()) {
      unresolvable_targets_.insert(target);
    } else {
      unresolvable_targets_.erase(target);
    }
    if (!endpoints.empty()) {
      if (target != current_target_) {
        // The selector moved on while the resolver worked.
        chosen = endpoints.front();
      } else {
        // Another resolve may have set an endpoint meanwhile, and it is kept if still listed. From
        // A,B,C with B current, A,C remain; with none current, A is chosen and B,C remain. The
        // count is 3 both times.
        auto current = std::find(endpoints.begin(), endpoints.end(), current_endpoint_);
        if (current_endpoint_.IsValid() && current != endpoints.end()) {
          endpoints.erase(current);
        } else {
          current_endpoint_ = endpoints.front();
          endpoints.erase(endpoints.begin());
        }
        remaining_endpoints_ = std::move(endpoints);
        endpoint_count_ = static_cast<int32_t>(remaining_endpoints_.size()) +
                          (current_endpoint_.IsValid() ? 1 : 0);
        chosen = current_endpoint_;
      }
    }
  }
  // The callback may end the selector's last user: nothing of the selector
  // is touched after the count goes down.
  pending_resolves_.Decrease();
  // Runs after the count went down, so a callback that destroys the selector does not make the
  // destructor wait for itself. If nothing was resolved, the endpoint is a default one.
  callback(target, chosen);
}

void RpcTargetSelector::SelectNextEndpoint(const std::string& target,
                                           const ServiceEndpoint& failed,
                                           bool invalidate_cache) {
  MutexLock lock(&mutex_);
  SelectNextEndpointLocked(target, failed, invalidate_cache);
}

void RpcTargetSelector::SelectNextEndpoint() {
  SelectNextEndpoint("", ServiceEndpoint(), false);
}

// The caller holds mutex_. With A current and B remaining, one failure moves to B and the next to
// the following target, which has no endpoints until it is resolved.
void RpcTargetSelector::SelectNextEndpointLocked(const std::string& target,
                                                 const ServiceEndpoint& failed,
                                                 bool invalidate_cache) {
  // A late report about a target already left must not advance the current one.
  if (!target.empty() && target != current_target_) {
    return;
  }
  last_failed_target_ = target;
  if (!remaining_endpoints_.empty()) {
    // When two calls fail on A, the first report moves to B; the second still names A and must not
    // skip B.
    if (failed.IsValid() && failed != current_endpoint_) {
      return;
    }
    if (invalidate_cache) {
      // Runs with mutex_ held, so the resolver must not wait here for a thread that needs this
      // selector.
      resolver_->InvalidateTarget(target);
    }
    current_endpoint_ = remaining_endpoints_.front();
    remaining_endpoints_.erase(remaining_endpoints_.begin());
    return;
  }
  if (targets_.empty()) {
    // No next target to move to: the state stays as it is.
    return;
  }
  if (current_target_.empty()) {
    current_target_ = targets_.front();
  }
  auto current = std::find(targets_.begin(), targets_.end(), current_target_);
  // The last target wraps round to the first, and a redirect's target that is not in the list
  // leads there too.
  if (current == targets_.end() || current + 1 == targets_.end()) {
    current_target_ = targets_.front();
  } else {
    current_target_ = *(current + 1);
  }
  ForgetEndpointsLocked();
  if (invalidate_cache) {
    resolver_->InvalidateTarget(target);
  }
}

void RpcTargetSelector::SkipCurrentTarget() {
  MutexLock lock(&mutex_);
  // Dropping the endpoints first makes the next call move to another target instead of trying this
  // one's remaining endpoints.
  ForgetEndpointsLocked();
  SelectNextEndpointLocked("", ServiceEndpoint(), false);
}

// A "direct" redirect replaces only the endpoint, any other text becomes the current target.
// Returns true only when it leads back to the target that failed last, so the caller can notice
// the loop.
bool RpcTargetSelector::AbsorbRedirect(const std::string& redirect) {
  MutexLock lock(&mutex_);
  if (SchemeOfRedirect(redirect) != "direct") {
    current_target_ = redirect;
    // The remaining endpoints stay until the answer for the new target
    // replaces them.
    current_endpoint_.Clear();
    return redirect == last_failed_target_;
  }
  // First and last colon are the same, as in "direct:host": there is no port, so the redirect is
  // ignored.
  if (redirect.find(':') == redirect.rfind(':')) {
    return false;
  }
  auto endpoint = ServiceEndpoint::FromString(redirect.substr(redirect.find(':') + 1));
  if (!endpoint || !endpoint->IsValid()) {
    // A server's redirect that names no address is ignored like one without
    // a port.
    LOG(WARNING) << "Ignoring redirect to " << redirect << ": not a host:port";
    return false;
  }
  // The redirect moves the call to another address of the same service:
  // whether its traffic is encrypted stays what it was, so a redirect never
  // turns an encrypted endpoint into a plain one.
  endpoint->set_traffic_encryption(current_endpoint_.traffic_encryption());
  // Target and remaining endpoints stay, so a failure here goes on with those.
  current_endpoint_ = std::move(*endpoint);
  return false;
}

int RpcTargetSelector::GetNumberOfTargets() {
  MutexLock lock(&mutex_);
  return static_cast<int>(targets_.size());
}

// The size of the last answer stored for a current target; it does not shrink as endpoints are
// used up or forgotten.
int RpcTargetSelector::GetNumberOfEndpoints() {
  MutexLock lock(&mutex_);
  return endpoint_count_;
}

// Also true when there are no targets, as both sizes are then 0.
bool RpcTargetSelector::AllTargetsUnresolvable() {
  MutexLock lock(&mutex_);
  return unresolvable_targets_.size() == targets_.size();
}

// Targets a,b with b current, E2 remaining and E1 in use give "a,b[c: b; E2 c: E1]".
std::string RpcTargetSelector::ToString() {
  MutexLock lock(&mutex_);
  return JoinStrings(targets_, ",") + "[c: " + current_target_ + "; " +
         JoinEndpoints(remaining_endpoints_, ",") + " c: " + current_endpoint_.ToString() + "]";
}

// The caller holds mutex_. With no valid endpoint left, the next ResolveCurrentTarget has to ask
// the resolver.
void RpcTargetSelector::ForgetEndpointsLocked() {
  remaining_endpoints_.clear();
  current_endpoint_.Clear();
}

}  // namespace velmora
