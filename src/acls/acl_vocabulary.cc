/*
 * Ties the hand-written ACL constants to the generated message enums at compile time, and
 * recognizes the extended attribute names that carry ACLs.
 */
#include "acls/acl_vocabulary.h"

#include "metadata/GlobalTypes.pb.h"

namespace velmora::acls {

// The constants above are the wire values of the stored ACL's enums; the
// header keeps the generated code out of its includers.
using AclMessage = pbrpc::AccessControlList;
// Permission words are stored as plain integers and tested with these constants, so a differing
// value would silently change what an entry grants; here it stops the build instead.
static_assert(kAceRead == AclMessage::READ && kAceWrite == AclMessage::WRITE &&
              kAceAppend == AclMessage::APPEND &&
              kAceReadNamedAttrs == AclMessage::READ_NAMED_ATTRS &&
              kAceWriteNamedAttrs == AclMessage::WRITE_NAMED_ATTRS &&
              kAceExecute == AclMessage::EXECUTE && kAceDeleteChild == AclMessage::DELETE_CHILD &&
              kAceReadAttributes == AclMessage::READ_ATTRIBUTES &&
              kAceWriteAttributes == AclMessage::WRITE_ATTRIBUTES &&
              kAceDelete == AclMessage::DELETE && kAceReadAcl == AclMessage::READ_ACL &&
              kAceWriteAcl == AclMessage::WRITE_ACL && kAceChown == AclMessage::CHOWN &&
              kAceSynchronize == AclMessage::SYNCHRONIZE_FILE);
// The same check for the flags, which decide whether an entry counts for access, inheritance or a
// named group.
static_assert(kFileInherit == AclMessage::FILE_INHERIT && kDirInherit == AclMessage::DIR_INHERIT &&
              kNoPropagateInherit == AclMessage::NO_PROPAGATE_INHERIT &&
              kInheritOnly == AclMessage::INHERIT_ONLY && kGroupFlag == AclMessage::GROUP);

// Matches the whole name exactly, so a longer name that merely begins with one of the three is
// refused.
bool IsAclXattrName(std::string_view name) {
  return name == kNfs4AclXattr || name == kPosixAclAccessXattr || name == kPosixAclDefaultXattr;
}

}  // namespace velmora::acls
