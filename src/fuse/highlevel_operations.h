#pragma once

// The callbacks of libfuse's high-level (path-based) interface: each one
// calls the operation of the same name of the process's HighlevelAdapter
// under the caller's identity (a HighLevelOperationContext, which libfuse's
// interrupt state cancels), translates between the file-info fields and the
// adapter's handles, and returns the adapter's result (0, a count, or a
// negative errno).  release, flock and fsyncdir run without a context.
// MakeHighLevelOperations fills the table the mount point hands to
// fuse_new.
//
//   fuse_operations ops;
//   SetCurrentHighlevelAdapter(adapter);
//   fuse* f = fuse_new(&args, MakeHighLevelOperations(&ops), sizeof(ops), nullptr);
//
// The rules the low-level handlers keep hold here too: a rename flag other
// than no-replace is refused (exchange with EOPNOTSUPP, an unknown one with
// EINVAL), fallocate refuses every mode but keep-size and punch-hole with
// EOPNOTSUPP, and a write answers the count the adapter stored.
//
// Thread safety: the callbacks run on libfuse's worker threads, many at a
// time, and share only the adapter and the gauges.  The adapter is set
// before the file system is mounted and never reset while it serves.

#include <cstdint>

struct fuse;
struct fuse_operations;
struct fuse_conn_info;
struct fuse_config;

namespace velmora {

class HighlevelAdapter;

// The adapter every callback and the high-level init call; null until set.
void SetCurrentHighlevelAdapter(HighlevelAdapter* adapter);
HighlevelAdapter* CurrentHighlevelAdapter();

// Zeroes `ops` and sets every callback, init, destroy (does nothing) and
// fsyncdir (answers success); returns `ops`.  bmap, poll, write_buf,
// read_buf, copy_file_range and lseek stay empty.
fuse_operations* MakeHighLevelOperations(fuse_operations* ops);

// The table's init: the capability negotiation (NegotiateFuseCapabilities)
// on the connection with the current adapter's options, then the path
// mode's settings: inode numbers from the adapter (use_ino 1), an unlinked
// open file kept under a hidden name until its release (hard_remove 0),
// and a path for every call on an open file (nullpath_ok 0).  Returns the
// private data of libfuse's current context (null without one).
void* HighLevelInit(fuse_conn_info* conn, fuse_config* config);

// At the end of the session, once its loop has returned (no callback runs
// any more): closes every file and directory handle that libfuse was handed
// and no release has closed, through the current adapter, and returns how
// many.  The kernel sends a release after close() has returned, so one can
// still be on its way when the mount goes (an unmount right after a
// listing, a shutdown signal with files open): without this the file's
// last data and open state would never be closed, and the handle would keep
// its volume alive past the client's shutdown.
int64_t ReleasePathHandlesTheKernelKept();

// Destroys the handle fuse_new made, once its loop has returned (its
// workers are joined) and its mount is gone: libfuse frees its nodes with
// the copies of the names it keeps for them (held in pages the leak checker
// does not see, so each copy would count as leaked), and removes through
// the current adapter, which must still serve, the files it kept hidden for
// opens whose release never came.  Those removals serve no request and are
// never interrupted.  The caller drops every pointer to `handle` first.
void DestroyHighLevelSession(fuse* handle);

// A test's stand-in for fuse_invalidate_path, which a successful set-lock
// calls for its path (null restores the real call).
using PathInvalidationSeam = void (*)(const char* path);
void SetPathInvalidationSeamForTesting(PathInvalidationSeam seam);

}  // namespace velmora
