/*
 * Checks that permits are counted and that signals do not release a waiting thread.
 */
#include "threads/semaphore.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/interrupting_signal.h"

namespace velmora {
namespace {

TEST(SemaphoreTest, PermitsAreCounted) {
  Semaphore two(2);
  two.Wait();
  two.Wait();
  Semaphore zero(0);
  // Posted before the wait: the permit must be remembered, or the next line would hang.
  zero.Post();
  zero.Wait();
}

TEST(SemaphoreTest, SignalsDoNotEndTheWait) {
  testing_support::ScopedInterruptingSignal interrupting(SIGUSR2);  // sem_wait sees EINTR
  Semaphore semaphore(0);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    semaphore.Wait();
    returned = true;
  });
  // Repeated with pauses, so that signals also arrive once the thread is blocked in sem_wait.
  for (int i = 0; i < 5; ++i) {
    pthread_kill(waiter.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(returned);
  semaphore.Post();
  waiter.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace velmora
