#pragma once

// Addresses of this host and of its peers, over the C library's socket and
// interface calls: whether an address lies in a network, the text of a
// socket address, the addresses of the local interfaces, and the TCP
// keep-alive settings of new sockets.
//
// Lookup and system failures never throw: they are logged and give an empty
// or false result.  Every function may run on any thread.

#include <set>
#include <string>

struct sockaddr;

namespace velmora {

// True when `address` (IPv4 or IPv6) lies in `network`, a text
// "<address>[/<prefix length>]":
// - an IPv4 network matches IPv4 addresses, and IPv6 addresses that carry an
//   IPv4 address (mapped ::ffff:a.b.c.d, or compatible ::a.b.c.d other than
//   :: and ::1), under the prefix's mask (all 32 bits without a prefix;
//   prefixes below 0 count as 0, above 32 as 32);
// - an IPv6 network matches IPv6 addresses only, on the prefix's first bits
//   (all 128 without a prefix or above 128; none below 0).
// A network of neither family is logged and matches nothing.  A prefix that
// is not a number throws std::invalid_argument, one out of the int range
// std::out_of_range.  `address` must not be null (fatal).
bool NetworkContainsIp(const std::string& network, const struct sockaddr* address);

// The numeric address text (no port) of an IPv4 or IPv6 socket address; ""
// for other families or a failed conversion (logged).
std::string SocketAddressToString(const struct sockaddr* address);

// The numeric addresses of every local interface, IPv4 and IPv6 (link-local
// IPv6 addresses carry their "%<interface>" scope), in text order.
std::set<std::string> GetLocalIpAddresses();

// Applies "net-tcp-keepalive" and the keep-alive probe settings to a
// connected TCP socket.  The four tunables are read once, at the first call
// in the process; later changes do not reach this function.  A failure is
// logged at Info and leaves the socket usable.
void SetTcpKeepAliveOptions(int socket_fd);

}  // namespace velmora
