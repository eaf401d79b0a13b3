/*
 * Decides whether one server endpoint is alive, from evidence such as request traffic, new
 * connections and ping answers. RefreshLiveness reads the counters that the request path keeps,
 * sends the next ping and passes its verdict to UpdateStateLocked; OnPingResponse and
 * AddConnection get there through UpdateState. UpdateStateLocked takes mutex_, changes alive_ and
 * collects the subscribers to tell, and they are told after the mutex is released. Separately,
 * connections_ holds a record per local port, made by AddConnection, filled by UpdateTcpInfo and
 * read by Describe, ToJson and ToHtml.
 */
#include "net/monitored_endpoint.h"

#include <cmath>
#include "base/json.h"
#include <sstream>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "metrics/counter_metrics.h"
#include "net/ping_service_client.h"
#include "time/clock.h"
#include "time/global_time.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// Thresholds of the TCP warnings and the status page's colours.
constexpr int64_t kTcpWarningIntervalS = 850;
// Round trip times are in microseconds, so this is 500 ms. The comparisons are strict: exactly 500
// ms is not yet high.
constexpr uint32_t kHighRttUs = 500'000;
constexpr uint32_t kElevatedRttUs = 100'000;
constexpr uint8_t kRetransmitTimeoutsThreshold = 10;
// A dead endpoint without subscribers leaves the table after this many
// unanswered pings.
constexpr int32_t kMaxUnansweredPings = 100;
// The peer's own status server listens this far above its service port.
constexpr int32_t kStatusServerPortOffset = 10;

// Goes up by one at each refresh that finds a ping outstanding and no response since the refresh
// before.
CounterMetric rpc_client_lost_pings("/rpc_client/lost_pings",
                                    "Number of pings that were lost or took too long to return");

// The port is added as an integer before it becomes text: service port 8000 gives 8010. Since the
// host comes without its port, a colon in it can only belong to an IPv6 address.
std::string StatusServerLink(const std::string& host, int32_t port) {
  // IPv6 hosts go in brackets, or the link names no port.
  const bool ipv6 = host.find(':') != std::string::npos;
  return std::string("http://") + (ipv6 ? "[" : "") + host + (ipv6 ? "]" : "") + ":" +
         std::to_string(port + kStatusServerPortOffset);
}

// The value goes between the quotes unescaped, so pass fixed style text without double quotes, as
// ToHtml does.
std::string StyleAttribute(const char* value) {
  return std::string("style=\"") + value + "\"";
}

}  // namespace

int64_t EndpointMonitorGlobalTimeMs() {
  // Time sync's estimate of the cluster's time once it exists, the wall
  // clock before.
  return GetGlobalTimeMs();
}

// Works on strong references gathered earlier under mutex_. A subscriber removed in between can
// therefore still receive this one call, but cannot be destroyed during it.
void MonitoredEndpoint::StateNotification::Deliver() const {
  for (const std::shared_ptr<EndpointSubscriber>& subscriber : subscribers) {
    subscriber->OnEndpointStateChanged(alive, restarted);
  }
}

// The start time begins as the moment of creation. A server that was already running reports an
// earlier one, which UpdateStateLocked takes over without calling it a restart.
MonitoredEndpoint::MonitoredEndpoint(PingServiceClient* ping_client, std::string host,
                                     uint16_t port)
    : host_(std::move(host)),
      port_(port),
      ping_client_(ping_client),
      service_start_ms_(EndpointMonitorGlobalTimeMs()) {
  subscribers_.max_load_factor(1.0);
}

int64_t MonitoredEndpoint::service_start_ms() {
  MutexLock lock(&mutex_);
  return service_start_ms_;
}

// Acquires mutex_ itself, so callers must not hold it. The result carries subscribers only if the
// state flipped or a restart was seen; otherwise delivering it does nothing, and callers need not
// check.
MonitoredEndpoint::StateNotification MonitoredEndpoint::UpdateStateLocked(
    bool alive, int64_t service_start_ms) {
  MutexLock lock(&mutex_);
  StateNotification notification{.subscribers = {}, .alive = alive, .restarted = false};
  if (service_start_ms != 0) {
    // With 1000 kept, a reported 1500 is a restart and is kept; a reported 900 replaces the 1000
    // silently; another 1000 changes nothing.
    if (service_start_ms_ < service_start_ms) {
      LOG(INFO) << "Server " << host_ << ":" << port_ << " has been restarted. "
                << "Previous start time " << service_start_ms_ << ", current start time "
                << service_start_ms;
      service_start_ms_ = service_start_ms;
      notification.restarted = true;
    } else if (service_start_ms_ > service_start_ms) {
      // The first answer replaces the estimate made at creation.
      service_start_ms_ = service_start_ms;
    }
  }
  const bool was_alive = alive_.load();
  // A restart gets past this even when the endpoint was alive all along, so its subscribers hear
  // of it with alive still true.
  if (!notification.restarted && alive == was_alive) {
    return notification;
  }
  if (alive != was_alive) {
    if (alive) {
      // Coming back is news enough; a restart found with it is not told.
      notification.restarted = false;
      if (service_start_ms == 0) {
        // Revived by traffic or a connection, which carry no start time: the present moment stands
        // in as an estimate, and a later ping answer with an earlier start time corrects it
        // without reporting a restart.
        service_start_ms_ = EndpointMonitorGlobalTimeMs();
      }
    } else {
      LOG(WARNING) << "Server " << host_ << ":" << port_
                   << " did not respond to requests or pings, considering dead. "
                   << "Notifying " << subscribers_.size() << " connections with "
                   << requests_in_flight_.load() << " requests in flight.";
    }
  }
  // Expired subscribers are skipped here and left in the table; RefreshLiveness erases them.
  for (const auto& [id, weak_subscriber] : subscribers_) {
    if (std::shared_ptr<EndpointSubscriber> subscriber = weak_subscriber.lock()) {
      notification.subscribers.push_back(std::move(subscriber));
    }
  }
  // Set before the notification is returned, so a subscriber that asks IsAlive while being told
  // does not find the old state merely because the change is still pending.
  alive_.exchange(alive);
  return notification;
}

void MonitoredEndpoint::UpdateState(bool alive, int64_t service_start_ms) {
  UpdateStateLocked(alive, service_start_ms).Deliver();
}

void MonitoredEndpoint::OnPingResponse(int64_t /*sent_ms*/, int64_t service_start_ms) {
  // Clearing the count keeps the next refresh from taking this answered ping for a lost one.
  unanswered_pings_.exchange(0);
  UpdateState(true, service_start_ms);
}

void MonitoredEndpoint::AddConnection(const void* subscriber_id, uint16_t local_port,
                                      const std::string& target,
                                      const ChannelSecurityInformation& security) {
  // Must come before the lock below: UpdateState takes mutex_ itself and then calls subscribers,
  // which has to happen with the mutex free.
  UpdateState(true, 0);
  MutexLock lock(&mutex_);
  connections_.try_emplace(local_port,
                           ConnectionInfo{.tcp = {},
                                          .target = target,
                                          .security = security,
                                          .owner = reinterpret_cast<uint64_t>(subscriber_id)});
}

void MonitoredEndpoint::RemoveConnection(const void* subscriber_id, uint16_t local_port) {
  MutexLock lock(&mutex_);
  const auto it = connections_.find(local_port);
  // The owner is the subscriber's pointer value, used for comparison and not dereferenced. A late
  // removal by one subscriber thus leaves a record that belongs to another.
  if (it != connections_.end() && it->second.owner == reinterpret_cast<uint64_t>(subscriber_id)) {
    connections_.erase(it);
  }
}

void MonitoredEndpoint::AddSubscriber(const void* subscriber_id,
                                      std::weak_ptr<EndpointSubscriber> subscriber) {
  MutexLock lock(&mutex_);
  // Holds the subscriber weakly, so being listed here does not keep it alive. For an id already
  // present the first entry stays.
  subscribers_.try_emplace(reinterpret_cast<uint64_t>(subscriber_id), std::move(subscriber));
}

void MonitoredEndpoint::RemoveSubscriber(const void* subscriber_id) {
  MutexLock lock(&mutex_);
  const auto it = subscribers_.find(reinterpret_cast<uint64_t>(subscriber_id));
  if (it == subscribers_.end()) {
    return;
  }
  // If the subscriber has expired or reports no local port, just its table entry is removed.
  // GetLocalPort runs under mutex_, so its implementation must not call back into methods that
  // lock this endpoint.
  if (std::shared_ptr<EndpointSubscriber> subscriber = it->second.lock()) {
    const std::expected<uint16_t, std::string> local_port = subscriber->GetLocalPort();
    if (local_port) {
      connections_.erase(*local_port);
    }
  }
  subscribers_.erase(it);
}

// Two keep-alives and a final response to one request add 3 to the responses but take only 1 off
// the requests in flight.
void MonitoredEndpoint::OnResponseReceived(bool interim) {
  responses_since_refresh_.fetch_add(1);
  if (!interim) {
    requests_in_flight_.fetch_sub(1);
  }
}

// Example with one request in flight and a silent server: the first refresh raises the unanswered
// count from 0 to 1 and pings; the second finds 1, counts a lost ping, reports the endpoint dead,
// raises the count to 2 and pings again. An endpoint with no request in flight and no ping
// outstanding is not pinged.
bool MonitoredEndpoint::RefreshLiveness(std::vector<StateNotification>* notifications) {
  {
    MutexLock lock(&mutex_);
    // Expired entries go first, since the emptiness test below should count subscribers that still
    // exist.
    std::erase_if(subscribers_, [](const auto& entry) { return entry.second.expired(); });
    if (subscribers_.empty() &&
        (alive_.load() || unanswered_pings_.load() > kMaxUnansweredPings)) {
      return true;
    }
  }
  // Reads and clears in one atomic step, so a response arriving at this moment is counted either
  // now or at the next refresh, not lost between a read and a reset.
  if (responses_since_refresh_.exchange(0) != 0) {
    unanswered_pings_.exchange(0);
    notifications->push_back(UpdateStateLocked(true, 0));
    return false;
  }
  if (unanswered_pings_.load() > 0) {
    // The last refresh's ping went unanswered and nothing else came back.
    rpc_client_lost_pings.Increment();
    // Runs at every further silent refresh too, but subscribers hear of the death once: with
    // alive_ already false the notification comes back empty.
    notifications->push_back(UpdateStateLocked(false, 0));
  }
  // A dead endpoint keeps being pinged through the first condition even when no request waits,
  // which is how it can be found alive again.
  if (unanswered_pings_.load() > 0 || requests_in_flight_.load() != 0) {
    // Counted before sending, so that a fast answer resets the count after this step and is not
    // overtaken by it. Without a ping client the count still rises, and continued silence makes
    // the endpoint dead at the next refresh.
    unanswered_pings_.fetch_add(1);
    if (ping_client_ == nullptr) {
      LOG(INFO) << "No ping service registered";
      return false;
    }
    // Held weakly: an answer that comes after the endpoint left the table
    // and its last connection went reaches nothing.
    std::weak_ptr<MonitoredEndpoint> endpoint = weak_from_this();
    try {
      ping_client_->SendPing(host_, static_cast<uint16_t>(port_),
                             [endpoint](long sent_ms, long service_start_ms) {
                               if (std::shared_ptr<MonitoredEndpoint> alive = endpoint.lock()) {
                                 alive->OnPingResponse(sent_ms, service_start_ms);
                               }
                             });
    } catch (const std::system_error& error) {
      // A failed send is treated like a lost ping: the count stays raised, and unless something
      // else arrives the next refresh declares the endpoint dead.
      LOG(WARNING) << "Cannot ping " << host_ << ":" << port_ << ": " << error.what();
    }
  }
  return false;
}

void MonitoredEndpoint::UpdateTcpInfo(const TcpConnectionInfo& info, int64_t now_s) {
  // The interval runs from the last check, whether or not that check logged anything: after one at
  // 1000 s the next is due at 1850 s.
  if (now_s >= last_tcp_warning_s_.load() + kTcpWarningIntervalS) {
    if (info.rtt > kHighRttUs) {
      // Widened to 64 bits before the conversion from microseconds to nanoseconds, where 600,000
      // becomes 600,000,000.
      LOG(WARNING) << "TCP RoundTripTime to " << host_ << ":" << port_
                   << " is higher than usual with " << FormatDurationNs(int64_t{info.rtt} * 1000)
                   << ". Please check your network for optimal performance.";
    }
    if (info.retransmits > kRetransmitTimeoutsThreshold) {
      LOG(WARNING) << "TCP retransmit timeouts (" << static_cast<int>(info.retransmits)
                   << ") occurred on a connection to " << host_ << ":" << port_
                   << ". Please check your network for optimal performance.";
    }
    last_tcp_warning_s_.store(now_s);
  }
  MutexLock lock(&mutex_);
  // Statistics for a port without a record are dropped; this method does not create records.
  const auto it = connections_.find(info.local_port);
  if (it != connections_.end()) {
    it->second.tcp = info;
  }
}

std::string MonitoredEndpoint::Describe(int32_t local_port) {
  std::ostringstream out;
  out << host_ << ":" << port_ << " " << (IsAlive() ? "alive " : "dead ");
  // Checked before the cast to 16 bits below, where 65536 would wrap to 0 and look up the wrong
  // port. A negative port asks for the short form.
  if (local_port < 0 || local_port >= 65536) {
    return out.str();
  }
  MutexLock lock(&mutex_);
  // Counts subscribers, not connection records, so it can differ from the number of records held.
  // The statistics below appear only where they are not zero.
  out << "#connections: " << subscribers_.size() << " ";
  const auto it = connections_.find(static_cast<uint16_t>(local_port));
  if (it == connections_.end()) {
    out << "No detailed information for local port " << local_port;
    return out.str();
  }
  out << "Local port: " << local_port << " ";
  const TcpConnectionInfo& tcp = it->second.tcp;
  auto duration_us = [](uint64_t us) { return FormatDurationNs(static_cast<int64_t>(us) * 1000); };
  if (tcp.retransmits != 0) out << "Retrans: " << static_cast<int>(tcp.retransmits) << " ";
  if (tcp.total_retrans != 0) out << "Tot retrans: " << tcp.total_retrans << " ";
  if (tcp.retrans != 0) out << "Retrans out: " << tcp.retrans << " ";
  if (tcp.rto != 0) out << "RTO: " << duration_us(tcp.rto) << " ";
  if (tcp.rtt != 0) {
    out << "RTT: " << duration_us(tcp.rtt) << " ";
    if (tcp.rttvar != 0) out << "+-" << duration_us(tcp.rttvar) << " ";
  }
  if (tcp.delivery_rate != 0) out << "Delivery Rate: " << FormatByteSize(tcp.delivery_rate, 2) << " ";
  if (tcp.delivery_rate_app_limited) out << "App limited: 1 ";
  if (tcp.reordering != 0) out << "Reorders: " << tcp.reordering << " ";
  if (tcp.busy_time != 0) out << "Busy Sending: " << duration_us(tcp.busy_time) << " ";
  if (tcp.rwnd_limited != 0) out << "Recv Win Limit: " << duration_us(tcp.rwnd_limited) << " ";
  if (tcp.sndbuf_limited != 0) out << "Send Buf Limit: " << duration_us(tcp.sndbuf_limited) << " ";
  if (tcp.bytes_received != 0) out << "Recv: " << FormatByteSize(tcp.bytes_received, 2) << " ";
  if (tcp.bytes_acked != 0) out << "Acked: " << FormatByteSize(tcp.bytes_acked, 2) << " ";
  return out.str();
}

nlohmann::json MonitoredEndpoint::ToJson() {
  nlohmann::json endpoint;
  endpoint["alive"] = IsAlive();
  nlohmann::json connections = nlohmann::json::array();
  size_t nr_connections = 0;
  {
    // The lock covers the tables alone; the liveness flag and the requests in flight are atomics
    // read outside it, so the object is not one exact instant.
    MutexLock lock(&mutex_);
    for (const auto& [local_port, info] : connections_) {
      const TcpConnectionInfo& tcp = info.tcp;
      nlohmann::json connection;
      connection["source"]["ip"] = tcp.local_address;
      connection["source"]["port"] = local_port;
      nlohmann::json& stats = connection["stats"];
      stats["retransmits"] = static_cast<unsigned>(tcp.retransmits);
      stats["retrans_out"] = tcp.retrans;
      stats["total_retransmits"] = tcp.total_retrans;
      stats["rto_us"] = tcp.rto;
      stats["rtt_us"] = tcp.rtt;
      stats["rtt_variance_us"] = tcp.rttvar;
      stats["delivery_rate"] = tcp.delivery_rate;
      stats["delivery_rate_app_limited"] = tcp.delivery_rate_app_limited;
      stats["reorderings"] = tcp.reordering;
      stats["busy_sending_data_us"] = tcp.busy_time;
      stats["receive_window_limited_us"] = tcp.rwnd_limited;
      stats["send_buffer_limited_us"] = tcp.sndbuf_limited;
      stats["received_bytes"] = tcp.bytes_received;
      stats["acked_bytes"] = tcp.bytes_acked;
      connection["target"] = info.target;
      connections.push_back(std::move(connection));
    }
    // Taken from the subscribers, whereas the array above lists connection records, so the two
    // sizes may differ.
    nr_connections = subscribers_.size();
  }
  endpoint["connections"] = std::move(connections);
  endpoint["nr_connections"] = nr_connections;
  endpoint["stats"]["requests_in_flight"] = requests_in_flight_.load();
  endpoint["target"]["ip"] = host_;
  endpoint["target"]["port"] = port_;
  return endpoint;
}

std::string MonitoredEndpoint::ToHtml() {
  // Read once, so that the endpoint's row and its connection rows agree even if the state changes
  // meanwhile.
  const bool alive = IsAlive();
  const char* const dead_style = "background: rgb(255,100,100);";
  auto duration_us = [](uint64_t us) { return FormatDurationNs(static_cast<int64_t>(us) * 1000); };
  std::ostringstream out;
  MutexLock lock(&mutex_);
  // Both kinds of row span 25 columns: here six cells and a filler of 19, below a filler of 6 and
  // 19 cells. Adding a column means adjusting the matching colspan. The lock is held throughout
  // because the start time and the connection records are read here.
  out << "<tr class=\"mainTable\" "
      << StyleAttribute(alive ? "background: rgb(230,230,230);" : dead_style) << ">"
      << "<td style=\"background: white\"></td>"
      << "<td><a href=\"" << EscapeHtml(StatusServerLink(host_, port_)) << "\">" << port_
      << "</a></td>"
      << "<td>" << (alive ? "Alive" : "Dead") << "</td>"
      << "<td>" << FormatDurationMs(EndpointMonitorGlobalTimeMs() - service_start_ms_) << " ago"
      << "</td>"
      << "<td>" << requests_in_flight_.load() << "</td>"
      << "<td>" << connections_.size() << "</td>"
      << "<td colspan=\"19\" style=\"background: white;\"></td></tr>";
  for (const auto& [local_port, info] : connections_) {
    const TcpConnectionInfo& tcp = info.tcp;
    // The higher RTT limit is tested first, so 600 ms turns red and 250 ms yellow. Addresses,
    // targets and certificate texts are escaped because they are not fixed text of this page.
    out << "<tr class=\"mainTable\" " << (alive ? "" : StyleAttribute(dead_style)) << ">"
        << "<td colspan=\"6\" style=\"background: white\"></td>"
        << "<td>" << EscapeHtml(tcp.local_address) << ":" << tcp.local_port << "</td>"
        << "<td>" << EscapeHtml(info.target) << "</td>"
        << "<td "
        << (tcp.retransmits > kRetransmitTimeoutsThreshold
                ? StyleAttribute("background:rgb(255,100,100);")
                : "")
        << ">" << static_cast<int>(tcp.retransmits) << "</td>"
        << "<td>" << tcp.retrans << "</td>"
        << "<td>" << tcp.total_retrans << "</td>"
        << "<td>" << tcp.reordering << "</td>"
        << "<td>" << duration_us(tcp.rto) << "</td>"
        << "<td "
        << (tcp.rtt > kHighRttUs       ? StyleAttribute("background:rgb(255,150,150);")
            : tcp.rtt > kElevatedRttUs ? StyleAttribute("background:rgb(255,255,150);")
                                       : "")
        << ">" << duration_us(tcp.rtt) << "</td>"
        << "<td>&#x0b1; "
        << duration_us(static_cast<uint64_t>(std::sqrt(static_cast<double>(tcp.rttvar))))
        << "</td>"
        << "<td>" << (tcp.delivery_rate_app_limited ? "" : "(NL)")
        << FormatByteSize(tcp.delivery_rate, 2) << "/s</td>"
        << "<td>" << duration_us(tcp.busy_time) << "</td>"
        << "<td>" << FormatByteSize(tcp.bytes_received, 2) << "</td>"
        << "<td>" << FormatByteSize(tcp.bytes_acked, 2) << "</td>"
        << "<td>" << duration_us(tcp.rwnd_limited) << "</td>"
        << "<td>" << duration_us(tcp.sndbuf_limited) << "</td>"
        << "<td>" << info.security.mode << "</td>"
        << "<td>" << (info.security.data_encryption ? "yes" : "no") << "</td>"
        << "<td>" << EscapeHtml(info.security.transport_security.cipher) << "</td>"
        << "<td>" << EscapeHtml(info.security.transport_security.peer_cert) << "</td>"
        << "</tr>";
  }
  return out.str();
}

}  // namespace velmora::rpc
