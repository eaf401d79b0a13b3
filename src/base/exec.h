#pragma once

// Running an external program and collecting what it writes.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

struct ExecResult {
  // Everything the child wrote to its standard error and standard output.
  std::string error;
  std::string output;
  // The child's exit code after a normal run, 128 + the signal number when a
  // signal ended it, 110 (ETIMEDOUT) when the time limit was reached, or the
  // errno of a failing step of our own (texts then empty).  Callers treat
  // any non-zero status as a failure.
  int32_t status = 0;
};

// Runs command[0] (looked up along PATH) with the following elements as its
// arguments, unchanged: no shell, no quoting.  Blocks until the child has
// ended and both of its output streams are closed, or until `timeout_s`
// seconds have passed (0: no limit).  A child still running when the call
// returns, on any path, is sent SIGTERM and, if it survives half a second,
// SIGKILL.  An empty command is fatal.  Never throws; any thread may call it.
ExecResult ExecAndGetOutput(const std::vector<std::string>& command, int64_t timeout_s);

}  // namespace velmora
