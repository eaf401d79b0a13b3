#pragma once

// The low-level handlers one by one, their request scope and the pieces of
// the frame they share.  Only the FUSE layer and its tests include this
// header; the mount program takes the table (fuse/lowlevel_operations.h).
//
// Every handler has libfuse's low-level signature, returns nothing and
// replies exactly once, after its request scope has been closed, so that an
// interrupt can never reach a scope that is gone or a request that libfuse
// has freed.

#include <fuse_lowlevel.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/function_ref.h"
#include "fuse/lowlevel_operation_context.h"
#include "threads/alternate_signal_stack.h"
#include "util/latency_log.h"
#include "util/trace.h"

namespace velmora {

class DirectoryHandle;
class FileHandle;
class LowlevelAdapter;

// ---- Request scope ----

// The request's caller as the thread's current operation context, with
// interrupt support, from construction to destruction.  Not copyable; on
// the handler's stack only.
class ScopedLowLevelOperationContext {
 public:
  // `function`: the operation's name for interrupt messages ("read");
  // never null.  `check_no_interrupt_for`: whether interrupts of callers
  // named in "no-interrupt-for" are ignored.  Registers the interrupt
  // callback last; libfuse calls it at once when the kernel has already
  // interrupted the request.
  ScopedLowLevelOperationContext(fuse_req_t req, const char* function,
                                 bool check_no_interrupt_for);
  // Unregisters the callback (libfuse waits for a running one), then ends
  // the context.
  ~ScopedLowLevelOperationContext();
  ScopedLowLevelOperationContext(const ScopedLowLevelOperationContext&) = delete;
  ScopedLowLevelOperationContext& operator=(const ScopedLowLevelOperationContext&) = delete;

  LowLevelOperationContext* context() { return &context_; }
  const char* function() const { return function_; }
  bool check_no_interrupt_for() const { return check_no_interrupt_for_; }

 private:
  fuse_req_t req_;
  LowLevelOperationContext context_;
  bool check_no_interrupt_for_;
  const char* function_;
};

// libfuse's interrupt callback; `data` is the request's scope.  Cancels the
// scope's context unless the scope checks "no-interrupt-for" and the
// caller's program name (the first word of its command line) is one of its
// items.
void OnRequestInterrupted(fuse_req_t req, void* data);
// The decision alone: whether `program` is exempt under `list` (items
// separated by ','; empty items stay and match an empty name).  The
// exempting item, or null.
bool FindNoInterruptItem(const std::string& list, const std::string& program,
                         std::string* item);

// ---- Replies ----

// The reply calls a handler makes, for the test seam below.
enum class LowLevelReply {
  kErr,
  kEntry,
  kCreate,
  kAttr,
  kReadlink,
  kOpen,
  kWrite,
  kBuf,
  kIov,
  kStatfs,
  kXattr,
  kLock,
  kIoctl,
};

// A test's stand-in for libfuse's reply calls: given the kind, the request
// and the real call, it answers what the handler sees as the reply's
// result.  It must answer the request exactly once (through `send` or
// another reply of its own).
using LowLevelReplySeam = int (*)(LowLevelReply kind, fuse_req_t req, FunctionRef<int()> send);
void SetLowLevelReplySeamForTesting(LowLevelReplySeam seam);

// `send`, or the test seam when one is set.
int SendLowLevelReply(LowLevelReply kind, fuse_req_t req, FunctionRef<int()> send);

// fuse_reply_err through SendLowLevelReply.
inline int ReplyErr(fuse_req_t req, int error) {
  return SendLowLevelReply(LowLevelReply::kErr, req, [&] { return fuse_reply_err(req, error); });
}

// ---- Shared pieces ----

LowlevelAdapter* Adapter();
LatencyLog* LowLevelLatencyLog();
// The volume name handed to every adapter call: empty, so the adapter
// derives the volume from the inode.
const std::string& NoVolume();

// KernelHeldHandles: one more accepted open reply, one more release.
void CountKernelHandle(int64_t change);
// The handles the kernel holds, which ReleaseHandlesTheKernelKept closes at
// the session's end: added right before the open, create or opendir reply
// that hands one over, taken out before a release (or a reply the kernel
// refused) closes it, so that a new handle at the same address is never
// taken out by the old one's release.  Null is ignored.
void KernelHoldsHandle(FileHandle* handle);
void KernelHoldsHandle(DirectoryHandle* handle);
void KernelGaveUpHandle(FileHandle* handle);
void KernelGaveUpHandle(DirectoryHandle* handle);

inline FileHandle* HandleOf(const fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<FileHandle*>(fi->fh) : nullptr;
}
inline uint64_t HandleWord(FileHandle* handle) { return reinterpret_cast<uint64_t>(handle); }

// "<name>,<v1>,<v2>..." while the latency log is on, else empty.
template <typename... Values>
std::string LatencyValues(const char* name, const Values&... values);
// `name` alone.
inline std::string LatencyName(const char* name) { return name; }
// The "name, then result" text of an entry made under `parent`.
std::string LatencyEntryResult(const char* name, fuse_ino_t parent, const char* entry,
                               fuse_ino_t ino);

void AppendLatencyValue(std::string* text, uint64_t value);
void AppendLatencyValue(std::string* text, int64_t value);
void AppendLatencyValue(std::string* text, const char* value);
inline void AppendLatencyValue(std::string* text, unsigned int value) {
  AppendLatencyValue(text, static_cast<uint64_t>(value));
}
inline void AppendLatencyValue(std::string* text, int value) {
  AppendLatencyValue(text, static_cast<int64_t>(value));
}
inline void AppendLatencyValue(std::string* text, unsigned long long value) {  // NOLINT
  AppendLatencyValue(text, static_cast<uint64_t>(value));
}
inline void AppendLatencyValue(std::string* text, long long value) {  // NOLINT
  AppendLatencyValue(text, static_cast<int64_t>(value));
}

template <typename... Values>
std::string LatencyValues(const char* name, const Values&... values) {
  if (!LowLevelLatencyLog()->IsEnabled()) return std::string();
  std::string text = name;
  (AppendLatencyValue(&text, values), ...);
  return text;
}

// The handler's function scope, latency record and trace names, closed in
// reverse order when the handler returns.  `handler` is a literal.  The
// worker threads are libfuse's: each gets its alternate signal stack on its
// first request.
#define LOWLEVEL_FRAME(handler, latency_text)                                   \
  EnsureAlternateSignalStack();                                                 \
  FunctionScope lowlevel_function_scope(__PRETTY_FUNCTION__);                   \
  LatencyLog::Scope lowlevel_latency_scope(LowLevelLatencyLog(), latency_text); \
  TraceScope lowlevel_trace_scope(handler);                                     \
  TraceSpan lowlevel_trace_span(handler "::begin", handler "::end")

// ---- Handlers ----

void lowlevel_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void lowlevel_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
void lowlevel_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets);
void lowlevel_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void lowlevel_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                      fuse_file_info* fi);
void lowlevel_readlink(fuse_req_t req, fuse_ino_t ino);
void lowlevel_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
void lowlevel_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void lowlevel_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void lowlevel_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
void lowlevel_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
void lowlevel_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                     const char* new_name, unsigned int flags);
void lowlevel_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_parent, const char* new_name);
void lowlevel_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void lowlevel_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
void lowlevel_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
                    fuse_file_info* fi);
void lowlevel_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void lowlevel_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void lowlevel_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
void lowlevel_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void lowlevel_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                      fuse_file_info* fi);
void lowlevel_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                          fuse_file_info* fi);
void lowlevel_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void lowlevel_statfs(fuse_req_t req, fuse_ino_t ino);
void lowlevel_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                       size_t size, int flags);
void lowlevel_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
void lowlevel_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
void lowlevel_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name);
void lowlevel_access(fuse_req_t req, fuse_ino_t ino, int mask);
void lowlevel_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                     fuse_file_info* fi);
void lowlevel_getlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock);
void lowlevel_setlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock,
                    int sleep);
void lowlevel_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void* arg,
                    fuse_file_info* fi, unsigned flags, const void* in_buf, size_t in_bufsz,
                    size_t out_bufsz);
void lowlevel_flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op);
void lowlevel_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                        fuse_file_info* fi);

// ---- Directory listing ----

// The reply of one readdir or readdirplus request, filled in place by the
// adapter's listing callback: each entry is measured first and then written
// whole, or not at all when it does not fit (which ends the page).  The
// offset each entry carries is its position in the listing plus 1, where
// the kernel's next request continues.  On the handler's stack.
class DirectoryReplyBuffer {
 public:
  // `capacity`: the kernel's buffer size for the request.  data() is null
  // when the memory cannot be had.
  DirectoryReplyBuffer(fuse_req_t req, size_t capacity);
  ~DirectoryReplyBuffer();
  DirectoryReplyBuffer(const DirectoryReplyBuffer&) = delete;
  DirectoryReplyBuffer& operator=(const DirectoryReplyBuffer&) = delete;

  // A readdir entry: the name and the type and inode of `attributes`.
  bool fill_plain(const char* name, const struct stat* attributes, int64_t offset);
  // A readdirplus entry: the whole entry reply, validity times in whole
  // seconds (truncated from milliseconds; the entry time is 0 without
  // default permissions).  Every entry added but "." and ".." (and one
  // without an inode number) counts the kernel's reference to its inode.
  // A null name is fatal.
  bool fill(const char* name, const struct stat* attributes, int64_t offset,
            int64_t entry_timeout_ms, int64_t attr_timeout_ms);
  // Gives back the references fill counted: the kernel never took the page.
  void UndoCounts();

  const char* data() const { return buffer_; }
  size_t used() const { return used_; }

 private:
  fuse_req_t req_;
  char* buffer_;
  size_t used_ = 0;
  const size_t capacity_;
  // The inodes fill counted.
  std::vector<uint64_t> counted_;
};

// ---- Read replies ----

// The iovec list of a read's result, or one copy of it when it has more
// than kMaxReadReplyPieces pieces: the copy lies in a buffer of the calling
// thread, kept between requests and grown only for a larger result.
inline constexpr int kMaxReadReplyPieces = 1022;
// The calling thread's copy buffer, at least `size` bytes.
char* ThreadReadCopyBuffer(size_t size);

}  // namespace velmora
