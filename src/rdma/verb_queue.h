#pragma once

// The admission limits in front of a queue pair's postings, and what they
// keep while full:
//
// - VerbQueue: at most `limit` entries of one kind in flight (admitted and
//   not yet released); the rest wait in a backlog (a ShardedQueue of 10
//   lanes per CPU) and run, in turn, as slots are released.  Admission is
//   one atomic increment; only a full queue touches the backlog.
// - SendingMultiPartMessageRegistry: the 16 ACK ids with which the peer
//   confirms it has read a message's RDMA parts, and the messages waiting
//   for them.
// - The backlog entry types and the queue's printed form.
//
// Thread safety: Post, Release and Cancel run on any thread at once, with
// no lock of the owner held; so do the registry's operations.

#include <boost/lockfree/queue.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/function_ref.h"
#include "base/system.h"
#include "rdma/ack_id.h"
#include "rdma/receive_message_context.h"
#include "rdma/send_message_context.h"
#include "threads/sharded_queue.h"

namespace velmora::rdma {

// A SEND waiting for room: a message (with its context, which the entry
// owns: destroying the backlog destroys it, unreported), or, without one,
// the acknowledgement `ack`; both of generation `generation_id`.
struct SendVerbBacklogEntry {
  std::unique_ptr<SendMessageContext> message;
  AckID ack;
  int64_t generation_id = 0;
};

// An RDMA READ waiting for room: the request itself, by value.
using RdmaReadBacklogEntry = RdmaReadRequest;

// "in flight: <in_flight>/<limit>, queued: <queued>", a negative backlog
// size (pops racing pushes) shown as 0.
std::string VerbQueueText(int64_t in_flight, int64_t limit, int64_t queued);

// `Run(entry, backlogged)` posts one admitted entry and returns whether it
// still holds its slot; false (the post failed, the entry is failed or
// dropped) releases the slot again.  `backlogged` tells an entry run from
// the backlog from one run at once by Post.  A release that runs a
// backlogged entry whose post fails goes on with the next one in a loop,
// never by recursion.
template <typename Entry>
class VerbQueue {
 public:
  using Runner = FunctionRef<bool(Entry& entry, bool backlogged)>;

  explicit VerbQueue(int32_t limit) : backlog_(10 * GetNumberOfCpus()), limit_(limit) {}
  VerbQueue(const VerbQueue&) = delete;
  VerbQueue& operator=(const VerbQueue&) = delete;

  // Runs the entry now when a slot is free, else queues it.  False only
  // when it ran now and its post failed (its slot is released).
  bool Post(Entry entry, Runner run) {
    if (TryAdmit()) {
      if (run(entry, false)) return true;
      Release(run);
      return false;
    }
    backlog_.Push(std::move(entry));
    // A release between the failed admission and the push saw no entry:
    // take the slot it freed, if it is still free.
    if (TryAdmit()) Release(run);
    return true;
  }

  // Runs the entry only when a slot is free; false (and nothing runs) when
  // the queue is full.
  bool PostOrDrop(Entry entry, Runner run) {
    if (!TryAdmit()) return false;
    if (!run(entry, false)) Release(run);
    return true;
  }

  // One slot is free again: the oldest backlogged entry takes it over, or
  // it is given back.
  void Release(Runner run) {
    for (;;) {
      Entry entry;
      if (backlog_.TryPop(&entry)) {
        if (run(entry, true)) return;
        continue;  // failed: the slot is free once more
      }
      in_flight_.fetch_sub(1, std::memory_order_acq_rel);
      // A push that raced the failed pop found the queue full; whichever
      // of the two ran last sees the other here.
      if (backlog_.Size() < 1 || !TryAdmit()) return;
    }
  }

  // Gives a slot back without running anything: for the end of a
  // generation, whose backlogged entries are cancelled right after.
  void ReturnSlot() { in_flight_.fetch_sub(1, std::memory_order_acq_rel); }

  // Takes the backlogged entries out one by one (their slots were never
  // held): `cancel` fails or drops each.
  void CancelBacklogged(FunctionRef<void(Entry& entry)> cancel) {
    Entry entry;
    while (backlog_.TryPop(&entry)) {
      cancel(entry);
      entry = Entry();
    }
  }

  int32_t limit() const { return limit_; }
  int32_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  int64_t backlogged() const { return backlog_.Size(); }
  std::string ToString() const { return VerbQueueText(in_flight(), limit_, backlogged()); }

 private:
  bool TryAdmit() {
    if (in_flight_.fetch_add(1, std::memory_order_acq_rel) < limit_) return true;
    in_flight_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }

  ShardedQueue<Entry> backlog_;
  const int32_t limit_;
  std::atomic<int32_t> in_flight_{0};
};

class SendingMultiPartMessageRegistry {
 public:
  static constexpr uint32_t kNumAckIds = 16;
  static constexpr uint32_t ID_RANGE_OFFSET = 1;

  SendingMultiPartMessageRegistry();
  // Deletes the contexts still waiting, unreported.
  ~SendingMultiPartMessageRegistry();
  SendingMultiPartMessageRegistry(const SendingMultiPartMessageRegistry&) = delete;
  SendingMultiPartMessageRegistry& operator=(const SendingMultiPartMessageRegistry&) = delete;

  // Whether a peer's ACK id names one of the ids this registry hands out.
  static bool InRange(AckID ack_id) {
    return ack_id.GetId() >= ID_RANGE_OFFSET && ack_id.GetId() < ID_RANGE_OFFSET + kNumAckIds;
  }

  // Takes a free id for `context` (the ACK-id queue's limit guarantees
  // one) and returns its message form.
  AckID Insert(SendMessageContext* context);
  // The context waiting under the id of `ack_id` (which must be InRange),
  // or null when the id is free.
  SendMessageContext* Remove(AckID ack_id);
  // Fails every waiting context with the text of an ended generation,
  // calling `release_slot` for each (its ACK-id queue slot) before
  // deleting it.
  void RemoveAndFailAll(int64_t generation_id, FunctionRef<void()> release_slot);

  // Ids in use, for tests and the status text.
  int32_t in_use() const;

 private:
  boost::lockfree::queue<uint32_t, boost::lockfree::capacity<kNumAckIds>> free_ids_queue_;
  std::array<std::atomic<SendMessageContext*>, kNumAckIds> slots_{};
};

}  // namespace velmora::rdma
