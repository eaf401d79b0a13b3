// The poll limiter of stat calls on an open file: a grace time after open, a
// number of stat calls first, then at most one poll per interval.
#include "file/file_size_poll_limiter.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/scoped_tunable.h"
#include "time/clock.h"

namespace velmora {
namespace {

class FileSizePollLimiterTest : public testing::Test {
 protected:
  FileSizePollLimiterTest() {
    InstallFakeClock();
    SetFakeTimeMs(1'000'000);
  }
  ~FileSizePollLimiterTest() override { FakeClock::Shutdown(); }
};

// With the defaults (grace 1000 ms, 5 stat calls, interval 500 ms): the
// seventh call is the first that may poll once the file has been open for
// more than a second; then every call waits for the interval.
TEST_F(FileSizePollLimiterTest, GraceTimeStatCallsAndInterval) {
  FileSizePollLimiter limiter;
  struct Call {
    int64_t at_ms;  // since the limiter was made
    bool polls;
  };
  const std::vector<Call> calls = {
      {0, false},    {10, false},   {20, false},
      {30, false},   {40, false},   {50, false},  // six calls counted
      {60, false},                                // the seventh, but within the grace time
      {1000, false},                              // grace time not yet passed (1000 ms is not more)
      {1001, true},                               // the first poll
      {1400, false}, {1501, false},               // within the interval (500 ms is not more)
      {1502, true},  {1502, false}, {2003, true},
  };
  for (const Call& call : calls) {
    SetFakeTimeMs(1'000'000 + call.at_ms);
    EXPECT_EQ(limiter.ShouldPoll(), call.polls) << "at " << call.at_ms;
  }
}

TEST_F(FileSizePollLimiterTest, TheTunablesAreReadAtEachCall) {
  FileSizePollLimiter limiter;
  testing_support::ScopedTunable grace("update_open_file_size_grace_ms", "0");
  testing_support::ScopedTunable stats("update_open_file_size_after_stats", "0");
  SetFakeTimeMs(1'000'001);
  EXPECT_FALSE(limiter.ShouldPoll()) << "the first call is counted before it may poll";
  EXPECT_TRUE(limiter.ShouldPoll());
}

}  // namespace
}  // namespace velmora
