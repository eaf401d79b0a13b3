#pragma once

// Conversions between the stored access-control list of a file
// (pbrpc::AccessControlList, NFSv4-style entries plus two saved POSIX masks)
// and the POSIX ACL attributes "system.posix_acl_access" and
// "system.posix_acl_default" that the kernel and setfacl/getfacl speak.
//
// The attribute (version 2, all integers little-endian):
//
//   offset 0       u32 version (2)
//   offset 4 + 8k  u16 tag, u16 permission (r 4, w 2, x 1), u32 id
//
// Tags: USER_OBJ 1, USER 2 (id a uid), GROUP_OBJ 4, GROUP 8 (id a gid),
// MASK 16, OTHER 32; the ids of the other tags are 0xffffffff.  Written in
// the order USER_OBJ, USER by uid, GROUP_OBJ, GROUP by gid, MASK, OTHER.
//
// Setting an attribute parses it into a fresh ACL and keeps the other half
// of the stored one:
//
//   access:  ParsePosixAccessAcl(&fresh, ...);  KeepDefaultEntries(&fresh, stored);
//   default: ParsePosixDefaultAcl(&fresh, ...); KeepAccessEntries(&fresh, stored);
//   removal: KeepDefaultEntries or KeepAccessEntries into an empty ACL.
//
// Reading one is PosixAclSize for a size query, else AclToPosixAcl into the
// caller's buffer.
//
// Named users and groups are translated between ids (the attribute) and
// names (the stored ACL) through the volume's CredentialsCache; its
// exceptions (an id refused by the volume's mapping policy, a failing user
// database) pass to the caller.  Everything else is a pure function of its
// arguments: no state, any thread.  Results are 0 or a length on success
// and a negative errno on failure; a failed call leaves its output ACL as
// it was.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora {

class CredentialsCache;

namespace pbrpc {
class AccessControlList;
}  // namespace pbrpc

namespace acls {

// Appends to `acl` the entries equivalent to the attribute of ACL `type`
// (kAccessAclType or kDefaultAclType; entries of the default type carry the
// inheritance flags) and saves its MASK, when it has one, as the type's
// saved mask.  A 4-byte attribute adds nothing.  -EINVAL for a length that
// is not 4 + 8k, a named entry whose id has no name ("-1") or a missing
// USER_OBJ, GROUP_OBJ or OTHER entry; -EOPNOTSUPP for a version other than 2.
int ParsePosixAcl(pbrpc::AccessControlList* acl, int type, std::string_view attribute,
                  bool is_directory, CredentialsCache& credentials);
int ParsePosixAccessAcl(pbrpc::AccessControlList* acl, std::string_view attribute,
                        bool is_directory, CredentialsCache& credentials);
int ParsePosixDefaultAcl(pbrpc::AccessControlList* acl, std::string_view attribute,
                         bool is_directory, CredentialsCache& credentials);

// The permission bits (0777) that an access ACL attribute gives the file's
// mode, as a local file system sets them: the owner's from USER_OBJ, the
// group's from MASK when there is one, else (named entries without a MASK,
// which the ACL then reads back with) the owning group's and the named
// entries' together, else from GROUP_OBJ, everybody's from OTHER.  Nullopt for an attribute ParsePosixAccessAcl refuses for
// its shape (length, version, a missing base entry).
std::optional<uint32_t> PosixAccessAclModeBits(std::string_view attribute);

// Append to `target` copies of the entries of `stored` that belong to the
// access ACL (no inheritance flag) or to the default ACL (INHERIT_ONLY), in
// their order, and copy that half's saved mask when `stored` has one.
// Entries inherited and effective at once (FILE_INHERIT or DIR_INHERIT
// without INHERIT_ONLY) are kept by neither.
void KeepAccessEntries(pbrpc::AccessControlList* target, const pbrpc::AccessControlList& stored);
void KeepDefaultEntries(pbrpc::AccessControlList* target, const pbrpc::AccessControlList& stored);

// Writes the POSIX attribute of ACL `type` of `acl` into `buffer` and
// returns its length; with an empty `buffer`, only the length.  Principals
// of users whose domain is exactly `tenant_id` are looked up without it.
// A base entry the stored ACL lacks for the type is written with no
// permissions.  -ENODATA when the ACL has no entry of the type (or, for the
// access type, only the three base entries and no saved mask: the mode says
// it all); -EINVAL for a default entry with NO_PROPAGATE_INHERIT; -ERANGE
// when `buffer` is shorter than the attribute; -E2BIG for an attribute
// longer than an int can count.  `display_name` names the file in the log.
// Nothing is written beyond the returned length.
int AclToPosixAcl(const pbrpc::AccessControlList& acl, int type, std::span<char> buffer,
                  bool is_directory, CredentialsCache& credentials,
                  std::string_view display_name, std::string_view tenant_id);

// The length AclToPosixAcl would return, or its error.
int PosixAclSize(const pbrpc::AccessControlList& acl, int type, CredentialsCache& credentials,
                 std::string_view tenant_id);

// Appends the ACL equivalent to the permission bits of `mode` (a directory
// when its type bits say so): the owner's, owning group's and everybody's
// ALLOW entries, with DENY entries where a class would otherwise get more
// than its own bits.
void AclFromMode(uint32_t mode, pbrpc::AccessControlList* acl);

}  // namespace acls
}  // namespace velmora
