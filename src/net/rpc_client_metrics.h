#pragma once

// The process-wide metrics of the client's connections and requests that
// several connection kinds update (the transports and socket channels of
// the refactored client, its connection handles and pools, and the older
// client connection with its clients): raw byte counts, connection set-up
// times and time-outs, the connections established by whether their data is
// encrypted, and the request, response and connection-life counters.
// Defined once, here; every user updates the same objects, each counting its
// own events.

#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/string_metrics.h"

namespace velmora::rpc::client_metrics {

// "/rpc_client/timed_out_connecting": connect attempts whose timer expired.
extern CounterMetric timed_out_connecting;
// "/rpc_client/bytes_rx", "/rpc_client/bytes_tx": header, message and data
// bytes of every record (the 12 marker bytes are not counted).
extern CounterMetric bytes_rx;
extern CounterMetric bytes_tx;
// "/rpc_client/dns_resolve_latency": resolution of a target's name while
// connecting.
extern LatencyHistogramMetric dns_resolve_latency;
// "/rpc_client/tcp_connect_latency": one sample per connect attempt (a TLS
// attempt includes its handshake).
extern LatencyHistogramMetric tcp_connect_latency;
// "/rpc_client/connections_encrypted", "/rpc_client/connections_plaintext":
// connections established and not yet closed; a TLS connection counts as
// encrypted when its data goes through TLS.
extern GaugeMetric connections_encrypted;
extern GaugeMetric connections_plaintext;

// Requests and responses.
// "/rpc_client/rpcs_ready_for_send": requests queued on a connection, not
// yet written.
extern GaugeMetricWithStats rpcs_ready_for_send;
// "/rpc_client/rpcs_in_flight": requests written and not yet answered.
extern GaugeMetricWithStats rpcs_in_flight;
// "/rpc_client/rpc_sent": requests written.
extern CounterMetric rpc_sent;
// "/rpc_client/rpc_checksum_error": responses refused by the checksum rules
// (ParseResponseHeader counts them).
extern CounterMetric rpc_checksum_error;
// "/rpc_client/failed_requests_on_socket": exported, never updated.
extern CounterMetric failed_requests_on_socket;
// "/rpc_client/unknown_request_probably_cancelled": responses to requests
// the connection had already failed.
extern CounterMetric unknown_request_probably_cancelled;
// "/rpc_client/unknown_request": responses no connection claimed.
extern CounterMetric unknown_request;
// "/rpc_client/unknown_request_different_connection" and its instances
// text: responses that arrived on another connection than their request.
extern CounterMetric unknown_request_different_connection;
extern StringMetric unknown_request_different_connection_instances;
// "/rpc_client/dropped_connections": connections lost, once per request
// they carried, and invalid record markers.
extern CounterMetric dropped_connections;
// "/rpc_client/timed_out_requests", "/rpc_client/low_prio_timed_out_requests":
// per qualifier (the target).
extern DynamicQualifiedCounterMetric timed_out_requests;
extern DynamicQualifiedCounterMetric low_prio_timed_out_requests;

// Connection life.
extern CounterMetric cancelled_requests;
extern CounterMetric connection_attempts;
extern CounterMetric connection_established;
extern CounterMetric connection_retry_backoff;
// "/rpc_client/request_roundtrip_latency": from a request's send time to its
// final response, precise steady clock.
extern LatencyHistogramMetric request_roundtrip_latency;
extern CounterMetric interim_responses;
extern CounterMetric close_due_to_server_restart;
extern CounterMetric close_due_to_missing_keep_alive;
extern CounterMetric close_due_to_endpoint_monitor;
extern CounterMetric keep_alive_received;
// "/rpc_client/streaming_rpcs_in_flight": requests that had an interim
// response and await their final one.
extern GaugeMetric streaming_rpcs_in_flight;
// "/rpc/no_connections": connections open or in use.
extern GaugeMetricWithStats no_connections;

}  // namespace velmora::rpc::client_metrics
