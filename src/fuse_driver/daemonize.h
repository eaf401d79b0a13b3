#pragma once

// Sending the mount program into the background, and the pipe over which
// the child tells the waiting parent how its start went.
//
//   StartupErrorChannel channel{.foreground = options.foreground_};
//   if (std::optional<int> failed = Daemonize(&channel)) return *failed;
//   ... in the child: start-up; a failure goes to ReportStartupError ...
//   FinishDaemonize(&channel);       // once mounted: the parent exits 0
//
// The parent waits until the pipe yields something:
//   - the success byte that FinishDaemonize writes: exit status 0;
//   - an error text (ReportStartupError): "mount.velmora failed: <text>" on
//     standard output, exit status 4;
//   - end of file without either (the child ended before finishing, by an
//     exit of its own or a crash): it waits for the child and exits with its
//     status (128 + the signal for a signal), printing "mount.velmora
//     failed: " and what ended the child when that status is not 0.  So a
//     failed start never reaches mount(8) as success.
// The pipe is close-on-exec: programs the child runs (fusermount3) cannot
// hold it open.
//
// Thread safety: Daemonize runs before the program starts threads; the
// rest on the main thread of the child.

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmora {

// What crosses the pipe: an error text with its NUL, at most this many
// bytes; or the success byte alone.
inline constexpr size_t kStartupErrorLimit = 1024;
inline constexpr char kStartupSuccessByte = '\x06';

struct StartupErrorChannel {
  bool foreground = false;
  // The pipe's ends; -1 when closed (or in the foreground).
  int read_fd = -1;
  int write_fd = -1;
};

// In the foreground, or once FinishDaemonize has closed the pipe: Error
// "mount.velmora failed: <text>".  Otherwise the text and its NUL (cut to
// kStartupErrorLimit bytes) in one write to the pipe.
void ReportStartupError(StartupErrorChannel* channel, const std::string& text);

// Pipe and fork.  Returns in the child (nullopt), with the read end closed.
// The parent never returns: it waits (WaitForStartup) and exits.  When the
// pipe or the fork fails: logged, and the exit status 2 or 3.
std::optional<int> Daemonize(StartupErrorChannel* channel);

// The parent's side: reads the pipe's answer and, on end of file, reaps
// `child`; prints what failed on standard output and returns the exit status
// (see the file comment).  Closes `read_fd`.
int WaitForStartup(int read_fd, pid_t child);

// The child's last step of going to the background: file creation mask 022,
// a new session (failure: "Failed to create session: <errno>" to the pipe,
// exit status 6), working directory "/" (failure: "Failed to change
// directory: <errno>", exit status 7), the success byte, the pipe closed,
// standard input, output and error on /dev/null.
void FinishDaemonize(StartupErrorChannel* channel);

}  // namespace velmora
