#include "net/client_connection.h"

#include <openssl/err.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <cstring>
#include <limits>
#include <utility>

#include "base/global_constant.h"
#include "base/text.h"
#include "metrics/metric-inl.h"
#include "metrics/metric.h"
#include "net/abstract_socket_channel.h"
#include "net/asio_service.h"
#include "net/buffer_pool.h"
#include "net/client.h"
#include "net/endpoint_monitor.h"
#include "net/global_buffer_pool.h"
#include "net/monitored_endpoint.h"
#include "net/record_buffer.h"
#include "net/record_marker.h"
#include "net/response_header.h"
#include "net/rpc_client_metrics.h"
#include "net/target_descriptor.h"
#include "net/transport_asio_implementation.h"
#include "rpc/error_names.h"
#include "rpc/message_printer.h"
#include "threads/memory_bandwidth_monitor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

const char* const kClientConnectionStateNames[ClientConnection::kStateCount] = {
    "INITIALIZED",     "CONNECTING", "IDLE",   "ACTIVE",
    "DRAIN_FOR_RESET", "DRAIN_FOR_CLOSE", "CLOSED", "WAIT_FOR_RECONNECT"};

GaugeArrayMetric<ClientConnection::kStateCount> client_connection_state(
    "/rpc_client/connection_state", "Current connection in state", kClientConnectionStateNames,
    {new MetricUpperLimit(kLogLevel_DEBUG, 0)});

// Registered so that they can be listed and set like every tunable; the
// connection does not drop anything.
GlobalConstant<float> simulate_rpc_send_drop(
    "net.simulate.rpc_send_drop", 0,
    "Simulate dropping rpcs during send. This is the drop rate, should be between 0 and 1.");
GlobalConstant<float> simulate_rpc_receive_drop(
    "net.simulate.rpc_receive_drop", 0,
    "Simulate dropping rpcs during receive. This is the drop rate, should be between 0 and 1.");

constexpr int64_t kInitialReconnectBackoffNs = 1'000'000'000;

int64_t ConnectionNowNs() { return GetClock()->SteadyCoarseNowNs(); }

std::string JoinConnectionCallIds(const std::vector<uint32_t>& ids) {
  std::string out;
  for (uint32_t id : ids) {
    if (!out.empty()) out += ",";
    out += std::to_string(id);
  }
  return out;
}

// The oldest entry of this thread's TLS error queue, as text (empty when
// there is none).
std::string OldestConnectTlsErrorText() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

}  // namespace

const char* ClientConnection::StateName(State state) {
  return kClientConnectionStateNames[static_cast<int>(state)];
}

ClientConnection::ClientConnection(const TargetDescriptor& target, asio::io_context& io_context,
                                   int64_t connect_timeout_ns, int64_t max_reconnect_backoff_ns,
                                   std::shared_ptr<SSLOptions> ssl_options,
                                   std::shared_ptr<EndpointMonitor> endpoint_monitor,
                                   Client* client)
    : client_(client),
      rpc_target_(target.rpc_target()),
      host_(target.host()),
      port_(std::to_string(target.port())),
      traffic_encryption_(target.traffic_encryption()),
      io_context_(io_context),
      resolver_(io_context),
      connect_timer_(io_context),
      connect_timeout_ns_(connect_timeout_ns),
      max_reconnect_backoff_ns_(max_reconnect_backoff_ns),
      ssl_options_(std::move(ssl_options)),
      endpoint_monitor_(std::move(endpoint_monitor)),
      last_activity_ns_(ConnectionNowNs()) {
  client_connection_state.Increment(INITIALIZED);
  peer_activity_.Reset();
  CreateChannel();
  client_metrics::no_connections.Increment();
}

ClientConnection::~ClientConnection() {
  CHECK(state() == CLOSED) << "connection destroyed in state " << StateName(state());
  CHECK(requests_to_send_.empty()) << requests_to_send_.size() << " requests still queued";
  CHECK(pending_calls_.empty()) << pending_calls_.size() << " requests still in flight";
  CHECK(requests_being_written_.empty()) << JoinConnectionCallIds(requests_being_written_);
  ClearReceiveBuffers();
  client_connection_state.IncrementBy(state(), -1);
  client_metrics::no_connections.DecrementBy(1);
}

void ClientConnection::SetState(State state) {
  const State old = state_.exchange(state, std::memory_order_relaxed);
  client_connection_state.IncrementBy(old, -1);
  client_connection_state.Increment(state);
}

void ClientConnection::CreateChannel() {
  // The client refuses a target that must be encrypted when no TLS is set
  // up, so the channel factory's check never fires here.
  channel_ = CreateSocketChannel(io_context_, ssl_options_, traffic_encryption_);
  channel_->set_peer_name(host_);
  const std::unexpected<std::string> not_connected("Not connected");
  SetSocketDetails(not_connected, not_connected, not_connected, not_connected, not_connected);
}

void ClientConnection::SetSocketDetails(PortDetail local_port, Detail local_address,
                                        PortDetail remote_port, Detail remote_address,
                                        Detail file_handle) {
  WriterLock lock(&socket_details_mutex_);
  local_port_ = std::move(local_port);
  local_address_ = std::move(local_address);
  real_remote_port_ = std::move(remote_port);
  real_remote_address_ = std::move(remote_address);
  file_handle_ = std::move(file_handle);
}

void ClientConnection::QueueRequest(std::shared_ptr<ClientRequest> request) {
  const uint32_t call_id = request->call_id();
  requests_to_send_.push_back(call_id);
  request_table_[call_id] = std::move(request);
  client_metrics::rpcs_ready_for_send.Increment();
  DoProcess();
}

void ClientConnection::DoProcess() {
  switch (state()) {
    case INITIALIZED:
      CHECK(endpoint_ == nullptr);
      Connect();
      return;
    case CONNECTING:
      if (monitored_endpoint_ != nullptr && !monitored_endpoint_->IsAlive()) {
        FailAllRequests(pbrpc::NETWORK_ERROR,
                        "Endpoint " + ToString() +
                            " is currently trying to connect but is probably dead, aborting "
                            "requests to avoid connect timeout");
      }
      return;
    case IDLE:
      CHECK(endpoint_ != nullptr);
      SendRequest();
      return;
    case ACTIVE:
    case DRAIN_FOR_RESET:
    case DRAIN_FOR_CLOSE:
      return;
    case CLOSED:
      FailAllRequests(pbrpc::NETWORK_ERROR, "Connection to '" + GetAddress() + "' closed");
      return;
    case WAIT_FOR_RECONNECT:
      if (ConnectionNowNs() < reconnect_not_before_ns_) {
        FailAllRequests(pbrpc::NETWORK_ERROR,
                        "Connection to '" + GetAddress() + "' failed. Waiting for reconnect");
      } else {
        reconnect_not_before_ns_ = 0;
        Connect();
      }
      return;
  }
}

void ClientConnection::Connect() {
  utilization_monitor_.BeginActivity();
  client_metrics::connection_attempts.Increment();
  CHECK(state() == INITIALIZED || state() == WAIT_FOR_RECONNECT) << StateName(state());
  SetState(CONNECTING);
  const int64_t start_ns = ConnectionNowNs();
  last_connect_start_ns_ = start_ns;
  RegisterAsyncOperation(1);
  resolver_.async_resolve(
      host_, port_, asio::ip::resolver_base::flags(),
      [self = shared_from_this(), start_ns](const std::error_code& error,
                                            asio::ip::tcp::resolver::results_type results) {
        self->PostResolve(error, results, start_ns);
      });
}

void ClientConnection::PostResolve(const std::error_code& error,
                                   const asio::ip::tcp::resolver::results_type& results,
                                   int64_t start_ns) {
  UtilizationMonitor::ActivityGuard activity(&utilization_monitor_, UtilizationMonitor::kAdopt);
  UnregisterAsyncOperation();
  client_metrics::dns_resolve_latency.AddSample(ConnectionNowNs() - start_ns, 1);
  CHECK(state() == CONNECTING || IsInDrainState()) << StateName(state());
  if (error == asio::error::eof) {
    CloseConnection(pbrpc::NETWORK_ERROR, "Connection failed during resolve");
    return;
  }
  if (error == asio::error::operation_aborted || IsInDrainState()) return;
  if (error) {
    ResetConnection(pbrpc::NETWORK_ERROR,
                    "Could not connect to host '" + GetAddress() + "': " + error.message());
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->MarkDead();
    return;
  }
  if (results.empty()) {
    ResetConnection(pbrpc::NETWORK_ERROR, "Cannot resolve hostname: '" + GetAddress() + "'");
    return;
  }
  endpoint_ = std::make_unique<asio::ip::tcp::endpoint>(results.begin()->endpoint());
  const std::string address = endpoint_->address().to_string();
  const uint16_t port = endpoint_->port();
  monitored_endpoint_ =
      endpoint_monitor_->GetAndSubscribe(address, port, this, weak_from_this());
  if (!monitored_endpoint_->IsAlive()) {
    FailAllRequests(pbrpc::NETWORK_ERROR,
                    "Endpoint " + address + ":" + std::to_string(port) +
                        " is probably dead, aborting to avoid connect timeout");
  }
  RegisterAsyncOperation(2);
  const auto timeout = std::chrono::nanoseconds(connect_timeout_ns_);
  const auto now = asio::steady_timer::clock_type::now();
  connect_timer_.expires_at(now > asio::steady_timer::time_point::max() - timeout
                                ? asio::steady_timer::time_point::max()
                                : now + timeout);
  connect_timer_.async_wait(
      [self = shared_from_this()](const std::error_code& e) { self->OnConnectTimeout(e); });
  activity.Dismiss();
  connect_start_ns_ = ConnectionNowNs();
  channel_->async_connect(*endpoint_, [self = shared_from_this()](const std::error_code& e) {
    self->PostConnect(e, self->connect_start_ns_);
  });
}

void ClientConnection::OnConnectTimeout(const std::error_code& error) {
  UnregisterAsyncOperation();
  if (error == asio::error::operation_aborted) return;
  CHECK(!error) << error.message();
  if (state() != CONNECTING) return;
  client_metrics::timed_out_connecting.Increment();
  if (monitored_endpoint_ != nullptr) monitored_endpoint_->MarkDead();
  ResetConnection(pbrpc::NETWORK_ERROR, "connecting to '" + GetAddress() + "' timed out");
}

void ClientConnection::PostConnect(const std::error_code& error, int64_t start_ns) {
  UtilizationMonitor::ActivityGuard activity(&utilization_monitor_, UtilizationMonitor::kAdopt);
  UnregisterAsyncOperation();
  CHECK(state() == CONNECTING || IsInDrainState())
      << StateName(state()) << " " << error.message();
  client_metrics::tcp_connect_latency.AddSample(ConnectionNowNs() - start_ns, 1);
  connect_timer_.cancel();
  if (error == asio::error::eof) {
    CloseConnection(pbrpc::NETWORK_ERROR, "Connection lost during connect");
    return;
  }
  if (state() != CONNECTING) return;
  if (error) {
    endpoint_.reset();
    if (error.category() == asio::error::get_ssl_category()) {
      // Unusable certificates and refused handshakes: retrying the same
      // material does not help, the caller learns it is not allowed in.
      ResetConnection(pbrpc::AUTH_FAILED, "Could not connect to host '" + GetAddress() +
                                              "' due to an SSL error: " + error.message() + " " +
                                              OldestConnectTlsErrorText());
    } else {
      ResetConnection(pbrpc::NETWORK_ERROR,
                      "Could not connect to host '" + GetAddress() + "': " + error.message());
    }
    return;
  }
  client_metrics::connection_established.Increment();
  peer_activity_.MarkActivityNow();
  const PortDetail local_port = channel_->local_port();
  SetSocketDetails(local_port, channel_->local_address(), channel_->remote_port(),
                   channel_->remote_address(), channel_->native_handle_string());
  if (local_port.has_value() && monitored_endpoint_ != nullptr) {
    const auto security = channel_->security_information();
    monitored_endpoint_->AddConnection(this, *local_port, rpc_target_,
                                       security.value_or(ChannelSecurityInformation()));
  }
  if (const auto monitoring = EnableConnectionMonitoring(); !monitoring.has_value()) {
    ResetConnection(pbrpc::NETWORK_ERROR, "Failed to enable connection monitoring to host '" +
                                              GetAddress() + "': " + monitoring.error());
    return;
  }
  reconnect_backoff_ns_ = kInitialReconnectBackoffNs;
  reconnect_not_before_ns_ = 0;
  CHECK(requests_being_written_.empty());
  SetState(IDLE);
  if (!requests_to_send_.empty()) SendRequest();
  ReadRecordMarker();
}

std::expected<void, std::string> ClientConnection::EnableConnectionMonitoring() {
  if (channel_ == nullptr) return std::unexpected<std::string>("No socket");
  // Twelve zero bytes: an empty record, which asks the server for
  // keep-alives.
  static const char kEmptyRecord[RecordMarker::kSize] = {};
  std::error_code error;
  channel_->write({asio::buffer(kEmptyRecord, sizeof(kEmptyRecord))}, error);
  if (error) return std::unexpected(error.message());
  return {};
}

void ClientConnection::SendRequest() {
  UtilizationMonitor::ActivityGuard activity(&utilization_monitor_);
  CHECK(requests_to_send_.empty() || requests_being_written_.empty())
      << GetAddress() << " in-flight " << pending_calls_.size() << " pending "
      << requests_to_send_.size() << " on socket " << JoinConnectionCallIds(requests_being_written_)
      << " state " << StateName(state());
  gather_list_.clear();
  gather_list_.reserve(2 * requests_to_send_.size());
  if (requests_to_send_.empty()) {
    SetState(IDLE);
    return;
  }
  int64_t count = 0;
  int64_t bytes = 0;
  while (!requests_to_send_.empty()) {
    const uint32_t call_id = requests_to_send_.front();
    requests_to_send_.pop_front();
    client_metrics::rpcs_ready_for_send.DecrementBy(1);
    const auto it = request_table_.find(call_id);
    if (it == request_table_.end()) continue;  // failed while queued
    ClientRequest& request = *it->second;
    request.AddTraceEvent("rpc::ClientConnection::SendRequest");
    for (const BufferView& view : request.send_buffers()) {
      gather_list_.emplace_back(view.get(), static_cast<size_t>(view.size()));
      bytes += view.size();
    }
    requests_being_written_.push_back(call_id);
    // The silence rule counts from the start of a busy period.
    if (pending_calls_.empty()) peer_activity_.MarkActivityNow();
    pending_calls_.insert(call_id);
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->AddRequestsInFlight(1);
    ++count;
  }
  if (gather_list_.empty()) {
    SetState(IDLE);
    return;
  }
  activity.Dismiss();
  client_metrics::rpcs_in_flight.IncrementBy(count);
  SetState(ACTIVE);
  RegisterAsyncOperation(1);
  // The handler carries only the connection, so that it fits the function
  // object without a heap allocation; the counts wait in members.
  write_count_ = count;
  write_bytes_ = bytes;
  channel_->async_write(gather_list_,
                        [self = shared_from_this()](const std::error_code& error, std::size_t) {
                          self->PostWrite(error, self->write_count_, self->write_bytes_);
                        });
  client_metrics::rpc_sent.IncrementBy(count);
}

void ClientConnection::PostWrite(const std::error_code& error, int64_t rpcs_written,
                                 int64_t bytes) {
  UtilizationMonitor::ActivityGuard activity(&utilization_monitor_, UtilizationMonitor::kAdopt);
  UnregisterAsyncOperation();
  CHECK(state() == ACTIVE || IsInDrainState()) << StateName(state());
  CHECK(!requests_being_written_.empty());
  CHECK(static_cast<int64_t>(requests_being_written_.size()) == rpcs_written);
  client_metrics::bytes_tx.IncrementBy(bytes);
  if (error == asio::error::eof) {
    LOG(INFO) << "Connection lost while sending request " << JoinConnectionCallIds(requests_being_written_);
    client_metrics::dropped_connections.Increment();
    requests_being_written_.clear();
    CloseConnection(pbrpc::NETWORK_ERROR, "Connection lost while sending request");
    return;
  }
  requests_being_written_.clear();
  if (error) {
    ResetConnection(pbrpc::NETWORK_ERROR,
                    "Could not send request to '" + GetAddress() + "': " + error.message());
    return;
  }
  last_activity_ns_ = ConnectionNowNs();
  if (!IsInDrainState()) SendRequest();
}

void ClientConnection::ResetConnection(int32_t type, const std::string& text) {
  const State current = state();
  if (current == DRAIN_FOR_RESET || current == DRAIN_FOR_CLOSE || current == CLOSED ||
      current == WAIT_FOR_RECONNECT) {
    return;
  }
  if (!pending_calls_.empty() || !requests_to_send_.empty() || !requests_being_written_.empty()) {
    LOG(INFO) << "Resetting connection with " << pending_calls_.size() << " in-flight, "
              << requests_to_send_.size() << " pending, calls "
              << JoinConnectionCallIds(requests_being_written_) << " on socket. Connection: " << ToString()
              << ": " << ErrorTypeName(type) << " " << text;
  }
  resolver_.cancel();
  connect_timer_.cancel();
  channel_->close();
  ForgetConnectionRecord();
  drain_error_type_ = type;
  drain_error_message_ = text;
  SetState(DRAIN_FOR_RESET);
  if (num_async_operations_ == 0) {
    asio::post(io_context_, [self = shared_from_this()] { self->PostDrain(); });
  }
}

void ClientConnection::CloseConnection(int32_t type, const std::string& text) {
  const State current = state();
  if (current == DRAIN_FOR_CLOSE || current == CLOSED) return;
  if (text.find("inactive for too long") == std::string::npos) {
    LOG(INFO) << "Closing connection " << ToString() << ErrorTypeName(type) << " " << text;
  }
  drain_error_type_ = type;
  drain_error_message_ = text;
  if (monitored_endpoint_ != nullptr) monitored_endpoint_->RemoveSubscriber(this);
  if (current == DRAIN_FOR_RESET) {
    // The running drain closes instead of preparing a reconnect.
    SetState(DRAIN_FOR_CLOSE);
    return;
  }
  resolver_.cancel();
  connect_timer_.cancel();
  channel_->close();
  ForgetConnectionRecord();
  SetState(DRAIN_FOR_CLOSE);
  if (num_async_operations_ == 0) {
    asio::post(io_context_, [self = shared_from_this()] { self->PostDrain(); });
  }
}

void ClientConnection::ForgetConnectionRecord() {
  // The next connect, from another local port, makes a record of its own;
  // a connection that keeps resetting would otherwise leave one per port.
  const PortDetail local_port = GetLocalPort();
  if (local_port.has_value() && monitored_endpoint_ != nullptr) {
    monitored_endpoint_->RemoveConnection(this, *local_port);
  }
}

void ClientConnection::RegisterAsyncOperation(int32_t n) {
  CHECK(!IsInDrainState()) << StateName(state());
  num_async_operations_ += n;
}

void ClientConnection::UnregisterAsyncOperation() {
  --num_async_operations_;
  CHECK(num_async_operations_ >= 0)
      << "Number of async operations dropped below 0 " << StateName(state());
  if (num_async_operations_ == 0 && IsInDrainState()) {
    // After the handler that brought the count to zero has finished.
    asio::post(io_context_, [self = shared_from_this()] { self->PostDrain(); });
  }
}

void ClientConnection::PostDrain() {
  CHECK(IsInDrainState()) << StateName(state());
  CHECK(num_async_operations_ == 0) << "Async operations registered during PostDrain";
  if (state() == DRAIN_FOR_RESET) {
    PrepareReconnect();
    return;
  }
  channel_.reset();
  endpoint_.reset();
  const std::unexpected<std::string> closed("closed");
  SetSocketDetails(closed, closed, closed, closed, closed);
  // Requests fail before the state says CLOSED, so that a request a callback
  // sends for this target finds the connection closing and gets a new one.
  FailAllRequests(drain_error_type_, drain_error_message_);
  SetState(CLOSED);
}

void ClientConnection::PrepareReconnect() {
  CreateChannel();
  endpoint_.reset();
  SetState(WAIT_FOR_RECONNECT);
  FailAllRequests(drain_error_type_, drain_error_message_);
  const int64_t now = ConnectionNowNs();
  const int64_t start = last_connect_start_ns_;
  const int64_t backoff = reconnect_backoff_ns_;
  if (start == 0) {
    reconnect_not_before_ns_ = now + backoff;
  } else if (now - start >= 0 && now - start <= backoff) {
    reconnect_not_before_ns_ = start + backoff;
  } else {
    reconnect_not_before_ns_ = now;
  }
  client_metrics::connection_retry_backoff.Increment();
  reconnect_backoff_ns_ = std::min(2 * backoff, max_reconnect_backoff_ns_);
}

void ClientConnection::FailRequest(uint32_t call_id, int32_t type, const std::string& text) {
  const auto it = request_table_.find(call_id);
  if (it == request_table_.end()) {
    LOG(INFO) << "Could not fail request " << call_id;
    return;
  }
  // Out of the table before the callback runs: the callback may send again.
  const std::shared_ptr<ClientRequest> request = std::move(it->second);
  request_table_.erase(it);
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(static_cast<pbrpc::ErrorType>(type));
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message(text);
  if (request->interim_response_received()) client_metrics::streaming_rpcs_in_flight.DecrementBy(1);
  request->callback()->OnError(error, /*complete_inline=*/false, /*from_server=*/false);
}

void ClientConnection::FailAllRequests(int32_t type, const std::string& text) {
  while (!requests_to_send_.empty()) {
    const uint32_t call_id = requests_to_send_.front();
    requests_to_send_.pop_front();
    client_metrics::rpcs_ready_for_send.DecrementBy(1);
    FailRequest(call_id, type, text);
  }
  while (!pending_calls_.empty()) {
    const uint32_t call_id = *pending_calls_.begin();
    pending_calls_.erase(pending_calls_.begin());
    client_metrics::rpcs_in_flight.DecrementBy(1);
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->OnRequestFinished();
    FailRequest(call_id, type, text);
  }
  requests_being_written_.clear();
}

// The read side.

void ClientConnection::ReadRecordMarker() {
  if (endpoint_ == nullptr) return;
  MemoryBandwidthMonitor::AddWrittenBytes(RecordMarker::kSize);
  RegisterAsyncOperation(1);
  channel_->async_read(
      asio::buffer(record_marker_buffer_, sizeof(record_marker_buffer_)),
      [self = shared_from_this()](const std::error_code& error, std::size_t) {
        self->PostReadRecordMarker(error);
      });
}

void ClientConnection::PostReadRecordMarker(const std::error_code& error) {
  UtilizationMonitor::ActivityGuard activity(&utilization_monitor_);
  UnregisterAsyncOperation();
  CHECK(state() == IDLE || state() == ACTIVE || IsInDrainState()) << StateName(state());
  CHECK(receive_hdr_.empty() && receive_msg_.empty() && receive_data_.empty());
  if (error == asio::error::eof) {
    CloseConnection(pbrpc::NETWORK_ERROR, "Connection lost while reading record marker");
    return;
  }
  if (error == asio::error::operation_aborted || IsInDrainState()) return;
  if (error) {
    ResetConnection(pbrpc::NETWORK_ERROR, "could not read record marker in response from '" +
                                              GetAddress() + "': " + error.message());
    return;
  }
  const RecordMarker marker(record_marker_buffer_);
  // The lengths come from the peer: summed in 64 bits and bounded, so that a
  // broken or hostile server cannot make the client allocate without limit.
  const uint64_t total = uint64_t{marker.header_len()} + marker.message_len() + marker.data_len();
  const uint64_t limit = transport_asio_max_record_size.Get();
  if (marker.version() != 0 || total > limit) {
    std::string text = marker.version() != 0
                           ? "Invalid record marker received, closing connection to server."
                           : "Record of " + std::to_string(total) +
                                 " bytes exceeds the limit of " + std::to_string(limit) +
                                 " bytes, closing connection to server.";
    if (std::memcmp(record_marker_buffer_, "HTTP", 4) == 0) {
      text += " HTTP protocol detected: probably talking to wrong port.";
    }
    LOG(ERROR) << text;
    client_metrics::dropped_connections.Increment();
    ResetConnection(pbrpc::NETWORK_ERROR, "could not read record marker in response from '" +
                                              GetAddress() + "': " + error.message());
    return;
  }
  if (total == 0) {
    peer_activity_.MarkActivityNow();
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->OnResponseReceived(true);
    client_metrics::keep_alive_received.Increment();
    if (!IsInDrainState()) ReadRecordMarker();
    return;
  }
  client_metrics::bytes_rx.IncrementBy(static_cast<int64_t>(total));
  if (IsInDrainState()) return;
  // The connection stays busy until the message has been handled.
  activity.Dismiss();
  receive_lengths_ = {marker.header_len(), marker.message_len(), marker.data_len()};
  const auto whole = static_cast<int64_t>(total);
  if (RecordBufferSize(whole, 0) < whole) {
    // Beyond what is reserved ahead of a peer's bytes: each segment in turn,
    // in a buffer that grows as its bytes arrive.
    ReadRecordPart(0, 0);
    return;
  }
  BufferPool* pool = GetBufferPool();
  receive_hdr_ = pool->AllocateView(marker.header_len());
  if (marker.message_len() > 0) receive_msg_ = pool->AllocateView(marker.message_len());
  if (marker.data_len() > 0) receive_data_ = pool->AllocateView(marker.data_len());
  read_list_.clear();
  for (const BufferView* view : {&receive_hdr_, &receive_msg_, &receive_data_}) {
    if (!view->empty()) read_list_.emplace_back(view->get(), static_cast<size_t>(view->size()));
  }
  MemoryBandwidthMonitor::AddWrittenBytes(total);
  RegisterAsyncOperation(1);
  channel_->async_read(read_list_,
                       [self = shared_from_this()](const std::error_code& e, std::size_t) {
                         self->PostReadMessage(e);
                       });
}

void ClientConnection::ReadRecordPart(int segment, int64_t received) {
  BufferView* views[] = {&receive_hdr_, &receive_msg_, &receive_data_};
  // The next segment that still lacks bytes.
  while (segment < 3 && received == receive_lengths_[segment]) {
    ++segment;
    received = 0;
  }
  if (segment == 3) {
    // Whole: handled as a record read in one go.
    RegisterAsyncOperation(1);
    PostReadMessage(std::error_code());
    return;
  }
  BufferView& view = *views[segment];
  if (received == view.size()) {
    // Full (or not begun): a buffer sized by what has arrived, holding it.
    BufferView grown = AllocateRecordBuffer(view.get(), received, receive_lengths_[segment]);
    if (grown.empty()) {
      // Ends the activity begun with the marker.
      UtilizationMonitor::ActivityGuard activity(&utilization_monitor_, UtilizationMonitor::kAdopt);
      ClearReceiveBuffers();
      ResetConnection(pbrpc::NETWORK_ERROR,
                      "could not read response from '" + GetAddress() + "': no memory for " +
                          std::to_string(receive_lengths_[segment]) + " bytes");
      return;
    }
    view = std::move(grown);
  }
  const int64_t capacity = view.size();
  MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(capacity - received));
  RegisterAsyncOperation(1);
  channel_->async_read(
      asio::buffer(view.get() + received, static_cast<size_t>(capacity - received)),
      [self = shared_from_this(), segment, capacity](const std::error_code& error, std::size_t) {
        if (error || self->IsInDrainState()) {
          self->PostReadMessage(error);
          return;
        }
        self->UnregisterAsyncOperation();
        self->ReadRecordPart(segment, capacity);
      });
}

void ClientConnection::PostReadMessage(const std::error_code& error) {
  UtilizationMonitor::ActivityGuard activity(&utilization_monitor_, UtilizationMonitor::kAdopt);
  UnregisterAsyncOperation();
  CHECK(state() == IDLE || state() == ACTIVE || IsInDrainState()) << StateName(state());
  CHECK(receive_hdr_.size() + receive_msg_.size() + receive_data_.size() > 0);
  if (error == asio::error::eof) {
    CloseConnection(pbrpc::NETWORK_ERROR, "Connection lost while reading message");
    ClearReceiveBuffers();
    return;
  }
  if (error == asio::error::operation_aborted || IsInDrainState()) {
    ClearReceiveBuffers();
    return;
  }
  if (error) {
    ClearReceiveBuffers();
    ResetConnection(pbrpc::NETWORK_ERROR,
                    "could not read response from '" + GetAddress() + "': " + error.message());
    return;
  }
  HandleResponse(GetClock()->GetSteadyTimeNs());
}

void ClientConnection::HandleResponse(int64_t received_ns) {
  response_header_.Clear();
  std::string text;
  const int32_t type =
      ParseResponseHeader(receive_hdr_, receive_msg_, host_, &response_header_, &text);
  if (type != 0) {
    ClearReceiveBuffers();
    ResetConnection(type, text);
    return;
  }
  receive_hdr_.Clear();
  const uint32_t call_id = response_header_.call_id();
  const auto it = request_table_.find(call_id);
  // A request still queued was never written: the server cannot answer it,
  // so the answer belongs to some other request (call ids are easy to
  // guess).
  if (it == request_table_.end() || pending_calls_.count(call_id) == 0) {
    HandleUnknownResponse();
    return;
  }
  // A share of the request for the callback: the table entry goes first, so
  // that a callback that sends again finds the connection consistent.
  const std::shared_ptr<ClientRequest> request = it->second;
  request->AddTraceEvent("rpc::ClientConnection::PostReadMessage");
  peer_activity_.MarkActivityNow();
  const ResponseOutcome outcome = ClassifyResponse(response_header_);
  if (monitored_endpoint_ != nullptr) {
    monitored_endpoint_->OnResponseReceived(outcome == ResponseOutcome::kInterim);
  }
  if (outcome == ResponseOutcome::kInterim) {
    client_metrics::interim_responses.Increment();
    request->callback()->OnInterimResponse(std::move(receive_hdr_), std::move(receive_msg_),
                                           std::move(receive_data_), false);
    if (!request->interim_response_received()) {
      client_metrics::streaming_rpcs_in_flight.IncrementBy(1);
    }
    request->MarkInterimResponse();
  } else {
    client_metrics::rpcs_in_flight.DecrementBy(1);
    client_metrics::request_roundtrip_latency.AddSample(
        received_ns - request->send_time_ns().Get(), 1);
    if (request->interim_response_received()) {
      client_metrics::streaming_rpcs_in_flight.DecrementBy(1);
    }
    CHECK(pending_calls_.erase(call_id) == 1) << "pending_calls_.erase(call_id) == 1";
    request_table_.erase(it);
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->OnRequestFinished();
    if (outcome == ResponseOutcome::kError) {
      pbrpc::RPCHeader_ErrorResponse stand_in;
      request->callback()->OnError(ResponseError(response_header_, host_, &stand_in), false,
                                   /*from_server=*/true);
    } else {
      request->callback()->Finish(std::move(receive_hdr_), std::move(receive_msg_),
                                  std::move(receive_data_), false);
    }
  }
  ClearReceiveBuffers();
  // The callback may have reset or closed the connection (through a check it
  // triggered); the read loop then ends here.
  if (!IsInDrainState() && state() != CLOSED && state() != WAIT_FOR_RECONNECT) {
    ReadRecordMarker();
  }
}

void ClientConnection::HandleUnknownResponse() {
  const uint32_t call_id = response_header_.call_id();
  const std::string description = ToString();
  if (endpoint_monitor_ != nullptr) endpoint_monitor_->RefreshTcpStatistics();
  std::string debug_text;
  const PortDetail local_port = GetLocalPort();
  if (local_port.has_value() && monitored_endpoint_ != nullptr) {
    debug_text = "(" + monitored_endpoint_->Describe(*local_port) + ")";
  }
  const std::string header_text = rpc::MessageTextOneLine(response_header_);
  const std::string fields = GetAddress() + "' (call id = " + std::to_string(call_id) +
                             "). in-flight: " + std::to_string(pending_calls_.size()) +
                             " pending: " + std::to_string(requests_to_send_.size()) +
                             " on-socket: " + JoinConnectionCallIds(requests_being_written_) + " " +
                             description + debug_text + " response: " + header_text;
  if (pending_calls_.count(call_id) > 0) {
    LOG(INFO) << "Received response for probably cancelled request from '" << fields;
    client_metrics::unknown_request_probably_cancelled.Increment();
    pending_calls_.erase(call_id);
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->OnRequestFinished();
    client_metrics::rpcs_in_flight.DecrementBy(1);
    ClearReceiveBuffers();
    ReadRecordMarker();
    return;
  }
  LOG(WARNING) << "Received response for unknown request from '" << fields;
  if (client_ != nullptr) {
    client_->RegisterUnknownResponse(call_id, description, debug_text, header_text);
  }
  ClearReceiveBuffers();
  ResetConnection(pbrpc::NETWORK_ERROR, "Received response " + std::to_string(call_id) +
                                            " for unknown request from " + description);
}

void ClientConnection::ClearReceiveBuffers() {
  receive_hdr_.Clear();
  receive_msg_.Clear();
  receive_data_.Clear();
}

void ClientConnection::FailUnknownResponses(const std::vector<uint32_t>& call_ids) {
  if (call_ids.empty()) return;
  std::string list;
  for (const auto& [call_id, request] : request_table_) {
    const int64_t matches = std::count(call_ids.begin(), call_ids.end(), call_id);
    for (int64_t i = 0; i < matches; ++i) {
      if (client_ != nullptr) {
        client_->FoundUnknownResponse(*request, ToString(), DescribeLocalPort("No debug info"));
      }
      list += std::to_string(call_id) + ", ";
    }
  }
  if (!list.empty()) {
    ResetConnection(pbrpc::NETWORK_ERROR,
                    "Requests " + list + " were received on different connections.");
  }
}

std::string ClientConnection::DescribeLocalPort(const char* fallback) const {
  PortDetail local_port;
  {
    ReaderLock lock(&socket_details_mutex_);
    local_port = local_port_;
  }
  if (!local_port.has_value() || monitored_endpoint_ == nullptr) return fallback;
  return monitored_endpoint_->Describe(*local_port);
}

// Time-outs and liveness.

void ClientConnection::CheckRequestTimeouts() {
  std::vector<std::shared_ptr<ClientRequest>> requests;
  requests.reserve(request_table_.size());
  for (const auto& entry : request_table_) requests.push_back(entry.second);
  for (const std::shared_ptr<ClientRequest>& request : requests) {
    const uint32_t call_id = request->call_id();
    if (request->IsTimedOut()) {
      const std::string qualifier = "rpc-target=" + request->target_descriptor().rpc_target();
      if (request->priority() < 0) {
        client_metrics::low_prio_timed_out_requests.IncrementBy(qualifier, 1);
      } else {
        client_metrics::timed_out_requests.IncrementBy(qualifier, 1);
      }
      ResetConnection(pbrpc::NETWORK_ERROR, "Request timed out");
      return;
    }
    if (!request->IsCancelled()) continue;
    if (std::find(requests_being_written_.begin(), requests_being_written_.end(), call_id) !=
        requests_being_written_.end()) {
      LOG(INFO) << "Skipping request currently being sent call_id=" << call_id;
      continue;
    }
    // Only a request still in the table is failed; one that a callback of an
    // earlier entry already completed is left alone.
    if (request_table_.count(call_id) == 0) continue;
    client_metrics::cancelled_requests.Increment();
    FailRequest(call_id, pbrpc::CANCELLED, "Request was canceled by user");
    LOG(INFO) << "Request call_id=" << call_id << " failed with: Request was canceled by user";
  }
}

void ClientConnection::CheckKeepAlive() {
  if (!peer_activity_.IsSilentTooLong(static_cast<int64_t>(pending_calls_.size()))) return;
  client_metrics::close_due_to_missing_keep_alive.Increment();
  if (monitored_endpoint_ != nullptr) monitored_endpoint_->MarkDead();
  peer_activity_.MarkActivityNow();
  ResetConnection(pbrpc::NETWORK_ERROR, "Connection timed out, no responses or keep-alives");
}

bool ClientConnection::IsIdleSince(int64_t t_ns) const {
  return last_activity_ns_ < t_ns && pending_calls_.empty() && requests_to_send_.empty();
}

void ClientConnection::CloseIfInactive() {
  CloseConnection(pbrpc::NETWORK_ERROR, "Connection was inactive for too long");
}

void ClientConnection::OnEndpointStateChanged(bool alive, bool service_restarted) {
  if (alive && !service_restarted) return;
  const std::shared_ptr<ClientConnection> self = weak_from_this().lock();
  if (self == nullptr) {
    LOG(ERROR) << "Could not trigger connection reset of " << ToString() << " state "
               << static_cast<int>(state()) << " alive " << (alive ? 1 : 0)
               << " service restarted " << (service_restarted ? 1 : 0);
    return;
  }
  std::weak_ptr<ClientConnection> weak = self;
  if (!alive) {
    client_metrics::close_due_to_endpoint_monitor.Increment();
    asio::post(io_context_, [weak] {
      if (const auto connection = weak.lock()) {
        connection->ResetConnection(pbrpc::NETWORK_ERROR, "Endpoint is not available");
      }
    });
    return;
  }
  asio::post(io_context_, [weak] {
    client_metrics::close_due_to_server_restart.Increment();
    if (const auto connection = weak.lock()) {
      connection->ResetConnection(pbrpc::NETWORK_ERROR,
                                  "Server " + connection->GetAddress() + " has been restarted");
    }
  });
}

std::expected<uint16_t, std::string> ClientConnection::GetLocalPort() {
  ReaderLock lock(&socket_details_mutex_);
  return local_port_;
}

std::string ClientConnection::ToString() const {
  ReaderLock lock(&socket_details_mutex_);
  std::string out = rpc_target_ + "(remote{" + GetAddress() + "}";
  if (local_address_.has_value() && local_port_.has_value()) {
    out += " local{" + *local_address_ + ":" + std::to_string(*local_port_) + "}";
  } else {
    out += " local{unavailable}";
  }
  if (real_remote_address_.has_value() && real_remote_port_.has_value()) {
    out += " real_remote{" + *real_remote_address_ + ":" + std::to_string(*real_remote_port_) +
           "}";
  } else {
    out += " real_remote{unavailable}";
  }
  if (file_handle_.has_value()) out += " filehandle{" + *file_handle_ + "}";
  return out + ")";
}

}  // namespace velmora::rpc
