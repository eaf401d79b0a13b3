/*
 * Runs received packets through ReceiveMessageContext inside one process, with memory copies
 * standing in for RDMA reads. A test builds a PeerPacket whose descriptors point into local
 * memory, lets Create check it, and hands PostReads a ReadPoster that records the reads it
 * accepts. The test then copies bytes with Perform where they matter and reports completions in an
 * order it picks; for a message with an extended table, HandleExtendedPartsTable is what posts the
 * reads of the table's parts. Results are read from the RecordingQueuePair and from the counts in
 * the generation. The context pointer is used only until the last completion has been reported.
 */
#include "rdma/receive_message_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/global_buffer_pool.h"
#include "rdma/mock_ibverbs.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/queue_pair_metrics.h"
#include "rdma/rdma_support.h"
#include "rdma/send_message_context.h"
#include "rdma/work_request_id.h"
#include "tests/support/rdma_messages.h"
#include "tests/support/recording_queue_pair.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wire_bytes.h"

namespace velmora::rdma {
namespace {

using testing_support::Bytes;
using testing_support::LittleEndianBytes;
using testing_support::MessageStream;
using testing_support::RecordingQueuePair;

constexpr uint32_t kPeerKey = 0x5A5A;
const AckID kMessageAck = AckID::CreateForMessage(77);

// A packet as a peer writes it, field by field from the packet tables.
struct PeerPacket {
  uint8_t first_byte = 0x10;
  // Set apart from entries.size() because the two may differ: a message with an extended table
  // announces 700 parts but carries 638 descriptors, and a broken packet can announce more parts
  // than it describes.
  uint16_t parts = 0;
  uint32_t packet_id = 41;
  uint32_t response_number = 0xFFFFFFFF;
  // Counts the bytes to be read by RDMA only, not those in direct. A stream of 212 bytes with 62
  // of them direct announces 150.
  uint64_t total = 0;
  std::vector<MessageFormatRdmaEntry> entries;
  // Leading bytes of the stream that travel in the packet itself, after the descriptors. Empty
  // when the whole message is read by RDMA.
  std::string direct;

  // The fixed fields take 1 + 2 + 4 + 4 + 8 = 19 bytes and each descriptor 8 + 4 + 4 = 16, so two
  // descriptors without direct bytes make a packet of 51. Expected error texts below depend on
  // these sizes.
  std::string Wire() const {
    std::string bytes = Bytes({first_byte}) + LittleEndianBytes(parts) + LittleEndianBytes(packet_id) +
                        LittleEndianBytes(response_number) + LittleEndianBytes(total);
    for (const MessageFormatRdmaEntry& entry : entries) {
      bytes += LittleEndianBytes(entry.address) + LittleEndianBytes(entry.length) +
               LittleEndianBytes(entry.rkey);
    }
    return bytes + direct;
  }
};

// The address is an ordinary pointer of this process, so whatever it points to has to stay in
// place until the read has been performed.
MessageFormatRdmaEntry PeerPart(const char* address, uint32_t length) {
  return {.address = reinterpret_cast<uint64_t>(address), .length = length, .rkey = kPeerKey};
}

// The peer's message: the stream (marker, header, message, data) in the
// peer's memory, cut into parts of the given lengths.
struct PeerMessage {
  PeerMessage(int64_t header, int64_t message, int64_t data) : stream(MessageStream(header, message, data)) {}
  std::string stream;
  // Cuts consecutive parts, each starting where the one before ended: lengths 100, 200 and 300
  // give offsets 0, 100 and 300. The entries point into stream, so this object must outlive them
  // and its string must not be changed in size or moved.
  std::vector<MessageFormatRdmaEntry> Parts(const std::vector<uint32_t>& lengths, int64_t from = 0) const {
    std::vector<MessageFormatRdmaEntry> parts;
    for (uint32_t length : lengths) {
      parts.push_back(PeerPart(stream.data() + from, length));
      from += length;
    }
    return parts;
  }
};

// The receive buffer the packet arrived in, cut to the received bytes.
BufferView Received(const std::string& wire) {
  BufferView buffer = GetBufferPool()->AllocateView(kVerbsPacketSize);
  std::memcpy(buffer.get(), wire.data(), wire.size());
  return buffer.CreateView(Range(0, static_cast<int64_t>(wire.size())));
}

// Posts reads as the queue pair would, keeping them for the test to carry
// out; fails the posts whose numbers (counted from 0) it is told to, and
// checks that every read lands inside the buffer it belongs to.
class ReadPoster {
 public:
  // Takes the buffer addresses and sizes from the context up front, so it has to be built after
  // Create and before the last completion. The table's bounds stay null and 0 for a message
  // without an extended table.
  explicit ReadPoster(const ReceiveMessageContext* context, std::set<int> failing_posts = {})
      : data_(context->data_buffer().get()),
        data_size_(context->data_buffer().size()),
        failing_(std::move(failing_posts)) {
    if (context->HasExtendedPartsTable()) {
      table_ = context->GetExtendedPartsTable().get();
      table_size_ = context->GetExtendedPartsTable().size();
    }
  }

  // Returns whether the post succeeded. The request says through its work request id whether it
  // fills the table or the data, and that picks the buffer whose bounds are checked and the list
  // it is kept in.
  bool operator()(RdmaReadRequest& read) {
    // Counted for failing posts too, and across both kinds of read, so a number in failing_ means
    // the position among all attempts.
    const int number = posts_++;
    const WorkRequestId id(read.wr.wr_id);
    const bool table = id.GetType() == WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ;
    EXPECT_TRUE(table || id.GetType() == WorkRequestId::Type::RDMA_DATA_READ);
    EXPECT_EQ(read.wr.opcode, IBV_WR_RDMA_READ);
    // Prepare() has to point the work request at the scatter entry of this same request, not at
    // that of another copy.
    EXPECT_EQ(read.Prepare()->sg_list, &read.sge);
    const char* begin = table ? table_ : data_;
    const int64_t size = table ? table_size_ : data_size_;
    const auto* target = reinterpret_cast<const char*>(read.sge.addr);
    EXPECT_TRUE(target >= begin && target + read.sge.length <= begin + size)
        << "read of " << read.sge.length << " bytes outside its buffer";
    // A refused post is checked like the others but not kept, so reads() and table_reads() hold
    // just those for which a completion is due.
    if (failing_.contains(number)) return false;
    (table ? table_reads_ : reads_).push_back(read);
    return true;
  }

  // Carries the reads out: the peer's bytes into the local buffers.
  static void Perform(const RdmaReadRequest& read) {
    std::memcpy(reinterpret_cast<void*>(read.sge.addr),
                reinterpret_cast<const void*>(read.wr.wr.rdma.remote_addr), read.sge.length);
  }

  // Grows when HandleExtendedPartsTable posts the table's parts, which can move the elements.
  // Loops that run across that call use indexes and take the size anew.
  std::vector<RdmaReadRequest>& reads() { return reads_; }
  std::vector<RdmaReadRequest>& table_reads() { return table_reads_; }
  const char* data() const { return data_; }

 private:
  const char* data_;
  int64_t data_size_;
  const char* table_ = nullptr;
  int64_t table_size_ = 0;
  std::set<int> failing_;
  int posts_ = 0;
  std::vector<RdmaReadRequest> reads_;
  std::vector<RdmaReadRequest> table_reads_;
};

// Called from the initializer of pool_, so the RDMA support is installed before the pool is
// constructed.
int RegisteredPool() {
  InstallRdmaSupport();
  return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
}

class ReceiveMessageContextTest : public testing::Test {
 protected:
  // Runs before the members are destroyed, while the generation and the queue pair it points to
  // both still exist.
  ~ReceiveMessageContextTest() override { generation_.StartDrain(); }

  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. Callers check
  // for null themselves before they go on.
  ReceiveMessageContext* Create(const PeerPacket& packet, AckID ack = kMessageAck) {
    std::string error;
    ReceiveMessageContext* context =
        ReceiveMessageContext::Create(&generation_, ack, Received(packet.Wire()), &error);
    EXPECT_NE(context, nullptr) << error;
    return context;
  }

  // Every operation of the message has ended: the generation is as fresh.
  void ExpectNothingInFlight() {
    // The one remaining owner is the count without a message; a live context raises it to 2. A
    // message that was neither delivered nor dropped to its end would show up here.
    EXPECT_EQ(generation_.owners(), 1);
    EXPECT_EQ(generation_.operations_in_progress(QueuePairGeneration::Operation::RECEIVE_WITH_RDMA_PARTS), 0);
  }

  // Expects exactly one message and one acknowledgement since the last Clear(). The stream starts
  // with a 12-byte marker that is not handed on, so the header begins at byte 12, the message at
  // 12 + header, and the data takes the rest. For sizes 200, 88 and 300 these are bytes 12, 212
  // and 300 of 600.
  void ExpectDelivered(const PeerMessage& peer, int64_t header, int64_t message, uint32_t response = 0xFFFFFFFF) {
    const auto dispatched = queue_pair_.dispatched();
    ASSERT_EQ(dispatched.size(), 1u);
    const testing_support::DispatchedMessage& got = dispatched[0];
    EXPECT_EQ(got.packet_id, 41u);
    EXPECT_EQ(got.response_number, response);
    EXPECT_EQ(got.generation_id, generation_.generation_id());
    EXPECT_EQ(std::string(got.header.get(), got.header.size()), peer.stream.substr(12, header));
    EXPECT_EQ(std::string(got.message.get(), got.message.size()), peer.stream.substr(12 + header, message));
    EXPECT_EQ(std::string(got.data.get(), got.data.size()), peer.stream.substr(12 + header + message));
    const auto acks = queue_pair_.acks();
    ASSERT_EQ(acks.size(), 1u);
    // The peer sent the id in its message form; the acknowledgement has to carry the same id
    // converted to its ack form.
    EXPECT_EQ(acks[0].ack, AckID::CreateForAck(kMessageAck));
    EXPECT_TRUE(queue_pair_.faults().empty());
  }

  // A dropped message leaves no dispatch and no acknowledgement, yet must release its hold on the
  // generation. Peer faults are left to the caller, since some drops report one and others must
  // not.
  void ExpectDropped() {
    EXPECT_TRUE(queue_pair_.dispatched().empty());
    EXPECT_TRUE(queue_pair_.acks().empty());
    ExpectNothingInFlight();
  }

  // Members are destroyed in reverse order: the generation first, then the queue pair it points
  // to, and the pool last, after the users of its buffers.
  ScopedGlobalBufferPool pool_{RegisteredPool()};
  RecordingQueuePair queue_pair_{7, false, ContextId(VerbsContexts::kTestContextId)};
  QueuePairGeneration generation_{&queue_pair_};
};

TEST_F(ReceiveMessageContextTest, PartsLandBackToBackWhateverTheCompletionOrder) {
  // The 12-byte marker is part of the stream: 12 + 200 + 88 + 300 = 600.
  const PeerMessage peer(200, 88, 300);  // 600 bytes
  const PeerPacket packet{.parts = 3, .response_number = 17, .total = 600,
                          .entries = peer.Parts({100, 200, 300})};
  // Sorted at the start, which next_permutation needs in order to walk through all 6 orders before
  // it returns false.
  std::vector<int> order = {0, 1, 2};
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    queue_pair_.Clear();
    // The counter is not reset between rounds, so the test compares the growth since this point.
    const int64_t remote_read = QueuePairMetrics::ForRole(false).bytes_remote_read.Value();
    ReceiveMessageContext* context = Create(packet);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->data_buffer().size(), 600);
    EXPECT_EQ(generation_.owners(), 2);
    ReadPoster poster(context);
    context->PostReads(poster);
    ASSERT_EQ(poster.reads().size(), 3u);
    const std::vector<int64_t> offsets = {0, 100, 300};
    for (size_t i = 0; i < 3; ++i) {
      const RdmaReadRequest& read = poster.reads()[i];
      EXPECT_EQ(reinterpret_cast<const char*>(read.sge.addr) - poster.data(), offsets[i]);
      EXPECT_EQ(read.wr.wr.rdma.remote_addr, packet.entries[i].address);
      EXPECT_EQ(read.wr.wr.rdma.rkey, kPeerKey);
      EXPECT_EQ(read.sge.lkey, kFakeLocalKey);
      EXPECT_EQ(WorkRequestId(read.wr.wr_id).GetReceiveMessageContext(), context);
    }
    // All 600 bytes are counted once the reads are posted, before the first of them has completed.
    EXPECT_EQ(QueuePairMetrics::ForRole(false).bytes_remote_read.Value() - remote_read, 600);
    // The reads complete in this order: each one's bytes arrive with its
    // completion, and only the third completion delivers.
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(queue_pair_.dispatched().empty());
      EXPECT_EQ(context->missing_parts(), 3 - k);
      // Copies the bytes before reporting the completion, because the third report delivers the
      // message at once and the buffer must be complete by then.
      ReadPoster::Perform(poster.reads()[order[k]]);
      context->RecordReadSuccess(false);
    }
    ExpectDelivered(peer, 200, 88, 17);
    ExpectNothingInFlight();
  } while (std::next_permutation(order.begin(), order.end()));
}

// The peer's 700-part message: 637 parts named in the header, the table
// (descriptor 0) naming the last 62.
struct ExtendedPeerMessage {
  // The 699 data parts of 2 bytes hold 1398 bytes: marker 12, header 10 and data 1376. Together
  // with the table's own descriptor they make 700 parts, of which 638 fit the packet (the table
  // and 637 data parts) and 62 remain for the table.
  ExtendedPeerMessage() : peer(10, 0, 699 * 2 - 22) {
    const std::vector<MessageFormatRdmaEntry> all = peer.Parts(std::vector<uint32_t>(699, 2));
    table.assign(all.begin() + 637, all.end());
    packet.first_byte = 0x11;
    packet.parts = 700;
    packet.total = 699 * 2;
    // The descriptor holds the address of the table's storage, not a copy. A test can therefore
    // change an entry after construction and the read will see it, while a copy of the whole
    // struct would still point into the original.
    packet.entries.push_back(PeerPart(reinterpret_cast<const char*>(table.data()), 62 * 16));
    packet.entries.insert(packet.entries.end(), all.begin(), all.begin() + 637);
  }
  PeerMessage peer;
  std::vector<MessageFormatRdmaEntry> table;
  PeerPacket packet;
};

TEST_F(ReceiveMessageContextTest, ExtendedTableIsReadFirstAndItsPartsAfterIt) {
  const ExtendedPeerMessage message;
  ReceiveMessageContext* context = Create(message.packet);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(context->HasExtendedPartsTable());
  EXPECT_EQ(context->GetExtendedPartsTable().size(), 62 * 16);
  ReadPoster poster(context);
  context->PostReads(poster);
  ASSERT_EQ(poster.reads().size(), 637u);
  ASSERT_EQ(poster.table_reads().size(), 1u);
  EXPECT_EQ(poster.table_reads()[0].sge.length, 62u * 16);

  // A fixed seed gives the same shuffled order in each run.
  std::mt19937 random(7);
  std::shuffle(poster.reads().begin(), poster.reads().end(), random);
  // Completes only part of the header's reads before the table, so that the table's arrival falls
  // between them and the other 337 are later mixed with the table's 62.
  for (size_t i = 0; i < 300; ++i) {
    ReadPoster::Perform(poster.reads()[i]);
    context->RecordReadSuccess(false);
  }
  // The table's bytes must be in the local buffer before it is handled, since the addresses of the
  // next reads are taken from them.
  ReadPoster::Perform(poster.table_reads()[0]);
  context->HandleExtendedPartsTable(true, poster);
  ASSERT_EQ(poster.reads().size(), 637u + 62);
  // 700 parts less 300 reads and the table itself leaves 399: 337 named in the header and 62 from
  // the table.
  EXPECT_EQ(context->missing_parts(), 700 - 300 - 1);
  std::shuffle(poster.reads().begin() + 300, poster.reads().end(), random);
  for (size_t i = 300; i < poster.reads().size(); ++i) {
    ASSERT_TRUE(queue_pair_.dispatched().empty());
    ReadPoster::Perform(poster.reads()[i]);
    context->RecordReadSuccess(false);
  }
  ExpectDelivered(message.peer, 10, 0);
  ExpectNothingInFlight();
}

TEST_F(ReceiveMessageContextTest, TableThatCannotBePostedDropsTheMessage) {
  const ExtendedPeerMessage message;
  ReceiveMessageContext* context = Create(message.packet);
  ASSERT_NE(context, nullptr);
  // Posts 0 to 636 are the header's data parts, which makes 637 the table. All 637 data reads are
  // thus already posted when the failure occurs.
  ReadPoster poster(context, {637});
  context->PostReads(poster);
  ASSERT_EQ(poster.reads().size(), 637u);
  EXPECT_TRUE(context->failed());
  // The table and the 62 parts only it could name are counted off together, 63 in all. The 637
  // posted reads stay outstanding, and their buffer must remain until they have completed.
  EXPECT_EQ(context->missing_parts(), 700 - 63);
  for (const RdmaReadRequest& read : poster.reads()) {
    ReadPoster::Perform(read);
    context->RecordReadSuccess(false);
  }
  ExpectDropped();
  EXPECT_TRUE(queue_pair_.faults().empty());
}

TEST_F(ReceiveMessageContextTest, AFailedReadDropsTheMessageUnacknowledged) {
  const PeerMessage peer(20, 20, 560);
  // The bytes are not copied in this test, as no case gets as far as delivery; just the counting
  // of successes and failures matters.
  const PeerPacket three{.parts = 3, .total = 612, .entries = peer.Parts({100, 200, 312})};
  const ExtendedPeerMessage extended;
  struct Case {
    const char* name;
    const PeerPacket* packet;
    std::set<int> failing_posts;
    // After posting: complete every read, failing these (by position).
    std::set<size_t> failing_reads;
    enum { kNoTable, kTableArrives, kTableArrivesDisconnected, kTableFails } table = kNoTable;
  };
  const Case cases[] = {
      {"a read completes with an error", &three, {}, {1}},
      {"every read fails", &three, {}, {0, 1, 2}},
      {"the last read cannot be posted", &three, {2}, {}},
      {"the first read cannot be posted", &three, {0}, {}},
      {"no read can be posted", &three, {0, 1, 2}, {}},
      {"the table arrives after the connection ended", &extended.packet, {}, {},
       Case::kTableArrivesDisconnected},
      {"the table read fails", &extended.packet, {}, {}, Case::kTableFails},
      // Its parts are not read then.
      {"a header read fails before the table arrives", &extended.packet, {}, {5},
       Case::kTableArrives},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ReceiveMessageContext* context = Create(*test_case.packet);
    ASSERT_NE(context, nullptr);
    ReadPoster poster(context, test_case.failing_posts);
    context->PostReads(poster);
    // Only posted reads get a completion. With the last post failing, two are reported here and
    // the third part was already counted off by PostReads.
    for (size_t i = 0; i < poster.reads().size(); ++i) {
      if (test_case.failing_reads.contains(i)) {
        context->RecordReadFailure(false);
      } else {
        context->RecordReadSuccess(false);
      }
    }
    const size_t reads = poster.reads().size();
    if (test_case.table == Case::kTableArrives || test_case.table == Case::kTableArrivesDisconnected) {
      // False stands for a connection that has ended. In both cases no further read may be posted,
      // so the number of reads stays the same, and the table's parts must still be counted off for
      // the message to end.
      context->HandleExtendedPartsTable(test_case.table == Case::kTableArrives, poster);
      EXPECT_EQ(poster.reads().size(), reads);
    } else if (test_case.table == Case::kTableFails) {
      // True marks the table's read as the one that failed; its 62 parts can then never be posted
      // and must not be waited for.
      context->RecordReadFailure(true);
    }
    ExpectDropped();
    EXPECT_TRUE(queue_pair_.faults().empty());
  }
}

// Messages laid out by our own sender arrive as they were sent, in every
// shape: the receiver reads the sender's buffers (in this process).
TEST_F(ReceiveMessageContextTest, WhatTheSenderLaysOutArrivesByteEqual) {
  struct Case {
    const char* name;
    int64_t header;
    int64_t message;
    std::vector<int64_t> data;
  };
  const Case cases[] = {
      {"first buffer direct", 100, 88, {20000}},
      {"first buffer direct, 29 data parts", 100, 88, std::vector<int64_t>(29, 50)},
      {"all by RDMA", 10150, 44, {100}},
      {"all by RDMA, no data", 10150, 60, {}},
      {"extended table", 3, 0, std::vector<int64_t>(700, 3)},
  };
  // The sender's buffers and context live for the whole round, because the descriptors in the
  // packet point into them and Perform copies from there.
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    queue_pair_.Clear();
    const std::vector<BufferView> buffers =
        testing_support::SerializedMessage(test_case.header, test_case.message, test_case.data);
    SendMessageContext sent(41, 9, ContextId(VerbsContexts::kTestContextId), 5, nullptr, buffers);
    ASSERT_TRUE(sent.HasRdmaParts());
    std::string error;
    ReceiveMessageContext* context = ReceiveMessageContext::Create(
        &generation_, kMessageAck, Received(testing_support::GatheredSend(sent)), &error);
    ASSERT_NE(context, nullptr) << error;
    ReadPoster poster(context);
    context->PostReads(poster);
    // All copies are made before any completion is reported: without a table the last report
    // delivers, and the context is not touched after that.
    for (const RdmaReadRequest& read : poster.reads()) ReadPoster::Perform(read);
    for (size_t i = 0; i < poster.reads().size(); ++i) context->RecordReadSuccess(false);
    if (!poster.table_reads().empty()) {
      // Taken before the table is handled, so that the loop below starts at the first read the
      // table added.
      const size_t header_reads = poster.reads().size();
      ReadPoster::Perform(poster.table_reads()[0]);
      context->HandleExtendedPartsTable(true, poster);
      for (size_t i = header_reads; i < poster.reads().size(); ++i) {
        ReadPoster::Perform(poster.reads()[i]);
        context->RecordReadSuccess(false);
      }
    }
    int64_t data_bytes = 0;
    for (int64_t size : test_case.data) data_bytes += size;
    // Serves only for the expected bytes: the same header, message and total data size, regardless
    // of how the sender cut the data into buffers.
    const PeerMessage expected(test_case.header, test_case.message, data_bytes);
    const auto dispatched = queue_pair_.dispatched();
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].response_number, 5u);
    EXPECT_EQ(std::string(dispatched[0].header.get(), dispatched[0].header.size()),
              expected.stream.substr(12, test_case.header));
    EXPECT_EQ(std::string(dispatched[0].message.get(), dispatched[0].message.size()),
              expected.stream.substr(12 + test_case.header, test_case.message));
    EXPECT_EQ(std::string(dispatched[0].data.get(), dispatched[0].data.size()),
              expected.stream.substr(12 + test_case.header + test_case.message));
    EXPECT_EQ(dispatched[0].data.empty(), test_case.data.empty());
    ExpectNothingInFlight();
  }
}

// What a peer announces is checked before anything is allocated for it.
TEST_F(ReceiveMessageContextTest, BrokenPacketsAreRefusedBeforeAnyAllocation) {
  const PeerMessage peer(20, 20, 560);  // 612 bytes
  const ExtendedPeerMessage extended;
  // Takes the packet by value, so each case breaks its own copy and leaves the original intact.
  // Copied descriptors still point at the same peer memory.
  const auto with = [](PeerPacket packet, auto change) {
    change(packet);
    return packet;
  };
  const PeerPacket good{.parts = 2, .total = 612, .entries = peer.Parts({300, 312})};
  struct Case {
    const char* name;
    PeerPacket packet;
    const char* error;
    // Null leaves the record limit as it is; a case sets it where the limit itself is tested or
    // would refuse the packet before the check in question.
    const char* max_record_size = nullptr;
    AckID ack = kMessageAck;
  };
  // The last case is one byte short: 637 header parts hold 1274 bytes, and 62 table parts of at
  // least one byte bring that to 1336, over the announced 1335. It can be refused before the table
  // is read.
  const Case cases[] = {
      {"a total above the record bound",
       with(good, [&](PeerPacket& p) { p.total = 2 << 20; p.entries = peer.Parts({300, 312}); }),
       "RDMA message of 2097152 bytes exceeds the limit of 1048576 bytes", "1048576"},
      {"parts shorter than the total (a total that would size the buffer)",
       with(good, [](PeerPacket& p) { p.total = 1 << 30; }),
       "RDMA parts add up to 612 bytes, but the packet announces 1073741824"},
      {"a part longer than the total leaves room for",
       with(good, [&](PeerPacket& p) { p.entries[1].length = 5000; }),
       "RDMA parts add up to 5300 bytes, but the packet announces 612"},
      {"lengths that wrap 32 bits",
       with(good, [&](PeerPacket& p) {
         // Twice 4294967295 is 8589934590, which in 32 bits would wrap to 4294967294, exactly the
         // announced total. Only a 64-bit sum tells them apart. The raised limit of 8589934592
         // lets the packet reach that check.
         p.entries[0].length = 0xFFFFFFFF;
         p.entries[1].length = 0xFFFFFFFF;
         p.total = 0xFFFFFFFE;
       }),
       "RDMA parts add up to 8589934590 bytes, but the packet announces 4294967294", "8589934592"},
      {"a part of length 0", with(good, [](PeerPacket& p) { p.entries[1].length = 0; }),
       "RDMA part 1 has length 0"},
      {"descriptors cut off", with(good, [](PeerPacket& p) { p.parts = 3; }),
       "Packet of 51 bytes too short for its 3 RDMA part descriptors"},
      {"no parts", with(good, [](PeerPacket& p) { p.parts = 0; }),
       "Packet with 0 RDMA parts is not a message with RDMA parts"},
      // Packets that never passed the packet checks are refused all the same.
      {"a table flag with 639 parts", with(extended.packet, [](PeerPacket& p) { p.parts = 639; }),
       "Packet with 639 RDMA parts is not a message with RDMA parts"},
      {"more parts than the header holds, without a table",
       with(extended.packet, [](PeerPacket& p) { p.first_byte = 0x10; }),
       "Packet with 700 RDMA parts is not a message with RDMA parts"},
      {"an acknowledgement id in ack form", good,
       "Messages with RDMA parts need to be acknowledged with an ACK ID given in immediate data",
       nullptr, AckID::CreateForAck(kMessageAck)},
      {"a table descriptor one entry too long",
       with(extended.packet, [](PeerPacket& p) { p.entries[0].length += 16; }),
       "Extended parts table descriptor of 1008 bytes for 700 RDMA parts, expected 992"},
      {"a table descriptor of a huge table",
       with(extended.packet, [](PeerPacket& p) { p.entries[0].length = 0xFFFFFFF0; }),
       "Extended parts table descriptor of 4294967280 bytes for 700 RDMA parts, expected 992"},
      {"no room left for the table's parts",
       with(extended.packet, [](PeerPacket& p) { p.total = 637 * 2 + 61; }),
       "RDMA parts add up to at least 1336 bytes, but the packet announces 1335"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Lives for one round, so a limit set for one case does not carry over to the next.
    std::optional<testing_support::ScopedTunable> bound;
    if (test_case.max_record_size != nullptr) bound.emplace("transport_asio_max_record_size", test_case.max_record_size);
    // Allocated before the count is taken, so that the packet's own buffer does not look like an
    // allocation made by Create.
    const BufferView packet = Received(test_case.packet.Wire());
    const int64_t allocated = BufferPool::AllocatedBytes();
    std::string error;
    EXPECT_EQ(ReceiveMessageContext::Create(&generation_, test_case.ack, packet, &error), nullptr);
    EXPECT_EQ(error, test_case.error);
    EXPECT_EQ(BufferPool::AllocatedBytes(), allocated);
    ExpectDropped();
  }
}

// What a peer broke in the table or the record marker shows only once the
// bytes have been read: the message is dropped as a peer fault, and no read
// lands outside its buffer (the poster checks every one).
TEST_F(ReceiveMessageContextTest, BrokenTablesAndMarkersAreReportedAsPeerFaults) {
  struct Case {
    const char* name;
    PeerPacket packet;
    const char* fault;
  };
  // The peers' memory lives as long as the test reads it.
  ExtendedPeerMessage zero;
  // Entry 2 is part 640 in the error text: part 0 is the table, parts 1 to 637 are in the header,
  // and the table's entry 0 is part 638.
  zero.table[2].length = 0;
  ExtendedPeerMessage longer;
  // One byte more in the last entry makes the sum 1399 instead of 1398, so the parts would no
  // longer fit the buffer sized by the total.
  longer.table[61].length = 3;
  std::vector<Case> cases = {
      {"a table part of length 0", zero.packet,
       "Extended parts table of packet id 41: RDMA part 640 has length 0"},
      {"table parts beyond the total", longer.packet,
       "Extended parts table of packet id 41: RDMA parts add up to 1399 bytes, but the packet "
       "announces 1398"},
  };
  // All by RDMA, 600 bytes in two parts, with markers that do not fit them.
  const std::string long_header = MessageStream(700, 0, 0).substr(0, 600);
  cases.push_back({"a header longer than the message",
                   {.parts = 2, .total = 600,
                    .entries = {PeerPart(long_header.data(), 300), PeerPart(long_header.data() + 300, 300)}},
                   "Header buffer not fully contained in the received buffers: offset 63, length 700, "
                   "buffer sizes 51 and 600, packet id 41"});
  // The marker covers 12 + 3 * 100 = 312 bytes; the filler brings the parts to the announced 600.
  const std::string short_marker = MessageStream(100, 100, 100).substr(0, 312) + std::string(288, 'x');
  cases.push_back({"a marker that covers less than the message",
                   {.parts = 1, .total = 600, .entries = {PeerPart(short_marker.data(), 600)}},
                   "Record marker (v0,100,100,100) covers 312 bytes, but the message holds 600, packet id 41"});
  // First buffer direct: the message must end inside the packet.
  const std::string crossing = MessageStream(10, 90, 100);
  cases.push_back({"a message crossing into the RDMA data",
                   {.parts = 1, .total = 150,
                    .entries = {PeerPart(crossing.data() + 62, 150)},
                    .direct = crossing.substr(0, 62)},
                   "Message buffer not fully contained in the received buffers: offset 57, length 90, "
                   "buffer sizes 97 and 150, packet id 41"});
  cases.push_back({"a marker split between packet and data",
                   {.parts = 1, .total = 207,
                    .entries = {PeerPart(crossing.data() + 5, 207)},
                    .direct = crossing.substr(0, 5)},
                   "Record marker not fully contained in the received buffers: offset 35, length 12, "
                   "buffer sizes 40 and 207, packet id 41"});

  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    std::string error;
    ReceiveMessageContext* context =
        ReceiveMessageContext::Create(&generation_, kMessageAck, Received(test_case.packet.Wire()), &error);
    ASSERT_NE(context, nullptr) << error;
    ReadPoster poster(context);
    context->PostReads(poster);
    for (const RdmaReadRequest& read : poster.reads()) ReadPoster::Perform(read);
    const size_t header_reads = poster.reads().size();
    for (size_t i = 0; i < header_reads; ++i) context->RecordReadSuccess(false);
    if (!poster.table_reads().empty()) {
      ReadPoster::Perform(poster.table_reads()[0]);
      context->HandleExtendedPartsTable(true, poster);
      // A refused table must not lead to a single read, not even for the entries before the broken
      // one.
      EXPECT_EQ(poster.reads().size(), header_reads);
    }
    const auto faults = queue_pair_.faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], test_case.fault);
    ExpectDropped();
    queue_pair_.Clear();
  }
}

// Four threads report 150 completions each, 600 in all, so whichever report comes last has to
// deliver, and it alone.
TEST_F(ReceiveMessageContextTest, ConcurrentCompletionsDeliverOnce) {
  constexpr int kParts = 600;
  const PeerMessage peer(100, 100, kParts * 4 - 212);
  const PeerPacket packet{.parts = kParts, .total = kParts * 4,
                          .entries = peer.Parts(std::vector<uint32_t>(kParts, 4))};
  ReceiveMessageContext* context = Create(packet);
  ASSERT_NE(context, nullptr);
  ReadPoster poster(context);
  context->PostReads(poster);
  // The bytes are in place before the threads start, which leaves the reports as the only thing
  // that runs concurrently.
  for (const RdmaReadRequest& read : poster.reads()) ReadPoster::Perform(read);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kParts / 4; ++i) context->RecordReadSuccess(false);
    });
  }
  // Releases the waiting threads together, so that their reports overlap more than if each began
  // as soon as it was created.
  go = true;
  for (std::thread& thread : threads) thread.join();
  ExpectDelivered(peer, 100, 100);
  ExpectNothingInFlight();
}

}  // namespace
}  // namespace velmora::rdma
