#pragma once

// MetricPusher: the periodic push of the client's metrics to the registry's
// metrics sink.  Every push carries the global qualifiers ("client-uuid",
// "hostname", "service-uuid"), the time metric "/metrics/global_now_millis"
// and the metrics the sink asked for in an earlier answer; the answer sets
// the next interval and the names wanted from then on.
//
// Schedule: the first push about 3 s after Start, then after a random delay
// between one half and one and a half times the interval (30 s until the
// sink names one; a named interval is taken between 1 s and one hour).  When
// a successful push carried only the time metric and the sink has just
// named metrics, they are pushed at once, once per new set of names, so a
// sink that asks only for metrics the client lacks is not pushed to in a
// tight loop.
//
// Life: construct (the pusher owns the stub and its channel), Start, Stop,
// destroy.  At most one push is in flight; the timer is armed only by the
// completion of the previous push.  Stop cancels the push in flight (a sink
// that went silent would otherwise hold the shutdown until the call timed
// out) and waits for its completion.
//
// Thread safety: Start and Stop on the owner's thread; pushes run on the
// timer service and completions on the RPC callback pool.  mutex_ guards the
// state and the push in flight; the interval and the requested names are
// written by a completion and read by the next push, never at the same time.
// A cancel under mutex_ completes nothing on the cancelling thread, so the
// completion, which takes mutex_, never waits for it.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace velmora {

class RegisteredTimer;
class RpcControl;

namespace metrics {
class MetricsDataSinkService;
class PushRequest;
class PushResponse;
}  // namespace metrics

class MetricPusher {
 public:
  enum class State { NOT_STARTED = 0, STARTED = 1, STOPPING = 2, STOPPED = 3 };

  static constexpr int64_t kFirstPushDelayMs = 3'000;
  static constexpr int64_t kInitialPushIntervalMs = 30'000;
  // The bounds of an interval the sink names, in seconds.
  static constexpr int64_t kMinPushIntervalS = 1;
  static constexpr int64_t kMaxPushIntervalS = 3'600;

  // Stores ("client-uuid", `client_uuid`) unless it is empty, and
  // ("hostname", the local host name), as global qualifiers of the metric
  // registry; makes sure the metrics and Prometheus pages exist.
  MetricPusher(const std::string& client_uuid, std::unique_ptr<metrics::MetricsDataSinkService> sink);
  // Fatal unless never started or stopped.
  ~MetricPusher();
  MetricPusher(const MetricPusher&) = delete;
  MetricPusher& operator=(const MetricPusher&) = delete;

  // Once; the first push follows about 3 s later.
  void Start();
  // Nothing when never started; otherwise cancels the push in flight, waits
  // for its completion and stops the schedule.
  void Stop();
  // ("service-uuid", `uuid`) as a global qualifier, once the client has
  // registered itself as a service.
  void SetServiceUuid(const std::string& uuid);

  State state() const;
  // Whether a push's stub call is still being handed over (its sender has
  // not yet returned from it).
  bool handing_over_push() const;
  // When the next push is due (steady ms), or 0 while none is scheduled: a
  // push in flight arms the timer only on its completion, after the answer's
  // interval has been taken.
  int64_t next_push_due_ms() const;

 private:
  void PushMetrics();
  void PushMetricsFinish(RpcControl* control, metrics::PushRequest* request,
                         metrics::PushResponse* response);

  mutable Mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::NOT_STARTED;
  // The control of the push in flight, until its completion lets it go.
  // Pushes are numbered; `handing_over_` names the push whose stub call is
  // running (0: none), during which a cancel would not reach the call yet:
  // its sender cancels it afterwards.  The completion's immediate push may
  // begin before its predecessor's sender has returned.
  RpcControl* push_in_flight_ GUARDED_BY(mutex_) = nullptr;
  uint64_t pushes_begun_ GUARDED_BY(mutex_) = 0;
  uint64_t handing_over_ GUARDED_BY(mutex_) = 0;
  ReferenceCount pending_pushes_;
  const std::unique_ptr<metrics::MetricsDataSinkService> sink_;
  const std::shared_ptr<RegisteredTimer> push_timer_;
  // Touched by one push or its completion at a time (see above).
  std::unordered_set<std::string> requested_metrics_;
  int64_t push_interval_ms_ = kInitialPushIntervalMs;
  // The current names have not yet been pushed at once.
  bool immediate_push_pending_ = false;
};

}  // namespace velmora
