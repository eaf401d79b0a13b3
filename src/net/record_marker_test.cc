/*
 * Pins the record marker to exact wire bytes, written through both forms of Serialize and read
 * back through the constructor that takes bytes. The expected bytes are spelled out by hand, so a
 * mistake made alike in writing and reading still shows. The death tests cover lengths and
 * versions that do not fit the first word, and match the failed condition and its value in
 * decimal.
 */
#include "net/record_marker.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/wire_bytes.h"

namespace velmora::rpc {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

// The buffer starts as 0xAA, not zero, so a byte that Serialize leaves unwritten shows even where
// the expected byte is 0x00.
std::string Serialized(const RecordMarker& marker) {
  std::string out(RecordMarker::get_size(), '\xAA');
  marker.Serialize(out.data());
  return out;
}

TEST(RecordMarkerTest, WireLayoutBothWays) {
  struct Case {
    uint32_t header_len;
    uint32_t message_len;
    uint32_t data_len;
    std::string wire;
  };
  const Case cases[] = {
      {0x123456, 7, 0x01020304,
       Bytes({0x00, 0x12, 0x34, 0x56, 0x00, 0x00, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04})},
      // The largest header length that fits beside the version byte.
      {0xFFFFFF, 0, 0,
       Bytes({0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      // Message and data lengths use all 32 bits.
      {1, 0xFFFFFFFF, 0xFFFFFFFF,
       Bytes({0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      // The empty record: twelve zero bytes.
      {0, 0, 0, std::string(12, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RecordMarker(c.header_len, c.message_len, c.data_len).ToString());
    const RecordMarker written(c.header_len, c.message_len, c.data_len);
    EXPECT_EQ(written.version(), RecordMarker::kRpcVersionLegacy);
    EXPECT_EQ(Hex(Serialized(written)), Hex(c.wire));
    // The framing path's form writes the same bytes.
    std::string direct(RecordMarker::get_size(), '\xAA');
    RecordMarker::Serialize(c.header_len, c.message_len, c.data_len, direct.data());
    EXPECT_EQ(Hex(direct), Hex(c.wire));

    // Reads the expected bytes rather than the written ones, so reading is checked independently
    // of writing.
    const RecordMarker read(c.wire.data());
    EXPECT_EQ(read.version(), 0);
    EXPECT_EQ(read.header_len(), c.header_len);
    EXPECT_EQ(read.message_len(), c.message_len);
    EXPECT_EQ(read.data_len(), c.data_len);
  }
  EXPECT_EQ(RecordMarker::get_size(), 12u);
}

// The first word 0x01000005 splits into version 1 (the high byte) and header length 5 (the low 24
// bits). Without the mask the length would read as 16777221.
TEST(RecordMarkerTest, VersionNeverLeaksIntoHeaderLength) {
  const std::string wire =
      Bytes({0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03});
  const RecordMarker read(wire.data());
  EXPECT_EQ(read.version(), 1);
  EXPECT_EQ(read.header_len(), 5u);
  EXPECT_EQ(read.message_len(), 2u);
  EXPECT_EQ(read.data_len(), 3u);
  // The version shows as a number, not as a character.
  EXPECT_EQ(read.ToString(), "(v1,5,2,3)");

  const std::string all_ones(12, '\xFF');
  const RecordMarker high(all_ones.data());
  EXPECT_EQ(high.version(), 255);
  EXPECT_EQ(high.header_len(), 0xFFFFFFu);
  EXPECT_EQ(high.ToString(), "(v255,16777215,4294967295,4294967295)");
  // A marker read with a version writes it back unchanged.
  EXPECT_EQ(Serialized(high), all_ones);
}

TEST(RecordMarkerTest, TextForm) {
  EXPECT_EQ(RecordMarker(30, 12, 4096).ToString(), "(v0,30,12,4096)");
  EXPECT_EQ(RecordMarker().ToString(), "(v0,0,0,0)");
}

// Version and length share a word without overlap: 255 << 24 is 0xFF000000, and 0xFFFFFF fills the
// rest.
TEST(RecordMarkerTest, FirstField) {
  EXPECT_EQ(RecordMarker::AssembleFirstField(0, 0x123456), 0x00123456u);
  EXPECT_EQ(RecordMarker::AssembleFirstField(255, 0xFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(RecordMarker::GetVersion(0x01000005), 1u);
  EXPECT_EQ(RecordMarker::GetVersion(0x00FFFFFF), 0u);
}

TEST(RecordMarkerDeathTest, HeaderLengthBeyond24BitsIsFatal) {
  // 0x1000000 is the smallest length that reaches the version byte. The expected text is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(RecordMarker(0x1000000, 0, 0),
               "Assertion has failed GetVersion\\(header_len\\) == 0: 16777216");
  char out[RecordMarker::kSize];
  // The static form constructs a RecordMarker when the length does not fit, so it fails with the
  // constructor's text.
  EXPECT_DEATH(RecordMarker::Serialize(0x1000000, 0, 0, out),
               "Assertion has failed GetVersion\\(header_len\\) == 0: 16777216");
}

TEST(RecordMarkerDeathTest, FirstFieldChecksBothParts) {
  EXPECT_DEATH(RecordMarker::AssembleFirstField(0, 0x1000000),
               "Assertion has failed GetVersion\\(length\\) == 0: 16777216");
  // The length is checked first, so it must fit here for the version check to be reached: 256 &
  // 0xff is 0, not 256.
  EXPECT_DEATH(RecordMarker::AssembleFirstField(256, 1),
               "Assertion has failed \\(version & 0xff\\) == version: 256");
}

}  // namespace
}  // namespace velmora::rpc
