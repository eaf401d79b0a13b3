#pragma once

// HighLevelOperationContext: the caller of one callback of the FUSE
// high-level interface (uid, gid, pid and umask from fuse_get_context), the
// current context of the callback's thread while the callback calls the
// adapter.  It is canceled once libfuse reports the request interrupted
// (fuse_interrupted), which IsCanceled asks at every poll.
//
//   HighLevelOperationContext context;   // inside a high-level callback
//
// The library's own teardown (fuse_destroy) also runs callbacks: the
// removal of the files it kept hidden.  They serve no request, so a context
// made while a HighLevelTeardownScope lives on the thread has nothing to
// interrupt (the library's interrupt query would read the request it lacks).
//
// Thread safety: used by the callback's thread; Cancel from any thread.

#include <cstdint>
#include <functional>

#include "base/vl_vector.h"
#include "volume/posix_operation_context.h"

struct fuse_context;

namespace velmora {

// Marks the calling thread, for its lifetime, as running the library's
// teardown, and steps the thread's current context (the main thread's)
// aside meanwhile, so that each callback's context can be current.
class HighLevelTeardownScope {
 public:
  HighLevelTeardownScope();
  ~HighLevelTeardownScope();
  HighLevelTeardownScope(const HighLevelTeardownScope&) = delete;
  HighLevelTeardownScope& operator=(const HighLevelTeardownScope&) = delete;

 private:
  OperationContext* const outer_;
};

class HighLevelOperationContext : public PosixOperationContext {
 public:
  // The caller of the running callback; becomes the thread's current
  // context (fatal when the thread has one).  Only inside a high-level
  // callback: elsewhere libfuse's answer is undefined.  Never canceled in
  // a teardown scope.
  HighLevelOperationContext();
  // The same from `caller`, asking `interrupted` whether the request was
  // interrupted.
  HighLevelOperationContext(const fuse_context& caller, std::function<bool()> interrupted);
  // Stops being the thread's current context if it is.
  ~HighLevelOperationContext() override;

  // The caller's supplementary groups (CredentialsCacheUnix::GetGroups).
  void GetGroups(vl::vector<uint32_t>* groups) override;
  // A plain copy, current nowhere; owned by the caller.
  OperationContext* Clone() override;

 private:
  HighLevelOperationContext(const HighLevelOperationContext& other) = default;
};

}  // namespace velmora
