#include "time/clock.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/interrupting_signal.h"

namespace velmora {
namespace {

TEST(ClockTest, PreciseClocksAdvance) {
  Clock* clock = GetClock();
  ASSERT_NE(clock, nullptr);
  const int64_t a = clock->SteadyNowNs();
  const int64_t b = clock->SteadyNowNs();
  EXPECT_LE(a, b);
  // System time is since the epoch: after 2020.
  EXPECT_GT(clock->SystemNowNs(), 1'577'836'800LL * 1'000'000'000);
  EXPECT_EQ(clock->UsesCoarseClocks(), CoarseClocksUsable());
}

// The coarse clocks lag the precise ones by up to a kernel tick, and by
// more on a loaded virtual machine whose timekeeping runs late; what they
// must do is follow the same time: never ahead of it, and catching up.  A
// bound on the lag would be a guess at the kernel's tick rate and the load.
bool CatchesUp(const std::function<int64_t()>& read, int64_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

TEST(ClockTest, CoarseReadingsFollowThePreciseOnes) {
  Clock* clock = GetClock();
  const int64_t before = clock->SteadyNowNs();
  const int64_t coarse = clock->SteadyCoarseNowNs();
  const int64_t tick = clock->SteadyTickNs();
  const int64_t after = clock->SteadyNowNs();
  EXPECT_LE(coarse, after);
  EXPECT_LE(tick, after);
  EXPECT_TRUE(CatchesUp([clock] { return clock->SteadyCoarseNowNs(); }, before));
  EXPECT_TRUE(CatchesUp([clock] { return clock->SteadyTickNs(); }, after));
}

TEST(FakeClockTest, TimeMovesOnlyByHand) {
  InstallFakeClock();
  SetFakeTimeSeconds(10);
  Clock* clock = GetClock();
  EXPECT_EQ(clock->SteadyNowNs(), 10'000'000'000);
  EXPECT_EQ(clock->SteadyCoarseNowNs(), 10'000'000'000);
  EXPECT_EQ(clock->SystemNowNs(), 10'000'000'000);
  EXPECT_EQ(clock->SystemCoarseNowNs(), 10'000'000'000);
  EXPECT_EQ(clock->GetSteadyCoarseTimeMs(), 10'000);
  EXPECT_EQ(clock->GetSteadyTickMs(), 10'000);
  EXPECT_EQ(clock->GetSystemCoarseTimeS(), 10);
  SetFakeTimeMs(10'250);
  EXPECT_EQ(GetSteadyNs().Get(), 10'250'000'000);
  EXPECT_EQ(Clock::steady_coarse_clock::now().time_since_epoch().count(), 10'250'000'000);
  // Elapsed milliseconds truncate.
  EXPECT_EQ(GetElapsedMs(steady_ns_t(10'250'000'000 - 1'999'999)), 1);
  EXPECT_EQ(GetElapsedNs(steady_ns_t(10'000'000'000)), 250'000'000);
  EXPECT_EQ(GetSteadyDeadlineNs(5).Get(), 10'250'000'005);
  EXPECT_EQ(SteadyNsToSystemNs(7), 7);
  FakeClock::Shutdown();
  EXPECT_GT(GetClock()->SystemNowNs(), 1'577'836'800LL * 1'000'000'000);
}

TEST(FakeClockTest, InstallationsNest) {
  Clock* real = GetClock();
  InstallFakeClock();
  SetFakeTimeMs(5);
  InstallFakeClock();
  EXPECT_EQ(GetClock()->SteadyNowNs(), 0);
  SetFakeTimeMs(9);
  FakeClock::Shutdown();
  EXPECT_EQ(GetClock()->SteadyNowNs(), 5'000'000);
  FakeClock::Shutdown();
  EXPECT_EQ(GetClock(), real);
}

// Timer runners and pool workers read the clock while tests install and
// remove fake clocks; a replaced clock must stay readable.
TEST(FakeClockTest, ReadersOnOtherThreadsSurviveReplacements) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      GetClock()->SteadyNowNs();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    InstallFakeClock();
    SetFakeTimeMs(i);
    FakeClock::Shutdown();
  }
  stop = true;
  reader.join();
}

TEST(FakeClockDeathTest, ShutdownWithoutFakeClockIsFatal) {
  EXPECT_DEATH(FakeClock::Shutdown(),
               "Assertion has failed fake_clock != nullptr: Active clock is not a FakeClock");
}

TEST(ClockTest, ResetClockReplacesTheGlobalClock) {
  ResetClock();
  ASSERT_NE(GetClock(), nullptr);
  EXPECT_GT(GetClock()->SteadyNowNs(), 0);
}

TEST(SleepTest, NonPositiveReturnsAtOnce) {
  const int64_t start = GetClock()->SteadyNowNs();
  SleepForMilliseconds(0);
  SleepForMilliseconds(-100);
  SleepForSeconds(-1);
  SleepForMicroseconds(0);
  // A negative time taken as unsigned, or as its size, would sleep a second
  // or more; a loaded machine may hold the thread for a good part of that.
  EXPECT_LT(GetClock()->SteadyNowNs() - start, 1'000'000'000);
}

TEST(SleepTest, SignalsDoNotShortenTheSleep) {
  testing_support::ScopedInterruptingSignal interrupting(SIGUSR1);  // nanosleep sees EINTR
  std::atomic<bool> done{false};
  const int64_t start = GetClock()->SteadyNowNs();
  std::thread sleeper([&] {
    SleepForMilliseconds(300);
    done = true;
  });
  const pthread_t handle = sleeper.native_handle();
  for (int i = 0; i < 5 && !done; ++i) {
    pthread_kill(handle, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sleeper.join();
  EXPECT_GE(GetClock()->SteadyNowNs() - start, 300'000'000);
}

TEST(DurationTextTest, CountAndUnit) {
  std::ostringstream out;
  out << std::chrono::seconds(5) << ' ' << std::chrono::milliseconds(20) << ' '
      << std::chrono::microseconds(7) << ' ' << std::chrono::nanoseconds(3);
  EXPECT_EQ(out.str(), "5s 20ms 7us 3ns");
}

}  // namespace
}  // namespace velmora
