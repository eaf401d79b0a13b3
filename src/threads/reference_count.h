#pragma once

// A count of the current users of something (requests in flight, users of a
// cached object, a running loop) that its owner can wait on before shutting
// down or dropping it.  It frees nothing: it only counts and wakes.
//
// Thread safety: every operation may be called from any thread at any time.

#include <cstdint>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class ReferenceCount {
 public:
  ReferenceCount() = default;
  // The count must be 0: destroying a count that still has users is fatal.
  ~ReferenceCount();
  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;

  // Adds one user; returns the new count.
  int32_t Increase();
  // Removes one user (fatal below 0); wakes every waiter when the count
  // reaches 0.  Returns whether it did.
  bool Decrease();
  bool HasReferences();
  int32_t GetReferences();

  // Blocks while the count is above 0.
  void WaitForNoReferences();
  // True as soon as the count is seen at 0; false once `ms` milliseconds of
  // the steady coarse clock have passed (at once for ms <= 0).
  bool WaitForNoReferencesForMilliseconds(int64_t ms);
  // Gives up the caller's own reference and waits for all others, in one
  // critical section.
  void DecreaseAndWaitForNoReferences();

 private:
  Mutex mutex_;
  ConditionVariable no_references_;
  int32_t references_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velmora
