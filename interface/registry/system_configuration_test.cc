// The cluster-wide system configuration and the health manager's section.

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

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using testing_support::Bytes;
using testing_support::Hex;

using schema_tests::Serialized;
using Sys = SystemConfiguration;

constexpr const char* kRemoved = "\"-----SECRET_REMOVED-----\"";

// Each search resumes one character after the last hit, not after the whole needle, so overlapping
// matches count separately: "aa" occurs twice in "aaa". With no match the result is 0.
size_t CountOccurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Every singular section of an empty message is absent, reads as its type's
// default instance with nothing set, and reading it allocates nothing.
void ExpectSectionsUnset(const Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  int sections = 0;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // HasField and GetMessage below must not be called on a repeated field, and GetMessage works
    // on message fields alone, so lists and scalars are passed over. A list such as ldap is
    // therefore not covered by this helper.
    if (field->is_repeated() || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    SCOPED_TRACE(field->full_name());
    ++sections;
    EXPECT_FALSE(reflection->HasField(message, field));
    const Message& section = reflection->GetMessage(message, field);
    // Comparing addresses, not contents, is what shows that nothing was allocated: for an absent
    // section, reflection hands out the one shared prototype of that type. An equal but freshly
    // created section would fail here.
    EXPECT_EQ(&section, google::protobuf::MessageFactory::generated_factory()->GetPrototype(
                            field->message_type()));
    EXPECT_EQ(section.ByteSizeLong(), 0u);
    EXPECT_FALSE(reflection->HasField(message, field));
  }
  // Guards against a vacuous pass: if the loop had skipped each field, none of the checks above
  // would have run.
  EXPECT_GT(sections, 0);
  EXPECT_EQ(Serialized(message), "");
}

TEST(SystemConfigurationSchemaTest, EmptyMessagesHaveNoSections) {
  Sys config;
  ASSERT_TRUE(config.ParseFromString(""));
  ExpectSectionsUnset(config);
  ExpectSectionsUnset(Sys::HealthManagerConfig());
  ExpectSectionsUnset(Sys::S3ProxyConfig());

  // Read back, the enum fields of absent sections give their first values.
  EXPECT_EQ(config.device_manager_config().fsck_before_mount(), Sys::DeviceManagerConfig::DISABLE);
  EXPECT_EQ(config.s3_proxy().authentication_type(), Sys::S3ProxyConfig::LDAP);
  EXPECT_EQ(config.health_manager_config().ejectable_devices_policy().set_led_on_ready_to_eject(),
            Sys::EjectableDevicesPolicy::NONE);
  // Getters chain through absent sections without null checks, since each step returns a default
  // instance. An absent policy therefore reads as disabled, and this fraction as 0.
  EXPECT_FALSE(config.health_manager_config().scrub_policy().enable());
  EXPECT_EQ(config.health_manager_config().rebalance_data_policy().keep_usage_within_band_fraction(),
            0.0f);
  Sys::LdapServerConfig* ldap = config.add_ldap();
  EXPECT_EQ(ldap->user_attributes_source(), Sys::LdapServerConfig::LDAP_ATTRIBUTE);
  EXPECT_EQ(ldap->connection_security(), Sys::LdapServerConfig::NONE);
  EXPECT_EQ(config.add_oidc()->user_data_source(), Sys::OpenIdConnectConfig::OIDC_CLAIMS);
  // Elements added to a list are written even when empty, as a tag and length 0. 0x1A is 3 * 8 +
  // 2, ldap. For oidc, 19 * 8 + 2 = 154 does not fit in seven bits, so its tag takes two bytes,
  // 0x9A 0x01. The singular sections read above add nothing, because reading did not create them.
  EXPECT_EQ(Hex(Serialized(config)), Hex(Bytes({0x1A, 0x00, 0x9A, 0x01, 0x00})));
}

// The tests below touch deprecated fields on purpose: the mark must change
// nothing about how they travel.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Fields are set in declaration order; the wire follows the numbers.
TEST(SystemConfigurationSchemaTest, FieldsAreWrittenInNumberOrder) {
  // The float travels as fixed32 (tag 15), 0.5 exactly.
  const std::string rebalance_data = Bytes(
      {0x08, 0x01, 0x15, 0x00, 0x00, 0x00, 0x3F, 0x28, 0x05, 0x30, 0x01, 0x38, 0x3C, 0x40, 0x78});
  // One row per message type or rule. build is a plain function pointer, so the lambdas must not
  // capture anything; each one creates its message, fills it and returns the bytes.
  struct Case {
    const char* what;
    std::string (*build)();
    std::string wire;
  };
  const Case cases[] = {
      {"SystemConfiguration: registry before 8, oidc after 18",
       [] {
         // mutable_ alone makes a section present, so each empty section shows as a tag and length
         // 0; the low latency flag is the one scalar, 0x40 0x01. The numbers run from 1 to 19
         // without 5, and from 16 on the tag takes two bytes: 16 * 8 + 2 = 130 is 0x82 0x01.
         Sys config;
         config.mutable_smtp();
         config.mutable_network();
         config.add_ldap();
         config.mutable_security();
         config.mutable_keystone();
         config.add_oidc();
         config.mutable_registry();
         config.set_obsolete_enable_low_latency_mode(true);
         config.mutable_s3_proxy();
         config.mutable_vns_config();
         config.mutable_health_manager_config();
         config.mutable_device_manager_config();
         config.mutable_obsolete_policy_engine_config();
         config.mutable_client_configuration();
         config.mutable_metadata_change_stream_config();
         config.mutable_dns_server_config();
         config.mutable_cluster_configuration();
         config.mutable_audit_log_configuration();
         return Serialized(config);
       },
       Bytes({0x0A, 0x00, 0x12, 0x00, 0x1A, 0x00, 0x22, 0x00, 0x32, 0x00, 0x3A, 0x00, 0x40,
              0x01, 0x4A, 0x00, 0x52, 0x00, 0x5A, 0x00, 0x62, 0x00, 0x6A, 0x00, 0x72, 0x00,
              0x7A, 0x00, 0x82, 0x01, 0x00, 0x8A, 0x01, 0x00, 0x92, 0x01, 0x00, 0x9A, 0x01, 0x00})},
      {"NetworkConfig: pairs 3 before trusted 4, QoS last",
       [] {
         // The letters make the order visible: "c" is added third but written fourth, after the
         // pair holding "d". In the closing bytes 0x42 0x02 0x18 0x1A the section has number 8 and
         // length 2, and the final 0x1A is the value 26, not a tag.
         Sys::NetworkConfig network;
         network.add_enabled_service_networks("a");
         network.add_enabled_client_networks("b");
         network.add_trusted_service_networks("c");
         network.add_encrypted_network_pairs()->add_network("d");
         network.add_rdma_network_pairs()->add_network("e");
         network.mutable_qos_settings()->set_roce_dscp(26);
         return Serialized(network);
       },
       Bytes({0x0A, 0x01, 'a', 0x12, 0x01, 'b', 0x1A, 0x03, 0x0A, 0x01, 'd', 0x22, 0x01, 'c',
              0x2A, 0x03, 0x0A, 0x01, 'e', 0x42, 0x02, 0x18, 0x1A})},
      {"KeystoneConfig: admin_password 5 before admin_user_id 6",
       [] {
         // Port 5000 is 39 * 128 + 8, so its varint is 0x88 0x27, low seven bits first with the
         // continuation bit set. disabled is set to false and still written as 0x48 0x00, because
         // presence and not the value decides.
         Sys::KeystoneConfig keystone;
         keystone.set_hostname("h");
         keystone.set_port(5000);
         keystone.set_admin_user_id("u");
         keystone.set_admin_password("p");
         keystone.set_admin_project("j");
         keystone.set_alternative_mapping(true);
         keystone.set_disabled(false);
         return Serialized(keystone);
       },
       Bytes({0x0A, 0x01, 'h', 0x10, 0x88, 0x27, 0x2A, 0x01, 'p', 0x32, 0x01, 'u', 0x3A, 0x01, 'j',
              0x40, 0x01, 0x48, 0x00})},
      {"LdapServerConfig: connection_security 19 last",
       [] {
         // Lengths nest here: the mapping (18) has length 4 and holds a group search of length 2,
         // whose flag is 0x08 0x01. START_TLS is written as 3 under number 19, whose tag 19 * 8 =
         // 152 becomes 0x98 0x01.
         Sys::LdapServerConfig ldap;
         ldap.set_url("u");
         ldap.set_connection_security(Sys::LdapServerConfig::START_TLS);
         ldap.set_ldap_use_ssl(true);
         ldap.mutable_ldap_attributes_mapping()->mutable_group_search()->set_retrieve_from_user(
             true);
         return Serialized(ldap);
       },
       Bytes({0x0A, 0x01, 'u', 0x68, 0x01, 0x92, 0x01, 0x04, 0x0A, 0x02, 0x08, 0x01, 0x98, 0x01,
              0x03})},
      {"ClaimMapping: user_id 8 last",
       [] {
         Sys::OpenIdConnectConfig::ClaimMapping claims;
         claims.set_username("n");
         claims.set_user_id("i");
         claims.set_email("e");
         return Serialized(claims);
       },
       Bytes({0x0A, 0x01, 'n', 0x12, 0x01, 'e', 0x42, 0x01, 'i'})},
      {"OpenIdConnectConfig.Client: scope 6 after the secret",
       [] {
         Sys::OpenIdConnectConfig::Client client;
         client.add_scope("openid");
         client.set_client_secret("s");
         client.set_client_id("c");
         return Serialized(client);
       },
       Bytes({0x0A, 0x01, 'c', 0x12, 0x01, 's', 0x32, 0x06, 'o', 'p', 'e', 'n', 'i', 'd'})},
      {"HealthManagerConfig: window 8 after 6, metadata rebalancing 18 last",
       [] {
         Sys::HealthManagerConfig health;
         health.mutable_rebalance_metadata_policy();
         health.mutable_scrub_policy();
         health.mutable_handle_defective_devices_policy();
         health.add_maintenance_window();
         health.set_enable(true);
         return Serialized(health);
       },
       Bytes({0x08, 0x01, 0x32, 0x00, 0x42, 0x00, 0x4A, 0x00, 0x92, 0x01, 0x00})},
      {"HealthManagerConfig with every field set",
       [] {
         // Twenty fields take the numbers 1 to 21 without 7. That gap matters to the test of
         // reserved numbers further down, which sends 7 and expects it to be treated as unknown.
         Sys::HealthManagerConfig health;
         health.set_enable(true);
         health.add_maintenance_window();
         health.mutable_rebalance_data_policy();
         health.mutable_rebalance_metadata_policy();
         health.mutable_catchup_policy();
         health.mutable_fstrim_policy();
         health.mutable_cleanup_policy();
         health.mutable_handle_defective_devices_policy();
         health.mutable_scrub_policy();
         health.mutable_regenerate_unavailable_service_policy();
         health.mutable_enforce_placement_policy();
         health.mutable_erase_snapshot_policy();
         health.mutable_erase_volume_policy();
         health.mutable_reset_accounting_policy();
         health.mutable_automatic_release_rollout_policy();
         health.mutable_tiering_policy();
         health.mutable_ejectable_devices_policy();
         health.mutable_registry_placement_policy();
         health.mutable_retention_cleanup_policy();
         health.mutable_recode_policy();
         return Serialized(health);
       },
       Bytes({0x08, 0x01, 0x12, 0x00, 0x1A, 0x00, 0x22, 0x00, 0x2A, 0x00, 0x32, 0x00, 0x42,
              0x00, 0x4A, 0x00, 0x52, 0x00, 0x5A, 0x00, 0x62, 0x00, 0x6A, 0x00, 0x72, 0x00,
              0x7A, 0x00, 0x82, 0x01, 0x00, 0x8A, 0x01, 0x00, 0x92, 0x01, 0x00, 0x9A, 0x01,
              0x00, 0xA2, 0x01, 0x00, 0xAA, 0x01, 0x00})},
      {"RebalanceDataPolicy: the obsolete 5 between 2 and 6",
       [] {
         // obsolete_limit_max_tasks is set last but carries number 5, so it lands between the
         // float and the window flag at 6. The float 0.5 is 0x3F000000, written low byte first.
         // These bytes are parsed again after the loop, so changing them affects both checks.
         Sys::RebalanceDataPolicy policy;
         policy.set_enable(true);
         policy.set_keep_usage_within_band_fraction(0.5f);
         policy.set_restrict_to_maintenance_window(true);
         policy.set_retry_successful_period_s(60);
         policy.set_retry_failed_period_s(120);
         policy.set_obsolete_limit_max_tasks(5);
         return Serialized(policy);
       },
       rebalance_data},
      {"RegenerateUnavailableServicePolicy skips 3",
       [] {
         Sys::RegenerateUnavailableServicePolicy policy;
         policy.set_enable(true);
         policy.set_unavailable_grace_period_s(600);
         policy.set_restrict_to_maintenance_window(false);
         policy.set_limit_max_tasks(2);
         return Serialized(policy);
       },
       Bytes({0x08, 0x01, 0x10, 0xD8, 0x04, 0x20, 0x00, 0x28, 0x02})},
      {"interval_s is 3 in EnforcePlacementPolicy, 2 in FstrimPolicy",
       [] {
         // Two messages are serialized apart and their bytes joined, so one row can show the same
         // field name under two numbers: 0x18 is 3 * 8 and 0x10 is 2 * 8.
         Sys::EnforcePlacementPolicy enforce;
         enforce.set_interval_s(1);
         Sys::FstrimPolicy fstrim;
         fstrim.set_interval_s(1);
         return Serialized(enforce) + Serialized(fstrim);
       },
       Bytes({0x18, 0x01, 0x10, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(c.build()), Hex(c.wire));
  }

  Sys::RebalanceDataPolicy policy;
  ASSERT_TRUE(policy.ParseFromString(rebalance_data));
  EXPECT_EQ(policy.keep_usage_within_band_fraction(), 0.5f);
  EXPECT_EQ(policy.obsolete_limit_max_tasks(), 5);
  EXPECT_EQ(policy.retry_failed_period_s(), 120);
}

// Repeated int32 fields are written one tag per element; packed input is
// accepted, also mixed with unpacked elements of the same field.
TEST(SystemConfigurationSchemaTest, RestrictTimeReadsPackedWritesUnpacked) {
  struct Case {
    const char* what;
    std::string input;
    std::string output;
  };
  // 0x0A is number 1 as a length-delimited run and 0x08 the same number as a single varint. In the
  // mixed row 1 arrives alone and 2, 3 as a run, and they form one list in arrival order. In the
  // weeks row number 3 arrives first, but number 2 is written first; 0x34 is week 52.
  const Case cases[] = {
      {"unpacked hours", Bytes({0x08, 0x02, 0x08, 0x03}), Bytes({0x08, 0x02, 0x08, 0x03})},
      {"packed hours", Bytes({0x0A, 0x02, 0x02, 0x03}), Bytes({0x08, 0x02, 0x08, 0x03})},
      {"mixed hours", Bytes({0x08, 0x01, 0x0A, 0x02, 0x02, 0x03}),
       Bytes({0x08, 0x01, 0x08, 0x02, 0x08, 0x03})},
      {"packed weekdays and weeks", Bytes({0x1A, 0x01, 0x34, 0x12, 0x02, 0x01, 0x07}),
       Bytes({0x10, 0x01, 0x10, 0x07, 0x18, 0x34})},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sys::RestrictTime window;
    ASSERT_TRUE(window.ParseFromString(c.input));
    EXPECT_EQ(Hex(Serialized(window)), Hex(c.output));
  }

  Sys::RestrictTime window;
  window.add_restrict_to_hours(2);
  window.add_restrict_to_hours(3);
  EXPECT_EQ(Hex(Serialized(window)), Hex(Bytes({0x08, 0x02, 0x08, 0x03})));
  // ParseFromString clears the message first, so the hours added above are replaced, not extended.
  // If the input were merged in, the size below would be 4.
  ASSERT_TRUE(window.ParseFromString(Bytes({0x0A, 0x02, 0x02, 0x03})));
  ASSERT_EQ(window.restrict_to_hours_size(), 2);
  EXPECT_EQ(window.restrict_to_hours(0), 2);
  EXPECT_EQ(window.restrict_to_hours(1), 3);
}

// Reserved numbers arrive from peers that still send them: kept, written
// back after the known fields.
TEST(SystemConfigurationSchemaTest, ReservedNumbersAreKeptAsUnknownFields) {
  Sys::HealthManagerConfig health;
  // 0x38 is number 7 as a varint, sent ahead of enable. The parse accepts it, and the output has
  // the order turned round: enable first, then the stored 7.
  ASSERT_TRUE(health.ParseFromString(Bytes({0x38, 0x05, 0x08, 0x01})));
  EXPECT_TRUE(health.enable());
  EXPECT_EQ(Hex(Serialized(health)), Hex(Bytes({0x08, 0x01, 0x38, 0x05})));

  Sys::RebalanceDataPolicy policy;
  ASSERT_TRUE(policy.ParseFromString(Bytes({0x50, 0x07, 0x08, 0x01})));
  EXPECT_TRUE(policy.enable());
  EXPECT_EQ(Hex(Serialized(policy)), Hex(Bytes({0x08, 0x01, 0x50, 0x07})));
}

// Deprecated fields are ordinary fields: known (not unknown), copied,
// merged and written back unchanged.
TEST(SystemConfigurationSchemaTest, DeprecatedFieldsRoundTrip) {
  struct Case {
    const Message& prototype;
    std::string wire;
  };
  const Case cases[] = {
      {Sys::RebalanceDataPolicy::default_instance(), Bytes({0x28, 0x03})},
      {Sys::FstrimPolicy::default_instance(), Bytes({0x20, 0x03, 0x28, 0x04})},
      {Sys::CleanupPolicy::default_instance(), Bytes({0x20, 0x05, 0x28, 0x06})},
      {Sys::ScrubPolicy::default_instance(), Bytes({0x20, 0x09})},
      {Sys::HandleDefectiveDevicesPolicy::default_instance(), Bytes({0x10, 0x02})},
      {Sys::SecurityConfig::default_instance(), Bytes({0x0A, 0x01, 'x'})},
      {Sys::LdapServerConfig::default_instance(), Bytes({0x68, 0x01})},
      // Obsolete by name only.
      {Sys::default_instance(), Bytes({0x40, 0x01, 0x6A, 0x02, 0x08, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->full_name());
    std::unique_ptr<Message> read(c.prototype.New());
    ASSERT_TRUE(read->ParseFromString(c.wire));
    // This check proves that the fields are declared. Unknown fields would also survive copying,
    // merging and writing, so the byte comparison at the end could not tell the two apart.
    EXPECT_TRUE(read->GetReflection()->GetUnknownFields(*read).empty());
    std::unique_ptr<Message> copy(c.prototype.New());
    copy->CopyFrom(*read);
    std::unique_ptr<Message> merged(c.prototype.New());
    merged->MergeFrom(*copy);
    EXPECT_EQ(Hex(Serialized(*merged)), Hex(c.wire));
  }

  Sys::HandleDefectiveDevicesPolicy defective;
  ASSERT_TRUE(defective.ParseFromString(Bytes({0x10, 0x02})));
  EXPECT_EQ(defective.obsolete_action(), Sys::HandleDefectiveDevicesPolicy::REGENERATE_DEVICE);
}

#pragma GCC diagnostic pop

TEST(SystemConfigurationSchemaTest, Merging) {
  Sys::HealthManagerConfig health;
  // Hours 1, 2 and 3 double as position marks: the target's own window must stay first and the
  // merged ones follow in their order, which the loop checks as i + 1.
  health.add_maintenance_window()->add_restrict_to_hours(1);
  Sys::HealthManagerConfig windows;
  windows.add_maintenance_window()->add_restrict_to_hours(2);
  windows.add_maintenance_window()->add_restrict_to_hours(3);
  health.MergeFrom(windows);
  ASSERT_EQ(health.maintenance_window_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(health.maintenance_window(i).restrict_to_hours(0), i + 1);

  // A set false overwrites true; an unset field leaves the target's.
  Sys::ScrubPolicy scrub;
  scrub.set_enable(true);
  scrub.set_interval_s(3600);
  // off has enable set to false and no interval, so merging it must flip the flag and leave 3600
  // alone. has_enable is checked as well, since an unset flag would also read as false.
  Sys::ScrubPolicy off;
  off.set_enable(false);
  scrub.MergeFrom(off);
  EXPECT_TRUE(scrub.has_enable());
  EXPECT_FALSE(scrub.enable());
  EXPECT_EQ(scrub.interval_s(), 3600);

  // Repeated sections append, not matched by id; singular sections merge
  // field by field.
  Sys config;
  config.add_ldap()->set_id("a");
  config.add_oidc()->set_id("x");
  config.mutable_smtp()->set_host("h");
  config.mutable_smtp()->set_port(25);
  Sys update;
  // The id "a" is already in the target. Merging must give two entries with that id, where a merge
  // keyed by id would give one.
  update.add_ldap()->set_id("a");
  update.add_oidc()->set_id("y");
  update.mutable_smtp()->set_port(587);
  update.mutable_health_manager_config()->mutable_scrub_policy()->set_interval_s(60);
  config.MergeFrom(update);
  ASSERT_EQ(config.ldap_size(), 2);
  EXPECT_EQ(config.ldap(1).id(), "a");
  ASSERT_EQ(config.oidc_size(), 2);
  EXPECT_EQ(config.oidc(0).id(), "x");
  EXPECT_EQ(config.oidc(1).id(), "y");
  EXPECT_EQ(config.smtp().host(), "h");
  EXPECT_EQ(config.smtp().port(), 587);
  // The target had no health section, so merging created it along with the nested scrub policy.
  // keystone is set on neither side and stays absent.
  EXPECT_TRUE(config.has_health_manager_config());
  EXPECT_EQ(config.health_manager_config().scrub_policy().interval_s(), 60);
  EXPECT_FALSE(config.has_keystone());
}

TEST(SystemConfigurationSchemaTest, RepeatedSectionsKeepTheirOrder) {
  Sys config;
  for (const char* id : {"l1", "l2"}) config.add_ldap()->set_id(id);
  for (const char* id : {"o1", "o2", "o3"}) config.add_oidc()->set_id(id);
  Sys read;
  // On the wire the ldap entries (3) come before the oidc entries (19), and within each list the
  // order of adding is kept. The size checks are assertions so that the test stops before an index
  // could run past the end.
  ASSERT_TRUE(read.ParseFromString(Serialized(config)));
  ASSERT_EQ(read.ldap_size(), 2);
  EXPECT_EQ(read.ldap(0).id(), "l1");
  EXPECT_EQ(read.ldap(1).id(), "l2");
  ASSERT_EQ(read.oidc_size(), 3);
  EXPECT_EQ(read.oidc(0).id(), "o1");
  EXPECT_EQ(read.oidc(1).id(), "o2");
  EXPECT_EQ(read.oidc(2).id(), "o3");
}

// Every secret of the configuration is hidden at every depth, in both text
// forms; names of attributes that hold secrets elsewhere are no secrets.
TEST(SystemConfigurationSchemaTest, PrintedWithSecretsRemoved) {
  Sys config;
  // Each secret value starts with "hidden-" and no other value does, so one search finds a leak.
  // The total is 9: one for smtp, two for ldap, one for keystone, two for oidc, two under s3_proxy
  // and one for vns_config. Setting another secret here means raising both counts below.
  config.mutable_smtp()->set_username("mailer");
  config.mutable_smtp()->set_password("hidden-smtp");
  for (const char* password : {"hidden-ldap-1", "hidden-ldap-2"}) {
    Sys::LdapServerConfig* ldap = config.add_ldap();
    ldap->set_bind_user_dn("cn=admin");
    ldap->set_bind_password(password);
    // The field name speaks of a secret, but the value is just an attribute's name. It must appear
    // in the text, which guards against masking too much.
    ldap->mutable_ldap_attributes_mapping()->set_access_key_secret_attribute("accessKeySecret");
  }
  config.mutable_keystone()->set_admin_user_id("admin");
  config.mutable_keystone()->set_admin_password("hidden-keystone");
  for (const char* secret : {"hidden-oidc-1", "hidden-oidc-2"}) {
    Sys::OpenIdConnectConfig* oidc = config.add_oidc();
    oidc->mutable_client()->set_client_id("velmora");
    oidc->mutable_client()->set_client_secret(secret);
  }
  config.mutable_s3_proxy()->mutable_ldap()->set_bind_password("hidden-proxy-ldap");
  config.mutable_s3_proxy()->mutable_keystone()->set_admin_password("hidden-proxy-keystone");
  config.mutable_vns_config()->set_id("vns-id");
  config.mutable_vns_config()->set_secret("hidden-vns");
  config.mutable_cluster_configuration()->add_global_constant_override()->set_name("k");

  for (const std::string& text : {rpc::MessageText(config), rpc::MessageTextOneLine(config)}) {
    EXPECT_EQ(text.find("hidden-"), std::string::npos) << text;
    // The absence of "hidden-" alone would also hold if the fields were dropped from the text.
    // Counting nine marks shows that the values were replaced.
    EXPECT_EQ(CountOccurrences(text, kRemoved), 9u) << text;
    for (const char* shown : {"username: \"mailer\"", "bind_user_dn: \"cn=admin\"",
                              "access_key_secret_attribute: \"accessKeySecret\"",
                              "admin_user_id: \"admin\"", "client_id: \"velmora\"",
                              "id: \"vns-id\"", "name: \"k\""}) {
      EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
    }
  }
  // Comparing whole lines for two small sections fixes the exact format: the secret's field name
  // stays and its value is replaced.
  EXPECT_EQ(rpc::MessageTextOneLine(config.smtp()),
            std::string("username: \"mailer\" password: ") + kRemoved);
  EXPECT_EQ(rpc::MessageTextOneLine(config.vns_config()),
            std::string("id: \"vns-id\" secret: ") + kRemoved);

  // Serialized after the printing above, so it also shows that printing did not alter the message:
  // the nine values are still there.
  const std::string wire = Serialized(config);
  EXPECT_EQ(CountOccurrences(wire, "hidden-"), 9u);
}

}  // namespace
}  // namespace velmora::pbrpc::db
