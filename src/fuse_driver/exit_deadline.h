#pragma once

// The bound on the mount program's end once its entry has returned.  What
// runs then is no longer the program's own teardown: the exit handlers, the
// destructors of static objects (pools that join their threads among them),
// the shared libraries' exit code and the C library's flush of its streams.
// Any of them can hang (a thread that never leaves, a lock a vanished thread
// held), and a process that never ends hangs the umount, fusermount3 or
// mount(8) waiting for it.
//
//   int main(int argc, char** argv) {
//     const int status = RunMountProgram(argc, argv);
//     ArmExitDeadline(status, exit_timeout_ms.Get());
//     return status;
//   }
//
// ArmExitDeadline starts a thread ("exit_deadline") that waits until
// `timeout_ms` after the call.  Should the process still run then, it writes
// one line to standard error,
//
//   "mount.velmora: still ending <timeout_ms> ms after main returned, in
//    <step>; exiting with status <status>"
//
// posts the same line to the log through the signal logger (when that runs,
// waiting up to kExitLogFlushMs for it to be written), and ends the process
// with _exit(status), the status main returned.  The step is how far the end
// had come: "the exit handlers and static destructors" until the first
// static object of the program made is destroyed (the last of them), then
// "the libraries' exit code and the C library's end".
//
// Up to the log line the thread makes system calls only (clock_nanosleep,
// write, _exit): whatever else it might use may be destroyed by then.
//
// Thread safety: one call, on the thread that returns from main.  A timeout
// of 0 or less leaves the end unbounded (no thread).

#include <cstdint>

namespace velmora {

// How long the thread waits for the log line before it ends the process.
inline constexpr int64_t kExitLogFlushMs = 1000;

void ArmExitDeadline(int status, int64_t timeout_ms);

}  // namespace velmora
