// The name mapping's readers of outside text: names from servers and ACLs
// (ParseNumericId), lines printed by getent, and task status files.
// ParseNumericId agrees with a plain digit-by-digit computation; a getent
// line yields a name only with exactly four fields, and then the gid of the
// third; a status text never yields the primary gid.

#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz_target.h"
#include "volume/user_mapping.h"

namespace {

uint32_t PlainNumericId(const std::string& text) {
  if (text.empty()) return velmora::kUnmappableId;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return velmora::kUnmappableId;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return velmora::kUnmappableId;
  }
  return static_cast<uint32_t>(value);
}

size_t CountColons(const std::string& text) {
  size_t colons = 0;
  for (const char c : text) colons += c == ':' ? 1 : 0;
  return colons;
}

}  // namespace

VELMORA_FUZZ_TARGET(user_mapping_text) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint32_t id = velmora::ParseNumericId(text);
  VELMORA_FUZZ_CHECK(user_mapping_text, id == PlainNumericId(text), text);

  const velmora::GetentGroupResult group = velmora::ParseGetentGroupLine("key", text);
  VELMORA_FUZZ_CHECK(user_mapping_text, group.error == 0, text);
  if (CountColons(text) == 3) {
    const size_t first = text.find(':');
    const size_t third = text.find(':', text.find(':', first + 1) + 1);
    const size_t second = text.find(':', first + 1);
    VELMORA_FUZZ_CHECK(user_mapping_text, group.name == text.substr(0, first), text);
    VELMORA_FUZZ_CHECK(user_mapping_text,
                       group.gid == PlainNumericId(text.substr(second + 1, third - second - 1)),
                       text);
  } else {
    VELMORA_FUZZ_CHECK(user_mapping_text,
                       group.name.empty() && group.gid == velmora::kUnmappableId, text);
  }

  std::istringstream status(text);
  velmora::vl::vector<uint32_t> groups;
  velmora::ParseTaskStatusGroups(status, 100, &groups);
  for (const uint32_t gid : groups) {
    VELMORA_FUZZ_CHECK(user_mapping_text, gid != 100, text);
  }
  return 0;
}
