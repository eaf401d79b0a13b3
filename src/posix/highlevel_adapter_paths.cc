// The path adapter's operations on names, links, contents and attributes:
// each resolves its path (or its parent) and makes one call on the volume's
// inode operations inside the frame.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/exceptions.h"
#include "file/file_handle.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/file_flags_ioctl.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/set_id_bits.h"
#include "posix/stat_conversion.h"
#include "registry/DIRVOLUMES.pb.h"
#include "time/global_time.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/credentials_cache_unix.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_operations.h"
#include "volume/multivolume_address_translator.h"

namespace velmora {

namespace {

// Serves path-based file system calls by turning a path into a volume, a file id and sometimes a
// last name, then asking that volume's inode operations to act. Paths are copied before Run is
// entered; the work happens in the lambda, and its 0 or negative errno becomes the answer, as do
// exceptions thrown on the way. Calls that create, remove or rename an entry resolve the parent
// directory; the others resolve the file itself. A resolved path may have no inode operations when
// it names a directory above the volumes, so a method either handles null, checks for it, or uses
// a resolver that refuses. Attribute changes fill a Stat, build a mask of the fields that count,
// and leave through SendSetAttr.
constexpr uid_t kUnchangedUid = static_cast<uid_t>(-1);
constexpr gid_t kUnchangedGid = static_cast<gid_t>(-1);
// The largest number of seconds whose nanoseconds fit 64 unsigned bits.
constexpr uint64_t kMaxPathTimeSeconds = 18446744073ULL;

// The check comes before the copy because building a std::string from a null pointer is undefined.
// Callers run this outside their lambda, so the lambda works on a copy of its own.
std::string PathArgument(const char* path) {
  CHECK(path != nullptr) << "path != nullptr";
  return path;
}

// The cast makes -1 into 18446744073709551615, which is above the cap, so the minimum picks
// 18446744073. Times 1000000000 that is 18446744073000000000, still below 2^64; one second more
// would wrap. Ordinary values pass through: 7 gives 7000000000.
uint64_t PathTimeToNs(int64_t seconds) {
  // Negative seconds are capped like oversized ones: never wrapped.
  return std::min(static_cast<uint64_t>(seconds), kMaxPathTimeSeconds) * 1'000'000'000ULL;
}

// Whole seconds, rounded down for times after the epoch: 1999 ms gives 1.
int64_t GlobalTimeS() { return GetGlobalTimeMs() / 1000; }

// The wire's older top-level fields are still read by the metadata service
// beside the current ones, so every change is written into both.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void SetAccessTime(int64_t seconds, pbrpc::Stat* stat) {
  // The seconds field takes the value as it is, negative ones included. Only the nanosecond form
  // below is capped, so for such values the two forms differ.
  stat->mutable_posix_attrs()->set_atime_s(seconds);
  stat->set_obsolete_atime_ns(PathTimeToNs(seconds));
}

void SetModificationTime(int64_t seconds, pbrpc::Stat* stat) {
  stat->mutable_posix_attrs()->set_mtime_s(seconds);
  stat->set_obsolete_mtime_ns(PathTimeToNs(seconds));
}

// Both fields hold the user's name; the older one is called an id but takes no number.
void SetOwner(const std::string& user, pbrpc::Stat* stat) {
  stat->mutable_posix_attrs()->set_owner(user);
  stat->set_obsolete_user_id(user);
}

// The same pairing as for the owner: one group name, written twice. Changing only one of the
// fields would leave readers of the other with the neutral value.
void SetGroup(const std::string& group, pbrpc::Stat* stat) {
  stat->mutable_posix_attrs()->set_group(group);
  stat->set_obsolete_group_id(group);
}

// No bits are masked off, so a file type or set-id bit given by the caller is sent too: 0104755
// arrives as 0104755 in both fields.
void SetMode(mode_t mode, pbrpc::Stat* stat) {
  stat->mutable_posix_attrs()->set_mode(static_cast<int32_t>(mode));
  stat->set_obsolete_mode(mode);
}
#pragma GCC diagnostic pop

// One utimens entry: false when omitted, else its second in `seconds`.
bool PathTimeOf(const struct timespec& time, int64_t* seconds) {
  // On this return `seconds` is left untouched and may still hold the other entry's value, so
  // callers read it only after true. Otherwise the nanoseconds are dropped: {100, 999999999}
  // yields 100.
  if (time.tv_nsec == UTIME_OMIT) return false;
  // Only UTIME_NOW asks for the current time: a tv_sec of 0 is the epoch,
  // which archives and "touch -d @0" restore.
  *seconds = time.tv_nsec == UTIME_NOW ? GlobalTimeS() : static_cast<int64_t>(time.tv_sec);
  return true;
}

}  // namespace

// The last step of the chmod, chown and time changes. `mask` says which fields of `stat` are
// meant; the rest may hold neutral values. `access` must have inode operations, since they are
// used here without a test. A failure has to arrive as an exception, because nothing is returned.
void HighlevelAdapter::SendSetAttr(const EffectiveVolumeAccess& access, pbrpc::Stat* stat,
                                   uint32_t mask) {
  // SetAttr needs somewhere to put a timeout; no caller here uses it.
  int32_t ignored_timeout = 0;
  access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id, stat, mask,
                                   /*clear_special_capabilities=*/false, &ignored_timeout);
}

// ---------------------------------------------------------------------------
// Attributes and access

int HighlevelAdapter::getattr(const char* path, bool force_volume_open, bool exclude_posix_attrs,
                              bool exclude_xattrs, bool exclude_acl, pbrpc::Stat* out) {
  // Three answers are possible, tried in order: made-up attributes for a level above the volumes,
  // a plain directory for a volume that is not open, and the volume's own record.
  const std::string caller_path = PathArgument(path);
  return Run(kOpGetattr, [&] {
    const std::string effective_path = MakeVolumePath(caller_path);
    // Tested on the converted path and before any volume is looked up, so this answer needs no
    // volume at all.
    if (IsSyntheticLevel(effective_path)) {
      FillVirtualDirectoryAttributes(out);
      return 0;
    }
    // With force_volume_open false, a volume that is not open may come back without operations
    // instead of being opened, which is the case handled next.
    const EffectiveVolumeAccess access =
        volume_factory_->CreateForPath(effective_path, true, force_volume_open);
    if (access.inode_operations == nullptr) {
      // A volume not opened yet is shown as a directory without asking it.
      FillVirtualDirectoryAttributesStatic(out);
      // Set by hand because this return skips the numbering below: the id stays 1 even when global
      // inode numbers are on.
      out->set_file_id(1);
      return 0;
    }
    // The three exclude flags go on unchanged, so the caller decides which parts of `out` are
    // filled.
    access.inode_operations->GetAttrs(access.snapshot_version, access.file_or_directory_id, out,
                                      InodeOperations::StatFilter{
                                          .exclude_posix_attrs = exclude_posix_attrs,
                                          .exclude_xattrs = exclude_xattrs,
                                          .exclude_acl = exclude_acl,
                                      });
    // For an overlay the reported size can exceed its own: size 10 with a read-through limit of
    // 4096 is shown as 4096.
    ApplyReadThroughLimitToSize(out);
    // File ids are unique only within a volume, so under a multi-volume mount two files could
    // share one. The volume, the snapshot version and the local id together give the global
    // number. This has to follow GetAttrs, which supplies the local id being replaced.
    if (options_->global_inode_numbers_) {
      out->set_file_id(volume_translator_
                           ->GetGlobalAddress(access.inode_operations->GetVolumeUuid(),
                                              access.snapshot_version, file_id_t(out->file_id()))
                           .Get());
    }
    return 0;
  });
}

int HighlevelAdapter::access(const char* path, int mask) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpAccess, [&] {
    // Null operations are a valid outcome here, unlike in readlink and chmod, which check against
    // them.
    const EffectiveVolumeAccess access = Resolve(caller_path, true, false);
    // The synthetic directories grant every access.
    if (access.inode_operations == nullptr) return 0;
    // The mask is passed on as given. Reaching the return below means Access did not throw; a
    // refusal leaves through an exception.
    access.inode_operations->Access(access.snapshot_version, access.file_or_directory_id,
                                    static_cast<uint32_t>(mask));
    return 0;
  });
}

// Answers 0 on success, not the length as the system call does; the caller finds the end by the
// NUL. A size of 0 is refused before anything else because size - 1 below would wrap to a huge
// number.
int HighlevelAdapter::readlink(const char* path, char* buffer, size_t size) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpReadlink, [&] {
    // No room for the terminating NUL: nothing is written.
    if (size == 0) return -EINVAL;
    // The multi-volume root's levels are directories, never links.
    if (IsSyntheticLevel(MakeVolumePath(caller_path))) return -EINVAL;
    const EffectiveVolumeAccess access = Resolve(caller_path, false, true);
    // The synthetic levels have already returned above, so missing operations here would mean a
    // broken assumption and not a bad path.
    CHECK(access.inode_operations != nullptr) << "effective_volume_access.inode_operations";
    std::string target;
    access.inode_operations->ReadLink(access.snapshot_version, access.file_or_directory_id, &target);
    // One byte is kept for the NUL and a longer target is cut without an error. With size 5 and
    // the target "01234567", min(4, 8) copies "0123" and the NUL goes to index 4.
    const size_t length = std::min(size - 1, target.size());
    std::memcpy(buffer, target.data(), length);
    buffer[length] = '\0';
    return 0;
  });
}

int HighlevelAdapter::truncate(const char* path, int64_t size) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpTruncate, [&] {
    // ResolveForChange opens a volume that is not open yet and refuses the multi-volume root with
    // EPERM, so the operations can be used without a null test.
    const EffectiveVolumeAccess access = ResolveForChange(MakeVolumePath(caller_path), false);
    // The size is not examined here; a negative one is refused further down with EINVAL, before an
    // open is sent.
    access.inode_operations->TruncateWithoutCallback(access.file_or_directory_id, size,
                                                     /*clear_special_capabilities=*/false);
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Names and links

int HighlevelAdapter::mkdir(const char* path, mode_t mode) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpMkdir, [&] {
    std::string name;
    // Yields the directory that will hold the entry and puts the last path component into `name`.
    // A path that comes down to the root has no such component and fails with EINVAL; an entry
    // directly below the multi-volume root fails with EPERM. The same holds for the other calls
    // that use it.
    const EffectiveVolumeAccess parent = ResolveParent(caller_path, &name);
    // The call fills in the new directory's attributes, which this interface has no way to hand
    // back.
    pbrpc::Stat created;
    // The mode goes unmasked; the mount's umask (or, without one, the
    // caller's) travels beside it.
    parent.inode_operations->MakeDirectory(parent.snapshot_version, parent.file_or_directory_id, name,
                                           mode, options_->umask_, &created);
    return 0;
  });
}

int HighlevelAdapter::mknod(const char* path, mode_t mode, dev_t device) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpMknod, [&] {
    std::string name;
    const EffectiveVolumeAccess parent = ResolveParent(caller_path, &name);
    // A borrowed pointer: `parent` owns the operations and lives until the lambda ends, which
    // covers both branches.
    InodeOperations* operations = parent.inode_operations.get();
    pbrpc::Stat created;
    // S_IFMT isolates the type bits. S_IFIFO | 0644 takes this branch, S_IFREG | 0640 goes on to
    // the exclusive create.
    if ((mode & S_IFMT) != S_IFREG) {
      operations->CreateSpecialFile(parent.snapshot_version, parent.file_or_directory_id, name, mode,
                                    options_->umask_, static_cast<int64_t>(device), &created);
      return 0;
    }
    // A regular file is an exclusive create whose open is given up at once:
    // the file stays, no handle does.
    OpenParameters parameters;
    parameters.snapshot = parent.snapshot_version;
    parameters.parent_id = parent.file_or_directory_id;
    parameters.name = name;
    // O_EXCL is what makes a second mknod of the same name fail with EEXIST instead of opening the
    // existing file. The values are the protocol's own constants, not those of the host's fcntl.h.
    parameters.flags = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;
    parameters.mode = mode;
    parameters.umask = options_->umask_;
    parameters.mount_time_ms = start_time_ms_;
    parameters.stat = &created;
    // The caller owns the returned handle and has to end it with CloseAndDelete. The throw below
    // happens inside Run, so it becomes an errno answer.
    FileHandle* handle = operations->Open(parameters);
    if (handle == nullptr) throw PosixErrorException("The create gave no handle", EIO);
    // Deleted also when the close fails, which is then answered.
    handle->CloseAndDelete(nullptr);
    return 0;
  });
}

// The target is stored exactly as given, neither resolved nor normalised, so it may be relative or
// point nowhere. Only the link's own path is resolved, through its parent.
int HighlevelAdapter::symlink(const char* target, const char* link_path) {
  CHECK(target != nullptr) << "target != nullptr";
  const std::string caller_path = PathArgument(link_path);
  return Run(kOpSymlink, [&] {
    std::string name;
    const EffectiveVolumeAccess parent = ResolveParent(caller_path, &name);
    pbrpc::Stat created;
    parent.inode_operations->Symlink(parent.snapshot_version, parent.file_or_directory_id, name,
                                     target, &created);
    return 0;
  });
}

int HighlevelAdapter::link(const char* existing_path, const char* new_path) {
  CHECK(existing_path != nullptr) << "existing_path != nullptr";
  const std::string existing_caller_path = existing_path;
  const std::string new_caller_path = PathArgument(new_path);
  return Run(kOpLink, [&] {
    // The existing side is resolved as a file and the new side as parent and name, because the
    // link request takes a file id plus a directory entry.
    const EffectiveVolumeAccess existing = Resolve(existing_caller_path, false, true);
    std::string new_name;
    const EffectiveVolumeAccess parent = ResolveParent(new_caller_path, &new_name);
    // Two paths in one volume share one operations object, so comparing the pointers compares the
    // volumes. It must come before the request, which carries plain ids: the new parent's id would
    // mean another directory in the first volume.
    if (existing.inode_operations != parent.inode_operations) return -EXDEV;
    pbrpc::Stat linked;
    existing.inode_operations->Link(existing.snapshot_version, existing.file_or_directory_id,
                                    new_name, parent.file_or_directory_id, &linked);
    return 0;
  });
}

int HighlevelAdapter::unlink(const char* path) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpUnlink, [&] {
    std::string name;
    // The entry itself is not looked up first. The request names it by parent and name, so a
    // missing one shows up as the service's ENOENT.
    const EffectiveVolumeAccess parent = ResolveParent(caller_path, &name);
    // No expected times: the request carries neither.
    parent.inode_operations->Unlink(parent.snapshot_version, parent.file_or_directory_id, name, 0, 0,
                                    /*create_metadata_tombstone=*/false);
    return 0;
  });
}

int HighlevelAdapter::rmdir(const char* path) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpRmdir, [&] {
    std::string name;
    const EffectiveVolumeAccess parent = ResolveParent(caller_path, &name);
    // Whether the directory is empty is not tested here; the service answers ENOTEMPTY if it is
    // not.
    parent.inode_operations->DeleteDirectory(parent.snapshot_version, parent.file_or_directory_id,
                                             name);
    return 0;
  });
}

int HighlevelAdapter::rename(const char* old_path, const char* new_path, bool no_replace) {
  CHECK(old_path != nullptr) << "old_path != nullptr";
  const std::string old_caller_path = old_path;
  const std::string new_caller_path = PathArgument(new_path);
  return Run(kOpRename, [&] {
    std::string old_name;
    // The old side is resolved first, so when both paths are bad the old one's error is returned.
    const EffectiveVolumeAccess old_parent = ResolveParent(old_caller_path, &old_name);
    std::string new_name;
    const EffectiveVolumeAccess new_parent = ResolveParent(new_caller_path, &new_name);
    // As in link, ids of different volumes must not be mixed in one request. Both parents may well
    // be the same directory, which is an ordinary rename in place.
    if (old_parent.inode_operations != new_parent.inode_operations) return -EXDEV;
    // The caller's no-replace request travels to the service, which refuses
    // an existing target with EEXIST.
    old_parent.inode_operations->Rename(old_parent.snapshot_version, old_parent.file_or_directory_id,
                                        old_name, new_parent.file_or_directory_id, new_name,
                                        /*fail_if_target_exists=*/no_replace, 0, 0, false, false,
                                        false, false);
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Attribute changes

int HighlevelAdapter::chmod(const char* path, mode_t mode) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpSetattr, [&] {
    pbrpc::Stat stat;
    // Starts from an empty record, not the neutral one used by chown; only the mode is filled and
    // only the mode bit is set in the mask.
    SetMode(mode, &stat);
    const EffectiveVolumeAccess access = Resolve(caller_path, false, true);
    CHECK(access.inode_operations != nullptr) << "effective_volume_access.inode_operations";
    SendSetAttr(access, &stat, pbrpc::SETATTR_MODE);
    return 0;
  });
}

int HighlevelAdapter::DropSetIdBits(const char* path, mode_t mode) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpSetattr, [&] {
    // Both a path without operations and a helper that returns false end in -EPERM, so 0 means
    // exactly that ClearSetIdBitsInstead reported true. The Stat and timeout it fills are dropped.
    const EffectiveVolumeAccess access = Resolve(caller_path, false, true);
    if (access.inode_operations == nullptr) return -EPERM;
    pbrpc::Stat stat;
    int32_t ignored_timeout = 0;
    return ClearSetIdBitsInstead(access.inode_operations.get(), access, static_cast<uint32_t>(mode),
                                 &stat, &ignored_timeout)
               ? 0
               : -EPERM;
  });
}

int HighlevelAdapter::chown(const char* path, uid_t uid, gid_t gid) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpSetattr, [&] {
    // An id of -1 means "leave as it is". With nothing to change the call succeeds before the path
    // is resolved, so even a missing path gives 0.
    if (uid == kUnchangedUid && gid == kUnchangedGid) return 0;
    // The mask and the setters further down test the same conditions and must stay in step: a bit
    // without its field would send an empty owner. For example uid 0 with gid -1 gives SETATTR_UID
    // alone.
    uint32_t mask = 0;
    if (uid != kUnchangedUid) mask |= pbrpc::SETATTR_UID;
    if (gid != kUnchangedGid) mask |= pbrpc::SETATTR_GID;
    const EffectiveVolumeAccess access = Resolve(caller_path, false, true);
    CHECK(access.inode_operations != nullptr) << "effective_volume_access.inode_operations";
    // Owners travel by name.  An id the volume's mapping cannot name fails
    // the call (EPERM) before anything is sent.
    CredentialsCacheUnix* names = access.inode_operations->volume_state();
    pbrpc::Stat stat;
    // The neutral values go in first and the setters then write over them; the other order could
    // undo a name already set.
    InitializeSetattrStat(&stat);
    // Both names are looked up before the single request, so a group that cannot be named does not
    // leave the owner already changed.
    if (uid != kUnchangedUid) SetOwner(names->LookupUsername(uid), &stat);
    if (gid != kUnchangedGid) SetGroup(names->LookupGroupname(gid), &stat);
    SendSetAttr(access, &stat, mask);
    return 0;
  });
}

// Here an empty name plays the part of -1. The names are sent as given, without a lookup in the
// volume's mapping, so this form does not fail for an unknown name on this side.
int HighlevelAdapter::chown(const char* path, const std::string& user, const std::string& group) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpSetattr, [&] {
    if (user.empty() && group.empty()) return 0;
    pbrpc::Stat stat;
    InitializeSetattrStat(&stat);
    uint32_t mask = 0;
    if (!user.empty()) {
      SetOwner(user, &stat);
      mask |= pbrpc::SETATTR_UID;
    }
    if (!group.empty()) {
      SetGroup(group, &stat);
      mask |= pbrpc::SETATTR_GID;
    }
    const EffectiveVolumeAccess access = Resolve(caller_path, false, true);
    CHECK(access.inode_operations != nullptr) << "effective_volume_access.inode_operations";
    SendSetAttr(access, &stat, mask);
    return 0;
  });
}

int HighlevelAdapter::utime(const char* path, const struct utimbuf* times) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpSetattr, [&] {
    pbrpc::Stat stat;
    InitializeSetattrStat(&stat);
    // The clock is read once so that both times get the same second; two reads could fall on
    // either side of a second's change. With `times` given, the 0 is not used.
    const int64_t now_s = times == nullptr ? GlobalTimeS() : 0;
    SetAccessTime(times == nullptr ? now_s : static_cast<int64_t>(times->actime), &stat);
    SetModificationTime(times == nullptr ? now_s : static_cast<int64_t>(times->modtime), &stat);
    // A time change needs real operations, so a volume's own directory is opened if necessary,
    // while the multi-volume root gives EPERM.
    const EffectiveVolumeAccess access = ResolveForChange(MakeVolumePath(caller_path), false);
    SendSetAttr(access, &stat, pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME);
    return 0;
  });
}

int HighlevelAdapter::utimens(const char* path, const struct timespec times[2]) {
  CHECK(times != nullptr) << "times != nullptr";
  const std::string caller_path = PathArgument(path);
  return Run(kOpSetattr, [&] {
    pbrpc::Stat stat;
    InitializeSetattrStat(&stat);
    uint32_t mask = 0;
    // Shared by both entries: PathTimeOf rewrites it before each use. Entry 0 is the access time
    // and entry 1 the modification time.
    int64_t seconds = 0;
    if (PathTimeOf(times[0], &seconds)) {
      SetAccessTime(seconds, &stat);
      mask |= pbrpc::SETATTR_ATIME;
    }
    if (PathTimeOf(times[1], &seconds)) {
      SetModificationTime(seconds, &stat);
      mask |= pbrpc::SETATTR_MTIME;
    }
    // Both entries omitted: success without resolving the path, as in chown with two unchanged
    // ids.
    if (mask == 0) return 0;
    const EffectiveVolumeAccess access = ResolveForChange(MakeVolumePath(caller_path), false);
    SendSetAttr(access, &stat, mask);
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Statistics, flags and data

int HighlevelAdapter::statfs(const char* path, struct statvfs* out) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpStatvfs, [&] {
    // The conversion writes only the fields the record supplies. Others, such as f_flag, keep what
    // the caller had in `out`, so it should be initialised beforehand.
    const EffectiveVolumeAccess access = Resolve(caller_path, true, true);
    if (access.inode_operations != nullptr) {
      ConvertStatRecordToStatvfs(access.inode_operations->StatFS(), out);
    } else {
      // The multi-volume root without operations of its own: the tenant's
      // volumes together.
      ConvertStatRecordToStatvfs(client_->StatVolume(GetEffectiveTenant()), out);
    }
    return 0;
  });
}

int HighlevelAdapter::ioctl(const char* path, unsigned int command, void* data) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpIoctl, [&] {
    // Resolving comes before the command is looked at, so the multi-volume root answers EPERM
    // whatever the command.
    const EffectiveVolumeAccess access = ResolveForChange(MakeVolumePath(caller_path), true);
    // The size field of the command encoding is both sizes of the buffer.
    const size_t size = (command >> 16) & 0x3FFF;
    return HandleIoctl(access, command, data, data, size, size);
  });
}

int HighlevelAdapter::DeleteFileData(const char* path, const pbrpc::FileStorageDescriptor& descriptor) {
  const std::string caller_path = PathArgument(path);
  return Run(kOpDeleteFileData, [&] {
    // The path only selects the volume; with or without its leading "/".
    const EffectiveVolumeAccess access = ResolveForChange(MakeVolumePath("/" + caller_path), true);
    // Although the path only picks the volume, it still has to resolve: a missing file gives
    // ENOENT. A result of 0 means the deletion was handed over; the objects themselves may go
    // later.
    access.inode_operations->DeleteFileData(descriptor);
    return 0;
  });
}

}  // namespace velmora
