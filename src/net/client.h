#pragma once

// Client: the single-thread network client.  One I/O thread of its own
// (named after the client, "V-rpc-wrk" by default) runs one asio I/O context
// with one ClientConnection per connection key (target, priority, FIFO flag
// and whether the target must be encrypted), a queue that moves requests
// from the callers' threads onto that thread, and a periodic check of the
// connections (deadlines, cancellations, silence, idle connections,
// responses that arrived on another connection of the same multi-client).
// MultiClient owns several and spreads requests over them.
//
// A request's deadline counts from the moment the I/O thread takes it.  A
// request for a target that must be encrypted fails with ACCESS_DENIED when
// the client's TLS set-up cannot encrypt (see RefuseUnencryptableTarget).
//
// Lifecycle: created stopped; Start once; Stop (from any thread but the
// client's own) fails what is still queued with CANCELLED, closes every
// connection with CANCELLED and joins the thread.  Destroy only a client that
// was stopped or never started.
//
// A request for a plain connection that is connected, with nothing posted
// before it, is queued on the connection by the caller
// (ClientConnection::Submit): the caller that finds nobody writing writes
// it, with whatever else is queued, on its own thread (under the I/O mutex,
// which its one non-blocking gathering send runs without; when the mutex
// is busy, the I/O thread writes instead); a caller that finds a write
// running only queues.
// Every other request is posted to the I/O thread.  Nothing completes a request inside SendRequest: refusals and
// failures happen on the I/O thread.  A caller that then waits for its
// answer (RpcControl::Wait) may read the connection itself, on its own
// thread (ClientConnection::ReadForWaiter).
//
// Thread safety: SendRequest, IsEndpointDead and RefreshLoad from any
// thread; Start and Stop by one owner, in sequence.  The I/O mutex
// serialises everything the connections do: every handler of the I/O thread
// holds it, and a caller that writes itself holds it while it hands its
// request over.  Request callbacks run on the I/O thread under the I/O
// mutex and no other lock of the client.  Lock order: the I/O mutex before
// the client's other locks.
//
// asio is only declared here.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "net/rpc_client.h"
#include "net/target_descriptor.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace velmora {
class HistogramMetric;
}  // namespace velmora

namespace velmora::rpc {

class ClientConnection;
class MultiClient;
class SSLOptions;

class Client : public RpcClient {
 public:
  static constexpr const char* kDefaultThreadName = "V-rpc-wrk";

  // Times in seconds.  `connect_timeout_s` bounds each connect attempt and
  // caps the reconnect back-off; `check_period_s` is the period of the
  // connection check; `linger_timeout_s` closes connections idle that long.
  // `multi_client` (not owned) may be null.
  Client(int32_t connect_timeout_s, int32_t check_period_s, int32_t linger_timeout_s,
         std::shared_ptr<SSLOptions> ssl_options, std::string name,
         std::shared_ptr<EndpointMonitor> endpoint_monitor, MultiClient* multi_client);
  Client(int32_t connect_timeout_s, int32_t check_period_s, int32_t linger_timeout_s,
         std::shared_ptr<SSLOptions> ssl_options, std::shared_ptr<EndpointMonitor> endpoint_monitor,
         MultiClient* multi_client);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // RpcClient.
  void SendRequest(std::shared_ptr<ClientRequest> request) override;
  // Always empty: this client keeps no per-target pools.
  std::shared_ptr<RpcTargetConnectionPool> GetTargetConnectionPool(
      const TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  // Not provided (fatal): the monitor is reached through the multi-client.
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(std::string_view host, uint16_t port) override;
  // Throws the system error "thread" when the thread cannot be created; the
  // client then stays stopped and a later Stop returns at once.
  void Start() override;
  void Stop() override;

  // From the connections, on the I/O thread: a response whose call id the
  // connection does not know, and a request of a connection that another
  // connection had received.  Handed to the multi-client's registry; without
  // a multi-client nobody can claim the response, which counts as unknown.
  void RegisterUnknownResponse(uint32_t call_id, std::string received_on,
                               std::string received_on_details, std::string response);
  void FoundUnknownResponse(const ClientRequest& request, const std::string& sent_on,
                            const std::string& sent_on_details);
  // From a connection that closed with requests its callers had queued on
  // it: they go first, the posted way (a new connection, or aborted when
  // the client stops).
  void RequeueRequests(std::vector<std::shared_ptr<ClientRequest>> requests);

  // Recomputes load_percent() from the connections' utilization and adds
  // each connection's load to "/rpc/connection_load".
  void RefreshLoad();
  int32_t load_percent() const { return load_percent_.load(); }

  const std::string& name() const { return name_; }
  // "/rpc/connection_load", which RefreshLoad fills and the multi-client
  // resets before each refresh.
  static HistogramMetric* ConnectionLoadHistogram();
  // Connections in the target map, for tests and the load.
  size_t connection_count();
  // Connections whose reader role a waiting caller holds, for tests.
  size_t reading_callers();
  // Connections whose read waits for a caller's send to end, for tests.
  size_t reads_left_to_senders();
  // Requests queued by callers on their connections and not yet taken,
  // and connections whose send queue somebody is responsible for (tests).
  size_t submitted_requests();
  size_t sending_connections();

 private:
  struct ConnectionMapKey {
    ConnectionKey key;
    // Part of the identity: a request for an encrypted target never shares
    // a connection with one that may travel in the clear.
    bool traffic_encryption;
    bool operator==(const ConnectionMapKey&) const = default;
  };
  // A request's key by reference: looked up without copying its texts.
  struct ConnectionMapKeyRef {
    const ConnectionKey& key;
    bool traffic_encryption;
  };
  struct ConnectionMapKeyHash {
    using is_transparent = void;
    size_t operator()(const ConnectionMapKey& k) const {
      return k.key.Hash() * 2 + (k.traffic_encryption ? 1 : 0);
    }
    size_t operator()(const ConnectionMapKeyRef& k) const {
      return k.key.Hash() * 2 + (k.traffic_encryption ? 1 : 0);
    }
  };
  struct ConnectionMapKeyEqual {
    using is_transparent = void;
    bool operator()(const ConnectionMapKey& a, const ConnectionMapKey& b) const { return a == b; }
    bool operator()(const ConnectionMapKeyRef& a, const ConnectionMapKey& b) const {
      return a.traffic_encryption == b.traffic_encryption && a.key == b.key;
    }
    bool operator()(const ConnectionMapKey& a, const ConnectionMapKeyRef& b) const {
      return (*this)(b, a);
    }
  };
  using ConnectionMap = std::unordered_map<ConnectionMapKey, std::shared_ptr<ClientConnection>,
                                           ConnectionMapKeyHash, ConnectionMapKeyEqual>;
  struct IoState;

  void Run();
  // Queues `request` on its connection when that keeps the order of
  // requests and completes nothing here, and writes it (with whatever is
  // queued) when nobody else is writing; false (and `request` untouched)
  // otherwise.
  bool SubmitToConnection(std::shared_ptr<ClientRequest>& request);
  // The I/O thread writes what was submitted to `connection` (a submitter
  // that found the I/O mutex busy).  Out of line: the post's code is long
  // and a caller seldom needs it.
  [[gnu::noinline]] void PostSubmitted(std::shared_ptr<ClientConnection> connection);
  void SendInternalRequests();
  void HandleRequest(std::shared_ptr<ClientRequest> request);
  void ArmCheckTimer();
  void CheckConnections();
  void CheckConnectionsOnce();
  void ShutdownConnections();
  void AbortQueuedRequests();
  void UpdateMaySubmit() REQUIRES(requests_mutex_) {
    may_submit_.store(!stopped_ && requests_.empty(), std::memory_order_release);
  }

  MultiClient* const multi_client_;
  std::unique_ptr<std::thread> thread_;
  bool thread_joined_ = false;
  const std::unique_ptr<IoState> io_;

  Mutex io_mutex_;
  Mutex connections_mutex_;
  // Changed only on the I/O thread, under the lock; read there without it.
  ConnectionMap connections_ GUARDED_BY(connections_mutex_);
  std::vector<std::shared_ptr<ClientConnection>> closing_connections_
      GUARDED_BY(connections_mutex_);

  Mutex requests_mutex_;
  std::deque<std::shared_ptr<ClientRequest>> requests_ GUARDED_BY(requests_mutex_);
  bool stopped_ GUARDED_BY(requests_mutex_) = true;
  // !stopped_ && requests_.empty(), stored under requests_mutex_ with every
  // change of either, so that a caller's submission reads it without the
  // lock (as before, a post that comes after the read may follow it).
  std::atomic<bool> may_submit_{false};
  // I/O thread only.
  bool shutting_down_ = false;

  const int64_t check_period_ns_;
  const int64_t connect_timeout_ns_;
  const int64_t linger_timeout_ns_;
  const std::shared_ptr<SSLOptions> ssl_options_;
  ReferenceCount start_references_;
  const std::string name_;
  std::atomic<int32_t> load_percent_{0};
  std::shared_ptr<EndpointMonitor> endpoint_monitor_;
};

}  // namespace velmora::rpc
