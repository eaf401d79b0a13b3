#pragma once

// The tunables, metrics and process-wide values that the thread pools and
// the timer wheel share, defined once in runtime_definitions.cc.  Internal
// to the exec layer.
//
// The metrics are never destroyed (base/never_destroyed.h): pool workers and
// timer threads update them, also while the process exits.

#include <cstdint>
#include <string>

#include "base/global_constant.h"
#include "base/never_destroyed.h"
#include "metrics/metric-inl.h"
#include "metrics/metric.h"

namespace velmora::internal {

// Entries of the second, minute and hour slots of all timer wheels.
extern NeverDestroyed<GaugeMetric> timerwheel_timers_3600_plus;
extern NeverDestroyed<GaugeMetric> timerwheel_timers_60_to_3599;
extern NeverDestroyed<GaugeMetric> timerwheel_timers_0_to_59;
extern NeverDestroyed<GaugeMetricWithStats> timerwheel_timers_in_flight;
extern NeverDestroyed<GaugeMetricWithStats> timerwheel_drift_s;

// How long the timer listing keeps trying one busy lock.
extern const int64_t timer_listing_lock_budget_ms;

// Worker counts, read when a pool is created.
extern GlobalConstant<int32_t> threads_timer;
extern GlobalConstant<int32_t> threads_nbtimer;

extern NeverDestroyed<GaugeMetricWithStats> timer_active;
extern NeverDestroyed<GaugeMetricWithStats> timer_registered;
extern NeverDestroyed<LatencyHistogramMetric> timer_late_invocation;
extern NeverDestroyed<LatencyHistogramMetric> timer_runtime;
extern NeverDestroyed<LatencyHistogramMetric> timer_runtime_nb;
extern NeverDestroyed<CounterMetric> timer_early_reschedule;
extern NeverDestroyed<LatencyHistogramMetric> timerwheel_scheduling_delay;

// Per pool name.
extern NeverDestroyed<GaugeMapMetric<std::string, 1>> executor_in_queue;
extern NeverDestroyed<GaugeMapMetric<std::string, 1>> executor_running;
extern NeverDestroyed<GaugeMapMetric<std::string, 1>> executor_available;
extern NeverDestroyed<GaugeMapMetric<std::string, 1>> executor_respawned_workers;

extern GlobalConstant<int32_t> threads_default;
// "thread_pool_idle_exit_s": how long an idle worker of a process-wide pool
// waits for work before it ends; read when the pool is made.
extern GlobalConstant<int32_t> thread_pool_idle_exit_s;

}  // namespace velmora::internal
