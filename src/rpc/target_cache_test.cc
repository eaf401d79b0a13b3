/*
 * Checks TargetCache by itself, without a resolver or an RPC, and the status page that renders it.
 * Entries go in through Update with a numeric result and come out through Lookup, the refresh
 * rounds or the page's HTML, where 0 reads as RESOLVED and 1 as NO_ENTITY. Lookup also marks an
 * entry as read, and the refresh rounds depend on that mark. Each test builds its own cache, but
 * the fake clock and the page are process-wide, so the tests using them end the cache's life in an
 * inner block.
 */
#include "rpc/target_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "rpc/resolver_status_page.h"
#include "time/clock.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two differ in address alone, so swapping them changes nothing but the order of a list.
const ServiceEndpoint kA("10.0.0.1", 7861, 'P', false);
const ServiceEndpoint kB("10.0.0.2", 7861, 'P', false);

TEST(TargetCacheTest, UpdateTellsWhetherTheAnswerChanged) {
  TargetCache cache;
  EXPECT_TRUE(cache.Update("volume:a", 0, {kA, kB}));
  EXPECT_FALSE(cache.Update("volume:a", 0, {kA, kB}));
  EXPECT_TRUE(cache.Update("volume:a", 0, {kB, kA}));  // order counts
  EXPECT_TRUE(cache.Update("volume:a", 1, {kB, kA}));  // result counts
  EXPECT_TRUE(cache.Update("volume:a", 1, {kB}));

  // Same addresses, other encryption: no change, but stored.
  ServiceEndpoint encrypted = kB;
  encrypted.set_traffic_encryption('E');
  EXPECT_FALSE(cache.Update("volume:a", 1, {encrypted}));
  std::vector<ServiceEndpoint> endpoints;
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  ASSERT_TRUE(cache.Lookup("volume:a", &endpoints, &result));
  EXPECT_EQ(result, ResolveTargetResult::NO_ENTITY);
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].traffic_encryption(), 'E');
}

TEST(TargetCacheTest, LookupInvalidateAndUncachedTargets) {
  TargetCache cache;
  // Starts non-empty so that the hit below proves Lookup replaces old contents rather than
  // appending to them.
  std::vector<ServiceEndpoint> endpoints = {kA};
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  EXPECT_FALSE(cache.Lookup("volume:gone", &endpoints, &result));

  // An empty answer is still an entry: the next Lookup is a hit with no endpoints, unlike the miss
  // above.
  cache.Update("volume:gone", 1, {});
  ASSERT_TRUE(cache.Lookup("volume:gone", &endpoints, &result));
  EXPECT_THAT(endpoints, IsEmpty());
  EXPECT_EQ(result, ResolveTargetResult::NO_ENTITY);

  cache.Update("volume:a", 0, {kA});
  std::vector<std::string> not_cached;
  // Cached names are filtered out and the rest keep their order and duplicates, so volume:x comes
  // back twice.
  cache.GetUncachedTargets({"volume:x", "volume:a", "volume:x", "volume:y"}, &not_cached);
  EXPECT_THAT(not_cached, ElementsAre("volume:x", "volume:x", "volume:y"));

  cache.Invalidate("volume:a");
  // Invalidating a name that was never cached is harmless.
  cache.Invalidate("volume:never");
  EXPECT_FALSE(cache.Lookup("volume:a", &endpoints, &result));
}

TEST(TargetCacheTest, RefreshRoundsTakeReadEntriesAndDropUnreadNegativeOnes) {
  InstallFakeClock();
  SetFakeTimeMs(5'000);
  {
    TargetCache cache;
    cache.Update("volume:p1", 0, {kA});
    cache.Update("volume:p2", 0, {kB});
    cache.Update("volume:n1", 1, {});
    // Result 0 without endpoints counts as negative too: the missing endpoints decide the kind
    // here, not the result code.
    cache.Update("volume:n2", 0, {});

    // New entries count as read.
    EXPECT_THAT(cache.GetTargetsToRefresh(false), ElementsAre("volume:p1", "volume:p2"));
    EXPECT_THAT(cache.GetTargetsToRefresh(true), ElementsAre("volume:n1", "volume:n2"));

    // Nothing read since: the positive round asks nothing and drops nothing,
    // the negative round drops every unread negative entry.
    std::vector<ServiceEndpoint> endpoints;
    ResolveTargetResult result;
    ASSERT_TRUE(cache.Lookup("volume:n1", &endpoints, &result));
    EXPECT_THAT(cache.GetTargetsToRefresh(false), IsEmpty());
    // The rounds above cleared the read marks and the Lookup set n1's again, so n1 is asked for
    // and unread n2 is dropped. This round clears n1's mark in turn, and the next one drops it,
    // leaving p1 and p2.
    EXPECT_THAT(cache.GetTargetsToRefresh(true), ElementsAre("volume:n1"));
    EXPECT_THAT(cache.GetTargetsToRefresh(true), IsEmpty());
    EXPECT_EQ(cache.CopyEntries().size(), 2u);

    ASSERT_TRUE(cache.Lookup("volume:p2", &endpoints, &result));
    EXPECT_THAT(cache.GetTargetsToRefresh(false), ElementsAre("volume:p2"));

    // An entry changes kind with its answer.
    cache.Update("volume:p1", 0, {});
    ASSERT_TRUE(cache.Lookup("volume:p1", &endpoints, &result));
    EXPECT_THAT(cache.GetTargetsToRefresh(true), ElementsAre("volume:p1"));

    // Collecting targets does not move the refresh time; MarkRefreshed does, for its own kind
    // alone. The fake 5'000 ms becomes 5'000'000'000 ns.
    EXPECT_EQ(cache.last_negative_refresh_ns(), 0);
    cache.MarkRefreshed(true);
    EXPECT_EQ(cache.last_negative_refresh_ns(), 5'000'000'000);
    EXPECT_EQ(cache.last_positive_refresh_ns(), 0);
  }
  // Runs after the inner block, so the cache is gone before the fake clock is.
  FakeClock::Shutdown();
}

TEST(TargetCacheTest, RegistryResolutionText) {
  TargetCache cache;
  EXPECT_EQ(cache.GetRegistryResolutionResult(), "");
  cache.SetRegistryTargets("reg1:7861,reg2");
  EXPECT_EQ(cache.GetRegistryResolutionResult(), "set to reg1:7861,reg2");
  cache.Update("registry:", 0, {kA, kB});
  EXPECT_EQ(cache.GetRegistryResolutionResult(), "resolved to 10.0.0.1:7861,10.0.0.2:7861");
  // An empty answer still replaces the earlier text, leaving nothing after the prefix.
  cache.Update("registry:", 0, {});
  EXPECT_EQ(cache.GetRegistryResolutionResult(), "resolved to ");
  // Only the "registry:" entry feeds this text; an answer for "registry-client:" leaves it alone.
  cache.Update("registry-client:", 0, {kA});
  EXPECT_EQ(cache.GetRegistryResolutionResult(), "resolved to ");
}

TEST(ResolverStatuspageTest, ShowsTheAttachedCacheRowByRow) {
  ResolverStatuspage* page = ResolverStatuspage::Instance();
  EXPECT_EQ(page->GetUri(), "/resolver");
  EXPECT_EQ(page->GetTitle(), "Resolver");
  EXPECT_EQ(page->GetHtmlBody(""), "");  // no resolver started yet
  EXPECT_EQ(page->GetJson(""), "");
  {
    // Constructing the cache is enough to make the page show it; there is no separate attach call.
    TargetCache cache;
    cache.Update("volume:a", 0, {kA, kB});
    cache.Update("volume:<b>&", 1, {});
    // Run for its side effect: the negative round clears the read mark of the NO_ENTITY entry, so
    // its row says false while volume:a still says true.
    std::vector<std::string> refreshed = cache.GetTargetsToRefresh(true);
    cache.SetRegistryTargets("reg:7861");
    // The entry added second comes first, as '<' sorts before 'a', and its name is HTML-escaped.
    EXPECT_EQ(page->GetHtmlBody(""),
              "<h2>Resolver Cache</h2><table class=\"mainTable\">\n"
              "<tr style='font-weight: bold'><td>Target</td><td>Status</td><td>Endpoints</td>"
              "<td>Accessed</td></tr>"
              "<tr class=\"mainTable\"><td>volume:&lt;b&gt;&amp;</td><td>NO_ENTITY</td><td>[]</td>"
              "<td>false</td></tr>"
              "<tr class=\"mainTable\"><td>volume:a</td><td>RESOLVED</td>"
              "<td>[10.0.0.1:7861, 10.0.0.2:7861]</td><td>true</td></tr>"
              "</table></p>Last registry target resolution result: set to reg:7861");
  }
  // A cache that went is never read again.
  EXPECT_EQ(page->GetHtmlBody(""), "");
}

// The output list must be non-null and empty, otherwise the process ends; PrefetchTargets passes a
// fresh local vector.
TEST(TargetCacheDeathTest, UncachedTargetsNeedAnEmptyList) {
  TargetCache cache;
  std::vector<std::string> not_cached = {"x"};
  EXPECT_DEATH(cache.GetUncachedTargets({"a"}, &not_cached), "not_cached->empty");
  EXPECT_DEATH(cache.GetUncachedTargets({"a"}, nullptr), "not_cached != nullptr");
}

}  // namespace
}  // namespace velmora
