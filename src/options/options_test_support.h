#pragma once

// Test support for the option set: a scratch directory for configuration
// files and argument vectors that the options may write into.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/feature_flag.h"
#include "options/options.h"

namespace velmora::testing_support {

// 8 GiB: a machine on which the default cache size passes validation.
inline constexpr int64_t kTestMemoryBytes = 8LL << 30;

class OptionsTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/options_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unsetenv(kClientOptionsVariable);
    // Tests switch this one off; every test starts with its default.
    EnableFeature("negotiate_encryption");
  }

  // Writes `content` to the file `name` in the scratch directory.
  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << content;
    return path;
  }

  std::string dir_;
};

// An argv whose strings the options may overwrite, like the real one.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : storage_(std::move(args)) {
    for (std::string& arg : storage_) {
      pointers_.push_back(arg.data());
    }
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }
  // The argument as it now reads in memory, zero bytes included.
  const std::string& at(size_t i) const { return storage_[i]; }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

}  // namespace velmora::testing_support
