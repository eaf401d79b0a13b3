/*
 * Tests ShardedQueue on one thread for order, the empty answer and ownership, then with threads
 * that race for elements. The threaded tests rely on Size() to see that a pop is waiting, and on
 * totals to show that nothing was lost or taken twice.
 */
#include "threads/sharded_queue.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ShardedQueueTest, EmptyQueueReturnsAtOnce) {
  ShardedQueue<std::string> queue(4);
  std::string out = "untouched";
  EXPECT_FALSE(queue.TryPop(&out));
  EXPECT_FALSE(queue.TryPop(nullptr));
  EXPECT_EQ(out, "untouched");
  // A failed TryPop must give back the reservation it made; otherwise the count would now be -2.
  EXPECT_EQ(queue.Size(), 0);
}

TEST(ShardedQueueTest, FirstInFirstOutAcrossShards) {
  ShardedQueue<std::string> queue(3);
  bool was_empty = false;
  queue.Push("a", &was_empty);
  EXPECT_TRUE(was_empty);
  queue.Push("b", &was_empty);
  EXPECT_FALSE(was_empty);
  queue.Push("c");
  // With three shards this element has ticket 3 and lands in shard 0 behind "a", so the pops below
  // go once round the shards and return to the first.
  queue.Push("d");
  EXPECT_EQ(queue.Size(), 4);
  for (const char* expected : {"a", "b", "c", "d"}) {
    std::string out;
    ASSERT_TRUE(queue.TryPop(&out));
    EXPECT_EQ(out, expected);
  }
  EXPECT_FALSE(queue.TryPop(nullptr));
  queue.Push("e", &was_empty);
  EXPECT_TRUE(was_empty);
  // Without a destination the element is destroyed.
  EXPECT_TRUE(queue.TryPop(nullptr));
  EXPECT_EQ(queue.Size(), 0);
}

TEST(ShardedQueueTest, MovesElementsInAndOut) {
  // A move-only element type: this compiles only while the push and pop paths move and never copy.
  ShardedQueue<std::unique_ptr<int>> queue(2);
  queue.Push(std::make_unique<int>(7));
  std::unique_ptr<int> out;
  ASSERT_TRUE(queue.TryPop(&out));
  EXPECT_EQ(*out, 7);
}

TEST(ShardedQueueTest, QueuedElementsDieWithTheQueue) {
  auto element = std::make_shared<int>(1);
  {
    ShardedQueue<std::shared_ptr<int>> queue(4);
    queue.Push(element);
    queue.Push(element);
    // One reference is held here and one by each of the two queued copies.
    EXPECT_EQ(element.use_count(), 3);
  }
  EXPECT_EQ(element.use_count(), 1);
}

TEST(ShardedQueueTest, BlockingPopWaitsForThePush) {
  ShardedQueue<int> queue(4);
  std::atomic<bool> popped{false};
  int out = 0;
  std::thread consumer([&] {
    queue.Pop(&out);
    popped = true;
  });
  // The waiting pop has reserved the next element: others find none.
  while (queue.Size() >= 0) {
    std::this_thread::yield();
  }
  // Takes the count from -1 to -2 and back, sees it was still below 0 and gives up without using a
  // pop ticket.
  EXPECT_FALSE(queue.TryPop(nullptr));
  EXPECT_FALSE(popped);
  bool was_empty = true;
  queue.Push(42, &was_empty);
  consumer.join();
  EXPECT_EQ(out, 42);
  // The count was -1, not 0, just before this push was counted, because the waiting pop had
  // already reserved the element.
  EXPECT_FALSE(was_empty);
  EXPECT_EQ(queue.Size(), 0);
}

TEST(ShardedQueueTest, OneElementGoesToExactlyOnePopper) {
  // Repeated because the threads may meet at a different point in each round.
  for (int round = 0; round < 200; ++round) {
    ShardedQueue<int> queue(3);
    queue.Push(round);
    std::atomic<int> winners{0};
    std::thread a([&] { winners += queue.TryPop(nullptr); });
    std::thread b([&] { winners += queue.TryPop(nullptr); });
    a.join();
    b.join();
    ASSERT_EQ(winners, 1);
    ASSERT_EQ(queue.Size(), 0);
  }
}

// With more shards than elements every shard is made by whichever push or
// pop reaches it first, often two at once.
class ShardedQueueConcurrencyTest : public ::testing::TestWithParam<int64_t> {};

// With 5 shards the tickets come round quickly and threads often meet on one mutex; with 60000
// they mostly spread out and make new shards.
INSTANTIATE_TEST_SUITE_P(FewAndManyShards, ShardedQueueConcurrencyTest,
                         ::testing::Values(5, 60000));

TEST_P(ShardedQueueConcurrencyTest, ManyProducersAndConsumersLoseNothing) {
  ShardedQueue<int64_t> queue(GetParam());
  constexpr int kProducers = 4;
  constexpr int64_t kPerProducer = 20000;
  std::atomic<int64_t> taken{0};
  std::atomic<int64_t> sum{0};
  std::atomic<int> producers_left{kProducers};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int64_t i = 0; i < kPerProducer; ++i) {
        // Values are distinct: producer 2 pushes 40000 to 59999, and together they cover 0 to
        // 79999.
        queue.Push(p * kPerProducer + i);
      }
      --producers_left;
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      int64_t value;
      // Keep taking until the producers are done and nothing is left.
      for (;;) {
        // Read before TryPop: if it is true and the pop then fails, no push can follow. Read
        // afterwards, a last push could slip in between and be left in the queue.
        const bool done = producers_left == 0;
        if (queue.TryPop(&value)) {
          sum += value;
          ++taken;
        } else if (done) {
          return;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const int64_t n = kProducers * kPerProducer;
  EXPECT_EQ(taken, n);
  // The sum of 0 to n - 1, here 3,199,960,000 for n = 80000; together with the count it exposes a
  // lost or doubled element.
  EXPECT_EQ(sum, n * (n - 1) / 2);
  EXPECT_EQ(queue.Size(), 0);
}

}  // namespace
}  // namespace velmora
