#pragma once

// The process-wide metrics of the client's connections that several
// connection kinds update (the transports and socket channels of the
// refactored client, and the older client connection): raw byte counts,
// connection set-up times and time-outs, and the connections established,
// by whether their data is encrypted.  Defined once, here; every user
// updates the same objects.

#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"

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

}  // namespace velmora::rpc::client_metrics
