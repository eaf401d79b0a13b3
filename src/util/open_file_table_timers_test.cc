// The open-file table's timers on a timer wheel moved by a fake clock, its
// pages on a real status server, and the naming of processes (real child
// processes with chosen program names and batch-job variables).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/prometheus_export.h"
#include "tests/support/caller_context.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/sleeping_child.h"
#include "tests/support/threads.h"
#include "tests/support/wait_until.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"
#include "util/http_server.h"
#include "util/metrics_status_page.h"
#include "util/open_file_table_definitions.h"
#include "util/open_file_table_statuspage.h"
#include "util/status_server.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ScopedCallerContext;
using testing_support::SleepingChild;

// The fake time at which each fixture test begins. Later moments are written as offsets from it,
// so kTimersT0 + 7600 is 7.6 s into the test.
constexpr int64_t kTimersT0 = 5'000'000;

// Tells a missing entry from a cached name: Lookup's result is ignored, and the "<absent>" text is
// what remains when it finds nothing for the pid.
std::string OftCachedName(OpenFileTableStatusPage* page, int32_t pid) {
  std::string name = "<absent>";
  page->process_names().Lookup(pid, &name);
  return name;
}

// Restores the job-aggregation flag when the test ends.
class ScopedJobAggregation {
 public:
  // The member initializer reads the flag before the body switches it, so saved_ holds the earlier
  // state even when both are the same.
  explicit ScopedJobAggregation(bool enabled)
      : saved_(internal::oft_job_id_aggregation.IsEnabled()) {
    Switch(enabled);
  }
  ~ScopedJobAggregation() { Switch(saved_); }

  // Static, so the constructor and the destructor share it to set the flag and to put it back.
  static void Switch(bool enabled) {
    if (enabled) {
      EnableFeature("oft-job-id-aggregation");
    } else {
      DisableFeature("oft-job-id-aggregation");
    }
  }

 private:
  const bool saved_;
};

// Each case runs a child whose program is "solver" and changes only its environment and the flag.
// The job's scheduler, id and name go in front of the program name, as in "/slurm:123:sim/solver".
// SLURM is taken before PBS when both are set, but an empty SLURM_JOB_ID counts as unset, so the
// "pbs" case falls through to PBS_JOBID=77. With the flag off, the same kind of variables leave
// plain "solver".
TEST(OpenFileTableProcessNamesTest, ProgramNamesAndBatchJobs) {
  OpenFileTableStatusPage page;
  const struct {
    const char* name;
    std::vector<std::string> environment;
    bool aggregation;
    const char* expected;
  } kCases[] = {
      {"plain", {"HOME=/"}, true, "solver"},
      {"slurm", {"SLURM_JOB_ID=123", "SLURM_JOB_NAME=sim", "PBS_JOBID=1"}, true,
       "/slurm:123:sim/solver"},
      {"pbs", {"SLURM_JOB_ID=", "PBS_JOBID=77", "PBS_JOBNAME=run"}, true, "/pbs:77:run/solver"},
      {"velmora", {"VELMORA_JOB_ID=9", "VELMORA_JOB_NAME=nightly"}, true,
       "/velmora:9:nightly/solver"},
      {"aggregation off", {"SLURM_JOB_ID=123", "SLURM_JOB_NAME=sim"}, false, "solver"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case restores the flag before the next one saves and
    // switches it.
    ScopedJobAggregation aggregation(c.aggregation);
    SleepingChild child({"/opt/app/bin/solver", "100"}, c.environment);
    {
      // The stat must be recorded under the child's pid, since that is what brings the pid into
      // the name cache. The inner block ends the caller context before names are resolved.
      ScopedCallerContext caller(1000, child.pid(), "alice");
      page.RecordStat("V");
    }
    // Until a pass has read the process, its decimal pid stands in as the name.
    EXPECT_EQ(OftCachedName(&page, child.pid()), std::to_string(child.pid()));
    page.ResolveProcessNames();
    EXPECT_EQ(OftCachedName(&page, child.pid()), c.expected);
    // An ended process leaves the cache.
    child.Kill();
    page.ResolveProcessNames();
    EXPECT_EQ(OftCachedName(&page, child.pid()), "<absent>");
  }
}

// One updatedb process and two passes must add 2, although the second pass finds the name already
// resolved. The find process adds nothing, which shows that the count depends on the program name
// and not on the number of processes.
TEST(OpenFileTableProcessNamesTest, UpdatedbIsCountedOnEveryPass) {
  OpenFileTableStatusPage page;
  SleepingChild updatedb({"/usr/bin/updatedb", "100"});
  SleepingChild other({"/usr/bin/find", "100"});
  for (const pid_t pid : {updatedb.pid(), other.pid()}) {
    ScopedCallerContext caller(0, pid, "root");
    page.RecordReaddir("V");
  }
  // The counter is shared by the whole process, so the test compares against its earlier value
  // instead of against zero.
  const int64_t before = internal::oft_access_by_updatedb.Value();
  page.ResolveProcessNames();
  page.ResolveProcessNames();
  EXPECT_EQ(internal::oft_access_by_updatedb.Value(), before + 2);
  EXPECT_EQ(OftCachedName(&page, updatedb.pid()), "updatedb");
  EXPECT_EQ(OftCachedName(&page, other.pid()), "find");
}

// Runs the table on a timer wheel under a fake clock and serves its pages over HTTP. The parts
// depend on each other in the order SetUp creates them: clock, wheel, default timer, page, then
// the servers. TearDown takes them apart in reverse.
class OpenFileTableTimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LowerTimerPools();
    // The fake clock is in place before the wheel exists and is shut down only after the wheel is
    // gone, so the wheel's whole life is spent on fake time.
    InstallFakeClock();
    SetFakeTimeMs(kTimersT0);
    wheel_ = std::make_unique<TimerWheelExecutor>("oft");
    // Set before the page is built and removed after it is destroyed, so the page has this wheel
    // as the default timer throughout.
    scope_ = std::make_unique<ScopedDefaultTimer>(wheel_.get());
    page_ = std::make_unique<OpenFileTableStatusPage>();
    server_.RegisterAll(
        {page_.get(), MetricsStatusPage::Get(), PrometheusMetricsExporterPage::Get()});
    http_.Start("", testing_support::FreeTcpPort(),
                [this](const std::string& path, std::string* type) {
                  return server_.HandleRequest(path, type);
                });
    ASSERT_TRUE(http_.IsStarted());
  }
  void TearDown() override {
    // HTTP stops first because its handler calls into server_. The page is unregistered before it
    // is destroyed, since server_ keeps plain pointers to its pages.
    http_.Stop();
    server_.UnregisterAll(
        {page_.get(), MetricsStatusPage::Get(), PrometheusMetricsExporterPage::Get()});
    page_.reset();
    scope_.reset();
    wheel_.reset();
    FakeClock::Shutdown();
  }

  // Sets the time first and then wakes the runner, so that it finds the new time when it looks for
  // due timers. The effects appear on the wheel's side, not before this returns, so tests poll for
  // them with WaitUntil.
  void MoveClockTo(int64_t ms) {
    SetFakeTimeMs(ms);
    wheel_->WakeRunner();
  }
  std::string Get(const std::string& path) {
    return testing_support::HttpGet(http_.GetPort(), path).body;
  }

  std::unique_ptr<TimerWheelExecutor> wheel_;
  std::unique_ptr<ScopedDefaultTimer> scope_;
  std::unique_ptr<OpenFileTableStatusPage> page_;
  StatusServer server_;
  HttpServer http_;
};

// Follows one open file through the timers: the name pass, the analysis pass, the three pages that
// show the result, and then the disabled analysis after a second Start. The steps depend on each
// other, as the metric can carry "solver" only once the name pass has filled the cache.
TEST_F(OpenFileTableTimersTest, PassesAndNamesOnTheTimersShowOnThePages) {
  // The top-consumer metrics are process-wide: start from an empty list, so
  // that the wait below waits for this test's own pass, not an earlier one.
  internal::oft_top_iops.ReplaceAll({});
  page_->Start();
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance(), page_.get());
  SleepingChild solver({"/opt/app/bin/solver", "100"}, std::vector<std::string>{});
  std::shared_ptr<OpenFileInfo> record;
  {
    // A caller whose context carries no process name: the node is named
    // from the name cache by the first pass.
    ScopedCallerContext caller(1000, solver.pid(), "alice");
    // The angle brackets let the page check below prove that file names are escaped, as &lt;f&gt;.
    const std::string path = "/d/<f>";
    record = page_->AddOpenFile("V:1", file_id_t(0), &path, false, {"reg:7861"});
  }

  // The names are read every 7.5 s.
  MoveClockTo(kTimersT0 + 7600);
  ASSERT_TRUE(WaitUntil([&] { return OftCachedName(page_.get(), solver.pid()) == "solver"; }));

  // 600 operations, counted on the process at the pass 15 s (± 25 ms) in:
  // 39 per second over its window.
  SetFakeTimeMs(kTimersT0 + 8000);
  // The clock was moved to 8 s without waking the runner, so these operations fall between the
  // name pass and the analysis pass. Divided over 15.1 s, 600 operations give 39.7, and the metric
  // shows the whole part, 39.
  for (int i = 0; i < 600; ++i) {
    record->RecordIo(4096);
    record->EndIo();
  }
  MoveClockTo(kTimersT0 + 15100);
  // Waits for any text first and compares afterwards, so a wrong value fails with a readable
  // difference instead of a timeout.
  ASSERT_TRUE(WaitUntil([&] { return internal::oft_top_iops.GetTextValues()[0].value != ""; }));
  EXPECT_EQ(internal::oft_top_iops.GetTextValues()[0].value,
            "volume-uuid:V,user:alice,process:solver,directory:,file:=39 ");

  const std::string pid = std::to_string(solver.pid());
  const std::string html = Get("/oft");
  EXPECT_THAT(html, HasSubstr("<tr class=\"mainTable\"><td>{V, 1000, " + pid + "} (solver)</td>"));
  EXPECT_THAT(html, HasSubstr("<b>Open files</b>: 1"));
  EXPECT_THAT(html, HasSubstr("<br>Filename: &lt;f&gt;"));
  EXPECT_THAT(html, HasSubstr("table.pattern_detector_table td {"));
  // The same consumer is written in another form on each page: key=value pairs here, quoted labels
  // on the Prometheus page, and colons in the raw metric text above.
  EXPECT_THAT(Get("/metrics"),
              HasSubstr("volume-uuid=V,user=alice,process=solver,directory=,file=</td><td>39"));
  EXPECT_THAT(Get("/prometheus"), HasSubstr("process=\"solver\""));

  // A second client object disables the analysis: no hierarchy tables and
  // no more metrics, but closed and idle records still go.
  {
    ScopedLogCapture capture;
    // Starting a table that is already started stands for a second client. The call still
    // succeeds, but GetInstance stops returning this page.
    page_->Start();
    EXPECT_TRUE(capture.Contains("Disabling OFT analysis as multiple adapters are used"));
  }
  EXPECT_TRUE(page_->IsAnalysisDisabled());
  EXPECT_NE(OpenFileTableStatusPage::GetInstance(), page_.get());
  EXPECT_THAT(Get("/oft"), Not(HasSubstr("<h2>Volumes</h2>")));
  // Stopping and starting again must leave a working timer behind, because the wait for the closed
  // record below needs one more pass.
  page_->Stop();
  page_->StopTimer();
  page_->Start();
  record->Close();
  // A weak pointer expires only when the last owner lets go. With the test's own reference reset,
  // expiry proves that the table has dropped the closed record.
  const std::weak_ptr<OpenFileInfo> closed = record;
  record.reset();
  MoveClockTo(kTimersT0 + 30300);
  ASSERT_TRUE(WaitUntil([&] { return closed.expired(); }));
  // The pass that removed the record published nothing: the text is still the one from the pass at
  // 15 s.
  EXPECT_EQ(internal::oft_top_iops.GetTextValues()[0].value,
            "volume-uuid:V,user:alice,process:solver,directory:,file:=39 ");
}

// Separates the two ways of stopping: StopTimer alone keeps the page as the instance, while Stop
// gives that up. The page stays registered with the server throughout, so /oft still answers when
// stopped, only without the volume tables.
TEST_F(OpenFileTableTimersTest, StopLeavesTheStartedStateAndTheTableCanStartAgain) {
  page_->Start();
  page_->StopTimer();
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance(), page_.get());
  page_->Stop();
  EXPECT_NE(OpenFileTableStatusPage::GetInstance(), page_.get());
  EXPECT_THAT(Get("/oft"), Not(HasSubstr("<h2>Volumes</h2>")));
  page_->Start();
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance(), page_.get());
  EXPECT_THAT(Get("/oft"), HasSubstr("<h2>Volumes</h2>"));
  page_->Stop();
}

// EXPECT_DEATH runs its statement in a child process, so the same page serves both checks. The
// pattern is the text of the failed condition.
TEST(OpenFileTableTimersDeathTest, StoppingATableNeverStartedIsFatal) {
  OpenFileTableStatusPage page;
  EXPECT_DEATH(page.Stop(), "instance_ != nullptr");
  EXPECT_DEATH(page.StopTimer(), "instance_ != nullptr");
}

}  // namespace
}  // namespace velmora
