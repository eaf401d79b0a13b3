#include "volume/lowlevel_metadata_cache_child_ids.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Every name of `pool` is found exactly when the model holds it, with its id.
void ExpectChildIdsMatch(const LowlevelChildIdTable& table,
                         const std::map<std::string, file_id_t>& model,
                         const std::vector<std::string>& pool, int step) {
  ASSERT_EQ(table.size(), model.size()) << "step " << step;
  for (const std::string& name : pool) {
    const file_id_t* found = table.Find(name);
    const auto it = model.find(name);
    if (it == model.end()) {
      ASSERT_EQ(found, nullptr) << name << " step " << step;
    } else {
      ASSERT_NE(found, nullptr) << name << " step " << step;
      ASSERT_EQ(*found, it->second) << name << " step " << step;
    }
  }
}

// Random sets, erases and erased runs against a std::map: erasing in the
// middle of probe runs (and of runs that wrap around the end) must keep
// every later name findable, through several growths of the table.
TEST(ChildIdTableTest, MatchesAMapThroughSetsErasesAndRuns) {
  std::vector<std::string> pool;
  for (int i = 0; i < 300; ++i) {
    // Short names stay inline in the string, long ones do not.
    pool.push_back(i % 3 == 0 ? "a-rather-long-file-name-" + std::to_string(i)
                              : "f" + std::to_string(i));
  }
  LowlevelChildIdTable table;
  std::map<std::string, file_id_t> model;
  uint64_t x = 0x2545F4914F6CDD1DULL;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  size_t largest = 0;
  for (int step = 0; step < 6000; ++step) {
    const std::string& name = pool[next() % pool.size()];
    const uint64_t op = next() % 16;
    if (op < 9) {
      const file_id_t id(static_cast<int64_t>(next() % 100'000) + 1);
      table.Set(name, id);
      model[name] = id;
    } else if (op < 15) {
      file_id_t removed{-1};
      const auto it = model.find(name);
      ASSERT_EQ(table.Erase(name, &removed), it != model.end()) << name;
      if (it != model.end()) {
        EXPECT_EQ(removed, it->second);
        model.erase(it);
      } else {
        EXPECT_EQ(removed, file_id_t(-1));
      }
    } else if (model.size() > 120) {
      // Which names go is the table's choice: the model follows it.
      const size_t skip = next() % 3;
      std::vector<std::string> before;
      for (const auto& [n, id] : model) before.push_back(n);
      table.EraseRun(skip, 20);
      ASSERT_EQ(table.size(), model.size() - 20);
      for (const std::string& n : before) {
        if (table.Find(n) == nullptr) model.erase(n);
      }
    }
    largest = std::max(largest, model.size());
    if (step % 20 == 0) {
      ExpectChildIdsMatch(table, model, pool, step);
    }
    ASSERT_EQ(table.size(), model.size()) << "step " << step;
  }
  ExpectChildIdsMatch(table, model, pool, -1);
  EXPECT_GT(largest, 100u);  // the table grew past its first sizes
  while (!model.empty()) {
    ASSERT_TRUE(table.Erase(model.begin()->first));
    model.erase(model.begin());
  }
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.Find("f1"), nullptr);
}

TEST(ChildIdTableTest, EmptyTableFindsAndErasesNothing) {
  LowlevelChildIdTable table;
  EXPECT_EQ(table.Find(""), nullptr);
  EXPECT_FALSE(table.Erase("x"));
  table.EraseRun(0, 50);
  EXPECT_TRUE(table.empty());
  table.Set("x", file_id_t(7));
  table.Set("x", file_id_t(8));  // a second set changes the id
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(*table.Find("x"), file_id_t(8));
  // A move leaves the source empty and usable.
  LowlevelChildIdTable moved(std::move(table));
  EXPECT_EQ(*moved.Find("x"), file_id_t(8));
  EXPECT_TRUE(table.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(table.Find("x"), nullptr);
  table.Set("y", file_id_t(9));
  EXPECT_EQ(*table.Find("y"), file_id_t(9));
}

}  // namespace
}  // namespace velmora
