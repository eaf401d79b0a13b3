/*
 * Readings come from the kernel through virtual methods of one Clock object, held in an atomic
 * global slot that is filled on first use. InstallFakeClock, FakeClock::Shutdown and ResetClock
 * swap the object in that slot. A clock that leaves it is either owned by the fake wrapped around
 * it or put on the retired list, so a thread still using the old pointer stays valid. Elapsed
 * times, deadlines and conversions go through the global clock and follow a fake one, while the
 * sleep functions wait in real time.
 */
#include "time/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "util/logging.h"

namespace velmora {
namespace {

int64_t ReadClock(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns give
  // 2'000'000'005.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Created on first use, so static objects of other units may read the clock
// before this unit is initialised.  Never deleted: threads that are not
// joined before exit (pool workers, timer threads) read it to the end.
std::atomic<Clock*>& GlobalClockSlot() {
  // Fills the slot first, so a caller's first load or exchange finds a clock rather than null.
  clock_internal::InitialClock();
  return clock_internal::global_clock;
}

// Clocks taken out of the slot.  Another thread (a timer runner, a pool
// worker) may still be inside one, so they are never deleted either; they
// stay reachable from here.
std::mutex retired_mutex;
std::vector<Clock*>& RetiredClocks() {
  // Held by pointer so that no destructor empties the list at exit while threads still run.
  static auto* retired = new std::vector<Clock*>();
  return *retired;
}

void Retire(Clock* clock) {
  std::lock_guard<std::mutex> lock(retired_mutex);
  RetiredClocks().push_back(clock);
}

// The global clock exists before main.
[[maybe_unused]] Clock* const global_clock_init = GlobalClockSlot().load();

void Sleep(time_t seconds, long nanoseconds) {
  struct timespec interval = {seconds, nanoseconds};
  // On a signal nanosleep writes the unslept remainder into its second argument; passing the same
  // struct makes the next round wait only for that. Other errors end the sleep.
  while (nanosleep(&interval, &interval) != 0 && errno == EINTR) {
  }
}

}  // namespace

namespace clock_internal {

// Constant-initialised, so no later dynamic initialiser can overwrite a clock stored during static
// start-up.
constinit std::atomic<Clock*> global_clock{nullptr};

Clock* InitialClock() {
  // Made once; a clock installed meanwhile (InstallFakeClock first) stays.
  static Clock* const initial = [] {
    auto* clock = new Clock();
    Clock* expected = nullptr;
    if (!global_clock.compare_exchange_strong(expected, clock)) Retire(clock);
    return clock;
  }();
  static_cast<void>(initial);
  // Loads the slot rather than returning the clock made above, because a replacement may be
  // installed by now.
  return global_clock.load(std::memory_order_acquire);
}

}  // namespace clock_internal

bool CoarseClocksUsable() {
  struct timespec resolution;
  if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) {
    return false;
  }
  // A 4 ms tick (4'000'000 ns) fails, and the coarse methods then read the precise clocks.
  return resolution.tv_sec == 0 && resolution.tv_nsec <= 1'000'000;
}

Clock::Clock() : uses_coarse_clocks_(CoarseClocksUsable()) {}
Clock::~Clock() = default;

int64_t Clock::SteadyCoarseNowNs() {
  return ReadClock(uses_coarse_clocks_ ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC);
}
int64_t Clock::SteadyNowNs() { return ReadClock(CLOCK_MONOTONIC); }
int64_t Clock::SystemCoarseNowNs() {
  return ReadClock(uses_coarse_clocks_ ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME);
}
int64_t Clock::SystemNowNs() { return ReadClock(CLOCK_REALTIME); }
int64_t Clock::SteadyTickNs() { return ReadClock(CLOCK_MONOTONIC_COARSE); }

Clock::steady_coarse_clock::time_point Clock::steady_coarse_clock::now() noexcept {
  return time_point(duration(GetClock()->SteadyCoarseNowNs()));
}

FakeClock::FakeClock(Clock* previous) : previous_(previous) {}
FakeClock::~FakeClock() { delete previous_; }

int64_t FakeClock::SteadyCoarseNowNs() { return now_ms_.load() * 1'000'000; }
int64_t FakeClock::SteadyNowNs() { return now_ms_.load() * 1'000'000; }
int64_t FakeClock::SystemCoarseNowNs() { return now_ms_.load() * 1'000'000; }
int64_t FakeClock::SystemNowNs() { return now_ms_.load() * 1'000'000; }
int64_t FakeClock::SteadyTickNs() { return now_ms_.load() * 1'000'000; }

void FakeClock::Shutdown() {
  auto* fake_clock = dynamic_cast<FakeClock*>(GlobalClockSlot().load());
  CHECK(fake_clock != nullptr) << "Active clock is not a FakeClock ";
  GlobalClockSlot().store(fake_clock->previous_);
  // The restored clock is global again, so the fake must give up ownership or its destructor would
  // delete a clock in use.
  fake_clock->previous_ = nullptr;
  Retire(fake_clock);
}

// If a fake was active, it is retired still owning the clock it wrapped, and a later
// FakeClock::Shutdown is fatal.
void ResetClock() { Retire(GlobalClockSlot().exchange(new Clock())); }

void InstallFakeClock() {
  // Two installs form a chain, second fake to first fake to real clock, which two Shutdown calls
  // unwind in reverse.
  auto* fake = new FakeClock(GlobalClockSlot().load());
  fake->SetNowMs(0);
  GlobalClockSlot().store(fake);
}

void SetFakeTimeSeconds(int64_t s) { SetFakeTimeMs(s * 1000); }

void SetFakeTimeMs(int64_t ms) {
  auto* fake_clock = dynamic_cast<FakeClock*>(GlobalClockSlot().load());
  CHECK(fake_clock != nullptr) << "Active clock is not a FakeClock ";
  fake_clock->SetNowMs(ms);
}

steady_ns_t GetSteadyNs() { return steady_ns_t(GetClock()->SteadyNowNs()); }
int64_t GetElapsedNs(steady_ns_t start) { return GetClock()->SteadyNowNs() - start.Get(); }
// Division drops the fraction: 1'999'999 ns counts as 1 ms.
int64_t GetElapsedMs(steady_ns_t start) { return GetElapsedNs(start) / 1'000'000; }
steady_ns_t GetSteadyDeadlineNs(int64_t delta_ns) {
  return steady_ns_t(GetClock()->SteadyNowNs() + delta_ns);
}

int64_t SteadyNsToSystemNs(int64_t t) {
  const int64_t steady = GetClock()->SteadyNowNs();
  // Applies the present offset between the clocks: with steady 100 and system 1000, t = 70 gives
  // 970. A wall-clock adjustment therefore changes the result for the same t.
  return t + GetClock()->SystemNowNs() - steady;
}
int64_t SteadyCoarseNsToSystemCoarseNs(int64_t t) {
  const int64_t steady = GetClock()->SteadyCoarseNowNs();
  return t + GetClock()->SystemCoarseNowNs() - steady;
}
int64_t SteadyNsToSystemCoarseNs(int64_t t) {
  const int64_t steady = GetClock()->SteadyNowNs();
  // The coarse reading can trail the precise one by up to a tick, making the result that much
  // earlier.
  return t + GetClock()->SystemCoarseNowNs() - steady;
}

void SleepForSeconds(int64_t s) {
  if (s > 0) {
    Sleep(static_cast<time_t>(s), 0);
  }
}
void SleepForMilliseconds(int64_t ms) {
  if (ms > 0) {
    // Split because nanosleep rejects a nanosecond part of a full second or more: 2500 ms becomes
    // 2 s and 500'000'000 ns.
    Sleep(static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000));
  }
}
void SleepForMicroseconds(int64_t us) {
  if (us > 0) {
    Sleep(static_cast<time_t>(us / 1'000'000), static_cast<long>((us % 1'000'000) * 1000));
  }
}

std::ostream& operator<<(std::ostream& out, std::chrono::seconds d) {
  return out << d.count() << "s";
}
std::ostream& operator<<(std::ostream& out, std::chrono::milliseconds d) {
  return out << d.count() << "ms";
}
std::ostream& operator<<(std::ostream& out, std::chrono::microseconds d) {
  return out << d.count() << "us";
}
std::ostream& operator<<(std::ostream& out, std::chrono::nanoseconds d) {
  return out << d.count() << "ns";
}

}  // namespace velmora
