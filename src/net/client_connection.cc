#include "net/client_connection.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "base/global_constant.h"
#include "base/range.h"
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

// Twelve zero bytes: an empty record, which asks the server for
// keep-alives.
constexpr char kConnectEmptyRecord[RecordMarker::kSize] = {};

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
constexpr int64_t kConnectionMarkerSize = static_cast<int64_t>(RecordMarker::kSize);
// Less room than this behind the received bytes, and the next read goes to
// a fresh chunk: reads of a few bytes would cost a receive each.
constexpr int64_t kMinimumChunkRoom = 1024;
// What the first read of a quiet connection asks for.
constexpr int64_t kLeadingReadBytes = 1024;
// How long a caller that reads the rest of a large record waits at a time
// before it looks at the connection's state again.
constexpr int64_t kWaiterRecordPollMs = 1000;
// A waiting caller receives a segment's rest at least this large that did
// not arrive with the first receives whole, in one receive that waits;
// smaller ones come in a burst or two.
constexpr int64_t kWaiterWholeRestBytes = 64 * 1024;
// A begun record's rest at least this large is waited for with the socket's
// receive low-water mark at the rest, or at a part of it
// (AbstractSocketChannel::kLargestReceiveLowWater): a 1 MiB answer comes
// over loopback in many bursts, and each one would otherwise wake its
// reader (5-6 switches per MiB).  Smaller rests come in a burst or two.
constexpr int64_t kRecordRestLowWaterBytes = 64 * 1024;
// The highest mark asked for (the kernel caps the mark lower where its
// receive buffer is smaller).
constexpr int64_t kMaximumReceiveLowWater = static_cast<int64_t>(AbstractSocketChannel::kLargestReceiveLowWater);
// Large records read whole and handled one inside the other's processing
// on the I/O thread before the next is posted.
constexpr int kMaxInlineRecords = 8;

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

// Releases the client's I/O mutex, which the running handler holds, for a
// scope, and takes it again at its end: completions of received responses
// run without it.  Only what the I/O thread alone touches (the reading
// side) may be relied on across the scope; the rest is looked at again.
// The handler took the mutex through the connection's pointer to it, which
// the lock-annotation check cannot follow.
class ScopedIoMutexRelease {
 public:
  explicit ScopedIoMutexRelease(Mutex* mutex) NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex) {
    mutex_->unlock();
  }
  ~ScopedIoMutexRelease() NO_THREAD_SAFETY_ANALYSIS { mutex_->lock(); }
  ScopedIoMutexRelease(const ScopedIoMutexRelease&) = delete;
  ScopedIoMutexRelease& operator=(const ScopedIoMutexRelease&) = delete;

 private:
  Mutex* const mutex_;
};

// Tries the client's I/O mutex for a scope (the connection's pointer to
// it, which the lock-annotation check cannot follow).
class ScopedIoMutexTry {
 public:
  // Waits for the mutex when `wait`, else only tries it.
  ScopedIoMutexTry(Mutex* mutex, bool wait) NO_THREAD_SAFETY_ANALYSIS
      : mutex_(mutex), locked_(wait ? (mutex->lock(), true) : mutex->try_lock()) {}
  ~ScopedIoMutexTry() NO_THREAD_SAFETY_ANALYSIS {
    if (locked_) mutex_->unlock();
  }
  ScopedIoMutexTry(const ScopedIoMutexTry&) = delete;
  ScopedIoMutexTry& operator=(const ScopedIoMutexTry&) = delete;
  bool locked() const { return locked_; }

 private:
  Mutex* const mutex_;
  const bool locked_;
};

}  // namespace

const char* ClientConnection::StateName(State state) {
  return kClientConnectionStateNames[static_cast<int>(state)];
}

ClientConnection::ClientConnection(const TargetDescriptor& target, asio::io_context& io_context,
                                   int64_t connect_timeout_ns, int64_t max_reconnect_backoff_ns,
                                   std::shared_ptr<SSLOptions> ssl_options,
                                   std::shared_ptr<EndpointMonitor> endpoint_monitor,
                                   Client* client, Mutex* io_mutex)
    : client_(client),
      io_mutex_(io_mutex),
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
  CHECK(submitted_count() == 0) << submitted_count() << " requests still in the send queue";
  CHECK(pending_calls_.empty()) << pending_calls_.size() << " requests still in flight";
  CHECK(requests_being_written_.empty()) << JoinConnectionCallIds(requests_being_written_);
  ClearReceiveBuffers();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  client_connection_state.IncrementBy(state(), -1);
  client_metrics::no_connections.DecrementBy(1);
}

void ClientConnection::SetState(State state) {
  const State old = state_.exchange(state, std::memory_order_relaxed);
  // The same state again leaves the gauge where it is.
  if (old == state) return;
  client_connection_state.Move(old, state);
}

void ClientConnection::CreateChannel() {
  // The client refuses a target that must be encrypted when no TLS is set
  // up, so the channel factory's check never fires here.
  // Plain connections are read by their waiting callers: their sockets
  // stay out of the I/O thread's reactor while a caller reads.
  channel_ = CreateSocketChannel(io_context_, ssl_options_, traffic_encryption_, /*callers_read=*/true);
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
  InsertRequest(call_id, std::move(request));
  client_metrics::rpcs_ready_for_send.Increment();
  DoProcess();
}

ClientConnection::Submission ClientConnection::Submit(std::shared_ptr<ClientRequest>& request) {
  MutexLock lock(&submit_mutex_);
  if (!accepting_) return Submission::kRefused;
  // Told at once when the request was cancelled already: the post that
  // fails it runs after this queue has been taken.
  request->SetCanceller(weak_from_this());
  request->AddTraceEvent("Client::sendRequest");
  request->AddTraceEvent("rpc::Client::sendInternalRequest");
  // Handed to its connection: the deadline counts from here.
  request->RequestSent();
  submitted_.push_back(std::move(request));
  if (sending_) return Submission::kQueued;
  sending_ = true;
  return Submission::kSend;
}

void ClientConnection::SendSubmitted() {
  // ACTIVE: a write waits for the socket, and its completion writes the
  // queue.  Not connected: the reset or close took the queue.
  if (state() == IDLE) {
    SendRequest();
    return;
  }
  if (state() == ACTIVE) return;
  MutexLock lock(&submit_mutex_);
  if (submitted_.empty()) sending_ = false;
}

size_t ClientConnection::submitted_count() const {
  MutexLock lock(&submit_mutex_);
  return submitted_.size();
}

bool ClientConnection::sending() const {
  MutexLock lock(&submit_mutex_);
  return sending_;
}

bool ClientConnection::TakeSubmissions(bool release) {
  {
    MutexLock lock(&submit_mutex_);
    if (submitted_.empty()) {
      if (release) sending_ = false;
      return false;
    }
    handover_.swap(submitted_);
  }
  for (std::shared_ptr<ClientRequest>& request : handover_) {
    const uint32_t call_id = request->call_id();
    requests_to_send_.push_back(call_id);
    InsertRequest(call_id, std::move(request), /*canceller_set=*/true);
    client_metrics::rpcs_ready_for_send.Increment();
  }
  handover_.clear();
  return true;
}

std::vector<std::shared_ptr<ClientRequest>> ClientConnection::StopSubmissions() {
  std::vector<std::shared_ptr<ClientRequest>> taken;
  MutexLock lock(&submit_mutex_);
  accepting_ = false;
  sending_ = false;
  taken.swap(submitted_);
  return taken;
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
        MutexLock lock(self->io_mutex_);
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
      [self = shared_from_this()](const std::error_code& e) {
        MutexLock lock(self->io_mutex_);
        self->OnConnectTimeout(e);
      });
  activity.Dismiss();
  connect_start_ns_ = ConnectionNowNs();
  channel_->async_connect(*endpoint_, [self = shared_from_this()](const std::error_code& e) {
    MutexLock lock(self->io_mutex_);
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
  reconnect_backoff_ns_ = kInitialReconnectBackoffNs;
  reconnect_not_before_ns_ = 0;
  CHECK(requests_being_written_.empty());
  // The empty record, which asks the server for keep-alives, is the
  // connection's first bytes.  A fresh socket takes it at once; what it
  // does not take is written as any write is, asynchronously, and the
  // requests queued meanwhile follow it (never a send that waits on this
  // thread for a peer to read).
  std::error_code send_error;
  size_t sent = 0;
  if (empty_record_first_send_bytes_for_testing != 0) {
    const size_t first = empty_record_first_send_bytes_for_testing < 0
                             ? sizeof(kConnectEmptyRecord)
                             : std::min(sizeof(kConnectEmptyRecord),
                                        static_cast<size_t>(empty_record_first_send_bytes_for_testing));
    sent = channel_->try_write_some({asio::buffer(kConnectEmptyRecord, first)}, send_error);
  }
  if (send_error && send_error != asio::error::would_block &&
      send_error != asio::error::operation_not_supported) {
    ResetConnection(pbrpc::NETWORK_ERROR, "Failed to enable connection monitoring to host '" +
                                              GetAddress() + "': " + send_error.message());
    return;
  }
  const bool record_sent = sent == sizeof(kConnectEmptyRecord);
  // ACTIVE while the record's rest is on its way: its completion writes
  // what is queued, as a write's completion does.
  SetState(record_sent ? IDLE : ACTIVE);
  if (channel_->passes_bytes_through()) {
    // From here callers queue their requests themselves; behind the
    // record's rest they only queue.
    MutexLock lock(&submit_mutex_);
    accepting_ = true;
    sending_ = !record_sent;
  }
  ResetReadChunk();
  ReadChunk();
  if (!record_sent) {
    if (empty_record_window_hook_for_testing != nullptr) empty_record_window_hook_for_testing();
    WriteEmptyRecordRest(sent);
    return;
  }
  // Last: the write frees the I/O mutex while it sends.
  if (!requests_to_send_.empty()) SendRequest();
}

void ClientConnection::WriteEmptyRecordRest(size_t sent) {
  RegisterAsyncOperation(1);
  channel_->async_write({asio::buffer(kConnectEmptyRecord + sent, sizeof(kConnectEmptyRecord) - sent)},
                        [self = shared_from_this()](const std::error_code& error, std::size_t) {
                          MutexLock lock(self->io_mutex_);
                          self->PostEmptyRecord(error);
                        });
}

void ClientConnection::PostEmptyRecord(const std::error_code& error) {
  UnregisterAsyncOperation();
  // A close or reset meanwhile: the drain fails what is queued.
  if (IsInDrainState()) return;
  CHECK(state() == ACTIVE) << StateName(state());
  if (error) {
    ResetConnection(pbrpc::NETWORK_ERROR, "Failed to enable connection monitoring to host '" +
                                              GetAddress() + "': " + error.message());
    return;
  }
  // Writes what callers queued and what was posted meanwhile, and clears
  // the sending flag once nothing is left.
  SetState(IDLE);
  SendRequest();
}

void ClientConnection::SendRequest() {
  // A loop rather than a recursion through the write's completion: while
  // callers keep queueing, the thread that writes goes on writing.
  while (true) {
    CHECK(requests_to_send_.empty() || requests_being_written_.empty())
        << GetAddress() << " in-flight " << pending_calls_.size() << " pending "
        << requests_to_send_.size() << " on socket "
        << JoinConnectionCallIds(requests_being_written_) << " state " << StateName(state());
    // With nothing else to write, an empty send queue also ends the
    // sender's turn.
    TakeSubmissions(/*release=*/requests_to_send_.empty());
    gather_list_.clear();
    if (requests_to_send_.empty()) {
      SetState(IDLE);
      return;
    }
    // The activity begins with something to write: the pass after a write
    // that finds the queue empty reads no clock.
    UtilizationMonitor::ActivityGuard activity(&utilization_monitor_);
    gather_list_.reserve(2 * requests_to_send_.size());
    int64_t count = 0;
    int64_t bytes = 0;
    // Whether this thread waits for every request of this write.
    bool waited_here = true;
    const std::thread::id this_thread = std::this_thread::get_id();
    while (!requests_to_send_.empty()) {
      const uint32_t call_id = requests_to_send_.front();
      requests_to_send_.pop_front();
      client_metrics::rpcs_ready_for_send.DecrementBy(1);
      const auto it = FindRequest(call_id);
      if (it == request_table_.end()) continue;  // failed while queued
      ClientRequest& request = *it->second;
      // Held until the write has completed: a reader may complete the
      // request (or the connection fail it) while its bytes are sent.
      requests_in_write_.push_back(it->second);
      request.AddTraceEvent("rpc::ClientConnection::SendRequest");
      for (const BufferView& view : request.send_buffers()) {
        gather_list_.emplace_back(view.get(), static_cast<size_t>(view.size()));
        bytes += view.size();
      }
      requests_being_written_.push_back(call_id);
      waited_here = waited_here && request.waiting_thread() == this_thread;
      if (channel_->passes_bytes_through()) request.SetWaiterReader(weak_from_this());
      // The silence rule counts from the start of a busy period.
      if (pending_calls_.empty()) peer_activity_.MarkActivityNow();
      AddPendingCall(call_id);
      if (monitored_endpoint_ != nullptr) monitored_endpoint_->AddRequestsInFlight(1);
      ++count;
    }
    if (gather_list_.empty()) continue;
    if (channel_->passes_bytes_through()) {
      // Every call in flight here is this thread's, which waits for it:
      // the answer is left to it from before it can arrive.
      if (waited_here && (pending_calls_.size() == static_cast<size_t>(count) ||
                          read_kept_for_.load() == this_thread)) {
        KeepReadForSender();
      } else {
        ReleaseReadKeptForSender();
        ReleaseIdleReadHold();
      }
    }
    activity.Dismiss();
    client_metrics::rpcs_in_flight.IncrementBy(count);
    client_metrics::rpc_sent.IncrementBy(count);
    SetState(ACTIVE);
    RegisterAsyncOperation(1);
    // The counts wait in members, so that the handler carries only the
    // connection.
    write_count_ = count;
    write_bytes_ = bytes;
    // Sent at once where the socket takes it (on whichever thread hands the
    // requests over); only what it does not take waits for the I/O thread.
    // The I/O thread's loop runs on until this write's bookkeeping is done
    // (a close while the send ran posts the drain from here).
    const auto work = asio::make_work_guard(io_context_);
    std::error_code error;
    const size_t sent = TryWriteGathered(error);
    if (IsInDrainState()) {
      // Reset or closed while the I/O mutex was free: the drain waits for
      // this write's operation, and its requests fail with the drain.
      FinishWrite(error ? error : asio::error::operation_aborted, count, bytes);
      return;
    }
    if (!error && static_cast<int64_t>(sent) == bytes) {
      if (!FinishWrite(error, count, bytes)) return;
      continue;
    }
    if (error && error != asio::error::would_block &&
        error != asio::error::operation_not_supported) {
      FinishWrite(error, count, bytes);
      return;
    }
    {
      // Callers only queue until the write's completion writes the queue.
      MutexLock lock(&submit_mutex_);
      sending_ = true;
    }
    DropSentBytes(&gather_list_, sent);
    channel_->async_write(gather_list_, [self = shared_from_this()](const std::error_code& error,
                                                                    std::size_t) {
      MutexLock lock(self->io_mutex_);
      self->PostWrite(error, self->write_count_, self->write_bytes_);
    });
    return;
  }
}

size_t ClientConnection::TryWriteGathered(std::error_code& error) {
  // TLS: the channel's record layer is shared with its reads, on this
  // thread only.
  if (!channel_->passes_bytes_through()) return channel_->try_write_some(gather_list_, error);
  // The send syscall carries the bytes through the network stack (on
  // loopback, through the peer's receive path too) and takes long: the I/O
  // mutex is free meanwhile, so that the I/O thread and a reading caller
  // complete answers while this thread writes.  The sending flag keeps
  // every other sender out; the write's registered operation keeps the
  // channel and the drain waiting, and a close only shuts the socket down
  // (CloseChannel).
  writer_outside_mutex_ = true;
  size_t sent = 0;
  {
    ScopedIoMutexRelease released(io_mutex_);
    if (write_window_hook_for_testing != nullptr) write_window_hook_for_testing();
    sent = channel_->try_write_some(gather_list_, error);
    if (sent_window_hook_for_testing != nullptr) sent_window_hook_for_testing();
  }
  writer_outside_mutex_ = false;
  ResumeDeferredRead();
  CloseChannelIfDeferred();
  return sent;
}

void ClientConnection::KeepReadForSender() {
  // A reading caller holds the readiness wait already; it reads this
  // answer too.
  if ((read_owner_.load() & kCallerReads) != 0) return;
  // A hold left from the last reading caller's calls is this sender's now.
  const bool held = read_kept_for_.load() != std::thread::id() || read_held_idle_;
  read_held_idle_ = false;
  read_kept_for_.store(std::this_thread::get_id());
  if (!held) channel_->hold_readable_wait(true);
}

void ClientConnection::ReleaseIdleReadHold() {
  if (!read_held_idle_) return;
  read_held_idle_ = false;
  // Changing the registration checks the socket again: bytes that came
  // while it was held complete the pending wait at once.
  if ((read_owner_.load() & kCallerReads) == 0) channel_->hold_readable_wait(false);
}

void ClientConnection::ReleaseReadKeptForSender() {
  if (read_kept_for_.load() == std::thread::id()) return;
  read_kept_for_.store(std::thread::id());
  // Changing the registration checks the socket again: bytes that came
  // meanwhile complete the pending wait at once.
  if ((read_owner_.load() & kCallerReads) == 0) channel_->hold_readable_wait(false);
}

void ClientConnection::ResumeDeferredRead() {
  // A caller that took the reader role meanwhile has taken this over.
  if (!read_deferred_.load()) return;
  read_deferred_.store(false);
  if (IsInDrainState()) {
    // No wait is pending that the close could end.
    read_side_waiting_ = false;
    UnregisterAsyncOperation();
    return;
  }
  // Completes at once (the bytes are there): the I/O thread reads them
  // unless a waiting caller takes the role first.
  ArmReadWait();
}

void ClientConnection::CloseChannelIfDeferred() {
  if (!close_deferred_ || writer_outside_mutex_ || (read_owner_.load() & kCallerReads) != 0) {
    return;
  }
  close_deferred_ = false;
  channel_->close();
}

bool ClientConnection::FinishWrite(const std::error_code& error, int64_t rpcs_written,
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
    cancelled_in_write_ = false;
    requests_being_written_.clear();
    requests_in_write_.clear();
    CloseConnection(pbrpc::NETWORK_ERROR, "Connection lost while sending request");
    return false;
  }
  if (cancelled_in_write_) {
    cancelled_in_write_ = false;
    // A failed write fails them with the reset.
    if (!error) CancelAfterWrite();
  }
  requests_being_written_.clear();
  requests_in_write_.clear();
  if (error) {
    ResetConnection(pbrpc::NETWORK_ERROR,
                    "Could not send request to '" + GetAddress() + "': " + error.message());
    return false;
  }
  last_activity_ns_ = ConnectionNowNs();
  return !IsInDrainState();
}

void ClientConnection::PostWrite(const std::error_code& error, int64_t rpcs_written,
                                 int64_t bytes) {
  if (FinishWrite(error, rpcs_written, bytes)) SendRequest();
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
  // What callers queued is the connection's now, as requests posted to it
  // during the drain are: they fail with the reset.
  for (std::shared_ptr<ClientRequest>& request : StopSubmissions()) {
    const uint32_t call_id = request->call_id();
    requests_to_send_.push_back(call_id);
    InsertRequest(call_id, std::move(request));
    client_metrics::rpcs_ready_for_send.Increment();
  }
  resolver_.cancel();
  connect_timer_.cancel();
  CloseChannel();
  ForgetConnectionRecord();
  drain_error_type_ = type;
  drain_error_message_ = text;
  SetState(DRAIN_FOR_RESET);
  // A caller that waits for the reader role has nothing left to read.
  WakeRoleWaiter();
  if (num_async_operations_ == 0) {
    asio::post(io_context_, [self = shared_from_this()] {
      MutexLock lock(self->io_mutex_);
      self->PostDrain();
    });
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
  // What callers queued and the connection never took goes back to the
  // client, which sends it as it sends posted requests: on a new
  // connection, or failed when the client is stopping.
  if (std::vector<std::shared_ptr<ClientRequest>> queued = StopSubmissions(); !queued.empty()) {
    if (client_ != nullptr) {
      client_->RequeueRequests(std::move(queued));
    } else {
      for (std::shared_ptr<ClientRequest>& request : queued) {
        const uint32_t call_id = request->call_id();
        requests_to_send_.push_back(call_id);
        InsertRequest(call_id, std::move(request));
        client_metrics::rpcs_ready_for_send.Increment();
      }
    }
  }
  if (monitored_endpoint_ != nullptr) monitored_endpoint_->RemoveSubscriber(this);
  if (current == DRAIN_FOR_RESET) {
    // The running drain closes instead of preparing a reconnect.
    SetState(DRAIN_FOR_CLOSE);
    return;
  }
  resolver_.cancel();
  connect_timer_.cancel();
  CloseChannel();
  ForgetConnectionRecord();
  SetState(DRAIN_FOR_CLOSE);
  // A caller that waits for the reader role has nothing left to read.
  WakeRoleWaiter();
  if (num_async_operations_ == 0) {
    asio::post(io_context_, [self = shared_from_this()] {
      MutexLock lock(self->io_mutex_);
      self->PostDrain();
    });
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
    asio::post(io_context_, [self = shared_from_this()] {
      MutexLock lock(self->io_mutex_);
      self->PostDrain();
    });
  }
}

void ClientConnection::PostDrain() {
  CHECK(IsInDrainState()) << StateName(state());
  CHECK(num_async_operations_ == 0) << "Async operations registered during PostDrain";
  // Nothing reads any more; what was received and not handled goes with the
  // dropped connection.
  ResetReadChunk();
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

// The tables of requests: their vectors keep their memory for the next
// request, so that a busy connection allocates none per call.

void ClientConnection::InsertRequest(uint32_t call_id, std::shared_ptr<ClientRequest> request,
                                     bool canceller_set) {
  // Told at once when the request was cancelled before it came here.
  if (!canceller_set) request->SetCanceller(weak_from_this());
  // Call ids mostly grow: the common case appends.
  if (request_table_.empty() || request_table_.back().first < call_id) {
    request_table_.emplace_back(call_id, std::move(request));
    return;
  }
  const auto it = std::lower_bound(
      request_table_.begin(), request_table_.end(), call_id,
      [](const RequestTable::value_type& entry, uint32_t id) { return entry.first < id; });
  if (it != request_table_.end() && it->first == call_id) {
    it->second = std::move(request);
    return;
  }
  request_table_.emplace(it, call_id, std::move(request));
}

void ClientConnection::EraseRequest(RequestTable::iterator it) {
  request_table_.erase(it);
  if (request_table_.empty() && request_table_.capacity() > kKeptEntries) {
    RequestTable().swap(request_table_);
  }
}

void ClientConnection::AddPendingCall(uint32_t call_id) {
  // Call ids mostly grow: the common case appends.
  if (pending_calls_.empty() || pending_calls_.back() < call_id) {
    pending_calls_.push_back(call_id);
    return;
  }
  const auto it = std::lower_bound(pending_calls_.begin(), pending_calls_.end(), call_id);
  if (it != pending_calls_.end() && *it == call_id) return;
  pending_calls_.insert(it, call_id);
}

bool ClientConnection::ErasePendingCall(uint32_t call_id) {
  const auto it = std::lower_bound(pending_calls_.begin(), pending_calls_.end(), call_id);
  if (it == pending_calls_.end() || *it != call_id) return false;
  pending_calls_.erase(it);
  return true;
}

void ClientConnection::FailRequest(uint32_t call_id, int32_t type, const std::string& text) {
  if (interim_in_callback_ == call_id) {
    // Its interim answer's callback still runs on the reading thread: the
    // first failure is kept for when it has returned (HandleResponse).
    if (!failure_after_interim_.has_value()) failure_after_interim_.emplace(type, text);
    return;
  }
  const auto it = FindRequest(call_id);
  if (it == request_table_.end()) {
    LOG(INFO) << "Could not fail request " << call_id;
    return;
  }
  // Out of the table before the callback runs: the callback may send again.
  const std::shared_ptr<ClientRequest> request = std::move(it->second);
  EraseRequest(it);
  // A written call failed here (cancelled) stays pending for its late
  // answer, but its caller's call has ended: neither the count of calls in
  // flight nor the endpoint counts it any more, and neither that answer
  // nor a reset counts it again.
  if (IsPending(call_id)) {
    client_metrics::rpcs_in_flight.DecrementBy(1);
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->OnRequestFinished();
  }
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(static_cast<pbrpc::ErrorType>(type));
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message(text);
  if (request->interim_response_received()) client_metrics::streaming_rpcs_in_flight.DecrementBy(1);
  request->callback()->OnError(error, /*complete_inline=*/false, /*from_server=*/false);
  // A caller reading for itself may be waiting for this very request.
  WakeReadingCaller();
}

void ClientConnection::OnRequestCancelled(const ClientRequest* request) {
  // A closed connection failed all it had, and its client may be gone.
  if (state() == CLOSED) return;
  const uint32_t call_id = request->call_id();
  asio::post(io_context_, [weak = weak_from_this(), call_id, request] {
    const std::shared_ptr<ClientConnection> self = weak.lock();
    if (self == nullptr) return;
    MutexLock lock(self->io_mutex_);
    self->CancelRequest(call_id, request);
  });
}

void ClientConnection::CancelRequest(uint32_t call_id, const ClientRequest* request) {
  // What callers queued behind a waiting write is the connection's, as in
  // the periodic check; whoever is responsible for the queue writes the
  // rest.
  if (state() == IDLE || state() == ACTIVE) TakeSubmissions(/*release=*/false);
  const auto it = FindRequest(call_id);
  // Answered or failed meanwhile (or another request under the same id).
  if (it == request_table_.end() || it->second.get() != request) return;
  if (std::find(requests_being_written_.begin(), requests_being_written_.end(), call_id) !=
      requests_being_written_.end()) {
    // Its views are being sent: it fails once the write has completed.
    LOG(INFO) << "Skipping request currently being sent call_id=" << call_id;
    cancelled_in_write_ = true;
    return;
  }
  // A request never written leaves the send queue with its table entry; one
  // written stays pending, so that its late answer is dropped.
  client_metrics::cancelled_requests.Increment();
  FailRequest(call_id, pbrpc::CANCELLED, "Request was canceled by user");
  LOG(INFO) << "Request call_id=" << call_id << " failed with: Request was canceled by user";
}

void ClientConnection::CancelAfterWrite() {
  std::vector<std::pair<uint32_t, const ClientRequest*>> cancelled;
  for (const std::shared_ptr<ClientRequest>& request : requests_in_write_) {
    if (request->IsCancelled()) cancelled.emplace_back(request->call_id(), request.get());
  }
  if (cancelled.empty()) return;
  // Posted: a sender finishes its write on its own thread, inside
  // SendRequest, where nothing completes.
  asio::post(io_context_, [weak = weak_from_this(), cancelled = std::move(cancelled)] {
    const std::shared_ptr<ClientConnection> self = weak.lock();
    if (self == nullptr) return;
    MutexLock lock(self->io_mutex_);
    for (const auto& [call_id, request] : cancelled) self->CancelRequest(call_id, request);
  });
}

void ClientConnection::FailAllRequests(int32_t type, const std::string& text) {
  while (!requests_to_send_.empty()) {
    const uint32_t call_id = requests_to_send_.front();
    requests_to_send_.pop_front();
    client_metrics::rpcs_ready_for_send.DecrementBy(1);
    FailRequest(call_id, type, text);
  }
  // In ascending order, each out of the pending calls before it fails; all
  // are taken at once, so that failing many moves nothing per call.
  std::vector<uint32_t> failing;
  while (!pending_calls_.empty()) {
    failing.swap(pending_calls_);
    for (const uint32_t call_id : failing) {
      // A cancelled call (pending without its table entry) left both counts
      // when it was cancelled.
      if (HasRequest(call_id)) {
        client_metrics::rpcs_in_flight.DecrementBy(1);
        if (monitored_endpoint_ != nullptr) monitored_endpoint_->OnRequestFinished();
      }
      FailRequest(call_id, type, text);
    }
    failing.clear();
  }
  requests_being_written_.clear();
}

// The read side.

void ClientConnection::ResetReadChunk() {
  read_chunk_.Clear();
  chunk_offset_ = 0;
  chunk_valid_ = 0;
  last_read_filled_ = false;
  read_side_waiting_ = false;
}

asio::mutable_buffer ClientConnection::PrepareChunkRead() {
  const int64_t leftover = chunk_valid_ - chunk_offset_;
  const int64_t chunk_size = ReadChunkSize();
  if (read_chunk_.empty()) {
    read_chunk_ = GetBufferPool()->AllocateView(chunk_size);
    chunk_offset_ = 0;
    chunk_valid_ = 0;
  } else if (leftover == 0 && read_chunk_.buffer()->references() == 1) {
    // Nobody holds a record cut out of it any more: read into it again.
    chunk_offset_ = 0;
    chunk_valid_ = 0;
  } else if (read_chunk_.size() - chunk_valid_ < kMinimumChunkRoom) {
    // Too little room behind the bytes received: a fresh chunk that starts
    // with the unfinished marker or record (never more than a chunk).
    BufferView fresh = GetBufferPool()->AllocateView(chunk_size);
    if (leftover > 0) {
      std::memcpy(fresh.get(), read_chunk_.get() + chunk_offset_, static_cast<size_t>(leftover));
      MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(leftover));
    }
    read_chunk_ = std::move(fresh);
    chunk_offset_ = 0;
    chunk_valid_ = leftover;
  }
  // The record in the chunk, if any, has its marker: the read fetches the
  // rest of a message rather than of a marker.
  reading_message_ = leftover >= kConnectionMarkerSize;
  // A quiet connection's next record may be large: its first read takes a
  // little, so that what a large record's data brings along into the chunk
  // (and is copied into the record's own buffer) stays small.  A read that
  // filled its request tells of more waiting: the next takes the room.
  // The rest of a begun record is asked for whole; a read that gets it
  // tells nothing of what follows.
  int64_t request = read_chunk_.size() - chunk_valid_;
  read_tells_more_ = true;
  if (!last_read_filled_) {
    int64_t wanted = kLeadingReadBytes;
    if (leftover >= kConnectionMarkerSize) {
      const RecordMarker marker(read_chunk_.get() + chunk_offset_);
      const int64_t rest = kConnectionMarkerSize + marker.header_len() + marker.message_len() +
                           marker.data_len() - leftover;
      if (rest > wanted) {
        wanted = rest;
        read_tells_more_ = false;
      }
    }
    request = std::min(request, wanted);
  }
  requested_bytes_ = request;
  return asio::buffer(read_chunk_.get() + chunk_valid_, static_cast<size_t>(request));
}

void ClientConnection::ReadChunk() {
  if (endpoint_ == nullptr) return;
  // A waiting caller that reads goes on reading itself.
  if ((read_owner_.load() & kCallerReads) != 0) return;
  if (!channel_->passes_bytes_through()) {
    // TLS: the socket's bytes are records, only the channel can tell
    // whether a read would wait.
    const asio::mutable_buffer buffer = PrepareChunkRead();
    RegisterAsyncOperation(1);
    channel_->async_read_some(buffer, [self = shared_from_this()](const std::error_code& error,
                                                                  std::size_t n) {
      MutexLock lock(self->io_mutex_);
      self->PostReadChunk(error, n);
    });
    return;
  }
  RegisterAsyncOperation(1);
  ArmReadWait();
}

void ClientConnection::ArmReadWait() {
  AwaitNewRecord();
  read_side_waiting_ = true;
  read_owner_.fetch_or(kIoWaitArmed);
  channel_->async_wait_readable(shared_from_this(), [](void* self, const std::error_code& error) {
    static_cast<ClientConnection*>(self)->OnReadable(error);
  });
  // A caller that waits for the reader role may take it now.
  WakeRoleWaiter();
}

void ClientConnection::OnReadable(const std::error_code& wait_error) {
  // While a waiting caller reads, the read side's operation is the
  // caller's: it waits again when it gives the role back.  Asked before
  // the I/O mutex, which the reading caller takes often.
  if ((read_owner_.fetch_and(~kIoWaitArmed) & kCallerReads) != 0) return;
  MutexLock lock(io_mutex_);
  // While this handler waited for the mutex, a caller may have taken the
  // role, or taken it and given it back: it then either waits again (a
  // new wait is armed) or, with the connection draining, counted the read
  // side's operation off itself.  Either way this wait is done with.
  if ((read_owner_.load() & (kCallerReads | kIoWaitArmed)) != 0 || !read_side_waiting_) return;
  read_side_waiting_ = false;
  std::error_code error = wait_error;
  std::size_t n = 0;
  if (!error && !IsInDrainState()) {
    if (writer_outside_mutex_ && pending_calls_.size() == requests_being_written_.size() &&
        !channel_->stream_ended()) {
      // A caller is writing every call in flight here: these bytes are
      // most likely the answer it is about to wait for (its send woke the
      // server, which answered before the send returned).  They are left
      // until the send has returned, so that the caller can read them
      // itself; the sender then waits again (ResumeDeferredRead).  The
      // peer's end or an error is handled at once.
      read_side_waiting_ = true;
      read_deferred_.store(true);
      return;
    }
    n = channel_->try_read_some(PrepareChunkRead(), error);
    if (error == asio::error::would_block) {
      // A caller that read before it gave the role back took the bytes.
      ArmReadWait();
      return;
    }
  }
  PostReadChunk(error, n);
}

void ClientConnection::PostReadChunk(const std::error_code& error, std::size_t n) {
  UtilizationMonitor::ActivityGuard activity(&utilization_monitor_);
  UnregisterAsyncOperation();
  HandleChunkRead(error, n, &activity);
}

void ClientConnection::HandleChunkRead(const std::error_code& error, std::size_t n,
                                       UtilizationMonitor::ActivityGuard* activity) {
  CHECK(state() == IDLE || state() == ACTIVE || IsInDrainState()) << StateName(state());
  CHECK(receive_hdr_.empty() && receive_msg_.empty() && receive_data_.empty());
  if (error == asio::error::eof) {
    CloseConnection(pbrpc::NETWORK_ERROR, reading_message_
                                              ? "Connection lost while reading message"
                                              : "Connection lost while reading record marker");
    return;
  }
  if (error == asio::error::operation_aborted || IsInDrainState()) return;
  if (error) {
    ResetConnection(pbrpc::NETWORK_ERROR,
                    (reading_message_ ? "could not read response from '"
                                      : "could not read record marker in response from '") +
                        GetAddress() + "': " + error.message());
    return;
  }
  MemoryBandwidthMonitor::AddWrittenBytes(n);
  chunk_valid_ += static_cast<int64_t>(n);
  last_read_filled_ = read_tells_more_ && static_cast<int64_t>(n) == requested_bytes_;
  socket_emptied_ = static_cast<int64_t>(n) < requested_bytes_;
  ProcessChunk(activity);
}

// The waiting caller's reader role.

bool ClientConnection::ReadForWaiter(uint32_t call_id, const std::atomic<uint32_t>* word,
                                     uint32_t seen, int64_t timeout_ms) {
  // A closed connection never reads again (and its client may be going).
  if (state() != IDLE && state() != ACTIVE) return false;
  // Only tried: a handler holds the mutex, and the caller may as well
  // sleep until that handler completes its call.  Unless the read is kept
  // for this thread: nobody else reads, and the caller's sleep would last
  // until its next poll.
  const bool kept_here = read_kept_for_.load() == std::this_thread::get_id();
  const ScopedIoMutexTry locked(io_mutex_, kept_here);
  if (!locked.locked()) return false;
  const int64_t deadline_ns = ConnectionNowNs() + timeout_ms * 1'000'000;
  // The slice ended while the I/O thread was still busy: the read stays
  // kept for this caller, which comes straight back.
  if (kept_here && AwaitReadSideForWaiter(call_id, word, seen, deadline_ns)) return true;
  // The I/O thread may have begun a large record before this caller came
  // (its answer arrived while the caller was still on its way here) and
  // now wait for the record's rest: the caller takes the rest over.
  const bool take_record = !read_side_waiting_ && record_wait_pending_;
  if ((!read_side_waiting_ && !take_record) || (read_owner_.load() & kCallerReads) != 0 ||
      (state() != IDLE && state() != ACTIVE) || !IsPending(call_id) ||
      !channel_->passes_bytes_through() || !MakeWakeFd()) {
    // The caller sleeps: whatever it left unread is the I/O thread's.
    if (kept_here) ReleaseReadKeptForSender();
    if (!pending_calls_.empty()) ReleaseIdleReadHold();
    return false;
  }
  // A read kept for a sender, or left held by the last reading caller, is
  // this reader's now (its hold included).
  read_kept_for_.store(std::thread::id());
  read_held_idle_ = false;
  // Bytes left while a caller wrote are this thread's now.
  read_deferred_.store(false);
  uint32_t taken = kCallerReads;
  if (take_record) {
    // The I/O thread's pending wait for the rest counts from here as the
    // read side's readiness wait (OnRecordReadable hands it to OnReadable),
    // with the read side's registered operation.
    record_wait_pending_ = false;
    record_wait_taken_ = true;
    read_side_waiting_ = true;
    taken |= kIoWaitArmed;
  }
  // From here the read side is this thread's: the I/O thread's readiness
  // wait, when it completes, leaves everything to it.
  read_owner_.fetch_or(taken);
  // Bytes that arrive from here on wake this thread alone.
  channel_->hold_readable_wait(true);
  RegisterAsyncOperation(1);
  // The I/O thread's loop runs on while this thread reads, even when it
  // has nothing pending: the drain after a close here still needs it.
  caller_work_.emplace(asio::make_work_guard(io_context_));
  if (take_record) ReadRecordPartAsWaiter(record_segment_, record_received_);
  bool slice_over = false;
  while (word->load(std::memory_order_acquire) == seen && !IsInDrainState() &&
         IsPending(call_id)) {
    const int64_t left_ms = (deadline_ns - ConnectionNowNs()) / 1'000'000;
    if (left_ms <= 0) {
      slice_over = true;
      break;
    }
    AbstractSocketChannel::Readiness readiness;
    AwaitNewRecord();
    {
      // The channel stays: it is replaced only after every operation of
      // the connection, this role among them, has ended.
      ScopedIoMutexRelease released(io_mutex_);
      readiness = channel_->wait_readable(left_ms, wake_fd_);
    }
    if (readiness == AbstractSocketChannel::Readiness::kWoken) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = ::read(wake_fd_, &count, sizeof(count));
      continue;
    }
    if (IsInDrainState()) break;
    if (readiness == AbstractSocketChannel::Readiness::kTimedOut) {
      slice_over = true;
      break;
    }
    UtilizationMonitor::ActivityGuard activity(&utilization_monitor_);
    std::error_code error;
    const std::size_t n = channel_->try_read_some(PrepareChunkRead(), error);
    if (error == asio::error::would_block) continue;
    HandleChunkRead(error, n, &activity);
  }
  // A slice that ended with the call still owed is only a pause: the
  // caller comes straight back (to look for a cancel), and an answer that
  // arrives meanwhile must wait for it rather than wake the I/O thread.
  const bool keep = slice_over && word->load(std::memory_order_acquire) == seen &&
                    !IsInDrainState() && IsPending(call_id);
  GiveBackReaderRole(keep);
  return true;
}

bool ClientConnection::MakeWakeFd() {
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wake_fd_ >= 0;
}

bool ClientConnection::AwaitReadSideForWaiter(uint32_t call_id, const std::atomic<uint32_t>* word,
                                              uint32_t seen, int64_t deadline_ns) {
  // The I/O thread is between two steps of its reading: it runs the
  // callback of an answer it read with the I/O mutex released (the very
  // callback that woke this caller, which then wrote its next call), or
  // its next step is posted.  Declining here handed this caller's answer
  // to the I/O thread: the read kept for it was released, and the I/O
  // thread, once it waited again, read the answer and woke the caller, one
  // hand-off more than the caller reading it.  The step ends with the I/O
  // thread waiting again, waiting for a record's rest, or the connection
  // draining, and each of them wakes this thread.
  // True when the slice ended first; otherwise the role can be taken now,
  // or the caller has nothing left to read for.
  const auto in_between = [&] {
    return !read_side_waiting_ && !record_wait_pending_ &&
           (read_owner_.load() & kCallerReads) == 0 && (state() == IDLE || state() == ACTIVE) &&
           IsPending(call_id) && read_kept_for_.load() == std::this_thread::get_id() &&
           word->load(std::memory_order_acquire) == seen && channel_->passes_bytes_through();
  };
  if (!in_between() || !MakeWakeFd()) return false;
  ++role_waiters_;
  bool slice_over = false;
  while (in_between()) {
    const int64_t left_ms = (deadline_ns - ConnectionNowNs()) / 1'000'000;
    if (left_ms <= 0) {
      slice_over = true;
      break;
    }
    ScopedIoMutexRelease released(io_mutex_);
    if (role_wait_hook_for_testing != nullptr) role_wait_hook_for_testing();
    pollfd wake{.fd = wake_fd_, .events = POLLIN, .revents = 0};
    if (::poll(&wake, 1, static_cast<int>(std::min<int64_t>(left_ms, INT32_MAX))) > 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = ::read(wake_fd_, &count, sizeof(count));
    }
  }
  --role_waiters_;
  return slice_over;
}

void ClientConnection::WakeRoleWaiter() {
  if (role_waiters_ == 0 || wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
}

void ClientConnection::GiveBackReaderRole(bool keep_for_caller) {
  // The I/O thread's wait, pending or armed below, is for a new record: a
  // mark this thread left from a record's rest would keep a small answer
  // from waking it.
  if (!close_deferred_) AwaitNewRecord();
  const uint32_t old = read_owner_.fetch_and(~kCallerReads);
  if (close_deferred_) {
    // Closed now, or by a sender that still writes when it is done.
    CloseChannelIfDeferred();
  } else if (keep_for_caller && !channel_->stream_ended()) {
    // The caller's slice is over, its call is not: the socket stays held
    // for it, as for a sender that is yet to wait, and the same periodic
    // check lets it go should the caller not come back.
    read_kept_for_.store(std::this_thread::get_id());
  } else if (pending_calls_.empty() && !channel_->stream_ended() && !IsInDrainState()) {
    // Nothing is owed: the socket stays held, so that this caller's next
    // call (or another waiting caller's) takes the role without changing
    // the registration twice per call.  The peer's end still wakes the
    // I/O thread; a call that is not left to its sender releases the hold
    // as it is written (ReleaseIdleReadHold), which checks the socket
    // again.
    read_held_idle_ = true;
  } else {
    channel_->hold_readable_wait(false);
  }
  const bool wait_pending = (old & kIoWaitArmed) != 0;
  if (IsInDrainState()) {
    // A pending wait ends with the close and its handler counts it off;
    // one that completed while this thread read left it to this thread.
    if (!wait_pending) {
      read_side_waiting_ = false;
      UnregisterAsyncOperation();
    }
  } else if (!wait_pending) {
    ArmReadWait();
  }
  UnregisterAsyncOperation();
  caller_work_.reset();
}

void ClientConnection::CloseChannel() {
  // A closed channel holds nothing (and a reconnected one starts armed).
  read_kept_for_.store(std::thread::id());
  read_held_idle_ = false;
  if ((read_owner_.load() & kCallerReads) != 0 || writer_outside_mutex_) {
    // A waiting caller may be blocked on the descriptor, a sender may be
    // writing to it: the last of them closes the channel when it is done
    // (the shutdown wakes the reader and fails the write).
    channel_->shut_down();
    close_deferred_ = true;
    return;
  }
  channel_->close();
}

void ClientConnection::WakeReadingCaller() {
  if (((read_owner_.load() & kCallerReads) == 0 && role_waiters_ == 0) || wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
}

void ClientConnection::ProcessChunk(UtilizationMonitor::ActivityGuard* activity) {
  while (true) {
    // A callback may have reset or closed the connection; its reading ends.
    if (IsInDrainState() || state() == CLOSED || state() == WAIT_FOR_RECONNECT) return;
    const int64_t leftover = chunk_valid_ - chunk_offset_;
    if (leftover < kConnectionMarkerSize) {
      ReadChunk();
      return;
    }
    const char* const marker_bytes = read_chunk_.get() + chunk_offset_;
    const RecordMarker marker(marker_bytes);
    // The lengths come from the peer: summed in 64 bits and bounded, so that
    // a broken or hostile server cannot make the client allocate without
    // limit.
    const uint64_t total =
        uint64_t{marker.header_len()} + marker.message_len() + marker.data_len();
    const uint64_t limit = transport_asio_max_record_size.Get();
    if (marker.version() != 0 || total > limit) [[unlikely]] {
      RefuseRecordMarker(marker_bytes, total, limit);
      return;
    }
    if (total == 0) {
      chunk_offset_ += kConnectionMarkerSize;
      peer_activity_.MarkActivityNow();
      if (monitored_endpoint_ != nullptr) monitored_endpoint_->OnResponseReceived(true);
      client_metrics::keep_alive_received.Increment();
      continue;
    }
    const auto whole = static_cast<int64_t>(total);
    const int64_t record_end = chunk_offset_ + kConnectionMarkerSize + whole;
    if (record_end > chunk_valid_) {
      if (kConnectionMarkerSize + whole <= ReadChunkSize()) {
        // Its rest comes with the next read, into this chunk's room or a
        // fresh chunk's.
        if (read_chunk_.size() - chunk_offset_ < kConnectionMarkerSize + whole) {
          MoveLeftoverToFreshChunk();
        }
        ReadChunk();
        return;
      }
      client_metrics::bytes_rx.IncrementBy(whole);
      BeginLargeRecord(marker, activity);
      return;
    }
    client_metrics::bytes_rx.IncrementBy(whole);
    // Whole in the chunk: cut out, nothing copied.
    int64_t position = chunk_offset_ + kConnectionMarkerSize;
    const int64_t lengths[3] = {marker.header_len(), marker.message_len(), marker.data_len()};
    BufferView* views[] = {&receive_hdr_, &receive_msg_, &receive_data_};
    for (int segment = 0; segment < 3; ++segment) {
      if (lengths[segment] > 0) {
        *views[segment] = read_chunk_.CreateView(Range(position, lengths[segment]));
      }
      position += lengths[segment];
    }
    chunk_offset_ = record_end;
    HandleResponse(GetClock()->GetSteadyTimeNs());
  }
}

void ClientConnection::RefuseRecordMarker(const char* marker_bytes, uint64_t total, uint64_t limit) {
  const RecordMarker marker(marker_bytes);
  std::string text = marker.version() != 0
                         ? "Invalid record marker received, closing connection to server."
                         : "Record of " + std::to_string(total) + " bytes exceeds the limit of " +
                               std::to_string(limit) + " bytes, closing connection to server.";
  if (std::memcmp(marker_bytes, "HTTP", 4) == 0) {
    text += " HTTP protocol detected: probably talking to wrong port.";
  }
  LOG(ERROR) << text;
  client_metrics::dropped_connections.Increment();
  ResetConnection(pbrpc::NETWORK_ERROR, "could not read record marker in response from '" +
                                            GetAddress() + "': " + std::error_code().message());
}

void ClientConnection::MoveLeftoverToFreshChunk() {
  const int64_t leftover = chunk_valid_ - chunk_offset_;
  BufferView fresh = GetBufferPool()->AllocateView(ReadChunkSize());
  std::memcpy(fresh.get(), read_chunk_.get() + chunk_offset_, static_cast<size_t>(leftover));
  MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(leftover));
  read_chunk_ = std::move(fresh);
  chunk_offset_ = 0;
  chunk_valid_ = leftover;
}

void ClientConnection::BeginLargeRecord(const RecordMarker& marker,
                                        UtilizationMonitor::ActivityGuard* activity) {
  // The connection stays busy until the message has been handled.
  activity->Dismiss();
  // The reads of its rest tell nothing of what follows it.
  last_read_filled_ = false;
  receive_lengths_ = {marker.header_len(), marker.message_len(), marker.data_len()};
  // The bytes already in the chunk: segments they hold whole are cut out of
  // it; the first one they hold in part gets a buffer of its own (of its
  // size, within the reserve ahead of a peer's bytes) that starts with them.
  int64_t position = chunk_offset_ + kConnectionMarkerSize;
  int64_t available = chunk_valid_ - position;
  BufferView* views[] = {&receive_hdr_, &receive_msg_, &receive_data_};
  int segment = 0;
  int64_t received = 0;
  for (; segment < 3; ++segment) {
    const int64_t length = receive_lengths_[segment];
    if (available >= length) {
      if (length > 0) *views[segment] = read_chunk_.CreateView(Range(position, length));
      position += length;
      available -= length;
      continue;
    }
    if (available > 0) {
      BufferView part = AllocateRecordBuffer(read_chunk_.get() + position, available, length);
      if (part.empty()) {
        UtilizationMonitor::ActivityGuard end(&utilization_monitor_, UtilizationMonitor::kAdopt);
        ClearReceiveBuffers();
        ResetConnection(pbrpc::NETWORK_ERROR, "could not read response from '" + GetAddress() +
                                                  "': no memory for " + std::to_string(length) +
                                                  " bytes");
        return;
      }
      *views[segment] = std::move(part);
      received = available;
    }
    break;
  }
  // Everything received is now the record's.
  chunk_offset_ = chunk_valid_;
  if ((read_owner_.load() & kCallerReads) != 0) {
    ReadRecordPartAsWaiter(segment, received);
    return;
  }
  if (!channel_->passes_bytes_through()) {
    ReadRecordPart(segment, received);
    return;
  }
  ReadRecordRest(segment, received);
}

void ClientConnection::ReadRecordRest(int segment, int64_t received) {
  BufferView* views[] = {&receive_hdr_, &receive_msg_, &receive_data_};
  while (true) {
    const RecordStep step = NextRecordSegment(&segment, &received);
    if (step == RecordStep::kWhole) {
      CompleteRecordRead();
      return;
    }
    if (step == RecordStep::kFailed) return;
    if (socket_emptied_) {
      // A receive now would find nothing: wait for the next bytes.
      record_segment_ = segment;
      record_received_ = received;
      // A caller that waits meanwhile may take the rest over (ReadForWaiter).
      record_wait_pending_ = true;
      WakeRoleWaiter();
      AwaitRecordRest(RecordRestBytes(segment, received));
      RegisterAsyncOperation(1);
      channel_->async_wait_readable(shared_from_this(), [](void* self, const std::error_code& error) {
        static_cast<ClientConnection*>(self)->OnRecordReadable(error);
      });
      return;
    }
    BufferView& view = *views[segment];
    const int64_t left = view.size() - received;
    // The rest of the record's last segment and what follows the record in
    // one receive: the bytes behind the record land in the chunk, and a
    // count short of both tells that the socket is empty, so that no
    // receive is made only to find that out.
    asio::mutable_buffer pieces[2] = {
        asio::buffer(view.get() + received, static_cast<size_t>(left)), asio::mutable_buffer()};
    bool last = true;
    for (int later = segment + 1; later < 3; ++later) {
      if (receive_lengths_[later] > 0) last = false;
    }
    if (last && view.size() == receive_lengths_[segment]) pieces[1] = PrepareChunkRead();
    std::error_code error;
    const std::size_t n = channel_->try_read_scattered(pieces, 2, error);
    if (error == asio::error::would_block) {
      socket_emptied_ = true;
      continue;
    }
    if (error) {
      RegisterAsyncOperation(1);
      PostReadMessage(error);
      return;
    }
    MemoryBandwidthMonitor::AddWrittenBytes(n);
    const int64_t into_record = std::min(static_cast<int64_t>(n), left);
    const int64_t behind = static_cast<int64_t>(n) - into_record;
    received += into_record;
    chunk_valid_ += behind;
    if (behind > 0) last_read_filled_ = read_tells_more_ && behind == requested_bytes_;
    socket_emptied_ = static_cast<int64_t>(n) < left + static_cast<int64_t>(pieces[1].size());
  }
}

void ClientConnection::OnRecordReadable(const std::error_code& error) {
  {
    MutexLock lock(io_mutex_);
    if (!record_wait_taken_) {
      record_wait_pending_ = false;
      if (error || IsInDrainState()) {
        PostReadMessage(error);
        return;
      }
      UnregisterAsyncOperation();
      socket_emptied_ = false;
      ReadRecordRest(record_segment_, record_received_);
      return;
    }
    // A waiting caller took the record's rest over: this wait has become
    // the read side's wait for what follows the record.
    record_wait_taken_ = false;
  }
  OnReadable(error);
}

int64_t ClientConnection::RecordRestBytes(int segment, int64_t received) const {
  // The lengths come from a checked marker: their sum is bounded.
  int64_t rest = -received;
  for (int later = segment; later < 3; ++later) rest += receive_lengths_[later];
  return rest;
}

bool ClientConnection::AwaitRecordRest(int64_t rest) {
  // The rest is the next bytes on the stream, so the mark never keeps the
  // reader from anything it needs: the wait ends when the record is whole.
  if (rest < kRecordRestLowWaterBytes) {
    AwaitNewRecord();
    return false;
  }
  return channel_->set_receive_low_water(static_cast<size_t>(std::min(rest, kMaximumReceiveLowWater)));
}

void ClientConnection::AwaitNewRecord() { channel_->set_receive_low_water(1); }

void ClientConnection::CompleteRecordRead() {
  RegisterAsyncOperation(1);
  if (inline_records_ < kMaxInlineRecords) {
    ++inline_records_;
    PostReadMessage(std::error_code());
    --inline_records_;
    return;
  }
  // Handled inside the processing of the record before it, several deep:
  // the next one starts afresh, so that a peer that streams large records
  // cannot make the stack grow.
  asio::post(io_context_, [self = shared_from_this()] {
    MutexLock lock(self->io_mutex_);
    self->PostReadMessage(std::error_code());
  });
}

ClientConnection::RecordStep ClientConnection::NextRecordSegment(int* segment,
                                                                 int64_t* received) {
  BufferView* views[] = {&receive_hdr_, &receive_msg_, &receive_data_};
  // The next segment that still lacks bytes.
  while (*segment < 3 && *received == receive_lengths_[*segment]) {
    ++*segment;
    *received = 0;
  }
  if (*segment == 3) return RecordStep::kWhole;
  BufferView& view = *views[*segment];
  if (*received == view.size()) {
    // Full (or not begun): a buffer sized by what has arrived, holding it.
    BufferView grown = AllocateRecordBuffer(view.get(), *received, receive_lengths_[*segment]);
    if (grown.empty()) {
      // Ends the activity begun with the marker.
      UtilizationMonitor::ActivityGuard activity(&utilization_monitor_, UtilizationMonitor::kAdopt);
      ClearReceiveBuffers();
      ResetConnection(pbrpc::NETWORK_ERROR,
                      "could not read response from '" + GetAddress() + "': no memory for " +
                          std::to_string(receive_lengths_[*segment]) + " bytes");
      return RecordStep::kFailed;
    }
    view = std::move(grown);
  }
  return RecordStep::kRead;
}

void ClientConnection::ReadRecordPartAsWaiter(int segment, int64_t received) {
  BufferView* views[] = {&receive_hdr_, &receive_msg_, &receive_data_};
  // A receive that got less than it asked for emptied the socket: the next
  // step waits for readiness, not a receive that would find nothing.
  bool emptied = false;
  while (true) {
    const RecordStep step = NextRecordSegment(&segment, &received);
    if (step == RecordStep::kWhole) {
      // Whole: handled as a record read in one go.
      RegisterAsyncOperation(1);
      PostReadMessage(std::error_code());
    }
    if (step != RecordStep::kRead) return;
    BufferView& view = *views[segment];
    const int64_t left = view.size() - received;
    const asio::mutable_buffer rest(view.get() + received, static_cast<size_t>(left));
    // The segment's rest and, where its buffer has its final size, the next
    // segment that has any bytes, whole: a large answer's message then costs
    // no receive of its own before its data.
    asio::mutable_buffer pieces[2] = {rest, asio::mutable_buffer()};
    int following = 3;
    if (view.size() == receive_lengths_[segment]) {
      following = segment + 1;
      while (following < 3 && receive_lengths_[following] == 0) ++following;
      if (following < 3) {
        BufferView& next = *views[following];
        // Without memory for it the receive takes this segment's rest
        // alone; the next step fails the record when it finds none either.
        if (next.empty()) next = AllocateRecordBuffer(view.get(), 0, receive_lengths_[following]);
        pieces[1] = asio::buffer(next.get(), static_cast<size_t>(next.size()));
      }
    }
    const int64_t asked = left + static_cast<int64_t>(pieces[1].size());
    // Whether the pieces hold all the record still lacks: then a large rest
    // is received in one receive that waits for all of it at once (this
    // thread waits anyway), where a receive that did not wait would only
    // take what has come so far and leave the rest to a second one.
    const bool covers_rest = asked == RecordRestBytes(segment, received);
    const bool rest_at_once = covers_rest && asked >= kWaiterWholeRestBytes;
    std::error_code error;
    std::size_t n = 0;
    bool waited_whole = false;
    if (emptied || rest_at_once) {
      // The peer owes these bytes.  A large rest is received in one receive
      // that waits for all of it: the kernel copies each burst into the
      // buffers as it comes, while the peer still sends, and the call
      // returns once.  Waiting for a low-water mark instead took a wake-up,
      // a receive and a wait per part, each part's copy beginning only once
      // the whole part was in: a 1 MiB answer over loopback took some 15 %
      // longer.  Where the channel has no such receive, and for a small
      // rest, the mark is at the rest (or a part of it).  Never a receive
      // that waits with a mark above 1, which that receive, taking bytes as
      // they come, would never see reached.
      const bool whole = (rest_at_once || left >= kWaiterWholeRestBytes) &&
                         channel_->set_receive_low_water(1);
      if (whole) {
        // A close, a reset, a time-out or Stop shuts the socket down,
        // which ends either wait.
        ScopedIoMutexRelease released(io_mutex_);
        n = rest_at_once ? channel_->receive_whole_scattered(pieces, 2, error)
                         : channel_->receive_whole(rest, error);
        waited_whole = error != asio::error::operation_not_supported;
        if (!waited_whole) {
          error.clear();
          n = 0;
        }
      }
      if (!waited_whole && emptied) {
        AwaitRecordRest(RecordRestBytes(segment, received));
        ScopedIoMutexRelease released(io_mutex_);
        channel_->wait_readable(kWaiterRecordPollMs, -1);
      }
      if (IsInDrainState()) {
        // Reset while this thread waited: the record goes with the connection.
        UtilizationMonitor::ActivityGuard activity(&utilization_monitor_, UtilizationMonitor::kAdopt);
        ClearReceiveBuffers();
        return;
      }
    }
    // The one-piece whole receive took this segment's rest alone.
    const bool rest_only = waited_whole && !rest_at_once;
    if (!waited_whole) n = channel_->try_read_scattered(pieces, 2, error);
    if (error == asio::error::would_block) {
      emptied = true;
      continue;
    }
    if (error) {
      RegisterAsyncOperation(1);
      PostReadMessage(error);
      return;
    }
    MemoryBandwidthMonitor::AddWrittenBytes(n);
    if (!rest_only && static_cast<int64_t>(n) > left) {
      // This segment is whole; the segments between it and the next one
      // that has bytes are empty.
      segment = following;
      received = static_cast<int64_t>(n) - left;
    } else {
      received += static_cast<int64_t>(n);
    }
    // A whole-rest receive comes short only when something ended it early
    // (a signal, or the end that the next receive reports).
    emptied = !waited_whole && static_cast<int64_t>(n) < asked;
  }
}

void ClientConnection::ReadRecordPart(int segment, int64_t received) {
  const RecordStep step = NextRecordSegment(&segment, &received);
  if (step == RecordStep::kWhole) {
    // Whole: handled as a record read in one go.
    RegisterAsyncOperation(1);
    PostReadMessage(std::error_code());
  }
  if (step != RecordStep::kRead) return;
  BufferView* views[] = {&receive_hdr_, &receive_msg_, &receive_data_};
  BufferView& view = *views[segment];
  const int64_t capacity = view.size();
  MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(capacity - received));
  RegisterAsyncOperation(1);
  channel_->async_read(
      asio::buffer(view.get() + received, static_cast<size_t>(capacity - received)),
      [self = shared_from_this(), segment, capacity](const std::error_code& error, std::size_t) {
        MutexLock lock(self->io_mutex_);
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
  // The callback may have reset or closed the connection (through a check it
  // triggered); the read loop then ends there.
  ProcessChunk(&activity);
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
  const auto it = FindRequest(call_id);
  // A request still queued was never written: the server cannot answer it,
  // so the answer belongs to some other request (call ids are easy to
  // guess).
  if (it == request_table_.end() || !IsPending(call_id)) {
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
    // Marked before the callback runs: a reading caller runs it with the I/O
    // mutex released, and the I/O thread's periodic check meanwhile must see
    // a stream that has answered, whose deadline no longer applies, not a
    // call past its deadline to time out (and its connection to reset).
    if (!request->interim_response_received()) {
      client_metrics::streaming_rpcs_in_flight.IncrementBy(1);
    }
    request->MarkInterimResponse();
    // The I/O thread may still cancel the same call meanwhile: that failure
    // waits for the callback's end.
    interim_in_callback_ = call_id;
    {
      ScopedIoMutexRelease released(io_mutex_);
      request->callback()->OnInterimResponse(std::move(receive_hdr_), std::move(receive_msg_),
                                             std::move(receive_data_), false);
    }
    interim_in_callback_.reset();
    if (failure_after_interim_.has_value()) {
      const std::pair<int32_t, std::string> failure = std::move(*failure_after_interim_);
      failure_after_interim_.reset();
      FailRequest(call_id, failure.first, failure.second);
    }
  } else {
    client_metrics::rpcs_in_flight.DecrementBy(1);
    client_metrics::request_roundtrip_latency.AddSample(
        received_ns - request->send_time_ns().Get(), 1);
    if (request->interim_response_received()) {
      client_metrics::streaming_rpcs_in_flight.DecrementBy(1);
    }
    // The endpoint counted this final answer down above.
    CHECK(ErasePendingCall(call_id)) << "pending_calls_.erase(call_id) == 1";
    EraseRequest(it);
    // The caller it wakes may send its next request at once: it finds the
    // I/O mutex free.
    ScopedIoMutexRelease released(io_mutex_);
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
  if (IsPending(call_id)) {
    LOG(INFO) << "Received response for probably cancelled request from '" << fields;
    client_metrics::unknown_request_probably_cancelled.Increment();
    // It left the counts of calls in flight when it was cancelled.  A
    // stream's server goes on until its final answer (nothing tells it of
    // the cancel): the call stays pending until then, so that its later
    // answers are dropped too instead of resetting the connection.
    if (!response_header_.interim_response()) ErasePendingCall(call_id);
    ClearReceiveBuffers();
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
  // Requests that callers queued behind a waiting write are the
  // connection's as posted ones are: their deadlines and cancellations
  // count too.  Whoever is responsible for the queue writes them.
  if (state() == IDLE || state() == ACTIVE) TakeSubmissions(/*release=*/false);
  // A sender that has not come to wait for its answer within a check
  // period leaves it to this thread.  So does an idle hold: what came
  // meanwhile (the server's keep-alives) is read now, at the latest.
  ReleaseReadKeptForSender();
  ReleaseIdleReadHold();
  std::vector<std::shared_ptr<ClientRequest>> requests;
  requests.reserve(request_table_.size());
  for (const auto& entry : request_table_) requests.push_back(entry.second);
  for (const std::shared_ptr<ClientRequest>& request : requests) {
    const uint32_t call_id = request->call_id();
    if (request->IsTimedOut()) {
      const std::string qualifier = MakeQualifier("rpc-target", request->target_descriptor().rpc_target());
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
    if (!HasRequest(call_id)) continue;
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
  return last_activity_ns_ < t_ns && pending_calls_.empty() && requests_to_send_.empty() &&
         submitted_count() == 0;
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
        MutexLock lock(connection->io_mutex_);
        connection->ResetConnection(pbrpc::NETWORK_ERROR, "Endpoint is not available");
      }
    });
    return;
  }
  asio::post(io_context_, [weak] {
    client_metrics::close_due_to_server_restart.Increment();
    if (const auto connection = weak.lock()) {
      MutexLock lock(connection->io_mutex_);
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
