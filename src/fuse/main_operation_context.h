#pragma once

// MainOperationContext: the identity of the mount process itself (its uid,
// gid and pid, umask 0), the current context of the main thread from start
// to shutdown.  SIGINT cancels the RPC it is running: OnInterruptSignal,
// installed by the constructor, logs at Error "\nReceived interrupt.
// Canceling RPC (this may take a short while)" and cancels the registered
// main context, which the RPC layer then ends with EINTR.
//
// The registered main context is the one constructed or cloned last; the
// destruction of any main context (a clone too, while the one it was cloned
// from lives) restores SIGINT's default action and leaves none registered,
// so that a later SIGINT ends the process.
//
//   MainOperationContext context;     // on main's stack
//   ... start-up, RPCs ...
//   OperationContext::ClearCurrent();
//
// Thread safety: constructed, cloned and destroyed by one thread at a time
// (the main thread, or a task taking over its identity); the handler may run
// on any thread meanwhile.  The destructor waits for a handler that is
// cancelling through it, so the handler never reaches a destroyed context.

#include <cstdint>

#include "base/vl_vector.h"
#include "volume/posix_operation_context.h"

namespace velmora {

class MainOperationContext : public PosixOperationContext {
 public:
  // Registers itself, installs the SIGINT handler (and starts the signal
  // log, util/signal_logger.h), takes the process's identity and becomes
  // the thread's current context (fatal when the thread has one).
  MainOperationContext();
  // Restores SIGINT's default action, unregisters whatever main context is
  // registered, and stops being the thread's current context if it is.
  ~MainOperationContext() override;

  // The caller's supplementary groups (CredentialsCacheUnix::GetGroups).
  void GetGroups(vl::vector<uint32_t>* groups) override;
  // A copy that is registered (and SIGINT's handler installed again); it is
  // not current anywhere.  Owned by the caller.
  OperationContext* Clone() override;

  // The registered main context, or null.
  static MainOperationContext* Registered();

 private:
  MainOperationContext(const MainOperationContext& other);
};

// The SIGINT handler of the main context (see the file comment).
void OnInterruptSignal(int signal);

}  // namespace velmora
