/*
 * Proves that the schema checker accepts a table that matches its schema and names the right
 * element when one fact is off. A sample schema in text form is parsed and built into a pool owned
 * by the fixture, and SampleFacts returns the table that describes it exactly. Tests take a fresh
 * copy of that table, change it and pass it to the fixture's Check, which runs the checker against
 * the fixture's pool. The schema itself is never altered, so in a reported difference the "is"
 * side comes from the schema and the "expected" side from the edited table.
 */
#include "interface/schema_facts.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>

namespace velmora::schema_facts {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A small schema that uses every kind of fact: required, repeated and enum
// fields, an explicit default, secret and deprecated marks, reserved numbers
// and names, nested messages and enums (one with reserved numbers), two
// top-level messages, the arena option, and a service with data flags and
// ordered procedures.  It is built into its own pool on top of the generated
// one, so its options resolve against the real option extensions.
constexpr char kSampleSchema[] = R"pb(
  name: "factstest/sample.proto"
  package: "velmora.factstest"
  dependency: "pbrpc/PBRPC.proto"
  dependency: "google/protobuf/descriptor.proto"
  options { java_package: "com.example.factstest" cc_enable_arenas: true }
  message_type {
    name: "Sample"
    field { name: "id" number: 1 label: LABEL_REQUIRED type: TYPE_FIXED32 }
    field {
      name: "password"
      number: 2
      label: LABEL_OPTIONAL
      type: TYPE_STRING
      options {
        [velmora.pbrpc.is_secret]: true
      }
    }
    field { name: "values" number: 3 label: LABEL_REPEATED type: TYPE_SINT64 }
    field {
      name: "kind"
      number: 4
      label: LABEL_OPTIONAL
      type: TYPE_ENUM
      type_name: ".velmora.factstest.Sample.Kind"
      default_value: "SECOND"
    }
    field {
      name: "old"
      number: 5
      label: LABEL_OPTIONAL
      type: TYPE_STRING
      options { deprecated: true }
    }
    field {
      name: "inner"
      number: 9
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".velmora.factstest.Sample.Inner"
    }
    nested_type {
      name: "Inner"
      field { name: "data" number: 1 label: LABEL_OPTIONAL type: TYPE_BYTES }
    }
    enum_type {
      name: "Kind"
      value { name: "FIRST" number: 0 }
      value { name: "SECOND" number: 2 }
    }
    enum_type {
      name: "Mode"
      value { name: "ON" number: 1 }
      reserved_range { start: 3 end: 4 }
    }
    reserved_range { start: 6 end: 9 }
    reserved_name: "gone"
  }
  message_type {
    name: "Other"
    field { name: "count" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
  }
  extension {
    name: "flag"
    number: 60001
    label: LABEL_OPTIONAL
    type: TYPE_BOOL
    extendee: ".google.protobuf.FieldOptions"
  }
  service {
    name: "SampleService"
    options {
      [velmora.pbrpc.interface_id]: 7
    }
    method {
      name: "read"
      input_type: ".velmora.factstest.Sample"
      output_type: ".velmora.factstest.Sample.Inner"
      options {
        [velmora.pbrpc.proc_id]: 1
        [velmora.pbrpc.data_out]: true
      }
    }
    method {
      name: "write"
      input_type: ".velmora.factstest.Sample"
      output_type: ".velmora.factstest.Sample"
      options {
        [velmora.pbrpc.proc_id]: 2
        [velmora.pbrpc.data_in]: true
      }
    }
  }
)pb";

// The table that matches kSampleSchema exactly, so the two must be edited together. Tests reach
// into it by position: messages are Sample, Inner, Other; enums are Kind, Mode; and a field index
// is its place in the list, not its number, so index 5 of Sample is "inner" with number 9.
// Inserting an entry in the middle shifts those indexes. The views point at literals, so the
// returned copy stays valid for as long as a test keeps it.
FileFacts SampleFacts() {
  // Reserved ranges here are inclusive, but a message descriptor stores an exclusive end: the
  // schema's start 6, end 9 is {6, 8} here. An enum descriptor stores an inclusive end, so Mode's
  // start 3, end 4 stays {3, 4}. The java_package is left out, which accepts the schema's
  // non-empty name, and "values" and "inner" give no default because defaults of repeated and
  // message fields are not compared.
  return {
      .name = "factstest/sample.proto",
      .package = "velmora.factstest",
      .imports = {"pbrpc/PBRPC.proto", "google/protobuf/descriptor.proto"},
      .messages =
          {
              {"velmora.factstest.Sample",
               {
                   {1, "id", kRequired, "fixed32", "0"},
                   {2, "password", kOptional, "string", "", kSecret},
                   {3, "values", kRepeated, "sint64"},
                   {4, "kind", kOptional, "velmora.factstest.Sample.Kind", "SECOND",
                    kExplicitDefault},
                   {5, "old", kOptional, "string", "", kDeprecated},
                   {9, "inner", kOptional, "velmora.factstest.Sample.Inner"},
               },
               kFieldsInDeclaredOrder,
               {{6, 8}},
               {"gone"}},
              {"velmora.factstest.Sample.Inner", {{1, "data", kOptional, "bytes", ""}}},
              {"velmora.factstest.Other", {{1, "count", kOptional, "int32", "0"}}},
          },
      .enums = {{"velmora.factstest.Sample.Kind", {{"FIRST", 0}, {"SECOND", 2}}, kDeclared},
                {"velmora.factstest.Sample.Mode", {{"ON", 1}}, kFirstFixed, {{3, 4}}}},
      .services = {{"velmora.factstest.SampleService",
                    7,
                    {{"read", "velmora.factstest.Sample", "velmora.factstest.Sample.Inner", 1,
                      kDataOut},
                     {"write", "velmora.factstest.Sample", "velmora.factstest.Sample", 2, kDataIn}},
                    kMethodsInDeclaredOrder}},
      .extensions = {{"google.protobuf.FieldOptions", {60001, "flag", kOptional, "bool", "false"}}},
      .marks = kImplicitDefaults | kArenasEnabled | kImportsInDeclaredOrder | kTypesInDeclaredOrder,
  };
}

// Googletest creates a new fixture object for each test, so every test builds the sample file into
// an empty pool of its own and no name clashes with an earlier build.
class SchemaFactsTest : public ::testing::Test {
 protected:
  // The assertions are fatal, and googletest skips the test body after a fatal failure in SetUp,
  // so no test goes on to check facts against a pool that lacks the sample file.
  void SetUp() override {
    google::protobuf::FileDescriptorProto proto;
    // The bracketed option names are resolved while parsing, through the extensions registered in
    // the generated pool. The program must therefore link the generated code of pbrpc/PBRPC.proto,
    // or the parse fails here.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kSampleSchema, &proto));
    // BuildFile returns null when the file is invalid, for example when an import or a type name
    // can't be resolved. The two imports are found through the pool's underlay, since they are
    // never built into this pool.
    ASSERT_NE(pool_.BuildFile(proto), nullptr);
  }

  // The pool has to be passed explicitly: with the default nullptr the checker would search the
  // generated pool, where the sample file is not registered.
  std::vector<std::string> Check(const FileFacts& facts) { return CheckSchemaFacts(facts, &pool_); }

  // The generated pool serves as underlay: lookups that fail here continue there, while newly
  // built files stay in this pool. An underlay must outlive the pool on top of it, which holds
  // because the generated pool lasts as long as the program.
  google::protobuf::DescriptorPool pool_{google::protobuf::DescriptorPool::generated_pool()};
};

// This is also the baseline for the wrong-fact cases: because the unchanged table yields no line
// at all, whatever a case finds in its result was caused by its own edit.
TEST_F(SchemaFactsTest, MatchingFactsGiveNoDifference) {
  EXPECT_THAT(Check(SampleFacts()), IsEmpty());
}

// A table that leaves an enum's values or a type's place open accepts any
// of them, and still checks the rest.
TEST_F(SchemaFactsTest, OpenValuesAndPlacesAreNotChecked) {
  FileFacts facts = SampleFacts();
  // The order alone switches off the comparison of values. The list is cleared as well, to show
  // that an empty one is not read as an enum without values.
  facts.enums[0].order = kValuesOpen;
  facts.enums[0].values.clear();
  // Mode and Other are marked before the swaps below, while their indexes are still those of
  // SampleFacts. With both left out of the order check, the sequences that remain are just Kind
  // within Sample and Sample at file level, and these hold wherever the open types stand.
  facts.enums[1].marks |= kPlaceOpen;
  facts.messages[2].marks |= kPlaceOpen;
  std::swap(facts.messages[0], facts.messages[2]);  // Other first: its place is open
  std::swap(facts.enums[0], facts.enums[1]);        // Mode first: its place is open
  EXPECT_THAT(Check(facts), IsEmpty());

  // After the swaps, index 1 is Kind and messages[2] is Sample. The list now lacks FIRST, which
  // would be a difference under either of the other two orders.
  facts.enums[1].values = {{"SECOND", 2}};  // an open enum's values are never reported
  // Field index 3 is "kind", whose default in the schema is SECOND, so this value is deliberately
  // wrong and passes only through the mark added next.
  facts.messages[2].fields[3].default_value = "FIRST";
  // The mark is or'ed in so that kExplicitDefault stays set: the value of the default is open, but
  // the schema must still write one out.
  facts.messages[2].fields[3].marks |= kDefaultOpen;  // nor is an open default
  EXPECT_THAT(Check(facts), IsEmpty());
}

TEST_F(SchemaFactsTest, AFileOutsideThePoolIsOneDifference) {
  FileFacts facts = SampleFacts();
  facts.name = "factstest/absent.proto";
  // ElementsAre demands exactly one line. The messages, enums and services of the table must not
  // be reported as missing too, which would bury the actual cause.
  EXPECT_THAT(Check(facts),
              ElementsAre(HasSubstr("factstest/absent.proto: not in the descriptor pool")));
}

// Each wrong fact must be reported, and with the element it concerns.
TEST_F(SchemaFactsTest, EveryWrongFactIsReported) {
  using Mutation = std::function<void(FileFacts&)>;
  // One edit of the table and the text it has to produce.
  struct Case {
    const char* what;
    Mutation mutate;
    // A substring of one result line, so a case may give just the start of a long message. Further
    // lines are tolerated: clearing the enums drops both Kind and Mode, but the case asks only for
    // Kind's line.
    const char* expected;
  };
  // The reference return type is essential: a deduced one would return a copy, and edits would
  // never reach the table. The cases capture this lambda by reference, which is valid because they
  // live in the same scope.
  auto field = [](FileFacts& facts, size_t index) -> FieldFact& {
    return facts.messages[0].fields[index];
  };
  // Import lists appear in two forms. When the sets differ they are printed sorted, so
  // google/protobuf/descriptor.proto comes first although the schema declares it second; when only
  // the order differs they are printed as declared. The message order case swaps indexes 0 and 2
  // because Inner, at 1, belongs to another scope and has no place in the file-level sequence.
  const Case cases[] = {
      {"package", [](FileFacts& f) { f.package = "velmora.other"; },
       "factstest/sample.proto: package is velmora.factstest, expected velmora.other"},
      {"import", [](FileFacts& f) { f.imports.pop_back(); },
       "factstest/sample.proto: imports [google/protobuf/descriptor.proto, pbrpc/PBRPC.proto], "
       "expected "
       "[pbrpc/PBRPC.proto]"},
      {"java package", [](FileFacts& f) { f.java_package = "com.other"; },
       "option java_package is com.example.factstest, expected com.other"},
      {"import order", [](FileFacts& f) { std::swap(f.imports[0], f.imports[1]); },
       "factstest/sample.proto: imports are declared in the order [pbrpc/PBRPC.proto, "
       "google/protobuf/descriptor.proto], expected [google/protobuf/descriptor.proto, "
       "pbrpc/PBRPC.proto]"},
      {"arena option", [](FileFacts& f) { f.marks &= ~kArenasEnabled; },
       "factstest/sample.proto: carries option cc_enable_arenas = true, which the facts do not "
       "name"},
      {"message order", [](FileFacts& f) { std::swap(f.messages[0], f.messages[2]); },
       "factstest/sample.proto: messages are declared in the order [Sample, Other], expected "
       "[Other, Sample]"},
      {"enum order", [](FileFacts& f) { std::swap(f.enums[0], f.enums[1]); },
       "velmora.factstest.Sample: enums are declared in the order [Kind, Mode], expected "
       "[Mode, Kind]"},
      {"number", [&](FileFacts& f) { field(f, 0).number = 10; },
       "velmora.factstest.Sample.id: number is 1, expected 10"},
      {"label", [&](FileFacts& f) { field(f, 0).label = kOptional; },
       "velmora.factstest.Sample.id: label is required, expected optional"},
      {"fixed vs unsigned", [&](FileFacts& f) { field(f, 0).type = "uint32"; },
       "velmora.factstest.Sample.id: type is fixed32, expected uint32"},
      {"sint vs int", [&](FileFacts& f) { field(f, 2).type = "int64"; },
       "velmora.factstest.Sample.values: type is sint64, expected int64"},
      {"bytes vs string", [](FileFacts& f) { f.messages[1].fields[0].type = "string"; },
       "velmora.factstest.Sample.Inner.data: type is bytes, expected string"},
      {"message type", [&](FileFacts& f) { field(f, 5).type = "velmora.factstest.Sample"; },
       "velmora.factstest.Sample.inner: type is velmora.factstest.Sample.Inner, expected "
       "velmora.factstest.Sample"},
      {"enum default", [&](FileFacts& f) { field(f, 3).default_value = "FIRST"; },
       "velmora.factstest.Sample.kind: default is \"SECOND\", expected \"FIRST\""},
      {"explicit default", [&](FileFacts& f) { field(f, 3).marks = 0; },
       "velmora.factstest.Sample.kind: writes out a default"},
      {"implicit default", [&](FileFacts& f) { field(f, 1).marks |= kExplicitDefault; },
       "velmora.factstest.Sample.password: does not write out its default"},
      {"secret dropped", [&](FileFacts& f) { field(f, 1).marks = 0; },
       "velmora.factstest.Sample.password: carries option velmora.pbrpc.is_secret = true"},
      {"secret added", [&](FileFacts& f) { field(f, 4).marks |= kSecret; },
       "velmora.factstest.Sample.old: lacks option velmora.pbrpc.is_secret"},
      {"deprecated dropped", [&](FileFacts& f) { field(f, 4).marks = 0; },
       "velmora.factstest.Sample.old: carries option deprecated = true"},
      {"packed added", [&](FileFacts& f) { field(f, 2).marks |= kPacked; },
       "velmora.factstest.Sample.values: is not packed"},
      {"field left out", [](FileFacts& f) { f.messages[0].fields.pop_back(); },
       "velmora.factstest.Sample.inner: field 9 is in the schema but not in the facts"},
      {"field too many",
       [](FileFacts& f) {
         // The lookup goes by full name, so the field is reported as missing under its own name.
         // Number 8 lies in the range that Sample reserves, so no field of the schema can hold it.
         f.messages[0].fields.push_back({8, "extra", kOptional, "int32", "0"});
       },
       "velmora.factstest.Sample.extra: missing from the schema"},
      {"declared order", [&](FileFacts& f) { std::swap(field(f, 0), field(f, 1)); },
       "velmora.factstest.Sample: fields are declared in the order"},
      {"reserved numbers",
       [](FileFacts& f) {
         // Ends one number early, which pins down the conversion of the exclusive end: the
         // schema's 9 must be printed as 8.
         f.messages[0].reserved_numbers = {{6, 7}};
       },
       "velmora.factstest.Sample: reserves numbers [6 to 8], expected [6 to 7]"},
      {"reserved names", [](FileFacts& f) { f.messages[0].reserved_names.clear(); },
       "velmora.factstest.Sample: reserves names [gone], expected []"},
      {"nested message left out", [](FileFacts& f) { f.messages.erase(f.messages.begin() + 1); },
       "velmora.factstest.Sample.Inner: message in the schema but not in the facts"},
      {"enum value number", [](FileFacts& f) { f.enums[0].values[1].number = 1; },
       "velmora.factstest.Sample.Kind: value 2 is SECOND = 2, expected SECOND = 1"},
      {"enum value order",
       [](FileFacts& f) { std::swap(f.enums[0].values[0], f.enums[0].values[1]); },
       "velmora.factstest.Sample.Kind: value 1 is FIRST = 0, expected SECOND = 2"},
      {"enum value left out", [](FileFacts& f) { f.enums[0].values.pop_back(); },
       "velmora.factstest.Sample.Kind: values are [FIRST = 0, SECOND = 2], expected [FIRST = 0]"},
      {"enum value number, any order",
       [](FileFacts& f) {
         // Kind is kDeclared in the sample table, where values are compared by position and
         // reported as "value 2 is ...". Switching the order exercises the other path, which
         // matches values without regard to position.
         f.enums[0].order = kFirstFixed;
         // Changes the second value and leaves FIRST alone, so the check of the first declared
         // value still passes.
         f.enums[0].values[1].number = 3;
       },
       "velmora.factstest.Sample.Kind: lacks value SECOND = 3"},
      {"enum value left out, any order",
       [](FileFacts& f) {
         f.enums[0].order = kFirstFixed;
         f.enums[0].values.pop_back();
       },
       "velmora.factstest.Sample.Kind: has value SECOND = 2, which the facts do not name"},
      {"first enum value",
       [](FileFacts& f) {
         f.enums[0].order = kFirstFixed;
         // Both values still exist with their right numbers, so the sole disagreement is which one
         // comes first. That matters because the first value is the implicit default of a field of
         // this enum.
         std::swap(f.enums[0].values[0], f.enums[0].values[1]);
       },
       "velmora.factstest.Sample.Kind: first declared value is FIRST = 0, expected SECOND = 2"},
      {"enum reserved numbers",
       [](FileFacts& f) {
         // Also covers the printed form of a range with a single number, which is [3] and not [3
         // to 3].
         f.enums[1].reserved_numbers = {{3, 3}};
       },
       "velmora.factstest.Sample.Mode: reserves numbers [3 to 4], expected [3]"},
      {"enum reserved numbers left out", [](FileFacts& f) { f.enums[1].reserved_numbers.clear(); },
       "velmora.factstest.Sample.Mode: reserves numbers [3 to 4], expected []"},
      {"values of an open enum are not checked, its name is",
       [](FileFacts& f) {
         // Open values do not excuse the enum from existing: the renamed entry must still be
         // looked up and reported.
         f.enums[0].order = kValuesOpen;
         f.enums[0].values.clear();
         f.enums[0].full_name = "velmora.factstest.Sample.Kinds";
       },
       "velmora.factstest.Sample.Kinds: enum missing from the schema file"},
      {"enum left out", [](FileFacts& f) { f.enums.clear(); },
       "velmora.factstest.Sample.Kind: enum in the schema but not in the facts"},
      {"interface id", [](FileFacts& f) { f.services[0].interface_id = 8; },
       "velmora.factstest.SampleService: option velmora.pbrpc.interface_id is 7, expected 8"},
      {"proc id", [](FileFacts& f) { f.services[0].methods[1].proc_id = 1; },
       "velmora.factstest.SampleService.write: option velmora.pbrpc.proc_id is 2, expected 1"},
      {"data flag dropped", [](FileFacts& f) { f.services[0].methods[0].marks = 0; },
       "velmora.factstest.SampleService.read: carries option velmora.pbrpc.data_out = true"},
      {"fifo added", [](FileFacts& f) { f.services[0].methods[0].marks |= kFifo; },
       "velmora.factstest.SampleService.read: lacks option velmora.pbrpc.fifo = true"},
      {"request type",
       [](FileFacts& f) { f.services[0].methods[0].input_type = "velmora.factstest.Sample.Inner"; },
       "velmora.factstest.SampleService.read: takes velmora.factstest.Sample, expected"},
      {"procedure left out", [](FileFacts& f) { f.services[0].methods.pop_back(); },
       "velmora.factstest.SampleService.write: in the schema but not in the facts"},
      {"procedure order",
       [](FileFacts& f) { std::swap(f.services[0].methods[0], f.services[0].methods[1]); },
       "velmora.factstest.SampleService: procedures are declared in the order [read, write], "
       "expected [write, read]"},
      {"service left out", [](FileFacts& f) { f.services.clear(); },
       "velmora.factstest.SampleService: service in the schema but not in the facts"},
      {"extension too many",
       [](FileFacts& f) {
         // The extensions are compared as a list of short names in declaration order, so the
         // surplus entry shows up as a longer expected list under the file's name.
         f.extensions.push_back(
             {"google.protobuf.FieldOptions", {60002, "x", kOptional, "bool", "false"}});
       },
       "factstest/sample.proto: declares the extensions [flag], expected [flag, x]"},
      {"extendee", [](FileFacts& f) { f.extensions[0].extendee = "google.protobuf.MethodOptions"; },
       "velmora.factstest.flag: extends google.protobuf.FieldOptions, expected "
       "google.protobuf.MethodOptions"},
      {"extension number", [](FileFacts& f) { f.extensions[0].field.number = 60007; },
       "velmora.factstest.flag: number is 60001, expected 60007"},
  };
  for (const Case& c : cases) {
    // A new table for each case keeps the edits from piling up, so the cases are independent of
    // their order.
    FileFacts facts = SampleFacts();
    c.mutate(facts);
    // A non-fatal expectation, so one failing case does not hide the ones after it; the case's
    // label is appended to tell which one failed.
    EXPECT_THAT(Check(facts), Contains(HasSubstr(c.expected))) << c.what;
  }
}

}  // namespace
}  // namespace velmora::schema_facts
