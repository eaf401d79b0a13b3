#pragma once

// The last line of defence of the process: where an exception that no
// component could handle ends up.

#include <cstdint>

namespace velmora {

// Call inside a catch-all handler while the exception is being handled.
// Writes "Abnormal Termination" and a report of the exception and the
// current stack to standard error and logs it at `level`.  Out of memory
// (std::bad_alloc, or a system error ENOMEM) and a system error EAGAIN end
// the process at once with exit code 1.  At level 0 (Emergency) the log
// record is fatal, so the call does not return.
void HandleUncaughtExceptionsAndMaybeExit(int32_t level);

}  // namespace velmora
