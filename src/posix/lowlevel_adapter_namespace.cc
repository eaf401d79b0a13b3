// The adapter's namespace operations (access, readlink, unlink, rmdir,
// rename, mkdir, mknod, symlink, link) and statfs.  Each makes at most one call on
// the volume's inode operations; the errno boundary turns every failure
// into a negative errno.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "file/file_handle.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/errno_translation.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/stat_conversion.h"
#include "registry/DIRVOLUMES.pb.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/multivolume_address_translator.h"

namespace velmora {

namespace {

// Runs `body` under the watchdog's `key`; the watch ends on every path.
template <typename Body>
int Watched(FilesystemOperationWatchdog* watchdog, int key, Body body) {
  WatchedOperation* watched = WatchOperation(watchdog, key);
  const ScopeExit stop([watched] { watched->Stop(); });
  // The int that body returns is computed before `stop` is destroyed, so the watch covers the
  // whole body, including a catch block that turns a failure into an errno.
  return body();
}

}  // namespace

// Asked by rename and link before they resolve a volume, since both take two inode numbers. With a
// non-empty context the numbers are plain file ids, as FileIdOf treats them, so there is no
// partition to compare and the answer is false without asking the translator.
bool LowlevelAdapter::CrossesVolumes(const std::string& context, uint64_t a, uint64_t b) const {
  return context.empty() && !translator_->SamePartition(global_ino_t(a), global_ino_t(b));
}

// Gives the file id of the second inode of rename and link, because GetVolumeByInode resolves just
// one of their two numbers. Call it after CrossesVolumes has answered false: the id alone no
// longer says which volume it belongs to.
file_id_t LowlevelAdapter::FileIdOf(const std::string& context, uint64_t inode) const {
  if (!context.empty()) return file_id_t(inode);
  std::string volume;
  int64_t snapshot = 0;
  file_id_t file_id(0);
  // The volume name and snapshot are outputs the call needs but nobody reads here; the caller
  // already has them from resolving the other inode.
  translator_->GetPartitionedAddress(global_ino_t(inode), &volume, &snapshot, &file_id);
  return file_id;
}

// Fills the kernel's reply for a new directory entry. The order matters: entry_timeout is derived
// from attr_timeout before ConvertAfterCreate receives the pointer to it, so a change made there
// does not reach entry_timeout. If metadata_cache_call() gives 120, entry_timeout is 120 with
// default_permissions_ and 0 without. `parent` is the number after FromFuse, not the kernel's.
void LowlevelAdapter::CompleteEntry(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                                    const std::string& context, uint64_t parent,
                                    struct stat* statbuf, int* attr_timeout, int* entry_timeout) {
  *attr_timeout = access.inode_operations->metadata_cache_call();
  *entry_timeout = options_->default_permissions_ ? *attr_timeout : 0;
  ConvertAfterCreate(access, stat, context, parent, statbuf, attr_timeout);
}

int LowlevelAdapter::access(const std::string& context, uint64_t ino, int mask) {
  // RunRevalidated may run the lambda again with another inode number, so the body must work from
  // `number` and never from `ino`. Resolving the volume inside the lambda keeps a second run from
  // using the first run's result.
  return RunRevalidated(context, ino, [&](uint64_t number) {
    // The watch sits inside the retry, so each run is timed as an operation of its own.
    return Watched(&watchdog_, kOpAccess, [&] {
      const uint64_t inode = FromFuse(number);
      try {
        EffectiveVolumeAccess resolved;
        GetVolumeByInode(context, inode, true, true, &resolved);
        // The multi-volume root resolves without inode operations, so there is no service to ask
        // and whatever mask was requested is granted. The first `true` passed above goes with this
        // check: operations that pass false there use the pointer without testing it.
        if (resolved.inode_operations == nullptr) return 0;
        resolved.inode_operations->Access(resolved.snapshot_version, resolved.file_or_directory_id,
                                          static_cast<uint32_t>(mask));
        return 0;
      } catch (...) {
        return TranslateWithStaleRule(context, inode);
      }
    });
  });
}

// On success *target is a buffer from malloc that the caller must release with free. On failure
// *target is not written.
int LowlevelAdapter::readlink(const std::string& context, uint64_t ino, char** target) {
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return Watched(&watchdog_, kOpReadlink, [&] {
      const uint64_t inode = FromFuse(number);
      try {
        EffectiveVolumeAccess resolved;
        GetVolumeByInode(context, inode, false, true, &resolved);
        std::string link;
        resolved.inode_operations->ReadLink(resolved.snapshot_version, resolved.file_or_directory_id,
                                            &link);
        // The link ends at its first zero byte, if it holds one. For the four bytes "ab\0c" the
        // length is 2: five bytes are allocated, two are copied and the terminator goes to index
        // 2. An empty link allocates one byte and yields an empty string.
        const size_t length = ::strnlen(link.data(), link.size());
        char* buffer = static_cast<char*>(std::malloc(link.size() + 1));
        // This is already a negative errno, so it is returned directly instead of passing through
        // the exception translation.
        if (buffer == nullptr) return -ENOMEM;
        std::memcpy(buffer, link.data(), length);
        buffer[length] = '\0';
        *target = buffer;
        return 0;
      } catch (...) {
        return TranslateWithStaleRule(context, inode);
      }
    });
  });
}

// Runs once, without RunRevalidated, and so uses the plain errno translation: ENOENT from a parent
// that was replaced on the service reaches the caller as it is. rmdir, rename and link work the
// same way.
int LowlevelAdapter::unlink(const std::string& context, uint64_t parent, const char* name) {
  return Watched(&watchdog_, kOpUnlink, [&] {
    try {
      EffectiveVolumeAccess resolved;
      GetVolumeByInode(context, FromFuse(parent), false, true, &resolved);
      resolved.inode_operations->Unlink(resolved.snapshot_version, resolved.file_or_directory_id, name,
                                        0, 0, false);
      return 0;
    } catch (...) {
      return TranslateExceptionToErrno();
    }
  });
}

int LowlevelAdapter::rmdir(const std::string& context, uint64_t parent, const char* name) {
  return Watched(&watchdog_, kOpRmdir, [&] {
    try {
      EffectiveVolumeAccess resolved;
      // It is the parent that is resolved; the directory to delete is known by its name alone, and
      // whether it is empty is left for the service to judge.
      GetVolumeByInode(context, FromFuse(parent), false, true, &resolved);
      resolved.inode_operations->DeleteDirectory(resolved.snapshot_version,
                                                 resolved.file_or_directory_id, name);
      return 0;
    } catch (...) {
      return TranslateExceptionToErrno();
    }
  });
}

int LowlevelAdapter::rename(const std::string& context, uint64_t parent, const char* name,
                            uint64_t new_parent, const char* new_name, bool no_replace) {
  return Watched(&watchdog_, kOpRename, [&] {
    try {
      const uint64_t source = FromFuse(parent);
      const uint64_t target = FromFuse(new_parent);
      // Must come before GetVolumeByInode and Rename. A rename request goes to one volume and
      // names the target directory by a bare file id, which would mean a different directory in
      // the wrong volume. Programs such as mv react to EXDEV by copying.
      if (CrossesVolumes(context, source, target)) return -EXDEV;
      EffectiveVolumeAccess resolved;
      GetVolumeByInode(context, source, false, true, &resolved);
      // The caller's no-replace request travels to the service, which
      // refuses an existing target with EEXIST.
      resolved.inode_operations->Rename(resolved.snapshot_version, resolved.file_or_directory_id, name,
                                        FileIdOf(context, target), new_name, no_replace, 0, 0, false,
                                        false, false, false);
      return 0;
    } catch (...) {
      return TranslateExceptionToErrno();
    }
  });
}

int LowlevelAdapter::mkdir(const std::string& context, uint64_t parent, const char* name, mode_t mode,
                           struct stat* statbuf, int* attr_timeout, int* entry_timeout) {
  return RunRevalidated(context, parent, [&](uint64_t number) {
    return Watched(&watchdog_, kOpMkdir, [&] {
      const uint64_t inode = FromFuse(number);
      try {
        EffectiveVolumeAccess resolved;
        GetVolumeByInode(context, inode, true, true, &resolved);
        // Each way through this branch throws, so the code below can rely on having operations.
        // The exceptions land in the outer catch, which turns them into negative errnos. With
        // volumes alpha and beta, mkdir of "beta" gives -EEXIST and of "gamma" -EPERM.
        if (resolved.inode_operations == nullptr) {
          // The multi-volume root: a name is a volume or nothing.
          EffectiveVolumeAccess volume;
          // The inner try covers the name lookup alone, so that EPERM replaces the lookup's own
          // errno. Exceptions of other types pass to the outer catch unchanged.
          try {
            GetVolumeByNameOrUuid(name, true, true, &volume);
          } catch (const PosixErrorException&) {
            throw PosixErrorException("mkdir not allowed on multi-volume root", EPERM);
          }
          if (volume.inode_operations == nullptr) {
            throw PosixErrorException(std::string("Volume without operations: ") + name, EIO);
          }
          throw PosixErrorException("Volume exists", EEXIST);
        }
        // The service answers into a local Stat, and the caller's outputs are first touched by
        // CompleteEntry. A failed MakeDirectory therefore leaves statbuf and both timeouts as they
        // were.
        pbrpc::Stat stat;
        resolved.inode_operations->MakeDirectory(resolved.snapshot_version,
                                                 resolved.file_or_directory_id, name, mode,
                                                 options_->umask_, &stat);
        CompleteEntry(resolved, stat, context, inode, statbuf, attr_timeout, entry_timeout);
        return 0;
      } catch (...) {
        return TranslateWithStaleRule(context, inode);
      }
    });
  });
}

int LowlevelAdapter::mknod(const std::string& context, uint64_t parent, const char* name, mode_t mode,
                           uint64_t rdev, struct stat* statbuf, int* attr_timeout, int* entry_timeout) {
  return RunRevalidated(context, parent, [&](uint64_t number) {
    return Watched(&watchdog_, kOpMknod, [&] {
      const uint64_t inode = FromFuse(number);
      try {
        EffectiveVolumeAccess resolved;
        GetVolumeByInode(context, inode, false, true, &resolved);
        // A borrowed pointer, valid as long as `resolved` lives.
        InodeOperations* operations = resolved.inode_operations.get();
        pbrpc::Stat stat;
        // The type has to be compared under S_IFMT, because mode also carries the permission bits:
        // S_IFREG | 0640 takes this branch, S_IFIFO | 0600 the other.
        if ((mode & S_IFMT) == S_IFREG) {
          // A regular file is an exclusive create whose open is given up at
          // once: the file stays, no handle does.
          FileHandle* handle = operations->CreateFile(
              resolved.snapshot_version, resolved.file_or_directory_id, name,
              pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_EXCL, false, mode,
              options_->umask_, EntryInvalidation(context, inode), &stat, nullptr);
          if (handle == nullptr) throw PosixErrorException("The create gave no handle", EIO);
          // Deleted also when the close fails, which is then answered.
          handle->CloseAndDelete(nullptr);
        } else {
          // Special files are never opened here, so no handle has to be given up. The device
          // number is passed on as the signed 64-bit value the call takes.
          operations->CreateSpecialFile(resolved.snapshot_version, resolved.file_or_directory_id, name,
                                        mode, options_->umask_, static_cast<int64_t>(rdev), &stat);
        }
        CompleteEntry(resolved, stat, context, inode, statbuf, attr_timeout, entry_timeout);
        return 0;
      } catch (...) {
        return TranslateWithStaleRule(context, inode);
      }
    });
  });
}

int LowlevelAdapter::symlink(const char* link_target, const std::string& context, uint64_t parent,
                             const char* name, struct stat* statbuf, int* attr_timeout,
                             int* entry_timeout) {
  return RunRevalidated(context, parent, [&](uint64_t number) {
    return Watched(&watchdog_, kOpSymlink, [&] {
      const uint64_t inode = FromFuse(number);
      try {
        EffectiveVolumeAccess resolved;
        GetVolumeByInode(context, inode, false, true, &resolved);
        pbrpc::Stat stat;
        // The target text is passed on without being resolved or checked, so it may name something
        // that does not exist.
        resolved.inode_operations->Symlink(resolved.snapshot_version, resolved.file_or_directory_id,
                                           name, link_target, &stat);
        CompleteEntry(resolved, stat, context, inode, statbuf, attr_timeout, entry_timeout);
        return 0;
      } catch (...) {
        return TranslateWithStaleRule(context, inode);
      }
    });
  });
}

// `ino` is the existing file and `new_parent` the directory that receives the new name.
int LowlevelAdapter::link(const std::string& context, uint64_t ino, uint64_t new_parent,
                          const char* new_name, struct stat* statbuf, int* attr_timeout,
                          int* entry_timeout) {
  return Watched(&watchdog_, kOpLink, [&] {
    try {
      const uint64_t inode = FromFuse(ino);
      const uint64_t target = FromFuse(new_parent);
      if (CrossesVolumes(context, inode, target)) return -EXDEV;
      EffectiveVolumeAccess resolved;
      // Unlike rename, this resolves the file and not a directory. The target directory's id
      // therefore comes from FileIdOf, while resolved.file_or_directory_id is the id the answer is
      // compared with below.
      GetVolumeByInode(context, inode, false, true, &resolved);
      pbrpc::Stat stat;
      resolved.inode_operations->Link(resolved.snapshot_version, resolved.file_or_directory_id,
                                      new_name, FileIdOf(context, target), &stat);
      // The answer is the service's: another file than the one linked is
      // an error of that request, not of this process.
      if (resolved.file_or_directory_id != file_id_t(stat.file_id())) {
        throw PosixErrorException("link answered another file: " + std::to_string(stat.file_id()), EIO);
      }
      // The entry's parent is the target directory, where the new name now lives, not the
      // directory of the name the file had before.
      CompleteEntry(resolved, stat, context, target, statbuf, attr_timeout, entry_timeout);
      return 0;
    } catch (...) {
      return TranslateExceptionToErrno();
    }
  });
}

// Takes the statistics from one of three sources: the inode's volume if it has operations, zeros
// for a multi-tenant root, or else the record of the effective tenant.
int LowlevelAdapter::statfs(const std::string& context, uint64_t ino, struct statvfs* out) {
  return Watched(&watchdog_, kOpStatvfs, [&] {
    try {
      EffectiveVolumeAccess resolved;
      GetVolumeByInode(context, FromFuse(ino), true, true, &resolved);
      dir::StatVolumeResponse::StatRecord record;
      if (resolved.inode_operations != nullptr) {
        record = resolved.inode_operations->StatFS();
      } else if (multi_tenant_) {
        // With many tenants there is no single record to report, so the whole structure is cleared
        // and the call succeeds without asking the registry.
        std::memset(out, 0, sizeof(*out));
        return 0;
      } else {
        const std::string tenant = GetEffectiveTenant();
        record = client_->StatVolume(tenant);
        // The tenant's volumes may have changed: the root's next lookups
        // fetch the list first.
        translator_->TakeMappingChanged();
      }
      // Both kinds of record pass through the same conversion, so a volume and a tenant root
      // report their fields by the same rules.
      ConvertStatRecordToStatvfs(record, out);
      return 0;
    } catch (...) {
      return TranslateExceptionToErrno();
    }
  });
}

}  // namespace velmora
