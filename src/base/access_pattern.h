#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace velmora {

// How an open file is being read, as the pattern detection classifies it.
enum class AccessPattern : int32_t {
  Undecided = 0,
  Random = 1,
  ExpectingSequential = 2,
  Sequential = 3,
};

// "Undecided", "Random", "ExpectingSequential", "Sequential", or
// "Invalid AccessPattern" for any other value.
const char* AccessPatternName(const AccessPattern& pattern);
std::string AccessPatternToString(const AccessPattern& pattern);
std::ostream& operator<<(std::ostream& out, const AccessPattern& pattern);

}  // namespace velmora
