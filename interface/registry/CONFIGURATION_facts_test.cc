// Descriptor facts of the configuration service schema: the requests that
// set, get, create, update and delete entries of the cluster-wide
// configuration, the registry queries beside them, and the service.  The
// entry kinds have no value 0 and reserve the number 3; each message names
// and numbers the field of a kind in its own way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::configuration_facts {
namespace {

using ::testing::IsEmpty;

// Given to the messages with several fields. It is a bit flag, so FeatureState can combine it with
// kPlaceOpen by a bitwise or.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Mind the two packages: the kind enum and the feature identifiers belong to velmora.pbrpc, while
// the record types carried as entries are in velmora.pbrpc.db. With the wrong prefix a name would
// refer to another type or to none.
constexpr char kKind[] = "velmora.pbrpc.GlobalConfigurationType";
constexpr char kFailureDomains[] = "velmora.pbrpc.db.FailureDomainConfiguration";
constexpr char kTenant[] = "velmora.pbrpc.db.TenantDomainConfiguration";
constexpr char kUser[] = "velmora.pbrpc.db.UserConfiguration";
constexpr char kQuotaPool[] = "velmora.pbrpc.db.QuotaPool";
constexpr char kRule[] = "velmora.pbrpc.db.RuleDescriptor";
constexpr char kSystem[] = "velmora.pbrpc.db.SystemConfiguration";
constexpr char kExternalLocation[] = "velmora.pbrpc.db.ExternalStorageLocation";
constexpr char kExports[] = "velmora.pbrpc.db.ExportGroup";
constexpr char kVirtualIps[] = "velmora.pbrpc.db.VirtualIpGroup";
constexpr char kFeature[] = "velmora.pbrpc.FeatureIdentifier";

// The create and the update request carry the same fields.
std::vector<FieldFact> EntryChangeFields() {
  // Field 1 selects the kind, and fields 2 to 10 give one place to each of the nine kinds. The
  // number of a kind is not the number of its field: USER is 5 in the enum but its record is field
  // 3, and FAILURE_DOMAINS is 1 but its record is field 5. Should the create and the update
  // request ever differ, this shared list has to be split.
  return {
      {1, "configuration_type", kOptional, kKind, "FAILURE_DOMAINS"},
      {2, "tenant_configuration", kOptional, kTenant},
      {3, "user_configuration", kOptional, kUser},
      {4, "external_storage_location", kOptional, kExternalLocation},
      {5, "failure_domain_configuration", kOptional, kFailureDomains},
      {6, "system_configuration", kOptional, kSystem},
      {7, "rule_descriptor", kOptional, kRule},
      {8, "quota_pool", kOptional, kQuotaPool},
      {9, "exports", kOptional, kExports},
      {10, "virtual_ip", kOptional, kVirtualIps},
  };
}

// The same record moves between messages. A quota pool is field 7 when set, field 5 in the get
// response and field 8 in the create and update requests, so numbers must not be carried over from
// one list to another. The selector changes its name too: configuration in the set and get
// requests, configuration_type in the others.
std::vector<MessageFact> GlobalConfigurationMessages() {
  // The last part of an entry lists reserved ranges with both ends included, so {5, 5} reserves
  // just the number 5 and {3, 3} just the 3. An unset kind reads FAILURE_DOMAINS, the first
  // declared value, so a reader that must tell "not sent" from a real choice has to ask for the
  // field's presence.
  return {
      {"velmora.pbrpc.SetGlobalConfigurationRequest",
       {
           {1, "configuration", kOptional, kKind, "FAILURE_DOMAINS"},
           {2, "key", kOptional, "string", ""},
           {3, "failure_domains", kOptional, kFailureDomains},
           {4, "tenant_domain", kOptional, kTenant},
           {6, "user_configuration", kOptional, kUser},
           {7, "quota_pool", kOptional, kQuotaPool},
           {8, "rule_descriptor", kOptional, kRule},
           {9, "system_configuration", kOptional, kSystem},
           {10, "external_storage_location", kOptional, kExternalLocation},
           {11, "exports", kOptional, kExports},
           {12, "virtual_ips", kOptional, kVirtualIps},
       },
       kOrdered,
       {{5, 5}}},
      {"velmora.pbrpc.SetGlobalConfigurationResponse"},
      {"velmora.pbrpc.GetGlobalConfigurationRequest",
       {
           {1, "configuration", kOptional, kKind, "FAILURE_DOMAINS"},
           {2, "key", kOptional, "string", ""},
       },
       kOrdered},
      // Single failure domains and system configuration, lists otherwise.
      {"velmora.pbrpc.GetGlobalConfigurationResponse",
       {
           {1, "failure_domains", kOptional, kFailureDomains},
           {2, "tenant_domain", kRepeated, kTenant},
           {4, "user_configuration", kRepeated, kUser},
           {5, "quota_pool", kRepeated, kQuotaPool},
           {6, "rule_descriptor", kRepeated, kRule},
           {7, "system_configuration", kOptional, kSystem},
           {8, "external_storage_location", kRepeated, kExternalLocation},
           {9, "exports", kRepeated, kExports},
           {10, "virtual_ips", kRepeated, kVirtualIps},
       },
       kOrdered,
       {{3, 3}}},
      {"velmora.pbrpc.CreateGlobalConfigurationRequest", EntryChangeFields(), kOrdered},
      {"velmora.pbrpc.CreateGlobalConfigurationResponse", {{1, "id", kOptional, "string", ""}}},
      {"velmora.pbrpc.UpdateGlobalConfigurationRequest", EntryChangeFields(), kOrdered},
      {"velmora.pbrpc.UpdateGlobalConfigurationResponse"},
      {"velmora.pbrpc.DeleteGlobalConfigurationRequest",
       {
           {1, "configuration_type", kOptional, kKind, "FAILURE_DOMAINS"},
           {2, "id", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.pbrpc.DeleteGlobalConfigurationResponse"},
  };
}

// The nested UserDirectoryInfo follows directly after the response that contains it. FeatureState
// leaves its default open because the feature enum is entered without values in
// ConfigurationFacts; if those values are ever listed there, the default here can be stated as
// well.
std::vector<MessageFact> QueryMessages() {
  return {
      {"velmora.pbrpc.StreamSystemConfigurationRequest",
       {{1, "stream_id", kOptional, "string", ""}}},
      {"velmora.pbrpc.StreamSystemConfigurationResponse",
       {{1, "system_configuration", kOptional, kSystem}}},
      {"velmora.pbrpc.GetPolicyEngineEnabledRequest"},
      {"velmora.pbrpc.GetPolicyEngineEnabledResponse",
       {{1, "enabled", kOptional, "bool", "false"}}},
      {"velmora.pbrpc.GetClusterNameRequest"},
      {"velmora.pbrpc.GetClusterNameResponse", {{1, "name", kOptional, "string", ""}}},
      {"velmora.pbrpc.GetUserDirectoryInfosRequest"},
      {"velmora.pbrpc.GetUserDirectoryInfosResponse",
       {{1, "info", kRepeated, "velmora.pbrpc.GetUserDirectoryInfosResponse.UserDirectoryInfo"}}},
      // An unset directory type reads INTERNAL_DATABASE (1).
      {"velmora.pbrpc.GetUserDirectoryInfosResponse.UserDirectoryInfo",
       {
           {1, "name", kOptional, "string", ""},
           {2, "id", kOptional, "string", ""},
           {3, "type", kOptional, "velmora.pbrpc.db.UserSource.DirectoryType", "INTERNAL_DATABASE"},
           {4, "disabled", kOptional, "bool", "false"},
       },
       kOrdered},
      // The feature switches that the registry hands a service at set-up.
      // Where they stand in the file is not described, nor are the feature
      // identifiers (so neither what an unset one reads).
      {"velmora.pbrpc.FeatureState",
       {
           {1, "feature_identifier", kOptional, kFeature, {}, kDefaultOpen},
           {2, "enabled", kOptional, "bool", "false"},
       },
       kOrdered | kPlaceOpen},
  };
}

// Joins literals under the prefix velmora.pbrpc., so "GetClusterName" gives
// velmora.pbrpc.GetClusterNameRequest and velmora.pbrpc.GetClusterNameResponse. Both the method
// name and the message stem are passed, as they differ in the case of their first letter.
#define VELMORA_PROCEDURE(name, message, proc_id)                                          \
  MethodFact {                                                                             \
    name, "velmora.pbrpc." message "Request", "velmora.pbrpc." message "Response", proc_id \
  }

// Ids neither contiguous nor in declaration order; the policy-engine pair
// belongs to no procedure.
ServiceFact ConfigurationServiceFact() {
  // Ids cannot be worked out by counting: the third method has 13, the sixth 7 and the seventh 9.
  // The numbers 3 to 6, 8, 10 and 11 do not occur. Take the id of a new method from the schema and
  // its place in the list from the order of declaration.
  return {"velmora.pbrpc.ConfigurationService",
          40001,
          {
              VELMORA_PROCEDURE("setGlobalConfiguration", "SetGlobalConfiguration", 1),
              VELMORA_PROCEDURE("getGlobalConfiguration", "GetGlobalConfiguration", 2),
              VELMORA_PROCEDURE("createGlobalConfiguration", "CreateGlobalConfiguration", 13),
              VELMORA_PROCEDURE("updateGlobalConfiguration", "UpdateGlobalConfiguration", 14),
              VELMORA_PROCEDURE("deleteGlobalConfiguration", "DeleteGlobalConfiguration", 15),
              VELMORA_PROCEDURE("streamSystemConfiguration", "StreamSystemConfiguration", 7),
              VELMORA_PROCEDURE("getClusterName", "GetClusterName", 9),
              VELMORA_PROCEDURE("getUserDirectoryInfos", "GetUserDirectoryInfos", 12),
          },
          kMethodsInDeclaredOrder};
}

#undef VELMORA_PROCEDURE

// Describes the whole file, with the messages added last from the two functions above. The package
// is velmora.pbrpc although many field types come from velmora.pbrpc.db, which is why those names
// are always written in full.
FileFacts ConfigurationFacts() {
  // The entry for kFeature has no values and says so with kValuesOpen; the second {} stands for
  // its reserved ranges, so that kPlaceOpen falls into the place after them. The imports carry an
  // order flag, so a new one goes where the schema has it. Members appear in the order FileFacts
  // declares them, as designated initializers require, with java_package after marks.
  FileFacts facts = {
      .name = "registry/CONFIGURATION.proto",
      .package = "velmora.pbrpc",
      .imports = {"pbrpc/PBRPC.proto", "registry/AUTOMATION.proto",
                  "registry/GLOBALCONFIGURATION.proto", "registry/QUOTADATAMODEL.proto",
                  "registry/TENANTDATAMODEL.proto", "registry/USERDATAMODEL.proto"},
      .enums = {{kKind,
                 {{"FAILURE_DOMAINS", 1},
                  {"TENANT_DOMAIN", 2},
                  {"RULE_CONFIGURATION", 4},
                  {"USER", 5},
                  {"QUOTA_POOL", 6},
                  {"SYSTEM_CONFIGURATION", 7},
                  {"EXTERNAL_STORAGE_LOCATION", 8},
                  {"EXPORTS", 9},
                  {"VIRTUAL_IP", 10}},
                 kDeclared,
                 {{3, 3}}},
                {kFeature, {}, kValuesOpen, {}, kPlaceOpen}},
      .services = {ConfigurationServiceFact()},
      .marks = kImplicitDefaults | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
      .java_package = "com.velmora.proto",
  };
  // Entry messages come first and the queries after them. Under kTypesInDeclaredOrder a swap of
  // the two would describe a different file.
  for (auto* part : {&GlobalConfigurationMessages, &QueryMessages}) {
    // Each call of part() builds a new vector that this loop alone uses, so moving its elements
    // away affects no later call.
    for (MessageFact& message : part()) facts.messages.push_back(std::move(message));
  }
  return facts;
}

// A failure prints what the check returned. Before changing a number to make it pass, find out
// whether the schema was meant to change, since field numbers are what stored and sent messages
// are read by.
TEST(ConfigurationSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(ConfigurationFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::configuration_facts
