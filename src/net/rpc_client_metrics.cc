/*
 * Defines the counters, gauges, histograms and the string metric that the client's connection code
 * updates from several places. The objects have namespace scope, so those that need run-time
 * construction are built in the order written here; their order relative to other source files is
 * not fixed, so static constructors elsewhere must not rely on them. Each gets an exported path
 * and a description, and some also get upper limits tied to a log level. The path is a string
 * separate from the C++ name, so renaming a variable leaves the exported name as it was.
 */
#include "net/rpc_client_metrics.h"

#include "metrics/metric.h"
#include "util/logging.h"

namespace velmora::rpc::client_metrics {

// Requests and responses.
GaugeMetricWithStats rpcs_ready_for_send("/rpc_client/rpcs_ready_for_send",
                                         "Number of RPCs currently waiting to be sent",
                                         {new MetricUpperLimit(kLogLevel_DEBUG, 0)});
GaugeMetricWithStats rpcs_in_flight("/rpc_client/rpcs_in_flight",
                                    "Number of RPCs currently waiting to be sent",
                                    {new MetricUpperLimit(kLogLevel_DEBUG, 0)});
CounterMetric rpc_sent("/rpc_client/rpc_sent", "Number of RPCs sent");
CounterMetric rpc_checksum_error("/rpc_client/rpc_checksum_error",
                                 "Number of RPCs with checksum errors",
                                 {new MetricUpperLimit(kLogLevel_WARNING, 0)});
CounterMetric failed_requests_on_socket("/rpc_client/failed_requests_on_socket", "Internal",
                                        {new MetricUpperLimit(kLogLevel_WARNING, 0)});
// The limits grade the unknown responses: one that follows a probable cancellation has its limit
// at INFO, while the two kinds below, which a cancellation does not explain, have theirs at ERROR.
CounterMetric unknown_request_probably_cancelled(
    "/rpc_client/unknown_request_probably_cancelled",
    "Response for unknown request that was probably cancelled",
    {new MetricUpperLimit(kLogLevel_INFO, 0)});
CounterMetric unknown_request("/rpc_client/unknown_request",
                              "Response for unknown request, unknown origin",
                              {new MetricUpperLimit(kLogLevel_ERROR, 0)});
CounterMetric unknown_request_different_connection(
    "/rpc_client/unknown_request_different_connection",
    "Response for unknown request that was sent from a different connection",
    {new MetricUpperLimit(kLogLevel_ERROR, 0)});
// Text that goes with the counter above: the counter tells how many responses came in on the wrong
// connection, this one which they were.
StringMetric unknown_request_different_connection_instances(
    "/rpc_client/unknown_request_different_connection_instances",
    "Instances of packets being received on a different connection");
// Counts per request, not per connection: losing one connection that carried three requests adds
// 3, so this value can exceed the number of connections ever established.
CounterMetric dropped_connections(
    "/rpc_client/dropped_connections",
    "Number of lost connections during send. The same connection is counted multiple times if "
    "multiple requests were sent.",
    {new MetricUpperLimit(kLogLevel_WARNING, 0)});
// Split by qualifier, so that one slow target stands out from the rest. Unlike
// timed_out_connecting, neither of these two counters is given an upper limit.
DynamicQualifiedCounterMetric timed_out_requests("/rpc_client/timed_out_requests",
                                                 "Number of timed out requests");
DynamicQualifiedCounterMetric low_prio_timed_out_requests(
    "/rpc_client/low_prio_timed_out_requests", "Number of timed out requests with low priority");

// Connection life.
CounterMetric timed_out_connecting("/rpc_client/timed_out_connecting",
                                   "Number of times a connection establishment timed out",
                                   {new MetricUpperLimit(kLogLevel_INFO, 0)});
CounterMetric cancelled_requests("/rpc_client/cancelled_requests", "Number of cancelled requests");
CounterMetric connection_attempts("/rpc_client/connection_attempts",
                                  "Number of connection attempts");
CounterMetric connection_established("/rpc_client/connection_established",
                                     "Number of connections established");
CounterMetric connection_retry_backoff("/rpc_client/connection_retry_backoff",
                                       "Number of connection retry backoff");
// The limits rise with the severity of their level, and a sample can pass several: 6'000'000'000
// is above the INFO and WARNING limits but below the ERROR one.
LatencyHistogramMetric request_roundtrip_latency(
    "/rpc_client/request_roundtrip_latency", "RPC latency histogram",
    {new MetricUpperLimit(kLogLevel_INFO, 500'000'000),
     new MetricUpperLimit(kLogLevel_WARNING, 5'000'000'000),
     new MetricUpperLimit(kLogLevel_ERROR, 30'000'000'000)});
// A record of 12 marker bytes followed by 500 bytes of header, message and data adds 500 here, not
// 512; the same holds for bytes_tx.
CounterMetric bytes_rx("/rpc_client/bytes_rx", "Total number of raw bytes received");
CounterMetric bytes_tx("/rpc_client/bytes_tx", "Total number of raw bytes sent");
CounterMetric interim_responses("/rpc_client/interim_responses", "Number of interim responses");
CounterMetric close_due_to_server_restart("/rpc_client/close_due_to_server_restart",
                                          "Closed connections due to detected restart");
CounterMetric close_due_to_missing_keep_alive(
    "/rpc_client/close_due_to_missing_keep_alive",
    "Closed connections due to a missing keep alive message from the server");
CounterMetric close_due_to_endpoint_monitor(
    "/rpc_client/close_due_to_endpoint_monitor",
    "Closed connections due notification from endpoint monitor");
CounterMetric keep_alive_received("/rpc_client/keep_alive_received",
                                  "Number of keep-alive responses received");
// A request that has had four interim responses counts once here, whereas interim_responses counts
// the responses themselves.
GaugeMetric streaming_rpcs_in_flight("/rpc_client/streaming_rpcs_in_flight",
                                     "Number of in-flight RPCs that had more than one response");
LatencyHistogramMetric dns_resolve_latency(
    "/rpc_client/dns_resolve_latency",
    "Histogram of times required to resolve a hostname or IP during connection establishment "
    "(does not include dns resolve latency of other components)");
LatencyHistogramMetric tcp_connect_latency(
    "/rpc_client/tcp_connect_latency", "Histogram of times required to establish a TCP connection");
// This gauge and the next go down as well as up, so they show present connections, while
// connection_established keeps a running total. AsyncConnectPlaintext, for example, adds 1 to the
// plaintext gauge and takes it back when its finish step fails.
GaugeMetric connections_encrypted("/rpc_client/connections_encrypted",
                                  "Number of encrypted connections established");
GaugeMetric connections_plaintext("/rpc_client/connections_plaintext",
                                  "Number of plaintext connections established");

// Open connections of the older client connection and the target pools.
GaugeMetricWithStats no_connections("/rpc/no_connections", "Number of connections open or in use.");

}  // namespace velmora::rpc::client_metrics
