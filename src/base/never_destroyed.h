#pragma once

// NeverDestroyed<T>: a T built in place whose destructor never runs.
//
// The rule for process-wide objects that threads may still touch while the
// process exits: pool workers, timer threads and other threads that are not
// joined before static destruction (a pool made on first use is never
// joined; a worker that was only just started may not have run its first
// line when main returns).  Such objects (the clock, the metric registry, the
// gauges every pool and timer updates, the pools' status page) are never
// destroyed, so such a thread finds them whole at any moment of the exit.
// Their memory is the operating system's to take back; whatever they
// allocate stays reachable, so leak checkers do not report it.
//
//   NeverDestroyed<GaugeMetric> executor_gauge("/executor/x", "...");
//   executor_gauge->Increment();
//
// A function-local `static NeverDestroyed<T> object;` is built on first use
// (whatever the order of static initialisation) and stays as long.
//
// Thread safety: that of T; construction is that of any static object.

#include <new>
#include <type_traits>
#include <utility>

namespace velmora {

template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // Deliberately leaves the T alone.
  ~NeverDestroyed() = default;
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace velmora
