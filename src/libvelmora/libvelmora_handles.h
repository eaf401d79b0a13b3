#pragma once

// The handles of the C interface, opaque to its callers: an open file
// (velmora_fh) and an open directory (velmora_dh), and the state's list of
// those still open, which velmora_destroy_adapter closes.
//
// A handle whose adapter handle is null was closed by a destroy: every
// call on it answers EBADF, and its own close frees it.
//
// LiveHandles lists, process-wide, every handle allocated and not yet
// freed, so that a call given a null, closed or made-up pointer answers
// EBADF without reading it.  A freed handle's address that a later open
// hands out again names the new handle: that use stays the caller's fault.
//
// Thread safety: OpenHandles and LiveHandles are; a velmora_dh is used by
// one thread at a time; a velmora_fh by any number, until its close.

#include <dirent.h>
#include <fcntl.h>

#include <cstdint>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {
class DirectoryHandle;
class FileHandle;
class HighlevelAdapter;
}  // namespace velmora

struct velmora_fh {
  // The adapter's handle; null once a destroy closed it.
  velmora::FileHandle* file_handle = nullptr;
  // The path the file was opened under (strdup/free).
  char* path = nullptr;
  // The access mode of the open (O_RDONLY, O_WRONLY or O_RDWR): a lock of
  // the POSIX kind needs the matching access, as fcntl's does.
  int access_mode = O_RDONLY;
  // The state's list of open handles.
  velmora_fh* previous = nullptr;
  velmora_fh* next = nullptr;
  // Asynchronous requests submitted on the handle that have not finished
  // with it: its close waits until none is left, so that a request queued
  // before the close never finds the handle freed.
  velmora::Mutex aio_mutex;
  velmora::ConditionVariable aio_finished;
  int64_t aio_requests GUARDED_BY(aio_mutex) = 0;
};

struct velmora_dh {
  // The directory offset the next readdir lists from.
  uint64_t position = 0;
  velmora::DirectoryHandle* directory_handle = nullptr;
  // What readdir returns.
  struct dirent entry = {};
  char* path = nullptr;
  velmora_dh* previous = nullptr;
  velmora_dh* next = nullptr;
};

namespace velmora {

class OpenHandles {
 public:
  OpenHandles() = default;
  OpenHandles(const OpenHandles&) = delete;
  OpenHandles& operator=(const OpenHandles&) = delete;

  void Add(velmora_fh* file);
  void Remove(velmora_fh* file);
  void Add(velmora_dh* directory);
  void Remove(velmora_dh* directory);
  // Flushes and releases every listed file and releases every listed
  // directory through `adapter` (failures are logged), leaving their
  // adapter handles null, and empties the lists.  Runs under the caller's
  // operation context, while no other call is in progress.
  void CloseAll(HighlevelAdapter* adapter);

 private:
  Mutex mutex_;
  velmora_fh* files_ GUARDED_BY(mutex_) = nullptr;
  velmora_dh* directories_ GUARDED_BY(mutex_) = nullptr;
};

class LiveHandles {
 public:
  // Listed from the end of a successful open until the handle is freed.
  static void Add(const void* handle);
  static void Remove(const void* handle);
  // False for null and for every pointer not listed.
  static bool Contains(const void* handle);
};

// Frees a handle and its path copy (and takes it off LiveHandles).
void FreeFileHandle(velmora_fh* file);
void FreeDirectoryHandle(velmora_dh* directory);

}  // namespace velmora
