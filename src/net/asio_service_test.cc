#include "net/asio_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/system.h"
#include "net/ssl_options.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"

namespace velmora::rpc {
namespace {

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Runs `work` on the service and waits for it, bounded.
template <typename F>
auto RunOn(AsioService& service, F work) {
  std::promise<decltype(work())> done;
  auto result = done.get_future();
  asio::post(service.io_context(), [&] { done.set_value(work()); });
  EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return result.get();
}

TEST(AsioServiceTest, OneThreadRunsEveryHandlerOnItsOnlyWorker) {
  AsioService service(std::make_shared<SSLOptions>(), 1);
  EXPECT_EQ(service.thread_count(), 1);
  EXPECT_FALSE(service.IsWorkerThread());
  // Handlers posted together run one after the other: none sees another
  // running.
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Mutex mutex;
  std::set<std::string> names;
  std::latch all_done(20);
  for (int i = 0; i < 20; ++i) {
    asio::post(service.io_context(), [&] {
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        MutexLock lock(&mutex);
        names.insert(CurrentThreadName());
      }
      EXPECT_TRUE(service.IsWorkerThread());
      running.fetch_sub(1);
      all_done.count_down();
    });
  }
  all_done.wait();
  EXPECT_FALSE(overlapped.load());
  MutexLock lock(&mutex);
  EXPECT_EQ(names, std::set<std::string>{"V-asio-0"});
}

TEST(AsioServiceTest, WorkersAreNamedByIndexAndEachRunsALoopOfItsOwn) {
  constexpr int kThreads = 3;
  AsioService service(nullptr, kThreads);
  // Each handler waits until all of them run: only possible when the loops
  // handed out in turn are the three workers' own.
  std::latch together(kThreads);
  Mutex mutex;
  std::set<std::string> names;
  std::latch all_done(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    asio::post(service.NextIoContext(), [&] {
      together.arrive_and_wait();
      {
        MutexLock lock(&mutex);
        names.insert(CurrentThreadName());
      }
      all_done.count_down();
    });
  }
  all_done.wait();
  MutexLock lock(&mutex);
  EXPECT_EQ(names, (std::set<std::string>{"V-asio-0", "V-asio-1", "V-asio-2"}));
}

// Everything bound to one loop runs on that loop's worker, one at a time,
// whatever thread posts it.
TEST(AsioServiceTest, ALoopsHandlersRunOnItsWorkerOnly) {
  AsioService service(nullptr, 4);
  asio::io_context& loop = service.NextIoContext();
  Mutex mutex;
  std::set<std::string> names;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  constexpr int kHandlers = 200;
  std::latch all_done(kHandlers);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kHandlers / 4; ++i) {
        asio::post(loop, [&] {
          if (running.fetch_add(1) != 0) overlapped.store(true);
          {
            MutexLock lock(&mutex);
            names.insert(CurrentThreadName());
          }
          running.fetch_sub(1);
          all_done.count_down();
        });
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  all_done.wait();
  EXPECT_FALSE(overlapped.load());
  MutexLock lock(&mutex);
  EXPECT_EQ(names.size(), 1u);
}

TEST(AsioServiceTest, DefaultThreadCountIsTwicePerCpu) {
  AsioService service(nullptr);
  EXPECT_EQ(service.thread_count(), 2 * GetNumberOfCpus());
}

TEST(AsioServiceTest, WorkersStayWhileNothingIsPending) {
  AsioService service(nullptr, 1);
  EXPECT_EQ(RunOn(service, [] { return 1; }), 1);
  // Without pending work of its own the event loop would have returned after
  // the first handler; the keep-alive timer keeps it there, also across a
  // wait longer than its period.
  std::promise<void> waited;
  asio::steady_timer timer(service.io_context(), std::chrono::milliseconds(1200));
  timer.async_wait([&](const std::error_code&) { waited.set_value(); });
  ASSERT_EQ(waited.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(RunOn(service, [] { return 2; }), 2);
}

TEST(AsioServiceTest, DestructionDoesNotWaitForTheNextTick) {
  for (int i = 0; i < 3; ++i) {
    auto service = std::make_unique<AsioService>(nullptr, 2);
    RunOn(*service, [] { return 0; });
    const auto start = std::chrono::steady_clock::now();
    service.reset();
    // A tick is a second; the cancelled wait ends at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
}

// Work left in a loop keeps its worker there after the stop: the
// destructor names that worker and what holds it in one error line, goes on
// waiting, and returns once the work is released.  Either a pending timer
// nobody cancels (the worker ran the stop) or a handler that does not
// return (it has not).
TEST(AsioServiceTest, AWorkerKeptInItsLoopIsReportedAndWaitedFor) {
  enum class Leak { kPendingTimer, kRunningHandler };
  struct Case {
    const char* name;
    Leak leak;
    const char* report;
  };
  const Case cases[] = {
      {"a timer nobody cancels", Leak::kPendingTimer, "V-asio-1's loop still has work"},
      {"a handler that does not return", Leak::kRunningHandler,
       "V-asio-1 has not run the stop yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture;
    auto service = std::make_unique<AsioService>(nullptr, 2);
    service->SetStopReportAfterForTesting(std::chrono::milliseconds(50));
    service->NextIoContext();
    // The second worker's loop: the report names it alone.
    asio::io_context& io = service->NextIoContext();
    std::unique_ptr<asio::steady_timer> leaked;
    Gate handler_may_return;
    std::promise<void> handler_runs;
    if (c.leak == Leak::kPendingTimer) {
      leaked = std::make_unique<asio::steady_timer>(io, std::chrono::hours(1));
      leaked->async_wait([](const std::error_code&) {});
    } else {
      asio::post(io, [&] {
        handler_runs.set_value();
        handler_may_return.Wait();
      });
      handler_runs.get_future().wait();
    }
    std::future<void> destroyed = std::async(std::launch::async, [&] { service.reset(); });
    const bool reported = WaitUntil([&] { return capture.Contains(c.report); });
    const bool still_waiting =
        destroyed.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
    // The release: the timer goes on its own loop (destroying it cancels its
    // wait), before the loop itself goes with the service.
    if (c.leak == Leak::kPendingTimer) {
      asio::post(io, [&] { leaked.reset(); });
    } else {
      handler_may_return.Open();
    }
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(still_waiting);
    const std::vector<std::string> lines = capture.lines();
    const auto reports = std::ranges::count_if(lines, [](const std::string& line) {
      return line.find("have not left their loops") != std::string::npos;
    });
    EXPECT_EQ(reports, 1);
    for (const std::string& line : lines) {
      if (line.find("have not left their loops") == std::string::npos) continue;
      EXPECT_THAT(line, ::testing::HasSubstr("I/O service workers have not left their loops 50 ms "
                                             "after the stop: "));
      EXPECT_THAT(line, ::testing::HasSubstr("; still waiting"));
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("V-asio-0")));
    }
  }
}

using AsioServiceDeathTest = ::testing::Test;

TEST(AsioServiceDeathTest, NeedsAtLeastOneThread) {
  EXPECT_DEATH(AsioService(nullptr, 0), "nr_threads > 0");
}

TEST(AsioServiceDeathTest, CannotBeDestroyedOnItsOwnWorker) {
  EXPECT_DEATH(
      {
        auto* service = new AsioService(nullptr, 1);
        std::promise<void> never;
        asio::post(service->io_context(), [service] { delete service; });
        never.get_future().wait_for(std::chrono::seconds(30));
      },
      "own worker thread");
}

}  // namespace
}  // namespace velmora::rpc
