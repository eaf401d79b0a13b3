/*
 * Checks the small value types by compile-time assertions and by run-time tests: strong types,
 * ranges, access patterns and the vector wrapper. Code that must not compile cannot stand in a
 * test, so type traits and a concept ask whether it would, and a wrong answer stops the build. The
 * run-time tests compare values and, through TextOf, the text that a type streams.
 */
#include <type_traits>
#include <unordered_map>

#include <gtest/gtest.h>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/types.h"
#include "base/vl_vector.h"
#include "tests/support/streamed_text.h"

namespace velmora {
namespace {

using testing_support::TextOf;

// Strong types do not mix with plain numbers or with each other.
static_assert(!std::is_convertible_v<int64_t, file_id_t>);
static_assert(!std::is_convertible_v<file_id_t, int64_t>);
static_assert(!std::is_convertible_v<steady_ms_t, steady_ns_t>);
static_assert(!std::is_assignable_v<steady_ns_t&, steady_ms_t>);
// Turns a comparison that does not compile into false instead of a build error.
template <typename A, typename B>
concept EqualityComparable = requires(A a, B b) { a == b; };
static_assert(!EqualityComparable<file_id_t, int64_t>);
static_assert(EqualityComparable<file_id_t, file_id_t>);
// The tag is part of the type only and takes no storage.
static_assert(sizeof(file_id_t) == sizeof(int64_t));

TEST(StrongTypeTest, PrintsNameAndValue) {
  EXPECT_EQ(TextOf(file_id_t(42)), "file_id_t{42}");
  EXPECT_EQ(TextOf(file_id_t(0)), "file_id_t{0}");
  EXPECT_EQ(TextOf(steady_ms_t(1500)), "steady_ms_t{1500}");
  // The largest value shows that the number is printed as unsigned.
  EXPECT_EQ(TextOf(global_ino_t(UINT64_MAX)), "global_ino_t{18446744073709551615}");
  EXPECT_EQ(TextOf(steady_ns_t(-3)), "steady_ns_t{-3}");
}

TEST(StrongTypeTest, ComparesHashesAndConverts) {
  EXPECT_LT(file_id_t(1), file_id_t(2));
  EXPECT_EQ(file_id_t(7), numeric_cast<file_id_t>(7u));
  EXPECT_EQ(numeric_cast<file_id_t>(uint64_t{9}).Get(), 9);
  // As a map key the type needs the std::hash specialisation as well as ==.
  std::unordered_map<file_id_t, int> map;
  map[file_id_t(3)] = 1;
  EXPECT_EQ(map.count(file_id_t(3)), 1u);
  EXPECT_EQ(sz_cast(size_t{5}), 5);
  EXPECT_EQ(size_cast(sz_t{5}), 5u);
}

TEST(RangeTest, Arithmetic) {
  // The arguments are begin and size, not begin and end: 4096 + 8192 = 12288 is the first offset
  // outside.
  const Range r(4096, 8192);
  EXPECT_EQ(r.Begin(), 4096);
  EXPECT_EQ(r.End(), 12288);
  EXPECT_EQ(r.last(), 12287);
  EXPECT_EQ(TextOf(r), "Range{4096,8192}");
  EXPECT_TRUE(r.contains(Range(4096, 0)));
  EXPECT_TRUE(r.contains(Range(12287, 1)));
  // Starts at the last byte inside, so a second byte lies outside.
  EXPECT_FALSE(r.contains(Range(12287, 2)));
  EXPECT_FALSE(r.contains(Range(4095, 1)));
  EXPECT_TRUE(r.IsAligned(4096));
  // Both numbers must be multiples: the size 8192 is, the begin 4096 is not.
  EXPECT_FALSE(r.IsAligned(8192));
  const Range empty(0, 0);
  EXPECT_TRUE(empty.empty());
  // An empty range has no last byte; begin + size - 1 falls before its begin.
  EXPECT_EQ(empty.last(), -1);
  EXPECT_FALSE(r.empty());
}

TEST(AccessPatternTest, NamesThroughAllPrinters) {
  // Values outside the enumeration, on either side, still get a printable name.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "Undecided"}, {1, "Random"},     {2, "ExpectingSequential"},
      {3, "Sequential"}, {4, "Invalid AccessPattern"}, {-1, "Invalid AccessPattern"},
  };
  for (const auto& [value, name] : cases) {
    const auto pattern = static_cast<AccessPattern>(value);
    EXPECT_STREQ(AccessPatternName(pattern), name);
    EXPECT_EQ(AccessPatternToString(pattern), name);
    EXPECT_EQ(TextOf(pattern), name);
  }
}

TEST(VectorTest, BehavesLikeTheStandardVector) {
  // The wrapper may add no data members.
  static_assert(sizeof(vl::vector<int>) == sizeof(std::vector<int>));
  vl::vector<uint32_t> groups{1, 2};
  groups.push_back(3);
  groups.insert(groups.begin(), 0);
  EXPECT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0], 0u);
  EXPECT_EQ(groups.back(), 3u);
  // Converts to the standard vector and back by copying, so groups is still intact for the
  // comparison.
  std::vector<uint32_t> plain = groups;
  vl::vector<uint32_t> back(plain);
  EXPECT_EQ(back, groups);
}

}  // namespace
}  // namespace velmora
