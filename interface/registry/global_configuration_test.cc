// The global configuration's records, and the behaviour every message of the
// file shares: enum defaults, undeclared enum values and unknown or
// ill-typed fields kept and written back, malformed input refused.

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/GLOBALCONFIGURATION.pb.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc::db {
namespace {

using google::protobuf::Message;
using testing_support::Bytes;
using testing_support::Hex;

using schema_tests::Serialized;
using Sys = SystemConfiguration;

// Finds a field by name and reports a failure with the full name when there is none. The ASSERT
// macros need a function that returns void, so this one uses EXPECT and still returns null;
// callers must check the result before using it.
const google::protobuf::FieldDescriptor* Field(const Message& message, const char* name) {
  const google::protobuf::FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
  EXPECT_NE(field, nullptr) << message.GetDescriptor()->full_name() << "." << name;
  return field;
}

// Every enum field of the file, unset and after Clear: absent, and reading
// the enum's first declared value (MACHINE is also the schema's default).
TEST(GlobalConfigurationSchemaTest, UnsetEnumFieldsReadTheirFirstValue) {
  struct Case {
    const Message& prototype;
    const char* field;
    const char* value;
  };
  const Case cases[] = {
      {GroupsToAttributesMapping::default_instance(), "role", "SUPER_USER"},
      {FailureDomain::default_instance(), "domain_type", "MACHINE"},
      {ExternalStorageLocation::default_instance(), "location_type", "S3"},
      {Sys::LdapServerConfig::default_instance(), "user_attributes_source", "LDAP_ATTRIBUTE"},
      {Sys::LdapServerConfig::default_instance(), "connection_security", "NONE"},
      {Sys::OpenIdConnectConfig::default_instance(), "user_data_source", "OIDC_CLAIMS"},
      {Sys::S3ProxyConfig::default_instance(), "authentication_type", "LDAP"},
      {Sys::DeviceManagerConfig::default_instance(), "fsck_before_mount", "DISABLE"},
      {Sys::HandleDefectiveDevicesPolicy::default_instance(), "OBSOLETE_action", "TAKE_OFFLINE"},
      {Sys::EjectableDevicesPolicy::default_instance(), "set_led_on_ready_to_eject", "NONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name() + "." + c.field);
    std::unique_ptr<Message> message(c.prototype.New());
    const auto* field = Field(*message, c.field);
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    EXPECT_FALSE(reflection->HasField(*message, field));
    // The value is compared by name, so the row does not depend on the number behind it.
    EXPECT_EQ(reflection->GetEnum(*message, field)->name(), c.value);

    // Set to the enum's last value, then cleared.
    const auto* enum_type = field->enum_type();
    // value() takes a position in declaration order, not an enum number. The last value differs
    // from the default wherever the enum has more than one, so a Clear that left the old value
    // behind would show in the checks below.
    reflection->SetEnum(message.get(), field, enum_type->value(enum_type->value_count() - 1));
    EXPECT_TRUE(reflection->HasField(*message, field));
    message->Clear();
    EXPECT_FALSE(reflection->HasField(*message, field));
    EXPECT_EQ(reflection->GetEnum(*message, field)->name(), c.value);
    EXPECT_EQ(Serialized(*message), "");
  }

  // The same through the generated accessors.
  EXPECT_EQ(FailureDomain().domain_type(), MACHINE);
  // The reflection loop looks fields up by name at run time; these lines also fix the C++ names
  // and types. The accessors return the enum by value, so reading from a temporary message is
  // fine.
  EXPECT_EQ(GroupsToAttributesMapping().role(), SUPER_USER);
  EXPECT_EQ(ExternalStorageLocation().location_type(), ExternalStorageLocation::S3);
  EXPECT_EQ(Sys::S3ProxyConfig().authentication_type(), Sys::S3ProxyConfig::LDAP);
  EXPECT_EQ(Sys::EjectableDevicesPolicy().set_led_on_ready_to_eject(),
            Sys::EjectableDevicesPolicy::NONE);
}

// A number the enum does not declare leaves the field absent and is kept as
// a varint under the field's number, written back after the known fields.
TEST(GlobalConfigurationSchemaTest, UndeclaredEnumValuesAreKeptAsUnknownFields) {
  struct Case {
    const Message& prototype;
    const char* field;
    std::string input;
    std::string output;
  };
  // In the first row field 2 arrives with 9 ahead of the name in field 1, and the name comes out
  // first. The FailureDomain rows use 9, 7 and -1 instead of 0, because 0 is MACHINE there. The
  // long row is -1 as a ten-byte varint, which must not be shortened on the way back.
  const Case cases[] = {
      {FailureDomain::default_instance(), "domain_type", Bytes({0x10, 0x09, 0x0A, 0x01, 'm'}),
       Bytes({0x0A, 0x01, 'm', 0x10, 0x09})},
      {FailureDomain::default_instance(), "domain_type", Bytes({0x10, 0x07}), Bytes({0x10, 0x07})},
      {FailureDomain::default_instance(), "domain_type",
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {GroupsToAttributesMapping::default_instance(), "role",
       Bytes({0x10, 0x07, 0x0A, 0x01, 'g'}), Bytes({0x0A, 0x01, 'g', 0x10, 0x07})},
      {GroupsToAttributesMapping::default_instance(), "role", Bytes({0x10, 0x00}),
       Bytes({0x10, 0x00})},
      {ExternalStorageLocation::default_instance(), "location_type",
       Bytes({0x28, 0x00, 0x0A, 0x01, 'i'}), Bytes({0x0A, 0x01, 'i', 0x28, 0x00})},
      {ExternalStorageLocation::default_instance(), "location_type", Bytes({0x28, 0x04}),
       Bytes({0x28, 0x04})},
      {Sys::S3ProxyConfig::default_instance(), "authentication_type",
       Bytes({0x18, 0x04, 0x20, 0x50}), Bytes({0x20, 0x50, 0x18, 0x04})},
      {Sys::LdapServerConfig::default_instance(), "connection_security",
       Bytes({0x98, 0x01, 0x00, 0x0A, 0x01, 'u'}), Bytes({0x0A, 0x01, 'u', 0x98, 0x01, 0x00})},
      {Sys::LdapServerConfig::default_instance(), "user_attributes_source", Bytes({0x28, 0x04}),
       Bytes({0x28, 0x04})},
      {Sys::OpenIdConnectConfig::default_instance(), "user_data_source",
       Bytes({0x38, 0x00, 0x0A, 0x01, 'o'}), Bytes({0x0A, 0x01, 'o', 0x38, 0x00})},
      {Sys::DeviceManagerConfig::default_instance(), "fsck_before_mount",
       Bytes({0x18, 0x00, 0x08, 0x01}), Bytes({0x08, 0x01, 0x18, 0x00})},
      {Sys::HandleDefectiveDevicesPolicy::default_instance(), "OBSOLETE_action",
       Bytes({0x10, 0x00, 0x18, 0x05}), Bytes({0x18, 0x05, 0x10, 0x00})},
      {Sys::HandleDefectiveDevicesPolicy::default_instance(), "OBSOLETE_action",
       Bytes({0x10, 0x04}), Bytes({0x10, 0x04})},
      {Sys::EjectableDevicesPolicy::default_instance(), "set_led_on_ready_to_eject",
       Bytes({0x18, 0x00, 0x08, 0x01}), Bytes({0x08, 0x01, 0x18, 0x00})},
      {Sys::EjectableDevicesPolicy::default_instance(), "set_led_on_ready_to_eject",
       Bytes({0x18, 0x04, 0x10, 0x01}), Bytes({0x10, 0x01, 0x18, 0x04})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name() + "." + c.field + " from " + Hex(c.input));
    std::unique_ptr<Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.input));
    const auto* field = Field(*message, c.field);
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    EXPECT_FALSE(reflection->HasField(*message, field));
    // index() is the position in the declaration, so 0 means the first declared value, whatever
    // its number.
    EXPECT_EQ(reflection->GetEnum(*message, field)->index(), 0);
    // Exactly one unknown field, under the enum's own number, shows that the value was set aside
    // and that any other field in the row was recognised.
    ASSERT_EQ(reflection->GetUnknownFields(*message).field_count(), 1);
    EXPECT_EQ(reflection->GetUnknownFields(*message).field(0).number(), field->number());
    EXPECT_EQ(Hex(Serialized(*message)), Hex(c.output));

    // A copy keeps the unknown value too.
    std::unique_ptr<Message> copy(c.prototype.New());
    // CopyFrom takes the unknown fields along, so a record that passes through a copy does not
    // lose a value this schema lacks.
    copy->CopyFrom(*message);
    EXPECT_EQ(Hex(Serialized(*copy)), Hex(c.output));
  }

  // The roles 8 and 9 are declared, out of order, and are stored.
  for (const UserRole role : {FILESYSTEM_ADMIN, FILESYSTEM_ADMIN_READONLY}) {
    GroupsToAttributesMapping mapping;
    // Role 7 is undeclared in the table above while 8 and 9 are stored, so a check against a
    // highest number would not do. The cast avoids a narrowing error in the braces, and a number
    // below 128 is a complete varint in that one byte.
    ASSERT_TRUE(mapping.ParseFromString(Bytes({0x10, static_cast<uint8_t>(role)})));
    EXPECT_TRUE(mapping.has_role());
    EXPECT_EQ(mapping.role(), role);
    EXPECT_TRUE(mapping.GetReflection()->GetUnknownFields(mapping).empty());
  }
}

// Unknown numbers (reserved ones included), known numbers with the wrong wire
// type and strings that are not UTF-8 parse and are written back; malformed
// encodings fail the parse.
TEST(GlobalConfigurationSchemaTest, OtherInputKeptOrRefused) {
  // The output applies to rows that parse; for refused input it is left empty and not compared.
  struct Case {
    const char* what;
    const Message& prototype;
    std::string input;
    bool parses;
    std::string output;
  };
  // The first row's unknown field 2 arrives first and is written last. A singular enum sent
  // length-delimited (0x12 0x01 0x00) is kept as unknown, not unpacked as a repeated one would be.
  // In the last row the outer length of 2 is right, but the inner field claims five bytes that are
  // not there, so the fault is found when the section itself is parsed.
  const Case cases[] = {
      {"reserved number 2 of VirtualIpGroup", VirtualIpGroup::default_instance(),
       Bytes({0x12, 0x01, 'x', 0x0A, 0x01, 'i', 0x1A, 0x00, 0x20, 0x18, 0x2A, 0x01, 'e'}), true,
       Bytes({0x0A, 0x01, 'i', 0x1A, 0x00, 0x20, 0x18, 0x2A, 0x01, 'e', 0x12, 0x01, 'x'})},
      {"unused number 3 of FailureDomain", FailureDomain::default_instance(),
       Bytes({0x18, 0x01, 0x0A, 0x01, 'n'}), true, Bytes({0x0A, 0x01, 'n', 0x18, 0x01})},
      {"known number with another wire type", FailureDomain::default_instance(),
       Bytes({0x12, 0x01, 0x00}), true, Bytes({0x12, 0x01, 0x00})},
      {"section sent as a varint", SystemConfiguration::default_instance(), Bytes({0x08, 0x01}),
       true, Bytes({0x08, 0x01})},
      // Protobuf logs a complaint about it, but keeps the bytes.
      {"string that is not UTF-8", ExternalStorageLocation::default_instance(),
       Bytes({0x12, 0x02, 0xFF, 0xFE}), true, Bytes({0x12, 0x02, 0xFF, 0xFE})},
      {"truncated length", SystemConfiguration::default_instance(), Bytes({0x0A, 0x05, 0x0A}),
       false, ""},
      {"truncated varint", FailureDomain::default_instance(), Bytes({0x10, 0x80}), false, ""},
      {"field number 0", FailureDomain::default_instance(), Bytes({0x00, 0x01}), false, ""},
      {"truncated inside a section", SystemConfiguration::default_instance(),
       Bytes({0x5A, 0x02, 0x42, 0x05}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> message(c.prototype.New());
    // The contents are looked at only after a successful parse, since a failed one can leave the
    // message partly filled.
    ASSERT_EQ(message->ParseFromString(c.input), c.parses);
    if (c.parses) {
      EXPECT_EQ(Hex(Serialized(*message)), Hex(c.output));
    }
  }

  VirtualIpGroup group;
  // This reuses the first row of the table, so that row must stay first. Its 0x1A 0x00 is an empty
  // address that still counts as one element, and 0x18 is the mask length 24.
  ASSERT_TRUE(group.ParseFromString(cases[0].input));
  EXPECT_EQ(group.id(), "i");
  EXPECT_EQ(group.virtual_ip_size(), 1);
  EXPECT_EQ(group.subnet_mask_length(), 24);
  EXPECT_EQ(group.interface_name(), "e");
}

TEST(GlobalConfigurationSchemaTest, RecordsWire) {
  struct Case {
    const char* what;
    // A plain function pointer, so the builders must be lambdas that capture nothing.
    std::string (*build)();
    std::string wire;
  };
  const Case cases[] = {
      {"FailureDomain",
       [] {
         FailureDomain domain;
         domain.set_name("r1");
         domain.set_domain_type(RACK);
         domain.add_ip("i");
         domain.add_network("n");
         return Serialized(domain);
       },
       Bytes({0x0A, 0x02, 'r', '1', 0x10, 0x01, 0x22, 0x01, 'i', 0x2A, 0x01, 'n'})},
      // A domain type written explicitly is present and travels, even MACHINE.
      {"FailureDomain with MACHINE set",
       [] {
         FailureDomain domain;
         domain.set_domain_type(MACHINE);
         return Serialized(domain);
       },
       Bytes({0x10, 0x00})},
      {"GroupsToAttributesMapping",
       [] {
         GroupsToAttributesMapping mapping;
         mapping.add_group("g1");
         mapping.add_group("g2");
         mapping.set_role(HARDWARE_OPERATOR);
         mapping.set_admin_of_tenant_id("a");
         mapping.set_member_of_tenant_id("m");
         return Serialized(mapping);
       },
       Bytes({0x0A, 0x02, 'g', '1', 0x0A, 0x02, 'g', '2', 0x10, 0x05, 0x1A, 0x01, 'a', 0x22, 0x01,
              'm'})},
      {"ExportGroup",
       [] {
         ExportGroup group;
         group.set_id("x");
         // export is a C++ keyword, so protoc appends an underscore to the field's accessors. The
         // nested export is ten bytes long: three for its name, three for the volume and four for
         // the path.
         Export* exported = group.add_export_();
         exported->set_export_("e");
         exported->set_volume_uuid("v");
         exported->set_path_in_volume("/p");
         group.add_restrict_to_client_network("n");
         return Serialized(group);
       },
       Bytes({0x0A, 0x01, 'x', 0x12, 0x0A, 0x0A, 0x01, 'e', 0x12, 0x01, 'v', 0x1A, 0x02, '/', 'p',
              0x1A, 0x01, 'n'})},
      {"ClusterMetadata names a later message",
       [] {
         ClusterMetadata metadata;
         metadata.set_cluster_uuid("c");
         metadata.set_install_time_s(1);
         metadata.set_install_version("v");
         // The nested record has three strings of three bytes each and a two-byte timestamp, which
         // gives its length of 11 (0x0B).
         TermsAndConditionsMetadata* terms = metadata.mutable_terms_and_conditions_accepted();
         terms->set_version_of_terms_and_conditions("t");
         terms->set_accepted_by_user("u");
         terms->set_accepted_from_ip("i");
         terms->set_accept_timestamp_s(2);
         return Serialized(metadata);
       },
       Bytes({0x0A, 0x01, 'c', 0x10, 0x01, 0x1A, 0x01, 'v', 0x22, 0x0B, 0x0A, 0x01, 't', 0x12, 0x01,
              'u', 0x1A, 0x01, 'i', 0x20, 0x02})},
      {"QosSettings, GlobalConstantOverride and NetworkList",
       [] {
         QosSettings qos;
         qos.set_ib_traffic_class(1);
         qos.set_ib_service_level(2);
         qos.set_roce_dscp(26);
         GlobalConstantOverride override_value;
         override_value.set_name("k");
         override_value.set_value("7");
         NetworkList networks;
         networks.add_network("a");
         networks.add_network("b");
         // Three separate messages are joined just to share a row; the result is not one valid
         // record. The 0x1A after 0x18 is the value 26, not a tag.
         return Serialized(qos) + Serialized(override_value) + Serialized(networks);
       },
       Bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x1A, 0x0A, 0x01, 'k', 0x12, 0x01, '7', 0x0A, 0x01, 'a',
              0x0A, 0x01, 'b'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(c.build()), Hex(c.wire));
  }
  EXPECT_EQ(Serialized(GroupsToAttributesMapping()), "");
  GroupsToAttributesMapping empty;
  // No bytes at all are a valid message: the parse succeeds, nothing is present, and no required
  // field is reported missing.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_TRUE(empty.IsInitialized());
  EXPECT_EQ(empty.group_size(), 0);
  EXPECT_FALSE(empty.has_role() || empty.has_admin_of_tenant_id() ||
               empty.has_member_of_tenant_id());
}

// The variants are plain optional fields: all three survive, whatever
// location_type says.
TEST(GlobalConfigurationSchemaTest, ExternalStorageLocationKeepsEveryVariant) {
  ExternalStorageLocation location;
  location.set_id("l");
  // The type says AZURE, but the S3 and Velmora parts are filled as well. In a oneof each new
  // variant would clear the one before it; here they are independent, so a reader must look at
  // location_type to choose.
  location.set_location_type(ExternalStorageLocation::AZURE);
  location.mutable_s3()->set_bucket_url("b");
  location.mutable_velmora()->add_registry("r1");
  // The second mutable call returns the part created by the first, so both registries end up in
  // one field of length 8, four bytes each.
  location.mutable_velmora()->add_registry("r2");
  location.mutable_azure()->set_container_url("c");
  const std::string wire =
      Bytes({0x0A, 0x01, 'l', 0x28, 0x03, 0x32, 0x03, 0x0A, 0x01, 'b', 0x3A, 0x08, 0x0A, 0x02, 'r',
             '1', 0x0A, 0x02, 'r', '2', 0x42, 0x03, 0x0A, 0x01, 'c'});
  EXPECT_EQ(Hex(Serialized(location)), Hex(wire));

  ExternalStorageLocation read;
  ASSERT_TRUE(read.ParseFromString(wire));
  // The copy is made from the parsed message and then checked, so one set of assertions covers
  // both the parse and the copy constructor.
  ExternalStorageLocation copy(read);
  EXPECT_EQ(copy.location_type(), ExternalStorageLocation::AZURE);
  EXPECT_TRUE(copy.has_s3() && copy.has_velmora() && copy.has_azure());
  EXPECT_EQ(copy.s3().bucket_url(), "b");
  EXPECT_EQ(copy.velmora().registry(1), "r2");
  EXPECT_EQ(copy.azure().container_url(), "c");
  EXPECT_EQ(Hex(Serialized(copy)), Hex(wire));
}

TEST(GlobalConfigurationSchemaTest, Merging) {
  FailureDomainConfiguration domains;
  domains.add_domain()->set_name("a");
  FailureDomainConfiguration more;
  more.add_domain()->set_name("b");
  more.add_domain()->set_name("a");
  // The domains are appended after the existing one and not matched by name, so "a" appears twice
  // and the order is a, b, a.
  domains.MergeFrom(more);
  ASSERT_EQ(domains.domain_size(), 3);
  EXPECT_EQ(domains.domain(0).name(), "a");
  EXPECT_EQ(domains.domain(1).name(), "b");
  EXPECT_EQ(domains.domain(2).name(), "a");

  ExternalStorageLocation target;
  target.set_name("old");
  target.set_deleted(true);
  target.mutable_s3()->set_bucket_url("b");
  target.mutable_s3()->set_access_key_id("i");
  ExternalStorageLocation source;
  // An explicit false counts as set and replaces the target's true. Had the source left the field
  // alone, the target would stay deleted, just as its name stays "old".
  source.set_deleted(false);
  source.mutable_s3()->set_access_key_id("j");
  source.mutable_azure()->set_container_url("c");
  // The S3 parts are merged field by field: the key id becomes "j" from the source, while the
  // bucket URL, which the source does not set, is kept. The Azure part is created in the target
  // because the source has one.
  target.MergeFrom(source);
  EXPECT_EQ(target.name(), "old");
  EXPECT_TRUE(target.has_deleted());
  EXPECT_FALSE(target.deleted());
  EXPECT_EQ(target.s3().bucket_url(), "b");
  EXPECT_EQ(target.s3().access_key_id(), "j");
  EXPECT_FALSE(target.s3().has_access_key_secret());
  EXPECT_EQ(target.azure().container_url(), "c");
  EXPECT_FALSE(target.has_velmora());
}

TEST(GlobalConfigurationSchemaTest, ExternalStorageLocationPrintedWithSecretsRemoved) {
  ExternalStorageLocation location;
  location.set_id("loc");
  location.set_location_type(ExternalStorageLocation::S3);
  location.mutable_s3()->set_bucket_url("https://b");
  location.mutable_s3()->set_access_key_id("AKID");
  location.mutable_s3()->set_access_key_secret("s3-secret");
  location.mutable_azure()->set_container_url("https://c");
  location.mutable_azure()->set_access_key("azure-key");

  // The whole line is compared, so it fixes which fields are hidden and which are not: the key id
  // and the URLs are printed, the two secrets are replaced by the marker. Parts that are not set,
  // such as the Velmora one, do not appear.
  EXPECT_EQ(rpc::MessageTextOneLine(location),
            "id: \"loc\" location_type: S3"
            " s3 { bucket_url: \"https://b\" access_key_id: \"AKID\""
            " access_key_secret: \"-----SECRET_REMOVED-----\" }"
            " azure { container_url: \"https://c\" access_key: \"-----SECRET_REMOVED-----\" }");
  // For the other text form the test just looks for the secrets, so its layout may change without
  // breaking this test.
  const std::string text = rpc::MessageText(location);
  EXPECT_EQ(text.find("s3-secret"), std::string::npos);
  EXPECT_EQ(text.find("azure-key"), std::string::npos);

  // The removal belongs to printing and must not touch the message: the serialized record still
  // carries both secrets, or a stored location would lose its credentials.
  const std::string wire = Serialized(location);
  EXPECT_NE(wire.find("s3-secret"), std::string::npos);
  EXPECT_NE(wire.find("azure-key"), std::string::npos);
}

}  // namespace
}  // namespace velmora::pbrpc::db
