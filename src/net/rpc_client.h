#pragma once

// RpcClient: the network client under the RPC channels.  The channel factory
// creates one, hands it itself (SetRpcChannelFactory), starts it, sends every
// attempt of every call through it and stops it when the factory stops.
//
// Implementations: MultiClient (a few single-thread clients, the default),
// the multi-core client with per-target connection pools, and the RDMA
// queue-pair client.
//
// Request contract: SendRequest takes a share of the request; the client
// calls the request's callback (ClientRequestCallback) exactly once with
// Finish or OnError, after any number of OnInterimResponse calls.  A client
// that is not running throws ClientStoppedException ("RPC client stopped")
// from SendRequest, before it has touched the request; that is the only
// exception a client throws at a caller.  Every other failure reaches the
// request as an error response (OnError) with an ErrorType and a text.
//
// A request for a target with traffic_encryption set never travels on a
// connection whose data is not encrypted: a client without a TLS set-up
// fails it with ACCESS_DENIED.
//
// Thread safety: SendRequest, GetTargetConnectionPool, GetEndpointMonitor and
// IsEndpointDead may be called from any thread; SetRpcChannelFactory, Start
// and Stop are called in this order by one owner, never from a client's own
// threads or from a request callback.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {
class RpcChannelFactory;
}  // namespace velmora

namespace velmora::rpc {

class ClientRequest;
class EndpointMonitor;
class RpcTargetConnectionPool;
class SSLOptions;
class TargetDescriptor;

class RpcClient {
 public:
  virtual ~RpcClient() = default;

  // Sends one attempt of a call (see the request contract above).
  virtual void SendRequest(std::shared_ptr<ClientRequest> request) = 0;
  // The pool of connections to `target` when the client keeps per-target
  // pools (the channel then sends on it directly); empty otherwise.
  virtual std::shared_ptr<RpcTargetConnectionPool> GetTargetConnectionPool(
      const TargetDescriptor& target) = 0;
  // The owning factory, before Start; not owned.
  virtual void SetRpcChannelFactory(RpcChannelFactory* factory) = 0;
  // The endpoint monitor the client's connections report to.
  virtual std::shared_ptr<EndpointMonitor> GetEndpointMonitor() = 0;
  // Whether the endpoint monitor knows (host, port) and counts it as not
  // alive; false for an endpoint it does not know.
  virtual bool IsEndpointDead(std::string_view host, uint16_t port) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Why a request for `target` must not be sent with `ssl_options` (the text
// of its ACCESS_DENIED error), or empty when it may.  A target that must be
// encrypted needs TLS set up in negotiate mode: without TLS, or in
// authenticate mode (where data travels in the clear after the handshake),
// it is refused.  Every send path of every network client asks this.
std::string RefuseUnencryptableTarget(const SSLOptions* ssl_options,
                                      const TargetDescriptor& target);

}  // namespace velmora::rpc
