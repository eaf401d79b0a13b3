#pragma once

// Runs an action when the scope ends, also when it is left by an exception:
//
//   StartOperation();
//   ScopeExit end_operation([&] { EndOperation(); });
//
// The action must not throw.  Not copyable or movable.

#include <functional>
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

// The same with the action held as a std::function, for guards whose action
// is chosen at run time or stored beside other state:
//
//   ScopedCleanup close_source([&] { CloseOrReport(fd); });
//
// An empty function is refused at once with std::bad_function_call, so the
// mistake surfaces where the guard is made rather than as a call of an empty
// function while the scope unwinds.  The action must not throw.
class ScopedCleanup {
 public:
  explicit ScopedCleanup(std::function<void()> action) : action_(std::move(action)) {
    if (!action_) {
      throw std::bad_function_call();
    }
  }
  ~ScopedCleanup() { action_(); }
  ScopedCleanup(const ScopedCleanup&) = delete;
  ScopedCleanup& operator=(const ScopedCleanup&) = delete;

 private:
  const std::function<void()> action_;
};

}  // namespace velmora
