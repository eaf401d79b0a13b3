// The path adapter's extended attributes and ACLs: each call resolves its
// path and hands the work to one XAttrHandler built for it, as the inode
// adapter does.

#include <cerrno>
#include <string>

#include "acls/acl_vocabulary.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/xattr_handler.h"
#include "util/logging.h"
#include "volume/credentials_cache_unix.h"

namespace velmora {

int HighlevelAdapter::getxattr(const char* path, const char* name, char* buffer, size_t size) {
  if (options_->disable_xattrs_) return -ENOSYS;
  CHECK(name != nullptr) << "name != nullptr";
  return Run(kOpGetxattr, [&]() -> int {
    // The multi-volume root is allowed: its port is answered without
    // operations.
    const EffectiveVolumeAccess access = Resolve(std::string(path), true, true);
    XAttrHandler handler(client_, &access);
    return handler.GetXAttr(name, buffer, size);
  });
}

int HighlevelAdapter::setxattr(const char* path, const vl::vector<XAttrSetItem>& items) {
  if (options_->disable_xattrs_) return -ENOSYS;
  return Run(kOpSetxattr, [&]() -> int {
    const EffectiveVolumeAccess access = Resolve(std::string(path), false, true);
    XAttrHandler handler(client_, &access, credentials_cache_.get());
    vl::vector<XAttrSetItem> batch = items;
    return handler.SetXAttrs(batch);
  });
}

int HighlevelAdapter::listxattr(const char* path, char* buffer, size_t size) {
  if (options_->disable_xattrs_) return -ENOSYS;
  return Run(kOpListxattr, [&]() -> int {
    // The multi-volume root's levels hold no attributes (getxattr answers
    // ENODATA for every name): an empty list, not a refusal.
    if (IsSyntheticLevel(MakeVolumePath(path))) return 0;
    const EffectiveVolumeAccess access = Resolve(std::string(path), false, true);
    CHECK(access.inode_operations != nullptr) << "effective_volume_access.inode_operations";
    XAttrHandler handler(client_, &access);
    return handler.ListXAttr(buffer, size);
  });
}

int HighlevelAdapter::removexattr(const char* path, const char* name) {
  if (options_->disable_xattrs_) return -ENOSYS;
  CHECK(name != nullptr) << "name != nullptr";
  return Run(kOpRemovexattr, [&]() -> int {
    const EffectiveVolumeAccess access = Resolve(std::string(path), false, false);
    XAttrHandler handler(client_, &access);
    return handler.RemoveXAttr(name);
  });
}

int HighlevelAdapter::getacl(const char* path, pbrpc::AccessControlList* acl) {
  CHECK(acl != nullptr) << "acl != nullptr";
  return Run(kOpGetacl, [&]() -> int {
    const std::string copied(path);
    if (multi_volume_root_ && MakeVolumePath(copied) == "/") return -ENOSYS;
    EffectiveVolumeAccess access = Resolve(copied, true, false);
    // A volume not open yet is opened rather than left unanswered.
    if (access.inode_operations == nullptr) access = Resolve(copied, true, true);
    // A synthetic level other than the root has no ACL either.
    if (access.inode_operations == nullptr) return -ENOSYS;
    XAttrHandler handler(client_, &access);
    return handler.GetAcl(acl, true);
  });
}

int HighlevelAdapter::setacl(const char* path, const pbrpc::AccessControlList* acl) {
  CHECK(acl != nullptr) << "acl != nullptr";
  return Run(kOpSetacl, [&]() -> int {
    const EffectiveVolumeAccess access = Resolve(std::string(path), false, true);
    CHECK(access.inode_operations != nullptr) << "effective_volume_access.inode_operations";
    XAttrHandler handler(client_, &access);
    handler.SetAcl(*acl);
    return 0;
  });
}

}  // namespace velmora
