#pragma once

// TargetResolver: the resolver of a channel factory with registry
// addresses.  It answers
//   - "direct:host:port" with that one endpoint, without any lookup;
//   - "registry:" and "registry-client:" from the configured registry
//     addresses: several addresses through DNS each, one address through DNS
//     SRV records ("_velmora._tcp." names; none for an IP address), then
//     plain DNS, remembering the last answer of each;
//   - every other name from its TargetCache, or else by asking the
//     registry's resolver service (interface 12001) through its own channel
//     to "registry-client:".
// Endpoint lists are ordered by preference before they are cached or
// returned: addresses of this machine first, then the subnets of
// "prefer-ip-subnets" in option order, then the rest, and endpoints the
// network client considers dead last.  Two periodic batch refreshes keep the
// cache fresh, one for targets that resolved and one for targets that did
// not, each every half of its time-to-live.
//
// Life: constructed (cache empty; "direct:", "registry:" and cache hits
// already work, other names answer RESOLVED without endpoints), Start (its
// channel, stub and refresh timers), Shutdown (timers cancelled, resolver
// RPCs in flight cancelled and their completions waited for, stub and
// channel destroyed), destroyed.  A registry gone silent holds no shutdown:
// the cancel ends each call at once (a resolution then answers RESOLVED
// without endpoints, a prefetch throws the cancel's error).
//
// Thread safety: ResolveTarget, GetRegistryAddresses, MaybeReorderTargets,
// PrefetchTargets and InvalidateTarget may run on any thread at once.
// MaybeReorderTargets and PrefetchTargets block until resolver RPCs answer
// on the RPC callback pool, so they must not run on that pool.
// Lock order: mutex_, then client_mutex_, then the cache's mutex.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/function_ref.h"
#include "base/thread_annotations.h"
#include "rpc/ip_network.h"
#include "rpc/target_cache.h"
#include "rpc/target_resolver_interface.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace velmora {

class RegisteredTimer;
class RpcChannel;
class RpcControl;

namespace resolver {
class ResolveTargetBatchRequest;
class ResolveTargetBatchResponse;
class TargetResolver;
}  // namespace resolver

class TargetResolver : public TargetResolverInterface {
 public:
  // `registry_addresses` ("host:port", or a single bare host) must not be
  // empty (fatal).  `preferred_subnets` are the "prefer-ip-subnets" texts;
  // those that do not parse are logged and left out.
  TargetResolver(const std::vector<std::string>& registry_addresses, bool resolve_for_client,
                 const std::vector<std::string>& preferred_subnets);
  // Fatal after Start without Shutdown; waits for resolver RPCs in flight.
  ~TargetResolver() override;
  TargetResolver(const TargetResolver&) = delete;
  TargetResolver& operator=(const TargetResolver&) = delete;

  void ResolveTarget(const std::string& target, ResolveCallback callback) override;
  std::vector<std::string> GetRegistryAddresses() override;
  std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) override;
  void InvalidateTarget(const std::string& target) override;
  void Start(RpcChannelFactory* factory) override;
  void Shutdown() override;

  // Takes `channel` and makes the resolver service's stub over it; fatal
  // when a stub or channel is already set.  Called by Start.
  void SetRpcChannel(std::unique_ptr<RpcChannel> channel);
  // Resolves in one synchronous batch call those of `targets` the cache
  // does not hold (never "direct:" ones or "registry:").  The call's error
  // is thrown.
  void PrefetchTargets(const std::vector<std::string>& targets);
  // Asks the resolver service for `target`; the callback runs on the RPC
  // callback pool (or at once, without a stub).
  void ResolveWithRegistry(const std::string& target, ResolveCallback callback);
  // The "host:port" texts of the first SRV candidate of `name` that has
  // records; with `log` the find is logged at Info.
  std::vector<std::string> LookupSrvRecords(const std::string& name, bool log);
  std::set<std::string> ResolveHostAddresses(const std::string& host);

  // The same endpoints in preference order (see above).
  std::vector<ServiceEndpoint> MaybeReorderEndpointsByPreference(
      const std::vector<ServiceEndpoint>& endpoints);
  // One round of the refresh timers' work: asks for the cache's due
  // targets of the kind in one batch, without waiting for the answer.
  void RefreshCache(bool negative);

  const std::vector<IpNetwork>& preferred_networks() const { return preferred_networks_; }
  TargetCache* target_cache() { return &target_cache_; }
  // The steady-clock time (ms) at which the next refresh round of the kind is
  // due; 0 while none is scheduled, also while a round is in progress (it
  // schedules the next one at its end).  Between Start and Shutdown; for
  // tests that move a fake clock past a round only once the previous one
  // has ended.
  int64_t next_refresh_due_ms(bool negative) const;

 private:
  struct SingleCall;
  struct BatchCall;
  // A use of the stub and its channel that Shutdown waits for.  Empty (and
  // holding nothing) when the resolver has no stub.  Release hands the
  // reference to an asynchronous completion, which gives it back.
  class ClientUse {
   public:
    explicit ClientUse(TargetResolver* resolver) : resolver_(resolver) {
      MutexLock lock(&resolver->client_mutex_);
      if (resolver->resolver_client_ != nullptr) {
        resolver->pending_requests_.Increase();
        client_ = resolver->resolver_client_.get();
        channel_ = resolver->rpc_channel_;
      }
    }
    ~ClientUse() {
      if (client_ != nullptr) {
        resolver_->pending_requests_.Decrease();
      }
    }
    ClientUse(const ClientUse&) = delete;
    ClientUse& operator=(const ClientUse&) = delete;

    resolver::TargetResolver* client() const { return client_; }
    RpcChannel* channel() const { return channel_; }
    void Release() {
      client_ = nullptr;
      channel_ = nullptr;
    }

   private:
    TargetResolver* const resolver_;
    resolver::TargetResolver* client_ = nullptr;
    RpcChannel* channel_ = nullptr;
  };

  std::vector<ServiceEndpoint> ResolveRegistry();
  std::vector<ServiceEndpoint> ParseHostPortList(const std::vector<std::string>& texts);
  void HandleResponse(std::unique_ptr<SingleCall> call);
  void RefreshFinished(std::unique_ptr<BatchCall> call, bool negative);
  // Latency sample, then the answer into the cache (nothing when the call
  // failed; a call cancelled at shutdown fails quietly).
  void HandleBatchResponse(BatchCall* call, bool shutting_down);
  // Makes the stub call `send` of `control` as a call Shutdown cancels.
  // Each control so made must be forgotten before it goes.
  void SendCancellable(RpcControl* control, FunctionRef<void()> send);
  // Whether Shutdown had begun; `control` is no longer cancelled by it.
  bool ForgetCall(RpcControl* control);
  // A call that Shutdown cancelled: its failure is no failure of the
  // registry's and is logged without alarm.
  static bool CancelledAtShutdown(bool shutting_down, const RpcControl& control);
  void AbsorbBatchAnswer(const resolver::ResolveTargetBatchRequest& request,
                         const resolver::ResolveTargetBatchResponse& response);
  // A refresh timer that runs RefreshCache of the kind and reschedules
  // itself every half time-to-live.
  std::shared_ptr<RegisteredTimer> MakeRefreshTimer(bool negative);

  const std::vector<IpNetwork> preferred_networks_;
  const bool resolve_for_client_;
  const std::vector<std::string> registry_addresses_;
  TargetCache target_cache_;
  // Every resolver RPC (and every use of the channel) from its start to the
  // end of its completion; Shutdown and the destructor wait for zero.
  ReferenceCount pending_requests_;

  // Guards the stub: Shutdown takes it away under this lock before it waits
  // for pending_requests_, so nobody starts a use it would not wait for.
  Mutex client_mutex_;
  std::unique_ptr<resolver::TargetResolver> resolver_client_ GUARDED_BY(client_mutex_);
  // Owned by resolver_client_.
  RpcChannel* rpc_channel_ GUARDED_BY(client_mutex_) = nullptr;
  // The controls of the resolver RPCs in flight, from just before their
  // stub call to their completion; Shutdown cancels them under this lock.
  std::set<RpcControl*> calls_in_flight_ GUARDED_BY(client_mutex_);

  // Written by Start and Shutdown only.
  std::shared_ptr<RegisteredTimer> positive_cache_refresh_timer_;
  std::shared_ptr<RegisteredTimer> negative_cache_refresh_timer_;

  // Guards the remembered registry lists and the "registry:" cache updates
  // made with them.
  Mutex mutex_;
  std::vector<ServiceEndpoint> last_srv_endpoints_ GUARDED_BY(mutex_);
  std::vector<ServiceEndpoint> last_dns_endpoints_ GUARDED_BY(mutex_);
};

}  // namespace velmora
