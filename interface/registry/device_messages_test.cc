// The service registry's device messages: locations, device states,
// management, the audit log and the device streams.  Unset enums read their
// first declared value (not the stored record's defaults), undeclared enum
// numbers and field numbers are kept, repeated numbers and enums are written
// one per tag and read in both forms, and fields declared out of order are
// written by number.

#include <iterator>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/DIRREGISTRY.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::dir {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;
using Device = db::StorageDevice;
using testing_support::kMinusOne;

// The file-system check and the trim method read ENABLED and NONE here,
// whereas the stored record declares DISABLED and DISCARD_MOUNT_OPTION.
TEST(DeviceMessagesSchemaTest, UnsetEnumsReadTheFirstDeclaredValue) {
  // Each row names a message, one of its enum fields, and the name and number the field should
  // read while unset. The owner's row expects 0 and the others 1, so a reader that returned a raw
  // zero for an unset field would fail in all the rows but that one.
  const schema_tests::EnumDefaultCase cases[] = {
      {RegisterLocationRequest::default_instance(), "type", "METADATA_SERVICE", 1},
      {RegisterLocationRequest::default_instance(), "detected_disk_type", "UNKNOWN", 1},
      {GetStorageDevicesRequest::default_instance(), "only_type", "METADATA_SERVICE", 1},
      {GetStorageDevicesRequest::default_instance(), "only_mode", "ONLINE", 1},
      {StorageDeviceState::default_instance(), "detected_disk_type", "UNKNOWN", 1},
      {StorageDeviceState::default_instance(), "status", "ONLINE", 1},
      {StorageDeviceState::default_instance(), "latest_device_mode_change_owner", "USER", 0},
      {StorageDeviceState::default_instance(), "led_status", "OFF", 1},
      {StorageDeviceState::default_instance(), "mount_state", "MOUNTED", 1},
      {StorageDeviceState::default_instance(), "filesystem_check_before_mount", "ENABLED", 1},
      {StorageDeviceState::default_instance(), "trim_device_method", "NONE", 1},
      {StorageDeviceState::Content::default_instance(), "content_type", "METADATA_SERVICE", 1},
      {StorageDeviceState::DeviceHealth::default_instance(), "health_status", "HEALTHY", 1},
      {UpdateDeviceRequest::default_instance(), "new_status", "ONLINE", 1},
      {UpdateDeviceRequest::default_instance(), "led_status", "OFF", 1},
      {UpdateDeviceRequest::default_instance(), "mount_state", "MOUNTED", 1},
      {UpdateDeviceRequest::default_instance(), "filesystem_check_before_mount", "ENABLED", 1},
      {UpdateDeviceRequest::default_instance(), "trim_device_method", "NONE", 1},
      {AssignDeviceIdRequest::default_instance(), "detected_hardware_type", "UNKNOWN", 1},
      {DeviceState::default_instance(), "status", "ONLINE", 1},
      {DeviceState::default_instance(), "led_status", "OFF", 1},
      {DeviceMountState::default_instance(), "target_mount_state", "MOUNTED", 1},
      {DeviceMountState::default_instance(), "filesystem_check_before_mount", "ENABLED", 1},
      {DeviceMountState::default_instance(), "trim_device_method", "NONE", 1},
      {GetAuditLogRequest::default_instance(), "only_subject_type", "DEVICE", 1},
      {GetAuditLogRequest::AuditDatabaseKey::default_instance(), "subject_type", "DEVICE", 1},
      {GetLatestEventRequest::default_instance(), "subject_type", "DEVICE", 1},
      {DeviceInfoForPlacement::default_instance(), "mode", "ONLINE", 1},
      {DeviceInfoForPlacement::default_instance(), "hardware_type", "UNKNOWN", 1},
      {StreamDevicesForPlacementRequest::default_instance(), "only_type", "METADATA_SERVICE", 1},
  };
  schema_tests::ExpectEnumDefaults(cases);

  // The loop goes past both ends of the declared range: -1, 0 and 6 must be refused, 1 to 5
  // accepted. The second check compares this enum with the stored record's own hardware type, so a
  // number added to just one of the two fails here. Extending both still means changing the range
  // in the first check.
  for (int number = -1; number <= 6; ++number) {
    EXPECT_EQ(DeviceHardwareType_IsValid(number), number >= 1 && number <= 5) << number;
    EXPECT_EQ(DeviceHardwareType_IsValid(number), Device::HardwareType_IsValid(number)) << number;
  }
}

// These are proto2 enums, which are closed: the parser does not store a number the enum lacks but
// puts it among the message's unknown fields. Unknown fields are written after the known ones, so
// bytes can come back in another order than they arrived.
TEST(DeviceMessagesSchemaTest, UndeclaredEnumNumbersAreKept) {
  // A row holds the message, the field, the bytes read and the bytes expected back. A tag is the
  // field number times 8 plus the wire type: in the first row 0x30 is field 6 as a varint with the
  // undeclared 6, and 0x08 0x01 is field 1, which moves to the front on output. From field 16 on a
  // tag takes two bytes: field 19 gives 152, written 0x98 0x01.
  const schema_tests::UndefinedEnumCase cases[] = {
      {RegisterLocationRequest::default_instance(), "detected_disk_type",
       Bytes({0x30, 0x06, 0x08, 0x01}), Bytes({0x08, 0x01, 0x30, 0x06})},
      {RegisterLocationRequest::default_instance(), "detected_disk_type", Bytes({0x30, 0x00}),
       Bytes({0x30, 0x00})},
      {RegisterLocationRequest::default_instance(), "type", Bytes({0x10, 0x04}),
       Bytes({0x10, 0x04})},
      {GetStorageDevicesRequest::default_instance(), "only_mode", Bytes({0x20, 0x04}),
       Bytes({0x20, 0x04})},
      {GetStorageDevicesRequest::default_instance(), "only_type", Bytes({0x18, 0x00}),
       Bytes({0x18, 0x00})},
      {StorageDeviceState::default_instance(), "status", Bytes({0x38, 0x04, 0x08, 0x01}),
       Bytes({0x08, 0x01, 0x38, 0x04})},
      {StorageDeviceState::default_instance(), "detected_disk_type", Bytes({0x60, 0x06}),
       Bytes({0x60, 0x06})},
      {StorageDeviceState::default_instance(), "led_status", Bytes({0x70, 0x00}),
       Bytes({0x70, 0x00})},
      {StorageDeviceState::default_instance(), "mount_state", Bytes({0x98, 0x01, 0x03}),
       Bytes({0x98, 0x01, 0x03})},
      {StorageDeviceState::default_instance(), "filesystem_check_before_mount",
       Bytes({0xA0, 0x01, 0x03}), Bytes({0xA0, 0x01, 0x03})},
      {StorageDeviceState::default_instance(), "trim_device_method", Bytes({0xB0, 0x01, 0x00}),
       Bytes({0xB0, 0x01, 0x00})},
      {StorageDeviceState::Content::default_instance(), "content_type", Bytes({0x08, 0x00}),
       Bytes({0x08, 0x00})},
      {StorageDeviceState::Content::default_instance(), "content_type", Bytes({0x08, 0x19}),
       Bytes({0x08, 0x19})},
      {StorageDeviceState::DeviceHealth::default_instance(), "health_status", Bytes({0x08, 0x03}),
       Bytes({0x08, 0x03})},
      {UpdateDeviceRequest::default_instance(), "new_status", Bytes({0x18, 0x04}),
       Bytes({0x18, 0x04})},
      {UpdateDeviceRequest::default_instance(), "led_status", Bytes({0x48, 0x04}),
       Bytes({0x48, 0x04})},
      {UpdateDeviceRequest::default_instance(), "mount_state", Bytes({0x58, 0x00}),
       Bytes({0x58, 0x00})},
      {UpdateDeviceRequest::default_instance(), "filesystem_check_before_mount",
       Bytes({0x60, 0x00}), Bytes({0x60, 0x00})},
      {UpdateDeviceRequest::default_instance(), "trim_device_method", Bytes({0x68, 0x04}),
       Bytes({0x68, 0x04})},
      {AssignDeviceIdRequest::default_instance(), "detected_hardware_type", Bytes({0x28, 0x06}),
       Bytes({0x28, 0x06})},
      {DeviceState::default_instance(), "status", Bytes({0x18, 0x04}), Bytes({0x18, 0x04})},
      {DeviceState::default_instance(), "led_status", Bytes({0x20, 0x00}), Bytes({0x20, 0x00})},
      {DeviceMountState::default_instance(), "target_mount_state", Bytes({0x18, 0x03}),
       Bytes({0x18, 0x03})},
      {DeviceMountState::default_instance(), "filesystem_check_before_mount", Bytes({0x20, 0x03}),
       Bytes({0x20, 0x03})},
      {DeviceMountState::default_instance(), "trim_device_method", Bytes({0x28, 0x04}),
       Bytes({0x28, 0x04})},
      {GetAuditLogRequest::default_instance(), "only_subject_type", Bytes({0x08, 0x0C}),
       Bytes({0x08, 0x0C})},
      {GetAuditLogRequest::default_instance(), "only_subject_type", Bytes({0x08, 0x00}),
       Bytes({0x08, 0x00})},
      {GetAuditLogRequest::AuditDatabaseKey::default_instance(), "subject_type",
       Bytes({0x08, 0x00}), Bytes({0x08, 0x00})},
      {GetLatestEventRequest::default_instance(), "subject_type", Bytes({0x08}) + kMinusOne,
       Bytes({0x08}) + kMinusOne},
      {DeviceInfoForPlacement::default_instance(), "mode", Bytes({0x28, 0x04}),
       Bytes({0x28, 0x04})},
      {DeviceInfoForPlacement::default_instance(), "hardware_type", Bytes({0x58, 0x06}),
       Bytes({0x58, 0x06})},
      {StreamDevicesForPlacementRequest::default_instance(), "only_type", Bytes({0x10, 0x04}),
       Bytes({0x10, 0x04})},
      {StreamDevicesForPlacementRequest::default_instance(), "only_type", Bytes({0x10, 0x19}),
       Bytes({0x10, 0x19})},
  };
  // One row sends -1 through kMinusOne. Protobuf extends a negative enum number to 64 bits before
  // encoding it, so it takes ten bytes on the wire and must come back just as long.
  schema_tests::ExpectUndefinedEnumsKept(cases);

  // The owner's 0 is declared (USER): accepted and present.
  StorageDeviceState state;
  // The tag 0xA8 0x01 is 40 + 128 = 168, that is field 21 as a varint, followed by the value 0.
  ASSERT_TRUE(state.ParseFromString(Bytes({0xA8, 0x01, 0x00})));
  // USER is also what the unset field reads, so the value alone proves nothing. The presence check
  // and the bytes written back show that the 0 was stored.
  EXPECT_TRUE(state.has_latest_device_mode_change_owner());
  EXPECT_EQ(state.latest_device_mode_change_owner(), Device::USER);
  EXPECT_EQ(Hex(Serialized(state)), Hex(Bytes({0xA8, 0x01, 0x00})));
}

// Repeated int64 fields: one tag per element on output; on input the packed
// form too, mixed, appended in arrival order.
TEST(DeviceMessagesSchemaTest, RepeatedNumbersUnpackedOnOutputBothFormsOnInput) {
  // Both tags carry the same field number and differ in the wire type: 0 for a single varint, 2
  // for a length-delimited run. Field 1 gives 0x08 and 0x0A, field 2 gives 0x10 and 0x12. A new
  // row must keep the two in step.
  struct Case {
    const Message& prototype;
    const char* field;
    uint8_t tag;
    uint8_t packed_tag;
  };
  const Case cases[] = {
      {GetStorageDevicesRequest::default_instance(), "device_id", 0x08, 0x0A},
      {ListDevicesRequest::default_instance(), "device", 0x08, 0x0A},
      {StreamDeviceStateRequest::default_instance(), "device", 0x10, 0x12},
  };
  for (const Case& c : cases) {
    // All rows share the assertions below, so the trace is what tells which message type failed.
    SCOPED_TRACE(c.prototype.GetDescriptor()->name());
    // New makes an empty message of the prototype's own type and hands it to the caller. The
    // prototype itself is the type's shared default instance and must stay unchanged, or later
    // reads of unset fields would see the edits.
    std::unique_ptr<Message> message(c.prototype.New());
    const FieldDescriptor* field = message->GetDescriptor()->FindFieldByName(c.field);
    // FindFieldByName returns null for a misspelt or renamed field. The assertion ends the test
    // before the reflection calls below would use it.
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    // The three values have different encoded lengths: 1 takes one byte, 300 takes two (300 = 2 *
    // 128 + 44, so 0xAC 0x02) and -1 takes ten. The output must repeat the tag before each of
    // them.
    reflection->AddInt64(message.get(), field, 1);
    reflection->AddInt64(message.get(), field, 300);
    reflection->AddInt64(message.get(), field, -1);
    EXPECT_EQ(Hex(Serialized(*message)),
              Hex(Bytes({c.tag, 0x01, c.tag, 0xAC, 0x02, c.tag}) + kMinusOne));

    message->Clear();
    // The length after a packed tag counts bytes, not elements: 3 covers 0x01 and 0xAC 0x02, which
    // are the two numbers 1 and 300. Written back, they lose the packed form and get a tag each.
    ASSERT_TRUE(message->ParseFromString(Bytes({c.packed_tag, 0x03, 0x01, 0xAC, 0x02})));
    ASSERT_EQ(reflection->FieldSize(*message, field), 2);
    EXPECT_EQ(Hex(Serialized(*message)), Hex(Bytes({c.tag, 0x01, c.tag, 0xAC, 0x02})));

    message->Clear();
    // A single 7, a packed run of 1 and 300, then a single 9 must join into one list: 7, 1, 300,
    // 9. The indexes checked below take one element from each of the three pieces.
    ASSERT_TRUE(message->ParseFromString(
        Bytes({c.tag, 0x07, c.packed_tag, 0x03, 0x01, 0xAC, 0x02, c.tag, 0x09})));
    ASSERT_EQ(reflection->FieldSize(*message, field), 4);
    EXPECT_EQ(reflection->GetRepeatedInt64(*message, field, 0), 7);
    EXPECT_EQ(reflection->GetRepeatedInt64(*message, field, 2), 300);
    EXPECT_EQ(reflection->GetRepeatedInt64(*message, field, 3), 9);
    // A form the parser did not accept for this field would end up here as an unknown field
    // instead of failing the parse, so an empty set shows that both forms were understood.
    EXPECT_TRUE(reflection->GetUnknownFields(*message).empty());
  }

  // The stream id is field 1 and is set last, yet it is written first, ahead of the two tagged
  // device numbers of field 2.
  StreamDeviceStateRequest request;
  request.add_device(1);
  request.add_device(300);
  request.set_stream_id("s");
  EXPECT_EQ(Hex(Serialized(request)), Hex(Bytes({0x0A, 0x01, 's', 0x10, 0x01, 0x10, 0xAC, 0x02})));
}

// The device-type lists: one tag per element on output; on input either
// form, each element checked on its own, the undeclared ones kept and
// written back after the accepted ones.
TEST(DeviceMessagesSchemaTest, DeviceTypeLists) {
  // The list is field 5, so its single tag is 0x28; DATA_DEVICE is 10 (0x0A) and METADATA_DEVICE
  // is 11 (0x0B).
  UpdateDeviceRequest update;
  update.set_device_id(7);
  update.add_device_type(DATA_DEVICE);
  update.add_device_type(METADATA_DEVICE);
  EXPECT_EQ(Hex(Serialized(update)), Hex(Bytes({0x08, 0x07, 0x28, 0x0A, 0x28, 0x0B})));
  UpdateDeviceRequest packed;
  // The run under 0x2A holds 10, 4 and 11. The 4 is no device type, so it leaves the list and
  // METADATA_DEVICE moves up to index 1. On output the 4 follows the 11 under its own tag: neither
  // its place in the run nor the packed form is kept.
  ASSERT_TRUE(packed.ParseFromString(Bytes({0x2A, 0x03, 0x0A, 0x04, 0x0B})));
  ASSERT_EQ(packed.device_type_size(), 2);
  EXPECT_EQ(packed.device_type(1), METADATA_DEVICE);
  EXPECT_EQ(Hex(Serialized(packed)), Hex(Bytes({0x28, 0x0A, 0x28, 0x0B, 0x28, 0x04})));

  // As in the test above, the two tags belong to one field: number 5, 4 and 2 in the three
  // messages.
  struct Case {
    const Message& prototype;
    uint8_t tag;
    uint8_t packed_tag;
  };
  const Case cases[] = {
      {UpdateDeviceRequest::default_instance(), 0x28, 0x2A},
      {AssignDeviceIdRequest::default_instance(), 0x20, 0x22},
      {DeviceState::default_instance(), 0x10, 0x12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name());
    std::unique_ptr<Message> message(c.prototype.New());
    const FieldDescriptor* field = message->GetDescriptor()->FindFieldByName("device_type");
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    // AddEnumValue takes a plain number, which lets one loop body serve all three messages. CLIENT
    // is 20, hence the 0x14 below.
    reflection->AddEnumValue(message.get(), field, DATA_DEVICE);
    reflection->AddEnumValue(message.get(), field, CLIENT);
    EXPECT_EQ(Hex(Serialized(*message)), Hex(Bytes({c.tag, 0x0A, c.tag, 0x14})));

    // 0 and 25 are no types; 10, 20 and 12 are.
    message->Clear();
    // The packed run has four one-byte elements, 10, 0, 20 and 25, and a single 12 follows it. The
    // list becomes 10, 20, 12, so the 12 sits at index 2 although it was the fifth number to
    // arrive.
    ASSERT_TRUE(
        message->ParseFromString(Bytes({c.packed_tag, 0x04, 0x0A, 0x00, 0x14, 0x19, c.tag, 0x0C})));
    ASSERT_EQ(reflection->FieldSize(*message, field), 3);
    EXPECT_EQ(reflection->GetRepeatedEnumValue(*message, field, 1), CLIENT);
    EXPECT_EQ(reflection->GetRepeatedEnumValue(*message, field, 2), DIR_DEVICE);
    // Each undeclared element becomes an unknown varint of its own, here 0 and 25. The run is not
    // kept as one block, which is why both get the single tag on output.
    EXPECT_EQ(reflection->GetUnknownFields(*message).field_count(), 2);
    EXPECT_EQ(Hex(Serialized(*message)),
              Hex(Bytes({c.tag, 0x0A, c.tag, 0x14, c.tag, 0x0C, c.tag, 0x00, c.tag, 0x19})));
  }
}

// The test works in two passes over the same table: first each message is built and compared with
// its bytes, then those bytes are parsed into a new message and written again. An expected
// encoding therefore has to hold in both directions.
TEST(DeviceMessagesSchemaTest, MessagesWireInNumberOrder) {
  // Each row has a label, a function that builds and serializes a message, and the expected bytes.
  // Several builders call the setters out of number order on purpose of the check:
  // RegisterLocationRequest sets field 13 first, yet its 0x68 0x01 must come last.
  const schema_tests::BuildCase cases[] = {
      {"DynamicStorageDeviceInfo, every field, each number its own value",
       [] {
         DynamicStorageDeviceInfo info;
         const auto* descriptor = info.GetDescriptor();
         const auto* reflection = info.GetReflection();
         // Going through the descriptor reaches every declared field, so a field added to the
         // schema changes the bytes and breaks this row until the expected list is extended. Using
         // the field number as the value makes a swap of two integer fields visible.
         for (int i = 0; i < descriptor->field_count(); ++i) {
           const FieldDescriptor* field = descriptor->field(i);
           switch (field->cpp_type()) {
             case FieldDescriptor::CPPTYPE_INT64:
               reflection->SetInt64(&info, field, field->number());
               break;
             case FieldDescriptor::CPPTYPE_BOOL:
               reflection->SetBool(&info, field, true);
               break;
             case FieldDescriptor::CPPTYPE_DOUBLE:
               // 0.5 is the double 0x3FE0000000000000, stored with its low byte first: six zero
               // bytes, then 0xE0 0x3F. Its tag 0x51 is field 10 with wire type 1, a fixed eight
               // bytes.
               reflection->SetDouble(&info, field, 0.5);
               break;
             default:
               // This branch treats whatever is left as a string and writes the first letter of
               // the field's name, giving 'c' for field 4 and 'f' for field 19. A field of yet
               // another type, such as a 32-bit integer, would make SetString abort and needs its
               // own case.
               reflection->SetString(&info, field, field->name().substr(0, 1));
           }
         }
         // Fields 1 to 15 have one-byte tags. Field 16 is the first to need two: 16 * 8 = 128,
         // written 0x80 0x01.
         return Serialized(info);
       },
       Bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x01,                    // 1 to 3
              0x22, 0x01, 'c',                                       // 4
              0x28, 0x05, 0x30, 0x06, 0x38, 0x07, 0x40, 0x08, 0x48, 0x09,  // 5 to 9
              0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F,  // 10
              0x58, 0x0B, 0x60, 0x0C, 0x68, 0x0D, 0x70, 0x0E, 0x78, 0x0F,  // 11 to 15
              0x80, 0x01, 0x10, 0x88, 0x01, 0x11, 0x90, 0x01, 0x12,  // 16 to 18
              0x9A, 0x01, 0x01, 'f',                                 // 19
              0xA0, 0x01, 0x14, 0xA8, 0x01, 0x15, 0xB0, 0x01, 0x16,  // 20 to 22
              0xB8, 0x01, 0x17, 0xC0, 0x01, 0x18, 0xC8, 0x01, 0x19,  // 23 to 25
              0xD0, 0x01, 0x1A, 0xD8, 0x01, 0x1B,                    // 26, 27
              0xE0, 0x01, 0x1C, 0xE8, 0x01, 0x1D})},                 // 28, 29
      {"StorageDeviceState with a defective health only",
       [] {
         StorageDeviceState state;
         // Asking for the mutable sub-message is what makes it present. It is field 17, so the tag
         // is 17 * 8 + 2 = 138, written 0x8A 0x01, then length 2 and the status DEFECTIVE as 0x08
         // 0x02.
         state.mutable_device_health()->set_health_status(
             StorageDeviceState::DeviceHealth::DEFECTIVE);
         return Serialized(state);
       },
       Bytes({0x8A, 0x01, 0x02, 0x08, 0x02})},
      {"StorageDeviceState, declared out of order",
       [] {
         StorageDeviceState state;
         state.set_device_id(1);
         state.set_detected_disk_type(SOLID_STATE_DISK);
         state.set_device_capacity(25);
         // The content entry is field 6 with length 8: two bytes for the type, four for the
         // network address (tag, length, and port 1 as 0x18 0x01) and two for the deregistration
         // time. A change inside the entry must also change the lengths around it.
         StorageDeviceState::Content* content = state.add_content();
         content->set_content_type(DATA_DEVICE);
         content->add_network_addresses()->set_port(1);
         content->set_deregistered_at_ms(13);
         // DECOMMISSIONED is 5, while 4 is among the undeclared statuses tested above. The
         // declared numbers have a gap, so they cannot be checked as a plain range.
         state.set_status(Device::DECOMMISSIONED);
         state.set_latest_device_mode_change_owner(Device::HEALTH_MANAGER);
         state.mutable_tags()->add_tags("t");
         state.add_failure_domain_infos()->set_name("m");
         state.set_last_cleanup_ms(11);
         // Field 24 gives the tag 24 * 8 + 2 = 194, written 0xC2 0x01. It lands between fields 21
         // and 25, although the capacity, field 25, was set near the start.
         state.mutable_device_health_metric_sample()->set_io_error_count(1);
         return Serialized(state);
       },
       Bytes({0x08, 0x01,                                            // 1
              0x32, 0x08, 0x08, 0x0A, 0x62, 0x02, 0x18, 0x01, 0x68, 0x0D,  // 6
              0x38, 0x05,                                            // 7
              0x42, 0x03, 0x0A, 0x01, 't',                           // 8
              0x58, 0x0B, 0x60, 0x03,                                // 11, 12
              0x6A, 0x03, 0x0A, 0x01, 'm',                           // 13
              0xA8, 0x01, 0x01,                                      // 21
              0xC2, 0x01, 0x02, 0x08, 0x01,                          // 24
              0xC8, 0x01, 0x19})},                                   // 25
      {"RegisterLocationRequest",
       [] {
         RegisterLocationRequest request;
         // A true bool is the varint 1. This is field 13 and ends the message, after fields 1, 2,
         // 3, 6 and 7.
         request.set_deregister_all_other_device_locations(true);
         request.set_mount_path("/m");
         request.set_detected_disk_type(ROTATING_DISK);
         request.set_service_uuid("s");
         request.set_type(DATA_DEVICE);
         request.set_device_id(1);
         return Serialized(request);
       },
       Bytes({0x08, 0x01, 0x10, 0x0A, 0x1A, 0x01, 's', 0x30, 0x02, 0x3A, 0x02, '/', 'm', 0x68,
              0x01})},
      {"AssignDeviceIdRequest with its deprecated id between 5 and 7",
       [] {
         AssignDeviceIdRequest request;
         request.set_device_model("m");
         request.set_detected_hardware_type(SOLID_STATE_DISK_NVME);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
         request.set_obsolete_device_id(6);
#pragma GCC diagnostic pop
         request.set_fs_uuid("f");
         request.mutable_device_tags()->add_tags("t");
         return Serialized(request);
       },
       Bytes({0x12, 0x01, 'm', 0x28, 0x05, 0x30, 0x06, 0x3A, 0x01, 'f', 0x42, 0x03, 0x0A, 0x01,
              't'})},
      {"AssignDeviceIdResponse",
       [] {
         AssignDeviceIdResponse response;
         response.set_cluster_uuid("abc");
         response.set_device_id(5);
         return Serialized(response);
       },
       Bytes({0x08, 0x05, 0x12, 0x03, 'a', 'b', 'c'})},
      {"UpdateDeviceRequest, remove_device_types false",
       [] {
         UpdateDeviceRequest request;
         // Presence is tracked apart from the value, so a false that was set explicitly is written
         // as 0x30 0x00. An unset field would give no bytes, and the receiver could not tell that
         // false was meant.
         request.set_remove_device_types(false);
         return Serialized(request);
       },
       Bytes({0x30, 0x00})},
      {"GetDeviceStatsResponse, a negative count",
       [] {
         GetDeviceStatsResponse response;
         // The sign is kept, not clamped to zero: after the tag for field 4 come the ten bytes of
         // -1.
         response.set_decommissioned_device(-1);
         return Serialized(response);
       },
       Bytes({0x20}) + kMinusOne},
      {"DeviceMountState",
       [] {
         DeviceMountState state;
         // The setters run from field 5 down to field 1, the reverse of the order expected in the
         // bytes.
         state.set_trim_device_method(Device::FSTRIM_TASK);
         state.set_filesystem_check_before_mount(Device::DISABLED);
         state.set_target_mount_state(Device::UNMOUNTED);
         state.set_fs_uuid("f");
         state.set_device_serial_id("s");
         return Serialized(state);
       },
       Bytes({0x0A, 0x01, 's', 0x12, 0x01, 'f', 0x18, 0x02, 0x20, 0x02, 0x28, 0x03})},
      {"GetAuditLogRequest, every field",
       [] {
         GetAuditLogRequest request;
         request.set_only_subject_type(db::AuditEvent::VOLUME);
         request.set_only_subject_id("s");
         request.set_only_username("u");
         // The key is a nested message, field 6, seven bytes long: KEY_STORE (10) in two bytes,
         // the id "k" in three, the timestamp in two. The username is set before it but is field
         // 7, so it follows the key on the wire.
         GetAuditLogRequest::AuditDatabaseKey* key = request.mutable_start_at_key();
         key->set_subject_type(db::AuditEvent::KEY_STORE);
         key->set_subject_id("k");
         key->set_timestamp_ms(3);
         request.set_logs_limit(-1);
         // Like the removal flag above, this false is set and therefore travels, as 0x28 0x00.
         request.set_oldest_log_first(false);
         return Serialized(request);
       },
       Bytes({0x08, 0x02, 0x12, 0x01, 's', 0x20}) + kMinusOne +
           Bytes({0x28, 0x00, 0x32, 0x07, 0x08, 0x0A, 0x12, 0x01, 'k', 0x18, 0x03, 0x3A, 0x01,
                  'u'})},
      {"DeviceInfoForPlacement, every field",
       [] {
         DeviceInfoForPlacement device;
         device.set_device_id(1);
         device.set_service_uuid("u");
         device.set_is_available(false);
         device.add_network_endpoint()->set_port(1);
         // An endpoint with nothing set still counts as an element and is written as a tag with
         // length 0, 0x22 0x00. Dropping it would change the number of endpoints the receiver
         // sees.
         device.add_network_endpoint();
         device.set_mode(Device::DRAIN);
         device.set_capacity_bytes(6);
         device.set_used_bytes(7);
         device.set_object_loader_fetching_bytes(12);
         device.mutable_tags()->add_tags("t");
         device.add_failure_domain_info()->set_name("m");
         // A negative count in the middle of the message takes ten bytes, which is why the
         // expected bytes are joined from two lists around kMinusOne.
         device.set_volume_database_count(-1);
         device.set_file_reference_count(13);
         device.set_hardware_type(ROTATING_DISK);
         return Serialized(device);
       },
       Bytes({0x08, 0x01, 0x12, 0x01, 'u', 0x18, 0x00,  // 1 to 3
              0x22, 0x02, 0x18, 0x01, 0x22, 0x00,        // 4, 4
              0x28, 0x03, 0x30, 0x06, 0x38, 0x07,        // 5 to 7
              0x42, 0x03, 0x0A, 0x01, 't',               // 8
              0x4A, 0x03, 0x0A, 0x01, 'm',               // 9
              0x50}) +
           kMinusOne + Bytes({0x58, 0x02, 0x60, 0x0C, 0x68, 0x0D})},  // 10 to 13
      {"StreamDevicesForPlacementResponse",
       [] {
         StreamDevicesForPlacementResponse response;
         response.set_device_id_without_data_content(3);
         // Both mutable calls return the same sub-message, so the two numbers share one field of
         // length 4. Inside it the epoch is field 1 and comes first, although it was set second.
         response.mutable_version_log_sequence_number()->set_sequence_no(2);
         response.mutable_version_log_sequence_number()->set_epoch_no(1);
         response.add_device()->set_device_id(1);
         return Serialized(response);
       },
       Bytes({0x0A, 0x02, 0x08, 0x01, 0x12, 0x04, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03})},
      {"GetDeviceTagsResponse with an empty tag",
       [] {
         GetDeviceTagsResponse response;
         response.add_tag("a");
         // An empty string in a repeated field is an element like any other and is written as 0x0A
         // 0x00.
         response.add_tag("");
         return Serialized(response);
       },
       Bytes({0x0A, 0x01, 'a', 0x0A, 0x00})},
  };
  schema_tests::ExpectBuilt(cases);

  // Parsed back: the same bytes, nothing unknown.
  const Message* prototypes[] = {
      &DynamicStorageDeviceInfo::default_instance(),
      &StorageDeviceState::default_instance(),
      &StorageDeviceState::default_instance(),
      &RegisterLocationRequest::default_instance(),
      &AssignDeviceIdRequest::default_instance(),
      &AssignDeviceIdResponse::default_instance(),
      &UpdateDeviceRequest::default_instance(),
      &GetDeviceStatsResponse::default_instance(),
      &DeviceMountState::default_instance(),
      &GetAuditLogRequest::default_instance(),
      &DeviceInfoForPlacement::default_instance(),
      &StreamDevicesForPlacementResponse::default_instance(),
      &GetDeviceTagsResponse::default_instance(),
  };
  // Prototypes and cases are paired by index, so a new case needs its type at the same place;
  // StorageDeviceState is listed twice because it has two cases. When the lengths differ, the
  // assertion ends the test before the loop could read past the end of the shorter array.
  ASSERT_EQ(std::size(prototypes), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::unique_ptr<Message> message(prototypes[i]->New());
    ASSERT_TRUE(message->ParseFromString(cases[i].wire));
    // Equal bytes would not be enough, since unknown fields are written back unchanged too. An
    // empty unknown set shows that the top-level fields were recognised.
    EXPECT_TRUE(message->GetReflection()->GetUnknownFields(*message).empty());
    EXPECT_EQ(Hex(Serialized(*message)), Hex(cases[i].wire));
  }

  // Any non-zero varint is true.
  UpdateDeviceRequest request;
  // 0x80 0x01 is the varint 128, whose first byte has no value bits set, so the whole varint must
  // be decoded to see that it is not zero. The bool is stored as true and written in its shortest
  // form, 0x01: here the input bytes are not preserved.
  ASSERT_TRUE(request.ParseFromString(Bytes({0x30, 0x80, 0x01})));
  EXPECT_TRUE(request.remove_device_types());
  EXPECT_EQ(Hex(Serialized(request)), Hex(Bytes({0x30, 0x01})));
}

// Undeclared numbers, the reserved 16 of the device state among them, are
// kept and written back after the known fields.
TEST(DeviceMessagesSchemaTest, UndeclaredNumbersAreKept) {
  // In the first row fields 16 and 5 arrive before field 1. Field 1 is known and goes first; the
  // other two follow in arrival order, 16 before 5, and are not sorted by number. In the last row
  // 0x0D is field 1 with the fixed 32-bit wire type, which the declared field does not use, so it
  // is kept as unknown as well.
  const schema_tests::ReadCase cases[] = {
      {"reserved 16 and unassigned 5", StorageDeviceState::default_instance(),
       Bytes({0x80, 0x01, 0x05, 0x28, 0x01, 0x08, 0x02}), nullptr,
       Bytes({0x08, 0x02, 0x80, 0x01, 0x05, 0x28, 0x01})},
      {"unused 7", UpdateDeviceRequest::default_instance(), Bytes({0x3A, 0x01, 'x', 0x08, 0x01}),
       nullptr, Bytes({0x08, 0x01, 0x3A, 0x01, 'x'})},
      {"unused 1", AssignDeviceIdRequest::default_instance(), Bytes({0x08, 0x09, 0x12, 0x01, 'm'}),
       nullptr, Bytes({0x12, 0x01, 'm', 0x08, 0x09})},
      {"unused 3", GetAuditLogRequest::default_instance(), Bytes({0x18, 0x03, 0x20, 0x05}), nullptr,
       Bytes({0x20, 0x05, 0x18, 0x03})},
      {"a number with another wire type", DeviceState::default_instance(),
       Bytes({0x0D, 0x01, 0x02, 0x03, 0x04}), nullptr, Bytes({0x0D, 0x01, 0x02, 0x03, 0x04})},
  };
  schema_tests::ExpectRead(cases);

  // These inputs break the encoding itself, so there is nothing to keep. 0x80 announces another
  // byte that never comes, the length 5 is followed by one byte, field number 0 is not allowed,
  // and 0x0C ends a group that was never started.
  const schema_tests::RefusedCase refused[] = {
      {"a truncated varint", StorageDeviceState::default_instance(), Bytes({0x08, 0x80})},
      {"a length past the end", DeviceInfoForPlacement::default_instance(),
       Bytes({0x12, 0x05, 'u'})},
      {"tag 0", GetAuditLogRequest::default_instance(), Bytes({0x00, 0x01})},
      {"an end-group tag that closes nothing", DeviceState::default_instance(), Bytes({0x0C})},
  };
  schema_tests::ExpectRefused(refused);
}

// Absent sub-messages read their type's default instance and stay absent.
TEST(DeviceMessagesSchemaTest, AbsentSubMessagesReadTheirDefaultInstances) {
  // The last member is the object the read must return, not just an equal one, so it has to be a
  // reference to the type's own default instance.
  struct Case {
    const Message& prototype;
    const char* field;
    const Message& default_instance;
  };
  const Case cases[] = {
      {StorageDeviceState::default_instance(), "tags", DeviceTags::default_instance()},
      {StorageDeviceState::default_instance(), "dynamic_information",
       DynamicStorageDeviceInfo::default_instance()},
      {StorageDeviceState::default_instance(), "device_health",
       StorageDeviceState::DeviceHealth::default_instance()},
      {UpdateDeviceRequest::default_instance(), "device_health",
       StorageDeviceState::DeviceHealth::default_instance()},
      {AssignDeviceIdRequest::default_instance(), "device_tags", DeviceTags::default_instance()},
      {DeviceState::default_instance(), "device_mount_state", DeviceMountState::default_instance()},
      {GetAuditLogRequest::default_instance(), "start_at_key",
       GetAuditLogRequest::AuditDatabaseKey::default_instance()},
      {GetLatestEventResponse::default_instance(), "latest_event",
       db::AuditEvent::default_instance()},
      {DeviceInfoForPlacement::default_instance(), "tags", DeviceTags::default_instance()},
      {StreamDevicesForPlacementResponse::default_instance(), "version_log_sequence_number",
       DatabaseSequenceNumber::default_instance()},
      {SetupServiceResponse::default_instance(), "service_config",
       RemoteServiceConfiguration::default_instance()},
      {ServiceDescription::default_instance(), "status_server",
       db::NetworkEndpoint::default_instance()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name() + "." + c.field);
    std::unique_ptr<Message> message(c.prototype.New());
    const FieldDescriptor* field = message->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    // The addresses are compared, not the contents: reading an absent sub-message hands out the
    // shared default instance and allocates nothing. The next two checks come after the read to
    // show that reading did not make the field present.
    EXPECT_EQ(&reflection->GetMessage(*message, field), &c.default_instance);
    EXPECT_FALSE(reflection->HasField(*message, field));
    EXPECT_EQ(Serialized(*message), "");
  }

  DeviceState state;
  // The generated accessors go through two levels here: the absent mount state gives its default
  // instance, whose own unset enums give their first values. The parent still reports no mount
  // state afterwards.
  EXPECT_EQ(state.device_mount_state().target_mount_state(), Device::MOUNTED);
  EXPECT_EQ(state.device_mount_state().filesystem_check_before_mount(), Device::ENABLED);
  EXPECT_EQ(state.device_mount_state().trim_device_method(), Device::NONE);
  EXPECT_FALSE(state.has_device_mount_state());
}

TEST(DeviceMessagesSchemaTest, Merging) {
  StorageDeviceState target;
  target.mutable_tags()->add_tags("a");
  StorageDeviceState source;
  source.mutable_tags()->add_tags("b");
  source.mutable_tags()->add_tags("c");
  // Merging goes into the tags sub-message and appends to its list: one tag plus two makes three.
  // Fields the source does not have, such as the dynamic information, stay absent in the target.
  target.MergeFrom(source);
  EXPECT_EQ(target.tags().tags_size(), 3);
  EXPECT_FALSE(target.has_dynamic_information());
  source.mutable_dynamic_information()->set_usedbytes(2);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  source.add_obsolete_failure_domain("d");
  // The source still holds its two tags, so merging it again appends them again and the count goes
  // from 3 to 5. Merging the same message twice is not a no-op for repeated fields.
  target.MergeFrom(source);
  EXPECT_EQ(target.obsolete_failure_domain_size(), 1);
#pragma GCC diagnostic pop
  EXPECT_TRUE(target.has_dynamic_information());
  EXPECT_EQ(target.dynamic_information().usedbytes(), 2);
  EXPECT_EQ(target.tags().tags_size(), 5);

  UpdateDeviceRequest update;
  update.add_device_type(DATA_DEVICE);
  update.mutable_device_health()->set_error_report("r");
  UpdateDeviceRequest more;
  more.add_device_type(DATA_DEVICE);
  more.mutable_device_health()->set_health_status(StorageDeviceState::DeviceHealth::DEFECTIVE);
  more.set_new_name("n");
  // The two health sub-messages each have a different field set. They are merged field by field,
  // so the report from the first and the status from the second both survive.
  update.MergeFrom(more);
  // Repeated values are appended without a check for duplicates, so DATA_DEVICE is now in the list
  // twice.
  EXPECT_EQ(update.device_type_size(), 2);
  EXPECT_EQ(update.device_health().error_report(), "r");
  EXPECT_EQ(update.device_health().health_status(), StorageDeviceState::DeviceHealth::DEFECTIVE);
  EXPECT_EQ(update.new_name(), "n");

  GetAuditLogResponse log;
  log.add_audit_event()->set_action("a1");
  GetAuditLogResponse newer;
  newer.add_audit_event()->set_action("a2");
  // The merged events follow the existing ones, so "a2" is at index 1.
  log.MergeFrom(newer);
  ASSERT_EQ(log.audit_event_size(), 2);
  EXPECT_EQ(log.audit_event(1).action(), "a2");
  // CopyFrom clears the target before merging, so both earlier events go and just the one from the
  // source is left.
  log.CopyFrom(newer);
  EXPECT_EQ(log.audit_event_size(), 1);
}

}  // namespace
}  // namespace velmora::dir
