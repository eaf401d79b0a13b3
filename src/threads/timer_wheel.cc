#include "threads/timer_wheel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <utility>

#include "threads/runtime_definitions.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer_status_page.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

constexpr int64_t kSecondsInMinute = 60;
constexpr int64_t kSecondsInHour = 3600;

// Heap order: the earliest due time on top.
template <typename Entry>
bool TimerDueLater(const Entry& a, const Entry& b) {
  return a.due_ms > b.due_ms;
}

// Tries a busy lock for the listing budget, sleeping in between, so that the
// status page never hangs on a stuck wheel.  True when it holds the lock.
bool TryLockForListing(Mutex* mutex) TRY_ACQUIRE(true, mutex) {
  const int64_t start_ms = GetClock()->GetSteadyCoarseTimeMs();
  while (!mutex->try_lock()) {
    if (GetClock()->GetSteadyCoarseTimeMs() - start_ms >= internal::timer_listing_lock_budget_ms) {
      return false;
    }
    SleepForMicroseconds(500);
  }
  return true;
}

}  // namespace

TimerWheelExecutor::TimerWheelExecutor(const std::string& prefix)
    : gate_(std::make_shared<DispatchGate>()), current_second_(GetClock()->GetSteadyCoarseTimeS()) {
  // Workers start as timers come due and then stay, so that a wheel that
  // is stopped can end every thread of its own (EndThreads).
  const ThreadPoolExecutor::OnDemandWorkers kept{};
  non_blocking_pool_ = std::make_unique<ThreadPoolExecutor>(
      prefix + "nbtimer", PoolThreadCount(internal::threads_nbtimer), kept);
  // The runner occupies one worker of the blocking pool for good; timers
  // need at least one more.
  blocking_pool_ = std::make_unique<ThreadPoolExecutor>(
      prefix + "timer", PoolThreadCount(internal::threads_timer, 2), kept);
  GetTimerStatusPage();
}

TimerWheelExecutor::~TimerWheelExecutor() {
  Stop();
  non_blocking_pool_.reset();
  blocking_pool_.reset();
  // Timers that name an executor of their own may still be queued there.
  {
    MutexLock lock(&gate_->mutex);
    gate_->open = false;
  }
  gate_->running.WaitForNoReferences();
  // The entries left go with the wheel.
  for (ListSlot& slot : hours_) {
    MutexLock lock(&slot.mutex);
    internal::timerwheel_timers_3600_plus->DecrementBy(static_cast<int64_t>(slot.timers.size()));
  }
  for (ListSlot& slot : minutes_) {
    MutexLock lock(&slot.mutex);
    internal::timerwheel_timers_60_to_3599->DecrementBy(static_cast<int64_t>(slot.timers.size()));
  }
  for (HeapSlot& slot : seconds_) {
    MutexLock lock(&slot.mutex);
    internal::timerwheel_timers_0_to_59->DecrementBy(static_cast<int64_t>(slot.heap.size()));
  }
}

void TimerWheelExecutor::Start() {
  MutexLock start_stop(&start_stop_mutex_);
  MutexLock lock(&wheel_mutex_);
  stopping_ = false;
  if (runners_.GetReferences() <= 0) {
    runners_.Increase();
    blocking_pool_->Add("TimerWheelExecutor", [this] { Run(); });
  }
}

void TimerWheelExecutor::Stop() {
  MutexLock start_stop(&start_stop_mutex_);
  {
    MutexLock lock(&wheel_mutex_);
    stopping_ = true;
    wheel_cv_.NotifyAll();
  }
  runners_.WaitForNoReferences();
}

bool TimerWheelExecutor::EndThreads() {
  Stop();
  // With the runner stopped nothing is handed to the pools any more.  A
  // worker still busy is either running a timer, which keeps its worker
  // (waited for 100 ms), or on its way out of a task whose work is done:
  // the runner's own, or a timer's after it left the running list.  Those
  // leave at once, but a loaded machine may not let them for longer than
  // that; so while no timer runs, the pools are asked again.  Both pools,
  // whatever the first answers.
  constexpr std::chrono::milliseconds kBusyWait{100};
  for (;;) {
    const bool blocking_ended = blocking_pool_->EndIdleWorkers(kBusyWait);
    const bool non_blocking_ended = non_blocking_pool_->EndIdleWorkers(kBusyWait);
    if (blocking_ended && non_blocking_ended) {
      return true;
    }
    if (IsRunningTimers()) {
      break;
    }
  }
  Start();
  return false;
}

bool TimerWheelExecutor::IsRunningTimers() {
  {
    MutexLock lock(&running_mutex_);
    if (!running_.empty()) {
      return true;
    }
  }
  // A timer handed over twice runs its second time after the first has
  // left the running list for both.
  return gate_->running.HasReferences();
}

void TimerWheelExecutor::WakeRunner() {
  MutexLock lock(&wheel_mutex_);
  wheel_cv_.NotifyAll();
}

void TimerWheelExecutor::ScheduleWithJitter(std::shared_ptr<RegisteredTimer> timer,
                                            int64_t delay_ms) {
  ScheduleRandomized(std::move(timer), delay_ms, 2 * kTimerJitterMs);
}

void TimerWheelExecutor::ScheduleRandomized(std::shared_ptr<RegisteredTimer> timer,
                                            int64_t delay_ms, int64_t jitter_ms) {
  const int64_t delay = delay_ms + timer->DrawJitter(jitter_ms) - jitter_ms / 2;
  Schedule(std::move(timer), delay);
}

void TimerWheelExecutor::Schedule(std::shared_ptr<RegisteredTimer> timer, int64_t call_after_ms) {
  CHECK(call_after_ms < kSecondsInDay * kSecondsInMilliseconds);
  TraceSpan span("TimerExecutor::Schedule::begin", "TimerExecutor::Schedule::end");
  {
    MutexLock timer_lock(&timer->mutex_);
    timer->Reschedule(call_after_ms);
  }
  if (Place(timer)) {
    WakeRunner();
  }
}

bool TimerWheelExecutor::Place(const std::shared_ptr<RegisteredTimer>& timer) {
  if (timer->IsUnscheduled()) {
    return false;
  }
  const uint64_t number = timer->wheel_entry_.fetch_add(1) + 1;
  return PlaceEntry(Entry{number, timer});
}

bool TimerWheelExecutor::PlaceEntry(Entry entry) {
  for (;;) {
    const int64_t due_ms = entry.timer->GetNextExecutionMs();
    if (due_ms == 0 || !entry.IsLive()) {
      return false;
    }
    const int64_t current = current_second_.load();
    const int64_t due_s = due_ms / kSecondsInMilliseconds;
    const int64_t diff = due_s - current;
    if (diff >= kSecondsInHour) {
      ListSlot& slot = hours_[(due_ms / (kSecondsInHour * kSecondsInMilliseconds)) % 24];
      MutexLock lock(&slot.mutex);
      if (current_second_.load() != current) {
        continue;
      }
      slot.timers.push_back(std::move(entry));
      internal::timerwheel_timers_3600_plus->IncrementBy(1);
      return false;
    }
    if (diff >= kSecondsInMinute) {
      ListSlot& slot = minutes_[(due_ms / (kSecondsInMinute * kSecondsInMilliseconds)) % 60];
      MutexLock lock(&slot.mutex);
      if (current_second_.load() != current) {
        continue;
      }
      slot.timers.push_back(std::move(entry));
      internal::timerwheel_timers_60_to_3599->IncrementBy(1);
      return false;
    }
    int64_t target_s = due_s;
    if (diff < 0) {
      LOG(WARNING) << "Timer " << entry.timer->GetName() << " already overdue. Scheduling now";
      target_s = current;
    }
    HeapSlot& slot = seconds_[target_s % 60];
    MutexLock lock(&slot.mutex);
    if (current_second_.load() != current) {
      continue;
    }
    slot.heap.push_back(HeapEntry{due_ms, std::move(entry)});
    std::push_heap(slot.heap.begin(), slot.heap.end(), TimerDueLater<HeapEntry>);
    internal::timerwheel_timers_0_to_59->IncrementBy(1);
    return diff <= 0;
  }
}

void TimerWheelExecutor::PlaceAll(std::vector<Entry> entries) {
  for (Entry& entry : entries) {
    // Stale entries and cancelled timers are dropped here.
    PlaceEntry(std::move(entry));
  }
}

std::shared_ptr<RegisteredTimer> TimerWheelExecutor::TakeCurrent() {
  HeapSlot& slot = seconds_[current_second_.load() % 60];
  MutexLock lock(&slot.mutex);
  while (!slot.heap.empty()) {
    std::pop_heap(slot.heap.begin(), slot.heap.end(), TimerDueLater<HeapEntry>);
    Entry entry = std::move(slot.heap.back().entry);
    slot.heap.pop_back();
    internal::timerwheel_timers_0_to_59->DecrementBy(1);
    if (entry.IsLive() && !entry.timer->IsUnscheduled()) {
      MutexLock running_lock(&running_mutex_);
      running_.push_back(entry.timer);
      return std::move(entry.timer);
    }
  }
  return nullptr;
}

void TimerWheelExecutor::Advance() {
  const int64_t old = current_second_.fetch_add(1);
  std::vector<HeapEntry> left;
  {
    HeapSlot& slot = seconds_[old % 60];
    MutexLock lock(&slot.mutex);
    left.swap(slot.heap);
  }
  internal::timerwheel_timers_0_to_59->DecrementBy(static_cast<int64_t>(left.size()));
  std::sort(left.begin(), left.end(),
            [](const HeapEntry& a, const HeapEntry& b) { return a.due_ms < b.due_ms; });
  std::vector<Entry> entries;
  entries.reserve(left.size());
  for (HeapEntry& entry : left) {
    entries.push_back(std::move(entry.entry));
  }
  PlaceAll(std::move(entries));

  const int64_t now = old + 1;
  if (now % kSecondsInMinute != 0) {
    return;
  }
  const int64_t minute = (now / kSecondsInMinute) % 60;
  std::list<Entry> cascaded;
  {
    MutexLock lock(&minutes_[minute].mutex);
    cascaded.swap(minutes_[minute].timers);
  }
  internal::timerwheel_timers_60_to_3599->DecrementBy(static_cast<int64_t>(cascaded.size()));
  PlaceAll({std::make_move_iterator(cascaded.begin()), std::make_move_iterator(cascaded.end())});
  if (minute != 0) {
    return;
  }
  cascaded.clear();
  const int64_t hour = (now / kSecondsInHour) % 24;
  {
    MutexLock lock(&hours_[hour].mutex);
    cascaded.swap(hours_[hour].timers);
  }
  internal::timerwheel_timers_3600_plus->DecrementBy(static_cast<int64_t>(cascaded.size()));
  PlaceAll({std::make_move_iterator(cascaded.begin()), std::make_move_iterator(cascaded.end())});
}

void TimerWheelExecutor::Resync(int64_t second) {
  // Only the runner moves the wheel, with the wheel mutex held.  The second
  // first: a placement that read the old one finds it changed under its
  // slot's lock and places again; one that got in before is taken out with
  // the rest below.
  current_second_.store(second);
  std::vector<HeapEntry> entries;
  for (HeapSlot& slot : seconds_) {
    std::vector<HeapEntry> heap;
    {
      MutexLock lock(&slot.mutex);
      heap.swap(slot.heap);
    }
    internal::timerwheel_timers_0_to_59->DecrementBy(static_cast<int64_t>(heap.size()));
    std::move(heap.begin(), heap.end(), std::back_inserter(entries));
  }
  auto take = [&entries](ListSlot& slot) {
    std::list<Entry> timers;
    {
      MutexLock lock(&slot.mutex);
      timers.swap(slot.timers);
    }
    const int64_t taken = static_cast<int64_t>(timers.size());
    for (Entry& entry : timers) {
      entries.push_back(HeapEntry{0, std::move(entry)});
    }
    return taken;
  };
  int64_t minutes = 0;
  for (ListSlot& slot : minutes_) {
    minutes += take(slot);
  }
  internal::timerwheel_timers_60_to_3599->DecrementBy(minutes);
  int64_t hours = 0;
  for (ListSlot& slot : hours_) {
    hours += take(slot);
  }
  internal::timerwheel_timers_3600_plus->DecrementBy(hours);
  // What is due by the clock goes to the current second, earliest first,
  // as a wheel catching up second by second would have dispatched it (and
  // without a warning for each); the rest where its time says.  Stale
  // entries and cancelled timers are dropped.
  HeapSlot& current = seconds_[second % 60];
  for (HeapEntry& entry : entries) {
    const int64_t due_ms = entry.entry.timer->GetNextExecutionMs();
    if (due_ms == 0 || !entry.entry.IsLive()) {
      continue;
    }
    if (due_ms / kSecondsInMilliseconds >= second) {
      PlaceEntry(std::move(entry.entry));
      continue;
    }
    MutexLock lock(&current.mutex);
    current.heap.push_back(HeapEntry{due_ms, std::move(entry.entry)});
    std::push_heap(current.heap.begin(), current.heap.end(), TimerDueLater<HeapEntry>);
    internal::timerwheel_timers_0_to_59->IncrementBy(1);
  }
}

void TimerWheelExecutor::Run() {
  for (;;) {
    MutexLock lock(&wheel_mutex_);
    if (stopping_) {
      lock.unlock();
      runners_.Decrease();
      return;
    }
    std::shared_ptr<RegisteredTimer> timer = TakeCurrent();
    if (timer != nullptr) {
      Executor* executor = timer->GetExecutor();
      if (executor == nullptr) {
        executor = timer->IsNonBlocking() ? non_blocking_pool_.get() : blocking_pool_.get();
      }
      const int64_t dispatch_time_ns = GetClock()->SteadyNowNs();
      // The task holds the timer weakly: the running list keeps it alive,
      // and the owner's references can be told from the wheel's own.  The
      // runner lets go of its own before the task can start.
      std::weak_ptr<RegisteredTimer> weak_timer = timer;
      const char* name = timer->GetName();
      const RegisteredTimer* const running = timer.get();
      timer.reset();
      const bool taken = executor->TryAdd(name, [this, gate = gate_, weak_timer, dispatch_time_ns] {
        {
          MutexLock gate_lock(&gate->mutex);
          if (!gate->open) {
            return;
          }
          gate->running.Increase();
        }
        RunTimer(weak_timer, dispatch_time_ns);
        gate->running.Decrease();
      });
      if (!taken) {
        // The executor the timer names is shutting down (a timer still due
        // at process exit): the timer is dropped instead of run.
        LOG(WARNING) << "Timer " << name << " dropped: its executor is shutting down";
        RemoveFromRunning(running);
      }
      continue;
    }

    const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
    const int64_t drift = current_second_.load() - now_ms / kSecondsInMilliseconds;
    internal::timerwheel_drift_s->Set(std::abs(drift));
    if (std::abs(drift) > 1) {
      if (drift_occurrences_++ % 100 == 0) {
        LOG(WARNING) << "Drift of timer wheel is " << drift << " s";
      }
    }
    if (drift > 0 || drift < -kSecondsInMinute) {
      // A clock moved by hand: only one set back (a fake clock installed or
      // removed) puts the wheel ahead of it, and only one moved on by hand
      // a minute or more behind.  Left ahead, the wheel would take every
      // timer placed meanwhile for overdue, and one not due yet by the clock
      // would come straight back from its dispatch to be placed again:
      // every periodic timer of the process ran back to back until the
      // clock caught up, which may be days.  Far behind, catching up one
      // second per round would spin for as long.
      Resync(now_ms / kSecondsInMilliseconds);
      continue;
    }
    if (drift < 0) {
      // The wheel lags behind the clock: catch up one second per round.
      Advance();
      continue;
    }
    // Until the clock reaches the next second.  The clock is read again
    // before advancing: a wake-up or a clock moved by hand is no reason to.
    wheel_cv_.WaitForMilliseconds(&lock, kSecondsInMilliseconds - now_ms % 1000);
  }
}

void TimerWheelExecutor::RemoveFromRunning(const RegisteredTimer* timer) {
  MutexLock lock(&running_mutex_);
  running_.remove_if(
      [timer](const std::shared_ptr<RegisteredTimer>& entry) { return entry.get() == timer; });
}

void TimerWheelExecutor::RunTimer(const std::weak_ptr<RegisteredTimer>& weak_timer,
                                  int64_t dispatch_time_ns) {
  std::shared_ptr<RegisteredTimer> timer = weak_timer.lock();
  if (timer == nullptr) {
    return;
  }
  // This reference and the running list's; anything more is an owner (or
  // a second wheel entry of the same timer).
  const long references = timer.use_count();
  if (!timer->IsUnscheduled() && references <= 2) {
    LOG(ERROR) << "Timer " << timer->GetName()
               << " is about to execute but the original owner seems to have dropped it. "
               << "Not executing it. References: " << references;
    timer->Cancel();
    RemoveFromRunning(timer.get());
    return;
  }
  internal::timerwheel_timers_in_flight->Increment();
  if (WaitUntilDue(*timer)) {
    timer->Run(dispatch_time_ns);
  }
  // Run or not, a timer still scheduled is placed for its time: one that
  // the stop kept from its millisecond runs after a later Start.
  RemoveFromRunning(timer.get());
  if (Place(timer)) {
    WakeRunner();
  }
  internal::timerwheel_timers_in_flight->DecrementBy(1);
}

bool TimerWheelExecutor::WaitUntilDue(const RegisteredTimer& timer) {
  MutexLock lock(&wheel_mutex_);
  for (;;) {
    if (stopping_) {
      return false;
    }
    // Read again after every wake-up: a reschedule meanwhile, or a clock
    // moved by hand, is seen (WakeRunner wakes these waits too).
    const int64_t due_ms = timer.GetNextExecutionMs();
    const int64_t left_ms = due_ms - GetClock()->SteadyNowNs() / 1'000'000;
    if (due_ms == 0 || left_ms <= kTimerDueSlackMs || left_ms >= kSecondsInMilliseconds) {
      // Due, cancelled, or moved a second or more on: Run tells which.
      return true;
    }
    wheel_cv_.WaitForMilliseconds(&lock, left_ms);
  }
}

std::vector<std::pair<std::string, int64_t>> TimerWheelExecutor::GetRegisteredTimers() {
  std::vector<std::pair<std::string, int64_t>> timers;
  if (TryLockForListing(&running_mutex_)) {
    for (const std::shared_ptr<RegisteredTimer>& timer : running_) {
      timers.emplace_back(timer->GetName(), 0);
    }
    running_mutex_.unlock();
  } else {
    timers.emplace_back("Cannot acquire lock for running timers", 0);
  }
  auto list_slot = [&](ListSlot& slot) {
    if (!TryLockForListing(&slot.mutex)) {
      timers.emplace_back("Cannot acquire lock for timer wheel", 0);
      return;
    }
    for (const Entry& entry : slot.timers) {
      if (entry.IsLive()) {
        timers.emplace_back(entry.timer->GetName(), entry.timer->GetNextExecutionMs());
      }
    }
    slot.mutex.unlock();
  };
  for (ListSlot& slot : minutes_) {
    list_slot(slot);
  }
  for (ListSlot& slot : hours_) {
    list_slot(slot);
  }
  return timers;
}

size_t TimerWheelExecutor::CountEntries() {
  // Between the runner's steps: a step (advancing a second, a resync) moves
  // entries out of their slots and places them again with the wheel mutex
  // held, and the new second is visible before they are back.
  MutexLock wheel_lock(&wheel_mutex_);
  size_t entries = 0;
  for (ListSlot& slot : hours_) {
    MutexLock lock(&slot.mutex);
    entries += std::count_if(slot.timers.begin(), slot.timers.end(),
                             [](const Entry& entry) { return entry.IsLive(); });
  }
  for (ListSlot& slot : minutes_) {
    MutexLock lock(&slot.mutex);
    entries += std::count_if(slot.timers.begin(), slot.timers.end(),
                             [](const Entry& entry) { return entry.IsLive(); });
  }
  for (HeapSlot& slot : seconds_) {
    MutexLock lock(&slot.mutex);
    entries += std::count_if(slot.heap.begin(), slot.heap.end(),
                             [](const HeapEntry& entry) { return entry.entry.IsLive(); });
  }
  return entries;
}

}  // namespace velmora
