#pragma once

// LowLevelOperationContext: the caller of one request of the FUSE low-level
// interface (uid, gid, pid and umask from fuse_req_ctx), the current context
// of the handler's thread while the handler serves the request.  It asks
// nothing for cancellation: the request scope's interrupt callback cancels
// it (OperationContext::Cancel).
//
//   LowLevelOperationContext context(req);   // on the handler's stack
//
// Thread safety: used by the handler's thread; Cancel from any thread.

#include <cstdint>

#include "base/vl_vector.h"
#include "volume/posix_operation_context.h"

struct fuse_ctx;
struct fuse_req;

namespace velmora {

class LowLevelOperationContext : public PosixOperationContext {
 public:
  // The caller of `request`; becomes the thread's current context (fatal
  // when the thread has one).
  explicit LowLevelOperationContext(fuse_req* request);
  // The same from the caller's identity as libfuse reports it.
  explicit LowLevelOperationContext(const fuse_ctx& caller);
  // Stops being the thread's current context if it is.
  ~LowLevelOperationContext() override;

  // The caller's supplementary groups (CredentialsCacheUnix::GetGroups).
  void GetGroups(vl::vector<uint32_t>* groups) override;
  // A plain copy, current nowhere; owned by the caller.
  OperationContext* Clone() override;

 private:
  LowLevelOperationContext(const LowLevelOperationContext& other) = default;
};

}  // namespace velmora
