#pragma once

// The crash-dump writer: handlers for the fatal signals that write a dump of
// the process (util/crash_dump_format.h) before it dies, and dumps of the
// running process on demand.
//
// How a dump is taken.  The thread that asks (the crashing thread inside its
// signal handler, or the caller of WriteDumpNow) forks a dumper process
// without running fork handlers (_Fork: nothing of the crashed process's
// locks or handlers is needed) and allows it to trace the process.  The
// dumper stops every other thread with ptrace (PTRACE_SEIZE and
// PTRACE_INTERRUPT, which leave no signal behind), reads their registers and
// stacks (/proc/<pid>/mem), writes the dump with plain writes, and detaches.
// The asking thread waits for the dumper within a time limit and kills it at
// the limit, so a crash never leaves a hung process.  On a crash the dumper
// writes into memory (a memory file made in the handler), and a process of
// its own, the copier, creates the dump's file and copies that to it: the
// crashed process makes no call on the dump's directory, so a disk that
// stalls (in the create or in the writes) delays only the copy, which has a
// limit of its own and may go on after the crashed process has ended, and
// nothing the dumper wrote is lost.  The handler waits for the copier until
// the dump's limit (at least a second more once the dumper has ended);
// without a memory file the handler creates the file and the dumper writes
// to it itself.  Doing the work in a separate process keeps it out of the
// crashed process's memory: a fault in the dumper harms only the dumper.
// But the dumper is a copy of a process whose other threads may have held
// any lock at the crash (the allocator's, the logger's), which stays held
// in the copy for ever: from the crash to the dump's last byte the handler,
// the dumper and the copier make only system calls, on memory reserved at
// installation, and a support writer in the dumper must do the same (what
// needs the allocator it renders through util/crash_section_renderer.h,
// in processes it may kill).  If the dumper may not trace (a restricted ptrace), the
// dump still holds the dumping thread's registers and stack, which come from
// the signal context, and names the other threads.
//
// The crash handler covers SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP
// and SIGSYS (SA_SIGINFO | SA_ONSTACK; threads/alternate_signal_stack.h gives
// threads the stack).  Inside the handler only async-signal-safe calls
// are made, on memory reserved at installation; the dump file's name (a
// random UUID and ".dmp") is chosen at installation too.  After the dumper
// has ended: a line on standard error, the crash callback, then the
// disposition the installation found is put back and the signal raised
// again, so the process ends as it would have without us: a handler of the
// program's (or of a library's that embeds us) runs, otherwise the default
// action ends the process.  An ignored signal and the sanitizer runtime's
// handler (which would report the crash again and end with its own exit
// code) count as the default action.  A fatal signal inside the
// handler on the same thread ends the process at once with that signal's
// default action; a fatal signal on another thread while a dump is being
// taken waits for the first one: that one ends the process, or, when it
// went on to a handler of somebody else's (which may let the process go
// on), the waiting crash and every later one go on the same way, without a
// dump of their own (an installation writes one dump).  A backstop timer
// (SIGALRM, default action) ends the process should the crash callback hang
// beyond its own limit.
//
// Thread safety: InstallCrashHandler and UninstallCrashHandler may be called
// from any thread; a crash that meets an uninstallation is handled by the
// installation before or after it.
// WriteDumpNow may be called from any thread; calls are serialised.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace velmora {

// Writes the support part of a dump (util/crash_dump_format.h) at the end of
// the descriptor.  For a crash it runs in the dumper process, after the dump
// part and within the time limit, and must be async-signal-safe there (see
// above; crash_dumper::CrashDumperDeadlineMs tells the limit); for an
// on-demand dump in the asking process, on the asking thread, after the
// dumper has ended.
using SupportSectionWriter = std::function<void(int fd)>;

inline constexpr int64_t kDefaultDumpTimeLimitMs = 10'000;
inline constexpr int64_t kDefaultDumpWriteTimeLimitMs = 60'000;
inline constexpr int64_t kDefaultCrashCallbackTimeLimitMs = 10'000;

struct CrashHandlerOptions {
  // An existing directory for the dump of a crash.
  std::string dump_directory;
  // May be empty.
  SupportSectionWriter write_support_sections;
  // Runs on the crashing thread after every crash, once the dumper has ended,
  // also when no dump could be written (a dead mount must not stay behind
  // because the disk was full).  May be empty.
  std::function<void()> on_crash;
  // The whole dump, support part included.
  int64_t dump_time_limit_ms = kDefaultDumpTimeLimitMs;
  // The copy of a crash's dump from memory to its file, in the copier, which
  // may outlive the crashed process.
  int64_t dump_write_time_limit_ms = kDefaultDumpWriteTimeLimitMs;
  // on_crash, after the dump; then the backstop ends the process.
  int64_t callback_time_limit_ms = kDefaultCrashCallbackTimeLimitMs;
};

// Identifies one installation of the crash handler.
using CrashHandlerId = uint64_t;

// Installs the handlers and gives the calling thread an alternate signal
// stack.  Fails (with a text) when the dump's path would be too long or
// memory cannot be reserved.  Installations nest: while an earlier one
// lives, a newer one takes over the handling of crashes (its directory, its
// support writer, its callback) until it is uninstalled; then the newest
// installation still living takes over again.
std::expected<CrashHandlerId, std::string> InstallCrashHandler(CrashHandlerOptions options);
// Ends one installation, in any order.  When it was the last one living, the
// dispositions found at the first installation are put back.  Nothing for an
// id that is not living.
void UninstallCrashHandler(CrashHandlerId id);
bool IsCrashHandlerInstalled();
// A thread about to end the process normally calls this first.  While a
// fatal signal is being handled it does not return, so that the crash's own
// signal ends the process once the handler is done: a crash callback may end
// the program's main loop (the FUSE unmount does), and the process must not
// then exit with the loop's status, a clean end to whoever waits for it,
// before the signal comes.  A crash passed on to a handler found before ours
// that lets the process go on holds only until the crashed thread has left
// that handler (or asks itself).  Returns at once otherwise.
void HoldExitWhileCrashHandled();
// The file a crash would be dumped into now; empty when not installed.
std::string PendingCrashDumpPath();

// Writes a dump of the running process (signal 0; the calling thread is the
// dumping thread) into `fd` from its current position, then the support part
// on this thread.  Returns why the dump part could not be completed.  The
// other threads stop for the dump (milliseconds); a blocking call that the
// stop interrupts is restarted by the kernel, except the few that report
// EINTR (epoll_wait), which their callers retry.
std::expected<void, std::string> WriteDumpNow(int fd,
                                              const SupportSectionWriter& write_support_sections,
                                              int64_t time_limit_ms = kDefaultDumpTimeLimitMs);

}  // namespace velmora
