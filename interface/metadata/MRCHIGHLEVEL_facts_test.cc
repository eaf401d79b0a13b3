// Descriptor facts of the metadata service's file-level interface schema:
// segments, file size and truncation, the batch renewal of capabilities and
// external URLs, older path-based messages that no procedure carries, and
// the service.  The path-based messages hold most of the file's required
// fields; the renewal errors start at 1, so an unset error reads as an
// invalid signature and only presence marks a failure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::mrchighlevel_facts {
namespace {

using ::testing::IsEmpty;

// Speaks only for the order of fields inside one message. The order of the messages is claimed
// separately, by kTypesInDeclaredOrder in MrcHighLevelFacts, and RenewalMessages loosens that
// claim with kPlaceOpen.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Has to stay defined until the last use of VELMORA_PROCEDURE, which expands PB where it is used
// and not where it is defined. The prefix also fits imported types of the same package: PB
// "AccessControlList" is declared in metadata/GlobalTypes.proto.
#define PB "velmora.pbrpc."

// This name, kStat and kStatFilter serve only as field types here. None of them has an entry in
// AllMessages, so the facts below pin the references to them but not their fields.
constexpr char kCapability[] = PB "FileAccessCapability";
constexpr char kStat[] = PB "Stat";
constexpr char kStatFilter[] = PB "StatFilter";
// Used as the type of permanent_error in two renewal messages and as the enum's own entry in
// MrcHighLevelFacts, which keeps the three in step.
constexpr char kRenewalError[] = PB "RenewedCredentialsError";

// The path-based messages that stand first in the file.
std::vector<MessageFact> LeadingPathMessages() {
  // These eight take the file's first positions, so the renewal messages start at 9. Required
  // fields still list a default, since the getter returns it while the field is unset, but
  // protobuf refuses to parse a message that lacks one; changing a label is therefore a
  // wire-compatibility change. readdirRequest is declared 1, 2, 4, 7, 8, 3, 5, 6, with its three
  // deprecated fields last. corvalfs_mkvolResponse has no matching request in these tables.
  return {
      // Number 3 is reserved.
      {PB "getattrRequest",
       {
           {1, "volume_uuid", kRequired, "string", ""},
           {2, "path", kRequired, "bytes", ""},
           {4, "stat_filter", kOptional, kStatFilter},
       },
       kOrdered,
       {{3, 3}}},
      {PB "getattrResponse", {{1, "stbuf", kOptional, kStat}}},
      {PB "getxattrRequest",
       {
           {1, "volume_uuid", kRequired, "string", ""},
           {2, "path", kRequired, "bytes", ""},
           {3, "name", kRequired, "bytes", ""},
       },
       kOrdered},
      {PB "getxattrResponse", {{1, "value", kRequired, "bytes", ""}}},
      {PB "readdirRequest",
       {
           {1, "volume_uuid", kRequired, "string", ""},
           {2, "path", kRequired, "bytes", ""},
           {4, "limit_directory_entries_count", kRequired, "fixed32", "0"},
           {7, "iteration_cursor", kOptional, "bytes", ""},
           {8, "stat_filter", kOptional, kStatFilter},
           {3, "OBSOLETE_known_etag", kOptional, "fixed64", "0", kDeprecated},
           {5, "OBSOLETE_names_only", kOptional, "bool", "false", kDeprecated},
           {6, "OBSOLETE_seen_directory_entries_count", kOptional, "fixed64", "0", kDeprecated},
       },
       kOrdered},
      {PB "setattrRequest",
       {
           {1, "volume_uuid", kRequired, "string", ""},
           {2, "path", kRequired, "bytes", ""},
           {3, "stbuf", kRequired, kStat},
           {4, "to_set", kRequired, "fixed32", "0"},
       },
       kOrdered},
      {PB "setattrResponse",
       {
           {2, "stat", kOptional, kStat},
           {3, "permissions_have_narrowed_for_user", kOptional, "bool", "false"},
           {1, "OBSOLETE_new_mtime_s", kOptional, "int64", "0", kDeprecated},
       },
       kOrdered},
      {PB "corvalfs_mkvolResponse", {{1, "volume_uuid", kOptional, "string", ""}}},
  };
}

// The renewal messages.  They stand among the file's positions 9 to 17
// together with the segment messages, in an order that is not described.
std::vector<MessageFact> RenewalMessages() {
  // Keeps the field-order claim and opens only the message's place in the file. The seven messages
  // here and the two GetOrCreateSegment messages in SizeMessages add up to the nine positions 9 to
  // 17.
  constexpr unsigned kOpen = kOrdered | kPlaceOpen;
  // The url field carries kSecret in CurrentExternalUrl and in RenewedExternalUrl, so the mark
  // covers the request as well as the response. RenewedCredentials keeps the old string error at 2
  // beside the enum error at 5: a string and an enum are encoded differently, so the new field
  // could not take over the old number.
  return {
      {PB "RenewMultipleCredentialsRequest",
       {
           {1, "file_access_capability", kRepeated, kCapability},
           {2, "no_atime_update", kOptional, "bool", "false"},
       },
       kOpen},
      {PB "CurrentExternalUrl",
       {
           {1, "global_file_id", kOptional, "string", ""},
           {2, "url", kOptional, "string", "", kSecret},
       },
       kOpen},
      {PB "RenewMultipleExternalUrlsRequest",
       {{1, "current_external_url", kRepeated, PB "CurrentExternalUrl"}},
       kOpen},
      {PB "RenewedExternalUrl",
       {
           {1, "global_file_id", kOptional, "string", ""},
           {2, "url", kOptional, "string", "", kSecret},
           {3, "permanent_error", kOptional, kRenewalError, "INVALID_SIGNATURE"},
           {4, "expiration_timestamp_ms", kOptional, "int64", "0"},
       },
       kOpen},
      {PB "RenewMultipleExternalUrlsResponse",
       {{1, "external_url", kRepeated, PB "RenewedExternalUrl"}},
       kOpen},
      // Declared 1, 2, 5, 3, 4.
      {PB "RenewedCredentials",
       {
           {1, "file_id", kOptional, "string", ""},
           {2, "OBSOLETE_permanent_error", kOptional, "string", "", kDeprecated},
           {5, "permanent_error", kOptional, kRenewalError, "INVALID_SIGNATURE"},
           {3, "file_access_capability", kOptional, kCapability},
           {4, "file_layout", kOptional, PB "FileLayout"},
       },
       kOpen},
      {PB "RenewMultipleCredentialsResponse",
       {{1, "renewed_credentials", kRepeated, PB "RenewedCredentials"}},
       kOpen},
  };
}

// Segments, sizes and truncation, with the remaining path-based messages
// between them, in the file's order.
std::vector<MessageFact> SizeMessages() {
  // In UpdateFileSizeRequest, ec_version has number 12 but stands between 5 and 6, so the list
  // must not be sorted. Its nested FileSizeRecord and EcCatchupRecord follow it directly, while
  // AllocatedSizeRecord is a separate type of the package without an entry here. The required bool
  // in corvalfs_set_read_only_xattrRequest must be set even to send false, as its default does not
  // count as present. corvalfs_rmvolRequest has no matching response in these tables.
  return {
      {PB "GetOrCreateSegmentRequest",
       {
           {1, "access_capability", kRequired, kCapability},
           {2, "offset", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "GetOrCreateSegmentResponse",
       {
           {1, "file_layout", kOptional, PB "FileLayout"},
           {2, "access_capability", kOptional, kCapability},
       },
       kOrdered},
      {PB "corvalfs_rmvolRequest", {{1, "volume_uuid", kRequired, "string", ""}}},
      {PB "UpdateFileSizeRequest",
       {
           {1, "access_capability", kRequired, kCapability},
           {2, "file_size_record", kRequired, PB "UpdateFileSizeRequest.FileSizeRecord"},
           {3, "close_file", kOptional, "bool", "false"},
           {4, "new_mtime_s", kOptional, "int64", "0"},
           {5, "restored_ec_file", kOptional, "bool", "false"},
           {12, "ec_version", kOptional, "int32", "0"},
           {6, "confirm_freeze", kOptional, "bool", "false"},
           {7, "ec_catchup_record", kOptional, PB "UpdateFileSizeRequest.EcCatchupRecord"},
       },
       kOrdered},
      {PB "UpdateFileSizeRequest.FileSizeRecord",
       {
           {1, "logical_size_in_bytes", kOptional, "int64", "0"},
           {2, "truncate_epoch", kOptional, "int64", "0"},
           {3, "OBSOLETE_allocated_size_in_bytes", kOptional, "int64", "0", kDeprecated},
           {4, "OBSOLETE_physical_size_in_bytes", kOptional, "int64", "0", kDeprecated},
           {5, "allocated_size_record", kRepeated, PB "AllocatedSizeRecord"},
       },
       kOrdered},
      {PB "UpdateFileSizeRequest.EcCatchupRecord",
       {
           {1, "segment_offsets_to_catchup", kRepeated, "int64"},
           {2, "catched_up_segment_offsets", kRepeated, "int64"},
           {3, "file_layout_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "UpdateFileSizeResponse",
       {
           {1, "new_mtime_s", kOptional, "int64", "0"},
           {2, "read_through_limit", kOptional, "int64", "0"},
       },
       kOrdered},
      {PB "corvalfs_set_read_only_xattrRequest",
       {
           {1, "file_id", kRequired, "string", ""},
           {2, "value", kRequired, "bool", "false"},
       },
       kOrdered},
      {PB "corvalfs_set_read_only_xattrResponse", {{1, "was_set", kRequired, "bool", "false"}}},
      // The capability is optional here, unlike in the other requests.
      {PB "FTruncateRequest",
       {
           {1, "access_capability", kOptional, kCapability},
           {2, "new_file_size", kOptional, "int64", "0"},
           {3, "confirm_freeze_and_create_overlay", kOptional, "bool", "false"},
           {4, "clear_special_capabilities", kOptional, "bool", "false"},
       },
       kOrdered},
      {PB "FTruncateResponse",
       {
           {1, "truncate_epoch", kOptional, "int64", "0"},
           {2, "open_response", kOptional, PB "openResponse"},
       },
       kOrdered},
      {PB "setaclRequest",
       {
           {1, "volume_uuid", kRequired, "string", ""},
           {2, "path", kRequired, "bytes", ""},
           {3, "acl", kRequired, PB "AccessControlList"},
       },
       kOrdered},
      {PB "setaclResponse", {{1, "new_mtime_s", kOptional, "int64", "0"}}},
      {PB "GetFileSizeAndTruncateEpochRequest", {{1, "access_capability", kRequired, kCapability}}},
      {PB "GetFileSizeAndTruncateEpochResponse",
       {
           {1, "file_size", kOptional, "int64", "0"},
           {2, "truncate_epoch", kOptional, "int64", "0"},
       },
       kOrdered},
  };
}

// Joins one stem with both suffixes: "FTruncate" gives velmora.pbrpc.FTruncateRequest and
// velmora.pbrpc.FTruncateResponse. The stem must be a string literal for this to compile, and the
// macro fits only procedures whose two messages share it. The procedure name is passed separately
// because it follows no fixed spelling, as update_file_size and getFileSizeAndTruncateEpoch show.
#define VELMORA_PROCEDURE(name, message, proc_id) \
  MethodFact { name, PB message "Request", PB message "Response", proc_id }

// The six procedures use twelve messages, and each has an entry in RenewalMessages or
// SizeMessages, so renaming a message means changing its entry and the stem here. The procedure
// numbers have gaps, with 22 following 3, and are written out instead of counted.
ServiceFact MrcServiceFact() {
  return {PB "MRCService",
          20001,
          {
              VELMORA_PROCEDURE("ftruncate", "FTruncate", 3),
              VELMORA_PROCEDURE("update_file_size", "UpdateFileSize", 22),
              VELMORA_PROCEDURE("get_or_create_segment", "GetOrCreateSegment", 23),
              VELMORA_PROCEDURE("renew_multiple_credentials", "RenewMultipleCredentials", 27),
              VELMORA_PROCEDURE("getFileSizeAndTruncateEpoch", "GetFileSizeAndTruncateEpoch", 28),
              VELMORA_PROCEDURE("renew_multiple_external_urls", "RenewMultipleExternalUrls", 29),
          },
          kMethodsInDeclaredOrder};
}

#undef VELMORA_PROCEDURE

std::vector<MessageFact> AllMessages() {
  std::vector<MessageFact> messages;
  // The braced list compiles only while the three functions have exactly the same type, since one
  // pointer type is deduced for all. Their order gives the result its order: 8 leading, 7 renewal
  // and 15 size messages, 30 in all.
  for (auto* part : {&LeadingPathMessages, &RenewalMessages, &SizeMessages}) {
    // The vector returned by part() lives until its loop ends, so the references stay valid, and
    // moving out of its elements harms nothing because it is then destroyed.
    for (MessageFact& message : part()) messages.push_back(std::move(message));
  }
  return messages;
}

// Combines the messages, the one enum and the service into a single expectation. FileLayout,
// openResponse and other types named only in fields are left out of the lists.
FileFacts MrcHighLevelFacts() {
  // The order of the four imports is part of the claim, through kImportsInDeclaredOrder. The enum
  // list keeps INVALID_SIGNATURE first, which the permanent_error defaults in RenewalMessages
  // depend on: putting another value first would change what both fields read when unset.
  return {
      .name = "metadata/MRCHIGHLEVEL.proto",
      .package = "velmora.pbrpc",
      .imports = {"pbrpc/PBRPC.proto", "metadata/GlobalTypes.proto", "metadata/FILEDATAMODEL.proto",
                  "metadata/MRCLOWLEVEL.proto"},
      .messages = AllMessages(),
      .enums = {{kRenewalError,
                 {{"INVALID_SIGNATURE", 1},
                  {"INVALID_GLOBAL_FILE_ID", 2},
                  {"DELETED_FILE", 3},
                  {"INVALID_FILE_STATE", 4}},
                 kDeclared}},
      .services = {MrcServiceFact()},
      .marks = kImplicitDefaults | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
      .java_package = "com.velmora.proto",
  };
}

#undef PB

// Messages, enum and service are checked in one call, and a result with any element in it fails
// the test and is printed by the matcher.
TEST(MrcHighLevelSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(MrcHighLevelFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::mrchighlevel_facts
