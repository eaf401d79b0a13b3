#include "posix/directory_handle.h"

#include <cerrno>

#include "base/exceptions.h"

namespace velmora {

FullDirectoryHandle::FullDirectoryHandle(file_id_t file_id, const ListDirectoryFunction& list_directory)
    : DirectoryHandle(file_id), list_directory_(list_directory) {}

void FullDirectoryHandle::FillBuffer(const ConvertStatFunction&, int64_t, const DirectoryFillHelper&,
                                     bool, bool* readdir_completed) {
  *readdir_completed = true;
}

IncrementalDirectoryHandle::IncrementalDirectoryHandle(const std::string& volume_uuid, file_id_t file_id,
                                                       int64_t snapshot_version,
                                                       std::shared_ptr<InodeOperations> inode_operations,
                                                       bool exclude_acl)
    : DirectoryHandle(file_id),
      volume_uuid_(volume_uuid),
      snapshot_version_(snapshot_version),
      inode_operations_(std::move(inode_operations)),
      exclude_acl_(exclude_acl) {}

void IncrementalDirectoryHandle::FillBuffer(const ConvertStatFunction&, int64_t,
                                            const DirectoryFillHelper&, bool, bool* readdir_completed) {
  *readdir_completed = true;
}

bool EmitDirectoryEntry(DirectoryHandle&, const pbrpc::DirectoryEntry&, int64_t, int64_t, int64_t,
                        const ConvertStatFunction&, const DirectoryFillHelper&) {
  return false;
}

void FillSyntheticDotDot(pbrpc::DirectoryEntry* entry) {
  entry->Clear();
  entry->set_name("..");
  entry->mutable_stbuf()->set_file_id(0);
  entry->mutable_stbuf()->mutable_posix_attrs()->set_mode(0);
}

}  // namespace velmora
