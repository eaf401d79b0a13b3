/*
 * Checks the ping messages against hand-built bytes, covering a zero that is still sent, a
 * multi-byte varint and the values read from an empty answer.
 */
#include <string>

#include <gtest/gtest.h>

#include "foundation/SERVICEPING.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

// The token is set first but written second, since fields go out in number order. The timestamp of
// 0 appears as 0x08 0x00 because it was set, while the port that was never set adds no bytes.
TEST(ServicePingSchemaTest, RequestCarriesAZeroTimestamp) {
  ServicePingRequest request;
  request.set_token("h-1;5");
  request.set_local_timestamp_ms(0);
  std::string written;
  ASSERT_TRUE(request.SerializeToString(&written));
  EXPECT_EQ(Hex(written), Hex(Bytes({0x08, 0x00, 0x12, 0x05, 'h', '-', '1', ';', '5'})));
  EXPECT_FALSE(request.has_respond_to_port());
}

TEST(ServicePingSchemaTest, ResponseFields) {
  ServicePingResponse response;
  // remote 1, token "ab", service start 300.
  ASSERT_TRUE(response.ParseFromString(
      Bytes({0x08, 0x01, 0x12, 0x02, 'a', 'b', 0x18, 0xAC, 0x02})));
  EXPECT_EQ(response.remote_timestamp_ms(), 1);
  EXPECT_EQ(response.token(), "ab");
  EXPECT_EQ(response.service_start_timestamp_ms(), 300);

  ServicePingResponse empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_service_start_timestamp_ms());
  EXPECT_EQ(empty.service_start_timestamp_ms(), 0);
  EXPECT_EQ(empty.token(), "");
}

}  // namespace
}  // namespace velmora::pbrpc
