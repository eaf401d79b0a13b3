#pragma once

// The start-up steps of the mount program around its option set: the fixed
// arguments it hands to FUSE, the check of the mount point, and whether
// "/etc/fuse.conf" lets the mount admit other users.  Each runs on the
// starting thread, before the mount.

#include <string>
#include <vector>

namespace velmora {

class FuseOptions;

inline constexpr char kFuseConfPath[] = "/etc/fuse.conf";

// "-onoatime", "-oattr_timeout=0" for the high-level interface, the
// file-system name ("-ofsname=velmora@" and the volume URL with "|" for
// each ",", or the URL alone with `no_fsname_prefix_`) and
// "-osubtype=velmora".
std::vector<std::string> BuildFuseArguments(const FuseOptions& options);

// Resolves the mount point (symbolic links, relative parts) and stores the
// absolute path in `mountpoint` and `canonical_mountpoint`.  Returns 0, or
// the errno of the failure (logged); ENOTCONN means a mount left behind by a
// client that ended, which the caller may unmount and check again.
int CheckMountPoint(FuseOptions* options);

// Whether a line of the FUSE configuration at `path` holds
// "user_allow_other" before any "#".  False, with a warning, when the file
// cannot be read or no line allows it.
bool CheckFuseConfAllowOther(const std::string& path = kFuseConfPath);

}  // namespace velmora
