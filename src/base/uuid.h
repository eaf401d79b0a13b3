#pragma once

// The text form of the 128-bit identifiers of volumes, tenants and services:
// canonical lowercase UUID text, plus the one special identifier that is not
// a UUID, "::MULTI-VOLUME::" (high 0, low 1).  All functions are reentrant.

#include <compare>
#include <cstdint>
#include <string>

namespace velmora {

struct Uint128 {
  uint64_t high = 0;
  uint64_t low = 0;
  friend constexpr auto operator<=>(const Uint128&, const Uint128&) = default;
};

inline constexpr char kMultiVolumeUuid[] = "::MULTI-VOLUME::";

// Whether the whole text is a UUID in canonical lowercase form
// (8-4-4-4-12 hex digits a-f, 0-9).  Capitals do not pass.
bool IsUuid(const std::string& text);

// The value of a UUID text or of "::MULTI-VOLUME::".  The text must have at
// least 36 characters with '-' at positions 8, 13 and 23 (fatal otherwise:
// test untrusted text with IsUuid first).  Position 18 is not checked;
// non-hex characters end a half's number early.
Uint128 ConvertUuidToUint128(const char* text);

// 36-character lowercase UUID text; "::MULTI-VOLUME::" for (0, 1).
std::string ConvertUint128ToUuid(Uint128 value);

// A random (version 4) UUID text from the kernel's random source, for names
// that others must not guess.  Blocks only until the kernel's pool is
// initialised at boot.
std::string GenerateRandomUuid();

}  // namespace velmora
