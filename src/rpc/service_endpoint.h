#pragma once

// ServiceEndpoint: one network endpoint of an RPC target, as the target
// resolver hands it to target selectors and channels: the address text, the
// port, whether traffic is encrypted ('E'), plain ('P') or left to the
// channel ('?'), whether it goes over RDMA, and the RDMA quality of service.
// ResolveTargetResult: the outcome of resolving a target name.
//
// Endpoints are plain values; copies are independent.  Equality looks at
// address and port only: two answers that differ only in how an endpoint is
// reached name the same endpoint.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "net/qos_settings.h"

namespace velmora {

namespace resolver {
class NetworkEndpoint;
}  // namespace resolver

namespace rpc {
class TargetDescriptor;
}  // namespace rpc

// The values of the resolver schema's enumeration of the same name.
enum class ResolveTargetResult : int32_t {
  RESOLVED = 0,   // the target exists; its endpoints may still be none
  NO_ENTITY = 1,  // the registry knows no such target
};

// A stored result value as ResolveTargetResult; any value but 0 and 1 is
// fatal (the cache only ever stores values the schema parser let through).
ResolveTargetResult ConvertResolveTargetResult(int32_t value);

// 'E' true, 'P' false, '?' `default_value`; any other character is fatal.
bool traffic_encryption_to_bool(char traffic_encryption, bool default_value);

class ServiceEndpoint {
 public:
  // Invalid: no address, port 0, encryption '?', TCP, QoS zero.
  ServiceEndpoint() = default;
  // Encryption '?', TCP, QoS zero: a configured registry address.
  ServiceEndpoint(std::string ip, uint16_t port);
  // QoS zero: the endpoint of a "direct:" or "rdma:" target.
  ServiceEndpoint(std::string ip, uint16_t port, char traffic_encryption, bool use_rdma);

  // An endpoint of a resolver answer: encryption 'E' or 'P' (an absent flag
  // reads plain), RDMA only when the connection type says so, QoS values as
  // QosSettings::FromRpc checks them.  A port outside 0 to 65535 is no port
  // of this endpoint: the text of that error, rather than a connection to
  // whatever port its low bits name.
  static std::expected<ServiceEndpoint, std::string> FromNetworkEndpoint(
      const resolver::NetworkEndpoint& message);
  // The endpoint a connection went to ('E' or 'P' by its encryption).
  static ServiceEndpoint FromTargetDescriptor(const rpc::TargetDescriptor& descriptor);
  // "host:port" (an IPv6 host may be bracketed): encryption '?', TCP, QoS
  // zero; or the parser's error text.  Never throws.
  static std::expected<ServiceEndpoint, std::string> FromString(const std::string& text);

  const std::string& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  char traffic_encryption() const { return traffic_encryption_; }
  bool use_rdma() const { return use_rdma_; }
  const rpc::QosSettings& qos_settings() const { return qos_settings_; }
  void set_ip(std::string ip) { ip_ = std::move(ip); }
  void set_port(uint16_t port) { port_ = port; }
  void set_traffic_encryption(char traffic_encryption) { traffic_encryption_ = traffic_encryption; }
  void set_use_rdma(bool use_rdma) { use_rdma_ = use_rdma; }
  void set_qos_settings(const rpc::QosSettings& qos_settings) { qos_settings_ = qos_settings; }

  // An address and a port other than 0.
  bool IsValid() const { return !ip_.empty() && port_ != 0; }
  // Makes the endpoint invalid; encryption, RDMA and QoS stay.
  void Clear();
  // traffic_encryption_to_bool of this endpoint's character.
  bool UseTrafficEncryption(bool default_value) const;
  // "ip:port", the address never bracketed ("fe80::1:7861").
  std::string ToString() const;

  friend bool operator==(const ServiceEndpoint& a, const ServiceEndpoint& b) {
    return a.port_ == b.port_ && a.ip_ == b.ip_;
  }

 private:
  std::string ip_;
  uint16_t port_ = 0;
  char traffic_encryption_ = '?';
  bool use_rdma_ = false;
  rpc::QosSettings qos_settings_;
};

// "ServiceEndpoint{ip_port=<ip:port>, traffic_encryption=<c>, use_rdma=<0|1>,
// qos_settings=<QosSettings text>}".
std::ostream& operator<<(std::ostream& out, const ServiceEndpoint& endpoint);

// The "ip:port" texts of `endpoints` joined with `separator`.
std::string JoinEndpoints(const std::vector<ServiceEndpoint>& endpoints,
                          const std::string& separator);

// Whether a connection of target `target_name` to `endpoint` is encrypted:
// an endpoint marked 'E' or 'P' decides itself; for one left open ('?') the
// channel's TLS set-up decides, except that "force-unencrypted-traffic-to-
// registry" keeps registry targets ("registry:", "registry-client:") plain.
// The switch never reaches other targets, so a TLS channel never falls back
// to plain traffic for a storage or metadata endpoint the registry left open.
bool ShouldEncryptTraffic(const ServiceEndpoint& endpoint, const std::string& target_name,
                          bool tls_configured);

}  // namespace velmora
