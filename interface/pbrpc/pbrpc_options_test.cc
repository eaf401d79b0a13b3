#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "pbrpc/PBRPC.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using google::protobuf::FieldOptions;
using google::protobuf::MethodOptions;
using google::protobuf::ServiceOptions;
using testing_support::Bytes;
using testing_support::Hex;

TEST(PbrpcOptionsTest, UnsetOptionsReadTheirDefaults) {
  const MethodOptions method;
  EXPECT_FALSE(method.HasExtension(proc_id));
  EXPECT_EQ(method.GetExtension(proc_id), 0u);
  EXPECT_FALSE(method.GetExtension(data_in));
  EXPECT_FALSE(method.GetExtension(data_out));
  EXPECT_FALSE(method.GetExtension(fifo));
  EXPECT_FALSE(method.GetExtension(high_priority));
  EXPECT_EQ(ServiceOptions().GetExtension(interface_id), 0u);
  EXPECT_FALSE(FieldOptions().GetExtension(is_secret));
}

// The options are registered with protobuf's extension registry: options
// bytes parse into the typed extension, not into unknown fields, and write
// back unchanged.
TEST(PbrpcOptionsTest, OptionBytesParseIntoRegisteredExtensions) {
  // Field 50001, fixed32: tag 400013 as a varint, then 4 little-endian bytes.
  const std::string proc_id_one = Bytes({0x8D, 0xB5, 0x18, 0x01, 0x00, 0x00, 0x00});
  MethodOptions method;
  ASSERT_TRUE(method.ParseFromString(proc_id_one));
  EXPECT_TRUE(method.HasExtension(proc_id));
  EXPECT_EQ(method.GetExtension(proc_id), 1u);
  EXPECT_EQ(method.unknown_fields().field_count(), 0);
  std::string written;
  ASSERT_TRUE(method.SerializeToString(&written));
  EXPECT_EQ(Hex(written), Hex(proc_id_one));

  // Field 50002, fixed32 10001.
  ServiceOptions service;
  ASSERT_TRUE(service.ParseFromString(Bytes({0x95, 0xB5, 0x18, 0x11, 0x27, 0x00, 0x00})));
  EXPECT_EQ(service.GetExtension(interface_id), 10001u);
  EXPECT_EQ(service.unknown_fields().field_count(), 0);

  // Field 50007, bool.
  FieldOptions field;
  ASSERT_TRUE(field.ParseFromString(Bytes({0xB8, 0xB5, 0x18, 0x01})));
  EXPECT_TRUE(field.GetExtension(is_secret));
  EXPECT_EQ(field.unknown_fields().field_count(), 0);
}

}  // namespace
}  // namespace velmora::pbrpc
