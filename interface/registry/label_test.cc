// Labels: enums without a value 0, undeclared enum values kept and written
// back, the records' wire form and the field-less responses.

#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "interface/metadata/wire_cases.h"
#include "registry/LABEL.pb.h"
#include "rpc/message_printer.h"
#include "tests/support/wire_bytes.h"

namespace velmora::registry {
namespace {

using google::protobuf::Message;
using schema_tests::Serialized;
using testing_support::Bytes;
using testing_support::Hex;

// Neither enum declares a 0, so an unset field reads its default, number 1. The getter alone
// cannot tell an unset field from one set to SYSTEM or VOLUME; presence and the serialized bytes
// can, so both are checked.
TEST(LabelSchemaTest, UnsetEnumsReadValueOneAndAreNotWritten) {
  Label label;
  EXPECT_FALSE(label.has_namespace_());
  EXPECT_FALSE(label.has_entity_type());
  EXPECT_EQ(label.namespace_(), Label::SYSTEM);
  EXPECT_EQ(label.entity_type(), Label::VOLUME);
  EXPECT_EQ(static_cast<int>(label.entity_type()), 1);
  EXPECT_EQ(Serialized(label), "");

  // The same holds for the filter: left unset it reads VOLUME, so code that applies it must test
  // presence to tell "no filter" from "volumes".
  GetLabelsRequest request;
  EXPECT_EQ(request.namespace_(), Label::SYSTEM);
  EXPECT_EQ(request.filter_entity_type(), Label::VOLUME);
  EXPECT_EQ(Serialized(request), "");

  // Set explicitly to the value an unset field reads: present, and written.
  label.set_namespace_(Label::SYSTEM);
  label.set_entity_type(Label::VOLUME);
  // A tag is the field number times 8 plus the wire type, so 0x08 is field 1 and 0x10 is field 2,
  // both varints, each followed by the value 1.
  EXPECT_EQ(Hex(Serialized(label)), Hex(Bytes({0x08, 0x01, 0x10, 0x01})));

  // Clear forgets presence and empties the strings.
  label.set_entity_type(Label::DEVICE);
  label.set_entity_id("e");
  label.set_name("n");
  label.set_value("v");
  label.Clear();
  EXPECT_FALSE(label.has_namespace_() || label.has_entity_type() || label.has_entity_id() ||
               label.has_name() || label.has_value());
  EXPECT_EQ(label.namespace_(), Label::SYSTEM);
  EXPECT_EQ(label.entity_type(), Label::VOLUME);
  EXPECT_EQ(label.entity_id(), "");
  EXPECT_EQ(Serialized(label), "");
}

TEST(LabelSchemaTest, EnumValidity) {
  // The range runs past both ends of the enums: -1 and 0 lie below the first value, 5 and 6 above
  // the last entity type.
  for (int number = -1; number <= 6; ++number) {
    SCOPED_TRACE(number);
    EXPECT_EQ(Label::Namespace_IsValid(number), number == 1);
    EXPECT_EQ(Label::EntityType_IsValid(number), number >= 1 && number <= 4);
  }
}

TEST(LabelSchemaTest, LabelsWire) {
  Label label;
  label.set_namespace_(Label::SYSTEM);
  label.set_entity_type(Label::TENANT);
  label.set_entity_id("t1");
  label.set_name("k");
  label.set_value("v");
  // Strings use wire type 2, a length before the bytes: 0x1A is 3 * 8 + 2, then length 2 and "t1".
  // Name and value follow as fields 4 and 5, giving 14 bytes in total.
  const std::string label_wire = Bytes(
      {0x08, 0x01, 0x10, 0x02, 0x1A, 0x02, 't', '1', 0x22, 0x01, 'k', 0x2A, 0x01, 'v'});
  EXPECT_EQ(Hex(Serialized(label)), Hex(label_wire));

  SetLabelsRequest set;
  *set.add_label() = label;
  set.add_label()->set_entity_type(Label::SERVICE);
  // Each label is its own record under tag 0x0A. The first has length 0x0E, the 14 bytes of
  // label_wire; the second has length 2, since only its entity type was set.
  EXPECT_EQ(Hex(Serialized(set)),
            Hex(Bytes({0x0A, 0x0E, 0x08, 0x01, 0x10, 0x02, 0x1A, 0x02, 't', '1', 0x22, 0x01, 'k',
                       0x2A, 0x01, 'v', 0x0A, 0x02, 0x10, 0x03})));

  GetLabelsRequest get;
  get.set_label_name("n");
  get.set_filter_entity_id("d");
  get.set_filter_entity_type(Label::DEVICE);
  // The setters ran in the order 4, 3, 2, yet the bytes go out as 2, 3, 4. The unset namespace
  // leaves no 0x08 tag.
  EXPECT_EQ(Hex(Serialized(get)), Hex(Bytes({0x10, 0x04, 0x1A, 0x01, 'd', 0x22, 0x01, 'n'})));

  StreamLabelEventsRequest stream;
  stream.set_stream_id("s");
  EXPECT_EQ(Hex(Serialized(stream)), Hex(Bytes({0x0A, 0x01, 's'})));

  // Any field order is read.
  Label read;
  // The input holds fields 5 down to 1. Writing the parsed label again restores number order, so
  // the result equals label_wire and not the input.
  ASSERT_TRUE(read.ParseFromString(
      Bytes({0x2A, 0x01, 'v', 0x22, 0x01, 'k', 0x1A, 0x02, 't', '1', 0x10, 0x02, 0x08, 0x01})));
  EXPECT_EQ(Hex(Serialized(read)), Hex(label_wire));
}

// A namespace other than 1 or an entity type outside 1 to 4 leaves the field
// unset; the number stays with the unknown fields and is written back after
// the known ones.
TEST(LabelSchemaTest, UndeclaredEnumValuesAreKeptAsUnknownFields) {
  struct Case {
    // A reference lets one table mix message types; default_instance() lives for the whole
    // program, so it cannot dangle.
    const Message& prototype;
    const char* field;
    std::string input;
    std::string output;
  };
  // A negative enum number is sign-extended to 64 bits before encoding. At 7 bits a byte that
  // takes ten bytes, the last holding just the top bit.
  const std::string minus_one = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // Where a row also has a known field, the bad value comes first in the input and last in the
  // output: 08 00 22 01 'n' becomes 22 01 'n' 08 00.
  const Case cases[] = {
      {Label::default_instance(), "namespace", Bytes({0x08, 0x00, 0x22, 0x01, 'n'}),
       Bytes({0x22, 0x01, 'n', 0x08, 0x00})},
      {Label::default_instance(), "namespace", Bytes({0x08, 0x02}), Bytes({0x08, 0x02})},
      {Label::default_instance(), "entity_type", Bytes({0x10, 0x05, 0x08, 0x01}),
       Bytes({0x08, 0x01, 0x10, 0x05})},
      {Label::default_instance(), "entity_type", Bytes({0x10, 0x00}), Bytes({0x10, 0x00})},
      {Label::default_instance(), "entity_type", Bytes({0x10}) + minus_one,
       Bytes({0x10}) + minus_one},
      {GetLabelsRequest::default_instance(), "namespace", Bytes({0x08, 0x03, 0x10, 0x04}),
       Bytes({0x10, 0x04, 0x08, 0x03})},
      {GetLabelsRequest::default_instance(), "filter_entity_type",
       Bytes({0x10, 0x07, 0x22, 0x01, 'l'}), Bytes({0x22, 0x01, 'l', 0x10, 0x07})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->name() + "." + c.field + " from " + Hex(c.input));
    std::unique_ptr<Message> message(c.prototype.New());
    // An undeclared enum number is not a parse error, so success here says nothing about whether
    // the field was taken.
    ASSERT_TRUE(message->ParseFromString(c.input));
    const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    EXPECT_FALSE(reflection->HasField(*message, field));
    // The getter falls back to the default 1 and does not expose the rejected number, which can be
    // found only among the unknown fields.
    EXPECT_EQ(reflection->GetEnumValue(*message, field), 1);
    // This must stop the test on failure, because field(0) below needs an entry to exist.
    ASSERT_EQ(reflection->GetUnknownFields(*message).field_count(), 1);
    EXPECT_EQ(reflection->GetUnknownFields(*message).field(0).number(), field->number());
    EXPECT_EQ(Hex(Serialized(*message)), Hex(c.output));
  }

  // Inside a repeated label only the bad value moves aside.
  GetLabelsResponse response;
  // The three labels carry entity types 3, 9 and 4. The second keeps its place in the list
  // although its only field is rejected, so the indexes of its neighbours do not shift.
  ASSERT_TRUE(response.ParseFromString(
      Bytes({0x0A, 0x02, 0x10, 0x03, 0x0A, 0x02, 0x10, 0x09, 0x0A, 0x02, 0x10, 0x04})));
  ASSERT_EQ(response.label_size(), 3);
  EXPECT_EQ(response.label(0).entity_type(), Label::SERVICE);
  EXPECT_FALSE(response.label(1).has_entity_type());
  EXPECT_EQ(response.label(1).GetReflection()->GetUnknownFields(response.label(1)).field_count(),
            1);
  EXPECT_EQ(response.label(2).entity_type(), Label::DEVICE);
}

// The field-less responses parse from nothing and keep what a newer peer adds.
TEST(LabelSchemaTest, FieldlessResponsesKeepAddedFields) {
  const Message* responses[] = {&SetLabelsResponse::default_instance(),
                                &DeleteLabelsResponse::default_instance()};
  // Field 1 is the varint 42 and field 2 the string "x". The responses declare neither, so both
  // are held as unknown fields and come back in the order they arrived.
  const std::string added = Bytes({0x08, 0x2A, 0x12, 0x01, 'x'});
  for (const Message* prototype : responses) {
    SCOPED_TRACE(prototype->GetDescriptor()->name());
    std::unique_ptr<Message> message(prototype->New());
    ASSERT_TRUE(message->ParseFromString(""));
    EXPECT_TRUE(message->IsInitialized());
    EXPECT_EQ(Serialized(*message), "");
    // Parsing clears the message first, so the same object can be used again after the empty
    // input.
    ASSERT_TRUE(message->ParseFromString(added));
    EXPECT_EQ(Hex(Serialized(*message)), Hex(added));
  }
}

TEST(LabelSchemaTest, PrintedByName) {
  Label label;
  label.set_namespace_(Label::SYSTEM);
  label.set_entity_type(Label::DEVICE);
  label.set_name("rack");
  // Fields appear in number order and unset ones are skipped, which is why no entity_id stands
  // between the entity type and the name.
  EXPECT_EQ(rpc::MessageTextOneLine(label), "namespace: SYSTEM entity_type: DEVICE name: \"rack\"");
}

}  // namespace
}  // namespace velmora::registry
