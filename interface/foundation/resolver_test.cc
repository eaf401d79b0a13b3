/*
 * Pins the resolver messages to exact bytes: what a set field writes, what an absent one reads as,
 * and what becomes of input the schema does not know. Expected bytes are built by hand and
 * compared as hex, so a failure shows readable text. Each test builds its own messages, and no
 * state passes between tests.
 */
#include <string>

#include <gtest/gtest.h>

#include "foundation/RESOLVER.pb.h"
#include "interface/metadata/wire_cases.h"
#include "tests/support/wire_bytes.h"

namespace velmora::resolver {
namespace {

using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;

// A bool set to false still travels, as 0x10 0x00, because the field tracks presence and not just
// its value. In the batch each target repeats the tag 0x0A, and the flag follows them as field 2.
TEST(ResolverSchemaTest, RequestAlwaysCarriesResolveForClient) {
  ResolveTargetRequest request;
  request.set_target("a");
  request.set_resolve_for_client(false);
  EXPECT_EQ(Hex(Serialized(request)), Hex(Bytes({0x0A, 0x01, 'a', 0x10, 0x00})));

  ResolveTargetBatchRequest batch;
  batch.add_target("a");
  batch.add_target("b");
  batch.set_resolve_for_client(true);
  EXPECT_EQ(Hex(Serialized(batch)),
            Hex(Bytes({0x0A, 0x01, 'a', 0x0A, 0x01, 'b', 0x10, 0x01})));
}

TEST(ResolverSchemaTest, EmptyAnswerIsResolvedWithoutEndpoints) {
  ResolveTargetResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_FALSE(response.has_result());
  EXPECT_EQ(response.result(), RESOLVED);
  EXPECT_EQ(response.address_size(), 0);

  // Parsing clears the message first, so the response can be reused. Tag 0x10 is field 2 as a
  // varint, and 1 is NO_ENTITY.
  ASSERT_TRUE(response.ParseFromString(Bytes({0x10, 0x01})));
  EXPECT_EQ(response.result(), NO_ENTITY);

  // RESOLVED does not promise an endpoint: a target with only its name set reads as resolved with
  // an empty list.
  ResolveTargetBatchResponse::ResolvedTarget target;
  ASSERT_TRUE(target.ParseFromString(Bytes({0x0A, 0x01, 'x'})));
  EXPECT_EQ(target.result(), RESOLVED);
  EXPECT_EQ(target.endpoints_size(), 0);
}

TEST(ResolverSchemaTest, EndpointFieldsAndAbsences) {
  // ip "h", port 65979 (kept as sent; the channel keeps its low 16 bits).
  NetworkEndpoint endpoint;
  // The port's varint BB 83 04 is 59 + 3 * 128 + 4 * 16384 = 65979, which is 65536 + 443.
  ASSERT_TRUE(endpoint.ParseFromString(Bytes({0x12, 0x01, 'h', 0x18, 0xBB, 0x83, 0x04})));
  EXPECT_EQ(endpoint.ip(), "h");
  EXPECT_EQ(endpoint.port(), 65979);
  EXPECT_FALSE(endpoint.has_encrypt_traffic());
  EXPECT_FALSE(endpoint.encrypt_traffic());
  EXPECT_FALSE(endpoint.has_connection_type());
  EXPECT_EQ(endpoint.connection_type(), TCP);
  EXPECT_FALSE(endpoint.has_qos_settings());
  // Reading an unset sub-message yields its defaults and does not set it.
  EXPECT_EQ(endpoint.qos_settings().roce_dscp(), 0);

  NetworkEndpoint rdma;
  // Tag 0x52 is field 10, holding six bytes: the three QoS fields as 1, 2 and 3.
  ASSERT_TRUE(rdma.ParseFromString(
      Bytes({0x30, 0x01, 0x38, 0x01, 0x52, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03})));
  EXPECT_TRUE(rdma.encrypt_traffic());
  EXPECT_EQ(rdma.connection_type(), RDMA);
  EXPECT_EQ(rdma.qos_settings().ib_traffic_class(), 1);
  EXPECT_EQ(rdma.qos_settings().ib_service_level(), 2);
  EXPECT_EQ(rdma.qos_settings().roce_dscp(), 3);
}

TEST(ResolverSchemaTest, UnknownNumbersAndValuesAreKept) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Unknown fields are written after the known ones, so ip must come first in each input for the
  // output to match byte for byte. Field 1 would otherwise move behind field 2.
  const Case cases[] = {
      // connection_type 2 is not declared: the endpoint reads as TCP.
      {"connection type 2", Bytes({0x12, 0x01, 'h', 0x38, 0x02})},
      // Numbers 1, 8 and 9 are not assigned.
      {"fields 1, 8, 9", Bytes({0x12, 0x01, 'h', 0x08, 0x05, 0x40, 0x01, 0x4A, 0x01, 'x'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkEndpoint endpoint;
    ASSERT_TRUE(endpoint.ParseFromString(c.bytes));
    EXPECT_EQ(endpoint.ip(), "h");
    EXPECT_FALSE(endpoint.has_connection_type());
    EXPECT_EQ(endpoint.connection_type(), TCP);
    EXPECT_EQ(Hex(Serialized(endpoint)), Hex(c.bytes));
  }

  // Undeclared result 5 reads like an absent one, yet its bytes survive.
  ResolveTargetResponse response;
  ASSERT_TRUE(response.ParseFromString(Bytes({0x10, 0x05})));
  EXPECT_FALSE(response.has_result());
  EXPECT_EQ(response.result(), RESOLVED);
  EXPECT_EQ(Hex(Serialized(response)), Hex(Bytes({0x10, 0x05})));
}

}  // namespace
}  // namespace velmora::resolver
