#pragma once

// The memory budget that all object caches of the process share.  It knows
// the total, the bytes charged now by all cached objects and how many caches
// hold objects, so that each cache can evict against its share.  The budget
// is never enforced by failing a charge: Charge takes the usage above the
// total if need be, and keeping within the share is the eviction's job.
// Allocate waits for room; TryAllocate answers false instead.
//
// Thread safety: every operation may run on any thread.  The allocator's
// mutex is innermost: it is taken while cache and object mutexes are held,
// and nothing else is locked under it.

#include <cstdint>
#include <memory>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class ObjectCacheAllocator {
 public:
  // The process's allocator, created on first use with the default total
  // for this machine's memory limit.
  static std::shared_ptr<ObjectCacheAllocator> Get();

  explicit ObjectCacheAllocator(int64_t total_cache_size);
  ~ObjectCacheAllocator();
  ObjectCacheAllocator(const ObjectCacheAllocator&) = delete;
  ObjectCacheAllocator& operator=(const ObjectCacheAllocator&) = delete;

  // The mount program's "cache-size".
  void SetTotalCacheSize(int64_t bytes);

  // Waits, without a limit, until `size` more bytes fit the total (or, for
  // a charge larger than the total, until nothing is charged); then charges
  // them.
  void Allocate(int64_t size);
  // Charges `size` when it fits the total; false (nothing charged) otherwise.
  bool TryAllocate(int64_t size);
  // Charges `size` without waiting, even beyond the total.
  void Charge(int64_t size);
  // Releases charged bytes; releasing more than is charged is a programming
  // error and ends the process.
  void Deallocate(int64_t size);

  // A cache counts while it holds at least one object.
  void RegisterCache();
  void UnregisterCache();

  // Each active cache's share of the total: the total divided by the number
  // of active caches, or the whole total when none is active.
  int64_t GetCurrentMaxCacheSizeBytes();

  int64_t total_cache_size();
  int64_t current_cache_size();
  int64_t max_cache_size_seen();
  // current_cache_size / total_cache_size.
  double usage_ratio();
  int32_t number_of_active_caches();

 private:
  bool FitsLocked(int64_t size) REQUIRES(mutex_);
  void ChargeLocked(int64_t size) REQUIRES(mutex_);

  Mutex mutex_;
  int64_t total_cache_size_ GUARDED_BY(mutex_);
  int64_t current_cache_size_ GUARDED_BY(mutex_) = 0;
  int64_t max_cache_size_seen_ GUARDED_BY(mutex_) = 0;
  int32_t number_of_active_caches_ GUARDED_BY(mutex_) = 0;
  ConditionVariable memory_available_;
};

}  // namespace velmora
