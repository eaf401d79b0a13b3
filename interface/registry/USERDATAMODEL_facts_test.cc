// Descriptor facts of the user data model schema: the registry's user
// records, their access keys and the directories users come from.  The client
// only carries these messages, so what must hold is the schema itself: the
// numbers, the declaration order that differs from it, the enums whose first
// value is the default, and the secret marks on the password hash, its salt
// and an access key's secret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::userdatamodel_facts {
namespace {

using ::testing::IsEmpty;

constexpr char kUserRole[] = "velmora.pbrpc.db.UserRole";

FileFacts UserDataModelFacts() {
  return {
      .name = "registry/USERDATAMODEL.proto",
      .package = "velmora.pbrpc.db",
      .imports = {"pbrpc/PBRPC.proto"},
      .messages =
          {
              {"velmora.pbrpc.db.UserSource",
               {
                   {1, "directory_type", kOptional, "velmora.pbrpc.db.UserSource.DirectoryType",
                    "INTERNAL_DATABASE"},
                   {2, "directory_id", kOptional, "string", ""},
                   {3, "last_update_timestamp_millis", kOptional, "int64", "0"},
                   {4, "user_id", kOptional, "string", ""},
               },
               kFieldsInDeclaredOrder},
              // Declared out of number order: 15 sits between 7 and 8, and
              // 13 between 9 and 10.
              {"velmora.pbrpc.db.UserConfiguration",
               {
                   {1, "id", kOptional, "string", ""},
                   {2, "hash_method", kOptional, "velmora.pbrpc.db.HashMethod", "SALTED_SHA512"},
                   {3, "password_hash", kOptional, "string", "", kSecret},
                   {4, "salt", kOptional, "string", "", kSecret},
                   {5, "email", kOptional, "string", ""},
                   {6, "role", kRepeated, kUserRole},
                   {7, "admin_of_tenant_id", kRepeated, "string"},
                   {15, "last_login_directory_id", kOptional, "string", ""},
                   {8, "last_login_timestamp_ms", kOptional, "int64", "0"},
                   {9, "access_key_credentials", kRepeated, "velmora.pbrpc.db.AccessKeyCredentials"},
                   {13, "primary_group", kOptional, "string", ""},
                   {10, "group", kRepeated, "string"},
                   {11, "user_source", kRepeated, "velmora.pbrpc.db.UserSource"},
                   {12, "member_of_tenant_id", kRepeated, "string"},
               },
               kFieldsInDeclaredOrder},
              {"velmora.pbrpc.db.AccessKeyCredentials",
               {
                   {1, "access_key_id", kOptional, "string", ""},
                   {2, "secret_access_key", kOptional, "string", "", kSecret},
                   {3, "valid_until_timestamp_ms", kOptional, "int64", "0"},
                   {4, "type", kOptional, "velmora.pbrpc.db.AccessKeyType", "GENERAL_ACCESS_KEY"},
                   {5, "tenant_id", kOptional, "string", ""},
               },
               kFieldsInDeclaredOrder},
          },
      .enums =
          {
              {"velmora.pbrpc.db.UserSource.DirectoryType",
               {{"INTERNAL_DATABASE", 1}, {"LDAP", 2}, {"KEYSTONE", 3}, {"OIDC", 4}},
               kDeclared},
              {"velmora.pbrpc.db.HashMethod",
               {{"SALTED_SHA512", 1}, {"SALTED_PBKDF2_SHA512", 2}},
               kDeclared},
              // Out of number order, and 7 is no role.  The retired roles keep
              // their names and carry no option.
              {kUserRole,
               {
                   {"SUPER_USER", 1},
                   {"FILESYSTEM_ADMIN", 8},
                   {"OBSOLETE_DOMAIN_ADMIN", 2},
                   {"SUPER_USER_READONLY", 3},
                   {"FILESYSTEM_ADMIN_READONLY", 9},
                   {"OBSOLETE_DOMAIN_ADMIN_READONLY", 4},
                   {"HARDWARE_OPERATOR", 5},
                   {"UNPRIVILEGED_USER", 6},
               },
               kDeclared},
              {"velmora.pbrpc.db.AccessKeyType",
               {{"GENERAL_ACCESS_KEY", 0}, {"DATA_ACCESS_KEY", 1}, {"MANAGEMENT_ACCESS_KEY", 2}},
               kDeclared},
          },
      .marks = kImplicitDefaults | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
  };
}

TEST(UserDataModelSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(UserDataModelFacts()), IsEmpty());
}

// The role numbers are 1 to 6, 8 and 9: the global configuration's group
// mappings and the user-management schema rely on exactly these.
TEST(UserDataModelSchemaFacts, RoleNumbersLeaveOutSeven) {
  const FileFacts facts = UserDataModelFacts();
  std::set<int> numbers;
  for (const EnumFact& enum_fact : facts.enums) {
    if (enum_fact.full_name != kUserRole) continue;
    for (const EnumValueFact& value : enum_fact.values) numbers.insert(value.number);
  }
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5, 6, 8, 9}));
}

}  // namespace
}  // namespace velmora::schema_facts::userdatamodel_facts
