/*
 * Pins how the RPC header, checksum, signature and credentials messages look on the wire and how
 * they behave when fields are absent, undeclared or unknown. The tests build messages with setters
 * or parse literal bytes, then compare hex strings so that a difference is readable. Writing goes
 * through WireBytes, which accepts messages without their required fields; where completeness
 * matters, a test asks IsInitialized or relies on the result of ParseFromString. The tests share
 * no state.
 */
#include <string>

#include <gtest/gtest.h>

#include "foundation/SERVICEPING.pb.h"
#include "interface/metadata/wire_cases.h"
#include "pbrpc/RPC.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using schema_tests::WireBytes;
using testing_support::Bytes;
using testing_support::Hex;

// The size is constant because the field is a fixed32: two tag bytes and four value bytes,
// whatever the value. The tag is 666 * 8 + 5 = 5333, which as a varint is 0xD5 0x29. The value is
// little-endian, so 0x12345678 is written as 78 56 34 12, and an explicitly set 0 is written too.
TEST(RpcSchemaTest, ChecksumPrefixIsAlwaysSixBytes) {
  struct Case {
    uint32_t crc;
    std::string wire;
  };
  const Case cases[] = {
      {0, Bytes({0xD5, 0x29, 0x00, 0x00, 0x00, 0x00})},
      {0x12345678, Bytes({0xD5, 0x29, 0x78, 0x56, 0x34, 0x12})},
      {0xFFFFFFFF, Bytes({0xD5, 0x29, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    RPCHeaderChecksum checksum;
    checksum.set_crc_iscsi(c.crc);
    EXPECT_EQ(Hex(WireBytes(checksum)), Hex(c.wire));

    RPCHeaderChecksum read;
    ASSERT_TRUE(read.ParseFromString(c.wire));
    ASSERT_TRUE(read.has_crc_iscsi());
    EXPECT_EQ(read.crc_iscsi(), c.crc);
  }
  // A checksum that was never set writes nothing, so the six bytes appear only after
  // set_crc_iscsi, even for 0.
  EXPECT_EQ(WireBytes(RPCHeaderChecksum()), "");
}

// A whole header section, checksum prefix included, parses as the header
// with crc_iscsi set; a whole message section keeps the prefix as an unknown
// field of the message.
TEST(RpcSchemaTest, SectionsParseWithTheirChecksumPrefix) {
  const std::string header_section = Bytes({0xD5, 0x29, 0x78, 0x56, 0x34, 0x12,  // checksum
                                            0x0D, 0x01, 0x00, 0x00, 0x00,        // call_id 1
                                            0x10, 0x01});  // RPC_RESPONSE_SUCCESS
  RPCHeader header;
  ASSERT_TRUE(header.ParseFromString(header_section));
  EXPECT_TRUE(header.has_crc_iscsi());
  EXPECT_EQ(header.crc_iscsi(), 0x12345678u);
  EXPECT_EQ(header.call_id(), 1u);
  EXPECT_EQ(header.message_type(), RPC_RESPONSE_SUCCESS);

  const std::string message_section = Bytes({0xD5, 0x29, 0x01, 0x02, 0x03, 0x04,  // checksum
                                             0x12, 0x01, 'x',                     // token
                                             0x18, 0x05});  // service start 5
  // The response type has no field 666, so the prefix lands in its unknown fields. Parsing and
  // rewriting therefore moves it from the front to the end, and the bytes no longer equal the
  // section that was read.
  ServicePingResponse response;
  ASSERT_TRUE(response.ParseFromString(message_section));
  EXPECT_EQ(response.token(), "x");
  EXPECT_EQ(response.service_start_timestamp_ms(), 5);
  // Known fields are written first, the kept prefix after them.
  EXPECT_EQ(Hex(WireBytes(response)),
            Hex(Bytes({0x12, 0x01, 'x', 0x18, 0x05, 0xD5, 0x29, 0x01, 0x02, 0x03, 0x04})));
}

TEST(RpcSchemaTest, RequestHeaderGoldenBytes) {
  // A service ping header: priority and request_id are present with 0.
  RPCHeader header;
  header.set_call_id(1);
  header.set_message_type(RPC_REQUEST);
  RPCHeader_RequestHeader* request = header.mutable_request_header();
  request->set_interface_id(10001);
  request->set_proc_id(1);
  // Setting a field to 0 makes it present, so it costs two bytes; leaving it unset would cost
  // none.
  request->set_priority(0);
  request->set_request_id(0);
  // WireBytes would also write an incomplete header, so completeness is asserted separately. The
  // check descends into request_header and covers its two required ids.
  ASSERT_TRUE(header.IsInitialized());
  EXPECT_EQ(Hex(WireBytes(header)),
            Hex(Bytes({0x0D, 0x01, 0x00, 0x00, 0x00,   // call_id 1
                       0x10, 0x00,                     // RPC_REQUEST
                       0x1A, 0x0E,                     // request_header
                       0x0D, 0x11, 0x27, 0x00, 0x00,   //   interface_id 10001
                       0x15, 0x01, 0x00, 0x00, 0x00,   //   proc_id 1
                       0x40, 0x00,                     //   priority 0
                       0x58, 0x00})));                 //   request_id 0
}

TEST(RpcSchemaTest, HeaderInitialisation) {
  // Holds only the call id, the prefix that most rows extend.
  const std::string ids = Bytes({0x0D, 0x01, 0x00, 0x00, 0x00});
  struct Case {
    const char* what;
    std::string bytes;
    bool initialized;
  };
  // A submessage that is present must be complete itself: 0x22 0x00 is an empty error response,
  // and its missing error_type makes the whole header incomplete. An undeclared enum number counts
  // as missing, because it goes to the unknown fields: 0x39 is 57 and leaves error_type unset,
  // while 0x0D is 13, RETRY.
  const Case cases[] = {
      {"call id and type", ids + Bytes({0x10, 0x01}), true},
      {"no call id", Bytes({0x10, 0x01}), false},
      {"no message type", ids, false},
      {"undeclared message type 3", ids + Bytes({0x10, 0x03}), false},
      {"request header with both ids",
       ids + Bytes({0x10, 0x00, 0x1A, 0x0A, 0x0D, 0x11, 0x27, 0x00, 0x00, 0x15, 0x01, 0x00,
                    0x00, 0x00}),
       true},
      {"request header without proc id",
       ids + Bytes({0x10, 0x00, 0x1A, 0x05, 0x0D, 0x11, 0x27, 0x00, 0x00}), false},
      {"error response without error type", ids + Bytes({0x10, 0x02, 0x22, 0x00}), false},
      {"error response with RETRY", ids + Bytes({0x10, 0x02, 0x22, 0x02, 0x08, 0x0D}), true},
      {"error response with undeclared type 57",
       ids + Bytes({0x10, 0x02, 0x22, 0x02, 0x08, 0x39}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RPCHeader header;
    // ParseFromString also returns false for well-formed bytes that lack a required field. The
    // partial parse below must succeed on the same bytes, which shows that a refusal comes from a
    // missing field and not from broken encoding.
    EXPECT_EQ(header.ParseFromString(c.bytes), c.initialized);
    RPCHeader partial;
    ASSERT_TRUE(partial.ParsePartialFromString(c.bytes));
    EXPECT_EQ(partial.IsInitialized(), c.initialized);
  }
}

TEST(RpcSchemaTest, UndeclaredEnumNumbersStayUnsetAndAreKept) {
  // message_type 3: unset, kept, written back.
  const std::string garbage_type = Bytes({0x0D, 0x01, 0x00, 0x00, 0x00, 0x10, 0x03});
  RPCHeader header;
  // A full parse would fail here, since the required message_type stays unset.
  ASSERT_TRUE(header.ParsePartialFromString(garbage_type));
  EXPECT_FALSE(header.has_message_type());
  // The getter alone cannot tell this header from a real request; only has_message_type can.
  EXPECT_EQ(header.message_type(), RPC_REQUEST);
  EXPECT_EQ(Hex(WireBytes(header)), Hex(garbage_type));

  // posix_errno 7 reads as "no errno".
  const std::string errno_seven = Bytes({0x08, 0x06, 0x10, 0x07});
  RPCHeader_ErrorResponse error;
  // The full parse succeeds this time: error_type is 6, ERRNO, and the field with the undeclared
  // number is optional.
  ASSERT_TRUE(error.ParseFromString(errno_seven));
  EXPECT_EQ(error.error_type(), ERRNO);
  EXPECT_FALSE(error.has_posix_errno());
  EXPECT_EQ(error.posix_errno(), POSIX_ERROR_NONE);
  EXPECT_EQ(Hex(WireBytes(error)), Hex(errno_seven));

  // Parsing clears the object first, so the number kept from the previous bytes is gone.
  ASSERT_TRUE(error.ParseFromString(Bytes({0x08, 0x06, 0x10, 0x02})));
  EXPECT_EQ(error.posix_errno(), POSIX_ERROR_ENOENT);

  // signature_type 2 is not a declared algorithm.
  MessageSignature signature;
  ASSERT_TRUE(signature.ParseFromString(Bytes({0x10, 0x02})));
  EXPECT_FALSE(signature.has_signature_type());
  EXPECT_EQ(signature.signature_type(), MessageSignature::SIPHASH_16);
}

TEST(RpcSchemaTest, Defaults) {
  const RPCHeader_ErrorResponse error;
  EXPECT_FALSE(error.has_error_type());
  EXPECT_EQ(error.error_type(), INTERNAL_SERVER_ERROR);
  // The default is the first declared value, not the one numbered 0.
  EXPECT_EQ(static_cast<int>(error.error_type()), 5);
  EXPECT_FALSE(error.has_posix_errno());
  EXPECT_EQ(static_cast<int>(error.posix_errno()), 9999);
  EXPECT_EQ(error.error_message(), "");

  const RPCHeader header;
  EXPECT_EQ(header.message_type(), RPC_REQUEST);
  EXPECT_EQ(header.crc_iscsi(), 0u);
  EXPECT_FALSE(header.interim_response());
  EXPECT_FALSE(header.has_request_header());

  const MessageSignature signature;
  EXPECT_EQ(signature.signature_type(), MessageSignature::SIPHASH_16);
  EXPECT_EQ(signature.signature(), "");
}

TEST(RpcSchemaTest, UnknownFieldsSurviveAtEveryLevel) {
  const std::string credentials = Bytes({0x0A, 0x01, 'u',   // username
                                         0xF8, 0x06, 0x05});  // field 111 = 5
  const std::string request = Bytes({0x0D, 0x11, 0x27, 0x00, 0x00, 0x15, 0x01, 0x00, 0x00,
                                     0x00, 0x1A, 0x06}) +
                              credentials + Bytes({0xA0, 0x06, 0x01});  // field 100 = 1
  // The length is written as one byte, which is a valid varint only below 128. Here it is 21: 10
  // for the two ids, 2 for the credentials' tag and length, 6 for the credentials and 3 for field
  // 100.
  const std::string header_bytes = Bytes({0x0D, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x1A,
                                          static_cast<uint8_t>(request.size())}) +
                                   request + Bytes({0xB8, 0x06, 0x07});  // field 103 = 7
  RPCHeader header;
  ASSERT_TRUE(header.ParseFromString(header_bytes));
  EXPECT_EQ(header.request_header().delegation_credentials().username(), "u");
  // The bytes match exactly because the unknown field already stands last at each of the three
  // levels, where the serialiser puts it.
  EXPECT_EQ(Hex(WireBytes(header)), Hex(header_bytes));
}

TEST(RpcSchemaTest, CredentialsCarryOnlyWhatIsSet) {
  UserCredentials credentials;
  credentials.set_username("u");
  credentials.add_groups("g1");
  credentials.add_groups("g2");
  credentials.set_ip_address("10.0.0.1");
  EXPECT_EQ(Hex(WireBytes(credentials)),
            Hex(Bytes({0x0A, 0x01, 'u', 0x12, 0x02, 'g', '1', 0x12, 0x02, 'g', '2', 0x32, 0x08,
                       '1', '0', '.', '0', '.', '0', '.', '1'})));

  // The access key id is bytes: any byte value passes unchanged.
  const std::string key_id("@\x00\xff\x80", 4);
  UserCredentials keyed;
  // The key contains a zero byte and bytes above 0x7F. The field is written with its length, 4, so
  // the zero byte does not end it.
  keyed.set_access_key_id(key_id);
  UserCredentials read;
  ASSERT_TRUE(read.ParseFromString(WireBytes(keyed)));
  EXPECT_EQ(read.access_key_id(), key_id);
  EXPECT_FALSE(read.has_username());
  EXPECT_EQ(read.groups_size(), 0);
}

}  // namespace
}  // namespace velmora::pbrpc
