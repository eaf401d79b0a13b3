#pragma once

// SendMessageContext: one outgoing RPC message on a queue pair, from the
// moment the transport hands the serialized message over until its send
// completes, its acknowledgement arrives, or it fails.
//
// The constructor lays the message out as one packet (rdma/
// message_format.h): which buffers the SEND gathers into the packet (direct
// parts, scatter/gather entries 1 and on; entry 0 is the header) and which
// stay in place for the peer to fetch with RDMA READ (RDMA parts, one
// descriptor each), choosing the first shape that fits:
//
//   1. direct only        19 + bytes <= 10240 and n buffers < the entry limit
//   2. first buffer direct first + 19 + 16 (n - 1) <= 10240
//   3. all by RDMA        n <= 638
//   4. extended table     n >= 639: the header's descriptor 0 names a table
//                         of the other descriptors, read by the peer first
//
// No payload byte is copied: the SEND gathers the direct parts from the
// message's own buffers and the peer reads the RDMA parts from them.  Only
// the header and the extended table are allocated, from the buffer pool.
// The RPC header and message (buffer 0) and the data (the other buffers)
// are never split across the border between direct part and RDMA data.
//
// Before the layout, empty data buffers are dropped (nothing changes on the
// wire) and, when the pool's memory is registered with the devices, a
// buffer that is not registered memory is copied into a pooled one: every
// byte the SEND gathers or the peer reads must lie in registered memory.
// A message the packet cannot describe (more than 65534 buffers, or an RDMA
// part longer than 4 GiB) is not laid out: layout_failure() names why, and
// its owner reports that through ReportFailure instead of posting it.
//
// Every context reports its outcome exactly once, through ReportSuccess or
// ReportFailure (the queue pair calls one of them); a context without a
// callback reports nothing.  It keeps a reference on every buffer of the
// message until it is destroyed, so that the peer can still read the RDMA
// parts.
//
// Ownership: the queue pair owns it through a unique pointer (backlog,
// registry of multi-part messages, or as the object of a posted send).
// Thread safety: one thread at a time; the queue pair hands it over
// between threads with its own synchronisation.

#include <infiniband/verbs.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "net/buffer_view.h"
#include "net/transport_interface.h"
#include "rdma/ack_id.h"
#include "rdma/message_format.h"
#include "rdma/verbs_context.h"

namespace velmora::rdma {

class QueuePairGeneration;

// "rdma.max_inline_data": messages of at most this many bytes are posted
// inline (0: none); also the inline capacity queue pairs are created with.
extern GlobalConstant<uint32_t> rdma_max_inline_data;

// The largest scatter/gather list the queue pairs post.
inline constexpr int32_t kMaxSendScatterGatherElements = 30;
// num_rdma_parts is 16 bits and, with an extended table, counts the table.
inline constexpr int64_t kMaxBuffersPerMessage = 65534;

class SendMessageContext {
 public:
  using Callback = rpc::TransportInterface::SendCallback;

  // Lays out `serialized_message`: buffer 0 starts with the record marker
  // and holds RPC header and message, the others hold the data (as the
  // RPC layer frames a call).  `max_send_scatter_gather_elements` is at
  // most kMaxSendScatterGatherElements.  A global buffer pool must be
  // active.
  SendMessageContext(uint32_t packet_id, uint32_t call_id, ContextId verbs_context_id,
                     uint32_t response_number, Callback callback,
                     std::vector<BufferView> serialized_message,
                     int32_t max_send_scatter_gather_elements = kMaxSendScatterGatherElements);
  // Revokes the remote-read grant, if any.
  ~SendMessageContext();
  SendMessageContext(const SendMessageContext&) = delete;
  SendMessageContext& operator=(const SendMessageContext&) = delete;

  // Lets the peer read exactly the RDMA parts (and the extended table) of
  // this message: each is registered for remote read on
  // `protection_domain`, the queue pair's, and its descriptor carries that
  // registration's key.  The grant ends with the context (its ACK, or its
  // failure).  Pooled memory is not remotely readable otherwise, so a peer
  // can never read another message, or anything after this one ended.
  // False (nothing granted) when a registration fails.
  bool GrantRemoteRead(ibv_pd* protection_domain);
  int32_t remote_read_grants() const { return static_cast<int32_t>(remote_read_grants_.size()); }

  // One context per message: the memory of destroyed contexts is kept (up
  // to a bound) for the next ones, so that a message costs no heap
  // allocation in the steady state.  Builds with AddressSanitizer allocate
  // each one afresh, so that a context used after its end still shows.
  static void* operator new(size_t size);
  static void operator delete(void* memory, size_t size);

  // Null when laid out; otherwise why the message cannot be sent (nothing
  // may be posted then).
  const char* layout_failure() const { return layout_failure_; }

  void SetQueuePairGeneration(QueuePairGeneration* generation);
  QueuePairGeneration* GetQueuePairGeneration() const;
  void SetAckID(AckID ack_id) { ack_id_ = ack_id; }
  AckID GetAckID() const { return ack_id_; }

  // Calls the callback with {call id}, NO_ERROR, "" and `generation_id`.
  void ReportSuccess(int64_t generation_id);
  // Calls it with {call id}, CONNECTION_FAILED, `text` and `generation_id`.
  void ReportFailure(const std::string& text, int64_t generation_id);

  bool HasRdmaParts() const { return has_rdma_parts_; }
  // Bytes the SEND carries: header, descriptors in the header, direct parts.
  int64_t GetTotalSize() const { return total_size_; }
  uint64_t GetTotalRdmaDataSize() const { return total_rdma_data_size_; }
  uint32_t GetPacketId() const { return packet_id_; }
  uint32_t call_id() const { return call_id_; }
  int32_t num_rdma_parts() const { return num_rdma_parts_; }

  // What the SEND work request posts.
  const ibv_sge* GetScatterGatherList() const { return ibv_sge_list_.data(); }
  int32_t GetScatterGatherListSize() const { return ibv_sge_list_size_; }
  // Whether the SEND goes inline: "rdma.max_inline_data" is not 0 and the
  // total size is at most its value.
  bool IsInline() const;

  // The message's buffers as sent (empty ones dropped, copies in place of
  // unregistered memory).
  const std::vector<BufferView>& message_buffers() const { return message_buffers_; }
  // Null without; the packet header inside its pooled buffer.
  const MessageFormat* packet_header() const { return packet_header_; }
  const BufferView& extended_parts_table() const { return extended_rdma_parts_table_buffer_; }

  // "id=<packet id> size=<total size> rdma=<true|false>".
  std::string ToString() const;

 private:
  void DropEmptyDataBuffers();
  void CopyUnregisteredBuffers();
  void Layout(uint32_t response_number, int32_t max_send_scatter_gather_elements);
  void SetDirectPart(int32_t sge_no, const BufferView& view);
  void SetRdmaPart(int32_t rdma_part_no, const BufferView& view);
  char* RdmaEntryLocation(int32_t rdma_part_no);
  void RevokeRemoteRead();
  void Report(rpc::TransportInterface::TransportError error, const std::string& text,
              int64_t generation_id);

  Callback callback_;
  const uint32_t call_id_;
  const ContextId verbs_context_id_;
  const uint32_t packet_id_;
  MessageFormat* packet_header_ = nullptr;
  MessageFormatRdmaEntry* extended_rdma_parts_table_ = nullptr;
  int64_t total_size_ = 0;
  uint64_t total_rdma_data_size_ = 0;
  int32_t num_rdma_parts_ = 0;
  std::array<ibv_sge, kMaxSendScatterGatherElements> ibv_sge_list_{};
  int32_t ibv_sge_list_size_ = 0;
  bool has_rdma_parts_ = false;
  const char* layout_failure_ = nullptr;
  QueuePairGeneration* queue_pair_generation_ = nullptr;
  AckID ack_id_;
  BufferView packet_header_buffer_;
  BufferView extended_rdma_parts_table_buffer_;
  std::vector<BufferView> message_buffers_;
  std::vector<ibv_mr*> remote_read_grants_;
};

}  // namespace velmora::rdma
