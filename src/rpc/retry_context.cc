#include "rpc/retry_context.h"

#include <google/protobuf/message.h>

#include <atomic>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/text.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_note_filter.h"
#include "net/client_request_data.h"
#include "net/rpc_client.h"
#include "net/rpc_target_connection_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/access_key_repository.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_error_response.h"
#include "rpc/rpc_status_page.h"
#include "threads/rpc_mode.h"
#include "threads/thread_block_cache.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/latency_log.h"
#include "util/logging.h"

namespace velmora::rpc {
namespace {

GlobalConstant<int32_t> delayed_call_threads("threads.delayed_call", 8,
                                             "Number of threads for the delayed_call executor");
GlobalConstant<int32_t> rpc_log_errors_after("rpc_log_errors_after", 0,
                                             "Log RPC error responses after this number of attempts");
GlobalConstant<int32_t> rpc_log_internal_error_after(
    "rpc_log_internal_error_after", 1,
    "Log internal error RPC responses after this number of attempts");

CounterMetric rpc_retries("/rpc/retries", "Number of RPC retries");
// The metric owns its note filters.
GaugeMetric scheduled_delayed_calls("/rpc/scheduled_delayed_calls",
                                    "Number of call waiting to be retried",
                                    {new MetricUpperLimit(kLogLevel_DEBUG, 0)});
DynamicQualifiedCounterMetric rpc_channel_error_code(
    "/rpc/rpc_channel_error_code", "All RPC error codes that were received and potentially retried.");

LatencyLog& RetryContextLatencyLog() {
  static LatencyLog log("retry_context", "interface_id,proc_id", &enable_latency_log_retry_context);
  return log;
}

std::atomic<uint32_t> rpc_call_id_counter{1};

// Misses of a registered key are logged on the first and every hundredth;
// calls on any thread count them.
std::atomic<uint64_t> missing_context_key_count{0};
std::atomic<uint64_t> missing_key_id_count{0};

// A request runs at least this long before it counts as timed out.
constexpr int64_t kMinRequestTimeoutMs = 1000;
// The time-out of calls whose channel and control leave it unset.
constexpr int32_t kDefaultRequestTimeoutS = 600;

Executor* GetDelayedCallExecutor() {
  static ThreadPoolExecutor pool("delayed_call", PoolThreadCount(delayed_call_threads));
  return &pool;
}

pbrpc::RPCHeader_ErrorResponse ClientMadeError(pbrpc::ErrorType type, const std::string& message) {
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(message);
  return error;
}

}  // namespace

uint32_t NextRpcCallId() { return rpc_call_id_counter.fetch_add(1, std::memory_order_relaxed); }

RetryContext::RetryContext(RpcChannel* channel, const char* method_name,
                           google::protobuf::Message* request,
                           std::shared_ptr<ClientRequestData> request_data, RpcControl* control,
                           TraceContext* trace_context, LoggingDetailsCallback logging_details)
    : channel_(channel),
      method_name_(method_name),
      request_(request),
      client_request_data_(std::move(request_data)),
      control_(control),
      initial_call_id_(client_request_data_->call_id()),
      waiting_thread_(control->waits_for_result() ? std::this_thread::get_id() : std::thread::id()),
      thread_retry_mode_(GetCurrentRpcRetryMode()),
      trace_context_(trace_context),
      delayed_call_executor_(GetDelayedCallExecutor()),
      start_time_ns_(GetClock()->GetSteadyTimeNs()),
      logging_details_cb_(std::move(logging_details)) {
  control_->SetCallControl(this);
}

RetryContext::~RetryContext() { ClientRequestData::Recycle(std::move(client_request_data_)); }

using RetryContextBlocks = ThreadBlockCache<sizeof(RetryContext)>;

void* RetryContext::operator new(size_t size) {
  if (size != sizeof(RetryContext)) [[unlikely]] return ::operator new(size);
  return RetryContextBlocks::Allocate();
}

void RetryContext::operator delete(void* block, size_t size) noexcept {
  if (size != sizeof(RetryContext)) [[unlikely]] {
    ::operator delete(block);
    return;
  }
  RetryContextBlocks::Free(block);
}

void RetryContext::Call() {
  if (cancelled_.load()) {
    FinishWithError(ClientMadeError(pbrpc::CANCELLED, "Request cancelled by user before resolve"),
                    false);
    return;
  }
  channel_->SendRpcToCurrentTarget(this, trace_context_);
}

void RetryContext::SendRpc(const std::string& target_name,
                           const std::shared_ptr<RpcTargetConnectionPool>& pool,
                           const TargetDescriptor& descriptor) {
  if (cancelled_.load()) {
    FinishWithError(ClientMadeError(pbrpc::CANCELLED, "Request cancelled by user before send"), false);
    return;
  }
  // With nothing to run before the attempt, nothing has moved the channel
  // on since the attempt took its cached connection: a move by another
  // call now is as if it came just after the check.
  if (control_->has_request_updater() || channel_->has_prepare_callback()) {
    pbrpc::RPCHeader_ErrorResponse prepare_error;
    const RequestUpdater updater = control_->request_updater();
    channel_->PrepareRequest(updater, request_, target_name, &prepare_error);
    if (prepare_error.has_error_type()) {
      Fail(prepare_error, false);
      return;
    }
  }
  client_request_data_->SetRpcTarget(target_name);
  if (!request_->IsInitialized()) [[unlikely]] {
    FailUninitializedRequest();
    return;
  }
  // The prepare callbacks may have changed the request, and a signature
  // covers the header as it is now: frame anew for every attempt.
  client_request_data_->ClearSerialized();
  MaybeSign();
  if (!client_request_data_->SerializeToInternalBuffer()) [[unlikely]] {
    FailUnserializableRequest();
    return;
  }
  const int64_t timeout_ms = GetRequestTimeoutMs();
  // The target's text only for a page that records the attempt.
  RpcStatusPage* const page = RpcStatusPage::GetInstance();
  if (page->RecordsAttempt(initial_call_id_, client_request_data_->call_id())) {
    page->RegisterRpcAttempt(initial_call_id_, start_time_ns_, method_name_,
                             client_request_data_->call_id(), descriptor.ToString(),
                             client_request_data_, timeout_ms);
  }
  std::shared_ptr<ClientRequest> handle = MakeClientRequest(descriptor, timeout_ms);
  // From the hand-over on, the network client may complete the call on
  // another thread and this context be gone: only locals below.
  RpcClient* const client = channel_->client();
  try {
    if (pool != nullptr) {
      handle->AddTraceEvent("RetryContext::SendRpc direct connection send");
      handle->RequestSent();
      pool->SendRequest(std::move(handle));
    } else {
      client->SendRequest(std::move(handle));
    }
  } catch (const ClientStoppedException& exception) {
    // The client threw before it touched the request: the call is still
    // ours.  The handle made for it only names the target (the first took
    // the frame); it is never sent.
    MakeClientRequest(descriptor, timeout_ms);
    Fail(ClientMadeError(pbrpc::CANCELLED, exception.what()), false);
  }
}

void RetryContext::FailUninitializedRequest() {
  const std::string text = "Request is not valid. Not all required fields have been initialized: " +
                           request_->InitializationErrorString() +
                           " got: " + MessageTextOneLine(*request_);
  LOG(ERROR) << text;
  FinishWithError(ClientMadeError(pbrpc::IO_ERROR, text), false);
}

void RetryContext::FailUnserializableRequest() {
  FinishWithError(ClientMadeError(pbrpc::IO_ERROR, "Could not serialize request. Incomplete protobuf?"),
                  false);
}

std::shared_ptr<ClientRequest> RetryContext::MakeClientRequest(const TargetDescriptor& descriptor,
                                                               int64_t timeout_ms) {
  auto handle = std::allocate_shared<ClientRequest>(
      ThreadBlockAllocator<ClientRequest>(), descriptor, client_request_data_->call_id(),
      client_request_data_->send_header().request_header().priority(), /*is_fifo=*/false,
      *client_request_data_, static_cast<int32_t>(timeout_ms), this, trace_context_);
  handle->set_waiting_thread(waiting_thread_);
  MutexLock lock(&mutex_);
  client_request_handle_ = handle;
  in_flight_ = true;
  return handle;
}

void RetryContext::MaybeSign() {
  const pbrpc::RPCHeader_RequestHeader& header = client_request_data_->send_header().request_header();
  if (!header.has_delegation_credentials() || header.delegation_credentials().access_key_id().empty()) {
    return;
  }
  const std::string key_id = header.delegation_credentials().access_key_id();
  AccessKeyRepository* keys = AccessKeyRepository::GetInstance();
  if (key_id.front() == '@') {
    const auto [context_key_id, secret] = keys->GetAccessKeyForContext(key_id);
    if (!secret.empty()) {
      client_request_data_->SignWithAccessKey(context_key_id, secret);
    } else if (missing_context_key_count.fetch_add(1, std::memory_order_relaxed) % 100 == 0) {
      LOG(WARNING) << "Access key for context " << key_id.substr(1) << " not yet registered with client";
    }
    return;
  }
  const std::string secret = keys->GetAccessKey(key_id);
  if (!secret.empty()) {
    client_request_data_->SignWithAccessKey(key_id, secret);
  } else if (missing_key_id_count.fetch_add(1, std::memory_order_relaxed) % 100 == 0) {
    LOG(WARNING) << "Access key id " << key_id << " not yet registered with client";
  }
}

void RetryContext::Finish(BufferView /*header*/, BufferView message, BufferView data, bool run_inline) {
  {
    MutexLock lock(&mutex_);
    in_flight_ = false;
  }
  const int64_t end_ns = GetClock()->GetSteadyTimeNs();
  const int64_t duration_ns = end_ns - start_time_ns_;
  if (RetryContextLatencyLog().IsEnabled()) RecordLatency(end_ns);
  RpcStatusPage::GetInstance()->CompleteAttempt(initial_call_id_, start_time_ns_, method_name_,
                                                client_request_data_, end_ns, nullptr);
  if (retry_policy_.attempts() > 1) [[unlikely]] LogSuccessAfterRetries(duration_ns);
  client_request_data_->ReleaseBuffers();
  Complete(std::move(message), std::move(data), nullptr, duration_ns, run_inline);
}

void RetryContext::RecordLatency(int64_t end_ns) {
  RetryContextLatencyLog().Record(start_time_ns_, end_ns,
                                  std::to_string(client_request_data_->interface_id()) + "," +
                                      std::to_string(client_request_data_->proc_id()));
}

void RetryContext::LogSuccessAfterRetries(int64_t duration_ns) {
  std::string address = "unknown";
  {
    MutexLock lock(&mutex_);
    if (client_request_handle_ != nullptr) {
      address = client_request_handle_->target_descriptor().GetAddress();
    }
  }
  LOG(WARNING) << "Request " << Describe() << "to " << client_request_data_->rpc_target() << "@"
               << address << " finished successfully after " << FormatDurationNs(duration_ns)
               << " and " << retry_policy_.attempts()
               << " attempts. Initial call id: " << initial_call_id_ << "; Last error: "
               << (last_error_ != nullptr ? MessageTextOneLine(*last_error_) : std::string());
}

void RetryContext::OnInterimResponse(BufferView /*header*/, BufferView message, BufferView data,
                                     bool run_inline) {
  if (retry_policy_.attempts() > 1) {
    LOG(WARNING) << "Request " << Describe() << "successfully received interim response after "
                 << retry_policy_.attempts() << " attempts. Initial call id: " << initial_call_id_
                 << "; Last error: "
                 << (last_error_ != nullptr ? MessageTextOneLine(*last_error_) : std::string());
    last_error_.reset();
  }
  retry_policy_.ResetAttempts();
  control_->AddInterimResponse(initial_call_id_, start_time_ns_, std::move(message), std::move(data),
                               run_inline);
}

void RetryContext::OnError(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline,
                           bool /*from_server*/) {
  Fail(error, run_inline);
}

void RetryContext::Fail(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline) {
  const int64_t end_ns = GetClock()->GetSteadyTimeNs();
  const int64_t elapsed_ns = end_ns - start_time_ns_;
  pbrpc::RPCHeader_ErrorResponse outcome = error;
  switch (AbsorbErrorResponse(error, elapsed_ns, end_ns)) {
    case kRetryAfterDelay:
      CallAfterDelay();
      return;
    case kRetryNow:
      ScheduleImmediateCall();
      return;
    case kCancelled:
      outcome.set_error_type(pbrpc::CANCELLED);
      outcome.set_error_message("Request cancelled");
      break;
    case kGiveUp:
      outcome.set_error_type(pbrpc::RETRY);
      outcome.set_error_message("Giving up due to interactive retry mode. Last error: " +
                                MessageTextOneLine(error));
      break;
    case kFail:
      break;
  }
  client_request_data_->ReleaseBuffers();
  Complete(BufferView(), BufferView(), &outcome, elapsed_ns, run_inline);
}

RetryContext::Decision RetryContext::AbsorbErrorResponse(const pbrpc::RPCHeader_ErrorResponse& error,
                                                         int64_t /*elapsed_ns*/, int64_t end_ns) {
  if (call_options_ == nullptr) {
    call_options_ = BuildCallOptions();
    retry_policy_.Initialize(call_options_);
  }
  const int32_t type = error.error_type();
  rpc_channel_error_code.IncrementBy("code=" + RpcErrorCodeName(error), 1);

  const std::string target_name = client_request_data_->rpc_target();
  std::string address;
  TargetDescriptor failed_endpoint(std::string(), 0, target_name, false, false);
  bool cancelled = false;
  {
    MutexLock lock(&mutex_);
    // The endpoint of the attempt that failed, when it went to this target.
    if (client_request_handle_ != nullptr &&
        client_request_handle_->target_descriptor().rpc_target() == target_name) {
      const TargetDescriptor& sent_to = client_request_handle_->target_descriptor();
      address = sent_to.GetAddress();
      failed_endpoint = TargetDescriptor(sent_to.host(), sent_to.port(), target_name, false, false);
    }
    in_flight_ = false;
    cancelled = cancelled_.load();
  }
  RpcStatusPage::GetInstance()->CompleteAttempt(initial_call_id_, start_time_ns_, method_name_,
                                                client_request_data_, end_ns, &error);

  last_error_ = std::make_unique<pbrpc::RPCHeader_ErrorResponse>(error);
  const int32_t attempts_before = retry_policy_.attempts();
  retry_policy_.AbsorbErrorResponse(error, channel_->GetNumberOfEndpoints());
  const std::string details = logging_details_cb_ != nullptr ? logging_details_cb_(request_) : "";
  channel_->OnErrorResponse(request_, last_error_.get());

  bool redirected = false;
  if (type == pbrpc::REDIRECT) {
    redirected = channel_->AbsorbRedirect(error.redirect_target());
  } else if (IsSwitchServerError(retry_policy_.last_error_type())) {
    const bool invalidate = type == pbrpc::NETWORK_ERROR || type == pbrpc::UNKNOWN_RPC_TARGET ||
                            retry_policy_.other_replica_errors() >= retry_policy_.immediate_retry_limit();
    channel_->SelectNextEndpoint(failed_endpoint, invalidate);
    if (invalidate) {
      retry_policy_.reset_other_replica_errors();
      retry_policy_.ResetDelay();
    }
  }

  if (type == pbrpc::INVALID_ARGUMENTS) {
    LOG(ERROR) << "Malformed request " << Describe() << ": " << MessageTextOneLine(*request_)
               << " with " << client_request_data_->data_size()
               << " bytes user data: " << error.error_message();
  }
  const std::string from = "received error from " + target_name + "@" + address;
  const int32_t mode = call_options_->retry_mode;
  if (cancelled) {
    if (retry_policy_.ShouldRetry()) {
      LOG(WARNING) << "Request " << Describe() << from << " was cancelled."
                   << " " << details;
    }
    return kCancelled;
  }
  if (retry_policy_.ShouldRetry()) {
    if (type != pbrpc::REDIRECT) {
      rpc_retries.Increment();
    }
    const uint32_t new_call_id = NextRpcCallId();
    const int32_t attempts = retry_policy_.attempts();
    const int32_t last_type = retry_policy_.last_error_type();
    bool log = rpc_log_errors_after.Get() <= attempts && mode != kNever;
    if (log && IsInternalError(last_type)) {
      log = rpc_log_internal_error_after.Get() < attempts;
    }
    if (log) {
      LOG(WARNING) << "Request " << Describe() << from
                   << (IsSwitchServerError(last_type) ? " retrying on different server" : " retrying")
                   << " with call_id=" << new_call_id << ": " << MessageTextOneLine(error) << " "
                   << details;
    }
    client_request_data_->SetCallId(new_call_id);
    if (redirected) {
      // A redirect back to the endpoint that just failed: pause briefly,
      // except where the caller waits interactively.
      if (mode != kInteractive && mode != kMaintenance) {
        retry_policy_.ForceShortDelay();
      }
      return kRetryAfterDelay;
    }
    return retry_policy_.RetryNeedsDelay() ? kRetryAfterDelay : kRetryNow;
  }
  const int32_t max_attempts = call_options_->max_attempts == -2 ? 0 : call_options_->max_attempts;
  if (IsRetriableError(type) && mode != kNever && mode != 5 && mode != kMaintenance &&
      max_attempts < retry_policy_.attempts()) {
    LOG(WARNING) << "Request " << Describe() << from << " Last error: " << MessageTextOneLine(error)
                 << ". "
                 << "Giving up after " << attempts_before << " attempts."
                 << " " << details;
    return kGiveUp;
  }
  return kFail;
}

std::shared_ptr<const RPCOptions> RetryContext::BuildCallOptions() const {
  auto options = std::make_shared<RPCOptions>(channel_->rpc_options());
  const RPCOptions& per_call = control_->options();
  options->request_timeout_s = static_cast<int32_t>(GetRequestTimeoutMs() / 1000);
  if (per_call.retry_delay_s != -2) {
    options->retry_delay_s = per_call.retry_delay_s;
  }
  // A delay from a caller or a channel made without the option set: keep it
  // where the backoff can neither spin nor ask a timer for a day.
  options->retry_delay_s = std::clamp(options->retry_delay_s, 1, kMaxRetryDelayS);
  if (thread_retry_mode_ != 0) {
    options->retry_mode = thread_retry_mode_;
  }
  if (per_call.retry_mode != 0) {
    options->retry_mode = per_call.retry_mode;
  }
  return options;
}

int64_t RetryContext::GetRequestTimeoutMs() const {
  int32_t timeout_s = control_->options().request_timeout_s;
  if (timeout_s == -2) {
    timeout_s = channel_->rpc_options().request_timeout_s;
  }
  if (timeout_s <= 0) {
    timeout_s = kDefaultRequestTimeoutS;
  }
  return std::max<int64_t>(int64_t{timeout_s} * 1000, kMinRequestTimeoutMs);
}

void RetryContext::CallAfterDelay() {
  scheduled_delayed_calls.IncrementBy(1);
  std::shared_ptr<RegisteredTimer> timer;
  const int64_t delay_ms = int64_t{retry_policy_.retry_delay_secs()} * 1000;
  {
    MutexLock lock(&mutex_);
    CHECK(delayed_call_timer_.get() == nullptr);
    if (delayed_call_name_.empty()) {
      delayed_call_name_ = "RetryContext::DelayedCall(" + std::to_string(initial_call_id_) + ", " +
                           method_name_ + ")";
    }
    // The callback keeps the retry (and with it the timer's name).  It
    // touches this context only when it takes the retry: after a cancel took
    // it, the context may be gone when the timer fires.
    auto retry = std::make_shared<DelayedRetry>(delayed_call_name_);
    delayed_call_timer_ = std::make_shared<RegisteredTimer>(
        retry->name.c_str(),
        [this, retry] {
          if (!retry->taken.exchange(true)) DelayedCall();
        },
        delayed_call_executor_, /*non_blocking=*/true);
    delayed_retry_ = std::move(retry);
    timer = delayed_call_timer_;
  }
  // Scheduled without mutex_: the callback takes mutex_ inside the timer's
  // lock.  From here on the call may run, finish and delete this context,
  // so only the local reference is touched.
  GetDefaultTimer()->ScheduleRandomized(std::move(timer), delay_ms, delay_ms / 10);
}

void RetryContext::ScheduleImmediateCall() {
  scheduled_delayed_calls.IncrementBy(1);
  delayed_call_executor_->Add("RetryContext::ScheduleImmediateCall", [this] { DelayedCall(); });
}

void RetryContext::DelayedCall() {
  scheduled_delayed_calls.DecrementBy(1);
  bool cancelled = false;
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    // Released outside the lock: the last reference may be this one.
    timer = std::move(delayed_call_timer_);
    delayed_retry_.reset();
    cancelled = cancelled_.load();
  }
  timer.reset();
  if (!cancelled) {
    Call();
    return;
  }
  LOG(INFO) << "Delayed request to " << method_name_ << " " << client_request_data_->GetCallDescription()
            << " "
            << " aborted.";
  FinishWithError(ClientMadeError(pbrpc::CANCELLED, "Delayed retry has been aborted"), false);
}

void RetryContext::ResolveFailed(const std::string& target_name, bool all_targets_unresolvable) {
  std::string message = "Could not resolve target: " + target_name + ". ";
  pbrpc::ErrorType type;
  if (all_targets_unresolvable) {
    message += "All channel targets are permanently unresolvable.";
    type = pbrpc::ENTITY_NOT_FOUND;
  } else if (channel_->GetNumberOfTargets() < 2) {
    message += "Assuming transient error, will retry.";
    type = pbrpc::IO_ERROR;
  } else {
    message += "Will try other replicas.";
    type = pbrpc::RETRY_OTHER_IMMEDIATELY;
  }
  client_request_data_->SetRpcTarget(target_name);
  Fail(ClientMadeError(type, message), false);
}

void RetryContext::CancelledDelayedCall() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    timer = delayed_call_timer_;
  }
  // Off the timer service's listing at once rather than when it would have
  // been due.  No lock of ours is held: a run of the timer that is just
  // starting (it finds the retry taken and returns) holds the timer's lock.
  if (timer != nullptr) timer->Cancel();
  timer.reset();
  DelayedCall();
}

void RetryContext::RequestCancel() {
  MutexLock lock(&mutex_);
  cancelled_.exchange(true);
  if (in_flight_) {
    CHECK(delayed_call_timer_.get() == nullptr);
    client_request_handle_->Cancel();
    return;
  }
  // A pending delayed retry would end the call only once its timer fired,
  // up to a minute or more later (an unmount waited that long for a registry
  // that had gone): the cancel takes the retry over and runs it now, which
  // ends the call as cancelled.  On the pool, never here: the caller holds
  // the control's lock, which the completion takes.
  if (delayed_retry_ != nullptr && !delayed_retry_->taken.exchange(true)) {
    delayed_call_executor_->Add("RetryContext::CancelledDelayedCall", [this] { CancelledDelayedCall(); });
  }
}

std::shared_ptr<ClientRequest> RetryContext::InFlightRequest() {
  MutexLock lock(&mutex_);
  return in_flight_ ? client_request_handle_ : nullptr;
}

void RetryContext::FinishWithError(const pbrpc::RPCHeader_ErrorResponse& error, bool run_inline) {
  const int64_t elapsed_ns = GetClock()->GetSteadyTimeNs() - start_time_ns_;
  client_request_data_->ReleaseBuffers();
  Complete(BufferView(), BufferView(), &error, elapsed_ns, run_inline);
}

void RetryContext::Complete(BufferView message, BufferView data,
                            const pbrpc::RPCHeader_ErrorResponse* error, int64_t duration_ns,
                            bool run_inline) {
  // Texts only for a failed call: its error names the request and where
  // it last went.
  const std::string description = error != nullptr ? Describe() : std::string();
  const std::string last_attempt = error != nullptr ? LastAttemptText() : std::string();
  const bool first_attempt_successful = FirstAttemptSuccessful();
  // The control may be gone once it has the outcome, and so may the caller
  // that owns the channel: nothing of either is touched afterwards.
  control_->RequestCompleted(std::move(message), std::move(data), error, description, trace_context_,
                             duration_ns, first_attempt_successful, initial_call_id_, start_time_ns_,
                             last_attempt, run_inline);
  delete this;
}

std::string RetryContext::Describe() const { return DescribeRequestForLogging(client_request_data_); }

std::string RetryContext::LastAttemptText() {
  MutexLock lock(&mutex_);
  return client_request_handle_ != nullptr ? client_request_handle_->target_descriptor().ToString()
                                           : "unknown";
}

bool RetryContext::FirstAttemptSuccessful() const {
  return retry_policy_.attempts() == 1 && retry_policy_.consecutive_immediate_errors() == 0;
}

}  // namespace velmora::rpc
