#pragma once

// What the system's own path walk decides before a call reaches a file
// system, for the C interface, whose adapter normalises every path and so
// cannot tell "/dir/file/" from "/dir/file": a path whose last name is
// followed by a slash (or by "/.") asks for a directory.  And the answers
// the system gives when an adapter refuses a call on a name that is (or is
// not) there: mkdir of an existing name is EEXIST, an open of a directory
// for writing EISDIR, a removal of a missing name ENOENT.
//
// Each check is one getattr through the adapter, made only for a path that
// asks for a directory or after the adapter has refused the call: the
// ordinary call pays nothing.  `path` is the stripped path the adapter
// takes; results are 0 or a negative errno.  Thread safety: as the
// adapter's calls.

namespace velmora {

class HighlevelAdapter;

// True when a slash, or "/." (any number of them), follows the last name
// of `path`; never for the root itself.
bool AsksForDirectory(const char* path);

// For a call on an existing entry: -ENOTDIR when `path` asks for a
// directory and names something else (a symbolic link too: links are not
// followed here).  0 otherwise, also when nothing is there (the call itself
// answers that).
int RefuseNonDirectory(HighlevelAdapter* adapter, const char* path);

// For the new name of link and symlink: a name that asks for a directory
// cannot become a link; -EEXIST when something is there, else -ENOENT.
int RefuseLinkAsDirectory(HighlevelAdapter* adapter, const char* path);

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
