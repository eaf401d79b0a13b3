/*
 * Exercises task submission and both kinds of task group on real thread pools. Tasks report back
 * through captured locals, so a test waits for idleness, joins the group or polls before it reads
 * them. Gates hold tasks in place where a count or a code path depends on their still running, and
 * single-worker pools are used where order matters or where state left on a thread must show up in
 * the next task. The death tests at the end cover misuse and escaping exceptions, which end the
 * process.
 */
#include "tasks/task_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "metrics/metric.h"
#include "tasks/task.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "threads/thread_pool_executor.h"

namespace velmora {
namespace {

// A pool that remembers the names of the tasks it was given.
class RecordingExecutor : public Executor {
 public:
  explicit RecordingExecutor(int32_t workers) : pool_("recording", workers) {}

  // The name is recorded before the pool gets the task, so whatever a task makes visible, its own
  // name is already in the list. The lock is dropped before the pool is called. Add may come from
  // a worker too, as when a group's last task submits the completion callback.
  void Add(const char* name, std::function<void()> task) override {
    {
      MutexLock lock(&mutex_);
      names_.push_back(name);
    }
    pool_.Add(name, std::move(task));
  }
  // Returns a copy made under the lock, so the caller can sort or index it while workers still add
  // names.
  std::vector<std::string> names() {
    MutexLock lock(&mutex_);
    return names_;
  }
  ThreadPoolExecutor* pool() { return &pool_; }

 private:
  ThreadPoolExecutor pool_;
  Mutex mutex_;
  std::vector<std::string> names_;
};

TEST(SubmitTaskTest, RunsUnderTheSubmittersRetryMode) {
  ThreadPoolExecutor pool("submit", 2);
  std::atomic<int> seen{-1};
  {
    // The scope may be gone before a worker picks the task up. The mode still arrives because
    // SubmitTask reads it on the calling thread and stores it in the runner.
    ScopedRpcRetryMode scope(kInteractive, true);
    SubmitTask("probe", &pool, [&] { seen = GetCurrentRpcRetryMode(); });
  }
  pool.WaitForIdle();
  EXPECT_EQ(seen.load(), kInteractive);
}

TEST(SubmitTaskTest, RunningTasksAreCounted) {
  auto* running = MetricByName<GaugeMetricWithStats>("/client/tasks/running");
  // The gauge is shared by the whole process, so the test compares with the value found here
  // instead of with zero.
  const int64_t before = running->Value();
  ThreadPoolExecutor pool("counted", 2);
  Gate release;
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    SubmitTask("held", &pool, [&] {
      ++started;
      release.Wait();
    });
  }
  // The gauge goes up before the user's callable is entered, so once both tasks have bumped the
  // counter, both are included in the gauge. The gate keeps them there while it is read.
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  EXPECT_EQ(running->Value() - before, 2);
  // A lower bound only, since the recorded maximum may stem from an earlier, higher peak.
  EXPECT_GE(running->Max(), before + 2);
  release.Open();
  pool.WaitForIdle();
  EXPECT_EQ(running->Value(), before);
}

TEST(SubmitTaskTest, CanceledTaskIsLoggedAndCountsAsFinished) {
  ScopedLogCapture capture;
  auto* running = MetricByName<GaugeMetricWithStats>("/client/tasks/running");
  const int64_t before = running->Value();
  // With one worker, the second task has to run on the thread the cancellation was thrown on, so
  // it also shows that the exception did not take the worker down.
  ThreadPoolExecutor pool("cancel", 1);
  SubmitTask("cancel-me", &pool, [] { throw TaskCanceledException(); });
  std::atomic<bool> next_ran{false};
  SubmitTask("next", &pool, [&] { next_ran = true; });
  pool.WaitForIdle();
  EXPECT_TRUE(next_ran.load());
  EXPECT_EQ(capture.Count("Task cancel-me was canceled"), 1);
  EXPECT_EQ(running->Value(), before);
  EXPECT_TRUE(capture.Contains("[ E |"));
}

TEST(TaskGroupTest, JoinWaitsForEveryTaskUnderTheGroupsMode) {
  ThreadPoolExecutor pool("group", 3);
  {
    // With no tasks the count is zero, so Join returns without waiting and the destructor's check
    // holds.
    TaskGroup empty(&pool, nullptr);
    empty.Join();
  }
  std::unique_ptr<TaskGroup> group;
  {
    // The group takes its mode in the constructor, so this scope need only cover the construction.
    ScopedRpcRetryMode scope(kMaintenance, true);
    group = std::make_unique<TaskGroup>(&pool, nullptr);
  }
  std::atomic<int> ran{0};
  std::atomic<int> wrong_mode{0};
  std::atomic<int> on_caller{0};
  const std::thread::id caller = std::this_thread::get_id();
  // A third mode is current while tasks are added. SubmitTask carries it to the worker, but the
  // group then installs its own mode on top, so tasks should see kMaintenance and not kNever.
  ScopedRpcRetryMode adding(kNever, true);
  for (int i = 0; i < 3; ++i) {
    group->Add("work", [&] {
      on_caller += std::this_thread::get_id() == caller ? 1 : 0;
      wrong_mode += GetCurrentRpcRetryMode() == kMaintenance ? 0 : 1;
      ++ran;
    });
  }
  group->Join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(wrong_mode.load(), 0);
  EXPECT_EQ(on_caller.load(), 0);
}

// What a task captured may refer to what its joiner frees right after Join:
// the captures are gone before Join returns.
TEST(TaskGroupTest, ATasksCapturesAreDestroyedBeforeJoinReturns) {
  ThreadPoolExecutor pool("captures", 2);
  // Whether captures go before or after the count drops is a matter of timing between worker and
  // joiner, and a wrong order could pass a single round by luck.
  for (int round = 0; round < 20; ++round) {
    auto* destroyed = new std::atomic<int>(0);
    // Sets the joiner's counter as the last copy of a capture goes.
    struct Probe {
      explicit Probe(std::atomic<int>* counter) : counter_(counter) {}
      ~Probe() { ++*counter_; }
      std::atomic<int>* const counter_;
    };
    {
      TaskGroup group(&pool, nullptr);
      for (int i = 0; i < 2; ++i) {
        // The shared pointer lets the callable be copied or moved without extra probes: the
        // counter rises once per task, when the last copy goes, so two tasks give exactly 2.
        group.Add("probe", [probe = std::make_shared<Probe>(destroyed)] {});
      }
      group.Join();
      EXPECT_EQ(destroyed->load(), 2) << "round " << round;
    }
    // Freed straight after the group, as a real joiner might do. A capture destroyed later than
    // Join would write to freed memory here.
    delete destroyed;
  }
}

TEST(TaskGroupTest, TasksRunUnderTheGroupsContextOnlyWhereThereIsNone) {
  // A single worker means the later tasks run on the very thread the group used, so a context left
  // behind would be seen.
  ThreadPoolExecutor pool("context", 1);
  TestOperationContext group_context;
  TestOperationContext own_context;

  OperationContext* seen = nullptr;
  {
    TaskGroup group(&pool, &group_context);
    group.Add("sees", [&] { seen = OperationContext::GetCurrent(); });
    group.Join();
  }
  EXPECT_EQ(seen, &group_context);
  // Starts out non-null, so a null afterwards proves that the task ran and found no context.
  OperationContext* after = &own_context;
  pool.Add("after", [&] { after = OperationContext::GetCurrent(); });
  pool.WaitForIdle();
  EXPECT_EQ(after, nullptr) << "the group's context stays on the worker";

  // A worker with a context of its own keeps it, during and after the task.
  pool.Add("install", [&] { OperationContext::SetCurrent(&own_context); });
  {
    TaskGroup group(&pool, &group_context);
    group.Add("sees", [&] { seen = OperationContext::GetCurrent(); });
    group.Join();
  }
  EXPECT_EQ(seen, &own_context);
  // Also takes off the context that the install task left on the worker, as it points to a local
  // of this test.
  pool.Add("after", [&] {
    after = OperationContext::GetCurrent();
    OperationContext::ClearCurrent();
  });
  pool.WaitForIdle();
  EXPECT_EQ(after, &own_context);
}

TEST(TaskGroupTest, CanceledTaskNeitherHangsJoinNorLeavesTheContext) {
  ScopedLogCapture capture;
  ThreadPoolExecutor pool("cancelgroup", 1);
  TestOperationContext context;
  {
    TaskGroup group(&pool, &context);
    group.Add("give-up", [] { throw TaskCanceledException(); });
    group.Join();
  }
  {
    // Two tasks are needed to get both onto the pool. A lone one would run inside Join, and its
    // cancellation, which RunCatching does not keep, would come out of Join itself.
    TaskGroupWithException group(&pool, &context);
    group.Add("give-up-1", [] { throw TaskCanceledException(); });
    group.Add("give-up-2", [] { throw TaskCanceledException(); });
    EXPECT_NO_THROW(group.Join());
  }
  // Logged once the task has unwound, which may be after Join returned.
  EXPECT_TRUE(WaitUntil([&] { return capture.Count("was canceled") == 3; }));
  OperationContext* after = &context;
  pool.Add("after", [&] { after = OperationContext::GetCurrent(); });
  pool.WaitForIdle();
  EXPECT_EQ(after, nullptr);
}

TEST(TaskGroupTest, JoinToCallbackRunsTheCallbackAsANewTask) {
  RecordingExecutor executor(2);
  std::atomic<int> callbacks{0};
  (new TaskGroup(&executor, nullptr))->JoinToCallbackAndSelfDelete([&] { ++callbacks; });
  ASSERT_TRUE(WaitUntil([&] { return callbacks.load() == 1; }));
  // The group was empty, so the callback was submitted by JoinToCallbackAndSelfDelete directly,
  // under that name.
  EXPECT_EQ(executor.names().back(), "TaskGroup::JoinToCallbackAndSelfDelete");

  // Keeps both parts unfinished until the callback is stored, so the count is still 2 at that
  // point and the last task to finish has to submit the callback.
  Gate release;
  std::atomic<int> ran{0};
  auto* group = new TaskGroup(&executor, nullptr);
  for (int i = 0; i < 2; ++i) {
    group->Add("part", [&] {
      release.Wait();
      ++ran;
    });
  }
  group->JoinToCallbackAndSelfDelete([&] {
    EXPECT_EQ(ran.load(), 2);
    ++callbacks;
  });
  release.Open();
  ASSERT_TRUE(WaitUntil([&] { return callbacks.load() == 2; }));
  // This name shows the other path: the callback came from the worker that brought the count to
  // zero, after which the group deleted itself.
  EXPECT_EQ(executor.names().back(), "TaskGroup::RunAndDecrease");
}

TEST(TaskGroupWithExceptionTest, HeldBackFirstTaskKeepsItsName) {
  RecordingExecutor executor(2);
  TaskGroupWithException group(&executor, nullptr);
  // Only held back at this point. The second Add submits it under the stored name, then submits
  // its own task.
  group.Add("first", [] {});
  group.Add("second", [] {});
  group.Join();
  std::vector<std::string> names = executor.names();
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("first", "second"));
}

TEST(TaskGroupWithExceptionTest, LoneTaskRunsInTheJoiningThread) {
  ThreadPoolExecutor pool("lone", 2);
  const std::thread::id caller = std::this_thread::get_id();
  TestOperationContext caller_context;
  OperationContext::SetCurrent(&caller_context);
  {
    // The group has no context, so the caller's can only be seen because a lone task bypasses the
    // group's context handling and runs directly in Join.
    TaskGroupWithException group(&pool, nullptr);
    std::atomic<bool> ran{false};
    std::thread::id where;
    OperationContext* seen = nullptr;
    group.Add("alone", [&] {
      where = std::this_thread::get_id();
      seen = OperationContext::GetCurrent();
      ran = true;
    });
    EXPECT_FALSE(ran.load());
    group.Join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(where, caller);
    EXPECT_EQ(seen, &caller_context);
  }
  EXPECT_EQ(OperationContext::GetCurrent(), &caller_context);
  OperationContext::ClearCurrent();

  TaskGroupWithException group(&pool, nullptr);
  std::atomic<int> on_caller{0};
  for (int i = 0; i < 2; ++i) {
    // The second Add sends the held-back task to the pool as well, so neither of the pair runs on
    // the joining thread.
    group.Add("pair", [&] { on_caller += std::this_thread::get_id() == caller ? 1 : 0; });
  }
  group.Join();
  EXPECT_EQ(on_caller.load(), 0);

  // A lone task added and never joined is dropped.
  bool dropped_ran = false;
  {
    TaskGroupWithException unjoined(&pool, nullptr);
    unjoined.Add("dropped", [&] { dropped_ran = true; });
  }
  EXPECT_FALSE(dropped_ran);
}

// What Join threw, for comparison.
struct Thrown {
  std::string kind;
  std::string message;
  // In this and the two fields below, -1 stands for a value the caught class does not supply.
  int32_t posix_errno = -1;
  int32_t error_type = -1;
  int32_t ec_error = -1;
};

// Handlers are tried in order, so VelmoraException, the base of the family, has to come last;
// placed first it would take every failure and report it as "Velmora".
Thrown JoinAndCatch(TaskGroupWithException* group) {
  try {
    group->Join();
  } catch (const ErrorResponseException& e) {
    return {"ErrorResponse", e.what(), e.posix_errno(), e.error_type(), -1};
  } catch (const EcErrorException& e) {
    return {"EcError", e.what(), e.posix_errno(), -1, e.ec_error()};
  } catch (const PosixErrorException& e) {
    return {"PosixError", e.what(), e.posix_errno(), -1, -1};
  } catch (const VelmoraException& e) {
    return {"Velmora", e.what(), -1, -1, -1};
  }
  return {"none", "", -1, -1, -1};
}

TEST(TaskGroupWithExceptionTest, JoinRethrowsTheFirstFailureWhole) {
  using Thrower = std::function<void()>;
  const struct {
    const char* label;
    std::vector<Thrower> tasks;  // run one after another
    Thrown expected;
  } kCases[] = {
      {"two errnos",
       {[] { throw PosixErrorException("first", EIO); },
        [] { throw PosixErrorException("second", ENOENT); }},
       {"PosixError", "first", EIO, -1, -1}},
      {"error response then errno",
       {[] { throw ErrorResponseException("denied", 3, EACCES); },
        [] { throw PosixErrorException("later", ENOENT); }},
       {"ErrorResponse", "denied", EACCES, 3, -1}},
      {"errno then error response",
       {[] { throw PosixErrorException("gone", ENOENT); },
        [] { throw ErrorResponseException("later", 2); }},
       {"PosixError", "gone", ENOENT, -1, -1}},
      {"empty message", {[] {}, [] { throw VelmoraException(""); }}, {"Velmora", "", -1, -1, -1}},
      {"erasure coding",
       {[] { throw EcErrorException("lost", EIO, EcErrorException::TOO_MANY_STRIPES_LOST); },
        [] {}},
       {"EcError", "lost", EIO, -1, EcErrorException::TOO_MANY_STRIPES_LOST}},
      {"no failure", {[] {}, [] {}, [] {}}, {"none", "", -1, -1, -1}},
      {"lone failing task",
       {[] { throw PosixErrorException("alone", EPERM); }},
       {"PosixError", "alone", EPERM, -1, -1}},
  };
  // One worker: the tasks fail in the order they were added.
  ThreadPoolExecutor pool("failures", 1);
  for (const auto& c : kCases) {
    TaskGroupWithException group(&pool, nullptr);
    for (const Thrower& task : c.tasks) {
      group.Add("failing", task);
    }
    // The failure is kept after it is rethrown, so both rounds expect the same result. In "two
    // errnos", EIO is stored first, ENOENT is then ignored, and each Join throws "first" with EIO.
    // A lone task is not run again by the second Join.
    for (int join = 0; join < 2; ++join) {
      const Thrown thrown = JoinAndCatch(&group);
      EXPECT_EQ(thrown.kind, c.expected.kind) << c.label << " join " << join;
      EXPECT_EQ(thrown.message, c.expected.message) << c.label;
      EXPECT_EQ(thrown.posix_errno, c.expected.posix_errno) << c.label;
      EXPECT_EQ(thrown.error_type, c.expected.error_type) << c.label;
      EXPECT_EQ(thrown.ec_error, c.expected.ec_error) << c.label;
    }
  }
}

// A failure of any class of the family comes back as itself: a caller that
// catches the subclass catches it, and a new class needs no registration.
TEST(TaskGroupWithExceptionTest, JoinRethrowsTheFailureAsThrown) {
  ThreadPoolExecutor pool("subclass", 1);
  // With 1 the failing task is alone and runs in Join; with 3 it follows two that succeed and runs
  // on the pool. Both ways must preserve the class.
  for (const size_t tasks : {1u, 3u}) {
    TaskGroupWithException group(&pool, nullptr);
    for (size_t i = 0; i + 1 < tasks; ++i) {
      group.Add("fine", [] {});
    }
    group.Add("bad url", [] { throw InvalidURLException("no such volume: x"); });
    try {
      group.Join();
      ADD_FAILURE() << "nothing thrown";
    } catch (const InvalidURLException& e) {
      EXPECT_STREQ(e.what(), "no such volume: x");
    }
    EXPECT_THROW(group.Join(), InvalidURLException) << "the same failure again";
  }
}

// Joined through the interface, a group with exceptions still runs its
// held-back lone task and rethrows what it threw.
TEST(TaskGroupWithExceptionTest, JoiningThroughTheInterfaceRunsTheHeldBackTask) {
  ThreadPoolExecutor pool("interface", 1);
  TaskGroupWithException group(&pool, nullptr);
  JoinableExecutor& joinable = group;
  // A plain bool is enough because the lone task runs on the thread that joins.
  bool ran = false;
  joinable.Add("alone", [&] {
    ran = true;
    throw ClientStoppedException("stopped");
  });
  EXPECT_THROW(joinable.Join(), ClientStoppedException);
  EXPECT_TRUE(ran);
}

TEST(TaskGroupDeathTest, MisuseEndsTheProcess) {
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("misuse", 1);
        TaskGroupWithException group(&pool, nullptr);
        group.Join();
        group.Add("late", [] {});
      },
      "Assertion has failed !was_joined_: TaskGroup is not reusable");
  // The gate is never opened, so the count is still 1 when the group, declared last and therefore
  // destroyed first, checks it.
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("misuse", 1);
        Gate never;
        TaskGroup group(&pool, nullptr);
        group.Add("stuck", [&] { never.Wait(); });
      },
      "Assertion has failed tasks_running_ == 0");
  // The check sits in the constructor of the task's handle, so it fails on the submitting thread
  // before the executor is given anything.
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("misuse", 1);
        SubmitTask("empty", &pool, nullptr);
      },
      "Assertion has failed user_callable_");
}

// A std::runtime_error is neither a cancellation nor of the VelmoraException family, so it passes
// through the group and reaches the catch-all around the submitted task. The expected text is a
// regular expression, hence the escaped parentheses.
TEST(TaskGroupDeathTest, AnEscapingExceptionEndsTheProcess) {
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("escape", 1);
        TaskGroup group(&pool, nullptr);
        group.Add("throws", [] { throw std::runtime_error("out of control"); });
        group.Join();
      },
      "Abnormal Termination\nEXCEPTION:\nout of control \\(std::runtime_error\\)");
}

}  // namespace
}  // namespace velmora
