/*
 * Compares a protobuf schema file, as found in a descriptor pool, with a table of facts and
 * returns one line of text per difference; an empty result means the two agree. CheckSchemaFacts
 * looks the file up, checks its own properties, gathers its types by full name and pairs them with
 * the facts through MatchByName, which hands each pair to the matching check function. The checks
 * write into one shared Report and carry on after a mismatch, so a single run shows the
 * differences together. Both sides are mostly turned into the same text form first, which serves
 * the comparison and the message alike.
 */
#include "interface/schema_facts.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace velmora::schema_facts {
namespace {

namespace pb = google::protobuf;

// Custom options are recognised by the full name of their extension, so these strings must match
// what full_name() returns in CheckOptions.
constexpr std::string_view kIsSecretOption = "velmora.pbrpc.is_secret";
constexpr std::string_view kProcIdOption = "velmora.pbrpc.proc_id";
constexpr std::string_view kInterfaceIdOption = "velmora.pbrpc.interface_id";
constexpr std::string_view kDataInOption = "velmora.pbrpc.data_in";
constexpr std::string_view kDataOutOption = "velmora.pbrpc.data_out";
constexpr std::string_view kFifoOption = "velmora.pbrpc.fifo";
constexpr std::string_view kHighPriorityOption = "velmora.pbrpc.high_priority";

// Collects the lines of the result. At most one line is open at a time: it stays in the stream
// until the next Add or Take moves it to the list, because the caller goes on writing to it after
// Add has returned.
class Report {
 public:
  // Starts one line of the report; the caller streams the details into it.
  std::ostream& Add(std::string_view where) {
    // The previous line is complete only now, so it has to be stored before the stream is emptied.
    // The reference returned below is to the same stream each time and must not be kept across
    // another Add.
    Flush();
    line_.str("");
    line_ << where << ": ";
    open_ = true;
    return line_;
  }

  // Stores the last open line, which no further Add would do, and hands the list over. Meant as
  // the final call, since the list is moved out.
  std::vector<std::string> Take() {
    Flush();
    return std::move(lines_);
  }

 private:
  void Flush() {
    // The flag keeps the first Add from storing an empty line and Take from storing the last line
    // twice.
    if (open_) lines_.push_back(line_.str());
    open_ = false;
  }

  std::vector<std::string> lines_;
  std::ostringstream line_;
  bool open_ = false;
};

// Formats without regard to locale, and floating-point values in the shortest form that reads back
// the same. A table must use that form: 0.5 is "0.5", but a default of 1000000.0 is "1e+06". 64
// characters are ample for these forms.
template <typename T>
std::string NumberText(T value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// The two overloads turn the facts' label and protobuf's label, which are different enums, into
// the same words so that CheckField can compare them.
std::string LabelText(Label label) {
  switch (label) {
    case kOptional:
      return "optional";
    case kRequired:
      return "required";
    case kRepeated:
      return "repeated";
  }
  // Reached only when the value is none of the enumerators above.
  return "?";
}

std::string LabelText(const pb::FieldDescriptor& field) {
  switch (field.label()) {
    case pb::FieldDescriptor::LABEL_OPTIONAL:
      return "optional";
    case pb::FieldDescriptor::LABEL_REQUIRED:
      return "required";
    case pb::FieldDescriptor::LABEL_REPEATED:
      return "repeated";
  }
  return "?";
}

// The type as a table names it: the schema language's scalar name, or the
// full name of the message or enum type.  Groups keep their own word so that
// a group never passes for a message.
std::string TypeText(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return field.message_type()->full_name();
    case pb::FieldDescriptor::TYPE_ENUM:
      return field.enum_type()->full_name();
    case pb::FieldDescriptor::TYPE_GROUP:
      return "group " + field.message_type()->full_name();
    default:
      // Gives the name used in the schema language, so int64 and sfixed64 stay apart although both
      // are read as the same C++ type.
      return pb::FieldDescriptor::TypeName(field.type());
  }
}

// The value a reader sees for an unset singular field, in the table's form.
std::string DefaultText(const pb::FieldDescriptor& field) {
  // The switch goes by C++ type because each default accessor may be called only for its own C++
  // type. When the schema writes no default, the accessors return the implicit one, such as 0,
  // false or an empty string.
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return NumberText(field.default_value_int32());
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return NumberText(field.default_value_int64());
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return NumberText(field.default_value_uint32());
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return NumberText(field.default_value_uint64());
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return NumberText(field.default_value_double());
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return NumberText(field.default_value_float());
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return field.default_value_bool() ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // An enum default is given by name. Without a written default it is the first declared
      // value, whatever its number.
      return field.default_value_enum()->name();
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return field.default_value_string();
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return "";
}

// The value of a set singular field of an options message, in the same form.
std::string ValueText(const pb::Message& message, const pb::FieldDescriptor& field) {
  const pb::Reflection& reflection = *message.GetReflection();
  // The getters below work on singular fields only, so a repeated option is shown just by its
  // size, as in "<3 values>". Its elements are not compared.
  if (field.is_repeated()) {
    return "<" + NumberText(reflection.FieldSize(message, &field)) + " values>";
  }
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return NumberText(reflection.GetInt32(message, &field));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return NumberText(reflection.GetInt64(message, &field));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return NumberText(reflection.GetUInt32(message, &field));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return NumberText(reflection.GetUInt64(message, &field));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return NumberText(reflection.GetDouble(message, &field));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return NumberText(reflection.GetFloat(message, &field));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return reflection.GetBool(message, &field) ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return reflection.GetEnum(message, &field)->name();
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return reflection.GetString(message, &field);
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // An option that is itself a message yields this fixed text, so its contents take no part in
      // the comparison.
      return "<message>";
  }
  return "";
}

// An option the facts expect to be set; no value accepts any non-empty one.
struct ExpectedOption {
  std::string name;  // full name for extensions, plain name for standard options
  // Left empty when the facts require the option but do not fix its value.
  std::optional<std::string> value;
};

// An options message must hold exactly the expected options with their values.
// Custom options whose extension this program does not know stay among the
// unknown fields; they are reported too, since nothing could be checked.
void CheckOptions(const pb::Message& options, const std::vector<ExpectedOption>& expected,
                  std::string_view where, Report& report) {
  std::vector<const pb::FieldDescriptor*> present;
  const pb::Reflection& reflection = *options.GetReflection();
  // Lists only fields that are set. An option written out as false is set too, so it is reported
  // unless the facts name it.
  reflection.ListFields(options, &present);
  std::set<std::string> seen;
  for (const pb::FieldDescriptor* field : present) {
    // The full name of an extension keeps a custom option from passing for a standard one with the
    // same short name.
    const std::string name = field->is_extension() ? field->full_name() : field->name();
    const std::string value = ValueText(options, *field);
    // Recorded even if the value turns out wrong, so that the option is not also reported as
    // lacking.
    seen.insert(name);
    auto it = std::find_if(expected.begin(), expected.end(),
                           [&](const ExpectedOption& option) { return option.name == name; });
    if (it == expected.end()) {
      report.Add(where) << "carries option " << name << " = " << value
                        << ", which the facts do not name";
    } else if (it->value ? value != *it->value : value.empty()) {
      report.Add(where) << "option " << name << " is " << value << ", expected "
                        << it->value.value_or("a non-empty value");
    }
  }
  // The loop above sees only options that are present; this one finds the expected ones that are
  // not.
  for (const ExpectedOption& option : expected) {
    if (!seen.contains(option.name)) {
      report.Add(where) << "lacks option " << option.name
                        << (option.value ? " = " + *option.value : std::string());
    }
  }
  // An expected option whose extension is not linked gives two lines: it is lacking by name above,
  // and its number turns up here.
  const pb::UnknownFieldSet& unknown = reflection.GetUnknownFields(options);
  for (int i = 0; i < unknown.field_count(); ++i) {
    report.Add(where) << "carries option number " << unknown.field(i).number()
                      << " that this program does not know (is its schema linked?)";
  }
}

// Checks a message's field or an extension against its fact. The comparisons do not depend on each
// other, so one field can give several lines.
void CheckField(const pb::FieldDescriptor& field, const FieldFact& fact, unsigned file_marks,
                std::string_view where, Report& report) {
  if (field.number() != fact.number) {
    report.Add(where) << "number is " << field.number() << ", expected " << fact.number;
  }
  if (LabelText(field) != LabelText(fact.label)) {
    report.Add(where) << "label is " << LabelText(field) << ", expected " << LabelText(fact.label);
  }
  if (TypeText(field) != fact.type) {
    report.Add(where) << "type is " << TypeText(field) << ", expected " << fact.type;
  }
  // Repeated and message fields have no default to compare, and kDefaultOpen leaves the value
  // unchecked. An implicit default is compared as well, so the fact for a plain int32 has to say
  // "0".
  if (!field.is_repeated() && field.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE &&
      !(fact.marks & kDefaultOpen) && DefaultText(field) != fact.default_value) {
    report.Add(where) << "default is \"" << DefaultText(field) << "\", expected \""
                      << fact.default_value << "\"";
  }
  // A written default of 0 reads the same as the implicit one, so only has_default_value() tells
  // them apart. With the mark the default must be written out; without it, a written default is
  // reported only if the whole file is marked kImplicitDefaults.
  if ((fact.marks & kExplicitDefault) && !field.has_default_value()) {
    report.Add(where) << "does not write out its default";
  } else if (!(fact.marks & kExplicitDefault) && (file_marks & kImplicitDefaults) &&
             field.has_default_value()) {
    report.Add(where) << "writes out a default, expected the implicit one";
  }
  // The conversion to bool is needed because the masked mark is a bit value, which need not be 1
  // and could then never equal true.
  if (field.is_packed() != bool(fact.marks & kPacked)) {
    report.Add(where) << (field.is_packed() ? "is packed" : "is not packed");
  }
  if (field.containing_oneof() != nullptr) {
    report.Add(where) << "belongs to oneof " << field.containing_oneof()->name()
                      << ", which the facts do not describe";
  }
  // The marks are translated into the options the field must carry. Because CheckOptions wants an
  // exact match, an unmarked field that carries one of these options is reported too.
  std::vector<ExpectedOption> options;
  if (fact.marks & kSecret) options.push_back({std::string(kIsSecretOption), "true"});
  if (fact.marks & kDeprecated) options.push_back({"deprecated", "true"});
  // Packing is also visible as an option, so it must be listed here or each packed field would be
  // reported. A field that should be packed and is not gives a line here and one above.
  if (fact.marks & kPacked) options.push_back({"packed", "true"});
  CheckOptions(field.options(), options, where, report);
}

std::vector<NumberRange> ReservedNumbers(const pb::Descriptor& message) {
  std::vector<NumberRange> ranges;
  for (int i = 0; i < message.reserved_range_count(); ++i) {
    // Descriptors store the end as one past the last number. `reserved 3 to 5` is stored as 3 and
    // 6 and becomes first 3, last 5; a single 4 becomes 4 and 4.
    ranges.push_back({message.reserved_range(i)->start, message.reserved_range(i)->end - 1});
  }
  return ranges;
}

std::vector<NumberRange> ExtensionRanges(const pb::Descriptor& message) {
  std::vector<NumberRange> ranges;
  for (int i = 0; i < message.extension_range_count(); ++i) {
    // The end is exclusive here as well. In an ordinary message `100 to max` therefore comes out
    // as 100 to 536870911, the highest field number.
    ranges.push_back({message.extension_range(i)->start, message.extension_range(i)->end - 1});
  }
  return ranges;
}

// Sorting its own copy makes the order of declaration irrelevant: {7, 7} and {3, 5} give "[3 to 5,
// 7]". Neighbouring ranges are not joined, so "[3, 4]" and "[3 to 4]" count as different.
std::string RangesText(std::vector<NumberRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const NumberRange& a, const NumberRange& b) { return a.first < b.first; });
  std::string text = "[";
  for (const NumberRange& range : ranges) {
    // The text holds more than the opening bracket once a first range is in it, so the comma goes
    // between ranges only.
    if (text.size() > 1) text += ", ";
    text += NumberText(range.first);
    if (range.last != range.first) text += " to " + NumberText(range.last);
  }
  return text + "]";
}

// With `sorted` the result suits comparing names as a set; without it the given order is kept,
// which the order checks need. The names come by value so that sorting leaves the caller's list
// alone.
template <typename Names>
std::string NamesText(Names names, bool sorted) {
  if (sorted) std::sort(names.begin(), names.end());
  std::string text = "[";
  for (const auto& name : names) {
    if (text.size() > 1) text += ", ";
    text += name;
  }
  return text + "]";
}

// Goes through the facts first and then through the schema's fields, so that a field on only one
// side is found from either direction.
void CheckMessage(const pb::Descriptor& message, const MessageFact& fact, unsigned file_marks,
                  Report& report) {
  const std::string where(fact.full_name);
  std::set<std::string_view> named;
  for (const FieldFact& field_fact : fact.fields) {
    const std::string field_where = where + "." + std::string(field_fact.name);
    // A second fact for the same field is reported and skipped, since checking it could only
    // repeat or contradict the first.
    if (!named.insert(field_fact.name).second) {
      report.Add(field_where) << "named twice in the facts";
      continue;
    }
    const pb::FieldDescriptor* field = message.FindFieldByName(std::string(field_fact.name));
    if (field == nullptr) {
      // The expected number is shown because a renamed field appears twice, missing here and
      // unnamed below, and the number ties the two lines together.
      report.Add(field_where) << "missing from the schema (field " << field_fact.number << ")";
      continue;
    }
    CheckField(*field, field_fact, file_marks, field_where, report);
  }
  for (int i = 0; i < message.field_count(); ++i) {
    const pb::FieldDescriptor& field = *message.field(i);
    if (!named.contains(field.name())) {
      report.Add(where + "." + field.name())
          << "field " << field.number() << " is in the schema but not in the facts";
    }
  }
  // The lists are compared whole, so a missing or extra field also gives an order line on top of
  // its own.
  if (fact.marks & kFieldsInDeclaredOrder) {
    std::vector<std::string> declared;
    for (int i = 0; i < message.field_count(); ++i) declared.push_back(message.field(i)->name());
    std::vector<std::string> expected;
    for (const FieldFact& field_fact : fact.fields) expected.emplace_back(field_fact.name);
    if (declared != expected) {
      report.Add(where) << "fields are declared in the order " << NamesText(declared, false)
                        << ", expected " << NamesText(expected, false);
    }
  }
  // Comparing the texts rather than the ranges lets the facts list their ranges in a different
  // order from the schema.
  if (RangesText(ReservedNumbers(message)) != RangesText(fact.reserved_numbers)) {
    report.Add(where) << "reserves numbers " << RangesText(ReservedNumbers(message))
                      << ", expected " << RangesText(fact.reserved_numbers);
  }
  std::vector<std::string> reserved_names;
  for (int i = 0; i < message.reserved_name_count(); ++i) {
    reserved_names.push_back(message.reserved_name(i));
  }
  std::vector<std::string> expected_names(fact.reserved_names.begin(), fact.reserved_names.end());
  if (NamesText(reserved_names, true) != NamesText(expected_names, true)) {
    report.Add(where) << "reserves names " << NamesText(reserved_names, true) << ", expected "
                      << NamesText(expected_names, true);
  }
  if (RangesText(ExtensionRanges(message)) != RangesText(fact.extension_ranges)) {
    report.Add(where) << "has extension ranges " << RangesText(ExtensionRanges(message))
                      << ", expected " << RangesText(fact.extension_ranges);
  }
  // Facts have no way to state a oneof, so it is reported rather than passed over. Each member
  // field named in the facts adds its own line in CheckField.
  if (message.oneof_decl_count() != 0) {
    report.Add(where) << "declares oneofs, which the facts do not describe";
  }
  // Extensions nested in a message are not among the file's own, so CheckExtensions would not see
  // them.
  for (int i = 0; i < message.extension_count(); ++i) {
    report.Add(message.extension(i)->full_name())
        << "extension declared inside a message, which the facts do not describe";
  }
  // No options are expected, so whichever one the message carries is reported.
  CheckOptions(message.options(), {}, where, report);
}

void CheckEnum(const pb::EnumDescriptor& enum_type, const EnumFact& fact, Report& report) {
  const std::string where(fact.full_name);
  // Name and number go into one string, such as "OK = 0", so a change in either shows up in a
  // single comparison.
  auto text = [](std::string_view name, int number) {
    return std::string(name) + " = " + NumberText(number);
  };
  std::vector<std::string> declared;
  for (int i = 0; i < enum_type.value_count(); ++i) {
    declared.push_back(text(enum_type.value(i)->name(), enum_type.value(i)->number()));
    CheckOptions(enum_type.value(i)->options(), {}, where + "." + enum_type.value(i)->name(),
                 report);
  }
  std::vector<std::string> expected;
  for (const EnumValueFact& value : fact.values) expected.push_back(text(value.name, value.number));
  // Long enums are reported value by value, so that one wrong number does
  // not hide in two lists of fifty values.
  if (fact.order == kDeclared) {
    // With different lengths a comparison by position would be misleading, because one missing
    // value shifts the ones after it. The whole lists are shown instead.
    if (declared.size() != expected.size()) {
      report.Add(where) << "values are " << NamesText(declared, false) << ", expected "
                        << NamesText(expected, false);
    } else {
      for (size_t i = 0; i < declared.size(); ++i) {
        if (declared[i] != expected[i]) {
          // Positions are counted from one in the report.
          report.Add(where) << "value " << i + 1 << " is " << declared[i] << ", expected "
                            << expected[i];
        }
      }
    }
  } else if (fact.order == kFirstFixed) {
    // The first declared value has a meaning of its own, since it is what an unset field without a
    // written default reads as. The emptiness tests come first because front() needs an element.
    if (!expected.empty() && (declared.empty() || declared.front() != expected.front())) {
      report.Add(where) << "first declared value is "
                        << (declared.empty() ? std::string("none") : declared.front())
                        << ", expected " << expected.front();
    }
    // The remaining values are compared as sets, without regard to order. A value with a changed
    // number gives two lines, for instance lacking "A = 3" and having "A = 4".
    const std::set<std::string> in_schema(declared.begin(), declared.end());
    const std::set<std::string> in_facts(expected.begin(), expected.end());
    for (const std::string& value : in_facts) {
      if (!in_schema.contains(value)) report.Add(where) << "lacks value " << value;
    }
    for (const std::string& value : in_schema) {
      if (!in_facts.contains(value))
        report.Add(where) << "has value " << value << ", which the facts do not name";
    }
  }
  std::vector<NumberRange> reserved;
  for (int i = 0; i < enum_type.reserved_range_count(); ++i) {
    // Unlike a message's, an enum's reserved ranges end inclusively.
    reserved.push_back({enum_type.reserved_range(i)->start, enum_type.reserved_range(i)->end});
  }
  if (RangesText(reserved) != RangesText(fact.reserved_numbers)) {
    report.Add(where) << "reserves numbers " << RangesText(reserved) << ", expected "
                      << RangesText(fact.reserved_numbers);
  }
  if (enum_type.reserved_name_count() != 0) {
    report.Add(where) << "reserves names, which the facts do not describe";
  }
  CheckOptions(enum_type.options(), {}, where, report);
}

// The interface id is required as an option with exactly the number in the facts. The methods are
// then matched in both directions, as CheckMessage does with fields.
void CheckService(const pb::ServiceDescriptor& service, const ServiceFact& fact, Report& report) {
  const std::string where(fact.full_name);
  CheckOptions(service.options(),
               {{std::string(kInterfaceIdOption), NumberText(fact.interface_id)}}, where, report);
  std::set<std::string_view> named;
  for (const MethodFact& method_fact : fact.methods) {
    const std::string method_where = where + "." + std::string(method_fact.name);
    if (!named.insert(method_fact.name).second) {
      report.Add(method_where) << "named twice in the facts";
      continue;
    }
    const pb::MethodDescriptor* method = service.FindMethodByName(std::string(method_fact.name));
    if (method == nullptr) {
      report.Add(method_where) << "missing from the schema";
      continue;
    }
    // The facts hold type names as text, so full names are compared and not descriptors.
    if (method->input_type()->full_name() != method_fact.input_type) {
      report.Add(method_where) << "takes " << method->input_type()->full_name() << ", expected "
                               << method_fact.input_type;
    }
    if (method->output_type()->full_name() != method_fact.output_type) {
      report.Add(method_where) << "returns " << method->output_type()->full_name() << ", expected "
                               << method_fact.output_type;
    }
    if (method->client_streaming() || method->server_streaming()) {
      report.Add(method_where) << "streams, which no procedure of the system does";
    }
    // The procedure id is always expected, the other options only where a mark asks for them. An
    // option without its mark is reported by CheckOptions, even if it is set to false.
    std::vector<ExpectedOption> options = {
        {std::string(kProcIdOption), NumberText(method_fact.proc_id)}};
    if (method_fact.marks & kDataIn) options.push_back({std::string(kDataInOption), "true"});
    if (method_fact.marks & kDataOut) options.push_back({std::string(kDataOutOption), "true"});
    if (method_fact.marks & kFifo) options.push_back({std::string(kFifoOption), "true"});
    if (method_fact.marks & kHighPriority)
      options.push_back({std::string(kHighPriorityOption), "true"});
    CheckOptions(method->options(), options, method_where, report);
  }
  // Finds the methods that the facts leave out; the loop above starts from the facts and cannot
  // notice them.
  for (int i = 0; i < service.method_count(); ++i) {
    if (!named.contains(service.method(i)->name())) {
      report.Add(service.method(i)->full_name()) << "in the schema but not in the facts";
    }
  }
  if (fact.marks & kMethodsInDeclaredOrder) {
    std::vector<std::string> declared;
    for (int i = 0; i < service.method_count(); ++i) declared.push_back(service.method(i)->name());
    std::vector<std::string> expected;
    for (const MethodFact& method_fact : fact.methods) expected.emplace_back(method_fact.name);
    if (declared != expected) {
      report.Add(where) << "procedures are declared in the order " << NamesText(declared, false)
                        << ", expected " << NamesText(expected, false);
    }
  }
}

// Covers the extensions declared at the top level of the file. Unlike fields and methods, their
// order is compared without a mark, so a missing, an extra and a misplaced extension all show up
// in one line with both lists.
void CheckExtensions(const pb::FileDescriptor& file, const FileFacts& facts, Report& report) {
  std::vector<std::string> declared;
  for (int i = 0; i < file.extension_count(); ++i) declared.push_back(file.extension(i)->name());
  std::vector<std::string> expected;
  for (const ExtensionFact& fact : facts.extensions) expected.emplace_back(fact.field.name);
  if (declared != expected) {
    report.Add(facts.name) << "declares the extensions " << NamesText(declared, false)
                           << ", expected " << NamesText(expected, false);
  }
  for (const ExtensionFact& fact : facts.extensions) {
    const std::string where = std::string(facts.package) + "." + std::string(fact.field.name);
    const pb::FieldDescriptor* extension = nullptr;
    for (int i = 0; i < file.extension_count(); ++i) {
      if (file.extension(i)->name() == fact.field.name) extension = file.extension(i);
    }
    if (extension == nullptr) continue;  // reported above
    // For an extension containing_type() is the message it extends, not the scope it is declared
    // in.
    if (extension->containing_type()->full_name() != fact.extendee) {
      report.Add(where) << "extends " << extension->containing_type()->full_name() << ", expected "
                        << fact.extendee;
    }
    // An extension is a field like others, so the same checks on number, label, type, default and
    // options apply.
    CheckField(*extension, fact.field, facts.marks, where, report);
  }
}

// Flattens the nesting: a message inside another gets its own entry under its full name. The entry
// type that protobuf generates for a map field is nested as well and is therefore collected too.
void CollectMessages(const pb::Descriptor& message,
                     std::map<std::string, const pb::Descriptor*>& messages,
                     std::map<std::string, const pb::EnumDescriptor*>& enums) {
  messages[message.full_name()] = &message;
  for (int i = 0; i < message.nested_type_count(); ++i) {
    CollectMessages(*message.nested_type(i), messages, enums);
  }
  for (int i = 0; i < message.enum_type_count(); ++i) {
    enums[message.enum_type(i)->full_name()] = message.enum_type(i);
  }
}

// Matches facts to the elements of the file by full name; an element on one
// side only is reported, the pairs are handed to `check`.
template <typename Descriptor, typename Fact, typename Check>
void MatchByName(const std::map<std::string, const Descriptor*>& in_schema,
                 const std::vector<Fact>& facts, std::string_view kind, Report& report,
                 Check check) {
  std::set<std::string> named;
  for (const Fact& fact : facts) {
    const std::string name(fact.full_name);
    // Only the first fact with a given name is checked, so a duplicate cannot produce the same
    // differences again.
    if (!named.insert(name).second) {
      report.Add(name) << "named twice in the facts";
      continue;
    }
    auto it = in_schema.find(name);
    if (it == in_schema.end()) {
      report.Add(name) << kind << " missing from the schema file";
      continue;
    }
    check(*it->second, fact);
  }
  // The map is sorted, so elements missing from the facts are reported alphabetically by full
  // name.
  for (const auto& [name, descriptor] : in_schema) {
    if (!named.contains(name)) report.Add(name) << kind << " in the schema but not in the facts";
  }
}

// The full names of the types that one scope declares, in declaration order,
// keyed by the scope: the file's name for the top level, else the full name
// of the enclosing message.
using ScopeOrder = std::map<std::string, std::vector<std::string>>;

// The result must follow the same keys that DeclaredOrder uses, because CompareTypeOrder looks up
// one with the other.
template <typename Descriptor>
std::string ScopeOf(const Descriptor& type) {
  return type.containing_type() == nullptr ? type.file()->name()
                                           : type.containing_type()->full_name();
}

// Walks the nesting level by level, with `scopes` as the queue of messages still to be visited.
// For a message A that contains B, the file's entry gets A and A's own entry gets A.B.
void DeclaredOrder(const pb::FileDescriptor& file, ScopeOrder& messages, ScopeOrder& enums) {
  std::vector<const pb::Descriptor*> scopes;
  for (int i = 0; i < file.message_type_count(); ++i) {
    messages[file.name()].push_back(file.message_type(i)->full_name());
    scopes.push_back(file.message_type(i));
  }
  for (int i = 0; i < file.enum_type_count(); ++i) {
    enums[file.name()].push_back(file.enum_type(i)->full_name());
  }
  // The queue grows while it is being read, so the loop uses an index, which stays valid when
  // push_back moves the elements. The reference below is to the descriptor itself and is not
  // affected.
  for (size_t next = 0; next < scopes.size(); ++next) {
    const pb::Descriptor& scope = *scopes[next];
    for (int i = 0; i < scope.nested_type_count(); ++i) {
      messages[scope.full_name()].push_back(scope.nested_type(i)->full_name());
      scopes.push_back(scope.nested_type(i));
    }
    for (int i = 0; i < scope.enum_type_count(); ++i) {
      enums[scope.full_name()].push_back(scope.enum_type(i)->full_name());
    }
  }
}

// The short names of `full_names`, which all lie in one scope.
std::string ShortNamesText(const std::vector<std::string>& full_names) {
  std::vector<std::string> names;
  // Keeps what follows the last dot, so "a.B.C" becomes "C". Without a dot, rfind returns npos,
  // adding one wraps to zero, and the whole name is kept.
  for (const std::string& name : full_names) names.push_back(name.substr(name.rfind('.') + 1));
  return NamesText(names, false);
}

// Compares, scope by scope, the declared order of the types that both the
// schema and the facts name; a type on one side only is reported elsewhere.
template <typename Descriptor, typename Fact>
void CompareTypeOrder(const ScopeOrder& declared, const std::vector<Fact>& facts,
                      const std::map<std::string, const Descriptor*>& in_schema,
                      std::string_view kind, Report& report) {
  ScopeOrder expected;
  std::set<std::string> both;
  for (const Fact& fact : facts) {
    const std::string name(fact.full_name);
    auto it = in_schema.find(name);
    // The insertion comes last so that only types that take part reach `both`. Types marked
    // kPlaceOpen stay out of both lists and may be declared wherever the schema likes, and a
    // repeated fact counts only once.
    if (it == in_schema.end() || (fact.marks & kPlaceOpen) || !both.insert(name).second) continue;
    expected[ScopeOf(*it->second)].push_back(name);
  }
  for (const auto& [scope, expected_names] : expected) {
    std::vector<std::string> declared_names;
    // The lookup finds its scope because the expected names were taken from the schema, and
    // DeclaredOrder has recorded the scope of each type there.
    for (const std::string& name : declared.at(scope)) {
      // Leaves out types without a counterpart. If the schema declares A, B, C and the facts list
      // C, A, the comparison is [A, C] against [C, A], and B does not disturb it.
      if (both.contains(name)) declared_names.push_back(name);
    }
    if (declared_names != expected_names) {
      report.Add(scope) << kind << " are declared in the order " << ShortNamesText(declared_names)
                        << ", expected " << ShortNamesText(expected_names);
    }
  }
}

// Messages and enums are compared separately, so how the two kinds are interleaved in a scope is
// not checked.
void CheckTypeOrder(const pb::FileDescriptor& file, const FileFacts& facts,
                    const std::map<std::string, const pb::Descriptor*>& messages,
                    const std::map<std::string, const pb::EnumDescriptor*>& enums, Report& report) {
  ScopeOrder declared_messages;
  ScopeOrder declared_enums;
  DeclaredOrder(file, declared_messages, declared_enums);
  CompareTypeOrder(declared_messages, facts.messages, messages, "messages", report);
  CompareTypeOrder(declared_enums, facts.enums, enums, "enums", report);
}

}  // namespace

std::vector<std::string> CheckSchemaFacts(const FileFacts& facts, const pb::DescriptorPool* pool) {
  // The default is the pool of schemas compiled into this program, which knows a file only if its
  // generated code is linked in.
  if (pool == nullptr) pool = pb::DescriptorPool::generated_pool();
  Report report;
  const pb::FileDescriptor* file = pool->FindFileByName(std::string(facts.name));
  if (file == nullptr) {
    report.Add(facts.name)
        << "not in the descriptor pool (is its schema target linked into this binary?)";
    // The only early return: everything below needs the file's descriptor.
    return report.Take();
  }
  if (file->package() != facts.package) {
    report.Add(facts.name) << "package is " << file->package() << ", expected " << facts.package;
  }
  if (file->syntax() != pb::FileDescriptor::SYNTAX_PROTO2) {
    report.Add(facts.name) << "syntax is " << pb::FileDescriptor::SyntaxName(file->syntax())
                           << ", expected proto2";
  }
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  std::vector<std::string> expected_imports(facts.imports.begin(), facts.imports.end());
  // The imports are compared as a set first. Their order is looked at only if the sets agree,
  // since otherwise a missing import would be reported a second time as a wrong order.
  if (NamesText(imports, true) != NamesText(expected_imports, true)) {
    report.Add(facts.name) << "imports " << NamesText(imports, true) << ", expected "
                           << NamesText(expected_imports, true);
  } else if ((facts.marks & kImportsInDeclaredOrder) && imports != expected_imports) {
    report.Add(facts.name) << "imports are declared in the order " << NamesText(imports, false)
                           << ", expected " << NamesText(expected_imports, false);
  }
  if (file->public_dependency_count() != 0 || file->weak_dependency_count() != 0) {
    report.Add(facts.name) << "has public or weak imports";
  }
  std::optional<std::string> java_package;
  // An empty name in the facts leaves the value open, but the option must still be set to
  // something non-empty.
  if (!facts.java_package.empty()) java_package = std::string(facts.java_package);
  std::vector<ExpectedOption> file_options = {{"java_package", java_package}};
  // Without the mark the option is not expected, and a file that carries it is reported.
  if (facts.marks & kArenasEnabled) file_options.push_back({"cc_enable_arenas", "true"});
  CheckOptions(file->options(), file_options, facts.name, report);

  // Nested types end up in the same maps as top-level ones, so the facts list them all side by
  // side under their full names.
  std::map<std::string, const pb::Descriptor*> messages;
  std::map<std::string, const pb::EnumDescriptor*> enums;
  for (int i = 0; i < file->message_type_count(); ++i) {
    CollectMessages(*file->message_type(i), messages, enums);
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    enums[file->enum_type(i)->full_name()] = file->enum_type(i);
  }
  std::map<std::string, const pb::ServiceDescriptor*> services;
  for (int i = 0; i < file->service_count(); ++i) {
    services[file->service(i)->full_name()] = file->service(i);
  }
  MatchByName(messages, facts.messages, "message", report,
              [&](const pb::Descriptor& message, const MessageFact& fact) {
                CheckMessage(message, fact, facts.marks, report);
              });
  MatchByName(enums, facts.enums, "enum", report,
              [&](const pb::EnumDescriptor& enum_type, const EnumFact& fact) {
                CheckEnum(enum_type, fact, report);
              });
  MatchByName(services, facts.services, "service", report,
              [&](const pb::ServiceDescriptor& service, const ServiceFact& fact) {
                CheckService(service, fact, report);
              });
  CheckExtensions(*file, facts, report);
  // Runs only when the facts ask for it, and after the maps are filled, since they tell which
  // types exist on both sides.
  if (facts.marks & kTypesInDeclaredOrder) CheckTypeOrder(*file, facts, messages, enums, report);
  return report.Take();
}

}  // namespace velmora::schema_facts
