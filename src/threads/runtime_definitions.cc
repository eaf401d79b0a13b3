/*
 * Holds the one definition of each metric, tunable and constant that the timer wheel and the
 * thread pools share through the header's extern declarations. Runtime histograms take their
 * status limits from RuntimeNotes, and the executor gauges share one label array. Nothing is
 * computed or updated here; the pools and timers do that through the shared objects.
 */
#include "threads/runtime_definitions.h"

#include "util/logging.h"

namespace velmora::internal {
namespace {

// The single label of the executor gauges below, which are keyed by one string, the pool name.
const char* const kPoolLabel[1] = {"pool"};

// Makes new filter objects on each call, so two histograms that use it get equal limits but never
// the same pointers. The limits rise with the log level.
std::vector<MetricStatusPageNoteFilter*> RuntimeNotes() {
  return {new MetricUpperLimit(kLogLevel_INFO, 500'000'000),
          new MetricUpperLimit(kLogLevel_WARNING, 5'000'000'000),
          new MetricUpperLimit(kLogLevel_ERROR, 30'000'000'000)};
}

}  // namespace

// Constructed in this order, never destroyed.

NeverDestroyed<GaugeMetric> timerwheel_timers_3600_plus("/timerwheel/timers/3600_plus",
                                        "Number of timers scheduled within the next 24h");
NeverDestroyed<GaugeMetric> timerwheel_timers_60_to_3599("/timerwheel/timers/60_to_3599",
                                         "Number of timers scheduled within the next hour");
NeverDestroyed<GaugeMetric> timerwheel_timers_0_to_59("/timerwheel/timers/0_to_59",
                                      "Number of timers scheduled within the next minute");
NeverDestroyed<GaugeMetricWithStats> timerwheel_timers_in_flight("/timerwheel/timers/in_flight",
                                                 "Number of timers being executed");
// Reported without a sign, so the gauge alone does not tell whether the wheel runs ahead or
// behind.
NeverDestroyed<GaugeMetricWithStats> timerwheel_drift_s("/timerwheel/drift_s", "Current absolute drift in seconds");

// A const at namespace scope is private to its source file by default; the extern declaration in
// the included header is what lets other files link to this one.
const int64_t timer_listing_lock_budget_ms = 500;

// The two timer executors have separate counts, so changing one leaves the size of the other
// alone.
GlobalConstant<int32_t> threads_timer("threads.timer", 10,
                                      "Number of threads for the timer executor");
GlobalConstant<int32_t> threads_nbtimer("threads.nbtimer", 10,
                                        "Number of threads for the nbtimer executor");

NeverDestroyed<GaugeMetricWithStats> timer_active("/timer/active", "Number of active timers.");

NeverDestroyed<GaugeMetricWithStats> timer_registered("/timer/registered",
                                                      "Number of timers registered.");

// Has limits of its own, higher than those of RuntimeNotes: for INFO 5'000'000'000 against
// 500'000'000, ten times as much, and for ERROR 120'000'000'000 against 30'000'000'000, four times
// as much.
NeverDestroyed<LatencyHistogramMetric> timer_late_invocation(
    "/timer/late_invocation", "Time histogram of timers with late invocation.",
    std::vector<MetricStatusPageNoteFilter*>{new MetricUpperLimit(kLogLevel_INFO, 5'000'000'000),
     new MetricUpperLimit(kLogLevel_WARNING, 30'000'000'000),
     new MetricUpperLimit(kLogLevel_ERROR, 120'000'000'000)});
NeverDestroyed<LatencyHistogramMetric> timer_runtime("/timer/runtime", "Time histogram of timer runtimes",
                                     RuntimeNotes());
// Calls RuntimeNotes again instead of sharing one vector with timer_runtime, so each histogram is
// handed its own filters.
NeverDestroyed<LatencyHistogramMetric> timer_runtime_nb("/timer/runtime_nb",
                                        "Time histogram of non-blocking timer runtimes",
                                        RuntimeNotes());
NeverDestroyed<CounterMetric> timer_early_reschedule("/timer/early_reschedule",
                                     "Number of rescheduled timers due to early invocation");
NeverDestroyed<LatencyHistogramMetric> timerwheel_scheduling_delay(
    "/timerwheel/scheduling_delay",
    "Timespan between schdeduling a timer and its actual execution");

// The 1 in the type stands for one key, matching the length of kPoolLabel; a second key would need
// a second label as well.
NeverDestroyed<GaugeMapMetric<std::string, 1>> executor_in_queue("/executor/in_queue",
                                                 "Number of tasks waiting in queue.",
                                                 kMetricValueTypeGauge, kMetricUnitNone,
                                                 kPoolLabel);
NeverDestroyed<GaugeMapMetric<std::string, 1>> executor_running("/executor/running", "Number of tasks running.",
                                                kMetricValueTypeGauge, kMetricUnitNone, kPoolLabel);
NeverDestroyed<GaugeMapMetric<std::string, 1>> executor_available("/executor/available",
                                                  "Number of executors available.",
                                                  kMetricValueTypeGauge, kMetricUnitNone,
                                                  kPoolLabel);
NeverDestroyed<GaugeMapMetric<std::string, 1>> executor_respawned_workers(
    "/executor/respawned_workers",
    "Number of executors that had to be respawned because of stuck tasks.", kMetricValueTypeGauge,
    kMetricUnitNone, kPoolLabel);

GlobalConstant<int32_t> threads_default("threads.default", 24,
                                        "Number of threads for the default executor");
// Counted in seconds, whereas timer_listing_lock_budget_ms above is in milliseconds.
GlobalConstant<int32_t> thread_pool_idle_exit_s(
    "thread_pool_idle_exit_s", 60,
    "Seconds an idle worker of a process-wide pool waits for work before it ends (0: never)");

}  // namespace velmora::internal
