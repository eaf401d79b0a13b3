#pragma once

// IpNetwork: an IP address or subnet parsed from text, held as an IPv6
// network (IPv4 in the mapped form ::ffff:a.b.c.d with the prefix raised by
// 96), with a containment test.  The target resolver orders endpoints by the
// networks the machine and the operator prefer; EndpointNetwork is the
// full-length network of one endpoint's address, kept beside the endpoint.
//
// Plain values; parsing follows the rules of asio's make_network_v4/v6 and
// make_address_v4/v6 (a text with more than one ':' is IPv6).

#include <array>
#include <cstdint>
#include <string>

namespace velmora {

class ServiceEndpoint;

class IpNetwork {
 public:
  // "<address>[%scope]/<prefix>" or a bare address (prefix 128, or 32 for
  // IPv4).  `value` is carried along unchanged.  Throws
  // std::invalid_argument when the text is neither a network nor an
  // address.
  IpNetwork(const std::string& text, int32_t value);

  // True when this network equals `other` (address, scope and prefix) or
  // lies strictly inside it, with the same scope.
  bool IsWithin(const IpNetwork& other) const;

  const std::array<uint8_t, 16>& address() const { return address_; }
  uint32_t scope_id() const { return scope_id_; }
  uint16_t prefix_length() const { return prefix_length_; }
  const std::string& text() const { return text_; }
  int32_t value() const { return value_; }
  // The IPv6 form, "<address>[%scope]/<prefix>" ("::ffff:10.0.0.0/104").
  std::string ToString() const;

 private:
  std::array<uint8_t, 16> address_{};
  uint32_t scope_id_ = 0;
  uint16_t prefix_length_ = 0;
  std::string text_;
  int32_t value_ = 0;
};

// The network of an endpoint's address, with its port as the value.  Keeps a
// reference to the endpoint, which must outlive it.
class EndpointNetwork : public IpNetwork {
 public:
  // Throws std::invalid_argument when the address is no IP address.
  explicit EndpointNetwork(const ServiceEndpoint& endpoint);
  const ServiceEndpoint& endpoint() const { return *endpoint_; }

 private:
  const ServiceEndpoint* endpoint_;
};

}  // namespace velmora
