#pragma once

// Text forms of protobuf messages for people: logs, error texts and status
// pages.  Every string or bytes field marked is_secret in the schemas, at any
// depth, shows "-----SECRET_REMOVED-----" instead of its value.  This is the
// only way the client prints a message; DebugString and ShortDebugString
// would show secrets.
//
// Safe to call from any thread; each call uses its own printer.

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velmora::rpc {

// Protobuf's text format with Any fields expanded and secrets removed.  In
// single-line mode the fields are separated by single blanks and the text has
// no trailing blank.
std::string PrintMessageWithSecretsRemoved(const google::protobuf::Message& message,
                                           bool single_line);

// The multi-line form, one field per line.
std::string MessageText(const google::protobuf::Message& message);

// The one-line form, as used in log lines and exception texts.
std::string MessageTextOneLine(const google::protobuf::Message& message);

}  // namespace velmora::rpc
