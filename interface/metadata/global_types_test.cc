/*
 * Pins the wire bytes, presence rules and required fields of the extended attribute, size state
 * and access control messages. Each test either builds a message and compares its serialised bytes
 * with a literal, or parses literal bytes and checks what the accessors report and what is written
 * back. The tests share no state and can run in any order. Enum numbers that are not declared get
 * special attention: such a field reads as unset, yet its bytes survive.
 */
#include <string>

#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "metadata/GlobalTypes.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using schema_tests::WireBytes;
using testing_support::Bytes;
using testing_support::Hex;

TEST(GlobalTypesSchemaTest, XAttrNameIsRequired) {
  struct Case {
    const char* what;
    std::string bytes;
    bool initialized;
  };
  // Presence decides, not content: an empty name (0A 00) satisfies the requirement, while a value
  // alone does not. The first row doubles as the expected bytes at the end of the test.
  const Case cases[] = {
      {"name and value", Bytes({0x0A, 0x06, 'u', 's', 'e', 'r', '.', 'a', 0x12, 0x02, 0x00, 0xFF}),
       true},
      {"name only, empty", Bytes({0x0A, 0x00}), true},
      {"value without name", Bytes({0x12, 0x01, 'v'}), false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XAttr attribute;
    EXPECT_EQ(attribute.ParseFromString(c.bytes), c.initialized);
    XAttr partial;
    // The partial parse accepts the nameless rows too, so the missing name can be seen through
    // IsInitialized.
    ASSERT_TRUE(partial.ParsePartialFromString(c.bytes));
    EXPECT_EQ(partial.IsInitialized(), c.initialized);
  }

  XAttr attribute;
  attribute.set_name("user.a");
  // The explicit length 2 is needed because the value starts with a zero byte; built from the bare
  // literal, the string would be empty.
  attribute.set_value(std::string("\x00\xFF", 2));
  EXPECT_EQ(Hex(WireBytes(attribute)), Hex(cases[0].bytes));
}

TEST(GlobalTypesSchemaTest, SizeStateGoldenBytesAndPresence) {
  // What a write carries as its expected file size: the epoch alone.
  OSDWriteResponse expected;
  expected.set_truncate_epoch(5);
  EXPECT_EQ(Hex(WireBytes(expected)), Hex(Bytes({0x10, 0x05})));
  EXPECT_FALSE(expected.has_size_in_bytes());

  OSDWriteResponse state;
  state.set_device_class(NVME);
  state.set_allocated_size_in_bytes(4096);
  state.set_truncate_epoch(0);
  // 300 is 2 * 128 + 44, so the low group goes first with its continuation bit, AC, followed by
  // 02. Although set last, it leads the output as field 1.
  state.set_size_in_bytes(300);
  EXPECT_EQ(Hex(WireBytes(state)), Hex(Bytes({0x08, 0xAC, 0x02,          // size 300
                                                0x10, 0x00,                // epoch 0, present
                                                0x18, 0x80, 0x20,          // allocated 4096
                                                0x20, 0x02})));            // NVME

  // An unset device class reads as the first class; HDD set explicitly is
  // still written.
  OSDWriteResponse hdd;
  EXPECT_EQ(hdd.device_class(), HDD);
  hdd.set_device_class(HDD);
  EXPECT_EQ(Hex(WireBytes(hdd)), Hex(Bytes({0x20, 0x00})));
}

TEST(GlobalTypesSchemaTest, UndeclaredDeviceClassIsKeptAfterTheKnownFields) {
  OSDWriteResponse state;
  // Device class 3 is not declared, so it goes to the unknown fields. It arrived before the size
  // but is written after it.
  ASSERT_TRUE(state.ParseFromString(Bytes({0x20, 0x03, 0x08, 0x0A})));
  EXPECT_FALSE(state.has_device_class());
  EXPECT_EQ(state.device_class(), HDD);
  EXPECT_EQ(state.size_in_bytes(), 10);
  EXPECT_EQ(Hex(WireBytes(state)), Hex(Bytes({0x08, 0x0A, 0x20, 0x03})));
}

TEST(GlobalTypesSchemaTest, AclEntriesCarryAnyBitsAndKeepUndeclaredTypes) {
  AccessControlList acl;
  AccessControlList::AccessControlEntry* owner = acl.add_entries();
  owner->set_principal("OWNER@");
  owner->set_type(AccessControlList::ALLOW);
  owner->set_flags(0);
  // READ_ATTRIBUTES | READ_ACL | SYNCHRONIZE_FILE
  owner->set_permissions(1179776);
  acl.set_posix_access_mask(AccessControlList::READ | AccessControlList::READ_NAMED_ATTRS);
  // The entry's length 0x10 is 8 bytes of principal, 2 of type, 2 of flags and 4 of permissions.
  // 1179776 splits into the seven-bit groups 0, 1 and 72, giving 80 81 48.
  EXPECT_EQ(Hex(WireBytes(acl)),
            Hex(Bytes({0x0A, 0x10,                                    // entry
                       0x0A, 0x06, 'O', 'W', 'N', 'E', 'R', '@',      //   principal
                       0x10, 0x01,                                    //   ALLOW
                       0x18, 0x00,                                    //   flags 0
                       0x20, 0x80, 0x81, 0x48,                        //   permissions
                       0x10, 0x09})));                                // access mask

  // flags and permissions are plain integers: bits no enum declares stay.
  AccessControlList::AccessControlEntry entry;
  // 0x30 is 48, and 80 80 02 is 2 << 14, which is 32768.
  ASSERT_TRUE(entry.ParseFromString(Bytes({0x18, 0x30, 0x20, 0x80, 0x80, 0x02})));
  EXPECT_EQ(entry.flags(), 48);
  EXPECT_EQ(entry.permissions(), 32768);

  // A type of 0 is not declared: unset, read as ALLOW, written back.
  ASSERT_TRUE(entry.ParseFromString(Bytes({0x10, 0x00})));
  EXPECT_FALSE(entry.has_type());
  EXPECT_EQ(entry.type(), AccessControlList::ALLOW);
  // Two bytes come back and no more, since the second parse cleared the flags and permissions read
  // before it.
  EXPECT_EQ(Hex(WireBytes(entry)), Hex(Bytes({0x10, 0x00})));
}

}  // namespace
}  // namespace velmora::pbrpc
