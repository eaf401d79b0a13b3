// The metadata step of both modes: owner (as root), mode, extended
// attributes (with xattrs) and modification time of one destination entry,
// compared with the source's and set where they differ.

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <unordered_set>

#include "base/text.h"
#include "parco/parco.h"
#include "parco/parco_entry.h"

namespace velmora {
namespace {

// A file system may answer its ACLs by name and leave their names out of
// its listings: a mount of this one never lists "system." names.  Both
// ACL names are asked for here, so that extended attributes are copied
// and compared with the ACLs whatever the listing showed.  `present`
// answers whether the entry has an attribute of that name.
template <typename Present>
void AddUnlistedAclNames(mode_t mode, std::unordered_set<std::string>* names,
                         const Present& present) {
  struct AclName {
    const char* name;
    bool directories_only;
  };
  static constexpr AclName kAclNames[] = {{"system.posix_acl_access", false},
                                          {"system.posix_acl_default", true}};
  if (S_ISLNK(mode)) return;
  for (const AclName& acl : kAclNames) {
    if (acl.directories_only && !S_ISDIR(mode)) continue;
    if (!names->contains(acl.name) && present(acl.name)) names->emplace(acl.name);
  }
}

}  // namespace

ChangeFlags Parco::CopyMetadata(const MetadataTarget& target, const std::string& src,
                                const std::string& dst, const struct stat& s, struct stat d,
                                MetadataOptions options) {
  ChangeFlags flags;
  bool owner_matches = d.st_uid == s.st_uid && d.st_gid == s.st_gid;
  if (is_root_ && !owner_matches) {
    flags.Set(ChangeFlags::kOwner);
    if (trial()) {
      owner_matches = true;
    } else if (options.owner_refused) {
      // Refused already when the file was created, and reported then.
    } else if (const int error = target.Chown(dst, s.st_uid, s.st_gid); error != 0) {
      ReportError(dst, "chown", ErrnoToString(error));
    } else {
      owner_matches = true;
      // A change of owner clears the set-ID bits of a file: compare with the
      // mode that is there now.
      if (target.Stat(dst, &d) != 0) {
        d.st_uid = s.st_uid;
        d.st_gid = s.st_gid;
      }
    }
  }

  if (!S_ISLNK(s.st_mode)) {
    // Set-ID bits only on an entry that already belongs to the source's
    // owner and group: never on another user's bytes under our name.
    mode_t wanted = s.st_mode & 07777;
    if (!owner_matches) {
      wanted &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (options.first_directory_pass && !is_root_ && S_ISDIR(s.st_mode)) {
      wanted |= S_IRWXU;
    }
    if (((s.st_mode & S_IFMT) | wanted) != d.st_mode) {
      flags.Set(ChangeFlags::kMode);
      if (!trial()) {
        if (const int error = target.Chmod(dst, wanted); error != 0) {
          ReportError(dst, "chmod", ErrnoToString(error));
        }
      }
    }
  }

  if (xattrs_) {
    std::unordered_set<std::string> remove;
    if (options.dst_present) {
      remove = target.ListXattrs(dst, true);
      AddUnlistedAclNames(d.st_mode, &remove, [&](const char* name) {
        return target.GetXattr(dst, name, nullptr, 0) >= 0;
      });
    }
    std::unordered_set<std::string> names = ListXattrsFuse(src, false);
    AddUnlistedAclNames(s.st_mode, &names, [&](const char* name) {
      return calls_.lgetxattr(src.c_str(), name, nullptr, 0) >= 0;
    });
    for (const std::string& name : names) {
      const ssize_t size = calls_.lgetxattr(src.c_str(), name.c_str(), nullptr, 0);
      std::string value(size > 0 ? static_cast<size_t>(size) : 0, '\0');
      const ssize_t got =
          size < 0 ? -1 : calls_.lgetxattr(src.c_str(), name.c_str(), value.data(), value.size());
      if (got < 0) {
        ReportError(src, "getxattr", ErrnoToString(errno));
        // What the destination holds is all there is of this value now.
        remove.erase(name);
        continue;
      }
      value.resize(static_cast<size_t>(got));
      if (options.dst_present) {
        const ssize_t dst_size = target.GetXattr(dst, name, nullptr, 0);
        if (dst_size == got) {
          std::string dst_value(value.size(), '\0');
          if (target.GetXattr(dst, name, dst_value.data(), dst_value.size()) == got &&
              dst_value == value) {
            remove.erase(name);
            continue;
          }
        }
      }
      flags.Set(ChangeFlags::kXattrs);
      if (!trial()) {
        if (const int error = target.SetXattr(dst, name, value); error != 0) {
          ReportError(dst, target.SetXattrOperation(name), ErrnoToString(error));
        }
      }
      remove.erase(name);
    }
    if (!remove.empty()) {
      flags.Set(ChangeFlags::kXattrs);
      if (!trial()) {
        for (const std::string& name : remove) {
          if (const int error = target.RemoveXattr(dst, name); error != 0) {
            ReportError(dst, target.RemoveXattrOperation(), ErrnoToString(error));
          }
        }
      }
    }
  }

  if (s.st_mtim.tv_sec != d.st_mtim.tv_sec) {
    flags.Set(ChangeFlags::kTime);
    const struct timespec times[2] = {s.st_atim, s.st_mtim};
    if (!trial()) {
      if (const int error = target.SetTimes(dst, times); error != 0) {
        ReportError(dst, target.SetTimesOperation(), ErrnoToString(error));
      }
    }
  }
  return flags;
}

std::unordered_set<std::string> Parco::ListXattrsWith(const std::string& path,
                                                      bool ignore_missing,
                                                      const ListXattrCall& list) {
  std::unordered_set<std::string> names;
  const int error = ListXattrNames(path, list, &names);
  if (error != 0 && error != EOPNOTSUPP && !(ignore_missing && error == ENOENT)) {
    ReportError(path, "listxattr", ErrnoToString(error));
  }
  return names;
}

}  // namespace velmora
