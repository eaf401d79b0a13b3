/*
 * Carries a message whose parts lie in the sender's memory from its packet to delivery. Create
 * validates the header's descriptors before it allocates; PostReads, and HandleExtendedPartsTable
 * for messages with a table, then give consecutive slices of the data buffer to reads. The count
 * missing_parts_ starts at num_rdma_parts_ and includes the table read as one part: 700 parts are
 * 637 data reads from the header, the table read and 62 data reads from the table. Whoever takes
 * the count to 0 runs AllReadsCompleted, which delivers the message unless failed_ is set and
 * deletes the context.
 */
#include "rdma/receive_message_context.h"

#include <cstring>
#include <utility>

#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "net/transport_asio_implementation.h"
#include "rdma/memory_keys.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/queue_pair_interface.h"
#include "rdma/queue_pair_metrics.h"
#include "rdma/work_request_id.h"
#include "util/logging.h"

namespace velmora::rdma {

namespace {

using ReceiveOperation = QueuePairGeneration::Operation;

// Descriptors of the extended parts table (the header's 638 are not in it).
int32_t TableEntryCount(int32_t num_rdma_parts) { return num_rdma_parts - kMaxNumRdmaEntriesInHeader; }

MessageFormatRdmaEntry EntryAt(const char* bytes) {
  MessageFormatRdmaEntry entry;
  std::memcpy(&entry, bytes, sizeof(entry));
  return entry;
}

// The checks of the header's descriptors; on success the sum of the data
// descriptors in the header.  Every sum is of 32-bit lengths in 64 bits,
// at most 65535 of them: no overflow.
bool CheckHeaderDescriptors(const MessageFormat& header, int64_t received, uint64_t* header_data_bytes,
                            std::string* error) {
  const int32_t parts = header.num_rdma_parts;
  const bool table = header.HasExtendedPartsTable();
  // A table takes descriptor 0 for itself, so 639 parts would mean 638 data parts, which fit in
  // the header without a table; 640 is the smallest count with one. The table flag has to agree
  // with the count.
  if (parts == 0 || parts == kMaxNumRdmaEntriesInHeader + 1 ||
      table != (parts > kMaxNumRdmaEntriesInHeader)) {
    *error = "Packet with " + std::to_string(parts) + " RDMA parts is not a message with RDMA parts";
    return false;
  }
  const int32_t in_header = table ? kMaxNumRdmaEntriesInHeader : parts;
  // Has to come before the first HeaderEntry call: it proves that the descriptors read below were
  // received. Three parts need the header size plus 48 bytes.
  if (received < kPacketHeaderSize + kPacketEntrySize * in_header) {
    *error = "Packet of " + std::to_string(received) + " bytes too short for its " +
             std::to_string(in_header) + " RDMA part descriptors";
    return false;
  }
  const uint64_t total = header.total_rdma_data_size;
  const uint64_t limit = rpc::transport_asio_max_record_size.Get();
  if (total > limit) {
    *error = "RDMA message of " + std::to_string(total) + " bytes exceeds the limit of " +
             std::to_string(limit) + " bytes";
    return false;
  }
  if (table) {
    // For 700 parts this is 62 x 16 = 992 bytes. Create sizes the table buffer from the part count
    // while the read takes its length from the descriptor, so the two have to agree exactly.
    const uint64_t expected = static_cast<uint64_t>(kPacketEntrySize) * TableEntryCount(parts);
    const uint32_t length = header.HeaderEntry(0).length;
    if (length != expected) {
      *error = "Extended parts table descriptor of " + std::to_string(length) + " bytes for " +
               std::to_string(parts) + " RDMA parts, expected " + std::to_string(expected);
      return false;
    }
  }
  uint64_t sum = 0;
  // With a table, descriptor 0 names the table and adds nothing to the message data.
  for (int32_t i = table ? 1 : 0; i < in_header; ++i) {
    const uint32_t length = header.HeaderEntry(i).length;
    if (length == 0) {
      *error = "RDMA part " + std::to_string(i) + " has length 0";
      return false;
    }
    sum += length;
  }
  // With a table, each of its descriptors still adds at least one byte.
  const uint64_t at_least = sum + (table ? static_cast<uint64_t>(TableEntryCount(parts)) : 0);
  // Without a table the sum must match exactly. With one, only a lower bound is known yet: 5000
  // header bytes and 62 table entries need at least 5062, so an announced 5061 is refused before
  // memory is taken. CheckExtendedPartsTable makes the exact comparison later.
  if (table ? at_least > total : sum != total) {
    *error = std::string("RDMA parts add up to ") + (table ? "at least " : "") +
             std::to_string(at_least) + " bytes, but the packet announces " +
             std::to_string(total);
    return false;
  }
  *header_data_bytes = sum;
  return true;
}

}  // namespace

ReceiveMessageContext* ReceiveMessageContext::Create(QueuePairGeneration* generation, AckID ack_id,
                                                     BufferView packet, std::string* error) {
  CHECK(generation != nullptr);
  if (packet.size() < kPacketHeaderSize) {
    *error = "Packet of " + std::to_string(packet.size()) + " bytes too short for its header";
    return nullptr;
  }
  if (!ack_id.IsMessage()) {
    *error = "Messages with RDMA parts need to be acknowledged with an ACK ID given in immediate data";
    return nullptr;
  }
  const MessageFormat& header = *PacketHeader(packet.get());
  uint64_t header_data_bytes = 0;
  if (!CheckHeaderDescriptors(header, packet.size(), &header_data_bytes, error)) return nullptr;

  const auto total = static_cast<int64_t>(header.total_rdma_data_size);
  BufferView data_buffer = GetBufferPool()->TryAllocateView(total);
  // An empty view can only mean a failed allocation: there is at least one data part and none has
  // length 0, so total is at least 1.
  if (data_buffer.empty()) {
    *error = "Unable to allocate " + std::to_string(total) + " bytes for an RDMA message";
    return nullptr;
  }
  BufferView table;
  if (header.HasExtendedPartsTable()) {
    const int64_t table_size = kPacketEntrySize * TableEntryCount(header.num_rdma_parts);
    table = GetBufferPool()->TryAllocateView(table_size);
    if (table.empty()) {
      *error = "Unable to allocate " + std::to_string(table_size) +
               " bytes for an extended parts table";
      return nullptr;
    }
  }
  auto* context = new ReceiveMessageContext(generation, ack_id, std::move(packet),
                                            std::move(data_buffer), std::move(table),
                                            header_data_bytes);
  // Registered before the caller can post a read, so the UnregisterOwning in AllReadsCompleted has
  // its counterpart.
  generation->RegisterOwning(ReceiveOperation::RECEIVE_WITH_RDMA_PARTS);
  return context;
}

// Members are initialised in the order the class declares them. The packet id and response number
// are read from the parameter before packet_ takes it over, the later ones from packet_; declaring
// packet_ ahead of the first two would make them read a moved-from view.
ReceiveMessageContext::ReceiveMessageContext(QueuePairGeneration* generation, AckID ack_id,
                                             BufferView packet, BufferView data_buffer,
                                             BufferView extended_parts_table,
                                             uint64_t header_data_bytes)
    : generation_(generation),
      packet_id_(PacketHeader(packet.get())->packet_id),
      ack_id_(ack_id),
      response_number_(PacketHeader(packet.get())->response_number),
      packet_(std::move(packet)),
      extended_parts_table_(std::move(extended_parts_table)),
      missing_parts_(PacketHeader(packet_.get())->num_rdma_parts),
      num_rdma_parts_(PacketHeader(packet_.get())->num_rdma_parts),
      missing_extended_parts_table_(PacketHeader(packet_.get())->HasExtendedPartsTable()),
      header_data_bytes_(header_data_bytes),
      total_rdma_data_size_(PacketHeader(packet_.get())->total_rdma_data_size) {
  SetReadTarget(std::move(data_buffer));
}

bool ReceiveMessageContext::HasExtendedPartsTable() const {
  CHECK(num_rdma_parts_ != kMaxNumRdmaEntriesInHeader + 1);
  return num_rdma_parts_ > kMaxNumRdmaEntriesInHeader;
}

const BufferView& ReceiveMessageContext::GetExtendedPartsTable() const {
  CHECK(HasExtendedPartsTable());
  return extended_parts_table_;
}

void ReceiveMessageContext::SetReadTarget(BufferView data_buffer) {
  data_buffer_ = std::move(data_buffer);
  current_read_target_ = data_buffer_.get();
}

// The descriptors were checked to add up to the data buffer's size, so a
// read never passes its end.
char* ReceiveMessageContext::ConsumeReadTarget(uint32_t length) {
  CHECK(current_read_target_ != nullptr);
  CHECK(current_read_target_ + length <= data_buffer_.get() + data_buffer_.size())
      << length << " bytes at offset " << (current_read_target_ - data_buffer_.get()) << " of "
      << data_buffer_.size();
  // Slices are handed out back to back: lengths 4096 and 100 get offsets 0 and 4096. The pointer
  // is a plain member, so calls must not overlap.
  char* target = current_read_target_;
  current_read_target_ += length;
  return target;
}

// Builds the request without linking sge into wr, because the struct may still be copied; Prepare
// sets that pointer in the final copy. The work request id carries this context and the kind of
// read, so that a completion can be matched to both.
RdmaReadRequest ReceiveMessageContext::MakeRead(const MessageFormatRdmaEntry& entry,
                                                bool is_table_read, char* target) {
  const BufferView& destination = is_table_read ? extended_parts_table_ : data_buffer_;
  const ContextId context_id = generation_->queue_pair()->verbs_context_id();
  RdmaReadRequest read;
  read.wr.wr_id = (is_table_read ? WorkRequestId::ForExtendedPartsTableRead(this)
                                 : WorkRequestId::ForDataRead(this))
                      .GetValue();
  read.wr.opcode = IBV_WR_RDMA_READ;
  // Without a signaled completion a successful read would never be counted off, and the context
  // would never end.
  read.wr.send_flags = IBV_SEND_SIGNALED;
  read.wr.wr.rdma.remote_addr = entry.address;
  read.wr.wr.rdma.rkey = entry.rkey;
  read.sge = {.addr = reinterpret_cast<uint64_t>(target),
              .length = entry.length,
              .lkey = LocalKey(destination.buffer(), context_id)};
  QueuePairMetrics::ForRole(generation_->queue_pair()->is_server())
      .bytes_remote_read.IncrementBy(entry.length);
  return read;
}

// A read's completion may delete the context as soon as its count is the
// last one outstanding.  So nothing here touches the context after posting
// its last read, and reads that cannot be posted are counted off only at
// the end: until then their counts keep the context alive.
void ReceiveMessageContext::PostReads(PostRead post) {
  const MessageFormat& header = *PacketHeader(packet_.get());
  const bool table = HasExtendedPartsTable();
  const int32_t end = table ? kMaxNumRdmaEntriesInHeader : num_rdma_parts_;
  int32_t failures = 0;
  for (int32_t i = table ? 1 : 0; i < end; ++i) {
    const MessageFormatRdmaEntry entry = header.HeaderEntry(i);
    // Consuming the slice before posting keeps the later parts at their offsets even if this read
    // is refused.
    RdmaReadRequest read = MakeRead(entry, false, ConsumeReadTarget(entry.length));
    const bool last = !table && i == end - 1;
    if (!post(read)) {
      // Marked at once, so that a table read completing meanwhile posts
      // nothing more for a message that is dropped anyway.
      failed_.store(true, std::memory_order_release);
      ++failures;
    } else if (last && failures == 0) {
      return;
    }
  }
  // The table read goes last because its completion leads to HandleExtendedPartsTable, perhaps on
  // another thread, which goes on from current_read_target_ where the loop above stopped.
  if (table) {
    RdmaReadRequest read =
        MakeRead(header.HeaderEntry(0), true, extended_parts_table_.get());
    if (post(read)) {
      if (failures == 0) return;
    } else {
      // Neither the table nor the reads it names will happen.
      const bool previous_missing_table = missing_extended_parts_table_.exchange(false);
      CHECK(previous_missing_table);
      // One for the table read and one for each entry: 1 + 62 = 63 for 700 parts. If the 637
      // header reads were refused as well, failures is 700 and RecordPostFailures finishes the
      // context itself.
      failures += 1 + TableEntryCount(num_rdma_parts_);
    }
  }
  RecordPostFailures(failures);
}

std::string ReceiveMessageContext::CheckExtendedPartsTable() const {
  const char* table = extended_parts_table_.get();
  // Starts from the header's share, so that the sum covers the whole message and can be held
  // against the announced total.
  uint64_t sum = header_data_bytes_;
  for (int32_t j = 0; j < TableEntryCount(num_rdma_parts_); ++j) {
    const MessageFormatRdmaEntry entry = EntryAt(table + kPacketEntrySize * j);
    if (entry.length == 0) {
      return "RDMA part " + std::to_string(kMaxNumRdmaEntriesInHeader + j) + " has length 0";
    }
    sum += entry.length;
  }
  if (sum != total_rdma_data_size_) {
    return "RDMA parts add up to " + std::to_string(sum) + " bytes, but the packet announces " +
           std::to_string(total_rdma_data_size_);
  }
  return std::string();
}

void ReceiveMessageContext::HandleExtendedPartsTable(bool connected, PostRead post) {
  CHECK(HasExtendedPartsTable());
  if (!connected || failed()) {
    RecordReadFailure(true);
    return;
  }
  // The whole table is checked before any of its reads is posted, so a bad entry at its end leaves
  // no earlier ones under way.
  const std::string broken = CheckExtendedPartsTable();
  if (!broken.empty()) {
    // Reported before the table read is counted off, since packet_id_ and generation_ may be gone
    // after RecordReadFailure.
    generation_->queue_pair()->ReportPeerFault(
        "Extended parts table of packet id " + std::to_string(packet_id_) + ": " + broken,
        generation_->generation_id());
    RecordReadFailure(true);
    return;
  }
  // The table read is still counted, so this context outlives the loop
  // whatever the reads' completions do meanwhile.
  int32_t failures = 0;
  const char* table = extended_parts_table_.get();
  for (int32_t j = 0; j < TableEntryCount(num_rdma_parts_); ++j) {
    const MessageFormatRdmaEntry entry = EntryAt(table + kPacketEntrySize * j);
    RdmaReadRequest read = MakeRead(entry, false, ConsumeReadTarget(entry.length));
    if (!post(read)) ++failures;
  }
  if (failures > 0) {
    failed_.store(true, std::memory_order_release);
    const int32_t previous = missing_parts_.fetch_sub(failures, std::memory_order_acq_rel);
    // Strictly greater, because the table read itself is still counted; RecordReadSuccess below
    // takes that one off.
    CHECK(previous > failures) << previous << " " << failures;
  }
  RecordReadSuccess(true);
}

void ReceiveMessageContext::RecordPostFailures(int32_t failures) {
  failed_.store(true, std::memory_order_release);
  const int32_t previous = missing_parts_.fetch_sub(failures, std::memory_order_acq_rel);
  CHECK(previous >= failures) << previous << " " << failures;
  // When no posted read is outstanding, no completion is left to finish the context, so it is
  // finished on this thread.
  if (previous == failures) AllReadsCompleted();
}

void ReceiveMessageContext::RecordReadSuccess(bool is_table_read) {
  if (is_table_read) {
    // Cleared before the count drops, so that the thread that reaches 0 finds it false.
    const bool previous_missing_table = missing_extended_parts_table_.exchange(false);
    CHECK(previous_missing_table);
  }
  // fetch_sub returns the old value, so exactly one caller sees 1. The acquire-release order makes
  // what other threads wrote before their own decrement, such as failed_, visible to that caller.
  const int32_t previous_missing_parts = missing_parts_.fetch_sub(1, std::memory_order_acq_rel);
  CHECK(previous_missing_parts > 0);
  if (previous_missing_parts == 1) AllReadsCompleted();
}

void ReceiveMessageContext::RecordReadFailure(bool is_table_read) {
  failed_.store(true, std::memory_order_release);
  if (is_table_read) {
    // The table's entries will not be read, so their counts go first, 62 of 700 parts. The table
    // read's own count stays until RecordReadSuccess, which here just counts: with failed_ set
    // nothing is delivered.
    const int32_t entries = TableEntryCount(num_rdma_parts_);
    const int32_t previous = missing_parts_.fetch_sub(entries, std::memory_order_acq_rel);
    CHECK(previous > entries) << previous << " " << entries;
  }
  RecordReadSuccess(is_table_read);
}

void ReceiveMessageContext::AllReadsCompleted() {
  CHECK(!missing_extended_parts_table_.load())
      << "All reads completed, but extended parts table is still missing";
  // Copied out because the unregistration below needs it after the members are gone.
  QueuePairGeneration* const generation = generation_;
  if (!failed()) {
    QueuePairInterface* queue_pair = generation->queue_pair();
    BufferView header;
    BufferView message;
    BufferView data;
    std::string error;
    if (CutBufferList({packet_, data_buffer_}, packet_id_, &header, &message, &data, &error)) {
      queue_pair->DispatchMessage(packet_id_, std::move(header), std::move(message),
                                  std::move(data), generation->generation_id(), response_number_);
      queue_pair->QueueAck(AckID::CreateForAck(ack_id_), generation->generation_id());
    } else {
      queue_pair->ReportPeerFault(error, generation->generation_id());
    }
  }
  // The views go before the unregistration: the drain it may complete can
  // end the queue pair.
  delete this;
  generation->UnregisterOwning(ReceiveOperation::RECEIVE_WITH_RDMA_PARTS);
}

// Treats the two buffers as one stream of bytes and turns offsets back into a buffer and a
// position in it. With sizes 200 and 1000 the starts are 0 and 200 and the end is 1200, so offset
// 250 is byte 50 of the second buffer.
bool ReceiveMessageContext::CutBufferList(const std::array<BufferView, 2>& buffers,
                                          uint32_t packet_id, BufferView* header,
                                          BufferView* message, BufferView* data,
                                          std::string* error) {
  // Used on every failure, so that a block already cut does not reach the caller beside an error.
  const auto clear_outputs = [&] {
    header->Clear();
    message->Clear();
    data->Clear();
  };
  if (buffers[0].size() < kPacketHeaderSize) {
    clear_outputs();
    *error = "Packet of " + std::to_string(buffers[0].size()) + " bytes has no header, packet id " +
             std::to_string(packet_id);
    return false;
  }
  const std::array<int64_t, 2> starts = {0, buffers[0].size()};
  const int64_t end = buffers[0].size() + buffers[1].size();
  // The buffer that holds the byte at `offset`, or -1.
  const auto buffer_of = [&](int64_t offset) -> int {
    for (int b = 0; b < 2; ++b) {
      if (offset >= starts[b] && offset < starts[b] + buffers[b].size()) return b;
    }
    return -1;
  };
  const auto not_contained = [&](const char* what, int64_t offset, int64_t length) {
    clear_outputs();
    *error = std::string(what) + " not fully contained in the received buffers: offset " +
             std::to_string(offset) + ", length " + std::to_string(length) + ", buffer sizes " +
             std::to_string(buffers[0].size()) + " and " + std::to_string(buffers[1].size()) +
             ", packet id " + std::to_string(packet_id);
    return false;
  };

  const int64_t marker_offset = PacketHeader(buffers[0].get())->GetDirectDataOffset();
  const auto marker_size = static_cast<int64_t>(rpc::RecordMarker::get_size());
  const int marker_buffer = buffer_of(marker_offset);
  // The offset comes from the peer's packet and may lie outside both buffers; the first test
  // catches the -1 before it is used as an index.
  if (marker_buffer < 0 ||
      marker_size > starts[marker_buffer] + buffers[marker_buffer].size() - marker_offset) {
    return not_contained("Record marker", marker_offset, marker_size);
  }
  const rpc::RecordMarker marker(buffers[marker_buffer].get() + (marker_offset - starts[marker_buffer]));

  struct Block {
    const char* name;
    int64_t length;
    BufferView* output;
  };
  const std::array<Block, 3> blocks = {{{"Header buffer", marker.header_len(), header},
                                        {"Message buffer", marker.message_len(), message},
                                        {"Data buffer", marker.data_len(), data}}};
  int64_t offset = marker_offset + marker_size;
  for (const Block& block : blocks) {
    // Tested first because no buffer holds the end offset, so an empty last block would otherwise
    // be refused.
    if (offset == end && block.length == 0) {
      block.output->Clear();
      continue;
    }
    const int b = buffer_of(offset);
    // Compares with the bytes left in the buffer instead of adding offset and length, so a huge
    // length cannot overflow. With 200 bytes in the first buffer, a block of 50 at offset 180 has
    // 20 left and is refused, even if the second buffer holds more.
    if (b < 0 || block.length > starts[b] + buffers[b].size() - offset) {
      return not_contained(block.name, offset, block.length);
    }
    *block.output = buffers[b].CreateView(Range(offset - starts[b], block.length));
    offset += block.length;
  }
  // No block can pass the end, so a difference means trailing bytes that the marker does not
  // account for.
  if (offset != end) {
    clear_outputs();
    *error = "Record marker " + marker.ToString() + " covers " +
             std::to_string(offset - marker_offset) + " bytes, but the message holds " +
             std::to_string(end - marker_offset) + ", packet id " + std::to_string(packet_id);
    return false;
  }
  return true;
}

}  // namespace velmora::rdma
