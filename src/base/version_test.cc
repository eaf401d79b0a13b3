#include "base/version.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(VersionTest, TextsAreConsistent) {
  const std::string& full = GetFullVersion();
  const std::string& release = GetReleaseVersion();
  ASSERT_FALSE(full.empty());
  EXPECT_FALSE(GetShortVersion().empty());
  // The short version is the release version's major.minor.
  EXPECT_EQ(release.rfind(GetShortVersion(), 0), 0u);
  if (IsReleaseBuild()) {
    EXPECT_EQ(full.rfind(release + " (", 0), 0u);
    EXPECT_EQ(full.back(), ')');
  } else {
    EXPECT_EQ(full.rfind("trunk version ", 0), 0u);
    EXPECT_EQ(GetShortVersion(), "0.1");
  }
  // One object per text.
  EXPECT_EQ(&GetFullVersion(), &full);
}

}  // namespace
}  // namespace velmora
