/*
 * Turns a resolver message into a plain value, checking each field on its own so that one bad
 * field leaves the others intact, and tests or prints such values.
 */
#include "net/qos_settings.h"

#include "foundation/RESOLVER.pb.h"
#include "util/logging.h"

namespace velmora::rpc {

namespace {

// `value` when it lies within 0 to `max`, else 0 with a warning.
int32_t CheckedQosValue(const char* field, int32_t value, int32_t max) {
  // Both bounds are inclusive: with a `max` of 15, 15 passes, while 16 and -1 give 0.
  if (value >= 0 && value <= max) return value;
  LOG(WARNING) << "The registry named " << field << " " << value << ", outside 0 to " << max
               << "; the endpoint uses the default 0";
  return 0;
}

}  // namespace

// The braces fill the struct by position, so their order must follow its declaration; all fields
// are int32_t, so a swap would still compile.
QosSettings QosSettings::FromRpc(const resolver::QosSettings& message) {
  // The generated getters answer 0 for an absent field.
  return QosSettings{
      CheckedQosValue("ib_traffic_class", message.ib_traffic_class(), kMaxIbTrafficClass),
      CheckedQosValue("ib_service_level", message.ib_service_level(), kMaxIbServiceLevel),
      CheckedQosValue("roce_dscp", message.roce_dscp(), kMaxRoceDscp)};
}

// Holds for every FromRpc result, as both use the same maxima; fields set directly are unchecked.
bool QosSettings::IsInRange() const {
  return ib_traffic_class >= 0 && ib_traffic_class <= kMaxIbTrafficClass &&
         ib_service_level >= 0 && ib_service_level <= kMaxIbServiceLevel && roce_dscp >= 0 &&
         roce_dscp <= kMaxRoceDscp;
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
