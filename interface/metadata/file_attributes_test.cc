// File attributes and directory entries of the POSIX file interface: the
// wire form of Stat and its parts, filters, entries and records, and which
// of them the initialisation check refuses.

#include <initializer_list>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using google::protobuf::Message;
using schema_tests::WireBytes;
using testing_support::Bytes;
using testing_support::Hex;

TEST(FileAttributesSchemaTest, EmptyStatReadsDefaultParts) {
  Stat stat;
  EXPECT_EQ(WireBytes(stat), "");
  ASSERT_TRUE(stat.ParseFromString(""));
  EXPECT_FALSE(stat.has_posix_attrs());
  EXPECT_FALSE(stat.has_system_attrs());
  EXPECT_FALSE(stat.has_xattrs());
  EXPECT_FALSE(stat.has_acl());
  // Comparing addresses, not contents, shows that the getter hands out the shared default instance
  // and that no part was allocated inside stat.
  EXPECT_EQ(&stat.posix_attrs(), &PosixAttributes::default_instance());
  EXPECT_EQ(&stat.system_attrs(), &SystemAttributes::default_instance());
  EXPECT_EQ(&stat.acl(), &AccessControlList::default_instance());
  EXPECT_EQ(stat.posix_attrs().size(), 0);
  EXPECT_EQ(stat.posix_attrs().mode(), 0);
  EXPECT_EQ(stat.posix_attrs().owner(), "");
  EXPECT_EQ(stat.system_attrs().truncate_epoch(), 0);
  EXPECT_EQ(stat.xattrs().xattrs_size(), 0);
  EXPECT_EQ(stat.acl().entries_size(), 0);
  EXPECT_FALSE(stat.acl().has_posix_access_mask());
  // Reading created nothing.
  EXPECT_FALSE(stat.has_posix_attrs());
  // The getters above must leave no trace: a part created by reading would be present and would be
  // written with its tag and a length of 0.
  EXPECT_EQ(WireBytes(stat), "");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The OBSOLETE_ fields 1 to 15 come first on the wire, at their fixed widths
// whatever the value, then 16 and up with two-byte tags; the declaration
// order (file_id first) plays no part.
TEST(FileAttributesSchemaTest, StatWireOrderAndWidths) {
  Stat stat;
  // The setters run in neither declaration nor number order, so the expected order can come only
  // from the serializer.
  stat.set_file_id(5);
  stat.set_snapshot_version(1);
  stat.mutable_system_attrs()->set_truncate_epoch(3);
  stat.mutable_posix_attrs()->set_size(5);
  XAttr* xattr = stat.mutable_xattrs()->add_xattrs();
  xattr->set_name("a");
  xattr->set_value("b");
  stat.mutable_acl()->set_posix_access_mask(7);
  // The numeric OBSOLETE_ fields hold their own field number as value, 1 for dev up to 14 for
  // attributes, so two swapped fields would show in the bytes.
  stat.set_obsolete_dev(1);
  stat.set_obsolete_ino(2);
  stat.set_obsolete_mode(3);
  stat.set_obsolete_nlink(4);
  stat.set_obsolete_user_id("u");
  stat.set_obsolete_group_id("g");
  stat.set_obsolete_size(7);
  stat.set_obsolete_atime_ns(8);
  stat.set_obsolete_mtime_ns(9);
  stat.set_obsolete_ctime_ns(10);
  stat.set_obsolete_blksize(11);
  stat.set_obsolete_etag(12);
  stat.set_obsolete_truncate_epoch(13);
  stat.set_obsolete_attributes(14);
  // The name is needed because XAttr requires it; without it the parse of these bytes below would
  // fail.
  stat.add_obsolete_xattrs()->set_name("o");

  // A tag is the field number times 8 plus the wire type, written as a varint. Field 15 gives 15 *
  // 8 + 2 = 122, one byte 0x7A. Field 16 gives 130, which exceeds 127 and becomes 82 01. The
  // fixed-width fields spend 4 or 8 bytes even on small values.
  const std::string wire = Bytes({
      0x09, 1,    0,    0,    0,    0,    0,    0,   0,  // OBSOLETE_dev, fixed64
      0x11, 2,    0,    0,    0,    0,    0,    0,   0,  // OBSOLETE_ino, fixed64
      0x1D, 3,    0,    0,    0,                         // OBSOLETE_mode, fixed32
      0x25, 4,    0,    0,    0,                         // OBSOLETE_nlink, fixed32
      0x2A, 0x01, 'u',                                   // OBSOLETE_user_id
      0x32, 0x01, 'g',                                   // OBSOLETE_group_id
      0x39, 7,    0,    0,    0,    0,    0,    0,   0,  // OBSOLETE_size
      0x41, 8,    0,    0,    0,    0,    0,    0,   0,  // OBSOLETE_atime_ns
      0x49, 9,    0,    0,    0,    0,    0,    0,   0,  // OBSOLETE_mtime_ns
      0x51, 10,   0,    0,    0,    0,    0,    0,   0,  // OBSOLETE_ctime_ns
      0x5D, 11,   0,    0,    0,                         // OBSOLETE_blksize, fixed32
      0x61, 12,   0,    0,    0,    0,    0,    0,   0,  // OBSOLETE_etag, fixed64
      0x68, 13,                                          // OBSOLETE_truncate_epoch, varint
      0x75, 14,   0,    0,    0,                         // OBSOLETE_attributes, fixed32
      0x7A, 0x03, 0x0A, 0x01, 'o',                       // OBSOLETE_xattrs
      0x82, 0x01, 0x02, 0x10, 0x07,                      // acl (16)
      0x88, 0x01, 0x01,                                  // snapshot_version (17)
      0xAA, 0x01, 0x02, 0x40, 0x05,                      // posix_attrs (21)
      0xB2, 0x01, 0x08, 0x0A, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, 'b',  // xattrs (22)
      0xBA, 0x01, 0x02, 0x08, 0x03,                                    // system_attrs (23)
      0xC0, 0x01, 0x05,                                                // file_id (24)
  });
  EXPECT_EQ(Hex(WireBytes(stat)), Hex(wire));

  Stat read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.obsolete_atime_ns(), 8u);
  EXPECT_EQ(read.obsolete_user_id(), "u");
  EXPECT_EQ(read.obsolete_xattrs(0).name(), "o");
  EXPECT_EQ(read.file_id(), 5);
  EXPECT_EQ(read.xattrs().xattrs(0).value(), "b");
  // An empty unknown set shows that each tag in the literal matched a declared field with the
  // right wire type. Equal bytes alone would not prove that, since unknown fields are written back
  // too.
  EXPECT_TRUE(read.GetReflection()->GetUnknownFields(read).empty());
  EXPECT_EQ(Hex(WireBytes(read)), Hex(wire));
}
#pragma GCC diagnostic pop

TEST(FileAttributesSchemaTest, PosixAttributesWireOrder) {
  PosixAttributes posix;
  posix.set_owner("o");
  posix.set_group("g");
  // Octal 040755 is 16877. In groups of 7 bits from the low end that is 0x6D, 0x03 and 0x01, and
  // the continuation bit on the first two gives ED 83 01.
  posix.set_mode(040755);
  posix.set_atime_s(5);
  posix.set_ctime_s(6);
  posix.set_mtime_s(7);
  posix.set_crtime_s(21);
  posix.set_size(8);
  posix.set_nlinks(9);
  posix.set_symlink_target("t");
  posix.set_rdev(2);
  // 4096 is 32 * 128, so the low 7 bits are zero and the value is written 80 20. Field 20 is the
  // first one here with a two-byte tag.
  posix.set_block_size(4096);
  posix.set_allocated_bytes(1);

  const std::string wire = Bytes({0x12, 0x01, 'o',         // owner
                                  0x1A, 0x01, 'g',         // group
                                  0x20, 0xED, 0x83, 0x01,  // mode 040755
                                  0x28, 0x05,              // atime_s
                                  0x30, 0x06,              // ctime_s
                                  0x38, 0x07,              // mtime_s
                                  0x40, 0x08,              // size
                                  0x48, 0x09,              // nlinks
                                  0x52, 0x01, 't',         // symlink_target
                                  0xA0, 0x01, 0x80, 0x20,  // block_size (20)
                                  0xA8, 0x01, 0x15,        // crtime_s (21)
                                  0xB0, 0x01, 0x01,        // allocated_bytes (22)
                                  0xB8, 0x01, 0x02});      // rdev (23)
  EXPECT_EQ(Hex(WireBytes(posix)), Hex(wire));
  PosixAttributes read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(Hex(WireBytes(read)), Hex(wire));
  EXPECT_EQ(read.mode(), 040755);
  EXPECT_EQ(read.crtime_s(), 21);
}

// int32 fields are varints: a negative value sign-extends to ten bytes and
// reads back as the same number.
TEST(FileAttributesSchemaTest, NegativeInt32TakesTenBytes) {
  struct Case {
    const Message& prototype;
    // The field is named by a string and reached through reflection, so one loop can cover fields
    // of different message types.
    const char* field;
    std::string tag;
  };
  const Case cases[] = {
      {PosixAttributes::default_instance(), "mode", Bytes({0x20})},
      {PosixAttributes::default_instance(), "nlinks", Bytes({0x48})},
      {PosixAttributes::default_instance(), "block_size", Bytes({0xA0, 0x01})},
      {XattrKeyValue::default_instance(), "flags", Bytes({0x18})},
  };
  // As 64 bits, -5 ends in 0xFB. Its low 7 bits are 0x7B, written as FB with the continuation bit.
  // Eight bytes of 0xFF and the final 01 carry the remaining sign bits.
  const std::string minus_five =
      Bytes({0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::unique_ptr<Message> message(c.prototype.New());
    const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
    // The lookup returns null for an unknown name, and the reflection call below needs a real
    // field, so a failure here must stop the test.
    ASSERT_NE(field, nullptr);
    // SetInt32 accepts only a field whose C++ type is int32; reflection treats another type as a
    // usage error.
    message->GetReflection()->SetInt32(message.get(), field, -5);
    EXPECT_EQ(Hex(WireBytes(*message)), Hex(c.tag + minus_five));
    std::unique_ptr<Message> read(c.prototype.New());
    ASSERT_TRUE(read->ParseFromString(c.tag + minus_five));
    // The descriptor belongs to the message type, not to one object, so the field found through
    // message also serves read.
    EXPECT_EQ(read->GetReflection()->GetInt32(*read, field), -5);
  }
}

// The client sends all three flags, false ones included; an empty filter
// is empty on the wire and excludes nothing.
TEST(FileAttributesSchemaTest, StatFilterPresenceIsOnTheWire) {
  StatFilter filter;
  EXPECT_EQ(WireBytes(filter), "");
  // Setting false still marks the field as set, so each flag costs two bytes. This lets a receiver
  // tell "do not exclude" from "not stated".
  filter.set_exclude_posix_attrs(false);
  filter.set_exclude_xattrs(false);
  filter.set_exclude_acl(false);
  EXPECT_EQ(Hex(WireBytes(filter)), Hex(Bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x00})));

  StatFilter read;
  // The middle flag is 1 and its neighbours are 0, so a mix-up of the field numbers would be seen.
  ASSERT_TRUE(read.ParseFromString(Bytes({0x08, 0x00, 0x10, 0x01, 0x18, 0x00})));
  EXPECT_TRUE(read.has_exclude_posix_attrs());
  EXPECT_FALSE(read.exclude_posix_attrs());
  EXPECT_TRUE(read.exclude_xattrs());
  // Parsing empty input succeeds and drops the three flags read before, because the parse starts
  // with a clear.
  ASSERT_TRUE(read.ParseFromString(""));
  EXPECT_FALSE(read.has_exclude_acl());
}

TEST(FileAttributesSchemaTest, EntriesRecordsAndLinksWire) {
  DirectoryEntry entry;
  entry.set_name(".");
  // file_id is field 24, so stbuf holds the three bytes C0 01 01 and is written with length 3.
  entry.mutable_stbuf()->set_file_id(1);
  entry.set_snapshot_version(0);
  entry.set_attr_access_denied(true);
  entry.set_xattr_access_denied(false);
  entry.set_acl_access_denied(false);
  const std::string entry_wire = Bytes({0x0A, 0x01, '.', 0x12, 0x03, 0xC0, 0x01, 0x01, 0x18, 0x00,
                                        0x20, 0x01, 0x28, 0x00, 0x30, 0x00});
  EXPECT_EQ(Hex(WireBytes(entry)), Hex(entry_wire));

  DirectoryEntries page;
  *page.add_entries() = entry;
  // The cursor is set to an empty string, so it appears as 12 00. The entry before it is 3 + 5 + 8
  // = 16 bytes long, hence its header 0A 10.
  page.set_iteration_cursor("");
  EXPECT_EQ(Hex(WireBytes(page)), Hex(Bytes({0x0A, 0x10}) + entry_wire + Bytes({0x12, 0x00})));

  AllocatedSizeRecord record;
  record.set_device_class(NVME);
  record.set_allocated_size_in_bytes(4096);
  // A negative size is legal on the wire and takes ten bytes after its tag, unlike 4096, which
  // takes two.
  record.set_physical_size_in_bytes(-1);
  EXPECT_EQ(Hex(WireBytes(record)), Hex(Bytes({0x08, 0x02, 0x10, 0x80, 0x20, 0x18, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));

  XattrKeyValue pair;
  pair.set_name("n");
  pair.set_value("");
  // flags is a varint in this message, so REPLACE is the single byte 02.
  pair.set_flags(XATTR_FLAGS_REPLACE);
  EXPECT_EQ(Hex(WireBytes(pair)), Hex(Bytes({0x0A, 0x01, 'n', 0x12, 0x00, 0x18, 0x02})));

  HardLink link;
  // Both required fields are set to their default values. They are present, so they are written
  // and the link counts as complete.
  link.set_parent_id(0);
  link.set_file_name("");
  EXPECT_EQ(Hex(WireBytes(link)), Hex(Bytes({0x08, 0x00, 0x12, 0x00})));
}

// XAttr.name, DirectoryEntry.name and both fields of HardLink are required;
// the requirement reaches every message that holds them at any depth.  The
// ACL has no required field anywhere, so its content never matters.
TEST(FileAttributesSchemaTest, RequiredFieldsReachTheirHolders) {
  Stat nameless_xattr;
  nameless_xattr.mutable_xattrs()->add_xattrs()->set_value("v");
  Stat nameless_obsolete_xattr;
  // Reflection adds the element by field name, so no OBSOLETE_ accessor is called here, outside
  // the region where deprecation warnings are switched off.
  nameless_obsolete_xattr.GetReflection()->AddMessage(
      &nameless_obsolete_xattr,
      nameless_obsolete_xattr.GetDescriptor()->FindFieldByName("OBSOLETE_xattrs"));
  Stat named_xattr;
  // Required means present, not filled: an empty name satisfies the check.
  named_xattr.mutable_xattrs()->add_xattrs()->set_name("");
  Stat empty_acl;
  // The call alone makes the ACL present, though it holds nothing.
  empty_acl.mutable_acl();
  Stat acl_with_entry;
  acl_with_entry.mutable_acl()->add_entries();

  DirectoryEntry entry_without_name;
  // The stat is complete, so the missing entry name is the only possible cause of the refusal.
  entry_without_name.mutable_stbuf()->set_file_id(1);
  DirectoryEntry entry_with_bad_stat;
  // Here the name is present and the fault sits three levels down, in the xattr of the copied
  // stat. Message assignment does not check required fields, so the copy itself succeeds.
  entry_with_bad_stat.set_name("a");
  *entry_with_bad_stat.mutable_stbuf() = nameless_xattr;
  DirectoryEntry entry_empty_name;
  entry_empty_name.set_name("");

  DirectoryEntries page_with_bad_entry;
  // The first entry is good and the second is empty, which shows that the check looks beyond the
  // first element.
  page_with_bad_entry.add_entries()->set_name("a");
  page_with_bad_entry.add_entries();
  DirectoryEntries page_of_good_entries;
  page_of_good_entries.add_entries()->set_name("a");

  HardLink zero_link;
  zero_link.set_parent_id(0);
  zero_link.set_file_name("");
  HardLink link_without_name;
  // Each of these two links lacks just one field, so neither requirement can hide behind the
  // other.
  link_without_name.set_parent_id(3);
  HardLink link_without_parent;
  link_without_parent.set_file_name("f");

  XAttrs xattrs_without_name;
  xattrs_without_name.add_xattrs();

  struct Case {
    const char* what;
    const Message& message;
    // The expected answer both of IsInitialized() and of ParseFromString on the message's own
    // bytes.
    bool initialized;
  };
  const Case cases[] = {
      {"Stat, empty", Stat::default_instance(), true},
      {"Stat, xattr without name", nameless_xattr, false},
      {"Stat, obsolete xattr without name", nameless_obsolete_xattr, false},
      {"Stat, xattr with an empty name", named_xattr, true},
      {"Stat, ACL without entries", empty_acl, true},
      {"Stat, ACL with an empty entry", acl_with_entry, true},
      {"XAttrs, element without name", xattrs_without_name, false},
      {"DirectoryEntry without name", entry_without_name, false},
      {"DirectoryEntry whose stbuf fails", entry_with_bad_stat, false},
      {"DirectoryEntry, empty name", entry_empty_name, true},
      {"DirectoryEntries, one bad entry", page_with_bad_entry, false},
      {"DirectoryEntries, good entries", page_of_good_entries, true},
      {"DirectoryEntries, empty", DirectoryEntries::default_instance(), true},
      {"HardLink, 0 and empty name", zero_link, true},
      {"HardLink without file_name", link_without_name, false},
      {"HardLink without parent_id", link_without_parent, false},
      {"PosixAttributes, empty", PosixAttributes::default_instance(), true},
      {"SystemAttributes, empty", SystemAttributes::default_instance(), true},
      {"StatFilter, empty", StatFilter::default_instance(), true},
      {"AllocatedSizeRecord, empty", AllocatedSizeRecord::default_instance(), true},
      {"XattrKeyValue, empty", XattrKeyValue::default_instance(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.message.IsInitialized(), c.initialized);
    const std::string bytes = WireBytes(c.message);
    std::unique_ptr<Message> read(c.message.New());
    // ParseFromString returns false for a missing required field as well as for malformed bytes.
    // The partial parse below skips the required check, so its success shows that the bytes were
    // sound and only the field was missing.
    EXPECT_EQ(read->ParseFromString(bytes), c.initialized);
    ASSERT_TRUE(read->ParsePartialFromString(bytes));
    EXPECT_EQ(WireBytes(*read), bytes);
  }
}

// A device class that the enum does not declare stays out of the field and
// travels on as unknown field 1, after the known fields.
TEST(FileAttributesSchemaTest, UndeclaredDeviceClassIsKeptAsUnknown) {
  AllocatedSizeRecord record;
  // 0x08 0x03 is device class 3, which the enum does not declare; 0x10 0x05 is the allocated size.
  ASSERT_TRUE(record.ParseFromString(Bytes({0x08, 0x03, 0x10, 0x05})));
  EXPECT_FALSE(record.has_device_class());
  // The getter falls back to the default, HDD, so a caller that skips has_device_class() cannot
  // tell an unrecognised class from a real HDD.
  EXPECT_EQ(record.device_class(), HDD);
  EXPECT_EQ(record.allocated_size_in_bytes(), 5);
  EXPECT_EQ(Hex(WireBytes(record)), Hex(Bytes({0x10, 0x05, 0x08, 0x03})));
}

// Numbers no field has (the reserved 2 of SystemAttributes, a field a newer
// service added to Stat) and a known number with the wrong wire type are
// kept and written after the known fields.
TEST(FileAttributesSchemaTest, UnknownFieldsSurvive) {
  SystemAttributes system;
  // The unknown field 2 arrives first but is written last, because known fields are serialized
  // before the unknown set: 10 01 08 05 becomes 08 05 10 01.
  ASSERT_TRUE(system.ParseFromString(Bytes({0x10, 0x01, 0x08, 0x05})));
  EXPECT_EQ(system.truncate_epoch(), 5);
  EXPECT_EQ(Hex(WireBytes(system)), Hex(Bytes({0x08, 0x05, 0x10, 0x01})));

  Stat stat;
  // C8 01 is 200, or 25 * 8 with wire type 0. Its value is one byte, so the tag of file_id follows
  // directly.
  const std::string newer = Bytes({0xC8, 0x01, 0x2A, 0xC0, 0x01, 0x07});  // field 25, then file_id
  ASSERT_TRUE(stat.ParseFromString(newer));
  EXPECT_EQ(stat.file_id(), 7);
  EXPECT_EQ(Hex(WireBytes(stat)), Hex(Bytes({0xC0, 0x01, 0x07, 0xC8, 0x01, 0x2A})));
  // The copy constructor must carry the unknown fields along, or a stat passed on by copy would
  // lose them.
  Stat copy(stat);
  EXPECT_EQ(WireBytes(copy), WireBytes(stat));

  PosixAttributes posix;
  // 0x22 is field 4 with wire type 2, while mode is a varint under 0x20. The field stays unset and
  // the bytes are kept as they came.
  ASSERT_TRUE(posix.ParseFromString(Bytes({0x22, 0x01, 'x'})));  // mode as bytes
  EXPECT_FALSE(posix.has_mode());
  EXPECT_EQ(Hex(WireBytes(posix)), Hex(Bytes({0x22, 0x01, 'x'})));
}

// Names travel as raw bytes; string fields are not checked for UTF-8 either:
// a peer's string that is not UTF-8 is at most logged, never refused or
// changed.
TEST(FileAttributesSchemaTest, TextFieldsCarryAnyBytes) {
  // The capture has to exist before the first message is written or read, so that the log lines of
  // those steps fall inside it.
  ScopedLogCapture capture;
  // The length is given because the third byte is zero: built from a plain C string, raw would end
  // after two bytes.
  const std::string raw("\xFF\xFE\x00\x80", 4);
  Stat stat;
  stat.mutable_posix_attrs()->set_owner(raw);
  stat.mutable_posix_attrs()->set_group(raw);
  stat.mutable_posix_attrs()->set_symlink_target(raw);
  stat.mutable_xattrs()->add_xattrs()->set_name(raw);
  DirectoryEntry entry;
  entry.set_name(raw);
  *entry.mutable_stbuf() = stat;
  XattrKeyValue pair;
  pair.set_name(raw);
  pair.set_value(raw);

  for (const Message* message : std::initializer_list<const Message*>{&stat, &entry, &pair}) {
    SCOPED_TRACE(message->GetDescriptor()->name());
    const std::string bytes = WireBytes(*message);
    std::unique_ptr<Message> read(message->New());
    ASSERT_TRUE(read->ParseFromString(bytes));
    // Raw strings are compared, lengths included, so the embedded zero byte does not cut the
    // comparison short.
    EXPECT_EQ(WireBytes(*read), bytes);
  }
  DirectoryEntry read;
  ASSERT_TRUE(read.ParseFromString(WireBytes(entry)));
  EXPECT_EQ(read.name(), raw);
  EXPECT_EQ(read.stbuf().posix_attrs().owner(), raw);
  EXPECT_EQ(read.stbuf().xattrs().xattrs(0).name(), raw);
#ifndef NDEBUG  // protobuf checks UTF-8 in debug builds only
  // The expected text holds the package, message and field name, so the two checks show that a
  // top-level part and a nested repeated element were both reported.
  EXPECT_TRUE(capture.Contains("'velmora.pbrpc.PosixAttributes.owner' contains invalid UTF-8"));
  EXPECT_TRUE(capture.Contains("'velmora.pbrpc.XAttr.name' contains invalid UTF-8"));
#endif
}

}  // namespace
}  // namespace velmora::pbrpc
