// Descriptor facts of the RPC header schema: the header before every request
// and response, the caller's credentials, the signature and checksum messages,
// and the message, error and errno enums.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::rpc_facts {
namespace {

using ::testing::IsEmpty;

// These two names serve both as enum names in the tables and as field types in the ErrorResponse
// rows, so the two uses cannot drift apart.
constexpr char kErrorType[] = "velmora.pbrpc.ErrorType";
constexpr char kPosixErrno[] = "velmora.pbrpc.POSIXErrno";

// Rows are not sorted by number, and the first one matters: an enum field without an explicit
// default reads the first declared value, which is why error_type in RpcFacts has the default
// INTERNAL_SERVER_ERROR although its number is 5. Numbers in the names are no guide either, as
// UNKNOWN_FUTURE_ERROR_24 is 50.
const EnumFact kErrorTypeFacts = {
    kErrorType,
    {
        {"INTERNAL_SERVER_ERROR", 5},
        {"REDIRECT", 7},
        {"NETWORK_ERROR", 10},
        {"REPLICA_SET_OUTDATED", 12},
        {"STORAGE_ERROR", 15},
        {"DEVICE_NOT_AVAILABLE", 16},
        {"DEVICE_NOT_IN_XLOC", 17},
        {"CAPABILITY_INVALID", 18},
        {"DEVICE_FULL", 21},
        {"RETRY_OTHER_IMMEDIATELY", 25},
        {"UNKNOWN_RPC_TARGET", 26},
        {"EPOCH_CHANGE_FAILED", 38},
        {"DEVICE_IO_ERROR", 47},
        {"UNKNOWN_FUTURE_ERROR_24", 50},
        {"UNKNOWN_FUTURE_ERROR_25", 51},
        {"UNKNOWN_FUTURE_ERROR_26", 52},
        {"UNKNOWN_FUTURE_ERROR_27", 53},
        {"UNKNOWN_FUTURE_ERROR_28", 54},
        {"UNKNOWN_FUTURE_ERROR_29", 55},
        {"UNKNOWN_FUTURE_ERROR_30", 56},
        {"IO_ERROR", 100},
        {"QUEUE_FULL", 11},
        {"RETRY", 13},
        {"TIMEOUT", 19},
        {"SERVER_TIMEOUT", 49},
        {"NOT_ENOUGH_RESOURCES", 20},
        {"OUT_OF_QUOTA", 27},
        {"RPC_CHECKSUM_ERROR", 33},
        {"LOCK_EXPECTED", 41},
        {"MAJORITY_INACCESSIBLE", 43},
        {"INVALID_STATE", 46},
        {"INVALID_INTERFACE_ID", 1},
        {"INVALID_PROC_ID", 2},
        {"INVALID_ARGUMENTS", 3},
        {"AUTH_FAILED", 4},
        {"ERRNO", 6},
        {"OBJECT_CHECKSUM_MISMATCH", 8},
        {"OBJECT_VERSION_MISMATCH", 9},
        {"BLOCK_VERSION_MISMATCH", 42},
        {"CANCELLED", 14},
        {"NO_LOCAL_ENTITY", 22},
        {"ACCESS_DENIED", 23},
        {"ENTITY_NOT_FOUND", 24},
        {"CONCURRENT_MODIFICATION", 28},
        {"ENTITY_EXISTS_ALREADY", 36},
        {"ENTITY_IN_USE", 37},
        {"COMMIT_ID_MISMATCH", 30},
        {"LOST_LOCK", 31},
        {"UNGRACEFULLY_CLOSED", 32},
        {"NOT_IMPLEMENTED", 34},
        {"ENTITY_UNREADABLE", 35},
        {"INCONSISTENT_FILESIZE", 39},
        {"KEYSTORE_LOCKED", 40},
        {"RPC_TARGET_DOES_NOT_EXIST", 29},
        {"FILE_IS_FROZEN", 44},
        {"FILE_IS_NOT_FROZEN", 45},
        {"PRIMARY_EPOCH_RANGE_EXHAUSTED", 48},
    },
    kDeclared,
};

// Each errno value beside the Linux errno it must equal; POSIX_ERROR_NONE
// (9999) is declared first and stands for "no errno".
struct ErrnoFact {
  const char* name;
  // Written as a literal, so that the schema is compared with a fixed number and not with whatever
  // the platform's headers define.
  int number;
  // The macro's value on the platform that builds the test. A 0 means there is no errno to compare
  // with, and ErrnoValuesAreLinuxErrnoNumbers skips the row.
  int linux_errno;
};
// One table feeds two checks. PosixErrnoFacts passes the names and literal numbers to the schema
// check, and ErrnoValuesAreLinuxErrnoNumbers compares the schema with the macros. A new value
// needs both columns and a higher row count in EnumTablesAreComplete.
const ErrnoFact kErrnoFacts[] = {
    {"POSIX_ERROR_NONE", 9999, 0},
    {"POSIX_ERROR_EPERM", 1, EPERM},
    {"POSIX_ERROR_ENOENT", 2, ENOENT},
    {"POSIX_ERROR_EINTR", 4, EINTR},
    {"POSIX_ERROR_EIO", 5, EIO},
    {"POSIX_ERROR_ENXIO", 6, ENXIO},
    {"POSIX_ERROR_EAGAIN", 11, EAGAIN},
    {"POSIX_ERROR_EACCES", 13, EACCES},
    {"POSIX_ERROR_EEXIST", 17, EEXIST},
    {"POSIX_ERROR_EXDEV", 18, EXDEV},
    {"POSIX_ERROR_ENODEV", 19, ENODEV},
    {"POSIX_ERROR_ENOTDIR", 20, ENOTDIR},
    {"POSIX_ERROR_EISDIR", 21, EISDIR},
    {"POSIX_ERROR_EINVAL", 22, EINVAL},
    {"POSIX_ERROR_ENOSPC", 28, ENOSPC},
    {"POSIX_ERROR_EROFS", 30, EROFS},
    {"POSIX_ERROR_ENOTEMPTY", 39, ENOTEMPTY},
    {"POSIX_ERROR_ENODATA", 61, ENODATA},
    {"POSIX_ERROR_EOPNOTSUPP", 95, EOPNOTSUPP},
    {"POSIX_ERROR_ESTALE", 116, ESTALE},
    {"POSIX_ERROR_EDQUOT", 122, EDQUOT},
};

// Derives the enum fact from kErrnoFacts, keeping the row order and dropping the linux_errno
// column, so names and numbers are written down only once. The values start out empty and are
// filled by the loop.
EnumFact PosixErrnoFacts() {
  EnumFact facts{kPosixErrno, {}, kFirstFixed};
  for (const ErrnoFact& value : kErrnoFacts) facts.values.push_back({value.name, value.number});
  return facts;
}

// Puts together the expected shape of the whole file, copying in kErrorTypeFacts and the result of
// PosixErrnoFacts. Nested types are listed as entries of their own under their full names.
// crc_iscsi has number 666 in both RPCHeader and RPCHeaderChecksum, so that a checksum written as
// the small message can be read as a field of the header; the two rows must change together.
// RequestHeader skips number 9. posix_errno is the one row marked kExplicitDefault.
FileFacts RpcFacts() {
  return {
      .name = "pbrpc/RPC.proto",
      .package = "velmora.pbrpc",
      .imports = {},
      .messages =
          {
              {"velmora.pbrpc.RPCHeader",
               {
                   {1, "call_id", kRequired, "fixed32", "0"},
                   {2, "message_type", kRequired, "velmora.pbrpc.MessageType", "RPC_REQUEST"},
                   {3, "request_header", kOptional, "velmora.pbrpc.RPCHeader.RequestHeader"},
                   {4, "error_response", kOptional, "velmora.pbrpc.RPCHeader.ErrorResponse"},
                   {5, "interim_response", kOptional, "bool", "false"},
                   {6, "request_header_signature", kOptional, "velmora.pbrpc.MessageSignature"},
                   {666, "crc_iscsi", kOptional, "fixed32", "0"},
               }},
              {"velmora.pbrpc.RPCHeader.RequestHeader",
               {
                   {1, "interface_id", kRequired, "fixed32", "0"},
                   {2, "proc_id", kRequired, "fixed32", "0"},
                   {3, "delegation_credentials", kOptional, "velmora.pbrpc.UserCredentials"},
                   {4, "rpc_target", kOptional, "string", ""},
                   {5, "trace_call", kOptional, "bool", "false"},
                   {6, "shard_id", kOptional, "int64", "0"},
                   {7, "estimated_response_data_size_bytes", kOptional, "int64", "0"},
                   {8, "priority", kOptional, "int32", "0"},
                   {10, "timestamp_s", kOptional, "int64", "0"},
                   {11, "request_id", kOptional, "int64", "0"},
               }},
              {"velmora.pbrpc.RPCHeader.ErrorResponse",
               {
                   {1, "error_type", kRequired, kErrorType, "INTERNAL_SERVER_ERROR"},
                   {2, "posix_errno", kOptional, kPosixErrno, "POSIX_ERROR_NONE", kExplicitDefault},
                   {3, "error_message", kOptional, "string", ""},
                   {4, "debug_info", kOptional, "string", ""},
                   {5, "redirect_target", kOptional, "string", ""},
               }},
              {"velmora.pbrpc.MessageSignature",
               {
                   {1, "signature", kOptional, "bytes", ""},
                   {2, "signature_type", kOptional, "velmora.pbrpc.MessageSignature.SignatureType",
                    "SIPHASH_16"},
               }},
              {"velmora.pbrpc.RPCHeaderChecksum", {{666, "crc_iscsi", kOptional, "fixed32", "0"}}},
              // The schema imports no option file, so no field is marked
              // secret; the retired volume field is not marked deprecated.
              {"velmora.pbrpc.UserCredentials",
               {
                   {1, "username", kOptional, "string", ""},
                   {2, "groups", kRepeated, "string"},
                   {3, "tenant_domain", kOptional, "string", ""},
                   {4, "role", kOptional, "string", ""},
                   {5, "OBSOLETE_volume_uuid", kOptional, "string", ""},
                   {6, "ip_address", kOptional, "string", ""},
                   {7, "access_key_id", kOptional, "bytes", ""},
               }},
          },
      .enums =
          {
              {"velmora.pbrpc.MessageType",
               {{"RPC_REQUEST", 0}, {"RPC_RESPONSE_SUCCESS", 1}, {"RPC_RESPONSE_ERROR", 2}}},
              kErrorTypeFacts,
              PosixErrnoFacts(),
              {"velmora.pbrpc.MessageSignature.SignatureType", {{"SIPHASH_16", 1}}},
          },
      .marks = kImplicitDefaults,
  };
}

// The facts are built afresh inside the test body, which runs after the tables at namespace scope
// have been initialised.
TEST(RpcSchemaFacts, MatchTheSchema) { EXPECT_THAT(CheckSchemaFacts(RpcFacts()), IsEmpty()); }

// The counts and number sets stated beside the enum tables guard the
// transcription of the tables themselves.
TEST(RpcSchemaFacts, EnumTablesAreComplete) {
  // 57 rows are the numbers 1 to 56 plus 100.
  EXPECT_EQ(kErrorTypeFacts.values.size(), 57u);
  // A set drops duplicates, so it could not reveal a number entered twice by itself. Together with
  // the row count it does: 57 rows that yield 57 different numbers leave no room for a repeat.
  std::set<int> error_numbers;
  for (const EnumValueFact& value : kErrorTypeFacts.values) error_numbers.insert(value.number);
  // IO_ERROR is the only number outside the unbroken run, so it is put in by hand before the loop
  // adds 1 to 56.
  std::set<int> expected_error_numbers = {100};
  for (int number = 1; number <= 56; ++number) expected_error_numbers.insert(number);
  EXPECT_EQ(error_numbers, expected_error_numbers);
  // POSIX_ERROR_NONE and 20 real errno values.
  EXPECT_EQ(std::size(kErrnoFacts), 21u);
}

// Errno values travel as Linux errno numbers: the schema's numbers must be
// the ones this platform's <cerrno> gives.
TEST(RpcSchemaFacts, ErrnoValuesAreLinuxErrnoNumbers) {
  // The enum is looked up by name among the descriptors compiled into the test binary. The result
  // is null when no linked schema defines that name, so the assertion has to come before the first
  // use.
  const google::protobuf::EnumDescriptor* posix_errno =
      google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(kPosixErrno);
  ASSERT_NE(posix_errno, nullptr);
  for (const ErrnoFact& fact : kErrnoFacts) {
    // Only POSIX_ERROR_NONE has 0 here. Its schema number is 9999, so comparing it would fail.
    if (fact.linux_errno == 0) continue;
    const google::protobuf::EnumValueDescriptor* value = posix_errno->FindValueByName(fact.name);
    ASSERT_NE(value, nullptr) << fact.name;
    // Takes the number from the descriptor and not from fact.number, so the schema itself is held
    // against the macro. For POSIX_ERROR_ESTALE, for example, the descriptor's 116 must equal
    // ESTALE.
    EXPECT_EQ(value->number(), fact.linux_errno) << fact.name;
  }
}

}  // namespace
}  // namespace velmora::schema_facts::rpc_facts
