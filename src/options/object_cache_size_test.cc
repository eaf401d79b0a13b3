/*
 * Checks the default cache size on both sides of the 640 MiB threshold and ties the overload
 * without arguments to the machine's memory limit.
 */
#include "options/object_cache_size.h"

#include <gtest/gtest.h>

#include "base/system.h"

namespace velmora {
namespace {

TEST(ObjectCacheSizeTest, IsTheFloorOnSmallMachinesAndAFifthOtherwise) {
  // 671088645 / 5 is 134217729, so this is the first limit whose fifth exceeds the floor.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 134217728},          {512LL << 20, 134217728},
      {671088639, 134217728},  {671088640, 134217728},  // a fifth of 640 MiB is exactly the floor
      {671088644, 134217728},  {671088645, 134217729},
      {8LL << 30, 1717986918}, {kNoMemoryLimit, kNoMemoryLimit / 5},
  };
  for (const auto& [memory, expected] : cases) {
    EXPECT_EQ(GetDefaultObjectCacheSize(memory), expected) << memory;
  }
}

TEST(ObjectCacheSizeTest, FollowsThisMachinesMemoryLimit) {
  EXPECT_EQ(GetDefaultObjectCacheSize(), GetDefaultObjectCacheSize(GetMemoryLimitBytes()));
}

}  // namespace
}  // namespace velmora
