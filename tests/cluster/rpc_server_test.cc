#include "tests/cluster/rpc_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>
#include <string>

#include "base/crc.h"
#include "base/siphash.h"
#include "net/record_marker.h"
#include "net/buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "testing/EchoTest.pb.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/raw_client.h"
#include "tests/cluster/test_records.h"
#include "tests/cluster/wire.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_bytes.h"

namespace velmora::testcluster {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

TEST(TestClusterWire, FramesTheServicePingRecordAsLaidOut) {
  // A ping request header of call id 2: 0D + call id, 10 00, 1A 0E + the
  // request header (interface 10001, procedure 1, priority 0, request id 0).
  const std::string header = Bytes({0x0D, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x1A, 0x0E, 0x0D,
                                    0x11, 0x27, 0x00, 0x00, 0x15, 0x01, 0x00, 0x00, 0x00, 0x40,
                                    0x00, 0x58, 0x00});
  const std::string message = Bytes({0x08, 0x00, 0x12, 0x01, 'x'});
  const std::string record = FrameRecord(header, message);
  ASSERT_EQ(record.size(), 12u + 29u + 11u);
  EXPECT_EQ(Hex(record.substr(0, 12)),
            Hex(Bytes({0x00, 0x00, 0x00, 29, 0x00, 0x00, 0x00, 11, 0x00, 0x00, 0x00, 0x00})));
  std::string payload;
  CheckChecksumRecord(record.substr(12, 29), &payload);
  EXPECT_EQ(payload, header);
  CheckChecksumRecord(record.substr(41), &payload);
  EXPECT_EQ(payload, message);
  // An empty message still has its checksum record: the CRC of no bytes is 0.
  EXPECT_EQ(Hex(Section("")), Hex(Bytes({0xD5, 0x29, 0x00, 0x00, 0x00, 0x00})));
  EXPECT_EQ(EmptyRecord(), std::string(12, '\0'));
}

TEST(TestClusterWire, CheckSectionRefusesBadChecksums) {
  std::string_view payload;
  const std::string section = Section("abc");
  EXPECT_EQ(CheckSection(section, &payload), "");
  EXPECT_EQ(payload, "abc");
  std::string flipped = Section("abc");
  flipped[3] ^= 0x01;
  EXPECT_NE(CheckSection(flipped, &payload), "");
  EXPECT_NE(CheckSection(Bytes({0xD5, 0x29, 0, 0}), &payload), "");
  EXPECT_NE(CheckSection(Bytes({0x0D, 0x29, 0, 0, 0, 0}), &payload), "");
}

class RpcServerTest : public ::testing::Test {
 protected:
  RpcServer server_;
  EchoService echo_{&server_};
};

TEST_F(RpcServerTest, EchoesMessageAndDataAndRecordsTheHeader) {
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  client.Send(EchoRecord(7, "hello", "raw data bytes", [](pbrpc::RPCHeader& header) {
    auto* request = header.mutable_request_header();
    request->set_request_id(0x1122334455667788);
    request->set_rpc_target("volume:abc");
    request->set_timestamp_s(1700000000);
    request->set_estimated_response_data_size_bytes(14);
    request->mutable_delegation_credentials()->set_username("alice");
    request->mutable_delegation_credentials()->add_groups("staff");
  }));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.header.call_id(), 7u);
  EXPECT_EQ(response.header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
  EXPECT_FALSE(response.header.has_error_response());
  echotest::EchoResponse echo;
  ASSERT_TRUE(echo.ParseFromString(response.message));
  EXPECT_EQ(echo.payload(), "hello");
  EXPECT_EQ(echo.request_data_size(), 14);
  EXPECT_EQ(response.data, "raw data bytes");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& seen = requests[0];
  EXPECT_EQ(seen.call_id, 7u);
  EXPECT_EQ(seen.request_id, 0x1122334455667788);
  EXPECT_EQ(seen.interface_id, EchoService::kInterfaceId);
  EXPECT_EQ(seen.proc_id, EchoService::kEchoProcId);
  EXPECT_EQ(seen.rpc_target, "volume:abc");
  EXPECT_EQ(seen.timestamp_s, 1700000000);
  EXPECT_EQ(seen.estimated_response_data_size, 14);
  EXPECT_TRUE(seen.has_priority);
  EXPECT_TRUE(seen.has_credentials);
  EXPECT_EQ(seen.username, "alice");
  pbrpc::UserCredentials credentials;
  ASSERT_TRUE(credentials.ParseFromString(seen.credentials));
  EXPECT_EQ(credentials.groups(0), "staff");
  EXPECT_EQ(seen.signature_check, SignatureCheck::kUnsigned);
  EXPECT_EQ(seen.data_size, 14u);
  EXPECT_EQ(seen.peer_address, "127.0.0.1");
  EXPECT_EQ(seen.peer_port, client.local_port());
  EXPECT_EQ(seen.security_mode, SecurityMode::kPlaintext);
}

// However a connection's bytes arrive, every request is answered once, in
// order, with its own bytes (answers are framed into reused strings): a
// record split across sends with a pause (the server has emptied the
// socket and waits for it), a burst of records of differing sizes that
// fills several read chunks, and a record larger than a chunk followed in
// the same send by a small one (read to its exact end, with the next
// request waiting behind it).
TEST_F(RpcServerTest, AnswersEveryRequestHoweverItsBytesArrive) {
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  const auto expect_echo = [&](uint32_t call_id, const std::string& payload, const std::string& data) {
    ReadResponse response;
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    EXPECT_EQ(response.header.call_id(), call_id);
    echotest::EchoResponse echo;
    ASSERT_TRUE(echo.ParseFromString(response.message));
    EXPECT_EQ(echo.payload(), payload);
    EXPECT_EQ(response.data, data) << "call " << call_id;
  };

  const std::string split = EchoRecord(1, "split", "in two sends");
  client.Send(std::string_view(split).substr(0, 20));
  EXPECT_FALSE(client.HasDataWithin(std::chrono::milliseconds(50)));
  client.Send(std::string_view(split).substr(20));
  ASSERT_NO_FATAL_FAILURE(expect_echo(1, "split", "in two sends"));

  // About 300 KiB of records of differing sizes in one send.
  std::string burst;
  for (uint32_t call = 100; call < 1100; ++call) {
    burst += EchoRecord(call, "p" + std::to_string(call), std::string(call % 500, static_cast<char>('a' + call % 26)));
  }
  ASSERT_GT(burst.size(), 4u * 64 * 1024);
  client.Send(burst);
  for (uint32_t call = 100; call < 1100; ++call) {
    ASSERT_NO_FATAL_FAILURE(
        expect_echo(call, "p" + std::to_string(call), std::string(call % 500, static_cast<char>('a' + call % 26))));
  }

  const std::string large(200 * 1024, 'L');
  client.Send(EchoRecord(2000, "large", large) + EchoRecord(2001, "behind", "it"));
  ASSERT_NO_FATAL_FAILURE(expect_echo(2000, "large", large));
  ASSERT_NO_FATAL_FAILURE(expect_echo(2001, "behind", "it"));

  // A record of several MiB whose last bytes come late: the server waits for
  // them (its wait for the rest of a large record asks for no more than is
  // missing) and answers it and the one behind.
  std::string huge(3 << 20, '\0');
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>('A' + i % 29);
  const std::string huge_record = EchoRecord(3000, "huge", huge);
  client.Send(std::string_view(huge_record).substr(0, huge_record.size() - 100));
  EXPECT_FALSE(client.HasDataWithin(std::chrono::milliseconds(50)));
  client.Send(huge_record.substr(huge_record.size() - 100) + EchoRecord(3001, "after", "huge"));
  ASSERT_NO_FATAL_FAILURE(expect_echo(3000, "huge", huge));
  ASSERT_NO_FATAL_FAILURE(expect_echo(3001, "after", "huge"));

  // The last bytes of a large record come with only the beginning of the
  // next one (a part of its marker, all of it but its last byte): the
  // server answers the large one, waits, and answers the next once its
  // rest comes.
  const std::string behind = EchoRecord(3002, "behind", "comes in two sends");
  for (const size_t cut : {size_t{3}, behind.size() - 1}) {
    SCOPED_TRACE(testing::Message() << cut << " bytes of the next record with the rest");
    client.Send(std::string_view(huge_record).substr(0, huge_record.size() - 100));
    client.Send(huge_record.substr(huge_record.size() - 100) + behind.substr(0, cut));
    ASSERT_NO_FATAL_FAILURE(expect_echo(3000, "huge", huge));
    EXPECT_FALSE(client.HasDataWithin(std::chrono::milliseconds(50)));
    client.Send(behind.substr(cut));
    ASSERT_NO_FATAL_FAILURE(expect_echo(3002, "behind", "comes in two sends"));
  }

  // Behind a record larger than a chunk, the server's next receive takes
  // only as much as that one had before its data: whatever follows, alone
  // or in the same send, still arrives whole (a record larger than that
  // but within a chunk, another large one, a burst of small ones).
  const std::string medium(30 * 1024, 'M');
  const std::string large_record = EchoRecord(4000, "large", large);
  const std::string small_burst = EchoRecord(4001, "s1", "a") + EchoRecord(4002, "s2", "bb");
  const std::string followers[] = {EchoRecord(4001, "medium", medium), large_record, small_burst};
  for (const bool same_send : {false, true}) {
    for (const std::string& follower : followers) {
      SCOPED_TRACE(testing::Message() << "same send " << same_send << ", " << follower.size() << " bytes behind");
      if (same_send) {
        client.Send(large_record + follower);
        ASSERT_NO_FATAL_FAILURE(expect_echo(4000, "large", large));
      } else {
        client.Send(large_record);
        ASSERT_NO_FATAL_FAILURE(expect_echo(4000, "large", large));
        client.Send(follower);
      }
      if (&follower == &followers[0]) {
        ASSERT_NO_FATAL_FAILURE(expect_echo(4001, "medium", medium));
      } else if (&follower == &followers[1]) {
        ASSERT_NO_FATAL_FAILURE(expect_echo(4000, "large", large));
      } else {
        ASSERT_NO_FATAL_FAILURE(expect_echo(4001, "s1", "a"));
        ASSERT_NO_FATAL_FAILURE(expect_echo(4002, "s2", "bb"));
      }
    }
  }
  EXPECT_EQ(server_.protocol_errors(), std::vector<std::string>{});
  EXPECT_EQ(server_.request_count(), 1009u + 2 * 7u);
}

// An answer of more data views than one gathered send takes, and more bytes
// than the socket holds, arrives whole and in order behind its head (the
// server sends the pieces in batches and waits for room between them), and
// the connection answers on afterwards.
TEST_F(RpcServerTest, AnAnswerOfManyDataViewsArrivesWholeAndInOrder) {
  constexpr int kViews = 1500;
  constexpr int64_t kViewBytes = 8 * 1024;
  std::string expected;
  std::vector<BufferView> views;
  for (int i = 0; i < kViews; ++i) {
    BufferView view = AllocateStandalone(kViewBytes);
    for (int64_t b = 0; b < kViewBytes; ++b) view.get()[b] = static_cast<char>((i * 7 + b) % 251);
    expected.append(view.get(), static_cast<size_t>(kViewBytes));
    views.push_back(std::move(view));
  }
  server_.Register(801, 1, [&](const Request&) {
    Response response;
    response.data = "head:";
    response.data_views = views;
    return response;
  });
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  client.Send(HandFramedRequest(RequestHeaderFor(1, 801, 1), "") + EchoRecord(2, "after", ""));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.header.call_id(), 1u);
  ASSERT_EQ(response.data.size(), 5 + expected.size());
  EXPECT_EQ(response.data.substr(0, 5), "head:");
  EXPECT_TRUE(response.data.substr(5) == expected) << "the data views arrived out of order or changed";
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.header.call_id(), 2u);
}

// Pipelined requests: a client that sends many requests before it reads
// gets their answers gathered into few writes, which must keep what one
// answer at a time gives.

// The data of pipelined call `call`: its own bytes, of a size of its own.
std::string PipelinedData(uint32_t call, size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (call + i) % 26);
  return data;
}

// Checks that `response` is the answer to pipelined call `call` (its final
// one, or its interim response `interim`).
void ExpectPipelinedAnswer(const ReadResponse& response, uint32_t call, const std::string& interim = {}) {
  EXPECT_EQ(response.header.call_id(), call);
  EXPECT_EQ(response.header.interim_response(), !interim.empty()) << "call " << call;
  if (!interim.empty()) {
    EXPECT_EQ(response.message, interim);
    return;
  }
  EXPECT_EQ(response.message, "answer " + std::to_string(call));
  EXPECT_TRUE(response.data == PipelinedData(call, call * 3 % 200)) << "call " << call;
}

// Answers each request of interface 802 by what its message names: a
// single-byte write, a close or stall in the middle of the record, a held
// final response or interim responses; otherwise at once.
void RegisterPipelinedAnswers(RpcServer& server) {
  server.Register(802, 1, [](const Request& request) {
    Response response;
    const uint32_t call = request.info.call_id;
    response.message = "answer " + std::to_string(call);
    response.data = PipelinedData(call, call * 3 % 200);
    if (request.message == "single") response.fault = FaultKind::kSingleByteWrites;
    if (request.message == "close") response.fault = FaultKind::kCloseMidRecord;
    if (request.message == "stall") response.fault = FaultKind::kStallMidRecord;
    if (request.message == "hold") response.hold_final = true;
    if (request.message == "interim") response.interim_messages = {"i1", "i2"};
    return response;
  });
}

// Forty-one requests in one send, the middle one answered in a way of its
// own: the answers around it leave in order, each whole and once; the
// connection goes on, ends after half the middle record, or stalls there.
TEST_F(RpcServerTest, PipelinedAnswersKeepTheirOrderAroundOneOfAKindOfItsOwn) {
  enum class Ending { kAnswersOn, kClosedMidRecord, kStalledMidRecord };
  struct Case {
    const char* kind;
    Ending ending;
  };
  const Case cases[] = {
      {"plain", Ending::kAnswersOn},      {"single", Ending::kAnswersOn},
      {"interim", Ending::kAnswersOn},    {"hold", Ending::kAnswersOn},
      {"close", Ending::kClosedMidRecord}, {"stall", Ending::kStalledMidRecord},
  };
  RegisterPipelinedAnswers(server_);
  constexpr uint32_t kCalls = 41;
  constexpr uint32_t kMiddle = 21;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    RawClient client(server_.endpoint().address, server_.endpoint().port);
    std::string requests;
    for (uint32_t call = 1; call <= kCalls; ++call) {
      requests += HandFramedRequest(RequestHeaderFor(call, 802, 1), call == kMiddle ? c.kind : "");
    }
    client.Send(requests);
    const std::string kind = c.kind;
    const auto read_answer = [&](uint32_t call, const std::string& interim = {}) {
      ReadResponse response;
      ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
      ASSERT_NO_FATAL_FAILURE(ExpectPipelinedAnswer(response, call, interim));
    };
    for (uint32_t call = 1; call < kMiddle; ++call) ASSERT_NO_FATAL_FAILURE(read_answer(call));
    if (c.ending == Ending::kClosedMidRecord) {
      // Half of the middle record and nothing after it.
      std::string rest;
      ASSERT_TRUE(client.ReadToEnd(&rest));
      ASSERT_GE(rest.size(), kMarkerSize);
      const rpc::RecordMarker marker(rest.data());
      EXPECT_LT(rest.size(), kMarkerSize + marker.header_len() + marker.message_len() + marker.data_len());
      continue;
    }
    if (c.ending == Ending::kStalledMidRecord) {
      // The marker and ten bytes, then nothing more on the open connection.
      std::string begun;
      ASSERT_TRUE(client.Read(kMarkerSize + 10, &begun));
      EXPECT_FALSE(client.HasDataWithin(std::chrono::milliseconds(100)));
      EXPECT_TRUE(server_.connections().back().open);
      continue;
    }
    if (kind == "interim") {
      ASSERT_NO_FATAL_FAILURE(read_answer(kMiddle, "i1"));
      ASSERT_NO_FATAL_FAILURE(read_answer(kMiddle, "i2"));
    }
    if (kind != "hold") {
      ASSERT_NO_FATAL_FAILURE(read_answer(kMiddle));
    }
    for (uint32_t call = kMiddle + 1; call <= kCalls; ++call) ASSERT_NO_FATAL_FAILURE(read_answer(call));
    if (kind == "hold") {
      server_.ReleaseHeldResponses();
      ASSERT_NO_FATAL_FAILURE(read_answer(kMiddle));
    }
    client.Send(HandFramedRequest(RequestHeaderFor(100, 802, 1), ""));
    ASSERT_NO_FATAL_FAILURE(read_answer(100));
  }
  EXPECT_EQ(server_.protocol_errors(), std::vector<std::string>{});
}

// The data behind the answers of pipelined calls given as views: a shared
// buffer, so that the test sees when the server has let go of them.
class PipelinedViews {
 public:
  static constexpr int64_t kBytes = 256 * 1024;
  PipelinedViews() : buffer_(AllocateStandalone(kBytes)) {
    for (int64_t i = 0; i < kBytes; ++i) buffer_.get()[i] = static_cast<char>((i * 7) % 251);
  }
  // Call `call`'s `size` bytes, in two views.
  std::vector<BufferView> Views(uint32_t call, int64_t size) const {
    const int64_t offset = Offset(call, size);
    return {buffer_.CreateView(Range(offset, size / 4)),
            buffer_.CreateView(Range(offset + size / 4, size - size / 4))};
  }
  std::string Expected(uint32_t call, int64_t size) const {
    return std::string(buffer_.get() + Offset(call, size), static_cast<size_t>(size));
  }
  // Views of the buffer other than the test's own.
  int32_t held() const { return buffer_.buffer()->references() - 1; }

 private:
  static int64_t Offset(uint32_t call, int64_t size) { return (call * 1237) % (kBytes - size); }
  BufferView buffer_;
};

// A client that sends a thousand requests and reads none of their 20 MiB
// of answers until the server has taken every request: the server queues
// what the socket does not take and, once the client reads, every answer
// arrives once, in order and whole, whether its data was a copy or views
// (sent from the views without a copy), which it then lets go.
TEST_F(RpcServerTest, AClientThatStopsReadingGetsEveryQueuedAnswerWholeOnceItReads) {
  constexpr uint32_t kCalls = 1000;
  constexpr int64_t kAnswerBytes = 20 * 1024;
  const PipelinedViews views;
  server_.Register(802, 2, [&](const Request& request) {
    Response response;
    const uint32_t call = request.info.call_id;
    response.message = "answer " + std::to_string(call);
    if (call % 2 == 0) {
      response.data = PipelinedData(call, kAnswerBytes);
    } else {
      response.data_views = views.Views(call, kAnswerBytes);
    }
    return response;
  });
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  std::string requests;
  for (uint32_t call = 1; call <= kCalls; ++call) {
    requests += HandFramedRequest(RequestHeaderFor(call, 802, 2), "");
  }
  client.Send(requests);
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == kCalls; }));
  for (uint32_t call = 1; call <= kCalls; ++call) {
    ReadResponse response;
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    ASSERT_EQ(response.header.call_id(), call);
    EXPECT_EQ(response.message, "answer " + std::to_string(call));
    const std::string expected =
        call % 2 == 0 ? PipelinedData(call, kAnswerBytes) : views.Expected(call, kAnswerBytes);
    ASSERT_TRUE(response.data == expected) << "call " << call;
  }
  EXPECT_EQ(views.held(), 0);
  client.Send(EchoRecord(5000, "still here"));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.header.call_id(), 5000u);
}

// A connection closed by the server, or by its stop, while answers that the
// socket did not take are queued: the client gets whole answers in order up
// to where the socket was, then at most part of one record and the end of
// the stream, and the queued answers' data is let go at once.
TEST(RpcServerPipelineTest, ClosingAConnectionWithAnswersQueuedEndsItAndLetsGoOfThem) {
  constexpr uint32_t kCalls = 400;
  constexpr int64_t kAnswerBytes = 64 * 1024;
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "close connections");
    const PipelinedViews views;
    auto server = std::make_unique<RpcServer>();
    server->Register(802, 3, [&](const Request& request) {
      Response response;
      response.data_views = views.Views(request.info.call_id, kAnswerBytes);
      return response;
    });
    RawClient client(server->endpoint().address, server->endpoint().port);
    std::string requests;
    for (uint32_t call = 1; call <= kCalls; ++call) {
      requests += HandFramedRequest(RequestHeaderFor(call, 802, 3), "");
    }
    client.Send(requests);
    ASSERT_TRUE(WaitUntil([&] { return server->request_count() == kCalls; }));
    if (stop) {
      server.reset();
    } else {
      server->CloseConnections();
    }
    EXPECT_TRUE(WaitUntil([&] { return views.held() == 0; }, std::chrono::seconds(5)))
        << views.held() << " views still held by the closed connection";

    std::string bytes;
    ASSERT_TRUE(client.ReadToEnd(&bytes));
    size_t at = 0;
    uint32_t call = 1;
    while (bytes.size() - at >= kMarkerSize) {
      const rpc::RecordMarker marker(bytes.data() + at);
      const size_t size = kMarkerSize + marker.header_len() + marker.message_len() + marker.data_len();
      if (bytes.size() - at < size) break;
      std::string header_bytes;
      ASSERT_NO_FATAL_FAILURE(
          CheckChecksumRecord(bytes.substr(at + kMarkerSize, marker.header_len()), &header_bytes));
      pbrpc::RPCHeader header;
      ASSERT_TRUE(header.ParseFromString(header_bytes));
      ASSERT_EQ(header.call_id(), call);
      ASSERT_TRUE(bytes.substr(at + size - marker.data_len(), marker.data_len()) ==
                  views.Expected(call, kAnswerBytes))
          << "call " << call;
      at += size;
      ++call;
    }
    // The socket could not take every answer: some were still queued.
    EXPECT_LT(call, kCalls + 1);
    if (bytes.size() - at >= kMarkerSize) {
      const rpc::RecordMarker marker(bytes.data() + at);
      EXPECT_LT(bytes.size() - at, kMarkerSize + marker.header_len() + marker.message_len() + marker.data_len());
    }
  }
}

// With data_piece_crc_bytes, a request larger than a read chunk reaches its
// handler with the CRC-32C of each whole piece of its data, computed while it
// arrived in parts (its last bytes late, after the server had waited for
// them); a request that fit a chunk comes without, and its handler computes
// what it needs.  The server asks data_piece_crcs_wanted once per large
// request, with its message, and a request it says no for comes without.
TEST(RpcServerPieceCrcTest, ALargeRequestComesWithTheCrcsOfItsDataPieces) {
  constexpr int64_t kPiece = 4096;
  std::vector<std::string> asked;
  RpcServer server(ServerOptions{.data_piece_crc_bytes = kPiece,
                                 .data_piece_crcs_wanted = [&asked](std::string_view message) {
                                   asked.emplace_back(message);
                                   return message != "none";
                                 }});
  struct Seen {
    int64_t piece_bytes = 0;
    std::vector<uint32_t> crcs;
    std::string data;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  server.Register(803, 1, [&](const Request& request) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(Seen{request.data_piece_bytes,
                        std::vector<uint32_t>(request.data_piece_crcs.begin(), request.data_piece_crcs.end()),
                        std::string(request.data)});
    return Response{};
  });
  RawClient client(server.endpoint().address, server.endpoint().port);
  std::string large(300 * 1024 + 100, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 13 + i / 4096) % 251);
  const std::string record = HandFramedRequest(RequestHeaderFor(1, 803, 1), "a message", large);
  client.Send(std::string_view(record).substr(0, record.size() - 5000));
  EXPECT_FALSE(client.HasDataWithin(std::chrono::milliseconds(50)));
  client.Send(record.substr(record.size() - 5000) +
              HandFramedRequest(RequestHeaderFor(2, 803, 1), "", std::string(1000, 's')) +
              HandFramedRequest(RequestHeaderFor(3, 803, 1), "none", large));
  for (uint32_t call : {1u, 2u, 3u}) {
    ReadResponse response;
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    EXPECT_EQ(response.header.call_id(), call);
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(asked, (std::vector<std::string>{"a message", "none"}));
  EXPECT_TRUE(seen[0].data == large);
  EXPECT_EQ(seen[0].piece_bytes, kPiece);
  // Whole pieces only: the last 100 bytes are none.
  ASSERT_EQ(seen[0].crcs.size(), large.size() / kPiece);
  for (size_t i = 0; i < seen[0].crcs.size(); ++i) {
    ASSERT_EQ(seen[0].crcs[i], ComputeCrc32c(large.data() + i * kPiece, static_cast<int32_t>(kPiece)))
        << "piece " << i;
  }
  EXPECT_EQ(seen[1].piece_bytes, 0);
  EXPECT_TRUE(seen[1].crcs.empty());
  EXPECT_TRUE(seen[2].data == large);
  EXPECT_EQ(seen[2].piece_bytes, 0);
  EXPECT_TRUE(seen[2].crcs.empty());
}

// A request larger than a read chunk is told to message_arrived (its
// message, a number, its record's buffer) as soon as its header and message
// are in, before its data ends and its handler runs, and the handler sees
// that number; every large request is told under a number of its own, and
// one that fits a chunk is never told (its handler sees 0).  Numbers are
// never shared, also not between servers that tell the same receiver (the
// storage devices of a cluster share one).  Each large request's tail is
// held back until the server has told it: the telling is the sync point.
TEST(RpcServerEarlyMessageTest, ALargeRequestsMessageIsToldWhileItsDataIsOnItsWay) {
  struct Told {
    uint64_t number = 0;
    std::string message;
    // The record's buffer holds the message.
    bool within_record = false;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Told> told;
  std::vector<uint64_t> handled;
  const ServerOptions options{.message_arrived = [&](uint64_t number, const BufferView& record,
                                                      std::string_view message) {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(Told{number, std::string(message),
                        message.data() >= record.get() && message.data() + message.size() <= record.get() + record.size()});
    changed.notify_all();
  }};
  RpcServer server(options);
  RpcServer other(options);
  for (RpcServer* each : {&server, &other}) {
    each->Register(805, 1, [&](const Request& request) {
      std::lock_guard<std::mutex> lock(mutex);
      handled.push_back(request.early_number);
      return Response{};
    });
  }
  RawClient client(server.endpoint().address, server.endpoint().port);
  RawClient other_client(other.endpoint().address, other.endpoint().port);
  const std::string large(200 * 1024, 'd');
  const auto wait_told = [&](size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return told.size() >= count; });
  };
  for (uint32_t call : {1u, 2u, 3u}) {
    RawClient& to = call == 3 ? other_client : client;
    const std::string record =
        HandFramedRequest(RequestHeaderFor(call, 805, 1), "message " + std::to_string(call), large);
    to.Send(std::string_view(record).substr(0, record.size() - 5000));
    ASSERT_TRUE(wait_told(call));
    to.Send(std::string_view(record).substr(record.size() - 5000));
    ReadResponse response;
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(to, &response));
    EXPECT_EQ(response.header.call_id(), call);
  }
  client.Send(HandFramedRequest(RequestHeaderFor(4, 805, 1), "small", std::string(1000, 's')));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(told.size(), 3u);
  for (size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].message, "message " + std::to_string(i + 1));
    EXPECT_TRUE(told[i].within_record);
    EXPECT_NE(told[i].number, 0u);
  }
  EXPECT_NE(told[0].number, told[1].number);
  EXPECT_NE(told[0].number, told[2].number);
  EXPECT_NE(told[1].number, told[2].number);
  EXPECT_EQ(handled, (std::vector<uint64_t>{told[0].number, told[1].number, told[2].number, 0}));
}

// A handler that builds its answer in the connection's answer room finds
// it empty every time, with the memory the answer before left (its message
// and its list of data views, once written), and every answer carries only
// its own message and data.
TEST_F(RpcServerTest, AHandlersAnswerRoomComesBackEmptyWithTheMemoryOfTheAnswerBefore) {
  struct Seen {
    bool given = false;
    bool empty = false;
    size_t message_capacity = 0;
    size_t views_capacity = 0;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  server_.Register(804, 1, [&](const Request& request) {
    AnswerRoom room = request.TakeAnswerRoom();
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(Seen{request.answer_room != nullptr, room.message.empty() && room.data_views.empty(),
                          room.message.capacity(), room.data_views.capacity()});
    }
    room.message.append(request.message);
    Response response;
    response.message = std::move(room.message);
    response.data_views = std::move(room.data_views);
    for (int64_t at = 0; at < request.data_view.size(); at += 100) {
      response.data_views.push_back(
          request.data_view.CreateView(Range(at, std::min<int64_t>(100, request.data_view.size() - at))));
    }
    return response;
  });
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  struct Call {
    std::string message;
    std::string data;
  };
  const Call calls[] = {{std::string(5000, 'a'), std::string(1000, 'd')}, {"short", "e"}, {std::string(300, 'c'), ""}};
  for (uint32_t call = 0; call < 3; ++call) {
    client.Send(HandFramedRequest(RequestHeaderFor(call, 804, 1), calls[call].message, calls[call].data));
    ReadResponse response;
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    EXPECT_EQ(response.header.call_id(), call);
    EXPECT_EQ(response.message, calls[call].message) << "call " << call;
    EXPECT_EQ(response.data, calls[call].data) << "call " << call;
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& call : seen) {
    EXPECT_TRUE(call.given);
    EXPECT_TRUE(call.empty);
  }
  EXPECT_GE(seen[1].message_capacity, 5000u);
  EXPECT_GE(seen[1].views_capacity, 10u);
  EXPECT_GE(seen[2].message_capacity, 5000u);
  EXPECT_GE(seen[2].views_capacity, 10u);
}

TEST_F(RpcServerTest, ResponseDataSizeOfRequestOrTest) {
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  echotest::EchoRequest request;
  request.set_payload("p");
  request.set_response_data_size(300);
  client.Send(HandFramedRequest(
      RequestHeaderFor(1, EchoService::kInterfaceId, EchoService::kEchoProcId),
      request.SerializeAsString(), "ignored"));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  ASSERT_EQ(response.data.size(), 300u);
  EXPECT_EQ(static_cast<uint8_t>(response.data[299]), 299 % 256);

  echo_.SetResponseDataSize(5);
  client.Send(EchoRecord(2, "q", "seven b"));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(Hex(response.data), Hex(Bytes({0, 1, 2, 3, 4})));

  // echoMessage carries no data back whatever the request carries.
  client.Send(HandFramedRequest(
      RequestHeaderFor(3, EchoService::kInterfaceId, EchoService::kEchoMessageProcId),
      request.SerializeAsString(), "data"));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.data, "");
}

TEST_F(RpcServerTest, AnswersErrorResponsesOfEveryKind) {
  server_.Register(500, 1, [](const Request&) {
    return Response::Redirect("other-target");
  });
  server_.Register(500, 2, [](const Request&) {
    return Response::Error(pbrpc::ERRNO, "no such file", pbrpc::POSIX_ERROR_ENOENT);
  });
  server_.Register(500, 4, [](const Request&) { return Response::Error(77, "from the future"); });
  server_.Register(500, 3, [](const Request&) -> Response {
    throw std::runtime_error("handler failed");
  });
  struct Case {
    uint32_t interface_id;
    uint32_t proc_id;
    pbrpc::ErrorType type;
    pbrpc::POSIXErrno posix_errno;
    std::string redirect_target;
  };
  const Case cases[] = {
      {500, 1, pbrpc::REDIRECT, pbrpc::POSIX_ERROR_NONE, "other-target"},
      {500, 2, pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT, ""},
      {500, 3, pbrpc::INTERNAL_SERVER_ERROR, pbrpc::POSIX_ERROR_NONE, ""},
      {500, 9, pbrpc::INVALID_PROC_ID, pbrpc::POSIX_ERROR_NONE, ""},
      {501, 1, pbrpc::INVALID_INTERFACE_ID, pbrpc::POSIX_ERROR_NONE, ""},
  };
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  uint32_t call_id = 100;
  // An error type of no ErrorType value travels as it is: the field reads
  // unset and the number sits among the unknown fields.
  {
    client.Send(HandFramedRequest(RequestHeaderFor(99, 500, 4), ""));
    RawRecord record;
    ASSERT_TRUE(client.ReadRecord(&record));
    pbrpc::RPCHeader header;
    ASSERT_TRUE(header.ParsePartialFromString(record.header_section.substr(6)));
    EXPECT_FALSE(header.IsInitialized());
    EXPECT_FALSE(header.error_response().has_error_type());
    const auto& reply = header.error_response();
    EXPECT_EQ(reply.GetReflection()->GetUnknownFields(reply).field_count(), 1);
    EXPECT_EQ(header.error_response().error_message(), "from the future");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interface_id << "/" << c.proc_id);
    client.Send(HandFramedRequest(RequestHeaderFor(++call_id, c.interface_id, c.proc_id), ""));
    ReadResponse response;
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    EXPECT_EQ(response.header.call_id(), call_id);
    EXPECT_EQ(response.header.message_type(), pbrpc::RPC_RESPONSE_ERROR);
    ASSERT_TRUE(response.header.has_error_response());
    EXPECT_EQ(response.header.error_response().error_type(), c.type);
    EXPECT_EQ(response.header.error_response().posix_errno(), c.posix_errno);
    EXPECT_EQ(response.header.error_response().redirect_target(), c.redirect_target);
    EXPECT_EQ(response.message, "");
  }
}

TEST_F(RpcServerTest, InterimResponsesPrecedeAHeldFinalResponse) {
  server_.Register(600, 1, [](const Request&) {
    Response response;
    response.interim_messages = {"", "progress"};
    response.message = "done";
    response.hold_final = true;
    return response;
  });
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  client.Send(HandFramedRequest(RequestHeaderFor(9, 600, 1), ""));
  ReadResponse first, second;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &first));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &second));
  for (const ReadResponse* interim : {&first, &second}) {
    EXPECT_EQ(interim->header.call_id(), 9u);
    EXPECT_TRUE(interim->header.interim_response());
  }
  EXPECT_EQ(second.message, "progress");
  // The final answer is held until released: a later call overtakes it.
  client.Send(EchoRecord(10, "overtakes"));
  ReadResponse echo;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &echo));
  EXPECT_EQ(echo.header.call_id(), 10u);
  server_.ReleaseHeldResponses();
  ReadResponse final_response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &final_response));
  EXPECT_EQ(final_response.header.call_id(), 9u);
  EXPECT_FALSE(final_response.header.interim_response());
  EXPECT_EQ(final_response.message, "done");
}

// The calls a handler kept open, handed over from the server's thread.
class HeldCalls {
 public:
  void Add(std::shared_ptr<HeldCall> call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::shared_ptr<HeldCall> Get(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < calls_.size() ? calls_[index] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<HeldCall>> calls_;
};

TEST_F(RpcServerTest, AHeldCallStreamsInterimResponsesInOrderUntilItIsFinished) {
  HeldCalls calls;
  server_.Register(600, 2, [&calls](const Request&) {
    Response response;
    response.interim_messages = {"first"};
    response.stream = std::make_shared<HeldCall>();
    // Given before the server core took the call: it follows the handler's own.
    EXPECT_TRUE(response.stream->PushInterim("early"));
    calls.Add(response.stream);
    return response;
  });
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  client.Send(HandFramedRequest(RequestHeaderFor(21, 600, 2), ""));
  ReadResponse response;
  for (const char* expected : {"first", "early"}) {
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    EXPECT_TRUE(response.header.interim_response());
    EXPECT_EQ(response.message, expected);
  }
  // The open call holds nothing up.
  client.Send(EchoRecord(22, "meanwhile"));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.header.call_id(), 22u);

  const std::shared_ptr<HeldCall> held = calls.Get(0);
  ASSERT_TRUE(held != nullptr && held->open());
  EXPECT_TRUE(held->PushInterim("second"));
  EXPECT_TRUE(held->PushInterim("third"));
  EXPECT_TRUE(held->Finish(Response::Error(pbrpc::ERRNO, "stream failed", pbrpc::POSIX_ERROR_EIO)));
  EXPECT_FALSE(held->open());
  EXPECT_FALSE(held->PushInterim("late"));
  EXPECT_FALSE(held->Finish(Response{}));
  for (const char* expected : {"second", "third"}) {
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    EXPECT_EQ(response.header.call_id(), 21u);
    EXPECT_TRUE(response.header.interim_response());
    EXPECT_EQ(response.message, expected);
  }
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_FALSE(response.header.interim_response());
  EXPECT_EQ(response.header.error_response().error_message(), "stream failed");
  EXPECT_FALSE(client.HasDataWithin(std::chrono::milliseconds(50)));
}

TEST_F(RpcServerTest, AHeldCallEndsWithItsConnectionOrWhenFinishedAtOnce) {
  HeldCalls calls;
  server_.Register(600, 3, [&calls](const Request& request) {
    Response response;
    response.stream = std::make_shared<HeldCall>();
    // Call 31 is answered at once, its final answer held back by the server
    // core as a handler's is.
    if (request.info.call_id == 31) {
      Response final = Response::Error(pbrpc::INVALID_PROC_ID);
      final.interim_messages = {"last"};
      EXPECT_TRUE(response.stream->Finish(std::move(final)));
      EXPECT_FALSE(response.stream->PushInterim("after the end"));
    }
    calls.Add(response.stream);
    return response;
  });
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  client.Send(HandFramedRequest(RequestHeaderFor(31, 600, 3), ""));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.message, "last");
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.header.error_response().error_type(), pbrpc::INVALID_PROC_ID);

  {
    RawClient leaving(server_.endpoint().address, server_.endpoint().port);
    leaving.Send(HandFramedRequest(RequestHeaderFor(32, 600, 3), ""));
    ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == 2; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return calls.Get(1) != nullptr && !calls.Get(1)->open(); }));
  EXPECT_FALSE(calls.Get(1)->PushInterim("nobody listens"));
}

TEST_F(RpcServerTest, RefusesRecordsThatFailTheChecks) {
  const std::string good = EchoRecord(1, "x");
  const size_t header_len = static_cast<uint8_t>(good[3]);
  struct Case {
    std::string name;
    std::function<std::string()> record;
  };
  const Case cases[] = {
      {"header crc", [&] {
         std::string bad = good;
         bad[12 + 2] ^= 0x01;
         return bad;
       }},
      {"message crc", [&] {
         std::string bad = good;
         bad[12 + header_len + 2] ^= 0x01;
         return bad;
       }},
      {"marker version", [&] {
         std::string bad = good;
         bad[0] = 0x01;
         return bad;
       }},
      {"header without required fields", [] {
         pbrpc::RPCHeader header;
         header.set_call_id(1);
         return FrameRecord(header.SerializePartialAsString(), "");
       }},
      {"a response instead of a request", [] {
         pbrpc::RPCHeader header;
         header.set_call_id(1);
         header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
         return FrameRecord(header.SerializeAsString(), "");
       }},
      {"lengths past any sane record", [] {
         return Bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t errors_before = server_.protocol_errors().size();
    RawClient client(server_.endpoint().address, server_.endpoint().port);
    client.Send(c.record());
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_EQ(server_.protocol_errors().size(), errors_before + 1);
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(echo_.calls(), 0u);
}

std::string SignHeader(pbrpc::RPCHeader& header, const std::string& key_id,
                       const std::string& secret) {
  header.mutable_request_header()->mutable_delegation_credentials()->set_access_key_id(key_id);
  header.mutable_request_header()->set_timestamp_s(1700000001);
  const std::string bytes = header.SerializeAsString();
  uint8_t signature[8];
  siphash(bytes.data(), bytes.size(), secret.data(), signature, sizeof signature);
  const std::string result(reinterpret_cast<const char*>(signature), sizeof signature);
  header.mutable_request_header_signature()->set_signature(result);
  header.mutable_request_header_signature()->set_signature_type(
      pbrpc::MessageSignature::SIPHASH_16);
  return result;
}

TEST_F(RpcServerTest, ChecksRequestSignaturesWithRegisteredKeys) {
  const std::string secret = "0123456789abcdef";
  server_.RegisterAccessKey("key-1", secret);
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  std::string signature;
  client.Send(EchoRecord(1, "a", "", [&](pbrpc::RPCHeader& header) {
    signature = SignHeader(header, "key-1", secret);
  }));
  client.Send(EchoRecord(2, "b", "", [&](pbrpc::RPCHeader& header) {
    SignHeader(header, "key-1", secret);
    header.set_call_id(3);  // changed after signing
  }));
  client.Send(EchoRecord(4, "c", "", [&](pbrpc::RPCHeader& header) {
    SignHeader(header, "key-2", secret);
  }));
  client.Send(EchoRecord(5, "d"));
  ReadResponse response;
  for (int i = 0; i < 4; ++i) {
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    EXPECT_FALSE(response.header.has_error_response());
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].signature_check, SignatureCheck::kValid);
  EXPECT_EQ(requests[0].signature, signature);
  EXPECT_EQ(requests[0].access_key_id, "key-1");
  EXPECT_EQ(requests[0].timestamp_s, 1700000001);
  EXPECT_EQ(requests[1].signature_check, SignatureCheck::kInvalid);
  EXPECT_EQ(requests[2].signature_check, SignatureCheck::kUnknownKey);
  EXPECT_EQ(requests[3].signature_check, SignatureCheck::kUnsigned);

  // Required: only the valid one is served.
  server_.SetRequireSignatures(true);
  client.Send(EchoRecord(6, "e", "", [&](pbrpc::RPCHeader& header) {
    SignHeader(header, "key-1", secret);
  }));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_FALSE(response.header.has_error_response());
  client.Send(EchoRecord(7, "f"));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  ASSERT_TRUE(response.header.has_error_response());
  EXPECT_EQ(response.header.error_response().error_type(), pbrpc::AUTH_FAILED);
}

// Unregisters procedure 800.1 while its handler waits for `release`, then
// opens it: whether the handler had finished by the time Unregister returned.
bool UnregisterEndsAfterTheHandler(RpcServer& server, Gate& release,
                                   const std::atomic<bool>& handler_done) {
  std::atomic<bool> done_when_unregistered{false};
  std::thread unregister([&] {
    server.Unregister(800, 1);
    done_when_unregistered = handler_done.load();
  });
  release.Open();
  unregister.join();
  return done_when_unregistered;
}

TEST_F(RpcServerTest, UnregisterWaitsForARunningCallOfTheHandler) {
  Gate entered, release;
  std::atomic<bool> handler_done{false};
  server_.Register(800, 1, [&](const Request&) {
    entered.Open();
    release.Wait();
    handler_done = true;
    return Response{};
  });
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  client.Send(HandFramedRequest(RequestHeaderFor(1, 800, 1), ""));
  entered.Wait();
  EXPECT_TRUE(UnregisterEndsAfterTheHandler(server_, release, handler_done));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_FALSE(response.header.has_error_response());
  client.Send(HandFramedRequest(RequestHeaderFor(2, 800, 1), ""));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.header.error_response().error_type(), pbrpc::INVALID_INTERFACE_ID);
}

TEST(RpcServerEndpointsTest, ListensOnSeveralLoopbackAddressesWithOnePort) {
  RpcServer server(ServerOptions{.addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"}});
  EchoService echo(&server);
  ASSERT_EQ(server.endpoints().size(), 3u);
  for (const Endpoint& endpoint : server.endpoints()) {
    EXPECT_EQ(endpoint.port, server.endpoint().port) << endpoint.ToString();
    RawClient client(endpoint.address, endpoint.port);
    client.Send(EchoRecord(1, endpoint.address));
    ReadResponse response;
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    echotest::EchoResponse reply;
    ASSERT_TRUE(reply.ParseFromString(response.message));
    EXPECT_EQ(reply.payload(), endpoint.address);
  }
  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 3u);
  for (size_t i = 0; i < connections.size(); ++i) {
    EXPECT_EQ(connections[i].local.address, server.endpoints()[i].address);
  }
}

TEST_F(RpcServerTest, KeepAlivesFollowTheClientsEmptyRecordAtTheSetPeriod) {
  // Without a period the server stays silent: the next record is the answer.
  RawClient silent(server_.endpoint().address, server_.endpoint().port);
  silent.Send(EmptyRecord());
  silent.Send(EchoRecord(1, "after"));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(silent, &response));
  EXPECT_EQ(response.header.call_id(), 1u);
  EXPECT_EQ(server_.empty_records_received(), 1u);

  server_.SetKeepAlivePeriod(std::chrono::milliseconds(20));
  RawClient client(server_.endpoint().address, server_.endpoint().port);
  // None before the client's own empty record.
  client.Send(EchoRecord(2, "first"));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
  EXPECT_EQ(response.header.call_id(), 2u);
  client.Send(EmptyRecord());
  for (int i = 0; i < 3; ++i) {
    std::string bytes;
    ASSERT_TRUE(client.Read(12, &bytes));
    EXPECT_EQ(bytes, std::string(12, '\0'));
  }
}

Response Answer(std::string message) {
  Response response;
  response.message = std::move(message);
  return response;
}

// An answer far larger than the loopback socket buffers hold: its write
// waits for room until the client reads, closes or the server stops.
Response LargeAnswer() {
  Response response;
  const BufferView block = AllocateStandalone(4 << 20);
  std::memset(block.get(), 'L', 4 << 20);
  for (int i = 0; i < 8; ++i) response.data_views.push_back(block);
  return response;
}

// Servers whose connections are bound to threads of their own, in turn:
// connection 0 to the first thread, 1 to the second, 2 to the first again.
class ConnectionThreadsTest : public ::testing::Test {
 protected:
  RpcServer server_{ServerOptions{.connection_threads = 2}};
};

TEST_F(ConnectionThreadsTest, AConnectionIsAnsweredWhileAnotherConnectionsHandlerRuns) {
  Gate entered, release;
  std::atomic<bool> handler_done{false};
  server_.Register(800, 1, [&](const Request& request) {
    if (request.info.connection_id == 0) {
      entered.Open();
      release.Wait();
      handler_done = true;
    }
    return Answer("connection " + std::to_string(request.info.connection_id) + " call " +
                  std::to_string(request.info.call_id));
  });
  RawClient first(server_.endpoint().address, server_.endpoint().port);
  first.Send(HandFramedRequest(RequestHeaderFor(1, 800, 1), ""));
  entered.Wait();

  // The second connection's thread answers while the first one's handler
  // waits, its calls in the order they came.
  RawClient second(server_.endpoint().address, server_.endpoint().port);
  second.Send(HandFramedRequest(RequestHeaderFor(1, 800, 1), "") +
              HandFramedRequest(RequestHeaderFor(2, 800, 1), ""));
  for (const uint32_t call_id : {1u, 2u}) {
    ReadResponse response;
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(second, &response));
    EXPECT_EQ(response.header.call_id(), call_id);
    EXPECT_EQ(response.message, "connection 1 call " + std::to_string(call_id));
  }
  EXPECT_FALSE(handler_done);

  // Unregister waits for the handler running on the other thread.
  EXPECT_TRUE(UnregisterEndsAfterTheHandler(server_, release, handler_done));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(first, &response));
  EXPECT_EQ(response.message, "connection 0 call 1");
}

TEST_F(ConnectionThreadsTest, HeldAndRedirectedAnswersGoOutOnTheirConnectionsThreads) {
  // A held final response, a stream pushed from the test thread, and an
  // answer sent on another connection (bound to the other thread).
  auto stream = std::make_shared<HeldCall>();
  server_.Register(800, 1, [](const Request&) {
    Response response = Answer("held");
    response.hold_final = true;
    return response;
  });
  server_.Register(800, 2, [&](const Request&) {
    Response response;
    response.stream = stream;
    return response;
  });
  server_.Register(800, 3, [](const Request&) { return Answer("elsewhere"); });
  RawClient first(server_.endpoint().address, server_.endpoint().port);
  RawClient second(server_.endpoint().address, server_.endpoint().port);
  // The answer after the held one shows that the held one was taken.
  first.Send(HandFramedRequest(RequestHeaderFor(1, 800, 1), "") +
             HandFramedRequest(RequestHeaderFor(2, 800, 3), ""));
  second.Send(HandFramedRequest(RequestHeaderFor(1, 800, 2), ""));
  ReadResponse response;
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(first, &response));
  EXPECT_EQ(response.header.call_id(), 2u);
  EXPECT_TRUE(stream->PushInterim("one"));
  server_.ReleaseHeldResponses();
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(first, &response));
  EXPECT_EQ(response.header.call_id(), 1u);
  EXPECT_EQ(response.message, "held");
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(second, &response));
  EXPECT_TRUE(response.header.interim_response());
  EXPECT_EQ(response.message, "one");

  server_.AddCallFault(Fault{.kind = FaultKind::kOtherConnection});
  first.Send(HandFramedRequest(RequestHeaderFor(3, 800, 3), ""));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(second, &response));
  EXPECT_EQ(response.header.call_id(), 3u);
  EXPECT_EQ(response.message, "elsewhere");

  EXPECT_TRUE(stream->Finish(Answer("last")));
  ASSERT_NO_FATAL_FAILURE(ReadOneResponse(second, &response));
  EXPECT_FALSE(response.header.interim_response());
  EXPECT_EQ(response.message, "last");
}

// A release goes to each thread in turn, after what that thread is busy
// with, and takes the responses of the requests counted before it began:
// on a thread it reaches later, one whose handler was still running when it
// began goes out, and one whose request that thread counted while the
// release was on its way (the request behind, from the same receive) stays
// held for the next release.
TEST_F(ConnectionThreadsTest, AReleaseTakesOnEachThreadOnlyTheRequestsCountedBeforeItBegan) {
  // Declared first: on a failure it ends after the gates have opened.
  std::future<void> releasing;
  Gate entered, go_on;
  server_.Register(800, 1, [&](const Request& request) {
    if (request.info.connection_id == 1 && request.info.call_id == 1) {
      entered.Open();
      go_on.Wait();
    }
    Response response = Answer("held " + std::to_string(request.info.connection_id) + "/" +
                               std::to_string(request.info.call_id));
    response.hold_final = true;
    return response;
  });
  server_.Register(800, 2, [](const Request& request) {
    return Answer("plain " + std::to_string(request.info.call_id));
  });
  const auto expect_answer = [](RawClient& client, uint32_t call_id, const std::string& message) {
    ReadResponse response;
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(client, &response));
    EXPECT_EQ(response.header.call_id(), call_id);
    EXPECT_EQ(response.message, message);
  };

  // Connection 0, on the first thread, has a response held.  Connection 1,
  // on the second thread, sends two held calls at once: the first one's
  // handler keeps that thread busy, the second is not counted yet.
  RawClient first(server_.endpoint().address, server_.endpoint().port);
  first.Send(HandFramedRequest(RequestHeaderFor(1, 800, 1), ""));
  ASSERT_TRUE(WaitUntil([&] { return server_.request_count() == 1; }));
  RawClient second(server_.endpoint().address, server_.endpoint().port);
  second.Send(HandFramedRequest(RequestHeaderFor(1, 800, 1), "") +
              HandFramedRequest(RequestHeaderFor(2, 800, 1), ""));
  entered.Wait();
  ASSERT_EQ(server_.request_count(), 2u);

  // The first thread's answer shows the release has begun; it then waits
  // for the second thread, which counts its second call before it gets
  // there.
  releasing = std::async(std::launch::async, [&] { server_.ReleaseHeldResponses(); });
  ASSERT_NO_FATAL_FAILURE(expect_answer(first, 1, "held 0/1"));
  EXPECT_EQ(releasing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  go_on.Open();
  releasing.get();
  EXPECT_EQ(server_.request_count(), 3u);
  ASSERT_NO_FATAL_FAILURE(expect_answer(second, 1, "held 1/1"));

  // The second call's response is still held: a call behind it is answered
  // first, and the next release sends it.
  second.Send(HandFramedRequest(RequestHeaderFor(3, 800, 2), ""));
  ASSERT_NO_FATAL_FAILURE(expect_answer(second, 3, "plain 3"));
  server_.ReleaseHeldResponses();
  ASSERT_NO_FATAL_FAILURE(expect_answer(second, 2, "held 1/2"));
}

TEST_F(ConnectionThreadsTest, AClientGoneMidAnswerClosesOnlyItsConnection) {
  server_.Register(800, 1, [](const Request&) { return LargeAnswer(); });
  EchoService echo(&server_);
  auto leaving = std::make_unique<RawClient>(server_.endpoint().address, server_.endpoint().port);
  leaving->Send(HandFramedRequest(RequestHeaderFor(1, 800, 1), ""));
  // The answer has begun: its marker is here, most of it is not.
  std::string marker;
  ASSERT_TRUE(leaving->Read(12, &marker));
  leaving.reset();
  ASSERT_TRUE(WaitUntil([&] { return !server_.connections()[0].open; }));

  // Connections on either thread, the closed one's among them, go on.
  RawClient next(server_.endpoint().address, server_.endpoint().port);
  RawClient after(server_.endpoint().address, server_.endpoint().port);
  for (RawClient* client : {&next, &after}) {
    client->Send(EchoRecord(5, "still here"));
    ReadResponse response;
    ASSERT_NO_FATAL_FAILURE(ReadOneResponse(*client, &response));
    echotest::EchoResponse reply;
    ASSERT_TRUE(reply.ParseFromString(response.message));
    EXPECT_EQ(reply.payload(), "still here");
  }
  EXPECT_TRUE(server_.protocol_errors().empty());
}

TEST(ConnectionThreadsStopTest, StopEndsBusyConnectionsOnEveryThread) {
  auto server = std::make_unique<RpcServer>(ServerOptions{.connection_threads = 2});
  auto stream = std::make_shared<HeldCall>();
  server->Register(800, 1, [](const Request&) { return LargeAnswer(); });
  server->Register(800, 2, [&](const Request&) {
    Response response;
    response.stream = stream;
    return response;
  });
  server->Register(800, 3, [](const Request&) {
    Response response;
    response.hold_final = true;
    return response;
  });
  // Connection 0 (first thread) mid-way through a large answer, 1 (second
  // thread) with a stream open, 2 (first thread) with an answer held back.
  RawClient writing(server->endpoint().address, server->endpoint().port);
  RawClient streaming(server->endpoint().address, server->endpoint().port);
  RawClient holding(server->endpoint().address, server->endpoint().port);
  writing.Send(HandFramedRequest(RequestHeaderFor(1, 800, 1), ""));
  std::string marker;
  ASSERT_TRUE(writing.Read(12, &marker));
  streaming.Send(HandFramedRequest(RequestHeaderFor(1, 800, 2), ""));
  holding.Send(HandFramedRequest(RequestHeaderFor(1, 800, 3), ""));
  ASSERT_TRUE(WaitUntil([&] { return server->request_count() == 3 && stream->open(); }));

  server.reset();
  EXPECT_FALSE(stream->open());
  EXPECT_FALSE(stream->PushInterim("too late"));
  EXPECT_TRUE(writing.WaitForClose());
  EXPECT_TRUE(streaming.WaitForClose());
  EXPECT_TRUE(holding.WaitForClose());
}

}  // namespace
}  // namespace velmora::testcluster
