#pragma once

// The rules both adapters apply to an open FileHandle for the POSIX lock
// requests and the last close, so the inode and the path adapters answer
// them alike.

#include <fcntl.h>

#include <cstdint>
#include <string>

namespace velmora {

class FileHandle;

// One fcntl lock request of `owner` (the caller's local lock owner) on
// `fh`: F_GETLK fills `lock` with the blocking lock (F_UNLCK when none, or
// when the record found is this very owner's: its whole owner id, so
// another client's owner with the same local number blocks); F_SETLK and
// F_SETLKW take (F_RDLCK, F_WRLCK) or release (F_UNLCK) the range.  0, or
// -EIO for an unknown l_type (logged), -EINVAL for any other command.
// `l_whence` is not looked at; a range that ends at the largest offset is
// taken as one to the end of the file.  `*range_locked` (may be null) tells
// whether a lock was taken.  What the handle throws (a conflict: EAGAIN)
// passes to the caller.
int ApplyPosixLock(FileHandle* fh, int cmd, struct flock* lock, uint64_t owner, bool* range_locked);

// Drops every lock of `owner` before a close, with interactive retries: a
// failure of the cluster is logged at Warning and does not stop the close
// (0); any other failure answers its errno.
int ReleaseLocksBeforeClose(FileHandle* fh, uint64_t owner);

// Closes `*fh` and clears the caller's pointer in every case: 0, or the
// errno of a close that failed, after which the handle is destroyed all the
// same (a caller keeps no handle after its release).  `name` receives the
// handle's text on success.
int CloseAndDestroyHandle(FileHandle** fh, std::string* name);

}  // namespace velmora
