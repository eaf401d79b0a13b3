/*
 * Builds the counters, gauges, histograms and tunable constants that the erasure-coding layer's
 * lease, state, retry and commit code share, each under the string key it is registered by. Small
 * helpers in the unnamed namespace produce the note filters that some metrics take as their last
 * argument, pairing a log level with an upper limit. C++ constructs these namespace-scope objects
 * from top to bottom, so moving a definition changes the order of registration. The test table
 * repeats keys, defaults, help texts and limits, so a change to one of them has to be made there
 * too.
 */
#include "ec/ec_definitions.h"

#include <cstdint>
#include <vector>

#include "metrics/metric_base.h"
#include "metrics/metric_note_filter.h"
#include "util/logging.h"

namespace velmora::ec_definitions {
namespace {

// Allocates a new filter with every call and keeps no pointer to it, so metrics with the same
// limit still get separate filter objects.
std::vector<MetricStatusPageNoteFilter*> EcNoteAbove(int level, uint64_t limit) {
  return {new MetricUpperLimit(level, limit)};
}

std::vector<MetricStatusPageNoteFilter*> EcInfoAboveZero() { return EcNoteAbove(kLogLevel_INFO, 0); }

// The limits are given in the unit of the metric's own samples: plain rounds for
// lease_negotiation_rounds, nanoseconds for lease_negotiation_time.
std::vector<MetricStatusPageNoteFilter*> EcNotesAbove(uint64_t info, uint64_t warning, uint64_t error) {
  return {new MetricUpperLimit(kLogLevel_INFO, info), new MetricUpperLimit(kLogLevel_WARNING, warning),
          new MetricUpperLimit(kLogLevel_ERROR, error)};
}

}  // namespace

// --- The lease holder -------------------------------------------------------

GaugeMetric current_active_segment_leases("/client/erasure_coding/current_active_segment_leases",
                                          "Number of currently active ec segment leases", EcInfoAboveZero());
GaugeMetric current_waiting_segment_lease("/client/erasure_coding/current_waiting_segment_lease",
                                          "Number of segments currently waiting to acquire lease", EcInfoAboveZero());
// The negotiated acquisition adds to this after each failed round that met a conflict once a
// minute has passed, so one long acquisition can count several times.
DynamicQualifiedCounterMetric blocked_waiting_for_lease("/client/erasure_coding/blocked_waiting_for_lease",
                                                        "Number of times a client had to wait for an EC lease");
// The sample is the number of rounds that failed before the successful one: a lease granted in the
// first round adds 0, one granted in the third adds 2.
HistogramMetric lease_negotiation_rounds("/client/erasure_coding/lease_negotiation_rounds",
                                         "Negotiation rounds required to acquire lease", kMetricUnitNone,
                                         {1, 2, 3, 4, 5, 10, 25, 100}, EcNotesAbove(5, 10, 20));
// The limits are 0.5, 2 and 10 seconds, written in nanoseconds.
LatencyHistogramMetric lease_negotiation_time("/client/erasure_coding/lease_negotiation_time",
                                              "Histogram of times required to acquire lease",
                                              EcNotesAbove(500'000'000, 2'000'000'000, 10'000'000'000));
CounterMetric fast_leases_acquired("/client/erasure_coding/fast_leases_acquired",
                                   "Acquired fast leases during file opening");
CounterMetric fast_leases_failed("/client/erasure_coding/fast_leases_failed", "Failed fast leases during file opening",
                                 EcNoteAbove(kLogLevel_INFO, 1));
CounterMetric acquire_timeout_unlock_all("/client/erasure_coding/acquire_timeout_unlock_all",
                                         "Number of unlock all calls to restart acquire procedure.");
CounterMetric late_renewal("/client/erasure_coding/late_renewal",
                           "Number of times an EC lease was renewed after it already timed out",
                           EcNoteAbove(kLogLevel_WARNING, 0));
CounterMetric timed_out_lease_renewals("/client/erasure_coding/timed_out_lease_renewals",
                                       "Number of EC lease renewals which timed out",
                                       EcNoteAbove(kLogLevel_WARNING, 0));
// With 250, each granted stripe adds 250 ms to the deadline, and the weighted share of the stripes
// held adds up to 500 ms more.
GlobalConstant<int32_t> estimated_ec_state_round_trip_time_ms(
    "ec.estimated_ec_state_round_trip_time_ms", 250,
    "Estimated request round trip used as factor for lease negotiation.");
GlobalConstant<int32_t> lease_renewal_interval_ms("ec.lease_renewal_interval_ms", 15000,
                                                  "Milliseconds between two consecutive lease renewal calls.");
GlobalConstant<int32_t> throttle_after_num_attempts("ec.throttle_after_num_attempts", 10,
                                                    "Throttle lease negotiation.");
// Compared with the elapsed time after a failed round, so the caller can wait longer than this by
// the length of that round.
GlobalConstant<int32_t> interactive_time_to_wait_s("ec.interactive_time_to_wait_s", 15,
                                                   "Seconds to wait in interactive mode before giving up");
// Has to be above zero for a negotiation round to wait for its grants: at zero or below, the first
// wait loop is skipped.
GlobalConstant<int64_t> max_cancel_timeout_ms(
    "ec.max_cancel_timeout_ms", 1000,
    "If waiting for leases, wake up after this time and checkif operation is canceled.");

// --- The EC state holder ----------------------------------------------------

CounterMetric open_ungracefully_closed_stripe("/client/erasure_coding/open_ungracefully_closed_stripe",
                                              "Number of times an ungracefully closed stripe was opened");
CounterMetric illegal_stripe_commit_id("/client/erasure_coding/illegal_stripe_commit_id",
                                       "Number of times the client encountered an illegal stripe commit ID");
GlobalConstant<bool> throw_on_illegal_state_on_debug("ec.throw_on_illegal_state_on_debug", true, "");

// --- The retry loop -----------------------------------------------------------

GlobalConstant<float> initial_retry_delay("ec-initial-retry-delay", 1.0f,
                                          "Initial delay in seconds to retry EC operations with exponential backoff");
GaugeMetric waiting_for_devices("/client/erasure_coding/waiting_for_devices",
                                "Number of operations waiting for enough available devices", EcInfoAboveZero());
CounterMetric waited_for_devices("/client/erasure_coding/waited_for_devices",
                                 "Total number of retried operations which were waiting for enough available devices",
                                 EcInfoAboveZero());

// --- The commit operation ---------------------------------------------------------

CounterMetric commits_sent("/client/erasure_coding/commits_sent", "Sent out commit calls");
CounterMetric commits_failed("/client/erasure_coding/commits_failed", "Failed commit calls");

}  // namespace velmora::ec_definitions
