#pragma once

// The bytes of a POSIX ACL extended attribute, as the kernel hands them over:
// version 2, then entries of tag, permissions and id.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::testing_support {

// The base entries (owner, group, others) and, when `named_user` is given, a
// named-user entry r-- for that id and a mask of `mask`.
inline std::string PosixAclBytes(int user, int group, int other,
                                 std::optional<uint32_t> named_user = std::nullopt, int mask = 4) {
  std::string value;
  const auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto entry = [&](uint16_t tag, int permissions, uint32_t id) {
    value.push_back(static_cast<char>(tag & 0xff));
    value.push_back(static_cast<char>(tag >> 8));
    value.push_back(static_cast<char>(permissions));
    value.push_back(0);
    put32(id);
  };
  put32(2);
  entry(0x01, user, 0xffffffff);                                  // USER_OBJ
  if (named_user.has_value()) entry(0x02, 4, *named_user);        // USER
  entry(0x04, group, 0xffffffff);                                 // GROUP_OBJ
  if (named_user.has_value()) entry(0x10, mask, 0xffffffff);      // MASK
  entry(0x20, other, 0xffffffff);                                 // OTHER
  return value;
}

}  // namespace velmora::testing_support
