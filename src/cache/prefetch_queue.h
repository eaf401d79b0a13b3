#pragma once

// PrefetchQueue: the queue of one stripe's pending object prefetches and
// the tasks that read them on the prefetch pool.
//
// Records are read in queue order, each by one task.  A task takes the
// front record (marks it as its own, TakeFront), then gets the record's
// object without the queue's mutex; other tasks wait for such a record
// instead of passing it, so a record that got no memory stays ahead of
// every later one.  The task that took it either removes it when it has the
// object, or gives it back when there is no room, after which the queue
// rests for 5 ms (Settle).
//
// Ownership: owned by the stripe's object cache; the task body runs on the
// prefetch pool and refers to the cache, so the owner clears the queue and
// joins the tasks (Shutdown) before it goes.
//
// Thread safety: every call may run on any thread.  `mutex_` is the
// innermost lock: it is never held while the task body, a record's
// callbacks or any lock of the cache is taken; the cache calls in with
// `cache_mutex_` released.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "base/function_ref.h"
#include "base/thread_annotations.h"
#include "cache/prefetch_operation.h"
#include "threads/mutex.h"

namespace velmora {

class Executor;
class TaskGroup;

// The process-wide pool "prefetch" ("threads.prefetch" workers, made on
// first use): the prefetch queues of the object caches and the segments'
// prefetch tasks run on it.
Executor* PrefetchExecutor();
// Tests: prefetch work runs on `executor` (not owned) while this is in
// scope.  Not nested, and only while no prefetch runs.
class ScopedPrefetchExecutor {
 public:
  explicit ScopedPrefetchExecutor(Executor* executor);
  ~ScopedPrefetchExecutor();
  ScopedPrefetchExecutor(const ScopedPrefetchExecutor&) = delete;
  ScopedPrefetchExecutor& operator=(const ScopedPrefetchExecutor&) = delete;
};

class PrefetchQueue {
 public:
  // A pending prefetch of one object.
  struct Record {
    Record(PrefetchOperation::Range handle, uint64_t stamp) : range(std::move(handle)), asked_at(stamp) {}

    PrefetchOperation::Range range;
    // The owner's stamp when the record was queued (the object cache's
    // count of objects that reads took whole, ObjectCacheIO::PrefetchStamp).
    uint64_t asked_at = 0;
    // A task took the record and is getting its object (under the queue's
    // mutex).
    bool taken = false;
  };

  // The pool the tasks run on (asked at the first task; not owned).
  using ExecutorGetter = Executor* (*)();

  // `task_body` reads records until TakeFront returns none, and calls
  // CountOffTask once.
  PrefetchQueue(ExecutorGetter executor, std::function<void()> task_body);
  // The owner ran Shutdown: no task runs.
  ~PrefetchQueue();
  PrefetchQueue(const PrefetchQueue&) = delete;
  PrefetchQueue& operator=(const PrefetchQueue&) = delete;

  // Queues a record, stamped `asked_at`, and starts a task for it.
  void Push(PrefetchOperation::Range record, uint64_t asked_at) EXCLUDES(mutex_);
  // Starts one more task when records wait, `has_room()` (asked under the
  // queue's mutex) and fewer tasks are pending than records.
  void MaybeAddTask(FunctionRef<bool()> has_room) EXCLUDES(mutex_);
  // The record a task should read next, taken: null while the queue rests
  // or is empty.  Expired records at the front are dropped; while another
  // task holds the front record, this one waits for it.
  std::shared_ptr<Record> TakeFront() EXCLUDES(mutex_);
  // The task that took `record` got its object (`got_object`) or found no
  // room.  Returns whether the record was still queued (it leaves the queue
  // when the object came; without one it stays first and the queue rests).
  bool Settle(const std::shared_ptr<Record>& record, bool got_object) EXCLUDES(mutex_);
  // A task's one count of pending tasks, given back at its first read or
  // when it ends without one.
  void CountOffTask() { pending_tasks_.fetch_sub(1); }
  // Empties the queue (each removed record's piece ends "evicted"), wakes
  // the tasks waiting for the front record and joins every task.
  void Shutdown() EXCLUDES(mutex_);

  int64_t length() EXCLUDES(mutex_);
  bool front_taken() EXCLUDES(mutex_);
  int32_t tasks_waiting_for_front() EXCLUDES(mutex_);

 private:
  void AddTask() REQUIRES(mutex_);

  const ExecutorGetter executor_;
  const std::function<void()> task_body_;
  Mutex mutex_;
  std::deque<std::shared_ptr<Record>> records_ GUARDED_BY(mutex_);
  int64_t last_pause_ns_ GUARDED_BY(mutex_);
  // Woken when the front record is given up by the task that took it.
  ConditionVariable front_given_up_;
  int32_t front_waiters_ GUARDED_BY(mutex_) = 0;
  // Made with the first task (under `mutex_`); joined by Shutdown.
  std::unique_ptr<TaskGroup> tasks_;
  std::atomic<int64_t> pending_tasks_{0};
};

}  // namespace velmora
