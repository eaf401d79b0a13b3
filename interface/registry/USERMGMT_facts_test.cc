// Descriptor facts of the user management schema: authentication, users,
// roles, access keys, who-am-I and the service.  The password, the
// authentication secret and the secret access key are the secret fields;
// the one required field in the file is the user name of a key import.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::usermgmt_facts {
namespace {

using ::testing::IsEmpty;

// Assembles the facts of registry/USERMGMT.proto from three helpers and checks them in one test.
// UserMessages and KeyAndIdentityMessages each return a part of the message list, and
// UserManagementFact returns the service whose procedures name those messages. UserManagementFacts
// fills in the file-level facts, appends the two message parts in order and returns the whole,
// which the test gives to CheckSchemaFacts. The parts hold 14 and 13 messages: a request and a
// response for each of the 13 procedures, plus AccessKeyDetails.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// The three names below belong to the package velmora.pbrpc.db and are described in the facts of
// registry/USERDATAMODEL.proto, which this schema imports. They serve here as field types and get
// no message or enum entry of their own.
constexpr char kUserRole[] = "velmora.pbrpc.db.UserRole";
constexpr char kAccessKeyType[] = "velmora.pbrpc.db.AccessKeyType";
// Users are returned in this one message: singly by the create and update responses, repeated by
// GetUsersResponse and the stream response.
constexpr char kUserConfiguration[] = "velmora.pbrpc.db.UserConfiguration";

// Authentication and user records, up to the configured-check.
std::vector<MessageFact> UserMessages() {
  // The order of the entries is the order of declaration, and field numbers may jump within it:
  // AuthenticateRequest runs 1, 3, 4, 2, 5, 6 and its response 1, 2, 4, 3, 5. Do not sort them.
  // Messages with two or more fields pass kOrdered; those with one field or none leave it out,
  // since a single field has no order to keep. Role fields that are optional name SUPER_USER as
  // default, while repeated fields have no default.
  return {
      {"velmora.dir.AuthenticateRequest",
       {
           {1, "user", kOptional, "string", "", kDeprecated},
           {3, "domain", kOptional, "string", "", kDeprecated},
           {4, "auth_id", kOptional, "string", ""},
           {2, "auth_secret", kOptional, "string", "", kSecret},
           {5, "directory_qualifier", kOptional, "string", ""},
           {6, "auth_details", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.AuthenticateResponse",
       {
           {1, "user_role", kOptional, kUserRole, "SUPER_USER"},
           {2, "resolved_user_id", kOptional, "string", ""},
           {4, "current_user_database", kOptional, "velmora.dir.UserDatabase", "DB"},
           {3, "member_of_tenant_id", kRepeated, "string"},
           {5, "admin_of_tenant_id", kRepeated, "string"},
       },
       kOrdered},
      {"velmora.dir.TestConfigurationWithUserRequest",
       {
           {1, "authenticate_request", kOptional, "velmora.dir.AuthenticateRequest"},
           {2, "sys_config", kOptional, "velmora.pbrpc.db.SystemConfiguration"},
       },
       kOrdered},
      // Number 2 is neither used nor reserved.
      {"velmora.dir.TestConfigurationWithUserResponse",
       {
           {1, "user", kOptional, "string", ""},
           {3, "user_role", kOptional, kUserRole, "SUPER_USER"},
           {4, "member_of_tenant_id", kRepeated, "string"},
           {5, "admin_of_tenant_id", kRepeated, "string"},
       },
       kOrdered},
      {"velmora.dir.CreateUserRequest",
       {
           {1, "user_name", kOptional, "string", ""},
           {2, "password", kOptional, "string", "", kSecret},
           {3, "email", kOptional, "string", ""},
           {4, "admin_of_tenant_id", kRepeated, "string"},
           {5, "role", kOptional, kUserRole, "SUPER_USER"},
           {6, "member_of_tenant_id", kRepeated, "string"},
           {7, "member_of_group", kRepeated, "string"},
           {8, "primary_group", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.CreateUserResponse",
       {{1, "user_configuration", kOptional, kUserConfiguration}}},
      // delete_roles takes number 6, which moves the last three fields up by
      // one against the create request.
      {"velmora.dir.UpdateUserRequest",
       {
           {1, "user_name", kOptional, "string", ""},
           {2, "password", kOptional, "string", "", kSecret},
           {3, "email", kOptional, "string", ""},
           {4, "admin_of_tenant_id", kRepeated, "string"},
           {5, "role", kOptional, kUserRole, "SUPER_USER"},
           {6, "delete_roles", kOptional, "bool", "false"},
           {7, "member_of_tenant_id", kRepeated, "string"},
           {8, "member_of_group", kRepeated, "string"},
           {9, "primary_group", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.UpdateUserResponse",
       {{1, "user_configuration", kOptional, kUserConfiguration}}},
      {"velmora.dir.DeleteUserRequest", {{1, "user_name", kOptional, "string", ""}}},
      {"velmora.dir.DeleteUserResponse"},
      {"velmora.dir.GetUsersRequest",
       {
           {1, "user_id", kRepeated, "string"},
           {2, "access_key_type", kOptional, kAccessKeyType, "GENERAL_ACCESS_KEY"},
       },
       kOrdered},
      {"velmora.dir.GetUsersResponse", {{1, "user_configuration", kRepeated, kUserConfiguration}}},
      {"velmora.dir.GetisUserManagementConfiguredRequest"},
      {"velmora.dir.GetisUserManagementConfiguredResponse",
       {{1, "configured", kOptional, "bool", "false"}}},
  };
}

// Access keys, roles, the user stream and who-am-I.
std::vector<MessageFact> KeyAndIdentityMessages() {
  // AccessKeyDetails is the one message here that is neither a request nor a response; it is the
  // repeated element of ImportAccessKeysRequest. Its numbers are its own and cannot be copied from
  // AccessKeyCredentials in the user data model: the secret is number 3 here and 2 there, the type
  // is 1 here and 4 there. It also gives a lifetime in days, where the stored credentials hold a
  // timestamp in milliseconds.
  return {
      {"velmora.dir.CreateAccessKeyCredentialsRequest",
       {
           {1, "user_name", kOptional, "string", ""},
           {2, "validity_days", kOptional, "int32", "0"},
           {3, "access_key_type", kOptional, kAccessKeyType, "GENERAL_ACCESS_KEY"},
           {4, "tenant_id", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.CreateAccessKeyCredentialsResponse",
       {{1, "access_key_credentials", kOptional, "velmora.pbrpc.db.AccessKeyCredentials"}}},
      // The key id is not secret.
      {"velmora.dir.DeleteAccessKeyCredentialsRequest",
       {
           {1, "user_name", kOptional, "string", ""},
           {2, "access_key_id", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.DeleteAccessKeyCredentialsResponse"},
      {"velmora.dir.AccessKeyDetails",
       {
           {1, "type", kOptional, kAccessKeyType, "GENERAL_ACCESS_KEY"},
           {2, "access_key_id", kOptional, "string", ""},
           {3, "secret_access_key", kOptional, "string", "", kSecret},
           {4, "validity_days", kOptional, "int32", "0"},
           {5, "tenant_id", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.ImportAccessKeysRequest",
       {
           {1, "user_name", kRequired, "string", ""},
           {2, "access_key_details", kRepeated, "velmora.dir.AccessKeyDetails"},
       },
       kOrdered},
      {"velmora.dir.ImportAccessKeysResponse"},
      {"velmora.dir.GetMyRolesRequest"},
      {"velmora.dir.GetMyRolesResponse", {{1, "role", kRepeated, kUserRole}}},
      {"velmora.dir.StreamUserConfigurationsRequest", {{1, "stream_id", kOptional, "string", ""}}},
      {"velmora.dir.StreamUserConfigurationsResponse",
       {
           {1, "user", kRepeated, kUserConfiguration},
           {2, "user_deleted_id", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.dir.WhoAmIRequest"},
      {"velmora.dir.WhoAmIResponse",
       {
           {1, "username", kOptional, "string", ""},
           {2, "group", kRepeated, "string"},
           {3, "tenant_id", kOptional, "string", ""},
       },
       kOrdered},
  };
}

// Puts the package in front of both message names by joining adjacent string literals, so
// "WhoAmIRequest" becomes "velmora.dir.WhoAmIRequest". The request and response arguments
// therefore have to be literals; a constant such as kUserRole would not compile. The procedure
// name is passed through without a prefix. The macro is undefined again right after the service
// fact, which keeps it out of the rest of the file.
#define VELMORA_PROCEDURE(name, request, response, proc_id) \
  MethodFact { name, "velmora.dir." request, "velmora.dir." response, proc_id }

// Ids 1 to 13 in declaration order; two procedures are named apart from
// their messages.
ServiceFact UserManagementFact() {
  // The two odd pairs are isUserManagementConfigured, whose messages start with "Getis", and
  // importAccessKeyCredentials, whose messages are called ImportAccessKeys. The last member,
  // kMethodsInDeclaredOrder, applies to the service as a whole, so a new procedure belongs at its
  // declared place in the list.
  return {
      "velmora.dir.UserManagement",
      41001,
      {
          VELMORA_PROCEDURE("authenticate", "AuthenticateRequest", "AuthenticateResponse", 1),
          VELMORA_PROCEDURE("testConfigurationWithUser", "TestConfigurationWithUserRequest",
                            "TestConfigurationWithUserResponse", 2),
          VELMORA_PROCEDURE("createUser", "CreateUserRequest", "CreateUserResponse", 3),
          VELMORA_PROCEDURE("updateUser", "UpdateUserRequest", "UpdateUserResponse", 4),
          VELMORA_PROCEDURE("deleteUser", "DeleteUserRequest", "DeleteUserResponse", 5),
          VELMORA_PROCEDURE("getUsers", "GetUsersRequest", "GetUsersResponse", 6),
          VELMORA_PROCEDURE("isUserManagementConfigured", "GetisUserManagementConfiguredRequest",
                            "GetisUserManagementConfiguredResponse", 7),
          VELMORA_PROCEDURE("createAccessKeyCredentials", "CreateAccessKeyCredentialsRequest",
                            "CreateAccessKeyCredentialsResponse", 8),
          VELMORA_PROCEDURE("deleteAccessKeyCredentials", "DeleteAccessKeyCredentialsRequest",
                            "DeleteAccessKeyCredentialsResponse", 9),
          VELMORA_PROCEDURE("getMyRoles", "GetMyRolesRequest", "GetMyRolesResponse", 10),
          VELMORA_PROCEDURE("streamUserConfigurations", "StreamUserConfigurationsRequest",
                            "StreamUserConfigurationsResponse", 11),
          VELMORA_PROCEDURE("importAccessKeyCredentials", "ImportAccessKeysRequest",
                            "ImportAccessKeysResponse", 12),
          VELMORA_PROCEDURE("whoAmI", "WhoAmIRequest", "WhoAmIResponse", 13),
      },
      kMethodsInDeclaredOrder};
}

#undef VELMORA_PROCEDURE

FileFacts UserManagementFacts() {
  // Not const, because the messages are added below; the initializer leaves them out and the list
  // starts empty. UserDatabase is the one enum entry, and its first value DB, the default of
  // current_user_database, has number 1 and not 0.
  FileFacts facts = {
      .name = "registry/USERMGMT.proto",
      .package = "velmora.dir",
      .imports = {"pbrpc/PBRPC.proto", "registry/GLOBALCONFIGURATION.proto",
                  "registry/USERDATAMODEL.proto"},
      .enums = {{"velmora.dir.UserDatabase",
                 {{"DB", 1}, {"LDAP", 2}, {"KEYSTONE", 3}, {"OIDC", 4}},
                 kDeclared}},
      .services = {UserManagementFact()},
      .marks = kImplicitDefaults | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
      .java_package = "com.velmora.proto",
  };
  // Calls the two message helpers through pointers, which the braced list accepts because both
  // have the same signature. Their order decides the order of facts.messages, so the user messages
  // have to come first for the list to follow the declaration. Each call returns a temporary
  // vector that lives until the inner loop ends, so its elements can be moved out instead of
  // copied.
  for (auto* part : {&UserMessages, &KeyAndIdentityMessages}) {
    for (MessageFact& message : part()) facts.messages.push_back(std::move(message));
  }
  return facts;
}

TEST(UserManagementSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(UserManagementFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::usermgmt_facts
