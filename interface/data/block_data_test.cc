// Block records and the read, write and truncate messages on the wire:
// checksums carried in a signed field, the entries of unaligned and
// end-of-file writes, the quorum read's two requests, and repeated commit
// ids accepted packed and written unpacked.

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "data/STORAGESERVICE.pb.h"
#include "interface/metadata/wire_cases.h"
#include "tests/support/wire_bytes.h"

namespace osd {
namespace {

using google::protobuf::Message;
using velmora::schema_tests::Serialized;
using velmora::testing_support::Bytes;
using velmora::testing_support::Hex;

// A checksum is 32 unsigned bits kept in an int32 field.  Values of 2^31 and
// above are negative there and go out as ten-byte varints; a peer that
// writes them as five-byte unsigned varints is read to the same 32 bits.
// Either way the bits come back unchanged when cast to uint32.
TEST(BlockMetadataTest, ChecksumBitsSurviveTheSignedField) {
  struct Row {
    uint32_t crc;
    std::string written;   // as this client writes it
    std::string unsigned_form;  // as a peer may write it
  };
  const std::vector<Row> rows = {
      {0u, Bytes({0x08, 0x00}), Bytes({0x08, 0x00})},
      {0x7FFFFFFFu, Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}),
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x07})},
      {0x80000000u, Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x08})},
      // CRC-32 of "123456789".
      {0xCBF43926u, Bytes({0x08, 0xA6, 0xF2, 0xD0, 0xDF, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Bytes({0x08, 0xA6, 0xF2, 0xD0, 0xDF, 0x0C})},
      // CRC-32C of "123456789".
      {0xE3069283u, Bytes({0x08, 0x83, 0xA5, 0x9A, 0x98, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Bytes({0x08, 0x83, 0xA5, 0x9A, 0x98, 0x0E})},
      {0xFFFFFFFFu, Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.crc);
    BlockMetadata block;
    block.set_crc(static_cast<int32_t>(row.crc));
    EXPECT_EQ(Hex(Serialized(block)), Hex(row.written));

    for (const std::string& input : {row.written, row.unsigned_form}) {
      BlockMetadata read;
      ASSERT_TRUE(read.ParseFromString(input)) << Hex(input);
      EXPECT_TRUE(read.has_crc());
      EXPECT_EQ(static_cast<uint32_t>(read.crc()), row.crc);
      EXPECT_TRUE(read.GetReflection()->GetUnknownFields(read).empty());
      EXPECT_EQ(Hex(Serialized(read)), Hex(row.written));
    }
  }
}

// An unaligned direct write of bytes 1000 to 9999 of an object with 4096-byte
// blocks: blocks 0, 1 and 2 with block_offset 1000, 0 and 0.  A zero
// block_number and a zero offset are sent, not left out.
TEST(WriteRequestTest, UnalignedDirectWriteEntries) {
  WriteRequest write;
  write.set_object_number(0);
  const int32_t offsets[] = {1000, 0, 0};
  for (int32_t i = 0; i < 3; ++i) {
    BlockMetadata* block = write.add_block_metadata();
    block->set_crc(i + 1);
    block->set_block_number(i);
    block->set_block_offset(offsets[i]);
  }
  write.set_sync(true);
  write.set_direct(true);

  const std::string wire = Bytes({
      0x10, 0x00,                                                // object_number
      0x22, 0x07, 0x08, 0x01, 0x10, 0x00, 0x38, 0xE8, 0x07,      // block 0 from 1000
      0x22, 0x06, 0x08, 0x02, 0x10, 0x01, 0x38, 0x00,            // block 1
      0x22, 0x06, 0x08, 0x03, 0x10, 0x02, 0x38, 0x00,            // block 2
      0x28, 0x01,                                                // sync
      0x38, 0x01,                                                // direct
  });
  EXPECT_EQ(Hex(Serialized(write)), Hex(wire));

  WriteRequest read;
  ASSERT_TRUE(read.ParseFromString(wire));
  ASSERT_EQ(read.block_metadata_size(), 3);
  EXPECT_EQ(read.block_metadata(0).block_offset(), 1000);
  EXPECT_TRUE(read.block_metadata(1).has_block_offset());
  EXPECT_EQ(read.block_metadata(2).block_number(), 2);
}

// Every field of a write, as the rewrite of the block that holds a new end of
// file of an erasure-coded file sends them: block 3 of object 2 (8 MiB
// objects, 4096-byte blocks) with 100 valid bytes gives the new size
// 16,789,604.  notifyClose (9) keeps its camel-case name on the wire side
// and is written between write_ec_options (8) and deallocate_blocks (10).
TEST(WriteRequestTest, RewriteWithTruncateCarriedAlong) {
  WriteRequest write;
  write.set_object_number(2);
  BlockMetadata* block = write.add_block_metadata();
  block->set_crc(static_cast<int32_t>(0xCBF43926u));
  block->set_block_number(3);
  block->set_block_length(100);
  block->set_expected_block_version(7);
  write.set_sync(true);
  write.set_direct(true);
  WriteEcOptions* ec = write.mutable_write_ec_options();
  ec->set_object_commit_id(9);
  ec->set_repair_overwrite(false);
  ec->set_all_objects_restored(false);
  ec->add_expected_object_commit_id(8);
  write.set_notifyclose(false);
  write.set_deallocate_blocks(false);
  write.mutable_expected_filesize()->set_truncate_epoch(4);
  write.mutable_piggy_backed_truncate()->set_new_file_size(16789604);
  write.mutable_piggy_backed_truncate()->set_truncate_epoch(4);
  write.set_overwrite_only_padding_blocks(false);

  const std::string wire = Bytes({
      0x10, 0x02,                                                    // object_number
      0x22, 0x11,                                                    // block_metadata
      0x08, 0xA6, 0xF2, 0xD0, 0xDF, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  //   crc
      0x10, 0x03,                                                    //   block_number
      0x30, 0x64,                                                    //   block_length 100
      0x40, 0x07,                                                    //   expected_block_version
      0x28, 0x01,                                                    // sync
      0x38, 0x01,                                                    // direct
      0x42, 0x08, 0x08, 0x09, 0x10, 0x00, 0x20, 0x00, 0x28, 0x08,    // write_ec_options
      0x48, 0x00,                                                    // notifyClose
      0x50, 0x00,                                                    // deallocate_blocks
      0x5A, 0x02, 0x10, 0x04,                                        // expected_filesize
      0x62, 0x07, 0x08, 0xE4, 0xE0, 0x80, 0x08, 0x10, 0x04,          // piggy_backed_truncate
      0x68, 0x00,                                                    // overwrite_only_padding
  });
  EXPECT_EQ(Hex(Serialized(write)), Hex(wire));

  WriteRequest read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_TRUE(read.has_notifyclose());
  EXPECT_EQ(read.piggy_backed_truncate().new_file_size(), 16789604);
  EXPECT_EQ(static_cast<uint32_t>(read.block_metadata(0).crc()), 0xCBF43926u);
  EXPECT_FALSE(read.expected_filesize().has_size_in_bytes());
  EXPECT_EQ(read.expected_filesize().truncate_epoch(), 4);
  EXPECT_TRUE(read.write_ec_options().has_repair_overwrite());
  EXPECT_TRUE(read.GetReflection()->GetUnknownFields(read).empty());
  EXPECT_EQ(Hex(Serialized(read)), Hex(wire));
}

// The reads: a cache fill of an erasure-coded object asking for block
// versions, the quorum read's data and version-only requests (offset 0 and
// false are sent, not left out), and the answers with padding, deallocated
// and length-carrying entries.
TEST(ReadMessagesTest, GoldenBytes) {
  ReadRequest fill;
  fill.set_object_number(1);
  fill.set_offset_in_object(4096);
  fill.set_bytes_to_read(8192);
  fill.set_verify_crc(false);
  fill.mutable_read_ec_options()->set_expected_object_commit_id(3);
  fill.set_include_block_versions(true);
  EXPECT_EQ(Hex(Serialized(fill)), Hex(Bytes({0x18, 0x01, 0x20, 0x80, 0x20, 0x28, 0x80, 0x40,
                                              0x38, 0x00, 0x42, 0x02, 0x08, 0x03, 0x50, 0x01})));

  InconsistentReadRequest data_read;
  data_read.set_object_number(0);
  data_read.set_offset_in_object(0);
  data_read.set_bytes_to_read(8192);
  data_read.set_read_only_object_version(false);
  data_read.set_trigger_primary_election(true);
  EXPECT_EQ(Hex(Serialized(data_read)), Hex(Bytes({0x10, 0x00, 0x18, 0x00, 0x20, 0x80, 0x40,
                                                   0x30, 0x00, 0x38, 0x01})));

  InconsistentReadRequest version_read;
  version_read.set_object_number(0);
  version_read.set_offset_in_object(0);
  version_read.set_bytes_to_read(0);
  version_read.set_read_only_object_version(true);
  EXPECT_EQ(Hex(Serialized(version_read)),
            Hex(Bytes({0x10, 0x00, 0x18, 0x00, 0x20, 0x00, 0x30, 0x01})));

  const std::string entries = Bytes({
      0x0A, 0x04, 0x08, 0x05, 0x10, 0x00,              // block 0, crc 5
      0x0A, 0x04, 0x10, 0x01, 0x18, 0x01,              // block 1, padding
      0x0A, 0x08, 0x08, 0x06, 0x10, 0x02, 0x28, 0x01,  // block 2, deallocated,
      0x30, 0x64,                                      //   100 valid bytes
  });
  ReadResponse read;
  ASSERT_TRUE(read.ParseFromString(entries));
  ASSERT_EQ(read.block_metadata_size(), 3);
  EXPECT_TRUE(read.block_metadata(0).has_block_number());
  EXPECT_FALSE(read.block_metadata(0).has_padding_block());
  EXPECT_TRUE(read.block_metadata(1).padding_block());
  EXPECT_FALSE(read.block_metadata(1).has_crc());
  EXPECT_TRUE(read.block_metadata(2).deallocated());
  EXPECT_EQ(read.block_metadata(2).crc(), 6);
  EXPECT_EQ(read.block_metadata(2).block_length(), 100);
  EXPECT_EQ(Hex(Serialized(read)), Hex(entries));

  // The same entries under number 2, between the version (1) and the device
  // that answered (3).
  InconsistentReadResponse quorum;
  quorum.set_object_version(5);
  quorum.mutable_block_metadata()->CopyFrom(read.block_metadata());
  quorum.set_device_id(17);
  const std::string expected = Bytes({
      0x08, 0x05,                                      // object_version
      0x12, 0x04, 0x08, 0x05, 0x10, 0x00,              // block 0
      0x12, 0x04, 0x10, 0x01, 0x18, 0x01,              // block 1
      0x12, 0x08, 0x08, 0x06, 0x10, 0x02, 0x28, 0x01, 0x30, 0x64,  // block 2
      0x18, 0x11,                                      // device_id
  });
  EXPECT_EQ(Hex(Serialized(quorum)), Hex(expected));
}

// Truncates: a replicated file sends size and epoch only; an erasure-coded
// one adds its options, with repair_overwrite always present.
TEST(TruncateRequestTest, GoldenBytes) {
  TruncateRequest plain;
  plain.set_new_file_size(4096);
  plain.set_truncate_epoch(2);
  EXPECT_EQ(Hex(Serialized(plain)), Hex(Bytes({0x10, 0x80, 0x20, 0x18, 0x02})));

  TruncateRequest coded;
  coded.set_new_file_size(0);
  coded.set_truncate_epoch(3);
  coded.mutable_truncate_ec_options()->set_ec_commit_id(4);
  coded.mutable_truncate_ec_options()->set_repair_overwrite(true);
  EXPECT_EQ(Hex(Serialized(coded)),
            Hex(Bytes({0x10, 0x00, 0x18, 0x03, 0x2A, 0x04, 0x08, 0x04, 0x18, 0x01})));
}

// Lists of commit ids arrive packed or unpacked, or both mixed, and are
// written unpacked, one tag per entry, in their order.
TEST(CommitIdListsTest, AcceptedPackedAndWrittenUnpacked) {
  struct Row {
    const Message* prototype;
    const char* field;
    uint8_t number;
  };
  const std::vector<Row> rows = {
      {&EcState::default_instance(), "object_commit_ids", 3},
      {&CommitEcStateRequest::default_instance(), "expected_object_commit_id", 4},
      {&WriteEcOptions::default_instance(), "expected_object_commit_id", 5},
      {&TruncateEcOptions::default_instance(), "expected_object_commit_id", 5},
      {&GetEcStateResponse::default_instance(), "OBSOLETE_object_commit_ids", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    const uint8_t varint_tag = static_cast<uint8_t>(row.number << 3);
    const uint8_t packed_tag = static_cast<uint8_t>(varint_tag | 2);
    const std::string unpacked = Bytes({varint_tag, 0x01, varint_tag, 0x02, varint_tag, 0x96,
                                        0x01});
    const std::vector<std::string> inputs = {
        unpacked,
        Bytes({packed_tag, 0x04, 0x01, 0x02, 0x96, 0x01}),
        Bytes({varint_tag, 0x01, packed_tag, 0x03, 0x02, 0x96, 0x01}),
    };
    for (const std::string& input : inputs) {
      std::unique_ptr<Message> message(row.prototype->New());
      ASSERT_TRUE(message->ParseFromString(input)) << Hex(input);
      const auto* field = message->GetDescriptor()->FindFieldByName(row.field);
      ASSERT_NE(field, nullptr);
      const auto* reflection = message->GetReflection();
      ASSERT_EQ(reflection->FieldSize(*message, field), 3);
      EXPECT_EQ(reflection->GetRepeatedInt64(*message, field, 0), 1);
      EXPECT_EQ(reflection->GetRepeatedInt64(*message, field, 1), 2);
      EXPECT_EQ(reflection->GetRepeatedInt64(*message, field, 2), 150);
      EXPECT_EQ(Hex(Serialized(*message)), Hex(unpacked));
    }
  }
}

}  // namespace
}  // namespace osd
