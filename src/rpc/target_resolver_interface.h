#pragma once

// TargetResolverInterface: turns the target names of RPC channels
// ("registry:", "volume:<uuid>", "direct:host:port", ...) into ordered
// lists of endpoints.  TargetResolver asks the registry and caches;
// DirectOnlyTargetResolver resolves literal "direct:" and "rdma:" targets
// only and needs no registry.
//
// Thread safety: every operation may run on any thread, except Start and
// Shutdown, which the channel factory calls once each, in that order.

#include <functional>
#include <string>
#include <vector>

#include "rpc/service_endpoint.h"

namespace velmora {

class RpcChannelFactory;

// Called exactly once per ResolveTarget, with the target name as asked, the
// outcome and the endpoints in preference order (none when the target is
// unknown, has no endpoints now, or could not be resolved).
using ResolveCallback = std::function<void(const std::string& target, ResolveTargetResult result,
                                           const std::vector<ServiceEndpoint>& endpoints)>;

class TargetResolverInterface {
 public:
  virtual ~TargetResolverInterface() = default;

  // `target` must not be empty, `callback` must be set (fatal otherwise).
  // The callback runs before the call returns or later on the RPC callback
  // pool.
  virtual void ResolveTarget(const std::string& target, ResolveCallback callback) = 0;
  // The registry's endpoints as "ip:port" texts (IPv6 addresses without
  // brackets), in preference order.
  virtual std::vector<std::string> GetRegistryAddresses() = 0;
  // The same targets in preference order; may block until they resolved.
  virtual std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) = 0;
  // Forgets what is cached for `target`; the next resolution asks again.
  virtual void InvalidateTarget(const std::string& target) = 0;
  virtual void Start(RpcChannelFactory* factory) = 0;
  virtual void Shutdown() = 0;
};

}  // namespace velmora
