/*
 * Answers questions about socket addresses and sets keep-alive options on sockets. A network check
 * splits the text into address and prefix, lets inet_pton decide the network's family, then
 * compares masked bits in the helper for that family. The IPv4 helper works on 32-bit numbers in
 * host order, the IPv6 one byte by byte in network order. Keep-alive settings come from four
 * tunables that the first call freezes for the process; the other functions keep no state between
 * calls.
 */
#include "net/net_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/global_constant.h"
#include "base/text.h"
#include "util/logging.h"

namespace velmora {
namespace {

GlobalConstant<bool> tcp_keepalive("net-tcp-keepalive", false, "Activate TCP-Keep-Alive.");
GlobalConstant<int32_t> tcp_keepcnt(
    "net-tcp-keepcnt", 7,
    "TCP_KEEPCNT option, number of probes that TCP should send before dropping the connection.");
GlobalConstant<int32_t> tcp_keepidle(
    "net-tcp-keepidle", 60,
    "TCP_KEEPIDLE option, number of seconds the connection needs to idle before sending probes.");
GlobalConstant<int32_t> tcp_keepintvl(
    "net-tcp-keepintvl", 30, "TCP_KEEPINTVL option, number of seconds between keepalive probes.");

// The first `prefix` bits of 32 set (host order).
uint32_t Ipv4Mask(int prefix) {
  // Shifting a 32-bit value by 32 is undefined in C++, so a prefix of 0 needs its own answer and 1
  // to 31 reach the shift. For 23 the shift is 9 and the mask 0xFFFFFE00.
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefix);
}

// The IPv4 address an IPv6 address carries (mapped or compatible), in host
// order.
std::optional<uint32_t> EmbeddedIpv4(const struct in6_addr& address) {
  const uint8_t* bytes = address.s6_addr;
  const bool mapped = IN6_IS_ADDR_V4MAPPED(&address);
  const bool compatible = IN6_IS_ADDR_V4COMPAT(&address);
  if (!mapped && !compatible) return std::nullopt;
  return static_cast<uint32_t>(bytes[12]) << 24 | static_cast<uint32_t>(bytes[13]) << 16 |
         static_cast<uint32_t>(bytes[14]) << 8 | bytes[15];
}

bool Ipv4NetworkContains(const struct in_addr& network, std::optional<int> prefix,
                         const struct sockaddr* address) {
  const uint32_t mask = Ipv4Mask(prefix.value_or(32));
  const uint32_t network_bits = ntohl(network.s_addr);
  std::optional<uint32_t> address_bits;
  if (address->sa_family == AF_INET) {
    address_bits = ntohl(reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr.s_addr);
  } else if (address->sa_family == AF_INET6) {
    address_bits = EmbeddedIpv4(reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr);
  } else {
    LOG(ERROR) << "Unsupported network address family: " << address->sa_family;
    return false;
  }
  return address_bits.has_value() && (*address_bits & mask) == (network_bits & mask);
}

bool Ipv6NetworkContains(const struct in6_addr& network, std::optional<int> prefix,
                         const struct sockaddr* address) {
  if (address->sa_family != AF_INET6) return false;
  const uint8_t* address_bytes =
      reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr.s6_addr;
  int bits = prefix.value_or(128);
  if (bits < 0) return true;
  if (bits > 128) bits = 128;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes compare under 0xFF, a last partial one under its top bits: a prefix of 31 takes
    // three whole bytes and then 7 bits, mask 0xFE.
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((address_bytes[i] & mask) != (network.s6_addr[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool NetworkContainsIp(const std::string& network, const struct sockaddr* address) {
  CHECK(address != nullptr);
  const std::vector<std::string> pieces = SplitString(network, "/", /*skip_empty=*/false);
  const std::string network_address = pieces.empty() ? "" : pieces[0];
  std::optional<int> prefix;
  // Parsed before the address, so a prefix that is no number throws even when the address part is
  // bad too.
  if (pieces.size() >= 2) prefix = std::stoi(pieces[1]);

  struct in_addr ipv4;
  struct in6_addr ipv6;
  if (inet_pton(AF_INET, network_address.c_str(), &ipv4) == 1) {
    return Ipv4NetworkContains(ipv4, prefix, address);
  }
  if (inet_pton(AF_INET6, network_address.c_str(), &ipv6) == 1) {
    return Ipv6NetworkContains(ipv6, prefix, address);
  }
  LOG(ERROR) << "Unknown network address family: " << network;
  return false;
}

std::string SocketAddressToString(const struct sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  if (address->sa_family == AF_INET) {
    bytes = &reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    bytes = &reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr;
  } else {
    LOG(ERROR) << "Error converting socket address: Unsupported protocol familiy "
               << address->sa_family;
    return "";
  }
  if (inet_ntop(address->sa_family, bytes, text, sizeof(text)) == nullptr) {
    LOG(ERROR) << "Error converting socket address: " << ErrnoToString(errno);
    return "";
  }
  return text;
}

std::set<std::string> GetLocalIpAddresses() {
  // A set, so an address found on two interfaces appears once.
  std::set<std::string> addresses;
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    LOG(ERROR) << "Could not get local interface addresses";
    return addresses;
  }
  for (const struct ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs also lists interfaces without an address, with a null pointer here.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST] = {};
    const socklen_t length =
        family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    // NI_NUMERICHOST makes the text without a name lookup; a failure skips just this entry.
    if (getnameinfo(entry->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
      LOG(ERROR) << "getnameinfo failed for " << entry->ifa_name;
      continue;
    }
    addresses.insert(host);
  }
  // The list belongs to this function once getifaddrs succeeds, and the loop has no way out that
  // bypasses this call.
  freeifaddrs(interfaces);
  return addresses;
}

void SetTcpKeepAliveOptions(int socket_fd) {
  struct KeepAliveSettings {
    bool enabled;
    int count;
    int idle;
    int interval;
  };
  // Read once, thread-safely, by the first call.
  static const KeepAliveSettings settings = [] {
    KeepAliveSettings read = {tcp_keepalive.Get(), 0, 0, 0};
    // With keep-alive off the probe tunables stay unread, and the zeros are not applied because
    // the function returns early.
    if (read.enabled) {
      read.count = tcp_keepcnt.Get();
      read.idle = tcp_keepidle.Get();
      read.interval = tcp_keepintvl.Get();
    }
    return read;
  }();
  if (!settings.enabled) return;

  const int on = 1;
  const struct {
    int level;
    int name;
    const int* value;
  } options[] = {{SOL_SOCKET, SO_KEEPALIVE, &on},
                 {IPPROTO_TCP, TCP_KEEPCNT, &settings.count},
                 {IPPROTO_TCP, TCP_KEEPIDLE, &settings.idle},
                 {IPPROTO_TCP, TCP_KEEPINTVL, &settings.interval}};
  for (const auto& option : options) {
    // Options set before the failing one stay in place. SO_KEEPALIVE comes first, so a later
    // failure leaves probing on, with the system's values for the rest.
    if (setsockopt(socket_fd, option.level, option.name, option.value, sizeof(int)) != 0) {
      LOG(INFO) << "Setting up TCP Keep Alive Socket options failed: " << ErrnoToString(errno);
      return;
    }
  }
}

}  // namespace velmora
