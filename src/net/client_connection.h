#pragma once

// ClientConnection: one TCP or TLS connection of the single-thread network
// client (Client) to one target.  The client makes one per connection key on
// first use and hands it requests; the connection queues them, resolves and
// connects lazily, writes everything queued in one gather write, reads the
// responses back and completes each request through its callback.  It fails
// requests on deadlines, cancellation, 15 s of silence with calls in flight,
// the endpoint monitor's reports and responses that went to another
// connection; every failure reaches the affected requests as an ErrorType and
// a text (OnError with from_server false), nothing is thrown.  After a
// failure it drains its outstanding asynchronous operations and then either
// waits to reconnect with exponential back-off (1 s doubling up to the
// connect time-out, counted from the start of the failed attempt; the next
// request after it reconnects, earlier ones fail at once) or closes for good.
//
// States: INITIALIZED, CONNECTING, IDLE (connected, no write running),
// ACTIVE (a write running), DRAIN_FOR_RESET, DRAIN_FOR_CLOSE, CLOSED,
// WAIT_FOR_RECONNECT.  "/rpc_client/connection_state" counts connections per
// state.
//
// Reading: a plain connection waits for readability and then receives
// without waiting.  While its I/O thread waits, a caller blocked on one of
// its requests may take the reader role (ReadForWaiter): the caller then
// waits on the socket itself, receives, handles every record as the I/O
// thread would and gives the role back.  Meanwhile the I/O thread's wait is
// held back (a plain connection's channel, PolledSocketChannel, keeps its
// socket out of the I/O thread's reactor, so that the caller's bytes wake
// the caller alone); should it complete anyway, it leaves everything to the
// caller.  A caller that gives the role back with nothing owed leaves the
// wait held (the peer's end still completes it): its next call, or another
// waiting caller's, then changes no registration; a call whose answer the
// I/O thread may have to read releases the hold as it is written, and the
// periodic check releases it too, so that bytes nobody owed (the server's
// keep-alives) are read within a check period.  A caller for whom the read
// is kept keeps it for as long as its call is owed: one that comes while
// the I/O thread is between two steps of its reading (the callback that
// woke it still running with the I/O mutex released) waits for that step
// to end rather than leave its answer to the I/O thread, and one whose
// slice of waiting ends leaves the socket held for its next slice.  A TLS connection reads through its channel on the I/O thread
// only.  The rest of a record larger than the chunk is received straight
// into a buffer of its size, in one receive together with the chunk's free
// room when the bytes are there; a receive that comes short tells that the
// socket is empty, and the next one waits for readiness first.  A waiting
// caller receives a segment's rest together with the next segment's first
// bytes (a large answer's message and its data).  The I/O thread, when it
// waits for a large rest that has not arrived yet, first sets the socket's
// receive low-water mark to it (or to a part of it), so that the wait ends
// once the rest is in, with one wake-up and one receive rather than one of
// each per burst; the mark is one byte again before any wait for a new
// record.  A waiting caller receives such a rest in one receive on its own
// thread that waits for all of it (receive_whole), which copies each burst
// as it comes; on a channel without that receive it waits for the mark as
// the I/O thread does.  A caller
// that comes to wait while the I/O thread waits for the rest of a large
// record it began (the answer arrived before its caller waited) takes that
// rest over.
//
// Connecting: the connection's first bytes are an empty record, which asks
// the server for keep-alives.  It is a write as any other: sent at once
// where the socket takes it (a fresh socket does), its rest otherwise
// written asynchronously while the connection is ACTIVE, with requests
// queued behind it; nothing on the I/O thread waits for a peer to read.
//
// Sending: a connected plain connection takes requests straight from the
// callers' threads into its send queue (Submit), which many threads may
// push to without the I/O mutex.  A sending flag says whether somebody is
// responsible for writing what is queued: the caller that finds it clear
// becomes the sender and writes its request together with everything
// queued, in one gathering write of the requests' views (SendSubmitted,
// under the I/O mutex; when that mutex is busy the I/O thread writes in its
// stead); a caller that finds it set only queues.  The send itself runs
// with the I/O mutex released, so that answers are completed meanwhile; a
// close while it runs only shuts the socket down, and the sender closes
// it afterwards.  While a write waits for
// the socket the flag stays set, and the write's completion writes what
// has queued meanwhile.  A reset hands the queued requests to the
// connection as if they had been posted (they fail with the reset); a close
// gives them back to the client, which sends them as posted requests.
// Every request stays in the connection's table, holding its views, until
// the write that carries them has completed.
//
// Thread safety: everything runs under the owning client's I/O mutex: its
// handlers on the client's I/O thread, a sender's write (SendSubmitted) and
// a reading caller's work between its waits, except Submit (the send
// queue's own lock), OnEndpointStateChanged (posts its work),
// GetLocalPort and ToString (read the socket details under their
// reader-writer lock), and the utilization monitor.  Request callbacks run
// on the I/O thread, under the I/O mutex but no other lock of the connection
// or the client; a callback may send a new request through the client
// (which then queues it here, or posts it).
//
// Owned by shared pointer (every completion holds a reference); the client
// keeps it until IsFullyClosed.  At destruction it must be CLOSED with no
// request left (fatal otherwise).

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/call_id_queue.h"
#include "net/client_request.h"
#include "net/endpoint_subscriber.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"
#include "util/utilization_monitor.h"

namespace velmora::rpc {

class AbstractSocketChannel;
class Client;
class EndpointMonitor;
class MonitoredEndpoint;
class RecordMarker;
class SSLOptions;
class TargetDescriptor;

class ClientConnection : public EndpointSubscriber,
                         public WaiterReader,
                         public RequestCanceller,
                         public std::enable_shared_from_this<ClientConnection> {
 public:
  enum State : int32_t {
    INITIALIZED = 0,
    CONNECTING = 1,
    IDLE = 2,
    ACTIVE = 3,
    DRAIN_FOR_RESET = 4,
    DRAIN_FOR_CLOSE = 5,
    CLOSED = 6,
    WAIT_FOR_RECONNECT = 7,
  };
  static constexpr int kStateCount = 8;
  static const char* StateName(State state);

  // `connect_timeout_ns` bounds each connect attempt; `max_reconnect_backoff_ns`
  // caps the back-off.  `client` may be null (then responses on the wrong
  // connection are only logged and reset the connection).  `io_mutex` (not
  // owned) is the client's I/O mutex, taken by every handler.
  ClientConnection(const TargetDescriptor& target, asio::io_context& io_context,
                   int64_t connect_timeout_ns, int64_t max_reconnect_backoff_ns,
                   std::shared_ptr<SSLOptions> ssl_options,
                   std::shared_ptr<EndpointMonitor> endpoint_monitor, Client* client,
                   Mutex* io_mutex);
  ~ClientConnection() override;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Takes a request whose send time the client has stamped; never fails
  // towards the caller.
  void QueueRequest(std::shared_ptr<ClientRequest> request);

  // How Submit took a request.
  enum class Submission {
    kRefused,  // not connected (or TLS): `request` untouched, post it
    kQueued,   // queued behind a running sender, which writes it
    kSend,     // queued, and the caller is now the sender: SendSubmitted
  };
  // From a caller's thread, without the I/O mutex: queues `request` (its
  // send time stamped here) on a connected plain connection.  Nothing is
  // completed.
  Submission Submit(std::shared_ptr<ClientRequest>& request);
  // The sender's part, under the I/O mutex: hands everything queued to the
  // connection and writes it; nothing on the way completes a request.
  void SendSubmitted();
  // Requests in the send queue, not yet handed to the connection (tests).
  size_t submitted_count() const;
  // Whether somebody is responsible for the send queue (tests).
  bool sending() const;

  // Written on the I/O thread only; readable anywhere.
  State state() const { return state_.load(std::memory_order_relaxed); }
  bool IsInDrainState() const { return state() == DRAIN_FOR_RESET || state() == DRAIN_FOR_CLOSE; }
  bool IsClosingOrClosed() const { return state() == DRAIN_FOR_CLOSE || state() == CLOSED; }
  bool IsFullyClosed() const { return state() == CLOSED; }

  // Closes for good: every request queued or in flight fails with `type` and
  // `text` once the outstanding operations have drained.
  void CloseConnection(int32_t type, const std::string& text);

  // The periodic checks of the client.
  void CheckRequestTimeouts();
  void CheckKeepAlive();
  // No successful write since before `t_ns` and nothing queued or in flight.
  bool IsIdleSince(int64_t t_ns) const;
  void CloseIfInactive();
  // Resets the connection when one of its requests is among `call_ids`
  // (responses that other connections of the same multi-client received).
  void FailUnknownResponses(const std::vector<uint32_t>& call_ids);

  // "target(remote{host:port} local{...} real_remote{...}[ filehandle{...}])".
  std::string ToString() const;
  std::string GetAddress() const { return host_ + ":" + port_; }
  UtilizationMonitor* utilization_monitor() { return &utilization_monitor_; }

  // EndpointSubscriber.
  void OnEndpointStateChanged(bool alive, bool service_restarted) override;
  std::expected<uint16_t, std::string> GetLocalPort() override;

  // WaiterReader: on a plain connection whose I/O thread is waiting for
  // the next bytes, the waiting caller of a request in flight here reads
  // (from any thread but the I/O thread, without the I/O mutex held).
  bool ReadForWaiter(uint32_t call_id, const std::atomic<uint32_t>* word, uint32_t seen,
                     int64_t timeout_ms) override;
  // Whether a waiting caller holds the reader role now.
  bool caller_reads() const { return (read_owner_.load() & kCallerReads) != 0; }

  // RequestCanceller: from any thread; the I/O thread fails the request
  // (CancelRequest).  Nothing for a closed connection, which has failed
  // every request it had.
  void OnRequestCancelled(const ClientRequest* request) override;

  // Tests: runs on the sending thread inside every plain write's send, with
  // the I/O mutex free.  Set only while no client runs.
  static inline std::function<void()> write_window_hook_for_testing;
  // The same right after that send.
  static inline std::function<void()> sent_window_hook_for_testing;
  // At most this many bytes of the connect's empty record go out in its
  // first send, as if the socket took no more; negative: no limit.  Set
  // only while no client runs.
  static inline int64_t empty_record_first_send_bytes_for_testing = -1;
  // Runs on the I/O thread, under the I/O mutex, once the connection
  // accepts requests and the record's rest is still to be written.
  static inline std::function<void()> empty_record_window_hook_for_testing;
  // Runs on a waiting caller's thread, the I/O mutex free, each time it
  // begins to wait for the I/O thread to finish a step of its reading
  // (AwaitReadSideForWaiter).  Set only while no client runs.
  static inline std::function<void()> role_wait_hook_for_testing;
  // Whether readiness met during a caller's send waits for that send to
  // end (tests).
  bool read_left_to_sender() const { return read_deferred_.load(); }

 private:
  using Detail = std::expected<std::string, std::string>;
  using PortDetail = std::expected<uint16_t, std::string>;

  void SetState(State state);
  void CreateChannel();
  void SetSocketDetails(PortDetail local_port, Detail local_address, PortDetail remote_port,
                        Detail remote_address, Detail file_handle);
  void DoProcess();
  void Connect();
  void PostResolve(const std::error_code& error, const asio::ip::tcp::resolver::results_type& results,
                   int64_t start_ns);
  void OnConnectTimeout(const std::error_code& error);
  void PostConnect(const std::error_code& error, int64_t start_ns);
  // The rest of the connect's empty record that its first send did not
  // take (`sent` bytes went), written asynchronously; requests wait
  // behind it.
  void WriteEmptyRecordRest(size_t sent);
  void PostEmptyRecord(const std::error_code& error);
  // Writes everything queued, and what callers queue meanwhile, until
  // nothing is left (IDLE) or a write waits for the socket (ACTIVE).
  void SendRequest();
  // Moves the send queue into requests_to_send_; false when it was empty,
  // in which case the sending flag is cleared when `release`.
  bool TakeSubmissions(bool release);
  // Stops taking requests from callers' threads and returns what they
  // queued.
  std::vector<std::shared_ptr<ClientRequest>> StopSubmissions();
  // The bookkeeping of a finished write; false when the connection is
  // draining or closed afterwards.
  bool FinishWrite(const std::error_code& error, int64_t rpcs_written, int64_t bytes);
  // One non-blocking gathering send of gather_list_; a plain connection's
  // runs with the I/O mutex released.
  size_t TryWriteGathered(std::error_code& error);
  // Closes the channel whose close was deferred, once neither a reading
  // caller nor a sender uses its descriptor.
  void CloseChannelIfDeferred();
  // After a caller's send: readiness left to it that no caller has taken
  // is waited for again (read at once by the I/O thread).
  void ResumeDeferredRead();
  // The sending thread waits for every call in flight here: the
  // readiness wait is held for it, so that the answer, however early it
  // arrives, wakes nobody until that thread takes the reader role.
  // Released by another write, the role taken, the close, or the next
  // periodic check (a sender that never comes to wait).
  void KeepReadForSender();
  void ReleaseReadKeptForSender();
  // Lets go the hold a reading caller left on a connection that owed it
  // nothing more (GiveBackReaderRole): a call whose answer the I/O thread
  // may have to read is being written.
  void ReleaseIdleReadHold();
  void PostWrite(const std::error_code& error, int64_t rpcs_written, int64_t bytes);
  void ResetConnection(int32_t type, const std::string& text);
  // Removes the monitor's record of the connection just closed.
  void ForgetConnectionRecord();
  void RegisterAsyncOperation(int32_t n);
  void UnregisterAsyncOperation();
  void PostDrain();
  void PrepareReconnect();
  void FailRequest(uint32_t call_id, int32_t type, const std::string& text);
  // A cancelled request still queued or in flight here fails with CANCELLED
  // (its late answer, if any, is dropped); one being written fails once its
  // write has completed.
  void CancelRequest(uint32_t call_id, const ClientRequest* request);
  // Hands the cancelled requests of the write just finished to the I/O
  // thread.
  void CancelAfterWrite();
  void FailAllRequests(int32_t type, const std::string& text);

  // The read side: one receive into the free room of a pooled chunk
  // ("transport_asio_chunk_read_size"), and every record it completes cut
  // out of it; a record larger than a chunk is read into buffers of its own.
  void ResetReadChunk();
  // Makes room in the chunk and tells what the next receive asks for.
  asio::mutable_buffer PrepareChunkRead();
  // Plain connections wait for readability and then receive, so that a
  // waiting caller can take the reading over (ReadForWaiter); TLS ones
  // receive through the channel.
  void ReadChunk();
  void ArmReadWait();
  void OnReadable(const std::error_code& error);
  void PostReadChunk(const std::error_code& error, std::size_t n);
  void HandleChunkRead(const std::error_code& error, std::size_t n,
                       UtilizationMonitor::ActivityGuard* activity);
  // The caller's end of the reader role: the I/O thread waits again, or
  // the drain goes on; the deferred close happens here.  `keep_for_caller`
  // (the caller's slice ended, its call did not) leaves the socket held
  // for that caller, as for a sender yet to wait (KeepReadForSender).
  void GiveBackReaderRole(bool keep_for_caller = false);
  // A caller for whom the read is kept comes while the I/O thread is
  // between two steps of its reading (a callback runs with the I/O mutex
  // released, or the next step is posted): it waits, the I/O mutex
  // released, until the I/O thread waits again, waits for a record's
  // rest, or the connection drains, its call ends or the read is no
  // longer kept for it.  True when `deadline_ns` came first (the read
  // stays kept for the caller).
  bool AwaitReadSideForWaiter(uint32_t call_id, const std::atomic<uint32_t>* word, uint32_t seen,
                              int64_t deadline_ns);
  // Wakes the caller that waits in AwaitReadSideForWaiter.
  void WakeRoleWaiter();
  // Makes wake_fd_ on first use; false when it cannot be made.
  bool MakeWakeFd();
  // Closes the channel, or only shuts it down while a caller may be
  // waiting on its descriptor.
  void CloseChannel();
  // Wakes a caller that reads for itself, or waits to (a request failed
  // under it).
  void WakeReadingCaller();
  void ReadRecordPartAsWaiter(int segment, int64_t received);
  // The next segment of the record being read that still lacks bytes
  // (from `segment`, of which `received` bytes are in), its view grown to
  // take them: kRead; the record complete and handled: kWhole; no memory
  // for it, the connection reset: kFailed.
  enum class RecordStep { kRead, kWhole, kFailed };
  RecordStep NextRecordSegment(int* segment, int64_t* received);
  // Handles every whole record in the chunk, then reads on (unless the
  // connection is draining or closed).
  void ProcessChunk(UtilizationMonitor::ActivityGuard* activity);
  // A marker of another version or of a record above the size limit (its
  // `total` bytes, the tunable's `limit`): logged, and the connection reset.
  [[gnu::cold]] [[gnu::noinline]] void RefuseRecordMarker(const char* marker_bytes, uint64_t total,
                                                          uint64_t limit);
  void MoveLeftoverToFreshChunk();
  void BeginLargeRecord(const RecordMarker& marker, UtilizationMonitor::ActivityGuard* activity);
  void PostReadMessage(const std::error_code& error);
  // Reads a record larger than the reserve ahead of a peer's bytes, one
  // segment after the other from `segment`, of which `received` bytes are
  // in its view; each view grows with its bytes to the segment's length.
  void ReadRecordPart(int segment, int64_t received);
  // The same on a plain connection's I/O thread: receives without waiting
  // while the socket may hold bytes, the last segment's rest together with
  // the free room of the chunk, and waits for readiness only once a
  // receive came short.
  void ReadRecordRest(int segment, int64_t received);
  void OnRecordReadable(const std::error_code& error);
  // The record being read lacks `RecordRestBytes(segment, received)` more
  // bytes, and its reader is about to wait for them: a large rest sets the
  // socket's receive low-water mark to it (capped), so that the wait ends
  // once the rest is in rather than at each burst of it.  False when the
  // mark is 1 (a small rest, or a channel without marks) and the wait
  // ends at the first byte.  Before a wait for anything but a begun
  // record's rest, AwaitNewRecord sets it back to 1.
  int64_t RecordRestBytes(int segment, int64_t received) const;
  bool AwaitRecordRest(int64_t rest);
  void AwaitNewRecord();
  // Handles a record read whole on the I/O thread (see kMaxInlineRecords).
  void CompleteRecordRead();
  void HandleResponse(int64_t received_ns);
  void HandleUnknownResponse();
  void ClearReceiveBuffers();

  std::string DescribeLocalPort(const char* fallback) const;

  Client* const client_;
  Mutex* const io_mutex_;
  const std::string rpc_target_;
  const std::string host_;
  const std::string port_;
  const bool traffic_encryption_;
  asio::io_context& io_context_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer connect_timer_;
  const int64_t connect_timeout_ns_;
  const int64_t max_reconnect_backoff_ns_;
  const std::shared_ptr<SSLOptions> ssl_options_;
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;

  std::atomic<State> state_{INITIALIZED};
  int32_t num_async_operations_ = 0;
  int32_t drain_error_type_ = pbrpc::NOT_ENOUGH_RESOURCES;
  std::string drain_error_message_;

  std::shared_ptr<AbstractSocketChannel> channel_;
  std::unique_ptr<asio::ip::tcp::endpoint> endpoint_;
  std::shared_ptr<MonitoredEndpoint> monitored_endpoint_;

  // The connection's requests by call id, in ascending order.  A sorted
  // vector, like the pending calls: a call adds itself by appending (call
  // ids grow) and finds and removes itself with a search and a short move,
  // in a few lines of code, where a hash table's code spread a call's path
  // over many cache lines.  Its memory follows the calls in flight: a
  // table emptied after a burst larger than kKeptEntries gives it back.
  using RequestTable = std::vector<std::pair<uint32_t, std::shared_ptr<ClientRequest>>>;
  static constexpr size_t kKeptEntries = 4096;
  RequestTable::iterator FindRequest(uint32_t call_id) {
    const auto it = std::lower_bound(
        request_table_.begin(), request_table_.end(), call_id,
        [](const RequestTable::value_type& entry, uint32_t id) { return entry.first < id; });
    return it != request_table_.end() && it->first == call_id ? it : request_table_.end();
  }
  bool HasRequest(uint32_t call_id) { return FindRequest(call_id) != request_table_.end(); }
  // Also makes this connection the request's canceller, unless Submit
  // already did (`canceller_set`).
  void InsertRequest(uint32_t call_id, std::shared_ptr<ClientRequest> request,
                     bool canceller_set = false);
  void EraseRequest(RequestTable::iterator it);
  void AddPendingCall(uint32_t call_id);
  // False when `call_id` was not pending.
  bool ErasePendingCall(uint32_t call_id);
  bool IsPending(uint32_t call_id) const {
    return std::binary_search(pending_calls_.begin(), pending_calls_.end(), call_id);
  }

  RequestTable request_table_;
  CallIdQueue requests_to_send_;
  // The written calls that wait for their answer, in ascending order.  A
  // sorted vector: a call adds and removes itself with a search and a short
  // move, in code a few lines long, where a tree rebalanced (a call's path
  // ran through a few hundred bytes of balancing code); few calls wait on
  // one connection at a time.
  std::vector<uint32_t> pending_calls_;
  std::vector<uint32_t> requests_being_written_;
  // Their requests, whose views the write reads, held until it completed.
  std::vector<std::shared_ptr<ClientRequest>> requests_in_write_;
  // While a sender's send runs with the I/O mutex released.
  bool writer_outside_mutex_ = false;
  // A request of the write in progress was cancelled.
  bool cancelled_in_write_ = false;
  // The call whose interim answer's callback runs with the I/O mutex
  // released, and the failure that came for it meanwhile: it ends once
  // that callback has returned, never while it runs.
  std::optional<uint32_t> interim_in_callback_;
  std::optional<std::pair<int32_t, std::string>> failure_after_interim_;
  // Reused by every write, so that the steady state allocates no lists.
  std::vector<asio::const_buffer> gather_list_;

  // The send queue (see Sending above).  `accepting_` while connected over
  // a channel that passes bytes through; `sending_` while a caller, a
  // posted hand-over or a waiting write is responsible for the queue.
  mutable Mutex submit_mutex_;
  std::vector<std::shared_ptr<ClientRequest>> submitted_ GUARDED_BY(submit_mutex_);
  bool accepting_ GUARDED_BY(submit_mutex_) = false;
  bool sending_ GUARDED_BY(submit_mutex_) = false;
  // I/O mutex: the queue swapped out, kept for its memory.
  std::vector<std::shared_ptr<ClientRequest>> handover_;

  // Received bytes [chunk_offset_, chunk_valid_) of read_chunk_ are not yet
  // handled; records cut out of the chunk share its buffer.
  BufferView read_chunk_;
  int64_t chunk_offset_ = 0;
  int64_t chunk_valid_ = 0;
  // Whether the read in progress fetches the rest of a record whose marker
  // has arrived (for the texts of its failure).
  bool reading_message_ = false;
  // What the read in progress asked for, and whether the last read got all
  // it asked for.
  int64_t requested_bytes_ = 0;
  bool read_tells_more_ = true;
  bool last_read_filled_ = false;
  // The last receive got less than it asked for: the socket was empty.
  bool socket_emptied_ = false;
  // Where a record's rest read waits for readiness.
  int record_segment_ = 0;
  int64_t record_received_ = 0;
  // The I/O thread waits for a record's rest (OnRecordReadable pending);
  // taken: a waiting caller has taken that rest over.
  bool record_wait_pending_ = false;
  bool record_wait_taken_ = false;
  // Records handled one inside the other (CompleteRecordRead).
  int inline_records_ = 0;
  // Header, message and data lengths of the record being read.
  std::array<int64_t, 3> receive_lengths_{};
  BufferView receive_hdr_;
  BufferView receive_msg_;
  BufferView receive_data_;
  // Reused for every response; Clear keeps its memory.
  pbrpc::RPCHeader response_header_;

  // Who reads a plain connection: kIoWaitArmed while the I/O thread's
  // readiness wait is pending, kCallerReads while a waiting caller holds
  // the reader role.  The read side keeps one operation registered while
  // it waits (read_side_waiting_); while a caller reads, that operation is
  // the caller's, and the role counts as one more.
  static constexpr uint32_t kIoWaitArmed = 1;
  static constexpr uint32_t kCallerReads = 2;
  std::atomic<uint32_t> read_owner_{0};
  bool read_side_waiting_ = false;
  // Readiness met while a caller wrote every call in flight, left to it
  // (OnReadable); the read side waits without a pending wait until the
  // sender waits again or a caller takes the role.
  // Atomic for the tests' look (read_left_to_sender).
  std::atomic<bool> read_deferred_{false};
  // The sender the readiness wait is held for (KeepReadForSender), or
  // none.  Written under the I/O mutex; atomic for that sender's look
  // before it takes the mutex (ReadForWaiter).
  std::atomic<std::thread::id> read_kept_for_{};
  // The channel's readiness wait is held with nothing owed: the last
  // reading caller left it so (its next call's answer then wakes nobody
  // but that caller, without two registration changes per call).  Under
  // the I/O mutex.
  bool read_held_idle_ = false;
  bool close_deferred_ = false;
  // An eventfd that wakes the reading caller, or the one waiting for the
  // role (AwaitReadSideForWaiter); made on first use.
  int wake_fd_ = -1;
  // Callers in AwaitReadSideForWaiter.  Under the I/O mutex.
  int role_waiters_ = 0;
  // Held while a caller reads.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> caller_work_;

  // Of the write and the connect in progress.
  int64_t write_count_ = 0;
  int64_t write_bytes_ = 0;
  int64_t connect_start_ns_ = 0;
  int64_t reconnect_not_before_ns_ = 0;
  int64_t last_connect_start_ns_ = 0;
  int64_t reconnect_backoff_ns_ = 1'000'000'000;
  int64_t last_activity_ns_;
  ActivityTimestamp peer_activity_;
  UtilizationMonitor utilization_monitor_;

  mutable ReaderWriterMutex socket_details_mutex_;
  PortDetail local_port_ GUARDED_BY(socket_details_mutex_);
  Detail local_address_ GUARDED_BY(socket_details_mutex_);
  PortDetail real_remote_port_ GUARDED_BY(socket_details_mutex_);
  Detail real_remote_address_ GUARDED_BY(socket_details_mutex_);
  Detail file_handle_ GUARDED_BY(socket_details_mutex_);
};

}  // namespace velmora::rpc
