#pragma once

// An executor that the test steps: it keeps the tasks it is given until the
// test runs them, one at a time, on a thread of the test's choice, so that
// the test decides where background work falls between its own calls.
// Whatever joins the tasks (a task group's Join, a destructor) must come
// after the test ran them.

#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

#include "threads/executor.h"
#include "threads/mutex.h"

namespace velmora::testing_support {

class SteppedExecutor : public Executor {
 public:
  void Add(const char* /*task_name*/, std::function<void()> task) override {
    MutexLock lock(&mutex_);
    tasks_.push_back(std::move(task));
  }
  size_t pending() {
    MutexLock lock(&mutex_);
    return tasks_.size();
  }
  // Runs the oldest pending task; false when there is none.
  bool RunOne() {
    std::function<void()> task;
    {
      MutexLock lock(&mutex_);
      if (tasks_.empty()) return false;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    return true;
  }
  // Runs tasks until none is pending, those the tasks add included.
  void RunAll() {
    while (RunOne()) {
    }
  }

 private:
  Mutex mutex_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
};

}  // namespace velmora::testing_support
