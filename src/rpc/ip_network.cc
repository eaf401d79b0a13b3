/*
 * Parses an address or subnet text into sixteen bytes, a scope and a prefix length, with IPv4
 * moved into the IPv6 mapped range so that one comparison serves both families. The constructor
 * picks the parser by counting colons, and each parser tries the network form before the bare
 * address. Bits beyond the prefix are stored as written; IsWithin clears them just for its
 * comparison, masking both addresses to the shorter prefix.
 */
#include "rpc/ip_network.h"

#include <algorithm>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>
#include <stdexcept>

#include "rpc/service_endpoint.h"

namespace velmora {
namespace {

struct ParsedNetwork {
  asio::ip::address_v6 address;
  uint16_t prefix_length = 0;
};

bool ParseIpv6(const std::string& text, ParsedNetwork* parsed) {
  std::error_code error;
  const asio::ip::network_v6 network = asio::ip::make_network_v6(text, error);
  if (!error) {
    *parsed = ParsedNetwork{network.address(), network.prefix_length()};
    return true;
  }
  const asio::ip::address_v6 address = asio::ip::make_address_v6(text, error);
  if (!error) {
    *parsed = ParsedNetwork{address, 128};
    return true;
  }
  return false;
}

bool ParseIpv4(const std::string& text, ParsedNetwork* parsed) {
  std::error_code error;
  const asio::ip::network_v4 network = asio::ip::make_network_v4(text, error);
  if (!error) {
    *parsed = ParsedNetwork{asio::ip::make_address_v6(asio::ip::v4_mapped, network.address()),
                            static_cast<uint16_t>(96 + network.prefix_length())};
    return true;
  }
  const asio::ip::address_v4 address = asio::ip::make_address_v4(text, error);
  if (!error) {
    *parsed = ParsedNetwork{asio::ip::make_address_v6(asio::ip::v4_mapped, address), 128};
    return true;
  }
  return false;
}

// `address` with every bit after the first `prefix_length` cleared.
std::array<uint8_t, 16> Masked(const std::array<uint8_t, 16>& address, uint16_t prefix_length) {
  std::array<uint8_t, 16> masked{};
  for (size_t i = 0; i < masked.size(); ++i) {
    // Counts the leading bits of byte i to keep. With prefix 100, bytes 0 to 11 keep 8, byte 12
    // keeps 100 - 96 = 4 and the rest 0; 0xff00 >> 4 cut to a byte gives the mask 0xf0.
    const int bits = std::clamp(static_cast<int>(prefix_length) - static_cast<int>(i) * 8, 0, 8);
    masked[i] = static_cast<uint8_t>(address[i] & static_cast<uint8_t>(0xff00 >> bits));
  }
  return masked;
}

}  // namespace

IpNetwork::IpNetwork(const std::string& text, int32_t value) : text_(text), value_(value) {
  ParsedNetwork parsed;
  const bool ipv6 = std::count(text.begin(), text.end(), ':') > 1;
  if (!(ipv6 ? ParseIpv6(text, &parsed) : ParseIpv4(text, &parsed))) {
    throw std::invalid_argument("Not an IP network or address: " + text);
  }
  address_ = parsed.address.to_bytes();
  scope_id_ = static_cast<uint32_t>(parsed.address.scope_id());
  prefix_length_ = parsed.prefix_length;
}

bool IpNetwork::IsWithin(const IpNetwork& other) const {
  if (address_ == other.address_ && scope_id_ == other.scope_id_ &&
      prefix_length_ == other.prefix_length_) {
    return true;
  }
  // From here on `other` must have the shorter prefix, so two networks of equal prefix but
  // different address or scope end here.
  if (other.prefix_length_ >= prefix_length_) {
    return false;
  }
  return scope_id_ == other.scope_id_ &&
         Masked(address_, other.prefix_length_) == Masked(other.address_, other.prefix_length_);
}

std::string IpNetwork::ToString() const {
  asio::ip::address_v6 address(address_, scope_id_);
  return address.to_string() + "/" + std::to_string(prefix_length_);
}

EndpointNetwork::EndpointNetwork(const ServiceEndpoint& endpoint)
    : IpNetwork(endpoint.ip(), endpoint.port()), endpoint_(&endpoint) {}

}  // namespace velmora
