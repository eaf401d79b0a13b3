#pragma once

// TestChannel: the one way tests and benchmarks call the test cluster's
// doubles.  It is the client's own channel machinery (a started
// RpcChannelFactory making rpc::RpcChannel channels) over a resolver that
// knows the doubles' names, with the choices tests need between them:
//
//   - attempts: one attempt per call (Attempts::kOne, the default: a test
//     sees every answer as the double gave it), or the channel's retry
//     context with the retry policy of `rpc` (Attempts::kRetryContext);
//   - the network: the client's own network client (Network::kClient,
//     rpc::MultiClient), or a raw one (Network::kRaw) that writes each
//     request's bytes to a plain socket per endpoint and reads the answer
//     with the test cluster's own record code, so that what sits above the
//     network client is tested independently of it.  Only the raw network
//     holds calls back (a sync point for what happens while a call is in
//     flight), counts them and marks endpoints dead;
//   - names: "direct:host:port" resolves to that endpoint; every other name
//     to the endpoint it was given (`names`, Add); a name it was not given
//     resolves without endpoints, as a target the registry knows but that
//     has no endpoints now.  A test may bring a resolver of its own instead
//     (the client's TargetResolver over the registry double);
//   - hand-built records: SendRecord writes bytes a test framed itself to a
//     named double and returns the answer record as it came.
//
//   StorageCluster cluster(...);
//   TestChannel channels({.names = StorageDeviceNames(cluster)});
//   osd::StorageService stub(channels.CreateChannel({StorageDeviceTarget(1)}));
//
// One attempt is the "never" retry mode, the process's mode while such an
// instance lives (a thread that forces a mode of its own keeps it); only
// re-routing that costs no attempt is followed.  A call not answered within
// its request time-out (at least 1 s) fails with NETWORK_ERROR (the client's
// network) or TIMEOUT (the raw one), as does one whose connection is cut
// (NETWORK_ERROR); the channel then moves on to its next target.  The raw
// network has no TLS: a request for an encrypted target fails with
// ACCESS_DENIED, as a client without TLS set-up does.
//
// A global buffer pool (ScopedGlobalBufferPool) must be active while calls
// are made: requests are framed in pooled buffers.
//
// Thread safety: any thread; the factory is started by the constructor
// (unless `start` is false) and shut down by the destructor, which releases
// held calls first (they then fail with CANCELLED).  Channels may outlive
// this object (their calls then fail: the network client is stopped).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/rpc_options.h"
#include "tests/cluster/raw_client.h"
#include "tests/cluster/rpc_server.h"

namespace velmora {
class RpcChannelFactory;
class TargetResolverInterface;
namespace rpc {
class RpcChannel;
class RpcClient;
class SSLOptions;
}  // namespace rpc
}  // namespace velmora

namespace velmora::testcluster {

class ClusterTargetResolver;
class RawNetworkClient;

struct TestChannelOptions {
  enum class Attempts { kOne, kRetryContext };
  enum class Network { kClient, kRaw };

  // Names the resolver knows besides "direct:" ones.
  std::map<std::string, Endpoint> names;
  Attempts attempts = Attempts::kOne;
  // With kRetryContext: the factory's options as given (retry mode, policy,
  // delays, time-out).  With kOne only request_timeout_s is taken (20 s when
  // not set).
  rpc::RPCOptions rpc;
  Network network = Network::kClient;
  // Replaces the resolver of names (names and Add then do nothing).
  std::shared_ptr<TargetResolverInterface> resolver;
  // The factory's TLS material (none by default).
  std::shared_ptr<rpc::SSLOptions> ssl;
  // The client's network with the factory's RDMA set-up and completion
  // threads, as a mount's factory makes it (needs the process's device
  // contexts and rdma::InstallRdmaSupport; Network::kClient only): RDMA
  // endpoints (Endpoint::rdma) and "rdma:" targets go over queue pairs.
  bool rdma = false;
  bool start = true;
};

class TestChannel {
 public:
  explicit TestChannel(TestChannelOptions options = {});
  ~TestChannel();
  TestChannel(const TestChannel&) = delete;
  TestChannel& operator=(const TestChannel&) = delete;

  // Makes `name` resolve to `endpoint` (for calls resolved afterwards).
  void Add(const std::string& name, const Endpoint& endpoint);
  // A channel with the factory's options whose calls time out after
  // `request_timeout_s` (0: the options' time-out).
  std::unique_ptr<rpc::RpcChannel> CreateChannel(const std::vector<std::string>& targets = {},
                                                 int32_t request_timeout_s = 0);

  // Starts the factory when the options said not to; Shutdown stops it
  // (calls then fail with CANCELLED); the destructor shuts down a started one.
  void Start();
  void Shutdown();

  RpcChannelFactory* factory() const { return factory_.get(); }
  rpc::RpcClient* client() const;

  // Controls of the raw network (Network::kRaw only; fatal otherwise).
  // Requests queue up unsent until ReleaseCalls.
  void HoldCalls();
  void ReleaseCalls();
  // Requests handed to the network, sent or not.
  uint64_t calls() const;
  void SetEndpointDead(const std::string& host, uint16_t port, bool dead);
  // Whether the factory started the network client.
  bool network_started() const;

  // Writes `record` (framed by the caller, see wire.h) to the endpoint of
  // `target` on a connection of its own and reads one answer record; false
  // when the target is unknown or no whole record comes within `timeout`.
  bool SendRecord(const std::string& target, std::string_view record, RawRecord* answer,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  RawNetworkClient& raw() const;

  std::shared_ptr<ClusterTargetResolver> names_;
  std::shared_ptr<RawNetworkClient> raw_;
  std::unique_ptr<RpcChannelFactory> factory_;
  bool sets_retry_mode_ = false;
  bool started_ = false;
};

}  // namespace velmora::testcluster
