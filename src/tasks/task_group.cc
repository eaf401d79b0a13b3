#include "tasks/task_group.h"

#include <utility>

#include "base/exceptions.h"
#include "tasks/task.h"
#include "threads/operation_context.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Installs the group's context on a thread that has none and takes it off
// again however the task ends.  A context the thread had of its own stays.
class ScopedGroupContext {
 public:
  explicit ScopedGroupContext(OperationContext* context)
      : installed_(OperationContext::GetCurrent() == nullptr) {
    if (installed_) {
      OperationContext::SetCurrent(context);
    }
  }
  ~ScopedGroupContext() {
    if (installed_) {
      OperationContext::ClearCurrent();
    }
  }
  ScopedGroupContext(const ScopedGroupContext&) = delete;
  ScopedGroupContext& operator=(const ScopedGroupContext&) = delete;

 private:
  const bool installed_;
};

void MaybeSetOperationContextAndCall(OperationContext* context,
                                     const std::function<void()>& callable) {
  CHECK(callable);
  ScopedGroupContext scope(context);
  callable();
}

}  // namespace

TaskGroup::TaskGroup(Executor* executor, OperationContext* context)
    : retry_mode_(GetCurrentRpcRetryMode()), executor_(executor), context_(context) {}

TaskGroup::~TaskGroup() {
  MutexLock lock(&mutex_);
  CHECK(tasks_running_ == 0);
}

void TaskGroup::Add(const char* name, std::function<void()> task) {
  MutexLock lock(&mutex_);
  ++tasks_running_;
  SubmitTask(name, executor_, [this, task = std::move(task)]() mutable { RunAndDecrease(&task); });
}

void TaskGroup::RunAndDecrease(std::function<void()>* task) {
  // The count drops also when the task is canceled by an exception: a
  // count left behind would keep Join waiting for ever.  The task and its
  // captures go first: once the count drops, the joiner may free what they
  // refer to.
  class DestroyAndDecreaseOnExit {
   public:
    DestroyAndDecreaseOnExit(TaskGroup* group, std::function<void()>* task)
        : group_(group), task_(task) {}
    ~DestroyAndDecreaseOnExit() {
      *task_ = nullptr;
      group_->Decrease();
    }

   private:
    TaskGroup* const group_;
    std::function<void()>* const task_;
  };
  ScopedRpcRetryMode scope(retry_mode_, false);
  DestroyAndDecreaseOnExit decrease(this, task);
  MaybeSetOperationContextAndCall(context_, *task);
}

void TaskGroup::Decrease() {
  MutexLock lock(&mutex_);
  --tasks_running_;
  CHECK(tasks_running_ >= 0);
  if (tasks_running_ != 0) {
    return;
  }
  condition_.NotifyAll();
  if (completion_callback_) {
    SubmitTask("TaskGroup::RunAndDecrease", executor_, std::move(completion_callback_));
    lock.unlock();
    delete this;
  }
}

void TaskGroup::Join() {
  MutexLock lock(&mutex_);
  CHECK(tasks_running_ >= 0);
  while (tasks_running_ > 0) {
    condition_.Wait(&lock);
  }
}

void TaskGroup::JoinToCallbackAndSelfDelete(std::function<void()> callback) {
  MutexLock lock(&mutex_);
  CHECK(tasks_running_ >= 0);
  if (tasks_running_ == 0) {
    SubmitTask("TaskGroup::JoinToCallbackAndSelfDelete", executor_, std::move(callback));
    lock.unlock();
    delete this;
    return;
  }
  completion_callback_ = std::move(callback);
}

TaskGroupWithException::TaskGroupWithException(Executor* executor, OperationContext* context)
    : group_(executor, context) {}

TaskGroupWithException::~TaskGroupWithException() = default;

void TaskGroupWithException::Add(const char* name, std::function<void()> task) {
  CHECK(!was_joined_) << "TaskGroup is not reusable";
  if (!pending_task_ && tasks_added_ == 0) {
    pending_task_ = std::move(task);
    pending_name_ = name;
    return;
  }
  if (pending_task_) {
    ++tasks_added_;
    group_.Add(pending_name_, [this, pending = std::move(pending_task_)] { RunCatching(pending); });
    pending_task_ = nullptr;
  }
  ++tasks_added_;
  group_.Add(name, [this, task = std::move(task)] { RunCatching(task); });
}

void TaskGroupWithException::RunCatching(const std::function<void()>& task) {
  ScopedRpcRetryMode scope(group_.retry_mode(), false);
  try {
    task();
  } catch (const VelmoraException&) {
    // The first failure is kept as it was thrown, of whatever subclass:
    // later ones are consequences more often than not.
    MutexLock lock(&mutex_);
    if (!first_failure_) {
      first_failure_ = std::current_exception();
    }
  }
}

void TaskGroupWithException::Join() {
  was_joined_.exchange(true);
  if (pending_task_) {
    // Runs under the calling thread's own context and is not counted.
    std::function<void()> task = std::move(pending_task_);
    pending_task_ = nullptr;
    RunCatching(task);
  }
  group_.Join();

  std::exception_ptr failure;
  {
    MutexLock lock(&mutex_);
    failure = first_failure_;
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace velmora
