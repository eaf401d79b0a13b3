#pragma once

// Test access to cached objects: state that tests set up directly, and what
// the tests check that no interface shows.

#include <string>

#include "cache/cached_full_object.h"
#include "cache/cached_object.h"
#include "cache/object_cache_metrics.h"

namespace velmora::testing_support {

// Reaches object state that tests set up directly, and what the tests
// check that no interface shows.
class CachedObjectTestPeer {
 public:
  // Gives `block` the bytes `fill` and marks it dirty (and present), as a
  // write does.
  static void MakeBlockDirty(CachedObject* object, int32_t block, char fill) {
    MutexLock lock(&object->mutex_);
    const int32_t bs = object->block_size_;
    BufferView data = object->GetOrCreateBlockData(block);
    const std::string bytes(static_cast<size_t>(bs), fill);
    data.CopyIn(Range(0, bs), bytes.data());
    if (!object->dirty_blocks_.IsAnyBlockMarked()) cache_metrics::current_dirty_objects.IncrementBy(1);
    object->dirty_blocks_.MarkRange(Range(int64_t{block} * bs, bs));
    if (auto* full = dynamic_cast<CachedFullObject*>(object)) {
      full->present_blocks_.MarkRange(Range(int64_t{block} * bs, bs));
    }
    object->RefreshDirtyFlag();
  }
  static bool IsPadding(CachedObject* object, int32_t block) {
    MutexLock lock(&object->mutex_);
    return object->padding_blocks_.IsBlockMarked(block);
  }
  static const char* FullData(CachedObject* object) {
    auto* full = dynamic_cast<CachedFullObject*>(object);
    MutexLock lock(&full->mutex_);
    return full->data_.get();
  }
  static void SetPrefetchedUnused(CachedObject* object) { object->prefetched_unused_.store(true); }
  static void LockObject(CachedObject* object) { object->mutex_.lock(); }
  static void UnlockObject(CachedObject* object) { object->mutex_.unlock(); }
};

}  // namespace velmora::testing_support
