#include "libvelmora/path_checks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <string_view>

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

int RefuseLinkAsDirectory(HighlevelAdapter* adapter, const char* path) {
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
  if (error >= 0 || error == -EISDIR || !changes) return error;
  struct stat st;
  return StatOf(adapter, path, &st) == 0 && S_ISDIR(st.st_mode) ? -EISDIR : error;
}

int ExplainRemovalFailure(HighlevelAdapter* adapter, const char* path, int error) {
  if (error != -EPERM && error != -EACCES) return error;
  struct stat st;
  return StatOf(adapter, path, &st) == -ENOENT ? -ENOENT : error;
}

}  // namespace velmora
