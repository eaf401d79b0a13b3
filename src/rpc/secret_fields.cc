/*
 * Finds secret fields by reflection and overwrites their bytes in place before the message lets go
 * of them. WipeSecrets walks the set fields, descends into submessages and asks IsSecretField
 * about each string; AssignWipingSecrets runs that walk on the target before copying over it.
 */
#include "rpc/secret_fields.h"

#include <string.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "pbrpc/PBRPC.pb.h"

namespace velmora::rpc {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The bytes of a string the message owns: the reference protobuf returns
// for a non-Cord field is the field's own string, never `scratch`.
void Zero(const std::string& value, const std::string& scratch) {
  // A value that landed in scratch would be a copy, and zeroing it would not touch the message.
  if (&value == &scratch || value.empty()) return;
  explicit_bzero(const_cast<char*>(value.data()), value.size());
}

}  // namespace

bool IsSecretField(const FieldDescriptor* field) {
  if (field == nullptr) return false;
  if (field->containing_type()->full_name() == "google.protobuf.Any" && field->name() == "value") {
    return true;
  }
  // An unknown or extension field without options reads the default: false.
  return field->options().GetExtension(pbrpc::is_secret);
}

void WipeSecrets(Message* message) {
  const Reflection* reflection = message->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set, so MutableMessage below never creates a submessage that was
  // absent.
  reflection->ListFields(*message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->is_map()) continue;
    // A mark on the message field itself is not consulted; the marks of the fields inside it
    // decide, so its unmarked fields survive.
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        const int count = reflection->FieldSize(*message, field);
        for (int i = 0; i < count; ++i) WipeSecrets(reflection->MutableRepeatedMessage(message, field, i));
      } else {
        WipeSecrets(reflection->MutableMessage(message, field));
      }
      continue;
    }
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING || !IsSecretField(field)) continue;
    std::string scratch;
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(*message, field);
      for (int i = 0; i < count; ++i) Zero(reflection->GetRepeatedStringReference(*message, field, i, &scratch), scratch);
    } else {
      Zero(reflection->GetStringReference(*message, field, &scratch), scratch);
    }
    // Has to follow the zeroing: a cleared string has size 0, and Zero would then skip it.
    reflection->ClearField(message, field);
  }
}

void AssignWipingSecrets(Message* target, const Message& source) {
  // Wiping first would destroy the source's secrets before they could be copied.
  if (target == &source) return;
  WipeSecrets(target);
  target->CopyFrom(source);
}

}  // namespace velmora::rpc
