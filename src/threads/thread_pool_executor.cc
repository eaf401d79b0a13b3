#include "threads/thread_pool_executor.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "base/process.h"
#include "threads/alternate_signal_stack.h"
#include "threads/runtime_definitions.h"
#include "threads/system.h"
#include "threads/thread_pool_status_page.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

Executor::~Executor() = default;

namespace {

constexpr int kThreadCreationAttempts = 10;

int64_t SteadyNowNs() { return GetClock()->SteadyNowNs(); }

// The pool whose worker this thread is, if any, and the worker's slot and
// generation there.
thread_local const ThreadPoolExecutor* current_worker_pool = nullptr;
thread_local int32_t current_worker_index = -1;
thread_local uint64_t current_worker_generation = 0;

}  // namespace

struct ThreadPoolExecutor::Metrics {
  explicit Metrics(const std::string& name)
      : key{name},
        queue_time("/threadpool/" + name + "/task_queue_time", "Time a task was on the queue."),
        execution_time("/threadpool/" + name + "/task_execution_time",
                       "Execution times of tasks in this threadpool.") {}

  // The pool's key in the process-wide gauges.
  const std::array<std::string, 1> key;
  LatencyHistogramMetric queue_time;
  LatencyHistogramMetric execution_time;
};

ThreadPoolExecutor::ThreadPoolExecutor(const std::string& name, int32_t num_threads,
                                       bool reset_cpu_affinity, ThreadFactory thread_factory,
                                       bool auto_start_stop,
                                       std::optional<OnDemandWorkers> on_demand)
    : name_(name),
      num_threads_(num_threads),
      reset_cpu_affinity_(reset_cpu_affinity),
      auto_start_stop_(auto_start_stop),
      thread_factory_(std::move(thread_factory)),
      on_demand_(on_demand),
      metrics_(std::make_unique<Metrics>(name)) {
  {
    MutexLock threads_lock(&threads_mutex_);
    threads_.resize(num_threads_);
  }
  {
    MutexLock lock(&mutex_);
    running_.assign(num_threads_, Task{});
    generation_.assign(num_threads_, 0);
    slot_live_.assign(num_threads_, false);
  }
  if (auto_start_stop_) {
    Start();
  }
  // Both keys exist from now on, at 0.
  internal::executor_running->IncrementBy(metrics_->key, 1);
  internal::executor_running->IncrementBy(metrics_->key, -1);
  internal::executor_in_queue->IncrementBy(metrics_->key, 1);
  internal::executor_in_queue->IncrementBy(metrics_->key, -1);
  GetThreadPoolStatusPage()->RegisterPool(this);
}

ThreadPoolExecutor::ThreadPoolExecutor(const std::string& name, int32_t num_threads)
    : ThreadPoolExecutor(name, num_threads, false, nullptr, true) {}

ThreadPoolExecutor::ThreadPoolExecutor(const std::string& name, int32_t max_threads,
                                       OnDemandWorkers on_demand)
    : ThreadPoolExecutor(name, max_threads, false, nullptr, true, on_demand) {}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  int32_t running = 0;
  size_t queued = 0;
  {
    MutexLock lock(&mutex_);
    for (const Task& task : running_) {
      running += task.worker_index >= 0 ? 1 : 0;
    }
    queued = queue_.size();
  }
  const bool busy = running > 0 || queued > 0;
  if (busy) {
    LOG(WARNING) << "Shutting down busy executor " << name_ << " with " << running
                 << " running and " << queued << " queued tasks.";
  }
  if (auto_start_stop_) {
    Shutdown();
  } else {
    MutexLock lock(&mutex_);
    CHECK(shutdown_called_) << "Executor " << name_ << " was not shut down. "
                            << "Call Shutdown() or configure auto_start_stop";
  }
  if (busy) {
    LOG(WARNING) << "Executor " << name_ << " shutdown complete";
  }
  // A pool shut down by a SignalShutdown alone may still be listed.
  GetThreadPoolStatusPage()->UnregisterPool(this);
}

std::thread ThreadPoolExecutor::CreateThread(std::function<void()> body) {
  // A worker that overflows its stack still gets its crash dump.
  std::function<void()> worker = [body = std::move(body)] {
    EnsureAlternateSignalStack();
    body();
  };
  if (thread_factory_) {
    return thread_factory_(std::move(worker));
  }
  return std::thread(std::move(worker));
}

void ThreadPoolExecutor::Start() {
  if (on_demand_) return;
  try {
    for (int32_t i = 0; i < num_threads_; ++i) {
      {
        MutexLock lock(&mutex_);
        CHECK(ClaimSlot() == i);
      }
      LaunchWorker(i);
    }
  } catch (const std::exception&) {
    Shutdown();
    throw;
  }
}

int32_t ThreadPoolExecutor::ClaimSlot() {
  int32_t index = 0;
  while (slot_live_[index]) ++index;
  slot_live_[index] = true;
  ++live_workers_;
  ++starting_workers_;
  return index;
}

void ThreadPoolExecutor::FreeSlot(int32_t index) {
  slot_live_[index] = false;
  --live_workers_;
  exited_cv_.NotifyAll();
  if (idle_workers_ == live_workers_ && queue_.empty()) {
    idle_cv_.NotifyAll();
  }
}

void ThreadPoolExecutor::LaunchWorker(int32_t index) {
  MutexLock threads_lock(&threads_mutex_);
  std::thread& slot = threads_[index];
  if (slot.joinable()) {
    // The slot's previous worker ended idle: it has given the slot up and
    // returns at once.
    slot.join();
  }
  uint64_t generation;
  {
    MutexLock lock(&mutex_);
    generation = generation_[index];
  }
  for (int attempt = 1;; ++attempt) {
    try {
      slot = CreateThread([this, index, generation] { WorkerLoop(index, generation, true); });
      return;
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::resource_unavailable_try_again &&
          attempt < kThreadCreationAttempts) {
        continue;
      }
      LOG(ERROR) << "Failed to start thread " << index + 1 << "/" << num_threads_
                 << " for threadpool " << name_ << ", tried " << attempt
                 << " times: " << e.what()
                 << ". The resource limit probably prohibits creating another "
                 << "thread. On Linux/Apple this can be done with setting "
                 << "proper limmits, e.g. ulimit -u";
      MutexLock lock(&mutex_);
      --starting_workers_;
      FreeSlot(index);
      throw;
    }
  }
}

void ThreadPoolExecutor::WorkerLoop(int32_t index, uint64_t generation, bool fresh) {
  current_worker_pool = this;
  current_worker_index = index;
  current_worker_generation = generation;
  if (fresh) {
    OnThreadStart(index);
  }
  for (bool first = fresh;; first = false) {
    switch (RunTaskAndNotifyNext(index, generation, first)) {
      case WorkerStep::kContinue:
        continue;
      case WorkerStep::kExit:
        if (fresh) {
          OnThreadExit();
        }
        return;
      case WorkerStep::kReplaced:
        // The pool may be gone already.
        return;
    }
  }
}

void ThreadPoolExecutor::OnThreadStart(int32_t index) {
  internal::executor_available->IncrementBy(metrics_->key, 1);
  MaybeSetThreadName("V-tp-", name_, std::to_string(index));
  if (reset_cpu_affinity_) {
    ResetCpuAffinity();
  }
}

void ThreadPoolExecutor::OnThreadExit() {
  internal::executor_available->IncrementBy(metrics_->key, -1);
}

ThreadPoolExecutor::WorkerStep ThreadPoolExecutor::RunTaskAndNotifyNext(int32_t index,
                                                                        uint64_t generation,
                                                                        bool first) {
  Task task;
  {
    MutexLock lock(&mutex_);
    if (first) {
      --starting_workers_;
    }
    running_[index] = Task{};
    ++idle_workers_;
    if (idle_workers_ == live_workers_ && queue_.empty()) {
      idle_cv_.NotifyAll();
    }
    const bool idles_out = on_demand_ && on_demand_->idle_exit.count() > 0;
    const auto idle_until = std::chrono::steady_clock::now() +
                            (idles_out ? on_demand_->idle_exit : std::chrono::milliseconds(0));
    while (queue_.empty()) {
      const bool idle_too_long = idles_out && std::chrono::steady_clock::now() >= idle_until;
      if (shutdown_called_ || idle_too_long || ending_idle_) {
        --idle_workers_;
        FreeSlot(index);
        return WorkerStep::kExit;
      }
      if (idles_out) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            idle_until - std::chrono::steady_clock::now());
        work_cv_.WaitForMilliseconds(&lock, std::max<int64_t>(left.count(), 1));
      } else {
        work_cv_.Wait(&lock);
      }
    }
    task = std::move(queue_.front());
    queue_.pop_front();
    task.start_time_ns = SteadyNowNs();
    task.worker_index = index;
    // The slot describes the task for the status page; the function stays
    // with this worker, so its captures are neither copied nor destroyed
    // under the pool's lock.
    running_[index] = Task{task.name, task.enqueue_time_ns, task.start_time_ns, index, nullptr};
    --idle_workers_;
    if (ending_idle_) {
      // EndIdleWorkers waits for no idle worker to be left.
      exited_cv_.NotifyAll();
    }
  }

  if (task.start_time_ns >= task.enqueue_time_ns) {
    metrics_->queue_time.AddSample(task.start_time_ns - task.enqueue_time_ns, 1);
  }
  internal::executor_available->IncrementBy(metrics_->key, -1);
  internal::executor_in_queue->IncrementBy(metrics_->key, -1);
  internal::executor_running->IncrementBy(metrics_->key, 1);

  CHECK(task.function);
  task.function();
  task.function = nullptr;

  const int64_t end_ns = SteadyNowNs();
  if (end_ns >= task.start_time_ns) {
    metrics_->execution_time.AddSample(end_ns - task.start_time_ns, 1);
  }
  internal::executor_running->IncrementBy(metrics_->key, -1);

  MutexLock lock(&mutex_);
  if (generation_[index] != generation) {
    // Replaced while stuck in this task: the slot belongs to another
    // thread, and the pool may go as soon as the lock is released.
    --retired_workers_;
    exited_cv_.NotifyAll();
    return WorkerStep::kReplaced;
  }
  internal::executor_available->IncrementBy(metrics_->key, 1);
  return WorkerStep::kContinue;
}

void ThreadPoolExecutor::Add(const char* task_name, std::function<void()> task) {
  // Refused only once the pool shuts down: an Add then is an ordering fault.
  const bool added = TryAdd(task_name, std::move(task));
  CHECK(added) << "Executor " << name_ << " is already being destructed. Construction order must be fixed!";
}

bool ThreadPoolExecutor::TryAdd(const char* task_name, std::function<void()> task) {
  const int64_t enqueue_time_ns = SteadyNowNs();
  int32_t new_worker = -1;
  {
    MutexLock lock(&mutex_);
    if (shutdown_called_) {
      lock.unlock();
      // The task's captures go here, outside the pool's lock.
      task = nullptr;
      return false;
    }
    queue_.push_back(Task{task_name, enqueue_time_ns, 0, -1, std::move(task)});
    work_cv_.NotifyOne();
    // Only when no idle or starting worker is left for it: a pool grows with
    // the tasks that wait at once, not with the tasks it is given.
    if (on_demand_ && live_workers_ < num_threads_ &&
        queue_.size() > static_cast<size_t>(idle_workers_ + starting_workers_)) {
      new_worker = ClaimSlot();
    }
  }
  internal::executor_in_queue->IncrementBy(metrics_->key, 1);
  if (new_worker >= 0) {
    try {
      LaunchWorker(new_worker);
    } catch (const std::system_error&) {
      // Logged; the task waits for a worker that runs or starts later.
    }
  }
  return true;
}

void ThreadPoolExecutor::SignalShutdown() {
  MutexLock lock(&mutex_);
  shutdown_called_ = true;
  work_cv_.NotifyAll();
}

void ThreadPoolExecutor::Shutdown() {
  SignalShutdown();
  {
    // Also a worker that an Add before the shutdown is still starting: its
    // thread is in the list once its slot is given up.
    MutexLock lock(&mutex_);
    while (live_workers_ > 0) {
      exited_cv_.Wait(&lock);
    }
  }
  {
    MutexLock lock(&threads_mutex_);
    for (std::thread& thread : threads_) {
      if (!thread.joinable()) {
        continue;
      }
      try {
        thread.join();
      } catch (const std::system_error& e) {
        LOG(ERROR) << "Could not join thread in pool " << name_ << ": " << e.what();
      }
    }
  }
  {
    MutexLock lock(&mutex_);
    while (retired_workers_ > 0) {
      exited_cv_.Wait(&lock);
    }
  }
  GetThreadPoolStatusPage()->UnregisterPool(this);
}

void ThreadPoolExecutor::WaitForThreadsToExit(int32_t timeout_s) {
  const int64_t deadline_s = GetClock()->GetSystemCoarseTimeS() + timeout_s;
  MutexLock lock(&mutex_);
  while (live_workers_ > 0 && GetClock()->GetSystemCoarseTimeS() < deadline_s) {
    exited_cv_.WaitForMilliseconds(&lock, int64_t{timeout_s} * 1000);
  }
}

void ThreadPoolExecutor::WaitForIdle() {
  // The calling worker is not idle while it waits: it would wait for itself.
  CHECK(current_worker_pool != this)
      << "WaitForIdle called from a task of pool " << name_ << ", which would never return";
  MutexLock lock(&mutex_);
  while (!queue_.empty() || idle_workers_ != live_workers_) {
    idle_cv_.Wait(&lock);
  }
}

bool ThreadPoolExecutor::EndIdleWorkers(std::chrono::milliseconds busy_wait) {
  CHECK(current_worker_pool != this)
      << "EndIdleWorkers called from a task of pool " << name_ << ", which would wait for itself";
  if (!on_demand_) {
    return GetLiveThreads() == 0;
  }
  {
    const auto busy_until = std::chrono::steady_clock::now() + busy_wait;
    MutexLock lock(&mutex_);
    ending_idle_ = true;
    work_cv_.NotifyAll();
    // A starting worker counts itself idle in its first step, and leaves
    // then too; so does a busy one whose task returns.
    for (;;) {
      const auto busy_left = std::chrono::ceil<std::chrono::milliseconds>(
          busy_until - std::chrono::steady_clock::now());
      if (idle_workers_ > 0 || starting_workers_ > 0) {
        exited_cv_.Wait(&lock);
      } else if (live_workers_ > 0 && busy_left.count() > 0) {
        exited_cv_.WaitForMilliseconds(&lock, busy_left.count());
      } else {
        break;
      }
    }
    ending_idle_ = false;
  }
  // An ended worker has given its slot up and returns at once; until it is
  // joined its thread may still exist.  A slot claimed again meanwhile is
  // its new worker's, and LaunchWorker joins the old thread itself.
  MutexLock threads_lock(&threads_mutex_);
  for (size_t index = 0; index < threads_.size(); ++index) {
    bool slot_free;
    {
      MutexLock lock(&mutex_);
      slot_free = !slot_live_[index];
    }
    if (slot_free && threads_[index].joinable()) {
      threads_[index].join();
    }
  }
  return GetLiveThreads() == 0;
}

int32_t ThreadPoolExecutor::GetLiveThreads() {
  MutexLock lock(&mutex_);
  return live_workers_;
}

bool ThreadPoolExecutor::IsShutdown() {
  MutexLock lock(&mutex_);
  return shutdown_called_;
}

size_t ThreadPoolExecutor::GetQueueLength() {
  MutexLock lock(&mutex_);
  return queue_.size();
}

void ThreadPoolExecutor::RespawnWorker(int32_t index) { RespawnWorkerOf(index, std::nullopt); }

bool ThreadPoolExecutor::ReplaceCallingWorker() {
  if (current_worker_pool != this) return false;
  return RespawnWorkerOf(current_worker_index, current_worker_generation);
}

bool ThreadPoolExecutor::RespawnWorkerOf(int32_t index, std::optional<uint64_t> stuck_generation) {
  MutexLock threads_lock(&threads_mutex_);
  CHECK(index >= 0 && index < num_threads_) << "no worker " << index << " in pool " << name_;
  uint64_t generation;
  {
    MutexLock lock(&mutex_);
    if (running_[index].worker_index < 0) {
      // The task ended meanwhile (or the worker never had one): the worker
      // is not stuck, and a second thread would make the slot count twice.
      return false;
    }
    // A thread replaced before no longer owns the slot: replacing again
    // would retire its successor.
    if (stuck_generation.has_value() && generation_[index] != *stuck_generation) return false;
    // The running thread finds its generation gone when its task returns
    // and leaves without counting itself idle again.
    generation = ++generation_[index];
    ++retired_workers_;
  }
  internal::executor_respawned_workers->IncrementBy(metrics_->key, 1);
  threads_[index].detach();
  threads_[index] =
      CreateThread([this, index, generation] { WorkerLoop(index, generation, false); });
  return true;
}

std::vector<ThreadPoolExecutor::Task> ThreadPoolExecutor::GetTaskSnapshot() {
  std::vector<Task> tasks;
  MutexLock lock(&mutex_);
  for (const Task& task : running_) {
    if (task.worker_index >= 0) {
      tasks.push_back(task);
    }
  }
  for (const Task& task : queue_) {
    tasks.push_back(Task{task.name, task.enqueue_time_ns, 0, -1, nullptr});
  }
  return tasks;
}

Executor* ReplaceablePool::Get() {
  if (Executor* replacement = replacement_.load()) return replacement;
  std::call_once(made_, [this] { pool_ = NewProcessWidePool(name_, threads_()); });
  return pool_;
}

void ReplaceablePool::Replace(Executor* executor) {
  CHECK(replacement_.exchange(executor) == nullptr) << "The pool " << name_ << " is replaced already";
}

int32_t PoolThreadCount(const GlobalConstant<int32_t>& tunable, int32_t least) {
  const int32_t asked = tunable.Get();
  if (asked < least) {
    LOG(WARNING) << tunable.GetName() << " is " << asked << ", too few for its pool to work; using "
                 << least;
    return least;
  }
  if (asked > kMaxPoolThreads) {
    LOG(WARNING) << tunable.GetName() << " is " << asked << ", more than a pool may have; using "
                 << kMaxPoolThreads;
    return kMaxPoolThreads;
  }
  return asked;
}

ThreadPoolExecutor* NewProcessWidePool(const std::string& name, int32_t max_threads) {
  const int64_t idle_exit_s = std::max<int32_t>(internal::thread_pool_idle_exit_s.Get(), 0);
  return new ThreadPoolExecutor(name, max_threads,
                                ThreadPoolExecutor::OnDemandWorkers{std::chrono::seconds(idle_exit_s)});
}

ThreadPoolExecutor* GetBuiltinDefaultExecutor() {
  static ThreadPoolExecutor pool("default", PoolThreadCount(internal::threads_default));
  return &pool;
}

Executor* GetDefaultExecutor() { return GetBuiltinDefaultExecutor(); }

}  // namespace velmora
