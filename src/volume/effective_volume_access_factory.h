#pragma once

// EffectiveVolumeAccessFactory: the path adapter's way from a path to the
// volume operations, file id and snapshot it names (EffectiveVolumeAccess),
// and the path splitting both adapters use.
//
// A path is absolute.  In a single-volume mount it lies inside the mounted
// volume; the first resolution (the adapter's start-up access of "/")
// remembers that volume.  In a multi-volume mount its first component names
// the volume, which is opened only when the path goes below the volume's
// root (or the caller forces it); in a multi-tenant mount the walk starts
// at the multi-volume root instead, whose top level holds the tenants, and
// follows its references into the volumes.  Each further component is
// looked up in the current volume's operations; ".snapshots" records the
// volume's snapshot directory, and an entry below it moves the walk into
// that snapshot.  Lookup failures of a volume (ENOENT for a missing
// component) pass through unchanged.
//
// Thread safety: a factory is shared by all threads of its adapter.  The
// single-volume cache is written once, by the first resolution, under its
// mutex; everything else is synchronised by the client object and the
// operations it hands out.

#include <cstdint>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "volume/effective_volume_access.h"

namespace velmora {

class ClientImplementation;
class MultiVolumeAddressTranslator;
class OperationContext;

class EffectiveVolumeAccessFactory {
 public:
  struct VolumePath {
    std::string volume;
    std::string rest;
  };
  struct TenantVolumePath {
    std::string tenant;
    std::string volume;
    std::string rest;
  };
  struct DirectoryAndName {
    std::string directory;
    std::string name;
  };

  // `multi_volume`: the mount names no volume.  `multi_tenant`: the option
  // "multi-tenant" (tenants at the top level, which needs hierarchical
  // volume names).
  EffectiveVolumeAccessFactory(std::shared_ptr<ClientImplementation> client, bool multi_volume,
                               bool multi_tenant);
  EffectiveVolumeAccessFactory(const EffectiveVolumeAccessFactory&) = delete;
  EffectiveVolumeAccessFactory& operator=(const EffectiveVolumeAccessFactory&) = delete;

  // The access `path` names, for `context` (null: the calling thread's).
  // In tenant-domain mode the context is given the client's tenant domain.
  // "/" of a multi-volume mount: PosixErrorException EPERM "Operation on
  // multi-volume root not allowed" unless `allow_multi_volume_root`; an
  // access without operations without hierarchical volume names (the
  // adapter serves that root); else the multi-volume root at directory 1.
  // Any other path is walked (see above); with `force_volume_open` a path
  // that leads to no operations throws VelmoraException "Open" + path +
  // " has failed", and a single-volume mount whose volume the client cannot
  // give throws "Failed opening the volume: " + name.  A lookup that
  // answers no file id fails the walk with EIO.
  EffectiveVolumeAccess Create(OperationContext* context, const std::string& path,
                               bool allow_multi_volume_root, bool force_volume_open);
  EffectiveVolumeAccess CreateForPath(const std::string& path, bool allow_multi_volume_root,
                                      bool force_volume_open) {
    return Create(nullptr, path, allow_multi_volume_root, force_volume_open);
  }

  // "/" gives two empty texts; otherwise the text between the leading '/'
  // and the next '/' and what follows that '/': /vol/a/b gives vol and a/b,
  // /vol and /vol/ give vol and nothing.  `path` is "/" or longer than one
  // character (fatal otherwise).
  static VolumePath SplitVolumeNamePath(const std::string& path);
  // The first component as the tenant; when a rest follows, its first
  // component as the volume and the remainder as the rest.
  static TenantVolumePath SplitTenantVolumePath(const std::string& path);
  // "/" gives two empty texts; otherwise, ignoring one trailing '/', the
  // text before the last '/' and the name after it: /a/b and /a/b/ give /a
  // and b, /a gives nothing and a.  Fatal for an empty path and for one
  // without a '/'.
  static DirectoryAndName SplitPathFileName(const std::string& path);
  // True for "/", and with `top_level` for a path with no '/' after its
  // first character.
  static bool IsRootOrTopLevelPath(const std::string& path, bool top_level);

  bool multi_volume() const { return multi_volume_; }
  bool multi_tenant() const { return multi_tenant_; }

 private:
  // The access at which the walk of `path` starts and the part of the path
  // still to walk.
  EffectiveVolumeAccess InitialOpenVolume(const std::string& path, bool force_volume_open,
                                          std::string* rest);
  EffectiveVolumeAccess Lookup(const std::string& path, bool force_volume_open);
  bool ShouldOpenVolume(const std::string& rest, bool force_volume_open) const;

  const std::shared_ptr<ClientImplementation> client_;
  const bool multi_volume_;
  const bool multi_tenant_;
  MultiVolumeAddressTranslator* const translator_;

  // The one volume of a single-volume mount, once resolved.
  Mutex cache_mutex_;
  EffectiveVolumeAccess cached_ GUARDED_BY(cache_mutex_);
};

}  // namespace velmora
