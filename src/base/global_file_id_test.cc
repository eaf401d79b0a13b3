#include "base/global_file_id.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

TEST(GlobalFileIdTest, ValidTexts) {
  struct Case {
    std::string text;
    std::string volume;
    int64_t file_id;
  };
  const Case cases[] = {
      {"v:17", "v", 17},
      {"v:12abc", "v", 12},  // the number ends at the first non-digit
      {"3f2a-77:1", "3f2a-77", 1},
      {":5", "", 5},  // an empty volume part is still two pieces
      {"v:0", "v", 0},
      {"v: \t42", "v", 42},  // leading white space, as the C library reads it
      {"v:+7", "v", 7},
      {"v:007", "v", 7},
      {"v:9223372036854775807", "v", INT64_MAX},
      {"v:1 2", "v", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const GlobalFileId id = ExtractGlobalFileId(c.text);
    EXPECT_EQ(id.volume, c.volume);
    EXPECT_EQ(id.file_id, c.file_id);
    EXPECT_EQ(ParseGlobalFileId(c.text), c.file_id);
  }
}

// The text comes from the metadata service: a bad one fails the request with
// EIO and is logged, it never ends the process or escapes as another type.
TEST(GlobalFileIdTest, InvalidTextsAreIoErrors) {
  const std::string cases[] = {
      "",
      "v",
      "v:",
      "v:17:3",
      "v::17",
      ":",
      "v:abc",
      "v: ",
      "v:+",
      "v:+-1",
      "v:-1",  // would wrap to a huge unsigned value
      "v:-0",
      "v:9223372036854775808",  // beyond int64
      "v:18446744073709551616",
      "v:99999999999999999999999",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    for (bool parse_only : {false, true}) {
      ScopedLogCapture capture;
      try {
        if (parse_only) {
          ParseGlobalFileId(text);
        } else {
          ExtractGlobalFileId(text);
        }
        ADD_FAILURE() << "no exception";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(e.posix_errno(), EIO);
        EXPECT_EQ(std::string(e.what()), "Not a valid global file id: " + text);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception " << e.what();
      }
      EXPECT_EQ(capture.Count("Not a valid global file id: " + text), 1);
    }
  }
}

}  // namespace
}  // namespace velmora
