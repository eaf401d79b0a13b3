#pragma once

// The canonical form of an ACL, the one "system.nfs4_acl" shows and
// stores.  The entries are evaluated in order into the permissions of the
// classes of a POSIX ACL (owner, each named user, owning group, each named
// group, everyone), once for the file's own access and once for what a
// directory passes on to new entries; then each class is written as one
// fixed sequence of DENY and ALLOW entries:
//
//   [DENY] OWNER@, ALLOW OWNER@, per named user [DENY] ALLOW, ALLOW GROUP@,
//   per named group ALLOW, [DENY GROUP@], per named group [DENY],
//   ALLOW EVERYONE@
//
// first with flags 0, then (directories only, when anything is inherited)
// with the inheritance flags 11.  Principals that begin with "EVERYONE@" and
// are longer ("EVERYONE@ANONYMOUS") take no part and are copied unchanged
// between the two.  The owner always holds READ_ATTRIBUTES, READ_ACL,
// SYNCHRONIZE, WRITE_ATTRIBUTES, WRITE_ACL and CHOWN, every other class the
// first three.  An inherit-only entry never counts for the file's own
// access.
//
// Pure functions over caller-owned values; `source` and `output` may be the
// same ACL.

namespace velmora {

namespace pbrpc {
class AccessControlList;
}  // namespace pbrpc

namespace acls {

// An ACL a user set: replaces the entries of `output` with the canonical
// ones and, where there are named entries, saves each half's group-class
// permissions as its POSIX mask.
void NormalizeNfs4Acl(const pbrpc::AccessControlList& source, pbrpc::AccessControlList* output,
                      bool is_directory);

// An ACL as stored, to be shown: replaces the entries of `output` with the
// canonical ones, with the source's saved POSIX masks copied and limiting
// the group class (named users, owning group, named groups) as they do in
// a POSIX ACL.
void NormalizeStoredAcl(const pbrpc::AccessControlList& source,
                        pbrpc::AccessControlList* output, bool is_directory);

}  // namespace acls
}  // namespace velmora
