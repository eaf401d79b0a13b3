// The volume registry's records: number order on the wire, unpacked repeated
// numbers, the replication state's enum, reserved and unused numbers kept,
// and the name mapping of the client's volume list.

#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/DIRVOLUMES.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::dir {
namespace {

using google::protobuf::Message;
using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;

// Set in declaration order, written in number order: 1 to 5, then 8 to 21
// (6 and 7 are reserved).  The deprecated replication state still travels.
TEST(VolumeRecordsSchemaTest, RegisteredVolumeWritesFieldsInNumberOrder) {
  // Numeric fields numbered 9 and above get their own field number as value, for example 15 as
  // 0x0F behind tag 0x78, so a mix-up between two of them shows in the bytes.
  RegisteredVolume volume;
  volume.set_uuid("u");
  volume.set_name("n");
  volume.add_replica_device_ids(1);
  volume.set_preferred_primary_replica_id(15);
  volume.set_replica_set_version(20);
  volume.mutable_dynamic_info()->set_bytes_used(1);
  volume.set_deleted(true);
  volume.set_erasure_request_timestamp_ms(16);
  volume.set_tenant_domain("t");
  volume.set_last_finished_scrub_ms(9);
  volume.set_last_successful_scrub_ms(21);
  volume.add_bucket_name("b");
  volume.set_exclusive_volume_bucket(true);
  volume.set_tenant_default(true);
  volume.set_high_load_volume(true);
  volume.mutable_async_replication_source()->set_remote_volume_uuid("r");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The setter is deprecated, hence the warning is silenced around this one call. The state
  // becomes 0x28 0x03 inside field 14: field 5 with FINISHED as 3.
  volume.mutable_async_replication_state()->set_preprocessing_state(
      AsyncReplicationState::FINISHED);
#pragma GCC diagnostic pop
  volume.set_last_access_timestamp_s(17);
  volume.set_creation_timestamp_ms(18);

  // Up to field 15 the tag fits in one byte (15 * 8 = 0x78). From 16 on it takes two: 16 * 8 = 128
  // is written as 0x80 0x01.
  const std::string wire = Bytes({0x0A, 0x01, 'u',              // 1 uuid
                                  0x12, 0x01, 'n',              // 2 name
                                  0x18, 0x01,                   // 3 replica_device_ids
                                  0x22, 0x02, 0x08, 0x01,       // 4 dynamic_info
                                  0x28, 0x01,                   // 5 deleted
                                  0x42, 0x01, 't',              // 8 tenant_domain
                                  0x48, 0x09,                   // 9 last_finished_scrub_ms
                                  0x52, 0x01, 'b',              // 10 bucket_name
                                  0x58, 0x01,                   // 11 exclusive_volume_bucket
                                  0x60, 0x01,                   // 12 tenant_default
                                  0x6A, 0x03, 0x12, 0x01, 'r',  // 13 async_replication_source
                                  0x72, 0x02, 0x28, 0x03,       // 14 async_replication_state
                                  0x78, 0x0F,                   // 15 preferred_primary_replica_id
                                  0x80, 0x01, 0x10,             // 16 erasure_request_timestamp_ms
                                  0x88, 0x01, 0x11,             // 17 last_access_timestamp_s
                                  0x90, 0x01, 0x12,             // 18 creation_timestamp_ms
                                  0x98, 0x01, 0x01,             // 19 high_load_volume
                                  0xA0, 0x01, 0x14,             // 20 replica_set_version
                                  0xA8, 0x01, 0x15});           // 21 last_successful_scrub_ms
  EXPECT_EQ(Hex(Serialized(volume)), Hex(wire));

  RegisteredVolume read;
  ASSERT_TRUE(read.ParseFromString(wire));
  // Unknown fields would be written back as well, so equal bytes alone do not prove that the
  // numbers are declared. This check does so for the top level; it does not look into nested
  // messages.
  EXPECT_TRUE(read.GetReflection()->GetUnknownFields(read).empty());
  EXPECT_EQ(read.replica_set_version(), 20);
  EXPECT_EQ(read.last_successful_scrub_ms(), 21);
  EXPECT_TRUE(read.high_load_volume());
  EXPECT_EQ(read.async_replication_source().remote_volume_uuid(), "r");
  EXPECT_EQ(Hex(Serialized(read)), Hex(wire));
}

// Covers the smaller records that are nested in others or sent on their own. The setters are again
// called out of number order where there are several fields to mix.
TEST(VolumeRecordsSchemaTest, NestedRecordsWireAndAnyInputOrder) {
  DynamicVolumeInfo info;
  info.set_file_with_error_count(11);
  info.set_allocated_bytes_used(8);
  info.mutable_async_replication_progress()->set_files_in_progress(1);
  info.mutable_async_replication_progress()->set_in_sync_up_to_timestamp_s(2);
  info.mutable_async_replication_progress()->set_connected(true);
  info.set_logical_bytes_used(6);
  info.set_total_database_log_size(10);
  // 6, 7 (the progress), 8, 10, 11.
  const std::string info_wire = Bytes({0x30, 0x06, 0x3A, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x01,
                                       0x40, 0x08, 0x50, 0x0A, 0x58, 0x0B});
  EXPECT_EQ(Hex(Serialized(info)), Hex(info_wire));

  // The location is set before the volume uuid but has the higher number, so it is written last.
  // The two targets keep the order in which they were added.
  AsyncReplicationSource source;
  source.add_remote_registry_target("a");
  source.add_remote_registry_target("b");
  source.set_external_storage_location_uuid("e");
  source.set_remote_volume_uuid("v");
  const std::string source_wire =
      Bytes({0x0A, 0x01, 'a', 0x0A, 0x01, 'b', 0x12, 0x01, 'v', 0x1A, 0x01, 'e'});
  EXPECT_EQ(Hex(Serialized(source)), Hex(source_wire));

  // Read back from the reverse order, the result is written in number order.
  AsyncReplicationSource reversed;
  // Number order applies between fields; within the repeated field 1 the order of arrival counts,
  // so "a" stays ahead of "b".
  ASSERT_TRUE(reversed.ParseFromString(
      Bytes({0x1A, 0x01, 'e', 0x12, 0x01, 'v', 0x0A, 0x01, 'a', 0x0A, 0x01, 'b'})));
  EXPECT_EQ(Hex(Serialized(reversed)), Hex(source_wire));

  // 300 needs two varint bytes: 0xAC carries the low seven bits (44) and 0x02 adds 2 * 128.
  AsyncReplicationState::LogSequenceNumber lsn;
  lsn.set_epoch_no(2);
  lsn.set_sequence_no(300);
  EXPECT_EQ(Hex(Serialized(lsn)), Hex(Bytes({0x08, 0x02, 0x10, 0xAC, 0x02})));

  VolumeMetadata metadata;
  metadata.set_domain("d");
  EXPECT_EQ(Hex(Serialized(metadata)), Hex(Bytes({0x0A, 0x01, 'd'})));

  VolumeMappingInfo mapping_info;
  mapping_info.set_uuid("u");
  mapping_info.set_name("n");
  mapping_info.set_tenantid("t");
  EXPECT_EQ(Hex(Serialized(mapping_info)),
            Hex(Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x1A, 0x01, 't'})));
}

// Repeated int64 fields are written one tag per element; the packed form is
// read too, and its values are appended to those already read.
TEST(VolumeRecordsSchemaTest, RepeatedNumbersUnpackedOnOutputBothFormsOnInput) {
  struct Case {
    // Refers to the generated type's default instance, which lives as long as the program; the
    // loop creates its own messages from it and leaves it unchanged.
    const Message& prototype;
    const char* field;
    // Held in one byte, which is enough for field numbers up to 15; a field from 16 on would need
    // a wider type here.
    uint8_t tag;
    // Same field number with wire type 2 in place of 0, so it is the plain tag plus 2: field 3
    // gives 24 and 26.
    uint8_t packed_tag;
  };
  const Case cases[] = {
      {RegisteredVolume::default_instance(), "replica_device_ids", 24, 26},
      {DynamicVolumeInfo::default_instance(), "device_spread", 32, 34},
      {GetVolumesRequest::default_instance(), "only_with_replicas_on_device_id", 24, 26},
      {UpdateReplicaSetRequest::default_instance(), "metadata_device_id", 24, 26},
      {CheckVolumeReplicasRequest::default_instance(), "metadata_devices", 8, 10},
      {CreateVolumeRequest::default_instance(), "replica_set", 0x18, 0x1A},
      {CreateVolumeResponse::default_instance(), "replica_set", 0x10, 0x12},
      {DeleteVolumeResponse::default_instance(), "OBSOLETE_replica_set", 0x08, 0x0A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name() + "." + c.field);
    // New() returns an empty message of the prototype's type, owned by the caller, so the smart
    // pointer takes it over.
    std::unique_ptr<Message> message(c.prototype.New());
    const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
    // The lookup goes by name at run time, so a renamed field yields null here and must stop the
    // test before reflection uses it.
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    // AddInt64 needs a repeated int64 field; a row naming a field of another type would abort the
    // program rather than fail one check.
    reflection->AddInt64(message.get(), field, 5);
    reflection->AddInt64(message.get(), field, 7);
    EXPECT_EQ(Hex(Serialized(*message)), Hex(Bytes({c.tag, 0x05, c.tag, 0x07})));

    // One element, then a packed run of 300 and -1 (ten bytes), then one more.
    const std::string input =
        Bytes({c.tag, 0x01, c.packed_tag, 0x0C, 0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
               0xFF, 0xFF, 0xFF, 0x01, c.tag, 0x09});
    message->Clear();
    ASSERT_TRUE(message->ParseFromString(input));
    // 1 plain element, 2 from the packed run and 1 plain element make 4. A wrong size must stop
    // the test, as the reads below index up to 3.
    ASSERT_EQ(reflection->FieldSize(*message, field), 4);
    EXPECT_EQ(reflection->GetRepeatedInt64(*message, field, 0), 1);
    EXPECT_EQ(reflection->GetRepeatedInt64(*message, field, 1), 300);
    // A negative int64 is written as its 64-bit two's complement, seven bits to a byte, hence nine
    // 0xFF and a final 0x01. The run's length 0x0C is these ten bytes plus two for 300.
    EXPECT_EQ(reflection->GetRepeatedInt64(*message, field, 2), -1);
    EXPECT_EQ(reflection->GetRepeatedInt64(*message, field, 3), 9);
    EXPECT_TRUE(reflection->GetUnknownFields(*message).empty());
    // The packed run is not remembered: its two values come out with a tag of their own, like the
    // others.
    EXPECT_EQ(Hex(Serialized(*message)),
              Hex(Bytes({c.tag, 0x01, c.tag, 0xAC, 0x02, c.tag, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0x01, c.tag, 0x09})));
  }
}

// The one explicit default of the file: NONE, which is also 0.  Values 0 to
// 3 are stored; any other number stays with the unknown fields under 5.
TEST(VolumeRecordsSchemaTest, PreprocessingState) {
  AsyncReplicationState state;
  EXPECT_FALSE(state.has_preprocessing_state());
  EXPECT_EQ(state.preprocessing_state(), AsyncReplicationState::NONE);
  EXPECT_EQ(Serialized(state), "");

  // Parsing clears the message first, so one object serves all four rounds. Number 0 matters most:
  // sent explicitly it sets the field, although the value equals the default of an unset one.
  for (int number = 0; number <= 3; ++number) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(state.ParseFromString(Bytes({0x28, static_cast<uint8_t>(number)})));
    EXPECT_TRUE(state.has_preprocessing_state());
    EXPECT_EQ(state.preprocessing_state(), number);
  }

  const std::string minus_one = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // The values are the first number past the declared range, the largest one-byte varint (127),
  // the smallest two-byte one (128) and -1 in its ten-byte form.
  for (const std::string& value : {Bytes({0x04}), Bytes({0x7F}), Bytes({0x80, 0x01}), minus_one}) {
    SCOPED_TRACE(Hex(value));
    AsyncReplicationState read;
    // The known field 4 follows the undeclared number, which shows that parsing goes on after it.
    ASSERT_TRUE(read.ParseFromString(Bytes({0x28}) + value + Bytes({0x20, 0x02})));
    EXPECT_FALSE(read.has_preprocessing_state());
    EXPECT_EQ(read.preprocessing_state(), AsyncReplicationState::NONE);
    // Exactly one entry: the enum went to the unknown fields and field 4 did not. The count must
    // hold before entry 0 is read.
    ASSERT_EQ(read.GetReflection()->GetUnknownFields(read).field_count(), 1);
    EXPECT_EQ(read.GetReflection()->GetUnknownFields(read).field(0).number(), 5);
    // Known field 4 now comes first, and the undeclared value follows with its bytes unchanged.
    EXPECT_EQ(Hex(Serialized(read)), Hex(Bytes({0x20, 0x02, 0x28}) + value));
  }

  // The deprecated fields are still read and written.
  const std::string all = Bytes({0x1A, 0x04, 0x08, 0x01, 0x10, 0x02, 0x20, 0x03, 0x28, 0x02});
  ASSERT_TRUE(state.ParseFromString(all));
  EXPECT_EQ(state.preprocessing_state(), AsyncReplicationState::METADATA_PROCESSED);
  EXPECT_TRUE(state.GetReflection()->GetUnknownFields(state).empty());
  EXPECT_EQ(Hex(Serialized(state)), Hex(all));
}

// Reserved and unused numbers are not refused: they are kept as unknown
// fields and written back after the known ones, in the order received.
TEST(VolumeRecordsSchemaTest, ReservedAndUnusedNumbersAreKept) {
  struct Case {
    const char* what;
    const Message& prototype;
    std::string input;
    std::string output;
  };
  // The last row shows that unknown fields are not sorted: 4 arrives before 3 and is written
  // before 3, while the known fields 1 and 2 move to the front in number order.
  const Case cases[] = {
      {"RegisteredVolume 6 and 7", RegisteredVolume::default_instance(),
       Bytes({0x30, 0x01, 0x0A, 0x01, 'u', 0x3A, 0x01, 'x'}),
       Bytes({0x0A, 0x01, 'u', 0x30, 0x01, 0x3A, 0x01, 'x'})},
      {"VolumeMappingInfo 4", VolumeMappingInfo::default_instance(),
       Bytes({0x22, 0x01, 'x', 0x1A, 0x01, 't'}), Bytes({0x1A, 0x01, 't', 0x22, 0x01, 'x'})},
      {"AsyncReplicationState 1 and 2", AsyncReplicationState::default_instance(),
       Bytes({0x08, 0x05, 0x12, 0x00, 0x28, 0x01}), Bytes({0x28, 0x01, 0x08, 0x05, 0x12, 0x00})},
      {"StreamVolumeInfoResponse 2", StreamVolumeInfoResponse::default_instance(),
       Bytes({0x12, 0x02, 0x0A, 0x00, 0x0A, 0x00}), Bytes({0x0A, 0x00, 0x12, 0x02, 0x0A, 0x00})},
      {"ConfigureVolumeRequest 3 and 4", ConfigureVolumeRequest::default_instance(),
       Bytes({0x22, 0x00, 0x18, 0x01, 0x12, 0x00, 0x0A, 0x01, 'v'}),
       Bytes({0x0A, 0x01, 'v', 0x12, 0x00, 0x22, 0x00, 0x18, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.input));
    // In the first row the expected bytes are also in plain number order, so they would match if 6
    // and 7 were declared. This check tells the two situations apart.
    EXPECT_FALSE(message->GetReflection()->GetUnknownFields(*message).empty());
    EXPECT_EQ(Hex(Serialized(*message)), Hex(c.output));
    std::unique_ptr<Message> copy(c.prototype.New());
    // Copying must carry the unknown fields along too, or a record passed on as a copy would lose
    // them.
    copy->CopyFrom(*message);
    EXPECT_EQ(Hex(Serialized(*copy)), Hex(c.output));
  }
}

TEST(VolumeRecordsSchemaTest, VolumeNameMapping) {
  VolumeNameMapping empty;
  EXPECT_EQ(Serialized(empty), "");
  // Zero bytes are a valid message: parsing would fail if the type had a required field.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_deleted());
  EXPECT_FALSE(empty.deleted());
  EXPECT_FALSE(empty.has_tenant_name());

  VolumeNameMapping mapping;
  mapping.set_uuid("u");
  mapping.set_name("a/b");
  mapping.set_tenant_id("i");
  mapping.set_tenant_name("t");
  mapping.set_deleted(true);
  const std::string wire = Bytes({0x0A, 0x01, 'u', 0x12, 0x03, 'a', '/', 'b', 0x1A, 0x01, 'i',
                                  0x22, 0x01, 't', 0x28, 0x01});
  EXPECT_EQ(Hex(Serialized(mapping)), Hex(wire));

  // A list of mappings, as getVolumeList answers, keeps its order and
  // duplicates: which one wins is the volume list's decision, not the wire's.
  GetVolumeListResponse list;
  // The first entry has an empty name (0x12 0x00), the second has no name at all, and the third
  // repeats uuid "x" with the deleted flag set.
  ASSERT_TRUE(list.ParseFromString(Bytes({0x0A, 0x05, 0x0A, 0x01, 'x', 0x12, 0x00,  //
                                          0x0A, 0x03, 0x0A, 0x01, 'y',              //
                                          0x0A, 0x05, 0x0A, 0x01, 'x', 0x28, 0x01})));
  ASSERT_EQ(list.volume_size(), 3);
  EXPECT_EQ(list.volume(0).uuid(), "x");
  // An empty name that was sent counts as present, unlike the missing one of the second entry.
  EXPECT_TRUE(list.volume(0).has_name());
  EXPECT_EQ(list.volume(1).uuid(), "y");
  EXPECT_FALSE(list.volume(1).has_name());
  EXPECT_TRUE(list.volume(2).deleted());

  StreamVolumeMappingsResponse update;
  *update.add_volume_name_mapping() = mapping;
  // Setting false explicitly puts 0x10 0x00 on the wire, so a reader can tell it from a flag that
  // was never set.
  update.set_full_update(false);
  // The length 0x10 is the 16 bytes of the mapping above: 3 + 5 + 3 + 3 + 2. Its bytes are
  // embedded unchanged behind the tag.
  EXPECT_EQ(Hex(Serialized(update)), Hex(Bytes({0x0A, 0x10}) + wire + Bytes({0x10, 0x00})));
}

}  // namespace
}  // namespace velmora::dir
