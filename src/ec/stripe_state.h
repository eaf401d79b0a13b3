#pragma once

// What an erasure-coded segment knows of one of its stripes: the stripe's
// erasure-coding state as its storage service reported it (dirty flag,
// stripe commit id, one object commit id per coding row, ungracefully-closed
// flag) and the health the client judges from it.
//
// Terms used by the erasure-coding code:
//   available:  UNUSED or HEALTHY (may be read and written);
//   accessible: neither UNKNOWN nor LOST;
//   unhealthy:  anything but HEALTHY.

#include <cstdint>
#include <string>

#include "data/STORAGESERVICE.pb.h"

namespace velmora {

// The names are also the texts of the state reports.
enum class StripeHealth : int32_t {
  // No state could be read from the stripe's storage service.
  UNKNOWN = 0,
  // Answered cleanly, nothing committed on the segment yet and the stripe
  // holds no object commit id.
  UNUSED = 1,
  // Answered cleanly at the highest stripe commit id, or written or
  // committed since.
  HEALTHY = 2,
  // Behind, not closed cleanly, reset, or failed an operation; catch-up or
  // rebuild makes it HEALTHY again.
  OUTDATED = 3,
  // Reported gone by its storage service, or found lost by an operation.
  LOST = 4,
};

// "UNKNOWN", "UNUSED", "HEALTHY", "OUTDATED", "LOST"; "UNKNOWN" for any
// other value.
const char* StripeHealthName(StripeHealth health);
// The letter of the one-line state text: "U", "_", "H", "O", "L"; "" for
// any other value.
const char* StripeHealthLetter(StripeHealth health);

inline bool IsAvailable(StripeHealth health) {
  return health == StripeHealth::UNUSED || health == StripeHealth::HEALTHY;
}
inline bool IsAccessible(StripeHealth health) {
  return health != StripeHealth::UNKNOWN && health != StripeHealth::LOST;
}

struct StripeState {
  StripeHealth health = StripeHealth::UNKNOWN;
  // Missing object commit ids read as 0; an absent commit id counts as 0
  // where a value is compared, and as absent where presence is asked.
  osd::EcState ec_state;
};

}  // namespace velmora
