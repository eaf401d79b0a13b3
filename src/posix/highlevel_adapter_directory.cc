// The path adapter's directory listings: the handle protocol (opendir,
// readdir, releasedir) over the shared directory handles, the page form of
// readdir continued by a cursor, and the adapter's own listing of the
// synthetic multi-volume root.

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/directory_handle.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/stat_conversion.h"
#include "registry/DIRVOLUMES.pb.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/credentials_cache_unix.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_operations.h"

namespace velmora {

// On success the caller owns the handle and gives it back through releasedir. On failure *out is
// not written, so it must not be read unless the result is 0.
int HighlevelAdapter::opendir(const char* path, DirectoryHandle** out) {
  CHECK(out != nullptr) << "dir_handle != nullptr";
  // Declared outside the frame so that the handle outlives the lambda, and held in a unique_ptr so
  // that it is freed if it never reaches the caller.
  std::unique_ptr<DirectoryHandle> handle;
  const int result = Run(kOpOpendir, [&]() -> int {
    const EffectiveVolumeAccess access = Resolve(std::string(path), true, true);
    const std::shared_ptr<InodeOperations>& operations = access.inode_operations;
    // No operations object means a synthetic level that belongs to no volume, so the entries come
    // from the adapter itself. The callback keeps a pointer to the adapter, which must therefore
    // outlive the handle.
    if (operations == nullptr) {
      handle = std::make_unique<FullDirectoryHandle>(
          access.file_or_directory_id,
          [this](file_id_t, std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms,
                 std::map<std::string, std::string>*) { ListMultiVolumeRoot(entries, validity_ms); });
      return 0;
    }
    // With default permissions the kernel has checked already.
    if (!options_->default_permissions_) {
      // This runs before the handle is made, so a refusal thrown here ends in Run's errno and no
      // handle is created.
      operations->Access(access.snapshot_version, access.file_or_directory_id, 4);
    }
    handle = MakeDirectoryHandle(operations, access.snapshot_version, access.file_or_directory_id,
                                 !options_->kernel_posix_acls_);
    return 0;
  });
  // Ownership passes to the caller only here, after the frame has reported success.
  if (result == 0) *out = handle.release();
  return result;
}

// The entries come from the handle, not from the path. The path is resolved again only to learn
// whether the directory is a volume's root, which FillBuffer needs to be told.
int HighlevelAdapter::readdir(const std::string& path, int64_t offset, const DirectoryFillHelper& fill,
                              DirectoryHandle* dir_handle) {
  CHECK(dir_handle != nullptr)
      << "dir_handle != nullptr: Crashing since readdir was executed on a directory which was not "
         "opened. Path: "
      << path;
  return Run(kOpReaddir, [&]() -> int {
    const EffectiveVolumeAccess access = Resolve(path, true, false);
    // The roots of all volumes share this id, so one comparison serves whichever volume the path
    // led to.
    const bool volume_root = access.file_or_directory_id == kRootDirectoryId;
    // The lambda takes the bare pointer; credentials_cache_ keeps the ownership.
    CredentialsCacheUnix* cache = credentials_cache_.get();
    const ConvertStatFunction convert_stat = [cache](const char*, const pbrpc::Stat& stat, struct stat* st) {
      ConvertVelmoraStatToUnix(cache, stat, st);
    };
    // FillBuffer asks for this flag, but it is not read here: the result is 0 whether or not the
    // listing reached its end.
    bool completed = false;
    dir_handle->FillBuffer(convert_stat, offset, fill, volume_root, &completed);
    return 0;
  });
}

// Deletes the handle and clears the caller's pointer, so releasing through the same pointer again
// stops at the check and does not delete twice.
int HighlevelAdapter::releasedir(DirectoryHandle** dir_handle) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpReleasedir);
  CHECK(dir_handle != nullptr && *dir_handle != nullptr)
      << "dir_handle != nullptr && *dir_handle != nullptr";
  delete *dir_handle;
  *dir_handle = nullptr;
  watched->Stop();
  return 0;
}

// The page form keeps no handle between calls: the caller passes the last page's cursor to
// continue, and owns the page it receives. The cursor, the limit and the exclusion flags take
// effect only with incremental listing; the other two sources return everything at once with an
// empty cursor. As with opendir, *out is written only on success.
int HighlevelAdapter::readdir(const std::string& path, const std::string& cursor, int limit,
                              bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                              bool bypass_cache, pbrpc::DirectoryEntries** out) {
  CHECK(out != nullptr) << "out != nullptr";
  return Run(kOpReaddir, [&]() -> int {
    const EffectiveVolumeAccess access = Resolve(path, true, true);
    const std::shared_ptr<InodeOperations>& operations = access.inode_operations;
    std::vector<pbrpc::DirectoryEntry> collected;
    std::string next_cursor;
    if (operations != nullptr && operations->uses_incremental_readdir()) {
      operations->ReadDirIncremental(
          access.snapshot_version, access.file_or_directory_id, exclude_posix_attrs, exclude_xattrs,
          exclude_acl, bypass_cache, cursor, limit,
          [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool has_cursor,
              const std::string& entry_cursor) {
            // A signed comparison: a limit of 0 or less is reached at once.
            if (static_cast<int64_t>(collected.size()) >= limit) {
              // The entry that no longer fits names the place to go on from. With a limit of 2 and
              // entries a, b and c, the page holds a and b and the cursor is "c"; with a limit of
              // 0 the page is empty and the cursor is "a". Returning false ends the listing.
              next_cursor = entry.name();
              return false;
            }
            collected.push_back(entry);
            // Kept for a listing that ends before the limit stops it: the cursor is then the last
            // one any entry supplied, or empty if none did.
            if (has_cursor) next_cursor = entry_cursor;
            return true;
          });
    } else if (operations != nullptr) {
      // The call requires a place for the validity, but a page carries none, so the value is
      // dropped.
      int64_t validity_ms = 0;
      operations->ReadDirFullDirectory(access.file_or_directory_id, &collected, &validity_ms, nullptr);
    } else {
      // Only the synthetic levels resolve without operations; the adapter
      // lists the root itself, a tenant level it cannot.
      if (MakeVolumePath(path) != "/") {
        throw PosixErrorException("No listing of " + path + " in a multi-volume root", EIO);
      }
      ListMultiVolumeRoot(&collected, nullptr);
    }
    // Held in a unique_ptr until the last step, so an exception while filling does not leak the
    // page.
    auto page = std::make_unique<pbrpc::DirectoryEntries>();
    page->mutable_entries()->Reserve(static_cast<int>(collected.size()));
    // The loop variable is not const because the entries are moved out; collected must not be used
    // after this.
    for (pbrpc::DirectoryEntry& entry : collected) {
      pbrpc::DirectoryEntry* copy = page->add_entries();
      *copy = std::move(entry);
      // The test matters because mutable_stbuf() would create attributes on an entry that was
      // listed without them.
      if (copy->has_stbuf()) ApplyReadThroughLimitToSize(copy->mutable_stbuf());
    }
    page->set_iteration_cursor(next_cursor);
    *out = page.release();
    return 0;
  });
}

// Replaces whatever the vector held with ".", "..", and then one directory per volume of the
// effective tenant, in the order the client returns them. validity_ms may be null, as it is from
// the page form.
void HighlevelAdapter::ListMultiVolumeRoot(std::vector<pbrpc::DirectoryEntry>* entries,
                                           int64_t* validity_ms) {
  entries->clear();
  // The reference is good only until the next emplace_back, which may move the elements, so each
  // entry is completed before another is added.
  pbrpc::DirectoryEntry& dot = entries->emplace_back();
  dot.set_name(".");
  FillVirtualDirectoryAttributes(dot.mutable_stbuf());
  FillSyntheticDotDot(&entries->emplace_back());
  for (const dir::VolumeNameMapping& volume : client_->ListTenantVolumes(GetEffectiveTenant())) {
    pbrpc::DirectoryEntry& entry = entries->emplace_back();
    entry.set_name(volume.name());
    // The attributes are filled first so that the file id set next is the one that stays. All
    // volumes show the same id here and differ only by name.
    FillVirtualDirectoryAttributesStatic(entry.mutable_stbuf());
    // The id of a volume's root directory.
    entry.mutable_stbuf()->set_file_id(kRootDirectoryId.Get());
  }
  if (validity_ms != nullptr) *validity_ms = MultiVolumeOperations::kListingValidityMs;
}

}  // namespace velmora
