/*
 * Checks StoredBlocks, an ordered container of blocks keyed by an int32_t number, against lists of
 * number and version. The version field serves as a tag: Holding builds a container whose blocks
 * carry 1000 plus their number, the tests' writes put other values there, and Contents flattens
 * the result for comparison. The first test runs ForEachMade over a table of held and written
 * numbers and checks it against a plain sorted vector. The second takes one container through
 * lookups, inserts and erases, so its steps depend on their order.
 */
#include "tests/cluster/stored_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testcluster {
namespace {

constexpr int32_t kTop = std::numeric_limits<int32_t>::max();

// Blocks whose version names them, so that a block that moved shows where
// it came from.
StoredBlocks Holding(const std::vector<int32_t>& numbers) {
  StoredBlocks blocks;
  // The sum is taken in 64 bits because 1000 + kTop does not fit in int32_t; block 5 gets version
  // 1005.
  blocks.ForEachMade(
      numbers.size(), [&](size_t i) { return numbers[i]; },
      [&](size_t i, StoredBlock& block) { block.version = 1000 + int64_t{numbers[i]}; });
  return blocks;
}

std::vector<std::pair<int32_t, int64_t>> Contents(const StoredBlocks& blocks) {
  std::vector<std::pair<int32_t, int64_t>> contents;
  for (const auto& [number, block] : blocks) contents.emplace_back(number, block.version);
  return contents;
}

// Every shape of a write against what an object holds: the held blocks
// keep what they held, the new ones arrive empty, and the numbers stay in
// order; each block is visited once, in the order asked.
TEST(StoredBlocksTest, ForEachMadePlacesMissingBlocksAndVisitsHeldOnesInPlace) {
  // Both lists are ascending without duplicates; the expected result relies on this for the held
  // one, which it searches with lower_bound.
  struct Case {
    const char* name;
    std::vector<int32_t> held;
    std::vector<int32_t> written;
  };
  const Case cases[] = {
      {"into an empty object", {}, {0, 1, 2, 3}},
      {"appended after the last", {0, 1}, {2, 3, 9}},
      {"all before the first", {10, 11}, {1, 2}},
      {"over every held block", {0, 1, 2}, {0, 1, 2}},
      {"interleaved", {2, 4, 6}, {1, 2, 3, 6, 7}},
      {"into a hole", {0, 100}, {50, 51}},
      {"around a single block", {5}, {4, 5, 6}},
      {"at the top of the range", {0}, {kTop - 1, kTop}},
      {"below the top block", {kTop}, {0, kTop - 1, kTop}},
      {"nothing", {3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredBlocks blocks = Holding(c.held);
    std::vector<int32_t> visited;
    blocks.ForEachMade(
        c.written.size(), [&](size_t i) { return c.written[i]; },
        [&](size_t i, StoredBlock& block) {
          visited.push_back(c.written[i]);
          const bool held = std::find(c.held.begin(), c.held.end(), c.written[i]) != c.held.end();
          EXPECT_EQ(block.version, held ? 1000 + int64_t{c.written[i]} : 0) << c.written[i];
          block.version = 2000 + int64_t{c.written[i]};
        });
    EXPECT_EQ(visited, c.written);

    std::vector<std::pair<int32_t, int64_t>> expected;
    for (int32_t number : c.held) expected.emplace_back(number, 1000 + int64_t{number});
    for (int32_t number : c.written) {
      // Version 0 sorts before every version stored here, so the search lands on the entry of the
      // same number if there is one. In the interleaved case 2 and 6 become 2002 and 2006, 1, 3
      // and 7 are inserted, and 4 keeps 1004.
      auto at = std::lower_bound(expected.begin(), expected.end(), std::make_pair(number, int64_t{0}));
      if (at != expected.end() && at->first == number) {
        at->second = 2000 + int64_t{number};
      } else {
        expected.emplace(at, number, 2000 + int64_t{number});
      }
    }
    EXPECT_EQ(Contents(blocks), expected);
  }
}

TEST(StoredBlocksTest, LookupsSingleInsertsAndErases) {
  StoredBlocks blocks = Holding({1, 5, kTop});
  EXPECT_EQ(blocks.count(5), 1u);
  EXPECT_FALSE(blocks.contains(4));
  EXPECT_EQ(blocks.lower_bound(2)->first, 5);
  EXPECT_EQ(blocks.lower_bound(6)->first, kTop);
  EXPECT_EQ(blocks.at(kTop).version, 1000 + int64_t{kTop});
  EXPECT_THROW(blocks.at(2), std::out_of_range);

  blocks[3].version = 3;   // made between
  blocks[5].version = 55;  // found
  // Also shows that the failed lookups of 4 and 2 added no blocks.
  EXPECT_EQ(Contents(blocks), (std::vector<std::pair<int32_t, int64_t>>{{1, 1001}, {3, 3}, {5, 55}, {kTop, 1000 + int64_t{kTop}}}));

  EXPECT_EQ(blocks.erase(4), 0u);
  EXPECT_EQ(blocks.erase(3), 1u);
  // Takes out 5 and kTop, as 3 is already gone.
  blocks.erase(blocks.lower_bound(5), blocks.end());
  EXPECT_EQ(Contents(blocks), (std::vector<std::pair<int32_t, int64_t>>{{1, 1001}}));
}

}  // namespace
}  // namespace velmora::testcluster
