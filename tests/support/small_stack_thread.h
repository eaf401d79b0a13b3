#pragma once

// A test thread with a small stack: what runs on it overflows (and crashes
// the test, which ASan reports) where it would only grow an ordinary
// thread's stack, so that work whose depth a peer could drive without
// bound shows up with a modest amount of input.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace velmora::testing_support {

class SmallStackThread {
 public:
  SmallStackThread(std::size_t stack_bytes, std::function<void()> body)
      : body_(std::make_unique<std::function<void()>>(std::move(body))) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_bytes);
    started_ = pthread_create(&thread_, &attributes, &Run, body_.get()) == 0;
    pthread_attr_destroy(&attributes);
  }
  ~SmallStackThread() { Join(); }
  SmallStackThread(const SmallStackThread&) = delete;
  SmallStackThread& operator=(const SmallStackThread&) = delete;

  bool started() const { return started_; }
  void Join() {
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
  }

 private:
  static void* Run(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
  }

  std::unique_ptr<std::function<void()>> body_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace velmora::testing_support
