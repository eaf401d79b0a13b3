// Requests and answers that change names: every request on the wire as the
// client builds it (fixed32 modes and umasks, zero versions present, the
// rename switches' presence), the directory order's default, and answers
// whose Stat decides their initialisation.

#include <sys/stat.h>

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

// Builds requests and answers for mkdir, unlink, rmdir, symlink, special files, rename and link,
// and compares their serialised bytes in hex with byte strings written out by hand. Requests and
// initialisation checks run through tables of labelled cases, while the answers are checked one at
// a time. This helper supplies the base rename, in which even zero and false values are set
// explicitly, because a proto2 field that was set is written whatever its value. It returns a
// fresh message by value, so each variant adds its own fields without affecting the others.
RenameRequest OrdinaryRename() {
  RenameRequest rename;
  rename.set_volume_uuid("v");
  rename.set_parent_id(1);
  rename.set_name("a");
  rename.set_new_parent_id(2);
  rename.set_new_name("b");
  rename.set_snapshot_version(0);
  rename.set_fail_if_target_exists(false);
  rename.set_no_update_target_parent_directory_timestamps(false);
  rename.set_create_metadata_tombstone_for_target(false);
  return rename;
}

TEST(NamespaceChangesSchemaTest, RequestsOnTheWire) {
  MkdirRequest mkdir;
  mkdir.set_volume_uuid("v");
  mkdir.set_parent_id(1);
  mkdir.set_name("d");
  // The mode is a little-endian fixed32: 0755 is 0x1ED, so after tag 0x25 come ED 01 00 00. The
  // umask 022 is 0x12 and likewise takes four bytes after tag 0x35.
  mkdir.set_mode(0755);
  mkdir.set_snapshot_version(0);
  mkdir.set_umask(022);

  // Nothing but the name is set, so the expected bytes are just tag 0x1A and length 0. This tells
  // a name set to "" apart from one never set, which would give no bytes.
  MkdirRequest mkdir_empty_name;
  mkdir_empty_name.set_name("");

  UnlinkRequest unlink;
  unlink.set_volume_uuid("v");
  unlink.set_parent_id(1);
  unlink.set_name("n");
  unlink.set_snapshot_version(0);
  unlink.set_create_metadata_tombstone(false);

  // The copy carries over the false tombstone flag. Setting it to true below replaces that value,
  // so field 7 appears once, as 38 01, after the two expected times in fields 5 and 6.
  UnlinkRequest conditional_unlink = unlink;
  conditional_unlink.set_expected_atime(5);
  conditional_unlink.set_expected_ctime(6);
  conditional_unlink.set_create_metadata_tombstone(true);

  RmdirRequest rmdir;
  rmdir.set_volume_uuid("v");
  rmdir.set_parent_id(1);
  rmdir.set_name("d");
  rmdir.set_snapshot_version(0);

  SymlinkRequest symlink;
  symlink.set_volume_uuid("v");
  symlink.set_parent_id(1);
  symlink.set_name("l");
  symlink.set_link("../");
  symlink.set_snapshot_version(0);

  CreateSpecialFileRequest fifo;
  fifo.set_volume_uuid("v");
  fifo.set_parent_id(1);
  fifo.set_name("p");
  fifo.set_snapshot_version(0);
  // The file type and the permission bits share one number: S_IFIFO is 0x1000 and 0644 is 0x1A4,
  // together 0x11A4, sent as A4 11 00 00.
  fifo.set_mode(S_IFIFO | 0644);
  // Set although it is zero, so the wire ends with 38 00.
  fifo.set_rdev(0);

  RenameRequest prepend = OrdinaryRename();
  prepend.set_prepend_source_as_version(true);
  RenameRequest conditional_rename = OrdinaryRename();
  // These two are fields 8 and 9, which are written between field 7 and the false switches in 10
  // and 11, while replace_all_links follows as field 12.
  conditional_rename.set_expected_target_atime(3);
  conditional_rename.set_expected_target_ctime(4);
  conditional_rename.set_replace_all_links(true);

  LinkRequest link;
  link.set_volume_uuid("v");
  link.set_file_or_directory_id(5);
  link.set_new_parent_id(1);
  link.set_new_name("l");
  link.set_snapshot_version(0);

  // The prefix shared by the three renames stops at field 7, because the conditional rename puts 8
  // and 9 next and so no longer matches the others from there on.
  const std::string rename_1_to_7 = Bytes({0x0A, 0x01, 'v', 0x10, 0x01, 0x1A, 0x01, 'a', 0x20, 0x02,
                                           0x2A, 0x01, 'b', 0x30, 0x00, 0x38, 0x00});
  struct Case {
    const char* what;
    // A reference avoids copying and lets one table hold different message types. The temporary
    // from OrdinaryRename() lives as long as the array, since it is bound directly in the braced
    // initialiser.
    const Message& message;
    std::string wire;
  };
  const Case cases[] = {
      {"mkdir", mkdir, Bytes({0x0A, 0x01, 'v',  0x10, 0x01, 0x1A, 0x01, 'd',  0x25, 0xED,
                              0x01, 0x00, 0x00, 0x28, 0x00, 0x35, 0x12, 0x00, 0x00, 0x00})},
      {"an empty name is present", mkdir_empty_name, Bytes({0x1A, 0x00})},
      {"unlink", unlink,
       Bytes({0x0A, 0x01, 'v', 0x10, 0x01, 0x1A, 0x01, 'n', 0x20, 0x00, 0x38, 0x00})},
      {"conditional unlink", conditional_unlink,
       Bytes({0x0A, 0x01, 'v', 0x10, 0x01, 0x1A, 0x01, 'n', 0x20, 0x00, 0x28, 0x05, 0x30, 0x06,
              0x38, 0x01})},
      {"rmdir", rmdir, Bytes({0x0A, 0x01, 'v', 0x10, 0x01, 0x1A, 0x01, 'd', 0x20, 0x00})},
      {"symlink", symlink,
       Bytes(
           {0x0A, 0x01, 'v', 0x10, 0x01, 0x1A, 0x01, 'l', 0x22, 0x03, '.', '.', '/', 0x28, 0x00})},
      {"special file", fifo,
       Bytes({0x0A, 0x01, 'v', 0x10, 0x01, 0x1A, 0x01, 'p', 0x20, 0x00, 0x2D, 0xA4, 0x11, 0x00,
              0x00, 0x38, 0x00})},
      {"ordinary rename: 7, 10, 11 false, the rest absent", OrdinaryRename(),
       rename_1_to_7 + Bytes({0x50, 0x00, 0x58, 0x00})},
      {"prepend as version", prepend, rename_1_to_7 + Bytes({0x50, 0x00, 0x58, 0x00, 0x68, 0x01})},
      {"conditional rename", conditional_rename,
       rename_1_to_7 + Bytes({0x40, 0x03, 0x48, 0x04, 0x50, 0x00, 0x58, 0x00, 0x60, 0x01})},
      {"link", link, Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x18, 0x01, 0x22, 0x01, 'l', 0x28, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(WireBytes(c.message)), Hex(c.wire));
    // New() makes an empty message of the same concrete type as the case and hands ownership to
    // the caller, hence the unique_ptr.
    std::unique_ptr<Message> read(c.message.New());
    ASSERT_TRUE(read->ParseFromString(c.wire));
    // Writing the parsed message again shows that presence survives the round trip: a zero dropped
    // while reading would shorten these bytes.
    EXPECT_EQ(Hex(WireBytes(*read)), Hex(c.wire));
  }
  EXPECT_EQ(WireBytes(MkdirRequest()), "");
}

// An absent order reads ORDER_SIGNED: readers must test presence.  An
// undeclared number stays out of the field and is written back as field 2.
TEST(NamespaceChangesSchemaTest, EntryOrderPresence) {
  MkdirResponse fresh;
  EXPECT_FALSE(fresh.has_entry_order());
  EXPECT_EQ(fresh.entry_order(), ORDER_SIGNED);

  MkdirResponse response;
  // Field 2 with the number 3 comes first in the input, before the stat. Inside the stat, C0 01 is
  // the two-byte tag of field 24 (24 * 8 = 192), which holds file_id 1.
  ASSERT_TRUE(response.ParseFromString(Bytes({0x10, 0x03, 0x0A, 0x03, 0xC0, 0x01, 0x01})));
  EXPECT_FALSE(response.has_entry_order());
  EXPECT_EQ(response.entry_order(), ORDER_SIGNED);
  EXPECT_EQ(response.stat().file_id(), 1);
  EXPECT_EQ(Hex(WireBytes(response)), Hex(Bytes({0x0A, 0x03, 0xC0, 0x01, 0x01, 0x10, 0x03})));

  // Parsing clears the message first, so the stat and the unknown number from the previous input
  // are gone.
  ASSERT_TRUE(response.ParseFromString(Bytes({0x10, 0x02})));
  EXPECT_EQ(response.entry_order(), ORDER_UNSIGNED);
  response.Clear();
  EXPECT_FALSE(response.has_entry_order());
  EXPECT_EQ(response.entry_order(), ORDER_SIGNED);
}

TEST(NamespaceChangesSchemaTest, ResponsesOnTheWire) {
  // The obsolete fixed32 time stamp (1) comes before stat (2).
  const std::string unlink_wire =
      Bytes({0x0D, 0x07, 0x00, 0x00, 0x00, 0x12, 0x03, 0xC0, 0x01, 0x01, 0x18, 0x05});
  UnlinkResponse unlink;
  ASSERT_TRUE(unlink.ParseFromString(unlink_wire));
  // No unknown fields means that field 1 is still declared. Comparing bytes alone would not prove
  // it, since unknown fields are written back too.
  EXPECT_TRUE(unlink.GetReflection()->GetUnknownFields(unlink).empty());
  EXPECT_EQ(unlink.stat().file_id(), 1);
  EXPECT_EQ(unlink.timestamp_unlink_s(), 5);
  EXPECT_EQ(Hex(WireBytes(unlink)), Hex(unlink_wire));

  RenameResponse rename;
  rename.mutable_stat()->set_file_id(1);
  rename.set_timestamp_rename_s(2);
  rename.set_target_file_id_to_forget(3);
  // Both stats use the same encoding, so their tags tell them apart: 1A is field 3 for the renamed
  // entry's stat, and 42 is field 8 for the target's.
  rename.mutable_target_stat_after_rename()->set_file_id(3);
  EXPECT_EQ(Hex(WireBytes(rename)), Hex(Bytes({0x1A, 0x03, 0xC0, 0x01, 0x01, 0x28, 0x02, 0x38,
                                                0x03, 0x42, 0x03, 0xC0, 0x01, 0x03})));

  RmdirResponse rmdir;
  rmdir.set_directory_id(9);
  // A negative varint is sign-extended to 64 bits and takes ten bytes: nine FF and a final 01.
  rmdir.set_timestamp_s(-1);
  EXPECT_EQ(
      Hex(WireBytes(rmdir)),
      Hex(Bytes({0x08, 0x09, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));

  // Fields a newer service adds are kept and written after the known ones.
  SymlinkResponse symlink;
  ASSERT_TRUE(symlink.ParseFromString(Bytes({0x48, 0x01, 0x08, 0x04})));  // field 9, timestamp_s
  EXPECT_EQ(symlink.timestamp_s(), 4);
  EXPECT_EQ(Hex(WireBytes(symlink)), Hex(Bytes({0x08, 0x04, 0x48, 0x01})));
}

TEST(NamespaceChangesSchemaTest, AnswersAreInitialisedThroughTheirStat) {
  Stat bad_stat;
  // An entry is added but its required name stays unset, which is enough to make every message
  // containing this Stat uninitialised.
  bad_stat.mutable_xattrs()->add_xattrs();
  Stat good_stat;
  good_stat.mutable_xattrs()->add_xattrs()->set_name("user.a");

  // The first stat is complete, so only the target's stat can cause the expected false.
  RenameResponse bad_target;
  *bad_target.mutable_stat() = good_stat;
  *bad_target.mutable_target_stat_after_rename() = bad_stat;
  RenameResponse obsolete_descriptor_only;
  // Field 4 arrives with length 0: present but empty. The checked parse accepts it, so nothing
  // inside it is required.
  ASSERT_TRUE(obsolete_descriptor_only.ParseFromString(Bytes({0x22, 0x00})));
  MkdirResponse mkdir;
  *mkdir.mutable_stat() = bad_stat;
  UnlinkResponse unlink;
  *unlink.mutable_stat() = bad_stat;
  SymlinkResponse symlink;
  *symlink.mutable_stat() = bad_stat;
  CreateSpecialFileResponse special;
  *special.mutable_stat() = bad_stat;
  LinkResponse link;
  *link.mutable_stat() = bad_stat;
  LinkResponse good_link;
  *good_link.mutable_stat() = good_stat;

  struct Case {
    const char* what;
    const Message& message;
    bool initialized;
  };
  const Case cases[] = {
      {"rename, bad target stat", bad_target, false},
      {"rename, obsolete descriptor only", obsolete_descriptor_only, true},
      {"mkdir, bad stat", mkdir, false},
      {"unlink, bad stat", unlink, false},
      {"symlink, bad stat", symlink, false},
      {"special file, bad stat", special, false},
      {"link, bad stat", link, false},
      {"link, good stat", good_link, true},
      {"rmdir answer", RmdirResponse::default_instance(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // IsInitialized() descends into sub-messages that are present. The rmdir answer passes with no
    // field set at all.
    EXPECT_EQ(c.message.IsInitialized(), c.initialized);
  }
}

}  // namespace
}  // namespace velmora::pbrpc
