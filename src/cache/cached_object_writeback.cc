// The write-back of a cached object: every dirty block in one storage
// write, synchronously under the object's mutex or asynchronously on the
// pool "async_writes" with the mutex released while the request is in
// flight; the replay over another client's changes; the erasure-coded forms
// with commit ids.
#include <google/protobuf/arena.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/stripe_call.h"
#include "cache/write_data_context.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "io/read_result.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "metrics/metric_note_filter.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "tasks/task.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// Handed to the pool through a callback below, so it applies to the default pool and not to an
// executor put in by ScopedAsyncWritesExecutor.
constexpr int32_t kAsyncWritesThreads = 30;

// Goes up once per pass of the wait loop, so one writer that wakes to find another write-back
// running is counted again.
CounterMetric g_blocked_waiting_for_async_write("/client/cache/blocked_waiting_for_async_write",
                                                "Number of times a write had to wait for an async. write");
// One rejection adds to this counter or to the next, not to both. This one counts rounds of
// replay, so a single WriteBack can add several.
CounterMetric g_handled_concurrent_modification_errors(
    "/client/cache/handled_concurrent_modification_errors",
    "Number of times the client handled a non-block-aligned write that was rejected by the data service due to "
    "concurrent modification by another client",
    {new MetricUpperLimit(kLogLevel_INFO, 0)});
CounterMetric g_concurrent_modification_errors(
    "/client/cache/concurrent_modification_errors",
    "Number of times the data service rejected a non-block-aligned write due to concurrent modification by "
    "another client",
    {new MetricUpperLimit(kLogLevel_INFO, 0)});

constinit ReplaceablePool g_async_writes_pool("async_writes", [] { return kAsyncWritesThreads; });

// Borrowed from the ScopedAfterAsyncWriteHook that set it; null means no hook. The response
// handler loads it and calls through it without a lock, so the scope has to outlast the
// write-backs that may call it.
std::atomic<const std::function<void(int64_t)>*> g_after_async_write_hook{nullptr};

// Takes one from the gauge of outstanding write-back requests when it goes,
// also on an exception.
class WritesInProgressScope {
 public:
  WritesInProgressScope() { cache_metrics::writes_in_progress.IncrementBy(1); }
  ~WritesInProgressScope() { cache_metrics::writes_in_progress.DecrementBy(1); }
  WritesInProgressScope(const WritesInProgressScope&) = delete;
  WritesInProgressScope& operator=(const WritesInProgressScope&) = delete;
};

// Ends a write of an object with the file size holder (giving back the EOF
// token) on every exit.
class CommitWriteOnExit {
 public:
  // Build it directly after PrepareWriteAndMaybeLockEofObject, so that no exit in between can skip
  // the matching CommitWrite. The asynchronous path ends on another thread and makes the same call
  // in FinishAsyncWrite instead.
  CommitWriteOnExit(FileSizeHolder* holder, int64_t object_no) : holder_(holder), object_no_(object_no) {}
  ~CommitWriteOnExit() { holder_->CommitWrite(object_no_, Range(0, 0)); }
  CommitWriteOnExit(const CommitWriteOnExit&) = delete;
  CommitWriteOnExit& operator=(const CommitWriteOnExit&) = delete;

 private:
  FileSizeHolder* const holder_;
  const int64_t object_no_;
};

// Takes whole blocks, not the bytes the user wrote. The synchronous path records after a
// successful answer, the asynchronous one before sending, so there a request that fails later is
// counted too.
void RecordWriteBackRpc(int64_t bytes) {
  cache_metrics::storage_write_size.AddSample(bytes, 1);
  cache_metrics::storage_bytes_written.IncrementBy(bytes);
  cache_metrics::storage_write_operations.Increment();
}

}  // namespace

Executor* AsyncWritesExecutor() { return g_async_writes_pool.Get(); }

ScopedAsyncWritesExecutor::ScopedAsyncWritesExecutor(Executor* executor) { g_async_writes_pool.Replace(executor); }

ScopedAsyncWritesExecutor::~ScopedAsyncWritesExecutor() { g_async_writes_pool.Restore(); }

ScopedAfterAsyncWriteHook::ScopedAfterAsyncWriteHook(std::function<void(int64_t)> hook) : hook_(std::move(hook)) {
  // Stores the address of the member, not a copy of the function. The exchange yields the former
  // pointer, and a non-null one means that another scope is still alive.
  CHECK(g_after_async_write_hook.exchange(&hook_) == nullptr) << "nested ScopedAfterAsyncWriteHook";
}

ScopedAfterAsyncWriteHook::~ScopedAfterAsyncWriteHook() { g_after_async_write_hook.store(nullptr); }

// What an asynchronous write-back keeps while its request is in flight.
struct CachedObject::AsyncWriteState {
  std::unique_ptr<WriteDataContext> payload;
  // On the payload's arena.
  std::optional<StripeCall> call;
  // Opened just before the request is sent and ended by the response handler, usually on another
  // thread, hence not a local of either method.
  std::optional<ScopedStripeRequest> request;
  // Takes its latency sample when destroyed, unless Cancel was called before.
  std::unique_ptr<LatencyHistogramMetric::ScopeTimer> timer;
  // Length of the object when the payload was built. The handler clears dirty marks up to here and
  // not by the length at that later time, which may differ.
  int64_t size = 0;

  ~AsyncWriteState() {
    // The call first: its control may hold views of the payload's buffers.
    call.reset();
    payload.reset();
  }
};

// ---------------------------------------------------------------------------
// Synchronous write-back

bool CachedObject::WriteBack(WriteBackOptions options) {
  MutexLock lock(&mutex_);
  return WriteBackUnmutexed(&lock, options);
}

// Expects the mutex to be held through the given lock. Returns false if nothing was dirty. Waiting
// comes first because the blocks of a running write-back keep their marks until its response, and
// would otherwise be sent twice.
bool CachedObject::WriteBackUnmutexed(MutexLock* lock, WriteBackOptions options) {
  CHECK(!is_ec_file_);
  WaitForAsyncWrite(lock);
  if (dirty_blocks_.last_marked_byte() < 0) return false;
  for (int32_t round = 0;; ++round) {
    try {
      WriteDirtyBlocksToOSD(
          {.sync = options.sync, .direct = options.direct, .notify_close = options.notify_close});
      return true;
    } catch (const ErrorResponseException& error) {
      // Other errors go straight to the caller. The marks are cleared only after a successful
      // response, so the blocks stay dirty and a later call can send them again.
      if (error.error_type() != pbrpc::CONCURRENT_MODIFICATION) throw;
      // While another client keeps changing the object, the replay is
      // bounded: after that many rounds the writer learns of it.
      if (config_->handle_concurrent_appends() && round < kMaxConcurrentModificationRounds) {
        g_handled_concurrent_modification_errors.Increment();
        HandleConcurrentModification();
        continue;
      }
      LOG(ERROR) << "Cannot append " << global_file_id_ << " as it was modified "
                 << "concurrently. Local file size " << rpc::MessageTextOneLine(file_size_holder_->GetFileSizeRecord())
                 << ". End of dirty data: " << dirty_blocks_.last_marked_byte() + 1;
      g_concurrent_modification_errors.Increment();
      throw;
    }
  }
}

// Has no replay: a rejection for concurrent modification reaches the caller like any other error.
// The pointer to lock_owner_id stays valid because the write ends before this returns.
bool CachedObject::WriteBackEc(int64_t ec_object_commit_id, bool repair_overwrite, int64_t expected_object_commit_id,
                               const std::string& lock_owner_id) {
  CHECK(is_ec_file_);
  MutexLock lock(&mutex_);
  WaitForAsyncWrite(&lock);
  if (!dirty_blocks_.IsAnyBlockMarked()) return false;
  WriteDirtyBlocksToOSD({.expected_object_commit_id = expected_object_commit_id,
                         .ec_object_commit_id = ec_object_commit_id,
                         .repair_overwrite = repair_overwrite,
                         .lock_owner_id = lock_owner_id.empty() ? nullptr : lock_owner_id.c_str()});
  return true;
}

void CachedObject::FillWriteRequest(const WriteBackRequest& how, WriteDataContext* payload,
                                    osd::StorageServiceRequest* request) {
  osd::WriteRequest* write = request->mutable_write_request();
  write->set_object_number(object_no_);
  write->set_sync(how.sync);
  // The config's send_direct_flag is a gate: while it is off, neither the caller's wish nor
  // enable_direct_writebacks sets the flag.
  write->set_direct(config_->send_direct_flag() && (how.direct || config_->enable_direct_writebacks()));
  if (how.notify_close) write->set_notifyclose(true);
  // Takes the metadata out of the payload, so a payload can fill one request only. Both callers
  // place the call on the payload's arena. The data itself travels apart, through buffers().
  write->mutable_block_metadata()->Swap(payload->block_metadata());
}

// Call it before CommitWrite, as both paths do, so that the size from the response is in place
// when the EOF token is given back. Without a size in the response, waiters are still notified.
void CachedObject::AbsorbWriteResponse(const osd::StorageServiceResponse& response) {
  if (response.has_file_size_update()) {
    file_size_holder_->UpdateAndNotify(response.file_size_update());
  } else {
    file_size_holder_->NotifyFileSizeChanged();
  }
}

// Sends all dirty blocks in one request and holds the mutex until the answer is in, so no block
// can become dirty meanwhile. No asynchronous write-back may be running. If the call throws, the
// marks stay and the file size holder is still told of the end.
void CachedObject::WriteDirtyBlocksToOSD(const WriteBackRequest& how) {
  const int64_t expected_object_commit_id = how.expected_object_commit_id;
  const int64_t ec_object_commit_id = how.ec_object_commit_id;
  const bool repair_overwrite = how.repair_overwrite;
  const char* const lock_owner_id = how.lock_owner_id;
  LatencyHistogramMetric::ScopeTimer timer(&cache_metrics::storage_write_latency);
  TraceSpan span("CachedObject::WriteDirtyBlocksToOSD::begin", "CachedObject::WriteDirtyBlocksToOSD::end");
  if (is_ec_file_) CHECK(ec_object_commit_id > 0) << global_file_id_;
  if (how.sync) cache_metrics::storage_write_with_sync.Increment();

  const int64_t object_length = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  CommitWriteOnExit commit(file_size_holder_, object_no_);
  // Dirty blocks past the local size go too.
  const int64_t size = std::max<int64_t>(dirty_blocks_.last_marked_byte() + 1, object_length);
  std::unique_ptr<WriteDataContext> payload = write_data_context_factory_->Create(size, this);
  payload->Process(0);
  // No block to send, so no request goes out and the timer must not leave a latency sample.
  if (payload->count() == 0) {
    CHECK(!dirty_blocks_.IsAnyBlockMarked()) << dirty_blocks_.ToString();
    RefreshDirtyFlag();
    timer.Cancel();
    return;
  }

  // Lives on the payload's arena and is declared after the payload, so it is destroyed first.
  StripeCall call(payload->arena(), config_->GetIoPriority());
  osd::StorageServiceRequest* request = call.request();
  if (lock_owner_id != nullptr) request->set_lock_owner_id(lock_owner_id);
  FillWriteRequest(how, payload.get(), request);
  osd::WriteRequest* write = request->mutable_write_request();
  if (expected_truncate_epoch_.has_value()) {
    write->set_overwrite_only_padding_blocks(true);
    write->mutable_expected_filesize()->set_truncate_epoch(*expected_truncate_epoch_);
  }
  if (is_ec_file_) {
    osd::WriteEcOptions* ec = write->mutable_write_ec_options();
    ec->set_object_commit_id(ec_object_commit_id);
    ec->set_repair_overwrite(repair_overwrite);
    // An id of zero or less means that no particular commit is expected, and the field stays
    // empty.
    if (expected_object_commit_id > 0) ec->add_expected_object_commit_id(expected_object_commit_id);
  }
  span.Annotate("CachedObject::WriteDirtyBlocksToOSD::Write RPC", "");

  const int64_t bytes = int64_t{block_size_} * payload->count();
  {
    WritesInProgressScope in_progress;
    call.Run(request_bracket_, [&](RpcControl* control, osd::StorageServiceRequest* sent,
                                   osd::StorageServiceResponse* response) {
      storage_service_->write(control, sent, response, payload->buffers());
    });
  }
  AbsorbWriteResponse(*call.response());
  RecordWriteBackRpc(bytes);

  // Only reached after a successful answer. As size covers the last dirty byte and the mutex was
  // never released, no mark can be left, which the check confirms.
  dirty_blocks_.ClearMarkerForRange(0, static_cast<int32_t>(size));
  CHECK(!dirty_blocks_.IsAnyBlockMarked()) << " written " << size << " max dirty is "
                                           << dirty_blocks_.last_marked_byte() + 1;
  NoteDirtyMarksCleared(true);
  last_writeback_ms_.store(GetClock()->GetSteadyCoarseTimeMs());
}

// ---------------------------------------------------------------------------
// Concurrent modification

void CachedObject::HandleConcurrentModification() {
  // Length and size record are taken before anything changes, because the size correction below
  // starts from both.
  const int64_t local_length = file_size_holder_->LengthOfObject(object_no_);
  FileSizeRecord record = file_size_holder_->GetFileSizeRecord();
  allocated_blocks_.MarkRange(Range(0, object_size_));

  // What this client holds of the object: stored content with its own
  // writes on top.
  BufferView local = GetBufferPool()->AllocateView(std::max<int64_t>(local_length, 1));
  if (local_length > 0) {
    ReadResultCollector collector(local_length, local.get());
    bool from_cache = false;
    // Has to come before ClearDirty: afterwards this copy is the only one of the bytes not yet
    // stored.
    ReadUnmutexed(0, local_length, collector.view(), false, &from_cache, nullptr);
  }
  ClearDirty(false);

  // The stored content as another client left it.
  const int64_t aligned = (local_length + block_size_ - 1) / block_size_ * block_size_;
  int64_t fetched = 0;
  if (aligned > 0) {
    ReadResultCollector collector(aligned);
    // Starts as true, so the check below passes only if the read itself reports that it went to
    // storage.
    bool read_from_cache = true;
    fetched = ReadUnmutexed(0, aligned, collector.view(), false, &read_from_cache, nullptr);
    CHECK(read_from_cache == false);
  }
  // Shifts the file size by what this object gained or lost. For a size and local length of 5000,
  // fetching 6000 bytes gives 6000, and fetching 4000 gives 4000.
  record.set_logical_size_in_bytes(record.logical_size_in_bytes() + fetched - local_length);
  pbrpc::OSDWriteResponse update;
  FileSizeRecordToOSDWriteResponse(record, &update);
  file_size_holder_->UpdateFileSize(update, FileSizeHolder::SizeSource::kStorageService);

  // Every unaligned write since the object entered the cache, in order; a
  // part that lies past what this client held was cut away since.
  for (const Range& write : unaligned_writes_) {
    // The copy ends at local_length. With 5000, a write of 4900 to 5100 is replayed up to 5000,
    // and one that starts at 5000 is skipped.
    const int64_t end = std::min(write.End(), local_length);
    if (end <= write.Begin()) continue;
    // The bytes come from the copy, which has the final state, so overlapping writes put the same
    // content down twice. No lock is passed: the caller has waited out any asynchronous write-back
    // and held the mutex since.
    WriteUnmutexed(nullptr, write.Begin(), end - write.Begin(), local.get() + write.Begin(), {});
  }
}

// ---------------------------------------------------------------------------
// Erasure-coded commit ids

void CachedObject::UpdateEcObjectCommit(const std::string& lock_owner_id, int64_t expected_object_commit_id,
                                        int64_t new_object_commit_id) {
  // Moving from 5 to 5 needs no request and returns before any check; 5 to 7 is sent; 7 to 5 ends
  // in the check below.
  if (expected_object_commit_id == new_object_commit_id) return;
  MutexLock lock(&mutex_);
  CHECK(expected_object_commit_id > 0) << global_file_id_;
  CHECK(expected_object_commit_id < new_object_commit_id)
      << expected_object_commit_id << " >= " << new_object_commit_id;
  // Only the commit id is sent, no block data. The mutex is held until the answer is in, and a
  // failed call leaves the cached blocks as they were.
  StripeCall call(config_->GetIoPriority());
  if (!lock_owner_id.empty()) call.request()->set_lock_owner_id(lock_owner_id);
  osd::UpdateEcObjectCommitIdRequest* update = call.request()->mutable_update_ec_object_commit_id_request();
  update->set_object_number(object_no_);
  update->set_new_object_commit_id(new_object_commit_id);
  update->set_expected_object_commit_id(expected_object_commit_id);
  LatencyHistogramMetric::ScopeTimer timer(&cache_metrics::storage_write_latency);
  call.Run(request_bracket_, [&](RpcControl* control, osd::StorageServiceRequest* request,
                                 osd::StorageServiceResponse* response) {
    storage_service_->updateEcObjectCommitId(control, request, response);
  });
}

// ---------------------------------------------------------------------------
// Asynchronous write-back

void CachedObject::WaitForAsyncWrite(MutexLock* lock) {
  // A loop, since another write-back may have begun before the woken thread gets the mutex back.
  // Waiting releases the mutex, so callers must look again at whatever they read before. A null
  // lock is allowed only where no write-back can be running.
  while (write_to_osd_in_progress_) {
    CHECK(lock != nullptr);
    g_blocked_waiting_for_async_write.Increment();
    write_done_.Wait(lock);
  }
}

// For callers without the mutex. It is released on return, so a new write-back may start right
// after.
void CachedObject::WaitForAsyncWriteLocked() {
  MutexLock lock(&mutex_);
  WaitForAsyncWrite(&lock);
}

// The caller holds the mutex. Readiness is judged before the wait, so the blocks may be clean by
// the time the task starts; the task then finishes without a request.
bool CachedObject::MaybeStartAsyncWriteback(MutexLock* lock) {
  if (!config_->async_writeback_enabled() || !IsReadyForWriteback()) return false;
  WaitForAsyncWrite(lock);
  cache_metrics::async_writes.Increment();
  StartAsyncWriteDirtyBlocksToOSD();
  return true;
}

// Does not wait: a taken mutex or a running write-back makes it give up. So false does not mean
// that the object is clean.
bool CachedObject::TryStartAsyncWriteback() {
  if (!config_->async_writeback_enabled()) return false;
  if (!mutex_.try_lock()) return false;
  bool started = false;
  if (!write_to_osd_in_progress_ && dirty_blocks_.IsAnyBlockMarked()) {
    cache_metrics::async_writes.Increment();
    StartAsyncWriteDirtyBlocksToOSD();
    started = true;
  }
  mutex_.unlock();
  return started;
}

void CachedObject::StartAsyncWriteDirtyBlocksToOSD() {
  TraceSpan span("ObjectCacheIO::StartAsyncWriteDirtyBlocksToOSD::begin",
                 "ObjectCacheIO::StartAsyncWriteDirtyBlocksToOSD::end");
  CHECK(!write_to_osd_in_progress_);
  // Set under the caller's mutex, before the task exists, so that a writer who gets the mutex
  // ahead of the task already waits.
  write_to_osd_in_progress_ = true;
  // The task and the response callback hold a bare this. This use keeps the object in place until
  // FinishAsyncWrite gives it back.
  refcount_.Increase();
  SubmitTask("CachedObject::AsyncWriteDirtyBlocksToOSD", AsyncWritesExecutor(),
             [this] { AsyncWriteDirtyBlocksToOSD(); });
}

// Undoes what the start and the task took: the use, the flag and the file size holder's write.
// Runs under the mutex, once for each started write-back, whether nothing was sent, the write
// succeeded or it failed. Callers may only unlock and use their own copies afterwards.
void CachedObject::FinishAsyncWrite() {
  file_size_holder_->CommitWrite(object_no_, Range(0, 0));
  write_to_osd_in_progress_ = false;
  write_done_.NotifyAll();
  last_writeback_ms_.store(GetClock()->GetSteadyCoarseTimeMs());
  // Under the mutex: whoever sees no write-back running under it also sees
  // its use gone (a forced drop deletes the object right after).
  refcount_.Decrease();
}

void CachedObject::AsyncWriteDirtyBlocksToOSD() {
  auto state = std::make_unique<AsyncWriteState>();
  {
    MutexLock lock(&mutex_);
    CHECK(write_to_osd_in_progress_) << "Set by path deciding that we get here";
    CHECK(!is_ec_file_);
    // Only what lies below the local size: the rest stays dirty.
    state->size = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
    state->payload = write_data_context_factory_->Create(state->size, this);
    state->payload->Process(0);
    if (state->payload->count() == 0) {
      CHECK(!dirty_blocks_.IsAnyBlockMarked(Range(0, state->size)))
          << "File: " << global_file_id_ << " with size: "
          << rpc::MessageTextOneLine(file_size_holder_->GetFileSizeRecord()) << ". " << dirty_blocks_.ToString();
      // Before FinishAsyncWrite, because the payload refers to this object, which may be deleted
      // once its use is gone and the mutex is free.
      state.reset();
      FinishAsyncWrite();
      lock.unlock();
      return;
    }
    state->timer = std::make_unique<LatencyHistogramMetric::ScopeTimer>(&cache_metrics::storage_write_latency);
    state->call.emplace(state->payload->arena(), config_->GetIoPriority());
    FillWriteRequest(WriteBackRequest{}, state->payload.get(), state->call->request());
  }
  // The request is sent and answered without the mutex: writers wait for
  // write_to_osd_in_progress_, readers go on.
  cache_metrics::writes_in_progress.IncrementBy(1);
  RecordWriteBackRpc(int64_t{block_size_} * state->payload->count());
  state->request.emplace(request_bracket_);
  // Fetched while state still owns them: the move below leaves state null, but the objects stay at
  // their place on the heap.
  RpcControl* control = state->call->control();
  osd::StorageServiceRequest* request = state->call->request();
  osd::StorageServiceResponse* response = state->call->response();
  const std::vector<BufferView>& data = state->payload->buffers();
  // The callback owns the state from here on.
  auto owned = std::make_shared<std::unique_ptr<AsyncWriteState>>(std::move(state));
  control->SetCallback([this, owned] { AsyncWriteDirtyBlocksResponseHandler(std::move(*owned)); },
                       "CachedObject::AsyncWriteDirtyBlocksResponseHandler");
  // The last step on purpose: the response may be handled on another thread at once, after which
  // neither the state nor this object need exist.
  storage_service_->write(control, request, response, data);
}

void CachedObject::AsyncWriteDirtyBlocksResponseHandler(std::unique_ptr<AsyncWriteState> state) {
  // Null if the cache is already gone; the drop at the end is then left out.
  const std::shared_ptr<ObjectCacheIO> cache = object_cache_.lock();
  // Once FinishAsyncWrite let go of the object it may be dropped and
  // another one of its number cached: only these copies are used then.
  const int64_t object_no = object_no_;
  const uint64_t incarnation = incarnation_;
  cache_metrics::writes_in_progress.DecrementBy(1);
  state->request->Finish();
  // False for an error from the service as well as for a response that does not parse; has_error
  // tells them apart further down.
  if (state->call->control()->ParseResponse(state->call->response())) {
    config_->SetAsyncWritebackEnabled(true);
    AbsorbWriteResponse(*state->call->response());
    MutexLock lock(&mutex_);
    const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
    // Dirty blocks past the written size were not sent and stay dirty;
    // writers could not add any meanwhile.
    if (state->size > 0) dirty_blocks_.ClearMarkerForRange(0, static_cast<int32_t>(state->size));
    NoteDirtyMarksCleared(was_dirty);
    // Read before FinishAsyncWrite, so it still includes this write-back's own use. Two therefore
    // means this one and one more, while three or more means that somebody else still needs the
    // object.
    const int32_t uses = refcount_.GetReferences();
    // Records the latency sample and releases the request's memory.
    state.reset();
    FinishAsyncWrite();
    lock.unlock();
    // Called after the mutex is released, so the hook may itself use the object cache.
    if (const std::function<void(int64_t)>* hook = g_after_async_write_hook.load()) (*hook)(object_no);
    // Nobody but the cache used it: a clean object may leave at once.
    if (cache != nullptr && uses <= 2) cache->DropIfCleanByNumber(object_no, incarnation, false);
    return;
  }
  // From here on the write has failed. No dirty mark is cleared, so the blocks remain for a later
  // write-back.
  std::string message = "Async. write of " + global_file_id_ + " (" + std::to_string(object_no) + ") has failed";
  int32_t error_type = 0;
  if (state->call->control()->has_error()) {
    const pbrpc::RPCHeader_ErrorResponse error = state->call->control()->error();
    error_type = error.error_type();
    message += error_type == pbrpc::OUT_OF_QUOTA ? std::string(" because quota is exceeded.")
                                                 : ": " + rpc::MessageTextOneLine(error);
  } else {
    message += ": the response does not parse";
  }
  if (error_type != pbrpc::FILE_IS_NOT_FROZEN) LOG(WARNING) << message;
  // The file's dirty data goes out synchronously from now on, where errors
  // reach a caller, until an asynchronous write-back succeeds again.
  config_->SetAsyncWritebackEnabled(false);
  MutexLock lock(&mutex_);
  // Must come before the reset, which would otherwise record the failed request as a latency
  // sample.
  state->timer->Cancel();
  state.reset();
  FinishAsyncWrite();
  lock.unlock();
}

}  // namespace velmora
