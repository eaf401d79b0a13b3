#pragma once

// AioContext: one io context of the C interface's asynchronous I/O
// (velmora_aio_*).  Its pool ("aio_" and the id) runs each request through
// the path adapter; at most `limit` requests hold an in-flight slot at once
// (the pool has as many workers, which wait for a free slot); completions
// become events in a sharded queue (ShardedQueue, ten shards per CPU) or
// calls of the program's callback, on whatever thread completed the I/O.
// A callback may close handles, also ones with requests still queued: when
// it runs on a worker, the close hands that worker's place in the pool to
// a new thread before it waits for them.
//
//   submitted -> executing (slot held) -> in the adapter -> finished
//   (slot freed, completion delivered) -> fetched (events only)
//
// A request is outstanding from its submission until its callback has
// returned or its event was fetched; a context with outstanding requests
// is not destroyed (EAGAIN).  A request is running until its completion
// has been delivered: velmora_destroy_adapter waits for none to run.
//
// The gauge "/client/aio/requests_in_flight" counts executing requests of
// every context.
//
// Thread safety: Submit, GetEvents and the counts from any number of
// threads at once; the context is destroyed only when no call on it is in
// progress and nothing runs (WaitUntilIdle).

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"
#include "io/read_result.h"
#include "libvelmora/libvelmora.h"
#include "threads/mutex.h"
#include "threads/sharded_queue.h"
#include "threads/thread_pool_executor.h"

namespace velmora {

class LibVelmoraState;
struct OpenedFile;

// Blocks until no asynchronous request submitted on `file` uses it.
void WaitForFileRequests(OpenedFile* file);

class AioContext {
 public:
  // The program's callback, or none: the completion becomes an event.
  struct Completion {
    void (*callback)(void*, int) = nullptr;
    void* data = nullptr;
  };

  // `limit` >= 1 workers and slots; requests find the adapter in `state`.
  AioContext(LibVelmoraState* state, int32_t id, int32_t limit);
  ~AioContext();
  AioContext(const AioContext&) = delete;
  AioContext& operator=(const AioContext&) = delete;

  // Queues the request on the pool.  The block and its buffer stay valid
  // and unchanged until the completion.
  void Submit(velmora_iocb* iocb, Completion completion);
  // Waits until `min_nr` events are there (until `timeout` passed; null:
  // without end), then takes more that are there, up to `nr`; the number
  // stored, or -EINVAL for inconsistent counts, a null array or a bad
  // timeout.  Takes only events that are there: a timeout never leaves a
  // claimed event behind.
  int GetEvents(int min_nr, int nr, velmora_io_event* events, const struct timespec* timeout);

  // Submitted and not yet delivered to the program.
  int64_t outstanding() const { return outstanding_.load(); }
  // Submitted and not yet finished.
  int64_t running() const { return running_.load(); }
  // Requests holding a slot.
  int32_t in_flight();
  int32_t id() const { return id_; }
  // Blocks until no request runs.
  void WaitUntilIdle();
  // On the worker running a request (its callback about to wait for a
  // close): a new thread takes the worker's place in the pool, so that the
  // requests queued behind still run.  Elsewhere nothing.
  void HandOffCallingWorker();

 private:
  // What a request needs while it holds an in-flight slot, made in place:
  // a request allocates nothing of its own, and the adapter's completion
  // carries one pointer.
  struct RequestSlot {
    AioContext* context = nullptr;
    velmora_iocb* iocb = nullptr;
    // The open file the request counted itself on, or null.
    OpenedFile* file = nullptr;
    Completion completion;
    // A read's result, over the program's buffer.
    std::optional<ReadResultCollector> collector;
    // A request handed to the adapter ends when both its completion came
    // and the adapter's call returned (a completion may come from inside
    // the call, which may still use the handle): the second finishes it,
    // with the result the completion left.
    std::atomic<int> parties{0};
    int32_t result = 0;
  };

  // `file`: what the request's handle names, counted at the submission, or
  // null when it names no open file.
  void ExecuteRequest(velmora_iocb* iocb, OpenedFile* file, Completion completion);
  // Runs the request in `slot` through `adapter`: the result of a call
  // that failed at once (the adapter then does not call the completion),
  // or 1 when the completion comes.
  int RunInSlot(RequestSlot* slot);
  // One of the two ends of a request in the adapter; `result` is set by the
  // completion only.
  void Arrive(RequestSlot* slot, const int32_t* result);
  // Frees the slot, then delivers the result.
  void FinishRequest(RequestSlot* slot, int32_t result);
  // The last step of every request.
  void EndRequest();

  LibVelmoraState* const state_;
  const int32_t id_;
  const int32_t limit_;
  ShardedQueue<velmora_io_event> events_;

  // `limit_` slots; the free ones are listed.
  const std::unique_ptr<RequestSlot[]> slots_;
  Mutex mutex_;
  std::vector<RequestSlot*> free_slots_ GUARDED_BY(mutex_);
  ConditionVariable slot_free_;

  std::atomic<int64_t> outstanding_{0};
  std::atomic<int64_t> running_{0};

  // Fetchers waiting for an event, and their wake-up.
  Mutex event_mutex_;
  ConditionVariable event_added_;
  std::atomic<int32_t> event_waiters_{0};

  // Guards the last decrement of running_ and WaitUntilIdle's wake-up.
  Mutex idle_mutex_;
  ConditionVariable idle_;

  // Last: destroyed (its workers joined) first.
  ThreadPoolExecutor pool_;
};

}  // namespace velmora
