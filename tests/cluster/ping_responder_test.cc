/*
 * Exercises PingResponder over real loopback UDP, using a plain socket that writes ping records by
 * hand and decodes the answers. The responder reads its fault when it handles a datagram, so a
 * test waits for the answer, or for the recorded ping when none is due, before it sets the next
 * fault. Distinct tokens show which ping an answer belongs to. The last test checks the responders
 * that an RpcServer runs for its endpoints.
 */
#include "tests/cluster/ping_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "foundation/SERVICEPING.pb.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_records.h"
#include "tests/cluster/wire.h"
#include "tests/support/wait_until.h"

namespace velmora::testcluster {
namespace {

// The source is kept as dotted text and a host-order port, so tests can compare it directly with
// the responder's address and port.
struct PingAnswer {
  std::string from_address;
  uint16_t from_port = 0;
  pbrpc::RPCHeader header;
  pbrpc::ServicePingResponse response;
};

// A UDP socket that sends pings as the client frames them: the ping header
// of the given call id (interface 10001, procedure 1, priority 0, request id
// 0), and the request with `local_timestamp_ms` 0 and the token.
class PingSocket {
 public:
  PingSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed address and port mean every local address and a port the system picks. The socket
    // is never connected, so it also takes answers from an address or port other than the one
    // pinged, which the fault tests rely on.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  ~PingSocket() { ::close(fd_); }

  uint16_t port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }

  // The next datagram as received; empty after `wait`.
  std::string ReceiveRaw(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    pollfd poll_fd{.fd = fd_, .events = POLLIN, .revents = 0};
    // A time-out (0) and a poll error (-1) both give the empty result.
    if (::poll(&poll_fd, 1, static_cast<int>(wait.count())) <= 0) return {};
    std::string buffer(65536, '\0');
    const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(size < 0 ? 0 : static_cast<size_t>(size));
    return buffer;
  }

  // The token's length is written as a single byte of a protobuf varint, so tokens must stay under
  // 128 bytes; "t" gives a length of 1.
  void Send(const std::string& address, uint16_t port, uint8_t call_id, const std::string& token) {
    const std::string header = Bytes({0x0D, call_id, 0x00, 0x00, 0x00, 0x10, 0x00, 0x1A, 0x0E,
                                      0x0D, 0x11, 0x27, 0x00, 0x00, 0x15, 0x01, 0x00, 0x00, 0x00,
                                      0x40, 0x00, 0x58, 0x00});
    const std::string message =
        Bytes({0x08, 0x00, 0x12, static_cast<uint8_t>(token.size())}) + token;
    SendRaw(address, port, FrameRecord(header, message));
  }

  void SendRaw(const std::string& address, uint16_t port, const std::string& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // ASSERT_EQ returns from this method only, so after a failed send the calling test still runs
    // on to its next step.
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }

  // The next answer, read as the client reads it; false after `wait`.
  bool Receive(PingAnswer* answer, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    pollfd poll_fd{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&poll_fd, 1, static_cast<int>(wait.count())) <= 0) return false;
    std::string buffer(65536, '\0');
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t size = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_size);
    // Too short to hold the 12-byte marker; a receive error (-1) ends here as well.
    if (size < 12) return false;
    buffer.resize(static_cast<size_t>(size));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    answer->from_address = text;
    answer->from_port = ntohs(from.sin_port);
    // The header length is the big-endian number in marker bytes 1 to 3, so 0, 0, 50 means 50.
    // Each byte is made unsigned first, because a signed char of 0x80 or more would spread its
    // sign bit over the result.
    const uint32_t header_len = (static_cast<uint8_t>(buffer[1]) << 16) |
                                (static_cast<uint8_t>(buffer[2]) << 8) |
                                static_cast<uint8_t>(buffer[3]);
    std::string header, message;
    CheckChecksumRecord(buffer.substr(12, header_len), &header);
    // Everything after the header counts as the message, so the marker's message length is not
    // consulted.
    CheckChecksumRecord(buffer.substr(12 + header_len), &message);
    return answer->header.ParseFromString(header) && answer->response.ParseFromString(message);
  }

 private:
  int fd_ = -1;
};

// Counts every recorded datagram, including dropped and unparsable ones, which makes it the way to
// wait when no answer will come.
bool WaitUntilPings(const PingResponder& responder, size_t count) {
  return WaitUntil([&] { return responder.pings().size() >= count; });
}

TEST(PingResponderTest, EchoesTheTokenWithTheServiceStartTime) {
  PingResponder responder("127.0.0.1", 0);
  responder.SetServiceStartTimeMs(1234567);
  PingSocket socket;
  socket.Send("127.0.0.1", responder.port(), 2, "127.0.0.1-9;42");
  PingAnswer answer;
  ASSERT_TRUE(socket.Receive(&answer));
  EXPECT_EQ(answer.header.call_id(), 2u);
  EXPECT_EQ(answer.header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
  EXPECT_EQ(answer.response.token(), "127.0.0.1-9;42");
  EXPECT_EQ(answer.response.service_start_timestamp_ms(), 1234567);
  EXPECT_EQ(answer.from_port, responder.port());

  // No wait is needed: the responder records a ping before it answers, and the answer has already
  // arrived.
  const auto pings = responder.pings();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_TRUE(pings[0].checksums_valid);
  EXPECT_EQ(pings[0].interface_id, 10001u);
  EXPECT_EQ(pings[0].proc_id, 1u);
  // The request carries the timestamp field with the value 0, so this checks that the field is
  // present, not that it is non-zero.
  EXPECT_TRUE(pings[0].has_local_timestamp);
  EXPECT_EQ(pings[0].token, "127.0.0.1-9;42");
}

TEST(PingResponderTest, DropsDelaysAndAnswersFromElsewhereAsTold) {
  PingResponder responder("127.0.0.1", 0);
  PingSocket socket;

  // A dropped ping gets no answer: the first answer is the next ping's.
  responder.SetFault(PingFault{.kind = PingFault::Kind::kDrop});
  socket.Send("127.0.0.1", responder.port(), 2, "dropped");
  // Without this wait the fault could be cleared before the responder handles the ping, and
  // "dropped" would be answered after all.
  ASSERT_TRUE(WaitUntilPings(responder, 1));
  responder.SetFault(PingFault{});
  socket.Send("127.0.0.1", responder.port(), 3, "answered");
  PingAnswer answer;
  ASSERT_TRUE(socket.Receive(&answer));
  EXPECT_EQ(answer.response.token(), "answered");

  const auto delay = std::chrono::milliseconds(100);
  responder.SetFault(PingFault{.kind = PingFault::Kind::kDelay, .delay = delay});
  // The clock starts before the send, so the measured time covers the whole delay. Only the lower
  // bound is checked, as scheduling can add any amount.
  const auto start = std::chrono::steady_clock::now();
  socket.Send("127.0.0.1", responder.port(), 4, "late");
  ASSERT_TRUE(socket.Receive(&answer));
  EXPECT_GE(std::chrono::steady_clock::now() - start, delay);

  responder.SetFault(PingFault{.kind = PingFault::Kind::kFromOtherPort});
  socket.Send("127.0.0.1", responder.port(), 5, "port");
  ASSERT_TRUE(socket.Receive(&answer));
  EXPECT_EQ(answer.from_address, "127.0.0.1");
  EXPECT_NE(answer.from_port, responder.port());
  EXPECT_EQ(answer.response.token(), "port");

  responder.SetFault(PingFault{.kind = PingFault::Kind::kFromOtherAddress});
  socket.Send("127.0.0.1", responder.port(), 6, "address");
  ASSERT_TRUE(socket.Receive(&answer));
  EXPECT_EQ(answer.from_address, "127.0.0.2");
  EXPECT_EQ(answer.response.token(), "address");
}

TEST(PingResponderTest, RecordsButDoesNotAnswerWhatIsNoPing) {
  PingResponder responder("127.0.0.1", 0);
  PingSocket socket;
  // Eleven bytes are one short of a marker, so parsing stops at the size check.
  socket.SendRaw("127.0.0.1", responder.port(), std::string(11, '\0'));
  // A complete marker announcing a 50-byte header with nothing behind it, which fails the length
  // check instead.
  socket.SendRaw("127.0.0.1", responder.port(), Bytes({0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(WaitUntilPings(responder, 2));
  socket.Send("127.0.0.1", responder.port(), 7, "real");
  PingAnswer answer;
  ASSERT_TRUE(socket.Receive(&answer));
  EXPECT_EQ(answer.response.token(), "real");
  // The responder counts an answer before sending it, so the real ping is already included. The
  // two malformed datagrams must have added nothing.
  EXPECT_EQ(responder.answers_sent(), 1u);
}

TEST(PingResponderTest, TruncatesDuplicatesFailsAndSendsScriptedDatagrams) {
  PingResponder responder("127.0.0.1", 0);
  responder.SetServiceStartTimeMs(77);
  PingSocket socket;
  // The answer the responder would send whole (same lengths; the times in
  // it differ).
  const std::string whole = PingAnswerRecord("t", 77, 2);

  responder.SetFault(PingFault{.kind = PingFault::Kind::kTruncated});
  socket.Send("127.0.0.1", responder.port(), 2, "t");
  // The marker still counts the byte that is missing.
  const std::string truncated = socket.ReceiveRaw();
  ASSERT_GE(truncated.size(), 12u);
  EXPECT_EQ(truncated.size() + 1, whole.size());
  // Equal markers on records of unequal size show that the cut happens after framing.
  EXPECT_EQ(truncated.substr(0, 12), whole.substr(0, 12));

  responder.SetFault(PingFault{.kind = PingFault::Kind::kDuplicated});
  socket.Send("127.0.0.1", responder.port(), 3, "twice");
  PingAnswer first, second;
  // Both copies have to be read here, or the second would be taken for the answer to the next
  // ping.
  ASSERT_TRUE(socket.Receive(&first));
  ASSERT_TRUE(socket.Receive(&second));
  EXPECT_EQ(first.response.token(), "twice");
  EXPECT_EQ(second.response.token(), "twice");

  responder.SetFault(PingFault{.kind = PingFault::Kind::kErrorResponse});
  socket.Send("127.0.0.1", responder.port(), 4, "error");
  PingAnswer error;
  // Receive parses the response as well as the header, so this also shows that an error record
  // still has a complete body.
  ASSERT_TRUE(socket.Receive(&error));
  EXPECT_EQ(error.header.message_type(), pbrpc::RPC_RESPONSE_ERROR);
  EXPECT_EQ(error.response.token(), "error");

  // The error fault is still set, yet the bytes arrive unchanged, because faults apply only to
  // answers. They are no record, hence ReceiveRaw.
  responder.SendRaw("127.0.0.1", socket.port(), "scripted");
  EXPECT_EQ(socket.ReceiveRaw(), "scripted");
}

TEST(PingResponderTest, ServerAnswersPingsOnEachEndpointsPort) {
  RpcServer server(ServerOptions{.addresses = {"127.0.0.1", "127.0.0.2"}, .ping_responder = true});
  for (size_t i = 0; i < server.endpoints().size(); ++i) {
    const Endpoint& endpoint = server.endpoints()[i];
    SCOPED_TRACE(endpoint.ToString());
    EXPECT_EQ(server.ping(i).port(), endpoint.port);
    // Each endpoint gets its own start time (10, then 11), so an answer from the wrong responder
    // would show in the check below.
    server.ping(i).SetServiceStartTimeMs(static_cast<int64_t>(i) + 10);
    PingSocket socket;
    socket.Send(endpoint.address, endpoint.port, 2, "t");
    PingAnswer answer;
    ASSERT_TRUE(socket.Receive(&answer));
    EXPECT_EQ(answer.response.service_start_timestamp_ms(), static_cast<int64_t>(i) + 10);
  }
}

}  // namespace
}  // namespace velmora::testcluster
