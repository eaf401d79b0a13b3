// A received RDMA packet and what its RDMA reads bring: the first two bytes
// (little-endian) are the received byte count (at most 10240), then the
// packet's bytes, then the peer's memory, which every read copies from in
// turn (the descriptors' addresses are never followed).  Whatever the
// bytes: the packet checks and its printed form read only the receive
// buffer, a direct-only packet is cut only into blocks of its own bytes,
// no read is posted outside its buffer, and a message with RDMA parts
// ends either delivered once with its acknowledgement or dropped, with
// nothing left in flight.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "net/global_buffer_pool.h"
#include "base/global_constant.h"
#include "rdma/message_format.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/receive_message_context.h"
#include "rdma/work_request_id.h"
#include "tests/support/recording_queue_pair.h"

namespace {

using velmora::BufferView;
using velmora::Range;
namespace rdma = velmora::rdma;

// The peer's memory, handed out in order and from the start again.
class PeerMemory {
 public:
  PeerMemory(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void CopyInto(char* target, size_t length) {
    for (size_t done = 0; done < length;) {
      if (size_ == 0) {
        std::memset(target + done, 0, length - done);
        return;
      }
      const size_t chunk = std::min(length - done, size_ - offset_);
      std::memcpy(target + done, data_ + offset_, chunk);
      done += chunk;
      offset_ = (offset_ + chunk) % size_;
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

bool Inside(const BufferView& buffer, const ibv_sge& sge) {
  const char* target = reinterpret_cast<const char*>(sge.addr);
  return target >= buffer.get() && sge.length <= static_cast<uint64_t>(buffer.get() + buffer.size() - target);
}

bool WithinOneOf(const BufferView& block, const BufferView& packet, const BufferView& data) {
  if (block.empty()) return true;
  for (const BufferView* buffer : {&packet, &data}) {
    if (block.get() >= buffer->get() && block.get() + block.size() <= buffer->get() + buffer->size()) {
      return true;
    }
  }
  return false;
}

}  // namespace

VELMORA_FUZZ_TARGET(rdma_packet) {
  // Peer totals are bounded by the record size: kept small, so that each
  // input allocates little.
  static const bool bounded = velmora::SetGlobalConstant("transport_asio_max_record_size", "1048576");
  (void)bounded;
  // A pool per input, made first and so destroyed after every view of it.
  std::optional<velmora::ScopedGlobalBufferPool> pool;
  if (!velmora::ScopedGlobalBufferPool::IsActive()) {
    pool.emplace(velmora::ScopedGlobalBufferPool::kHeapAllocator);
  }
  if (size < 2) return 0;
  uint16_t announced;
  std::memcpy(&announced, data, 2);
  const size_t length =
      std::min({static_cast<size_t>(announced), size - 2, static_cast<size_t>(rdma::kVerbsPacketSize)});
  PeerMemory peer(data + 2 + length, size - 2 - length);

  BufferView receive = velmora::GetBufferPool()->AllocateView(rdma::kVerbsPacketSize);
  std::memset(receive.get(), 0, static_cast<size_t>(receive.size()));
  std::memcpy(receive.get(), data + 2, length);
  BufferView packet = receive.CreateView(Range(0, static_cast<int64_t>(length)));
  const auto received = static_cast<int64_t>(length);
  const bool valid = rdma::MessageFormat::IsValid(receive.get(), received);
  const rdma::MessageFormat& header = *rdma::PacketHeader(receive.get());
  const std::string text = header.ToString(received);
  VELMORA_FUZZ_CHECK(rdma_packet, text.rfind("id=", 0) == 0 && text.back() == ')', text);

  velmora::testing_support::RecordingQueuePair queue_pair;
  rdma::QueuePairGeneration generation(&queue_pair);
  if (valid && header.num_rdma_parts == 0) {
    // A direct-only packet is cut as the queue pair cuts it: every block
    // within the packet, or a fault.
    BufferView rpc_header;
    BufferView message;
    BufferView message_data;
    std::string error;
    if (rdma::ReceiveMessageContext::CutBufferList({packet, BufferView()}, header.packet_id,
                                                   &rpc_header, &message, &message_data, &error)) {
      VELMORA_FUZZ_CHECK(rdma_packet,
                         WithinOneOf(rpc_header, packet, BufferView()) &&
                             WithinOneOf(message, packet, BufferView()) &&
                             WithinOneOf(message_data, packet, BufferView()),
                         "a block outside the packet");
    } else {
      VELMORA_FUZZ_CHECK(rdma_packet, !error.empty(), "a cut refused without a reason");
    }
  } else if (valid) {
    std::string error;
    rdma::ReceiveMessageContext* context = rdma::ReceiveMessageContext::Create(
        &generation, rdma::AckID::CreateForMessage(1), packet, &error);
    if (context != nullptr) {
      std::vector<rdma::RdmaReadRequest> reads;
      std::vector<rdma::RdmaReadRequest> table_reads;
      const auto post = [&](rdma::RdmaReadRequest& read) {
        const bool table = rdma::WorkRequestId(read.wr.wr_id).GetType() ==
                           rdma::WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ;
        const BufferView& target = table ? context->GetExtendedPartsTable() : context->data_buffer();
        VELMORA_FUZZ_CHECK(rdma_packet, Inside(target, read.sge),
                           "read of " + std::to_string(read.sge.length) + " bytes");
        (table ? table_reads : reads).push_back(read);
        return true;
      };
      const BufferView data_buffer = context->data_buffer();
      context->PostReads(post);
      for (const rdma::RdmaReadRequest& read : reads) {
        peer.CopyInto(reinterpret_cast<char*>(read.sge.addr), read.sge.length);
      }
      const size_t header_reads = reads.size();
      for (size_t i = 0; i < header_reads; ++i) context->RecordReadSuccess(false);
      if (!table_reads.empty()) {
        peer.CopyInto(reinterpret_cast<char*>(table_reads[0].sge.addr), table_reads[0].sge.length);
        context->HandleExtendedPartsTable(true, post);
        for (size_t i = header_reads; i < reads.size(); ++i) {
          peer.CopyInto(reinterpret_cast<char*>(reads[i].sge.addr), reads[i].sge.length);
        }
        for (size_t i = header_reads; i < reads.size(); ++i) context->RecordReadSuccess(false);
      }
      const auto dispatched = queue_pair.dispatched();
      const size_t faults = queue_pair.faults().size();
      VELMORA_FUZZ_CHECK(rdma_packet, dispatched.size() + faults == 1, error);
      VELMORA_FUZZ_CHECK(rdma_packet, queue_pair.acks().size() == dispatched.size(), "acks");
      for (const auto& message : dispatched) {
        VELMORA_FUZZ_CHECK(rdma_packet,
                           WithinOneOf(message.header, packet, data_buffer) &&
                               WithinOneOf(message.message, packet, data_buffer) &&
                               WithinOneOf(message.data, packet, data_buffer),
                           "a block outside the received bytes");
      }
    }
  }
  VELMORA_FUZZ_CHECK(rdma_packet, generation.owners() == 1, generation.ToString());
  generation.StartDrain();
  return 0;
}
