// Directory listing and device nodes, over the adapter's directory handles.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "fuse/fuse_helper.h"
#include "fuse/lowlevel_handlers.h"
#include "fuse/lowlevel_tracepoints.h"
#include "posix/directory_handle.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

// Answers the kernel's directory requests and mknod by calling the adapter and turning its results
// into libfuse replies. A listing goes through a DirectoryReplyBuffer of the size the kernel asked
// for: the adapter hands each entry to a fill function, which packs it or refuses it when it no
// longer fits, and ReplyListing sends the page. The plus form also takes an inode reference for
// the entries it packs, and UndoCounts gives these back when the page is not delivered. The
// DirectoryHandle pointer travels in fi->fh from opendir to releasedir. Its bookkeeping must be
// done before the open reply and rolled back if that reply is refused.
DirectoryReplyBuffer::DirectoryReplyBuffer(fuse_req_t req, size_t capacity)
    : req_(req), buffer_(static_cast<char*>(std::malloc(capacity))), capacity_(capacity) {}

// After a failed allocation the buffer is null, which free accepts.
DirectoryReplyBuffer::~DirectoryReplyBuffer() { std::free(buffer_); }

bool DirectoryReplyBuffer::fill_plain(const char* name, const struct stat* attributes,
                                      int64_t offset) {
  // With no buffer and size 0, libfuse writes nothing and only returns the padded size the entry
  // would need.
  const size_t size = fuse_add_direntry(req_, nullptr, 0, name, nullptr, 0);
  // A refused entry leaves used_ as it was, so a page holds whole entries only. A 13-character
  // name needs 24 bytes of header plus 13, padded to 40, and is refused by a 16-byte page.
  if (used_ + size > capacity_) return false;
  // The kernel hands the offset back as the start of its next request,
  // which continues with the entry after this one.
  fuse_add_direntry(req_, buffer_ + used_, size, name, attributes, offset + 1);
  used_ += size;
  return true;
}

// The readdirplus form of fill_plain: the entry carries the attributes and both cache lifetimes,
// so the kernel can use it like a lookup reply. That is why it also has to be counted like one.
bool DirectoryReplyBuffer::fill(const char* name, const struct stat* attributes, int64_t offset,
                                int64_t entry_timeout_ms, int64_t attr_timeout_ms) {
  CHECK(name != nullptr) << "name != nullptr";
  fuse_entry_param entry {};
  entry.ino = attributes->st_ino;
  entry.generation = 1;
  entry.attr = *attributes;
  // Whole seconds, truncated.
  entry.attr_timeout = KernelTimeout(static_cast<double>(attr_timeout_ms / 1000));
  // The name's lifetime is cut to whole seconds by the integer division before the cast, so 1999
  // ms gives 1. Without default permissions it is 0, and the kernel has to look the name up again
  // on its next use.
  entry.entry_timeout = Adapter()->options()->default_permissions_
                            ? KernelTimeout(static_cast<double>(entry_timeout_ms / 1000))
                            : 0;
  const size_t size = fuse_add_direntry_plus(req_, nullptr, 0, name, &entry, 0);
  // This return comes before the counting below, so an entry that did not fit holds no reference.
  if (used_ + size > capacity_) return false;
  fuse_add_direntry_plus(req_, buffer_ + used_, size, name, &entry, offset + 1);
  used_ += size;
  // The kernel takes a reference to every entry but "." and "..", and to
  // none without an inode number.
  const bool dot = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
  if (!dot && entry.ino != 0) {
    // Counted while the page is being built, before the reply, so a forget from the kernel cannot
    // arrive ahead of the count. The inode is remembered in counted_ in case the page is never
    // delivered.
    Adapter()->increment_lookup_count(NoVolume(), entry.ino, 1);
    counted_.push_back(entry.ino);
  }
  return true;
}

// Gives back one reference per recorded entry, so an inode listed under two names is decremented
// twice. Clearing the list makes a second call do nothing.
void DirectoryReplyBuffer::UndoCounts() {
  for (const uint64_t ino : counted_) {
    Adapter()->decrement_lookup_count(NoVolume(), ino, 1);
  }
  counted_.clear();
}

namespace {

// The reply of a listing page; a refused one is logged, and the references
// its entries counted are given back, since the kernel never saw them.  The
// handle stays: the kernel still holds it and closes it itself.
void ReplyListing(fuse_req_t req, DirectoryReplyBuffer* buffer, const char* operation) {
  const size_t used = buffer->used();
  const int reply = SendLowLevelReply(LowLevelReply::kBuf, req, [&] {
    // An empty page goes out as a null buffer of length 0, which the kernel reads as the end of
    // the directory.
    return fuse_reply_buf(req, used != 0 ? buffer->data() : nullptr, used);
  });
  if (reply != 0) {
    LOG(ERROR) << "Fuse refused reply for " << operation << ": " << ErrnoToString(-reply);
    // For a plain readdir page this has nothing to do, because fill_plain records no inodes.
    buffer->UndoCounts();
  }
}

DirectoryHandle* DirectoryHandleOf(const fuse_file_info* fi) {
  return reinterpret_cast<DirectoryHandle*>(fi->fh);
}

}  // namespace

void lowlevel_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, opendir, ino);
  LOWLEVEL_FRAME("lowlevel_opendir", LatencyValues("lowlevel_opendir", ino));
  // Null from the start, so that fi->fh becomes 0 unless the adapter supplies a handle.
  DirectoryHandle* handle = nullptr;
  int result;
  {
    // The context lasts for the adapter call alone; the block closes before any reply is sent.
    ScopedLowLevelOperationContext scope(req, "opendir", true);
    result = Adapter()->opendir(NoVolume(), ino, &handle);
  }
  fi->fh = reinterpret_cast<uint64_t>(handle);
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, opendir_error_response, result);
    // The adapter reports errors as negative errno values, while the reply takes the positive
    // number.
    ReplyErr(req, -result);
    return;
  }
  VELMORA_TRACEPOINT(lowlevel_operations, opendir_response, ino, fi);
  // Counted before the kernel can release it, which it may do as soon as
  // it has the reply.
  CountKernelHandle(1);
  KernelHoldsHandle(handle);
  const int reply =
      SendLowLevelReply(LowLevelReply::kOpen, req, [&] { return fuse_reply_open(req, fi); });
  // From here the handle belongs to the kernel, which returns it through lowlevel_releasedir.
  if (reply == 0) return;
  // Undoes the two steps taken ahead of the reply, in reverse order and while the pointer still
  // names a live handle.
  KernelGaveUpHandle(handle);
  CountKernelHandle(-1);
  // The kernel never received the handle: nobody else will release it.
  Adapter()->releasedir(&handle);
  fi->fh = 0;
}

void lowlevel_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                      fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, readdir, ino, offset, size);
  LOWLEVEL_FRAME("lowlevel_readdir", LatencyName("lowlevel_readdir"));
  DirectoryReplyBuffer buffer(req, size);
  // malloc may return null for a size of 0 without having failed, so null means out of memory only
  // when bytes were asked for.
  if (buffer.data() == nullptr && size != 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, readdir_error_response, -ENOMEM);
    ReplyErr(req, ENOMEM);
    return;
  }
  // Captures the page by reference, so it is good only during this call. The lifetimes are dropped
  // because a plain entry has no field for them.
  const DirectoryFillHelper fill = [&buffer](const char* name, const char* /*volume*/,
                                             struct stat* attributes, int64_t /*snapshot*/,
                                             int64_t position, int64_t /*entry_ms*/,
                                             int64_t /*attr_ms*/) {
    return buffer.fill_plain(name, attributes, position);
  };
  bool completed = false;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "readdir", true);
    // The offset is the one carried by the last entry the kernel consumed: the entry at position
    // 99 carries 100, and the next page starts there.
    result = Adapter()->readdir(NoVolume(), ino, offset, DirectoryHandleOf(fi), fill, &completed);
  }
  // Entries already packed are simply dropped with the buffer; unlike in readdirplus, there are no
  // references to give back.
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, readdir_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  VELMORA_TRACEPOINT(lowlevel_operations, readdir_response, buffer.used());
  ReplyListing(req, &buffer, "readdir");
}

void lowlevel_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                          fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, readdirplus, ino, offset, size);
  LOWLEVEL_FRAME("lowlevel_readdirplus", LatencyName("lowlevel_readdirplus"));
  DirectoryReplyBuffer buffer(req, size);
  if (buffer.data() == nullptr && size != 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, readdirplus_error_response, -ENOMEM);
    ReplyErr(req, ENOMEM);
    return;
  }
  // Passes the two lifetimes on, still in milliseconds; fill converts them.
  const DirectoryFillHelper fill = [&buffer](const char* name, const char* /*volume*/,
                                             struct stat* attributes, int64_t /*snapshot*/,
                                             int64_t position, int64_t entry_ms,
                                             int64_t attr_ms) {
    return buffer.fill(name, attributes, position, entry_ms, attr_ms);
  };
  bool completed = false;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "readdirplus", true);
    result = Adapter()->readdir(NoVolume(), ino, offset, DirectoryHandleOf(fi), fill, &completed);
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, readdirplus_error_response, result);
    // The entries taken into the buffer are never sent.
    buffer.UndoCounts();
    ReplyErr(req, -result);
    return;
  }
  VELMORA_TRACEPOINT(lowlevel_operations, readdirplus_response, buffer.used());
  ReplyListing(req, &buffer, "readdirplus");
}

void lowlevel_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, releasedir, ino, fi);
  LOWLEVEL_FRAME("lowlevel_releasedir", LatencyValues("lowlevel_releasedir", ino));
  DirectoryHandle* handle = DirectoryHandleOf(fi);
  // The kernel's hold is struck off first, because the adapter call below ends the handle's life.
  KernelGaveUpHandle(handle);
  int result = 0;
  // Only a handle this client made reaches here; none (0) has nothing to
  // release.
  if (handle != nullptr) {
    result = Adapter()->releasedir(&handle);
  }
  fi->fh = 0;
  // Balances the count taken in opendir whatever the adapter returned, since the kernel sends one
  // release per open handle.
  CountKernelHandle(-1);
  VELMORA_TRACEPOINT(lowlevel_operations, releasedir_error_response, result);
  // A result of 0 is sent the same way: in FUSE an error reply of zero means success.
  ReplyErr(req, -result);
}

void lowlevel_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  VELMORA_TRACEPOINT(lowlevel_operations, mknod, parent, name, mode);
  LOWLEVEL_FRAME("lowlevel_mknod", LatencyName("lowlevel_mknod"));
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "mknod", true);
    result = Adapter()->mknod(NoVolume(), parent, name, mode, static_cast<uint64_t>(rdev), &attr,
                              &attr_timeout, &entry_timeout);
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, mknod_error_response, result);
    ReplyErr(req, -result);
    return;
  }
  fuse_entry_param entry {};
  // The attributes go in first because FillEntryParam is given only the entry, the timeouts and
  // the options.
  entry.attr = attr;
  FillEntryParam(&entry, attr_timeout, entry_timeout, *Adapter()->options());
  VELMORA_TRACEPOINT(lowlevel_operations, mknod_response, &entry);
  const int reply =
      SendLowLevelReply(LowLevelReply::kEntry, req, [&] { return fuse_reply_entry(req, &entry); });
  // The kernel holds a reference to the new inode only if it took the entry, so a refused reply
  // must not be counted.
  if (reply == 0) {
    Adapter()->increment_lookup_count(NoVolume(), entry.ino, 1);
  }
}

}  // namespace velmora
