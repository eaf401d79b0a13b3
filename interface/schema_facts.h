#pragma once

// Expected descriptor facts of a schema file, written as tables, and the check
// that compares them with the descriptors protoc compiled into the program.
//
// A table names every message, enum, service and extension of one file, with
// every field's number, name, label, type, default and options, and every
// procedure's ids and flags.  The check looks each of them up by full name in a
// descriptor pool (the generated pool unless a test passes another one), so a
// schema test needs no generated header, and reports every difference as one
// line of text; an empty result means the file matches its table exactly:
//
//   EXPECT_THAT(CheckSchemaFacts(kRpcFacts), IsEmpty());
//
// What a table leaves out is checked as absent: a field, nested type, enum
// value, procedure, import or option that the schema has and the table does
// not name is a difference.  Only the order of services and, unless the
// table asks for it, of imports, messages, enums, fields and procedures is
// free.
//
// Tables hold string views: build them from literals.  Nothing here is
// thread-safe beyond what the descriptor pool guarantees (concurrent reads).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class DescriptorPool;
}  // namespace google::protobuf

namespace velmora::schema_facts {

// Plain enums, so that tables can write kRequired rather than Label::kRequired.
enum Label { kOptional, kRequired, kRepeated };

// Options and properties of a field, or'ed together.  A field carries exactly
// the options its marks name: no mark means the option is absent.
enum FieldMark : unsigned {
  kSecret = 1u << 0,           // custom option is_secret = true
  kDeprecated = 1u << 1,       // standard option deprecated = true
  kPacked = 1u << 2,           // standard option packed = true
  kExplicitDefault = 1u << 3,  // the default is written out in the schema
  // What an unset field reads is not known to the table (the field's enum
  // leaves its values open): the default is not compared.
  kDefaultOpen = 1u << 4,
};

struct FieldFact {
  int number = 0;
  std::string_view name;
  Label label = kOptional;
  // A scalar type as the schema language spells it ("int64", "fixed32",
  // "sint32", "bytes", "string", ...) or the full name of a message or enum
  // type without a leading dot ("velmora.pbrpc.UserCredentials").
  std::string_view type;
  // The default a reader sees for a singular field that is not set: a number
  // in decimal, "true"/"false", an enum value's name, or the string's bytes.
  // Not checked for repeated fields and message fields.
  std::string_view default_value = {};
  unsigned marks = 0;
};

// An inclusive range of numbers as a schema's "reserved 5 to 7;" writes it.
struct NumberRange {
  int first = 0;
  int last = 0;
};

enum MessageMark : unsigned {
  // The fields are declared in the order of the table (not only numbered).
  kFieldsInDeclaredOrder = 1u << 0,
  // Where the type stands among the types of its scope is not known to the
  // table (its description leaves it open): the file's kTypesInDeclaredOrder
  // check leaves it out.  Also a mark of EnumFact.
  kPlaceOpen = 1u << 1,
};

struct MessageFact {
  std::string_view full_name;  // "velmora.pbrpc.RPCHeader.RequestHeader"
  std::vector<FieldFact> fields = {};
  unsigned marks = 0;
  std::vector<NumberRange> reserved_numbers = {};
  std::vector<std::string_view> reserved_names = {};
  std::vector<NumberRange> extension_ranges = {};
};

struct EnumValueFact {
  std::string_view name;
  int number = 0;
};

enum ValueOrder {
  kDeclared,    // values are declared exactly in the table's order
  kFirstFixed,  // only the first value (the implicit default) is fixed
  kValuesOpen,  // the values are not known to the table: none is checked
};

struct EnumFact {
  std::string_view full_name;
  std::vector<EnumValueFact> values = {};
  ValueOrder order = kFirstFixed;
  // Numbers that the enum reserves, so that no value may take them.
  std::vector<NumberRange> reserved_numbers = {};
  unsigned marks = 0;  // kPlaceOpen or nothing
};

// Custom method options, or'ed together; like field marks, a flag that is not
// named must be absent from the procedure's options.
enum MethodMark : unsigned {
  kDataIn = 1u << 0,
  kDataOut = 1u << 1,
  kFifo = 1u << 2,
  kHighPriority = 1u << 3,
};

struct MethodFact {
  std::string_view name;
  std::string_view input_type;   // full name of the request message
  std::string_view output_type;  // full name of the response message
  uint32_t proc_id = 0;
  unsigned marks = 0;
};

enum ServiceMark : unsigned {
  // The procedures are declared in the order of the table (not only named),
  // which is also the order of the generated stub's methods.
  kMethodsInDeclaredOrder = 1u << 0,
};

struct ServiceFact {
  std::string_view full_name;
  uint32_t interface_id = 0;
  std::vector<MethodFact> methods = {};
  unsigned marks = 0;
};

struct ExtensionFact {
  std::string_view extendee;  // "google.protobuf.MethodOptions"
  FieldFact field;            // its name is the extension's short name
};

enum FileMark : unsigned {
  // No field or extension of the file writes out its default, apart from
  // those marked kExplicitDefault.  Without this mark only the marked ones
  // are checked.
  kImplicitDefaults = 1u << 0,
  // The file sets the cc_enable_arenas option to true; without this mark the
  // option must be absent.
  kArenasEnabled = 1u << 1,
  // The imports are declared in the order of the table (not only named).
  kImportsInDeclaredOrder = 1u << 2,
  // Within each scope (the file, or one message) the messages, and apart
  // from them the enums, are declared in the order of the table.  Messages
  // and enums are two separate sequences in a descriptor, so how they
  // interleave is not visible and not checked.
  kTypesInDeclaredOrder = 1u << 3,
};

struct FileFacts {
  std::string_view name;     // "pbrpc/RPC.proto"
  std::string_view package;  // "velmora.pbrpc"
  std::vector<std::string_view> imports = {};
  // Every message and enum of the file, nested ones included, each once.
  std::vector<MessageFact> messages = {};
  std::vector<EnumFact> enums = {};
  std::vector<ServiceFact> services = {};
  std::vector<ExtensionFact> extensions = {};  // in declaration order
  unsigned marks = 0;
  // Every schema file is proto2 and sets the java_package file option and no
  // other (but cc_enable_arenas under kArenasEnabled); empty accepts any
  // non-empty package name.
  std::string_view java_package = {};
};

// Compares one file's facts with `pool` (nullptr: the generated pool) and
// returns one line per difference, each starting with the full name of the
// element it concerns.
std::vector<std::string> CheckSchemaFacts(const FileFacts& facts,
                                          const google::protobuf::DescriptorPool* pool = nullptr);

}  // namespace velmora::schema_facts
