// User management: the wire form of the requests (fields declared out of
// number order, the numbers that differ between the create and update
// requests), enums without a value 0 and undeclared enum values, the one
// required field, and secrets hidden when printed at any depth.

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/USERMGMT.pb.h"
#include "rpc/message_printer.h"
#include "testing/RequiredFieldHolderTest.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/wire_bytes.h"

namespace velmora::dir {
namespace {

using google::protobuf::Message;
using schema_tests::WireBytes;
using testing_support::Bytes;
using testing_support::Hex;
using testing_support::kMinusOne;

// auth_secret (2) is declared after auth_id (4); the wire follows the numbers.
TEST(UserManagementSchemaTest, AuthenticateRequestWritesFieldsInNumberOrder) {
  AuthenticateRequest request;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  request.set_user("u");
  request.set_domain("d");
#pragma GCC diagnostic pop
  request.set_auth_id("i");
  request.set_auth_secret("s");
  request.set_directory_qualifier("q");
  request.set_auth_details("a");
  const std::string wire = Bytes({0x0A, 0x01, 'u', 0x12, 0x01, 's', 0x1A, 0x01, 'd', 0x22, 0x01,
                                  'i', 0x2A, 0x01, 'q', 0x32, 0x01, 'a'});
  EXPECT_EQ(Hex(WireBytes(request)), Hex(wire));

  // auth_secret and auth_id are both strings, so swapped numbers would still parse without error
  // and put the secret into the id. Reading the values back by name catches that.
  AuthenticateRequest read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.auth_secret(), "s");
  EXPECT_EQ(read.auth_id(), "i");
  EXPECT_TRUE(read.GetReflection()->GetUnknownFields(read).empty());

  // FILESYSTEM_ADMIN is 8, so the first two bytes are the tag 0x08 and the value 0x08. KEYSTONE is
  // 3, written under number 4 between the two tenant lists at 3 and 5.
  AuthenticateResponse response;
  response.set_user_role(pbrpc::db::FILESYSTEM_ADMIN);
  response.set_resolved_user_id("r");
  response.set_current_user_database(KEYSTONE);
  response.add_member_of_tenant_id("m");
  response.add_admin_of_tenant_id("a");
  EXPECT_EQ(Hex(WireBytes(response)), Hex(Bytes({0x08, 0x08, 0x12, 0x01, 'r', 0x1A, 0x01, 'm',
                                                   0x20, 0x03, 0x2A, 0x01, 'a'})));
}

// UpdateUserRequest has delete_roles at 6, so the three fields after it carry
// numbers one higher than in CreateUserRequest.
TEST(UserManagementSchemaTest, CreateAndUpdateUserNumberTheirLastFieldsDifferently) {
  // The same five fields are set in both requests, so the bytes differ in nothing but the numbers:
  // member_of_tenant_id, member_of_group and primary_group are 6, 7, 8 here and 7, 8, 9 in the
  // update.
  CreateUserRequest create;
  create.set_user_name("n");
  create.set_role(pbrpc::db::HARDWARE_OPERATOR);
  create.add_member_of_tenant_id("m");
  create.add_member_of_group("g");
  create.set_primary_group("p");
  EXPECT_EQ(Hex(WireBytes(create)), Hex(Bytes({0x0A, 0x01, 'n', 0x28, 0x05, 0x32, 0x01, 'm', 0x3A,
                                                 0x01, 'g', 0x42, 0x01, 'p'})));

  UpdateUserRequest update;
  update.set_user_name("n");
  update.set_role(pbrpc::db::HARDWARE_OPERATOR);
  update.add_member_of_tenant_id("m");
  update.add_member_of_group("g");
  update.set_primary_group("p");
  EXPECT_EQ(Hex(WireBytes(update)), Hex(Bytes({0x0A, 0x01, 'n', 0x28, 0x05, 0x3A, 0x01, 'm', 0x42,
                                                 0x01, 'g', 0x4A, 0x01, 'p'})));
  // An explicit false is written as 0x30 0x00, which a receiver can tell from an update that does
  // not mention delete_roles.
  update.set_delete_roles(false);
  EXPECT_EQ(Hex(WireBytes(update)), Hex(Bytes({0x0A, 0x01, 'n', 0x28, 0x05, 0x30, 0x00, 0x3A, 0x01,
                                                 'm', 0x42, 0x01, 'g', 0x4A, 0x01, 'p'})));

  // A create request's bytes read as an update land one field off: the group
  // becomes a tenant, the primary group a group, and the tenant (a string
  // under the bool's number) an unknown field.
  UpdateUserRequest crossed;
  // The parse succeeds, so no error points to the mix-up. 0x3A 'g' is number 7, the update's
  // tenant list; 0x42 'p' is 8, its group list; 0x32 'm' is 6 with a length, while delete_roles
  // expects a varint, so it is set aside. Number 9 does not arrive, which leaves primary_group
  // unset.
  ASSERT_TRUE(crossed.ParseFromString(WireBytes(create)));
  EXPECT_FALSE(crossed.has_delete_roles());
  EXPECT_FALSE(crossed.has_primary_group());
  ASSERT_EQ(crossed.member_of_tenant_id_size(), 1);
  EXPECT_EQ(crossed.member_of_tenant_id(0), "g");
  ASSERT_EQ(crossed.member_of_group_size(), 1);
  EXPECT_EQ(crossed.member_of_group(0), "p");
  ASSERT_EQ(crossed.GetReflection()->GetUnknownFields(crossed).field_count(), 1);
  EXPECT_EQ(crossed.GetReflection()->GetUnknownFields(crossed).field(0).number(), 6);
}

TEST(UserManagementSchemaTest, SmallMessagesWire) {
  // message owns its object through unique_ptr, so a Case can be moved but not copied. A vector's
  // initializer list would have to copy its elements, hence the rows are pushed one by one.
  struct Case {
    const char* what;
    std::unique_ptr<Message> message;
    std::string wire;
  };
  std::vector<Case> cases;

  auto who = std::make_unique<WhoAmIResponse>();
  who->set_username("bob");
  who->add_group("g1");
  who->add_group("g2");
  who->set_tenant_id("t");
  // After the move who is null, so a check on the object has to come before this call, as the
  // access_key_type check further down does.
  cases.push_back({"WhoAmIResponse", std::move(who),
                   Bytes({0x0A, 0x03, 'b', 'o', 'b', 0x12, 0x02, 'g', '1', 0x12, 0x02, 'g', '2',
                          0x1A, 0x01, 't'})});

  // int32, not sint32: a negative number of days takes ten bytes.
  auto create_key = std::make_unique<CreateAccessKeyCredentialsRequest>();
  create_key->set_user_name("u");
  // -1 is extended to 64 bits before it is written, and 64 bits in groups of seven take ten bytes.
  // kMinusOne holds those ten bytes and is joined between the two parts of the expected string.
  create_key->set_validity_days(-1);
  create_key->set_access_key_type(pbrpc::db::DATA_ACCESS_KEY);
  create_key->set_tenant_id("t");
  cases.push_back({"CreateAccessKeyCredentialsRequest", std::move(create_key),
                   Bytes({0x0A, 0x01, 'u', 0x10}) + kMinusOne +
                       Bytes({0x18, 0x01, 0x22, 0x01, 't'})});

  // An unset key type reads GENERAL_ACCESS_KEY and is not written; set, it is.
  auto general = std::make_unique<CreateAccessKeyCredentialsRequest>();
  general->set_user_name("u");
  // Reading the default does not set the field, so the expected bytes hold just the user name.
  EXPECT_EQ(general->access_key_type(), pbrpc::db::GENERAL_ACCESS_KEY);
  cases.push_back({"key type unset", std::move(general), Bytes({0x0A, 0x01, 'u'})});
  auto explicit_general = std::make_unique<GetUsersRequest>();
  explicit_general->add_user_id("a");
  explicit_general->add_user_id("");
  // The same value as the default above, but set this time: it is written as 0x10 0x00.
  explicit_general->set_access_key_type(pbrpc::db::GENERAL_ACCESS_KEY);
  cases.push_back({"GetUsersRequest", std::move(explicit_general),
                   Bytes({0x0A, 0x01, 'a', 0x0A, 0x00, 0x10, 0x00})});

  auto details = std::make_unique<AccessKeyDetails>();
  details->set_type(pbrpc::db::MANAGEMENT_ACCESS_KEY);
  details->set_access_key_id("k");
  details->set_secret_access_key("s");
  details->set_validity_days(30);
  details->set_tenant_id("t");
  cases.push_back({"AccessKeyDetails", std::move(details),
                   Bytes({0x08, 0x02, 0x12, 0x01, 'k', 0x1A, 0x01, 's', 0x20, 0x1E, 0x2A, 0x01,
                          't'})});

  // The user is a nested message of length 3 with its own id as number 1; user_deleted_id follows
  // as number 2 of the outer message, so one response can carry both.
  auto stream = std::make_unique<StreamUserConfigurationsResponse>();
  stream->add_user()->set_id("u");
  stream->set_user_deleted_id("d");
  cases.push_back({"StreamUserConfigurationsResponse", std::move(stream),
                   Bytes({0x0A, 0x03, 0x0A, 0x01, 'u', 0x12, 0x01, 'd'})});

  auto configured = std::make_unique<GetisUserManagementConfiguredResponse>();
  configured->set_configured(false);
  cases.push_back({"configured false is present", std::move(configured), Bytes({0x08, 0x00})});

  // Each row is tested both ways: the built message must give the bytes, and a fresh message of
  // the same type, made by New, must read them and write them again unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(WireBytes(*c.message)), Hex(c.wire));
    std::unique_ptr<Message> read(c.message->New());
    ASSERT_TRUE(read->ParseFromString(c.wire));
    EXPECT_EQ(Hex(WireBytes(*read)), Hex(c.wire));
  }
}

TEST(UserManagementSchemaTest, UnsetEnumsReadTheirFirstDeclaredValue) {
  AuthenticateResponse response;
  EXPECT_FALSE(response.has_user_role());
  EXPECT_FALSE(response.has_current_user_database());
  // SUPER_USER and DB both have number 1, and neither enum declares 0. An absent role thus reads
  // as SUPER_USER, so code that acts on a role has to ask has_user_role to know whether one was
  // sent.
  EXPECT_EQ(response.user_role(), pbrpc::db::SUPER_USER);
  EXPECT_EQ(response.current_user_database(), DB);
  EXPECT_EQ(WireBytes(response), "");

  // Only presence tells an unset field from one that carried the first value.
  AuthenticateResponse carried;
  ASSERT_TRUE(carried.ParseFromString(Bytes({0x08, 0x01, 0x20, 0x01})));
  EXPECT_EQ(carried.user_role(), response.user_role());
  EXPECT_EQ(carried.current_user_database(), response.current_user_database());
  EXPECT_TRUE(carried.has_user_role());
  EXPECT_TRUE(carried.has_current_user_database());
  carried.Clear();
  EXPECT_FALSE(carried.has_user_role() || carried.has_current_user_database());
  EXPECT_EQ(carried.current_user_database(), DB);

  // Runs past both ends: 0 and 5 are the nearest numbers outside the declared 1 to 4.
  for (int number = -1; number <= 6; ++number) {
    EXPECT_EQ(UserDatabase_IsValid(number), number >= 1 && number <= 4) << number;
  }
}

// A number the field's enum does not declare leaves the field unset; it is
// kept among the unknown fields under the field's number and written back
// after the known fields.
TEST(UserManagementSchemaTest, UndeclaredEnumValuesAreKeptAsUnknownFields) {
  // field is looked up by name at run time, so one loop can serve different message types.
  // unset_value is the number the getter must report after the parse; the enum constants in the
  // rows convert to int.
  struct Case {
    const Message& prototype;
    const char* field;
    int unset_value;
    std::string input;
    std::string output;
  };
  // The first three rows send 0, 5 and -1 to an enum that declares 1 to 4. In the first, 'r'
  // arrives second but is written first, followed by 0x20 0x00. The role rows use 7, the gap
  // between declared roles, as well as 0 and 10, which lie outside them.
  const Case cases[] = {
      {AuthenticateResponse::default_instance(), "current_user_database", DB,
       Bytes({0x20, 0x00, 0x12, 0x01, 'r'}), Bytes({0x12, 0x01, 'r', 0x20, 0x00})},
      {AuthenticateResponse::default_instance(), "current_user_database", DB, Bytes({0x20, 0x05}),
       Bytes({0x20, 0x05})},
      {AuthenticateResponse::default_instance(), "current_user_database", DB,
       Bytes({0x20}) + kMinusOne, Bytes({0x20}) + kMinusOne},
      {AuthenticateResponse::default_instance(), "user_role", pbrpc::db::SUPER_USER,
       Bytes({0x08, 0x07, 0x20, 0x02}), Bytes({0x20, 0x02, 0x08, 0x07})},
      {TestConfigurationWithUserResponse::default_instance(), "user_role", pbrpc::db::SUPER_USER,
       Bytes({0x18, 0x00, 0x0A, 0x01, 'u'}), Bytes({0x0A, 0x01, 'u', 0x18, 0x00})},
      {CreateUserRequest::default_instance(), "role", pbrpc::db::SUPER_USER, Bytes({0x28, 0x07}),
       Bytes({0x28, 0x07})},
      {UpdateUserRequest::default_instance(), "role", pbrpc::db::SUPER_USER,
       Bytes({0x28, 0x0A, 0x30, 0x01}), Bytes({0x30, 0x01, 0x28, 0x0A})},
      {GetUsersRequest::default_instance(), "access_key_type", pbrpc::db::GENERAL_ACCESS_KEY,
       Bytes({0x10, 0x03}), Bytes({0x10, 0x03})},
      {CreateAccessKeyCredentialsRequest::default_instance(), "access_key_type",
       pbrpc::db::GENERAL_ACCESS_KEY, Bytes({0x18}) + kMinusOne + Bytes({0x0A, 0x01, 'u'}),
       Bytes({0x0A, 0x01, 'u', 0x18}) + kMinusOne},
      {AccessKeyDetails::default_instance(), "type", pbrpc::db::GENERAL_ACCESS_KEY,
       Bytes({0x08, 0x03, 0x12, 0x01, 'k'}), Bytes({0x12, 0x01, 'k', 0x08, 0x03})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name() + "." + c.field + " from " + Hex(c.input));
    std::unique_ptr<Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.input));
    const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
    // A misspelt field name in a row would give a null descriptor, so the test stops before using
    // it.
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    EXPECT_FALSE(reflection->HasField(*message, field));
    // GetEnumValue gives the plain number, and for an unset field that is the default, not the
    // number that arrived.
    EXPECT_EQ(reflection->GetEnumValue(*message, field), c.unset_value);
    ASSERT_EQ(reflection->GetUnknownFields(*message).field_count(), 1);
    // Keeping the field's number is what lets a peer that knows the value read it after this
    // program has passed it on.
    EXPECT_EQ(reflection->GetUnknownFields(*message).field(0).number(), field->number());
    EXPECT_EQ(Hex(WireBytes(*message)), Hex(c.output));
  }
}

// Roles are written one tag per value and read unpacked, packed or mixed; an
// undeclared role (7) gets no element and is written back after the others.
TEST(UserManagementSchemaTest, MyRolesOnTheWire) {
  GetMyRolesResponse roles;
  roles.add_role(pbrpc::db::SUPER_USER);
  roles.add_role(pbrpc::db::FILESYSTEM_ADMIN);
  EXPECT_EQ(Hex(WireBytes(roles)), Hex(Bytes({0x08, 0x01, 0x08, 0x08})));

  struct Case {
    const char* what;
    std::string input;
    std::vector<pbrpc::db::UserRole> roles;
    std::string output;
  };
  // In the mixed row 5 comes alone, then 6 and 2 as a run, giving the list 5, 6, 2. In the last
  // row the run 4, 7, 1 gives the roles 4 and 1, and 7 moves to the end of the output.
  const Case cases[] = {
      {"unpacked", Bytes({0x08, 0x09, 0x08, 0x03}),
       {pbrpc::db::FILESYSTEM_ADMIN_READONLY, pbrpc::db::SUPER_USER_READONLY},
       Bytes({0x08, 0x09, 0x08, 0x03})},
      {"packed", Bytes({0x0A, 0x02, 0x01, 0x08}),
       {pbrpc::db::SUPER_USER, pbrpc::db::FILESYSTEM_ADMIN}, Bytes({0x08, 0x01, 0x08, 0x08})},
      {"mixed", Bytes({0x08, 0x05, 0x0A, 0x02, 0x06, 0x02}),
       {pbrpc::db::HARDWARE_OPERATOR, pbrpc::db::UNPRIVILEGED_USER,
        pbrpc::db::OBSOLETE_DOMAIN_ADMIN},
       Bytes({0x08, 0x05, 0x08, 0x06, 0x08, 0x02})},
      {"packed with an undeclared role", Bytes({0x0A, 0x03, 0x04, 0x07, 0x01}),
       {pbrpc::db::OBSOLETE_DOMAIN_ADMIN_READONLY, pbrpc::db::SUPER_USER},
       Bytes({0x08, 0x04, 0x08, 0x01, 0x08, 0x07})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GetMyRolesResponse read;
    ASSERT_TRUE(read.ParseFromString(c.input));
    ASSERT_EQ(read.role_size(), static_cast<int>(c.roles.size()));
    for (size_t i = 0; i < c.roles.size(); ++i) {
      EXPECT_EQ(read.role(static_cast<int>(i)), c.roles[i]);
    }
    EXPECT_EQ(Hex(WireBytes(read)), Hex(c.output));
  }
}

// user_name is the file's only required field.  The details have none, so
// they never make the request incomplete.
TEST(UserManagementSchemaTest, ImportRequestNeedsItsUserName) {
  // Two filled details and no user name: the missing name alone must make the request incomplete.
  ImportAccessKeysRequest request;
  for (int i = 0; i < 2; ++i) {
    AccessKeyDetails* details = request.add_access_key_details();
    details->set_type(pbrpc::db::DATA_ACCESS_KEY);
    details->set_access_key_id("k");
    details->set_secret_access_key("s");
    details->set_validity_days(1);
    details->set_tenant_id("t");
  }
  EXPECT_FALSE(request.IsInitialized());
  // The string names the missing required fields by path; at the top level the path is the bare
  // field name.
  EXPECT_EQ(request.InitializationErrorString(), "user_name");

  request.Clear();
  request.set_user_name("bob");
  EXPECT_TRUE(request.IsInitialized());
  EXPECT_EQ(Hex(WireBytes(request)), Hex(Bytes({0x0A, 0x03, 'b', 'o', 'b'})));

  // Present though empty: initialised, and written with length 0.
  request.set_user_name("");
  EXPECT_TRUE(request.has_user_name());
  EXPECT_TRUE(request.IsInitialized());
  std::string wire;
  ASSERT_TRUE(request.SerializeToString(&wire));
  EXPECT_EQ(Hex(wire), Hex(Bytes({0x0A, 0x00})));
  // A detail with nothing set is added, and the request stays complete.
  request.add_access_key_details();
  EXPECT_TRUE(request.IsInitialized());

  // An ordinary parse refuses a request without it, and says why; a partial
  // parse takes it.
  const std::string without_user = Bytes({0x12, 0x03, 0x12, 0x01, 'k'});
  ImportAccessKeysRequest read;
  {
    // A refused parse is logged, and the capture lets the test read that message. Its block ends
    // before the partial parse, so it covers this one attempt.
    ScopedLogCapture capture;
    EXPECT_FALSE(read.ParseFromString(without_user));
    EXPECT_TRUE(capture.Contains("missing required fields: user_name"));
  }
  // A partial parse skips the check for required fields, and the detail with key id "k" is there
  // to read.
  ASSERT_TRUE(read.ParsePartialFromString(without_user));
  EXPECT_FALSE(read.has_user_name());
  ASSERT_EQ(read.access_key_details_size(), 1);
  EXPECT_EQ(read.access_key_details(0).access_key_id(), "k");
  // Putting user_name in front, even with length 0, makes the same bytes acceptable to the
  // ordinary parse.
  EXPECT_TRUE(read.ParseFromString(Bytes({0x0A, 0x00}) + without_user));
}

// A message holding an import request is incomplete while the request is,
// whether it holds it singly or in a list; an absent request is no fault.
TEST(UserManagementSchemaTest, HolderOfAnImportRequestIsIncompleteWithIt) {
  requiredtest::ImportRequestHolder holder;
  EXPECT_TRUE(holder.IsInitialized());

  // mutable_request creates the request, and from then on its missing user_name counts against the
  // holder.
  holder.mutable_request()->add_access_key_details()->set_access_key_id("k");
  EXPECT_FALSE(holder.IsInitialized());
  EXPECT_EQ(holder.InitializationErrorString(), "request.user_name");
  std::string partial;
  // The ordinary serializer requires a complete message, so the partial one is needed to produce
  // these bytes. The ordinary parse must then refuse them and name the nested field.
  ASSERT_TRUE(holder.SerializePartialToString(&partial));
  requiredtest::ImportRequestHolder read;
  {
    ScopedLogCapture capture;
    EXPECT_FALSE(read.ParseFromString(partial));
    EXPECT_TRUE(capture.Contains("missing required fields: request.user_name"));
  }

  holder.mutable_request()->set_user_name("u");
  EXPECT_TRUE(holder.IsInitialized());

  // The first list entry is complete and the second is not, so the error path carries the index,
  // requests[1]. The single request has its user name by now and no longer appears in the error.
  holder.add_requests()->set_user_name("v");
  holder.add_requests();
  EXPECT_FALSE(holder.IsInitialized());
  EXPECT_EQ(holder.InitializationErrorString(), "requests[1].user_name");
  holder.mutable_requests(1)->set_user_name("");
  EXPECT_TRUE(holder.IsInitialized());
}

// Every secret is hidden in both text forms, at any depth and in every list
// element; ids and everything else print in full.  The wire still carries
// the secrets.
TEST(UserManagementSchemaTest, SecretsAreHiddenWhenPrinted) {
  // secrets lists the values that must vanish from the text, one entry for each secret field that
  // is set, because its size is compared with the number of masks. shown lists pieces that must
  // remain.
  struct Case {
    const char* what;
    std::unique_ptr<Message> message;
    std::vector<std::string> secrets;
    std::vector<std::string> shown;
  };
  std::vector<Case> cases;

  auto authenticate = std::make_unique<AuthenticateRequest>();
  authenticate->set_auth_id("alice-id");
  authenticate->set_auth_secret("alice-pass");
  authenticate->set_directory_qualifier("ldap-1");
  cases.push_back({"AuthenticateRequest", std::move(authenticate), {"alice-pass"},
                   {"alice-id", "ldap-1"}});

  auto test = std::make_unique<TestConfigurationWithUserRequest>();
  test->mutable_authenticate_request()->set_auth_id("bob-id");
  test->mutable_authenticate_request()->set_auth_secret("bob-pass");
  // Creates the section with nothing in it, so its name must show up in the text without any
  // values.
  test->mutable_sys_config();
  cases.push_back({"TestConfigurationWithUserRequest", std::move(test), {"bob-pass"},
                   {"bob-id", "sys_config"}});

  auto create = std::make_unique<CreateUserRequest>();
  create->set_user_name("carol");
  create->set_password("carol-pass");
  create->set_email("carol@example.org");
  cases.push_back({"CreateUserRequest", std::move(create), {"carol-pass"},
                   {"carol", "carol@example.org"}});

  auto update = std::make_unique<UpdateUserRequest>();
  update->set_user_name("dave");
  update->set_password("dave-pass");
  cases.push_back({"UpdateUserRequest", std::move(update), {"dave-pass"}, {"dave"}});

  auto import = std::make_unique<ImportAccessKeysRequest>();
  import->set_user_name("erin");
  for (const char* id : {"AKID-1", "AKID-2"}) {
    AccessKeyDetails* details = import->add_access_key_details();
    details->set_access_key_id(id);
    // The secret contains the key id. Since the whole secret must be missing from the text, a
    // match for the id has to come from access_key_id.
    details->set_secret_access_key(std::string("secret-of-") + id);
    details->set_validity_days(90);
    details->set_tenant_id("tenant-x");
  }
  cases.push_back({"ImportAccessKeysRequest", std::move(import),
                   {"secret-of-AKID-1", "secret-of-AKID-2"},
                   {"erin", "AKID-1", "AKID-2", "validity_days: 90", "tenant-x"}});

  auto created_key = std::make_unique<CreateAccessKeyCredentialsResponse>();
  created_key->mutable_access_key_credentials()->set_access_key_id("AKID-3");
  created_key->mutable_access_key_credentials()->set_secret_access_key("secret-of-AKID-3");
  cases.push_back({"CreateAccessKeyCredentialsResponse", std::move(created_key),
                   {"secret-of-AKID-3"}, {"AKID-3"}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& text :
         {rpc::MessageText(*c.message), rpc::MessageTextOneLine(*c.message)}) {
      size_t removed = 0;
      for (size_t at = text.find("-----SECRET_REMOVED-----"); at != std::string::npos;
           at = text.find("-----SECRET_REMOVED-----", at + 1)) {
        ++removed;
      }
      // Equal counts show that the secrets were masked rather than left out, and that no further
      // field was masked by mistake.
      EXPECT_EQ(removed, c.secrets.size()) << text;
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
      for (const std::string& shown : c.shown) {
        EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
      }
    }
    // Taken after printing, so it also shows that printing left the message intact.
    const std::string wire = WireBytes(*c.message);
    for (const std::string& secret : c.secrets) {
      EXPECT_NE(wire.find(secret), std::string::npos) << secret;
    }
  }

  AuthenticateRequest request;
  request.set_auth_id("alice");
  request.set_auth_secret("pw");
  // auth_secret (2) comes before auth_id (4) in the text: the printer follows the numbers, not the
  // order of the setters or of the declaration.
  EXPECT_EQ(rpc::MessageTextOneLine(request),
            "auth_secret: \"-----SECRET_REMOVED-----\" auth_id: \"alice\"");
}

}  // namespace
}  // namespace velmora::dir
