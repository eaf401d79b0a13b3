#pragma once

// The client's own RPC machinery towards the test cluster, for tests and
// benchmarks that call a double through a generated stub: a started channel
// factory over the default network client (rpc::MultiClient) whose resolver
// knows the cluster's names, and rpc::RpcChannel channels from it.
//
//   StorageCluster cluster(...);
//   ClusterChannels channels(StorageDeviceNames(cluster));
//   osd::StorageService stub(channels.CreateChannel({StorageDeviceTarget(1)}));
//
// Names: "direct:host:port" resolves to that endpoint; every other name to
// the endpoint it was given (Add); a name it was not given resolves without
// endpoints, as a target the registry knows but that has no endpoints now.
//
// Calls are made in the "never" retry mode, the process's mode while an
// instance lives (a thread that forces a mode of its own keeps it): one
// attempt each, so a test sees every answer as the double gave it; only
// re-routing that costs no attempt is followed (a channel whose targets
// changed while a request was being prepared sends it again at once to the
// new current target).  A call that is not answered within its request
// time-out (at least 1 s; the network client checks time-outs every second)
// fails with NETWORK_ERROR, as does one whose connection is cut; the channel
// then moves on to its next target, as after any error that sends the
// client to another replica.
//
// A global buffer pool (ScopedGlobalBufferPool) must be active while calls
// are made: requests are framed in pooled buffers.
//
// Thread safety: Add and CreateChannel from any thread; the factory is
// started by the constructor and shut down by the destructor, which must
// run when no call is in flight.  Channels may outlive this object (their
// calls then fail: the network client is stopped).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/cluster/rpc_server.h"

namespace velmora {
class RpcChannelFactory;
namespace rpc {
class RpcChannel;
class RpcClient;
}  // namespace rpc
}  // namespace velmora

namespace velmora::testcluster {

class ClusterTargetResolver;

class ClusterChannels {
 public:
  explicit ClusterChannels(std::map<std::string, Endpoint> names = {});
  ~ClusterChannels();
  ClusterChannels(const ClusterChannels&) = delete;
  ClusterChannels& operator=(const ClusterChannels&) = delete;

  // Makes `name` resolve to `endpoint` (for calls resolved afterwards).
  void Add(const std::string& name, const Endpoint& endpoint);
  // A channel whose calls time out after `request_timeout_s` (at least 1).
  std::unique_ptr<rpc::RpcChannel> CreateChannel(const std::vector<std::string>& targets = {},
                                                 int32_t request_timeout_s = 20);

  RpcChannelFactory* factory() const { return factory_.get(); }
  rpc::RpcClient* client() const;

 private:
  std::shared_ptr<ClusterTargetResolver> resolver_;
  std::unique_ptr<RpcChannelFactory> factory_;
};

}  // namespace velmora::testcluster
