#pragma once

// One entry as a task sees it: its paths and both attribute sets.  Private
// to the engine's files.

#include <sys/stat.h>

#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <unordered_set>

#include "parco/parco.h"

namespace velmora {

struct Parco::Entry {
  std::filesystem::path root;
  std::string src;
  std::string dst;
  struct stat src_attributes {};
  struct stat dst_attributes {};
  bool dst_exists = false;
};

// The calls of the further-link step, one set per mode; each int result is
// 0 or an errno.
struct Parco::FurtherLinkCalls {
  // The first name's attributes; `stat_operation` names it in error lines.
  int (*stat)(const std::string& path, struct stat* attributes);
  const char* stat_operation;
  // Makes `to` a new name of `from`; EEXIST when `to` exists.
  int (*link)(const std::string& from, const std::string& to);
  // Moves `from` onto `to` in one step, replacing what `to` names.
  int (*rename)(const std::string& from, const std::string& to);
  int (*unlink)(const std::string& path);
  // The suffix of the temporary link names.
  const char* temp_suffix;
};

// The destination calls of the metadata step, one implementation per mode.
// Each int result is 0 or an errno; GetXattr returns -1 with errno set, or
// the size.
class Parco::MetadataTarget {
 public:
  virtual ~MetadataTarget() = default;
  virtual int Stat(const std::string& path, struct stat* attributes) const = 0;
  virtual int Chown(const std::string& path, uid_t uid, gid_t gid) const = 0;
  virtual int Chmod(const std::string& path, mode_t mode) const = 0;
  virtual int SetTimes(const std::string& path, const struct timespec times[2]) const = 0;
  virtual ssize_t GetXattr(const std::string& path, const std::string& name, void* value,
                           size_t size) const = 0;
  virtual int SetXattr(const std::string& path, const std::string& name,
                       const std::string& value) const = 0;
  virtual int RemoveXattr(const std::string& path, const std::string& name) const = 0;
  // Reports its own failures.
  virtual std::unordered_set<std::string> ListXattrs(const std::string& path,
                                                     bool ignore_missing) const = 0;
  // The operation names of the error lines.
  virtual std::string SetXattrOperation(const std::string& name) const = 0;
  virtual const char* RemoveXattrOperation() const = 0;
  virtual const char* SetTimesOperation() const = 0;
};

}  // namespace velmora
