/*
 * Scripts faults on an RpcServer and checks from raw client connections what really arrives on the
 * wire. Each test arms a fault, sends hand-made echo records and reads the answers byte by byte or
 * record by record, so that spoiled records can be inspected rather than rejected by a full RPC
 * client. Faults are set either for a call, optionally picked by interface, or for a connection by
 * its index. Request and call counts show that the server did receive calls whose answers were
 * spoiled or withheld.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "net/record_marker.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/test_records.h"
#include "tests/cluster/wire.h"
#include "tests/support/wait_until.h"

namespace velmora::testcluster {
namespace {

// Each test gets its own server, so request counts and connection indexes start afresh. The echo
// service is declared after the server and therefore destroyed first, while the server it
// unregisters from still exists.
class FaultInjectionTest : public ::testing::Test {
 protected:
  RawClient Connect() { return RawClient(server_.endpoint().address, server_.endpoint().port); }

  RpcServer server_;
  EchoService echo_{&server_};
};

// Faults that change the one record answering a call, each with what the
// client sees instead of a sound answer.
TEST_F(FaultInjectionTest, CallFaultsSpoilTheAnswerAsScripted) {
  struct Case {
    FaultKind kind;
    std::function<void(RawClient&)> expect;
  };
  // ASSERT macros return only from the function they stand in, so callers wrap this lambda in
  // ASSERT_NO_FATAL_FAILURE to stop before looking at a record that was not read.
  auto read_record = [](RawClient& client, RawRecord* record) {
    ASSERT_TRUE(client.ReadRecord(record));
  };
  const Case cases[] = {
      {FaultKind::kCorruptHeaderCrc,
       [&](RawClient& client) {
         RawRecord record;
         ASSERT_NO_FATAL_FAILURE(read_record(client, &record));
         // A section keeps its stored CRC in bytes 2 to 5 and the covered content from byte 6 on.
         // The CRC is computed afresh over that content and has to differ from the stored one.
         const std::string header = record.header_section.substr(6);
         const uint32_t crc = ComputeCrc32c(header.data(), static_cast<int32_t>(header.size()));
         uint32_t stored;
         std::memcpy(&stored, record.header_section.data() + 2, 4);
         EXPECT_NE(stored, crc);
         std::string message;
         // The message section must still check out, which shows that the fault touched the
         // header's checksum alone.
         CheckChecksumRecord(record.message_section, &message);
       }},
      {FaultKind::kCorruptMessageCrc,
       [&](RawClient& client) {
         RawRecord record;
         ASSERT_NO_FATAL_FAILURE(read_record(client, &record));
         std::string header;
         // The mirror image of the case before: here the header has to be sound and only the
         // message's checksum wrong.
         CheckChecksumRecord(record.header_section, &header);
         const std::string message = record.message_section.substr(6);
         const uint32_t crc =
             ComputeCrc32c(message.data(), static_cast<int32_t>(message.size()));
         uint32_t stored;
         std::memcpy(&stored, record.message_section.data() + 2, 4);
         EXPECT_NE(stored, crc);
       }},
      {FaultKind::kBadVersion,
       [&](RawClient& client) {
         RawRecord record;
         ASSERT_NO_FATAL_FAILURE(read_record(client, &record));
         EXPECT_EQ(record.version, 1);
       }},
      {FaultKind::kUnknownCallId,
       [&](RawClient& client) {
         ReadResponse response;
         ReadOneResponse(client, &response);
         // The request below is sent with call id 1, so any other id belongs to no call of this
         // client.
         EXPECT_NE(response.header.call_id(), 1u);
       }},
      {FaultKind::kHttpReply,
       [&](RawClient& client) {
         std::string start;
         ASSERT_TRUE(client.Read(4, &start));
         EXPECT_EQ(start, "HTTP");
         EXPECT_TRUE(client.WaitForClose());
       }},
      {FaultKind::kCloseMidRecord,
       [&](RawClient& client) {
         RawRecord record;
         EXPECT_FALSE(client.ReadRecord(&record));
         EXPECT_TRUE(client.WaitForClose());
       }},
      {FaultKind::kHugeLengths,
       [&](RawClient& client) {
         std::string marker;
         ASSERT_TRUE(client.Read(12, &marker));
         // Compared as raw bytes: one zero byte, then eleven of 0xFF.
         EXPECT_EQ(Hex(marker), Hex(Bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF})));
       }},
      {FaultKind::kSingleByteWrites,
       [&](RawClient& client) {
         ReadResponse response;
         ReadOneResponse(client, &response);
         // Nothing is spoiled here. The answer only arrives in tiny pieces, and the reader has to
         // put together the same id and payload as from a normal write.
         EXPECT_EQ(response.header.call_id(), 1u);
         echotest::EchoResponse echo;
         ASSERT_TRUE(echo.ParseFromString(response.message));
         EXPECT_EQ(echo.payload(), "faulty");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Armed before the request is sent, so it is in place when the call arrives. Each case opens a
    // new connection, since some of the faults end theirs.
    server_.AddCallFault(Fault{.kind = c.kind});
    RawClient client = Connect();
    client.Send(EchoRecord(1, "faulty"));
    c.expect(client);
  }
  // The handler ran once for each case: these faults spoil the answer on its way out and do not
  // keep the call from being served.
  EXPECT_EQ(echo_.calls(), std::size(cases));
}

TEST_F(FaultInjectionTest, SilentCallIsNeverAnsweredAndLaterCallsAre) {
  // The fault is used up by the first call it meets, which is why the second call on the same
  // connection gets its answer.
  server_.AddCallFault(Fault{.kind = FaultKind::kSilent});
  RawClient client = Connect();
  client.Send(EchoRecord(1, "swallowed"));
  client.Send(EchoRecord(2, "answered"));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.header.call_id(), 2u);
  // Both calls were received, so the first one was swallowed by the server and not lost on the
  // way.
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(FaultInjectionTest, DelayedAnswerComesNoEarlierThanTheDelay) {
  const auto delay = std::chrono::milliseconds(150);
  server_.AddCallFault(Fault{.kind = FaultKind::kDelay, .delay = delay});
  RawClient client = Connect();
  // Taken before the send, so the measured time spans the whole delay. Only a lower bound is
  // checked, and a slow machine cannot fail the test.
  const auto start = std::chrono::steady_clock::now();
  client.Send(EchoRecord(1, "late"));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
  EXPECT_EQ(response.header.call_id(), 1u);
}

TEST_F(FaultInjectionTest, AnswerOnAnotherConnection) {
  RawClient asking = Connect();
  RawClient other = Connect();
  // Both connections are known to the server once each has been answered.
  other.Send(EchoRecord(50, "hello"));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(other, &response));
  asking.Send(EchoRecord(51, "hello"));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(asking, &response));

  // Armed only after both warm-up calls are answered; set earlier, it would have been spent on one
  // of them.
  server_.AddCallFault(Fault{.kind = FaultKind::kOtherConnection});
  asking.Send(EchoRecord(52, "elsewhere"));
  // Read from the connection that did not ask: id 52 was sent on the other one.
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(other, &response));
  EXPECT_EQ(response.header.call_id(), 52u);
}

TEST_F(FaultInjectionTest, FaultsPickCallsByInterfaceAndConnection) {
  server_.Register(700, 1, [](const Request&) { return Response{}; });
  // The fault waits for an echo call; the call to interface 700 passes.
  server_.AddCallFault(
      Fault{.kind = FaultKind::kUnknownCallId, .interface_id = EchoService::kInterfaceId});
  RawClient first = Connect();
  first.Send(HandFramedRequest(RequestHeaderFor(1, 700, 1), ""));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(first, &response));
  // The id comes back unchanged, so the fault was neither applied to this call nor used up by it.
  EXPECT_EQ(response.header.call_id(), 1u);
  first.Send(EchoRecord(2, "x"));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(first, &response));
  EXPECT_NE(response.header.call_id(), 2u);

  // A connection fault silences every call of the second connection, and
  // its keep-alives, and no other connection.
  server_.SetKeepAlivePeriod(std::chrono::milliseconds(10));
  // Indexes count from 0, so 1 is the connection opened on the next line; the fault is in place
  // before that connection exists.
  server_.SetConnectionFault(1, Fault{.kind = FaultKind::kSilent});
  RawClient second = Connect();
  second.Send(EmptyRecord());
  second.Send(EchoRecord(3, "y"));
  first.Send(EchoRecord(4, "z"));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(first, &response));
  EXPECT_EQ(response.header.call_id(), 4u);
  // The server has handled the silenced call once it has counted it.
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == 4; }));
  // The awaited count of 4 is made up of call ids 1 to 4; the empty record does not add to it. The
  // 100 ms wait spans ten keep-alive periods of 10 ms, so a keep-alive that was not silenced would
  // show up as well.
  EXPECT_FALSE(second.HasDataWithin(std::chrono::milliseconds(100)));
}

TEST_F(FaultInjectionTest, ServerSideCloseEndsEveryConnection) {
  RawClient first = Connect();
  RawClient second = Connect();
  first.Send(EchoRecord(1, "a"));
  second.Send(EchoRecord(1, "b"));
  ReadResponse response;
  // Reading an answer on each connection makes sure the server has accepted both before it is told
  // to close them.
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(first, &response));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(second, &response));
  server_.CloseConnections();
  EXPECT_TRUE(first.WaitForClose());
  EXPECT_TRUE(second.WaitForClose());
  // The clients have seen their sockets close; this checks the server's own record of the same
  // connections, including the reason it noted.
  for (const ConnectionInfo& info : server_.connections()) {
    EXPECT_FALSE(info.open);
    EXPECT_EQ(info.close_reason, "closed by the test");
  }
}

}  // namespace
}  // namespace velmora::testcluster
