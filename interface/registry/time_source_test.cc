/*
 * Checks the wire form of the global time messages: a new request writes nothing but keeps what it
 * is sent, and the response tells an absent time from one that arrived.
 */
#include <string>

#include <gtest/gtest.h>

#include "registry/TIMESOURCE.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::dir {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

TEST(TimeSourceSchemaTest, RequestIsEmptyOnTheWire) {
  std::string written;
  ASSERT_TRUE(GetGlobalTimeRequest().SerializeToString(&written));
  EXPECT_EQ(written, "");

  // Its message section is the checksum prefix alone, kept as unknown.
  const std::string section = Bytes({0xD5, 0x29, 0x00, 0x00, 0x00, 0x00});
  GetGlobalTimeRequest request;
  // 0xD5 0x29 is the varint 5333, or 666 * 8 + 5: number 666 with a fixed four-byte value.
  ASSERT_TRUE(request.ParseFromString(section));
  ASSERT_TRUE(request.SerializeToString(&written));
  EXPECT_EQ(Hex(written), Hex(section));
}

TEST(TimeSourceSchemaTest, ResponseTime) {
  GetGlobalTimeResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_FALSE(response.has_time_in_milliseconds());
  EXPECT_EQ(response.time_in_milliseconds(), 0);

  // 1,700,000,000,000 ms.
  ASSERT_TRUE(response.ParseFromString(Bytes({0x08, 0x80, 0xD0, 0x95, 0xFF, 0xBC, 0x31})));
  // The value is above 2^32, so a 32-bit field could not hold it.
  EXPECT_EQ(response.time_in_milliseconds(), 1'700'000'000'000);
}

}  // namespace
}  // namespace velmora::dir
