// Descriptor facts of the RPC options schema: the seven custom options that
// address procedures on the wire and mark secret fields.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::pbrpc_facts {
namespace {

using ::testing::IsEmpty;

constexpr char kMethodOptions[] = "google.protobuf.MethodOptions";
constexpr char kServiceOptions[] = "google.protobuf.ServiceOptions";
constexpr char kFieldOptions[] = "google.protobuf.FieldOptions";

// In declaration order, which is also the order of their registration.
const FileFacts kPbrpcFacts = {
    .name = "pbrpc/PBRPC.proto",
    .package = "velmora.pbrpc",
    .imports = {"google/protobuf/descriptor.proto"},
    .extensions =
        {
            {kMethodOptions, {50001, "proc_id", kOptional, "fixed32", "0"}},
            {kMethodOptions, {50004, "data_in", kOptional, "bool", "false"}},
            {kMethodOptions, {50003, "data_out", kOptional, "bool", "false"}},
            {kMethodOptions, {50005, "fifo", kOptional, "bool", "false"}},
            {kMethodOptions, {50006, "high_priority", kOptional, "bool", "false"}},
            {kServiceOptions, {50002, "interface_id", kOptional, "fixed32", "0"}},
            {kFieldOptions, {50007, "is_secret", kOptional, "bool", "false"}},
        },
    .marks = kImplicitDefaults,
};

TEST(PbrpcSchemaFacts, MatchTheSchema) {
  EXPECT_EQ(kPbrpcFacts.extensions.size(), 7u);
  EXPECT_THAT(CheckSchemaFacts(kPbrpcFacts), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::pbrpc_facts
