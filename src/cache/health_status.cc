/*
 * Turns a HealthStatus into its text and back through one table indexed by the enum's numeric
 * value; the table order and both loop bounds must follow the enum whenever a status is added.
 */
#include "cache/health_status.h"

#include "util/logging.h"

namespace velmora {
namespace {

const char* const kHealthStatusTexts[] = {"OK", "DEGRADED", "UNAVAILABLE", "ERROR"};

}  // namespace

std::string HealthStatusToString(HealthStatus status) {
  const auto index = static_cast<int32_t>(status);
  if (index >= 0 && index <= 3) return kHealthStatusTexts[index];
  CHECK(false);
  return "UNREACHABLE_CODE";
}

HealthStatus HealthStatusFromString(const std::string& text) {
  for (int32_t index = 0; index <= 3; ++index) {
    if (text == kHealthStatusTexts[index]) return static_cast<HealthStatus>(index);
  }
  CHECK(false) << "No such status " << text;
  return HealthStatus::ERROR;
}

}  // namespace velmora
