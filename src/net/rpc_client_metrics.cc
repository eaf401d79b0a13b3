#include "net/rpc_client_metrics.h"

#include "metrics/metric.h"
#include "util/logging.h"

namespace velmora::rpc::client_metrics {

CounterMetric timed_out_connecting("/rpc_client/timed_out_connecting",
                                   "Number of times a connection establishment timed out",
                                   {new MetricUpperLimit(kLogLevel_INFO, 0)});
CounterMetric bytes_rx("/rpc_client/bytes_rx", "Total number of raw bytes received");
CounterMetric bytes_tx("/rpc_client/bytes_tx", "Total number of raw bytes sent");
LatencyHistogramMetric dns_resolve_latency(
    "/rpc_client/dns_resolve_latency",
    "Histogram of times required to resolve a hostname or IP during connection establishment "
    "(does not include dns resolve latency of other components)");
LatencyHistogramMetric tcp_connect_latency(
    "/rpc_client/tcp_connect_latency", "Histogram of times required to establish a TCP connection");
GaugeMetric connections_encrypted("/rpc_client/connections_encrypted",
                                  "Number of encrypted connections established");
GaugeMetric connections_plaintext("/rpc_client/connections_plaintext",
                                  "Number of plaintext connections established");

}  // namespace velmora::rpc::client_metrics
