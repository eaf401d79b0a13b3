#pragma once

// Tunable constants: named, typed, process-wide values with a built-in
// default, defined as static objects next to the code that reads them:
//
//   GlobalConstant<int32_t> threads_default("threads.default", 24,
//                                           "Number of threads for the default executor");
//   ... threads_default.Get() ...
//
// Each constant registers itself by name when it is constructed and, unless
// its name contains "featureManager", becomes an option of "Internal
// Options" (see base/internal_options.h), so "--threads.default=8" sets it.
// The registry's pushed configuration sets constants by name at run time
// through SetGlobalConstant.
//
// Thread safety: Get() may run on any thread at any time, without a lock.
// Scalar values are single atomic words; a text value is an immutable string
// whose address is swapped atomically, so a reader always sees a whole old or
// new value.
// Registration happens during static initialisation only; afterwards the
// registry is read without a lock.
//
// Lifetime: constants and their registry are never destroyed (the rule of
// base/never_destroyed.h).  Pool workers and timer threads, which are not
// joined, may read a constant, or look one up by name, while the process
// exits; a constant's destructor is trivial, so no exit-time destruction
// touches it, and its texts are never freed.  Names are string literals.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace velmora {

class GlobalConstantInterface {
 public:
  // The current value as text: bool "1"/"0", integers in decimal, char as
  // its signed code ("35" for '#'), float and double as "%f", text as is.
  virtual std::string ValueToString() const = 0;
  // Parses `text` for the value type and makes it the current value; false
  // (value unchanged) when the type does not accept it.
  virtual bool SetFromString(const std::string& text) = 0;
  virtual std::string DefaultToString() const = 0;
  // Current value == default (a NaN is never the default).
  virtual bool IsDefault() const = 0;
  virtual std::string GetName() const = 0;

 protected:
  // Trivial: constants are never destroyed (see "Lifetime" above), and none
  // is deleted through this interface.
  ~GlobalConstantInterface() = default;
};

namespace internal {
template <typename T>
class ConstantOptionValue;
}  // namespace internal

// Instantiated for bool, int32, uint32, int64, uint64, uint16, char, float,
// double and std::string; other types do not link.
template <typename T>
class GlobalConstant : public GlobalConstantInterface {
 public:
  // Registers the constant; throws std::invalid_argument("GlobalConstant
  // with name <name> already exists") for a taken name.
  GlobalConstant(const char* name, T default_value, const char* help);
  GlobalConstant(const GlobalConstant&) = delete;
  GlobalConstant& operator=(const GlobalConstant&) = delete;

  // The current value; read it at each use, so that later changes apply.
  T Get() const { return value_.load(std::memory_order_relaxed); }

  std::string ValueToString() const override;
  bool SetFromString(const std::string& text) override;
  std::string DefaultToString() const override;
  bool IsDefault() const override;
  std::string GetName() const override { return name_; }

 private:
  friend class internal::ConstantOptionValue<T>;
  void Set(T value) { value_.store(value, std::memory_order_relaxed); }

  const char* const name_;
  std::atomic<T> value_;
  const T default_;
};

template <>
class GlobalConstant<std::string> : public GlobalConstantInterface {
 public:
  GlobalConstant(const char* name, std::string default_value, const char* help);
  GlobalConstant(const GlobalConstant&) = delete;
  GlobalConstant& operator=(const GlobalConstant&) = delete;

  // A copy of the current text.
  std::string Get() const { return *value_.load(std::memory_order_acquire); }

  std::string ValueToString() const override;
  bool SetFromString(const std::string& text) override;
  std::string DefaultToString() const override;
  bool IsDefault() const override;
  std::string GetName() const override { return name_; }

 private:
  friend class internal::ConstantOptionValue<std::string>;
  // Every distinct text the constant has held (global_constant.cc).
  struct TextStore;

  void Set(std::string value);

  const char* const name_;
  // Made once registered, never freed.
  TextStore* texts_ = nullptr;
  // Both point into texts_, whose texts are never freed: a reader copies
  // from the address it loaded without holding anything, while a writer may
  // already have moved the pointer on.
  const std::string* default_ = nullptr;
  std::atomic<const std::string*> value_{nullptr};
};

extern template class GlobalConstant<bool>;
extern template class GlobalConstant<int32_t>;
extern template class GlobalConstant<uint32_t>;
extern template class GlobalConstant<int64_t>;
extern template class GlobalConstant<uint64_t>;
extern template class GlobalConstant<uint16_t>;
extern template class GlobalConstant<char>;
extern template class GlobalConstant<float>;
extern template class GlobalConstant<double>;

// Orders constants by name, byte-wise ("Zeta" before "alpha").
struct GlobalConstantNameLess {
  bool operator()(const GlobalConstantInterface* a, const GlobalConstantInterface* b) const;
};
using GlobalConstantRegistry = std::set<GlobalConstantInterface*, GlobalConstantNameLess>;

// Every registered constant, in name order.  Created on first use.
const GlobalConstantRegistry* GetGlobalConstants();

// Adds a constant; throws std::invalid_argument when its name is taken.
void RegisterGlobalConstant(GlobalConstantInterface* constant);

// SetFromString of the constant named exactly `name`; false when there is
// none or it refuses the text.  Logs nothing: the caller decides.
bool SetGlobalConstant(const std::string& name, const std::string& text);

// DefaultToString of the constant named `name`.  The name must exist (fatal
// otherwise): callers pass names of constants they define.
std::string GetGlobalConstantDefaultValue(const std::string& name);

// Logs at Info "GlobalConstant <name> is set to <value> (default=<default>)"
// for every constant that differs from its default, in name order.  The
// client calls it once at start.
void LogNonDefaultGlobalConstants();

namespace checks {
// True when "check-acl-principal-max-length" is 0 (no limit) or at least
// the length of `name` in bytes.
bool IsValidAclPrincipal(const std::string& name);
}  // namespace checks

}  // namespace velmora
