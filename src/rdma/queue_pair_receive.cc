// QueuePair: work completions, received packets, routing, errors.
#include <endian.h>

#include <google/protobuf/arena.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "net/response_header.h"
#include "pbrpc/RPC.pb.h"
#include "rdma/queue_pair.h"
#include "rdma/receive_message_context.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

using ReceiveOperation = QueuePairGeneration::Operation;

std::string HexStatus(int status) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", status);
  return text;
}

}  // namespace

// imm_data holds a value only when the flag is set. Zero already means a keep-alive, so a missing
// value is passed as kNoImmediateData and not as 0. The value is widened as it arrived, in network
// byte order.
void QueuePair::HandleWorkCompletion(const ibv_wc& completion) {
  const bool with_immediate = (completion.wc_flags & IBV_WC_WITH_IMM) != 0;
  HandleMessageCompletion(completion.wr_id, completion.status, completion.opcode,
                          with_immediate ? static_cast<int64_t>(completion.imm_data)
                                         : kNoImmediateData,
                          completion.byte_len);
}

// Picks the handler by the type packed into wr_id, not by the opcode: verbs leave the opcode of a
// failed completion undefined, so it is checked only on success.
void QueuePair::HandleMessageCompletion(uint64_t wr_id, ibv_wc_status status, ibv_wc_opcode opcode,
                                        int64_t immediate_data, uint32_t byte_count) {
  const WorkRequestId id(wr_id);
  const bool success = status == IBV_WC_SUCCESS;
  switch (id.GetType()) {
    case WorkRequestId::Type::UNINITIALIZED:
      LOG(EMERGENCY) << Prefix() << ": Completed work request of uninitialized type";
      return;
    case WorkRequestId::Type::SEND_MESSAGE_WITHOUT_RDMA:
      CHECK(!success || opcode == IBV_WC_SEND) << WcOpcodeName(opcode);
      HandleMessageSendCompletion(id, status);
      return;
    // The end of this send does not finish a message with RDMA parts: its context is reported and
    // deleted when the peer's ACK arrives in HandleSuccessfulReceiveCompletion.
    case WorkRequestId::Type::SEND_MESSAGE_WITH_RDMA:
    case WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE:
      CHECK(!success || opcode == IBV_WC_SEND) << WcOpcodeName(opcode);
      HandleControlSendCompletion(id, status);
      return;
    case WorkRequestId::Type::SERVER_RECEIVE:
      CHECK(!success || opcode == IBV_WC_RECV) << WcOpcodeName(opcode);
      HandleServerReceiveCompletion(id, status, immediate_data, byte_count);
      return;
    case WorkRequestId::Type::CLIENT_RECEIVE:
      CHECK(!success || opcode == IBV_WC_RECV) << WcOpcodeName(opcode);
      HandleClientReceiveCompletion(id, status, immediate_data, byte_count);
      return;
    case WorkRequestId::Type::RDMA_DATA_READ:
    case WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ:
      CHECK(!success || opcode == IBV_WC_RDMA_READ) << WcOpcodeName(opcode);
      HandleRdmaReadCompletion(id, status);
      return;
  }
}

void QueuePair::HandleClientReceiveCompletion(WorkRequestId id, ibv_wc_status status,
                                              int64_t immediate_data, uint32_t byte_count) {
  CHECK(!IsServer());
  ClientReceiveBuffer* slot = id.GetClientReceiveBuffer();
  QueuePairGeneration* generation = slot->generation;
  const BufferView view = slot->view;
  const int64_t generation_id = generation->generation_id();
  if (status != IBV_WC_SUCCESS) {
    HandleError(id, status, generation_id);
  } else {
    HandleSuccessfulReceiveCompletion(view, immediate_data, byte_count, generation_id);
  }
  // A failed receive means the queue pair is in ERR, where a new receive
  // would only flush again at once: a loop of flushes for as long as the
  // transport has not reset.
  if (status == IBV_WC_SUCCESS) {
    // The lock is taken only after the packet has been handled, because handling can reach the
    // transport, which may reset the queue pair. The state is therefore tested afresh here.
    ReaderLock lock(&mutex_);
    if (state_ == State::CONNECTED && !PostClientReceive(slot)) {
      LOG(WARNING) << Prefix() << ": Could not fill up receive " << ToStringLocked();
    }
  }
  // Dropped last: the registration keeps this receive counted in its generation through the
  // handling and the new post.
  generation->UnregisterOwning(ReceiveOperation::RECEIVE_VERB);
}

void QueuePair::HandleServerReceiveCompletion(WorkRequestId id, ibv_wc_status status,
                                              int64_t immediate_data, uint32_t byte_count) {
  CHECK(IsServer());
  BufferView* buffer = id.GetServerReceiveBuffer();
  if (status != IBV_WC_SUCCESS) {
    HandleError(id, status, 0);
  } else {
    HandleSuccessfulReceiveCompletion(*buffer, immediate_data, byte_count, 0);
  }
  // Both steps run for failed receives too, so a flushed buffer also goes back to the limiter,
  // emptied of its view first.
  buffer->Clear();
  request_limiter_->ConsumeReceivedBuffer(buffer);
}

// Only logs and reports; it does not stop the caller, so a call must be followed by a return
// before the bad packet is used further.
void QueuePair::PeerFault(const std::string& text, int64_t generation_id) {
  LOG(ERROR) << Prefix() << ": " << text << ", closing connection";
  ReportConnectionError(text, generation_id);
}

void QueuePair::ReportPeerFault(const std::string& text, int64_t generation_id) {
  PeerFault(text, generation_id);
}

// Sorts a packet by its immediate data first and its header second. Zero is a keep-alive; an ACK
// id ends one of this side's own messages; any other id, or none, means that a message follows. A
// message without RDMA parts must carry no immediate data, and one with RDMA parts must carry the
// id under which it is to be acknowledged. A mismatch is a fault that is reported as a connection
// error.
void QueuePair::HandleSuccessfulReceiveCompletion(const BufferView& view, int64_t immediate_data,
                                                  uint32_t byte_count, int64_t generation_id) {
  if (immediate_data == 0) {
    metrics_.keep_alive_received.Increment();
    if (IsServer()) {
      PeerFault("Received keep-alive as server", generation_id);
      return;
    }
    transport_->HandleReceivedMessage(rpc::TransportInterface::NO_ERROR, std::string(),
                                      BufferView(), BufferView(), BufferView(), generation_id,
                                      kNoResponseNumber);
    return;
  }
  if (immediate_data != kNoImmediateData) {
    const AckID ack_id = AckID::FromImmediateData(static_cast<uint32_t>(immediate_data));
    if (ack_id.IsAck()) {
      if (byte_count != 0) {
        PeerFault("Received ACK packet with " + std::to_string(byte_count) + " bytes",
                  generation_id);
        return;
      }
      if (!SendingMultiPartMessageRegistry::InRange(ack_id)) {
        PeerFault("Received ACK packet for ID " + std::to_string(ack_id.GetId()) +
                      " outside the range of ACK ids",
                  generation_id);
        return;
      }
      SendMessageContext* context = registry_.Remove(ack_id);
      // An id in range with no message behind it, such as a repeated ACK, is logged and dropped;
      // no connection error is reported.
      if (context == nullptr) {
        LOG(ERROR) << Prefix() << ": received ACK packet for " << "invalid ID " << ack_id.GetId();
        return;
      }
      // Fetched before the context is deleted, because the generation is still needed afterwards.
      // The ACK slot is released last, when Remove has already taken the id out of the registry.
      QueuePairGeneration* generation = context->GetQueuePairGeneration();
      context->ReportSuccess(generation->generation_id());
      delete context;
      generation->UnregisterNonOwning(ReceiveOperation::SEND_WITH_RDMA);
      ReleaseAckIdSlot();
      return;
    }
  }
  // The size test must come first: it keeps IsValid from being given a length past the end of the
  // buffer.
  if (byte_count > view.size() || !MessageFormat::IsValid(view.get(), byte_count)) {
    // The dump is cut to what the buffer holds, so a claimed 5000 bytes in a 4096-byte view shows
    // 4096, and a header is printed only when all of it is there.
    const int64_t shown = std::min<int64_t>(byte_count, view.size());
    LOG(ERROR) << Prefix() << ": Packet too short "
               << (shown >= kPacketHeaderSize
                       ? PacketHeader(view.get())->ToString(shown)
                       : std::string("(no header)"))
               << " length=" << byte_count;
    ReportConnectionError("Packet too short qp=" + std::to_string(GetQpNum()), generation_id);
    return;
  }
  // Reached only by packets that passed the format test, so keep-alives, ACKs and rejected packets
  // add nothing to bytes_rx.
  metrics_.bytes_rx.IncrementBy(byte_count);
  // From here on the view ends at the received bytes, so cutting the message works on those and
  // not on the rest of the buffer.
  const BufferView packet = view.CreateView(Range(0, byte_count));
  const MessageFormat& header = *PacketHeader(packet.get());
  if (header.num_rdma_parts == 0) {
    if (immediate_data != kNoImmediateData) {
      PeerFault("Messages without RDMA are not acknowledged by ACK, but got something in "
                "immediate_data: " +
                    std::to_string(be32toh(static_cast<uint32_t>(immediate_data))),
                generation_id);
      return;
    }
    HandleDirectOnlyMessage(packet, byte_count, generation_id);
    return;
  }
  if (immediate_data == kNoImmediateData) {
    PeerFault("Messages with RDMA parts need to be acknowledged with an ACK ID given in "
              "immediate data",
              generation_id);
    return;
  }
  HandleMultiPartMessage(AckID::FromImmediateData(static_cast<uint32_t>(immediate_data)), packet,
                         byte_count, generation_id);
}

void QueuePair::HandleDirectOnlyMessage(const BufferView& packet, uint32_t byte_count,
                                        int64_t generation_id) {
  const MessageFormat& header = *PacketHeader(packet.get());
  BufferView header_view;
  BufferView message_view;
  BufferView data_view;
  std::string error;
  if (!ReceiveMessageContext::CutBufferList({packet, BufferView()}, header.packet_id, &header_view,
                                            &message_view, &data_view, &error)) {
    PeerFault("Received bytes " + std::to_string(byte_count) + " in packet " +
                  header.ToString(packet.size()) + ": " + error,
              generation_id);
    return;
  }
  DispatchMessage(header.packet_id, std::move(header_view), std::move(message_view),
                  std::move(data_view), generation_id, header.response_number);
}

// Frees the flag that HandleMultiPartMessage claimed for this id. The index is the id minus
// ID_RANGE_OFFSET, so an id of the offset plus 3 uses element 3, and an id outside the range is
// ignored rather than indexed. The release store pairs with the acquiring exchange there, so the
// next user of the id sees what was done before.
void QueuePair::ReleaseIncomingAckId(AckID ack) {
  if (SendingMultiPartMessageRegistry::InRange(ack)) {
    incoming_ack_ids_[ack.GetId() - SendingMultiPartMessageRegistry::ID_RANGE_OFFSET].store(
        false, std::memory_order_release);
  }
}

void QueuePair::HandleMultiPartMessage(AckID ack_id, const BufferView& packet,
                                       uint32_t /*byte_count*/, int64_t generation_id) {
  std::string fault;
  ReceiveMessageContext* context = nullptr;
  {
    ReaderLock lock(&mutex_);
    if (state_ != State::CONNECTED) return;  // the peer fails it with its generation
    // A client packet of another generation belongs to a connection that has since been reset and
    // is dropped without a fault. The server passes 0 as its generation and is not tested.
    if (!IsServer() && generation_id != generation_.generation_id()) return;
    // The peer's registry hands out 16 ids, each to one message at a time:
    // anything else would make this side read without bound.
    if (!SendingMultiPartMessageRegistry::InRange(ack_id)) {
      fault = "Message with RDMA parts under ACK id " + std::to_string(ack_id.GetId()) +
              " outside the range of ACK ids";
    } else {
      std::atomic<bool>& in_use =
          incoming_ack_ids_[ack_id.GetId() - SendingMultiPartMessageRegistry::ID_RANGE_OFFSET];
      // The exchange tests and claims in one step: of two messages under one id, the first gets
      // false and goes on, the second gets true and becomes a fault.
      if (in_use.exchange(true, std::memory_order_acq_rel)) {
        fault = "Message with RDMA parts under ACK id " + std::to_string(ack_id.GetId()) +
                ", which a message being read already uses";
      } else {
        context = ReceiveMessageContext::Create(&generation_, ack_id, packet, &fault);
        // Without a context nothing would later release the id, so the claim is undone here.
        if (context == nullptr) in_use.store(false, std::memory_order_release);
      }
    }
  }
  // Outside the lock: a connection error reaches the transport, which may
  // reset the queue pair at once.
  if (context == nullptr) {
    PeerFault(fault, generation_id);
    return;
  }
  context->PostReads([this](RdmaReadRequest& read) { return QueueRdmaRead(read); });
}

void QueuePair::HandleExtendedMultiPartTable(ReceiveMessageContext* context) {
  // The context is an owner of the generation: no drain can end under it,
  // and reads posted into a queue pair in ERR are flushed.
  context->HandleExtendedPartsTable(state() == State::CONNECTED,
                                    [this](RdmaReadRequest& read) { return QueueRdmaRead(read); });
}

// Without FIFO the message is routed at once. With FIFO it goes to the sorter under its packet id,
// and the closure holds a share of the queue pair, which therefore lives at least as long as the
// closure does.
void QueuePair::DispatchMessage(uint32_t packet_id, BufferView header, BufferView message,
                                BufferView data, int64_t generation_id, uint32_t response_number) {
  if (!is_fifo_) {
    RouteMessage(std::move(header), std::move(message), std::move(data), generation_id,
                 static_cast<int32_t>(response_number));
    return;
  }
  message_sorter_.AddWrappingId(
      packet_id, [self = shared_from_this(), header = std::move(header),
                  message = std::move(message), data = std::move(data), generation_id,
                  response_number]() mutable {
        self->RouteMessage(std::move(header), std::move(message), std::move(data), generation_id,
                           static_cast<int32_t>(response_number));
      });
}

void QueuePair::RouteMessage(BufferView header, BufferView message, BufferView data,
                             int64_t generation_id, int32_t response_number) {
  // The header goes into an arena whose first block is on the stack: no
  // heap allocation for a usual header.
  alignas(16) std::array<char, 256> first_block;
  google::protobuf::ArenaOptions options;
  options.start_block_size = 256;
  options.max_block_size = 8192;
  options.initial_block = first_block.data();
  options.initial_block_size = first_block.size();
  // Declared after first_block, so it is destroyed before the memory it uses; rpc_header lives in
  // it and needs no delete.
  google::protobuf::Arena arena(options);
  auto* rpc_header = google::protobuf::Arena::CreateMessage<pbrpc::RPCHeader>(&arena);
  std::string error;
  if (rpc::ParseResponseHeader(header, message, connection_name_, rpc_header, &error) != 0) {
    LOG(ERROR) << Prefix() << ": Could not parse header of received message, closing connection: "
               << error << " (" << header.size() << "," << message.size() << "," << data.size()
               << ")" << ", data: " << HexDump(header);
    ReportConnectionError("Could not parse RPC header", generation_id);
    return;
  }
  if (rpc_header->message_type() != pbrpc::RPC_REQUEST) {
    if (IsServer()) {
      PeerFault("Received response as server", generation_id);
      return;
    }
    // The number crossed the wire unsigned and was cast to int32_t, so 0xFFFFFFFF arrives here as
    // -1 and counts as missing.
    if (response_number < 0) {
      PeerFault("Received response without response number", generation_id);
      return;
    }
    transport_->HandleReceivedMessage(rpc::TransportInterface::NO_ERROR, std::string(),
                                      std::move(header), std::move(message), std::move(data),
                                      generation_id, response_number);
    return;
  }
  if (!IsServer()) {
    PeerFault("Received request as client", generation_id);
    return;
  }
  if (!rpc_header->has_request_header()) {
    PeerFault("Received request without request header", generation_id);
    return;
  }
  if (response_number != kNoResponseNumber) {
    PeerFault("Received request with response number " + std::to_string(response_number),
              generation_id);
    return;
  }
  const auto& request = rpc_header->request_header();
  // Computed in its own statement because data is moved away in the next one. With 5000 bytes of
  // data and an estimated response of 3000 bytes, the request counts for 8000.
  const int64_t request_size = data.size() + request.estimated_response_data_size_bytes();
  server_->RouteRequest(shared_from_this(), std::move(header), std::move(message), std::move(data),
                        request_size, request.has_shard_id(),
                        request.has_shard_id() ? request.shard_id() : 0);
}

// An exceeded retry counter and an unexpected status are counted, logged and reported as
// connection errors. A flush is only counted, because it is the consequence of a queue pair
// already in ERR and not a new error.
void QueuePair::HandleError(WorkRequestId id, ibv_wc_status status, int64_t generation_id) {
  std::string text;
  if (status == IBV_WC_RETRY_EXC_ERR) {
    // A keep-alive that got no answer puts the queue pair into the error state, with no count, log
    // line or transport call from here.
    if (id.IsKeepAlive()) {
      SetToErrorState();
      return;
    }
    LOG(WARNING) << Prefix() << ": Transport Retry Counter Exceeded" << " ("
                 << rdma_no_answer_retries.Get() << " retries)" << " for wr_id=" << id.ToString()
                 << ", closing queue pair " << ToString();
    metrics_.closed_connection_transport_retry_counter_errors.Increment();
    text = FormatCompletionError(id, status);
  } else if (status == IBV_WC_WR_FLUSH_ERR) {
    metrics_.flushed_errors.Increment();
    return;
  } else {
    CHECK(status != IBV_WC_SUCCESS);
    metrics_.closed_connection_unknown_error.Increment();
    LOG(ERROR) << Prefix() << ": unexpected completion on" << " wr_id=" << id.ToString()
               << " with status 0x" << HexStatus(status) << " ("
               << IbVerbs::Get()->ibv_wc_status_str(status) << ")" << " for " << ToString();
    text = FormatCompletionError(id, status);
  }
  ReportConnectionError(text, generation_id);
}

// Ends the connection in the way of this side's role. A server puts its queue pair into the error
// state and uses neither argument. A client leaves the decision to the transport, handing it the
// text and the generation, and does nothing when there is no transport.
void QueuePair::ReportConnectionError(const std::string& text, int64_t generation_id) {
  if (IsServer()) {
    SetToErrorState();
    return;
  }
  if (transport_ == nullptr) return;
  transport_->HandleReceivedMessage(rpc::TransportInterface::CONNECTION_FAILED, text, BufferView(),
                                    BufferView(), BufferView(), generation_id, kNoResponseNumber);
}

}  // namespace velmora::rdma
