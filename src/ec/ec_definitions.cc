#include "ec/ec_definitions.h"

#include <vector>

#include "metrics/metric_note_filter.h"
#include "util/logging.h"

namespace velmora::ec_definitions {
namespace {

std::vector<MetricStatusPageNoteFilter*> EcInfoAboveZero() { return {new MetricUpperLimit(kLogLevel_INFO, 0)}; }

}  // namespace

CounterMetric open_ungracefully_closed_stripe("/client/erasure_coding/open_ungracefully_closed_stripe",
                                              "Number of times an ungracefully closed stripe was opened");
CounterMetric illegal_stripe_commit_id("/client/erasure_coding/illegal_stripe_commit_id",
                                       "Number of times the client encountered an illegal stripe commit ID");
GlobalConstant<bool> throw_on_illegal_state_on_debug("ec.throw_on_illegal_state_on_debug", true, "");
GlobalConstant<float> initial_retry_delay("ec-initial-retry-delay", 1.0f,
                                          "Initial delay in seconds to retry EC operations with exponential backoff");
GaugeMetric waiting_for_devices("/client/erasure_coding/waiting_for_devices",
                                "Number of operations waiting for enough available devices", EcInfoAboveZero());
CounterMetric waited_for_devices("/client/erasure_coding/waited_for_devices",
                                 "Total number of retried operations which were waiting for enough available devices",
                                 EcInfoAboveZero());

}  // namespace velmora::ec_definitions
