#pragma once

// The handlers of libfuse's low-level interface: one function per kernel
// request, each turning the request into one call of the process's
// LowlevelAdapter under the caller's identity (a LowLevelOperationContext
// that an interrupt from the kernel cancels), and sending exactly one reply
// after that context is closed.  MakeLowLevelOperations fills the table the
// mount point hands to fuse_session_new.
//
// Before a session is created the mount program sets the current adapter;
// the mount point stores its session as the kernel-notification session
// once it has made it, and installs the adapter's three kernel-cache
// callbacks over InvalidateKernelInode, InvalidateKernelInodeRange and its
// own entry invalidation.  The session's user data is not read: the
// handlers and init take everything from the current adapter.
//
//   fuse_lowlevel_ops ops;
//   SetCurrentLowlevelAdapter(adapter);
//   fuse_session* se = fuse_session_new(&args, MakeLowLevelOperations(&ops),
//                                       sizeof(ops), nullptr);
//   SetKernelNotificationSession(se);
//
// Thread safety: the handlers run on libfuse's worker threads, many at a
// time, and share only the adapter, the gauges, the latency log and the
// tunables.  The two setters run before the session serves requests (the
// adapter is never reset while one runs); the kernel-cache functions run on
// any thread while the session exists.

#include <cstdint>

struct fuse_conn_info;
struct fuse_lowlevel_ops;
struct fuse_session;

namespace velmora {

class LatencyLog;
class LowlevelAdapter;

// The adapter every handler and the low-level init call; null until set.
void SetCurrentLowlevelAdapter(LowlevelAdapter* adapter);
LowlevelAdapter* CurrentLowlevelAdapter();

// The session that kernel notifications go to; null (no notification is
// sent) until the mount point sets it, and again after it clears it before
// destroying the session.
void SetKernelNotificationSession(fuse_session* session);
fuse_session* KernelNotificationSession();

// Zeroes `ops` and sets every low-level handler, init and destroy; returns
// `ops`.  fsyncdir, bmap, poll, write_buf, retrieve_reply, copy_file_range
// and lseek stay empty.
fuse_lowlevel_ops* MakeLowLevelOperations(fuse_lowlevel_ops* ops);

// The table's init: the capability negotiation (NegotiateFuseCapabilities)
// on the connection with the current adapter's options.  `userdata` is not
// read.
void LowLevelInit(void* userdata, fuse_conn_info* conn);

// Stores `length` bytes at `data` into the kernel's page cache of `ino` at
// `offset`, or with a null `data` drops that range of it.  Failures are
// logged at Info and otherwise ignored.
void UpdateKernelPageCache(uint64_t ino, const char* data, int64_t offset, int64_t length);

// Make the kernel drop the cached attributes of `ino`, or the cached pages
// of [offset, offset + length) of it.  An inode the kernel has forgotten
// (ENOENT) is silent; other failures are logged at Info.
void InvalidateKernelInode(fuse_session* session, uint64_t ino);
void InvalidateKernelInodeRange(fuse_session* session, uint64_t ino, int64_t offset,
                                int64_t length);

// Open files and directories whose handles the kernel holds: handed out by
// accepted open, create and opendir replies and not yet released.  The
// kernel releases after close() has returned, so a test waits for this to
// fall before it unmounts.
int64_t KernelHeldHandles();

// At the end of the session, once its loop has returned (no handler runs
// any more): closes every file and directory handle the kernel has not
// released, through the current adapter, and returns how many.  The kernel
// sends a release after close() has returned, so one can still be on its
// way when the mount goes (an unmount, a shutdown signal with files open):
// without this its file's last data and open state would never be closed
// here.
int64_t ReleaseHandlesTheKernelKept();

// The latency log the handlers record into: lowlevel_operations_latency_log
// unless a test put its own in place (null restores it).  A log put in
// place must outlive every request that may still use it: unmount before
// destroying it.
void SetLowLevelLatencyLogForTesting(LatencyLog* log);

}  // namespace velmora
