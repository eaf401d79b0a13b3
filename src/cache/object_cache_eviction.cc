// Eviction and the periodic clean-up of ObjectCacheIO: which object leaves
// a cache that is over its share of the memory budget, and the timer that
// drops idle objects.
#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/scope_exit.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_note_filter.h"
#include "threads/timer.h"
#include "threads/timer_period.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

GlobalConstant<int64_t> g_cache_cleanup_interval_s("cache-cleanup-interval-s", 5, "Interval to cleanup object cache");
GlobalConstant<int64_t> g_evict_prefetched_data_timeout_s("evict-prefetched-data-timeout-s", 60,
                                                          "Interval to cleanup object cache");
// Also read by the cache's write path.
GlobalConstant<int32_t> g_cache_cleanup_dirty_data_timeout_s(
    "cache-cleanup-dirty-data-timeout-s", 5, "Time after which dirty cached data is written back automatically");

constexpr int64_t kEvictionNsPerMs = 1000 * 1000;
constexpr int64_t kEvictionNsPerS = 1000 * kEvictionNsPerMs;

CounterMetric g_allocation_wait(
    "/client/cache/allocation_wait",
    "Number of times an object allocation had to wait because it could not evict any objects",
    {new MetricUpperLimit(kLogLevel_INFO, 0)});
CounterMetric g_evict_object("/client/cache/evict_object", "Number of object evictions");
CounterMetric g_evict_nothing_found("/client/cache/evict_nothing_found",
                                    "Number of object evictions that did not find an object to evict",
                                    {new MetricUpperLimit(kLogLevel_WARNING, 0)});
CounterMetric g_evict_unused_object("/client/cache/evict_unused_object", "Number of unused object evictions");
LatencyHistogramMetric g_evict_for_object_allocation(
    "/client/cache/evict_for_object_allocation", "Delay observed in object allocation",
    {new MetricUpperLimit(kLogLevel_INFO, 500 * kEvictionNsPerMs),
     new MetricUpperLimit(kLogLevel_WARNING, 10 * kEvictionNsPerS),
     new MetricUpperLimit(kLogLevel_ERROR, 60 * kEvictionNsPerS)});
CounterMetric g_evict_chose_dirty_object("/client/cache/evict_chose_dirty_object",
                                         "Number of evicts that chose a dirty object");
CounterMetric g_evict_chose_clean_object("/client/cache/evict_chose_clean_object",
                                         "Number of evicts that chose a clean object");
CounterMetric g_evict_chose_prefetched_discarded_object(
    "/client/cache/evict_chose_prefetched_discarded_object",
    "Number of evicts that chose an object that was prefetched and then later discarded as the read stream "
    "moved forward.");
CounterMetric g_eviction_failed("/client/cache/eviction_failed",
                                "Number of times eviction failed because object was modified",
                                {new MetricUpperLimit(kLogLevel_INFO, 0)});

bool IsSkippedVictim(const std::vector<obj_t>* skipped, obj_t object_no) {
  return skipped != nullptr && std::find(skipped->begin(), skipped->end(), object_no) != skipped->end();
}

}  // namespace

int32_t ObjectCacheIO::DirtyDataTimeoutS() { return g_cache_cleanup_dirty_data_timeout_s.Get(); }

int64_t ObjectCacheIO::IdleTimeoutNs(const CachedObject* object) {
  return (object->prefetched_unused() ? g_evict_prefetched_data_timeout_s.Get() : g_cache_cleanup_interval_s.Get()) *
         kEvictionNsPerS;
}

bool ObjectCacheIO::KeepInCache(CachedObject* object, int64_t now_ns) {
  if (object->IsReferencedByOthers() || object->is_pinned()) return true;
  if (object->HasOnlyExpiredPrefetchOperations()) return false;
  return std::max<int64_t>(0, now_ns - object->last_access_ns()) <= IdleTimeoutNs(object);
}

obj_t ObjectCacheIO::FirstEvictableObject(int64_t now_ns, const std::vector<obj_t>* skipped) {
  for (const auto& [object_no, object] : cache_) {
    if (IsSkippedVictim(skipped, object_no) || object->is_dirty() || KeepInCache(object, now_ns)) continue;
    return object_no >= 0 ? object_no : -1;
  }
  return -1;
}

obj_t ObjectCacheIO::ChooseObjectToEvict(bool clean_only, const std::vector<obj_t>* skipped) {
  obj_t clean = -1;
  int64_t clean_access_ns = 0;
  obj_t dirty = -1;
  int64_t dirty_access_ns = 0;
  auto consider = [](obj_t object_no, int64_t access_ns, obj_t* candidate, int64_t* candidate_access_ns) {
    if (*candidate < 0 || access_ns < *candidate_access_ns) {
      *candidate = object_no;
      *candidate_access_ns = access_ns;
    }
  };
  for (const auto& [object_no, object] : cache_) {
    const int64_t access_ns = object->last_access_ns();
    if (access_ns == 0 || object->is_pinned() || IsSkippedVictim(skipped, object_no)) continue;
    if (object->refcount()->GetReferences() <= 1) {
      if (object->HasOnlyExpiredPrefetchOperations()) {
        g_evict_chose_prefetched_discarded_object.Increment();
        return object_no;
      }
      if (object->is_dirty()) {
        consider(object_no, access_ns, &dirty, &dirty_access_ns);
      } else {
        consider(object_no, access_ns, &clean, &clean_access_ns);
      }
    } else if (!clean_only && object->refcount()->GetReferences() <= 2 && object->IsOnlyReferencedByWriteBack()) {
      consider(object_no, access_ns, &dirty, &dirty_access_ns);
    }
  }
  if (clean >= 0) {
    g_evict_chose_clean_object.Increment();
    return clean;
  }
  if (dirty < 0 || clean_only) return -1;
  g_evict_chose_dirty_object.Increment();
  return dirty;
}

bool ObjectCacheIO::WriteBackVictim(CachedObject* object) {
  if (is_ec_file_ || !object->is_dirty()) return true;
  try {
    MutexLock object_lock(object->mutex());
    if (object->WriteBackUnmutexed(&object_lock, {.direct = config_->enable_direct_writebacks()})) {
      cache_metrics::evict_dirty_object.Increment();
    }
    return true;
  } catch (const VelmoraException& error) {
    // Not this caller's failure: the object stays dirty for a later
    // write-back (whose caller learns of it) and another victim is taken.
    LOG(WARNING) << "Cannot write back object " << object->object_no() << " of file " << global_file_id_
                 << " to evict it: " << error.what();
    g_eviction_failed.Increment();
    return false;
  }
}

bool ObjectCacheIO::EvictOneObject(bool wait) {
  g_evict_object.Increment();
  // Victims that could not be dropped in this eviction (their write-back
  // failed or they are dirty): another one is chosen instead of spinning
  // on them.
  std::vector<obj_t> skipped;
  for (;;) {
    obj_t victim = -1;
    VictimOutcome outcome;
    {
      MutexLock lock(&cache_mutex_, /*try_only=*/!wait);
      victim = FirstEvictableObject(GetClock()->GetSteadyTimeNs(), &skipped);
      if (victim < 0) victim = ChooseObjectToEvict(!wait, &skipped);
      if (victim < 0) {
        g_evict_nothing_found.Increment();
        return false;
      }
      outcome = EvictVictim(victim, wait, &skipped);
    }
    if (outcome == VictimOutcome::kStays) return false;
    if (outcome == VictimOutcome::kDropped) {
      if (evict_notification_cb_) evict_notification_cb_(victim);
      return true;
    }
  }
}

ObjectCacheIO::VictimOutcome ObjectCacheIO::EvictVictim(obj_t victim, bool wait, std::vector<obj_t>* skipped) {
  auto it = cache_.find(victim);
  if (it == cache_.end() || it->second->is_pinned()) return VictimOutcome::kStays;
  CachedObject* object = it->second;
  if (!is_ec_file_ && (object->is_dirty() || object->IsReferencedByOthers())) {
    // The write-back, and the wait for one in flight, hold a use of the
    // victim instead of the stripe's mutex.  Meanwhile the victim may have
    // been taken into use or have left: it is passed over then, never
    // waited for.
    const uint64_t incarnation = object->incarnation();
    object->refcount()->Increase();
    bool written_back = false;
    {
      CacheMutexReleased released(this);
      written_back = WriteBackVictim(object);
      object->refcount()->Decrease();
    }
    it = cache_.find(victim);
    if (written_back && it != cache_.end() && it->second->incarnation() == incarnation &&
        !it->second->IsReferencedByOthers() && !it->second->is_pinned()) {
      if (DropIfClean(&it, {.wait = wait})) return VictimOutcome::kDropped;
      g_eviction_failed.Increment();
    }
    skipped->push_back(victim);
    return VictimOutcome::kSkipped;
  }
  if (WriteBackVictim(object)) {
    if (DropIfClean(&it, {.wait = wait})) return VictimOutcome::kDropped;
    g_eviction_failed.Increment();
  }
  skipped->push_back(victim);
  return VictimOutcome::kSkipped;
}

void ObjectCacheIO::EvictObject(obj_t object_no) {
  CHECK(!is_ec_file_);
  {
    // The stripe's I/O shared, as every user of an object holds it: the
    // write-back below runs without `cache_mutex_`, and a whole-stripe drop
    // (a discard, a close) must not delete the object meanwhile.
    ReaderLock io(&io_mutex_);
    MutexLock lock(&cache_mutex_);
    auto it = cache_.find(object_no);
    if (it == cache_.end()) return;
    // No cached operation runs on the object (the bypass switch sees to
    // that); the write-back, and the wait for one in flight, hold a use of
    // it instead of the stripe's mutex.  A failure raises with the object
    // still cached.
    CachedObject* object = it->second;
    const uint64_t incarnation = object->incarnation();
    object->refcount()->Increase();
    {
      CacheMutexReleased released(this);
      ScopeExit use_release([object] { object->refcount()->Decrease(); });
      object->WriteBack({.direct = config_->enable_direct_writebacks()});
    }
    it = cache_.find(object_no);
    if (it != cache_.end() && it->second->incarnation() == incarnation) {
      const bool dropped = DropIfClean(&it, {.wait = true});
      CHECK(dropped == true);
    }
  }
  if (evict_notification_cb_) evict_notification_cb_(object_no);
}

void ObjectCacheIO::EvictToBudget(bool wait) {
  TraceSpan span("ObjectCacheIO::EvictForObjectAllocation::begin", "ObjectCacheIO::EvictForObjectAllocation::end");
  LatencyHistogramMetric::ScopeTimer timer(&g_evict_for_object_allocation);
  const int64_t budget = std::max<int64_t>(0, allocator_->GetCurrentMaxCacheSizeBytes());
  while (current_cache_size_allocated_bytes_.load() > budget) {
    if (!EvictOneObject(wait)) return;
  }
}

bool ObjectCacheIO::IsAnyObjectInUse() {
  MutexLock lock(&cache_mutex_);
  for (const auto& [object_no, object] : cache_) {
    if (object->IsReferencedByOthers()) return true;
  }
  return false;
}

void ObjectCacheIO::EvictForObjectAllocation(int32_t count, bool wait) {
  TraceSpan span("ObjectCacheIO::EvictForObjectAllocation::begin", "ObjectCacheIO::EvictForObjectAllocation::end");
  LatencyHistogramMetric::ScopeTimer timer(&g_evict_for_object_allocation);
  const int64_t budget = allocator_->GetCurrentMaxCacheSizeBytes();
  int64_t allocated = current_cache_size_allocated_bytes_.load();
  if (allocated <= 0 || budget >= allocated + count * object_size_) return;
  do {
    const bool evicted = EvictOneObject(wait);
    if (!evicted && count == 0) return;
    allocated = current_cache_size_allocated_bytes_.load();
    if (!evicted) {
      // Nothing can leave now.  Only a user of an object can change that;
      // without one the new object is created over budget, which the
      // allocator allows, instead of waiting forever.
      if (!IsAnyObjectInUse()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      g_allocation_wait.Increment();
    }
    if (allocated <= 0) return;
  } while (budget < allocated + count * object_size_);
}

bool ObjectCacheIO::EvictForPrefetch() {
  const int64_t budget = allocator_->GetCurrentMaxCacheSizeBytes();
  if (current_cache_size_allocated_bytes_.load() <= 0) return true;
  std::vector<obj_t> skipped;
  while (budget < current_cache_size_allocated_bytes_.load() + object_size_) {
    g_evict_object.Increment();
    obj_t victim = -1;
    VictimOutcome outcome;
    {
      MutexLock lock(&cache_mutex_);
      victim = FirstEvictableObject(GetClock()->GetSteadyTimeNs(), &skipped);
      if (victim < 0) {
        g_evict_nothing_found.Increment();
        return false;
      }
      outcome = EvictVictim(victim, true, &skipped);
    }
    if (outcome == VictimOutcome::kStays) return false;
    if (outcome == VictimOutcome::kDropped && evict_notification_cb_) evict_notification_cb_(victim);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The periodic clean-up

void ObjectCacheIO::StartEvictionTimer() {
  const int64_t interval_s = g_cache_cleanup_interval_s.Get();
  if (config_->GetEffectiveDirectIo() || interval_s == 0) return;
  const std::weak_ptr<ObjectCacheIO> self = weak_from_this();
  eviction_timer_.ArmUnlessArmed(
      "ObjectCacheIO::PerformPeriodicEviction",
      [self] {
        // A cache that is gone has cancelled its timer; a run that raced
        // with that finds nothing to do.
        if (const std::shared_ptr<ObjectCacheIO> cache = self.lock()) cache->PerformPeriodicEviction();
      },
      TimerPeriodFromSecondsMs(g_cache_cleanup_interval_s));
}

void ObjectCacheIO::PerformPeriodicEviction() {
  try {
    RemoveIdleBypassSwitchers();
    PeriodicEvictionPass();
    if (!config_->GetEffectiveDirectIo()) {
      // A victim's write-back runs without `cache_mutex_`, under a use of
      // the victim: the stripe's I/O is held shared for it, as by every
      // other user of an object, so that a whole-stripe drop waits.  Never
      // waited for on the timer's thread: a busy stripe is tried next time.
      ReaderLock io(&io_mutex_, /*try_only=*/true);
      EvictToBudget(false);
    }
    MutexLock lock(&cache_mutex_, /*try_only=*/true);
    if (cache_.empty()) {
      // The next object starts a new timer.
      eviction_timer_.LetGo();
      return;
    }
  } catch (const MutexNotAcquiredException&) {
    // Busy: the next run tries again.
  } catch (const VelmoraException& error) {
    LOG(ERROR) << "Unexpected error during cache clean up of file " << global_file_id_ << ": " << error.what();
  }
  eviction_timer_.Rearm(TimerPeriodFromSecondsMs(g_cache_cleanup_interval_s));
}

void ObjectCacheIO::PeriodicEvictionPass() {
  // The objects that left are told after `cache_mutex_` is released, also
  // when a busy object ended the pass.
  std::vector<obj_t> dropped;
  std::exception_ptr busy;
  {
    MutexLock lock(&cache_mutex_, /*try_only=*/true);
    try {
      PeriodicEvictionWalk(&dropped);
    } catch (const MutexNotAcquiredException&) {
      busy = std::current_exception();
    }
  }
  if (evict_notification_cb_) {
    for (const obj_t object_no : dropped) evict_notification_cb_(object_no);
  }
  if (busy) std::rethrow_exception(busy);
}

void ObjectCacheIO::PeriodicEvictionWalk(std::vector<obj_t>* dropped) {
  const int64_t now_ns = GetClock()->GetSteadyTimeNs();
  for (auto it = cache_.begin(); it != cache_.end();) {
    CachedObject* object = it->second;
    if (object->IsReferencedByOthers() || object->is_pinned()) {
      ++it;
      continue;
    }
    if (!object->HasOnlyExpiredPrefetchOperations() &&
        std::max<int64_t>(0, now_ns - object->last_access_ns()) <= IdleTimeoutNs(object)) {
      ++it;
      continue;
    }
    g_evict_unused_object.Increment();
    const obj_t object_no = it->first;
    if (std::max<int64_t>(0, now_ns - object->last_access_ns()) >
            int64_t{g_cache_cleanup_dirty_data_timeout_s.Get()} * kEvictionNsPerS &&
        config_->async_writeback_enabled() && object->is_dirty() && !object->IsReferencedByOthers()) {
      // Old dirty data goes out in the background; the object leaves at a
      // later run once clean.
      object->TryStartAsyncWriteback();
      ++it;
      continue;
    }
    // A dirty object stays until its write-back; a busy one ends the pass.
    if (DropIfClean(&it, {})) dropped->push_back(object_no);
  }
}

// ---------------------------------------------------------------------------
// Drops of whole caches and of erasure-coding objects

bool ObjectCacheIO::DropForceByNumber(obj_t object_no) {
  MutexLock lock(&cache_mutex_);
  auto it = cache_.find(object_no);
  if (it == cache_.end()) return false;
  it->second->refcount()->Decrease();
  DropForce(&it);
  return true;
}

void ObjectCacheIO::DropAllObjects() {
  direct_ops_in_flight_->WaitForNoReferences();
  DropObjectsOnClose();
  // What is still dirty now (a write-back that failed, a frozen file's
  // data no overlay took) has no later chance: nobody flushes a closed
  // file.  It is discarded with an error, never left for the destructor.
  DiscardUnwrittenDataOnClose();
  CancelEvictionTimer();
}

void ObjectCacheIO::ReleaseEcObject(obj_t object_no, CachedObject* object, int32_t mode) {
  if (mode == kReleaseEcObjectDiscard || object->UpdateDirtyFlag()) {
    // Its dirty data is discarded.
    DropForceByNumber(object_no);
  } else {
    object->Unpin();
    object->refcount()->Decrease();
    if (mode == kReleaseEcObjectDropIfClean) {
      try {
        MutexLock lock(&cache_mutex_);
        auto it = cache_.find(object_no);
        if (it != cache_.end()) DropIfClean(&it, {});
      } catch (const MutexNotAcquiredException&) {
        // Busy: it stays, as any clean object may.
      }
    }
  }
  try {
    EvictToBudget(false);
  } catch (const MutexNotAcquiredException&) {
  }
}

int32_t ObjectCacheIO::GetNumberOfCachedObjects() {
  MutexLock lock(&cache_mutex_);
  return static_cast<int32_t>(cache_.size());
}

int64_t ObjectCacheIO::GetCachedBytes() {
  MutexLock lock(&cache_mutex_);
  return object_size_ * static_cast<int64_t>(cache_.size());
}

}  // namespace velmora
