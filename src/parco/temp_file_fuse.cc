#include "parco/temp_file_fuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/text.h"
#include "util/logging.h"

namespace velmora {
namespace {

int OpenExclusive(const std::string& path, mode_t mode) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

AutoClosingTempFileFuse::AutoClosingTempFileFuse(Parco::ErrorCallback report_error,
                                                 std::string destination,
                                                 const struct stat& source_attributes)
    : report_error_(std::move(report_error)),
      destination_(std::move(destination)),
      temp_path_(destination_ + kTempFileSuffixFuse),
      source_attributes_(source_attributes) {
  CHECK(!destination_.empty());
  // Set-ID bits wait for the mode step, which sets them only once owner and
  // group are the source's: a root run must never leave a set-ID file of
  // root holding another user's bytes.
  const mode_t mode =
      source_attributes_.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  fd_ = OpenExclusive(temp_path_, mode);
  if (fd_ < 0 && errno == EEXIST && unlink(temp_path_.c_str()) == 0) {
    fd_ = OpenExclusive(temp_path_, mode);
  }
  if (fd_ < 0) {
    report_error_(temp_path_, "creat", ErrnoToString(errno));
  }
}

AutoClosingTempFileFuse::~AutoClosingTempFileFuse() { Finish(); }

bool AutoClosingTempFileFuse::Finish() {
  if (finished_) {
    return placed_;
  }
  finished_ = true;
  if (fd_ < 0) {
    return false;
  }
  if (close(fd_) != 0) {
    report_error_(temp_path_, "close", ErrnoToString(errno));
    // The data may not all have reached the file: never move it into place.
    success_ = false;
  }
  fd_ = -1;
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
