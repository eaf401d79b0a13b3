#include "base/exec.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;

ExecResult Shell(const std::string& script, int64_t timeout_s = 0) {
  return ExecAndGetOutput({"sh", "-c", script}, timeout_s);
}

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/exec_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // The pid a child wrote to `file`; 0 when there is none.
  pid_t ReadPid(const std::string& file) {
    std::ifstream in(dir_ + "/" + file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::string dir_;
};

TEST_F(ExecTest, CollectsBothStreamsAndTheExitCode) {
  const ExecResult result = Shell("printf a; printf b >&2; exit 3");
  EXPECT_EQ(result.output, "a");
  EXPECT_EQ(result.error, "b");
  EXPECT_EQ(result.status, 3);
  // Arguments pass unchanged: no shell between us and the program.
  const ExecResult echoed = ExecAndGetOutput({"printf", "%s|", "a b", "$HOME", "'q'"}, 5);
  EXPECT_EQ(echoed.output, "a b|$HOME|'q'|");
  EXPECT_EQ(echoed.status, 0);
}

TEST_F(ExecTest, MissingProgramReportsTheExecError) {
  const ExecResult result = ExecAndGetOutput({"/nonexistent/program", "arg"}, 5);
  EXPECT_EQ(result.status, ENOENT);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.error,
            "Failed executing command /nonexistent/program arg: " + ErrnoToString(ENOENT) + "\n");
}

TEST_F(ExecTest, ChildEndedBySignalReportsTheSignal) {
  const ExecResult result = Shell("echo started; kill -9 $$");
  EXPECT_EQ(result.status, 128 + SIGKILL);
  EXPECT_EQ(result.output, "started\n");
}

TEST_F(ExecTest, EachStreamIsReadToItsOwnEnd) {
  // Standard output closes long before the last write to standard error.
  const ExecResult result = Shell("exec 1>&-; sleep 0.3; echo late >&2; exit 4", 10);
  EXPECT_EQ(result.error, "late\n");
  EXPECT_EQ(result.status, 4);
}

TEST_F(ExecTest, LargeOutputOnBothStreamsAtOnce) {
  const ExecResult result = Shell(
      "head -c 300000 /dev/zero | tr '\\0' a & head -c 200000 /dev/zero | tr '\\0' b >&2; wait",
      30);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, std::string(300000, 'a'));
  EXPECT_EQ(result.error, std::string(200000, 'b'));
}

TEST_F(ExecTest, TimeLimitEndsAHungChild) {
  const auto start = std::chrono::steady_clock::now();
  const ExecResult result = Shell("echo $$ > " + dir_ + "/pid; echo partial; exec sleep 60", 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.status, ETIMEDOUT);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.error, "");
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  // Ended and reaped: not even a zombie is left.
  const pid_t pid = ReadPid("pid");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ExecTest, ChildIgnoringSigtermGetsSigkill) {
  const auto start = std::chrono::steady_clock::now();
  const ExecResult result = Shell("trap '' TERM; echo $$ > " + dir_ + "/pid; exec sleep 60", 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.status, ETIMEDOUT);
  // The half second granted after SIGTERM passed before SIGKILL.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  const pid_t pid = ReadPid("pid");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST_F(ExecTest, TimeLimitHoldsWhileOutputKeepsComing) {
  // A child that never stops writing never lets the wait run out.
  const ExecResult result = ExecAndGetOutput({"yes"}, 1);
  EXPECT_EQ(result.status, ETIMEDOUT);
  EXPECT_EQ(result.output, "");
}

TEST_F(ExecTest, TimeLimitHoldsAfterTheOutputIsClosed) {
  // The streams end at once, the child does not: the wait for it is bounded too.
  const auto start = std::chrono::steady_clock::now();
  const ExecResult result = Shell("exec >&- 2>&-; exec sleep 60", 1);
  EXPECT_EQ(result.status, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(ExecTest, ChildInheritsNoneOfOurDescriptors) {
  // The shell lists where its descriptors lead.  Our pipes' read ends and
  // the epoll instance must not be among them: a child holding a read end
  // would never see its pipe break, and one holding another command's write
  // end would keep that command's collection open.
  const ExecResult result =
      Shell("for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done", 10);
  ASSERT_EQ(result.status, 0) << result.error;
  std::map<std::string, int> uses;
  std::map<int, std::string> targets;
  std::istringstream lines(result.output);
  int fd;
  std::string target;
  while (lines >> fd >> target) {
    targets[fd] = target;
    ++uses[target];
  }
  ASSERT_TRUE(targets.count(1) && targets.count(2)) << result.output;
  EXPECT_THAT(targets[1], HasSubstr("pipe:"));
  EXPECT_EQ(uses[targets[1]], 1) << result.output;
  EXPECT_EQ(uses[targets[2]], 1) << result.output;
  EXPECT_EQ(uses.count("anon_inode:[eventpoll]"), 0u) << result.output;
}

TEST(ExecDeathTest, EmptyCommandIsFatal) {
  EXPECT_DEATH(ExecAndGetOutput({}, 1), "Assertion has failed command.size\\(\\) > 0");
}

}  // namespace
}  // namespace velmora
