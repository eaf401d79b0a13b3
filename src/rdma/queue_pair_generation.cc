/*
 * Keeps one counter per kind of operation beside a separate owner count, and lets the owner count
 * alone decide when a drain ends. Owning calls build on the non-owning ones and then move the
 * owner count as well. That count falls only in ReduceOwners, reached both from StartDrain and
 * from finishing operations, so either side may be the one that runs the queue pair's
 * DrainComplete. CheckDrainComplete guards both ways out of a drained generation, destruction and
 * the next id.
 */
#include "rdma/queue_pair_generation.h"

#include "rdma/queue_pair_interface.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

// Indexed by the value of Operation, so the order must follow the enum. A kind added without a
// label would leave a null pointer here for ToString to append.
constexpr const char* kOperationLabels[QueuePairGeneration::kNumOperations] = {
    ", send with RDMA in progress: ",
    ", receive with RDMA parts in progress: ",
    ", send verbs posted: ",
    ", receive verbs posted: ",
    ", drain from previous generation finalizing: ",
};

// The single upper bound also catches negative kinds: -1 becomes a huge size_t and fails the
// check.
size_t OperationIndex(QueuePairGeneration::Operation kind) {
  const auto index = static_cast<size_t>(kind);
  CHECK(index < QueuePairGeneration::kNumOperations) << index;
  return index;
}

}  // namespace

QueuePairGeneration::QueuePairGeneration(QueuePairInterface* queue_pair) : queue_pair_(queue_pair) {
  CHECK(queue_pair_ != nullptr);
  if (!queue_pair_->is_server()) {
    client_receive_buffers_ = std::make_unique<ClientReceiveBuffer[]>(kClientReceiveSlots);
    for (int i = 0; i < kClientReceiveSlots; ++i) client_receive_buffers_[i].generation = this;
  }
}

QueuePairGeneration::~QueuePairGeneration() { CheckDrainComplete(); }

void QueuePairGeneration::RegisterNonOwning(Operation kind) {
  CHECK(in_drain_.load() == false) << "qp=" << queue_pair_->queue_pair_number() << ": " << ToString();
  CHECK(num_owners_.load() > 0)
      << "Non outdated generation has 0 owners, which should only happed for outdated generations";
  num_operations_in_progress_[OperationIndex(kind)].fetch_add(1, std::memory_order_acq_rel);
}

void QueuePairGeneration::UnregisterNonOwning(Operation kind) {
  // fetch_sub returns the count before the decrement, so 1 is the lowest valid value. A 0 here
  // means the counter already stands at -1.
  const int32_t previous =
      num_operations_in_progress_[OperationIndex(kind)].fetch_sub(1, std::memory_order_acq_rel);
  CHECK(previous > 0) << "qp=" << queue_pair_->queue_pair_number() << ": Registered operation "
                      << static_cast<int>(kind) << " dropped below 0: " << ToString();
}

void QueuePairGeneration::RegisterOwning(Operation kind) {
  RegisterNonOwning(kind);
  num_owners_.fetch_add(1, std::memory_order_acq_rel);
}

void QueuePairGeneration::UnregisterOwning(Operation kind) {
  // The counter must fall before the owner count. ReduceOwners may run DrainComplete, which may
  // start the next generation, and that is fatal while this operation is still counted.
  UnregisterNonOwning(kind);
  ReduceOwners();
}

void QueuePairGeneration::ReduceOwners() {
  const int32_t previous_num_owners = num_owners_.fetch_sub(1, std::memory_order_acq_rel);
  CHECK(previous_num_owners > 0) << ToString();
  if (previous_num_owners == 1) {
    CHECK(in_drain_.load() == true) << ToString();
    // Nothing may follow this call that relies on the old counts: DrainComplete can start the next
    // generation before it returns.
    queue_pair_->DrainComplete();
  }
}

void QueuePairGeneration::StartDrain() {
  CHECK(in_drain_.load() == false) << ToString();
  // The flag goes up before the ownership is given away, because ReduceOwners insists on it when
  // the count reaches 0. With two sends posted, owners go from 3 to 2 here and the second
  // completion finishes the drain.
  in_drain_.store(true, std::memory_order_release);
  ReduceOwners();
}

void QueuePairGeneration::CheckDrainComplete() const {
  CHECK(in_drain_.load() == true) << ToString();
  CHECK(num_owners_.load() == 0) << ToString();
  for (const std::atomic<int32_t>& counter : num_operations_in_progress_) {
    CHECK(counter.load() == 0) << "qp=" << queue_pair_->queue_pair_number()
                               << ": Deleting QueuePairGeneration, but not all registered "
                                  "operation counters are 0: "
                               << ToString();
  }
}

void QueuePairGeneration::StartNextGeneration() {
  CheckDrainComplete();
  generation_id_.fetch_add(1, std::memory_order_acq_rel);
  in_drain_.store(false, std::memory_order_release);
  num_owners_.store(1, std::memory_order_release);
}

int32_t QueuePairGeneration::operations_in_progress(Operation kind) const {
  return num_operations_in_progress_[OperationIndex(kind)].load(std::memory_order_acquire);
}

std::string QueuePairGeneration::ToString() const {
  std::string text = "QueuePairGeneration(qp=" + std::to_string(queue_pair_->queue_pair_number()) +
                     ", generation number: " + std::to_string(generation_id()) + ", " +
                     (in_drain() ? "" : "not ") + "draining" +
                     ", owners: " + std::to_string(owners());
  for (int i = 0; i < kNumOperations; ++i) {
    text += kOperationLabels[i];
    text += std::to_string(num_operations_in_progress_[i].load());
  }
  return text + ")";
}

}  // namespace velmora::rdma
