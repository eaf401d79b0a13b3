// Descriptor facts of the automation schema: rules with their sensors,
// alert configurations and retired action lists, the alert records and
// requests, and the automation control service.  Several messages declare
// their fields out of number order; of the retired fields only some carry
// the deprecated mark.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::automation_facts {
namespace {

using ::testing::IsEmpty;

// Stands after the field lists whose order is part of the fact. Messages with one field or none go
// without it here, since such a list has no order to state.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// These names occur in more than one fact, as the key of an entry and as the type of fields that
// refer to it. Sharing the constant keeps both ends equal when a type is renamed.
constexpr char kActionDescriptor[] = "velmora.pbrpc.db.ActionDescriptor";
constexpr char kAlertConfiguration[] = "velmora.pbrpc.db.AlertConfiguration";
constexpr char kSeverity[] = "velmora.pbrpc.db.RuleDescriptor.Severity";
constexpr char kAlertState[] = "velmora.pbrpc.db.AlertState";
constexpr char kEntity[] = "velmora.pbrpc.db.SignalingEntity";

// An entry gives the message name, its fields and then flags; a field gives number, name, label,
// type, default and marks. Fields of message type and repeated fields have no default. Where a
// mark must follow anyway, as on obsolete_actions, an empty {} fills the default's place, since
// otherwise kDeprecated would land in it.
std::vector<MessageFact> RuleMessages() {
  // The lists follow the schema text, not the numbers: RuleDescriptor runs 5, 8, 7, 6 at its end,
  // and ConfigureRuleRequest has 9 before 8. Sorting them would contradict the kOrdered flag. An
  // unset severity reads INFO because proto2 falls back to the first declared value of an enum,
  // whatever its number, and INFO is declared first with number 1.
  return {
      {"velmora.pbrpc.db.NotifyConfiguration", {{1, "alert_email_address", kRepeated, "string"}}},
      {"velmora.pbrpc.db.RestrictTime",
       {
           {1, "restrict_to_hours", kRepeated, "int32"},
           {2, "restrict_to_weekdays", kRepeated, "int32"},
       },
       kOrdered},
      {"velmora.pbrpc.db.IndividualAction",
       {
           {1, "action_type", kOptional, "velmora.pbrpc.db.IndividualAction.ActionType",
            "DO_NOTHING"},
           {2, "notify_config", kOptional, "velmora.pbrpc.db.NotifyConfiguration"},
       },
       kOrdered},
      {kActionDescriptor,
       {{1, "obsolete_action", kRepeated, "velmora.pbrpc.db.IndividualAction", {}, kDeprecated}}},
      {"velmora.pbrpc.db.SensorDescriptor",
       {
           {1, "sensor_identifier", kOptional, "string", ""},
           {2, "sensor_parameters", kRepeated, "string"},
           {3, "sensor_description", kOptional, "string", ""},
           {4, "sensor_message", kOptional, "string", ""},
           {5, "sensor_suggested_action", kOptional, "string", ""},
       },
       kOrdered},
      {kAlertConfiguration,
       {
           {1, "enabled", kOptional, "bool", "false"},
           {2, "alert_after_seconds", kOptional, "int32", "0"},
           {3, "restrict_time", kOptional, "velmora.pbrpc.db.RestrictTime"},
       },
       kOrdered},
      // The OBSOLETE_ scalars carry no mark; the retired action lists do.
      {"velmora.pbrpc.db.RuleDescriptor",
       {
           {1, "rule_identifier", kOptional, "string", ""},
           {2, "OBSOLETE_enabled", kOptional, "bool", "false"},
           {3, "OBSOLETE_alert_after_seconds", kOptional, "int32", "0"},
           {4, "sensor", kOptional, "velmora.pbrpc.db.SensorDescriptor"},
           {5, "obsolete_actions", kOptional, kActionDescriptor, {}, kDeprecated},
           {8, "obsolete_supported_actions", kOptional, kActionDescriptor, {}, kDeprecated},
           {7, "alert_config", kOptional, kAlertConfiguration},
           {6, "severity", kOptional, kSeverity, "INFO"},
       },
       kOrdered},
      {"velmora.pbrpc.db.GetRulesRequest", {{1, "rule_identifier", kOptional, "string", ""}}},
      {"velmora.pbrpc.db.GetRulesResponse",
       {{1, "rule", kRepeated, "velmora.pbrpc.db.RuleDescriptor"}}},
      // Numbers 3 and 5 are neither used nor reserved.
      {"velmora.pbrpc.db.ConfigureRuleRequest",
       {
           {1, "rule_identifier", kOptional, "string", ""},
           {2, "OBSOLETE_enable_rule", kOptional, "bool", "false"},
           {4, "OBSOLETE_set_alert_after_seconds", kOptional, "int32", "0"},
           {6, "set_sensor_identifier", kOptional, "string", ""},
           {7, "set_sensor_parameters", kRepeated, "string"},
           {9, "set_alert_config", kOptional, kAlertConfiguration},
           {8, "obsolete_set_actions", kOptional, kActionDescriptor, {}, kDeprecated},
       },
       kOrdered},
      {"velmora.pbrpc.db.ConfigureRuleResponse"},
  };
}

// Alerts refer to the rule side through rule_identifier and the Severity enum nested in
// RuleDescriptor, so a change to that enum also touches ActiveAlert. Entities are a list in
// ActiveAlert and PersistentAlert but a single field in the acknowledge and silence requests,
// which therefore name one entity at a time.
std::vector<MessageFact> AlertMessages() {
  // The two requests look alike but are numbered differently: entity is 2 and OBSOLETE_username 3
  // when acknowledging, while silencing has them the other way round. Their field lists can't be
  // shared. The end of a silence is likewise named in seconds on the entity
  // (silenced_until_timestamp_s) and in milliseconds on the persistent alert
  // (silenced_until_global_millis); both are int64, so the type won't reveal a mix-up.
  return {
      // Numbers 7 to 9 and 13 to 21 are neither used nor reserved.
      {kEntity,
       {
           {1, "device_id", kOptional, "string", ""},
           {2, "service_uuid", kOptional, "string", ""},
           {3, "volume_uuid", kOptional, "string", ""},
           {12, "client_uuid", kOptional, "string", ""},
           {23, "tenant_id", kOptional, "string", ""},
           {24, "user_at_tenant", kOptional, "string", ""},
           {25, "group_at_tenant", kOptional, "string", ""},
           {4, "db", kOptional, "string", ""},
           {5, "config", kOptional, "string", ""},
           {6, "hostname", kOptional, "string", ""},
           {27, "task_id", kOptional, "string", ""},
           {28, "external_location_id", kOptional, "string", ""},
           {10, "user_message", kOptional, "string", ""},
           {11, "user_suggested_action", kOptional, "string", ""},
           {22, "silenced_until_timestamp_s", kOptional, "int64", "0"},
           {26, "silenced_by_user", kOptional, "string", ""},
       },
       kOrdered},
      {"velmora.pbrpc.db.ActiveAlert",
       {
           {1, "rule_identifier", kOptional, "string", ""},
           {2, "severity", kOptional, kSeverity, "INFO"},
           {3, "firing_since_timestamp_s", kOptional, "int64", "0"},
           {4, "entity", kRepeated, kEntity},
           {5, "alert_state", kOptional, kAlertState, "UNINITIALIZED"},
           {6, "alert_identifier", kOptional, "string", ""},
       },
       kOrdered},
      // The signal signature is a fingerprint of the signal, not a secret.
      {"velmora.pbrpc.db.PersistentAlert",
       {
           {1, "rule_identifier", kOptional, "string", ""},
           {2, "alert_identifier", kOptional, "string", ""},
           {3, "current_state", kOptional, kAlertState, "UNINITIALIZED"},
           {4, "latest_state_since_global_millis", kOptional, "int64", "0"},
           {5, "latest_signal_signature", kOptional, "int32", "0"},
           {6, "silenced_until_global_millis", kOptional, "int64", "0"},
           {7, "silenced_by_user", kOptional, "string", ""},
           {8, "silenced_entity", kRepeated, kEntity},
       },
       kOrdered},
      {"velmora.pbrpc.db.GetActiveAlertsRequest",
       {{1, "filterOutSilenced", kOptional, "bool", "false"}}},
      {"velmora.pbrpc.db.GetActiveAlertsResponse",
       {{1, "rule", kRepeated, "velmora.pbrpc.db.ActiveAlert"}}},
      {"velmora.pbrpc.db.AcknowledgeAlertRequest",
       {
           {1, "alert_identifier", kOptional, "string", ""},
           {2, "entity", kOptional, kEntity},
           {3, "OBSOLETE_username", kOptional, "string", "", kDeprecated},
       },
       kOrdered},
      {"velmora.pbrpc.db.AcknowledgeAlertResponse"},
      {"velmora.pbrpc.db.SilenceAlertRequest",
       {
           {1, "alert_identifier", kOptional, "string", ""},
           {2, "OBSOLETE_username", kOptional, "string", "", kDeprecated},
           {3, "entity", kOptional, kEntity},
           {4, "silence_for_s", kOptional, "int64", "0"},
       },
       kOrdered},
      {"velmora.pbrpc.db.SilenceAlertResponse"},
      {"velmora.pbrpc.db.GetAlertStatsRequest"},
      {"velmora.pbrpc.db.GetAlertStatsResponse",
       {
           {1, "active_info_alert_count", kOptional, "int32", "0"},
           {2, "active_warn_alert_count", kOptional, "int32", "0"},
           {3, "active_error_alert_count", kOptional, "int32", "0"},
           {4, "silenced_alert_count", kOptional, "int32", "0"},
           {5, "acknowledged_alert_count", kOptional, "int32", "0"},
       },
       kOrdered},
  };
}

// Builds both message names from one stem by joining adjacent string literals, so "GetRules" gives
// velmora.pbrpc.db.GetRulesRequest and velmora.pbrpc.db.GetRulesResponse. The stem has to be a
// literal: a constant or variable would not compile here. A procedure whose messages don't share a
// stem can't use the macro and needs its MethodFact written out.
#define VELMORA_PROCEDURE(name, message, proc_id)                                                \
  MethodFact {                                                                                   \
    name, "velmora.pbrpc.db." message "Request", "velmora.pbrpc.db." message "Response", proc_id \
  }

// The acknowledge pair belongs to no procedure.
ServiceFact AutomationControlFact() {
  // The method names start in lower case while the message stems start in upper case, which is why
  // the macro takes both. The ids run from 1 to 5 in the order of the list. The acknowledge
  // messages still have their facts in AlertMessages, though no method here uses them.
  return {"velmora.pbrpc.db.AutomationControl",
          16001,
          {
              VELMORA_PROCEDURE("getRules", "GetRules", 1),
              VELMORA_PROCEDURE("configureRule", "ConfigureRule", 2),
              VELMORA_PROCEDURE("getActiveAlerts", "GetActiveAlerts", 3),
              VELMORA_PROCEDURE("silenceAlert", "SilenceAlert", 4),
              VELMORA_PROCEDURE("getAlertStats", "GetAlertStats", 5),
          },
          kMethodsInDeclaredOrder};
}

#undef VELMORA_PROCEDURE

// Gathers the parts into one description. Enums and the service are given in place, and the
// messages are added afterwards from the two functions above.
FileFacts AutomationFacts() {
  // Designated initializers must follow the order in which FileFacts declares its members, so a
  // new entry has to go in at its proper place. The messages member is left out here and starts
  // empty. Severity begins at 1, while ActionType and AlertState begin at 0.
  FileFacts facts = {
      .name = "registry/AUTOMATION.proto",
      .package = "velmora.pbrpc.db",
      .imports = {"pbrpc/PBRPC.proto"},
      .enums =
          {
              {"velmora.pbrpc.db.IndividualAction.ActionType",
               {{"DO_NOTHING", 0},
                {"OBSOLETE_REGENERATE_DEVICE", 1},
                {"OBSOLETE_SET_DEVICE_OFFLINE", 2},
                {"OBSOLETE_SET_DEVICE_DISCONNECTED", 3},
                {"OBSOLETE_NOTIFY", 4},
                {"OBSOLETE_ENFORCE_VOLUME_PLACEMENT", 5},
                {"OBSOLETE_SCRUB_VOLUME", 6},
                {"OBSOLETE_CLEANUP_DEVICE", 7},
                {"OBSOLETE_REBALANCE_DEVICE", 8},
                {"OBSOLETE_ENFORCE_FILE_PLACEMENT", 9},
                {"OBSOLETE_TRIGGER_VOLUME_CHECKPOINT", 10},
                {"OBSOLETE_RESET_VOLUME_ACCOUNTING", 11},
                {"OBSOLETE_MANAGE_REGISTRY_REPLICAS", 12},
                {"OBSOLETE_UNREGISTER_SERVICE", 13}},
               kDeclared},
              {kSeverity, {{"INFO", 1}, {"WARNING", 2}, {"ERROR", 3}, {"DEBUG", 4}}, kDeclared},
              {kAlertState,
               {{"UNINITIALIZED", 0},
                {"DISABLED", 1},
                {"DORMANT", 2},
                {"SIGNALLED", 3},
                {"FIRING", 4},
                {"SILENCED", 5},
                {"INHIBITED", 6}},
               kDeclared},
          },
      .services = {AutomationControlFact()},
      .marks = kImplicitDefaults | kTypesInDeclaredOrder,
  };
  // The braced list holds pointers to functions, and auto* works only because both have the same
  // signature; a part with another return type would not compile. Rule messages come before alert
  // messages, an order that matters under kTypesInDeclaredOrder.
  for (auto* part : {&RuleMessages, &AlertMessages}) {
    // The vector returned by part() lives until this inner loop ends, and nothing else refers to
    // it, so its elements can be moved out instead of copied.
    for (MessageFact& message : part()) facts.messages.push_back(std::move(message));
  }
  // By now the messages hold the rule group followed by the alert group, each in the order its
  // function lists it.
  return facts;
}

// The check returns its findings as a container, and an empty one means that facts and schema
// agree. Matching with IsEmpty prints the contents on failure, which a plain test of empty() would
// not. A deliberate change to the schema has to be made in the facts as well.
TEST(AutomationSchemaFacts, MatchTheSchema) {
  EXPECT_THAT(CheckSchemaFacts(AutomationFacts()), IsEmpty());
}

}  // namespace
}  // namespace velmora::schema_facts::automation_facts
