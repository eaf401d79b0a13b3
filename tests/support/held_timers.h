#pragma once

// A timer service that runs nothing: it records what is scheduled on it, so
// that a test installed with it (ScopedDefaultTimer) drives every timed step
// itself.  The built-in default timer runs due timers on threads of its own,
// by the installed clock: a fake clock moved past a due time would let it
// race the test.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "threads/timer.h"

namespace velmora::testing_support {

class HeldTimerExecutor : public TimerExecutor {
 public:
  void Start() override {}
  void Stop() override {}
  void ScheduleWithJitter(std::shared_ptr<RegisteredTimer> timer, int64_t delay_ms) override {
    timer->RescheduleLocked(delay_ms);
    scheduled.emplace_back(timer->GetName(), delay_ms);
  }
  void ScheduleRandomized(std::shared_ptr<RegisteredTimer> timer, int64_t delay_ms,
                          int64_t /*jitter_ms*/) override {
    ScheduleWithJitter(std::move(timer), delay_ms);
  }
  void Schedule(std::shared_ptr<RegisteredTimer> timer, int64_t call_after_ms) override {
    ScheduleWithJitter(std::move(timer), call_after_ms);
  }
  std::vector<std::pair<std::string, int64_t>> GetRegisteredTimers() override { return {}; }

  // Name and delay of each scheduling, in order.
  std::vector<std::pair<std::string, int64_t>> scheduled;
};

}  // namespace velmora::testing_support
