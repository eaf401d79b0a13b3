#include "util/logging.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace velmora {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class UtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) {
      saved_tz_ = tz;
    }
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

// 2021-03-07 09:05:02 UTC and 2021-01-01 00:00:00 UTC.
constexpr int64_t kMarch7 = 1615107902;
constexpr int64_t kJanuary1 = 1609459200;

TEST_F(UtcTest, PrefixLayout) {
  EXPECT_EQ(FormatLogPrefix(kMarch7, 123456, 4711, "4.7", nullptr, kLogLevel_WARNING),
            "[ W |  3/ 7 09:05:02.123 | 4711  | 4.7 ] ");
  EXPECT_EQ(FormatLogPrefix(kJanuary1, 7999, 7, "0.1", nullptr, kLogLevel_INFO),
            "[ I |  1/ 1 00:00:00.007 | 7     | 0.1 ] ");
  EXPECT_EQ(FormatLogPrefix(kJanuary1, 0, 123456, nullptr, nullptr, kLogLevel_EMERGENCY),
            "[ e |  1/ 1 00:00:00.000 | 123456 ] ");
  EXPECT_EQ(FormatLogPrefix(kJanuary1, 0, 1, "0.1", "velmora-client", kLogLevel_ERROR),
            "[ E |  1/ 1 00:00:00.000 | 1     |       velmora-client | 0.1 ] ");
}

TEST_F(UtcTest, LevelLetters) {
  const std::string letters = "eACEWNIDT";
  for (int level = 0; level <= 8; ++level) {
    EXPECT_EQ(FormatLogPrefix(kJanuary1, 0, 1, nullptr, nullptr, level)[2], letters[level]);
  }
}

TEST_F(UtcTest, UnknownLevelPrintsUAfterAnError) {
  testing::internal::CaptureStderr();
  const std::string prefix = FormatLogPrefix(kJanuary1, 0, 1, nullptr, nullptr, 9);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(prefix[2], 'U');
  EXPECT_EQ(FormatLogPrefix(kJanuary1, 0, 1, nullptr, nullptr, -1)[2], 'U');
  EXPECT_THAT(err, HasSubstr("[ E |"));
  EXPECT_THAT(err, HasSubstr("Could not determine log level."));
}

TEST(LogLevelTest, Names) {
  const char* names[] = {"Emergency", "Alert", "Critical", "Error", "Warning",
                         "Notice",    "Info",  "Debug",    "Trace"};
  for (int level = 0; level <= 8; ++level) {
    EXPECT_EQ(LogLevelToString(level), names[level]);
  }
  EXPECT_EQ(LogLevelToString(9), "Unknown");
  EXPECT_EQ(LogLevelToString(-1), "Unknown");
}

int evaluations = 0;
int Counted() { return ++evaluations; }

TEST(LogStatementTest, UnproducedLevelsBuildNoText) {
  EXPECT_TRUE(Logging::Get()->IsLevelEnabled(kLogLevel_INFO));
  EXPECT_FALSE(Logging::Get()->IsLevelEnabled(kLogLevel_DEBUG));
  evaluations = 0;
  testing::internal::CaptureStderr();
  LOG(DEBUG) << "hidden " << Counted();
  LOG(TRACE) << "hidden " << Counted();
  LOG(INFO) << "shown " << Counted();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(evaluations, 1);
  EXPECT_THAT(err, Not(HasSubstr("hidden")));
  EXPECT_THAT(err, ContainsRegex("^\\[ I \\| [ 0-9]+/[ 0-9]+ [0-9:.]+ \\| [0-9]+ *\\| "
                                 "[0-9.]+ \\] shown 1\n$"));
}

TEST(LogStatementTest, IfElseBindsAsWritten) {
  testing::internal::CaptureStderr();
  if (evaluations < 0)
    LOG(WARNING) << "wrong branch";
  else
    LOG(WARNING) << "right branch";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("right branch"));
  EXPECT_THAT(err, Not(HasSubstr("wrong branch")));
}

TEST(CheckTest, PassingCheckEvaluatesNoDetails) {
  evaluations = 0;
  CHECK(1 + 1 == 2) << Counted();
  EXPECT_EQ(evaluations, 0);
}

TEST(CheckDeathTest, FailedCheckLogsAndAborts) {
  const int value = 3;
  EXPECT_DEATH(CHECK(value == 4) << "value is " << value,
               "Assertion has failed value == 4: value is 3(.|\n)*"
               "Fatal error at [0-9a-f]+:[0-9a-f]+:[0-9]+\\. Aborting process\\.");
}

TEST(CheckDeathTest, EmergencyStatementIsFatal) {
  EXPECT_DEATH(LOG(EMERGENCY) << "the end", "\\[ e \\|.* the end");
}

TEST(ThrowUnlessTest, LogsAndThrows) {
  const int x = 0;
  THROW_UNLESS(x == 0, "never");
  testing::internal::CaptureStderr();
  try {
    THROW_UNLESS(x > 1, "x=" << x);
    FAIL() << "did not throw";
  } catch (const VelmoraException& e) {
    EXPECT_STREQ(e.what(), "x > 1 has failed: x=0");
    EXPECT_GT(e.backtrace_.count, 0);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[ E |"));
  EXPECT_THAT(err, HasSubstr("Throwing as x > 1 has failed: x=0"));
}

}  // namespace
}  // namespace velmora
