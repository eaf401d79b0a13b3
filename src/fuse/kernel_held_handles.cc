/*
 * Tracks open file and directory handles in two mutex-guarded collections, which the callers fill
 * and drain as handles open and close. CloseLeft empties both under the lock and closes what it
 * took after letting go of it. Null handles are ignored, and adding or removing one twice changes
 * nothing.
 */
#include "fuse/kernel_held_handles.h"

#include "base/text.h"
#include "util/logging.h"

namespace velmora {

void KernelHeldHandleSet::Holds(FileHandle* handle) {
  if (handle == nullptr) return;
  MutexLock lock(&mutex_);
  files_.insert(handle);
}

void KernelHeldHandleSet::Holds(DirectoryHandle* handle) {
  if (handle == nullptr) return;
  MutexLock lock(&mutex_);
  directories_.emplace(handle, nullptr);
}

void KernelHeldHandleSet::GaveUp(FileHandle* handle) {
  if (handle == nullptr) return;
  MutexLock lock(&mutex_);
  files_.erase(handle);
}

void KernelHeldHandleSet::GaveUp(DirectoryHandle* handle) {
  if (handle == nullptr) return;
  MutexLock lock(&mutex_);
  directories_.erase(handle);
}

void KernelHeldHandleSet::NoteListingRecord(DirectoryHandle* handle, void* record) {
  if (handle == nullptr) return;
  MutexLock lock(&mutex_);
  const auto found = directories_.find(handle);
  // Inserting a missing handle here would make CloseLeft close a directory already given up.
  if (found != directories_.end()) found->second = record;
}

int64_t KernelHeldHandleSet::CloseLeft(const std::function<int(FileHandle**)>& release_file,
                                     const std::function<void(DirectoryHandle**)>& release_directory) {
  std::unordered_set<FileHandle*> files;
  std::unordered_map<DirectoryHandle*, void*> directories;
  {
    MutexLock lock(&mutex_);
    // The swap leaves the members empty, so a repeated call closes nothing twice, and the release
    // callbacks can call GaveUp without blocking on this mutex.
    files.swap(files_);
    directories.swap(directories_);
    for (const auto& [handle, record] : directories) {
      if (record != nullptr) records_left_.push_back(record);
    }
  }
  const int64_t count = static_cast<int64_t>(files.size() + directories.size());
  if (count == 0) return 0;
  LOG(INFO) << "Closing " << files.size() << " files and " << directories.size()
            << " directories the kernel did not release before the session ended";
  for (FileHandle* handle : files) {
    const int result = release_file(&handle);
    // A failure doesn't stop the loop, and the returned count still includes this handle.
    if (result != 0) {
      LOG(WARNING) << "Closing a file the kernel did not release failed: " << ErrnoToString(-result);
    }
  }
  for (const auto& entry : directories) {
    // Map keys are const, so the callback gets a copy it can write to.
    DirectoryHandle* handle = entry.first;
    release_directory(&handle);
  }
  return count;
}

}  // namespace velmora
