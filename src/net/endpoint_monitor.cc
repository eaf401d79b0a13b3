/*
 * Keeps a table of server endpoints shared by a client's connections and refreshes their liveness
 * on a jittered timer. A refresh expires old pings, walks the table while gathering state changes,
 * delivers them once the table is unlocked, and at longer intervals collects TCP statistics. A
 * collection calls back into NetlinkCallback for the sockets it reports, which feeds the
 * endpoint's record and the histograms. The status page draws its rows and JSON from the same
 * table and can request a collection itself. Refreshes and collections hold a running count, which
 * destruction waits on before the members go.
 */
#include "net/endpoint_monitor.h"

#include <algorithm>
#include <limits>
#include "base/json.h"
#include <string>

#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_note_filter.h"
#include "metrics/string_metrics.h"
#include "net/endpoint_monitor_status_page.h"
#include "threads/concurrent_hashmap-inl.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// TCP statistics are collected by the refresh at most this often.
constexpr int64_t kTcpStatisticsIntervalS = 300;
constexpr uint8_t kTcpRetransmitTimeoutsThreshold = 10;
constexpr uint32_t kTcpHighRttUs = 500'000;

// The limits are in nanoseconds, like the samples: an RTT of 500,000 us is added as 500,000,000,
// above the INFO limit and below the WARNING one.
LatencyHistogramMetric rpc_client_connection_rtts(
    "/rpc_client/connection_rtts", "Round Trip Times as reported by TCP",
    {new MetricUpperLimit(kLogLevel_INFO, 400'000'000),
     new MetricUpperLimit(kLogLevel_WARNING, 1'000'000'000),
     new MetricUpperLimit(kLogLevel_ERROR, 10'000'000'000)});
LatencyHistogramMetric rpc_client_connection_rto("/rpc_client/connection_rto",
                                                 "Retransmission Timeout used by TCP");
SizeHistogramMetric rpc_client_connection_delivery_rate("/rpc_client/connection_delivery_rate",
                                                        "Delivery Rate as reported by TCP");
HistogramMetric rpc_client_connection_retransmit_timeouts(
    "/rpc_client/connection_retransmit_timeouts", "Retransmit timeouts reported by TCP",
    kMetricUnitNone, {0, 1, 5, 10, 50, 100, 150, 200});
HistogramMetric rpc_client_connection_total_retransmits(
    "/rpc_client/connection_total_retransmits", "Total retransmits reported by TCP",
    kMetricUnitNone,
    {0, 5, 10, 50, 100, 500, 1000, 5000, 10000, 50000, 100000, 500000, 1000000});
StringSetMetric rpc_client_targets_with_retransmit_timeouts(
    "/rpc_client/targets_with_retransmit_timeouts",
    "Targets with more than " + std::to_string(kTcpRetransmitTimeoutsThreshold) +
        " retransmit timeouts");
StringSetMetric rpc_client_targets_with_high_rtt(
    "/rpc_client/targets_with_high_rtt",
    "Targets with a high RTT above " + std::to_string(kTcpHighRttUs / 1000) +
        "ms reported by TCP");
CounterMetric rpc_client_targets_with_high_rtt_count(
    "/rpc_client/targets_with_high_rtt_count",
    "Targets with a high RTT were detected. This is a counter for this event.",
    {new MetricUpperLimit(kLogLevel_INFO, 0)});

// Leaves out the two target sets and the high-RTT counter, so what earlier collections put there
// is not cleared when the histograms start over.
void ResetTcpHistograms() {
  rpc_client_connection_rtts.Reset();
  rpc_client_connection_rto.Reset();
  rpc_client_connection_delivery_rate.Reset();
  rpc_client_connection_retransmit_timeouts.Reset();
  rpc_client_connection_total_retransmits.Reset();
}

// Counts a refresh or collection for the destructor to wait on.
class RunningRefresh {
 public:
  explicit RunningRefresh(ReferenceCount* count) : count_(count) { count_->Increase(); }
  // Runs on every way out of the scope, exceptions included; a missed decrease would leave the
  // monitor's destructor waiting for good.
  ~RunningRefresh() { count_->Decrease(); }
  RunningRefresh(const RunningRefresh&) = delete;
  RunningRefresh& operator=(const RunningRefresh&) = delete;

 private:
  ReferenceCount* const count_;
};

}  // namespace

// Scheduling and registering come last, in the body, when all members are built: from then on the
// timer and a page request may enter the monitor from other threads.
EndpointMonitor::EndpointMonitor(std::shared_ptr<AsioService> service, int64_t refresh_period_ms,
                                 int64_t ping_expiry_ms)
    : refresh_period_ms_(refresh_period_ms),
      ping_expiry_ms_(ping_expiry_ms),
      endpoints_(DefaultConcurrentHashmapLocks(1024), 1024),
      refresh_timer_(std::make_shared<RegisteredTimer>(
          "EndpointMonitor::Refresh",
          [this] {
            Refresh();
            // The callback schedules its own successor after Refresh has returned, so refreshes
            // run by the timer do not overlap however long one takes.
            refresh_timer_->RescheduleWithJitter(refresh_period_ms_);
          },
          /*non_blocking=*/false)),
      ping_client_(std::move(service)),
      netlink_service_(
          [this](const std::pair<std::string, int32_t>& remote, const TcpConnectionInfo& info) {
            NetlinkCallback(remote, info);
          },
          nullptr) {
  GetDefaultTimer()->ScheduleWithJitter(refresh_timer_, refresh_period_ms_);
  EndpointMonitorStatusPage::GetInstance().AddMonitor(this);
}

// The count is waited for last, when neither the timer nor the page can start another refresh. A
// subscriber's handler must not release the last reference to the monitor: the refresh that called
// it cannot end before the handler returns, so the wait would never finish.
EndpointMonitor::~EndpointMonitor() {
  // Cancelling waits for a refresh that the timer runs.
  refresh_timer_->Cancel();
  // Waits for a page being built.
  EndpointMonitorStatusPage::GetInstance().RemoveMonitor(this);
  // Refreshes and collections started by other callers.
  running_refreshes_.WaitForNoReferences();
}

std::shared_ptr<MonitoredEndpoint> EndpointMonitor::GetAndSubscribe(
    const std::string& host, uint16_t port, const void* subscriber_id,
    std::weak_ptr<EndpointSubscriber> subscriber) {
  std::shared_ptr<MonitoredEndpoint> endpoint;
  // Creating and subscribing are one table operation. Between two separate ones a refresh could
  // drop the new endpoint, which would have no subscriber yet. The trailing arguments build the
  // endpoint when the key is missing.
  endpoints_.CreateAndOrUpdateWithShared(
      Key(host, port),
      [&](std::shared_ptr<MonitoredEndpoint>* stored, bool) {
        (*stored)->AddSubscriber(subscriber_id, subscriber);
      },
      &endpoint, &ping_client_, host, port);
  return endpoint;
}

bool EndpointMonitor::IsDead(const std::string& host, uint16_t port) {
  bool dead = false;
  endpoints_.FindAndApply(Key(host, port), [&](std::shared_ptr<MonitoredEndpoint>* endpoint) {
    dead = !(*endpoint)->IsAlive();
  });
  return dead;
}

void EndpointMonitor::Refresh() {
  RunningRefresh running(&running_refreshes_);
  // Before any endpoint can leave the table, so that an answer still finds
  // its endpoint in the normal case.
  ping_client_.ExpireOldPings(ping_expiry_ms_);
  std::vector<MonitoredEndpoint::StateNotification> notifications;
  // The callback's result decides whether the entry is erased. State changes are only gathered
  // here, because the entry's stripe is locked during the call.
  endpoints_.IterateAndMaybeErase(
      [&](std::shared_ptr<MonitoredEndpoint>* endpoint, const Key&) {
        return (*endpoint)->RefreshLiveness(&notifications);
      });
  // With every stripe released: a subscriber may reset its connection,
  // which unsubscribes from this table.
  for (const MonitoredEndpoint::StateNotification& notification : notifications) {
    notification.Deliver();
  }
  // Empties the list before a collection that may block, so that nothing the notifications hold is
  // kept through that wait.
  notifications.clear();
  // Requested collections move this time too and so put off the periodic one. The comparison is
  // strict: after a collection at 1000 s, a refresh at 1300 s skips this and one at 1301 s
  // collects.
  if (GetClock()->GetSteadyCoarseTimeS() > last_tcp_refresh_s_.load() + kTcpStatisticsIntervalS) {
    CollectTcpStatistics();
  }
}

void EndpointMonitor::RefreshTcpStatistics() {
  // Each collection dumps every TCP socket of the host and is waited for on
  // the caller's I/O thread: a server that answers under unknown call ids
  // by the thousand must not buy one per answer.  One caller per interval
  // collects; the others describe the connection from the last collection.
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  int64_t last_s = last_requested_tcp_refresh_s_.load();
  // With the last request at 100 s, a call at 109 s returns and one at 110 s goes on. If two
  // callers both read 100 at 110 s, the exchange succeeds for one; the other finds 110 stored and
  // returns.
  if (now_s - last_s < kRequestedTcpStatisticsIntervalS ||
      !last_requested_tcp_refresh_s_.compare_exchange_strong(last_s, now_s)) {
    return;
  }
  RunningRefresh running(&running_refreshes_);
  CollectTcpStatistics();
}

void EndpointMonitor::CollectTcpStatistics() {
  // The histograms describe the latest collection only.
  ResetTcpHistograms();
  netlink_service_.RefreshAndWait();
  // Stored after the wait, so the 300 s count from the end of the collection. The time that limits
  // requested collections is separate and is not touched here.
  last_tcp_refresh_s_.store(GetClock()->GetSteadyCoarseTimeS());
}

void EndpointMonitor::NetlinkCallback(const std::pair<std::string, int32_t>& remote,
                                      const TcpConnectionInfo& info) {
  // Checked before the cast to 16 bits below: port 65,616 would become 80 and credit the sample to
  // another endpoint.
  if (remote.second < 0 || remote.second > std::numeric_limits<uint16_t>::max()) {
    return;
  }
  const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
  // The record is updated under the table's stripe, the metrics only after it is released. Sockets
  // to remotes outside the table stay out of both.
  const bool monitored = endpoints_.FindAndApply(
      Key(remote.first, static_cast<uint16_t>(remote.second)),
      [&](std::shared_ptr<MonitoredEndpoint>* endpoint) { (*endpoint)->UpdateTcpInfo(info, now_s); });
  if (!monitored) {
    return;
  }
  // Microseconds become nanoseconds, widened to 64 bits before the multiplication: 5,000,000 us
  // gives 5,000,000,000, which no 32-bit integer holds.
  rpc_client_connection_rtts.AddSample(int64_t{info.rtt} * 1000, 1);
  rpc_client_connection_rto.AddSample(int64_t{info.rto} * 1000, 1);
  // Capped at the largest signed value, since a larger unsigned rate would turn into a negative
  // sample.
  rpc_client_connection_delivery_rate.AddSample(
      static_cast<int64_t>(std::min<uint64_t>(info.delivery_rate,
                                              std::numeric_limits<int64_t>::max())),
      1);
  rpc_client_connection_retransmit_timeouts.AddSample(info.retransmits, 1);
  const std::string target = remote.first + ":" + std::to_string(remote.second);
  if (info.retransmits >= kTcpRetransmitTimeoutsThreshold) {
    rpc_client_targets_with_retransmit_timeouts.Insert(target);
  }
  if (info.rtt >= kTcpHighRttUs) {
    rpc_client_targets_with_high_rtt.Insert(target);
    // Goes up once per slow socket reported, so two slow connections to one target add 2 in a
    // single collection.
    rpc_client_targets_with_high_rtt_count.Increment();
  }
  rpc_client_connection_total_retransmits.AddSample(info.total_retrans, 1);
}

// Appends instead of assigning, because several monitors may watch the same host and port and
// their rows share one map. Integer port keys put 9 before 10, which text keys would not.
void EndpointMonitor::GenerateHtml(EndpointHtmlRows* rows) {
  endpoints_.Iterate([rows](const std::shared_ptr<MonitoredEndpoint>* endpoint, const Key& key) {
    (*rows)[key.first][key.second].push_back((*endpoint)->ToHtml());
  });
}

// The port becomes text because a number would index a JSON array instead of naming an object
// member. With an empty table the element stays as the caller passed it.
void EndpointMonitor::GenerateJson(nlohmann::json* element) {
  endpoints_.Iterate(
      [element](const std::shared_ptr<MonitoredEndpoint>* endpoint, const Key& key) {
        // Caught per endpoint, so that one that fails is logged and the walk goes on to the
        // others.
        try {
          (*element)[key.first][std::to_string(key.second)] = (*endpoint)->ToJson();
        } catch (const std::exception&) {
          LOG(WARNING) << "Failed to generate json for endpoint " << key.first << ":"
                       << key.second;
        }
      });
}

}  // namespace velmora::rpc
