#include "base/global_constant.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "base/internal_options.h"
#include "base/never_destroyed.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace po = boost::program_options;

namespace velmora {

namespace internal {

// The value of one internal option.  Parsing uses the option library's own
// conversion for T; the parsed value goes straight into the constant when
// the variables_map is notified.
//
// No default is applied to the variables_map for an option the parse was
// not given: storing one would make notify() write the default back into
// the constant, undoing whatever the registry set since an earlier parse.
// The default is kept for the help text ("arg (=24)") only.
template <typename T>
class ConstantOptionValue : public po::typed_value<T> {
 public:
  ConstantOptionValue(GlobalConstant<T>* constant, const T& default_value,
                      const std::string& default_text)
      : po::typed_value<T>(nullptr), constant_(constant) {
    this->default_value(default_value, default_text);
  }

  bool apply_default(boost::any& /*value_store*/) const override { return false; }

  void notify(const boost::any& value_store) const override {
    if (const T* value = boost::any_cast<T>(&value_store)) {
      constant_->Set(*value);
    }
  }

 private:
  GlobalConstant<T>* const constant_;
};

}  // namespace internal

namespace {

constexpr char kNotAnOptionMarker[] = "featureManager";

bool IsOption(const std::string& name) { return name.find(kNotAnOptionMarker) == std::string::npos; }

// An optional sign followed by decimal digits and nothing else; the
// magnitude must not exceed `limit`.
bool ParseMagnitude(const std::string& text, uint64_t limit, bool* negative, uint64_t* magnitude) {
  size_t i = 0;
  *negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    *negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) {
    return false;
  }
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      return false;
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  *magnitude = value;
  return true;
}

template <typename T>
bool ParseInteger(const std::string& text, T* out) {
  bool negative;
  uint64_t magnitude;
  if constexpr (std::is_signed_v<T>) {
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (!ParseMagnitude(text, max + 1, &negative, &magnitude)) {
      return false;
    }
    if (!negative && magnitude > max) {
      return false;
    }
    // -magnitude computed without overflowing for the type's minimum.
    *out = negative ? static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1)
                    : static_cast<T>(magnitude);
  } else {
    // The unsigned types accept a "-" and wrap the magnitude around their
    // width, so "-1" stores the maximum.
    if (!ParseMagnitude(text, std::numeric_limits<T>::max(), &negative, &magnitude)) {
      return false;
    }
    *out = negative ? static_cast<T>(0 - static_cast<T>(magnitude)) : static_cast<T>(magnitude);
  }
  return true;
}

std::string ToLower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

template <typename F>
bool ParseFloating(const std::string& text, F* out) {
  if (text.empty()) {
    return false;
  }
  const char last = text.back();
  if (last == 'e' || last == 'E' || last == '+' || last == '-') {
    return false;
  }
  bool negative = false;
  size_t start = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    start = 1;
  }
  const std::string word = ToLower(text.substr(start));
  if (word == "inf" || word == "infinity") {
    *out = negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    return true;
  }
  if (word == "nan" || (word.size() >= 5 && word.compare(0, 4, "nan(") == 0 && word.back() == ')')) {
    const F nan = std::numeric_limits<F>::quiet_NaN();
    *out = negative ? -nan : nan;
    return true;
  }
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::noskipws;
  F value;
  in >> value;
  // The whole text must be the number: no blanks, no trailing characters.
  if (in.fail() || !in.eof()) {
    return false;
  }
  *out = value;
  return true;
}

std::string FormatFixed(double value) {
  char buffer[512];
  snprintf(buffer, sizeof(buffer), "%f", value);
  return buffer;
}

std::string FormatPrecise(double value, int precision) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%.*g", precision, value);
  return buffer;
}

// Text forms per type.
template <typename T>
std::string ToText(T value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "1" : "0";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::to_string(static_cast<int>(static_cast<signed char>(value)));
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatFixed(static_cast<double>(value));
  } else {
    return std::to_string(value);
  }
}

// The default as the option's help shows it.
template <typename T>
std::string ToOptionDefaultText(T value) {
  if constexpr (std::is_same_v<T, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_same_v<T, double>) {
    return FormatPrecise(value, 17);
  } else if constexpr (std::is_same_v<T, float>) {
    return FormatPrecise(static_cast<double>(value), 9);
  } else {
    return ToText(value);
  }
}

template <typename T>
bool FromText(const std::string& text, T* out) {
  if constexpr (std::is_same_v<T, bool>) {
    *out = text.find("true") != std::string::npos;
    return true;
  } else if constexpr (std::is_same_v<T, char>) {
    if (text.size() != 1) {
      return false;
    }
    *out = text[0];
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    return ParseFloating(text, out);
  } else {
    return ParseInteger(text, out);
  }
}

template <typename T>
void AddInternalOption(GlobalConstant<T>* constant, const char* name, const T& default_value,
                       const char* help) {
  if (!IsOption(name)) {
    return;
  }
  GetInternalOptionsDescription().add_options()(
      name,
      new internal::ConstantOptionValue<T>(constant, default_value,
                                           ToOptionDefaultText(default_value)),
      help);
}

}  // namespace

po::options_description& GetInternalOptionsDescription() {
  static po::options_description* const description = new po::options_description(
      "Internal Options", po::options_description::m_default_line_length,
      po::options_description::m_default_line_length / 2);
  return *description;
}

std::optional<std::string> InternalOptionHelp(std::string_view key) {
  // The library takes an empty name for every option without a short name
  // and throws that it is ambiguous.
  if (key.empty()) return std::nullopt;
  const po::option_description* option = nullptr;
  try {
    option = GetInternalOptionsDescription().find_nothrow(std::string(key), /*approx=*/false);
  } catch (const po::error&) {
    return std::nullopt;
  }
  if (option == nullptr) return std::nullopt;
  return option->description();
}

// ---- GlobalConstant<T> ----

template <typename T>
GlobalConstant<T>::GlobalConstant(const char* name, T default_value, const char* help)
    : name_(name), value_(default_value), default_(default_value) {
  // Registered before it becomes an option: a duplicate name throws here and
  // must not leave an option behind that points at this half-built object.
  RegisterGlobalConstant(this);
  AddInternalOption(this, name, default_value, help);
}

template <typename T>
std::string GlobalConstant<T>::ValueToString() const {
  return ToText(Get());
}

template <typename T>
bool GlobalConstant<T>::SetFromString(const std::string& text) {
  T value;
  if (!FromText(text, &value)) {
    return false;
  }
  Set(value);
  return true;
}

template <typename T>
std::string GlobalConstant<T>::DefaultToString() const {
  return ToText(default_);
}

template <typename T>
bool GlobalConstant<T>::IsDefault() const {
  return Get() == default_;
}

template class GlobalConstant<bool>;
template class GlobalConstant<int32_t>;
template class GlobalConstant<uint32_t>;
template class GlobalConstant<int64_t>;
template class GlobalConstant<uint64_t>;
template class GlobalConstant<uint16_t>;
template class GlobalConstant<char>;
template class GlobalConstant<float>;
template class GlobalConstant<double>;

// ---- GlobalConstant<std::string> ----

// Texts are kept rather than reference-counted: a reader copies the text
// its pointer names with no count to take, so nothing may free a text that
// a reader may still be copying.  The pushed configuration sets the same few
// values again and again, and a text held before is reused, so the store
// grows only with the distinct values a constant takes.  (The standard
// library's atomic shared_ptr was used here first; its load releases its
// internal lock with a relaxed store, so a reader's copy of the pointer is
// not ordered before the next writer's change of it.)
struct GlobalConstant<std::string>::TextStore {
  Mutex mutex;
  std::vector<std::unique_ptr<const std::string>> texts GUARDED_BY(mutex);

  // The stored text equal to `value`, added when there is none.
  const std::string* Intern(std::string value) {
    MutexLock lock(&mutex);
    for (const std::unique_ptr<const std::string>& text : texts) {
      if (*text == value) return text.get();
    }
    texts.push_back(std::make_unique<const std::string>(std::move(value)));
    return texts.back().get();
  }
};

GlobalConstant<std::string>::GlobalConstant(const char* name, std::string default_value,
                                            const char* help)
    : name_(name) {
  // Registered first: a duplicate name throws before anything is made.
  RegisterGlobalConstant(this);
  texts_ = new TextStore;
  default_ = texts_->Intern(std::move(default_value));
  value_.store(default_, std::memory_order_release);
  AddInternalOption(this, name, *default_, help);
}

void GlobalConstant<std::string>::Set(std::string value) {
  // Release: a reader that loads the new address sees the text written
  // before it.
  value_.store(texts_->Intern(std::move(value)), std::memory_order_release);
}

std::string GlobalConstant<std::string>::ValueToString() const { return Get(); }

bool GlobalConstant<std::string>::SetFromString(const std::string& text) {
  Set(text);
  return true;
}

std::string GlobalConstant<std::string>::DefaultToString() const { return *default_; }

bool GlobalConstant<std::string>::IsDefault() const {
  return *value_.load(std::memory_order_acquire) == *default_;
}

// ---- the registry ----

bool GlobalConstantNameLess::operator()(const GlobalConstantInterface* a,
                                        const GlobalConstantInterface* b) const {
  return a->GetName() < b->GetName();
}

namespace {
// Never destroyed, as the constants it lists are not.
GlobalConstantRegistry* MutableRegistry() {
  static NeverDestroyed<GlobalConstantRegistry> registry;
  return registry.get();
}
}  // namespace

const GlobalConstantRegistry* GetGlobalConstants() { return MutableRegistry(); }

void RegisterGlobalConstant(GlobalConstantInterface* constant) {
  if (!MutableRegistry()->insert(constant).second) {
    throw std::invalid_argument("GlobalConstant with name " + constant->GetName() +
                                " already exists");
  }
}

namespace {
GlobalConstantInterface* FindConstant(const std::string& name) {
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->GetName() == name) {
      return constant;
    }
  }
  return nullptr;
}
}  // namespace

bool SetGlobalConstant(const std::string& name, const std::string& text) {
  GlobalConstantInterface* constant = FindConstant(name);
  return constant != nullptr && constant->SetFromString(text);
}

std::string GetGlobalConstantDefaultValue(const std::string& name) {
  const GlobalConstantRegistry* registry = GetGlobalConstants();
  auto constant = registry->begin();
  while (constant != registry->end() && (*constant)->GetName() != name) {
    ++constant;
  }
  CHECK(constant != GetGlobalConstants()->end()) << name;
  return (*constant)->DefaultToString();
}

void LogNonDefaultGlobalConstants() {
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (!constant->IsDefault()) {
      LOG(INFO) << "GlobalConstant " << constant->GetName() << " is set to "
                << constant->ValueToString() << " (default=" << constant->DefaultToString()
                << ")";
    }
  }
}

namespace checks {
namespace {
GlobalConstant<uint64_t> check_acl_principal_max_length(
    "check-acl-principal-max-length", 0, "Maximum ACL principal length that is allowed");
}  // namespace

bool IsValidAclPrincipal(const std::string& name) {
  const uint64_t limit = check_acl_principal_max_length.Get();
  return limit == 0 || limit >= name.size();
}

}  // namespace checks
}  // namespace velmora
