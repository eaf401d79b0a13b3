// Descriptor facts of the tenant data model schema: one tenant domain's
// configuration with its per-volume access entries.  Fields stand out of
// number order, and OBSOLETE_default carries no deprecated mark.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::tenantdatamodel_facts {
namespace {

using ::testing::IsEmpty;

constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

FileFacts TenantDataModelFacts() {
  return {
      .name = "registry/TENANTDATAMODEL.proto",
      .package = "velmora.pbrpc.db",
      .messages =
          {
              {"velmora.pbrpc.db.TenantDomainConfiguration",
               {
                   {1, "tenant_id", kOptional, "string", ""},
                   {4, "name", kOptional, "string", ""},
                   {2, "restrict_to_network", kRepeated, "string"},
                   {3, "volume_access", kRepeated,
                    "velmora.pbrpc.db.TenantDomainConfiguration.VolumeAccess"},
                   {5, "OBSOLETE_default", kOptional, "bool", "false"},
                   {6, "privileged_user", kRepeated, "string"},
                   {7, "privileged_group", kOptional, "string", ""},
               },
               kOrdered},
              // restrict_to_network is a single string here.
              {"velmora.pbrpc.db.TenantDomainConfiguration.VolumeAccess",
               {
                   {1, "volume_uuid", kOptional, "string", ""},
                   {2, "restrict_to_network", kOptional, "string", ""},
                   {3, "read_only", kOptional, "bool", "false"},
               },
               kOrdered},
          },
      .marks = kImplicitDefaults | kTypesInDeclaredOrder,
  };
}

TEST(TenantDataModelSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(TenantDataModelFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::tenantdatamodel_facts
