#pragma once

// ConnectionHandle: one logical, reconnecting connection of the multi-core
// client to one target.  It owns one transport (TCP/TLS, the dummy
// transport, or an RDMA queue pair), a queue of requests not yet written and
// a request table keyed by call id, and keeps itself usable across failures:
// every failure resets the transport, fails the requests of that
// incarnation and reconnects after a back-off (1, 2, 4 ... seconds from the
// start of the previous attempt, up to the connect time-out; a successful
// connect sets it back to 1 s).
//
// States: INITIALIZED -> CONNECTING -> ALIVE; any failure -> WAIT_FOR_RECONNECT
// -> CONNECTING; Close -> WAIT_FOR_CLOSE -> CLOSED (final).
//
// Generations: the transport counts its incarnations.  Every reset raises
// the count; completions carry the generation they ran in, and a failure
// or a successful connect of an older generation is ignored, so a late
// callback can neither reset nor revive the current incarnation.
//
// Sending: a request sent to an idle ALIVE handle is written on the caller's
// thread; while a send is outstanding, requests queue and the send's
// completion writes the next batch.  Every written request stays in the
// table until its final response, a send failure, the time-out sweep
// (CheckRequestTimeouts), or a reset or close fails it.  A request completes
// exactly once: whoever removes it from the table (or the queue) completes
// it.  A cancel takes a queued request (one waiting for the connect, or
// behind a send) out of the queue and completes it: it is never written.
//
// Receiving: the transport's I/O thread delivers the records; a caller
// blocked on one of the requests may read for itself instead
// (ReadForWaiter, on a plain TCP transport), and then completes the
// records it reads, other requests' included, exactly as the I/O thread
// would, each once the records of its receive have been handled (so that
// a callback it runs may wait for a call on the same connection: the
// caller then reads on for that call too, also while it is still queued
// behind another thread's write).  A request that fails
// elsewhere while a caller reads wakes it.  A failure (a cancel, the
// sweep, a reset) that comes for a request while one of its interim
// answers is being delivered on another thread waits for that delivery:
// the delivery's end completes the request with it.
//
// Lifetime: made by Create and always held by shared pointer.  Every
// callback the transport holds keeps only a weak reference and takes a
// strong one while it runs, so the handle (and with it the transport) is
// never destroyed while one of its callbacks runs; the destructor needs no
// wait.  The owner must Close the handle and let it reach CLOSED before it
// drops its last reference (fatal otherwise).
//
// Thread safety: every public operation may be called from any thread.
// mutex_ guards the state decisions, the monitored endpoint and the
// on-close callback; it is never held across a transport operation, a
// request callback or the on-close callback.  Lock order: mutex_, then the
// endpoint monitor's and a monitored endpoint's locks.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/client_request.h"
#include "net/endpoint_subscriber.h"
#include "net/target_connection.h"
#include "net/transport_interface.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"

namespace velmora {
class LatencyLog;
class MessageSorter;
class RegisteredTimer;
class TraceEventList;
}  // namespace velmora

namespace velmora::pbrpc {
class RPCHeader;
class RPCHeader_ErrorResponse;
}  // namespace velmora::pbrpc

namespace velmora::rpc {

class ClientRequest;
class EndpointMonitor;
class MonitoredEndpoint;
class MultiCoreClient;
class TargetDescriptor;

class ConnectionHandle : public std::enable_shared_from_this<ConnectionHandle>,
                         public EndpointSubscriber,
                         public TargetConnection,
                         public WaiterReader,
                         public RequestCanceller {
 public:
  enum State : int32_t {
    INITIALIZED = 0,
    CONNECTING = 1,
    ALIVE = 2,
    WAIT_FOR_CLOSE = 3,
    CLOSED = 4,
    WAIT_FOR_RECONNECT = 5,
  };

  struct RequestTableEntry {
    std::shared_ptr<ClientRequest> request;
    // Orders the numbered responses of one request; made on first need.
    std::shared_ptr<MessageSorter> sorter;
    // Interim answers handed to the request's callback whose delivery has
    // not returned yet, and what ended the request meanwhile: a failure
    // (its type and text) or the final answer (its sections, owned here
    // until it runs).  Whichever came first is kept; the end of the last
    // delivery completes the request with it.
    int32_t interim_deliveries = 0;
    bool failure_parked = false;
    int32_t parked_type = 0;
    std::string parked_text;
    bool final_parked = false;
    BufferView parked_header;
    BufferView parked_message;
    BufferView parked_data;
    std::shared_ptr<const pbrpc::RPCHeader_ErrorResponse> parked_error;
    int64_t parked_receive_ns = 0;
  };
  struct RequestTableKeyHash {
    size_t operator()(uint32_t call_id) const { return static_cast<size_t>(call_id) << 5; }
  };
  // Erased entries each stripe of the request table keeps for the next
  // requests, so that a steady stream of calls allocates no table entry.
  static constexpr int32_t kSpareTableEntriesPerStripe = 8;
  // A handle holding this many requests is busy: its pool uses or opens
  // another connection.
  static constexpr int64_t kBusyRequests = 100;
  // Requests outstanding and nothing received for longer than this: the
  // server went silent.
  static constexpr int64_t kKeepAliveTimeoutNs = 15'000'000'000;

  // A new handle in state INITIALIZED, its receive handler installed; the
  // creator calls Connect.  `endpoint_monitor` and `client` may be null;
  // `min_batch_size` >= 1 (the requests a send pass gathers); with
  // `complete_inline`, failures and interim responses complete the caller's
  // call on the completing thread.
  static std::shared_ptr<ConnectionHandle> Create(const TargetDescriptor& target,
                                                  std::shared_ptr<EndpointMonitor> endpoint_monitor,
                                                  std::unique_ptr<TransportInterface> transport,
                                                  int64_t connect_timeout_s, int32_t min_batch_size,
                                                  bool complete_inline, MultiCoreClient* client,
                                                  std::function<void()> on_close);
  ~ConnectionHandle() override;
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;

  // EndpointSubscriber.
  void OnEndpointStateChanged(bool alive, bool service_restarted) override;
  std::expected<uint16_t, std::string> GetLocalPort() override;

  // TargetConnection.
  void SendRequest(std::shared_ptr<ClientRequest> request) override;
  void Close(pbrpc::ErrorType type, std::string text) override;
  void CheckKeepAlive() override;
  void CheckRequestTimeouts() override;
  bool IsIdleSince(int64_t steady_ns) override;
  void CloseIfInactive() override;
  bool IsFullyClosed() override;
  std::string GetAddress() override;
  bool IsBusy() override;
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& details, const std::string& response) override;
  bool HoldsRequest(uint32_t call_id) override;

  // WaiterReader: a caller waiting for `call_id`, in flight here on an
  // ALIVE handle whose transport lends its reader role, reads the
  // connection itself until its word moves or the request leaves the table
  // (TransportInterface::ReadForWaiter).  A thread that reads the
  // connection already reads on also for a request still queued here.
  bool ReadForWaiter(uint32_t call_id, const std::atomic<uint32_t>* word, uint32_t seen,
                     int64_t timeout_ms) override;

  // RequestCanceller: a cancelled request in the table or the queue fails
  // with CANCELLED on one of the transport's I/O threads (a queued one is
  // never written, a written one's late answer is dropped); on a transport
  // that offers no thread, a written one at the next time-out sweep.
  void OnRequestCancelled(const ClientRequest* request) override;

  // Starts a connect attempt (also the reconnect timer's work).  Does
  // nothing while connecting, closing or closed.
  void Connect();
  // Resets after a failure of `generation` (-1: the current one): fails
  // every request with (type, text) and reconnects after the back-off.  A
  // failure of an older generation, or one while waiting to reconnect,
  // closing or closed, is ignored.
  void ResetGeneration(pbrpc::ErrorType type, std::string text, int64_t generation = -1);

  State state() const { return static_cast<State>(connection_state_.load()); }
  int64_t last_reset_generation() const { return last_reset_generation_.load(); }
  int64_t reconnect_backoff_s() const { return reconnect_backoff_s_.load(); }
  // The delay chosen by the latest reset (0: reconnected at once).
  int64_t last_reconnect_delay_s() const { return last_reconnect_delay_s_.load(); }
  int64_t request_table_size() const { return request_table_.Size(); }
  int64_t queued_requests() const;
  // The description used in log texts.
  std::string ToString();

 private:
  struct PassKey {};

 public:
  ConnectionHandle(PassKey, const TargetDescriptor& target,
                   std::shared_ptr<EndpointMonitor> endpoint_monitor,
                   std::unique_ptr<TransportInterface> transport, int64_t connect_timeout_s,
                   int32_t min_batch_size, bool complete_inline, MultiCoreClient* client,
                   std::function<void()> on_close);

 private:
  using ErrorResponsePtr = std::shared_ptr<const pbrpc::RPCHeader_ErrorResponse>;

  // Moves the state gauges along; CLOSED is final and WAIT_FOR_CLOSE only
  // leads to CLOSED.
  void SetState(State next);
  std::shared_ptr<MonitoredEndpoint> monitored_endpoint();

  // Transport callbacks (each reached through a weak reference).
  void AfterResolve();
  void PostConnect(TransportInterface::TransportError error, const std::string& text,
                   int64_t generation);
  void PostReset(pbrpc::ErrorType type, const std::string& text, int64_t new_generation);
  void CloseHandler(pbrpc::ErrorType type, const std::string& text);
  void SendHandler(const std::vector<uint32_t>& call_ids, TransportInterface::TransportError error,
                   const std::string& text, int64_t generation, int32_t next_sync_sends);
  void ReceiveHandler(TransportInterface::TransportError error, const std::string& text,
                      BufferView header, BufferView message, BufferView data, int64_t generation,
                      int32_t response_number, TraceEventList* trace);

  // One send pass: true when something was handed to the transport.
  bool InternalSendRequest(std::shared_ptr<ClientRequest> request, int32_t nr_sync_sends);
  // Completes a request that is in neither the queue nor the table.
  void FailRequest(const std::shared_ptr<ClientRequest>& request, pbrpc::ErrorType type,
                   const std::string& text);
  // Completes a request just removed from the table.
  void FailInFlightRequest(const RequestTableEntry& entry, pbrpc::ErrorType type,
                           const std::string& text);
  void FailAllRequests(pbrpc::ErrorType type, const std::string& text);
  // The I/O thread's part of OnRequestCancelled.
  void CancelRequest(uint32_t call_id, const ClientRequest* request);
  // With an interim answer of `entry` being delivered: keeps the failure
  // for the delivery's end (unless a failure or the final answer came
  // first), sets *newly when it was kept, and returns true; the entry must
  // stay in the table.
  static bool ParkFailureDuringInterim(RequestTableEntry* entry, pbrpc::ErrorType type,
                                       const std::string& text, bool* newly);
  // The end of one interim answer's delivery to `call_id`: after the last
  // one, a failure that waited for it completes the request.
  void EndInterimDelivery(uint32_t call_id);
  // The time-out sweep's test: cancelled, or past its deadline without an
  // interim response.
  bool DropIfCancelledOrTimedOut(const RequestTableEntry& entry, int64_t now_ms, bool* cancelled);

  // Delivers one response to its request (directly or through the
  // request's sorter).
  void ProcessOrderedResponse(bool interim, uint32_t call_id, BufferView header, BufferView message,
                              BufferView data, const std::shared_ptr<ClientRequest>& request,
                              int64_t receive_ns, const ErrorResponsePtr& error);
  // Completes `request` with its final answer (or the server's error),
  // its entry already out of the table.
  void CompleteFinalResponse(const std::shared_ptr<ClientRequest>& request, BufferView header,
                             BufferView message, BufferView data, const ErrorResponsePtr& error,
                             int64_t receive_ns);
  // A response whose call id this handle does not hold.
  void HandleUnknownResponse(uint32_t call_id, const pbrpc::RPCHeader& header, int64_t generation);

  // Tells `request`'s callback of an interim answer, a final one (`error`
  // null) or a failure.  At once, except on a thread that reads a
  // connection for a waiting caller (ReadForWaiter): there it runs once
  // the records of the current receive have been handled and the chain
  // waits for its next read, so that a callback that waits for another
  // call on the same connection reads on for it (a callback run inside the
  // delivery would hold up every later record, that call's answer among
  // them).  Oldest first; on the same thread, with the same flags.
  // `interim_of`: the handle whose count of interim deliveries this
  // completion ends once it has run (EndInterimDelivery).
  static void CompleteRequest(const std::shared_ptr<ClientRequest>& request, bool interim,
                              BufferView header, BufferView message, BufferView data,
                              ErrorResponsePtr error, bool complete_inline, bool from_server,
                              std::shared_ptr<ConnectionHandle> interim_of = nullptr);
  // Runs what CompleteRequest put off on this thread.
  static void RunDeferredCompletions();

  std::atomic<int32_t> connection_state_{INITIALIZED};
  std::atomic<int64_t> last_reset_generation_{0};
  const std::string target_name_;
  Mutex mutex_;
  ConcurrentHashmap<uint32_t, RequestTableEntry, RequestTableKeyHash> request_table_;
  // The requests not yet written, oldest first.  One mutex, held only to
  // move an element, so that a cancel can take out the one request it
  // ends (a request waiting for the connect is never written then).
  class SendQueue {
   public:
    void Push(std::shared_ptr<ClientRequest> request) EXCLUDES(mutex_);
    bool TryPop(std::shared_ptr<ClientRequest>* out) EXCLUDES(mutex_);
    // Takes `request` (with `call_id`) out into *out; false when it is not
    // queued.
    bool Remove(uint32_t call_id, const ClientRequest* request,
                std::shared_ptr<ClientRequest>* out) EXCLUDES(mutex_);
    // A snapshot read without the lock.
    int64_t Size() const { return size_.load(); }

   private:
    Mutex mutex_;
    std::deque<std::shared_ptr<ClientRequest>> requests_ GUARDED_BY(mutex_);
    std::atomic<int64_t> size_{0};
  };
  SendQueue requests_to_send_;
  std::atomic<int64_t> requests_between_to_send_and_request_table_{0};
  const int64_t connect_timeout_s_;
  const int32_t min_batch_size_;
  const bool complete_inline_;
  std::atomic<int64_t> last_connect_attempt_s_{-1};
  std::atomic<int64_t> reconnect_backoff_s_{1};
  std::atomic<int64_t> last_reconnect_delay_s_{-1};
  std::atomic<int64_t> last_use_ns_;
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  std::shared_ptr<MonitoredEndpoint> monitored_endpoint_ GUARDED_BY(mutex_);
  std::atomic<int64_t> last_activity_ns_;
  const std::unique_ptr<TransportInterface> transport_;
  // The transport's name, fixed for its life: taken once so that naming the
  // peer (every response names it for a possible error) costs no allocation.
  const std::string address_;
  std::shared_ptr<RegisteredTimer> reconnect_timer_;
  const bool concurrent_sends_;
  const bool lends_reader_role_;
  std::atomic<bool> sending_{false};
  std::atomic<int32_t> num_sending_{0};
  // Operations handed to the transport whose completion has not run.
  std::atomic<int32_t> num_async_operations_{0};
  const std::unique_ptr<LatencyLog> latency_log_;
  MultiCoreClient* const multi_core_client_;
  std::function<void()> on_close_ GUARDED_BY(mutex_);
};

std::ostream& operator<<(std::ostream& out, ConnectionHandle& handle);

}  // namespace velmora::rpc
