#pragma once

// The tunables, metrics and process-wide values that the thread pools and
// the timer wheel share, defined once in runtime_definitions.cc.  Internal
// to the exec layer.

#include <cstdint>
#include <string>

#include "base/global_constant.h"
#include "metrics/metric-inl.h"
#include "metrics/metric.h"

namespace velmora::internal {

// Entries of the second, minute and hour slots of all timer wheels.
extern GaugeMetric timerwheel_timers_3600_plus;
extern GaugeMetric timerwheel_timers_60_to_3599;
extern GaugeMetric timerwheel_timers_0_to_59;
extern GaugeMetricWithStats timerwheel_timers_in_flight;
extern GaugeMetricWithStats timerwheel_drift_s;

// How long the timer listing keeps trying one busy lock.
extern const int64_t timer_listing_lock_budget_ms;

// Worker counts, read when a pool is created.
extern GlobalConstant<int32_t> threads_timer;
extern GlobalConstant<int32_t> threads_nbtimer;

extern GaugeMetricWithStats timer_active;
// Adds n to "/timer/registered" while it exists: timers may be made or
// destroyed during exit, after the metric is gone.
void AddToRegisteredTimers(int64_t n);
extern LatencyHistogramMetric timer_late_invocation;
extern LatencyHistogramMetric timer_runtime;
extern LatencyHistogramMetric timer_runtime_nb;
extern CounterMetric timer_early_reschedule;
extern LatencyHistogramMetric timerwheel_scheduling_delay;

// Per pool name.
extern GaugeMapMetric<std::string, 1> executor_in_queue;
extern GaugeMapMetric<std::string, 1> executor_running;
extern GaugeMapMetric<std::string, 1> executor_available;
extern GaugeMapMetric<std::string, 1> executor_respawned_workers;

extern GlobalConstant<int32_t> threads_default;

}  // namespace velmora::internal
