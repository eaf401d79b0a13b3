// UUID text: IsUuid agrees with a plain character-class check, every text it
// accepts converts and prints back unchanged, and every 128-bit value prints
// as text that converts back to it.

#include <cstring>
#include <string>

#include "base/uuid.h"
#include "fuzz/fuzz_target.h"

namespace {

bool LooksLikeCanonicalUuid(const std::string& text) {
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

}  // namespace

VELMORA_FUZZ_TARGET(uuid_text) {
  using velmora::ConvertUint128ToUuid;
  using velmora::ConvertUuidToUint128;
  using velmora::IsUuid;
  using velmora::Uint128;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool is_uuid = IsUuid(text);
  VELMORA_FUZZ_CHECK(uuid_text, is_uuid == LooksLikeCanonicalUuid(text), text);
  if (is_uuid) {
    const Uint128 value = ConvertUuidToUint128(text.c_str());
    // (0, 1) is the multi-volume identifier, which prints as its own name.
    if (!(value.high == 0 && value.low == 1)) {
      VELMORA_FUZZ_CHECK(uuid_text, ConvertUint128ToUuid(value) == text, text);
    }
  }
  if (size >= 16) {
    Uint128 value;
    std::memcpy(&value.high, data, 8);
    std::memcpy(&value.low, data + 8, 8);
    const std::string printed = ConvertUint128ToUuid(value);
    VELMORA_FUZZ_CHECK(uuid_text, IsUuid(printed) || printed == velmora::kMultiVolumeUuid,
                       printed);
    VELMORA_FUZZ_CHECK(uuid_text, ConvertUuidToUint128(printed.c_str()) == value, printed);
  }
  return 0;
}
