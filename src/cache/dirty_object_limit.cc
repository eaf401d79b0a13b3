/*
 * Adapts a limit by feedback: Check raises it after a long enough period, LowerForOldObject cuts
 * it, and the shared lowered_ flag blocks further cuts until Check closes the period.
 */
#include "cache/dirty_object_limit.h"

#include <algorithm>

#include "base/global_constant.h"

namespace velmora {
namespace {

GlobalConstant<int64_t> g_cache_max_dirty_objects("cache-max-dirty-objects", 600,
                                                  "Maximum number of dirty objects that the cache can hold.");

constexpr int64_t kDirtyLimitFloor = 3;

}  // namespace

DirtyObjectLimit::DirtyObjectLimit(int64_t now_ns) : last_change_ns_(now_ns) {}

void DirtyObjectLimit::Check(int64_t now_ns, int64_t delay_ns) {
  MutexLock lock(&mutex_);
  if (now_ns - last_change_ns_ <= delay_ns) {
    ++checks_;
    return;
  }
  if (checks_ < 3) {
    ++checks_;
    return;
  }
  if (lowered_) {
    lowered_ = false;
  } else {
    // From 10 the limit grows to 15, 23 and 35; from the floor of 3 it goes to 5.
    limit_ += limit_ < 5 ? 2 : (limit_ + 1) / 2;
    limit_ = std::min(limit_, g_cache_max_dirty_objects.Get());
  }
  last_change_ns_ = now_ns;
  checks_ = 1;
}

void DirtyObjectLimit::LowerForOldObject(int64_t dirty_count) {
  MutexLock lock(&mutex_);
  if (lowered_) return;
  lowered_ = true;
  // With limit 10, 20 dirty objects give 9 and 6 give 5.
  limit_ = std::max(kDirtyLimitFloor, std::min(dirty_count, limit_) - 1);
}

int64_t DirtyObjectLimit::limit() {
  MutexLock lock(&mutex_);
  return limit_;
}

}  // namespace velmora
