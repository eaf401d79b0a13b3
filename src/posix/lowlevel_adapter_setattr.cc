// The adapter's attribute changes: setattr (a size change first, then one
// SetAttr of every other change), truncate and ftruncate, fallocate, and the
// conversion of the kernel's change bits into the protocol's.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/errno_translation.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/set_id_bits.h"
#include "posix/stat_conversion.h"
#include "time/global_time.h"
#include "util/logging.h"
#include "volume/credentials_cache.h"
#include "volume/credentials_cache_unix.h"
#include "volume/inode_operations.h"
#include "volume/multivolume_address_translator.h"

namespace velmora {

namespace {

// The largest number of seconds whose nanoseconds fit 64 unsigned bits.
constexpr uint64_t kMaxSetattrSeconds = 18446744073ULL;

// Clamps before multiplying, so the product cannot overflow: 18446744073 seconds give
// 18446744073000000000, still below 2^64, while one second more would not fit. A negative count
// turns into a huge unsigned value in the cast and is clamped to the same maximum.
uint64_t SecondsToNs(int64_t seconds) {
  return std::min(static_cast<uint64_t>(seconds), kMaxSetattrSeconds) * 1'000'000'000ULL;
}

// Turns a missing volume into an EIO exception, so callers can use the result unchecked. The
// pointer is borrowed from `access` and must not outlive it.
InodeOperations* SetattrOperationsOf(const EffectiveVolumeAccess& access) {
  if (access.inode_operations == nullptr) throw PosixErrorException("No volume for the file", EIO);
  return access.inode_operations.get();
}

}  // namespace

// The wire's time fields of the earlier form are still what the metadata
// service reads beside the current ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void ConvertSetattrToStat(CredentialsCache* names, const struct stat& attr, int to_set, pbrpc::Stat* out,
                          uint32_t* mask) {
  // Read once, so that a request setting both times to "now" gets the same second for each.
  const int64_t now_s = GetGlobalTimeMs() / 1000;
  *mask = 0;
  // Created on first use. Calling mutable_posix_attrs() marks the submessage as present, so it
  // stays absent when no attribute bit is set.
  pbrpc::PosixAttributes* posix = nullptr;
  const auto attributes = [&]() {
    if (posix == nullptr) posix = out->mutable_posix_attrs();
    return posix;
  };
  if ((to_set & kSetattrMode) != 0) {
    out->set_obsolete_mode(attr.st_mode);
    attributes()->set_mode(static_cast<int32_t>(attr.st_mode));
    *mask |= pbrpc::SETATTR_MODE;
  }
  // The protocol carries names, not numbers, so owner and group are looked up in the credentials
  // cache.
  if ((to_set & kSetattrUid) != 0) {
    const std::string user = names->LookupUsername(attr.st_uid);
    out->set_obsolete_user_id(user);
    attributes()->set_owner(user);
    *mask |= pbrpc::SETATTR_UID;
  }
  if ((to_set & kSetattrGid) != 0) {
    const std::string group = names->LookupGroupname(attr.st_gid);
    out->set_obsolete_group_id(group);
    attributes()->set_group(group);
    *mask |= pbrpc::SETATTR_GID;
  }
  // Works in whole seconds; the nanosecond part of the kernel's time is not sent.
  const auto set_atime = [&](int64_t seconds) {
    out->set_obsolete_atime_ns(SecondsToNs(seconds));
    attributes()->set_atime_s(seconds);
    *mask |= pbrpc::SETATTR_ATIME;
  };
  const auto set_mtime = [&](int64_t seconds) {
    out->set_obsolete_mtime_ns(SecondsToNs(seconds));
    attributes()->set_mtime_s(seconds);
    *mask |= pbrpc::SETATTR_MTIME;
  };
  if ((to_set & kSetattrAtime) != 0) set_atime(attr.st_atim.tv_sec);
  if ((to_set & kSetattrMtime) != 0) set_mtime(attr.st_mtim.tv_sec);
  // The "now" bits come after the explicit times and overwrite them, so the current time wins if
  // both are set.
  if ((to_set & kSetattrAtimeNow) != 0) set_atime(now_s);
  if ((to_set & kSetattrMtimeNow) != 0) set_mtime(now_s);
  if ((to_set & kSetattrCtime) != 0) {
    out->set_obsolete_ctime_ns(SecondsToNs(attr.st_ctim.tv_sec));
    attributes()->set_ctime_s(attr.st_ctim.tv_sec);
    *mask |= pbrpc::SETATTR_CTIME;
  }
}
#pragma GCC diagnostic pop

int LowlevelAdapter::setattr(const std::string& context, uint64_t ino, struct stat* attr, int to_set,
                             bool clear_special_capabilities, FileHandle* fh, int* attr_timeout) {
  CHECK(attr != nullptr) << "attr != nullptr";
  // A size change overwrites attr with the attributes it reads back; every
  // run converts what the kernel sent.
  const struct stat requested = *attr;
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return SetattrBody(context, number, requested, attr, to_set, clear_special_capabilities, fh,
                       attr_timeout);
  });
}

int LowlevelAdapter::SetattrBody(const std::string& context, uint64_t number, const struct stat& requested,
                                 struct stat* attr, int to_set, bool clear_special_capabilities,
                                 FileHandle* fh, int* attr_timeout) {
  // Gives the code below a valid place to write when the caller wants no timeout.
  int ignored_timeout = 0;
  int* timeout_out = attr_timeout != nullptr ? attr_timeout : &ignored_timeout;
  // For size and mode together, the file is truncated first and SetAttr then sends the mode alone,
  // since the conversion has no bit for the size. For a size change alone, the attributes read
  // back after truncating are already the reply.
  if ((to_set & kSetattrSize) != 0) {
    // Size first: a failure leaves every other attribute as it was.
    const int result = fh != nullptr
                           ? ftruncate(context, number, clear_special_capabilities, attr, fh, timeout_out)
                           : truncate(context, number, clear_special_capabilities, attr, timeout_out);
    if (result != 0 || (to_set & ~kSetattrSize) == 0) return result;
  }
  // Started after the size step, because truncate and ftruncate run a watch of their own.
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpSetattr);
  const ScopeExit stop([watched] { watched->Stop(); });
  try {
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, FromFuse(number), false, true, &access);
    InodeOperations* operations = SetattrOperationsOf(access);
    pbrpc::Stat stat;
    uint32_t mask = 0;
    // Converts `requested` and not *attr, which the size step may have overwritten by now.
    ConvertSetattrToStat(operations->volume_state(), requested, to_set, &stat, &mask);
    int32_t timeout = 0;
    // Sent also with mask 0: the kill-suid bit alone travels as
    // clear_special_capabilities.
    try {
      operations->SetAttr(access.snapshot_version, access.file_or_directory_id, &stat, mask,
                          clear_special_capabilities, &timeout);
    } catch (const PosixErrorException& e) {
      const bool kernel_checked = !options_->no_default_permissions_;
      // Another user's write, truncate or chown dropping the set-id bits
      // (see set_id_bits.h).
      if (e.posix_errno() != EPERM || mask != pbrpc::SETATTR_MODE || !kernel_checked ||
          !ClearSetIdBitsInstead(operations, access, static_cast<uint32_t>(requested.st_mode), &stat,
                                 &timeout)) {
        throw;
      }
    }
    *timeout_out = ActsForFixedIdentity() ? 0 : timeout;
    ConvertVelmoraStatToUnix(operations->volume_state(), stat, attr);
    // The reply must carry the number this run was given, in the kernel's form, so it replaces
    // what the conversion wrote.
    attr->st_ino = number;
    return 0;
  } catch (...) {
    return TranslateWithStaleRule(context, number);
  }
}

// `attr` goes both ways: st_size is the wanted size on entry, and the whole structure is the
// file's attributes on success.
int LowlevelAdapter::truncate(const std::string& context, uint64_t ino, bool clear_special_capabilities,
                              struct stat* attr, int* attr_timeout) {
  CHECK(attr != nullptr) << "attr != nullptr";
  return RunRevalidated(context, ino, [&](uint64_t number) {
    {
      // The inner scope ends this watch before getattr is called.
      WatchedOperation* watched = WatchOperation(&watchdog_, kOpTruncate);
      const ScopeExit stop([watched] { watched->Stop(); });
      try {
        const uint64_t inode = FromFuse(number);
        EffectiveVolumeAccess access;
        GetVolumeByInode(context, inode, false, true, &access);
        SetattrOperationsOf(access)->Truncate(access.file_or_directory_id, attr->st_size,
                                              clear_special_capabilities, EntryInvalidation(context, inode));
      } catch (...) {
        return TranslateWithStaleRule(context, number);
      }
    }
    // Reached only after a successful truncation. A failing getattr is then the result, although
    // the size has already changed.
    return getattr(context, number, attr, attr_timeout, nullptr);
  });
}

int LowlevelAdapter::ftruncate(const std::string& context, uint64_t ino, bool clear_special_capabilities,
                               struct stat* attr, FileHandle* fh, int* attr_timeout) {
  CHECK(attr != nullptr) << "attr != nullptr";
  // Declared outside the watched scope because getattr needs it after the watch has ended.
  uint64_t file_number = 0;
  {
    WatchedOperation* watched = WatchOperation(&watchdog_, kOpFtruncate);
    const ScopeExit stop([watched] { watched->Stop(); });
    const uint64_t inode = FromFuse(ino);
    // An open handle is a precondition, not an error to report: CHECK ends the process when it is
    // missing.
    CHECK(fh != nullptr) << "fh != nullptr: Crashing since ftruncate() was executed on a file which was not "
                            "opened. Id: "
                         << inode;
    try {
      EffectiveVolumeAccess access;
      // The result is not read afterwards, but an inode that cannot be resolved fails here, before
      // the file is truncated.
      GetVolumeByInode(context, inode, false, true, &access);
      fh->Truncate(attr->st_size, clear_special_capabilities);
      // The attributes of the file the handle has open, whatever number
      // the kernel passed.
      const file_id_t file_id(fh->GetFileId());
      // With an empty context getattr expects a kernel number, so the handle's file id is combined
      // with the partition of the inode passed in and converted. Otherwise the plain id is the
      // number.
      file_number = context.empty()
                        ? ToFuse(translator_->GetGlobalAddressInSamePartition(global_ino_t(inode), file_id).Get())
                        : file_id.Get();
    } catch (...) {
      return TranslateExceptionToErrno();
    }
  }
  return getattr(context, file_number, attr, attr_timeout, nullptr);
}

// Needs neither context nor inode, because the handle already identifies the file. There is no
// retry, and no attributes are read back.
int LowlevelAdapter::fallocate(FileHandle* fh, bool punch_hole, int64_t offset, int64_t length) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpFallocate);
  const ScopeExit stop([watched] { watched->Stop(); });
  try {
    fh->Fallocate(punch_hole, offset, length, nullptr);
    return 0;
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

}  // namespace velmora
