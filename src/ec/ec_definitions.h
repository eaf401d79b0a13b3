#pragma once

// The erasure-coding operations' tunables and metrics, defined once in
// ec_definitions.cc in the order the program creates them.  Each is a
// process-wide static registered before main runs and destroyed at exit in
// reverse order; the components of the layer read the tunables at each use
// and update the metrics here.

#include <cstdint>

#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"

namespace velmora::ec_definitions {

// The lease holder.
extern GaugeMetric current_active_segment_leases;
extern GaugeMetric current_waiting_segment_lease;
// Qualified "username=<the caller's user name>": acquisitions that met lock
// conflicts for more than a minute.
extern DynamicQualifiedCounterMetric blocked_waiting_for_lease;
extern HistogramMetric lease_negotiation_rounds;
extern LatencyHistogramMetric lease_negotiation_time;
extern CounterMetric fast_leases_acquired;
extern CounterMetric fast_leases_failed;
extern CounterMetric acquire_timeout_unlock_all;
extern CounterMetric late_renewal;
extern CounterMetric timed_out_lease_renewals;
// Milliseconds: the round trip that scales the negotiation deadline.
extern GlobalConstant<int32_t> estimated_ec_state_round_trip_time_ms;
extern GlobalConstant<int32_t> lease_renewal_interval_ms;
// Failed negotiation rounds retried at once; later ones wait first.
extern GlobalConstant<int32_t> throttle_after_num_attempts;
extern GlobalConstant<int32_t> interactive_time_to_wait_s;
// Milliseconds: the longest single wait for lease answers, after which a
// cancelled caller is noticed.
extern GlobalConstant<int64_t> max_cancel_timeout_ms;

// The EC state holder.
extern CounterMetric open_ungracefully_closed_stripe;
extern CounterMetric illegal_stripe_commit_id;
// An option kept for configurations that name it; nothing reads it, and an
// illegal stripe state is always logged, counted and repaired.
extern GlobalConstant<bool> throw_on_illegal_state_on_debug;

// The retry loop of the erasure-coding operations and lease acquisition: the
// first backoff delay, seconds.
extern GlobalConstant<float> initial_retry_delay;
extern GaugeMetric waiting_for_devices;
extern CounterMetric waited_for_devices;

// The commit operation: commitEcState requests sent, and those that failed.
extern CounterMetric commits_sent;
extern CounterMetric commits_failed;

}  // namespace velmora::ec_definitions
