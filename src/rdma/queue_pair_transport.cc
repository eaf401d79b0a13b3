/*
 * Carries RPC requests over an RDMA queue pair. A connection is set up out of band: an ordinary
 * RPC on a direct channel sends the local queue pair's address to the target, and the address in
 * the answer is handed to the queue pair to connect to. Requests then go straight to the queue
 * pair, while received messages and finished resets and closes come back from it and are passed to
 * callbacks stored here. The transport registers itself with the queue pair on construction and
 * unregisters on destruction, and a shared token guards against connect answers that arrive after
 * that.
 */
#include "rdma/queue_pair_transport.h"

#include <cstdlib>
#include <functional>
#include <utility>

#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "net/client_request.h"
#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.pb.h"
#include "pbrpc/VERBS.stub.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "threads/mutex.h"
#include "threads/rpc_mode.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

// Counted before the connect RPC goes out, so attempts minus established covers failed, superseded
// and dropped connects as well as those still in flight.
CounterMetric connection_attempts("/rpc_client/rdma/connection_attempts",
                                  "Number of connection attempts");
CounterMetric connection_established("/rpc_client/rdma/connection_established",
                                     "Number of connections established");
// Sampled only for successful connects; the time spans both the RPC and the local queue pair's
// connect step.
LatencyHistogramMetric connect_latency("/rpc_client/rdma/connect_latency",
                                       "Histogram of times required to establish a RDMA connection");

// lrand48() draws from hidden state shared by the whole process and is not thread-safe, so draws
// made here are serialized.
Mutex psn_random_mutex;

// Keeps the low 24 bits, the width of an InfiniBand packet sequence number: a draw of 0x12345678
// gives 0x345678.
uint32_t FreshPacketSequenceNumber() {
  MutexLock lock(&psn_random_mutex);
  return static_cast<uint32_t>(lrand48()) & 0xFFFFFF;
}

}  // namespace

// The transport's life token lets a late connect answer find the transport
// gone (the handle closed and dropped it while the RPC was out) instead of
// freed memory; the token's mutex keeps the transport alive while an
// answer is handled.
struct QueuePairTransport::LifeToken {
  Mutex mutex;
  // Null once the destructor has begun. Whoever reads it must keep holding the mutex for as long
  // as the pointer is used.
  QueuePairTransport* transport GUARDED_BY(mutex) = nullptr;
};

// One connect attempt: what lives until its answer has been handled.
struct QueuePairTransport::ConnectCall {
  // Shared ownership keeps the mutex valid even when the transport is destroyed before the answer
  // arrives.
  std::shared_ptr<LifeToken> token;
  // The request, response and control are given to the stub by address, so the call lives on the
  // heap and must not move until the answer is handled.
  pbrpc::ConnectQueuePairRequest request;
  pbrpc::ConnectQueuePairResponse response;
  std::unique_ptr<pbrpc::VerbsService> stub;
  RpcControl control;
  ConnectCallback connected;
  // Passed back to the queue pair with the answer, which lets it report an attempt as superseded.
  int64_t generation = 0;
  int64_t start_ns = 0;
};

// The name is built from the connection_key_ member, not the parameter, so connection_key_ must be
// declared before name_ in the class.
QueuePairTransport::QueuePairTransport(QueuePairTransportOwner* owner,
                                       std::shared_ptr<QueuePair> queue_pair,
                                       const rpc::ConnectionKey& connection_key)
    : owner_(owner),
      queue_pair_(std::move(queue_pair)),
      connection_key_(connection_key),
      name_("rdma:" + connection_key_.target_descriptor().ToString()),
      token_(std::make_shared<LifeToken>()) {
  CHECK(queue_pair_ != nullptr);
  {
    MutexLock lock(&token_->mutex);
    token_->transport = this;
  }
  queue_pair_->SetTransport(this);
}

// Must not run on a thread that holds the token's mutex, or it would wait for itself.
QueuePairTransport::~QueuePairTransport() {
  {
    // Waits for an answer being handled.
    MutexLock lock(&token_->mutex);
    token_->transport = nullptr;
  }
  queue_pair_->SetTransport(nullptr);
}

// Calls resolved before returning, ahead of issuing the RPC, so connected cannot run before
// resolved. The result reaches the caller through connected, unless the transport is gone when the
// answer comes; then connected is destroyed without being called.
void QueuePairTransport::AsyncConnect(ConnectCallback connected, ResolvedCallback resolved,
                                      int64_t generation) {
  CHECK(queue_pair_ != nullptr);
  connection_attempts.Increment();
  queue_pair_->SetPsn(FreshPacketSequenceNumber());
  CHECK(connection_key_.is_fifo() == queue_pair_->is_fifo());

  auto call = std::make_unique<ConnectCall>();
  call->token = token_;
  const rpc::TargetDescriptor& target = connection_key_.target_descriptor();
  const rpc::QosSettings& qos = queue_pair_->qos_settings();
  *call->request.mutable_address() = queue_pair_->GetAddress();
  call->request.set_rpc_target(target.rpc_target());
  call->request.set_priority(connection_key_.priority());
  call->request.set_is_fifo(connection_key_.is_fifo());
  pbrpc::QosSettings* qos_message = call->request.mutable_qos_settings();
  qos_message->set_ib_traffic_class(qos.ib_traffic_class);
  qos_message->set_ib_service_level(qos.ib_service_level);
  qos_message->set_roce_dscp(qos.roce_dscp);

  call->stub = std::make_unique<pbrpc::VerbsService>(
      owner_->channel_factory()->CreateChannel({"direct:" + target.GetAddress()}));
  call->control.set_retry_mode(kNeverRetried);
  call->connected = std::move(connected);
  call->generation = generation;
  call->start_ns = GetClock()->GetSteadyTimeNs();
  // Ownership passes to the callback below, which has to run exactly once: never running would
  // leak the call, and running twice would free it twice.
  ConnectCall* raw = call.release();
  raw->control.SetCallback(
      [raw] {
        // Takes ownership back first, so that the early return for a vanished transport frees the
        // call too.
        std::unique_ptr<ConnectCall> owned(raw);
        const std::shared_ptr<LifeToken> token = owned->token;
        // The stub goes before the token's lock is taken: its channel may
        // hold the last reference to the client that made this transport,
        // whose destructor waits for the client's periodic checks and
        // destroys its connections (this transport's among them).
        owned->stub.reset();
        ConnectOutcome outcome;
        {
          MutexLock lock(&token->mutex);
          if (token->transport == nullptr) {
            // The connection is gone; its handle gave up on this attempt.
            LOG(INFO) << "Dropping the connect answer of a queue-pair connection that has gone";
            owned->control.ParseResponse(&owned->response);
            return;
          }
          outcome = token->transport->ConnectResponseReceived(owned.get());
        }
        // Outside the token's lock: the handle may drop its last reference
        // in this callback, and with it the transport, whose destructor
        // takes that lock.
        owned->connected(outcome.error, outcome.text);
      },
      "QueuePair::ConnectResponseReceived");
  // From here on only raw is used, not the transport's members.
  resolved();
  // The callback frees the call, so raw must not be touched after this line.
  raw->stub->connectQueuePair(&raw->control, &raw->request, &raw->response);
}

// Runs with the token's mutex held, so it only returns the outcome and leaves calling connected to
// its caller. A failed RPC yields CONNECTION_FAILED with the server's message; a superseded
// attempt yields CONNECTION_CLOSED with no text, which sets it apart from a real failure.
QueuePairTransport::ConnectOutcome QueuePairTransport::ConnectResponseReceived(ConnectCall* call) {
  const std::string prefix = "qp=" + std::to_string(queue_pair_->GetQpNum());
  if (!call->control.ParseResponse(&call->response)) {
    const pbrpc::RPCHeader_ErrorResponse error = call->control.error();
    LOG(WARNING) << prefix << ": Server-side connect failed: " << rpc::MessageTextOneLine(error);
    return {CONNECTION_FAILED, error.error_message()};
  }
  // A refusal (or an answer without an address) names no queue pair to
  // connect to: connecting to it would aim at queue pair 0.
  QueuePair::ConnectResult result = QueuePair::ConnectResult::FAILED;
  // An address that is present but has no fields set serializes to zero bytes and counts as
  // missing; result then stays FAILED.
  if (call->response.has_address() && call->response.address().ByteSizeLong() != 0) {
    result = queue_pair_->Connect(call->response.address(), call->generation);
  }
  switch (result) {
    case QueuePair::ConnectResult::SUCCESS:
      connection_established.Increment();
      connect_latency.AddSample(GetClock()->GetSteadyTimeNs() - call->start_ns, 1);
      return {NO_ERROR, std::string()};
    case QueuePair::ConnectResult::SUPERSEDED:
      LOG(WARNING) << prefix
                   << ": Client-side connect was superseded by another reset while connecting";
      return {CONNECTION_CLOSED, std::string()};
    // Shares the exit below with answers that carried no address.
    case QueuePair::ConnectResult::FAILED:
      break;
  }
  LOG(WARNING) << prefix << ": Client-side connect failed";
  return {CONNECTION_FAILED, "Client-side connect failed, see log"};
}

// Pairs call_ids[i] with requests[i] and queues one message per request. With three requests done
// runs once per message, each time with that message's ids and error, so its first call does not
// mean the batch is finished. With no requests nothing is queued and done is never called.
void QueuePairTransport::Send(const std::vector<uint32_t>& call_ids, const Requests& requests,
                              SendCallback done) {
  CHECK(call_ids.size() == requests.size());
  // Each message reports on its own: several share the one completion.
  std::shared_ptr<const SendCallback> shared;
  if (requests.size() > 1) shared = std::make_shared<const SendCallback>(std::move(done));
  for (size_t i = 0; i < requests.size(); ++i) {
    const rpc::SendBuffers& buffers = requests[i]->send_buffers();
    SendCallback message_done;
    if (shared == nullptr) {
      // Reached only when there is a single request, so done is moved from just once.
      message_done = std::move(done);
    } else {
      message_done = [shared](const std::vector<uint32_t>& ids, TransportError error,
                              const std::string& text, int64_t generation) {
        (*shared)(ids, error, text, generation);
      };
    }
    queue_pair_->SendMessage(std::vector<BufferView>(buffers.begin(), buffers.end()), call_ids[i],
                             QueuePair::kNoResponseNumber, std::move(message_done));
  }
}

void QueuePairTransport::AsyncSendRequest(std::vector<uint32_t> call_ids, Requests requests,
                                          SendCallback done) {
  Send(call_ids, requests, std::move(done));
}

// Takes the same path as the asynchronous variant: the outcome arrives through done, and no wait
// for it is added here.
void QueuePairTransport::SyncSendRequest(std::vector<uint32_t> call_ids, Requests requests,
                                         SendCallback done) {
  Send(call_ids, requests, std::move(done));
}

// Reports success without putting anything on the queue pair.
std::expected<void, std::string> QueuePairTransport::SendEmptyRPC() { return {}; }

// Has to be called before the first message is delivered, since delivery without a handler fails a
// CHECK.
void QueuePairTransport::SetReceiveHandler(ReceiveHandler handler) {
  receive_handler_ = std::move(handler);
}

// Only one reset may be pending; a second one fails the CHECK. The handler is stored before Reset
// is called, so a completion reported from within that call already finds it.
void QueuePairTransport::AsyncReset(int64_t* generation, DoneCallback done) {
  CHECK(reset_handler_ == nullptr);
  reset_handler_ = std::move(done);
  queue_pair_->Reset(generation);
}

// Follows the same rule as a reset, with its own handler slot, so a close can be requested while a
// reset is still pending.
void QueuePairTransport::AsyncClose(DoneCallback done) {
  CHECK(close_handler_ == nullptr);
  close_handler_ = std::move(done);
  queue_pair_->Close(/*allow_already_closed=*/false);
}

std::string QueuePairTransport::GetName() const { return name_; }

std::expected<std::string, std::string> QueuePairTransport::GetEndpointAddress() const {
  const rpc::TargetDescriptor& target = connection_key_.target_descriptor();
  CHECK(target.IsValid()) << "connection_key_.target_descriptor_";
  return target.host();
}

std::expected<uint16_t, std::string> QueuePairTransport::GetEndpointPort() const {
  return connection_key_.target_descriptor().port();
}

std::expected<std::string, std::string> QueuePairTransport::GetRemoteAddress() const {
  return std::unexpected("Not supported for RDMA");
}

std::expected<uint16_t, std::string> QueuePairTransport::GetRemotePort() const {
  return std::unexpected("Not supported for RDMA");
}

std::expected<std::string, std::string> QueuePairTransport::GetLocalAddress() const {
  return std::unexpected("NA");
}

std::expected<uint16_t, std::string> QueuePairTransport::GetLocalPort() const {
  return std::unexpected("Not supported for RDMA");
}

std::expected<std::string, std::string> QueuePairTransport::GetSocketId() const {
  // Uses the same form as the prefix of the connect log lines, such as "qp=42", so the two can be
  // matched.
  return "qp=" + std::to_string(queue_pair_->GetQpNum());
}

std::expected<ChannelSecurityInformation, std::string>
QueuePairTransport::GetChannelSecurityInformation() const {
  return std::unexpected("NA");
}

void QueuePairTransport::HandleReceivedMessage(TransportError error, const std::string& text,
                                               BufferView header, BufferView message,
                                               BufferView data, int64_t generation_id,
                                               int32_t response_number) {
  CHECK(receive_handler_ != nullptr);
  receive_handler_(error, text, std::move(header), std::move(message), std::move(data),
                   generation_id, response_number, nullptr);
}

// Empties the slot before running the handler, so the handler may itself start another reset
// without failing the CHECK in AsyncReset. A completion with no reset pending throws
// std::bad_function_call.
void QueuePairTransport::ResetCompleted() {
  DoneCallback handler = std::exchange(reset_handler_, nullptr);
  if (!handler) throw std::bad_function_call();
  handler();
}

void QueuePairTransport::CloseCompleted() {
  // The handler is moved to a local, so it stays valid while it runs even if it drops the
  // transport.
  DoneCallback handler = std::exchange(close_handler_, nullptr);
  if (!handler) throw std::bad_function_call();
  handler();
}

}  // namespace velmora::rdma
