// Lookup, forget and the attribute procedures: requests as the client builds
// them on the wire, the unpacked repeated fields of a forget, the plain
// fixed32 mask of setAttr, and merging and initialisation through Stat.

#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using google::protobuf::Message;
using schema_tests::WireBytes;
using testing_support::Bytes;
using testing_support::Hex;

// Sets each of the three flags, false ones included, so a filter takes six bytes on the wire
// whatever the values. Passing a mutable_stat_filter() result also makes the filter present in its
// request.
void SetFilter(StatFilter* filter, bool posix, bool xattrs, bool acl) {
  filter->set_exclude_posix_attrs(posix);
  filter->set_exclude_xattrs(xattrs);
  filter->set_exclude_acl(acl);
}

// Each request is built through its setters, compared with literal bytes, then read back from
// those bytes and written again.
TEST(LookupAndAttributesSchemaTest, RequestsAsTheClientBuildsThem) {
  LookupRequest lookup;
  lookup.set_volume_uuid("v");
  lookup.set_parent_id(1);
  lookup.set_name("n");
  lookup.set_snapshot_version(0);
  SetFilter(lookup.mutable_stat_filter(), false, true, true);

  GetAttrRequest get_attr;
  get_attr.set_volume_uuid("v");
  get_attr.set_file_or_directory_id(5);
  get_attr.set_snapshot_version(0);
  SetFilter(get_attr.mutable_stat_filter(), false, true, false);

  // Only clearing special capabilities: an empty mask and an empty stbuf,
  // both present.
  SetAttrRequest clear_capabilities;
  clear_capabilities.set_volume_uuid("v");
  clear_capabilities.set_file_or_directory_id(5);
  // The returned pointer is not needed; the call alone makes stbuf present, which shows up as 1A
  // 00.
  clear_capabilities.mutable_stbuf();
  clear_capabilities.set_to_set(0);
  clear_capabilities.set_snapshot_version(0);
  clear_capabilities.set_clear_special_capabilities(true);

  SetAttrRequest set_times;
  set_times.set_volume_uuid("v");
  set_times.set_file_or_directory_id(5);
  // posix_attrs has number 21, so its tag needs two bytes, AA 01. With a length byte and four
  // bytes for the two times, stbuf comes to 7 bytes.
  set_times.mutable_stbuf()->mutable_posix_attrs()->set_atime_s(1);
  set_times.mutable_stbuf()->mutable_posix_attrs()->set_mtime_s(2);
  // The two bits together are 0x30. As a fixed32 the mask takes four bytes, lowest first: 25 30 00
  // 00 00.
  set_times.set_to_set(SETATTR_ATIME | SETATTR_MTIME);
  set_times.set_snapshot_version(3);
  set_times.set_clear_special_capabilities(false);

  ForgetRequest forget;
  forget.set_volume_uuid("v");
  // One entry spans three repeated fields: its id, its parent and its name each sit at index 0 of
  // their list.
  forget.add_file_or_directory_id(5);
  forget.add_parent_id(1);
  forget.add_name("n");

  ForgetRequest forget_nothing;
  forget_nothing.set_volume_uuid("v");

  struct Case {
    const char* what;
    // Held by reference, so the requests above have to stay alive while the table is used.
    const Message& message;
    std::string wire;
  };
  const Case cases[] = {
      {"lookupEntry", lookup,
       Bytes({0x0A, 0x01, 'v', 0x10, 0x01, 0x1A, 0x01, 'n', 0x20, 0x00,  //
              0x2A, 0x06, 0x08, 0x00, 0x10, 0x01, 0x18, 0x01})},
      {"getAttr, never field 3", get_attr,
       Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x20, 0x00,  //
              0x2A, 0x06, 0x08, 0x00, 0x10, 0x01, 0x18, 0x00})},
      {"setAttr clearing special capabilities", clear_capabilities,
       Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x1A, 0x00, 0x25, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00,
              0x38, 0x01})},
      {"setAttr of two times", set_times,
       Bytes({0x0A, 0x01, 'v',  0x10, 0x05, 0x1A, 0x07, 0xAA, 0x01, 0x04, 0x28, 0x01,
              0x38, 0x02, 0x25, 0x30, 0x00, 0x00, 0x00, 0x30, 0x03, 0x38, 0x00})},
      {"forgetEntry, one entry, unpacked", forget,
       Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x18, 0x01, 0x22, 0x01, 'n'})},
      {"forgetEntry without entries", forget_nothing, Bytes({0x0A, 0x01, 'v'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(WireBytes(c.message)), Hex(c.wire));
    // The table knows its messages by base class, so New() supplies an empty one of the right type
    // to parse into.
    std::unique_ptr<Message> read(c.message.New());
    ASSERT_TRUE(read->ParseFromString(c.wire));
    EXPECT_EQ(Hex(WireBytes(*read)), Hex(c.wire));
  }
}

// The packed form of the id lists is accepted on input and written back
// unpacked, one tag per element.
TEST(LookupAndAttributesSchemaTest, ForgetAcceptsPackedIds) {
  ForgetRequest forget;
  // Both ids come packed (12 02 05 06). The parents come as one packed element and then one
  // unpacked, and they must land in one list in that order.
  ASSERT_TRUE(
      forget.ParseFromString(Bytes({0x12, 0x02, 0x05, 0x06, 0x1A, 0x01, 0x01, 0x18, 0x02})));
  ASSERT_EQ(forget.file_or_directory_id_size(), 2);
  EXPECT_EQ(forget.file_or_directory_id(0), 5);
  EXPECT_EQ(forget.file_or_directory_id(1), 6);
  ASSERT_EQ(forget.parent_id_size(), 2);
  EXPECT_EQ(forget.parent_id(0), 1);
  EXPECT_EQ(forget.parent_id(1), 2);
  EXPECT_EQ(Hex(WireBytes(forget)), Hex(Bytes({0x10, 0x05, 0x10, 0x06, 0x18, 0x01, 0x18, 0x02})));

  ForgetResponse response;
  // An empty response takes no bytes at all, and reading none gives a valid response with no
  // descriptors.
  EXPECT_EQ(response.ByteSizeLong(), 0u);
  EXPECT_TRUE(response.ParseFromString(""));
  EXPECT_EQ(response.file_storage_descriptor_size(), 0);
}

// to_set is a plain fixed32: bits no Setattrs value names pass unchanged.
// OBSOLETE_known_etag from a peer is a known fixed64 field, written back
// in its place.
TEST(LookupAndAttributesSchemaTest, MaskAndObsoleteEtagPassThrough) {
  // The fixed32 is little-endian, so the last byte, 80, is the top one. The mask has its highest
  // bit set and must be compared as unsigned.
  const std::string mask = Bytes({0x25, 0x00, 0x02, 0x00, 0x80});  // 0x80000200
  SetAttrRequest request;
  ASSERT_TRUE(request.ParseFromString(mask));
  EXPECT_EQ(request.to_set(), 0x80000200u);
  // The undeclared bits live in the field's value; nothing was moved to the unknown fields.
  EXPECT_TRUE(request.GetReflection()->GetUnknownFields(request).empty());
  EXPECT_EQ(Hex(WireBytes(request)), Hex(mask));

  // Tag 19 is field 3 as a fixed64: eight bytes, 2A and seven zeros, so the value is 42. It must
  // come back between fields 2 and 4.
  const std::string with_etag =
      Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x19, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x00});
  GetAttrRequest get_attr;
  ASSERT_TRUE(get_attr.ParseFromString(with_etag));
  EXPECT_TRUE(get_attr.GetReflection()->GetUnknownFields(get_attr).empty());
  EXPECT_EQ(Hex(WireBytes(get_attr)), Hex(with_etag));
}

// Only a present false lets the client keep its cached attributes, so
// absence must stay visible beside the accessor's false.
TEST(LookupAndAttributesSchemaTest, NarrowedPermissionsPresence) {
  SetAttrResponse absent;
  ASSERT_TRUE(absent.ParseFromString(""));
  // The getter gives false in both halves of this test, so a caller has to ask has_ to learn
  // whether the server said so.
  EXPECT_FALSE(absent.permissions_have_narrowed_for_user());
  EXPECT_FALSE(absent.has_permissions_have_narrowed_for_user());

  SetAttrResponse present_false;
  ASSERT_TRUE(present_false.ParseFromString(Bytes({0x10, 0x00})));
  EXPECT_FALSE(present_false.permissions_have_narrowed_for_user());
  EXPECT_TRUE(present_false.has_permissions_have_narrowed_for_user());
}

TEST(LookupAndAttributesSchemaTest, MergeAndCopyOfSetAttrRequest) {
  SetAttrRequest target;
  target.mutable_stbuf()->set_file_id(1);
  target.mutable_stbuf()->mutable_posix_attrs()->set_mode(0644);
  target.set_to_set(SETATTR_MODE);
  SetAttrRequest source;
  // The source touches a different attribute from those in the target, so the merge must combine
  // the two nested records and not replace one with the other.
  source.mutable_stbuf()->mutable_posix_attrs()->set_owner("alice");
  source.set_to_set(SETATTR_UID | SETATTR_GID);

  target.MergeFrom(source);
  EXPECT_EQ(target.stbuf().file_id(), 1);
  EXPECT_EQ(target.stbuf().posix_attrs().mode(), 0644);
  EXPECT_EQ(target.stbuf().posix_attrs().owner(), "alice");
  // The mask is a single number, so the source's value replaces it: the target's SETATTR_MODE bit
  // is gone although its mode is still there. The cast makes the enum expression unsigned like the
  // field.
  EXPECT_EQ(target.to_set(), static_cast<uint32_t>(SETATTR_UID | SETATTR_GID));

  const std::string before = WireBytes(target);
  // CopyFrom clears its target first, so copying a message onto itself has to be recognised, or
  // the contents would be lost.
  target.CopyFrom(target);
  EXPECT_EQ(WireBytes(target), before);

  LookupResponse lookup;
  // An unset stat is read from the one shared default instance, which the equal address proves; no
  // Stat is created in the response.
  EXPECT_EQ(&lookup.stat(), &Stat::default_instance());
  EXPECT_FALSE(lookup.has_stat());
}

TEST(LookupAndAttributesSchemaTest, InitialisationFollowsTheStat) {
  Stat bad_stat;
  // An extended attribute with a value but no name, nested in a Stat. Each message that gets a
  // copy of this Stat becomes uninitialised through it.
  bad_stat.mutable_xattrs()->add_xattrs()->set_value("v");

  LookupResponse lookup;
  *lookup.mutable_stat() = bad_stat;
  GetAttrResponse get_attr;
  *get_attr.mutable_stat() = bad_stat;
  SetAttrRequest set_attr;
  *set_attr.mutable_stbuf() = bad_stat;
  SetAttrResponse set_attr_response;
  *set_attr_response.mutable_stbuf() = bad_stat;
  SetAttrRequest with_capability;
  // Present and empty is enough for the capability, because nothing inside it is required.
  with_capability.mutable_capability();
  with_capability.mutable_stbuf()->set_file_id(1);

  struct Case {
    const char* what;
    const Message& message;
    bool initialized;
  };
  const Case cases[] = {
      {"LookupResponse, bad stat", lookup, false},
      {"GetAttrResponse, bad stat", get_attr, false},
      {"SetAttrRequest, bad stbuf", set_attr, false},
      {"SetAttrResponse, bad stbuf", set_attr_response, false},
      {"SetAttrRequest, empty capability", with_capability, true},
      {"LookupResponse, empty", LookupResponse::default_instance(), true},
      {"LookupRequest, empty", LookupRequest::default_instance(), true},
      {"GetAttrRequest, empty", GetAttrRequest::default_instance(), true},
      {"ForgetRequest, empty", ForgetRequest::default_instance(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.message.IsInitialized(), c.initialized);
    std::unique_ptr<Message> read(c.message.New());
    // The incomplete messages still give bytes to parse. Those bytes are well formed, so a refusal
    // comes from the missing name.
    EXPECT_EQ(read->ParseFromString(WireBytes(c.message)), c.initialized);
  }
}

}  // namespace
}  // namespace velmora::pbrpc
