#pragma once

// Test vocabulary of the ACL conversions' tests: entries of a stored ACL as
// comparable rows, and POSIX ACL attributes built from their entries.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "acls/ace_helpers.h"
#include "acls/acl_vocabulary.h"

namespace velmora::acls::test_rows {

inline constexpr char kA = 'A';  // ALLOW
inline constexpr char kD = 'D';  // DENY

struct AceRow {
  std::string principal;
  char type;
  uint32_t flags;
  uint32_t permissions;
  bool operator==(const AceRow&) const = default;
};

inline void PrintTo(const AceRow& row, std::ostream* out) {
  *out << "{" << row.principal << " " << row.type << " flags " << row.flags << " 0x" << std::hex
       << row.permissions << std::dec << "}";
}

inline std::vector<AceRow> Rows(const pbrpc::AccessControlList& acl) {
  std::vector<AceRow> rows;
  for (const Ace& ace : acl.entries()) {
    rows.push_back({ace.principal(), ace.type() == kAllowAce ? kA : kD, AceFlagBits(ace),
                    AcePermissionBits(ace)});
  }
  return rows;
}

inline pbrpc::AccessControlList AclOf(const std::vector<AceRow>& rows) {
  pbrpc::AccessControlList acl;
  for (const AceRow& row : rows) {
    AppendAce(&acl, row.principal, row.type == kA ? kAllowAce : kDenyAce, row.flags,
              row.permissions);
  }
  return acl;
}

inline constexpr uint16_t kUserObj = 1;
inline constexpr uint16_t kUser = 2;
inline constexpr uint16_t kGroupObj = 4;
inline constexpr uint16_t kGroup = 8;
inline constexpr uint16_t kMask = 16;
inline constexpr uint16_t kOther = 32;
inline constexpr uint32_t kNoId = 0xffffffff;

// One entry of a POSIX ACL attribute; base entries name no id.
struct PosixRow {
  uint16_t tag;
  uint16_t permission;
  uint32_t id = kNoId;
};

// The attribute, little-endian, as the kernel and setfacl write it.
inline std::string PosixAttribute(const std::vector<PosixRow>& rows, uint32_t version = 2) {
  std::string out;
  const auto put = [&out](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(version, 4);
  for (const PosixRow& row : rows) {
    put(row.tag, 2);
    put(row.permission, 2);
    put(row.id, 4);
  }
  return out;
}

// The entries of a stored ACL in its default half (inherit-only, true) or
// in its access half (false).
inline int CountEntries(const pbrpc::AccessControlList& acl, bool default_half) {
  int n = 0;
  for (const Ace& ace : acl.entries()) {
    const bool inherit_only = (AceFlagBits(ace) & kInheritOnly) != 0;
    if (inherit_only == default_half) ++n;
  }
  return n;
}

}  // namespace velmora::acls::test_rows
