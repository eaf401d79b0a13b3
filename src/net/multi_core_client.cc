/*
 * Routes requests into a connection repository, whose connections come from a factory that puts a
 * transport into a handle and starts its connect. The client itself is a thin layer: sends, pool
 * lookups and questions about call ids go to the repository, endpoint health to the factory's
 * monitor. Factory and handles get a plain pointer back to the client, so it has to stay valid
 * while they use it. Shutdown runs in a fixed order: the periodic check ends, the repository
 * closes its connections, and the factory waits for its handles before it releases monitor and I/O
 * service.
 */
#include "net/multi_core_client.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/global_constant.h"
#include "base/system.h"
#include "net/asio_service.h"
#include "net/connection_handle.h"
#include "net/endpoint_monitor.h"
#include "net/ssl_options.h"
#include "net/target_descriptor.h"
#include "net/transport_asio_implementation.h"
#include "net/transport_dummy_implementation.h"
#include "threads/timer.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// Read anew for each connection made; CreateConnection passes on only whether it is non-zero, so
// 20 and 1 have the same effect there.
GlobalConstant<int32_t> connection_batch_send(
    "connection_batch_send", 20,
    "Maximum number of synchronously executed sends before the worker stops.");

// The endpoint monitor's settings of both network clients.
constexpr int64_t kMultiCoreMonitorRefreshMs = 20'000;
constexpr int64_t kMultiCoreMonitorPingExpiryMs = 15'000;
// How long the factory waits for its handles to go.
constexpr int kFactoryHandleWaitSteps = 10'000;
// 10,000 steps of 1 ms bound the wait at roughly ten seconds, somewhat more since a sleep may
// overrun.
constexpr std::chrono::milliseconds kFactoryHandleWaitStep(1);

// A positive count is taken as given (2 makes two threads); zero and negative counts both leave
// the number to the service's own default.
std::shared_ptr<AsioService> MakeClientAsioService(std::shared_ptr<SSLOptions> ssl_options,
                                                   int32_t nr_threads) {
  if (nr_threads > 0) return std::make_shared<AsioService>(std::move(ssl_options), nr_threads);
  return std::make_shared<AsioService>(std::move(ssl_options));
}

}  // namespace

// ConnectionHandleFactory.

ConnectionHandleFactory::ConnectionHandleFactory(std::shared_ptr<SSLOptions> ssl_options,
                                                 MultiCoreClient* client, int32_t connect_timeout_s,
                                                 const std::string& backend, int32_t nr_threads)
    : ssl_options_(ssl_options),
      asio_service_(MakeClientAsioService(ssl_options, nr_threads)),
      endpoint_monitor_(std::make_shared<EndpointMonitor>(asio_service_, kMultiCoreMonitorRefreshMs,
                                                          kMultiCoreMonitorPingExpiryMs)),
      client_(client),
      connect_timeout_s_(connect_timeout_s),
      has_tls_setup_(ssl_options != nullptr && ssl_options->enabled()),
      backend_(backend == "dummy" ? kDummyBackend : kAsioBackend) {}

// Polls until every recorded handle has expired, and leaves without sleeping when none is alive at
// the first look. Once the steps are used up it goes on even if a handle remains.
ConnectionHandleFactory::~ConnectionHandleFactory() {
  // A handle's last reference may still be held for a moment by a callback
  // on an I/O thread; the transport inside it must not outlive the service.
  for (int step = 0; step < kFactoryHandleWaitSteps; ++step) {
    bool any_alive = false;
    {
      MutexLock lock(&handles_mutex_);
      for (const std::weak_ptr<ConnectionHandle>& handle : handles_) {
        any_alive = any_alive || !handle.expired();
      }
    }
    if (!any_alive) break;
    std::this_thread::sleep_for(kFactoryHandleWaitStep);
  }
  // The monitor was built over the I/O service, so its reference goes first.
  endpoint_monitor_.reset();
  asio_service_.reset();
}

std::shared_ptr<TargetConnection> ConnectionHandleFactory::CreateConnection(
    const TargetDescriptor& target, std::function<void()> on_close) {
  std::unique_ptr<TransportInterface> transport;
  if (backend_ == kDummyBackend) {
    transport =
        std::make_unique<TransportDummyImplementation>(asio_service_, target, connect_timeout_s_);
  } else {
    transport =
        std::make_unique<TransportAsioImplementation>(asio_service_, target, connect_timeout_s_);
  }
  std::shared_ptr<ConnectionHandle> handle =
      ConnectionHandle::Create(target, endpoint_monitor_, std::move(transport), connect_timeout_s_,
                               1, connection_batch_send.Get() != 0, client_, std::move(on_close));
  {
    MutexLock lock(&handles_mutex_);
    // Pruning on each creation keeps the list from growing with every reconnect or closed
    // connection: of three entries with two expired, one stays and the new handle makes two.
    std::erase_if(handles_,
                  [](const std::weak_ptr<ConnectionHandle>& old) { return old.expired(); });
    handles_.push_back(handle);
  }
  // Connects outside the lock and only after the handle is recorded, so the destructor's wait
  // already covers callbacks the connect sets off.
  handle->Connect();
  return handle;
}

std::string ConnectionHandleFactory::RefuseUnencryptableTarget(const TargetDescriptor& target) {
  // The rpc:: prefix is needed: unqualified, the name would find this member instead of the free
  // function. The options pointer is null for a client made without TLS.
  return rpc::RefuseUnencryptableTarget(ssl_options_.get(), target);
}

// MultiCoreClient.

MultiCoreClient::MultiCoreClient(int32_t connect_timeout_s, int32_t check_period_s,
                                 int32_t linger_timeout_s, std::shared_ptr<SSLOptions> ssl_options,
                                 std::string backend, int32_t nr_threads)
    : periodic_checks_timer_(std::make_shared<RegisteredTimer>(
          "MultiCoreClient::RunPeriodicChecks",
          [this] {
            RunPeriodicChecks();
            // Rescheduled only after the check has returned, so the period counts from its end and
            // a slow check delays the next one. Widening before the multiplication keeps large
            // periods from overflowing 32 bits.
            periodic_checks_timer_->Reschedule(static_cast<int64_t>(check_period_s_) * 1000);
          },
          /*non_blocking=*/true)),
      check_period_s_(check_period_s),
      connection_factory_(std::make_shared<ConnectionHandleFactory>(
          std::move(ssl_options), this, connect_timeout_s, backend, nr_threads)),
      connection_repository_(linger_timeout_s, connection_factory_) {
  // Scheduled in the body, not in the initializer list, because the callback uses the repository,
  // which is built after the timer.
  GetDefaultTimer()->ScheduleWithJitter(periodic_checks_timer_,
                                        static_cast<int64_t>(check_period_s_) * 1000);
}

MultiCoreClient::~MultiCoreClient() {
  Stop();
  // Stop returns early when the client was already stopped; this cancel still comes before the
  // members that the timer's callback reaches through `this` are destroyed.
  periodic_checks_timer_->Cancel();
}

void MultiCoreClient::SendRequest(std::shared_ptr<ClientRequest> request) {
  connection_repository_.SendRequest(std::move(request));
}

std::shared_ptr<RpcTargetConnectionPool> MultiCoreClient::GetTargetConnectionPool(
    const TargetDescriptor& target) {
  return connection_repository_.GetOrCreatePool(target);
}

std::shared_ptr<EndpointMonitor> MultiCoreClient::GetEndpointMonitor() {
  return connection_factory_->endpoint_monitor();
}

bool MultiCoreClient::IsEndpointDead(std::string_view host, uint16_t port) {
  return connection_factory_->endpoint_monitor()->IsDead(std::string(host), port);
}

void MultiCoreClient::Stop() {
  // The exchange lets exactly one caller do the shutdown; later or concurrent callers return at
  // once, without waiting for it to finish.
  if (stopped_.exchange(true)) return;
  // Cancel waits for a check that is running (it holds the timer's lock).
  periodic_checks_timer_->Cancel();
  // Comes after the cancel so that no timer-driven check works on the repository while it closes.
  connection_repository_.Stop();
}

bool MultiCoreClient::HoldsRequest(uint32_t call_id) {
  return connection_repository_.HoldsRequest(call_id);
}

bool MultiCoreClient::MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                                         const std::string& details, const std::string& response) {
  return connection_repository_.MaybeCancelRequest(call_id, received_on, details, response);
}

// One pass without rescheduling, which only the timer's callback does, so a direct call adds no
// second chain of checks.
void MultiCoreClient::RunPeriodicChecks() { connection_repository_.RunPeriodicChecks(); }

}  // namespace velmora::rpc
