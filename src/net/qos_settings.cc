#include "net/qos_settings.h"

#include "foundation/RESOLVER.pb.h"

namespace velmora::rpc {

QosSettings QosSettings::FromRpc(const resolver::QosSettings& message) {
  // The generated getters answer 0 for an absent field.
  return QosSettings{message.ib_traffic_class(), message.ib_service_level(),
                     message.roce_dscp()};
}

std::string QosSettings::ToString() const {
  return "QosSettings(ib_traffic_class: " + std::to_string(ib_traffic_class) +
         ", ib_service_level: " + std::to_string(ib_service_level) +
         ", roce_dscp: " + std::to_string(roce_dscp) + ")";
}

std::ostream& operator<<(std::ostream& out, const QosSettings& qos_settings) {
  return out << qos_settings.ToString();
}

}  // namespace velmora::rpc
