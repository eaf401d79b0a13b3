#pragma once

// The handles an accepted open, create or opendir handed to the kernel and
// no release has closed yet, for both FUSE modes: at the session's end the
// ones the kernel never released (an unmount drops releases still on their
// way) are closed, so that nothing a handle holds outlives the session.
// A handle is added before the callback returns and taken out before its
// release closes it, so that a new handle at the same address is never
// taken out by the old one's release.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "threads/mutex.h"

namespace velmora {

class DirectoryHandle;
class FileHandle;

class KernelHeldHandleSet {
 public:
  void Holds(FileHandle* handle);
  void Holds(DirectoryHandle* handle);
  void GaveUp(FileHandle* handle);
  void GaveUp(DirectoryHandle* handle);
  // Keeps the listing record the path mode's library wraps a held directory
  // in (only the library's own release frees it).
  void NoteListingRecord(DirectoryHandle* handle, void* record);

  // Takes every handle left and closes each with `release_file` (which
  // returns 0 or a negative errno) and `release_directory`, after logging
  // how many there are.  The listing records of those directories stay
  // reachable until the process exits, since nobody frees them now.
  // Returns how many handles it closed.
  int64_t CloseLeft(const std::function<int(FileHandle**)>& release_file,
                    const std::function<void(DirectoryHandle**)>& release_directory);

 private:
  Mutex mutex_;
  std::unordered_set<FileHandle*> files_ GUARDED_BY(mutex_);
  std::unordered_map<DirectoryHandle*, void*> directories_ GUARDED_BY(mutex_);
  std::vector<void*> records_left_ GUARDED_BY(mutex_);
};

}  // namespace velmora
