// Descriptor facts of the label schema: the label record with its two nested
// enums, which have no value 0, and the label service, whose procedures are
// declared out of id order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interface/schema_facts.h"

namespace velmora::schema_facts::label_facts {
namespace {

using ::testing::IsEmpty;

// Set on the two messages with several fields, Label and GetLabelsRequest. The other messages have
// one field or none, so there is no field order to state and they omit it.
constexpr unsigned kOrdered = kFieldsInDeclaredOrder;

// Serves both as the key of the message entry and as the type of the repeated label fields in four
// other messages, so a rename here keeps definition and references in step.
constexpr char kLabel[] = "velmora.registry.Label";
// Both enums are nested in the message, so their full names run through Label rather than sitting
// directly under the package.
constexpr char kNamespace[] = "velmora.registry.Label.Namespace";
constexpr char kEntityType[] = "velmora.registry.Label.EntityType";

// Builds the expected facts by hand, so a schema change needs a matching edit here. Row order
// matters as well as content: the method rows run 1, 2, 4, 3 under kMethodsInDeclaredOrder, and
// sorting them by id would state a different order. Each enum field's default must name the first
// value of its enum, as entity_type does with VOLUME, which is number 1.
FileFacts LabelFacts() {
  // C++ requires designated initializers to follow the member order of FileFacts, so a new entry
  // has to go in its declared position.
  return {
      .name = "registry/LABEL.proto",
      .package = "velmora.registry",
      .imports = {"pbrpc/PBRPC.proto"},
      .messages =
          {
              // Unset enum fields read the first value, 1, not 0.
              {kLabel,
               {
                   {1, "namespace", kOptional, kNamespace, "SYSTEM"},
                   {2, "entity_type", kOptional, kEntityType, "VOLUME"},
                   {3, "entity_id", kOptional, "string", ""},
                   {4, "name", kOptional, "string", ""},
                   {5, "value", kOptional, "string", ""},
               },
               kOrdered},
              {"velmora.registry.GetLabelsRequest",
               {
                   {1, "namespace", kOptional, kNamespace, "SYSTEM"},
                   {2, "filter_entity_type", kOptional, kEntityType, "VOLUME"},
                   {3, "filter_entity_id", kOptional, "string", ""},
                   {4, "label_name", kOptional, "string", ""},
               },
               kOrdered},
              {"velmora.registry.GetLabelsResponse", {{1, "label", kRepeated, kLabel}}},
              {"velmora.registry.SetLabelsRequest", {{1, "label", kRepeated, kLabel}}},
              {"velmora.registry.SetLabelsResponse"},
              {"velmora.registry.DeleteLabelsRequest", {{1, "label", kRepeated, kLabel}}},
              {"velmora.registry.DeleteLabelsResponse"},
              {"velmora.registry.StreamLabelEventsRequest",
               {{1, "stream_id", kOptional, "string", ""}}},
              {"velmora.registry.StreamLabelEventsResponse", {{1, "label", kRepeated, kLabel}}},
          },
      .enums =
          {
              {kNamespace, {{"SYSTEM", 1}}, kDeclared},
              {kEntityType,
               {{"VOLUME", 1}, {"TENANT", 2}, {"SERVICE", 3}, {"DEVICE", 4}},
               kDeclared},
          },
      // deleteLabels (4) is declared before streamLabelEvents (3).
      .services = {{"velmora.registry.LabelService",
                    71001,
                    {
                        {"getLabels", "velmora.registry.GetLabelsRequest",
                         "velmora.registry.GetLabelsResponse", 1},
                        {"setLabels", "velmora.registry.SetLabelsRequest",
                         "velmora.registry.SetLabelsResponse", 2},
                        {"deleteLabels", "velmora.registry.DeleteLabelsRequest",
                         "velmora.registry.DeleteLabelsResponse", 4},
                        {"streamLabelEvents", "velmora.registry.StreamLabelEventsRequest",
                         "velmora.registry.StreamLabelEventsResponse", 3},
                    },
                    kMethodsInDeclaredOrder}},
      .marks = kImplicitDefaults | kTypesInDeclaredOrder,
      .java_package = "com.velmora.proto",
  };
}

// Passes only if the check returns an empty container. Otherwise gMock prints the returned
// elements in the failure message.
TEST(LabelSchemaFacts, MatchTheSchema) { EXPECT_THAT(CheckSchemaFacts(LabelFacts()), IsEmpty()); }

}  // namespace
}  // namespace velmora::schema_facts::label_facts
