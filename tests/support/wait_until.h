#pragma once

// Waiting on a condition in tests: poll with a generous bound instead of
// sleeping for a time that is "usually enough".
//
//   ASSERT_TRUE(WaitUntil([&] { return done.load(); }));

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora {

// True as soon as `condition` holds; false when it still does not after
// `timeout` of real time.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A one-way gate: Wait blocks until Open was called.  The destructor opens the
// gate and waits until every thread inside Wait has left it, so a pool thread
// still waking up never touches a dead gate, and a test that stops early on a
// failed assertion does not leave its waiters blocked.  A task that has not yet
// called Wait must still be waited for by the test (WaitForIdle, Join).
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return waiters_ == 0; });
  }

  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiters_;
    cv_.wait(lock, [this] { return open_; });
    --waiters_;
    // Under the lock, so that the destructor cannot finish before this call.
    cv_.notify_all();
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiters_ = 0;
};

}  // namespace velmora
