// Directory listing and link targets: the listing request in field-number
// order with its fixed-width fields, the cursor as raw bytes, the order's
// presence in answers, and entries that fail the initialisation check.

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

// The cursor that continues the listing of directory 5 at the name "b".
const std::string kCursor = Bytes({0, 0, 0, 0, 0, 0, 0, 5, 'b'});

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Declared 1, 8, 2, 4, 5, 7, 9, 3, 6; written 1 to 9.  The client still
// sends the obsolete seen-entries count, as a zero fixed64.
TEST(DirectoryListingSchemaTest, ReaddirRequestWire) {
  ReaddirRequest request;
  request.set_volume_uuid("v");
  request.set_snapshot_version(0);
  request.set_directory_id(5);
  request.set_limit_directory_entries_count(100);
  request.set_names_only(false);
  request.set_iteration_cursor(kCursor);
  StatFilter* filter = request.mutable_stat_filter();
  filter->set_exclude_posix_attrs(false);
  filter->set_exclude_xattrs(true);
  filter->set_exclude_acl(false);
  request.set_obsolete_seen_directory_entries_count(0);

  const std::string wire =
      Bytes({0x0A, 0x01, 'v',                                       // volume_uuid
             0x10, 0x05,                                            // directory_id
             0x25, 0x64, 0x00, 0x00, 0x00,                          // limit 100, fixed32
             0x28, 0x00,                                            // names_only
             0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // seen count, fixed64
             0x3A, 0x09}) +
      kCursor +                                                 // iteration_cursor
      Bytes({0x40, 0x00,                                        // snapshot_version
             0x4A, 0x06, 0x08, 0x00, 0x10, 0x01, 0x18, 0x00});  // stat_filter
  EXPECT_EQ(Hex(WireBytes(request)), Hex(wire));

  // With the obsolete etag from another party: field 3 goes between 2 and 4.
  const std::string with_etag = Bytes(
      {0x0A, 0x01, 'v', 0x10, 0x05, 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x25, 0x64, 0x00, 0x00, 0x00});
  ReaddirRequest read;
  ASSERT_TRUE(read.ParseFromString(with_etag));
  EXPECT_EQ(read.obsolete_known_etag(), 0x0807060504030201u);
  EXPECT_EQ(read.limit_directory_entries_count(), 100u);
  EXPECT_EQ(Hex(WireBytes(read)), Hex(with_etag));
}
#pragma GCC diagnostic pop

// The first page asks with a present, empty cursor.
TEST(DirectoryListingSchemaTest, EmptyCursorIsPresent) {
  ReaddirRequest request;
  request.set_iteration_cursor("");
  EXPECT_EQ(Hex(WireBytes(request)), Hex(Bytes({0x3A, 0x00})));
  ReaddirRequest read;
  ASSERT_TRUE(read.ParseFromString(Bytes({0x3A, 0x00})));
  EXPECT_TRUE(read.has_iteration_cursor());
  EXPECT_EQ(WireBytes(ReaddirRequest()), "");
}

TEST(DirectoryListingSchemaTest, ReaddirResponseWireAndOrder) {
  ReaddirResponse response;
  EXPECT_FALSE(response.has_entry_order());
  EXPECT_EQ(response.entry_order(), ORDER_SIGNED);

  response.add_entries()->set_name(".");
  response.set_iteration_cursor(kCursor);
  response.set_entry_order(ORDER_UNSIGNED);
  const std::string wire =
      Bytes({0x0A, 0x03, 0x0A, 0x01, '.', 0x12, 0x09}) + kCursor + Bytes({0x18, 0x02});
  EXPECT_EQ(Hex(WireBytes(response)), Hex(wire));

  response.Clear();
  EXPECT_FALSE(response.has_entry_order());
  EXPECT_EQ(response.entry_order(), ORDER_SIGNED);

  // An undeclared order stays out of the field and is written back after
  // the known fields.
  ASSERT_TRUE(response.ParseFromString(Bytes({0x18, 0x03, 0x12, 0x00})));
  EXPECT_FALSE(response.has_entry_order());
  EXPECT_EQ(response.entry_order(), ORDER_SIGNED);
  EXPECT_EQ(response.iteration_cursor(), "");
  EXPECT_EQ(Hex(WireBytes(response)), Hex(Bytes({0x12, 0x00, 0x18, 0x03})));
}

TEST(DirectoryListingSchemaTest, EntryWithoutNameFailsTheCheck) {
  const std::string nameless = Bytes({0x0A, 0x02, 0x18, 0x00});  // entry with snapshot_version 0
  ReaddirResponse response;
  EXPECT_FALSE(response.ParseFromString(nameless));
  ASSERT_TRUE(response.ParsePartialFromString(nameless));
  EXPECT_FALSE(response.IsInitialized());
  EXPECT_EQ(Hex(WireBytes(response)), Hex(nameless));

  // A named entry whose attributes hold a nameless extended attribute.
  const std::string bad_stat =
      Bytes({0x0A, 0x0A, 0x0A, 0x01, 'a', 0x12, 0x05, 0xB2, 0x01, 0x02, 0x0A, 0x00});
  EXPECT_FALSE(response.ParseFromString(bad_stat));
  ASSERT_TRUE(response.ParsePartialFromString(bad_stat));
  EXPECT_EQ(response.entries(0).name(), "a");
  EXPECT_EQ(response.entries(0).stbuf().xattrs().xattrs_size(), 1);

  EXPECT_TRUE(ReaddirRequest::default_instance().IsInitialized());
  EXPECT_TRUE(ReadlinkRequest::default_instance().IsInitialized());
  EXPECT_TRUE(ReadlinkResponse::default_instance().IsInitialized());
}

TEST(DirectoryListingSchemaTest, ReadlinkWireAndRawBytes) {
  ReadlinkRequest request;
  request.set_volume_uuid("v");
  request.set_file_or_directory_id(5);
  request.set_snapshot_version(0);
  EXPECT_EQ(Hex(WireBytes(request)), Hex(Bytes({0x0A, 0x01, 'v', 0x10, 0x05, 0x18, 0x00})));

  // Link targets and cursors are taken as sent, valid UTF-8 or not.
  const std::string raw("\xC3\x28\x00\xFF", 4);
  ReadlinkResponse response;
  response.set_link_target_path(raw);
  const std::string wire = Bytes({0x0A, 0x04}) + raw;
  EXPECT_EQ(Hex(WireBytes(response)), Hex(wire));
  ReadlinkResponse read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.link_target_path(), raw);

  ReaddirResponse page;
  ASSERT_TRUE(page.ParseFromString(Bytes({0x12, 0x04}) + raw));
  EXPECT_EQ(page.iteration_cursor(), raw);
}

}  // namespace
}  // namespace velmora::pbrpc
