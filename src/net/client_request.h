#pragma once

// ClientRequest: one attempt of an RPC call in flight on a connection: its
// connection key, the completion interface it reports to, its call id, the
// views it sends (element 0 holds record marker, header and message, the rest
// are the caller's data buffers, shared by reference and never copied), and
// its time-out, cancel and interim-response state.  The RPC channel creates
// one per attempt; connections and transports hold it by shared pointer from
// hand-over until they have called its callback's Finish or OnError exactly
// once (after any number of OnInterimResponse calls).
//
// ClientRequestCallback: that completion interface.  `complete_inline` tells
// the receiver whether it may complete the caller's call on the current
// thread (true) or must hand the completion to the callback thread pool.
//
// Thread safety: the key, call id, callback, views and time-out are fixed at
// construction; RequestSent runs once, at hand-over; Cancel may come from any
// thread at any time and only sets a flag that connections test when they
// next look at the request; the waiter reader is one atomic weak pointer
// (set by the writing connection, read by the waiting caller).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "base/types.h"
#include "net/buffer_view.h"
#include "net/send_buffers.h"
#include "net/target_descriptor.h"
#include "threads/mutex.h"
#include "time/clock.h"

namespace velmora {
class TraceContext;
class TraceEventList;
}  // namespace velmora

namespace velmora::pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace velmora::pbrpc

namespace velmora::rpc {

class ClientRequestCallback {
 public:
  virtual ~ClientRequestCallback();
  // The final successful response, as views over the received bytes.
  virtual void Finish(BufferView header, BufferView message, BufferView data,
                      bool complete_inline) = 0;
  // The server accepted the call; its final answer follows later.
  virtual void OnInterimResponse(BufferView header, BufferView message, BufferView data,
                                 bool complete_inline) = 0;
  // The call failed: `from_server` when the server sent the error, false
  // when the connection made it up.
  virtual void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool complete_inline,
                       bool from_server) = 0;
};

// A connection that lets a caller waiting for one of its requests read the
// connection's responses on the caller's own thread (see
// ClientRequest::ReadForWaiter).
class WaiterReader {
 public:
  virtual ~WaiterReader();
  // Takes the connection's reader role when nobody else holds it and reads
  // on this thread until the word at `word` no longer holds `seen`, the
  // request `call_id` is no longer on the connection, or `timeout_ms`
  // passed; every response read completes exactly as the connection's I/O
  // thread would complete it.  A caller for whom the connection keeps the
  // role (it wrote the call and waits for it) may first wait, within
  // `timeout_ms`, for the connection's reader to finish a step.  False, at
  // once, when the role cannot be taken: the caller then sleeps until it
  // is woken.
  virtual bool ReadForWaiter(uint32_t call_id, const std::atomic<uint32_t>* word, uint32_t seen,
                             int64_t timeout_ms) = 0;
};

class ClientRequest;
class ClientRequestData;

// What holds a request on its way to the server (a connection, or the
// client that queues it for one) and ends it promptly when it is cancelled.
class RequestCanceller {
 public:
  virtual ~RequestCanceller();
  // `request` was cancelled.  Runs on the cancelling thread, which may hold
  // the locks of the call that owns the request: it only hands the work to
  // a thread of the canceller's own and completes nothing itself.  The
  // pointer tells the request apart and must not be kept for any other use.
  virtual void OnRequestCancelled(const ClientRequest* request) = 0;
};

class ClientRequest {
 public:
  // `request_timeout_ms` must be at least 1000 (fatal otherwise).  The
  // callback and the trace context (which may be null) are not owned.
  // The views are taken over (one move straight into the request).
  ClientRequest(const TargetDescriptor& target_descriptor, uint32_t call_id, int32_t priority,
                bool is_fifo, SendBuffers&& send_buffers, int32_t request_timeout_ms,
                ClientRequestCallback* callback, TraceContext* trace_context);
  // The same with `request_data`'s send views, taken (TakeSendBuffers: its
  // frame moves here) in place: the channel's path, where a move of the
  // small vector cost more than making it.
  ClientRequest(const TargetDescriptor& target_descriptor, uint32_t call_id, int32_t priority,
                bool is_fifo, ClientRequestData& request_data, int32_t request_timeout_ms,
                ClientRequestCallback* callback, TraceContext* trace_context);
  ClientRequest(const ClientRequest&) = delete;
  ClientRequest& operator=(const ClientRequest&) = delete;

  const ConnectionKey& connection_key() const { return connection_key_; }
  const TargetDescriptor& target_descriptor() const { return connection_key_.target_descriptor(); }
  int32_t priority() const { return connection_key_.priority(); }
  uint32_t call_id() const { return call_id_; }
  ClientRequestCallback* callback() const { return callback_; }
  // What the transport writes, in order.
  const SendBuffers& send_buffers() const { return send_buffers_; }
  int32_t request_timeout_ms() const { return request_timeout_ms_; }
  // 0 until RequestSent.
  steady_ns_t send_time_ns() const { return steady_ns_t(send_time_ns_.load()); }
  steady_ms_t deadline_ms() const { return steady_ms_t(deadline_ms_.load()); }

  // Stamps the send time and the deadline (send time + time-out); called by
  // whoever hands the request to a connection, before it is written.  Only
  // the first hand-over counts: a request that a closing connection gives
  // back and another connection sends keeps its deadline.
  void RequestSent();
  // The deadline has passed (steady coarse clock) and no interim response
  // came: a request the server has accepted waits for its answer.
  bool IsTimedOut() const;
  // Sets the flag and tells the canceller, if one is set (outside the
  // request's mutex).
  void Cancel();
  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Set by whoever holds the request now (a later call replaces it); when
  // the request was already cancelled, the new canceller is told at once.
  void SetCanceller(std::weak_ptr<RequestCanceller> canceller);
  void MarkInterimResponse() { interim_response_received_.store(true); }
  bool interim_response_received() const { return interim_response_received_.load(); }
  // The thread that will wait for this request's answer (RpcControl::Wait),
  // or none for a call that completes through a callback; set before the
  // request is handed to a client.  A connection that this thread writes
  // leaves the answer's bytes to it (ClientConnection::KeepReadForSender).
  void set_waiting_thread(std::thread::id thread) { waiting_thread_ = thread; }
  std::thread::id waiting_thread() const { return waiting_thread_; }

  // Act on the trace context when one is attached; nothing otherwise.
  // Inline: most requests carry none, and every layer adds its event.
  void AddTraceEvent(const char* label) {
    if (trace_context_ != nullptr) [[unlikely]] AddTraceEventToContext(label);
  }
  void RequestCompleted();
  void AddTraceEvents(const TraceEventList& events);

  // The header this request carries, as one line of text for logs.
  std::string GetRPCHeaderAsString() const;

  // Set by a connection that can hand its reader role to a waiting caller,
  // once it has written this request.
  void SetWaiterReader(std::weak_ptr<WaiterReader> reader);
  // The waiting caller's side: WaiterReader::ReadForWaiter on the
  // connection that wrote this request, or false (at once) when there is
  // none or it is gone.
  bool ReadForWaiter(const std::atomic<uint32_t>* word, uint32_t seen, int64_t timeout_ms);

 private:
  void AddTraceEventToContext(const char* label);

  const ConnectionKey connection_key_;
  ClientRequestCallback* const callback_;
  TraceContext* const trace_context_;
  const uint32_t call_id_;
  const SendBuffers send_buffers_;
  const int32_t request_timeout_ms_;
  std::atomic<int64_t> send_time_ns_{0};
  std::atomic<int64_t> deadline_ms_{0};
  mutable Mutex mutex_;
  // Written under mutex_, so that Cancel and SetCanceller see each other;
  // read without it.
  std::atomic<bool> cancelled_{false};
  std::weak_ptr<RequestCanceller> canceller_ GUARDED_BY(mutex_);
  std::atomic<std::weak_ptr<WaiterReader>> waiter_reader_;
  std::thread::id waiting_thread_;
  std::atomic<bool> interim_response_received_{false};
};

// Keeps the time of the last sign of life of a connection's peer (steady
// coarse nanoseconds).  MarkActivityNow is an atomic exchange; Reset and
// IsSilentTooLong are a plain store and load.
class ActivityTimestamp {
 public:
  static constexpr int64_t kSilenceLimitNs = 15'000'000'000;

  void Reset();
  // Stores now and returns the time stored before.  Inline: a connection
  // marks every answer.
  int64_t MarkActivityNow() {
    return last_activity_ns_.exchange(GetClock()->SteadyCoarseNowNs());
  }
  // With requests outstanding: whether more than 15 s have passed since the
  // last activity.  Never with none outstanding.
  bool IsSilentTooLong(int64_t outstanding_requests) const;

 private:
  std::atomic<int64_t> last_activity_ns_{0};
};

}  // namespace velmora::rpc
