/*
 * Sends RPC requests over RDMA connections kept one per connection key, and retires those
 * connections when they sit idle or the client stops. SendRequest finds or fills the key's map
 * entry under the map's lock, then sends through its own copy of the handle. The periodic check
 * moves idle connections from the map to closing_connections_, and drops them from there once
 * fully closed. Two counts drive the shutdown: num_users_ covers the client and its connections,
 * live_queue_pairs_ the queue pairs not yet destroyed. Stop cancels the timer, sets closing_,
 * waits for the first count to reach zero, releases the connections, then waits for the second.
 */
#include "rdma/queue_pair_client.h"

#include <algorithm>
#include <utility>

#include "base/system.h"
#include "net/client_request.h"
#include "net/connection_handle.h"
#include "net/endpoint_monitor.h"
#include "net/ip_address.h"
#include "pbrpc/RPC.pb.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"
#include "threads/concurrent_hashmap-inl.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

// Scales the map's stripes with the machine: 8 CPUs give 160, while 64 would give 1280 and are
// held to 1024. A CPU count below one is taken as one, so there are at least 20.
int64_t ClientStripeCount() { return std::min<int64_t>(20 * std::max(1, GetNumberOfCpus()), 1024); }

}  // namespace

QueuePairClient::QueuePairClient(VerbsContexts* verbs_contexts,
                                 CompletionHandler* completion_handler,
                                 QueuePairRepository* queue_pair_repository,
                                 std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor,
                                 std::shared_ptr<void> set_up)
    : verbs_contexts_(verbs_contexts),
      completion_handler_(completion_handler),
      queue_pair_repository_(queue_pair_repository),
      endpoint_monitor_(std::move(endpoint_monitor)),
      set_up_(std::move(set_up)),
      periodic_checks_timer_(std::make_shared<RegisteredTimer>(
          "QueuePairClient::RunPeriodicChecks",
          [this] {
            if (RunPeriodicChecks()) {
              periodic_checks_timer_->Reschedule(int64_t{kCheckIntervalS} * kSecondsInMilliseconds);
            }
          },
          /*non_blocking=*/true)),
      connection_by_target_(ClientStripeCount()) {}

QueuePairClient::~QueuePairClient() {
  // The timer's callback holds a bare `this`, so it has to be cancelled before any member goes
  // away.
  periodic_checks_timer_->Cancel();
  // A request refused after Stop leaves an entry without a connection
  // behind: that one may go; a live connection may not.
  int64_t live = 0;
  connection_by_target_.Iterate([&live](const Connection* connection, const rpc::ConnectionKey&) {
    live += connection->handle != nullptr ? 1 : 0;
  });
  CHECK(live == 0) << "connection_by_target_.empty()";
  connection_by_target_.Clear();
  {
    MutexLock lock(&closing_connections_mutex_);
    CHECK(closing_connections_.empty());
  }
  CHECK(queue_pair_repository_->empty());
}

std::shared_ptr<rpc::RpcTargetConnectionPool> QueuePairClient::GetTargetConnectionPool(
    const rpc::TargetDescriptor& /*target*/) {
  return nullptr;
}

void QueuePairClient::SetRpcChannelFactory(RpcChannelFactory* factory) {
  CHECK(factory != nullptr);
  CHECK(channel_factory_ == nullptr);
  channel_factory_ = factory;
}

std::shared_ptr<rpc::EndpointMonitor> QueuePairClient::GetEndpointMonitor() {
  return endpoint_monitor_;
}

// Without a monitor no endpoint is ever reported dead.
bool QueuePairClient::IsEndpointDead(std::string_view host, uint16_t port) {
  return endpoint_monitor_ != nullptr && endpoint_monitor_->IsDead(std::string(host), port);
}

void QueuePairClient::Start() {
  CHECK(channel_factory_ != nullptr) << "Call SetRpcChannelFactory() before calling Start()!";
  GetDefaultTimer()->ScheduleWithJitter(periodic_checks_timer_,
                                        int64_t{kCheckIntervalS} * kSecondsInMilliseconds);
}

void QueuePairClient::SendRequest(std::shared_ptr<rpc::ClientRequest> request) {
  const rpc::ConnectionKey& key = request->connection_key();
  CHECK(key.target_descriptor().use_rdma()) << "target_desc.use_rdma()";
  // This copy shares the handle with the map entry, so the send can happen after the update
  // callback has returned. It also raises the handle's use count above one, which keeps the idle
  // check from closing the connection before the request is on it.
  Connection connection;
  connection_by_target_.CreateAndOrUpdateAndCopy(
      key,
      [this, &key](Connection* value, bool /*created*/) { MaybeCreateConnection(key, value); },
      &connection);
  if (connection.handle != nullptr) {
    connection.handle->SendRequest(std::move(request));
    return;
  }
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(pbrpc::NETWORK_ERROR);
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message("Could not connect to " + key.target_descriptor().ToString());
  // Runs on the caller's thread before SendRequest returns. `key` refers into the request, which
  // is still held here because only the successful branch moves it away.
  request->callback()->OnError(error, false, false);
}

void QueuePairClient::MaybeCreateConnection(const rpc::ConnectionKey& key,
                                            Connection* connection) {
  // Tests the handle rather than whether the entry is new: a failed attempt leaves an entry
  // without a handle, and the key's next request tries again.
  if (connection->handle != nullptr) return;
  // From here the connection counts as a user. Each way out must give that back once: the failure
  // path below directly, a created connection through the callback passed to its handle. A missed
  // one would leave Stop waiting on its semaphore.
  if (!RegisterUser()) {
    LOG(WARNING) << "not creating connection on client that is currently closing";
    return;
  }
  const rpc::TargetDescriptor& target = key.target_descriptor();
  const ContextId context_id = verbs_contexts_->GetContextIdForAddress(IpAddress(target.host()));
  VerbsContext* context = verbs_contexts_->GetContext(context_id);
  std::shared_ptr<QueuePair> queue_pair =
      QueuePair::CreateForClient(context, completion_handler_->GetCompletionQueue(context_id),
                                 target.rpc_target(), key.is_fifo(), target.qos_settings());
  if (queue_pair == nullptr) {
    LOG(ERROR) << "Could not create Queue Pair";
    UnregisterUser();
    return;
  }
  {
    // Counted before the callback is installed, so the decrement cannot come first. The callback
    // captures the shared counter, not the client: Stop may return as soon as the count is zero,
    // and the mutex must outlive the callback that is still unlocking it.
    MutexLock lock(&live_queue_pairs_->mutex);
    ++live_queue_pairs_->count;
  }
  queue_pair->SetDestroyedCallback([live = live_queue_pairs_] {
    MutexLock lock(&live->mutex);
    --live->count;
    live->destroyed.NotifyAll();
  });
  auto transport = std::make_unique<QueuePairTransport>(this, queue_pair, key);
  std::shared_ptr<rpc::ConnectionHandle> handle = rpc::ConnectionHandle::Create(
      target, endpoint_monitor_, std::move(transport), kConnectTimeoutS, kRequestsPerSend,
      /*complete_inline=*/false, /*client=*/nullptr, [this] { UnregisterUser(); });
  connection->handle = handle;
  connection->queue_pair = queue_pair;
  // In the repository before anything is posted on it.
  queue_pair_repository_->Add(queue_pair);
  handle->Connect();
}

// The repository is keyed by context and queue pair number, both read from the queue pair, so this
// has to run while the connection still holds it.
void QueuePairClient::RemoveConnectionFromQueuePairRepository(const Connection& connection) {
  CHECK(connection.queue_pair != nullptr) << "transport != nullptr: " << *connection.handle;
  queue_pair_repository_->Remove(connection.queue_pair->verbs_context_id(),
                                 connection.queue_pair->GetQpNum());
}

// The reader lock spans both the test and the increment. Stop sets closing_ under the writer lock,
// so a registration is either counted before Stop starts waiting or refused. The previous count is
// at least one because the client's own user is given up only after closing_ is set.
bool QueuePairClient::RegisterUser() {
  ReaderLock lock(&closing_mutex_);
  if (closing_) return false;
  const int32_t previous_num_users = num_users_.fetch_add(1);
  CHECK(previous_num_users > 0) << "previous_num_users_ > 0";
  return true;
}

// Whoever brings the count to zero wakes Stop. With two connections the count is 3: Stop takes it
// to 2, the two closes to 1 and 0, and the last one posts. Since nobody can register once closing_
// is set, zero is reached once.
void QueuePairClient::UnregisterUser() {
  const int32_t previous_num_users = num_users_.fetch_sub(1);
  CHECK(previous_num_users >= 1) << "previous_num_users >= 1";
  if (previous_num_users == 1) {
    ReaderLock lock(&closing_mutex_);
    CHECK(closing_) << "closing_";
    stop_semaphore_.Post();
  }
}

// Returning true drops the map entry. An entry without a handle goes at once; a use count above
// one means someone else, perhaps a sender, holds the handle, so the connection stays. An idle one
// is moved to closing_connections_, which keeps its handle and queue pair alive until the close
// completes.
bool QueuePairClient::MaybeCloseIdleConnection(Connection* connection, int64_t threshold_ns) {
  if (connection->handle == nullptr) return true;
  if (connection->handle.use_count() > 1) return false;
  if (!connection->handle->IsIdleSince(threshold_ns)) return false;
  connection->handle->CloseIfInactive();
  MutexLock lock(&closing_connections_mutex_);
  closing_connections_.push_back(std::move(*connection));
  return true;
}

bool QueuePairClient::RunPeriodicChecks() {
  {
    ReaderLock lock(&closing_mutex_);
    // Stop owns the lists now.
    if (closing_) return false;
  }
  // With the clock at 1000 s the threshold is 400 s. The 64-bit cast matters: 600 times a billion
  // does not fit in 32 bits.
  const int64_t threshold_ns =
      GetClock()->SteadyCoarseNowNs() - int64_t{kIdleTimeoutS} * 1'000'000'000;
  connection_by_target_.IterateAndMaybeErase(
      [this, threshold_ns](Connection* connection, const rpc::ConnectionKey& /*key*/) {
        return MaybeCloseIdleConnection(connection, threshold_ns);
      });
  int64_t offset = 0;
  for (;;) {
    // The bucket holds copies of the connections, so the handles stay valid during the checks even
    // if their entries change.
    const std::vector<std::pair<rpc::ConnectionKey, Connection>> bucket =
        connection_by_target_.GetNextNonEmptyBucketList(&offset);
    if (bucket.empty()) break;
    for (const auto& [key, connection] : bucket) {
      if (connection.handle == nullptr) continue;
      connection.handle->CheckKeepAlive();
      connection.handle->CheckRequestTimeouts();
    }
    ++offset;
  }
  RemoveClosedConnections();
  return true;
}

void QueuePairClient::RemoveClosedConnections() {
  std::vector<Connection> closed;
  {
    MutexLock lock(&closing_connections_mutex_);
    // Removes by moving the last element into the gap, so `i` stays put to test the newcomer: from
    // [A, B, C] with A closed, the list becomes [C, B] and C is looked at next.
    for (size_t i = 0; i < closing_connections_.size();) {
      if (closing_connections_[i].handle->IsFullyClosed()) {
        closed.push_back(std::move(closing_connections_[i]));
        closing_connections_[i] = std::move(closing_connections_.back());
        closing_connections_.pop_back();
      } else {
        ++i;
      }
    }
  }
  // Done after the mutex is released; the queue pairs are let go when `closed` leaves scope, after
  // their removal from the repository.
  for (const Connection& connection : closed) RemoveConnectionFromQueuePairRepository(connection);
}

size_t QueuePairClient::closing_connection_count() {
  MutexLock lock(&closing_connections_mutex_);
  return closing_connections_.size();
}

std::shared_ptr<rpc::ConnectionHandle> QueuePairClient::GetConnection(
    const rpc::ConnectionKey& key) const {
  // The returned share counts as a use: while the caller keeps it, the idle check leaves the
  // connection open.
  return connection_by_target_.Get(key).handle;
}

void QueuePairClient::CloseAllAndWait() {
  // Closed outside the map's locks: a close may complete at once.
  std::vector<std::shared_ptr<rpc::ConnectionHandle>> handles;
  connection_by_target_.Iterate([&handles](const Connection* connection,
                                           const rpc::ConnectionKey& /*key*/) {
    if (connection->handle != nullptr) handles.push_back(connection->handle);
  });
  // Connections already in closing_connections_ are not closed again, but they still count as
  // users, so the wait below covers them too.
  for (const std::shared_ptr<rpc::ConnectionHandle>& handle : handles) {
    handle->Close(pbrpc::NETWORK_ERROR, "QueuePairClient was stopped");
  }
  handles.clear();
  LOG(INFO) << "QueuePairClient waiting for stop semaphore";
  stop_semaphore_.Wait();
  LOG(INFO) << "QueuePairClient got stop semaphore";
}

void QueuePairClient::Stop() {
  // Waits for a run in progress, which then finds the timer unscheduled.
  periodic_checks_timer_->Cancel();
  {
    WriterLock lock(&closing_mutex_);
    // A repeated call ends here, so the client's own user is given up just once.
    if (closing_) return;
    closing_ = true;
  }
  // Must follow the release of the writer lock: with no connections open this takes the count to
  // zero and locks closing_mutex_ again as a reader.
  UnregisterUser();
  CloseAllAndWait();
  {
    // The vector lives in its own scope so that its shares are gone before the wait for the queue
    // pairs, which would otherwise never end.
    std::vector<Connection> connections;
    connection_by_target_.Iterate([&connections](const Connection* connection,
                                                 const rpc::ConnectionKey& /*key*/) {
      if (connection->handle != nullptr) connections.push_back(*connection);
    });
    {
      MutexLock lock(&closing_connections_mutex_);
      for (Connection& connection : closing_connections_) connections.push_back(std::move(connection));
      closing_connections_.clear();
    }
    for (const Connection& connection : connections) RemoveConnectionFromQueuePairRepository(connection);
    connection_by_target_.Clear();
  }
  WaitUntilQueuePairsAreDestroyed();
}

void QueuePairClient::WaitUntilQueuePairsAreDestroyed() {
  // Every connection has closed and the client holds none of them: what
  // still holds a queue pair (a connect answer or a completion being
  // handled on another thread) lets go of it when that returns.
  constexpr int64_t kReportIntervalMs = 10'000;
  MutexLock lock(&live_queue_pairs_->mutex);
  if (live_queue_pairs_->count == 0) return;
  LOG(INFO) << "QueuePairClient waiting for " << live_queue_pairs_->count
            << " queue pair(s) held elsewhere to be destroyed";
  while (live_queue_pairs_->count > 0) {
    // The interval only paces the warning; the wait itself has no limit. The count is read again
    // so that a queue pair destroyed just as the time ran out causes no warning.
    if (!live_queue_pairs_->destroyed.WaitForMilliseconds(&lock, kReportIntervalMs) &&
        live_queue_pairs_->count > 0) {
      LOG(WARNING) << "QueuePairClient still waiting for " << live_queue_pairs_->count
                   << " closed queue pair(s) to be destroyed";
    }
  }
}

}  // namespace velmora::rdma
