#pragma once

// What the system's own path walk decides before a call reaches a file
// system, for the C interface, whose adapter normalises every path from
// its text and so cannot tell "/dir/file/" from "/dir/file", nor
// "/file/.." from "/": a name followed by "." or ".." must be a directory
// that is there, and a path whose last name is followed by a slash (or by
// "/.") asks for a directory.  And the answers the system gives when an
// adapter refuses a call on a name that is (or is not) there: mkdir of an
// existing name is EEXIST, an open of a directory for writing EISDIR, a
// removal of a missing name ENOENT.
//
// Each check is one getattr through the adapter, made only for a path with
// "." or ".." in it, one that asks for a directory, or after the adapter
// has refused the call: the ordinary call pays nothing.  `path` is the
// stripped path the adapter takes; results are 0 or a negative errno.
// Thread safety: as the adapter's calls.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/function_ref.h"

namespace velmora {

class HighlevelAdapter;

// The last name of a path, slashes after it aside: a name, "." or "..",
// or none at all (the root: "/", "//").  The calls that make, remove or
// move a name refuse the three others as the system does (mkdir EEXIST,
// rmdir EINVAL, ENOTEMPTY or EBUSY, unlink EISDIR, rename EBUSY).
enum class LastName { kName, kDot, kDotDot, kRoot };
LastName LastNameOf(const char* path);

// That last name as a view into `path`: no slash in it, only slashes after
// it, empty for the root.
std::string_view LastNameIn(std::string_view path);

// The system's root is its own parent: a ".." there stays at the root,
// where the adapter, resolving ".." from the text, refuses one above its
// root.  When a ".." of `path` climbs above the root, `*within` becomes
// `path` with each such ".." left out (the slashes around it stay, so a
// path that asks for a directory still does) and true is returned: the
// same entry as the system's walk names, never above the root, and
// whether its last name is one (kName) unchanged.  False, with `*within`
// untouched, for every other path.  A last name ".." above the root
// leaves a root whose last name reads differently ("/.." becomes "/"):
// who refuses ".." as a name reads the path as written.
bool KeepWithinRoot(std::string_view path, std::string* within);

// The walk through every name that "." or ".." follows: -ENOENT when it is
// not there, -ENOTDIR when it is not a directory (a symbolic link neither:
// links are not followed here), or the getattr's own failure.  0, without
// any call, for a path without such names.  `path` is within the root
// (KeepWithinRoot): a prefix with a ".." above it would be refused.
int WalkDotNames(HighlevelAdapter* adapter, const char* path);

// The same walk with each lookup made by `stat_of`, which takes a prefix of
// `path` (as the adapter's getattr does) and answers 0 with the entry's
// `st_mode` filled, or a negative errno.
int WalkDotNames(std::string_view path,
                 FunctionRef<int(const std::string& prefix, struct stat* st)> stat_of);

// True when a slash, or "/." (any number of them), follows the last name
// of `path`; never for the root itself.  (After WalkDotNames, "name/." is a
// directory when it is there.)
bool AsksForDirectory(const char* path);

// For a call on an existing entry: -ENOTDIR when `path` asks for a
// directory and names something else (a symbolic link too: links are not
// followed here).  0 otherwise, also when nothing is there (the call itself
// answers that).
int RefuseNonDirectory(HighlevelAdapter* adapter, const char* path);

// For the new name of link and symlink: ".", ".." and the root are there
// (-EEXIST); a name that asks for a directory cannot become a link
// (-EEXIST when something is there, else -ENOENT).
int RefuseNewName(HighlevelAdapter* adapter, const char* path);

// For an open that may create (O_CREAT): a name that asks for a directory
// cannot become a file; -EISDIR, or the parent's own failure (-ENOENT,
// -ENOTDIR) when the name cannot be reached.
int RefuseCreateAsDirectory(HighlevelAdapter* adapter, const char* path);

// For rename: when either name asks for a directory, the entry moved must
// be one; -ENOTDIR when it is something else.
int RefuseRenameOfNonDirectory(HighlevelAdapter* adapter, const char* old_path,
                               const char* new_path);

// A failed mkdir of a name that exists: -EEXIST, as the system answers
// before it asks for permission; `error` otherwise.
int ExplainMkdirFailure(HighlevelAdapter* adapter, const char* path, int error);

// A failed open with `flags` that ask for writing, truncation or creation
// of a directory: -EISDIR; `error` otherwise.
int ExplainOpenFailure(HighlevelAdapter* adapter, const char* path, int flags, int error);

// A removal or rename refused (EPERM, EACCES) on a name that is not there:
// -ENOENT, as the system looks the name up first; `error` otherwise.
int ExplainRemovalFailure(HighlevelAdapter* adapter, const char* path, int error);

}  // namespace velmora
