// The exact bytes of the management messages: set fields in number order
// whatever their declaration order, fixed-width mode and fraction fields,
// repeated scalars written unpacked and read in both forms, undefined and
// reserved numbers kept, merging, and malformed input refused.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::mrc {
namespace {

using google::protobuf::Message;
using schema_tests::As;
using schema_tests::BuildCase;
using schema_tests::kUtf8Complaints;
using schema_tests::NotUtf8Case;
using schema_tests::ReadCase;
using schema_tests::RefusedCase;
using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;
using VerificationResult = VerifyPlacementResponse::VerificationResult;

// Retired fields with the deprecated mark are touched on purpose here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

TEST(MrcManagementWireTest, VolumeAndReplicaMessages) {
  // Each build entry pairs a label with a function that fills a message and returns its bytes,
  // followed by the exact bytes expected. A tag byte is the field number times eight plus the wire
  // type, where 0 is a varint, 2 is length-delimited and 5 is four fixed bytes. So 0x15 is 2 * 8 +
  // 5, field 2 in fixed form, and 0x3A is 7 * 8 + 2, field 7 with a length after it.
  const BuildCase cases[] = {
      {"mode 0755: wire type 5, four bytes, least significant first",
       [] {
         Volume m;
         // The leading zero makes the literal octal: 0755 is 493, or 0x1ED, which gives ED 01 00
         // 00 in little-endian order. As a varint the same number would take two bytes, ED 03, so
         // the expected bytes also pin the fixed-width type.
         m.set_mode(0755);
         return Serialized(m);
       },
       Bytes({0x15, 0xED, 0x01, 0x00, 0x00})},
      {"mode 0 is still written",
       [] {
         Volume m;
         // Calling the setter marks the field as present, and presence rather than the value
         // decides whether it is written. Zero therefore still costs five bytes, and a reader can
         // tell a mode of 0 from a mode that was not set.
         m.set_mode(0);
         return Serialized(m);
       },
       Bytes({0x15, 0x00, 0x00, 0x00, 0x00})},
      {"replica ids (6) before tenant_id (7), declared first",
       [] {
         Volume m;
         // The setter for field 7 runs before the calls for field 6, so the expected bytes show
         // that call order has no influence. Each id carries its own 0x30 tag; a packed list would
         // instead be 32 02 01 02, one tag and a length for both ids.
         m.set_tenant_id("t");
         m.add_replica_device_ids(1);
         m.add_replica_device_ids(2);
         return Serialized(m);
       },
       Bytes({0x30, 0x01, 0x30, 0x02, 0x3A, 0x01, 't'})},
      {"every Volume field",
       [] {
         Volume m;
         m.set_id("i");
         m.set_mode(1);
         m.set_owner_user_id("u");
         m.set_owner_group_id("g");
         m.set_tenant_id("t");
         // A negative id is sign-extended to 64 bits and cut into groups of seven. Nine FF bytes
         // carry 63 bits and the closing 01 carries the last one, so -1 takes ten bytes after its
         // tag.
         m.add_replica_device_ids(-1);
         // Asking for the mutable sub-message is enough to make it present, even though nothing in
         // it is set. It is written as its tag and a length of zero, 42 00.
         m.mutable_root_acl();
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'i', 0x15, 0x01, 0x00, 0x00, 0x00, 0x22, 0x01, 'u', 0x2A, 0x01, 'g',
              0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x3A, 0x01, 't',
              0x42, 0x00})},
      {"CreateVolumeRequest",
       [] {
         CreateVolumeRequest m;
         // The length prefix counts the nested bytes only: 0A 01 'v' is three bytes, hence 0A 03
         // in front of it. Both tags are 0x0A because the volume is field 1 of the request and the
         // id is field 1 of the volume.
         m.mutable_volume()->set_id("v");
         return Serialized(m);
       },
       Bytes({0x0A, 0x03, 0x0A, 0x01, 'v'})},
      {"RemoveReplicaRequest, stripe -1 in ten bytes",
       [] {
         RemoveReplicaRequest m;
         // The setters run from field 6 down to field 1, the reverse of the expected order. The
         // explicit false survives as 30 00 at the end, which keeps a deliberate "not required"
         // distinct from a flag that nobody set.
         m.set_remove_catch_up_required(false);
         m.set_expected_replica_set_version(5);
         m.set_stripe_number(-1);
         m.set_segment_offset(3);
         m.set_device_id(2);
         m.set_global_file_id("f");
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'f', 0x10, 0x02, 0x18, 0x03, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x28, 0x05, 0x30, 0x00})},
      {"AddReplicaResponse with an empty retired replica set",
       [] {
         AddReplicaResponse m;
         m.mutable_obsolete_upgrade_replica_set();
         return Serialized(m);
       },
       Bytes({0x12, 0x00})},
      {"StorageFileCorrections: the retired flag (4) between 3 and 5",
       [] {
         StorageFileCorrections m;
         m.set_segment_offset(1);
         m.set_stripe_number(2);
         // The add call returns the new list element, so the action is set in place. ADD is
         // written as 1, making the element 08 01 and the entry 1A 02 08 01.
         m.add_replica_correction()->set_action(ReplicaCorrection::ADD);
         m.set_minority_replica_set(true);
         m.set_errorcode(INCOMPLETE);
         m.set_obsolete_incomplete(true);
         return Serialized(m);
       },
       Bytes({0x08, 0x01, 0x10, 0x02, 0x1A, 0x02, 0x08, 0x01, 0x20, 0x01, 0x28, 0x01, 0x30,
              0x01})},
  };
  schema_tests::ExpectBuilt(cases);

  // Each read entry gives a label, the default instance of the type to parse, the input bytes, an
  // optional check on the parsed message and the bytes expected when it is written again. Where
  // the check is nullptr, the rewritten bytes are the whole expectation. Input and output differ
  // where parsing normalizes something, such as field order, a packed list or a repeated
  // occurrence of a single field.
  const ReadCase read[] = {
      {"mode 0 is present", Volume::default_instance(), Bytes({0x15, 0x00, 0x00, 0x00, 0x00}),
       [](const Message& m) { EXPECT_TRUE(As<Volume>(m).has_mode()); },
       Bytes({0x15, 0x00, 0x00, 0x00, 0x00})},
      {"replica ids packed, then unpacked", Volume::default_instance(),
       Bytes({0x32, 0x02, 0x01, 0x02, 0x30, 0x03}),
       [](const Message& m) {
         // The input holds 32 02 01 02, a packed run of two ids, and then 30 03, a single unpacked
         // one. Both forms append to the same list in arrival order, and writing uses one tag per
         // id whatever form came in. The copy into a vector allows a comparison of the whole list,
         // length included.
         const auto& ids = As<Volume>(m).replica_device_ids();
         EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.end()), (std::vector<int64_t>{1, 2, 3}));
       },
       Bytes({0x30, 0x01, 0x30, 0x02, 0x30, 0x03})},
      {"reserved 3 written after field 8", Volume::default_instance(),
       Bytes({0x18, 0x01, 0x42, 0x00}),
       [](const Message& m) { EXPECT_TRUE(As<Volume>(m).has_root_acl()); },
       Bytes({0x42, 0x00, 0x18, 0x01})},
      {"retired flag", StorageFileCorrections::default_instance(), Bytes({0x20, 0x01}),
       [](const Message& m) { EXPECT_TRUE(As<StorageFileCorrections>(m).obsolete_incomplete()); },
       Bytes({0x20, 0x01})},
      {"reserved 1 in an empty response", CreateVolumeResponse::default_instance(),
       Bytes({0x08, 0x01}), nullptr, Bytes({0x08, 0x01})},
      {"reserved 2", RemoveReplicaResponse::default_instance(), Bytes({0x12, 0x00}), nullptr,
       Bytes({0x12, 0x00})},
      {"fields of an empty response", DeleteVolumeResponse::default_instance(),
       Bytes({0x0A, 0x01, 'x', 0x10, 0x02}), nullptr, Bytes({0x0A, 0x01, 'x', 0x10, 0x02})},
      {"a scalar occurring twice keeps the last", RemoveReplicaRequest::default_instance(),
       Bytes({0x10, 0x01, 0x10, 0x02}),
       [](const Message& m) { EXPECT_EQ(As<RemoveReplicaRequest>(m).device_id(), 2); },
       Bytes({0x10, 0x02})},
      {"any nonzero varint is true", RemoveReplicaRequest::default_instance(),
       Bytes({0x30, 0x80, 0x01}),
       [](const Message& m) {
         // The value arrives as 80 01, which is 128. Its low seven bits are all zero, so a reader
         // that looked at the first byte alone would get false. The number is not kept: the flag
         // is written back as plain 01.
         EXPECT_TRUE(As<RemoveReplicaRequest>(m).remove_catch_up_required());
       },
       Bytes({0x30, 0x01})},
  };
  schema_tests::ExpectRead(read);
}

TEST(MrcManagementWireTest, PlacementStripeAndOrphanMessages) {
  const BuildCase cases[] = {
      {"fraction 0.25: wire type 5, little-endian single precision",
       [] {
         GetSuitableStorageDeviceRequest m;
         // 0.25 is 2 to the power -2, so the stored exponent is 127 - 2 = 125 and the bits are
         // 0x3E800000. Least significant byte first that is 00 00 80 3E, behind tag 0x4D, field 9
         // with wire type 5.
         m.set_free_space_upper_boundary_fraction(0.25f);
         return Serialized(m);
       },
       Bytes({0x4D, 0x00, 0x00, 0x80, 0x3E})},
      {"fraction 0 is still written",
       [] {
         GetSuitableStorageDeviceRequest m;
         // Positive zero is four zero bytes, the same as the type's default, and is written only
         // because the setter made the field present. Skipping zero values when writing would turn
         // an explicit boundary of 0 into an unset one.
         m.set_free_space_upper_boundary_fraction(0.0f);
         return Serialized(m);
       },
       Bytes({0x4D, 0x00, 0x00, 0x00, 0x00})},
      {"stripe_number -1",
       [] {
         GetSuitableStorageDeviceRequest m;
         m.set_stripe_number(-1);
         return Serialized(m);
       },
       Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"every GetSuitableStorageDeviceRequest field",
       [] {
         GetSuitableStorageDeviceRequest m;
         // 1.0 has the bits 0x3F800000, hence 00 00 80 3F at the very end. The calls run from
         // field 9 down to field 1, and the numbers 4, 5 and 7 are absent because the type
         // reserves them.
         m.set_free_space_upper_boundary_fraction(1.0f);
         m.set_device_to_be_replaced(8);
         m.set_physical_size(6);
         m.set_stripe_number(3);
         m.set_segment_offset(2);
         m.set_global_file_id("f");
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'f', 0x10, 0x02, 0x18, 0x03, 0x30, 0x06, 0x40, 0x08, 0x4D, 0x00, 0x00,
              0x80, 0x3F})},
      {"device id first, the empty storage file still written",
       [] {
         VerifyPlacementRequest m;
         m.set_volume_uuid("v");
         m.set_device_id(1);
         // Adding an element and leaving it untouched still counts as one list entry, written as
         // 4A 00. Dropping empty elements would change the size of the list on the reader's side.
         m.add_storage_file();
         return Serialized(m);
       },
       Bytes({0x10, 0x01, 0x42, 0x01, 'v', 0x4A, 0x00})},
      {"VerifyPlacementRequest: the retired time (5) after the device id",
       [] {
         VerifyPlacementRequest m;
         m.set_volume_uuid("v");
         m.add_storage_file()->set_physical_size(6);
         m.set_device_id(1);
         // Field 5 is set last but is written second, between the device id (2) and the volume
         // (8). The storage file comes after both as 4A 02 30 06, its two inner bytes being the
         // physical size in field 6.
         m.set_obsolete_minimum_global_system_time_ms(5);
         return Serialized(m);
       },
       Bytes({0x10, 0x01, 0x28, 0x05, 0x42, 0x01, 'v', 0x4A, 0x02, 0x30, 0x06})},
      {"file_condition set to its default",
       [] {
         VerificationResult m;
         // OK is the enum's zero value, so the two bytes 08 00 exist only because the field was
         // set. A result that states OK is thereby different on the wire from one that states
         // nothing.
         m.set_file_condition(OK);
         return Serialized(m);
       },
       Bytes({0x08, 0x00})},
      {"flags and errorCode",
       [] {
         VerificationResult m;
         m.set_obsolete_incomplete(true);
         m.set_minority_replica_set(true);
         m.set_catch_up_required(true);
         // The error code is field 7 and is written as 38 03. The three flags take 5, 6 and 8
         // around it, so the code lands between flags although it is set after them.
         m.set_errorcode(MAJORITY_INACCESSIBLE);
         return Serialized(m);
       },
       Bytes({0x28, 0x01, 0x30, 0x01, 0x38, 0x03, 0x40, 0x01})},
      {"every VerificationResult field, 1 to 8 in turn",
       [] {
         VerificationResult m;
         // TMP_FILE_EXPIRED is 12, hence 08 0C. The untouched correction and the untouched
         // descriptor each shrink to a tag and a zero length, 12 00 and 1A 00, while the path set
         // near the end moves up to its place as field 4.
         m.set_file_condition(TMP_FILE_EXPIRED);
         m.set_errorcode(INCOMPLETE);
         m.add_replica_corrections();
         m.mutable_file_storage_descriptor();
         m.set_minority_replica_set(true);
         m.set_catch_up_required(true);
         m.set_obsolete_path("p");
         m.set_obsolete_incomplete(true);
         return Serialized(m);
       },
       Bytes({0x08, 0x0C, 0x12, 0x00, 0x1A, 0x00, 0x22, 0x01, 'p', 0x28, 0x01, 0x30, 0x01, 0x38,
              0x01, 0x40, 0x01})},
      {"VerifyPlacementResponse",
       [] {
         VerifyPlacementResponse m;
         // The first result stays empty and the second carries a condition, so the expected 22 00
         // 22 02 08 06 shows that list elements keep the order in which they were added and that
         // an empty one holds its position.
         m.add_verification_result();
         m.add_verification_result()->set_file_condition(FILE_ORPHANED);
         return Serialized(m);
       },
       Bytes({0x22, 0x00, 0x22, 0x02, 0x08, 0x06})},
      {"Stripe",
       [] {
         Stripe m;
         m.set_stripe_id(2);
         m.set_expected_replica_set_version(7);
         return Serialized(m);
       },
       Bytes({0x08, 0x02, 0x10, 0x07})},
      {"the stripe as the only stripe to replace",
       [] {
         ReplaceStripesRequest m;
         // The returned pointer refers to an element owned by the request, so it must not be
         // deleted and must not outlive the request. The element's bytes, 08 02 10 07, are the
         // same four as for a Stripe on its own; the list only adds 22 04 in front.
         Stripe* stripe = m.add_stripe_to_replace();
         stripe->set_stripe_id(2);
         stripe->set_expected_replica_set_version(7);
         return Serialized(m);
       },
       Bytes({0x22, 0x04, 0x08, 0x02, 0x10, 0x07})},
      {"ForgetOrphanedFileRequest and Response",
       [] {
         ForgetOrphanedFileRequest request;
         request.set_file_or_directory_id(2);
         request.set_volume_uuid("v");
         ForgetOrphanedFileResponse response;
         response.mutable_file_storage_descriptor()->set_replication_factor(3);
         // The two encodings are simply joined to share one entry, and nothing on the wire marks
         // where the first ends. The request is the first five bytes, 0A 01 'v' 10 02; the
         // response is 0A 02 28 03, a descriptor with field 5 set to 3. The joined string serves
         // only for comparison and is not meant to be parsed as one message.
         return Serialized(request) + Serialized(response);
       },
       Bytes({0x0A, 0x01, 'v', 0x10, 0x02, 0x0A, 0x02, 0x28, 0x03})},
  };
  schema_tests::ExpectBuilt(cases);

  // Fields under reserved or unused numbers are kept in the order they arrived and written after
  // the known ones, without being sorted. For 38 07 20 04 2A 00 10 00 the known field 2 moves to
  // the front, and the others follow as 7, 4, 5, just as they came.
  const ReadCase read[] = {
      {"fraction 0 is present", GetSuitableStorageDeviceRequest::default_instance(),
       Bytes({0x4D, 0x00, 0x00, 0x00, 0x00}),
       [](const Message& m) {
         const auto& request = As<GetSuitableStorageDeviceRequest>(m);
         // Presence has to be asked for directly, since the getter returns 0 both for an explicit
         // zero and for an unset field.
         EXPECT_TRUE(request.has_free_space_upper_boundary_fraction());
       },
       Bytes({0x4D, 0x00, 0x00, 0x00, 0x00})},
      // The four bytes travel unchanged whatever they hold.
      {"a NaN with a payload", GetSuitableStorageDeviceRequest::default_instance(),
       Bytes({0x4D, 0x01, 0x00, 0xC0, 0x7F}),
       [](const Message& m) {
         // A NaN compares unequal to everything, itself included, so EXPECT_EQ on the float could
         // not pass. The check copies the four bytes into an integer and compares those. The input
         // 01 00 C0 7F is 0x7FC00001, a quiet NaN whose lowest payload bit is set, and that bit
         // would be lost if the value were replaced by a standard NaN.
         const float value =
             As<GetSuitableStorageDeviceRequest>(m).free_space_upper_boundary_fraction();
         uint32_t bits = 0;
         std::memcpy(&bits, &value, sizeof bits);
         EXPECT_EQ(bits, 0x7FC00001u);
       },
       Bytes({0x4D, 0x01, 0x00, 0xC0, 0x7F})},
      {"minus infinity", GetSuitableStorageDeviceRequest::default_instance(),
       Bytes({0x4D, 0x00, 0x00, 0x80, 0xFF}), nullptr, Bytes({0x4D, 0x00, 0x00, 0x80, 0xFF})},
      {"reserved 4, 5 and 7", GetSuitableStorageDeviceRequest::default_instance(),
       Bytes({0x38, 0x07, 0x20, 0x04, 0x2A, 0x00, 0x10, 0x00}), nullptr,
       Bytes({0x10, 0x00, 0x38, 0x07, 0x20, 0x04, 0x2A, 0x00})},
      {"reserved 1", VerifyPlacementRequest::default_instance(), Bytes({0x08, 0x05}),
       [](const Message& m) { EXPECT_FALSE(As<VerifyPlacementRequest>(m).has_device_id()); },
       Bytes({0x08, 0x05})},
      {"reserved 1 to 3", VerifyPlacementResponse::default_instance(),
       Bytes({0x1A, 0x00, 0x22, 0x00, 0x08, 0x01}), nullptr,
       Bytes({0x22, 0x00, 0x1A, 0x00, 0x08, 0x01})},
      {"unused 4 and 5", StorageFile::default_instance(), Bytes({0x20, 0x04, 0x28, 0x05}),
       nullptr, Bytes({0x20, 0x04, 0x28, 0x05})},
      {"two storage descriptors merge into one", VerificationResult::default_instance(),
       Bytes({0x1A, 0x02, 0x28, 0x02, 0x1A, 0x02, 0x0A, 0x00}),
       [](const Message& m) {
         // The first occurrence holds 28 02, replication factor 2, and the second holds only 0A
         // 00, an empty field 1. The factor is still 2 afterwards, so the second occurrence was
         // merged in rather than put in place of the first. Written again there is one descriptor
         // of four bytes, with its fields in number order.
         EXPECT_EQ(As<VerificationResult>(m).file_storage_descriptor().replication_factor(), 2);
       },
       Bytes({0x1A, 0x04, 0x0A, 0x00, 0x28, 0x02})},
  };
  schema_tests::ExpectRead(read);
}

#pragma GCC diagnostic pop

TEST(MrcManagementWireTest, AccountingCheckpointAndPathMessages) {
  // The Usage counters are plain varint fields, and number 13, error_count, is the one whose place
  // in the declaration differs most from its place on the wire. Its tag is 13 * 8 = 104, or 0x68,
  // still a single byte; field numbers from 16 up would need two.
  const BuildCase cases[] = {
      {"error_count, declared second, comes last",
       [] {
         VolumeUsage::Usage m;
         m.set_file_count(2);
         m.set_error_count(1);
         m.set_logical_bytes(3);
         return Serialized(m);
       },
       Bytes({0x08, 0x02, 0x10, 0x03, 0x68, 0x01})},
      {"file_count -1",
       [] {
         VolumeUsage::Usage m;
         m.set_file_count(-1);
         return Serialized(m);
       },
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"every counter, in number order",
       [] {
         VolumeUsage::Usage m;
         // Each counter is given its own field number as its value, so every pair in the expected
         // bytes explains itself: 68 0D is field 13 holding 13. Two counters with exchanged
         // numbers would show up at once. Keep the pattern when adding a counter. The gaps at 6
         // and 10 are reserved numbers.
         m.set_file_count(1);
         m.set_error_count(13);
         m.set_directory_count(4);
         m.set_special_files_count(5);
         m.set_delete_after_retention_file_count(14);
         m.set_logical_bytes(2);
         m.set_hdd_physical_bytes(3);
         m.set_hdd_allocated_bytes(8);
         m.set_ssd_physical_bytes(7);
         m.set_ssd_allocated_bytes(9);
         m.set_nvme_physical_bytes(11);
         m.set_nvme_allocated_bytes(12);
         return Serialized(m);
       },
       Bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x20, 0x04, 0x28, 0x05, 0x38, 0x07, 0x40, 0x08,
              0x48, 0x09, 0x58, 0x0B, 0x60, 0x0C, 0x68, 0x0D, 0x70, 0x0E})},
      {"catch-up count (8) before the external storage entry (9)",
       [] {
         VolumeUsage m;
         // The entry for field 9 is added before field 8 is set, and the bytes come out as 40 05
         // and then 4A 00. The list element is empty, so only its tag and zero length appear.
         m.add_external_storage_usage();
         m.set_catch_up_required_file_count(5);
         return Serialized(m);
       },
       Bytes({0x40, 0x05, 0x4A, 0x00})},
      {"total_usage only touched",
       [] {
         VolumeUsage m;
         // The returned pointer is ignored on purpose, because the call alone makes the
         // sub-message present. Reading through total_usage() would not do that; it leaves the
         // message unchanged.
         m.mutable_total_usage();
         return Serialized(m);
       },
       Bytes({0x12, 0x00})},
      {"every VolumeUsage field",
       [] {
         VolumeUsage m;
         m.set_volume_uuid("v");
         m.mutable_total_usage();
         m.add_user_usage();
         m.add_group_usage();
         m.add_device_usage();
         m.add_failure_domain_usage();
         m.add_unlinked_file_usage();
         m.add_external_storage_usage();
         m.set_catch_up_required_file_count(5);
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'v', 0x12, 0x00, 0x1A, 0x00, 0x22, 0x00, 0x2A, 0x00, 0x32, 0x00, 0x3A,
              0x00, 0x40, 0x05, 0x4A, 0x00})},
      {"entity as raw bytes",
       [] {
         VolumeUsage::EntityUsage m;
         // FF and FE can't occur in valid UTF-8, so these bytes show that the entity is carried as
         // raw data. The constructor takes the length explicitly, as does the one in the next
         // entry, where it is essential.
         m.set_entity(std::string("\xFF\xFE", 2));
         return Serialized(m);
       },
       Bytes({0x0A, 0x02, 0xFF, 0xFE})},
      {"entity with a zero byte, and its usage",
       [] {
         VolumeUsage::EntityUsage m;
         // The explicit length of 1 is needed here. Built from the literal alone, the string would
         // end at the zero byte and be empty, giving 0A 00 instead of 0A 01 00.
         m.set_entity(std::string("\x00", 1));
         m.mutable_usage()->set_file_count(1);
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 0x00, 0x12, 0x02, 0x08, 0x01})},
      {"GetAccountingResponse",
       [] {
         GetAccountingResponse m;
         m.add_usage()->set_volume_uuid("v");
         return Serialized(m);
       },
       Bytes({0x0A, 0x03, 0x0A, 0x01, 'v'})},
      {"StreamAccountingRequest and Response",
       [] {
         StreamAccountingRequest request;
         request.set_stream_id("s");
         StreamAccountingResponse response;
         response.add_usage();
         return Serialized(request) + Serialized(response);
       },
       Bytes({0x0A, 0x01, 's', 0x0A, 0x00})},
      {"ResetAccountingRequest",
       [] {
         ResetAccountingRequest m;
         // The field itself is called set_volume_offline_during_reset, so its generated setter has
         // set_ twice. The name with a single set_ is the getter, which the read case for this
         // request uses further down. The false passed here is written as 18 00.
         m.set_set_volume_offline_during_reset(false);
         m.set_force(true);
         m.set_volume_uuid("v");
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'v', 0x10, 0x01, 0x18, 0x00})},
      {"ResolveFilePathRequest and Response",
       [] {
         ResolveFilePathRequest request;
         request.set_volume_uuid("v");
         // 300 does not fit in seven bits. The low seven are 44, or 0x2C, sent with the
         // continuation bit as AC, and the remaining 300 / 128 = 2 follows as 02.
         request.set_file_id(300);
         ResolveFilePathResponse response;
         response.set_file("/a");
         return Serialized(request) + Serialized(response);
       },
       Bytes({0x0A, 0x01, 'v', 0x10, 0xAC, 0x02, 0x0A, 0x02, '/', 'a'})},
  };
  schema_tests::ExpectBuilt(cases);

  // A known number with the wrong wire type is treated like an unknown field. file_count is a
  // single varint, so 0A 01 01, field 1 with a length, does not set it; the three bytes are kept
  // and written back as they were. The packed form is accepted only for repeated scalars, which
  // this counter is not.
  const ReadCase read[] = {
      {"reserved 6 kept", VolumeUsage::Usage::default_instance(), Bytes({0x30, 0x07, 0x08, 0x01}),
       [](const Message& m) { EXPECT_EQ(As<VolumeUsage::Usage>(m).file_count(), 1); },
       Bytes({0x08, 0x01, 0x30, 0x07})},
      {"reserved 10 kept", VolumeUsage::Usage::default_instance(), Bytes({0x50, 0x01}), nullptr,
       Bytes({0x50, 0x01})},
      {"field 1 with wire type 2", VolumeUsage::Usage::default_instance(),
       Bytes({0x0A, 0x01, 0x01}),
       [](const Message& m) { EXPECT_FALSE(As<VolumeUsage::Usage>(m).has_file_count()); },
       Bytes({0x0A, 0x01, 0x01})},
      {"entity bytes back", VolumeUsage::EntityUsage::default_instance(),
       Bytes({0x0A, 0x02, 0xFF, 0xFE}),
       [](const Message& m) {
         EXPECT_EQ(As<VolumeUsage::EntityUsage>(m).entity(), std::string("\xFF\xFE", 2));
       },
       Bytes({0x0A, 0x02, 0xFF, 0xFE})},
      {"bool from 2", ResetAccountingRequest::default_instance(), Bytes({0x18, 0x02}),
       [](const Message& m) {
         // Despite its name this call reads the flag and changes nothing; the set_ belongs to the
         // field name. The input value 2 counts as true and is written back as 1, so the original
         // number is lost.
         EXPECT_TRUE(As<ResetAccountingRequest>(m).set_volume_offline_during_reset());
       },
       Bytes({0x18, 0x01})},
      {"lists interleaved on the wire", VolumeUsage::default_instance(),
       Bytes({0x1A, 0x03, 0x0A, 0x01, 'a', 0x22, 0x03, 0x0A, 0x01, 'g', 0x1A, 0x03, 0x0A, 0x01,
              'b'}),
       [](const Message& m) {
         // The input alternates between field 3, field 4 and field 3 again. Each element goes to
         // the end of its own list, so "a" and "b" keep their order among the users, but the
         // interleaving between the two lists is not remembered: on writing, both users come
         // before the group.
         EXPECT_EQ(As<VolumeUsage>(m).user_usage_size(), 2);
         EXPECT_EQ(As<VolumeUsage>(m).group_usage_size(), 1);
       },
       Bytes({0x1A, 0x03, 0x0A, 0x01, 'a', 0x1A, 0x03, 0x0A, 0x01, 'b', 0x22, 0x03, 0x0A, 0x01,
              'g'})},
      {"total_usage occurring twice merges", VolumeUsage::default_instance(),
       Bytes({0x12, 0x02, 0x08, 0x01, 0x12, 0x02, 0x68, 0x02}),
       [](const Message& m) { EXPECT_EQ(As<VolumeUsage>(m).total_usage().file_count(), 1); },
       Bytes({0x12, 0x04, 0x08, 0x01, 0x68, 0x02})},
      {"fields of an empty request", GetAccountingRequest::default_instance(),
       Bytes({0x08, 0x01, 0x12, 0x00}), nullptr, Bytes({0x08, 0x01, 0x12, 0x00})},
      {"fields of an empty response", TriggerVolumeCheckpointResponse::default_instance(),
       Bytes({0x08, 0x01}), nullptr, Bytes({0x08, 0x01})},
      {"fields of an empty response", ResetAccountingResponse::default_instance(),
       Bytes({0x0D, 0x01, 0x02, 0x03, 0x04}), nullptr, Bytes({0x0D, 0x01, 0x02, 0x03, 0x04})},
  };
  // Unknown fields can be kept because the wire type alone tells how long they are. In 0D 01 02 03
  // 04 the tag is field 1 with wire type 5, so exactly four bytes belong to it, even though the
  // message type defines no field at all.
  schema_tests::ExpectRead(read);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

TEST(MrcManagementWireTest, FileMetadataDumpMessages) {
  using corvalstorage::mrc::db::DynamicFileMetadata;
  const BuildCase cases[] = {
      {"path, id and an empty dynamic state",
       [] {
         FileMetadataDump m;
         m.set_file_path("/a");
         m.set_file_id(5);
         m.mutable_dynamic_file_metadata();
         return Serialized(m);
       },
       Bytes({0x0A, 0x02, '/', 'a', 0x10, 0x05, 0x32, 0x00})},
      {"the retired string (5) before the dynamic state (6), whichever was set first",
       [] {
         FileMetadataDump m;
         // The retired string and the dynamic state are separate fields, 5 and 6, and setting one
         // does not clear the other. They can appear together in one dump, as the first read case
         // below also checks.
         m.mutable_dynamic_file_metadata();
         m.set_obsolete_dynamic_file_metadata("x");
         return Serialized(m);
       },
       Bytes({0x2A, 0x01, 'x', 0x32, 0x00})},
      {"every FileMetadataDump field",
       [] {
         FileMetadataDump m;
         m.set_obsolete_dynamic_file_metadata("o");
         m.mutable_dynamic_file_metadata()->set_ec_version(1);
         m.set_file_metadata("m");
         m.set_volume_uuid("v");
         // In two's complement -2 ends in the bits 1111110. With the continuation bit that gives
         // FE as the first byte, then eight FF bytes and the final 01, ten bytes in all.
         m.set_file_id(-2);
         m.set_file_path("p");
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'p', 0x10, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
              0x1A, 0x01, 'v', 0x22, 0x01, 'm', 0x2A, 0x01, 'o', 0x32, 0x02, 0x60, 0x01})},
      {"GetFileMetadataDumpRequest",
       [] {
         // The request numbers its fields differently from the dump. Here the volume is 1, the
         // path 2 and the id 3, while in the dump the path is 1, the id 2 and the volume 3. The
         // bytes of one can't stand in for the other.
         GetFileMetadataDumpRequest m;
         m.set_file_id(5);
         m.set_file_path("/a");
         m.set_volume_uuid("v");
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'v', 0x12, 0x02, '/', 'a', 0x18, 0x05})},
      {"response with a dump holding only the file id",
       [] {
         GetFileMetadataDumpResponse m;
         m.mutable_file_metadata_dump()->set_file_id(5);
         return Serialized(m);
       },
       Bytes({0x0A, 0x02, 0x10, 0x05})},
      {"response with a dump holding only an offline state",
       [] {
         GetFileMetadataDumpResponse m;
         // The chained calls create both levels on the way down, giving 0A 04 around 32 02 around
         // 38 02. OFFLINE must be qualified here: this state is written as 2, while the
         // unqualified OFFLINE used for the volume mode is a different enum value, written as 1.
         m.mutable_file_metadata_dump()->mutable_dynamic_file_metadata()->set_local_file_state(
             DynamicFileMetadata::OFFLINE);
         return Serialized(m);
       },
       Bytes({0x0A, 0x04, 0x32, 0x02, 0x38, 0x02})},
  };
  schema_tests::ExpectBuilt(cases);

  const ReadCase read[] = {
      {"both the retired string and the state", FileMetadataDump::default_instance(),
       Bytes({0x2A, 0x01, 'x', 0x32, 0x00}),
       [](const Message& m) {
         EXPECT_EQ(As<FileMetadataDump>(m).obsolete_dynamic_file_metadata(), "x");
         EXPECT_TRUE(As<FileMetadataDump>(m).has_dynamic_file_metadata());
       },
       Bytes({0x2A, 0x01, 'x', 0x32, 0x00})},
      // The undefined state stays with the nested record, not the dump.
      {"undefined local_file_state inside the dump", FileMetadataDump::default_instance(),
       Bytes({0x32, 0x02, 0x38, 0x05}),
       [](const Message& m) {
         // The value 5 is not defined for local_file_state, so parsing succeeds but leaves the
         // field unset, and the getter returns the default ONLINE. Code that must tell a real
         // ONLINE from a value it does not know has to ask has_local_file_state(). The number
         // itself is kept among the nested record's unknown fields, reached through reflection,
         // which is why 38 05 is written back inside field 6.
         const FileMetadataDump& dump = As<FileMetadataDump>(m);
         EXPECT_TRUE(dump.has_dynamic_file_metadata());
         EXPECT_FALSE(dump.dynamic_file_metadata().has_local_file_state());
         EXPECT_EQ(dump.dynamic_file_metadata().local_file_state(), DynamicFileMetadata::ONLINE);
         EXPECT_TRUE(dump.GetReflection()->GetUnknownFields(dump).empty());
         EXPECT_EQ(dump.dynamic_file_metadata()
                       .GetReflection()
                       ->GetUnknownFields(dump.dynamic_file_metadata())
                       .field_count(),
                   1);
       },
       Bytes({0x32, 0x02, 0x38, 0x05})},
      {"undefined field of the dump", FileMetadataDump::default_instance(),
       Bytes({0x38, 0x01, 0x10, 0x01}), nullptr, Bytes({0x10, 0x01, 0x38, 0x01})},
      {"a string occurring twice keeps the last", GetFileMetadataDumpRequest::default_instance(),
       Bytes({0x12, 0x01, 'a', 0x12, 0x01, 'b'}),
       [](const Message& m) { EXPECT_EQ(As<GetFileMetadataDumpRequest>(m).file_path(), "b"); },
       Bytes({0x12, 0x01, 'b'})},
  };
  schema_tests::ExpectRead(read);

  // Merging a dump's state into another's merges field by field.
  FileMetadataDump dump;
  dump.set_file_id(1);
  dump.mutable_dynamic_file_metadata()->set_ec_version(2);
  FileMetadataDump offline;
  offline.mutable_dynamic_file_metadata()->set_local_file_state(DynamicFileMetadata::OFFLINE);
  // Each side sets a different field of the nested record, so replacing the record instead of
  // merging it would lose ec_version. The two-byte contents 60 02 and 38 02 become one record of
  // four bytes, 32 04 38 02 60 02, with field 7 before field 12. The file id is untouched because
  // the merged dump does not set it.
  dump.MergeFrom(offline);
  EXPECT_EQ(dump.file_id(), 1);
  EXPECT_EQ(dump.dynamic_file_metadata().ec_version(), 2);
  EXPECT_EQ(dump.dynamic_file_metadata().local_file_state(), DynamicFileMetadata::OFFLINE);
  EXPECT_EQ(Hex(Serialized(dump)), Hex(Bytes({0x10, 0x01, 0x32, 0x04, 0x38, 0x02, 0x60, 0x02})));
}

TEST(MrcManagementWireTest, SnapshotMessages) {
  const BuildCase cases[] = {
      {"LogSequenceNumber",
       [] {
         LogSequenceNumber m;
         m.set_epoch_no(1);
         m.set_sequence_no(300);
         return Serialized(m);
       },
       Bytes({0x08, 0x01, 0x10, 0xAC, 0x02})},
      {"epoch -1: eleven bytes",
       [] {
         LogSequenceNumber m;
         // Sign extension makes this the longest form a varint can have, ten bytes, plus one for
         // the tag. The epoch is a signed number without zigzag coding, in which -1 would be the
         // single byte 01.
         m.set_epoch_no(-1);
         return Serialized(m);
       },
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"version and pinned",
       [] {
         VolumeSnapshot m;
         m.set_version(5);
         m.set_pinned(true);
         return Serialized(m);
       },
       Bytes({0x10, 0x05, 0x30, 0x01})},
      {"checkpoint (8) before delete-after (9)",
       [] {
         VolumeSnapshot m;
         // The timestamp is field 9 and is set first, yet the checkpoint in field 8 precedes it on
         // the wire. The nested position holds only its epoch, 08 01, so its length is 2.
         m.set_delete_after_timestamp_millis(7);
         m.mutable_checkpoint_lsn()->set_epoch_no(1);
         return Serialized(m);
       },
       Bytes({0x42, 0x02, 0x08, 0x01, 0x48, 0x07})},
      {"empty checkpoint",
       [] {
         VolumeSnapshot m;
         m.mutable_checkpoint_lsn();
         return Serialized(m);
       },
       Bytes({0x42, 0x00})},
      {"every VolumeSnapshot field",
       [] {
         VolumeSnapshot m;
         m.set_volume_uuid("v");
         m.set_version(2);
         m.set_name("n");
         m.set_comment("c");
         m.set_created_at_timestamp_millis(5);
         m.set_delete_after_timestamp_millis(9);
         // Pinned is set to false and the checkpoint is left empty, yet both are expected in the
         // bytes, as 30 00 and 42 00. There is no pair between fields 6 and 8 because number 7 is
         // reserved.
         m.set_pinned(false);
         m.mutable_checkpoint_lsn();
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'v', 0x10, 0x02, 0x1A, 0x01, 'n', 0x22, 0x01, 'c', 0x28, 0x05, 0x30,
              0x00, 0x42, 0x00, 0x48, 0x09})},
      {"pinned and a lifetime of an hour",
       [] {
         CreateSnapshotRequest m;
         m.set_pinned(true);
         // 3600 is 28 * 128 + 16. The low part goes first with the continuation bit, 0x10 + 0x80 =
         // 0x90, and then 28 as 1C.
         m.set_snapshot_lifetime_seconds(3600);
         return Serialized(m);
       },
       Bytes({0x20, 0x01, 0x30, 0x90, 0x1C})},
      {"version 0 is still written",
       [] {
         CreateSnapshotResponse m;
         m.set_version(0);
         return Serialized(m);
       },
       Bytes({0x08, 0x00})},
      {"UpdateSnapshotRequest, DeleteSnapshotRequest and ListSnapshotsRequest",
       [] {
         UpdateSnapshotRequest update;
         update.set_pinned(false);
         update.set_comment("c");
         update.set_name("n");
         update.set_volume_uuid("v");
         DeleteSnapshotRequest remove;
         remove.set_name("n");
         remove.set_volume_uuid("v");
         ListSnapshotsRequest list;
         list.set_volume_uuid("v");
         // Three encodings are joined to fit one entry. The update takes the first eleven bytes,
         // ending in 20 00 for the explicit false, the deletion the next six and the listing the
         // last three. A mismatch after byte eleven therefore points to one of the latter two.
         return Serialized(update) + Serialized(remove) + Serialized(list);
       },
       Bytes({0x0A, 0x01, 'v', 0x12, 0x01, 'n', 0x1A, 0x01, 'c', 0x20, 0x00, 0x0A, 0x01, 'v',
              0x12, 0x01, 'n', 0x0A, 0x01, 'v'})},
  };
  schema_tests::ExpectBuilt(cases);

  // Several of these inputs look empty but are not: a checkpoint of length zero, a version of 0
  // and two snapshots without fields. Presence and list size must survive parsing in each of them,
  // or the rewritten bytes would be shorter than the input.
  const ReadCase read[] = {
      {"empty checkpoint is present", VolumeSnapshot::default_instance(), Bytes({0x42, 0x00}),
       [](const Message& m) { EXPECT_TRUE(As<VolumeSnapshot>(m).has_checkpoint_lsn()); },
       Bytes({0x42, 0x00})},
      {"reserved 7", VolumeSnapshot::default_instance(), Bytes({0x38, 0x01, 0x10, 0x05}),
       [](const Message& m) { EXPECT_EQ(As<VolumeSnapshot>(m).version(), 5); },
       Bytes({0x10, 0x05, 0x38, 0x01})},
      {"reserved 5", CreateSnapshotRequest::default_instance(), Bytes({0x28, 0x01}), nullptr,
       Bytes({0x28, 0x01})},
      {"pinned from 2", CreateSnapshotRequest::default_instance(), Bytes({0x20, 0x02}),
       [](const Message& m) { EXPECT_TRUE(As<CreateSnapshotRequest>(m).pinned()); },
       Bytes({0x20, 0x01})},
      {"version 0 is present", CreateSnapshotResponse::default_instance(), Bytes({0x08, 0x00}),
       [](const Message& m) { EXPECT_TRUE(As<CreateSnapshotResponse>(m).has_version()); },
       Bytes({0x08, 0x00})},
      {"two empty snapshots", ListSnapshotsResponse::default_instance(),
       Bytes({0x0A, 0x00, 0x0A, 0x00}),
       [](const Message& m) { EXPECT_EQ(As<ListSnapshotsResponse>(m).snapshot_size(), 2); },
       Bytes({0x0A, 0x00, 0x0A, 0x00})},
      {"fields of an empty response", UpdateSnapshotResponse::default_instance(),
       Bytes({0x08, 0x01}), nullptr, Bytes({0x08, 0x01})},
      {"fields of an empty response", DeleteSnapshotResponse::default_instance(),
       Bytes({0x12, 0x01, 'x'}), nullptr, Bytes({0x12, 0x01, 'x'})},
      // The data model's log position has the same fields: the bytes read as
      // either type.
      {"a data-model log position", LogSequenceNumber::default_instance(),
       Bytes({0x08, 0x01, 0x10, 0x02}),
       [](const Message& m) {
         // The second type lives in another namespace and is not related to the first in C++, so
         // the two can't be assigned to each other. What they share is the encoding: the epoch in
         // field 1 and the sequence number in field 2. Building 1 and 2 by hand gives the input
         // bytes 08 01 10 02, and changing a number or type in either definition would break the
         // match.
         corvalstorage::mrc::db::LogSequenceNumber same;
         same.set_epoch_no(1);
         same.set_sequence_no(2);
         EXPECT_EQ(Serialized(m), Serialized(same));
       },
       Bytes({0x08, 0x01, 0x10, 0x02})},
  };
  schema_tests::ExpectRead(read);
}

TEST(MrcManagementWireTest, MirrorAndVolumeModeMessages) {
  const BuildCase cases[] = {
      {"mode set to its default",
       [] {
         SetVolumeModeRequest m;
         // ONLINE is the zero value of the enum. The bytes 10 00 keep a request to go online
         // different from a request that names no mode.
         m.set_mode(ONLINE);
         return Serialized(m);
       },
       Bytes({0x10, 0x00})},
      {"volume and mode",
       [] {
         SetVolumeModeRequest m;
         m.set_volume_uuid("v");
         m.set_mode(OFFLINE);
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'v', 0x10, 0x01})},
      {"GetVolumeModeRequest and Response",
       [] {
         GetVolumeModeRequest request;
         request.set_volume_uuid("v");
         GetVolumeModeResponse response;
         response.set_mode(OFFLINE);
         return Serialized(request) + Serialized(response);
       },
       Bytes({0x0A, 0x01, 'v', 0x08, 0x01})},
      {"the tenant (6), declared second, comes last",
       [] {
         CreateMirroredVolumeRequest m;
         m.set_volume_uuid("a");
         m.add_replica_device_id(7);
         // The tenant is field 6, so its tag is 0x32 and it follows the device id in field 2. The
         // device list is unpacked and costs a tag per id, here 10 07.
         m.set_tenant_id("t");
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'a', 0x10, 0x07, 0x32, 0x01, 't'})},
      {"every CreateMirroredVolumeRequest field",
       [] {
         CreateMirroredVolumeRequest m;
         m.set_volume_uuid("a");
         m.set_tenant_id("t");
         m.add_replica_device_id(1);
         m.add_obsolete_remote_registry_target("x");
         // The strings are single letters that differ from each other, so each one can be traced
         // to its place. The external storage location is set before the remote volume but is
         // field 5, after the remote volume in field 4: 22 01 'r' and then 2A 01 'e'.
         m.set_external_storage_location_uuid("e");
         m.set_remote_volume_uuid("r");
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'a', 0x10, 0x01, 0x1A, 0x01, 'x', 0x22, 0x01, 'r', 0x2A, 0x01, 'e',
              0x32, 0x01, 't'})},
      {"device id -1",
       [] {
         CreateMirroredVolumeRequest m;
         m.add_replica_device_id(-1);
         return Serialized(m);
       },
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"last seen and an empty confirmed position",
       [] {
         VolumeMirror m;
         // The empty position is made present before the time is set, yet it is written second, as
         // field 5 after field 4. Its zero length says that a position was given without any
         // numbers in it.
         m.mutable_confirmed_source_lsn();
         m.set_last_seen_timestamp_millis(1);
         return Serialized(m);
       },
       Bytes({0x20, 0x01, 0x2A, 0x00})},
      {"an empty position to confirm",
       [] {
         UpdateVolumeMirrorRegistrationRequest m;
         m.mutable_confirm_source_lsn();
         return Serialized(m);
       },
       Bytes({0x22, 0x00})},
      {"VolumeMirror: cluster is 2, mirror volume 3",
       [] {
         VolumeMirror m;
         // This entry and the next make the same three calls with the same values, and the bytes
         // differ in fields 2 and 3. Both fields are strings in both types, so parsing one type's
         // bytes as the other would succeed and silently exchange the cluster and the mirror
         // volume. Copy between the two types by field name, not through bytes.
         m.set_volume_uuid("v");
         m.set_mirror_cluster_uuid("c");
         m.set_mirror_volume_uuid("m");
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'v', 0x12, 0x01, 'c', 0x1A, 0x01, 'm'})},
      {"UpdateVolumeMirrorRegistrationRequest: mirror volume is 2, cluster 3",
       [] {
         UpdateVolumeMirrorRegistrationRequest m;
         m.set_volume_uuid("v");
         m.set_mirror_cluster_uuid("c");
         m.set_mirror_volume_uuid("m");
         return Serialized(m);
       },
       Bytes({0x0A, 0x01, 'v', 0x12, 0x01, 'm', 0x1A, 0x01, 'c'})},
      {"two empty mirrors",
       [] {
         ListVolumeMirrorsResponse m;
         m.add_volume_mirror();
         m.add_volume_mirror();
         return Serialized(m);
       },
       Bytes({0x0A, 0x00, 0x0A, 0x00})},
      {"the other mirror requests",
       [] {
         DisconnectMirroredVolumeRequest disconnect;
         disconnect.set_volume_uuid("v");
         UnregisterVolumeMirrorRequest unregister;
         unregister.set_mirror_volume_uuid("m");
         unregister.set_volume_uuid("v");
         ListVolumeMirrorsRequest list;
         list.set_volume_uuid("v");
         // The joined bytes split into three, six and three. The mirror volume is field 2 of the
         // unregister request and is set before the volume, but it is written after it.
         return Serialized(disconnect) + Serialized(unregister) + Serialized(list);
       },
       Bytes({0x0A, 0x01, 'v', 0x0A, 0x01, 'v', 0x12, 0x01, 'm', 0x0A, 0x01, 'v'})},
  };
  schema_tests::ExpectBuilt(cases);

  const ReadCase read[] = {
      {"device ids packed, then unpacked", CreateMirroredVolumeRequest::default_instance(),
       Bytes({0x12, 0x02, 0x01, 0x02, 0x10, 0x03}),
       [](const Message& m) {
         const auto& ids = As<CreateMirroredVolumeRequest>(m).replica_device_id();
         EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.end()), (std::vector<int64_t>{1, 2, 3}));
       },
       Bytes({0x10, 0x01, 0x10, 0x02, 0x10, 0x03})},
      {"retired targets in order", CreateMirroredVolumeRequest::default_instance(),
       Bytes({0x1A, 0x01, 'x', 0x1A, 0x01, 'y'}),
       [](const Message& m) {
         const auto& request = As<CreateMirroredVolumeRequest>(m);
         // The size check is an ASSERT because the lines below index the list, and an index past
         // the end is not allowed. On failure it returns from this lambda only, which works
         // because the lambda returns nothing.
         ASSERT_EQ(request.obsolete_remote_registry_target_size(), 2);
         EXPECT_EQ(request.obsolete_remote_registry_target(0), "x");
         EXPECT_EQ(request.obsolete_remote_registry_target(1), "y");
       },
       Bytes({0x1A, 0x01, 'x', 0x1A, 0x01, 'y'})},
      {"position occurring twice merges", VolumeMirror::default_instance(),
       Bytes({0x2A, 0x02, 0x08, 0x01, 0x2A, 0x02, 0x10, 0x02}),
       [](const Message& m) {
         // Each occurrence of field 5 holds one half of the position: 08 01 the epoch, 10 02 the
         // sequence number. Both halves are present afterwards, and the output has a single
         // position of four bytes.
         EXPECT_EQ(As<VolumeMirror>(m).confirmed_source_lsn().epoch_no(), 1);
         EXPECT_EQ(As<VolumeMirror>(m).confirmed_source_lsn().sequence_no(), 2);
       },
       Bytes({0x2A, 0x04, 0x08, 0x01, 0x10, 0x02})},
      {"field-less response", CreateMirroredVolumeResponse::default_instance(),
       Bytes({0x08, 0x01}), nullptr, Bytes({0x08, 0x01})},
      {"field-less response", DisconnectMirroredVolumeResponse::default_instance(),
       Bytes({0x08, 0x01}), nullptr, Bytes({0x08, 0x01})},
      {"field-less response", UnregisterVolumeMirrorResponse::default_instance(),
       Bytes({0x08, 0x01}), nullptr, Bytes({0x08, 0x01})},
      {"field-less response", UpdateVolumeMirrorRegistrationResponse::default_instance(),
       Bytes({0x08, 0x01}), nullptr, Bytes({0x08, 0x01})},
      {"field-less response", SetVolumeModeResponse::default_instance(), Bytes({0x08, 0x01}),
       nullptr, Bytes({0x08, 0x01})},
  };
  schema_tests::ExpectRead(read);
}

#pragma GCC diagnostic pop

TEST(MrcManagementWireTest, EffectiveVolumeConfigurationMessages) {
  GetEffectiveVolumeConfigurationRequest request;
  // With no field set there is nothing to write, so the encoding is the empty string. That is a
  // valid message, not a failure.
  EXPECT_EQ(Serialized(request), "");
  request.set_volume_uuid("ab");
  EXPECT_EQ(Hex(Serialized(request)), Hex(Bytes({0x0A, 0x02, 'a', 'b'})));

  GetEffectiveVolumeConfigurationResponse response;
  response.mutable_configuration();
  EXPECT_EQ(Hex(Serialized(response)), Hex(Bytes({0x0A, 0x00})));

  const ReadCase read[] = {
      {"empty configuration is present",
       GetEffectiveVolumeConfigurationResponse::default_instance(),
       Bytes({0x0A, 0x00}),
       [](const Message& m) {
         EXPECT_TRUE(As<GetEffectiveVolumeConfigurationResponse>(m).has_configuration());
       },
       Bytes({0x0A, 0x00})},
      // Field 1 twice: security (1) from the first, cache (12) from the second.
      {"configuration occurring twice merges",
       GetEffectiveVolumeConfigurationResponse::default_instance(),
       Bytes({0x0A, 0x02, 0x0A, 0x00, 0x0A, 0x02, 0x62, 0x00}),
       [](const Message& m) {
         // Both occurrences are themselves sub-messages that hold one empty sub-message, so the
         // merge has to work one level down. 0A 00 and 62 00 end up side by side in one
         // configuration of four bytes; keeping only the last occurrence would lose the security
         // part.
         const auto& configuration = As<GetEffectiveVolumeConfigurationResponse>(m).configuration();
         EXPECT_TRUE(configuration.has_security_configuration());
         EXPECT_TRUE(configuration.has_metadata_cache_configuration());
       },
       Bytes({0x0A, 0x04, 0x0A, 0x00, 0x62, 0x00})},
  };
  schema_tests::ExpectRead(read);
}

// Lists append in order, the merged elements last; set sub-messages merge
// counter by counter; undefined fields are appended too.
TEST(MrcManagementWireTest, Merging) {
  Volume volume;
  volume.add_replica_device_ids(1);
  volume.add_replica_device_ids(2);
  Volume more;
  more.add_replica_device_ids(4);
  more.mutable_root_acl();
  // The merge appends 4 to the ids 1 and 2 without removing or sorting anything, so merging the
  // same message twice would list its ids twice. The empty ACL counts as set and is carried over.
  volume.MergeFrom(more);
  EXPECT_TRUE(volume.has_root_acl());
  EXPECT_EQ(Hex(Serialized(volume)), Hex(Bytes({0x30, 0x01, 0x30, 0x02, 0x30, 0x04, 0x42, 0x00})));

  ReplaceStripesRequest stripes;
  stripes.add_stripe_to_replace()->set_stripe_id(1);
  stripes.add_stripe_to_replace()->set_stripe_id(2);
  ReplaceStripesRequest one_more;
  one_more.add_stripe_to_replace()->set_stripe_id(3);
  stripes.MergeFrom(one_more);
  EXPECT_EQ(Hex(Serialized(stripes)),
            Hex(Bytes({0x22, 0x02, 0x08, 0x01, 0x22, 0x02, 0x08, 0x02, 0x22, 0x02, 0x08, 0x03})));

  VerifyPlacementResponse results;
  results.add_verification_result()->set_file_condition(VOLUME_UNKNOWN);
  VerifyPlacementResponse more_results;
  more_results.add_verification_result()->set_file_condition(VOLUME_DELETED);
  // List elements are not matched by position or content. The two results, with conditions 3 and
  // 5, stay separate entries, unlike a single sub-message, whose two sources would be combined
  // into one.
  results.MergeFrom(more_results);
  EXPECT_EQ(Hex(Serialized(results)), Hex(Bytes({0x22, 0x02, 0x08, 0x03, 0x22, 0x02, 0x08, 0x05})));

  VolumeUsage usage;
  usage.add_device_usage()->set_entity("a");
  usage.mutable_total_usage()->set_file_count(9);
  VolumeUsage report;
  report.add_device_usage()->set_entity("b");
  report.add_device_usage()->set_entity("c");
  report.mutable_total_usage()->set_error_count(4);
  // MergeFromString adds to what the report already holds, whereas ParseFromString would clear the
  // two device entries and the error count first. 78 is field 15 as a varint, which the type does
  // not define.
  ASSERT_TRUE(report.MergeFromString(Bytes({0x78, 0x01})));  // an undefined field 15
  // Three rules meet in this merge. The device list grows from "a" to "a", "b", "c"; the total
  // usage keeps its file count of 9 and gains the error count of 4, since each side set only one
  // of them; and the undefined field 78 01 is taken over and written last.
  usage.MergeFrom(report);
  EXPECT_EQ(usage.device_usage_size(), 3);
  EXPECT_EQ(usage.total_usage().file_count(), 9);
  EXPECT_EQ(usage.total_usage().error_count(), 4);
  EXPECT_EQ(Hex(Serialized(usage)),
            Hex(Bytes({0x12, 0x04, 0x08, 0x09, 0x68, 0x04, 0x2A, 0x03, 0x0A, 0x01, 'a', 0x2A,
                       0x03, 0x0A, 0x01, 'b', 0x2A, 0x03, 0x0A, 0x01, 'c', 0x78, 0x01})));

  ListSnapshotsResponse snapshots;
  snapshots.add_snapshot()->set_version(1);
  snapshots.add_snapshot()->set_version(2);
  ListSnapshotsResponse newer;
  newer.add_snapshot()->set_version(3);
  // The merged snapshot goes to the end even though it is called newer; the order comes from the
  // merge and not from the version numbers. The same holds for the mirrors below.
  snapshots.MergeFrom(newer);
  EXPECT_EQ(Hex(Serialized(snapshots)),
            Hex(Bytes({0x0A, 0x02, 0x10, 0x01, 0x0A, 0x02, 0x10, 0x02, 0x0A, 0x02, 0x10, 0x03})));

  ListVolumeMirrorsResponse mirrors;
  mirrors.add_volume_mirror()->set_volume_uuid("a");
  mirrors.add_volume_mirror()->set_volume_uuid("b");
  ListVolumeMirrorsResponse another;
  another.add_volume_mirror()->set_volume_uuid("c");
  mirrors.MergeFrom(another);
  EXPECT_EQ(Hex(Serialized(mirrors)),
            Hex(Bytes({0x0A, 0x03, 0x0A, 0x01, 'a', 0x0A, 0x03, 0x0A, 0x01, 'b', 0x0A, 0x03, 0x0A,
                       0x01, 'c'})));

  // A set mode overwrites, also with the default; an empty message merges
  // only its undefined fields.
  SetVolumeModeRequest mode;
  mode.set_mode(OFFLINE);
  SetVolumeModeRequest back;
  back.set_mode(ONLINE);
  // Merging goes by presence, not by value. ONLINE is 0, but it was set explicitly, so it replaces
  // OFFLINE; a message without a mode would have left OFFLINE standing.
  mode.MergeFrom(back);
  EXPECT_EQ(mode.mode(), ONLINE);
  SetVolumeModeResponse empty;
  SetVolumeModeResponse carrying;
  ASSERT_TRUE(carrying.ParseFromString(Bytes({0x08, 0x01})));
  empty.MergeFrom(carrying);
  EXPECT_EQ(Hex(Serialized(empty)), Hex(Bytes({0x08, 0x01})));

  // Copying clears first, copying onto itself changes nothing, and Clear
  // drops everything.
  VolumeUsage copy;
  // The merged usage has no volume_uuid, so this value shows whether copying really clears. If
  // CopyFrom only merged, "old" would remain and the encodings compared below would differ.
  copy.set_volume_uuid("old");
  copy.CopyFrom(usage);
  // Copying begins with clearing the target, so copying a message onto itself has to be recognized
  // first, or it would wipe its own source.
  copy.CopyFrom(copy);
  EXPECT_EQ(Hex(Serialized(copy)), Hex(Serialized(usage)));
  copy.Clear();
  // An empty encoding proves more than unset fields: the undefined field 15, copied over from
  // usage, must be gone too, since it would still be written as 78 01.
  EXPECT_EQ(Serialized(copy), "");
  EXPECT_FALSE(copy.has_total_usage());
}

// Strings are carried as bytes: a string that is not UTF-8 is logged as an
// error, and neither fails the parse nor is changed.  The entity is bytes and
// is not looked at.
TEST(MrcManagementWireTest, StringsThatAreNotUtf8AreCarried) {
  // Each entry names a message, one of its fields, the input and the complaints expected. The
  // strings fail UTF-8 in different ways: C3 announces a second byte that 28 can't be, 80 is a
  // continuation byte with no start, and FF can't occur at all. The entity has the same bytes as
  // file_metadata but expects 0, because its type is bytes. The retired target is named with its
  // capitals, while the generated C++ accessors are in lower case.
  const NotUtf8Case cases[] = {
      {VolumeUsage::default_instance(), "volume_uuid", Bytes({0x0A, 0x02, 0xC3, 0x28}),
       kUtf8Complaints},
      {Volume::default_instance(), "tenant_id", Bytes({0x3A, 0x01, 0xFF}), kUtf8Complaints},
      {FileMetadataDump::default_instance(), "file_metadata", Bytes({0x22, 0x02, 0xFF, 0xFE}),
       kUtf8Complaints},
      {CreateMirroredVolumeRequest::default_instance(), "OBSOLETE_remote_registry_target",
       Bytes({0x1A, 0x01, 0x80}), kUtf8Complaints},
      {VolumeUsage::EntityUsage::default_instance(), "entity", Bytes({0x0A, 0x02, 0xFF, 0xFE}), 0},
  };
  schema_tests::ExpectNotUtf8Carried(cases);
}

TEST(MrcManagementWireTest, MalformedInputIsRefused) {
  // Most of these inputs stop too early. 15 01 02 has two of four fixed bytes, 08 FF and 80 end on
  // a byte whose continuation bit promises another, and 0A 03 '/' announces three bytes but has
  // one. In the nested case the outer length covers just 0A 04, so the inner string has no room,
  // even though two more bytes follow in the input; a length is bounded by the enclosing message,
  // not by the end of the data.
  const RefusedCase cases[] = {
      {"truncated fixed32", Volume::default_instance(), Bytes({0x15, 0x01, 0x02})},
      {"truncated float", GetSuitableStorageDeviceRequest::default_instance(),
       Bytes({0x4D, 0x00, 0x00})},
      {"truncated varint", VolumeUsage::Usage::default_instance(), Bytes({0x08, 0xFF})},
      {"truncated tag", VolumeUsage::Usage::default_instance(), Bytes({0x80})},
      {"length past the end", ResolveFilePathResponse::default_instance(),
       Bytes({0x0A, 0x03, '/'})},
      {"length past the enclosing message", GetAccountingResponse::default_instance(),
       Bytes({0x0A, 0x02, 0x0A, 0x04, 'v', 'v'})},
      {"field number 0", CreateVolumeResponse::default_instance(), Bytes({0x00})},
      {"end-group tag closing nothing", SetVolumeModeResponse::default_instance(), Bytes({0x0C})},
      {"end-group tag inside a nested message", FileMetadataDump::default_instance(),
       Bytes({0x32, 0x01, 0x0C})},
  };
  // The remaining cases concern tags. A tag of 00 means field number 0, which the format forbids,
  // and 0C is field 1 with wire type 4, the end of a group that was not opened. Unlike undefined
  // numbers, which are kept, these fail the parse even in types that define no fields, and also
  // inside a nested message, as 32 01 0C shows.
  schema_tests::ExpectRefused(cases);
}

}  // namespace
}  // namespace velmora::mrc
