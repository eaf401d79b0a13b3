// Descriptor facts of the verbs schema: the handshake that connects two RDMA
// queue pairs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::verbs_facts {
namespace {

using ::testing::IsEmpty;

// Names the address message and also the type of the address field in both the request and the
// response, so the three places below always agree.
constexpr char kAddress[] = "velmora.pbrpc.QueuePairAddress";

// Numbers 5 and 6 of ConnectQueuePairRequest are unassigned: the exact field
// list keeps them free.
const FileFacts kVerbsFacts = {
    .name = "pbrpc/VERBS.proto",
    .package = "velmora.pbrpc",
    .imports = {"pbrpc/PBRPC.proto"},
    .messages =
        {
            {kAddress,
             {
                 {1, "gid", kOptional, "bytes", ""},
                 {2, "lid", kOptional, "uint32", "0"},
                 {3, "qpn", kOptional, "uint32", "0"},
                 {4, "psn", kOptional, "uint32", "0"},
             }},
            {"velmora.pbrpc.QosSettings",
             {
                 {1, "ib_traffic_class", kOptional, "int32", "0"},
                 {2, "ib_service_level", kOptional, "int32", "0"},
                 {3, "roce_dscp", kOptional, "int32", "0"},
             }},
            {"velmora.pbrpc.ConnectQueuePairRequest",
             {
                 {1, "address", kOptional, kAddress},
                 {2, "rpc_target", kOptional, "string", ""},
                 {3, "priority", kOptional, "int32", "0"},
                 {4, "is_fifo", kOptional, "bool", "false"},
                 {7, "qos_settings", kOptional, "velmora.pbrpc.QosSettings"},
             }},
            {"velmora.pbrpc.ConnectQueuePairResponse", {{1, "address", kOptional, kAddress}}},
        },
    .services = {{"velmora.pbrpc.VerbsService",
                  2,
                  {{"connectQueuePair", "velmora.pbrpc.ConnectQueuePairRequest",
                    "velmora.pbrpc.ConnectQueuePairResponse", 1}}}},
    .marks = kImplicitDefaults,
};

// The count looks at the table alone, and the check after it takes the whole table, including the
// service and its one method.
TEST(VerbsSchemaFacts, MatchTheSchema) {
  // The four are the address, the QoS settings, the request and the response. Adding a message to
  // the table means raising this number as well. As an EXPECT it does not end the test, so the
  // schema check still runs when the count is off.
  EXPECT_EQ(kVerbsFacts.messages.size(), 4u);
  // On a mismatch gmock prints the returned elements.
  EXPECT_THAT(CheckSchemaFacts(kVerbsFacts), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::verbs_facts
