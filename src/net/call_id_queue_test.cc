#include "net/call_id_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>

namespace velmora::rpc {
namespace {

// Mixed pushes and pops, with and without emptying the queue, against a
// deque: the same ids in the same order, and storage that stops growing
// once the queue's largest size has been seen, however long it runs.
TEST(CallIdQueueTest, KeepsOrderAndBoundedStorageUnderMixedUse) {
  struct Case {
    const char* name;
    int max_queued;   // the queue never holds more
    bool drain_each;  // emptied after every batch
  };
  const Case cases[] = {
      {"one at a time", 1, true},
      {"small batches drained", 4, true},
      {"never empty", 6, false},
      {"large, never empty", 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallIdQueue queue;
    std::deque<uint32_t> expected;
    std::mt19937 random(7);
    uint32_t next_id = 1;
    size_t capacity_after_warm_up = 0;
    for (int round = 0; round < 10000; ++round) {
      if (round == 1000) capacity_after_warm_up = queue.capacity();
      const int pushes = 1 + static_cast<int>(random() % c.max_queued);
      for (int i = 0; i < pushes && static_cast<int>(expected.size()) < c.max_queued; ++i) {
        queue.push_back(next_id);
        expected.push_back(next_id++);
      }
      // Never empty: leave at least one id behind (when there is one).
      const size_t keep = c.drain_each ? 0 : 1;
      const size_t pops = c.drain_each ? expected.size() : random() % expected.size();
      for (size_t i = 0; i < pops && expected.size() > keep; ++i) {
        ASSERT_FALSE(queue.empty());
        ASSERT_EQ(queue.front(), expected.front());
        queue.pop_front();
        expected.pop_front();
      }
      ASSERT_EQ(queue.size(), expected.size());
      ASSERT_EQ(queue.empty(), expected.empty());
    }
    EXPECT_EQ(queue.capacity(), capacity_after_warm_up);
    EXPECT_LE(queue.capacity(), static_cast<size_t>(4 * c.max_queued + 8));
    while (!expected.empty()) {
      ASSERT_EQ(queue.front(), expected.front());
      queue.pop_front();
      expected.pop_front();
    }
    EXPECT_TRUE(queue.empty());
  }
}

}  // namespace
}  // namespace velmora::rpc
