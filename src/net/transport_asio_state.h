#pragma once

// The shared state of a TransportAsioImplementation and the reading chain
// over it.  Internal to the transport's units: it includes asio.
//
// Every pending handler holds a shared reference to the state, so the state
// (its resolver, timer, channel and callbacks) lives until the last handler
// has run, whatever happened to the transport object.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/function_ref.h"
#include "base/thread_annotations.h"
#include "net/abstract_socket_channel.h"
#include "net/asio_service.h"
#include "net/buffer_view.h"
#include "net/transport_asio_implementation.h"
#include "threads/mutex.h"
#include "util/trace.h"

namespace velmora::rpc {

// One thing the reading chain hands to the owner: a record's views and
// trace, or the error that ended the chain (its views are empty).
struct ReceivedRecord {
  TransportInterface::TransportError error = TransportInterface::NO_ERROR;
  std::string text;
  BufferView header;
  BufferView message;
  BufferView data;
  TraceEventList trace{10};
  // Of the connection the record was read from.
  int64_t generation = 0;
};

// A record whose marker has been read and whose rest is still on its way:
// what the chain carries across the reads that fetch it.
struct BegunRecord {
  ReceivedRecord record;
  // Header, message and data lengths.
  int64_t lengths[3] = {0, 0, 0};
  // The first segment not yet cut.
  int next_segment = 0;
};

// The parse position inside the current buffer, carried from read to read.
struct ChunkCursor {
  BufferView chunk;
  // First byte not yet consumed.
  int64_t offset = 0;
  // Bytes of the chunk that hold received data.
  int64_t valid = 0;
  // Bytes of the begun record not yet in the chunk (zero or negative once
  // they are).
  int64_t remaining = 0;
  // Of the connection being read.
  int64_t generation = 0;
  // Set while a begun record's rest is fetched (held here, so that a large
  // record costs no allocation of its own beyond its buffer).
  std::optional<BegunRecord> begun;
  // Where a begun record's rest fills `chunk` to its end, the receive of
  // that rest also takes what follows the record into `spare` (its first
  // `spare_valid` bytes), the chunk the chain reads into next: one receive
  // instead of a second one, and a count short of both tells that the
  // socket is empty.
  BufferView spare;
  int64_t spare_valid = 0;
  // The last receive got all it asked for: the socket may hold more.
  bool last_receive_filled = false;
};

// The read side of one plain connection (a channel that passes bytes
// through), made with its channel.  Between reads the chain parks its
// cursor here and waits for readability; whoever then reads (the I/O
// thread's wait handler, or a waiting caller that took the reader role,
// see TransportAsioImplementation::ReadForWaiter) takes the cursor, receives
// into it and runs the chain, which parks the cursor again for its next
// read.  Every field but the constant ones is guarded by the state's mutex.
struct ChainReadSide {
  ChainReadSide(std::weak_ptr<TransportAsioImplementation::State> owner,
                AbstractSocketChannel* for_channel)
      : state(std::move(owner)), channel(for_channel) {}
  ~ChainReadSide();
  ChainReadSide(const ChainReadSide&) = delete;
  ChainReadSide& operator=(const ChainReadSide&) = delete;

  const std::weak_ptr<TransportAsioImplementation::State> state;
  // Identity only: the channel this read side belongs to.
  AbstractSocketChannel* const channel;
  // The chain's next read: what it continues (a begun record or marker, or
  // a fresh read) and since when a begun record has not moved.  The cursor
  // carries the operation counted for the chain.
  std::optional<ChunkCursor> parked;
  bool continuation = false;
  int64_t waiting_since_ns = 0;
  // The I/O thread's readiness wait is pending.
  bool wait_armed = false;
  // A waiting caller holds the reader role: a wait that completes leaves
  // everything to it, and the chain parks for it alone.
  bool caller_reads = false;
  // The channel was replaced while a caller read it: it was only shut down,
  // and the caller closes it when it gives the role back (closing it under
  // the caller's wait could hand its descriptor's number to another socket
  // before the caller's next receive).
  bool close_deferred = false;
  // Threads that write on the channel with the state's mutex released (the
  // sender holding `writing`, a connect's empty record): a reset or close
  // meanwhile only shuts the channel down, and the last of those writers and
  // a reading caller closes it, so that no write goes to the descriptor's
  // number after another socket has taken it.
  int callers_writing = 0;
  // An eventfd that wakes the reading caller; made by the first caller.
  int wake_fd = -1;
  // The sender the readiness wait is held for, or none: that thread waits
  // for every call in flight here and wrote them itself, so their answer,
  // however early it arrives, wakes nobody until the sender takes the
  // reader role.  Another write, the role taken, a call failed elsewhere,
  // the channel's replacement and the owner's periodic check let it go, so
  // that a late sender, or one that never comes, leaves the answer to the
  // I/O thread.
  std::thread::id kept_for;

  // Holds the readiness wait for the calling thread (nothing when a caller
  // reads already: its hold covers the answer).  Under the state's mutex.
  void KeepForSender(AbstractSocketChannel& on) {
    if (caller_reads) return;
    const bool held = kept_for != std::thread::id();
    kept_for = std::this_thread::get_id();
    if (!held) on.hold_readable_wait(true);
  }
  // Lets a hold go; changing the registration checks the socket again, so
  // that bytes that came meanwhile complete the pending wait at once.
  // Under the state's mutex.
  void ReleaseKeptForSender(AbstractSocketChannel& on) {
    if (kept_for == std::thread::id()) return;
    kept_for = std::thread::id();
    if (!caller_reads) on.hold_readable_wait(false);
  }
  bool KeptForThisThread() const { return kept_for == std::this_thread::get_id(); }
};

// One batch handed to a channel's send path: its gathered views, the
// requests that own them (held until the write that carries them has
// completed), and its completion.
struct PendingSend {
  std::vector<uint32_t> call_ids;
  TransportInterface::Requests requests;
  TransportInterface::SendCallback done;
  int64_t generation = 0;
  AbstractSocketChannel::ConstBuffers gather;
  // The channel (and its read side) the batch was handed to; a TLS
  // channel has no read side here.
  std::shared_ptr<AbstractSocketChannel> channel;
  std::shared_ptr<ChainReadSide> side;
  // Written by a thread that waits for each of its calls, the only ones in
  // flight: the readiness wait is held for it before its bytes go out.
  bool keep_read = false;
};

struct TransportAsioImplementation::State
    : public std::enable_shared_from_this<TransportAsioImplementation::State> {
  State(AsioService* asio_service, const TargetDescriptor& target, int32_t timeout_s);

  // Outstanding operations: every piece of work that can still call back
  // into the transport is counted from its start to its end.
  void BeginOperation() { outstanding.fetch_add(1); }
  void FinishOperation();

  std::shared_ptr<AbstractSocketChannel> GetChannel() const {
    MutexLock lock(&mutex);
    return channel;
  }
  // A fresh channel for the target.
  std::shared_ptr<AbstractSocketChannel> MakeChannel() const;
  // Installs `replacement` (possibly none) with a read side of its own when
  // it passes bytes through; the old channel is shut down, so that its
  // pending operations complete with errors, and released on an I/O thread.
  // It is closed at once unless a caller reads it (then by that caller).
  void SetChannel(std::shared_ptr<AbstractSocketChannel> replacement) REQUIRES(mutex);

  // Whether the owner still listens: false once the transport is destroyed.
  bool OwnerListens() const { return !detached.load(); }
  int64_t generation() const { return reset_generation.load(); }

  // Calls the receive handler with empty views for a failed read of the
  // connection made in `generation`.
  void ReportReadError(const std::error_code& error, int64_t generation);
  void ReportReceiveError(TransportError error, const std::string& text, int64_t generation);

  // The owner gets records in the order they were cut from the stream,
  // whichever I/O thread delivers them: the next read is armed before a
  // record is delivered, and busy connections post their deliveries, yet a
  // call's interim responses must not overtake each other or its final one,
  // and a connection's error must come after the records read before it.
  // The reading chain takes a ticket for each record (and for its error) as
  // it is cut; DeliverInOrder hands it over once every earlier ticket has
  // been, and then finishes the operation counted for the delivery.  In
  // order, nothing waits; a record that comes early (a busy connection's
  // posted deliveries run on several threads) waits in `early`, and the
  // thread delivering the one before it delivers it next, except that a
  // reading caller (ReadChainAsWaiter) waits for its turn and delivers what
  // it read itself: handed to the thread before it (the I/O thread, whose
  // delivery may run a callback meanwhile), the caller's answer would
  // complete there, its callback would run there, and a synchronous call
  // made in that callback on this connection would wait on the I/O thread
  // for an answer that only its reader, the caller, could deliver.  The
  // caller's wait ends when the transport closes (its record then waits in
  // the ring as any other).  The ring of
  // early records only grows, so a busy connection allocates nothing once it
  // has seen its widest spread.
  uint64_t TakeTicket() { return tickets_issued.fetch_add(1); }
  void DeliverInOrder(uint64_t ticket, ReceivedRecord& record) EXCLUDES(delivery_mutex);

  std::string Name() const { return host + ":" + std::to_string(port); }

  AsioService* const service;
  // The worker loop every handler of this transport runs on.
  asio::io_context& io;
  const std::string host;
  const uint16_t port;
  const bool traffic_encryption;
  const int32_t connect_timeout_s;
  TransportInterface::ReceiveHandler receive_handler;
  asio::ip::tcp::resolver resolver;

  mutable Mutex mutex;
  std::optional<asio::ip::tcp::endpoint> endpoint GUARDED_BY(mutex);
  asio::steady_timer connect_timer GUARDED_BY(mutex);
  std::shared_ptr<AbstractSocketChannel> channel GUARDED_BY(mutex);
  // The current channel's read side; none for TLS, whose channel reads
  // records on the I/O thread only.
  std::shared_ptr<ChainReadSide> read_side GUARDED_BY(mutex);
  // When the current channel's begun record (or marker) last made progress,
  // by the steady coarse clock; 0 while none is begun.  Read by the owner's
  // liveness check; a new channel starts at 0.
  int64_t begun_record_since_ns GUARDED_BY(mutex) = 0;
  // The chain waits for the begun record's rest with the socket's receive
  // low-water mark above one byte, so that its reader receives nothing
  // until the rest is in; `begun_record_queued` is what the socket held
  // unread when the liveness check last looked (BegunRecordWaitingSinceNs),
  // which counts bytes queued meanwhile as the record's progress.  Both
  // start anew with every read the chain arms.
  bool begun_record_marked GUARDED_BY(mutex) = false;
  int64_t begun_record_queued GUARDED_BY(mutex) = 0;
  // A channel (plain or TLS) is written by one sender at a time, in the
  // order the batches (the connect's empty record among them) were handed
  // over: `writing` while a thread writes or a write or its rest is
  // pending; batches handed over meanwhile wait in `queued_sends` for that
  // sender (or the write's completion), which writes them next.  Nothing is
  // written with the mutex held.
  bool writing GUARDED_BY(mutex) = false;
  std::deque<PendingSend> queued_sends GUARDED_BY(mutex);
  // Tests only: runs on the reading thread just before the chain starts a
  // read, so that a test can put a close exactly there.
  std::function<void()> before_read_starts;

  std::atomic<uint64_t> tickets_issued{0};
  Mutex delivery_mutex;
  uint64_t next_ticket GUARDED_BY(delivery_mutex) = 0;
  struct EarlyRecord {
    bool present = false;
    uint64_t ticket = 0;
    ReceivedRecord record;
  };
  // Record of ticket t at t % size (a power of two, or empty) while
  // t - next_ticket < size.
  std::vector<EarlyRecord> early GUARDED_BY(delivery_mutex);
  // Reading callers waiting for the delivery before theirs to end, woken
  // as each delivery ends (only then: a delivery with nobody waiting costs
  // no wake-up).
  int turn_waiters GUARDED_BY(delivery_mutex) = 0;
  ConditionVariable turn_changed;

  std::atomic<int64_t> last_async_read_ns{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> detached{false};
  std::atomic<int32_t> outstanding{0};
  std::atomic<int32_t> reset_generation{0};
};

// Starts or continues the reading chain (transport_asio_receive.cc).  With
// `poll_first` (the last receive got all it asked for), data already
// waiting on a plain socket is received in whole chunks without waiting
// before the next asynchronous read is armed; without, the next read takes
// `leading` (a small chunk) when given.  Everything the chain reports
// carries `generation`, the reset generation its connection was made in, so
// that the owner can tell a dropped connection's last words from the
// current one's.
void StartReading(const std::shared_ptr<TransportAsioImplementation::State>& state,
                  bool poll_first, int64_t generation, BufferView leading = BufferView());

// The waiting caller's reader role over the current plain channel (see
// TransportAsioImplementation::ReadForWaiter).
bool ReadChainAsWaiter(const std::shared_ptr<TransportAsioImplementation::State>& state,
                       FunctionRef<bool()> done, int64_t timeout_ms);
// Wakes a caller that holds the reader role of the current channel.
void WakeChainReader(const std::shared_ptr<TransportAsioImplementation::State>& state);
// Whether the calling thread holds the reader role of the current chain.
bool ThisThreadReadsChain(const std::shared_ptr<TransportAsioImplementation::State>& state);
// Whether the calling thread holds a reader role of `state`'s chains (no
// lock taken): what it cuts from the stream it delivers itself.
bool ThisThreadReadsFor(const TransportAsioImplementation::State* state);

}  // namespace velmora::rpc
