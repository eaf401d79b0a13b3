#pragma once

// Sets a tunable (GlobalConstant) by name for one scope and puts its default
// back afterwards:
//
//   testing_support::ScopedTunable windows("number_of_sequential_windows", "1");
//
// A bool takes the words of the command line ("true", "yes", "on", "1" and
// "false", "no", "off", "0", in any letter case).  The registry's text form,
// which SetGlobalConstant parses, reads a bool as true only when the text
// contains "true", and a bool prints as "1"/"0": neither "1" nor the printed
// default can be handed back to it as they are, so bools go through here as
// "true"/"false".  Likewise a char prints as its code ("35") but is set by
// the character itself ("#").

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

#include "base/global_constant.h"

namespace velmora::testing_support {

class ScopedTunable {
 public:
  // A name that does not exist or a value its type refuses fails the test.
  ScopedTunable(std::string name, const std::string& value) : name_(std::move(name)), constant_(Find(name_)) {
    if (constant_ == nullptr) {
      ADD_FAILURE() << "no tunable named " << name_;
      return;
    }
    std::string text = value;
    if (IsBool() && !BoolWordToText(value, &text)) {
      ADD_FAILURE() << name_ << "=" << value << ": not a bool";
      return;
    }
    EXPECT_TRUE(SetGlobalConstant(name_, text)) << name_ << "=" << value;
  }
  ~ScopedTunable() {
    if (constant_ == nullptr) return;
    std::string text = constant_->DefaultToString();
    if (IsBool()) text = text == "1" ? "true" : "false";
    if (IsChar()) text = std::string(1, static_cast<char>(std::stoi(text)));
    EXPECT_TRUE(SetGlobalConstant(name_, text)) << name_ << "=" << text;
    EXPECT_TRUE(constant_->IsDefault()) << name_ << " stays at " << constant_->ValueToString();
  }
  ScopedTunable(const ScopedTunable&) = delete;
  ScopedTunable& operator=(const ScopedTunable&) = delete;

 private:
  static GlobalConstantInterface* Find(const std::string& name) {
    for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
      if (constant->GetName() == name) return constant;
    }
    return nullptr;
  }
  bool IsBool() const { return dynamic_cast<GlobalConstant<bool>*>(constant_) != nullptr; }
  bool IsChar() const { return dynamic_cast<GlobalConstant<char>*>(constant_) != nullptr; }
  // The command line's bool words as "true"/"false"; false for any other text.
  static bool BoolWordToText(const std::string& word, std::string* text) {
    std::string lower;
    for (const char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
      *text = "true";
      return true;
    }
    if (lower == "false" || lower == "no" || lower == "off" || lower == "0") {
      *text = "false";
      return true;
    }
    return false;
  }

  const std::string name_;
  GlobalConstantInterface* const constant_;
};

}  // namespace velmora::testing_support
