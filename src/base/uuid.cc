/*
 * Converts UUID text to a value of two 64-bit halves and back, and makes random UUIDs. The pair
 * (0, 1) stands for kMultiVolumeUuid, so both conversions test for it before they treat their
 * input as a UUID. GenerateRandomUuid packs its bytes into the same two halves and leaves the text
 * to ConvertUint128ToUuid.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/logging.h"

namespace velmora {

bool IsUuid(const std::string& text) {
  if (text.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Uint128 ConvertUuidToUint128(const char* uuid) {
  // Must come before the length check, which this text of 16 characters would fail.
  if (strcmp(uuid, kMultiVolumeUuid) == 0) {
    return Uint128{0, 1};
  }
  // A shorter text would be read beyond its end.
  CHECK(strnlen(uuid, 36) == 36) << uuid;
  Uint128 value;
  // One half at a time: 16 digits and the NUL that strtoull needs.
  char digits[17] = {};
  int collected = 0;
  // Runs one step past the text to finish the low half; uuid[36] itself is not read.
  for (int i = 0; i <= 36; ++i) {
    if (i == 8 || i == 13 || i == 23) {
      CHECK(uuid[i] == '-') << uuid;
    } else if (i == 18) {
      // The dash between the halves is not checked: "+" there converts too.
      digits[collected] = '\0';
      value.high = strtoull(digits, nullptr, 16);
      collected = 0;
    } else if (i == 36) {
      digits[collected] = '\0';
      value.low = strtoull(digits, nullptr, 16);
    } else {
      digits[collected++] = uuid[i];
    }
  }
  return value;
}

std::string ConvertUint128ToUuid(Uint128 value) {
  if (value.high == 0 && value.low == 1) {
    return kMultiVolumeUuid;
  }
  char hex[33];
  // Zero padding gives each half its 16 digits, so the dashes fall in the right places.
  snprintf(hex, sizeof(hex), "%016lx%016lx", static_cast<unsigned long>(value.high),
           static_cast<unsigned long>(value.low));
  std::string text;
  text.reserve(36);
  for (int i = 0, digit = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      text += '-';
    } else {
      text += hex[digit++];
    }
  }
  return text;
}

std::string GenerateRandomUuid() {
  uint8_t bytes[16];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    // May deliver fewer bytes than asked for, so the loop goes on behind those already filled.
    const ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    CHECK(got > 0) << "getrandom failed: " << errno;
    filled += static_cast<size_t>(got);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  Uint128 value;
  for (int i = 0; i < 8; ++i) {
    // The first byte ends up highest, so bytes[6] is printed at text position 14 and bytes[8] at
    // 19.
    value.high = (value.high << 8) | bytes[i];
    value.low = (value.low << 8) | bytes[8 + i];
  }
  // The version bits make the high half nonzero, so the special text cannot result.
  return ConvertUint128ToUuid(value);
}

}  // namespace velmora
