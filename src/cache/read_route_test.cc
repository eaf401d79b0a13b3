// The read route as a table: every combination of direct I/O, block locking,
// erasure coding and access pattern against the route the cache takes.
#include "cache/read_route.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

TEST(ReadRouteTest, EveryRequestTakesItsRoute) {
  using Path = ReadRoute::Path;
  constexpr AccessPattern kRandom = AccessPattern::Random;
  constexpr AccessPattern kSeq = AccessPattern::Sequential;
  struct Case {
    // Shown on failure, as the rows share one assertion.
    const char* name;
    ReadRouteRequest request;
    ReadRoute route;
  };
  // The braces fill the fields in declaration order: direct, block_locking, erasure_coded and
  // pattern for the request, then path, cache_as_direct and lock_blocks for the route. Reordering
  // the fields of either struct would silently change what the rows mean. Rows with several
  // conditions pin down precedence: a random read with block locking on is {false, true, false,
  // kRandom} and must give the locked cache, not the bypass.
  const std::vector<Case> cases = {
      {"sequential read, cached", {false, false, false, kSeq}, {Path::kCache, false, false}},
      {"undecided read, cached", {false, false, false, AccessPattern::Undecided}, {Path::kCache, false, false}},
      {"random read bypasses", {false, false, false, kRandom}, {Path::kBypass, false, false}},
      {"random read of an erasure-coded stripe, cached", {false, false, true, kRandom}, {Path::kCache, false, false}},
      {"random read with block locking, locked in the cache", {false, true, false, kRandom},
       {Path::kCache, false, true}},
      {"sequential read with block locking, locked", {false, true, false, kSeq}, {Path::kCache, false, true}},
      {"direct read bypasses, refused it caches as direct", {true, false, false, kSeq}, {Path::kBypass, true, false}},
      {"direct random read bypasses too", {true, false, false, kRandom}, {Path::kBypass, true, false}},
      {"direct read of an erasure-coded stripe goes to storage", {true, false, true, kSeq},
       {Path::kStorage, true, false}},
      {"direct read with block locking, locked as direct", {true, true, false, kSeq}, {Path::kCache, true, true}},
      {"direct erasure-coded read with block locking, locked", {true, true, true, kRandom},
       {Path::kCache, true, true}},
  };
  for (const Case& c : cases) {
    const ReadRoute route = ChooseReadRoute(c.request);
    // The comparison covers all three fields, so a route with the right path but a wrong flag
    // fails as well; ReadRouteText spells out both sides.
    EXPECT_EQ(route, c.route) << c.name << ": " << ReadRouteText(route) << " instead of " << ReadRouteText(c.route);
  }
}

}  // namespace
}  // namespace velmora
