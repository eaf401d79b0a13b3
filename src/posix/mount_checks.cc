/*
 * Prepares a mount from its option set: turns the options into FUSE arguments, replaces the mount
 * point with its resolved path, and scans a FUSE configuration for user_allow_other. The functions
 * share no state beyond the options passed in, and the two checks report failure through both the
 * log and the return value.
 */
#include "posix/mount_checks.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>

#include "base/text.h"
#include "posix/fuse_options.h"
#include "util/logging.h"

namespace velmora {

std::vector<std::string> BuildFuseArguments(const FuseOptions& options) {
  if (options.cache_mappings) {
    LOG(INFO) << "Caching mappings from uid/gid to user/group name "
              << "and group membership temporarily.";
  }
  std::vector<std::string> arguments = {"-onoatime"};
  if (options.highlevel_) {
    arguments.push_back("-oattr_timeout=0");
  }
  // FUSE splits its option list at commas: a URL of several registries
  // would otherwise end the name at its first comma.
  const std::string name = ReplaceAll(options.url, ",", "|");
  arguments.push_back((options.no_fsname_prefix_ ? "-ofsname=" : "-ofsname=velmora@") + name);
  arguments.push_back("-osubtype=velmora");
  return arguments;
}

int CheckMountPoint(FuseOptions* options) {
  char resolved[PATH_MAX];
  if (realpath(options->mountpoint.c_str(), resolved) == nullptr) {
    // Saved first, because the logging below may itself change errno.
    const int error = errno;
    LOG(ERROR) << "Cannot use mount point: " << ErrnoToString(error);
    return error;
  }
  // Assigned only after success, so a failed call leaves the options as they were and can be
  // repeated.
  options->mountpoint = resolved;
  options->canonical_mountpoint = resolved;
  return 0;
}

bool CheckFuseConfAllowOther(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) {
    LOG(WARNING) << "Could not check " << path << ": " << ErrnoToString(errno)
                 << ". The mount point may be inaccessible for other users";
    return false;
  }
  std::string line;
  while (std::getline(file, line)) {
    const size_t allow = line.find("user_allow_other");
    // Without a "#", find returns npos, the largest size_t, so a match at any position passes. In
    // "mount_max = 10 # user_allow_other" the match is at 17 and the "#" at 15, so the line is
    // refused.
    if (allow != std::string::npos && allow < line.find('#')) {
      return true;
    }
  }
  LOG(WARNING) << path
               << " does not contain option user_allow_other. Other users won't be able to "
                  "access the mount point.";
  return false;
}

}  // namespace velmora
