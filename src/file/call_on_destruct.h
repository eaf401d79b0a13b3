#pragma once

// CallOnDestruct: runs a stored function once, when the object is destroyed.
// Held through a shared pointer, it turns "every holder is done" into one
// call: each asynchronous piece of an operation keeps a reference in its
// completion, the issuing code keeps one while it issues, and the function
// runs on the thread that drops the last reference, right there.
//
//   auto report = std::make_shared<CallOnDestruct>([] { Finished(); });
//   segment->Prefetch(piece, [report](int64_t) {});
//
// The function must not throw (it runs in a destructor) and must not need a
// lock that the last holder may hold when it lets go: which thread that is,
// and what it holds, is up to the holders.
//
// Thread safety: the object itself is immutable; the shared pointer's
// reference count decides the thread.

#include <functional>
#include <utility>

namespace velmora {

class CallOnDestruct {
 public:
  // An empty function calls nothing.
  explicit CallOnDestruct(std::function<void()> function) : function_(std::move(function)) {}
  ~CallOnDestruct() {
    if (function_) function_();
  }
  CallOnDestruct(const CallOnDestruct&) = delete;
  CallOnDestruct& operator=(const CallOnDestruct&) = delete;

 private:
  const std::function<void()> function_;
};

}  // namespace velmora
