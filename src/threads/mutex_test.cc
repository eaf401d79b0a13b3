/*
 * Plays a holder of a lock against other threads and checks who gets in, who is refused and who
 * waits. Most tests take the lock first, then start a helper thread that tries it or blocks on it.
 * The helpers capture the test's locals by reference, so each is joined before those locals go
 * away. A helper that needs the lock to finish is joined only after the test's own hold has ended,
 * since joining earlier would hang.
 */
#include "threads/mutex.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/wait_until.h"

namespace velmora {
namespace {

TEST(MutexTest, TryLockReportsBusyWithoutFailing) {
  Mutex mutex;
  mutex.lock();
  // Joined before the unlock, so the attempt surely runs while the mutex is held.
  std::thread other([&] { EXPECT_FALSE(mutex.try_lock()); });
  other.join();
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(MutexLockTest, TryOnlyThrowsWhenHeldElsewhere) {
  Mutex mutex;
  MutexLock held(&mutex);
  std::thread other([&] {
    // The exception has to be caught inside the thread: one that leaves a thread function ends the
    // process.
    try {
      MutexLock attempt(&mutex, /*try_only=*/true);
      ADD_FAILURE() << "acquired a held mutex";
    } catch (const MutexNotAcquiredException& e) {
      EXPECT_STREQ(e.what(), "Could not acquire lock");
    }
  });
  other.join();
}

TEST(MutexLockTest, BlockingFormWaitsForTheHolder) {
  Mutex mutex;
  std::atomic<bool> acquired{false};
  // Kept on the heap so that reset() can release the mutex at a chosen point, before the join that
  // needs it released.
  auto held = std::make_unique<MutexLock>(&mutex);
  std::thread other([&] {
    MutexLock lock(&mutex, /*try_only=*/false);
    acquired = true;
  });
  // Gives the other thread time to reach the lock. If it is slower than that, the next check still
  // passes, so a loaded machine causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(acquired);
  held.reset();
  other.join();
  EXPECT_TRUE(acquired);
}

TEST(MutexLockTest, EarlyReleaseIsNotRepeatedByTheDestructor) {
  Mutex mutex;
  {
    MutexLock lock(&mutex);
    // The destructor still runs at the closing brace and must leave the mutex alone.
    lock.unlock();
    // Held by nobody now: another scope can take it.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
  }
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(MutexLockDeathTest, SecondEarlyReleaseIsFatal) {
  EXPECT_DEATH(
      {
        Mutex mutex;
        MutexLock lock(&mutex);
        lock.unlock();
        lock.unlock();
      },
      "Assertion has failed !unlocked_: ");
}

TEST(StripeLockTest, AdoptsAndReleases) {
  Mutex mutex;
  mutex.lock();
  {
    // Takes over the hold from the lock() call above. After the move both objects are destroyed,
    // yet only one unlock may happen.
    StripeLock adopted(&mutex, nullptr);
    StripeLock moved(std::move(adopted));
  }
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(ConditionVariableTest, DeadlineArithmetic) {
  const struct timespec now = {5, 800'000'000};
  // 1500 ms is 1 s and 500,000,000 ns. The nanoseconds add up to 1,300,000,000, so one second
  // carries over: 5 + 1 + 1 = 7 s, with 300,000,000 ns left.
  const struct timespec until = internal::AddMilliseconds(now, 1500);
  EXPECT_EQ(until.tv_sec, 7);
  EXPECT_EQ(until.tv_nsec, 300'000'000);
  const struct timespec same = internal::AddMilliseconds(now, 0);
  EXPECT_EQ(same.tv_sec, 5);
  EXPECT_EQ(same.tv_nsec, 800'000'000);
  // 7,200,000 ms is exactly 7200 s, so the largest valid nanosecond value stays put without a
  // carry.
  const struct timespec hours = internal::AddMilliseconds({0, 999'999'999}, 7'200'000);
  EXPECT_EQ(hours.tv_sec, 7200);
  EXPECT_EQ(hours.tv_nsec, 999'999'999);
}

TEST(ConditionVariableTest, TimedWaitWithoutNotificationTimesOut) {
  Mutex mutex;
  ConditionVariable cv;
  MutexLock lock(&mutex);
  // Zero and negative limits must come back as a timeout rather than wait without end.
  EXPECT_FALSE(cv.WaitForMilliseconds(&lock, 0));
  EXPECT_FALSE(cv.WaitForMilliseconds(&lock, 10));
  EXPECT_FALSE(cv.WaitForMilliseconds(&lock, -5));
}

TEST(ConditionVariableTest, NotificationWakesTheWaiter) {
  Mutex mutex;
  ConditionVariable cv;
  bool ready = false;
  std::thread notifier([&] {
    MutexLock lock(&mutex);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock lock(&mutex);
    // A notification is not remembered. If the notifier ran first, the flag is already set and
    // waiting would hang; the loop also covers wakeups without cause.
    while (!ready) {
      cv.Wait(&lock);
    }
  }
  notifier.join();
  EXPECT_TRUE(ready);

  bool second = false;
  std::thread notifier2([&] {
    MutexLock lock(&mutex);
    second = true;
    cv.NotifyOne();
  });
  {
    MutexLock lock(&mutex);
    while (!second) {
      // A wait that times out just as the flag gets set also passes; the long limit only keeps a
      // lost wakeup from hanging the test.
      EXPECT_TRUE(cv.WaitForMilliseconds(&lock, 60'000) || second);
    }
  }
  notifier2.join();
}

TEST(ReaderWriterMutexTest, SharedAndExclusive) {
  ReaderWriterMutex rw;
  {
    ReaderLock reader(&rw);
    std::thread other([&] {
      EXPECT_TRUE(rw.try_lock_shared());
      rw.unlock_shared();
      EXPECT_FALSE(rw.try_lock());
      EXPECT_THROW(WriterLock(&rw, true), MutexNotAcquiredException);
    });
    other.join();
  }
  {
    WriterLock writer(&rw);
    std::thread other([&] {
      EXPECT_FALSE(rw.try_lock_shared());
      EXPECT_THROW(ReaderLock(&rw, true), MutexNotAcquiredException);
    });
    other.join();
  }
  // Both holds are gone by now; a leftover one would make this throw and fail the test.
  WriterLock again(&rw, /*try_only=*/true);
}

// Readers are preferred: a thread that holds the mutex shared gets it shared
// again while a writer waits.  Code that re-enters a shared hold (a callback
// that takes the lock its caller holds) relies on it; with writers preferred
// the thread and the writer would wait for each other for good.
TEST(ReaderWriterMutexTest, AReaderTakesItAgainWhileAWriterWaits) {
  ReaderWriterMutex rw;
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> written{false};
  // Declared outside the block because it can be joined only after the reader's hold has ended.
  std::thread writer;
  {
    ReaderLock reader(&rw);
    writer = std::thread([&] {
      writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
      WriterLock lock(&rw);
      written = true;
    });
    // The writer sleeps in the kernel: it waits for the lock.
    EXPECT_TRUE(WaitUntil([&] {
      // 0 means the writer has not stored its thread id yet.
      if (writer_tid.load() == 0) return false;
      std::ifstream stat("/proc/self/task/" + std::to_string(writer_tid.load()) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the name, which ends with the last ')'.
      const size_t name_end = line.rfind(')');
      // Matches a line such as "12 (name) S 1"; a running thread shows R and is polled again. The
      // npos test comes first because compare throws for a position past the end, as with an empty
      // line.
      return name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0;
    }));
    // Try-only, so a lock that refuses the second shared hold throws here instead of hanging.
    ReaderLock again(&rw, /*try_only=*/true);
    EXPECT_FALSE(written.load());
  }
  writer.join();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace velmora
