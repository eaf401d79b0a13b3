/*
 * Ties a context's lifetime to being the thread's current one: construction copies the caller's
 * ids and umask, installs the interrupt query and registers the object, and destruction
 * unregisters it. A thread-local flag, set by the teardown scope, decides whether new contexts get
 * a query at all.
 */
#include "fuse/highlevel_operation_context.h"

#include <fuse.h>

#include "util/logging.h"
#include "volume/credentials_cache_unix.h"

namespace velmora {
namespace {

thread_local bool in_library_teardown = false;

const fuse_context& RunningCallbackCaller() {
  const fuse_context* caller = fuse_get_context();
  CHECK(caller != nullptr) << "No FUSE context: a high-level context outside a callback";
  return *caller;
}

std::function<bool()> InterruptQuery() {
  // An empty function leaves the context with no interrupt source to poll.
  if (in_library_teardown) return nullptr;
  return [] { return fuse_interrupted() != 0; };
}

}  // namespace

HighLevelTeardownScope::HighLevelTeardownScope() : outer_(OperationContext::GetCurrent()) {
  // Must come before any callback runs, because registering a context is fatal while another is
  // current.
  OperationContext::ClearCurrent();
  in_library_teardown = true;
}

HighLevelTeardownScope::~HighLevelTeardownScope() {
  in_library_teardown = false;
  if (outer_ != nullptr) OperationContext::SetCurrent(outer_);
}

HighLevelOperationContext::HighLevelOperationContext()
    : HighLevelOperationContext(RunningCallbackCaller(), InterruptQuery()) {}

HighLevelOperationContext::HighLevelOperationContext(const fuse_context& caller,
                                                     std::function<bool()> interrupted) {
  Update(caller.uid, caller.gid, caller.pid, nullptr, caller.umask);
  SetCancelCallback(std::move(interrupted));
  OperationContext::SetCurrent(this);
}

HighLevelOperationContext::~HighLevelOperationContext() {
  // A clone was never registered, so destroying it must not clear someone else's context.
  if (OperationContext::GetCurrent() == this) {
    OperationContext::ClearCurrent();
  }
}

void HighLevelOperationContext::GetGroups(vl::vector<uint32_t>* groups) {
  CredentialsCacheUnix::GetGroups(uid_, gid_, GetPidOrMax(), groups);
}

OperationContext* HighLevelOperationContext::Clone() { return new HighLevelOperationContext(*this); }

}  // namespace velmora
