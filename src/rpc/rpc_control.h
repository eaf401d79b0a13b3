#pragma once

// RpcControl: the per-call object that travels with every RPC.  The caller
// makes one, may put per-call settings into it (retry mode, priority, user
// credentials, a request updater, a completion callback) and hands it with
// the request to the service stub, which stores the response message in it
// and passes both to RpcChannel::SendRequest.  The call's retry context
// registers itself as the RpcCallControl through which the call can be
// cancelled, queues interim (streamed) responses, and reports completion
// once, with the response bytes or an error response.
//
// The caller takes the result in one of two ways, never both for one call:
//   - Wait() blocks until the call completed (or an interim response is
//     queued), parses the response into the response message and throws the
//     exception of an error response (ThrowRpcErrorResponse);
//   - a callback installed with SetCallback runs once per interim response
//     and once at completion, by default as a task on the process-wide pool
//     "async_rpc_callback"; inside it the caller calls ParseResponse and,
//     when that returns false, reads error().
//
// Order: construct, setters, stub call, then Wait (repeatedly for a streaming
// call) or the callback runs; accessors after completion; destruction.
// Programming errors are fatal: Wait with a callback installed, an empty
// callback, reading a result before completion, destroying a control whose
// final response was never taken.
//
// Thread safety: setters run before the control is shared.  mutex_ guards the
// call control and the interim queue.  Completion is published by one atomic
// word (wake_word_): the result fields are written before the completing
// thread sets its completed bit and read after a reader saw that bit.  A
// waiter sleeps on that word and is woken once per event, by the completing
// thread after it has released every lock, so the woken waiter never blocks
// again on a lock its waker still holds.  Setting the bit is the completing
// thread's last access to the control (the wake-up that follows goes by
// address only), so a waiter may destroy the control as soon as Wait returns.
// Callbacks never run with mutex_ held, and nothing touches the control after
// handing it to the final callback, which may therefore destroy it.  A
// waiter whose call is on a connection that nobody reads takes the
// connection's reader role instead of sleeping: it receives and completes
// what arrives (its own call's answer among it) on its own thread, so that
// a round trip wakes nobody but the server.  While a thread with an
// operation context waits, CancelRpcWaitsOfCancelledOperations can reach
// its control; Wait returns only after such a cancel has finished.  Lock
// order: the waiting threads' registry, a thread's slot, mutex_, the call
// control's own lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_options.h"
#include "threads/mutex.h"

namespace velmora {

class Executor;
class TraceContext;

namespace pbrpc {
class RPCHeader_ErrorResponse;
class UserCredentials;
}  // namespace pbrpc

namespace rpc {
class ClientRequest;
}  // namespace rpc

// What a running call registers in its control so that the caller can stop
// it.
class RpcCallControl {
 public:
  virtual ~RpcCallControl();
  // Asks the call to stop; it still completes through RequestCompleted.
  virtual void RequestCancel() = 0;
  // The attempt on the wire, through which a waiting caller may read its
  // answer itself (ClientRequest::ReadForWaiter); null between attempts.
  // Called under the control's mutex.
  virtual std::shared_ptr<rpc::ClientRequest> InFlightRequest() { return nullptr; }
};

// Once every operation of the process is cancelled
// (OperationContext::CancelAll): cancels the call of every thread that now
// waits in Wait or CancelAndWait with an operation context, as that wait's
// own periodic check would (every 2 s), so that the call ends at once.
// Nothing before CancelAll.  Any thread, but not async-signal-safe.
void CancelRpcWaitsOfCancelledOperations();

// The pool "async_rpc_callback" on which callbacks run unless a control names
// another executor; made on first use, with "threads.async_rpc_callback"
// workers.
Executor* GetRpcCallbackExecutor();

class RpcControl {
 public:
  RpcControl();
  // Fatal when a final response arrived that was never taken.
  ~RpcControl();
  RpcControl(const RpcControl&) = delete;
  RpcControl& operator=(const RpcControl&) = delete;

  // Set-up, before the call is sent.
  void set_response(google::protobuf::Message* response) { response_ = response; }
  google::protobuf::Message* response() const { return response_; }
  // An RpcRetryMode value for this call; 0 keeps the thread's mode.
  void set_retry_mode(int32_t mode) { options_.retry_mode = mode; }
  // Overrides of the channel's options: retry mode, attempts, delay and
  // request timeout (-2: the channel's).
  const rpc::RPCOptions& options() const { return options_; }
  rpc::RPCOptions* mutable_options() { return &options_; }
  void set_priority(int32_t priority) {
    priority_ = priority;
    has_priority_ = true;
  }
  int32_t priority() const { return priority_; }
  bool has_priority() const { return has_priority_; }
  // Sent as the request's delegation credentials; null when none were set.
  void set_user_credentials(const pbrpc::UserCredentials& credentials);
  // The same without a copy of what the caller made for this call.
  void set_user_credentials(pbrpc::UserCredentials&& credentials);
  const pbrpc::UserCredentials* user_credentials() const { return credentials_.get(); }
  // Runs with the request before every attempt.
  void set_request_updater(RequestUpdater updater) { request_updater_ = std::move(updater); }
  RequestUpdater request_updater() const { return request_updater_; }
  bool has_request_updater() const { return request_updater_ != nullptr; }
  // `executor` (not owned) runs the callbacks instead of the shared pool.
  void set_callback_executor(Executor* executor) { callback_executor_ = executor; }
  // `label` (static text, may be null) names the callback's tasks; an empty
  // callback is fatal.
  void SetCallback(std::function<void()> callback, const char* label = nullptr);

  // The retry context's side; any thread.
  void SetCallControl(RpcCallControl* call_control);
  void AddInterimResponse(uint32_t call_id, int64_t start_time_ns, BufferView message,
                          BufferView data, bool run_inline);
  // Records the outcome and wakes the waiter or runs the callback (on this
  // thread when `run_inline`).  `error` may be null; it is copied.
  void RequestCompleted(BufferView message, BufferView data,
                        const pbrpc::RPCHeader_ErrorResponse* error,
                        const std::string& request_description, TraceContext* trace_context,
                        int64_t overall_duration_ns, bool first_attempt_successful,
                        uint32_t call_id, int64_t start_time_ns,
                        const std::string& latest_target_and_address, bool run_inline);

  // The caller's side.
  void Wait();
  // True when a response was parsed into `message`; false when the call
  // failed (see error()) or the response was unparsable.
  bool ParseResponse(google::protobuf::Message* message);
  // Readable without the lock: tells a streaming caller the final response
  // from interim ones.
  bool request_completed() const {
    return (wake_word_.load(std::memory_order_acquire) & kCompletedBit) != 0;
  }
  // Require completion (fatal otherwise); error() also requires an error.
  pbrpc::RPCHeader_ErrorResponse error() const;
  BufferView data() const;
  bool FirstAttemptWasSuccessful() const;
  // The last attempt's target and address, for a failed call (empty after
  // a success through an RPC channel, which builds no text for it).
  std::string GetLatestTargetAndAddress() const;
  int64_t GetOverallDurationNs() const;
  bool has_error() const;
  // Whether the caller takes the result with Wait (no callback installed):
  // read by the call's first send, after the setters.
  bool waits_for_result() const { return !cb_; }

  // Asks a registered call to stop.
  void Cancel();
  // Cancels, waits for the completion and drops the response: for callers
  // that must give the control up before taking the result.
  void CancelAndWait();

 private:
  struct ResponseData {
    int64_t overall_duration_ns = 0;
    bool first_attempt_successful = false;
    uint32_t call_id = 0;
    int64_t start_time_ns = 0;
    std::string latest_target_and_address;
    BufferView data;
    std::unique_ptr<pbrpc::RPCHeader_ErrorResponse> error;
    std::string request_description;
    // The serialized response message, released once it is materialized.
    BufferView response_data;
  };

  // wake_word_: bit 0 is set while a waiter sleeps on the word, bit 1 once
  // the call completed; the bits above count interim responses, so that
  // every event changes the word.
  static constexpr uint32_t kWaiterSleeps = 1;
  static constexpr uint32_t kCompletedBit = 2;
  static constexpr uint32_t kEventStep = 4;

  void InvokeCallback(bool run_inline);
  void WaitInternal();
  // Returns once the call completed or an interim response is queued.
  void WaitForCompletion() EXCLUDES(mutex_);
  // Reads the call's connection on this thread while the word holds
  // `seen`, for at most the cancel-poll period; false when the connection
  // has another reader (or the call none), and the waiter must sleep.
  bool ReadAsWaiter(uint32_t seen) EXCLUDES(mutex_);
  // Records an event (with `bits`) in the word and wakes a sleeping waiter:
  // the last access of the completing thread to this control.
  void Signal(uint32_t bits);
  bool MaterializeResponse(google::protobuf::Message* message);
  // Parses `bytes` into `message`; on failure sets an INVALID_ARGUMENTS
  // error and returns false.
  bool ParseInto(const BufferView& bytes, google::protobuf::Message* message);
  [[noreturn]] void ThrowErrorResponse();
  void CheckCompleted() const;

  Executor* callback_executor_;
  rpc::RPCOptions options_;
  int32_t priority_ = 0;
  bool has_priority_ = false;
  std::function<void()> cb_;
  const char* callback_label_ = nullptr;
  google::protobuf::Message* response_ = nullptr;
  std::unique_ptr<pbrpc::UserCredentials> credentials_;
  RequestUpdater request_updater_;

  mutable Mutex mutex_;
  RpcCallControl* call_control_ GUARDED_BY(mutex_) = nullptr;
  // A vector, oldest first: a control is made for every call and most
  // calls see no interim response (an empty deque would allocate).
  std::vector<std::pair<BufferView, BufferView>> interim_queue_ GUARDED_BY(mutex_);
  // The queue's length, written under mutex_ with every change of the
  // queue: a waiter or a parse that finds it 0 need not take the lock (an
  // interim response queued later changes the wake word, see Signal).
  std::atomic<uint32_t> interim_queued_{0};
  std::atomic<uint32_t> wake_word_{0};
  ResponseData response_data_;
  TraceContext* trace_context_ = nullptr;
};

}  // namespace velmora
