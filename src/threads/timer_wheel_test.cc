#include "threads/timer_wheel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "base/text.h"
#include "metrics/metric.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/threads.h"
#include "tests/support/wait_until.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer_status_page.h"
#include "time/clock.h"
#include "util/logger.h"
#include "util/logging.h"

namespace velmora {
namespace {

// A second divisible by 3600, so that minute and hour boundaries are easy
// to name; the tests start half a second into it.
constexpr int64_t kStartSecond = 360'000;
constexpr int64_t kStartMs = kStartSecond * 1000 + 500;

// A wheel on a clock moved by hand.  Timers run on the test's own one-worker
// pool, so that a test can wait until a dispatched timer has been handled.
// Whether a log line ("[ W | date time | thread id | ... ] text") was
// written by a live thread whose name starts with `prefix`.
bool LoggedByThreadNamed(const std::string& line, const std::string& prefix) {
  const size_t first = line.find(" | ");
  const size_t second = first == std::string::npos ? first : line.find(" | ", first + 3);
  if (second == std::string::npos) return false;
  const size_t end = line.find(" | ", second + 3);
  // The id is padded to a width of five.
  const std::string tid = TrimWhitespace(line.substr(second + 3, end - second - 3));
  std::ifstream comm("/proc/self/task/" + tid + "/comm");
  std::string name;
  return std::getline(comm, name) && name.starts_with(prefix);
}

class TimerWheelTest : public testing::Test {
 protected:
  void SetUp() override {
    LowerTimerPools();
    InstallFakeClock();
    SetFakeTimeMs(kStartMs);
    pool_ = std::make_unique<ThreadPoolExecutor>("timertest", 1);
    wheel_ = std::make_unique<TimerWheelExecutor>("t");
    wheel_->Start();
  }
  void TearDown() override {
    wheel_.reset();
    pool_.reset();
    FakeClock::Shutdown();
  }

  std::shared_ptr<RegisteredTimer> MakeTimer(const char* name, std::function<void()> callback) {
    return std::make_shared<RegisteredTimer>(name, std::move(callback), pool_.get());
  }

  // Moves the clock into the second after `second` and waits until the
  // wheel has handled everything due up to `second`.
  void RunThrough(int64_t second) {
    SetFakeTimeMs((second + 1) * 1000);
    wheel_->WakeRunner();
    ASSERT_TRUE(WaitUntil([&] { return wheel_->GetCurrentSecond() > second; }));
    // The new second shows at the start of the step that moves entries down
    // (a resync after the jump); the count waits for that step's end, so the
    // listings after this see where the step placed them.
    wheel_->CountEntries();
    pool_->WaitForIdle();
  }

  std::unique_ptr<ThreadPoolExecutor> pool_;
  std::unique_ptr<TimerWheelExecutor> wheel_;
};

TEST_F(TimerWheelTest, ListsOnlyTimersDueAMinuteOrMoreAhead) {
  const struct {
    const char* name;
    int64_t delay_ms;
    bool listed;
  } kCases[] = {
      {"now", 0, false},        {"thirty", 30'000, false},      {"minute", 60'000, true},
      {"ninety", 90'000, true}, {"two-hours", 7'200'000, true}, {"almost-day", 86'399'999, true},
  };
  std::vector<std::shared_ptr<RegisteredTimer>> timers;
  Gate never;
  for (const auto& c : kCases) {
    // The timers of this test must not run: their pool is kept busy.
    timers.push_back(MakeTimer(c.name, [] {}));
  }
  pool_->Add("busy", [&] { never.Wait(); });
  for (size_t i = 0; i < timers.size(); ++i) {
    wheel_->Schedule(timers[i], kCases[i].delay_ms);
  }
  const auto listed = wheel_->GetRegisteredTimers();
  for (size_t i = 0; i < timers.size(); ++i) {
    const std::pair<std::string, int64_t> entry(kCases[i].name, kStartMs + kCases[i].delay_ms);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), entry), kCases[i].listed ? 1 : 0)
        << kCases[i].name;
  }
  never.Open();
  // The busy task may not have reached the gate yet.
  pool_->WaitForIdle();
}

TEST_F(TimerWheelTest, TimerMovesDownTheWheelAndRunsInItsSecond) {
  std::atomic<int> runs{0};
  std::atomic<int64_t> ran_at_ms{0};
  auto timer = MakeTimer("ninety", [&] {
    ran_at_ms = GetClock()->GetSteadyCoarseTimeMs();
    ++runs;
  });
  wheel_->Schedule(timer, 90'000);
  const int64_t due_ms = kStartMs + 90'000;
  EXPECT_EQ(timer->GetNextExecutionMs(), due_ms);
  EXPECT_EQ(wheel_->GetRegisteredTimers().size(), 1u);

  // Past the minute boundary the timer sits in a second slot: not listed.
  RunThrough(kStartSecond + 61);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(wheel_->GetRegisteredTimers().empty());
  EXPECT_EQ(wheel_->CountEntries(), 1u);

  RunThrough(kStartSecond + 88);
  EXPECT_EQ(runs.load(), 0);
  SetFakeTimeMs(due_ms);
  wheel_->WakeRunner();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  EXPECT_EQ(ran_at_ms.load(), due_ms);
  EXPECT_TRUE(timer->IsUnscheduled());
  EXPECT_EQ(wheel_->CountEntries(), 0u);
}

TEST_F(TimerWheelTest, TimerMovedLaterIsMetEarlyAndRunsAtItsNewTime) {
  auto* early = MetricByName<CounterMetric>("/timer/early_reschedule");
  const int64_t early_before = early->Value();
  std::atomic<int> runs{0};
  auto timer = MakeTimer("moved", [&] { ++runs; });
  wheel_->Schedule(timer, 5'000);
  timer->RescheduleLocked(10'000);
  RunThrough(kStartSecond + 5);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(timer->GetNextExecutionMs(), kStartMs + 10'000);
  EXPECT_EQ(wheel_->CountEntries(), 1u) << "placed again for its new time";
  EXPECT_EQ(early->Value() - early_before, 1);
  RunThrough(kStartSecond + 8);
  EXPECT_EQ(runs.load(), 0);
  SetFakeTimeMs(kStartMs + 10'000);
  wheel_->WakeRunner();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
}

TEST_F(TimerWheelTest, CallbackThatReschedulesRunsOncePerSecond) {
  auto* active = MetricByName<GaugeMetricWithStats>("/timer/active");
  auto* registered = MetricByName<GaugeMetricWithStats>("/timer/registered");
  const int64_t active_before = active->Value();
  const int64_t registered_before = registered->Value();
  std::atomic<int> runs{0};
  std::shared_ptr<RegisteredTimer> timer;
  timer = MakeTimer("periodic", [&] {
    if (++runs < 3) {
      timer->Reschedule(1000);
    }
  });
  EXPECT_EQ(registered->Value() - registered_before, 1);
  wheel_->Schedule(timer, 1000);
  EXPECT_EQ(active->Value() - active_before, 1);
  for (int i = 1; i <= 4; ++i) {
    SetFakeTimeMs(kStartMs + i * 1000);
    wheel_->WakeRunner();
    ASSERT_TRUE(WaitUntil([&] { return runs.load() >= std::min(i, 3); })) << i;
  }
  RunThrough(kStartSecond + 6);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_TRUE(timer->IsUnscheduled());
  EXPECT_EQ(wheel_->CountEntries(), 0u);
  EXPECT_EQ(active->Value(), active_before);
  // A timer scheduled with no delay, and scheduled twice, counts once.
  Gate release;
  pool_->Add("busy", [&] { release.Wait(); });
  wheel_->Schedule(timer, 0);
  wheel_->Schedule(timer, 0);
  EXPECT_EQ(active->Value() - active_before, 1);
  release.Open();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 4; }));
  pool_->WaitForIdle();
  EXPECT_EQ(active->Value(), active_before);
  timer.reset();
  // The wheel lets go of a second entry when it meets it.
  EXPECT_TRUE(WaitUntil([&] { return registered->Value() == registered_before; }));
}

// Scheduling a scheduled timer again moves it: one entry, one run per due
// time, however often it was scheduled.
TEST_F(TimerWheelTest, SchedulingAScheduledTimerAgainMovesIt) {
  auto* next_minute = MetricByName<GaugeMetric>("/timerwheel/timers/0_to_59");
  const int64_t entries_before = next_minute->Value();
  std::atomic<int> runs{0};
  std::shared_ptr<RegisteredTimer> timer;
  timer = MakeTimer("periodic", [&] {
    if (++runs < 3) {
      timer->Reschedule(1000);
    }
  });
  for (int i = 0; i < 3; ++i) {
    wheel_->Schedule(timer, 1000);
  }
  EXPECT_EQ(wheel_->CountEntries(), 1u);
  RunThrough(kStartSecond + 1);
  EXPECT_EQ(runs.load(), 1);
  // The stale entries were dropped when met; only the new one is left.
  EXPECT_EQ(next_minute->Value() - entries_before, 1);
  EXPECT_EQ(wheel_->CountEntries(), 1u);
  for (int64_t second = kStartSecond + 2; second <= kStartSecond + 6; ++second) {
    RunThrough(second);
  }
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(next_minute->Value(), entries_before);

  // Moved from the next minute into the hour, and back: listed once.
  wheel_->Schedule(timer, 90'000);
  wheel_->Schedule(timer, 7'200'000);
  wheel_->Schedule(timer, 120'000);
  const auto listed = wheel_->GetRegisteredTimers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].second, timer->GetNextExecutionMs());
  timer->Cancel();
}

TEST_F(TimerWheelTest, CancelledTimerDoesNotRun) {
  std::atomic<int> runs{0};
  auto timer = MakeTimer("cancelled", [&] { ++runs; });
  wheel_->Schedule(timer, 2'000);
  timer->Cancel();
  EXPECT_TRUE(timer->IsUnscheduled());
  RunThrough(kStartSecond + 3);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(wheel_->CountEntries(), 0u) << "the entry is dropped when met";
}

TEST_F(TimerWheelTest, TimerWhoseOwnerDroppedItDoesNotRun) {
  ScopedLogCapture capture;
  std::atomic<int> runs{0};
  auto timer = MakeTimer("dropped", [&] { ++runs; });
  wheel_->Schedule(timer, 1'000);
  timer.reset();
  RunThrough(kStartSecond + 1);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(
      capture.Contains("Timer dropped is about to execute but the original owner seems "
                       "to have dropped it. Not executing it. References: 2"));
  EXPECT_EQ(wheel_->CountEntries(), 0u);
  EXPECT_TRUE(wheel_->GetRegisteredTimers().empty());
}

TEST_F(TimerWheelTest, StopKeepsTimersAndALaggingWheelCatchesUp) {
  ScopedLogCapture capture;
  auto* late = MetricByName<HistogramMetric>("/timer/late_invocation");
  const int64_t late_before = SampleCount(late);
  std::atomic<int> runs{0};
  auto timer = MakeTimer("kept", [&] { ++runs; });
  wheel_->Schedule(timer, 3'000);
  wheel_->Stop();
  SetFakeTimeMs(kStartMs + 100'000);
  EXPECT_EQ(runs.load(), 0);
  wheel_->Start();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  EXPECT_EQ(SampleCount(late) - late_before, 1) << "97 s late";
  ASSERT_TRUE(WaitUntil([&] { return wheel_->GetCurrentSecond() == kStartSecond + 100; }));
  // Behind by 100 s at first; reported once, not for every second caught up.
  // Only this wheel's reports count: the process's default wheel, which an
  // earlier test may have left running, sees the clock jump as well.
  std::vector<std::string> drift;
  for (const std::string& line : capture.lines()) {
    if (line.find("Drift of timer wheel is -") != std::string::npos &&
        LoggedByThreadNamed(line, "V-tp-ttimer")) {
      drift.push_back(line);
    }
  }
  ASSERT_EQ(drift.size(), 1u) << ::testing::PrintToString(drift);
  EXPECT_TRUE(drift[0].find("Drift of timer wheel is -97 s") != std::string::npos ||
              drift[0].find("Drift of timer wheel is -100 s") != std::string::npos);
}

// A clock set back by hand (a fake clock installed or removed under a
// running wheel) leaves the wheel ahead of it.  Once the clock is back, a
// timer for the next second wakes no one: the wheel must look at the clock
// again on its own, not sleep for the whole difference.
TEST_F(TimerWheelTest, AWheelAheadOfTheClockNoticesItsReturn) {
  ScopedLogCapture capture;
  SetFakeTimeMs(kStartMs - 100'000);
  wheel_->WakeRunner();
  ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Drift of timer wheel is 100 s"); }));
  SetFakeTimeMs(kStartMs + 1'000);
  std::atomic<int> runs{0};
  auto timer = MakeTimer("after the return", [&] { ++runs; });
  wheel_->Schedule(timer, 0);
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 1; }, std::chrono::seconds(10)));
}

// A wheel left ahead of a clock set back took every timer placed meanwhile
// for overdue: dispatched at once, not due by the clock, placed again, and
// so on until the clock caught up (every periodic timer of a test process
// spun so once a test's fake clock had jumped days ahead and gone).  The
// wheel goes back with the clock instead, and the timer runs once, at its
// time.
TEST_F(TimerWheelTest, AWheelAheadOfTheClockGoesBackWithIt) {
  auto* early = MetricByName<CounterMetric>("/timer/early_reschedule");
  SetFakeTimeMs(kStartMs - 100'000);
  wheel_->WakeRunner();
  ASSERT_TRUE(WaitUntil([&] { return wheel_->GetCurrentSecond() == kStartSecond - 100; }));
  const int64_t early_before = early->Value();
  std::atomic<int> runs{0};
  auto timer = MakeTimer("after the setback", [&] { ++runs; });
  wheel_->Schedule(timer, 3'000);
  RunThrough(kStartSecond - 99);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(wheel_->CountEntries(), 1u);
  SetFakeTimeMs(kStartMs - 97'000);
  wheel_->WakeRunner();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  pool_->WaitForIdle();
  EXPECT_EQ(early->Value() - early_before, 0) << "never dispatched before its time";
}

TEST_F(TimerWheelTest, OverdueRescheduleRunsAtOnceWithoutOverlapping) {
  ScopedLogCapture capture;
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::shared_ptr<RegisteredTimer> timer;
  timer = MakeTimer("overdue", [&] {
    overlaps += inside.exchange(true) ? 1 : 0;
    if (++runs == 1) {
      timer->Reschedule(1000);
      // Work for "three seconds": the wheel moves past the new due time.
      SetFakeTimeMs(kStartMs + 4'000);
      wheel_->WakeRunner();
      WaitUntil([&] { return wheel_->GetCurrentSecond() == kStartSecond + 4; });
    }
    inside = false;
  });
  wheel_->Schedule(timer, 1'000);
  SetFakeTimeMs(kStartMs + 1'000);
  wheel_->WakeRunner();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(capture.Contains("Timer overdue already overdue. Scheduling now"));
}

// A timer handed over early in its second waits on its worker for its
// millisecond.  That wait is the wheel's: its stop ends it (a process's exit
// otherwise waited for every such timer, and for one whose due time moved
// meanwhile as long as the new delay), and it follows the timer's due time
// as it is now, on the clock as it is now.
class TimerWaitingForItsMillisecondTest : public TimerWheelTest {
 protected:
  // Schedules the timer 900 ms into the next second, moves the clock to
  // that second's start and returns once the timer's task runs on the
  // test's pool: from there on its worker waits for the millisecond.
  void HandOverEarly(const std::shared_ptr<RegisteredTimer>& timer) {
    wheel_->Schedule(timer, 1'400);
    ASSERT_EQ(timer->GetNextExecutionMs(), (kStartSecond + 1) * 1000 + 900);
    SetFakeTimeMs((kStartSecond + 1) * 1000);
    wheel_->WakeRunner();
    ASSERT_TRUE(WaitUntil([&] { return TaskRunning(timer->GetName()); }));
  }
  bool TaskRunning(const std::string& name) {
    for (const ThreadPoolExecutor::Task& task : pool_->GetTaskSnapshot()) {
      if (task.name == name && task.worker_index >= 0) return true;
    }
    return false;
  }
};

TEST_F(TimerWaitingForItsMillisecondTest, TheWheelsStopEndsTheWaitWithoutRunningIt) {
  std::atomic<int> runs{0};
  auto timer = MakeTimer("waiting", [&] { ++runs; });
  HandOverEarly(timer);
  // The destructor waits for the timer's task, which must neither sleep
  // out its 900 ms nor then run a timer whose time (on this clock) has not
  // come.
  wheel_.reset();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(timer->IsUnscheduled());
}

TEST_F(TimerWaitingForItsMillisecondTest, AStoppedWheelRunsItAfterItsStart) {
  std::atomic<int> runs{0};
  auto timer = MakeTimer("paused", [&] { ++runs; });
  HandOverEarly(timer);
  wheel_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !TaskRunning("paused"); }));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(wheel_->CountEntries(), 1u) << "placed again for its time";
  SetFakeTimeMs((kStartSecond + 1) * 1000 + 900);
  wheel_->Start();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
}

TEST_F(TimerWaitingForItsMillisecondTest, AMoveMeanwhileRunsItAtItsNewTime) {
  std::atomic<int> runs{0};
  std::atomic<int64_t> ran_at_ms{0};
  auto timer = MakeTimer("moved on", [&] {
    ran_at_ms = GetClock()->GetSteadyCoarseTimeMs();
    ++runs;
  });
  HandOverEarly(timer);
  wheel_->Schedule(timer, 600'000);
  const int64_t new_due_ms = (kStartSecond + 1) * 1000 + 600'000;
  ASSERT_EQ(timer->GetNextExecutionMs(), new_due_ms);
  // The old due time passes; the worker, woken, lets the timer go.
  SetFakeTimeMs((kStartSecond + 1) * 1000 + 900);
  wheel_->WakeRunner();
  ASSERT_TRUE(WaitUntil([&] { return !TaskRunning("moved on"); }));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(wheel_->CountEntries(), 1u);
  SetFakeTimeMs(new_due_ms);
  wheel_->WakeRunner();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  EXPECT_EQ(ran_at_ms.load(), new_due_ms);
}

TEST_F(TimerWheelTest, TimerStillQueuedOnItsExecutorOutlivesTheWheelHarmlessly) {
  Gate release;
  pool_->Add("busy", [&] { release.Wait(); });
  std::atomic<int> runs{0};
  auto timer = MakeTimer("late", [&] { ++runs; });
  wheel_->Schedule(timer, 0);
  // Dispatched: listed as running, its task waiting behind "busy".
  ASSERT_TRUE(WaitUntil([&] { return !wheel_->GetRegisteredTimers().empty(); }));
  wheel_.reset();
  release.Open();
  pool_->WaitForIdle();
  EXPECT_EQ(runs.load(), 0);
}

// A timer still due when the executor it names shuts down (at process exit
// the default pool goes before the wheel's timers do) is dropped, and the
// wheel goes on with its other timers.
TEST_F(TimerWheelTest, TimerOfAShutDownExecutorIsDroppedNotFatal) {
  ScopedLogCapture capture;
  std::atomic<int> runs{0};
  auto timer = MakeTimer("orphan", [&] { ++runs; });
  std::atomic<int> other_runs{0};
  auto other = std::make_shared<RegisteredTimer>("other", [&] { ++other_runs; });
  pool_->Shutdown();
  wheel_->Schedule(timer, 1'000);
  wheel_->Schedule(other, 1'000);
  SetFakeTimeMs((kStartSecond + 2) * 1000);
  wheel_->WakeRunner();
  ASSERT_TRUE(WaitUntil([&] { return other_runs.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Timer orphan dropped: its executor is shutting down"); }));
  EXPECT_EQ(runs.load(), 0);
  // The dropped timer leaves the running list just after its Warning, the
  // other one once its callback returned (a listing that finds the list's
  // lock taken names no timer but says so).
  EXPECT_TRUE(WaitUntil([&] { return wheel_->GetRegisteredTimers().empty(); })) << "no longer listed as running";
  EXPECT_EQ(wheel_->CountEntries(), 0u);
}

TEST_F(TimerWheelTest, JitterStaysWithinItsRange) {
  auto timer = MakeTimer("jitter", [] {});
  for (int i = 0; i < 200; ++i) {
    wheel_->ScheduleWithJitter(timer, 1000);
    const int64_t delay = timer->GetNextExecutionMs() - kStartMs;
    EXPECT_GE(delay, 975);
    EXPECT_LE(delay, 1025);
    wheel_->ScheduleRandomized(timer, 5000, 2000);
    EXPECT_GE(timer->GetNextExecutionMs() - kStartMs, 4000);
    EXPECT_LE(timer->GetNextExecutionMs() - kStartMs, 6000);
    // The forms used inside a callback, where the timer's lock is held.
    timer->RescheduleWithJitter(2000);
    EXPECT_GE(timer->GetNextExecutionMs() - kStartMs, 1975);
    EXPECT_LE(timer->GetNextExecutionMs() - kStartMs, 2025);
    timer->RescheduleRandomized(3000, 101);
    EXPECT_GE(timer->GetNextExecutionMs() - kStartMs, 2950);
    EXPECT_LE(timer->GetNextExecutionMs() - kStartMs, 3051);
  }
  timer->Cancel();
}

TEST_F(TimerWheelTest, StatusPageShowsTheDefaultTimersTimers) {
  EXPECT_EQ(GetTimerStatusPage()->GetUri(), "/timer");
  EXPECT_EQ(GetTimerStatusPage()->GetTitle(), "Timers");
  EXPECT_TRUE(GetTimerStatusPage()->IsHidden());
  ScopedDefaultTimer scope(wheel_.get());
  EXPECT_EQ(GetDefaultTimer(), wheel_.get());
  Gate release;
  std::atomic<bool> running{false};
  auto busy = MakeTimer("busy", [&] {
    running = true;
    release.Wait();
  });
  auto soon = MakeTimer("soon", [] {});
  auto later = MakeTimer("later", [] {});
  wheel_->Schedule(busy, 0);
  wheel_->Schedule(soon, 30'000);
  wheel_->Schedule(later, 7'200'000);
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  const std::string body = GetTimerStatusPage()->GetHtmlBody("");
  release.Open();
  EXPECT_EQ(body.rfind("<h2>Registered Timers</h2><table class=\"mainTable\">\n"
                       "<tr><td style='font-weight: bold'>Timer</td><td style='font-weight: "
                       "bold'>next execution in</td></tr>\n",
                       0),
            0u)
      << body;
  EXPECT_NE(body.find("<tr class=\"mainTable\"><td>busy</td><td>currently running or "
                      "aborted</td></tr>\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<tr class=\"mainTable\"><td>later</td><td>" + FormatDurationMs(7'200'000) +
                      "</td></tr>\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("soon"), std::string::npos);
  EXPECT_NE(body.find("</table><p>Please note, that timers are not strictly sorted due to the "
                      "way they are stored internally.</p>"),
            std::string::npos);
  pool_->WaitForIdle();
  soon->Cancel();
  later->Cancel();
}

// On the real clock: few and short.
TEST(TimerWheelRealClockTest, ImmediateTimersRunPromptlyOnTheirPools) {
  LowerTimerPools();
  TimerWheelExecutor wheel("r");
  wheel.Start();
  std::atomic<bool> blocking_done{false};
  std::atomic<bool> non_blocking_done{false};
  std::string blocking_thread;
  std::string non_blocking_thread;
  auto blocking = std::make_shared<RegisteredTimer>("blocking", [&] {
    blocking_thread = ThreadNameFromProc();
    blocking_done = true;
  });
  auto non_blocking = std::make_shared<RegisteredTimer>(
      "non-blocking",
      [&] {
        non_blocking_thread = ThreadNameFromProc();
        non_blocking_done = true;
      },
      true);
  wheel.Schedule(blocking, 0);
  wheel.Schedule(non_blocking, 0);
  ASSERT_TRUE(WaitUntil([&] { return blocking_done.load() && non_blocking_done.load(); },
                        std::chrono::seconds(5)));
  EXPECT_EQ(blocking_thread.rfind("V-tp-rtimer", 0), 0u) << blocking_thread;
  EXPECT_EQ(non_blocking_thread, "V-tp-rnbtimer0");
}

// A wheel about to fork gives its threads up only while no timer runs: a
// running timer keeps its worker, and the wheel runs on as before.
TEST(TimerWheelRealClockTest, EndingItsThreadsGivesWayToARunningTimer) {
  LowerTimerPools();
  TimerWheelExecutor wheel("e");
  wheel.Start();
  const auto wheel_threads = [] {
    int count = 0;
    for (const std::string& name : ProcessThreadNames()) {
      count += name.rfind("V-tp-etimer", 0) == 0 || name.rfind("V-tp-enbtimer", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  const auto fire = [&wheel] {
    std::atomic<bool> ran{false};
    auto probe = std::make_shared<RegisteredTimer>("probe", [&] { ran = true; });
    wheel.Schedule(probe, 0);
    return WaitUntil([&] { return ran.load(); });
  };
  Gate release;
  std::atomic<bool> running{false};
  auto held = std::make_shared<RegisteredTimer>(
      "held",
      [&] {
        running = true;
        release.Wait();
      },
      true);
  wheel.Schedule(held, 0);
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  EXPECT_FALSE(wheel.EndThreads());
  EXPECT_TRUE(fire());

  release.Open();
  // Until the held timer has left its worker, the wheel keeps running.
  ASSERT_TRUE(WaitUntil([&] { return wheel.EndThreads(); }));
  EXPECT_TRUE(WaitUntil([&] { return wheel_threads() == 0; }, std::chrono::seconds(5)))
      << wheel_threads() << " wheel threads listed";
  wheel.Start();
  EXPECT_TRUE(fire());
}

// Worker counts come from command lines, files and the registry: too few
// for a pool to work are raised, with a warning, instead of stopping every
// timer (the runner takes one blocking worker for good) or ending the process.
TEST(TimerWheelRealClockTest, TooFewTimerThreadsAreRaisedToTheLeastThatWorks) {
  const struct {
    const char* timer;
    const char* nbtimer;
  } kCases[] = {{"0", "0"}, {"1", "-1"}, {"-7", "-2147483648"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.timer) + " " + c.nbtimer);
    ScopedLogCapture capture;
    ASSERT_TRUE(SetGlobalConstant("threads.timer", c.timer));
    ASSERT_TRUE(SetGlobalConstant("threads.nbtimer", c.nbtimer));
    {
      TimerWheelExecutor wheel("few");
      wheel.Start();
      std::atomic<int> runs{0};
      auto blocking = std::make_shared<RegisteredTimer>("blocking", [&] { ++runs; });
      auto non_blocking = std::make_shared<RegisteredTimer>("nb", [&] { ++runs; }, true);
      wheel.Schedule(blocking, 0);
      wheel.Schedule(non_blocking, 0);
      EXPECT_TRUE(WaitUntil([&] { return runs.load() == 2; }, std::chrono::seconds(5)));
    }
    EXPECT_TRUE(capture.Contains(std::string("threads.timer is ") + c.timer +
                                 ", too few for its pool to work; using 2"));
    EXPECT_TRUE(capture.Contains(std::string("threads.nbtimer is ") + c.nbtimer +
                                 ", too few for its pool to work; using 1"));
  }
  LowerTimerPools();
}

TEST(DefaultTimerTest, CreatedOnFirstUseAndReplaceableForAScope) {
  LowerTimerPools();
  // Nothing but the built-in wheel is ever installed for good; an earlier
  // test of the same process may have made it the default already.
  const TimerExecutor* installed = GetInstalledDefaultTimer();
  EXPECT_TRUE(installed == nullptr || installed == GetBuiltinDefaultTimer());
  TimerExecutor* builtin = GetDefaultTimer();
  EXPECT_EQ(builtin, GetBuiltinDefaultTimer());
  EXPECT_EQ(GetInstalledDefaultTimer(), builtin);
  {
    TimerWheelExecutor other("o");
    ScopedDefaultTimer scope(&other);
    EXPECT_EQ(GetDefaultTimer(), &other);
  }
  EXPECT_EQ(GetDefaultTimer(), builtin);
  // The built-in wheel was started again.
  std::atomic<bool> ran{false};
  auto timer = std::make_shared<RegisteredTimer>("probe", [&] { ran = true; });
  builtin->Schedule(timer, 0);
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, std::chrono::seconds(5)));
}

// A process's first buffer pool schedules its maintenance on the default
// timer, whose threads then live as long as the process.  For a fork the
// timer gives its threads up and runs again on both sides, so that a death
// test of a process whose only other threads are the timer's forks rather
// than re-executing the binary.
TEST(DefaultTimerDeathTest, PausedForAForkAndRunningOnBothSides) {
  LowerTimerPools();
  TimerExecutor* timer = GetDefaultTimer();
  const auto fire = [timer] {
    std::atomic<bool> ran{false};
    auto probe = std::make_shared<RegisteredTimer>("probe", [&] { ran = true; });
    timer->Schedule(probe, 0);
    return WaitUntil([&] { return ran.load(); }, std::chrono::seconds(30));
  };
  const auto wheel_threads = [] {
    int count = 0;
    for (const std::string& name : ProcessThreadNames()) {
      count += name.rfind("V-tp-timer", 0) == 0 || name.rfind("V-tp-nbtimer", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  ASSERT_TRUE(fire());
  ASSERT_GT(wheel_threads(), 0);
  ASSERT_TRUE(PauseDefaultTimerForFork());
  // Joined, but a joined thread can still be listed for a moment (its join
  // returns as it clears its id, before the kernel has reaped it).
  EXPECT_TRUE(WaitUntil([&] { return wheel_threads() == 0; }, std::chrono::seconds(5)))
      << wheel_threads() << " timer threads listed";
  ResumeDefaultTimerAfterFork();
  ASSERT_TRUE(fire());

  // Threads that earlier tests of this process left would make the death
  // test below re-execute, which the parent's id tells apart.
  if (ProcessThreadNames().size() != 1 + static_cast<size_t>(wheel_threads())) {
    GTEST_SKIP() << "the process has threads besides the default timer's";
  }
  const pid_t parent = getpid();
  EXPECT_EXIT(_exit(getppid() == parent && fire() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fire());
}

TEST(TimerDeathTest, DelaysOfADayOrMoreAreFatal) {
  EXPECT_DEATH(
      {
        LowerTimerPools();
        TimerWheelExecutor wheel("d");
        wheel.Schedule(std::make_shared<RegisteredTimer>("day", [] {}), 86'400'000);
      },
      "Assertion has failed call_after_ms < kSecondsInDay \\* kSecondsInMilliseconds");
  EXPECT_DEATH(
      {
        RegisteredTimer timer("day", [] {});
        timer.RescheduleLocked(86'400'000);
      },
      "Assertion has failed call_after_ms < 24 \\* 3600 \\* kSecondsInMilliseconds");
}

// The wheel dispatches by the second; a timer handed over early waits for
// its millisecond on the worker.
TEST(RegisteredTimerTest, EarlyDispatchWaitsForTheDueTime) {
  InstallFakeClock();
  SetFakeTimeMs(kStartMs);
  std::atomic<int> runs{0};
  RegisteredTimer timer("early", [&] { ++runs; });
  timer.RescheduleLocked(200);
  const auto start = std::chrono::steady_clock::now();
  timer.Run(GetClock()->SteadyNowNs());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(timer.IsUnscheduled());

  // A second or more early: not run, still scheduled.
  timer.RescheduleLocked(1000);
  timer.Run(GetClock()->SteadyNowNs());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(timer.IsUnscheduled());
  FakeClock::Shutdown();
}

TEST(TimerDeathTest, ExceptionFromACallbackEndsTheProcess) {
  EXPECT_DEATH(
      {
        StderrLogEcho hook;
        Logging::Get()->SetLogHook(&hook);
        RegisteredTimer timer("thrower", [] { throw std::runtime_error("boom"); });
        timer.RescheduleLocked(0);
        timer.Run(GetClock()->SteadyNowNs());
      },
      "Caught unhandled exception from timer: boom .*lambda.*\nAbnormal Termination");
}

TEST(TimerDeathTest, ChangedDefaultAtTheEndOfAScopeIsFatal) {
  EXPECT_DEATH(
      {
        LowerTimerPools();
        TimerWheelExecutor first("a");
        TimerWheelExecutor second("b");
        ScopedDefaultTimer scope(&first);
        SetDefaultTimer(&second);
      },
      "Default timer changed unexpectedly");
}

}  // namespace
}  // namespace velmora
