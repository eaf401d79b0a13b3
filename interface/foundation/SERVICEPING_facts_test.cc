// Descriptor facts of the service ping schema: the UDP liveness ping and its
// service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::serviceping_facts {
namespace {

using ::testing::IsEmpty;

// Defaults are given as text, "0" for the integers and an empty string for the tokens. Request and
// response agree on numbers 1 and 2 in type but part at 3, which is a port in one and a start time
// in the other. In the service row 10001 is the interface id, and the closing 1 is the id of its
// single procedure.
const FileFacts kServicePingFacts = {
    .name = "foundation/SERVICEPING.proto",
    .package = "velmora.pbrpc",
    .imports = {"pbrpc/PBRPC.proto"},
    .messages =
        {
            {"velmora.pbrpc.ServicePingRequest",
             {
                 {1, "local_timestamp_ms", kOptional, "int64", "0"},
                 {2, "token", kOptional, "string", ""},
                 {3, "respond_to_port", kOptional, "int32", "0"},
             }},
            {"velmora.pbrpc.ServicePingResponse",
             {
                 {1, "remote_timestamp_ms", kOptional, "int64", "0"},
                 {2, "token", kOptional, "string", ""},
                 {3, "service_start_timestamp_ms", kOptional, "int64", "0"},
             }},
        },
    .services = {{"velmora.pbrpc.ServicePing",
                  10001,
                  {{"servicePing", "velmora.pbrpc.ServicePingRequest",
                    "velmora.pbrpc.ServicePingResponse", 1}}}},
    .marks = kImplicitDefaults,
};

// An empty result means that table and schema agree; otherwise the matcher prints what
// CheckSchemaFacts returned.
TEST(ServicePingSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(kServicePingFacts), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::serviceping_facts
