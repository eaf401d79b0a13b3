#include "async_io/async_io_response_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// What the caller's callback saw: how often it ran, with what, and on which
// thread.
struct CollectorCallbackRecord {
  std::atomic<int32_t> calls{0};
  std::atomic<int64_t> total{0};
  std::thread::id thread;
};

AsyncIoResponseCollector* NewRecordingCollector(CollectorCallbackRecord* record) {
  return new AsyncIoResponseCollector([record](int64_t total) {
    record->thread = std::this_thread::get_id();
    record->total = total;
    record->calls.fetch_add(1);
  });
}

// The three orderings of completions against the announcement, each
// completion on a thread of its own: the callback fires once, with the sum,
// on the thread that came last.
TEST(AsyncIoResponseCollectorTest, FiresOnceWithTheSumWhateverTheOrdering) {
  struct Case {
    std::string name;
    std::vector<int64_t> before;  // complete before the announcement
    std::vector<int64_t> after;   // complete after it
    int64_t total;
  };
  const std::vector<Case> cases = {
      {"two before, one after", {5, 7}, {11}, 23},
      {"all before", {5, 7, 11}, {}, 23},
      {"all after", {}, {5, 7, 11}, 23},
      {"an error lowers the sum", {4096}, {-5, 100}, 4191},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorCallbackRecord record;
    AsyncIoResponseCollector* collector = NewRecordingCollector(&record);
    std::vector<std::thread> early;
    for (int64_t result : c.before) early.emplace_back([collector, result] { collector->AddResult(result); });
    for (std::thread& thread : early) thread.join();
    EXPECT_EQ(record.calls.load(), 0);

    collector->set_operations_in_flight(static_cast<int32_t>(c.before.size() + c.after.size()));
    if (c.after.empty()) {
      EXPECT_EQ(record.calls.load(), 1);
      EXPECT_EQ(record.thread, std::this_thread::get_id());
    }
    // The late completions run one after another, so the last one is known.
    std::thread::id last_thread;
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(record.calls.load(), 0);
      std::thread late([collector, result = c.after[i], &last_thread] {
        last_thread = std::this_thread::get_id();
        collector->AddResult(result);
      });
      late.join();
    }
    EXPECT_EQ(record.calls.load(), 1);
    EXPECT_EQ(record.total.load(), c.total);
    if (!c.after.empty()) {
      EXPECT_EQ(record.thread, last_thread);
    }
  }
}

TEST(AsyncIoResponseCollectorTest, AnnouncingNoOperationFiresAtOnceWithZero) {
  CollectorCallbackRecord record;
  NewRecordingCollector(&record)->set_operations_in_flight(0);
  EXPECT_EQ(record.calls.load(), 1);
  EXPECT_EQ(record.total.load(), 0);
}

// Completions and the announcement released at the same moment, many times
// over: exactly one of them fires, with every result in the sum (the
// sanitizers see a use after the collector deleted itself).
TEST(AsyncIoResponseCollectorTest, RacingCompletionsAndAnnouncementFireExactlyOnce) {
  constexpr int kRounds = 200;
  constexpr int kOperations = 4;
  for (int round = 0; round < kRounds; ++round) {
    CollectorCallbackRecord record;
    AsyncIoResponseCollector* collector = NewRecordingCollector(&record);
    std::latch start(kOperations + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOperations; ++i) {
      threads.emplace_back([collector, &start, i] {
        start.arrive_and_wait();
        collector->AddResult(i + 1);
      });
    }
    start.arrive_and_wait();
    collector->set_operations_in_flight(kOperations);
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(record.calls.load(), 1) << "round " << round;
    ASSERT_EQ(record.total.load(), 1 + 2 + 3 + 4) << "round " << round;
  }
}

TEST(AsyncIoResponseCollectorTest, TheCurrentAsyncIoBelongsToItsThread) {
  struct CountedContext : AsyncIoResponseCollector::AsyncIoContext {
    explicit CountedContext(std::atomic<int32_t>* destroyed) : destroyed_(destroyed) {}
    ~CountedContext() override { destroyed_->fetch_add(1); }
    std::atomic<int32_t>* destroyed_;
  };
  std::atomic<int32_t> destroyed{0};
  std::thread worker([&destroyed] {
    EXPECT_EQ(AsyncIoResponseCollector::GetCurrentAsyncIo(), nullptr);
    auto first = std::make_unique<CountedContext>(&destroyed);
    CountedContext* first_raw = first.get();
    AsyncIoResponseCollector::SetCurrentAsyncIo(std::move(first));
    EXPECT_EQ(AsyncIoResponseCollector::GetCurrentAsyncIo(), first_raw);
    // Replacing destroys the previous context.
    AsyncIoResponseCollector::SetCurrentAsyncIo(std::make_unique<CountedContext>(&destroyed));
    EXPECT_EQ(destroyed.load(), 1);
  });
  worker.join();
  // The thread's end destroyed the second one; this thread never had one.
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(AsyncIoResponseCollector::GetCurrentAsyncIo(), nullptr);
}

TEST(AsyncIoResponseCollectorDeathTest, AnEmptyCallbackIsFatal) {
  EXPECT_DEATH(new AsyncIoResponseCollector(nullptr), "Assertion has failed io_callback_");
}

}  // namespace
}  // namespace velmora
