#pragma once

// Joins the completions of the pieces of one asynchronous operation whose
// holders come and go independently: a shared object that every pending
// holder keeps one reference to.  Each piece's completion adds its result;
// when the last reference goes away the final callback runs once, with all
// results in the order they were added.
//
// Unlike a counter of announced operations, nobody needs to know how many
// pieces there will be: the issuing code holds a reference while it issues
// them and drops it when done, so the final callback fires only after the
// issuing code returned and every piece's holder was destroyed.
//
// Thread safety: AddResult may run on any thread at once.  The final
// callback runs on the thread that drops the last reference, with no lock
// held; it must not throw (it runs while the object is destroyed).

#include <functional>
#include <memory>

#include "base/thread_annotations.h"
#include "base/vl_vector.h"
#include "threads/mutex.h"

namespace velmora {

template <typename T>
class WaitOnCallbacks {
 public:
  using FinalCallback = std::function<void(vl::vector<T> results)>;

  // `final_callback` must be set (fatal otherwise).
  static std::shared_ptr<WaitOnCallbacks> Create(FinalCallback final_callback);

  explicit WaitOnCallbacks(FinalCallback final_callback);
  // Calls the final callback with the results collected.
  ~WaitOnCallbacks();
  WaitOnCallbacks(const WaitOnCallbacks&) = delete;
  WaitOnCallbacks& operator=(const WaitOnCallbacks&) = delete;

  void AddResult(T result) EXCLUDES(mutex_);

 private:
  FinalCallback final_callback_;
  Mutex mutex_;
  vl::vector<T> results_ GUARDED_BY(mutex_);
};

// The instance the data path uses is compiled once, in wait_on_callbacks.cc;
// other types include wait_on_callbacks-inl.h.
extern template class WaitOnCallbacks<long>;

}  // namespace velmora
