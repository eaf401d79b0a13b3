#pragma once

// The temporary file a library-mode copy writes into, named after the
// destination and ending in ".part" (UniqueTempPath: unique to this run and
// call), created through the C interface exclusively (a name that exists,
// file or link, is left alone and the next name taken), without set-user-ID
// and set-group-ID bits, with the source's size as its size estimate, and
// given the source's owner and group at once.  Finish (or the destructor)
// closes it and renames it onto the destination after set_success, or
// removes it.
//
// Owned by the copy function that makes it; not thread-safe.

#include <sys/stat.h>

#include <string>

#include "libvelmora/libvelmora.h"
#include "parco/parco.h"

namespace velmora {

class AutoClosingTempFileLib {
 public:
  static constexpr const char* kTempFileSuffixLib = ".part";

  AutoClosingTempFileLib(Parco::ErrorCallback report_error, std::string destination,
                         const struct stat& source_attributes);
  ~AutoClosingTempFileLib();
  AutoClosingTempFileLib(const AutoClosingTempFileLib&) = delete;
  AutoClosingTempFileLib& operator=(const AutoClosingTempFileLib&) = delete;

  // Null when the file could not be created (reported as "creat").
  velmora_fh* handle() const { return handle_; }
  void set_success() { success_ = true; }
  // The owner could not be given (reported as "chown").
  bool owner_refused() const { return owner_refused_; }

  // Closes the file and renames or removes it; true when the destination
  // now is the complete copy.  Later calls return the same.
  bool Finish();

 private:
  const Parco::ErrorCallback report_error_;
  const std::string destination_;
  std::string temp_path_;
  const struct stat source_attributes_;
  velmora_fh* handle_ = nullptr;
  bool success_ = false;
  bool owner_refused_ = false;
  bool finished_ = false;
  bool placed_ = false;
};

}  // namespace velmora
