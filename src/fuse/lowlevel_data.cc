// The data path of the low-level mode, read and write, and the functions
// through which the adapter and the object cache reach the kernel's caches.

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/text.h"
#include "fuse/fuse_helper.h"
#include "fuse/lowlevel_handlers.h"
#include "fuse/lowlevel_operations.h"
#include "fuse/lowlevel_tracepoints.h"
#include "io/read_result.h"
#include "posix/lowlevel_adapter.h"
#include "threads/memory_bandwidth_monitor.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

namespace {

// The copy buffer of one worker thread, kept for the thread's life so that
// replies of many pieces allocate nothing once it has grown.
struct ThreadCopyBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
};

thread_local ThreadCopyBuffer thread_copy_buffer;

const std::function<void(int)>& NoCompletion() {
  static const std::function<void(int)>* const none = new std::function<void(int)>();
  return *none;
}

// The read's reply: the collector's pieces as one vectored reply, or, above
// the pieces one reply may carry, one copy of them.
int ReplyReadResult(fuse_req_t req, ReadResultCollector* collector, int result) {
  std::vector<iovec> pieces = collector->ToIovecs(result);
  if (pieces.size() <= static_cast<size_t>(kMaxReadReplyPieces)) {
    return SendLowLevelReply(LowLevelReply::kIov, req, [&] {
      return fuse_reply_iov(req, pieces.data(), static_cast<int>(pieces.size()));
    });
  }
  char* copy = ThreadReadCopyBuffer(static_cast<size_t>(result));
  size_t position = 0;
  for (const iovec& piece : pieces) {
    CHECK(position + piece.iov_len <= static_cast<size_t>(result))
        << "position == velmora::sz_cast(result)";
    std::memcpy(copy + position, piece.iov_base, piece.iov_len);
    position += piece.iov_len;
  }
  CHECK(position == static_cast<size_t>(result)) << "position == velmora::sz_cast(result)";
  return SendLowLevelReply(LowLevelReply::kBuf, req,
                           [&] { return fuse_reply_buf(req, copy, position); });
}

}  // namespace

char* ThreadReadCopyBuffer(size_t size) {
  ThreadCopyBuffer& buffer = thread_copy_buffer;
  if (buffer.capacity < size) {
    buffer.data.reset();
    buffer.data.reset(new char[size]);
    buffer.capacity = size;
  }
  return buffer.data.get();
}

void lowlevel_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                   fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, read, ino, offset, size, fi->fh);
  LOWLEVEL_FRAME("lowlevel_read", LatencyValues("lowlevel_read", ino, static_cast<int64_t>(offset),
                                                static_cast<uint64_t>(size)));
  ConcurrentOperationScope in_flight(&concurrent_read_ops);
  ReadResultCollector collector(static_cast<int64_t>(size));
  FileHandle* handle = HandleOf(fi);
  int result;
  {
    ScopedLowLevelOperationContext scope(req, "read", false);
    if (IsNoopIoEnabled()) {
      collector.AddRangeOfByte(0, static_cast<int64_t>(size), 0);
      result = static_cast<int>(size);
    } else {
      result = Adapter()->read(collector.view(), size, offset, handle);
    }
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, read_error_response, result);
    SendLowLevelReply(LowLevelReply::kErr, req, [&] { return fuse_reply_err(req, -result); });
    return;
  }
  MemoryBandwidthMonitor::AddCopiedBytes(size);
  VELMORA_TRACEPOINT(lowlevel_operations, read_response, size);
  const int reply = ReplyReadResult(req, &collector, result);
  if (reply != 0) {
    // The kernel holds the handle whatever became of this reply, and will
    // release it itself: releasing it here would free it twice.
    LOG(ERROR) << "Fuse refused reply for read: " << ErrnoToString(-reply);
  }
}

void lowlevel_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
                    fuse_file_info* fi) {
  VELMORA_TRACEPOINT(lowlevel_operations, write, ino, offset, size, fi->fh);
  LOWLEVEL_FRAME("lowlevel_write", LatencyValues("lowlevel_write", ino,
                                                 static_cast<int64_t>(offset),
                                                 static_cast<uint64_t>(size)));
  MemoryBandwidthMonitor::AddCopiedBytes(size);
  ConcurrentOperationScope in_flight(&concurrent_write_ops);
  FileHandle* handle = HandleOf(fi);
  int64_t result;
  {
    ScopedLowLevelOperationContext scope(req, "write", false);
    if (IsNoopIoEnabled()) {
      result = static_cast<int64_t>(size);
    } else {
      // libfuse 3.14's file info has no flag for the option argument.
      result = Adapter()->write(buf, size, offset, handle, false, false, NoCompletion());
    }
  }
  if (result < 0) {
    VELMORA_TRACEPOINT(lowlevel_operations, write_error_response, static_cast<int>(result));
    SendLowLevelReply(LowLevelReply::kErr, req,
                      [&] { return fuse_reply_err(req, static_cast<int>(-result)); });
    return;
  }
  // The count the adapter stored: a short write answered as whole would
  // lose the rest without the application knowing.
  const size_t written = std::min(static_cast<size_t>(result), size);
  VELMORA_TRACEPOINT(lowlevel_operations, write_response, written);
  const int reply = SendLowLevelReply(LowLevelReply::kWrite, req,
                                      [&] { return fuse_reply_write(req, written); });
  if (reply != 0) {
    // As for read: the handle is still the kernel's.
    LOG(ERROR) << "Fuse refused reply for write: " << ErrnoToString(-reply);
  }
}

// ---- The kernel's caches ----

void UpdateKernelPageCache(uint64_t ino, const char* data, int64_t offset, int64_t length) {
  fuse_session* session = KernelNotificationSession();
  if (session == nullptr) return;
  if (data != nullptr) {
    fuse_bufvec pieces = FUSE_BUFVEC_INIT(static_cast<size_t>(length));
    pieces.buf[0].mem = const_cast<char*>(data);
    MemoryBandwidthMonitor::AddCopiedBytes(static_cast<uint64_t>(length));
    VELMORA_TRACEPOINT(lowlevel_operations, notify_store, ino, offset, length);
    const int result = fuse_lowlevel_notify_store(session, ino, offset, &pieces, FUSE_BUF_NO_SPLICE);
    if (result != 0) {
      LOG(INFO) << "Failed to store into pagecache inode: " << ino << " offset: " << offset
                << " length: " << length << " err: " << result;
    }
    return;
  }
  VELMORA_TRACEPOINT(lowlevel_operations, notify_inval_inode, ino, offset, length);
  const int result = fuse_lowlevel_notify_inval_inode(session, ino, offset, length);
  if (result != 0) {
    LOG(INFO) << "Failed to invalidate pagecache inode: " << ino << " offset: " << offset
              << " length: " << length << " err: " << result;
  }
}

namespace {

void NotifyInvalidation(fuse_session* session, uint64_t ino, int64_t offset, int64_t length) {
  if (session == nullptr) return;
  const int result = fuse_lowlevel_notify_inval_inode(session, ino, offset, length);
  // ENOENT: the kernel has forgotten the inode, so nothing is cached.
  if (result < 0 && result != -ENOENT) {
    LOG(INFO) << "Failed to invalidate inode: " << ErrnoToString(-result);
  }
}

}  // namespace

void InvalidateKernelInode(fuse_session* session, uint64_t ino) {
  NotifyInvalidation(session, ino, -1, 0);
}

void InvalidateKernelInodeRange(fuse_session* session, uint64_t ino, int64_t offset,
                                int64_t length) {
  NotifyInvalidation(session, ino, offset, length);
}

}  // namespace velmora
