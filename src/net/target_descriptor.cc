/*
 * Builds target descriptors from separate parts or an address string, prints them and hashes them
 * for use as map keys. Each construction path ends in ComputeHash, so the hash is stored with the
 * descriptor. ConnectionKey then mixes that hash with its own priority and FIFO flag.
 */
#include "net/target_descriptor.h"

#include <functional>

#include "net/host_port.h"

namespace velmora::rpc {

namespace {

size_t CombineTargetHash(size_t seed, size_t value) {
  // The shifted seed makes the order of calls count; unsigned overflow simply wraps.
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// Shared by every default descriptor; never destroyed (descriptors may
// outlive static destruction).
const std::shared_ptr<const TargetDescriptor::Texts>& TargetDescriptor::EmptyTexts() {
  static const auto* const empty =
      new std::shared_ptr<const Texts>(std::make_shared<const Texts>());
  return *empty;
}

TargetDescriptor::TargetDescriptor() : texts_(EmptyTexts()), hash_(ComputeHash()) {}

// Texts takes the service first and the host second, the reverse of the parameters; both are
// strings, so a swap would still compile. ComputeHash reads texts_ and port_, which must therefore
// be declared before hash_.
TargetDescriptor::TargetDescriptor(std::string host, uint16_t port, std::string rpc_target,
                                   bool traffic_encryption, bool use_rdma,
                                   QosSettings qos_settings)
    : texts_(std::make_shared<const Texts>(Texts{std::move(rpc_target), std::move(host)})),
      port_(port),
      traffic_encryption_(traffic_encryption),
      use_rdma_(use_rdma),
      qos_settings_(qos_settings),
      hash_(ComputeHash()) {}

TargetDescriptor::TargetDescriptor(std::pair<std::string, uint16_t> host_port,
                                   std::string rpc_target, bool traffic_encryption,
                                   bool use_rdma, QosSettings qos_settings)
    : TargetDescriptor(std::move(host_port.first), host_port.second, std::move(rpc_target),
                       traffic_encryption, use_rdma, qos_settings) {}

// A parse failure returns the parser's message. IsValid is not consulted, so an empty rpc_target
// still yields a descriptor.
std::expected<TargetDescriptor, std::string> TargetDescriptor::FromAddress(
    const std::string& address, std::string rpc_target, bool traffic_encryption) {
  auto host_port = ParseHostPort(address);
  if (!host_port) {
    return std::unexpected(std::move(host_port.error()));
  }
  return TargetDescriptor(std::move(*host_port), std::move(rpc_target), traffic_encryption,
                          /*use_rdma=*/false);
}

bool TargetDescriptor::IsValid() const {
  return !rpc_target().empty() && !host().empty() && port_ != 0;
}

std::string TargetDescriptor::GetAddress() const { return host() + ":" + std::to_string(port_); }

std::string TargetDescriptor::ToString() const {
  // Gives "svc@host:1(P)" for plaintext, or "svc@host:1(E, RDMA)" with both flags set.
  std::string text = rpc_target() + "@" + GetAddress() + (traffic_encryption_ ? "(E" : "(P");
  if (use_rdma_) {
    text += ", RDMA";
  }
  return text + ")";
}

// Leaves out encryption, RDMA and QoS, so descriptors differing only in those hash alike.
size_t TargetDescriptor::ComputeHash() const {
  size_t hash = std::hash<std::string>()(rpc_target());
  hash = CombineTargetHash(hash, port_);
  return CombineTargetHash(hash, std::hash<std::string>()(host()));
}

std::ostream& operator<<(std::ostream& out, const TargetDescriptor& target) {
  return out << target.ToString();
}

size_t ConnectionKey::Hash() const {
  // The cast keeps a negative priority within 32 bits: -1 enters as 4294967295.
  size_t hash = CombineTargetHash(target_descriptor_.Hash(), static_cast<uint32_t>(priority_));
  return CombineTargetHash(hash, is_fifo_ ? 1 : 0);
}

}  // namespace velmora::rpc
