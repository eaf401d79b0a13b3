// Descriptor facts of the metadata service's management schema: volumes and
// replicas, placement verification and stripe replacement, accounting,
// file metadata dumps, snapshots, mirrors and volume modes, and the
// management service, whose procedure ids follow neither the declaration
// order nor a contiguous range.  The placement conditions are declared out of
// number order; two enum fields write out their defaults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::mrcmanagement_facts {
namespace {

using ::testing::IsEmpty;

// Keeps a hand-written picture of the velmora.mrc schema and hands it to CheckSchemaFacts, which
// must find nothing to report. Five builder functions each return a run of message entries;
// AllMessages joins them into one list, and MrcManagementFacts adds the imports, the enums and the
// service. The builders share only the MRC prefix and a few type-name constants, so they can be
// edited one by one. Order is part of the data at each level, so fields, messages, enum values and
// methods stand where the schema declares them, not sorted by number.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Relies on the joining of adjacent string literals: MRC "Volume" becomes "velmora.mrc.Volume" at
// compile time. A constexpr char array would not join with the literal after it, so this has to be
// a macro. The dot at the end belongs to the prefix; without it the package and the type name
// would run together.
#define MRC "velmora.mrc."

// Spelled in full because the type belongs to velmora.pbrpc, and the MRC prefix would put it in
// the wrong package. The fields of this type are all called file_storage_descriptor, but their
// number differs: 1 in AddReplicaResponse, 2 in GetSuitableStorageDeviceResponse and 3 in
// VerificationResult.
constexpr char kDescriptor[] = "velmora.pbrpc.FileStorageDescriptor";
// Serves both as the name of the message entry in SnapshotMessages and as the type of the fields
// that refer to it, so definition and references cannot drift apart. Two of those fields differ by
// one letter: confirm_source_lsn in the mirror registration request and confirmed_source_lsn in
// VolumeMirror.
constexpr char kLsn[] = MRC "LogSequenceNumber";
// Usage is declared inside VolumeUsage, so its full name carries the outer message. Nested
// messages still get their own entry in the flat list, directly after the message that holds them.
constexpr char kUsage[] = MRC "VolumeUsage.Usage";
// Pairs an entity, kept as bytes, with one Usage. VolumeUsage repeats this type for its six
// breakdowns, while total_usage refers to Usage directly because it needs no entity.
constexpr char kEntityUsage[] = MRC "VolumeUsage.EntityUsage";

// Volumes, replicas and corrections.
std::vector<MessageFact> VolumeMessages() {
  // Entries are read by position: full name, fields, marks, reserved number ranges. A field gives
  // number, name, label, type, default as text, and marks. A position cannot be skipped, so
  // CreateVolumeResponse writes 0 for its marks to reach the range {1, 1}, and
  // OBSOLETE_upgrade_replica_set writes {} for its default to reach kDeprecated. Ranges include
  // both ends: {3, 3} is the single number 3 that Volume leaves out. Fields of a message type have
  // no default text.
  return {
      {MRC "Volume",
       {
           {1, "id", kOptional, "string", ""},
           {2, "mode", kOptional, "fixed32", "0"},
           {4, "owner_user_id", kOptional, "string", ""},
           {5, "owner_group_id", kOptional, "string", ""},
           {7, "tenant_id", kOptional, "string", ""},
           {6, "replica_device_ids", kRepeated, "int64"},
           {8, "root_acl", kOptional, "velmora.pbrpc.AccessControlList"},
       },
       kOrdered,
       {{3, 3}}},
      {MRC "ReplicaCorrection",
       {
           {1, "action", kOptional, MRC "ReplicaCorrection.Action", "METADATA_DELETE"},
           {2, "target_device_id", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC "CreateVolumeRequest", {{1, "volume", kOptional, MRC "Volume"}}},
      {MRC "CreateVolumeResponse", {}, 0, {{1, 1}}},
      {MRC "DeleteVolumeRequest", {{1, "volume_id", kOptional, "string", ""}}},
      {MRC "DeleteVolumeResponse"},
      {MRC "RemoveReplicaRequest",
       {
           {1, "global_file_id", kOptional, "string", ""},
           {2, "device_id", kOptional, "int64", "0"},
           {3, "segment_offset", kOptional, "int64", "0"},
           {4, "stripe_number", kOptional, "int32", "0"},
           {5, "expected_replica_set_version", kOptional, "int64", "0"},
           {6, "remove_catch_up_required", kOptional, "bool", "false"},
       },
       kOrdered},
      {MRC "RemoveReplicaResponse",
       {{1, "file_storage_descriptor", kOptional, kDescriptor}},
       0,
       {{2, 2}}},
      {MRC "AddReplicaRequest",
       {
           {1, "global_file_id", kOptional, "string", ""},
           {2, "device_id", kOptional, "int64", "0"},
           {3, "segment_offset", kOptional, "int64", "0"},
           {4, "stripe_number", kOptional, "int32", "0"},
           {5, "expected_replica_set_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC "AddReplicaResponse",
       {
           {1, "file_storage_descriptor", kOptional, kDescriptor},
           {2,
            "OBSOLETE_upgrade_replica_set",
            kOptional,
            "velmora.pbrpc.ReplicaSet",
            {},
            kDeprecated},
       },
       kOrdered},
      {MRC "StorageFileCorrections",
       {
           {1, "segment_offset", kOptional, "int64", "0"},
           {2, "stripe_number", kOptional, "int32", "0"},
           {3, "replica_correction", kRepeated, MRC "ReplicaCorrection"},
           {5, "minority_replica_set", kOptional, "bool", "false"},
           {6, "errorCode", kOptional, MRC "CorrectionErrorCode", "CORRECTABLE", kExplicitDefault},
           {4, "OBSOLETE_incomplete", kOptional, "bool", "false", kDeprecated},
       },
       kOrdered},
  };
}

// File metadata dumps and placement verification.
std::vector<MessageFact> DumpAndPlacementMessages() {
  // kExplicitDefault records how a default is written in the schema, not what it is. The errorCode
  // field here and the one in StorageFileCorrections have the same type and the same default,
  // CORRECTABLE, yet only the latter carries the mark, so copying one entry over the other would
  // state something wrong. VerifyPlacementRequest shows why fields must not be sorted: it declares
  // 8 and 9 before 2 and 5, and the other numbers below 10 are reserved.
  return {
      {MRC "FileMetadataDump",
       {
           {1, "file_path", kOptional, "string", ""},
           {2, "file_id", kOptional, "int64", "0"},
           {3, "volume_uuid", kOptional, "string", ""},
           {4, "file_metadata", kOptional, "string", ""},
           {6, "dynamic_file_metadata", kOptional, "corvalstorage.mrc.db.DynamicFileMetadata"},
           {5, "OBSOLETE_dynamic_file_metadata", kOptional, "string", "", kDeprecated},
       },
       kOrdered},
      {MRC "GetFileMetadataDumpRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_path", kOptional, "string", ""},
           {3, "file_id", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC "GetFileMetadataDumpResponse",
       {{1, "file_metadata_dump", kOptional, MRC "FileMetadataDump"}}},
      {MRC "GetSuitableStorageDeviceRequest",
       {
           {1, "global_file_id", kOptional, "string", ""},
           {2, "segment_offset", kOptional, "int64", "0"},
           {3, "stripe_number", kOptional, "int32", "0"},
           {6, "physical_size", kOptional, "int64", "0"},
           {8, "device_to_be_replaced", kOptional, "int64", "0"},
           {9, "free_space_upper_boundary_fraction", kOptional, "float", "0"},
       },
       kOrdered,
       {{4, 4}, {5, 5}, {7, 7}}},
      {MRC "GetSuitableStorageDeviceResponse",
       {
           {1, "device_id", kOptional, "int64", "0"},
           {2, "file_storage_descriptor", kOptional, kDescriptor},
       },
       kOrdered},
      // Numbers 4 and 5 are neither used nor reserved.
      {MRC "StorageFile",
       {
           {1, "file_id", kOptional, "int64", "0"},
           {2, "segment_offset", kOptional, "int64", "0"},
           {3, "stripe_number", kOptional, "int32", "0"},
           {6, "physical_size", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC "VerifyPlacementRequest",
       {
           {8, "volume_uuid", kOptional, "string", ""},
           {9, "storage_file", kRepeated, MRC "StorageFile"},
           {2, "device_id", kOptional, "int64", "0"},
           {5, "OBSOLETE_minimum_global_system_time_ms", kOptional, "int64", "0", kDeprecated},
       },
       kOrdered,
       {{1, 1}, {3, 3}, {4, 4}, {6, 6}, {7, 7}}},
      {MRC "VerifyPlacementResponse",
       {{4, "verification_result", kRepeated, MRC "VerifyPlacementResponse.VerificationResult"}},
       0,
       {{1, 1}, {2, 2}, {3, 3}}},
      {MRC "VerifyPlacementResponse.VerificationResult",
       {
           {1, "file_condition", kOptional, MRC "Condition", "OK", kExplicitDefault},
           {7, "errorCode", kOptional, MRC "CorrectionErrorCode", "CORRECTABLE"},
           {2, "replica_corrections", kRepeated, MRC "ReplicaCorrection"},
           {3, "file_storage_descriptor", kOptional, kDescriptor},
           {6, "minority_replica_set", kOptional, "bool", "false"},
           {8, "catch_up_required", kOptional, "bool", "false"},
           {4, "OBSOLETE_path", kOptional, "string", "", kDeprecated},
           {5, "OBSOLETE_incomplete", kOptional, "bool", "false", kDeprecated},
       },
       kOrdered},
  };
}

// Checkpoints, accounting and stripe replacement.
std::vector<MessageFact> AccountingMessages() {
  // A message with two or more fields carries kOrdered; one with a single field or none leaves it
  // out, as there is no order to state. When a second field is added to StreamAccountingRequest,
  // for example, the mark has to come with it. Usage runs 1, 13, 4, 5, 14, 2 and so on; of the
  // numbers 1 to 14 only 6 and 10 are free of fields, and both are reserved, so a new counter
  // would start at 15.
  return {
      {MRC "TriggerVolumeCheckpointRequest", {{1, "volume_uuid", kOptional, "string", ""}}},
      {MRC "TriggerVolumeCheckpointResponse"},
      {MRC "ResetAccountingRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "force", kOptional, "bool", "false"},
           {3, "set_volume_offline_during_reset", kOptional, "bool", "false"},
       },
       kOrdered},
      {MRC "ResetAccountingResponse"},
      {MRC "VolumeUsage",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "total_usage", kOptional, kUsage},
           {3, "user_usage", kRepeated, kEntityUsage},
           {4, "group_usage", kRepeated, kEntityUsage},
           {5, "device_usage", kRepeated, kEntityUsage},
           {6, "failure_domain_usage", kRepeated, kEntityUsage},
           {7, "unlinked_file_usage", kRepeated, kEntityUsage},
           {9, "external_storage_usage", kRepeated, kEntityUsage},
           {8, "catch_up_required_file_count", kOptional, "int64", "0"},
       },
       kOrdered},
      {kUsage,
       {
           {1, "file_count", kOptional, "int64", "0"},
           {13, "error_count", kOptional, "int64", "0"},
           {4, "directory_count", kOptional, "int64", "0"},
           {5, "special_files_count", kOptional, "int64", "0"},
           {14, "delete_after_retention_file_count", kOptional, "int64", "0"},
           {2, "logical_bytes", kOptional, "int64", "0"},
           {3, "hdd_physical_bytes", kOptional, "int64", "0"},
           {8, "hdd_allocated_bytes", kOptional, "int64", "0"},
           {7, "ssd_physical_bytes", kOptional, "int64", "0"},
           {9, "ssd_allocated_bytes", kOptional, "int64", "0"},
           {11, "nvme_physical_bytes", kOptional, "int64", "0"},
           {12, "nvme_allocated_bytes", kOptional, "int64", "0"},
       },
       kOrdered,
       {{6, 6}, {10, 10}}},
      {kEntityUsage,
       {
           {1, "entity", kOptional, "bytes", ""},
           {2, "usage", kOptional, kUsage},
       },
       kOrdered},
      {MRC "GetAccountingRequest"},
      {MRC "GetAccountingResponse", {{1, "usage", kRepeated, MRC "VolumeUsage"}}},
      {MRC "StreamAccountingRequest", {{1, "stream_id", kOptional, "string", ""}}},
      {MRC "StreamAccountingResponse", {{1, "usage", kRepeated, MRC "VolumeUsage"}}},
      {MRC "Stripe",
       {
           {1, "stripe_id", kOptional, "int32", "0"},
           {2, "expected_replica_set_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC "ReplaceStripesRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_id", kOptional, "int64", "0"},
           {3, "segment_offset", kOptional, "int64", "0"},
           {4, "stripe_to_replace", kRepeated, MRC "Stripe"},
       },
       kOrdered},
      {MRC "ReplaceStripesResponse", {{1, "file_storage_descriptor", kOptional, kDescriptor}}},
  };
}

// Snapshots and the effective configuration.
std::vector<MessageFact> SnapshotMessages() {
  // CreateSnapshotRequest and UpdateSnapshotRequest agree in fields 1 to 4, but only the former
  // goes on to a lifetime, under number 6 because 5 is reserved. That lifetime is named in
  // seconds, whereas VolumeSnapshot names its deletion time as a timestamp in milliseconds, so the
  // two values are not interchangeable. VolumeSnapshot declares 9 between 5 and 6. The
  // configuration in the last response comes from velmora.pbrpc and is therefore written without
  // the prefix.
  return {
      {kLsn,
       {
           {1, "epoch_no", kOptional, "int32", "0"},
           {2, "sequence_no", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC "VolumeSnapshot",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "version", kOptional, "int64", "0"},
           {3, "name", kOptional, "string", ""},
           {4, "comment", kOptional, "string", ""},
           {5, "created_at_timestamp_millis", kOptional, "int64", "0"},
           {9, "delete_after_timestamp_millis", kOptional, "int64", "0"},
           {6, "pinned", kOptional, "bool", "false"},
           {8, "checkpoint_lsn", kOptional, kLsn},
       },
       kOrdered,
       {{7, 7}}},
      {MRC "CreateSnapshotRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "name", kOptional, "string", ""},
           {3, "comment", kOptional, "string", ""},
           {4, "pinned", kOptional, "bool", "false"},
           {6, "snapshot_lifetime_seconds", kOptional, "int64", "0"},
       },
       kOrdered,
       {{5, 5}}},
      {MRC "CreateSnapshotResponse", {{1, "version", kOptional, "int64", "0"}}},
      {MRC "UpdateSnapshotRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "name", kOptional, "string", ""},
           {3, "comment", kOptional, "string", ""},
           {4, "pinned", kOptional, "bool", "false"},
       },
       kOrdered},
      {MRC "UpdateSnapshotResponse"},
      {MRC "DeleteSnapshotRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "name", kOptional, "string", ""},
       },
       kOrdered},
      {MRC "DeleteSnapshotResponse"},
      {MRC "ListSnapshotsRequest", {{1, "volume_uuid", kOptional, "string", ""}}},
      {MRC "ListSnapshotsResponse", {{1, "snapshot", kRepeated, MRC "VolumeSnapshot"}}},
      {MRC "GetEffectiveVolumeConfigurationRequest", {{1, "volume_uuid", kOptional, "string", ""}}},
      {MRC "GetEffectiveVolumeConfigurationResponse",
       {{1, "configuration", kOptional, "velmora.pbrpc.VolumeConfiguration"}}},
  };
}

// Mirrors, orphans, volume modes and path resolution.
std::vector<MessageFact> MirrorAndModeMessages() {
  // The two mode fields give ONLINE as default because it is the first value of VolumeMode; a
  // change to that enum's first value has to be repeated here. It also means that an unset mode
  // reads as ONLINE, and only the field's presence tells the two apart.
  // CreateMirroredVolumeRequest declares its numbers as 1, 6, 2, 3, 5, 4. Its obsolete repeated
  // field needs {} in the default position so that kDeprecated lands in the marks.
  return {
      {MRC "CreateMirroredVolumeRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {6, "tenant_id", kOptional, "string", ""},
           {2, "replica_device_id", kRepeated, "int64"},
           {3, "OBSOLETE_remote_registry_target", kRepeated, "string", {}, kDeprecated},
           {5, "external_storage_location_uuid", kOptional, "string", ""},
           {4, "remote_volume_uuid", kOptional, "string", ""},
       },
       kOrdered},
      {MRC "CreateMirroredVolumeResponse"},
      {MRC "DisconnectMirroredVolumeRequest", {{1, "volume_uuid", kOptional, "string", ""}}},
      {MRC "DisconnectMirroredVolumeResponse"},
      {MRC "UnregisterVolumeMirrorRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "mirror_volume_uuid", kOptional, "string", ""},
       },
       kOrdered},
      {MRC "UnregisterVolumeMirrorResponse"},
      // Mirror volume before mirror cluster here, the reverse of VolumeMirror.
      {MRC "UpdateVolumeMirrorRegistrationRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "mirror_volume_uuid", kOptional, "string", ""},
           {3, "mirror_cluster_uuid", kOptional, "string", ""},
           {4, "confirm_source_lsn", kOptional, kLsn},
       },
       kOrdered},
      {MRC "UpdateVolumeMirrorRegistrationResponse"},
      {MRC "ListVolumeMirrorsRequest", {{1, "volume_uuid", kOptional, "string", ""}}},
      {MRC "VolumeMirror",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "mirror_cluster_uuid", kOptional, "string", ""},
           {3, "mirror_volume_uuid", kOptional, "string", ""},
           {4, "last_seen_timestamp_millis", kOptional, "int64", "0"},
           {5, "confirmed_source_lsn", kOptional, kLsn},
       },
       kOrdered},
      {MRC "ListVolumeMirrorsResponse", {{1, "volume_mirror", kRepeated, MRC "VolumeMirror"}}},
      {MRC "ForgetOrphanedFileRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_or_directory_id", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC "ForgetOrphanedFileResponse", {{1, "file_storage_descriptor", kOptional, kDescriptor}}},
      {MRC "SetVolumeModeRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "mode", kOptional, MRC "VolumeMode", "ONLINE"},
       },
       kOrdered},
      {MRC "SetVolumeModeResponse"},
      {MRC "GetVolumeModeRequest", {{1, "volume_uuid", kOptional, "string", ""}}},
      {MRC "GetVolumeModeResponse", {{1, "mode", kOptional, MRC "VolumeMode", "ONLINE"}}},
      {MRC "ResolveFilePathRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "file_id", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC "ResolveFilePathResponse", {{1, "file", kOptional, "string", ""}}},
  };
}

// Builds both message names from one stem by literal joining: ("addReplica", "AddReplica", 5)
// gives the types velmora.mrc.AddReplicaRequest and velmora.mrc.AddReplicaResponse with id 5. The
// stem must therefore be a string literal, and MRC must still be defined wherever this is
// expanded. A method whose two types do not share a stem cannot use the macro and needs a
// MethodFact written out.
#define VELMORA_PROCEDURE(name, message, proc_id) \
  MethodFact { name, MRC message "Request", MRC message "Response", proc_id }

// Ids 3, 4, 7 to 9, 12 to 15 and 22 are unused.
ServiceFact MrcManagementFact() {
  // Methods stand in declaration order, which kMethodsInDeclaredOrder states, so the ids jump: 34,
  // 35 and 36 come between 26 and 27, and resetAccounting with 17 is last. Take the next id from
  // the highest one in the list, 36, and not from the last line. Each method's request and
  // response also need an entry in one of the message builders, even when they have no fields, as
  // with GetAccountingRequest.
  return {
      MRC "MrcManagement",
      23001,
      {
          VELMORA_PROCEDURE("createVolume", "CreateVolume", 1),
          VELMORA_PROCEDURE("deleteVolume", "DeleteVolume", 2),
          VELMORA_PROCEDURE("addReplica", "AddReplica", 5),
          VELMORA_PROCEDURE("removeReplica", "RemoveReplica", 6),
          VELMORA_PROCEDURE("getSuitableStorageDevice", "GetSuitableStorageDevice", 10),
          VELMORA_PROCEDURE("verifyPlacement", "VerifyPlacement", 11),
          VELMORA_PROCEDURE("triggerVolumeCheckpoint", "TriggerVolumeCheckpoint", 16),
          VELMORA_PROCEDURE("getAccounting", "GetAccounting", 18),
          VELMORA_PROCEDURE("replaceStripes", "ReplaceStripes", 19),
          VELMORA_PROCEDURE("createSnapshot", "CreateSnapshot", 20),
          VELMORA_PROCEDURE("deleteSnapshot", "DeleteSnapshot", 21),
          VELMORA_PROCEDURE("listSnapshots", "ListSnapshots", 23),
          VELMORA_PROCEDURE("getEffectiveVolumeConfiguration", "GetEffectiveVolumeConfiguration",
                            24),
          VELMORA_PROCEDURE("createMirroredVolume", "CreateMirroredVolume", 25),
          VELMORA_PROCEDURE("disconnectMirroredVolume", "DisconnectMirroredVolume", 26),
          VELMORA_PROCEDURE("unregisterVolumeMirror", "UnregisterVolumeMirror", 34),
          VELMORA_PROCEDURE("updateVolumeMirrorRegistration", "UpdateVolumeMirrorRegistration", 35),
          VELMORA_PROCEDURE("listVolumeMirrors", "ListVolumeMirrors", 36),
          VELMORA_PROCEDURE("forgetOrphanedFile", "ForgetOrphanedFile", 27),
          VELMORA_PROCEDURE("setVolumeMode", "SetVolumeMode", 28),
          VELMORA_PROCEDURE("getVolumeMode", "GetVolumeMode", 29),
          VELMORA_PROCEDURE("streamAccounting", "StreamAccounting", 30),
          VELMORA_PROCEDURE("getFileMetadataDump", "GetFileMetadataDump", 31),
          VELMORA_PROCEDURE("resolveFilePath", "ResolveFilePath", 32),
          VELMORA_PROCEDURE("updateSnapshot", "UpdateSnapshot", 33),
          VELMORA_PROCEDURE("resetAccounting", "ResetAccounting", 17),
      },
      kMethodsInDeclaredOrder};
}

#undef VELMORA_PROCEDURE

// The file's declaration order interleaves the groups: volumes, dumps and
// placement, accounting and stripes, snapshots and the configuration,
// mirrors, orphans, modes, and path resolution last.
std::vector<MessageFact> AllMessages() {
  // The order of these five steps is the order of the final list, and the file facts are marked
  // kTypesInDeclaredOrder. A new message thus goes into the builder, and to the place within it,
  // that matches its declaration; appending it to whichever group fits by topic can put it and its
  // neighbours out of order.
  std::vector<MessageFact> messages = VolumeMessages();
  // The vector returned by the call is a temporary that the range-for keeps alive until the loop
  // ends, which is why a non-const reference can run over its elements. push_back copies each
  // entry, so messages does not depend on the temporary afterwards.
  for (MessageFact& message : DumpAndPlacementMessages()) messages.push_back(message);
  for (MessageFact& message : AccountingMessages()) messages.push_back(message);
  for (MessageFact& message : SnapshotMessages()) messages.push_back(message);
  for (MessageFact& message : MirrorAndModeMessages()) messages.push_back(message);
  return messages;
}

// Puts the whole expected schema together, afresh on each call. The nested enum
// ReplicaCorrection.Action is listed next to the top-level ones under its full name, just as
// nested messages are. The first value of each enum, numbered 0 in all four, is also the default
// text used by the fields of that type in the message builders: METADATA_DELETE, OK, CORRECTABLE
// and ONLINE. Renaming or moving a first value means changing those entries too.
FileFacts MrcManagementFacts() {
  // Designated initialisers must follow the order in which FileFacts declares its members, and a
  // member left out gets its default. The marks are flags joined with |, and they make the order
  // of imports and types part of the statement, so neither list should be sorted. The same holds
  // for enum values: in Condition, 11 stands between 4 and 5, and 12 between 9 and 8.
  return {
      .name = "metadata/MRCMANAGEMENT.proto",
      .package = "velmora.mrc",
      .imports = {"pbrpc/PBRPC.proto", "metadata/MRCDATAMODEL.proto",
                  "metadata/FILEDATAMODEL.proto", "metadata/GlobalTypes.proto",
                  "registry/VOLUMECONFIGURATION.proto"},
      .messages = AllMessages(),
      .enums =
          {
              {MRC "ReplicaCorrection.Action",
               {{"METADATA_DELETE", 0}, {"ADD", 1}, {"DELETE", 2}},
               kDeclared},
              // Numbers 0 to 12, declared out of order.
              {MRC "Condition",
               {{"OK", 0},
                {"FILE_UNKNOWN_TO_VOLUME", 1},
                {"DEVICE_NOT_IN_XLOC", 2},
                {"VOLUME_UNKNOWN", 3},
                {"REPLICA_SET_DOES_NOT_MATCH_POLICY", 4},
                {"FILE_LAYOUT_REQUIRES_RECODING", 11},
                {"VOLUME_DELETED", 5},
                {"FILE_ORPHANED", 6},
                {"SEGMENT_NOT_IN_LAYOUT", 7},
                {"RETENTION_EXPIRED", 9},
                {"TMP_FILE_EXPIRED", 12},
                {"OBSOLETE_LAYOUT_INVARIANT_VIOLATION", 8},
                {"OBSOLETE_LOST_THROUGH_DECOMMISSIONING", 10}},
               kDeclared},
              {MRC "CorrectionErrorCode",
               {{"CORRECTABLE", 0},
                {"INCOMPLETE", 1},
                {"LOST_THROUGH_DECOMMISSIONING", 2},
                {"MAJORITY_INACCESSIBLE", 3}},
               kDeclared},
              {MRC "VolumeMode", {{"ONLINE", 0}, {"OFFLINE", 1}}, kDeclared},
          },
      .services = {MrcManagementFact()},
      .marks = kImplicitDefaults | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
      .java_package = "com.velmora.proto",
  };
}

#undef MRC

// The check passes only if CheckSchemaFacts returns an empty container. For a non-empty one gMock
// prints the elements, so a failure shows everything that was returned in one run.
TEST(MrcManagementSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(MrcManagementFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::mrcmanagement_facts
