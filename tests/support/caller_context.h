#pragma once

// A caller identity installed as the thread's current OperationContext for
// one scope, for tests of code that reads who is calling (uid, pid, user
// and process names) from the current context.

#include <cstdint>
#include <string>

#include "threads/operation_context.h"

namespace velmora::testing_support {

class ScopedCallerContext : public TestOperationContext {
 public:
  // `process_name` (not owned) may be null: the context carries none.
  ScopedCallerContext(uint32_t uid, int32_t pid, const std::string& user_name,
                      const char* process_name = nullptr) {
    uid_ = uid;
    pid_ = pid;
    user_name_ = user_name;
    process_name_ = process_name;
    OperationContext::SetCurrent(this);
  }
  ~ScopedCallerContext() override { OperationContext::ClearCurrent(); }
  ScopedCallerContext(const ScopedCallerContext&) = delete;
  ScopedCallerContext& operator=(const ScopedCallerContext&) = delete;
};

}  // namespace velmora::testing_support
