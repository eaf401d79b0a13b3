/*
 * Table-driven tests of ParseHostPort, one for accepted texts and one for exact error strings. Two
 * expected errors end in the exception's what() text, "stoul", so they depend on the standard
 * library's wording.
 */
#include "net/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(ParseHostPortTest, SplitsAtTheLastColon) {
  const struct {
    std::string text;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"10.0.0.1:8080", "10.0.0.1", 8080},
      {"[::1]:7861", "::1", 7861},
      {"::1", ":", 1},
      {"host: +65535", "host", 65535},
      {":0", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseHostPort(c.text);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->first, c.host);
    EXPECT_EQ(parsed->second, c.port);
  }
}

TEST(ParseHostPortTest, ErrorsNameTheTextAndTheReason) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"hostonly", "hostonly doesn't contain a ':'"},
      {"host:65536", "Failed to parse host:65536:max: 65535 value: 65536"},
      {"host:80x", "Failed to parse host:80x:Could only parse value 80x up to position 2"},
      {"host:", "Failed to parse host::Could not parse invalid value : stoul"},
      {"host:99999999999999999999999",
       "Failed to parse host:99999999999999999999999:Could not parse value "
       "99999999999999999999999: stoul"},
      {"[::1:80", "Failed to parse [::1:80: Not a valid IPv6 (missing ])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseHostPort(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace velmora
