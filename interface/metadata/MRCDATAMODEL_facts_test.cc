// Descriptor facts of the metadata service's stored data model: the file
// record and its parts, layouts and dynamic file state, volume connections,
// index entries and counters.  Names such as ReplicaSet, Segment and
// FileLayout repeat those of the file data model but are types of their own.
// Two enum fields write out their defaults; only two retired fields carry
// the deprecated mark.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::mrcdatamodel_facts {
namespace {

using ::testing::IsEmpty;

// Set on the messages with several fields, whose lists follow the schema's declaration order and
// not the field numbers: in FileMetadata, 20 stands between 8 and 9. The one-field messages leave
// it out, as a single field has no order to get wrong.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// This has to be a macro, since only adjacent string literals are joined by the compiler: MRC_DB
// "FileMetadata" becomes corvalstorage.mrc.db.FileMetadata. The closing dot is part of the prefix,
// so MrcDataModelFacts spells the package out on its own without it, and a package rename has to
// change both places.
#define MRC_DB "corvalstorage.mrc.db."

// Serves as the message's own entry and as the type of the metadata field in both index entries.
// Being an array and not a literal, the constant must hold the whole name; nothing can be joined
// to it by adjacency later.
constexpr char kFileMetadata[] = MRC_DB "FileMetadata";
// Named as a field type by FileMetadata, SegmentCreationParameters and Segment besides its own
// entry, so a rename here moves the message and those fields together.
constexpr char kStorageLayout[] = MRC_DB "StorageLayout";
// Shared by acknowledged_lsn in AsyncReplicationDestination and last_processed_update in
// FileStubResolverState; the message's own entry stands in ConnectionMessages too.
constexpr char kLogSequenceNumber[] = MRC_DB "LogSequenceNumber";

// The file record and its parts.
std::vector<MessageFact> FileRecordMessages() {
  // Each field gives number, name, label, type, default and, where needed, marks. The default is
  // the text of what an unset field reads: "0" for int64, "false" for bool, the empty string for
  // bytes; message and repeated fields have none. segment_creation_type needs kExplicitDefault
  // because the schema writes UNKNOWN out, although it is also the enum's first value.
  // FileMetadata uses each number from 1 to 22 exactly once, so it has no reserved range and the
  // next unused number is 23. The nested SegmentCreationParameters follows its parent directly.
  return {
      {kFileMetadata,
       {
           {1, "posix_attrs", kOptional, MRC_DB "PosixAttributes"},
           {2, "system_attrs", kOptional, MRC_DB "SystemAttributes"},
           {3, "xattrs", kRepeated, "velmora.pbrpc.XAttr"},
           {4, "storage_layout", kOptional, kStorageLayout},
           {7, "acl", kOptional, "velmora.pbrpc.AccessControlList"},
           {8, "file_retention_lock", kOptional, MRC_DB "FileRetentionLock"},
           {20, "segment_creation_type", kOptional, MRC_DB "FileMetadata.SegmentCreationType",
            "UNKNOWN", kExplicitDefault},
           {9, "segment_creation_parameters", kOptional,
            MRC_DB "FileMetadata.SegmentCreationParameters"},
           {10, "encryption_context", kOptional, "velmora.pbrpc.FileEncryptionContext"},
           {13, "created_at_snapshot_version", kOptional, "int64", "0"},
           {11, "deleted_at_snapshot_version", kOptional, "int64", "0"},
           {12, "copy_file_tombstone", kOptional, "bool", "false"},
           {17, "last_metadata_update_by_rpc_request_id", kOptional, "int64", "0"},
           {21, "is_tmp_file_or_directory", kOptional, "bool", "false"},
           {18, "overlay_file_id", kRepeated, "int64"},
           {19, "underlay_file_id", kOptional, "int64", "0"},
           {22, "file_error_details", kOptional, MRC_DB "FileErrorDetails"},
           // Retired, without the deprecated mark.
           {5, "OBSOLETE_file_name", kOptional, "bytes", ""},
           {6, "OBSOLETE_parent_file_id", kOptional, "int64", "0"},
           {14, "OBSOLETE_previous_version_file_id", kOptional, "int64", "0"},
           {15, "OBSOLETE_discarded", kOptional, "bool", "false"},
           {16, "OBSOLETE_is_head_of_version_list", kOptional, "bool", "false"},
       },
       kOrdered},
      {MRC_DB "FileMetadata.SegmentCreationParameters",
       {
           {1, "subsequent_segment_size_bytes", kOptional, "int64", "0"},
           {2, "subsequent_segment_layout", kOptional, kStorageLayout},
       },
       kOrdered},
      {kStorageLayout,
       {
           {1, "on_disk_format", kOptional, "velmora.pbrpc.OnDiskFormat"},
           {2, "distribution", kOptional, "velmora.pbrpc.DistributionSchema"},
           {3, "replication_factor", kOptional, "int32", "0"},
       },
       kOrdered},
  };
}

// Layouts and the dynamic state of a file.
std::vector<MessageFact> LayoutMessages() {
  // DynamicFileMetadata has to stay last, because AllMessages cuts off the final entry and places
  // it after the connection messages. A message's fourth part lists reserved numbers as first and
  // last, both included: {3, 3} is number 3 alone, and OBSOLETE_VelmoraLocation reserves 1 and 2
  // as two ranges. OBSOLETE_velmora_location is a message field without a default, so {} fills
  // that place and lets kDeprecated reach the marks. MACHINE comes from an enum of another
  // package; a new first value there would change the default expected here.
  return {
      {MRC_DB "ReplicaSet",
       {
           {1, "version", kOptional, "int64", "0"},
           {2, "device_id", kRepeated, "int64"},
           {4, "requires_catch_up", kOptional, "bool", "false"},
       },
       kOrdered,
       {{3, 3}}},
      {MRC_DB "Segment",
       {
           {1, "start_offset", kOptional, "int64", "0"},
           {2, "length", kOptional, "int64", "0"},
           {3, "stripe", kRepeated, MRC_DB "ReplicaSet"},
           {4, "storage_layout", kOptional, kStorageLayout},
           {5, "segment_encryption_key", kOptional, "velmora.pbrpc.SegmentEncryptionKey"},
           {6, "effective_failure_domain_spread", kOptional, "velmora.pbrpc.db.FailureDomainType",
            "MACHINE"},
           {7, "requires_catch_up", kOptional, "bool", "false"},
       },
       kOrdered},
      {MRC_DB "FileLayout",
       {
           {1, "segment", kRepeated, MRC_DB "Segment"},
           {2, "version", kOptional, "int64", "0"},
       },
       kOrdered},
      // The retired field 1 is declared first and field 8 second.
      {MRC_DB "RemoteFileStub",
       {
           {1,
            "OBSOLETE_velmora_location",
            kOptional,
            MRC_DB "RemoteFileStub.OBSOLETE_VelmoraLocation",
            {},
            kDeprecated},
           {8, "volume_connection_id", kOptional, "int32", "0"},
           {2, "external_file_id", kOptional, "int64", "0"},
           {3, "external_file_handle", kOptional, "string", ""},
           {5, "external_file_size", kOptional, "int64", "0"},
           {6, "stub_version", kOptional, "int64", "0"},
           {7, "stub_creation_timestamp_ms", kOptional, "int64", "0"},
           {4, "materializer_command", kOptional, MRC_DB "RemoteFileStub.MaterializerCommand"},
       },
       kOrdered},
      {MRC_DB "RemoteFileStub.OBSOLETE_VelmoraLocation",
       {
           {3, "file_id", kOptional, "int64", "0"},
           {4, "external_location_id", kOptional, "int32", "0"},
       },
       kOrdered,
       {{1, 1}, {2, 2}}},
      {MRC_DB "RemoteFileStub.MaterializerCommand",
       {{1, "fetch_order", kOptional, MRC_DB "RemoteFileStub.MaterializerCommand.FetchMode",
         "DONT_FETCH"}}},
      {MRC_DB "DynamicFileMetadata",
       {
           {1, "file_layout", kOptional, MRC_DB "FileLayout"},
           {2, "last_scrub_timestamp_s", kOptional, "int64", "0"},
           {4, "OBSOLETE_repaired_from_minority", kOptional, "bool", "false", kDeprecated},
           {10, "repaired_from_minority_timestamp_s", kOptional, "int64", "0"},
           {5, "restored_ec_file_30pre", kOptional, "bool", "false"},
           {6, "restored_ec_file", kOptional, "bool", "false"},
           {12, "ec_version", kOptional, "int32", "0"},
           {7, "local_file_state", kOptional, MRC_DB "DynamicFileMetadata.FileState", "ONLINE",
            kExplicitDefault},
           {8, "remote_file_stub", kRepeated, MRC_DB "RemoteFileStub"},
           {9, "minimal_file_layout_version", kOptional, "int64", "0"},
           {11, "converted_encrypted_ec_blocks_of_zeroes_timestamps_ms", kOptional, "int64", "0"},
       },
       kOrdered,
       {{3, 3}}},
  };
}

// Volume connections, replication and copy state, the stub resolver.
std::vector<MessageFact> ConnectionMessages() {
  // An unset connection_type reads ASYNC_REPLICATION_SOURCE, although that value is 1 and not 0,
  // because proto2 falls back to the first declared value. Code that must tell an unset type from
  // a real source therefore has to ask for the field's presence. AsyncReplicationSource is
  // declared 3, 1, 2, and sorting it by number would contradict kOrdered. VolumeConnection names
  // the storage location, destination and source messages by full name, so renaming one of them
  // means changing its entry and that field type together.
  return {
      {MRC_DB "AsyncReplicationDestination",
       {
           {1, "destination_cluster_uuid", kOptional, "string", ""},
           {2, "destination_volume_uuid", kOptional, "string", ""},
           {3, "last_seen_millis", kOptional, "int64", "0"},
           {4, "acknowledged_lsn", kOptional, kLogSequenceNumber},
       },
       kOrdered},
      {MRC_DB "AsyncReplicationSource",
       {
           {3, "remote_registry_target", kRepeated, "string"},
           {1, "external_storage_location_uuid", kOptional, "string", ""},
           {2, "remote_volume_uuid", kOptional, "string", ""},
       },
       kOrdered},
      {MRC_DB "FileCopyStatus",
       {
           {1, "copy_worker_service_uuid", kOptional, "string", ""},
           {2, "copy_status", kOptional, MRC_DB "FileCopyStatus.CopyStatus", "QUEUED"},
           {3, "last_update_timestamp_ms", kOptional, "int64", "0"},
           {4, "s3_part_etag", kOptional, "string", ""},
       },
       kOrdered},
      {MRC_DB "ExternalStorageLocation",
       {{1, "external_storage_location_uuid", kOptional, "string", ""}}},
      {MRC_DB "VolumeConnection",
       {
           {1, "identifier", kOptional, "int32", "0"},
           {2, "connection_type", kOptional, MRC_DB "VolumeConnection.Type",
            "ASYNC_REPLICATION_SOURCE"},
           {3, "deleted", kOptional, "bool", "false"},
           {4, "external_storage_location", kOptional, MRC_DB "ExternalStorageLocation"},
           {5, "async_replication_destination", kOptional, MRC_DB "AsyncReplicationDestination"},
           {6, "async_replication_source", kOptional, MRC_DB "AsyncReplicationSource"},
       },
       kOrdered},
      {kLogSequenceNumber,
       {
           {1, "epoch_no", kOptional, "int32", "0"},
           {2, "sequence_no", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC_DB "FileStubResolverState",
       {{1, "last_processed_update", kOptional, kLogSequenceNumber}}},
  };
}

// Attributes, index entries, counters and error records.
std::vector<MessageFact> AttributeAndIndexMessages() {
  // AllocatedSizeRecord takes the DeviceClass of this package, not velmora.pbrpc.DeviceClass; both
  // list HDD, SSD and NVME, yet a value added to one does not appear in the other. The two index
  // entries embed the whole FileMetadata, so they grow with it. Usage accounts for 1 to 11 with
  // nine fields and the reserved 5 and 9, which makes 12 its next unused number. An unset
  // error_code reads LOST, value 0, so by value alone it cannot be told from a reported loss.
  return {
      {MRC_DB "PosixAttributes",
       {
           {1, "id", kOptional, "int64", "0"},
           {2, "owner", kOptional, "string", ""},
           {3, "group", kOptional, "string", ""},
           {4, "mode", kOptional, "int32", "0"},
           {5, "atime", kOptional, "int64", "0"},
           {6, "ctime", kOptional, "int64", "0"},
           {7, "mtime", kOptional, "int64", "0"},
           {11, "crtime", kOptional, "int64", "0"},
           {8, "size", kOptional, "int64", "0"},
           {9, "nlinks", kOptional, "int32", "0"},
           {10, "symlink_target", kOptional, "bytes", ""},
           {12, "allocated_bytes", kOptional, "int64", "0"},
           {13, "physical_bytes", kOptional, "int64", "0"},
           {14, "rdev", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC_DB "SystemAttributes",
       {
           {1, "truncate_epoch", kOptional, "int64", "0"},
           {2, "issued_truncate_epoch", kOptional, "int64", "0"},
           {7, "read_through_limit", kOptional, "int64", "0"},
           {3, "immutable", kOptional, "bool", "false"},
           {4, "windows_attributes", kOptional, "int64", "0"},
           {5, "allocated_size_record", kRepeated, MRC_DB "SystemAttributes.AllocatedSizeRecord"},
           {6, "frozen", kOptional, "bool", "false"},
           {8, "remote_file_stub_size", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC_DB "SystemAttributes.AllocatedSizeRecord",
       {
           {1, "device_class", kOptional, MRC_DB "DeviceClass", "HDD"},
           {2, "allocated_size_in_bytes", kOptional, "int64", "0"},
           {3, "physical_size_in_bytes", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC_DB "DirectoryTreeIndexEntry",
       {
           {1, "metadata", kOptional, kFileMetadata},
           {2, "file_id", kOptional, "int64", "0"},
           {4, "created_by_rpc_request_id", kOptional, "int64", "0"},
           {5, "deleted_by_rpc_request_id", kOptional, "int64", "0"},
       },
       kOrdered,
       {{3, 3}}},
      {MRC_DB "FileIdIndexEntry",
       {
           {1, "parent_id", kRepeated, "int64"},
           {2, "file_name", kRepeated, "bytes"},
           {5, "created_at_snapshot_version", kOptional, "int64", "0"},
           {6, "deleted_at_snapshot_version", kOptional, "int64", "0"},
           {3, "metadata", kOptional, kFileMetadata},
       },
       kOrdered,
       {{4, 4}}},
      {MRC_DB "Usage",
       {
           {1, "file_count", kOptional, "int64", "0"},
           {11, "error_count", kOptional, "int64", "0"},
           {3, "logical_usage_bytes", kOptional, "int64", "0"},
           {2, "hdd_physical_usage_bytes", kOptional, "int64", "0"},
           {6, "hdd_allocated_usage_bytes", kOptional, "int64", "0"},
           {4, "ssd_physical_usage_bytes", kOptional, "int64", "0"},
           {7, "ssd_allocated_usage_bytes", kOptional, "int64", "0"},
           {8, "nvme_physical_usage_bytes", kOptional, "int64", "0"},
           {10, "nvme_allocated_usage_bytes", kOptional, "int64", "0"},
       },
       kOrdered,
       {{5, 5}, {9, 9}}},
      {MRC_DB "SnapshotState", {{1, "current_version", kOptional, "int64", "0"}}},
      {MRC_DB "FileRetentionLock",
       {
           {1, "retention_flags", kOptional, "int64", "0"},
           {2, "retention_timestamp_s", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC_DB "FileErrorDetails",
       {
           {1, "error_code", kOptional, MRC_DB "FileErrorDetails.ErrorCode", "LOST"},
           {2, "details", kOptional, "string", ""},
           {3, "timestamp_s", kOptional, "int64", "0"},
       },
       kOrdered},
      {MRC_DB "FileErrorDetailsIndexValue", {{999, "dummy_field", kOptional, "bool", "false"}}},
  };
}

// The file's declaration order: the file record, its storage layout, the
// layout records, the connection records, the dynamic state, then the
// attributes, indexes, counters and error records.
std::vector<MessageFact> AllMessages() {
  // The four groups hold 3, 7, 7 and 10 messages, 27 in all. They are sorted by topic, which
  // departs from the schema's order for DynamicFileMetadata: joining the groups end to end would
  // put it 10th, while the order claimed by kTypesInDeclaredOrder needs it 17th.
  std::vector<MessageFact> messages = FileRecordMessages();
  // Needs a name of its own because it is read twice, first for everything but its last element
  // and later for that element.
  std::vector<MessageFact> layout = LayoutMessages();
  std::vector<MessageFact> connections = ConnectionMessages();
  std::vector<MessageFact> rest = AttributeAndIndexMessages();
  // ReplicaSet, Segment, FileLayout, RemoteFileStub (with its nested ones).
  messages.insert(messages.end(), layout.begin(), layout.end() - 1);
  // These seven fill positions 10 to 16, after the three file record messages and six of the
  // layout group. They must go in before the next push_back, which relies on landing right behind
  // them.
  messages.insert(messages.end(), connections.begin(), connections.end());
  // The insert above copied its elements and left the layout vector as it was, so back() still
  // gives the entry that was held back. Both end() - 1 and back() need a vector that is not empty.
  messages.push_back(layout.back());  // DynamicFileMetadata
  // The last ten take positions 18 to 27. A message added to this group keeps the order right only
  // if the schema declares it after DynamicFileMetadata.
  messages.insert(messages.end(), rest.begin(), rest.end());
  return messages;
}

// Builds the whole expectation by value: the messages through AllMessages, then the enums this
// schema declares, nested ones under their parent's full name. Enums of other packages, such as
// FailureDomainType, appear only as field types and have no entry in the list.
FileFacts MrcDataModelFacts() {
  // Designated initializers must follow the member order of FileFacts, so these entries cannot be
  // shuffled. The imports are claimed in declared order too, which makes their sequence part of
  // the expectation. Unlike the GlobalTypes facts, the marks do not include kArenasEnabled.
  // DeviceClass is the one enum here that is not nested in a message. java_package has a different
  // root from package, so it is stated and cannot be derived from it.
  return {
      .name = "metadata/MRCDATAMODEL.proto",
      .package = "corvalstorage.mrc.db",
      .imports = {"metadata/GlobalTypes.proto", "metadata/FILEDATAMODEL.proto",
                  "registry/GLOBALCONFIGURATION.proto"},
      .messages = AllMessages(),
      .enums =
          {
              {MRC_DB "FileMetadata.SegmentCreationType",
               {{"UNKNOWN", 0}, {"UNIFORM", 1}, {"MIXED", 2}},
               kDeclared},
              {MRC_DB "RemoteFileStub.MaterializerCommand.FetchMode",
               {{"DONT_FETCH", 1}, {"FETCH_NOW_AND_REMOVE_STUB", 2}},
               kDeclared},
              {MRC_DB "DynamicFileMetadata.FileState", {{"ONLINE", 1}, {"OFFLINE", 2}}, kDeclared},
              // The retired value is declared last, so QUEUED is what an unset
              // status reads.
              {MRC_DB "FileCopyStatus.CopyStatus",
               {{"QUEUED", 0},
                {"FINISHED_COPIED", 2},
                {"FINISHED_ENOENT", 3},
                {"FAILED_DO_NOT_RETRY", 4},
                {"OBSOLETE_RUNNING", 1}},
               kDeclared},
              {MRC_DB "VolumeConnection.Type",
               {{"ASYNC_REPLICATION_SOURCE", 1},
                {"ASYNC_REPLICATION_DESTINATION", 2},
                {"EXTERNAL_STORAGE_LOCATION", 3}},
               kDeclared},
              {MRC_DB "FileErrorDetails.ErrorCode",
               {{"LOST", 0}, {"MAJORITY_INACCESSIBLE", 1}},
               kDeclared},
              {MRC_DB "DeviceClass", {{"HDD", 0}, {"SSD", 1}, {"NVME", 2}}, kDeclared},
          },
      .marks = kImplicitDefaults | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
      .java_package = "com.velmora.proto",
  };
}

#undef MRC_DB

// CheckSchemaFacts hands back a container, and the test passes only when nothing is in it. On a
// failure the matcher prints the contents, so a single test can cover the whole schema and still
// show what was returned. A deliberate schema change has to be made in the tables above as well.
TEST(MrcDataModelSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(MrcDataModelFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::mrcdatamodel_facts
