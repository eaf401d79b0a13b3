/*
 * Pins the wire and text forms of the user records: field order, enum numbers, enum values the
 * schema lacks, and the masking of secrets. The tests build messages with the generated setters or
 * parse hand-written bytes, then compare the serialized result as hex with bytes spelled out here.
 * Each test creates its own messages, so no state passes between them. Two of them depend on the
 * same gap in the enum: 7, which EnumValidity rejects as a role, is what RolesOnInput expects
 * among the unknown fields.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/USERDATAMODEL.pb.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc::db {
namespace {

using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;

// Fields are set in declaration order; the wire follows the numbers, so
// last_login_directory_id (15) goes last and primary_group (13) after 10 to 12.
TEST(UserDataModelSchemaTest, UserConfigurationWritesFieldsInNumberOrder) {
  // Single-letter values keep the expected bytes short and tell the fields apart. The two roles
  // come out as two tagged values, 0x30 0x01 and 0x30 0x06, and the nested messages as tag, length
  // and content.
  UserConfiguration user;
  user.set_id("u");
  user.set_hash_method(SALTED_PBKDF2_SHA512);
  user.set_password_hash("h");
  user.set_salt("s");
  user.set_email("e");
  user.add_role(SUPER_USER);
  user.add_role(UNPRIVILEGED_USER);
  user.add_admin_of_tenant_id("a");
  user.set_last_login_directory_id("d");
  // 300 is 2 * 128 + 44, so the varint is 0xAC 0x02.
  user.set_last_login_timestamp_ms(300);
  user.add_access_key_credentials()->set_access_key_id("k");
  user.set_primary_group("p");
  user.add_group("g");
  user.add_user_source()->set_directory_type(UserSource::LDAP);
  user.add_member_of_tenant_id("m");

  const std::string wire = Bytes({0x0A, 0x01, 'u',              // id
                                  0x10, 0x02,                   // hash_method
                                  0x1A, 0x01, 'h',              // password_hash
                                  0x22, 0x01, 's',              // salt
                                  0x2A, 0x01, 'e',              // email
                                  0x30, 0x01, 0x30, 0x06,       // role, unpacked
                                  0x3A, 0x01, 'a',              // admin_of_tenant_id
                                  0x40, 0xAC, 0x02,             // last_login_timestamp_ms
                                  0x4A, 0x03, 0x0A, 0x01, 'k',  // access_key_credentials
                                  0x52, 0x01, 'g',              // group
                                  0x5A, 0x02, 0x08, 0x02,       // user_source
                                  0x62, 0x01, 'm',              // member_of_tenant_id
                                  0x6A, 0x01, 'p',              // primary_group
                                  0x7A, 0x01, 'd'});            // last_login_directory_id
  EXPECT_EQ(Hex(Serialized(user)), Hex(wire));

  UserConfiguration read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.last_login_directory_id(), "d");
  EXPECT_EQ(read.primary_group(), "p");
  EXPECT_EQ(read.last_login_timestamp_ms(), 300);
  EXPECT_EQ(read.user_source(0).directory_type(), UserSource::LDAP);
  // An empty unknown set shows that the numbers in the bytes are declared; the byte comparison
  // below would pass for undeclared ones too.
  EXPECT_TRUE(read.GetReflection()->GetUnknownFields(read).empty());
  EXPECT_EQ(Hex(Serialized(read)), Hex(wire));
}

TEST(UserDataModelSchemaTest, AccessKeyCredentialsAndUserSourceWire) {
  AccessKeyCredentials key;
  key.set_access_key_id("k");
  key.set_secret_access_key("s");
  key.set_valid_until_timestamp_ms(1);
  key.set_type(MANAGEMENT_ACCESS_KEY);
  key.set_tenant_id("t");
  EXPECT_EQ(Hex(Serialized(key)), Hex(Bytes({0x0A, 0x01, 'k', 0x12, 0x01, 's', 0x18, 0x01, 0x20,
                                             0x02, 0x2A, 0x01, 't'})));

  UserSource source;
  source.set_directory_type(UserSource::OIDC);
  source.set_directory_id("dir");
  source.set_last_update_timestamp_millis(2);
  source.set_user_id("id");
  EXPECT_EQ(Hex(Serialized(source)), Hex(Bytes({0x08, 0x04, 0x12, 0x03, 'd', 'i', 'r', 0x18, 0x02,
                                                0x22, 0x02, 'i', 'd'})));
}

// Roles arrive unpacked or packed; an undeclared number (7 is no role) is
// kept as an unknown field 6 and written back after the known fields.
TEST(UserDataModelSchemaTest, RolesOnInput) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<UserRole> roles;
    std::string output;
  };
  // In the third row the run 1, 7, 9 yields the roles 1 and 9. The 7 leaves the list, is stored as
  // a field of its own and comes out last as 0x30 0x07, so its place among the other roles is
  // lost. Packed input is written back with one tag per value.
  const Case cases[] = {
      {"unpacked with an undeclared role",
       Bytes({0x30, 0x07, 0x30, 0x01, 0x0A, 0x01, 'u'}),
       {SUPER_USER},
       Bytes({0x0A, 0x01, 'u', 0x30, 0x01, 0x30, 0x07})},
      {"packed", Bytes({0x32, 0x02, 0x01, 0x08}), {SUPER_USER, FILESYSTEM_ADMIN},
       Bytes({0x30, 0x01, 0x30, 0x08})},
      {"packed with an undeclared role",
       Bytes({0x32, 0x03, 0x01, 0x07, 0x09}),
       {SUPER_USER, FILESYSTEM_ADMIN_READONLY},
       Bytes({0x30, 0x01, 0x30, 0x09, 0x30, 0x07})},
      {"packed and unpacked mixed", Bytes({0x30, 0x05, 0x32, 0x01, 0x03}),
       {HARDWARE_OPERATOR, SUPER_USER_READONLY}, Bytes({0x30, 0x05, 0x30, 0x03})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserConfiguration user;
    ASSERT_TRUE(user.ParseFromString(c.input));
    // An assertion, so that a missing role ends the test instead of leading to an index past the
    // end.
    ASSERT_EQ(user.role_size(), static_cast<int>(c.roles.size()));
    for (size_t i = 0; i < c.roles.size(); ++i) {
      EXPECT_EQ(user.role(static_cast<int>(i)), c.roles[i]);
    }
    EXPECT_EQ(Hex(Serialized(user)), Hex(c.output));
  }
}

TEST(UserDataModelSchemaTest, UnsetEnumsReadTheirFirstDeclaredValue) {
  // Presence and value are separate questions: the has_ call says false while the getter still
  // gives a declared value.
  UserSource source;
  EXPECT_FALSE(source.has_directory_type());
  EXPECT_EQ(source.directory_type(), UserSource::INTERNAL_DATABASE);

  UserConfiguration user;
  EXPECT_FALSE(user.has_hash_method());
  EXPECT_EQ(user.hash_method(), SALTED_SHA512);

  AccessKeyCredentials key;
  EXPECT_FALSE(key.has_type());
  EXPECT_EQ(key.type(), GENERAL_ACCESS_KEY);

  // Clearing puts an enum back to its first value, not to 0.
  user.set_hash_method(SALTED_PBKDF2_SHA512);
  // SALTED_PBKDF2_SHA512 is 2 and SALTED_SHA512 is 1. 0 is not a declared hash method, so a Clear
  // that merely zeroed the field would leave an invalid value.
  user.Clear();
  EXPECT_FALSE(user.has_hash_method());
  EXPECT_EQ(user.hash_method(), SALTED_SHA512);
  EXPECT_EQ(Serialized(user), "");
}

TEST(UserDataModelSchemaTest, EnumValidity) {
  // The range reaches past both ends of each enum, so the lower and upper limits are both tested.
  for (int number = -1; number <= 10; ++number) {
    SCOPED_TRACE(number);
    // 7 is the gap in the roles. Of the four enums checked here, the access key types alone
    // declare 0.
    const bool role = (number >= 1 && number <= 6) || number == 8 || number == 9;
    EXPECT_EQ(UserRole_IsValid(number), role);
    EXPECT_EQ(HashMethod_IsValid(number), number == 1 || number == 2);
    EXPECT_EQ(AccessKeyType_IsValid(number), number >= 0 && number <= 2);
    EXPECT_EQ(UserSource::DirectoryType_IsValid(number), number >= 1 && number <= 4);
  }
}

TEST(UserDataModelSchemaTest, PrintedWithSecretsRemoved) {
  UserConfiguration user;
  user.set_id("alice");
  user.set_hash_method(SALTED_SHA512);
  user.set_password_hash("pw-hash");
  user.set_salt("pw-salt");
  // key stays valid after the next add: a repeated message field stores pointers to its elements,
  // so growing the list does not move them. The element is printed on its own further down.
  AccessKeyCredentials* key = user.add_access_key_credentials();
  key->set_access_key_id("AKID");
  key->set_secret_access_key("key-secret");
  key->set_type(DATA_ACCESS_KEY);
  user.add_access_key_credentials()->set_secret_access_key("");

  // Masks appear inside the list elements as well, while ids and enum names stay readable. The
  // full line is compared, so field order and spacing are fixed too.
  EXPECT_EQ(rpc::MessageTextOneLine(user),
            "id: \"alice\" hash_method: SALTED_SHA512"
            " password_hash: \"-----SECRET_REMOVED-----\""
            " salt: \"-----SECRET_REMOVED-----\""
            " access_key_credentials { access_key_id: \"AKID\""
            " secret_access_key: \"-----SECRET_REMOVED-----\" type: DATA_ACCESS_KEY }"
            " access_key_credentials { secret_access_key: \"-----SECRET_REMOVED-----\" }");
  EXPECT_EQ(rpc::MessageTextOneLine(*key),
            "access_key_id: \"AKID\" secret_access_key: \"-----SECRET_REMOVED-----\""
            " type: DATA_ACCESS_KEY");

  // Only printing hides them: the wire carries the values.
  const std::string wire = Serialized(user);
  // The bytes were taken after printing, so the message itself was not altered by it.
  EXPECT_NE(wire.find("pw-hash"), std::string::npos);
  EXPECT_NE(wire.find("key-secret"), std::string::npos);
}

}  // namespace
}  // namespace velmora::pbrpc::db
