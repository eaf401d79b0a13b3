#include "posix/stat_conversion.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "rpc/message_printer.h"
#include "schemas/posix_stat.h"
#include "util/logging.h"
#include "volume/credentials_cache.h"

namespace velmora {

namespace {

[[noreturn]] void ThrowIncompleteStat(const char* missing, const pbrpc::Stat& stat) {
  const std::string text = std::string("Attributes without ") + missing + ": " +
                           rpc::MessageTextOneLine(stat);
  LOG(ERROR) << text;
  throw PosixErrorException(text, EIO);
}

}  // namespace

void ConvertVelmoraStatToUnix(CredentialsCache* cache, const pbrpc::Stat& stat, struct stat* out) {
  if (!stat.has_posix_attrs()) ThrowIncompleteStat("posix_attrs", stat);
  if (!stat.has_file_id()) ThrowIncompleteStat("file_id", stat);
  const pbrpc::PosixAttributes& posix = stat.posix_attrs();
  const uid_t uid = cache != nullptr ? cache->LookupUID(posix.owner()) : out->st_uid;
  const gid_t gid = cache != nullptr ? cache->LookupGID(posix.group()) : out->st_gid;
  // The shared conversion zeroes what it does not know; the caller's fields
  // (st_dev, and whatever the platform's struct adds) are kept.
  const struct stat converted = schemas::ToPosixStat(stat, uid, gid);
  out->st_ino = converted.st_ino;
  out->st_nlink = converted.st_nlink;
  out->st_mode = converted.st_mode;
  out->st_uid = converted.st_uid;
  out->st_gid = converted.st_gid;
  out->st_rdev = converted.st_rdev;
  out->st_size = converted.st_size;
  out->st_blksize = converted.st_blksize;
  out->st_blocks = converted.st_blocks;
  out->st_atim = converted.st_atim;
  out->st_mtim = converted.st_mtim;
  out->st_ctim = converted.st_ctim;
}

void ConvertStatRecordToStatvfs(const dir::StatVolumeResponse_StatRecord& record,
                                struct statvfs* out) {
  constexpr int64_t kFiles = std::numeric_limits<int64_t>::max();
  // The registry's counts (or a sum made of them): a negative one shows as
  // none rather than as a size wrapped to nearly 2^64.
  const auto count = [](int64_t value) { return static_cast<fsblkcnt_t>(value < 0 ? 0 : value); };
  out->f_bsize = static_cast<uint32_t>(record.bsize());
  out->f_frsize = static_cast<uint32_t>(record.bsize());
  out->f_blocks = count(record.blocks());
  out->f_bfree = count(record.bavail());
  out->f_bavail = count(record.bavail());
  out->f_files = static_cast<fsfilcnt_t>(kFiles);
  // A negative or oversized count from the registry is clamped rather
  // than wrapped.
  const int64_t used = record.has_inodes() ? record.inodes() : 0;
  out->f_ffree = static_cast<fsfilcnt_t>(used <= 0 ? kFiles : (used >= kFiles ? 0 : kFiles - used));
  out->f_namemax = static_cast<unsigned long>(record.namemax() < 0 ? 0 : record.namemax());
}

}  // namespace velmora
