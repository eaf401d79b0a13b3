// The direct I/O of ObjectCacheIO: reads and writes that go straight to the
// storage service without placing their data in a cached object (BypassSwitch
// keeps them apart from cached operations on the same object), the decision
// to write directly, and the one-way switch to block locking.
#include <google/protobuf/arena.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/read_response_processor.h"
#include "cache/storage_targets.h"
#include "cache/stripe_call.h"
#include "cache/write_data_context.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "io/read_result.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// A synchronous direct write of a few blocks builds its request here, on the
// caller's stack.
constexpr size_t kDirectWriteStackArenaBytes = 4096;
// Asynchronous operations hand this value to `done` where a synchronous call would let the
// exception reach its caller.
constexpr int32_t kDirectIoFailure = -5;  // -EIO
// Lies outside 0..size, the range of valid byte counts, so one return value can carry either a
// count or the request to read again. It stays inside this code: callers see the result of a later
// attempt, an exception or kDirectIoFailure.
constexpr int64_t kDirectReadCrcMismatch = -1;

// For values that are not negative. With 4096-byte blocks 0 stays 0, 4096 stays 4096 and 4097
// becomes 8192.
int64_t RoundUpToBlock(int64_t value, int32_t block_size) {
  return (value + block_size - 1) / block_size * block_size;
}

// Gives back a reference on the asynchronous direct operations of a cache
// on every exit of a completion.
class DirectOpReference {
 public:
  // Takes over a reference that was counted before the RPC was sent; it does not count one itself.
  explicit DirectOpReference(ReferenceCount* in_flight) : in_flight_(in_flight) {}
  ~DirectOpReference() { in_flight_->Decrease(); }
  // A copy would give the same reference back twice and let WaitForNoReferences return too early.
  DirectOpReference(const DirectOpReference&) = delete;
  DirectOpReference& operator=(const DirectOpReference&) = delete;

 private:
  ReferenceCount* const in_flight_;
};

// Expects a control whose ParseResponse has returned false: without an error of the RPC itself,
// what failed is the decoding of the answer.
std::string DirectRpcErrorText(const RpcControl& control) {
  if (!control.has_error()) return "the response does not parse";
  return rpc::MessageTextOneLine(control.error());
}

}  // namespace

// What an asynchronous read needs once its caller has returned. The callback of the RPC owns it,
// and each further attempt builds a new one.
struct ObjectCacheIO::DirectReadState {
  DirectReadState(int32_t priority, const ReadResultView& result_view) : call(priority), view(result_view) {}

  StripeCall call;
  LatencyHistogramMetric::ScopeTimer timer{&cache_metrics::storage_read_latency};
  ReadResultView view;
  obj_t object_no = 0;
  int64_t offset = 0;
  int64_t size = 0;
  int64_t expected_object_commit_id = 0;
  std::function<void(int64_t)> done;
  // Borrowed from the caller, who must keep it valid until `done` has run. Null means that the
  // read keeps no markers.
  BlockMarkerView* already_read_blocks = nullptr;
  // Counts from 1. Attempts above 1 ask the service to verify checksums, and a mismatch on attempt
  // 3 is final.
  int32_t attempt = 1;
  // The completion keeps the cache alive.
  std::shared_ptr<ObjectCacheIO> cache;
};

// Serves both kinds of write: a synchronous one keeps it on the stack, an asynchronous one on the
// heap, owned by the callback. The order of the members matters, because the payload is created
// over `source`, which in turn points into `encrypted` for an encrypted file.
struct ObjectCacheIO::DirectWriteState {
  ~DirectWriteState() {
    // The call first: its control may hold views of the payload's buffers.
    call.reset();
    // The payload goes while `source` and `encrypted` still exist; members are destroyed only
    // after this body, in reverse order of declaration.
    payload.reset();
  }

  // An encrypted file's data, encrypted; sent instead of the caller's.
  BufferView encrypted;
  // Filled late, since its data pointer is known only after the encryption step.
  std::optional<DirectWriteSource> source;
  std::unique_ptr<WriteDataContext> payload;
  // On the payload's arena.
  std::optional<StripeCall> call;
  // The asynchronous write's bracket, finished by its completion.
  std::optional<ScopedStripeRequest> request;
  // Set for asynchronous writes only; a synchronous write times itself with a local variable.
  std::unique_ptr<LatencyHistogramMetric::ScopeTimer> timer;
  obj_t object_no = 0;
  int64_t offset = 0;
  int64_t size = 0;
  // Kept for the completion, which sends a failed deallocation through Deallocate but reports a
  // failed data write at once.
  bool deallocate = false;
  std::function<void(int64_t)> done;
  std::shared_ptr<ObjectCacheIO> cache;
};

// ---------------------------------------------------------------------------
// Decisions

void ObjectCacheIO::SwitchBlockLockingOn() {
  {
    // The usual case after the switch needs only the shared lock. The scope ends before the
    // exclusive lock is requested, as holding both would block this thread on itself. Two threads
    // may both get past this check; the second then stores true once more, which changes nothing.
    ReaderLock shared(&block_locking_mutex_);
    if (block_locking_.load()) return;
  }
  // Exclusive: every read and write that decided without block locks has
  // ended, and no new one starts until the switch is on.
  WriterLock exclusive(&block_locking_mutex_);
  // An asynchronous operation returns to its caller before its RPC ends, so the mutex alone does
  // not cover it; the reference count does.
  direct_ops_in_flight_->WaitForNoReferences();
  block_locking_.store(true);
}

// Decides between a direct and a cached write. With 4096-byte blocks and block locking off, an
// aligned random write of 8192 bytes goes directly, while the same write with another pattern does
// so only if `direct` is set.
bool ObjectCacheIO::UseDirectWrite(const WriteShape& write) {
  if (is_ec_file_) return false;
  const bool unaligned_allowed = !config_->persistent_block_length() && UnalignedDirectIoEnabled();
  // Where unaligned direct writes are not allowed, a misaligned write goes through the cache, and
  // once block locking is on every write does.
  if (!unaligned_allowed && (!write.aligned || block_locking_.load())) return false;
  if (!write.deallocate) return write.pattern == AccessPattern::Random || write.direct;
  // A deallocation must be aligned even where unaligned writes are allowed, and the object's data
  // must end on a block boundary. With 4096-byte blocks an end of 8192 qualifies; an end of 10000
  // leaves 1808 bytes in the last block and does not.
  return write.direct && write.aligned && write.object_data_end % block_size_ == 0;
}

bool ObjectCacheIO::GetEffectiveDirectIo(bool requested) const { return config_->GetEffectiveDirectIo(requested); }

bool ObjectCacheIO::GetEffectiveSyncWrites(bool requested) const {
  return config_->GetEffectiveSyncWrites(requested);
}

// ---------------------------------------------------------------------------
// Direct reads

int64_t ObjectCacheIO::ReadDirectlyFromDataService(obj_t object_no, int64_t offset, int64_t size,
                                                   ReadResultView* view, int64_t expected_object_commit_id,
                                                   int64_t* block_version,
                                                   const std::function<void(int64_t)>& done,
                                                   BlockMarkerView* already_read_blocks, int32_t attempt) {
  // Markers depend on the padding flag of the block entries, which AbsorbDirectReadResponse
  // consults before it marks a block.
  CHECK(already_read_blocks == nullptr || config_->is_padding_block_bookkeeping_enabled())
      << "already_read_blocks == nullptr || config_->is_padding_block_bookkeeping_enabled()";
  TraceSpan span("ObjectCacheIO::ReadDirectlyFromDataService::begin", "ObjectCacheIO::ReadDirectlyFromDataService::end");
  // An empty read sends nothing. Its `done` runs here, on the caller's thread and before the
  // return, so a caller must not hold anything that `done` needs.
  if (size == 0) {
    if (done) done(0);
    return 0;
  }
  CHECK(view != nullptr);
  // The service is asked for whole blocks. With 4096-byte blocks, offset 5000 and size 6000 give
  // an aligned offset of 4096 and a length of 6904 rounded up to 8192; the 904 bytes in front of
  // the range are skipped when the answer is absorbed.
  const int64_t aligned_offset = offset - offset % block_size_;
  const int64_t bytes_to_read = RoundUpToBlock(offset + size - aligned_offset, block_size_);
  // Only the first entry's version is handed back, so the caller may ask for it only when reading
  // a single block.
  if (block_version != nullptr) {
    CHECK(size / block_size_ == 1) << size << " / " << block_size_;
  }
  // Both branches below fill their request here, which keeps synchronous and asynchronous reads
  // identical on the wire.
  auto fill_request = [&](osd::StorageServiceRequest* request) {
    osd::ReadRequest* read = request->mutable_read_request();
    read->set_object_number(object_no);
    read->set_offset_in_object(static_cast<int32_t>(aligned_offset));
    read->set_bytes_to_read(static_cast<int32_t>(bytes_to_read));
    // The first attempt leaves this off; only a read repeated after a checksum mismatch asks for
    // it.
    read->set_verify_crc(attempt > 1);
    if (block_version != nullptr) read->set_include_block_versions(true);
    // Zero stands for no expectation, and the option is then left out of the request.
    if (expected_object_commit_id != 0) {
      read->mutable_read_ec_options()->set_expected_object_commit_id(expected_object_commit_id);
    }
  };

  if (done) {
    auto state = std::make_unique<DirectReadState>(config_->GetIoPriority(), *view);
    fill_request(state->call.request());
    state->object_no = object_no;
    state->offset = offset;
    state->size = size;
    state->expected_object_commit_id = expected_object_commit_id;
    state->done = done;
    state->already_read_blocks = already_read_blocks;
    state->attempt = attempt;
    state->cache = shared_from_this();
    // Taken before `state` is moved into the callback below, after which it is null. The objects
    // themselves stay where they are on the heap.
    RpcControl* control = state->call.control();
    osd::StorageServiceRequest* request = state->call.request();
    osd::StorageServiceResponse* response = state->call.response();
    // Counted before sending, because the completion, which gives the reference back, may run
    // before read() returns.
    direct_ops_in_flight_->Increase();
    // A lambda that captured the unique_ptr itself could not be copied. The shared_ptr around it
    // makes the callback copyable, and the completion moves the state out, so it ends there and
    // not with the last copy of the callback.
    auto owned = std::make_shared<std::unique_ptr<DirectReadState>>(std::move(state));
    control->SetCallback([this, owned] { DirectAsyncReadFinished(std::move(*owned)); },
                         "ObjectCacheIO::DirectAsyncReadFinished");
    storage_service_->read(control, request, response, static_cast<uint32_t>(bytes_to_read));
    // Only the requested size, not an outcome: the number of bytes read, or the failure, goes to
    // `done`.
    return size;
  }

  LatencyHistogramMetric::ScopeTimer timer(&cache_metrics::storage_read_latency);
  StripeCall call(config_->GetIoPriority());
  fill_request(call.request());
  call.Run(&request_bracket_, [&](RpcControl* control, osd::StorageServiceRequest* request,
                                  osd::StorageServiceResponse* response) {
    storage_service_->read(control, request, response, static_cast<uint32_t>(bytes_to_read));
  });
  const osd::StorageServiceResponse* response = call.response();
  // Taken before the data is checked. A repeat after a checksum mismatch passes no block_version,
  // so the version from this first answer stands.
  if (block_version != nullptr) {
    const auto& entries = response->read_response().block_metadata();
    // No entry: the service holds no such block, which a write expecting
    // version 0 finds unchanged; an entry without a version leaves the
    // caller without one (-1).
    if (entries.empty()) {
      *block_version = 0;
    } else {
      *block_version = entries.Get(0).has_block_version() ? entries.Get(0).block_version() : -1;
    }
  }
  return DirectReadFinished(call.control(), *response, view, object_no, expected_object_commit_id, offset, size, done,
                            already_read_blocks, attempt);
}

int64_t ObjectCacheIO::DirectReadFinished(RpcControl* control, const osd::StorageServiceResponse& response,
                                          ReadResultView* view, obj_t object_no, int64_t expected_object_commit_id,
                                          int64_t offset, int64_t size, const std::function<void(int64_t)>& done,
                                          BlockMarkerView* already_read_blocks, int32_t attempt) {
  // Ends a synchronous read. A mismatch leads back into ReadDirectlyFromDataService with the next
  // attempt number, at most two times, since the third attempt throws instead of returning the
  // mismatch.
  const int64_t bytes =
      AbsorbDirectReadResponse(control, response, view, object_no, offset, size, already_read_blocks, attempt);
  if (bytes == kDirectReadCrcMismatch) {
    return ReadDirectlyFromDataService(object_no, offset, size, view, expected_object_commit_id, nullptr, done,
                                       already_read_blocks, attempt + 1);
  }
  if (done) done(bytes);
  return bytes;
}

int64_t ObjectCacheIO::AbsorbDirectReadResponse(RpcControl* control, const osd::StorageServiceResponse& response,
                                                ReadResultView* view, obj_t object_no, int64_t offset, int64_t size,
                                                BlockMarkerView* already_read_blocks, int32_t attempt) {
  // Counted for each answer, so a read that needed three attempts adds three here, while the byte
  // counters below grow only for an answer that passed its checksums.
  cache_metrics::storage_read_from_osd_blocks.Increment();
  cache_metrics::storage_read_operations.Increment();
  const BufferView payload = control->data();
  const auto& entries = response.read_response().block_metadata();
  const int64_t in_first_block = offset % block_size_;

  // With read markers the answer's entries must be the blocks of the range
  // in order; checked before anything reaches the result, so that a bad
  // answer fails the read whole.
  if (already_read_blocks != nullptr) {
    // Walks the range block by block. With 4096-byte blocks, offset 5000 and size 6000, the first
    // entry must be block 1 and covers 3192 bytes, the second must be block 2 and covers the
    // remaining 2808. Fewer entries than blocks are accepted; the rest is filled with zeros later.
    int64_t position = 0;
    for (const osd::BlockMetadata& entry : entries) {
      if (position >= size) break;
      const int64_t expected = (offset + position) / block_size_;
      if (entry.block_number() != expected) {
        throw PosixErrorException("Direct read of file " + global_file_id_ + " object " +
                                      std::to_string(object_no) + ": block entry " +
                                      std::to_string(entry.block_number()) + " != " + std::to_string(expected) +
                                      ", range: [" + std::to_string(offset) + ", " +
                                      std::to_string(offset + size) + "), buffer_offset: " +
                                      std::to_string(position) + ", response: " +
                                      rpc::MessageTextOneLine(response),
                                  EIO);
      }
      position += std::min<int64_t>(block_size_ - (offset + position) % block_size_, size - position);
    }
  }

  BufferView destination;
  bool in_place = false;
  if (config_->is_file_encrypted()) {
    // Encrypted data needs a buffer of its own. The decryption is attached before Process fills it
    // and starts from the block number and the position inside that block.
    destination = view->AllocateOrGetRange(0, size);
    destination.buffer()->SetBufferOperations(CreateDecryptRpcBufferOperations(
        object_no, static_cast<int32_t>(offset / block_size_), in_first_block));
  } else if (payload.size() >= in_first_block + size) {
    // The answer's own buffer becomes the result: no copy.
    destination = payload.CreateView(Range(in_first_block, size));
    // Tells Process that the target already views the bytes where they arrived.
    in_place = true;
  } else {
    // The answer is too short to back the whole range: 904 bytes in front and a size of 6000 need
    // 6904 bytes, so a payload of 4096 ends up here and is copied.
    destination = view->AllocateOrGetRange(0, size);
  }
  DirectReadTarget target(block_size_, offset, &destination);
  std::string error;
  int64_t bytes = read_response_processor_->Process(payload, entries, nullptr, &target, in_place, nullptr, &error);
  if (bytes == kDirectReadCrcMismatch) {
    LOG(ERROR) << "File " << global_file_id_ << " object " << object_no << " attempt " << attempt << " " << error;
    cache_metrics::read_crc_errors.Increment();
    // Attempts 1 and 2 return the mismatch and are repeated; attempt 3 gives up.
    if (attempt > 2) {
      cache_metrics::read_crc_errors_fatal.Increment();
      throw ErrorResponseException("Persistent checksum error while reading object.", pbrpc::OBJECT_CHECKSUM_MISMATCH,
                                   ErrorResponseException::kPosixErrorNone);
    }
    return kDirectReadCrcMismatch;
  }
  // A stored block length counts its whole block, also where the range
  // begins inside it.
  bytes = std::clamp<int64_t>(bytes, 0, size);
  // Sampled after the clamp, so bytes of the first or last block that lie outside the caller's
  // range are not counted.
  cache_metrics::storage_read_size.AddSample(bytes, 1);
  cache_metrics::storage_bytes_read.IncrementBy(bytes);

  // Without markers the whole destination is added first and the part without data is then covered
  // with zeros: 3192 bytes found of 6000 put zeros on positions 3192 to 5999.
  if (already_read_blocks == nullptr) {
    view->Add(0, destination);
    if (bytes < size) view->AddZeros(bytes, size - bytes);
    return bytes;
  }
  int64_t position = 0;
  for (const osd::BlockMetadata& entry : entries) {
    if (position >= size) break;
    const int64_t piece = std::min<int64_t>(block_size_ - (offset + position) % block_size_, size - position);
    const Range range(position, piece);
    // A marked block already holds data from an earlier read into the same result, which this
    // answer must not replace.
    if (!already_read_blocks->AreAllBlocksMarked(range)) {
      // A padding block goes to the result unmarked: another replica may
      // hold data for it.
      if (!entry.padding_block()) already_read_blocks->MarkRange(range);
      view->Add(position, destination.CreateView(range));
    }
    position += piece;
  }
  // Blocks after the last entry have no data here. They read as zeros but stay unmarked, like
  // padding blocks, and blocks marked earlier keep their data.
  while (position < size) {
    const int64_t piece = std::min<int64_t>(block_size_ - (offset + position) % block_size_, size - position);
    const Range range(position, piece);
    if (!already_read_blocks->AreAllBlocksMarked(range)) view->AddZeros(position, piece);
    position += piece;
  }
  return bytes;
}

// Ends an asynchronous read. Failures of the cache's own exception type are logged and turned into
// kDirectIoFailure, because no caller is left to catch them.
void ObjectCacheIO::DirectAsyncReadFinished(std::unique_ptr<DirectReadState> state) {
  DirectOpReference in_flight(direct_ops_in_flight_.get());
  CHECK(state->done) << "io_callback";
  int64_t result = kDirectIoFailure;
  if (!state->call.control()->ParseResponse(state->call.response())) {
    LOG(ERROR) << "Direct async read of file " << global_file_id_ << " has failed "
               << DirectRpcErrorText(*state->call.control());
  } else {
    try {
      result = AbsorbDirectReadResponse(state->call.control(), *state->call.response(), &state->view, state->object_no,
                                        state->offset, state->size, state->already_read_blocks, state->attempt);
    } catch (const VelmoraException& error) {
      LOG(ERROR) << "Direct async read of file " << global_file_id_ << " has failed " << error.what();
      result = kDirectIoFailure;
    }
  }
  if (result == kDirectReadCrcMismatch) {
    // The next attempt owns `done` once it is sent.
    try {
      // The new attempt counts its own reference before this completion gives back the old one, so
      // the count does not touch zero between attempts and SwitchBlockLockingOn keeps waiting.
      ReadDirectlyFromDataService(state->object_no, state->offset, state->size, &state->view,
                                  state->expected_object_commit_id, nullptr, state->done,
                                  state->already_read_blocks, state->attempt + 1);
      return;
    } catch (const VelmoraException& error) {
      LOG(ERROR) << "Direct async read of file " << global_file_id_ << " has failed " << error.what();
      result = kDirectIoFailure;
    }
  }
  // Moved out first, because the state that owns the function is destroyed before it is called.
  const std::function<void(int64_t)> done = std::move(state->done);
  state.reset();
  done(result);
}

// ---------------------------------------------------------------------------
// Direct writes

void ObjectCacheIO::WriteDirectlyToDataService(obj_t object_no, int64_t offset, int64_t size, const char* data,
                                               bool sync, const std::function<void(int64_t)>& done,
                                               bool deallocate) {
  TraceSpan span("ObjectCacheIO::WriteDirectlyToDataService::begin", "ObjectCacheIO::WriteDirectlyToDataService::end");
  CHECK(!is_ec_file_) << "!is_ec_file_";
  const Range range(offset, size);
  // With stored block lengths, or without unaligned direct I/O, a partial block cannot be written
  // here. UseDirectWrite refuses such writes, and this check holds other callers to the same rule.
  if (!UnalignedDirectIoEnabled() || config_->persistent_block_length()) {
    CHECK(range.IsAligned(block_size_)) << "range.IsAligned(block_size_) " << range;
  }
  // A synchronous write keeps its state and the first block of its arena on
  // this stack.
  // Declared first: the arena that uses it goes before it.
  alignas(8) char stack_arena_block[kDirectWriteStackArenaBytes];
  DirectWriteState local_state;
  std::unique_ptr<DirectWriteState> async_state;
  DirectWriteState* state = &local_state;
  std::optional<LatencyHistogramMetric::ScopeTimer> sync_timer;
  // An asynchronous write outlives this frame, so its state goes to the heap and `local_state`
  // stays empty. Exactly one of the two timers is started, and it includes the time spent on
  // encrypting and building the request.
  if (done) {
    async_state = std::make_unique<DirectWriteState>();
    state = async_state.get();
    state->timer = std::make_unique<LatencyHistogramMetric::ScopeTimer>(&cache_metrics::storage_write_latency);
  } else {
    sync_timer.emplace(&cache_metrics::storage_write_latency);
  }
  state->object_no = object_no;
  state->offset = offset;
  state->size = size;
  state->deallocate = deallocate;
  state->done = done;

  const int32_t first_block = static_cast<int32_t>(offset / block_size_);
  const char* source_data = data;
  // A deallocation carries no data, so there is nothing to encrypt.
  if (config_->is_file_encrypted() && !deallocate) {
    state->encrypted = GetBufferPool()->AllocateEncryptedView(
        size, CreateEncryptDecryptBufferOperations(object_no, first_block, 0));
    // The encryption happens during this copy, through the operations attached to the view; the
    // caller's buffer is left as it was.
    state->encrypted.CopyIn(Range(0, size), data);
    source_data = state->encrypted.get();
  }
  state->source.emplace(block_size_, first_block, offset % block_size_, size, source_data, deallocate);
  // Stays null for an asynchronous write, whose memory must not lie in a stack block that is gone
  // when this method returns.
  google::protobuf::Arena* arena = nullptr;
  if (!done) {
    google::protobuf::ArenaOptions options;
    StripeCall::SetArenaOptions(&options);
    options.initial_block = stack_arena_block;
    options.initial_block_size = sizeof(stack_arena_block);
    arena = new google::protobuf::Arena(options);
  }
  state->payload = write_data_context_factory_->Create(size, &*state->source, arena);
  // Built on the payload's arena, so the request and the payload share one lifetime; the
  // destructor of the state therefore ends the call first.
  state->call.emplace(state->payload->arena(), config_->GetIoPriority());
  osd::StorageServiceRequest* request = state->call->request();
  osd::WriteRequest* write = request->mutable_write_request();
  write->set_object_number(object_no);
  write->set_sync(sync);
  write->set_direct(config_->send_direct_flag());
  if (sync) cache_metrics::storage_write_with_sync.Increment();
  if (!deallocate) {
    state->payload->Process(first_block);
  } else {
    // Nothing is released past the object's data.
    state->payload->AddDeallocatedBlocks(first_block, file_size_holder_.LengthOfObject(object_no));
    write->set_deallocate_blocks(true);
  }
  // Nothing to send, for example a deallocation that starts past the object's data. This counts as
  // success for the full size. The timers are cancelled to keep a write without an RPC out of the
  // latency figures, and neither the reference count nor the progress gauge has been raised yet.
  if (state->payload->count() == 0) {
    if (sync_timer) sync_timer->Cancel();
    if (state->timer) state->timer->Cancel();
    if (done) done(size);
    return;
  }
  // Must follow the calls that fill the metadata and precede the sending. Between fields on the
  // same arena a swap exchanges pointers instead of copying the entries.
  write->mutable_block_metadata()->Swap(state->payload->block_metadata());
  cache_metrics::writes_in_progress.IncrementBy(1);
  span.Annotate("ObjectCacheIO::WriteDirectlyToDataService RPC", "");

  if (done) {
    state->cache = shared_from_this();
    // The reference and the bracket are both taken before sending, since the completion that ends
    // them may run at once on another thread.
    direct_ops_in_flight_->Increase();
    state->request.emplace(&request_bracket_);
    RpcControl* control = state->call->control();
    osd::StorageServiceResponse* response = state->call->response();
    // The reference and the raw `state` pointer survive the move below, because only ownership
    // changes hands. Once write() has been issued, the completion may destroy the state, so
    // nothing here touches it afterwards.
    const std::vector<BufferView>& buffers = state->payload->buffers();
    auto owned = std::make_shared<std::unique_ptr<DirectWriteState>>(std::move(async_state));
    control->SetCallback([this, owned] { DirectAsyncWriteFinished(std::move(*owned)); },
                         "ObjectCacheIO::DirectAsyncWriteFinished");
    storage_service_->write(control, request, response, buffers);
    return;
  }
  try {
    state->call->Run(&request_bracket_, [&](RpcControl* control, osd::StorageServiceRequest* sent,
                                            osd::StorageServiceResponse* response) {
      storage_service_->write(control, sent, response, state->payload->buffers());
    });
  } catch (...) {
    // Keeps the gauge balanced when the call fails; the exception still goes to the caller, and no
    // size or byte count is recorded.
    cache_metrics::writes_in_progress.DecrementBy(1);
    throw;
  }
  cache_metrics::writes_in_progress.DecrementBy(1);
  AbsorbDirectWriteResponse(*state->call->response(), size);
}

// Runs only for a write the service has accepted. An answer without a new size still notifies the
// holder.
void ObjectCacheIO::AbsorbDirectWriteResponse(const osd::StorageServiceResponse& response, int64_t size) {
  if (response.has_file_size_update()) {
    file_size_holder_.UpdateAndNotify(response.file_size_update());
  } else {
    file_size_holder_.NotifyFileSizeChanged();
  }
  cache_metrics::storage_write_size.AddSample(size, 1);
  cache_metrics::storage_bytes_written.IncrementBy(size);
  cache_metrics::storage_write_operations.Increment();
}

void ObjectCacheIO::DirectAsyncWriteFinished(std::unique_ptr<DirectWriteState> state) {
  DirectOpReference in_flight(direct_ops_in_flight_.get());
  CHECK(state->done) << "io_callback";
  // Closed before the outcome is examined, so success, failure and a repeated deallocation all
  // leave the bracket the same way.
  state->request->Finish();
  cache_metrics::writes_in_progress.DecrementBy(1);
  const std::function<void(int64_t)> done = std::move(state->done);
  if (state->call->control()->ParseResponse(state->call->response())) {
    // The data is already written at this point, so trouble with the size update is only logged
    // and `done` still receives the full size.
    try {
      AbsorbDirectWriteResponse(*state->call->response(), state->size);
    } catch (const VelmoraException& error) {
      LOG(ERROR) << "Direct async write of file " << global_file_id_ << " could not take its size answer: "
                 << error.what();
    }
    const int64_t size = state->size;
    state.reset();
    done(size);
    return;
  }
  const bool has_error = state->call->control()->has_error();
  const pbrpc::RPCHeader_ErrorResponse error =
      has_error ? state->call->control()->error() : pbrpc::RPCHeader_ErrorResponse();
  // The error type alone is not enough for INVALID_ARGUMENTS, which can have other causes, hence
  // the match on the message text. A data write is not repeated for either error.
  const bool deallocate_again =
      state->deallocate && has_error &&
      (error.error_type() == pbrpc::CONCURRENT_MODIFICATION ||
       (error.error_type() == pbrpc::INVALID_ARGUMENTS &&
        error.error_message().find("Deallocate behind EoF") != std::string::npos));
  if (!deallocate_again) {
    LOG(ERROR) << "Direct async write of file " << global_file_id_ << " has failed "
               << DirectRpcErrorText(*state->call->control());
    // A failed write must not show up as a latency sample.
    state->timer->Cancel();
    state.reset();
    done(kDirectIoFailure);
    return;
  }
  // The file changed under the deallocation (another client, or its end
  // moved): the cache's deallocation refreshes the size and tries again.
  const obj_t object_no = state->object_no;
  const int64_t offset = state->offset;
  const int64_t size = state->size;
  state.reset();
  // Makes sure `done` runs once: from the lambda with the length, after an exception with
  // kDirectIoFailure, or at the end with the full size. The lambda refers to locals of this frame,
  // so it must be called before Deallocate returns.
  bool reported = false;
  try {
    Deallocate(object_no, offset, size, [&reported, &done](int64_t length) {
      reported = true;
      done(length);
    });
  } catch (const VelmoraException& failure) {
    LOG(ERROR) << "Direct async write of file " << global_file_id_ << " has failed " << failure.what();
    // If the exception came after the report, for instance out of `done` itself, a second call
    // would report the same operation twice.
    if (!reported) done(kDirectIoFailure);
    return;
  }
  // A deallocation that found nothing to do reports nothing itself.
  if (!reported) done(size);
}

}  // namespace velmora
