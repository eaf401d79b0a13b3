#include "fuse_driver/daemonize.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.h"
#include "util/logging.h"

namespace velmora {
namespace {

// What ended the child, for the parent's message.
std::string DescribeWaitStatus(int status) {
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

int ExitStatusOf(int status) {
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

// A failure of FinishDaemonize: the text to the parent, then the exit.
[[noreturn]] void FailDaemonize(StartupErrorChannel* channel, const std::string& what, int error,
                                int status) {
  ReportStartupError(channel, what + ErrnoToString(error));
  Logging::Get()->Flush();
  _exit(status);
}

}  // namespace

void ReportStartupError(StartupErrorChannel* channel, const std::string& text) {
  if (channel->foreground || channel->write_fd < 0) {
    LOG(ERROR) << "mount.velmora failed: " << text;
    return;
  }
  const size_t length = std::min(text.size() + 1, kStartupErrorLimit);
  // One write: the parent reads once.  Its result cannot be acted on.
  const ssize_t written = write(channel->write_fd, text.c_str(), length);
  (void)written;
}

std::optional<int> Daemonize(StartupErrorChannel* channel) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    LOG(ERROR) << "Failed to create pipe. (Needed to send process to background.): "
               << ErrnoToString(errno);
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) {
    LOG(ERROR) << "Failed to fork(). (Needed to send process to background.): " << ErrnoToString(errno);
    close(fds[0]);
    close(fds[1]);
    return 3;
  }
  if (child > 0) {
    signal(SIGINT, SIG_IGN);
    close(fds[1]);
    const int status = WaitForStartup(fds[0], child);
    fflush(stdout);
    // Nothing of the program runs in the parent: no destructors, no
    // handlers at exit.
    _exit(status);
  }
  close(fds[0]);
  channel->read_fd = -1;
  channel->write_fd = fds[1];
  return std::nullopt;
}

int WaitForStartup(int read_fd, pid_t child) {
  char buffer[kStartupErrorLimit] = {};
  ssize_t received = -1;
  do {
    received = read(read_fd, buffer, sizeof(buffer));
  } while (received < 0 && errno == EINTR);
  const int read_error = errno;
  close(read_fd);
  if (received == 1 && buffer[0] == kStartupSuccessByte) {
    return 0;
  }
  if (received > 0) {
    printf("mount.velmora failed: %s\n", std::string(buffer, strnlen(buffer, received)).c_str());
    return 4;
  }
  if (received < 0) {
    printf("mount.velmora failed: %s\n", ErrnoToString(read_error).c_str());
    return 4;
  }
  // End of file without the success byte: the child ended before it was
  // mounted.  Its own status tells how.
  int status = 0;
  pid_t waited = -1;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    printf("mount.velmora failed: %s\n", ErrnoToString(errno).c_str());
    return 4;
  }
  const int exit_status = ExitStatusOf(status);
  if (exit_status != 0) {
    printf("mount.velmora failed: %s\n", DescribeWaitStatus(status).c_str());
  }
  return exit_status;
}

void FinishDaemonize(StartupErrorChannel* channel) {
  // Not 0: the daemon runs as root and its own files (latency logs, the
  // mutex-monitor log) must not be world-writable.  Requests carry the
  // applications' masks.
  umask(022);
  if (setsid() < 0) {
    FailDaemonize(channel, "Failed to create session: ", errno, 6);
  }
  if (chdir("/") != 0) {
    FailDaemonize(channel, "Failed to change directory: ", errno, 7);
  }
  const ssize_t written = write(channel->write_fd, &kStartupSuccessByte, 1);
  (void)written;
  close(channel->write_fd);
  channel->write_fd = -1;
  if (freopen("/dev/null", "r", stdin) == nullptr || freopen("/dev/null", "w", stdout) == nullptr ||
      freopen("/dev/null", "w", stderr) == nullptr) {
    LOG(WARNING) << "Could not put the standard streams on /dev/null: " << ErrnoToString(errno);
  }
}

}  // namespace velmora
