#include "base/process.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sleeping_child.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::SleepingChild;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = getenv(name)) {
      saved_ = value;
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ProcessTest, Identity) {
  EXPECT_EQ(GetPid(), getpid());
  EXPECT_EQ(GetCachedPid(), getpid());
  EXPECT_EQ(GetThreadId(), GetPid());  // the test body runs on the main thread
  int64_t other_tid = 0;
  int32_t other_pid = 0;
  std::thread([&] {
    other_tid = GetThreadId();
    other_pid = GetCachedPid();
  }).join();
  EXPECT_NE(other_tid, GetThreadId());
  EXPECT_EQ(other_pid, getpid());
  EXPECT_EQ(IsRoot(), geteuid() == 0);
}

TEST(ProcessTest, SendSignalToThreadReachesTheThread) {
  EXPECT_EQ(SendSignalToThread(static_cast<int32_t>(GetThreadId()), 0), 0);
  EXPECT_EQ(SendSignalToThread(-5, 0), -1);
}

TEST(ProcessTest, UserAndHome) {
  EXPECT_FALSE(GetEffectiveUserName().empty());
  ScopedEnv home("HOME");
  setenv("HOME", "/some/where", 1);
  EXPECT_EQ(GetHomeDirectory(), "/some/where");
  unsetenv("HOME");
  // Falls back to the user database; for root that is "/root".
  if (geteuid() == 0) {
    EXPECT_EQ(GetHomeDirectory(), "/root");
  }
}

TEST(ProcessTest, UmaskIsReadAndKept) {
  const mode_t old = umask(027);
  EXPECT_EQ(GetUmask(), 027u);
  EXPECT_EQ(GetUmask(), 027u);
  umask(old);
}

TEST(ProcessTest, SystemdIsDetectedByInvocationId) {
  ScopedEnv invocation("INVOCATION_ID");
  unsetenv("INVOCATION_ID");
  EXPECT_FALSE(IsRunningUnderSystemd());
  setenv("INVOCATION_ID", "", 1);
  EXPECT_TRUE(IsRunningUnderSystemd());
  setenv("INVOCATION_ID", "abc", 1);
  EXPECT_TRUE(IsRunningUnderSystemd());
}

TEST(ProcessTest, IsTerminal) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(IsTerminal(file));
  fclose(file);
}

TEST(ProcessTest, CommandLineOfOtherProcesses) {
  {
    SleepingChild child({"/bin/sleep", "100"});
    EXPECT_EQ(GetProcessCmdline(child.pid()), "/bin/sleep");
    EXPECT_EQ(GetProcessName(child.pid()), "sleep");
  }
  {
    // A rewritten command line: cut at the first blank.
    SleepingChild child({"/usr/bin/rsync -a src dst", "100"});
    EXPECT_EQ(GetProcessCmdline(child.pid()), "/usr/bin/rsync");
    EXPECT_EQ(GetProcessName(child.pid()), "rsync");
  }
  {
    SleepingChild child({"init", "100"});
    EXPECT_EQ(GetProcessName(child.pid()), "init");
  }
  {
    // No separator within the first 128 bytes: those 128 bytes.
    const std::string long_name(200, 'x');
    SleepingChild child({long_name, "100"});
    EXPECT_EQ(GetProcessCmdline(child.pid()), std::string(128, 'x'));
  }
  // A pid that does not exist (above the kernel's pid limit).
  EXPECT_EQ(GetProcessCmdline(1 << 30), "");
  EXPECT_EQ(GetProcessName(1 << 30), "");
}

TEST(ProcessTest, KernelRelease) {
  struct Case {
    const char* release;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {"5.15.0-91-generic", {5, 15, 0}},
      {"4.18.0-553.el8_10.x86_64", {4, 18, 0}},
      {"6.1", {6, 1}},
      {"6..1", {6, 1}},
      {"x.1", {}},
      {"99999999999.1", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::ParseKernelRelease(c.release), c.expected) << c.release;
  }
  const std::vector<int32_t> running = GetKernelVersion();
  ASSERT_GE(running.size(), 2u);
  EXPECT_GE(running[0], 3);
  EXPECT_THAT(GetUnameDescription(), StartsWith("Linux "));
}

TEST(ProcessTest, ResetCpuAffinityWidensANarrowedThread) {
  std::thread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    ResetCpuAffinity();
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(getpid(), sizeof(process), &process), 0);
    // Every CPU the process may use is open to the thread again.  The reset
    // opens all online CPUs, so under a narrower mask set from outside (a
    // taskset on a CI runner) the thread may end up wider than the process.
    EXPECT_GE(CPU_COUNT(&now), CPU_COUNT(&process));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &process)) {
        EXPECT_TRUE(CPU_ISSET(cpu, &now)) << "CPU " << cpu;
      }
    }
  }).join();
}

TEST(ProcessTest, IncomingCpu) {
  EXPECT_EQ(GetIncomingCpu(-1), -1);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const int32_t cpu = GetIncomingCpu(fd);
  EXPECT_GE(cpu, -1);
  EXPECT_LT(cpu, static_cast<int32_t>(sysconf(_SC_NPROCESSORS_CONF)));
  close(fd);
}

std::string ReadOomScoreAdj() {
  std::ifstream in("/proc/self/oom_score_adj");
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(ProcessTest, OomScoreAdjRefusesValuesOutOfRange) {
  const std::string original = ReadOomScoreAdj();
  for (int32_t bad : {1001, -1001}) {
    const auto result = SetOomScoreAdj(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "Illegal parameter for oom_score_adj which has to be between -1000 and 1000: " +
                  std::to_string(bad));
  }
  EXPECT_EQ(ReadOomScoreAdj(), original);
}

// In a child process: a raised score cannot be lowered again without
// CAP_SYS_RESOURCE.
TEST(ProcessDeathTest, OomScoreAdjWrites) {
  EXPECT_EXIT(
      {
        if (!SetOomScoreAdj(1000).has_value() || ReadOomScoreAdj() != "1000") {
          exit(1);
        }
        const auto lowered = SetOomScoreAdj(-1000);
        if (lowered.has_value()) {
          exit(ReadOomScoreAdj() == "-1000" ? 0 : 2);
        }
        // Without the capability the kernel refuses the write.
        fprintf(stderr, "%s\n", lowered.error().c_str());
        exit(ReadOomScoreAdj() == "1000" ? 0 : 3);
      },
      testing::ExitedWithCode(0),
      "^$|^Failed to set oom_score_adj -1000: 13: Permission denied\n$");
}

}  // namespace
}  // namespace velmora
