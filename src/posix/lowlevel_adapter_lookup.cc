// The adapter's lookup and getattr, and the attribute conversions of
// entries that every entry-returning operation uses.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/crc.h"
#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "base/uuid.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/errno_translation.h"
#include "posix/lowlevel_adapter.h"
#include "posix/stat_conversion.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "util/trace.h"
#include "volume/client_implementation.h"
#include "volume/credentials_cache_unix.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_types.h"
#include "volume/multi_volume_operations.h"
#include "volume/multivolume_address_translator.h"

namespace velmora {

namespace {

// The attributes a volume not open (yet) shows below the multi-volume root.
constexpr int kClosedVolumeAttrTimeoutS = 1;
constexpr int kClosedVolumeEntryTimeoutS = 10;

bool IsDotOrDotDot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

// True only when a current operation context exists and carries a fixed user and group; a thread
// without a context counts as not fixed. The callers here answer true by setting the attribute
// timeout to 0, so that the kernel asks again rather than reusing cached attributes.
bool LowlevelAdapter::ActsForFixedIdentity() {
  const OperationContext* context = OperationContext::GetCurrent();
  return context != nullptr && context->HasFixedUserAndGroup();
}

// The work is in LookupBody, run through RunRevalidated. The lambda must use the parent_number it
// is handed, not the parent argument of this call.
int LowlevelAdapter::lookup(const std::string& context, uint64_t parent, const char* name,
                            struct stat* statbuf, std::string* volume_out, int* attr_timeout,
                            int* entry_timeout) {
  return RunRevalidated(context, parent, [&](uint64_t parent_number) {
    return LookupBody(context, parent_number, name, statbuf, volume_out, attr_timeout, entry_timeout);
  });
}

int LowlevelAdapter::getattr(const std::string& context, uint64_t ino, struct stat* statbuf,
                             int* attr_timeout, bool* keep_flag) {
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return GetattrBody(context, number, statbuf, attr_timeout, keep_flag);
  });
}

// Tells three cases apart: the multi-volume context, where the name itself is a volume; a parent
// inside a volume, which gives inode operations; and the multi-volume root, which is what remains
// when there are none. Returns 0 with the outputs filled, or the errno made from an exception
// thrown inside the try block.
int LowlevelAdapter::LookupBody(const std::string& context, uint64_t parent_number, const char* name,
                                struct stat* statbuf, std::string* volume_out, int* attr_timeout,
                                int* entry_timeout) {
  TraceSpan span("LowlevelAdapter::lookup::begin", "LowlevelAdapter::lookup::end");
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpLookup);
  // Stops the watch on every way out, including the returns inside the branches and the catch
  // block.
  const ScopeExit stop([watched] { watched->Stop(); });
  try {
    const uint64_t parent = FromFuse(parent_number);
    EffectiveVolumeAccess access;
    pbrpc::Stat stat;

    if (context == kMultiVolumeContext) {
      // The name is a volume of the multi-volume root.
      bool resolved = false;
      // Without volume_out nothing is resolved, and the name is shown as a synthetic directory
      // with file id 1. The same happens after the single-tenant branch, which finds the UUID but
      // leaves resolved false.
      if (volume_out != nullptr) {
        if (multi_tenant_) {
          if (!IsUuid(name)) {
            throw PosixErrorException(
                "Volumes in multi-tenant multi-volume client must be mounted by UUID", ENOENT);
          }
          GetVolumeByNameOrUuid(name, false, true, &access);
          access.inode_operations->GetAttr(access.snapshot_version, kRootDirectoryId, &stat,
                                           attr_timeout, entry_timeout, nullptr);
          *volume_out = name;
          resolved = true;
        } else {
          *volume_out = client_->GetVolumeUuid(GetEffectiveTenant(), name);
        }
      }
      if (!resolved) {
        FillVirtualDirectoryAttributesStatic(&stat);
        stat.set_file_id(1);
        *attr_timeout = kClosedVolumeAttrTimeoutS;
        *entry_timeout = kClosedVolumeEntryTimeoutS;
      }
      // A non-empty volume string makes ConvertAfterLookup derive st_rdev from it; an empty one
      // leaves st_rdev as the conversion set it.
      ConvertAfterLookup(context, parent, name, access, volume_out != nullptr ? *volume_out : "",
                         &stat, statbuf, attr_timeout);
      return 0;
    }

    GetVolumeByInode(context, parent, true, true, &access);
    if (access.inode_operations != nullptr) {
      *entry_timeout = access.inode_operations->GetNegativeTtlS();
      // The entry timeout already holds the negative TTL at this point, so a Lookup that throws
      // leaves the caller with the lifetime for a missing name. A successful lookup overwrites it
      // below.
      LookupResult result =
          access.inode_operations->Lookup(access.snapshot_version, access.file_or_directory_id, name);
      // ConvertAfterLookup numbers the entry in the partition of this parent. After a redirect it
      // must therefore be an address in the target volume, or the target's file id would be
      // numbered in the volume that holds the mount point.
      uint64_t entry_parent = parent;
      if (result.type == LookupResult::REDIRECT) {
        CHECK(result.redirect.has_value()) << "redirect.has_value()";
        // Another volume is mounted here: the entry is that volume's file.
        const LookupRedirect redirect = *result.redirect;
        // The version found so far belongs to the volume of the parent and means nothing in the
        // target, which is read at version 0.
        access.snapshot_version = 0;
        GetVolumeByNameOrUuid(redirect.volume_uuid, false, true, &access);
        access.inode_operations->GetAttr(0, file_id_t(redirect.file_id), &stat, attr_timeout,
                                         entry_timeout, nullptr);
        if (context.empty()) {
          entry_parent =
              translator_->GetGlobalAddress(redirect.volume_uuid, 0, file_id_t(redirect.file_id)).Get();
        }
      } else {
        CHECK(result.attributes.has_value()) << "result.has_value()";
        stat = std::move(result.attributes->stat);
        *attr_timeout = result.attributes->attr_timeout_s;
        *entry_timeout = result.attributes->entry_timeout_s;
      }
      std::string volume_uuid;
      if (volume_out != nullptr) {
        *volume_out = access.inode_operations->GetVolumeUuid();
        // After a redirect this is meant for the target volume, since access was filled again for
        // it above.
        volume_uuid = *volume_out;
      }
      ConvertAfterLookup(context, entry_parent, name, access, volume_uuid, &stat, statbuf, attr_timeout);
      return 0;
    }

    // The multi-volume root: the name is a volume.
    span.Annotate("LowlevelAdapter::lookup:with volume", name);
    if (client_->access_contexts_enabled()) {
      const VolumeNameWithAccessContext parsed = ClientImplementation::ParseVolumeNameWithAccessContext(name);
      if (!parsed.access_context.empty()) {
        translator_->UpdateVolumeMapping(name, volume_out != nullptr ? *volume_out : std::string(),
                                         access.snapshot_version);
      }
    }
    // Only the root directory may get here without inode operations; anything else ends the
    // process rather than being numbered as a volume.
    CHECK(access.file_or_directory_id == kRootDirectoryId)
        << "effective_volume_access.file_or_directory_id == kRootDirectoryId";
    // Either sign of outdated data causes a new listing, and it comes before the name is resolved
    // and given an address.
    if (client_->IsVolumeListStale(access.tenant) || translator_->MappingNeedsRefresh()) {
      client_->ListTenantVolumes(access.tenant);
    }
    // The third argument is false here, unlike in the calls above, so a closed volume can leave
    // the inode operations null. The branch below handles both outcomes.
    GetVolumeByNameOrUuid(name, false, false, &access);
    // Computed once for both branches, from the name, version 0 and the root id, so a volume keeps
    // its inode number whether it is shown open or closed.
    const uint64_t volume_root = ToFuse(translator_->GetGlobalAddress(name, 0, kRootDirectoryId).Get());
    if (access.inode_operations != nullptr) {
      access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                       attr_timeout, entry_timeout, nullptr);
      // This path does not write st_ino after the conversion, so the number has to go in through
      // the file id.
      stat.set_file_id(static_cast<int64_t>(volume_root));
      ConvertVelmoraStatToUnix(access.inode_operations->volume_state(), stat, statbuf);
    } else {
      // Shown without opening the volume.
      FillVirtualDirectoryAttributesStatic(&stat);
      *attr_timeout = kClosedVolumeAttrTimeoutS;
      *entry_timeout = kClosedVolumeEntryTimeoutS;
      stat.set_file_id(static_cast<int64_t>(volume_root));
      ConvertSyntheticDirectory(stat, statbuf);
    }
    if (volume_out != nullptr) *volume_out = kMultiVolumeContext;
    return 0;
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

int LowlevelAdapter::GetattrBody(const std::string& context, uint64_t number, struct stat* statbuf,
                                 int* attr_timeout, bool* keep_flag) {
  // These checks stand outside the try block: a null output pointer ends the process and is not
  // turned into an errno.
  CHECK(statbuf != nullptr) << "statbuf != nullptr";
  CHECK(attr_timeout != nullptr) << "timeout != nullptr";
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpGetattr);
  const ScopeExit stop([watched] { watched->Stop(); });
  // Converted before the try block because the handler needs the inode too.
  const uint64_t inode = FromFuse(number);
  try {
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, inode, true, GetattrOpensVolume(context, inode), &access);
    pbrpc::Stat stat;
    if (access.inode_operations != nullptr) {
      // GetAttr also reports an entry timeout, which a getattr reply has no place for.
      int32_t discarded = 0;
      access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                       attr_timeout, &discarded, keep_flag);
      if (ActsForFixedIdentity()) *attr_timeout = 0;
      ConvertVelmoraStatToUnix(access.inode_operations->volume_state(), stat, statbuf);
    } else {
      FillVirtualDirectoryAttributesStatic(&stat);
      stat.set_file_id(static_cast<int64_t>(number));
      *attr_timeout = ActsForFixedIdentity() ? 0 : kClosedVolumeAttrTimeoutS;
      // There is no open volume to ask, so the flag gets a definite value instead of staying
      // unset.
      if (keep_flag != nullptr) *keep_flag = false;
      ConvertSyntheticDirectory(stat, statbuf);
    }
    // Written after either conversion, so the reply carries exactly the number the kernel asked
    // about, not the file id within the volume or the number after FromFuse.
    statbuf->st_ino = number;
    return 0;
  } catch (...) {
    return TranslateWithStaleRule(context, inode);
  }
}

// Expects the inode after FromFuse, as it is compared with the multi-volume root and split by the
// translator. False does not hide an open volume: GetattrBody falls back to a synthetic directory
// only if no inode operations come back.
bool LowlevelAdapter::GetattrOpensVolume(const std::string& context, uint64_t inode) const {
  if (inode == LookupCounts::kMultiVolumeRoot || context == kMultiVolumeContext) return false;
  if (!context.empty()) return true;
  // The kernel knows a file below a volume's root only from a time the
  // volume was open: one closed since (unused for long) is opened again,
  // where a synthetic directory would show the file as something it is
  // not.  A volume's root itself is shown as the lookup below the
  // multi-volume root showed it.
  std::string volume;
  int64_t snapshot = 0;
  file_id_t file_id(0);
  // Only the file id decides; the volume and version are outputs the call requires.
  translator_->GetPartitionedAddress(global_ino_t(inode), &volume, &snapshot, &file_id);
  return file_id != kRootDirectoryId;
}

// Chooses the entry's inode number first, then settles the timeout, converts the attributes, and
// last sets st_rdev and st_ino over the converted result. The parent must be a number after
// FromFuse. Errors are thrown, so the caller has to translate them.
void LowlevelAdapter::ConvertAfterLookup(const std::string& context, uint64_t parent, const char* name,
                                         const EffectiveVolumeAccess& access,
                                         const std::string& volume_out, pbrpc::Stat* stat,
                                         struct stat* out, int* attr_timeout) {
  CHECK(name != nullptr) << "name != nullptr";
  // The plain file id is the number used whenever no branch below replaces it, as for a non-empty
  // context.
  uint64_t entry = static_cast<uint64_t>(stat->file_id());
  InodeOperations* operations = access.inode_operations.get();
  if (operations == nullptr) {
    // Without inode operations there is only a synthetic directory, and that can exist only
    // directly below the multi-volume root.
    CHECK(parent == LookupCounts::kMultiVolumeRoot) << "parent_id.Get() == 1";
    CHECK(multi_volume_client_) << "multi_volume_client_";
    // "." and ".." are not volume names and have no address to look up, so they keep the file id
    // set by the caller.
    if (context.empty() && !IsDotOrDotDot(name)) {
      entry = ToFuse(translator_->GetGlobalAddress(name, 0, file_id_t(stat->file_id())).Get());
    }
  } else {
    // Remembers the directory's id so that later lookups can recognize it as a parent. If
    // ".snapshots" has id 7, a later lookup below directory 7 whose result has a snapshot version
    // takes the snapshot branch.
    if (access.file_or_directory_id == kRootDirectoryId && std::strcmp(name, ".snapshots") == 0) {
      operations->UpdateSnapshotDirectoryId(file_id_t(stat->file_id()));
    }
    if (context.empty() && operations->GetVolumeUuid() != kMultiVolumeContext) {
      const file_id_t snapshots = operations->snapshot_directory_id();
      // An id of 0 means the snapshot directory is not known yet. An entry without a snapshot
      // version is numbered like an ordinary file.
      if (snapshots != file_id_t(0) && access.file_or_directory_id == snapshots &&
          stat->has_snapshot_version()) {
        // A snapshot: numbered in a partition of its own.
        const std::string uuid = operations->GetVolumeUuid();
        // The mapping for this version is registered before an address in it is requested.
        translator_->UpdateVolumeMapping(uuid, std::string(), stat->snapshot_version());
        entry = ToFuse(
            translator_->GetGlobalAddress(uuid, stat->snapshot_version(), file_id_t(stat->file_id())).Get());
      } else if (stat->file_id() != 0) {
        // Takes the attributes and timeout by pointer, so it has to run before they are converted
        // below.
        operations->ApplyOpenFileCorrection(stat, attr_timeout);
        entry = ToFuse(translator_->GetGlobalAddressInSamePartition(global_ino_t(parent),
                                                                    file_id_t(stat->file_id()))
                           .Get());
      } else if (std::strcmp(name, "..") == 0) {
        // The service names no parent of a volume's root.
        entry = 0;
      } else {
        // Only ".." may come without a file id; the entry is the service's.
        throw PosixErrorException(std::string("Entry without file id: ") + name, EIO);
      }
    }
  }
  // Comes after the correction above, so that 0 is the final value.
  if (attr_timeout != nullptr && ActsForFixedIdentity()) *attr_timeout = 0;
  if (operations != nullptr) {
    ConvertVelmoraStatToUnix(operations->volume_state(), *stat, out);
  } else {
    ConvertSyntheticDirectory(*stat, out);
  }
  if (!volume_out.empty()) {
    // A 32-bit checksum of the volume string, so two volumes could share a value; it is a hint,
    // not an identity.
    out->st_rdev = ComputeCrc32(volume_out.data(), static_cast<int32_t>(volume_out.size()));
  }
  out->st_ino = entry;
}

// A new entry lies in its parent's partition, so none of the special cases of ConvertAfterLookup
// apply. The parent must be a number after FromFuse. With a non-empty context, st_ino stays as the
// conversion left it.
void LowlevelAdapter::ConvertAfterCreate(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                                         const std::string& context, uint64_t parent,
                                         struct stat* out, int* attr_timeout) {
  if (attr_timeout != nullptr && ActsForFixedIdentity()) *attr_timeout = 0;
  // Prefers the volume's own state and falls back to the adapter's cache when there are no inode
  // operations. The pointer is borrowed in both cases.
  CredentialsCache* cache = access.inode_operations != nullptr
                                ? static_cast<CredentialsCache*>(access.inode_operations->volume_state())
                                : credentials_cache_.get();
  ConvertVelmoraStatToUnix(cache, stat, out);
  if (context.empty()) {
    out->st_ino = ToFuse(
        translator_->GetGlobalAddressInSamePartition(global_ino_t(parent), file_id_t(stat.file_id())).Get());
  }
}

}  // namespace velmora
