// Descriptor facts of the volume configuration schema: the effective
// configuration a volume's clients receive and the registry-side layout,
// placement, snapshot and metadata records beside it.  The file carries no
// field options (no secret, no deprecated mark), reserves many single
// numbers one by one, and writes out three enum defaults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::volumeconfiguration_facts {
namespace {

using ::testing::IsEmpty;

// Holds the expected messages, enums, defaults and reserved numbers of
// registry/VOLUMECONFIGURATION.proto and compares them with the schema through CheckSchemaFacts.
// VolumeConfigurationFacts returns them as one value, and the test passes when the result is
// empty. The messages build on each other by full name: VolumeConfiguration gathers the security,
// cache and prefetch settings, while ConfigurationStatement pairs a file layout with a placement,
// and VolumeMetadataConfiguration uses the same placement message.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Names the message nested in PlacementConfiguration and the type of both its tag fields, required
// and forbidden. Using one constant keeps the three places equal. The sibling enum PlacementMethod
// is written out in full, so renaming the parent message means changing both.
constexpr char kPlacementTags[] = "velmora.pbrpc.PlacementConfiguration.Tags";

// A default marked kExplicitDefault is one the schema writes out: CUSTOM, MACHINE and TAG_BASED.
// The mark is needed because the value alone does not show it. CUSTOM and TAG_BASED are also the
// first values of their enums, just as DENY_UNKNOWN and USERNAME are, yet those two are listed
// without the mark. IoPolicy, DistributionSchema, OnDiskFormat and FailureDomainType appear as
// field types but have no entry of their own here.
FileFacts VolumeConfigurationFacts() {
  // A message entry runs name, fields, flags, reserved ranges. A range gives its first and last
  // number, both included, so {5, 5} reserves 5 alone, and 5 to 11 take seven entries instead of
  // one. In VolumeConfiguration the four fields (1, 4, 12, 13) and the eleven reserved numbers
  // together fill 1 to 15, which makes 16 the lowest free number for a new field.
  // ConfigurationStatement uses 2 and 3 and reserves 4 to 7, so beyond the unused 1 its next free
  // number is 8.
  return {
      .name = "registry/VOLUMECONFIGURATION.proto",
      .package = "velmora.pbrpc",
      .imports = {"metadata/FILEDATAMODEL.proto", "registry/GLOBALCONFIGURATION.proto"},
      .messages =
          {
              // Out of number order; every reserved number is a range of its
              // own, 5 to 11 included.
              {"velmora.pbrpc.VolumeConfiguration",
               {
                   {1, "security_configuration", kOptional,
                    "velmora.pbrpc.VolumeSecurityConfiguration"},
                   {12, "metadata_cache_configuration", kOptional,
                    "velmora.pbrpc.FileMetadataCacheConfiguration"},
                   {13, "prefetch_configuration", kOptional,
                    "velmora.pbrpc.VolumePrefetchConfiguration"},
                   {4, "io_policy", kOptional, "velmora.pbrpc.IoPolicy"},
               },
               kOrdered,
               {{2, 2},
                {3, 3},
                {5, 5},
                {6, 6},
                {7, 7},
                {8, 8},
                {9, 9},
                {10, 10},
                {11, 11},
                {14, 14},
                {15, 15}}},
              {"velmora.pbrpc.VolumePrefetchConfiguration",
               {
                   {1, "file_name_regex", kOptional, "string", ""},
                   {2, "regex_match_index", kOptional, "int32", "0"},
               },
               kOrdered},
              // Numbers 1 and 2 are free, not reserved.
              {"velmora.pbrpc.VolumeSecurityConfiguration",
               {
                   {3, "user_and_group_mapping_policy", kOptional,
                    "velmora.pbrpc.VolumeSecurityConfiguration.MappingPolicy", "DENY_UNKNOWN"},
                   {4, "additional_privileged_groups", kRepeated, "string"},
                   {5, "unprivileged_user_can_set_suid", kOptional, "bool", "false"},
                   {6, "unprivileged_user_can_chown", kOptional, "bool", "false"},
                   {7, "unprivileged_user_can_chgrp", kOptional, "bool", "false"},
                   {8, "windows_create_mode", kOptional, "int32", "0"},
                   {9, "windows_directory_mode", kOptional, "int32", "0"},
                   {10, "windows_group_selection", kOptional,
                    "velmora.pbrpc.VolumeSecurityConfiguration.GroupSelectionPolicy", "USERNAME"},
                   {11, "windows_default_group", kOptional, "string", ""},
                   {12, "override_create_mode", kOptional, "int32", "0"},
                   {13, "override_directory_mode", kOptional, "int32", "0"},
               },
               kOrdered},
              {"velmora.pbrpc.FileMetadataCacheConfiguration",
               {
                   {1, "cache_ttl_ms", kOptional, "int32", "0"},
                   {2, "negative_cache_ttl_ms", kOptional, "int32", "0"},
                   {3, "enable_write_back_cache", kOptional, "bool", "false"},
               },
               kOrdered},
              {"velmora.pbrpc.FileLayoutConfiguration",
               {
                   {1, "replication_factor", kOptional, "int32", "0"},
                   {2, "distribution", kOptional, "velmora.pbrpc.DistributionSchema"},
                   {3, "on_disk_format", kOptional, "velmora.pbrpc.OnDiskFormat"},
                   {4, "segment_size_bytes", kOptional, "int64", "0"},
                   {5, "redundancy_method", kOptional,
                    "velmora.pbrpc.FileLayoutConfiguration.RedundancyMethod", "CUSTOM",
                    kExplicitDefault},
               },
               kOrdered},
              // Out of number order: 7 follows 2, and 4 follows 5.
              {"velmora.pbrpc.PlacementConfiguration",
               {
                   {1, "required_device_tags", kOptional, kPlacementTags},
                   {2, "forbidden_device_tags", kOptional, kPlacementTags},
                   {7, "soften_tag_requirements", kOptional, "bool", "false"},
                   {3, "prefer_client_local_device", kOptional, "bool", "false"},
                   {5, "optimize_for_mapreduce", kOptional, "bool", "false"},
                   {4, "failure_domain_type", kOptional, "velmora.pbrpc.db.FailureDomainType",
                    "MACHINE", kExplicitDefault},
                   {6, "placement_method", kOptional,
                    "velmora.pbrpc.PlacementConfiguration.PlacementMethod", "TAG_BASED",
                    kExplicitDefault},
               },
               kOrdered},
              {kPlacementTags, {{1, "tags", kRepeated, "string"}}, kOrdered},
              {"velmora.pbrpc.VolumeSnapshotConfiguration",
               {
                   {1, "snapshot_interval_s", kOptional, "int32", "0"},
                   {2, "snapshot_lifetime_s", kOptional, "int32", "0"},
               },
               kOrdered},
              {"velmora.pbrpc.VolumeMetadataConfiguration",
               {
                   {1, "placement_configuration", kOptional, "velmora.pbrpc.PlacementConfiguration"},
                   {2, "replication_factor", kOptional, "int32", "0"},
               },
               kOrdered},
              // Number 1 is neither used nor reserved; 4 to 7 are reserved one
              // by one.
              {"velmora.pbrpc.ConfigurationStatement",
               {
                   {2, "file_layout", kOptional, "velmora.pbrpc.FileLayoutConfiguration"},
                   {3, "placement", kOptional, "velmora.pbrpc.PlacementConfiguration"},
               },
               kOrdered,
               {{4, 4}, {5, 5}, {6, 6}, {7, 7}}},
          },
      .enums =
          {
              {"velmora.pbrpc.VolumeSecurityConfiguration.MappingPolicy",
               {{"DENY_UNKNOWN", 1}, {"USE_NUMERIC_ID_FOR_UNKNOWN", 2}},
               kDeclared},
              {"velmora.pbrpc.VolumeSecurityConfiguration.GroupSelectionPolicy",
               {{"USERNAME", 1}, {"PARENT_DIRECTORY", 2}, {"DEFAULT_GROUP", 3}},
               kDeclared},
              {"velmora.pbrpc.FileLayoutConfiguration.RedundancyMethod",
               {{"CUSTOM", 0}, {"AUTO_WRITE_SEQUENTIAL", 1}},
               kDeclared},
              {"velmora.pbrpc.PlacementConfiguration.PlacementMethod",
               {{"TAG_BASED", 0}, {"AUTOMATIC_HDD_SSD", 1}},
               kDeclared},
          },
      .marks = kImplicitDefaults | kTypesInDeclaredOrder,
  };
}

TEST(VolumeConfigurationSchemaFacts, MatchTheSchema) {
  // On a mismatch EXPECT_THAT prints the value that CheckSchemaFacts returned, so the failure
  // message shows its contents and not just that it was not empty.
  EXPECT_THAT(CheckSchemaFacts(VolumeConfigurationFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::volumeconfiguration_facts
