#pragma once

// EndpointMonitor: decides, for every server endpoint (numeric host text and
// port) that a network client's connections talk to, whether the server
// behind it is alive, and tells the connections when that changes or when
// the server was restarted.  One per network client, shared with its
// connections by shared pointer.
//
// Liveness comes from the connections' traffic, from UDP service pings sent
// when traffic stops while work is outstanding (the refresh, every refresh
// period), and from the connections' own reports.  Restarts show in the
// service start time that every ping answer carries.  The kernel's TCP
// statistics of the sockets to monitored endpoints are collected at most
// every 300 s, on demand, and for the "/connections" page; they feed the
// TCP metrics, warnings and each connection's record.
//
// Thread safety: every operation may run on any thread.  Subscribers are
// told of state changes with no lock of the monitor or an endpoint held.
// Lock order: the status page's lock, a stripe of the endpoint table, an
// endpoint's lock.
//
// Lifetime: created with make_shared; the constructor schedules the refresh
// and registers with the status page.  The destructor cancels the refresh
// and waits for one that runs, leaves the status page (waiting for a page
// being built), then closes the TCP statistics and the ping client (their
// pending callbacks are dropped); endpoints that connections still hold
// live on without the monitor.  The AsioService must run until then.

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/monitored_endpoint.h"
#include "net/netlink_service.h"
#include "net/ping_service_client.h"
#include "threads/concurrent_hashmap.h"
#include "threads/reference_count.h"

namespace velmora {
class RegisteredTimer;
}  // namespace velmora

namespace velmora::rpc {

class AsioService;
class EndpointSubscriber;

// The status page's rows: host text, then port, then the rows' HTML.
using EndpointHtmlRows = std::map<std::string, std::map<int32_t, std::vector<std::string>>>;

class EndpointMonitor {
 public:
  // The network clients use a refresh period of 20,000 ms and forget pings
  // after 15,000 ms.
  EndpointMonitor(std::shared_ptr<AsioService> service, int64_t refresh_period_ms,
                  int64_t ping_expiry_ms);
  ~EndpointMonitor();
  EndpointMonitor(const EndpointMonitor&) = delete;
  EndpointMonitor& operator=(const EndpointMonitor&) = delete;

  // The endpoint, created alive when missing, with the subscriber added
  // (keyed by `subscriber_id`, the subscriber's address).
  std::shared_ptr<MonitoredEndpoint> GetAndSubscribe(const std::string& host, uint16_t port,
                                                     const void* subscriber_id,
                                                     std::weak_ptr<EndpointSubscriber> subscriber);
  // True only for an endpoint in the table that is not alive.
  bool IsDead(const std::string& host, uint16_t port);

  // One refresh: forgets old pings, refreshes every endpoint's liveness
  // (dropping those that may go), tells the subscribers, and collects TCP
  // statistics when the last collection is more than 300 s old.  The refresh
  // timer runs it and schedules the next one.
  void Refresh();
  // Resets the TCP histograms and collects TCP statistics now; returns when
  // the collection has ended.  At most one such collection runs per
  // kRequestedTcpStatisticsIntervalS: a call within that time of the last
  // one returns at once, and its caller reads the last collection.
  void RefreshTcpStatistics();
  static constexpr int64_t kRequestedTcpStatisticsIntervalS = 10;
  // Called for every socket a collection reports: updates the connection
  // record and the TCP metrics when the remote end is monitored.
  void NetlinkCallback(const std::pair<std::string, int32_t>& remote,
                       const TcpConnectionInfo& info);

  // The status page's parts: every endpoint's rows, and every endpoint's
  // JSON under (*element)[host][port text].
  void GenerateHtml(EndpointHtmlRows* rows);
  void GenerateJson(nlohmann::json* element);

  PingServiceClient* ping_client() { return &ping_client_; }

 private:
  using Key = std::pair<std::string, uint16_t>;

  void CollectTcpStatistics();

  const int64_t refresh_period_ms_;
  const int64_t ping_expiry_ms_;
  ConcurrentHashmap<Key, std::shared_ptr<MonitoredEndpoint>> endpoints_;
  std::shared_ptr<RegisteredTimer> refresh_timer_;
  PingServiceClient ping_client_;
  std::atomic<int64_t> last_tcp_refresh_s_{0};
  // When RefreshTcpStatistics last collected (steady coarse seconds); far in
  // the past at first, so that the first call collects.
  std::atomic<int64_t> last_requested_tcp_refresh_s_{std::numeric_limits<int32_t>::min()};
  NetlinkService netlink_service_;
  // Refreshes and collections running; the destructor waits for them.
  ReferenceCount running_refreshes_;
};

}  // namespace velmora::rpc
