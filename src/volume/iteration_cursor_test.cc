/*
 * Pins the byte form of cursors in both directions, and the refusal of input too short to hold a
 * name.
 */
#include "volume/iteration_cursor.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

TEST(IterationCursorTest, NetworkFormBothWays) {
  using namespace std::string_literals;
  struct Case {
    int64_t directory;
    std::string name;
    std::string bytes;
  };
  // The byte strings need the s suffix: as plain C strings they would end at the first zero byte,
  // which for id 1 is the very first one.
  const Case cases[] = {
      {1, "abc", "\x00\x00\x00\x00\x00\x00\x00\x01" "abc"s},
      {0x0102030405060708, "x", "\x01\x02\x03\x04\x05\x06\x07\x08x"s},
      {-2, "\xc3\xa9", "\xff\xff\xff\xff\xff\xff\xff\xfe\xc3\xa9"s},
      // The name is raw bytes: a NUL inside travels as it is.
      {7, "a\0b"s, "\x00\x00\x00\x00\x00\x00\x00\x07" "a\0b"s},
  };
  for (const Case& c : cases) {
    const IterationCursor cursor(file_id_t(c.directory), c.name);
    EXPECT_EQ(ToNetworkIterationCursor(cursor), c.bytes) << c.directory;
    const IterationCursor decoded = FromNetworkIterationCursor(c.bytes);
    // Has to stop the test on failure, because directory_id() of an empty cursor ends the process.
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.directory_id(), file_id_t(c.directory));
    EXPECT_EQ(decoded.name(), c.name);
  }

  // No name, no position: the empty string both ways, whatever the directory.
  EXPECT_EQ(ToNetworkIterationCursor(IterationCursor(file_id_t(42), "")), "");
  const IterationCursor end = FromNetworkIterationCursor("");
  EXPECT_TRUE(end.empty());
  EXPECT_EQ(end.name(), "");
}

TEST(IterationCursorTest, CursorWithoutNameFromTheServiceIsAnIoError) {
  // Runs from 1 to 8 bytes. The last length is a complete directory id without a name, the edge of
  // the decoder's size check.
  for (size_t length = 1; length <= kIterationCursorFileIdSize; ++length) {
    ScopedLogCapture capture;
    try {
      FromNetworkIterationCursor(std::string(length, '\x01'));
      // Without this line a decoder that accepts the input would pass unnoticed.
      ADD_FAILURE() << "no exception for " << length << " bytes";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_STREQ(e.what(), "Invalid iteration cursor");
    }
    EXPECT_TRUE(capture.Contains("iteration cursor of " + std::to_string(length) + " bytes"));
  }
}

// The pattern is the text of the failed CHECK, with its parentheses escaped.
TEST(IterationCursorDeathTest, DirectoryOfAnEmptyCursor) {
  EXPECT_DEATH(IterationCursor().directory_id(), "!empty\\(\\)");
}

}  // namespace
}  // namespace velmora
