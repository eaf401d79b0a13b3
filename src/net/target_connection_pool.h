#pragma once

// TargetConnectionPool: the connections of the multi-core client to one
// target, as many as the load needs.  A request goes to the newest
// connection of its priority that is not busy (fewer than 100 requests
// outstanding); when every one is busy, or the priority has none, the pool
// opens another.  Connections of different priorities are never shared.
//
// ConnectionRepository: the client's map from target to pool.  It refuses
// targets that require encryption when the client has no TLS set-up, runs
// the periodic maintenance (idle close, keep-alive and time-out checks,
// removal of closed connections and of empty pools), finds the connection
// that sent a request whose response arrived on another one, and stops
// everything at shutdown.  Pools are keyed by the target descriptor and its
// encryption flag, so that a request for an encrypted target never travels
// on a connection made for a plaintext descriptor of the same target.
//
// Users: a pool counts itself and every connection it opened that has not
// reported its close; Stop gives up the pool's own user and returns once
// every connection has closed.  A stopped pool opens nothing: a request
// sent to it directly fails with NETWORK_ERROR, and the repository hands a
// request that meets a pool stopped by a periodic check to a fresh pool.
//
// Locks: a pool's mutex_ guards its connection lists and stopped flag and is
// held only while they are read or changed; the repository's map stripes
// only while the map is read or changed.  Everything that may complete a
// request (a connection's SendRequest, Close and checks, a cancel search)
// runs on copies taken under those locks, after they are released, so a
// completion may send its next request on the same pool at once.
//
// Thread safety: every operation may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "net/rpc_target_connection_pool.h"
#include "net/target_descriptor.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "threads/semaphore.h"

namespace velmora::rpc {

class ClientRequest;
class TargetConnection;
class TargetConnectionFactory;

class TargetConnectionPool : public RpcTargetConnectionPool {
 public:
  TargetConnectionPool(TargetDescriptor target, std::shared_ptr<TargetConnectionFactory> factory);
  // The pool must be stopped (fatal otherwise).
  ~TargetConnectionPool() override;
  TargetConnectionPool(const TargetConnectionPool&) = delete;
  TargetConnectionPool& operator=(const TargetConnectionPool&) = delete;

  // The direct path of the RPC channel: refuses a target that requires
  // encryption without a TLS set-up (ACCESS_DENIED) and fails the request
  // with NETWORK_ERROR when the pool is stopped.
  void SendRequest(std::shared_ptr<ClientRequest> request) override;
  // Sends unless the pool is stopped; false (the request untouched) then.
  bool TrySendRequest(std::shared_ptr<ClientRequest>& request);
  // The connection for a request of `priority`, opened when needed; null
  // when the pool is stopped.
  std::shared_ptr<TargetConnection> GetConnection(int32_t priority);

  void RegisterUser();
  void UnregisterUser();

  // Closes connections unused since `idle_cutoff_ns` (steady), checks the
  // others' keep-alives and time-outs and drops the closed ones nobody else
  // holds.  True when no connection was left and the pool stopped.
  bool RunPeriodicChecks(int64_t idle_cutoff_ns);
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& details, const std::string& response);
  // Whether one of its connections holds `call_id`.
  bool HoldsRequest(uint32_t call_id);
  // Closes every connection and waits until each has closed.  Idempotent.
  void Stop();

  bool stopped();
  int64_t connection_count();
  const TargetDescriptor& target() const { return target_; }

 private:
  using Connections = std::vector<std::shared_ptr<TargetConnection>>;

  Connections AllConnections() REQUIRES(mutex_);
  int64_t CountConnections() REQUIRES(mutex_);
  // Moves the pool's sample in "/rpc/connections_per_service" to `count`
  // (none for 0).
  void RecordConnectionCount(int64_t count) REQUIRES(mutex_);
  // The stop after `stopped_` was set: gives up the pool's own user, closes
  // `connections`, waits for their closes and forgets them.
  void FinishStop(const Connections& connections);

  const TargetDescriptor target_;
  const std::shared_ptr<TargetConnectionFactory> connection_factory_;
  Mutex mutex_;
  // By priority; the newest connection last.
  std::unordered_map<int32_t, Connections> connections_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
  int64_t recorded_count_ GUARDED_BY(mutex_) = 0;
  std::atomic<int32_t> num_users_{1};
  Semaphore no_users_left_{0};
};

class ConnectionRepository {
 public:
  // `linger_timeout_s`: seconds without use after which an idle connection
  // is closed.
  ConnectionRepository(int32_t linger_timeout_s, std::shared_ptr<TargetConnectionFactory> factory);
  ~ConnectionRepository();
  ConnectionRepository(const ConnectionRepository&) = delete;
  ConnectionRepository& operator=(const ConnectionRepository&) = delete;

  void SendRequest(std::shared_ptr<ClientRequest> request);
  // The pool of `target` (and its encryption flag), created on first use.
  std::shared_ptr<TargetConnectionPool> GetOrCreatePool(const TargetDescriptor& target);
  void RunPeriodicChecks();
  // Whether a connection of any pool held `call_id` (it then resets).
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& details, const std::string& response);
  // Whether a connection of any pool holds `call_id`.
  bool HoldsRequest(uint32_t call_id);
  // Stops every pool; they stay in the map, stopped, and later requests
  // fail with NETWORK_ERROR.
  void Stop();

  int64_t pool_count() const { return pools_.Size(); }

 private:
  // Refers to a descriptor instead of copying it: a lookup's key to the
  // request's, a stored key to its own pool's (which lives as long as the
  // entry), so that sending copies no descriptor.
  struct PoolKey {
    const TargetDescriptor* target = nullptr;
    bool traffic_encryption = false;
    friend bool operator==(const PoolKey& a, const PoolKey& b) {
      return a.traffic_encryption == b.traffic_encryption && *a.target == *b.target;
    }
  };
  struct PoolKeyHash {
    size_t operator()(const PoolKey& key) const {
      return key.target->Hash() * 31 + (key.traffic_encryption ? 1 : 0);
    }
  };
  using PoolPtr = std::shared_ptr<TargetConnectionPool>;

  static PoolKey KeyOf(const TargetDescriptor& target) {
    return PoolKey{&target, target.traffic_encryption()};
  }
  std::vector<std::pair<PoolKey, PoolPtr>> AllPools() const;
  // Takes `pool` out of the map unless another pool took its place.
  void ForgetPool(const PoolKey& key, const PoolPtr& pool);
  // Makes pool_list_ anew from the map, after a pool came or went.
  void RefreshPoolList() EXCLUDES(pool_list_mutex_);
  std::shared_ptr<const std::vector<PoolPtr>> PoolList() EXCLUDES(pool_list_mutex_);

  const int32_t linger_timeout_s_;
  ConcurrentHashmap<PoolKey, PoolPtr, PoolKeyHash> pools_;
  // The pools as a list, for the questions asked of every connection on a
  // data path (an unknown response): walking the map takes every one of its
  // lock stripes.  Pools come and go rarely; the list is made anew then.
  Mutex pool_list_mutex_;
  std::shared_ptr<const std::vector<PoolPtr>> pool_list_ GUARDED_BY(pool_list_mutex_) =
      std::make_shared<const std::vector<PoolPtr>>();
  const std::shared_ptr<TargetConnectionFactory> connection_factory_;
  std::atomic<bool> stopped_{false};
};

// Fails `request` with ACCESS_DENIED when its target requires encryption
// and `has_tls_setup` is false; returns whether it did.
bool RefuseUnencryptableRequest(const std::shared_ptr<ClientRequest>& request, bool has_tls_setup);

}  // namespace velmora::rpc
