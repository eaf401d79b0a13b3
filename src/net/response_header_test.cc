/*
 * Feeds hand-framed header and message sections to ParseResponseHeader and compares the error
 * type, the exact text and the change of the checksum counter. A second test takes the generated
 * protobuf parser as the reference for differently encoded headers, and a third follows one header
 * through ClassifyResponse and ResponseError. Sections are built as strings with a computed
 * checksum in front, then copied into pooled buffers by the fixture.
 */
#include "net/response_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/crc.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "net/global_buffer_pool.h"
#include "net/rpc_client_metrics.h"
#include "pbrpc/RPC.pb.h"

namespace velmora::rpc {
namespace {

// A section as the server frames it: the 6-byte checksum record (tag 0xD5
// 0x29, CRC-32C of the payload, little-endian), then the payload.
std::string ChecksummedSection(const std::string& payload) {
  const uint32_t crc = ComputeCrc32c(payload.data(), static_cast<int32_t>(payload.size()));
  std::string section = {'\xD5', '\x29'};
  // The lowest byte goes first: a checksum of 0x01020304 is appended as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) {
    section.push_back(static_cast<char>((crc >> shift) & 0xFF));
  }
  return section + payload;
}

// Field 666 stays unset here. ChecksummedSection puts it in front, and the whole still parses as
// one header because protobuf accepts fields in any order.
std::string SerializedHeader(uint32_t call_id, pbrpc::MessageType type) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(type);
  return header.SerializeAsString();
}

// Flips the lowest bit of byte `index`.
std::string Flipped(std::string bytes, size_t index) {
  bytes[index] = static_cast<char>(bytes[index] ^ 1);
  return bytes;
}

class ResponseHeaderTest : public ::testing::Test {
 protected:
  // An empty string gives an empty view without an allocation, which ParseResponseHeader takes as
  // a response without a message.
  BufferView View(const std::string& bytes) {
    if (bytes.empty()) {
      return BufferView();
    }
    BufferView view = GetBufferPool()->AllocateView(static_cast<int64_t>(bytes.size()));
    view.CopyIn(Range(0, static_cast<int64_t>(bytes.size())), bytes.data());
    return view;
  }

  // GoogleTest builds a new fixture for each test, so this is constructed before the test body and
  // destroyed after the views made in that body are gone.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
};

// One response and its expected result. An error_type of 0 means accepted, with the text left
// empty; counts_checksum_error says whether the metric grows by one.
struct ParseCase {
  const char* name;
  std::string header_section;
  std::string message_section;
  int32_t error_type;
  std::string text;
  bool counts_checksum_error;
};

// The header is checked before the message, and the message faults are paired with a good header,
// so the fault under test decides the result.
TEST_F(ResponseHeaderTest, RefusesEachFaultWithItsTypeAndText) {
  const std::string good_header =
      ChecksummedSection(SerializedHeader(7, pbrpc::RPC_RESPONSE_SUCCESS));
  const std::string good_message = ChecksummedSection("payload bytes");
  // The checksums of the corrupted sections, as the peer wrote them and as
  // the bytes give them.
  const std::string header_payload = SerializedHeader(7, pbrpc::RPC_RESPONSE_SUCCESS);
  const uint32_t header_crc =
      ComputeCrc32c(header_payload.data(), static_cast<int32_t>(header_payload.size()));
  // Index 7 is the low byte of the call id, behind the six checksum bytes and the field's tag. 7 ^
  // 1 is 6, so the header still parses, with call id 6, and fails by its checksum alone. Flipping
  // the tag at index 6 would make it a parse error instead.
  const std::string bad_header_payload = Flipped(good_header, 7).substr(6);
  const uint32_t bad_header_crc =
      ComputeCrc32c(bad_header_payload.data(), static_cast<int32_t>(bad_header_payload.size()));
  const uint32_t message_crc = ComputeCrc32c("payload bytes", 13);
  // The last byte of the good message with its lowest bit flipped: 's' (0x73) becomes 'r' (0x72).
  const uint32_t bad_message_crc = ComputeCrc32c("payload byter", 13);
  // Field 1 (call id) and 2 (type) of a header, without field 666.
  const std::string unchecked_header = SerializedHeader(7, pbrpc::RPC_RESPONSE_SUCCESS);
  // Message type 3 is not a declared value: the required field stays unset.
  pbrpc::RPCHeader type3;
  type3.set_call_id(7);
  // The partial form is needed because the required message type is unset. The bytes 0x10 0x03
  // then add field 2 with value 3 by hand.
  std::string type3_bytes = type3.SerializePartialAsString() + std::string("\x10\x03", 2);

  const std::vector<ParseCase> cases = {
      {"accepted", good_header, good_message, 0, "", false},
      {"accepted without message", good_header, "", 0, "", false},
      {"garbage header", "\xff\xff\xff", good_message, pbrpc::NETWORK_ERROR,
       "received garbage header from 'host7', closing connection", false},
      {"empty header", "", "", pbrpc::NETWORK_ERROR,
       "received garbage header from 'host7', closing connection", false},
      {"undeclared message type", ChecksummedSection(type3_bytes), "", pbrpc::NETWORK_ERROR,
       "received garbage header from 'host7', closing connection", false},
      {"header without checksum", unchecked_header, good_message, pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response header has no checksum, from 'host7', closing connection", true},
      {"wrong header checksum", Flipped(good_header, 7), good_message, pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response header (crc mismatch, expected " + std::to_string(header_crc) +
           ", got " + std::to_string(bad_header_crc) + ") from 'host7', closing connection",
       true},
      {"message of 5 bytes", good_header, "\xD5\x29\x01\x02\x03", pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response message is too short or unparsable (no checksum), from 'host7', closing "
       "connection",
       true},
      {"message without checksum record", good_header, std::string("\xff\xff\xff\xff\xff\xff\x01"),
       pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response message is too short or unparsable (no checksum), from 'host7', closing "
       "connection",
       true},
      // Six bytes that parse as a checksum message without field 666: an
      // unknown varint field 1.
      {"message checksum record without checksum", good_header,
       std::string("\x08\x81\x80\x80\x80\x00", 6) + "payload", pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response message has no checksum, from 'host7', closing connection", true},
      {"wrong message checksum", good_header, Flipped(good_message, good_message.size() - 1),
       pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response (crc mismatch, expected " + std::to_string(message_crc) +
           ", got " + std::to_string(bad_message_crc) + ") from 'host7', closing connection",
       true},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is process-wide and keeps what earlier cases added, so the difference is
    // compared, not the value.
    const int64_t checksum_errors = client_metrics::rpc_checksum_error.Value();
    pbrpc::RPCHeader header;
    std::string text;
    EXPECT_EQ(ParseResponseHeader(View(c.header_section), View(c.message_section), "host7",
                                  &header, &text),
              c.error_type);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(client_metrics::rpc_checksum_error.Value() - checksum_errors,
              c.counts_checksum_error ? 1 : 0);
    // The accepted cases share good_header, so the call id and the checksum can be fixed values
    // here.
    if (c.error_type == 0) {
      EXPECT_EQ(header.call_id(), 7u);
      EXPECT_EQ(header.crc_iscsi(), header_crc);
    }
  }
}

// Plain answers' headers are read without the generated parser: every
// encoding of the fields gives what the generated parser gives (field
// order, repeats, longer forms, other fields, unknown types), and a header
// reused from an earlier answer keeps nothing of it.
TEST_F(ResponseHeaderTest, EveryEncodingOfAHeaderReadsAsTheGeneratedParserReadsIt) {
  struct EncodingCase {
    const char* name;
    std::string payload;  // after the checksum record
    int32_t error_type;
  };
  // Tag 0x0D is field 1 as fixed32, followed by four value bytes, lowest first. The explicit
  // length is needed because a string built from the pointer alone would stop at the first zero
  // byte.
  const std::string call_id_7("\x0D\x07\x00\x00\x00", 5);
  const std::string call_id_9("\x0D\x09\x00\x00\x00", 5);
  const std::string success("\x10\x01", 2);  // RPC_RESPONSE_SUCCESS
  // The first three cases stay within ParsePlainResponseHeader; the others make it return false
  // and reach the generated parser. For example, 0x10 0x81 0x00 is type 1 in a longer form: its
  // value byte 0x81 fails the test for a one-byte varint, yet decodes to 1 + 0.
  const std::vector<EncodingCase> cases = {
      {"as servers send it", call_id_7 + success, 0},
      {"type first", success + call_id_7, 0},
      {"call id twice: the last", call_id_9 + success + call_id_7, 0},
      {"type in two bytes", call_id_7 + std::string("\x10\x81\x00", 3), 0},
      {"with the interim flag", call_id_7 + success + std::string("\x28\x01", 2), 0},
      {"with an error response",
       call_id_7 + std::string("\x10\x02\x22\x02\x08\x05", 6), 0},
      {"undeclared type", call_id_7 + std::string("\x10\x7f", 2), pbrpc::NETWORK_ERROR},
      {"no call id", success, pbrpc::NETWORK_ERROR},
      {"call id cut short", success + std::string("\x0D\x07\x00", 3), pbrpc::NETWORK_ERROR},
      {"type cut short", call_id_7 + std::string("\x10", 1), pbrpc::NETWORK_ERROR},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string section = ChecksummedSection(c.payload);
    pbrpc::RPCHeader expected;
    // Parses the whole section, checksum record included, as ParseResponseHeader does. The check
    // after it ties the table's error types to the generated parser's verdict.
    const bool parses = expected.ParseFromArray(section.data(), static_cast<int>(section.size()));
    EXPECT_EQ(parses, c.error_type == 0);
    // Left from an earlier answer.
    pbrpc::RPCHeader header;
    // A plain header carries neither an interim flag nor an error response, so without the Clear()
    // in ParsePlainResponseHeader both would outlast the new answer and show in the serialized
    // comparison.
    header.set_call_id(1);
    header.set_interim_response(true);
    header.mutable_error_response()->set_error_type(pbrpc::ERRNO);
    std::string text;
    // The message section is well formed, so a failure can come from the header alone.
    EXPECT_EQ(ParseResponseHeader(View(section), View(ChecksummedSection("m")), "h", &header, &text),
              c.error_type)
        << text;
    if (parses) {
      // Comparing serialized bytes covers all fields at once, including those that should be
      // absent.
      EXPECT_EQ(header.SerializeAsString(), expected.SerializeAsString());
    }
  }
}

TEST_F(ResponseHeaderTest, ClassifiesInterimErrorAndSuccess) {
  pbrpc::RPCHeader header;
  header.set_call_id(1);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  EXPECT_EQ(ClassifyResponse(header), ResponseOutcome::kSuccess);

  header.set_interim_response(true);
  // The message type still says success, so this shows that the interim flag is looked at first.
  EXPECT_EQ(ClassifyResponse(header), ResponseOutcome::kInterim);

  // The server's error response goes to the request as it is.
  header.set_interim_response(false);
  header.mutable_error_response()->set_error_type(pbrpc::ERRNO);
  header.mutable_error_response()->set_posix_errno(pbrpc::POSIX_ERROR_ENOENT);
  // The type is still RPC_RESPONSE_SUCCESS: the presence of an error response is enough to make
  // the outcome an error.
  EXPECT_EQ(ClassifyResponse(header), ResponseOutcome::kError);
  pbrpc::RPCHeader_ErrorResponse stand_in;
  // Addresses are compared because the result refers into the header itself. It is valid only as
  // long as that header is alive and unchanged.
  EXPECT_EQ(&ResponseError(header, "h", &stand_in), &header.error_response());

  // Marked as an error but without details: still an error, never success.
  header.clear_error_response();
  header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
  EXPECT_EQ(ClassifyResponse(header), ResponseOutcome::kError);
  // From here the result refers to stand_in, which must therefore outlive its use.
  const pbrpc::RPCHeader_ErrorResponse& error = ResponseError(header, "host9", &stand_in);
  EXPECT_EQ(&error, &stand_in);
  EXPECT_EQ(error.error_type(), pbrpc::INTERNAL_SERVER_ERROR);
  EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_NONE);
  EXPECT_EQ(error.error_message(), "error response without error details from 'host9'");
}

}  // namespace
}  // namespace velmora::rpc
