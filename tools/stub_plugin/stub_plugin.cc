// protoc plugin that writes the client stub of every service of a schema
// file: for "data/STORAGESERVICE.proto" it writes
// "data/STORAGESERVICE.stub.h" and "data/STORAGESERVICE.stub.cc".
//
// A stub is a class named as the service, in the namespace of the schema's
// package, with no base class.  It owns its channel and one empty list of
// data views, and has one virtual method per procedure, in declaration order.
// A method stores the response in the call's control and starts the call on
// the channel with the static text "Service::procedure", the service's
// interface id, the procedure's id, the request, a list of data views (the
// caller's for a procedure that sends data, else the stub's empty one) and
// the expected size of the response's data (the caller's for a procedure
// whose response carries data, else 0).
//
// The ids and data flags come from the method and service options of
// pbrpc/PBRPC.proto.  The plugin does not link that schema's generated code:
// it finds the options by name in the files protoc hands it and reads their
// values from the options' unknown fields.
//
// Run as: protoc --plugin=protoc-gen-velmora_stubs=<this program>
//                --velmora_stubs_out=<dir> <file.proto>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::stub_plugin {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using google::protobuf::compiler::GeneratorContext;
using google::protobuf::io::Printer;

constexpr char kOptionPackage[] = "velmora.pbrpc";

// The field numbers of the options we read, found by name among the
// extensions visible to the file.
struct OptionNumbers {
  int proc_id = 0;
  int interface_id = 0;
  int data_in = 0;
  int data_out = 0;
};

std::optional<OptionNumbers> FindOptionNumbers(const FileDescriptor* file, std::string* error) {
  OptionNumbers numbers;
  struct Wanted {
    const char* name;
    int* number;
  };
  for (const Wanted& wanted : {Wanted{"proc_id", &numbers.proc_id},
                               Wanted{"interface_id", &numbers.interface_id},
                               Wanted{"data_in", &numbers.data_in},
                               Wanted{"data_out", &numbers.data_out}}) {
    const std::string full_name = std::string(kOptionPackage) + "." + wanted.name;
    const FieldDescriptor* extension = file->pool()->FindExtensionByName(full_name);
    if (extension == nullptr) {
      *error = file->name() + ": the option " + full_name +
               " is unknown; does the file import pbrpc/PBRPC.proto?";
      return std::nullopt;
    }
    *wanted.number = extension->number();
  }
  return numbers;
}

// The last occurrence of field `number` wins, as protobuf's parser would
// have it for a singular option.
const UnknownField* FindUnknown(const Message& options, int number) {
  const UnknownFieldSet& fields = options.GetReflection()->GetUnknownFields(options);
  const UnknownField* found = nullptr;
  for (int i = 0; i < fields.field_count(); ++i) {
    if (fields.field(i).number() == number) {
      found = &fields.field(i);
    }
  }
  return found;
}

std::optional<uint32_t> Fixed32Option(const Message& options, int number) {
  const UnknownField* field = FindUnknown(options, number);
  if (field == nullptr || field->type() != UnknownField::TYPE_FIXED32) {
    return std::nullopt;
  }
  return field->fixed32();
}

bool BoolOption(const Message& options, int number) {
  const UnknownField* field = FindUnknown(options, number);
  return field != nullptr && field->type() == UnknownField::TYPE_VARINT && field->varint() != 0;
}

std::string Replace(std::string text, char from, const std::string& to) {
  std::string out;
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

// "velmora.dir" -> "velmora::dir"; the empty package is the global namespace.
std::string NamespaceOf(const FileDescriptor* file) { return Replace(file->package(), '.', "::"); }

// The generated class of a message: nested messages are flattened with '_'
// ("Outer.Inner" is the class Outer_Inner).
std::string ClassName(const Descriptor* message) {
  const std::string& package = message->file()->package();
  std::string relative = message->full_name();
  if (!package.empty()) {
    relative = relative.substr(package.size() + 1);
  }
  return Replace(relative, '.', "_");
}

std::string QualifiedClassName(const Descriptor* message) {
  const std::string ns = NamespaceOf(message->file());
  return (ns.empty() ? "::" : "::" + ns + "::") + ClassName(message);
}

struct Procedure {
  const MethodDescriptor* method;
  uint32_t proc_id;
  bool data_in;
  bool data_out;
};

struct Service {
  const ServiceDescriptor* service;
  uint32_t interface_id;
  std::vector<Procedure> procedures;
};

std::optional<Service> ReadService(const ServiceDescriptor* service, const OptionNumbers& numbers,
                                   std::string* error) {
  const std::optional<uint32_t> interface_id =
      Fixed32Option(service->options(), numbers.interface_id);
  if (!interface_id) {
    *error = service->full_name() + " has no interface_id";
    return std::nullopt;
  }
  Service out{service, *interface_id, {}};
  std::set<uint32_t> seen;
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* method = service->method(i);
    if (method->client_streaming() || method->server_streaming()) {
      *error = method->full_name() + " is declared streaming, which the stubs cannot call";
      return std::nullopt;
    }
    const std::optional<uint32_t> proc_id = Fixed32Option(method->options(), numbers.proc_id);
    if (!proc_id) {
      *error = method->full_name() + " has no proc_id";
      return std::nullopt;
    }
    if (!seen.insert(*proc_id).second) {
      *error = method->full_name() + " repeats proc_id " + std::to_string(*proc_id);
      return std::nullopt;
    }
    out.procedures.push_back(Procedure{method, *proc_id,
                                       BoolOption(method->options(), numbers.data_in),
                                       BoolOption(method->options(), numbers.data_out)});
  }
  return out;
}

// Every request and response type of the services.
std::vector<const Descriptor*> MessagesOf(const std::vector<Service>& services) {
  std::vector<const Descriptor*> messages;
  for (const Service& service : services) {
    for (const Procedure& procedure : service.procedures) {
      messages.push_back(procedure.method->input_type());
      messages.push_back(procedure.method->output_type());
    }
  }
  return messages;
}

// The parameter list of a procedure method, without the class.
std::string Parameters(const Procedure& procedure) {
  std::string text = "::velmora::RpcControl* control, " +
                     QualifiedClassName(procedure.method->input_type()) + "* request, " +
                     QualifiedClassName(procedure.method->output_type()) + "* response";
  if (procedure.data_in) {
    text += ", const std::vector<::velmora::BufferView>& data";
  }
  if (procedure.data_out) {
    text += ", uint32_t expected_response_data_size";
  }
  return text;
}

std::string Stem(const FileDescriptor* file) {
  std::string name = file->name();
  const std::string suffix = ".proto";
  if (name.size() > suffix.size() && name.ends_with(suffix)) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

void OpenNamespace(Printer& p, const std::string& ns) {
  if (!ns.empty()) {
    p.Print("namespace $ns$ {\n\n", "ns", ns);
  }
}

void CloseNamespace(Printer& p, const std::string& ns) {
  if (!ns.empty()) {
    p.Print("}  // namespace $ns$\n", "ns", ns);
  }
}

void WriteHeader(const FileDescriptor* file, const std::vector<Service>& services, Printer& p) {
  p.Print(
      "// Client stubs of the services of $file$, written by the stub plugin\n"
      "// (tools/stub_plugin).  Do not edit.\n"
      "//\n"
      "// A stub owns its channel.  A method stores `response` (may be null) in\n"
      "// `control` and starts the call on the channel; it neither waits nor looks\n"
      "// at the outcome, which arrives through `control`.  `control`, `request`,\n"
      "// `response` and any data stay the caller's and must outlive the call;\n"
      "// the channel may rewrite the request before each attempt.  Methods may\n"
      "// be called from several threads at once; the stub must outlive its calls.\n"
      "#pragma once\n\n"
      "#include <cstdint>\n"
      "#include <memory>\n"
      "#include <vector>\n\n"
      "namespace velmora {\n"
      "class BufferView;\n"
      "class RpcChannel;\n"
      "class RpcControl;\n"
      "}  // namespace velmora\n",
      "file", file->name());

  // Forward declarations of every request and response, by namespace.
  std::map<std::string, std::set<std::string>> declared;
  for (const Descriptor* message : MessagesOf(services)) {
    declared[NamespaceOf(message->file())].insert(ClassName(message));
  }
  for (const auto& [ns, classes] : declared) {
    p.Print("\n");
    if (!ns.empty()) {
      p.Print("namespace $ns$ {\n", "ns", ns);
    }
    for (const std::string& name : classes) {
      p.Print("class $name$;\n", "name", name);
    }
    CloseNamespace(p, ns);
  }
  p.Print("\n");

  const std::string ns = NamespaceOf(file);
  OpenNamespace(p, ns);
  for (const Service& service : services) {
    const std::string name = service.service->name();
    p.Print(
        "// Interface $id$.\n"
        "class $name$ {\n"
        " public:\n"
        "  // Takes ownership of `channel`; a stub without a channel may only be\n"
        "  // destroyed.\n"
        "  explicit $name$(std::unique_ptr<::velmora::RpcChannel> channel);\n"
        "  virtual ~$name$();\n"
        "  $name$(const $name$&) = delete;\n"
        "  $name$& operator=(const $name$&) = delete;\n\n"
        "  // Ownership stays with the stub.\n"
        "  virtual ::velmora::RpcChannel* channel() const;\n",
        "name", name, "id", std::to_string(service.interface_id));
    for (const Procedure& procedure : service.procedures) {
      std::string note;
      if (procedure.data_in) {
        note += "  // Sends `data` after the request.\n";
      }
      if (procedure.data_out) {
        note +=
            "  // The response carries data (RpcControl::data); the caller expects\n"
            "  // `expected_response_data_size` bytes of it (0: unknown).\n";
      }
      p.Print("\n$note$  virtual void $method$($params$);\n", "note", note, "method",
              procedure.method->name(), "params", Parameters(procedure));
    }
    p.Print(
        "\n private:\n"
        "  std::unique_ptr<::velmora::RpcChannel> channel_;\n"
        "  // Passed by every call that sends no data; never filled.\n"
        "  const std::vector<::velmora::BufferView> empty_data_;\n"
        "};\n\n");
  }
  CloseNamespace(p, ns);
}

void WriteSource(const FileDescriptor* file, const std::vector<Service>& services, Printer& p) {
  p.Print(
      "// Client stubs of the services of $file$, written by the stub plugin\n"
      "// (tools/stub_plugin).  Do not edit.\n"
      "#include \"$stem$.stub.h\"\n\n"
      "#include <utility>\n\n"
      "#include \"$stem$.pb.h\"\n",
      "file", file->name(), "stem", Stem(file));
  // Messages of imported files need their own generated headers.
  std::set<std::string> imported;
  for (const Descriptor* message : MessagesOf(services)) {
    if (message->file() != file) {
      imported.insert(Stem(message->file()));
    }
  }
  for (const std::string& stem : imported) {
    p.Print("#include \"$stem$.pb.h\"\n", "stem", stem);
  }
  p.Print(
      "#include \"net/buffer_view.h\"\n"
      "#include \"rpc/rpc_channel_interface.h\"\n"
      "#include \"rpc/rpc_control.h\"\n\n");

  const std::string ns = NamespaceOf(file);
  OpenNamespace(p, ns);
  for (const Service& service : services) {
    const std::string name = service.service->name();
    p.Print(
        "$name$::$name$(std::unique_ptr<::velmora::RpcChannel> channel)\n"
        "    : channel_(std::move(channel)) {}\n\n"
        "// Members go in reverse order: the data list, then the channel.\n"
        "$name$::~$name$() = default;\n\n"
        "::velmora::RpcChannel* $name$::channel() const { return channel_.get(); }\n",
        "name", name);
    for (const Procedure& procedure : service.procedures) {
      p.Print(
          "\nvoid $name$::$method$($params$) {\n"
          "  control->set_response(response);\n"
          "  channel_->SendRequest(\"$name$::$method$\", $interface_id$u, $proc_id$u, request,\n"
          "                        $data$, control, $size$);\n"
          "}\n",
          "name", name, "method", procedure.method->name(), "params", Parameters(procedure),
          "interface_id", std::to_string(service.interface_id), "proc_id",
          std::to_string(procedure.proc_id), "data", procedure.data_in ? "data" : "empty_data_",
          "size", procedure.data_out ? "expected_response_data_size" : "0");
    }
    p.Print("\n");
  }
  CloseNamespace(p, ns);
}

class StubGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& parameter,
                GeneratorContext* context, std::string* error) const override {
    if (!parameter.empty()) {
      *error = "the stub plugin takes no parameter, got \"" + parameter + "\"";
      return false;
    }
    if (file->service_count() == 0) {
      *error = file->name() + " declares no service";
      return false;
    }
    const std::optional<OptionNumbers> numbers = FindOptionNumbers(file, error);
    if (!numbers) {
      return false;
    }
    std::vector<Service> services;
    for (int i = 0; i < file->service_count(); ++i) {
      std::optional<Service> service = ReadService(file->service(i), *numbers, error);
      if (!service) {
        return false;
      }
      services.push_back(std::move(*service));
    }
    {
      std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
          context->Open(Stem(file) + ".stub.h"));
      Printer printer(out.get(), '$');
      WriteHeader(file, services, printer);
    }
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(
        context->Open(Stem(file) + ".stub.cc"));
    Printer printer(out.get(), '$');
    WriteSource(file, services, printer);
    return true;
  }
};

}  // namespace
}  // namespace velmora::stub_plugin

int main(int argc, char* argv[]) {
  velmora::stub_plugin::StubGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
