#include "rpc/secret_replace_printer.h"

#include <google/protobuf/descriptor.h>

#include "pbrpc/PBRPC.pb.h"

namespace velmora::rpc {

namespace {

bool IsSecret(const google::protobuf::FieldDescriptor* field) {
  if (field == nullptr) {
    return false;
  }
  // The printer reaches an Any's own fields only when it could not open the
  // value (a type it does not know, or a type URL of another prefix); the
  // packed bytes may then hold secrets that no mark can be read for.
  if (field->containing_type()->full_name() == "google.protobuf.Any" &&
      field->name() == "value") {
    return true;
  }
  // An unknown or extension field without options reads the default: false.
  return field->options().GetExtension(pbrpc::is_secret);
}

}  // namespace

SecretReplacePrinter::~SecretReplacePrinter() = default;

// The text printer announces every value by its field name first, also each
// element of a repeated field, so the mark is taken there and holds exactly
// for the values that follow the name.
void SecretReplacePrinter::PrintFieldName(
    const google::protobuf::Message& message, int field_index, int field_count,
    const google::protobuf::Reflection* reflection,
    const google::protobuf::FieldDescriptor* field,
    google::protobuf::TextFormat::BaseTextGenerator* generator) const {
  secret_field_ = IsSecret(field);
  FastFieldValuePrinter::PrintFieldName(message, field_index, field_count, reflection, field,
                                        generator);
}

void SecretReplacePrinter::PrintFieldName(
    const google::protobuf::Message& message, const google::protobuf::Reflection* reflection,
    const google::protobuf::FieldDescriptor* field,
    google::protobuf::TextFormat::BaseTextGenerator* generator) const {
  secret_field_ = IsSecret(field);
  FastFieldValuePrinter::PrintFieldName(message, reflection, field, generator);
}

void SecretReplacePrinter::PrintString(
    const std::string& value, google::protobuf::TextFormat::BaseTextGenerator* generator) const {
  FastFieldValuePrinter::PrintString(secret_field_ ? kSecretRemoved : value, generator);
}

void SecretReplacePrinter::PrintBytes(
    const std::string& value, google::protobuf::TextFormat::BaseTextGenerator* generator) const {
  FastFieldValuePrinter::PrintBytes(secret_field_ ? kSecretRemoved : value, generator);
}

}  // namespace velmora::rpc
