#include "fuse_driver/fuse_mount_point.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/exceptions.h"
#include "base/process.h"
#include "base/text.h"
#include "fuse/fuse_helper.h"
#include "fuse/highlevel_operations.h"
#include "fuse/lowlevel_operations.h"
#include "fuse_driver/fuse_driver_definitions.h"
#include "fuse/mount_table.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/mount_checks.h"
#include "rpc/rpc_control.h"
#include "threads/operation_context.h"
#include "threads/system.h"
#include "util/crash_dump_writer.h"
#include "util/logging.h"
#include "util/signal_logger.h"

extern char** environ;

namespace velmora {

const char kFusermountProgram[] = VELMORA_FUSERMOUNT_PROGRAM;

namespace {

// The session that shutdown signals end.  Written by the main thread only
// while no shutdown handler is installed.
std::atomic<fuse_session*> shutdown_signal_session{nullptr};

// The write end of the living shutdown deadline's pipe; -1 without one.
std::atomic<int> shutdown_deadline_fd{-1};
constexpr char kArmDeadline = 'a';
constexpr char kStopDeadline = 's';
// The longest a shutdown deadline is, about 31 years: the tunables take any
// 64-bit count ("never" is often written as the largest), and the clock's
// nanoseconds hold a point a little over 292 years ahead only.  Longer
// waits would wrap into the past and end the client at once.
constexpr int64_t kLongestDeadlineWaitMs = int64_t{1'000'000'000'000};
// Set once the program's session loop is about to run.
std::atomic<bool> startup_ended{false};
// Set by the first shutdown signal; never cleared.
std::atomic<bool> shutdown_signal_received{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

// The high-level handle until EndHighlevelSession destroys it (a process
// that ends otherwise keeps it for its life, as it keeps the low-level
// session: workers may still read them while it ends).
std::atomic<fuse*> process_highlevel_handle{nullptr};

// How many shutdown handlers are between reading the shutdown-signal session
// and leaving it: a session is destroyed only once none is.
std::atomic<int> shutdown_handlers_running{0};
static_assert(std::atomic<int>::is_always_lock_free, "changed in a signal handler");

// The thread that runs the session's loop while it runs, else 0.
std::atomic<pid_t> session_loop_thread{0};
// Interrupts the loop thread's wait; its default action is to ignore it, so
// one that comes after the handler went does nothing either.
constexpr int kLoopWakeSignal = SIGURG;
// How often the shutdown deadline's thread wakes the loop until it returns.
constexpr int64_t kLoopWakePeriodMs = 100;

// Without SA_RESTART: the loop's semaphore wait would be restarted.
void OnLoopWakeSignal(int /*signal*/, siginfo_t* /*info*/, void* /*context*/) {}

// Wakes being sent to the loop's thread.
std::atomic<int> loop_wakes_in_flight{0};

void RestoreShutdownSignalDefaults() {
  fuse_session_setup_sigaction(SIGHUP, 0, nullptr);
  fuse_session_setup_sigaction(SIGTERM, 0, nullptr);
  fuse_session_setup_sigaction(SIGINT, 0, nullptr);
  fuse_session_setup_sigaction(kLoopWakeSignal, 0, nullptr);
}

// Runs `loop` as the session's loop on this thread.
template <typename Loop>
int RunSessionLoop(Loop loop) {
  session_loop_thread.store(static_cast<pid_t>(syscall(SYS_gettid)));
  const int result = loop();
  session_loop_thread.store(0);
  // A wake sent just before the store may still be pending on this thread:
  // it is taken here, on the way back from a call that does not wait,
  // rather than failing a wait of the shutdown with EINTR.
  while (loop_wakes_in_flight.load() != 0) sched_yield();
  sched_yield();
  return result;
}

// The session's loop waits for its workers to report the session's end,
// and a worker reports it only after the next request: a shutdown signal
// that another thread took (any thread that does not block it may), or
// that came just before the loop's thread began its wait, left the loop
// waiting, the mount served and the files open, until the deadline's
// unmount a minute later.  The signal interrupts the wait.
void WakeSessionLoop() {
  loop_wakes_in_flight.fetch_add(1);
  const pid_t loop = session_loop_thread.load();
  if (loop > 0) syscall(SYS_tgkill, getpid(), loop, kLoopWakeSignal);
  loop_wakes_in_flight.fetch_sub(1);
}

std::string FormatShutdownRecord(const SignalLogRecord& record) {
  return FormatShutdownSignal(record.signal, record.code, record.sender_pid, record.sender_uid);
}

std::string SenderUserName(uint32_t uid) {
  struct passwd entry = {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

int InvalidateKernelEntry(fuse_session* session, uint64_t parent, const std::string& name) {
  return fuse_lowlevel_notify_inval_entry(session, parent, name.c_str(), name.size());
}

// The arguments as libfuse takes them: pointers into `strings`, which
// outlive the parse (libfuse copies what it keeps).
struct ArgumentPointers {
  explicit ArgumentPointers(const std::vector<std::string>& strings) {
    for (const std::string& text : strings) {
      pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
  }
  std::vector<char*> pointers;
};

// ---- The process's own mount in the mount table ----
//
// Read with system calls only (mount_table.h): the crash handler and the
// shutdown deadline's last resort read it.

enum : int { kNoOwnMount = 0, kOwnMountStarting = 1, kOwnMountMade = 2 };

// Written by the main thread before the state says what it holds; read by
// any thread after it.
struct OwnMount {
  std::atomic<int> state{kNoOwnMount};
  // Absolute, for the unmount; and as the mount table writes it.
  char path[PATH_MAX] = {};
  char escaped[EscapedMountPointSize(PATH_MAX)] = {};
  size_t escaped_length = 0;
  // The mounts on the point before the mount call.
  MountsAtPoint before;
  // Once made.
  int id = -1;
  unsigned major = 0;
  unsigned minor = 0;
  // The unmount without the right to unmount: "fusermount3 -u -q -z --
  // <path>", prepared with the record so that a crash runs it with no
  // allocation.
  char* unprivileged_unmount[7] = {};
};

OwnMount own_mount;

// The FUSE mount on top of the point that was not there before the mount
// call; null when there is none, or more than one.
const MountAtPoint* NewFuseMountOnTop(const MountsAtPoint& now, const MountsAtPoint& before) {
  const MountAtPoint* found = nullptr;
  for (size_t i = 0; i < now.count; ++i) {
    const MountAtPoint& mount = now.mounts[i];
    if (!mount.fuse || before.Contains(mount.id) || !now.OnTop(mount)) continue;
    if (found != nullptr) return nullptr;
    found = &mount;
  }
  return found;
}

// What the mount table shows of the recorded mount.
enum class OwnMountNow {
  // Nothing recorded (or the record was taken already).
  kNoRecord,
  // Recorded, and no longer on top of its point (or the table unreadable).
  kGone,
  kOnTop,
};

// Takes the record (later calls find none) and reads the table.  System
// calls only.
OwnMountNow TakeOwnMountRecord() {
  const int state = own_mount.state.exchange(kNoOwnMount);
  if (state == kNoOwnMount) return OwnMountNow::kNoRecord;
  const MountsAtPoint now = ReadMountsAt(own_mount.escaped, own_mount.escaped_length);
  if (!now.read) return OwnMountNow::kGone;
  bool ours = false;
  if (state == kOwnMountMade) {
    for (size_t i = 0; i < now.count; ++i) {
      const MountAtPoint& mount = now.mounts[i];
      if (mount.id == own_mount.id && mount.major == own_mount.major && mount.minor == own_mount.minor) {
        ours = now.OnTop(mount);
      }
    }
  } else {
    ours = NewFuseMountOnTop(now, own_mount.before) != nullptr;
  }
  return ours ? OwnMountNow::kOnTop : OwnMountNow::kGone;
}

bool DetachRecordedMountPoint() { return umount2(own_mount.path, MNT_DETACH | UMOUNT_NOFOLLOW) == 0; }

// Runs the prepared unprivileged unmount and waits for it.  vfork: no fork
// handlers run (the allocator's among them) and nothing is copied; the
// child only calls execve, with no environment (the helper is set-user-ID).
void RunUnprivilegedUnmount() {
  static char* const kNoEnvironment[] = {nullptr};
  if (own_mount.unprivileged_unmount[0] == nullptr) return;
  const pid_t child = vfork();
  if (child == 0) {
    execve(own_mount.unprivileged_unmount[0], own_mount.unprivileged_unmount, kNoEnvironment);
    _exit(127);
  }
  if (child < 0) return;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void RecordOwnMountStarting(const std::string& mount_point) {
  own_mount.state.store(kNoOwnMount);
  char absolute[PATH_MAX];
  if (realpath(mount_point.c_str(), absolute) == nullptr) return;
  const size_t length = strlen(absolute);
  own_mount.escaped_length = EscapeMountPoint(absolute, length, own_mount.escaped);
  memcpy(own_mount.path, absolute, length + 1);
  own_mount.before = ReadMountsAt(own_mount.escaped, own_mount.escaped_length);
  own_mount.id = -1;
  static char kUnmount[] = "-u";
  static char kQuiet[] = "-q";
  static char kLazy[] = "-z";
  static char kEndOfOptions[] = "--";
  own_mount.unprivileged_unmount[0] = const_cast<char*>(kFusermountProgram);
  own_mount.unprivileged_unmount[1] = kUnmount;
  own_mount.unprivileged_unmount[2] = kQuiet;
  own_mount.unprivileged_unmount[3] = kLazy;
  own_mount.unprivileged_unmount[4] = kEndOfOptions;
  own_mount.unprivileged_unmount[5] = own_mount.path;
  own_mount.unprivileged_unmount[6] = nullptr;
  // Without the whole list of what was there, a new mount cannot be told.
  if (own_mount.before.read) own_mount.state.store(kOwnMountStarting);
}

void RecordOwnMountMade() {
  if (own_mount.state.load() != kOwnMountStarting) return;
  const MountsAtPoint now = ReadMountsAt(own_mount.escaped, own_mount.escaped_length);
  const MountAtPoint* mount = now.read ? NewFuseMountOnTop(now, own_mount.before) : nullptr;
  if (mount == nullptr) {
    own_mount.state.store(kNoOwnMount);
    return;
  }
  own_mount.id = mount->id;
  own_mount.major = mount->major;
  own_mount.minor = mount->minor;
  own_mount.state.store(kOwnMountMade);
}

bool DetachOwnMountIfLeft() { return TakeOwnMountRecord() == OwnMountNow::kOnTop && DetachRecordedMountPoint(); }

std::vector<std::string> BuildArgumentVector(FuseOptions* options, bool running_as_root,
                                             const std::string& fuse_conf) {
  std::vector<std::string> arguments = {"mount.velmora"};
  for (const std::string& item : options->fuse_options_) {
    if (item == "noauto") {
      continue;
    }
    if (StartsWith(item, "umask=")) {
      options->umask_ = ParseUmaskOption(item.substr(6));
      continue;
    }
    arguments.push_back("-o" + item);
  }
  // Root may always admit other users; the configuration file only governs
  // what unprivileged users may ask for.
  if (!options->private_ && (running_as_root || CheckFuseConfAllowOther(fuse_conf))) {
    arguments.push_back("-oallow_other");
  }
  for (std::string& argument : BuildFuseArguments(*options)) {
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

bool UseCloneFd(const std::vector<int32_t>& kernel_version) {
  if (fuse_clone_fd.Get()) {
    return true;
  }
  if (kernel_version.size() >= 2) {
    const int32_t major = kernel_version[0];
    const int32_t minor = kernel_version[1];
    if (major > 4 || (major == 4 && minor >= 2)) {
      return true;
    }
    LOG(INFO) << "Disabling FUSE clone_fd because of a too old kernel version, "
              << "kernel " << major << "." << minor;
    return false;
  }
  LOG(INFO) << "Disabling FUSE clone_fd because the kernel version is unknown";
  return false;
}

FuseMountPoint::FuseMountPoint(FuseOptions* options)
    : options_(options), mount_point_(options->mountpoint), loop_config_(fuse_loop_cfg_create()) {}

FuseMountPoint::~FuseMountPoint() {
  Unmount();
  fuse_loop_cfg_destroy(loop_config_);
}

void FuseMountPoint::Mount() {
  {
    const std::vector<std::string> strings = BuildArgumentVector(options_, IsRoot(), kFuseConfPath);
    ArgumentPointers pointers(strings);
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(strings.size()), pointers.pointers.data());
    // fuse_opt_parse copies the vector into memory of its own (allocated),
    // so `strings` may go at once.
    if (fuse_opt_parse(&args, nullptr, nullptr, nullptr) != 0) {
      fuse_opt_free_args(&args);
      THROW_UNLESS(false, "Failed to parse fuse options");
    }

    const bool clone_fd = UseCloneFd(GetKernelVersion());
    fuse_loop_cfg_set_clone_fd(loop_config_, clone_fd ? 1 : 0);
    fuse_loop_cfg_set_idle_threads(loop_config_, fuse_max_idle_threads.Get());
    fuse_loop_cfg_set_max_threads(loop_config_, MaxFuseThreads());

    if (options_->highlevel_) {
      MountHighlevel(&args);
      return;
    }

    fuse_lowlevel_ops operations;
    MakeLowLevelOperations(&operations);
    fuse_session* session = fuse_session_new(&args, &operations, sizeof(operations), nullptr);
    fuse_opt_free_args(&args);
    SetKernelNotificationSession(session);
    if (session == nullptr) {
      throw VelmoraException("Failed to initiate FUSE session");
    }
    fuse_session_ = session;
  }

  LowlevelAdapter* adapter = CurrentLowlevelAdapter();
  CHECK(adapter != nullptr) << "the low-level adapter is published before the mount";
  fuse_session* session = fuse_session_;
  adapter->SetInvalidateInodeCallback([session](uint64_t inode) { InvalidateKernelInode(session, inode); });
  adapter->SetInvalidateRangeCallback([session](uint64_t inode, int64_t offset, int64_t length) {
    InvalidateKernelInodeRange(session, inode, offset, length);
  });
  adapter->SetInvalidateEntryCallback([session](uint64_t parent, const std::string& name) {
    InvalidateKernelEntry(session, parent, name);
  });

  SetSession(session);
  RecordOwnMountStarting(mount_point_);
  const int result = fuse_session_mount(session, mount_point_.c_str());
  if (result == 0) RecordOwnMountMade();
  if (result != 0) {
    // libfuse has logged why, through the bridge.  The client object is half
    // started and cannot go on without its mount.
    Logging::Get()->Flush();
    _exit(result);
  }
}

void FuseMountPoint::MountHighlevel(fuse_args* args) {
  fuse_operations operations;
  MakeHighLevelOperations(&operations);
  fuse_ = fuse_new(args, &operations, sizeof(operations), nullptr);
  fuse_opt_free_args(args);
  process_highlevel_handle.store(fuse_);
  if (fuse_ == nullptr) {
    throw VelmoraException("Failed to initiate FUSE session");
  }
  SetSession(fuse_get_session(fuse_));
  RecordOwnMountStarting(mount_point_);
  const int result = fuse_mount(fuse_, mount_point_.c_str());
  if (result == 0) RecordOwnMountMade();
  if (result != 0) {
    // As in the low-level mode: libfuse has logged why, and the client
    // object cannot go on without its mount.
    Logging::Get()->Flush();
    _exit(result);
  }
}

void FuseMountPoint::Unmount() {
  ClearSession();
  if (fuse_ != nullptr) {
    fuse_unmount(fuse_);
  } else if (fuse_session_ != nullptr) {
    fuse_session_unmount(fuse_session_);
  }
  if (DetachOwnMountIfLeft()) {
    LOG(WARNING) << "The FUSE connection of " << mount_point_
                 << " had ended without its unmount: the mount was detached";
  }
}

void FuseMountPoint::EndHighlevelSession() {
  if (fuse_ == nullptr) return;
  ClearSession();
  fuse_unmount(fuse_);
  fuse* handle = fuse_;
  fuse_ = nullptr;
  fuse_session_ = nullptr;
  process_highlevel_handle.store(nullptr);
  DestroyHighLevelSession(handle);
}

int FuseMountPoint::LoopLowlevel() {
  CHECK(fuse_session_ != nullptr) << "fuse_session_ != nullptr";
  const int result = RunSessionLoop([this] { return fuse_session_loop_mt(fuse_session_, loop_config_); });
  // The crash callback's unmount ends the loop: the crash's signal, not
  // this loop's end, ends the process then.
  HoldExitWhileCrashHandled();
  return result;
}

int FuseMountPoint::LoopHighlevel() {
  CHECK(fuse_ != nullptr) << "fuse_ != nullptr";
  const int result = RunSessionLoop([this] { return fuse_loop_mt(fuse_, loop_config_); });
  HoldExitWhileCrashHandled();
  return result;
}

void FuseMountPoint::SetSession(fuse_session* session) {
  fuse_session_ = session;
  shutdown_signal_session.store(session);
  // The handlers log through the signal logger, which must run first.
  SignalLogger::Start();
  fuse_session_setup_sigaction(SIGHUP, 0, &OnShutdownSignal);
  fuse_session_setup_sigaction(SIGTERM, 0, &OnShutdownSignal);
  fuse_session_setup_sigaction(SIGINT, 0, &OnShutdownSignal);
  fuse_session_setup_sigaction(kLoopWakeSignal, 0, &OnLoopWakeSignal);
  fuse_session_setup_sigaction(SIGPIPE, 1, nullptr);
}

void FuseMountPoint::ClearSession() {
  if (fuse_session_ == nullptr) {
    return;
  }
  shutdown_signal_session.store(nullptr);
  RestoreShutdownSignalDefaults();
  // A handler that read the session before it was cleared may still be
  // ending it; it does not wait for anything, so this is short.
  while (shutdown_handlers_running.load() != 0) std::this_thread::yield();
}

std::string FormatShutdownSignal(int signal, int code, int32_t sender_pid, uint32_t sender_uid) {
  const std::string text = strsignal(signal);
  if (code == SI_USER) {
    return "Received signal '" + text + "' from PID " + std::to_string(sender_pid) + " from user " +
           SenderUserName(sender_uid);
  }
  if (code == SI_KERNEL) {
    return "Received signal '" + text + "' from kernel from PID " + std::to_string(sender_pid) +
           " from user " + std::to_string(sender_uid);
  }
  return "Received signal '" + text + "'. Code " + std::to_string(code) + " from PID " +
         std::to_string(sender_pid) + " from user " + std::to_string(sender_uid);
}

void OnShutdownSignal(int /*signal*/, siginfo_t* info, void* /*context*/) {
  // Formatting (strsignal, the user database) happens on the signal-log
  // thread: the interrupted thread may hold the allocator's or the logger's
  // locks.
  SignalLogger::Post(SignalLogRecord::FromSignalInfo(kLogLevel_WARNING, nullptr, &FormatShutdownRecord, info));
  shutdown_handlers_running.fetch_add(1);
  fuse_session* session = shutdown_signal_session.load();
  if (session != nullptr) {
    SignalLogRecord shutting_down;
    shutting_down.level = kLogLevel_INFO;
    shutting_down.text = "Shutting down fuse session";
    SignalLogger::Post(shutting_down);
    fuse_session_exit(session);
  }
  shutdown_handlers_running.fetch_sub(1);
  shutdown_signal_received.store(true);
  ShutdownDeadline::Arm();
}

bool ShutdownSignalReceived() { return shutdown_signal_received.load(); }

ShutdownDeadline::ShutdownDeadline() {
  int fds[2];
  CHECK(pipe2(fds, O_CLOEXEC) == 0) << "pipe2 for the shutdown deadline: " << ErrnoToString(errno);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // A signal handler never blocks on it: an arming that finds the pipe full
  // finds it armed already.
  fcntl(write_fd_, F_SETFL, fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { Wait(); });
  shutdown_deadline_fd.store(write_fd_);
}

ShutdownDeadline::~ShutdownDeadline() {
  shutdown_deadline_fd.store(-1);
  const char stop = kStopDeadline;
  while (write(write_fd_, &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(read_fd_);
  close(write_fd_);
}

void ShutdownDeadline::Arm() {
  const int fd = shutdown_deadline_fd.load();
  if (fd < 0) return;
  const int saved_errno = errno;
  const char arm = kArmDeadline;
  (void)!write(fd, &arm, 1);
  errno = saved_errno;
}

void ShutdownDeadline::StartupEnded() { startup_ended.store(true); }

void ShutdownDeadline::Wait() {
  MaybeSetThreadName("shutdown_wait");
  // What arrives within `timeout_ms` (-1: for ever): a command, or 0 when
  // the time passed.
  const auto next = [this](int64_t timeout_ms) -> char {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      int wait_ms = -1;
      if (timeout_ms >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        wait_ms = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
      }
      pollfd readable{.fd = read_fd_, .events = POLLIN, .revents = 0};
      const int ready = poll(&readable, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char command = 0;
      if (read(read_fd_, &command, 1) == 1) {
        if (command == kStopDeadline || timeout_ms < 0) return command;
      }
    }
  };
  while (true) {
    const char command = next(-1);
    if (command == kStopDeadline) return;
    if (command == kArmDeadline) break;
  }
  const int64_t cancel_after =
      std::clamp<int64_t>(shutdown_cancel_after_ms.Get(), 0, kLongestDeadlineWaitMs);
  const int64_t timeout =
      std::clamp<int64_t>(shutdown_timeout_ms.Get(), cancel_after, kLongestDeadlineWaitMs);
  if (!startup_ended.load()) {
    // Start-up waits on the cluster (the volume, the registration) for as
    // long as it takes; nothing it does is worth the grace.
    LOG(WARNING) << "Shutdown signal during start-up: cancelling the calls and RPCs that wait";
    OperationContext::CancelAll();
    CancelRpcWaitsOfCancelledOperations();
  }
  // Until the loop has returned (or the grace is over).
  const auto armed = std::chrono::steady_clock::now();
  while (session_loop_thread.load() != 0) {
    WakeSessionLoop();
    const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - armed)
                               .count();
    if (waited >= cancel_after) break;
    if (next(std::min(kLoopWakePeriodMs, cancel_after - waited)) == kStopDeadline) return;
  }
  const int64_t waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - armed).count();
  if (next(std::max<int64_t>(0, cancel_after - waited)) == kStopDeadline) return;
  LOG(WARNING) << "The client has not ended " << cancel_after
               << " ms after the shutdown signal: cancelling the calls and RPCs that still wait";
  OperationContext::CancelAll();
  CancelRpcWaitsOfCancelledOperations();
  if (next(timeout - cancel_after) == kStopDeadline) return;
  LOG(ERROR) << "The client has not ended " << timeout
             << " ms after the shutdown signal: unmounting and exiting";
  UnmountFuseSessionOnCrash();
  Logging::Get()->Flush();
  _exit(1);
}

void fuse_session_setup_sigaction(int signal, int disposition,
                                  void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  if (handler != nullptr) {
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
  } else {
    action.sa_handler = disposition == 1 ? SIG_IGN : SIG_DFL;
  }
  const int err = sigaction(signal, &action, nullptr);
  CHECK(err == 0) << "err == 0";
}

void fuse_velmora_log_bridge(enum fuse_log_level level, const char* format, va_list arguments) {
  char buffer[512];
  const int written = vsnprintf(buffer, sizeof(buffer), format, arguments);
  if (written < 0) {
    return;
  }
  std::string text(buffer);
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  const int our_level = static_cast<int>(level);
  Logging::Get()->WriteToLog(our_level, "fuse", "fuse_velmora_log_bridge", 0,
                             FormatLogPrefix("fuse", 0, our_level), text, "");
}

bool UnmountStaleMountPoint(const std::string& mount_point, const std::string& program) {
  LOG(INFO) << "Detected a previously failed mount point at '" << mount_point << "'. Unmounting it with '"
            << "fusermount3 -u " << mount_point << "'.";
  std::vector<std::string> strings = {program, "-u", mount_point};
  ArgumentPointers pointers(strings);
  pid_t child = -1;
  int status = 127 << 8;  // as a shell reports a program it cannot run
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, pointers.pointers.data(), environ) == 0) {
    int waited = -1;
    do {
      waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
      status = 127 << 8;
    }
  }
  if (status == 0) {
    return true;
  }
  LOG(ERROR) << "Mount point '" << mount_point << "' is still mounted and not functional. "
             << "Please use 'umount' or 'fusermount3 -u' to "
             << "unmount first. "
             << "Tried this automatically but failed with exitcode: " << status;
  return false;
}

void UnmountFuseSessionOnCrash() {
  // The crashed thread may hold the allocator's lock (a signal may come in
  // the middle of a malloc): the FUSE library's unmount frees the session's
  // mount point, and without the right to unmount it forks, either of which
  // then waited for the lock until the crash handler's backstop ended the
  // process.  The recorded mount is detached with system calls only, on
  // memory prepared with the record.
  switch (TakeOwnMountRecord()) {
    case OwnMountNow::kOnTop:
      if (!DetachRecordedMountPoint() && errno == EPERM) RunUnprivilegedUnmount();
      return;
    case OwnMountNow::kGone:
      return;
    case OwnMountNow::kNoRecord:
      break;
  }
  // Mounted without a record (its mount table was not readable then): only
  // the library's unmount knows the session's mount.
  fuse_session* session = KernelNotificationSession();
  if (session != nullptr) fuse_session_unmount(session);
}

}  // namespace velmora
