#pragma once

// EvictionTimer: the slot of one stripe's periodic clean-up timer on the
// default timer.  The first object of an empty cache arms it, a run that
// finds the cache empty lets it go (the next object arms a new one), and the
// cache's close cancels it.
//
// Thread safety: every call may run on any thread.  `mutex_` is the
// innermost lock: the timer's run takes it (Rearm, LetGo) while the timer
// holds its own, so nothing is scheduled or cancelled under it.  Arming and
// cancelling are ordered by `arm_mutex_` instead, which a run never takes.
#include <cstdint>
#include <functional>
#include <memory>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class RegisteredTimer;

class EvictionTimer {
 public:
  EvictionTimer();
  ~EvictionTimer();
  EvictionTimer(const EvictionTimer&) = delete;
  EvictionTimer& operator=(const EvictionTimer&) = delete;

  // Unless a timer is armed: `run` (named `name`, a static text) after about
  // `delay_ms`.
  void ArmUnlessArmed(const char* name, std::function<void()> run, int64_t delay_ms) EXCLUDES(arm_mutex_, mutex_);
  // From a run: the next run after about `delay_ms`.
  void Rearm(int64_t delay_ms) EXCLUDES(mutex_);
  // From a run that found nothing left to clean.
  void LetGo() EXCLUDES(mutex_);
  void Cancel() EXCLUDES(arm_mutex_, mutex_);
  bool armed() EXCLUDES(mutex_);

 private:
  Mutex arm_mutex_ ACQUIRED_BEFORE(mutex_);
  Mutex mutex_;
  std::shared_ptr<RegisteredTimer> timer_ GUARDED_BY(mutex_);
};

}  // namespace velmora
