#pragma once

// EffectiveVolumeAccess: which volume's operations one request concerns, and
// which file or directory of it in which snapshot.  The path adapter gets it
// from EffectiveVolumeAccessFactory (by path), the inode adapter from the
// client object's ResolveGlobalInode (by inode number).  A plain value;
// copying it shares the operations.

#include <cstdint>
#include <memory>
#include <string>

#include "base/types.h"

namespace velmora {

class InodeOperations;

struct EffectiveVolumeAccess {
  // The responsible volume's operations, or the multi-volume root's.  Empty
  // for the synthetic root of a multi-volume mount without hierarchical
  // volumes (the adapters serve it themselves), and for a path whose volume
  // was not opened.
  std::shared_ptr<InodeOperations> inode_operations;
  // The tenant the client object resolved the volume in: its tenant domain
  // in tenant-domain mode, else empty.
  std::string tenant;
  // The file or directory inside the volume; 0 when none.
  file_id_t file_or_directory_id{0};
  // 0 for the live volume, else the snapshot the path lies in.
  uint64_t snapshot_version = 0;
};

}  // namespace velmora
