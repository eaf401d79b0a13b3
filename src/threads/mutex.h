#pragma once

// Locking wrappers over the POSIX primitives.  No result of a POSIX call is
// ignored: anything but an expected busy or timed-out answer ends the process
// with a message naming the call, the error number and its text.  None of
// these types is copyable; mutexes are not recursive.

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/thread_annotations.h"

namespace velmora {

namespace internal {
// `now` moved forward by `ms` milliseconds, nanoseconds normalised.
struct timespec AddMilliseconds(const struct timespec& now, int64_t ms);
// Ends the process: `call` returned the error number `error_number` (not 0).
[[noreturn]] void PthreadCallFailed(const char* call, int error_number);
}  // namespace internal

class CAPABILITY("mutex") Mutex {
 public:
  // The default attributes, as pthread_mutex_init(&mutex_, nullptr) sets
  // them, without the call: controls and requests make one per call.
  Mutex() : mutex_(PTHREAD_MUTEX_INITIALIZER) {}
  // Inline, as lock and unlock are: per-call objects own one each.
  ~Mutex() {
    const int result = pthread_mutex_destroy(&mutex_);
    if (result != 0) [[unlikely]] {
      internal::PthreadCallFailed("pthread_mutex_destroy(&mutex_)", result);
    }
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // `holder` names storage of the lock holder; it is passed through to the
  // matching unlock and otherwise unused.  Inline: a call's path takes a few
  // dozen uncontended locks, and the wrappers' own calls cost as much as the
  // POSIX calls themselves.
  void lock(void* /*holder*/) ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    const int result = pthread_mutex_lock(&mutex_);
    if (result != 0) [[unlikely]] internal::PthreadCallFailed("pthread_mutex_lock(&mutex_)", result);
  }
  void unlock(void* /*holder*/) RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    const int result = pthread_mutex_unlock(&mutex_);
    if (result != 0) [[unlikely]] {
      internal::PthreadCallFailed("pthread_mutex_unlock(&mutex_)", result);
    }
  }
  // True when the lock was taken, false when it is busy.
  bool try_lock(void* /*holder*/) TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
    const int result = pthread_mutex_trylock(&mutex_);
    if (result == 0) [[likely]] return true;
    if (result != EBUSY) [[unlikely]] internal::PthreadCallFailed("try_lock_result", result);
    return false;
  }
  void lock() ACQUIRE() { lock(nullptr); }
  void unlock() RELEASE() { unlock(nullptr); }
  bool try_lock() TRY_ACQUIRE(true) { return try_lock(nullptr); }
  // Tells the thread-safety check that the caller holds this mutex, where
  // it cannot see that (a lock taken through another object).  No run-time
  // check.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class ConditionVariable;
  pthread_mutex_t mutex_;
};

// Scoped lock of a Mutex, on the stack of the thread that locked.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex) {
    mutex_->lock(nullptr);
  }
  // With try_only, throws MutexNotAcquiredException when the mutex is busy,
  // so a lock that was constructed holds its mutex.
  MutexLock(Mutex* mutex, bool try_only) ACQUIRE(mutex);
  ~MutexLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (!unlocked_) mutex_->unlock(nullptr);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Early release; releasing twice is fatal.
  void unlock() RELEASE();

 private:
  friend class ConditionVariable;
  Mutex* const mutex_;
  bool unlocked_ = false;
};

// A mutex that a function locked and hands, held, to its caller, who puts it
// into a StripeLock (the stripe lookups of ConcurrentHashmap).
struct HeldStripe {
  Mutex* mutex;
  void* holder;
};

// Adopts a mutex that is already locked and unlocks it when destroyed.
class SCOPED_CAPABILITY StripeLock {
 public:
  // `mutex` was locked by the caller.
  StripeLock(Mutex* mutex, void* holder) REQUIRES(mutex) : mutex_(mutex), holder_(holder) {}
  // The stripe was locked by the function that returned it.  To the
  // thread-safety check it is taken here: a lock handed out of a function
  // cannot be told to it.
  explicit StripeLock(HeldStripe stripe) ACQUIRE(stripe.mutex)
      : mutex_(stripe.mutex), holder_(stripe.holder) {}
  StripeLock(StripeLock&& other) noexcept : mutex_(other.mutex_), holder_(other.holder_) {
    other.mutex_ = nullptr;
  }
  // Releases the mutex held and takes over the other's: a step of a
  // hand-over-hand walk, which the check cannot follow.
  StripeLock& operator=(StripeLock&& other) noexcept NO_THREAD_SAFETY_ANALYSIS;
  StripeLock(const StripeLock&) = delete;
  StripeLock& operator=(const StripeLock&) = delete;
  // Inline: a call's submit and the hash maps' lookups release one each.
  ~StripeLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_ != nullptr) mutex_->unlock(holder_);
  }

 private:
  Mutex* mutex_;
  void* holder_;
};

// A condition variable on the monotonic clock.  Waiters re-check their
// condition after every return: wake-ups may be spurious.
class ConditionVariable {
 public:
  static constexpr clockid_t kClockType = CLOCK_MONOTONIC;

  ConditionVariable();
  ~ConditionVariable();
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Both must be called while `mutex_lock` holds its mutex.
  void Wait(MutexLock* mutex_lock);
  // True when woken before the deadline, false when `ms` passed.
  bool WaitForMilliseconds(MutexLock* mutex_lock, int64_t ms);

  void NotifyOne();
  void NotifyAll();

 private:
  pthread_cond_t condvar_;
  pthread_condattr_t condvar_attr_;
};

class CAPABILITY("mutex") ReaderWriterMutex {
 public:
  ReaderWriterMutex();
  ~ReaderWriterMutex();
  ReaderWriterMutex(const ReaderWriterMutex&) = delete;
  ReaderWriterMutex& operator=(const ReaderWriterMutex&) = delete;

  void lock(void* holder = nullptr) ACQUIRE();
  bool try_lock(void* holder = nullptr) TRY_ACQUIRE(true);
  void unlock(void* holder = nullptr) RELEASE();
  void lock_shared(void* holder = nullptr) ACQUIRE_SHARED();
  bool try_lock_shared(void* holder = nullptr) TRY_ACQUIRE_SHARED(true);
  void unlock_shared(void* holder = nullptr) RELEASE_SHARED();

 private:
  pthread_rwlock_t mutex_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(ReaderWriterMutex* rw) ACQUIRE(rw);
  // With try_only, throws when the lock is busy.
  WriterLock(ReaderWriterMutex* rw, bool try_only) ACQUIRE(rw);
  ~WriterLock() RELEASE();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  ReaderWriterMutex* const rw_;
  void* holder_ = nullptr;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(ReaderWriterMutex* rw) ACQUIRE_SHARED(rw);
  // With try_only, throws when the lock is busy.
  ReaderLock(ReaderWriterMutex* rw, bool try_only) ACQUIRE_SHARED(rw);
  ~ReaderLock() RELEASE();
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  ReaderWriterMutex* const rw_;
  void* holder_ = nullptr;
};

}  // namespace velmora
