// Descriptor facts of the volume registry schema: volume records and name
// mappings, the requests and responses of every procedure (and of two
// placement and snapshot exchanges that no procedure carries), and the
// service, whose procedure ids follow neither the declaration order nor a
// contiguous range.  The one written-out default is the replication
// preprocessing state; two OBSOLETE_ fields carry no deprecated mark.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::dirvolumes_facts {
namespace {

using ::testing::IsEmpty;

// Compares hand-written tables of the volume registry schema with the schema itself, so that a
// changed number, name, type, default or order shows up as a test failure. Six functions return
// the message tables in consecutive parts, and VolumeRegistryFact returns the service with its
// procedures. DirVolumesFacts joins them with the enums, imports and file-level marks into one
// FileFacts, which the test hands to CheckSchemaFacts, expecting nothing back. There is no shared
// state: the tables are built anew on each call. The name constants below tie a message's own
// entry to the fields that refer to it.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// The full name serves both as the message's own entry in VolumeRecords and as the type of the
// fields that carry it: volume in GetVolumesResponse and StreamVolumeInfoResponse, and
// OBSOLETE_volume in ResolveVolumeNameResponse. Type names are written with the package and
// without a leading dot. An array at namespace scope has static storage, so a view of it stays
// valid after the table functions return.
constexpr char kRegisteredVolume[] = "velmora.dir.RegisteredVolume";
// Three messages hold a field of this type under the same name, async_replication_source, but with
// different numbers: 6 in CreateVolumeRequest, 13 in RegisteredVolume and 2 in
// SetMirroredVolumeSourceRequest.
constexpr char kReplicationSource[] = "velmora.dir.AsyncReplicationSource";
// A rename of this message takes more than a change here. The names of the nested
// LogSequenceNumber and PreprocessingState are spelled out in full in VolumeRecords and in the
// enum table, because a constant array does not concatenate with a literal the way two literals
// do.
constexpr char kReplicationState[] = "velmora.dir.AsyncReplicationState";
// GetVolumeListResponse and StreamVolumeMappingsResponse return this type. VolumeMappingInfo is a
// different message with fewer fields and the spelling tenantId, so the two names cannot stand in
// for each other.
constexpr char kNameMapping[] = "velmora.dir.VolumeNameMapping";
// Both users of this type give it the number 2 but name the field differently: config in
// GetEffectiveVolumeConfigurationResponse and volumeMetadata in ConfigureVolumeRequest.
constexpr char kVolumeMetadata[] = "velmora.dir.VolumeMetadata";

// Messages 1 to 8: volume lifecycle.
std::vector<MessageFact> LifecycleMessages() {
  // A row gives number, name, label, type, default as text, and marks. Optional scalars state the
  // value they read as when unset, such as false for force. Repeated and message-typed fields have
  // no default and leave it out, but where a mark follows, {} must hold its place, as in
  // OBSOLETE_replica_set; otherwise kDeprecated would land in the default's position. Messages
  // with one field or none go without kOrdered, since they have no order to check; a second field
  // makes the mark necessary.
  return {
      {"velmora.dir.CreateVolumeRequest",
       {
           {1, "uuid", kOptional, "string", ""},
           {2, "name", kOptional, "string", ""},
           {3, "replica_set", kRepeated, "int64"},
           {4, "OBSOLETE_configuration_name", kOptional, "string", "", kDeprecated},
           {5, "tenant_id", kOptional, "string", ""},
           {6, "async_replication_source", kOptional, kReplicationSource},
           {7, "label", kRepeated, "velmora.registry.Label"},
       },
       kOrdered},
      {"velmora.dir.CreateVolumeResponse",
       {
           {1, "uuid", kOptional, "string", ""},
           {2, "replica_set", kRepeated, "int64"},
           {3, "tenant_id", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.DeleteVolumeRequest",
       {
           {1, "uuid", kOptional, "string", ""},
           {2, "only_delete_in_registry", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.dir.DeleteVolumeResponse",
       {{1, "OBSOLETE_replica_set", kRepeated, "int64", {}, kDeprecated}}},
      {"velmora.dir.EraseVolumeRequest",
       {
           {1, "uuid", kOptional, "string", ""},
           {2, "force", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.dir.EraseVolumeResponse"},
      {"velmora.dir.CancelVolumeErasureRequest", {{1, "volume_uuid", kOptional, "string", ""}}},
      {"velmora.dir.CancelVolumeErasureResponse"},
  };
}

// Messages 9 to 13: the registered volume and its replication records.
std::vector<MessageFact> VolumeRecords() {
  // Rows follow the declaration, not the numbers, so a new field goes where the schema declares
  // it: in DynamicVolumeInfo number 11 stands between 2 and 3, and 8 before 7. The pairs after the
  // marks are reserved ranges with both ends included; RegisteredVolume writes 6 and 7 as two
  // ranges of one number. Its 19 fields and those two numbers together fill 1 to 21.
  // LogSequenceNumber is nested in AsyncReplicationState and follows it here, which is why this
  // part has six entries for messages 9 to 13.
  return {
      {"velmora.dir.AsyncReplicationProgress",
       {
           {1, "files_in_progress", kOptional, "int64", "0"},
           {2, "in_sync_up_to_timestamp_s", kOptional, "int64", "0"},
           {3, "connected", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.dir.DynamicVolumeInfo",
       {
           {1, "bytes_used", kOptional, "int64", "0"},
           {2, "file_count", kOptional, "int64", "0"},
           {11, "file_with_error_count", kOptional, "int64", "0"},
           {3, "dir_count", kOptional, "int64", "0"},
           {4, "device_spread", kRepeated, "int64"},
           {5, "primary_device_id", kOptional, "int64", "0"},
           {6, "logical_bytes_used", kOptional, "int64", "0"},
           {8, "allocated_bytes_used", kOptional, "int64", "0"},
           {7, "async_replication_progress", kOptional, "velmora.dir.AsyncReplicationProgress"},
           {9, "total_database_checkpoint_size", kOptional, "int64", "0"},
           {10, "total_database_log_size", kOptional, "int64", "0"},
       },
       kOrdered},
      {kRegisteredVolume,
       {
           {1, "uuid", kOptional, "string", ""},
           {2, "name", kOptional, "string", ""},
           {3, "replica_device_ids", kRepeated, "int64"},
           {15, "preferred_primary_replica_id", kOptional, "int64", "0"},
           {20, "replica_set_version", kOptional, "int64", "0"},
           {4, "dynamic_info", kOptional, "velmora.dir.DynamicVolumeInfo"},
           {5, "deleted", kOptional, "bool", "false"},
           {16, "erasure_request_timestamp_ms", kOptional, "int64", "0"},
           {8, "tenant_domain", kOptional, "string", ""},
           {9, "last_finished_scrub_ms", kOptional, "int64", "0"},
           {21, "last_successful_scrub_ms", kOptional, "int64", "0"},
           {10, "bucket_name", kRepeated, "string"},
           {11, "exclusive_volume_bucket", kOptional, "bool", "false"},
           {12, "tenant_default", kOptional, "bool", "false"},
           {19, "high_load_volume", kOptional, "bool", "false"},
           {13, "async_replication_source", kOptional, kReplicationSource},
           {14, "async_replication_state", kOptional, kReplicationState, {}, kDeprecated},
           {17, "last_access_timestamp_s", kOptional, "int64", "0"},
           {18, "creation_timestamp_ms", kOptional, "int64", "0"},
       },
       kOrdered,
       {{6, 6}, {7, 7}}},
      {kReplicationSource,
       {
           {1, "remote_registry_target", kRepeated, "string"},
           {3, "external_storage_location_uuid", kOptional, "string", ""},
           {2, "remote_volume_uuid", kOptional, "string", ""},
       },
       kOrdered},
      // Numbers 1 and 2 are neither used nor reserved.
      {kReplicationState,
       {
           {3,
            "last_copied_source_lsn",
            kOptional,
            "velmora.dir.AsyncReplicationState.LogSequenceNumber",
            {},
            kDeprecated},
           {4, "last_copied_volume_iteration_file_id", kOptional, "int64", "0", kDeprecated},
           {5, "preprocessing_state", kOptional,
            "velmora.dir.AsyncReplicationState.PreprocessingState", "NONE", kExplicitDefault},
       },
       kOrdered},
      {"velmora.dir.AsyncReplicationState.LogSequenceNumber",
       {
           {1, "epoch_no", kOptional, "int32", "0"},
           {2, "sequence_no", kOptional, "int64", "0"},
       },
       kOrdered},
  };
}

// Messages 14 to 21: volume queries, the name mapping and the mapping info.
std::vector<MessageFact> QueryMessages() {
  // Field names are matched as the schema spells them, so tenantId in VolumeMappingInfo keeps its
  // capital although the neighbouring messages use tenant_id. That message also reserves number 4.
  // The two OBSOLETE_include_deleted rows end at their default because they carry no mark; adding
  // kDeprecated on the strength of the name would contradict the schema.
  return {
      {"velmora.dir.GetVolumesRequest",
       {
           {1, "uuid", kRepeated, "string"},
           {2, "OBSOLETE_include_deleted", kOptional, "bool", "false"},
           {3, "only_with_replicas_on_device_id", kRepeated, "int64"},
           {4, "tenant_domain", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.GetVolumesResponse",
       {
           {1, "version_token", kOptional, "string", ""},
           {2, "volume", kRepeated, kRegisteredVolume},
       },
       kOrdered},
      {kNameMapping,
       {
           {1, "uuid", kOptional, "string", ""},
           {2, "name", kOptional, "string", ""},
           {3, "tenant_id", kOptional, "string", ""},
           {4, "tenant_name", kOptional, "string", ""},
           {5, "deleted", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.dir.VolumeMappingInfo",
       {
           {1, "uuid", kOptional, "string", ""},
           {2, "name", kOptional, "string", ""},
           {3, "tenantId", kOptional, "string", ""},
       },
       kOrdered,
       {{4, 4}}},
      {"velmora.dir.GetVolumeMappingInfosRequest",
       {
           {1, "uuid", kRepeated, "string"},
           {2, "OBSOLETE_include_deleted", kOptional, "bool", "false"},
           {3, "tenant_domain", kOptional, "string", ""},
           {4, "include_mirrored", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.dir.GetVolumeMappingInfosResponse",
       {{1, "volume_mapping_info", kRepeated, "velmora.dir.VolumeMappingInfo"}}},
      {"velmora.dir.GetVolumeListRequest", {{1, "tenant_domain", kOptional, "string", ""}}},
      {"velmora.dir.GetVolumeListResponse", {{1, "volume", kRepeated, kNameMapping}}},
  };
}

// Messages 22 to 34: replica sets, name resolution, tenants, renaming and
// the volume's metadata and effective configuration.
std::vector<MessageFact> ReplicaAndNameMessages() {
  // ResolveVolumeNameResponse declares volume_uuid (2) ahead of the deprecated OBSOLETE_volume
  // (1), so sorting its rows by number would break the declared order. OBSOLETE_volume is repeated
  // and therefore needs {} before its mark. The configuration field has a type from another
  // package, velmora.pbrpc, which has no entry in these tables and is referred to by name alone.
  return {
      {"velmora.dir.UpdateReplicaSetRequest",
       {
           {1, "replica_set_version", kOptional, "int64", "0"},
           {2, "uuid", kOptional, "string", ""},
           {3, "metadata_device_id", kRepeated, "int64"},
       },
       kOrdered},
      {"velmora.dir.UpdateReplicaSetResponse"},
      {"velmora.dir.SetPreferredPrimaryReplicaRequest",
       {
           {1, "uuid", kOptional, "string", ""},
           {2, "metadata_device_id", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.dir.SetPreferredPrimaryReplicaResponse"},
      {"velmora.dir.ResolveVolumeNameRequest",
       {
           {1, "name", kOptional, "string", ""},
           {2, "tenant_domain", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.ResolveVolumeNameResponse",
       {
           {2, "volume_uuid", kOptional, "string", ""},
           {1, "OBSOLETE_volume", kRepeated, kRegisteredVolume, {}, kDeprecated},
       },
       kOrdered},
      {"velmora.dir.GetVolumeTenantRequest", {{1, "volume_uuid", kOptional, "string", ""}}},
      {"velmora.dir.GetVolumeTenantResponse", {{1, "tenant_domain", kOptional, "string", ""}}},
      {"velmora.dir.RenameVolumeRequest",
       {
           {1, "uuid", kOptional, "string", ""},
           {2, "new_name", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.RenameVolumeResponse"},
      {kVolumeMetadata,
       {
           {1, "domain", kOptional, "string", ""},
           {2, "OBSOLETE_use_configuration", kOptional, "string", "", kDeprecated},
       },
       kOrdered},
      {"velmora.dir.GetEffectiveVolumeConfigurationRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "OBSOLETE_configuration_name", kOptional, "string", "", kDeprecated},
       },
       kOrdered},
      {"velmora.dir.GetEffectiveVolumeConfigurationResponse",
       {
           {1, "configuration", kOptional, "velmora.pbrpc.VolumeConfiguration"},
           {2, "config", kOptional, kVolumeMetadata},
       },
       kOrdered},
  };
}

// Messages 35 to 48: configuration, mirroring, replica checks, counts,
// placement checks, statistics and tombstones.
std::vector<MessageFact> MaintenanceMessages() {
  // An enum field without a written default reads as the first declared value, so volume_condition
  // states OK and action states METADATA_DELETE, without kExplicitDefault. If either enum gained a
  // new first value, the text here would have to change along with the enum table.
  // ReplicaCorrection and StatRecord are nested and stand right after their parents, giving 16
  // entries for messages 35 to 48. ConfigureVolumeRequest reserves 3 and 4.
  return {
      {"velmora.dir.ConfigureVolumeRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "volumeMetadata", kOptional, kVolumeMetadata},
       },
       kOrdered,
       {{3, 3}, {4, 4}}},
      {"velmora.dir.ConfigureVolumeResponse"},
      {"velmora.dir.SetMirroredVolumeSourceRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "async_replication_source", kOptional, kReplicationSource},
       },
       kOrdered},
      {"velmora.dir.SetMirroredVolumeSourceResponse"},
      {"velmora.dir.CheckVolumeReplicasRequest", {{1, "metadata_devices", kRepeated, "int64"}}},
      {"velmora.dir.CheckVolumeReplicasResponse"},
      {"velmora.dir.GetVolumeCountRequest"},
      {"velmora.dir.GetVolumeCountResponse", {{1, "volume_count", kOptional, "int32", "0"}}},
      {"velmora.dir.VerifyPlacementRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "device_id", kOptional, "int64", "0"},
           {3, "physical_size", kOptional, "int64", "0"},
           {4, "optimize_placement", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.dir.VerifyPlacementResponse",
       {
           {1, "volume_condition", kOptional, "velmora.dir.VerifyPlacementResponse.Condition",
            "OK"},
           {2, "replica_corrections", kRepeated,
            "velmora.dir.VerifyPlacementResponse.ReplicaCorrection"},
           {3, "latest_replica_set_version", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.dir.VerifyPlacementResponse.ReplicaCorrection",
       {
           {1, "action", kOptional, "velmora.dir.VerifyPlacementResponse.Action",
            "METADATA_DELETE"},
           {2, "target_device_id", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.dir.StatVolumeRequest", {{1, "volume_uuid", kRepeated, "string"}}},
      {"velmora.dir.StatVolumeResponse",
       {
           {1, "stat_record", kRepeated, "velmora.dir.StatVolumeResponse.StatRecord"},
           {2, "logical_available_bytes", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.dir.StatVolumeResponse.StatRecord",
       {
           {1, "bsize", kOptional, "int32", "0"},
           {2, "bavail", kOptional, "int64", "0"},
           {3, "blocks", kOptional, "int64", "0"},
           {4, "fsid", kOptional, "string", ""},
           {5, "namemax", kOptional, "int32", "0"},
           {6, "inodes", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.dir.ResetTombstonesRequest", {{1, "remove", kOptional, "bool", "false"}}},
      {"velmora.dir.ResetTombstonesResponse"},
  };
}

// Messages 49 to 60: replication state and disconnects, the streams, and
// the snapshot erasure that no procedure carries.
std::vector<MessageFact> StreamMessages() {
  // StreamVolumeInfoResponse has a single field yet names kOrdered, because the reserved range {2,
  // 2} comes after the marks by position and cannot be given without them. AsyncReplication_state
  // is spelled with capitals in the schema and has to stay so here.
  return {
      {"velmora.dir.UpdateAsyncReplicationStateRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "AsyncReplication_state", kOptional, kReplicationState},
       },
       kOrdered},
      {"velmora.dir.UpdateAsyncReplicationStateResponse"},
      {"velmora.dir.HandleMirroredVolumeDisconnectRequest",
       {{1, "volume_uuid", kOptional, "string", ""}}},
      {"velmora.dir.HandleMirroredVolumeDisconnectResponse"},
      {"velmora.dir.StreamVolumeInfoRequest", {{1, "stream_id", kOptional, "string", ""}}},
      {"velmora.dir.StreamVolumeInfoResponse",
       {{1, "volume", kRepeated, kRegisteredVolume}},
       kOrdered,
       {{2, 2}}},
      {"velmora.dir.StreamVolumeMappingsRequest", {{1, "stream_id", kOptional, "string", ""}}},
      {"velmora.dir.StreamVolumeMappingsResponse",
       {
           {1, "volume_name_mapping", kRepeated, kNameMapping},
           {2, "full_update", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.dir.TerminateStreamVolumeMappingsRequest",
       {{1, "stream_id", kOptional, "string", ""}}},
      {"velmora.dir.TerminateStreamVolumeMappingsResponse"},
      {"velmora.dir.EraseSnapshotRequest",
       {
           {1, "volume_uuid", kOptional, "string", ""},
           {2, "name", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.EraseSnapshotResponse"},
  };
}

// One procedure whose request and response are named after it; literal
// concatenation keeps the names in static storage, as the facts need.
#define VELMORA_PROCEDURE(name, message, proc_id) \
  MethodFact { name, "velmora.dir." message "Request", "velmora.dir." message "Response", proc_id }

// Lists the 24 procedures in declaration order, each with its own id. The ids jump, for example
// from 2 to 23 and 26 and back to 3, and 7, 8, 11 and 25 do not occur. A procedure is therefore
// inserted where the schema declares it, not where its id would sort.
ServiceFact VolumeRegistryFact() {
  // The first entry expands to createVolume with velmora.dir.CreateVolumeRequest,
  // velmora.dir.CreateVolumeResponse and id 1. The procedure name and the message stem are
  // separate arguments because they differ in the case of the first letter. Both have to be
  // literals, since the macro joins the stem to its neighbours by placing them side by side.
  return {
      "velmora.dir.VolumeRegistry",
      14001,
      {
          VELMORA_PROCEDURE("createVolume", "CreateVolume", 1),
          VELMORA_PROCEDURE("deleteVolume", "DeleteVolume", 2),
          VELMORA_PROCEDURE("eraseVolume", "EraseVolume", 23),
          VELMORA_PROCEDURE("cancelVolumeErasure", "CancelVolumeErasure", 26),
          VELMORA_PROCEDURE("getVolumes", "GetVolumes", 3),
          VELMORA_PROCEDURE("updateReplicaSet", "UpdateReplicaSet", 4),
          VELMORA_PROCEDURE("setPreferredPrimaryReplica", "SetPreferredPrimaryReplica", 22),
          VELMORA_PROCEDURE("resolveVolumeName", "ResolveVolumeName", 5),
          VELMORA_PROCEDURE("renameVolume", "RenameVolume", 6),
          VELMORA_PROCEDURE("getEffectiveVolumeConfiguration", "GetEffectiveVolumeConfiguration",
                            12),
          VELMORA_PROCEDURE("configureVolume", "ConfigureVolume", 13),
          VELMORA_PROCEDURE("checkVolumeReplicas", "CheckVolumeReplicas", 9),
          VELMORA_PROCEDURE("getVolumeCount", "GetVolumeCount", 10),
          VELMORA_PROCEDURE("statVolume", "StatVolume", 14),
          VELMORA_PROCEDURE("resetTombstones", "ResetTombstones", 15),
          VELMORA_PROCEDURE("getVolumeTenant", "GetVolumeTenant", 16),
          VELMORA_PROCEDURE("getVolumeList", "GetVolumeList", 17),
          VELMORA_PROCEDURE("getVolumeMappingInfos", "GetVolumeMappingInfos", 18),
          VELMORA_PROCEDURE("handleMirroredVolumeDisconnect", "HandleMirroredVolumeDisconnect", 19),
          VELMORA_PROCEDURE("setMirroredVolumeSource", "SetMirroredVolumeSource", 24),
          VELMORA_PROCEDURE("updateAsyncReplicationState", "UpdateAsyncReplicationState", 20),
          VELMORA_PROCEDURE("streamVolumeInfo", "StreamVolumeInfo", 21),
          VELMORA_PROCEDURE("streamVolumeMappings", "StreamVolumeMappings", 27),
          VELMORA_PROCEDURE("terminateStreamVolumeMappings", "TerminateStreamVolumeMappings", 28),
      },
      kMethodsInDeclaredOrder};
}

#undef VELMORA_PROCEDURE

// Builds the complete description of the schema file in two steps: the short lists are given in
// the initializer, then the six message parts are appended. A new part has to be added to the loop
// below as well, or its messages stay out of the comparison.
FileFacts DirVolumesFacts() {
  // Designated initializers must follow the order of the struct's members, so a new entry cannot
  // be put just anywhere. The messages member is left out here and starts empty; the loop below
  // fills it. PreprocessingState has NONE as its first value, the same value that
  // preprocessing_state writes out as its default.
  FileFacts facts = {
      .name = "registry/DIRVOLUMES.proto",
      .package = "velmora.dir",
      .imports = {"pbrpc/PBRPC.proto", "registry/VOLUMECONFIGURATION.proto",
                  "registry/LABEL.proto"},
      // REPLICA_SET_CORRECTIONS_INCOMPLETE (6) is declared before
      // REPLICA_SET_UNCORRECTABLE (5).
      .enums =
          {
              {"velmora.dir.AsyncReplicationState.PreprocessingState",
               {{"NONE", 0}, {"VOLUME_FETCHED", 1}, {"METADATA_PROCESSED", 2}, {"FINISHED", 3}},
               kDeclared},
              {"velmora.dir.VerifyPlacementResponse.Condition",
               {{"OK", 0},
                {"VOLUME_DELETED", 1},
                {"DEVICE_NOT_IN_REPLICASET", 2},
                {"VOLUME_UNKNOWN", 3},
                {"REPLICA_SET_DOES_NOT_MATCH_POLICY", 4},
                {"REPLICA_SET_CORRECTIONS_INCOMPLETE", 6},
                {"REPLICA_SET_UNCORRECTABLE", 5}},
               kDeclared},
              {"velmora.dir.VerifyPlacementResponse.Action",
               {{"METADATA_DELETE", 0}, {"ADD", 1}, {"DELETE", 2}},
               kDeclared},
          },
      .services = {VolumeRegistryFact()},
      .marks = kImplicitDefaults | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
      .java_package = "com.velmora.proto",
  };
  // The functions share one signature, so their addresses form a single list, and a part is built
  // when its turn comes. The sequence is that of the message numbers in the comments above them, 1
  // to 60. Swapping two parts would contradict kTypesInDeclaredOrder.
  for (auto* part : {&LifecycleMessages, &VolumeRecords, &QueryMessages, &ReplicaAndNameMessages,
                     &MaintenanceMessages, &StreamMessages}) {
    // The vector returned by part() is a temporary that the range-for keeps alive until the loop
    // ends. Binding its elements by non-const reference lets them be moved, which spares a copy of
    // their field lists.
    for (MessageFact& message : part()) facts.messages.push_back(std::move(message));
  }
  // By now messages holds 8 + 6 + 8 + 13 + 16 + 12 = 63 entries: the 60 numbered ones and the
  // three nested messages LogSequenceNumber, ReplicaCorrection and StatRecord.
  return facts;
}

// One test covers messages, enums, imports and service together, so an intended schema change and
// the matching table row have to be made at the same time.
TEST(DirVolumesSchemaFacts, MatchTheSchema) {
  // The matcher prints the contents of a container that is not empty, so a failure shows what
  // CheckSchemaFacts returned and not merely that something differed.
  EXPECT_THAT(CheckSchemaFacts(DirVolumesFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::dirvolumes_facts
