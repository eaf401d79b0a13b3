// Descriptor facts of the storage service schema: the request and response
// envelopes, the block transfer, lock and erasure-coding messages, and the
// service with its eighteen procedures.  The file enables arenas, writes out
// one default (the lock namespace's), marks most OBSOLETE_ fields deprecated
// and declares fields out of number order; the stub's methods follow the
// procedures' declaration order, which is not the order of their ids.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::storageservice_facts {
namespace {

using ::testing::IsEmpty;

// Short name for the mark that goes with rows kept in declaration order. A new field belongs where
// the schema declares it, not where its number would sort: the request envelope begins 1, 26, 3,
// and tidying it into number order would state a different fact.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Type of the size fields: file_size_update in the response envelope and expected_filesize in the
// read and write requests. Despite its name it is not what the write procedure returns in its own
// slot; that is osd.WriteResponse, a separate message without fields. It belongs to another
// package and comes in through an import, so it appears here only as a field type and has no
// message row.
constexpr char kSizeRecord[] = "velmora.pbrpc.OSDWriteResponse";
// Serves both as the name of the message row and as the type of the fields that refer to it, so
// the two cannot drift apart. The nested enum is spelled out separately as osd.Lock.LockNamespace,
// and a rename has to touch that too.
constexpr char kLock[] = "osd.Lock";
// Shared by the file size response and the erasure-coding state response, which both embed this
// message.
constexpr char kEcState[] = "osd.EcState";
// Describes one block in both read responses and in the write request, so a change to its row
// concerns both directions of transfer.
constexpr char kBlock[] = "osd.BlockMetadata";

// The envelopes: one sub-message per procedure, the common addressing fields
// and the size the service reports after the call.
std::vector<MessageFact> EnvelopeMessages() {
  // Request and response slots of one procedure do not always share a number. The ten from read to
  // sync_file match, at 10 to 19, but the rest differ: get_ec_state is 23 in the request and 21 in
  // the response, freeze_file 33 and 28. The same number can even mean different procedures: 24 is
  // commit_ec_state in the request and inconsistent_read in the response. Copy neither list from
  // the other. The device id appears twice in the request, as the deprecated string in 1 and as
  // the int64 in 26. The deprecated operation class defaults to NORMAL because that is the enum's
  // first value.
  return {
      {"osd.StorageServiceRequest",
       {
           {1, "OBSOLETE_device_id", kOptional, "string", "", kDeprecated},
           {26, "device_id", kOptional, "int64", "0"},
           {3, "access_capability", kOptional, "velmora.pbrpc.FileAccessCapability"},
           {4, "replica_set", kOptional, "velmora.pbrpc.ReplicaSet"},
           {5, "on_disk_format", kOptional, "velmora.pbrpc.OnDiskFormat"},
           {6, "storage_file_id", kOptional, "string", ""},
           {21, "initial_rpc_after_creation", kOptional, "bool", "false"},
           {10, "read_request", kOptional, "osd.ReadRequest"},
           {27, "inconsistent_read_request", kOptional, "osd.InconsistentReadRequest"},
           {11, "write_request", kOptional, "osd.WriteRequest"},
           {12, "truncate_request", kOptional, "osd.TruncateRequest"},
           {13, "get_file_size_request", kOptional, "osd.GetFileSizeRequest"},
           {14, "delete_file_request", kOptional, "osd.DeleteFileRequest"},
           {15, "set_lock_request", kOptional, "osd.SetLockRequest"},
           {16, "check_lock_request", kOptional, "osd.CheckLockRequest"},
           {17, "unlock_request", kOptional, "osd.UnlockRequest"},
           {18, "reset_file_request", kOptional, "osd.ResetFileRequest"},
           {19, "sync_file_request", kOptional, "osd.SyncFileRequest"},
           {23, "get_ec_state_request", kOptional, "osd.GetEcStateRequest"},
           {24, "commit_ec_state_request", kOptional, "osd.CommitEcStateRequest"},
           {31, "reset_ec_file_request", kOptional, "osd.ResetEcFileRequest"},
           {32, "update_ec_object_commit_id_request", kOptional,
            "osd.UpdateEcObjectCommitIdRequest"},
           {28, "get_object_versions_request", kOptional, "osd.GetObjectVersionsRequest"},
           {25, "notify_close_request", kOptional, "osd.NotifyCloseRequest"},
           {33, "freeze_file_request", kOptional, "osd.FreezeFileRequest"},
           {22, "OBSOLETE_operation_class", kOptional, "osd.OperationClass", "NORMAL", kDeprecated},
           {30, "lock_owner_id", kOptional, "string", ""},
       },
       kOrdered},
      {"osd.StorageServiceResponse",
       {
           {1, "file_size_update", kOptional, kSizeRecord},
           {10, "read_response", kOptional, "osd.ReadResponse"},
           {24, "inconsistent_read_response", kOptional, "osd.InconsistentReadResponse"},
           {11, "write_response", kOptional, "osd.WriteResponse"},
           {12, "truncate_response", kOptional, "osd.TruncateResponse"},
           {13, "get_file_size_response", kOptional, "osd.GetFileSizeResponse"},
           {14, "delete_file_response", kOptional, "osd.DeleteFileResponse"},
           {15, "set_lock_response", kOptional, "osd.SetLockResponse"},
           {16, "check_lock_response", kOptional, "osd.CheckLockResponse"},
           {17, "unlock_response", kOptional, "osd.UnlockResponse"},
           {18, "reset_file_response", kOptional, "osd.ResetFileResponse"},
           {19, "sync_file_response", kOptional, "osd.SyncFileResponse"},
           {21, "get_ec_state_response", kOptional, "osd.GetEcStateResponse"},
           {22, "commit_ec_state_response", kOptional, "osd.CommitEcStateResponse"},
           {26, "reset_ec_file_response", kOptional, "osd.ResetEcFileResponse"},
           {27, "update_ec_object_commit_id_response", kOptional,
            "osd.UpdateEcObjectCommitIdResponse"},
           {25, "get_object_versions_response", kOptional, "osd.GetObjectVersionsResponse"},
           {23, "notify_close_response", kOptional, "osd.NotifyCloseResponse"},
           {28, "freeze_file_response", kOptional, "osd.FreezeFileResponse"},
       },
       kOrdered},
  };
}

// Reads, writes and truncates, whose block data travels beside the message.
std::vector<MessageFact> BlockMessages() {
  // Similar messages here are numbered independently. ReadRequest has snapshot_id at 2 and
  // object_number at 3, InconsistentReadRequest has them at 1 and 2; repair_overwrite is 2 for
  // writes but 3 for truncates. expected_object_commit_id is a single value when reading and a
  // repeated one when writing or truncating. The pairs after the order mark give first and last
  // number of a range that no field uses, so {6, 6} is just 6. They are not a list of all gaps:
  // WriteRequest also lacks 1 and 3, which have no pair. A row with only a name stands for a
  // message without fields.
  return {
      {kBlock,
       {
           {1, "crc", kOptional, "int32", "0"},
           {2, "block_number", kOptional, "int32", "0"},
           {3, "padding_block", kOptional, "bool", "false"},
           {4, "block_version", kOptional, "int64", "0"},
           {5, "deallocated", kOptional, "bool", "false"},
           {6, "block_length", kOptional, "int32", "0"},
           {7, "block_offset", kOptional, "int32", "0"},
           {8, "expected_block_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {"osd.ReadRequest",
       {
           {2, "snapshot_id", kOptional, "string", ""},
           {3, "object_number", kOptional, "int64", "0"},
           {4, "offset_in_object", kOptional, "int32", "0"},
           {5, "bytes_to_read", kOptional, "int32", "0"},
           {7, "verify_crc", kOptional, "bool", "false"},
           {8, "read_ec_options", kOptional, "osd.ReadEcOptions"},
           {9, "expected_filesize", kOptional, kSizeRecord},
           {10, "include_block_versions", kOptional, "bool", "false"},
       },
       kOrdered},
      {"osd.ReadEcOptions",
       {
           {1, "expected_object_commit_id", kOptional, "int64", "0"},
           {2, "OBSOLETE_error_on_dirty", kOptional, "bool", "false", kDeprecated},
       },
       kOrdered},
      {"osd.ReadResponse",
       {
           {1, "block_metadata", kRepeated, kBlock},
           {2, "OBSOLETE_metadata_crc32", kOptional, "int32", "0", kDeprecated},
       },
       kOrdered},
      {"osd.InconsistentReadRequest",
       {
           {1, "snapshot_id", kOptional, "string", ""},
           {2, "object_number", kOptional, "int64", "0"},
           {3, "offset_in_object", kOptional, "int32", "0"},
           {4, "bytes_to_read", kOptional, "int32", "0"},
           {6, "read_only_object_version", kOptional, "bool", "false"},
           {7, "trigger_primary_election", kOptional, "bool", "false"},
           {8, "include_block_versions", kOptional, "bool", "false"},
           {9, "expected_filesize", kOptional, kSizeRecord},
       },
       kOrdered},
      {"osd.InconsistentReadResponse",
       {
           {1, "object_version", kOptional, "int64", "0"},
           {2, "block_metadata", kRepeated, kBlock},
           {3, "device_id", kOptional, "int64", "0"},
       },
       kOrdered},
      {"osd.WriteRequest",
       {
           {2, "object_number", kOptional, "int64", "0"},
           {4, "block_metadata", kRepeated, kBlock},
           {5, "sync", kOptional, "bool", "false"},
           {7, "direct", kOptional, "bool", "false"},
           {8, "write_ec_options", kOptional, "osd.WriteEcOptions"},
           {9, "notifyClose", kOptional, "bool", "false"},
           {10, "deallocate_blocks", kOptional, "bool", "false"},
           {11, "expected_filesize", kOptional, kSizeRecord},
           {12, "piggy_backed_truncate", kOptional, "osd.WriteRequest.TruncateParameter"},
           {13, "overwrite_only_padding_blocks", kOptional, "bool", "false"},
       },
       kOrdered,
       {{6, 6}}},
      {"osd.WriteRequest.TruncateParameter",
       {
           {1, "new_file_size", kOptional, "int64", "0"},
           {2, "truncate_epoch", kOptional, "int64", "0"},
       },
       kOrdered},
      {"osd.WriteEcOptions",
       {
           {1, "object_commit_id", kOptional, "int64", "0"},
           {2, "repair_overwrite", kOptional, "bool", "false"},
           {4, "all_objects_restored", kOptional, "bool", "false"},
           {5, "expected_object_commit_id", kRepeated, "int64"},
       },
       kOrdered,
       {{3, 3}}},
      {"osd.WriteResponse"},
      {"osd.TruncateRequest",
       {
           {2, "new_file_size", kOptional, "int64", "0"},
           {3, "truncate_epoch", kOptional, "int64", "0"},
           {5, "truncate_ec_options", kOptional, "osd.TruncateEcOptions"},
       },
       kOrdered,
       {{4, 4}}},
      {"osd.TruncateEcOptions",
       {
           {1, "ec_commit_id", kOptional, "int64", "0"},
           {3, "repair_overwrite", kOptional, "bool", "false"},
           {4, "all_objects_restored", kOptional, "bool", "false"},
           {5, "expected_object_commit_id", kRepeated, "int64"},
       },
       kOrdered,
       {{2, 2}, {6, 6}}},
      {"osd.TruncateResponse"},
      {"osd.DeleteFileRequest"},
      {"osd.DeleteFileResponse",
       {{1, "OBSOLETE_already_marked_for_deletion", kOptional, "bool", "false", kDeprecated}},
       kOrdered},
  };
}

// Sizes, locks and leases, and the erasure-coding state of a stripe.
std::vector<MessageFact> LockAndStateMessages() {
  // Some rows start with higher numbers because newer fields are declared above obsolete ones:
  // GetFileSizeResponse goes 2, 3, 1 and GetEcStateResponse 5, 6, 1 to 4. In the latter, fields 1
  // to 4 are deprecated flat copies of the first four fields of the embedded state. The empty
  // braces in its repeated row fill the default's place, since a repeated field has none and the
  // deprecated mark comes after it. The lock field is number 2 in all three lock requests, but
  // repeated only when setting locks; checking and unlocking take one. Set and unlock responses
  // return lists, at 2 and 1.
  return {
      {"osd.GetFileSizeRequest"},
      {"osd.GetFileSizeResponse",
       {
           {2, "ec_state", kOptional, kEcState},
           {3, "frozen", kOptional, "bool", "false"},
           {1, "OBSOLETE_file_was_created_on_open", kOptional, "bool", "false", kDeprecated},
       },
       kOrdered},
      // The one written-out default of the file: an absent namespace reads as
      // POSIX, which is also the enum's first value.
      {kLock,
       {
           {2, "owner_id", kOptional, "string", ""},
           {3, "length", kOptional, "int64", "0"},
           {4, "offset", kOptional, "int64", "0"},
           {5, "exclusive", kOptional, "bool", "false"},
           {6, "lock_namespace", kOptional, "osd.Lock.LockNamespace", "POSIX", kExplicitDefault},
           {7, "shared_access", kOptional, "bool", "false"},
           {8, "prevent_deletion", kOptional, "bool", "false"},
           {9, "request_deletion", kOptional, "bool", "false"},
           {10, "request_write", kOptional, "bool", "false"},
       },
       kOrdered},
      {"osd.GetEcStateRequest",
       {{1, "include_object_commit_ids", kOptional, "bool", "false"}},
       kOrdered},
      // The obsolete timestamp is not marked deprecated.
      {kEcState,
       {
           {1, "dirty", kOptional, "bool", "false"},
           {2, "commit_id", kOptional, "int64", "0"},
           {3, "object_commit_ids", kRepeated, "int64"},
           {4, "ungracefully_closed", kOptional, "bool", "false"},
           {5, "regenerate_truncate_zero", kOptional, "bool", "false"},
           {6, "OBSOLETE_file_create_timestamp_ms", kOptional, "int64", "0"},
       },
       kOrdered},
      {"osd.GetEcStateResponse",
       {
           {5, "ec_state", kOptional, kEcState},
           {6, "frozen", kOptional, "bool", "false"},
           {1, "OBSOLETE_dirty", kOptional, "bool", "false", kDeprecated},
           {2, "OBSOLETE_commit_id", kOptional, "int64", "0", kDeprecated},
           {3, "OBSOLETE_object_commit_ids", kRepeated, "int64", {}, kDeprecated},
           {4, "OBSOLETE_ungracefully_closed", kOptional, "bool", "false", kDeprecated},
       },
       kOrdered},
      {"osd.CommitEcStateRequest",
       {
           {1, "commit_id", kOptional, "int64", "0"},
           {2, "repair_overwrite", kOptional, "bool", "false"},
           {3, "all_objects_restored", kOptional, "bool", "false"},
           {4, "expected_object_commit_id", kRepeated, "int64"},
           {5, "expected_stripe_length", kOptional, "int64", "0"},
       },
       kOrdered},
      {"osd.CommitEcStateResponse"},
      {"osd.ResetEcFileRequest", {{1, "truncate_epoch", kOptional, "int64", "0"}}, kOrdered},
      {"osd.ResetEcFileResponse"},
      {"osd.UpdateEcObjectCommitIdRequest",
       {
           {1, "object_number", kOptional, "int64", "0"},
           {2, "new_object_commit_id", kOptional, "int64", "0"},
           {3, "expected_object_commit_id", kOptional, "int64", "0"},
           {4, "repair_overwrite", kOptional, "bool", "false"},
       },
       kOrdered},
      {"osd.UpdateEcObjectCommitIdResponse"},
      {"osd.SetLockRequest",
       {
           {2, "lock", kRepeated, kLock},
           {3, "is_lock_renew", kOptional, "bool", "false"},
           {4, "wait_for_lock", kOptional, "bool", "false"},
       },
       kOrdered},
      {"osd.SetLockResponse",
       {
           {1, "lock_timeout_timestamp_ms", kOptional, "int64", "0"},
           {2, "locks", kRepeated, kLock},
       },
       kOrdered},
      {"osd.CheckLockRequest", {{2, "lock", kOptional, kLock}}, kOrdered},
      {"osd.CheckLockResponse", {{1, "lock", kOptional, kLock}}, kOrdered},
      {"osd.UnlockRequest", {{2, "lock", kOptional, kLock}}, kOrdered},
      {"osd.UnlockResponse", {{1, "locks", kRepeated, kLock}}, kOrdered},
  };
}

// The procedure messages that have no Part of their own.
std::vector<MessageFact> FileMessages() {
  // Members are given by position, so ResetFileRequest must spell out an empty field list and a
  // zero for its marks to reach the number ranges. Zero fits because without fields there is no
  // order to state. Its two ranges stay separate entries, 3 and 4, and are not joined into one.
  return {
      {"osd.ResetFileRequest", {}, 0, {{3, 3}, {4, 4}}},
      {"osd.ResetFileResponse"},
      {"osd.SyncFileRequest"},
      {"osd.SyncFileResponse"},
      {"osd.NotifyCloseRequest"},
      {"osd.NotifyCloseResponse"},
      {"osd.GetObjectVersionsRequest",
       {{1, "minimum_object_version", kOptional, "int64", "0"}},
       kOrdered},
      {"osd.GetObjectVersionsResponse",
       {{3, "object_version", kRepeated, "osd.GetObjectVersionsResponse.ObjectVersion"}},
       kOrdered},
      {"osd.GetObjectVersionsResponse.ObjectVersion",
       {
           {1, "object_number", kOptional, "int64", "0"},
           {2, "object_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {"osd.FreezeFileRequest", {{1, "expected_ec_commit_id", kOptional, "int64", "0"}}, kOrdered},
      {"osd.FreezeFileResponse"},
  };
}

// Declaration order of the procedures, which is the order of the stub's
// methods; ids 11 and 17 are unused.
ServiceFact StorageServiceFact() {
  // Every procedure takes and returns the same two envelopes, so the types alone do not tell the
  // procedures apart; the name, the id and the filled sub-message do. The views point at string
  // literals, which live as long as the program and stay valid after this function returns.
  constexpr std::string_view kIn = "osd.StorageServiceRequest";
  constexpr std::string_view kOut = "osd.StorageServiceResponse";
  // Keep the rows in the schema's order: ids run 12, 13, 18, 19, 14, 15, 16, 20 toward the end,
  // and sorting them would contradict the declared-order mark below. Procedure names need not
  // match the envelope's slots: resetFileForEcRebuild goes with reset_ec_file_request. Only read
  // and inconsistentRead carry the data-out mark and only write the data-in mark, the same three
  // procedures that the test across all schemas allows to move raw data.
  return {"osd.StorageService",
          30004,
          {
              {"read", kIn, kOut, 1, kDataOut},
              {"write", kIn, kOut, 2, kDataIn},
              {"truncate", kIn, kOut, 3},
              {"deleteFile", kIn, kOut, 4},
              {"getFileSize", kIn, kOut, 5},
              {"setLock", kIn, kOut, 6},
              {"checkLock", kIn, kOut, 7},
              {"unlock", kIn, kOut, 8},
              {"resetFile", kIn, kOut, 9},
              {"syncFile", kIn, kOut, 10},
              {"getEcState", kIn, kOut, 12},
              {"commitEcState", kIn, kOut, 13},
              {"resetFileForEcRebuild", kIn, kOut, 18},
              {"updateEcObjectCommitId", kIn, kOut, 19},
              {"notifyClose", kIn, kOut, 14},
              {"inconsistentRead", kIn, kOut, 15, kDataOut},
              {"getObjectVersions", kIn, kOut, 16},
              {"freezeFile", kIn, kOut, 20},
          },
          kMethodsInDeclaredOrder};
}

// Builds the complete expectation for the schema file on each call, joining the message lists of
// the four functions above with the enums and the service.
FileFacts StorageServiceFacts() {
  // The messages member is left out and starts empty, to be filled by the loop below, which is why
  // this object is not const. Designated initializers have to follow the order of the struct's
  // members, so a new one cannot be put just anywhere. OperationClass has no value 0; its numbers
  // begin at 1.
  FileFacts facts = {
      .name = "data/STORAGESERVICE.proto",
      .package = "osd",
      .imports = {"pbrpc/PBRPC.proto", "metadata/GlobalTypes.proto",
                  "metadata/FILEDATAMODEL.proto"},
      .enums =
          {
              {"osd.Lock.LockNamespace",
               {{"POSIX", 0}, {"IMPLICIT", 1}, {"SHARE_MODE", 2}, {"EC_LEASE", 3}},
               kDeclared},
              {"osd.OperationClass", {{"NORMAL", 1}, {"MAINTENANCE", 2}}, kDeclared},
          },
      .services = {StorageServiceFact()},
      .marks = kImplicitDefaults | kArenasEnabled | kTypesInDeclaredOrder,
  };
  // In declaration order: the envelopes, the block messages, delete, the
  // lock and erasure-coding messages, then the smaller procedures'.
  for (auto* part : {&EnvelopeMessages, &BlockMessages, &LockAndStateMessages, &FileMessages}) {
    // Each call returns a fresh vector that lives until its loop ends, so its elements can be
    // moved out instead of copied. The reference must stay non-const for that; through a const one
    // the move would quietly become a copy.
    for (MessageFact& message : part()) facts.messages.push_back(std::move(message));
  }
  return facts;
}

// A change to the storage schema has to be repeated in the tables above, in the function that
// holds the message concerned; a new procedure touches the service row, both envelopes and the
// messages it uses.
TEST(StorageServiceSchemaFacts, MatchTheSchema) {
  // The result is a container of findings, and gmock prints its elements when it is not empty.
  EXPECT_THAT(CheckSchemaFacts(StorageServiceFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::storageservice_facts
