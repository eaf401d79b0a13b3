/*
 * Checks how a SendMessageContext turns a framed message into a packet, comparing against bytes
 * and numbers written out by hand. Most tests build buffers with SerializedMessage, construct a
 * context on the spot, then read back its scatter/gather list, packet header, descriptors and
 * extended table. GatheredSend joins the listed entries into the byte string the peer would
 * receive. The fixture's registered pool has to be active before a message or context is built,
 * because both take their memory from it. Later tests cover the inline limit, buffer clean-up,
 * refused messages, callbacks and the fatal checks.
 */
#include "rdma/send_message_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "rdma/mock_ibverbs.h"
#include "net/global_buffer_pool.h"
#include "net/record_marker.h"
#include "rdma/memory_keys.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/rdma_support.h"
#include "tests/support/definition_rows.h"
#include "tests/support/rdma_messages.h"
#include "tests/support/recording_queue_pair.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wire_bytes.h"

namespace velmora::rdma {
namespace {

using testing_support::Bytes;
using testing_support::GatheredSend;
using testing_support::Hex;
using testing_support::LittleEndianBytes;
using testing_support::MessageStream;
using testing_support::SerializedMessage;

// Appears on the wire as four 0xFF bytes, directly after the packet id.
constexpr uint32_t kNoResponse = 0xFFFFFFFF;

// Equal bytes, or the first offset where they differ with a few bytes of
// both around it (packets are too long for a whole dump).
void ExpectSameBytes(const std::string& actual, const std::string& expected) {
  // A size mismatch does not stop the helper, so the common prefix is still searched and the
  // offset of the first difference is reported as well.
  EXPECT_EQ(actual.size(), expected.size());
  const size_t common = std::min(actual.size(), expected.size());
  for (size_t i = 0; i < common; ++i) {
    if (actual[i] != expected[i]) {
      // Starts up to 8 bytes before the difference; the test for i < 8 keeps the unsigned
      // subtraction from wrapping. With i = 100 the dump covers offsets 92 to 115, and substr
      // shortens it at the end of the string.
      const size_t from = i < 8 ? 0 : i - 8;
      ADD_FAILURE() << "first difference at offset " << i << ": " << Hex(actual.substr(from, 24))
                    << " instead of " << Hex(expected.substr(from, 24));
      return;
    }
  }
}
constexpr ContextId kSendContext(VerbsContexts::kTestContextId);

// The pool of a process with RDMA: memory registered with the simulated
// devices, whose keys are the fake's.
int RegisteredPoolKind() {
  // Has to run before the pool is constructed, which is why the fixture obtains the pool kind
  // through this function: the member initialiser calls it first.
  InstallRdmaSupport();
  return ScopedGlobalBufferPool::kSimulatedRdmaAllocator;
}

class SendMessageContextTest : public testing::Test {
 protected:
  ScopedGlobalBufferPool pool_{RegisteredPoolKind()};
};

// The descriptor bytes of one part, as the table lays them out.
std::string Descriptor(const void* address, uint32_t length, uint32_t rkey) {
  // 8 bytes of address, 4 of length and 4 of remote key, 16 in all, which is the step used in
  // every size calculation below.
  return LittleEndianBytes(reinterpret_cast<uint64_t>(address)) + LittleEndianBytes(length) +
         LittleEndianBytes(rkey);
}

TEST_F(SendMessageContextTest, DirectOnlyPacketIsTheHeaderFollowedByTheMessage) {
  const std::vector<BufferView> message = SerializedMessage(40, 48, {100});
  // The first buffer is a 12-byte record marker plus 40 + 48 bytes, so 100; with 100 bytes of data
  // and the 19-byte header the packet has 219 bytes and needs no descriptor.
  SendMessageContext context(7, 31, kSendContext, kNoResponse, nullptr, message);
  ASSERT_EQ(context.layout_failure(), nullptr);
  const std::string header = Bytes({0x10, 0x00, 0x00,                           // version 1, no parts
                                    0x07, 0x00, 0x00, 0x00,                     // packet id 7
                                    0xFF, 0xFF, 0xFF, 0xFF,                     // no response number
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  ExpectSameBytes(GatheredSend(context), header + MessageStream(40, 48, 100));
  EXPECT_EQ(PacketHeader(GatheredSend(context).data())->ToString(19 + 200), "id=7,data,rdma=0x()");
  EXPECT_FALSE(context.HasRdmaParts());
  EXPECT_EQ(context.ToString(), "id=7 size=219 rdma=false");
  // Includes entry 0, so the header's own buffer must carry the local key of registered memory
  // just like the payload.
  for (int i = 0; i < context.GetScatterGatherListSize(); ++i) {
    EXPECT_EQ(context.GetScatterGatherList()[i].lkey, kFakeLocalKey) << i;
  }
}

TEST_F(SendMessageContextTest, FirstBufferDirectAndOneRdmaPart) {
  const std::vector<BufferView> message = SerializedMessage(100, 88, {20000});
  // Both numbers have four different bytes, so a swapped byte order would show in the header. The
  // first buffer has 12 + 100 + 88 = 200 bytes and stays direct, giving 19 + 16 + 200 = 235; the
  // 20000 bytes exceed the packet and become the single descriptor.
  SendMessageContext context(0x01020304, 31, kSendContext, 0x0A0B0C0D, nullptr, message);
  const std::string header = Bytes({0x10, 0x01, 0x00,                           // one part
                                    0x04, 0x03, 0x02, 0x01,                     // packet id
                                    0x0D, 0x0C, 0x0B, 0x0A,                     // response number
                                    0x20, 0x4E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // 20000
  ExpectSameBytes(GatheredSend(context), header + Descriptor(message[1].get(), 20000, kFakeRemoteKey) +
                                             MessageStream(100, 88, 20000).substr(0, 200));
  EXPECT_EQ(context.ToString(), "id=16909060 size=235 rdma=true");
}

TEST_F(SendMessageContextTest, ExtendedPartsTableDescribesTheBuffersBeyondTheHeader) {
  // Chosen to miss the second shape by one byte: the first buffer has 12 + 2 = 14 bytes, and 14 +
  // 19 + 16 * 638 = 10241. With 639 buffers the third shape is out too, so only the extended table
  // is left.
  std::vector<int64_t> data_sizes(638, 1);
  const std::vector<BufferView> message = SerializedMessage(2, 0, data_sizes);
  ASSERT_EQ(message.size(), 639u);
  SendMessageContext context(9, 31, kSendContext, kNoResponse, nullptr, message);
  // The single entry is the header with its 638 descriptors, 19 + 638 * 16 = 10227 bytes; no
  // payload is gathered.
  ASSERT_EQ(context.GetScatterGatherListSize(), 1);
  const std::string packet = GatheredSend(context);
  ASSERT_EQ(packet.size(), 10227u);
  const BufferView& table = context.extended_parts_table();
  ASSERT_EQ(table.size(), 32);
  std::string expected = Bytes({0x11, 0x80, 0x02,                              // table flag, 640 parts
                                0x09, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                                0x8C, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // 14 + 638 bytes
  expected += Descriptor(table.get(), 32, kFakeRemoteKey);
  // Descriptor 0 is taken by the table, so the header has room for buffers 0 to 636 only. Buffers
  // 637 and 638 go into the table, which makes it 2 * 16 = 32 bytes.
  for (int k = 0; k < 637; ++k) {
    expected += Descriptor(message[k].get(), static_cast<uint32_t>(message[k].size()), kFakeRemoteKey);
  }
  ExpectSameBytes(packet, expected);
  ExpectSameBytes(std::string(table.get(), 32), Descriptor(message[637].get(), 1, kFakeRemoteKey) +
                                                    Descriptor(message[638].get(), 1, kFakeRemoteKey));
}

// Every shape rule at its limits: scatter/gather list, sizes, descriptors.
TEST_F(SendMessageContextTest, ShapesFollowTheSizesAndTheBufferCount) {
  // One message and the layout expected for it. `parts` includes the extended table where there is
  // one, while `rdma_bytes` counts payload only.
  struct Case {
    const char* name;
    int64_t first;  // record marker, header and message
    std::vector<int64_t> data;
    int32_t parts;
    std::vector<uint32_t> entries;  // scatter/gather lengths
    int64_t total_size;
    uint64_t rdma_bytes;
    bool extended;
  };
  const auto repeated = [](int count, int64_t size) { return std::vector<int64_t>(count, size); };
  // The longest list that may be posted: the header, the 40-byte first buffer and 28 data buffers
  // make exactly 30 entries. One more data buffer forces the next shape.
  std::vector<uint32_t> thirty = {19, 40};
  for (int i = 0; i < 28; ++i) thirty.push_back(5);
  // Rows come in pairs around a limit. A first buffer of 10205 bytes with one descriptor gives
  // 10205 + 19 + 16 = 10240 and stays direct; 10206 gives 10241, so both buffers become RDMA
  // parts. In the same way 29 + 19 + 16 * 637 = 10240 keeps the first of 638 buffers direct, and
  // 30 does not.
  const Case cases[] = {
      {"three of 1000", 1000, {1000, 1000}, 0, {19, 1000, 1000, 1000}, 3019, 0, false},
      {"29 small buffers", 40, repeated(28, 5), 0, thirty, 19 + 40 + 140, 0, false},
      {"30 small buffers", 40, repeated(29, 5), 29, {19 + 29 * 16, 40}, 19 + 29 * 16 + 40, 145, false},
      {"200 and 20000", 200, {20000}, 1, {35, 200}, 235, 20000, false},
      {"10206 and 100", 10206, {100}, 2, {51}, 51, 10306, false},
      {"10205 and 100", 10205, {100}, 1, {35, 10205}, 10240, 100, false},
      {"a full packet", 10221, {}, 0, {19, 10221}, 10240, 0, false},
      {"one byte more", 10222, {}, 1, {35}, 35, 10222, false},
      {"638 buffers", 30, repeated(637, 2), 638, {10227}, 10227, 30 + 637 * 2, false},
      {"638 buffers, first direct", 29, repeated(637, 2), 637, {10211, 29}, 10240, 637 * 2, false},
      {"639 buffers", 14, repeated(638, 2), 640, {10227}, 10227, 14 + 638 * 2, true},
      {"639 buffers, first direct", 13, repeated(638, 2), 638, {10227, 13}, 10240, 638 * 2, false},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // The record marker takes 12 bytes of the first buffer, so the header size passed here is what
    // remains of `first`.
    const std::vector<BufferView> message = SerializedMessage(test_case.first - 12, 0, test_case.data);
    SendMessageContext context(1, 2, kSendContext, kNoResponse, nullptr, message);
    ASSERT_EQ(context.layout_failure(), nullptr);
    EXPECT_EQ(context.num_rdma_parts(), test_case.parts);
    EXPECT_EQ(context.HasRdmaParts(), test_case.parts != 0);
    std::vector<uint32_t> entries;
    for (int i = 0; i < context.GetScatterGatherListSize(); ++i) {
      entries.push_back(context.GetScatterGatherList()[i].length);
    }
    EXPECT_EQ(entries, test_case.entries);
    EXPECT_EQ(context.GetTotalSize(), test_case.total_size);
    EXPECT_EQ(context.GetTotalRdmaDataSize(), test_case.rdma_bytes);
    const MessageFormat& header = *context.packet_header();
    EXPECT_EQ(header.num_rdma_parts, test_case.parts);
    EXPECT_EQ(header.total_rdma_data_size, test_case.rdma_bytes);
    EXPECT_EQ(header.HasExtendedPartsTable(), test_case.extended);
    // The descriptors name the buffers that are not direct, in order.
    const size_t first_rdma_buffer = message.size() - (test_case.extended ? test_case.parts - 1 : test_case.parts);
    // With 640 parts over 639 buffers the walk starts at buffer 0 and descriptor 1, since
    // descriptor 0 is the table. With one part over two buffers it starts at buffer 1 and
    // descriptor 0.
    for (size_t k = first_rdma_buffer; k < message.size(); ++k) {
      const int32_t number = static_cast<int32_t>(k - first_rdma_buffer) + (test_case.extended ? 1 : 0);
      MessageFormatRdmaEntry entry;
      if (number < kMaxNumRdmaEntriesInHeader) {
        entry = header.HeaderEntry(number);
      } else {
        // Descriptor 638 is the first one in the table, at offset 0, and 639 follows at offset 16.
        // The bytes are copied into a local entry, so the table's alignment does not matter.
        std::memcpy(&entry, context.extended_parts_table().get() + 16 * (number - 638), 16);
      }
      EXPECT_EQ(entry.address, reinterpret_cast<uint64_t>(message[k].get())) << k;
      EXPECT_EQ(entry.length, message[k].size()) << k;
    }
  }
}

TEST_F(SendMessageContextTest, InlineUpToTheTunable) {
  const std::vector<BufferView> at_limit = SerializedMessage(50, 47, {});  // 19 + 12 + 97 = 128
  const std::vector<BufferView> above = SerializedMessage(50, 48, {});
  SendMessageContext inline_context(1, 1, kSendContext, kNoResponse, nullptr, at_limit);
  SendMessageContext other_context(2, 1, kSendContext, kNoResponse, nullptr, above);
  ASSERT_EQ(inline_context.GetTotalSize(), 128);
  EXPECT_TRUE(inline_context.IsInline());
  EXPECT_FALSE(other_context.IsInline());
  {
    // Zero switches inlining off even for the smallest message here, 19 + 12 = 31 bytes. The
    // context built earlier changes its answer as well, because IsInline consults the tunable at
    // the call and not at construction.
    testing_support::ScopedTunable off("rdma.max_inline_data", "0");
    const std::vector<BufferView> tiny = SerializedMessage(0, 0, {});
    SendMessageContext tiny_context(3, 1, kSendContext, kNoResponse, nullptr, tiny);
    EXPECT_FALSE(tiny_context.IsInline());
    EXPECT_FALSE(inline_context.IsInline());
  }
  {
    // The larger message has 19 + 12 + 98 = 129 bytes, so this also shows that the limit itself is
    // included.
    testing_support::ScopedTunable more("rdma.max_inline_data", "129");
    EXPECT_TRUE(other_context.IsInline());
  }
  GlobalConstantInterface* tunable = testing_support::FindRegisteredTunable("rdma.max_inline_data");
  ASSERT_NE(tunable, nullptr);
  EXPECT_EQ(tunable->DefaultToString(), "128");
}

TEST_F(SendMessageContextTest, EmptyDataBuffersAreDroppedAndForeignMemoryIsCopied) {
  std::vector<BufferView> message = SerializedMessage(20, 20, {300, 400});
  const std::string stream = MessageStream(20, 20, 700);
  // The second data buffer as caller memory outside the registered pool.
  std::string caller_memory(message[2].get(), 400);
  // Must come before the insertion below, which shifts the later indices by one.
  message[2] = WrapUnpooled(caller_memory.data(), 400);
  message.insert(message.begin() + 1, BufferView());
  message.push_back(GetBufferPool()->AllocateView(0));
  SendMessageContext context(1, 1, kSendContext, kNoResponse, nullptr, message);
  // Five buffers went in: the first, an empty view, 300 bytes, 400 bytes and another empty view.
  // Three remain, and with the header they make four entries, so entry 3 is the 400-byte buffer.
  ASSERT_EQ(context.message_buffers().size(), 3u);
  EXPECT_EQ(context.GetScatterGatherListSize(), 4);
  EXPECT_EQ(GatheredSend(context).substr(19), stream);
  // The gathered bytes equal the caller's, yet the address differs, which proves that entry 3
  // points at a copy.
  EXPECT_NE(context.GetScatterGatherList()[3].addr, reinterpret_cast<uint64_t>(caller_memory.data()));
  for (const BufferView& view : context.message_buffers()) {
    EXPECT_TRUE(view.buffer()->has_registered_memory());
  }
  EXPECT_EQ(context.GetScatterGatherList()[3].lkey, kFakeLocalKey);
}

// Does without the fixture because it needs a pool whose memory is not registered. In that case
// nothing is copied: entry 1 still points at the message's own first buffer, and the keys are
// placeholders.
TEST(SendMessageContextHeapPoolTest, HeapMemoryIsSentWhereItIsWithPlaceholderKeys) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  const std::vector<BufferView> message = SerializedMessage(100, 88, {20000});
  SendMessageContext context(1, 1, kSendContext, kNoResponse, nullptr, message);
  EXPECT_EQ(context.GetScatterGatherList()[1].addr, reinterpret_cast<uint64_t>(message[0].get()));
  EXPECT_EQ(context.GetScatterGatherList()[0].lkey, kPlaceholderLocalKey);
  EXPECT_EQ(context.packet_header()->HeaderEntry(0).rkey, kPlaceholderRemoteKey);
}

TEST_F(SendMessageContextTest, MessagesThePacketCannotCountAreNotLaidOut) {
  // Views of one buffer: 65534 buffers still fit (with the table, 65535
  // parts), one more does not.
  BufferView data = GetBufferPool()->AllocateView(65535);
  for (const int64_t buffers : {int64_t{65534}, int64_t{65535}}) {
    SCOPED_TRACE(buffers);
    std::vector<BufferView> message = SerializedMessage(0, 0, {});
    // Each view is one byte of the shared allocation. The last offset used is 65534, in the larger
    // case, which is why 65535 bytes are allocated.
    for (int64_t i = 1; i < buffers; ++i) message.push_back(data.CreateView(Range(i, 1)));
    // The marker counts the data.
    rpc::RecordMarker(0, 0, static_cast<uint32_t>(buffers - 1)).Serialize(message[0].get());
    std::vector<std::string> reports;
    SendMessageContext context(
        1, 44, kSendContext, kNoResponse,
        [&](const std::vector<uint32_t>& ids, rpc::TransportInterface::TransportError error,
            const std::string& text, int64_t generation) {
          reports.push_back(std::to_string(ids.at(0)) + " " + std::to_string(error) + " " + text +
                            " " + std::to_string(generation));
        },
        std::move(message));
    if (buffers == 65534) {
      EXPECT_EQ(context.layout_failure(), nullptr);
      EXPECT_EQ(context.num_rdma_parts(), 65535);
      // The header describes the table and 637 buffers, so 65534 - 637 = 64897 descriptors of 16
      // bytes remain for the table. The part count of 65535 is the largest a 16-bit field can
      // hold.
      EXPECT_EQ(context.extended_parts_table().size(), 16 * (65535 - 638));
      continue;
    }
    ASSERT_NE(context.layout_failure(), nullptr);
    EXPECT_STREQ(context.layout_failure(), "Too many buffers for one RDMA message");
    EXPECT_EQ(context.GetScatterGatherListSize(), 0);
    // The list must hold exactly this one report afterwards, so the constructor itself may not
    // call the callback when the layout fails. The 44 is the call id, not the packet id 1.
    context.ReportFailure(context.layout_failure(), 3);
    EXPECT_EQ(reports, std::vector<std::string>{"44 2 Too many buffers for one RDMA message 3"});
  }
}

TEST_F(SendMessageContextTest, ReportsCarryTheCallIdAndGeneration) {
  std::vector<std::string> reports;
  SendMessageContext* inner = nullptr;
  const auto record = [&](const std::vector<uint32_t>& ids, rpc::TransportInterface::TransportError error,
                          const std::string& text, int64_t generation) {
    reports.push_back(std::to_string(ids.size()) + ":" + std::to_string(ids.at(0)) + " " +
                      std::to_string(error) + " [" + text + "] " + std::to_string(generation));
    // A report from inside a report keeps the outer list intact.
    if (inner != nullptr) std::exchange(inner, nullptr)->ReportSuccess(8);
    // Evaluated after the nested report has returned, so it would notice if that report had
    // changed the list the outer one passed by reference. Clearing `inner` before the nested call
    // ends the recursion after one level.
    EXPECT_EQ(ids.size(), 1u);
  };
  SendMessageContext outer(1, 21, kSendContext, kNoResponse, record, SerializedMessage(0, 0, {}));
  SendMessageContext nested(2, 22, kSendContext, kNoResponse, record, SerializedMessage(0, 0, {}));
  SendMessageContext silent(3, 23, kSendContext, kNoResponse, nullptr, SerializedMessage(0, 0, {}));
  outer.ReportSuccess(5);
  // Armed only after the first report, so just the failure below triggers the nested success; its
  // line therefore comes last in the expected order.
  inner = &nested;
  outer.ReportFailure("Canceled while in queue for PostSend", 6);
  silent.ReportFailure("nobody hears this", 7);
  EXPECT_EQ(reports, (std::vector<std::string>{"1:21 0 [] 5",
                                               "1:21 2 [Canceled while in queue for PostSend] 6",
                                               "1:22 0 [] 8"}));

  testing_support::RecordingQueuePair queue_pair;
  QueuePairGeneration generation(&queue_pair);
  outer.SetQueuePairGeneration(&generation);
  EXPECT_EQ(outer.GetQueuePairGeneration(), &generation);
  outer.SetAckID(AckID::CreateForMessage(4));
  EXPECT_EQ(outer.GetAckID().GetId(), 4u);
  // The statement runs in a child process, so the parent's context keeps the generation it already
  // has. A context takes a generation once, and asking for one that was never set is fatal too.
  EXPECT_DEATH(outer.SetQueuePairGeneration(&generation),
               "qp=7QueuePairGeneration of SendverbContext already set");
  EXPECT_DEATH(nested.GetQueuePairGeneration(), "QueuePairGeneration of SendMessageContext not set");
  generation.StartDrain();
}

TEST_F(SendMessageContextTest, AMarkerThatDoesNotCountTheBuffersIsOurOwnFault) {
  std::vector<BufferView> message = SerializedMessage(10, 10, {100});
  // Overwrites the marker in place so that it announces 99 data bytes while the buffers hold 100.
  // The constructor compares the two totals and aborts instead of calling the callback.
  rpc::RecordMarker(10, 10, 99).Serialize(message[0].get());
  EXPECT_DEATH(SendMessageContext(1, 1, kSendContext, kNoResponse, nullptr, message),
               "Assertion has failed total_size_with_rdma_parts ==");
}

}  // namespace
}  // namespace velmora::rdma
