#pragma once

// The health of a stripe or an object as the erasure-coding code reports it.
#include <cstdint>
#include <string>

namespace velmora {

// Health of a stripe or object for the erasure-coding code; higher is worse
// and statuses combine by their maximum.
enum class HealthStatus : int32_t { OK = 0, DEGRADED = 1, UNAVAILABLE = 2, ERROR = 3 };

// "OK", "DEGRADED", "UNAVAILABLE", "ERROR"; any other value is fatal.
std::string HealthStatusToString(HealthStatus status);
// The inverse; a text that is none of the four is fatal (the texts come only
// from HealthStatusToString).
HealthStatus HealthStatusFromString(const std::string& text);

}  // namespace velmora
