#pragma once

// Feature flags: named on/off switches for new or optional behaviour, each a
// static object next to the code that consults it:
//
//   FeatureFlag pattern_detector_ng("pattern_detector_ng", false);
//   if (pattern_detector_ng.IsEnabled()) ...
//
// Every flag registers itself by name when it is constructed.  At start the
// option set switches flags by name (the `features` option: "all", or
// "a:noB" to switch a on and B off); nothing changes them afterwards.  They
// are not tunable constants and the registry's pushed configuration never
// touches them.
//
// Thread safety: construction and switching happen on the main thread before
// other threads consult flags (static initialisation and option parsing);
// IsEnabled and the lookups take no lock.

#include <atomic>
#include <string>
#include <vector>

namespace velmora {

// "no" + name asks to switch the flag `name` off.  No flag may be named so
// that it collides with another through this prefix.
inline constexpr char kDisableFeaturePrefix[] = "no";

class FeatureFlag {
 public:
  // Registers the flag.  A name that is taken, or that collides with a
  // registered flag through the "no" prefix (either way round), is a fatal
  // error: two definitions disagree about what a name means.
  FeatureFlag(const std::string& name, bool enabled);
  FeatureFlag(const FeatureFlag&) = delete;
  FeatureFlag& operator=(const FeatureFlag&) = delete;

  bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }
  std::string GetName() const { return name_; }

 private:
  friend bool EnableFeature(const std::string& name);
  friend bool DisableFeature(const std::string& name);
  friend void EnableAllFeatures();
  void SetEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

  const std::string name_;
  std::atomic<bool> enabled_;
};

// The flag registered under exactly `name` (byte-wise), or null.
FeatureFlag* FindFeatureFlag(const std::string& name);
// The state of the flag named `name`; false when there is none.
bool IsFeatureEnabled(const std::string& name);
// Names of all registered flags, and of the enabled ones, in the registry's
// own (unsorted) order.
std::vector<std::string> GetFeatureNames();
std::vector<std::string> GetEnabledFeatureNames();

// Switches on the flag `name` ("Feature <name> enabled." at Info), or, for
// "no" + the name of a flag, switches it off ("Feature <name> disabled." at
// Info when it was on; a flag already off stays off without a line).  True
// when the name denotes a flag either way; false otherwise.
bool EnableFeature(const std::string& name);
// Switches off the flag of exactly `name`; false when there is none.
bool DisableFeature(const std::string& name);
// Switches every flag on, logging one line each.
void EnableAllFeatures();

// Applies the value of the `features` option: "all", or pieces separated by
// ':' each passed to EnableFeature in order (an empty value changes nothing).
// Throws InvalidCommandLineParametersException("Unknown feature <piece>") at
// the first piece that names no flag; the pieces before it stay applied.
void ApplyFeaturesOption(const std::string& value);

}  // namespace velmora
