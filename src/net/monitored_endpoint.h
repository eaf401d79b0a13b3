#pragma once

// MonitoredEndpoint: one server endpoint (numeric host text and port) as the
// endpoint monitor sees it, shared between the monitor's table and the
// connections to it.  Connections report traffic (requests sent, responses
// and keep-alive answers, requests ended without response), connects and
// failures; the monitor's refresh turns that, and the answers to its UDP
// pings, into alive or dead, and tells the subscribed connections when the
// state changes or the service was restarted.
//
// Thread safety: every operation may run on any thread.  The request-path
// counters are atomics without a lock; mutex_ guards the subscriber and
// connection tables and the state changes.  Subscribers are told with no
// lock of the endpoint held; RefreshLiveness leaves the telling to its
// caller (the monitor, once it has released its table), so that a
// subscriber never meets a lock of the monitor.
//
// Lock order: a stripe of the monitor's table, then mutex_; GetLocalPort of
// a subscriber is called under mutex_.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/thread_annotations.h"
#include "net/channel_security.h"
#include "net/endpoint_subscriber.h"
#include "net/netlink_service.h"
#include "threads/mutex.h"

namespace velmora::rpc {

class PingServiceClient;

// The cluster-wide time in ms that service start times are kept in.
int64_t EndpointMonitorGlobalTimeMs();

class MonitoredEndpoint : public std::enable_shared_from_this<MonitoredEndpoint> {
 public:
  // Subscribers to tell of one state change, and what to tell them.
  struct StateNotification {
    std::vector<std::shared_ptr<EndpointSubscriber>> subscribers;
    bool alive = false;
    bool restarted = false;
    void Deliver() const;
  };

  // One connection to the endpoint: the latest TCP statistics of its socket
  // (all 0, the address empty, until a collection reports it), its target
  // text and how it is secured.
  struct ConnectionInfo {
    TcpConnectionInfo tcp;
    std::string target;
    ChannelSecurityInformation security;
    // The subscriber whose connection made the record.
    uint64_t owner = 0;
  };

  // `ping_client` may be null: the endpoint then cannot be pinged.  It must
  // outlive every RefreshLiveness.
  MonitoredEndpoint(PingServiceClient* ping_client, std::string host, uint16_t port);
  MonitoredEndpoint(const MonitoredEndpoint&) = delete;
  MonitoredEndpoint& operator=(const MonitoredEndpoint&) = delete;

  // A sign of life or death; `service_start_ms` 0 when unknown.  A later
  // start time than the one kept is a restart.  Tells the subscribers
  // before it returns when the state changed or a restart was seen.
  void UpdateState(bool alive, int64_t service_start_ms);
  void MarkDead() { UpdateState(false, 0); }
  // The ping's answer (its send time is not used).
  void OnPingResponse(int64_t sent_ms, int64_t service_start_ms);
  // A connection to the endpoint was made: alive, and a connection record
  // for `local_port` unless one is there.
  void AddConnection(const void* subscriber_id, uint16_t local_port, const std::string& target,
                     const ChannelSecurityInformation& security);
  // Adds the subscriber unless its id is present.
  void AddSubscriber(const void* subscriber_id, std::weak_ptr<EndpointSubscriber> subscriber);
  // Removes the subscriber and the connection record of its local port.
  void RemoveSubscriber(const void* subscriber_id);
  // The subscriber's connection from `local_port` is gone (reset or
  // closed): its record goes, unless another subscriber's connection has
  // taken the port over since.
  void RemoveConnection(const void* subscriber_id, uint16_t local_port);

  // The request path: one atomic operation each.
  void AddRequestsInFlight(int32_t n) { requests_in_flight_.fetch_add(n); }
  // Every response and keep-alive answer (keep-alives as interim).
  void OnResponseReceived(bool interim);
  // A request ended without its response.
  void OnRequestFinished() { requests_in_flight_.fetch_sub(1); }
  bool IsAlive() const { return alive_.load(); }

  // One refresh step of the monitor: pings the endpoint when work waits and
  // nothing answered, declares it dead when a ping went unanswered.  Returns
  // true when the endpoint may leave the monitor's table.  A state change is
  // appended to *notifications for the caller to deliver after it released
  // its own locks.
  bool RefreshLiveness(std::vector<StateNotification>* notifications);

  // A TCP statistics record of a socket to this endpoint, with the steady
  // coarse time in seconds: warnings at most every 850 s, and the record of
  // the connection with that local port.
  void UpdateTcpInfo(const TcpConnectionInfo& info, int64_t now_s);

  // One line for reports: "host:port alive|dead", and for a local port below
  // 65536 the connection count and that connection's statistics.
  std::string Describe(int32_t local_port);

  // The status page's forms of the endpoint.
  nlohmann::json ToJson();
  std::string ToHtml();

  const std::string& host() const { return host_; }
  int32_t port() const { return port_; }
  int32_t requests_in_flight() const { return requests_in_flight_.load(); }
  int32_t unanswered_pings() const { return unanswered_pings_.load(); }
  int64_t service_start_ms();

 private:
  // The state change under mutex_; empty subscribers when nothing is to be
  // told.
  StateNotification UpdateStateLocked(bool alive, int64_t service_start_ms);

  Mutex mutex_;
  std::atomic<int32_t> requests_in_flight_{0};
  std::atomic<int32_t> responses_since_refresh_{0};
  std::unordered_map<uint64_t, std::weak_ptr<EndpointSubscriber>> subscribers_
      GUARDED_BY(mutex_);
  // Written under mutex_ by exchange, read without it.
  std::atomic<bool> alive_{true};
  std::atomic<int32_t> unanswered_pings_{0};
  const std::string host_;
  const int32_t port_;
  PingServiceClient* const ping_client_;
  std::atomic<int64_t> last_tcp_warning_s_{0};
  int64_t service_start_ms_ GUARDED_BY(mutex_);
  std::map<uint16_t, ConnectionInfo> connections_ GUARDED_BY(mutex_);
};

}  // namespace velmora::rpc
