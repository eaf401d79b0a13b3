/*
 * Spreads requests over pooled connections, with one pool per target and, inside a pool, one list
 * of connections per priority. A request passes from the repository's map to a pool, then to a
 * connection that isn't busy or to a new one. Periodic checks drop closed connections, close idle
 * ones and stop a pool that has none left, which the repository then forgets. A pool's mutex
 * covers its lists and its stopped flag, and is released before calls that may complete requests.
 * Stopping waits on a user count until every connection has reported its close.
 */
#include "net/target_connection_pool.h"

#include <algorithm>
#include <utility>

#include "base/system.h"
#include "metrics/histogram_metric.h"
#include "net/client_request.h"
#include "net/rpc_client_metrics.h"
#include "net/target_connection.h"
#include "pbrpc/RPC.pb.h"
#include "threads/concurrent_hashmap-inl.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// One bound for each size from 1 to 30, so pools in that range are told apart exactly.
std::vector<int64_t> PoolSizeBounds() {
  std::vector<int64_t> bounds;
  for (int64_t i = 1; i <= 30; ++i) bounds.push_back(i);
  return bounds;
}

HistogramMetric connections_per_service("/rpc/connections_per_service",
                                        "Number of connections used per service", kMetricUnitNone,
                                        PoolSizeBounds());

// Lock count for the pool map, growing with the CPUs up to a cap: 8 CPUs give 160 and 51 give
// 1020, while 52 or more give 1024. The floor of 1 keeps the result positive if the CPU count
// comes back as zero or less.
int64_t PoolMapLocks() {
  const int64_t cpus = std::max(1, GetNumberOfCpus());
  return cpus >= 52 ? 1024 : 20 * cpus;
}

// Runs the request's callback on the calling thread before returning, so callers must not hold a
// lock that the callback could need.
void FailPoolRequest(const std::shared_ptr<ClientRequest>& request, pbrpc::ErrorType type,
                     const std::string& text) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message(text);
  request->callback()->OnError(error, false, false);
}

std::string StoppedPoolText(const TargetDescriptor& target) {
  return "Connection pool of " + target.ToString() + " is stopped";
}

}  // namespace

// True means the request has already been completed with ACCESS_DENIED, and the caller must
// neither send it nor fail it again.
bool RefuseUnencryptableRequest(const std::shared_ptr<ClientRequest>& request,
                                TargetConnectionFactory* factory) {
  const std::string refusal = factory->RefuseUnencryptableTarget(request->target_descriptor());
  if (refusal.empty()) return false;
  FailPoolRequest(request, pbrpc::ACCESS_DENIED, refusal);
  return true;
}

// TargetConnectionPool.

TargetConnectionPool::TargetConnectionPool(TargetDescriptor target,
                                           std::shared_ptr<TargetConnectionFactory> factory)
    : target_(std::move(target)), connection_factory_(std::move(factory)) {}

// The count reaches zero only after FinishStop has given up the pool's own share and each
// connection has run its on-close callback. Those callbacks hold a bare pointer to the pool, so
// destroying it earlier would leave them dangling.
TargetConnectionPool::~TargetConnectionPool() {
  CHECK(num_users_.load() == 0) << "TargetConnectionPool needs to be stopped before being deleted";
}

void TargetConnectionPool::SendRequest(std::shared_ptr<ClientRequest> request) {
  // The channel may send here directly: the encryption rule holds on this
  // path too.
  if (RefuseUnencryptableRequest(request, connection_factory_.get())) return;
  if (!TrySendRequest(request)) {
    FailPoolRequest(request, pbrpc::NETWORK_ERROR, StoppedPoolText(target_));
  }
}

// Takes the request by reference and moves from it only once a connection is found. On false the
// caller still owns it and can try another pool or fail it.
bool TargetConnectionPool::TrySendRequest(std::shared_ptr<ClientRequest>& request) {
  request->AddTraceEvent("TargetConnectionPool::sendRequest");
  const std::shared_ptr<TargetConnection> connection = GetConnection(request->priority());
  if (connection == nullptr) return false;
  connection->SendRequest(std::move(request));
  return true;
}

// Returns null once the pool is stopped. Otherwise it searches the list of this priority from the
// newest connection back and opens another only when all of them are busy. Connections of other
// priorities are not considered.
std::shared_ptr<TargetConnection> TargetConnectionPool::GetConnection(int32_t priority) {
  MutexLock lock(&mutex_);
  if (stopped_) return nullptr;
  Connections& of_priority = connections_[priority];
  for (auto it = of_priority.rbegin(); it != of_priority.rend(); ++it) {
    if (!(*it)->IsBusy()) return *it;
  }
  // Registered before the connection exists, because its on-close callback may run as soon as it
  // is created. That callback touches only the atomic count and the semaphore, never the mutex
  // held here.
  RegisterUser();
  std::shared_ptr<TargetConnection> connection =
      connection_factory_->CreateConnection(target_, [this] { UnregisterUser(); });
  of_priority.push_back(connection);
  client_metrics::no_connections.IncrementBy(1);
  RecordConnectionCount(CountConnections());
  return connection;
}

// A previous count of zero would mean that the semaphore has already been posted and a stopping
// thread may have moved on, so no user may join after that.
void TargetConnectionPool::RegisterUser() {
  const int32_t previous_num_users = num_users_.fetch_add(1);
  CHECK(previous_num_users > 0) << previous_num_users;
}

// Only the step from 1 to 0 posts, which wakes the wait in FinishStop.
void TargetConnectionPool::UnregisterUser() {
  const int32_t previous_num_users = num_users_.fetch_sub(1);
  CHECK(previous_num_users >= 1) << previous_num_users;
  if (previous_num_users == 1) no_users_left_.Post();
}

TargetConnectionPool::Connections TargetConnectionPool::AllConnections() {
  Connections all;
  for (const auto& [priority, of_priority] : connections_) {
    all.insert(all.end(), of_priority.begin(), of_priority.end());
  }
  return all;
}

int64_t TargetConnectionPool::CountConnections() {
  int64_t count = 0;
  for (const auto& [priority, of_priority] : connections_) {
    count += static_cast<int64_t>(of_priority.size());
  }
  return count;
}

// Keeps at most one sample per pool in the shared histogram. Going from 2 connections to 3 removes
// the sample 2 and adds a 3; a pool with none has no sample. Call it with the mutex held, since it
// reads and writes the last recorded count.
void TargetConnectionPool::RecordConnectionCount(int64_t count) {
  if (count == recorded_count_) return;
  if (recorded_count_ > 0) connections_per_service.RemoveSample(recorded_count_, 1);
  if (count > 0) connections_per_service.AddSample(count, 1);
  recorded_count_ = count;
}

// Returns true when the pool is stopped, whether just now or earlier, which tells the repository
// to forget it.
bool TargetConnectionPool::RunPeriodicChecks(int64_t idle_cutoff_ns) {
  Connections checked;
  {
    MutexLock lock(&mutex_);
    if (stopped_) return true;
    int64_t removed = 0;
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connections& of_priority = it->second;
      // The pool hands out references only under the mutex held here, so a connection that only
      // the list still holds cannot be picked for a request while it is being removed.
      const auto closed =
          std::remove_if(of_priority.begin(), of_priority.end(),
                         [](const std::shared_ptr<TargetConnection>& connection) {
                           // Nobody else holds it, and it cannot change any more.
                           return connection.use_count() == 1 && connection->IsFullyClosed();
                         });
      removed += std::distance(closed, of_priority.end());
      of_priority.erase(closed, of_priority.end());
      it = of_priority.empty() ? connections_.erase(it) : std::next(it);
    }
    client_metrics::no_connections.DecrementBy(removed);
    checked = AllConnections();
    if (checked.empty()) {
      // Set under the same lock that found the pool empty, so that no request can open a
      // connection between the finding and the stop.
      stopped_ = true;
      RecordConnectionCount(0);
    } else {
      RecordConnectionCount(static_cast<int64_t>(checked.size()));
    }
  }
  // FinishStop takes the mutex itself and may block, so it runs after the scope above has released
  // it.
  if (checked.empty()) {
    FinishStop({});
    return true;
  }
  // Works on the copied list without the mutex, because these calls may complete requests on this
  // thread.
  for (const std::shared_ptr<TargetConnection>& connection : checked) {
    if (connection->IsFullyClosed()) continue;
    if (connection->IsIdleSince(idle_cutoff_ns)) {
      // Removed by a later pass, once closed and no longer held elsewhere.
      connection->CloseIfInactive();
      continue;
    }
    connection->CheckKeepAlive();
    connection->CheckRequestTimeouts();
  }
  return false;
}

bool TargetConnectionPool::MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                              const std::string& details,
                                              const std::string& response) {
  // The connections are copied under the lock and asked without it, since cancelling may run
  // request callbacks that come back to this pool.
  Connections all;
  {
    MutexLock lock(&mutex_);
    all = AllConnections();
  }
  for (const std::shared_ptr<TargetConnection>& connection : all) {
    if (connection->MaybeCancelRequest(call_id, received_on, details, response)) return true;
  }
  return false;
}

bool TargetConnectionPool::HoldsRequest(uint32_t call_id) {
  Connections all;
  {
    MutexLock lock(&mutex_);
    all = AllConnections();
  }
  for (const std::shared_ptr<TargetConnection>& connection : all) {
    if (connection->HoldsRequest(call_id)) return true;
  }
  return false;
}

// Only the call that sets the flag goes on to FinishStop, so the pool's own share of the user
// count is given up once.
void TargetConnectionPool::Stop() {
  Connections all;
  {
    MutexLock lock(&mutex_);
    if (stopped_) return;
    stopped_ = true;
    all = AllConnections();
  }
  FinishStop(all);
}

// Runs once per pool, after the stopped flag is set and without the mutex. With two open
// connections the count goes from 3 to 2 here, and the last close callback brings it to 0 and
// posts. With none, this call's own UnregisterUser posts, so the wait returns at once.
void TargetConnectionPool::FinishStop(const Connections& connections) {
  CHECK(num_users_.load() > 0) << "TargetConnectionPool has no users at Stop";
  UnregisterUser();
  for (const std::shared_ptr<TargetConnection>& connection : connections) {
    connection->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  }
  // Every connection the pool ever opened has run its on-close callback.
  no_users_left_.Wait();
  MutexLock lock(&mutex_);
  // The lists cannot have changed since the flag was set, because GetConnection and the periodic
  // checks both turn back on it. This count is therefore what the gauge still holds for the pool.
  client_metrics::no_connections.DecrementBy(CountConnections());
  RecordConnectionCount(0);
  connections_.clear();
}

bool TargetConnectionPool::stopped() {
  MutexLock lock(&mutex_);
  return stopped_;
}

int64_t TargetConnectionPool::connection_count() {
  MutexLock lock(&mutex_);
  return CountConnections();
}

// ConnectionRepository.

ConnectionRepository::ConnectionRepository(int32_t linger_timeout_s,
                                           std::shared_ptr<TargetConnectionFactory> factory)
    : linger_timeout_s_(linger_timeout_s),
      pools_(PoolMapLocks(), 1024, PoolKeyHash()),
      connection_factory_(std::move(factory)) {}

ConnectionRepository::~ConnectionRepository() { Stop(); }

void ConnectionRepository::SendRequest(std::shared_ptr<ClientRequest> request) {
  if (RefuseUnencryptableRequest(request, connection_factory_.get())) return;
  request->AddTraceEvent("MultiCoreClient::sendRequest");
  // The key refers to the request's own descriptor. It stays usable through the retries and in the
  // error text below because a failed TrySendRequest leaves the request in place.
  const PoolKey key = KeyOf(request->target_descriptor());
  // A pool that a periodic check stopped (it had no connection left) may
  // still be found once; it is forgotten and a fresh one takes its place.
  for (int attempt = 0; attempt < 3 && !stopped_.load(); ++attempt) {
    const PoolPtr pool = GetOrCreatePool(request->target_descriptor());
    if (pool->TrySendRequest(request)) return;
    ForgetPool(key, pool);
  }
  // Reached after three stopped pools in a row, or as soon as the repository itself is stopped,
  // even before a first attempt.
  FailPoolRequest(request, pbrpc::NETWORK_ERROR, StoppedPoolText(*key.target));
}

std::shared_ptr<TargetConnectionPool> ConnectionRepository::GetOrCreatePool(
    const TargetDescriptor& target) {
  PoolPtr pool;
  // The path of every request: a lookup whose callback holds one reference
  // allocates nothing.
  if (pools_.FindAndApply(KeyOf(target), [&pool](PoolPtr* value) { pool = *value; })) {
    return pool;
  }
  // The stored key refers to the new pool's own descriptor.
  auto fresh = std::make_shared<TargetConnectionPool>(target, connection_factory_);
  bool made = false;
  pools_.CreateAndOrUpdate(KeyOf(fresh->target()), [&](PoolPtr* value, bool created) {
    if (created) *value = fresh;
    pool = *value;
    made = created;
  });
  if (!made) {
    // Another thread made the pool first; this one was never used.
    fresh->Stop();
    return pool;
  }
  RefreshPoolList();
  return pool;
}

// Rebuilds the whole list from the map after a pool is added or forgotten. Lookups by call id walk
// this list, while sending goes through the map.
void ConnectionRepository::RefreshPoolList() {
  // Under the list's mutex, read after the change it follows: the last list
  // made holds every change made before it.
  MutexLock lock(&pool_list_mutex_);
  auto list = std::make_shared<std::vector<PoolPtr>>();
  for (auto& [key, pool] : AllPools()) list->push_back(std::move(pool));
  pool_list_ = std::move(list);
}

std::shared_ptr<const std::vector<ConnectionRepository::PoolPtr>> ConnectionRepository::PoolList() {
  MutexLock lock(&pool_list_mutex_);
  return pool_list_;
}

std::vector<std::pair<ConnectionRepository::PoolKey, ConnectionRepository::PoolPtr>>
ConnectionRepository::AllPools() const {
  std::vector<std::pair<PoolKey, PoolPtr>> all;
  // Copies the entries out so that callers can stop or erase pools after the iteration has ended.
  // Each copied key refers to a descriptor inside its pool, which the reference beside it keeps
  // alive.
  pools_.Iterate([&all](const PoolPtr* pool, const PoolKey& key) { all.emplace_back(key, *pool); });
  return all;
}

void ConnectionRepository::ForgetPool(const PoolKey& key, const PoolPtr& pool) {
  // Erases only if the key still maps to this very pool; a fresh one that another thread has
  // already put in its place stays.
  pools_.UpdateAndMaybeErase(key, [&pool](PoolPtr* value) { return value->get() == pool.get(); });
  RefreshPoolList();
}

void ConnectionRepository::RunPeriodicChecks() {
  // Widened to 64 bits before multiplying, since 3 seconds in nanoseconds already overflow 32
  // bits. With a linger of 60, connections unused for the last 60 seconds count as idle.
  const int64_t cutoff_ns =
      GetClock()->SteadyCoarseNowNs() - static_cast<int64_t>(linger_timeout_s_) * 1'000'000'000;
  for (const auto& [key, pool] : AllPools()) {
    // An erased pool is already stopped; it goes with its last reference.
    if (pool->RunPeriodicChecks(cutoff_ns)) ForgetPool(key, pool);
  }
}

bool ConnectionRepository::MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                              const std::string& details,
                                              const std::string& response) {
  for (const PoolPtr& pool : *PoolList()) {
    if (pool->MaybeCancelRequest(call_id, received_on, details, response)) return true;
  }
  return false;
}

bool ConnectionRepository::HoldsRequest(uint32_t call_id) {
  for (const PoolPtr& pool : *PoolList()) {
    if (pool->HoldsRequest(call_id)) return true;
  }
  return false;
}

// The flag goes up first, so that send loops stop trying new pools. Pools are then stopped one
// after another, each blocking until its connections have closed; calling this again finds them
// stopped and returns quickly.
void ConnectionRepository::Stop() {
  stopped_.store(true);
  for (const auto& [key, pool] : AllPools()) pool->Stop();
}

}  // namespace velmora::rpc
