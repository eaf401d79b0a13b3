#pragma once

#include <semaphore.h>

#include <cstdint>

namespace velmora {

// A process-private counting semaphore.
class Semaphore {
 public:
  explicit Semaphore(uint32_t initial_value);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Post();
  // Waits until the count is positive and takes one; signals do not end it.
  void Wait();

 private:
  sem_t semaphore_;
};

}  // namespace velmora
