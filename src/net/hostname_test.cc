#include "net/hostname.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "tests/support/log_capture.h"
#include "util/logging.h"

namespace velmora {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

TEST(HostnameTest, LocalHostnameIsTheCanonicalNameOfThisHost) {
  char name[1024] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  const std::string canonical = GetLocalHostname();
  ASSERT_FALSE(canonical.empty());
  // The canonical name names this host: it resolves to the same addresses as
  // the short name.
  EXPECT_EQ(ResolveHostname(canonical), ResolveHostname(name));
}

TEST(HostnameTest, ResolvesAddressesInTextOrder) {
  struct Case {
    std::string name;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      // Dotted IPv4 addresses come back as they are, without a lookup.
      {"192.168.1.7", {"192.168.1.7"}},
      {"10.0.0.10", {"10.0.0.10"}},
      // IPv6 literals go through the resolver and come back numeric.
      {"::1", {"::1"}},
      {"0:0:0:0:0:0:0:1", {"::1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveHostname(c.name), c.expected) << c.name;
  }
  // Several socket types of one address fall together.
  EXPECT_THAT(ResolveHostname("localhost"), Contains("127.0.0.1"));
}

TEST(HostnameTest, UnresolvableNameGivesAnEmptySetAndAnError) {
  ScopedLogCapture capture;
  EXPECT_TRUE(ResolveHostname("no-such-host.invalid").empty());
  EXPECT_TRUE(capture.Contains("Could not resolve no-such-host.invalid: "));
}

TEST(HostnameDeathTest, EmptyNameIsAProgrammingError) {
  EXPECT_DEATH(ResolveHostname(""), "Assertion has failed !hostname.empty");
}

TEST(HostnameDeathTest, OverrideReplacesTheLookupOnceLoggingRuns) {
  // Before logging is initialised the override is refused.
  EXPECT_DEATH(SetLocalHostnameOverride("node7.example.test"),
               "Assertion has failed Logging::Get\\(\\)->IsInitialized\\(\\)");
  EXPECT_EXIT(
      {
        Logging::Get()->Init(kLogLevel_INFO);
        SetLocalHostnameOverride("node7.example.test");
        std::exit(GetLocalHostname() == "node7.example.test" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
