// Access checks, identity and volume queries: the fixed32 access mask and
// its presence, field-less answers that still keep unknown fields, repeated
// strings in order, and the authentication source's undeclared values.

#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using google::protobuf::Message;
using schema_tests::WireBytes;
using testing_support::Bytes;
using testing_support::Hex;

// Pins the exact bytes of the access, volume query and identity messages. The first test
// serialises filled messages, compares them in hex with hand-written wire strings, then parses
// those strings and serialises again. The next two feed in data the schema does not declare, first
// unknown fields and then unknown enum numbers, and expect the same bytes back; the last looks at
// text output. Each test builds its own messages and shares no state with the others.
TEST(AccessAndIdentitySchemaTest, MessagesOnTheWire) {
  AccessRequest access;
  access.set_volume_uuid("v");
  access.set_file_or_directory_id(5);
  // The two bits combine to 6, which as a fixed32 is written low byte first: 06 00 00 00 after the
  // tag 1D.
  access.set_flags(ACCESS_FLAGS_R_OK | ACCESS_FLAGS_W_OK);
  // Setting a field to zero still makes it present, so the expected bytes end in 20 00.
  access.set_snapshot_version(0);

  AccessRequest exists;
  exists.set_flags(ACCESS_FLAGS_F_OK);

  QueryVolumeRequest query;
  query.set_volume_uuid("v");
  query.set_searcher_token(3);
  query.set_query_string("q");
  query.set_results_per_page(10);
  query.set_page_number(2);

  QueryVolumeResponse results;
  results.set_searcher_token(3);
  results.set_total_result_count(100);
  results.set_result_count_is_exact(true);
  results.add_file_path("a");
  results.add_file_path("b");
  results.add_file_path("a");
  results.add_file_path("");

  WhoAmIRequest who;
  who.set_volume_uuid("v");

  WhoAmIResponse identity;
  identity.set_username("u");
  identity.add_group("g1");
  identity.add_group("g2");
  identity.add_member_of_tenant_id("t");
  identity.set_is_privileged(true);
  identity.set_foreign_tenant_access(false);
  identity.set_authenticationsource(WhoAmIResponse::ACCESS_KEY);

  // Holds a reference, not a copy, so the messages above must outlive the table; default instances
  // live as long as the program.
  struct Case {
    const char* what;
    const Message& message;
    std::string wire;
  };
  const Case cases[] = {
      {"access, fixed32 mask", access,
       Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x1D, 0x06, 0x00, 0x00, 0x00, 0x20, 0x00})},
      {"access, existence only: mask 0 present", exists, Bytes({0x1D, 0x00, 0x00, 0x00, 0x00})},
      {"access, no mask", AccessRequest::default_instance(), ""},
      {"access answer", AccessResponse::default_instance(), ""},
      {"queryVolume", query,
       Bytes({0x0A, 0x01, 'v', 0x10, 0x03, 0x1A, 0x01, 'q', 0x20, 0x0A, 0x28, 0x02})},
      {"queryVolume answer, paths in order with duplicates", results,
       Bytes({0x08, 0x03, 0x10, 0x64, 0x18, 0x01, 0x22, 0x01, 'a', 0x22, 0x01, 'b', 0x22, 0x01, 'a',
              0x22, 0x00})},
      {"queryVolume answer, empty", QueryVolumeResponse::default_instance(), ""},
      {"whoAmI", who, Bytes({0x0A, 0x01, 'v'})},
      {"whoAmI answer", identity,
       Bytes({0x0A, 0x01, 'u',  0x12, 0x02, 'g',  '1',  0x12, 0x02, 'g',
              '2',  0x1A, 0x01, 't',  0x20, 0x01, 0x28, 0x00, 0x30, 0x05})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.message.IsInitialized());
    EXPECT_EQ(Hex(WireBytes(c.message)), Hex(c.wire));
    // New() makes an empty message of the same concrete type as the case, which lets one loop
    // handle every type; the caller owns the result.
    std::unique_ptr<Message> read(c.message.New());
    ASSERT_TRUE(read->ParseFromString(c.wire));
    EXPECT_EQ(Hex(WireBytes(*read)), Hex(c.wire));
  }

  AccessRequest read;
  ASSERT_TRUE(read.ParseFromString(""));
  EXPECT_FALSE(read.has_flags());
  EXPECT_EQ(read.flags(), 0u);
  // Parsing clears the message first, so the presence seen next comes from these bytes alone: a
  // mask of 0 that was sent differs from no mask.
  ASSERT_TRUE(read.ParseFromString(WireBytes(exists)));
  EXPECT_TRUE(read.has_flags());
}

TEST(AccessAndIdentitySchemaTest, AccessAnswerKeepsUnknownFields) {
  // Three wire types in one input: field 1 as varint 1, field 2 as the two bytes "hi", and field 3
  // as a fixed32.
  const std::string unknown = Bytes({0x08, 0x01, 0x12, 0x02, 'h', 'i', 0x1D, 1, 2, 3, 4});
  AccessResponse response;
  ASSERT_TRUE(response.ParseFromString(unknown));
  EXPECT_EQ(Hex(WireBytes(response)), Hex(unknown));
  AccessResponse copy;
  copy.CopyFrom(response);
  EXPECT_EQ(Hex(WireBytes(copy)), Hex(unknown));
}

// An undeclared source, negative ones included, stays out of the field,
// which reads UNKNOWN, and travels on as varint field 6.
TEST(AccessAndIdentitySchemaTest, UndeclaredAuthenticationSource) {
  WhoAmIResponse fresh;
  EXPECT_FALSE(fresh.has_authenticationsource());
  EXPECT_EQ(fresh.authenticationsource(), WhoAmIResponse::UNKNOWN);

  // The values are 9 and -1. A negative enum number is sign-extended to 64 bits, so -1 takes ten
  // varint bytes: nine FF and a final 01.
  const std::string inputs[] = {
      Bytes({0x30, 0x09}),
      Bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(Hex(input));
    WhoAmIResponse response;
    ASSERT_TRUE(response.ParseFromString(Bytes({0x0A, 0x01, 'u'}) + input));
    EXPECT_FALSE(response.has_authenticationsource());
    EXPECT_EQ(response.authenticationsource(), WhoAmIResponse::UNKNOWN);
    // The bytes match the input because the unknown field is written after the known username,
    // where it already stood.
    EXPECT_EQ(Hex(WireBytes(response)), Hex(Bytes({0x0A, 0x01, 'u'}) + input));
  }
}

// The field keeps its lower camel case name in printed messages.
TEST(AccessAndIdentitySchemaTest, PrintedWithItsCamelCaseName) {
  WhoAmIResponse identity;
  // The generated C++ accessor is all lower case, while the printed text uses the name as the
  // schema declares it.
  identity.set_authenticationsource(WhoAmIResponse::CERTIFICATE);
  EXPECT_EQ(rpc::MessageTextOneLine(identity), "authenticationSource: CERTIFICATE");
}

}  // namespace
}  // namespace velmora::pbrpc
