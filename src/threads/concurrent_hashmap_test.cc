#include "threads/concurrent_hashmap-inl.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"
#include "base/types.h"

namespace velmora {
namespace {

using ::testing::UnorderedElementsAreArray;

// Identity hash: tests choose buckets by choosing keys.
struct IdentityHash {
  uint64_t operator()(int64_t key) const { return static_cast<uint64_t>(key); }
};
using IntMap = ConcurrentHashmap<int64_t, int64_t, IdentityHash>;

TEST(ConcurrentHashmapTest, DefaultsAndConstruction) {
  ConcurrentHashmap<std::string, int64_t> map;
  EXPECT_EQ(map.table_size(), 1024);
  EXPECT_EQ(map.table_bits(), 10);
  EXPECT_EQ(map.nr_locks(), std::min<int64_t>({20 * GetNumberOfCpus(), 1024, kMaxConcurrentHashmapLocks}));
  EXPECT_EQ(map.Size(), 0);
  IntMap request_table(32, 256);
  EXPECT_EQ(request_table.table_size(), 256);
  EXPECT_EQ(request_table.nr_locks(), 32);
}

TEST(ConcurrentHashmapTest, GrowsPastTheLoadLimitAndNeverShrinks) {
  const struct {
    int64_t buckets;
    int64_t stripes;
    int64_t entries_without_growing;
  } kCases[] = {{1024, 8, 819}, {256, 32, 204}, {65536, 64, 52416}};
  for (const auto& c : kCases) {
    IntMap map(c.stripes, c.buckets);
    const int32_t bits = map.table_bits();
    for (int64_t key = 0; key < c.entries_without_growing; ++key) {
      ASSERT_TRUE(map.Insert(key * 7, key));
    }
    EXPECT_EQ(map.table_size(), c.buckets);
    EXPECT_TRUE(map.Insert(-1, -1));
    EXPECT_EQ(map.table_size(), 2 * c.buckets);
    EXPECT_EQ(map.table_bits(), bits + 1);
    EXPECT_EQ(map.Size(), c.entries_without_growing + 1);
    // Every entry is still found after the move.
    for (int64_t key = 0; key < c.entries_without_growing; ++key) {
      ASSERT_EQ(map.Get(key * 7), key);
    }
    for (int64_t key = 0; key < c.entries_without_growing; ++key) {
      ASSERT_TRUE(map.Erase(key * 7));
    }
    EXPECT_EQ(map.table_size(), 2 * c.buckets);
    EXPECT_EQ(map.Size(), 1);
  }
}

TEST(ConcurrentHashmapTest, SingleKeyOperations) {
  ConcurrentHashmap<std::string, int64_t> map;
  std::vector<bool> seen_created;
  auto record = [&](int64_t* value, bool created) {
    seen_created.push_back(created);
    *value += 10;
  };
  // A new key: fn sees the freshly constructed value; an existing one is
  // updated in place.
  EXPECT_TRUE(map.CreateAndOrUpdate("a", record, 5));
  EXPECT_FALSE(map.CreateAndOrUpdate("a", record, 99));
  EXPECT_EQ(seen_created, (std::vector<bool>{true, false}));
  EXPECT_EQ(map.Get("a"), 25);
  EXPECT_EQ(map.Get("missing"), 0);

  int64_t copy = -1;
  EXPECT_TRUE(map.CreateAndOrUpdateAndCopy("b", nullptr, &copy, 7));
  EXPECT_EQ(copy, 7);
  EXPECT_FALSE(map.Insert("b", 8));
  EXPECT_EQ(map.Get("b"), 7);

  EXPECT_TRUE(map.UpdateIfPresent("b", [](int64_t* v) { *v = 70; }));
  EXPECT_TRUE(map.FindAndApply("b", [&](int64_t* v) { copy = *v; }));
  EXPECT_EQ(copy, 70);
  bool called = false;
  EXPECT_FALSE(map.UpdateIfPresent("missing", [&](int64_t*) { called = true; }));

  // UpdateAndMaybeErase: missing key, empty fn (keeps), false (keeps and
  // copies), true (erases and moves out).
  EXPECT_FALSE(map.UpdateAndMaybeErase("missing", [&](int64_t*) { return called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(map.UpdateAndMaybeErase("b", nullptr));
  copy = -1;
  EXPECT_TRUE(map.UpdateAndMaybeErase(
      "b", [](int64_t*) { return false; }, &copy));
  EXPECT_EQ(copy, 70);
  EXPECT_EQ(map.Size(), 2);
  copy = -1;
  EXPECT_TRUE(map.UpdateAndMaybeErase(
      "b", [](int64_t*) { return true; }, &copy));
  EXPECT_EQ(copy, 70);
  EXPECT_EQ(map.Size(), 1);

  EXPECT_TRUE(map.Erase("a", &copy));
  EXPECT_EQ(copy, 25);
  EXPECT_FALSE(map.Erase("a"));
  EXPECT_EQ(map.Size(), 0);
}

TEST(ConcurrentHashmapTest, SharedValues) {
  ConcurrentHashmap<std::string, std::shared_ptr<std::string>> map;
  std::shared_ptr<std::string> out;
  EXPECT_TRUE(map.CreateAndOrUpdateWithShared("k", nullptr, &out, 3, 'x'));
  EXPECT_EQ(*out, "xxx");
  std::shared_ptr<std::string> again;
  EXPECT_FALSE(map.CreateAndOrUpdateWithShared(
      "k", [](std::shared_ptr<std::string>* v, bool) { **v += "y"; }, &again, 1, 'z'));
  EXPECT_EQ(again, out);
  EXPECT_EQ(*out, "xxxy");
}

TEST(ConcurrentHashmapTest, ThrowingCallbacksLeaveTheMapConsistent) {
  IntMap map(4, 16);
  // The entry a throwing callback created stays, and is counted.
  EXPECT_THROW(map.CreateAndOrUpdate(1, [](int64_t*, bool) { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(map.Size(), 1);
  map.Insert(2, 2);
  map.Insert(3, 3);
  // A walk that throws after erasing keeps the count of what it erased.
  int visits = 0;
  EXPECT_THROW(map.IterateAndMaybeErase([&](int64_t*, const int64_t&) {
    if (++visits == 2) {
      throw std::runtime_error("x");
    }
    return true;
  }),
               std::runtime_error);
  EXPECT_EQ(map.Size(), 2);
  // The stripes were released: the map still works.
  EXPECT_EQ(map.IterateAndMaybeErase([](int64_t*, const int64_t&) { return true; }), 2);
  EXPECT_EQ(map.Size(), 0);
  // A value whose construction throws leaves nothing behind.
  ConcurrentHashmap<int64_t, std::string, IdentityHash> strings(4, 16);
  EXPECT_THROW(strings.CreateAndOrUpdate(5, nullptr, std::string("abc"), 10), std::out_of_range);
  EXPECT_EQ(strings.Size(), 0);
  EXPECT_FALSE(strings.Erase(5));
  // Walks need a callback.
  strings.Insert(6, "x");
  EXPECT_THROW(strings.Iterate(nullptr), std::bad_function_call);
}

TEST(ConcurrentHashmapTest, WalksVisitEveryEntry) {
  IntMap map(4, 16);
  // Buckets 1 and 2 of stripe 0 (buckets 0-3) and bucket 15 of stripe 3;
  // bucket 0, before them in the same run, stays empty.
  const std::vector<int64_t> keys = {1, 17, 2, 15};
  for (const int64_t key : keys) {
    map.Insert(key, key * 10);
  }
  std::vector<int64_t> visited;
  map.Iterate([&](const int64_t* value, const int64_t& key) {
    EXPECT_EQ(*value, key * 10);
    visited.push_back(key);
  });
  EXPECT_THAT(visited, UnorderedElementsAreArray(keys));

  std::vector<int64_t> walked;
  for (const int64_t key : map) {
    walked.push_back(key);
  }
  EXPECT_THAT(walked, UnorderedElementsAreArray(keys));
  std::vector<std::pair<int64_t, int64_t>> items;
  for (auto it = map.ItemsBegin(); !it.AtEnd(); ++it) {
    items.push_back(*it);
  }
  EXPECT_THAT(items, UnorderedElementsAreArray(std::vector<std::pair<int64_t, int64_t>>{
                         {1, 10}, {17, 170}, {2, 20}, {15, 150}}));

  // Bucket-wise reading: the first non-empty bucket at or after the offset,
  // newest entry first.
  int64_t offset = 0;
  EXPECT_EQ(map.GetNextNonEmptyBucketKeyList(&offset), (std::vector<int64_t>{17, 1}));
  EXPECT_EQ(offset, 1);
  offset = 3;
  EXPECT_EQ(map.GetNextNonEmptyBucketKeyList(&offset), (std::vector<int64_t>{15}));
  EXPECT_EQ(offset, 15);
  offset = 16;
  EXPECT_TRUE(map.GetNextNonEmptyBucketList(&offset).empty());
  EXPECT_EQ(offset, 16);

  EXPECT_EQ(map.IterateAndMaybeErase([](int64_t*, const int64_t& key) { return key % 2 == 1; }), 3);
  EXPECT_EQ(map.Size(), 1);
  map.Clear();
  EXPECT_EQ(map.Size(), 0);
  EXPECT_TRUE(map.begin().AtEnd());
}

TEST(ConcurrentHashmapTest, WalkRestartsWhenTheTableGrows) {
  IntMap map(2, 4);
  map.Insert(0, 0);
  map.Insert(1, 1);
  map.Insert(2, 2);
  std::vector<int64_t> walked;
  auto it = map.begin();
  walked.push_back(*it);
  ++it;
  walked.push_back(*it);
  // 3 entries fit 4 buckets (limit 3); the 4th doubles the table.
  map.Insert(3, 3);
  ASSERT_EQ(map.table_size(), 8);
  for (++it; !it.AtEnd(); ++it) {
    walked.push_back(*it);
  }
  // Started again from bucket 0: 0 and 1 were returned twice.
  EXPECT_EQ(walked, (std::vector<int64_t>{0, 1, 0, 1, 2, 3}));
}

TEST(ConcurrentHashmapTest, RequestTableHashSpreadsCallIdsOverStripes) {
  struct CallIdHash {
    uint64_t operator()(uint32_t call_id) const { return uint64_t{call_id} << 5; }
  };
  ConcurrentHashmap<uint32_t, int64_t, CallIdHash> map(32, 256);
  // With call id << 5, consecutive ids land 32 buckets (four stripes) apart.
  for (uint32_t id = 0; id < 8; ++id) {
    map.Insert(id, id);
  }
  for (uint32_t id = 0; id < 8; ++id) {
    int64_t offset = static_cast<int64_t>(id) * 32;
    EXPECT_EQ(map.GetNextNonEmptyBucketKeyList(&offset), std::vector<uint32_t>{id});
    EXPECT_EQ(offset, static_cast<int64_t>(id) * 32);
  }
}

// Erased entries' memory serves the next creations of its stripe, up to the
// bound per stripe; values still go when their entries do, and the memory
// kept goes with the map (the leak checker sees any that does not).
TEST(ConcurrentHashmapTest, SpareNodesServeLaterCreationsOfTheirStripe) {
  // Two stripes over 16 buckets: keys 0-7 under the first, 8-15 the second.
  ConcurrentHashmap<int64_t, std::shared_ptr<int64_t>, IdentityHash> map(2, 16, IdentityHash(),
                                                                         /*spare_nodes=*/2);
  auto value = std::make_shared<int64_t>(7);
  for (const int64_t key : {0, 1, 2}) map.Insert(key, value);
  EXPECT_EQ(value.use_count(), 4);
  EXPECT_TRUE(map.Erase(0));
  EXPECT_TRUE(map.UpdateAndMaybeErase(1, [](std::shared_ptr<int64_t>*) { return true; }));
  EXPECT_EQ(map.spare_nodes(), 2);
  // The bound: the third erased node is freed.
  EXPECT_TRUE(map.Erase(2));
  EXPECT_EQ(map.spare_nodes(), 2);
  EXPECT_EQ(value.use_count(), 1);
  // The other stripe has none to offer; this one hands one out.
  map.Insert(8, value);
  EXPECT_EQ(map.spare_nodes(), 2);
  map.Insert(3, value);
  EXPECT_EQ(map.spare_nodes(), 1);
  EXPECT_EQ(map.Get(3), value);
  EXPECT_EQ(map.Get(8), value);
  EXPECT_EQ(map.Size(), 2);
  map.Clear();
  EXPECT_EQ(map.spare_nodes(), 3);
  EXPECT_EQ(value.use_count(), 1);
  map.Insert(4, value);
  EXPECT_EQ(map.spare_nodes(), 2);

  // Without a bound nothing is kept.
  IntMap plain(2, 16);
  plain.Insert(1, 1);
  plain.Erase(1);
  EXPECT_EQ(plain.spare_nodes(), 0);
}

TEST(ConcurrentHashmapTest, ConcurrentCreatorsWalkersAndErasers) {
  ConcurrentHashmap<int64_t, int64_t> map(8, 16);
  constexpr int kThreads = 4;
  constexpr int64_t kPerThread = 5000;
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop) {
      int64_t sum = 0;
      map.Iterate([&](const int64_t* value, const int64_t&) { sum += *value; });
      for (auto it = map.begin(); !it.AtEnd(); ++it) {
        sum += *it;
      }
    }
  });
  std::vector<std::thread> creators;
  for (int t = 0; t < kThreads; ++t) {
    creators.emplace_back([&, t] {
      for (int64_t i = 0; i < kPerThread; ++i) {
        const int64_t key = t * kPerThread + i;
        map.CreateAndOrUpdate(key, [](int64_t* v, bool) { ++*v; });
        if (i % 3 == 0) {
          map.Erase(key);
        }
      }
    });
  }
  for (auto& creator : creators) {
    creator.join();
  }
  stop = true;
  walker.join();
  const int64_t erased = kThreads * ((kPerThread + 2) / 3);
  EXPECT_EQ(map.Size(), kThreads * kPerThread - erased);
  int64_t counted = 0;
  map.Iterate([&](const int64_t* value, const int64_t& key) {
    EXPECT_EQ(*value, 1);
    EXPECT_NE(key % kPerThread % 3, 0);
    ++counted;
  });
  EXPECT_EQ(counted, map.Size());
  EXPECT_GE(map.table_size(), 16384);
}

TEST(ConcurrentHashmapDeathTest, MisuseIsFatal) {
  EXPECT_DEATH((IntMap(64, 32)), "Assertion has failed nr_locks_ <= table_size_");
  IntMap map(4, 16);
  int64_t offset = 17;
  EXPECT_DEATH(map.GetNextNonEmptyBucketKeyList(&offset),
               "Assertion has failed \\*offset <= table_size_ && \\*offset >= 0");
  offset = -1;
  EXPECT_DEATH(map.GetNextNonEmptyBucketList(&offset),
               "Assertion has failed \\*offset <= table_size_&& \\*offset >= 0");
  auto it = map.begin();
  ASSERT_TRUE(it.AtEnd());
  EXPECT_DEATH(*it, "Assertion has failed !bucket_items_.empty\\(\\)");
}

}  // namespace
}  // namespace velmora
