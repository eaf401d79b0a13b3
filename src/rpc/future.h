#pragma once

// Future<T>: a one-shot value handed from one thread to another: Set stores
// the value and wakes the waiters, Wait blocks until it is set and returns a
// copy.  Used where a caller must wait for a callback, such as a resolution
// that completes on the RPC callback pool.
//
// Thread safety: any number of waiters and one setter; the value is copied
// in and out under mutex_.

#include <utility>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

template <typename T>
class Future {
 public:
  Future() = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  void Set(T value) {
    MutexLock lock(&mutex_);
    value_ = std::move(value);
    ready_ = true;
    cond_.NotifyAll();
  }

  T Wait() {
    MutexLock lock(&mutex_);
    while (!ready_) {
      cond_.Wait(&lock);
    }
    return value_;
  }

 private:
  Mutex mutex_;
  ConditionVariable cond_;
  T value_ GUARDED_BY(mutex_){};
  bool ready_ GUARDED_BY(mutex_) = false;
};

}  // namespace velmora
