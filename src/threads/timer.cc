#include "threads/timer.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "threads/runtime_definitions.h"
#include "threads/timer_wheel.h"
#include "time/clock.h"
#include "util/break_pad.h"
#include "util/logging.h"

namespace velmora {
namespace {

// The callback's target type for the log, without a pointer's '*'.
std::string CallbackTypeName(const std::function<void()>& callback) {
  const char* name = callback.target_type().name();
  if (name[0] == '*') {
    ++name;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && demangled != nullptr ? demangled : name;
  free(demangled);
  return text;
}

uint32_t SeedFrom(const void* address) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

}  // namespace

RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback,
                                 Executor* executor, bool non_blocking)
    : name_(name),
      callback_(std::move(callback)),
      executor_(executor),
      non_blocking_(non_blocking),
      random_(SeedFrom(this)) {
  internal::timer_registered->IncrementBy(1);
}

RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback,
                                 Executor* executor)
    : RegisteredTimer(name, std::move(callback), executor, false) {}

RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback,
                                 bool non_blocking)
    : RegisteredTimer(name, std::move(callback), nullptr, non_blocking) {}

RegisteredTimer::RegisteredTimer(const char* name, std::function<void()> callback)
    : RegisteredTimer(name, std::move(callback), nullptr, false) {}

RegisteredTimer::~RegisteredTimer() { internal::timer_registered->IncrementBy(-1); }

int64_t RegisteredTimer::DrawJitter(int64_t range) {
  if (range <= 0) {
    return 0;
  }
  MutexLock lock(&random_mutex_);
  return std::uniform_int_distribution<int64_t>(0, range)(random_);
}

void RegisteredTimer::Reschedule(int64_t call_after_ms) {
  CHECK(call_after_ms < 24 * 3600 * kSecondsInMilliseconds);
  // "/timer/active" counts scheduled timers: it moves only when the timer
  // turns from unscheduled to scheduled and back, so rescheduling a
  // scheduled timer, or a delay of 0, cannot skew it.
  if (next_execution_ms_.exchange(GetClock()->GetSteadyCoarseTimeMs() + call_after_ms) == 0) {
    internal::timer_active->Increment();
  }
}

void RegisteredTimer::RescheduleLocked(int64_t call_after_ms) {
  MutexLock lock(&mutex_);
  Reschedule(call_after_ms);
}

void RegisteredTimer::RescheduleWithJitter(int64_t delay_ms) {
  Reschedule(delay_ms + DrawJitter(2 * kTimerJitterMs) - kTimerJitterMs);
}

void RegisteredTimer::RescheduleRandomized(int64_t delay_ms, int64_t jitter_ms) {
  Reschedule(delay_ms + DrawJitter(jitter_ms) - jitter_ms / 2);
}

void RegisteredTimer::Cancel() {
  MutexLock lock(&mutex_);
  if (next_execution_ms_.exchange(0) != 0) {
    internal::timer_active->DecrementBy(1);
  }
}

void RegisteredTimer::Run(int64_t dispatch_time_ns) {
  if (IsUnscheduled()) {
    return;
  }
  int64_t start_ns = GetClock()->SteadyNowNs();
  if (start_ns >= dispatch_time_ns) {
    internal::timerwheel_scheduling_delay->AddSample(start_ns - dispatch_time_ns, 1);
  }
  // One reading for the check and the sleep: read again for the sleep, a
  // reschedule in between (its owner's, or the callback's own on another
  // worker) made this worker sleep out the whole new delay, up to a day,
  // and whatever waits for the worker (a pool's shutdown, the process's
  // exit) waited with it.
  const int64_t due_ms = GetNextExecutionMs();
  const int64_t lateness_ms = start_ns / 1'000'000 - due_ms;
  if (lateness_ms <= -1000) {
    // Rescheduled to a later second after it was placed: the wheel places
    // it again for its new time.
    internal::timer_early_reschedule->Increment();
    return;
  }
  if (lateness_ms < -kTimerDueSlackMs) {
    // The wheel dispatches by the second; meet the millisecond here.
    SleepForMilliseconds(-lateness_ms);
    start_ns = GetClock()->SteadyNowNs();
  } else if (lateness_ms > 1000) {
    internal::timer_late_invocation->AddSample(lateness_ms * 1'000'000, 1);
  }

  MutexLock lock(&mutex_);
  if (IsUnscheduled()) {
    return;
  }
  const int64_t next_ms = GetNextExecutionMs();
  if (next_ms != due_ms && next_ms - start_ns / 1'000'000 > kTimerDueSlackMs) {
    // Moved on while this worker waited: it runs at its new time, from the
    // entry its executor places for it.
    internal::timer_early_reschedule->Increment();
    return;
  }
  next_execution_ms_.store(0);
  try {
    callback_();
  } catch (const std::exception& e) {
    LOG(ERROR) << "Caught unhandled exception from timer: " << e.what() << " "
               << CallbackTypeName(callback_);
    HandleUncaughtExceptionsAndMaybeExit(kLogLevel_EMERGENCY);
  } catch (...) {
    LOG(ERROR) << "Caught unknown exception from timer";
    HandleUncaughtExceptionsAndMaybeExit(kLogLevel_EMERGENCY);
  }
  const int64_t end_ns = GetClock()->SteadyNowNs();
  (non_blocking_ ? internal::timer_runtime_nb : internal::timer_runtime)
      ->AddSample(end_ns - start_ns, 1);
  // Counted while the callback ran; a reschedule inside it counted anew.
  internal::timer_active->DecrementBy(1);
}

TimerExecutor::~TimerExecutor() = default;

namespace {

std::atomic<TimerExecutor*> default_timer{nullptr};

}  // namespace

namespace {
// The built-in wheel once it is made, for those that must not make it.
std::atomic<TimerWheelExecutor*> builtin_default_timer{nullptr};
}  // namespace

TimerWheelExecutor* GetBuiltinDefaultTimer() {
  static TimerWheelExecutor wheel;
  builtin_default_timer.store(&wheel);
  return &wheel;
}

bool PauseDefaultTimerForFork() {
  TimerWheelExecutor* builtin = builtin_default_timer.load();
  return builtin != nullptr && GetInstalledDefaultTimer() == builtin && builtin->EndThreads();
}

void ResumeDefaultTimerAfterFork() {
  TimerWheelExecutor* builtin = builtin_default_timer.load();
  CHECK(builtin != nullptr) << "No default timer was paused";
  builtin->Start();
}

TimerExecutor* GetInstalledDefaultTimer() { return default_timer.load(); }

TimerExecutor* GetDefaultTimer() {
  TimerExecutor* installed = default_timer.load();
  if (installed != nullptr) {
    return installed;
  }
  TimerWheelExecutor* builtin = GetBuiltinDefaultTimer();
  TimerExecutor* expected = nullptr;
  if (default_timer.compare_exchange_strong(expected, builtin)) {
    builtin->Start();
    return builtin;
  }
  return expected;
}

void SetDefaultTimer(TimerExecutor* executor) {
  if (executor != nullptr) {
    executor->Start();
  }
  TimerExecutor* replaced = default_timer.exchange(executor);
  if (replaced != nullptr && replaced != executor) {
    replaced->Stop();
  }
}

ScopedDefaultTimer::ScopedDefaultTimer(TimerExecutor* timer_executor)
    : timer_executor_(timer_executor), previous_(GetInstalledDefaultTimer()) {
  SetDefaultTimer(timer_executor_);
}

ScopedDefaultTimer::~ScopedDefaultTimer() {
  CHECK(GetDefaultTimer() == timer_executor_) << "Default timer changed unexpectedly";
  SetDefaultTimer(previous_);
}

}  // namespace velmora
