#include "rpc/message_printer.h"

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "rpc/secret_replace_printer.h"

namespace velmora::rpc {

std::string PrintMessageWithSecretsRemoved(const google::protobuf::Message& message,
                                           bool single_line) {
  // A fresh value printer per call: it carries the secret mark of the field
  // being printed, which concurrent calls must not share.
  google::protobuf::TextFormat::Printer printer;
  printer.SetExpandAny(true);
  printer.SetSingleLineMode(single_line);
  printer.SetDefaultFieldValuePrinter(new SecretReplacePrinter());
  std::string text;
  printer.PrintToString(message, &text);
  // The single-line printer ends every field with a blank, the last one too.
  if (single_line && !text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

std::string MessageText(const google::protobuf::Message& message) {
  return PrintMessageWithSecretsRemoved(message, /*single_line=*/false);
}

std::string MessageTextOneLine(const google::protobuf::Message& message) {
  return PrintMessageWithSecretsRemoved(message, /*single_line=*/true);
}

}  // namespace velmora::rpc
