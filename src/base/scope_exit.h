#pragma once

// Runs an action when the scope ends, also when it is left by an exception:
//
//   StartOperation();
//   ScopeExit end_operation([&] { EndOperation(); });
//
// The action must not throw.  Not copyable or movable.

#include <utility>

namespace velmora {

template <typename Action>
class ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Action action_;
};

}  // namespace velmora
