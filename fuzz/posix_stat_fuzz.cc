// File attributes from the metadata service as a POSIX stat structure:
// any values convert without failing, and the presented size and block
// count match a computation done here in 128-bit arithmetic.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "fuzz/fuzz_target.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "schemas/posix_stat.h"

namespace {

int64_t ExpectedBlocks(int64_t bytes) {
  // Truncating division of the rounded-up value, without overflow.
  return static_cast<int64_t>((static_cast<__int128>(bytes) + 511) / 512);
}

}  // namespace

VELMORA_FUZZ_TARGET(posix_stat) {
  velmora::pbrpc::Stat attributes;
  if (!attributes.ParseFromArray(data, static_cast<int>(size))) {
    return 0;
  }
  const auto& posix = attributes.posix_attrs();
  const auto& system = attributes.system_attrs();
  const int64_t presented = std::max(
      system.read_through_limit(),
      system.remote_file_stub_size() > 0 ? system.remote_file_stub_size() : posix.size());
  VELMORA_FUZZ_CHECK(posix_stat, velmora::schemas::PresentedFileSize(attributes) == presented,
                     "presented size");
  const struct stat converted = velmora::schemas::ToPosixStat(attributes, 1000, 1001);
  VELMORA_FUZZ_CHECK(posix_stat, converted.st_size == presented, "st_size");
  VELMORA_FUZZ_CHECK(posix_stat, converted.st_mode == static_cast<mode_t>(posix.mode()),
                     "st_mode");
  VELMORA_FUZZ_CHECK(posix_stat, converted.st_uid == 1000 && converted.st_gid == 1001, "ids");
  const int64_t blocks_of = posix.has_allocated_bytes() ? posix.allocated_bytes() : presented;
  VELMORA_FUZZ_CHECK(posix_stat, converted.st_blocks == ExpectedBlocks(blocks_of), "st_blocks");
  VELMORA_FUZZ_CHECK(posix_stat,
                     converted.st_mtim.tv_sec == posix.mtime_s() &&
                         converted.st_mtim.tv_nsec == 0,
                     "st_mtim");
  return 0;
}
