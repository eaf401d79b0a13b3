/*
 * Checks the ranking through both overloads, then the exceptions for a mode that is unset,
 * received with an undeclared number, or passed in directly as one.
 */
#include "schemas/access_mode.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace velmora::schemas {
namespace {

using pbrpc::FileAccessCapability;

TEST(AccessModeTest, PrecedenceOfEachMode) {
  struct Case {
    FileAccessCapability::Mode mode;
    int precedence;
  };
  const Case cases[] = {
      {FileAccessCapability::READ_ONLY, 1},
      {FileAccessCapability::READ_WRITE, 2},
      {FileAccessCapability::READ_WRITE_NO_EXTEND, 2},
      {FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE, 3},
      {FileAccessCapability::READ_ONLY_FROZEN, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FileAccessCapability::Mode_Name(c.mode));
    EXPECT_EQ(AccessModePrecedence(c.mode), c.precedence);
    FileAccessCapability capability;
    capability.set_access_mode(c.mode);
    // This overload tests presence first and then delegates, so a set mode must rank the same both
    // ways.
    EXPECT_EQ(AccessModePrecedence(capability), c.precedence);
  }
}

TEST(AccessModeTest, ModeMissingOrUndeclaredHasNoPrecedence) {
  // Unset, the mode reads as READ_ONLY, but a capability without it has no
  // precedence at all.
  FileAccessCapability capability;
  capability.set_global_file_id("v:1");
  try {
    AccessModePrecedence(capability);
    FAIL() << "no exception";
  } catch (const VelmoraException& e) {
    // The text is spelled out, not taken from kMissingAccessMode, so a changed constant fails
    // here.
    EXPECT_STREQ(e.what(), "File access capability is missing access mode.");
  }

  // An undeclared number received stays out of the field, and so has none.
  ASSERT_TRUE(capability.ParseFromString(std::string("\x28\x06", 2)));
  // Parsing leaves has_access_mode() false, so the presence check throws before the switch is
  // reached.
  EXPECT_THROW(AccessModePrecedence(capability), VelmoraException);

  try {
    // The cast skips the message and its presence check; 9 matches no case and reaches the throw
    // after the switch.
    AccessModePrecedence(static_cast<FileAccessCapability::Mode>(9));
    FAIL() << "no exception";
  } catch (const VelmoraException& e) {
    EXPECT_STREQ(e.what(), "Unknown file access mode 9");
  }
}

}  // namespace
}  // namespace velmora::schemas
