/*
 * Keeps the state of one RPC attempt: when it was sent, when it expires, whether it was cancelled
 * and who must hear of it. RequestSent fixes the deadline that IsTimedOut later tests, while
 * Cancel and SetCanceller meet under one mutex so that either order reaches a live canceller.
 * Cancellers and waiter readers are held weakly and locked to a strong pointer just for a call.
 * ActivityTimestamp separately judges how long a peer has been silent.
 */
#include "net/client_request.h"

#include <utility>

#include "net/client_request_data.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora::rpc {

ClientRequestCallback::~ClientRequestCallback() = default;

WaiterReader::~WaiterReader() = default;

RequestCanceller::~RequestCanceller() = default;

ClientRequest::ClientRequest(const TargetDescriptor& target_descriptor, uint32_t call_id,
                             int32_t priority, bool is_fifo,
                             SendBuffers&& send_buffers, int32_t request_timeout_ms,
                             ClientRequestCallback* callback, TraceContext* trace_context)
    : connection_key_(target_descriptor, priority, is_fifo),
      callback_(callback),
      trace_context_(trace_context),
      call_id_(call_id),
      send_buffers_(std::move(send_buffers)),
      request_timeout_ms_(request_timeout_ms) {
  CHECK(request_timeout_ms_ >= 1000) << request_timeout_ms_;
}

// Serialize `request_data` first: its frame is moved out here as element 0, so another attempt has
// to serialize again.
ClientRequest::ClientRequest(const TargetDescriptor& target_descriptor, uint32_t call_id,
                             int32_t priority, bool is_fifo, ClientRequestData& request_data,
                             int32_t request_timeout_ms, ClientRequestCallback* callback,
                             TraceContext* trace_context)
    : connection_key_(target_descriptor, priority, is_fifo),
      callback_(callback),
      trace_context_(trace_context),
      call_id_(call_id),
      send_buffers_(request_data.TakeSendBuffers()),
      request_timeout_ms_(request_timeout_ms) {
  CHECK(request_timeout_ms_ >= 1000) << request_timeout_ms_;
}

void ClientRequest::RequestSent() {
  const int64_t now_ns = GetClock()->GetSteadyTimeNs();
  int64_t unsent = 0;
  // A later hand-over (to the connection that replaces a closed one) keeps
  // the first deadline: re-sending never extends a call.
  if (!send_time_ns_.compare_exchange_strong(unsent, now_ns)) return;
  // The division drops fractions of a millisecond: sent at 5,000,900,000 ns with a time-out of
  // 1000 ms, the deadline is 6000 ms.
  deadline_ms_.store(now_ns / 1'000'000 + request_timeout_ms_);
}

bool ClientRequest::IsTimedOut() const {
  return !interim_response_received() &&
         deadline_ms_.load() < GetClock()->GetSteadyCoarseTimeMs();
}

void ClientRequest::Cancel() {
  std::shared_ptr<RequestCanceller> canceller;
  {
    MutexLock lock(&mutex_);
    // Repeated calls stop here, so only the first Cancel tells the canceller.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    canceller = canceller_.lock();
  }
  // The strong pointer keeps the canceller alive through this call, even if its owner lets go
  // meanwhile.
  if (canceller != nullptr) canceller->OnRequestCancelled(this);
}

void ClientRequest::SetCanceller(std::weak_ptr<RequestCanceller> canceller) {
  std::shared_ptr<RequestCanceller> told;
  {
    MutexLock lock(&mutex_);
    canceller_ = std::move(canceller);
    // Relaxed is enough because Cancel sets the flag under the same mutex.
    if (cancelled_.load(std::memory_order_relaxed)) told = canceller_.lock();
  }
  if (told != nullptr) told->OnRequestCancelled(this);
}

void ClientRequest::AddTraceEventToContext(const char* label) {
  TraceContext::AddEvent(nullptr, label);
}

void ClientRequest::RequestCompleted() { AddTraceEvent("rpc::ClientRequest::RequestCompleted"); }

void ClientRequest::AddTraceEvents(const TraceEventList& /*events*/) {}

std::string ClientRequest::GetRPCHeaderAsString() const {
  // The qualifier is needed: unqualified, the name would find this member instead of the free
  // function.
  return rpc::GetRPCHeaderAsString(send_buffers_);
}

void ClientRequest::SetWaiterReader(std::weak_ptr<WaiterReader> reader) {
  waiter_reader_.store(std::move(reader));
}

bool ClientRequest::ReadForWaiter(const std::atomic<uint32_t>* word, uint32_t seen,
                                  int64_t timeout_ms) {
  // An unset or expired reader locks to null, which becomes false below.
  const std::shared_ptr<WaiterReader> reader = waiter_reader_.load().lock();
  return reader != nullptr && reader->ReadForWaiter(call_id_, word, seen, timeout_ms);
}

void ActivityTimestamp::Reset() {
  last_activity_ns_.store(GetClock()->SteadyCoarseNowNs(), std::memory_order_relaxed);
}

bool ActivityTimestamp::IsSilentTooLong(int64_t outstanding_requests) const {
  if (outstanding_requests <= 0) {
    return false;
  }
  // Strictly greater: with activity last seen at 100 s, 115 s exactly is not yet too long.
  return GetClock()->SteadyCoarseNowNs() - last_activity_ns_.load(std::memory_order_relaxed) >
         kSilenceLimitNs;
}

}  // namespace velmora::rpc
