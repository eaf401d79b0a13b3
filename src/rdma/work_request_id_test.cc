/*
 * Pins down the bit layouts of AckID and WorkRequestId as plain values, without posting any work.
 * The first two tests build ids, pass them through their raw integer form as a completion or a
 * peer would deliver them, and compare what comes back. The death test covers the preconditions
 * whose failure ends the process.
 */
#include "rdma/work_request_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "rdma/ack_id.h"

namespace velmora::rdma {
namespace {

TEST(AckIdTest, MessageAndAckFormsOfOneId) {
  const AckID message = AckID::CreateForMessage(5);
  EXPECT_TRUE(message.IsMessage());
  // The top bit marks the message form: 0x80000000 | 5. The acknowledgement below carries the same
  // id with that bit clear.
  EXPECT_EQ(message.value(), 0x80000005u);
  EXPECT_EQ(message.GetId(), 5u);
  const AckID ack = AckID::CreateForAck(message);
  EXPECT_TRUE(ack.IsAck());
  EXPECT_EQ(ack.value(), 5u);
  EXPECT_EQ(ack.GetId(), 5u);
  EXPECT_EQ(AckID().value(), 0u);

  // Immediate data travels big-endian: bytes 80 00 00 05 on the wire.
  const unsigned char wire[4] = {0x80, 0x00, 0x00, 0x05};
  uint32_t immediate;
  // Copying the bytes keeps wire order on any host; a little-endian one holds 0x05000080 here, so
  // FromImmediateData has to swap it.
  std::memcpy(&immediate, wire, 4);
  const AckID received = AckID::FromImmediateData(immediate);
  EXPECT_TRUE(received.IsMessage());
  EXPECT_EQ(received.GetId(), 5u);
  EXPECT_EQ(received.ToImmediateData(), immediate);
  // 0 is the keep-alive, not an acknowledgement of id 0; a peer may send
  // any value, and nothing in reading one checks it.
  EXPECT_TRUE(AckID::FromImmediateData(0).IsAck());
  // The top bit is the message flag and is not part of the id, which leaves 31 bits.
  EXPECT_EQ(AckID::FromImmediateData(0xFFFFFFFF).GetId(), 0x7FFFFFFFu);
}

TEST(WorkRequestIdTest, TypesAndAddressesShareOneValue) {
  // Only addresses within this array are used, and nothing is read through the cast pointers. The
  // alignment makes offsets 0, 8, 16 and 24 valid, and at objects + 8 bit 3 is set, showing that
  // outside acknowledgements and keep-alives it belongs to the address.
  alignas(16) char objects[32];
  struct Case {
    WorkRequestId id;
    WorkRequestId::Type type;
    void* pointer;
  };
  const Case cases[] = {
      {WorkRequestId::ForMessageWithoutRdma(reinterpret_cast<SendMessageContext*>(objects)),
       WorkRequestId::Type::SEND_MESSAGE_WITHOUT_RDMA, objects},
      {WorkRequestId::ForMessageWithRdma(reinterpret_cast<SendMessageContext*>(objects + 8)),
       WorkRequestId::Type::SEND_MESSAGE_WITH_RDMA, objects + 8},
      {WorkRequestId::ForServerReceive(reinterpret_cast<BufferView*>(objects + 16)),
       WorkRequestId::Type::SERVER_RECEIVE, objects + 16},
      {WorkRequestId::ForClientReceive(reinterpret_cast<ClientReceiveBuffer*>(objects)),
       WorkRequestId::Type::CLIENT_RECEIVE, objects},
      {WorkRequestId::ForDataRead(reinterpret_cast<ReceiveMessageContext*>(objects + 24)),
       WorkRequestId::Type::RDMA_DATA_READ, objects + 24},
      {WorkRequestId::ForExtendedPartsTableRead(reinterpret_cast<ReceiveMessageContext*>(objects + 8)),
       WorkRequestId::Type::RDMA_EXTENDED_PARTS_TABLE_READ, objects + 8},
  };
  for (const Case& test_case : cases) {
    // Rebuilt from the completion's wr_id, as the completion handler does.
    const WorkRequestId completed(test_case.id.GetValue());
    EXPECT_EQ(completed, test_case.id);
    EXPECT_EQ(completed.GetType(), test_case.type);
    EXPECT_EQ(completed.GetPointer(), test_case.pointer);
    EXPECT_EQ(completed.GetValue(),
              reinterpret_cast<uint64_t>(test_case.pointer) | static_cast<uint64_t>(test_case.type));
  }
  // The indexes depend on the table's order: 1 is the message with RDMA, 5 the extended parts
  // table read.
  EXPECT_EQ(static_cast<void*>(cases[1].id.GetSendMessageContext()), objects + 8);
  EXPECT_EQ(static_cast<void*>(cases[5].id.GetReceiveMessageContext()), objects + 8);

  const WorkRequestId keep_alive = WorkRequestId::ForAckOrKeepAlive(true);
  const WorkRequestId ack = WorkRequestId::ForAckOrKeepAlive(false);
  EXPECT_EQ(keep_alive.GetValue(), 11u);
  EXPECT_EQ(ack.GetValue(), 3u);
  EXPECT_EQ(keep_alive.GetType(), WorkRequestId::Type::SEND_ACK_OR_KEEPALIVE);
  EXPECT_TRUE(keep_alive.IsKeepAlive());
  EXPECT_FALSE(ack.IsKeepAlive());
  EXPECT_EQ(ack.GetPointer(), nullptr);

  // 0x1238 has its low three bits clear, so the value is 0x123D and masking gives 0x1238 back.
  const WorkRequestId receive(0x1238 | 5);
  EXPECT_EQ(receive.ToString(), "WorkRequestID(type: Client Receive, pointer: 0x1238)");
  EXPECT_EQ(WorkRequestId().ToString(), "WorkRequestID(type: Uninitialized, pointer: 0x0)");
}

TEST(WorkRequestIdDeathTest, MisalignedObjectsAndWrongKindsAreProgrammingErrors) {
  alignas(16) char objects[16];
  // Offset 4 leaves bit 2 set, so Set stops before joining the parts. EXPECT_DEATH runs the
  // statement in a child process, and its pattern is a regular expression matched against the
  // failure text, so rewording a check's condition breaks these expectations.
  EXPECT_DEATH(WorkRequestId::ForDataRead(reinterpret_cast<ReceiveMessageContext*>(objects + 4)),
               "Assertion has failed \\(address & TYPE_MASK\\) == 0");
  const WorkRequestId read = WorkRequestId::ForDataRead(reinterpret_cast<ReceiveMessageContext*>(objects));
  EXPECT_DEATH(read.GetSendMessageContext(), "GetType\\(\\) == Type::SEND_MESSAGE_WITH_RDMA");
  // The inner CreateForAck succeeds and yields an acknowledgement; the outer one dies because it
  // accepts only the message form.
  EXPECT_DEATH(AckID::CreateForAck(AckID::CreateForAck(AckID::CreateForMessage(5))),
               "message_ack_id.IsMessage\\(\\)");
  // This id already has the top bit set, so it would be confused with the flag.
  EXPECT_DEATH(AckID::CreateForMessage(0x80000001), "\\(id & MESSAGE_FLAG\\) == 0");
}

}  // namespace
}  // namespace velmora::rdma
