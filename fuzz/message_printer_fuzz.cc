// The printer that removes secrets, over messages parsed from any bytes:
// after every secret string or bytes field (at any depth, inside Any values
// and map entries too) has been given a marker value, neither text form may
// show the marker.  Byte 0 picks the message type.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <iterator>
#include <memory>
#include <string>

#include "fuzz/fuzz_target.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "pbrpc/PBRPC.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRDATAMODEL.pb.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/GLOBALCONFIGURATION.pb.h"
#include "testing/SecretFieldsTest.pb.h"
#include "rpc/message_printer.h"

namespace {

namespace gpb = google::protobuf;

// Printable, so that the printer shows it as it is when it leaks.
constexpr char kSecretMarker[] = "zqSECRETMARKERzq";

// Messages that carry secrets at several depths, in Any values and maps.
// Named through their default instances, which also links their schemas in.
const gpb::Message* const kPrintedTypes[] = {
    &velmora::secrettest::SecretHolder::default_instance(),
    &velmora::pbrpc::FileStorageDescriptor::default_instance(),
    &velmora::pbrpc::db::SystemConfiguration::default_instance(),
    &velmora::dir::RegisterServiceRequest::default_instance(),
    &velmora::dir::db::NetworkServiceRegistration::default_instance(),
    &velmora::pbrpc::RPCHeader::default_instance(),
};

bool IsSecretField(const gpb::FieldDescriptor* field) {
  return field->options().GetExtension(velmora::pbrpc::is_secret);
}

void MarkSecrets(gpb::Message* message, int depth);

// An Any whose type is known is opened, marked and packed again, since the
// printer shows the value it holds.
void MarkSecretsInAny(gpb::Message* any, int depth) {
  const gpb::Reflection* reflection = any->GetReflection();
  const gpb::Descriptor* descriptor = any->GetDescriptor();
  const gpb::FieldDescriptor* type_url = descriptor->FindFieldByNumber(1);
  const gpb::FieldDescriptor* value = descriptor->FindFieldByNumber(2);
  const std::string url = reflection->GetString(*any, type_url);
  const std::string type_name = url.substr(url.rfind('/') + 1);
  const gpb::Descriptor* type = gpb::DescriptorPool::generated_pool()->FindMessageTypeByName(
      type_name);
  if (type == nullptr) {
    return;
  }
  std::unique_ptr<gpb::Message> inner(
      gpb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  if (!inner->ParsePartialFromString(reflection->GetString(*any, value))) {
    return;
  }
  MarkSecrets(inner.get(), depth + 1);
  reflection->SetString(any, value, inner->SerializePartialAsString());
}

void MarkSecrets(gpb::Message* message, int depth) {
  if (depth > 32) {
    return;
  }
  if (message->GetDescriptor()->full_name() == "google.protobuf.Any") {
    MarkSecretsInAny(message, depth);
    return;
  }
  const gpb::Reflection* reflection = message->GetReflection();
  const gpb::Descriptor* descriptor = message->GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const gpb::FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int j = 0; j < reflection->FieldSize(*message, field); ++j) {
          MarkSecrets(reflection->MutableRepeatedMessage(message, field, j), depth + 1);
        }
      } else if (reflection->HasField(*message, field)) {
        MarkSecrets(reflection->MutableMessage(message, field), depth + 1);
      }
    } else if (field->cpp_type() == gpb::FieldDescriptor::CPPTYPE_STRING &&
               IsSecretField(field)) {
      if (field->is_repeated()) {
        for (int j = 0; j < reflection->FieldSize(*message, field); ++j) {
          reflection->SetRepeatedString(message, field, j, kSecretMarker);
        }
      } else if (reflection->HasField(*message, field)) {
        reflection->SetString(message, field, kSecretMarker);
      }
    }
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(message_printer) {
  if (size == 0) {
    return 0;
  }
  // A marker the input already holds (in a field that is no secret) would
  // show rightly; only the markers set here must not.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find(kSecretMarker) != std::string::npos) {
    return 0;
  }
  std::unique_ptr<gpb::Message> message(kPrintedTypes[data[0] % std::size(kPrintedTypes)]->New());
  if (!message->ParsePartialFromArray(data + 1, static_cast<int>(size - 1))) {
    return 0;
  }
  MarkSecrets(message.get(), 0);
  const std::string text = velmora::rpc::MessageText(*message);
  const std::string one_line = velmora::rpc::MessageTextOneLine(*message);
  VELMORA_FUZZ_CHECK(message_printer, text.find(kSecretMarker) == std::string::npos, text);
  VELMORA_FUZZ_CHECK(message_printer, one_line.find(kSecretMarker) == std::string::npos,
                     one_line);
  VELMORA_FUZZ_CHECK(message_printer, one_line.find('\n') == std::string::npos, one_line);
  return 0;
}
