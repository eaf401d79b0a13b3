#pragma once

// TimeSync: the client's estimate of the cluster's global time.  It keeps
// the offset between the local steady clock and the registry's clock,
// learns it from the registry's time source once at Initialize and then
// every 60 s, and answers GetGlobalTimeMs with the steady clock plus that
// offset.  Until the first accepted answer (and forever after Disable) the
// global time is the wall clock as it stood against the steady clock when
// the object was made.
//
// Answers whose call took 51 ms or longer are ignored (the estimate would be
// off by more than half of that), and so are answers without a time and
// answers whose time no wall clock shows (at or before the epoch, or a
// century away from the local clock): the registry's number is taken
// only once it lies where every later sum with it stays far from overflow.
//
// Life: GetInstance makes the process-wide object on first use and installs
// it as the global time source of the lower layers (time/global_time.h);
// Initialize once the file system is mounted; Stop at shutdown (also run by
// the destructor).  Tests may make objects of their own.
//
// Thread safety: readers of the time take no lock (one atomic load).
// mutex_ guards the stub, the timer and the stop flag; it is never held
// across a wait for the registry, nor where a timer's lock is taken (the
// periodic run takes it inside the timer's lock: lock order timer, then
// mutex_).  Answers are applied outside mutex_, on the RPC callback pool or
// in Initialize.  At most one call is in flight; Stop cancels it (a
// registry gone silent would otherwise hold the shutdown until the call
// timed out) and waits for its completion, which then comes at once.  A
// cancel under mutex_ completes nothing on the cancelling thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace velmora {

class RegisteredTimer;
class RpcChannelFactory;
class RpcControl;

namespace dir {
class GetGlobalTimeRequest;
class GetGlobalTimeResponse;
class TimeSource;
}  // namespace dir

// What one answer of the time source does to the estimate: the registry's
// time `server_ms` (none: the answer had none) from a call that took
// `rtt_ns`, judged against the local clocks as they stood at its arrival.
// Pure, total and free of overflow for any input.
struct TimeSourceAnswer {
  enum class Verdict { kApplied, kTooSlow, kWithoutTime, kImplausible };
  Verdict verdict = Verdict::kWithoutTime;
  // kApplied only: the registry's time less half the round trip, and that
  // less the steady clock (the new offset).
  int64_t estimate_ms = 0;
  int64_t offset_ms = 0;
};
TimeSourceAnswer JudgeTimeSourceAnswer(int64_t rtt_ns, std::optional<int64_t> server_ms,
                                       int64_t steady_ms, int64_t system_ms);

class TimeSync {
 public:
  static constexpr int64_t kSyncIntervalMs = 60'000;
  // An answer whose call took this long or longer is ignored.
  static constexpr int64_t kMaxRoundTripNs = 51'000'000;
  // A change of the offset by more than this is logged.
  static constexpr int64_t kDriftWarningMs = 100;
  // An answer further than this from the local wall clock is no time at
  // all.  Time sync exists to correct a wrong local clock, so only a
  // distance that no clock reaches (one reset to the epoch included) counts.
  static constexpr int64_t kMaxClockDistanceMs = int64_t{100} * 366 * 24 * 3600 * 1000;

  static TimeSync* GetInstance();

  TimeSync();
  ~TimeSync();
  TimeSync(const TimeSync&) = delete;
  TimeSync& operator=(const TimeSync&) = delete;

  int64_t GetGlobalTimeMs() const;
  int64_t GetGlobalTimeS() const { return GetGlobalTimeMs() / 1000; }
  // The steady-clock time (ms) at which `global_ms` is reached; saturated
  // at the ends of int64 (`global_ms` may be a peer's number).
  int64_t GlobalToSteadyTimeMs(int64_t global_ms) const;

  // Opens a channel to "registry-client:" through `factory`, synchronises
  // once and waits for it (its failure is thrown, and no periodic run is
  // scheduled), then every 60 s.  A second call only logs.
  void Initialize(RpcChannelFactory* factory);
  // Keeps the offset of construction for good.
  void Disable();
  // Stops the periodic runs, cancels a call in flight and waits for its
  // completion, and releases the stub; the offset keeps its last value.  A
  // first sync that Initialize still waits for is cancelled too: Initialize
  // then throws the cancel's error.
  void Stop();

  // The steady-clock time (ms) at which the next periodic run is due; 0 while
  // none is scheduled, also while a run is in progress (it schedules the
  // next one at its end).  With sync_in_flight, for tests that move a fake
  // clock past the next run only once the previous one has ended.
  int64_t next_sync_due_ms();
  // An answer has not been handled yet.
  bool sync_in_flight() { return pending_syncs_.HasReferences(); }

 private:
  void PerformPeriodicUpdate();
  void StartSync() REQUIRES(mutex_);
  void SyncResponseHandler(dir::GetGlobalTimeRequest* request, dir::GetGlobalTimeResponse* response,
                           RpcControl* control);
  void ProcessSyncResponse(const RpcControl& control, const dir::GetGlobalTimeResponse& response);
  // Applies one answer: `server_ms` is the registry's time (none: the answer
  // had none).
  void ApplyAnswer(int64_t rtt_ns, std::optional<int64_t> server_ms);

  // Global time minus the steady coarse clock, ms.
  std::atomic<int64_t> offset_ms_;
  // Syncs whose answer has not been handled; 0 or 1.
  ReferenceCount pending_syncs_;
  Mutex mutex_;
  std::unique_ptr<dir::TimeSource> time_source_ GUARDED_BY(mutex_);
  std::shared_ptr<RegisteredTimer> sync_timer_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The control of the call in flight, for Stop to cancel: set before the
  // stub call and cleared by its completion (or, for the first sync, by
  // Initialize) before the control goes.
  RpcControl* call_in_flight_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace velmora
