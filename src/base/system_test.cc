#include "base/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/log_capture.h"
#include "tests/support/sleeping_child.h"

namespace velmora {
namespace {



using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::string_literals;

// Points the system-file paths at files in a temporary directory.
class SystemFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/system_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    SystemFilePaths paths;
    paths.cgroup_memory_limit = dir_ + "/memory.limit_in_bytes";
    paths.proc = dir_ + "/proc";
    paths.os_release = dir_ + "/os-release";
    saved_ = internal::SetSystemFilePaths(paths);
  }
  void TearDown() override {
    internal::SetSystemFilePaths(saved_);
    std::system(("rm -rf " + dir_).c_str());
  }

  void WriteFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::system(("mkdir -p $(dirname " + path + ")").c_str());
    std::ofstream(path, std::ios::binary) << content;
  }

  std::string dir_;
  SystemFilePaths saved_;
};

int64_t PhysicalMemory() { return sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE); }

TEST_F(SystemFilesTest, CgroupMemoryLimit) {
  std::optional<ScopedLogCapture> capture;
  const struct {
    const char* content;  // nullptr: no file
    int64_t limit;
    const char* message;  // "" when nothing is logged
  } kCases[] = {
      {nullptr, kNoMemoryLimit, ""},
      {"9223372036854771712\n", 9223372036854771712, ""},
      {"67108864\n", 67108864,
       "The cgroup this program belongs to has 64.00 MiB of memory configured. Please make sure "
       "to configure at least 80 MiB"},
      {"83886080\n", 83886080, ""},
      {"max\n", kNoMemoryLimit, "Cannot convert cgroup memory limit max"},
      {"99999999999999999999\n", kNoMemoryLimit, "Cannot convert cgroup memory limit"},
      {"12345", kNoMemoryLimit, ""},
      {"", kNoMemoryLimit, ""},
  };
  for (const auto& c : kCases) {
    std::remove((dir_ + "/memory.limit_in_bytes").c_str());
    if (c.content != nullptr) {
      WriteFile("memory.limit_in_bytes", c.content);
    }
    capture.emplace();
    EXPECT_EQ(GetCgroupMemoryLimit(), c.limit) << (c.content ? c.content : "no file");
    const std::string log = TakeLog(&capture);
    if (*c.message == '\0') {
      EXPECT_THAT(log, IsEmpty()) << (c.content ? c.content : "no file");
    } else {
      EXPECT_THAT(log, HasSubstr(c.message));
    }
    EXPECT_EQ(GetMemoryLimitBytes(), std::min(PhysicalMemory(), c.limit));
  }
}

TEST_F(SystemFilesTest, UnreadableLimitFileIsReported) {
  std::optional<ScopedLogCapture> capture;
  // A path through a plain file: the open fails, and not with ENOENT.
  WriteFile("plain", "");
  SystemFilePaths paths = internal::GetSystemFilePaths();
  paths.cgroup_memory_limit = dir_ + "/plain/memory.limit_in_bytes";
  internal::SetSystemFilePaths(paths);
  capture.emplace();
  EXPECT_EQ(GetCgroupMemoryLimit(), kNoMemoryLimit);
  EXPECT_THAT(TakeLog(&capture),
              HasSubstr("Could not determine memory limit in cgroup: " + ErrnoToString(ENOTDIR)));
}

TEST_F(SystemFilesTest, ProcessEnvironment) {
  std::optional<ScopedLogCapture> capture;
  WriteFile("proc/77/environ",
            "HOME=/root\0SLURM_JOB_IDX=1\0SLURM_JOB_ID=42\0PATH=/bin\0"
            "SLURM_JOB_ID=43"s);
  // A later entry of the same name wins; the last entry needs no NUL.
  EXPECT_EQ(GetProcessEnvironment(77, {"SLURM_JOB_ID", "PBS_JOBID"}),
            (std::vector<std::string>{"43", ""}));
  WriteFile("proc/78/environ", "SLURM_JOB_ID=42\0SLURM_JOB_IDX=1\0"s);
  EXPECT_EQ(GetProcessEnvironment(78, {"SLURM_JOB_ID", "PBS_JOBID"}),
            (std::vector<std::string>{"42", ""}));
  capture.emplace();
  EXPECT_THAT(GetProcessEnvironment(79, {"SLURM_JOB_ID"}), IsEmpty());
  EXPECT_THAT(TakeLog(&capture),
              HasSubstr("Unable to open " + dir_ + "/proc/79/environ"));
}

// Starts `sleep 30` and returns once it runs the new program: the pipe's
// write end is close-on-exec, so end of file on it means exec is done (its
// arguments and environment may not show in /proc yet: SleepingChild waits
// for those).
pid_t StartSleeper() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    execlp("sleep", "sleep", "30", nullptr);
    _exit(127);
  }
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) > 0) {
  }
  close(ready[0]);
  return child;
}

TEST(SystemTest, EnvironmentOfARealProcess) {
  // /proc/<pid>/environ shows the environment a process was started with.
  setenv("VELMORA_SYSTEM_TEST", "present", 1);
  testing_support::SleepingChild child({"sleep", "30"});
  unsetenv("VELMORA_SYSTEM_TEST");
  EXPECT_EQ(GetProcessEnvironment(child.pid(), {"PBS_JOBID", "VELMORA_SYSTEM_TEST"}),
            (std::vector<std::string>{"", "present"}));
}

TEST_F(SystemFilesTest, DistributionName) {
  std::optional<ScopedLogCapture> capture;
  const struct {
    const char* content;  // nullptr: no file
    const char* name;
    const char* message;
  } kCases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
       "(bookworm)\"\nPRETTY_NAME=\"x\"\n",
       "Debian GNU/Linux 12 (bookworm)", ""},
      {"PRETTY_NAME=Plain\n", "Linux", "Unexpected format of OS_RELEASE: PRETTY_NAME=Plain"},
      {"NAME=Debian\n", "Linux", "Unable to determine Linux distribution"},
      {nullptr, "Linux", "Unable to determine Linux distribution"},
  };
  for (const auto& c : kCases) {
    std::remove((dir_ + "/os-release").c_str());
    if (c.content != nullptr) {
      WriteFile("os-release", c.content);
    }
    capture.emplace();
    EXPECT_EQ(GetLinuxDistribution(), c.name);
    const std::string log = TakeLog(&capture);
    if (*c.message == '\0') {
      EXPECT_THAT(log, IsEmpty());
    } else {
      EXPECT_THAT(log, HasSubstr(ReplaceAll(c.message, "OS_RELEASE", dir_ + "/os-release")));
    }
  }
  WriteFile("os-release", "PRETTY_NAME=\"\"\n");
  EXPECT_EQ(ReadOsReleasePrettyName("fallback"), "");
}

TEST(SystemTest, KillProcess) {
  std::optional<ScopedLogCapture> capture;
  // Our own process, our process group, every process and init: refused,
  // nothing is signalled (this test would not survive otherwise).
  capture.emplace();
  EXPECT_EQ(KillProcess(getpid()), 95);
  EXPECT_THAT(TakeLog(&capture), IsEmpty());
  for (const int32_t pid : {0, -1, 1, -42}) {
    capture.emplace();
    EXPECT_EQ(KillProcess(pid), EINVAL) << pid;
    EXPECT_THAT(TakeLog(&capture),
                HasSubstr("Refusing to kill process " + std::to_string(pid)));
  }

  const pid_t child = StartSleeper();
  ASSERT_GT(child, 0);
  EXPECT_EQ(KillProcess(child), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // The child is gone now: kill() fails.
  capture.emplace();
  EXPECT_EQ(KillProcess(child), -1);
  EXPECT_THAT(
      TakeLog(&capture),
      HasSubstr("Could not kill process " + std::to_string(child) + ": " + ErrnoToString(ESRCH)));
}

TEST(SystemTest, CpuSetFollowsTheAffinity) {
  const std::vector<int32_t> all = GetCpuSet();
  ASSERT_THAT(all, Not(IsEmpty()));
  EXPECT_EQ(GetNumberOfCpus(), static_cast<int32_t>(all.size()));
  EXPECT_GE(GetCpuSetSize(), 1);
  EXPECT_EQ(GetCpuSetSize(), FindCpuSetSize());
  if (all.size() < 2) {
    GTEST_SKIP() << "needs two CPUs";
  }
  // Affinity is per thread: pin a thread of our own.
  std::thread pinned([&] {
    const std::vector<int32_t> two = {all[all.size() - 2], all.back()};
    ASSERT_TRUE(SetCpuAffinity(two));
    EXPECT_EQ(GetCpuSet(), two);
    EXPECT_EQ(GetNumberOfCpus(), 2);
    ASSERT_TRUE(SetCpuAffinity(all.front()));
    EXPECT_EQ(GetCpuSet(), std::vector<int32_t>{all.front()});
    // Numbers beyond the set are ignored; with nothing else the set is
    // empty and the kernel refuses it.
    EXPECT_TRUE(SetCpuAffinity({all.front(), 1 << 20}));
    EXPECT_EQ(GetCpuSet(), std::vector<int32_t>{all.front()});
    EXPECT_FALSE(SetCpuAffinity({1 << 20}));
    EXPECT_FALSE(SetCpuAffinity(std::vector<int32_t>{}));
  });
  pinned.join();
  EXPECT_EQ(GetCpuSet(), all);
}

}  // namespace
}  // namespace velmora
