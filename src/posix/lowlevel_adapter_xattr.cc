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

// Runs one watched operation: converts the kernel's number, resolves the volume access and returns
// what the body returns. An exception from the resolution or the body goes to
// TranslateWithStaleRule, whose result is returned instead. Here key is the operation's number for
// the watchdog, not the attribute name that the callers below also call key.
int LowlevelAdapter::RunOnInode(const std::string& context, uint64_t number, int key,
                                bool allow_root, bool open_if_required,
                                FunctionRef<int(const EffectiveVolumeAccess&)> body) {
  WatchedOperation* watched = WatchOperation(&watchdog_, key);
  // Declared outside the try block, so translating a failure still counts as part of the operation
  // and Stop runs on every exit. WatchOperation returns the thread's one shared entry, and a Stop
  // ends the innermost operation started on it, so starts and stops must stay paired.
  const ScopeExit stop([watched] { watched->Stop(); });
  const uint64_t inode = FromFuse(number);
  try {
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, inode, allow_root, open_if_required, &access);
    return body(access);
  } catch (...) {
    // Gets no exception as an argument, so the call must stay inside the handler, where the
    // current exception can still be reached.
    return TranslateWithStaleRule(context, inode);
  }
}

int LowlevelAdapter::getxattr(const std::string& context, uint64_t ino, const char* key,
                              char* value, unsigned long size) {
  if (options_->disable_xattrs_) return -ENOSYS;
  CHECK(key != nullptr) << "key != nullptr";
  // Without "keep_volumes_open" the kernel's ACL reads at permission checks
  // do not open a closed volume; other names do.
  const bool open = keep_volumes_open.Get() || !acls::IsAclXattrName(key);
  return RunRevalidated(context, ino, [&](uint64_t number) {
    // Uses number, not ino, so that a rerun can work on a different id. With keep_volumes_open
    // off, a name that IsAclXattrName accepts gives open = false, and one that it rejects gives
    // true.
    return RunOnInode(context, number, kOpGetxattr, true, open,
                      [&](const EffectiveVolumeAccess& access) {
                        XAttrHandler handler(client_, &access);
                        return handler.GetXAttr(key, value, size);
                      });
  });
}

int LowlevelAdapter::setxattr(const std::string& context, uint64_t ino, const char* key,
                              const char* value, unsigned long size, int flags) {
  return RunRevalidated(context, ino, [&](uint64_t number) {
    // Checked in the body: the operation is not watched then.
    if (options_->disable_xattrs_) return -ENOSYS;
    // With attributes disabled, a null key returns -ENOSYS and does not get as far as this check.
    CHECK(key != nullptr) << "key != nullptr";
    return RunOnInode(context, number, kOpSetxattr, true, true,
                      [&](const EffectiveVolumeAccess& access) {
                        XAttrHandler handler(client_, &access, credentials_cache_.get());
                        // Built inside the body so that each run starts from an empty list;
                        // declared outside, a rerun would append the same item a second time.
                        vl::vector<XAttrSetItem> items;
                        items.push_back(
                            XAttrSetItem{.name = key, .value = value, .size = size, .flags = flags});
                        return handler.SetXAttrs(items);
                      });
  });
}

int LowlevelAdapter::listxattr(const std::string& context, uint64_t ino, char* list,
                               unsigned long size) {
  if (options_->disable_xattrs_) return -ENOSYS;
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return RunOnInode(context, number, kOpListxattr, true, true,
                      [&](const EffectiveVolumeAccess& access) {
                        // The multi-volume root, or a volume not open: no names.
                        if (access.inode_operations == nullptr) return 0;
                        // Reached only with inode_operations set; the early return above reports
                        // zero bytes of names without building a handler.
                        XAttrHandler handler(client_, &access);
                        return handler.ListXAttr(list, size);
                      });
  });
}

int LowlevelAdapter::removexattr(const std::string& context, uint64_t ino, const char* key) {
  if (options_->disable_xattrs_) return -ENOSYS;
  CHECK(key != nullptr) << "key != nullptr";
  return RunRevalidated(context, ino, [&](uint64_t number) {
    // Passes false for allow_root, where getxattr, setxattr and listxattr pass true.
    return RunOnInode(context, number, kOpRemovexattr, false, true,
                      [&](const EffectiveVolumeAccess& access) {
                        XAttrHandler handler(client_, &access);
                        return handler.RemoveXAttr(key);
                      });
  });
}

int LowlevelAdapter::getacl(const std::string& context, uint64_t ino,
                            pbrpc::AccessControlList* acl, bool synthesize) {
  CHECK(acl != nullptr) << "acl != nullptr";
  // disable_xattrs_ is not consulted for ACLs, so getacl and setacl go on where the attribute
  // calls return -ENOSYS.
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return RunOnInode(context, number, kOpGetacl, false, true,
                      [&](const EffectiveVolumeAccess& access) {
                        XAttrHandler handler(client_, &access);
                        return handler.GetAcl(acl, synthesize);
                      });
  });
}

int LowlevelAdapter::setacl(const std::string& context, uint64_t ino,
                            const pbrpc::AccessControlList& acl) {
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return RunOnInode(context, number, kOpSetacl, false, true,
                      [&](const EffectiveVolumeAccess& access) {
                        XAttrHandler handler(client_, &access);
                        // Success is the 0 below; an exception from SetAcl skips it, and
                        // RunOnInode's catch block supplies the result.
                        handler.SetAcl(acl);
                        return 0;
                      });
  });
}

int LowlevelAdapter::ioctl(const std::string& context, uint64_t ino, unsigned int request,
                           unsigned int /*flags*/, const void* in, void* out,
                           unsigned long in_size, unsigned long out_size) {
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return RunOnInode(context, number, kOpIoctl, false, true,
                      [&](const EffectiveVolumeAccess& access) {
                        // No handler is built here: the request and its buffers go straight to
                        // HandleIoctl, and the flags argument is dropped.
                        return HandleIoctl(access, request, in, out, in_size, out_size);
                      });
  });
}

}  // namespace velmora
