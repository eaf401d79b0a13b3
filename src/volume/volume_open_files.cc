/*
 * Keeps one live FileInfo per file id in a map of weak pointers, with a second map from path to id
 * beside it. Lookups lock the weak pointer inside a map callback; when it has expired and waiting
 * is wanted, they carry the close-wait mutex out of that callback, sleep in WaitForClose and start
 * over. Remove ends those sleeps by erasing the expired entry first and notifying under the same
 * mutex. Where both maps are locked at once, the path map comes first. Staged files sit apart,
 * under their own mutex.
 */
#include "volume/volume_open_files.h"

#include <optional>
#include <utility>

#include "file/file_info.h"
#include "threads/concurrent_hashmap-inl.h"
#include "util/logging.h"
#include "volume/volume_handle_definitions.h"

namespace velmora {
namespace {

constexpr int64_t kOpenFilesInitialBuckets = 1024;

}  // namespace

VolumeOpenFiles::VolumeOpenFiles(int64_t stripes)
    : by_id_(stripes, kOpenFilesInitialBuckets), by_path_(stripes, kOpenFilesInitialBuckets) {}

VolumeOpenFiles::~VolumeOpenFiles() = default;

// One condition variable serves the closes of all ids, so a wakeup may concern another file. That
// is why callers loop and look the id up again instead of assuming their file is gone.
void VolumeOpenFiles::WaitForClose(MutexLock* lock) {
  volume_handle_definitions::blocked_waiting_for_close.Increment();
  volume_handle_definitions::current_blocked_waiting_for_close.IncrementBy(1);
  file_closed_.Wait(lock);
  volume_handle_definitions::current_blocked_waiting_for_close.DecrementBy(1);
}

VolumeOpenFiles::FileInfoPtr VolumeOpenFiles::GetOrCreate(file_id_t id, const std::string* path,
                                                           CreateFunction create, bool* created) {
  *created = false;
  for (;;) {
    FileInfoPtr result;
    std::optional<MutexLock> wait_lock;
    // A creation that throws leaves an entry without a file, which looks
    // like a closing file to every other open: it is taken out below, and
    // the opens that met it meanwhile are woken.
    bool failed = false;
    // Carries the exception out of the map callbacks, so that it is rethrown only after the
    // stripes are released and the half-made entry is erased.
    std::exception_ptr failure;
    const auto by_id_step = [&] {
      by_id_.CreateAndOrUpdate(id, [&](std::weak_ptr<FileInfo>* entry, bool inserted) {
        result = entry->lock();
        if (result != nullptr) return;
        if (!inserted) {
          // The optional lives outside the callback, so the mutex stays held after the stripe is
          // released and until the wait begins. Remove needs this stripe to erase the entry and
          // then this mutex to notify, so its wakeup cannot be missed.
          wait_lock.emplace(&close_wait_mutex_);
          return;
        }
        try {
          result = create();
          *entry = result;
          *created = true;
        } catch (...) {
          failed = true;
          failure = std::current_exception();
        }
      });
    };
    if (path == nullptr) {
      by_id_step();
    } else {
      by_path_.CreateAndOrUpdate(*path, [&](file_id_t* mapped, bool inserted) {
        // For example, if the path maps to 7 and the open is for 9, the collision is counted and
        // the path then maps to 9; the entry of 7 in the id map is not touched.
        if (!inserted && *mapped != id) {
          LOG(INFO) << "File path collision of path " << *path << " overwriting file id "
                    << mapped->Get() << " with file id " << id.Get()
                    << ". This usually happens with highly concurrent "
                    << "Open/Rename/Delete workloads that work on same "
                    << "files.";
          volume_handle_definitions::concurrent_rename_path_map_collision.Increment();
        }
        *mapped = id;
        by_id_step();
      });
    }
    if (failed) {
      by_id_.UpdateAndMaybeErase(id, [](std::weak_ptr<FileInfo>* entry) { return entry->expired(); });
      if (path != nullptr) {
        // The path goes only if it still maps to this id, since another open may have pointed it
        // elsewhere once the stripes were released.
        by_path_.UpdateAndMaybeErase(*path, [id](file_id_t* mapped) { return *mapped == id; });
      }
      {
        MutexLock lock(&close_wait_mutex_);
        file_closed_.NotifyAll();
      }
      std::rethrow_exception(failure);
    }
    if (wait_lock.has_value()) {
      WaitForClose(&*wait_lock);
      continue;
    }
    return result;
  }
}

VolumeOpenFiles::FileInfoPtr VolumeOpenFiles::FindLocked(file_id_t id, bool wait,
                                                         std::optional<MutexLock>* wait_lock) {
  FileInfoPtr result;
  by_id_.FindAndApply(id, [&](std::weak_ptr<FileInfo>* entry) {
    result = entry->lock();
    if (result == nullptr && wait) wait_lock->emplace(&close_wait_mutex_);
  });
  return result;
}

VolumeOpenFiles::FileInfoPtr VolumeOpenFiles::Find(file_id_t id, bool wait) {
  // Most lookups are of files that are not open: stat and lookup results
  // of every file pass here.
  if (by_id_.Size() == 0) return nullptr;
  for (;;) {
    std::optional<MutexLock> wait_lock;
    FileInfoPtr result = FindLocked(id, wait, &wait_lock);
    if (!wait_lock.has_value()) return result;
    WaitForClose(&*wait_lock);
  }
}

VolumeOpenFiles::FileInfoPtr VolumeOpenFiles::Find(const std::string& path, bool wait) {
  for (;;) {
    std::optional<MutexLock> wait_lock;
    FileInfoPtr result;
    // The path is resolved afresh on each pass, because after a wait it may map to another id or
    // to none.
    by_path_.FindAndApply(path, [&](file_id_t* mapped) { result = FindLocked(*mapped, wait, &wait_lock); });
    if (!wait_lock.has_value()) return result;
    WaitForClose(&*wait_lock);
  }
}

void VolumeOpenFiles::Remove(file_id_t id, const std::string& link_path,
                             const std::string& global_file_id) {
  bool removed = false;
  if (!link_path.empty()) {
    by_path_.UpdateAndMaybeErase(link_path, [&](file_id_t* mapped) {
      if (*mapped != id) {
        LOG(INFO) << link_path << " mapped to " << mapped->Get() << " but file " << id.Get()
                  << " was removed. file " << global_file_id;
        return false;
      }
      removed = by_id_.UpdateAndMaybeErase(
          id, [](std::weak_ptr<FileInfo>* entry) { return entry->expired(); });
      return true;
    });
  }
  // Still needed when the link path was empty, had no entry or maps to another id, since the id
  // was then not looked up above.
  if (!removed) {
    // The entry may belong to a live file already: one that took this id
    // over (a new version) before this one's close ran.
    bool erased = false;
    const bool present = by_id_.UpdateAndMaybeErase(id, [&](std::weak_ptr<FileInfo>* entry) {
      erased = entry->expired();
      return erased;
    });
    // Nothing left the table here, so there is no waiter to wake.
    if (!present || !erased) return;
  }
  MutexLock lock(&close_wait_mutex_);
  file_closed_.NotifyAll();
}

bool VolumeOpenFiles::Unlink(const std::string& path) {
  // The file's reference is dropped only after the map's locks are
  // released: the last one would close the file, which takes them.
  FileInfoPtr file;
  const bool present = by_path_.UpdateAndMaybeErase(path, [&](file_id_t* mapped) {
    std::optional<MutexLock> no_wait;
    file = FindLocked(*mapped, false, &no_wait);
    if (file != nullptr) file->ClearPath();
    return true;
  });
  return present;
}

void VolumeOpenFiles::Rename(const std::string& path, const std::string& new_path) {
  // Without this return, renaming a path to itself would write its entry and then erase it in the
  // last step, as it would still map to source_id.
  if (path == new_path) return;
  FileInfoPtr source;
  FileInfoPtr target;
  file_id_t source_id;
  // The id is copied out and this stripe released before the one of new_path is taken, so opposite
  // renames never hold one path stripe while waiting for the other. With a mapped to 7 and b to 9,
  // renaming a to b clears the path of file 9 if it is open under b, maps b to 7 and erases a.
  if (by_path_.FindAndApply(path, [&](file_id_t* mapped) { source_id = *mapped; })) {
    by_path_.CreateAndOrUpdate(new_path, [&](file_id_t* mapped, bool inserted) {
      std::optional<MutexLock> no_wait;
      if (!inserted) {
        // A file open under the new name loses it.
        target = FindLocked(*mapped, false, &no_wait);
        if (target != nullptr && target->GetPath() == new_path) target->ClearPath();
      }
      source = FindLocked(source_id, false, &no_wait);
      if (source != nullptr) source->RenamePath(path, new_path);
      *mapped = source_id;
    });
    // An open of the old name since the lookup above made the path another
    // file's: that one keeps it.
    by_path_.UpdateAndMaybeErase(path, [&](file_id_t* mapped) { return *mapped == source_id; });
    return;
  }
  // The old name has no entry, so there is no id to move, but whatever was registered under the
  // new name still loses it.
  by_path_.UpdateAndMaybeErase(new_path, [&](file_id_t* mapped) {
    std::optional<MutexLock> no_wait;
    target = FindLocked(*mapped, false, &no_wait);
    if (target != nullptr && target->GetPath() == new_path) target->ClearPath();
    return true;
  });
}

bool VolumeOpenFiles::Rekey(file_id_t old_id, file_id_t new_id, const std::string& path) {
  if (old_id == new_id) return true;
  std::weak_ptr<FileInfo> moved;
  if (!by_id_.Erase(old_id, &moved)) return false;
  // Inserts a copy, keeping the weak pointer in hand so that it can go back under old_id when
  // new_id is already taken.
  if (!by_id_.Insert(new_id, moved)) {
    by_id_.Insert(old_id, std::move(moved));
    return false;
  }
  if (!path.empty()) {
    by_path_.FindAndApply(path, [&](file_id_t* mapped) { *mapped = new_id; });
  }
  return true;
}

void VolumeOpenFiles::Stage(file_id_t id, const FileInfoPtr& file) {
  MutexLock lock(&staged_mutex_);
  staged_.emplace(id, file);
}

void VolumeOpenFiles::Unstage(file_id_t id) {
  // Declared outside the block so that it is destroyed after the mutex is released; if it is the
  // last reference, the file's close then runs without that mutex held.
  FileInfoPtr dropped;
  {
    MutexLock lock(&staged_mutex_);
    const auto found = staged_.find(id);
    if (found == staged_.end()) return;
    dropped = std::move(found->second);
    staged_.erase(found);
  }
}

bool VolumeOpenFiles::IsStaged(file_id_t id) {
  MutexLock lock(&staged_mutex_);
  return staged_.contains(id);
}

std::vector<VolumeOpenFiles::FileInfoPtr> VolumeOpenFiles::TakeUnusedStaged(
    FunctionRef<bool(FileInfo&)> collectable) {
  std::vector<FileInfoPtr> taken;
  MutexLock lock(&staged_mutex_);
  for (auto it = staged_.begin(); it != staged_.end();) {
    // A count of one means only this map holds the file, and collectable is not asked about files
    // in use. The reference is moved out, not dropped, so a concurrent Find can still obtain the
    // live file until the caller lets go.
    if (it->second.use_count() == 1 && collectable(*it->second)) {
      taken.push_back(std::move(it->second));
      it = staged_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<VolumeOpenFiles::FileInfoPtr> VolumeOpenFiles::TakeAllStaged() {
  std::vector<FileInfoPtr> taken;
  MutexLock lock(&staged_mutex_);
  taken.reserve(staged_.size());
  // Moving leaves null pointers behind, so the clear below closes no file while the mutex is held.
  for (auto& [id, file] : staged_) taken.push_back(std::move(file));
  staged_.clear();
  return taken;
}

size_t VolumeOpenFiles::staged_count() {
  MutexLock lock(&staged_mutex_);
  return staged_.size();
}

// Reads the mapping alone without consulting the id map, so the id returned may belong to a file
// that is already closing.
file_id_t VolumeOpenFiles::PathEntry(const std::string& path) {
  return by_path_.Get(path);
}

}  // namespace velmora
