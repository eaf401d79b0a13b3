// The fake verbs' queue pairs at work: state transitions, posting, and
// carrying SENDs, RDMA READs and WRITEs between queue pairs of this process,
// with the errors a reliable-connected fabric reports and the fault seams.
#include <algorithm>
#include <cstring>

#include "rdma/fake_verbs_engine.h"
#include "util/logging.h"

namespace velmora::rdma::fake_verbs_internal {

namespace {

// What one transition takes: the attributes it requires (IBV_QP_STATE
// included when the state changes) and those it may take besides.
struct TransitionMasks {
  // The default is a refusal, so a pair of states that MasksOfTransition does not list comes back
  // as not allowed without a case of its own.
  bool allowed = false;
  int required = 0;
  int optional = 0;
};

// The transitions of a reliable-connected queue pair.
TransitionMasks MasksOfTransition(ibv_qp_state from, ibv_qp_state to) {
  // RESET and ERR can be reached from every state, themselves included, and take no attribute but
  // the state.
  if (to == IBV_QPS_RESET || to == IBV_QPS_ERR) return {true, IBV_QP_STATE, 0};
  switch (from) {
    case IBV_QPS_RESET:
      if (to == IBV_QPS_INIT) {
        return {true, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS, 0};
      }
      break;
    case IBV_QPS_INIT:
      if (to == IBV_QPS_INIT) {
        // Staying in INIT requires nothing, so a caller may change just one of these attributes
        // and leave the state out of the mask.
        return {true, 0, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS};
      }
      if (to == IBV_QPS_RTR) {
        return {true,
                IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                    IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER,
                IBV_QP_ALT_PATH | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX};
      }
      break;
    case IBV_QPS_RTR:
      if (to == IBV_QPS_RTS) {
        return {true,
                IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                    IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC,
                IBV_QP_CUR_STATE | IBV_QP_ALT_PATH | IBV_QP_ACCESS_FLAGS | IBV_QP_MIN_RNR_TIMER |
                    IBV_QP_PATH_MIG_STATE};
      }
      break;
    case IBV_QPS_RTS:
      if (to == IBV_QPS_RTS) {
        return {true, 0,
                IBV_QP_STATE | IBV_QP_CUR_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_ALT_PATH |
                    IBV_QP_PATH_MIG_STATE | IBV_QP_MIN_RNR_TIMER};
      }
      break;
    default:
      break;
  }
  // Skipped steps such as RESET to RTR end up here, and ModifyQp turns them into EINVAL.
  return {};
}

// Copies the attributes a mask names.
void ApplyAttributes(const ibv_qp_attr& from, int mask, ibv_qp_attr* to) {
  // Fields the mask does not name keep what an earlier transition stored: access flags given for
  // INIT still hold in RTS unless a later call names them. IBV_QP_CUR_STATE is accepted in some
  // masks but copies nothing.
  if (mask & IBV_QP_STATE) to->qp_state = from.qp_state;
  if (mask & IBV_QP_ACCESS_FLAGS) to->qp_access_flags = from.qp_access_flags;
  if (mask & IBV_QP_PKEY_INDEX) to->pkey_index = from.pkey_index;
  if (mask & IBV_QP_PORT) to->port_num = from.port_num;
  if (mask & IBV_QP_AV) to->ah_attr = from.ah_attr;
  if (mask & IBV_QP_PATH_MTU) to->path_mtu = from.path_mtu;
  if (mask & IBV_QP_TIMEOUT) to->timeout = from.timeout;
  if (mask & IBV_QP_RETRY_CNT) to->retry_cnt = from.retry_cnt;
  if (mask & IBV_QP_RNR_RETRY) to->rnr_retry = from.rnr_retry;
  if (mask & IBV_QP_RQ_PSN) to->rq_psn = from.rq_psn;
  if (mask & IBV_QP_MAX_QP_RD_ATOMIC) to->max_rd_atomic = from.max_rd_atomic;
  if (mask & IBV_QP_ALT_PATH) {
    to->alt_ah_attr = from.alt_ah_attr;
    to->alt_pkey_index = from.alt_pkey_index;
    to->alt_port_num = from.alt_port_num;
    to->alt_timeout = from.alt_timeout;
  }
  if (mask & IBV_QP_MIN_RNR_TIMER) to->min_rnr_timer = from.min_rnr_timer;
  if (mask & IBV_QP_SQ_PSN) to->sq_psn = from.sq_psn;
  if (mask & IBV_QP_MAX_DEST_RD_ATOMIC) to->max_dest_rd_atomic = from.max_dest_rd_atomic;
  if (mask & IBV_QP_PATH_MIG_STATE) to->path_mig_state = from.path_mig_state;
  if (mask & IBV_QP_DEST_QPN) to->dest_qp_num = from.dest_qp_num;
}

// A registration of `domain` that holds [addr, addr + length) and grants
// every flag of `access`, or null.  Zero-length entries need none.
bool CoveredByRegistration(const FakeProtectionDomain* domain, uint64_t addr, uint64_t length,
                           int access) {
  if (length == 0) return true;
  // The search starts at the last registration that begins at or below addr and walks back,
  // because registrations may overlap. With regions [0x1000, 0x1100) and [0x1080, 0x1090), an
  // entry of 0x20 bytes at 0x1090 misses the nearer one but fits the earlier one.
  auto it = domain->registrations.upper_bound(addr);
  while (it != domain->registrations.begin()) {
    --it;
    const FakeMemoryRegion* region = it->second;
    const uint64_t end = it->first + region->mr.length;
    // Comparing length with the room left, end - addr, avoids computing addr + length, which could
    // wrap for a huge address. One registration must hold the whole range; two adjacent ones are
    // not joined.
    if (addr < end && length <= end - addr && (region->access & access) == access) return true;
  }
  return false;
}

// An empty list is covered. An access of 0 asks only that some registration holds each entry,
// which is what reading local memory for a SEND or WRITE needs.
bool EntriesCovered(const FakeProtectionDomain* domain, const std::vector<ibv_sge>& entries,
                    int access) {
  return std::all_of(entries.begin(), entries.end(), [&](const ibv_sge& entry) {
    return CoveredByRegistration(domain, entry.addr, entry.length, access);
  });
}

// The sum is 64 bits wide because each entry's length is a 32-bit value and several together can
// exceed that range.
uint64_t TotalLength(const std::vector<ibv_sge>& entries) {
  uint64_t total = 0;
  for (const ibv_sge& entry : entries) total += entry.length;
  return total;
}

// One contiguous piece of memory to copy from or into.
struct MemorySpan {
  uint8_t* data;
  uint64_t length;
};

// The spans point straight into the memory the entries name, which works because both queue pairs
// live in this process. Nothing is copied or checked here; callers check the registrations first.
std::vector<MemorySpan> SpansOf(const std::vector<ibv_sge>& entries) {
  std::vector<MemorySpan> spans;
  spans.reserve(entries.size());
  for (const ibv_sge& entry : entries) {
    spans.push_back({reinterpret_cast<uint8_t*>(entry.addr), entry.length});
  }
  return spans;
}

// Copies `length` bytes from the spans of `from` into those of `to`, both
// in order; the spans hold at least that many bytes.
void CopySpans(const std::vector<MemorySpan>& from, const std::vector<MemorySpan>& to,
               uint64_t length) {
  size_t from_index = 0, to_index = 0;
  uint64_t from_offset = 0, to_offset = 0;
  while (length > 0) {
    const MemorySpan& source = from[from_index];
    const MemorySpan& target = to[to_index];
    // Each round copies up to the nearest boundary on either side. Sources of 4 and 6 bytes going
    // into targets of 7 and 3 give pieces of 4, 3 and 3.
    const uint64_t piece =
        std::min({length, source.length - from_offset, target.length - to_offset});
    if (piece > 0) std::memcpy(target.data + to_offset, source.data + from_offset, piece);
    length -= piece;
    from_offset += piece;
    to_offset += piece;
    // A zero-length span gives a piece of 0 and is stepped over here or below, so empty entries do
    // not stall the loop. The indexes are not checked against the vectors; the caller's length
    // keeps them in range.
    if (from_offset == source.length) {
      ++from_index;
      from_offset = 0;
    }
    if (to_offset == target.length) {
      ++to_index;
      to_offset = 0;
    }
  }
}

// For an inline request the span points into the request's own buffer, so the PendingSend must
// outlive the result. The const_cast only fits the shared span type: callers use these spans
// solely as the source of a copy.
std::vector<MemorySpan> SourceSpans(const PendingSend& send) {
  if (send.is_inline) {
    return {{const_cast<uint8_t*>(send.inline_data.data()), send.inline_data.size()}};
  }
  return SpansOf(send.entries);
}

uint64_t PayloadLength(const PendingSend& send) {
  return send.is_inline ? send.inline_data.size() : TotalLength(send.entries);
}

// The default covers SEND with and without immediate data, the only other opcodes PostSend lets
// through.
ibv_wc_opcode SendCompletionOpcode(ibv_wr_opcode opcode) {
  switch (opcode) {
    case IBV_WR_RDMA_WRITE:
      return IBV_WC_RDMA_WRITE;
    case IBV_WR_RDMA_READ:
      return IBV_WC_RDMA_READ;
    default:
      return IBV_WC_SEND;
  }
}

}  // namespace

// The whole request is checked before anything changes, so a call that returns EINVAL leaves the
// state and the attributes as they were.
int FakeVerbs::ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
  MutexLock lock(&mutex_);
  FakeQueuePair* queue_pair = QueuePairOf(qp);
  CHECK(attr != nullptr);
  const ibv_qp_state from = qp->state;
  const ibv_qp_state to = (mask & IBV_QP_STATE) ? attr->qp_state : from;
  const TransitionMasks masks = MasksOfTransition(from, to);
  // A call that does not name the state stays in the current one, so the state bit is not demanded
  // of it.
  const int required = masks.required & ~((mask & IBV_QP_STATE) ? 0 : IBV_QP_STATE);
  // Missing and surplus attributes are both refused: INIT to RTR without IBV_QP_DEST_QPN fails,
  // and so does RTR to RTS with IBV_QP_PORT.
  if (!masks.allowed || (mask & required) != required ||
      (mask & ~(masks.required | masks.optional)) != 0) {
    return EINVAL;
  }
  if (to == IBV_QPS_RESET) {
    EnterReset(queue_pair);
  } else if (to == IBV_QPS_ERR) {
    EnterError(queue_pair);
  } else {
    ApplyAttributes(*attr, mask, &queue_pair->attributes);
    // The state is kept twice, in the public structure and in the attributes, and both must change
    // together. ApplyAttributes alone would not do, since it writes only its own copy.
    qp->state = to;
    queue_pair->attributes.qp_state = to;
  }
  // A queue pair that went to ERR or RESET is no peer any more: the SENDs
  // that waited for its receives fail.
  Progress();
  return 0;
}

// Pending work disappears without completions, unlike in EnterError. The fault seams are left as
// they are: a dead queue pair stays dead, and held completions stay held.
void FakeVerbs::EnterReset(FakeQueuePair* queue_pair) {
  // RESET forgets the queues and the attributes; completions of earlier work
  // still in a CQ free nothing of the new epoch.
  queue_pair->sends.clear();
  queue_pair->receives.clear();
  queue_pair->send_slots_used = 0;
  queue_pair->receive_slots_used = 0;
  // Work posted from here on carries the new count. A send posted at epoch 0 and polled after this
  // reset no longer matches epoch 1, so it cannot lower the slot count that was just set to zero.
  ++queue_pair->epoch;
  queue_pair->attributes = ibv_qp_attr{};
  queue_pair->attributes.qp_state = IBV_QPS_RESET;
  queue_pair->qp.state = IBV_QPS_RESET;
  StopWaiting(queue_pair->qp.qp_num);
}

// Peers may be waiting to send to this queue pair, and this method does not wake them. Whoever
// causes the error must run Progress afterwards.
void FakeVerbs::EnterError(FakeQueuePair* queue_pair) {
  queue_pair->qp.state = IBV_QPS_ERR;
  queue_pair->attributes.qp_state = IBV_QPS_ERR;
  StopWaiting(queue_pair->qp.qp_num);
  // Flushed in posting order, each queue on its own CQ.
  FlushSends(queue_pair);
  // Only the queue pair's own receives are flushed. Those of a shared receive queue stay there for
  // the other queue pairs that use it.
  std::deque<PostedReceive> receives;
  receives.swap(queue_pair->receives);
  for (const PostedReceive& receive : receives) {
    CompleteReceive(queue_pair, receive, IBV_WC_WR_FLUSH_ERR, 0, nullptr, 0);
  }
}

void FakeVerbs::Deliver(FakeQueuePair* queue_pair, FakeCompletionQueue* queue,
                        const CompletionEntry& entry) {
  // Everything is held, flushes included, so the order within the queue pair is kept. A held
  // completion still occupies its slot, since nobody can poll it yet.
  if (queue_pair->holding) {
    queue_pair->held.push_back({queue, entry});
    return;
  }
  AppendCompletion(queue, entry);
}

void FakeVerbs::CompleteSend(FakeQueuePair* queue_pair, const PendingSend& send,
                             ibv_wc_status status, uint32_t byte_len) {
  CompletionEntry entry;
  entry.slot = CompletionSlot::kSend;
  entry.epoch = send.epoch;
  // FreeSlot is given only the entry, so the queue pair number, slot and epoch must be filled in
  // before the early return below.
  entry.wc.qp_num = queue_pair->qp.qp_num;
  // Only success can be silent. A failed or flushed request reports a completion even when it was
  // posted unsignaled.
  if (status == IBV_WC_SUCCESS && !send.signaled) {
    // No completion: its slot is free at once.
    FreeSlot(entry);
    return;
  }
  entry.wc.wr_id = send.wr_id;
  entry.wc.status = status;
  entry.wc.opcode = SendCompletionOpcode(send.opcode);
  entry.wc.byte_len = byte_len;
  Deliver(queue_pair, queue_pair->send_queue_cq, entry);
}

// A flushed receive has no message behind it, so EnterError and PostRecv pass a null send and a
// source of 0.
void FakeVerbs::CompleteReceive(FakeQueuePair* queue_pair, const PostedReceive& receive,
                                ibv_wc_status status, uint32_t byte_len, const PendingSend* send,
                                uint32_t source_qp) {
  CompletionEntry entry;
  // Receives of an SRQ freed their slot when they were taken.
  entry.slot = queue_pair->shared_queue == nullptr ? CompletionSlot::kReceive
                                                   : CompletionSlot::kNone;
  entry.epoch = receive.epoch;
  entry.wc.wr_id = receive.wr_id;
  entry.wc.status = status;
  entry.wc.opcode = IBV_WC_RECV;
  entry.wc.byte_len = byte_len;
  entry.wc.qp_num = queue_pair->qp.qp_num;
  entry.wc.src_qp = source_qp;
  if (status == IBV_WC_SUCCESS && send != nullptr && send->with_immediate) {
    entry.wc.wc_flags = IBV_WC_WITH_IMM;
    entry.wc.imm_data = send->immediate_data;
  }
  Deliver(queue_pair, queue_pair->receive_queue_cq, entry);
}

// The peer is looked up by number each time and not remembered, because it may have been destroyed
// or reset since the last request.
FakeQueuePair* FakeVerbs::ReachablePeer(FakeQueuePair* queue_pair) {
  if (queue_pair->dead) return nullptr;
  auto it = queue_pairs_.find(queue_pair->attributes.dest_qp_num);
  if (it == queue_pairs_.end()) return nullptr;
  FakeQueuePair* peer = it->second.get();
  // RTR is enough for the peer, since it only has to receive. The link must also match both ways:
  // if 5 names 7 as its destination, 7 must name 5.
  const bool ready = peer->qp.state == IBV_QPS_RTR || peer->qp.state == IBV_QPS_RTS;
  // A peer connected to another queue pair drops this one's packets.
  if (peer->dead || !ready || peer->attributes.dest_qp_num != queue_pair->qp.qp_num) {
    return nullptr;
  }
  return peer;
}

// Takes one request from the head of the queue to its end. kWaiting means nothing was changed and
// the same head will be tried again; kDone covers failures as well as success.
FakeVerbs::StepResult FakeVerbs::ExecuteHead(FakeQueuePair* queue_pair) {
  const PendingSend& head = queue_pair->sends.front();
  const bool is_send = head.opcode == IBV_WR_SEND || head.opcode == IBV_WR_SEND_WITH_IMM;
  FakeQueuePair* peer = nullptr;
  ibv_wc_status status = IBV_WC_SUCCESS;
  // The order of the checks decides which error is seen. An injected failure comes first and is
  // used up, so it strikes even without a peer; local memory is checked before the peer is looked
  // for.
  if (queue_pair->fail_next_send.has_value()) {
    status = *queue_pair->fail_next_send;
    queue_pair->fail_next_send.reset();
  } else if (!head.is_inline &&
             !EntriesCovered(queue_pair->domain, head.entries,
                             head.opcode == IBV_WR_RDMA_READ ? IBV_ACCESS_LOCAL_WRITE : 0)) {
    status = IBV_WC_LOC_PROT_ERR;
  } else if ((peer = ReachablePeer(queue_pair)) == nullptr) {
    status = IBV_WC_RETRY_EXC_ERR;
  } else if (is_send) {
    const auto& receives = peer->shared_queue != nullptr ? peer->shared_queue->receives
                                                         : peer->receives;
    // The peer is not ready to receive: retried for ever.
    if (receives.empty()) return StepResult::kWaiting;
  }
  // Taken off the queue before it is carried out: an error may flush the
  // queue, even this one's when the queue pair is its own peer.
  PendingSend send = std::move(queue_pair->sends.front());
  queue_pair->sends.pop_front();
  uint32_t byte_len = 0;
  if (status == IBV_WC_SUCCESS) {
    if (is_send) {
      // READ and WRITE skip the wait above and use no posted receive, so only a SEND goes through
      // DeliverSend.
      byte_len = static_cast<uint32_t>(PayloadLength(send));
      status = DeliverSend(queue_pair, peer, send);
    } else {
      status = RemoteAccess(queue_pair, peer, send, &byte_len);
    }
  }
  // The failed request completes before the rest of the queue is flushed. With three queued SENDs
  // and no reachable peer, the CQ gets one IBV_WC_RETRY_EXC_ERR and then two IBV_WC_WR_FLUSH_ERR.
  // The state check skips a second flush when a queue pair is its own peer and DeliverSend already
  // moved it to ERR.
  CompleteSend(queue_pair, send, status, byte_len);
  if (status != IBV_WC_SUCCESS && queue_pair->qp.state != IBV_QPS_ERR) EnterError(queue_pair);
  return StepResult::kDone;
}

ibv_wc_status FakeVerbs::DeliverSend(FakeQueuePair* sender, FakeQueuePair* receiver,
                                     const PendingSend& send) {
  auto& receives = receiver->shared_queue != nullptr ? receiver->shared_queue->receives
                                                     : receiver->receives;
  // ExecuteHead has just seen that this queue is not empty, and the lock is still held, so front()
  // is valid. The receive is used up whether or not the delivery succeeds.
  PostedReceive receive = std::move(receives.front());
  receives.pop_front();
  const uint64_t length = PayloadLength(send);
  const uint32_t source = sender->qp.qp_num;
  ibv_wc_status receiver_status = IBV_WC_SUCCESS;
  ibv_wc_status sender_status = IBV_WC_SUCCESS;
  if (receiver->fail_next_receive.has_value()) {
    receiver_status = *receiver->fail_next_receive;
    receiver->fail_next_receive.reset();
    // One failure gives each side its own status: the receiver learns the cause, the sender only
    // that the remote side failed.
    sender_status = IBV_WC_REM_OP_ERR;
  } else if (!EntriesCovered(receiver->domain, receive.entries, IBV_ACCESS_LOCAL_WRITE)) {
    receiver_status = IBV_WC_LOC_PROT_ERR;
    sender_status = IBV_WC_REM_OP_ERR;
  } else if (length > TotalLength(receive.entries)) {
    receiver_status = IBV_WC_LOC_LEN_ERR;
    sender_status = IBV_WC_REM_INV_REQ_ERR;
  }
  if (receiver_status != IBV_WC_SUCCESS) {
    // The receive already left the queue, so the flush in EnterError would not report it. It is
    // completed here first, ahead of the flushed ones.
    CompleteReceive(receiver, receive, receiver_status, 0, &send, source);
    EnterError(receiver);
    return sender_status;
  }
  CopySpans(SourceSpans(send), SpansOf(receive.entries), length);
  CompleteReceive(receiver, receive, IBV_WC_SUCCESS, static_cast<uint32_t>(length), &send, source);
  return IBV_WC_SUCCESS;
}

// The responder gets no completion and uses no receive; the result is told only to the requester,
// through the returned status and byte_len.
ibv_wc_status FakeVerbs::RemoteAccess(FakeQueuePair* requester, FakeQueuePair* responder,
                                      const PendingSend& request, uint32_t* byte_len) {
  const bool read = request.opcode == IBV_WR_RDMA_READ;
  const unsigned int access = read ? IBV_ACCESS_REMOTE_READ : IBV_ACCESS_REMOTE_WRITE;
  const uint64_t length = PayloadLength(request);
  // The access must be granted twice, by the responder's queue pair and by one registration that
  // holds the whole remote range. A zero-length request needs no registration but still needs the
  // queue pair's flag.
  if ((responder->attributes.qp_access_flags & access) != access ||
      !CoveredByRegistration(responder->domain, request.remote_addr, length, access)) {
    return IBV_WC_REM_ACCESS_ERR;
  }
  const std::vector<MemorySpan> remote = {
      {reinterpret_cast<uint8_t*>(request.remote_addr), length}};
  if (read) {
    CopySpans(remote, SpansOf(request.entries), length);
  } else {
    CopySpans(SourceSpans(request), remote, length);
  }
  *byte_len = static_cast<uint32_t>(length);
  return IBV_WC_SUCCESS;
}

bool FakeVerbs::AdvanceSends(FakeQueuePair* queue_pair) {
  bool progressed = false;
  const uint32_t qp_num = queue_pair->qp.qp_num;
  // The state is read again each round, because a failing request moves the queue pair to ERR and
  // empties the queue.
  while (queue_pair->qp.state == IBV_QPS_RTS && !queue_pair->sends.empty()) {
    if (ExecuteHead(queue_pair) == StepResult::kWaiting) {
      // A sender that is already waiting keeps its place, so trying again without luck does not
      // send it to the back.
      if (std::find(waiting_senders_.begin(), waiting_senders_.end(), qp_num) ==
          waiting_senders_.end()) {
        waiting_senders_.push_back(qp_num);
      }
      return progressed;
    }
    progressed = true;
  }
  // The queue has run dry or the state has changed, so an entry left over from an earlier wait is
  // removed.
  StopWaiting(qp_num);
  return progressed;
}

void FakeVerbs::Progress() {
  bool progressed = true;
  // One failure can free a chain: if A waits for B and C waits for A, an error on B fails A, and
  // that in turn fails C, perhaps only in the next pass. The loop ends because each further pass
  // needs a completed request and none are added here.
  while (progressed) {
    progressed = false;
    // A copy: advancing one queue pair may start or end the wait of others.
    const std::vector<uint32_t> waiting = waiting_senders_;
    // Senders are tried longest wait first, and each runs until it must wait again. If two of them
    // share a receive queue holding two receives, the first can take both.
    for (uint32_t qp_num : waiting) {
      auto it = queue_pairs_.find(qp_num);
      if (it != queue_pairs_.end() && AdvanceSends(it->second.get())) progressed = true;
    }
  }
}

// The seam fires once and refuses the whole list, so both callers point bad_wr at the first
// request and return. Progress runs here because they return without reaching their own call.
int FakeVerbs::TakeFailedPost(FakeQueuePair* queue_pair) {
  const int error_number = queue_pair->fail_next_post;
  if (error_number == 0) return 0;
  queue_pair->fail_next_post = 0;
  if (queue_pair->qp.state != IBV_QPS_ERR) EnterError(queue_pair);
  Progress();
  return error_number;
}

// Does nothing when the number is not waiting, and keeps the order of the others, on which
// Progress relies.
void FakeVerbs::StopWaiting(uint32_t qp_num) {
  waiting_senders_.erase(std::remove(waiting_senders_.begin(), waiting_senders_.end(), qp_num),
                         waiting_senders_.end());
}

void FakeVerbs::FlushSends(FakeQueuePair* queue_pair) {
  std::deque<PendingSend> sends;
  sends.swap(queue_pair->sends);
  for (const PendingSend& send : sends) CompleteSend(queue_pair, send, IBV_WC_WR_FLUSH_ERR, 0);
}

// A list is taken request by request. Those before the first bad one stay posted and are carried
// out, although the call returns an error.
int FakeVerbs::PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
  MutexLock lock(&mutex_);
  FakeQueuePair* queue_pair = QueuePairOf(qp);
  CHECK(bad_wr != nullptr);
  int result = TakeFailedPost(queue_pair);
  if (result != 0) {
    *bad_wr = wr;
    return result;
  }
  const ibv_qp_cap& cap = queue_pair->init_attr.cap;
  for (ibv_send_wr* request = wr; request != nullptr; request = request->next) {
    const bool is_send = request->opcode == IBV_WR_SEND || request->opcode == IBV_WR_SEND_WITH_IMM;
    const bool is_inline = (request->send_flags & IBV_SEND_INLINE) != 0;
    // Posting in ERR is accepted, and the request is flushed below; in states before RTS it is
    // refused.
    if (qp->state != IBV_QPS_RTS && qp->state != IBV_QPS_ERR) {
      result = EINVAL;
    } else if (!is_send && request->opcode != IBV_WR_RDMA_WRITE &&
               request->opcode != IBV_WR_RDMA_READ) {
      result = EINVAL;
    } else if (request->num_sge < 0 || static_cast<uint32_t>(request->num_sge) > cap.max_send_sge ||
               (request->num_sge > 0 && request->sg_list == nullptr)) {
      result = EINVAL;
    } else if (is_inline && request->opcode == IBV_WR_RDMA_READ) {
      // Slots are given back when completions are polled, not when the work is done. With
      // max_send_wr at 4 and 3 slots in use, a list of two posts the first, fails the second with
      // ENOMEM and points bad_wr at the second.
      result = EINVAL;
    } else if (queue_pair->send_slots_used >= cap.max_send_wr) {
      result = ENOMEM;
    }
    PendingSend send;
    if (result == 0) {
      send.wr_id = request->wr_id;
      send.opcode = request->opcode;
      send.signaled = (request->send_flags & IBV_SEND_SIGNALED) != 0 ||
                      queue_pair->init_attr.sq_sig_all != 0;
      send.with_immediate = request->opcode == IBV_WR_SEND_WITH_IMM;
      send.immediate_data = request->imm_data;
      send.remote_addr = request->wr.rdma.remote_addr;
      // Only addresses and lengths are copied. For a request that is not inline the memory is read
      // when the SEND or WRITE is carried out, so it must stay unchanged until then.
      send.entries.assign(request->sg_list, request->sg_list + request->num_sge);
      send.is_inline = is_inline;
      send.epoch = queue_pair->epoch;
      if (is_inline) {
        // The request's memory may be reused as soon as the post returns.
        if (TotalLength(send.entries) > cap.max_inline_data) result = EINVAL;
        for (const ibv_sge& entry : send.entries) {
          if (result != 0) break;
          const uint8_t* data = reinterpret_cast<const uint8_t*>(entry.addr);
          send.inline_data.insert(send.inline_data.end(), data, data + entry.length);
        }
      }
    }
    if (result != 0) {
      *bad_wr = request;
      break;
    }
    ++queue_pair->send_slots_used;
    queue_pair->sends.push_back(std::move(send));
  }
  // AdvanceSends runs requests only in RTS, so in ERR the new ones must be flushed here or they
  // would never complete.
  if (qp->state == IBV_QPS_ERR) {
    FlushSends(queue_pair);
  } else {
    AdvanceSends(queue_pair);
  }
  // What it sent may have moved its peer to ERR, ending the wait of others.
  Progress();
  return result;
}

int FakeVerbs::PostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  MutexLock lock(&mutex_);
  FakeQueuePair* queue_pair = QueuePairOf(qp);
  CHECK(bad_wr != nullptr);
  int result = TakeFailedPost(queue_pair);
  if (result != 0) {
    *bad_wr = wr;
    return result;
  }
  const ibv_qp_cap& cap = queue_pair->init_attr.cap;
  for (ibv_recv_wr* request = wr; request != nullptr; request = request->next) {
    // Receives may be posted from INIT on, before the queue pair can take messages. A queue pair
    // with a shared receive queue has none of its own to post to.
    if (qp->state == IBV_QPS_RESET || queue_pair->shared_queue != nullptr) {
      result = EINVAL;
    } else if (request->num_sge < 0 || static_cast<uint32_t>(request->num_sge) > cap.max_recv_sge ||
               (request->num_sge > 0 && request->sg_list == nullptr)) {
      result = EINVAL;
    } else if (queue_pair->receive_slots_used >= cap.max_recv_wr) {
      result = ENOMEM;
    }
    if (result != 0) {
      *bad_wr = request;
      break;
    }
    ++queue_pair->receive_slots_used;
    PostedReceive receive{request->wr_id,
                          std::vector<ibv_sge>(request->sg_list, request->sg_list + request->num_sge),
                          queue_pair->epoch};
    // In ERR the receive completes at once but still counts against its slot until polled, just as
    // a queued one does.
    if (qp->state == IBV_QPS_ERR) {
      CompleteReceive(queue_pair, receive, IBV_WC_WR_FLUSH_ERR, 0, nullptr, 0);
    } else {
      queue_pair->receives.push_back(std::move(receive));
    }
  }
  // The new receives may be what a waiting sender needs. This runs even after a refused request,
  // since earlier ones in the list were queued.
  Progress();
  return result;
}

int FakeVerbs::PostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  MutexLock lock(&mutex_);
  CHECK(srq != nullptr);
  CHECK(srq->context != nullptr);
  CHECK(bad_wr != nullptr);
  FakeContext* context = ContextOf(srq->context);
  auto it = context->shared_queues.find(srq);
  CHECK(it != context->shared_queues.end()) << "not a shared receive queue of this fake context";
  FakeSharedReceiveQueue* shared_queue = it->second.get();
  int result = 0;
  for (ibv_recv_wr* request = wr; request != nullptr; request = request->next) {
    if (request->num_sge < 0 ||
        static_cast<uint32_t>(request->num_sge) > shared_queue->attributes.max_sge ||
        (request->num_sge > 0 && request->sg_list == nullptr)) {
      result = EINVAL;
    } else if (shared_queue->receives.size() >= shared_queue->attributes.max_wr) {
      result = ENOMEM;
    }
    if (result != 0) {
      *bad_wr = request;
      break;
    }
    // The epoch can be 0 because CompleteReceive marks these completions as freeing no slot.
    shared_queue->receives.push_back(
        {request->wr_id,
         std::vector<ibv_sge>(request->sg_list, request->sg_list + request->num_sge), 0});
  }
  Progress();
  return result;
}

void FakeVerbs::MoveToError(uint32_t qp_num) {
  MutexLock lock(&mutex_);
  FakeQueuePair* queue_pair = QueuePairByNumber(qp_num);
  if (queue_pair->qp.state != IBV_QPS_ERR) EnterError(queue_pair);
  Progress();
}

void FakeVerbs::FailNextPost(uint32_t qp_num, int error_number) {
  MutexLock lock(&mutex_);
  // Zero means that no failure is set, so it cannot be used as the error to inject.
  CHECK(error_number > 0) << error_number;
  QueuePairByNumber(qp_num)->fail_next_post = error_number;
}

void FakeVerbs::FailNextWorkRequest(uint32_t qp_num, fake_verbs::WorkQueue queue,
                                    ibv_wc_status status) {
  MutexLock lock(&mutex_);
  // A success set for the receive queue would make DeliverSend skip its registration and length
  // checks and go straight on to the copy.
  CHECK(status != IBV_WC_SUCCESS) << "a failed work request has an error status";
  FakeQueuePair* queue_pair = QueuePairByNumber(qp_num);
  (queue == fake_verbs::WorkQueue::kSend ? queue_pair->fail_next_send
                                         : queue_pair->fail_next_receive) = status;
}

// Waiting senders are run only after the whole list is dead. If A waits for B and both are killed,
// A's SEND is flushed; running Progress in between could fail it with IBV_WC_RETRY_EXC_ERR
// instead.
void FakeVerbs::KillQueuePairs(const std::vector<uint32_t>& qp_nums) {
  MutexLock lock(&mutex_);
  for (uint32_t qp_num : qp_nums) {
    FakeQueuePair* queue_pair = QueuePairByNumber(qp_num);
    queue_pair->dead = true;
    // What it had taken in and not yet shown is lost with it.
    queue_pair->holding = false;
    // These completions will never reach a CQ to be polled, so their slots are given back here.
    // Holding has ended already, which lets the flush below go straight to the CQs.
    for (const HeldCompletion& held : queue_pair->held) FreeSlot(held.entry);
    queue_pair->held.clear();
    // Its pending work never leaves: it flushes, so that its side can be
    // shut down.
    if (queue_pair->qp.state != IBV_QPS_ERR) {
      EnterError(queue_pair);
    }
  }
  Progress();
}

}  // namespace velmora::rdma::fake_verbs_internal
