#pragma once

// FunctionRef<R(Args...)>: a non-owning reference to a callable, for
// parameters of functions that call it before they return.  Unlike
// std::function it never allocates and never copies the callable, so a
// lambda or a std::function passed down a data path costs two words.
//
// The referenced callable must outlive every call through the reference:
// never keep a FunctionRef beyond the call that received it.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace velmora {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& callable) noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object),
                             std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace velmora
