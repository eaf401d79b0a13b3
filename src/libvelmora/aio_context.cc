// Asynchronous I/O of the C interface: the io contexts, their requests and
// the velmora_aio_* calls.

#include "libvelmora/aio_context.h"

#include <errno.h>
#include <fcntl.h>

#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/scope_exit.h"
#include "base/system.h"
#include "io/read_result.h"
#include "libvelmora/libvelmora_handles.h"
#include "libvelmora/libvelmora_state.h"
#include "metrics/counter_metrics.h"
#include "posix/highlevel_adapter.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

GaugeMetric aio_requests_in_flight("/client/aio/requests_in_flight", "Number of AIO requests in flight");

// A result the event's 32-bit `res` holds unchanged.
constexpr uint64_t kLargestAioTransfer = INT32_MAX;

void CountFileRequest(OpenedFile* file) {
  MutexLock lock(&file->aio_mutex);
  ++file->aio_requests;
}

void UncountFileRequest(OpenedFile* file) {
  // Notified under the mutex: a closer that sees none left frees the handle.
  MutexLock lock(&file->aio_mutex);
  if (--file->aio_requests == 0) file->aio_finished.NotifyAll();
}

// The context whose worker this thread is while it runs a request, its
// completion callback included; null on every other thread.
thread_local AioContext* current_aio_worker = nullptr;

}  // namespace

void WaitForFileRequests(OpenedFile* file) {
  {
    MutexLock lock(&file->aio_mutex);
    if (file->aio_requests == 0) return;
    LOG(INFO) << "Waiting for " << file->aio_requests << " asynchronous requests on " << file->path
              << " before the close";
  }
  // A close from a completion callback that runs on a context's worker
  // would wait there for requests that may need that very worker (the only
  // one of its context, or the last one not waiting so): the worker's place
  // goes to a new thread first, and the requests run as they would have.
  if (current_aio_worker != nullptr) {
    AioContext* const context = current_aio_worker;
    current_aio_worker = nullptr;
    context->HandOffCallingWorker();
  }
  MutexLock lock(&file->aio_mutex);
  while (file->aio_requests > 0) file->aio_finished.Wait(&lock);
}

AioContext::AioContext(LibVelmoraState* state, int32_t id, int32_t limit)
    : state_(state),
      id_(id),
      limit_(limit),
      events_(static_cast<int64_t>(GetNumberOfCpus()) * 10),
      slots_(std::make_unique<RequestSlot[]>(static_cast<size_t>(limit))),
      pool_("aio_" + std::to_string(id), limit) {
  MutexLock lock(&mutex_);
  free_slots_.reserve(static_cast<size_t>(limit));
  for (int32_t i = limit - 1; i >= 0; --i) {
    slots_[i].context = this;
    free_slots_.push_back(&slots_[i]);
  }
}

AioContext::~AioContext() {
  WaitUntilIdle();
  pool_.WaitForIdle();
}

int32_t AioContext::in_flight() {
  MutexLock lock(&mutex_);
  return limit_ - static_cast<int32_t>(free_slots_.size());
}

void AioContext::Submit(velmora_iocb* iocb, Completion completion) {
  // Only an open file is counted (and read later): any other handle
  // completes the request with EBADF.
  OpenedFile* const file = FindFile(iocb->fh);
  if (file != nullptr) CountFileRequest(file);
  outstanding_.fetch_add(1);
  running_.fetch_add(1);
  pool_.Add("AioContext::RunAsyncIo",
            [this, iocb, file, completion] { ExecuteRequest(iocb, file, completion); });
}

void AioContext::HandOffCallingWorker() {
  try {
    pool_.ReplaceCallingWorker();
  } catch (const std::system_error& e) {
    LOG(ERROR) << "No thread to take over from a worker of io_context (" << id_
               << ") that waits for a close: " << e.what();
  }
}

void AioContext::ExecuteRequest(velmora_iocb* iocb, OpenedFile* file, Completion completion) {
  current_aio_worker = this;
  ScopeExit not_a_worker([] { current_aio_worker = nullptr; });
  RequestSlot* slot = nullptr;
  {
    MutexLock lock(&mutex_);
    while (free_slots_.empty()) slot_free_.Wait(&lock);
    slot = free_slots_.back();
    free_slots_.pop_back();
    aio_requests_in_flight.IncrementBy(1);
  }
  slot->iocb = iocb;
  slot->file = file;
  slot->completion = completion;
  const int result = RunInSlot(slot);
  if (result <= 0) {
    FinishRequest(slot, result);
  } else {
    Arrive(slot, nullptr);
  }
}

void AioContext::Arrive(RequestSlot* slot, const int32_t* result) {
  if (result != nullptr) slot->result = *result;
  // Nothing of the slot is touched after a first arrival: the other end
  // finishes the request and the slot may serve another at once.
  if (slot->parties.fetch_sub(1, std::memory_order_acq_rel) == 1) FinishRequest(slot, slot->result);
}

int AioContext::RunInSlot(RequestSlot* slot) {
  // One pointer: kept within the callback's own storage.
  const FileIO::IoCallback finish = [slot](int result) {
    const int32_t done = result;
    slot->context->Arrive(slot, &done);
  };
  velmora_iocb* const iocb = slot->iocb;
  HighlevelAdapter* const adapter = state_->running_adapter();
  if (adapter == nullptr) return -ENOTCONN;
  if (slot->file == nullptr || slot->file->closed) return -EBADF;
  FileHandle* const handle = slot->file->file_handle;
  // The completion and the adapter's return (only when the call does not
  // fail at once).
  slot->parties.store(2, std::memory_order_relaxed);
  int result = 0;
  switch (iocb->opcode) {
    case VELMORA_AIO_READ: {
      // As read(2) on a directory, whatever the count.
      if (slot->file->directory) return -EISDIR;
      // `res` is 32 bits: a longer read could not report its count.
      if (iocb->nbytes > kLargestAioTransfer) return -EINVAL;
      if (iocb->nbytes == 0) return 0;
      if (iocb->buf == nullptr) return -EFAULT;
      if (slot->file->access_mode == O_WRONLY) return -EBADF;
      ReadResultCollector& collector =
          slot->collector.emplace(static_cast<int64_t>(iocb->nbytes), static_cast<char*>(iocb->buf));
      result = adapter->read(collector.view(), iocb->nbytes, iocb->offset, handle, finish);
      break;
    }
    case VELMORA_AIO_WRITE:
    case VELMORA_AIO_SYNC_WRITE: {
      if (iocb->nbytes > kLargestAioTransfer) return -EINVAL;
      if (iocb->nbytes == 0) return 0;
      if (iocb->buf == nullptr) return -EFAULT;
      if (slot->file->access_mode == O_RDONLY) return -EBADF;
      const int64_t written =
          adapter->write(static_cast<const char*>(iocb->buf), iocb->nbytes, iocb->offset,
                         iocb->opcode == VELMORA_AIO_SYNC_WRITE, handle, finish);
      result = written < 0 ? static_cast<int>(written) : 0;
      break;
    }
    case VELMORA_AIO_FSYNC: {
      if (slot->file->directory) return 0;
      const int synced = adapter->fsync(handle, false);
      return synced < 0 ? synced : 0;
    }
    case VELMORA_AIO_FALLOCATE: {
      bool punch_hole = false;
      const int kind = ClassifyFallocateMode(iocb->flags, &punch_hole);
      if (kind < 0) return kind;
      if (slot->file->access_mode == O_RDONLY) return -EBADF;
      if (kind == 0) return 0;
      if (iocb->nbytes > static_cast<uint64_t>(INT64_MAX)) return -EINVAL;
      // The range's length may come back: a fallocate's result is 0.
      result = adapter->fallocate(handle, punch_hole, iocb->offset, static_cast<int64_t>(iocb->nbytes),
                                  [slot](int done) {
                                    const int32_t result = done < 0 ? done : 0;
                                    slot->context->Arrive(slot, &result);
                                  });
      break;
    }
    default:
      LOG(ERROR) << "Unknown OP code: " << iocb->opcode;
      return -EINVAL;
  }
  // A failure at once: the adapter does not call the completion.
  return result < 0 ? result : 1;
}

void AioContext::FinishRequest(RequestSlot* slot, int32_t result) {
  velmora_iocb* const iocb = slot->iocb;
  OpenedFile* const file = slot->file;
  const Completion completion = slot->completion;
  // The read is over: its collector goes before the slot is free again.
  slot->collector.reset();
  slot->file = nullptr;
  {
    MutexLock lock(&mutex_);
    free_slots_.push_back(slot);
    aio_requests_in_flight.DecrementBy(1);
  }
  slot_free_.NotifyOne();
  // Done with the handle before the delivery: a callback may close it.
  if (file != nullptr) UncountFileRequest(file);
  if (completion.callback != nullptr) {
    completion.callback(completion.data, result);
    outstanding_.fetch_sub(1);
  } else {
    events_.Push(velmora_io_event{.obj = iocb, .error = result < 0 ? -result : 0, .res = result});
    if (event_waiters_.load() > 0) {
      MutexLock lock(&event_mutex_);
      event_added_.NotifyAll();
    }
  }
  EndRequest();
}

void AioContext::EndRequest() {
  // Under the waiters' mutex: a waiter that sees no request running may
  // destroy the context at once, so nothing of it is touched after this.
  MutexLock lock(&idle_mutex_);
  if (running_.fetch_sub(1) == 1) idle_.NotifyAll();
}

void AioContext::WaitUntilIdle() {
  MutexLock lock(&idle_mutex_);
  while (running_.load() > 0) idle_.Wait(&lock);
}

int AioContext::GetEvents(int min_nr, int nr, velmora_io_event* events, const struct timespec* timeout) {
  if (nr <= 0 || nr < min_nr || events == nullptr) return -EINVAL;
  if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L)) {
    return -EINVAL;
  }
  const int wanted = min_nr < 0 ? 0 : min_nr;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      timeout == nullptr ? Clock::time_point::max()
                         : Clock::now() + std::chrono::seconds(std::min<int64_t>(timeout->tv_sec, INT32_MAX)) +
                               std::chrono::nanoseconds(timeout->tv_nsec);
  int taken = 0;
  while (taken < nr && events_.TryPop(&events[taken])) ++taken;
  while (taken < wanted) {
    bool got = false;
    {
      MutexLock lock(&event_mutex_);
      event_waiters_.fetch_add(1);
      while (!(got = events_.TryPop(&events[taken]))) {
        if (timeout == nullptr) {
          event_added_.Wait(&lock);
          continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        event_added_.WaitForMilliseconds(&lock, left.count());
      }
      event_waiters_.fetch_sub(1);
    }
    if (!got) break;
    ++taken;
    while (taken < nr && events_.TryPop(&events[taken])) ++taken;
  }
  outstanding_.fetch_sub(taken);
  return taken;
}

// ---------------------------------------------------------------------------
// The io contexts of the state

int LibVelmoraState::AioSetup(int nr_threads) {
  if (nr_threads < 1 || nr_threads > kMostAioThreads) {
    LOG(ERROR) << "An io_context takes 1 to " << kMostAioThreads << " threads, not " << nr_threads;
    return -EINVAL;
  }
  MutexLock lock(&mutex_);
  // Made before the id is taken: a failure leaves the ids as they were and
  // never leaves the C caller as an exception.
  std::unique_ptr<AioContext> context;
  try {
    context = std::make_unique<AioContext>(this, next_io_context_id_, nr_threads);
  } catch (const std::exception& e) {
    LOG(ERROR) << "No io_context of " << nr_threads << " threads: " << e.what();
    return -EAGAIN;
  }
  const int32_t id = next_io_context_id_++;
  io_contexts_.emplace(id, std::move(context));
  return id;
}

int LibVelmoraState::AioDestroy(int id) {
  std::unique_ptr<AioContext> context;
  {
    MutexLock lock(&mutex_);
    auto found = io_contexts_.find(id);
    if (found == io_contexts_.end()) {
      LOG(ERROR) << "No io_context with id " << id;
      return -EINVAL;
    }
    if (found->second->outstanding() > 0) {
      LOG(ERROR) << "io_context (" << id << ") has outstanding requests. Finish them first";
      return -EAGAIN;
    }
    context = std::move(found->second);
    io_contexts_.erase(found);
  }
  // Every request was delivered; the last may still be on its way out.
  context.reset();
  return 0;
}

AioContext* LibVelmoraState::FindAioContext(int id) {
  MutexLock lock(&mutex_);
  auto found = io_contexts_.find(id);
  if (found == io_contexts_.end()) {
    LOG(ERROR) << "No io_context with id: " << id;
    return nullptr;
  }
  return found->second.get();
}

void LibVelmoraState::WaitForAioIdle() {
  std::vector<AioContext*> contexts;
  int64_t running = 0;
  {
    MutexLock lock(&mutex_);
    for (auto& [id, context] : io_contexts_) {
      contexts.push_back(context.get());
      running += context->running();
    }
  }
  if (running > 0) {
    LOG(WARNING) << "Waiting for " << running << " asynchronous requests to complete before the adapter stops";
  }
  for (AioContext* context : contexts) context->WaitUntilIdle();
}

}  // namespace velmora

using velmora::AioContext;
using velmora::FunctionScope;
using velmora::LibVelmoraState;

namespace {

int AioAnswer(int result) {
  if (result < 0) {
    errno = -result;
    return -1;
  }
  return result;
}

}  // namespace

extern "C" int velmora_aio_setup(int nr_threads) {
  const FunctionScope scope("int velmora_aio_setup(int)");
  return AioAnswer(LibVelmoraState::Get()->AioSetup(nr_threads));
}

extern "C" int velmora_aio_destroy(int ctx) {
  const FunctionScope scope("int velmora_aio_destroy(int)");
  return AioAnswer(LibVelmoraState::Get()->AioDestroy(ctx));
}

extern "C" int velmora_aio_submit(int ctx, velmora_iocb* iocb) {
  const FunctionScope scope("int velmora_aio_submit(int, velmora_iocb*)");
  AioContext* const context = LibVelmoraState::Get()->FindAioContext(ctx);
  if (context == nullptr || iocb == nullptr) return AioAnswer(-EINVAL);
  context->Submit(iocb, {});
  return 0;
}

extern "C" int velmora_aio_submit_with_callback(int ctx, velmora_iocb* iocb, void (*callback)(void*, int),
                                                void* data) {
  const FunctionScope scope(
      "int velmora_aio_submit_with_callback(int, velmora_iocb*, void (*)(void*, int), void*)");
  AioContext* const context = LibVelmoraState::Get()->FindAioContext(ctx);
  if (context == nullptr || iocb == nullptr || callback == nullptr) return AioAnswer(-EINVAL);
  context->Submit(iocb, {.callback = callback, .data = data});
  return 0;
}

extern "C" int velmora_aio_getevents(int ctx, int min_nr, int nr, velmora_io_event* events,
                                     struct timespec* timeout) {
  const FunctionScope scope("int velmora_aio_getevents(int, int, int, velmora_io_event*, timespec*)");
  AioContext* const context = LibVelmoraState::Get()->FindAioContext(ctx);
  if (context == nullptr) return AioAnswer(-EINVAL);
  return AioAnswer(context->GetEvents(min_nr, nr, events, timeout));
}
