// The high-level callbacks, their table and init.  Every callback but
// release, flock and fsyncdir makes the caller's HighLevelOperationContext
// current for exactly its adapter call; the context is closed before the
// result goes back to libfuse.

#include "fuse/highlevel_operations.h"

#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "fuse/fuse_helper.h"
#include "fuse/highlevel_operation_context.h"
#include "fuse/kernel_held_handles.h"
#include "io/read_result.h"
#include "posix/directory_handle.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "threads/alternate_signal_stack.h"
#include "threads/mutex.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

namespace {

std::atomic<HighlevelAdapter*> current_path_adapter{nullptr};
std::atomic<PathInvalidationSeam> path_invalidation_seam{nullptr};

// The RENAME_* flags a rename may carry; anything else is refused.
constexpr unsigned int kPathRenameNoReplace = 1;
constexpr unsigned int kPathRenameExchange = 2;

HighlevelAdapter* PathAdapter() { return current_path_adapter.load(std::memory_order_acquire); }

FileHandle* PathFileOf(const fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<FileHandle*>(fi->fh) : nullptr;
}

DirectoryHandle* PathDirectoryOf(const fuse_file_info* fi) {
  return reinterpret_cast<DirectoryHandle*>(fi->fh);
}

// The handles the kernel holds in this mode.  A directory's entry also
// keeps the listing record libfuse wraps it in (the buffer its readdir
// hands the filler).  Never destroyed: a callback may still run while the
// process exits.
KernelHeldHandleSet& GetPathHeldHandles() {
  static KernelHeldHandleSet* const held = new KernelHeldHandleSet;
  return *held;
}

void KernelHoldsPathHandle(FileHandle* handle) { GetPathHeldHandles().Holds(handle); }
void KernelHoldsPathHandle(DirectoryHandle* handle) { GetPathHeldHandles().Holds(handle); }
void KernelGaveUpPathHandle(FileHandle* handle) { GetPathHeldHandles().GaveUp(handle); }
void KernelGaveUpPathHandle(DirectoryHandle* handle) { GetPathHeldHandles().GaveUp(handle); }
void NoteListingRecord(DirectoryHandle* handle, void* record) {
  GetPathHeldHandles().NoteListingRecord(handle, record);
}

// The caller's identity for one adapter call.  libfuse's workers get their
// alternate signal stack on their first callback.
class CallerScope {
 public:
  HighLevelOperationContext* context() { return &context_; }

 private:
  struct SignalStack {
    SignalStack() { EnsureAlternateSignalStack(); }
  };
  // Before the context: its construction may already need the stack.
  SignalStack signal_stack_;
  HighLevelOperationContext context_;
};

// Open and create: the kernel's page cache as the adapter's open chose.
void ApplyOpenCachePolicy(PageCachePolicy policy, fuse_file_info* fi) {
  fi->direct_io = policy == PageCachePolicy::kDirectIo ? 1 : 0;
  fi->keep_cache = policy == PageCachePolicy::kKeepPageCache ? 1 : 0;
}

void InvalidateLockedPath(const char* path) {
  if (PathInvalidationSeam seam = path_invalidation_seam.load(std::memory_order_acquire)) {
    seam(path);
    return;
  }
  const fuse_context* context = fuse_get_context();
  if (context == nullptr || context->fuse == nullptr) return;
  // ENOENT: libfuse knows no node for the path, so the kernel caches none.
  const int result = fuse_invalidate_path(context->fuse, path);
  if (result != 0 && result != -ENOENT) {
    LOG(INFO) << "Failed to invalidate the kernel's cache of a locked file: " << ErrnoToString(-result);
  }
}

// ---- Callbacks ----

int highlevel_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  CallerScope caller;
  return fi != nullptr ? PathAdapter()->fgetattrByHandle(PathFileOf(fi), st) : PathAdapter()->getattrFuse(path, st);
}

int highlevel_readlink(const char* path, char* buffer, size_t size) {
  CallerScope caller;
  return PathAdapter()->readlink(path, buffer, size);
}

int highlevel_mknod(const char* path, mode_t mode, dev_t device) {
  CallerScope caller;
  return PathAdapter()->mknod(path, mode, device);
}

int highlevel_mkdir(const char* path, mode_t mode) {
  CallerScope caller;
  return PathAdapter()->mkdir(path, mode);
}

int highlevel_unlink(const char* path) {
  CallerScope caller;
  return PathAdapter()->unlink(path);
}

int highlevel_rmdir(const char* path) {
  CallerScope caller;
  return PathAdapter()->rmdir(path);
}

int highlevel_symlink(const char* target, const char* link_path) {
  CallerScope caller;
  return PathAdapter()->symlink(target, link_path);
}

int highlevel_rename(const char* old_path, const char* new_path, unsigned int flags) {
  // The metadata service cannot swap two names; a flag nobody knows (a
  // whiteout) must not be taken for a plain rename either.
  if ((flags & kPathRenameExchange) != 0) return -EOPNOTSUPP;
  if ((flags & ~kPathRenameNoReplace) != 0) return -EINVAL;
  CallerScope caller;
  return PathAdapter()->rename(old_path, new_path, (flags & kPathRenameNoReplace) != 0);
}

int highlevel_link(const char* existing_path, const char* new_path) {
  CallerScope caller;
  return PathAdapter()->link(existing_path, new_path);
}

int highlevel_chmod(const char* path, mode_t mode, fuse_file_info* /*fi*/) {
  CallerScope caller;
  const int result = PathAdapter()->chmod(path, mode);
  // With default permissions a non-owner's mode change is the kernel
  // dropping set-id bits for another user's write.
  if (result != -EPERM || PathAdapter()->options()->no_default_permissions_) return result;
  return PathAdapter()->DropSetIdBits(path, mode) == 0 ? 0 : result;
}

int highlevel_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* /*fi*/) {
  CallerScope caller;
  return PathAdapter()->chown(path, uid, gid);
}

int highlevel_truncate(const char* path, off_t size, fuse_file_info* fi) {
  CallerScope caller;
  return fi != nullptr ? PathAdapter()->ftruncate(size, PathFileOf(fi)) : PathAdapter()->truncate(path, size);
}

int highlevel_utimens(const char* path, const struct timespec times[2], fuse_file_info* /*fi*/) {
  CallerScope caller;
  return PathAdapter()->utimens(path, times);
}

int highlevel_open(const char* path, fuse_file_info* fi) {
  ConcurrentOperationScope in_flight(&concurrent_open_ops);
  FileHandle* handle = nullptr;
  PageCachePolicy policy = PageCachePolicy::kInvalidatePageCache;
  int result;
  {
    CallerScope caller;
    result = PathAdapter()->open(path, fi->flags, &handle, &policy);
  }
  if (result == 0) {
    KernelHoldsPathHandle(handle);
    fi->fh = reinterpret_cast<uint64_t>(handle);
    ApplyOpenCachePolicy(policy, fi);
  }
  return result;
}

int highlevel_read(const char* /*path*/, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  TraceScope trace("fuse_read");
  TraceSpan span("fuse_read::begin", "fuse_read::end");
  ConcurrentOperationScope in_flight(&concurrent_read_ops);
  if (IsNoopIoEnabled()) {
    std::memset(buffer, 0, size);
    return static_cast<int>(size);
  }
  // libfuse's own buffer: the data is read into it without another copy.
  ReadResultCollector collector(static_cast<int64_t>(size), buffer);
  CallerScope caller;
  return PathAdapter()->read(collector.view(), size, offset, PathFileOf(fi));
}

int highlevel_write(const char* /*path*/, const char* data, size_t size, off_t offset,
                    fuse_file_info* fi) {
  TraceScope trace("fuse_write");
  TraceSpan span("fuse_write::begin", "fuse_write::end");
  ConcurrentOperationScope in_flight(&concurrent_write_ops);
  if (IsNoopIoEnabled()) return static_cast<int>(size);
  int64_t result;
  {
    CallerScope caller;
    result = PathAdapter()->write(data, size, offset, false, PathFileOf(fi));
  }
  if (result < 0) return static_cast<int>(result);
  // The count the adapter stored: a short write answered as whole would
  // lose the rest without the application knowing.  A write is at most the
  // connection's max_write, so the count fits.
  return static_cast<int>(std::min<int64_t>(result, static_cast<int64_t>(size)));
}

int highlevel_statfs(const char* path, struct statvfs* out) {
  CallerScope caller;
  return PathAdapter()->statfs(path, out);
}

int highlevel_flush(const char* /*path*/, fuse_file_info* fi) {
  TraceScope trace("fuse_flush");
  TraceSpan span("fuse_flush::begin", "fuse_flush::end");
  CallerScope caller;
  // A close must not lose its data because the closing process was
  // interrupted: libfuse's interrupt state does not cancel a flush.
  caller.context()->SetCancelCallback(nullptr);
  return PathAdapter()->flush(PathFileOf(fi));
}

int highlevel_release(const char* /*path*/, fuse_file_info* fi) {
  TraceScope trace("fuse_release");
  TraceSpan span("fuse_release::begin", "fuse_release::end");
  EnsureAlternateSignalStack();
  FileHandle* handle = PathFileOf(fi);
  KernelGaveUpPathHandle(handle);
  const int result = PathAdapter()->release(fi->lock_owner, &handle);
  fi->fh = 0;
  return result;
}

int highlevel_fsync(const char* /*path*/, int datasync, fuse_file_info* fi) {
  TraceScope trace("fuse_fsync");
  TraceSpan span("fuse_fsync::begin", "fuse_fsync::end");
  if (IsNoopIoEnabled()) return 0;
  CallerScope caller;
  return PathAdapter()->fsync(PathFileOf(fi), datasync != 0);
}

int highlevel_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  vl::vector<XAttrSetItem> items;
  items.push_back(XAttrSetItem{.name = name, .value = value, .size = size, .flags = flags});
  CallerScope caller;
  return PathAdapter()->setxattr(path, items);
}

int highlevel_getxattr(const char* path, const char* name, char* buffer, size_t size) {
  CallerScope caller;
  return PathAdapter()->getxattr(path, name, buffer, size);
}

int highlevel_listxattr(const char* path, char* buffer, size_t size) {
  CallerScope caller;
  return PathAdapter()->listxattr(path, buffer, size);
}

int highlevel_removexattr(const char* path, const char* name) {
  CallerScope caller;
  return PathAdapter()->removexattr(path, name);
}

int highlevel_opendir(const char* path, fuse_file_info* fi) {
  DirectoryHandle* handle = nullptr;
  int result;
  {
    CallerScope caller;
    result = PathAdapter()->opendir(path, &handle);
  }
  if (result == 0) {
    KernelHoldsPathHandle(handle);
    fi->fh = reinterpret_cast<uint64_t>(handle);
  }
  return result;
}

int highlevel_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
                      fuse_file_info* fi, fuse_readdir_flags /*flags*/) {
  // Every entry carries the offset the next request continues from, so
  // libfuse passes each page on as it is filled; its filler answers 1 once
  // the kernel's buffer is full, which ends the page.
  const DirectoryFillHelper fill = [buffer, filler](const char* name, const char* /*volume_uuid*/,
                                                    struct stat* /*st*/, int64_t /*snapshot*/,
                                                    int64_t position, int64_t /*entry_validity_ms*/,
                                                    int64_t /*attribute_validity_ms*/) {
    return filler(buffer, name, nullptr, static_cast<off_t>(position + 1), static_cast<fuse_fill_dir_flags>(0)) ==
           0;
  };
  if (offset == 0) NoteListingRecord(PathDirectoryOf(fi), buffer);
  CallerScope caller;
  return PathAdapter()->readdir(path, offset, fill, PathDirectoryOf(fi));
}

int highlevel_releasedir(const char* /*path*/, fuse_file_info* fi) {
  DirectoryHandle* handle = PathDirectoryOf(fi);
  KernelGaveUpPathHandle(handle);
  int result;
  {
    CallerScope caller;
    result = PathAdapter()->releasedir(&handle);
  }
  fi->fh = 0;
  return result;
}

int highlevel_fsyncdir(const char* /*path*/, int /*datasync*/, fuse_file_info* /*fi*/) { return 0; }

int highlevel_access(const char* path, int mask) {
  CallerScope caller;
  return PathAdapter()->access(path, mask);
}

int highlevel_create(const char* path, mode_t mode, fuse_file_info* fi) {
  FileHandle* handle = nullptr;
  PageCachePolicy policy = PageCachePolicy::kInvalidatePageCache;
  int result;
  {
    CallerScope caller;
    result = PathAdapter()->create(path, mode, fi->flags, &handle, &policy, nullptr);
  }
  if (result == 0) {
    KernelHoldsPathHandle(handle);
    fi->fh = reinterpret_cast<uint64_t>(handle);
    ApplyOpenCachePolicy(policy, fi);
  }
  return result;
}

int highlevel_lock(const char* path, fuse_file_info* fi, int cmd, struct flock* lock) {
  int result;
  {
    CallerScope caller;
    result = PathAdapter()->lock(path, PathFileOf(fi), fi->lock_owner, cmd, lock);
  }
  // Data another client wrote before the lock was granted must be read
  // afresh, not from the kernel's pages of before.
  if (result == 0 && path != nullptr && (cmd == F_SETLK || cmd == F_SETLKW)) {
    InvalidateLockedPath(path);
  }
  return result;
}

int highlevel_flock(const char* path, fuse_file_info* fi, int op) {
  struct flock lock {};
  lock.l_type = (op & LOCK_SH) != 0 ? F_RDLCK : (op & LOCK_EX) != 0 ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // The whole file: a length of -1, not 0.
  lock.l_len = -1;
  EnsureAlternateSignalStack();
  return PathAdapter()->lock(path, PathFileOf(fi), fi->lock_owner, (op & LOCK_NB) != 0 ? F_SETLK : F_SETLKW, &lock);
}

int highlevel_fallocate(const char* /*path*/, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  // Zeroing, collapsing, inserting or unsharing ranges would need data to
  // be moved or written; answering success would leave the file unchanged.
  if ((mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)) != 0) return -EOPNOTSUPP;
  const bool punch_hole = (mode & FALLOC_FL_PUNCH_HOLE) != 0;
  // Space is never reserved ahead: preallocating without growing the file
  // changes nothing that can be seen.
  if (!punch_hole && (mode & FALLOC_FL_KEEP_SIZE) != 0) return 0;
  CallerScope caller;
  return PathAdapter()->fallocate(PathFileOf(fi), punch_hole, offset, length);
}

int highlevel_ioctl(const char* path, unsigned int cmd, void* /*arg*/, fuse_file_info* /*fi*/,
                    unsigned int /*flags*/, void* data) {
  CallerScope caller;
  return PathAdapter()->ioctl(path, cmd, data);
}

void highlevel_destroy(void* /*private_data*/) {}

}  // namespace

void SetCurrentHighlevelAdapter(HighlevelAdapter* adapter) {
  current_path_adapter.store(adapter, std::memory_order_release);
}
HighlevelAdapter* CurrentHighlevelAdapter() { return PathAdapter(); }

int64_t ReleasePathHandlesTheKernelKept() {
  return GetPathHeldHandles().CloseLeft(
      [](FileHandle** handle) { return PathAdapter()->release(0, handle); },
      [](DirectoryHandle** handle) { PathAdapter()->releasedir(handle); });
}

void DestroyHighLevelSession(fuse* handle) {
  if (handle == nullptr) return;
  HighLevelTeardownScope teardown;
  fuse_destroy(handle);
}

void SetPathInvalidationSeamForTesting(PathInvalidationSeam seam) {
  path_invalidation_seam.store(seam, std::memory_order_release);
}

fuse_operations* MakeHighLevelOperations(fuse_operations* ops) {
  std::memset(ops, 0, sizeof(*ops));
  ops->getattr = &highlevel_getattr;
  ops->readlink = &highlevel_readlink;
  ops->mknod = &highlevel_mknod;
  ops->mkdir = &highlevel_mkdir;
  ops->unlink = &highlevel_unlink;
  ops->rmdir = &highlevel_rmdir;
  ops->symlink = &highlevel_symlink;
  ops->rename = &highlevel_rename;
  ops->link = &highlevel_link;
  ops->chmod = &highlevel_chmod;
  ops->chown = &highlevel_chown;
  ops->truncate = &highlevel_truncate;
  ops->open = &highlevel_open;
  ops->read = &highlevel_read;
  ops->write = &highlevel_write;
  ops->statfs = &highlevel_statfs;
  ops->flush = &highlevel_flush;
  ops->release = &highlevel_release;
  ops->fsync = &highlevel_fsync;
  ops->setxattr = &highlevel_setxattr;
  ops->getxattr = &highlevel_getxattr;
  ops->listxattr = &highlevel_listxattr;
  ops->removexattr = &highlevel_removexattr;
  ops->opendir = &highlevel_opendir;
  ops->readdir = &highlevel_readdir;
  ops->releasedir = &highlevel_releasedir;
  ops->fsyncdir = &highlevel_fsyncdir;
  ops->init = &HighLevelInit;
  ops->destroy = &highlevel_destroy;
  ops->access = &highlevel_access;
  ops->create = &highlevel_create;
  ops->lock = &highlevel_lock;
  ops->utimens = &highlevel_utimens;
  ops->ioctl = &highlevel_ioctl;
  ops->flock = &highlevel_flock;
  ops->fallocate = &highlevel_fallocate;
  return ops;
}

void* HighLevelInit(fuse_conn_info* conn, fuse_config* config) {
  HighlevelAdapter* adapter = CurrentHighlevelAdapter();
  CHECK(adapter != nullptr) << "init without a path adapter";
  NegotiateFuseCapabilities(conn, adapter->options());
  config->hard_remove = 0;
  config->use_ino = 1;
  config->nullpath_ok = 0;
  const fuse_context* context = fuse_get_context();
  return context != nullptr ? context->private_data : nullptr;
}

}  // namespace velmora
