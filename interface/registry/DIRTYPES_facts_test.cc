// Descriptor facts of the registry types schema: the database sequence number
// and the kinds of services, devices and client-side programs, whose first
// value is 1, so that an unset kind reads as the metadata service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::dirtypes_facts {
namespace {

using ::testing::IsEmpty;

FileFacts DirTypesFacts() {
  return {
      .name = "registry/DIRTYPES.proto",
      .package = "velmora.dir",
      .messages = {{"velmora.dir.DatabaseSequenceNumber",
                    {
                        {1, "epoch_no", kOptional, "int32", "0"},
                        {2, "sequence_no", kOptional, "int64", "0"},
                    },
                    kFieldsInDeclaredOrder}},
      // Three groups: services, devices, then the client, proxies and the
      // web console.
      .enums = {{"velmora.dir.ServiceOrDeviceType",
                 {
                     {"METADATA_SERVICE", 1},
                     {"STORAGE_SERVICE", 2},
                     {"DIRECTORY_SERVICE", 3},
                     {"DATA_DEVICE", 10},
                     {"METADATA_DEVICE", 11},
                     {"DIR_DEVICE", 12},
                     {"CLIENT", 20},
                     {"API_PROXY", 21},
                     {"NFS_PROXY", 22},
                     {"WEBCONSOLE", 23},
                     {"S3_PROXY", 24},
                 },
                 kDeclared}},
      .marks = kImplicitDefaults | kTypesInDeclaredOrder,
      .java_package = "com.velmora.proto",
  };
}

TEST(DirTypesSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(DirTypesFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::dirtypes_facts
