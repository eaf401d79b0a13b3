/*
 * Tests both ends of the startup pipe with real forks: the child acts as the starting daemon and
 * the parent calls WaitForStartup. RunStartup carries the shared steps and returns the exit status
 * and the text printed, which the first two tests compare with what each way of starting should
 * give. The session test forks by itself because it needs the finished child's own exit status.
 * The last test needs no child, only the log.
 */
#include "fuse_driver/daemonize.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace velmora {
namespace {

struct StartupOutcome {
  int status;
  std::string printed;
};

// Forks a child that runs `child_side` with the write end of a startup
// pipe, and returns what the parent's side makes of it.
StartupOutcome RunStartup(const std::function<void(StartupErrorChannel*)>& child_side) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Text still buffered here would be copied by fork, and the freopen in FinishDaemonize would
  // flush the child's copy as well.
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    StartupErrorChannel channel{.foreground = false, .write_fd = fds[1]};
    child_side(&channel);
    _exit(0);
  }
  // While the parent held this end open, a child that ended without writing would never show as
  // end of file, and WaitForStartup would block.
  close(fds[1]);
  testing::internal::CaptureStdout();
  const int status = WaitForStartup(fds[0], child);
  std::string printed = testing::internal::GetCapturedStdout();
  // A child that reported success may still run (the daemon): ended here.
  kill(child, SIGKILL);
  // Reaps a child that wrote to the pipe; after end of file WaitForStartup has reaped it already,
  // and this call's failure is ignored.
  waitpid(child, nullptr, 0);
  return {status, printed};
}

TEST(StartupPipeTest, TheParentNeverTakesAFailedStartForSuccess) {
  struct Case {
    const char* name;
    std::function<void(StartupErrorChannel*)> child_side;
    int status;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"finished",
       [](StartupErrorChannel* channel) {
         FinishDaemonize(channel);
         pause();  // the daemon keeps running; the parent must not wait for it
       },
       0, ""},
      {"reported error",
       [](StartupErrorChannel* channel) {
         ReportStartupError(channel, "no such volume");
         // Differs from the expected 4, which shows that the reported text, not the child's own
         // status, decides the result.
         _exit(5);
       },
       4, "mount.velmora failed: no such volume\n"},
      {"exited before finishing", [](StartupErrorChannel*) { _exit(1); }, 1,
       "mount.velmora failed: exit status 1\n"},
      {"crashed before finishing", [](StartupErrorChannel*) { raise(SIGKILL); }, 128 + SIGKILL,
       "mount.velmora failed: killed by signal 9 (Killed)\n"},
      // A fake mount ends the child with 0 before it finishes: nothing failed.
      {"ended cleanly before finishing", [](StartupErrorChannel*) { _exit(0); }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StartupOutcome outcome = RunStartup(c.child_side);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.printed, c.printed);
  }
}

// The 1500 characters and their NUL make 1501 bytes, cut to 1024, so no NUL arrives and the parent
// must bound the text by the bytes received.
TEST(StartupPipeTest, ALongErrorArrivesAsItsFirst1024Bytes) {
  const std::string text(1500, 'e');
  const StartupOutcome outcome = RunStartup([&](StartupErrorChannel* channel) {
    ReportStartupError(channel, text);
    _exit(5);
  });
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.printed, "mount.velmora failed: " + std::string(1024, 'e') + "\n");
}

TEST(StartupPipeTest, FinishingLeavesASessionLeaderInRootWithMask022) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // Starts from a mask other than 022, so that the 022 found below can only come from
    // FinishDaemonize.
    umask(0);
    StartupErrorChannel channel{.foreground = false, .write_fd = fds[1]};
    FinishDaemonize(&channel);
    char cwd[PATH_MAX] = {};
    const bool in_root = getcwd(cwd, sizeof(cwd)) != nullptr && std::string(cwd) == "/";
    const bool leader = getsid(0) == getpid();
    const bool closed = channel.write_fd == -1;
    // The mask can only be read by setting another; the old one is returned.
    const mode_t mask = umask(0);
    _exit(in_root && leader && closed ? static_cast<int>(mask) : 99);
  }
  close(fds[1]);
  // The success byte returns 0 without reaping the child, which leaves its status for the waitpid
  // below.
  EXPECT_EQ(WaitForStartup(fds[0], child), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 022);
}

TEST(StartupPipeTest, InTheForegroundAndAfterFinishingErrorsAreLogged) {
  ScopedLogCapture capture;
  StartupErrorChannel foreground{.foreground = true, .write_fd = -1};
  ReportStartupError(&foreground, "first");
  StartupErrorChannel finished{.foreground = false, .write_fd = -1};
  ReportStartupError(&finished, "second");
  EXPECT_TRUE(capture.Contains("mount.velmora failed: first"));
  EXPECT_TRUE(capture.Contains("mount.velmora failed: second"));
}

}  // namespace
}  // namespace velmora
