#pragma once

// DirtyObjectLimit: the adaptive number of dirty objects one stripe may
// hold before a writer writes the oldest back on its own thread.
//
// The limit starts at 10.  Every check before an object is created for a
// write counts; once "cache-max-writeback-delay-ms" passed since the last
// change and three checks came, the limit is raised by half (by 2 below 5;
// never above "cache-max-dirty-objects"), unless it was lowered in that
// period.  When an object had to be written back because it waited too
// long, the limit is lowered below the number of dirty objects (never
// below 3), once per period.
//
// Thread safety: every call may run on any thread.  `mutex_` is the
// innermost lock: the cache calls in with `cache_mutex_` held, and nothing
// is called out while it is held.
#include <cstdint>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class DirtyObjectLimit {
 public:
  // The first period starts at `now_ns` (steady clock).
  explicit DirtyObjectLimit(int64_t now_ns);

  // A check at `now_ns`, with the period `delay_ns` long.
  void Check(int64_t now_ns, int64_t delay_ns) EXCLUDES(mutex_);
  // An old object had to be written back while `dirty_count` objects were
  // dirty.
  void LowerForOldObject(int64_t dirty_count) EXCLUDES(mutex_);
  int64_t limit() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  int64_t limit_ GUARDED_BY(mutex_) = 10;
  int64_t last_change_ns_ GUARDED_BY(mutex_);
  int32_t checks_ GUARDED_BY(mutex_) = 0;
  bool lowered_ GUARDED_BY(mutex_) = false;
};

}  // namespace velmora
