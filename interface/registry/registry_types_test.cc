// The registry's service types, database sequence numbers and the
// configuration it hands to clients and services.

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/REMOTECONFIGURATION.pb.h"
#include "rpc/message_printer.h"
#include "testing/ServiceTypeFieldsTest.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::dir {
namespace {

using schema_tests::Serialized;
using servicetypetest::ServiceTypeFields;
using testing_support::Bytes;
using testing_support::Hex;

// The name lookup through the descriptor, as the client's texts use it: a
// number that is no value gives an empty name.
std::string NameOf(int number) {
  const auto* value = ServiceOrDeviceType_descriptor()->FindValueByNumber(number);
  return value == nullptr ? "" : value->name();
}

// Three groups, 1 to 3, 10 to 12 and 20 to 24; everything else is no value.
TEST(RegistryTypesSchemaTest, ServiceOrDeviceTypeValuesAndGaps) {
  const std::vector<std::pair<int, std::string>> declared = {
      {1, "METADATA_SERVICE"}, {2, "STORAGE_SERVICE"}, {3, "DIRECTORY_SERVICE"},
      {10, "DATA_DEVICE"},     {11, "METADATA_DEVICE"}, {12, "DIR_DEVICE"},
      {20, "CLIENT"},          {21, "API_PROXY"},       {22, "NFS_PROXY"},
      {23, "WEBCONSOLE"},      {24, "S3_PROXY"}};
  for (int number = -2; number <= 40; ++number) {
    SCOPED_TRACE(number);
    std::string name;
    for (const auto& [value, value_name] : declared) {
      if (value == number) name = value_name;
    }
    EXPECT_EQ(ServiceOrDeviceType_IsValid(number), !name.empty());
    EXPECT_EQ(NameOf(number), name);
  }
  EXPECT_EQ(ServiceOrDeviceType_Name(CLIENT), "CLIENT");
  EXPECT_EQ(static_cast<int>(CLIENT), 20);

  // The forms the client's texts take: the name, a blank and the number.
  EXPECT_EQ(NameOf(CLIENT) + " (" + std::to_string(CLIENT) + ")", "CLIENT (20)");
  EXPECT_EQ("Metric pushes disabled for service type " + NameOf(5),
            "Metric pushes disabled for service type ");
}

// Unset reads METADATA_SERVICE, the first value, not 0; a set value travels
// even when it equals that.
TEST(RegistryTypesSchemaTest, UnsetServiceTypeReadsMetadataService) {
  ServiceTypeFields fields;
  EXPECT_FALSE(fields.has_service_type());
  EXPECT_EQ(fields.service_type(), METADATA_SERVICE);
  EXPECT_EQ(Serialized(fields), "");

  fields.set_service_type(METADATA_SERVICE);
  EXPECT_EQ(Hex(Serialized(fields)), Hex(Bytes({0x10, 0x01})));
  fields.set_service_type(S3_PROXY);
  fields.add_service_types(CLIENT);
  fields.add_service_types(DIR_DEVICE);
  EXPECT_EQ(Hex(Serialized(fields)), Hex(Bytes({0x10, 0x18, 0x18, 0x14, 0x18, 0x0C})));

  fields.Clear();
  EXPECT_FALSE(fields.has_service_type());
  EXPECT_EQ(fields.service_type(), METADATA_SERVICE);
}

// A number that is no value leaves a singular field unset (so it reads
// METADATA_SERVICE); in a repeated field only the bad elements move aside.
// Either way the number is written back after the known fields.
TEST(RegistryTypesSchemaTest, UndeclaredServiceTypesAreKeptAsUnknownFields) {
  const std::string minus_one = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  for (const int number : {0, 4, 9, 13, 19, 25, 127}) {
    SCOPED_TRACE(number);
    const std::string input = Bytes({0x10, static_cast<uint8_t>(number), 0x0A, 0x01, 'm'});
    ServiceTypeFields fields;
    ASSERT_TRUE(fields.ParseFromString(input));
    EXPECT_FALSE(fields.has_service_type());
    EXPECT_EQ(fields.service_type(), METADATA_SERVICE);
    EXPECT_EQ(fields.name(), "m");
    EXPECT_EQ(Hex(Serialized(fields)),
              Hex(Bytes({0x0A, 0x01, 'm', 0x10, static_cast<uint8_t>(number)})));
  }

  ServiceTypeFields negative;
  ASSERT_TRUE(negative.ParseFromString(Bytes({0x10}) + minus_one));
  EXPECT_FALSE(negative.has_service_type());
  EXPECT_EQ(Hex(Serialized(negative)), Hex(Bytes({0x10}) + minus_one));

  // Repeated, unpacked and packed: 20 and 2 stay in order, 5 and 30 move.
  for (const std::string& input :
       {Bytes({0x18, 0x14, 0x18, 0x05, 0x18, 0x02, 0x18, 0x1E, 0x20, 0x07}),
        Bytes({0x1A, 0x04, 0x14, 0x05, 0x02, 0x1E, 0x20, 0x07})}) {
    SCOPED_TRACE(Hex(input));
    ServiceTypeFields fields;
    ASSERT_TRUE(fields.ParseFromString(input));
    ASSERT_EQ(fields.service_types_size(), 2);
    EXPECT_EQ(fields.service_types(0), CLIENT);
    EXPECT_EQ(fields.service_types(1), STORAGE_SERVICE);
    EXPECT_EQ(fields.revision(), 7);
    EXPECT_EQ(fields.GetReflection()->GetUnknownFields(fields).field_count(), 2);
    EXPECT_EQ(Hex(Serialized(fields)),
              Hex(Bytes({0x18, 0x14, 0x18, 0x02, 0x20, 0x07, 0x18, 0x05, 0x18, 0x1E})));
  }
}

TEST(RegistryTypesSchemaTest, DatabaseSequenceNumberWire) {
  DatabaseSequenceNumber empty;
  EXPECT_EQ(Serialized(empty), "");
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.epoch_no(), 0);
  EXPECT_EQ(empty.sequence_no(), 0);

  DatabaseSequenceNumber number;
  number.set_epoch_no(3);
  number.set_sequence_no(300);
  EXPECT_EQ(Hex(Serialized(number)), Hex(Bytes({0x08, 0x03, 0x10, 0xAC, 0x02})));

  // A negative epoch is an int32 and still takes ten bytes.
  number.set_epoch_no(-1);
  number.clear_sequence_no();
  EXPECT_EQ(Hex(Serialized(number)),
            Hex(Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
}

TEST(RegistryTypesSchemaTest, RemoteConfigurationWire) {
  // Without client_config: an empty configuration whose upload_minidumps is
  // unset and false, and no field 2 on the wire.
  RemoteServiceConfiguration service;
  EXPECT_FALSE(service.has_client_config());
  EXPECT_FALSE(service.client_config().has_upload_minidumps());
  EXPECT_FALSE(service.client_config().upload_minidumps());
  EXPECT_EQ(Serialized(service), "");

  RemoteServiceConfiguration::ServiceNetwork* network = service.add_service_network();
  network->set_ip_address("10.0.0.0");
  network->set_network_prefix_length(8);
  service.add_service_network()->set_network_prefix_length(64);
  service.mutable_client_config()->set_upload_minidumps(false);
  const std::string wire =
      Bytes({0x0A, 0x0C, 0x0A, 0x08, '1', '0', '.', '0', '.', '0', '.', '0', 0x10, 0x08,  //
             0x0A, 0x02, 0x10, 0x40,                                                     //
             0x12, 0x02, 0x08, 0x00});
  EXPECT_EQ(Hex(Serialized(service)), Hex(wire));

  RemoteServiceConfiguration read;
  ASSERT_TRUE(read.ParseFromString(wire));
  ASSERT_EQ(read.service_network_size(), 2);
  EXPECT_EQ(read.service_network(0).ip_address(), "10.0.0.0");
  EXPECT_EQ(read.service_network(1).network_prefix_length(), 64);
  // Set to false is not the same as unset: the client acts only on a set value.
  EXPECT_TRUE(read.has_client_config());
  EXPECT_TRUE(read.client_config().has_upload_minidumps());
  EXPECT_FALSE(read.client_config().upload_minidumps());

  RemoteClientConfiguration client;
  ASSERT_TRUE(client.ParseFromString(Bytes({0x08, 0x01})));
  EXPECT_TRUE(client.upload_minidumps());
  EXPECT_EQ(rpc::MessageTextOneLine(read),
            "service_network { ip_address: \"10.0.0.0\" network_prefix_length: 8 }"
            " service_network { network_prefix_length: 64 }"
            " client_config { upload_minidumps: false }");
}

}  // namespace
}  // namespace velmora::dir
