/*
 * Pins the wire format of the volume configuration messages: enum defaults, field order, presence,
 * and what happens to numbers the schema does not declare. Messages are filled through setters and
 * compared with hand-written bytes, or such bytes are parsed and read back through getters. Each
 * test builds its own messages, so the tests do not depend on their order.
 */
#include <string>

#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using schema_tests::WireBytes;
using testing_support::Bytes;
using testing_support::Hex;

TEST(VolumeConfigurationSchemaTest, UnsetEnumsReadTheirDefaults) {
  // Both enums of the security part start at 1, and clearing returns there.
  VolumeSecurityConfiguration security;
  EXPECT_EQ(security.user_and_group_mapping_policy(), VolumeSecurityConfiguration::DENY_UNKNOWN);
  EXPECT_EQ(security.windows_group_selection(), VolumeSecurityConfiguration::USERNAME);
  security.set_user_and_group_mapping_policy(
      VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
  security.set_windows_group_selection(VolumeSecurityConfiguration::DEFAULT_GROUP);
  security.Clear();
  // Comparing with the plain number pins the value itself; the checks by name above would still
  // pass if the constants were renumbered.
  EXPECT_EQ(security.user_and_group_mapping_policy(), 1);
  EXPECT_EQ(security.windows_group_selection(), 1);
  // Reading a default does not set the field, so nothing is written.
  EXPECT_EQ(WireBytes(security), "");

  EXPECT_EQ(FileLayoutConfiguration().redundancy_method(), FileLayoutConfiguration::CUSTOM);
  const PlacementConfiguration placement;
  EXPECT_EQ(placement.failure_domain_type(), db::MACHINE);
  EXPECT_EQ(placement.placement_method(), PlacementConfiguration::TAG_BASED);
  EXPECT_EQ(WireBytes(placement), "");
}

// The metadata service's answer, written by field number (1, 4, 12, 13)
// whatever the order in which the parts were set.
TEST(VolumeConfigurationSchemaTest, ConfigurationGoldenBytes) {
  VolumeConfiguration configuration;
  configuration.mutable_prefetch_configuration()->set_file_name_regex("f(\\d+)");
  configuration.mutable_prefetch_configuration()->set_regex_match_index(1);
  configuration.mutable_metadata_cache_configuration()->set_cache_ttl_ms(1000);
  // An explicit 0 still counts as set and is written as 0x10 0x00; leaving the call out would drop
  // both bytes.
  configuration.mutable_metadata_cache_configuration()->set_negative_cache_ttl_ms(0);
  configuration.mutable_io_policy()->set_rpc_retry_mode(RETRY_NEVER);
  configuration.mutable_security_configuration()->set_user_and_group_mapping_policy(
      VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);

  // A tag is the field number times 8 plus the wire type: 12 * 8 + 2 = 0x62 for the cache. Tag
  // 0xA8 0x01 is 168, field 21 as a varint, and 1000 becomes 0xE8 0x07 (104 + 7 * 128).
  const std::string wire = Bytes({
      0x0A, 0x02, 0x18, 0x02,                          // security: numeric ids
      0x22, 0x03, 0xA8, 0x01, 0x04,                    // io_policy: RETRY_NEVER
      0x62, 0x05, 0x08, 0xE8, 0x07, 0x10, 0x00,        // cache: 1000 ms, negative 0
      0x6A, 0x0A, 0x0A, 0x06, 'f', '(', '\\', 'd', '+', ')',  // prefetch: "f(\d+)"
      0x10, 0x01});                                    //   group 1
  EXPECT_EQ(Hex(WireBytes(configuration)), Hex(wire));

  VolumeConfiguration read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_TRUE(read.metadata_cache_configuration().has_negative_cache_ttl_ms());
  EXPECT_FALSE(read.metadata_cache_configuration().has_enable_write_back_cache());
  EXPECT_EQ(read.io_policy().rpc_retry_mode(), RETRY_NEVER);
  EXPECT_EQ(read.prefetch_configuration().file_name_regex(), "f(\\d+)");
}

TEST(VolumeConfigurationSchemaTest, RepeatedStringsCarryOneTagEach) {
  VolumeSecurityConfiguration security;
  security.add_additional_privileged_groups("adm");
  // An empty element is still an element: it is written as its tag and length 0.
  security.add_additional_privileged_groups("");
  EXPECT_EQ(Hex(WireBytes(security)),
            Hex(Bytes({0x22, 0x03, 'a', 'd', 'm', 0x22, 0x00})));

  PlacementConfiguration placement;
  placement.mutable_required_device_tags()->add_tags("ssd");
  placement.mutable_required_device_tags()->add_tags("rack1");
  placement.set_failure_domain_type(db::RACK);
  placement.set_soften_tag_requirements(true);
  // The nested length 0x0C is 12: 5 bytes for "ssd" and 7 for "rack1", tags and lengths included.
  EXPECT_EQ(Hex(WireBytes(placement)),
            Hex(Bytes({0x0A, 0x0C, 0x0A, 0x03, 's', 's', 'd',            // required tags
                       0x0A, 0x05, 'r', 'a', 'c', 'k', '1',
                       0x20, 0x01,                                       // RACK
                       0x38, 0x01})));                                   // soften
}

// Reserved numbers, and enum numbers that are not declared, are not stored
// in fields but kept and written back after the known fields.
TEST(VolumeConfigurationSchemaTest, UnknownNumbersAreKept) {
  struct Case {
    const char* what;
    // Not owned: it points at a local message of the test, so the typed getters can inspect the
    // parsed result after the loop.
    google::protobuf::Message* message;
    std::string input;
    std::string output;
  };
  VolumeConfiguration configuration;
  VolumeSecurityConfiguration security;
  PlacementConfiguration placement;
  ConfigurationStatement statement;
  // In the second case 0x18 0x03 is field 3 with an undeclared enum number. It arrives first but
  // is written last, behind the known field 4.
  const Case cases[] = {
      {"reserved volume field 2", &configuration, Bytes({0x10, 0x05, 0x0A, 0x00}),
       Bytes({0x0A, 0x00, 0x10, 0x05})},
      {"mapping policy 3", &security, Bytes({0x18, 0x03, 0x22, 0x01, 'g'}),
       Bytes({0x22, 0x01, 'g', 0x18, 0x03})},
      {"failure domain type 9", &placement, Bytes({0x20, 0x09}), Bytes({0x20, 0x09})},
      {"number 1 of a statement", &statement, Bytes({0x08, 0x01, 0x12, 0x00}),
       Bytes({0x12, 0x00, 0x08, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.message->ParseFromString(c.input));
    EXPECT_EQ(Hex(WireBytes(*c.message)), Hex(c.output));
  }
  // A submessage of length 0 is present all the same.
  EXPECT_TRUE(configuration.has_security_configuration());
  // An undeclared enum number leaves the field unset, so the getter returns the default and not 3.
  EXPECT_FALSE(security.has_user_and_group_mapping_policy());
  EXPECT_EQ(security.user_and_group_mapping_policy(), VolumeSecurityConfiguration::DENY_UNKNOWN);
  EXPECT_FALSE(placement.has_failure_domain_type());
  EXPECT_EQ(placement.failure_domain_type(), db::MACHINE);
  EXPECT_TRUE(statement.has_file_layout());
}

}  // namespace
}  // namespace velmora::pbrpc
