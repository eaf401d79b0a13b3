/*
 * Holds two process-wide sets of queue-pair metrics, one named under "/rpc_server" and one under
 * "/rpc_client", both built during static initialization. ForRole picks the set for a queue pair's
 * role, and CountSentMessage then records one outgoing message in it from the sizes and buffers of
 * its send context. Sizes are taken both with and without the RDMA parts.
 */
#include "rdma/queue_pair_metrics.h"

#include <cstdint>
#include <vector>

#include "metrics/metric_base.h"
#include "rdma/message_format.h"
#include "rdma/send_message_context.h"

namespace velmora::rdma {

namespace {

// Shared by the three error counters below, so only their names tell the causes apart.
constexpr const char* kConnectionErrorText = "Number of permanent errors that led to closing queue pair";

// Bounds in bytes: 0, then doubling from 1 KiB to 64 KiB, then 1, 10 and 100 MiB and 1 GiB. Both
// size distributions use them, so their buckets can be compared directly.
std::vector<int64_t> MessageSizeBounds() {
  return {0, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 1048576, 10485760, 104857600,
          1073741824};
}

// Fine steps for small counts, where single buffers matter, and powers of ten from 100 up to a
// million.
std::vector<int64_t> BufferCountBounds() {
  return {1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 100, 1000, 10000, 100000, 1000000};
}

// A message this small could have gone as one direct-only packet.
constexpr int64_t kSmallMessageBytes = kVerbsPacketSize - kPacketHeaderSize;

}  // namespace

// The prefix needs its leading slash but no trailing one: "/rpc_client" gives
// "/rpc_client/rdma/bytes_tx". Each set needs its own prefix to keep the names distinct.
QueuePairMetrics::QueuePairMetrics(const std::string& prefix)
    : flushed_errors(prefix + "/rdma/flushed_errors", kConnectionErrorText),
      closed_connection_transport_retry_counter_errors(
          prefix + "/rdma/closed_connection_transport_retry_counter_errors", kConnectionErrorText),
      closed_connection_unknown_error(prefix + "/rdma/closed_connection_unknown_error",
                                      kConnectionErrorText),
      inline_messages(prefix + "/rdma/inline_messages", "Number of messages sent as inline sends"),
      messages_with_rdma(prefix + "/rdma/messages_with_rdma",
                         "Number of messages sent that needed RDMA"),
      message_size_direct(prefix + "/rdma/message_size_direct",
                          "Size of messages send using a queue pair in bytes, excluding RDMA parts",
                          kMetricUnitBytes, MessageSizeBounds()),
      message_size_including_rdma_parts(
          prefix + "/rdma/message_size_including_rdma_parts",
          "Size of messages send using a queue pair in bytes, including RDMA parts",
          kMetricUnitBytes, MessageSizeBounds()),
      buffers_per_message(prefix + "/rdma/buffers_per_message",
                          "Number of buffers each message sent over a queue pair had",
                          kMetricUnitNone, BufferCountBounds()),
      buffers_per_small_message(prefix + "/rdma/buffers_per_small_message",
                                "Number of buffers in sent messages that were small enough for "
                                "direct-only send size-wise",
                                kMetricUnitNone, BufferCountBounds()),
      queue_pairs(prefix + "/rdma/queue_pairs", "Current number of active QueuePairs"),
      bytes_rx(prefix + "/rdma/bytes_rx", "Total number of raw bytes received on a QueuePair"),
      bytes_remote_read(prefix + "/rdma/bytes_remote_read",
                        "Total number of raw bytes read remotely on a QueuePair"),
      bytes_tx(prefix + "/rdma/bytes_tx", "Total number of raw bytes sent on a QueuePair"),
      keep_alive_received(prefix + "/rdma/keep_alive_received",
                          "Number of keep-alive responses received") {}

namespace {

// The server set first, as the queue-pair code has always made them.
QueuePairMetrics server_queue_pair_metrics("/rpc_server");
// Initializers of static objects in other source files must not rely on these sets, as the order
// between source files is not fixed.
QueuePairMetrics client_queue_pair_metrics("/rpc_client");

}  // namespace

// The reference is to a static object, so callers may keep it but do not own it.
QueuePairMetrics& QueuePairMetrics::ForRole(bool server) {
  return server ? server_queue_pair_metrics : client_queue_pair_metrics;
}

void QueuePairMetrics::CountSentMessage(const SendMessageContext& context) {
  const int64_t direct = context.GetTotalSize();
  // For 300 direct bytes and 1048576 bytes of RDMA data, direct is 300 and whole is 1048876. Only
  // the 300 are added to bytes_tx.
  const int64_t whole = direct + static_cast<int64_t>(context.GetTotalRdmaDataSize());
  const auto buffers = static_cast<int64_t>(context.message_buffers().size());
  bytes_tx.IncrementBy(direct);
  // Goes up by one per message, however many RDMA parts it has.
  if (context.HasRdmaParts()) messages_with_rdma.Increment();
  message_size_direct.AddSample(direct, 1);
  message_size_including_rdma_parts.AddSample(whole, 1);
  buffers_per_message.AddSample(buffers, 1);
  // Tested against the whole size, so a message with few direct bytes but large RDMA parts is not
  // counted as small. One exactly at the limit is.
  if (whole <= kSmallMessageBytes) buffers_per_small_message.AddSample(buffers, 1);
}

}  // namespace velmora::rdma
