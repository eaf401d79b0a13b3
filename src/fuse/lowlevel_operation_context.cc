/*
 * Takes a request's caller from libfuse into an operation context that is the thread's current one
 * from construction to destruction; group lookups go to the credentials cache by uid, gid and pid.
 */
#include "fuse/lowlevel_operation_context.h"

#include <fuse_lowlevel.h>

#include "volume/credentials_cache_unix.h"

namespace velmora {

LowLevelOperationContext::LowLevelOperationContext(fuse_req* request)
    : LowLevelOperationContext(*fuse_req_ctx(request)) {}

LowLevelOperationContext::LowLevelOperationContext(const fuse_ctx& caller) {
  Update(caller.uid, caller.gid, caller.pid, nullptr, caller.umask);
  OperationContext::SetCurrent(this);
}

LowLevelOperationContext::~LowLevelOperationContext() {
  // A copy from Clone was never installed, so destroying it must leave the thread's current
  // context alone.
  if (OperationContext::GetCurrent() == this) {
    OperationContext::ClearCurrent();
  }
}

void LowLevelOperationContext::GetGroups(vl::vector<uint32_t>* groups) {
  CredentialsCacheUnix::GetGroups(uid_, gid_, GetPidOrMax(), groups);
}

OperationContext* LowLevelOperationContext::Clone() { return new LowLevelOperationContext(*this); }

}  // namespace velmora
