// The reading chain of TransportAsioImplementation: reads the stream in
// pooled chunks, cuts each record into header, message and data views and
// hands them to the receive handler.

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/global_constant.h"
#include "base/range.h"
#include "net/abstract_socket_channel.h"
#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "net/record_buffer.h"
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
    "transport_asio_chunk_read_size", 64 * 1024,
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

BufferView AllocateChunk() { return GetBufferPool()->AllocateView(ReadChunkSize()); }

// The chunk of a quiet connection's next read: small, so that a large
// record's data brings little along into it (that part is copied into the
// record's own buffer) and a small answer a caller keeps holds little.
// A busy connection reads whole chunks.
constexpr int64_t kLeadingChunkSize = 4096;

// Receives made at once, one inside the other's chain on this thread (see
// ArmRead), before the chain waits for readiness instead: a peer that keeps
// the socket full cannot make the stack grow.
constexpr int kMaxDirectReceives = 8;
thread_local int direct_receives = 0;

// A begun record's rest at least this large is waited for with the
// socket's receive low-water mark at the rest, or at a part of it
// (AbstractSocketChannel::kLargestReceiveLowWater): a large answer comes
// over loopback in many bursts, and each one would otherwise wake its
// reader.  Smaller rests come in a burst or two.
constexpr int64_t kRestLowWaterBytes = 64 * 1024;
// The highest mark asked for (the kernel caps the mark lower where its
// receive buffer is smaller).
constexpr int64_t kMaximumReceiveLowWater = static_cast<int64_t>(AbstractSocketChannel::kLargestReceiveLowWater);

void AddTraceEvent(TraceEventList* trace, const char* text) { TraceContext::AddEvent(trace, text); }

// The reader roles this thread holds, innermost first (see
// ReadChainAsWaiter): what the thread runs between its receives may wait
// for another call on a connection it reads, and then reads on for it.
struct HeldReaderRole {
  const ChainReadSide* side;
  const State* state;
  std::shared_ptr<AbstractSocketChannel> channel;
  const HeldReaderRole* outer;
};
thread_local const HeldReaderRole* held_reader_roles = nullptr;

const HeldReaderRole* FindHeldReaderRole(const ChainReadSide* side) {
  for (const HeldReaderRole* role = held_reader_roles; role != nullptr; role = role->outer) {
    if (role->side == side) return role;
  }
  return nullptr;
}

int64_t NowCoarseNs() { return GetClock()->SteadyCoarseNowNs(); }

bool ProcessChunk(const std::shared_ptr<State>& state,
                  const std::shared_ptr<AbstractSocketChannel>& channel, ChunkCursor& cursor,
                  bool asynchronous);
void ContinueRecord(const std::shared_ptr<State>& state,
                    const std::shared_ptr<AbstractSocketChannel>& channel, ChunkCursor& cursor,
                    const std::error_code& error, size_t n);
bool PostReadChunk(const std::shared_ptr<State>& state,
                   const std::shared_ptr<AbstractSocketChannel>& channel, ChunkCursor& cursor,
                   const std::error_code& read_error, size_t n, bool asynchronous);

void OnChainReadable(void* owner, const std::error_code& error);
void ReceiveParked(const std::shared_ptr<State>& state,
                   const std::shared_ptr<AbstractSocketChannel>& channel, ChunkCursor cursor,
                   bool continuation, int64_t waiting_since_ns, std::error_code error);

// The free rest of the cursor's chunk, which the next receive fills.
asio::mutable_buffer FreeRoom(const ChunkCursor& cursor) {
  return asio::buffer(cursor.chunk.get() + cursor.valid,
                      static_cast<size_t>(cursor.chunk.size() - cursor.valid));
}

// Sets the socket's receive low-water mark for the wait of a read about to
// be parked, under the state's mutex on the transport's current channel
// (whose descriptor stays open meanwhile): the rest of a large begun record
// (capped), so that whoever waits for it (the I/O thread or a waiting
// caller) wakes once it is in rather than at each burst; one byte before
// any other wait (a new record, a marker's rest, a small rest).  The rest
// is the next bytes on the stream, so the mark never keeps the reader from
// anything it needs, and the end of the stream, an error or a shut-down (a
// close, a reset, a time-out, Stop) wake it whatever the mark.  The channel
// remembers its mark: a small record costs no system call, a large one two.
// True when the wait is under a mark above one byte.
bool MarkParkedRead(AbstractSocketChannel& channel, const ChunkCursor& cursor, bool continuation) {
  const int64_t rest = continuation && cursor.begun.has_value() ? cursor.remaining : 0;
  if (rest < kRestLowWaterBytes) {
    channel.set_receive_low_water(1);
    return false;
  }
  return channel.set_receive_low_water(static_cast<size_t>(std::min(rest, kMaximumReceiveLowWater)));
}

// Starts the next read into the free rest of the cursor's chunk; the
// caller's operation passes to it.  A fresh read (`continuation` false)
// completes in PostReadChunk; a continuation, which fetches the rest of a
// marker or of a begun record, in ContinueRecord.  `waiting_since_ns` is
// when the begun record last made progress (0: none is begun).
//
// A plain channel's read parks the cursor on the channel's read side and
// waits for readability (ReceiveParked then receives without waiting), so
// that a waiting caller can take the reading over; while one holds the
// reader role, the cursor is parked for it and no wait is armed.  A
// continuation whose last receive got all it asked for (the rest is most
// likely there) receives at once instead, as a completed wait would, a few
// deep at most.  A TLS channel reads through the channel.
//
// The read starts under the transport's mutex, and only on the transport's
// current channel: a reset or close, which shuts the channel down under
// that mutex on another thread, would otherwise meet the read as it starts
// (the socket's state is not safe for that), or the read would start on a
// socket already closed.  A chain whose channel is gone ends as its pending
// read would have: aborted.
void ArmRead(const std::shared_ptr<State>& state,
             const std::shared_ptr<AbstractSocketChannel>& channel, ChunkCursor cursor,
             bool continuation, int64_t waiting_since_ns) {
  if (state->before_read_starts) state->before_read_starts();
  const int64_t generation = cursor.generation;
  char* memory = cursor.chunk.get() + cursor.valid;
  const auto size = static_cast<size_t>(cursor.chunk.size() - cursor.valid);
  bool started = false;
  bool direct = false;
  {
    MutexLock lock(&state->mutex);
    if (state->channel == channel && !state->closed.load()) {
      state->begun_record_since_ns = waiting_since_ns;
      state->begun_record_marked = false;
      state->begun_record_queued = 0;
      started = true;
      if (ChainReadSide* side = state->read_side.get(); side != nullptr) {
        if (continuation && cursor.last_receive_filled && !side->caller_reads &&
            direct_receives < kMaxDirectReceives) {
          // The rest of a begun record or marker is most likely there
          // already: received at once rather than after a readiness wait
          // that would complete at once, through the I/O context.
          direct = true;
        } else {
          state->begun_record_marked = MarkParkedRead(*channel, cursor, continuation);
          side->parked.emplace(std::move(cursor));
          side->continuation = continuation;
          side->waiting_since_ns = waiting_since_ns;
          if (!side->caller_reads && !side->wait_armed) {
            side->wait_armed = true;
            channel->async_wait_readable(state->read_side, &OnChainReadable);
          }
          return;
        }
      } else {
        channel->async_read_some(
            asio::buffer(memory, size),
            [state, channel, cursor = std::move(cursor), continuation, size](
                const std::error_code& error, size_t n) mutable {
              cursor.last_receive_filled = !error && n == size;
              if (continuation) {
                ContinueRecord(state, channel, cursor, error, n);
              } else {
                PostReadChunk(state, channel, cursor, error, n, true);
              }
            });
      }
    }
  }
  if (direct) {
    ++direct_receives;
    ReceiveParked(state, channel, std::move(cursor), continuation, waiting_since_ns,
                  std::error_code());
    --direct_receives;
    return;
  }
  if (!started) {
    state->ReportReadError(asio::error::operation_aborted, generation);
    state->FinishOperation();
  }
}

// One receive, without waiting, for a parked read whose channel reported
// readiness (or `wait_error`); `channel` is null when it is no longer the
// transport's.  Bytes that a caller took meanwhile leave nothing: the read
// parks again.
void ReceiveParked(const std::shared_ptr<State>& state,
                   const std::shared_ptr<AbstractSocketChannel>& channel, ChunkCursor cursor,
                   bool continuation, int64_t waiting_since_ns, std::error_code error) {
  if (!error && channel == nullptr) error = asio::error::operation_aborted;
  std::size_t n = 0;
  if (!error) {
    asio::mutable_buffer pieces[2] = {FreeRoom(cursor), asio::mutable_buffer()};
    if (continuation && cursor.begun.has_value() &&
        cursor.remaining == static_cast<int64_t>(pieces[0].size())) {
      if (cursor.spare.empty()) cursor.spare = GetBufferPool()->AllocateView(kLeadingChunkSize);
      pieces[1] = asio::buffer(cursor.spare.get(), static_cast<size_t>(cursor.spare.size()));
    }
    n = channel->try_read_scattered(pieces, 2, error);
    if (error == asio::error::would_block) {
      cursor.last_receive_filled = false;
      ArmRead(state, channel, std::move(cursor), continuation, waiting_since_ns);
      return;
    }
    cursor.last_receive_filled = n == pieces[0].size() + pieces[1].size();
    if (n > pieces[0].size()) {
      cursor.spare_valid = static_cast<int64_t>(n - pieces[0].size());
      MemoryBandwidthMonitor::AddWrittenBytes(static_cast<uint64_t>(cursor.spare_valid));
      n = pieces[0].size();
    }
  }
  if (continuation) {
    ContinueRecord(state, channel, cursor, error, n);
  } else {
    PostReadChunk(state, channel, cursor, error, n, true);
  }
}

// The I/O thread's readiness wait of a parked read.
void OnChainReadable(void* owner, const std::error_code& error) {
  ChainReadSide* const side = static_cast<ChainReadSide*>(owner);
  const std::shared_ptr<State> state = side->state.lock();
  // The transport's state is gone: nobody listens for what the read brings.
  if (state == nullptr) return;
  std::optional<ChunkCursor> cursor;
  bool continuation = false;
  int64_t waiting_since_ns = 0;
  std::shared_ptr<AbstractSocketChannel> channel;
  {
    MutexLock lock(&state->mutex);
    side->wait_armed = false;
    // A caller reads: the cursor is its own until it gives the role back,
    // which waits again.
    if (side->caller_reads || !side->parked.has_value()) return;
    cursor = std::move(side->parked);
    side->parked.reset();
    continuation = side->continuation;
    waiting_since_ns = side->waiting_since_ns;
    if (state->channel.get() == side->channel && !state->closed.load()) channel = state->channel;
  }
  ReceiveParked(state, channel, std::move(*cursor), continuation, waiting_since_ns, error);
}

// A begun record is whole: the owner no longer waits for its bytes.
void EndBegunRecord(const std::shared_ptr<State>& state,
                    const std::shared_ptr<AbstractSocketChannel>& channel) {
  MutexLock lock(&state->mutex);
  if (state->channel == channel) state->begun_record_since_ns = 0;
}

// Fails the connection for a record it cannot take (too large, or no
// memory for it); finishes the caller's operation.
void FailRecord(const std::shared_ptr<State>& state,
                const std::shared_ptr<AbstractSocketChannel>& channel, const ChunkCursor& cursor,
                const std::string& text) {
  {
    MutexLock lock(&state->mutex);
    if (state->channel == channel) {
      state->begun_record_since_ns = 0;
      channel->close();
    }
  }
  state->ReportReceiveError(TransportInterface::CONNECTION_FAILED, text, cursor.generation);
  state->FinishOperation();
}

// Makes room for the rest of the begun record behind the valid bytes: in
// the chunk when it fits there, else in a buffer that holds the record from
// the cursor's offset on, sized by what has arrived (record_buffer.h).
// False when that memory cannot be had.
bool PrepareForRest(ChunkCursor& cursor, TraceEventList* trace, bool first) {
  const int64_t available = cursor.valid - cursor.offset;
  const int64_t needed = available + cursor.remaining;
  if (cursor.chunk.size() - cursor.offset >= needed) {
    AddTraceEvent(trace,
                  "rpc::TransportAsioImplementation::ParseRegion Reading remaining data into "
                  "current buffer");
    return true;
  }
  BufferView fresh = AllocateRecordBuffer(cursor.chunk.get() + cursor.offset, available, needed);
  if (fresh.empty()) return false;
  cursor.chunk = std::move(fresh);
  cursor.offset = 0;
  cursor.valid = available;
  if (first) {
    AddTraceEvent(trace,
                  "rpc::TransportAsioImplementation::ParseRegion Reading remaining data into new "
                  "buffer");
  }
  return true;
}

// The completion of a continuation read.
void ContinueRecord(const std::shared_ptr<State>& state,
                    const std::shared_ptr<AbstractSocketChannel>& channel, ChunkCursor& cursor,
                    const std::error_code& error, size_t n) {
  if (error) {
    // Bytes it transferred before failing go with the abandoned record.
    state->ReportReadError(error, cursor.generation);
    state->FinishOperation();
    return;
  }
  MemoryBandwidthMonitor::AddWrittenBytes(n);
  cursor.valid += static_cast<int64_t>(n);
  if (cursor.begun.has_value()) {
    cursor.remaining -= static_cast<int64_t>(n);
    if (cursor.remaining > 0) {
      if (cursor.valid == cursor.chunk.size() &&
          !PrepareForRest(cursor, &cursor.begun->record.trace, false)) {
        FailRecord(state, channel, cursor,
                   "No memory for the rest of a record from " + state->Name() +
                       ", closing connection");
        return;
      }
      ArmRead(state, channel, std::move(cursor), true, NowCoarseNs());
      return;
    }
    EndBegunRecord(state, channel);
    AddTraceEvent(&cursor.begun->record.trace,
                  "rpc::TransportAsioImplementation::ParseRegion Remaining data received");
  } else if (cursor.valid - cursor.offset >= kMarkerSize) {
    // The marker is whole; its record, if it lacks bytes too, is stamped
    // anew when the chain waits for them.
    EndBegunRecord(state, channel);
  }
  // On an I/O thread, in a read's completion: deliveries run inline and
  // the chain goes back to polling once the chunk is used up.  The time of
  // the last asynchronous read stays: a record that spans reads is part of
  // the same busy stretch.
  ProcessChunk(state, channel, cursor, true);
}

// Processes one read of `n` bytes into the cursor's chunk behind its valid
// bytes.  Finishes the operation counted for the read; true only when a
// polling loop may read on.
bool PostReadChunk(const std::shared_ptr<State>& state,
                   const std::shared_ptr<AbstractSocketChannel>& channel, ChunkCursor& cursor,
                   const std::error_code& read_error, size_t n, bool asynchronous) {
  if (asynchronous) state->last_async_read_ns.exchange(GetClock()->GetSteadyTimeNs());
  if (read_error) {
    state->ReportReadError(read_error, cursor.generation);
    state->FinishOperation();
    return false;
  }
  MemoryBandwidthMonitor::AddWrittenBytes(n);
  cursor.valid += static_cast<int64_t>(n);
  return ProcessChunk(state, channel, cursor, asynchronous);
}

// The record loop over the cursor's chunk: cuts and delivers every record
// it holds, and fetches what a begun record or marker still lacks with an
// asynchronous read, so that no I/O thread ever waits for a peer's bytes.
// Finishes the operation of the read that filled the chunk (or passes it to
// the next read); true only when a polling loop may read on.
bool ProcessChunk(const std::shared_ptr<State>& state,
                  const std::shared_ptr<AbstractSocketChannel>& channel, ChunkCursor& cursor,
                  bool asynchronous) {
  while (true) {
    BegunRecord fresh;
    BegunRecord* current = cursor.begun.has_value() ? &*cursor.begun : nullptr;
    if (current == nullptr) {
      const int64_t available = cursor.valid - cursor.offset;
      if (available < kMarkerSize) {
        // The marker's rest comes with the next read, into a fresh chunk
        // that starts with the leftover.
        if (cursor.offset != 0) {
          BufferView chunk = AllocateChunk();
          std::memcpy(chunk.get(), cursor.chunk.get() + cursor.offset,
                      static_cast<size_t>(available));
          MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(available));
          cursor.chunk = std::move(chunk);
          cursor.valid = available;
          cursor.offset = 0;
        }
        ArmRead(state, channel, std::move(cursor), true, available > 0 ? NowCoarseNs() : 0);
        return false;
      }
      current = &fresh;
      AddTraceEvent(&current->record.trace,
                    "rpc::TransportAsioImplementation::PostReadChunk RecordMarker fully received");
      const RecordMarker marker(cursor.chunk.get() + cursor.offset);
      cursor.offset += kMarkerSize;
      // The lengths come from the peer: summed in 64 bits, and bounded.
      const int64_t total = static_cast<int64_t>(marker.header_len()) + marker.message_len() +
                            static_cast<int64_t>(marker.data_len());
      const uint64_t limit = transport_asio_max_record_size.Get();
      if (static_cast<uint64_t>(total) > limit) {
        const std::string text = "Record of " + std::to_string(total) + " bytes from " +
                                 state->Name() + " exceeds the limit of " +
                                 std::to_string(limit) + " bytes, closing connection";
        LOG(ERROR) << text << ": " << marker.ToString();
        FailRecord(state, channel, cursor, text);
        return false;
      }
      client_metrics::bytes_rx.IncrementBy(total);
      cursor.remaining = total - (cursor.valid - cursor.offset);
      current->lengths[0] = marker.header_len();
      current->lengths[1] = marker.message_len();
      current->lengths[2] = marker.data_len();
    }
    static constexpr const char* kSegmentEvents[] = {
        "rpc::TransportAsioImplementation::PostReadChunk header segment received",
        "rpc::TransportAsioImplementation::PostReadChunk message segment received",
        "rpc::TransportAsioImplementation::PostReadChunk data segment received",
    };
    for (; current->next_segment < 3; ++current->next_segment) {
      const int index = current->next_segment;
      const int64_t size = current->lengths[index];
      if (size != 0) {
        if (cursor.valid - cursor.offset < size) {
          // The rest of the record is on its way: fetched by reads of its
          // own, with at most a bounded reserve ahead of its bytes.
          const bool first = !cursor.begun.has_value();
          if (!PrepareForRest(cursor, &current->record.trace, first)) {
            FailRecord(state, channel, cursor,
                       "No memory for a record of " +
                           std::to_string(current->lengths[0] + current->lengths[1] +
                                          current->lengths[2]) +
                           " bytes from " + state->Name() + ", closing connection");
            return false;
          }
          if (first) cursor.begun.emplace(std::move(fresh));
          ArmRead(state, channel, std::move(cursor), true, NowCoarseNs());
          return false;
        }
        BufferView* views[] = {&current->record.header, &current->record.message,
                               &current->record.data};
        CHECK(cursor.offset + size <= cursor.chunk.size())
            << "Out of buffer of size " << cursor.chunk.size() << " offset " << cursor.offset
            << " expected_len " << size;
        *views[index] = cursor.chunk.CreateView(Range(cursor.offset, size));
        cursor.offset += size;
        AddTraceEvent(&current->record.trace,
                      "rpc::TransportAsioImplementation::ParseRegion Data already fully received");
      }
      AddTraceEvent(&current->record.trace, kSegmentEvents[index]);
    }
    ReceivedRecord record = std::move(current->record);
    cursor.begun.reset();
    if (cursor.valid == cursor.offset && cursor.spare_valid > 0) {
      // The record ended its buffer; the bytes behind it are in the spare
      // chunk, which the chain goes on with.
      cursor.chunk = std::move(cursor.spare);
      cursor.offset = 0;
      cursor.valid = std::exchange(cursor.spare_valid, 0);
    }
    // Only a receive that got all it asked for suggests more is waiting: a
    // connection answering one call at a time asks the socket nothing
    // before its next read.
    const bool filled = cursor.last_receive_filled;
    const int64_t leftover = cursor.valid - cursor.offset;
    const int64_t generation = cursor.generation;
    // Taken before the next read can be armed: the stream's order.
    const uint64_t ticket = state->TakeTicket();
    record.generation = generation;

    if (asynchronous) {
      AddTraceEvent(&record.trace, "rpc::TransportAsioImplementation::PostReadChunk Low Latency");
      state->BeginOperation();
      if (leftover == 0) {
        if (!filled) {
          // The next read is armed before the delivery (its records wait
          // for this one): the delivery may wake a caller that sends at
          // once, holding the transport's mutex, which arming needs.
          StartReading(state, false, generation, std::move(cursor.spare));
          state->DeliverInOrder(ticket, record);
        } else {
          state->DeliverInOrder(ticket, record);
          StartReading(state, true, generation, std::move(cursor.spare));
        }
        state->FinishOperation();
        return false;
      }
      state->DeliverInOrder(ticket, record);
      continue;
    }
    const int64_t busy_ns = GetClock()->GetSteadyTimeNs() - state->last_async_read_ns.load();
    // A reading caller delivers everything it reads itself: its owner puts
    // completions off to between receives, and a delivery posted meanwhile
    // could complete a call's later answer before its earlier one.
    if (busy_ns > transport_asio_high_throughput_ns.Get() && held_reader_roles == nullptr) {
      // Busy: the reading thread reads on and the deliveries run elsewhere.
      AddTraceEvent(&record.trace, "rpc::TransportAsioImplementation::PostReadChunk HighThroughput");
      state->BeginOperation();
      asio::post(state->io,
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
      StartReading(state, false, generation, std::move(cursor.spare));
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

namespace {

// Callers holding a transport's reader role, process-wide (for tests).
std::atomic<int64_t> callers_reading{0};

}  // namespace

int64_t TransportAsioImplementation::CallersReadingNow() { return callers_reading.load(); }

ChainReadSide::~ChainReadSide() {
  if (wake_fd >= 0) ::close(wake_fd);
}

namespace {

// The caller's end of the reader role: the I/O thread waits for
// readability again (its wait, when still pending, is let go), or a
// channel replaced meanwhile is closed and its chain ends.  With
// `keep_for_caller` (the caller's slice of waiting ended, its call did
// not) the wait stays held for the caller, as for a sender yet to wait.
void GiveBackReaderRole(const std::shared_ptr<State>& state,
                        const std::shared_ptr<ChainReadSide>& side,
                        const std::shared_ptr<AbstractSocketChannel>& channel,
                        bool keep_for_caller) {
  std::optional<ChunkCursor> orphan;
  {
    MutexLock lock(&state->mutex);
    side->caller_reads = false;
    if (side->close_deferred) {
      // A pending wait ends aborted; its handler ends the chain.  A sender
      // still in its send closes the channel when it is done.
      if (side->callers_writing == 0) {
        side->close_deferred = false;
        channel->close();
      }
    } else if (keep_for_caller && state->channel == channel && !state->closed.load()) {
      // The slice is only a pause: the caller comes straight back (to look
      // for a cancel), and an answer that arrives meanwhile waits for it
      // rather than wake the I/O thread, which would complete the call
      // there.  The hold goes as a sender's does: another write, a call
      // failed elsewhere, the owner's periodic check.
      side->kept_for = std::this_thread::get_id();
    } else {
      channel->hold_readable_wait(false);
    }
    if (side->parked.has_value() && !side->wait_armed) {
      if (state->channel == channel && !state->closed.load()) {
        side->wait_armed = true;
        channel->async_wait_readable(side, &OnChainReadable);
      } else {
        orphan = std::move(side->parked);
        side->parked.reset();
      }
    }
  }
  if (orphan.has_value()) {
    state->ReportReadError(asio::error::operation_aborted, orphan->generation);
    state->FinishOperation();
  }
}

}  // namespace

bool ReadChainAsWaiter(const std::shared_ptr<State>& state, FunctionRef<bool()> done,
                       int64_t timeout_ms) {
  std::shared_ptr<ChainReadSide> side;
  std::shared_ptr<AbstractSocketChannel> channel;
  bool nested = false;
  {
    MutexLock lock(&state->mutex);
    side = state->read_side;
    // Only a chain that waits for readability (nobody is reading) is taken
    // over.
    if (state->closed.load() || side == nullptr) return false;
    if (!side->parked.has_value()) {
      // The caller sleeps: whatever it left unread is the I/O thread's.
      if (side->KeptForThisThread()) side->ReleaseKeptForSender(*state->channel);
      return false;
    }
    if (const HeldReaderRole* held = FindHeldReaderRole(side.get()); held != nullptr) {
      // This thread holds the role already, further out on its stack, and
      // now waits for another call between two of its receives: it reads
      // on for that call (nobody else would), and the outer read keeps the
      // role.
      channel = held->channel;
      nested = true;
    } else {
      if (side->caller_reads) return false;
      if (side->wake_fd < 0) {
        side->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (side->wake_fd < 0) {
          side->ReleaseKeptForSender(*state->channel);
          return false;
        }
      }
      // From here the read side is this thread's: the I/O thread's wait,
      // held back, wakes nobody, and if it completes anyway it leaves the
      // cursor.  A wait held for a sender is this reader's now.
      side->kept_for = std::thread::id();
      side->caller_reads = true;
      channel = state->channel;
      channel->hold_readable_wait(true);
    }
  }
  const HeldReaderRole role{side.get(), state.get(), channel, held_reader_roles};
  if (!nested) {
    held_reader_roles = &role;
    callers_reading.fetch_add(1, std::memory_order_relaxed);
  }
  const int64_t deadline_ns = GetClock()->GetSteadyTimeNs() + timeout_ms * 1'000'000;
  // The chain parked to fetch the rest of a begun record (or marker) after
  // a receive that got all it asked for: the rest is most likely there, and
  // is received without a readiness wait first, as the I/O thread does (a
  // receive that finds nothing parks the chain again, and the next turn
  // waits).
  bool rest_waiting = false;
  // The slice ended with the call still owed.
  bool slice_over = false;
  while (!done()) {
    const int64_t left_ms = (deadline_ns - GetClock()->GetSteadyTimeNs()) / 1'000'000;
    if (left_ms <= 0) {
      slice_over = true;
      break;
    }
    if (!rest_waiting) {
      // The channel stays open while this thread may wait on it: a reset
      // or close only shuts it down (SetChannel).
      const AbstractSocketChannel::Readiness readiness =
          channel->wait_readable(left_ms, side->wake_fd);
      if (readiness == AbstractSocketChannel::Readiness::kWoken) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(side->wake_fd, &count, sizeof(count));
        continue;
      }
      if (readiness == AbstractSocketChannel::Readiness::kTimedOut) {
        slice_over = true;
        break;
      }
    }
    std::optional<ChunkCursor> cursor;
    bool continuation = false;
    int64_t waiting_since_ns = 0;
    std::shared_ptr<AbstractSocketChannel> current;
    {
      MutexLock lock(&state->mutex);
      if (!side->parked.has_value()) break;
      cursor = std::move(side->parked);
      side->parked.reset();
      continuation = side->continuation;
      waiting_since_ns = side->waiting_since_ns;
      // A replaced channel's chain ends aborted, as the I/O thread's would.
      if (state->channel == channel && !state->closed.load()) current = channel;
    }
    // The records complete here exactly as on the I/O thread: the chain
    // runs as after an asynchronous read, and parks again for this thread.
    ReceiveParked(state, current, std::move(*cursor), continuation, waiting_since_ns,
                  std::error_code());
    MutexLock lock(&state->mutex);
    // The chain ended (the connection failed): nothing is left to read.
    if (!side->parked.has_value()) break;
    rest_waiting = side->continuation && side->parked->last_receive_filled;
  }
  if (!nested) {
    held_reader_roles = role.outer;
    GiveBackReaderRole(state, side, channel, slice_over);
    callers_reading.fetch_sub(1, std::memory_order_relaxed);
  }
  return true;
}

void WakeChainReader(const std::shared_ptr<State>& state) {
  MutexLock lock(&state->mutex);
  ChainReadSide* side = state->read_side.get();
  if (side == nullptr) return;
  // A call ended elsewhere: its sender may not come to read at all, and
  // what follows is the I/O thread's.
  side->ReleaseKeptForSender(*state->channel);
  if (!side->caller_reads || side->wake_fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(side->wake_fd, &one, sizeof(one));
}

bool ThisThreadReadsChain(const std::shared_ptr<State>& state) {
  // Most threads hold no role: they take no lock.
  if (held_reader_roles == nullptr) return false;
  MutexLock lock(&state->mutex);
  return state->read_side != nullptr && FindHeldReaderRole(state->read_side.get()) != nullptr;
}

bool ThisThreadReadsFor(const State* state) {
  for (const HeldReaderRole* role = held_reader_roles; role != nullptr; role = role->outer) {
    if (role->state == state) return true;
  }
  return false;
}

int64_t ReadChunkSize() {
  return std::max<int64_t>(kMinimumChunkSize, transport_asio_chunk_read_size.Get());
}

void StartReading(const std::shared_ptr<State>& state, bool poll_first, int64_t generation,
                  BufferView leading) {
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
  // Only where the socket's bytes are the records' (not TLS, where a
  // partial record on the socket would make the read wait for the rest).
  // The last receive got all it asked for: whole chunks are received
  // without waiting for as long as they come full.  One that finds nothing
  // waits for readiness with its chunk (the socket is then known to be
  // empty, so the wait asks nothing more of it).
  if (poll_first && channel->passes_bytes_through()) {
    while (true) {
      std::error_code error;
      ChunkCursor cursor{AllocateChunk(), 0, 0, 0, generation, std::nullopt};
      const size_t n = channel->try_read_some(FreeRoom(cursor), error);
      if (error == asio::error::would_block) {
        // This call's operation passes to the read.
        ArmRead(state, channel, std::move(cursor), false, 0);
        return;
      }
      const bool filled = !error && static_cast<int64_t>(n) == cursor.chunk.size();
      cursor.last_receive_filled = filled;
      state->BeginOperation();
      if (!PostReadChunk(state, channel, cursor, error, n, false)) {
        state->FinishOperation();
        return;
      }
      if (!filled) break;
    }
  }
  // This call's operation passes to the read.
  BufferView chunk = poll_first         ? AllocateChunk()
                     : !leading.empty() ? std::move(leading)
                                        : GetBufferPool()->AllocateView(kLeadingChunkSize);
  ArmRead(state, channel, ChunkCursor{std::move(chunk), 0, 0, 0, generation, std::nullopt}, false, 0);
}

}  // namespace velmora::rpc
