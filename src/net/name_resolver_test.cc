/*
 * Installs a resolver with canned answers for an inner scope, then checks that GetNameResolver
 * gives it there and the system's resolver once the scope has ended. The checks outside the scope
 * use a literal address and loopback, so they need no DNS.
 */
#include "net/name_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using ::testing::ElementsAre;

class CannedNameResolver : public NameResolver {
 public:
  std::set<std::string> ResolveHostname(const std::string& hostname) override {
    return {"10.0.0." + std::to_string(hostname.size())};
  }
  std::vector<std::string> ResolveSrvRecord(const std::string& name) override {
    // Not in text order, so ElementsAre fails if the answers get sorted on the way.
    return {"b.example.test:7862", "a.example.test:7861"};
  }
  std::string GetLocalDomainName() override { return "example.test"; }
  std::set<std::string> GetLocalIpAddresses() override { return {"10.9.9.9"}; }
};

TEST(NameResolverTest, InstalledResolverAnswersForItsScope) {
  CannedNameResolver canned;
  {
    ScopedNameResolver scope(&canned);
    EXPECT_THAT(GetNameResolver()->ResolveSrvRecord("_velmora._tcp.registry"),
                ElementsAre("b.example.test:7862", "a.example.test:7861"));
    EXPECT_THAT(GetNameResolver()->ResolveHostname("abc"), ElementsAre("10.0.0.3"));
    EXPECT_EQ(GetNameResolver()->GetLocalDomainName(), "example.test");
  }
  // The system's resolver again: a dotted address comes back without a
  // lookup, and loopback is a local address.
  EXPECT_THAT(GetNameResolver()->ResolveHostname("192.168.1.7"), ElementsAre("192.168.1.7"));
  EXPECT_THAT(GetNameResolver()->GetLocalIpAddresses(), ::testing::Contains("127.0.0.1"));
}

}  // namespace
}  // namespace velmora
