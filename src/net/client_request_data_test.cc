#include "net/client_request_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/crc.h"
#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "tests/support/wire_bytes.h"
#include "time/clock.h"

namespace velmora::rpc {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

// The bytes below were written from the framing layout: the marker's three
// big-endian words, the checksum fields (0xD5 0x29 and the CRC-32C of the
// section, little-endian), the header and message encoded field by field,
// and the SipHash-2-4 signatures computed apart from this code.

// call_id 1, RPC_REQUEST, request header {interface_id 20001, proc_id 2,
// priority 0, request_id 5}.
const std::string kPlainHeaderFrame = Bytes({
    0x00, 0x00, 0x00, 0x1d, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00,  // marker
    0xd5, 0x29, 0x4d, 0xf6, 0xf9, 0x2d,                                      // header crc
    0x0d, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x1a, 0x0e, 0x0d, 0x21, 0x4e, 0x00, 0x00,
    0x15, 0x02, 0x00, 0x00, 0x00, 0x40, 0x00, 0x58, 0x05,  // header
    0xd5, 0x29, 0xd4, 0x17, 0x91, 0x40,                    // message crc
    0x0a, 0x01, 0x75,                                      // {username: "u"}
});

class ClientRequestDataTest : public ::testing::Test {
 protected:
  static std::string FrameBytes(const BufferView& view) {
    return std::string(view.get(), static_cast<size_t>(view.size()));
  }

  ClientRequestData MakePlainCall(const google::protobuf::Message* message,
                                  std::vector<BufferView> data = {},
                                  const pbrpc::UserCredentials* credentials = nullptr) {
    return ClientRequestData(20001, 2, 1, 5, credentials, message, std::move(data), 0, false, 0);
  }

  // Takes (and holds) the spares that earlier calls of this thread left,
  // so that the next object handed back is the thread's only spare.
  static std::vector<std::shared_ptr<ClientRequestData>> TakeThreadsSpares(const pbrpc::UserCredentials& message) {
    std::vector<std::shared_ptr<ClientRequestData>> spares;
    for (int i = 0; i < 8; ++i) {
      spares.push_back(ClientRequestData::Make(1, 1, 1, 1, nullptr, &message, {}, 0, false, 0));
    }
    return spares;
  }

  ScopedGlobalBufferPool scope_{ScopedGlobalBufferPool::kHeapAllocator};
};

TEST_F(ClientRequestDataTest, FramesMarkerChecksumsHeaderAndMessage) {
  pbrpc::UserCredentials message;
  message.set_username("u");
  ClientRequestData request = MakePlainCall(&message);
  EXPECT_EQ(request.GetCallDescription(), "20001/2 (call_id=1)");
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  EXPECT_EQ(Hex(FrameBytes(request.serialized_header())), Hex(kPlainHeaderFrame));

  const SendBuffers send = request.GetSendBuffers();
  ASSERT_EQ(send.size(), 1u);
  EXPECT_EQ(send[0].get(), request.serialized_header().get());

  // Serialized once: a second call keeps the buffer.
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  EXPECT_EQ(request.serialized_header().get(), send[0].get());
}

TEST_F(ClientRequestDataTest, EmptyMessageAndDataViewsThatFollowUnchanged) {
  BufferView first = GetBufferPool()->AllocateView(3000);
  first.FillRange(Range(0, 3000), 'x');
  BufferView second = GetBufferPool()->AllocateView(5);
  second.CopyIn(Range(0, 5), "tail!");
  pbrpc::UserCredentials empty;
  ClientRequestData request = MakePlainCall(&empty, {first, second});
  EXPECT_EQ(request.data_size(), 3005);
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  EXPECT_EQ(Hex(FrameBytes(request.serialized_header())),
            Hex(Bytes({0x00, 0x00, 0x00, 0x1d, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x0b, 0xbd,
                       0xd5, 0x29, 0x4d, 0xf6, 0xf9, 0x2d, 0x0d, 0x01, 0x00, 0x00, 0x00, 0x10,
                       0x00, 0x1a, 0x0e, 0x0d, 0x21, 0x4e, 0x00, 0x00, 0x15, 0x02, 0x00, 0x00,
                       0x00, 0x40, 0x00, 0x58, 0x05, 0xd5, 0x29, 0x00, 0x00, 0x00, 0x00})));

  const SendBuffers send = request.GetSendBuffers();
  ASSERT_EQ(send.size(), 3u);
  // The data is shared, not copied.
  EXPECT_EQ(send[1].get(), first.get());
  EXPECT_EQ(send[1].size(), 3000);
  EXPECT_EQ(send[2].get(), second.get());
  EXPECT_EQ(first.buffer()->references(), 3);

  request.ReleaseBuffers();
  EXPECT_EQ(first.buffer()->references(), 2);
  EXPECT_FALSE(request.serialized_header().has_buffer());
  // The request's own views still hold the frame.
  EXPECT_EQ(send[0][7], 0x06);
}

TEST_F(ClientRequestDataTest, TakenSendBuffersMoveTheFrameAndShareTheData) {
  BufferView data = GetBufferPool()->AllocateView(5);
  data.CopyIn(Range(0, 5), "tail!");
  pbrpc::UserCredentials message;
  message.set_username("u");
  ClientRequestData request = MakePlainCall(&message, {data});
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  const char* const frame = request.serialized_header().get();
  Buffer* const frame_buffer = request.serialized_header().buffer();

  const SendBuffers first_attempt = request.TakeSendBuffers();
  ASSERT_EQ(first_attempt.size(), 2u);
  EXPECT_EQ(first_attempt[0].get(), frame);
  // Moved, not shared: the attempt holds the frame's only reference.
  EXPECT_EQ(frame_buffer->references(), 1);
  EXPECT_FALSE(request.serialized_header().has_buffer());
  EXPECT_EQ(first_attempt[1].get(), data.get());
  EXPECT_EQ(data.buffer()->references(), 3);

  // The next attempt frames again, the same bytes with the data it kept.
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  EXPECT_EQ(FrameBytes(request.serialized_header()), FrameBytes(first_attempt[0]));
  const SendBuffers second_attempt = request.TakeSendBuffers();
  ASSERT_EQ(second_attempt.size(), 2u);
  EXPECT_NE(second_attempt[0].get(), frame);
  EXPECT_EQ(second_attempt[1].get(), data.get());
}

TEST_F(ClientRequestDataTest, OptionalHeaderFieldsAppearOnlyWhenSet) {
  pbrpc::UserCredentials empty;
  ClientRequestData request(7, 9, 42, 77, nullptr, &empty, {}, 3, true, 4096);
  request.SetRpcTarget("svc");
  EXPECT_EQ(request.rpc_target(), "svc");
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  const std::string frame = FrameBytes(request.serialized_header());
  const std::string header = Bytes({0x0d, 0x2a, 0x00, 0x00, 0x00, 0x10, 0x00, 0x1a, 0x18,
                                    0x0d, 0x07, 0x00, 0x00, 0x00, 0x15, 0x09, 0x00, 0x00,
                                    0x00, 0x22, 0x03, 0x73, 0x76, 0x63, 0x28, 0x01, 0x38,
                                    0x80, 0x20, 0x40, 0x03, 0x58, 0x4d});
  ASSERT_EQ(frame.size(), 24 + header.size());
  EXPECT_EQ(Hex(frame.substr(18, header.size())), Hex(header));
  // A target set after serialization leaves the frame as it is.
  request.SetRpcTarget("other");
  EXPECT_EQ(FrameBytes(request.serialized_header()), frame);
}

// Signs at a fixed wall-clock time.  The clock is fake only while signing
// reads it, so the timer service never sees the jump.
void SignAtTime(ClientRequestData* request, int64_t time_ms) {
  InstallFakeClock();
  SetFakeTimeMs(time_ms);
  request->SignWithAccessKey("AKID1", "0123456789abcdef");
  FakeClock::Shutdown();
}

TEST_F(ClientRequestDataTest, SigningCoversTheHeaderAndIsRedoneForEachAttempt) {
  pbrpc::UserCredentials message;
  message.set_username("u");
  pbrpc::UserCredentials credentials;
  credentials.set_username("alice");
  credentials.set_access_key_id("@ctx");
  ClientRequestData request = MakePlainCall(&message, {}, &credentials);

  SignAtTime(&request, 1'700'000'000'000);
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  const std::string first_frame = Bytes({
      0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0xd5, 0x29, 0x86,
      0x5f, 0x8b, 0xb6, 0x0d, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x1a, 0x24, 0x0d, 0x21, 0x4e,
      0x00, 0x00, 0x15, 0x02, 0x00, 0x00, 0x00, 0x1a, 0x0e, 0x0a, 0x05, 0x61, 0x6c, 0x69, 0x63,
      0x65, 0x3a, 0x05, 0x41, 0x4b, 0x49, 0x44, 0x31, 0x40, 0x00, 0x50, 0x80, 0xe2, 0xcf, 0xaa,
      0x06, 0x58, 0x05, 0x32, 0x0c, 0x0a, 0x08, 0xbb, 0x2f, 0x55, 0x6e, 0x34, 0x74, 0x56, 0x9f,
      0x10, 0x01, 0xd5, 0x29, 0xd4, 0x17, 0x91, 0x40, 0x0a, 0x01, 0x75});
  ASSERT_EQ(request.serialized_header().size(), 86);
  EXPECT_EQ(Hex(std::string(request.serialized_header().get(), 86)), Hex(first_frame));
  const SendBuffers first_attempt = request.GetSendBuffers();

  // A retry: new call id, a minute later.  The new signature is computed
  // without the old one and covers the new id and time stamp.
  request.SetCallId(2);
  EXPECT_FALSE(request.serialized_header().has_buffer());
  SignAtTime(&request, 1'700'000'060'000);
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  ASSERT_EQ(request.serialized_header().size(), 86);
  EXPECT_EQ(Hex(std::string(request.serialized_header().get(), 86)),
            Hex(Bytes({0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00,
                       0xd5, 0x29, 0xc3, 0x56, 0xcc, 0x25, 0x0d, 0x02, 0x00, 0x00, 0x00, 0x10,
                       0x00, 0x1a, 0x24, 0x0d, 0x21, 0x4e, 0x00, 0x00, 0x15, 0x02, 0x00, 0x00,
                       0x00, 0x1a, 0x0e, 0x0a, 0x05, 0x61, 0x6c, 0x69, 0x63, 0x65, 0x3a, 0x05,
                       0x41, 0x4b, 0x49, 0x44, 0x31, 0x40, 0x00, 0x50, 0xbc, 0xe2, 0xcf, 0xaa,
                       0x06, 0x58, 0x05, 0x32, 0x0c, 0x0a, 0x08, 0x6f, 0x93, 0xe6, 0xab, 0xcc,
                       0x38, 0x50, 0xce, 0x10, 0x01, 0xd5, 0x29, 0xd4, 0x17, 0x91, 0x40, 0x0a,
                       0x01, 0x75})));
  // The first attempt's frame is untouched.
  EXPECT_EQ(std::string(first_attempt[0].get(), first_frame.size()), first_frame);
}

// The header is written without the generated serializer; whatever fields
// a call carries, its bytes must be the ones the generated code writes
// (field order, presence of empty texts, lengths of two or more bytes,
// negative numbers, unknown fields the caller's credentials bring).
// A call's object handed back at its end serves the thread's next call:
// whatever the last call set (credentials, a long target, a signature, the
// optional fields, its data) is gone, and the frame is a new object's, byte
// for byte.  An object somebody else still holds is never handed out again.
TEST_F(ClientRequestDataTest, ARecycledObjectFramesAsANewOneAndAHeldOneIsNotReused) {
  pbrpc::UserCredentials message;
  message.set_username("u");
  std::vector<std::shared_ptr<ClientRequestData>> earlier = TakeThreadsSpares(message);
  pbrpc::UserCredentials credentials;
  credentials.set_username("alice");
  credentials.add_groups("staff");
  BufferView data = GetBufferPool()->AllocateView(64);
  data.FillRange(Range(0, 64), 'd');
  std::shared_ptr<ClientRequestData> first =
      ClientRequestData::Make(7, 9, 42, 77, &credentials, &message, {data}, 3, true, 4096);
  first->SetRpcTarget(std::string(200, 't'));
  SignAtTime(first.get(), 1'700'000'000'000);
  ASSERT_TRUE(first->SerializeToInternalBuffer());
  const ClientRequestData* const address = first.get();
  ClientRequestData::Recycle(std::move(first));
  EXPECT_EQ(data.buffer()->references(), 1);

  std::shared_ptr<ClientRequestData> reused = ClientRequestData::Make(20001, 2, 1, 5, nullptr,
                                                                      &message, {}, 0, false, 0);
  EXPECT_EQ(reused.get(), address);
  EXPECT_EQ(reused->data_size(), 0);
  EXPECT_EQ(reused->rpc_target(), "");
  EXPECT_FALSE(reused->serialized_header().has_buffer());
  ASSERT_TRUE(reused->SerializeToInternalBuffer());
  EXPECT_EQ(Hex(FrameBytes(reused->serialized_header())), Hex(kPlainHeaderFrame));
  const SendBuffers send = reused->GetSendBuffers();
  EXPECT_EQ(send.size(), 1u);

  // Held by another owner (as the status page may hold a call's object):
  // left alone, and the next call gets another object.
  const std::shared_ptr<ClientRequestData> holder = reused;
  ClientRequestData::Recycle(std::move(reused));
  const std::shared_ptr<ClientRequestData> next = ClientRequestData::Make(
      20001, 2, 1, 5, nullptr, &message, {}, 0, false, 0);
  EXPECT_NE(next.get(), holder.get());
  EXPECT_EQ(holder->call_id(), 1u);
  EXPECT_TRUE(holder->serialized_header().has_buffer());
}

// A spare takes the next call's data views in place of the last call's:
// the frame is followed by exactly the new views, the old ones are let go,
// and handing the object back lets go of the new ones too.
TEST_F(ClientRequestDataTest, ARecycledObjectCarriesOnlyTheNextCallsDataViews) {
  pbrpc::UserCredentials message;
  message.set_username("u");
  std::vector<std::shared_ptr<ClientRequestData>> earlier = TakeThreadsSpares(message);
  BufferView old_first = GetBufferPool()->AllocateView(100);
  BufferView old_second = GetBufferPool()->AllocateView(30);
  BufferView fresh = GetBufferPool()->AllocateView(50);
  std::shared_ptr<ClientRequestData> first = ClientRequestData::Make(
      20001, 2, 1, 5, nullptr, &message, {old_first, old_second}, 0, false, 0);
  EXPECT_EQ(first->data_size(), 130);
  const ClientRequestData* const address = first.get();
  ClientRequestData::Recycle(std::move(first));
  EXPECT_EQ(old_first.buffer()->references(), 1);
  EXPECT_EQ(old_second.buffer()->references(), 1);

  std::shared_ptr<ClientRequestData> reused =
      ClientRequestData::Make(20001, 2, 1, 5, nullptr, &message, {fresh}, 0, false, 0);
  ASSERT_EQ(reused.get(), address);
  EXPECT_EQ(reused->data_size(), 50);
  ASSERT_TRUE(reused->SerializeToInternalBuffer());
  EXPECT_EQ(RecordMarker(reused->serialized_header().get()).data_len(), 50u);
  {
    const SendBuffers send = reused->GetSendBuffers();
    ASSERT_EQ(send.size(), 2u);
    EXPECT_EQ(send[1].get(), fresh.get());
    EXPECT_EQ(send[1].size(), 50);
  }
  EXPECT_EQ(old_first.buffer()->references(), 1);
  EXPECT_EQ(fresh.buffer()->references(), 2);
  ClientRequestData::Recycle(std::move(reused));
  EXPECT_EQ(fresh.buffer()->references(), 1);
}

TEST_F(ClientRequestDataTest, HeaderBytesAreThoseOfTheGeneratedEncodingForEveryField) {
  pbrpc::UserCredentials message;
  message.set_username("u");
  pbrpc::UserCredentials full;
  full.set_username(std::string(200, 'a'));
  full.add_groups("g1");
  full.add_groups("");
  full.set_tenant_domain("tenant");
  full.set_role("");
  full.set_obsolete_volume_uuid("uuid");
  full.set_ip_address("10.0.0.1");
  full.set_access_key_id("AKID1");
  pbrpc::UserCredentials with_unknown;
  // {username: "x"} and field 9 (varint 1), which no version knows.
  ASSERT_TRUE(with_unknown.ParseFromString(Bytes({0x0a, 0x01, 0x78, 0x48, 0x01})));
  ASSERT_FALSE(with_unknown.unknown_fields().empty());

  struct Case {
    const char* name;
    const pbrpc::UserCredentials* credentials;
    int32_t priority;
    bool trace;
    uint32_t estimated;
    uint64_t request_id;
    std::string target;
    bool sign;
  };
  const Case cases[] = {
      {"no credentials, empty target", nullptr, 0, false, 0, 0, "", false},
      {"every field", &full, -1, true, 4'000'000'000u, ~uint64_t{0}, std::string(300, 't'), true},
      {"large positive numbers", &full, 1 << 30, false, 1, uint64_t{1} << 62, "svc", false},
      {"credentials with an unknown field", &with_unknown, 2, false, 0, 5, "svc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequestData request(20001, 2, 0xFFFFFFFFu, c.request_id, c.credentials, &message, {},
                              c.priority, c.trace, c.estimated);
    request.SetRpcTarget(c.target);
    if (c.sign) SignAtTime(&request, 1'700'000'000'000);
    ASSERT_TRUE(request.SerializeToInternalBuffer());
    const std::string expected = request.send_header().SerializeAsString();
    const std::string frame = FrameBytes(request.serialized_header());
    ASSERT_EQ(frame.size(), 24 + expected.size() + 3);
    EXPECT_EQ(Hex(frame.substr(18, expected.size())), Hex(expected));
    EXPECT_EQ(RecordMarker(frame.data()).header_len(), expected.size() + 6);
  }

  // Headers around the size where the single pass gives way to the two
  // passes (a scratch of a few hundred bytes), with nested lengths of one
  // and of two bytes: every username length in between.
  for (size_t length = 60; length <= 420; ++length) {
    SCOPED_TRACE(length);
    pbrpc::UserCredentials sized = full;
    sized.set_username(std::string(length, 'a'));
    ClientRequestData request(20001, 2, 7, 9, &sized, &message, {}, -1, true, 1);
    request.SetRpcTarget("svc");
    SignAtTime(&request, 1'700'000'000'000);
    ASSERT_TRUE(request.SerializeToInternalBuffer());
    const std::string expected = request.send_header().SerializeAsString();
    const std::string frame = FrameBytes(request.serialized_header());
    ASSERT_EQ(frame.size(), 24 + expected.size() + 3);
    ASSERT_EQ(Hex(frame.substr(18, expected.size())), Hex(expected));
  }

  // A header the request encoder does not cover (an answer's error) is
  // framed by the generated code.
  pbrpc::RPCHeader answer;
  answer.set_call_id(3);
  answer.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
  answer.mutable_error_response()->set_error_type(pbrpc::ERRNO);
  answer.mutable_error_response()->set_error_message("no");
  BufferView framed;
  ASSERT_TRUE(SerializeRpcMessageToBuffer(answer, &message, 0, &framed));
  const std::string expected = answer.SerializeAsString();
  EXPECT_EQ(Hex(FrameBytes(framed).substr(18, expected.size())), Hex(expected));
}

// An attempt after the first frames the header it encoded then, with only
// what changed since written anew: whatever the attempts change, one after
// another on one object, each frame carries the generated encoding of the
// header as it is now, under its checksum.
TEST_F(ClientRequestDataTest, EveryAttemptFramesTheHeaderAsItIsNow) {
  pbrpc::UserCredentials message;
  message.set_username("u");
  pbrpc::UserCredentials credentials;
  credentials.set_username("alice");
  credentials.add_groups("staff");
  credentials.set_access_key_id("@ctx");
  pbrpc::UserCredentials long_credentials = credentials;
  long_credentials.set_username(std::string(600, 'a'));

  struct Step {
    const char* name;
    void (*change)(ClientRequestData* request);
  };
  const Step steps[] = {
      {"first attempt", [](ClientRequestData*) {}},
      {"the same again", [](ClientRequestData*) {}},
      {"a retry's call id", [](ClientRequestData* r) { r->SetCallId(0xA1B2C3D4u); }},
      {"an empty target where there was none", [](ClientRequestData* r) { r->SetRpcTarget(""); }},
      {"the same target", [](ClientRequestData* r) { r->SetRpcTarget(""); }},
      {"a target", [](ClientRequestData* r) { r->SetRpcTarget("svc-1"); }},
      {"a longer target", [](ClientRequestData* r) { r->SetRpcTarget(std::string(150, 't')); }},
      {"a call id after a target", [](ClientRequestData* r) { r->SetCallId(7); }},
      {"signed", [](ClientRequestData* r) { SignAtTime(r, 1'700'000'000'000); }},
      {"signed again later", [](ClientRequestData* r) { SignAtTime(r, 1'700'000'060'000); }},
      {"a call id after signing", [](ClientRequestData* r) { r->SetCallId(8); }},
      {"a shorter target", [](ClientRequestData* r) { r->SetRpcTarget("s"); }},
  };
  for (const pbrpc::UserCredentials* call_credentials : {&credentials, &long_credentials}) {
    SCOPED_TRACE(call_credentials->username().size());
    ClientRequestData request(20001, 2, 1, 5, call_credentials, &message, {}, 0, false, 0);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      // As an attempt does: the last frame let go, then the changes.
      request.ClearSerialized();
      step.change(&request);
      ASSERT_TRUE(request.SerializeToInternalBuffer());
      const std::string expected = request.send_header().SerializeAsString();
      const std::string frame = FrameBytes(request.serialized_header());
      ASSERT_EQ(frame.size(), 24 + expected.size() + 3);
      EXPECT_EQ(Hex(frame.substr(18, expected.size())), Hex(expected));
      EXPECT_EQ(RecordMarker(frame.data()).header_len(), expected.size() + 6);
      const uint32_t crc = ComputeCrc32c(expected.data(), static_cast<int32_t>(expected.size()));
      EXPECT_EQ(Hex(frame.substr(12, 6)),
                Hex(Bytes({0xd5, 0x29, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                           static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)})));
    }
  }

  // A recycled object's next call frames its own header, not the last
  // call's bytes.
  std::vector<std::shared_ptr<ClientRequestData>> earlier = TakeThreadsSpares(message);
  std::shared_ptr<ClientRequestData> first =
      ClientRequestData::Make(7, 9, 42, 77, &credentials, &message, {}, 3, true, 4096);
  first->SetRpcTarget("svc");
  ASSERT_TRUE(first->SerializeToInternalBuffer());
  const ClientRequestData* const address = first.get();
  ClientRequestData::Recycle(std::move(first));
  std::shared_ptr<ClientRequestData> reused =
      ClientRequestData::Make(20001, 2, 1, 5, nullptr, &message, {}, 0, false, 0);
  ASSERT_EQ(reused.get(), address);
  ASSERT_TRUE(reused->SerializeToInternalBuffer());
  EXPECT_EQ(Hex(FrameBytes(reused->serialized_header())), Hex(kPlainHeaderFrame));
  reused->SetCallId(1);
  ASSERT_TRUE(reused->SerializeToInternalBuffer());
  EXPECT_EQ(Hex(FrameBytes(reused->serialized_header())), Hex(kPlainHeaderFrame));
}

// A spare keeps its copy of the last call's credentials when the next call
// brings the same ones: whether they are the same or differ in any one
// field (its presence included), and after a signed call, the next call's
// frame is a new object's, byte for byte.
TEST_F(ClientRequestDataTest, ARecycledObjectFramesTheNextCallsCredentials) {
  // Every field is compared: one added must be compared there too (and
  // encoded by hand).
  ASSERT_EQ(pbrpc::UserCredentials::descriptor()->field_count(), 7);
  pbrpc::UserCredentials message;
  message.set_username("u");
  std::vector<std::shared_ptr<ClientRequestData>> earlier = TakeThreadsSpares(message);
  pbrpc::UserCredentials base;
  base.set_username("alice");
  base.add_groups("staff");
  base.add_groups("ops");
  base.set_role("");
  base.set_access_key_id("AKID1");
  pbrpc::UserCredentials with_unknown;
  ASSERT_TRUE(with_unknown.ParseFromString(Bytes({0x0a, 0x05, 'a', 'l', 'i', 'c', 'e', 0x48, 0x01})));

  struct Case {
    const char* name;
    void (*change)(pbrpc::UserCredentials* credentials);
  };
  const Case cases[] = {
      {"the same", [](pbrpc::UserCredentials*) {}},
      {"another user", [](pbrpc::UserCredentials* c) { c->set_username("alicf"); }},
      {"no user", [](pbrpc::UserCredentials* c) { c->clear_username(); }},
      {"a group fewer", [](pbrpc::UserCredentials* c) { c->mutable_groups()->RemoveLast(); }},
      {"a group more", [](pbrpc::UserCredentials* c) { c->add_groups(""); }},
      {"groups in another order", [](pbrpc::UserCredentials* c) { c->mutable_groups()->SwapElements(0, 1); }},
      {"an empty role absent", [](pbrpc::UserCredentials* c) { c->clear_role(); }},
      {"an empty tenant", [](pbrpc::UserCredentials* c) { c->set_tenant_domain(""); }},
      {"a volume", [](pbrpc::UserCredentials* c) { c->set_obsolete_volume_uuid("v"); }},
      {"an address", [](pbrpc::UserCredentials* c) { c->set_ip_address("10.0.0.1"); }},
      {"another key", [](pbrpc::UserCredentials* c) { c->set_access_key_id("AKID2"); }},
  };
  for (const bool signed_first : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (signed_first ? ", after a signed call" : ""));
      pbrpc::UserCredentials next = base;
      c.change(&next);
      // A new object each time, the thread's only spare once handed back:
      // the spares the cases before left are taken and held.
      for (int i = 0; i < 4; ++i) {
        earlier.push_back(ClientRequestData::Make(1, 1, 1, 1, nullptr, &message, {}, 0, false, 0));
      }
      auto first = std::make_shared<ClientRequestData>(7, 9, 42, 77, &base, &message,
                                                       std::vector<BufferView>{}, 3, true, 4096);
      first->SetRpcTarget("svc");
      if (signed_first) SignAtTime(first.get(), 1'700'000'000'000);
      ASSERT_TRUE(first->SerializeToInternalBuffer());
      const ClientRequestData* const address = first.get();
      ClientRequestData::Recycle(std::move(first));

      for (const pbrpc::UserCredentials* credentials : {&next, &base, &with_unknown}) {
        std::shared_ptr<ClientRequestData> reused =
            ClientRequestData::Make(20001, 2, 1, 5, credentials, &message, {}, 0, false, 0);
        ASSERT_EQ(reused.get(), address);
        ASSERT_TRUE(reused->SerializeToInternalBuffer());
        ClientRequestData fresh(20001, 2, 1, 5, credentials, &message, {}, 0, false, 0);
        ASSERT_TRUE(fresh.SerializeToInternalBuffer());
        EXPECT_EQ(Hex(FrameBytes(reused->serialized_header())),
                  Hex(FrameBytes(fresh.serialized_header())));
        const std::string expected = fresh.send_header().SerializeAsString();
        EXPECT_EQ(Hex(FrameBytes(reused->serialized_header()).substr(18, expected.size())),
                  Hex(expected));
        ClientRequestData::Recycle(std::move(reused));
      }
    }
  }
}

TEST_F(ClientRequestDataTest, DataOf4GiBOrMoreIsRefusedBeforeFraming) {
  char byte = 0;
  pbrpc::UserCredentials empty;
  const int64_t half = int64_t{1} << 31;
  ClientRequestData largest =
      MakePlainCall(&empty, {WrapUnpooled(&byte, half), WrapUnpooled(&byte, half - 1)});
  ASSERT_TRUE(largest.SerializeToInternalBuffer());
  EXPECT_EQ(Hex(FrameBytes(largest.serialized_header()).substr(8, 4)), "ff ff ff ff");

  ClientRequestData too_large =
      MakePlainCall(&empty, {WrapUnpooled(&byte, half), WrapUnpooled(&byte, half)});
  EXPECT_EQ(too_large.data_size(), int64_t{1} << 32);
  EXPECT_FALSE(too_large.SerializeToInternalBuffer());
  EXPECT_FALSE(too_large.serialized_header().has_buffer());
}

TEST_F(ClientRequestDataTest, HeaderTextOfGoodAndUnparsableFrames) {
  pbrpc::UserCredentials message;
  message.set_username("u");
  ClientRequestData request = MakePlainCall(&message);
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  const std::string text = GetRPCHeaderAsString(request.GetSendBuffers());
  EXPECT_EQ(text,
            "call_id: 1 message_type: RPC_REQUEST request_header { interface_id: 20001 "
            "proc_id: 2 priority: 0 request_id: 5 } crc_iscsi: 771356237");

  // A header section that is not an RPC header.
  BufferView garbage = GetBufferPool()->AllocateView(16);
  garbage.CopyIn(Range(0, 16), Bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})
                                   .data());
  EXPECT_EQ(GetRPCHeaderAsString({garbage}),
            "ClientRequest::GetRPCHeaderAsString() can't parse header from (v0,4,0,0)  00000\t"
            "00 00 00 04 00 00 00 00 00 00 00 00 FF FF FF FF\t................");
  // A header length beyond the buffer is not read.
  garbage[3] = 100;
  EXPECT_NE(GetRPCHeaderAsString({garbage}).find("(v0,100,0,0)"), std::string::npos);
}

using ClientRequestDataDeathTest = ClientRequestDataTest;

TEST_F(ClientRequestDataDeathTest, MisuseIsFatal) {
  pbrpc::RPCHeader incomplete;
  ClientRequestData unframable = MakePlainCall(&incomplete);
  EXPECT_DEATH(unframable.SerializeToInternalBuffer(), "request_message_->IsInitialized\\(\\)");

  pbrpc::UserCredentials message;
  ClientRequestData unsigned_call = MakePlainCall(&message);
  EXPECT_DEATH(unsigned_call.SignWithAccessKey("id", "0123456789abcdef"),
               "has_delegation_credentials");
  pbrpc::UserCredentials credentials;
  ClientRequestData call = MakePlainCall(&message, {}, &credentials);
  EXPECT_DEATH(call.SignWithAccessKey("id", "0123456789abcde"),
               "access_key_secret.size\\(\\) == 16");
  ASSERT_TRUE(call.SerializeToInternalBuffer());
  EXPECT_DEATH(call.SignWithAccessKey("id", "0123456789abcdef"),
               "serialized_header_.get\\(\\) == nullptr");

  EXPECT_DEATH(GetRPCHeaderAsString({}), "Not serialized yet\\?");
  EXPECT_DEATH(GetRPCHeaderAsString({GetBufferPool()->AllocateView(11)}),
               "Too small serialized RPC, size: 11");
}

}  // namespace
}  // namespace velmora::rpc
