#include "cache/eviction_timer.h"

#include <utility>

#include "threads/timer.h"
#include "util/logging.h"

namespace velmora {

EvictionTimer::EvictionTimer() = default;

EvictionTimer::~EvictionTimer() = default;

void EvictionTimer::ArmUnlessArmed(const char* name, std::function<void()> run, int64_t delay_ms) {
  // A Cancel waits until the new timer is scheduled, so it cancels it.
  MutexLock arming(&arm_mutex_);
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    if (timer_ != nullptr) return;
    // In the slot before its first run can ask for it (Rearm).
    timer_ = timer = std::make_shared<RegisteredTimer>(name, std::move(run));
  }
  GetDefaultTimer()->ScheduleWithJitter(std::move(timer), delay_ms);
}

void EvictionTimer::Rearm(int64_t delay_ms) {
  MutexLock lock(&mutex_);
  CHECK(timer_);
  timer_->RescheduleWithJitter(delay_ms);
}

void EvictionTimer::LetGo() {
  MutexLock lock(&mutex_);
  timer_.reset();
}

void EvictionTimer::Cancel() {
  MutexLock arming(&arm_mutex_);
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    timer = timer_;
  }
  if (timer != nullptr) timer->Cancel();
}

bool EvictionTimer::armed() {
  MutexLock lock(&mutex_);
  return timer_ != nullptr;
}

}  // namespace velmora
