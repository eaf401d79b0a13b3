/*
 * Answers service pings over UDP from one background thread that runs the io_context. Each
 * datagram is parsed, recorded in pings_ and, if it parsed, answered as the current fault directs:
 * not at all, late, twice, cut short or from one of two extra sockets. Test threads set the fault
 * and start time and read the results under mutex_, while raw datagrams are posted to the
 * background thread for sending. The first receive is armed before that thread starts, and the
 * thread is joined before the members it uses are destroyed.
 */
#include "tests/cluster/ping_responder.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <thread>

#include "foundation/SERVICEPING.pb.h"
#include "net/record_marker.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/wire.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace velmora::testcluster {

namespace {

using asio::ip::udp;

// Above the largest payload an IPv4 UDP datagram can carry (65507 bytes), so the buffer never cuts
// one short.
constexpr size_t kDatagramCapacity = 65536;

// A loopback address other than `address`, for answers from elsewhere.
std::string OtherLoopbackAddress(const std::string& address) {
  return address == "127.0.0.1" ? "127.0.0.2" : "127.0.0.1";
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Parses a ping datagram; the answer's record, or nothing when it is no ping.
std::optional<std::string> AnswerFor(std::string_view datagram, int64_t start_ms,
                                     bool success, ReceivedPing* ping) {
  // The marker is read through a bare pointer that carries no length, so the size has to be
  // checked first.
  if (datagram.size() < kMarkerSize) return std::nullopt;
  const rpc::RecordMarker marker(datagram.data());
  const std::string_view rest = datagram.substr(kMarkerSize);
  // Adding in 64 bits keeps two large lengths from wrapping to a small sum. A header length of 50
  // with nothing after the marker fails here, since 50 > 0; bytes beyond both sections are
  // tolerated.
  if (marker.version() != 0 || uint64_t{marker.header_len()} + marker.message_len() > rest.size()) {
    return std::nullopt;
  }
  const std::string_view header_section = rest.substr(0, marker.header_len());
  const std::string_view message_section = rest.substr(marker.header_len(), marker.message_len());
  std::string_view header_bytes;
  std::string_view message_bytes;
  // A failed checksum is only recorded: the datagram is still parsed and answered.
  ping->checksums_valid = CheckSection(header_section, &header_bytes).empty() &&
                          CheckSection(message_section, &message_bytes).empty();
  pbrpc::RPCHeader header;
  pbrpc::ServicePingRequest request;
  // Like the services, read the sections whole: the checksum records parse
  // as field 666, known to the header and unknown to the request.
  if (!header.ParseFromArray(header_section.data(), static_cast<int>(header_section.size())) ||
      !request.ParseFromArray(message_section.data(), static_cast<int>(message_section.size()))) {
    // The ping's fields below are filled only after both sections parse, so a rejected datagram is
    // recorded with an empty token and zero ids.
    return std::nullopt;
  }
  ping->call_id = header.call_id();
  ping->interface_id = header.request_header().interface_id();
  ping->proc_id = header.request_header().proc_id();
  ping->token = request.token();
  ping->has_local_timestamp = request.has_local_timestamp_ms();
  ping->local_timestamp_ms = request.local_timestamp_ms();

  return PingAnswerRecord(request.token(), start_ms, header.call_id(), success);
}

}  // namespace

// The current time goes into the answer, so two calls with the same arguments can give different
// bytes. An error answer carries the same response body as a success; only the header changes.
std::string PingAnswerRecord(const std::string& token, int64_t start_ms, uint32_t call_id,
                             bool success) {
  pbrpc::RPCHeader answer_header;
  answer_header.set_call_id(call_id);
  answer_header.set_message_type(success ? pbrpc::RPC_RESPONSE_SUCCESS
                                         : pbrpc::RPC_RESPONSE_ERROR);
  if (!success) {
    answer_header.mutable_error_response()->set_error_type(pbrpc::ERRNO);
  }
  pbrpc::ServicePingResponse answer;
  answer.set_remote_timestamp_ms(WallClockMs());
  answer.set_token(token);
  answer.set_service_start_timestamp_ms(start_ms);
  return FrameRecord(answer_header.SerializeAsString(), answer.SerializeAsString());
}

// io_ is declared before the work guard and the sockets that refer to it, so it is built before
// them and destroyed after them.
class PingResponder::Impl {
 public:
  // The two extra sockets only send; port 0 lets the system pick their ports. A failed bind throws
  // before the thread exists.
  Impl(const std::string& address, uint16_t port)
      : address_(address),
        work_(asio::make_work_guard(io_)),
        socket_(io_, udp::endpoint(asio::ip::make_address(address), port)),
        other_port_socket_(io_, udp::endpoint(asio::ip::make_address(address), 0)),
        other_address_socket_(
            io_, udp::endpoint(asio::ip::make_address(OtherLoopbackAddress(address)), 0)),
        buffer_(kDatagramCapacity, '\0') {
    // Handlers run only inside run(), so arming the receive here does not race with the thread
    // started next.
    Receive();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      socket_.close(ignored);
    });
    work_.reset();
    // Ends the loop without waiting for pending timers, so an answer still being delayed is not
    // sent.
    io_.stop();
    thread_.join();
  }

  // Keeps one receive outstanding and arms the next only after OnDatagram returns, so buffer_ and
  // sender_ hold still while a datagram is handled. An aborted receive ends the chain; other
  // errors skip to the next receive.
  void Receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](const asio::error_code& error, size_t size) {
                                 if (error == asio::error::operation_aborted) return;
                                 if (!error) OnDatagram(std::string_view(buffer_.data(), size));
                                 Receive();
                               });
  }

  void OnDatagram(std::string_view datagram) {
    ReceivedPing ping;
    ping.sender_address = sender_.address().to_string();
    ping.sender_port = sender_.port();
    ping.datagram = std::string(datagram);
    int64_t start_ms;
    PingFault fault;
    {
      MutexLock lock(&mutex_);
      // Fault and start time are taken together when the datagram is handled, not when it was
      // sent; a later SetFault affects only datagrams handled after it.
      start_ms = start_ms_;
      fault = fault_;
    }
    std::optional<std::string> answer =
        AnswerFor(datagram, start_ms, fault.kind != PingFault::Kind::kErrorResponse, &ping);
    {
      MutexLock lock(&mutex_);
      // Recorded before any answer goes out and also when none will, so a test that holds an
      // answer finds its ping in pings().
      pings_.push_back(ping);
    }
    if (!answer || fault.kind == PingFault::Kind::kDrop) return;
    udp::socket* from = &socket_;
    if (fault.kind == PingFault::Kind::kFromOtherPort) from = &other_port_socket_;
    if (fault.kind == PingFault::Kind::kFromOtherAddress) from = &other_address_socket_;
    // The marker was already built for the full length, so it now announces one byte more than is
    // sent.
    if (fault.kind == PingFault::Kind::kTruncated) answer->pop_back();
    auto record = std::make_shared<std::string>(std::move(*answer));
    // Copied because a delayed answer goes out after the next receive may have overwritten
    // sender_.
    const udp::endpoint to = sender_;
    const int copies = fault.kind == PingFault::Kind::kDuplicated ? 2 : 1;
    auto send = [this, from, record, to, copies] {
      {
        // Counted first: a test that has read the answer finds it counted.
        MutexLock lock(&mutex_);
        answers_ += copies;
      }
      for (int i = 0; i < copies; ++i) {
        asio::error_code ignored;
        from->send_to(asio::buffer(*record), to, 0, ignored);
      }
    };
    if (fault.kind != PingFault::Kind::kDelay) {
      send();
      return;
    }
    // The handler holds the timer itself: destroying the last reference when this method returns
    // would cancel the wait.
    auto timer = std::make_shared<asio::steady_timer>(io_, fault.delay);
    timer->async_wait([timer, send](const asio::error_code& error) {
      if (!error) send();
    });
  }

  const std::string address_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  udp::socket socket_;
  udp::socket other_port_socket_;
  udp::socket other_address_socket_;
  udp::endpoint sender_;
  std::string buffer_;
  std::thread thread_;

  mutable Mutex mutex_;
  int64_t start_ms_ GUARDED_BY(mutex_) = 0;
  PingFault fault_ GUARDED_BY(mutex_);
  std::vector<ReceivedPing> pings_ GUARDED_BY(mutex_);
  size_t answers_ GUARDED_BY(mutex_) = 0;
};

PingResponder::PingResponder(const std::string& address, uint16_t port)
    : impl_(std::make_unique<Impl>(address, port)) {}

PingResponder::~PingResponder() = default;

const std::string& PingResponder::address() const { return impl_->address_; }

// Asks the socket rather than keeping the constructor's argument, so port 0 yields the port the
// system assigned.
uint16_t PingResponder::port() const { return impl_->socket_.local_endpoint().port(); }

void PingResponder::SetServiceStartTimeMs(int64_t start_ms) {
  MutexLock lock(&impl_->mutex_);
  impl_->start_ms_ = start_ms;
}

void PingResponder::SetFault(PingFault fault) {
  MutexLock lock(&impl_->mutex_);
  impl_->fault_ = fault;
}

void PingResponder::SendRaw(const std::string& to_address, uint16_t to_port,
                            const std::string& datagram) {
  // The send runs later on another thread, so it needs its own copy of the caller's bytes. It
  // touches neither pings_ nor answers_, and no fault applies to it.
  auto record = std::make_shared<std::string>(datagram);
  const udp::endpoint to(asio::ip::make_address(to_address), to_port);
  // On the responder's thread: the socket is not shared across threads.
  asio::post(impl_->io_, [this, record, to] {
    asio::error_code ignored;
    impl_->socket_.send_to(asio::buffer(*record), to, 0, ignored);
  });
}

std::vector<ReceivedPing> PingResponder::pings() const {
  MutexLock lock(&impl_->mutex_);
  return impl_->pings_;
}

size_t PingResponder::answers_sent() const {
  MutexLock lock(&impl_->mutex_);
  return impl_->answers_;
}

}  // namespace velmora::testcluster
