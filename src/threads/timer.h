#pragma once

// Delayed and periodic work.  A RegisteredTimer is a named callback that its
// owner schedules on a TimerExecutor to run once after a delay of less than
// a day, and that usually reschedules itself from inside its callback:
//
//   auto timer = std::make_shared<RegisteredTimer>("Renewal", [this] {
//     Renew();
//     timer_->Reschedule(30'000);  // inside the callback: the timer's lock is held
//   });
//   GetDefaultTimer()->Schedule(timer, 30'000);
//
// The owner keeps one shared reference; the executor holds further ones
// while the timer is scheduled or running.  A timer whose owner dropped it
// is not run any more.
//
// Thread safety: any thread may schedule, reschedule or cancel.  A callback
// never runs on two threads at once.  It runs with its own timer's lock
// held, so inside it only Reschedule (and its jitter forms) may be called on
// that timer, never Schedule, RescheduleLocked or Cancel.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class Executor;

// A timer is due within a day of being scheduled; a longer delay is a
// program fault.  The assertion texts of Schedule and Reschedule are written
// with these names.
inline constexpr int64_t kSecondsInMilliseconds = 1000;
inline constexpr int64_t kSecondsInDay = 24 * 3600;
// The jittered schedules move a delay by up to this much either way.
inline constexpr int64_t kTimerJitterMs = 25;
// A timer handed over this close to its due millisecond, or later, runs at
// once; one handed over earlier in its second waits for the millisecond.
inline constexpr int64_t kTimerDueSlackMs = 10;
// The longest delay a jittered schedule takes whatever its draw.
inline constexpr int64_t kLongestJitteredDelayMs =
    kSecondsInDay * kSecondsInMilliseconds - 1 - kTimerJitterMs;

// A delay taken from a tunable, which the registry's configuration may set
// to any count, brought within what a (jittered) schedule takes: 0 to
// kLongestJitteredDelayMs.  A day or more then waits about a day instead of
// ending the client.
inline int64_t BoundedTimerDelayMs(int64_t delay_ms) {
  return std::clamp<int64_t>(delay_ms, 0, kLongestJitteredDelayMs);
}

class RegisteredTimer {
 public:
  // `name` is a static text: shown in logs, on "/timer" and as task name.
  // Without an executor the timer runs on its wheel's "timer" pool, or on
  // its "nbtimer" pool when `non_blocking` (callbacks that never block).
  RegisteredTimer(const char* name, std::function<void()> callback, Executor* executor,
                  bool non_blocking);
  RegisteredTimer(const char* name, std::function<void()> callback, Executor* executor);
  RegisteredTimer(const char* name, std::function<void()> callback, bool non_blocking);
  RegisteredTimer(const char* name, std::function<void()> callback);
  ~RegisteredTimer();
  RegisteredTimer(const RegisteredTimer&) = delete;
  RegisteredTimer& operator=(const RegisteredTimer&) = delete;

  // Due `call_after_ms` from now (steady coarse clock); less than a day, or
  // fatal.  The caller holds the timer's lock, as inside the callback; the
  // executor places the timer again when the callback has returned.
  void Reschedule(int64_t call_after_ms);
  // Takes the timer's lock and reschedules.
  void RescheduleLocked(int64_t call_after_ms);
  // Reschedule(delay_ms) moved by up to 25 ms either way.
  void RescheduleWithJitter(int64_t delay_ms);
  // Reschedule(delay_ms) moved by up to jitter_ms / 2 either way.
  void RescheduleRandomized(int64_t delay_ms, int64_t jitter_ms);
  // Unschedules the timer; its wheel entry is dropped when met.
  void Cancel();

  // Runs the timer once if it is due; called only by its executor's task,
  // with the steady time (ns) at which the task was handed over.  Handed
  // over less than a second early, it sleeps until its millisecond; one
  // rescheduled to a later time meanwhile is left to run then (its executor
  // places it again).
  void Run(int64_t dispatch_time_ns);

  const char* GetName() const { return name_; }
  // Steady coarse milliseconds at which the timer is due; 0 = unscheduled.
  int64_t GetNextExecutionMs() const { return next_execution_ms_.load(); }
  bool IsUnscheduled() const { return GetNextExecutionMs() == 0; }
  // Scheduled, and due before `t_ms`.
  bool IsScheduledBefore(int64_t t_ms) const {
    const int64_t next = GetNextExecutionMs();
    return next > 0 && next < t_ms;
  }
  Executor* GetExecutor() const { return executor_; }
  bool IsNonBlocking() const { return non_blocking_; }

  // A uniform draw from 0 to `range` inclusive.
  int64_t DrawJitter(int64_t range);

 private:
  friend class TimerWheelExecutor;

  const char* const name_;
  const std::function<void()> callback_;
  Executor* const executor_;
  const bool non_blocking_;
  Mutex random_mutex_;
  std::mt19937 random_ GUARDED_BY(random_mutex_);
  // Held while the timer is (re)scheduled, cancelled or run.
  Mutex mutex_;
  std::atomic<int64_t> next_execution_ms_{0};
  // The number of the timer's one live wheel entry: every placement takes a
  // new number, and an entry whose number is no longer this one is stale,
  // dropped when the wheel meets it.
  std::atomic<uint64_t> wheel_entry_{0};
};

// Runs registered timers.
class TimerExecutor {
 public:
  virtual ~TimerExecutor();
  virtual void Start() = 0;
  // Scheduled timers stay and run after a later Start.
  virtual void Stop() = 0;
  // Schedule after delay_ms moved by up to 25 ms either way.
  virtual void ScheduleWithJitter(std::shared_ptr<RegisteredTimer> timer, int64_t delay_ms) = 0;
  // Schedule after delay_ms moved by up to jitter_ms / 2 either way.
  virtual void ScheduleRandomized(std::shared_ptr<RegisteredTimer> timer, int64_t delay_ms,
                                  int64_t jitter_ms) = 0;
  // Schedules the timer `call_after_ms` from now (less than a day, or
  // fatal).  Waits while the timer's callback runs on another thread.
  virtual void Schedule(std::shared_ptr<RegisteredTimer> timer, int64_t call_after_ms) = 0;
  // Name and due time (0 while running) of the running timers and of those
  // due a minute or more ahead.
  virtual std::vector<std::pair<std::string, int64_t>> GetRegisteredTimers() = 0;
};

// The process-wide default timer executor, which everything that schedules
// without naming an executor uses.  The first call creates, installs and
// starts the built-in wheel when no other default is installed.
TimerExecutor* GetDefaultTimer();
// The installed default, or null; creates nothing.
TimerExecutor* GetInstalledDefaultTimer();
// Starts `executor` (if not null), installs it and stops the one it replaced.
void SetDefaultTimer(TimerExecutor* executor);

// For a process about to fork (a death test of a test binary): stops the
// built-in default timer and ends its threads, when it is the installed
// default and none of its timers runs; then true, and the caller starts it
// again with ResumeDefaultTimerAfterFork, in the parent and in the child.
// Otherwise false, and the timer runs on as before.  Timers that come due
// meanwhile run once it is started again.  From one thread at a time, never
// from a timer.
bool PauseDefaultTimerForFork();
void ResumeDefaultTimerAfterFork();

// Installs a default timer executor for a scope (started, and the replaced
// one stopped) and reinstates the previous one at the end.  Another default
// found at the end is fatal.
class ScopedDefaultTimer {
 public:
  explicit ScopedDefaultTimer(TimerExecutor* timer_executor);
  ~ScopedDefaultTimer();
  ScopedDefaultTimer(const ScopedDefaultTimer&) = delete;
  ScopedDefaultTimer& operator=(const ScopedDefaultTimer&) = delete;

 private:
  TimerExecutor* const timer_executor_;
  TimerExecutor* const previous_;
};

}  // namespace velmora
