#pragma once

// FuseMountPoint: the kernel mount of the mount program, through libfuse's
// low-level interface or, with the option "highlevel", its path-based
// high-level one.  It builds the argument vector libfuse parses, creates
// the session over the low-level operation table (or the high-level handle
// over the path-based table, whose session it then uses), configures the
// multi-threaded loop (thread counts, one device descriptor per worker on
// kernels that allow it), installs the handlers of the shutdown signals,
// mounts, runs the loop for the program's entry and unmounts again.
//
//   FuseMountPoint* mount_point = new FuseMountPoint(&options);
//   LowlevelAdapter adapter(&options, ..., mount_point);  // owns it from now on
//   adapter.Start();                       // client object: Mount
//   int result = mount_point->LoopLowlevel();
//   adapter.Shutdown();                    // client object: Unmount
//
// In high-level mode a HighlevelAdapter takes the mount point and
// LoopHighlevel runs the loop; no kernel-notification session is set, and
// EndHighlevelSession ends the handle before the adapter shuts down.
//
// The file also holds three routines of the program around the mount: the
// bridge of libfuse's own log messages into the program's log, the
// installer of one signal action, and the unmount of a mount point left
// behind by a client that died (UnmountStaleMountPoint).
//
// Signals: from Mount until Unmount, SIGHUP, SIGTERM and SIGINT end the
// session (OnShutdownSignal logs the sender through the signal logger and
// calls fuse_session_exit); SIGPIPE stays ignored for the whole life of the
// process (the program ignores it at start, since the client sends on
// sockets before Mount and after Unmount), so Unmount puts only the other
// three back to their default actions.
//
// Thread safety: construction, Mount, Unmount, the loop call and the
// destructor run on the main thread.  OnShutdownSignal runs on whichever
// thread receives the signal; it reads only the shutdown-signal session,
// which the main thread writes before installing and after removing the
// handlers.

#include <fuse_log.h>
#include <signal.h>
#include <stdarg.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "volume/mount_point.h"

struct fuse;
struct fuse_args;
struct fuse_session;
struct fuse_loop_config;

namespace velmora {

class FuseOptions;

// Where the program finds "fusermount3": its absolute path on the build
// machine, so that a root process never runs whatever a search path names.
extern const char kFusermountProgram[];

// The arguments libfuse parses, in order: the program name
// "mount.velmora"; each "-o" item of the options as "-o<item>", except
// "noauto" (dropped) and "umask=<mask>" (stored in the options' umask, not
// passed on); "-oallow_other" unless the options are private, always for
// root (`running_as_root`), else only when the FUSE configuration at
// `fuse_conf` permits it; then the fixed list of BuildFuseArguments.
std::vector<std::string> BuildArgumentVector(FuseOptions* options, bool running_as_root,
                                             const std::string& fuse_conf);

// Whether the loop gives each worker a device descriptor of its own:
// "fuse_clone_fd", or a kernel release (its leading numbers) of 4.2 or
// later.  Logs at Info when it stays off for an old kernel.
bool UseCloneFd(const std::vector<int32_t>& kernel_version);

class FuseMountPoint : public MountPoint {
 public:
  // `options` outlives the mount point; its mount point path is copied now.
  explicit FuseMountPoint(FuseOptions* options);
  // Unmount, then the loop configuration is destroyed.  The low-level
  // session is never destroyed (libfuse's workers may still read it while
  // the process ends), nor the high-level handle unless
  // EndHighlevelSession did.
  ~FuseMountPoint() override;
  FuseMountPoint(const FuseMountPoint&) = delete;
  FuseMountPoint& operator=(const FuseMountPoint&) = delete;

  // Builds the arguments, creates the session, configures the loop, hands
  // the low-level adapter its kernel-cache callbacks, installs the signal
  // handlers and mounts (in high-level mode: the handle and its session,
  // no callbacks).  Throws VelmoraException "Failed to parse fuse
  // options" or "Failed to initiate FUSE session"; a failing kernel mount
  // ends the process with the mount call's result as exit status (255).
  void Mount() override;
  // Removes the shutdown handlers and unmounts; again a no-op for libfuse.
  void Unmount() override;

  // Runs libfuse's multi-threaded loop until the session ends; its result.
  // Fatal before Mount (and LoopLowlevel in high-level mode, LoopHighlevel
  // in low-level mode).
  int LoopLowlevel();
  int LoopHighlevel();
  // High-level mode, once LoopHighlevel has returned and while the adapter
  // still serves: removes the shutdown handlers, unmounts and destroys the
  // handle (DestroyHighLevelSession).  Unmount afterwards only detaches a
  // mount left behind.  A no-op without a handle.
  void EndHighlevelSession();

  // The session that shutdown signals end: stored, and the handlers of
  // SIGHUP, SIGTERM and SIGINT installed (SIGPIPE ignored).
  void SetSession(fuse_session* session);
  // Removes the handlers again (default actions; SIGPIPE stays ignored).
  void ClearSession();

  fuse_session* session() const { return fuse_session_; }
  const std::string& mount_point() const { return mount_point_; }

 private:
  // The high-level half of Mount: the handle over the path-based table
  // (its arguments are freed here), its session for the shutdown signals,
  // and the kernel mount.
  void MountHighlevel(fuse_args* args);

  FuseOptions* const options_;
  const std::string mount_point_;
  // In high-level mode the session of fuse_.
  fuse_session* fuse_session_ = nullptr;
  // High-level mode only.
  fuse* fuse_ = nullptr;
  fuse_loop_config* const loop_config_;
};

// The SA_SIGINFO handler of SIGHUP, SIGTERM and SIGINT while mounted: logs
// "Received signal '<text>' ..." with the sender at Warning and, when a
// session is set, "Shutting down fuse session" at Info, exits the session
// so that the loop returns, and arms the shutdown deadline.
void OnShutdownSignal(int signal, siginfo_t* info, void* context);

// Whether OnShutdownSignal has run in this process.  Any thread.
bool ShutdownSignalReceived();

// Bounds the end that a shutdown signal asks for, also when calls wait on a
// cluster that is gone (the session loop waits for every call in progress,
// and the client's shutdown for its RPCs).  While one lives, the first
// shutdown signal arms it: "shutdown_cancel_after_ms" later, every call and
// RPC still waiting is cancelled (OperationContext::CancelAll), so that the
// loop and the shutdown can run to their end; should the process still run
// "shutdown_timeout_ms" after the signal, it unmounts the session (as after
// a crash) and exits with status 1.  The grace is for the session's calls
// in progress; a shutdown signal that comes during start-up (before the
// program calls StartupEnded, right before its session's loop) cancels the
// start-up's waiting at once, since nothing is served yet that could finish.
// A thread of its own ("shutdown_wait") does the waiting; the program makes
// the deadline after going to the background and keeps it until its entry
// returns.  Once armed, it also interrupts the wait of the session loop's
// thread (SIGURG, every 100 ms, until the loop has returned): the loop
// learns of the session's end only through a request or an interrupted
// wait, and the signal may have gone to another thread.
class ShutdownDeadline {
 public:
  ShutdownDeadline();
  // Disarms it and waits for its thread.
  ~ShutdownDeadline();
  ShutdownDeadline(const ShutdownDeadline&) = delete;
  ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

  // Starts the waiting; async-signal-safe.  Nothing without a deadline.
  static void Arm();
  // The program's start-up is over: from now on a shutdown signal gives the
  // session's calls their grace.
  static void StartupEnded();

 private:
  void Wait();

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
};

// Installs `handler` for `signal` with SA_SIGINFO, or, without a handler,
// the plain disposition `disposition` (0 the default action, 1 ignore),
// with an empty mask.  A failing sigaction is fatal.
void fuse_session_setup_sigaction(int signal, int disposition,
                                  void (*handler)(int, siginfo_t*, void*));

// The log function the program hands libfuse (fuse_set_log_func): the
// message, without one trailing newline, at libfuse's level (0 Emergency to
// 7 Debug, as ours), from source "fuse".
void fuse_velmora_log_bridge(enum fuse_log_level level, const char* format, va_list arguments);

// The text OnShutdownSignal logs for a signal with origin `code` from
// `sender_pid` and `sender_uid`; the sender's user name is looked up.
std::string FormatShutdownSignal(int signal, int code, int32_t sender_pid, uint32_t sender_uid);

// Unmounts a mount point whose client died (stat gives ENOTCONN) with
// "fusermount3 -u <mount point>" (no shell; the path is one argument), run
// from `program`.  True when it succeeded; false, logged at Error with the
// raw wait status, otherwise.
bool UnmountStaleMountPoint(const std::string& mount_point,
                            const std::string& program = kFusermountProgram);

// The crash callback the program hands crash handling, so that a crashed
// client leaves no dead mount behind: detaches the process's own mount
// (RecordOwnMountStarting) when the mount table still shows it on top of its
// point, with umount2 (MNT_DETACH), or without the right to, with
// "fusermount3 -u -q -z -- <mount point>" started by vfork and execve on
// arguments prepared with the record.  Async-signal-safe, and allocates
// nothing: the crashed thread may hold the allocator's lock.  Only a mount
// made without a record (the mount table could not be read then) is left to
// the FUSE library's unmount of the session that the kernel-notification
// pointer holds, which is neither.
void UnmountFuseSessionOnCrash();

// The kernel mount of this process, as the mount table shows it.  The FUSE
// library's session holds its mount only once the mount call has returned
// (a crash while the call still runs finds nothing to unmount there), and
// its unmount skips a mount whose connection was aborted; either way the
// process would end and leave a dead mount.  Mount records the mount around
// the kernel mount call; one mount per process.
//
// Before the call: the mount point (made absolute) and the mounts already
// on it.
void RecordOwnMountStarting(const std::string& mount_point);
// After the call returned 0: the new FUSE mount on top of the mount point
// (its mount id and device).
void RecordOwnMountMade();
// Detaches (umount2, MNT_DETACH) the recorded mount when the mount table
// still shows it on top of its mount point: once made, the mount of the
// recorded id and device; while the call runs, a FUSE mount on top that was
// not there before it.  Never another mount at the same path.  The record is
// dropped either way.  System calls only (async-signal-safe); true when it
// detached the mount.
bool DetachOwnMountIfLeft();

}  // namespace velmora
