#pragma once

// MultiClient: the default network client.  It spreads requests over a fixed
// set of single-thread clients ("multiclient_nr_clients", each with its own
// I/O thread "V-rpc-wrk<i>") by call id, so that every call id always lands
// on the same client and every connection key has up to that many
// connections.  It keeps the endpoint monitor all its connections report to
// (on an I/O service of its own), the registry of responses that arrived on
// a connection that did not send their request, and refreshes the worker and
// connection load metrics every "multiclient_refresh_ms" on the default
// timer ("MultiClient::RefreshMetrics").
//
// Unknown responses: a connection that receives a response for a call id it
// never had registers it here; every client's periodic check hands the
// registered call ids to each connection, and the connection that holds the
// request reports it (counted in "/rpc_client/unknown_request_different_connection",
// described in "..._instances", logged) and resets.  Records nobody claims
// within 60 s count in "/rpc_client/unknown_request" and are dropped.
//
// RDMA: made with the channel factory's RDMA set-up (a
// QueuePairClientSupport), it checks that the set-up has its completion
// handler and repository, makes "multiclient_nr_queue_pair_clients"
// queue-pair clients over it and lists the repository on "/verbs" until it
// is destroyed.  A request whose target asks for RDMA goes to the first
// queue-pair client when its key is FIFO, else to the one its call id
// picks; without queue-pair clients (or without RDMA) to the socket
// clients.  The queue-pair clients take the factory, start before and stop
// before the socket clients.
//
// Thread safety: SendRequest, IsEndpointDead, GetEndpointMonitor and the
// registry operations from any thread; Start and Stop by one owner, in
// sequence.  The registry lock is held only over the registry and the count
// of the records it drops, never while anything else is called.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "net/rpc_client.h"
#include "threads/mutex.h"

namespace velmora {
class RegisteredTimer;
}  // namespace velmora

namespace velmora::rpc {

class Client;
class QueuePairClientSupport;

class MultiClient : public RpcClient {
 public:
  // Times in seconds, as for Client.  The socket clients share `ssl_options`.
  // `rdma`: the RDMA set-up, or null for sockets only.
  MultiClient(int32_t connect_timeout_s, int32_t check_period_s, int32_t linger_timeout_s,
              std::shared_ptr<SSLOptions> ssl_options,
              std::shared_ptr<QueuePairClientSupport> rdma = nullptr);
  // Stop first when started.
  ~MultiClient() override;
  MultiClient(const MultiClient&) = delete;
  MultiClient& operator=(const MultiClient&) = delete;

  // RpcClient.
  void SendRequest(std::shared_ptr<ClientRequest> request) override;
  std::shared_ptr<RpcTargetConnectionPool> GetTargetConnectionPool(
      const TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(std::string_view host, uint16_t port) override;
  // Starts every socket client in order; when one fails, stops those already
  // started and rethrows, so the multi-client is left stopped.
  void Start() override;
  void Stop() override;

  // The unknown-response registry.
  void RegisterUnknownResponse(uint32_t call_id, std::string received_on,
                               std::string received_on_details, std::string response);
  std::vector<uint32_t> GetUnknownResponseCallIds();
  void FoundUnknownResponse(const ClientRequest& request, const std::string& sent_on,
                            const std::string& sent_on_details);

  // One refresh of the load metrics and the registry's expiry (the timer
  // runs it).
  void RefreshMetrics();

  size_t client_count() const { return clients_.size(); }
  size_t queue_pair_client_count() const { return queue_pair_clients_.size(); }
  Client* client(size_t index) { return clients_.at(index).get(); }
  RpcClient* queue_pair_client(size_t index) { return queue_pair_clients_.at(index).get(); }

 private:
  struct UnknownResponse {
    int64_t registered_ns;
    uint32_t call_id;
    std::string received_on;
    std::string received_on_details;
    std::string response;
  };

  std::vector<std::unique_ptr<Client>> clients_;
  Mutex unknown_responses_mutex_;
  std::deque<UnknownResponse> unknown_responses_ GUARDED_BY(unknown_responses_mutex_);
  std::shared_ptr<RegisteredTimer> refresh_timer_;
  std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  const std::shared_ptr<QueuePairClientSupport> rdma_;
  std::vector<std::shared_ptr<RpcClient>> queue_pair_clients_;
};

}  // namespace velmora::rpc
