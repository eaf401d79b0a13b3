// The create-or-open request and the open answer: presence of the fields an
// open always sends, fixed-width flags and modes, two-byte tags from field
// 16 on, enum defaults, and the answer's initialisation through its links
// and attributes.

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

// An ordinary open sets every field it always sends, zero values included.
CreateOrOpenRequest OrdinaryOpen() {
  CreateOrOpenRequest request;
  request.set_volume_uuid("v");
  request.set_flags(SYSTEM_V_FCNTL_H_O_TRUNC | SYSTEM_V_FCNTL_H_O_WRONLY);
  request.set_mode(0100644);
  request.set_attributes(0);
  request.set_snapshot_version(0);
  request.set_do_placement_if_missing(false);
  request.set_no_atime_update(true);
  request.set_no_encryption_keys(false);
  request.set_open_by_id_mode(CreateOrOpenRequest::LATEST_OVERLAY_WITH_UNDERLAYS);
  request.set_clear_special_capabilities(false);
  return request;
}

TEST(OpenAndCreateSchemaTest, CreateOrOpenRequestWire) {
  const std::string fields_5_to_10 = Bytes({
      0x2D, 0x01, 0x02, 0x00, 0x00,  // flags 513, fixed32
      0x35, 0xA4, 0x81, 0x00, 0x00,  // mode 0100644, fixed32
      0x3D, 0x00, 0x00, 0x00, 0x00,  // attributes 0, present
      0x40, 0x00,                    // snapshot_version 0, present
      0x48, 0x00,                    // do_placement_if_missing
      0x50, 0x01,                    // no_atime_update
  });
  const std::string fields_12_to_16 = Bytes({
      0x60, 0x00,                    // no_encryption_keys
      0x70, 0x00,                    // open_by_id_mode LATEST_OVERLAY_WITH_UNDERLAYS
      0x7D, 0x12, 0x00, 0x00, 0x00,  // umask 022, fixed32
      0x80, 0x01, 0x00,              // clear_special_capabilities (16)
  });

  // By name: fields 3 and 4; with a known umask and a size estimate, whose
  // field 11 goes between 10 and 12 although it is declared before 8.
  CreateOrOpenRequest by_name = OrdinaryOpen();
  by_name.set_parent_id(1);
  by_name.set_file_name("f");
  by_name.set_umask(022);
  by_name.set_estimated_file_size(1 << 20);
  const std::string by_name_wire = Bytes({0x0A, 0x01, 'v', 0x18, 0x01, 0x22, 0x01, 'f'}) +
                                   fields_5_to_10 + Bytes({0x58, 0x80, 0x80, 0x40}) +
                                   fields_12_to_16;
  EXPECT_EQ(Hex(WireBytes(by_name)), Hex(by_name_wire));

  // By id: field 2 in place of 3 and 4.
  CreateOrOpenRequest by_id = OrdinaryOpen();
  by_id.set_open_file_id(7);
  by_id.set_umask(022);
  const std::string by_id_wire =
      Bytes({0x0A, 0x01, 'v', 0x10, 0x07}) + fields_5_to_10 + fields_12_to_16;
  EXPECT_EQ(Hex(WireBytes(by_id)), Hex(by_id_wire));

  CreateOrOpenRequest read;
  ASSERT_TRUE(read.ParseFromString(by_name_wire));
  EXPECT_EQ(read.flags(), 513u);
  EXPECT_EQ(read.mode(), 0100644u);
  EXPECT_TRUE(read.has_attributes());
  EXPECT_TRUE(read.has_snapshot_version());
  EXPECT_TRUE(read.has_open_by_id_mode());
  EXPECT_FALSE(read.has_open_file_id());
  EXPECT_FALSE(read.has_confirm_freeze_and_create_overlay());
  EXPECT_EQ(read.estimated_file_size(), 1 << 20);
  EXPECT_EQ(Hex(WireBytes(read)), Hex(by_name_wire));
}

// The two re-opens by id carry only what they need; an absent flags field
// reads 0, read-only.
TEST(OpenAndCreateSchemaTest, ReopensCarryFewFields) {
  CreateOrOpenRequest renewal;
  renewal.set_volume_uuid("v");
  renewal.set_open_file_id(7);
  renewal.set_snapshot_version(0);
  EXPECT_EQ(Hex(WireBytes(renewal)), Hex(Bytes({0x0A, 0x01, 'v', 0x10, 0x07, 0x40, 0x00})));
  EXPECT_EQ(renewal.flags(), static_cast<uint32_t>(SYSTEM_V_FCNTL_H_O_RDONLY));

  CreateOrOpenRequest freeze;
  freeze.set_volume_uuid("v");
  freeze.set_open_file_id(7);
  freeze.set_confirm_freeze_and_create_overlay(true);
  EXPECT_EQ(Hex(WireBytes(freeze)), Hex(Bytes({0x0A, 0x01, 'v', 0x10, 0x07, 0x68, 0x01})));
}

// An undeclared mode stays out of the field and travels on as field 14.
TEST(OpenAndCreateSchemaTest, UndeclaredOpenByIdModeIsKept) {
  CreateOrOpenRequest request;
  ASSERT_TRUE(request.ParseFromString(Bytes({0x70, 0x03, 0x10, 0x07})));
  EXPECT_FALSE(request.has_open_by_id_mode());
  EXPECT_EQ(request.open_by_id_mode(), CreateOrOpenRequest::LATEST_OVERLAY_WITH_UNDERLAYS);
  EXPECT_EQ(Hex(WireBytes(request)), Hex(Bytes({0x10, 0x07, 0x70, 0x03})));

  openResponse::ExternalLocation location;
  ASSERT_TRUE(location.ParseFromString(Bytes({0x10, 0x03})));
  EXPECT_FALSE(location.has_location_type());
  EXPECT_EQ(Hex(WireBytes(location)), Hex(Bytes({0x10, 0x03})));
}

TEST(OpenAndCreateSchemaTest, LocationTypeDefaultsToS3) {
  openResponse response;
  EXPECT_FALSE(response.has_external_location());
  EXPECT_EQ(response.external_location().location_type(), openResponse::ExternalLocation::S3);

  openResponse::ExternalLocation location;
  EXPECT_EQ(location.location_type(), openResponse_ExternalLocation_LocationType_S3);
  location.set_location_type(openResponse::ExternalLocation::AZURE);
  location.set_object_url("u");
  location.Clear();
  EXPECT_FALSE(location.has_location_type());
  EXPECT_EQ(location.location_type(), openResponse::ExternalLocation::S3);
  EXPECT_EQ(WireBytes(location), "");
}

TEST(OpenAndCreateSchemaTest, OpenResponseWire) {
  openResponse response;
  response.set_issued_truncate_epoch(4);
  response.mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id("g");
  AllocatedSizeRecord* allocated = response.add_allocated_size_record();
  allocated->set_device_class(SSD);
  allocated->set_allocated_size_in_bytes(1);
  HardLink* link = response.add_links();
  link->set_parent_id(1);
  link->set_file_name("n");
  response.add_underlay_stat()->set_file_id(9);
  response.set_has_special_capabilites(true);
  openResponse::ExternalLocation* location = response.mutable_external_location();
  location->set_object_url("u");
  location->set_location_type(openResponse::ExternalLocation::AZURE);
  location->set_location_id("i");
  response.set_ec_version(-1);

  const std::string wire = Bytes({
      0x08, 0x04,                               // issued_truncate_epoch
      0x22, 0x05, 0x22, 0x03, 0x0A, 0x01, 'g',  // file_storage_descriptor
      0x52, 0x04, 0x08, 0x01, 0x10, 0x01,       // allocated_size_record
      0x5A, 0x05, 0x08, 0x01, 0x12, 0x01, 'n',  // links
      0x7A, 0x03, 0xC0, 0x01, 0x09,             // underlay_stat
      0x80, 0x01, 0x01,                         // has_special_capabilites (16)
      0x8A, 0x01, 0x08, 0x0A, 0x01, 'u',  0x10, 0x02, 0x1A, 0x01, 'i',  // external_location (17)
      0x90, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  // ec_version (18)
  });
  EXPECT_EQ(Hex(WireBytes(response)), Hex(wire));

  // Fields a newer service adds are kept and written after the known ones.
  const std::string newer = Bytes({0xA0, 0x01, 0x05});  // field 20
  openResponse read;
  ASSERT_TRUE(read.ParseFromString(newer + wire));
  EXPECT_EQ(read.external_location().object_url(), "u");
  EXPECT_EQ(read.links(0).file_name(), "n");
  EXPECT_EQ(read.underlay_file_storage_descriptor_size(), 0);
  EXPECT_EQ(Hex(WireBytes(read)), Hex(wire + newer));
}

// The answer has no required field of its own: its links and the Stat
// messages in stat and underlay_stat decide; the descriptors, encryption
// contexts and policy have nothing required inside.
TEST(OpenAndCreateSchemaTest, OpenResponseInitialisation) {
  openResponse link_without_name;
  link_without_name.add_links()->set_parent_id(1);
  openResponse bad_stat;
  bad_stat.mutable_stat()->mutable_xattrs()->add_xattrs();
  openResponse bad_underlay_stat;
  bad_underlay_stat.add_underlay_stat();
  bad_underlay_stat.add_underlay_stat()->mutable_xattrs()->add_xattrs();
  openResponse others;
  others.mutable_file_storage_descriptor();
  others.add_underlay_file_storage_descriptor();
  others.mutable_encryption_context();
  others.add_underlay_encryption_context();
  others.mutable_effective_io_policy();
  others.mutable_external_location();
  others.add_allocated_size_record();

  struct Case {
    const char* what;
    const openResponse& response;
    bool initialized;
  };
  const Case cases[] = {
      {"empty", openResponse::default_instance(), true},
      {"link without file_name", link_without_name, false},
      {"stat with a nameless xattr", bad_stat, false},
      {"second underlay stat with a nameless xattr", bad_underlay_stat, false},
      {"every other sub-message present and empty", others, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.response.IsInitialized(), c.initialized);
  }

  // Only a links entry with parent_id: the partial parse takes it, the
  // checked parse refuses it.
  const std::string wire = Bytes({0x5A, 0x02, 0x08, 0x01});
  openResponse read;
  EXPECT_FALSE(read.ParseFromString(wire));
  ASSERT_TRUE(read.ParsePartialFromString(wire));
  EXPECT_FALSE(read.IsInitialized());
  EXPECT_EQ(read.links(0).parent_id(), 1);
  EXPECT_TRUE(CreateOrOpenRequest::default_instance().IsInitialized());
  EXPECT_TRUE(openResponse::ExternalLocation::default_instance().IsInitialized());
}

}  // namespace
}  // namespace velmora::pbrpc
