#pragma once

// What the verb queues of a queue pair keep while a queue already has its
// limit of work requests in flight: entries of their backlogs (each a
// ShardedQueue of 10 lanes per CPU), and the queue's printed form in the
// queue pair's status text.

#include <cstdint>
#include <memory>
#include <string>

#include "rdma/ack_id.h"
#include "rdma/receive_message_context.h"
#include "rdma/send_message_context.h"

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

}  // namespace velmora::rdma
