#pragma once

// The period of a periodic timer taken from a tunable constant, which the
// registry's configuration may set to any count while the client runs.
//
// A period of 0 or below has no meaning: the timer would be due at once
// every time, and the timer wheel would run it at each of its one-second
// ticks with an "already overdue" warning.  Such a value is not applied:
// the timer keeps the tunable's default period, and a warning names the
// tunable and the value.  A period longer than a schedule takes waits
// about a day, as BoundedTimerDelayMs gives it; the scaling of a count of
// seconds never overflows.
//
// Any thread.

#include <cstdint>

#include "base/global_constant.h"

namespace velmora {

// The period in milliseconds of `tunable`, whose value counts milliseconds.
int64_t TimerPeriodMs(const GlobalConstant<int32_t>& tunable);
int64_t TimerPeriodMs(const GlobalConstant<int64_t>& tunable);
// The same for a tunable whose value counts seconds.
int64_t TimerPeriodFromSecondsMs(const GlobalConstant<int32_t>& tunable);
int64_t TimerPeriodFromSecondsMs(const GlobalConstant<int64_t>& tunable);

}  // namespace velmora
