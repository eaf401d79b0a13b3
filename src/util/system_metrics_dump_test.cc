// The memory self-kill of the system metrics ends in a crash dump: its fatal
// log line aborts, and the crash handler turns the abort into a dump.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scoped_tunable.h"
#include "util/break_pad_context.h"
#include "util/crash_test_support.h"
#include "util/system_metrics.h"

namespace velmora {
namespace {

TEST(SystemMetricsSelfKillDeathTest, EndsInACrashDump) {
  crash_testing::DumpDirectory directory;
  // A status file of the fixture tree that stands for /proc.
  const std::string root = directory.path() + "/system";
  std::filesystem::create_directories(root + "/proc/self");
  std::ofstream(root + "/proc/self/status") << "RssAnon:\t  501000 kB\n";
  EXPECT_EXIT(
      {
        crash_testing::ScopedEnvironment enabled("VELMORA_DISABLE_BREAKPAD", nullptr);
        internal::ScopedReleaseBuildForTesting release;
        BreakPad context;
        InitBreakpad(&context, directory.path(), false, true, [] {});
        internal::SetSystemRootForTesting(root);
        testing_support::ScopedTunable limit("system_metrics_self_kill_on_memory_anon_mb", "500");
        UpdateProcessStatusMetrics();
        LinuxCheckMemoryLimits();
      },
      testing::KilledBySignal(SIGABRT), "Out of memory detected 501MB / 500MB");
  const crash_dump::ParsedDump dump = crash_testing::ReadOnlyDump(directory);
  EXPECT_TRUE(dump.complete);
  EXPECT_EQ(dump.process.signal, SIGABRT);
}

}  // namespace
}  // namespace velmora
