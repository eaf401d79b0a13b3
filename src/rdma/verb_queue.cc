/*
 * Parks sent multi-part messages under a small set of ACK ids until the peer confirms them or
 * their generation ends, and formats the queues' status text. A waiting context is taken out by
 * atomic exchange, so when Remove and RemoveAndFailAll race for a slot only one of them gets it.
 * Both empty the slot before returning its id, which is why Insert may insist on finding null.
 */
#include "rdma/verb_queue.h"

#include <algorithm>

#include "rdma/queue_pair_generation.h"
#include "util/logging.h"

namespace velmora::rdma {

std::string VerbQueueText(int64_t in_flight, int64_t limit, int64_t queued) {
  return "in flight: " + std::to_string(in_flight) + "/" + std::to_string(limit) +
         ", queued: " + std::to_string(std::max<int64_t>(queued, 0));
}

SendingMultiPartMessageRegistry::SendingMultiPartMessageRegistry() {
  // Ids run from 1 to 16 and id n uses slot n - 1.
  for (uint32_t id = ID_RANGE_OFFSET; id < ID_RANGE_OFFSET + kNumAckIds; ++id) {
    const bool pushed = free_ids_queue_.bounded_push(id);
    CHECK(pushed);
  }
}

SendingMultiPartMessageRegistry::~SendingMultiPartMessageRegistry() {
  for (std::atomic<SendMessageContext*>& slot : slots_) delete slot.exchange(nullptr);
}

AckID SendingMultiPartMessageRegistry::Insert(SendMessageContext* context) {
  uint32_t id = 0;
  const bool popped = free_ids_queue_.pop(id);
  CHECK(popped) << "No free ACK id";
  SendMessageContext* previous = slots_[id - ID_RANGE_OFFSET].exchange(context);
  CHECK(previous == nullptr) << id;
  return AckID::CreateForMessage(id);
}

SendMessageContext* SendingMultiPartMessageRegistry::Remove(AckID ack_id) {
  CHECK(InRange(ack_id)) << ack_id.value();
  const uint32_t id = ack_id.GetId();
  SendMessageContext* previous = slots_[id - ID_RANGE_OFFSET].exchange(nullptr);
  // A repeated ACK finds null and must not push the id again, or two messages could be given the
  // same slot.
  if (previous != nullptr) {
    const bool pushed = free_ids_queue_.bounded_push(id);
    CHECK(pushed);
  }
  return previous;
}

void SendingMultiPartMessageRegistry::RemoveAndFailAll(int64_t generation_id,
                                                       FunctionRef<void()> release_slot) {
  for (uint32_t index = 0; index < kNumAckIds; ++index) {
    SendMessageContext* context = slots_[index].exchange(nullptr);
    if (context == nullptr) continue;
    const bool pushed = free_ids_queue_.bounded_push(index + ID_RANGE_OFFSET);
    CHECK(pushed);
    context->ReportFailure("Request was waiting for ACK when QueuePair Generation ended",
                           generation_id);
    release_slot();
    // Read before the delete, because the pointer is stored in the context.
    QueuePairGeneration* generation = context->GetQueuePairGeneration();
    delete context;
    generation->UnregisterNonOwning(QueuePairGeneration::Operation::SEND_WITH_RDMA);
  }
}

int32_t SendingMultiPartMessageRegistry::in_use() const {
  int32_t count = 0;
  // Slots are loaded one after another, so concurrent changes can make the sum approximate.
  for (const std::atomic<SendMessageContext*>& slot : slots_) count += slot.load() != nullptr;
  return count;
}

}  // namespace velmora::rdma
