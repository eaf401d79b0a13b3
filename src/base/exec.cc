#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

#include "base/text.h"
#include "base/types.h"
#include "util/logging.h"

namespace velmora {
namespace {

constexpr size_t kReadChunk = 512;
constexpr int64_t kSignalGraceMs = 500;

int64_t MonotonicNowNs() {
  // The real monotonic clock, not GetClock(): the waits below are real waits
  // in the kernel, which a test's fake clock cannot shorten.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Milliseconds left until the deadline, for epoll and poll: -1 without a
// limit, 0 once the deadline has passed.
int RemainingMs(bool has_deadline, int64_t deadline_ns) {
  if (!has_deadline) {
    return -1;
  }
  const int64_t left_ms = (deadline_ns - MonotonicNowNs()) / 1'000'000;
  if (left_ms <= 0) {
    return 0;
  }
  return static_cast<int>(std::min<int64_t>(left_ms, INT_MAX));
}

void CloseFd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

// Waits up to `wait_ms` (-1: without limit) for the child to end and reaps
// it.  Returns 0 when reaped, ETIMEDOUT when the time ran out, or the errno
// of a failed waitpid.  Without a process descriptor (old kernels) the wait
// polls in short steps.
int WaitForChild(pid_t pid, int pidfd, bool has_deadline, int64_t deadline_ns, int* wait_status) {
  for (;;) {
    const pid_t result = waitpid(pid, wait_status, has_deadline ? WNOHANG : 0);
    if (result == pid) {
      return 0;
    }
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    const int wait_ms = RemainingMs(has_deadline, deadline_ns);
    if (wait_ms == 0) {
      return ETIMEDOUT;
    }
    if (pidfd >= 0) {
      struct pollfd exited = {pidfd, POLLIN, 0};
      poll(&exited, 1, wait_ms);
    } else {
      const struct timespec step = {0, 10'000'000};
      nanosleep(&step, nullptr);
    }
  }
}

// A descriptor that becomes readable when the process ends, or -1 where
// the kernel has none.  (Called directly: the C library's declaration is
// not usable from C++ in every version.)
int OpenProcessDescriptor(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Ends and reaps the child unless it has been reaped already: SIGTERM, up to
// half a second for it to end, then the same with SIGKILL.  A child that
// survives both is left alone.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid), pidfd_(OpenProcessDescriptor(pid)) {}
  ~ChildGuard() {
    if (!reaped_) {
      for (const int signal_number : {SIGTERM, SIGKILL}) {
        kill(pid_, signal_number);
        int ignored;
        if (WaitForChild(pid_, pidfd_, true, MonotonicNowNs() + kSignalGraceMs * 1'000'000,
                         &ignored) == 0) {
          break;
        }
      }
    }
    CloseFd(&pidfd_);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  int pidfd() const { return pidfd_; }
  void MarkReaped() { reaped_ = true; }

 private:
  const pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
};

class FdGuard {
 public:
  FdGuard(std::initializer_list<int> fds) {
    for (const int fd : fds) {
      fds_.push_back(fd);
    }
  }
  ~FdGuard() { Run(); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;

  void Run() {
    for (int& fd : fds_) {
      CloseFd(&fd);
    }
  }

 private:
  std::vector<int> fds_;
};

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// The child's side, between fork and exec: only async-signal-safe calls, as
// other threads of the parent may have held the allocator's locks at the
// fork.  Everything it needs was prepared before the fork.
[[noreturn]] void RunChild(int out_write, int err_write, char* const argv[],
                           const std::string& failure_prefix) {
  // Signal dispositions and the blocked mask of the calling thread survive
  // exec; the program we start expects the defaults (and our SIGTERM must
  // reach it).
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // Move the write ends above 2 first, so that placing them on 1 and 2
  // cannot overwrite one with the other whatever numbers they had.  The
  // originals are close-on-exec; the copies on 1 and 2 are not.
  const int out_copy = fcntl(out_write, F_DUPFD_CLOEXEC, 3);
  const int err_copy = fcntl(err_write, F_DUPFD_CLOEXEC, 3);
  if (out_copy < 0 || err_copy < 0 || dup2(out_copy, STDOUT_FILENO) < 0 ||
      dup2(err_copy, STDERR_FILENO) < 0) {
    _exit(errno);
  }
  execvp(argv[0], argv);
  const int saved_errno = errno;
  // "<prefix><n>: <text>\n", the form of ErrnoToString, without allocating.
  char number[16];
  int digits = 0;
  for (unsigned value = static_cast<unsigned>(saved_errno); digits == 0 || value > 0; value /= 10) {
    number[sizeof(number) - 1 - digits++] = static_cast<char>('0' + value % 10);
  }
  const char* description = strerrordesc_np(saved_errno);
  WriteAll(STDERR_FILENO, failure_prefix.data(), failure_prefix.size());
  WriteAll(STDERR_FILENO, number + sizeof(number) - digits, static_cast<size_t>(digits));
  WriteAll(STDERR_FILENO, ": ", 2);
  if (description != nullptr) {
    WriteAll(STDERR_FILENO, description, strlen(description));
  }
  WriteAll(STDERR_FILENO, "\n", 1);
  _exit(saved_errno);
}

ExecResult Failure(int error_number) { return ExecResult{"", "", error_number}; }

}  // namespace

ExecResult ExecAndGetOutput(const std::vector<std::string>& command, int64_t timeout_s) {
  CHECK(command.size() > 0);
  const std::string joined = JoinStrings(command, " ");
  const std::string failure_prefix = "Failed executing command " + joined + ": ";
  std::vector<char*> argv;
  for (const std::string& element : command) {
    argv.push_back(const_cast<char*>(element.c_str()));
  }
  argv.push_back(nullptr);

  // Close-on-exec, so that the children of other threads running commands
  // at the same time do not keep our pipes open (and our collection going).
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    LOG(ERROR) << "Failed to create a pipe for stdout to execute " << joined << ": "
               << ErrnoToString(error);
    return Failure(error);
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    LOG(ERROR) << "Failed to create a pipe for stderr to execute " << joined << ": "
               << ErrnoToString(error);
    return Failure(error);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    LOG(ERROR) << "Failed to fork to execute " << joined << ": " << ErrnoToString(error);
    return Failure(error);
  }
  if (pid == 0) {
    RunChild(out_pipe[1], err_pipe[1], argv.data(), failure_prefix);
  }

  ChildGuard child(pid);
  close(out_pipe[1]);
  close(err_pipe[1]);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  FdGuard pipes{out_pipe[0], err_pipe[0]};
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    const int error = errno;
    LOG(ERROR) << "Failed to create epoll for command " << joined << ": " << ErrnoToString(error);
    return Failure(error);
  }
  FdGuard epoll_guard{epoll_fd};
  for (const int fd : {out_pipe[0], err_pipe[0]}) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
      const int error = errno;
      LOG(ERROR) << "Failed to add pipe to epoll for command " << joined << ": "
                 << ErrnoToString(error);
      return Failure(error);
    }
  }
  const bool has_deadline = timeout_s > 0;
  const int64_t deadline_ns = MonotonicNowNs() + timeout_s * 1'000'000'000;

  struct Stream {
    int fd;
    std::string* text;
    bool open;
  };
  ExecResult result;
  Stream streams[] = {{out_pipe[0], &result.output, true}, {err_pipe[0], &result.error, true}};
  char buffer[kReadChunk];
  // Each stream is read until its own end of file: a child may close one
  // long before it stops writing to the other.
  while (streams[0].open || streams[1].open) {
    const int wait_ms = RemainingMs(has_deadline, deadline_ns);
    // Checked before every wait, not only when the wait runs out: a child
    // that never stops writing would otherwise never time out.
    if (wait_ms == 0) {
      return Failure(ETIMEDOUT);
    }
    struct epoll_event event;
    const int ready = epoll_wait(epoll_fd, &event, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      LOG(WARNING) << "Failed to epoll on pipe: " << ErrnoToString(error);
      LOG(WARNING) << "ExecAndGetOutput(" << joined << ", " << timeout_s << "s"
                   << ") = " << error;
      return Failure(error);
    }
    if (ready == 0) {
      return Failure(ETIMEDOUT);
    }
    for (Stream& stream : streams) {
      if (!stream.open) {
        continue;
      }
      const ssize_t read_bytes = read(stream.fd, buffer, sizeof(buffer));
      if (read_bytes < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        LOG(WARNING) << "Failed reading pipe from " << joined
                     << ", aborting: " << ErrnoToString(errno);
      } else {
        CHECK(read_bytes >= 0 && size_cast(read_bytes) <= sizeof(buffer));
        if (read_bytes > 0) {
          stream.text->append(buffer, static_cast<size_t>(read_bytes));
          continue;
        }
      }
      // End of file, or a pipe that cannot be read any more: stop watching
      // it, or the level-triggered wait would report it for ever.
      stream.open = false;
      epoll_ctl(epoll_fd, EPOLL_CTL_DEL, stream.fd, nullptr);
    }
  }
  epoll_guard.Run();
  pipes.Run();

  // The child has closed its output, which usually means it has ended; the
  // time limit holds for this wait too.
  int wait_status = 0;
  const int wait_result = WaitForChild(pid, child.pidfd(), has_deadline, deadline_ns, &wait_status);
  if (wait_result != 0) {
    return Failure(wait_result);
  }
  child.MarkReaped();
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.status = 128 + WTERMSIG(wait_status);
  }
  return result;
}

}  // namespace velmora
