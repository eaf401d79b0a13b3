// Local mode: each entry type brought up to date with POSIX calls, the data
// copy through a temporary file, and the metadata step.  Every call on the
// destination leaves a final symbolic link alone (lchown, fchmodat and
// utimensat with AT_SYMLINK_NOFOLLOW, the l*xattr calls), so that a link
// planted at a destination name is never followed.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/scope_exit.h"
#include "base/text.h"
#include "parco/parco.h"
#include "parco/parco_entry.h"
#include "parco/temp_file_fuse.h"
#include "util/logging.h"

namespace velmora {
// The destination calls of the metadata step in local mode; none follows a
// final symbolic link.
class Parco::LocalMetadataTarget : public Parco::MetadataTarget {
 public:
  explicit LocalMetadataTarget(Parco* parco) : parco_(parco) {}
  int Stat(const std::string& path, struct stat* attributes) const override {
    return lstat(path.c_str(), attributes) == 0 ? 0 : errno;
  }
  int Chown(const std::string& path, uid_t uid, gid_t gid) const override {
    return parco_->calls_.lchown(path.c_str(), uid, gid) == 0 ? 0 : errno;
  }
  int Chmod(const std::string& path, mode_t mode) const override {
    return fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  int SetTimes(const std::string& path, const struct timespec times[2]) const override {
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  ssize_t GetXattr(const std::string& path, const std::string& name, void* value,
                   size_t size) const override {
    return parco_->calls_.lgetxattr(path.c_str(), name.c_str(), value, size);
  }
  int SetXattr(const std::string& path, const std::string& name,
               const std::string& value) const override {
    return lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
  }
  int RemoveXattr(const std::string& path, const std::string& name) const override {
    return lremovexattr(path.c_str(), name.c_str()) == 0 ? 0 : errno;
  }
  std::unordered_set<std::string> ListXattrs(const std::string& path,
                                             bool ignore_missing) const override {
    return parco_->ListXattrsFuse(path, ignore_missing);
  }
  std::string SetXattrOperation(const std::string&) const override { return "lsetxattr"; }
  const char* RemoveXattrOperation() const override { return "lremovexattr"; }
  const char* SetTimesOperation() const override { return "utimensat"; }

 private:
  Parco* const parco_;
};

bool Parco::ProcessDirectoryFuse(const Entry& e, ChangeFlags* flags) {
  bool as_created = false;
  if (!e.dst_exists || !S_ISDIR(e.dst_attributes.st_mode)) {
    if (e.dst_exists && !trial() && unlink(e.dst.c_str()) != 0) {
      ReportError(e.dst, "unlink2", ErrnoToString(errno));
      return false;
    }
    flags->Set(ChangeFlags::kDirectory);
    as_created = trial();
    // Without root rights the directory must stay writable for its entries
    // until its attributes are applied the second time.
    mode_t mode = e.src_attributes.st_mode & 07777;
    if (!is_root_) {
      mode |= S_IRWXU;
    }
    if (!trial() && mkdir(e.dst.c_str(), mode) != 0) {
      ReportError(e.dst, "mkdir", ErrnoToString(errno));
      return false;
    }
  }
  *flags |= CopyMetadataFuse(e.src, e.dst, as_created, /*first_directory_pass=*/true);
  return true;
}

bool Parco::ProcessFurtherLinkFuse(const Entry& e, const std::string& link_path,
                                   ChangeFlags* flags) {
  static constexpr FurtherLinkCalls kCalls{
      .stat = [](const std::string& path, struct stat* attributes) {
        return lstat(path.c_str(), attributes) == 0 ? 0 : errno;
      },
      .stat_operation = "lstat",
      .link = [](const std::string& from, const std::string& to) {
        return link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      .rename = [](const std::string& from, const std::string& to) {
        return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      .unlink = [](const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; },
      .temp_suffix = AutoClosingTempFileFuse::kTempFileSuffixFuse,
  };
  return ProcessFurtherLink(e, link_path, kCalls, flags);
}

bool Parco::ProcessSymlinkFuse(const Entry& e, ChangeFlags* flags) {
  const size_t size = static_cast<size_t>(e.src_attributes.st_size);
  if (e.dst_exists && S_ISLNK(e.dst_attributes.st_mode) &&
      static_cast<size_t>(e.dst_attributes.st_size) == size) {
    // Both targets are read whole: either link may have been replaced since
    // its lstat, and a cut target could compare equal to the other.
    std::string source_target;
    if (const int error = ReadLinkTarget(calls_, e.src.c_str(), size, &source_target);
        error != 0) {
      ReportError(e.src, "readlink", ErrnoToString(error));
      return false;
    }
    std::string destination_target;
    if (ReadLinkTarget(calls_, e.dst.c_str(), size, &destination_target) == 0 &&
        destination_target == source_target) {
      *flags |= CopyMetadataFuse(e.src, e.dst, false, false);
      return true;
    }
  }
  bool as_created = false;
  if (e.dst_exists) {
    if (trial()) {
      flags->Set(ChangeFlags::kSymlink);
      *flags |= CopyMetadataFuse(e.src, e.dst, /*dst_as_created=*/true, false);
      return true;
    }
    if (unlink(e.dst.c_str()) != 0) {
      ReportError(e.dst, "unlink3", ErrnoToString(errno));
      return false;
    }
  }
  flags->Set(ChangeFlags::kSymlink);
  if (trial()) {
    as_created = true;
  } else {
    // A target longer than lstat said is the link's newer target, read
    // whole; a shorter one is refused as before.
    std::string target;
    if (!ReadSourceLinkTarget(e.src, size, &target)) return false;
    if (symlink(target.c_str(), e.dst.c_str()) != 0) {
      ReportError(e.dst, "symlink", ErrnoToString(errno));
    }
  }
  *flags |= CopyMetadataFuse(e.src, e.dst, as_created, false);
  return true;
}

bool Parco::ProcessRegularFileFuse(const Entry& e, ChangeFlags* flags) {
  const bool up_to_date =
      e.dst_exists && S_ISREG(e.dst_attributes.st_mode) &&
      e.dst_attributes.st_size == e.src_attributes.st_size &&
      static_cast<double>(e.src_attributes.st_mtim.tv_sec) -
              static_cast<double>(e.dst_attributes.st_mtim.tv_sec) <=
          0.1;
  const LocalMetadataTarget target(this);
  if (up_to_date) {
    // Both attribute sets were read by the task: nothing more to read.
    *flags |= CopyMetadata(target, e.src, e.dst, e.src_attributes, e.dst_attributes, {});
  } else {
    if (trial()) {
      flags->Set(ChangeFlags::kFileData);
      files_copied_.fetch_add(1, std::memory_order_relaxed);
      *flags |= CopyMetadata(target, e.src, e.dst, e.src_attributes,
                             AttributesAsCreated(e.src_attributes), {.dst_present = false});
    } else {
      // The attributes of a copy that did not reach its place are never
      // given to what is there: an old file stamped with the source's time
      // would look up to date to the next run.
      struct stat copied {};
      if (CopyWithFuse(e.src, e.dst, e.src_attributes, !e.dst_exists, &copied)) {
        // Only a copy that reached its place counts, and shows, as copied.
        flags->Set(ChangeFlags::kFileData);
        files_copied_.fetch_add(1, std::memory_order_relaxed);
        *flags |= CopyMetadata(target, e.src, e.dst, e.src_attributes, copied, {});
      }
    }
  }
  files_processed_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool Parco::CopyWithFuse(const std::string& src, const std::string& dst,
                         const struct stat& src_attributes, bool destination_missing,
                         struct stat* copied) {
  const int source = OpenSource(src);
  if (source < 0) {
    return false;
  }
  ScopedCleanup close_source([&] {
    if (close(source) != 0) {
      ReportError(src, "close", ErrnoToString(errno));
    }
  });
  AutoClosingTempFileFuse temp(report_error_, dst, src_attributes, destination_missing);
  if (temp.fd() < 0) {
    return false;
  }
  // The data stays in the kernel where it can: no buffer of ours is
  // faulted in, and no page of it crosses into user space.
  bool at_end = CopyInKernel(source, temp.fd(), src_attributes);
  if (!at_end) {
    const int destination = temp.fd();
    at_end = CopyByReading(source, src, dst, src_attributes,
                           [destination](const char* bytes, size_t count, off_t) {
                             return write(destination, bytes, count);
                           });
  }
  if (at_end) {
    // What the destination is once renamed: the same inode.
    if (fstat(temp.fd(), copied) == 0) {
      temp.set_success();
    } else {
      ReportError(temp.reported_path(), "fstat", ErrnoToString(errno));
    }
  }
  return temp.Finish();
}

bool Parco::CopyInKernel(int source, int destination, const struct stat& src_attributes) {
  // Asking for one byte more than the size lets a file that did not grow
  // end in one call and the next.
  const size_t length = std::min(
      static_cast<size_t>(std::max<off_t>(src_attributes.st_size, 0)) + 1, kKernelCopyMaxBytes);
  uint64_t moved = 0;
  for (;;) {
    const ssize_t got =
        calls_.copy_file_range(source, nullptr, destination, nullptr, length, 0);
    if (got > 0) {
      moved += static_cast<uint64_t>(got);
      bytes_copied_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    } else if (got == 0) {
      // Files whose size is not known until read (those of /proc, say)
      // give nothing here from the start: the reads tell.
      return moved != 0;
    } else if (errno != EINTR) {
      // Not possible between these two files (another file system, a kind
      // of file it does not take), or a failure on either side: the reads
      // and writes take over and meet such a failure on their own side,
      // where it is reported as a read or a write error.
      return false;
    }
  }
}

ChangeFlags Parco::CopyMetadataFuse(const std::string& src, const std::string& dst,
                                    bool dst_as_created, bool first_directory_pass) {
  struct stat s {};
  if (lstat(src.c_str(), &s) != 0) {
    ReportError(src, "lstat", ErrnoToString(errno));
    return ChangeFlags();
  }
  struct stat d {};
  bool dst_present = !dst_as_created;
  if (dst_as_created) {
    d = AttributesAsCreated(s);
  } else if (lstat(dst.c_str(), &d) != 0) {
    if (trial() && (errno == ENOENT || errno == ENOTDIR)) {
      d = AttributesAsCreated(s);
      dst_present = false;
    } else {
      ReportError(dst, "lstat", ErrnoToString(errno));
      return ChangeFlags();
    }
  }
  const LocalMetadataTarget target(this);
  return CopyMetadata(target, src, dst, s, d,
                      {.dst_present = dst_present, .first_directory_pass = first_directory_pass});
}

std::unordered_set<std::string> Parco::ListXattrsFuse(const std::string& path,
                                                      bool ignore_missing) {
  return ListXattrsWith(path, ignore_missing, llistxattr);
}

}  // namespace velmora
