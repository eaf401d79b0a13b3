#include "posix/file_handle_calls.h"

#include <cerrno>
#include <exception>
#include <limits>
#include <memory>

#include "base/exceptions.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/advisory_lock_manager.h"
#include "file/file_handle.h"
#include "posix/errno_translation.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace velmora {

namespace {

std::string HandledExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

int ApplyPosixLock(FileHandle* fh, int cmd, struct flock* lock, uint64_t owner, bool* range_locked) {
  if (range_locked != nullptr) *range_locked = false;
  const int64_t start = lock->l_start;
  int64_t length = lock->l_len;
  // A range whose last byte is the largest offset holds every byte from its
  // start on: it goes as one to the end of the file (length 0), as the
  // kernel hands such a range to the low-level adapter, and not with an end
  // that no offset can hold.
  if (start >= 0 && length > 0 && length - 1 == std::numeric_limits<int64_t>::max() - start) length = 0;
  const bool exclusive = lock->l_type == F_WRLCK;
  switch (cmd) {
    case F_GETLK: {
      const std::unique_ptr<osd::Lock> record = fh->CheckLock(owner, start, length, exclusive);
      // Only this client's record of this very owner means "no conflict":
      // another client's owner may carry the same local number.
      if (record == nullptr || record->owner_id() == fh->GetGlobalOwnerId(owner)) {
        lock->l_type = F_UNLCK;
        return 0;
      }
      const uint64_t holder = AdvisoryLockManager::GetLocalOwnerId(fh->GetGlobalFileId(), record->owner_id());
      lock->l_type = record->exclusive() ? F_WRLCK : F_RDLCK;
      lock->l_start = record->offset();
      lock->l_pid = static_cast<pid_t>(static_cast<uint32_t>(holder));
      lock->l_len = record->length() == -1 ? 0 : record->length();
      return 0;
    }
    case F_SETLK:
    case F_SETLKW:
      if (lock->l_type == F_RDLCK || lock->l_type == F_WRLCK) {
        fh->SetPosixLock(owner, start, length, exclusive, cmd == F_SETLKW);
        if (range_locked != nullptr) *range_locked = true;
        return 0;
      }
      if (lock->l_type == F_UNLCK) {
        fh->ReleaseLock(owner, start, length, false);
        return 0;
      }
      LOG(ERROR) << "Unknown flock->l_type set:" << lock->l_type;
      return -EIO;
    default:
      // Answering 0 would tell the caller a lock it asked for was taken.
      return -EINVAL;
  }
}

int ReleaseLocksBeforeClose(FileHandle* fh, uint64_t owner) {
  try {
    ScopedRpcRetryMode interactive(kInteractive, false);
    fh->ReleaseAllLocksOfOwner(owner);
    return 0;
  } catch (const VelmoraException& e) {
    LOG(WARNING) << "Failed to release all locks of owner " << owner << " for file "
                 << fh->GetGlobalFileId() << " because " << e.what();
    return 0;
  } catch (...) {
    // Not a failure of the cluster (out of memory, say): reported, and the
    // file is still closed.
    return TranslateExceptionToErrno();
  }
}

int CloseAndDestroyHandle(FileHandle** fh, std::string* name) {
  FileHandle* handle = *fh;
  *fh = nullptr;
  // Taken before the close: CloseAndDelete deletes the handle also when the
  // close fails, so nothing of it may be read afterwards.
  std::string file;
  try {
    file = handle->GetGlobalFileId();
  } catch (...) {
  }
  try {
    handle->CloseAndDelete(name);
    return 0;
  } catch (...) {
    // Data the application wrote may not have reached the cluster: the
    // caller hears of it.  The handle is gone either way, as keeping it
    // would keep the file's open state, here and at the metadata service.
    const int result = TranslateExceptionToErrno();
    LOG(ERROR) << "Closing file " << file << " failed: " << HandledExceptionText()
               << "; its handle is destroyed";
    return result;
  }
}

}  // namespace velmora
