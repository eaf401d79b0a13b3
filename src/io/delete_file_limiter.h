#pragma once

// DeleteFileLimiter: bounds the deletes of file data that a volume sends to
// its storage devices.  When the client deletes a file's data itself it
// sends one deleteFile request per device of every stripe; a large file, or
// many files deleted at once, would otherwise flood the devices.  At most
// "delete_concurrency_limit" deletes are in flight, at most
// "delete_backlog_limit" wait in the backlog, and a caller that finds the
// backlog full blocks until there is room (or its operation is cancelled).
//
// Deletes are fire-and-forget: each is tried once, and its outcome is
// counted ("/client/file/deletes_failed") and logged, never returned.
//
// Ownership: an accepted delete's stub (with its channel) and request pass
// to the limiter, which frees them when the delete completed.  The
// destructor waits until every accepted delete completed.
//
// Thread safety: Delete may run on many threads at once; completions run
// on the RPC callback pool.  mutex_ guards the backlog; no request is sent
// while it is held.  A delete that finds nothing in flight is sent by the
// accepting thread; every other one by the completion of an earlier one,
// oldest first.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace osd {
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
}  // namespace osd

namespace velmora {

class RpcControl;

class DeleteFileLimiter {
 public:
  DeleteFileLimiter();
  // Waits until every accepted delete has completed.
  ~DeleteFileLimiter();
  DeleteFileLimiter(const DeleteFileLimiter&) = delete;
  DeleteFileLimiter& operator=(const DeleteFileLimiter&) = delete;

  // Accepts one prepared delete (its request carries the sub-request and
  // the envelope), sent through `stub` with `priority`; both pointers are
  // moved from only when the delete was accepted.  Blocks while the backlog
  // is full; throws PosixErrorException EINTR "Delete operation
  // interrupted" when the calling operation is cancelled meanwhile (noticed
  // within a second), leaving the stub and the request with the caller.
  void Delete(std::unique_ptr<osd::StorageService>&& stub,
              std::unique_ptr<osd::StorageServiceRequest>&& request, int32_t priority) EXCLUDES(mutex_);

  // Deletes accepted and not yet completed.
  int32_t outstanding() const { return outstanding_.load(); }
  int32_t in_flight() const { return in_flight_.load(); }

 private:
  struct Entry;

  std::unique_ptr<Entry> TakeNext() EXCLUDES(mutex_);
  void StartQueuedDeletes() EXCLUDES(mutex_);
  void DeleteCompleted(Entry* entry) EXCLUDES(mutex_);
  void Release() EXCLUDES(mutex_);

  Mutex mutex_;
  std::deque<std::unique_ptr<Entry>> backlog_ GUARDED_BY(mutex_);
  std::atomic<int32_t> in_flight_{0};
  std::atomic<int32_t> outstanding_{0};
  ConditionVariable all_done_;
  ConditionVariable backlog_space_;
};

}  // namespace velmora
