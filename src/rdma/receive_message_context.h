#pragma once

// ReceiveMessageContext: one incoming message with RDMA parts, from its
// packet to its delivery.  The queue pair creates it for a valid packet
// with descriptors; the context reads every RDMA part from the sender's
// memory into one data buffer of total_rdma_data_size bytes, back to back
// in descriptor order (with an extended parts table, the table first), and
// counts the reads as they complete.  The completion of the last read cuts
// [packet, data buffer] into RPC header, message and data, hands them to
// the queue pair (DispatchMessage), asks for the acknowledgement
// (QueueAck) and deletes the context.  A context with a failed read
// delivers nothing and sends no acknowledgement.
//
// Everything in the packet and the table is the peer's: Create and
// HandleExtendedPartsTable check the descriptors before anything is read
// or allocated for them (each length non-zero, together exactly
// total_rdma_data_size, that total within "transport_asio_max_record_size",
// the table's own descriptor exactly 16 x (num_rdma_parts - 638) bytes), so
// no read lands outside its buffer; a broken packet or table, and a record
// marker whose blocks do not fit the received bytes, are reported to the
// queue pair as a peer fault, which ends the connection.
//
//   ReceiveMessageContext* context =
//       ReceiveMessageContext::Create(generation, ack_id, packet, &error);
//   if (context == nullptr) ... connection error with `error` ...
//   context->PostReads(post);                       // posts, or backlogs
//   on a data read's completion:  context->RecordReadSuccess(false)
//                                 (RecordReadFailure(false) on an error)
//   on the table read's success:  context->HandleExtendedPartsTable(connected, post)
//
// Lifetime: nobody owns the context; it deletes itself when the last read
// has been counted, which may happen on any thread as soon as its last
// read is posted.  While it lives, its generation counts it as an owning
// RECEIVE_WITH_RDMA_PARTS operation, so a drain waits for it.
//
// Thread safety: read completions arrive on several threads at once (the
// counters are atomic; only the completion that takes the missing count to
// 0 delivers).  PostReads runs once, on the thread that handles the
// packet; HandleExtendedPartsTable once, on the table read's completion.

#include <infiniband/verbs.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "base/function_ref.h"
#include "net/buffer_view.h"
#include "rdma/ack_id.h"
#include "rdma/message_format.h"

namespace velmora::rdma {

class QueuePairGeneration;

// One RDMA READ, copied by value into the read queue's backlog when it
// cannot be posted at once: Prepare points the request at this copy's
// scatter/gather entry.
struct RdmaReadRequest {
  ibv_send_wr wr{};
  ibv_sge sge{};

  ibv_send_wr* Prepare() {
    wr.sg_list = &sge;
    wr.num_sge = 1;
    return &wr;
  }
};

class ReceiveMessageContext {
 public:
  // Posts one read: true when posted (or queued to be posted), false when
  // it cannot be.  After the context's last read is posted the context may
  // be gone before the call returns.
  using PostRead = FunctionRef<bool(RdmaReadRequest& read)>;

  // For a packet that passed MessageFormat::IsValid and has RDMA parts,
  // `packet` cut to the received bytes and `ack_id` rebuilt from the
  // SEND's immediate data.  Checks the descriptors in the header, takes the
  // data buffer (and the table buffer) from the pool and registers the
  // context with `generation` (the caller holds the queue pair's shared
  // lock in the connected state).  Null with the reason in *error when the
  // packet breaks the rules or memory cannot be had: nothing is kept or
  // registered then.
  static ReceiveMessageContext* Create(QueuePairGeneration* generation, AckID ack_id,
                                       BufferView packet, std::string* error);

  ReceiveMessageContext(const ReceiveMessageContext&) = delete;
  ReceiveMessageContext& operator=(const ReceiveMessageContext&) = delete;

  // Posts a read for every descriptor of the header, in order; with an
  // extended parts table those of descriptors 1 to 637 and then the table's
  // (descriptor 0).  A read that cannot be posted counts as failed.
  void PostReads(PostRead post);
  // After the table read has completed: unless the queue pair is no longer
  // `connected` (or a read failed already), checks the table and posts its
  // reads, then counts the table read.  A broken table is a peer fault.
  void HandleExtendedPartsTable(bool connected, PostRead post);
  // One read has completed (or failed: the message is dropped).  The
  // failure of the table read also counts off the reads it would have led
  // to.
  void RecordReadSuccess(bool is_table_read);
  void RecordReadFailure(bool is_table_read);

  bool HasExtendedPartsTable() const;
  const BufferView& GetExtendedPartsTable() const;
  const BufferView& data_buffer() const { return data_buffer_; }
  uint32_t packet_id() const { return packet_id_; }
  AckID ack_id() const { return ack_id_; }
  uint32_t response_number() const { return response_number_; }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  int32_t missing_parts() const { return missing_parts_.load(std::memory_order_acquire); }
  int32_t num_rdma_parts() const { return num_rdma_parts_; }

  // Cuts the received byte stream [packet, data buffer] (the packet header
  // at its start, the record marker at its direct data offset) into the
  // three blocks of the marker.  False with the reason in *error when the
  // marker or a block does not lie wholly inside one buffer, or the blocks
  // do not end exactly where the bytes do; a block of length 0 at the very
  // end stays an empty view.
  static bool CutBufferList(const std::array<BufferView, 2>& buffers, uint32_t packet_id,
                            BufferView* header, BufferView* message, BufferView* data,
                            std::string* error);

 private:
  ReceiveMessageContext(QueuePairGeneration* generation, AckID ack_id, BufferView packet,
                        BufferView data_buffer, BufferView extended_parts_table,
                        uint64_t header_data_bytes);
  ~ReceiveMessageContext() = default;

  void SetReadTarget(BufferView data_buffer);
  char* ConsumeReadTarget(uint32_t length);
  RdmaReadRequest MakeRead(const MessageFormatRdmaEntry& entry, bool is_table_read,
                           char* target);
  // Counts off `failures` reads that were never posted, for a message
  // already marked failed.
  void RecordPostFailures(int32_t failures);
  void AllReadsCompleted();
  // The reason the table read from the peer cannot be used, or empty.
  std::string CheckExtendedPartsTable() const;

  QueuePairGeneration* const generation_;
  const uint32_t packet_id_;
  const AckID ack_id_;
  const uint32_t response_number_;
  std::atomic<bool> failed_{false};
  BufferView packet_;
  BufferView data_buffer_;
  char* current_read_target_ = nullptr;
  BufferView extended_parts_table_;
  std::atomic<int32_t> missing_parts_;
  const int32_t num_rdma_parts_;
  std::atomic<bool> missing_extended_parts_table_;
  // What the header's data descriptors add up to.
  const uint64_t header_data_bytes_;
  const uint64_t total_rdma_data_size_;
};

}  // namespace velmora::rdma
