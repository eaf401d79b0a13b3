// Extended attributes and ACLs: requests in field-number order, the fixed32
// flags of one attribute against the int32 flags of a batch entry, presence
// of values (unset removes, empty sets the empty value), raw bytes in every
// name and value, and the two answers that can fail the check.

#include <initializer_list>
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

// Fills volume_uuid "v", file_or_directory_id 5 and snapshot_version 0.
template <typename Request>
Request Addressed() {
  Request request;
  request.set_volume_uuid("v");
  request.set_file_or_directory_id(5);
  // Zero is set explicitly because a proto2 field that was set is written even at its default
  // value. It is the last field in each request, but under different tags: 0x30 (field 6) in
  // SetXattrRequest, 0x20 (field 4) in GetXattrRequest and 0x18 (field 3) in GetAclRequest.
  request.set_snapshot_version(0);
  return request;
}

TEST(ExtendedAttributesSchemaTest, RequestsOnTheWire) {
  auto set = Addressed<SetXattrRequest>();
  set.set_name("user.a");
  set.set_value("x");
  // The tag is 5 * 8 + 5 = 0x2D, field 5 with wire type 5, so REPLACE (2) takes four little-endian
  // bytes, 02 00 00 00, where a varint would take one.
  set.set_flags(XATTR_FLAGS_REPLACE);

  auto set_create_empty = Addressed<SetXattrRequest>();
  set_create_empty.set_name("n");
  // Setting an empty value marks the field present, which puts the tag 0x22 and length 0 on the
  // wire. The next request leaves the field out and has no 0x22 at all.
  set_create_empty.set_value("");
  set_create_empty.set_flags(0);

  auto set_without_value_or_flags = Addressed<SetXattrRequest>();
  set_without_value_or_flags.set_name("n");

  auto get = Addressed<GetXattrRequest>();
  get.set_name("n");
  auto list = Addressed<ListXattrRequest>();
  auto remove = Addressed<RemoveXattrRequest>();
  remove.set_name("n");
  auto get_acl = Addressed<GetAclRequest>();

  auto set_acl = Addressed<SetAclRequest>();
  // The entry is owned by set_acl. The later mutable_acl() call returns the same list, so the mask
  // joins this entry instead of replacing it. The lengths nest: the entry takes 14 bytes (0x0E),
  // and its two-byte header plus the two bytes of the mask make the ACL 18 (0x12).
  AccessControlList::AccessControlEntry* entry = set_acl.mutable_acl()->add_entries();
  entry->set_principal("OWNER@");
  entry->set_type(AccessControlList::ALLOW);
  entry->set_flags(0);
  entry->set_permissions(AccessControlList::READ);
  set_acl.mutable_acl()->set_posix_access_mask(7);

  struct Case {
    const char* what;
    // A reference, not a copy: the messages must be declared before the table and outlive it.
    const Message& message;
    std::string wire;
  };
  const Case cases[] = {
      {"setXattr", set, Bytes({0x0A, 0x01, 'v',  0x10, 0x05, 0x1A, 0x06, 'u',  's',  'e',  'r', '.',
                               'a',  0x22, 0x01, 'x',  0x2D, 0x02, 0x00, 0x00, 0x00, 0x30, 0x00})},
      {"setXattr, empty value and flags 0 present", set_create_empty,
       Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x1A, 0x01, 'n', 0x22, 0x00, 0x2D, 0x00, 0x00, 0x00,
              0x00, 0x30, 0x00})},
      {"setXattr, value and flags absent", set_without_value_or_flags,
       Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x1A, 0x01, 'n', 0x30, 0x00})},
      {"getXattr", get, Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x1A, 0x01, 'n', 0x20, 0x00})},
      {"listXattr", list, Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x20, 0x00})},
      {"removeXattr", remove, Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x1A, 0x01, 'n', 0x20, 0x00})},
      {"getAcl", get_acl, Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x18, 0x00})},
      {"setAcl", set_acl,
       Bytes({0x0A, 0x01, 'v',  0x10, 0x05, 0x1A, 0x12,                                         //
              0x0A, 0x0E, 0x0A, 0x06, 'O',  'W',  'N',  'E', 'R', '@', 0x10, 0x01, 0x18, 0x00,  //
              0x20, 0x01, 0x10, 0x07, 0x20, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The comparison with literal bytes catches a renumbered or retyped field. A round trip alone
    // would miss it, because writer and reader would have changed together.
    EXPECT_EQ(Hex(WireBytes(c.message)), Hex(c.wire));
    // New() makes an empty message of the same concrete type, so one loop serves all the request
    // types.
    std::unique_ptr<Message> read(c.message.New());
    ASSERT_TRUE(read->ParseFromString(c.wire));
    EXPECT_EQ(Hex(WireBytes(*read)), Hex(c.wire));
  }

  SetXattrRequest read;
  ASSERT_TRUE(read.ParseFromString(WireBytes(set_without_value_or_flags)));
  // After parsing, an absent value must still differ from an empty one. The flags getter returns 0
  // in both requests, so only has_flags() tells them apart.
  EXPECT_FALSE(read.has_value());
  EXPECT_FALSE(read.has_flags());
  EXPECT_EQ(read.flags(), 0u);
  // ParseFromString clears the message first, so read can be reused and nothing from the previous
  // request remains.
  ASSERT_TRUE(read.ParseFromString(WireBytes(set_create_empty)));
  EXPECT_TRUE(read.has_value());
  EXPECT_EQ(read.value(), "");
  EXPECT_TRUE(read.has_flags());
}

// A batch entry without value removes its attribute; one with an empty
// value sets the empty value.  Entries keep their order and duplicates.
TEST(ExtendedAttributesSchemaTest, BatchEntries) {
  // A repeated field without elements leaves no trace on the wire: the tag 0x1A of the entries is
  // missing and snapshot_version follows the id directly.
  auto batch = Addressed<SetXattrsRequest>();
  EXPECT_EQ(Hex(WireBytes(batch)), Hex(Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x30, 0x00})));

  // Repeated messages are held by pointer, so set_empty stays valid while more entries are added.
  // The third entry relies on this when it is copied from the first.
  XattrKeyValue* set_empty = batch.add_key_value();
  set_empty->set_name("user.a");
  set_empty->set_value("");
  // Here flags is a varint under tag 0x18, so CREATE takes two bytes in all, 18 01. The entry
  // length is 8 bytes of name, 2 of empty value and 2 of flags, 12 or 0x0C.
  set_empty->set_flags(XATTR_FLAGS_CREATE);
  XattrKeyValue* removal = batch.add_key_value();
  removal->set_name("user.b");
  removal->set_flags(0);
  *batch.add_key_value() = *set_empty;

  const std::string set_empty_wire =
      Bytes({0x1A, 0x0C, 0x0A, 0x06, 0x75, 0x73, 0x65, 0x72, 0x2E, 0x61, 0x12, 0x00, 0x18, 0x01});
  const std::string removal_wire =
      Bytes({0x1A, 0x0A, 0x0A, 0x06, 'u', 's', 'e', 'r', '.', 'b', 0x18, 0x00});
  const std::string wire = Bytes({0x0A, 0x01, 'v', 0x10, 0x05}) + set_empty_wire + removal_wire +
                           set_empty_wire + Bytes({0x30, 0x00});
  EXPECT_EQ(Hex(WireBytes(batch)), Hex(wire));

  SetXattrsRequest read;
  ASSERT_TRUE(read.ParseFromString(wire));
  // A fatal check, because the indexed reads below are valid only when three entries exist.
  ASSERT_EQ(read.key_value_size(), 3);
  EXPECT_TRUE(read.key_value(0).has_value());
  // This missing presence bit is all that marks the entry as a removal; value() would return an
  // empty string for entry 0 as well.
  EXPECT_FALSE(read.key_value(1).has_value());
  EXPECT_EQ(read.key_value(1).name(), "user.b");
  EXPECT_EQ(read.key_value(2).name(), "user.a");
}

TEST(ExtendedAttributesSchemaTest, AnswersPresenceAndInitialisation) {
  GetXattrResponse get;
  ASSERT_TRUE(get.ParseFromString(""));
  EXPECT_FALSE(get.has_value());
  EXPECT_EQ(get.value(), "");
  // Tag 0x0A with length 0 is a present, empty value, while the empty input above left it absent.
  // Both read as "", so a caller has to ask has_value().
  ASSERT_TRUE(get.ParseFromString(Bytes({0x0A, 0x00})));
  EXPECT_TRUE(get.has_value());
  EXPECT_EQ(get.value(), "");

  ListXattrResponse list;
  EXPECT_EQ(WireBytes(list), "");
  EXPECT_TRUE(list.IsInitialized());
  // The new element has a value but no name. XAttr.name is required, and the check descends into
  // repeated elements, so one such element makes the whole answer uninitialised.
  list.add_xattrs()->set_value("v");
  EXPECT_FALSE(list.IsInitialized());
  ListXattrResponse list_read;
  // The bytes are well formed: an element of 3 bytes holding only field 2. Parsing still returns
  // false because the required name is missing. With the name added the element has 6 bytes and is
  // accepted.
  EXPECT_FALSE(list_read.ParseFromString(Bytes({0x0A, 0x03, 0x12, 0x01, 'v'})));
  EXPECT_TRUE(list_read.ParseFromString(Bytes({0x0A, 0x06, 0x0A, 0x01, 'n', 0x12, 0x01, 'v'})));
  EXPECT_EQ(list_read.xattrs(0).value(), "v");

  GetAclResponse acl;
  EXPECT_EQ(WireBytes(acl), "");
  EXPECT_TRUE(acl.IsInitialized());
  // Getters on unset submessages return default instances, so the chain can be read without
  // checking stat or acl first.
  EXPECT_EQ(acl.stat().acl().entries_size(), 0);
  EXPECT_FALSE(acl.stat().acl().has_posix_access_mask());
  EXPECT_FALSE(acl.stat().acl().has_posix_default_mask());
  // An empty ACL entry passes because it has no required field. The empty xattr added next, inside
  // the same stat, fails for want of its name.
  acl.mutable_stat()->mutable_acl()->add_entries();
  EXPECT_TRUE(acl.IsInitialized());
  acl.mutable_stat()->mutable_xattrs()->add_xattrs();
  EXPECT_FALSE(acl.IsInitialized());

  for (const Message* message : std::initializer_list<const Message*>{
           &SetXattrRequest::default_instance(), &SetXattrsRequest::default_instance(),
           &SetAclRequest::default_instance(), &SetXattrResponse::default_instance(),
           &RemoveXattrResponse::default_instance(), &SetAclResponse::default_instance()}) {
    // The type name goes into the failure text, since the loop would otherwise not show which
    // message failed.
    EXPECT_TRUE(message->IsInitialized()) << message->GetDescriptor()->name();
  }
}

// The change-time answers: zero, negative (ten bytes) and absent all report
// no new change time to the reader; unknown fields survive, also in the
// field-less SetAclResponse.
TEST(ExtendedAttributesSchemaTest, ChangeTimeAnswersAndUnknownFields) {
  SetXattrResponse set;
  // The value is sign-extended to 64 bits and written 7 bits at a time: nine bytes of 0xFF carry
  // 63 bits and the final 0x01 carries the last one.
  set.set_new_ctime_s(-1);
  EXPECT_EQ(Hex(WireBytes(set)),
            Hex(Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
  EXPECT_EQ(WireBytes(SetAclResponse()), "");

  // Field 2 as a varint of 7 and field 3 as a one-byte string.
  const std::string unknown = Bytes({0x10, 0x07, 0x1A, 0x01, 'x'});
  for (const Message* prototype : std::initializer_list<const Message*>{
           &SetXattrResponse::default_instance(), &RemoveXattrResponse::default_instance(),
           &SetAclResponse::default_instance()}) {
    SCOPED_TRACE(prototype->GetDescriptor()->name());
    std::unique_ptr<Message> read(prototype->New());
    // Field 1 is known to two of these answers and unknown to SetAclResponse. The output is the
    // same either way: the known field comes first, and unknown fields keep the order in which
    // they arrived.
    ASSERT_TRUE(read->ParseFromString(Bytes({0x08, 0x05}) + unknown));
    EXPECT_EQ(Hex(WireBytes(*read)), Hex(Bytes({0x08, 0x05}) + unknown));
  }

  // flags arriving as a varint instead of fixed32: not an error, kept as an
  // unknown field, and the field stays unset.
  SetXattrRequest request;
  // 0x28 is field 5 with wire type 0, whereas the declared fixed32 has tag 0x2D. The parser
  // matches the number and wire type together.
  ASSERT_TRUE(request.ParseFromString(Bytes({0x28, 0x02})));
  EXPECT_FALSE(request.has_flags());
  EXPECT_EQ(Hex(WireBytes(request)), Hex(Bytes({0x28, 0x02})));

  // Malformed input fails: a truncated varint, a length past the end.
  EXPECT_FALSE(request.ParseFromString(Bytes({0x10, 0x80})));
  EXPECT_FALSE(request.ParseFromString(Bytes({0x1A, 0x05, 'a'})));
}

// Every byte value passes unchanged through names and values, in string
// fields as in bytes fields.
TEST(ExtendedAttributesSchemaTest, NamesAndValuesAreRawBytes) {
  std::string all_bytes;
  // The counter is an int because an 8-bit type cannot reach 256 and the loop would not end. The
  // string includes the zero byte and sequences that are not valid UTF-8.
  for (int byte = 0; byte < 256; ++byte) all_bytes.push_back(static_cast<char>(byte));

  auto set = Addressed<SetXattrRequest>();
  set.set_name(all_bytes);
  set.set_value(all_bytes);
  auto batch = Addressed<SetXattrsRequest>();
  batch.add_key_value()->set_name(all_bytes);
  batch.mutable_key_value(0)->set_value(all_bytes);
  ListXattrResponse list;
  list.add_xattrs()->set_name(all_bytes);
  list.mutable_xattrs(0)->set_value(all_bytes);
  GetXattrResponse get;
  get.set_value(all_bytes);

  for (const Message* message : std::initializer_list<const Message*>{&set, &batch, &list, &get}) {
    SCOPED_TRACE(message->GetDescriptor()->name());
    const std::string bytes = WireBytes(*message);
    std::unique_ptr<Message> read(message->New());
    ASSERT_TRUE(read->ParseFromString(bytes));
    EXPECT_EQ(WireBytes(*read), bytes);
  }
  ListXattrResponse read;
  ASSERT_TRUE(read.ParseFromString(WireBytes(list)));
  // The round trip above compares only encoded forms, so a change made while first writing would
  // go unnoticed there. These checks compare the decoded text with the source.
  EXPECT_EQ(read.xattrs(0).name(), all_bytes);
  EXPECT_EQ(read.xattrs(0).value(), all_bytes);
}

}  // namespace
}  // namespace velmora::pbrpc
