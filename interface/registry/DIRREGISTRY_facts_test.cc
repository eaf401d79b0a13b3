// Descriptor facts of the service registry schema: service set-up,
// registration and listing, device locations and device states, device
// management, the audit log and the device streams, and the procedure table
// of the service registry.  One field writes out its default, five retired
// fields carry the deprecated mark, and both status-server tokens are secret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::dirregistry_facts {
namespace {

using ::testing::IsEmpty;

// Passed after the field rows of a message, it marks them as standing in the order the schema
// declares them, not in number order. A row added to such a message must therefore go where its
// field is declared. Messages without fields are given by name alone and carry no mark.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Types of the imported schemas.
constexpr char kServiceOrDeviceType[] = "velmora.dir.ServiceOrDeviceType";
// Names a message type, so a singular field of this type ends after the type name. A message field
// has no default text, unlike the optional scalar and enum rows.
constexpr char kEndpoint[] = "velmora.dir.db.NetworkEndpoint";
// A different enum from kServiceOrDeviceType, although fields of both read METADATA_SERVICE when
// unset. The default text does not tell the two apart, so a mix-up shows only in the type name.
constexpr char kRegistrationServiceType[] = "velmora.dir.db.NetworkServiceRegistration.ServiceType";
// Type of fields named status, new_status, only_mode and mode, so the field name is no guide to
// the type. The optional ones all show ONLINE as default.
constexpr char kDeviceStatus[] = "velmora.dir.db.StorageDevice.Status";
constexpr char kOwnerType[] = "velmora.dir.db.StorageDevice.OwnerType";
constexpr char kLedStatus[] = "velmora.dir.db.StorageDevice.LEDStatus";
// The enum of mount states. It is easily confused with kMountStateMessage, a message that holds
// one value of this enum together with the check and trim settings.
constexpr char kMountState[] = "velmora.dir.db.StorageDevice.MountState";
constexpr char kFsCheck[] = "velmora.dir.db.StorageDevice.FileSystemCheckBeforeMount";
constexpr char kTrimMethod[] = "velmora.dir.db.StorageDevice.TrimDeviceMethod";
// An enum nested in the message that kAuditEvent names. The audit requests and the database key
// use it to choose a subject, with DEVICE as the value read when the field is unset.
constexpr char kSubjectType[] = "velmora.dir.db.AuditEvent.SubjectType";
// Type of the entries the audit log returns: repeated in GetAuditLogResponse, a single optional
// field in GetLatestEventResponse, where no event can be told from an event by field presence.
constexpr char kAuditEvent[] = "velmora.dir.db.AuditEvent";

// Types of this file.
constexpr char kHardwareType[] = "velmora.dir.DeviceHardwareType";
// Serves both as the name of a message described below and as the type of the fields that hold it,
// so the two uses cannot drift apart. Wrapping the repeated strings in a message gives them
// presence: an unset tags field differs from one that is set but holds no tags, which a bare
// repeated field cannot express.
constexpr char kDeviceTags[] = "velmora.dir.DeviceTags";
// Used as a field type in LocationAndStateMessages() before ServiceListingMessages() describes the
// message itself. That is fine, because types are linked by name and not by position.
constexpr char kFailureDomainInfo[] = "velmora.dir.FailureDomainInfo";
// Nested in StorageDeviceState, hence the long name. UpdateDeviceRequest uses the same type for
// the health it sends, so a change to the nested message reaches the update call too.
constexpr char kStateHealth[] = "velmora.dir.StorageDeviceState.DeviceHealth";
// Not the same as StorageDeviceState: this is the smaller record that listDevices and
// streamDeviceState return, while getStorageDevices returns the larger one.
constexpr char kDeviceState[] = "velmora.dir.DeviceState";
// A message, unlike kMountState. It appears inside DeviceState and as the element of both the
// request and the response of getDeviceMountStates.
constexpr char kMountStateMessage[] = "velmora.dir.DeviceMountState";

// Covers the first messages of the schema, from set-up to deregistration. Nested messages come
// right after their parent, so GlobalConstantValue and ServiceRevision stand between
// SetupServiceResponse and DeleteServiceRequest. The delete and deregister requests have equal
// fields but are separate types, and a change to one does not carry over to the other.
std::vector<MessageFact> ServiceMessages() {
  // A row reads number, name, label, type, default text, marks. For example, field 5 of
  // SetupServiceRequest is an optional int64 named service_revision that reads 0 when unset. Unset
  // strings read as empty, bools as false, and enums without a written default as their first
  // listed value. Repeated and message fields have no default and stop after the type, unless a
  // mark follows: then an empty string fills the default's place so that the mark lands in its own
  // position.
  return {
      {"velmora.dir.SetupServiceRequest",
       {
           {1, "hostname", kOptional, "string", ""},
           {2, "service_uuid", kOptional, "string", ""},
           {3, "service_type", kOptional, kServiceOrDeviceType, "METADATA_SERVICE"},
           {4, "release_version", kOptional, "string", ""},
           {5, "service_revision", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.dir.SetupServiceResponse",
       {
           {1, "OBSOLETE_service_uuid", kOptional, "string", "", kDeprecated},
           {2, "cluster_uuid", kOptional, "string", ""},
           {3, "client_config", kOptional, "velmora.dir.RemoteClientConfiguration"},
           {4, "service_config", kOptional, "velmora.dir.RemoteServiceConfiguration"},
           {5, "failure_domain_path", kOptional, "string", ""},
           {6, "global_constant", kRepeated,
            "velmora.dir.SetupServiceResponse.GlobalConstantValue"},
           {7, "minimal_revision", kRepeated, "velmora.dir.SetupServiceResponse.ServiceRevision"},
           {8, "feature_state", kRepeated, "velmora.pbrpc.FeatureState"},
       },
       kOrdered},
      {"velmora.dir.SetupServiceResponse.GlobalConstantValue",
       {
           {1, "name", kOptional, "string", ""},
           {2, "value", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.SetupServiceResponse.ServiceRevision",
       {
           {1, "service_type", kOptional, kServiceOrDeviceType, "METADATA_SERVICE"},
           {2, "revision", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.dir.DeleteServiceRequest",
       {
           {1, "service_uuid", kOptional, "string", ""},
           {2, "deregister_available_service", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.dir.DeleteServiceResponse"},
      {"velmora.dir.RegisterServiceRequest",
       {
           {1, "service_uuid", kOptional, "string", ""},
           {2, "default_gateway_address", kOptional, kEndpoint},
           {3, "other_address", kRepeated, kEndpoint},
           {4, "status_server", kOptional, kEndpoint},
           {5, "additional_service_address", kOptional, kEndpoint},
           {6, "rdma_enabled", kOptional, "bool", "false"},
           {7, "status_server_token", kOptional, "string", "", kSecret},
       },
       kOrdered},
      {"velmora.dir.RegisterServiceResponse"},
      {"velmora.dir.DeregisterServiceRequest",
       {
           {1, "service_uuid", kOptional, "string", ""},
           {2, "deregister_available_service", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.dir.DeregisterServiceResponse"},
  };
}

// Runs from RegisterLocationRequest to GetStorageDevicesResponse. StorageDeviceState is followed
// by its three nested messages before the response that returns it, which keeps parent and
// children together as AllMessages() promises.
std::vector<MessageFact> LocationAndStateMessages() {
  // Field numbers may jump within a message. DynamicStorageDeviceInfo goes 17, 21, 18, 20, 27, 22
  // and ends with 19, yet taken together its rows use each number from 1 to 29 once. Sorting them
  // would contradict kOrdered. After the mark, StorageDeviceState also gives a list of reserved
  // ranges; the pair 16, 16 has equal ends and so covers the single number 16, which no field may
  // take.
  return {
      {"velmora.dir.RegisterLocationRequest",
       {
           {1, "device_id", kOptional, "int64", "0"},
           {2, "type", kOptional, kServiceOrDeviceType, "METADATA_SERVICE"},
           {3, "service_uuid", kOptional, "string", ""},
           {4, "device_model", kOptional, "string", ""},
           {5, "device_serial_number", kOptional, "string", ""},
           {6, "detected_disk_type", kOptional, kHardwareType, "UNKNOWN"},
           {7, "mount_path", kOptional, "string", ""},
           {8, "service_name", kOptional, "string", ""},
           {9, "cluster_uuid", kOptional, "string", ""},
           {10, "device_location", kOptional, "string", ""},
           {11, "fs_uuid", kOptional, "string", ""},
           {12, "device_capacity", kOptional, "int64", "0"},
           {13, "deregister_all_other_device_locations", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.dir.RegisterLocationResponse"},
      {"velmora.dir.DeregisterLocationRequest",
       {
           {1, "device_id", kOptional, "int64", "0"},
           {2, "service_uuid", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.DeregisterLocationResponse"},
      {"velmora.dir.DeregisterAllLocationsRequest",
       {{1, "service_uuid", kOptional, "string", ""}},
       kOrdered},
      {"velmora.dir.DeregisterAllLocationsResponse"},
      // Repeated numbers are written one per tag, never packed.
      {"velmora.dir.GetStorageDevicesRequest",
       {
           {1, "device_id", kRepeated, "int64"},
           {2, "only_available", kOptional, "bool", "false"},
           {3, "only_type", kOptional, kServiceOrDeviceType, "METADATA_SERVICE"},
           {4, "only_mode", kOptional, kDeviceStatus, "ONLINE"},
       },
       kOrdered},
      {"velmora.dir.DynamicStorageDeviceInfo",
       {
           {1, "capacityBytes", kOptional, "int64", "0", kDeprecated},
           {2, "usedBytes", kOptional, "int64", "0"},
           {28, "object_loader_fetching_bytes", kOptional, "int64", "0"},
           {3, "isEmpty", kOptional, "bool", "false"},
           {4, "current_mount_path", kOptional, "string", ""},
           {5, "file_count", kOptional, "int64", "0"},
           {29, "error_file_count", kOptional, "int64", "0"},
           {6, "volume_database_count", kOptional, "int64", "0"},
           {7, "registry_database_count", kOptional, "int64", "0"},
           {8, "io_error_count", kOptional, "int64", "0"},
           {9, "crc_error_count", kOptional, "int64", "0"},
           {10, "current_utilization", kOptional, "double", "0"},
           {11, "reallocated_sector_ct", kOptional, "int64", "0"},
           {12, "reported_uncorrect", kOptional, "int64", "0"},
           {13, "command_timeout", kOptional, "int64", "0"},
           {14, "current_pending_sector", kOptional, "int64", "0"},
           {15, "offline_uncorrectable", kOptional, "int64", "0"},
           {16, "power_on_hours", kOptional, "int64", "0"},
           {17, "total_bytes_written", kOptional, "int64", "0"},
           {21, "total_bytes_read", kOptional, "int64", "0"},
           {18, "device_life_left", kOptional, "int64", "0"},
           {20, "smart_crc_error_count", kOptional, "int64", "0"},
           {27, "device_temperature_in_c", kOptional, "int64", "0"},
           {22, "available_spare", kOptional, "int64", "0"},
           {23, "percentage_used", kOptional, "int64", "0"},
           {24, "unsafe_shutdowns", kOptional, "int64", "0"},
           {25, "media_errors", kOptional, "int64", "0"},
           {26, "critical_warning_indicator", kOptional, "int64", "0"},
           {19, "firmware_version", kOptional, "string", ""},
       },
       kOrdered},
      {kDeviceTags, {{1, "tags", kRepeated, "string"}}, kOrdered},
      // 16 is reserved, 5 is neither used nor reserved.  The enum fields
      // shared with the stored device record do not take its defaults.
      {"velmora.dir.StorageDeviceState",
       {
           {1, "device_id", kOptional, "int64", "0"},
           {2, "label", kOptional, "string", ""},
           {3, "device_serial_number", kOptional, "string", ""},
           {4, "device_model", kOptional, "string", ""},
           {12, "detected_disk_type", kOptional, kHardwareType, "UNKNOWN"},
           {25, "device_capacity", kOptional, "int64", "0"},
           {6, "content", kRepeated, "velmora.dir.StorageDeviceState.Content"},
           {7, "status", kOptional, kDeviceStatus, "ONLINE"},
           {21, "latest_device_mode_change_owner", kOptional, kOwnerType, "USER"},
           {14, "led_status", kOptional, kLedStatus, "OFF"},
           {19, "mount_state", kOptional, kMountState, "MOUNTED"},
           {20, "filesystem_check_before_mount", kOptional, kFsCheck, "ENABLED"},
           {22, "trim_device_method", kOptional, kTrimMethod, "NONE"},
           {8, "tags", kOptional, kDeviceTags},
           {9, "dynamic_information", kOptional, "velmora.dir.DynamicStorageDeviceInfo"},
           {10, "OBSOLETE_failure_domain", kRepeated, "string", "", kDeprecated},
           {13, "failure_domain_infos", kRepeated, kFailureDomainInfo},
           {11, "last_cleanup_ms", kOptional, "int64", "0"},
           {15, "last_fstrim_ms", kOptional, "int64", "0"},
           {18, "last_device_available_ms", kOptional, "int64", "0"},
           {23, "device_empty_since_ms", kOptional, "int64", "0"},
           {17, "device_health", kOptional, kStateHealth},
           {24, "device_health_metric_sample", kOptional,
            "velmora.dir.StorageDeviceState.DeviceHealthMetricSample"},
       },
       kOrdered,
       {{16, 16}}},
      {"velmora.dir.StorageDeviceState.Content",
       {
           {1, "content_type", kOptional, kServiceOrDeviceType, "METADATA_SERVICE"},
           {2, "service_uuid", kOptional, "string", ""},
           {3, "hostname", kOptional, "string", ""},
           {4, "is_available", kOptional, "bool", "false"},
           {5, "last_seen_timestamp_ms", kOptional, "int64", "0"},
           {6, "last_seen_service_uuid", kOptional, "string", ""},
           {7, "last_seen_service_name", kOptional, "string", ""},
           {8, "last_seen_mount_path", kOptional, "string", ""},
           {9, "last_content_available_ms", kOptional, "int64", "0"},
           {10, "last_content_unavailable_ms", kOptional, "int64", "0"},
           {11, "last_seen_device_location", kOptional, "string", ""},
           {12, "network_addresses", kRepeated, kEndpoint},
           {13, "deregistered_at_ms", kOptional, "int64", "0"},
       },
       kOrdered},
      // Unlike the stored record's health, no default is written out.
      {kStateHealth,
       {
           {1, "health_status", kOptional,
            "velmora.dir.StorageDeviceState.DeviceHealth.DeviceHealthStatus", "HEALTHY"},
           {2, "error_report", kOptional, "string", ""},
       },
       kOrdered},
      // No time stamp: the counters start at 1.
      {"velmora.dir.StorageDeviceState.DeviceHealthMetricSample",
       {
           {1, "io_error_count", kOptional, "int64", "0"},
           {2, "corrupted_on_disk_data_count", kOptional, "int64", "0"},
           {3, "data_stalled_thread_count", kOptional, "int64", "0"},
           {4, "db_stalled_thread_count", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.dir.GetStorageDevicesResponse",
       {{1, "device", kRepeated, "velmora.dir.StorageDeviceState"}},
       kOrdered},
  };
}

// The request describes a partial update, so presence matters more than value: an unset new_status
// reads as ONLINE and an unset led_status as OFF, the same as if they had been sent with those
// values. Code that reads the request has to ask whether the field is set before it takes such a
// value as a wish to change the device.
std::vector<MessageFact> DeviceUpdateMessages() {
  // device_type is an enum field but shows no default, because it is repeated; the optional enum
  // fields beside it each show one. An empty device_type list and an unset list look the same to
  // the receiver.
  return {
      // 7 is neither used nor reserved.
      {"velmora.dir.UpdateDeviceRequest",
       {
           {1, "device_id", kOptional, "int64", "0"},
           {2, "new_name", kOptional, "string", ""},
           {3, "new_status", kOptional, kDeviceStatus, "ONLINE"},
           {4, "device_tags", kOptional, kDeviceTags},
           {5, "device_type", kRepeated, kServiceOrDeviceType},
           {6, "remove_device_types", kOptional, "bool", "false"},
           {8, "comment", kOptional, "string", ""},
           {9, "led_status", kOptional, kLedStatus, "OFF"},
           {10, "device_health", kOptional, kStateHealth},
           {11, "mount_state", kOptional, kMountState, "MOUNTED"},
           {12, "filesystem_check_before_mount", kOptional, kFsCheck, "ENABLED"},
           {13, "trim_device_method", kOptional, kTrimMethod, "NONE"},
       },
       kOrdered},
      {"velmora.dir.UpdateDeviceResponse"},
  };
}

// Service listing; stands between the device update and the device id
// assignment in the file.
std::vector<MessageFact> ServiceListingMessages() {
  // ServiceDescription starts 1, 6, 8, 2, so its rows follow the declaration and not the numbers.
  // The mark on domain_type records that MACHINE is written in the schema as the default; the
  // other defaults in these tables are the ones a field gets without such a clause. Dropping the
  // clause from the schema, or adding one to another field, calls for the mark to change as well,
  // even if the value stays the same.
  return {
      // Listed by the registration's service type, not ServiceOrDeviceType.
      {"velmora.dir.GetServicesRequest",
       {
           {1, "service_type", kRepeated, kRegistrationServiceType},
           {2, "serviceUuid", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.GetServicesResponse",
       {{1, "service", kRepeated, "velmora.dir.ServiceDescription"}},
       kOrdered},
      {"velmora.dir.ServiceDescription",
       {
           {1, "service_uuid", kOptional, "string", ""},
           {6, "hostname", kOptional, "string", ""},
           {8, "network_addresses", kRepeated, kEndpoint},
           {2, "status_server", kOptional, kEndpoint},
           {3, "service_type", kOptional, kRegistrationServiceType, "METADATA_SERVICE"},
           {4, "last_seen_timestamp_ms", kOptional, "int64", "0"},
           {5, "is_available", kOptional, "bool", "false"},
           {7, "is_registered", kOptional, "bool", "false"},
           {9, "OBSOLETE_failure_domains", kRepeated, "string", "", kDeprecated},
           {10, "failure_domain_infos", kRepeated, kFailureDomainInfo},
           {11, "additional_service_address", kOptional, kEndpoint},
           {12, "rdma_enabled", kOptional, "bool", "false"},
           {13, "status_server_token", kOptional, "string", "", kSecret},
           {14, "release_version", kOptional, "string", ""},
           {15, "x509_certificate_fingerprint", kOptional, "string", ""},
       },
       kOrdered},
      {kFailureDomainInfo,
       {
           {1, "name", kOptional, "string", ""},
           {2, "domain_type", kOptional, "velmora.pbrpc.db.FailureDomainType", "MACHINE",
            kExplicitDefault},
       },
       kOrdered},
  };
}

// Covers device id assignment, device listing and the device counts. DeviceState stands between
// ListDevicesRequest and ListDevicesResponse because it is declared there, and
// StreamDeviceStateResponse in the next group uses it again.
std::vector<MessageFact> DeviceManagementMessages() {
  // Names are taken letter by letter from the schema. Field 4 of GetDeviceStatsResponse is
  // decommissioned_device, without the _count that ends the names around it, and making it uniform
  // here would no longer match. The counts are int32, while device ids are int64 throughout.
  return {
      // 1 is neither used nor reserved.
      {"velmora.dir.AssignDeviceIdRequest",
       {
           {2, "device_model", kOptional, "string", ""},
           {3, "device_serial_number", kOptional, "string", ""},
           {4, "device_type", kRepeated, kServiceOrDeviceType},
           {5, "detected_hardware_type", kOptional, kHardwareType, "UNKNOWN"},
           {6, "OBSOLETE_device_id", kOptional, "int64", "0", kDeprecated},
           {7, "fs_uuid", kOptional, "string", ""},
           {8, "device_tags", kOptional, kDeviceTags},
       },
       kOrdered},
      {"velmora.dir.AssignDeviceIdResponse",
       {
           {1, "device_id", kOptional, "int64", "0"},
           {2, "cluster_uuid", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.ListDevicesRequest", {{1, "device", kRepeated, "int64"}}, kOrdered},
      {kDeviceState,
       {
           {1, "device_id", kOptional, "int64", "0"},
           {2, "device_type", kRepeated, kServiceOrDeviceType},
           {3, "status", kOptional, kDeviceStatus, "ONLINE"},
           {4, "led_status", kOptional, kLedStatus, "OFF"},
           {5, "last_seen_device_location", kOptional, "string", ""},
           {6, "device_mount_state", kOptional, kMountStateMessage},
       },
       kOrdered},
      {"velmora.dir.ListDevicesResponse", {{1, "devices", kRepeated, kDeviceState}}, kOrdered},
      {"velmora.dir.GetDeviceStatsRequest"},
      {"velmora.dir.GetDeviceStatsResponse",
       {
           {1, "registered_device_count", kOptional, "int32", "0"},
           {2, "unassociated_device_count", kOptional, "int32", "0"},
           {3, "unavailable_device_count", kOptional, "int32", "0"},
           {4, "decommissioned_device", kOptional, "int32", "0"},
           {5, "defective_device_count", kOptional, "int32", "0"},
           {6, "unmounted_available_device_count", kOptional, "int32", "0"},
           {7, "not_online_empty_undefective_device_count", kOptional, "int32", "0"},
           {8, "offline_undefective_device_count", kOptional, "int32", "0"},
           {9, "online_unavailable_undefective_device_count", kOptional, "int32", "0"},
       },
       kOrdered},
  };
}

// Covers reading and resetting the audit log, then the two device streams. AuditDatabaseKey is
// nested in GetAuditLogRequest and follows it directly; it joins subject type, subject id and time
// stamp, so that start_at_key can name one position in the log.
std::vector<MessageFact> AuditAndStreamMessages() {
  // Fields that look shared with DynamicStorageDeviceInfo are declared on their own in
  // DeviceInfoForPlacement and differ in detail. volume_database_count is int32 here and int64
  // there, object_loader_fetching_bytes has number 12 here and 28 there, and used_bytes is spelled
  // usedBytes there. Rows must not be copied from one message to the other unchecked.
  return {
      // Declared 1, 2, 7, 6, 4, 5; 3 is neither used nor reserved.
      {"velmora.dir.GetAuditLogRequest",
       {
           {1, "only_subject_type", kOptional, kSubjectType, "DEVICE"},
           {2, "only_subject_id", kOptional, "string", ""},
           {7, "only_username", kOptional, "string", ""},
           {6, "start_at_key", kOptional, "velmora.dir.GetAuditLogRequest.AuditDatabaseKey"},
           {4, "logs_limit", kOptional, "int32", "0"},
           {5, "oldest_log_first", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.dir.GetAuditLogRequest.AuditDatabaseKey",
       {
           {1, "subject_type", kOptional, kSubjectType, "DEVICE"},
           {2, "subject_id", kOptional, "string", ""},
           {3, "timestamp_ms", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.dir.GetAuditLogResponse", {{1, "audit_event", kRepeated, kAuditEvent}}, kOrdered},
      {"velmora.dir.ResetAuditDatabaseRequest",
       {{1, "remove", kOptional, "bool", "false"}},
       kOrdered},
      {"velmora.dir.ResetAuditDatabaseResponse"},
      {"velmora.dir.GetLatestEventRequest",
       {
           {1, "subject_type", kOptional, kSubjectType, "DEVICE"},
           {2, "subject_id", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.GetLatestEventResponse",
       {{1, "latest_event", kOptional, kAuditEvent}},
       kOrdered},
      {"velmora.dir.StreamDeviceStateRequest",
       {
           {1, "stream_id", kOptional, "string", ""},
           {2, "device", kRepeated, "int64"},
       },
       kOrdered},
      {"velmora.dir.StreamDeviceStateResponse", {{1, "device", kRepeated, kDeviceState}}, kOrdered},
      // Declared 1 to 7, 12, 8, 9, 10, 13, 11.
      {"velmora.dir.DeviceInfoForPlacement",
       {
           {1, "device_id", kOptional, "int64", "0"},
           {2, "service_uuid", kOptional, "string", ""},
           {3, "is_available", kOptional, "bool", "false"},
           {4, "network_endpoint", kRepeated, kEndpoint},
           {5, "mode", kOptional, kDeviceStatus, "ONLINE"},
           {6, "capacity_bytes", kOptional, "int64", "0"},
           {7, "used_bytes", kOptional, "int64", "0"},
           {12, "object_loader_fetching_bytes", kOptional, "int64", "0"},
           {8, "tags", kOptional, kDeviceTags},
           {9, "failure_domain_info", kRepeated, kFailureDomainInfo},
           {10, "volume_database_count", kOptional, "int32", "0"},
           {13, "file_reference_count", kOptional, "int64", "0"},
           {11, "hardware_type", kOptional, kHardwareType, "UNKNOWN"},
       },
       kOrdered},
      {"velmora.dir.StreamDevicesForPlacementRequest",
       {
           {1, "stream_id", kOptional, "string", ""},
           {2, "only_type", kOptional, kServiceOrDeviceType, "METADATA_SERVICE"},
       },
       kOrdered},
      {"velmora.dir.StreamDevicesForPlacementResponse",
       {
           {1, "device", kRepeated, "velmora.dir.DeviceInfoForPlacement"},
           {2, "version_log_sequence_number", kOptional, "velmora.dir.DatabaseSequenceNumber"},
           {3, "device_id_without_data_content", kOptional, "int64", "0"},
       },
       kOrdered},
  };
}

// Covers the last messages of the schema. DeviceMountState comes first and is followed by the two
// messages that carry lists of it.
std::vector<MessageFact> MountStateAndTagMessages() {
  // DeviceMountState names its device by device_serial_id and fs_uuid and has no numeric device
  // id. GetDeviceTagsResponse holds plain strings in a field named tag, whereas the DeviceTags
  // message calls its field tags; the two are unrelated types.
  return {
      {kMountStateMessage,
       {
           {1, "device_serial_id", kOptional, "string", ""},
           {2, "fs_uuid", kOptional, "string", ""},
           {3, "target_mount_state", kOptional, kMountState, "MOUNTED"},
           {4, "filesystem_check_before_mount", kOptional, kFsCheck, "ENABLED"},
           {5, "trim_device_method", kOptional, kTrimMethod, "NONE"},
       },
       kOrdered},
      {"velmora.dir.GetDeviceMountStatesRequest",
       {{1, "device_mount_state", kRepeated, kMountStateMessage}},
       kOrdered},
      {"velmora.dir.GetDeviceMountStatesResponse",
       {{1, "device_mount_state", kRepeated, kMountStateMessage}},
       kOrdered},
      {"velmora.dir.GetDeviceTagsRequest"},
      {"velmora.dir.GetDeviceTagsResponse", {{1, "tag", kRepeated, "string"}}, kOrdered},
  };
}

// Every message, the top-level ones in the order the file declares them,
// each followed by its nested ones.
std::vector<MessageFact> AllMessages() {
  std::vector<MessageFact> all;
  // The order of these calls is the order of the final list, which ServiceRegistryFacts() marks
  // with kTypesInDeclaredOrder. Service listing therefore sits between device update and device
  // management. A new group function has no effect until it is added here, at the place where its
  // messages are declared. The braces form an initializer list, which lives until the loop ends,
  // so looping over the temporary vectors is valid.
  for (auto group : {ServiceMessages(), LocationAndStateMessages(), DeviceUpdateMessages(),
                     ServiceListingMessages(), DeviceManagementMessages(), AuditAndStreamMessages(),
                     MountStateAndTagMessages()}) {
    // Appending at the end keeps both the order of the groups and the order within each group. The
    // elements are copied, which costs little for tables of this size.
    all.insert(all.end(), group.begin(), group.end());
  }
  // The seven groups give 10 + 14 + 2 + 4 + 7 + 12 + 5 = 54 messages, six of them nested.
  return all;
}

// Builds the procedure table in two steps: a compact local table with the id beside the name, then
// a loop that turns each row into an entry of the service. The twenty ids are distinct and lie
// between 1 and 29, with 4 to 10, 12 and 26 not in use. A new row needs an id no other row has,
// and its place follows the declaration, not the id.
ServiceFact ServiceRegistry() {
  // Local to this function, since only the loop below reads it. Its member order differs from that
  // of the entries built from it.
  struct Row {
    // Views of string literals, which last for the whole program, so they stay valid after this
    // function and its table are gone.
    std::string_view name;
    uint32_t proc_id;
    // Full type names, spelled as in the message tables. Each request and response named in kRows
    // also has an entry in AllMessages(), so renaming a message means changing it in both places.
    std::string_view request;
    // A procedure that returns no data still names a response type of its own, such as
    // DeleteServiceResponse, which has no fields.
    std::string_view response;
  };
  // In declaration order; the ids neither follow it nor run without gaps.
  const Row kRows[] = {
      {"setupService", 1, "velmora.dir.SetupServiceRequest", "velmora.dir.SetupServiceResponse"},
      {"deleteService", 19, "velmora.dir.DeleteServiceRequest",
       "velmora.dir.DeleteServiceResponse"},
      {"registerService", 2, "velmora.dir.RegisterServiceRequest",
       "velmora.dir.RegisterServiceResponse"},
      {"deregisterService", 29, "velmora.dir.DeregisterServiceRequest",
       "velmora.dir.DeregisterServiceResponse"},
      {"getServices", 3, "velmora.dir.GetServicesRequest", "velmora.dir.GetServicesResponse"},
      {"registerLocation", 11, "velmora.dir.RegisterLocationRequest",
       "velmora.dir.RegisterLocationResponse"},
      {"deregisterLocation", 17, "velmora.dir.DeregisterLocationRequest",
       "velmora.dir.DeregisterLocationResponse"},
      {"deregisterAllLocations", 18, "velmora.dir.DeregisterAllLocationsRequest",
       "velmora.dir.DeregisterAllLocationsResponse"},
      {"getStorageDevices", 13, "velmora.dir.GetStorageDevicesRequest",
       "velmora.dir.GetStorageDevicesResponse"},
      {"updateDevice", 14, "velmora.dir.UpdateDeviceRequest", "velmora.dir.UpdateDeviceResponse"},
      {"listDevices", 15, "velmora.dir.ListDevicesRequest", "velmora.dir.ListDevicesResponse"},
      {"assignDeviceId", 16, "velmora.dir.AssignDeviceIdRequest",
       "velmora.dir.AssignDeviceIdResponse"},
      {"getDeviceStats", 20, "velmora.dir.GetDeviceStatsRequest",
       "velmora.dir.GetDeviceStatsResponse"},
      {"getAuditLog", 21, "velmora.dir.GetAuditLogRequest", "velmora.dir.GetAuditLogResponse"},
      {"resetAuditDatabase", 22, "velmora.dir.ResetAuditDatabaseRequest",
       "velmora.dir.ResetAuditDatabaseResponse"},
      {"getLatestEvent", 23, "velmora.dir.GetLatestEventRequest",
       "velmora.dir.GetLatestEventResponse"},
      {"streamDeviceState", 24, "velmora.dir.StreamDeviceStateRequest",
       "velmora.dir.StreamDeviceStateResponse"},
      {"getDeviceMountStates", 25, "velmora.dir.GetDeviceMountStatesRequest",
       "velmora.dir.GetDeviceMountStatesResponse"},
      {"getDeviceTags", 27, "velmora.dir.GetDeviceTagsRequest",
       "velmora.dir.GetDeviceTagsResponse"},
      {"streamDevicesForPlacement", 28, "velmora.dir.StreamDevicesForPlacementRequest",
       "velmora.dir.StreamDevicesForPlacementResponse"},
  };
  // Starts with an empty method list, which the loop fills.
  ServiceFact service{"velmora.dir.DirectoryServiceRegistry", 13001, {}};
  for (const Row& row : kRows) {
    // Moves the id from second to last place. The row deleteService, 19, request, response becomes
    // deleteService, request, response, 19. Adding a member to Row has no effect on the result
    // unless it is passed on here.
    service.methods.push_back({row.name, row.request, row.response, row.proc_id});
  }
  return service;
}

// Joins the message tables and the service table with the file's name, package, imports and enums
// into the one description that the test checks.
FileFacts ServiceRegistryFacts() {
  // Designated initializers must follow the member order of FileFacts, so these entries cannot be
  // rearranged freely. Both enums number their values from 1, and their first values, HEALTHY and
  // UNKNOWN, are the defaults shown by the optional fields of those types. Putting another value
  // first would change those defaults and the rows that state them. The marks apply to the file as
  // a whole, while kOrdered and kDeclared are given for single messages and enums.
  return {
      .name = "registry/DIRREGISTRY.proto",
      .package = "velmora.dir",
      .imports = {"pbrpc/PBRPC.proto", "registry/DIRTYPES.proto", "registry/DIRDATAMODEL.proto",
                  "registry/GLOBALCONFIGURATION.proto", "registry/CONFIGURATION.proto",
                  "registry/REMOTECONFIGURATION.proto"},
      .messages = AllMessages(),
      .enums =
          {
              {"velmora.dir.StorageDeviceState.DeviceHealth.DeviceHealthStatus",
               {{"HEALTHY", 1}, {"DEFECTIVE", 2}},
               kDeclared},
              // The same values as the stored record's hardware type.
              {kHardwareType,
               {{"UNKNOWN", 1},
                {"ROTATING_DISK", 2},
                {"SOLID_STATE_DISK", 3},
                {"SHINGLED_DISK", 4},
                {"SOLID_STATE_DISK_NVME", 5}},
               kDeclared},
          },
      .services = {ServiceRegistry()},
      .marks = kImplicitDefaults | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
  };
}

// One test covers the whole schema file, so a deliberate change to the schema has to be made in
// these tables too, or the test fails.
TEST(ServiceRegistrySchemaFacts, MatchTheSchema) {
  // An empty result means that no fact disagrees. If the result is not empty, the matcher prints
  // its contents, so the failure output shows what was reported and not just that something was.
  EXPECT_THAT(CheckSchemaFacts(ServiceRegistryFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::dirregistry_facts
