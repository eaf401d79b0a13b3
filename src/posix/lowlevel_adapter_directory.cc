// The adapter's directories: opendir, readdir and releasedir over the
// directory handles, and the listing of the multi-volume root the adapter
// serves itself.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/directory_handle.h"
#include "posix/errno_translation.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "registry/DIRVOLUMES.pb.h"
#include "rpc/message_printer.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_types.h"
#include "volume/multi_volume_operations.h"
#include "volume/volume_handle.h"

namespace velmora {

int LowlevelAdapter::opendir(const std::string& context, uint64_t ino,
                             DirectoryHandle** dir_handle) {
  CHECK(dir_handle != nullptr) << "dir_handle != nullptr";
  return RunRevalidated(context, ino, [&](uint64_t number) {
    WatchedOperation* watched = WatchOperation(&watchdog_, kOpOpendir);
    const ScopeExit stop([watched] { watched->Stop(); });
    const uint64_t inode = FromFuse(number);
    try {
      EffectiveVolumeAccess access;
      GetVolumeByInode(context, inode, true, true, &access);
      std::unique_ptr<DirectoryHandle> handle;
      if (access.inode_operations != nullptr) {
        const std::shared_ptr<InodeOperations> operations = access.inode_operations;
        const int64_t snapshot = access.snapshot_version;
        const file_id_t directory = access.file_or_directory_id;
        const bool exclude_acl = !options_->kernel_posix_acls_;
        const InodeOperations::StatFilter filter{
            .exclude_posix_attrs = false, .exclude_xattrs = true, .exclude_acl = exclude_acl};
        // The directory's attributes travel while its permission is
        // checked; a directory that has gone fails the open here.
        GetAttrCall call;
        operations->GetAttrAsync(snapshot, directory, &call, filter);
        if (!options_->default_permissions_) {
          try {
            operations->Access(snapshot, directory, 4);
          } catch (...) {
            // The answer is not wanted; the call record lives on this stack
            // until it is in.
            call.control.Cancel();
            try {
              pbrpc::Stat ignored;
              operations->GetAttrComplete(snapshot, directory, &call, &ignored, filter);
            } catch (...) {
            }
            throw;
          }
        }
        pbrpc::Stat attributes;
        operations->GetAttrComplete(snapshot, directory, &call, &attributes, filter);
        handle = MakeDirectoryHandle(operations, snapshot, directory, exclude_acl);
      } else {
        // The multi-volume root, listed by the adapter itself.
        handle = std::make_unique<FullDirectoryHandle>(
            access.file_or_directory_id,
            [this, context](file_id_t, std::vector<pbrpc::DirectoryEntry>* entries,
                            int64_t* validity_ms, std::map<std::string, std::string>* uuids) {
              ListMultiVolumeRoot(context, entries, validity_ms, uuids);
            });
      }
      *dir_handle = handle.release();
      return 0;
    } catch (...) {
      return TranslateWithStaleRule(context, inode);
    }
  });
}

int LowlevelAdapter::readdir(const std::string& context, uint64_t ino, int64_t offset,
                             DirectoryHandle* dir_handle, const DirectoryFillHelper& fill_helper,
                             bool* readdir_completed) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpReaddir);
  const ScopeExit stop([watched] { watched->Stop(); });
  CHECK(dir_handle != nullptr)
      << "dir_handle != nullptr: Crashing since readdir was executed on a directory which was not "
         "opened. Id: "
      << ino;
  *readdir_completed = false;
  try {
    const uint64_t inode = FromFuse(ino);
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, inode, true, true, &access);
    // A volume's root gets the synthetic ".."; the multi-volume root lists
    // its own.
    const bool add_dotdot = access.file_or_directory_id == kRootDirectoryId &&
                            !(multi_volume_client_ && inode == LookupCounts::kMultiVolumeRoot);
    // One pointer is all the conversion holds: it fits the function object
    // without an allocation.
    struct Bound {
      LowlevelAdapter* adapter;
      const std::string& context;
      uint64_t inode;
      const EffectiveVolumeAccess& access;
    } const bound{this, context, inode, access};
    const ConvertStatFunction convert_stat = [b = &bound](const char* name, const pbrpc::Stat& stat,
                                                          struct stat* out) {
      // The conversion corrects the attributes of files open here in place:
      // it works on a copy whose storage each thread reuses.
      thread_local pbrpc::Stat scratch;
      scratch.CopyFrom(stat);
      b->adapter->ConvertAfterLookup(b->context, b->inode, name, b->access, std::string(), &scratch,
                                     out, nullptr);
      // The synthetic ".." names no file of the volume.  With inode number
      // 0 the C library drops it from every listing (it skips entries
      // without one), so it carries the mount's root, the directory above
      // a volume's root (in a mount of one volume, the root itself); the
      // kernel links neither "." nor "..".
      if (out->st_ino == 0 && std::strcmp(name, "..") == 0) {
        out->st_ino = LookupCounts::kMultiVolumeRoot;
        out->st_mode = S_IFDIR | (out->st_mode & 07777);
      }
    };
    dir_handle->FillBuffer(convert_stat, offset, fill_helper, add_dotdot, readdir_completed);
    return 0;
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

int LowlevelAdapter::releasedir(DirectoryHandle** dir_handle) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpReleasedir);
  const ScopeExit stop([watched] { watched->Stop(); });
  CHECK(dir_handle != nullptr && *dir_handle != nullptr)
      << "dir_handle != nullptr && *dir_handle != nullptr";
  delete *dir_handle;
  *dir_handle = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// The multi-volume root

void LowlevelAdapter::ListMultiVolumeRoot(const std::string& context,
                                          std::vector<pbrpc::DirectoryEntry>* entries,
                                          int64_t* validity_ms,
                                          std::map<std::string, std::string>* volume_root_uuids) {
  entries->clear();
  pbrpc::DirectoryEntry& dot = entries->emplace_back();
  dot.set_name(".");
  FillVirtualDirectoryAttributes(dot.mutable_stbuf());
  dot.mutable_stbuf()->set_file_id(kRootDirectoryId.Get());
  FillSyntheticDotDot(&entries->emplace_back());
  *validity_ms = int64_t{MultiVolumeOperations::kValidityS} * 1000;
  if (multi_tenant_) return;
  const std::string tenant = GetEffectiveTenant();
  for (const dir::VolumeNameMapping& item : client_->ListTenantVolumes(tenant)) {
    PopulateMultiVolumeList(context, item, entries, volume_root_uuids);
  }
}

void LowlevelAdapter::PopulateMultiVolumeList(
    const std::string& context, const dir::VolumeNameMapping& item,
    std::vector<pbrpc::DirectoryEntry>* entries,
    std::map<std::string, std::string>* volume_root_uuids) {
  pbrpc::DirectoryEntry entry;
  entry.set_name(item.name());
  const auto listed_without_attributes = [&](const char* kind, const std::exception& e) {
    LOG(WARNING) << "Failed to retrieve metadata for volume " << item.uuid() << kind << e.what();
    entry.clear_stbuf();
    entries->push_back(std::move(entry));
  };
  try {
    bool opened = false;
    const std::shared_ptr<VolumeHandle> volume =
        client_->GetOrOpenVolume(item, keep_volumes_open.Get(), 0, &opened);
    if (volume != nullptr) {
      const std::shared_ptr<InodeOperations> operations = volume->GetInodeOperations();
      if (operations == nullptr)
        throw PosixErrorException("Volume " + item.uuid() + " is not started", EIO);
      // The volume table is keyed by the listed UUID: another one here is
      // this process's fault, but it is reported for this entry only.
      if (operations->GetVolumeUuid() != item.uuid()) {
        throw VelmoraException(
            "operations->GetVolumeUuid() == item.uuid(): " + operations->GetVolumeUuid() + " vs " +
            rpc::MessageTextOneLine(item));
      }
      int32_t timeout = 0;
      operations->GetAttr(0, kRootDirectoryId, entry.mutable_stbuf(), &timeout, &timeout, nullptr);
    } else {
      FillVirtualDirectoryAttributesStatic(entry.mutable_stbuf());
    }
    entry.mutable_stbuf()->set_file_id(kRootDirectoryId.Get());
    if (!context.empty()) {
      CHECK(volume_root_uuids != nullptr) << "multi_volume_root_uuids != nullptr";
      (*volume_root_uuids)[item.name()] = item.uuid();
    }
    entries->push_back(std::move(entry));
  } catch (const ErrorResponseException& e) {
    // A volume deleted since the list was made is left out.
    if (e.error_type() == pbrpc::ENTITY_NOT_FOUND) return;
    listed_without_attributes(" due to error: ", e);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ENOENT) return;
    listed_without_attributes(" due to error: ", e);
  } catch (const VelmoraException& e) {
    listed_without_attributes(" due to unexpected error: ", e);
  }
}

}  // namespace velmora
