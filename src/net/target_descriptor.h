#pragma once

// TargetDescriptor: the identity of a remote service endpoint (rpc target
// name, host, port), with how it is reached (encrypted traffic, RDMA and its
// quality-of-service settings).  ConnectionKey: a target plus the request
// priority and FIFO flag, which together select the connection a request
// travels on.
//
// Equality looks at rpc target, host and port (and, for a key, priority and
// FIFO flag) only; the hashes cover exactly the same fields, so descriptors
// that differ only in flags or QoS settings share a connection.
//
// Both are plain values; copies are independent.  A descriptor's texts
// never change once it is made, so its copies share them: a request copies
// its target's descriptor on every call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "net/qos_settings.h"

namespace velmora::rpc {

class TargetDescriptor {
 public:
  // Empty texts, port 0, both flags false, QoS zero.
  TargetDescriptor();
  TargetDescriptor(std::string host, uint16_t port, std::string rpc_target,
                   bool traffic_encryption, bool use_rdma, QosSettings qos_settings = {});
  TargetDescriptor(std::pair<std::string, uint16_t> host_port, std::string rpc_target,
                   bool traffic_encryption, bool use_rdma, QosSettings qos_settings = {});

  // A descriptor of a "host:port" text (ParseHostPort), without RDMA, or the
  // parser's error text.
  static std::expected<TargetDescriptor, std::string> FromAddress(const std::string& address,
                                                                  std::string rpc_target,
                                                                  bool traffic_encryption);

  const std::string& rpc_target() const { return texts_->rpc_target; }
  const std::string& host() const { return texts_->host; }
  uint16_t port() const { return port_; }
  bool traffic_encryption() const { return traffic_encryption_; }
  bool use_rdma() const { return use_rdma_; }
  const QosSettings& qos_settings() const { return qos_settings_; }

  // Rpc target and host not empty, port not 0.
  bool IsValid() const;
  // "host:port".
  std::string GetAddress() const;
  // "target@host:port(E" or "(P", then ", RDMA" when over RDMA, then ")".
  std::string ToString() const;

  // Rpc target, host and port; flags and QoS take no part.
  friend bool operator==(const TargetDescriptor& a, const TargetDescriptor& b) {
    return a.hash_ == b.hash_ && a.port_ == b.port_ &&
           (a.texts_ == b.texts_ || (a.texts_->rpc_target == b.texts_->rpc_target &&
                                     a.texts_->host == b.texts_->host));
  }
  // Computed once, when the descriptor is made: a request's connection is
  // looked up by it on every call.
  size_t Hash() const { return hash_; }

  // A moved-from descriptor keeps its value (a move copies the shared texts).
  TargetDescriptor(const TargetDescriptor&) = default;
  TargetDescriptor(TargetDescriptor&& other) noexcept : TargetDescriptor(std::as_const(other)) {}
  TargetDescriptor& operator=(const TargetDescriptor&) = default;
  TargetDescriptor& operator=(TargetDescriptor&& other) noexcept {
    return *this = std::as_const(other);
  }

 private:
  struct Texts {
    std::string rpc_target;
    std::string host;
  };

  size_t ComputeHash() const;
  static const std::shared_ptr<const Texts>& EmptyTexts();

  // Never null.
  std::shared_ptr<const Texts> texts_;
  uint16_t port_ = 0;
  bool traffic_encryption_ = false;
  bool use_rdma_ = false;
  QosSettings qos_settings_;
  // Of rpc target, port and host, which never change after construction.
  size_t hash_;
};

std::ostream& operator<<(std::ostream& out, const TargetDescriptor& target);

class ConnectionKey {
 public:
  // By reference: a descriptor's move is a copy, so a parameter by value
  // cost every request one more reference-count round trip on its texts.
  ConnectionKey(const TargetDescriptor& target_descriptor, int32_t priority, bool is_fifo)
      : target_descriptor_(target_descriptor), priority_(priority), is_fifo_(is_fifo) {}

  const TargetDescriptor& target_descriptor() const { return target_descriptor_; }
  int32_t priority() const { return priority_; }
  bool is_fifo() const { return is_fifo_; }

  friend bool operator==(const ConnectionKey&, const ConnectionKey&) = default;
  size_t Hash() const;

 private:
  TargetDescriptor target_descriptor_;
  int32_t priority_;
  bool is_fifo_;
};

}  // namespace velmora::rpc

template <>
struct std::hash<velmora::rpc::TargetDescriptor> {
  size_t operator()(const velmora::rpc::TargetDescriptor& target) const { return target.Hash(); }
};

template <>
struct std::hash<velmora::rpc::ConnectionKey> {
  size_t operator()(const velmora::rpc::ConnectionKey& key) const { return key.Hash(); }
};
