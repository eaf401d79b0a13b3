#pragma once

// VolumeOpenFiles: the open files of one volume, the table behind the
// VolumeHandle's open-file operations.  A file open through any number of
// handles has exactly one FileInfo per volume: the first open creates it,
// every later open gets the same object, and while a file is being closed
// (its last reference gone, its close still running) an open of the same
// file waits until the close has taken the file out of the table, so that a
// file never has two FileInfos at once.
//
// Three parts:
//   - by file id: a weak pointer per file that is open or closing (the table
//     never keeps a file open itself).  An entry whose pointer has expired
//     belongs to a file being closed;
//   - by link path: the path under which an open that named one registered
//     the file, for the namespace operations (unlink, rename);
//   - staged files: shared pointers that keep files open beyond their
//     handles (deferred write-back, pre-opened files) until the volume's
//     collector, an unstaging open or the volume's end drops them.
//
// The volume builds each FileInfo (the creation function, which runs under
// the stripe locks of its path and its file id) and closes it (Remove, from
// the file's deleter).  Dropping the last reference of a file must never
// happen under a lock of this table: the deleter takes them.  Every
// operation here that looks files up hands references out only after
// releasing its locks.
//
// Thread safety: any operation from any thread.  Lock order: by-path stripe,
// by-id stripe, close-wait mutex; the staged-files mutex is taken alone.
// The creation function runs under both stripes: opens of files in the same
// stripes serialise on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/function_ref.h"
#include "base/thread_annotations.h"
#include "base/types.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"

namespace velmora {

class FileInfo;

class VolumeOpenFiles {
 public:
  using FileInfoPtr = std::shared_ptr<FileInfo>;
  // Builds the FileInfo of a file that has no entry; may throw, which
  // removes the entry it was built for and passes on.
  using CreateFunction = FunctionRef<FileInfoPtr()>;

  // Both maps with `stripes` stripe locks over 1024 initial buckets.
  explicit VolumeOpenFiles(int64_t stripes);
  ~VolumeOpenFiles();
  VolumeOpenFiles(const VolumeOpenFiles&) = delete;
  VolumeOpenFiles& operator=(const VolumeOpenFiles&) = delete;

  // The live file of `id`, made by `create` when the table has none; waits
  // while the file is being closed.  With a path, the path maps to `id`
  // afterwards (a path that named another file counts a collision and is
  // taken over).  `*created` tells whether `create` made the result.
  FileInfoPtr GetOrCreate(file_id_t id, const std::string* path, CreateFunction create,
                          bool* created);
  // The live file of `id` or of the file `path` maps to; null when there is
  // none.  For a file being closed: with `wait`, waits until its close has
  // ended and looks again; without, null at once.
  FileInfoPtr Find(file_id_t id, bool wait);
  FileInfoPtr Find(const std::string& path, bool wait);

  // The last step of a file's close: takes `id` out of the table, and its
  // `link_path` when that still maps to `id`, then wakes the opens waiting
  // for a close.  An entry of `id` that belongs to a live file stays.
  // `global_file_id` names the file in the log.
  void Remove(file_id_t id, const std::string& link_path, const std::string& global_file_id);

  // The path of an unlinked name: its file (when open) forgets the path,
  // which leaves the table.  Whether the path had an entry.
  bool Unlink(const std::string& path);
  // A rename of `path` to `new_path`: a file open under `new_path` forgets
  // it, the file of `path` takes it.
  void Rename(const std::string& path, const std::string& new_path);
  // A file that switched to a new file id (a new version): its entry moves
  // from `old_id` to `new_id`, and `path` (when it has an entry) maps to
  // `new_id`.  False, leaving both ids as they were, when `new_id` is in the
  // table already.
  bool Rekey(file_id_t old_id, file_id_t new_id, const std::string& path);

  // Staged files.  Stage keeps the first reference given for an id.
  void Stage(file_id_t id, const FileInfoPtr& file) EXCLUDES(staged_mutex_);
  void Unstage(file_id_t id) EXCLUDES(staged_mutex_);
  bool IsStaged(file_id_t id) EXCLUDES(staged_mutex_);
  // Takes out and returns the staged files that nothing else holds and
  // that `collectable` accepts (it runs under the staged-files mutex).
  std::vector<FileInfoPtr> TakeUnusedStaged(FunctionRef<bool(FileInfo&)> collectable)
      EXCLUDES(staged_mutex_);
  // Takes out every staged file.
  std::vector<FileInfoPtr> TakeAllStaged() EXCLUDES(staged_mutex_);
  size_t staged_count() EXCLUDES(staged_mutex_);

  // Entries by file id (open and closing files) and by path.
  int64_t size() const { return by_id_.Size(); }
  int64_t path_count() const { return by_path_.Size(); }
  // The file id a path maps to; 0 without an entry.
  file_id_t PathEntry(const std::string& path);

 private:
  // Blocks until a close notifies (after a file's entry left the table);
  // `lock` holds the close-wait mutex, taken while the stripe of the closing
  // file was held, so that no notification can come between.
  void WaitForClose(MutexLock* lock);
  // Find by id under the caller's stripe of the path map (when any).
  FileInfoPtr FindLocked(file_id_t id, bool wait, std::optional<MutexLock>* wait_lock);

  ConcurrentHashmap<file_id_t, std::weak_ptr<FileInfo>> by_id_;
  ConcurrentHashmap<std::string, file_id_t> by_path_;
  Mutex close_wait_mutex_;
  ConditionVariable file_closed_;
  Mutex staged_mutex_;
  std::unordered_map<file_id_t, FileInfoPtr, velmora::hash<file_id_t>> staged_
      GUARDED_BY(staged_mutex_);
};

}  // namespace velmora
