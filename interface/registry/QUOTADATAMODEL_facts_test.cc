// Descriptor facts of the quota data model schema: consuming entities,
// resource amounts, quota pools and usage records.  The resource units are
// declared out of number order and leave 6 out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::quotadatamodel_facts {
namespace {

using ::testing::IsEmpty;

// Writes down the expected shape of registry/QUOTADATAMODEL.proto as one FileFacts value and holds
// it against the schema through CheckSchemaFacts. QuotaDataModelFacts builds the value, and the
// test passes when the check returns an empty result. Pools and usage records refer to the entity
// and resource messages by full name, and shared name constants keep both ends of those references
// the same. Fields and enum values are listed in the order of declaration.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Both the message's own name and the type of assigned_entity and consuming_entity. The nested
// enum ConsumingEntity.Type is spelled out apart from it, so a rename has to change the field's
// type and the enum entry as well.
constexpr char kEntity[] = "velmora.pbrpc.db.ConsumingEntity";
constexpr char kResource[] = "velmora.pbrpc.db.Resource";

FileFacts QuotaDataModelFacts() {
  // A field fact runs number, name, label, type, default. Fields that hold a message, such as
  // limit, stop after the type; enum fields name the first listed value, so unit has SPINDLE_TIME.
  // LOGICAL_DISK_SPACE, number 5, stands between 1 and 2, so the units must not be sorted by
  // number.
  return {
      .name = "registry/QUOTADATAMODEL.proto",
      .package = "velmora.pbrpc.db",
      .messages =
          {
              {kEntity,
               {
                   {1, "type", kOptional, "velmora.pbrpc.db.ConsumingEntity.Type", "USER"},
                   {2, "identifier", kOptional, "string", ""},
                   {3, "tenant_id", kOptional, "string", ""},
                   {4, "disable_oversubscription", kOptional, "bool", "false"},
               },
               kOrdered},
              {kResource,
               {
                   {1, "unit", kOptional, "velmora.pbrpc.db.Resource.Unit", "SPINDLE_TIME"},
                   {2, "value", kOptional, "int64", "0"},
               },
               kOrdered},
              {"velmora.pbrpc.db.QuotaPool",
               {
                   {1, "quota", kRepeated, kResource},
                   {2, "assigned_entity", kOptional, kEntity},
                   {3, "quota_pool_id", kOptional, "string", ""},
               },
               kOrdered},
              {"velmora.pbrpc.db.QuotaResourceUsage",
               {
                   {1, "quota_pool_id", kOptional, "string", ""},
                   {2, "consuming_entity", kOptional, kEntity},
                   {3, "limit", kOptional, kResource},
                   {4, "current_usage", kOptional, kResource},
               },
               kOrdered},
          },
      .enums =
          {
              {"velmora.pbrpc.db.ConsumingEntity.Type",
               {{"USER", 0},
                {"GROUP", 1},
                {"TENANT", 2},
                {"VOLUME", 3},
                {"SYSTEM", 4},
                {"FAILURE_DOMAIN", 5},
                {"EXTERNAL_STORAGE", 6}},
               kDeclared},
              {"velmora.pbrpc.db.Resource.Unit",
               {{"SPINDLE_TIME", 0},
                {"PHYSICAL_DISK_SPACE", 1},
                {"LOGICAL_DISK_SPACE", 5},
                {"FILE_COUNT", 2},
                {"VOLUME_COUNT", 3},
                {"OPEN_FILE_COUNT", 4},
                {"HDD_PHYSICAL_DISK_SPACE", 7},
                {"HDD_ALLOCATED_DISK_SPACE", 8},
                {"SSD_PHYSICAL_DISK_SPACE", 9},
                {"SSD_ALLOCATED_DISK_SPACE", 10},
                {"EXTERNAL_STORAGE_LOGICAL_DISK_SPACE", 11},
                {"EXTERNAL_STORAGE_FILE_COUNT", 12}},
               kDeclared},
          },
      .marks = kImplicitDefaults | kTypesInDeclaredOrder,
  };
}

TEST(QuotaDataModelSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(QuotaDataModelFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::quotadatamodel_facts
