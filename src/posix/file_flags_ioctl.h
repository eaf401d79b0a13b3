#pragma once

// The inode-flag ioctls of chattr/lsattr (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS)
// and of the extended-attribute interface (FS_IOC_FSGETXATTR,
// FS_IOC_FSSETXATTR), for both adapters.  The one flag the file system keeps
// is immutable, the `immutable` system attribute at the metadata service;
// every other flag reads as clear and is ignored when set (chattr +a
// changes nothing).

#include <cstddef>

namespace velmora {

struct EffectiveVolumeAccess;

inline constexpr unsigned int kGetFlagsIoctl = 0x80086601;
inline constexpr unsigned int kSetFlagsIoctl = 0x40086602;
inline constexpr unsigned int kFsGetXattrIoctl = 0x801c581f;
inline constexpr unsigned int kFsSetXattrIoctl = 0x401c5820;

// 0, or -EINVAL for an unknown request or a wrong buffer size (then nothing
// is asked of the metadata service and nothing written to `out`).  The
// flag word is a 32-bit value at the start of the buffer; the fsxattr
// structure is exactly 28 bytes.  Metadata failures are exceptions.
int HandleIoctl(const EffectiveVolumeAccess& access, unsigned int request, const void* in,
                void* out, size_t in_size, size_t out_size);

}  // namespace velmora
