#pragma once

// The attributes both adapters hand to the kernel: a file's pbrpc::Stat as
// the metadata service reports it, written into a struct stat.
//
//   ConvertVelmoraStatToUnix(cache, stat, &out);
//
// Fills st_ino (the file id; callers replace it with the number they hand
// out), st_nlink, st_mode, st_rdev, st_size (the presented size: a stub's
// remote size, never below the read-through limit), st_blksize, st_blocks
// (from the allocated bytes when the service reports them, else from the
// size), and the three times with 0 nanoseconds.  st_uid and st_gid are the
// local ids that `cache` maps the owner and group names to; without a cache
// they keep what the caller stored.  Every other field, st_dev among them,
// is left as the caller set it.  Allocates nothing.
//
// A Stat without attributes or without a file id (a service's answer the
// volume layer let through, or our own synthetic one built wrongly) throws
// PosixErrorException EIO with the Stat's text: the operation fails, the
// mount does not.
//
// Thread safety: a pure function apart from the cache, which is
// thread-safe itself.

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace velmora {

class CredentialsCache;

namespace dir {
class StatVolumeResponse_StatRecord;
}  // namespace dir

namespace pbrpc {
class Stat;
}  // namespace pbrpc

void ConvertVelmoraStatToUnix(CredentialsCache* cache, const pbrpc::Stat& stat, struct stat* out);

// The statistics of a volume (or of a tenant's volumes) as both adapters
// answer statfs: block size and fragment size `bsize`, free and available
// blocks both `bavail`, 2^63 - 1 files of which all but the record's
// `inodes` are free (a negative or oversized count is clamped, never
// wrapped), `namemax`.  f_favail, f_fsid and f_flag keep the caller's
// values.
void ConvertStatRecordToStatvfs(const dir::StatVolumeResponse_StatRecord& record,
                                struct statvfs* out);

}  // namespace velmora
