#include "async_io/wait_on_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <numeric>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// The final callback fires only once the issuing code and every holder have
// let go, with the results in the order they were added.
TEST(WaitOnCallbacksTest, FinalCallbackRunsWhenTheLastHolderLetsGo) {
  int32_t calls = 0;
  vl::vector<long> seen;
  auto joiner = WaitOnCallbacks<long>::Create([&](vl::vector<long> results) {
    ++calls;
    seen = std::move(results);
  });
  std::vector<std::function<void(long)>> completions;
  for (int i = 0; i < 3; ++i) {
    completions.push_back([joiner](long result) { joiner->AddResult(result); });
  }
  joiner.reset();  // the issuing code returned
  completions[1](100);
  completions[0](4096);
  completions[2](-5);
  EXPECT_EQ(calls, 0);
  completions.erase(completions.begin());
  completions.pop_back();
  EXPECT_EQ(calls, 0);
  completions.clear();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, (vl::vector<long>{100, 4096, -5}));
}

TEST(WaitOnCallbacksTest, NoResultGivesAnEmptyList) {
  bool called = false;
  WaitOnCallbacks<long>::Create([&](vl::vector<long> results) {
    called = true;
    EXPECT_TRUE(results.empty());
  });
  EXPECT_TRUE(called);
}

// Holders on many threads add and let go at the same moment: one call, with
// every result.
TEST(WaitOnCallbacksTest, HoldersOnManyThreadsGiveOneCallWithEveryResult) {
  constexpr int kThreads = 8;
  std::atomic<int32_t> calls{0};
  std::atomic<long> sum{0};
  std::atomic<size_t> count{0};
  {
    auto joiner = WaitOnCallbacks<long>::Create([&](vl::vector<long> results) {
      calls.fetch_add(1);
      count = results.size();
      sum = std::accumulate(results.begin(), results.end(), 0L);
    });
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([holder = joiner, &start, i]() mutable {
        start.arrive_and_wait();
        holder->AddResult(i);
        holder.reset();
      });
    }
    joiner.reset();
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(count.load(), static_cast<size_t>(kThreads));
  EXPECT_EQ(sum.load(), kThreads * (kThreads - 1) / 2);
}

TEST(WaitOnCallbacksDeathTest, AnEmptyFinalCallbackIsFatal) {
  EXPECT_DEATH(WaitOnCallbacks<long>::Create(nullptr), "Assertion has failed final_callback_");
}

}  // namespace
}  // namespace velmora
