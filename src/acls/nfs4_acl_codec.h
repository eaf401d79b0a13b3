#pragma once

// The "system.nfs4_acl" attribute: the XDR encoding of a list of NFSv4 ACEs
// (all integers unsigned 32-bit big-endian):
//
//   number of ACEs, then per ACE:
//     type (0 allowed, 1 denied), flag, access mask, length L of the who
//     text, the who text ("OWNER@", "GROUP@", "EVERYONE@" or a name, no
//     terminator) and zero padding to a multiple of 4
//
// The flag and access mask words are the stored entry's flags and
// permissions, all 32 bits both ways.  The attribute is bytes a user sends
// on set: the decoder trusts no count or length in it.  Pure functions over
// caller-owned values; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

namespace pbrpc {
class AccessControlList;
}  // namespace pbrpc

namespace acls {

// Appends the ACEs of `attribute` to `acl`, a principal ending at the first
// zero byte of its who text.  False, with `acl` as it was, when the
// attribute is malformed: shorter than its count says, a who text that
// does not fit, an ACE type other than 0 and 1, or fewer than 17 bytes
// left where an ACE begins (an ACE with an empty who text must be followed
// by something).  Bytes behind the counted ACEs are ignored.
bool DecodeNfs4Acl(std::string_view attribute, pbrpc::AccessControlList* acl);

// The attribute of `acl`.  Entries whose principal is empty (up to its
// first zero byte) cannot be written and are left out.
std::string EncodeNfs4Acl(const pbrpc::AccessControlList& acl);

// The length for a size query: exactly what EncodeNfs4Acl writes, the
// entries it leaves out not counted.  A caller that sizes its buffer by the
// query and then checks the length it got must see the same number.
size_t Nfs4AclSize(const pbrpc::AccessControlList& acl);

}  // namespace acls
}  // namespace velmora
