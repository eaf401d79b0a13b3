#include "time/time_sync.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "base/Metrics.pb.h"
#include "metrics/counter_metrics.h"
#include "metrics/string_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.stub.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_mode.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "time/global_time.h"
#include "util/logging.h"

namespace velmora {
namespace {

GaugeMetric timesync_current_drift("/timesync/current_drift", "Current drift vs registry clock");
GaugeMetric timesync_last_sync_rtt("/timesync/last_sync_rtt", "RTT for last sync rpc");
GaugeMetric timesync_last_sync("/timesync/last_sync", "Last successful sync");

metrics::ValueSample TimeSyncSampleAt(double value, int64_t timestamp_ms) {
  metrics::ValueSample sample;
  sample.set_double_value(value);
  sample.set_timestamp_millis(timestamp_ms);
  return sample;
}

CallbackMetric local_now_millis("/metrics/local_now_millis", "Current timestamp in milliseconds", [] {
  const int64_t now_ms = GetClock()->GetSystemCoarseTimeMs();
  return TimeSyncSampleAt(static_cast<double>(now_ms), now_ms);
});
CallbackMetric monotonic_now_millis(
    "/metrics/monotonic_now_millis", "Current monotonic timestamp in milliseconds", [] {
      return TimeSyncSampleAt(static_cast<double>(GetClock()->GetSteadyCoarseTimeMs()),
                              GetClock()->GetSystemCoarseTimeMs());
    });

int64_t ProcessGlobalTimeMs() { return TimeSync::GetInstance()->GetGlobalTimeMs(); }

const char* const kTimeSyncRegistryTarget = "registry-client:";

}  // namespace

TimeSync* TimeSync::GetInstance() {
  // Never destroyed: readers of the global time may run until the very end.
  static TimeSync* const instance = new TimeSync();
  static std::once_flag metric_once;
  std::call_once(metric_once, [] {
    static CallbackMetric global_now_millis(
        "/metrics/global_now_millis", "Current timestamp in milliseconds", [] {
          return TimeSyncSampleAt(static_cast<double>(TimeSync::GetInstance()->GetGlobalTimeMs()),
                                  GetClock()->GetSystemCoarseTimeMs());
        });
    SetGlobalTimeSource(&ProcessGlobalTimeMs);
  });
  return instance;
}

TimeSync::TimeSync()
    : offset_ms_((GetClock()->SystemCoarseNowNs() - GetClock()->SteadyCoarseNowNs()) / 1'000'000) {}

TimeSync::~TimeSync() { Stop(); }

int64_t TimeSync::GetGlobalTimeMs() const {
  return GetClock()->GetSteadyCoarseTimeMs() + offset_ms_.load(std::memory_order_relaxed);
}

int64_t TimeSync::GlobalToSteadyTimeMs(int64_t global_ms) const {
  const int64_t offset = offset_ms_.load(std::memory_order_relaxed);
  int64_t steady_ms = 0;
  if (__builtin_sub_overflow(global_ms, offset, &steady_ms)) {
    return offset > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return steady_ms;
}

void TimeSync::Initialize(RpcChannelFactory* factory) {
  dir::TimeSource* time_source = nullptr;
  {
    MutexLock lock(&mutex_);
    if (time_source_ != nullptr || stopping_) {
      LOG(WARNING) << "TimeSync is already initialized";
      return;
    }
    LOG(INFO) << "TimeSync is running and remote sync every " << kSyncIntervalMs / 1000
              << " seconds";
    time_source_ =
        std::make_unique<dir::TimeSource>(factory->CreateChannel({kTimeSyncRegistryTarget}));
    CHECK(sync_timer_ == nullptr);
    sync_timer_ = std::make_shared<RegisteredTimer>("TimeSync::PerformPeriodicUpdate",
                                                    [this] { PerformPeriodicUpdate(); });
    time_source = time_source_.get();
    // Counted as a sync in flight: Stop waits for it before it releases the
    // stub, and cancels the timer only after it (a schedule below may come
    // after Stop has begun).
    pending_syncs_.Increase();
  }
  struct ReleaseOnExit {
    ReferenceCount* count;
    ~ReleaseOnExit() { count->Decrease(); }
  } release{&pending_syncs_};

  // The first answer is waited for, under the channel's own retry mode: the
  // mount should not go on with a clock it could not check.  Without
  // mutex_: readers of next_sync_due_ms and Stop must not wait for the
  // registry.
  dir::GetGlobalTimeRequest request;
  dir::GetGlobalTimeResponse response;
  RpcControl control;
  {
    MutexLock lock(&mutex_);
    call_in_flight_ = &control;
  }
  struct ForgetOnExit {
    TimeSync* sync;
    ~ForgetOnExit() {
      MutexLock lock(&sync->mutex_);
      sync->call_in_flight_ = nullptr;
    }
  } forget{this};
  time_source->getGlobalTime(&control, &request, &response);
  {
    // A Stop that came while the call was being handed over may have
    // cancelled it before the call could hear of it.
    MutexLock lock(&mutex_);
    if (stopping_) control.Cancel();
  }
  control.Wait();
  ProcessSyncResponse(control, response);

  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    if (stopping_) return;
    timer = sync_timer_;
  }
  // Outside mutex_: the timer's callback takes mutex_ under the timer's
  // lock, so mutex_ is never held where the timer's lock is taken.
  GetDefaultTimer()->ScheduleWithJitter(std::move(timer), kSyncIntervalMs);
}

void TimeSync::Disable() { LOG(INFO) << "TimeSync is disabled"; }

void TimeSync::Stop() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    // From here on no periodic run starts a call, and none reschedules.
    MutexLock lock(&mutex_);
    stopping_ = true;
    timer = std::move(sync_timer_);
    // Its completion (or Initialize) clears the pointer under mutex_ before
    // the control goes.
    if (call_in_flight_ != nullptr) call_in_flight_->Cancel();
  }
  // Waits for the first sync of Initialize and for a periodic call, both
  // cancelled above; the timer is cancelled after them, so that neither a
  // run that rescheduled nor Initialize's schedule outlives Stop.
  pending_syncs_.WaitForNoReferences();
  if (timer != nullptr) {
    // Outside mutex_: a run in progress holds the timer's lock and waits for
    // mutex_.
    timer->Cancel();
  }
  std::unique_ptr<dir::TimeSource> time_source;
  {
    MutexLock lock(&mutex_);
    time_source = std::move(time_source_);
  }
  // Deletes the channel; nothing of ours is in flight on it any more.
  time_source.reset();
}

int64_t TimeSync::next_sync_due_ms() {
  MutexLock lock(&mutex_);
  return sync_timer_ != nullptr ? sync_timer_->GetNextExecutionMs() : 0;
}

void TimeSync::PerformPeriodicUpdate() {
  MutexLock lock(&mutex_);
  if (stopping_) {
    return;
  }
  StartSync();
  if (sync_timer_ != nullptr) {
    sync_timer_->RescheduleWithJitter(kSyncIntervalMs);
  }
}

void TimeSync::StartSync() {
  if (time_source_ == nullptr || pending_syncs_.HasReferences()) {
    // The previous answer is still out: one call at a time.
    return;
  }
  pending_syncs_.Increase();
  auto* request = new dir::GetGlobalTimeRequest();
  auto* response = new dir::GetGlobalTimeResponse();
  auto* control = new RpcControl();
  control->set_retry_mode(kNever);
  control->SetCallback([this, request, response, control] { SyncResponseHandler(request, response, control); },
                       "TimeSync::SyncResponseHandler");
  // Under mutex_ from here to the call's hand-over: Stop's cancel reaches
  // the call once it has one.
  call_in_flight_ = control;
  time_source_->getGlobalTime(control, request, response);
}

void TimeSync::SyncResponseHandler(dir::GetGlobalTimeRequest* request,
                                   dir::GetGlobalTimeResponse* response, RpcControl* control) {
  bool stopping = false;
  {
    MutexLock lock(&mutex_);
    call_in_flight_ = nullptr;
    stopping = stopping_;
  }
  if (control->ParseResponse(response)) {
    ProcessSyncResponse(*control, *response);
  } else if (stopping && control->has_error() &&
             control->error().error_type() == pbrpc::CANCELLED) {
    // Stop cancelled it: no failure of the registry's, nothing to alarm.
    LOG(INFO) << "Time synchronization call cancelled at stop";
  } else {
    LOG(ERROR) << "Could not retrieve current time from registry: "
               << rpc::MessageTextOneLine(control->error());
  }
  delete control;
  delete response;
  delete request;
  // Last: Stop may return, and this object go, once the count is 0.
  pending_syncs_.Decrease();
}

void TimeSync::ProcessSyncResponse(const RpcControl& control,
                                   const dir::GetGlobalTimeResponse& response) {
  ApplyAnswer(control.GetOverallDurationNs(),
              response.has_time_in_milliseconds()
                  ? std::optional<int64_t>(response.time_in_milliseconds())
                  : std::nullopt);
}

void TimeSync::ApplyAnswer(int64_t rtt_ns, std::optional<int64_t> server_ms) {
  const int64_t steady_ms = GetClock()->GetSteadyCoarseTimeMs();
  const int64_t system_ms = GetClock()->GetSystemCoarseTimeMs();
  timesync_last_sync_rtt.Set(rtt_ns / 1'000'000);
  const TimeSourceAnswer answer = JudgeTimeSourceAnswer(rtt_ns, server_ms, steady_ms, system_ms);
  switch (answer.verdict) {
    case TimeSourceAnswer::Verdict::kTooSlow:
      LOG(WARNING) << "Ignored time synchronization message because time source took too long to "
                      "respond ("
                   << rtt_ns / 1'000'000 << " ms)";
      return;
    case TimeSourceAnswer::Verdict::kWithoutTime:
      // An answer without a time would put the cluster's clock at the epoch.
      LOG(WARNING) << "Ignored time synchronization message without a time";
      return;
    case TimeSourceAnswer::Verdict::kImplausible:
      // Every capability renewal and lease would read such a time.
      LOG(WARNING) << "Ignored time synchronization message with the implausible time " << *server_ms
                   << " ms (local clock " << system_ms << " ms)";
      return;
    case TimeSourceAnswer::Verdict::kApplied:
      break;
  }
  timesync_last_sync.Set(system_ms);
  const int64_t previous = offset_ms_.exchange(answer.offset_ms);
  // An applied estimate lies within a century of the wall clock, and the
  // offsets as near to the clocks' difference: these stay far from overflow.
  timesync_current_drift.Set(answer.estimate_ms - system_ms);
  if (previous != 0 && std::llabs(previous - answer.offset_ms) > kDriftWarningMs) {
    LOG(WARNING) << "Global clock drift changed by " << previous - answer.offset_ms << " ms";
  }
}

TimeSourceAnswer JudgeTimeSourceAnswer(int64_t rtt_ns, std::optional<int64_t> server_ms,
                                       int64_t steady_ms, int64_t system_ms) {
  using Verdict = TimeSourceAnswer::Verdict;
  if (rtt_ns >= TimeSync::kMaxRoundTripNs) return {.verdict = Verdict::kTooSlow};
  if (!server_ms.has_value()) return {.verdict = Verdict::kWithoutTime};
  // Half the round trip is taken off the server's time, not added: every
  // client estimates the same way, so clients agree among themselves (and
  // lag the registry by less than the 51 ms an answer may take).
  int64_t distance_ms = 0;
  int64_t estimate_ms = 0;
  int64_t offset_ms = 0;
  const bool plausible = *server_ms > 0 &&
                         !__builtin_sub_overflow(*server_ms, system_ms, &distance_ms) &&
                         distance_ms >= -TimeSync::kMaxClockDistanceMs &&
                         distance_ms <= TimeSync::kMaxClockDistanceMs &&
                         !__builtin_sub_overflow(*server_ms, rtt_ns / 2'000'000, &estimate_ms) &&
                         !__builtin_sub_overflow(estimate_ms, steady_ms, &offset_ms);
  if (!plausible) return {.verdict = Verdict::kImplausible};
  return {.verdict = Verdict::kApplied, .estimate_ms = estimate_ms, .offset_ms = offset_ms};
}

}  // namespace velmora
