/*
 * Pins down how the file layout, encryption and I/O policy messages behave for code that exchanges
 * or prints them. The tests build small messages and compare their serialized bytes, shown as hex,
 * with literals written out by hand, then read fields back to check presence and defaults. Enum
 * numbers unknown to the schema must survive a parse and a write, and printed descriptors must
 * hide secrets while still showing ordinary fields. Each test creates its own messages, so none
 * depends on another or on the order in which they run.
 */
#include <string>

#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using schema_tests::WireBytes;
using testing_support::Bytes;
using testing_support::Hex;

TEST(FileDataModelSchemaTest, UnsetFieldsReadAsTheirDefaultsAndAreNotWritten) {
  OnDiskFormat format;
  EXPECT_EQ(format.crc_method(), OnDiskFormat::CRC_32C);
  EXPECT_EQ(format.persistent_format(), V1_METADATA_FILE);
  EXPECT_EQ(format.extensions(), OnDiskFormat::NONE);

  DistributionSchema distribution;
  EXPECT_EQ(distribution.coding_method(), DistributionSchema::NONE);
  // The getter reports BLOCK_LEVEL although nothing is stored, as the next check shows. Changing a
  // default in the schema would therefore change how existing messages without the field are read.
  EXPECT_EQ(distribution.striping_method(), DistributionSchema::BLOCK_LEVEL);
  EXPECT_FALSE(distribution.has_striping_method());

  // The message is a temporary, which is fine here because the enum is returned by value.
  EXPECT_EQ(FileAccessCapability().access_mode(), FileAccessCapability::READ_ONLY);

  FileEncryptionContext context;
  EXPECT_EQ(context.key_owner(), FileEncryptionContext::USER);
  EXPECT_EQ(context.file_encryption_method(), AES_XTS_128);
  EXPECT_EQ(context.key_derivation_method(), FileEncryptionContext::HMAC_SHA256);

  IoPolicy policy;
  EXPECT_EQ(policy.lost_lock_behavior(), LOST_LOCK_IO_ERROR);
  EXPECT_EQ(policy.sync_writes(), ENABLE_ALWAYS);
  EXPECT_EQ(policy.implicit_locking_mode(), NO_LOCKING);
  EXPECT_EQ(policy.keep_page_cache_mode(), KEEP_ALWAYS);
  EXPECT_EQ(policy.rpc_retry_mode(), RETRY_FOREVER);
  EXPECT_EQ(policy.ec_required_parities(), IoPolicy::RELAXED);
  EXPECT_EQ(policy.lock_scope(), IoPolicy::GLOBAL);
  EXPECT_EQ(policy.io_priority(), IoPolicy::LOW_PRIORITY);

  // Set and cleared again, the fields read as before and nothing is written.
  format.set_persistent_format(V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  // The values set here differ from the defaults, otherwise the checks after Clear() would pass
  // even if it did nothing.
  format.set_extensions(OnDiskFormat::EC_COMMIT_IDS);
  policy.set_lost_lock_behavior(LOST_LOCK_BLOCK_IO);
  format.Clear();
  policy.Clear();
  EXPECT_EQ(format.persistent_format(), V1_METADATA_FILE);
  EXPECT_EQ(format.extensions(), OnDiskFormat::NONE);
  EXPECT_EQ(policy.lost_lock_behavior(), LOST_LOCK_IO_ERROR);
  // The getters return defaults again, but only the empty output proves that the presence bits
  // were cleared too.
  EXPECT_EQ(WireBytes(format), "");
  EXPECT_EQ(WireBytes(policy), "");
}

TEST(FileDataModelSchemaTest, SegmentGoldenBytes) {
  Segment segment;
  segment.set_replication_factor(3);
  DistributionSchema* distribution = segment.mutable_distribution();
  distribution->set_data_stripe_count(4);
  distribution->set_code_stripe_count(2);
  distribution->set_coding_method(DistributionSchema::REED_SOLOMON);
  distribution->set_striping_method(DistributionSchema::OBJECT_LEVEL);
  segment.mutable_on_disk_format()->set_block_size_bytes(4096);
  // 8 << 20 is 4 * 128^3, so three zero groups precede the 4: 80 80 80 04. With its tag that is 5
  // bytes, and with the 3 of the block size the format message has length 8.
  segment.mutable_on_disk_format()->set_object_size_bytes(8 << 20);
  ReplicaSet* stripe = segment.add_stripe();
  stripe->set_version(1);
  // Device ids are not packed: each one repeats the tag 0x10, giving 10 05 10 06, and their order
  // is kept.
  stripe->add_device_id(5);
  stripe->add_device_id(6);
  segment.set_length(1 << 20);
  segment.set_start_offset(4096);

  const std::string wire = Bytes({
      0x08, 0x80, 0x20,                                      // start_offset 4096
      0x10, 0x80, 0x80, 0x40,                                // length 1 MiB
      0x1A, 0x06, 0x08, 0x01, 0x10, 0x05, 0x10, 0x06,        // stripe v1 [5, 6]
      0x22, 0x08, 0x08, 0x80, 0x20,                          // format: block 4096
      0x10, 0x80, 0x80, 0x80, 0x04,                          //   object 8 MiB
      0x2A, 0x08, 0x08, 0x04, 0x10, 0x02, 0x18, 0x02, 0x28, 0x02,  // 4+2 RS, objects
      0x30, 0x03});                                          // replication 3
  EXPECT_EQ(Hex(WireBytes(segment)), Hex(wire));

  Segment read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.stripe(0).device_id(1), 6);
  EXPECT_EQ(read.on_disk_format().object_size_bytes(), 8 << 20);
  // An absent key stays absent after parsing, so a reader can tell an unencrypted segment from one
  // with an empty key.
  EXPECT_FALSE(read.has_encryption_key());
}

// Fields are written by number, not in the order the schema declares them.
TEST(FileDataModelSchemaTest, IoPolicyIsWrittenInFieldNumberOrder) {
  IoPolicy policy;
  // The seven values all differ, so each byte group can be matched to its setter: 60 appears as 3C
  // under field 27, and this false as 00 under field 30, written because it was set.
  policy.set_enable_prefetching(false);
  policy.set_io_priority_override(7);
  policy.set_fsync_behavior(DISABLE_ALWAYS);
  policy.set_defer_close_up_to_s(60);
  policy.set_handle_concurrent_appends(true);
  policy.set_defer_writeback_after_close_up_to_s(5);
  policy.set_sync_writes(AS_REQUESTED);
  EXPECT_EQ(Hex(WireBytes(policy)), Hex(Bytes({0x08, 0x02,          // sync_writes
                                                 0xC8, 0x01, 0x05,    // 25
                                                 0xD0, 0x01, 0x01,    // 26
                                                 0xD8, 0x01, 0x3C,    // 27
                                                 0xE0, 0x01, 0x03,    // 28
                                                 0xE8, 0x01, 0x07,    // 29
                                                 0xF0, 0x01, 0x00})));  // 30, false

}

// Numbers the schema does not declare, and the reserved replica-set field,
// are not stored but kept and written back after the known fields.
TEST(FileDataModelSchemaTest, UnknownNumbersAreKept) {
  struct Case {
    const char* what;
    // A pointer to a message declared outside the table, since the loop parses into it and the
    // checks after the loop inspect the result.
    google::protobuf::Message* message;
    std::string input;
    std::string output;
  };
  ReplicaSet replica_set;
  FileEncryptionContext context;
  FileAccessCapability capability;
  IoPolicy policy;
  // In the first two rows the unknown item comes before a known one, so the output order is
  // reversed: 18 07 08 02 becomes 08 02 18 07. The last two rows hold only an undeclared enum
  // number and come back unchanged.
  const Case cases[] = {
      {"reserved replica-set field 3", &replica_set, Bytes({0x18, 0x07, 0x08, 0x02}),
       Bytes({0x08, 0x02, 0x18, 0x07})},
      {"key derivation 33", &context, Bytes({0x18, 0x21, 0x08, 0x01}),
       Bytes({0x08, 0x01, 0x18, 0x21})},
      {"access mode 6", &capability, Bytes({0x28, 0x06}), Bytes({0x28, 0x06})},
      {"retry mode 6", &policy, Bytes({0xA8, 0x01, 0x06}), Bytes({0xA8, 0x01, 0x06})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.message->ParseFromString(c.input));
    EXPECT_EQ(Hex(WireBytes(*c.message)), Hex(c.output));
  }
  EXPECT_EQ(replica_set.version(), 2);
  EXPECT_EQ(context.key_owner(), FileEncryptionContext::SYSTEM);
  EXPECT_FALSE(context.has_key_derivation_method());
  // The stored 33 is not visible here: the getter gives the default method. Code that must notice
  // an unrecognised method has to check has_key_derivation_method().
  EXPECT_EQ(context.key_derivation_method(), FileEncryptionContext::HMAC_SHA256);
  EXPECT_FALSE(capability.has_access_mode());
  EXPECT_FALSE(policy.has_rpc_retry_mode());
}

// The capability's signature, the segment keys and their salts never show in
// a printed descriptor, however deep they sit.
TEST(FileDataModelSchemaTest, SignatureAndSegmentKeysArePrintedRemoved) {
  FileStorageDescriptor descriptor;
  FileAccessCapability* capability = descriptor.mutable_access_capability();
  capability->set_global_file_id("v:1");
  capability->set_signature("SIGNATURE-BYTES");
  // Two segments are filled so that hiding is checked for each element of the repeated field, not
  // just the first.
  for (const char* key : {"FIRST-SEGMENT-KEY", "SECOND-SEGMENT-KEY"}) {
    SegmentEncryptionKey* encryption_key =
        descriptor.mutable_file_layout()->add_segment()->mutable_encryption_key();
    encryption_key->set_key_version(2);
    encryption_key->set_segment_key(key);
    encryption_key->set_key_derivation_salt("SALT-BYTES");
  }
  for (const std::string& text :
       {rpc::MessageText(descriptor), rpc::MessageTextOneLine(descriptor)}) {
    // The search is case-sensitive, so the field name "signature" in the text does not count as a
    // match; only the secret itself would.
    EXPECT_EQ(text.find("SIGNATURE"), std::string::npos) << text;
    EXPECT_EQ(text.find("SEGMENT-KEY"), std::string::npos) << text;
    EXPECT_EQ(text.find("SALT-BYTES"), std::string::npos) << text;
    // Fields that are not secret must remain readable. Without these two checks a printer that
    // returned an empty string would pass.
    EXPECT_NE(text.find("global_file_id: \"v:1\""), std::string::npos) << text;
    EXPECT_NE(text.find("key_version: 2"), std::string::npos) << text;
  }
  // A set secret is replaced by a marker, so the reader still sees that a signature was present.
  EXPECT_NE(rpc::MessageTextOneLine(descriptor)
                .find("signature: \"-----SECRET_REMOVED-----\""),
            std::string::npos);
  // The layout is printed on its own here, so hiding must not depend on starting from the
  // descriptor. The two closing braces end the key and its segment, and the text then goes on with
  // the second segment.
  EXPECT_NE(rpc::MessageTextOneLine(descriptor.file_layout())
                .find("segment_key: \"-----SECRET_REMOVED-----\" } } segment {"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::pbrpc
