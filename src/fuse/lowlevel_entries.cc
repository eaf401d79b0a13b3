// The handlers that answer with a directory entry or an open file, and the
// counting of the kernel's references to the inodes they name.

#include <cerrno>
#include <functional>

#include "base/range.h"
#include "base/text.h"
#include "fuse/fuse_helper.h"
#include "fuse/lowlevel_handlers.h"
#include "fuse/lowlevel_operations.h"
#include "fuse/lowlevel_tracepoints.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

namespace {

// Handles the requests whose reply gives the kernel an inode, an open file or both: lookup, mkdir,
// symlink, link, create and open. Each calls the adapter inside a short-lived operation context,
// answers a negative result with its errno, and otherwise builds the reply from the attributes and
// timeouts it got back. Two things must stay in balance with the kernel: inode references, counted
// only once an entry reply is accepted, and file handles, recorded before the reply and taken back
// if it is refused. Open also leaves the adapter a callback that leads to the kernel's page cache.
fuse_entry_param EntryOf(const struct stat& attr, int attr_timeout, int entry_timeout) {
  fuse_entry_param entry {};
  entry.attr = attr;
  FillEntryParam(&entry, attr_timeout, entry_timeout, *Adapter()->options());
  return entry;
}

// One kernel reference per accepted entry reply; the kernel's forget takes
// it back.  A refused reply left the kernel without the entry.
void ReplyEntryAndCount(fuse_req_t req, const fuse_entry_param& entry) {
  const int reply =
      SendLowLevelReply(LowLevelReply::kEntry, req, [&] { return fuse_reply_entry(req, &entry); });
  if (reply == 0) {
    Adapter()->increment_lookup_count(NoVolume(), entry.ino, 1);
  }
}

// Turns the policy into libfuse's two flags: kDirectIo sets direct_io alone and kKeepPageCache
// sets keep_cache alone. Any other value clears both, and the kernel then caches pages but drops
// what it held for the inode when the file is opened.
void ApplyPageCachePolicy(PageCachePolicy policy, fuse_file_info* fi) {
  fi->direct_io = policy == PageCachePolicy::kDirectIo ? 1 : 0;
  fi->keep_cache = policy == PageCachePolicy::kKeepPageCache ? 1 : 0;
}

}  // namespace

void lowlevel_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  VELMORA_TRACEPOINT(lowlevel_operations, lookup, parent, name);
  LOWLEVEL_FRAME("lowlevel_lookup", LatencyName("lowlevel_lookup"));
  struct stat attr {};
  // -1: not set by the adapter.
  int attr_timeout = -1;
  int entry_timeout = -1;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "lookup", true);
    result = Adapter()->lookup(NoVolume(), parent, name, &attr, nullptr, &attr_timeout,
                               &entry_timeout);
  }
  // entry_timeout still at -1 means the adapter gave no lifetime for the missing name, and the
  // plain ENOENT reply below is used. A lifetime of 0 counts as given and takes this branch.
  if (result == -ENOENT && entry_timeout >= 0) {
    // A negative entry: the kernel remembers for that long that the name
    // does not exist.  It sends no forget for it, so nothing is counted.
    fuse_entry_param entry {};
    entry.ino = 0;
    entry.entry_timeout = KernelTimeout(entry_timeout);
    // Sent directly and not through ReplyEntryAndCount, which would count a reference to inode 0.
    SendLowLevelReply(LowLevelReply::kEntry, req, [&] { return fuse_reply_entry(req, &entry); });
    return;
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, lookup_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  // On success the adapter must have set both timeouts. A leftover -1 stops the process here,
  // before it could reach the kernel as a lifetime.
  CHECK(attr_timeout != -1) << "attr_timeout != -1 " << attr_timeout << " " << parent << "/"
                            << name;
  CHECK(entry_timeout != -1) << "entry_timeout != -1 " << entry_timeout << " " << parent << "/"
                             << name;
  const fuse_entry_param entry = EntryOf(attr, attr_timeout, entry_timeout);
  // The inode is known only now, so the latency text is replaced with one that names it; the
  // string is built only when the log is on.
  if (LowLevelLatencyLog()->IsEnabled()) {
    lowlevel_latency_scope.ReplaceText(
        LatencyEntryResult("lowlevel_lookup", parent, name, entry.ino));
  }
  VELMORA_TRACEPOINT(lowlevel_operations, lookup_response, const_cast<fuse_entry_param*>(&entry));
  ReplyEntryAndCount(req, entry);
}

void lowlevel_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  VELMORA_TRACEPOINT(lowlevel_operations, mkdir, parent, name, mode);
  LOWLEVEL_FRAME("lowlevel_mkdir", LatencyName("lowlevel_mkdir"));
  struct stat attr {};
  // Starts at 0 and not at -1 as in lookup: a timeout the adapter leaves alone then means no
  // caching, and no check is needed.
  int attr_timeout = 0;
  int entry_timeout = 0;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "mkdir", true);
    result = Adapter()->mkdir(NoVolume(), parent, name, mode, &attr, &attr_timeout, &entry_timeout);
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, mkdir_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  // Built after the error check, since the attributes mean something only when the directory was
  // made.
  const fuse_entry_param entry = EntryOf(attr, attr_timeout, entry_timeout);
  if (LowLevelLatencyLog()->IsEnabled()) {
    lowlevel_latency_scope.ReplaceText(
        LatencyEntryResult("lowlevel_mkdir", parent, name, entry.ino));
  }
  VELMORA_TRACEPOINT(lowlevel_operations, mkdir_response, const_cast<fuse_entry_param*>(&entry));
  ReplyEntryAndCount(req, entry);
}

void lowlevel_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  VELMORA_TRACEPOINT(lowlevel_operations, symlink, link, parent, name);
  LOWLEVEL_FRAME("lowlevel_symlink", LatencyName("lowlevel_symlink"));
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "symlink", true);
    // The link's target text comes first, then the parent and the name under which it is stored.
    result = Adapter()->symlink(link, NoVolume(), parent, name, &attr, &attr_timeout,
                                &entry_timeout);
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, symlink_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  const fuse_entry_param entry = EntryOf(attr, attr_timeout, entry_timeout);
  VELMORA_TRACEPOINT(lowlevel_operations, symlink_response, const_cast<fuse_entry_param*>(&entry));
  ReplyEntryAndCount(req, entry);
}

// The reply names an inode the kernel usually knows already, yet it is counted like any other: the
// kernel adds a reference for each entry reply it accepts, also when the inode is the same.
void lowlevel_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_parent, const char* new_name) {
  VELMORA_TRACEPOINT(lowlevel_operations, link, ino, new_parent, new_name);
  LOWLEVEL_FRAME("lowlevel_link", LatencyName("lowlevel_link"));
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "link", true);
    result = Adapter()->link(NoVolume(), ino, new_parent, new_name, &attr, &attr_timeout,
                             &entry_timeout);
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, link_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  const fuse_entry_param entry = EntryOf(attr, attr_timeout, entry_timeout);
  VELMORA_TRACEPOINT(lowlevel_operations, link_response, const_cast<fuse_entry_param*>(&entry));
  ReplyEntryAndCount(req, entry);
}

void lowlevel_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                     fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, create, parent, name, mode);
  // The frame is spelled out here, which gives the latency scope a local name that ReplaceText
  // uses further down.
  EnsureAlternateSignalStack();
  FunctionScope function_scope(__PRETTY_FUNCTION__);
  LatencyLog::Scope latency_scope(LowLevelLatencyLog(), LatencyName("lowlevel_create"));
  TraceScope trace_scope("lowlevel_create");
  // Shares its counter with lowlevel_open, and covers the whole handler, reply included.
  ConcurrentOperationScope in_flight(&concurrent_open_ops);
  FileHandle* handle = nullptr;
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  // The value that applies if the adapter does not choose: neither flag is set.
  PageCachePolicy policy = PageCachePolicy::kInvalidatePageCache;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "create", true);
    // Creates and opens in one step, so a single call returns the handle, the attributes and the
    // cache policy.
    result = Adapter()->create(NoVolume(), parent, name, mode, fi->flags, &handle, &attr,
                               &attr_timeout, &entry_timeout, &policy);
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, create_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  fi->fh = HandleWord(handle);
  // Has to come before the reply, which sends these flags to the kernel along with fi->fh.
  ApplyPageCachePolicy(policy, fi);
  const fuse_entry_param entry = EntryOf(attr, attr_timeout, entry_timeout);
  if (LowLevelLatencyLog()->IsEnabled()) {
    latency_scope.ReplaceText(LatencyEntryResult("lowlevel_create", parent, name, entry.ino));
  }
  VELMORA_TRACEPOINT(lowlevel_operations, create_response, const_cast<fuse_entry_param*>(&entry),
                     fi);
  // Counted before the kernel can release it, which it may do as soon as
  // it has the reply.
  CountKernelHandle(1);
  KernelHoldsHandle(handle);
  const int reply = SendLowLevelReply(LowLevelReply::kCreate, req,
                                      [&] { return fuse_reply_create(req, &entry, fi); });
  // An accepted reply gives the kernel both the open handle, recorded above, and a reference to
  // the inode, counted here. The two end separately, by release and by forget.
  if (reply == 0) {
    Adapter()->increment_lookup_count(NoVolume(), entry.ino, 1);
    return;
  }
  // Takes back both records before the release, while the pointer still names a live handle. The
  // inode was not counted yet, so it needs no undoing.
  KernelGaveUpHandle(handle);
  CountKernelHandle(-1);
  // The kernel never received the handle, so nobody else will release it.
  Adapter()->release(&handle);
  fi->fh = 0;
  // The kernel answers ENOENT when the request is no longer waiting, as after an interrupted call;
  // other errors mean that the reply itself failed. The cleanup is the same, only the message
  // differs.
  if (reply == -ENOENT) {
    LOG(ERROR) << "Fuse refused reply for create: " << ErrnoToString(-reply);
  } else {
    LOG(ERROR) << "Fuse failed to take reply for create: " << ErrnoToString(-reply);
  }
}

void lowlevel_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, open, ino);
  LOWLEVEL_FRAME("lowlevel_open", LatencyValues("lowlevel_open", ino));
  ConcurrentOperationScope in_flight(&concurrent_open_ops);
  // Kept with the open file: the object cache pushes the file's data into
  // the kernel's page cache of this inode through it.
  const std::function<void(const char*, Range)> page_cache_store =
      [ino](const char* data, Range range) {
        // The inode number is captured by value because the callback outlives this request. With
        // null data the call invalidates the range instead of storing into it, and without a
        // notification session it does nothing.
        UpdateKernelPageCache(ino, data, range.Begin(), range.size());
      };
  FileHandle* handle = nullptr;
  int ignored = 0;
  PageCachePolicy policy = PageCachePolicy::kInvalidatePageCache;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "open", true);
    // libfuse 3.14's file info has no flag for the last argument.
    result = Adapter()->open(NoVolume(), ino, fi->flags, &handle, nullptr, &ignored, &policy,
                             page_cache_store, nullptr, false, false, false);
  }
  // Set before the result is checked; on failure the value goes nowhere, as an error reply carries
  // no file info.
  fi->fh = HandleWord(handle);
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, open_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  ApplyPageCachePolicy(policy, fi);
  VELMORA_TRACEPOINT(lowlevel_operations, open_response, ino, fi);
  // Recorded before the reply, as in create: once the kernel has the handle, its release can
  // arrive on another worker at once.
  CountKernelHandle(1);
  KernelHoldsHandle(handle);
  const int reply =
      SendLowLevelReply(LowLevelReply::kOpen, req, [&] { return fuse_reply_open(req, fi); });
  // No inode is counted here, because an open reply carries no entry and so adds no reference.
  if (reply == 0) return;
  // The same rollback as in create: the records first, then the release, then fi->fh cleared so
  // that no stale pointer stays in it.
  KernelGaveUpHandle(handle);
  CountKernelHandle(-1);
  // The kernel never received the handle, so nobody else will release it.
  Adapter()->release(&handle);
  fi->fh = 0;
  if (reply == -ENOENT) {
    LOG(ERROR) << "Fuse refused reply for open: " << ErrnoToString(-reply);
  } else {
    LOG(ERROR) << "Fuse failed to take reply for open: " << ErrnoToString(-reply);
  }
}

}  // namespace velmora
