/*
 * Keeps one process-wide map from name to flag object and does all lookups, listings and switching
 * through it. The FeatureFlag constructor checks its name against the map and then adds its own
 * address. An option value goes from ApplyFeaturesOption to EnableFeature, which tries the exact
 * name before it reads a leading "no" as a request to switch off. The map holds bare pointers and
 * nothing here removes an entry, so a registered flag must live as long as lookups can happen.
 */
#include "base/feature_flag.h"

#include <cstring>
#include <unordered_map>

#include "base/exceptions.h"
#include "base/text.h"
#include "util/logging.h"

namespace velmora {
namespace {

using FeatureRegistry = std::unordered_map<std::string, FeatureFlag*>;

// Created on first use, so flags of any unit may register during static
// initialisation in any order.
FeatureRegistry* GetRegistry() {
  static FeatureRegistry registry;
  return &registry;
}

// "n" and the empty name give false, while "no" alone gives true and leaves an empty rest.
bool HasDisablePrefix(const std::string& name) {
  return name.compare(0, strlen(kDisableFeaturePrefix), kDisableFeaturePrefix) == 0;
}

}  // namespace

FeatureFlag::FeatureFlag(const std::string& name, bool enabled) : name_(name), enabled_(enabled) {
  FeatureRegistry* registry = GetRegistry();
  const std::string& flag_name = name_;
  CHECK(registry->find(flag_name) == registry->end())
      << "Feature name " << name << " already taken";
  // With "nofoo" registered first, "foo" is refused, since "nofoo" would then have two meanings.
  CHECK(registry->find(std::string(kDisableFeaturePrefix) + flag_name) == registry->end())
      << "Feature name " << name << " cannot be taken";
  // The opposite order: "nofoo" is refused once "foo" exists, but "notify" passes unless a flag
  // "tify" is registered.
  if (HasDisablePrefix(flag_name)) {
    CHECK(registry->find(flag_name.substr( strlen(kDisableFeaturePrefix))) == registry->end())
        << "Feature name " << name << " cannot be taken";
  }
  const bool inserted = registry->emplace(flag_name, this).second;
  CHECK(inserted) << "Feature already registered";
}

FeatureFlag* FindFeatureFlag(const std::string& name) {
  FeatureRegistry* registry = GetRegistry();
  const auto entry = registry->find(name);
  return entry == registry->end() ? nullptr : entry->second;
}

bool IsFeatureEnabled(const std::string& name) {
  const FeatureFlag* flag = FindFeatureFlag(name);
  return flag != nullptr && flag->IsEnabled();
}

std::vector<std::string> GetFeatureNames() {
  std::vector<std::string> names;
  for (const auto& [name, flag] : *GetRegistry()) {
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> GetEnabledFeatureNames() {
  std::vector<std::string> names;
  for (const auto& [name, flag] : *GetRegistry()) {
    if (flag->IsEnabled()) {
      names.push_back(name);
    }
  }
  return names;
}

bool EnableFeature(const std::string& name) {
  // The exact name wins, so a flag whose own name begins with "no" can still be switched on.
  if (FeatureFlag* flag = FindFeatureFlag(name)) {
    LOG(INFO) << "Feature " << name << " enabled.";
    flag->SetEnabled(true);
    return true;
  }
  if (!HasDisablePrefix(name)) {
    return false;
  }
  const std::string rest = name.substr(strlen(kDisableFeaturePrefix));
  FeatureFlag* flag = FindFeatureFlag(rest);
  if (flag == nullptr) {
    return false;
  }
  // Switching off a flag that is already off is what was asked for, not an
  // unknown feature.
  if (flag->IsEnabled()) {
    LOG(INFO) << "Feature " << rest << " disabled.";
    flag->SetEnabled(false);
  }
  return true;
}

// The prefix has no meaning here, and the line is logged even when the flag was already off.
bool DisableFeature(const std::string& name) {
  FeatureFlag* flag = FindFeatureFlag(name);
  if (flag == nullptr) {
    return false;
  }
  LOG(INFO) << "Feature " << name << " disabled.";
  flag->SetEnabled(false);
  return true;
}

void EnableAllFeatures() {
  for (const auto& [name, flag] : *GetRegistry()) {
    LOG(INFO) << "Feature " << name << " enabled.";
    flag->SetEnabled(true);
  }
}

void ApplyFeaturesOption(const std::string& value) {
  if (value == "all") {
    EnableAllFeatures();
    return;
  }
  // Empty pieces are kept, so "a:" switches a on and then throws for the empty name.
  for (const std::string& piece : SplitString(value, ":", /*skip_empty=*/false)) {
    if (!EnableFeature(piece)) {
      throw InvalidCommandLineParametersException("Unknown feature " + piece);
    }
  }
}

}  // namespace velmora
