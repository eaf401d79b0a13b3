#pragma once

// QueuePairInterface: what a queue pair's generation (rdma/
// queue_pair_generation.h) and the receive contexts of its messages
// (rdma/receive_message_context.h) need of the queue pair: who it is, where
// a message whose RDMA parts have all been read goes, how its
// acknowledgement is sent, how a peer's broken message ends the connection,
// and the step that runs when a drained generation has lost its last owner.
// The queue pair implements it; tests record the calls.
//
// Thread safety: every operation may be called from any completion thread,
// with no lock of the caller held.

#include <cstdint>
#include <string>

#include "net/buffer_view.h"
#include "rdma/ack_id.h"
#include "rdma/verbs_context.h"

namespace velmora::rdma {

class QueuePairInterface {
 public:
  virtual ~QueuePairInterface() = default;

  // The queue pair's number, for logs ("qp=" ...).
  virtual uint32_t queue_pair_number() const = 0;
  // Server queue pairs have no client receive slots and count in the
  // "/rpc_server" metrics.
  virtual bool is_server() const = 0;
  // Which memory-region keys of a buffer its work requests use.
  virtual ContextId verbs_context_id() const = 0;

  // One received message, cut into its three blocks, for routing.
  virtual void DispatchMessage(uint32_t packet_id, BufferView header, BufferView message,
                               BufferView data, int64_t generation_id,
                               uint32_t response_number) = 0;
  // Sends the acknowledgement `ack` (ack form) of a message received in
  // generation `generation_id`.
  virtual void QueueAck(AckID ack, int64_t generation_id) = 0;
  // The peer sent a message that breaks the protocol (`text` says how): the
  // message is dropped unacknowledged and the connection must end.
  virtual void ReportPeerFault(const std::string& text, int64_t generation_id) = 0;
  // The draining generation has lost its last owner.
  virtual void DrainComplete() = 0;
};

}  // namespace velmora::rdma
