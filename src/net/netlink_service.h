#pragma once

// Collects, on request, the kernel's TCP statistics of every established TCP
// connection of the host (socket diagnostics over NETLINK_SOCK_DIAG) and
// hands each connection's record to a callback.  A collection reads the IPv4
// connections and then the IPv6 ones; one collection runs at a time, on a
// task of the default executor.
//
// Only answers of the kernel (port id 0) to the pass's own request (its
// sequence number) are read; a malformed answer ends that pass with an
// error in the log.  Nothing here throws or ends the process on what the
// kernel sends.
//
// Lifetime: the state a collection uses is shared with the running task, so
// it outlives the service.  The destructor stops the running collection and
// waits for it up to "netlink_shutdown_wait_ms"; when it does not return in
// time this is logged, a callback that is running is still waited for, and
// no callback is called any more.
//
// Thread safety: Refresh and RefreshAndWait may be called from any thread.
// The callbacks run on the collecting task, one connection after the other.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// One connection's TCP statistics; fields the running kernel does not report
// stay 0.
struct TcpConnectionInfo {
  std::string local_address;
  uint16_t local_port = 0;
  uint8_t retransmits = 0;
  bool delivery_rate_app_limited = false;
  uint32_t total_retrans = 0;
  uint32_t retrans = 0;
  uint32_t rto = 0;     // microseconds
  uint32_t rtt = 0;     // microseconds
  uint32_t rttvar = 0;  // microseconds
  uint64_t delivery_rate = 0;  // bytes per second
  uint32_t reordering = 0;
  uint64_t busy_time = 0;       // microseconds
  uint64_t rwnd_limited = 0;    // microseconds
  uint64_t sndbuf_limited = 0;  // microseconds
  uint64_t bytes_received = 0;
  uint64_t bytes_acked = 0;
};

class NetlinkService {
 public:
  // The remote endpoint (address text, port) and the connection's record.
  using ConnectionCallback = std::function<void(const std::pair<std::string, int32_t>& remote,
                                                const TcpConnectionInfo& info)>;
  using DoneCallback = std::function<void()>;

  // `done` may be empty.  A socket that cannot be opened is logged; every
  // collection then fails at its request.
  NetlinkService(ConnectionCallback callback, DoneCallback done);
  // Without callbacks: such a service must not be refreshed (fatal).
  NetlinkService();
  ~NetlinkService();
  NetlinkService(const NetlinkService&) = delete;
  NetlinkService& operator=(const NetlinkService&) = delete;

  // Starts a collection beginning with the given family; false when one is
  // already running (nothing is started).
  bool Refresh(bool ipv6);
  // Starts a collection unless one runs, then waits until none runs.
  void RefreshAndWait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace netlink_internal {

// Which parts of the kernel's tcp_info the running kernel fills: 0 before
// 4.2 (or unknown), 1 for 4.2 to 4.8, 2 for 4.9, 3 from 4.10 on.
int KernelClassOf(const std::vector<int32_t>& version);

// One SOCK_DIAG_BY_FAMILY message (header included, `length` bytes) into
// the remote endpoint and record; false (logged) when it is malformed.
bool ParseSockDiagMessage(const uint8_t* message, size_t length, int kernel_class,
                          std::pair<std::string, int32_t>* remote, TcpConnectionInfo* info);

}  // namespace netlink_internal
}  // namespace velmora
