#include "tasks/task.h"

#include <utility>

#include "base/exceptions.h"
#include "metrics/metric.h"
#include "threads/executor.h"
#include "threads/rpc_mode.h"
#include "util/break_pad.h"
#include "util/logging.h"

namespace velmora {
namespace {

GaugeMetricWithStats tasks_running("/client/tasks/running", "Number of tasks currently running.");

// One submitted task; deletes itself after running.
class TaskHandle {
 public:
  explicit TaskHandle(std::function<void()> user_callable)
      : user_callable_(std::move(user_callable)) {
    CHECK(user_callable_);
  }

  void RunAndDelete(RpcRetryMode mode, const char* name) {
    Run(mode, name);
    delete this;
  }

 private:
  // Counts the task in "/client/tasks/running" for as long as it runs,
  // whichever way it ends.
  class RunningCount {
   public:
    RunningCount() { tasks_running.Increment(); }
    ~RunningCount() { tasks_running.DecrementBy(1); }
  };

  void Run(RpcRetryMode mode, const char* name) {
    try {
      ScopedRpcRetryMode scope(mode, false);
      RunningCount running;
      user_callable_();
    } catch (const TaskCanceledException&) {
      LOG(ERROR) << "Task " << name << " was canceled";
    } catch (...) {
      HandleUncaughtExceptionsAndMaybeExit(kLogLevel_EMERGENCY);
    }
  }

  std::function<void()> user_callable_;
};

// What the executor runs of a submitted task: its handle, under the
// submitter's retry mode.
std::function<void()> RunnerOf(TaskHandle* handle, const char* name) {
  return [handle, mode = GetCurrentRpcRetryMode(), name] { handle->RunAndDelete(mode, name); };
}

}  // namespace

void SubmitTask(const char* name, Executor* executor, std::function<void()> task) {
  TaskHandle* handle = new TaskHandle(std::move(task));
  executor->Add(name, RunnerOf(handle, name));
}

bool TrySubmitTask(const char* name, Executor* executor, std::function<void()> task) {
  TaskHandle* handle = new TaskHandle(std::move(task));
  if (!executor->TryAdd(name, RunnerOf(handle, name))) {
    delete handle;
    return false;
  }
  return true;
}

}  // namespace velmora
