/*
 * Keeps a user count under one mutex and wakes waiters when it drops to 0. Waiters test the count
 * again after each wakeup, so an Increase that slips in before they run sends them back to
 * waiting.
 */
#include "threads/reference_count.h"

#include "base/backtrace.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

ReferenceCount::~ReferenceCount() {
  MutexLock lock(&mutex_);
  // A count left above 0 means a user may still touch its owner after it is
  // gone; the stack shows which owner was destroyed too early.
  CHECK(references_ == 0) << references_ << ":\n" << DumpStackString();
}

int32_t ReferenceCount::Increase() {
  MutexLock lock(&mutex_);
  return ++references_;
}

bool ReferenceCount::Decrease() {
  MutexLock lock(&mutex_);
  --references_;
  CHECK(references_ >= 0);
  if (references_ == 0) {
    no_references_.NotifyAll();
    return true;
  }
  return false;
}

bool ReferenceCount::HasReferences() {
  MutexLock lock(&mutex_);
  return references_ > 0;
}

int32_t ReferenceCount::GetReferences() {
  MutexLock lock(&mutex_);
  return references_;
}

void ReferenceCount::WaitForNoReferences() {
  MutexLock lock(&mutex_);
  while (references_ > 0) {
    no_references_.Wait(&lock);
  }
}

bool ReferenceCount::WaitForNoReferencesForMilliseconds(int64_t ms) {
  // Read before locking, so time spent getting the mutex counts against the limit.
  const int64_t start_ms = GetClock()->GetSteadyCoarseTimeMs();
  MutexLock lock(&mutex_);
  int64_t remaining_ms = ms;
  while (remaining_ms > 0) {
    if (references_ == 0) {
      return true;
    }
    no_references_.WaitForMilliseconds(&lock, remaining_ms);
    // Recomputed from the full limit, so early wakeups do not extend it: with 100 ms, a wakeup
    // after 30 ms leaves 70.
    remaining_ms = ms - (GetClock()->GetSteadyCoarseTimeMs() - start_ms);
  }
  return false;
}

void ReferenceCount::DecreaseAndWaitForNoReferences() {
  MutexLock lock(&mutex_);
  --references_;
  CHECK(references_ >= 0) << references_ << ":\n" << DumpStackString();
  if (references_ == 0) {
    // For other threads already waiting; this one skips the loop below.
    no_references_.NotifyAll();
  }
  while (references_ > 0) {
    no_references_.Wait(&lock);
  }
}

}  // namespace velmora
