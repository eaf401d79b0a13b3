/*
 * Builds ServiceEndpoint values from resolver messages, connection descriptors and "host:port"
 * text, and turns them back into text for logs. Encryption travels with an endpoint as a character
 * and becomes a yes or no only in traffic_encryption_to_bool, which ShouldEncryptTraffic reaches
 * through UseTrafficEncryption with a default worked out from the TLS set-up and the target name.
 */
#include "rpc/service_endpoint.h"

#include "base/global_constant.h"
#include "foundation/RESOLVER.pb.h"
#include "net/host_port.h"
#include "net/target_descriptor.h"
#include "util/logging.h"

namespace velmora {
namespace {

// On by default, so a registry endpoint left at '?' gets a plain connection even on a TLS channel.
GlobalConstant<bool> force_unencrypted_traffic_to_registry(
    "force-unencrypted-traffic-to-registry", true,
    "Force connections to Registry to be unencrypted");

// Compares the whole name, colon included; a name with anything after the colon does not match.
bool IsRegistryTarget(const std::string& target_name) {
  return target_name == "registry:" || target_name == "registry-client:";
}

}  // namespace

ResolveTargetResult ConvertResolveTargetResult(int32_t value) {
  switch (value) {
    case 0:
      return ResolveTargetResult::RESOLVED;
    case 1:
      return ResolveTargetResult::NO_ENTITY;
    default:
      CHECK(false) << value;
      return ResolveTargetResult::RESOLVED;
  }
}

bool traffic_encryption_to_bool(char traffic_encryption, bool default_value) {
  switch (traffic_encryption) {
    case 'E':
      return true;
    case 'P':
      return false;
    case '?':
      return default_value;
    default:
      LOG(EMERGENCY) << "Unsupported value: " << traffic_encryption;
      return default_value;
  }
}

ServiceEndpoint::ServiceEndpoint(std::string ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}

ServiceEndpoint::ServiceEndpoint(std::string ip, uint16_t port, char traffic_encryption,
                                 bool use_rdma)
    : ip_(std::move(ip)), port_(port), traffic_encryption_(traffic_encryption), use_rdma_(use_rdma) {}

std::expected<ServiceEndpoint, std::string> ServiceEndpoint::FromNetworkEndpoint(
    const resolver::NetworkEndpoint& message) {
  const int32_t port = message.port();
  // Checked while the value is still 32 bits wide: the cast below would turn 65537 into port 1.
  // Port 0 passes and gives an endpoint for which IsValid is false.
  if (port < 0 || port > UINT16_MAX) {
    return std::unexpected("endpoint " + message.ip() + " names port " + std::to_string(port) +
                           ", which is outside 0 to 65535");
  }
  ServiceEndpoint endpoint(message.ip(), static_cast<uint16_t>(port),
                           message.encrypt_traffic() ? 'E' : 'P',
                           message.has_connection_type() &&
                               message.connection_type() == resolver::RDMA);
  // Without settings in the message the endpoint keeps its default QoS.
  if (message.has_qos_settings()) {
    endpoint.qos_settings_ = rpc::QosSettings::FromRpc(message.qos_settings());
  }
  return endpoint;
}

ServiceEndpoint ServiceEndpoint::FromTargetDescriptor(const rpc::TargetDescriptor& descriptor) {
  // The descriptor's encryption is a plain yes or no, so the result is never '?'.
  ServiceEndpoint endpoint(descriptor.host(), descriptor.port(),
                           descriptor.traffic_encryption() ? 'E' : 'P', descriptor.use_rdma());
  endpoint.qos_settings_ = descriptor.qos_settings();
  return endpoint;
}

std::expected<ServiceEndpoint, std::string> ServiceEndpoint::FromString(const std::string& text) {
  auto host_port = ParseHostPort(text);
  if (!host_port) {
    return std::unexpected(std::move(host_port.error()));
  }
  return ServiceEndpoint(std::move(host_port->first), host_port->second);
}

// The address and port are reset together, so a cleared endpoint equals a default one whatever its
// encryption, RDMA or QoS, since equality ignores those.
void ServiceEndpoint::Clear() {
  ip_.clear();
  port_ = 0;
}

bool ServiceEndpoint::UseTrafficEncryption(bool default_value) const {
  return traffic_encryption_to_bool(traffic_encryption_, default_value);
}

std::string ServiceEndpoint::ToString() const { return ip_ + ":" + std::to_string(port_); }

std::ostream& operator<<(std::ostream& out, const ServiceEndpoint& endpoint) {
  return out << "ServiceEndpoint{ip_port=" << endpoint.ToString()
             << ", traffic_encryption=" << endpoint.traffic_encryption()
             << ", use_rdma=" << (endpoint.use_rdma() ? 1 : 0)
             << ", qos_settings=" << endpoint.qos_settings() << "}";
}

std::string JoinEndpoints(const std::vector<ServiceEndpoint>& endpoints,
                          const std::string& separator) {
  std::string joined;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) {
      joined += separator;
    }
    joined += endpoints[i].ToString();
  }
  return joined;
}

bool ShouldEncryptTraffic(const ServiceEndpoint& endpoint, const std::string& target_name,
                          bool tls_configured) {
  const bool keep_plain =
      IsRegistryTarget(target_name) && force_unencrypted_traffic_to_registry.Get();
  // The second argument matters only for '?'. With TLS configured and the switch on, "registry:"
  // gives true && !true, so plain, while target "a" gives true && !false, so encrypted. A registry
  // endpoint marked 'E' is encrypted in spite of the switch.
  return endpoint.UseTrafficEncryption(tls_configured && !keep_plain);
}

}  // namespace velmora
