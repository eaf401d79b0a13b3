#pragma once

// A feature flag switched for one test: the constructor enables or disables
// it, the destructor puts back what it was (also when an assertion ends the
// test early).  A name the registry does not know fails the test.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/feature_flag.h"

namespace velmora::testing_support {

class ScopedFeature {
 public:
  ScopedFeature(std::string name, bool enabled) : name_(std::move(name)), was_(IsFeatureEnabled(name_)) {
    Set(enabled);
  }
  ~ScopedFeature() { Set(was_); }
  ScopedFeature(const ScopedFeature&) = delete;
  ScopedFeature& operator=(const ScopedFeature&) = delete;

 private:
  void Set(bool enabled) { EXPECT_TRUE(enabled ? EnableFeature(name_) : DisableFeature(name_)) << name_; }

  const std::string name_;
  const bool was_;
};

}  // namespace velmora::testing_support
