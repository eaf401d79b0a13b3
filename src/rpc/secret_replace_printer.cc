#include "rpc/secret_replace_printer.h"

#include <google/protobuf/descriptor.h>

#include "rpc/secret_fields.h"

namespace velmora::rpc {

SecretReplacePrinter::~SecretReplacePrinter() = default;

// The text printer announces every value by its field name first, also each
// element of a repeated field, so the mark is taken there and holds exactly
// for the values that follow the name.
void SecretReplacePrinter::PrintFieldName(
    const google::protobuf::Message& message, int field_index, int field_count,
    const google::protobuf::Reflection* reflection,
    const google::protobuf::FieldDescriptor* field,
    google::protobuf::TextFormat::BaseTextGenerator* generator) const {
  secret_field_ = IsSecretField(field);
  FastFieldValuePrinter::PrintFieldName(message, field_index, field_count, reflection, field,
                                        generator);
}

void SecretReplacePrinter::PrintFieldName(
    const google::protobuf::Message& message, const google::protobuf::Reflection* reflection,
    const google::protobuf::FieldDescriptor* field,
    google::protobuf::TextFormat::BaseTextGenerator* generator) const {
  secret_field_ = IsSecretField(field);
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
