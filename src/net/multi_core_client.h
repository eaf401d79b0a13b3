#pragma once

// MultiCoreClient: the network client that keeps a pool of reconnecting
// connection handles per target (ConnectionRepository) on one multi-threaded
// I/O service, selected instead of the multi-client by the feature flag
// "new_net_client".  It runs from construction: its periodic check
// ("MultiCoreClient::RunPeriodicChecks", every check period on the default
// timer's non-blocking pool) closes idle connections, checks keep-alives and
// time-outs and drops empty pools; Start does nothing.  Stop ends the checks
// and closes every connection; requests sent afterwards fail with
// NETWORK_ERROR.
//
// ConnectionHandleFactory: makes the client's connection handles, each over
// its own transport (the TCP/TLS transport, or the dummy one for the backend
// "dummy") on the factory's AsioService (two threads per usable CPU), all
// reporting to one EndpointMonitor.
//
// Lifetime: the destructor stops the client when it was not stopped.  The
// factory outlives every handle it made: its destructor waits until they
// are gone before it lets go of the endpoint monitor and the I/O service.
//
// Thread safety: every operation may be called from any thread; Stop and
// the destructor not from a request callback or an I/O thread of the client.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "net/rpc_client.h"
#include "net/target_connection.h"
#include "net/target_connection_pool.h"
#include "threads/mutex.h"

namespace velmora {
class RegisteredTimer;
}  // namespace velmora

namespace velmora::rpc {

class AsioService;
class ConnectionHandle;
class EndpointMonitor;
class MultiCoreClient;
class SSLOptions;

class ConnectionHandleFactory : public TargetConnectionFactory {
 public:
  // Transport backends.
  static constexpr int32_t kAsioBackend = 0;
  static constexpr int32_t kDummyBackend = 1;

  // `backend` "dummy" selects the dummy transport, any other text the
  // TCP/TLS one.  `nr_threads` 0: two per usable CPU.
  ConnectionHandleFactory(std::shared_ptr<SSLOptions> ssl_options, MultiCoreClient* client,
                          int32_t connect_timeout_s, const std::string& backend,
                          int32_t nr_threads = 0);
  ~ConnectionHandleFactory() override;
  ConnectionHandleFactory(const ConnectionHandleFactory&) = delete;
  ConnectionHandleFactory& operator=(const ConnectionHandleFactory&) = delete;

  std::shared_ptr<TargetConnection> CreateConnection(const TargetDescriptor& target,
                                                     std::function<void()> on_close) override;
  bool HasTlsSetup() override { return has_tls_setup_; }
  std::string RefuseUnencryptableTarget(const TargetDescriptor& target) override;

  const std::shared_ptr<EndpointMonitor>& endpoint_monitor() const { return endpoint_monitor_; }
  int32_t backend() const { return backend_; }

 private:
  const std::shared_ptr<SSLOptions> ssl_options_;
  std::shared_ptr<AsioService> asio_service_;
  std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  MultiCoreClient* const client_;
  const int32_t connect_timeout_s_;
  const bool has_tls_setup_;
  const int32_t backend_;
  Mutex handles_mutex_;
  // Every handle made, for the destructor's wait.
  std::vector<std::weak_ptr<ConnectionHandle>> handles_ GUARDED_BY(handles_mutex_);
};

class MultiCoreClient : public RpcClient {
 public:
  // Time-outs and the check period in seconds.  `nr_threads` 0: two I/O
  // threads per usable CPU (tests size it down).
  MultiCoreClient(int32_t connect_timeout_s, int32_t check_period_s, int32_t linger_timeout_s,
                  std::shared_ptr<SSLOptions> ssl_options, std::string backend = "asio",
                  int32_t nr_threads = 0);
  ~MultiCoreClient() override;
  MultiCoreClient(const MultiCoreClient&) = delete;
  MultiCoreClient& operator=(const MultiCoreClient&) = delete;

  void SendRequest(std::shared_ptr<ClientRequest> request) override;
  std::shared_ptr<RpcTargetConnectionPool> GetTargetConnectionPool(
      const TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* /*factory*/) override {}
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(std::string_view host, uint16_t port) override;
  void Start() override {}
  void Stop() override;

  // Asked by a handle that received a response for a call id it does not
  // hold: whether another connection of this client sent that call (that
  // connection then resets).
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& details, const std::string& response);
  // Whether a connection of this client holds `call_id`.
  bool HoldsRequest(uint32_t call_id);

  // The periodic check's work, also for tests.
  void RunPeriodicChecks();
  ConnectionRepository* connection_repository() { return &connection_repository_; }
  ConnectionHandleFactory* connection_factory() { return connection_factory_.get(); }

 private:
  std::shared_ptr<RegisteredTimer> periodic_checks_timer_;
  const int32_t check_period_s_;
  std::shared_ptr<ConnectionHandleFactory> connection_factory_;
  ConnectionRepository connection_repository_;
  std::atomic<bool> stopped_{false};
};

}  // namespace velmora::rpc
