/*
 * Stages a copy under a temporary name and moves it onto the destination with one rename. The
 * constructor opens the handle and passes on the source's owner; the caller then writes through
 * the handle and must call set_success before Finish, because the flag starts out false and an
 * unmarked file is unlinked. Failures reach the caller through the error callback.
 */
#include "parco/temp_file_lib.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/text.h"
#include "parco/temp_name.h"
#include "util/logging.h"

namespace velmora {

AutoClosingTempFileLib::AutoClosingTempFileLib(Parco::ErrorCallback report_error,
                                               std::string destination,
                                               const struct stat& source_attributes)
    : report_error_(std::move(report_error)),
      destination_(std::move(destination)),
      source_attributes_(source_attributes) {
  CHECK(!destination_.empty());
  // Set-ID bits wait for the mode step, which sets them only once owner and
  // group are the source's.
  const mode_t mode =
      source_attributes_.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  // A negative size would wrap to a huge size_t, so it counts as 0.
  const size_t estimate = static_cast<size_t>(std::max<off_t>(source_attributes_.st_size, 0));
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp_path_ = UniqueTempPath(destination_, kTempFileSuffixLib);
    handle_ = velmora_open_with_filesize_estimate(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL,
                                                  mode, estimate);
    // Only EEXIST earns another name; after the last attempt errno still holds it for the report
    // below.
    if (handle_ != nullptr || errno != EEXIST) break;
  }
  if (handle_ == nullptr) {
    report_error_(temp_path_, "creat", ErrnoToString(errno));
    return;
  }
  // A refusal leaves the handle open, so the copy can go on and the caller can ask owner_refused.
  if (velmora_chown(temp_path_.c_str(), source_attributes_.st_uid, source_attributes_.st_gid) !=
      0) {
    owner_refused_ = true;
    report_error_(temp_path_, "chown", ErrnoToString(errno));
  }
}

AutoClosingTempFileLib::~AutoClosingTempFileLib() { Finish(); }

bool AutoClosingTempFileLib::Finish() {
  if (finished_) {
    return placed_;
  }
  // Set before any work, so the destructor after an explicit Finish neither closes nor unlinks
  // again.
  finished_ = true;
  if (handle_ == nullptr) {
    return false;
  }
  if (velmora_close(handle_) != 0) {
    report_error_(temp_path_, "close", ErrnoToString(errno));
    // Written data may not have reached the file: never move it into place.
    success_ = false;
  }
  handle_ = nullptr;
  // A failed rename falls through to the unlink below.
  if (success_) {
    if (velmora_rename(temp_path_.c_str(), destination_.c_str()) == 0) {
      placed_ = true;
      return true;
    }
    report_error_(destination_, "rename", ErrnoToString(errno));
  }
  if (velmora_unlink(temp_path_.c_str()) != 0) {
    report_error_(temp_path_, "unlink", ErrnoToString(errno));
  }
  return false;
}

}  // namespace velmora
