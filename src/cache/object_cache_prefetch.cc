// The prefetch side of ObjectCacheIO: synchronous whole-object prefetches
// and the body of the prefetch queue's tasks (PrefetchQueue), which read the
// pieces of tracked prefetch operations within the cache's share of the
// memory budget.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/access_pattern.h"
#include "base/exceptions.h"
#include "base/range.h"
#include "base/scope_exit.h"
#include "cache/cached_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "metrics/counter_metrics.h"
#include "threads/rpc_mode.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

CounterMetric g_prefetch_operations("/client/cache/prefetch_operations", "Number of prefetch operations");

}  // namespace

// ---------------------------------------------------------------------------
// Synchronous prefetch

int64_t ObjectCacheIO::Prefetch(obj_t object_no) { return *PrefetchWholeObject(object_no, std::nullopt); }

std::optional<int64_t> ObjectCacheIO::PrefetchAskedAt(obj_t object_no, PrefetchStamp asked_at) {
  return PrefetchWholeObject(object_no, asked_at);
}

bool ObjectCacheIO::ReadWholeAndDroppedSince(obj_t object_no, PrefetchStamp asked_at) {
  const ReadWholeDrop& slot = read_whole_drop_slots_[static_cast<uint64_t>(object_no) % kReadWholeDropSlots];
  return slot.object_no == object_no && slot.drop > asked_at;
}

std::optional<int64_t> ObjectCacheIO::PrefetchWholeObject(obj_t object_no,
                                                          std::optional<PrefetchStamp> asked_at) {
  TraceSpan span("ObjectCacheIO::Prefetch::begin", "ObjectCacheIO::Prefetch::end");
  StartCachedOperation(object_no);
  ScopeExit operation_end([this, object_no] { EndCachedOperation(object_no); });
  ReaderLock io_lock(&io_mutex_);
  if (asked_at.has_value()) {
    MutexLock lock(&cache_mutex_);
    if (!cache_.contains(object_no) && ReadWholeAndDroppedSince(object_no, *asked_at)) return std::nullopt;
  }
  CachedObject* object =
      is_ec_file_ ? GetOrCreateEcObject(object_no, object_size_, {}, std::nullopt,
                                        AccessPattern::Sequential)
                  : GetOrCreateObject(object_no, 0, object_size_, {}, std::nullopt,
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

void ObjectCacheIO::AnalyseAndMaybeStartHandlePrefetchQueue() {
  prefetch_queue_.MaybeAddTask([this] {
    const int64_t allocated = current_cache_size_allocated_bytes_.load();
    return allocated <= 0 || allocated + object_size_ <= allocator_->GetCurrentMaxCacheSizeBytes();
  });
}

void ObjectCacheIO::HandlePrefetchQueue() {
  // Background reads make one attempt: a failed prefetch costs nothing but
  // the later read's own fetch.
  ScopedRpcRetryMode retry_mode(kNever, true);
  int64_t handled = 0;
  // Every task gives back its one count of pending tasks, at its first
  // read or when it ends without one.
  bool counted_off = false;
  auto count_off = [&] {
    if (!counted_off) prefetch_queue_.CountOffTask();
    counted_off = true;
  };
  for (;;) {
    const std::shared_ptr<PrefetchQueue::Record> record = prefetch_queue_.TakeFront();
    if (record == nullptr) break;

    // Direct operations on the object are waited for before io_mutex_ is
    // taken: Sync raises its barrier against them before it takes io_mutex_
    // exclusively, so the other order could wait for each other forever.
    const obj_t object_no = record->range.GetRelativeRange().Begin() / object_size_;
    StartCachedOperation(object_no);
    ScopeExit operation_end([this, object_no] { EndCachedOperation(object_no); });
    ReaderLock io_lock(&io_mutex_);
    bool fetched_by_its_read = false;
    {
      MutexLock lock(&cache_mutex_);
      fetched_by_its_read = !cache_.contains(object_no) && ReadWholeAndDroppedSince(object_no, record->asked_at);
    }
    if (fetched_by_its_read) {
      // Its read fetched the object and is done with it: the record leaves
      // the queue unread, and its piece, dropped with it, ends "evicted" as
      // a queued piece does that is never read: a success without a
      // latency, left out of its operation's average latency.
      prefetch_queue_.Settle(record, /*got_object=*/true);
      continue;
    }
    CachedObject* object = nullptr;
    try {
      object = GetOrCreateForPrefetch(object_no);
    } catch (const VelmoraException& error) {
      LOG(WARNING) << "Exception caught during prefetch: " << error.what();
    }
    const bool still_queued = prefetch_queue_.Settle(record, object != nullptr);
    if (object == nullptr) break;
    if (!still_queued) {
      // The cache is being destroyed and emptied its queue: the object this
      // task made must not outlive it.
      MutexLock lock(&cache_mutex_);
      auto it = cache_.find(object_no);
      if (it == cache_.end() || it->second != object || !DropIfClean(&it, {.wait = true, .holding_reference = true})) {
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
    object = GetOrCreateUnmutexed(object_no, {}, std::nullopt, AccessPattern::Sequential);
  }
  current_cache_size_allocated_bytes_.fetch_add(object->AllocateMemoryForRange(0, object_size_));
  return object;
}

}  // namespace velmora
