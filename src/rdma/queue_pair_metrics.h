#pragma once

// QueuePairMetrics: the counters in which queue pairs count messages,
// bytes, buffers, keep-alives and connection errors.  Two process-wide
// sets, one per role: every metric is the set's prefix ("/rpc_client",
// "/rpc_server") followed by its own path ("/rdma/bytes_tx", ...); a queue
// pair counts in the set of its role (ForRole).
//
// Thread safety: the metric kinds' own updates, from any thread.

#include <string>

#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"

namespace velmora::rdma {

class SendMessageContext;

class QueuePairMetrics {
 public:
  // Registers the fourteen metrics under `prefix`.
  explicit QueuePairMetrics(const std::string& prefix);
  QueuePairMetrics(const QueuePairMetrics&) = delete;
  QueuePairMetrics& operator=(const QueuePairMetrics&) = delete;

  // The "/rpc_server" set for server queue pairs, "/rpc_client" otherwise.
  static QueuePairMetrics& ForRole(bool server);

  // A message handed to the queue pair: its bytes, buffer counts, sizes
  // and whether it needs RDMA.
  void CountSentMessage(const SendMessageContext& context);

  CounterMetric flushed_errors;
  CounterMetric closed_connection_transport_retry_counter_errors;
  CounterMetric closed_connection_unknown_error;
  CounterMetric inline_messages;
  CounterMetric messages_with_rdma;
  HistogramMetric message_size_direct;
  HistogramMetric message_size_including_rdma_parts;
  HistogramMetric buffers_per_message;
  HistogramMetric buffers_per_small_message;
  GaugeMetric queue_pairs;
  CounterMetric bytes_rx;
  CounterMetric bytes_remote_read;
  CounterMetric bytes_tx;
  CounterMetric keep_alive_received;
};

}  // namespace velmora::rdma
