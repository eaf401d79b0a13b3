#include "tests/e2e/mounted_volume.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "tests/support/fuse_connection_abort.h"

extern char** environ;

namespace velmora::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

#ifdef VELMORA_MOUNT_PROGRAM
constexpr char kBuiltMountProgram[] = VELMORA_MOUNT_PROGRAM;
#else
constexpr char kBuiltMountProgram[] = "";
#endif
constexpr char kNoProgram[] = "mount.velmora is not part of this build";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the mount table lists `mount_point` (the fifth field of
// /proc/self/mountinfo).
bool InMountTable(const std::string& mount_point) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == mount_point) return true;
  }
  return false;
}

// The status of `pid` once it ended (128 + signal for a signal), nullopt
// while it runs; -1 when it is not this process's child.
std::optional<int> ReapIfEnded(pid_t pid) {
  int status = 0;
  const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  if (reaped == 0) return std::nullopt;
  if (reaped < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// The child of this process (of any of its threads) whose command line holds
// `argument`; -1 when there is none.
pid_t ChildServing(const std::string& argument) {
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::istringstream children(ReadFile(task.path() / "children"));
    pid_t pid = 0;
    while (children >> pid) {
      std::string command_line = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(command_line.begin(), command_line.end(), '\0', ' ');
      if ((" " + command_line).find(" " + argument + " ") != std::string::npos) return pid;
    }
  }
  return -1;
}

void BecomeSubreaper() {
  static std::once_flag once;
  // A daemonising program's daemon is reparented here (not to init), so the
  // test can wait for its exit status.
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

std::string WithLogPath(const char* variable, const std::string& log_path) {
  const char* current = std::getenv(variable);
  std::string value = current != nullptr ? current : "";
  if (!value.empty()) value += ":";
  return std::string(variable) + "=" + value + "log_path=" + log_path;
}

// The program under test: the build's, or the one VELMORA_E2E_MOUNT_PROGRAM
// names (an installed one, say).
const char* MountProgram() {
  const char* named = std::getenv("VELMORA_E2E_MOUNT_PROGRAM");
  return named != nullptr && named[0] != '\0' ? named : kBuiltMountProgram;
}

}  // namespace

struct MountedVolume::DeadlineState {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
};

std::string WhyMountsAreUnavailable() {
  if (::geteuid() != 0) return "the end-to-end tests mount through FUSE and need root (run them as root)";
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    return std::string("/dev/fuse cannot be opened (") + std::strerror(errno) +
           "): load the fuse module, or give the container the device";
  }
  ::close(fuse);
  if (MountProgram()[0] == '\0' || ::access(MountProgram(), X_OK) != 0) return kNoProgram;
  return {};
}

bool MountsAreRequired(const std::string& why) {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true" && why != kNoProgram;
}

std::unique_ptr<MountedVolume> MountedVolume::Start(const std::string& url, const MountOptions& options,
                                                    std::string* error) {
  BecomeSubreaper();
  std::unique_ptr<MountedVolume> mount(new MountedVolume());
  char pattern[] = "/tmp/velmora-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  mount->directory_ = pattern;
  // Other users (the permission tests' children) reach the mount point.
  ::chmod(pattern, 0755);
  mount->mount_point_ = mount->directory_ + "/mnt";
  mount->log_path_ = mount->directory_ + "/mount.velmora.log";
  ::mkdir(mount->mount_point_.c_str(), 0755);
  mount->StartGuardian();

  std::vector<std::string> argv = {MountProgram(), url, mount->mount_point_, "--log-level=INFO",
                                   "--log-file-path=" + mount->log_path_};
  if (options.foreground) argv.push_back("-f");
  if (options.fuse_mode == FuseMode::kHighLevel) argv.push_back("--highlevel");
  // Left on, placement pins the daemon to cores of its own choosing, outside
  // the cores the test run was given.
  argv.push_back("--disable_process_placement=1");
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string text = *variable;
    if (text.starts_with("ASAN_OPTIONS=") || text.starts_with("UBSAN_OPTIONS=") ||
        text.starts_with("VELMORA_CLIENT_OPTIONS=") || text.starts_with("NOTIFY_SOCKET=")) {
      continue;
    }
    environment.push_back(text);
  }
  // A daemon's standard streams go to /dev/null: the sanitizers' reports go
  // to files beside the log instead.
  environment.push_back(WithLogPath("ASAN_OPTIONS", mount->directory_ + "/sanitizer"));
  environment.push_back(WithLogPath("UBSAN_OPTIONS", mount->directory_ + "/sanitizer"));
  environment.push_back("VELMORA_DISABLE_BREAKPAD=1");
  environment.push_back("VELMORA_DISABLE_MINIDUMP_UPLOAD=1");
  if (!options.client_options.empty()) environment.push_back("VELMORA_CLIENT_OPTIONS=" + options.client_options);

  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (std::string& variable : environment) env.push_back(variable.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program's own output (usage errors, "mount.velmora failed: ...") goes
  // beside its log.
  const std::string output = mount->directory_ + "/output.txt";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, MountProgram(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *error = std::string("posix_spawn: ") + std::strerror(spawned);
    return nullptr;
  }
  auto failed = [&](const std::string& what) {
    *error = what + "\n--- program output:\n" + ReadFile(output) + "\n--- log:\n" + mount->LogTail();
    return nullptr;
  };

  const auto give_up = steady_clock::now() + seconds(60);
  if (options.foreground) {
    mount->daemon_pid_ = child;
    mount->TellGuardian(child);
    while (!InMountTable(mount->mount_point_)) {
      if (const auto status = ReapIfEnded(child)) {
        mount->daemon_reaped_ = true;
        mount->exit_status_ = *status;
        return failed("mount.velmora -f ended with status " + std::to_string(*status) + " before mounting");
      }
      if (steady_clock::now() > give_up) return failed("mount.velmora -f did not mount within 60 s");
      std::this_thread::sleep_for(milliseconds(5));
    }
  } else {
    mount->TellGuardian(child);
    std::optional<int> status;
    while (!(status = ReapIfEnded(child))) {
      if (steady_clock::now() > give_up) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return failed("mount.velmora did not return within 60 s");
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (*status != 0) return failed("mount.velmora ended with status " + std::to_string(*status));
    // The daemon, reparented to this process (the subreaper), is the child
    // whose command line names the mount point.
    const auto look_until = steady_clock::now() + seconds(10);
    while ((mount->daemon_pid_ = ChildServing(mount->mount_point_)) <= 0) {
      if (steady_clock::now() > look_until) return failed("no daemon of the mount among this process's children");
      std::this_thread::sleep_for(milliseconds(5));
    }
    mount->TellGuardian(mount->daemon_pid_);
    if (!InMountTable(mount->mount_point_)) return failed("mount.velmora returned 0, but nothing is mounted");
  }
  struct stat root {};
  if (::stat(mount->mount_point_.c_str(), &root) != 0) {
    return failed(std::string("stat of the mount point: ") + std::strerror(errno));
  }
  mount->device_ = root.st_dev;

  mount->deadline_ = std::make_shared<DeadlineState>();
  mount->deadline_thread_ = std::thread([state = mount->deadline_, deadline = options.deadline, m = mount.get()] {
    std::unique_lock lock(state->mutex);
    if (!state->changed.wait_for(lock, deadline, [&] { return state->cancelled; })) {
      ADD_FAILURE() << "the mount at " << m->path() << " passed its deadline: aborting its connection";
      m->AbortConnection();
    }
  });
  return mount;
}

MountedVolume::~MountedVolume() { Cleanup(); }

std::string MountedVolume::Log() const { return ReadFile(log_path_); }

std::string MountedVolume::LogTail(size_t lines) const {
  const std::string log = Log();
  size_t start = log.size();
  for (size_t seen = 0; start > 0 && seen <= lines; --start) {
    if (log[start - 1] == '\n') ++seen;
  }
  return log.substr(start);
}

std::string MountedVolume::SanitizerReports() const {
  std::string reports;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ignored)) {
    if (entry.path().filename().string().starts_with("sanitizer")) reports += ReadFile(entry.path());
  }
  return reports;
}

bool MountedVolume::WaitForLog(const std::string& text, milliseconds timeout) const {
  const auto give_up = steady_clock::now() + timeout;
  while (Log().find(text) == std::string::npos) {
    if (steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

bool MountedVolume::mounted() const { return InMountTable(mount_point_); }

namespace {

// The kernel's FUSE connection of the mount at `mount_point` from
// /proc/self/mountinfo (its device minor number; -1 when not mounted), read
// with system calls only: this runs in the guardian, a child forked from a
// process of many threads.
int ConnectionOf(const char* mount_point) {
  static char table[1 << 16];
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  ssize_t n = 0;
  while (used < sizeof table - 1 && (n = ::read(fd, table + used, sizeof table - 1 - used)) > 0) used += n;
  ::close(fd);
  table[used] = '\0';
  const size_t length = std::strlen(mount_point);
  for (char* line = table; *line != '\0';) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    // Fields: id, parent id, major:minor, root, mount point, ...
    char* field = line;
    char* fields[5] = {};
    for (int i = 0; i < 5 && field != nullptr; ++i) {
      fields[i] = field;
      field = std::strchr(field, ' ');
      if (field != nullptr) *field++ = '\0';
    }
    if (fields[4] != nullptr && std::strlen(fields[4]) == length && std::memcmp(fields[4], mount_point, length) == 0) {
      const char* colon = std::strchr(fields[2], ':');
      return colon != nullptr ? std::atoi(colon + 1) : -1;
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return -1;
}

}  // namespace

void MountedVolume::StartGuardian() {
  // A socket pair rather than a pipe: a message to a guardian that died
  // raises no SIGPIPE here (MSG_NOSIGNAL).
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // Everything the child needs is made before the fork: after it, in a
  // process of many threads, the child makes system calls only.
  const std::string control = "/sys/fs/fuse/connections/";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (child == 0) {
    // Its own process group: a signal to the test's group leaves it.
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::dup2(fds[0], STDIN_FILENO);
    // No descriptor of the test's, the write ends of other guardians' pipes
    // least of all, stays open here.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // Messages: 'p' and a pid to kill (the program, then its daemon), 'q'
    // to end without doing anything; the end of the pipe means that the
    // test process ended without cleaning up.
    pid_t pids[4] = {};
    int known = 0;
    while (true) {
      char kind = 0;
      ssize_t n = ::read(STDIN_FILENO, &kind, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1 && kind == 'q') ::_exit(0);
      if (n == 1 && kind == 'p') {
        pid_t pid = 0;
        while ((n = ::read(STDIN_FILENO, &pid, sizeof pid)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof pid) && known < 4) pids[known++] = pid;
        continue;
      }
      break;
    }
    const int connection = ConnectionOf(mount_point_.c_str());
    if (connection >= 0) {
      char path[128];
      std::snprintf(path, sizeof path, "%s%d/abort", control.c_str(), connection);
      const int abort = ::open(path, O_WRONLY);
      if (abort >= 0) {
        (void)!::write(abort, "1", 1);
        ::close(abort);
      }
      ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    for (int i = 0; i < known; ++i) ::kill(pids[i], SIGKILL);
    ::execl("/bin/rm", "rm", "-rf", "--one-file-system", directory_.c_str(), static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ::close(fds[0]);
  guardian_pid_ = child;
  guardian_fd_ = fds[1];
}

void MountedVolume::TellGuardian(pid_t pid) {
  if (guardian_fd_ < 0) return;
  char message[1 + sizeof pid];
  message[0] = 'p';
  std::memcpy(message + 1, &pid, sizeof pid);
  (void)!::send(guardian_fd_, message, sizeof message, MSG_NOSIGNAL);
}

void MountedVolume::StopGuardian() {
  if (guardian_pid_ <= 0) return;
  (void)!::send(guardian_fd_, "q", 1, MSG_NOSIGNAL);
  ::close(guardian_fd_);
  ::waitpid(guardian_pid_, nullptr, 0);
  guardian_pid_ = -1;
  guardian_fd_ = -1;
}

void MountedVolume::AbortConnection() const {
  if (device_ == 0) return;
  testing_support::AbortFuseConnection(minor(device_));
}

int MountedVolume::WaitForDaemon(milliseconds timeout) {
  if (daemon_reaped_) return exit_status_;
  if (daemon_pid_ <= 0) return -1;
  const auto give_up = steady_clock::now() + timeout;
  while (true) {
    const std::optional<int> status = ReapIfEnded(daemon_pid_);
    if (status && *status >= 0) {
      daemon_reaped_ = true;
      exit_status_ = *status;
      return exit_status_;
    }
    // Not this process's child (no subreaper): its end is all that shows.
    if (status && ::kill(daemon_pid_, 0) != 0) {
      daemon_reaped_ = true;
      return exit_status_ = 0;
    }
    if (steady_clock::now() > give_up) return -1;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void MountedVolume::UnmountCleanly() {
  const std::string log = LogTail();
  EXPECT_EQ(Unmount(), 0) << log;
  EXPECT_EQ(SanitizerReports(), "");
}

int MountedVolume::Unmount() {
  // Files a test still holds open make the unmount busy for a moment.
  const auto give_up = steady_clock::now() + seconds(10);
  while (mounted() && ::umount2(mount_point_.c_str(), 0) != 0) {
    if (errno != EBUSY || steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  const int status = WaitForDaemon(seconds(60));
  if (status == -1) {
    ::kill(daemon_pid_, SIGKILL);
    WaitForDaemon(seconds(10));
    exit_status_ = -1;
  }
  return status;
}

void MountedVolume::Cleanup() {
  if (deadline_ != nullptr) {
    {
      std::lock_guard lock(deadline_->mutex);
      deadline_->cancelled = true;
    }
    deadline_->changed.notify_all();
  }
  if (deadline_thread_.joinable()) deadline_thread_.join();
  // A daemon that no test waited for is judged here: its end must be clean.
  const bool ends_here = !daemon_reaped_ && daemon_pid_ > 0;
  bool killed = false;
  if (mounted()) {
    ::umount2(mount_point_.c_str(), 0);
    if (mounted() && WaitForDaemon(seconds(2)) == -1) AbortConnection();
    if (mounted()) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  if (!daemon_reaped_ && daemon_pid_ > 0 && WaitForDaemon(seconds(30)) == -1) {
    ADD_FAILURE() << "the daemon (pid " << daemon_pid_ << ") did not end after the unmount: killed";
    ::kill(daemon_pid_, SIGKILL);
    WaitForDaemon(seconds(10));
    exit_status_ = -1;
    killed = true;
  }
  StopGuardian();
  if (ends_here && !killed && daemon_reaped_ && exit_status_ != 0) {
    ADD_FAILURE() << "the daemon of the mount at " << mount_point_ << " ended with status " << exit_status_;
  }
  // A daemon's own findings (a leak at its exit, undefined behaviour) fail
  // the test that ended it, also where nothing else looks at them (the
  // shared mounts of a group, ended after its last test).
  const std::string findings = directory_.empty() ? std::string() : SanitizerReports();
  if (!findings.empty()) ADD_FAILURE() << "the daemon of the mount at " << mount_point_ << " reported:\n" << findings;
  if (::testing::Test::HasFailure() && !directory_.empty()) {
    std::fprintf(stderr, "--- the end of the log of the mount at %s:\n%s\n", mount_point_.c_str(),
                 LogTail(60).c_str());
  }
  if (!directory_.empty() && !mounted()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    directory_.clear();
  }
}

}  // namespace velmora::e2e
