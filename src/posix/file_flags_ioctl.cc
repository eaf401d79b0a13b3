/*
 * Serves four ioctl requests that read or write file flags, of which only the immutable bit is
 * carried. Each request first has its buffer size checked, then goes to the volume's inode
 * operations as a GetAttr or a SetAttr. Failures of those calls are not caught here and reach the
 * caller as exceptions; a bad size or an unknown request gives -EINVAL.
 */
#include "posix/file_flags_ioctl.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/effective_volume_access.h"
#include "volume/inode_operations.h"

namespace velmora {

namespace {

constexpr uint32_t kImmutableFlag = 0x10;       // FS_IMMUTABLE_FL
constexpr uint32_t kImmutableXflag = 0x8;       // FS_XFLAG_IMMUTABLE
constexpr size_t kFlagWordSize = 4;
constexpr size_t kFsxattrSize = 28;

uint32_t ReadWord(const void* in) {
  uint32_t word = 0;
  // Copying bytes puts no alignment demand on the caller's buffer.
  std::memcpy(&word, in, sizeof(word));
  return word;
}

void SetImmutable(const EffectiveVolumeAccess& access, bool immutable) {
  pbrpc::Stat stat;
  stat.mutable_system_attrs()->set_immutable(immutable);
  int32_t discarded = 0;
  // The mask limits the change to the immutable attribute; the rest of the Stat stays unset.
  access.inode_operations->SetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                   pbrpc::SETATTR_IMMUTABLE, false, &discarded);
}

bool IsImmutable(const EffectiveVolumeAccess& access) {
  pbrpc::Stat stat;
  int32_t attr_timeout = 0;
  int32_t entry_timeout = 0;
  access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                   &attr_timeout, &entry_timeout, nullptr);
  return stat.has_system_attrs() && stat.system_attrs().has_immutable() &&
         stat.system_attrs().immutable();
}

int ReportImmutable(const EffectiveVolumeAccess& access, void* out, size_t out_size,
                    uint32_t flag) {
  // Queried before the output is touched, so a throwing GetAttr leaves the buffer as it was.
  const bool immutable = IsImmutable(access);
  std::memset(out, 0, out_size);
  if (immutable) std::memcpy(out, &flag, sizeof(flag));
  return 0;
}

}  // namespace

int HandleIoctl(const EffectiveVolumeAccess& access, unsigned int request, const void* in,
                void* out, size_t in_size, size_t out_size) {
  switch (request) {
    case kSetFlagsIoctl:
      if (in_size < kFlagWordSize) return -EINVAL;
      // Other bits are dropped: 0x30 sets the attribute, 0x20 clears it.
      SetImmutable(access, (ReadWord(in) & kImmutableFlag) != 0);
      return 0;
    case kFsSetXattrIoctl:
      // The flags are the first word of the 28-byte structure, hence the same ReadWord.
      if (in_size != kFsxattrSize) return -EINVAL;
      SetImmutable(access, (ReadWord(in) & kImmutableXflag) != 0);
      return 0;
    case kGetFlagsIoctl:
      if (out_size < kFlagWordSize) return -EINVAL;
      return ReportImmutable(access, out, out_size, kImmutableFlag);
    case kFsGetXattrIoctl:
      if (out_size != kFsxattrSize) return -EINVAL;
      return ReportImmutable(access, out, out_size, kImmutableXflag);
    default:
      return -EINVAL;
  }
}

}  // namespace velmora
