#pragma once

// QueuePairClient: the network client (rpc::RpcClient) of targets reached
// over RDMA.  It keeps at most one connection per connection key (target,
// priority, FIFO flag), made on the key's first request: a client queue
// pair on the context that serves the target's address, its
// QueuePairTransport and a connection handle over it.  Connections idle
// for ten minutes are closed by the periodic check
// ("QueuePairClient::RunPeriodicChecks", every second), which also runs
// the handles' keep-alive and time-out checks; Stop closes everything and
// waits until every connection has closed and every queue pair the client
// made has been destroyed (a handle may still be held for a moment on
// another thread, by a connect answer or a completion being delivered):
// after Stop none of them holds a completion queue of the set-up, which may
// then be shut down.  Every queue pair of the client is in the shared
// repository while its connection lives, and none after Stop.
//
// The multi-client makes several of these over one RDMA set-up and hands
// each request to one of them (FIFO requests always to the first).
//
//   QueuePairClient client(contexts, handler, repository, monitor, set_up);
//   client.SetRpcChannelFactory(factory);   // carries the connect RPCs
//   client.Start();
//   client.SendRequest(request);            // target asks for RDMA
//   client.Stop();
//
// A request the client cannot place (it is stopping, or no queue pair can
// be made) fails at once with NETWORK_ERROR "Could not connect to <target>".
//
// Thread safety: SendRequest from any thread; a key's first requests
// create one connection (under the key's stripe lock).  SetRpcChannelFactory,
// Start and Stop by one owner, in order.  The periodic check runs one at a
// time on the default timer's non-blocking pool; Stop cancels it, waiting
// for a run in progress (the timer's lock), and a run that finds the
// client closing neither touches the lists nor reschedules.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "net/rpc_client.h"
#include "net/target_descriptor.h"
#include "rdma/queue_pair_transport.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "threads/semaphore.h"

namespace velmora {
class RegisteredTimer;
}  // namespace velmora

namespace velmora::rpc {
class ConnectionHandle;
class EndpointMonitor;
}  // namespace velmora::rpc

namespace velmora::rdma {

class CompletionHandler;
class QueuePair;
class QueuePairRepository;
class VerbsContexts;

class QueuePairClient final : public rpc::RpcClient, public QueuePairTransportOwner {
 public:
  static constexpr int32_t kCheckIntervalS = 1;
  static constexpr int32_t kIdleTimeoutS = 600;
  static constexpr int64_t kConnectTimeoutS = 10;
  static constexpr int32_t kRequestsPerSend = 8;

  // The three pointers outlive the client; `set_up` (may be null) is kept
  // alive as long as the client.
  QueuePairClient(VerbsContexts* verbs_contexts, CompletionHandler* completion_handler,
                  QueuePairRepository* queue_pair_repository,
                  std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor,
                  std::shared_ptr<void> set_up = nullptr);
  // Fatal while connections remain (Stop first when requests were sent).
  ~QueuePairClient() override;
  QueuePairClient(const QueuePairClient&) = delete;
  QueuePairClient& operator=(const QueuePairClient&) = delete;

  // rpc::RpcClient.
  void SendRequest(std::shared_ptr<rpc::ClientRequest> request) override;
  std::shared_ptr<rpc::RpcTargetConnectionPool> GetTargetConnectionPool(
      const rpc::TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  std::shared_ptr<rpc::EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(std::string_view host, uint16_t port) override;
  void Start() override;
  void Stop() override;

  // QueuePairTransportOwner.
  RpcChannelFactory* channel_factory() const override { return channel_factory_; }

  // One run of the periodic check (the timer's work, which reschedules it
  // when this returns true; tests call it).  False once Stop has begun.
  bool RunPeriodicChecks();

  int64_t connection_count() const { return connection_by_target_.Size(); }
  size_t closing_connection_count();
  // The connection of a key, or null.
  std::shared_ptr<rpc::ConnectionHandle> GetConnection(const rpc::ConnectionKey& key) const;

 private:
  struct Connection {
    std::shared_ptr<rpc::ConnectionHandle> handle;
    std::shared_ptr<QueuePair> queue_pair;
  };
  // The client's queue pairs not yet destroyed; shared with their
  // destructors' callbacks.
  struct LiveQueuePairs {
    Mutex mutex;
    ConditionVariable destroyed;
    int64_t count GUARDED_BY(mutex) = 0;
  };

  bool RegisterUser();
  void UnregisterUser();
  void MaybeCreateConnection(const rpc::ConnectionKey& key, Connection* connection);
  void RemoveConnectionFromQueuePairRepository(const Connection& connection);
  bool MaybeCloseIdleConnection(Connection* connection, int64_t threshold_ns);
  void RemoveClosedConnections();
  void CloseAllAndWait();
  void WaitUntilQueuePairsAreDestroyed();

  VerbsContexts* const verbs_contexts_;
  CompletionHandler* const completion_handler_;
  QueuePairRepository* const queue_pair_repository_;
  const std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor_;
  const std::shared_ptr<void> set_up_;
  std::shared_ptr<RegisteredTimer> periodic_checks_timer_;
  RpcChannelFactory* channel_factory_ = nullptr;
  ConcurrentHashmap<rpc::ConnectionKey, Connection> connection_by_target_;
  Mutex closing_connections_mutex_;
  std::vector<Connection> closing_connections_ GUARDED_BY(closing_connections_mutex_);
  mutable ReaderWriterMutex closing_mutex_;
  bool closing_ GUARDED_BY(closing_mutex_) = false;
  std::atomic<int32_t> num_users_{1};
  Semaphore stop_semaphore_{0};
  const std::shared_ptr<LiveQueuePairs> live_queue_pairs_ = std::make_shared<LiveQueuePairs>();
};

}  // namespace velmora::rdma
