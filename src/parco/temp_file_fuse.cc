#include "parco/temp_file_fuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/text.h"
#include "parco/temp_name.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Creates a fresh file beside `destination` and sets `path` to its name;
// the descriptor, or -1 with errno set.
int OpenExclusive(const std::string& destination, mode_t mode, std::string* path) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    *path = UniqueTempPath(destination, AutoClosingTempFileFuse::kTempFileSuffixFuse);
    const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

AutoClosingTempFileFuse::AutoClosingTempFileFuse(Parco::ErrorCallback report_error,
                                                 std::string destination,
                                                 const struct stat& source_attributes,
                                                 bool destination_missing)
    : report_error_(std::move(report_error)),
      destination_(std::move(destination)),
      source_attributes_(source_attributes) {
  CHECK(!destination_.empty());
  // Set-ID bits wait for the mode step, which sets them only once owner and
  // group are the source's: a root run must never leave a set-ID file of
  // root holding another user's bytes.
  const mode_t mode =
      source_attributes_.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (destination_missing) {
    const std::string directory = std::filesystem::path(destination_).parent_path().string();
    fd_ = open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      unnamed_ = true;
      return;
    }
    // Any refusal (a file system without such files, among others) is met
    // again, and reported, by the named way.
  }
  fd_ = OpenExclusive(destination_, mode, &temp_path_);
  if (fd_ < 0) {
    report_error_(temp_path_, "creat", ErrnoToString(errno));
  }
}

AutoClosingTempFileFuse::~AutoClosingTempFileFuse() { Finish(); }

bool AutoClosingTempFileFuse::LinkUnnamedAt(const std::string& path) {
  if (linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
    return true;
  }
  if (errno != ENOENT) {
    return false;
  }
  // Without CAP_DAC_READ_SEARCH the empty path is refused with ENOENT; the
  // descriptor's name below /proc serves every user.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool AutoClosingTempFileFuse::LinkUnnamed() {
  if (LinkUnnamedAt(destination_)) {
    unnamed_ = false;
    named_ = false;
    return true;
  }
  if (errno != EEXIST) {
    return false;
  }
  // The destination appeared meanwhile: it is replaced by a rename, as from
  // a file made under a temporary name.  linkat never follows or replaces
  // what is at a name: one that exists is someone else's.
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::string path = UniqueTempPath(destination_, kTempFileSuffixFuse);
    if (LinkUnnamedAt(path)) {
      temp_path_ = path;
      unnamed_ = false;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool AutoClosingTempFileFuse::Finish() {
  if (finished_) {
    return placed_;
  }
  finished_ = true;
  if (fd_ < 0) {
    return false;
  }
  if (unnamed_ && success_ && !LinkUnnamed()) {
    report_error_(destination_, "rename", ErrnoToString(errno));
    success_ = false;
  }
  if (close(fd_) != 0) {
    report_error_(reported_path(), "close", ErrnoToString(errno));
    // The data may not all have reached the file: never move it into place.
    success_ = false;
  }
  fd_ = -1;
  if (unnamed_) {
    // Never linked: gone with its descriptor.
    return false;
  }
  if (!named_) {
    if (success_) {
      placed_ = true;
      return true;
    }
    // Linked in, but its close failed: the destination is missing again,
    // as it was.
    if (unlink(destination_.c_str()) != 0) {
      report_error_(destination_, "unlink", ErrnoToString(errno));
    }
    return false;
  }
  if (success_) {
    if (rename(temp_path_.c_str(), destination_.c_str()) == 0) {
      placed_ = true;
      return true;
    }
    report_error_(destination_, "rename", ErrnoToString(errno));
  }
  if (unlink(temp_path_.c_str()) != 0) {
    report_error_(temp_path_, "unlink", ErrnoToString(errno));
  }
  return false;
}

}  // namespace velmora
