#include "util/crash_dump_writer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/uuid.h"
#include "threads/alternate_signal_stack.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/crash_dump_format.h"
#include "util/crash_dumper.h"
#include "util/logging.h"

// The sanitizer runtime's; null without one.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace velmora {
namespace {

namespace cd = crash_dump;
using crash_dumper::CurrentTid;
using crash_dumper::DumperInput;
using crash_dumper::DumperScratch;
using crash_dumper::DumpResult;
using crash_dumper::FillProcessInfo;
using crash_dumper::FixedText;
using crash_dumper::Identity;
using crash_dumper::kFatalSignalCount;
using crash_dumper::kFatalSignals;
using crash_dumper::MonotonicMs;
using crash_dumper::RegistersFromContext;
using crash_dumper::ReservedScratch;
using crash_dumper::RunDumperProcess;

// How long past the dumper's limit the backstop waits for the handler to
// have killed and reaped the dumper.
constexpr int64_t kBackstopMarginMs = 1000;
// The least time the handler waits for the copier after the dumper ended,
// also when the dumper used up the dump's limit.
constexpr int64_t kCopierGraceMs = 1000;

void WriteToStderr(const char* text, size_t size) {
  const int saved_errno = errno;
  crash_dumper::WriteAll(STDERR_FILENO, text, size);
  errno = saved_errno;
}

struct CrashState {
  CrashHandlerId id = 0;
  std::atomic<pid_t> handling_tid{0};
  CrashHandlerOptions options;
  char dump_path[PATH_MAX] = {};
  DumperInput input;
  // Per fatal signal, the disposition the handler passes the signal on to
  // once its dump is written: the handler that was there before ours, or
  // the default action.  Fixed before the state is published.
  struct sigaction pass_on[kFatalSignalCount] = {};
  // The signal the handling thread passed on once its dump was written; 0
  // before.
  std::atomic<int> passed_on_signal{0};
};

// The newest living installation, the one a crash is handled by; null when
// none lives.  States are never freed, since a handler entered a moment
// before an uninstallation may still read one.
std::atomic<CrashState*> installed_state{nullptr};

// Set, never cleared, once a thread handles a fatal signal: the process ends
// by that signal, unless the handler it is passed on to lets it go on.
std::atomic<bool> crash_being_handled{false};
// The installation that handles (or handled) that crash.
std::atomic<const CrashState*> handled_crash_state{nullptr};

// Every living installation, oldest first, and the dispositions found when
// the first of them was made.
struct Installations {
  Mutex mutex;
  std::vector<CrashState*> living GUARDED_BY(mutex);
  // Every state ever made: reachable, so never reported as leaked.
  std::vector<std::unique_ptr<CrashState>> made GUARDED_BY(mutex);
  CrashHandlerId last_id GUARDED_BY(mutex) = 0;
  struct sigaction previous[kFatalSignalCount] GUARDED_BY(mutex) = {};
};

Installations& GetInstallations() {
  static Installations* const installations = new Installations;
  return *installations;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "signal";
  }
}

void HandleFatalSignal(int signal, siginfo_t* info, void* context);

// Restores the default action and raises the signal again, to take effect
// when the handler returns (a fault re-executes and meets the default
// action; a sent signal is pending until the handler's mask is lifted).
void RaiseWithDefaultAction(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  syscall(SYS_tgkill, getpid(), CurrentTid(), signal);
}

// What a crash by `signal` is passed on to; null for a signal we do not
// handle.
const struct sigaction* PassOnOf(int signal, const CrashState& state) {
  for (size_t index = 0; index < kFatalSignalCount; ++index) {
    if (kFatalSignals[index] == signal) return &state.pass_on[index];
  }
  return nullptr;
}

// Whether a crash by `signal` goes on to a handler of somebody else's (which
// may let the process go on) rather than to the default action.
bool PassesOnToAHandler(int signal, const CrashState& state) {
  const struct sigaction* const pass_on = PassOnOf(signal, state);
  return pass_on != nullptr && ((pass_on->sa_flags & SA_SIGINFO) != 0 || pass_on->sa_handler != SIG_DFL);
}

// Hands the signal to the disposition the installation found before it: that
// one is put back and the signal raised again, so that it runs (or the
// default action ends the process) when this handler returns, with its own
// flags and mask, as it would have without us.
void PassOnSignal(int signal, const CrashState& state) {
  const struct sigaction* const pass_on = PassOnOf(signal, state);
  if (pass_on == nullptr) {
    RaiseWithDefaultAction(signal);
    return;
  }
  sigaction(signal, pass_on, nullptr);
  syscall(SYS_tgkill, getpid(), CurrentTid(), signal);
}

bool IsOurHandler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == HandleFatalSignal;
}

// Passes on a crash met while another one was dumped, once that one went
// on: what it put back for its signal stays (the handler it went to may
// have changed it since); a signal still ours is put back first.
void PassOnLaterSignal(int signal, const CrashState& state) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  if (IsOurHandler(current)) {
    PassOnSignal(signal, state);
    return;
  }
  syscall(SYS_tgkill, getpid(), CurrentTid(), signal);
}

// Ends the process should the handler not get on (a dumper that cannot be
// killed, a crash callback that does not return): SIGALRM's default action
// kills the whole process, whichever thread it reaches.  0 disarms it.
void ArmBackstop(int64_t milliseconds) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGALRM, &default_action, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  itimerval timer{};
  timer.it_value.tv_sec = milliseconds / 1000;
  timer.it_value.tv_usec = (milliseconds % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void ReportCrash(int signal, pid_t tid, const char* path, const DumpResult& result) {
  FixedText<PATH_MAX + 256> line;
  line.Add("Fatal signal ").Add(signal).Add(" (").Add(SignalName(signal)).Add(") on thread ");
  line.Add(tid);
  if (result.failure != nullptr) {
    line.Add(": no crash dump: ").Add(result.failure).Add(" (errno ").Add(result.error).Add(")");
  } else if (result.copy_failed) {
    line.Add(": crash dump failed in ").Add(path);
  } else if (!result.dump_part_complete) {
    line.Add(result.timed_out ? ": crash dump timed out, incomplete in "
                              : ": crash dump failed in ");
    line.Add(path);
  } else {
    line.Add(result.copier != 0 ? ": crash dump being written to " : ": crash dump written to ");
    line.Add(path);
    if (result.timed_out) line.Add(" (support part cut short at the time limit)");
  }
  if (result.copier != 0) line.Add(" by process ").Add(result.copier);
  line.Add("\n");
  WriteToStderr(line.c_str(), line.size());
}

// Waits for the copier until `until_ms`, reaping it if it ended; one still
// copying is left to end by itself.
void WaitForCopier(pid_t copier, int64_t until_ms, DumpResult* result) {
  result->copier = copier;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(copier, &status, WNOHANG);
    if (got == copier) {
      crash_dumper::TakeCopierStatus(status, result);
      return;
    }
    if (got < 0) {
      result->copier = 0;  // somebody else reaped it
      return;
    }
    if (MonotonicMs() >= until_ms) return;
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

void HandleFatalSignal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  CrashState* const state = installed_state.load(std::memory_order_acquire);
  const pid_t tid = CurrentTid();
  if (state == nullptr) {
    RaiseWithDefaultAction(signal);
    errno = saved_errno;
    return;
  }
  pid_t first = 0;
  if (!state->handling_tid.compare_exchange_strong(first, tid)) {
    for (;;) {
      const int passed = state->passed_on_signal.load(std::memory_order_acquire);
      if (passed != 0 && PassesOnToAHandler(passed, *state)) {
        // The crash dumped before went on to a handler of somebody else's,
        // which may let the process go on: this one goes on too, without a
        // dump of its own (the one written holds this thread, waiting here).
        PassOnLaterSignal(signal, *state);
        errno = saved_errno;
        return;
      }
      if (passed == 0 && first == tid) {
        // A crash inside the handler: no second attempt.
        RaiseWithDefaultAction(signal);
        errno = saved_errno;
        return;
      }
      // Another thread is dumping, or its crash's default action is ending
      // the process.
      timespec pause{0, 10'000'000};
      nanosleep(&pause, nullptr);
    }
  }
  handled_crash_state.store(state, std::memory_order_release);
  crash_being_handled.store(true, std::memory_order_release);
  const CrashHandlerOptions& options = state->options;
  ArmBackstop(options.dump_time_limit_ms + kBackstopMarginMs);

  DumperInput& input = state->input;
  // Asked now: a process that forked after the installation is itself.
  input.pid = getpid();
  FillProcessInfo(&input, tid, signal, info);
  const auto* signal_context = static_cast<const ucontext_t*>(context);
  RegistersFromContext(*signal_context, input.dumping_thread.registers);
  if (signal_context->uc_mcontext.fpregs != nullptr) {
    std::memcpy(input.dumping_thread.fp_registers, signal_context->uc_mcontext.fpregs,
                cd::kFpRegistersBytes);
    input.dumping_thread.flags |= cd::kHasFpRegisters;
  }
  input.support_in_dumper = &options.write_support_sections;
  input.deadline_ms = MonotonicMs() + options.dump_time_limit_ms;

  DumpResult result;
  // Kernel memory, not the allocator's: nothing is allocated in here.  The
  // copier creates the file, so that this process never waits on the dump's
  // directory.
  const int memory_fd = memfd_create("velmora-crash-dump", MFD_CLOEXEC);
  if (memory_fd >= 0) {
    input.fd = memory_fd;
    result = RunDumperProcess(&input);
    if (result.failure == nullptr) {
      const pid_t copier = crash_dumper::StartDumpCopier(
          memory_fd, state->dump_path, options.dump_write_time_limit_ms, input.scratch);
      if (copier < 0) {
        result.failure = "the dump could not be copied to its file (fork failed)";
        result.error = errno;
      } else {
        const int64_t until = std::max(input.deadline_ms, MonotonicMs() + kCopierGraceMs);
        ArmBackstop(until - MonotonicMs() + kBackstopMarginMs);
        WaitForCopier(copier, until, &result);
      }
    }
    close(memory_fd);
  } else {
    // Without a memory file the dumper writes to the file itself.
    const int file_fd =
        open(state->dump_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file_fd < 0) {
      result.failure = "cannot create the dump file";
      result.error = errno;
    } else {
      input.fd = file_fd;
      result = RunDumperProcess(&input);
      close(file_fd);
    }
  }
  ReportCrash(signal, tid, state->dump_path, result);
  if (options.on_crash) {
    ArmBackstop(options.callback_time_limit_ms);
    options.on_crash();
  }
  // The process ends by its own signal, not by a late alarm; a handler
  // that was there before ours (a program's, or a library's that embeds
  // us) still hears of the crash.
  ArmBackstop(0);
  PassOnSignal(signal, *state);
  state->passed_on_signal.store(signal, std::memory_order_release);
  errno = saved_errno;
}

// Whether `action` runs code of the sanitizer runtime.  Its handler would
// report the crash a second time and end the process with its own exit code
// rather than the signal, so it is not passed on to; what it would have
// reported, the dump holds.
bool IsSanitizerHandler(const struct sigaction& action) {
  if (__sanitizer_print_stack_trace == nullptr) return false;
  const void* const code = (action.sa_flags & SA_SIGINFO) != 0
                               ? reinterpret_cast<const void*>(action.sa_sigaction)
                               : reinterpret_cast<const void*>(action.sa_handler);
  Dl_info runtime{};
  Dl_info found{};
  Dl_info ours{};
  if (dladdr(reinterpret_cast<const void*>(&__sanitizer_print_stack_trace), &runtime) == 0 ||
      dladdr(code, &found) == 0 || dladdr(reinterpret_cast<const void*>(&HandleFatalSignal), &ours) == 0) {
    return false;
  }
  // A runtime linked into our own object cannot be told from our code.
  return found.dli_fbase == runtime.dli_fbase && runtime.dli_fbase != ours.dli_fbase;
}

// What a crash passes on to, from the disposition an installation found:
// a handler of somebody else's, or the default action.
struct sigaction PassOnFor(const struct sigaction& found) {
  const bool handler = (found.sa_flags & SA_SIGINFO) != 0
                           ? found.sa_sigaction != nullptr
                           : found.sa_handler != SIG_DFL && found.sa_handler != SIG_IGN;
  if (handler && !IsSanitizerHandler(found)) return found;
  // Ignored is not kept: a fatal signal must still end the process.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  return default_action;
}

}  // namespace

std::expected<CrashHandlerId, std::string> InstallCrashHandler(CrashHandlerOptions options) {
  CHECK(options.dump_time_limit_ms > 0 && options.callback_time_limit_ms > 0 &&
        options.dump_write_time_limit_ms > 0)
      << "a crash is always held to a time limit";
  DumperScratch* const scratch = ReservedScratch();
  if (scratch == nullptr) {
    return std::unexpected("cannot reserve memory for the dumper");
  }
  // The name is chosen now: nothing random is made inside the handler.
  const std::string path = options.dump_directory + "/" + GenerateRandomUuid() + ".dmp";
  auto state = std::make_unique<CrashState>();
  if (path.size() >= sizeof(state->dump_path)) {
    return std::unexpected("the dump directory's path is too long: " + options.dump_directory);
  }
  std::memcpy(state->dump_path, path.c_str(), path.size() + 1);
  state->options = std::move(options);
  state->input.pid = getpid();
  state->input.identity = &Identity();
  state->input.scratch = scratch;

  EnsureAlternateSignalStack();
  struct sigaction action {};
  action.sa_sigaction = HandleFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Every fatal signal is held off while one is handled: a fault inside the
  // handler then meets the kernel's default action at once.
  sigemptyset(&action.sa_mask);
  for (const int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);

  Installations& installations = GetInstallations();
  MutexLock lock(&installations.mutex);
  CrashState* const installed = state.get();
  installed->id = ++installations.last_id;
  const bool first = installations.living.empty();
  for (size_t i = 0; i < kFatalSignalCount; ++i) {
    // Only the first installation keeps what it found for the uninstallation.
    // The later ones find our own handler, and pass on to what it passes on
    // to, or one put over it since, which ours replaces again and passes on
    // to.  A crash meanwhile is the published installation's.
    struct sigaction found {};
    sigaction(kFatalSignals[i], &action, &found);
    if (first) installations.previous[i] = found;
    installed->pass_on[i] =
        !first && IsOurHandler(found) ? installations.living.back()->pass_on[i] : PassOnFor(found);
  }
  installations.made.push_back(std::move(state));
  installations.living.push_back(installed);
  installed_state.store(installed, std::memory_order_release);
  return installed->id;
}

void UninstallCrashHandler(CrashHandlerId id) {
  Installations& installations = GetInstallations();
  MutexLock lock(&installations.mutex);
  auto& living = installations.living;
  const auto found = std::find_if(living.begin(), living.end(),
                                  [id](const CrashState* state) { return state->id == id; });
  if (found == living.end()) return;
  living.erase(found);
  if (!living.empty()) {
    installed_state.store(living.back(), std::memory_order_release);
    return;
  }
  for (size_t i = 0; i < kFatalSignalCount; ++i) {
    sigaction(kFatalSignals[i], &installations.previous[i], nullptr);
  }
  installed_state.store(nullptr, std::memory_order_release);
}

namespace {

// Whether thread `tid` of this process has left the handling of `signal`:
// the signal is neither blocked for it (as it is inside our handler, and
// inside the one it is passed on to unless that asked for SA_NODEFER) nor
// pending (as between the two), or the thread has ended.
bool ThreadLeftSignalHandling(pid_t tid, int signal) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/status", static_cast<int>(tid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char text[4096];
  ssize_t size = 0;
  for (;;) {
    const ssize_t got = read(fd, text + size, sizeof(text) - 1 - static_cast<size_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += got;
    if (static_cast<size_t>(size) == sizeof(text) - 1) break;
  }
  close(fd);
  text[size] = '\0';
  const auto mask_of = [&text](const char* name, unsigned long long* mask) {
    const char* const line = strstr(text, name);
    if (line == nullptr) return false;
    char* end = nullptr;
    *mask = strtoull(line + strlen(name), &end, 16);
    return end != line + strlen(name);
  };
  const char* const state = strstr(text, "\nState:\t");
  if (state != nullptr && (state[8] == 'Z' || state[8] == 'X')) return true;
  unsigned long long pending = 0;
  unsigned long long blocked = 0;
  if (!mask_of("\nSigPnd:\t", &pending) || !mask_of("\nSigBlk:\t", &blocked)) return false;
  const unsigned long long bit = 1ULL << (signal - 1);
  return (pending & bit) == 0 && (blocked & bit) == 0;
}

// Whether the crash being handled went on to a handler of somebody else's
// that let the process go on.  Its own thread asking runs on after it;
// another thread looks at the crashed one.
bool CrashWasRecovered() {
  const CrashState* const state = handled_crash_state.load(std::memory_order_acquire);
  if (state == nullptr) return false;
  const int signal = state->passed_on_signal.load(std::memory_order_acquire);
  if (signal == 0 || !PassesOnToAHandler(signal, *state)) return false;
  const pid_t crashed = state->handling_tid.load(std::memory_order_acquire);
  return crashed == CurrentTid() || ThreadLeftSignalHandling(crashed, signal);
}

}  // namespace

void HoldExitWhileCrashHandled() {
  if (!crash_being_handled.load(std::memory_order_acquire)) return;
  // A crash that ends the process by its signal holds the caller until
  // then; one that a handler found before ours recovered from lets it go.
  while (!CrashWasRecovered()) {
    timespec pause{0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
}

bool IsCrashHandlerInstalled() { return installed_state.load() != nullptr; }

std::string PendingCrashDumpPath() {
  CrashState* const state = installed_state.load();
  return state == nullptr ? std::string() : std::string(state->dump_path);
}

std::expected<void, std::string> WriteDumpNow(int fd,
                                              const SupportSectionWriter& write_support_sections,
                                              int64_t time_limit_ms) {
  static Mutex* const one_at_a_time = new Mutex;
  MutexLock lock(one_at_a_time);
  DumperScratch* const scratch = ReservedScratch();
  if (scratch == nullptr) return std::unexpected("cannot reserve memory for the dumper");

  DumperInput input;
  input.fd = fd;
  input.pid = getpid();
  input.identity = &Identity();
  input.scratch = scratch;
  FillProcessInfo(&input, CurrentTid(), 0, nullptr);
  // Only the general registers: getcontext keeps no full floating-point state.
  ucontext_t context;
  getcontext(&context);
  RegistersFromContext(context, input.dumping_thread.registers);
  input.deadline_ms = MonotonicMs() + time_limit_ms;

  const DumpResult result = RunDumperProcess(&input);
  if (result.failure != nullptr) {
    return std::unexpected(std::string(result.failure) + ": " + ErrnoToString(result.error));
  }
  if (!result.dump_part_complete) {
    return std::unexpected(result.timed_out ? "the dumper did not finish within " +
                                                  std::to_string(time_limit_ms) + " ms"
                                            : std::string("the dumper could not write the dump"));
  }
  if (write_support_sections) write_support_sections(fd);
  return {};
}

}  // namespace velmora
