#pragma once

// The erasure-coding operations' tunables and metrics, defined once in
// ec_definitions.cc in the order the program creates them.  Each is a
// process-wide static registered before main runs and destroyed at exit in
// reverse order; the components of the layer read the tunables at each use
// and update the metrics here.

#include "base/global_constant.h"
#include "metrics/counter_metrics.h"

namespace velmora::ec_definitions {

// The EC state holder.
extern CounterMetric open_ungracefully_closed_stripe;
extern CounterMetric illegal_stripe_commit_id;
// An option kept for configurations that name it; nothing reads it, and an
// illegal stripe state is always logged, counted and repaired.
extern GlobalConstant<bool> throw_on_illegal_state_on_debug;

// The retry loop of the erasure-coding operations: the first backoff delay,
// seconds.
extern GlobalConstant<float> initial_retry_delay;
extern GaugeMetric waiting_for_devices;
extern CounterMetric waited_for_devices;

}  // namespace velmora::ec_definitions
