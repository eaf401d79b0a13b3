#pragma once

// Locking wrappers over the POSIX primitives.  No result of a POSIX call is
// ignored: anything but an expected busy or timed-out answer ends the process
// with a message naming the call, the error number and its text.  None of
// these types is copyable; mutexes are not recursive.

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "base/thread_annotations.h"

namespace velmora {

namespace internal {
// `now` moved forward by `ms` milliseconds, nanoseconds normalised.
struct timespec AddMilliseconds(const struct timespec& now, int64_t ms);
}  // namespace internal

class CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // `holder` names storage of the lock holder; it is passed through to the
  // matching unlock and otherwise unused.
  void lock(void* holder);
  void unlock(void* holder);
  // True when the lock was taken, false when it is busy.
  bool try_lock(void* holder);
  void lock() { lock(nullptr); }
  void unlock() { unlock(nullptr); }
  bool try_lock() { return try_lock(nullptr); }

 private:
  friend class ConditionVariable;
  pthread_mutex_t mutex_;
};

// Scoped lock of a Mutex, on the stack of the thread that locked.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex);
  // With try_only, throws MutexNotAcquiredException when the mutex is busy.
  MutexLock(Mutex* mutex, bool try_only);
  virtual ~MutexLock();
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Early release; releasing twice is fatal.
  void unlock();

 private:
  friend class ConditionVariable;
  Mutex* const mutex_;
  void* holder_[5] = {};
  bool unlocked_ = false;
};

// Adopts a mutex the caller has already locked and unlocks it when destroyed.
class StripeLock {
 public:
  StripeLock(Mutex* mutex, void* holder) : mutex_(mutex), holder_(holder) {}
  StripeLock(StripeLock&& other) noexcept : mutex_(other.mutex_), holder_(other.holder_) {
    other.mutex_ = nullptr;
  }
  StripeLock& operator=(StripeLock&& other) noexcept;
  StripeLock(const StripeLock&) = delete;
  StripeLock& operator=(const StripeLock&) = delete;
  ~StripeLock();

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

  void lock(void* holder = nullptr);
  bool try_lock(void* holder = nullptr);
  void unlock(void* holder = nullptr);
  void lock_shared(void* holder = nullptr);
  bool try_lock_shared(void* holder = nullptr);
  void unlock_shared(void* holder = nullptr);

 private:
  pthread_rwlock_t mutex_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(ReaderWriterMutex* rw);
  WriterLock(ReaderWriterMutex* rw, bool try_only);
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  ReaderWriterMutex* const rw_;
  void* holder_ = nullptr;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(ReaderWriterMutex* rw);
  ReaderLock(ReaderWriterMutex* rw, bool try_only);
  ~ReaderLock();
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  ReaderWriterMutex* const rw_;
  void* holder_ = nullptr;
};

}  // namespace velmora
