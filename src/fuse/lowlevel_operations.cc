// The frame every low-level handler follows, the handlers whose whole work
// is one adapter call and one reply, the forget handlers, the table and its
// init.  Reads and writes are in lowlevel_data.cc, the entry and open
// replies in lowlevel_entries.cc, directory listing in lowlevel_directory.cc.

#include "fuse/lowlevel_operations.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "fuse/fuse_helper.h"
#include "fuse/kernel_held_handles.h"
#include "fuse/lowlevel_handlers.h"
#include "fuse/lowlevel_tracepoints.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "threads/mutex.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

namespace {

// Raw pointers that own nothing: storing a new value, or null, destroys no earlier object, so
// whoever sets one keeps the object alive while handlers can still load it.
std::atomic<LowlevelAdapter*> current_adapter{nullptr};
std::atomic<fuse_session*> notification_session{nullptr};
std::atomic<LatencyLog*> latency_log_override{nullptr};
std::atomic<LowLevelReplySeam> reply_seam{nullptr};
// A bare count that publishes no other data, so relaxed order is enough for it, unlike the
// pointers above.
std::atomic<int64_t> kernel_held_handles{0};

// The handles the kernel holds (KernelHoldsHandle); never destroyed, since
// a handler may still run while the process exits.
KernelHeldHandleSet& GetHeldHandles() {
  static KernelHeldHandleSet* const held = new KernelHeldHandleSet;
  return *held;
}

// A RENAME_* flag the handler knows; anything else is refused.
constexpr unsigned int kRenameNoReplace = 1;
constexpr unsigned int kRenameExchange = 2;

// Closes nothing: handles the kernel still holds at the end are left to
// ReleaseHandlesTheKernelKept, which has to be called separately.
void LowLevelDestroy(void* /*userdata*/) {}

}  // namespace

// ---- Process-wide pointers ----

void SetCurrentLowlevelAdapter(LowlevelAdapter* adapter) {
  // The release store pairs with the acquire loads below: a handler thread that sees the pointer
  // also sees the adapter as it was fully built before the call.
  current_adapter.store(adapter, std::memory_order_release);
}
LowlevelAdapter* CurrentLowlevelAdapter() {
  return current_adapter.load(std::memory_order_acquire);
}
// Does not test for null, and the handlers dereference the result directly. The adapter therefore
// has to be set before the session serves requests and stay set until the last handler has
// returned.
LowlevelAdapter* Adapter() { return current_adapter.load(std::memory_order_acquire); }

void SetKernelNotificationSession(fuse_session* session) {
  notification_session.store(session, std::memory_order_release);
}
fuse_session* KernelNotificationSession() {
  // Null until a session has been set, and again once null is stored, so a caller has to test the
  // result before notifying.
  return notification_session.load(std::memory_order_acquire);
}

void SetLowLevelLatencyLogForTesting(LatencyLog* log) {
  latency_log_override.store(log, std::memory_order_release);
}
LatencyLog* LowLevelLatencyLog() {
  LatencyLog* log = latency_log_override.load(std::memory_order_acquire);
  // Storing a null override brings the process's own log back; the result itself is never null, so
  // LatencyValues can call it without a test.
  return log != nullptr ? log : &lowlevel_operations_latency_log;
}

void CountKernelHandle(int64_t change) {
  // `change` is signed: +1 for an accepted open reply, -1 in lowlevel_release. The reply that
  // hands over a handle and its release may run on different threads, hence the atomic add.
  kernel_held_handles.fetch_add(change, std::memory_order_relaxed);
}
int64_t KernelHeldHandles() { return kernel_held_handles.load(std::memory_order_relaxed); }

// The four overloads put file and directory handles into the same set; the pointer's type selects
// the overload there, and with it the callback that CloseLeft uses for a handle left over.
void KernelHoldsHandle(FileHandle* handle) { GetHeldHandles().Holds(handle); }
void KernelHoldsHandle(DirectoryHandle* handle) { GetHeldHandles().Holds(handle); }
void KernelGaveUpHandle(FileHandle* handle) { GetHeldHandles().GaveUp(handle); }
void KernelGaveUpHandle(DirectoryHandle* handle) { GetHeldHandles().GaveUp(handle); }

int64_t ReleaseHandlesTheKernelKept() {
  // Both callbacks go through Adapter(), so this has to run while the adapter is still set. Each
  // handle goes to the release call of its own kind.
  const int64_t count = GetHeldHandles().CloseLeft(
      [](FileHandle** handle) { return Adapter()->release(handle); },
      [](DirectoryHandle** handle) { Adapter()->releasedir(handle); });
  // These handles get no release request that would count them down, so the whole number is taken
  // off at once: with 3 held and 3 closed here, the count ends at 0.
  kernel_held_handles.fetch_sub(count, std::memory_order_relaxed);
  return count;
}

const std::string& NoVolume() {
  // Allocated once and never freed, so the reference stays valid for a handler that still runs
  // while static objects are destroyed at exit.
  static const std::string* const empty = new std::string();
  return *empty;
}

void SetLowLevelReplySeamForTesting(LowLevelReplySeam seam) {
  reply_seam.store(seam, std::memory_order_release);
}
int SendLowLevelReply(LowLevelReply kind, fuse_req_t req, FunctionRef<int()> send) {
  // Loaded once into a local, so that the null test and the call use the same pointer even if a
  // test changes the seam in between.
  LowLevelReplySeam seam = reply_seam.load(std::memory_order_acquire);
  // `send` only refers to the caller's lambda, which in turn refers to the handler's locals. A
  // seam may call it before returning but must not keep it for later.
  return seam != nullptr ? seam(kind, req, send) : send();
}

// ---- Latency texts ----

void AppendLatencyValue(std::string* text, uint64_t value) {
  // Room for the longest case: a comma, the 20 digits of 18446744073709551615 and the terminator
  // make 22 bytes, so snprintf never truncates and `length` is exactly what was written.
  char digits[24];
  const int length = std::snprintf(digits, sizeof(digits), ",%" PRIu64, value);
  text->append(digits, static_cast<size_t>(length));
}
void AppendLatencyValue(std::string* text, int64_t value) {
  // The longest case is again 22 bytes: a comma, a minus sign, 19 digits and the terminator.
  char digits[24];
  const int length = std::snprintf(digits, sizeof(digits), ",%" PRId64, value);
  text->append(digits, static_cast<size_t>(length));
}
void AppendLatencyValue(std::string* text, const char* value) {
  text->push_back(',');
  // A null text still leaves its comma, so the values after it keep their position: "x", null, 5
  // gives "x,,5". Commas inside `value` are not escaped.
  text->append(value != nullptr ? value : "");
}

std::string LatencyEntryResult(const char* name, fuse_ino_t parent, const char* entry,
                               fuse_ino_t ino) {
  // Builds the text whether or not the log is on, unlike LatencyValues, so a caller that cares
  // about the cost tests IsEnabled first. Parent 1, entry "a" and inode 7 under the name "n" give
  // "n,1,a,7".
  std::string text = name;
  AppendLatencyValue(&text, static_cast<uint64_t>(parent));
  AppendLatencyValue(&text, entry);
  AppendLatencyValue(&text, static_cast<uint64_t>(ino));
  return text;
}

// ---- Table ----

fuse_lowlevel_ops* MakeLowLevelOperations(fuse_lowlevel_ops* ops) {
  // Clears the table first, so that an operation without a handler here stays null, which libfuse
  // takes as not implemented. Without this, a caller's uninitialized struct would leave wild
  // function pointers.
  std::memset(ops, 0, sizeof(*ops));
  ops->init = &LowLevelInit;
  ops->destroy = &LowLevelDestroy;
  ops->lookup = &lowlevel_lookup;
  ops->forget = &lowlevel_forget;
  ops->getattr = &lowlevel_getattr;
  ops->setattr = &lowlevel_setattr;
  ops->readlink = &lowlevel_readlink;
  ops->mknod = &lowlevel_mknod;
  ops->mkdir = &lowlevel_mkdir;
  ops->unlink = &lowlevel_unlink;
  ops->rmdir = &lowlevel_rmdir;
  ops->symlink = &lowlevel_symlink;
  ops->rename = &lowlevel_rename;
  ops->link = &lowlevel_link;
  ops->open = &lowlevel_open;
  ops->read = &lowlevel_read;
  ops->write = &lowlevel_write;
  ops->flush = &lowlevel_flush;
  ops->release = &lowlevel_release;
  ops->fsync = &lowlevel_fsync;
  ops->opendir = &lowlevel_opendir;
  ops->readdir = &lowlevel_readdir;
  ops->releasedir = &lowlevel_releasedir;
  ops->statfs = &lowlevel_statfs;
  ops->setxattr = &lowlevel_setxattr;
  ops->getxattr = &lowlevel_getxattr;
  ops->listxattr = &lowlevel_listxattr;
  ops->removexattr = &lowlevel_removexattr;
  ops->access = &lowlevel_access;
  ops->create = &lowlevel_create;
  ops->getlk = &lowlevel_getlk;
  ops->setlk = &lowlevel_setlk;
  ops->ioctl = &lowlevel_ioctl;
  // With this set, libfuse hands over a batch of forgets in one call instead of calling
  // lowlevel_forget for each inode.
  ops->forget_multi = &lowlevel_forget_multi;
  ops->flock = &lowlevel_flock;
  ops->fallocate = &lowlevel_fallocate;
  ops->readdirplus = &lowlevel_readdirplus;
  return ops;
}

void LowLevelInit(void* /*userdata*/, fuse_conn_info* conn) {
  LowlevelAdapter* adapter = CurrentLowlevelAdapter();
  // Stops at the session's first request, with a clear message, instead of at a null dereference
  // in whichever handler happens to run first.
  CHECK(adapter != nullptr) << "init without a low-level adapter";
  NegotiateFuseCapabilities(conn, adapter->options());
}

// ---- The frame ----

void lowlevel_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
  // The pattern the simple handlers share: trace the request, open the frame, make one adapter
  // call inside a request scope, then trace and reply outside it. `fi` is unused here: the adapter
  // is asked by inode even when the file is open.
  VELMORA_TRACEPOINT(lowlevel_operations, getattr, ino);
  LOWLEVEL_FRAME("lowlevel_getattr", LatencyValues("lowlevel_getattr", ino));
  struct stat attr {};
  int attr_timeout = 0;
  int result;
  {
    // The adapter call takes no uid, gid or pid: the scope makes the caller the thread's current
    // operation context for just this block. `true` lets callers named in "no-interrupt-for"
    // ignore interrupts.
    ScopedLowLevelOperationContext scope(req, "getattr", true);
    result = Adapter()->getattr(NoVolume(), ino, &attr, &attr_timeout, nullptr);
  }
  // The adapter reports failure as a negative errno while libfuse wants it positive: a result of
  // -2 becomes ReplyErr(req, 2), which is ENOENT.
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, getattr_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  // Converted once, so that the trace and the reply carry the same validity time.
  const double timeout = KernelTimeout(attr_timeout);
  VELMORA_TRACEPOINT(lowlevel_operations, getattr_stat_response, ino, &attr, timeout);
  SendLowLevelReply(LowLevelReply::kAttr, req,
                    [&] { return fuse_reply_attr(req, &attr, timeout); });
}

void lowlevel_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                      fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, setattr, ino, attr, to_set);
  LOWLEVEL_FRAME("lowlevel_setattr",
                 LatencyValues("lowlevel_setattr", ino, to_set, static_cast<int64_t>(attr->st_size)));
  // A copy goes to the adapter, so the request's own struct stays as the kernel sent it. The same
  // copy is then sent back as the file's attributes, so the adapter has to leave the resulting
  // values in it.
  struct stat updated = *attr;
  int attr_timeout = 0;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "setattr", true);
    // The kill-suid bit is passed as a separate bool, and `to_set` still goes along unmasked. `fi`
    // is null when the change was not made through an open file; HandleOf then passes a null
    // handle.
    result = Adapter()->setattr(NoVolume(), ino, &updated, to_set, (to_set & kSetattrKillSuid) != 0,
                                HandleOf(fi), &attr_timeout);
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, setattr_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  const double timeout = KernelTimeout(attr_timeout);
  VELMORA_TRACEPOINT(lowlevel_operations, setattr_stat_response, ino, &updated, timeout);
  SendLowLevelReply(LowLevelReply::kAttr, req,
                    [&] { return fuse_reply_attr(req, &updated, timeout); });
}

void lowlevel_readlink(fuse_req_t req, fuse_ino_t ino) {
  VELMORA_TRACEPOINT(lowlevel_operations, readlink, ino);
  LOWLEVEL_FRAME("lowlevel_readlink", LatencyName("lowlevel_readlink"));
  char* target = nullptr;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "readlink", true);
    result = Adapter()->readlink(NoVolume(), ino, &target);
  }
  // Takes over the adapter's malloc'ed string before the result is looked at, so the error path
  // frees it too; a null target is harmless to free. It lives until the function returns, after
  // the reply has been sent from it.
  std::unique_ptr<char, decltype(&std::free)> owned(target, &std::free);
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, readlink_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  VELMORA_TRACEPOINT(lowlevel_operations, readlink_response, ino, target);
  SendLowLevelReply(LowLevelReply::kReadlink, req,
                    [&] { return fuse_reply_readlink(req, target); });
}

void lowlevel_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  VELMORA_TRACEPOINT(lowlevel_operations, unlink, parent, name);
  LOWLEVEL_FRAME("lowlevel_unlink", LatencyValues("lowlevel_unlink", parent, name));
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "unlink", true);
    result = Adapter()->unlink(NoVolume(), parent, name);
  }
  // Traced for success as well, despite its name: there is no attribute or value to return, so
  // both outcomes share one path, and ReplyErr with 0 is libfuse's plain success reply.
  VELMORA_TRACEPOINT(lowlevel_operations, unlink_error_response, result);
  ReplyErr(req, -result);
}

void lowlevel_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  VELMORA_TRACEPOINT(lowlevel_operations, rmdir, parent, name);
  LOWLEVEL_FRAME("lowlevel_rmdir", LatencyName("lowlevel_rmdir"));
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "rmdir", true);
    result = Adapter()->rmdir(NoVolume(), parent, name);
  }
  VELMORA_TRACEPOINT(lowlevel_operations, rmdir_error_response, result);
  ReplyErr(req, -result);
}

// Flags are tested before the tracepoint and the frame, so a refused rename leaves neither a trace
// nor a latency record. Flags 0 and 1 go on, 2 and 3 get EOPNOTSUPP, 4 gets EINVAL; 6 gets
// EOPNOTSUPP, since the exchange test comes first.
void lowlevel_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                     const char* new_name, unsigned int flags) {
  // Exchanging two names cannot be done by the metadata service; a flag
  // nobody knows must not be taken for a plain rename either.
  if ((flags & kRenameExchange) != 0) {
    ReplyErr(req, EOPNOTSUPP);
    return;
  }
  if ((flags & ~kRenameNoReplace) != 0) {
    ReplyErr(req, EINVAL);
    return;
  }
  VELMORA_TRACEPOINT(lowlevel_operations, rename, parent, name, new_parent, new_name);
  LOWLEVEL_FRAME("lowlevel_rename",
                 LatencyValues("lowlevel_rename", parent, name, new_parent, new_name));
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "rename", true);
    // Only the no-replace bit can be left at this point, so it goes to the adapter as a bool
    // instead of the raw flags.
    result = Adapter()->rename(NoVolume(), parent, name, new_parent, new_name,
                               (flags & kRenameNoReplace) != 0);
  }
  VELMORA_TRACEPOINT(lowlevel_operations, rename_error_response, result);
  ReplyErr(req, -result);
}

void lowlevel_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, release, ino, fi->fh);
  LOWLEVEL_FRAME("lowlevel_release", LatencyValues("lowlevel_release", ino));
  FileHandle* handle = HandleOf(fi);
  // From here on the handle belongs to this call alone: ReleaseHandlesTheKernelKept no longer
  // finds it and cannot close it a second time.
  KernelGaveUpHandle(handle);
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "release", true);
    // The lock owner is passed only when `flock_release` is set, the kernel's sign that this
    // release must also drop the flock locks of that owner.
    result = fi->flock_release ? Adapter()->release(&handle, fi->lock_owner)
                               : Adapter()->release(&handle);
  }
  // Cleared and counted down whatever the result: the kernel sends one release for an open file
  // and ignores its error, so a failed one is not tried again.
  fi->fh = 0;
  CountKernelHandle(-1);
  VELMORA_TRACEPOINT(lowlevel_operations, release_error_response, result);
  ReplyErr(req, -result);
}

void lowlevel_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, fsync, ino, datasync, fi->fh);
  LOWLEVEL_FRAME("lowlevel_fsync", LatencyValues("lowlevel_fsync", ino));
  int result = 0;
  {
    ScopedLowLevelOperationContext scope(req, "fsync", true);
    // With no-op I/O on, `result` keeps its initial 0 and the caller is told the sync succeeded
    // although the adapter was never asked.
    if (!IsNoopIoEnabled()) {
      // A nonzero `datasync` is the fdatasync case: the file's data matters, not all of its
      // metadata.
      result = Adapter()->fsync(HandleOf(fi), datasync != 0);
    }
  }
  VELMORA_TRACEPOINT(lowlevel_operations, fsync_error_response, result);
  ReplyErr(req, -result);
}

void lowlevel_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, flush, ino, fi->fh);
  LOWLEVEL_FRAME("lowlevel_flush", LatencyName("lowlevel_flush"));
  int result;
  {
    // `false`, unlike the other handlers here: an interrupt cancels a flush even when the caller's
    // program is named in "no-interrupt-for".
    ScopedLowLevelOperationContext scope(req, "flush", false);
    // The kernel sends a flush for each close of a descriptor, so duplicated descriptors bring
    // several for one open. The handle therefore stays open and counted until lowlevel_release.
    result = Adapter()->flush(HandleOf(fi), fi->lock_owner);
  }
  VELMORA_TRACEPOINT(lowlevel_operations, flush_error_response, result);
  ReplyErr(req, -result);
}

void lowlevel_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                       size_t size, int flags) {
  VELMORA_TRACEPOINT(lowlevel_operations, setxattr, ino, name, value, size, flags);
  LOWLEVEL_FRAME("lowlevel_setxattr", LatencyName("lowlevel_setxattr"));
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "setxattr", true);
    // `value` is `size` raw bytes and need not end in a null byte. `flags` passes through
    // unchanged; the create-only and replace-only cases are for the adapter to decide.
    result = Adapter()->setxattr(NoVolume(), ino, name, value, size, flags);
  }
  VELMORA_TRACEPOINT(lowlevel_operations, setxattr_error_response, result);
  ReplyErr(req, -result);
}

namespace {

// The value buffer of getxattr and listxattr: `size` bytes, none for the
// size query.
std::unique_ptr<char, decltype(&std::free)> XattrBuffer(size_t size) {
  // malloc rather than new, so that a size the kernel asks for but memory cannot give comes back
  // as null and can be answered with ENOMEM. Null also stands for the size query, so callers have
  // to test `size` together with the pointer.
  return {size != 0 ? static_cast<char*>(std::malloc(size)) : nullptr, &std::free};
}

// The reply of getxattr and listxattr: the needed length for the size
// query, else the value.
void ReplyXattr(fuse_req_t req, size_t size, const char* buffer, int length) {
  // For a value of 5 bytes, size 0 is answered with the number 5, and size 64 with the 5 bytes
  // themselves, not 64. `length` is not compared with `size` here: callers pass a non-negative
  // length, and the adapter must report a buffer that is too small as an error.
  if (size == 0) {
    SendLowLevelReply(LowLevelReply::kXattr, req,
                      [&] { return fuse_reply_xattr(req, static_cast<size_t>(length)); });
  } else {
    SendLowLevelReply(LowLevelReply::kBuf, req,
                      [&] { return fuse_reply_buf(req, buffer, static_cast<size_t>(length)); });
  }
}

}  // namespace

void lowlevel_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  VELMORA_TRACEPOINT(lowlevel_operations, getxattr, ino, name, size);
  LOWLEVEL_FRAME("lowlevel_getxattr", LatencyName("lowlevel_getxattr"));
  auto buffer = XattrBuffer(size);
  // Tested before the request scope is opened, so a failed allocation never reaches the adapter.
  // For the size query a null buffer is expected and goes on.
  if (size != 0 && buffer == nullptr) {
    VELMORA_TRACEPOINT(lowlevel_operations, getxattr_error_response, -ENOMEM);
    ReplyErr(req, ENOMEM);
    return;
  }
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "getxattr", true);
    result = Adapter()->getxattr(NoVolume(), ino, name, buffer.get(), size);
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, getxattr_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  VELMORA_TRACEPOINT(lowlevel_operations, getxattr_response, result,
                     XattrValueForTrace(name, buffer.get()));
  ReplyXattr(req, size, buffer.get(), result);
}

void lowlevel_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  VELMORA_TRACEPOINT(lowlevel_operations, listxattr, ino, size);
  LOWLEVEL_FRAME("lowlevel_listxattr", LatencyName("lowlevel_listxattr"));
  auto buffer = XattrBuffer(size);
  if (size != 0 && buffer == nullptr) {
    VELMORA_TRACEPOINT(lowlevel_operations, listxattr_error_response, -ENOMEM);
    ReplyErr(req, ENOMEM);
    return;
  }
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "listxattr", true);
    // The result is the total length of the names, each with its terminating null byte, as
    // listxattr(2) defines it; the buffer is therefore sent by length and not as one string.
    result = Adapter()->listxattr(NoVolume(), ino, buffer.get(), size);
  }
  // One tracepoint ahead of the branch records errors and lengths alike, where lowlevel_getxattr
  // has one for each.
  VELMORA_TRACEPOINT(lowlevel_operations, listxattr_error_response, result);
  if (result < 0) {
    ReplyErr(req, -result);
    return;
  }
  ReplyXattr(req, size, buffer.get(), result);
}

void lowlevel_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  VELMORA_TRACEPOINT(lowlevel_operations, removexattr, ino, name);
  LOWLEVEL_FRAME("lowlevel_removexattr", LatencyName("lowlevel_removexattr"));
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "removexattr", true);
    result = Adapter()->removexattr(NoVolume(), ino, name);
  }
  VELMORA_TRACEPOINT(lowlevel_operations, removexattr_error_response, result);
  ReplyErr(req, -result);
}

void lowlevel_statfs(fuse_req_t req, fuse_ino_t ino) {
  VELMORA_TRACEPOINT(lowlevel_operations, statfs, ino);
  LOWLEVEL_FRAME("lowlevel_statfs", LatencyName("lowlevel_statfs"));
  // Zeroed, so that a field the adapter does not fill reaches the kernel as 0 and not as stack
  // contents.
  struct statvfs stats {};
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "statfs", true);
    result = Adapter()->statfs(NoVolume(), ino, &stats);
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, statfs_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  VELMORA_TRACEPOINT(lowlevel_operations, statfs_response, &stats);
  SendLowLevelReply(LowLevelReply::kStatfs, req, [&] { return fuse_reply_statfs(req, &stats); });
}

void lowlevel_access(fuse_req_t req, fuse_ino_t ino, int mask) {
  VELMORA_TRACEPOINT(lowlevel_operations, access, ino, mask);
  LOWLEVEL_FRAME("lowlevel_access", LatencyName("lowlevel_access"));
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "access", true);
    // The permission answer is the result itself: 0 grants everything in `mask`, and a negative
    // errno refuses it.
    result = Adapter()->access(NoVolume(), ino, mask);
  }
  VELMORA_TRACEPOINT(lowlevel_operations, access_error_response, result);
  ReplyErr(req, -result);
}

void lowlevel_getlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock) {
  VELMORA_TRACEPOINT(lowlevel_operations, getlk, ino, fi, lock);
  LOWLEVEL_FRAME("lowlevel_getlk", LatencyName("lowlevel_getlk"));
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "getlk", true);
    // `lock` is both question and answer: F_GETLK describes the range to test on the way in and
    // the conflicting lock, if there is one, on the way out. The same struct is then sent as the
    // reply. `lock_owner` says who is asking.
    result = Adapter()->lock(ino, HandleOf(fi), F_GETLK, lock, fi->lock_owner);
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, getlk_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  VELMORA_TRACEPOINT(lowlevel_operations, getlk_response, lock);
  SendLowLevelReply(LowLevelReply::kLock, req, [&] { return fuse_reply_lock(req, lock); });
}

void lowlevel_setlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock,
                    int sleep) {
  VELMORA_TRACEPOINT(lowlevel_operations, setlk, ino, fi, lock, sleep);
  LOWLEVEL_FRAME("lowlevel_setlk",
                 LatencyValues("lowlevel_setlk", ino, static_cast<int>(lock->l_type), sleep,
                               static_cast<int64_t>(lock->l_start),
                               static_cast<int64_t>(lock->l_len)));
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "setlk", true);
    // A nonzero `sleep` picks the waiting form. The wait occupies this worker thread and lies
    // inside the scope, so that an interrupt can cancel it. Unlocking comes through here too, as
    // l_type F_UNLCK.
    result = Adapter()->lock(ino, HandleOf(fi), sleep != 0 ? F_SETLKW : F_SETLK, lock,
                             fi->lock_owner);
  }
  VELMORA_TRACEPOINT(lowlevel_operations, setlk_error_response, result);
  ReplyErr(req, -result);
}

void lowlevel_flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
  VELMORA_TRACEPOINT(lowlevel_operations, flock, ino, fi, op);
  LOWLEVEL_FRAME("lowlevel_flock", LatencyName("lowlevel_flock"));
  struct flock lock {};
  // Expresses flock as a record lock, so that it can take the same adapter call as setlk. LOCK_SH
  // (1) becomes a waiting F_RDLCK, LOCK_EX with LOCK_NB (2 + 4 = 6) an F_WRLCK that does not wait,
  // and LOCK_UN (8) an F_UNLCK.
  lock.l_type = (op & LOCK_SH) != 0 ? F_RDLCK : (op & LOCK_EX) != 0 ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // The whole file: a length of -1, not 0.
  lock.l_len = -1;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "flock", true);
    // The kernel's non-blocking bit has the opposite sense of setlk's `sleep`: set means F_SETLK,
    // clear means F_SETLKW.
    result = Adapter()->lock(ino, HandleOf(fi), (op & LOCK_NB) != 0 ? F_SETLK : F_SETLKW, &lock,
                             fi->lock_owner);
  }
  VELMORA_TRACEPOINT(lowlevel_operations, flock_error_response, result);
  ReplyErr(req, -result);
}

void lowlevel_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                        fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, fallocate, ino, mode, offset, length, fi);
  LOWLEVEL_FRAME("lowlevel_fallocate", LatencyName("lowlevel_fallocate"));
  // Zeroing, collapsing, inserting or unsharing ranges would need data to
  // be moved or written; answering success would leave the file unchanged.
  if ((mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)) != 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, fallocate_error_response, -EOPNOTSUPP);
    ReplyErr(req, EOPNOTSUPP);
    return;
  }
  // Only modes 0 to 3 get this far. Mode 0 asks the adapter to allocate, 2 and 3 ask it to punch a
  // hole, and 1 (keep size alone) is answered just below.
  const bool punch_hole = (mode & FALLOC_FL_PUNCH_HOLE) != 0;
  if (!punch_hole && (mode & FALLOC_FL_KEEP_SIZE) != 0) {
    // Space is never reserved ahead: preallocating without growing the
    // file changes nothing that can be seen.
    VELMORA_TRACEPOINT(lowlevel_operations, fallocate_error_response, 0);
    // Answered without a request scope: no adapter call is made, so there is nothing an interrupt
    // could cancel.
    ReplyErr(req, 0);
    return;
  }
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "fallocate", true);
    // The adapter gets only the hole bool, not the mode: keep-size without a hole has already been
    // answered, so `false` means mode 0, where the file may grow to offset + length.
    result = Adapter()->fallocate(HandleOf(fi), punch_hole, offset, length);
  }
  VELMORA_TRACEPOINT(lowlevel_operations, fallocate_error_response, result);
  ReplyErr(req, -result);
}

void lowlevel_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void* /*arg*/, fuse_file_info* fi,
                    unsigned flags, const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
  VELMORA_TRACEPOINT(lowlevel_operations, ioctl, ino, static_cast<int>(cmd), fi, flags, in_bufsz, out_bufsz);
  LOWLEVEL_FRAME("lowlevel_ioctl", LatencyName("lowlevel_ioctl"));
  // The trailing () zeroes the buffer. The reply sends all `out_bufsz` bytes, so without it any
  // byte the adapter leaves unwritten would carry old heap contents to the caller.
  std::unique_ptr<char[]> out(out_bufsz != 0 ? new char[out_bufsz]() : nullptr);
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "ioctl", true);
    result = Adapter()->ioctl(NoVolume(), ino, cmd, flags, in_buf,
                              out.get(), in_bufsz, out_bufsz);
  }
  VELMORA_TRACEPOINT(lowlevel_operations, ioctl_error_response, result);
  if (result != 0) {
    // Success is exactly 0 here. A negative result is an errno, so -25 is answered as 25 (ENOTTY);
    // a positive one carries no errno and becomes EIO.
    ReplyErr(req, result < 0 ? -result : EIO);
    return;
  }
  SendLowLevelReply(LowLevelReply::kIoctl, req,
                    [&] { return fuse_reply_ioctl(req, 0, out.get(), out_bufsz); });
}

// ---- Forgetting inodes ----

void lowlevel_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  // Opens no request scope: the kernel waits for no answer to a forget and does not interrupt it,
  // so the adapter runs here without a current caller context from this handler.
  VELMORA_TRACEPOINT(lowlevel_operations, forget, ino, nlookup);
  LOWLEVEL_FRAME("lowlevel_forget", LatencyValues("lowlevel_forget", ino));
  // The root is never counted: the kernel holds it for the mount's life.
  if (ino != FUSE_ROOT_ID) {
    Adapter()->decrement_lookup_count(NoVolume(), ino, nlookup);
  }
  VELMORA_TRACEPOINT(lowlevel_operations, forget_response, 0);
  // Sends nothing to the kernel and only frees the request, so `req` must not be used afterwards.
  // It bypasses SendLowLevelReply, which has no kind for it.
  fuse_reply_none(req);
}

void lowlevel_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  VELMORA_TRACEPOINT(lowlevel_operations, forget_multi, count);
  LOWLEVEL_FRAME("lowlevel_forget_multi", LatencyName("lowlevel_forget_multi"));
  std::vector<ForgetEntry> entries;
  // Enough for one entry per inode, the usual case; a count that is split below merely makes the
  // vector grow.
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (forgets[i].ino == FUSE_ROOT_ID) continue;
    VELMORA_TRACEPOINT(lowlevel_operations, forget_single, forgets[i].ino, forgets[i].nlookup);
    // The adapter counts in 32 bits: a larger count goes in pieces rather
    // than wrapping to a smaller one.
    uint64_t remaining = forgets[i].nlookup;
    // A count of 5000000000 gives two entries for the inode, 4294967295 and 705032705. The test
    // comes last, so a count of 0 still gives one entry with a piece of 0.
    do {
      const uint32_t piece = static_cast<uint32_t>(
          std::min<uint64_t>(remaining, std::numeric_limits<uint32_t>::max()));
      entries.push_back(ForgetEntry{piece, forgets[i].ino, std::string()});
      remaining -= piece;
    } while (remaining != 0);
  }
  // One call for the whole batch, made even when every inode was the root and the list is empty.
  Adapter()->forget_multi(entries);
  VELMORA_TRACEPOINT(lowlevel_operations, forget_multi_response);
  fuse_reply_none(req);
}

}  // namespace velmora
