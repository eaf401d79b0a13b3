/*
 * Turns one serialized message into an RDMA send: a packet header, the parts that travel with it,
 * and entries for the parts that the peer fetches by RDMA read. The constructor does the whole
 * layout; a message that breaks a size limit leaves a failure text there instead of a finished
 * packet. A plan first fixes the shape and the sizes, then the layout fills the header and the
 * scatter/gather list and checks its own sums against the plan. Granting remote read is a later
 * step that rewrites the keys in the finished entries, and the grants last until they are revoked
 * or the context ends. The outcome goes to the callback, and the memory of ended contexts is kept
 * for new ones.
 */
#include "rdma/send_message_context.h"

#include <boost/lockfree/stack.hpp>

#include <algorithm>
#include <cstring>
#include <new>
#include <limits>
#include <utility>

#include "base/scope_exit.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/memory_keys.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/queue_pair_interface.h"
#include "util/logging.h"

namespace velmora::rdma {

// Compared with the bytes of the send itself, packet header included and RDMA parts left out. 0
// turns inline sending off.
GlobalConstant<uint32_t> rdma_max_inline_data("rdma.max_inline_data", 128,
                                              "Max message size to send inline");

namespace {

// The planned layout of one message (the shape rules of the header).
struct SendLayout {
  // Entries the peer has to read, counting the extended table itself when there is one.
  int32_t rdma_parts = 0;
  // Size of the packet header buffer: the fixed header and the entries stored right behind it.
  int64_t header_size = 0;
  // How many message buffers, from the first on, travel in the send. The header buffer is not
  // counted.
  int64_t direct_buffers = 0;
  // Bytes of the whole send, header buffer included.
  int64_t direct_total_size = 0;
  bool extended = false;
};

// Tries four shapes in order and takes the first that fits: everything direct, the first buffer
// direct and the others by RDMA, everything by RDMA, and everything by RDMA with an extended
// table. `first` is the size of buffer 0 and `rest` the sum of the others.
SendLayout PlanLayout(int64_t buffers, int64_t first, int64_t rest, int32_t max_sge) {
  SendLayout plan;
  // The comparison with max_sge is strict because the header takes one scatter/gather entry: with
  // 4 entries, at most 3 buffers can go directly.
  if (kPacketHeaderSize + first + rest <= kVerbsPacketSize && buffers < max_sge) {
    plan.header_size = kPacketHeaderSize;
    plan.direct_buffers = buffers;
    plan.direct_total_size = kPacketHeaderSize + first + rest;
  } else if (first + kPacketEntrySize * (buffers - 1) + kPacketHeaderSize <= kVerbsPacketSize) {
    // Buffer 0 rides behind the header and each other buffer gets an entry, so 3 buffers make 2
    // parts.
    plan.rdma_parts = static_cast<int32_t>(buffers - 1);
    plan.header_size = kPacketHeaderSize + kPacketEntrySize * (buffers - 1);
    plan.direct_buffers = 1;
    plan.direct_total_size = first + plan.header_size;
  } else if (buffers <= kMaxNumRdmaEntriesInHeader) {
    // The first buffer is too large to ride along, so it becomes a part too and only the header is
    // sent.
    plan.rdma_parts = static_cast<int32_t>(buffers);
    plan.header_size = kPacketHeaderSize + kPacketEntrySize * buffers;
    plan.direct_total_size = plan.header_size;
  } else {
    // One more than the buffers, because entry 0 describes the table. With one buffer more than
    // the header has entries, the header holds the table's entry and all but two of the buffers'
    // entries, and the table holds those two.
    plan.rdma_parts = static_cast<int32_t>(buffers + 1);
    plan.header_size = kExtendedPartsTablePacketSize;
    plan.direct_total_size = kExtendedPartsTablePacketSize;
    plan.extended = true;
  }
  return plan;
}

// Memory of destroyed contexts.  Enough for the messages that many queue
// pairs keep in flight at once; beyond it, memory goes back to the heap.
constexpr size_t kRecycledSendContexts = 1024;
using RecycledSendContexts =
    boost::lockfree::stack<void*, boost::lockfree::capacity<kRecycledSendContexts>>;

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer memory really goes back to the heap, so that a use after delete is
// noticed instead of hitting a recycled block.
constexpr bool kRecycleSendContexts = false;
#else
constexpr bool kRecycleSendContexts = true;
#endif

RecycledSendContexts& RecycledContexts() {
  // Never destroyed: contexts may end during the program's exit.
  static auto* const recycled = new RecycledSendContexts();
  return *recycled;
}

}  // namespace

void* SendMessageContext::operator new(size_t size) {
  // Recycled blocks all have this one size, so a larger derived class must not draw from them.
  CHECK(size == sizeof(SendMessageContext)) << size;
  void* memory = nullptr;
  // An empty stack makes pop return false, and the heap serves the request.
  if (kRecycleSendContexts && RecycledContexts().pop(memory)) return memory;
  return ::operator new(size);
}

void SendMessageContext::operator delete(void* memory, size_t /*size*/) {
  if (memory == nullptr) return;
  // The push fails when the stack is full, and then the heap takes the block. After a successful
  // push another thread may already own the memory, so it must not be touched here.
  if (kRecycleSendContexts && RecycledContexts().bounded_push(memory)) return;
  ::operator delete(memory);
}

SendMessageContext::SendMessageContext(uint32_t packet_id, uint32_t call_id,
                                       ContextId verbs_context_id, uint32_t response_number,
                                       Callback callback,
                                       std::vector<BufferView> serialized_message,
                                       int32_t max_send_scatter_gather_elements)
    : callback_(std::move(callback)),
      call_id_(call_id),
      verbs_context_id_(verbs_context_id),
      packet_id_(packet_id),
      message_buffers_(std::move(serialized_message)) {
  CHECK(max_send_scatter_gather_elements >= 1 &&
        max_send_scatter_gather_elements <= kMaxSendScatterGatherElements)
      << max_send_scatter_gather_elements;
  CHECK(!message_buffers_.empty() && !message_buffers_[0].empty()) << "!serialized_message[0].empty()";
  CHECK(message_buffers_[0].get() != nullptr) << "serialized_message[0].get() != nullptr";
  // Layout parses the record marker from the first buffer alone, so it must lie there in one
  // piece.
  CHECK(message_buffers_[0].size() >= static_cast<int64_t>(rpc::RecordMarker::get_size()))
      << message_buffers_[0].size();
  // Empty buffers go first, so they neither count against the limit nor get copied. The limit is
  // tested before the copying, so a refused message takes nothing from the pool.
  DropEmptyDataBuffers();
  if (static_cast<int64_t>(message_buffers_.size()) > kMaxBuffersPerMessage) {
    layout_failure_ = "Too many buffers for one RDMA message";
    return;
  }
  CopyUnregisteredBuffers();
  Layout(response_number, max_send_scatter_gather_elements);
}

// An empty part would make the peer post a read of length 0, which the
// packet format forbids; without it the message is the same byte stream.
void SendMessageContext::DropEmptyDataBuffers() {
  // The search starts behind buffer 0, which was checked to be non-empty. The remaining buffers
  // keep their order, and with it the byte stream.
  message_buffers_.erase(std::remove_if(message_buffers_.begin() + 1, message_buffers_.end(),
                                        [](const BufferView& view) { return view.empty(); }),
                         message_buffers_.end());
}

// A pool of heap memory registers nothing, so there is nothing to gain by
// copying; a registered pool's peers can read only its own buffers.
void SendMessageContext::CopyUnregisteredBuffers() {
  BufferPool* pool = GetBufferPool();
  if (pool->allocator()->CanWrapExternalMemory()) return;
  for (BufferView& view : message_buffers_) {
    if (view.has_buffer() && view.buffer()->has_registered_memory()) continue;
    BufferView copy = pool->AllocateView(view.size());
    std::memcpy(copy.get(), view.get(), static_cast<size_t>(view.size()));
    // The copy takes the original's place in the list at the same size, so the layout sees an
    // unchanged message.
    view = std::move(copy);
  }
}

void SendMessageContext::Layout(uint32_t response_number, int32_t max_send_scatter_gather_elements) {
  const auto buffers = static_cast<int64_t>(message_buffers_.size());
  const int64_t first = message_buffers_[0].size();
  int64_t rest = 0;
  for (int64_t i = 1; i < buffers; ++i) rest += message_buffers_[i].size();
  const SendLayout plan = PlanLayout(buffers, first, rest, max_send_scatter_gather_elements);
  // An entry's length field has 32 bits: 4294967295 bytes pass, while 4294967296 would be stored
  // as 0. Only RDMA parts need the test, since direct buffers are bounded by the packet size. It
  // comes before any allocation.
  for (int64_t i = plan.direct_buffers; i < buffers; ++i) {
    if (message_buffers_[i].size() > std::numeric_limits<uint32_t>::max()) {
      layout_failure_ = "RDMA part longer than 4 GiB";
      return;
    }
  }

  packet_header_buffer_ = GetBufferPool()->AllocateView(plan.header_size);
  packet_header_ = PacketHeader(packet_header_buffer_.get());
  // Pool memory may still hold bytes of an earlier message, so the shared field is cleared before
  // version and flags are put into it.
  packet_header_->version_and_flags = 0;
  packet_header_->SetVersion(kMessageFormatVersion);
  packet_header_->SetFlags(plan.extended ? kExtendedPartsTableFlag : 0);
  packet_header_->num_rdma_parts = static_cast<uint16_t>(plan.rdma_parts);
  packet_header_->packet_id = packet_id_;
  packet_header_->response_number = response_number;
  packet_header_->total_rdma_data_size = 0;
  // This records only the buffer's address and length, so the fields and entries written further
  // down still go out with the send.
  SetDirectPart(0, packet_header_buffer_);
  // The header's scatter/gather entry covers the whole header buffer; the
  // running size counts what is in it so far.
  int64_t current_header_size = kPacketHeaderSize;
  total_size_ = kPacketHeaderSize;

  int32_t rdma_part_no = 0;
  if (plan.extended) {
    // Room for the entries that do not fit in the header: the total number of parts less those the
    // header holds.
    extended_rdma_parts_table_buffer_ =
        GetBufferPool()->AllocateView(kPacketEntrySize * (plan.rdma_parts - kMaxNumRdmaEntriesInHeader));
    extended_rdma_parts_table_ =
        reinterpret_cast<MessageFormatRdmaEntry*>(extended_rdma_parts_table_buffer_.get());
    // The table is itself a part that the peer must read, so it takes entry 0 and the message's
    // buffers start at entry 1.
    SetRdmaPart(0, extended_rdma_parts_table_buffer_);
    current_header_size += kPacketEntrySize;
    total_size_ += kPacketEntrySize;
    rdma_part_no = 1;
  }

  int64_t direct_parts_to_add = plan.direct_buffers;
  uint64_t rdma_data_total = 0;
  for (int64_t k = 0; k < buffers; ++k) {
    const BufferView& view = message_buffers_[k];
    if (direct_parts_to_add > 0) {
      // Shifted by one because scatter/gather entry 0 is the packet header.
      SetDirectPart(static_cast<int32_t>(k + 1), view);
      total_size_ += view.size();
      --direct_parts_to_add;
      continue;
    }
    SetRdmaPart(rdma_part_no, view);
    // Only entries inside the header add to the send. Those in the extended table are fetched by
    // the peer along with the table.
    if (rdma_part_no < kMaxNumRdmaEntriesInHeader) {
      current_header_size += kPacketEntrySize;
      total_size_ += kPacketEntrySize;
    }
    // Counts message data only, so the extended table's own bytes are not in the total.
    rdma_data_total += static_cast<uint64_t>(view.size());
    ++rdma_part_no;
  }
  packet_header_->total_rdma_data_size = rdma_data_total;
  total_rdma_data_size_ = rdma_data_total;
  num_rdma_parts_ = plan.rdma_parts;
  has_rdma_parts_ = plan.rdma_parts != 0;

  CHECK(direct_parts_to_add == 0);
  if (!has_rdma_parts_) CHECK(packet_header_->total_rdma_data_size == 0);
  CHECK(ibv_sge_list_size_ <= static_cast<int32_t>(ibv_sge_list_.size()));
  CHECK(ibv_sge_list_size_ <= max_send_scatter_gather_elements);
  CHECK(rdma_part_no == plan.rdma_parts);
  // The plan and the loop above derive the sizes separately. A difference would mean a header with
  // unfilled bytes or missing entries, so it is fatal.
  CHECK(current_header_size == plan.header_size)
      << "Miscalculated header size. Calculated " << plan.header_size << " have "
      << current_header_size;
  CHECK(total_size_ == plan.direct_total_size)
      << "Miscalculated message size. Calculated " << plan.direct_total_size << " have "
      << total_size_;
  CHECK(total_size_ <= kVerbsPacketSize);
  const rpc::RecordMarker marker(message_buffers_[0].get());
  CHECK(marker.version() == rpc::RecordMarker::kRpcVersionLegacy);
  const int64_t total_size_with_rdma_parts = kPacketHeaderSize + first + rest;
  // The lengths in the record marker must add up to the bytes in the buffers, or the marker would
  // describe a different message from the one laid out. The packet header size stands on both
  // sides and cancels out.
  CHECK(total_size_with_rdma_parts ==
        kPacketHeaderSize + static_cast<int64_t>(rpc::RecordMarker::get_size()) +
            marker.header_len() + marker.message_len() + static_cast<int64_t>(marker.data_len()))
      << marker.ToString();
}

void SendMessageContext::SetDirectPart(int32_t sge_no, const BufferView& view) {
  // Entries are only appended: the number must be the next free slot, which leaves no gap in the
  // list handed to the device.
  CHECK(sge_no == ibv_sge_list_size_) << sge_no;
  CHECK(sge_no < static_cast<int32_t>(ibv_sge_list_.size())) << sge_no;
  ibv_sge_list_[sge_no] = {.addr = reinterpret_cast<uint64_t>(view.get()),
                           .length = static_cast<uint32_t>(view.size()),
                           .lkey = LocalKey(view.buffer(), verbs_context_id_)};
  // Also catches a size whose low 32 bits are zero after the cast.
  CHECK(ibv_sge_list_[sge_no].length > 0);
  ibv_sge_list_size_ = sge_no + 1;
}

// Maps a part number to the place of its entry, in the header first and then in the extended
// table, whose numbering starts again at 0: part kMaxNumRdmaEntriesInHeader is the table's first
// entry.
char* SendMessageContext::RdmaEntryLocation(int32_t rdma_part_no) {
  if (rdma_part_no < kMaxNumRdmaEntriesInHeader) {
    const int64_t offset = kPacketHeaderSize + kPacketEntrySize * rdma_part_no;
    // Stops a write behind the header buffer, which is only as large as the planned number of
    // entries.
    CHECK(offset + kPacketEntrySize <= packet_header_buffer_.size()) << rdma_part_no;
    return packet_header_buffer_.get() + offset;
  }
  const int64_t offset = kPacketEntrySize * (rdma_part_no - kMaxNumRdmaEntriesInHeader);
  CHECK(offset + kPacketEntrySize <= extended_rdma_parts_table_buffer_.size()) << rdma_part_no;
  return extended_rdma_parts_table_buffer_.get() + offset;
}

void SendMessageContext::SetRdmaPart(int32_t rdma_part_no, const BufferView& view) {
  const MessageFormatRdmaEntry entry{.address = reinterpret_cast<uint64_t>(view.get()),
                                     .length = static_cast<uint32_t>(view.size()),
                                     .rkey = RemoteKey(view.buffer(), verbs_context_id_)};
  // Copied as bytes, so the entry's place in the packet needs no particular alignment.
  std::memcpy(RdmaEntryLocation(rdma_part_no), &entry, sizeof(entry));
}

// Registers every RDMA part again for remote read and puts the new key into its entry. It has to
// run before the send is posted, as the keys travel in the packet. After false the message must
// not be sent: entries already rewritten hold keys of regions that were revoked again.
bool SendMessageContext::GrantRemoteRead(ibv_pd* protection_domain) {
  // A second grant needs a revoke in between; otherwise each part would be registered twice.
  CHECK(remote_read_grants_.empty());
  if (!has_rdma_parts_) return true;
  // Reserved up front so that adding a region cannot fail for lack of memory once it is
  // registered, which would lose track of it.
  remote_read_grants_.reserve(static_cast<size_t>(num_rdma_parts_));
  for (int32_t part = 0; part < num_rdma_parts_; ++part) {
    char* location = RdmaEntryLocation(part);
    MessageFormatRdmaEntry entry;
    std::memcpy(&entry, location, sizeof(entry));
    // Address and length come from the entry itself, so the extended table is covered as part 0.
    // Its entries may still change afterwards, because registering takes no copy of the memory.
    ibv_mr* region = (IbVerbs::Get()->ibv_reg_mr)(
        protection_domain, reinterpret_cast<void*>(entry.address), entry.length,
        IBV_ACCESS_REMOTE_READ);
    if (region == nullptr) {
      RevokeRemoteRead();
      return false;
    }
    remote_read_grants_.push_back(region);
    entry.rkey = region->rkey;
    std::memcpy(location, &entry, sizeof(entry));
  }
  return true;
}

void SendMessageContext::RevokeRemoteRead() {
  // Does nothing when no grant is held, so it can run after a failed grant and again from the
  // destructor.
  for (ibv_mr* region : remote_read_grants_) {
    const int result = IbVerbs::Get()->ibv_dereg_mr(region);
    // A region that stayed registered would let the peer read the memory after the pool had given
    // it to another message.
    CHECK(result == 0) << "Could not revoke remote read of a message: " << result;
  }
  remote_read_grants_.clear();
}

// The body runs before the members are destroyed, so the grants end while the buffers they cover
// are still held.
SendMessageContext::~SendMessageContext() { RevokeRemoteRead(); }

void SendMessageContext::SetQueuePairGeneration(QueuePairGeneration* generation) {
  // Can be set only once. The message text reads the old generation, which is non-null whenever
  // this check fails.
  CHECK(queue_pair_generation_ == nullptr)
      << "qp=" << queue_pair_generation_->queue_pair()->queue_pair_number()
      << "QueuePairGeneration of SendverbContext already set";
  queue_pair_generation_ = generation;
}

QueuePairGeneration* SendMessageContext::GetQueuePairGeneration() const {
  CHECK(queue_pair_generation_ != nullptr) << "QueuePairGeneration of SendMessageContext not set";
  return queue_pair_generation_;
}

void SendMessageContext::ReportSuccess(int64_t generation_id) {
  Report(rpc::TransportInterface::NO_ERROR, std::string(), generation_id);
}

void SendMessageContext::ReportFailure(const std::string& text, int64_t generation_id) {
  Report(rpc::TransportInterface::CONNECTION_FAILED, text, generation_id);
}

// The one-element list of call ids is the same vector each time on a
// thread, so a report allocates nothing; a report made from inside another
// one's callback gets a list of its own.
void SendMessageContext::Report(rpc::TransportInterface::TransportError error,
                                const std::string& text, int64_t generation_id) {
  // The callback is kept after the call, so each report calls it again; reporting once is up to
  // the caller.
  if (!callback_) return;
  thread_local std::vector<uint32_t> reusable_call_ids;
  thread_local bool reusable_in_use = false;
  // An inner report must not reassign the list that the outer callback may still be reading.
  if (reusable_in_use) {
    callback_(std::vector<uint32_t>{call_id_}, error, text, generation_id);
    return;
  }
  reusable_in_use = true;
  // Clears the flag even if the callback throws; otherwise this thread would allocate a list for
  // every later report.
  const ScopeExit release([] { reusable_in_use = false; });
  reusable_call_ids.assign(1, call_id_);
  callback_(reusable_call_ids, error, text, generation_id);
}

bool SendMessageContext::IsInline() const {
  const uint32_t limit = rdma_max_inline_data.Get();
  // With a limit of 128, a send of 128 bytes is inline and one of 129 is not. A message with large
  // RDMA parts can still qualify, since only its header and direct parts count.
  return limit != 0 && total_size_ <= static_cast<int64_t>(limit);
}

std::string SendMessageContext::ToString() const {
  // The size is that of the send alone, without the bytes the peer reads by RDMA.
  return "id=" + std::to_string(packet_id_) + " size=" + std::to_string(total_size_) +
         " rdma=" + (has_rdma_parts_ ? "true" : "false");
}

}  // namespace velmora::rdma
