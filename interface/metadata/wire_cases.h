#pragma once

// Tables of wire cases for the schema tests of this folder: messages built
// by hand and the exact bytes they must serialise to, and bytes read into a
// message with what must hold afterwards and the bytes it must write back.
// Test-only; expected bytes are always literals.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/wire_bytes.h"

namespace velmora::schema_tests {

inline std::string Serialized(const google::protobuf::Message& message) {
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes)) << message.GetDescriptor()->full_name();
  return bytes;
}

// The bytes a message writes, also when it lacks required fields (which
// Serialized refuses).
inline std::string WireBytes(const google::protobuf::Message& message) {
  std::string bytes;
  EXPECT_TRUE(message.SerializePartialToString(&bytes)) << message.GetDescriptor()->full_name();
  return bytes;
}

// The generated type of a message read through a table row.
template <typename T>
const T& As(const google::protobuf::Message& message) {
  EXPECT_EQ(message.GetDescriptor(), T::descriptor());
  return static_cast<const T&>(message);
}

// A message built by `build`, serialised, must be exactly `wire`.
struct BuildCase {
  const char* what;
  std::string (*build)();
  std::string wire;
};

inline void ExpectBuilt(std::span<const BuildCase> cases) {
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testing_support::Hex(c.build()), testing_support::Hex(c.wire));
  }
}

// `input` parses into a new message of the prototype's type, `check` (when
// given) holds on the result, and the message and a copy of it both write
// exactly `written`.
struct ReadCase {
  const char* what;
  const google::protobuf::Message& prototype;
  std::string input;
  void (*check)(const google::protobuf::Message&);
  std::string written;
};

inline void ExpectRead(std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.prototype.GetDescriptor()->full_name() +
                 " from " + testing_support::Hex(c.input));
    std::unique_ptr<google::protobuf::Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.input));
    if (c.check != nullptr) c.check(*message);
    EXPECT_EQ(testing_support::Hex(Serialized(*message)), testing_support::Hex(c.written));
    std::unique_ptr<google::protobuf::Message> copy(c.prototype.New());
    copy->CopyFrom(*message);
    EXPECT_EQ(testing_support::Hex(Serialized(*copy)), testing_support::Hex(c.written));
  }
}

// Malformed input: the parse fails.
struct RefusedCase {
  const char* what;
  const google::protobuf::Message& prototype;
  std::string input;
};

inline void ExpectRefused(std::span<const RefusedCase> cases) {
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.prototype.GetDescriptor()->full_name());
    std::unique_ptr<google::protobuf::Message> message(c.prototype.New());
    EXPECT_FALSE(message->ParseFromString(c.input));
  }
}

// An enum field as a table names it: unset it reads `value`, the enum's
// explicit default or first listed value, and so it reads again after Clear.
struct EnumDefaultCase {
  const google::protobuf::Message& prototype;
  const char* field;
  const char* value;
  int number;
};

inline void ExpectEnumDefaults(std::span<const EnumDefaultCase> cases) {
  for (const EnumDefaultCase& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->full_name() + "." + c.field);
    std::unique_ptr<google::protobuf::Message> message(c.prototype.New());
    const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    EXPECT_FALSE(reflection->HasField(*message, field));
    EXPECT_EQ(reflection->GetEnum(*message, field)->name(), c.value);
    EXPECT_EQ(reflection->GetEnumValue(*message, field), c.number);

    // Set to each value in turn, then cleared.
    const auto* type = field->enum_type();
    for (int i = 0; i < type->value_count(); ++i) {
      reflection->SetEnum(message.get(), field, type->value(i));
      EXPECT_TRUE(reflection->HasField(*message, field));
      EXPECT_EQ(reflection->GetEnumValue(*message, field), type->value(i)->number());
    }
    message->Clear();
    EXPECT_FALSE(reflection->HasField(*message, field));
    EXPECT_EQ(reflection->GetEnumValue(*message, field), c.number);
    EXPECT_EQ(Serialized(*message), "");
  }
}

// A number the field's enum does not define: the field stays unset and reads
// its default, and the number is kept as a varint under the field's number,
// written back after the known fields as `written` shows.
struct UndefinedEnumCase {
  const google::protobuf::Message& prototype;
  const char* field;
  std::string input;
  std::string written;
};

inline void ExpectUndefinedEnumsKept(std::span<const UndefinedEnumCase> cases) {
  for (const UndefinedEnumCase& c : cases) {
    SCOPED_TRACE(c.prototype.GetDescriptor()->full_name() + "." + c.field + " from " +
                 testing_support::Hex(c.input));
    std::unique_ptr<google::protobuf::Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.input));
    const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    const auto* reflection = message->GetReflection();
    EXPECT_FALSE(reflection->HasField(*message, field));
    EXPECT_EQ(reflection->GetEnumValue(*message, field), field->default_value_enum()->number());
    const auto& unknown = reflection->GetUnknownFields(*message);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), field->number());
    EXPECT_EQ(testing_support::Hex(Serialized(*message)), testing_support::Hex(c.written));
  }
}

// protobuf checks UTF-8 in debug builds only, and there complains once
// reading and once writing a string field that is not UTF-8.
#ifdef NDEBUG
inline constexpr int kUtf8Complaints = 0;
#else
inline constexpr int kUtf8Complaints = 2;
#endif

// A string field that is not UTF-8 in `wire`: the parse succeeds, the bytes
// are written back unchanged, and `complaints` errors name the field (0 for
// bytes fields, which are not looked at).
struct NotUtf8Case {
  const google::protobuf::Message& prototype;
  const char* field;
  std::string wire;
  int complaints;
};

inline void ExpectNotUtf8Carried(std::span<const NotUtf8Case> cases) {
  for (const NotUtf8Case& c : cases) {
    const std::string name = c.prototype.GetDescriptor()->full_name() + "." + c.field;
    SCOPED_TRACE(name);
    ScopedLogCapture capture;
    std::unique_ptr<google::protobuf::Message> message(c.prototype.New());
    ASSERT_TRUE(message->ParseFromString(c.wire));
    EXPECT_EQ(testing_support::Hex(Serialized(*message)), testing_support::Hex(c.wire));
    EXPECT_EQ(capture.Count("'" + name + "' contains invalid UTF-8"), c.complaints);
    EXPECT_EQ(capture.Count("invalid UTF-8"), c.complaints);
  }
}

inline void AddWithNested(const google::protobuf::Descriptor* message,
                          std::vector<const google::protobuf::Descriptor*>* out) {
  out->push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) {
    AddWithNested(message->nested_type(i), out);
  }
}

// Every message type `file` declares, nested ones too, each followed by the
// types nested in it.
inline std::vector<const google::protobuf::Descriptor*> MessagesOf(
    const google::protobuf::FileDescriptor* file) {
  std::vector<const google::protobuf::Descriptor*> messages;
  for (int i = 0; i < file->message_type_count(); ++i) {
    AddWithNested(file->message_type(i), &messages);
  }
  return messages;
}

// The number of enum types `file` declares, nested ones too.
inline int EnumCount(const google::protobuf::FileDescriptor* file) {
  int enums = file->enum_type_count();
  for (const google::protobuf::Descriptor* message : MessagesOf(file)) {
    enums += message->enum_type_count();
  }
  return enums;
}

}  // namespace velmora::schema_tests
