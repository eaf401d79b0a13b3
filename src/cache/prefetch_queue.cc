/*
 * Pairs a deque of prefetch records with tasks on a shared pool. Push adds one of each; the task
 * body takes a record with TakeFront, gets its object without the lock and reports through Settle,
 * which removes the record or starts a rest. The front record's `taken` flag and the condition
 * variable make tasks go one after another, and the pending count tells MaybeAddTask whether
 * records outnumber tasks.
 */
#include "cache/prefetch_queue.h"

#include <atomic>
#include <utility>

#include "base/global_constant.h"
#include "tasks/task_group.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

// After a task found no memory for an object, the queue rests this long.
constexpr int64_t kPrefetchQueuePauseNs = 5 * 1000 * 1000;
// A new queue does not rest.
constexpr int64_t kPrefetchQueueHeadStartNs = kPrefetchQueuePauseNs;

constexpr const char* kPrefetchQueueTaskName = "ObjectCacheIO::HandlePrefetchQueue (from StartAsyncPrefetch)";

GlobalConstant<int32_t> g_prefetch_threads("threads.prefetch", 192, "Number of threads for the prefetch executor");

constinit ReplaceablePool g_prefetch_pool("prefetch", [] { return PoolThreadCount(g_prefetch_threads); });

}  // namespace

Executor* PrefetchExecutor() { return g_prefetch_pool.Get(); }

ScopedPrefetchExecutor::ScopedPrefetchExecutor(Executor* executor) { g_prefetch_pool.Replace(executor); }

ScopedPrefetchExecutor::~ScopedPrefetchExecutor() { g_prefetch_pool.Restore(); }

PrefetchQueue::PrefetchQueue(ExecutorGetter executor, std::function<void()> task_body)
    : executor_(executor),
      task_body_(std::move(task_body)),
      last_pause_ns_(GetClock()->GetSteadyTimeNs() - kPrefetchQueueHeadStartNs) {}

PrefetchQueue::~PrefetchQueue() = default;

void PrefetchQueue::Push(PrefetchOperation::Range record, uint64_t asked_at) {
  MutexLock lock(&mutex_);
  // Done before a task can see the record, so that a handle dropped from the queue later ends
  // "evicted" and not "noop".
  record.SetQueued();
  records_.push_back(std::make_shared<Record>(std::move(record), asked_at));
  pending_tasks_.fetch_add(1);
  AddTask();
}

void PrefetchQueue::AddTask() {
  if (tasks_ == nullptr) tasks_ = std::make_unique<TaskGroup>(executor_(), nullptr);
  tasks_->Add(kPrefetchQueueTaskName, [this] { task_body_(); });
}

void PrefetchQueue::MaybeAddTask(FunctionRef<bool()> has_room) {
  MutexLock lock(&mutex_);
  if (records_.empty() || !has_room()) return;
  // With 3 records and 2 pending tasks one is added; with 3 and 3 none is.
  if (pending_tasks_.load() < static_cast<int64_t>(records_.size())) {
    pending_tasks_.fetch_add(1);
    AddTask();
  }
}

std::shared_ptr<PrefetchQueue::Record> PrefetchQueue::TakeFront() {
  MutexLock lock(&mutex_);
  for (;;) {
    if (GetClock()->GetSteadyTimeNs() - last_pause_ns_ < kPrefetchQueuePauseNs) return nullptr;
    // A taken record stays even when expired, because its task has yet to settle it.
    while (!records_.empty() && !records_.front()->taken && records_.front()->range.IsExpired()) {
      records_.pop_front();
    }
    if (records_.empty()) return nullptr;
    if (!records_.front()->taken) {
      records_.front()->taken = true;
      return records_.front();
    }
    // Another task holds the front record: it is read first.
    ++front_waiters_;
    // Waiting releases the mutex, so the loop checks everything again, including a rest that
    // Settle may just have started.
    front_given_up_.Wait(&lock);
    --front_waiters_;
  }
}

bool PrefetchQueue::Settle(const std::shared_ptr<Record>& record, bool got_object) {
  MutexLock lock(&mutex_);
  // A taken record stays at the front until it is settled, unless Shutdown cleared the queue; the
  // task's shared_ptr keeps it alive in that case.
  const bool still_queued = !records_.empty() && records_.front() == record;
  if (!got_object) {
    // No room: the record stays first and the queue rests.
    last_pause_ns_ = GetClock()->GetSteadyTimeNs();
    record->taken = false;
  } else if (still_queued) {
    records_.pop_front();
  }
  front_given_up_.NotifyAll();
  return still_queued;
}

void PrefetchQueue::Shutdown() {
  {
    // Each removed record's piece ends "evicted"; tasks waiting for the
    // front record find the queue empty and end.
    MutexLock lock(&mutex_);
    records_.clear();
    front_given_up_.NotifyAll();
  }
  // Joined without the mutex, since running tasks need it in TakeFront and Settle to finish.
  if (tasks_ != nullptr) tasks_->Join();
}

int64_t PrefetchQueue::length() {
  MutexLock lock(&mutex_);
  return static_cast<int64_t>(records_.size());
}

bool PrefetchQueue::front_taken() {
  MutexLock lock(&mutex_);
  return !records_.empty() && records_.front()->taken;
}

int32_t PrefetchQueue::tasks_waiting_for_front() {
  MutexLock lock(&mutex_);
  return front_waiters_;
}

}  // namespace velmora
