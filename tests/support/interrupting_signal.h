#pragma once

// A signal that interrupts blocking calls, for tests of code that must ride
// out EINTR:
//
//   testing_support::ScopedInterruptingSignal interrupting(SIGUSR1);
//   ... pthread_kill(waiter, SIGUSR1) ...
//
// The handler does nothing and is installed without SA_RESTART, so a
// blocking call the signal hits returns EINTR instead of restarting.  The
// previous action comes back at the end of the scope.

#include <signal.h>

#include <gtest/gtest.h>

namespace velmora::testing_support {

class ScopedInterruptingSignal {
 public:
  explicit ScopedInterruptingSignal(int signal) : signal_(signal) {
    struct sigaction action = {};
    action.sa_handler = &DoNothing;
    EXPECT_EQ(sigaction(signal_, &action, &old_), 0);
  }
  ~ScopedInterruptingSignal() { sigaction(signal_, &old_, nullptr); }
  ScopedInterruptingSignal(const ScopedInterruptingSignal&) = delete;
  ScopedInterruptingSignal& operator=(const ScopedInterruptingSignal&) = delete;

 private:
  static void DoNothing(int) {}

  const int signal_;
  struct sigaction old_ = {};
};

}  // namespace velmora::testing_support
