/*
 * Implements the out-of-line half of the locking wrappers: scoped locks, condition waits and the
 * reader-writer mutex. Scoped locks take their mutex on construction and give it back on
 * destruction, so a constructed object stands for a held lock until it is released or moved from.
 * Condition waits borrow the native mutex from a MutexLock, which must still hold it. The try-only
 * paths treat a busy lock as an ordinary answer, while other POSIX errors go through
 * CHECK_PTHREAD.
 */
#include "threads/mutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/exceptions.h"
#include "base/text.h"
#include "util/logging.h"

// Every POSIX result is checked; a failure is fatal and names the call.
#define CHECK_PTHREAD(call_text, call_result)                                        \
  do {                                                                               \
    const int result = (call_result);                                                \
    CHECK(result == 0) << call_text << " returned " << result << ": " << ErrnoToString(result); \
  } while (0)

namespace velmora {

namespace internal {
// Gives the inline Mutex methods in the header their failure path. The abort covers an
// `error_number` of 0, which passes the check, so the function still never returns.
void PthreadCallFailed(const char* call, int error_number) {
  CHECK_PTHREAD(call, error_number);
  abort();
}

// The current nanoseconds are added before dividing, so their carry reaches the seconds: 5 s
// 900,000,000 ns plus 250 ms totals 1,150,000,000 ns, giving 6 s 150,000,000 ns.
struct timespec AddMilliseconds(const struct timespec& now, int64_t ms) {
  struct timespec until = now;
  const int64_t total = ms * 1'000'000 + now.tv_nsec;
  until.tv_sec += static_cast<time_t>(total / 1'000'000'000);
  until.tv_nsec = static_cast<long>(total % 1'000'000'000);
  return until;
}
}  // namespace internal

MutexLock::MutexLock(Mutex* mutex, bool try_only) : mutex_(mutex) {
  if (!try_only) {
    mutex_->lock(nullptr);
  } else if (!mutex_->try_lock(nullptr)) {
    // Throwing from the constructor means the destructor does not run, so a mutex that was never
    // taken is not unlocked.
    throw MutexNotAcquiredException();
  }
}

void MutexLock::unlock() {
  CHECK(!unlocked_);
  mutex_->unlock(nullptr);
  // Tells the destructor to leave the mutex alone, since another thread may hold it by then.
  unlocked_ = true;
}

StripeLock& StripeLock::operator=(StripeLock&& other) noexcept {
  // Without this test, self-assignment would unlock the mutex and then clear the pointer, losing
  // the lock.
  if (this != &other) {
    if (mutex_ != nullptr) {
      mutex_->unlock(holder_);
    }
    mutex_ = other.mutex_;
    holder_ = other.holder_;
    // The source must forget the mutex, or both destructors would unlock it.
    other.mutex_ = nullptr;
  }
  return *this;
}

ConditionVariable::ConditionVariable() {
  CHECK_PTHREAD("pthread_condattr_init(&condvar_attr_)", pthread_condattr_init(&condvar_attr_));
  // The clock must be set before pthread_cond_init reads the attributes; it has to match the clock
  // that WaitForMilliseconds uses for its deadline.
  CHECK_PTHREAD("pthread_condattr_setclock(&condvar_attr_, kClockType)", pthread_condattr_setclock(&condvar_attr_, kClockType));
  CHECK_PTHREAD("pthread_cond_init(&condvar_, &condvar_attr_)", pthread_cond_init(&condvar_, &condvar_attr_));
}

ConditionVariable::~ConditionVariable() {
  CHECK_PTHREAD("pthread_cond_destroy(&condvar_)", pthread_cond_destroy(&condvar_));
  CHECK_PTHREAD("pthread_condattr_destroy(&condvar_attr_)", pthread_condattr_destroy(&condvar_attr_));
}

// The wait releases the mutex and blocks in one atomic step, and holds the mutex again on return,
// so `mutex_lock` stays valid throughout.
void ConditionVariable::Wait(MutexLock* mutex_lock) {
  CHECK_PTHREAD("pthread_cond_wait(&condvar_, &mutex_lock->mutex_->mutex_)", pthread_cond_wait(&condvar_, &mutex_lock->mutex_->mutex_));
}

bool ConditionVariable::WaitForMilliseconds(MutexLock* mutex_lock, int64_t ms) {
  // A negative wait is treated as no wait at all.
  if (ms < 0) {
    ms = 0;
  }
  struct timespec until;
  CHECK(clock_gettime(kClockType, &until) == 0);
  // pthread_cond_timedwait takes an absolute time, not a duration.
  until = internal::AddMilliseconds(until, ms);
  const int result = pthread_cond_timedwait(&condvar_, &mutex_lock->mutex_->mutex_, &until);
  // Both accepted results return with the mutex held again. A spurious wake-up also gives 0, so
  // true does not prove that the condition holds.
  CHECK(result == 0 || result == ETIMEDOUT) << result << ": " << ErrnoToString(result);
  return result == 0;
}

void ConditionVariable::NotifyOne() {
  CHECK_PTHREAD("pthread_cond_signal(&condvar_)", pthread_cond_signal(&condvar_));
}

void ConditionVariable::NotifyAll() {
  CHECK_PTHREAD("pthread_cond_broadcast(&condvar_)", pthread_cond_broadcast(&condvar_));
}

ReaderWriterMutex::ReaderWriterMutex() {
  CHECK_PTHREAD("pthread_rwlock_init(&mutex_, nullptr)", pthread_rwlock_init(&mutex_, nullptr));
}

ReaderWriterMutex::~ReaderWriterMutex() {
  CHECK_PTHREAD("pthread_rwlock_destroy(&mutex_)", pthread_rwlock_destroy(&mutex_));
}

void ReaderWriterMutex::lock(void* /*holder*/) {
  CHECK_PTHREAD("pthread_rwlock_wrlock(&mutex_)", pthread_rwlock_wrlock(&mutex_));
}

bool ReaderWriterMutex::try_lock(void* /*holder*/) {
  const int try_lock_result = pthread_rwlock_trywrlock(&mutex_);
  // EBUSY covers a lock held by readers as well as by a writer.
  if (try_lock_result == EBUSY) {
    return false;
  }
  CHECK_PTHREAD("try_lock_result", try_lock_result);
  return true;
}

void ReaderWriterMutex::unlock(void* /*holder*/) {
  CHECK_PTHREAD("pthread_rwlock_unlock(&mutex_)", pthread_rwlock_unlock(&mutex_));
}

void ReaderWriterMutex::lock_shared(void* /*holder*/) {
  CHECK_PTHREAD("pthread_rwlock_rdlock(&mutex_)", pthread_rwlock_rdlock(&mutex_));
}

bool ReaderWriterMutex::try_lock_shared(void* /*holder*/) {
  const int try_lock_result = pthread_rwlock_tryrdlock(&mutex_);
  // Readers alone need not make this fail, since they share the lock.
  if (try_lock_result == EBUSY) {
    return false;
  }
  CHECK_PTHREAD("try_lock_result", try_lock_result);
  return true;
}

// POSIX has one unlock call for both modes, so this matches unlock().
void ReaderWriterMutex::unlock_shared(void* /*holder*/) {
  CHECK_PTHREAD("pthread_rwlock_unlock(&mutex_)", pthread_rwlock_unlock(&mutex_));
}

WriterLock::WriterLock(ReaderWriterMutex* rw) : rw_(rw) { rw_->lock(&holder_); }

WriterLock::WriterLock(ReaderWriterMutex* rw, bool try_only) : rw_(rw) {
  if (!try_only) {
    rw_->lock(&holder_);
  } else if (!rw_->try_lock(&holder_)) {
    // The destructor is skipped after this throw, so its unlock is not run on a lock that was not
    // taken.
    throw MutexNotAcquiredException();
  }
}

WriterLock::~WriterLock() { rw_->unlock(&holder_); }

ReaderLock::ReaderLock(ReaderWriterMutex* rw) : rw_(rw) { rw_->lock_shared(&holder_); }

ReaderLock::ReaderLock(ReaderWriterMutex* rw, bool try_only) : rw_(rw) {
  if (!try_only) {
    rw_->lock_shared(&holder_);
  } else if (!rw_->try_lock_shared(&holder_)) {
    throw MutexNotAcquiredException();
  }
}

ReaderLock::~ReaderLock() { rw_->unlock_shared(&holder_); }

}  // namespace velmora
