#pragma once

// A POSIX front end's context for tests of the name mapping and of request
// credentials: the caller's groups come from CredentialsCacheUnix::GetGroups,
// as in the mount's contexts, and the calls are counted.
//
//   PosixTestContext context(1000, 100);
//   ScopedCurrentContext current(&context);   // the thread's context

#include <cstdint>

#include "base/vl_vector.h"
#include "threads/operation_context.h"
#include "volume/credentials_cache_unix.h"
#include "volume/posix_operation_context.h"

namespace velmora::testing_support {

class PosixTestContext : public PosixOperationContext {
 public:
  PosixTestContext(uint32_t uid, uint32_t gid, int32_t pid = 4711) {
    Update(uid, gid, pid, nullptr, 022);
  }

  void GetGroups(vl::vector<uint32_t>* groups) override {
    ++get_groups_calls;
    CredentialsCacheUnix::GetGroups(uid_, gid_, GetPidOrMax(), groups);
  }
  OperationContext* Clone() override { return new PosixTestContext(*this); }

  int get_groups_calls = 0;
};

// Installs `context` as the calling thread's current context for a scope.
class ScopedCurrentContext {
 public:
  explicit ScopedCurrentContext(OperationContext* context) { OperationContext::SetCurrent(context); }
  ~ScopedCurrentContext() { OperationContext::ClearCurrent(); }
  ScopedCurrentContext(const ScopedCurrentContext&) = delete;
  ScopedCurrentContext& operator=(const ScopedCurrentContext&) = delete;
};

}  // namespace velmora::testing_support
