/*
 * Names access patterns through one switch that the string and stream forms share, so a new
 * enumerator needs its case only there.
 */
#include "base/access_pattern.h"

namespace velmora {

const char* AccessPatternName(const AccessPattern& pattern) {
  // The enum's fixed underlying type lets it hold a stray value such as 4, which lands in default.
  switch (static_cast<int32_t>(pattern)) {
    case static_cast<int32_t>(AccessPattern::Undecided): return "Undecided";
    case static_cast<int32_t>(AccessPattern::Random): return "Random";
    case static_cast<int32_t>(AccessPattern::ExpectingSequential): return "ExpectingSequential";
    case static_cast<int32_t>(AccessPattern::Sequential): return "Sequential";
    default: return "Invalid AccessPattern";
  }
}

std::string AccessPatternToString(const AccessPattern& pattern) {
  return AccessPatternName(pattern);
}

std::ostream& operator<<(std::ostream& out, const AccessPattern& pattern) {
  return out << AccessPatternName(pattern);
}

}  // namespace velmora
