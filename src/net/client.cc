#include "net/client.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <system_error>
#include <utility>

#include "base/exceptions.h"
#include "metrics/histogram_metric.h"
#include "net/client_connection.h"
#include "net/client_request.h"
#include "net/endpoint_monitor.h"
#include "net/multi_client.h"
#include "net/rpc_client_metrics.h"
#include "net/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "threads/alternate_signal_stack.h"
#include "threads/system.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

std::vector<int64_t> ConnectionLoadBuckets() {
  std::vector<int64_t> bounds;
  for (int64_t percent = 0; percent <= 100; percent += 10) bounds.push_back(percent);
  return bounds;
}

HistogramMetric connection_load("/rpc/connection_load",
                                "Number of connections with the given percent load",
                                kMetricUnitNone, ConnectionLoadBuckets());

constexpr int64_t kClientNsPerSecond = 1'000'000'000;

void FailClientRequest(ClientRequest& request, pbrpc::ErrorType type, const std::string& text) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message(text);
  request.callback()->OnError(error, /*complete_inline=*/false, /*from_server=*/false);
}

}  // namespace

HistogramMetric* Client::ConnectionLoadHistogram() { return &connection_load; }

struct Client::IoState {
  asio::io_context io_context{1};
  asio::steady_timer check_timer{io_context};
};

Client::Client(int32_t connect_timeout_s, int32_t check_period_s, int32_t linger_timeout_s,
               std::shared_ptr<SSLOptions> ssl_options, std::string name,
               std::shared_ptr<EndpointMonitor> endpoint_monitor, MultiClient* multi_client)
    : multi_client_(multi_client),
      io_(std::make_unique<IoState>()),
      check_period_ns_(int64_t{check_period_s} * kClientNsPerSecond),
      connect_timeout_ns_(int64_t{connect_timeout_s} * kClientNsPerSecond),
      linger_timeout_ns_(int64_t{linger_timeout_s} * kClientNsPerSecond),
      ssl_options_(std::move(ssl_options)),
      name_(std::move(name)),
      endpoint_monitor_(std::move(endpoint_monitor)) {}

Client::Client(int32_t connect_timeout_s, int32_t check_period_s, int32_t linger_timeout_s,
               std::shared_ptr<SSLOptions> ssl_options,
               std::shared_ptr<EndpointMonitor> endpoint_monitor, MultiClient* multi_client)
    : Client(connect_timeout_s, check_period_s, linger_timeout_s, std::move(ssl_options),
             kDefaultThreadName, std::move(endpoint_monitor), multi_client) {}

Client::~Client() {
  io_->check_timer.cancel();
  if (thread_ != nullptr && !thread_joined_) {
    // Started and never stopped: the owner broke the contract; the thread
    // may still use this object, so it must not outlive it unnoticed.
    LOG(ERROR) << "RPC client " << name_ << " destroyed while running";
    thread_->detach();
  }
  {
    MutexLock lock(&connections_mutex_);
    connections_.clear();
    closing_connections_.clear();
  }
}

void Client::SendRequest(std::shared_ptr<ClientRequest> request) {
  if (SubmitToConnection(request)) return;
  bool post = false;
  {
    MutexLock lock(&requests_mutex_);
    if (stopped_) throw ClientStoppedException("RPC client stopped");
    request->AddTraceEvent("Client::sendRequest");
    post = requests_.empty();
    requests_.push_back(std::move(request));
    UpdateMaySubmit();
  }
  // One wake-up per transition from empty: the posted call drains whatever
  // has been queued by the time it runs.
  if (post) asio::post(io_->io_context, [this] { SendInternalRequests(); });
}

bool Client::SubmitToConnection(std::shared_ptr<ClientRequest>& request) {
  // Requests posted before this one go first: they are written in the
  // order they were handed over.
  if (!may_submit_.load(std::memory_order_acquire)) return false;
  // A refusal completes the request, which never happens on the caller's
  // thread: the I/O thread refuses it.
  // Only an encrypted target can be refused: plain ones make no text.
  if (request->target_descriptor().traffic_encryption() &&
      !RefuseUnencryptableTarget(ssl_options_.get(), request->target_descriptor()).empty()) {
    return false;
  }
  const ConnectionMapKeyRef key{request->connection_key(),
                                request->target_descriptor().traffic_encryption()};
  std::shared_ptr<ClientConnection> connection;
  {
    MutexLock lock(&connections_mutex_);
    const auto found = connections_.find(key);
    if (found == connections_.end()) return false;
    connection = found->second;
  }
  switch (connection->Submit(request)) {
    case ClientConnection::Submission::kRefused:
      return false;
    case ClientConnection::Submission::kQueued:
      return true;
    case ClientConnection::Submission::kSend:
      break;
  }
  // This thread is the sender.  The I/O mutex is only tried, never waited
  // for: a handler holds it (a failure's completion even runs under it),
  // and a caller that waited for it while holding a lock of its own that
  // the completion takes would never wake.  Busy, it leaves the writing to
  // the I/O thread; callers that come meanwhile only queue.
  if (io_mutex_.try_lock()) {
    StripeLock io_lock(&io_mutex_, nullptr);
    connection->SendSubmitted();
    return true;
  }
  PostSubmitted(std::move(connection));
  return true;
}

void Client::PostSubmitted(std::shared_ptr<ClientConnection> connection) {
  asio::post(io_->io_context, [this, connection = std::move(connection)] {
    MutexLock io_lock(&io_mutex_);
    connection->SendSubmitted();
  });
}

void Client::RequeueRequests(std::vector<std::shared_ptr<ClientRequest>> requests) {
  {
    MutexLock lock(&requests_mutex_);
    requests_.insert(requests_.begin(), std::make_move_iterator(requests.begin()),
                     std::make_move_iterator(requests.end()));
    UpdateMaySubmit();
  }
  asio::post(io_->io_context, [this] { SendInternalRequests(); });
}

void Client::SendInternalRequests() {
  MutexLock io_lock(&io_mutex_);
  if (shutting_down_) return;
  while (true) {
    std::shared_ptr<ClientRequest> request;
    {
      MutexLock lock(&requests_mutex_);
      if (requests_.empty()) return;
      request = std::move(requests_.front());
      requests_.pop_front();
      UpdateMaySubmit();
    }
    HandleRequest(std::move(request));
  }
}

void Client::HandleRequest(std::shared_ptr<ClientRequest> request) {
  CHECK(request != nullptr) << "rq != nullptr";
  request->AddTraceEvent("rpc::Client::sendInternalRequest");
  request->RequestSent();
  // Asked before any connection is looked at, so that no path sends an
  // encrypted target's request over a connection that cannot encrypt.
  if (const std::string refusal = RefuseUnencryptableTarget(ssl_options_.get(),
                                                            request->target_descriptor());
      !refusal.empty()) {
    FailClientRequest(*request, pbrpc::ACCESS_DENIED, refusal);
    return;
  }
  const ConnectionMapKey key{request->connection_key(),
                             request->target_descriptor().traffic_encryption()};
  std::shared_ptr<ClientConnection> connection;
  {
    // Only the I/O thread changes the map; the lock keeps the readers on
    // other threads (the load refresh) consistent, and is released before
    // the connection runs anything that may complete a request.
    MutexLock lock(&connections_mutex_);
    const auto found = connections_.find(key);
    if (found != connections_.end()) {
      if (!found->second->IsClosingOrClosed()) {
        connection = found->second;
      } else {
        closing_connections_.push_back(std::move(found->second));
        connections_.erase(found);
      }
    }
  }
  if (connection == nullptr) {
    connection = std::make_shared<ClientConnection>(request->target_descriptor(), io_->io_context,
                                                    connect_timeout_ns_, connect_timeout_ns_,
                                                    ssl_options_, endpoint_monitor_, this,
                                                    &io_mutex_);
    MutexLock lock(&connections_mutex_);
    connections_[key] = connection;
  }
  connection->QueueRequest(std::move(request));
}

std::shared_ptr<RpcTargetConnectionPool> Client::GetTargetConnectionPool(
    const TargetDescriptor& /*target*/) {
  return nullptr;
}

void Client::SetRpcChannelFactory(RpcChannelFactory* /*factory*/) {}

std::shared_ptr<EndpointMonitor> Client::GetEndpointMonitor() {
  CHECK(false) << "No implemented";
  return nullptr;
}

bool Client::IsEndpointDead(std::string_view host, uint16_t port) {
  CHECK(endpoint_monitor_ != nullptr) << "endpoint_monitor_ != nullptr";
  return endpoint_monitor_->IsDead(std::string(host), port);
}

void Client::ArmCheckTimer() {
  const auto period = std::chrono::nanoseconds(check_period_ns_);
  const auto now = asio::steady_timer::clock_type::now();
  io_->check_timer.expires_at(now > asio::steady_timer::time_point::max() - period
                                  ? asio::steady_timer::time_point::max()
                                  : now + period);
  io_->check_timer.async_wait([this](const std::error_code& error) {
    MutexLock io_lock(&io_mutex_);
    if (error == asio::error::operation_aborted || shutting_down_) return;
    CheckConnections();
  });
}

void Client::CheckConnections() {
  try {
    CheckConnectionsOnce();
  } catch (const std::exception& e) {
    LOG(ERROR) << "An exception occurred while checking for timed out requests and connections: "
               << e.what();
  }
  ArmCheckTimer();
}

void Client::CheckConnectionsOnce() {
  const int64_t now = GetClock()->SteadyCoarseNowNs();
  // The checks run on a copy, without the lock: they complete requests.
  std::vector<std::pair<ConnectionMapKey, std::shared_ptr<ClientConnection>>> entries;
  {
    MutexLock lock(&connections_mutex_);
    entries.assign(connections_.begin(), connections_.end());
  }
  for (auto& [key, connection] : entries) {
    if (multi_client_ != nullptr) {
      connection->FailUnknownResponses(multi_client_->GetUnknownResponseCallIds());
    }
    connection->utilization_monitor()->Refresh();
    if (connection->IsIdleSince(now - linger_timeout_ns_)) connection->CloseIfInactive();
    if (!connection->IsClosingOrClosed()) {
      connection->CheckKeepAlive();
      connection->CheckRequestTimeouts();
      continue;
    }
    MutexLock lock(&connections_mutex_);
    const auto it = connections_.find(key);
    if (it != connections_.end() && it->second == connection) {
      closing_connections_.push_back(connection);
      connections_.erase(it);
    }
  }
  MutexLock lock(&connections_mutex_);
  for (size_t i = 0; i < closing_connections_.size();) {
    if (closing_connections_[i]->IsFullyClosed()) {
      closing_connections_[i] = std::move(closing_connections_.back());
      closing_connections_.pop_back();
      // The entry moved in is looked at on the next check.
    }
    ++i;
  }
}

void Client::Run() {
  EnsureAlternateSignalStack();
  MaybeSetThreadName(name_);
  ArmCheckTimer();
  start_references_.Decrease();
  // An exception out of a handler ends the process (it is not caught here).
  io_->io_context.run();
  AbortQueuedRequests();
}

void Client::AbortQueuedRequests() {
  std::deque<std::shared_ptr<ClientRequest>> aborted;
  {
    MutexLock lock(&requests_mutex_);
    aborted.swap(requests_);
    UpdateMaySubmit();
  }
  // Completed after the lock is released: a callback may call SendRequest,
  // which then finds the client stopped.
  for (const std::shared_ptr<ClientRequest>& request : aborted) {
    LOG(ERROR) << "Request aborted call_id=" << request->call_id();
    FailClientRequest(*request, pbrpc::CANCELLED, "Request aborted since RPC client was stopped.");
  }
}

void Client::ShutdownConnections() {
  std::vector<std::shared_ptr<ClientConnection>> connections;
  {
    MutexLock lock(&connections_mutex_);
    for (const auto& entry : connections_) connections.push_back(entry.second);
  }
  for (const std::shared_ptr<ClientConnection>& connection : connections) {
    connection->CloseConnection(pbrpc::CANCELLED, "Cancelled during shutdown");
  }
  shutting_down_ = true;
  io_->check_timer.cancel();
}

void Client::Start() {
  start_references_.Increase();
  std::unique_ptr<std::thread> thread;
  try {
    thread = std::make_unique<std::thread>([this] { Run(); });
  } catch (const std::system_error& e) {
    // Nothing runs that would release the reference: give it back, so that
    // Stop does not wait for a thread that never came.
    start_references_.Decrease();
    throw std::system_error(e.code(), "thread");
  }
  if (thread_ != nullptr && !thread_joined_) thread_->detach();
  thread_ = std::move(thread);
  thread_joined_ = false;
  MutexLock lock(&requests_mutex_);
  stopped_ = false;
  UpdateMaySubmit();
}

void Client::Stop() {
  start_references_.WaitForNoReferences();
  {
    MutexLock lock(&requests_mutex_);
    const bool was_stopped = stopped_;
    stopped_ = true;
    UpdateMaySubmit();
    if (was_stopped) {
      LOG(WARNING) << "Tried to stop the RPC client although it was already stopped.";
      return;
    }
  }
  asio::post(io_->io_context, [this] {
    MutexLock io_lock(&io_mutex_);
    ShutdownConnections();
  });
  if (thread_ != nullptr && !thread_joined_) {
    thread_->join();
    thread_joined_ = true;
  }
  MutexLock lock(&connections_mutex_);
  for (const auto& connection : connections_) {
    CHECK(connection.second->IsFullyClosed()) << "connection.second->IsFullyClosed()";
  }
  for (const auto& connection : closing_connections_) {
    CHECK(connection->IsFullyClosed()) << "connection->IsFullyClosed()";
  }
  connections_.clear();
  closing_connections_.clear();
}

void Client::RegisterUnknownResponse(uint32_t call_id, std::string received_on,
                                     std::string received_on_details, std::string response) {
  if (multi_client_ == nullptr) {
    // No other connection can claim it.
    client_metrics::unknown_request.Increment();
    return;
  }
  multi_client_->RegisterUnknownResponse(call_id, std::move(received_on),
                                         std::move(received_on_details), std::move(response));
}

void Client::FoundUnknownResponse(const ClientRequest& request, const std::string& sent_on,
                                  const std::string& sent_on_details) {
  if (multi_client_ == nullptr) return;
  multi_client_->FoundUnknownResponse(request, sent_on, sent_on_details);
}

void Client::RefreshLoad() {
  int64_t sum = 0;
  int64_t count = 0;
  {
    MutexLock lock(&connections_mutex_);
    for (const auto& [key, connection] : connections_) {
      const int64_t utilization = connection->utilization_monitor()->GetUtilization();
      connection_load.AddSample(utilization * 100 / UtilizationMonitor::kFullyBusy, 1);
      sum += utilization;
      ++count;
    }
  }
  load_percent_.store(
      static_cast<int32_t>((sum * 100 / std::max<int64_t>(count, 1)) / UtilizationMonitor::kFullyBusy));
}

size_t Client::connection_count() {
  MutexLock lock(&connections_mutex_);
  return connections_.size();
}

size_t Client::submitted_requests() {
  MutexLock lock(&connections_mutex_);
  size_t count = 0;
  for (const auto& [key, connection] : connections_) count += connection->submitted_count();
  return count;
}

size_t Client::sending_connections() {
  MutexLock lock(&connections_mutex_);
  size_t count = 0;
  for (const auto& [key, connection] : connections_) count += connection->sending() ? 1 : 0;
  return count;
}

size_t Client::reading_callers() {
  MutexLock lock(&connections_mutex_);
  size_t count = 0;
  for (const auto& [key, connection] : connections_) count += connection->caller_reads() ? 1 : 0;
  return count;
}

size_t Client::reads_left_to_senders() {
  MutexLock lock(&connections_mutex_);
  size_t count = 0;
  for (const auto& [key, connection] : connections_) {
    count += connection->read_left_to_sender() ? 1 : 0;
  }
  return count;
}

}  // namespace velmora::rpc
