#pragma once

// The words both ACL conversions speak: which permission bits of a stored
// access-control entry stand for POSIX r, w and x, which bits every
// principal or the owner always holds, the entry flags, the special
// principals and the ACL types of the POSIX attributes.
//
// A stored ACL (pbrpc::AccessControlList) is a list of NFSv4-style entries:
// a principal, ALLOW or DENY, inheritance flags and a 32-bit permission
// mask.  Its bit values are those of the NFSv4 ACE mask and flag words, so
// they pass unchanged into the "system.nfs4_acl" attribute (nfs4_acl.h); the
// POSIX attributes (posix_acl_parser.h) see them only through the r, w and x
// sets below.
//
// Everything here is constant or a pure function of its arguments.

#include <cstdint>
#include <string_view>

namespace velmora::acls {

// Permission bits (AcePermissionMask).
inline constexpr uint32_t kAceRead = 0x1;
inline constexpr uint32_t kAceWrite = 0x2;
inline constexpr uint32_t kAceAppend = 0x4;
inline constexpr uint32_t kAceReadNamedAttrs = 0x8;
inline constexpr uint32_t kAceWriteNamedAttrs = 0x10;
inline constexpr uint32_t kAceExecute = 0x20;
inline constexpr uint32_t kAceDeleteChild = 0x40;
inline constexpr uint32_t kAceReadAttributes = 0x80;
inline constexpr uint32_t kAceWriteAttributes = 0x100;
inline constexpr uint32_t kAceDelete = 0x10000;
inline constexpr uint32_t kAceReadAcl = 0x20000;
inline constexpr uint32_t kAceWriteAcl = 0x40000;
inline constexpr uint32_t kAceChown = 0x80000;
inline constexpr uint32_t kAceSynchronize = 0x100000;

// Granted to every principal; never part of a DENY mask.
inline constexpr uint32_t kAlwaysAllowed = kAceReadAttributes | kAceReadAcl | kAceSynchronize;
// Granted to the owner besides; never denied to the owner.
inline constexpr uint32_t kOwnerOnly = kAceWriteAttributes | kAceWriteAcl | kAceChown;
// Never denied to the owner.
inline constexpr uint32_t kOwnerAlways = kAlwaysAllowed | kOwnerOnly;
static_assert(kAlwaysAllowed == 0x120080 && kOwnerOnly == 0xc0100 && kOwnerAlways == 0x1e0180);

// The bits of POSIX r, w (of a non-directory and of a directory) and x.  A
// POSIX permission is present in a mask only when all of its bits are.
inline constexpr uint32_t kReadBits = kAceRead | kAceReadNamedAttrs;
inline constexpr uint32_t kFileWriteBits = kAceWrite | kAceAppend | kAceWriteNamedAttrs;
inline constexpr uint32_t kDirectoryWriteBits = kFileWriteBits | kAceDeleteChild;
inline constexpr uint32_t kExecuteBits = kAceExecute;
static_assert(kReadBits == 0x9 && kFileWriteBits == 0x16 && kDirectoryWriteBits == 0x56);

// Entry flags (AceFlags).
inline constexpr uint32_t kFileInherit = 0x1;
inline constexpr uint32_t kDirInherit = 0x2;
inline constexpr uint32_t kNoPropagateInherit = 0x4;
inline constexpr uint32_t kInheritOnly = 0x8;
inline constexpr uint32_t kGroupFlag = 0x40;
inline constexpr uint32_t kInheritanceFlags = kFileInherit | kDirInherit | kInheritOnly;

// The ACL type of an attribute: the access ACL ("system.posix_acl_access")
// and the default ACL of a directory ("system.posix_acl_default").  The
// default type is the flag set its entries carry.
inline constexpr int kAccessAclType = 0;
inline constexpr int kDefaultAclType = static_cast<int>(kInheritanceFlags);
static_assert(kDefaultAclType == 11);

// Special principals.  "EVERYONE@ANONYMOUS" is a principal of its own: the
// POSIX attributes leave it out, the NFSv4 attribute passes it through.
inline constexpr std::string_view kOwnerPrincipal = "OWNER@";
inline constexpr std::string_view kGroupPrincipal = "GROUP@";
inline constexpr std::string_view kEveryonePrincipal = "EVERYONE@";
inline constexpr std::string_view kAnonymousPrincipal = "EVERYONE@ANONYMOUS";

// The attributes that carry ACLs.
inline constexpr std::string_view kNfs4AclXattr = "system.nfs4_acl";
inline constexpr std::string_view kPosixAclAccessXattr = "system.posix_acl_access";
inline constexpr std::string_view kPosixAclDefaultXattr = "system.posix_acl_default";

// POSIX permission bits of one ACL entry.
inline constexpr uint16_t kPosixRead = 4;
inline constexpr uint16_t kPosixWrite = 2;
inline constexpr uint16_t kPosixExecute = 1;
inline constexpr uint16_t kPosixRwx = kPosixRead | kPosixWrite | kPosixExecute;

// True for the three attributes above.
bool IsAclXattrName(std::string_view name);

// The w bits of the file type.
constexpr uint32_t WriteBits(bool is_directory) {
  return is_directory ? kDirectoryWriteBits : kFileWriteBits;
}

// The bits a DENY entry takes away for POSIX permission `posix` (only its
// r, w and x bits are read): the r, w and x sets present, 0 for none.
constexpr uint32_t PosixToDenyMask(uint16_t posix, bool is_directory) {
  return ((posix & kPosixRead) != 0 ? kReadBits : 0) |
         ((posix & kPosixWrite) != 0 ? WriteBits(is_directory) : 0) |
         ((posix & kPosixExecute) != 0 ? kExecuteBits : 0);
}

// The ACE mask an ALLOW entry grants for POSIX permission `posix`: the
// deny bits plus what every principal holds.
constexpr uint32_t PosixToAllowMask(uint16_t posix, bool is_directory) {
  return kAlwaysAllowed | PosixToDenyMask(posix, is_directory);
}

// The POSIX permission an ACE mask holds: r, w and x each when all of its
// bits are present; other bits are ignored.
constexpr uint16_t MaskToPosix(uint32_t mask, bool is_directory) {
  const uint32_t write = WriteBits(is_directory);
  return static_cast<uint16_t>(((mask & kReadBits) == kReadBits ? kPosixRead : 0) |
                               ((mask & write) == write ? kPosixWrite : 0) |
                               ((mask & kExecuteBits) == kExecuteBits ? kPosixExecute : 0));
}

}  // namespace velmora::acls
