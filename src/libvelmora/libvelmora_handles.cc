// The C interface's open records: the state's lists of them, and the
// handle table's values that name them.

#include "libvelmora/libvelmora_handles.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "libvelmora/handle_table.h"
#include "posix/highlevel_adapter.h"
#include "util/logging.h"

namespace velmora {

namespace {

uint64_t ValueOf(const void* handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

// The reverse of ValueOf. A value of 0 becomes a null pointer, which is how a failed Listed
// reaches the caller of ListFile or ListDirectory.
template <typename Handle>
Handle* HandleWithValue(uint64_t value) {
  return reinterpret_cast<Handle*>(static_cast<uintptr_t>(value));
}

// The record's handle from the table, or 0 when the table cannot grow.
uint64_t Listed(void* record, HandleTable::Kind kind) {
  try {
    return HandleTable::Instance().Add(record, kind);
  } catch (const std::bad_alloc&) {
    LOG(ERROR) << "No room for another open handle";
    return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The state's lists

void OpenHandles::Add(OpenedFile* file) {
  // PushFront overwrites the record's links, so a record must not be added while it is already
  // listed.
  MutexLock lock(&mutex_);
  files_.PushFront(file);
}

void OpenHandles::Remove(OpenedFile* file) {
  MutexLock lock(&mutex_);
  // Does nothing for a record CloseAll has taken: its links are null and it is no longer the head.
  files_.Unlink(file);
}

void OpenHandles::Add(OpenedDirectory* directory) {
  MutexLock lock(&mutex_);
  directories_.PushFront(directory);
}

void OpenHandles::Remove(OpenedDirectory* directory) {
  MutexLock lock(&mutex_);
  directories_.Unlink(directory);
}

void OpenHandles::CloseAll(HighlevelAdapter* adapter) {
  OpenedFile* files = nullptr;
  OpenedDirectory* directories = nullptr;
  {
    // The lock covers only the detaching of both lists; the adapter calls below run without it.
    MutexLock lock(&mutex_);
    files = files_.TakeAll();
    directories = directories_.TakeAll();
  }
  while (files != nullptr) {
    OpenedFile* const file = files;
    // Read before the links are cleared, or the walk would end after the first record.
    files = file->next;
    file->previous = file->next = nullptr;
    // Set ahead of the skip below, so that a directory opened as a file is marked closed too.
    file->closed = true;
    // An open directory holds nothing of the adapter's.
    if (file->file_handle == nullptr) continue;
    const int flushed = adapter->flush(file->file_handle);
    // Released even when the flush failed. The flush's error is the one logged if both fail: -5
    // and -9 give the text of errno 5.
    const int released = adapter->release(0, &file->file_handle);
    if (flushed != 0 || released != 0) {
      LOG(ERROR) << "Closing " << file->path << " at the adapter's destruction failed: "
                 << std::strerror(-(flushed != 0 ? flushed : released));
    }
    file->file_handle = nullptr;
  }
  while (directories != nullptr) {
    OpenedDirectory* const directory = directories;
    directories = directory->next;
    directory->previous = directory->next = nullptr;
    adapter->releasedir(&directory->directory_handle);
    // An OpenedDirectory has no `closed` flag; the null handle is its only mark.
    directory->directory_handle = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Handles

OpenedFile* FindFile(const velmora_fh* fh) {
  // The cast from void* relies on ListFile having stored an OpenedFile under this same kind.
  return static_cast<OpenedFile*>(
      HandleTable::Instance().Find(ValueOf(fh), HandleTable::Kind::kFile));
}

OpenedDirectory* FindDirectory(const velmora_dh* dh) {
  return static_cast<OpenedDirectory*>(
      HandleTable::Instance().Find(ValueOf(dh), HandleTable::Kind::kDirectory));
}

velmora_fh* ListFile(OpenedFile* file) {
  // Kept in the record for FreeFile; after a failure it is 0 and the record still has to be freed.
  file->handle = Listed(file, HandleTable::Kind::kFile);
  return HandleWithValue<velmora_fh>(file->handle);
}

velmora_dh* ListDirectory(OpenedDirectory* directory) {
  directory->handle = Listed(directory, HandleTable::Kind::kDirectory);
  return HandleWithValue<velmora_dh>(directory->handle);
}

void FreeFile(OpenedFile* file) {
  // Off the table before the delete, so that the handle stops naming the record first. The
  // OpenHandles list is not touched here: a record still linked there must be removed beforehand.
  if (file->handle != 0) HandleTable::Instance().Remove(file->handle);
  std::free(file->path);
  delete file;
}

void FreeDirectory(OpenedDirectory* directory) {
  if (directory->handle != 0) HandleTable::Instance().Remove(directory->handle);
  std::free(directory->path);
  delete directory;
}

}  // namespace velmora
