/*
 * Wraps system calls, /proc files and environment lookups in small functions that report failure
 * as an empty result, -1 or an error text. They can be called in any order, and the one value kept
 * between calls is the thread-local pid. GetProcessName builds on GetProcessCmdline, and
 * GetKernelVersion hands uname's release to ParseKernelRelease.
 */
#include "base/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

namespace velmora {

int32_t GetPid() { return getpid(); }

int32_t GetCachedPid() {
  thread_local bool cached = false;
  thread_local int32_t pid = 0;
  if (!cached) {
    pid = getpid();
    cached = true;
  }
  return pid;
}

int64_t GetThreadId() { return static_cast<int64_t>(syscall(SYS_gettid)); }

// Signal 0 delivers nothing and only checks that the thread exists and may be signalled.
int64_t SendSignalToThread(int32_t thread_id, int32_t signal) {
  return syscall(SYS_tkill, thread_id, signal);
}

bool IsRoot() { return geteuid() == 0; }

std::string GetEffectiveUserName() {
  // getpwuid_r: the non-reentrant form shares one buffer between threads.
  struct passwd entry;
  struct passwd* result = nullptr;
  char buffer[4096];
  // A uid without an entry gives return value 0 and a null result, so both are tested. An entry
  // that does not fit the buffer is an error and also ends as an empty name.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &result) != 0 || result == nullptr) {
    return "";
  }
  // pw_name points into the local buffer; the returned string is a copy that outlives it.
  return result->pw_name != nullptr ? result->pw_name : "";
}

std::string GetHomeDirectory() {
  // A HOME that is set but empty is returned as it is, without asking the user database.
  if (const char* home = getenv("HOME")) {
    return home;
  }
  struct passwd entry;
  struct passwd* result = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return "";
  }
  return result->pw_dir;
}

uint32_t GetUmask() {
  // umask() can only be read by setting it, so the second call puts the old mask back.
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<uint32_t>(mask);
}

bool IsRunningUnderSystemd() { return getenv("INVOCATION_ID") != nullptr; }

bool IsTerminal(FILE* stream) { return stream != nullptr && isatty(fileno(stream)) == 1; }

std::string GetProcessCmdline(int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "";
  }
  char buffer[128] = {};
  const ssize_t count = read(fd, buffer, sizeof(buffer));
  close(fd);
  if (count <= 0) {
    return "";
  }
  // The first argument only; processes that rewrote their command line into
  // one blank-separated text are cut at the first blank as well.
  size_t length = 0;
  // The count is tested first because a full buffer of 128 bytes has no terminating NUL. The
  // kernel separates arguments by NUL: "/bin/sleep", NUL, "100" stops at length 10.
  while (length < static_cast<size_t>(count) && buffer[length] != '\0' && buffer[length] != ' ') {
    ++length;
  }
  return std::string(buffer, length);
}

std::string GetProcessName(int32_t pid) {
  const std::string cmdline = GetProcessCmdline(pid);
  const size_t slash = cmdline.rfind('/');
  // For "/bin/sleep" the last slash is at 4, so the name starts at 5: "sleep".
  return slash == std::string::npos ? cmdline : cmdline.substr(slash + 1);
}

std::string GetUnameDescription() {
  struct utsname name;
  if (uname(&name) != 0) {
    return "";
  }
  return std::string(name.sysname) + " " + name.nodename + " " + name.release + " " +
         name.version + " " + name.machine;
}

std::vector<int32_t> GetKernelVersion() {
  struct utsname name;
  if (uname(&name) != 0) {
    return {};
  }
  return internal::ParseKernelRelease(name.release);
}

namespace internal {

std::vector<int32_t> ParseKernelRelease(const std::string& release) {
  std::vector<int32_t> numbers;
  for (const std::string& piece : SplitString(release, ".")) {
    try {
      // stoi reads leading digits and ignores the rest, so "0-91-generic" gives 0. It throws when
      // there are no digits or the number overflows, which ends the list but keeps the numbers
      // before it.
      numbers.push_back(std::stoi(piece));
    } catch (const std::exception&) {
      // "el8_10" in "4.18.0-553.el8_10.x86_64": the numeric part has ended.
      break;
    }
  }
  return numbers;
}

}  // namespace internal

void ResetCpuAffinity() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) {
    return;
  }
  const int count = static_cast<int>(online);
  cpu_set_t* set = CPU_ALLOC(count);
  if (set == nullptr) {
    return;
  }
  const size_t size = CPU_ALLOC_SIZE(count);
  // CPU_ALLOC does not clear the memory, so the set is zeroed before bits are added.
  CPU_ZERO_S(size, set);
  for (int cpu = 0; cpu < count; ++cpu) {
    CPU_SET_S(cpu, size, set);
  }
  (void)sched_setaffinity(0, size, set);
  CPU_FREE(set);
}

int32_t GetIncomingCpu(int socket) {
  int cpu = -1;
  socklen_t length = sizeof(cpu);
  if (getsockopt(socket, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &length) != 0) {
    return -1;
  }
  return cpu;
}

std::expected<void, std::string> SetOomScoreAdj(int32_t value) {
  if (value < -1000 || value > 1000) {
    return std::unexpected(
        "Illegal parameter for oom_score_adj which has to be between -1000 and 1000: " +
        std::to_string(value));
  }
  const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("Failed to open /proc/self/oom_score_adj to set it to " +
                           std::to_string(value) + ". Error was: " + ErrnoToString(errno));
  }
  const std::string text = std::to_string(value);
  const ssize_t written = write(fd, text.data(), text.size());
  // close() may change errno, so the write's error is saved first.
  const int write_errno = errno;
  close(fd);
  if (written != static_cast<ssize_t>(text.size())) {
    // A short write sets no errno; it is reported as EIO.
    return std::unexpected("Failed to set oom_score_adj " + text + ": " +
                           ErrnoToString(written < 0 ? write_errno : EIO));
  }
  return {};
}

}  // namespace velmora
