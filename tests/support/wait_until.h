#pragma once

// Waiting on a condition in tests: poll with a generous bound instead of
// sleeping for a time that is "usually enough".
//
//   ASSERT_TRUE(WaitUntil([&] { return done.load(); }));

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora {

// True as soon as `condition` holds; false when it still does not after
// `timeout` of real time.
//
// The pause between polls starts at 50 us and doubles up to 5 ms: a
// condition that comes true after t is seen by about 2t (t + 5 ms at most),
// and a long wait (a time-out, a retry's back-off) wakes 200 times a second
// rather than 5000 times, which took processor time from the tests beside
// it on a two-core machine.  A condition is for a state that stays: one
// that holds only for a moment may be missed.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::microseconds pause(50);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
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
