#pragma once

// QosSettings: the three RDMA quality-of-service values of a connection
// (InfiniBand traffic class and service level, RoCE DSCP).  The resolver's
// answers carry them per endpoint (velmora.resolver.QosSettings), the RDMA
// handshake sends them on (velmora.pbrpc.QosSettings); in between they
// travel as this plain value, in endpoints, target descriptors and
// connection keys.

#include <cstdint>
#include <ostream>
#include <string>

namespace velmora::resolver {
class QosSettings;
}  // namespace velmora::resolver

namespace velmora::rpc {

struct QosSettings {
  int32_t ib_traffic_class = 0;
  int32_t ib_service_level = 0;
  int32_t roce_dscp = 0;

  // The largest value of each field that a queue pair can carry: an
  // 8-bit traffic class, a 4-bit InfiniBand service level, a 6-bit DSCP
  // (sent shifted left by 2 in the traffic class).
  static constexpr int32_t kMaxIbTrafficClass = 255;
  static constexpr int32_t kMaxIbServiceLevel = 15;
  static constexpr int32_t kMaxRoceDscp = 63;

  // The values of a resolver answer.  A field the answer leaves out reads
  // 0: the registry is not ours, and a partial answer must not end the
  // process.  A value outside 0 to its maximum reads 0 as well, with a
  // warning that names it, rather than reaching the queue pair cut to its
  // low bits as another class of service.
  static QosSettings FromRpc(const resolver::QosSettings& message);

  // Whether every field lies within 0 to its maximum.
  bool IsInRange() const;

  // "QosSettings(ib_traffic_class: a, ib_service_level: b, roce_dscp: c)".
  std::string ToString() const;

  friend bool operator==(const QosSettings&, const QosSettings&) = default;
};

std::ostream& operator<<(std::ostream& out, const QosSettings& qos_settings);

}  // namespace velmora::rpc
