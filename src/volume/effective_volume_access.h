#pragma once

// EffectiveVolumeAccess: which volume's metadata operations one request
// concerns, in which tenant, snapshot and file.  The inode adapter fills it
// from an inode number (ClientImplementation::ResolveGlobalInode), the path
// adapter from a path.

#include <cstdint>
#include <memory>
#include <string>

#include "base/types.h"

namespace velmora {

class InodeOperations;

struct EffectiveVolumeAccess {
  // Empty for the synthetic root of a multi-volume mount without its own
  // operations, and for a volume that is not open (and was not opened).
  std::shared_ptr<InodeOperations> inode_operations;
  // The tenant the volume was resolved in: the client's tenant domain in
  // tenant-domain mode, else what the caller gave (usually empty).
  std::string tenant;
  // The file or directory inside the volume; 0 when none.
  file_id_t file_or_directory_id{0};
  // 0 for the live volume, else the snapshot.
  int64_t snapshot_version = 0;
};

}  // namespace velmora
