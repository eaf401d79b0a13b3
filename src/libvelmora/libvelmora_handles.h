#pragma once

// What the C interface's handles name: an open file (OpenedFile, named by
// a velmora_fh) and an open directory (OpenedDirectory, named by a
// velmora_dh), and the state's list of those still open, which
// velmora_destroy_adapter closes.
//
// A handle is a HandleTable value, never the record's address: FindFile and
// FindDirectory answer null for a null, closed, made-up or wrongly typed
// handle without reading anything it points at, and without a lock.
//
// A record a destroy closed stays listed until its own close, which frees
// it; every other call on it answers EBADF.
//
// Thread safety: OpenHandles is; an OpenedDirectory is used by one thread at
// a time; an OpenedFile by any number, until its close.

#include <dirent.h>
#include <fcntl.h>

#include <cstdint>
#include <utility>

#include "base/thread_annotations.h"
#include "libvelmora/libvelmora.h"
#include "threads/mutex.h"

namespace velmora {

class DirectoryHandle;
class FileHandle;
class HighlevelAdapter;

struct OpenedFile {
  // The adapter's handle; null for a directory, and once a destroy closed
  // the file.
  FileHandle* file_handle = nullptr;
  // A directory opened for reading, as open(2) allows: it has no adapter
  // handle, and the calls that need one answer as the system's do on a
  // directory.
  bool directory = false;
  // Closed by a destroy: only the program's close is left to free it.
  bool closed = false;
  // The path the file was opened under (strdup/free).
  char* path = nullptr;
  // The access mode of the open (O_RDONLY, O_WRONLY or O_RDWR): a lock of
  // the POSIX kind needs the matching access, as fcntl's does.
  int access_mode = O_RDONLY;
  // The value of the program's handle.
  uint64_t handle = 0;
  // The state's list of open files.
  OpenedFile* previous = nullptr;
  OpenedFile* next = nullptr;
  // Asynchronous requests submitted on the file that have not finished
  // with it: its close waits until none is left, so that a request queued
  // before the close never finds the record freed.
  Mutex aio_mutex;
  ConditionVariable aio_finished;
  int64_t aio_requests GUARDED_BY(aio_mutex) = 0;
};

struct OpenedDirectory {
  // The directory offset the next readdir lists from.
  uint64_t position = 0;
  // Null once a destroy closed the directory.
  DirectoryHandle* directory_handle = nullptr;
  // What readdir returns.
  struct dirent entry = {};
  char* path = nullptr;
  uint64_t handle = 0;
  OpenedDirectory* previous = nullptr;
  OpenedDirectory* next = nullptr;
};

// The open records of one kind, newest first, linked through the records'
// own `previous` and `next`: adding and removing allocate nothing, so a
// close never fails for want of memory.  Not locked itself: OpenHandles
// holds its mutex around every call.
template <typename Record>
class OpenRecordList {
 public:
  void PushFront(Record* record) {
    record->previous = nullptr;
    record->next = head_;
    if (head_ != nullptr) head_->previous = record;
    head_ = record;
  }
  // Unlinks `record`; nothing for one that is not listed (its links null).
  void Unlink(Record* record) {
    if (record->previous != nullptr) {
      record->previous->next = record->next;
    } else if (head_ == record) {
      head_ = record->next;
    }
    if (record->next != nullptr) record->next->previous = record->previous;
    record->previous = record->next = nullptr;
  }
  // The first record (the others follow through `next`), the list left
  // empty.
  Record* TakeAll() { return std::exchange(head_, nullptr); }

 private:
  Record* head_ = nullptr;
};

class OpenHandles {
 public:
  OpenHandles() = default;
  OpenHandles(const OpenHandles&) = delete;
  OpenHandles& operator=(const OpenHandles&) = delete;

  void Add(OpenedFile* file);
  void Remove(OpenedFile* file);
  void Add(OpenedDirectory* directory);
  void Remove(OpenedDirectory* directory);
  // Flushes and releases every listed file and releases every listed
  // directory through `adapter` (failures are logged), marking each closed,
  // and empties the lists.  Runs under the caller's operation context, while
  // no other call is in progress.
  void CloseAll(HighlevelAdapter* adapter);

 private:
  Mutex mutex_;
  OpenRecordList<OpenedFile> files_ GUARDED_BY(mutex_);
  OpenRecordList<OpenedDirectory> directories_ GUARDED_BY(mutex_);
};

// The record `fh` or `dh` names, or null when it names none (null, closed,
// made up, or a handle of the other kind).  No lock, nothing read through
// the handle.
OpenedFile* FindFile(const velmora_fh* fh);
OpenedDirectory* FindDirectory(const velmora_dh* dh);

// Lists a record that is complete (its path set) and returns the handle the
// program gets; null when the table cannot grow (the record stays unlisted).
velmora_fh* ListFile(OpenedFile* file);
velmora_dh* ListDirectory(OpenedDirectory* directory);

// Takes a record off the table (when listed) and frees it with its path.
void FreeFile(OpenedFile* file);
void FreeDirectory(OpenedDirectory* directory);

}  // namespace velmora
