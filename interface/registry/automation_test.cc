// Automation rules and alerts: fields declared out of number order, two-byte
// tags, severity without a value 0, repeated numbers read packed or not,
// retired fields carried, undeclared values kept, merging, and input that
// must fail the whole parse.

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/AUTOMATION.pb.h"
#include "registry/QUOTADATAMODEL.pb.h"
#include "registry/TENANTDATAMODEL.pb.h"
#include "tests/support/wire_bytes.h"

// The retired action lists and user names are deprecated on purpose; these
// tests show that they are still carried.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace velmora::pbrpc::db {
namespace {

using google::protobuf::Message;
using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;
using testing_support::kMinusOne;

// A severity that was never set still reads INFO, because the getter falls back to the field's
// default. Presence, not the value, tells an unset severity from a chosen one, so callers that
// care must ask has_severity().
TEST(AutomationSchemaTest, SeverityHasNoZeroAndReadsInfoWhenUnset) {
  RuleDescriptor rule;
  EXPECT_FALSE(rule.has_severity());
  EXPECT_EQ(rule.severity(), RuleDescriptor::INFO);
  // Pins the number as well as the name: the default is 1, since no severity is numbered 0.
  EXPECT_EQ(static_cast<int>(rule.severity()), 1);
  EXPECT_EQ(Serialized(rule), "");
  rule.set_severity(RuleDescriptor::INFO);
  // A set field is written even when it equals its default. The tag 0x30 is 6 * 8 + 0, field 6 as
  // a varint, followed by INFO as 1.
  EXPECT_EQ(Hex(Serialized(rule)), Hex(Bytes({0x30, 0x01})));
  // Moves the field off its default first. Had it stayed INFO, the check after Clear() would pass
  // even if the old value were left behind.
  rule.set_severity(RuleDescriptor::DEBUG);
  rule.Clear();
  EXPECT_FALSE(rule.has_severity());
  EXPECT_EQ(rule.severity(), RuleDescriptor::INFO);

  // The alert borrows the rule's severity enum but carries it as field 2, so INFO is written here
  // as 0x10 0x01, not 0x30 0x01.
  ActiveAlert alert;
  EXPECT_EQ(alert.severity(), RuleDescriptor::INFO);
  EXPECT_EQ(alert.alert_state(), UNINITIALIZED);
  EXPECT_EQ(Serialized(alert), "");
  alert.set_severity(RuleDescriptor::INFO);
  EXPECT_EQ(Hex(Serialized(alert)), Hex(Bytes({0x10, 0x01})));

  // The range runs past both ends of all three enums, so -1 and 14 must be refused by each.
  // Between them the limits differ: 0 is a valid state and action type but no severity, and 5 is a
  // state but no severity.
  for (int number = -1; number <= 14; ++number) {
    SCOPED_TRACE(number);
    EXPECT_EQ(RuleDescriptor::Severity_IsValid(number), number >= 1 && number <= 4);
    EXPECT_EQ(AlertState_IsValid(number), number >= 0 && number <= 6);
    EXPECT_EQ(IndividualAction::ActionType_IsValid(number), number >= 0 && number <= 13);
  }
}

// Set in reverse, a rule with all eight fields writes its tags for fields 1
// to 8: severity (6) before alert_config (7) before the supported actions (8).
TEST(AutomationSchemaTest, RuleDescriptorWritesFieldsInNumberOrder) {
  RuleDescriptor rule;
  rule.set_severity(RuleDescriptor::WARNING);
  rule.mutable_alert_config()->set_enabled(true);
  // Calling the mutable accessor is enough to make the submessage present. It stays empty, yet is
  // written as tag 0x42 and length 0.
  rule.mutable_obsolete_supported_actions();
  // Two levels of nesting give two lengths: the action is 0x08 0x04, two bytes, and the list
  // around it adds a tag and a length, making four. Hence 0x2A 0x04 0x0A 0x02 0x08 0x04.
  rule.mutable_obsolete_actions()->add_obsolete_action()->set_action_type(
      IndividualAction::OBSOLETE_NOTIFY);
  rule.mutable_sensor()->set_sensor_identifier("s");
  rule.set_obsolete_alert_after_seconds(5);
  rule.set_obsolete_enabled(true);
  rule.set_rule_identifier("r");
  const std::string wire = Bytes({0x0A, 0x01, 'r',                     // rule_identifier
                                  0x10, 0x01,                          // OBSOLETE_enabled
                                  0x18, 0x05,                          // ..._alert_after_seconds
                                  0x22, 0x03, 0x0A, 0x01, 's',         // sensor
                                  0x2A, 0x04, 0x0A, 0x02, 0x08, 0x04,  // obsolete_actions
                                  0x30, 0x02,                          // severity
                                  0x3A, 0x02, 0x08, 0x01,              // alert_config
                                  0x42, 0x00});  // obsolete_supported_actions
  EXPECT_EQ(Hex(Serialized(rule)), Hex(wire));

  RuleDescriptor read;
  ASSERT_TRUE(read.ParseFromString(wire));
  // Presence survives the trip although the submessage has no content; a reader that dropped
  // zero-length entries would fail here and in the byte comparison below.
  EXPECT_TRUE(read.has_obsolete_supported_actions());
  ASSERT_EQ(read.obsolete_actions().obsolete_action_size(), 1);
  EXPECT_EQ(read.obsolete_actions().obsolete_action(0).action_type(),
            IndividualAction::OBSOLETE_NOTIFY);
  EXPECT_EQ(Hex(Serialized(read)), Hex(wire));

  GetRulesResponse rules;
  *rules.add_rule() = read;
  // An empty rule still counts as an element and is written as 0x0A 0x00, so the reader sees two
  // rules, not one.
  rules.add_rule();
  // The length is cast to a single byte, which is a complete varint only below 128. The rule above
  // takes 26 bytes (0x1A); a longer one would need a real varint here.
  EXPECT_EQ(Hex(Serialized(rules)), Hex(Bytes({0x0A, static_cast<uint8_t>(wire.size())}) + wire +
                                        Bytes({0x0A, 0x00})));
}

// Declared 1, 2, 4, 6, 7, 9, 8; written 1, 2, 4, 6, 7, 8, 9.
TEST(AutomationSchemaTest, ConfigureRuleRequestWritesFieldsInNumberOrder) {
  ConfigureRuleRequest request;
  request.mutable_set_alert_config()->set_alert_after_seconds(60);
  request.mutable_obsolete_set_actions()->add_obsolete_action()->mutable_notify_config()
      ->add_alert_email_address("m");
  request.add_set_sensor_parameters("a");
  request.add_set_sensor_parameters("b");
  request.set_set_sensor_identifier("s");
  // Negative values are sign-extended to 64 bits before encoding, so -1 takes ten bytes after the
  // tag 0x20 instead of one.
  request.set_obsolete_set_alert_after_seconds(-1);
  // Setting false explicitly makes the field present, and it is written as 0x10 0x00. The receiver
  // can thus tell "disable" from "not mentioned", which has_obsolete_enable_rule() checks after
  // the parse.
  request.set_obsolete_enable_rule(false);
  request.set_rule_identifier("r");
  const std::string wire =
      Bytes({0x0A, 0x01, 'r', 0x10, 0x00, 0x20}) + kMinusOne +
      Bytes({0x32, 0x01, 's', 0x3A, 0x01, 'a', 0x3A, 0x01, 'b',
             0x42, 0x07, 0x0A, 0x05, 0x12, 0x03, 0x0A, 0x01, 'm',  // obsolete_set_actions
             0x4A, 0x02, 0x10, 0x3C});                             // set_alert_config
  EXPECT_EQ(Hex(Serialized(request)), Hex(wire));
  ConfigureRuleRequest read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.obsolete_set_alert_after_seconds(), -1);
  EXPECT_TRUE(read.has_obsolete_enable_rule());
  EXPECT_EQ(Hex(Serialized(read)), Hex(wire));

  // 3 and 5 are no fields: kept and written after the known ones.
  ASSERT_TRUE(read.ParseFromString(Bytes({0x18, 0x01, 0x2A, 0x00, 0x0A, 0x01, 'r'})));
  // ParseFromString clears the message first, so nothing from the earlier wire is left. The tags
  // 0x18 and 0x2A are field 3 as a varint and field 5 with length 0; both count as unknown, while
  // 'r' lands in field 1.
  EXPECT_EQ(read.GetReflection()->GetUnknownFields(read).field_count(), 2);
  EXPECT_EQ(Hex(Serialized(read)), Hex(Bytes({0x0A, 0x01, 'r', 0x18, 0x01, 0x2A, 0x00})));
}

// Written one tag per element; read unpacked, packed or both, in arrival
// order.  Negative elements take ten bytes.
TEST(AutomationSchemaTest, RestrictTimeLists) {
  RestrictTime time;
  for (int hour : {0, 13, 23}) time.add_restrict_to_hours(hour);
  for (int day : {1, 5}) time.add_restrict_to_weekdays(day);
  // An hour of 0 is written like any other element. Repeated fields have no presence or default to
  // compare with, so dropping it would shift the list.
  EXPECT_EQ(Hex(Serialized(time)),
            Hex(Bytes({0x08, 0x00, 0x08, 0x0D, 0x08, 0x17, 0x10, 0x01, 0x10, 0x05})));

  // Each case gives the raw input and the full contents expected in both lists, so a value that
  // ends up in the wrong list shows up as well as a lost one.
  struct Case {
    std::string input;
    std::vector<int> hours;
    std::vector<int> weekdays;
  };
  // Tag 0x08 is field 1 with one value, 0x0A the same field as a packed block. In the last case
  // hour 4 comes unpacked, then weekdays 6 and 7 packed, then hour 5 packed: the hours still join
  // up as 4, 5 across the weekdays between them.
  const Case cases[] = {
      {Bytes({0x0A, 0x03, 0x00, 0x0D, 0x17}), {0, 13, 23}, {}},
      {Bytes({0x0A, 0x02, 0x01, 0x02, 0x08, 0x03}), {1, 2, 3}, {}},
      {Bytes({0x08, 0x04, 0x12, 0x02, 0x06, 0x07, 0x0A, 0x01, 0x05}), {4, 5}, {6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.input));
    RestrictTime read;
    ASSERT_TRUE(read.ParseFromString(c.input));
    EXPECT_EQ(std::vector<int>(read.restrict_to_hours().begin(), read.restrict_to_hours().end()),
              c.hours);
    EXPECT_EQ(
        std::vector<int>(read.restrict_to_weekdays().begin(), read.restrict_to_weekdays().end()),
        c.weekdays);
  }

  RestrictTime negative;
  // The message checks no range of its own: -1 is stored and written as given, so limits on
  // weekdays have to be applied by whoever uses the list.
  negative.add_restrict_to_weekdays(-1);
  EXPECT_EQ(Hex(Serialized(negative)), Hex(Bytes({0x10}) + kMinusOne));
  AlertConfiguration alert;
  alert.set_enabled(false);
  alert.set_alert_after_seconds(-1);
  // Two bytes for enabled, its tag and a 0, and eleven for alert_after_seconds, its tag and the
  // ten-byte -1.
  EXPECT_EQ(Serialized(alert).size(), 2u + 11u);
  EXPECT_EQ(Hex(Serialized(alert)), Hex(Bytes({0x08, 0x00, 0x10}) + kMinusOne));
}

// Fields from 16 on take two-byte tags; the wire follows the numbers, not
// the declaration order.
TEST(AutomationSchemaTest, SignalingEntityTwoByteTags) {
  // A tag is number * 8 + wire type, and one byte holds up to 127, which field 15 just fits. Field
  // 22 as a varint gives 176, split into 0xB0 0x01; field 23 as a string gives 186, or 0xBA 0x01.
  // client_uuid, field 12, still fits in one byte as 0x62.
  SignalingEntity entity;
  entity.set_tenant_id("t");
  entity.set_silenced_until_timestamp_s(1);
  entity.set_client_uuid("c");
  entity.set_device_id("d");
  EXPECT_EQ(Hex(Serialized(entity)), Hex(Bytes({0x0A, 0x01, 'd', 0x62, 0x01, 'c', 0xB0, 0x01, 0x01,
                                                0xBA, 0x01, 0x01, 't'})));

  // The string values all differ, so two fields with swapped numbers would change the bytes
  // instead of cancelling out.
  SignalingEntity full;
  full.set_device_id("1");
  full.set_service_uuid("2");
  full.set_volume_uuid("3");
  full.set_client_uuid("c");
  full.set_tenant_id("t");
  full.set_user_at_tenant("u");
  full.set_group_at_tenant("g");
  full.set_db("4");
  full.set_config("5");
  full.set_hostname("6");
  full.set_task_id("k");
  full.set_external_location_id("x");
  full.set_user_message("m");
  full.set_user_suggested_action("a");
  // 300 needs a two-byte varint: 300 = 2 * 128 + 44, so the low seven bits go out first as 0xAC
  // (44 with the continuation bit), then 0x02.
  full.set_silenced_until_timestamp_s(300);
  full.set_silenced_by_user("s");
  const std::string wire = Bytes({0x0A, 0x01, '1', 0x12, 0x01, '2', 0x1A, 0x01, '3',
                                  0x22, 0x01, '4', 0x2A, 0x01, '5', 0x32, 0x01, '6',
                                  0x52, 0x01, 'm',             // 10 user_message
                                  0x5A, 0x01, 'a',             // 11 user_suggested_action
                                  0x62, 0x01, 'c',             // 12 client_uuid
                                  0xB0, 0x01, 0xAC, 0x02,      // 22 silenced_until_timestamp_s
                                  0xBA, 0x01, 0x01, 't',       // 23 tenant_id
                                  0xC2, 0x01, 0x01, 'u',       // 24 user_at_tenant
                                  0xCA, 0x01, 0x01, 'g',       // 25 group_at_tenant
                                  0xD2, 0x01, 0x01, 's',       // 26 silenced_by_user
                                  0xDA, 0x01, 0x01, 'k',       // 27 task_id
                                  0xE2, 0x01, 0x01, 'x'});     // 28 external_location_id
  EXPECT_EQ(Hex(Serialized(full)), Hex(wire));
  SignalingEntity read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.external_location_id(), "x");
  EXPECT_EQ(read.silenced_until_timestamp_s(), 300);
  // The byte comparison alone could not show that every number is declared, since unknown fields
  // are written back too. An empty unknown set does.
  EXPECT_TRUE(read.GetReflection()->GetUnknownFields(read).empty());

  // 7 to 9 and 13 to 21 are no fields: kept, two-byte tags included.
  ASSERT_TRUE(read.ParseFromString(Bytes({0xA8, 0x01, 0x05, 0x3A, 0x00, 0x0A, 0x01, 'd'})));
  // 0xA8 0x01 is 168, field 21 as a varint, and 0x3A is field 7. They arrive as 21 then 7 and are
  // written back in that order: unknown fields follow the known ones but are not sorted among
  // themselves.
  EXPECT_EQ(read.GetReflection()->GetUnknownFields(read).field_count(), 2);
  EXPECT_EQ(Hex(Serialized(read)), Hex(Bytes({0x0A, 0x01, 'd', 0xA8, 0x01, 0x05, 0x3A, 0x00})));
}

TEST(AutomationSchemaTest, AlertRequestsWire) {
  // The retired user name sits between the id and the entity in one request
  // and after the entity in the other.
  SilenceAlertRequest silence;
  silence.set_silence_for_s(60);
  silence.mutable_entity()->set_device_id("d");
  silence.set_obsolete_username("u");
  silence.set_alert_identifier("a");
  EXPECT_EQ(Hex(Serialized(silence)), Hex(Bytes({0x0A, 0x01, 'a', 0x12, 0x01, 'u', 0x1A, 0x03, 0x0A,
                                                 0x01, 'd', 0x20, 0x3C})));
  AcknowledgeAlertRequest acknowledge;
  // Here the entity is field 2 and the user name field 3, the reverse of the silence request. Both
  // are length-delimited, so the wire type would not give away a mix-up; the exact bytes do.
  acknowledge.set_obsolete_username("u");
  acknowledge.mutable_entity()->set_device_id("d");
  acknowledge.set_alert_identifier("a");
  EXPECT_EQ(Hex(Serialized(acknowledge)), Hex(Bytes({0x0A, 0x01, 'a', 0x12, 0x03, 0x0A, 0x01, 'd',
                                                     0x1A, 0x01, 'u'})));
  AcknowledgeAlertRequest copy(acknowledge);
  EXPECT_EQ(copy.obsolete_username(), "u");

  GetActiveAlertsRequest active;
  EXPECT_EQ(Serialized(active), "");
  active.set_filteroutsilenced(false);
  EXPECT_EQ(Hex(Serialized(active)), Hex(Bytes({0x08, 0x00})));
  // The varint 0x80 0x01 is 128, whose low seven bits are all zero. It must read as true, so the
  // whole value has to be decoded before it is compared with zero.
  ASSERT_TRUE(active.ParseFromString(Bytes({0x08, 0x80, 0x01})));
  EXPECT_TRUE(active.filteroutsilenced());

  GetActiveAlertsResponse alerts;
  ActiveAlert* alert = alerts.add_rule();
  alert->set_alert_identifier("i");
  alert->set_alert_state(FIRING);
  alert->add_entity()->set_volume_uuid("v");
  alert->set_firing_since_timestamp_s(2);
  alert->set_severity(RuleDescriptor::ERROR);
  alert->set_rule_identifier("r");
  // The length 0x11 is 17: three bytes for 'r', two each for severity 3 and the time 2, five for
  // the entity, two for state 4 and three for 'i'.
  EXPECT_EQ(Hex(Serialized(alerts)),
            Hex(Bytes({0x0A, 0x11, 0x0A, 0x01, 'r', 0x10, 0x03, 0x18, 0x02, 0x22, 0x03, 0x1A,
                       0x01, 'v', 0x28, 0x04, 0x32, 0x01, 'i'})));

  PersistentAlert stored;
  stored.set_current_state(SILENCED);
  // The ten bytes of -1 fix this field as a plain varint; a zigzag encoding would write it in one
  // byte.
  stored.set_latest_signal_signature(-1);
  stored.add_silenced_entity()->set_hostname("h");
  EXPECT_EQ(Hex(Serialized(stored)),
            Hex(Bytes({0x18, 0x05, 0x28}) + kMinusOne + Bytes({0x42, 0x03, 0x32, 0x01, 'h'})));

  GetAlertStatsResponse stats;
  stats.set_active_warn_alert_count(-1);
  stats.set_acknowledged_alert_count(3);
  EXPECT_EQ(Hex(Serialized(stats)), Hex(Bytes({0x10}) + kMinusOne + Bytes({0x28, 0x03})));
}

// Enum numbers that are not declared leave the field unset and are written
// back, under the field's number, after the known fields.
TEST(AutomationSchemaTest, UndeclaredEnumValuesAreKept) {
  // The prototype is a default instance, which lives as long as the program, so holding it by
  // reference is fine. unset_value is what the getter must return although the input did carry a
  // number for the field.
  struct Case {
    const Message& prototype;
    const char* field;
    int unset_value;
    std::string input;
    std::string output;
  };
  // The numbers sit just outside each enum or well beyond it: 0 and 5 around severities 1 to 4, 7
  // and -1 around states 0 to 6, 14 after the last action type. Where an identifier follows the
  // bad value, the output shows the two changing places.
  const Case cases[] = {
      {RuleDescriptor::default_instance(), "severity", RuleDescriptor::INFO,
       Bytes({0x30, 0x00, 0x0A, 0x01, 'r'}), Bytes({0x0A, 0x01, 'r', 0x30, 0x00})},
      {RuleDescriptor::default_instance(), "severity", RuleDescriptor::INFO, Bytes({0x30, 0x05}),
       Bytes({0x30, 0x05})},
      {ActiveAlert::default_instance(), "severity", RuleDescriptor::INFO,
       Bytes({0x10, 0x00, 0x0A, 0x01, 'r'}), Bytes({0x0A, 0x01, 'r', 0x10, 0x00})},
      {ActiveAlert::default_instance(), "alert_state", UNINITIALIZED, Bytes({0x28, 0x07}),
       Bytes({0x28, 0x07})},
      {ActiveAlert::default_instance(), "alert_state", UNINITIALIZED, Bytes({0x28}) + kMinusOne,
       Bytes({0x28}) + kMinusOne},
      {PersistentAlert::default_instance(), "current_state", UNINITIALIZED,
       Bytes({0x18, 0x09, 0x0A, 0x01, 'r'}), Bytes({0x0A, 0x01, 'r', 0x18, 0x09})},
      {IndividualAction::default_instance(), "action_type", IndividualAction::DO_NOTHING,
       Bytes({0x08, 0x0E}), Bytes({0x08, 0x0E})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name() + "." + c.field + " from " + Hex(c.input));
    // New() makes an empty message of the prototype's own type and hands over ownership, which
    // lets one loop cover several types through reflection.
    std::unique_ptr<Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.input));
    const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    // These checks belong together: the field is absent, reads as its default, and the raw number
    // sits in the unknown set under the field's own number. A reader that declares the value can
    // therefore still decode it after this program has passed the message on.
    EXPECT_FALSE(reflection->HasField(*message, field));
    EXPECT_EQ(reflection->GetEnumValue(*message, field), c.unset_value);
    ASSERT_EQ(reflection->GetUnknownFields(*message).field_count(), 1);
    EXPECT_EQ(reflection->GetUnknownFields(*message).field(0).number(), field->number());
    EXPECT_EQ(Hex(Serialized(*message)), Hex(c.output));
  }
}

TEST(AutomationSchemaTest, FieldlessMessagesKeepAddedFields) {
  const Message* prototypes[] = {
      &ConfigureRuleResponse::default_instance(), &AcknowledgeAlertResponse::default_instance(),
      &SilenceAlertResponse::default_instance(), &GetAlertStatsRequest::default_instance(),
      &GetActiveAlertsResponse::default_instance()};
  // Field 7 as the varint 42, then field 18 as the string "x", whose tag 146 needs two bytes, 0x92
  // 0x01. GetActiveAlertsResponse does have its repeated rule, but that stays empty here, so the
  // same bytes are expected from it.
  const std::string added = Bytes({0x38, 0x2A, 0x92, 0x01, 0x01, 'x'});
  for (const Message* prototype : prototypes) {
    SCOPED_TRACE(prototype->GetDescriptor()->name());
    std::unique_ptr<Message> message(prototype->New());
    // Empty input is a valid message with nothing set, not an error.
    ASSERT_TRUE(message->ParseFromString(""));
    EXPECT_EQ(Serialized(*message), "");
    ASSERT_TRUE(message->ParseFromString(added));
    EXPECT_EQ(Hex(Serialized(*message)), Hex(added));
  }
}

TEST(AutomationSchemaTest, Merging) {
  RuleDescriptor rule;
  rule.set_rule_identifier("r");
  rule.mutable_sensor()->set_sensor_identifier("s");
  rule.mutable_sensor()->add_sensor_parameters("p1");
  rule.mutable_alert_config()->mutable_restrict_time()->add_restrict_to_hours(1);
  RuleDescriptor change;
  change.set_severity(RuleDescriptor::ERROR);
  change.mutable_sensor()->add_sensor_parameters("p2");
  change.mutable_sensor()->set_sensor_message("m");
  // An explicit false counts as set, so the merge carries it over and has_enabled() turns true on
  // the target. A field that the change leaves unset, such as rule_identifier, keeps the target's
  // value.
  change.mutable_alert_config()->set_enabled(false);
  change.mutable_alert_config()->mutable_restrict_time()->add_restrict_to_hours(2);
  change.mutable_alert_config()->mutable_restrict_time()->add_restrict_to_weekdays(3);
  change.mutable_obsolete_actions()->add_obsolete_action();
  // Merging replaces set scalars, appends to repeated fields and descends into submessages. The
  // parameters become p1, p2 and the hours 1, 2, even though the hours lie two messages deep,
  // while obsolete_actions is created because the target had none.
  rule.MergeFrom(change);
  EXPECT_EQ(rule.rule_identifier(), "r");
  EXPECT_EQ(rule.severity(), RuleDescriptor::ERROR);
  EXPECT_EQ(rule.sensor().sensor_identifier(), "s");
  EXPECT_EQ(rule.sensor().sensor_message(), "m");
  ASSERT_EQ(rule.sensor().sensor_parameters_size(), 2);
  EXPECT_EQ(rule.sensor().sensor_parameters(1), "p2");
  EXPECT_TRUE(rule.alert_config().has_enabled());
  ASSERT_EQ(rule.alert_config().restrict_time().restrict_to_hours_size(), 2);
  EXPECT_EQ(rule.alert_config().restrict_time().restrict_to_hours(1), 2);
  EXPECT_EQ(rule.alert_config().restrict_time().restrict_to_weekdays_size(), 1);
  EXPECT_EQ(rule.obsolete_actions().obsolete_action_size(), 1);

  // An entity the target lacks is created, then merged field by field.
  SilenceAlertRequest silence;
  silence.set_alert_identifier("a");
  SilenceAlertRequest more;
  more.mutable_entity()->set_device_id("d");
  more.set_silence_for_s(5);
  silence.MergeFrom(more);
  // Without this the second merge would bring device_id and silence_for_s again, and the checks
  // below could not show that the target kept them by itself. The target holds its own copies, so
  // clearing the source does not touch them.
  more.Clear();
  more.mutable_entity()->set_hostname("h");
  silence.MergeFrom(more);
  EXPECT_EQ(silence.alert_identifier(), "a");
  EXPECT_EQ(silence.entity().device_id(), "d");
  EXPECT_EQ(silence.entity().hostname(), "h");
  EXPECT_EQ(silence.silence_for_s(), 5);

  GetActiveAlertsResponse alerts;
  alerts.add_rule()->set_alert_identifier("1");
  GetActiveAlertsResponse later;
  later.add_rule()->set_alert_identifier("2");
  later.mutable_rule(0)->add_entity()->set_db("x");
  alerts.MergeFrom(later);
  // Repeated messages are appended whole, not matched by position or identifier: element 0 of the
  // later response becomes element 1 here. Merging the same response twice would therefore list
  // its alerts twice.
  ASSERT_EQ(alerts.rule_size(), 2);
  EXPECT_EQ(alerts.rule(1).alert_identifier(), "2");
  EXPECT_EQ(alerts.rule(1).entity(0).db(), "x");
}

// Malformed input fails the whole parse, in these schemas as in any other;
// unknown groups nested within the runtime's limit are kept.
TEST(AutomationSchemaTest, MalformedInputFailsTheWholeParse) {
  std::string deep;
  std::string shallow;
  // Each pass wraps the string in one more group of field 30: 0xF3 0x01 is 243, its start tag, and
  // 0xF4 0x01 is 244, its end tag. The result is balanced at any depth, so the 200 levels can fail
  // only for exceeding protobuf's default recursion limit of 100, which 20 levels stay under.
  for (int i = 0; i < 200; ++i) deep = Bytes({0xF3, 0x01}) + deep + Bytes({0xF4, 0x01});
  for (int i = 0; i < 20; ++i) shallow = Bytes({0xF3, 0x01}) + shallow + Bytes({0xF4, 0x01});
  const std::string malformed[] = {
      Bytes({0x08, 0x80}),                   // truncated varint
      Bytes({0x0A, 0x05, 'r'}),              // length past the end
      Bytes({0x0C}),                         // end of a group that was never opened
      Bytes({0x00, 0x00}),                   // tag 0
      deep,                                  // nested deeper than the limit
  };
  // Field 1 is a string in RuleDescriptor and SignalingEntity, so the truncated varint 0x08 0x80
  // does not match its declared type there. It has to fail while being read as an unknown field
  // too.
  const Message* prototypes[] = {
      &RuleDescriptor::default_instance(), &SignalingEntity::default_instance(),
      &QuotaPool::default_instance(), &TenantDomainConfiguration::default_instance()};
  for (const Message* prototype : prototypes) {
    for (const std::string& input : malformed) {
      // Cuts the input to eight bytes for the trace, as the deep one is 800 bytes long.
      SCOPED_TRACE(prototype->GetDescriptor()->name() + " from " + Hex(input.substr(0, 8)));
      // Every input gets a fresh message, because a failed parse may leave some fields filled in.
      std::unique_ptr<Message> message(prototype->New());
      EXPECT_FALSE(message->ParseFromString(input));
    }
    std::unique_ptr<Message> message(prototype->New());
    ASSERT_TRUE(message->ParseFromString(shallow));
    // All 80 bytes come back unchanged, so the nested groups were stored as unknown fields and not
    // merely skipped.
    EXPECT_EQ(Hex(Serialized(*message)), Hex(shallow));
  }
}

}  // namespace
}  // namespace velmora::pbrpc::db
