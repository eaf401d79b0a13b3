#pragma once

// Small helpers over the stored ACL's entries, for the conversions' own
// files (the generated message header stays out of their public headers).

#include <cstdint>
#include <string_view>

#include "metadata/GlobalTypes.pb.h"

namespace velmora::acls {

using Ace = pbrpc::AccessControlList_AccessControlEntry;

inline constexpr pbrpc::AccessControlList::AceType kAllowAce = pbrpc::AccessControlList::ALLOW;
inline constexpr pbrpc::AccessControlList::AceType kDenyAce = pbrpc::AccessControlList::DENY;

// The flag and permission words as the bit sets they are (stored as int32).
inline uint32_t AceFlagBits(const Ace& ace) { return static_cast<uint32_t>(ace.flags()); }
inline uint32_t AcePermissionBits(const Ace& ace) { return static_cast<uint32_t>(ace.permissions()); }

inline void AppendAce(pbrpc::AccessControlList* acl, std::string_view principal,
                      pbrpc::AccessControlList::AceType type, uint32_t flags,
                      uint32_t permissions) {
  Ace* ace = acl->add_entries();
  ace->set_principal(principal.data(), principal.size());
  ace->set_type(type);
  ace->set_flags(static_cast<int32_t>(flags));
  ace->set_permissions(static_cast<int32_t>(permissions));
}

}  // namespace velmora::acls
