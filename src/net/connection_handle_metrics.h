#pragma once

// The metrics only the connection handles update (the ones they share with
// the older client connection are in net/rpc_client_metrics.h).  Internal to
// the connection handle's files.

#include "metrics/histogram_metric.h"
#include "metrics/metric-inl.h"

namespace velmora::rpc::connection_handle_metrics {

// "/rpc/batch_send": requests written by one send pass.
extern HistogramMetric batch_send;
// "/rpc/received_size": bytes of every received record but keep-alives.
extern SizeHistogramMetric received_size;
// "/rpc_client/refactored_connection_state": handles per state.
extern GaugeArrayMetric<6> refactored_connection_state;
// "/rpc/response_processing_time": from the receipt of a response to the end
// of its delivery.
extern LatencyHistogramMetric response_processing_time;

}  // namespace velmora::rpc::connection_handle_metrics
