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
// the VelmoraException family is kept whole and rethrown by Join.  A group
// given a single task runs it in the joining thread.
//
// Thread safety: one owning thread adds and joins; tasks finish on the
// executor's threads.  The group's mutex is held while a task is handed to
// the executor, so the executor must run tasks on threads of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/thread_annotations.h"
#include "threads/executor.h"
#include "threads/mutex.h"
#include "threads/rpc_mode.h"

namespace velmora {

class OperationContext;

class TaskGroup : public Executor {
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
  void Join();
  // For a group made with new: runs `callback` as a new task once every
  // task has finished, then deletes the group.  The caller must not touch
  // the group afterwards.
  void JoinToCallbackAndSelfDelete(std::function<void()> callback);

 protected:
  Mutex mutex_;
  const RpcRetryMode retry_mode_;

 private:
  // Runs the task, destroys it, then counts it as finished.
  void RunAndDecrease(std::function<void()>* task);
  // Counts one task as finished; may delete the group.
  void Decrease();

  Executor* const executor_;
  ConditionVariable condition_;
  int32_t tasks_running_ GUARDED_BY(mutex_) = 0;
  std::function<void()> completion_callback_ GUARDED_BY(mutex_);
  OperationContext* const context_;
};

class TaskGroupWithException : public TaskGroup {
 public:
  TaskGroupWithException(Executor* executor, OperationContext* context);
  // Discards a task that was added alone and never joined.
  ~TaskGroupWithException() override;

  // Holds the first task back until a second one arrives or the group is
  // joined.  Fatal after Join.
  void Add(const char* name, std::function<void()> task) override;
  // Runs a lone task on the calling thread, waits for the others, then
  // throws the first recorded failure as it was thrown (ErrorResponse-,
  // EcError-, PosixError- or VelmoraException with its message, error type,
  // errno and erasure-coding code).  A second Join throws the same failure again.
  void Join();

 private:
  enum class FailureKind { kNone, kErrorResponse, kPosixError, kEcError, kVelmora };

  void RunCatching(const std::function<void()>& task);

  // Touched only by the owning thread.
  std::function<void()> pending_task_;
  const char* pending_name_ = nullptr;
  int32_t tasks_added_ = 0;
  std::atomic<bool> was_joined_{false};

  FailureKind failure_ GUARDED_BY(mutex_) = FailureKind::kNone;
  std::string error_text_ GUARDED_BY(mutex_);
  int32_t errno_ GUARDED_BY(mutex_) = 9999;
  int32_t error_type_ GUARDED_BY(mutex_) = 0;
  int32_t ec_error_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora
