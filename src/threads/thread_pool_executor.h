#pragma once

// Named worker threads that take tasks from one first-in, first-out queue:
// a fixed set started with the pool, or (on demand) started as tasks arrive,
// up to the pool's size, and ended after they idled for a while.  Components
// create their own pools; small users share the "default" pool
// (GetDefaultExecutor).  Each pool measures how long its
// tasks wait and run, publishes per-pool gauges of queued, running and
// available work, and lists itself with its current tasks on the "/pools"
// status page.
//
// Thread safety: Add, GetQueueLength, GetTaskSnapshot and IsShutdown may be
// called from any thread, also from the pool's own tasks; WaitForIdle from
// any thread but the pool's own workers (fatal there: it would wait for
// itself).
// One owner calls Start, Shutdown and the destructor.  Adding to a pool that
// is shutting down is fatal: the caller's construction order is wrong.
// Callers that can meet the shutdown through no fault of their order (a
// timer or a background refresh still running at process exit) use TryAdd.
// A task's exceptions are not caught: they end the process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/executor.h"
#include "threads/mutex.h"

namespace velmora {

template <typename T>
class GlobalConstant;

class ThreadPoolExecutor : public Executor {
 public:
  // One queued or running unit of work.
  struct Task {
    std::string name;
    // Steady clock, nanoseconds, when Add was called.
    int64_t enqueue_time_ns = 0;
    // Steady clock, nanoseconds, when a worker took it; 0 while queued.
    int64_t start_time_ns = 0;
    // The worker running it; -1 while queued.
    int32_t worker_index = -1;
    std::function<void()> function;
  };

  // Makes a started thread from a worker body.
  using ThreadFactory = std::function<std::thread(std::function<void()>)>;

  // Workers started on demand: a task queued while fewer workers are idle
  // (or starting) than tasks wait starts one more, up to num_threads.  A
  // worker that waited `idle_exit` for work without getting any ends; a zero
  // `idle_exit` keeps it.  A worker that cannot be started is logged at
  // Error, and the task waits for one that runs.
  struct OnDemandWorkers {
    std::chrono::milliseconds idle_exit{0};
  };

  // With `auto_start_stop` the constructor starts the workers and the
  // destructor shuts the pool down (draining its queue); otherwise the owner
  // calls Start and Shutdown.  Failing to create a worker thread throws the
  // std::system_error after the started workers were shut down.  With
  // `on_demand`, Start starts none.
  ThreadPoolExecutor(const std::string& name, int32_t num_threads, bool reset_cpu_affinity,
                     ThreadFactory thread_factory, bool auto_start_stop,
                     std::optional<OnDemandWorkers> on_demand = std::nullopt);
  ThreadPoolExecutor(const std::string& name, int32_t num_threads);
  ThreadPoolExecutor(const std::string& name, int32_t max_threads, OnDemandWorkers on_demand);
  ~ThreadPoolExecutor() override;
  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

  void Start();
  // Queues a copy of the task; the name is copied.
  void Add(const char* task_name, std::function<void()> task) override;
  // Queues the task unless the pool is shutting down; then the task is
  // destroyed on the calling thread and false returned.
  bool TryAdd(const char* task_name, std::function<void()> task) override;

  // Runs every queued task, joins the workers and leaves the status page.
  // A second call does nothing more.
  void Shutdown();
  // Marks the pool shut down and wakes the workers, without joining.
  void SignalShutdown();
  // Blocks until every worker has left (at shutdown, or idle on demand) or
  // `timeout_s` seconds of wall-clock time passed.
  void WaitForThreadsToExit(int32_t timeout_s);
  // Blocks until the queue is empty and every started worker is idle.
  // Every waiter is woken.  Fatal on a worker of this pool.
  void WaitForIdle();
  // Of a pool with workers on demand: ends every worker as soon as it is
  // idle, waiting up to `busy_wait` for those in a task, and joins their
  // threads; a worker still in a task then stays.  True when the pool has
  // no thread left.  Tasks added later start workers again, as they would
  // have.  For a process that is about to fork (a forked child has only the
  // forking thread, and would find the locks of any other held).  Not on a
  // worker of this pool (fatal).  A pool with a fixed set of workers keeps
  // them.
  bool EndIdleWorkers(std::chrono::milliseconds busy_wait);

  bool IsShutdown();
  size_t GetQueueLength();
  std::string GetName() const { return name_; }
  // The most workers the pool has.
  int32_t GetNumThreads() const { return num_threads_; }
  // The workers started and not yet ended.
  int32_t GetLiveThreads();

  // Replaces the thread of worker `index`, which is stuck in a task, with a
  // new one.  The replaced thread leaves as soon as its task returns, without
  // counting itself idle.  Does nothing when the worker runs no task.
  void RespawnWorker(int32_t index);
  // Called by a task that is about to block until work queued behind it has
  // run: the calling worker's slot goes to a new thread, as RespawnWorker
  // does, so that the queue goes on while the task waits; the calling
  // thread leaves once its task returns.  False, doing nothing, on a thread
  // that is no worker of this pool or was replaced already.  Throws the
  // std::system_error of a thread that cannot be started.
  bool ReplaceCallingWorker();

  // The running tasks in worker order, then the queued ones from front to
  // back; names and times only, without their functions.
  std::vector<Task> GetTaskSnapshot();

 protected:
  // First and last act of each worker thread.
  virtual void OnThreadStart(int32_t index);
  virtual void OnThreadExit();

 private:
  enum class WorkerStep { kContinue, kExit, kReplaced };
  // Waits for a task and runs it; says whether the worker goes on, leaves
  // (at shutdown, or idle on demand), or was replaced by RespawnWorker.
  // `first` on a started worker's first call.
  WorkerStep RunTaskAndNotifyNext(int32_t index, uint64_t generation, bool first);
  // Replaces the thread of worker `index` while it runs a task (only the
  // thread of `stuck_generation` when given); whether it was replaced.
  bool RespawnWorkerOf(int32_t index, std::optional<uint64_t> stuck_generation);
  // `fresh` for a worker started into a free slot, not a respawned one.
  void WorkerLoop(int32_t index, uint64_t generation, bool fresh);
  std::thread CreateThread(std::function<void()> body);
  // Takes the lowest free slot for a worker about to be started.
  int32_t ClaimSlot() REQUIRES(mutex_);
  // Gives the slot up: its worker ended or could not be started.
  void FreeSlot(int32_t index) REQUIRES(mutex_);
  // Starts the worker of a claimed slot, retrying EAGAIN; throws the
  // std::system_error of the last attempt after freeing the slot.
  void LaunchWorker(int32_t index);

  Mutex threads_mutex_;
  std::vector<std::thread> threads_ GUARDED_BY(threads_mutex_);

  const std::string name_;
  const int32_t num_threads_;
  const bool reset_cpu_affinity_;
  const bool auto_start_stop_;
  const ThreadFactory thread_factory_;
  const std::optional<OnDemandWorkers> on_demand_;

  Mutex mutex_;
  std::deque<Task> queue_ GUARDED_BY(mutex_);
  std::vector<Task> running_ GUARDED_BY(mutex_);
  // Bumped by RespawnWorker: a thread whose generation is no longer its
  // slot's leaves as soon as its task returns.
  std::vector<uint64_t> generation_ GUARDED_BY(mutex_);
  // Whether a started worker owns the slot.
  std::vector<bool> slot_live_ GUARDED_BY(mutex_);
  bool shutdown_called_ GUARDED_BY(mutex_) = false;
  // Set while EndIdleWorkers waits: idle workers leave as at shutdown.
  bool ending_idle_ GUARDED_BY(mutex_) = false;
  int32_t idle_workers_ GUARDED_BY(mutex_) = 0;
  // Slots owned by a worker, and those of them whose thread has not reached
  // its loop yet.
  int32_t live_workers_ GUARDED_BY(mutex_) = 0;
  int32_t starting_workers_ GUARDED_BY(mutex_) = 0;
  // Replaced threads still inside their task; Shutdown waits for them, as
  // they touch the pool once more when the task returns.
  int32_t retired_workers_ GUARDED_BY(mutex_) = 0;
  ConditionVariable idle_cv_;
  // Signalled when a worker ends or gives its slot up.
  ConditionVariable exited_cv_;
  ConditionVariable work_cv_;

  struct Metrics;
  std::unique_ptr<Metrics> metrics_;
};

// The most workers a pool made from a `threads.` tunable gets: ten times
// the largest default, far below where thread creation fails or the
// stacks exhaust a limited address space.
inline constexpr int32_t kMaxPoolThreads = 1024;

// The worker count a `threads.` tunable asks for, kept within what its pool
// works with: raised to `least` (the fewest with which it still works) or
// lowered to kMaxPoolThreads, with a warning naming the tunable.  The value
// may come from a command line, a file or the registry's pushed
// configuration.  Read when the pool is made.
int32_t PoolThreadCount(const GlobalConstant<int32_t>& tunable, int32_t least = 1);

// A process-wide pool, never destroyed (a task may still be queued while the
// process exits): its workers start on demand, up to `max_threads`, and an
// idle one ends after "thread_pool_idle_exit_s" (read now), so a pool sized
// for a burst holds no threads once the burst is over.
ThreadPoolExecutor* NewProcessWidePool(const std::string& name, int32_t max_threads);

// A component's process-wide pool (NewProcessWidePool): made on first use
// with the worker count `threads` gives then.  A test may put an executor of its own in its
// place for a while (Replace, then Restore; a second Replace before the
// Restore is fatal).  Objects of it are constant-initialized at namespace
// scope:
//
//   constinit ReplaceablePool g_prefetch_pool("prefetch", [] { return 8; });
//
// Thread safety: Get from any thread; Replace and Restore from one test.
class ReplaceablePool {
 public:
  using ThreadCount = int32_t (*)();
  constexpr ReplaceablePool(const char* name, ThreadCount threads) : name_(name), threads_(threads) {}
  ReplaceablePool(const ReplaceablePool&) = delete;
  ReplaceablePool& operator=(const ReplaceablePool&) = delete;

  // The executor put in its place, if any, else the pool.
  Executor* Get();
  void Replace(Executor* executor);
  void Restore() { replacement_.store(nullptr); }

 private:
  const char* const name_;
  const ThreadCount threads_;
  std::atomic<Executor*> replacement_{nullptr};
  std::once_flag made_;
  ThreadPoolExecutor* pool_ = nullptr;
};

// The process-wide executor of small users: the built-in "default" pool
// (threads.default workers), created on first use and drained at exit.
Executor* GetDefaultExecutor();
ThreadPoolExecutor* GetBuiltinDefaultExecutor();

}  // namespace velmora
