#pragma once

// HighLevelOperationContext: the caller of one callback of the FUSE
// high-level interface (uid, gid, pid and umask from fuse_get_context), the
// current context of the callback's thread while the callback calls the
// adapter.  It is canceled once libfuse reports the request interrupted
// (fuse_interrupted), which IsCanceled asks at every poll.
//
//   HighLevelOperationContext context;   // inside a high-level callback
//
// Thread safety: used by the callback's thread; Cancel from any thread.

#include <cstdint>
#include <functional>

#include "base/vl_vector.h"
#include "volume/posix_operation_context.h"

struct fuse_context;

namespace velmora {

class HighLevelOperationContext : public PosixOperationContext {
 public:
  // The caller of the running callback; becomes the thread's current
  // context (fatal when the thread has one).  Only inside a high-level
  // callback: elsewhere libfuse's answer is undefined.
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
