#pragma once

// Fanning work out to an executor and waiting for all of it.
//
// TaskGroup forwards tasks to another executor, counts them and lets its
// owner Join them.  Each task runs under the group's RPC retry mode (the
// constructing thread's) and, on a thread without a current operation
// context, under the group's context.  An exception escaping a task of a
// plain group ends the process (see SubmitTask).
//
// TaskGroupWithException also collects failures: the first task failure of
// the VelmoraException family is kept as it was thrown and rethrown by Join,
// so callers catch it by its own class.  A group given a single task runs it
// in the joining thread.  It holds a TaskGroup rather than being one; both
// are JoinableExecutors, so joining through that interface does the same as
// joining the group itself.
//
// Thread safety: one owning thread adds and joins; tasks finish on the
// executor's threads.  The group's mutex is held while a task is handed to
// the executor, so the executor must run tasks on threads of its own.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "base/thread_annotations.h"
#include "threads/executor.h"
#include "threads/mutex.h"
#include "threads/rpc_mode.h"

namespace velmora {

class OperationContext;

// An executor whose owner waits for the tasks it was given.
class JoinableExecutor : public Executor {
 public:
  // Returns when every added task has finished; may throw what the tasks
  // failed with (see TaskGroupWithException).
  virtual void Join() = 0;
};

class TaskGroup : public JoinableExecutor {
 public:
  // `context` (not owned, may be null) is usually the caller's current one;
  // it must outlive the group's tasks.
  TaskGroup(Executor* executor, OperationContext* context);
  // Fatal while tasks are still running.
  ~TaskGroup() override;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // `name` must stay valid until the task has run.
  void Add(const char* name, std::function<void()> task) override;
  // Returns when every added task has finished.
  void Join() override;
  // For a group made with new: runs `callback` as a new task once every
  // task has finished, then deletes the group.  The caller must not touch
  // the group afterwards.
  void JoinToCallbackAndSelfDelete(std::function<void()> callback);

  // The RPC retry mode the tasks run under: the constructing thread's.
  RpcRetryMode retry_mode() const { return retry_mode_; }

 private:
  // Runs the task, destroys it, then counts it as finished.
  void RunAndDecrease(std::function<void()>* task);
  // Counts one task as finished; may delete the group.
  void Decrease();

  Mutex mutex_;
  const RpcRetryMode retry_mode_;
  Executor* const executor_;
  ConditionVariable condition_;
  int32_t tasks_running_ GUARDED_BY(mutex_) = 0;
  std::function<void()> completion_callback_ GUARDED_BY(mutex_);
  OperationContext* const context_;
};

class TaskGroupWithException : public JoinableExecutor {
 public:
  TaskGroupWithException(Executor* executor, OperationContext* context);
  // Discards a task that was added alone and never joined.
  ~TaskGroupWithException() override;
  TaskGroupWithException(const TaskGroupWithException&) = delete;
  TaskGroupWithException& operator=(const TaskGroupWithException&) = delete;

  // Holds the first task back until a second one arrives or the group is
  // joined.  Fatal after Join.
  void Add(const char* name, std::function<void()> task) override;
  // Runs a lone task on the calling thread, waits for the others, then
  // rethrows the first VelmoraException (of any subclass) a task threw, as
  // it was thrown.  A second Join throws the same failure again.
  void Join() override;

 private:
  void RunCatching(const std::function<void()>& task);

  TaskGroup group_;
  // Touched only by the owning thread.
  std::function<void()> pending_task_;
  const char* pending_name_ = nullptr;
  int32_t tasks_added_ = 0;
  std::atomic<bool> was_joined_{false};

  Mutex mutex_;
  std::exception_ptr first_failure_ GUARDED_BY(mutex_);
};

}  // namespace velmora
