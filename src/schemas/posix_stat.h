#pragma once

// The POSIX stat structure that the file system presents for a file's
// attributes as the metadata service reports them.  Pure functions; safe from
// any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace velmora::pbrpc {
class Stat;
}  // namespace velmora::pbrpc

namespace velmora::schemas {

// The size a file presents: the larger of system_attrs.read_through_limit and
// (system_attrs.remote_file_stub_size when above 0, else posix_attrs.size).
int64_t PresentedFileSize(const pbrpc::Stat& stat);

// 512-byte blocks for `bytes`: (bytes + 511) / 512, truncated toward zero,
// computed without overflow for every int64 value.
int64_t BlocksForBytes(int64_t bytes);

// Fills a stat structure from `stat`; absent parts read as zero.
//   st_ino     file_id, unchanged: the caller derives the presented inode
//              number from it
//   st_mode    posix_attrs.mode
//   st_nlink   posix_attrs.nlinks, sign-extended
//   st_uid     `uid`, st_gid `gid`: the local ids of posix_attrs.owner and
//              posix_attrs.group, which the caller maps from the names
//   st_rdev    posix_attrs.rdev
//   st_size    PresentedFileSize(stat)
//   st_blksize posix_attrs.block_size, sign-extended
//   st_blocks  BlocksForBytes(posix_attrs.allocated_bytes) when that is
//              present, else BlocksForBytes(st_size)
//   st_atim, st_mtim, st_ctim  the *_s seconds of posix_attrs, 0 nanoseconds
//   st_dev     0; nothing of the attributes names a device
// Every value is taken as the service sent it: out-of-range values convert
// with the usual two's-complement wrap and never fail.
struct stat ToPosixStat(const pbrpc::Stat& stat, uid_t uid, gid_t gid);

}  // namespace velmora::schemas
