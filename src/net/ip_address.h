#pragma once

// One IPv4 or IPv6 address as bytes with its version: a plain value that
// allocates nothing, used to match interfaces, routes and RDMA devices.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace velmora {

class IpAddress {
 public:
  static constexpr size_t IPV4_NUM_BYTES = 4;
  static constexpr size_t IPV6_NUM_BYTES = 16;

  // Unset: version 0, not valid.
  IpAddress();
  explicit IpAddress(const struct in_addr& address);
  explicit IpAddress(const struct in6_addr& address);
  // `size` must be IPV4_NUM_BYTES or IPV6_NUM_BYTES (fatal otherwise); the
  // bytes are in network order.
  IpAddress(const uint8_t* data, size_t size);
  // IPv6 text first, then dotted IPv4 text (so "::ffff:10.1.2.3" is version
  // 6).  Any other text leaves the address unset and is logged.
  explicit IpAddress(const std::string& text);

  uint8_t version() const { return version_; }
  bool valid() const { return version_ == 4 || version_ == 6; }
  // The 16 address bytes; an IPv4 address fills the first 4.
  const uint8_t* data() const { return bytes_; }

  bool operator==(const IpAddress& other) const;
  bool operator!=(const IpAddress& other) const { return !(*this == other); }
  // The version byte XOR the first and the last 8 address bytes, each read
  // as a little-endian number: equal addresses hash alike.
  size_t Hash() const;

  // The address itself for version 6, the IPv4-mapped form ::ffff:a.b.c.d
  // for version 4.  Fatal for an unset address.
  IpAddress ToIpv6Address() const;
  // inet_ntop's text; "<unknown>" for an unset address.
  std::string ToString() const;

 private:
  uint8_t version_ = 0;
  uint8_t bytes_[IPV6_NUM_BYTES] = {};
};

std::ostream& operator<<(std::ostream& out, const IpAddress& address);

}  // namespace velmora

template <>
struct std::hash<velmora::IpAddress> {
  size_t operator()(const velmora::IpAddress& address) const { return address.Hash(); }
};
