// The operation watchdog on a fake clock: slow reports when operations end,
// and hang reports by its periodic check on a real timer wheel that the test
// moves by hand.

#include "posix/operation_watchdog.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "metrics/metric-inl.h"
#include "registry/DIRTYPES.pb.h"
#include "tests/support/caller_context.h"
#include "tests/support/held_timers.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/sleeping_child.h"
#include "tests/support/wait_until.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testing_support::ScopedCallerContext;
using testing_support::ScopedTunable;
using testing_support::SleepingChild;

// In fake-clock milliseconds. Every time below is an offset from it, so the durations in the
// expected reports can be read off the offsets.
constexpr int64_t kWatchT0 = 7'000'000;

// Indexed by OperationKey. The metrics belong to the process, not to a watchdog, so counts carry
// over from test to test; the tests compare them with values taken beforehand.
CounterArrayMetric<kNumberOfOperations>* TotalOperations() {
  return MetricByName<CounterArrayMetric<kNumberOfOperations>>(
      "/client/filesystem_operations/total");
}
CounterArrayMetric<kNumberOfOperations>* OperationsInFlight() {
  return MetricByName<CounterArrayMetric<kNumberOfOperations>>(
      "/client/filesystem_operations/in_flight");
}
int64_t SlowOperations() { return CounterValue("/client/filesystem_operations/slow_operations"); }
// A gauge: it returns to its earlier value once the hanging operations have ended, whereas the
// slow counter above only grows.
int64_t HangingOperations() {
  return MetricByName<GaugeMetric>("/client/filesystem_operations/current_hanging_operations")
      ->Value();
}
HistogramMetric* OperationLatency() {
  return MetricByName<HistogramMetric>("/client/filesystem_operations/latency");
}

// Watchdogs whose hang check is only recorded (no timer thread): the tests
// of what an ending operation does.
class OperationWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(kWatchT0);
    // The array metrics exist from the first operation of the process on.
    FilesystemOperationWatchdog warm_up(kOperationNames, dir::CLIENT);
    // Stopped at once, so the in-flight gauge is balanced again. A test may then read the array
    // metrics before it starts an operation of its own.
    WatchOperation(&warm_up, kOpStart)->Stop();
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // Declared before scope_, which holds a pointer to it: members are destroyed in reverse order,
  // so the executor outlives its use as the default timer.
  testing_support::HeldTimerExecutor held_;
  ScopedDefaultTimer scope_{&held_};
};

TEST_F(OperationWatchdogTest, AnOperationIsSlowOnlyPastTheThreshold) {
  // Set before the watchdog is built, because the constructor takes the thresholds and later
  // changes of the tunable have no effect on it.
  ScopedTunable threshold("long-running-operation-threshold-ms", "1500");
  FilesystemOperationWatchdog watchdog(kOperationNames, dir::CLIENT);
  EXPECT_EQ(watchdog.GetLongRunningOperationThresholdMs(), 1500);
  EXPECT_EQ(watchdog.GetHangingOperationThresholdS(), 120);
  // The constructor has already scheduled the first check, so it is the latest entry recorded by
  // the held executor.
  EXPECT_EQ(held_.scheduled.back(),
            std::make_pair(std::string("OperationWatchdog::CheckForHangingOperations"),
                           kHangCheckIntervalMs));

  const int64_t slow_before = SlowOperations();
  const int64_t total_before = TotalOperations()->Value(kOpRead);
  const int64_t samples_before = SampleCount(OperationLatency());
  ScopedLogCapture capture;

  SetFakeTimeMs(kWatchT0);
  WatchedOperation* read = WatchOperation(&watchdog, kOpRead);
  EXPECT_EQ(OperationsInFlight()->Value(kOpRead), 1);
  // Exactly 1500 ms have passed. The comparison is strict, so an operation that just reaches the
  // threshold is not slow.
  SetFakeTimeMs(kWatchT0 + 1500);
  read->Stop();
  EXPECT_EQ(SlowOperations(), slow_before);
  EXPECT_EQ(capture.Count("Slow filesystem operation"), 0);

  // No context on this thread: no caller text.
  WatchOperation(&watchdog, kOpRead);
  // Started at 1500 and ended at 3001, so it ran 1501 ms, one past the threshold. The report gives
  // the threshold in whole seconds (1500 ms reads "1s") but the duration to the millisecond.
  SetFakeTimeMs(kWatchT0 + 3001);
  read->Stop();
  EXPECT_EQ(SlowOperations(), slow_before + 1);
  EXPECT_TRUE(capture.Contains(
      "Slow filesystem operation detected running for more than 1s! Operation read took 1s "
      "501ms"));

  // A caller with a process: its program and uid, two blanks before "took".
  SleepingChild solver({"/opt/app/bin/solver", "100"});
  {
    // Must be in place when the operation starts, since that is when the entry takes its caller.
    // The same holds for the context further down.
    ScopedCallerContext caller(1000, solver.pid(), "alice");
    WatchOperation(&watchdog, kOpGetattr);
    SetFakeTimeMs(kWatchT0 + 5002);
    // `read` is this thread's single entry, so it also stops the getattr here and the write below.
    // This one ran from 3001 to 5002, which is 2001 ms.
    read->Stop();
  }
  EXPECT_TRUE(capture.Contains(
      "Slow filesystem operation detected running for more than 1s! Operation getattr started "
      "by /opt/app/bin/solver (UID: 1000)  took 2s 1ms"));
  // A caller without a process: only its uid.
  {
    ScopedCallerContext caller(7, 0, "bob");
    WatchOperation(&watchdog, kOpWrite);
    SetFakeTimeMs(kWatchT0 + 7003);
    read->Stop();
  }
  // The words "started by" and the blank before them belong to the program part. Without a process
  // that part is dropped, and "(UID: 7)" follows the name directly.
  EXPECT_TRUE(capture.Contains("Operation write(UID: 7)  took 2s 1ms"));

  EXPECT_EQ(TotalOperations()->Value(kOpRead), total_before + 2);
  EXPECT_EQ(OperationsInFlight()->Value(kOpRead), 0);
  EXPECT_EQ(OperationsInFlight()->Value(kOpGetattr), 0);
  // Two reads, one getattr and one write: each outermost operation gives one latency sample,
  // whether it was slow or not.
  EXPECT_EQ(SampleCount(OperationLatency()), samples_before + 4);
}

TEST_F(OperationWatchdogTest, OtherServicesReportNoSlowOperations) {
  ScopedTunable threshold("long-running-operation-threshold-ms", "1");
  ScopedTunable hanging("hanging-operation-threshold-s", "5");
  // Neither tunable applies to this service type, although both are set: the slow threshold is 0
  // and the hanging one stays fixed.
  FilesystemOperationWatchdog watchdog(kOperationNames, dir::STORAGE_SERVICE);
  EXPECT_EQ(watchdog.GetLongRunningOperationThresholdMs(), 0);
  EXPECT_EQ(watchdog.GetHangingOperationThresholdS(), 7200);
  const int64_t slow_before = SlowOperations();
  WatchedOperation* open = WatchOperation(&watchdog, kOpOpen);
  // One hour, far beyond the 1 ms of the tunable. With a threshold of 0 even this must not count
  // as slow.
  SetFakeTimeMs(kWatchT0 + 3'600'000);
  open->Stop();
  EXPECT_EQ(SlowOperations(), slow_before);

  // The proxies are watched like the client, with the tunables as they were
  // at construction.
  FilesystemOperationWatchdog proxy(kOperationNames, dir::NFS_PROXY);
  EXPECT_EQ(proxy.GetLongRunningOperationThresholdMs(), 1);
  EXPECT_EQ(proxy.GetHangingOperationThresholdS(), 5);
}

TEST_F(OperationWatchdogTest, NestedOperationsCountUnderTheirKeysAndTheOuterOneReports) {
  ScopedTunable threshold("long-running-operation-threshold-ms", "1000");
  FilesystemOperationWatchdog watchdog(kOperationNames, dir::CLIENT);
  const int64_t lookups_before = TotalOperations()->Value(kOpLookup);
  const int64_t samples_before = SampleCount(OperationLatency());
  const int64_t sum_before = OperationLatency()->SampleSum();
  ScopedLogCapture capture;

  WatchedOperation* outer = WatchOperation(&watchdog, kOpReaddir);
  SetFakeTimeMs(kWatchT0 + 10);
  // Nesting yields no new entry: all three calls return the same pointer. Which operation a Stop
  // ends therefore depends only on the order of the calls, innermost first.
  WatchedOperation* inner = WatchOperation(&watchdog, kOpLookup);
  WatchedOperation* innermost = WatchOperation(&watchdog, kOpLookup);
  EXPECT_EQ(inner, outer);
  EXPECT_EQ(innermost, outer);
  EXPECT_EQ(TotalOperations()->Value(kOpLookup), lookups_before + 2);
  EXPECT_EQ(OperationsInFlight()->Value(kOpLookup), 2);
  EXPECT_EQ(OperationsInFlight()->Value(kOpReaddir), 1);

  // The lookups have run for 4990 ms, well over the 1000 ms threshold, yet a nested operation
  // gives neither a slow report nor a latency sample.
  SetFakeTimeMs(kWatchT0 + 5000);
  innermost->Stop();
  inner->Stop();
  EXPECT_EQ(OperationsInFlight()->Value(kOpLookup), 0);
  EXPECT_EQ(OperationsInFlight()->Value(kOpReaddir), 1);
  EXPECT_EQ(SampleCount(OperationLatency()), samples_before);
  EXPECT_EQ(capture.Count("Slow filesystem operation"), 0);

  SetFakeTimeMs(kWatchT0 + 6000);
  outer->Stop();
  EXPECT_EQ(OperationsInFlight()->Value(kOpReaddir), 0);
  EXPECT_EQ(SampleCount(OperationLatency()), samples_before + 1);
  // The histogram sums nanoseconds: 6000 ms make 6,000,000,000, which does not fit 32 bits, hence
  // the int64_t. The time runs from the start of the readdir and includes the nested lookups.
  EXPECT_EQ(OperationLatency()->SampleSum() - sum_before, int64_t{6000} * 1'000'000);
  EXPECT_TRUE(capture.Contains("Operation readdir took 6s"));
  EXPECT_EQ(capture.Count("Slow filesystem operation"), 1);
}

TEST_F(OperationWatchdogTest, ChecksRacingWithEndingOperationsLowerTheGaugeOnce) {
  // Every active operation counts as hanging: each check that meets one
  // marks it while its thread ends it, in every order the two can take.
  ScopedTunable hanging("hanging-operation-threshold-s", "-1");
  // With a threshold of -1 s an operation that has run for 0 ms is already over it, so the fake
  // clock can stand still during the whole race.
  FilesystemOperationWatchdog watchdog(kOperationNames, dir::CLIENT);
  const int64_t hanging_before = HangingOperations();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 300; ++i) {
      // Alternating keys make neighbouring operations of the one entry differ, and both in-flight
      // gauges are checked at the end.
      WatchOperation(&watchdog, i % 2 == 0 ? kOpRead : kOpWrite)->Stop();
    }
    done = true;
  });
  while (!done) {
    // Called directly on the test's thread, in place of the timer, while the worker starts and
    // stops operations on its own entry.
    watchdog.CheckForHangingOperations();
  }
  worker.join();
  // Each mark raises the gauge once and the Stop that takes the mark back lowers it once. A lost
  // or doubled decrement would leave a difference here.
  EXPECT_EQ(HangingOperations(), hanging_before);
  EXPECT_EQ(OperationsInFlight()->Value(kOpRead), 0);
  EXPECT_EQ(OperationsInFlight()->Value(kOpWrite), 0);
}

TEST_F(OperationWatchdogTest, NamesAndKeys) {
  FilesystemOperationWatchdog watchdog(kOperationNames, dir::CLIENT);
  EXPECT_STREQ(watchdog.GetOperationName(kOpStart), "start");
  EXPECT_STREQ(watchdog.GetOperationName(kOpFdatasync), "fdatasync");
  EXPECT_STREQ(watchdog.GetOperationName(kOpCheckSegmentConsistency),
               "check_segment_consistency");
  EXPECT_STREQ(watchdog.GetOperationName(kOpConvertEcEncryption), "convert_ec_encryption");
  // Valid keys run from 0 to 47, so 48 is the first one past the table. The -1 below is
  // NO_OPERATION, the key of an idle entry, which has no name either.
  EXPECT_THROW(watchdog.GetOperationName(48), std::out_of_range);
  EXPECT_THROW(watchdog.GetOperationName(-1), std::out_of_range);
}

using OperationWatchdogDeathTest = OperationWatchdogTest;

TEST_F(OperationWatchdogDeathTest, StoppingAnIdleEntryOrAnUnknownKeyIsFatal) {
  FilesystemOperationWatchdog watchdog(kOperationNames, dir::CLIENT);
  WatchedOperation* entry = WatchOperation(&watchdog, kOpRead);
  entry->Stop();
  // The statement runs in a child process, so the fatal check ends only the child and the test
  // goes on with its own entry unchanged.
  EXPECT_DEATH(entry->Stop(), "operation_key_ != NO_OPERATION");
  // The key is refused by the array metric that counts operations, as the message shows, and not
  // by the name table, which throws instead.
  EXPECT_DEATH(WatchOperation(&watchdog, 48), "key out of range: 48 for array metric of size 48");
}

// The periodic check on a timer wheel moved by the fake clock.
class OperationWatchdogHangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeClock();
    SetFakeTimeMs(kWatchT0);
    // Created after the fake clock is set, and made the default timer before a test body builds a
    // watchdog, because the watchdog's constructor schedules its check there.
    wheel_ = std::make_unique<TimerWheelExecutor>("wd");
    scope_ = std::make_unique<ScopedDefaultTimer>(wheel_.get());
  }
  void TearDown() override {
    // The reverse of SetUp: the scope refers to the wheel and goes first, and the wheel goes while
    // the fake clock is still installed. The watchdogs, being locals of the test bodies, are
    // already destroyed.
    scope_.reset();
    wheel_.reset();
    FakeClock::Shutdown();
  }

  // Moves the clock to `ms`, a time at which `watchdog`'s check is due, and
  // waits until that check has run.
  void RunCheckAt(FilesystemOperationWatchdog* watchdog, int64_t ms) {
    // If the check were due later than `ms`, it would not run and the wait below could not
    // succeed.
    ASSERT_LE(watchdog->next_check_due_ms(), ms);
    SetFakeTimeMs(ms);
    wheel_->WakeRunner();
    // The due time moves past `ms` only when the check has ended and is scheduled again, so its
    // reports can be examined once this returns.
    ASSERT_TRUE(WaitUntil([&] { return watchdog->next_check_due_ms() > ms; }));
    // The interval counts from the end of the check, not from its due time. A check due at 240,000
    // but run at 240,500 is next due at 300,500.
    EXPECT_EQ(watchdog->next_check_due_ms(), ms + kHangCheckIntervalMs);
  }

  // These are set while the fixture is constructed, hence before SetUp creates the wheel.
  ScopedTunable timer_threads_{"threads.timer", "2"};
  ScopedTunable nbtimer_threads_{"threads.nbtimer", "1"};
  std::unique_ptr<TimerWheelExecutor> wheel_;
  std::unique_ptr<ScopedDefaultTimer> scope_;
};

TEST_F(OperationWatchdogHangTest, HangReportsRepeatWhileTheGaugeCountsOnce) {
  FilesystemOperationWatchdog watchdog(kOperationNames, dir::CLIENT);
  const int64_t hanging_before = HangingOperations();
  const int64_t slow_before = SlowOperations();
  ScopedLogCapture capture;
  const std::string kReport = "Hanging filesystem operation detected running for more than 120s! "
                              "Operation fsync of thread " +
                              std::to_string(gettid()) + "(UID: 1000)  runs for ";
  std::unique_ptr<ScopedCallerContext> caller =
      std::make_unique<ScopedCallerContext>(1000, 0, "alice");
  WatchedOperation* fsync = WatchOperation(&watchdog, kOpFsync);

  RunCheckAt(&watchdog, kWatchT0 + 60'000);
  // 120 s is exactly the default threshold and not over it, so there is still no report. The check
  // at 180 s is the first to find the operation hanging.
  RunCheckAt(&watchdog, kWatchT0 + 120'000);
  EXPECT_EQ(capture.Count("Hanging filesystem operation"), 0);
  EXPECT_EQ(HangingOperations(), hanging_before);

  RunCheckAt(&watchdog, kWatchT0 + 180'000);
  EXPECT_TRUE(capture.Contains(kReport + "3m now")) << ::testing::PrintToString(capture.lines());
  EXPECT_EQ(HangingOperations(), hanging_before + 1);
  // Half a second past the due time, to show that the report gives the real running time. The
  // operation is already marked, so it is reported again but the gauge stays at one.
  RunCheckAt(&watchdog, kWatchT0 + 240'500);
  EXPECT_TRUE(capture.Contains(kReport + "4m 500ms now"));
  EXPECT_EQ(capture.Count("Hanging filesystem operation"), 2);
  EXPECT_EQ(HangingOperations(), hanging_before + 1);

  SetFakeTimeMs(kWatchT0 + 600'000);
  fsync->Stop();
  caller.reset();
  EXPECT_TRUE(capture.Contains("Previously hanging filesystem operation fsync(UID: 1000) "
                               "finished after 10m"));
  // Stop takes back the mark set by the check and lowers the gauge. Despite its ten minutes the
  // operation adds nothing to the slow count.
  EXPECT_EQ(HangingOperations(), hanging_before);
  EXPECT_EQ(SlowOperations(), slow_before);

  // Idle now: the next check reports nothing.
  RunCheckAt(&watchdog, kWatchT0 + 660'000);
  EXPECT_EQ(capture.Count("Hanging filesystem operation"), 2);
}

TEST_F(OperationWatchdogHangTest, EveryWatchdogChecksTheThreadsThatRanItsOperations) {
  ScopedTunable hanging("hanging-operation-threshold-s", "30");
  ScopedLogCapture capture;
  // This thread ran an operation under an earlier watchdog, which is gone;
  // the next one lists it all the same.
  {
    FilesystemOperationWatchdog earlier(kOperationNames, dir::CLIENT);
    // Leaves this thread with an entry that has already been listed once. The next watchdog must
    // still list it, even if it happens to be built at the address of the earlier one; its id()
    // differs in any case.
    WatchOperation(&earlier, kOpMkdir)->Stop();
  }
  FilesystemOperationWatchdog watchdog(kOperationNames, dir::CLIENT);
  // A thread that ended keeps its entry; the check finds it idle.
  std::thread([&] { WatchOperation(&watchdog, kOpRmdir)->Stop(); }).join();
  WatchedOperation* mkdir = WatchOperation(&watchdog, kOpMkdir);

  // The mkdir has run for 60 s against a threshold of 30 s, so the very first check reports it.
  RunCheckAt(&watchdog, kWatchT0 + 60'000);
  EXPECT_EQ(capture.Count("Hanging filesystem operation detected running for more than 30s! "
                          "Operation mkdir of thread " +
                          std::to_string(gettid()) + " runs for 1m now"),
            1);
  EXPECT_EQ(capture.Count("Operation rmdir"), 0);
  SetFakeTimeMs(kWatchT0 + 61'000);
  mkdir->Stop();
  EXPECT_TRUE(capture.Contains("Previously hanging filesystem operation mkdir finished after 1m 1s"));
}

TEST_F(OperationWatchdogHangTest, ADestroyedWatchdogIsNeverChecked) {
  // Both checks fall due at the same time; once the second watchdog's has
  // run, the first one's would have too.  Under the address sanitizer a
  // check on the freed watchdog ends the test.
  auto gone = std::make_unique<FilesystemOperationWatchdog>(kOperationNames, dir::CLIENT);
  // Built at the same fake time as the one above, so both checks fall due at 60,000.
  FilesystemOperationWatchdog watchdog(kOperationNames, dir::CLIENT);
  WatchOperation(gone.get(), kOpRead)->Stop();
  // The destructor cancels the check before it releases anything. This thread's entry survives,
  // because the thread holds it too.
  gone.reset();
  RunCheckAt(&watchdog, kWatchT0 + 60'000);
}

}  // namespace
}  // namespace velmora
