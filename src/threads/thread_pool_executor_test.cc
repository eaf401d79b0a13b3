#include "threads/thread_pool_executor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/global_constant.h"
#include "metrics/metric-inl.h"
#include "metrics/metric.h"
#include "tests/support/fresh_death_test_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/threads.h"
#include "tests/support/wait_until.h"
#include "threads/alternate_signal_stack.h"
#include "threads/runtime_definitions.h"
#include "threads/thread_pool_status_page.h"

namespace velmora {
namespace {

TEST(ThreadPoolExecutorTest, OneWorkerRunsTasksInOrder) {
  std::vector<int> order;
  {
    ThreadPoolExecutor pool("order", 1);
    for (int i = 0; i < 50; ++i) {
      pool.Add("append", [&order, i] { order.push_back(i); });
    }
    pool.WaitForIdle();
    EXPECT_EQ(order.size(), 50u);
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[i], i);
  }
}

TEST(ThreadPoolExecutorTest, WorkersAreNamedAfterThePool) {
  constexpr int kWorkers = 13;
  ThreadPoolExecutor pool("async_rpc_callback", kWorkers);
  std::atomic<int> arrived{0};
  Mutex mutex;
  std::set<std::string> names;
  for (int i = 0; i < kWorkers; ++i) {
    pool.Add("name", [&] {
      {
        MutexLock lock(&mutex);
        names.insert(ThreadNameFromProc());
      }
      // Hold every worker until all have one task, so that each runs one.
      ++arrived;
      WaitUntil([&] { return arrived.load() == kWorkers; });
    });
  }
  pool.WaitForIdle();
  EXPECT_EQ(names.size(), static_cast<size_t>(kWorkers));
  EXPECT_EQ(names.count("V-tp-async_rpc3"), 1u);
  EXPECT_EQ(names.count("V-tp-async_rp12"), 1u);
  for (const std::string& name : names) {
    EXPECT_LE(name.size(), 15u) << name;
  }
}

TEST(ThreadPoolExecutorTest, ShutdownRunsEveryQueuedTask) {
  ThreadPoolExecutor pool("drain", 2);
  Gate release;
  std::atomic<int> ran{0};
  pool.Add("blocker", [&] { release.Wait(); });
  for (int i = 0; i < 1000; ++i) {
    pool.Add("count", [&] { ++ran; });
  }
  // Let the blocker go only once the shutdown has begun.
  std::thread releaser([&] {
    WaitUntil([&] { return pool.IsShutdown(); });
    release.Open();
  });
  pool.Shutdown();
  releaser.join();
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_TRUE(pool.IsShutdown());
  pool.Shutdown();  // nothing more to do
}

TEST(ThreadPoolExecutorTest, WaitForIdleWaitsForTheLastTask) {
  ThreadPoolExecutor pool("idle", 3);
  pool.WaitForIdle();  // an idle pool returns at once
  std::atomic<int> done{0};
  Gate release;
  for (int i = 0; i < 6; ++i) {
    pool.Add("work", [&] {
      release.Wait();
      ++done;
    });
  }
  std::thread waiter([&] {
    pool.WaitForIdle();
    EXPECT_EQ(done.load(), 6);
    EXPECT_EQ(pool.GetQueueLength(), 0u);
  });
  release.Open();
  waiter.join();
}

TEST(ThreadPoolExecutorTest, WaitForIdleWakesEveryWaiter) {
  ThreadPoolExecutor pool("idlers", 2);
  Gate release;
  for (int i = 0; i < 2; ++i) {
    pool.Add("held", [&] { release.Wait(); });
  }
  std::atomic<int> waiting{0};
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      ++waiting;
      pool.WaitForIdle();
      ++returned;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() == 3; }));
  release.Open();
  EXPECT_TRUE(WaitUntil([&] { return returned.load() == 3; }));
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
}

TEST(ThreadPoolExecutorTest, BusyPoolReportsItsShutdown) {
  ScopedLogCapture capture;
  Gate release;
  std::atomic<int> started{0};
  auto pool = std::make_unique<ThreadPoolExecutor>("busy", 2);
  for (int i = 0; i < 3; ++i) {
    pool->Add("hold", [&] {
      ++started;
      release.Wait();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  std::thread releaser([&] {
    WaitUntil([&] { return capture.Contains("Shutting down busy executor"); });
    release.Open();
  });
  pool.reset();
  releaser.join();
  EXPECT_EQ(started.load(), 3) << "the queued task ran during the shutdown";
  EXPECT_EQ(capture.Count("Shutting down busy executor busy with 2 running and 1 queued tasks."),
            1);
  EXPECT_EQ(capture.Count("Executor busy shutdown complete"), 1);

  ScopedLogCapture idle_capture;
  { ThreadPoolExecutor idle("quiet", 2); }
  EXPECT_FALSE(idle_capture.Contains("executor"));
  EXPECT_FALSE(idle_capture.Contains("Executor"));
}

TEST(ThreadPoolExecutorTest, WorkersHaveAnAlternateSignalStack) {
  // The crash handler needs it on a worker whose stack overflowed; workers
  // that a factory makes get it too.
  auto signal_stack_size = [] {
    stack_t stack{};
    sigaltstack(nullptr, &stack);
    return (stack.ss_flags & SS_DISABLE) != 0 ? size_t{0} : stack.ss_size;
  };
  auto factory = [](std::function<void()> body) { return std::thread(std::move(body)); };
  for (const bool own_factory : {false, true}) {
    ThreadPoolExecutor pool("altstack", 1, false,
                            own_factory ? ThreadPoolExecutor::ThreadFactory(factory)
                                        : ThreadPoolExecutor::ThreadFactory(),
                            true);
    std::atomic<size_t> size{0};
    pool.Add("query", [&] { size = signal_stack_size(); });
    pool.WaitForIdle();
    EXPECT_GE(size.load(), kAlternateSignalStackSize) << own_factory;
  }
}

TEST(ThreadPoolExecutorTest, ThreadCreationIsRetriedOnlyForEagain) {
  ScopedLogCapture capture;
  int attempts = 0;
  auto failing = [&](std::function<void()>) -> std::thread {
    ++attempts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread");
  };
  EXPECT_THROW(ThreadPoolExecutor("eagain", 3, false, failing, true), std::system_error);
  EXPECT_EQ(attempts, 10);
  EXPECT_TRUE(
      capture.Contains("Failed to start thread 1/3 for threadpool eagain, tried 10 "
                       "times: thread: Resource temporarily unavailable. The resource "
                       "limit probably prohibits creating another thread."));

  // The second worker fails for good: the first drains and exits.
  attempts = 0;
  auto second_fails = [&](std::function<void()> body) -> std::thread {
    if (++attempts == 2) {
      throw std::system_error(std::make_error_code(std::errc::operation_not_permitted), "x");
    }
    return std::thread(std::move(body));
  };
  EXPECT_THROW(ThreadPoolExecutor("eperm", 3, false, second_fails, true), std::system_error);
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(capture.Contains("Failed to start thread 2/3 for threadpool eperm, tried 1 times"));
}

TEST(ThreadPoolExecutorTest, SnapshotListsRunningThenQueuedTasks) {
  ThreadPoolExecutor pool("snap", 2);
  Gate release;
  std::atomic<int> started{0};
  auto hold = [&] {
    ++started;
    release.Wait();
  };
  pool.Add("first", hold);
  pool.Add("second", hold);
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  pool.Add("third", hold);
  const std::vector<ThreadPoolExecutor::Task> tasks = pool.GetTaskSnapshot();
  ASSERT_EQ(tasks.size(), 3u);
  std::set<int32_t> workers = {tasks[0].worker_index, tasks[1].worker_index};
  EXPECT_EQ(workers, (std::set<int32_t>{0, 1}));
  EXPECT_NE(tasks[0].start_time_ns, 0);
  EXPECT_EQ(tasks[2].name, "third");
  EXPECT_EQ(tasks[2].worker_index, -1);
  EXPECT_EQ(tasks[2].start_time_ns, 0);
  EXPECT_EQ(pool.GetQueueLength(), 1u);
  release.Open();
  pool.WaitForIdle();
  EXPECT_TRUE(pool.GetTaskSnapshot().empty());
}

TEST(ThreadPoolExecutorTest, RespawnedWorkerTakesOverTheQueue) {
  ThreadPoolExecutor pool("respawn", 1);
  Gate stuck;
  std::atomic<bool> stuck_done{false};
  std::atomic<int> ran{0};
  pool.Add("stuck", [&] {
    stuck.Wait();
    stuck_done = true;
  });
  pool.Add("next", [&] { ++ran; });
  ASSERT_TRUE(WaitUntil([&] { return pool.GetQueueLength() == 1; }));
  pool.RespawnWorker(0);
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
  // The replaced thread leaves once its task returns; the new one goes on.
  stuck.Open();
  ASSERT_TRUE(WaitUntil([&] { return stuck_done.load(); }));
  pool.Add("after", [&] { ++ran; });
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 2);
}

// A task that waits for the task queued behind it hands its worker's place
// over first; only the worker itself can, and only once.
TEST(ThreadPoolExecutorTest, ATaskWaitingForTheQueueReplacesItsOwnWorker) {
  ThreadPoolExecutor pool("replaceown", 1);
  EXPECT_FALSE(pool.ReplaceCallingWorker()) << "not a worker";
  Gate next_ran;
  std::atomic<int> replaced{0};
  std::atomic<bool> again{true};
  std::atomic<bool> done{false};
  pool.Add("waiting", [&] {
    EXPECT_TRUE(WaitUntil([&] { return pool.GetQueueLength() == 1; }));
    if (pool.ReplaceCallingWorker()) ++replaced;
    next_ran.Wait();
    again = pool.ReplaceCallingWorker();
    done = true;
  });
  pool.Add("next", [&] { next_ran.Open(); });
  // The replaced thread is no worker the pool waits for when idle.
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(replaced.load(), 1);
  EXPECT_FALSE(again.load()) << "a replaced thread owns no slot";
  pool.Shutdown();
}

// A worker whose task ended is not stuck: respawning it would leave two
// threads counting themselves idle for one slot, and WaitForIdle and
// Shutdown would wait for ever.
TEST(ThreadPoolExecutorTest, RespawningAWorkerWithoutATaskDoesNothing) {
  std::atomic<int> threads_made{0};
  ThreadPoolExecutor pool(
      "respawnidle", 1, false,
      [&](std::function<void()> body) {
        ++threads_made;
        return std::thread(std::move(body));
      },
      true);
  std::atomic<int> ran{0};
  pool.Add("quick", [&] { ++ran; });
  pool.WaitForIdle();
  pool.RespawnWorker(0);
  EXPECT_EQ(threads_made.load(), 1);
  pool.Add("after", [&] { ++ran; });
  pool.WaitForIdle();
  EXPECT_EQ(ran.load(), 2);
  pool.Shutdown();
}

TEST(ThreadPoolExecutorTest, PublishesPerPoolGaugesAndHistograms) {
  using PoolGauge = GaugeMapMetric<std::string, 1>;
  PoolGauge* in_queue = MetricByName<PoolGauge>("/executor/in_queue");
  PoolGauge* running = MetricByName<PoolGauge>("/executor/running");
  PoolGauge* available = MetricByName<PoolGauge>("/executor/available");
  PoolGauge* respawned = MetricByName<PoolGauge>("/executor/respawned_workers");
  // The gauges keep a pool's key after it went: a name of its own for each
  // run of this test in the process.
  static int runs = 0;
  const std::string name = "gauged" + std::to_string(runs++);
  const PoolGauge::Key key = {name};
  auto listed = [](PoolGauge* gauge) { return gauge->GetTextValues()[0].value; };
  EXPECT_EQ(listed(running).find("pool:" + name + "="), std::string::npos);

  auto pool = std::make_unique<ThreadPoolExecutor>(name, 2);
  // Both keys exist at once, at 0.
  EXPECT_NE(listed(running).find("pool:" + name + "=0 "), std::string::npos) << listed(running);
  EXPECT_NE(listed(in_queue).find("pool:" + name + "=0 "), std::string::npos) << listed(in_queue);
  ASSERT_TRUE(WaitUntil([&] { return available->Get(key) == 2; }));

  Gate release;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    pool->Add("hold", [&] {
      ++started;
      release.Wait();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  EXPECT_EQ(running->Get(key), 2);
  EXPECT_EQ(in_queue->Get(key), 1);
  EXPECT_EQ(available->Get(key), 0);
  pool->RespawnWorker(1);
  EXPECT_EQ(respawned->Get(key), 1);
  release.Open();
  pool->WaitForIdle();
  ASSERT_TRUE(WaitUntil([&] { return running->Get(key) == 0; }));
  EXPECT_EQ(in_queue->Get(key), 0);

  auto* queue_time = MetricByName<HistogramMetric>("/threadpool/" + name + "/task_queue_time");
  auto* execution_time =
      MetricByName<HistogramMetric>("/threadpool/" + name + "/task_execution_time");
  ASSERT_NE(queue_time, nullptr);
  ASSERT_NE(execution_time, nullptr);
  int64_t executions = 0;
  for (size_t i = 0; i < execution_time->bounds().size(); ++i) {
    executions += execution_time->BucketCount(i);
  }
  EXPECT_EQ(executions, 3);
  pool.reset();
  // The histograms go with the pool; the gauges keep the key.
  EXPECT_EQ(MetricRegistry::Get().GetMetrics().count("/threadpool/" + name + "/task_queue_time"),
            0u);
  EXPECT_EQ(available->Get(key), 0);
}

TEST(ThreadPoolExecutorTest, ZeroWorkersQueueWithoutRunning) {
  ThreadPoolExecutor pool("none", 0, false, nullptr, false);
  pool.Start();
  bool ran = false;
  pool.Add("never", [&] { ran = true; });
  EXPECT_EQ(pool.GetQueueLength(), 1u);
  pool.SignalShutdown();
  pool.WaitForThreadsToExit(1);
  EXPECT_FALSE(ran);
}

TEST(ThreadPoolExecutorTest, DefaultExecutorIsTheBuiltInPool) {
  ASSERT_TRUE(SetGlobalConstant("threads.default", "3"));
  Executor* executor = GetDefaultExecutor();
  EXPECT_EQ(executor, GetBuiltinDefaultExecutor());
  EXPECT_EQ(executor, GetDefaultExecutor());
  EXPECT_EQ(GetBuiltinDefaultExecutor()->GetName(), "default");
  EXPECT_EQ(GetBuiltinDefaultExecutor()->GetNumThreads(), 3);
  std::atomic<bool> ran{false};
  std::string name;
  executor->Add("probe", [&] {
    name = ThreadNameFromProc();
    ran = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_TRUE(name == "V-tp-default0" || name == "V-tp-default1" || name == "V-tp-default2")
      << name;
}

// Worker counts come from command lines, files and the registry's pushed
// configuration: a count a pool cannot work with is raised, and one beyond
// what a pool may have is lowered, each with a warning naming the tunable.
TEST(ThreadPoolExecutorTest, PoolThreadCountsStayWithinTheirBounds) {
  struct CountCase {
    const char* value;
    int32_t least;
    int32_t count;
    const char* warning;
  };
  const CountCase cases[] = {
      {"24", 1, 24, nullptr},
      {"1024", 1, kMaxPoolThreads, nullptr},
      {"1025", 1, kMaxPoolThreads, "threads.default is 1025, more than a pool may have; using 1024"},
      {"1000000", 1, kMaxPoolThreads, "threads.default is 1000000, more than a pool may have; using 1024"},
      {"2147483647", 1, kMaxPoolThreads,
       "threads.default is 2147483647, more than a pool may have; using 1024"},
      {"1", 2, 2, "threads.default is 1, too few for its pool to work; using 2"},
      {"-2147483648", 1, 1, "threads.default is -2147483648, too few for its pool to work; using 1"},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.value);
    testing_support::ScopedTunable tunable("threads.default", c.value);
    ScopedLogCapture capture;
    EXPECT_EQ(PoolThreadCount(internal::threads_default, c.least), c.count);
    if (c.warning != nullptr) {
      EXPECT_TRUE(capture.Contains(c.warning));
    } else {
      EXPECT_FALSE(capture.Contains("threads.default is"));
    }
  }
}

// A pushed million threads for the default pool: the pool comes up with the
// most a pool may have instead of ending the process (or the host) trying
// to make them.  In a re-executed child, where the pool is made anew (a
// forked one would keep a pool an earlier test made).
TEST(ThreadPoolExecutorDeathTest, AMillionPushedThreadsMakeABoundedPool) {
  testing_support::ScopedFreshDeathTestChild fresh;
  EXPECT_EXIT(
      {
        ScopedLogCapture capture;
        SetGlobalConstant("threads.default", "1000000");
        const bool bounded = GetBuiltinDefaultExecutor()->GetNumThreads() == kMaxPoolThreads;
        const bool logged = capture.Contains("threads.default is 1000000, more than a pool may have; using 1024");
        std::_Exit(bounded && logged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// On demand a pool starts a worker only for a task that no idle or starting
// worker is left for, never more than its size, and drains at shutdown.
TEST(ThreadPoolExecutorTest, OnDemandPoolGrowsWithTheTasksThatWaitAtOnce) {
  using PoolGauge = GaugeMapMetric<std::string, 1>;
  PoolGauge* available = MetricByName<PoolGauge>("/executor/available");
  static int runs = 0;
  const std::string name = "ondemand" + std::to_string(runs++);
  auto pool = std::make_unique<ThreadPoolExecutor>(
      name, 4, ThreadPoolExecutor::OnDemandWorkers{std::chrono::milliseconds(0)});
  EXPECT_EQ(pool->GetLiveThreads(), 0);
  pool->WaitForIdle();

  std::atomic<int> ran{0};
  pool->Add("one", [&] { ++ran; });
  pool->WaitForIdle();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool->GetLiveThreads(), 1);
  // The idle worker takes the next task: nothing new starts.
  pool->Add("two", [&] { ++ran; });
  pool->WaitForIdle();
  EXPECT_EQ(pool->GetLiveThreads(), 1);
  EXPECT_EQ(available->Get({name}), 1);

  Gate release;
  std::atomic<int> held{0};
  for (int i = 0; i < 6; ++i) {
    pool->Add("hold", [&] {
      ++held;
      release.Wait();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return held.load() == 4; }));
  EXPECT_EQ(pool->GetLiveThreads(), 4);
  EXPECT_EQ(pool->GetQueueLength(), 2u);
  release.Open();
  for (int i = 0; i < 100; ++i) pool->Add("queued", [&] { ++ran; });
  pool.reset();
  EXPECT_EQ(held.load(), 6);
  EXPECT_EQ(ran.load(), 102);
  EXPECT_EQ(available->Get({name}), 0);
}

// Gives each of `count` workers of `pool` a task that waits for `release`;
// true once every one of them runs.
bool HoldWorkers(ThreadPoolExecutor& pool, int count, Gate& release) {
  auto held = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < count; ++i) {
    pool.Add("hold", [held, &release] {
      ++*held;
      release.Wait();
    });
  }
  return WaitUntil([&] { return held->load() == count; });
}

// An idle worker ends after the idle time and a later task starts one
// anew, in the freed slot.
TEST(ThreadPoolExecutorTest, IdleOnDemandWorkersEndAndComeBack) {
  using PoolGauge = GaugeMapMetric<std::string, 1>;
  PoolGauge* available = MetricByName<PoolGauge>("/executor/available");
  static int runs = 0;
  const std::string name = "idling" + std::to_string(runs++);
  ThreadPoolExecutor pool(name, 3,
                          ThreadPoolExecutor::OnDemandWorkers{std::chrono::milliseconds(1)});
  Gate release;
  ASSERT_TRUE(HoldWorkers(pool, 3, release));
  EXPECT_EQ(pool.GetLiveThreads(), 3);
  release.Open();
  pool.WaitForThreadsToExit(60);
  EXPECT_EQ(pool.GetLiveThreads(), 0);
  ASSERT_TRUE(WaitUntil([&] { return available->Get({name}) == 0; }));

  std::string worker_name;
  Gate ran;
  pool.Add("again", [&] {
    worker_name = ThreadNameFromProc();
    ran.Open();
  });
  ran.Wait();
  EXPECT_EQ(worker_name, "V-tp-" + name + "0");
}

// Before a fork every idle worker ends and its thread is joined; a worker
// in a task stays until the task returns (within the wait, or the pool
// keeps it), and a later task starts a worker again.  A fixed pool keeps
// its workers.
TEST(ThreadPoolExecutorTest, EndIdleWorkersLeavesNoThreadOfAnIdlePool) {
  static int runs = 0;
  const std::string name = "ending" + std::to_string(runs++);
  ThreadPoolExecutor pool(name, 3, ThreadPoolExecutor::OnDemandWorkers{});
  const auto workers_in_proc = [&] {
    int count = 0;
    for (const std::string& thread : ProcessThreadNames()) {
      count += thread.rfind("V-tp-" + name, 0) == 0 ? 1 : 0;
    }
    return count;
  };
  Gate release;
  ASSERT_TRUE(HoldWorkers(pool, 3, release));
  EXPECT_FALSE(pool.EndIdleWorkers(std::chrono::milliseconds(0)));
  EXPECT_EQ(pool.GetLiveThreads(), 3);

  // Two workers idle, one in a task that outlasts the wait.
  Gate third;
  pool.Add("last", [&] { third.Wait(); });
  release.Open();
  const auto running_tasks = [&] {
    int count = 0;
    for (const auto& task : pool.GetTaskSnapshot()) count += task.worker_index >= 0 ? 1 : 0;
    return count;
  };
  ASSERT_TRUE(WaitUntil([&] { return pool.GetQueueLength() == 0 && running_tasks() == 1; }));
  EXPECT_FALSE(pool.EndIdleWorkers(std::chrono::milliseconds(0)));
  EXPECT_EQ(pool.GetLiveThreads(), 1);
  // The task returns while the pool waits for it.
  std::thread opener([&] { third.Open(); });
  EXPECT_TRUE(pool.EndIdleWorkers(std::chrono::seconds(60)));
  opener.join();
  EXPECT_EQ(pool.GetLiveThreads(), 0);
  EXPECT_EQ(workers_in_proc(), 0);

  std::atomic<int> ran{0};
  pool.Add("again", [&] { ++ran; });
  pool.WaitForIdle();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(workers_in_proc(), 1);
  EXPECT_TRUE(pool.EndIdleWorkers(std::chrono::milliseconds(0)));
  EXPECT_EQ(workers_in_proc(), 0);

  ThreadPoolExecutor fixed("fixed" + name, 1);
  EXPECT_FALSE(fixed.EndIdleWorkers(std::chrono::milliseconds(0)));
  EXPECT_EQ(fixed.GetLiveThreads(), 1);
}

// A worker that cannot be started costs no task: it waits for the next
// worker that starts.
TEST(ThreadPoolExecutorTest, AnOnDemandWorkerThatCannotStartLeavesTheTaskQueued) {
  ScopedLogCapture capture;
  std::atomic<bool> refuse{true};
  auto factory = [&](std::function<void()> body) -> std::thread {
    if (refuse.load()) {
      throw std::system_error(std::make_error_code(std::errc::operation_not_permitted), "no");
    }
    return std::thread(std::move(body));
  };
  ThreadPoolExecutor pool("refused", 2, false, factory, true,
                          ThreadPoolExecutor::OnDemandWorkers{std::chrono::milliseconds(0)});
  std::atomic<int> ran{0};
  pool.Add("first", [&] { ++ran; });
  EXPECT_TRUE(capture.Contains("Failed to start thread 1/2 for threadpool refused, tried 1 times"));
  EXPECT_EQ(pool.GetLiveThreads(), 0);
  EXPECT_EQ(pool.GetQueueLength(), 1u);
  refuse = false;
  pool.Add("second", [&] { ++ran; });
  pool.WaitForIdle();
  EXPECT_EQ(ran.load(), 2);
}

// A process-wide pool is never joined: when the process exits, some of its
// workers may not have run their first line yet and others run tasks, while
// static destruction goes on.  What they touch (the clock, the pools'
// gauges, the metric registry) outlives it, so the exit is clean.  Many
// children, as each exit is one draw of the interleaving.
TEST(ThreadPoolExecutorDeathTest, ExitingWhileWorkersStartAndRunEndsCleanly) {
  static ThreadPoolExecutor* pool = nullptr;
  for (int round = 0; round < 25; ++round) {
    EXPECT_EXIT(
        {
          pool = new ThreadPoolExecutor("exiting", 16);
          for (int i = 0; i < 500; ++i) pool->Add("short", [] {});
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

// Read by pool workers while the process exits.
GlobalConstant<int32_t> exit_number("test.exit.number", 7, "read at exit");
GlobalConstant<std::string> exit_text("test.exit.text", "a text longer than any short-string buffer",
                                      "read at exit");

// The workers of the test above also read tunables, by value and by name
// through the registry, while static destruction goes on: tunables are
// never destroyed either.
TEST(ThreadPoolExecutorDeathTest, WorkersReadingTunablesWhileTheProcessExitsEndCleanly) {
  static ThreadPoolExecutor* pool = nullptr;
  for (int round = 0; round < 25; ++round) {
    EXPECT_EXIT(
        {
          // A crash report that meets the exit can hang: bounded.
          alarm(60);
          pool = new ThreadPoolExecutor("tunablesatexit", 8);
          for (int i = 0; i < 400; ++i) {
            pool->Add("read", [] {
              for (int j = 0; j < 20; ++j) {
                if (exit_number.Get() != 7 || exit_text.Get().size() != 42 ||
                    !SetGlobalConstant("test.exit.number", "7") ||
                    GetGlobalConstantDefaultValue("test.exit.text") != exit_text.Get()) {
                  std::abort();
                }
              }
            });
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

TEST(ThreadPoolStatusPageTest, ListsEachPoolWithItsTasks) {
  ThreadPoolStatusPage* page = GetThreadPoolStatusPage();
  EXPECT_EQ(page->GetUri(), "/pools");
  EXPECT_EQ(page->GetTitle(), "Thread Pools");
  EXPECT_TRUE(page->IsHidden());
  auto pool = std::make_unique<ThreadPoolExecutor>("pagepool", 2);
  const std::string empty =
      "<h2>Pool \"pagepool\"</h2><table class=\"mainTable\">\n"
      "<tr><td>No tasks.</td></tr></table>";
  EXPECT_NE(page->GetHtmlBody("").find(empty), std::string::npos) << page->GetHtmlBody("");

  Gate release;
  std::atomic<int> started{0};
  auto hold = [&] {
    ++started;
    release.Wait();
  };
  pool->Add("run-a", hold);
  pool->Add("run-b", hold);
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  pool->Add("queued-c", hold);
  const std::string body = page->GetHtmlBody("");
  EXPECT_NE(body.find("<td style='font-weight: bold'>Thread ID</td>"), std::string::npos);
  EXPECT_NE(body.find("<tr class=\"mainTable\"><td>0</td><td>"), std::string::npos) << body;
  EXPECT_NE(body.find("<tr class=\"mainTable\"><td>1</td><td>"), std::string::npos) << body;
  // The queued task: no thread, no running time.
  const size_t queued = body.find("<tr class=\"mainTable\"><td>2</td><td></td><td>");
  ASSERT_NE(queued, std::string::npos) << body;
  EXPECT_NE(body.find("</td><td></td><td>queued-c</td></tr></table>", queued), std::string::npos)
      << body;
  release.Open();
  pool->Shutdown();
  EXPECT_EQ(page->GetHtmlBody("").find("pagepool"), std::string::npos);
}

// TryAdd takes work like Add while the pool runs; once it shuts down it
// refuses, without running the task, and lets go of the task's captures at
// once.
TEST(ThreadPoolExecutorTest, TryAddRefusesOnceThePoolShutsDown) {
  ThreadPoolExecutor pool("tryadd", 1);
  std::atomic<int> runs{0};
  EXPECT_TRUE(pool.TryAdd("taken", [&] { ++runs; }));
  pool.WaitForIdle();
  EXPECT_EQ(runs.load(), 1);
  pool.Shutdown();
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  EXPECT_FALSE(pool.TryAdd("refused", [&runs, captured = std::move(captured)] { runs += *captured; }));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(pool.GetQueueLength(), 0u);
}

TEST(ThreadPoolExecutorDeathTest, AddAfterShutdownIsFatal) {
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("late", 1);
        pool.Shutdown();
        pool.Add("late", [] {});
      },
      "Executor late is already being destructed. Construction order must be fixed!");
  // A task that adds to its own pool while the pool drains.
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("self", 1);
        Gate release;
        pool.Add("blocker", [&] { release.Wait(); });
        pool.Add("adder", [&] { pool.Add("too late", [] {}); });
        std::thread releaser([&] {
          WaitUntil([&] { return pool.IsShutdown(); });
          release.Open();
        });
        releaser.detach();
        pool.Shutdown();
      },
      "Executor self is already being destructed");
}

TEST(ThreadPoolExecutorDeathTest, WaitForIdleFromTheSamePoolIsFatal) {
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("selfwait", 2);
        pool.Add("waiter", [&] { pool.WaitForIdle(); });
        pool.Shutdown();
      },
      "WaitForIdle called from a task of pool selfwait, which would never return");
}

TEST(ThreadPoolExecutorDeathTest, PoolWithoutAutoStopMustBeShutDown) {
  EXPECT_DEATH(
      { ThreadPoolExecutor pool("manual", 1, false, nullptr, false); },
      "Executor manual was not shut down. Call Shutdown\\(\\) or configure auto_start_stop");
}


// A component's pool: made on first use, once; a test's executor in its
// place for a while.
int32_t replaceable_pool_threads_asked = 0;
constinit ReplaceablePool g_replaceable_test_pool("replaceable", [] {
  ++replaceable_pool_threads_asked;
  return 1;
});

class ReplacingTestExecutor : public Executor {
 public:
  void Add(const char*, std::function<void()> task) override { task(); }
};

TEST(ReplaceablePoolTest, MadeOnFirstUseOnceAndReplacedForAWhile) {
  Executor* const pool = g_replaceable_test_pool.Get();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(g_replaceable_test_pool.Get(), pool);
  EXPECT_EQ(replaceable_pool_threads_asked, 1) << "made once";
  std::atomic<bool> ran{false};
  pool->Add("on the pool", [&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));

  ReplacingTestExecutor replacement;
  g_replaceable_test_pool.Replace(&replacement);
  EXPECT_EQ(g_replaceable_test_pool.Get(), &replacement);
  g_replaceable_test_pool.Restore();
  EXPECT_EQ(g_replaceable_test_pool.Get(), pool);
  EXPECT_EQ(replaceable_pool_threads_asked, 1);
}

TEST(ReplaceablePoolDeathTest, ASecondReplacementBeforeTheRestoreIsFatal) {
  ReplaceablePool pool("twice", [] { return 1; });
  ReplacingTestExecutor replacement;
  pool.Replace(&replacement);
  EXPECT_DEATH(pool.Replace(&replacement), "The pool twice is replaced already");
  pool.Restore();
  pool.Replace(&replacement);
  EXPECT_EQ(pool.Get(), &replacement);
  pool.Restore();
}
}  // namespace
}  // namespace velmora
