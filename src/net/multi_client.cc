/*
 * Spreads RPC requests over a set of TCP clients and, when RDMA support is supplied, over
 * queue-pair clients as well, choosing by call id. The constructor builds the clients around one
 * shared endpoint monitor and starts a timer that refreshes load metrics; Start and Stop then act
 * on the clients alone. Responses nobody recognised are kept in unknown_responses_:
 * RegisterUnknownResponse adds them, FoundUnknownResponse claims those whose request turns up on
 * another connection, and RefreshMetrics counts the rest as unknown once they are over a minute
 * old.
 */
#include "net/multi_client.h"

#include <algorithm>
#include <utility>

#include "base/global_constant.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "net/asio_service.h"
#include "net/client.h"
#include "net/client_request.h"
#include "net/endpoint_monitor.h"
#include "net/queue_pair_client_support.h"
#include "net/rpc_client_metrics.h"
#include "net/ssl_options.h"
#include "threads/timer.h"
#include "threads/timer_period.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// Read once, in the constructor; a later change does not alter the number of clients of an
// existing object.
GlobalConstant<int32_t> multiclient_nr_clients(
    "multiclient_nr_clients", 4,
    "Number of Sockets client objects in the old network client. This is roughly the number of "
    "connections opened to one target");
// Zero or less creates no queue-pair clients, and requests that ask for RDMA then take the TCP
// path.
GlobalConstant<int32_t> multiclient_nr_queue_pair_clients(
    "multiclient_nr_queue_pair_clients", 4,
    "Number of RDMA Queue Pair Client objects in the old network client. This is roughly the "
    "number of connections opened to one target");
// Read again each time the timer is rescheduled, so a change takes effect after the delay already
// running.
GlobalConstant<int32_t> multiclient_refresh_ms(
    "multiclient_refresh_ms", 5000,
    "Refresh time in ms. Mainly used for refreshing metrics currently.");

// Yields the eleven bounds 0, 10, 20 and so on up to 100.
std::vector<int64_t> WorkerLoadBuckets() {
  std::vector<int64_t> bounds;
  for (int64_t percent = 0; percent <= 100; percent += 10) bounds.push_back(percent);
  return bounds;
}

GaugeMetricWithStats worker_load_average("/rpc/worker_load_average",
                                         "Average worker load in percent.");
GaugeMetricWithStats worker_load_max("/rpc/worker_load_max", "Max worker load in percent.");
HistogramMetric worker_load("/rpc/worker_load", "Number of workers with the given percent load",
                            kMetricUnitNone, WorkerLoadBuckets());

// The refresh period as the timer takes it (the registry may set any).
int64_t RefreshDelayMs() { return TimerPeriodMs(multiclient_refresh_ms); }

// Records older than this that nobody claimed count as unknown.
constexpr int64_t kUnknownResponseExpiryNs = 60'000'000'000;
// The endpoint monitor's refresh period and ping expiry.
constexpr int64_t kMonitorRefreshMs = 20'000;
constexpr int64_t kMonitorPingExpiryMs = 15'000;

}  // namespace

MultiClient::MultiClient(int32_t connect_timeout_s, int32_t check_period_s,
                         int32_t linger_timeout_s, std::shared_ptr<SSLOptions> ssl_options,
                         std::shared_ptr<QueuePairClientSupport> rdma)
    : refresh_timer_(std::make_shared<RegisteredTimer>(
          "MultiClient::RefreshMetrics",
          [this] {
            // The callback reschedules its own timer after the work is done, so a slow refresh
            // postpones the next one instead of overlapping it.
            RefreshMetrics();
            refresh_timer_->RescheduleWithJitter(RefreshDelayMs());
          },
          /*non_blocking=*/false)),
      rdma_(std::move(rdma)) {
  // The monitor's pings run on a one-thread service of their own, with
  // default (plain) TLS settings.
  auto monitor_service = std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1);
  // Must exist before the clients, since each of them receives it on construction.
  endpoint_monitor_ = std::make_shared<EndpointMonitor>(std::move(monitor_service),
                                                        kMonitorRefreshMs, kMonitorPingExpiryMs);
  // Fewer than one would leave TCP and TLS requests nowhere to go.
  const int32_t nr_clients = std::max(multiclient_nr_clients.Get(), 1);
  for (int32_t i = 0; i < nr_clients; ++i) {
    // The clients also receive a raw pointer to this object, so they must not outlive it; the
    // destructor clears them itself. The index makes the thread names distinct.
    clients_.push_back(std::make_unique<Client>(
        connect_timeout_s, check_period_s, linger_timeout_s, ssl_options,
        std::string(Client::kDefaultThreadName) + std::to_string(i), endpoint_monitor_, this));
  }
  if (rdma_ != nullptr) {
    rdma::CompletionHandler* const rdma_completion_hander = rdma_->completion_handler();
    rdma::QueuePairRepository* const queue_pair_repository = rdma_->repository();
    CHECK(rdma_completion_hander != nullptr);
    CHECK(queue_pair_repository != nullptr);
    for (int32_t i = 0; i < multiclient_nr_queue_pair_clients.Get(); ++i) {
      std::shared_ptr<RpcClient> client = rdma_->MakeQueuePairClient(endpoint_monitor_);
      // No client may come back, so the list can be shorter than configured or empty. SendRequest
      // therefore goes by its actual size.
      if (client != nullptr) queue_pair_clients_.push_back(std::move(client));
    }
    rdma_->AddRepositoryToStatusPage();
  }
  // Scheduled last, because the callback walks clients_, which must not grow any more by then.
  GetDefaultTimer()->ScheduleWithJitter(refresh_timer_, RefreshDelayMs());
}

MultiClient::~MultiClient() {
  // Waits for a refresh that is running.
  refresh_timer_->Cancel();
  // Safe to drop only after Cancel, as the callback itself uses refresh_timer_ to reschedule.
  refresh_timer_.reset();
  if (rdma_ != nullptr) rdma_->RemoveRepositoryFromStatusPage();
  // Clearing the clients here, and not leaving it to member destruction, ends them while the
  // monitor and the unknown-response list still exist, whatever the order of declaration.
  queue_pair_clients_.clear();
  clients_.clear();
  endpoint_monitor_.reset();
}

// Call id 10 with four clients goes to index 2. FIFO requests all go to queue-pair client 0, so
// that they share one client; on the TCP path a FIFO request fails the CHECK and ends the process.
void MultiClient::SendRequest(std::shared_ptr<ClientRequest> request) {
  if (!queue_pair_clients_.empty() && request->target_descriptor().use_rdma()) {
    const size_t index =
        request->connection_key().is_fifo() ? 0 : request->call_id() % queue_pair_clients_.size();
    queue_pair_clients_[index]->SendRequest(std::move(request));
    return;
  }
  CHECK(!request->connection_key().is_fifo())
      << "!request->connection_key().is_fifo_: The client is not expected to use FIFO channels";
  const uint32_t call_id = request->call_id();
  // The divisor cannot be zero, as the constructor makes at least one TCP client.
  clients_[call_id % clients_.size()]->SendRequest(std::move(request));
}

// There is no pool to offer for any target, so callers must be ready for null.
std::shared_ptr<RpcTargetConnectionPool> MultiClient::GetTargetConnectionPool(
    const TargetDescriptor& /*target*/) {
  return nullptr;
}

void MultiClient::SetRpcChannelFactory(RpcChannelFactory* factory) {
  // Only the RDMA queue-pair clients take the factory.
  for (const std::shared_ptr<RpcClient>& client : queue_pair_clients_) client->SetRpcChannelFactory(factory);
}

std::shared_ptr<EndpointMonitor> MultiClient::GetEndpointMonitor() { return endpoint_monitor_; }

bool MultiClient::IsEndpointDead(std::string_view host, uint16_t port) {
  return endpoint_monitor_->IsDead(std::string(host), port);
}

void MultiClient::Start() {
  // Every client, queue-pair clients first; a failure stops those started.
  std::vector<RpcClient*> all;
  for (const std::shared_ptr<RpcClient>& client : queue_pair_clients_) all.push_back(client.get());
  for (const std::unique_ptr<Client>& client : clients_) all.push_back(client.get());
  for (size_t i = 0; i < all.size(); ++i) {
    try {
      all[i]->Start();
    } catch (...) {
      // If the third client throws, the first two are stopped and the third is not. The original
      // exception then reaches the caller.
      for (size_t j = 0; j < i; ++j) all[j]->Stop();
      throw;
    }
  }
}

// The refresh timer and the endpoint monitor are not touched here; they go in the destructor.
void MultiClient::Stop() {
  for (const std::shared_ptr<RpcClient>& client : queue_pair_clients_) client->Stop();
  for (const std::unique_ptr<Client>& client : clients_) client->Stop();
}

void MultiClient::RegisterUnknownResponse(uint32_t call_id, std::string received_on,
                                          std::string received_on_details,
                                          std::string response) {
  const int64_t now = GetClock()->SteadyCoarseNowNs();
  MutexLock lock(&unknown_responses_mutex_);
  // Appending at the back keeps the list in order of arrival, which the expiry in RefreshMetrics
  // relies on.
  unknown_responses_.push_back(UnknownResponse{now, call_id, std::move(received_on),
                                               std::move(received_on_details),
                                               std::move(response)});
}

// Returns a snapshot that may repeat an id. Records can expire or be claimed before the caller
// acts on it, and FoundUnknownResponse then simply finds nothing.
std::vector<uint32_t> MultiClient::GetUnknownResponseCallIds() {
  std::vector<uint32_t> call_ids;
  MutexLock lock(&unknown_responses_mutex_);
  call_ids.reserve(unknown_responses_.size());
  for (const UnknownResponse& record : unknown_responses_) call_ids.push_back(record.call_id);
  return call_ids;
}

void MultiClient::FoundUnknownResponse(const ClientRequest& request, const std::string& sent_on,
                                       const std::string& sent_on_details) {
  const uint32_t call_id = request.call_id();
  std::vector<UnknownResponse> found;
  {
    MutexLock lock(&unknown_responses_mutex_);
    for (auto it = unknown_responses_.begin(); it != unknown_responses_.end();) {
      if (it->call_id == call_id) {
        // Takes every record with this call id, not just the first. Removing them here keeps
        // RefreshMetrics from counting them a second time as unknown, and the metrics and logging
        // below run without the lock.
        found.push_back(std::move(*it));
        it = unknown_responses_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const UnknownResponse& record : found) {
    client_metrics::unknown_request_different_connection.Increment();
    client_metrics::unknown_request_different_connection_instances.Append(
        std::to_string(call_id) + ": Sent on " + sent_on + "; Received on " + record.received_on +
        "\n");
    LOG(ERROR) << "Network Problems! Found request " << call_id << " in connection " << sent_on
               << "(" << sent_on_details << ")"
               << " for unknown response on " << record.received_on << "("
               << record.received_on_details << ")"
               << " Response: " << record.response << "\nRequest: "
               << request.GetRPCHeaderAsString();
  }
}

void MultiClient::RefreshMetrics() {
  // Emptied first, so the histogram shows the clients' present loads and not a sum over past
  // refreshes.
  worker_load.Reset();
  Client::ConnectionLoadHistogram()->Reset();
  int32_t sum = 0;
  int32_t max = 0;
  for (const std::unique_ptr<Client>& client : clients_) {
    client->RefreshLoad();
    const int32_t load = client->load_percent();
    worker_load.AddSample(load, 1);
    sum += load;
    max = std::max(max, load);
  }
  // Integer division drops the fraction: loads of 10, 20, 25 and 30 sum to 85 and give an average
  // of 21, with a maximum of 30.
  worker_load_average.Set(clients_.empty() ? 0 : sum / static_cast<int32_t>(clients_.size()));
  worker_load_max.Set(max);
  const int64_t now = GetClock()->SteadyCoarseNowNs();
  // Counted under the lock that drops them: the refresh timer and a caller
  // may both refresh, and whoever then finds the records gone must find them
  // counted as well.
  MutexLock lock(&unknown_responses_mutex_);
  int64_t expired = 0;
  // Looking at the front suffices because the oldest records are there. The comparison is strict:
  // a record exactly 60 s old stays until a later refresh.
  while (!unknown_responses_.empty() &&
         now - unknown_responses_.front().registered_ns > kUnknownResponseExpiryNs) {
    unknown_responses_.pop_front();
    ++expired;
  }
  client_metrics::unknown_request.IncrementBy(expired);
}

}  // namespace velmora::rpc
