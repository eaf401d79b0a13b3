#pragma once

// StripeRequestBracket: the two callbacks the stripe's base file installs
// around every storage request of the stripe (it serialises the first
// request after the file was created against the ones that follow).
// ScopedStripeRequest: one request's bracket, prepared when made and
// finished when destroyed, also on an exception; an asynchronous call keeps
// it in its in-flight state and finishes it first thing in its completion.
//
// Callbacks: Prepare may block (it waits while the first request of a new
// file is in flight) and runs on the thread that sends; Finish runs on the
// sending thread or in the completion of an asynchronous call.  The cache
// may hold `io_mutex_`, `cache_mutex_` or an object's mutex around them: they
// must not call into the cache, and take only the base file's own mutex.
//
// Thread safety: a bracket is immutable and shared by the cache and its
// objects; a scoped request belongs to one thread at a time.
#include <functional>

namespace velmora {

class StripeRequestBracket {
 public:
  // Both must be set.  `prepare` returns whether the request is the first
  // one after the file was created; `finish` is told that answer.
  StripeRequestBracket(std::function<bool()> prepare, std::function<void(bool)> finish);

  bool Prepare() const { return prepare_(); }
  void Finish(bool first_request) const { finish_(first_request); }

 private:
  const std::function<bool()> prepare_;
  const std::function<void(bool)> finish_;
};

class ScopedStripeRequest {
 public:
  explicit ScopedStripeRequest(const StripeRequestBracket* bracket)
      : bracket_(bracket), first_request_(bracket->Prepare()) {}
  ~ScopedStripeRequest() { Finish(); }
  ScopedStripeRequest(const ScopedStripeRequest&) = delete;
  ScopedStripeRequest& operator=(const ScopedStripeRequest&) = delete;

  // Finishes now (a completion that may send the next request); later calls
  // and the destructor do nothing.
  void Finish() {
    if (bracket_ == nullptr) return;
    const StripeRequestBracket* bracket = bracket_;
    bracket_ = nullptr;
    bracket->Finish(first_request_);
  }

 private:
  const StripeRequestBracket* bracket_;
  const bool first_request_;
};

}  // namespace velmora
