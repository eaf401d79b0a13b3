#pragma once

// SIGPIPE in tests.
//
// ScopedPipeSignalBlock: for test peers that write through OpenSSL's socket
// BIO (write(2), which raises SIGPIPE when the other side has gone).  The
// signal is blocked on this thread while the scope lives and one raised
// meanwhile is dropped at its end, so that such a write fails with EPIPE
// instead of ending the test process:
//
//   testing_support::ScopedPipeSignalBlock no_pipe_signal;
//   SSL_accept(ssl);
//
// ScopedPipeSignalCount: counts SIGPIPEs raised anywhere in the process
// while it lives (on any thread), for tests that check a client's writes to
// a peer that went away fail with an error and raise none.  The previous
// action comes back at the end of the scope.

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>

namespace velmora::testing_support {

class ScopedPipeSignalBlock {
 public:
  ScopedPipeSignalBlock() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_);
  }
  ~ScopedPipeSignalBlock() {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal_, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  ScopedPipeSignalBlock(const ScopedPipeSignalBlock&) = delete;
  ScopedPipeSignalBlock& operator=(const ScopedPipeSignalBlock&) = delete;

 private:
  sigset_t pipe_signal_;
  sigset_t previous_;
};

class ScopedPipeSignalCount {
 public:
  ScopedPipeSignalCount() {
    raised_.store(0);
    struct sigaction action = {};
    action.sa_handler = &Count;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = sigaction(SIGPIPE, &action, &old_) == 0;
  }
  ~ScopedPipeSignalCount() {
    if (installed_) sigaction(SIGPIPE, &old_, nullptr);
  }
  ScopedPipeSignalCount(const ScopedPipeSignalCount&) = delete;
  ScopedPipeSignalCount& operator=(const ScopedPipeSignalCount&) = delete;

  bool installed() const { return installed_; }
  int raised() const { return raised_.load(); }

 private:
  static void Count(int) { raised_.fetch_add(1); }

  static inline std::atomic<int> raised_{0};
  bool installed_ = false;
  struct sigaction old_ = {};
};

}  // namespace velmora::testing_support
