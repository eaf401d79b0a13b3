// The registry's stored records: unset enums that read a value other than 0
// and explicit defaults, undeclared enum numbers and field numbers kept,
// fields written in number order whatever the declaration order, records
// inside records, merging, and the shared secrets and status-server tokens
// hidden when printed.

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "pbrpc/PBRPC.pb.h"
#include "registry/DIRDATAMODEL.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace velmora::dir::db {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;
using testing_support::kMinusOne;

// 21 records at the top, five nested; nineteen enums, TableHandle the only
// one at the top; no service.
TEST(RegistryRecordsSchemaTest, FileHoldsItsRecordsAndEnums) {
  // The descriptor of one record is enough to reach the whole schema, since file() returns the
  // file that declares it, along with its package, records, enums and services.
  const FileDescriptor* file = StorageDevice::descriptor()->file();
  EXPECT_EQ(file->name(), "registry/DIRDATAMODEL.proto");
  EXPECT_EQ(file->package(), "velmora.dir.db");
  EXPECT_EQ(file->message_type_count(), 21);
  // The nested records count here too: 21 at the top plus DeviceHealth, DeviceHealthMetricSample,
  // Bucket, LogSequenceNumber and SharedSecret make 26. A record added to the schema, nested or
  // not, changes this total.
  EXPECT_EQ(schema_tests::MessagesOf(file).size(), 26u);
  EXPECT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(schema_tests::EnumCount(file), 19);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // Descriptors index records by declaration order, from 0, so index 20 is the last of the 21.
  // Checking both ends notices a record put before the first or after the last.
  EXPECT_EQ(file->message_type(0)->name(), "SecondaryIndexValue");
  EXPECT_EQ(file->message_type(20)->name(), "StoredLabel");
  // Descriptors are compared by address: the library keeps one descriptor for each enum, so equal
  // pointers mean the very same enum and not just one of the same name.
  EXPECT_EQ(file->enum_type(0), TableHandle_descriptor());
}

// Several unset enums read a value other than 0: the first declared value or
// an explicit default.  Setting that value makes the field present.
TEST(RegistryRecordsSchemaTest, UnsetEnumsReadTheirDefaults) {
  // Each row names a record, an enum field, the value name it reads while unset, and that value's
  // number. Numbers matter as well as names, because code that takes an unset enum for 0 would be
  // wrong for most of these: content_type reads 10 and filesystem_check_before_mount reads 2,
  // although 1 is also declared there as ENABLED.
  const schema_tests::EnumDefaultCase cases[] = {
      {DeviceContent::default_instance(), "content_type", "DATA_DEVICE", 10},
      {StorageDevice::default_instance(), "device_status", "ONLINE", 1},
      {StorageDevice::default_instance(), "latest_device_mode_change_owner", "USER", 0},
      {StorageDevice::default_instance(), "detected_disk_type", "UNKNOWN", 1},
      {StorageDevice::default_instance(), "led_status", "OFF", 1},
      {StorageDevice::default_instance(), "mount_state", "MOUNTED", 1},
      {StorageDevice::default_instance(), "filesystem_check_before_mount", "DISABLED", 2},
      {StorageDevice::default_instance(), "trim_device_method", "DISCARD_MOUNT_OPTION", 2},
      {StorageDevice::DeviceHealth::default_instance(), "health_status", "HEALTHY", 1},
      {NetworkEndpoint::default_instance(), "protocol", "PLAIN", 1},
      {NetworkServiceRegistration::default_instance(), "service_type", "METADATA_SERVICE", 1},
      {AuditEvent::default_instance(), "subject_type", "DEVICE", 1},
      {S3Metadata::Bucket::default_instance(), "bucket_versioning", "OFF", 0},
      {S3Metadata::Bucket::default_instance(), "object_lock_default_mode", "GOVERNANCE", 1},
      {AsyncReplicationState::default_instance(), "preprocessing_state", "NONE", 0},
      {SharedSecrets::SharedSecret::default_instance(), "hash_function", "SHA1", 1},
      {StoredLabel::default_instance(), "namespace", "SYSTEM", 1},
      {StoredLabel::default_instance(), "entity_type", "VOLUME", 1},
  };
  schema_tests::ExpectEnumDefaults(cases);

  // Set to the value it reads unset: present, and written.
  StorageDevice device;
  // USER is 0 and also what the unset field reads, so only the presence bit tells the two states
  // apart. The field is number 18, whose varint tag is 18 * 8 = 144, written in two bytes as 90
  // 01; the value 0 follows as 00. If presence were lost, nothing would be written and the reader
  // could not tell that an owner was set.
  device.set_latest_device_mode_change_owner(StorageDevice::USER);
  EXPECT_TRUE(device.has_latest_device_mode_change_owner());
  EXPECT_EQ(Hex(Serialized(device)), Hex(Bytes({0x90, 0x01, 0x00})));
  StorageDevice read;
  ASSERT_TRUE(read.ParseFromString(Serialized(device)));
  EXPECT_TRUE(read.has_latest_device_mode_change_owner());

  // Status 6 is declared before 5; 4 is no status.
  for (int number = -1; number <= 7; ++number) {
    // The range runs one past each end, so -1, 0 and 7 are checked as invalid along with the gap
    // at 4. The valid numbers are 1, 2, 3, 5 and 6.
    EXPECT_EQ(StorageDevice::Status_IsValid(number), number >= 1 && number <= 6 && number != 4)
        << number;
  }
  // value() takes a position in declaration order and not a number: position 3 is the fourth
  // declared status, REGENERATE, which goes on the wire as 6. Looking a status up by its number
  // needs FindValueByNumber instead.
  EXPECT_EQ(StorageDevice::Status_descriptor()->value(3)->name(), "REGENERATE");
  for (int number = -1; number <= 46; ++number) {
    EXPECT_EQ(TableHandle_IsValid(number), number >= 1 && number <= 45 && number != 10) << number;
  }
  // The loop accepts 1 to 45 without 10, which is 44 numbers. The count of declared values is also
  // 44, so no two table names share a number.
  EXPECT_EQ(TableHandle_descriptor()->value_count(), 44);
}

// A number the enum does not declare leaves the field unset and is written
// back, under the field's number, after the known fields.
TEST(RegistryRecordsSchemaTest, UndeclaredEnumNumbersAreKept) {
  // Each row holds a record, the enum field, the bytes read and the bytes expected back. In the
  // first, 18 04 is status 4 and 08 05 is device id 5; the id is a known field and comes out
  // first, while the status went to the unknown fields and follows it. A row with -1 uses the long
  // form, because a negative enum number is sign-extended to 64 bits and takes ten varint bytes.
  const schema_tests::UndefinedEnumCase cases[] = {
      {StorageDevice::default_instance(), "device_status", Bytes({0x18, 0x04, 0x08, 0x05}),
       Bytes({0x08, 0x05, 0x18, 0x04})},
      {StorageDevice::default_instance(), "device_status", Bytes({0x18, 0x00}),
       Bytes({0x18, 0x00})},
      {StorageDevice::default_instance(), "latest_device_mode_change_owner",
       Bytes({0x90, 0x01, 0x02, 0x08, 0x01}), Bytes({0x08, 0x01, 0x90, 0x01, 0x02})},
      {StorageDevice::default_instance(), "mount_state", Bytes({0x78, 0x03}), Bytes({0x78, 0x03})},
      {StorageDevice::default_instance(), "filesystem_check_before_mount",
       Bytes({0x88, 0x01, 0x00}), Bytes({0x88, 0x01, 0x00})},
      {DeviceContent::default_instance(), "content_type", Bytes({0x08, 0x01}), Bytes({0x08, 0x01})},
      {DeviceContent::default_instance(), "content_type", Bytes({0x08, 0x0D, 0x12, 0x01, 'a'}),
       Bytes({0x12, 0x01, 'a', 0x08, 0x0D})},
      {StorageDevice::DeviceHealth::default_instance(), "health_status", Bytes({0x08, 0x00}),
       Bytes({0x08, 0x00})},
      {NetworkEndpoint::default_instance(), "protocol", Bytes({0x08, 0x05, 0x18, 0x01}),
       Bytes({0x18, 0x01, 0x08, 0x05})},
      {NetworkEndpoint::default_instance(), "protocol", Bytes({0x08, 0x00}), Bytes({0x08, 0x00})},
      {NetworkServiceRegistration::default_instance(), "service_type", Bytes({0x28, 0x09}),
       Bytes({0x28, 0x09})},
      {NetworkServiceRegistration::default_instance(), "service_type", Bytes({0x28}) + kMinusOne,
       Bytes({0x28}) + kMinusOne},
      {AuditEvent::default_instance(), "subject_type", Bytes({0x18, 0x00}), Bytes({0x18, 0x00})},
      {AuditEvent::default_instance(), "subject_type", Bytes({0x18, 0x0C}), Bytes({0x18, 0x0C})},
      {S3Metadata::Bucket::default_instance(), "object_lock_default_mode",
       Bytes({0x40, 0x00, 0x0A, 0x01, 'b'}), Bytes({0x0A, 0x01, 'b', 0x40, 0x00})},
      {S3Metadata::Bucket::default_instance(), "bucket_versioning", Bytes({0x28, 0x03}),
       Bytes({0x28, 0x03})},
      {AsyncReplicationState::default_instance(), "preprocessing_state", Bytes({0x28, 0x04}),
       Bytes({0x28, 0x04})},
      {SharedSecrets::SharedSecret::default_instance(), "hash_function", Bytes({0x18, 0x03}),
       Bytes({0x18, 0x03})},
      {StoredLabel::default_instance(), "namespace", Bytes({0x08, 0x02}), Bytes({0x08, 0x02})},
      {StoredLabel::default_instance(), "entity_type", Bytes({0x10, 0x05}), Bytes({0x10, 0x05})},
  };
  schema_tests::ExpectUndefinedEnumsKept(cases);

  // 0 is a declared bucket versioning: it sets the field.
  S3Metadata::Bucket bucket;
  // The bytes are field 5 with value 0. The same value in device_status above is undeclared and
  // stays unknown, so whether 0 sets a field depends on the enum and not on the number.
  ASSERT_TRUE(bucket.ParseFromString(Bytes({0x28, 0x00})));
  EXPECT_TRUE(bucket.has_bucket_versioning());
  EXPECT_EQ(bucket.bucket_versioning(), S3Metadata::OFF);

  // A later undeclared number leaves an earlier value in place.
  StorageDevice device;
  // For a field that is not a list the last value read normally wins, but 4 is not a status and
  // goes to the unknown fields, so 3, DRAIN, stays. Writing gives 18 03 from the field and then 18
  // 04 from the unknown fields, the same order as read, so a second reader with this schema
  // reaches the same result.
  ASSERT_TRUE(device.ParseFromString(Bytes({0x18, 0x03, 0x18, 0x04})));
  EXPECT_EQ(device.device_status(), StorageDevice::DRAIN);
  EXPECT_EQ(Hex(Serialized(device)), Hex(Bytes({0x18, 0x03, 0x18, 0x04})));
}

// Each case has a label, a function that fills a record and returns its bytes, and the bytes
// expected, written out by hand. A tag is the field number times 8 plus the wire type, 0 for
// varints and 2 for anything with a length, so field 4 with a length is 22. From number 16 on the
// tag needs two bytes. The tests' stored format is fixed by these bytes: a changed number or type
// in the schema shows up here.
TEST(RegistryRecordsSchemaTest, RecordsWireInNumberOrder) {
  const schema_tests::BuildCase cases[] = {
      {"StorageDevice, three fields set in any order",
       [] {
         // The fields are set as 18, 17, 1 and written as 1, 17, 18: the serializer goes by
         // number, and the order of the setter calls leaves no trace.
         StorageDevice device;
         device.set_latest_device_mode_change_owner(StorageDevice::HEALTH_MANAGER);
         device.set_filesystem_check_before_mount(StorageDevice::ENABLED);
         device.set_device_id(5);
         return Serialized(device);
       },
       Bytes({0x08, 0x05, 0x88, 0x01, 0x01, 0x90, 0x01, 0x01})},
      {"StorageDevice, every field set in declaration order",
       [] {
         // Timestamps, capacity and request id are given their own field number as value, for
         // example 8 in last_cleanup_ms and 22 in device_capacity. Two of them swapped in the
         // schema would then change the bytes, which equal values would hide.
         StorageDevice device;
         device.set_device_id(1);
         device.set_device_label("l");
         device.set_device_status(StorageDevice::REGENERATE);
         device.set_latest_device_mode_change_owner(StorageDevice::HEALTH_MANAGER);
         // The entry is built through the pointer add_content() returns, which the device owns.
         // Its own bytes are 08 0B for METADATA_DEVICE, 11, and 12 01 'a' for the uuid, five in
         // all, so the field is written as 22 05 and then those five.
         DeviceContent* content = device.add_content();
         content->set_content_type(DeviceContent::METADATA_DEVICE);
         content->set_service_uuid("a");
         device.add_tags("t");
         // An empty string in a list is still an element. It is written as 2A 00, a tag and length
         // 0, and dropping it would change the size of the list after reading.
         device.add_tags("");
         device.set_device_serial_number("s");
         device.set_device_model("m");
         device.set_last_cleanup_ms(8);
         device.set_detected_disk_type(StorageDevice::SHINGLED_DISK);
         device.set_led_status(StorageDevice::LOCATE);
         device.set_last_fstrim_ms(12);
         // Calling the mutable accessor is enough to make the record present, even with no field
         // set in it. It costs a tag and length 0, 6A 00, which is how an empty health record
         // differs from none.
         device.mutable_device_health();
         device.mutable_device_health_metric_sample()->set_timestamp_ms(1);
         device.set_last_device_available_ms(14);
         device.set_device_empty_since_ms(20);
         device.set_mount_state(StorageDevice::UNMOUNTED);
         device.set_filesystem_check_before_mount(StorageDevice::ENABLED);
         device.set_trim_device_method(StorageDevice::FSTRIM_TASK);
         device.set_fs_uuid("f");
         device.set_device_capacity(22);
         device.set_created_by_rpc_request_id(23);
         return Serialized(device);
       },
       Bytes({0x08, 0x01,                                      // 1
              0x12, 0x01, 'l',                                 // 2
              0x18, 0x06,                                      // 3
              0x22, 0x05, 0x08, 0x0B, 0x12, 0x01, 'a',         // 4
              0x2A, 0x01, 't',  0x2A, 0x00,                    // 5, 5
              0x32, 0x01, 's',  0x3A, 0x01, 'm',               // 6, 7
              0x40, 0x08, 0x48, 0x04, 0x50, 0x02,              // 8, 9, 10
              0x60, 0x0C, 0x6A, 0x00, 0x70, 0x0E, 0x78, 0x02,  // 12 to 15
              0x82, 0x01, 0x01, 'f',                           // 16
              0x88, 0x01, 0x01, 0x90, 0x01, 0x01,              // 17, 18
              0x98, 0x01, 0x03, 0xA0, 0x01, 0x14,              // 19, 20
              0xAA, 0x01, 0x02, 0x08, 0x01,                    // 21
              0xB0, 0x01, 0x16, 0xB8, 0x01, 0x17})},           // 22, 23
      {"DeviceContent",
       [] {
         DeviceContent content;
         content.set_service_uuid("a");
         content.set_content_type(DeviceContent::METADATA_DEVICE);
         return Serialized(content);
       },
       Bytes({0x08, 0x0B, 0x12, 0x01, 'a'})},
      {"NetworkServiceRegistration, every field",
       [] {
         NetworkServiceRegistration registration;
         // The setters run from field 11 down to field 1, the exact reverse of the expected bytes,
         // so an encoder that followed call order would fail on every field.
         registration.set_x509_certificate_fingerprint("x");
         registration.set_service_revision(10);
         registration.set_status_server_token("k");
         registration.set_rdma_enabled(true);
         registration.mutable_additional_service_address()->set_protocol(NetworkEndpoint::NFS);
         registration.set_hostname("h");
         registration.set_service_type(NetworkServiceRegistration::CLIENT);
         registration.mutable_status_server()->set_protocol(NetworkEndpoint::HTTP);
         // The second mutable_status_server() returns the record made by the first call and not a
         // new one, so protocol and port end up together in one entry: 22 04 08 02 18 50.
         registration.mutable_status_server()->set_port(80);
         NetworkEndpoint* address = registration.add_network_addresses();
         // 443 does not fit in seven bits: its low seven bits are 3B, written with the
         // continuation bit as BB, and the rest is 3, giving BB 03. That third byte in the port
         // field brings the address to the length 8 seen in the expected bytes.
         address->set_port(443);
         address->set_ip_address("i");
         address->set_protocol(NetworkEndpoint::HTTPS);
         // A second address with nothing set still takes its place in the list as 1A 00, after the
         // filled one.
         registration.add_network_addresses();
         registration.set_last_registered_timestamp_ms(2);
         registration.set_uuid("u");
         return Serialized(registration);
       },
       Bytes({0x0A, 0x01, 'u',  0x10, 0x02,                                            // 1, 2
              0x1A, 0x08, 0x08, 0x03, 0x12, 0x01, 'i',  0x18, 0xBB, 0x03, 0x1A, 0x00,  // 3, 3
              0x22, 0x04, 0x08, 0x02, 0x18, 0x50,                                      // 4
              0x28, 0x04, 0x32, 0x01, 'h',  0x3A, 0x02, 0x08, 0x04,                    // 5 to 7
              0x40, 0x01, 0x4A, 0x01, 'k',  0x50, 0x0A, 0x5A, 0x01, 'x'})},            // 8 to 11
      {"NetworkEndpoint, negative port",
       [] {
         NetworkEndpoint endpoint;
         // The port is a signed number, so the wire format accepts -1 and writes it sign-extended
         // to 64 bits. That takes ten bytes after the tag, where a small positive port takes one.
         endpoint.set_port(-1);
         return Serialized(endpoint);
       },
       Bytes({0x18}) + kMinusOne},
      {"FilesystemVolume, every field set in declaration order",
       [] {
         // The setters follow the schema's declaration order, where the numbers jump about: field
         // 17 is set before 5, and 24 before 16. The timestamps again carry their field numbers as
         // values, so each can be found in the expected bytes by its value.
         FilesystemVolume volume;
         volume.set_uuid("u");
         volume.set_name("n");
         volume.add_replica()->set_device_id(3);
         volume.mutable_preferred_primary_replica()->set_device_id(17);
         volume.set_deleted(true);
         volume.set_erasure_request_timestamp_ms(19);
         // In this record the setter only serves to make the nested record non-empty: 2A 02 is
         // field 5 with two bytes inside, and 28 01 is the flag, which has number 5 within
         // S3Metadata as well. Numbers belong to their own record and do not clash across levels.
         volume.mutable_s3_metadata()->set_tenant_default(true);
         volume.set_replica_set_version(6);
         volume.set_tenant_id("t");
         volume.mutable_async_replication_source()->set_remote_volume_uuid("r");
         volume.mutable_async_replication_state()->set_preprocessing_state(
             AsyncReplicationState::FINISHED);
         volume.set_last_cleanup_ms(24);
         volume.set_last_enforce_placement_task_ms(16);
         volume.set_last_finished_scrub_ms(9);
         volume.set_last_successful_scrub_ms(23);
         volume.set_last_tiering_task_ms(20);
         volume.set_last_retention_cleanup_ms(25);
         volume.set_has_snapshots(true);
         volume.set_creation_timestamp_ms(21);
         volume.set_created_by_rpc_request_id(22);
         volume.set_last_periodic_recode_ms(26);
         return Serialized(volume);
       },
       Bytes({0x0A, 0x01, 'u',  0x12, 0x01, 'n',               // 1, 2
              0x1A, 0x02, 0x08, 0x03, 0x20, 0x01,              // 3, 4
              0x2A, 0x02, 0x28, 0x01, 0x30, 0x06,              // 5, 6
              0x3A, 0x01, 't',  0x48, 0x09,                    // 7, 9
              0x5A, 0x03, 0x12, 0x01, 'r',                     // 11
              0x72, 0x02, 0x28, 0x03,                          // 14
              0x80, 0x01, 0x10, 0x8A, 0x01, 0x02, 0x08, 0x11,  // 16, 17
              0x90, 0x01, 0x01, 0x98, 0x01, 0x13,              // 18, 19
              0xA0, 0x01, 0x14, 0xA8, 0x01, 0x15,              // 20, 21
              0xB0, 0x01, 0x16, 0xB8, 0x01, 0x17,              // 22, 23
              0xC0, 0x01, 0x18, 0xC8, 0x01, 0x19,              // 24, 25
              0xD0, 0x01, 0x1A})},                             // 26
      {"S3Metadata with one bucket, deprecated fields and a negative age",
       [] {
         S3Metadata metadata;
         metadata.set_exclusive_volume_bucket(true);
         S3Metadata::Bucket* bucket = metadata.add_buckets();
         bucket->set_name("b");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
         bucket->set_obsolete_owner("w");
         metadata.set_obsolete_default_for_user("o");
#pragma GCC diagnostic pop
         // Lengths are nested here, so one more byte in the rule changes three of them. The rule
         // holds 3 bytes of origin, 5 for each method and 11 for the age, 24 or 18 in hex. With
         // its tag and length it makes the CORS record 26, or 1A, and the whole bucket comes to
         // 50, or 32.
         CORSRule* rule = bucket->mutable_cors_configuration()->add_cors_rule();
         rule->set_allowed_origin("*");
         rule->add_allowed_method("GET");
         rule->add_allowed_method("PUT");
         // A negative age takes a tag and ten varint bytes, nine of the form FF and a last 01. It
         // has to come back as -1, so the sign extension must not be cut short to five bytes.
         rule->set_max_age_seconds(-1);
         bucket->mutable_website_configuration()->add_hostname("h");
         bucket->mutable_website_configuration()->set_index_page_name("i");
         bucket->set_bucket_versioning(S3Metadata::SUSPENDED);
         // The days, 6, and the years, 7, match their field numbers, so the two lock periods
         // cannot be exchanged without changing the bytes.
         bucket->set_object_lock_default_retention_days(6);
         bucket->set_object_lock_default_retention_years(7);
         bucket->set_object_lock_default_mode(S3Metadata::COMPLIANCE);
         metadata.set_tenant_default(true);
         return Serialized(metadata);
       },
       Bytes({0x0A, 0x01, 'o',  0x18, 0x01,                                      // 1, 3
              0x22, 0x32,                                                        // 4: the bucket
              0x0A, 0x01, 'b',  0x12, 0x01, 'w',                                 //   name, owner
              0x1A, 0x1A, 0x0A, 0x18,                                            //   CORS, one rule
              0x0A, 0x01, '*',                                                   //     origin
              0x12, 0x03, 'G',  'E',  'T',  0x12, 0x03, 'P',  'U',  'T',         // methods
              0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  // max age
              0x22, 0x06, 0x0A, 0x01, 'h',  0x12, 0x01, 'i',                     //   website
              0x28, 0x02, 0x30, 0x06, 0x38, 0x07, 0x40, 0x02,                    //   5 to 8
              0x28, 0x01})},                                                     // 5
      {"AsyncReplicationSource",
       [] {
         AsyncReplicationSource source;
         // The two targets are added with another field set between them. On the wire they stand
         // together, since a list is written as a whole at its number, and they keep the order in
         // which they were added: a, then b.
         source.add_remote_registry_target("a");
         source.set_external_storage_location_uuid("e");
         source.add_remote_registry_target("b");
         source.set_remote_volume_uuid("v");
         return Serialized(source);
       },
       Bytes({0x0A, 0x01, 'a', 0x0A, 0x01, 'b', 0x12, 0x01, 'v', 0x1A, 0x01, 'e'})},
      {"AuditEvent, every field",
       [] {
         AuditEvent event;
         event.set_comment("c");
         event.set_action("a");
         event.set_subject_id("i");
         event.set_subject_type(AuditEvent::X509);
         event.set_username("u");
         event.set_timestamp_ms(1);
         return Serialized(event);
       },
       Bytes({0x08, 0x01, 0x12, 0x01, 'u', 0x18, 0x0B, 0x22, 0x01, 'i', 0x2A, 0x01, 'a', 0x32, 0x01,
              'c'})},
  };
  schema_tests::ExpectBuilt(cases);

  // Parsed back, each writes the same bytes and keeps nothing unknown.
  const Message* prototypes[] = {
      &StorageDevice::default_instance(),   &StorageDevice::default_instance(),
      &DeviceContent::default_instance(),   &NetworkServiceRegistration::default_instance(),
      &NetworkEndpoint::default_instance(), &FilesystemVolume::default_instance(),
      &S3Metadata::default_instance(),      &AsyncReplicationSource::default_instance(),
      &AuditEvent::default_instance(),
  };
  // An assertion and not an expectation, because the loop indexes both arrays by one counter: with
  // fewer prototypes than cases it would read past the end.
  ASSERT_EQ(std::size(prototypes), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // New() makes an empty record of the prototype's real type and hands it to the caller, so the
    // unique_ptr has to own it.
    std::unique_ptr<Message> message(prototypes[i]->New());
    ASSERT_TRUE(message->ParseFromString(cases[i].wire));
    // The byte comparison below cannot replace this check. Unknown fields are written back too, so
    // a number the schema no longer declares could still give equal bytes; an empty unknown set
    // shows that the record's fields were really recognized.
    EXPECT_TRUE(message->GetReflection()->GetUnknownFields(*message).empty());
    EXPECT_EQ(Hex(Serialized(*message)), Hex(cases[i].wire));
  }
}

// The small records are checked as the longer ones are, by comparing built bytes with bytes
// written by hand. Several cases join the output of more than one record, so one expected string
// covers a series of states, to be read from left to right.
TEST(RegistryRecordsSchemaTest, DatabaseRecordsWire) {
  const schema_tests::BuildCase cases[] = {
      {"DeviceIdCounter 300, 0 and -1",
       [] {
         // One counter is reused, and each set replaces the last value. 300 is 2C in its low seven
         // bits with 2 left over, so it is written AC 02. The 0 is written as 08 00, since a field
         // that was set is written even when its value is zero, and -1 takes ten bytes.
         DeviceIdCounter counter;
         counter.set_next_device_id(300);
         std::string out = Serialized(counter);
         counter.set_next_device_id(0);
         out += Serialized(counter);
         counter.set_next_device_id(-1);
         return out + Serialized(counter);
       },
       Bytes({0x08, 0xAC, 0x02, 0x08, 0x00, 0x08}) + kMinusOne},
      {"UuidRecord with an empty volume",
       [] {
         UuidRecord record;
         record.mutable_volume();
         return Serialized(record);
       },
       Bytes({0x1A, 0x00})},
      {"ConfigurationRecord, one and two levels deep",
       [] {
         ConfigurationRecord record;
         // The first output is 0A 00, an empty record. The same object then gets an inner record,
         // so the second is 0A 02 around another 0A 00. Both levels use field 1, and only the
         // lengths show the depth.
         record.mutable_volume_configuration();
         std::string out = Serialized(record);
         record.mutable_volume_configuration()->mutable_volume_configuration();
         return out + Serialized(record);
       },
       Bytes({0x0A, 0x00, 0x0A, 0x02, 0x0A, 0x00})},
      {"StoredLabel",
       [] {
         StoredLabel label;
         label.set_name("n");
         label.set_entity_type(StoredLabel::DEVICE);
         // The setter ends in an underscore because namespace is a C++ keyword. The field itself
         // is still called namespace, and that is the name to use for lookups through the
         // descriptor.
         label.set_namespace_(StoredLabel::SYSTEM);
         return Serialized(label);
       },
       Bytes({0x08, 0x01, 0x10, 0x04, 0x22, 0x01, 'n'})},
      {"SecondaryIndexValue with an empty key",
       [] {
         SecondaryIndexValue value;
         value.add_primary_key("a");
         value.add_primary_key("");
         return Serialized(value);
       },
       Bytes({0x0A, 0x01, 'a', 0x0A, 0x00})},
      {"SharedSecrets, a hash function only, then any bytes and a negative time",
       [] {
         SharedSecrets secrets;
         // This entry has a hash function and no secret, and is written as 18 02 alone: a secret
         // that was never set is left out and not written as empty.
         secrets.add_shared_secret()->set_hash_function(SharedSecrets::SHA2);
         std::string out = Serialized(secrets);
         SharedSecrets::SharedSecret secret;
         // The bytes 00 and FF are no valid UTF-8 text, and the first would end a C string. The
         // secret is stored by length, 0A 02, so both pass unchanged.
         secret.set_shared_secret(Bytes({0x00, 0xFF}));
         // -5 ends in the bits 1111011, 7B, which becomes FB with the continuation bit; eight
         // bytes of FF and a final 01 complete the ten.
         secret.set_created_global_timestamp_ms(-5);
         secret.set_hash_function(SharedSecrets::SHA1);
         return out + Serialized(secret);
       },
       Bytes({0x0A, 0x02, 0x18, 0x02,  //
              0x0A, 0x02, 0x00, 0xFF, 0x10, 0xFB, 0xFF, 0xFF, 0xFF,
              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x18, 0x01})},
      {"VersionInformation",
       [] {
         VersionInformation version;
         version.set_database_version(7);
         return Serialized(version);
       },
       Bytes({0x08, 0x07})},
  };
  schema_tests::ExpectBuilt(cases);

  // The reading side of the empty cases above. Length 0 still makes a record or a secret present
  // and still adds a list element, so an empty value can be told from an absent one after a round
  // trip.
  UuidRecord record;
  ASSERT_TRUE(record.ParseFromString(Bytes({0x1A, 0x00})));
  EXPECT_TRUE(record.has_volume());
  SecondaryIndexValue value;
  ASSERT_TRUE(value.ParseFromString(Bytes({0x0A, 0x01, 'a', 0x0A, 0x00})));
  ASSERT_EQ(value.primary_key_size(), 2);
  EXPECT_EQ(value.primary_key(1), "");
  SharedSecrets::SharedSecret secret;
  ASSERT_TRUE(secret.ParseFromString(Bytes({0x0A, 0x00})));
  EXPECT_TRUE(secret.has_shared_secret());
  EXPECT_EQ(secret.shared_secret(), "");
}

// An absent record inside a record reads as its type's default instance,
// and reading it does not make it present.
TEST(RegistryRecordsSchemaTest, AbsentRecordsReadTheirDefaultInstances) {
  // The records are held by reference and must stay so: the check below compares addresses, and a
  // copy of a default instance would have an address of its own.
  struct Case {
    const Message& prototype;
    const char* field;
    const Message& default_instance;
  };
  const Case cases[] = {
      {StorageDevice::default_instance(), "device_health",
       StorageDevice::DeviceHealth::default_instance()},
      {StorageDevice::default_instance(), "device_health_metric_sample",
       StorageDevice::DeviceHealthMetricSample::default_instance()},
      {NetworkServiceRegistration::default_instance(), "status_server",
       NetworkEndpoint::default_instance()},
      {NetworkServiceRegistration::default_instance(), "additional_service_address",
       NetworkEndpoint::default_instance()},
      {S3Metadata::Bucket::default_instance(), "cors_configuration",
       CORSConfiguration::default_instance()},
      {AsyncReplicationState::default_instance(), "last_copied_source_lsn",
       AsyncReplicationState::LogSequenceNumber::default_instance()},
      {FilesystemVolume::default_instance(), "s3_metadata", S3Metadata::default_instance()},
      {FilesystemVolume::default_instance(), "preferred_primary_replica",
       FilesystemVolumeReplica::default_instance()},
      {UuidRecord::default_instance(), "volume", FilesystemVolume::default_instance()},
      {VolumeConfigurationRecord::default_instance(), "volume_configuration",
       pbrpc::VolumeConfiguration::default_instance()},
      {ConfigurationRecord::default_instance(), "volume_configuration",
       VolumeConfigurationRecord::default_instance()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name() + "." + c.field);
    std::unique_ptr<Message> message(c.prototype.New());
    const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
    // An unknown field name gives a null descriptor, which the reflection calls below must not be
    // handed. The assertion ends the test at this point.
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    // Equal addresses show that no record was allocated for the read. The presence and the empty
    // output are checked after it, so they would notice if reading had created the record.
    EXPECT_EQ(&reflection->GetMessage(*message, field), &c.default_instance);
    EXPECT_FALSE(reflection->HasField(*message, field));
    EXPECT_EQ(Serialized(*message), "");
  }

  // The same through the generated accessors. The unset status reads HEALTHY, which is 1, from the
  // shared default instance. device_health() must be the const accessor here;
  // mutable_device_health() would create the record and the next check would fail.
  StorageDevice device;
  EXPECT_EQ(device.device_health().health_status(), StorageDevice::DeviceHealth::HEALTHY);
  EXPECT_FALSE(device.has_device_health());
  ConfigurationRecord record;
  // Two absent levels can be read in a row without a null check: the outer read gives the default
  // configuration record, and the inner field of that gives the default volume configuration.
  EXPECT_EQ(&record.volume_configuration().volume_configuration(),
            &pbrpc::VolumeConfiguration::default_instance());
  EXPECT_FALSE(record.has_volume_configuration());
}

// Numbers a record does not declare, reserved or not, are kept and written
// back after the known fields.
TEST(RegistryRecordsSchemaTest, UndeclaredNumbersAreKept) {
  // Unknown fields come back in the order they were read and are not sorted: the volume's 8, 10,
  // 15, 12 stay in that order, although its known uuid moves from last to first. In the last row
  // the number 3 is declared, as the port, but as a varint with tag 18. Tag 1A is the same number
  // with a length, which does not fit, so the bytes are kept as unknown and the port stays unset.
  const schema_tests::ReadCase cases[] = {
      {"unused 11", StorageDevice::default_instance(), Bytes({0x58, 0x01, 0x08, 0x05}), nullptr,
       Bytes({0x08, 0x05, 0x58, 0x01})},
      {"10", DeviceContent::default_instance(), Bytes({0x50, 0x01, 0x08, 0x0A}), nullptr,
       Bytes({0x08, 0x0A, 0x50, 0x01})},
      {"3", StorageDevice::DeviceHealth::default_instance(), Bytes({0x1A, 0x00, 0x08, 0x02}),
       nullptr, Bytes({0x08, 0x02, 0x1A, 0x00})},
      {"6", StorageDevice::DeviceHealthMetricSample::default_instance(),
       Bytes({0x30, 0x06, 0x08, 0x01}), nullptr, Bytes({0x08, 0x01, 0x30, 0x06})},
      {"reserved 8, 10 and 15, unused 12", FilesystemVolume::default_instance(),
       Bytes({0x42, 0x00, 0x50, 0x01, 0x78, 0x02, 0x60, 0x03, 0x0A, 0x01, 'u'}), nullptr,
       Bytes({0x0A, 0x01, 'u', 0x42, 0x00, 0x50, 0x01, 0x78, 0x02, 0x60, 0x03})},
      {"1 and 2", UuidRecord::default_instance(), Bytes({0x08, 0x01, 0x12, 0x00, 0x1A, 0x00}),
       nullptr, Bytes({0x1A, 0x00, 0x08, 0x01, 0x12, 0x00})},
      {"another wire type", NetworkEndpoint::default_instance(), Bytes({0x1A, 0x01, 'p'}), nullptr,
       Bytes({0x1A, 0x01, 'p'})},
  };
  schema_tests::ExpectRead(cases);
}

// Lists are appended, present records merged field by field; copying clears
// first, and copying onto itself changes nothing.
TEST(RegistryRecordsSchemaTest, MergingAndCopying) {
  // The two devices overlap on purpose. Lists are filled on both sides, the label has two
  // different values, the health record has a different field set on each side, and the metric
  // sample exists only in the source, so each merging rule has its own check below.
  StorageDevice target;
  target.add_tags("a");
  target.add_content()->set_service_uuid("c1");
  target.mutable_device_health()->set_error_report("r");
  target.set_device_label("old");
  StorageDevice source;
  source.add_tags("b");
  source.add_content()->set_service_uuid("c2");
  source.mutable_device_health()->set_health_status(StorageDevice::DeviceHealth::DEFECTIVE);
  source.mutable_device_health_metric_sample()->set_io_error_count(3);
  source.set_device_label("new");
  // MOUNTED is what the unset field reads anyway. Merging goes by presence and not by a difference
  // in value, so the target must report the field as set afterwards.
  source.set_mount_state(StorageDevice::MOUNTED);
  target.MergeFrom(source);
  ASSERT_EQ(target.tags_size(), 2);
  EXPECT_EQ(target.tags(1), "b");
  ASSERT_EQ(target.content_size(), 2);
  EXPECT_EQ(target.content(1).service_uuid(), "c2");
  // The source had a health record without a report, so the target's report stays while the status
  // comes from the source. Replacing the nested record as a whole would have lost it.
  EXPECT_EQ(target.device_health().error_report(), "r");
  EXPECT_EQ(target.device_health().health_status(), StorageDevice::DeviceHealth::DEFECTIVE);
  EXPECT_EQ(target.device_health_metric_sample().io_error_count(), 3);
  EXPECT_EQ(target.device_label(), "new");
  EXPECT_TRUE(target.has_mount_state());

  // The bytes are taken before the copy because copying starts by clearing the target. When source
  // and target are the same object, that would empty the source as well, so the copy has to notice
  // the case and do nothing.
  const std::string before = Serialized(target);
  target.CopyFrom(target);
  EXPECT_EQ(Hex(Serialized(target)), Hex(before));
  target.CopyFrom(source);
  // Only what the source holds is left: one tag instead of the two after merging, and no error
  // report, which had come from the target's own earlier content.
  EXPECT_EQ(target.tags_size(), 1);
  EXPECT_FALSE(target.device_health().has_error_report());

  NetworkServiceRegistration registration;
  registration.add_network_addresses()->set_ip_address("a");
  registration.mutable_status_server()->set_port(80);
  NetworkServiceRegistration more;
  more.add_network_addresses()->set_ip_address("b");
  more.mutable_status_server()->set_ip_address("s");
  // List entries are never matched up with each other, so the two addresses become two entries.
  // The status server is a single record and is merged: port 80 from one side and address s from
  // the other end up in the same endpoint.
  registration.MergeFrom(more);
  ASSERT_EQ(registration.network_addresses_size(), 2);
  EXPECT_EQ(registration.network_addresses(1).ip_address(), "b");
  EXPECT_EQ(registration.status_server().port(), 80);
  EXPECT_EQ(registration.status_server().ip_address(), "s");
  EXPECT_FALSE(registration.has_additional_service_address());

  // Clearing a bucket resets its enums to their unset values and marks its
  // records absent.
  S3Metadata::Bucket bucket;
  bucket.set_bucket_versioning(S3Metadata::ON);
  bucket.set_object_lock_default_mode(S3Metadata::COMPLIANCE);
  bucket.mutable_cors_configuration()->add_cors_rule();
  bucket.mutable_website_configuration();
  bucket.Clear();
  EXPECT_EQ(bucket.bucket_versioning(), S3Metadata::OFF);
  // The mode goes from COMPLIANCE, 2, back to GOVERNANCE, 1, and not to 0, which this enum does
  // not declare. Clearing has to restore the field's default and not simply zero the memory.
  EXPECT_EQ(bucket.object_lock_default_mode(), S3Metadata::GOVERNANCE);
  EXPECT_FALSE(bucket.has_cors_configuration());
  EXPECT_FALSE(bucket.has_website_configuration());
  EXPECT_EQ(Serialized(bucket), "");

  ConfigurationRecord record;
  // Neither level has a field set beyond the nested record itself. Merging must still carry the
  // presence of both, as an empty record is not the same as none.
  record.mutable_volume_configuration()->mutable_volume_configuration();
  ConfigurationRecord other;
  other.MergeFrom(record);
  EXPECT_TRUE(other.volume_configuration().has_volume_configuration());
}

// The shared secrets and the status-server token are credentials: printed,
// they show as removed, while the wire carries them as they are.
TEST(RegistryRecordsSchemaTest, SecretsAreHiddenWhenPrinted) {
  const google::protobuf::FieldDescriptor* secret_fields[] = {
      SharedSecrets::SharedSecret::descriptor()->FindFieldByName("shared_secret"),
      NetworkServiceRegistration::descriptor()->FindFieldByName("status_server_token"),
  };
  for (const auto* field : secret_fields) {
    // If a field were renamed, the lookup would give null, and reading its options would crash;
    // the assertion stops the test with a plain failure first.
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->options().GetExtension(pbrpc::is_secret)) << field->full_name();
  }

  SharedSecrets secrets;
  secrets.add_shared_secret()->set_shared_secret("first-secret");
  SharedSecrets::SharedSecret* second = secrets.add_shared_secret();
  // The two leading bytes do not print as plain characters, and text output would escape them. The
  // readable tail is what the search looks for, so it would be found even if the rest appeared in
  // escaped form.
  second->set_shared_secret(Bytes({0x00, 0x01}) + "second-secret");
  second->set_hash_function(SharedSecrets::SHA2);
  NetworkServiceRegistration registration;
  registration.set_uuid("service-1");
  registration.set_status_server_token("token-1");

  struct Case {
    // The messages are referred to and not copied, so the records above must outlive the table.
    // The strings in secrets must not appear in the text, and those in shown must.
    const Message& message;
    std::vector<std::string> secrets;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {secrets, {"first-secret", "second-secret"}, {"hash_function: SHA2"}},
      {registration, {"token-1"}, {"service-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.GetDescriptor()->name());
    // Both forms of output are checked, the one over several lines and the one on a single line.
    // The list of two strings lives as long as the loop, so the reference to each stays valid in
    // the body.
    for (const std::string& text :
         {rpc::MessageText(c.message), rpc::MessageTextOneLine(c.message)}) {
      size_t removed = 0;
      // The search goes on one character past the start of each marker, so it moves forward and
      // counts every marker once until none is left.
      for (size_t at = text.find("-----SECRET_REMOVED-----"); at != std::string::npos;
           at = text.find("-----SECRET_REMOVED-----", at + 1)) {
        ++removed;
      }
      // One marker for each secret is expected, two for the shared secrets and one for the token.
      // The exact count shows that each is replaced visibly and not dropped, and that no other
      // field is hidden along with them.
      EXPECT_EQ(removed, c.secrets.size()) << text;
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
      // The fields that are not secret must still be readable, or a printer that hid the whole
      // record would pass the check above it.
      for (const std::string& shown : c.shown) {
        EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
      }
    }
  }
  // Written after the printing, so this also shows that hiding works on the text and leaves the
  // record alone. 0A 09 starts the nine characters of the uuid, and 4A 07 is field 9 with the
  // seven characters of the token.
  EXPECT_EQ(Hex(Serialized(registration)),
            Hex(Bytes({0x0A, 0x09, 's',  'e', 'r', 'v', 'i', 'c', 'e', '-',
                       '1',  0x4A, 0x07, 't', 'o', 'k', 'e', 'n', '-', '1'})));
}

}  // namespace
}  // namespace velmora::dir::db
