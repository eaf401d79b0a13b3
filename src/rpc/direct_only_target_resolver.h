#pragma once

// DirectOnlyTargetResolver: the resolver of a channel factory without a
// registry.  It resolves "direct:host:port" and "rdma:host:port" targets by
// looking the host up in DNS (one endpoint per address, RDMA for "rdma:"),
// at once on the calling thread.  Every other name is logged and answered
// without endpoints; asking it for the registry's addresses is fatal.
//
// Stateless: any thread, any number at once.

#include <string>
#include <vector>

#include "rpc/target_resolver_interface.h"

namespace velmora {

class DirectOnlyTargetResolver : public TargetResolverInterface {
 public:
  void ResolveTarget(const std::string& target, ResolveCallback callback) override;
  // Fatal: there is no registry.
  std::vector<std::string> GetRegistryAddresses() override;
  // `targets` unchanged.
  std::vector<std::string> MaybeReorderTargets(const std::vector<std::string>& targets) override;
  void InvalidateTarget(const std::string& /*target*/) override {}
  void Start(RpcChannelFactory* /*factory*/) override {}
  void Shutdown() override {}
};

}  // namespace velmora
