/*
 * Exercises registration, lookup and switching on three flags that register themselves during
 * static initialisation and are shared by the tests in this process. The fixture puts their states
 * back through the switching functions, so a test may leave them either way. Log output is checked
 * by counting lines in a ScopedLogCapture, and option values run through a table of expected
 * errors and states. Name collisions end the process, so they are provoked in death tests, whose
 * child process keeps the extra registrations to itself.
 */
#include "base/feature_flag.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

FeatureFlag flag_off("test_flag_off", false);
FeatureFlag flag_on("test_flag_on", true);
FeatureFlag flag_other("test-flag-other", false);

// Puts the test flags back to their defaults.
class FeatureFlagTest : public ::testing::Test {
 protected:
  // FeaturesOption also calls this between its cases, so it must work at any point of a test and
  // from any state of the flags.
  void TearDown() override {
    DisableFeature("test_flag_off");
    EnableFeature("test_flag_on");
    DisableFeature("test-flag-other");
  }
};

TEST_F(FeatureFlagTest, LookupIsExact) {
  EXPECT_EQ(FindFeatureFlag("test_flag_off"), &flag_off);
  EXPECT_EQ(FindFeatureFlag("TEST_FLAG_OFF"), nullptr);
  // The lookup does not interpret the prefix; EnableFeature strips it before looking up.
  EXPECT_EQ(FindFeatureFlag("notest_flag_off"), nullptr);
  EXPECT_EQ(FindFeatureFlag(""), nullptr);
  EXPECT_EQ(flag_off.GetName(), "test_flag_off");
  EXPECT_FALSE(flag_off.IsEnabled());
  EXPECT_TRUE(flag_on.IsEnabled());
  EXPECT_TRUE(IsFeatureEnabled("test_flag_on"));
  EXPECT_FALSE(IsFeatureEnabled("test_flag_off"));
  EXPECT_FALSE(IsFeatureEnabled("no_such_flag"));
}

TEST_F(FeatureFlagTest, NameLists) {
  // Checked with Contains, as the registry also lists any other flag linked into the test binary.
  const std::vector<std::string> all = GetFeatureNames();
  EXPECT_THAT(all, Contains("test_flag_off"));
  EXPECT_THAT(all, Contains("test_flag_on"));
  EXPECT_THAT(all, Contains("test-flag-other"));
  const std::vector<std::string> enabled = GetEnabledFeatureNames();
  EXPECT_THAT(enabled, Contains("test_flag_on"));
  EXPECT_THAT(enabled, Not(Contains("test_flag_off")));
  for (const std::string& name : enabled) {
    EXPECT_TRUE(IsFeatureEnabled(name)) << name;
  }
}

TEST_F(FeatureFlagTest, SwitchingByName) {
  ScopedLogCapture capture;
  EXPECT_TRUE(EnableFeature("test_flag_off"));
  EXPECT_TRUE(flag_off.IsEnabled());
  EXPECT_EQ(capture.Count("Feature test_flag_off enabled."), 1);

  EXPECT_TRUE(EnableFeature("notest_flag_on"));
  EXPECT_FALSE(flag_on.IsEnabled());
  EXPECT_EQ(capture.Count("Feature test_flag_on disabled."), 1);

  // Switching off a flag that is off already is no unknown feature.
  EXPECT_TRUE(EnableFeature("notest_flag_on"));
  EXPECT_FALSE(flag_on.IsEnabled());
  // Still one line: the repeated request returned true without logging again.
  EXPECT_EQ(capture.Count("Feature test_flag_on disabled."), 1);

  EXPECT_FALSE(EnableFeature("no_such_flag"));
  // Only one "no" is stripped, which leaves "no_such_flag", and that is not registered.
  EXPECT_FALSE(EnableFeature("nono_such_flag"));
  EXPECT_FALSE(EnableFeature("no"));
  EXPECT_FALSE(EnableFeature(""));

  EXPECT_TRUE(DisableFeature("test_flag_off"));
  EXPECT_FALSE(flag_off.IsEnabled());
  // DisableFeature wants the exact name, so the "no" form is unknown to it.
  EXPECT_FALSE(DisableFeature("notest_flag_off"));
  EXPECT_THAT(capture.lines(), Contains(testing::HasSubstr("[ I |")));
}

TEST_F(FeatureFlagTest, FeaturesOption) {
  struct Case {
    const char* value;
    const char* error;  // null: accepted
    // Expected states of flag_off and flag_on afterwards, checked for rejected values too.
    bool off_after;
    bool on_after;
  };
  // The defaults are off and on, so the first case turns both round. "all:test_flag_off" fails at
  // its first piece, because "all" is special only as the entire value, and so leaves both flags
  // at their defaults.
  const Case cases[] = {
      {"test_flag_off:notest_flag_on", nullptr, true, false},
      {"", nullptr, false, true},
      // Pieces before the unknown one stay applied.
      {"test_flag_off:", "Unknown feature ", true, true},
      {"all:test_flag_off", "Unknown feature all", false, true},
      {"notest_flag_off:notest_flag_on:bogus", "Unknown feature bogus", false, false},
  };
  for (const Case& c : cases) {
    TearDown();
    if (c.error == nullptr) {
      EXPECT_NO_THROW(ApplyFeaturesOption(c.value)) << c.value;
    } else {
      try {
        ApplyFeaturesOption(c.value);
        // Reached only when nothing was thrown, which would otherwise go unreported.
        ADD_FAILURE() << c.value << ": no exception";
      } catch (const InvalidCommandLineParametersException& e) {
        EXPECT_STREQ(e.what(), c.error) << c.value;
      }
    }
    EXPECT_EQ(flag_off.IsEnabled(), c.off_after) << c.value;
    EXPECT_EQ(flag_on.IsEnabled(), c.on_after) << c.value;
  }
}

TEST_F(FeatureFlagTest, AllSwitchesEveryFlagOnAndLogsEach) {
  ScopedLogCapture capture;
  ApplyFeaturesOption("all");
  EXPECT_THAT(GetEnabledFeatureNames(), UnorderedElementsAreArray(GetFeatureNames()));
  for (const std::string& name : GetFeatureNames()) {
    // One line also for flags that were on already, since EnableAllFeatures logs without looking
    // at the state.
    EXPECT_EQ(capture.Count("Feature " + name + " enabled."), 1) << name;
  }
}

TEST(FeatureFlagDeathTest, CollidingNamesAreFatal) {
  EXPECT_DEATH(FeatureFlag("test_flag_off", true),
               "Assertion has failed registry->find\\(flag_name\\) == registry->end\\(\\): "
               "Feature name test_flag_off already taken");
  // The pattern repeats the source text of the CHECK condition, down to the space after "substr(",
  // so reformatting that line in the constructor breaks this test.
  EXPECT_DEATH(FeatureFlag("notest_flag_off", true),
               "Assertion has failed registry->find\\(flag_name.substr\\( "
               "strlen\\(kDisableFeaturePrefix\\)\\)\\) == registry->end\\(\\): "
               "Feature name notest_flag_off cannot be taken");
  // The "no" form has to be registered first to reach the second check, so both flags are made
  // inside the death statement.
  EXPECT_DEATH(
      {
        static FeatureFlag disabled_form("nonew_thing", false);
        FeatureFlag("new_thing", false);
      },
      "Assertion has failed registry->find\\(std::string\\(kDisableFeaturePrefix\\) \\+ "
      "flag_name\\) == registry->end\\(\\): Feature name new_thing cannot be taken");
}

}  // namespace
}  // namespace velmora
