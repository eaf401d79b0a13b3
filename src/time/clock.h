#pragma once

// All time is read through one process-wide Clock: monotonic (steady) time
// for time-outs, deadlines, latencies and ages; wall-clock (system) time for
// time stamps shown to people or sent to servers.  Each has a precise and a
// coarse (cheaper, millisecond-grained) variant; all values in nanoseconds.
// Tests replace the clock with a FakeClock whose time moves only by hand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>

#include "base/types.h"

namespace velmora {

class Clock {
 public:
  Clock();
  virtual ~Clock();

  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // CLOCK_MONOTONIC_COARSE when coarse clocks are usable, else CLOCK_MONOTONIC.
  virtual int64_t SteadyCoarseNowNs();
  virtual int64_t SteadyNowNs();
  // CLOCK_REALTIME_COARSE when coarse clocks are usable, else CLOCK_REALTIME.
  virtual int64_t SystemCoarseNowNs();
  virtual int64_t SystemNowNs();
  // CLOCK_MONOTONIC_COARSE whatever its resolution (the kernel's tick, which
  // may be several milliseconds): for activity stamps on hot paths, where
  // the precise clock would cost several times the work it stamps.
  virtual int64_t SteadyTickNs();

  // Whether the coarse variants read the coarse clocks (their resolution is
  // 1 ms or finer); decided once at construction.
  bool UsesCoarseClocks() const { return uses_coarse_clocks_; }

  int64_t GetSystemTimeNs() { return SystemNowNs(); }
  int64_t GetSystemCoarseTimeMs() { return SystemCoarseNowNs() / 1'000'000; }
  int64_t GetSystemCoarseTimeS() { return SystemCoarseNowNs() / 1'000'000'000; }
  int64_t GetSteadyTimeNs() { return SteadyNowNs(); }
  int64_t GetSteadyCoarseTimeMs() { return SteadyCoarseNowNs() / 1'000'000; }
  int64_t GetSteadyCoarseTimeS() { return SteadyCoarseNowNs() / 1'000'000'000; }
  int64_t GetSteadyTickMs() { return SteadyTickNs() / 1'000'000; }

  // A chrono clock over the global clock's steady coarse time, for
  // components that keep typed time points.
  struct steady_coarse_clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<steady_coarse_clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
  };

 private:
  const bool uses_coarse_clocks_;
};

// A clock whose time is set by hand (milliseconds).  Steady and system time
// are the same number.  It owns the clock it replaced.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Clock* previous);
  ~FakeClock() override;

  int64_t SteadyCoarseNowNs() override;
  int64_t SteadyNowNs() override;
  int64_t SystemCoarseNowNs() override;
  int64_t SystemNowNs() override;
  int64_t SteadyTickNs() override;

  void SetNowMs(int64_t ms) { now_ms_.exchange(ms); }
  int64_t NowMs() const { return now_ms_.load(); }

  // Restores the clock the installed FakeClock replaced; the FakeClock
  // stays readable until exit.  Fatal when the global clock is not a
  // FakeClock.
  static void Shutdown();

 private:
  friend void InstallFakeClock();
  Clock* previous_;
  std::atomic<int64_t> now_ms_{0};
};

namespace clock_internal {
// The global clock, null until its first use makes it (InitialClock).
extern constinit std::atomic<Clock*> global_clock;
Clock* InitialClock();
}  // namespace clock_internal

// The global clock.  It may be replaced (ResetClock, InstallFakeClock,
// FakeClock::Shutdown) while other threads read it: a replaced clock stays
// readable until the process exits.  Inline: a call reads it a dozen times.
inline Clock* GetClock() {
  Clock* const clock = clock_internal::global_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock : clock_internal::InitialClock();
}
void ResetClock();
// Whether CLOCK_REALTIME_COARSE has a resolution of 1 ms or finer.
bool CoarseClocksUsable();

// Wraps the global clock in a FakeClock at time 0.  Installations nest.
void InstallFakeClock();
// Set the installed FakeClock's time; fatal when the clock is not fake.
void SetFakeTimeSeconds(int64_t s);
void SetFakeTimeMs(int64_t ms);

steady_ns_t GetSteadyNs();
int64_t GetElapsedNs(steady_ns_t start);
int64_t GetElapsedMs(steady_ns_t start);
steady_ns_t GetSteadyDeadlineNs(int64_t delta_ns);
// Wall-clock equivalents of a steady time (the steady clock is read first).
int64_t SteadyNsToSystemNs(int64_t t);
int64_t SteadyCoarseNsToSystemCoarseNs(int64_t t);
int64_t SteadyNsToSystemCoarseNs(int64_t t);

// Sleep that long, resuming after signals; values <= 0 return at once.
void SleepForSeconds(int64_t s);
void SleepForMilliseconds(int64_t ms);
void SleepForMicroseconds(int64_t us);

// Durations print as the count followed by the unit: "5s", "20ms", "7us", "3ns".
std::ostream& operator<<(std::ostream& out, std::chrono::seconds d);
std::ostream& operator<<(std::ostream& out, std::chrono::milliseconds d);
std::ostream& operator<<(std::ostream& out, std::chrono::microseconds d);
std::ostream& operator<<(std::ostream& out, std::chrono::nanoseconds d);

}  // namespace velmora
