// Descriptor facts of the remote configuration schema: the settings the
// registry hands to clients and services when they set themselves up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::remoteconfiguration_facts {
namespace {

using ::testing::IsEmpty;

// Lists the three messages of registry/REMOTECONFIGURATION.proto with their fields, numbers and
// defaults, and lets CheckSchemaFacts compare them with the schema. RemoteConfigurationFacts
// returns the list by value and the test expects an empty result. The service message ties the
// other two together: it repeats ServiceNetwork and holds one client configuration.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

FileFacts RemoteConfigurationFacts() {
  // Nested messages are not placed inside their parent: ServiceNetwork is an entry of its own,
  // after RemoteServiceConfiguration, and its full name carries the nesting. The Java package is a
  // separate fact and differs from the proto package.
  return {
      .name = "registry/REMOTECONFIGURATION.proto",
      .package = "velmora.dir",
      .messages =
          {
              {"velmora.dir.RemoteClientConfiguration",
               {{1, "upload_minidumps", kOptional, "bool", "false"}},
               kOrdered},
              {"velmora.dir.RemoteServiceConfiguration",
               {
                   {1, "service_network", kRepeated,
                    "velmora.dir.RemoteServiceConfiguration.ServiceNetwork"},
                   {2, "client_config", kOptional, "velmora.dir.RemoteClientConfiguration"},
               },
               kOrdered},
              {"velmora.dir.RemoteServiceConfiguration.ServiceNetwork",
               {
                   {1, "ip_address", kOptional, "string", ""},
                   {2, "network_prefix_length", kOptional, "int32", "0"},
               },
               kOrdered},
          },
      .marks = kImplicitDefaults | kTypesInDeclaredOrder,
      .java_package = "com.velmora.proto",
  };
}

TEST(RemoteConfigurationSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(RemoteConfigurationFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::remoteconfiguration_facts
