// Descriptor facts of the registry's stored data model: network endpoints and
// service registrations, storage device records, volume records with their
// S3 and asynchronous replication parts, the remaining database records and
// the table handles.  Six enum fields write out their defaults, two retired
// fields carry the deprecated mark, and the credentials (a shared secret's
// bytes, a registration's status-server token) are secret, which is why the
// file imports the RPC option schema after the volume configuration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::dirdatamodel_facts {
namespace {

using ::testing::IsEmpty;

// Every message here carries this flag, those with a single field too, so a field added later
// falls under the order rule at once.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Used as the name of the message's own entry, and kEndpoint also as the type of the endpoint
// fields. Types nested in the storage device are still written out in full, because a constexpr
// array can't be joined with a literal the way two literals can.
constexpr char kEndpoint[] = "velmora.dir.db.NetworkEndpoint";
constexpr char kStorageDevice[] = "velmora.dir.db.StorageDevice";

// The endpoint comes before the registration that uses it three ways: as a list in
// network_addresses and singly in status_server and additional_service_address. This group is
// defined before the device records but added after them in AllMessages, so its place here says
// nothing about its place in the schema.
std::vector<MessageFact> NetworkRecords() {
  // Unset enum fields read the first declared value, here PLAIN and METADATA_SERVICE, both
  // numbered 1. On status_server_token the default has to be written even though it adds nothing,
  // because the kSecret mark comes after it in the field's list.
  return {
      {kEndpoint,
       {
           {1, "protocol", kOptional, "velmora.dir.db.NetworkEndpoint.Protocol", "PLAIN"},
           {2, "ip_address", kOptional, "string", ""},
           {3, "port", kOptional, "int32", "0"},
       },
       kOrdered},
      {"velmora.dir.db.NetworkServiceRegistration",
       {
           {1, "uuid", kOptional, "string", ""},
           {2, "last_registered_timestamp_ms", kOptional, "int64", "0"},
           {3, "network_addresses", kRepeated, kEndpoint},
           {4, "status_server", kOptional, kEndpoint},
           {5, "service_type", kOptional, "velmora.dir.db.NetworkServiceRegistration.ServiceType",
            "METADATA_SERVICE"},
           {6, "hostname", kOptional, "string", ""},
           {7, "additional_service_address", kOptional, kEndpoint},
           {8, "rdma_enabled", kOptional, "bool", "false"},
           {9, "status_server_token", kOptional, "string", "", kSecret},
           {10, "service_revision", kOptional, "int64", "0"},
           {11, "x509_certificate_fingerprint", kOptional, "string", ""},
       },
       kOrdered},
  };
}

// Covers the device content, the device itself and the two messages nested in it, the nested ones
// following their parent. DeviceHealth and DeviceHealthMetricSample are fields 13 and 21 of the
// device and have no default, being messages.
std::vector<MessageFact> DeviceRecords() {
  // kExplicitDefault is for defaults written in the schema. For two fields this changes the
  // result: filesystem_check_before_mount reads DISABLED (2) and trim_device_method
  // DISCARD_MOUNT_OPTION (2), where the first declared values would be ENABLED and NONE. For
  // detected_disk_type, mount_state and health_status the written default is also the first value,
  // so removing it from the schema would leave the reading unchanged but contradict the mark here.
  return {
      {"velmora.dir.db.DeviceContent",
       {
           {1, "content_type", kOptional, "velmora.dir.db.DeviceContent.ContentType",
            "DATA_DEVICE"},
           {2, "service_uuid", kOptional, "string", ""},
           {3, "last_seen_mount_path", kOptional, "string", ""},
           {4, "last_seen_service_uuid", kOptional, "string", ""},
           {5, "last_seen_service_name", kOptional, "string", ""},
           {6, "last_content_available_ms", kOptional, "int64", "0"},
           {7, "last_content_unavailable_ms", kOptional, "int64", "0"},
           {8, "last_seen_device_location", kOptional, "string", ""},
           {9, "deregistered_at_ms", kOptional, "int64", "0"},
       },
       kOrdered},
      // Declared out of number order; 11 is neither used nor reserved.
      {kStorageDevice,
       {
           {1, "device_id", kOptional, "int64", "0"},
           {2, "device_label", kOptional, "string", ""},
           {3, "device_status", kOptional, "velmora.dir.db.StorageDevice.Status", "ONLINE"},
           {18, "latest_device_mode_change_owner", kOptional,
            "velmora.dir.db.StorageDevice.OwnerType", "USER"},
           {4, "content", kRepeated, "velmora.dir.db.DeviceContent"},
           {5, "tags", kRepeated, "string"},
           {6, "device_serial_number", kOptional, "string", ""},
           {7, "device_model", kOptional, "string", ""},
           {8, "last_cleanup_ms", kOptional, "int64", "0"},
           {9, "detected_disk_type", kOptional, "velmora.dir.db.StorageDevice.HardwareType",
            "UNKNOWN", kExplicitDefault},
           {10, "led_status", kOptional, "velmora.dir.db.StorageDevice.LEDStatus", "OFF"},
           {12, "last_fstrim_ms", kOptional, "int64", "0"},
           {13, "device_health", kOptional, "velmora.dir.db.StorageDevice.DeviceHealth"},
           {21, "device_health_metric_sample", kOptional,
            "velmora.dir.db.StorageDevice.DeviceHealthMetricSample"},
           {14, "last_device_available_ms", kOptional, "int64", "0"},
           {20, "device_empty_since_ms", kOptional, "int64", "0"},
           {15, "mount_state", kOptional, "velmora.dir.db.StorageDevice.MountState", "MOUNTED",
            kExplicitDefault},
           {17, "filesystem_check_before_mount", kOptional,
            "velmora.dir.db.StorageDevice.FileSystemCheckBeforeMount", "DISABLED",
            kExplicitDefault},
           {19, "trim_device_method", kOptional, "velmora.dir.db.StorageDevice.TrimDeviceMethod",
            "DISCARD_MOUNT_OPTION", kExplicitDefault},
           {16, "fs_uuid", kOptional, "string", ""},
           {22, "device_capacity", kOptional, "int64", "0"},
           {23, "created_by_rpc_request_id", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.dir.db.StorageDevice.DeviceHealth",
       {
           {1, "health_status", kOptional,
            "velmora.dir.db.StorageDevice.DeviceHealth.DeviceHealthStatus", "HEALTHY",
            kExplicitDefault},
           {2, "error_report", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.db.StorageDevice.DeviceHealthMetricSample",
       {
           {1, "timestamp_ms", kOptional, "int64", "0"},
           {2, "io_error_count", kOptional, "int64", "0"},
           {3, "corrupted_on_disk_data_count", kOptional, "int64", "0"},
           {4, "data_stalled_thread_count", kOptional, "int64", "0"},
           {5, "db_stalled_thread_count", kOptional, "int64", "0"},
       },
       kOrdered},
  };
}

// Nested messages follow their parent directly: Bucket after S3Metadata, LogSequenceNumber after
// AsyncReplicationState. A message may name a type that is listed later, as CORSConfiguration does
// with CORSRule, because names in a proto file resolve regardless of order.
std::vector<MessageFact> VolumeRecords() {
  // FilesystemVolume shares field names with the device record under other numbers:
  // last_cleanup_ms is 24 here and 8 there, created_by_rpc_request_id is 22 here and 23 there. A
  // replica holds just a device_id, of the same int64 type as in StorageDevice, and serves both
  // the replica list and preferred_primary_replica. The highest number of the volume is 26, though
  // the fields near the end run 25, 18, 21, 22, 26.
  return {
      {"velmora.dir.db.FilesystemVolumeReplica",
       {{1, "device_id", kOptional, "int64", "0"}},
       kOrdered},
      {"velmora.dir.db.WebsiteConfiguration",
       {
           {1, "hostname", kRepeated, "string"},
           {2, "index_page_name", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.db.CORSConfiguration",
       {{1, "cors_rule", kRepeated, "velmora.dir.db.CORSRule"}},
       kOrdered},
      {"velmora.dir.db.CORSRule",
       {
           {1, "allowed_origin", kOptional, "string", ""},
           {2, "allowed_method", kRepeated, "string"},
           {3, "expose_header", kRepeated, "string"},
           {4, "allowed_header", kRepeated, "string"},
           {5, "max_age_seconds", kOptional, "int32", "0"},
       },
       kOrdered},
      // The retired field 1 is declared last.
      {"velmora.dir.db.S3Metadata",
       {
           {3, "exclusive_volume_bucket", kOptional, "bool", "false"},
           {4, "buckets", kRepeated, "velmora.dir.db.S3Metadata.Bucket"},
           {5, "tenant_default", kOptional, "bool", "false"},
           {1, "OBSOLETE_default_for_user", kOptional, "string", "", kDeprecated},
       },
       kOrdered},
      {"velmora.dir.db.S3Metadata.Bucket",
       {
           {1, "name", kOptional, "string", ""},
           {2, "OBSOLETE_owner", kOptional, "string", "", kDeprecated},
           {3, "cors_configuration", kOptional, "velmora.dir.db.CORSConfiguration"},
           {4, "website_configuration", kOptional, "velmora.dir.db.WebsiteConfiguration"},
           {5, "bucket_versioning", kOptional, "velmora.dir.db.S3Metadata.BucketVersioning", "OFF"},
           {6, "object_lock_default_retention_days", kOptional, "int32", "0"},
           {7, "object_lock_default_retention_years", kOptional, "int32", "0"},
           {8, "object_lock_default_mode", kOptional, "velmora.dir.db.S3Metadata.ObjectLockMode",
            "GOVERNANCE"},
       },
       kOrdered},
      {"velmora.dir.db.AsyncReplicationSource",
       {
           {1, "remote_registry_target", kRepeated, "string"},
           {3, "external_storage_location_uuid", kOptional, "string", ""},
           {2, "remote_volume_uuid", kOptional, "string", ""},
       },
       kOrdered},
      // Numbers 1 and 2 are neither used nor reserved.
      {"velmora.dir.db.AsyncReplicationState",
       {
           {3, "last_copied_source_lsn", kOptional,
            "velmora.dir.db.AsyncReplicationState.LogSequenceNumber"},
           {4, "last_copied_volume_iteration_file_id", kOptional, "int64", "0"},
           {5, "preprocessing_state", kOptional,
            "velmora.dir.db.AsyncReplicationState.PreprocessingState", "NONE", kExplicitDefault},
       },
       kOrdered},
      {"velmora.dir.db.AsyncReplicationState.LogSequenceNumber",
       {
           {1, "epoch_no", kOptional, "int32", "0"},
           {2, "sequence_no", kOptional, "int64", "0"},
       },
       kOrdered},
      // 8, 10 and 15 are reserved one by one; 12 and 13 are free.
      {"velmora.dir.db.FilesystemVolume",
       {
           {1, "uuid", kOptional, "string", ""},
           {2, "name", kOptional, "string", ""},
           {3, "replica", kRepeated, "velmora.dir.db.FilesystemVolumeReplica"},
           {17, "preferred_primary_replica", kOptional, "velmora.dir.db.FilesystemVolumeReplica"},
           {4, "deleted", kOptional, "bool", "false"},
           {19, "erasure_request_timestamp_ms", kOptional, "int64", "0"},
           {5, "s3_metadata", kOptional, "velmora.dir.db.S3Metadata"},
           {6, "replica_set_version", kOptional, "int64", "0"},
           {7, "tenant_id", kOptional, "string", ""},
           {11, "async_replication_source", kOptional, "velmora.dir.db.AsyncReplicationSource"},
           {14, "async_replication_state", kOptional, "velmora.dir.db.AsyncReplicationState"},
           {24, "last_cleanup_ms", kOptional, "int64", "0"},
           {16, "last_enforce_placement_task_ms", kOptional, "int64", "0"},
           {9, "last_finished_scrub_ms", kOptional, "int64", "0"},
           {23, "last_successful_scrub_ms", kOptional, "int64", "0"},
           {20, "last_tiering_task_ms", kOptional, "int64", "0"},
           {25, "last_retention_cleanup_ms", kOptional, "int64", "0"},
           {18, "has_snapshots", kOptional, "bool", "false"},
           {21, "creation_timestamp_ms", kOptional, "int64", "0"},
           {22, "created_by_rpc_request_id", kOptional, "int64", "0"},
           {26, "last_periodic_recode_ms", kOptional, "int64", "0"},
       },
       kOrdered,
       {{8, 8}, {10, 10}, {15, 15}}},
  };
}

// The records that follow the volume in the file.
std::vector<MessageFact> DatabaseRecords() {
  // A volume configuration lies two steps inside ConfigurationRecord: its volume_configuration is
  // a VolumeConfigurationRecord, whose own volume_configuration is the
  // velmora.pbrpc.VolumeConfiguration. That is the one field type in these facts from outside
  // velmora.dir.db. The label field called namespace is given by its schema name; the generated
  // C++ accessor has an underscore added, since the word is a keyword.
  return {
      {"velmora.dir.db.VolumeConfigurationRecord",
       {{1, "volume_configuration", kOptional, "velmora.pbrpc.VolumeConfiguration"}},
       kOrdered},
      // Numbers 1 and 2 are neither used nor reserved.
      {"velmora.dir.db.UuidRecord",
       {{3, "volume", kOptional, "velmora.dir.db.FilesystemVolume"}},
       kOrdered},
      {"velmora.dir.db.DeviceIdCounter",
       {{1, "next_device_id", kOptional, "int64", "0"}},
       kOrdered},
      // Same field name as in VolumeConfigurationRecord, one level further out.
      {"velmora.dir.db.ConfigurationRecord",
       {{1, "volume_configuration", kOptional, "velmora.dir.db.VolumeConfigurationRecord"}},
       kOrdered},
      {"velmora.dir.db.SharedSecrets",
       {{1, "shared_secret", kRepeated, "velmora.dir.db.SharedSecrets.SharedSecret"}},
       kOrdered},
      {"velmora.dir.db.SharedSecrets.SharedSecret",
       {
           {1, "shared_secret", kOptional, "bytes", "", kSecret},
           {2, "created_global_timestamp_ms", kOptional, "int64", "0"},
           {3, "hash_function", kOptional, "velmora.dir.db.SharedSecrets.HashFunction", "SHA1"},
       },
       kOrdered},
      {"velmora.dir.db.VersionInformation",
       {{1, "database_version", kOptional, "int64", "0"}},
       kOrdered},
      {"velmora.dir.db.StoredLabel",
       {
           {1, "namespace", kOptional, "velmora.dir.db.StoredLabel.Namespace", "SYSTEM"},
           {2, "entity_type", kOptional, "velmora.dir.db.StoredLabel.EntityType", "VOLUME"},
           {3, "entity_id", kOptional, "string", ""},
           {4, "name", kOptional, "string", ""},
           {5, "value", kOptional, "string", ""},
       },
       kOrdered},
  };
}

// Every message in the order the file declares its top-level messages, each
// followed by its nested ones.
std::vector<MessageFact> AllMessages() {
  // Starts with the one message that stands ahead of the device records and is not part of any
  // group. The rest is added step by step below, and the order of those steps is the order being
  // stated.
  std::vector<MessageFact> all = {
      {"velmora.dir.db.SecondaryIndexValue", {{1, "primary_key", kRepeated, "string"}}, kOrdered},
  };
  // Taking the group by value gives it a name, so begin() and end() belong to the same vector.
  // Calling a function such as DeviceRecords() once for each iterator would pair iterators of two
  // different temporaries.
  auto append = [&all](std::vector<MessageFact> group) {
    all.insert(all.end(), group.begin(), group.end());
  };
  // Device records go before network records, the reverse of how the two functions are defined
  // above. Following the order of the functions would break the order promised by
  // kTypesInDeclaredOrder.
  append(DeviceRecords());
  append(NetworkRecords());
  // The audit event stands alone between the network and the volume records, so it is added by
  // itself. Putting it into either neighbouring group would work only at the end of the first or
  // the start of the second. An unset subject_type reads DEVICE.
  all.push_back(
      {"velmora.dir.db.AuditEvent",
       {
           {1, "timestamp_ms", kOptional, "int64", "0"},
           {2, "username", kOptional, "string", ""},
           {3, "subject_type", kOptional, "velmora.dir.db.AuditEvent.SubjectType", "DEVICE"},
           {4, "subject_id", kOptional, "string", ""},
           {5, "action", kOptional, "string", ""},
           {6, "comment", kOptional, "string", ""},
       },
       kOrdered});
  // The volume group has to be added before the database group, whose UuidRecord and other records
  // come after FilesystemVolume in the schema.
  append(VolumeRecords());
  append(DatabaseRecords());
  // The result holds nested messages as entries of their own beside their parents, so a new nested
  // message needs its own entry and not only the field that refers to it.
  return all;
}

// The enums follow the same course as the messages that contain them: device, network, audit, S3,
// replication, secrets and labels. TableHandle, the only one not nested in a message, comes last.
// A new enum needs an entry here in addition to the field that uses it.
std::vector<EnumFact> AllEnums() {
  // Equal names do not mean equal numbers. OFF is 1 for the LED but 0 for bucket versioning, NONE
  // is 1 for the trim method but 0 for preprocessing, and DEVICE is 1 as an audit subject but 4 as
  // a label's entity type, so never convert between enums by number. Values are listed as
  // declared: the device status has REGENERATE (6) before DECOMMISSIONED (5) and no 4. In protobuf
  // the values of sibling enums share their parent's scope, so the device's enums can't repeat
  // each other's value names.
  return {
      {"velmora.dir.db.DeviceContent.ContentType",
       {{"DATA_DEVICE", 10}, {"METADATA_DEVICE", 11}, {"DIR_DEVICE", 12}},
       kDeclared},
      // The seven enums of the device record, in declaration order.
      {"velmora.dir.db.StorageDevice.Status",
       {{"ONLINE", 1}, {"OFFLINE", 2}, {"DRAIN", 3}, {"REGENERATE", 6}, {"DECOMMISSIONED", 5}},
       kDeclared},
      {"velmora.dir.db.StorageDevice.OwnerType", {{"USER", 0}, {"HEALTH_MANAGER", 1}}, kDeclared},
      {"velmora.dir.db.StorageDevice.HardwareType",
       {{"UNKNOWN", 1},
        {"ROTATING_DISK", 2},
        {"SOLID_STATE_DISK", 3},
        {"SHINGLED_DISK", 4},
        {"SOLID_STATE_DISK_NVME", 5}},
       kDeclared},
      {"velmora.dir.db.StorageDevice.LEDStatus",
       {{"OFF", 1}, {"LOCATE", 2}, {"FAIL", 3}},
       kDeclared},
      {"velmora.dir.db.StorageDevice.MountState", {{"MOUNTED", 1}, {"UNMOUNTED", 2}}, kDeclared},
      {"velmora.dir.db.StorageDevice.FileSystemCheckBeforeMount",
       {{"ENABLED", 1}, {"DISABLED", 2}},
       kDeclared},
      {"velmora.dir.db.StorageDevice.TrimDeviceMethod",
       {{"NONE", 1}, {"DISCARD_MOUNT_OPTION", 2}, {"FSTRIM_TASK", 3}},
       kDeclared},
      {"velmora.dir.db.StorageDevice.DeviceHealth.DeviceHealthStatus",
       {{"HEALTHY", 1}, {"DEFECTIVE", 2}},
       kDeclared},
      {"velmora.dir.db.NetworkEndpoint.Protocol",
       {{"PLAIN", 1}, {"HTTP", 2}, {"HTTPS", 3}, {"NFS", 4}},
       kDeclared},
      // Numbered apart from the registry's ServiceOrDeviceType.
      {"velmora.dir.db.NetworkServiceRegistration.ServiceType",
       {{"METADATA_SERVICE", 1},
        {"STORAGE_SERVICE", 2},
        {"DIRECTORY_SERVICE", 3},
        {"CLIENT", 4},
        {"API_PROXY", 5},
        {"NFS_PROXY", 6},
        {"WEBCONSOLE", 7},
        {"S3_PROXY", 8}},
       kDeclared},
      {"velmora.dir.db.AuditEvent.SubjectType",
       {{"DEVICE", 1},
        {"VOLUME", 2},
        {"TASK", 3},
        {"CONFIGURATION", 4},
        {"USER", 5},
        {"VOLUME_CONFIGURATION", 6},
        {"QUOTA", 7},
        {"RULE", 8},
        {"POLICY_RULE", 9},
        {"KEY_STORE", 10},
        {"X509", 11}},
       kDeclared},
      {"velmora.dir.db.S3Metadata.BucketVersioning",
       {{"OFF", 0}, {"ON", 1}, {"SUSPENDED", 2}},
       kDeclared},
      // Starts at 1: an unset mode reads GOVERNANCE.
      {"velmora.dir.db.S3Metadata.ObjectLockMode",
       {{"GOVERNANCE", 1}, {"COMPLIANCE", 2}},
       kDeclared},
      {"velmora.dir.db.AsyncReplicationState.PreprocessingState",
       {{"NONE", 0}, {"VOLUME_FETCHED", 1}, {"METADATA_PROCESSED", 2}, {"FINISHED", 3}},
       kDeclared},
      {"velmora.dir.db.SharedSecrets.HashFunction", {{"SHA1", 1}, {"SHA2", 2}}, kDeclared},
      {"velmora.dir.db.StoredLabel.Namespace", {{"SYSTEM", 1}}, kDeclared},
      {"velmora.dir.db.StoredLabel.EntityType",
       {{"VOLUME", 1}, {"TENANT", 2}, {"SERVICE", 3}, {"DEVICE", 4}},
       kDeclared},
      // 10 is no table handle.
      {"velmora.dir.db.TableHandle",
       {{"VERSION_INFORMATION", 1},
        {"SERVICE_REGISTRY", 2},
        {"VOLUME_CONFIGURATIONS", 3},
        {"DEVICE_ID_COUNTER", 4},
        {"DEVICES", 5},
        {"VOLUME_REGISTRY", 6},
        {"SECRETS", 7},
        {"RULES", 8},
        {"SYSTEM_CONFIGURATION", 9},
        {"ALERTS", 11},
        {"FAILURE_DOMAINS", 12},
        {"TENANT_DOMAINS", 13},
        {"USERS", 14},
        {"QUOTA_POOLS", 15},
        {"QUOTA_POOLS_BY_CONSUMER", 16},
        {"VOLUME_NAME_INDEX", 17},
        {"BUCKET_NAME_INDEX", 18},
        {"AUDITING", 19},
        {"AUDIT_EVENT_TIME_INDEX", 20},
        {"MAINTENANCE_TASKS", 21},
        {"MAINTENANCE_TASK_TARGET_INDEX", 22},
        {"MAINTENANCE_TASK_RUNNING_AT_INDEX", 23},
        {"VOLUME_USAGE", 24},
        {"CERTIFICATE_AUTHORITIES", 25},
        {"CERTIFICATES", 26},
        {"CERTIFICATE_SIGNING_REQUESTS", 27},
        {"LABELS", 28},
        {"VIRTUALIP", 29},
        {"CLUSTER_CONFIGURATION", 30},
        {"POLICY_RULE_SETS", 31},
        {"POLICY_RULES", 32},
        {"NOTIFICATION_RULES", 33},
        {"VOLUME_KEY_STORES", 34},
        {"ENCRYPTED_MASTER_KEYS", 35},
        {"ENCRYPTED_VOLUME_KEYS", 36},
        {"KEYSTORE_SLOTS", 37},
        {"REMOTE_CLUSTERS", 38},
        {"EXTERNAL_STORAGE_LOCATIONS", 39},
        {"DEVICE_FS_UUID_INDEX", 40},
        {"DEVICE_SERVICE_LOCATION_INDEX", 41},
        {"DEVICE_MODEL_SERIAL_NO_INDEX", 42},
        {"DEFAULT_BUCKET_TENANT_ID_INDEX", 43},
        {"EXPORTS", 44},
        {"VIRTUAL_IP_CONFIGURATION", 45}},
       kDeclared},
  };
}

// Puts the two lists into one description. Since AllMessages returns the full sequence, everything
// fits into a single initializer and nothing is added afterwards. No service is given, as the file
// describes stored records only.
FileFacts RegistryDataModelFacts() {
  // The members keep the order in which FileFacts declares them, with messages between imports and
  // enums. kImplicitDefaults covers the file as a whole, and the fields marked kExplicitDefault
  // are the exceptions to it. The imports are flagged as ordered, so sorting them by name, which
  // would put pbrpc/PBRPC.proto first, would state something else.
  return {
      .name = "registry/DIRDATAMODEL.proto",
      .package = "velmora.dir.db",
      .imports = {"registry/VOLUMECONFIGURATION.proto", "pbrpc/PBRPC.proto"},
      .messages = AllMessages(),
      .enums = AllEnums(),
      .marks = kImplicitDefaults | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
  };
}

// One check covers messages, enums, imports and marks together, so a single edit of the schema can
// yield several findings, for example a new enum field that lacks both its field entry and its
// enum entry. For a new field, look for the group function that holds its message; for a new table
// handle, extend the last entry of AllEnums.
TEST(RegistryDataModelSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(RegistryDataModelFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::dirdatamodel_facts
