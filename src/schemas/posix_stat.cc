#include "schemas/posix_stat.h"

#include <algorithm>
#include <cstring>

#include "metadata/MRCLOWLEVEL.pb.h"

namespace velmora::schemas {

// The conversions below assume the x86-64 layout of struct stat: 64-bit
// signed sizes, block counts and times, unsigned 64-bit inode, link and
// device numbers.  A value from the service never overflows an arithmetic
// step; anything it cannot express is wrapped, not trapped.
static_assert(sizeof(off_t) == 8 && sizeof(blkcnt_t) == 8 && sizeof(time_t) == 8);
static_assert(sizeof(ino_t) == 8 && sizeof(nlink_t) == 8 && sizeof(dev_t) == 8);

int64_t PresentedFileSize(const pbrpc::Stat& stat) {
  const pbrpc::SystemAttributes& system = stat.system_attrs();
  // A stub of a file whose data lies elsewhere presents the remote size; an
  // overlay never presents less than what it reads through to its underlays.
  const int64_t size = system.remote_file_stub_size() > 0 ? system.remote_file_stub_size()
                                                          : stat.posix_attrs().size();
  return std::max(system.read_through_limit(), size);
}

int64_t BlocksForBytes(int64_t bytes) {
  // bytes + 511 overflows only for positive values; for them the rounded-up
  // quotient is the same without the addition.
  if (bytes > 0) return bytes / 512 + (bytes % 512 != 0 ? 1 : 0);
  return (bytes + 511) / 512;
}

struct stat ToPosixStat(const pbrpc::Stat& stat, uid_t uid, gid_t gid) {
  struct stat out;
  std::memset(&out, 0, sizeof(out));
  const pbrpc::PosixAttributes& posix = stat.posix_attrs();
  out.st_ino = static_cast<ino_t>(stat.file_id());
  out.st_mode = static_cast<mode_t>(posix.mode());
  out.st_nlink = static_cast<nlink_t>(static_cast<int64_t>(posix.nlinks()));
  out.st_uid = uid;
  out.st_gid = gid;
  out.st_rdev = static_cast<dev_t>(posix.rdev());
  out.st_size = PresentedFileSize(stat);
  out.st_blksize = static_cast<blksize_t>(posix.block_size());
  out.st_blocks = BlocksForBytes(posix.has_allocated_bytes() ? posix.allocated_bytes()
                                                             : static_cast<int64_t>(out.st_size));
  out.st_atim.tv_sec = posix.atime_s();
  out.st_mtim.tv_sec = posix.mtime_s();
  out.st_ctim.tv_sec = posix.ctime_s();
  return out;
}

}  // namespace velmora::schemas
