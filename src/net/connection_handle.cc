/*
 * Carries one client connection to an RPC target through connecting, resetting, reconnecting with
 * backoff and closing. Each step starts an asynchronous transport operation and leaves the outcome
 * to a matching callback: Connect to PostConnect, ResetGeneration to PostReset, Close to
 * CloseHandler. The state moves through SetState, and mutex_ joins the check of a state with the
 * change that depends on it. A generation number, renewed when a reset completes, lets the result
 * of an earlier connect attempt be recognised and dropped. The handle has to reach CLOSED before
 * its last owner releases it.
 */
#include "net/connection_handle.h"

#include <algorithm>
#include <utility>

#include "base/system.h"
#include "metrics/metric_note_filter.h"
#include "net/client_request.h"
#include "net/connection_handle_metrics.h"
#include "net/endpoint_monitor.h"
#include "net/message_sorter.h"
#include "net/monitored_endpoint.h"
#include "net/rpc_client_metrics.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "threads/concurrent_hashmap-inl.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/latency_log.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace connection_handle_metrics {
namespace {
// SetState passes State values straight to the gauge as indexes, so the names must stay in the
// order of the enum and the array size must match the number of states.
constexpr const char* kHandleStateNames[6] = {"INITIALIZED",    "CONNECTING", "ALIVE",
                                              "WAIT_FOR_CLOSE", "CLOSED",     "WAIT_FOR_RECONNECT"};

// Bounds 1, 2, ... 30, one per batch size, so that small batches are not merged into a shared
// bucket.
std::vector<int64_t> OneToThirty() {
  std::vector<int64_t> bounds;
  for (int64_t i = 1; i <= 30; ++i) bounds.push_back(i);
  return bounds;
}
}  // namespace

HistogramMetric batch_send("/rpc/batch_send", "Number of requests sent together", kMetricUnitNone,
                           OneToThirty());
SizeHistogramMetric received_size("/rpc/received_size", "Histogram of received RPC sizes");
GaugeArrayMetric<6> refactored_connection_state("/rpc_client/refactored_connection_state",
                                                "Current connection in state", kHandleStateNames,
                                                {new MetricUpperLimit(kLogLevel_DEBUG, 0)});
LatencyHistogramMetric response_processing_time(
    "/rpc/response_processing_time",
    "RPC processing time in us used on threads of the receiver pool", ProcessingTimeBucketsNs(),
    {new MetricUpperLimit(kLogLevel_INFO, 400'000'000),
     new MetricUpperLimit(kLogLevel_WARNING, 1'000'000'000),
     new MetricUpperLimit(kLogLevel_ERROR, 10'000'000'000)});

}  // namespace connection_handle_metrics

namespace {

namespace handle_metrics = connection_handle_metrics;

// Steady time does not jump when the wall clock is set. The cutoff given to IsIdleSince must come
// from the same clock, since it is compared directly with a value taken here.
int64_t HandleSteadyCoarseNs() { return GetClock()->SteadyCoarseNowNs(); }

}  // namespace

// Construction has two phases because a weak reference can only be taken once a shared_ptr owns
// the handle, which is not yet so inside the constructor. The timer and the receive handler are
// therefore installed afterwards, before the handle is returned to anyone who could call Connect.
std::shared_ptr<ConnectionHandle> ConnectionHandle::Create(
    const TargetDescriptor& target, std::shared_ptr<EndpointMonitor> endpoint_monitor,
    std::unique_ptr<TransportInterface> transport, int64_t connect_timeout_s,
    int32_t min_batch_size, bool complete_inline, MultiCoreClient* client,
    std::function<void()> on_close) {
  auto handle = std::make_shared<ConnectionHandle>(
      PassKey{}, target, std::move(endpoint_monitor), std::move(transport), connect_timeout_s,
      min_batch_size, complete_inline, client, std::move(on_close));
  // What the transport and the timer call back reaches the handle through a
  // weak reference: a late callback finds it gone instead of freed memory.
  std::weak_ptr<ConnectionHandle> weak = handle;
  handle->reconnect_timer_ = std::make_shared<RegisteredTimer>(
      "ConnectionHandle::Connect",
      [weak] {
        if (std::shared_ptr<ConnectionHandle> self = weak.lock()) self->Connect();
      },
      /*non_blocking=*/true);
  handle->transport_->SetReceiveHandler(
      [weak](TransportInterface::TransportError error, const std::string& text, BufferView header,
             BufferView message, BufferView data, int64_t generation, int32_t response_number,
             TraceEventList* trace) {
        if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
          self->ReceiveHandler(error, text, std::move(header), std::move(message), std::move(data),
                               generation, response_number, trace);
        }
      });
  return handle;
}

// The address and the capability flags are read through the member transport_, as the parameter
// has been moved from by then; transport_ must stay declared ahead of them. The connect timeout is
// raised to at least 1 because it also caps the backoff in PostReset, where a cap of 0 would turn
// reconnecting into a loop without delay.
ConnectionHandle::ConnectionHandle(PassKey, const TargetDescriptor& target,
                                   std::shared_ptr<EndpointMonitor> endpoint_monitor,
                                   std::unique_ptr<TransportInterface> transport,
                                   int64_t connect_timeout_s, int32_t min_batch_size,
                                   bool complete_inline, MultiCoreClient* client,
                                   std::function<void()> on_close)
    : target_name_(target.rpc_target()),
      request_table_(32, 256, RequestTableKeyHash(), kSpareTableEntriesPerStripe),
      connect_timeout_s_(std::max<int64_t>(1, connect_timeout_s)),
      min_batch_size_(std::max(1, min_batch_size)),
      complete_inline_(complete_inline),
      last_use_ns_(HandleSteadyCoarseNs()),
      endpoint_monitor_(std::move(endpoint_monitor)),
      last_activity_ns_(HandleSteadyCoarseNs()),
      transport_(std::move(transport)),
      address_(transport_->GetName()),
      concurrent_sends_(transport_->SupportsConcurrentSends()),
      lends_reader_role_(transport_->LendsReaderRole()),
      latency_log_(std::make_unique<LatencyLog>(
          "rpc_connection_handle" + target.host() + "_" + std::to_string(target.port()), "",
          &enable_latency_log_rpc_connection_handle)),
      multi_core_client_(client),
      on_close_(std::move(on_close)) {
  // The gauge counts this handle under one state at a time: added here, moved by SetState and
  // taken out of CLOSED by the destructor.
  handle_metrics::refactored_connection_state.IncrementBy(INITIALIZED, 1);
}

ConnectionHandle::~ConnectionHandle() {
  // The owner must call Close and keep its reference until the close callback has run. Dropping
  // the last reference earlier ends the process here, because the weak callback could no longer
  // move the state to CLOSED.
  CHECK(state() == CLOSED) << "ConnectionHandle destroyed in state " << state();
  // CloseHandler has already failed the requests it found; this catches those that came in
  // afterwards, so that the checks below hold.
  FailAllRequests(pbrpc::CANCELLED, "Connection to " + GetAddress() + " closing.");
  CHECK(requests_to_send_.Size() <= 0) << requests_to_send_.Size();
  CHECK(requests_between_to_send_and_request_table_.load() == 0)
      << requests_between_to_send_and_request_table_.load();
  CHECK(request_table_.Size() == 0) << request_table_.Size();
  // No wait for the transport's pending operations: their callbacks hold
  // only weak references and find the handle gone.  The transport is
  // destroyed with the members below.
  handle_metrics::refactored_connection_state.IncrementBy(CLOSED, -1);
}

// Makes closing irreversible: CLOSED is final and WAIT_FOR_CLOSE can only lead to CLOSED, so a
// late SetState(ALIVE) is silently ignored. Callers that need to know whether the change happened
// must check the state under mutex_ first.
void ConnectionHandle::SetState(State next) {
  int32_t current = connection_state_.load();
  for (;;) {
    if (current == CLOSED) return;
    if (current == WAIT_FOR_CLOSE && next != CLOSED) return;
    // A failed exchange reloads current, so both rules above are tested again against the newer
    // state. On success current holds the state really replaced, which keeps the two gauge updates
    // balanced.
    if (connection_state_.compare_exchange_weak(current, next)) break;
  }
  handle_metrics::refactored_connection_state.IncrementBy(current, -1);
  handle_metrics::refactored_connection_state.IncrementBy(next, 1);
}

// Returns a shared_ptr copied under the lock, so the endpoint stays valid for the caller after the
// lock is released.
std::shared_ptr<MonitoredEndpoint> ConnectionHandle::monitored_endpoint() {
  MutexLock lock(&mutex_);
  return monitored_endpoint_;
}

// Starts an attempt from INITIALIZED or WAIT_FOR_RECONNECT. While connecting or closing it does
// nothing, so a late timer is harmless; calling it on an ALIVE handle is a programming error and
// fails the check.
void ConnectionHandle::Connect() {
  // Each count taken here is given back once, by the early return below or by PostConnect when the
  // attempt ends.
  num_async_operations_.fetch_add(1);
  int64_t generation = 0;
  {
    MutexLock lock(&mutex_);
    const State current = state();
    if (current == CONNECTING || current == WAIT_FOR_CLOSE || current == CLOSED) {
      num_async_operations_.fetch_sub(1);
      return;
    }
    CHECK(current == INITIALIZED || current == WAIT_FOR_RECONNECT)
        << "Connecting to " << GetAddress() << " unexpected state: " << current;
    SetState(CONNECTING);
    last_connect_attempt_s_.store(GetClock()->GetSteadyCoarseTimeS());
    // Read in the same critical section that enters CONNECTING. PostConnect compares this number
    // with the latest one to see whether a reset overtook the attempt.
    generation = last_reset_generation_.load();
  }
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  // Called with mutex_ released, because both callbacks take it and would deadlock if the
  // transport ran one of them inline.
  transport_->AsyncConnect(
      [weak, generation](TransportInterface::TransportError error, const std::string& text) {
        if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
          self->PostConnect(error, text, generation);
        }
      },
      [weak] {
        if (std::shared_ptr<ConnectionHandle> self = weak.lock()) self->AfterResolve();
      },
      generation);
}

// Runs between name resolution and the end of the connect. A handle without a monitor skips it;
// otherwise it learns early whether the endpoint is thought dead, so that requests need not wait
// for the connect timeout.
void ConnectionHandle::AfterResolve() {
  if (endpoint_monitor_ == nullptr) return;
  const std::expected<std::string, std::string> address = transport_->GetEndpointAddress();
  const std::expected<uint16_t, std::string> port = transport_->GetEndpointPort();
  if (!address.has_value() || !port.has_value()) {
    FailAllRequests(pbrpc::NETWORK_ERROR,
                    "Endpoint " + GetAddress() + " was reset during resolve. Resetting.");
    return;
  }
  std::shared_ptr<MonitoredEndpoint> endpoint;
  {
    MutexLock lock(&mutex_);
    // Subscribes once per handle: later reconnects find the pointer set and keep the first
    // endpoint.
    if (monitored_endpoint_ == nullptr) {
      // The subscriber is identified by its EndpointSubscriber base pointer, which can differ from
      // the plain this pointer. AddConnection and RemoveSubscriber must be given the same cast.
      monitored_endpoint_ = endpoint_monitor_->GetAndSubscribe(
          *address, *port, static_cast<const EndpointSubscriber*>(this), weak_from_this());
    }
    endpoint = monitored_endpoint_;
  }
  if (!endpoint->IsAlive()) {
    FailAllRequests(pbrpc::NETWORK_ERROR,
                    "Endpoint " + *address + ":" + std::to_string(*port) +
                        " is probably dead, aborting to avoid connect timeout");
  }
}

void ConnectionHandle::PostConnect(TransportInterface::TransportError error,
                                   const std::string& text, int64_t generation) {
  // The destructor gives back the count taken in Connect on every return path of this method.
  struct OperationDone {
    std::atomic<int32_t>* count;
    ~OperationDone() { count->fetch_sub(1); }
  } done{&num_async_operations_};

  const State current = state();
  if (current == WAIT_FOR_CLOSE || current == CLOSED) return;
  // For example, an attempt started at generation 3 is superseded once PostReset has published 4,
  // and also when a reset has left CONNECTING but has not published its number yet.
  const bool superseded = generation != last_reset_generation_.load() || current != CONNECTING;
  if (error == TransportInterface::CONNECTION_CLOSED && superseded) {
    LOG(INFO) << "ConnectionHandle connect stopped because of Reset during connect";
    return;
  }
  if (error != TransportInterface::NO_ERROR) {
    // Also a stop that no reset of ours explains: waiting on it would leave
    // the handle connecting for ever.
    ResetGeneration(pbrpc::NETWORK_ERROR,
                    "Connecting to " + GetAddress() + " failed, trying to reconnect: " + text,
                    generation);
    return;
  }
  CHECK(last_reset_generation_.load() >= generation)
      << last_reset_generation_.load() << " < " << generation;
  if (!superseded) {
    // The monitoring request and the address queries touch the socket: done
    // without the handle lock, then the decision is taken again under it.
    const std::expected<void, std::string> monitoring = transport_->SendEmptyRPC();
    if (!monitoring.has_value()) {
      ResetGeneration(pbrpc::NETWORK_ERROR,
                      "Failed to enable connection monitoring to host '" + GetAddress() +
                          "': " + monitoring.error(),
                      generation);
      return;
    }
    const std::expected<uint16_t, std::string> local_port = transport_->GetLocalPort();
    std::expected<ChannelSecurityInformation, std::string> security =
        transport_->GetChannelSecurityInformation();
    bool alive = false;
    {
      MutexLock lock(&mutex_);
      // The lock was free during the socket calls, so a reset or a close may have come in between.
      // Close changes the state and removes the subscriber under this same lock, so a connection
      // is not added to the endpoint after that removal.
      if (generation == last_reset_generation_.load() && state() == CONNECTING) {
        // Without a local port the endpoint is not told about the connection, but the handle still
        // becomes ALIVE.
        if (local_port.has_value()) {
          if (monitored_endpoint_ != nullptr) {
            monitored_endpoint_->AddConnection(static_cast<const EndpointSubscriber*>(this),
                                               *local_port, target_name_,
                                               security.value_or(ChannelSecurityInformation()));
          } else if (endpoint_monitor_ != nullptr) {
            LOG(WARNING) << "monitored_endpoint_ is null at PostConnect. This can happen if a "
                            "Reset is triggered at the same time.";
          }
        }
        // A successful connect forgets earlier failures, so the next reset starts again from a
        // backoff of one second.
        reconnect_backoff_s_.store(1);
        SetState(ALIVE);
        alive = true;
      }
    }
    if (alive) {
      // Runs after the lock is released, and only for the attempt that made the handle ALIVE.
      InternalSendRequest(nullptr, 0);
      return;
    }
  }
  LOG(INFO) << "Ignoring successful connect to " << GetAddress()
            << " because it was already superseded when the callback was run. ("
            << "last reset generation: " << last_reset_generation_.load()
            << ", operation generation: " << generation << ", connection state: " << state() << ")";
}

// Moves to WAIT_FOR_RECONNECT and lets PostReset do the rest once the transport is done. Several
// errors from one broken connection cause a single reset, since the first changes the state and
// the others return. A generation of -1 resets whatever attempt is current; any other value must
// match the latest one.
void ConnectionHandle::ResetGeneration(pbrpc::ErrorType type, std::string text,
                                       int64_t generation) {
  {
    MutexLock lock(&mutex_);
    const State current = state();
    CHECK(current != INITIALIZED) << "Reset of a connection that never connected: " << text;
    if (current == WAIT_FOR_CLOSE || current == CLOSED || current == WAIT_FOR_RECONNECT ||
        (generation != -1 && generation != last_reset_generation_.load())) {
      return;
    }
    SetState(WAIT_FOR_RECONNECT);
  }
  LOG(INFO) << "Resetting connection due to error " << pbrpc::ErrorType_Name(type) << " " << text;
  // The transport reports its new generation through the slot before it
  // calls back; the callback publishes it.
  auto new_generation = std::make_shared<int64_t>(0);
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  transport_->AsyncReset(new_generation.get(),
                         [weak, new_generation, type, text = std::move(text)] {
                           if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
                             self->PostReset(type, text, *new_generation);
                           }
                         });
}

void ConnectionHandle::PostReset(pbrpc::ErrorType type, const std::string& text,
                                 int64_t new_generation) {
  // Published before Connect is called or the timer is set below, so that the next attempt carries
  // the new number.
  last_reset_generation_.store(new_generation);
  // Counted before they fail, so that the log says what the reset ended.
  const int64_t in_flight = request_table_.Size();
  const int64_t queued = std::max<int64_t>(0, requests_to_send_.Size());
  FailAllRequests(type, text);
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  const int64_t last_attempt_s = last_connect_attempt_s_.load();
  const int64_t backoff_s = reconnect_backoff_s_.load();
  // Time since the last attempt counts towards the backoff: with a backoff of 8 and an attempt 3
  // seconds ago the delay is 5, and after 8 seconds or more it is 0. An attempt within the same
  // second waits the full backoff.
  const int64_t delay_s = now_s > last_attempt_s
                              ? std::max<int64_t>(0, backoff_s - (now_s - last_attempt_s))
                              : backoff_s;
  // Doubles up to the connect timeout: with a timeout of 10 the backoff runs 1, 2, 4, 8, 10 until
  // a connect succeeds.
  reconnect_backoff_s_.store(std::min(2 * backoff_s, connect_timeout_s_));
  last_reconnect_delay_s_.store(delay_s);
  if (in_flight > 0 || queued > 0) {
    LOG(INFO) << "Resetting connection to " << GetAddress() << " with " << in_flight
              << " in-flight, " << queued << ": " << pbrpc::ErrorType_Name(type) << " " << text
              << ". Reconnect in " << delay_s << "s";
  }
  if (delay_s == 0) {
    Connect();
  } else {
    GetDefaultTimer()->ScheduleWithJitter(reconnect_timer_, delay_s * 1000);
  }
}

// The first call decides the error type and text that pending requests receive; later calls return
// without effect. The state is changed before the transport is told, so no new connect or reset
// can begin in the meantime.
void ConnectionHandle::Close(pbrpc::ErrorType type, std::string text) {
  {
    MutexLock lock(&mutex_);
    const State current = state();
    if (current == WAIT_FOR_CLOSE || current == CLOSED) return;
    SetState(WAIT_FOR_CLOSE);
    if (monitored_endpoint_ != nullptr) {
      monitored_endpoint_->RemoveSubscriber(static_cast<const EndpointSubscriber*>(this));
    }
  }
  // A reconnect that is due finds the handle closing and does nothing; the
  // cancel only spares the timer service the run.
  reconnect_timer_->Cancel();
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  transport_->AsyncClose([weak, type, text = std::move(text)] {
    if (std::shared_ptr<ConnectionHandle> self = weak.lock()) self->CloseHandler(type, text);
  });
}

void ConnectionHandle::CloseHandler(pbrpc::ErrorType type, const std::string& text) {
  FailAllRequests(type, text);
  std::function<void()> on_close;
  {
    MutexLock lock(&mutex_);
    CHECK(state() == WAIT_FOR_CLOSE) << state();
    // Taken out of the member under the lock and run after it, so the callback can call back into
    // the handle without deadlock. The exchange also releases whatever the callback captured once
    // it has run.
    on_close = std::exchange(on_close_, nullptr);
    SetState(CLOSED);
  }
  if (on_close) on_close();
}

void ConnectionHandle::CloseIfInactive() {
  Close(pbrpc::NETWORK_ERROR, "Connection was inactive for too long");
}

// A request keeps the handle in use while it is queued, on its way from the queue to the table, or
// in the table. The comparison is strict: a last use exactly at steady_ns is not idle. The queue
// size can read below zero, hence the test for <= 0.
bool ConnectionHandle::IsIdleSince(int64_t steady_ns) {
  return last_use_ns_.load() < steady_ns && requests_to_send_.Size() <= 0 &&
         requests_between_to_send_and_request_table_.load() == 0 && request_table_.Size() == 0;
}

bool ConnectionHandle::IsFullyClosed() { return state() == CLOSED; }

// Looks only at the request table; requests still queued do not make the handle busy.
bool ConnectionHandle::IsBusy() { return request_table_.Size() >= kBusyRequests; }

std::string ConnectionHandle::GetAddress() { return address_; }

std::expected<uint16_t, std::string> ConnectionHandle::GetLocalPort() {
  return transport_->GetLocalPort();
}

int64_t ConnectionHandle::queued_requests() const {
  return std::max<int64_t>(0, requests_to_send_.Size());
}

// A restart takes precedence over the alive flag, because a server that is up again no longer
// knows the old connection. INITIALIZED is filtered out since ResetGeneration would fail its check
// on it. The state is read without the lock here, and ResetGeneration tests it again under the
// lock.
void ConnectionHandle::OnEndpointStateChanged(bool alive, bool service_restarted) {
  const State current = state();
  if (current == WAIT_FOR_CLOSE || current == CLOSED || current == INITIALIZED) return;
  if (service_restarted) {
    client_metrics::close_due_to_server_restart.Increment();
    ResetGeneration(pbrpc::NETWORK_ERROR, "Server " + GetAddress() + " has been restarted");
  } else if (!alive) {
    client_metrics::close_due_to_endpoint_monitor.Increment();
    ResetGeneration(pbrpc::NETWORK_ERROR, "Endpoint is not available");
  }
}

namespace {

// " label{address:port}", or " label{unavailable}" when either is unknown.
std::string HandleAddressPart(const char* label,
                              const std::expected<std::string, std::string>& address,
                              const std::expected<uint16_t, std::string>& port) {
  if (!address.has_value() || !port.has_value()) return std::string(" ") + label + "{unavailable}";
  return std::string(" ") + label + "{" + *address + ":" + std::to_string(*port) + "}";
}

}  // namespace

// Yields text of the form name(remote{..} local{..} target_remote{..} real_remote{..}
// filehandle{..}). The socket part is left out when there is no id, while unknown addresses are
// shown as unavailable, so this also works on a handle that is not connected.
std::string ConnectionHandle::ToString() {
  std::string text = target_name_ + "(" + "remote{" + GetAddress() + "}";
  text += HandleAddressPart("local", transport_->GetLocalAddress(), transport_->GetLocalPort());
  text += HandleAddressPart("target_remote", transport_->GetEndpointAddress(),
                            transport_->GetEndpointPort());
  text +=
      HandleAddressPart("real_remote", transport_->GetRemoteAddress(), transport_->GetRemotePort());
  const auto socket_id = transport_->GetSocketId();
  if (socket_id.has_value()) text += " filehandle{" + *socket_id + "}";
  return text + ")";
}

std::ostream& operator<<(std::ostream& out, ConnectionHandle& handle) {
  return out << "ConnectionHandle{" << handle.ToString() << "}";
}

}  // namespace velmora::rpc
