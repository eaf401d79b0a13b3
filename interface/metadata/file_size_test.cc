// Segments, file size and truncation: the required capability and size
// record and how a present but empty one satisfies them, field-number order
// with field 12 last, the unpacked catch-up lists, and the open answer
// inside a truncation's answer.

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
using testing_support::kMinusOne;

// The exact bytes are fixed in both directions: a filled request must serialise to the listed
// bytes, and those bytes must parse into a message that serialises to them again.
TEST(FileSizeSchemaTest, UpdateFileSizeRequestWire) {
  UpdateFileSizeRequest request;
  request.mutable_access_capability()->set_global_file_id("g");
  UpdateFileSizeRequest::FileSizeRecord* record = request.mutable_file_size_record();
  record->set_logical_size_in_bytes(10);
  record->set_truncate_epoch(2);
  AllocatedSizeRecord* allocated = record->add_allocated_size_record();
  // HDD has the number 0, but setting it makes the field present, so 08 00 appears in the
  // allocated record below.
  allocated->set_device_class(HDD);
  allocated->set_allocated_size_in_bytes(4096);
  allocated->set_physical_size_in_bytes(8192);
  // An explicit false is not the same as leaving the field out. It costs the bytes 18 00, and the
  // receiver can tell it was sent.
  request.set_close_file(false);
  request.set_new_mtime_s(100);
  request.set_restored_ec_file(true);
  // Set before confirm_freeze yet written after the catch-up record, because output follows field
  // numbers: 12 << 3 gives the tag 0x60.
  request.set_ec_version(1);
  request.set_confirm_freeze(true);
  UpdateFileSizeRequest::EcCatchupRecord* catchup = request.mutable_ec_catchup_record();
  // An offset of 0 is a real list element, so it takes a tag and a value of its own, 08 00.
  catchup->add_segment_offsets_to_catchup(0);
  catchup->add_segment_offsets_to_catchup(4096);
  catchup->add_catched_up_segment_offsets(8192);
  catchup->set_file_layout_version(3);

  // Lengths count the nested bytes. The size record's 0x0E is 4 bytes for its two numbers plus 2 +
  // 8 for the allocated record. The catch-up's 0x0A is 2 + 3 + 3 + 2. Adding a field inside either
  // one means changing its length too.
  const std::string wire = Bytes({
      0x0A, 0x03, 0x0A, 0x01, 'g',                                             // access_capability
      0x12, 0x0E, 0x08, 0x0A, 0x10, 0x02,                                      // file_size_record
      0x2A, 0x08, 0x08, 0x00, 0x10, 0x80, 0x20, 0x18, 0x80, 0x40,              //   allocated record
      0x18, 0x00,                                                              // close_file false
      0x20, 0x64,                                                              // new_mtime_s
      0x28, 0x01,                                                              // restored_ec_file
      0x30, 0x01,                                                              // confirm_freeze
      0x3A, 0x0A, 0x08, 0x00, 0x08, 0x80, 0x20, 0x10, 0x80, 0x40, 0x18, 0x03,  // catch-up
      0x60, 0x01,                                                              // ec_version (12)
  });
  EXPECT_EQ(Hex(WireBytes(request)), Hex(wire));

  UpdateFileSizeRequest read;
  ASSERT_TRUE(read.ParseFromString(wire));
  // Presence and value are checked separately, since the getter would also return false for a
  // field that never arrived.
  EXPECT_TRUE(read.has_close_file());
  EXPECT_FALSE(read.close_file());
  EXPECT_EQ(read.file_size_record().allocated_size_record(0).physical_size_in_bytes(), 8192);
  EXPECT_EQ(read.ec_catchup_record().segment_offsets_to_catchup(1), 4096);
  EXPECT_EQ(Hex(WireBytes(read)), Hex(wire));

  // Negative values are carried like any other, in ten-byte varints.
  UpdateFileSizeRequest negative;
  negative.set_ec_version(-1);
  negative.mutable_file_size_record()->set_truncate_epoch(-1);
  // The record's length 0x0B is one tag byte and the ten bytes of -1. This request has no
  // access_capability, so the expected bytes are those of an incomplete message.
  EXPECT_EQ(Hex(WireBytes(negative)),
            Hex(Bytes({0x12, 0x0B, 0x10}) + kMinusOne + Bytes({0x60}) + kMinusOne));
}

// One tag per offset on output; the packed form is accepted on input and
// appends to what was read before.
TEST(FileSizeSchemaTest, CatchupListsAreUnpacked) {
  UpdateFileSizeRequest::EcCatchupRecord record;
  record.add_segment_offsets_to_catchup(0);
  record.add_segment_offsets_to_catchup(4096);
  EXPECT_EQ(Hex(WireBytes(record)), Hex(Bytes({0x08, 0x00, 0x08, 0x80, 0x20})));

  UpdateFileSizeRequest::EcCatchupRecord read;
  // Three runs: 08 05 is one unpacked element, 0A 03 packs 0 and 4096 into three bytes, and 12 02
  // packs the single 8192 of the other list. A packed length counts bytes, not elements.
  ASSERT_TRUE(read.ParseFromString(
      Bytes({0x08, 0x05, 0x0A, 0x03, 0x00, 0x80, 0x20, 0x12, 0x02, 0x80, 0x40})));
  // Asserted rather than expected, because the indexed reads below need the elements to exist.
  ASSERT_EQ(read.segment_offsets_to_catchup_size(), 3);
  EXPECT_EQ(read.segment_offsets_to_catchup(0), 5);
  EXPECT_EQ(read.segment_offsets_to_catchup(1), 0);
  EXPECT_EQ(read.segment_offsets_to_catchup(2), 4096);
  ASSERT_EQ(read.catched_up_segment_offsets_size(), 1);
  EXPECT_EQ(read.catched_up_segment_offsets(0), 8192);
  // The message does not remember how its elements arrived, so the packed ones come back out with
  // one tag each.
  EXPECT_EQ(Hex(WireBytes(read)),
            Hex(Bytes({0x08, 0x05, 0x08, 0x00, 0x08, 0x80, 0x20, 0x10, 0x80, 0x40})));
}

// Capability and size record have nothing required inside, so presence
// alone satisfies the requirement; the truncation answer is initialised
// through the open answer it may hold.
TEST(FileSizeSchemaTest, RequiredFieldsAndTheirPresence) {
  // Calling the mutable accessors is enough to make both submessages present; nothing is set
  // inside them.
  UpdateFileSizeRequest both_empty;
  both_empty.mutable_access_capability();
  both_empty.mutable_file_size_record();
  // Each of these two requests fills one required submessage and omits the other, so a failure can
  // only come from the omitted one.
  UpdateFileSizeRequest without_record;
  without_record.mutable_access_capability()->set_global_file_id("g");
  UpdateFileSizeRequest without_capability;
  without_capability.mutable_file_size_record()->set_truncate_epoch(1);

  GetOrCreateSegmentRequest segment;
  segment.mutable_access_capability();
  GetOrCreateSegmentRequest segment_without_capability;
  segment_without_capability.set_offset(0);
  GetFileSizeAndTruncateEpochRequest size;
  size.mutable_access_capability();

  FTruncateResponse bad_open;
  // The link has a parent but no file_name. The fault sits two levels below the answer, so the
  // check has to descend through open_response into its links.
  bad_open.mutable_open_response()->add_links()->set_parent_id(1);
  FTruncateResponse good_open;
  HardLink* link = good_open.mutable_open_response()->add_links();
  link->set_parent_id(1);
  link->set_file_name("f");

  struct Case {
    const char* what;
    // A reference, so the messages built above must outlive the table. Default instances live as
    // long as the program.
    const Message& message;
    bool initialized;
  };
  const Case cases[] = {
      {"size update, both present and empty", both_empty, true},
      {"size update without record", without_record, false},
      {"size update without capability", without_capability, false},
      {"segment request with empty capability", segment, true},
      {"segment request without capability", segment_without_capability, false},
      {"size query with empty capability", size, true},
      {"size query without capability", GetFileSizeAndTruncateEpochRequest::default_instance(),
       false},
      {"truncation answer, link without name", bad_open, false},
      {"truncation answer, good link", good_open, true},
      {"truncation answer, no open answer", FTruncateResponse::default_instance(), true},
      {"truncation request, capability optional", FTruncateRequest::default_instance(), true},
      {"segment answer", GetOrCreateSegmentResponse::default_instance(), true},
      {"size update answer", UpdateFileSizeResponse::default_instance(), true},
      {"size query answer", GetFileSizeAndTruncateEpochResponse::default_instance(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.message.IsInitialized(), c.initialized);
    const std::string bytes = WireBytes(c.message);
    // New() makes an empty message of the same concrete type behind the base class and hands
    // ownership to the caller.
    std::unique_ptr<Message> read(c.message.New());
    // The bytes are well formed in each row. A full parse still returns false when a required
    // field is missing, so its result has to match the initialised flag.
    EXPECT_EQ(read->ParseFromString(bytes), c.initialized);
    // The partial parse clears the message first and skips the required check, so incomplete rows
    // can be compared byte for byte as well.
    ASSERT_TRUE(read->ParsePartialFromString(bytes));
    EXPECT_EQ(WireBytes(*read), bytes);
  }
  // A present but empty submessage is a tag with length 0. Those two bytes are what carries the
  // presence to the reader.
  EXPECT_EQ(Hex(WireBytes(both_empty)), Hex(Bytes({0x0A, 0x00, 0x12, 0x00})));
}

TEST(FileSizeSchemaTest, TruncationAndSegmentMessages) {
  FTruncateRequest truncate;
  truncate.mutable_access_capability()->set_global_file_id("g");
  // Truncating to 0 must reach the receiver as a present value, 10 00, and not as an absent field.
  truncate.set_new_file_size(0);
  truncate.set_clear_special_capabilities(false);
  EXPECT_EQ(Hex(WireBytes(truncate)),
            Hex(Bytes({0x0A, 0x03, 0x0A, 0x01, 'g', 0x10, 0x00, 0x20, 0x00})));
  // Set last, but its number 3 puts it between the new size (2) and the cleared capabilities (4).
  truncate.set_confirm_freeze_and_create_overlay(true);
  EXPECT_EQ(Hex(WireBytes(truncate)),
            Hex(Bytes({0x0A, 0x03, 0x0A, 0x01, 'g', 0x10, 0x00, 0x18, 0x01, 0x20, 0x00})));

  FTruncateResponse response;
  // Different epochs, 4 inside the open answer and 5 beside it, so a mix-up of the two fields
  // would show in the bytes.
  response.mutable_open_response()->set_issued_truncate_epoch(4);
  response.set_truncate_epoch(5);
  EXPECT_EQ(Hex(WireBytes(response)), Hex(Bytes({0x08, 0x05, 0x12, 0x02, 0x08, 0x04})));
  response.clear_open_response();
  EXPECT_FALSE(response.has_open_response());
  // After the clear, the getter falls back to the default instance and returns 0, not the 4 set
  // earlier.
  EXPECT_EQ(response.open_response().issued_truncate_epoch(), 0);
  EXPECT_EQ(Hex(WireBytes(response)), Hex(Bytes({0x08, 0x05})));

  GetOrCreateSegmentRequest segment;
  segment.mutable_access_capability()->set_global_file_id("g");
  // 1 << 20 fills bit 20, which is bit 6 of the third seven-bit group, hence 80 80 40.
  segment.set_offset(1 << 20);
  EXPECT_EQ(Hex(WireBytes(segment)),
            Hex(Bytes({0x0A, 0x03, 0x0A, 0x01, 'g', 0x10, 0x80, 0x80, 0x40})));

  GetOrCreateSegmentResponse layout;
  // Reading through an unset submessage gives defaults without creating it. The presence checks
  // come after the reads to prove that.
  EXPECT_EQ(layout.file_layout().segment_size(), 0);
  EXPECT_EQ(layout.file_layout().version(), 0);
  EXPECT_FALSE(layout.has_file_layout());
  EXPECT_FALSE(layout.has_access_capability());

  GetFileSizeAndTruncateEpochResponse size;
  // Empty input is a valid message here because nothing in it is required; presence is what
  // separates it from zeros that were sent.
  ASSERT_TRUE(size.ParseFromString(""));
  EXPECT_EQ(size.file_size(), 0);
  EXPECT_EQ(size.truncate_epoch(), 0);
  EXPECT_FALSE(size.has_file_size());
  EXPECT_FALSE(size.has_truncate_epoch());

  UpdateFileSizeResponse update;
  ASSERT_TRUE(update.ParseFromString(Bytes({0x08, 0x01, 0x10, 0x80, 0x20})));
  EXPECT_TRUE(update.has_read_through_limit());
  EXPECT_EQ(update.read_through_limit(), 4096);
}

// Another party's record may still carry the obsolete sizes (3 and 4):
// they are known fields, kept through parse, merge, copy and serialisation.
TEST(FileSizeSchemaTest, ObsoleteSizesOfARecordAreKept) {
  // Field 1 is 10, field 3 is 7 and field 4 is 8; the truncate epoch (2) is absent.
  const std::string obsolete = Bytes({0x08, 0x0A, 0x18, 0x07, 0x20, 0x08});
  UpdateFileSizeRequest::FileSizeRecord record;
  ASSERT_TRUE(record.ParseFromString(obsolete));
  // Unknown fields would also survive a round trip, but behind the known ones. An empty set proves
  // that 3 and 4 are declared.
  EXPECT_TRUE(record.GetReflection()->GetUnknownFields(record).empty());
  EXPECT_EQ(Hex(WireBytes(record)), Hex(obsolete));

  UpdateFileSizeRequest::FileSizeRecord merged;
  merged.set_truncate_epoch(2);
  // The source has no truncate epoch, so the target keeps its 2, and the merged record is written
  // as 1, 2, 3, 4.
  merged.MergeFrom(record);
  EXPECT_EQ(Hex(WireBytes(merged)), Hex(Bytes({0x08, 0x0A, 0x10, 0x02, 0x18, 0x07, 0x20, 0x08})));
  UpdateFileSizeRequest::FileSizeRecord copy(merged);
  EXPECT_EQ(WireBytes(copy), WireBytes(merged));
  // Swap exchanges the contents both ways, so record now holds the merged bytes and copy the
  // obsolete ones.
  copy.Swap(&record);
  EXPECT_EQ(Hex(WireBytes(record)), Hex(WireBytes(merged)));
  EXPECT_EQ(Hex(WireBytes(copy)), Hex(obsolete));
}

}  // namespace
}  // namespace velmora::pbrpc
