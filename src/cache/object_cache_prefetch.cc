// The prefetch side of ObjectCacheIO: synchronous whole-object prefetches
// and the queue that reads the pieces of tracked prefetch operations within
// the cache's share of the memory budget.
//
// Queue records are read in queue order, each by one task.  A task takes
// the front record (marks it as its own) under prefetch_mutex_, then waits
// for direct operations on the object and for memory without that mutex;
// other tasks wait for such a record instead of passing it, so a record
// that got no memory stays ahead of every later one.  The task that took it
// either removes it from the queue when it has the object, or gives it back
// when there is no room (and the queue pauses for 5 ms).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/access_pattern.h"
#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/range.h"
#include "base/scope_exit.h"
#include "cache/cached_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "metrics/counter_metrics.h"
#include "tasks/task_group.h"
#include "threads/rpc_mode.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

GlobalConstant<int32_t> g_prefetch_threads("threads.prefetch", 192, "Number of threads for the prefetch executor");

CounterMetric g_prefetch_operations("/client/cache/prefetch_operations", "Number of prefetch operations");

// After a task found no memory for an object, the queue rests this long.
constexpr int64_t kPrefetchQueuePauseNs = 5 * 1000 * 1000;

constexpr const char* kPrefetchQueueTaskName = "ObjectCacheIO::HandlePrefetchQueue (from StartAsyncPrefetch)";

std::atomic<Executor*> g_prefetch_executor_override{nullptr};

}  // namespace

struct ObjectCacheIO::QueuedPrefetch {
  explicit QueuedPrefetch(PrefetchOperation::Range handle) : range(std::move(handle)) {}

  PrefetchOperation::Range range;
  // A task took the record and is getting its object.
  bool taken = false;
};

Executor* PrefetchExecutor() {
  if (Executor* executor = g_prefetch_executor_override.load()) return executor;
  // Never destroyed: prefetch tasks may still be queued while the process
  // exits.
  static auto* const pool = new ThreadPoolExecutor("prefetch", PoolThreadCount(g_prefetch_threads));
  return pool;
}

ScopedPrefetchExecutor::ScopedPrefetchExecutor(Executor* executor) {
  CHECK(g_prefetch_executor_override.exchange(executor) == nullptr) << "nested ScopedPrefetchExecutor";
}

ScopedPrefetchExecutor::~ScopedPrefetchExecutor() { g_prefetch_executor_override.store(nullptr); }

// ---------------------------------------------------------------------------
// Synchronous prefetch

int64_t ObjectCacheIO::Prefetch(obj_t object_no) {
  TraceSpan span("ObjectCacheIO::Prefetch::begin", "ObjectCacheIO::Prefetch::end");
  StartCachedOperation(object_no);
  ScopeExit operation_end([this, object_no] { EndCachedOperation(object_no); });
  ReaderLock io_lock(&io_mutex_);
  CachedObject* object =
      is_ec_file_ ? GetOrCreateEcObject(object_no, false, object_size_, false, false, false, std::nullopt,
                                        AccessPattern::Sequential)
                  : GetOrCreateObject(object_no, 0, object_size_, false, false, false, std::nullopt,
                                      AccessPattern::Sequential);
  ScopeExit use_release([object] { object->refcount()->Decrease(); });
  CHECK(object->allocated_memory() == object_size_) << global_file_id_ << " " << object->allocated_memory();
  return PrefetchObject(object, PrefetchOperation::Range());
}

int64_t ObjectCacheIO::PrefetchObject(CachedObject* object, PrefetchOperation::Range record) {
  g_prefetch_operations.Increment();
  record.SetSent();
  int64_t bytes_read;
  try {
    bytes_read = object->Read(0, object_size_, nullptr, true, nullptr);
  } catch (const VelmoraException& error) {
    record.Fail(error.what());
    throw;
  }
  if (!record.IsValid()) return bytes_read;
  record.SetDone();
  object->AttachPrefetchOperation(std::move(record));
  return bytes_read;
}

// ---------------------------------------------------------------------------
// The queue

void ObjectCacheIO::QueuePrefetch(PrefetchOperation::Range range) {
  const Range& relative = range.GetRelativeRange();
  for (int64_t position = relative.Begin(); position < relative.End(); position += object_size_) {
    auto piece = range.ForSubRange(Range(position, object_size_));
    if (!piece.has_value()) {
      range.Fail(piece.error());
      return;
    }
    StartAsyncPrefetch(std::move(*piece));
  }
}

void ObjectCacheIO::StartAsyncPrefetch(PrefetchOperation::Range record) {
  MutexLock lock(&prefetch_mutex_);
  record.SetQueued();
  prefetch_queue_.push_back(std::make_shared<QueuedPrefetch>(std::move(record)));
  queued_prefetches_.fetch_add(1);
  AddPrefetchQueueTask();
}

void ObjectCacheIO::AddPrefetchQueueTask() {
  if (prefetch_tasks_ == nullptr) prefetch_tasks_ = std::make_unique<TaskGroup>(PrefetchExecutor(), nullptr);
  prefetch_tasks_->Add(kPrefetchQueueTaskName, [this] { HandlePrefetchQueue(); });
}

void ObjectCacheIO::AnalyseAndMaybeStartHandlePrefetchQueue() {
  MutexLock lock(&prefetch_mutex_);
  if (prefetch_queue_.empty()) return;
  const int64_t allocated = current_cache_size_allocated_bytes_.load();
  if (allocated > 0 && allocated + object_size_ > allocator_->GetCurrentMaxCacheSizeBytes()) return;
  if (queued_prefetches_.load() < static_cast<int64_t>(prefetch_queue_.size())) {
    queued_prefetches_.fetch_add(1);
    AddPrefetchQueueTask();
  }
}

int64_t ObjectCacheIO::prefetch_queue_length() {
  MutexLock lock(&prefetch_mutex_);
  return static_cast<int64_t>(prefetch_queue_.size());
}

bool ObjectCacheIO::prefetch_queue_front_taken() {
  MutexLock lock(&prefetch_mutex_);
  return !prefetch_queue_.empty() && prefetch_queue_.front()->taken;
}

int32_t ObjectCacheIO::prefetch_tasks_waiting_for_front() {
  MutexLock lock(&prefetch_mutex_);
  return prefetch_front_waiters_;
}

void ObjectCacheIO::HandlePrefetchQueue() {
  // Background reads make one attempt: a failed prefetch costs nothing but
  // the later read's own fetch.
  ScopedRpcRetryMode retry_mode(kNever, true);
  int64_t handled = 0;
  // Every task gives back its one count of queued_prefetches_, at its first
  // read or when it ends without one.
  bool counted_off = false;
  auto count_off = [&] {
    if (!counted_off) queued_prefetches_.fetch_sub(1);
    counted_off = true;
  };
  for (;;) {
    std::shared_ptr<QueuedPrefetch> record;
    {
      MutexLock lock(&prefetch_mutex_);
      for (;;) {
        if (GetClock()->GetSteadyTimeNs() - last_prefetch_queue_run_ns_ < kPrefetchQueuePauseNs) break;
        while (!prefetch_queue_.empty() && !prefetch_queue_.front()->taken &&
               prefetch_queue_.front()->range.IsExpired()) {
          prefetch_queue_.pop_front();
        }
        if (prefetch_queue_.empty()) break;
        if (!prefetch_queue_.front()->taken) {
          record = prefetch_queue_.front();
          record->taken = true;
          break;
        }
        // Another task holds the front record: it is read first.
        ++prefetch_front_waiters_;
        prefetch_queue_cv_.Wait(&lock);
        --prefetch_front_waiters_;
      }
    }
    if (record == nullptr) break;

    // Direct operations on the object are waited for before io_mutex_ is
    // taken: Sync raises its barrier against them before it takes io_mutex_
    // exclusively, so the other order could wait for each other forever.
    const obj_t object_no = record->range.GetRelativeRange().Begin() / object_size_;
    StartCachedOperation(object_no);
    ScopeExit operation_end([this, object_no] { EndCachedOperation(object_no); });
    ReaderLock io_lock(&io_mutex_);
    CachedObject* object = nullptr;
    try {
      object = GetOrCreateForPrefetch(object_no);
    } catch (const VelmoraException& error) {
      LOG(WARNING) << "Exception caught during prefetch: " << error.what();
    }
    bool still_queued = false;
    {
      MutexLock lock(&prefetch_mutex_);
      still_queued = !prefetch_queue_.empty() && prefetch_queue_.front() == record;
      if (object == nullptr) {
        // No room: the record stays first and the queue rests.
        last_prefetch_queue_run_ns_ = GetClock()->GetSteadyTimeNs();
        record->taken = false;
      } else if (still_queued) {
        prefetch_queue_.pop_front();
      }
      prefetch_queue_cv_.NotifyAll();
    }
    if (object == nullptr) break;
    if (!still_queued) {
      // The cache is being destroyed and emptied its queue: the object this
      // task made must not outlive it.
      MutexLock lock(&cache_mutex_);
      auto it = cache_.find(object_no);
      if (it == cache_.end() || it->second != object || !DropIfClean(&it, false, true, true)) {
        object->refcount()->Decrease();
      }
      break;
    }
    if (handled == 0) count_off();
    if (!record->range.IsExpired()) {
      CHECK(object_no == record->range.GetRelativeRange().Begin() / object_size_) << object_no;
      try {
        PrefetchObject(object, std::move(record->range));
      } catch (const VelmoraException& error) {
        LOG(WARNING) << "Exception caught during prefetch: " << error.what();
      }
    }
    object->refcount()->Decrease();
    ++handled;
  }
  count_off();
}

CachedObject* ObjectCacheIO::GetOrCreateForPrefetch(obj_t object_no) {
  bool cached;
  {
    MutexLock lock(&cache_mutex_);
    cached = cache_.count(object_no) > 0;
  }
  if (!cached && !EvictForPrefetch()) return nullptr;
  CachedObject* object;
  {
    MutexLock lock(&cache_mutex_);
    object = GetOrCreateUnmutexed(object_no, false, false, std::nullopt, AccessPattern::Sequential);
  }
  current_cache_size_allocated_bytes_.fetch_add(object->AllocateMemoryForRange(0, object_size_));
  return object;
}

}  // namespace velmora
