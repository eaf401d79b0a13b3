// The path adapter's calls by file id: attributes, the conditional unlink
// and rename, rmdir by parent and name, the prepend of a file as another's
// version, and the opens by id and from an open answer.  Each is one call
// on the volume's InodeOperations in the adapter's frame; the volume is
// found by name, and its operations are held until the call returns.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/exceptions.h"
#include "base/global_file_id.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/highlevel_adapter.h"
#include "posix/stat_conversion.h"
#include "schemas/open_flags.h"
#include "util/logging.h"
#include "volume/credentials_cache_unix.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_operations.h"

namespace velmora {

namespace {

// The converted open flags and O_DIRECT of an open by id.
void SetOpenFlags(int flags, OpenParameters* parameters) {
  // The handle and the service take the System V flag values, not the host's own: the test expects
  // O_RDONLY | O_DIRECT to travel as 262144 and O_RDWR as 2.
  parameters->flags = static_cast<int32_t>(schemas::OpenFlagsToSystemV(flags));
  // Tested on the caller's flags, before conversion, because O_DIRECT is the host's constant and
  // need not have the same value among the converted ones.
  parameters->direct_io_requested = (flags & O_DIRECT) != 0;
}

}  // namespace

// Failures take two forms. A bad argument is a failed CHECK, which ends the process, while an
// exception thrown inside Run becomes a negative errno: an unknown file id or volume name gives
// -ENOENT.
int HighlevelAdapter::getattrById(const char* volume_name, int64_t snapshot_version,
                                  int64_t file_id, pbrpc::Stat* stat) {
  return Run(kOpGetattr, [&]() -> int {
    CHECK(file_id != 0);
    CHECK(volume_name != nullptr);
    CHECK(stat != nullptr);
    const std::shared_ptr<InodeOperations> operations =
        RequireVolumeInodeOperations(std::string(volume_name));
    // GetAttr wants somewhere to put the cache timeouts. A caller by id has no use for them, so
    // they end with this call.
    int32_t attr_timeout_s = 0;
    int32_t entry_timeout_s = 0;
    operations->GetAttr(snapshot_version, file_id_t(file_id), stat, &attr_timeout_s,
                        &entry_timeout_s, nullptr);
    // Raises the reported size to the read-through limit when that is larger: size 10 with limit
    // 50 shows 50, size 50 with limit 10 stays 50, and a file without a limit keeps its size.
    ApplyReadThroughLimitToSize(stat);
    return 0;
  });
}

// The expected times are passed on unchanged. A value of 0 or below sets no condition, and a
// positive one that does not match the entry makes the call return -EAGAIN with the entry still in
// place.
int HighlevelAdapter::conditionalUnlink(const char* volume_name, int64_t parent_id,
                                        const char* name, int64_t expected_atime,
                                        int64_t expected_ctime, bool create_metadata_tombstone) {
  return Run(kOpUnlink, [&]() -> int {
    CHECK(parent_id != 0);
    // The null check has to stay ahead of strlen, which would read through the pointer. The tests
    // pin the order of the parent and name checks as well.
    CHECK(name != nullptr);
    CHECK(strlen(name) > 0);
    CHECK(volume_name != nullptr);
    const std::shared_ptr<InodeOperations> operations =
        RequireVolumeInodeOperations(std::string(volume_name));
    // The leading 0 is the snapshot version, which reaches the request as an explicit 0.
    operations->Unlink(0, file_id_t(parent_id), std::string(name), expected_atime, expected_ctime,
                       create_metadata_tombstone);
    return 0;
  });
}

// Removes an empty directory by its entry name. A directory with entries gives -ENOTEMPTY and a
// plain file gives -ENOTDIR.
int HighlevelAdapter::rmdirByParentAndName(const char* volume_name, int64_t parent_id,
                                           const char* name) {
  return Run(kOpRmdir, [&]() -> int {
    CHECK(parent_id != 0);
    CHECK(name != nullptr);
    CHECK(strlen(name) > 0);
    CHECK(volume_name != nullptr);
    const std::shared_ptr<InodeOperations> operations =
        RequireVolumeInodeOperations(std::string(volume_name));
    operations->DeleteDirectory(0, file_id_t(parent_id), std::string(name));
    return 0;
  });
}

// Both parents are ids in the one named volume, so unlike prependAsVersion there is no
// cross-volume case to refuse. The expected times concern the entry being replaced, not the
// source; a positive time with no target present gives -EAGAIN.
int HighlevelAdapter::conditionalRename(const char* volume_name, int64_t parent_id,
                                        const char* name, int64_t new_parent_id,
                                        const char* new_name, bool fail_if_target_exists,
                                        int64_t expected_target_atime,
                                        int64_t expected_target_ctime,
                                        bool no_update_target_parent_directory_timestamps,
                                        bool create_metadata_tombstone_for_target,
                                        bool replace_all_links) {
  return Run(kOpRename, [&]() -> int {
    // Source arguments are checked before target arguments, and each null check comes before the
    // strlen on the same pointer. The death test relies on this order.
    CHECK(parent_id != 0);
    CHECK(name != nullptr);
    CHECK(strlen(name) > 0);
    CHECK(new_parent_id != 0);
    CHECK(new_name != nullptr);
    CHECK(strlen(new_name) > 0);
    CHECK(volume_name != nullptr);
    const std::shared_ptr<InodeOperations> operations =
        RequireVolumeInodeOperations(std::string(volume_name));
    operations->Rename(0, file_id_t(parent_id), std::string(name), file_id_t(new_parent_id),
                       std::string(new_name), fail_if_target_exists, expected_target_atime,
                       expected_target_ctime, no_update_target_parent_directory_timestamps,
                       create_metadata_tombstone_for_target, replace_all_links,
                       /*prepend_source_as_version=*/false);
    return 0;
  });
}

// The source leaves its directory and becomes a version of the target, which keeps its own name
// and file id. The work is done by a rename with the prepend flag set, so it is counted as a
// rename too.
int HighlevelAdapter::prependAsVersion(const char* path, const char* target_path) {
  return Run(kOpRename, [&]() -> int {
    CHECK(path != nullptr);
    CHECK(target_path != nullptr);
    // Split after normalising, as every path operation does, so that
    // neither name can be "." or "..".
    const EffectiveVolumeAccessFactory::DirectoryAndName source =
        EffectiveVolumeAccessFactory::SplitPathFileName(NormalizePath(path));
    const EffectiveVolumeAccessFactory::DirectoryAndName target =
        EffectiveVolumeAccessFactory::SplitPathFileName(NormalizePath(target_path));
    // A path such as "/" has a directory but no entry name. It is refused with -EINVAL before
    // either directory is resolved.
    if (source.name.empty() || target.name.empty()) {
      throw PosixErrorException("No entry name in path " + std::string(path) + " or " + target_path,
                                EINVAL);
    }
    // The parent directories are resolved, not the files, so the ids handed to Rename below are
    // parent ids that go together with the split names.
    const EffectiveVolumeAccess source_access = Resolve(source.directory, false, true);
    const EffectiveVolumeAccess target_access = Resolve(target.directory, false, true);
    // This has to come before the comparison below: two null pointers would compare equal, pass as
    // one volume and then be dereferenced.
    if (source_access.inode_operations == nullptr || target_access.inode_operations == nullptr) {
      // A synthetic level of a multi-volume root holds no files.
      throw PosixErrorException("No volume below " + source.directory + " or " + target.directory,
                                EIO);
    }
    // Volumes are compared by the identity of their operations object. A rename runs within one
    // volume, so /alpha/a onto /beta/b ends here and no request is sent.
    if (source_access.inode_operations != target_access.inode_operations) return -EXDEV;
    // The two zeros are the expected target times and set no condition. The target is expected to
    // exist, hence fail_if_target_exists is false.
    source_access.inode_operations->Rename(
        source_access.snapshot_version, source_access.file_or_directory_id, source.name,
        target_access.file_or_directory_id, target.name, /*fail_if_target_exists=*/false, 0, 0,
        /*no_update_target_parent_directory_timestamps=*/false,
        /*create_metadata_tombstone_for_target=*/false, /*replace_all_links=*/false,
        /*prepend_source_as_version=*/true);
    return 0;
  });
}

// The stat pointer may be null, but fh may not. On success the caller owns the handle and gives it
// back through release.
int HighlevelAdapter::openById(const char* volume_name, int64_t file_id, int64_t snapshot_version,
                               int flags, int64_t estimated_file_size, FileHandle** fh,
                               struct stat* stat, bool do_placement_if_missing,
                               bool validate_file_size, bool no_atime_update,
                               const pbrpc::IoPolicy* io_policy, bool no_encryption_keys,
                               int open_by_id_mode) {
  return Run(kOpOpen, [&]() -> int {
    CHECK(file_id != 0);
    CHECK(fh != nullptr);
    CHECK(volume_name != nullptr);
    const std::shared_ptr<InodeOperations> operations =
        RequireVolumeInodeOperations(std::string(volume_name));
    pbrpc::Stat attributes;
    int32_t attr_timeout_s = 0;
    OpenParameters parameters;
    parameters.snapshot = snapshot_version;
    parameters.file_id = file_id_t(file_id);
    SetOpenFlags(flags, &parameters);
    parameters.estimated_file_size = estimated_file_size;
    parameters.mount_time_ms = start_time_ms_;
    // The parameters hold pointers to these locals, so both must outlive the Open call. The
    // attributes are collected even if the caller asked for no stat.
    parameters.stat = &attributes;
    parameters.attr_timeout_s = &attr_timeout_s;
    parameters.do_placement_if_missing = do_placement_if_missing;
    parameters.no_atime_update = no_atime_update;
    // The sense is inverted: validate_file_size false sets the override, and a file whose reported
    // size the storage cannot show then opens instead of failing with -EIO.
    parameters.size_check_override = !validate_file_size;
    parameters.io_policy = io_policy;
    parameters.no_encryption_keys = no_encryption_keys;
    parameters.open_by_id_mode = open_by_id_mode;
    // Owned here until the outputs are written, so an exception in between destroys the handle.
    std::unique_ptr<FileHandle> handle(operations->Open(parameters));
    if (handle == nullptr) throw PosixErrorException("The open gave no handle", EIO);
    // Converted before anything is handed out, so that a failure leaves
    // both outputs alone (and closes the handle).
    struct stat converted {};
    if (stat != nullptr) ConvertVelmoraStatToUnix(credentials_cache_.get(), attributes, &converted);
    *fh = handle.release();
    // Copying a plain struct cannot throw, so nothing can fail once the caller has the handle.
    if (stat != nullptr) *stat = converted;
    return 0;
  });
}

// There is no Run around this body, so failures reach the caller as exceptions and not as a
// negative errno. The returned handle belongs to the caller. The volume comes from the answer
// itself: "gamma:5" means file 5 in volume gamma.
FileHandle* HighlevelAdapter::openWithResponse(const pbrpc::openResponse& response, int flags,
                                               bool no_encryption_keys, bool no_atime_update) {
  // The answer came from the metadata service: a global file id that does
  // not split is an EIO exception here, not an assertion.
  const GlobalFileId id =
      ExtractGlobalFileId(response.file_storage_descriptor().access_capability().global_file_id());
  const std::shared_ptr<InodeOperations> operations = RequireVolumeInodeOperations(id.volume);
  // The answer's attributes, as a service open hands them on.
  pbrpc::Stat attributes = response.has_stat() ? response.stat() : pbrpc::Stat();
  OpenParameters parameters;
  parameters.file_id = file_id_t(id.file_id);
  SetOpenFlags(flags, &parameters);
  // Points at a local copy because the answer is const and this field takes a writable message. An
  // answer without attributes yields an empty message, not a null pointer.
  parameters.stat = &attributes;
  parameters.no_encryption_keys = no_encryption_keys;
  parameters.no_atime_update = no_atime_update;
  FileHandle* handle =
      operations->OpenWithResponse(parameters, response, pbrpc::UserCredentials(), false);
  if (handle == nullptr) throw PosixErrorException("The open gave no handle", EIO);
  return handle;
}

}  // namespace velmora
