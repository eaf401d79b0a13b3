#pragma once

// Sets a tunable (GlobalConstant) by name for one scope and puts its default
// back afterwards:
//
//   testing_support::ScopedTunable windows("number_of_sequential_windows", "1");

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/global_constant.h"

namespace velmora::testing_support {

class ScopedTunable {
 public:
  // A name that does not exist or a value its type refuses fails the test.
  ScopedTunable(std::string name, const std::string& value) : name_(std::move(name)) {
    EXPECT_TRUE(SetGlobalConstant(name_, value)) << name_ << "=" << value;
  }
  ~ScopedTunable() { SetGlobalConstant(name_, GetGlobalConstantDefaultValue(name_)); }
  ScopedTunable(const ScopedTunable&) = delete;
  ScopedTunable& operator=(const ScopedTunable&) = delete;

 private:
  const std::string name_;
};

}  // namespace velmora::testing_support
