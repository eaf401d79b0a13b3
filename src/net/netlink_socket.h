#pragma once

// A blocking route-netlink (NETLINK_ROUTE) socket: one request out, its
// answers back.  The RDMA layer's mapping of addresses to devices sends its
// link, address and route queries through it.
//
// Only the kernel's answers to the last request are taken: datagrams from
// any other sender (port id not 0) and messages whose sequence number is not
// the one of the last request sent are dropped.
//
// Thread safety: none; one thread uses a socket at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct nlmsghdr;

namespace velmora {

class NetlinkSocket {
 public:
  // A socket that cannot be opened is logged ("Unable to open netlink
  // socket") and makes every later call fail; it does not end the process.
  NetlinkSocket();
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  bool is_open() const { return fd_ != -1; }
  // The socket's own netlink port id (0 when it is not open or not yet
  // bound), for diagnostics.
  uint32_t port_id() const;

  // Sends one request (a netlink message, header included) to the kernel
  // and remembers its sequence number.  False (logged) on failure.
  bool Send(const void* message, size_t length);

  // One whole datagram from the kernel into `datagram` (resized to it).
  // False (logged) on failure.
  bool ReceiveMessage(std::vector<uint8_t>* datagram);

  // Reads the answers to the last request until the dump ends: calls
  // `callback` with each message of `expected_type` and its length.  True at
  // NLMSG_DONE or after a single answer without NLM_F_MULTI; false (logged)
  // on a receive failure, an answer of another type (an error included) or
  // a datagram that does not hold whole messages.
  bool Receive(uint16_t expected_type,
               const std::function<void(const struct nlmsghdr*, size_t)>& callback);

 private:
  int fd_ = -1;
  uint32_t last_sequence_ = 0;
};

}  // namespace velmora
