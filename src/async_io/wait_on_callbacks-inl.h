/*
 * Results gather under the mutex and leave through the destructor, so dropping the last reference
 * from Create is what delivers them.
 */
#pragma once

#include <utility>

#include "async_io/wait_on_callbacks.h"
#include "util/logging.h"

namespace velmora {

template <typename T>
std::shared_ptr<WaitOnCallbacks<T>> WaitOnCallbacks<T>::Create(FinalCallback final_callback) {
  return std::make_shared<WaitOnCallbacks<T>>(std::move(final_callback));
}

template <typename T>
WaitOnCallbacks<T>::WaitOnCallbacks(FinalCallback final_callback)
    : final_callback_(std::move(final_callback)) {
  // Checked up front because the destructor calls it unconditionally, even with no results.
  CHECK(final_callback_);
  MutexLock lock(&mutex_);
  // Most operations have one piece: room for it without a reallocation.
  results_.reserve(1);
}

template <typename T>
WaitOnCallbacks<T>::~WaitOnCallbacks() {
  vl::vector<T> results;
  {
    MutexLock lock(&mutex_);
    results = std::move(results_);
  }
  final_callback_(std::move(results));
}

template <typename T>
void WaitOnCallbacks<T>::AddResult(T result) {
  MutexLock lock(&mutex_);
  // Concurrent callers append in the order they win the mutex.
  results_.push_back(result);
}

}  // namespace velmora
