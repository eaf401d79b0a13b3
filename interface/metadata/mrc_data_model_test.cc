// The metadata service's stored records: what the file declares, the exact
// bytes of each record (number order, not declaration order), enum fields
// that start above 0 or carry explicit defaults, undefined enum numbers and
// unknown fields kept, the one required field reachable through FileMetadata,
// and merging.

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "metadata/MRCDATAMODEL.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/wire_bytes.h"

namespace corvalstorage::mrc::db {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using velmora::ScopedLogCapture;
using velmora::schema_tests::As;
using velmora::schema_tests::BuildCase;
using velmora::schema_tests::EnumCount;
using velmora::schema_tests::EnumDefaultCase;
using velmora::schema_tests::kUtf8Complaints;
using velmora::schema_tests::MessagesOf;
using velmora::schema_tests::NotUtf8Case;
using velmora::schema_tests::ReadCase;
using velmora::schema_tests::RefusedCase;
using velmora::schema_tests::Serialized;
using velmora::schema_tests::UndefinedEnumCase;
using velmora::testing_support::Bytes;
using velmora::testing_support::Hex;

// 23 top-level messages in this order (it fixes their descriptor indexes),
// 27 message types and 7 enums with the nested ones, one top-level enum.
TEST(MrcDataModelSchemaTest, FileDeclaresItsRecordsInOrder) {
  // Any message leads to the descriptor of the file that declares it; FileMetadata serves as the
  // way in.
  const google::protobuf::FileDescriptor* file = FileMetadata::descriptor()->file();
  EXPECT_EQ(file->name(), "metadata/MRCDATAMODEL.proto");
  EXPECT_EQ(file->package(), "corvalstorage.mrc.db");

  const std::vector<std::string> expected = {
      "FileMetadata", "StorageLayout", "ReplicaSet", "Segment", "FileLayout", "RemoteFileStub",
      "AsyncReplicationDestination", "AsyncReplicationSource", "FileCopyStatus",
      "ExternalStorageLocation", "VolumeConnection", "LogSequenceNumber",
      "FileStubResolverState", "DynamicFileMetadata", "PosixAttributes", "SystemAttributes",
      "DirectoryTreeIndexEntry", "FileIdIndexEntry", "Usage", "SnapshotState",
      "FileRetentionLock", "FileErrorDetails", "FileErrorDetailsIndexValue"};
  std::vector<std::string> declared;
  // message_type lists top-level messages only. The four nested ones enter through MessagesOf,
  // which is why that count is 27 and not 23.
  for (int i = 0; i < file->message_type_count(); ++i) {
    declared.push_back(file->message_type(i)->name());
  }
  EXPECT_EQ(declared, expected);
  EXPECT_EQ(MessagesOf(file).size(), 27u);
  // One enum stands at the top level and the other six are nested in messages.
  EXPECT_EQ(EnumCount(file), 7);
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "DeviceClass");
  // The file holds records only, so a service or extension turning up in it counts as a change.
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  // DeviceClass repeats the global enum's values but is a type of its own.
  EXPECT_EQ(DeviceClass_descriptor()->full_name(), "corvalstorage.mrc.db.DeviceClass");
  // Each type has its own descriptor object, so comparing addresses is enough to tell the two
  // enums apart, even with equal names and values.
  EXPECT_NE(DeviceClass_descriptor(), velmora::pbrpc::DeviceClass_descriptor());
}

TEST(MrcDataModelSchemaTest, FileMetadataWire) {
  // Each row has a description, a function that builds and serialises a message, and the bytes
  // expected. The setters often run out of number order on purpose, to show that the output does
  // not depend on it.
  const BuildCase cases[] = {
      {"nothing set", [] { return Serialized(FileMetadata()); }, ""},
      {"overlay ids unpacked, one tag each",
       [] {
         // Number 18 needs a two-byte tag, 90 01, which is repeated for each element. 300 then
         // takes AC 02.
         FileMetadata m;
         m.add_overlay_file_id(5);
         m.add_overlay_file_id(300);
         return Serialized(m);
       },
       Bytes({0x90, 0x01, 0x05, 0x90, 0x01, 0xAC, 0x02})},
      {"posix_attrs first, file_error_details last, whatever the order they were set in",
       [] {
         FileMetadata m;
         // Number 22 with a length gives (22 << 3) | 2 = 178, written B2 01. The submessage is
         // empty but present, so a zero length follows.
         m.mutable_file_error_details();
         m.mutable_posix_attrs();
         return Serialized(m);
       },
       Bytes({0x0A, 0x00, 0xB2, 0x01, 0x00})},
      {"segment_creation_type set to its default",
       [] {
         FileMetadata m;
         // UNKNOWN is both the default and 0, yet the field is written once it is set. A reader
         // can thus tell a stored UNKNOWN from a missing one.
         m.set_segment_creation_type(FileMetadata::UNKNOWN);
         return Serialized(m);
       },
       Bytes({0xA0, 0x01, 0x00})},
      // Set in declaration order; written in number order, the retired
      // fields 5, 6, 14, 15 and 16 among the live ones.
      {"every scalar field",
       [] {
         // The integers mostly equal their field numbers (11, 13, 14, 17, 18, 19), so a renumbered
         // field shows up in the bytes. From number 16 on, the tag takes two bytes, since 16 << 3
         // is 128.
         FileMetadata m;
         m.set_segment_creation_type(FileMetadata::MIXED);
         m.set_created_at_snapshot_version(13);
         m.set_deleted_at_snapshot_version(11);
         m.set_copy_file_tombstone(true);
         m.set_last_metadata_update_by_rpc_request_id(17);
         m.set_is_tmp_file_or_directory(true);
         m.add_overlay_file_id(18);
         m.set_underlay_file_id(19);
         m.set_obsolete_file_name("f");
         m.set_obsolete_parent_file_id(6);
         m.set_obsolete_previous_version_file_id(14);
         m.set_obsolete_discarded(true);
         m.set_obsolete_is_head_of_version_list(true);
         return Serialized(m);
       },
       Bytes({0x2A, 0x01, 'f', 0x30, 0x06, 0x58, 0x0B, 0x60, 0x01, 0x68, 0x0D, 0x70, 0x0E,
              0x78, 0x01, 0x80, 0x01, 0x01, 0x88, 0x01, 0x11, 0x90, 0x01, 0x12, 0x98, 0x01,
              0x13, 0xA0, 0x01, 0x02, 0xA8, 0x01, 0x01})},
      {"every message field, empty",
       [] {
         FileMetadata m;
         m.mutable_file_error_details();
         m.mutable_encryption_context();
         m.mutable_segment_creation_parameters();
         m.mutable_file_retention_lock();
         m.mutable_acl();
         m.mutable_storage_layout();
         // This element gets a name because the name is required; an unnamed one would leave the
         // record incomplete. It is the one non-empty submessage in the row, 1A 03 0A 01 'n'.
         m.add_xattrs()->set_name("n");
         m.mutable_system_attrs();
         m.mutable_posix_attrs();
         return Serialized(m);
       },
       Bytes({0x0A, 0x00, 0x12, 0x00, 0x1A, 0x03, 0x0A, 0x01, 'n', 0x22, 0x00, 0x3A, 0x00,
              0x42, 0x00, 0x4A, 0x00, 0x52, 0x00, 0xB2, 0x01, 0x00})},
      {"PosixAttributes: crtime (11) after symlink_target (10)",
       [] {
         PosixAttributes m;
         m.set_crtime(11);
         m.set_symlink_target("l");
         // A negative count is sign-extended to 64 bits, so nlinks (9) takes ten bytes after its
         // tag 48 and comes before the link target and crtime.
         m.set_nlinks(-1);
         return Serialized(m);
       },
       Bytes({0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x52, 0x01,
              'l', 0x58, 0x0B})},
      {"SystemAttributes in number order",
       [] {
         // Numbers 1 to 8 without a gap. The read-through limit is set third but is field 7, so it
         // ends up just before the stub size.
         SystemAttributes m;
         m.set_truncate_epoch(1);
         m.set_issued_truncate_epoch(2);
         m.set_read_through_limit(7);
         m.set_immutable(true);
         m.set_windows_attributes(4);
         // SSD is 1, so the nested record is 08 01 and the element around it is 2A 02 08 01.
         m.add_allocated_size_record()->set_device_class(SSD);
         m.set_frozen(true);
         m.set_remote_file_stub_size(8);
         return Serialized(m);
       },
       Bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x01, 0x20, 0x04, 0x2A, 0x02, 0x08, 0x01, 0x30,
              0x01, 0x38, 0x07, 0x40, 0x08})},
      {"StorageLayout replication_factor -1 takes a ten-byte varint",
       [] {
         StorageLayout m;
         // The sign extension applies to this 32-bit style use as well: a small negative number
         // costs 11 bytes with its tag, while 3 would cost two.
         m.set_replication_factor(-1);
         return Serialized(m);
       },
       Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"FileErrorDetailsIndexValue true: two-byte tag",
       [] {
         FileErrorDetailsIndexValue m;
         // B8 3E decodes to 56 + 62 * 128 = 7992, which is 999 << 3: field 999 as a varint.
         m.set_dummy_field(true);
         return Serialized(m);
       },
       Bytes({0xB8, 0x3E, 0x01})},
      {"FileErrorDetailsIndexValue false is still written",
       [] {
         FileErrorDetailsIndexValue m;
         // Without presence, an explicit false would leave the record with no bytes at all.
         m.set_dummy_field(false);
         return Serialized(m);
       },
       Bytes({0xB8, 0x3E, 0x00})},
  };
  velmora::schema_tests::ExpectBuilt(cases);
}

// Two retired fields of these records carry the deprecated mark; the tests
// below touch them on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

TEST(MrcDataModelSchemaTest, LayoutAndDynamicStateWire) {
  const BuildCase cases[] = {
      {"local_file_state set to its default",
       [] {
         DynamicFileMetadata m;
         // ONLINE is the default and has the number 1, so the value byte is 01 and not 00. Setting
         // a field to its default does not drop it from the output.
         m.set_local_file_state(DynamicFileMetadata::ONLINE);
         return Serialized(m);
       },
       Bytes({0x38, 0x01})},
      {"field 7 before field 12",
       [] {
         DynamicFileMetadata m;
         m.set_ec_version(3);
         m.set_local_file_state(DynamicFileMetadata::OFFLINE);
         return Serialized(m);
       },
       Bytes({0x38, 0x02, 0x60, 0x03})},
      {"DynamicFileMetadata: every field after file_layout, in number order",
       [] {
         // The numbers run from 2 to 12 with 3 left out, and the integer values match their field
         // numbers where the field allows it. The empty stub, field 8, is 42 00.
         DynamicFileMetadata m;
         m.set_last_scrub_timestamp_s(2);
         m.set_obsolete_repaired_from_minority(true);
         m.set_repaired_from_minority_timestamp_s(10);
         m.set_restored_ec_file_30pre(true);
         m.set_restored_ec_file(true);
         m.set_ec_version(12);
         m.set_local_file_state(DynamicFileMetadata::OFFLINE);
         m.add_remote_file_stub();
         m.set_minimal_file_layout_version(9);
         m.set_converted_encrypted_ec_blocks_of_zeroes_timestamps_ms(11);
         return Serialized(m);
       },
       Bytes({0x10, 0x02, 0x20, 0x01, 0x28, 0x01, 0x30, 0x01, 0x38, 0x02, 0x42, 0x00, 0x48,
              0x09, 0x50, 0x0A, 0x58, 0x0B, 0x60, 0x0C})},
      {"ReplicaSet",
       [] {
         ReplicaSet m;
         m.set_version(1);
         // The two ids repeat tag 10, as 10 05 and 10 AC 02. The catch-up flag is field 4, because
         // 3 is reserved in this record.
         m.add_device_id(5);
         m.add_device_id(300);
         m.set_requires_catch_up(true);
         return Serialized(m);
       },
       Bytes({0x08, 0x01, 0x10, 0x05, 0x10, 0xAC, 0x02, 0x20, 0x01})},
      {"RemoteFileStub: field 8, declared second, written last",
       [] {
         RemoteFileStub m;
         m.set_external_file_id(2);
         // Number 8 sorts behind the file id (2) whatever the declaration order, so the output is
         // 10 02 and then 40 01.
         m.set_volume_connection_id(1);
         return Serialized(m);
       },
       Bytes({0x10, 0x02, 0x40, 0x01})},
      {"RemoteFileStub: every field",
       [] {
         RemoteFileStub m;
         // Retired, but still a declared field: present and empty, it is written first as 0A 00.
         // The materializer command does the same as field 4, 22 00.
         m.mutable_obsolete_velmora_location();
         m.set_volume_connection_id(8);
         m.set_external_file_id(2);
         m.set_external_file_handle("h");
         m.set_external_file_size(5);
         m.set_stub_version(6);
         m.set_stub_creation_timestamp_ms(7);
         m.mutable_materializer_command();
         return Serialized(m);
       },
       Bytes({0x0A, 0x00, 0x10, 0x02, 0x1A, 0x01, 'h', 0x22, 0x00, 0x28, 0x05, 0x30, 0x06,
              0x38, 0x07, 0x40, 0x08})},
      {"materializer_command with fetch_order set to its default",
       [] {
         RemoteFileStub m;
         // The presence of a default carries through nesting: the inner record is 08 01, so the
         // command has length 2 and not 0.
         m.mutable_materializer_command()->set_fetch_order(
             RemoteFileStub::MaterializerCommand::DONT_FETCH);
         return Serialized(m);
       },
       Bytes({0x22, 0x02, 0x08, 0x01})},
      {"retired location record",
       [] {
         RemoteFileStub::OBSOLETE_VelmoraLocation m;
         // This record starts at number 3, as 1 and 2 are reserved in it. Data already stored with
         // those numbers is covered by the kept-input test further down.
         m.set_file_id(3);
         m.set_external_location_id(4);
         return Serialized(m);
       },
       Bytes({0x18, 0x03, 0x20, 0x04})},
      {"volume_connection_id -1 takes a ten-byte varint",
       [] {
         RemoteFileStub m;
         m.set_volume_connection_id(-1);
         return Serialized(m);
       },
       Bytes({0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"Segment with one empty stripe",
       [] {
         Segment m;
         // Adding an element and setting nothing still changes the record: a segment with one
         // empty stripe differs from a segment with no stripes.
         m.add_stripe();
         return Serialized(m);
       },
       Bytes({0x1A, 0x00})},
      {"Segment in number order",
       [] {
         Segment m;
         // The setters run in exactly the reverse of number order, from 7 down to 1, which makes
         // this the strictest ordering row for Segment.
         m.set_requires_catch_up(true);
         // This enum comes from another package than the other enums here. POWER_2 is 6, its
         // highest number, so the field reads 30 06.
         m.set_effective_failure_domain_spread(velmora::pbrpc::db::POWER_2);
         m.mutable_segment_encryption_key();
         m.mutable_storage_layout()->set_replication_factor(3);
         // A stripe keeps its device ids in field 2, so a stripe holding device 1 is 10 01 and the
         // element is 1A 02 10 01.
         m.add_stripe()->add_device_id(1);
         m.set_length(2);
         m.set_start_offset(1);
         return Serialized(m);
       },
       Bytes({0x08, 0x01, 0x10, 0x02, 0x1A, 0x02, 0x10, 0x01, 0x22, 0x02, 0x18, 0x03, 0x2A,
              0x00, 0x30, 0x06, 0x38, 0x01})},
      {"FileLayout with one segment",
       [] {
         FileLayout m;
         // Each level of nesting adds a tag and a length. The segment is 08 01, the layout 0A 02
         // 08 01, and the dynamic record in the next row 0A 04 0A 02 08 01.
         m.add_segment()->set_start_offset(1);
         return Serialized(m);
       },
       Bytes({0x0A, 0x02, 0x08, 0x01})},
      {"DynamicFileMetadata holding that layout",
       [] {
         DynamicFileMetadata m;
         m.mutable_file_layout()->add_segment()->set_start_offset(1);
         return Serialized(m);
       },
       Bytes({0x0A, 0x04, 0x0A, 0x02, 0x08, 0x01})},
  };
  velmora::schema_tests::ExpectBuilt(cases);
}

// The same kind of table for the connection, index, usage and copy status records.
TEST(MrcDataModelSchemaTest, ConnectionIndexAndCounterWire) {
  const BuildCase cases[] = {
      {"connection_type set to its default",
       [] {
         VolumeConnection m;
         // The first connection type is number 1 and also the default, so a set field costs 10 01,
         // while an unset one costs nothing and reads the same.
         m.set_connection_type(VolumeConnection::ASYNC_REPLICATION_SOURCE);
         return Serialized(m);
       },
       Bytes({0x10, 0x01})},
      {"deleted set to false",
       [] {
         VolumeConnection m;
         // A stored false stays distinguishable from a connection whose deleted flag was not set.
         m.set_deleted(false);
         return Serialized(m);
       },
       Bytes({0x18, 0x00})},
      {"VolumeConnection to an external storage location",
       [] {
         VolumeConnection m;
         m.set_identifier(7);
         m.set_connection_type(VolumeConnection::EXTERNAL_STORAGE_LOCATION);
         m.set_deleted(true);
         // The location is 0A 03 and three characters, five bytes in all, which is the 05 after
         // tag 22.
         m.mutable_external_storage_location()->set_external_storage_location_uuid("abc");
         return Serialized(m);
       },
       Bytes({0x08, 0x07, 0x10, 0x03, 0x18, 0x01, 0x22, 0x05, 0x0A, 0x03, 'a', 'b', 'c'})},
      {"all three details at once, whatever the type",
       [] {
         VolumeConnection m;
         // The type and the three detail records are independent fields. Setting one detail does
         // not clear another, as members of a oneof would, and the type rules none of them out.
         // Code that reads a connection cannot rely on finding just one detail.
         m.set_connection_type(VolumeConnection::ASYNC_REPLICATION_DESTINATION);
         m.mutable_async_replication_source();
         m.mutable_async_replication_destination();
         m.mutable_external_storage_location();
         return Serialized(m);
       },
       Bytes({0x10, 0x02, 0x22, 0x00, 0x2A, 0x00, 0x32, 0x00})},
      {"identifier -1 takes a ten-byte varint",
       [] {
         VolumeConnection m;
         // -1 takes the full ten bytes here as well, so the field holds negative numbers without
         // loss.
         m.set_identifier(-1);
         return Serialized(m);
       },
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"AsyncReplicationSource: field 2 before the targets (3), declared first",
       [] {
         AsyncReplicationSource m;
         // The targets are declared first but numbered 3, so the volume uuid (2) comes ahead of
         // them in the bytes.
         m.add_remote_registry_target("a");
         m.set_remote_volume_uuid("v");
         return Serialized(m);
       },
       Bytes({0x12, 0x01, 'v', 0x1A, 0x01, 'a'})},
      {"AsyncReplicationDestination",
       [] {
         AsyncReplicationDestination m;
         // The acknowledged number is field 4 and therefore last, as 22 02 08 01: a nested record
         // of two bytes with its epoch.
         m.mutable_acknowledged_lsn()->set_epoch_no(1);
         m.set_last_seen_millis(3);
         m.set_destination_volume_uuid("v");
         m.set_destination_cluster_uuid("c");
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'c', 0x12, 0x01, 'v', 0x18, 0x03, 0x22, 0x02, 0x08, 0x01})},
      {"LogSequenceNumber",
       [] {
         LogSequenceNumber m;
         m.set_epoch_no(1);
         m.set_sequence_no(2);
         return Serialized(m);
       },
       Bytes({0x08, 0x01, 0x10, 0x02})},
      {"FileIdIndexEntry parent ids unpacked",
       [] {
         FileIdIndexEntry m;
         // Parent ids are field 1, so the repeated tag is 08. Names are a separate list with tag
         // 12.
         m.add_parent_id(5);
         m.add_parent_id(300);
         return Serialized(m);
       },
       Bytes({0x08, 0x05, 0x08, 0xAC, 0x02})},
      {"FileIdIndexEntry: metadata (3), declared last, before 5 and 6",
       [] {
         FileIdIndexEntry m;
         m.add_parent_id(1);
         m.add_file_name("n");
         m.set_created_at_snapshot_version(5);
         m.set_deleted_at_snapshot_version(6);
         // The empty metadata record is 1A 00 and falls between the name (2) and the snapshot
         // versions (5 and 6). Number 4 is reserved and does not appear.
         m.mutable_metadata();
         return Serialized(m);
       },
       Bytes({0x08, 0x01, 0x12, 0x01, 'n', 0x1A, 0x00, 0x28, 0x05, 0x30, 0x06})},
      {"DirectoryTreeIndexEntry",
       [] {
         DirectoryTreeIndexEntry m;
         m.set_deleted_by_rpc_request_id(5);
         m.set_created_by_rpc_request_id(4);
         m.set_file_id(2);
         // Here the metadata is field 1, unlike in FileIdIndexEntry, where it is field 3. The two
         // index entries are not interchangeable on the wire.
         m.mutable_metadata();
         return Serialized(m);
       },
       Bytes({0x0A, 0x00, 0x10, 0x02, 0x20, 0x04, 0x28, 0x05})},
      {"Usage file and error counts",
       [] {
         Usage m;
         m.set_file_count(2);
         // error_count has number 11, so its tag is 58. It follows the other counters even though
         // it is set next to file_count.
         m.set_error_count(1);
         return Serialized(m);
       },
       Bytes({0x08, 0x02, 0x58, 0x01})},
      {"Usage: every counter, in number order",
       [] {
         Usage m;
         // Each counter is set to its own field number, so the bytes prove which accessor belongs
         // to which number. The gaps at 5 and 9 are reserved numbers.
         m.set_file_count(1);
         m.set_error_count(11);
         m.set_logical_usage_bytes(3);
         m.set_hdd_physical_usage_bytes(2);
         m.set_hdd_allocated_usage_bytes(6);
         m.set_ssd_physical_usage_bytes(4);
         m.set_ssd_allocated_usage_bytes(7);
         m.set_nvme_physical_usage_bytes(8);
         m.set_nvme_allocated_usage_bytes(10);
         return Serialized(m);
       },
       Bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x20, 0x04, 0x30, 0x06, 0x38, 0x07, 0x40,
              0x08, 0x50, 0x0A, 0x58, 0x0B})},
      {"FileCopyStatus",
       [] {
         FileCopyStatus m;
         m.set_s3_part_etag("e");
         m.set_last_update_timestamp_ms(3);
         // FAILED_DO_NOT_RETRY is number 4, the highest valid status, and is written as 10 04.
         m.set_copy_status(FileCopyStatus::FAILED_DO_NOT_RETRY);
         m.set_copy_worker_service_uuid("w");
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'w', 0x10, 0x04, 0x18, 0x03, 0x22, 0x01, 'e'})},
  };
  velmora::schema_tests::ExpectBuilt(cases);
}

// Enum fields read their explicit default, else the first value listed,
// which for three enums is 1 and not 0.
TEST(MrcDataModelSchemaTest, EnumFieldsReadTheirDefault) {
  // Each row names a field by its string and gives the value name and number an empty message
  // should report. The default matters beyond new messages, because it is also what readers get
  // when an undefined number arrives.
  const EnumDefaultCase cases[] = {
      {FileMetadata::default_instance(), "segment_creation_type", "UNKNOWN", 0},
      {SystemAttributes::AllocatedSizeRecord::default_instance(), "device_class", "HDD", 0},
      {FileErrorDetails::default_instance(), "error_code", "LOST", 0},
      {Segment::default_instance(), "effective_failure_domain_spread", "MACHINE", 0},
      {RemoteFileStub::MaterializerCommand::default_instance(), "fetch_order", "DONT_FETCH", 1},
      {DynamicFileMetadata::default_instance(), "local_file_state", "ONLINE", 1},
      {FileCopyStatus::default_instance(), "copy_status", "QUEUED", 0},
      {VolumeConnection::default_instance(), "connection_type", "ASYNC_REPLICATION_SOURCE", 1},
  };
  velmora::schema_tests::ExpectEnumDefaults(cases);

  // The retired copy status keeps number 1 but is listed last.
  EXPECT_TRUE(FileCopyStatus::CopyStatus_IsValid(1));
  // 4 is the last valid status, so 5 tests the upper edge and -1 the lower one.
  EXPECT_FALSE(FileCopyStatus::CopyStatus_IsValid(5));
  EXPECT_FALSE(FileCopyStatus::CopyStatus_IsValid(-1));
  // These three enums start at 1, so a 0 on the wire does not mean their first value. It is
  // undefined and is treated as in the next test.
  EXPECT_FALSE(VolumeConnection::Type_IsValid(0));
  EXPECT_FALSE(DynamicFileMetadata::FileState_IsValid(0));
  EXPECT_FALSE(RemoteFileStub::MaterializerCommand::FetchMode_IsValid(0));
}

TEST(MrcDataModelSchemaTest, EnumNumbersOnTheWire) {
  // Each row has the bytes read and the bytes written back. An undefined number leaves the enum
  // field unset and goes to the unknown fields, which follow the known ones. With 08 05 10 02, the
  // device class 5 is moved behind field 2, giving 10 02 08 05.
  const UndefinedEnumCase undefined[] = {
      {FileMetadata::default_instance(), "segment_creation_type",
       Bytes({0xA0, 0x01, 0x03, 0x98, 0x01, 0x05}), Bytes({0x98, 0x01, 0x05, 0xA0, 0x01, 0x03})},
      {SystemAttributes::AllocatedSizeRecord::default_instance(), "device_class",
       Bytes({0x08, 0x05, 0x10, 0x02}), Bytes({0x10, 0x02, 0x08, 0x05})},
      {FileErrorDetails::default_instance(), "error_code", Bytes({0x08, 0x02}),
       Bytes({0x08, 0x02})},
      {Segment::default_instance(), "effective_failure_domain_spread", Bytes({0x30, 0x07}),
       Bytes({0x30, 0x07})},
      {RemoteFileStub::MaterializerCommand::default_instance(), "fetch_order",
       Bytes({0x08, 0x00}), Bytes({0x08, 0x00})},
      {RemoteFileStub::MaterializerCommand::default_instance(), "fetch_order",
       Bytes({0x08, 0x03}), Bytes({0x08, 0x03})},
      {DynamicFileMetadata::default_instance(), "local_file_state",
       Bytes({0x38, 0x03, 0x10, 0x01}), Bytes({0x10, 0x01, 0x38, 0x03})},
      {DynamicFileMetadata::default_instance(), "local_file_state", Bytes({0x38, 0x00}),
       Bytes({0x38, 0x00})},
      {VolumeConnection::default_instance(), "connection_type", Bytes({0x10, 0x00, 0x08, 0x01}),
       Bytes({0x08, 0x01, 0x10, 0x00})},
      {FileCopyStatus::default_instance(), "copy_status", Bytes({0x10, 0x05}),
       Bytes({0x10, 0x05})},
      // -1 as a ten-byte varint is kept whole.
      {FileCopyStatus::default_instance(), "copy_status",
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  velmora::schema_tests::ExpectUndefinedEnumsKept(undefined);

  // The counterpart to the undefined numbers: values at or near the edge of each enum that must be
  // accepted as known.
  const ReadCase defined[] = {
      {"retired copy status", FileCopyStatus::default_instance(), Bytes({0x10, 0x01}),
       [](const Message& m) {
         // Records stored with the retired status 1 must still read as that status, so the value
         // cannot be removed from the enum.
         EXPECT_EQ(As<FileCopyStatus>(m).copy_status(), FileCopyStatus::OBSOLETE_RUNNING);
       },
       Bytes({0x10, 0x01})},
      {"highest failure domain", Segment::default_instance(), Bytes({0x30, 0x06}),
       [](const Message& m) {
         // 6 is accepted here while 7 is in the undefined table, so the two together fix the upper
         // end of this enum.
         EXPECT_EQ(As<Segment>(m).effective_failure_domain_spread(), velmora::pbrpc::db::POWER_2);
       },
       Bytes({0x30, 0x06})},
      {"fetch now", RemoteFileStub::MaterializerCommand::default_instance(), Bytes({0x08, 0x02}),
       [](const Message& m) {
         // 2 is the last fetch mode; its neighbours 0 and 3 bracket the valid range in the
         // undefined table.
         EXPECT_EQ(As<RemoteFileStub::MaterializerCommand>(m).fetch_order(),
                   RemoteFileStub::MaterializerCommand::FETCH_NOW_AND_REMOVE_STUB);
       },
       Bytes({0x08, 0x02})},
      {"majority inaccessible", FileErrorDetails::default_instance(), Bytes({0x08, 0x01}),
       [](const Message& m) {
         // The error codes end at 1, as the undefined table has 2 for the same field.
         EXPECT_EQ(As<FileErrorDetails>(m).error_code(), FileErrorDetails::MAJORITY_INACCESSIBLE);
       },
       Bytes({0x08, 0x01})},
  };
  velmora::schema_tests::ExpectRead(defined);
}

// Repeated scalars are written unpacked but read in both forms, mixed too.
TEST(MrcDataModelSchemaTest, RepeatedScalarsReadPackedOrNot) {
  // A packed list has the same field number with wire type 2: for field 18 the tag is 92 01,
  // followed by a byte count. In the mixed row, 7 is unpacked, 5 and 6 are packed and 8 is
  // unpacked again, and the output keeps that arrival order.
  const ReadCase cases[] = {
      {"overlay ids packed", FileMetadata::default_instance(),
       Bytes({0x92, 0x01, 0x03, 0x05, 0xAC, 0x02}),
       [](const Message& m) {
         const auto& ids = As<FileMetadata>(m).overlay_file_id();
         // The extra parentheses are needed because the comma inside the braces would otherwise
         // split the macro's arguments.
         EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.end()), (std::vector<int64_t>{5, 300}));
       },
       Bytes({0x90, 0x01, 0x05, 0x90, 0x01, 0xAC, 0x02})},
      {"parent ids packed", FileIdIndexEntry::default_instance(),
       Bytes({0x0A, 0x03, 0x05, 0xAC, 0x02}),
       [](const Message& m) { EXPECT_EQ(As<FileIdIndexEntry>(m).parent_id(1), 300); },
       Bytes({0x08, 0x05, 0x08, 0xAC, 0x02})},
      {"device ids packed", ReplicaSet::default_instance(), Bytes({0x12, 0x03, 0x05, 0xAC, 0x02}),
       [](const Message& m) { EXPECT_EQ(As<ReplicaSet>(m).device_id_size(), 2); },
       Bytes({0x10, 0x05, 0x10, 0xAC, 0x02})},
      {"device ids packed and unpacked mixed", ReplicaSet::default_instance(),
       Bytes({0x10, 0x07, 0x12, 0x02, 0x05, 0x06, 0x10, 0x08}),
       [](const Message& m) { EXPECT_EQ(As<ReplicaSet>(m).device_id_size(), 4); },
       Bytes({0x10, 0x07, 0x10, 0x05, 0x10, 0x06, 0x10, 0x08})},
  };
  velmora::schema_tests::ExpectRead(cases);
}

// Reserved and other undefined numbers and known numbers with another wire
// type are kept and written back after the known fields; any nonzero varint
// reads as true; malformed input is refused.
TEST(MrcDataModelSchemaTest, OtherInputKeptOrRefused) {
  // A row with nullptr has no accessor to check, so its bytes alone are compared. Unknown fields
  // keep their arrival order and are not sorted: in Usage, 9 comes before 5 in the input and again
  // in the output. The bool row is the exception to byte equality, as 2 is read as true and
  // written as 1.
  const ReadCase kept[] = {
      {"reserved 3", DirectoryTreeIndexEntry::default_instance(), Bytes({0x18, 0x01, 0x28, 0x05}),
       [](const Message& m) {
         // The reserved field came first in the input, and the parser must go on past it to reach
         // field 5.
         EXPECT_EQ(As<DirectoryTreeIndexEntry>(m).deleted_by_rpc_request_id(), 5);
       },
       Bytes({0x28, 0x05, 0x18, 0x01})},
      {"reserved 4", FileIdIndexEntry::default_instance(), Bytes({0x20, 0x01}), nullptr,
       Bytes({0x20, 0x01})},
      {"reserved 5 and 9", Usage::default_instance(), Bytes({0x48, 0x09, 0x28, 0x05, 0x08, 0x01}),
       nullptr, Bytes({0x08, 0x01, 0x48, 0x09, 0x28, 0x05})},
      {"reserved 3", ReplicaSet::default_instance(), Bytes({0x18, 0x01, 0x08, 0x02}), nullptr,
       Bytes({0x08, 0x02, 0x18, 0x01})},
      {"reserved 3", DynamicFileMetadata::default_instance(), Bytes({0x18, 0x01, 0x38, 0x02}),
       nullptr, Bytes({0x38, 0x02, 0x18, 0x01})},
      {"reserved 1 and 2", RemoteFileStub::OBSOLETE_VelmoraLocation::default_instance(),
       Bytes({0x08, 0x01, 0x12, 0x00, 0x18, 0x03}), nullptr,
       Bytes({0x18, 0x03, 0x08, 0x01, 0x12, 0x00})},
      {"int64 field sent length-delimited", PosixAttributes::default_instance(),
       Bytes({0x0A, 0x01, 0x00}),
       [](const Message& m) { EXPECT_FALSE(As<PosixAttributes>(m).has_id()); },
       Bytes({0x0A, 0x01, 0x00})},
      {"bool from 2", FileErrorDetailsIndexValue::default_instance(), Bytes({0xB8, 0x3E, 0x02}),
       [](const Message& m) { EXPECT_TRUE(As<FileErrorDetailsIndexValue>(m).dummy_field()); },
       Bytes({0xB8, 0x3E, 0x01})},
      {"retired flag", DynamicFileMetadata::default_instance(), Bytes({0x20, 0x01}),
       [](const Message& m) {
         EXPECT_TRUE(As<DynamicFileMetadata>(m).obsolete_repaired_from_minority());
       },
       Bytes({0x20, 0x01})},
      {"an empty stripe element", Segment::default_instance(), Bytes({0x1A, 0x00}),
       [](const Message& m) { EXPECT_EQ(As<Segment>(m).stripe_size(), 1); }, Bytes({0x1A, 0x00})},
  };
  // The length-delimited row shows the other way into the unknown fields: the number is declared,
  // but a single int64 cannot be read from that wire type, so has_id() stays false.
  velmora::schema_tests::ExpectRead(kept);

  // These inputs are broken as encoding, not merely unknown. 0C closes a group that was not
  // opened, 08 80 promises another byte that is not there, and the overlong varint has eleven
  // bytes where ten is the limit. In the last row the inner length 5 does not fit into the 2 bytes
  // its enclosing record has.
  const RefusedCase refused[] = {
      {"field number 0", FileMetadata::default_instance(), Bytes({0x00, 0x01})},
      {"end-group tag closing nothing", VolumeConnection::default_instance(), Bytes({0x0C})},
      {"truncated varint", Usage::default_instance(), Bytes({0x08, 0x80})},
      {"overlong varint", Usage::default_instance(),
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"length past the end", FileIdIndexEntry::default_instance(), Bytes({0x12, 0x05, 'a'})},
      {"length past the enclosing record", DynamicFileMetadata::default_instance(),
       Bytes({0x0A, 0x02, 0x0A, 0x05, 0x08, 0x01})},
  };
  velmora::schema_tests::ExpectRefused(refused);
}

#pragma GCC diagnostic pop

// Strings are carried as bytes: a string that is not UTF-8 is logged as an
// error, and neither fails the parse nor is changed.  Bytes fields are not
// looked at.
TEST(MrcDataModelSchemaTest, StringsThatAreNotUtf8AreCarried) {
  // The last column is the number of log complaints expected. FF and C0 cannot occur in UTF-8, and
  // C3 must be followed by a continuation byte, which 28 is not. File names and link targets are
  // bytes fields, so their count is 0.
  const NotUtf8Case cases[] = {
      {PosixAttributes::default_instance(), "owner", Bytes({0x12, 0x02, 0xFF, 0xFE}),
       kUtf8Complaints},
      {FileErrorDetails::default_instance(), "details", Bytes({0x12, 0x01, 0xC0}), kUtf8Complaints},
      {AsyncReplicationSource::default_instance(), "remote_registry_target",
       Bytes({0x1A, 0x01, 0xFF}), kUtf8Complaints},
      {RemoteFileStub::default_instance(), "external_file_handle", Bytes({0x1A, 0x02, 0xC3, 0x28}),
       kUtf8Complaints},
      {FileIdIndexEntry::default_instance(), "file_name", Bytes({0x12, 0x02, 0xFF, 0xFE}), 0},
      {PosixAttributes::default_instance(), "symlink_target", Bytes({0x52, 0x01, 0xFF}), 0},
  };
  velmora::schema_tests::ExpectNotUtf8Carried(cases);
}

// xattrs elements require their name: a record that holds a nameless one, or
// an index entry whose metadata does, is not initialised, and only the
// partial parse accepts its bytes.
TEST(MrcDataModelSchemaTest, NamelessExtendedAttributeLeavesRecordUninitialised) {
  struct Case {
    // The prototypes are default instances, which outlive the table, so holding a reference is
    // enough.
    const Message& prototype;
    std::string nameless;
    std::string named;
    const char* missing;
  };
  // In each row the nameless and named bytes differ by the added name and the lengths that grow
  // with it. The missing path is written as protobuf reports it, with the element's index, and
  // gets a metadata. prefix when the attribute lies inside an index entry.
  const Case cases[] = {
      {FileMetadata::default_instance(), Bytes({0x1A, 0x03, 0x12, 0x01, 'v'}),
       Bytes({0x1A, 0x06, 0x0A, 0x01, 'n', 0x12, 0x01, 'v'}), "xattrs[0].name"},
      {DirectoryTreeIndexEntry::default_instance(), Bytes({0x0A, 0x02, 0x1A, 0x00}),
       Bytes({0x0A, 0x05, 0x1A, 0x03, 0x0A, 0x01, 'n'}), "metadata.xattrs[0].name"},
      {FileIdIndexEntry::default_instance(), Bytes({0x1A, 0x02, 0x1A, 0x00}),
       Bytes({0x1A, 0x05, 0x1A, 0x03, 0x0A, 0x01, 'n'}), "metadata.xattrs[0].name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->full_name());
    std::unique_ptr<Message> message(c.prototype.New());
    // An empty record is complete: the requirement belongs to the list's elements, and there are
    // none yet.
    EXPECT_TRUE(message->IsInitialized());
    {
      // The block limits the capture's lifetime to the one parse that is expected to fail.
      ScopedLogCapture capture;
      EXPECT_FALSE(message->ParseFromString(c.nameless));
      // The refusal is logged with the path of the missing field. Counting exactly one match shows
      // that the parse failed for this reason and not because of malformed bytes.
      EXPECT_EQ(capture.Count("because it is missing required fields: " + std::string(c.missing)),
                1);
    }
    // The same message object is used again. A parse clears its target first, so nothing from the
    // refused attempt remains.
    ASSERT_TRUE(message->ParsePartialFromString(c.nameless));
    EXPECT_FALSE(message->IsInitialized());
    // The error string joins the missing paths with commas, so equality also proves that nothing
    // else is missing.
    EXPECT_EQ(message->InitializationErrorString(), c.missing);
    std::string written;
    // The partial form skips the required-field check, so the incomplete record can be written,
    // and its bytes must equal the input.
    ASSERT_TRUE(message->SerializePartialToString(&written));
    EXPECT_EQ(Hex(written), Hex(c.nameless));

    // A full parse succeeds on the same object once the name is there, since the nameless element
    // was cleared away.
    ASSERT_TRUE(message->ParseFromString(c.named));
    EXPECT_TRUE(message->IsInitialized());
  }

  // Built by hand, the same.
  FileIdIndexEntry entry;
  entry.add_parent_id(1);
  EXPECT_TRUE(entry.IsInitialized());
  // The entry itself is unchanged apart from this element two levels down, and that is enough to
  // make it incomplete.
  entry.mutable_metadata()->add_xattrs()->set_value("v");
  EXPECT_FALSE(entry.IsInitialized());
  // Naming the existing element in place completes the entry; no new element is added.
  entry.mutable_metadata()->mutable_xattrs(0)->set_name("user.n");
  EXPECT_TRUE(entry.IsInitialized());
}

// Covers the merge rules the records depend on: single values are replaced, submessages are merged
// field by field, and lists are appended.
TEST(MrcDataModelSchemaTest, MergingAndCopying) {
  FileMetadata metadata;
  metadata.mutable_storage_layout()->set_replication_factor(3);
  metadata.add_overlay_file_id(1);
  FileMetadata more;
  // The source has a storage layout with an empty distribution and no replication factor, so the
  // merge must add the one and leave the other at 3.
  more.mutable_storage_layout()->mutable_distribution();
  more.add_overlay_file_id(2);
  metadata.MergeFrom(more);
  EXPECT_EQ(metadata.storage_layout().replication_factor(), 3);
  EXPECT_TRUE(metadata.storage_layout().has_distribution());
  // The layout now has both parts, 12 00 and 18 03, in four bytes. The overlay ids are the
  // target's 1 followed by the source's 2.
  EXPECT_EQ(Hex(Serialized(metadata)),
            Hex(Bytes({0x22, 0x04, 0x12, 0x00, 0x18, 0x03, 0x90, 0x01, 0x01, 0x90, 0x01, 0x02})));

  FileLayout layout;
  layout.add_segment()->set_start_offset(2);  // b
  FileLayout other;
  other.add_segment()->set_start_offset(1);  // a
  layout.MergeFrom(other);
  // Segments are appended, target first, and neither sorted by offset nor matched by position: the
  // segment at 2 stays ahead of the one at 1.
  EXPECT_EQ(Hex(Serialized(layout)), Hex(Bytes({0x0A, 0x02, 0x08, 0x02, 0x0A, 0x02, 0x08, 0x01})));

  ReplicaSet replicas;
  replicas.add_device_id(1);
  ReplicaSet more_replicas;
  more_replicas.add_device_id(2);
  replicas.MergeFrom(more_replicas);
  // Lists of plain numbers follow the same rule, with the target's device before the source's.
  EXPECT_EQ(Hex(Serialized(replicas)), Hex(Bytes({0x10, 0x01, 0x10, 0x02})));

  DynamicFileMetadata state;
  state.mutable_file_layout()->add_segment();
  state.mutable_file_layout()->add_segment();
  DynamicFileMetadata newer;
  // The newer layout has a version but no segments. An empty list in the source does not erase the
  // target's, so both segments remain beside version 5. Replacing a layout therefore takes a copy,
  // not a merge.
  newer.mutable_file_layout()->set_version(5);
  state.MergeFrom(newer);
  EXPECT_EQ(Hex(Serialized(state)),
            Hex(Bytes({0x0A, 0x06, 0x0A, 0x00, 0x0A, 0x00, 0x10, 0x05})));

  VolumeConnection connection;
  connection.mutable_async_replication_source()->add_remote_registry_target("a");
  connection.mutable_async_replication_destination()->mutable_acknowledged_lsn()->set_epoch_no(1);
  connection.mutable_async_replication_destination()->mutable_acknowledged_lsn()->set_sequence_no(
      9);
  VolumeConnection update;
  update.mutable_async_replication_source()->add_remote_registry_target("b");
  update.mutable_async_replication_destination()->mutable_acknowledged_lsn()->set_epoch_no(2);
  // MergeFromString adds to the message, whereas ParseFromString would first clear the fields set
  // just above. The tag 78 is 15 << 3.
  ASSERT_TRUE(update.MergeFromString(Bytes({0x78, 0x01})));  // an undefined field 15
  connection.MergeFrom(update);
  // The update has an epoch but no sequence number, so the merged position pairs the new epoch 2
  // with the old sequence 9.
  EXPECT_EQ(connection.async_replication_destination().acknowledged_lsn().epoch_no(), 2);
  EXPECT_EQ(connection.async_replication_destination().acknowledged_lsn().sequence_no(), 9);
  // The destination (5) comes before the source (6), whose targets are now "a" and "b". The
  // undefined field 15 came along from the update and closes the output.
  EXPECT_EQ(Hex(Serialized(connection)),
            Hex(Bytes({0x2A, 0x06, 0x22, 0x04, 0x08, 0x02, 0x10, 0x09, 0x32, 0x06, 0x1A, 0x01,
                       'a', 0x1A, 0x01, 'b', 0x78, 0x01})));

  // Copying clears first; copying onto itself changes nothing; clearing
  // drops the undefined fields too.
  VolumeConnection copy;
  // The connection has no identifier, so this 4 must disappear in the copy. Had CopyFrom merged
  // instead, 08 04 would stand at the front.
  copy.set_identifier(4);
  copy.CopyFrom(connection);
  copy.CopyFrom(copy);
  EXPECT_EQ(Hex(Serialized(copy)), Hex(Serialized(connection)));
  copy.Clear();
  EXPECT_EQ(Serialized(copy), "");
  // After Clear the type reads as its default, number 1, although no byte is written for it.
  EXPECT_EQ(copy.connection_type(), VolumeConnection::ASYNC_REPLICATION_SOURCE);
}

}  // namespace
}  // namespace corvalstorage::mrc::db
