// Path-based and volume messages that no procedure carries but peers may
// still send: their required fields and the check through Stat, deprecated
// fields that stay ordinary fields, and the reserved number kept as unknown.

#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using google::protobuf::Message;
using schema_tests::WireBytes;
using testing_support::Bytes;
using testing_support::Hex;

// Checks which path-based and volume messages count as complete, how they look on the wire, and
// how unusual input is read. The first test builds complete and incomplete messages, then runs
// each through the checked parse, which refuses a message lacking a required field, and the
// partial parse, which accepts it. The other two compare exact bytes for directory listing and
// attribute answers, and follow bools, unknown fields and non-UTF-8 text through parsing and
// writing. Throughout, presence matters rather than value, so an empty string, zero or false
// satisfies a required field.
TEST(PathBasedMessagesSchemaTest, InitialisationOfEachMessage) {
  getattrRequest getattr;
  getattr.set_volume_uuid("v");
  getattr.set_path("/");
  getattrRequest getattr_without_path;
  getattr_without_path.set_volume_uuid("v");
  // Makes the optional filter present, to show that it does not make up for the missing path.
  getattr_without_path.mutable_stat_filter();

  getxattrRequest getxattr;
  getxattr.set_volume_uuid("v");
  getxattr.set_path("/");
  // An empty name still counts as set; the next request differs only in never setting it.
  getxattr.set_name("");
  getxattrRequest getxattr_without_name;
  getxattr_without_name.set_volume_uuid("v");
  getxattr_without_name.set_path("/");
  getxattrResponse getxattr_answer;
  getxattr_answer.set_value("");

  readdirRequest readdir;
  readdir.set_volume_uuid("v");
  readdir.set_path("/");
  readdir.set_limit_directory_entries_count(0);
  readdirRequest readdir_without_limit;
  // Only field 4, the limit, is left out: the tags are those of fields 1, 2, 3, 5, 6, 7 and 8. The
  // partial parse is needed because ParseFromString would return false for this input.
  ASSERT_TRUE(readdir_without_limit.ParsePartialFromString(Bytes(
      {0x0A, 0x01, 'v', 0x12, 0x01, '/', 0x19, 0, 0, 0,    0,    0,    0,   0, 0, 0x28, 0x01,  //
       0x31, 0,    0,   0,    0,    0,   0,    0, 0, 0x3A, 0x00, 0x42, 0x00})));

  Stat bad_stat;
  bad_stat.mutable_xattrs()->add_xattrs();
  Stat bad_obsolete_stat;
  // Tag 7A is field 15 and length 0 gives one entry with nothing in it, so its name is missing.
  // The partial parse is needed here for the same reason.
  ASSERT_TRUE(bad_obsolete_stat.ParsePartialFromString(Bytes({0x7A, 0x00})));  // OBSOLETE_xattrs

  setattrRequest setattr;
  setattr.set_volume_uuid("v");
  setattr.set_path("/");
  // Calling the mutable accessor is enough to make stbuf present. An empty Stat has no required
  // field of its own, so the request is complete.
  setattr.mutable_stbuf();
  setattr.set_to_set(0);
  // The copies start from a complete request and change one thing each, so an expected false can
  // have no other cause.
  setattrRequest setattr_bad_stat = setattr;
  *setattr_bad_stat.mutable_stbuf() = bad_stat;
  setattrRequest setattr_bad_obsolete = setattr;
  *setattr_bad_obsolete.mutable_stbuf() = bad_obsolete_stat;
  setattrRequest setattr_without_mask = setattr;
  // Clearing removes presence as well as the value, unlike setting the mask to 0 above.
  setattr_without_mask.clear_to_set();

  // The answer's stat is optional, so an empty answer is complete, but once present the stat is
  // checked along with its xattrs.
  getattrResponse getattr_answer_bad;
  *getattr_answer_bad.mutable_stbuf() = bad_stat;
  setattrResponse setattr_answer_bad;
  *setattr_answer_bad.mutable_stat() = bad_obsolete_stat;

  corvalfs_set_read_only_xattrRequest read_only;
  read_only.set_file_id("1");
  read_only.set_value(false);
  corvalfs_set_read_only_xattrRequest read_only_without_value;
  read_only_without_value.set_file_id("1");
  corvalfs_set_read_only_xattrResponse was_set;
  was_set.set_was_set(false);
  corvalfs_rmvolRequest rmvol;
  rmvol.set_volume_uuid("");

  setaclRequest setacl;
  setacl.set_volume_uuid("v");
  setacl.set_path("/");
  // An ACL with no entries meets the requirement; only leaving out the ACL itself fails.
  setacl.mutable_acl();
  setaclRequest setacl_without_acl;
  setacl_without_acl.set_volume_uuid("v");
  setacl_without_acl.set_path("/");

  struct Case {
    const char* what;
    const Message& message;
    bool initialized;
  };
  const Case cases[] = {
      {"getattr, no filter", getattr, true},
      {"getattr without path", getattr_without_path, false},
      {"getattr answer, empty", getattrResponse::default_instance(), true},
      {"getattr answer, bad stat", getattr_answer_bad, false},
      {"getxattr, empty name set", getxattr, true},
      {"getxattr without name", getxattr_without_name, false},
      {"getxattr answer, empty value set", getxattr_answer, true},
      {"getxattr answer without value", getxattrResponse::default_instance(), false},
      {"readdir, limit 0", readdir, true},
      {"readdir, every optional field but no limit", readdir_without_limit, false},
      {"setattr, all four", setattr, true},
      {"setattr, stbuf with a nameless xattr", setattr_bad_stat, false},
      {"setattr, stbuf with a nameless obsolete xattr", setattr_bad_obsolete, false},
      {"setattr without mask", setattr_without_mask, false},
      {"setattr answer, empty", setattrResponse::default_instance(), true},
      {"setattr answer, bad stat", setattr_answer_bad, false},
      {"mkvol answer", corvalfs_mkvolResponse::default_instance(), true},
      {"rmvol, empty uuid set", rmvol, true},
      {"rmvol, empty", corvalfs_rmvolRequest::default_instance(), false},
      {"read-only xattr, false set", read_only, true},
      {"read-only xattr without value", read_only_without_value, false},
      {"read-only answer, false set", was_set, true},
      {"read-only answer, empty", corvalfs_set_read_only_xattrResponse::default_instance(), false},
      {"setacl, ACL without entries", setacl, true},
      {"setacl without ACL", setacl_without_acl, false},
      {"setacl answer", setaclResponse::default_instance(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.message.IsInitialized(), c.initialized);
    // The bytes are taken from incomplete messages as well, so that the parses below have input
    // with required fields missing.
    const std::string bytes = WireBytes(c.message);
    std::unique_ptr<Message> read(c.message.New());
    // The checked parse must agree with the table: it returns false exactly for the rows marked
    // incomplete.
    EXPECT_EQ(read->ParseFromString(bytes), c.initialized);
    // Starts again from an empty message, so whatever the failed parse left behind does not count.
    // This must succeed for every row.
    ASSERT_TRUE(read->ParsePartialFromString(bytes));
    // The partial parse loses nothing, even where required fields are absent.
    EXPECT_EQ(WireBytes(*read), bytes);
  }
  EXPECT_EQ(WireBytes(corvalfs_mkvolResponse()), "");
  EXPECT_EQ(WireBytes(setaclResponse()), "");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The deprecated fields lie between path and cursor on the wire; they are
// ordinary fields, not unknown ones.
TEST(PathBasedMessagesSchemaTest, ReaddirRequestWire) {
  readdirRequest request;
  request.set_volume_uuid("v");
  request.set_path("/");
  request.set_limit_directory_entries_count(10);
  // An empty cursor and an empty filter are both present and are written as a tag and a zero
  // length: 3A 00 and 42 00.
  request.set_iteration_cursor("");
  request.mutable_stat_filter();
  // Eight different bytes make the byte order visible: fixed64 is little-endian, so 08 goes first
  // and 01 last.
  request.set_obsolete_known_etag(0x0102030405060708);
  request.set_obsolete_names_only(true);
  request.set_obsolete_seen_directory_entries_count(1);

  const std::string wire = Bytes({
      0x0A, 0x01, 'v',                                       // volume_uuid
      0x12, 0x01, '/',                                       // path
      0x19, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // OBSOLETE_known_etag, fixed64
      0x25, 0x0A, 0x00, 0x00, 0x00,                          // limit, fixed32
      0x28, 0x01,                                            // OBSOLETE_names_only
      0x31, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // OBSOLETE_seen..., fixed64
      0x3A, 0x00,                                            // iteration_cursor
      0x42, 0x00,                                            // stat_filter
  });
  EXPECT_EQ(Hex(WireBytes(request)), Hex(wire));
  readdirRequest read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_TRUE(read.GetReflection()->GetUnknownFields(read).empty());
  EXPECT_TRUE(read.obsolete_names_only());
  EXPECT_EQ(Hex(WireBytes(read)), Hex(wire));

  // The obsolete modification time (1) comes before stat (2).
  setattrResponse answer;
  // The setters run in the order 3, 2, 1, yet the bytes come out by field number: 08 05, then 12
  // 00, then 18 01.
  answer.set_permissions_have_narrowed_for_user(true);
  answer.mutable_stat();
  answer.set_obsolete_new_mtime_s(5);
  EXPECT_EQ(Hex(WireBytes(answer)), Hex(Bytes({0x08, 0x05, 0x12, 0x00, 0x18, 0x01})));
}
#pragma GCC diagnostic pop

TEST(PathBasedMessagesSchemaTest, BoolsAndUnknownFields) {
  corvalfs_set_read_only_xattrRequest request;
  request.set_file_id("1");
  request.set_value(false);
  EXPECT_EQ(Hex(WireBytes(request)), Hex(Bytes({0x0A, 0x01, '1', 0x10, 0x00})));
  // A bool accepts any non-zero varint as true but is written back as 1, so the 2 sent here does
  // not survive the round trip.
  ASSERT_TRUE(request.ParseFromString(Bytes({0x0A, 0x01, '1', 0x10, 0x02})));
  EXPECT_TRUE(request.value());
  EXPECT_EQ(Hex(WireBytes(request)), Hex(Bytes({0x0A, 0x01, '1', 0x10, 0x01})));

  corvalfs_set_read_only_xattrResponse response;
  // Empty input is well formed, but the required was_set is missing, so only the partial parse
  // accepts it.
  EXPECT_FALSE(response.ParseFromString(""));
  EXPECT_TRUE(response.ParsePartialFromString(""));
  EXPECT_FALSE(response.IsInitialized());

  // The reserved 3 of getattrRequest, and path (bytes) sent as a varint,
  // are kept and written after the known fields.
  getattrRequest getattr;
  // Field 3 (18 05) arrives before the filter (22 00) and is written after it.
  ASSERT_TRUE(
      getattr.ParseFromString(Bytes({0x0A, 0x01, 'v', 0x12, 0x01, '/', 0x18, 0x05, 0x22, 0x00})));
  EXPECT_TRUE(getattr.has_stat_filter());
  EXPECT_EQ(Hex(WireBytes(getattr)),
            Hex(Bytes({0x0A, 0x01, 'v', 0x12, 0x01, '/', 0x22, 0x00, 0x18, 0x05})));
  // Tag 10 is field 2 with the varint wire type, which does not match a length-delimited path. The
  // value 7 therefore goes to the unknown fields and path stays absent, so the checked parse would
  // fail.
  ASSERT_TRUE(getattr.ParsePartialFromString(Bytes({0x0A, 0x01, 'v', 0x10, 0x07})));
  EXPECT_FALSE(getattr.has_path());
  EXPECT_EQ(Hex(WireBytes(getattr)), Hex(Bytes({0x0A, 0x01, 'v', 0x10, 0x07})));

  // Text fields are taken as sent.
  const std::string raw("\xFE\x80", 2);
  // The byte FE cannot occur in valid UTF-8, yet setting, writing and parsing keep both bytes
  // unchanged.
  corvalfs_rmvolRequest rmvol;
  rmvol.set_volume_uuid(raw);
  corvalfs_rmvolRequest rmvol_read;
  ASSERT_TRUE(rmvol_read.ParseFromString(WireBytes(rmvol)));
  EXPECT_EQ(rmvol_read.volume_uuid(), raw);
  corvalfs_set_read_only_xattrRequest file_read;
  // The trailing 10 01 sets value, which is required; without it the checked parse would refuse
  // the input whatever the file_id holds.
  ASSERT_TRUE(file_read.ParseFromString(Bytes({0x0A, 0x02, 0xFE, 0x80, 0x10, 0x01})));
  EXPECT_EQ(file_read.file_id(), raw);
}

}  // namespace
}  // namespace velmora::pbrpc
