/*
 * Drives the cache through chosen sequences of insertions, lookups, updates and erasures, then
 * checks which keys are left. Keys come back in hash order, so comparisons ignore order and
 * recency shows only in which key is dropped next. Further cases cover several threads sharing one
 * cache and calls that must end the process.
 */
#include "threads/lru_cache.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(LruCacheTest, DropsTheLeastRecentlyUsedEntry) {
  LruCache<int, std::string> cache(3);
  EXPECT_TRUE(cache.Insert(1, "one"));
  EXPECT_TRUE(cache.Insert(2, "two"));
  EXPECT_TRUE(cache.Insert(3, "three"));
  // A lookup makes 1 the most recently used entry, so 2 goes first.
  std::string value = "untouched";
  EXPECT_TRUE(cache.Lookup(1, &value));
  EXPECT_EQ(value, "one");
  EXPECT_TRUE(cache.Insert(4, "four"));
  EXPECT_THAT(cache.Keys(), UnorderedElementsAre(1, 3, 4));
  value = "untouched";
  EXPECT_FALSE(cache.Lookup(2, &value));
  EXPECT_EQ(value, "untouched");

  // Inserting a present key keeps its value and only refreshes it: 3 is
  // now the least recently used entry.
  EXPECT_FALSE(cache.Insert(1, "uno"));
  EXPECT_TRUE(cache.Insert(5, "five"));
  EXPECT_THAT(cache.Keys(), UnorderedElementsAre(1, 4, 5));
  EXPECT_TRUE(cache.Lookup(1, &value));
  EXPECT_EQ(value, "one");

  // From newest to oldest the entries are now 1, 5, 4, because the lookup above moved 1 ahead of
  // 5.
  cache.EraseLru();  // 4
  EXPECT_THAT(cache.Keys(), UnorderedElementsAre(1, 5));
}

TEST(LruCacheTest, UpdateReplacesOrInserts) {
  LruCache<int, std::string> cache(2);
  std::string previous = "none";
  EXPECT_FALSE(cache.Update(7, "7", &previous));
  EXPECT_EQ(previous, "none");
  EXPECT_TRUE(cache.Update(7, "cat", &previous));
  EXPECT_EQ(previous, "7");
  EXPECT_TRUE(cache.Insert(8, "8"));
  EXPECT_TRUE(cache.Update(7, "dog", nullptr));  // 8 is now the oldest
  EXPECT_TRUE(cache.Insert(9, "9"));
  EXPECT_THAT(cache.Keys(), UnorderedElementsAre(7, 9));
  std::string value;
  EXPECT_TRUE(cache.Lookup(7, &value));
  EXPECT_EQ(value, "dog");
}

TEST(LruCacheTest, EraseAndEmptyCases) {
  LruCache<int, std::string> cache(2);
  EXPECT_THAT(cache.Keys(), IsEmpty());
  EXPECT_FALSE(cache.Erase(1));
  EXPECT_TRUE(cache.Insert(1, "one"));
  EXPECT_TRUE(cache.Erase(1));
  EXPECT_EQ(cache.Size(), 0u);

  // Capacity 0 keeps nothing.
  LruCache<int, int> none(0);
  // The entry is linked first and then dropped because size 1 exceeds capacity 0, so the call
  // still returns true.
  EXPECT_TRUE(none.Insert(1, 1));
  EXPECT_EQ(none.Size(), 0u);
}

TEST(LruCacheTest, ConcurrentInsertionsKeepOneEntryPerKey) {
  LruCache<int, int> cache(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        int value = 0;
        // Lookup and Insert lock separately, so another thread may add the key in between; Insert
        // then returns false and keeps the existing entry. Using 32 keys with room for 16 also
        // forces evictions.
        if (!cache.Lookup(i % 32, &value)) cache.Insert(i % 32, t);
        if (i % 7 == 0) cache.Erase((i + t) % 32);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<int> keys = cache.Keys();
  EXPECT_LE(keys.size(), 16u);
  EXPECT_EQ(keys.size(), cache.Size());
  while (cache.Size() > 0) cache.EraseLru();
  EXPECT_THAT(cache.Keys(), IsEmpty());
}

TEST(LruCacheDeathTest, MisuseIsFatal) {
  LruCache<int, std::string> cache(2);
  EXPECT_DEATH(cache.EraseLru(), "tail_ != nullptr");
  // The null check comes before the search, so this dies even though key 1 is absent.
  EXPECT_DEATH(cache.Lookup(1, nullptr), "value != nullptr");
}

}  // namespace
}  // namespace velmora
