#pragma once

// The field value printer behind every text form of a protobuf message that
// people get to see (logs, error texts, status pages).  This header pulls in
// protobuf's text format: include it only where a printer is configured;
// everyone else prints through rpc/message_printer.h.

#include <string>

#include <google/protobuf/text_format.h>

namespace velmora::rpc {

// Replaces the value of every string or bytes field whose options carry
// is_secret = true with "-----SECRET_REMOVED-----", printed as a quoted
// string like any other value.  The field's name is printed unchanged; values
// of other types print normally even when their field is marked.
//
// The printer remembers whether the field whose name it printed last is
// secret, so one instance serves one print call at a time; it is not
// thread-safe.  A TextFormat::Printer takes ownership of it.
class SecretReplacePrinter : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  static constexpr const char* kSecretRemoved = "-----SECRET_REMOVED-----";

  SecretReplacePrinter() = default;
  ~SecretReplacePrinter() override;

  void PrintString(const std::string& value,
                   google::protobuf::TextFormat::BaseTextGenerator* generator) const override;
  void PrintBytes(const std::string& value,
                  google::protobuf::TextFormat::BaseTextGenerator* generator) const override;
  void PrintFieldName(const google::protobuf::Message& message, int field_index,
                      int field_count, const google::protobuf::Reflection* reflection,
                      const google::protobuf::FieldDescriptor* field,
                      google::protobuf::TextFormat::BaseTextGenerator* generator) const override;
  void PrintFieldName(const google::protobuf::Message& message,
                      const google::protobuf::Reflection* reflection,
                      const google::protobuf::FieldDescriptor* field,
                      google::protobuf::TextFormat::BaseTextGenerator* generator) const override;

 private:
  // Whether the field being printed is secret; set by each PrintFieldName.
  mutable bool secret_field_ = false;
};

}  // namespace velmora::rpc
