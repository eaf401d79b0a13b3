// The low-level adapter's extended attributes, ACLs and file flags: each
// operation resolves the inode's volume access and hands it to one
// XAttrHandler (or to HandleIoctl), under the stale-id rerun.

#include <cerrno>
#include <string>

#include "acls/acl_vocabulary.h"
#include "base/scope_exit.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/file_flags_ioctl.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/xattr_handler.h"
#include "util/logging.h"
#include "volume/effective_volume_access.h"
#include "volume/multi_volume_operations.h"

namespace velmora {

int LowlevelAdapter::getxattr(const std::string& context, uint64_t ino, const char* key,
                              char* value, unsigned long size) {
  if (options_->disable_xattrs_) return -ENOSYS;
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return GetxattrBody(context, number, key, value, size);
  });
}

int LowlevelAdapter::setxattr(const std::string& context, uint64_t ino, const char* key,
                              const char* value, unsigned long size, int flags) {
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return SetxattrBody(context, number, key, value, size, flags);
  });
}

int LowlevelAdapter::listxattr(const std::string& context, uint64_t ino, char* list,
                               unsigned long size) {
  if (options_->disable_xattrs_) return -ENOSYS;
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return ListxattrBody(context, number, list, size);
  });
}

int LowlevelAdapter::removexattr(const std::string& context, uint64_t ino, const char* key) {
  if (options_->disable_xattrs_) return -ENOSYS;
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return RemovexattrBody(context, number, key);
  });
}

int LowlevelAdapter::getacl(const std::string& context, uint64_t ino,
                            pbrpc::AccessControlList* acl, bool synthesize) {
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return GetaclBody(context, number, acl, synthesize);
  });
}

int LowlevelAdapter::setacl(const std::string& context, uint64_t ino,
                            const pbrpc::AccessControlList& acl) {
  return RunRevalidated(context, ino,
                        [&](uint64_t number) { return SetaclBody(context, number, acl); });
}

int LowlevelAdapter::ioctl(const std::string& context, uint64_t ino, unsigned int request,
                           unsigned int /*flags*/, const void* in, void* out,
                           unsigned long in_size, unsigned long out_size) {
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return IoctlBody(context, number, request, in, out, in_size, out_size);
  });
}

int LowlevelAdapter::GetxattrBody(const std::string& context, uint64_t number, const char* key,
                                  char* value, unsigned long size) {
  CHECK(key != nullptr) << "key != nullptr";
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpGetxattr);
  const ScopeExit stop([watched] { watched->Stop(); });
  const uint64_t inode = FromFuse(number);
  try {
    // Without "keep_volumes_open" the kernel's ACL reads at permission
    // checks do not open a closed volume; other names do.
    const bool open = keep_volumes_open.Get() || !acls::IsAclXattrName(key);
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, inode, true, open, &access);
    XAttrHandler handler(client_, &access);
    return handler.GetXAttr(key, value, size);
  } catch (...) {
    return TranslateWithStaleRule(context, inode);
  }
}

int LowlevelAdapter::SetxattrBody(const std::string& context, uint64_t number, const char* key,
                                  const char* value, unsigned long size, int flags) {
  if (options_->disable_xattrs_) return -ENOSYS;
  CHECK(key != nullptr) << "key != nullptr";
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpSetxattr);
  const ScopeExit stop([watched] { watched->Stop(); });
  const uint64_t inode = FromFuse(number);
  try {
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, inode, true, true, &access);
    XAttrHandler handler(client_, &access, credentials_cache_.get());
    vl::vector<XAttrSetItem> items;
    items.push_back(XAttrSetItem{.name = key, .value = value, .size = size, .flags = flags});
    return handler.SetXAttrs(items);
  } catch (...) {
    return TranslateWithStaleRule(context, inode);
  }
}

int LowlevelAdapter::ListxattrBody(const std::string& context, uint64_t number, char* list,
                                   unsigned long size) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpListxattr);
  const ScopeExit stop([watched] { watched->Stop(); });
  const uint64_t inode = FromFuse(number);
  try {
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, inode, true, true, &access);
    if (access.inode_operations == nullptr) return 0;
    XAttrHandler handler(client_, &access);
    return handler.ListXAttr(list, size);
  } catch (...) {
    return TranslateWithStaleRule(context, inode);
  }
}

int LowlevelAdapter::RemovexattrBody(const std::string& context, uint64_t number,
                                     const char* key) {
  CHECK(key != nullptr) << "key != nullptr";
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpRemovexattr);
  const ScopeExit stop([watched] { watched->Stop(); });
  const uint64_t inode = FromFuse(number);
  try {
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, inode, false, true, &access);
    XAttrHandler handler(client_, &access);
    return handler.RemoveXAttr(key);
  } catch (...) {
    return TranslateWithStaleRule(context, inode);
  }
}

int LowlevelAdapter::GetaclBody(const std::string& context, uint64_t number,
                                pbrpc::AccessControlList* acl, bool synthesize) {
  CHECK(acl != nullptr) << "acl != nullptr";
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpGetacl);
  const ScopeExit stop([watched] { watched->Stop(); });
  const uint64_t inode = FromFuse(number);
  try {
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, inode, false, true, &access);
    XAttrHandler handler(client_, &access);
    return handler.GetAcl(acl, synthesize);
  } catch (...) {
    return TranslateWithStaleRule(context, inode);
  }
}

int LowlevelAdapter::SetaclBody(const std::string& context, uint64_t number,
                                const pbrpc::AccessControlList& acl) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpSetacl);
  const ScopeExit stop([watched] { watched->Stop(); });
  const uint64_t inode = FromFuse(number);
  try {
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, inode, false, true, &access);
    XAttrHandler handler(client_, &access);
    handler.SetAcl(acl);
    return 0;
  } catch (...) {
    return TranslateWithStaleRule(context, inode);
  }
}

int LowlevelAdapter::IoctlBody(const std::string& context, uint64_t number, unsigned int request,
                               const void* in, void* out, unsigned long in_size,
                               unsigned long out_size) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpIoctl);
  const ScopeExit stop([watched] { watched->Stop(); });
  const uint64_t inode = FromFuse(number);
  try {
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, inode, false, true, &access);
    return HandleIoctl(access, request, in, out, in_size, out_size);
  } catch (...) {
    return TranslateWithStaleRule(context, inode);
  }
}

}  // namespace velmora
