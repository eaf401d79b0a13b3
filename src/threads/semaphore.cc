/*
 * Wraps a POSIX semaphore for the threads of one process; Wait starts again when a signal
 * interrupts it, and other failures are fatal.
 */
#include "threads/semaphore.h"

#include <cerrno>

#include "util/logging.h"

namespace velmora {

Semaphore::Semaphore(uint32_t initial_value) { sem_init(&semaphore_, 0, initial_value); }

Semaphore::~Semaphore() { sem_destroy(&semaphore_); }

void Semaphore::Post() {
  const int post_result = sem_post(&semaphore_);
  CHECK(post_result == 0) << post_result;
}

void Semaphore::Wait() {
  while (sem_wait(&semaphore_) != 0) {
    // Copied at once, since later calls may overwrite errno.
    const int wait_result = errno;
    CHECK(wait_result == EINTR) << wait_result;
  }
}

}  // namespace velmora
