#pragma once

// The temporary file a local copy writes into, named after the destination
// and ending in ".parco_tmp" (UniqueTempPath: unique to this run and call),
// created on construction without set-user-ID and set-group-ID bits, never
// through a symbolic link and never over anything (O_EXCL | O_NOFOLLOW: a
// name that exists, a leftover of a crashed run or one planted in a
// directory others can write, is left alone and the next name taken).
// Finish (or the destructor) closes it and then either renames it
// onto the destination, when set_success was called, or removes it, so the
// destination is replaced by a complete copy or not touched, and no
// temporary file stays behind unless its removal fails (which is reported).
//
// Where the destination was missing, the file is made without a name
// (O_TMPFILE) and linked in under the destination's name once complete: one
// change of the directory per file instead of two (the create and the
// rename), which the workers copying into one directory would otherwise
// wait on each other for.  A file system without such files, or a name that
// appeared meanwhile, takes the named way.
//
// Owned by the copy function that makes it; not thread-safe.

#include <sys/stat.h>

#include <string>

#include "parco/parco.h"

namespace velmora {

class AutoClosingTempFileFuse {
 public:
  static constexpr const char* kTempFileSuffixFuse = ".parco_tmp";

  AutoClosingTempFileFuse(Parco::ErrorCallback report_error, std::string destination,
                          const struct stat& source_attributes, bool destination_missing);
  ~AutoClosingTempFileFuse();
  AutoClosingTempFileFuse(const AutoClosingTempFileFuse&) = delete;
  AutoClosingTempFileFuse& operator=(const AutoClosingTempFileFuse&) = delete;

  // -1 when the file could not be created (reported as "creat").
  int fd() const { return fd_; }
  void set_success() { success_ = true; }
  // The name the file was created or linked in under; empty while it has
  // none.
  const std::string& temp_path() const { return temp_path_; }
  // The path error lines name for the file: its temporary name, or the
  // destination while it has none.
  const std::string& reported_path() const {
    return temp_path_.empty() ? destination_ : temp_path_;
  }

  // Closes the file and renames or removes it; true when the destination
  // now is the complete copy.  Later calls return the same.
  bool Finish();

 private:
  // Gives the file without a name the destination's name, or (when that
  // name exists by now) the temporary one; false with errno set.
  bool LinkUnnamed();
  bool LinkUnnamedAt(const std::string& path);

  const Parco::ErrorCallback report_error_;
  const std::string destination_;
  std::string temp_path_;
  const struct stat source_attributes_;
  int fd_ = -1;
  // Made with O_TMPFILE and not linked yet.
  bool unnamed_ = false;
  // Linked in under the temporary name: renamed onto the destination.
  bool named_ = true;
  bool success_ = false;
  bool finished_ = false;
  bool placed_ = false;
};

}  // namespace velmora
