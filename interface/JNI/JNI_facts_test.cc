// Descriptor facts of the library interface schema: the messages of the
// file-access library's Java binding and the erasure-coding error codes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::jni_facts {
namespace {

using ::testing::IsEmpty;

// Pins the Java binding's protobuf schema by writing its messages, fields and enum values down a
// second time and comparing the two. The table is plain data; the single test first checks the
// table's own size and then passes it to CheckSchemaFacts, which must return nothing. A deliberate
// schema change therefore has to be made in the table as well.
constexpr char kEcErrorCode[] = "velmora.jni.JniEcError.EcErrorCode";

// A field row gives number, name, label, type and default; repeated fields have no default in
// protobuf, so their rows end at the type. An enum field names its default by value, as
// ec_error_code does with NO_EC_ERROR. Protobuf's binary format identifies fields and enum values
// by number, so a changed number alters how existing data is read. The enum numbers have gaps,
// from 5 to 10 and from 11 to 20, so a value's place in the list does not give its number.
const FileFacts kJniFacts = {
    .name = "JNI/JNI.proto",
    .package = "velmora.jni",
    .imports = {},
    .messages =
        {
            {"velmora.jni.OpenResponse",
             {
                 {1, "file_handle", kOptional, "int64", "0"},
                 {2, "file_was_repaired", kOptional, "bool", "false"},
                 {3, "file_size", kOptional, "int64", "0"},
             }},
            {"velmora.jni.XattrKeyValue",
             {
                 {1, "name", kOptional, "string", ""},
                 {2, "value", kOptional, "bytes", ""},
                 {3, "flags", kOptional, "int32", "0"},
             }},
            {"velmora.jni.SetXattrRequest",
             {{1, "key_value", kRepeated, "velmora.jni.XattrKeyValue"}}},
            {"velmora.jni.EcRebuildState",
             {
                 {1, "healthy_stripes", kRepeated, "int32"},
                 {2, "required_number_of_stripes", kOptional, "int32", "0"},
                 {3, "has_unavailable_stripes", kOptional, "bool", "false"},
             }},
            {"velmora.jni.JniEcError",
             {
                 {1, "ec_error_code", kOptional, kEcErrorCode, "NO_EC_ERROR"},
                 {2, "message", kOptional, "string", ""},
             }},
            {"velmora.jni.ValidateFileSizeResponse", {{1, "file_size", kOptional, "int64", "0"}}},
            {"velmora.jni.CpuInfo",
             {
                 {1, "vendor", kOptional, "string", ""},
                 {2, "model", kOptional, "string", ""},
                 {3, "number_of_sockets", kOptional, "int32", "0"},
                 {4, "number_of_cores_per_socket", kOptional, "int32", "0"},
                 {5, "number_of_threads_per_core", kOptional, "int32", "0"},
                 {6, "core_id_to_l3_cache_id", kRepeated, "int32"},
             }},
        },
    .enums = {{kEcErrorCode,
               {
                   {"NO_EC_ERROR", 0},
                   {"TOO_MANY_STRIPES_NOT_HEALTHY", 1},
                   {"TOO_MANY_STRIPES_UNAVAILABLE", 2},
                   {"TOO_MANY_STRIPES_LOST", 3},
                   {"POTENTIAL_CONCURRENCY", 4},
                   {"INCOMPLETE_REPAIR", 5},
                   {"CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE", 10},
                   {"CATCHUP_DID_NOT_YIELD_HEALTHY", 11},
                   {"REBUILD_FAILED_COULD_NOT_COMMIT", 20},
                   {"REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE", 21},
                   {"CONSISTENCY_CHECK_SEGMENT_REPAIRED", 22},
                   {"CONSISTENCY_CHECK_SEGMENT_INCONSISTENT", 23},
                   {"CONSISTENCY_CHECK_SEGMENT_UNDECIDED", 24},
                   {"CONSISTENCY_CHECK_SEGMENT_SKIPPED", 25},
                   {"LEASE_LOCKED", 26},
               }}},
    .marks = kImplicitDefaults,
};

TEST(JniSchemaFacts, MatchTheSchema) {
  // This count and the next look at the table alone, so a row dropped or added here shows up
  // whatever the schema holds. Both need adjusting when a message or error code is added.
  EXPECT_EQ(kJniFacts.messages.size(), 7u);
  EXPECT_EQ(kJniFacts.enums[0].values.size(), 15u);
  // Anything in the returned container fails the test, and gMock prints the contents with the
  // failure.
  EXPECT_THAT(CheckSchemaFacts(kJniFacts), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::jni_facts
