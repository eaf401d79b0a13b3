#include "time/time_sync.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "time/clock.h"
#include "time/global_time.h"

namespace velmora {
namespace {

TEST(TimeSyncTest, BeforeAnyAnswerTheGlobalTimeIsTheWallClockOfConstruction) {
  InstallFakeClock();
  SetFakeTimeMs(1'000'000);
  {
    TimeSync time_sync;
    EXPECT_EQ(time_sync.GetGlobalTimeMs(), 1'000'000);
    SetFakeTimeMs(1'000'500);
    EXPECT_EQ(time_sync.GetGlobalTimeMs(), 1'000'500);
    EXPECT_EQ(time_sync.GetGlobalTimeS(), 1'000);
    EXPECT_EQ(time_sync.GlobalToSteadyTimeMs(1'002'000), 1'002'000);
    ScopedLogCapture capture;
    time_sync.Disable();
    EXPECT_TRUE(capture.Contains("TimeSync is disabled"));
    // Stop without Initialize has nothing to stop.
    time_sync.Stop();
  }
  FakeClock::Shutdown();
}

TEST(TimeSyncTest, TheProcessWideObjectIsTheGlobalTimeOfTheLowerLayers) {
  TimeSync* time_sync = TimeSync::GetInstance();
  EXPECT_EQ(TimeSync::GetInstance(), time_sync);
  const int64_t before = time_sync->GetGlobalTimeMs();
  const int64_t global = GetGlobalTimeMs();
  EXPECT_GE(global, before);
  EXPECT_LE(global, time_sync->GetGlobalTimeMs());
}

}  // namespace
}  // namespace velmora
