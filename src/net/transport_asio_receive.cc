// The reading chain of TransportAsioImplementation: reads the stream in
// pooled chunks, cuts each record into header, message and data views and
// hands them to the receive handler.

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/global_constant.h"
#include "base/range.h"
#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "net/rpc_client_metrics.h"
#include "net/transport_asio_state.h"
#include "threads/memory_bandwidth_monitor.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora::rpc {

GlobalConstant<uint64_t> transport_asio_max_record_size(
    "transport_asio_max_record_size", 1ULL << 30,
    "Largest record (header, message and data bytes) accepted from a server; a record marker "
    "announcing more fails the connection.");

namespace {

GlobalConstant<uint32_t> transport_asio_chunk_read_size(
    "transport_asio_chunk_read_size", 4000,
    "Size of a chunk read buffer. This will be used to read multiple messages at once if "
    "possible.");
GlobalConstant<int64_t> transport_asio_high_throughput_ns(
    "transport_asio_high_throughput_ns", 1000000000,
    "Nanoseconds the connection has to be busy before we switch into high throughput mode. High "
    "throughput mode will parse and process messages asynchronously while low throughput mode "
    "will process them synchronously (lower latencies).");

using State = TransportAsioImplementation::State;

// Below this a chunk could not hold a marker with a useful record behind
// it; the tunable comes from the registry too, so it is never trusted lower.
constexpr int64_t kMinimumChunkSize = 4096;
constexpr int64_t kMarkerSize = static_cast<int64_t>(RecordMarker::kSize);

BufferView AllocateChunk() {
  const int64_t size =
      std::max<int64_t>(kMinimumChunkSize, transport_asio_chunk_read_size.Get());
  return GetBufferPool()->AllocateView(size);
}

void AddTraceEvent(TraceEventList* trace, const char* text) { TraceContext::AddEvent(trace, text); }

// The parse position inside the current chunk.
struct ChunkCursor {
  BufferView chunk;
  int64_t offset = 0;
  int64_t valid = 0;
  // Bytes of the current record not yet in the chunk.
  int64_t remaining = 0;
  // Of the connection being read.
  int64_t generation = 0;
};

// Reads until at least `needed` bytes lie behind the cursor's offset, one
// blocking receive at a time; false (reported) on a read error.
bool CompleteMarker(const std::shared_ptr<State>& state, AbstractSocketChannel& channel,
                    ChunkCursor& cursor) {
  if (cursor.valid - cursor.offset >= kMarkerSize) return true;
  if (cursor.offset != 0) {
    const int64_t leftover = cursor.valid - cursor.offset;
    BufferView fresh = AllocateChunk();
    std::memcpy(fresh.get(), cursor.chunk.get() + cursor.offset, static_cast<size_t>(leftover));
    MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(leftover));
    cursor.chunk = std::move(fresh);
    cursor.valid = leftover;
    cursor.offset = 0;
  }
  while (cursor.valid < kMarkerSize) {
    std::error_code error;
    const size_t n = channel.read_some(
        asio::buffer(cursor.chunk.get() + cursor.valid,
                     static_cast<size_t>(cursor.chunk.size() - cursor.valid)),
        error);
    if (error) {
      state->ReportReadError(error, cursor.generation);
      return false;
    }
    cursor.valid += static_cast<int64_t>(n);
  }
  return true;
}

// Cuts the next `segment_size` bytes into `view`, fetching the rest of the
// record first when the chunk does not hold the segment; false (reported)
// when that read fails.
bool ParseMessageSegment(const std::shared_ptr<State>& state, AbstractSocketChannel& channel,
                         ChunkCursor& cursor, int64_t segment_size, BufferView& view,
                         TraceEventList* trace) {
  const int64_t available = cursor.valid - cursor.offset;
  if (available >= segment_size) {
    CHECK(cursor.offset + segment_size <= cursor.chunk.size())
        << "Out of buffer of size " << cursor.chunk.size() << " offset " << cursor.offset
        << " expected_len " << segment_size;
    view = cursor.chunk.CreateView(Range(cursor.offset, segment_size));
    cursor.offset += segment_size;
    AddTraceEvent(trace, "rpc::TransportAsioImplementation::ParseRegion Data already fully received");
    return true;
  }
  CHECK(cursor.chunk.size() >= cursor.valid)
      << "Allocated chunk size " << cursor.chunk.size() << " chunk size " << cursor.valid;
  CHECK(cursor.valid + cursor.remaining >= segment_size);
  if (cursor.chunk.size() - cursor.valid >= cursor.remaining) {
    AddTraceEvent(trace,
                  "rpc::TransportAsioImplementation::ParseRegion Reading remaining data into "
                  "current buffer");
  } else {
    // One buffer of exactly the rest of the record; only the bytes already
    // received are copied.
    BufferView fresh = GetBufferPool()->AllocateView(available + cursor.remaining);
    std::memcpy(fresh.get(), cursor.chunk.get() + cursor.offset, static_cast<size_t>(available));
    MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(available));
    cursor.chunk = std::move(fresh);
    cursor.offset = 0;
    cursor.valid = available;
    AddTraceEvent(trace,
                  "rpc::TransportAsioImplementation::ParseRegion Reading remaining data into new "
                  "buffer");
  }
  CHECK(cursor.offset + available + cursor.remaining <= cursor.chunk.size())
      << "Chunk offset " << cursor.offset << " Valid segment bytes " << available
      << " Remaining to read " << cursor.remaining << " Allocated " << cursor.chunk.size();
  std::error_code error;
  const size_t n = channel.read(asio::buffer(cursor.chunk.get() + cursor.valid,
                                             static_cast<size_t>(cursor.remaining)),
                                error);
  if (error) {
    state->ReportReadError(error, cursor.generation);
    return false;
  }
  MemoryBandwidthMonitor::AddWrittenBytes(n);
  cursor.valid += cursor.remaining;
  cursor.remaining = 0;
  CHECK(cursor.offset + segment_size <= cursor.chunk.size())
      << "Out of buffer for newly read data of size " << cursor.chunk.size() << " offset "
      << cursor.offset << " expected_len " << segment_size;
  view = cursor.chunk.CreateView(Range(cursor.offset, segment_size));
  cursor.offset += segment_size;
  AddTraceEvent(trace, "rpc::TransportAsioImplementation::ParseRegion Remaining data received");
  return true;
}

// Processes one read of `n` bytes into `chunk`.  Finishes the operation
// counted for the read; true only when a polling loop may read on.
bool PostReadChunk(const std::shared_ptr<State>& state,
                   const std::shared_ptr<AbstractSocketChannel>& channel, BufferView chunk,
                   const std::error_code& read_error, size_t n, bool asynchronous,
                   int64_t generation) {
  if (asynchronous) state->last_async_read_ns.exchange(GetClock()->GetSteadyTimeNs());
  if (read_error) {
    state->ReportReadError(read_error, generation);
    state->FinishOperation();
    return false;
  }
  MemoryBandwidthMonitor::AddWrittenBytes(n);
  ChunkCursor cursor{std::move(chunk), 0, static_cast<int64_t>(n), 0, generation};
  while (true) {
    if (!CompleteMarker(state, *channel, cursor)) {
      state->FinishOperation();
      return false;
    }
    ReceivedRecord record;
    AddTraceEvent(&record.trace,
                  "rpc::TransportAsioImplementation::PostReadChunk RecordMarker fully received");
    const RecordMarker marker(cursor.chunk.get() + cursor.offset);
    cursor.offset += kMarkerSize;
    // The lengths come from the peer: summed in 64 bits, and bounded.
    const int64_t total = static_cast<int64_t>(marker.header_len()) + marker.message_len() +
                          static_cast<int64_t>(marker.data_len());
    const uint64_t limit = transport_asio_max_record_size.Get();
    if (static_cast<uint64_t>(total) > limit) {
      const std::string text = "Record of " + std::to_string(total) + " bytes from " +
                               state->Name() + " exceeds the limit of " + std::to_string(limit) +
                               " bytes, closing connection";
      LOG(ERROR) << text << ": " << marker.ToString();
      channel->close();
      state->ReportReceiveError(TransportInterface::CONNECTION_FAILED, text, generation);
      state->FinishOperation();
      return false;
    }
    client_metrics::bytes_rx.IncrementBy(total);
    cursor.remaining = total - (cursor.valid - cursor.offset);
    struct Segment {
      int64_t size;
      BufferView* view;
      const char* event;
    };
    const Segment segments[] = {
        {marker.header_len(), &record.header,
         "rpc::TransportAsioImplementation::PostReadChunk header segment received"},
        {marker.message_len(), &record.message,
         "rpc::TransportAsioImplementation::PostReadChunk message segment received"},
        {marker.data_len(), &record.data,
         "rpc::TransportAsioImplementation::PostReadChunk data segment received"},
    };
    for (const Segment& segment : segments) {
      if (segment.size != 0 && !ParseMessageSegment(state, *channel, cursor, segment.size,
                                                    *segment.view, &record.trace)) {
        state->FinishOperation();
        return false;
      }
      AddTraceEvent(&record.trace, segment.event);
    }
    const int64_t leftover = cursor.valid - cursor.offset;
    // Taken before the next read can be armed: the stream's order.
    const uint64_t ticket = state->TakeTicket();
    record.generation = generation;

    if (asynchronous) {
      AddTraceEvent(&record.trace, "rpc::TransportAsioImplementation::PostReadChunk Low Latency");
      state->BeginOperation();
      state->DeliverInOrder(ticket, record);
      if (leftover == 0) {
        StartReading(state, true, generation);
        state->FinishOperation();
        return false;
      }
      continue;
    }
    const int64_t busy_ns = GetClock()->GetSteadyTimeNs() - state->last_async_read_ns.load();
    if (busy_ns > transport_asio_high_throughput_ns.Get()) {
      // Busy: the reading thread reads on and the deliveries run elsewhere.
      AddTraceEvent(&record.trace, "rpc::TransportAsioImplementation::PostReadChunk HighThroughput");
      state->BeginOperation();
      asio::post(state->service->io_context(),
                 [state, ticket, record = std::move(record)]() mutable {
                   state->DeliverInOrder(ticket, record);
                 });
      if (leftover == 0) {
        state->FinishOperation();
        return true;
      }
      continue;
    }
    AddTraceEvent(&record.trace, "rpc::TransportAsioImplementation::PostReadChunk Low Latency");
    if (leftover == 0) {
      // The next read is armed before the delivery runs; its records wait
      // for this one.
      StartReading(state, false, generation);
      state->BeginOperation();
      state->DeliverInOrder(ticket, record);
      state->FinishOperation();
      return false;
    }
    state->BeginOperation();
    state->DeliverInOrder(ticket, record);
  }
}

}  // namespace

void StartReading(const std::shared_ptr<State>& state, bool poll_first, int64_t generation) {
  state->BeginOperation();
  if (state->closed.load()) {
    state->FinishOperation();
    return;
  }
  std::shared_ptr<AbstractSocketChannel> channel = state->GetChannel();
  if (channel == nullptr) {
    state->FinishOperation();
    return;
  }
  if (poll_first) {
    while (true) {
      std::error_code error;
      if (channel->available(error) <= RecordMarker::kSize || error) break;
      state->BeginOperation();
      BufferView chunk = AllocateChunk();
      const size_t n = channel->read_some(
          asio::buffer(chunk.get(), static_cast<size_t>(chunk.size())), error);
      if (!PostReadChunk(state, channel, std::move(chunk), error, n, false, generation)) {
        state->FinishOperation();
        return;
      }
    }
  }
  BufferView chunk = AllocateChunk();
  char* memory = chunk.get();
  const size_t size = static_cast<size_t>(chunk.size());
  // This call's operation passes to the read.
  channel->async_read_some(
      asio::buffer(memory, size),
      [state, channel, chunk = std::move(chunk), generation](const std::error_code& error,
                                                             size_t n) {
        PostReadChunk(state, channel, chunk, error, n, true, generation);
      });
}

}  // namespace velmora::rpc
