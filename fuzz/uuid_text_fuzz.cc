// UUID text: IsUuid agrees with a plain character-class check, every text it
// accepts converts and prints back unchanged, and every 128-bit value prints
// as text that converts back to it.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "fuzz/fuzz_target.h"

namespace {

// Written against the canonical shape, apart from the product's check, so
// that the two do not share a slip.
bool LooksLikeCanonicalUuid(const std::string& text) {
  static constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  return text.size() == kShape.size() &&
         std::equal(kShape.begin(), kShape.end(), text.begin(), [](char shape, char c) {
           return shape == '-' ? c == '-' : std::string_view("0123456789abcdef").find(c) !=
                                                std::string_view::npos;
         });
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
