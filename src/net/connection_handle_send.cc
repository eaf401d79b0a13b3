// The connection handle's send path: the queue, send passes and their
// completions, failing requests, the time-out sweep and the keep-alive check.

#include <algorithm>
#include <utility>

#include "net/client_request.h"
#include "net/connection_handle.h"
#include "net/connection_handle_metrics.h"
#include "net/monitored_endpoint.h"
#include "net/rpc_client_metrics.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "threads/concurrent_hashmap-inl.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

int64_t SendPathNowNs() { return GetClock()->SteadyCoarseNowNs(); }

}  // namespace

void ConnectionHandle::SendRequest(std::shared_ptr<ClientRequest> request) {
  switch (state()) {
    case CONNECTING: {
      const std::shared_ptr<MonitoredEndpoint> endpoint = monitored_endpoint();
      if (endpoint != nullptr && !endpoint->IsAlive()) {
        FailRequest(request, pbrpc::NETWORK_ERROR,
                    "Endpoint " + ToString() +
                        " is currently trying to connect but is probably dead, aborting requests "
                        "to avoid connect timeout");
        return;
      }
      break;
    }
    case WAIT_FOR_CLOSE:
    case CLOSED:
      FailRequest(request, pbrpc::NETWORK_ERROR, "Connection to '" + GetAddress() + "' closed");
      return;
    case WAIT_FOR_RECONNECT:
      FailRequest(request, pbrpc::NETWORK_ERROR,
                  "Connection to '" + GetAddress() + "' failed, waiting for reconnect");
      return;
    case INITIALIZED:
    case ALIVE:
      break;
  }
  client_metrics::rpcs_ready_for_send.IncrementBy(1);
  // The deadline runs from here, also for requests that wait for the
  // connection.
  request->RequestSent();
  if (requests_to_send_.Size() <= 0 && InternalSendRequest(request, 1)) {
    return;
  }
  // Held here as well: once queued, the request may be written, answered
  // and released on another thread before this one is done with it.
  const std::shared_ptr<ClientRequest> queued = request;
  // Its caller may wait before it is written: a thread that reads this
  // connection already (a callback it runs made the call) must read on for
  // it rather than sleep, since nobody else reads its answer.
  if (lends_reader_role_) queued->SetWaiterReader(weak_from_this());
  requests_to_send_.Push(std::move(request));
  // Told of a cancel while it waits (also of one that came before): the
  // cancel takes it out of the queue.  Set after the push, so that the
  // cancel's work finds it there or, written by then, in the table.
  queued->SetCanceller(weak_from_this());
  InternalSendRequest(nullptr, 1);
}

void ConnectionHandle::SendQueue::Push(std::shared_ptr<ClientRequest> request) {
  MutexLock lock(&mutex_);
  requests_.push_back(std::move(request));
  size_.fetch_add(1);
}

bool ConnectionHandle::SendQueue::TryPop(std::shared_ptr<ClientRequest>* out) {
  if (size_.load() <= 0) return false;
  MutexLock lock(&mutex_);
  if (requests_.empty()) return false;
  *out = std::move(requests_.front());
  requests_.pop_front();
  size_.fetch_sub(1);
  return true;
}

bool ConnectionHandle::SendQueue::Remove(uint32_t call_id, const ClientRequest* request,
                                         std::shared_ptr<ClientRequest>* out) {
  MutexLock lock(&mutex_);
  // The call id as well: the pointer alone could name a newer request made
  // where a finished one was.
  const auto found = std::find_if(requests_.begin(), requests_.end(),
                                  [call_id, request](const std::shared_ptr<ClientRequest>& queued) {
                                    return queued.get() == request && queued->call_id() == call_id;
                                  });
  if (found == requests_.end()) return false;
  *out = std::move(*found);
  requests_.erase(found);
  size_.fetch_sub(1);
  return true;
}

bool ConnectionHandle::InternalSendRequest(std::shared_ptr<ClientRequest> request,
                                           int32_t nr_sync_sends) {
  if (!concurrent_sends_) {
    bool expected = false;
    if (!sending_.compare_exchange_strong(expected, true)) {
      // The running pass's completion picks the queue up.
      return false;
    }
  }
  num_async_operations_.fetch_add(1);
  if (state() != ALIVE) {
    if (!concurrent_sends_) sending_.store(false);
    num_async_operations_.fetch_sub(1);
    return false;
  }
  requests_between_to_send_and_request_table_.fetch_add(1);
  // The storage comes from this thread's spare batch once there is
  // something to send: a pass that finds the queue empty (after every send)
  // touches none, and one call at a time allocates none.
  TransportInterface::Requests batch;
  std::vector<uint32_t> call_ids;
  const auto batch_capacity = static_cast<size_t>(std::max(min_batch_size_, nr_sync_sends));
  auto add = [&](std::shared_ptr<ClientRequest> next) {
    if (batch.empty()) {
      TransportInterface::TakeSpareBatch(&call_ids, &batch);
      batch.reserve(batch_capacity);
    }
    batch.push_back(std::move(next));
  };
  if (request != nullptr) add(std::move(request));
  for (;;) {
    const auto size = static_cast<int32_t>(batch.size());
    if (!(size < min_batch_size_ || (nr_sync_sends > 0 && size < nr_sync_sends))) break;
    std::shared_ptr<ClientRequest> next;
    if (!requests_to_send_.TryPop(&next)) break;
    add(std::move(next));
  }
  if (batch.empty()) {
    if (!concurrent_sends_) sending_.store(false);
    num_async_operations_.fetch_sub(1);
    requests_between_to_send_and_request_table_.fetch_sub(1);
    // A push that raced with the take above would otherwise wait for the
    // next send.
    if (requests_to_send_.Size() > 0) return InternalSendRequest(nullptr, nr_sync_sends);
    return false;
  }
  if (request_table_.Size() == 0) {
    // The silence clock starts with the first outstanding request.
    last_activity_ns_.store(SendPathNowNs());
  }
  call_ids.reserve(batch.size());
  for (const std::shared_ptr<ClientRequest>& queued : batch) {
    CHECK(queued->deadline_ms() != steady_ms_t(0)) << "call_id=" << queued->call_id();
    const bool inserted =
        request_table_.Insert(queued->call_id(), RequestTableEntry{queued, nullptr});
    CHECK(inserted) << "call_id " << queued->call_id() << " is in flight twice on " << GetAddress();
    if (lends_reader_role_) queued->SetWaiterReader(weak_from_this());
    // Told at once when the request was cancelled on its way here.
    queued->SetCanceller(weak_from_this());
    queued->AddTraceEvent(nr_sync_sends >= 1 ? "rpc::ConnectionHandle::SendRequest sync"
                                             : "rpc::ConnectionHandle::SendRequest async");
    call_ids.push_back(queued->call_id());
  }
  const auto n = static_cast<int32_t>(batch.size());
  client_metrics::rpcs_ready_for_send.DecrementBy(n);
  client_metrics::rpcs_in_flight.IncrementBy(n);
  // Counted with the table entries, before any byte is written: every path
  // that takes an entry out again (the answer, which may come before the
  // send completes, a failed send, a cancel, a time-out, a reset) counts it
  // down once.
  if (const std::shared_ptr<MonitoredEndpoint> endpoint = monitored_endpoint()) {
    endpoint->AddRequestsInFlight(n);
  }
  connection_handle_metrics::batch_send.AddSample(n, 1);
  requests_between_to_send_and_request_table_.fetch_sub(1);
  num_sending_.fetch_add(n);
  num_async_operations_.fetch_add(n - 1);
  CHECK(nr_sync_sends >= 0) << nr_sync_sends;
  // A socket handle sends one request per pass: the pass started by
  // SendRequest writes on the caller's thread, the following ones from the
  // transport's.
  const int32_t next = nr_sync_sends > 0 ? nr_sync_sends - n : min_batch_size_;
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  auto done = [weak, next](const std::vector<uint32_t>& ids,
                           TransportInterface::TransportError error, const std::string& text,
                           int64_t generation) {
    if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
      self->SendHandler(ids, error, text, generation, next);
    }
  };
  if (nr_sync_sends > 0 && lends_reader_role_ && request_table_.Size() == n) {
    // Nothing else is in flight: a caller that waits for these requests
    // may have their answers left to it.
    transport_->SyncSendSoleRequests(std::move(call_ids), std::move(batch), std::move(done));
  } else if (nr_sync_sends > 0) {
    transport_->SyncSendRequest(std::move(call_ids), std::move(batch), std::move(done));
  } else {
    transport_->AsyncSendRequest(std::move(call_ids), std::move(batch), std::move(done));
  }
  return true;
}

void ConnectionHandle::SendHandler(const std::vector<uint32_t>& call_ids,
                                   TransportInterface::TransportError error,
                                   const std::string& text, int64_t generation,
                                   int32_t next_sync_sends) {
  const auto n = static_cast<int32_t>(call_ids.size());
  const int32_t previous_num_sending = num_sending_.fetch_sub(n);
  CHECK(previous_num_sending >= n)
      << "Completed more requests than were sending in the first place";
  if (previous_num_sending == n && !concurrent_sends_) sending_.store(false);
  if (error == TransportInterface::NO_ERROR) {
    client_metrics::rpc_sent.IncrementBy(n);
    last_use_ns_.store(SendPathNowNs());
    InternalSendRequest(nullptr, std::max(0, next_sync_sends));
    num_async_operations_.fetch_sub(n);
    return;
  }
  const State current = state();
  const bool closing = current == WAIT_FOR_CLOSE || current == CLOSED;
  const std::string failure = closing ? "Closed during send" : "Failed to send: " + text;
  for (const uint32_t call_id : call_ids) {
    // Part of the batch may have reached the server, and its interim
    // answer may be on its way to the callback on another thread: the
    // failure then waits for that delivery, as every other one does.
    RequestTableEntry entry;
    bool erased = false;
    request_table_.UpdateAndMaybeErase(
        call_id,
        [&](RequestTableEntry* candidate) {
          erased = !ParkFailureDuringInterim(candidate, pbrpc::NETWORK_ERROR, failure, nullptr);
          return erased;
        },
        &entry);
    if (erased) FailInFlightRequest(entry, pbrpc::NETWORK_ERROR, failure);
  }
  if (closing) {
    client_metrics::dropped_connections.IncrementBy(n);
  } else {
    ResetGeneration(pbrpc::NETWORK_ERROR, failure, generation);
  }
  num_async_operations_.fetch_sub(n);
}

void ConnectionHandle::FailRequest(const std::shared_ptr<ClientRequest>& request,
                                   pbrpc::ErrorType type, const std::string& text) {
  const bool found = request_table_.FindAndApply(request->call_id(), [](RequestTableEntry*) {});
  CHECK(!found) << "Request ID to fail is present in request table: " << request->call_id();
  auto error = std::make_shared<pbrpc::RPCHeader_ErrorResponse>();
  error->set_error_type(type);
  error->set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error->set_error_message(text);
  CompleteRequest(request, /*interim=*/false, BufferView(), BufferView(), BufferView(),
                  std::move(error), complete_inline_, /*from_server=*/false);
}

void ConnectionHandle::FailInFlightRequest(const RequestTableEntry& entry, pbrpc::ErrorType type,
                                           const std::string& text) {
  client_metrics::rpcs_in_flight.DecrementBy(1);
  if (entry.request->interim_response_received()) {
    client_metrics::streaming_rpcs_in_flight.DecrementBy(1);
  }
  if (const std::shared_ptr<MonitoredEndpoint> endpoint = monitored_endpoint()) {
    endpoint->OnRequestFinished();
  }
  FailRequest(entry.request, type, text);
  // A caller reading for this request (or another) asks again whether it
  // is done.
  if (lends_reader_role_) transport_->WakeReadingCaller();
}

void ConnectionHandle::FailAllRequests(pbrpc::ErrorType type, const std::string& text) {
  std::shared_ptr<ClientRequest> queued;
  while (requests_to_send_.TryPop(&queued)) {
    client_metrics::rpcs_ready_for_send.DecrementBy(1);
    FailRequest(queued, type, text);
    queued.reset();
  }
  int64_t offset = 0;
  for (;;) {
    const std::vector<uint32_t> keys = request_table_.GetNextNonEmptyBucketKeyList(&offset);
    if (keys.empty()) break;
    for (const uint32_t call_id : keys) {
      RequestTableEntry entry;
      bool erased = false;
      request_table_.UpdateAndMaybeErase(
          call_id,
          [&](RequestTableEntry* candidate) {
            erased = !ParkFailureDuringInterim(candidate, type, text, nullptr);
            return erased;
          },
          &entry);
      if (erased) FailInFlightRequest(entry, type, text);
    }
    ++offset;
  }
}

void ConnectionHandle::OnRequestCancelled(const ClientRequest* request) {
  // A closed handle failed all it had.
  if (state() == CLOSED) return;
  const uint32_t call_id = request->call_id();
  // Not on the cancelling thread, which may hold the call's locks.
  transport_->PostWork([weak = weak_from_this(), call_id, request] {
    if (const std::shared_ptr<ConnectionHandle> self = weak.lock()) {
      self->CancelRequest(call_id, request);
    }
  });
}

void ConnectionHandle::CancelRequest(uint32_t call_id, const ClientRequest* request) {
  RequestTableEntry entry;
  bool dropped = false;
  bool parked = false;
  // Whoever removes the entry completes the request: an answer that came
  // first has it, and one that comes later is dropped as a cancelled call's.
  request_table_.UpdateAndMaybeErase(
      call_id,
      [&](RequestTableEntry* candidate) {
        if (candidate->request.get() != request) return false;
        if (ParkFailureDuringInterim(candidate, pbrpc::CANCELLED, "Request was canceled by user",
                                     &parked)) {
          return false;
        }
        dropped = true;
        return true;
      },
      &entry);
  if (parked) {
    client_metrics::cancelled_requests.Increment();
    LOG(INFO) << "Request call_id=" << call_id << " cancelled during an interim delivery";
    return;
  }
  if (dropped) {
    client_metrics::cancelled_requests.Increment();
    FailInFlightRequest(entry, pbrpc::CANCELLED, "Request was canceled by user");
    LOG(INFO) << "Request call_id=" << call_id << " failed with: "
              << "Request was canceled by user";
    return;
  }
  // Still queued (waiting for the connect, or behind a send): taken out,
  // it is never written.  One taken by a send pass meanwhile is in the
  // table by the time that pass tells this handle again.
  std::shared_ptr<ClientRequest> queued;
  if (!requests_to_send_.Remove(call_id, request, &queued)) return;
  client_metrics::rpcs_ready_for_send.DecrementBy(1);
  client_metrics::cancelled_requests.Increment();
  FailRequest(queued, pbrpc::CANCELLED, "Request was canceled by user");
  LOG(INFO) << "Request call_id=" << call_id << " failed with: "
            << "Request was canceled by user";
}

bool ConnectionHandle::DropIfCancelledOrTimedOut(const RequestTableEntry& entry, int64_t now_ms,
                                                 bool* cancelled) {
  const ClientRequest& request = *entry.request;
  CHECK(request.deadline_ms() > steady_ms_t(0)) << "RequestSent should have been called before";
  *cancelled = request.IsCancelled();
  if (*cancelled) return true;
  // A call the server accepted (it sent an interim response) streams for as
  // long as it needs: only a silent connection ends it.
  if (request.interim_response_received()) return false;
  return request.deadline_ms() < steady_ms_t(now_ms);
}

void ConnectionHandle::CheckRequestTimeouts() {
  // A sender that has not come to read its answer within a check period
  // leaves it to the I/O thread.
  if (lends_reader_role_) transport_->ReleaseReadKeptForSender();
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  int64_t offset = 0;
  for (;;) {
    const std::vector<uint32_t> keys = request_table_.GetNextNonEmptyBucketKeyList(&offset);
    if (keys.empty()) return;
    for (const uint32_t call_id : keys) {
      bool cancelled = false;
      RequestTableEntry entry;
      bool dropped = false;
      bool parked = false;
      request_table_.UpdateAndMaybeErase(
          call_id,
          [&](RequestTableEntry* candidate) {
            dropped = DropIfCancelledOrTimedOut(*candidate, now_ms, &cancelled);
            if (dropped && cancelled &&
                ParkFailureDuringInterim(candidate, pbrpc::CANCELLED,
                                         "Request was canceled by user", &parked)) {
              dropped = false;
            }
            return dropped;
          },
          &entry);
      if (parked) client_metrics::cancelled_requests.Increment();
      if (!dropped) continue;
      if (cancelled) {
        client_metrics::cancelled_requests.Increment();
        FailInFlightRequest(entry, pbrpc::CANCELLED, "Request was canceled by user");
        LOG(INFO) << "Request call_id=" << call_id << " failed with: "
                  << "Request was canceled by user";
        continue;
      }
      client_metrics::timed_out_requests.IncrementBy(
          MakeQualifier("rpc-target", entry.request->target_descriptor().rpc_target()), 1);
      FailInFlightRequest(entry, pbrpc::NETWORK_ERROR, "Request timed out");
      // The reset fails every other request of the connection.
      ResetGeneration(pbrpc::NETWORK_ERROR, "Request on connection timed out");
      return;
    }
    ++offset;
  }
}

void ConnectionHandle::CheckKeepAlive() {
  const int64_t now_ns = SendPathNowNs();
  // A record the server began and stopped sending: nothing will complete on
  // this connection again, whether or not requests wait on it.
  const int64_t begun_ns = transport_->BegunRecordWaitingSinceNs();
  if (begun_ns != 0 && now_ns - begun_ns > kKeepAliveTimeoutNs) {
    client_metrics::close_due_to_missing_keep_alive.Increment();
    ResetGeneration(pbrpc::NETWORK_ERROR,
                    "Connection timed out, a record from " + GetAddress() + " stopped arriving");
    return;
  }
  if (request_table_.Size() == 0 || now_ns - last_activity_ns_.load() <= kKeepAliveTimeoutNs) {
    return;
  }
  client_metrics::close_due_to_missing_keep_alive.Increment();
  last_activity_ns_.store(now_ns);
  ResetGeneration(pbrpc::NETWORK_ERROR, "Connection timed out, no responses or keep-alives");
  // Marked dead after the reset: the endpoint tells its subscribers at once,
  // and this handle's requests should fail with its own reason.
  if (const std::shared_ptr<MonitoredEndpoint> endpoint = monitored_endpoint()) {
    endpoint->UpdateState(false, 0);
  }
}

}  // namespace velmora::rpc
