// Library mode: each entry type brought up to date through the C
// file-access interface (the source is still read with POSIX calls), the
// data copy through AutoClosingTempFileLib, and the metadata step's calls.
// Entries this run creates (directories, links) are read again after their
// creation, so the metadata step compares with what is there.  The path
// calls act on a symbolic link itself, never on its target.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/scope_exit.h"
#include "base/text.h"
#include "libvelmora/libvelmora.h"
#include "parco/parco.h"
#include "parco/parco_entry.h"
#include "parco/temp_file_lib.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Any nonzero result counts as failure, not only -1. The library call is the argument, so errno is
// read straight after it, before other code can overwrite it.
int ErrnoOf(int result) { return result == 0 ? 0 : errno; }

}  // namespace

// Turns library results into the 0-or-errno form that the shared metadata step expects.
// CopyMetadataLib builds one on the stack for each call, so the borrowed Parco pointer outlives
// it.
class Parco::LibMetadataTarget : public Parco::MetadataTarget {
 public:
  explicit LibMetadataTarget(Parco* parco) : parco_(parco) {}
  int Stat(const std::string& path, struct stat* attributes) const override {
    return ErrnoOf(velmora_getattr(path.c_str(), attributes));
  }
  int Chown(const std::string& path, uid_t uid, gid_t gid) const override {
    return ErrnoOf(velmora_chown(path.c_str(), uid, gid));
  }
  int Chmod(const std::string& path, mode_t mode) const override {
    return ErrnoOf(velmora_chmod(path.c_str(), mode));
  }
  int SetTimes(const std::string& path, const struct timespec times[2]) const override {
    return ErrnoOf(velmora_utimens(path.c_str(), times));
  }
  ssize_t GetXattr(const std::string& path, const std::string& name, void* value,
                   size_t size) const override {
    // The raw result is passed on, because a positive value is the attribute's size; ErrnoOf would
    // take that size for a failure and return a stale errno.
    return velmora_getxattr(path.c_str(), name.c_str(), static_cast<char*>(value), size);
  }
  int SetXattr(const std::string& path, const std::string& name,
               const std::string& value) const override {
    // The length is given explicitly, so a value with zero bytes inside is handed over whole.
    return ErrnoOf(
        velmora_setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0));
  }
  int RemoveXattr(const std::string& path, const std::string& name) const override {
    return ErrnoOf(velmora_removexattr(path.c_str(), name.c_str()));
  }
  std::unordered_set<std::string> ListXattrs(const std::string& path,
                                             bool ignore_missing) const override {
    return parco_->ListXattrsLib(path, ignore_missing);
  }
  std::string SetXattrOperation(const std::string& name) const override {
    return "setxattr " + name;
  }
  const char* RemoveXattrOperation() const override { return "removexattr"; }
  const char* SetTimesOperation() const override { return "utimens"; }

 private:
  Parco* const parco_;
};

// Returns 0, or 2 when the adapter cannot be created; in that case the adapter is already
// destroyed here before the return.
int Parco::StartLibrary() {
  if (velmora_create_adapter(registry_) != 0) {
    // Saved first, since building and printing the message may change errno.
    const int error = errno;
    fputs(("Cannot create Velmora adapter: " + ErrnoToString(error) + "\n").c_str(), stderr);
    velmora_destroy_adapter();
    return 2;
  }
  return 0;
}

void Parco::StopLibrary() { velmora_destroy_adapter(); }

int Parco::AccessLib(const std::string& path, int mode) {
  return ErrnoOf(velmora_access(path.c_str(), mode));
}

int Parco::GetattrLib(const std::string& path, struct stat* attributes) {
  return ErrnoOf(velmora_getattr(path.c_str(), attributes));
}

// A null `dst_attributes` means there is no destination to read, as in a trial run. The source is
// then compared with the attributes a fresh entry would have, and `dst_present` tells the shared
// step so. `options` is taken by value, so that change does not reach the caller.
ChangeFlags Parco::CopyMetadataLib(const std::string& src, const std::string& dst,
                                   const struct stat& src_attributes,
                                   const struct stat* dst_attributes, MetadataOptions options) {
  const LibMetadataTarget target(this);
  if (dst_attributes == nullptr) {
    options.dst_present = false;
    return CopyMetadata(target, src, dst, src_attributes, AttributesAsCreated(src_attributes),
                        options);
  }
  return CopyMetadata(target, src, dst, src_attributes, *dst_attributes, options);
}

// Reads what this run just made at `dst`; false (reported as "lstat") when
// that fails, and the metadata step is then skipped.
bool Parco::ReadAgainLib(const std::string& dst, struct stat* attributes) {
  if (velmora_getattr(dst.c_str(), attributes) != 0) {
    ReportError(dst, "lstat", ErrnoToString(errno));
    return false;
  }
  return true;
}

// Returns false only when an entry in the way cannot be removed. Failures of mkdir or of the read
// after it are reported, yet still return true.
bool Parco::ProcessDirectoryLib(const Entry& e, ChangeFlags* flags) {
  struct stat d = e.dst_attributes;
  if (e.dst_exists && S_ISDIR(d.st_mode)) {
    *flags |= CopyMetadataLib(e.src, e.dst, e.src_attributes, &d, {.first_directory_pass = true});
    return true;
  }
  // Set before the trial check, so a trial run shows the same change as a real one.
  flags->Set(ChangeFlags::kDirectory);
  if (trial()) {
    *flags |= CopyMetadataLib(e.src, e.dst, e.src_attributes, nullptr,
                              {.first_directory_pass = true});
    return true;
  }
  // A destination that exists at this point is not a directory, so a plain unlink is enough and no
  // tree has to be emptied.
  if (e.dst_exists && velmora_unlink(e.dst.c_str()) != 0) {
    ReportError(e.dst, "unlink", ErrnoToString(errno));
    return false;
  }
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. Without
  // root the owner also needs full access to fill the directory: a source mode of 0555 becomes
  // 0755 here.
  mode_t mode = e.src_attributes.st_mode & 07777;
  if (!is_root_) {
    mode |= S_IRWXU;
  }
  if (velmora_mkdir(e.dst.c_str(), mode) != 0) {
    ReportError(e.dst, "mkdir", ErrnoToString(errno));
  }
  if (ReadAgainLib(e.dst, &d)) {
    *flags |= CopyMetadataLib(e.src, e.dst, e.src_attributes, &d, {.first_directory_pass = true});
  }
  return true;
}

// Reads both sides afresh instead of using an Entry, because writing children into a directory
// changes its times. The options are the defaults, without `first_directory_pass`, and the
// resulting change flags are dropped.
void Parco::ApplyDirectoryAttributesAgainLib(const std::string& src, const std::string& dst) {
  struct stat s {};
  if (lstat(src.c_str(), &s) != 0) {
    ReportError(src, "lstat", ErrnoToString(errno));
    return;
  }
  struct stat d {};
  if (velmora_getattr(dst.c_str(), &d) != 0) {
    // A trial run made no directories, so a missing destination is expected. ENOTDIR arises when a
    // parent is still a file there: with `a` a file at the destination and a directory in the
    // source, looking up `a/b` gives it.
    if (trial() && (errno == ENOENT || errno == ENOTDIR)) {
      CopyMetadataLib(src, dst, s, nullptr, {});
      return;
    }
    ReportError(dst, "lstat", ErrnoToString(errno));
    return;
  }
  CopyMetadataLib(src, dst, s, &d, {});
}

bool Parco::ProcessFurtherLinkLib(const Entry& e, const std::string& link_path,
                                  ChangeFlags* flags) {
  // The lambdas capture nothing, which is what lets them convert to the plain function pointers of
  // FurtherLinkCalls.
  static constexpr FurtherLinkCalls kCalls{
      .stat = [](const std::string& path,
                 struct stat* attributes) { return ErrnoOf(velmora_getattr(path.c_str(), attributes)); },
      .stat_operation = "getattr",
      .link = [](const std::string& from,
                 const std::string& to) { return ErrnoOf(velmora_link(from.c_str(), to.c_str())); },
      .rename = [](const std::string& from,
                   const std::string& to) { return ErrnoOf(velmora_rename(from.c_str(), to.c_str())); },
      .unlink = [](const std::string& path) { return ErrnoOf(velmora_unlink(path.c_str())); },
      .temp_suffix = AutoClosingTempFileLib::kTempFileSuffixLib,
  };
  return ProcessFurtherLink(e, link_path, kCalls, flags);
}

bool Parco::ProcessSymlinkLib(const Entry& e, ChangeFlags* flags) {
  const size_t size = static_cast<size_t>(e.src_attributes.st_size);
  struct stat d = e.dst_attributes;
  // The size of a symbolic link is the length of its target, so links of different lengths are
  // told apart without reading either one.
  if (e.dst_exists && S_ISLNK(d.st_mode) && static_cast<size_t>(d.st_size) == size) {
    std::string source_target;
    if (const int error = ReadLinkTarget(calls_, e.src.c_str(), size, &source_target);
        error != 0) {
      ReportError(e.src, "readlink", ErrnoToString(error));
      return false;
    }
    // The library's readlink terminates the target and returns 0, cutting a
    // target that does not fit: with room for one byte more than the
    // source's target a longer destination target shows as longer.
    const size_t room = source_target.size() + 2;
    // For a source target `abc` the room is 5: a destination `abcdef` comes back as `abcd`, length
    // 4, and so differs from 3.
    std::vector<char> destination_target(room, '\0');
    if (velmora_readlink(e.dst.c_str(), destination_target.data(), room) != 0) {
      // Clears whatever a failed read left behind; the empty text does not match a non-empty
      // source target, so the link is made anew.
      destination_target.assign(room, '\0');
    }
    // The lengths are compared first, so a mere prefix is not accepted and memcmp stays within
    // both buffers.
    if (strnlen(destination_target.data(), room) == source_target.size() &&
        std::memcmp(source_target.data(), destination_target.data(), source_target.size()) == 0) {
      *flags |= CopyMetadataLib(e.src, e.dst, e.src_attributes, &d, {});
      return true;
    }
  }
  flags->Set(ChangeFlags::kSymlink);
  if (trial()) {
    *flags |= CopyMetadataLib(e.src, e.dst, e.src_attributes, nullptr, {});
    return true;
  }
  if (e.dst_exists && velmora_unlink(e.dst.c_str()) != 0) {
    ReportError(e.dst, "unlink", ErrnoToString(errno));
    return false;
  }
  // As in local mode: a longer target than lstat said is read whole.
  std::string target;
  if (!ReadSourceLinkTarget(e.src, size, &target)) return false;
  if (velmora_symlink(target.c_str(), e.dst.c_str()) != 0) {
    ReportError(e.dst, "symlink", ErrnoToString(errno));
  }
  if (ReadAgainLib(e.dst, &d)) {
    *flags |= CopyMetadataLib(e.src, e.dst, e.src_attributes, &d, {});
  }
  return true;
}

bool Parco::ProcessRegularFileLib(const Entry& e, ChangeFlags* flags) {
  // Only whole seconds are compared, so 0.1 acts as zero. Source 1001 against destination 1000
  // gives 1 and copies; 1000 against 1005 gives -5, so a newer destination of equal size is kept.
  const bool up_to_date =
      e.dst_exists && S_ISREG(e.dst_attributes.st_mode) &&
      e.dst_attributes.st_size == e.src_attributes.st_size &&
      static_cast<double>(e.src_attributes.st_mtim.tv_sec) -
              static_cast<double>(e.dst_attributes.st_mtim.tv_sec) <=
          0.1;
  MetadataOptions options;
  if (!up_to_date) {
    // Only an entry of another kind is removed beforehand; an existing regular file is left to the
    // temporary file's handling in CopyWithLib.
    if (e.dst_exists && !S_ISREG(e.dst_attributes.st_mode) && !trial() &&
        velmora_unlink(e.dst.c_str()) != 0) {
      ReportError(e.dst, "unlink", ErrnoToString(errno));
      return false;
    }
    if (trial()) {
      flags->Set(ChangeFlags::kFileData);
      files_copied_.fetch_add(1, std::memory_order_relaxed);
      *flags |= CopyMetadataLib(e.src, e.dst, e.src_attributes, nullptr, {});
      files_processed_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    // The attributes of a copy that did not reach its place are never given
    // to what is there.
    if (!CopyWithLib(e.src, e.src_attributes, e.dst, &options.owner_refused)) {
      // A failed copy still counts as processed, but sets no flag and is not counted as copied.
      files_processed_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    // Only a copy that reached its place counts, and shows, as copied.
    flags->Set(ChangeFlags::kFileData);
    files_copied_.fetch_add(1, std::memory_order_relaxed);
  }
  // After a copy the attributes in the Entry are out of date, so the destination is read anew.
  // `options` carries over whether the copy was refused the owner.
  struct stat d {};
  if (velmora_getattr(e.dst.c_str(), &d) != 0) {
    ReportError(e.dst, "lstat", ErrnoToString(errno));
  } else {
    *flags |= CopyMetadataLib(e.src, e.dst, e.src_attributes, &d, options);
  }
  files_processed_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Returns true only when Finish succeeds. The source is opened first, so an unreadable source
// creates no temporary file. `owner_refused` is written once the temporary file object exists,
// even if its handle is null.
bool Parco::CopyWithLib(const std::string& src, const struct stat& src_attributes,
                        const std::string& dst, bool* owner_refused) {
  const int source = OpenSource(src);
  if (source < 0) {
    return false;
  }
  // Runs on every return below, after `temp` is destroyed, as that is declared later. A failing
  // close is reported but does not change the result.
  ScopedCleanup close_source([&] {
    if (close(source) != 0) {
      ReportError(src, "close", ErrnoToString(errno));
    }
  });
  AutoClosingTempFileLib temp(report_error_, dst, src_attributes);
  *owner_refused = temp.owner_refused();
  if (temp.handle() == nullptr) {
    return false;
  }
  // The callback receives count then offset, while velmora_write takes offset then count; both are
  // integers, so a swap could compile unnoticed.
  velmora_fh* const handle = temp.handle();
  if (CopyByReading(source, src, dst, src_attributes,
                    [handle](const char* bytes, size_t count, off_t offset) {
                      return velmora_write(handle, bytes, offset, count, false);
                    })) {
    // Must come before Finish, which is called whether or not the data was copied in full.
    temp.set_success();
  }
  return temp.Finish();
}

std::unordered_set<std::string> Parco::ListXattrsLib(const std::string& path,
                                                     bool ignore_missing) {
  return ListXattrsWith(path, ignore_missing, velmora_listxattr);
}

}  // namespace velmora
