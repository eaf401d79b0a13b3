#include "threads/timer_period.h"

#include <algorithm>
#include <string>

#include "threads/timer.h"
#include "util/logging.h"

namespace velmora {

namespace {

// `value` in units of `unit_ms`, or the tunable's default when it is not
// above 0; within what a jittered schedule takes.
int64_t PeriodMs(const GlobalConstantInterface& tunable, int64_t value, int64_t unit_ms) {
  if (value <= 0) {
    // Our own definitions have positive defaults; one that had not would
    // still give a schedule a delay it takes.
    const int64_t fallback = std::max<int64_t>(std::stoll(tunable.DefaultToString()), 1);
    // One line per run, and the runs are the default period apart.
    LOG(WARNING) << tunable.GetName() << " is " << value << ", not above 0: the timer keeps its default period of "
                 << tunable.DefaultToString() << (unit_ms == 1 ? " ms" : " s");
    value = fallback;
  }
  if (value > kLongestJitteredDelayMs / unit_ms) return kLongestJitteredDelayMs;
  return BoundedTimerDelayMs(value * unit_ms);
}

}  // namespace

int64_t TimerPeriodMs(const GlobalConstant<int32_t>& tunable) { return PeriodMs(tunable, tunable.Get(), 1); }

int64_t TimerPeriodMs(const GlobalConstant<int64_t>& tunable) { return PeriodMs(tunable, tunable.Get(), 1); }

int64_t TimerPeriodFromSecondsMs(const GlobalConstant<int32_t>& tunable) {
  return PeriodMs(tunable, tunable.Get(), kSecondsInMilliseconds);
}

int64_t TimerPeriodFromSecondsMs(const GlobalConstant<int64_t>& tunable) {
  return PeriodMs(tunable, tunable.Get(), kSecondsInMilliseconds);
}

}  // namespace velmora
