// The write-back side of ObjectCacheIO: the dirty objects that turn into
// synchronous write-backs when there are too many (DirtyObjectLimit) or they
// are too old, and the deallocation of a range of one object.
#include <algorithm>
#include <exception>
#include <vector>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {
namespace {

GlobalConstant<int64_t> g_cache_max_writeback_delay_ms(
    "cache-max-writeback-delay-ms", 1000,
    "Maximum time that a writeback may be delayed after the last access of the object before creating backpressure "
    "and synchronously writing it back.");
constexpr int64_t kDirtyLimitNsPerMs = 1000 * 1000;

}  // namespace

void ObjectCacheIO::PruneDirtyObjects() {
  // Never waiting for a busy object: its flag as it stands can only err
  // towards dirty, which keeps the entry until a later look.
  for (auto it = dirty_objects_.begin(); it != dirty_objects_.end();) {
    const auto found = cache_.find(it->second);
    if (found == cache_.end() || !found->second->UpdateDirtyFlagUnlessBusy()) {
      it = dirty_objects_.erase(it);
    } else {
      ++it;
    }
  }
}

void ObjectCacheIO::WriteBackOldestDirtyObject() {
  const int64_t now_ns = GetClock()->GetSteadyTimeNs();
  const int64_t delay_ns = g_cache_max_writeback_delay_ms.Get() * kDirtyLimitNsPerMs;
  dirty_limit_.Check(now_ns, delay_ns);
  const int64_t max_dirty_objects = dirty_limit_.limit();
  if (static_cast<int64_t>(dirty_objects_.size()) >= max_dirty_objects) PruneDirtyObjects();

  auto chosen = dirty_objects_.end();
  bool chosen_is_old = false;
  for (auto it = dirty_objects_.begin(); it != dirty_objects_.end();) {
    const auto found = cache_.find(it->second);
    if (found == cache_.end() || !found->second->UpdateDirtyFlagUnlessBusy()) {
      it = dirty_objects_.erase(it);
      continue;
    }
    CachedObject* object = found->second;
    const bool old = now_ns - it->first > delay_ns;
    if (!old && static_cast<int64_t>(dirty_objects_.size()) < max_dirty_objects) return;
    if (object->refcount()->GetReferences() < 3 && object->IsOnlyReferencedByWriteBack()) {
      chosen = it;
      chosen_is_old = old;
      break;
    }
    // In use (or busy): let it go out in the background instead.
    object->TryStartAsyncWriteback();
    ++it;
  }
  if (chosen == dirty_objects_.end()) return;

  if (chosen_is_old) dirty_limit_.LowerForOldObject(static_cast<int64_t>(dirty_objects_.size()));
  const std::pair<int64_t, obj_t> entry = *chosen;
  dirty_objects_.erase(chosen);
  CachedObject* object = cache_.find(entry.second)->second;
  const uint64_t incarnation = object->incarnation();
  // The write-back, and the wait for one in flight, hold a use of the
  // object instead of the stripe's mutex; the use goes before the mutex is
  // taken again, after which the object may be gone.
  object->refcount()->Increase();
  bool written = false;
  std::exception_ptr failure;
  {
    CacheMutexReleased released(this);
    try {
      written = object->WriteBack({.direct = config_->enable_direct_writebacks()});
    } catch (...) {
      failure = std::current_exception();
    }
    object->refcount()->Decrease();
  }
  auto it = cache_.find(entry.second);
  const bool still_cached = it != cache_.end() && it->second->incarnation() == incarnation;
  if (failure) {
    // Still dirty: it stays tracked for the next write-back.
    if (still_cached) dirty_objects_.insert({it->second->last_access_ns(), entry.second});
    std::rethrow_exception(failure);
  }
  if (written) cache_metrics::evict_dirty_object.Increment();
  if (!still_cached) return;
  try {
    if (DropIfClean(&it, {}) && evict_notification_cb_) evict_notification_cb_(entry.second);
  } catch (const MutexNotAcquiredException&) {
    // Busy: it stays cached, clean.
  }
}

void ObjectCacheIO::RecordIfDirty(CachedObject* object) {
  MutexLock lock(&cache_mutex_);
  if (object->UpdateDirtyFlagUnlessBusy()) dirty_objects_.insert({object->last_access_ns(), object->object_no()});
}

int64_t ObjectCacheIO::max_dirty_objects() { return dirty_limit_.limit(); }

int64_t ObjectCacheIO::dirty_object_count() {
  MutexLock lock(&cache_mutex_);
  return static_cast<int64_t>(dirty_objects_.size());
}

void ObjectCacheIO::DeallocateInCache(obj_t object_no, int64_t offset, int64_t length,
                                      const std::function<void(int64_t)>& done) {
  WriterLock io_lock(&io_mutex_);
  // The objects are written back with a use held instead of the cache
  // mutex, which the periodic clean-up should find free meanwhile; the
  // stripe's I/O is held exclusively, so no reader or writer comes in.
  std::vector<CachedObject*> objects;
  {
    MutexLock lock(&cache_mutex_);
    for (const auto& [number, object] : cache_) {
      object->refcount()->Increase();
      objects.push_back(object);
    }
  }
  auto release = [](const std::vector<CachedObject*>& held) {
    for (CachedObject* object : held) object->refcount()->Decrease();
  };
  try {
    for (CachedObject* object : objects) object->WriteBack({});
  } catch (...) {
    release(objects);
    throw;
  }
  release(objects);

  CachedObject* object = nullptr;
  {
    MutexLock lock(&cache_mutex_);
    object = GetOrCreateUnmutexed(object_no, {}, std::nullopt, AccessPattern::Random);
  }
  current_cache_size_allocated_bytes_.fetch_add(object->AllocateMemoryForRange(0, object_size_));
  try {
    object->Deallocate(offset, length);
    if (done) done(length);
  } catch (...) {
    object->refcount()->Decrease();
    throw;
  }
  object->refcount()->Decrease();
}

}  // namespace velmora
