// Requests and responses of the volume registry: wire forms, presence of
// booleans, field-less messages, merging, and the placement check's enums.

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/DIRVOLUMES.pb.h"
#include "rpc/message_printer.h"
#include "tests/support/log_capture.h"
#include "tests/support/wire_bytes.h"

namespace velmora::dir {
namespace {

using google::protobuf::Message;
using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;

// Each case fills a message through its setters, serializes it and compares the bytes with a
// sequence written out by hand. In those sequences a tag byte is the field number times eight plus
// the wire type, so 0x0A is field 1 with a length and 0x10 is field 2 as a varint.
TEST(VolumeRequestsSchemaTest, RequestsAndResponsesWire) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing, so each one has to
    // build its message from scratch.
    std::string (*build)();
    std::string wire;
  };
  // The checks after the loop use cases[0] and cases[1] by position, so the first two entries must
  // stay where they are.
  const Case cases[] = {
      // Field 2 is declared first but written second.
      {"ResolveVolumeNameResponse",
       [] {
         ResolveVolumeNameResponse response;
         response.set_volume_uuid("v");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
         response.add_obsolete_volume()->set_uuid("u");
#pragma GCC diagnostic pop
         return Serialized(response);
       },
       Bytes({0x0A, 0x03, 0x0A, 0x01, 'u', 0x12, 0x01, 'v'})},
      // A negative count is a ten-byte varint: eleven bytes in all.
      {"GetVolumeCountResponse",
       [] {
         GetVolumeCountResponse response;
         // As a 64-bit two's complement number -2 has all bits set but the lowest. Nine groups of
         // seven bits give 0xFE and eight times 0xFF, and the remaining top bit gives 0x01.
         response.set_volume_count(-2);
         return Serialized(response);
       },
       Bytes({0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"StatVolumeRequest",
       [] {
         StatVolumeRequest request;
         request.add_volume_uuid("a");
         // Each repeated string gets its own tag and length, in the order it was added.
         request.add_volume_uuid("b");
         return Serialized(request);
       },
       Bytes({0x0A, 0x01, 'a', 0x0A, 0x01, 'b'})},
      {"StatVolumeResponse",
       [] {
         StatVolumeResponse response;
         // The record's length 0x0F counts its six fields: 3 + 2 + 2 + 3 + 3 + 2 = 15 bytes. 4096
         // takes two varint bytes, 0x80 0x20, and 255 takes 0xFF 0x01. The 0x10 after the record
         // is field 2 of the response again, with 1000 as 0xE8 0x07.
         StatVolumeResponse::StatRecord* record = response.add_stat_record();
         record->set_bsize(4096);
         record->set_bavail(1);
         record->set_blocks(2);
         record->set_fsid("f");
         record->set_namemax(255);
         record->set_inodes(15);
         response.set_logical_available_bytes(1000);
         return Serialized(response);
       },
       Bytes({0x0A, 0x0F, 0x08, 0x80, 0x20, 0x10, 0x01, 0x18, 0x02, 0x22, 0x01, 'f', 0x28, 0xFF,
              0x01, 0x30, 0x0F, 0x10, 0xE8, 0x07})},
      {"GetVolumesRequest",
       [] {
         GetVolumesRequest request;
         request.add_uuid("u");
         request.set_obsolete_include_deleted(true);
         // The tag 0x18 shows an unpacked varint; a packed field 3 would begin with 0x1A and a
         // length.
         request.add_only_with_replicas_on_device_id(3);
         request.set_tenant_domain("t");
         return Serialized(request);
       },
       Bytes({0x0A, 0x01, 'u', 0x10, 0x01, 0x18, 0x03, 0x22, 0x01, 't'})},
      {"GetVolumeMappingInfosRequest",
       [] {
         GetVolumeMappingInfosRequest request;
         // The tenant domain is field 3 here but field 4 in GetVolumesRequest and field 1 in
         // GetVolumeListRequest, so a tag cannot be carried over from one message to another by
         // field name.
         request.set_tenant_domain("t");
         request.set_include_mirrored(true);
         return Serialized(request);
       },
       Bytes({0x1A, 0x01, 't', 0x20, 0x01})},
      {"GetVolumeListRequest, GetVolumeTenantRequest, StreamVolumeMappingsRequest",
       [] {
         GetVolumeListRequest list;
         list.set_tenant_domain("t");
         GetVolumeTenantRequest tenant;
         tenant.set_volume_uuid("v");
         StreamVolumeMappingsRequest stream;
         stream.set_stream_id("volumeList##c#7");
         // The three messages are serialized on their own and only joined for the comparison, so
         // each part starts again at 0x0A. The last length, 0x0F, is the 15 characters of the
         // stream id.
         return Serialized(list) + Serialized(tenant) + Serialized(stream);
       },
       Bytes({0x0A, 0x01, 't', 0x0A, 0x01, 'v', 0x0A, 0x0F, 'v', 'o', 'l', 'u', 'm', 'e', 'L', 'i',
              's', 't', '#', '#', 'c', '#', '7'})},
      {"CreateVolumeRequest",
       [] {
         CreateVolumeRequest request;
         request.set_uuid("u");
         request.set_name("n");
         // Two elements make the unpacked form visible: 0x18 0x05 0x18 0x07, where packing would
         // give 0x1A 0x02 0x05 0x07.
         request.add_replica_set(5);
         request.add_replica_set(7);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
         request.set_obsolete_configuration_name("c");
#pragma GCC diagnostic pop
         request.set_tenant_id("t");
         // Nested messages are written as a length and their own fields: 0x32 0x03 wraps the three
         // bytes of target "r", and 0x3A 0x02 wraps the label, whose entity type TENANT goes out
         // as the number 2.
         request.mutable_async_replication_source()->add_remote_registry_target("r");
         request.add_label()->set_entity_type(registry::Label::TENANT);
         return Serialized(request);
       },
       Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 'n', 0x18, 0x05, 0x18, 0x07, 0x22, 0x01, 'c', 0x2A, 0x01,
              't', 0x32, 0x03, 0x0A, 0x01, 'r', 0x3A, 0x02, 0x10, 0x02})},
      {"UpdateAsyncReplicationStateRequest",
       [] {
         UpdateAsyncReplicationStateRequest request;
         request.set_volume_uuid("v");
         // The state is written as 0x28 0x01, field 5 of the nested message with the enum's number
         // 1.
         request.mutable_asyncreplication_state()->set_preprocessing_state(
             AsyncReplicationState::VOLUME_FETCHED);
         return Serialized(request);
       },
       Bytes({0x0A, 0x01, 'v', 0x12, 0x02, 0x28, 0x01})},
      {"ConfigureVolumeRequest",
       [] {
         ConfigureVolumeRequest request;
         request.set_volume_uuid("v");
         request.mutable_volumemetadata()->set_domain("d");
         return Serialized(request);
       },
       Bytes({0x0A, 0x01, 'v', 0x12, 0x03, 0x0A, 0x01, 'd'})},
      {"UpdateReplicaSetRequest and SetPreferredPrimaryReplicaRequest",
       [] {
         UpdateReplicaSetRequest update;
         // The version is field 1 and the uuid field 2 here, while the uuid is field 1 in the
         // second message. The device id is repeated in the first and singular in the second.
         update.set_replica_set_version(4);
         update.set_uuid("u");
         update.add_metadata_device_id(1);
         update.add_metadata_device_id(2);
         SetPreferredPrimaryReplicaRequest preferred;
         preferred.set_uuid("u");
         preferred.set_metadata_device_id(2);
         return Serialized(update) + Serialized(preferred);
       },
       Bytes({0x08, 0x04, 0x12, 0x01, 'u', 0x18, 0x01, 0x18, 0x02, 0x0A, 0x01, 'u', 0x10, 0x02})},
      {"VerifyPlacementRequest",
       [] {
         VerifyPlacementRequest request;
         request.set_volume_uuid("v");
         request.set_device_id(2);
         request.set_physical_size(3);
         request.set_optimize_placement(true);
         return Serialized(request);
       },
       Bytes({0x0A, 0x01, 'v', 0x10, 0x02, 0x18, 0x03, 0x20, 0x01})},
      {"EraseSnapshotRequest and RenameVolumeRequest",
       [] {
         EraseSnapshotRequest erase;
         erase.set_volume_uuid("v");
         erase.set_name("s");
         RenameVolumeRequest rename;
         rename.set_uuid("u");
         rename.set_new_name("m");
         return Serialized(erase) + Serialized(rename);
       },
       Bytes({0x0A, 0x01, 'v', 0x12, 0x01, 's', 0x0A, 0x01, 'u', 0x12, 0x01, 'm'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing hex text keeps a failure readable, since the raw bytes are mostly not printable.
    EXPECT_EQ(Hex(c.build()), Hex(c.wire));
  }

  // Either order is read.
  ResolveVolumeNameResponse resolved;
  // The input holds field 2 before field 1. Parsing accepts that, and serializing again puts the
  // fields back in number order, so the result equals cases[0].
  ASSERT_TRUE(resolved.ParseFromString(Bytes({0x12, 0x01, 'v', 0x0A, 0x03, 0x0A, 0x01, 'u'})));
  EXPECT_EQ(resolved.volume_uuid(), "v");
  EXPECT_EQ(Hex(Serialized(resolved)), Hex(cases[0].wire));

  GetVolumeCountResponse count;
  // The ten-byte varint must come back as -2, with its sign, and not as a huge positive count.
  ASSERT_TRUE(count.ParseFromString(cases[1].wire));
  EXPECT_EQ(count.volume_count(), -2);
  EXPECT_EQ(cases[1].wire.size(), 11u);

  // No volumes asked for, no records answered.
  EXPECT_EQ(Serialized(StatVolumeRequest()), "");
  StatVolumeResponse no_records;
  // The input is field 2 with the value zero. It counts as present because it was on the wire,
  // which sets a reported zero apart from a response that says nothing about available bytes.
  ASSERT_TRUE(no_records.ParseFromString(Bytes({0x10, 0x00})));
  EXPECT_EQ(no_records.stat_record_size(), 0);
  EXPECT_TRUE(no_records.has_logical_available_bytes());
  EXPECT_FALSE(StatVolumeResponse::StatRecord().has_inodes());
}

// A boolean set to false is present and written; absent reads false and not
// present; any non-zero varint reads true.
TEST(VolumeRequestsSchemaTest, BooleanPresence) {
  DeleteVolumeRequest request;
  EXPECT_FALSE(request.has_only_delete_in_registry());
  EXPECT_FALSE(request.only_delete_in_registry());
  request.set_only_delete_in_registry(false);
  // Setting the field to its default value still writes it: 0x10 0x00 is field 2 with false.
  EXPECT_EQ(Hex(Serialized(request)), Hex(Bytes({0x10, 0x00})));

  DeleteVolumeRequest read;
  ASSERT_TRUE(read.ParseFromString(Bytes({0x10, 0x00})));
  EXPECT_TRUE(read.has_only_delete_in_registry());
  EXPECT_FALSE(read.only_delete_in_registry());

  // The last value, 0x80 0x01, is 128: its first byte carries seven zero bits, so a reader that
  // stopped there would see false.
  for (const std::string& value : {Bytes({0x01}), Bytes({0x02}), Bytes({0x80, 0x01})}) {
    SCOPED_TRACE(Hex(value));
    EraseVolumeRequest erase;
    ASSERT_TRUE(erase.ParseFromString(Bytes({0x10}) + value));
    EXPECT_TRUE(erase.has_force());
    EXPECT_TRUE(erase.force());
    // Whatever non-zero number came in, it is written back as 1, so the original varint is not
    // kept.
    EXPECT_EQ(Hex(Serialized(erase)), Hex(Bytes({0x10, 0x01})));
  }
}

// Messages without fields read zero bytes and keep whatever a peer adds.
TEST(VolumeRequestsSchemaTest, FieldlessMessagesKeepAddedFields) {
  // The default instances are shared and read-only. They serve only as prototypes from which the
  // loop creates messages of the right type through the common Message interface.
  const Message* fieldless[] = {
      &EraseVolumeResponse::default_instance(),
      &CancelVolumeErasureResponse::default_instance(),
      &UpdateReplicaSetResponse::default_instance(),
      &SetPreferredPrimaryReplicaResponse::default_instance(),
      &RenameVolumeResponse::default_instance(),
      &ConfigureVolumeResponse::default_instance(),
      &SetMirroredVolumeSourceResponse::default_instance(),
      &CheckVolumeReplicasResponse::default_instance(),
      &GetVolumeCountRequest::default_instance(),
      &ResetTombstonesResponse::default_instance(),
      &UpdateAsyncReplicationStateResponse::default_instance(),
      &HandleMirroredVolumeDisconnectResponse::default_instance(),
      &TerminateStreamVolumeMappingsResponse::default_instance(),
      &EraseSnapshotResponse::default_instance(),
  };
  // The three added fields use different wire types: field 1 is a varint, field 2 the two-byte
  // string "ok", and field 3 (0x1D) four fixed bytes.
  const std::string added = Bytes({0x08, 0x01, 0x12, 0x02, 'o', 'k', 0x1D, 0x01, 0x02, 0x03, 0x04});
  for (const Message* prototype : fieldless) {
    SCOPED_TRACE(prototype->GetDescriptor()->name());
    // A message that gains a field fails here and then no longer belongs in this list.
    EXPECT_EQ(prototype->GetDescriptor()->field_count(), 0);
    // New() returns an object that the caller owns, so the pointer goes straight into a
    // unique_ptr.
    std::unique_ptr<Message> message(prototype->New());
    ASSERT_TRUE(message->ParseFromString(""));
    EXPECT_TRUE(message->IsInitialized());
    EXPECT_EQ(Serialized(*message), "");
    // Parsing clears the message first, so the bytes compared below come from this input alone.
    // With no declared fields, all three land among the unknown fields and are written back in the
    // order they arrived.
    ASSERT_TRUE(message->ParseFromString(added));
    EXPECT_EQ(Hex(Serialized(*message)), Hex(added));
  }
}

// Strings are carried as bytes: a peer's string that is not UTF-8 is logged
// as an error, and neither fails the parse nor is changed.
TEST(VolumeRequestsSchemaTest, StringsThatAreNotUtf8AreCarried) {
  // The capture has to exist before the parse, because the first complaint is logged while
  // reading.
  ScopedLogCapture capture;
  // Field 1 holds 0xFF 0xFE, bytes that never occur in UTF-8, and field 2 holds 0xC3, a lead byte
  // without its continuation.
  const std::string wire = Bytes({0x0A, 0x02, 0xFF, 0xFE, 0x12, 0x01, 0xC3});
  CreateVolumeRequest request;
  ASSERT_TRUE(request.ParseFromString(wire));
  EXPECT_EQ(request.uuid(), Bytes({0xFF, 0xFE}));
  // This is the test's only write of the message. One more Serialized call would add another
  // complaint in debug builds and upset the count below.
  EXPECT_EQ(Hex(Serialized(request)), Hex(wire));
#ifdef NDEBUG
  constexpr int kComplaints = 0;  // protobuf checks UTF-8 in debug builds only
#else
  constexpr int kComplaints = 2;  // once reading, once writing
#endif
  // The searched text names the uuid field, so complaints about the other bad string are not
  // counted.
  EXPECT_EQ(capture.Count("'velmora.dir.CreateVolumeRequest.uuid' contains invalid UTF-8"),
            kComplaints);
}

// Merging overwrites set singular fields, merges records field by field and
// appends repeated elements.
TEST(VolumeRequestsSchemaTest, Merging) {
  CreateVolumeRequest target;
  target.set_uuid("a");
  target.set_tenant_id("t");
  target.add_replica_set(1);
  target.mutable_async_replication_source()->set_remote_volume_uuid("r");
  target.mutable_async_replication_source()->add_remote_registry_target("x");
  target.add_label()->set_name("l1");
  CreateVolumeRequest source;
  source.set_uuid("b");
  source.set_name("n");
  source.add_replica_set(2);
  source.mutable_async_replication_source()->set_external_storage_location_uuid("e");
  source.mutable_async_replication_source()->add_remote_registry_target("y");
  source.add_label()->set_name("l2");
  // The target keeps what the source leaves unset, here tenant_id and remote_volume_uuid.
  target.MergeFrom(source);
  EXPECT_EQ(target.uuid(), "b");
  EXPECT_EQ(target.name(), "n");
  EXPECT_EQ(target.tenant_id(), "t");
  ASSERT_EQ(target.replica_set_size(), 2);
  EXPECT_EQ(target.replica_set(0), 1);
  EXPECT_EQ(target.replica_set(1), 2);
  EXPECT_EQ(target.async_replication_source().remote_volume_uuid(), "r");
  EXPECT_EQ(target.async_replication_source().external_storage_location_uuid(), "e");
  // The rule for repeated fields also holds inside the nested message, so "x" and "y" are both
  // there.
  EXPECT_EQ(target.async_replication_source().remote_registry_target_size(), 2);
  ASSERT_EQ(target.label_size(), 2);
  // Labels are not merged by position: "l2" becomes a second label and does not overwrite the name
  // of "l1".
  EXPECT_EQ(target.label(1).name(), "l2");

  UpdateAsyncReplicationStateRequest state;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  state.mutable_asyncreplication_state()->set_last_copied_volume_iteration_file_id(4);
  state.mutable_asyncreplication_state()->set_preprocessing_state(AsyncReplicationState::FINISHED);
  UpdateAsyncReplicationStateRequest newer;
  // NONE is set explicitly. Merging looks at presence and not at whether the value is the default,
  // so it replaces FINISHED, while the file id that `newer` leaves unset stays 4.
  newer.mutable_asyncreplication_state()->set_preprocessing_state(AsyncReplicationState::NONE);
  state.MergeFrom(newer);
  EXPECT_EQ(state.asyncreplication_state().last_copied_volume_iteration_file_id(), 4);
#pragma GCC diagnostic pop
  EXPECT_TRUE(state.asyncreplication_state().has_preprocessing_state());
  EXPECT_EQ(state.asyncreplication_state().preprocessing_state(), AsyncReplicationState::NONE);

  ConfigureVolumeRequest configure;
  configure.mutable_volumemetadata()->set_domain("d");
  ConfigureVolumeRequest other;
  // Calling the mutable accessor alone makes the nested message present but empty. Merging it must
  // not wipe the domain already set.
  other.mutable_volumemetadata();
  configure.MergeFrom(other);
  EXPECT_EQ(configure.volumemetadata().domain(), "d");

  DeleteVolumeResponse deleted;
  DeleteVolumeResponse more;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  deleted.add_obsolete_replica_set(1);
  // Both sides hold the same number. Appending does not remove duplicates, so the merged list has
  // two elements.
  more.add_obsolete_replica_set(1);
  deleted.MergeFrom(more);
  EXPECT_EQ(deleted.obsolete_replica_set_size(), 2);
#pragma GCC diagnostic pop
}

// The volume configuration is carried whole, with what it holds and what it
// does not know.
TEST(VolumeRequestsSchemaTest, EffectiveConfigurationCarriedWhole) {
  // The first five-byte message holds an empty field 1 and then field 127 with value 1, whose tag
  // 1016 (127 times 8) takes the two bytes 0xF8 0x07. The second message is the config with domain
  // "d".
  const std::string wire =
      Bytes({0x0A, 0x05, 0x0A, 0x00, 0xF8, 0x07, 0x01, 0x12, 0x03, 0x0A, 0x01, 'd'});
  GetEffectiveVolumeConfigurationResponse response;
  ASSERT_TRUE(response.ParseFromString(wire));
  EXPECT_TRUE(response.IsInitialized());
  EXPECT_TRUE(response.configuration().has_security_configuration());
  EXPECT_EQ(response.config().domain(), "d");
  GetEffectiveVolumeConfigurationResponse copy;
  // Copying takes the unknown fields along, which is why the copy still serializes to the full
  // input.
  copy.CopyFrom(response);
  EXPECT_EQ(Hex(Serialized(copy)), Hex(wire));
  // Clearing the configuration also drops the unknown field nested in it, so only the config is
  // left.
  copy.clear_configuration();
  EXPECT_EQ(Hex(Serialized(copy)), Hex(Bytes({0x12, 0x03, 0x0A, 0x01, 'd'})));
}

// Condition covers 0 to 6 with 6 declared before 5; Action 0 to 2.  Unset
// fields read the first value; any other number stays with the unknown
// fields as field 1 of its message.
TEST(VolumeRequestsSchemaTest, PlacementCheckEnums) {
  VerifyPlacementResponse response;
  EXPECT_FALSE(response.has_volume_condition());
  EXPECT_EQ(response.volume_condition(), VerifyPlacementResponse::OK);
  EXPECT_EQ(VerifyPlacementResponse::ReplicaCorrection().action(),
            VerifyPlacementResponse::METADATA_DELETE);

  // Values are looked up by number because 6 is declared before 5, so a position in the
  // declaration would give the wrong name for these two.
  const auto* condition = VerifyPlacementResponse::Condition_descriptor();
  EXPECT_EQ(condition->FindValueByNumber(5)->name(), "REPLICA_SET_UNCORRECTABLE");
  EXPECT_EQ(condition->FindValueByNumber(6)->name(), "REPLICA_SET_CORRECTIONS_INCOMPLETE");
  for (int number = 0; number <= 6; ++number) {
    SCOPED_TRACE(number);
    // Numbers below 128 fit in one varint byte. Each parse clears the response first, so a value
    // from the round before cannot make the checks pass.
    ASSERT_TRUE(response.ParseFromString(Bytes({0x08, static_cast<uint8_t>(number)})));
    EXPECT_TRUE(response.has_volume_condition());
    EXPECT_EQ(response.volume_condition(), number);
  }

  // 7 is the first number past the enum and 0x7F the largest that fits in one varint byte.
  for (const uint8_t number : {7, 0x7F}) {
    SCOPED_TRACE(number);
    VerifyPlacementResponse read;
    ASSERT_TRUE(read.ParseFromString(Bytes({0x08, number, 0x18, 0x03})));
    EXPECT_FALSE(read.has_volume_condition());
    EXPECT_EQ(read.volume_condition(), VerifyPlacementResponse::OK);
    // Unknown fields are written after the known ones, so field 1 moves behind field 3 on the way
    // out.
    EXPECT_EQ(Hex(Serialized(read)), Hex(Bytes({0x18, 0x03, 0x08, number})));

    VerifyPlacementResponse::ReplicaCorrection correction;
    // Subtracting 4 shifts the number to just past Action's range: 7 becomes 3, the first invalid
    // action, and 0x7F becomes 0x7B.
    ASSERT_TRUE(correction.ParseFromString(Bytes({0x08, static_cast<uint8_t>(number - 4)})));
    EXPECT_FALSE(correction.has_action());
    EXPECT_EQ(correction.action(), VerifyPlacementResponse::METADATA_DELETE);
    // The count is asserted before field(0) is read, since that index exists only when the number
    // was kept.
    ASSERT_EQ(correction.GetReflection()->GetUnknownFields(correction).field_count(), 1);
    EXPECT_EQ(correction.GetReflection()->GetUnknownFields(correction).field(0).number(), 1);
  }
  for (int number = -1; number <= 4; ++number) {
    EXPECT_EQ(VerifyPlacementResponse::Action_IsValid(number), number >= 0 && number <= 2)
        << number;
  }

  VerifyPlacementResponse full;
  full.set_volume_condition(VerifyPlacementResponse::REPLICA_SET_CORRECTIONS_INCOMPLETE);
  VerifyPlacementResponse::ReplicaCorrection* correction = full.add_replica_corrections();
  correction->set_action(VerifyPlacementResponse::DELETE);
  correction->set_target_device_id(9);
  full.set_latest_replica_set_version(3);
  // The correction is wrapped as 0x12 0x04: action DELETE as 0x08 0x02 and device 9 as 0x10 0x09.
  EXPECT_EQ(Hex(Serialized(full)),
            Hex(Bytes({0x08, 0x06, 0x12, 0x04, 0x08, 0x02, 0x10, 0x09, 0x18, 0x03})));
  // The text form shows enum names where the wire has numbers, so renaming a value changes this
  // line but not the bytes above.
  EXPECT_EQ(rpc::MessageTextOneLine(full),
            "volume_condition: REPLICA_SET_CORRECTIONS_INCOMPLETE"
            " replica_corrections { action: DELETE target_device_id: 9 }"
            " latest_replica_set_version: 3");
}

}  // namespace
}  // namespace velmora::dir
