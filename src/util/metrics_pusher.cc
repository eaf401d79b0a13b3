#include "util/metrics_pusher.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/Metrics.pb.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_base.h"
#include "metrics/metric_registry.h"
#include "metrics/prometheus_export.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "monitoring/MetricsDataSink.stub.h"
#include "net/hostname.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_mode.h"
#include "threads/timer.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "util/metrics_status_page.h"

namespace velmora {
namespace {

CounterMetric metric_pushes("/client/monitoring/metric_pushes",
                            "Number of times monitoring metrics have been pushed");
CounterMetric metric_pushes_failed("/client/monitoring/metric_pushes_failed",
                                   "Number of times a push of monitoring metrics has failed");
GaugeMetric current_push_delay_secs("/client/monitoring/current_push_delay_secs",
                                    "Current metric push delay in seconds");

// Pushed in every request, whatever the sink asked for.
const char* const kGlobalNowMetric = "/metrics/global_now_millis";

}  // namespace

MetricPusher::MetricPusher(const std::string& client_uuid,
                           std::unique_ptr<metrics::MetricsDataSinkService> sink)
    : sink_(std::move(sink)),
      push_timer_(std::make_shared<RegisteredTimer>("MetricPusher::PushMetrics",
                                                    [this] { PushMetrics(); },
                                                    /*non_blocking=*/true)) {
  CHECK(sink_ != nullptr);
  if (!client_uuid.empty()) {
    MetricRegistry::Get().InsertStringPair("client-uuid", client_uuid);
  }
  MetricRegistry::Get().InsertStringPair("hostname", GetLocalHostname());
  MetricsStatusPage::Get();
  PrometheusMetricsExporterPage::Get();
  // Registers the time metric that every push carries.
  TimeSync::GetInstance();
}

MetricPusher::~MetricPusher() {
  MutexLock lock(&mutex_);
  CHECK(state_ == State::STOPPED || state_ == State::NOT_STARTED);
}

MetricPusher::State MetricPusher::state() const {
  MutexLock lock(&mutex_);
  return state_;
}

bool MetricPusher::handing_over_push() const {
  MutexLock lock(&mutex_);
  return handing_over_ != 0;
}

int64_t MetricPusher::next_push_due_ms() const { return push_timer_->GetNextExecutionMs(); }

void MetricPusher::SetServiceUuid(const std::string& uuid) {
  MetricRegistry::Get().InsertStringPair("service-uuid", uuid);
}

void MetricPusher::Start() {
  {
    MutexLock lock(&mutex_);
    CHECK(state_ == State::NOT_STARTED);
    state_ = State::STARTED;
  }
  GetDefaultTimer()->ScheduleWithJitter(push_timer_, kFirstPushDelayMs);
}

void MetricPusher::Stop() {
  {
    MutexLock lock(&mutex_);
    if (state_ == State::NOT_STARTED) {
      return;
    }
    CHECK(state_ == State::STARTED);
    state_ = State::STOPPING;
    // A push still being handed over is cancelled by its sender.
    if (push_in_flight_ != nullptr && handing_over_ == 0) push_in_flight_->Cancel();
  }
  // The completion of a push in flight may still arm the timer: wait for it
  // before the timer is cancelled.
  pending_pushes_.WaitForNoReferences();
  push_timer_->Cancel();
  MutexLock lock(&mutex_);
  CHECK(state_ == State::STOPPING);
  state_ = State::STOPPED;
}

void MetricPusher::PushMetrics() {
  {
    MutexLock lock(&mutex_);
    if (state_ == State::STOPPING) {
      return;
    }
    CHECK(state_ == State::STARTED);
    pending_pushes_.Increase();
  }
  auto* request = new metrics::PushRequest();
  for (const std::string& qualifier : MetricRegistry::Get().GetGlobalQualifiers()) {
    request->add_qualifier(qualifier);
  }
  MetricRegistry::Get().WalkMetrics([this, request](Metric* metric) {
    if (metric->name() != kGlobalNowMetric && !requested_metrics_.contains(metric->name())) {
      return;
    }
    *request->add_description() = metric->GetDescription();
    metrics::MetricStream* stream = request->add_stream();
    stream->set_name(metric->name());
    stream->set_is_fully_qualified(false);
    metric->GetData(stream);
  });

  auto* response = new metrics::PushResponse();
  metric_pushes.Increment();
  auto* control = new RpcControl();
  control->set_retry_mode(kNever);
  control->SetCallback([this, control, request, response] { PushMetricsFinish(control, request, response); },
                       "MetricPusher::PushMetricsFinish");
  uint64_t number = 0;
  {
    MutexLock lock(&mutex_);
    push_in_flight_ = control;
    number = ++pushes_begun_;
    handing_over_ = number;
  }
  sink_->push(control, request, response);
  MutexLock lock(&mutex_);
  if (handing_over_ == number) handing_over_ = 0;
  // Still in flight (its completion clears the pointer under this lock
  // before it frees the control), no later push begun, and a Stop came
  // meanwhile.
  if (pushes_begun_ == number && push_in_flight_ == control && state_ == State::STOPPING) {
    control->Cancel();
  }
}

void MetricPusher::PushMetricsFinish(RpcControl* control, metrics::PushRequest* request,
                                     metrics::PushResponse* response) {
  {
    MutexLock lock(&mutex_);
    push_in_flight_ = nullptr;
  }
  const bool ok = control->ParseResponse(response);
  if (!ok) {
    metric_pushes_failed.Increment();
    LOG(INFO) << "Could not upload metrics: " << rpc::MessageTextOneLine(control->error());
  }
  if (ok && response->has_next_push_in_seconds()) {
    // A timer waits less than a day, and an interval of 0 or below would
    // push without pause: the sink's wish is taken within sane bounds.
    const int64_t seconds =
        std::clamp<int64_t>(response->next_push_in_seconds(), kMinPushIntervalS, kMaxPushIntervalS);
    push_interval_ms_ = seconds * 1000;
    current_push_delay_secs.Set(seconds);
  }
  if (ok && response->request_metric_size() > 0) {
    std::unordered_set<std::string> names(response->request_metric().begin(),
                                          response->request_metric().end());
    if (names != requested_metrics_) {
      requested_metrics_ = std::move(names);
      immediate_push_pending_ = true;
    }
  }

  const bool only_time_pushed =
      request->stream_size() == 1 && request->stream(0).name() == kGlobalNowMetric;
  if (ok && only_time_pushed && !requested_metrics_.empty() && immediate_push_pending_) {
    // The sink has just named what it wants: send it without waiting.
    immediate_push_pending_ = false;
    delete control;
    delete response;
    delete request;
    PushMetrics();
  } else {
    delete control;
    delete response;
    delete request;
    GetDefaultTimer()->ScheduleRandomized(push_timer_, push_interval_ms_, push_interval_ms_);
  }
  // Last: Stop may return once the count is 0.
  pending_pushes_.Decrease();
}

}  // namespace velmora
