// Descriptor facts of the global configuration schema: the registry's
// cluster-wide records, the system configuration with its sections and the
// health manager's policies.  The client carries these messages without
// reading them, so the schema itself is what must be right: numbers, the
// declaration order where it differs from them, the one written default, the
// secret marks, and the deprecated marks, which some OBSOLETE_ fields carry
// and some do not, while one field without the prefix carries it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::globalconfiguration_facts {
namespace {

using ::testing::IsEmpty;

// Holds the global configuration schema as hand-written tables and tests them in two ways: against
// the schema, and against counts and naming rules of their own. Four functions return the
// messages, one for the top level and three for the parts of SystemConfiguration, and Enums
// returns the enums. GlobalConfigurationFacts joins them in declaration order for the comparison
// and the count test. The last test reads the four parts separately, because the rule for
// deprecated marks differs between the health manager's block and the rest. Each call builds fresh
// tables, so the tests share no state and can run in any order.
constexpr std::string_view kSystemConfiguration = "velmora.pbrpc.db.SystemConfiguration";

// Every field of the file is declared in the order the tables give, so each
// message is checked for its declared order, not only for its numbers.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Returns the 17 messages declared directly in the package, in schema order. SystemConfiguration
// is among them with its own fields; the messages nested in it come from the three functions
// below. Types are referred to by full name, so a field may point to a later entry, as
// terms_and_conditions_accepted does to TermsAndConditionsMetadata.
std::vector<MessageFact> TopLevelMessages() {
  // An enum default without kExplicitDefault is the first declared value, which the row must still
  // state: S3 for location_type, for instance. UserRole, the type of role, has no entry in
  // Enums(), so its default is recorded here alone. The secret mark sits on the credential itself:
  // access_key_secret has it and access_key_id does not. A missing number is not necessarily
  // reserved: VirtualIpGroup lists the range {2, 2}, while SystemConfiguration skips 5 and lists
  // no range.
  return {
      {"velmora.pbrpc.db.GroupsToAttributesMapping",
       {
           {1, "group", kRepeated, "string"},
           {2, "role", kOptional, "velmora.pbrpc.db.UserRole", "SUPER_USER"},
           {3, "admin_of_tenant_id", kOptional, "string", ""},
           {4, "member_of_tenant_id", kOptional, "string", ""},
       },
       kOrdered},
      // The only default that the file writes out; number 3 is free, not
      // reserved.
      {"velmora.pbrpc.db.FailureDomain",
       {
           {1, "name", kOptional, "string", ""},
           {2, "domain_type", kOptional, "velmora.pbrpc.db.FailureDomainType", "MACHINE",
            kExplicitDefault},
           {4, "ip", kRepeated, "string"},
           {5, "network", kRepeated, "string"},
       },
       kOrdered},
      {"velmora.pbrpc.db.FailureDomainConfiguration",
       {{1, "domain", kRepeated, "velmora.pbrpc.db.FailureDomain"}},
       kOrdered},
      {"velmora.pbrpc.db.ExternalStorageLocationS3",
       {
           {1, "bucket_url", kOptional, "string", ""},
           {2, "access_key_id", kOptional, "string", ""},
           {3, "access_key_secret", kOptional, "string", "", kSecret},
       },
       kOrdered},
      {"velmora.pbrpc.db.ExternalStorageLocationAzure",
       {
           {1, "container_url", kOptional, "string", ""},
           {2, "access_key", kOptional, "string", "", kSecret},
       },
       kOrdered},
      {"velmora.pbrpc.db.ExternalStorageLocationVelmora",
       {{1, "registry", kRepeated, "string"}},
       kOrdered},
      // Three plain optional variants, not a oneof (the check refuses oneofs).
      {"velmora.pbrpc.db.ExternalStorageLocation",
       {
           {1, "id", kOptional, "string", ""},
           {2, "name", kOptional, "string", ""},
           {3, "comment", kOptional, "string", ""},
           {4, "deleted", kOptional, "bool", "false"},
           {5, "location_type", kOptional, "velmora.pbrpc.db.ExternalStorageLocation.LocationType",
            "S3"},
           {6, "s3", kOptional, "velmora.pbrpc.db.ExternalStorageLocationS3"},
           {7, "velmora", kOptional, "velmora.pbrpc.db.ExternalStorageLocationVelmora"},
           {8, "azure", kOptional, "velmora.pbrpc.db.ExternalStorageLocationAzure"},
       },
       kOrdered},
      {"velmora.pbrpc.db.NetworkList", {{1, "network", kRepeated, "string"}}, kOrdered},
      {"velmora.pbrpc.db.GlobalConstantOverride",
       {
           {1, "name", kOptional, "string", ""},
           {2, "value", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.pbrpc.db.QosSettings",
       {
           {1, "ib_traffic_class", kOptional, "int32", "0"},
           {2, "ib_service_level", kOptional, "int32", "0"},
           {3, "roce_dscp", kOptional, "int32", "0"},
       },
       kOrdered},
      // Sections out of number order: oidc (19) follows keystone (6).  The
      // two OBSOLETE_ fields are not marked deprecated.
      {kSystemConfiguration,
       {
           {1, "smtp", kOptional, "velmora.pbrpc.db.SystemConfiguration.SmtpServerConfig"},
           {2, "network", kOptional, "velmora.pbrpc.db.SystemConfiguration.NetworkConfig"},
           {3, "ldap", kRepeated, "velmora.pbrpc.db.SystemConfiguration.LdapServerConfig"},
           {4, "security", kOptional, "velmora.pbrpc.db.SystemConfiguration.SecurityConfig"},
           {6, "keystone", kOptional, "velmora.pbrpc.db.SystemConfiguration.KeystoneConfig"},
           {19, "oidc", kRepeated, "velmora.pbrpc.db.SystemConfiguration.OpenIdConnectConfig"},
           {7, "registry", kOptional, "velmora.pbrpc.db.SystemConfiguration.RegistryConfig"},
           {8, "OBSOLETE_enable_low_latency_mode", kOptional, "bool", "false"},
           {9, "s3_proxy", kOptional, "velmora.pbrpc.db.SystemConfiguration.S3ProxyConfig"},
           {10, "vns_config", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.VelmoraNameServiceConfig"},
           {11, "health_manager_config", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.HealthManagerConfig"},
           {12, "device_manager_config", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.DeviceManagerConfig"},
           {13, "OBSOLETE_policy_engine_config", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.OBSOLETEPolicyEngineConfig"},
           {14, "client_configuration", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.ClientConfiguration"},
           {15, "metadata_change_stream_config", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.MetadataChangeStreamConfig"},
           {16, "dns_server_config", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.DnsServerConfig"},
           {17, "cluster_configuration", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.ClusterConfiguration"},
           {18, "audit_log_configuration", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.AuditLogConfiguration"},
       },
       kOrdered},
      {"velmora.pbrpc.db.ClusterMetadata",
       {
           {1, "cluster_uuid", kOptional, "string", ""},
           {2, "install_time_s", kOptional, "int64", "0"},
           {3, "install_version", kOptional, "string", ""},
           {4, "terms_and_conditions_accepted", kOptional,
            "velmora.pbrpc.db.TermsAndConditionsMetadata"},
       },
       kOrdered},
      {"velmora.pbrpc.db.TermsAndConditionsMetadata",
       {
           {1, "version_of_terms_and_conditions", kOptional, "string", ""},
           {2, "accepted_by_user", kOptional, "string", ""},
           {3, "accepted_from_ip", kOptional, "string", ""},
           {4, "accept_timestamp_s", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.pbrpc.db.Export",
       {
           {1, "export", kOptional, "string", ""},
           {2, "volume_uuid", kOptional, "string", ""},
           {3, "path_in_volume", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.pbrpc.db.ExportGroup",
       {
           {1, "id", kOptional, "string", ""},
           {2, "export", kRepeated, "velmora.pbrpc.db.Export"},
           {3, "restrict_to_client_network", kRepeated, "string"},
       },
       kOrdered},
      {"velmora.pbrpc.db.VirtualIp",
       {
           {1, "ip", kOptional, "string", ""},
           {2, "service_uuid_affinity", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.pbrpc.db.VirtualIpGroup",
       {
           {1, "id", kOptional, "string", ""},
           {3, "virtual_ip", kRepeated, "velmora.pbrpc.db.VirtualIp"},
           {4, "subnet_mask_length", kOptional, "int64", "0"},
           {5, "interface_name", kOptional, "string", ""},
       },
       kOrdered,
       {{2, 2}}},
  };
}

// The sections of SystemConfiguration other than the health manager's, in
// their declaration order (the health manager's block sits after the name
// service's section and before the device manager's).
std::vector<MessageFact> SectionsBeforeHealthManager() {
  // Nested messages follow the section that contains them, so GroupSearch comes after
  // LdapAttributesMapping, which comes after LdapServerConfig; that makes 14 entries.
  // LdapServerConfig and KeystoneConfig are used twice, by SystemConfiguration and by
  // S3ProxyConfig, so a change to one of their rows concerns both places. Several messages depart
  // from number order: connection_security (19) stands between 12 and 13, and user_id (8) directly
  // after username (1). Five rows carry kSecret: the three passwords, client_secret and the name
  // service's secret.
  return {
      {"velmora.pbrpc.db.SystemConfiguration.SmtpServerConfig",
       {
           {1, "host", kOptional, "string", ""},
           {2, "port", kOptional, "int32", "0"},
           {3, "username", kOptional, "string", ""},
           {4, "password", kOptional, "string", "", kSecret},
           {5, "use_tls", kOptional, "bool", "false"},
           {6, "default_sender", kOptional, "string", ""},
       },
       kOrdered},
      // 6 and 7 are unused; 4 is declared before 3.
      {"velmora.pbrpc.db.SystemConfiguration.NetworkConfig",
       {
           {1, "enabled_service_networks", kRepeated, "string"},
           {2, "enabled_client_networks", kRepeated, "string"},
           {4, "trusted_service_networks", kRepeated, "string"},
           {3, "encrypted_network_pairs", kRepeated, "velmora.pbrpc.db.NetworkList"},
           {5, "rdma_network_pairs", kRepeated, "velmora.pbrpc.db.NetworkList"},
           {8, "qos_settings", kOptional, "velmora.pbrpc.db.QosSettings"},
       },
       kOrdered},
      // ldap_use_ssl is deprecated without the OBSOLETE_ prefix.
      {"velmora.pbrpc.db.SystemConfiguration.LdapServerConfig",
       {
           {1, "url", kOptional, "string", ""},
           {2, "base_dn", kOptional, "string", ""},
           {3, "bind_user_dn", kOptional, "string", ""},
           {4, "bind_password", kOptional, "string", "", kSecret},
           {5, "user_attributes_source", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.LdapServerConfig.DataSource", "LDAP_ATTRIBUTE"},
           {6, "groups_to_attributes_mapping", kRepeated,
            "velmora.pbrpc.db.GroupsToAttributesMapping"},
           {7, "group_rdn", kRepeated, "string"},
           {8, "user_rdn_attribute_name", kOptional, "string", ""},
           {9, "referral_follow", kOptional, "bool", "false"},
           {10, "id", kOptional, "string", ""},
           {11, "name", kOptional, "string", ""},
           {12, "disabled", kOptional, "bool", "false"},
           {19, "connection_security", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.LdapServerConfig.ConnectionSecurity", "NONE"},
           {13, "ldap_use_ssl", kOptional, "bool", "false", kDeprecated},
           {14, "ldap_ca_container_or_file", kOptional, "string", ""},
           {15, "ldap_cert_container_or_file", kOptional, "string", ""},
           {16, "ldap_key_container_or_file", kOptional, "string", ""},
           {17, "ldap_pkcs12_container_or_file", kOptional, "string", ""},
           {18, "ldap_attributes_mapping", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.LdapServerConfig.LdapAttributesMapping"},
       },
       kOrdered},
      // Attribute names, not values: access_key_secret_attribute is no secret.
      {"velmora.pbrpc.db.SystemConfiguration.LdapServerConfig.LdapAttributesMapping",
       {
           {1, "group_search", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.LdapServerConfig.LdapAttributesMapping."
            "GroupSearch"},
           {3, "access_key_object_class", kOptional, "string", ""},
           {4, "access_key_id_attribute", kOptional, "string", ""},
           {5, "access_key_secret_attribute", kOptional, "string", ""},
           {6, "access_key_member_uid_attribute", kOptional, "string", ""},
           {7, "access_key_tenant_attribute", kOptional, "string", ""},
           {8, "access_key_expiration_attribute", kOptional, "string", ""},
           {9, "user_object_class", kOptional, "string", ""},
           {10, "email_attribute", kOptional, "string", ""},
           {11, "uid_attribute", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.LdapServerConfig.LdapAttributesMapping.GroupSearch",
       {
           {1, "retrieve_from_user", kOptional, "bool", "false"},
           {2, "group_object_class", kOptional, "string", ""},
           {3, "user_member_attribute", kOptional, "string", ""},
           {4, "group_member_attribute", kOptional, "string", ""},
           {5, "group_id_attribute", kOptional, "string", ""},
           {6, "group_search_base_dn", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.SecurityConfig",
       {
           {1, "OBSOLETE_user_database", kOptional, "string", "", kDeprecated},
           {2, "max_access_key_lifetime_s", kOptional, "int64", "0"},
       },
       kOrdered},
      // 3 and 4 are unused; admin_password (5) is declared after
      // admin_user_id (6).
      {"velmora.pbrpc.db.SystemConfiguration.KeystoneConfig",
       {
           {1, "hostname", kOptional, "string", ""},
           {2, "port", kOptional, "int32", "0"},
           {6, "admin_user_id", kOptional, "string", ""},
           {5, "admin_password", kOptional, "string", "", kSecret},
           {7, "admin_project", kOptional, "string", ""},
           {8, "alternative_mapping", kOptional, "bool", "false"},
           {9, "disabled", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.OpenIdConnectConfig",
       {
           {1, "id", kOptional, "string", ""},
           {2, "name", kOptional, "string", ""},
           {3, "disabled", kOptional, "bool", "false"},
           {4, "provider", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.OpenIdConnectConfig.Provider"},
           {5, "client", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.OpenIdConnectConfig.Client"},
           {6, "claim_mapping", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.OpenIdConnectConfig.ClaimMapping"},
           {7, "user_data_source", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.OpenIdConnectConfig.DataSource", "OIDC_CLAIMS"},
           {8, "groups_to_attributes_mapping", kRepeated,
            "velmora.pbrpc.db.GroupsToAttributesMapping"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.OpenIdConnectConfig.Provider",
       {
           {1, "issuer", kOptional, "string", ""},
           {2, "authorization_endpoint", kOptional, "string", ""},
           {3, "token_endpoint", kOptional, "string", ""},
           {4, "userinfo_endpoint", kOptional, "string", ""},
           {5, "jwks_uri", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.OpenIdConnectConfig.Client",
       {
           {1, "client_id", kOptional, "string", ""},
           {2, "client_secret", kOptional, "string", "", kSecret},
           {6, "scope", kRepeated, "string"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.OpenIdConnectConfig.ClaimMapping",
       {
           {1, "username", kOptional, "string", ""},
           {8, "user_id", kOptional, "string", ""},
           {2, "email", kOptional, "string", ""},
           {3, "role", kOptional, "string", ""},
           {4, "primary_group", kOptional, "string", ""},
           {5, "member_of_groups", kOptional, "string", ""},
           {6, "admin_of_tenants", kOptional, "string", ""},
           {7, "member_of_tenants", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.RegistryConfig",
       {{1, "replication_factor", kOptional, "int32", "0"}},
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.S3ProxyConfig",
       {
           {1, "ldap", kOptional, "velmora.pbrpc.db.SystemConfiguration.LdapServerConfig"},
           {2, "keystone", kOptional, "velmora.pbrpc.db.SystemConfiguration.KeystoneConfig"},
           {3, "authentication_type", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.S3ProxyConfig.AuthenticationType", "LDAP"},
           {4, "http_port", kOptional, "int32", "0"},
           {5, "https_port", kOptional, "int32", "0"},
           {6, "redirect_to_https", kOptional, "bool", "false"},
           {7, "hostname", kRepeated, "string"},
           {8, "browser_bucket_name", kOptional, "string", ""},
           {9, "exclusive_volume_buckets_only", kOptional, "bool", "false"},
           {10, "enable_access_log", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.VelmoraNameServiceConfig",
       {
           {1, "id", kOptional, "string", ""},
           {2, "secret", kOptional, "string", "", kSecret},
       },
       kOrdered},
  };
}

// The health manager's block: eighteen policies, RestrictTime and
// HealthManagerConfig.  Exactly the OBSOLETE_ fields are deprecated here.
std::vector<MessageFact> HealthManagerMessages() {
  // Fourteen of the 18 policies have a field of this name, with numbers that vary from 1 in
  // EraseVolumePolicy to 6 in RebalanceDataPolicy, so the name is shared but the number must be
  // looked up for each policy. The view is local, but the literal it points to has static storage,
  // so the facts copied from it remain valid after the return.
  constexpr std::string_view kRestrict = "restrict_to_maintenance_window";
  // The policies stand in the order of their own declarations, which is not the order in which
  // HealthManagerConfig refers to them: ScrubPolicy precedes HandleDefectiveDevicesPolicy here,
  // while the fields have 6 before 9, and RecodePolicy follows TieringPolicy although
  // recode_policy is the last field. The two orders are maintained separately. HealthManagerConfig
  // must remain the last entry, because the count test reaches it with back(). EraseVolumePolicy
  // is the one policy without an enable field.
  return {
      // keep_usage_within_band_fraction is a float; OBSOLETE_limit_max_tasks
      // (5) is declared last; 10 is reserved.
      {"velmora.pbrpc.db.SystemConfiguration.RebalanceDataPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, "keep_usage_within_band_fraction", kOptional, "float", "0"},
           {6, kRestrict, kOptional, "bool", "false"},
           {7, "retry_successful_period_s", kOptional, "int64", "0"},
           {8, "retry_failed_period_s", kOptional, "int64", "0"},
           {5, "OBSOLETE_limit_max_tasks", kOptional, "int32", "0", kDeprecated},
       },
       kOrdered,
       {{10, 10}}},
      {"velmora.pbrpc.db.SystemConfiguration.RebalanceMetadataPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, kRestrict, kOptional, "bool", "false"},
           {3, "retry_successful_period_s", kOptional, "int64", "0"},
           {4, "retry_failed_period_s", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.CatchupPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, "on_demand", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.FstrimPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, "interval_s", kOptional, "int64", "0"},
           {3, kRestrict, kOptional, "bool", "false"},
           {4, "OBSOLETE_limit_max_tasks_per_service", kOptional, "int32", "0", kDeprecated},
           {5, "OBSOLETE_limit_max_tasks", kOptional, "int32", "0", kDeprecated},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.CleanupPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, "interval_s", kOptional, "int64", "0"},
           {3, kRestrict, kOptional, "bool", "false"},
           {4, "OBSOLETE_limit_max_tasks_per_service", kOptional, "int32", "0", kDeprecated},
           {5, "OBSOLETE_limit_max_tasks", kOptional, "int32", "0", kDeprecated},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.ScrubPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, "interval_s", kOptional, "int64", "0"},
           {3, kRestrict, kOptional, "bool", "false"},
           {4, "OBSOLETE_limit_max_tasks", kOptional, "int32", "0", kDeprecated},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.HandleDefectiveDevicesPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, "OBSOLETE_action", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.HandleDefectiveDevicesPolicy.Action",
            "TAKE_OFFLINE", kDeprecated},
           {3, "limit_max_tasks", kOptional, "int32", "0"},
       },
       kOrdered},
      // Number 3 is neither declared nor reserved.
      {"velmora.pbrpc.db.SystemConfiguration.RegenerateUnavailableServicePolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, "unavailable_grace_period_s", kOptional, "int64", "0"},
           {4, kRestrict, kOptional, "bool", "false"},
           {5, "limit_max_tasks", kOptional, "int32", "0"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.EnforcePlacementPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, kRestrict, kOptional, "bool", "false"},
           {3, "interval_s", kOptional, "int64", "0"},
           {4, "on_demand", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.EraseSnapshotPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, kRestrict, kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.EraseVolumePolicy",
       {{1, kRestrict, kOptional, "bool", "false"}},
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.ResetAccountingPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, kRestrict, kOptional, "bool", "false"},
           {3, "set_volumes_offline_during_reset", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.AutomaticReleaseRolloutPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, kRestrict, kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.TieringPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, kRestrict, kOptional, "bool", "false"},
           {3, "interval_s", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.RecodePolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, kRestrict, kOptional, "bool", "false"},
           {3, "interval_s", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.EjectableDevicesPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, "unmount_on_ready_to_eject", kOptional, "bool", "false"},
           {3, "set_led_on_ready_to_eject", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.EjectableDevicesPolicy.LedType", "NONE"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.RegistryPlacementPolicy",
       {{1, "enable", kOptional, "bool", "false"}},
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.RetentionCleanupPolicy",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, "interval_s", kOptional, "int64", "0"},
           {3, kRestrict, kOptional, "bool", "false"},
       },
       kOrdered},
      // Unpacked repeated int32 fields (packed would be a mark).
      {"velmora.pbrpc.db.SystemConfiguration.RestrictTime",
       {
           {1, "restrict_to_hours", kRepeated, "int32"},
           {2, "restrict_to_weekdays", kRepeated, "int32"},
           {3, "restrict_to_week_of_year", kRepeated, "int32"},
       },
       kOrdered},
      // Out of number order; 7 is reserved.
      {"velmora.pbrpc.db.SystemConfiguration.HealthManagerConfig",
       {
           {1, "enable", kOptional, "bool", "false"},
           {8, "maintenance_window", kRepeated, "velmora.pbrpc.db.SystemConfiguration.RestrictTime"},
           {2, "rebalance_data_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.RebalanceDataPolicy"},
           {18, "rebalance_metadata_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.RebalanceMetadataPolicy"},
           {3, "catchup_policy", kOptional, "velmora.pbrpc.db.SystemConfiguration.CatchupPolicy"},
           {4, "fstrim_policy", kOptional, "velmora.pbrpc.db.SystemConfiguration.FstrimPolicy"},
           {5, "cleanup_policy", kOptional, "velmora.pbrpc.db.SystemConfiguration.CleanupPolicy"},
           {6, "handle_defective_devices_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.HandleDefectiveDevicesPolicy"},
           {9, "scrub_policy", kOptional, "velmora.pbrpc.db.SystemConfiguration.ScrubPolicy"},
           {10, "regenerate_unavailable_service_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.RegenerateUnavailableServicePolicy"},
           {11, "enforce_placement_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.EnforcePlacementPolicy"},
           {14, "erase_snapshot_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.EraseSnapshotPolicy"},
           {12, "erase_volume_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.EraseVolumePolicy"},
           {13, "reset_accounting_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.ResetAccountingPolicy"},
           {15, "automatic_release_rollout_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.AutomaticReleaseRolloutPolicy"},
           {16, "tiering_policy", kOptional, "velmora.pbrpc.db.SystemConfiguration.TieringPolicy"},
           {17, "ejectable_devices_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.EjectableDevicesPolicy"},
           {19, "registry_placement_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.RegistryPlacementPolicy"},
           {20, "retention_cleanup_policy", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.RetentionCleanupPolicy"},
           {21, "recode_policy", kOptional, "velmora.pbrpc.db.SystemConfiguration.RecodePolicy"},
       },
       kOrdered,
       {{7, 7}}},
  };
}

// Returns the eight sections declared after the health manager's block. They form a function of
// their own so that the block can be placed between the two groups when the tables are joined, and
// can also be examined alone by the tests.
std::vector<MessageFact> SectionsAfterHealthManager() {
  // Seven of these messages are the types of fields in SystemConfiguration. KafkaConfiguration is
  // not: it is reached through kafka_config of MetadataChangeStreamConfig, and it is declared
  // before that message. The long enum name in DeviceManagerConfig is split into two adjacent
  // literals, which the language joins into one; the dot at the end of the first half belongs to
  // the name.
  return {
      {"velmora.pbrpc.db.SystemConfiguration.DeviceManagerConfig",
       {
           {1, "set_created_data_devices_online", kOptional, "bool", "false"},
           {2, "set_created_metadata_devices_online", kOptional, "bool", "false"},
           {3, "fsck_before_mount", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.DeviceManagerConfig."
            "AutoFilesSystemCheckOnDeviceMount",
            "DISABLE"},
       },
       kOrdered},
      // Obsolete by name only: no deprecated mark.
      {"velmora.pbrpc.db.SystemConfiguration.OBSOLETEPolicyEngineConfig",
       {{1, "OBSOLETE_enable", kOptional, "bool", "false"}},
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.ClientConfiguration",
       {{1, "enable_minidump_uploads", kOptional, "bool", "false"}},
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.KafkaConfiguration",
       {{1, "bootstrap_servers", kOptional, "string", ""}},
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.MetadataChangeStreamConfig",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, "kafka_config", kOptional,
            "velmora.pbrpc.db.SystemConfiguration.KafkaConfiguration"},
           {3, "resolve_paths", kOptional, "bool", "false"},
           {4, "include_accessing_user", kOptional, "bool", "false"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.DnsServerConfig",
       {
           {1, "enable", kOptional, "bool", "false"},
           {2, "domain", kOptional, "string", ""},
           {3, "preferred_http_frontend_networks", kRepeated, "string"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.ClusterConfiguration",
       {
           {1, "cluster_name", kOptional, "string", ""},
           {2, "minimum_component_version", kOptional, "string", ""},
           {3, "global_constant_override", kRepeated, "velmora.pbrpc.db.GlobalConstantOverride"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SystemConfiguration.AuditLogConfiguration",
       {{1, "purge_entries_after_hours", kOptional, "int64", "0"}},
       kOrdered},
  };
}

// Returns the nine enums with their values in declared order. The nested ones come first, in the
// order of the messages that contain them, and the top-level FailureDomainType closes the list.
std::vector<EnumFact> Enums() {
  // The first value of an enum decides what an unset field reads as, whatever its number. Seven of
  // these enums start at 1 and two, AuthenticationType and FailureDomainType, at 0. So an unset
  // user_attributes_source reads as LDAP_ATTRIBUTE (1), and a reordering here has to be matched by
  // the default text in the field rows. Value names such as NONE and LOCAL_DATABASE recur in
  // different enums and are told apart by the enum's full name.
  return {
      {"velmora.pbrpc.db.ExternalStorageLocation.LocationType",
       {{"S3", 1}, {"VELMORA", 2}, {"AZURE", 3}},
       kDeclared},
      {"velmora.pbrpc.db.SystemConfiguration.LdapServerConfig.DataSource",
       {{"LDAP_ATTRIBUTE", 1}, {"LDAP_GROUP_MEMBERSHIP", 2}, {"LOCAL_DATABASE", 3}},
       kDeclared},
      {"velmora.pbrpc.db.SystemConfiguration.LdapServerConfig.ConnectionSecurity",
       {{"NONE", 1}, {"SSL", 2}, {"START_TLS", 3}},
       kDeclared},
      {"velmora.pbrpc.db.SystemConfiguration.OpenIdConnectConfig.DataSource",
       {{"OIDC_CLAIMS", 1}, {"OIDC_GROUP_MEMBERSHIP", 2}, {"LOCAL_DATABASE", 3}},
       kDeclared},
      {"velmora.pbrpc.db.SystemConfiguration.S3ProxyConfig.AuthenticationType",
       {{"LDAP", 0}, {"KEYSTONE", 1}, {"PASSWORD_FILE", 2}, {"REGISTRY_USER_DATABASE", 3}},
       kDeclared},
      {"velmora.pbrpc.db.SystemConfiguration.HandleDefectiveDevicesPolicy.Action",
       {{"TAKE_OFFLINE", 1}, {"REGENERATE_DEVICE", 2}, {"NO_ACTION", 3}},
       kDeclared},
      {"velmora.pbrpc.db.SystemConfiguration.EjectableDevicesPolicy.LedType",
       {{"NONE", 1}, {"LOCATE", 2}, {"FAILURE", 3}},
       kDeclared},
      {"velmora.pbrpc.db.SystemConfiguration.DeviceManagerConfig."
       "AutoFilesSystemCheckOnDeviceMount",
       {{"DISABLE", 1}, {"ALWAYS", 2}, {"PER_DEVICE", 3}},
       kDeclared},
      {"velmora.pbrpc.db.FailureDomainType",
       {
           {"MACHINE", 0},
           {"RACK", 1},
           {"ROOM", 2},
           {"CLUSTER", 3},
           {"METRO", 4},
           {"POWER_1", 5},
           {"POWER_2", 6},
       },
       kDeclared},
  };
}

// Messages listed in declaration order within each scope: the top level,
// then SystemConfiguration's sections with the health manager's block in its
// place.
FileFacts GlobalConfigurationFacts() {
  // The members are named in the order in which the struct declares them, as designated
  // initializers require. The messages member starts with the 17 top-level entries, and the nested
  // ones are appended below. The marks claim the order of the imports too, so USERDATAMODEL has to
  // stay ahead of PBRPC. Services and the Java package are not mentioned and keep the struct's own
  // defaults.
  FileFacts facts = {
      .name = "registry/GLOBALCONFIGURATION.proto",
      .package = "velmora.pbrpc.db",
      .imports = {"registry/USERDATAMODEL.proto", "pbrpc/PBRPC.proto"},
      .messages = TopLevelMessages(),
      .enums = Enums(),
      .marks = kImplicitDefaults | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
  };
  // The three calls are made before the first pass, and their results sit in an initializer list
  // whose elements are const. Taking a part by value therefore copies it, which is affordable for
  // tables of this size. The order puts the health manager's block between the sections declared
  // before it and those declared after it, as kTypesInDeclaredOrder needs.
  for (auto part : {SectionsBeforeHealthManager(), HealthManagerMessages(),
                    SectionsAfterHealthManager()}) {
    // Appending at the end keeps the order within a part. The size grows from 17 to 31, then 51,
    // then 59, the total that the count test expects.
    facts.messages.insert(facts.messages.end(), part.begin(), part.end());
  }
  // The result owns its vectors, so a caller may keep it or look through it without regard to the
  // table functions, which build new vectors on their next call.
  return facts;
}

// This is the test that involves the schema. The two that follow examine the tables alone, so they
// can pass while this one fails, which then points to a difference from the schema and not to a
// miscounted table.
TEST(GlobalConfigurationSchemaFacts, MatchTheSchema) {
  // An empty result means agreement. On a mismatch the matcher prints what the check returned,
  // which is the place to start looking for the row concerned.
  EXPECT_THAT(CheckSchemaFacts(GlobalConfigurationFacts()), IsEmpty());
}

// The counts the file's description states guard the transcription of the
// tables: 59 messages, 17 of them at the top level and 42 inside
// SystemConfiguration (18 of those the health manager's policies), and 9
// enums, 7 of them inside SystemConfiguration's sections.
TEST(GlobalConfigurationSchemaFacts, TablesAreComplete) {
  // A local copy is kept because both the messages and the enums are counted from it. A new policy
  // message alters four of the expected numbers below: 59, 42 and 18, and also 20 through its
  // field in HealthManagerConfig.
  const FileFacts facts = GlobalConfigurationFacts();
  // The closing dot excludes SystemConfiguration itself, which belongs to the top level; without
  // it that message would be counted in both groups and the inner count would be 43. The view is
  // first turned into a string because the dot is appended to it.
  const std::string nested_prefix = std::string(kSystemConfiguration) + ".";
  // Tells a top-level name by the absence of a further dot after the package. It does not verify
  // that the name begins with the package; it relies on the tables for that.
  auto top_level = [](std::string_view name) {
    // The prefix is 17 characters long, so the search starts at index 17, just past the dot after
    // db. For velmora.pbrpc.db.Export it finds nothing and the name counts as top level. For
    // velmora.pbrpc.db.SystemConfiguration.KafkaConfiguration it finds the dot at index 36, so the
    // name counts as nested.
    return name.find('.', std::string_view("velmora.pbrpc.db.").size()) == std::string_view::npos;
  };
  // The two counters are kept independently instead of deriving one from the other. A message
  // nested in some other top-level message would raise neither, and the total of 59 would then no
  // longer equal their sum.
  int top_level_messages = 0;
  int inside_system_configuration = 0;
  for (const MessageFact& message : facts.messages) {
    // A bool converts to 0 or 1, so adding the result of the test counts the matches.
    top_level_messages += top_level(message.full_name);
    // The prefix test accepts any depth, so GroupSearch, three levels below SystemConfiguration,
    // counts once just like a direct section.
    inside_system_configuration += message.full_name.starts_with(nested_prefix);
  }
  // The size is unsigned, so the expected number carries a u suffix to avoid a comparison between
  // signed and unsigned types. The counters below are plain int and need none.
  EXPECT_EQ(facts.messages.size(), 59u);
  // Together with the next expectation this shows where an entry is missing: if the total and this
  // number are both one short, the gap is in TopLevelMessages.
  EXPECT_EQ(top_level_messages, 17);
  // The three parts contribute 14 + 20 + 8 = 42, with the deeper nested messages included.
  EXPECT_EQ(inside_system_configuration, 42);
  // Policies are counted from the health manager's own table and not from the joined facts, so the
  // number also confirms that they are in the right part.
  int policies = 0;
  for (const MessageFact& message : HealthManagerMessages()) {
    // The suffix separates the policies from the other two entries of the block, RestrictTime and
    // HealthManagerConfig. A policy whose name did not end this way would be missed by the count.
    policies += message.full_name.ends_with("Policy");
  }
  // With RestrictTime and HealthManagerConfig added, these 18 account for the 20 messages of the
  // block.
  EXPECT_EQ(policies, 18);
  // The last entry is HealthManagerConfig, and its 20 fields are enable, maintenance_window and
  // one field for each of the 18 policies. A policy message added without its field leaves this
  // number unchanged while the count above rises. The temporary vector lives until the end of the
  // full expression, long enough for its size to be read.
  EXPECT_EQ(HealthManagerMessages().back().fields.size(), 20u);

  // Nine covers nested and top-level enums alike, since Enums() returns them in a single list.
  EXPECT_EQ(facts.enums.size(), 9u);
  // The prefix from above is reused, so an enum counts here when it is nested at any depth under
  // SystemConfiguration.
  int nested_enums = 0;
  for (const EnumFact& enum_fact : facts.enums) {
    nested_enums += enum_fact.full_name.starts_with(nested_prefix);
  }
  // The two left over from nine are LocationType, nested in ExternalStorageLocation, and
  // FailureDomainType at the top level.
  EXPECT_EQ(nested_enums, 7);
}

// In the health manager's block the deprecated mark sits on exactly the
// fields whose names begin with OBSOLETE_; elsewhere the name and the mark are
// independent, and the table names both kinds of exception.
TEST(GlobalConfigurationSchemaFacts, DeprecatedMarksOfTheHealthManagerFollowTheNames) {
  // The temporary vector stays alive for the whole loop, so the references to its messages and
  // fields remain valid while they are used in the failure text.
  for (const MessageFact& message : HealthManagerMessages()) {
    for (const FieldFact& field : message.fields) {
      // Equality tests both directions at once: a prefix without the mark fails, and so does a
      // mark without the prefix. In HandleDefectiveDevicesPolicy, OBSOLETE_action gives true and
      // true, while limit_max_tasks gives false and false. The mask is converted to bool because
      // its result is the bit's value, which need not be 1 and would then differ from true.
      EXPECT_EQ(field.name.starts_with("OBSOLETE_"), bool(field.marks & kDeprecated))
          << message.full_name << "." << field.name;
    }
  }
  // Collects marked fields outside the block, with or without the prefix. An ordered set makes the
  // comparison independent of the order in which the parts are visited, and a failure lists the
  // actual names.
  std::set<std::string> deprecated_elsewhere;
  // Collects the opposite exception: the prefix without the mark. A field can enter at most one of
  // the two sets, since one requires the mark and the other its absence.
  std::set<std::string> obsolete_but_not_deprecated;
  // These are the parts that the loop above leaves out, so the two loops together cover the 59
  // messages. A new table function would have to be added here as well as in
  // GlobalConfigurationFacts, or its fields would escape this test.
  for (auto part : {TopLevelMessages(), SectionsBeforeHealthManager(),
                    SectionsAfterHealthManager()}) {
    for (const MessageFact& message : part) {
      for (const FieldFact& field : message.fields) {
        // The message name is included because field names repeat across messages; enable alone
        // would not identify a field. The joined text is a new string that ends with this pass, so
        // the sets store strings of their own and not views.
        const std::string name = std::string(message.full_name) + "." + std::string(field.name);
        // The prefix is deliberately not consulted here, so ldap_use_ssl and
        // OBSOLETE_user_database both enter the set: the first has the mark without the prefix,
        // the second has both.
        if (field.marks & kDeprecated) deprecated_elsewhere.insert(name);
        // The test looks at the field's name, not the message's. OBSOLETE_enable is collected for
        // its own prefix, and the name of the message around it, OBSOLETEPolicyEngineConfig, plays
        // no part.
        if (field.name.starts_with("OBSOLETE_") && !(field.marks & kDeprecated)) {
          obsolete_but_not_deprecated.insert(name);
        }
      }
    }
  }
  // Equality with the full set means that an additional mark fails as surely as a lost one.
  // Deprecating another field outside the health manager's block therefore requires its full name
  // here, besides the mark in its table row.
  EXPECT_EQ(deprecated_elsewhere,
            (std::set<std::string>{
                "velmora.pbrpc.db.SystemConfiguration.LdapServerConfig.ldap_use_ssl",
                "velmora.pbrpc.db.SystemConfiguration.SecurityConfig.OBSOLETE_user_database"}));
  // Two of these are fields of SystemConfiguration itself and come from TopLevelMessages; the
  // third comes from SectionsAfterHealthManager. If the schema marks one of them deprecated, its
  // row gains kDeprecated and its name moves from this set to the one above.
  EXPECT_EQ(obsolete_but_not_deprecated,
            (std::set<std::string>{
                "velmora.pbrpc.db.SystemConfiguration.OBSOLETE_enable_low_latency_mode",
                "velmora.pbrpc.db.SystemConfiguration.OBSOLETE_policy_engine_config",
                "velmora.pbrpc.db.SystemConfiguration.OBSOLETEPolicyEngineConfig.OBSOLETE_enable"}));
}

}  // namespace
}  // namespace velmora::schema_facts::globalconfiguration_facts
