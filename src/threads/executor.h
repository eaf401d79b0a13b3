#pragma once

#include <functional>
#include <utility>

namespace velmora {

// Runs named tasks some time soon.  Add takes the task, returns at once and
// runs the task exactly once on some thread.  Implementations say on which
// thread; callers that hold a lock while adding need executors that never
// run the task on the adding thread.
class Executor {
 public:
  virtual ~Executor();
  // `task_name` is shown on status pages and in logs; the executor copies it
  // or requires it to stay valid until the task has run (see each one).
  virtual void Add(const char* task_name, std::function<void()> task) = 0;
  // Add, for callers that may race with the executor's shutdown (timers,
  // background refreshes at process exit): an executor that no longer takes
  // work drops the task and returns false instead of failing.  Executors
  // without a shutdown take every task.
  virtual bool TryAdd(const char* task_name, std::function<void()> task) {
    Add(task_name, std::move(task));
    return true;
  }
};

}  // namespace velmora
