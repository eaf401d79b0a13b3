#pragma once

// RawRpcClient: a test-only network client (rpc::RpcClient) over RawClient
// connections, so that the client's RPC channel can be tested against the
// test cluster on the real wire independently of the client's own network
// clients.  It sends each request's views to the request's target (one
// connection per host and port), reads records until the final response
// (interim responses are reported as they come) and reports Finish or
// OnError, never inline.
//
// Deliberately simple: one worker thread sends the requests one after the
// other; no keep-alives, no TLS (a request for an encrypted target fails
// with ACCESS_DENIED, as a client without TLS set-up does).  A request
// cancelled before or while it waits fails with CANCELLED (its connection
// is dropped); no answer within the request's time-out fails with TIMEOUT;
// a broken connection or record with NETWORK_ERROR.
//
// Thread safety: any thread; Stop joins the worker and fails what is queued.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "net/rpc_client.h"

namespace velmora::testcluster {

class RawClient;

class RawRpcClient : public rpc::RpcClient {
 public:
  RawRpcClient();
  ~RawRpcClient() override;

  void SendRequest(std::shared_ptr<rpc::ClientRequest> request) override;
  std::shared_ptr<rpc::RpcTargetConnectionPool> GetTargetConnectionPool(
      const rpc::TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  std::shared_ptr<rpc::EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(std::string_view host, uint16_t port) override;
  // Running from construction; Start only records that it was called.
  void Start() override;
  // Requests sent afterwards throw ClientStoppedException.
  void Stop() override;

  void SetEndpointDead(const std::string& host, uint16_t port, bool dead);
  bool started() const;
  uint64_t requests() const;

 private:
  void Run();
  // Sends one request and reports its outcome.
  void Process(const std::shared_ptr<rpc::ClientRequest>& request);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<rpc::ClientRequest>> queue_;
  std::set<std::string> dead_;
  bool running_ = true;
  bool started_ = false;
  uint64_t requests_ = 0;
  // Only the worker touches the connections.
  std::map<std::string, std::unique_ptr<RawClient>> connections_;
  std::thread worker_;
};

}  // namespace velmora::testcluster
