#include "net/ping_service_client.h"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <cerrno>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/global_constant.h"
#include "base/system.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_note_filter.h"
#include "net/asio_service.h"
#include "net/ping_datagram.h"
#include "net/record_marker.h"
#include "threads/concurrent_hashmap-inl.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// An answer later than this is counted and dropped; the endpoint monitor
// forgets pings at the same age.
constexpr int64_t kPingTooLateNs = 15'000'000'000;

CounterMetric udp_client_pings_sent("/udp_client/pings_sent", "Number of pings sent.");
CounterMetric udp_client_ping_send_errors("/udp_client/ping_send_errors",
                                          "Number of pings that had send errors.",
                                          {new MetricUpperLimit(kLogLevel_WARNING, 0)});
CounterMetric udp_client_ping_responses_received("/udp_client/ping_responses_received",
                                                 "Number of ping responses received.");
LatencyHistogramMetric rpc_client_ping_rtt(
    "/rpc_client/ping_rtt", "Round-Trip-Time for UDP ping requests sent",
    {new MetricUpperLimit(kLogLevel_INFO, 500'000'000),
     new MetricUpperLimit(kLogLevel_WARNING, 1'000'000'000),
     new MetricUpperLimit(kLogLevel_ERROR, 10'000'000'000)});
CounterMetric rpc_client_ping_too_late(
    "/rpc_client/ping_too_late",
    std::string("Ping response was too late, older than ") + "15" + "s, and was dropped",
    {new MetricUpperLimit(kLogLevel_WARNING, 0)});

// Listed with the ping's settings; no ping reads it: the client never drops
// a ping by itself.
GlobalConstant<double> net_simulate_rpc_ping_drop(
    "net.simulate.rpc_ping_drop", 0,
    "Simulate dropping pings during send. This is the drop rate, should be between 0 and 1.");

// An address and port as the sender check compares them: IPv4 in its
// IPv6-mapped form, so that answers on a dual-stack socket match.
struct PingPeer {
  IpAddress address;
  uint16_t port = 0;
};

PingPeer PingPeerOf(const asio::ip::udp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return {IpAddress(bytes.data(), bytes.size()).ToIpv6Address(), endpoint.port()};
  }
  const auto bytes = address.to_v6().to_bytes();
  return {IpAddress(bytes.data(), bytes.size()), endpoint.port()};
}

std::string PingEndpointText(const asio::ip::udp::endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;
  return text.str();
}

}  // namespace

struct PingServiceClient::Io {
  explicit Io(asio::io_context& context) : socket(context) {}

  asio::ip::udp::socket socket;
  bool ipv6 = true;
  // Written by each receive, read by its completion.
  asio::ip::udp::endpoint sender;
  // The destination of the send in flight.
  asio::ip::udp::endpoint destination;
};

PingServiceClient::PingServiceClient(std::shared_ptr<AsioService> service)
    : service_(std::move(service)),
      send_buffer_(new char[kPingBufferSize]),
      receive_buffer_(new char[kPingBufferSize]),
      send_queue_(10 * static_cast<int64_t>(GetNumberOfCpus())) {
  if (service_ == nullptr) {
    return;
  }
  io_ = std::make_unique<Io>(service_->io_context());
  try {
    io_->socket.open(asio::ip::udp::v6());
    io_->socket.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0));
  } catch (const std::system_error& error) {
    if (error.code().value() != EAFNOSUPPORT) {
      throw;
    }
    LOG(WARNING) << "IPv6 disabled on this host. Using IPv4 fallback.";
    asio::error_code ignored;
    io_->socket.close(ignored);
    io_->socket.open(asio::ip::udp::v4());
    io_->socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    io_->ipv6 = false;
  }
  operations_.Increase();
  if (!StartReceive()) {
    operations_.Decrease();
  }
}

PingServiceClient::~PingServiceClient() {
  stopping_.store(true);
  {
    MutexLock lock(&socket_mutex_);
    stopped_ = true;
    if (io_ != nullptr) {
      // The armed receive and a send in flight complete as aborted.
      asio::error_code ignored;
      io_->socket.cancel(ignored);
      io_->socket.close(ignored);
    }
  }
  operations_.WaitForNoReferences();
}

uint16_t PingServiceClient::local_port() const {
  if (io_ == nullptr) {
    return 0;
  }
  asio::error_code error;
  const asio::ip::udp::endpoint local = io_->socket.local_endpoint(error);
  return error ? 0 : local.port();
}

void PingServiceClient::InitPingRequest(PingRequest* request, const Callback& callback) {
  request->sent_ms_ = GetClock()->GetSystemCoarseTimeMs();
  request->callback_ = callback;
}

void PingServiceClient::SendPing(const std::string& host, uint16_t port, Callback cb) {
  CHECK(cb);
  const Callback& callback = cb;
  // Parsed first: a host that is no address registers nothing.
  const asio::ip::address address = asio::ip::make_address(host);
  QueuedPing ping;
  ping.port = port;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    ping.address = IpAddress(bytes.data(), bytes.size());
  } else {
    const asio::ip::address_v6 v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    ping.address = IpAddress(bytes.data(), bytes.size());
    ping.scope_id = v6.scope_id();
  }
  ping.token = MakePingToken(host, port, GetClock()->GetSteadyTimeNs(), MakePingNonce());
  if (io_ == nullptr) {
    // Nothing can be sent: the ping only waits for its expiry.
    pending_pings_.CreateAndOrUpdate(ping.token, [&](PingRequest* request, bool) {
      InitPingRequest(request, callback);
    });
    return;
  }
  const IpAddress peer_address = ping.address.ToIpv6Address();
  pending_pings_.CreateAndOrUpdate(ping.token, [&](PingRequest* request, bool) {
    InitPingRequest(request, callback);
    request->address_ = peer_address;
    request->port_ = port;
  });
  send_queue_.Push(std::move(ping));
  SendNextPing();
}

void PingServiceClient::SendNextPing() {
  for (;;) {
    bool idle = false;
    if (!sending_.compare_exchange_strong(idle, true)) {
      // A send is in flight; its completion takes the next ping.
      return;
    }
    QueuedPing ping;
    if (send_queue_.TryPop(&ping)) {
      StartSend(ping);
      return;
    }
    sending_.store(false);
    // A ping pushed after the pop found the queue empty, while sending_ was
    // still held, would wait for the next ping otherwise.
    if (send_queue_.Size() < 1) {
      return;
    }
  }
}

size_t PingServiceClient::SerializePing(const std::string& token) {
  return SerializePingDatagram(token, ++next_call_id_, send_buffer_.get());
}

void PingServiceClient::StartSend(const QueuedPing& ping) {
  if (ping.address.version() == 4 && !io_->ipv6) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy(ping.address.data(), ping.address.data() + bytes.size(), bytes.begin());
    io_->destination = asio::ip::udp::endpoint(asio::ip::address_v4(bytes), ping.port);
  } else {
    // IPv4 destinations go out IPv6-mapped on the dual-stack socket.
    const IpAddress address = ping.address.ToIpv6Address();
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.data(), address.data() + bytes.size(), bytes.begin());
    io_->destination =
        asio::ip::udp::endpoint(asio::ip::address_v6(bytes, ping.scope_id), ping.port);
  }
  const size_t length = SerializePing(ping.token);
  udp_client_pings_sent.Increment();
  MutexLock lock(&socket_mutex_);
  if (stopped_) {
    sending_.store(false);
    return;
  }
  operations_.Increase();
  io_->socket.async_send_to(asio::buffer(send_buffer_.get(), length), io_->destination,
                            [this](const asio::error_code& error, size_t bytes) {
                              OnPingSent(error.value(), error.category().name(), bytes);
                            });
}

void PingServiceClient::OnPingSent(int error, const char* category, size_t bytes) {
  if (error != 0 && !stopping_.load()) {
    LOG(ERROR) << "Ping to " << PingEndpointText(io_->destination) << " had error " << category
               << ":" << error << " bytes transferred " << bytes;
    udp_client_ping_send_errors.Increment();
  }
  sending_.store(false);
  if (!stopping_.load()) {
    SendNextPing();
  }
  // Last: the destructor may go on once this is released.
  operations_.Decrease();
}

bool PingServiceClient::StartReceive() {
  MutexLock lock(&socket_mutex_);
  if (stopped_) {
    return false;
  }
  io_->socket.async_receive_from(
      asio::buffer(receive_buffer_.get(), kPingBufferSize), io_->sender,
      [this](const asio::error_code& error, size_t bytes) {
        OnReceive(error.value(), error == asio::error::eof ||
                                     error == asio::error::operation_aborted,
                  bytes);
      });
  return true;
}

void PingServiceClient::OnReceive(int error, bool ended, size_t bytes) {
  if (HandleReceive(error, ended, bytes) && StartReceive()) {
    return;
  }
  // The loop has ended; last: the destructor may go on once this is
  // released.
  operations_.Decrease();
}

bool PingServiceClient::HandleReceive(int error, bool ended, size_t bytes) {
  // Once the client stops, every completion ends the loop, whatever its
  // error: a receive re-armed on the closed socket must not spin.
  if (ended || stopping_.load()) {
    return false;
  }
  if (error != 0 || bytes < RecordMarker::kSize) {
    return true;
  }
  udp_client_ping_responses_received.Increment();
  HandleAnswer(bytes);
  return true;
}

void PingServiceClient::HandleAnswer(size_t bytes) {
  std::optional<PingAnswer> answer = ParsePingAnswer(receive_buffer_.get(), bytes);
  if (!answer) {
    return;
  }
  const std::string& token = answer->token;
  const PingPeer sender = PingPeerOf(io_->sender);
  PingRequest request;
  bool from_elsewhere = false;
  const bool found = pending_pings_.UpdateAndMaybeErase(
      token,
      [&](PingRequest* pending) {
        from_elsewhere = pending->address_ != sender.address || pending->port_ != sender.port;
        return !from_elsewhere;
      },
      &request);
  if (from_elsewhere) {
    // Only the pinged address and port answer a ping; the ping stays.
    LOG(WARNING) << "Received ping response from " << PingEndpointText(io_->sender)
                 << " that was not pinged, dropping response: " << token;
    return;
  }
  int64_t sent_ns = 0;
  switch (ParsePingTokenTime(token, &sent_ns)) {
    case PingTokenStatus::kMalformed:
      LOG(ERROR) << "Received ping response token that is invalid, dropping response: " << token;
      return;
    case PingTokenStatus::kBadTime:
      LOG(ERROR) << "Failed to parse ping response token time, dropping response: " << token;
      return;
    case PingTokenStatus::kValid:
      break;
  }
  const int64_t rtt_ns = GetClock()->GetSteadyTimeNs() - sent_ns;
  rpc_client_ping_rtt.AddSample(rtt_ns, 1);
  if (rtt_ns > kPingTooLateNs) {
    rpc_client_ping_too_late.Increment();
    return;
  }
  if (!found) {
    LOG(ERROR) << "Received ping response with unknown token " << token;
    return;
  }
  request.callback_(request.sent_ms_, answer->service_start_ms);
}

void PingServiceClient::ExpireOldPings(int64_t max_age_ms) {
  const int64_t cut_off_ms = GetClock()->GetSystemCoarseTimeMs() - max_age_ms;
  pending_pings_.IterateAndMaybeErase(
      [cut_off_ms](PingRequest* request, const std::string&) {
        return request->sent_ms_ < cut_off_ms;
      });
}

}  // namespace velmora::rpc
