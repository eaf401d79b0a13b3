#include "fuse/highlevel_operation_context.h"

#include <fuse.h>

#include "util/logging.h"
#include "volume/credentials_cache_unix.h"

namespace velmora {
namespace {

const fuse_context& RunningCallbackCaller() {
  const fuse_context* caller = fuse_get_context();
  CHECK(caller != nullptr) << "No FUSE context: a high-level context outside a callback";
  return *caller;
}

}  // namespace

HighLevelOperationContext::HighLevelOperationContext()
    : HighLevelOperationContext(RunningCallbackCaller(), [] { return fuse_interrupted() != 0; }) {}

HighLevelOperationContext::HighLevelOperationContext(const fuse_context& caller,
                                                     std::function<bool()> interrupted) {
  Update(caller.uid, caller.gid, caller.pid, nullptr, caller.umask);
  SetCancelCallback(std::move(interrupted));
  OperationContext::SetCurrent(this);
}

HighLevelOperationContext::~HighLevelOperationContext() {
  if (OperationContext::GetCurrent() == this) {
    OperationContext::ClearCurrent();
  }
}

void HighLevelOperationContext::GetGroups(vl::vector<uint32_t>* groups) {
  CredentialsCacheUnix::GetGroups(uid_, gid_, GetPidOrMax(), groups);
}

OperationContext* HighLevelOperationContext::Clone() { return new HighLevelOperationContext(*this); }

}  // namespace velmora
