#pragma once

// A timer service that the test steps: it places timers as the wheel does
// (a randomized delay drawn by the timer itself) but runs them only in
// RunDue, on the test's thread, by the installed clock.  Installed for a
// test with ScopedDefaultTimer, under a fake clock.

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "threads/timer.h"
#include "time/clock.h"

namespace velmora::testing_support {

class SteppedTimers : public TimerExecutor {
 public:
  void Start() override {}
  void Stop() override {}
  void ScheduleWithJitter(std::shared_ptr<RegisteredTimer> timer, int64_t delay_ms) override {
    Place(timer, delay_ms - 25 + timer->DrawJitter(50));
  }
  void ScheduleRandomized(std::shared_ptr<RegisteredTimer> timer, int64_t delay_ms,
                          int64_t jitter_ms) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      randomized_.emplace_back(delay_ms, jitter_ms);
    }
    Place(timer, delay_ms - jitter_ms / 2 + timer->DrawJitter(jitter_ms));
  }
  void Schedule(std::shared_ptr<RegisteredTimer> timer, int64_t call_after_ms) override {
    Place(timer, call_after_ms);
  }
  std::vector<std::pair<std::string, int64_t>> GetRegisteredTimers() override { return {}; }

  // Runs the timers due by now.
  void RunDue() {
    std::vector<std::weak_ptr<RegisteredTimer>> timers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timers = timers_;
    }
    const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
    for (const std::weak_ptr<RegisteredTimer>& weak : timers) {
      const std::shared_ptr<RegisteredTimer> timer = weak.lock();
      if (timer != nullptr && timer->IsScheduledBefore(now_ms + 1)) {
        timer->Run(GetClock()->SteadyNowNs());
      }
    }
  }
  // (delay, jitter) of each randomized scheduling.
  std::vector<std::pair<int64_t, int64_t>> randomized() {
    std::lock_guard<std::mutex> lock(mutex_);
    return randomized_;
  }
  // The last live timer placed under `name`; null when there is none.
  std::shared_ptr<RegisteredTimer> Find(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = timers_.rbegin(); it != timers_.rend(); ++it) {
      std::shared_ptr<RegisteredTimer> timer = it->lock();
      if (timer != nullptr && std::strcmp(timer->GetName(), name) == 0) return timer;
    }
    return nullptr;
  }

 private:
  void Place(const std::shared_ptr<RegisteredTimer>& timer, int64_t delay_ms) {
    timer->RescheduleLocked(delay_ms);
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.push_back(timer);
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<RegisteredTimer>> timers_;
  std::vector<std::pair<int64_t, int64_t>> randomized_;
};

}  // namespace velmora::testing_support
