// Descriptor facts of the resolver schema: target names to network endpoints,
// with the transport, encryption and RDMA quality of service of each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::resolver_facts {
namespace {

using ::testing::IsEmpty;

// The one full name labels the message's own row and types both the address field of
// ResolveTargetResponse and the endpoints field of ResolvedTarget, so renaming the message takes a
// single edit here. QosSettings and ConnectionType are spelled out at each use instead.
constexpr char kEndpoint[] = "velmora.resolver.NetworkEndpoint";
// Names the enum's row and types both result fields. Those fields carry kExplicitDefault because
// their RESOLVED default is written out in the schema, while connection_type gets TCP simply as
// its enum's first value and has no such mark. RESOLVED is also a first value, so the default
// would read the same either way.
constexpr char kResult[] = "velmora.resolver.ResolveTargetResult";

// Numbers 1, 8 and 9 of NetworkEndpoint are unassigned: the exact field list
// keeps them free.
const FileFacts kResolverFacts = {
    .name = "foundation/RESOLVER.proto",
    .package = "velmora.resolver",
    .imports = {},
    .messages =
        {
            {"velmora.resolver.QosSettings",
             {
                 {1, "ib_traffic_class", kOptional, "int32", "0"},
                 {2, "ib_service_level", kOptional, "int32", "0"},
                 {3, "roce_dscp", kOptional, "int32", "0"},
             }},
            {kEndpoint,
             {
                 {2, "ip", kOptional, "string", ""},
                 {3, "port", kOptional, "int32", "0"},
                 {4, "service_uuid", kOptional, "string", ""},
                 {5, "failure_domain_path", kOptional, "string", ""},
                 {6, "encrypt_traffic", kOptional, "bool", "false"},
                 {7, "connection_type", kOptional, "velmora.resolver.ConnectionType", "TCP"},
                 {10, "qos_settings", kOptional, "velmora.resolver.QosSettings"},
             }},
            {"velmora.resolver.ResolveTargetRequest",
             {
                 {1, "target", kOptional, "string", ""},
                 {2, "resolve_for_client", kOptional, "bool", "false"},
                 {3, "client_ip", kOptional, "string", ""},
             }},
            {"velmora.resolver.ResolveTargetResponse",
             {
                 {1, "address", kRepeated, kEndpoint},
                 {2, "result", kOptional, kResult, "RESOLVED", kExplicitDefault},
             }},
            {"velmora.resolver.ResolveTargetBatchRequest",
             {
                 {1, "target", kRepeated, "string"},
                 {2, "resolve_for_client", kOptional, "bool", "false"},
                 {3, "client_ip", kOptional, "string", ""},
             }},
            {"velmora.resolver.ResolveTargetBatchResponse",
             {{1, "resolved_target", kRepeated,
               "velmora.resolver.ResolveTargetBatchResponse.ResolvedTarget"}}},
            {"velmora.resolver.ResolveTargetBatchResponse.ResolvedTarget",
             {
                 {1, "target", kOptional, "string", ""},
                 {2, "endpoints", kRepeated, kEndpoint},
                 {3, "result", kOptional, kResult, "RESOLVED", kExplicitDefault},
             }},
        },
    .enums =
        {
            {kResult, {{"RESOLVED", 0}, {"NO_ENTITY", 1}}},
            {"velmora.resolver.ConnectionType", {{"TCP", 0}, {"RDMA", 1}}},
        },
    .marks = kImplicitDefaults,
};

// The two counts look only at the table, and the last check sets the table against the schema. The
// seven messages include ResolvedTarget, which is nested in ResolveTargetBatchResponse but has a
// row of its own. Adding or dropping a row therefore means changing the count as well. A wrong
// count does not stop the schema comparison, since EXPECT lets the test go on.
TEST(ResolverSchemaFacts, MatchTheSchema) {
  EXPECT_EQ(kResolverFacts.messages.size(), 7u);
  EXPECT_EQ(kResolverFacts.enums.size(), 2u);
  EXPECT_THAT(CheckSchemaFacts(kResolverFacts), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::resolver_facts
