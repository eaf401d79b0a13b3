#pragma once

// The timer executor of the system: three wheels (seconds, minutes, hours)
// advanced once per second by a runner loop, which hands each due timer as
// a task to a thread pool: prefix + "timer" for ordinary timers (the runner
// itself permanently occupies one of its workers), prefix + "nbtimer" for
// non-blocking ones, or the executor a timer names.
//
// Timers due within the next minute sit in the second slots (a min-heap per
// second), those due within the hour in the minute slots, the others in the
// hour slots; a minute slot is moved down once a minute and an hour slot
// once an hour.  Dispatch has a resolution of one second; the millisecond
// due time is met on the pool worker.
//
// Lock order: wheel mutex, then a slot's mutex, then the running mutex.  A
// timer's own mutex is never held while a wheel lock is taken, except that
// its callback runs with it held.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/timer.h"

namespace velmora {

class ThreadPoolExecutor;

class TimerWheelExecutor : public TimerExecutor {
 public:
  // Creates the pools prefix + "nbtimer" (threads.nbtimer workers) and
  // prefix + "timer" (threads.timer workers); the runner is not started.
  explicit TimerWheelExecutor(const std::string& prefix = "");
  // Stops the runner and drains the pools.
  ~TimerWheelExecutor() override;

  void Start() override;
  void Stop() override;
  void ScheduleWithJitter(std::shared_ptr<RegisteredTimer> timer, int64_t delay_ms) override;
  void ScheduleRandomized(std::shared_ptr<RegisteredTimer> timer, int64_t delay_ms,
                          int64_t jitter_ms) override;
  void Schedule(std::shared_ptr<RegisteredTimer> timer, int64_t call_after_ms) override;
  // The running timers, then the minute slots, then the hour slots (timers
  // due within the minute are not listed).  A lock that stays busy for the
  // listing budget is reported as an entry of its own instead.
  std::vector<std::pair<std::string, int64_t>> GetRegisteredTimers() override;

  // The number of live timer entries in all slots (running timers and
  // stale entries not counted), as the runner left them after its last step.
  size_t CountEntries();
  // The second (steady coarse clock) the wheel is working on.
  int64_t GetCurrentSecond() const { return current_second_.load(); }
  // Makes the runner look at the clock now: for clocks that are moved by
  // hand.
  void WakeRunner();
  // Stops the runner and ends the idle workers of both pools; true when no
  // thread of the wheel is left (Start starts the runner again, and timers
  // that came due meanwhile run then).  A timer running on a pool keeps its
  // worker: the wheel is then started again and false returned.  Workers
  // leaving a task that has done its work are waited for, however long they
  // take.  For a process about to fork.  Not from a timer of this wheel.
  bool EndThreads();

 private:
  // A timer in a slot, with the number of its placement: a timer has at
  // most one live entry (see RegisteredTimer::wheel_entry_), so scheduling
  // it again moves it rather than adding a second run.
  struct Entry {
    uint64_t number;
    std::shared_ptr<RegisteredTimer> timer;
    bool IsLive() const { return timer->wheel_entry_.load() == number; }
  };
  struct ListSlot {
    Mutex mutex;
    std::list<Entry> timers GUARDED_BY(mutex);
  };
  // A heap entry keeps the due time it was placed with, so that the heap
  // stays ordered when the timer is rescheduled meanwhile.
  struct HeapEntry {
    int64_t due_ms;
    Entry entry;
  };
  struct HeapSlot {
    Mutex mutex;
    std::vector<HeapEntry> heap GUARDED_BY(mutex);
  };

  // The runner loop; runs as a task of the blocking pool.
  void Run();
  // Moves the wheel one second on and re-places what it left behind.
  void Advance();
  // Moves the wheel to `second` at once (a clock moved by hand) and
  // re-places every entry: what is due by then goes to that second.
  void Resync(int64_t second);
  // Makes a new live entry for the timer, which makes any other entry of it
  // stale, and places it; true when it is due in the wheel's current second.
  bool Place(const std::shared_ptr<RegisteredTimer>& timer);
  // Puts an entry into the slot its timer's due time says; true when it is
  // due in the wheel's current second.  A stale entry, or one of an
  // unscheduled timer, is dropped.
  bool PlaceEntry(Entry entry);
  void PlaceAll(std::vector<Entry> entries);
  // Takes the earliest scheduled timer of the current second, if any, into
  // the running list.
  std::shared_ptr<RegisteredTimer> TakeCurrent();
  // The task that runs one timer on its executor.
  void RunTimer(const std::weak_ptr<RegisteredTimer>& weak_timer, int64_t dispatch_time_ns);
  // Waits, on the worker, until a timer handed over early in its second is
  // due.  The stop ends the wait (false), so that a stopping wheel's pools,
  // and with them the process's exit, never wait for a timer's millisecond.
  bool WaitUntilDue(const RegisteredTimer& timer);
  void RemoveFromRunning(const RegisteredTimer* timer);
  // Whether a timer task is between its hand-over and the end of its run.
  bool IsRunningTimers();

  Mutex wheel_mutex_;
  ConditionVariable wheel_cv_;
  bool stopping_ GUARDED_BY(wheel_mutex_) = false;
  // Counts the runner's drift occurrences for the log.
  int64_t drift_occurrences_ GUARDED_BY(wheel_mutex_) = 0;
  Mutex start_stop_mutex_;

  ListSlot hours_[24];
  ListSlot minutes_[60];
  HeapSlot seconds_[60];

  Mutex running_mutex_;
  std::list<std::shared_ptr<RegisteredTimer>> running_ GUARDED_BY(running_mutex_);

  // Lets timer tasks that another executor still holds when the wheel is
  // destroyed find it gone, and makes the destructor wait for those that
  // are running.
  struct DispatchGate {
    Mutex mutex;
    bool open GUARDED_BY(mutex) = true;
    ReferenceCount running;
  };
  const std::shared_ptr<DispatchGate> gate_;

  std::atomic<int64_t> current_second_;
  ReferenceCount runners_;
  std::unique_ptr<ThreadPoolExecutor> blocking_pool_;
  std::unique_ptr<ThreadPoolExecutor> non_blocking_pool_;
};

// The built-in wheel (empty prefix), created on first use and not
// installed; GetDefaultTimer installs and starts it.
TimerWheelExecutor* GetBuiltinDefaultTimer();

}  // namespace velmora
