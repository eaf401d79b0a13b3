#pragma once

// The dumper process behind the crash-dump writer (util/crash_dump_writer.h):
// what the asking thread prepares before the fork, the fork and the wait
// within the time limit, and the dumper's own work of stopping the threads
// and writing the dump part.  Everything here is async-signal-safe but
// Identity and ReservedScratch, which the writer calls in normal context
// first.  Internal to the writer.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "util/crash_dump_format.h"
#include "util/crash_dump_writer.h"

namespace velmora::crash_dumper {

inline constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
inline constexpr size_t kFatalSignalCount = std::size(kFatalSignals);

struct ProcessIdentity;
struct DumperScratch;

// The executable's path and build id, found on the first call.
const ProcessIdentity& Identity();
// The dumper's memory, reserved on the first call; null without memory.
DumperScratch* ReservedScratch();

// What the dumper needs, prepared by the asking thread before the fork.
struct DumperInput {
  int fd = -1;
  int control_fd = -1;
  pid_t pid = 0;
  crash_dump::ProcessInfo process{};
  crash_dump::ThreadInfo dumping_thread{};
  const ProcessIdentity* identity = nullptr;
  // Run by the dumper after the dump part (crashes only).
  const SupportSectionWriter* support_in_dumper = nullptr;
  int64_t deadline_ms = 0;
  DumperScratch* scratch = nullptr;
};

// Fills the process record and the dumping thread's id and flags, for a
// signal (with its siginfo) or an on-demand dump (signal 0, no siginfo).
void FillProcessInfo(DumperInput* input, pid_t tid, int signal, const siginfo_t* info);
// The general registers of a signal or getcontext context, in the order of
// the dump's registers.
void RegistersFromContext(const ucontext_t& context, uint64_t* registers);

struct DumpResult {
  const char* failure = nullptr;  // set when the dumper could not be run
  int error = 0;
  bool dump_part_complete = false;
  bool timed_out = false;
  // The copier still copying the dump from memory to its file (0: none).
  pid_t copier = 0;
  // The copier ended without copying all of it (a write to the file failed,
  // or its time limit came).
  bool copy_failed = false;
};

// Forks the dumper for `input` and waits for it until the input's deadline,
// killing it there.
DumpResult RunDumperProcess(DumperInput* input);

// Creates the dump file `path` (O_EXCL, O_NOFOLLOW, mode 0600) and copies
// what `memory_fd` holds, from its start, into it, in a process of its own,
// the copier; returns its pid (-1 with errno when it could not be made).
// The crashed process makes no call on the dump's directory then: a create
// that stalls holds only the copier.  The copier keeps only `memory_fd`, runs
// in a process group of its own with every signal at its default action, and ends
// by SIGALRM `time_limit_ms` after it started should the create and the copy
// not be done by then; it may outlive the process that made it.  It copies
// through the scratch's memory, its own copy-on-write copy.  `path` is read
// in the copier (its copy of the caller's memory).
pid_t StartDumpCopier(int memory_fd, const char* path, int64_t time_limit_ms,
                      DumperScratch* scratch);
// What the copier's wait status (waitpid) tells: the create's failure and its
// errno, or a copy that did not complete.  Clears `copier`.
void TakeCopierStatus(int wait_status, DumpResult* result);

// Text assembled without allocating, for signal context and the dumper.
template <size_t N>
class FixedText {
 public:
  FixedText& Add(const char* text) {
    while (*text != '\0' && size_ + 1 < N) data_[size_++] = *text++;
    data_[size_] = '\0';
    return *this;
  }
  FixedText& Add(int64_t value) {
    char digits[24];
    size_t count = 0;
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0 && size_ + 1 < N) data_[size_++] = '-';
    while (count > 0 && size_ + 1 < N) data_[size_++] = digits[--count];
    data_[size_] = '\0';
    return *this;
  }
  const char* c_str() const { return data_; }
  size_t size() const { return size_; }

 private:
  char data_[N] = {};
  size_t size_ = 0;
};

inline int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

inline pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Writes everything, resuming after interruptions; false on an error.
bool WriteAll(int fd, const void* data, size_t size);

// Ends a forked child (a dumper, a copier, a renderer) at once with
// `status`.  Not _exit: in a sanitizer build a call of a function that
// never returns is preceded by the sanitizer's clean-up of the stack, which
// on a signal stack (a crash handler's) asks for the thread's attributes
// and so allocates.  A child forked from a process of many threads must
// never allocate: an allocator lock that another thread held at the fork
// stays held in the child for ever, and the dump or its copy would never
// end.  The compiler does not know that this returns never; callers loop on
// it.
inline void ExitChild(int status) { syscall(SYS_exit_group, status); }

// Closes every descriptor but `kept` (and, with `keep_standard`, 0 to 2).
void CloseDescriptorsExcept(int kept, bool keep_standard);
// Puts every signal's disposition back to the default action and blocks
// none: the crashed process's handlers (its crash handler, its shutdown
// handlers) must not run in a child of it.
void SetEverySignalToDefault();

}  // namespace velmora::crash_dumper
