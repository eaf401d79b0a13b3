#pragma once

// The fields of protobuf messages that hold secrets (keys, salts, access
// URLs): those whose options carry is_secret = true.  The printer of
// rpc/message_printer.h shows them as "-----SECRET_REMOVED-----"; a copy the
// client keeps of a message with such fields wipes them before the copy's
// memory goes back to the allocator, so that no key stays readable in freed
// memory.
//
// Pure functions over caller-owned values; any thread.

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace velmora::rpc {

// Whether the field holds a secret: marked is_secret, or the packed value of
// an Any (whose fields no mark can be read for).  False for null.
bool IsSecretField(const google::protobuf::FieldDescriptor* field);

// Overwrites with zeros (explicit_bzero, which the compiler cannot drop) the
// bytes of every secret string or bytes field of `message` at any depth,
// repeated ones too, then clears those fields.  Other fields keep their
// values.  Unknown fields and map fields are left as they are (no message
// of the wire protocol has a map, and reflection reaches a map's values
// only through copies).
void WipeSecrets(google::protobuf::Message* message);

// `*target` = `source`, the secrets `*target` held wiped first (a copy that
// replaces another may free the old value's memory).  Nothing when both are
// the same message.
void AssignWipingSecrets(google::protobuf::Message* target, const google::protobuf::Message& source);

// Wipes the secrets of a message that lives in a scope when the scope ends,
// however it ends.
class SecretsWipedOnExit {
 public:
  explicit SecretsWipedOnExit(google::protobuf::Message* message) : message_(message) {}
  ~SecretsWipedOnExit() { WipeSecrets(message_); }
  SecretsWipedOnExit(const SecretsWipedOnExit&) = delete;
  SecretsWipedOnExit& operator=(const SecretsWipedOnExit&) = delete;

 private:
  google::protobuf::Message* const message_;
};

}  // namespace velmora::rpc
