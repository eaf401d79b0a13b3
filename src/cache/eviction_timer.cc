#include "cache/eviction_timer.h"

#include <utility>

#include "threads/timer.h"
#include "util/logging.h"

namespace velmora {

EvictionTimer::EvictionTimer() = default;

EvictionTimer::~EvictionTimer() = default;

void EvictionTimer::ArmUnlessArmed(const char* name, std::function<void()> run, int64_t delay_ms) {
  MutexLock lock(&mutex_);
  if (timer_ != nullptr) return;
  timer_ = std::make_shared<RegisteredTimer>(name, std::move(run));
  GetDefaultTimer()->ScheduleWithJitter(timer_, delay_ms);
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
