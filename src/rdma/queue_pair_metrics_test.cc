/*
 * Checks the metric sets of both roles and the backlog of messages waiting to be sent. The first
 * test looks every metric up in the process-wide registry by prefix and path and compares it with
 * a table; the second passes contexts built over serialized messages to CountSentMessage and
 * compares readings taken before and after. The metrics are shared by the whole process, so the
 * test asserts differences and not absolute values. The last test covers the text form of a verb
 * queue and what happens to buffer references when a backlog is destroyed.
 */
#include "rdma/queue_pair_metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/metric_registry.h"
#include "net/global_buffer_pool.h"
#include "rdma/verb_queue.h"
#include "threads/sharded_queue.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/rdma_messages.h"

namespace velmora::rdma {
namespace {

TEST(QueuePairMetricsTest, BothRolesRegisterEveryMetric) {
  struct Row {
    const char* path;
    int32_t unit;
    const char* description;
  };
  // The first three rows share this one text, so the three error counters differ in path only.
  const char* const closing = "Number of permanent errors that led to closing queue pair";
  const Row rows[] = {
      {"/rdma/flushed_errors", kMetricUnitNone, closing},
      {"/rdma/closed_connection_transport_retry_counter_errors", kMetricUnitNone, closing},
      {"/rdma/closed_connection_unknown_error", kMetricUnitNone, closing},
      {"/rdma/inline_messages", kMetricUnitNone, "Number of messages sent as inline sends"},
      {"/rdma/messages_with_rdma", kMetricUnitNone, "Number of messages sent that needed RDMA"},
      {"/rdma/message_size_direct", kMetricUnitBytes,
       "Size of messages send using a queue pair in bytes, excluding RDMA parts"},
      {"/rdma/message_size_including_rdma_parts", kMetricUnitBytes,
       "Size of messages send using a queue pair in bytes, including RDMA parts"},
      {"/rdma/buffers_per_message", kMetricUnitNone,
       "Number of buffers each message sent over a queue pair had"},
      {"/rdma/buffers_per_small_message", kMetricUnitNone,
       "Number of buffers in sent messages that were small enough for direct-only send size-wise"},
      {"/rdma/queue_pairs", kMetricUnitNone, "Current number of active QueuePairs"},
      {"/rdma/bytes_rx", kMetricUnitNone, "Total number of raw bytes received on a QueuePair"},
      {"/rdma/bytes_remote_read", kMetricUnitNone,
       "Total number of raw bytes read remotely on a QueuePair"},
      {"/rdma/bytes_tx", kMetricUnitNone, "Total number of raw bytes sent on a QueuePair"},
      {"/rdma/keep_alive_received", kMetricUnitNone, "Number of keep-alive responses received"},
  };
  const auto metrics = MetricRegistry::Get().GetMetrics();
  for (const std::string prefix : {"/rpc_client", "/rpc_server"}) {
    for (const Row& row : rows) {
      const auto it = metrics.find(prefix + row.path);
      // ASSERT rather than EXPECT, because the next lines dereference the iterator and a missing
      // metric would leave it at the end.
      ASSERT_NE(it, metrics.end()) << prefix + row.path;
      EXPECT_EQ(it->second->unit(), row.unit) << prefix + row.path;
      EXPECT_EQ(it->second->description(), row.description) << prefix + row.path;
    }
  }
  // Comparing addresses shows that ForRole hands out the very object registered under the prefix,
  // not a second one with equal values.
  EXPECT_EQ(&QueuePairMetrics::ForRole(false).bytes_tx,
            MetricByName<CounterMetric>("/rpc_client/rdma/bytes_tx"));
  EXPECT_EQ(&QueuePairMetrics::ForRole(true).bytes_tx,
            MetricByName<CounterMetric>("/rpc_server/rdma/bytes_tx"));
  // The bounds double from 1024 to 65536 and then step through 1 MiB, 10 MiB, 100 MiB and 1 GiB.
  EXPECT_EQ(QueuePairMetrics::ForRole(false).message_size_direct.bounds(),
            (std::vector<int64_t>{0, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 1048576,
                                  10485760, 104857600, 1073741824}));
  EXPECT_EQ(QueuePairMetrics::ForRole(true).buffers_per_small_message.bounds(),
            (std::vector<int64_t>{1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 100, 1000, 10000, 100000,
                                  1000000}));
}

TEST(QueuePairMetricsTest, ASentMessageCountsInItsRolesSet) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  QueuePairMetrics& client = QueuePairMetrics::ForRole(false);
  QueuePairMetrics& server = QueuePairMetrics::ForRole(true);
  const int64_t tx = client.bytes_tx.Value();
  const int64_t server_tx = server.bytes_tx.Value();
  const int64_t with_rdma = client.messages_with_rdma.Value();
  const int64_t small_buffers = SampleCount(&client.buffers_per_small_message);
  const int64_t two_buffers = client.buffers_per_message.BucketCount(1);
  const int64_t direct_sum = client.message_size_direct.SampleSum();
  const int64_t whole_sum = client.message_size_including_rdma_parts.SampleSum();

  SendMessageContext large(1, 1, ContextId(0), 0xFFFFFFFF, nullptr,
                           testing_support::SerializedMessage(100, 88, {20000}));
  // The 20000 RDMA bytes are not part of GetTotalSize: 235 covers only the direct part, and the
  // sum of both, 20235, is what the histogram including RDMA parts gains below.
  ASSERT_EQ(large.GetTotalSize(), 235);
  client.CountSentMessage(large);
  EXPECT_EQ(client.bytes_tx.Value() - tx, 235);
  EXPECT_EQ(client.messages_with_rdma.Value() - with_rdma, 1);
  EXPECT_EQ(client.buffers_per_message.BucketCount(1) - two_buffers, 1);
  // No sample is added here, as 20235 bytes in all is over the limit for a small message.
  EXPECT_EQ(SampleCount(&client.buffers_per_small_message), small_buffers);
  EXPECT_EQ(client.message_size_direct.SampleSum() - direct_sum, 235);
  EXPECT_EQ(client.message_size_including_rdma_parts.SampleSum() - whole_sum, 20235);
  // The server set must stay as it was, since only the client set was asked to count.
  EXPECT_EQ(server.bytes_tx.Value(), server_tx);

  // Small: at most 10221 bytes with the header.
  SendMessageContext small(2, 1, ContextId(0), 0xFFFFFFFF, nullptr,
                           testing_support::SerializedMessage(10191, 0, {}));
  // 10191 bytes become 10222, so 31 bytes are added and the total is one over the limit. The next
  // message has 10190 and lands exactly on 10221, which still counts as small.
  ASSERT_EQ(small.GetTotalSize() + static_cast<int64_t>(small.GetTotalRdmaDataSize()), 10222);
  client.CountSentMessage(small);
  EXPECT_EQ(SampleCount(&client.buffers_per_small_message), small_buffers);
  SendMessageContext smaller(3, 1, ContextId(0), 0xFFFFFFFF, nullptr,
                             testing_support::SerializedMessage(10190, 0, {}));
  client.CountSentMessage(smaller);
  EXPECT_EQ(SampleCount(&client.buffers_per_small_message), small_buffers + 1);
}

TEST(VerbQueueTest, PrintedFormAndBacklogOfMessages) {
  EXPECT_EQ(VerbQueueText(3, 500, 0), "in flight: 3/500, queued: 0");
  EXPECT_EQ(VerbQueueText(500, 500, 12), "in flight: 500/500, queued: 12");
  // A negative backlog count is printed as zero.
  EXPECT_EQ(VerbQueueText(0, 16, -2), "in flight: 0/16, queued: 0");

  // A backlog destroyed with a message in it destroys the message, and
  // with it the references on its buffers, without reporting anything.
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  int reports = 0;
  std::vector<BufferView> message = testing_support::SerializedMessage(10, 10, {5000});
  // A raw pointer is enough: `message` keeps its own reference until the end of the test, so the
  // count can still be read after the backlog is gone.
  Buffer* data = message[1].buffer();
  const int32_t references = data->references();
  {
    ShardedQueue<SendVerbBacklogEntry> backlog(3);
    backlog.Push({std::make_unique<SendMessageContext>(
                      1, 1, ContextId(0), 0xFFFFFFFF,
                      [&](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError,
                          const std::string&, int64_t) { ++reports; },
                      message),
                  AckID(), 4});
    // An entry without a message, carrying only an ACK id, has to be destroyed as well; it adds no
    // reference, so the count stays one above the start.
    backlog.Push({nullptr, AckID::CreateForAck(AckID::CreateForMessage(9)), 4});
    EXPECT_EQ(data->references(), references + 1);
  }
  EXPECT_EQ(data->references(), references);
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace velmora::rdma
