#pragma once

// QueuePairGeneration: the count of a queue pair's operations in flight
// since its last reset, so that the queue pair knows when the old
// connection has fully drained.  Work posted before a break still
// completes afterwards (mostly flushed), and the buffers and contexts it
// refers to must live until then; only when every such operation has ended
// may the queue pair go through RESET to INIT (or finish closing).
//
// A queue pair has one generation object for its whole life.  The queue
// pair itself is one owner; every owning registration adds one:
//
//   active    owners = 1 + owning registrations in flight
//   draining  StartDrain gave up the queue pair's ownership; the
//             operation that takes the owner count to 0 calls the queue
//             pair's DrainComplete, exactly once per drain
//   drained   owners 0, every counter 0 (CheckDrainComplete); then
//             StartNextGeneration makes it active again with the next id
//
// Non-owning registrations (messages with RDMA parts waiting for their
// acknowledgement, which never comes after a break) do not hold a drain
// up; the queue pair fails them when the drain completes, which must
// unregister them before the next generation starts.
//
// All checks guard the queue pair's own bookkeeping and are fatal.
//
// Thread safety: registrations and unregistrations run on any thread at
// once (atomic counters).  Registrations happen only while the queue pair
// is connected, under its shared lock; StartDrain and StartNextGeneration
// only outside that state, so they never race a registration.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/buffer_view.h"

namespace velmora::rdma {

class QueuePairGeneration;
class QueuePairInterface;

// One client receive slot: the buffer a receive was posted into, and the
// generation that owns the slot.  The object of a CLIENT_RECEIVE work
// request, hence 8-byte aligned.
struct alignas(8) ClientReceiveBuffer {
  BufferView view;
  QueuePairGeneration* generation = nullptr;
};

class QueuePairGeneration {
 public:
  enum class Operation : int {
    SEND_WITH_RDMA = 0,          // non-owning
    RECEIVE_WITH_RDMA_PARTS = 1,
    SEND_VERB = 2,
    RECEIVE_VERB = 3,
    DRAIN_FINALIZING = 4,
  };
  static constexpr int kNumOperations = 5;
  // The receive slots of a client queue pair.
  static constexpr int kClientReceiveSlots = 32;

  // Active, id 0, one owner; client receive slots unless the queue pair is
  // a server queue pair.  `queue_pair` outlives the generation.
  explicit QueuePairGeneration(QueuePairInterface* queue_pair);
  // Requires a completed drain (CheckDrainComplete); releases the slots.
  ~QueuePairGeneration();
  QueuePairGeneration(const QueuePairGeneration&) = delete;
  QueuePairGeneration& operator=(const QueuePairGeneration&) = delete;

  // Counts one operation of `kind`; not while draining.
  void RegisterNonOwning(Operation kind);
  // Counts it off; fatal when the count would drop below 0.
  void UnregisterNonOwning(Operation kind);
  // The same, with one more (one less) owner.  The unregistration that
  // takes the last owner of a draining generation calls DrainComplete.
  void RegisterOwning(Operation kind);
  void UnregisterOwning(Operation kind);

  // Gives up the queue pair's ownership: with nothing in flight the drain
  // completes at once, on this thread.
  void StartDrain();
  // Fatal unless draining, without owners and with every counter at 0.
  void CheckDrainComplete() const;
  // From drained to active with the next id.
  void StartNextGeneration();

  int64_t generation_id() const { return generation_id_.load(std::memory_order_acquire); }
  // The id after the reset being started.
  int64_t next_generation_id() const { return generation_id() + 1; }
  bool in_drain() const { return in_drain_.load(std::memory_order_acquire); }
  int32_t owners() const { return num_owners_.load(std::memory_order_acquire); }
  int32_t operations_in_progress(Operation kind) const;
  QueuePairInterface* queue_pair() const { return queue_pair_; }
  // 32 slots for a client queue pair, none for a server queue pair.
  std::span<ClientReceiveBuffer> client_receive_buffers() {
    return {client_receive_buffers_.get(),
            static_cast<size_t>(client_receive_buffers_ ? kClientReceiveSlots : 0)};
  }

  // "QueuePairGeneration(qp=<n>, generation number: <id>, [not ]draining,
  // owners: <n>, send with RDMA in progress: <n>, ...)".
  std::string ToString() const;

 private:
  void ReduceOwners();

  QueuePairInterface* const queue_pair_;
  std::atomic<int64_t> generation_id_{0};
  std::atomic<bool> in_drain_{false};
  std::atomic<int32_t> num_owners_{1};
  std::array<std::atomic<int32_t>, kNumOperations> num_operations_in_progress_{};
  std::unique_ptr<ClientReceiveBuffer[]> client_receive_buffers_;
};

}  // namespace velmora::rdma
