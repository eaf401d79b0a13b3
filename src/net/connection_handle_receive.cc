// The connection handle's receive path: keep-alives, the header checks,
// ordered delivery of numbered responses, interim and final responses, and
// responses whose call id this connection does not hold.

#include <google/protobuf/arena.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/client_request.h"
#include "net/connection_handle.h"
#include "net/connection_handle_metrics.h"
#include "net/endpoint_monitor.h"
#include "net/message_sorter.h"
#include "net/monitored_endpoint.h"
#include "net/multi_core_client.h"
#include "net/response_header.h"
#include "net/rpc_client_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "threads/concurrent_hashmap-inl.h"
#include "time/clock.h"
#include "util/latency_log.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora::rpc {

namespace {

constexpr int64_t kReceivedMarkerBytes = 12;
constexpr size_t kHeaderArenaFirstBlock = 256;
constexpr size_t kHeaderArenaMaxBlock = 8192;

int64_t ReceivePathNowNs() { return GetClock()->GetSteadyTimeNs(); }

// The Info line of a dropped unknown response goes out at most once per
// period, process-wide, with the number held back since: a server that
// answers under unknown call ids by the thousand must not flood the log.
constexpr int64_t kUnknownResponseLogPeriodMs = 1000;
std::atomic<int64_t> next_unknown_response_log_ms{0};
std::atomic<int64_t> unknown_responses_not_logged{0};

// True when the line may be written now; `*held_back` then holds how many
// were not written since the last one.
bool MayLogUnknownResponse(int64_t* held_back) {
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  int64_t next_ms = next_unknown_response_log_ms.load();
  if (now_ms < next_ms || !next_unknown_response_log_ms.compare_exchange_strong(
                              next_ms, now_ms + kUnknownResponseLogPeriodMs)) {
    unknown_responses_not_logged.fetch_add(1);
    return false;
  }
  *held_back = unknown_responses_not_logged.exchange(0);
  return true;
}

// What a reading caller's thread put off (ConnectionHandle::CompleteRequest):
// a FIFO whose storage is kept, so that the steady state allocates nothing.
struct DeferredRequestCompletion {
  std::shared_ptr<ClientRequest> request;
  bool interim = false;
  BufferView header;
  BufferView message;
  BufferView data;
  std::shared_ptr<const pbrpc::RPCHeader_ErrorResponse> error;
  bool complete_inline = false;
  bool from_server = false;
  // The handle whose interim delivery this ends.
  std::shared_ptr<ConnectionHandle> interim_of;
};
thread_local std::vector<DeferredRequestCompletion> deferred_request_completions;
thread_local size_t deferred_request_completions_head = 0;
// Above 0 while this thread reads a connection for a waiting caller, and
// is not running what it put off.
thread_local int request_completions_deferred = 0;

void RunRequestCompletion(DeferredRequestCompletion& completion) {
  ClientRequestCallback* const callback = completion.request->callback();
  if (completion.interim) {
    callback->OnInterimResponse(std::move(completion.header), std::move(completion.message),
                                std::move(completion.data), completion.complete_inline);
  } else if (completion.error != nullptr) {
    callback->OnError(*completion.error, completion.complete_inline, completion.from_server);
  } else {
    callback->Finish(std::move(completion.header), std::move(completion.message),
                     std::move(completion.data), completion.complete_inline);
  }
}

}  // namespace

void ConnectionHandle::CompleteRequest(const std::shared_ptr<ClientRequest>& request,
                                       bool interim, BufferView header, BufferView message,
                                       BufferView data, ErrorResponsePtr error,
                                       bool complete_inline, bool from_server,
                                       std::shared_ptr<ConnectionHandle> interim_of) {
  DeferredRequestCompletion completion{request,          interim,         std::move(header),
                                       std::move(message), std::move(data), std::move(error),
                                       complete_inline,  from_server,     std::move(interim_of)};
  if (request_completions_deferred > 0) {
    deferred_request_completions.push_back(std::move(completion));
    return;
  }
  RunRequestCompletion(completion);
  if (completion.interim_of != nullptr) {
    completion.interim_of->EndInterimDelivery(completion.request->call_id());
  }
}

void ConnectionHandle::RunDeferredCompletions() {
  // A callback run here that reads for a call of its own runs what its
  // reads put off itself, after what is still queued here: the order
  // holds whoever runs the queue.
  const int deferring = std::exchange(request_completions_deferred, 0);
  while (deferred_request_completions_head < deferred_request_completions.size()) {
    DeferredRequestCompletion completion =
        std::move(deferred_request_completions[deferred_request_completions_head++]);
    RunRequestCompletion(completion);
    if (completion.interim_of != nullptr) {
      completion.interim_of->EndInterimDelivery(completion.request->call_id());
    }
  }
  deferred_request_completions.clear();
  deferred_request_completions_head = 0;
  request_completions_deferred = deferring;
}

void ConnectionHandle::ReceiveHandler(TransportInterface::TransportError error,
                                      const std::string& text, BufferView header,
                                      BufferView message, BufferView data, int64_t generation,
                                      int32_t response_number, TraceEventList* trace) {
  if (error != TransportInterface::NO_ERROR) {
    const State current = state();
    if (current != WAIT_FOR_CLOSE && current != CLOSED && current != INITIALIZED) {
      ResetGeneration(pbrpc::NETWORK_ERROR, text, generation);
    }
    return;
  }
  const std::shared_ptr<MonitoredEndpoint> endpoint = monitored_endpoint();
  last_activity_ns_.store(GetClock()->SteadyCoarseNowNs());
  if (header.empty()) {
    client_metrics::keep_alive_received.Increment();
    if (endpoint != nullptr) endpoint->OnResponseReceived(true);
    return;
  }
  connection_handle_metrics::received_size.AddSample(
      header.size() + message.size() + data.size() + kReceivedMarkerBytes, 1);
  if (trace != nullptr) TraceContext::AddEvent(trace, "rpc::ConnectionHandle::ReceiveHandler");
  const int64_t receive_ns = ReceivePathNowNs();

  // The header lives on an arena that starts on the stack: no allocation for
  // an ordinary header.
  alignas(8) char first_block[kHeaderArenaFirstBlock];
  google::protobuf::ArenaOptions arena_options;
  arena_options.initial_block = first_block;
  arena_options.initial_block_size = sizeof(first_block);
  arena_options.max_block_size = kHeaderArenaMaxBlock;
  google::protobuf::Arena arena(arena_options);
  auto* parsed = google::protobuf::Arena::CreateMessage<pbrpc::RPCHeader>(&arena);
  std::string check_text;
  const int32_t check = ParseResponseHeader(header, message, address_, parsed, &check_text);
  if (check != 0) {
    ResetGeneration(static_cast<pbrpc::ErrorType>(check), check_text, generation);
    return;
  }
  const uint32_t call_id = parsed->call_id();
  RequestTableEntry entry;
  if (!request_table_.FindAndApply(call_id,
                                   [&entry](RequestTableEntry* found) { entry = *found; })) {
    HandleUnknownResponse(call_id, *parsed, generation);
    return;
  }
  const ResponseOutcome outcome = ClassifyResponse(*parsed);
  const bool interim = outcome == ResponseOutcome::kInterim;
  ErrorResponsePtr error_response;
  if (outcome == ResponseOutcome::kError) {
    pbrpc::RPCHeader_ErrorResponse stand_in;
    error_response = std::make_shared<pbrpc::RPCHeader_ErrorResponse>(
        ResponseError(*parsed, address_, &stand_in));
  }
  if (response_number == TransportInterface::NO_RESPONSE_NUMBER ||
      (!interim && response_number == 1)) {
    ProcessOrderedResponse(interim, call_id, std::move(header), std::move(message), std::move(data),
                           entry.request, receive_ns, error_response);
    return;
  }
  std::shared_ptr<MessageSorter> sorter = entry.sorter;
  if (sorter == nullptr) {
    const bool present = request_table_.FindAndApply(call_id, [&sorter](RequestTableEntry* found) {
      if (found->sorter == nullptr) found->sorter = std::make_shared<MessageSorter>();
      sorter = found->sorter;
    });
    if (!present) {
      LOG(ERROR) << "call_id=" << call_id
                 << ": Request no longer present in request table on sorter creation";
      return;
    }
  }
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  sorter->AddResponse(response_number, [weak, interim, call_id, header = std::move(header),
                                        message = std::move(message), data = std::move(data),
                                        request = entry.request, receive_ns, error_response] {
    if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
      self->ProcessOrderedResponse(interim, call_id, header, message, data, request, receive_ns,
                                   error_response);
    }
  });
}

void ConnectionHandle::ProcessOrderedResponse(bool interim, uint32_t call_id, BufferView header,
                                              BufferView message, BufferView data,
                                              const std::shared_ptr<ClientRequest>& request,
                                              int64_t receive_ns, const ErrorResponsePtr& error) {
  const std::shared_ptr<MonitoredEndpoint> endpoint = monitored_endpoint();
  if (interim) {
    std::shared_ptr<ClientRequest> tabled;
    // Counted while the callback has it: a failure meanwhile waits for it.
    if (!request_table_.FindAndApply(call_id, [&tabled](RequestTableEntry* found) {
          tabled = found->request;
          ++found->interim_deliveries;
        })) {
      LOG(INFO) << "Request call_id=" << call_id << " was originially"
                << " found but is no longer present while processing response";
      return;
    }
    CHECK(tabled.get() == request.get()) << "call_id=" << call_id;
    client_metrics::interim_responses.Increment();
    if (endpoint != nullptr) endpoint->OnResponseReceived(true);
    if (!request->interim_response_received()) {
      client_metrics::streaming_rpcs_in_flight.IncrementBy(1);
    }
    request->MarkInterimResponse();
    CompleteRequest(request, /*interim=*/true, std::move(header), std::move(message),
                    std::move(data), nullptr, complete_inline_, /*from_server=*/true,
                    shared_from_this());
    connection_handle_metrics::response_processing_time.AddSample(ReceivePathNowNs() - receive_ns,
                                                                  1);
    return;
  }
  // While an interim answer of the request is still being delivered (on a
  // reading caller's thread, put off, or on another completion thread) the
  // final answer must not overtake it: it waits in the entry, and the end
  // of the last delivery completes the request with it.  Otherwise (the
  // usual case) the entry leaves the table and the answer completes here.
  struct FinalArrival {
    const ClientRequest* request;
    BufferView* header;
    BufferView* message;
    BufferView* data;
    const ErrorResponsePtr* error;
    int64_t receive_ns;
    bool erased = false;
    bool parked = false;
    bool same = false;
  } arrival{request.get(), &header, &message, &data, &error, receive_ns};
  const bool present = request_table_.UpdateAndMaybeErase(
      call_id,
      [&arrival](RequestTableEntry* found) {
        if (found->interim_deliveries <= 0) {
          arrival.same = found->request.get() == arrival.request;
          arrival.erased = true;
          return true;
        }
        // A failure or final answer already waiting ends the request; this
        // one is dropped.
        if (!found->failure_parked && !found->final_parked &&
            found->request.get() == arrival.request) {
          found->final_parked = true;
          found->parked_header = std::move(*arrival.header);
          found->parked_message = std::move(*arrival.message);
          found->parked_data = std::move(*arrival.data);
          found->parked_error = *arrival.error;
          found->parked_receive_ns = arrival.receive_ns;
          arrival.parked = true;
        }
        return false;
      });
  if (!arrival.erased) {
    if (!present) {
      LOG(INFO) << "Request call_id=" << call_id << " was originially"
                << " found but is no longer present while processing response";
    } else if (!arrival.parked) {
      LOG(INFO) << "Request call_id=" << call_id
                << ": final response dropped, the request ended during an interim delivery";
    }
    return;
  }
  CHECK(arrival.same) << "call_id=" << call_id;
  CompleteFinalResponse(request, std::move(header), std::move(message), std::move(data), error,
                        receive_ns);
}

void ConnectionHandle::CompleteFinalResponse(const std::shared_ptr<ClientRequest>& request,
                                             BufferView header, BufferView message,
                                             BufferView data, const ErrorResponsePtr& error,
                                             int64_t receive_ns) {
  const std::shared_ptr<MonitoredEndpoint> endpoint = monitored_endpoint();
  const int64_t send_ns = request->send_time_ns().Get();
  if (latency_log_->IsEnabled()) latency_log_->Record(send_ns, receive_ns, "");
  client_metrics::request_roundtrip_latency.AddSample(receive_ns - send_ns, 1);
  request->AddTraceEvent("rpc::ConnectionHandle::ReceiveHandler Callback");
  client_metrics::rpcs_in_flight.DecrementBy(1);
  if (endpoint != nullptr) endpoint->OnResponseReceived(false);
  if (request->interim_response_received()) {
    client_metrics::streaming_rpcs_in_flight.DecrementBy(1);
  }
  // A successful final response always completes on the receiving thread.
  CompleteRequest(request, /*interim=*/false, std::move(header), std::move(message),
                  std::move(data), error, error != nullptr ? complete_inline_ : true,
                  /*from_server=*/true);
  connection_handle_metrics::response_processing_time.AddSample(ReceivePathNowNs() - receive_ns, 1);
}

void ConnectionHandle::HandleUnknownResponse(uint32_t call_id, const pbrpc::RPCHeader& header,
                                             int64_t generation) {
  if (endpoint_monitor_ != nullptr) endpoint_monitor_->RefreshTcpStatistics();
  // The texts that describe the response cost far more than a record: they
  // are made only for a report that goes out (a server may send unknown
  // call ids by the thousand).
  std::string description;
  std::string details;
  std::string header_text;
  auto describe = [&] {
    description = ToString();
    details = "No debug info";
    const std::expected<uint16_t, std::string> local_port = transport_->GetLocalPort();
    if (const std::shared_ptr<MonitoredEndpoint> endpoint = monitored_endpoint();
        endpoint != nullptr && local_port.has_value()) {
      details = endpoint->Describe(*local_port);
    }
    header_text = MessageTextOneLine(header);
  };
  if (multi_core_client_ == nullptr) {
    // A handle without a multi-core client (a queue pair's) has no other
    // connection to ask.
    describe();
    LOG(INFO) << "Queue pair client received response for unknown request "
              << "(probably cancelled by user) from " << description << " (call id = " << call_id
              << ")."
              << " Response: " << header_text;
    return;
  }
  if (multi_core_client_->HoldsRequest(call_id)) {
    describe();
    if (multi_core_client_->MaybeCancelRequest(call_id, description, details, header_text)) {
      client_metrics::unknown_request_different_connection.Increment();
      ResetGeneration(pbrpc::NETWORK_ERROR,
                      "Unexpectedly received response " + std::to_string(call_id) +
                          " on wrong connection " + description,
                      generation);
      return;
    }
  }
  client_metrics::unknown_request_probably_cancelled.Increment();
  int64_t held_back = 0;
  if (!MayLogUnknownResponse(&held_back)) return;
  if (description.empty()) describe();
  LOG(INFO) << "Multi core client received response for unknown request "
            << "(probably cancelled by user) from " << description << " (call id = " << call_id
            << ")."
            << " Response: " << header_text
            << (held_back > 0 ? " (" + std::to_string(held_back) +
                                    " more such responses since the last report)"
                              : std::string());
}

bool ConnectionHandle::ParkFailureDuringInterim(RequestTableEntry* entry, pbrpc::ErrorType type,
                                                const std::string& text, bool* newly) {
  if (newly != nullptr) *newly = false;
  if (entry->interim_deliveries <= 0) return false;
  if (!entry->failure_parked && !entry->final_parked) {
    entry->failure_parked = true;
    entry->parked_type = type;
    entry->parked_text = text;
    if (newly != nullptr) *newly = true;
  }
  return true;
}

void ConnectionHandle::EndInterimDelivery(uint32_t call_id) {
  RequestTableEntry ended;
  bool end = false;
  request_table_.UpdateAndMaybeErase(call_id, [&](RequestTableEntry* entry) {
    --entry->interim_deliveries;
    end = entry->interim_deliveries <= 0 && (entry->failure_parked || entry->final_parked);
    if (end) ended = std::move(*entry);
    return end;
  });
  if (!end) return;
  if (ended.final_parked) {
    CompleteFinalResponse(ended.request, std::move(ended.parked_header),
                          std::move(ended.parked_message), std::move(ended.parked_data),
                          ended.parked_error, ended.parked_receive_ns);
    return;
  }
  FailInFlightRequest(ended, static_cast<pbrpc::ErrorType>(ended.parked_type), ended.parked_text);
}

bool ConnectionHandle::HoldsRequest(uint32_t call_id) {
  return request_table_.FindAndApply(call_id, [](RequestTableEntry*) {});
}

bool ConnectionHandle::ReadForWaiter(uint32_t call_id, const std::atomic<uint32_t>* word,
                                     uint32_t seen, int64_t timeout_ms) {
  if (state() != ALIVE) return false;
  // A thread that reads this connection already reads on also for a
  // request that is still queued behind another thread's send (its table
  // entry comes with its write): nobody else would read its answer.
  // Others read only for a written request.
  bool written = HoldsRequest(call_id);
  const bool reads_already = !written && transport_->ThisThreadReads();
  if (!written && !reads_already) return false;
  ++request_completions_deferred;
  const bool read = transport_->ReadForWaiter(
      [&] {
        // Between receives: what the last one completed runs now.
        RunDeferredCompletions();
        if (word->load(std::memory_order_acquire) != seen || state() != ALIVE) return true;
        // Gone from the table once written: answered or failed elsewhere.
        const bool holds = HoldsRequest(call_id);
        if (holds) written = true;
        return !holds && written;
      },
      timeout_ms);
  --request_completions_deferred;
  // What the end of the read completed (a read error, the role given back).
  RunDeferredCompletions();
  return read;
}

bool ConnectionHandle::MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                          const std::string& details2,
                                          const std::string& response) {
  RequestTableEntry entry;
  if (!request_table_.FindAndApply(call_id,
                                   [&entry](RequestTableEntry* found) { entry = *found; })) {
    return false;
  }
  std::string details = "No debug info";
  const std::expected<uint16_t, std::string> local_port = transport_->GetLocalPort();
  if (const std::shared_ptr<MonitoredEndpoint> endpoint = monitored_endpoint();
      endpoint != nullptr && local_port.has_value()) {
    details = endpoint->Describe(*local_port);
  }
  const std::string description = ToString();
  client_metrics::unknown_request_different_connection_instances.Append(
      std::to_string(call_id) + ": Sent on " + description + "; Received on " + received_on + "\n");
  LOG(ERROR) << "Network Problems! Found request " << call_id << " in connection " << description
             << "(" << details << ")"
             << " for response received on " << received_on << "(" << details2
             << "), response: " << response << "\n"
             << "Request: " << entry.request->GetRPCHeaderAsString();
  ResetGeneration(pbrpc::NETWORK_ERROR, "Request " + std::to_string(call_id) +
                                            " was received on a different connection.");
  return true;
}

}  // namespace velmora::rpc
