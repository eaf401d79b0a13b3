// The configuration service's messages: the kind enum without 0 and 3, the
// entry field of each kind (its name and number differ per message),
// reserved numbers, single entries that merge, user directories, feature
// states, and secrets of the carried records hidden when printed.

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/CONFIGURATION.pb.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace velmora::pbrpc {
namespace {

using google::protobuf::Message;
using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;

const Message* const kKindMessages[] = {
    &SetGlobalConfigurationRequest::default_instance(),
    &GetGlobalConfigurationRequest::default_instance(),
    &CreateGlobalConfigurationRequest::default_instance(),
    &UpdateGlobalConfigurationRequest::default_instance(),
    &DeleteGlobalConfigurationRequest::default_instance(),
};

// The kind field is number 1 in every request, whatever its name.
const google::protobuf::FieldDescriptor* KindField(const Message& message) {
  return message.GetDescriptor()->FindFieldByNumber(1);
}

TEST(ConfigurationSchemaTest, UnsetKindReadsFailureDomainsAndIsNotWritten) {
  for (const Message* prototype : kKindMessages) {
    SCOPED_TRACE(prototype->GetDescriptor()->name());
    std::unique_ptr<Message> message(prototype->New());
    const auto* kind = KindField(*message);
    ASSERT_NE(kind, nullptr);
    const auto* reflection = message->GetReflection();
    EXPECT_FALSE(reflection->HasField(*message, kind));
    EXPECT_EQ(reflection->GetEnumValue(*message, kind), FAILURE_DOMAINS);
    EXPECT_EQ(Serialized(*message), "");

    reflection->SetEnumValue(message.get(), kind, FAILURE_DOMAINS);
    EXPECT_EQ(Hex(Serialized(*message)), Hex(Bytes({0x08, 0x01})));
    message->Clear();
    EXPECT_FALSE(reflection->HasField(*message, kind));
  }
  for (int number = -1; number <= 11; ++number) {
    EXPECT_EQ(GlobalConfigurationType_IsValid(number),
              number >= 1 && number <= 10 && number != 3)
        << number;
  }
}

// 3 (reserved), 0, 11 and -1 are no kind: the field stays unset and the
// number is written back, as varint field 1, after the declared fields.
TEST(ConfigurationSchemaTest, UndeclaredKindIsKeptAsUnknownField) {
  const std::string minus_one = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  const std::string kinds[] = {Bytes({0x03}), Bytes({0x00}), Bytes({0x0B}), minus_one};
  for (const Message* prototype : kKindMessages) {
    for (const std::string& kind : kinds) {
      SCOPED_TRACE(prototype->GetDescriptor()->name() + " kind " + Hex(kind));
      std::unique_ptr<Message> message(prototype->New());
      ASSERT_TRUE(message->ParseFromString(Bytes({0x08}) + kind));
      const auto* reflection = message->GetReflection();
      EXPECT_FALSE(reflection->HasField(*message, KindField(*message)));
      EXPECT_EQ(reflection->GetEnumValue(*message, KindField(*message)), FAILURE_DOMAINS);
      ASSERT_EQ(reflection->GetUnknownFields(*message).field_count(), 1);
      EXPECT_EQ(reflection->GetUnknownFields(*message).field(0).number(), 1);
      EXPECT_EQ(Hex(Serialized(*message)), Hex(Bytes({0x08}) + kind));
    }
  }

  // Written back after the declared fields, whatever the arrival order.
  DeleteGlobalConfigurationRequest request;
  ASSERT_TRUE(request.ParseFromString(Bytes({0x08, 0x03, 0x12, 0x02, 'i', 'd'})));
  EXPECT_EQ(request.id(), "id");
  EXPECT_EQ(Hex(Serialized(request)), Hex(Bytes({0x12, 0x02, 'i', 'd', 0x08, 0x03})));
}

// Each kind has one entry field per message, under a name and a number of
// its own in each: an empty entry is written as that number's tag and a zero
// length.
TEST(ConfigurationSchemaTest, EachKindsEntryTravelsUnderItsOwnNumber) {
  struct Case {
    GlobalConfigurationType kind;
    const char* set_field;
    uint8_t set_tag;
    const char* get_field;
    uint8_t get_tag;
    const char* create_field;
    uint8_t create_tag;
  };
  const Case cases[] = {
      {FAILURE_DOMAINS, "failure_domains", 0x1A, "failure_domains", 0x0A,
       "failure_domain_configuration", 0x2A},
      {TENANT_DOMAIN, "tenant_domain", 0x22, "tenant_domain", 0x12, "tenant_configuration", 0x12},
      {RULE_CONFIGURATION, "rule_descriptor", 0x42, "rule_descriptor", 0x32, "rule_descriptor",
       0x3A},
      {USER, "user_configuration", 0x32, "user_configuration", 0x22, "user_configuration", 0x1A},
      {QUOTA_POOL, "quota_pool", 0x3A, "quota_pool", 0x2A, "quota_pool", 0x42},
      {SYSTEM_CONFIGURATION, "system_configuration", 0x4A, "system_configuration", 0x3A,
       "system_configuration", 0x32},
      {EXTERNAL_STORAGE_LOCATION, "external_storage_location", 0x52, "external_storage_location",
       0x42, "external_storage_location", 0x22},
      {EXPORTS, "exports", 0x5A, "exports", 0x4A, "exports", 0x4A},
      {VIRTUAL_IP, "virtual_ips", 0x62, "virtual_ips", 0x52, "virtual_ip", 0x52},
  };
  // Makes the named entry present and empty, and sets the kind if there is one.
  const auto with_entry = [](const Message& prototype, int kind, const char* name) {
    std::unique_ptr<Message> message(prototype.New());
    const auto* reflection = message->GetReflection();
    const auto* entry = message->GetDescriptor()->FindFieldByName(name);
    EXPECT_NE(entry, nullptr) << name;
    if (entry == nullptr) return message;
    if (entry->is_repeated()) {
      reflection->AddMessage(message.get(), entry);
    } else {
      reflection->MutableMessage(message.get(), entry);
    }
    if (message->GetDescriptor()->FindFieldByNumber(1)->enum_type() != nullptr) {
      reflection->SetEnumValue(message.get(), KindField(*message), kind);
    }
    return message;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GlobalConfigurationType_Name(c.kind));
    const uint8_t kind = static_cast<uint8_t>(c.kind);
    EXPECT_EQ(Hex(Serialized(*with_entry(SetGlobalConfigurationRequest::default_instance(),
                                         c.kind, c.set_field))),
              Hex(Bytes({0x08, kind, c.set_tag, 0x00})));
    EXPECT_EQ(Hex(Serialized(*with_entry(GetGlobalConfigurationResponse::default_instance(),
                                         c.kind, c.get_field))),
              Hex(Bytes({c.get_tag, 0x00})));
    EXPECT_EQ(Hex(Serialized(*with_entry(CreateGlobalConfigurationRequest::default_instance(),
                                         c.kind, c.create_field))),
              Hex(Bytes({0x08, kind, c.create_tag, 0x00})));
    EXPECT_EQ(Hex(Serialized(*with_entry(UpdateGlobalConfigurationRequest::default_instance(),
                                         c.kind, c.create_field))),
              Hex(Bytes({0x08, kind, c.create_tag, 0x00})));
  }

  // One entry with content, end to end: a quota pool set under its key.
  SetGlobalConfigurationRequest set;
  set.set_configuration(QUOTA_POOL);
  set.set_key("k");
  set.mutable_quota_pool()->set_quota_pool_id("p");
  const std::string wire = Bytes({0x08, 0x06, 0x12, 0x01, 'k', 0x3A, 0x03, 0x1A, 0x01, 'p'});
  EXPECT_EQ(Hex(Serialized(set)), Hex(wire));
  SetGlobalConfigurationRequest read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.quota_pool().quota_pool_id(), "p");

  CreateGlobalConfigurationResponse created;
  created.set_id("new");
  EXPECT_EQ(Hex(Serialized(created)), Hex(Bytes({0x0A, 0x03, 'n', 'e', 'w'})));
}

// Reserved and unused numbers are kept and written back; the field-less
// responses keep what a peer adds.
TEST(ConfigurationSchemaTest, UndeclaredNumbersAreKept) {
  struct Case {
    const Message& prototype;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {SetGlobalConfigurationRequest::default_instance(), Bytes({0x28, 0x01, 0x12, 0x01, 'k'}),
       Bytes({0x12, 0x01, 'k', 0x28, 0x01})},
      {GetGlobalConfigurationResponse::default_instance(), Bytes({0x1A, 0x00, 0x12, 0x00}),
       Bytes({0x12, 0x00, 0x1A, 0x00})},
      {SetGlobalConfigurationResponse::default_instance(), Bytes({0x08, 0x2A}),
       Bytes({0x08, 0x2A})},
      {UpdateGlobalConfigurationResponse::default_instance(), Bytes({0x12, 0x01, 'x'}),
       Bytes({0x12, 0x01, 'x'})},
      {DeleteGlobalConfigurationResponse::default_instance(), Bytes({0x18, 0x01}),
       Bytes({0x18, 0x01})},
      {GetClusterNameRequest::default_instance(), Bytes({0x08, 0x01}), Bytes({0x08, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name() + " from " + Hex(c.input));
    std::unique_ptr<Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.input));
    EXPECT_EQ(message->GetReflection()->GetUnknownFields(*message).field_count(), 1);
    EXPECT_EQ(Hex(Serialized(*message)), Hex(c.output));
  }
}

// The failure domains and the system configuration are single entries: a
// second occurrence merges into the first.  The other kinds are lists.
TEST(ConfigurationSchemaTest, SingleEntriesOfTheGetResponseMerge) {
  GetGlobalConfigurationResponse response;
  ASSERT_TRUE(response.ParseFromString(
      Bytes({0x0A, 0x05, 0x0A, 0x03, 0x0A, 0x01, 'a',  // failure domain a
             0x3A, 0x05, 0x0A, 0x03, 0x0A, 0x01, 'h',  // smtp host
             0x12, 0x03, 0x0A, 0x01, 't',              // tenant t
             0x0A, 0x05, 0x0A, 0x03, 0x0A, 0x01, 'b',  // failure domain b
             0x3A, 0x04, 0x0A, 0x02, 0x10, 0x19,       // smtp port 25
             0x12, 0x00})));                           // an empty tenant
  ASSERT_EQ(response.failure_domains().domain_size(), 2);
  EXPECT_EQ(response.failure_domains().domain(0).name(), "a");
  EXPECT_EQ(response.failure_domains().domain(1).name(), "b");
  EXPECT_EQ(response.system_configuration().smtp().host(), "h");
  EXPECT_EQ(response.system_configuration().smtp().port(), 25);
  ASSERT_EQ(response.tenant_domain_size(), 2);
  EXPECT_EQ(response.tenant_domain(0).tenant_id(), "t");
  EXPECT_FALSE(response.tenant_domain(1).has_tenant_id());
  EXPECT_EQ(Hex(Serialized(response)),
            Hex(Bytes({0x0A, 0x0A, 0x0A, 0x03, 0x0A, 0x01, 'a', 0x0A, 0x03, 0x0A, 0x01, 'b',
                       0x12, 0x03, 0x0A, 0x01, 't', 0x12, 0x00, 0x3A, 0x07, 0x0A, 0x05, 0x0A, 0x01,
                       'h', 0x10, 0x19})));
}

TEST(ConfigurationSchemaTest, UserDirectoryInfos) {
  GetUserDirectoryInfosResponse::UserDirectoryInfo unset;
  EXPECT_FALSE(unset.has_type());
  EXPECT_EQ(unset.type(), db::UserSource::INTERNAL_DATABASE);
  EXPECT_EQ(Serialized(unset), "");

  GetUserDirectoryInfosResponse response;
  auto* ldap = response.add_info();
  ldap->set_name("n");
  ldap->set_id("i");
  ldap->set_type(db::UserSource::LDAP);
  ldap->set_disabled(false);
  response.add_info()->set_type(db::UserSource::INTERNAL_DATABASE);
  EXPECT_EQ(Hex(Serialized(response)),
            Hex(Bytes({0x0A, 0x0A, 0x0A, 0x01, 'n', 0x12, 0x01, 'i', 0x18, 0x02, 0x20, 0x00, 0x0A,
                       0x02, 0x18, 0x01})));

  // A type outside 1 to 4 leaves the entry's type unset and is written back
  // after its declared fields; the other entries are untouched.
  GetUserDirectoryInfosResponse read;
  ASSERT_TRUE(read.ParseFromString(
      Bytes({0x0A, 0x05, 0x18, 0x00, 0x0A, 0x01, 'x', 0x0A, 0x02, 0x18, 0x05, 0x0A, 0x02, 0x18,
             0x04})));
  ASSERT_EQ(read.info_size(), 3);
  EXPECT_FALSE(read.info(0).has_type());
  EXPECT_EQ(read.info(0).type(), db::UserSource::INTERNAL_DATABASE);
  EXPECT_EQ(read.info(0).name(), "x");
  EXPECT_FALSE(read.info(1).has_type());
  EXPECT_EQ(read.info(2).type(), db::UserSource::OIDC);
  EXPECT_EQ(Hex(Serialized(read)),
            Hex(Bytes({0x0A, 0x05, 0x0A, 0x01, 'x', 0x18, 0x00, 0x0A, 0x02, 0x18, 0x05, 0x0A, 0x02,
                       0x18, 0x04})));
}

// The smaller queries, and the feature states the registry pushes: an
// identifier this client does not know is kept and written back unchanged.
TEST(ConfigurationSchemaTest, QueriesAndFeatureStatesWire) {
  StreamSystemConfigurationRequest stream;
  stream.set_stream_id("s");
  EXPECT_EQ(Hex(Serialized(stream)), Hex(Bytes({0x0A, 0x01, 's'})));
  StreamSystemConfigurationResponse configuration;
  configuration.mutable_system_configuration()->mutable_smtp()->set_port(25);
  EXPECT_EQ(Hex(Serialized(configuration)), Hex(Bytes({0x0A, 0x04, 0x0A, 0x02, 0x10, 0x19})));
  GetClusterNameResponse name;
  name.set_name("c1");
  EXPECT_EQ(Hex(Serialized(name)), Hex(Bytes({0x0A, 0x02, 'c', '1'})));
  GetPolicyEngineEnabledResponse policy;
  policy.set_enabled(false);
  EXPECT_EQ(Hex(Serialized(policy)), Hex(Bytes({0x08, 0x00})));

  FeatureState state;
  EXPECT_FALSE(state.has_feature_identifier());
  EXPECT_EQ(state.feature_identifier(), FEATURE_IDENTIFIER_UNSPECIFIED);
  state.set_feature_identifier(FEATURE_IDENTIFIER_UNSPECIFIED);
  state.set_enabled(true);
  EXPECT_EQ(Hex(Serialized(state)), Hex(Bytes({0x08, 0x00, 0x10, 0x01})));

  FeatureState pushed;
  ASSERT_TRUE(pushed.ParseFromString(Bytes({0x08, 0x07, 0x10, 0x02})));
  EXPECT_FALSE(pushed.has_feature_identifier());
  EXPECT_TRUE(pushed.enabled());  // any non-zero varint is true
  EXPECT_EQ(Hex(Serialized(pushed)), Hex(Bytes({0x10, 0x01, 0x08, 0x07})));
  FeatureState copy;
  copy.CopyFrom(pushed);
  EXPECT_EQ(Hex(Serialized(copy)), Hex(Bytes({0x10, 0x01, 0x08, 0x07})));
}

// Records carried from the other registry schemas keep their secrets hidden
// when a configuration request or response is printed.
TEST(ConfigurationSchemaTest, CarriedSecretsAreHiddenWhenPrinted) {
  CreateGlobalConfigurationRequest create;
  create.set_configuration_type(USER);
  create.mutable_user_configuration()->set_id("alice");
  create.mutable_user_configuration()->set_password_hash("hash-of-alice");
  create.mutable_user_configuration()->add_access_key_credentials()->set_secret_access_key(
      "key-of-alice");
  create.mutable_external_storage_location()->mutable_s3()->set_access_key_secret("s3-secret");
  create.mutable_system_configuration()->mutable_smtp()->set_password("smtp-secret");

  GetGlobalConfigurationResponse get;
  get.add_user_configuration()->set_salt("salt-1");
  get.add_user_configuration()->set_salt("salt-2");

  struct Case {
    const Message& message;
    std::vector<std::string> secrets;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {create,
       {"hash-of-alice", "key-of-alice", "s3-secret", "smtp-secret"},
       {"configuration_type: USER", "alice"}},
      {get, {"salt-1", "salt-2"}, {"user_configuration"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.GetDescriptor()->name());
    for (const std::string& text :
         {rpc::MessageText(c.message), rpc::MessageTextOneLine(c.message)}) {
      size_t removed = 0;
      for (size_t at = text.find("-----SECRET_REMOVED-----"); at != std::string::npos;
           at = text.find("-----SECRET_REMOVED-----", at + 1)) {
        ++removed;
      }
      EXPECT_EQ(removed, c.secrets.size()) << text;
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
      for (const std::string& shown : c.shown) {
        EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::pbrpc
