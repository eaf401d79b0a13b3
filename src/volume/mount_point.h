#pragma once

// MountPoint: what the client object needs of the kernel mount it serves.
// The adapter creates one (the FUSE mount client's mount point) and hands it
// to the client object, which owns it from then on: Start mounts, Shutdown
// unmounts, the client object's destructor deletes it.
//
// Thread safety: Mount and Unmount are called by the adapter's thread, once
// each, in that order (Unmount may come without a successful Mount, after a
// Start that failed).

namespace velmora {

class MountPoint {
 public:
  virtual ~MountPoint() = default;
  // Throws when the mount cannot be established.
  virtual void Mount() = 0;
  // Never throws.
  virtual void Unmount() = 0;
};

}  // namespace velmora
