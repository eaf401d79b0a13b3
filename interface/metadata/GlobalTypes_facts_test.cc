// Descriptor facts of the global file types: extended attributes, a file's
// size state, the ACL with its entry types, flag and permission bits, device
// classes and the wire numbering of open flags and file types.  XAttr.name is
// the one required field; the enums have no written defaults, so an unset
// field reads the first declared value.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::globaltypes_facts {
namespace {

using ::testing::IsEmpty;

constexpr char kFcntl[] = "velmora.pbrpc.SYSTEM_V_FCNTL";

constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Declared out of numeric order: the access-mode mask comes last.
const EnumFact kFcntlFacts = {
    kFcntl,
    {
        {"SYSTEM_V_FCNTL_H_O_RDONLY", 0},
        {"SYSTEM_V_FCNTL_H_O_WRONLY", 1},
        {"SYSTEM_V_FCNTL_H_O_RDWR", 2},
        {"SYSTEM_V_FCNTL_H_O_APPEND", 8},
        {"SYSTEM_V_FCNTL_H_O_SYNC", 16},
        {"SYSTEM_V_FCNTL_H_O_CREAT", 256},
        {"SYSTEM_V_FCNTL_H_O_TRUNC", 512},
        {"SYSTEM_V_FCNTL_H_O_EXCL", 1024},
        {"SYSTEM_V_FCNTL_H_S_IFIFO", 4096},
        {"SYSTEM_V_FCNTL_H_S_IFCHR", 8192},
        {"SYSTEM_V_FCNTL_H_S_IFDIR", 16384},
        {"SYSTEM_V_FCNTL_H_S_IFBLK", 24576},
        {"SYSTEM_V_FCNTL_H_S_IFREG", 32768},
        {"SYSTEM_V_FCNTL_H_S_IFLNK", 40960},
        {"SYSTEM_V_FCNTL_H_S_IFSOCK", 49152},
        {"SYSTEM_V_FCNTL_H_O_DIRECT", 262144},
        {"SYSTEM_V_FCNTL_H_ACCESS_BITMASK", 3},
    },
    kDeclared,
};

FileFacts GlobalTypesFacts() {
  return {
      .name = "metadata/GlobalTypes.proto",
      .package = "velmora.pbrpc",
      .imports = {},
      .messages =
          {
              {"velmora.pbrpc.XAttr",
               {
                   {1, "name", kRequired, "string", ""},
                   {2, "value", kOptional, "bytes", ""},
               },
               kOrdered},
              {"velmora.pbrpc.OSDWriteResponse",
               {
                   {1, "size_in_bytes", kOptional, "int64", "0"},
                   {2, "truncate_epoch", kOptional, "int64", "0"},
                   {3, "allocated_size_in_bytes", kOptional, "int64", "0"},
                   {4, "device_class", kOptional, "velmora.pbrpc.DeviceClass", "HDD"},
               },
               kOrdered},
              {"velmora.pbrpc.AccessControlList",
               {
                   {1, "entries", kRepeated, "velmora.pbrpc.AccessControlList.AccessControlEntry"},
                   {2, "posix_access_mask", kOptional, "int32", "0"},
                   {3, "posix_default_mask", kOptional, "int32", "0"},
               },
               kOrdered},
              // flags and permissions are plain int32 bit sets, not enum
              // fields, so undeclared bits travel unchecked.
              {"velmora.pbrpc.AccessControlList.AccessControlEntry",
               {
                   {1, "principal", kOptional, "string", ""},
                   {2, "type", kOptional, "velmora.pbrpc.AccessControlList.AceType", "ALLOW"},
                   {3, "flags", kOptional, "int32", "0"},
                   {4, "permissions", kOptional, "int32", "0"},
               },
               kOrdered},
          },
      .enums =
          {
              {"velmora.pbrpc.AccessControlList.AceType", {{"ALLOW", 1}, {"DENY", 2}}, kDeclared},
              {"velmora.pbrpc.AccessControlList.AceFlags",
               {
                   {"FILE_INHERIT", 1},
                   {"DIR_INHERIT", 2},
                   {"NO_PROPAGATE_INHERIT", 4},
                   {"INHERIT_ONLY", 8},
                   {"GROUP", 64},
               },
               kDeclared},
              {"velmora.pbrpc.AccessControlList.AcePermissionMask",
               {
                   {"READ", 1},
                   {"WRITE", 2},
                   {"APPEND", 4},
                   {"READ_NAMED_ATTRS", 8},
                   {"WRITE_NAMED_ATTRS", 16},
                   {"EXECUTE", 32},
                   {"DELETE_CHILD", 64},
                   {"READ_ATTRIBUTES", 128},
                   {"WRITE_ATTRIBUTES", 256},
                   {"DELETE", 65536},
                   {"READ_ACL", 131072},
                   {"WRITE_ACL", 262144},
                   {"CHOWN", 524288},
                   {"SYNCHRONIZE_FILE", 1048576},
               },
               kDeclared},
              {"velmora.pbrpc.DeviceClass", {{"HDD", 0}, {"SSD", 1}, {"NVME", 2}}, kDeclared},
              kFcntlFacts,
          },
      .marks = kImplicitDefaults | kArenasEnabled | kTypesInDeclaredOrder,
  };
}

TEST(GlobalTypesSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(GlobalTypesFacts()), IsEmpty());
}

// Modes travel unchanged between st_mode and the wire, so the file-type
// values must be this platform's S_IF* numbers.
TEST(GlobalTypesSchemaFacts, FileTypeValuesAreLinuxModeBits) {
  const struct {
    const char* name;
    int linux_value;
  } kFileTypes[] = {
      {"SYSTEM_V_FCNTL_H_S_IFIFO", S_IFIFO}, {"SYSTEM_V_FCNTL_H_S_IFCHR", S_IFCHR},
      {"SYSTEM_V_FCNTL_H_S_IFDIR", S_IFDIR}, {"SYSTEM_V_FCNTL_H_S_IFBLK", S_IFBLK},
      {"SYSTEM_V_FCNTL_H_S_IFREG", S_IFREG}, {"SYSTEM_V_FCNTL_H_S_IFLNK", S_IFLNK},
      {"SYSTEM_V_FCNTL_H_S_IFSOCK", S_IFSOCK},
  };
  const google::protobuf::EnumDescriptor* fcntl =
      google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(kFcntl);
  ASSERT_NE(fcntl, nullptr);
  for (const auto& file_type : kFileTypes) {
    const google::protobuf::EnumValueDescriptor* value = fcntl->FindValueByName(file_type.name);
    ASSERT_NE(value, nullptr) << file_type.name;
    EXPECT_EQ(value->number(), file_type.linux_value) << file_type.name;
  }
}

}  // namespace
}  // namespace velmora::schema_facts::globaltypes_facts
