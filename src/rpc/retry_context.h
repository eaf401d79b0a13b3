#pragma once

// RetryContext: one RPC call on an rpc::RpcChannel, from SendRequest until
// it completes the call's RpcControl, after which it deletes itself.  It
// sends the call's attempts (signed where the credentials name an access
// key, registered on the "/rpc" page), hears the network client's report of
// each, and after a failed attempt decides with its RetryPolicy whether the
// call is retried at once, after a delay on the "delayed_call" pool, on
// another endpoint or after a redirect, or completed with the error.
//
// Identity: the call keeps its first call id on the status page, in logs and
// at the control; every retry goes out with a new call id (from the one
// process-wide counter) and the same request id.
//
// Thread safety: at any time one thread works on a call: the sender, the
// network client's reporting thread, a resolver completion or a
// "delayed_call" worker, handing over through the in-flight flag, the
// pending timer and the queued task.  mutex_ guards those and the request
// handle, never held across a call into the channel, the status page, the
// control or the timer service (the delayed call's timer takes mutex_ inside
// its own lock).  RequestCancel may come from any thread (under the control's
// mutex: lock order control, then this, then the request's own).  A cancel
// cancels the attempt in flight, or takes a pending delayed retry over from
// its timer and runs it at once on the "delayed_call" pool, so that no
// cancelled call waits out its retry delay.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/thread_annotations.h"
#include "net/client_request.h"
#include "net/target_descriptor.h"
#include "rpc/retry_policy.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_options.h"
#include "threads/mutex.h"

namespace velmora {

class Executor;
class RegisteredTimer;
class TraceContext;

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

namespace rpc {

class ClientRequestData;
class RpcChannel;
class RpcTargetConnectionPool;

// The process-wide call-id counter: the first call of the process gets 1.
uint32_t NextRpcCallId();

class RetryContext final : public ClientRequestCallback, public RpcCallControl {
 public:
  // Registers itself as the control's call control.
  RetryContext(RpcChannel* channel, const char* method_name, google::protobuf::Message* request,
               std::shared_ptr<ClientRequestData> request_data, RpcControl* control,
               TraceContext* trace_context, LoggingDetailsCallback logging_details);
  RetryContext(const RetryContext&) = delete;
  RetryContext& operator=(const RetryContext&) = delete;
  // From the thread's block cache: a context is made and deleted per call.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;

  // Starts (or restarts) an attempt.
  void Call();
  // One attempt on a resolved endpoint.
  void SendRpc(const std::string& target_name, const std::shared_ptr<RpcTargetConnectionPool>& pool,
               const TargetDescriptor& descriptor);
  // The selector found no endpoint for `target_name`.
  void ResolveFailed(const std::string& target_name, bool all_targets_unresolvable);

  void Finish(BufferView header, BufferView message, BufferView data, bool run_inline) override;
  void OnInterimResponse(BufferView header, BufferView message, BufferView data,
                         bool run_inline) override;
  void OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline, bool from_server) override;
  void RequestCancel() override;
  std::shared_ptr<ClientRequest> InFlightRequest() override;

 private:
  enum Decision : int { kRetryAfterDelay = 0, kRetryNow = 1, kFail = 2, kCancelled = 3, kGiveUp = 4 };

  // Only through Complete.
  ~RetryContext() override;

  void Fail(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline);
  Decision AbsorbErrorResponse(const pbrpc::RPCHeader_ErrorResponse& error, int64_t elapsed_ns,
                               int64_t end_ns);
  Decision DecideAfterError(int32_t type, const std::string& target_name, const std::string& address,
                            const std::string& details, bool redirected, bool cancelled);
  void CallAfterDelay();
  void ScheduleImmediateCall();
  void DelayedCall();
  // A cancel's run of the pending delayed retry, on the "delayed_call" pool.
  void CancelledDelayedCall();
  // Completes the call with an error of the client's own making.
  void FinishWithError(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline);
  // Hands the outcome to the control and deletes this context.
  void Complete(BufferView message, BufferView data, const pbrpc::RPCHeader_ErrorResponse* error,
                int64_t duration_ns, bool run_inline);
  int64_t GetRequestTimeoutMs() const;
  std::shared_ptr<const RPCOptions> BuildCallOptions() const;
  // Signs the request when its credentials name a registered key.
  void MaybeSign();
  std::shared_ptr<ClientRequest> MakeClientRequest(const TargetDescriptor& descriptor, int64_t timeout_ms);
  std::string Describe() const;
  // The last attempt's descriptor text, "unknown" before the first.
  std::string LastAttemptText();
  bool FirstAttemptSuccessful() const;
  // The rare parts of a call's path, out of line so that the common path
  // spans fewer code lines: the latency log's record and the warning of a
  // success after retries (Finish), the failures of an attempt's
  // preparation (SendRpc).
  [[gnu::noinline]] void RecordLatency(int64_t end_ns);
  [[gnu::cold]] [[gnu::noinline]] void LogSuccessAfterRetries(int64_t duration_ns);
  [[gnu::cold]] [[gnu::noinline]] void FailUninitializedRequest();
  [[gnu::cold]] [[gnu::noinline]] void FailUnserializableRequest();

  RpcChannel* const channel_;
  const char* const method_name_;
  // The caller's request; the prepare callbacks may change it.
  google::protobuf::Message* const request_;
  std::string delayed_call_name_;
  // Handed back to ClientRequestData::Recycle when the context goes.
  std::shared_ptr<ClientRequestData> client_request_data_;
  RpcControl* const control_;
  const uint32_t initial_call_id_;
  // The caller's thread when it waits for the result (RpcControl::Wait):
  // the attempts it sends itself leave their answers to it.
  const std::thread::id waiting_thread_;
  const int32_t thread_retry_mode_;
  TraceContext* const trace_context_;
  Executor* const delayed_call_executor_;
  const int64_t start_time_ns_;
  RetryPolicy retry_policy_;
  std::shared_ptr<const RPCOptions> call_options_;

  // One pending delayed retry: its timer's name, which must live as long as
  // the timer (the timer service may hold it a little after this context is
  // gone), and which of the two that may run the retry took it: the timer
  // when it fires, or a cancel that came first.  Exactly one of them does.
  struct DelayedRetry {
    explicit DelayedRetry(std::string timer_name) : name(std::move(timer_name)) {}
    const std::string name;
    std::atomic<bool> taken{false};
  };

  Mutex mutex_;
  std::shared_ptr<ClientRequest> client_request_handle_ GUARDED_BY(mutex_);
  bool in_flight_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<RegisteredTimer> delayed_call_timer_ GUARDED_BY(mutex_);
  // Set and cleared with delayed_call_timer_.
  std::shared_ptr<DelayedRetry> delayed_retry_ GUARDED_BY(mutex_);
  std::atomic<bool> cancelled_{false};
  std::unique_ptr<pbrpc::RPCHeader_ErrorResponse> last_error_;
  const LoggingDetailsCallback logging_details_cb_;
};

}  // namespace rpc
}  // namespace velmora
