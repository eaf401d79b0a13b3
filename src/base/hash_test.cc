#include "base/hash.h"

#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "base/types.h"

namespace velmora {
namespace {

TEST(HashTest, PlainAndStrongTypesUseTheStandardHash) {
  EXPECT_EQ(hash<int64_t>()(42), 42u);
  EXPECT_EQ(hash<file_id_t>()(file_id_t(42)), 42u);
  EXPECT_EQ(hash<std::string>()("name"), std::hash<std::string>()("name"));
}

TEST(HashTest, PairsAndTuplesCombineTheirElementsInOrder) {
  using Pair = std::pair<int64_t, int64_t>;
  using Key = std::tuple<file_id_t, std::string, std::string>;
  EXPECT_EQ(hash<Pair>()(Pair(1, 2)), 0x2ec71ff6f0486f3cULL);
  EXPECT_NE(hash<Pair>()(Pair(2, 1)), 0x2ec71ff6f0486f3cULL);
  // A tuple of the same elements hashes like the pair.
  EXPECT_EQ((hash<std::tuple<int64_t, int64_t>>()(std::tuple<int64_t, int64_t>(1, 2))),
            0x2ec71ff6f0486f3cULL);
  // A negative 32-bit element is widened with its sign.
  EXPECT_EQ((hash<std::pair<int32_t, int64_t>>()(std::pair<int32_t, int64_t>(-1, 2))),
            hash<Pair>()(Pair(-1, 2)));
  // Keys of the metadata cache and the prefetch engine.
  const std::pair<int64_t, file_id_t> stat_key(1, file_id_t(2));
  EXPECT_EQ((hash<std::pair<int64_t, file_id_t>>()(stat_key)), 0x2ec71ff6f0486f3cULL);
  EXPECT_NE(hash<Key>()(Key(file_id_t(1), "x", "y")), hash<Key>()(Key(file_id_t(1), "y", "x")));
}

}  // namespace
}  // namespace velmora
