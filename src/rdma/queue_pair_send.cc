// QueuePair: sending messages, ACKs and keep-alives, RDMA reads, client
// receives, and the completions of sends and reads.
#include <cerrno>
#include <utility>

#include "base/text.h"
#include "net/global_buffer_pool.h"
#include "rdma/memory_keys.h"
#include "rdma/queue_pair.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

// One second in nanoseconds. The comparison is strict, so a server idle for exactly one second
// does not send yet.
constexpr int64_t kKeepAliveIdleNs = 1'000'000'000;

using Operation = QueuePairGeneration::Operation;

}  // namespace

void QueuePair::SendMessage(std::vector<BufferView> message_buffers, uint32_t call_id,
                            int32_t response_number,
                            rpc::TransportInterface::SendCallback callback) {
  // fetch_add gives concurrent senders distinct ids without a lock. Id 0 is left out: after
  // 4294967295 the counter yields 0, and the second draw gives 1.
  uint32_t packet_id = latest_packet_id_.fetch_add(1, std::memory_order_acq_rel);
  if (packet_id == 0) packet_id = latest_packet_id_.fetch_add(1, std::memory_order_acq_rel);
  auto context = std::make_unique<SendMessageContext>(
      packet_id, call_id, verbs_context_->id(), static_cast<uint32_t>(response_number),
      std::move(callback), std::move(message_buffers));
  // Both refusals in this method happen before a slot is taken or an operation is registered, so
  // reporting the failure is all there is to undo.
  if (context->layout_failure() != nullptr) {
    LOG(ERROR) << Prefix() << ": cannot send packet id=" << packet_id << ": "
               << context->layout_failure();
    context->ReportFailure(context->layout_failure(), generation_.generation_id());
    return;
  }
  // The parts need to be registered with the protection domain before the message goes out, as the
  // peer may start to read them as soon as it has the message.
  if (!context->GrantRemoteRead(verbs_context_->pd())) {
    LOG(ERROR) << Prefix() << ": cannot grant remote read of packet id=" << packet_id << ": "
               << ErrnoToString(errno);
    context->ReportFailure("Could not register RDMA parts for remote read",
                           generation_.generation_id());
    return;
  }
  // Counts messages accepted for sending, including those that are later cancelled or fail to
  // post.
  metrics_.CountSentMessage(*context);
  EnqueueMessage(std::move(context));
}

void QueuePair::EnqueueMessage(std::unique_ptr<SendMessageContext> context) {
  // A message with RDMA parts passes two limits, first an ACK id and then a send slot; any other
  // message needs just the send slot. Either queue may hold it back until a slot is released.
  if (context->HasRdmaParts()) {
    ack_id_queue_.Post(std::move(context),
                       [this](std::unique_ptr<SendMessageContext>& waiting, bool) {
                         send_verb_queue_.Post(SendVerbBacklogEntry{std::move(waiting), AckID(), 0},
                                               [this](SendVerbBacklogEntry& entry, bool) {
                                                 return RunSendEntry(entry);
                                               });
                         // The ACK-id slot stays taken until the ACK or the
                         // message's failure.
                         return true;
                       });
    return;
  }
  send_verb_queue_.Post(SendVerbBacklogEntry{std::move(context), AckID(), 0},
                        [this](SendVerbBacklogEntry& entry, bool) { return RunSendEntry(entry); });
}

// Tells whether the send slot stays in use. True means a work request was posted and its
// completion will release the slot; false means nothing was posted and the queue may reuse the
// slot at once. An entry without a message is an ACK.
bool QueuePair::RunSendEntry(SendVerbBacklogEntry& entry) {
  if (entry.message != nullptr) return PostMessage(std::move(entry.message));
  return PostAck(entry.ack, entry.generation_id);
}

// Hands the freed slot to the next backlogged message or ACK, which is run exactly as if it had
// been posted directly.
void QueuePair::ReleaseSendSlot() {
  send_verb_queue_.Release([this](SendVerbBacklogEntry& entry, bool) { return RunSendEntry(entry); });
}

void QueuePair::ReleaseReadSlot() {
  rdma_read_queue_.Release(
      [this](RdmaReadRequest& read, bool backlogged) { return PostRdmaRead(read, backlogged); });
}

void QueuePair::ReleaseAckIdSlot() {
  // The freed ACK-id slot passes to the next waiting message. Returning true keeps it taken while
  // that message moves on to the send queue, where it may have to wait again.
  ack_id_queue_.Release([this](std::unique_ptr<SendMessageContext>& waiting, bool) {
    send_verb_queue_.Post(SendVerbBacklogEntry{std::move(waiting), AckID(), 0},
                          [this](SendVerbBacklogEntry& entry, bool) { return RunSendEntry(entry); });
    return true;
  });
}

// Owns the message until the post succeeds. After that HandleMessageSendCompletion takes it back
// from the work request id and deletes it, so the message must not be touched here any more.
bool QueuePair::PostMessage(std::unique_ptr<SendMessageContext> context) {
  // Starts at -1 so that the check below catches a failing path that forgot to set the generation.
  int64_t failed_generation_id = -1;
  if (PostMessageInternal(context.get(), &failed_generation_id)) {
    context.release();  // the posted work request owns it now
    return true;
  }
  CHECK(failed_generation_id >= 0);
  context->ReportFailure("Could not post send", failed_generation_id);
  // Read before the message is destroyed. The ACK-id slot is released after that, which may start
  // the next waiting message.
  const bool rdma = context->HasRdmaParts();
  context.reset();
  if (rdma) ReleaseAckIdSlot();
  // The send slot: released by the caller's loop.
  return false;
}

// Sorts post errors into two cases. ENOMEM means more work requests than the queue has room for,
// which the slot limits should rule out, so it is fatal. Any other error is accepted only when the
// queue pair is in ERR.
void QueuePair::CheckPostFailure(int error, const char* what) const {
  CHECK(error != ENOMEM) << Prefix() << ": Unexpected " << what << " queue full " << ToString();
  CHECK(GetQueuePairState() == IBV_QPS_ERR) << ToString();
}

bool QueuePair::PostMessageInternal(SendMessageContext* context, int64_t* failed_generation_id) {
  const bool rdma = context->HasRdmaParts();
  // The id carries the message's address and its kind, which is how the completion finds its way
  // back to the message.
  WorkRequestId id = rdma ? WorkRequestId::ForMessageWithRdma(context)
                          : WorkRequestId::ForMessageWithoutRdma(context);
  ibv_send_wr wr{};
  wr.wr_id = id.GetValue();
  wr.sg_list = const_cast<ibv_sge*>(context->GetScatterGatherList());
  wr.num_sge = context->GetScatterGatherListSize();
  wr.opcode = IBV_WR_SEND;
  // Every send asks for a completion, because only the completion gives back the send slot and the
  // registered operation.
  wr.send_flags = IBV_SEND_SIGNALED;
  if (context->IsInline()) {
    // Inline data is copied into the work request during ibv_post_send, so the device does not
    // read the buffers later.
    wr.send_flags |= IBV_SEND_INLINE;
    metrics_.inline_messages.Increment();
  }
  // Held from the state check to the end of the post, so the state cannot change in between. As a
  // reader lock it still lets several threads post at the same time.
  ReaderLock lock(&mutex_);
  if (state_ != State::CONNECTED) {
    *failed_generation_id = generation_.generation_id();
    return false;
  }
  // Set before the post, since the completion reads the generation from the message and may run
  // before ibv_post_send has returned.
  context->SetQueuePairGeneration(&generation_);
  AckID ack_id;
  if (rdma) {
    // The message must be in the registry before it is posted, because the peer's ACK may arrive
    // at once and is matched by this id, which travels as the immediate data.
    ack_id = registry_.Insert(context);
    context->SetAckID(ack_id);
    wr.opcode = IBV_WR_SEND_WITH_IMM;
    wr.imm_data = ack_id.ToImmediateData();
    generation_.RegisterNonOwning(Operation::SEND_WITH_RDMA);
  }
  // Counted before the post, so that a fast completion never unregisters an operation that was not
  // yet registered. A message with RDMA parts is counted twice: once for the send and once for the
  // wait for its ACK.
  generation_.RegisterOwning(Operation::SEND_VERB);
  CHECK(wr.num_sge <= kMaxSendScatterGatherElements);
  const uint32_t packet_id = context->GetPacketId();
  ibv_send_wr* bad = nullptr;
  const int result = ibv_post_send(qp_, &wr, &bad);
  if (result == 0) return true;
  CHECK(result != ENOMEM) << Prefix() << ": Unexpected send queue full ";
  CHECK(GetQueuePairState() == IBV_QPS_ERR) << ToStringLocked();
  LOG(ERROR) << Prefix() << ": " << "Could not post send WR (message): " << ErrnoToString(result)
             << " " << ToStringLocked() << " " << "when sending packet id=" << packet_id;
  if (rdma) {
    // Out of the registry first: the unregistration may end the drain.
    SendMessageContext* removed = registry_.Remove(ack_id);
    CHECK(removed == context);
    generation_.UnregisterNonOwning(Operation::SEND_WITH_RDMA);
  }
  *failed_generation_id = generation_.generation_id();
  // Comes last, since the generation may end with this count. Its id was stored for the caller
  // while the count still held it.
  generation_.UnregisterOwning(Operation::SEND_VERB);
  return false;
}

void QueuePair::SendKeepAliveIfIdle(int64_t now_ns) {
  // A client never sends keep-alives: its server would take one for a
  // broken protocol.
  if (!IsServer()) return;
  if (now_ns - last_send_completion_ns_.load(std::memory_order_acquire) <= kKeepAliveIdleNs) return;
  // A keep-alive is not worth waiting for: it is dropped when no slot is free. It has its own
  // callback because RunSendEntry would take the empty entry for an ACK.
  send_verb_queue_.PostOrDrop(SendVerbBacklogEntry{},
                              [this](SendVerbBacklogEntry&, bool) { return PostKeepAlive(); });
}

bool QueuePair::PostKeepAlive() {
  ReaderLock lock(&mutex_);
  if (state_ != State::CONNECTED) return false;
  generation_.RegisterOwning(Operation::SEND_VERB);
  ibv_send_wr wr{};
  wr.wr_id = WorkRequestId::ForAckOrKeepAlive(true).GetValue();
  wr.opcode = IBV_WR_SEND_WITH_IMM;
  wr.send_flags = IBV_SEND_SIGNALED;
  // The packet has no payload and immediate data of 0, where PostAck puts the ACK id.
  wr.imm_data = 0;
  ibv_send_wr* bad = nullptr;
  const int result = ibv_post_send(qp_, &wr, &bad);
  if (result == 0) return true;
  CHECK(result != ENOMEM) << Prefix() << ": Unexpected send queue full ";
  CHECK(GetQueuePairState() == IBV_QPS_ERR) << ToStringLocked();
  LOG(ERROR) << Prefix() << ": Could not post send WR (for keep-alive): " << ErrnoToString(result)
             << " " << ToStringLocked();
  generation_.UnregisterOwning(Operation::SEND_VERB);
  return false;
}

void QueuePair::QueueAck(AckID ack, int64_t generation_id) {
  // The id is released on the receiving side before the ACK is queued, because the peer may use it
  // for a new message as soon as the ACK arrives.
  ReleaseIncomingAckId(ack);
  send_verb_queue_.Post(SendVerbBacklogEntry{nullptr, ack, generation_id},
                        [this](SendVerbBacklogEntry& entry, bool) { return RunSendEntry(entry); });
}

bool QueuePair::PostAck(AckID ack, int64_t generation_id_to_ack) {
  ReaderLock lock(&mutex_);
  if (state_ != State::CONNECTED) return false;
  // An ACK may wait in the backlog while the queue pair moves to a new generation. An ACK for
  // generation 3 that runs in generation 4 is dropped; one for generation 5 would be impossible
  // and is fatal.
  if (generation_id_to_ack != generation_.generation_id()) {
    CHECK(generation_.generation_id() > generation_id_to_ack);
    return false;
  }
  generation_.RegisterOwning(Operation::SEND_VERB);
  ibv_send_wr wr{};
  wr.wr_id = WorkRequestId::ForAckOrKeepAlive(false).GetValue();
  wr.opcode = IBV_WR_SEND_WITH_IMM;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.imm_data = ack.ToImmediateData();
  ibv_send_wr* bad = nullptr;
  const int result = ibv_post_send(qp_, &wr, &bad);
  if (result == 0) return true;
  CHECK(result != ENOMEM) << Prefix() << ": Unexpected send queue full ";
  CHECK(GetQueuePairState() == IBV_QPS_ERR) << ToStringLocked();
  LOG(ERROR) << Prefix() << ": Could not post send WR (for ack): " << ErrnoToString(result) << " "
             << ToStringLocked();
  generation_.UnregisterOwning(Operation::SEND_VERB);
  return false;
}

// Hands back the queue's answer, since the caller has to count a read that failed at once, while
// PostRdmaRead counts one that fails from the backlog.
bool QueuePair::QueueRdmaRead(RdmaReadRequest& read) {
  return rdma_read_queue_.Post(
      read, [this](RdmaReadRequest& entry, bool backlogged) { return PostRdmaRead(entry, backlogged); });
}

bool QueuePair::PostRdmaRead(RdmaReadRequest& read, bool backlogged) {
  ibv_send_wr* wr = read.Prepare();
  CHECK(wr->num_sge <= kMaxSendScatterGatherElements);
  ibv_send_wr* bad = nullptr;
  const int result = ibv_post_send(qp_, wr, &bad);
  if (result == 0) return true;
  CHECK(result != ENOMEM) << Prefix() << ": Unexpected rdma queue full ";
  CHECK(GetQueuePairState() == IBV_QPS_ERR) << ToString();
  LOG(ERROR) << Prefix() << ": Could not post RDMA READ WR: " << ErrnoToString(result) << " "
             << ToString();
  // The id tells which kind of read failed and leads to the receiving message it belongs to.
  const WorkRequestId id(wr->wr_id);
  CHECK(id.GetType() == WorkRequestId::Type::RDMA_DATA_READ ||
        id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ);
  // A read posted at once is counted failed by the context that asked for
  // it; one run from the backlog is counted here.
  if (backlogged) {
    id.GetReceiveMessageContext()->RecordReadFailure(
        id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ);
  }
  return false;
}

// Reads state_ and uses ToStringLocked() without taking mutex_, so the caller must hold it.
bool QueuePair::PostClientReceive(ClientReceiveBuffer* slot) {
  CHECK(!IsServer()) << "Server uses RequestLimiter on a SRQ";
  CHECK(state_ == State::CONNECTED);
  BufferView view = GetBufferPool()->AllocateView(kVerbsPacketSize);
  // The local key belongs to one device, so it is looked up by context id. The entry and the work
  // request may live on the stack, as ibv_post_recv reads them only during the call.
  ibv_sge entry{.addr = reinterpret_cast<uint64_t>(view.get()),
                .length = static_cast<uint32_t>(view.size()),
                .lkey = LocalKey(view.buffer(), verbs_context_->id())};
  ibv_recv_wr wr{};
  wr.wr_id = WorkRequestId::ForClientReceive(slot).GetValue();
  wr.sg_list = &entry;
  wr.num_sge = 1;
  generation_.RegisterOwning(Operation::RECEIVE_VERB);
  // The slot owns the buffer before the post, because the device may fill it, and the completion
  // may look for it there, before the call returns.
  slot->view = std::move(view);
  ibv_recv_wr* bad = nullptr;
  const int result = ibv_post_recv(qp_, &wr, &bad);
  if (result == 0) return true;
  CHECK(result != ENOMEM) << "Unexpected receive queue full " << ToStringLocked();
  CHECK(GetQueuePairState() == IBV_QPS_ERR) << ToStringLocked();
  LOG(ERROR) << Prefix() << ": Could not post recv WR: " << ErrnoToString(result) << " "
             << ToStringLocked();
  slot->view.Clear();
  generation_.UnregisterOwning(Operation::RECEIVE_VERB);
  return false;
}

// The slots of ACK ids freed here are given back without running the
// ACK-id backlog: its messages belong to the ended generation too and are
// cancelled with their own text, instead of failing a post.
void QueuePair::CancelGenerationWork(int64_t generation_id) {
  // First the messages already posted and waiting for an ACK. The callback gives back one ACK-id
  // slot for each id removed.
  registry_.RemoveAndFailAll(generation_id, [this] { ack_id_queue_.ReturnSlot(); });
  send_verb_queue_.CancelBacklogged([&](SendVerbBacklogEntry& entry) {
    if (entry.message == nullptr) return;  // an ACK: dropped
    entry.message->ReportFailure("Canceled while in queue for PostSend", generation_id);
    // A message in the send backlog already holds an ACK-id slot if it has RDMA parts, so that
    // slot is returned too. The flag is read before the message is destroyed.
    const bool rdma = entry.message->HasRdmaParts();
    entry.message.reset();
    if (rdma) ack_id_queue_.ReturnSlot();
  });
  rdma_read_queue_.CancelBacklogged([](RdmaReadRequest&) {});
  // These messages are still waiting for an ACK id and hold no slot, so none is returned here.
  ack_id_queue_.CancelBacklogged([&](std::unique_ptr<SendMessageContext>& context) {
    CHECK(context != nullptr);
    context->ReportFailure("Canceled while in queue for ACK ID limit", generation_id);
    context.reset();
  });
}

std::string QueuePair::FormatCompletionError(WorkRequestId id, ibv_wc_status status) const {
  return std::string("Received ") + IbVerbs::Get()->ibv_wc_status_str(status) + " for wr " +
         id.ToString() + " qp=" + std::to_string(GetQpNum());
}

void QueuePair::HandleMessageSendCompletion(WorkRequestId id, ibv_wc_status status) {
  // Takes back the ownership that PostMessage gave away. The generation is fetched at once because
  // it is still needed after the message is destroyed.
  std::unique_ptr<SendMessageContext> context(id.GetSendMessageContext());
  QueuePairGeneration* generation = context->GetQueuePairGeneration();
  const int64_t generation_id = generation->generation_id();
  if (status != IBV_WC_SUCCESS) {
    context->ReportFailure(FormatCompletionError(id, status), generation_id);
    HandleError(id, status, generation_id);
  } else {
    // Restarts the idle time that SendKeepAliveIfIdle measures, so a server with regular traffic
    // sends no keep-alives.
    last_send_completion_ns_.store(GetClock()->SteadyCoarseNowNs(), std::memory_order_release);
    context->ReportSuccess(generation_id);
  }
  // The message goes before its operation is unregistered, so its buffers are no longer held when
  // the generation can end. The slot comes last, as releasing it may post the next entry at once.
  context.reset();
  generation->UnregisterOwning(Operation::SEND_VERB);
  ReleaseSendSlot();
}

void QueuePair::HandleControlSendCompletion(WorkRequestId id, ibv_wc_status status) {
  // ACKs and keep-alives have no message to carry the generation. The current one is right,
  // because the operation registered at the post is still counted and holds it open.
  const int64_t generation_id = generation_.generation_id();
  if (status != IBV_WC_SUCCESS) {
    HandleError(id, status, generation_id);
  } else {
    last_send_completion_ns_.store(GetClock()->SteadyCoarseNowNs(), std::memory_order_release);
  }
  generation_.UnregisterOwning(Operation::SEND_VERB);
  ReleaseSendSlot();
}

void QueuePair::HandleRdmaReadCompletion(WorkRequestId id, ibv_wc_status status) {
  // The device is done with this read, so a backlogged one may be posted before the result is
  // processed.
  ReleaseReadSlot();
  ReceiveMessageContext* context = id.GetReceiveMessageContext();
  const bool table = id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ;
  if (status != IBV_WC_SUCCESS) {
    HandleError(id, status, generation_.generation_id());
    context->RecordReadFailure(table);
  } else if (!table) {
    context->RecordReadSuccess(false);
  } else {
    // A table that has been read is not yet the end of the message: its contents are handled next,
    // while data reads are simply recorded.
    HandleExtendedMultiPartTable(context);
  }
}

}  // namespace velmora::rdma
