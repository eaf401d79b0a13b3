#pragma once

// Makes a crash of a process that serves a FUSE mount of its own end the
// process instead of hanging it.
//
// A thread that waits for an answer from a mount that this same process
// serves cannot be woken once the request is handed to the server, not even
// by SIGKILL: if a handler thread crashes, the kernel's core dump (or the
// exit) waits for that thread for ever, and so does whoever waits for the
// process.  Only aborting the connection ends such a wait.  While a
// `CrashAbortsFuseConnection` lives, a fatal signal (SIGSEGV, SIGBUS,
// SIGABRT, SIGILL, SIGFPE) first writes "1" to the connection's abort file
// and then goes on to whatever handler was installed before (the
// sanitizers', the crash dump's, the default), so reports and dumps still
// happen.  The mount is then detached and its directory removed, as the
// dying process cannot do it any more.
//
//   CrashAbortsFuseConnection guard(mountpoint);   // right after the mount
//
// The abort file's path is worked out when the guard is made, from the
// mount table (fuse/mount_table.h: it needs no request to the mount, so it
// also works before init is answered); the signal handler only makes system
// calls.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "fuse/mount_table.h"
#include "tests/support/fuse_connection_abort.h"

namespace velmora::testing_support {

namespace fuse_crash_abort {

inline constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE};

// One recorded connection.  `state`: 0 free, 1 being filled, 2 armed.  The
// process id keeps a forked child from aborting its parent's mounts.
struct Slot {
  std::atomic<int> state{0};
  pid_t pid = 0;
  char path[96] = {};
  // Empty when too long to keep.
  char mountpoint[256] = {};
};

inline std::array<Slot, 32> slots;
inline std::mutex install_mutex;
inline struct sigaction previous[std::size(kSignals)] = {};
// Set while a thread runs the handler: a handler installed later that
// chains back to this one ends in the default action, not in a loop.
inline std::atomic<bool> handling{false};

// The connection (the device minor) of the latest FUSE mount on
// `mountpoint`, or -1.
inline long ConnectionOf(const std::string& mountpoint) {
  std::string escaped(EscapedMountPointSize(mountpoint.size()), '\0');
  escaped.resize(EscapeMountPoint(mountpoint.data(), mountpoint.size(), escaped.data()));
  const MountsAtPoint found = ReadMountsAt(escaped.data(), escaped.size());
  if (!found.read) return -1;
  for (size_t i = found.count; i > 0; --i) {
    if (found.mounts[i - 1].fuse) return static_cast<long>(found.mounts[i - 1].minor);
  }
  return -1;
}

inline void HandleFatalSignal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const pid_t self = getpid();
  if (handling.exchange(true)) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal, &default_action, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(signal);
    errno = saved_errno;
    return;
  }
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != 2 || slot.pid != self) continue;
    const int fd = open(slot.path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)!write(fd, "1", 1);
    close(fd);
    // Nobody is left to unmount: a dead process would leave the mount
    // behind, answering "not connected".
    if (slot.mountpoint[0] != '\0' && umount2(slot.mountpoint, MNT_DETACH) == 0) {
      rmdir(slot.mountpoint);
    }
  }
  size_t index = 0;
  while (index < std::size(kSignals) && kSignals[index] != signal) ++index;
  errno = saved_errno;
  if (index == std::size(kSignals)) return;
  const struct sigaction& before = previous[index];
  if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
    before.sa_sigaction(signal, info, context);
    return;
  }
  if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN &&
      before.sa_handler != nullptr) {
    before.sa_handler(signal);
    return;
  }
  // The default action: put it back and let the signal take it.  A fault
  // happens again on return; a sent signal is raised again, and arrives as
  // soon as this handler returns (it is blocked until then).
  sigaction(signal, &before, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

// Puts the handler in front of the one each signal has now, unless it is
// already there: a crash handler installed since would otherwise run first,
// and the connection would be aborted only once its dump is written.
inline void Install() {
  std::lock_guard lock(install_mutex);
  struct sigaction action {};
  action.sa_sigaction = HandleFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction current {};
    if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == HandleFatalSignal) continue;
    previous[i] = current;
    sigaction(kSignals[i], &action, nullptr);
  }
}

}  // namespace fuse_crash_abort

class CrashAbortsFuseConnection {
 public:
  explicit CrashAbortsFuseConnection(const std::string& mountpoint) {
    namespace fca = fuse_crash_abort;
    const long connection = fca::ConnectionOf(mountpoint);
    if (connection < 0) return;
    const std::string abort = FuseAbortFile(static_cast<unsigned long>(connection));
    if (abort.size() >= sizeof(fca::Slot::path)) return;
    fca::Install();
    for (fca::Slot& slot : fca::slots) {
      int free = 0;
      if (!slot.state.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) continue;
      slot.pid = getpid();
      std::memcpy(slot.path, abort.c_str(), abort.size() + 1);
      slot.mountpoint[0] = '\0';
      if (mountpoint.size() < sizeof(slot.mountpoint)) {
        std::memcpy(slot.mountpoint, mountpoint.c_str(), mountpoint.size() + 1);
      }
      slot.state.store(2, std::memory_order_release);
      slot_ = &slot;
      return;
    }
  }
  ~CrashAbortsFuseConnection() {
    if (slot_ != nullptr) slot_->state.store(0, std::memory_order_release);
  }
  CrashAbortsFuseConnection(const CrashAbortsFuseConnection&) = delete;
  CrashAbortsFuseConnection& operator=(const CrashAbortsFuseConnection&) = delete;

  // Whether a crash would abort the connection.
  bool armed() const { return slot_ != nullptr; }

 private:
  fuse_crash_abort::Slot* slot_ = nullptr;
};

}  // namespace velmora::testing_support
