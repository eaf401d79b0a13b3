#include "libvelmora/path_checks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "posix/highlevel_adapter.h"

namespace velmora {

namespace {

// 0 with `*st` filled, or the adapter's negative errno.
int StatOf(HighlevelAdapter* adapter, const std::string& path, struct stat* st) {
  *st = {};
  return adapter->getattrFuse(path.c_str(), st);
}

// A refusal an adapter gives for a name it may not touch, which the system
// would only give once it had found the name.
bool IsRefusal(int error) { return error == -EPERM || error == -EACCES || error == -EINVAL; }

}  // namespace

std::string_view LastNameIn(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // npos + 1 is 0: a path without a slash is all name.
  return rest.substr(rest.find_last_of('/') + 1);
}

LastName LastNameOf(const char* path) {
  const std::string_view name = LastNameIn(path);
  if (name.empty()) return LastName::kRoot;
  if (name == ".") return LastName::kDot;
  if (name == "..") return LastName::kDotDot;
  return LastName::kName;
}

bool KeepWithinRoot(std::string_view path, std::string* within) {
  // Most paths have no ".." at all and pay one search.
  if (path.find("..") == std::string_view::npos) return false;
  // `kept` is written only from the first ".." above the root on: a path
  // without one is never copied.
  size_t depth = 0;
  bool climbs = false;
  std::string kept;
  size_t copied = 0;  // `path` before this is in `kept`
  size_t start = 0;
  while (start < path.size()) {
    if (path[start] == '/') {
      ++start;
      continue;
    }
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name == "..") {
      if (depth > 0) {
        --depth;
      } else {
        if (!climbs) kept.reserve(path.size());
        climbs = true;
        kept.append(path.substr(copied, start - copied));
        copied = end;
      }
    } else if (name != ".") {
      ++depth;
    }
    start = end;
  }
  if (!climbs) return false;
  kept.append(path.substr(copied));
  // A relative ".." alone leaves nothing: the root, as the interface reads
  // a relative path from there.
  if (kept.empty()) kept = "/";
  *within = std::move(kept);
  return true;
}

int WalkDotNames(HighlevelAdapter* adapter, const char* path) {
  return WalkDotNames(path, [adapter](const std::string& prefix, struct stat* st) {
    return StatOf(adapter, prefix, st);
  });
}

int WalkDotNames(std::string_view whole,
                 FunctionRef<int(const std::string& prefix, struct stat* st)> stat_of) {
  // Whether the names so far are known to form a directory: the root is
  // one, and so is "." or ".." after one.
  bool known_directory = true;
  size_t start = 0;
  while (start < whole.size()) {
    if (whole[start] == '/') {
      ++start;
      continue;
    }
    const size_t end = std::min(whole.find('/', start), whole.size());
    const std::string_view name = whole.substr(start, end - start);
    if (name != "." && name != "..") {
      known_directory = false;
    } else if (!known_directory) {
      struct stat st = {};
      const int found = stat_of(std::string(whole.substr(0, start)), &st);
      if (found < 0) return found;
      if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
      known_directory = true;
    }
    start = end;
  }
  return 0;
}

bool AsksForDirectory(const char* path) {
  std::string_view rest(path);
  bool asks = false;
  // From the end: every "/" and "/." after the last name.
  while (!rest.empty()) {
    if (rest.back() == '/') {
      rest.remove_suffix(1);
      asks = true;
    } else if (rest.ends_with("/.") || rest == ".") {
      rest.remove_suffix(1);
      asks = true;
    } else {
      break;
    }
  }
  // Nothing but slashes and dots: the root, a directory whatever follows.
  return asks && !rest.empty();
}

int RefuseNonDirectory(HighlevelAdapter* adapter, const char* path) {
  if (!AsksForDirectory(path)) return 0;
  struct stat st;
  if (StatOf(adapter, path, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int RefuseNewName(HighlevelAdapter* adapter, const char* path) {
  if (LastNameOf(path) != LastName::kName) return -EEXIST;
  if (!AsksForDirectory(path)) return 0;
  struct stat st;
  return StatOf(adapter, path, &st) == 0 ? -EEXIST : -ENOENT;
}

int RefuseCreateAsDirectory(HighlevelAdapter* adapter, const char* path) {
  if (!AsksForDirectory(path)) return 0;
  struct stat st;
  if (StatOf(adapter, path, &st) == 0) return -EISDIR;
  // The adapter normalises "/..": this is the directory the name is in.
  const int parent = StatOf(adapter, std::string(path) + "/..", &st);
  if (parent != 0) return parent;
  return S_ISDIR(st.st_mode) ? -EISDIR : -ENOTDIR;
}

int RefuseRenameOfNonDirectory(HighlevelAdapter* adapter, const char* old_path,
                               const char* new_path) {
  if (!AsksForDirectory(old_path) && !AsksForDirectory(new_path)) return 0;
  struct stat st;
  if (StatOf(adapter, old_path, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int ExplainMkdirFailure(HighlevelAdapter* adapter, const char* path, int error) {
  if (!IsRefusal(error)) return error;
  struct stat st;
  return StatOf(adapter, path, &st) == 0 ? -EEXIST : error;
}

int ExplainOpenFailure(HighlevelAdapter* adapter, const char* path, int flags, int error) {
  const bool changes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
  // EEXIST answers O_EXCL before anything else, as the system does.
  if (error >= 0 || error == -EISDIR || error == -EEXIST || !changes) return error;
  struct stat st;
  return StatOf(adapter, path, &st) == 0 && S_ISDIR(st.st_mode) ? -EISDIR : error;
}

int ExplainRemovalFailure(HighlevelAdapter* adapter, const char* path, int error) {
  if (error != -EPERM && error != -EACCES) return error;
  struct stat st;
  return StatOf(adapter, path, &st) == -ENOENT ? -ENOENT : error;
}

}  // namespace velmora
