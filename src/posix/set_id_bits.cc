#include "posix/set_id_bits.h"

#include <sys/stat.h>

#include "base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/effective_volume_access.h"
#include "volume/inode_operations.h"

namespace velmora {

bool OnlyDropsSetIdBits(uint32_t current, uint32_t requested) {
  constexpr uint32_t kSetId = S_ISUID | S_ISGID;
  current &= 07777;
  requested &= 07777;
  return requested != current && (requested & ~current) == 0 && ((requested ^ current) & ~kSetId) == 0;
}

bool ClearSetIdBitsInstead(InodeOperations* operations, const EffectiveVolumeAccess& access,
                           uint32_t requested_mode, pbrpc::Stat* stat, int32_t* timeout) {
  try {
    // Fresh enough: the kernel read the attributes just before it asked.
    pbrpc::Stat current;
    int32_t attr_timeout = 0;
    int32_t entry_timeout = 0;
    operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &current, &attr_timeout,
                        &entry_timeout, nullptr);
    if (!current.posix_attrs().has_mode() ||
        !OnlyDropsSetIdBits(static_cast<uint32_t>(current.posix_attrs().mode()), requested_mode)) {
      return false;
    }
    stat->Clear();
    operations->SetAttr(access.snapshot_version, access.file_or_directory_id, stat, 0,
                        /*clear_special_capabilities=*/true, timeout);
    return true;
  } catch (const PosixErrorException&) {
    // Not granted either (no write permission, an immutable file): the
    // chmod's refusal is the answer.
    return false;
  }
}

}  // namespace velmora
