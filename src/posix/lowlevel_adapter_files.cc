// The adapter's open files: open, create and release, the data calls
// (read, write, flush, fsync) and the advisory locks, all on the FileHandle
// the kernel keeps in its file-handle word.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "file/advisory_lock_manager.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "data/STORAGESERVICE.pb.h"
#include "metrics/histogram_metric.h"
#include "posix/errno_translation.h"
#include "posix/file_handle_calls.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/lowlevel_definitions.h"
#include "posix/stat_conversion.h"
#include "schemas/open_flags.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"
#include "util/trace.h"
#include "volume/credentials_cache_unix.h"
#include "volume/inode_operations.h"
#include "volume/multivolume_address_translator.h"

namespace velmora {

namespace {

// A missing volume becomes an exception here, so callers use this inside their try block, where it
// turns into a negative errno. The returned pointer is borrowed from `access`, which has to stay
// in scope for as long as the operations are used.
InodeOperations* OperationsOf(const EffectiveVolumeAccess& access) {
  if (access.inode_operations == nullptr) {
    throw PosixErrorException("No volume for the file", EIO);
  }
  return access.inode_operations.get();
}

}  // namespace

// Prints the fields as numbers, so a log line shows exactly what was asked. A write lock from
// SEEK_END with start -5 begins "struct flock{l_type=1, l_whence=2, l_start=-5".
std::ostream& operator<<(std::ostream& out, const struct flock& lock) {
  return out << "struct flock{l_type=" << lock.l_type << ", l_whence=" << lock.l_whence
             << ", l_start=" << static_cast<int64_t>(lock.l_start)
             << ", l_len=" << static_cast<int64_t>(lock.l_len) << ", l_pid=" << lock.l_pid << "}";
}

// Builds the callback that lets a FileHandle drop a directory entry from the kernel's cache. It is
// null when no entry callback was registered. With a context, the directory id is passed on
// unchanged; without one, it is first turned into the number the kernel knows.
InvalidateDentryCallback LowlevelAdapter::EntryInvalidation(const std::string& context, uint64_t inode) {
  if (!invalidate_entry_) return nullptr;
  InvalidateEntryCallback callback = invalidate_entry_;
  if (!context.empty()) {
    return [callback](file_id_t directory, const std::string& name) { callback(directory.Get(), name); };
  }
  // The directory arrives as an id within its volume, so `inode` supplies the partition for the
  // global address, which ToFuse then maps to the kernel's number. The lambda holds `this` for the
  // translator, so it must not be called once the adapter is gone.
  return [this, callback, inode](file_id_t directory, const std::string& name) {
    callback(ToFuse(translator_->GetGlobalAddressInSamePartition(global_ino_t(inode), directory).Get()),
             name);
  };
}

// --- open, create, release ---

int LowlevelAdapter::open(const std::string& context, uint64_t ino, int flags, FileHandle** fh,
                          struct stat* attr, int* attr_timeout, PageCachePolicy* page_cache_policy,
                          const std::function<void(const char*, Range)>& page_cache_store,
                          const pbrpc::IoPolicy* io_policy, bool merge_io_policy, bool reuse_option,
                          bool clear_special_capabilities) {
  // The body may run a second time with another number, when the kernel's one has gone stale. It
  // therefore has to work from `number`; using `ino` inside the lambda would repeat the stale
  // lookup.
  return RunRevalidated(context, ino, [&](uint64_t number) {
    return OpenBody(context, number, flags, fh, attr, attr_timeout, page_cache_policy, page_cache_store,
                    io_policy, merge_io_policy, reuse_option, clear_special_capabilities);
  });
}

int LowlevelAdapter::OpenBody(const std::string& context, uint64_t number, int flags, FileHandle** fh,
                              struct stat* attr, int* attr_timeout, PageCachePolicy* page_cache_policy,
                              const std::function<void(const char*, Range)>& page_cache_store,
                              const pbrpc::IoPolicy* io_policy, bool merge_io_policy, bool reuse_option,
                              bool clear_special_capabilities) {
  // The checks stand outside the try block: a null out pointer ends the process instead of coming
  // back as an errno.
  CHECK(fh != nullptr) << "fh != nullptr";
  CHECK(attr_timeout != nullptr) << "attr_timeout != nullptr";
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpOpen);
  // Stops the watch on each way out, including the returns from the catch block.
  const ScopeExit stop([watched] { watched->Stop(); });
  LatencyHistogramMetric::ScopeTimer timer(&lowlevel::open_latency);
  try {
    // Two numbers are in play from here: `inode` finds the volume, while `number` is the kernel's
    // own and serves for the invalidation, st_ino and the stale rule.
    const uint64_t inode = FromFuse(number);
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, inode, false, true, &access);
    InodeOperations* operations = OperationsOf(access);
    pbrpc::Stat stat;
    int32_t timeout = 0;
    // The unique_ptr owns the handle until the end of the body, so an exception in the later steps
    // destroys it and leaves *fh untouched. O_DIRECT is passed twice, as a bit of the converted
    // flags and as a request of its own; create passes only the bit.
    std::unique_ptr<FileHandle> handle(operations->OpenWithPolicy(
        access.snapshot_version, access.file_or_directory_id,
        static_cast<int32_t>(schemas::OpenFlagsToSystemV(flags)), (flags & O_DIRECT) != 0,
        start_time_ms_, &stat, &timeout, page_cache_policy, page_cache_store, io_policy,
        merge_io_policy, reuse_option, clear_special_capabilities, false,
        EntryInvalidation(context, inode)));
    if (handle == nullptr) throw PosixErrorException("The open gave no handle", EIO);
    *attr_timeout = timeout;
    // Uses the number of this run, so after a rerun the attributes dropped are those of the file
    // really opened.
    if (invalidate_inode_) invalidate_inode_(number);
    // Has to follow the assignment of the volume's timeout, which it overrides: with 0 the kernel
    // does not reuse these attributes for later calls.
    if (ActsForFixedIdentity()) *attr_timeout = 0;
    // Attributes are optional for open, whereas create insists on them.
    if (attr != nullptr) {
      ConvertVelmoraStatToUnix(operations->volume_state(), stat, attr);
      // Set after the conversion so that the kernel's number is the one that stays; after a rerun
      // it is the replacement file's number, not the one the caller passed.
      attr->st_ino = number;
    }
    *fh = handle.release();
    return 0;
  } catch (...) {
    // The number goes along because an ENOENT for it may mean a stale id, which is what leads
    // RunRevalidated to try again.
    return TranslateWithStaleRule(context, number);
  }
}

int LowlevelAdapter::create(const std::string& context, uint64_t parent, const char* name, mode_t mode,
                            int flags, FileHandle** fh, struct stat* attr, int* attr_timeout,
                            int* entry_timeout, PageCachePolicy* page_cache_policy) {
  // Here the number that can go stale is the parent's; the name is the same in both runs. If a
  // file has since taken the directory's name, the rerun ends in -ENOTDIR.
  return RunRevalidated(context, parent, [&](uint64_t number) {
    return CreateBody(context, number, name, mode, flags, fh, attr, attr_timeout, entry_timeout,
                      page_cache_policy);
  });
}

int LowlevelAdapter::CreateBody(const std::string& context, uint64_t parent_number, const char* name,
                                mode_t mode, int flags, FileHandle** fh, struct stat* attr,
                                int* attr_timeout, int* entry_timeout,
                                PageCachePolicy* page_cache_policy) {
  CHECK(fh != nullptr && name != nullptr && attr != nullptr) << "fh, name, attr != nullptr";
  CHECK(attr_timeout != nullptr && entry_timeout != nullptr) << "timeouts != nullptr";
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpCreate);
  const ScopeExit stop([watched] { watched->Stop(); });
  try {
    const uint64_t parent = FromFuse(parent_number);
    EffectiveVolumeAccess access;
    GetVolumeByInode(context, parent, false, true, &access);
    InodeOperations* operations = OperationsOf(access);
    pbrpc::Stat stat;
    // O_DIRECT travels as its converted bit only.
    std::unique_ptr<FileHandle> handle(operations->CreateFile(
        access.snapshot_version, access.file_or_directory_id, name,
        static_cast<int32_t>(schemas::OpenFlagsToSystemV(flags)), false, mode, options_->umask_,
        EntryInvalidation(context, parent), &stat, page_cache_policy));
    if (handle == nullptr) throw PosixErrorException("The create gave no handle", EIO);
    *attr_timeout = operations->metadata_cache_call();
    *entry_timeout = options_->default_permissions_ ? *attr_timeout : 0;
    // Takes attr_timeout by pointer and may lower it, to 0 for a fixed identity. The entry timeout
    // was copied before this call and so keeps the cache's lifetime; without default permissions
    // it is already 0.
    ConvertAfterCreate(access, stat, context, parent, attr, attr_timeout);
    *fh = handle.release();
    return 0;
  } catch (...) {
    return TranslateWithStaleRule(context, parent_number);
  }
}

int LowlevelAdapter::release(FileHandle** fh) {
  LatencyHistogramMetric::ScopeTimer timer(&lowlevel::release_latency);
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpRelease);
  const ScopeExit stop([watched] { watched->Stop(); });
  CHECK(fh != nullptr && *fh != nullptr)
      << "file_handle != nullptr: Crashing since release() was called on a file which was not opened.";
  // Filled in while closing, because the handle can no longer be asked for its name afterwards.
  std::string name;
  const int result = CloseAndDestroyHandle(fh, &name);
  // A failed close is reported, yet the handle is destroyed and *fh is null all the same, so the
  // caller must not release it again. The probe runs only after a successful close.
  if (result != 0) return result;
  ProbeMdtestFile(name);
  return 0;
}

// Drops the owner's locks first, since that needs the handle which the other release destroys. An
// error of the close outranks one of the locks, and a failed unlock does not prevent the close.
int LowlevelAdapter::release(FileHandle** fh, uint64_t lock_owner) {
  // Repeats the check of the inner release because *fh is already used before that call.
  CHECK(fh != nullptr && *fh != nullptr)
      << "file_handle != nullptr: Crashing since release() was called on a file which was not opened.";
  const int lock_result = ReleaseLocksBeforeClose(*fh, lock_owner);
  const int result = release(fh);
  return result != 0 ? result : lock_result;
}

// --- read, write, flush, fsync ---

int LowlevelAdapter::read(ReadResultView* view, uint64_t size, int64_t offset, FileHandle* fh) {
  TraceSpan span("LowlevelAdapter::read::begin", "LowlevelAdapter::read::end");
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpRead);
  const ScopeExit stop([watched] { watched->Stop(); });
  CHECK(view != nullptr) << "result != nullptr";
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since read() was called on a file which was not opened.";
  try {
    // Gives the number of bytes read or a negative errno. For a file of 5 bytes, asking for 100 at
    // offset 0 gives 5, and any read at offset 5 gives 0.
    return fh->Read(view, Range(offset, static_cast<int64_t>(size)), nullptr, nullptr);
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

int64_t LowlevelAdapter::write(const char* buf, uint64_t size, int64_t offset, FileHandle* fh,
                               bool force_sync, bool clear_special_capabilities,
                               const std::function<void(int)>& callback) {
  TraceSpan span("LowlevelAdapter::write::begin", "LowlevelAdapter::write::end");
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpWrite);
  const ScopeExit stop([watched] { watched->Stop(); });
  CHECK(buf != nullptr) << "buf != nullptr";
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since write() was called on a file which was not opened.";
  try {
    // A full count may only mean that the write-back took the data. If the device is full, a
    // 4-byte write can still return 4, with -ENOSPC following from fsync or flush.
    return fh->Write(buf, Range(offset, static_cast<int64_t>(size)), force_sync, clear_special_capabilities,
                     callback);
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

int LowlevelAdapter::flush(FileHandle* fh, uint64_t lock_owner) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpFlush);
  const ScopeExit stop([watched] { watched->Stop(); });
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since flush() was called on a file which was not opened.";
  // Every close of a descriptor drops its owner's locks; a failure there
  // does not keep the data from being flushed.
  int lock_result = 0;
  // A VelmoraException is swallowed, so a refused unlock still lets flush return 0. Its handler
  // has to precede the catch-all, which keeps other failures as an errno for the end.
  try {
    fh->ReleaseAllLocksOfOwner(lock_owner);
  } catch (const VelmoraException&) {
  } catch (...) {
    lock_result = TranslateExceptionToErrno();
  }
  try {
    fh->Flush();
  } catch (...) {
    // The data's error wins over a lock error noted above, as lost data matters more to whoever
    // closes the file.
    return TranslateExceptionToErrno();
  }
  return lock_result;
}

int LowlevelAdapter::fsync(FileHandle* fh, bool datasync) {
  // Both kinds of sync share this method but are counted as separate operations.
  WatchedOperation* watched = WatchOperation(&watchdog_, datasync ? kOpFdatasync : kOpFsync);
  const ScopeExit stop([watched] { watched->Stop(); });
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since fsync() was called on a file which was not opened.";
  try {
    // Write-back failures come out of Sync as exceptions, so reaching the return means success.
    fh->Sync(datasync);
    return 0;
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

// --- locks ---

int LowlevelAdapter::lock(uint64_t ino, FileHandle* fh, int cmd, struct flock* lock, uint64_t owner) {
  WatchedOperation* watched = WatchOperation(&watchdog_, kOpLock);
  const ScopeExit stop([watched] { watched->Stop(); });
  CHECK(fh != nullptr) << "fh != nullptr: Crashing since lock() was called on a file which was not opened.";
  CHECK(lock != nullptr) << "lock != nullptr";
  try {
    // Only offsets from the start of the file are accepted; the request is refused before it
    // reaches the handle.
    if (lock->l_whence != SEEK_SET) {
      LOG(ERROR) << "Tried locking a file range for file " << fh->GetGlobalFileId()
                 << " with l_whence != SEEK_SET," << " which is not supported by Velmora at the moment,"
                 << " returning -EINVAL. " << *lock;
      return -EINVAL;
    }
    // Lengths 0 and -1 pass this check, while -2 is refused.
    if (lock->l_len < -1) {
      LOG(ERROR) << "Tried locking a file range for file " << fh->GetGlobalFileId()
                 << " with an offset that is outside of the possible range. " << " Returning -EINVAL. "
                 << *lock;
      return -EINVAL;
    }
    // Set only when a lock was really taken. Queries, unlocks and refusals such as -EAGAIN leave
    // it false, so the kernel keeps its pages. A shared lock of 100 bytes at 4096 drops just that
    // range.
    bool range_locked = false;
    const int result = ApplyPosixLock(fh, cmd, lock, owner, &range_locked);
    // The kernel's pages of the range may predate the lock holder before
    // us.
    if (range_locked && invalidate_range_) invalidate_range_(ino, lock->l_start, lock->l_len);
    return result;
  } catch (...) {
    return TranslateExceptionToErrno();
  }
}

}  // namespace velmora
