#pragma once

// How persistently RPCs are retried.  The mode belongs to the work being
// done, not to the channel: there is one process-wide mode (the configured
// channel option) and one mode per thread, set for a scope by the code that
// knows the work.  The RPC channel reads the combined mode when a call
// starts and keeps it for all retries of that call.
//
// Thread safety: the thread mode and its force flag are thread-local.  The
// process mode is one plain word, written only with the configured mode.

#include <cstdint>
#include <string>

namespace velmora {

enum RpcRetryMode : int32_t {
  kUndefined = 0,
  kForever = 1,
  kForeverUnlessFull = 2,
  kInteractive = 3,
  kNever = 4,
  // Never retried, not even a redirect; only a caller's control sets it
  // (connection set-up RPCs that their own connection retries).
  kNeverRetried = 5,
  kMaintenance = 6,
};

// "undefined", "forever", "forever-unless-full", "interactive", "never",
// "maintenance"; other values give "undefined".
std::string RpcRetryModeToString(RpcRetryMode mode);

// Exact, case-sensitive match of the texts above; any other text logs a
// Warning and gives kUndefined.
RpcRetryMode ParseRpcRetryMode(const std::string& text);

// The file and volume policies' protocol value (1 to 5) as a mode; protocol
// 5 is kMaintenance.  Any other value logs a Warning and gives kForever.
RpcRetryMode RpcRetryModeFromProto(int32_t value);

// Sets the process mode (kUndefined = none configured).
void SetRpcRetryMode(RpcRetryMode mode);
// Sets the calling thread's mode; the force flag stays as it is.
void SetThreadRpcRetryMode(RpcRetryMode mode);

// The mode a call started now on this thread uses: the thread mode when the
// thread forces it (even kUndefined); else the process mode when one is
// configured; else the thread mode, at least kForever.
RpcRetryMode GetCurrentRpcRetryMode();

// Sets the thread's force flag to `force` and, unless `mode` is kUndefined,
// its mode, for the life of the scope.  Scopes nest; each restores exactly
// the mode and flag it found.
class ScopedRpcRetryMode {
 public:
  ScopedRpcRetryMode(RpcRetryMode mode, bool force);
  ~ScopedRpcRetryMode();
  ScopedRpcRetryMode(const ScopedRpcRetryMode&) = delete;
  ScopedRpcRetryMode& operator=(const ScopedRpcRetryMode&) = delete;

 private:
  const RpcRetryMode previous_mode_;
  const bool previous_force_;
};

}  // namespace velmora
