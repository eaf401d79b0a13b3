/*
 * Pins the wire bytes of the messages that exchange queue pair addresses. One test builds a full
 * request, serializes it and parses the same literal bytes back, so writer and reader are held to
 * one layout. The second sends unknown fields through a parse and a write, and the third reads
 * responses whose address is missing or empty. The tests share only the constant kGid, so they can
 * run in any order.
 */
#include <string>

#include <gtest/gtest.h>

#include "pbrpc/VERBS.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

const std::string kGid = Bytes({0xFE, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01});

TEST(VerbsSchemaTest, ConnectRequestGoldenBytes) {
  // What the queue-pair transport sends: every field present, QoS all zero.
  ConnectQueuePairRequest request;
  QueuePairAddress* address = request.mutable_address();
  address->set_gid(kGid);
  address->set_lid(1);
  address->set_qpn(0x123);
  address->set_psn(0xFFFFFF);
  request.set_rpc_target("t");
  // Setting a field to zero still marks it present, so this zero and the ones below take up bytes
  // in the expected string.
  request.set_priority(0);
  request.set_is_fifo(false);
  request.mutable_qos_settings()->set_ib_traffic_class(0);
  request.mutable_qos_settings()->set_ib_service_level(0);
  request.mutable_qos_settings()->set_roce_dscp(0);

  // 0x1C is the 28 bytes of address: 18 for gid with its tag and length, 2 for lid, 3 for qpn and
  // 5 for psn. Varints carry the low seven bits first, so 0x123 becomes 0xA3 (0x23 plus the
  // continuation bit) and then 0x02.
  const std::string expected =
      Bytes({0x0A, 0x1C, 0x0A, 0x10}) + kGid +        // address { gid
      Bytes({0x10, 0x01,                              //   lid 1
             0x18, 0xA3, 0x02,                        //   qpn 0x123
             0x20, 0xFF, 0xFF, 0xFF, 0x07,            //   psn 0xFFFFFF }
             0x12, 0x01, 't',                         // rpc_target
             0x18, 0x00,                              // priority 0
             0x20, 0x00,                              // is_fifo false
             0x3A, 0x06, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00});  // qos_settings
  std::string written;
  ASSERT_TRUE(request.SerializeToString(&written));
  EXPECT_EQ(Hex(written), Hex(expected));

  ConnectQueuePairRequest read;
  ASSERT_TRUE(read.ParseFromString(expected));
  EXPECT_EQ(read.address().gid(), kGid);
  EXPECT_EQ(read.address().psn(), 0xFFFFFFu);
  EXPECT_TRUE(read.has_is_fifo());
  EXPECT_TRUE(read.qos_settings().has_roce_dscp());
}

TEST(VerbsSchemaTest, UnassignedNumbersAreKeptAndSentOn) {
  // Fields 5 and 6 are not assigned: an answering side's additions survive.
  const std::string bytes = Bytes({0x12, 0x01, 't', 0x28, 0x09, 0x32, 0x01, 'z'});
  // The bytes match after the round trip because the known field 2 comes first in the input:
  // unknown fields are written after the known ones.
  ConnectQueuePairRequest request;
  ASSERT_TRUE(request.ParseFromString(bytes));
  EXPECT_EQ(request.rpc_target(), "t");
  std::string written;
  ASSERT_TRUE(request.SerializeToString(&written));
  EXPECT_EQ(Hex(written), Hex(bytes));
}

TEST(VerbsSchemaTest, RefusalReadsAsEmptyAddress) {
  ConnectQueuePairResponse refused;
  ASSERT_TRUE(refused.ParseFromString(""));
  EXPECT_FALSE(refused.has_address());
  EXPECT_EQ(refused.address().gid(), "");
  EXPECT_EQ(refused.address().lid(), 0u);
  EXPECT_EQ(refused.address().qpn(), 0u);
  EXPECT_EQ(refused.address().psn(), 0u);

  // Tag 0x0A with length 0 makes the submessage present with nothing in it, so has_address() alone
  // does not prove that a gid arrived.
  ConnectQueuePairResponse empty_address;
  ASSERT_TRUE(empty_address.ParseFromString(Bytes({0x0A, 0x00})));
  EXPECT_TRUE(empty_address.has_address());
  EXPECT_FALSE(empty_address.address().has_gid());
}

}  // namespace
}  // namespace velmora::pbrpc
