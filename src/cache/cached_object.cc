/*
 * Implements what both cache layouts share: serving reads of one object, fetching from the storage
 * service, charging block memory, keeping snapshots and deciding whether the object may be
 * removed. Read, ReadRaw and ReadDirtyAndDiscard take the mutex and hand over to the layout's
 * ReadUnmutexed. For a fetch, ReadBlocksFromOSD picks one range and retries it, ReadDataToCache
 * sends the request, and the layout's AbsorbReadResponse stores the answer. Block markers,
 * snapshots and the write-back state are shared under the mutex, while atomics carry what is
 * looked at without it. Block memory charged through AllocateMemory or AllocateRange goes back
 * through ReleaseMemory, and TryRemove must bring the use count to zero before the object is
 * destroyed.
 */
#include "cache/cached_object.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sstream>
#include <utility>

#include "base/exceptions.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/stripe_call.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "io/read_result.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// Counts a read (or a page-cache injection) as running on the object for as
// long as it is in scope, also when it is left by an exception.
class CachedObjectOperationScope {
 public:
  // The prefetch flag is stored so that the destructor lowers the same gauges the constructor
  // raised. The counter is only borrowed, so the object must outlive the scope.
  CachedObjectOperationScope(std::atomic<int32_t>* in_flight, bool is_prefetch)
      : in_flight_(in_flight), is_prefetch_(is_prefetch) {
    in_flight_->fetch_add(1);
    if (is_prefetch_) cache_metrics::prefetches_in_flight.IncrementBy(1);
  }
  ~CachedObjectOperationScope() {
    in_flight_->fetch_sub(1);
    if (is_prefetch_) cache_metrics::prefetches_in_flight.DecrementBy(1);
  }
  CachedObjectOperationScope(const CachedObjectOperationScope&) = delete;
  CachedObjectOperationScope& operator=(const CachedObjectOperationScope&) = delete;

 private:
  std::atomic<int32_t>* const in_flight_;
  const bool is_prefetch_;
};

constexpr int32_t kCachedObjectReadAttempts = 3;

// Relaxed order is enough because callers need distinct numbers and no ordering of other memory.
// Counting starts at 1, so the first object gets 1 and not 0.
uint64_t NextIncarnation() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string CachedObjectRangeText(const Range& range) {
  std::ostringstream out;
  out << range;
  return out.str();
}

}  // namespace

// The file id is bound by reference and dereferenced at once, so it must not be null. The raw
// cache pointer is null when the weak pointer can't be locked here, which AllocateDataBuffer
// checks before it uses the pointer. Both clocks start at the current time, so a new object
// doesn't look as if it had been idle.
CachedObject::CachedObject(const Parameters& parameters)
    : object_no_(parameters.object_no),
      object_size_(parameters.object_size),
      block_size_(parameters.block_size),
      segment_position_(parameters.segment_position),
      is_ec_file_(parameters.is_ec_file),
      object_cache_(parameters.object_cache),
      object_cache_raw_(parameters.object_cache.lock().get()),
      config_(parameters.config),
      file_size_holder_(parameters.file_size_holder),
      storage_service_(parameters.storage_service),
      global_file_id_(*parameters.global_file_id),
      dirty_blocks_(parameters.object_size, parameters.block_size),
      allocated_blocks_(parameters.object_size, parameters.block_size),
      read_blocks_(parameters.object_size, parameters.block_size),
      padding_blocks_(parameters.object_size, parameters.block_size),
      incarnation_(NextIncarnation()),
      last_writeback_ms_(GetClock()->GetSteadyCoarseTimeMs()),
      last_access_ns_(GetClock()->GetSteadyTimeNs()),
      request_bracket_(parameters.request_bracket),
      read_response_processor_(parameters.read_response_processor),
      write_data_context_factory_(parameters.write_data_context_factory),
      expected_truncate_epoch_(parameters.expected_truncate_epoch) {
  CHECK(request_bracket_ != nullptr) << "request_bracket_";
  // The size test comes first because the remainder by zero is undefined. Whole blocks per object
  // matter to ReadBlocksFromOSD: its default range is the full object, and block-length formats
  // require requests to be aligned.
  CHECK(block_size_ > 0 && object_size_ % block_size_ == 0) << object_size_ << " " << block_size_;
}

// Snapshots still held are given back to the allocator here. The charge for the blocks themselves
// is not returned by this destructor but by ReleaseMemory. The two final checks need the state
// that a successful TryRemove leaves: a use count of 0 and no write-back running.
CachedObject::~CachedObject() {
  if (prefetched_unused_.load()) cache_metrics::prefetched_but_unused_objects.Increment();
  MutexLock lock(&mutex_);
  DropSnapshots();
  // Dropped with its data (a forced drop): it leaves the dirty gauge too.
  if (dirty_blocks_.IsAnyBlockMarked()) cache_metrics::current_dirty_objects.DecrementBy(1);
  CHECK(!write_to_osd_in_progress_);
  CHECK(refcount_.GetReferences() == 0) << &refcount_ << " " << refcount_.GetReferences();
}

BufferView CachedObject::GetBlockDataForWrite(int32_t block_no) {
  // Write payloads are built with the object's mutex held.
  mutex_.AssertHeld();
  if (!dirty_blocks_.IsBlockMarked(block_no)) return {};
  return GetDataOfBlock(block_no);
}

bool CachedObject::IsBlockPresent(int32_t block_no) {
  MutexLock lock(&mutex_);
  return IsBlockPresentUnmutexed(block_no);
}

void CachedObject::SetExpectedTruncateEpoch(int64_t epoch) {
  MutexLock lock(&mutex_);
  expected_truncate_epoch_ = epoch;
}

void CachedObject::AttachPrefetchOperation(PrefetchOperation::Range range) {
  MutexLock lock(&mutex_);
  prefetch_operations_.push_back(std::move(range));
}

// An object without handles answers false, because it was not brought in by a tracked prefetch and
// so gives no sign that a stream has moved on. A single handle that is still alive is enough to
// keep the answer false.
bool CachedObject::HasOnlyExpiredPrefetchOperations() {
  MutexLock lock(&mutex_);
  if (prefetch_operations_.empty()) return false;
  for (const PrefetchOperation::Range& range : prefetch_operations_) {
    if (!range.IsExpired()) return false;
  }
  return true;
}

// With 4096-byte blocks and an end of 10000, block 2 starts at 8192 and yields 1808, while block 3
// starts at 12288 and yields -1. An end exactly at the block's start also gives -1, so 0 is never
// returned. The block number is widened before the multiplication so that the offset is computed
// in 64 bits.
int64_t CachedObject::LengthOfBlockBelow(int32_t block_no, int64_t end) const {
  const int64_t length = std::min<int64_t>(block_size_, end - int64_t{block_no} * block_size_);
  return length > 0 ? length : -1;
}

int64_t CachedObject::ValidLength() const { return file_size_holder_->LengthOfObject(object_no_); }

// Three entries of 4096-byte blocks whose last length is 100 give 2 * 4096 + 100 = 8292 bytes out
// of a 12288-byte payload. The minimum keeps the result within what was received. Without entries,
// or without a length in the last one, the payload size stands.
int64_t CachedObject::PayloadFileBytes(int64_t payload_size, const BlockMetadataList& block_metadata) const {
  if (!config_->persistent_block_length() || block_metadata.empty()) return payload_size;
  const osd::BlockMetadata& last = block_metadata.Get(block_metadata.size() - 1);
  if (!last.has_block_length()) return payload_size;
  // Blocks travel whole in these formats: the last one counts its length.
  return std::min(payload_size, int64_t{block_metadata.size() - 1} * block_size_ + last.block_length());
}

void CachedObject::ThrowBadAnswer(const std::string& check, const std::string& details) const {
  const std::string message = check + " has failed: " + details;
  LOG(ERROR) << "File " << global_file_id_ << " object " << object_no_ << ": " << message;
  throw PosixErrorException(message, EIO);
}

// ---------------------------------------------------------------------------
// Reads

int64_t CachedObject::Read(int64_t offset, int64_t length, ReadResultView* result, bool is_prefetch,
                           BlockMarkerView* already_read_blocks) {
  CHECK(result != nullptr || (is_prefetch && result == nullptr));
  const int64_t start_ns = GetClock()->GetSteadyTimeNs();
  bool served_from_cache = false;
  int64_t bytes = 0;
  int64_t injection_length = 0;
  {
    // Entered before the mutex is requested, so a read still waiting for the mutex already counts
    // as running. Locals are destroyed in reverse order, so on leaving the block the mutex is
    // released first and the count drops after it.
    CachedObjectOperationScope in_flight(&operations_in_flight_, is_prefetch);
    MutexLock lock(&mutex_);
    // Marks the range as asked for, not as delivered, and does so before the read. Prefetches are
    // left out so that IsFullyRead reflects reads by the application only.
    if (!is_prefetch && length > 0) read_blocks_.MarkRange(Range(offset, length));
    bytes = ReadUnmutexed(offset, length, result, is_prefetch, &served_from_cache, already_read_blocks);
    // Taken and cleared in one step while the mutex is still held, so that the next read doesn't
    // start the same injection again.
    injection_length = std::exchange(pending_injection_length_, 0);
  }
  // The latency runs from before the mutex was requested, so it includes waiting for it. A
  // prefetch that finds its data in the cache is counted as a cache read and not as a prefetched
  // object.
  if (served_from_cache) {
    cache_metrics::cache_read_latency.AddSample(GetClock()->GetSteadyTimeNs() - start_ns, 1);
  } else if (is_prefetch) {
    cache_metrics::objects_prefetched.Increment();
  }
  // The caller's use keeps the object alive until the injection takes its own.
  if (injection_length > 0) TriggerPagecacheInjection(0, injection_length);
  return bytes;
}

void CachedObject::CopyCachedRangeToResult(int64_t offset, int64_t length, ReadResultView* result,
                                           BlockMarkerView* already_read_blocks) {
  // Pieces are cut at block ends, and both the result and the marker are addressed relative to the
  // start of the range. With 4096-byte blocks, offset 4000 and length 200 give 96 bytes of block 0
  // placed at 0 and 104 bytes of block 1 placed at 96.
  ForEachBlockPiece(offset, length, [&](int32_t block, int64_t in_block, int64_t piece, int64_t done)
                                        REQUIRES(mutex_) {
    const Range piece_range(done, piece);
    if (already_read_blocks != nullptr) {
      // Leaves only the visitor for this piece; the walk goes on with the next one. A piece that
      // is marked in part is copied whole.
      if (already_read_blocks->AreAllBlocksMarked(piece_range)) return;
      // A padding block goes to the result but stays unmarked, so that a
      // replica that holds data for it may still fill it.
      if (!padding_blocks_.IsBlockMarked(block)) already_read_blocks->MarkRange(piece_range);
    }
    if (result != nullptr) result->Add(done, GetBlockData(block).CreateView(Range(in_block, piece)));
  });
}

void CachedObject::SetStorageArenaOptions(google::protobuf::ArenaOptions* options) {
  StripeCall::SetArenaOptions(options);
}

int64_t CachedObject::ReadBlocksFromOSD(const std::vector<int32_t>& blocks) {
  TraceSpan span("CachedObject::ReadBlocksFromOSD::begin", "CachedObject::ReadBlocksFromOSD::end");
  Range to_read(0, object_size_);
  if (!blocks.empty()) {
    // The blocks must be in ascending order, because only the first and last number set the range.
    // For blocks 2, 3 and 5 of 4096 bytes it starts at 8192 and covers 16384 bytes, so block 4 is
    // requested as well. The list itself goes along to AbsorbReadResponse, which can tell the
    // wanted blocks from the gap.
    to_read = Range(int64_t{blocks.front()} * block_size_,
                    (int64_t{blocks.back()} - blocks.front() + 1) * block_size_);
    CHECK(to_read.IsAligned(block_size_)) << to_read;
  }
  try {
    for (int32_t attempt = 1; attempt <= kCachedObjectReadAttempts; ++attempt) {
      // A negative count means a CRC mismatch and leads to the next attempt. An exception ends the
      // loop at once, so failed requests are not repeated here.
      const int64_t got = ReadDataToCache(to_read.Begin(), to_read.size(), blocks, attempt > 1);
      if (got >= 0) return got;
      cache_metrics::read_crc_errors.Increment();
    }
  } catch (const VelmoraException&) {
    Reset(blocks);
    throw;
  }
  Reset(blocks);
  cache_metrics::read_crc_errors_fatal.Increment();
  throw ErrorResponseException("Persistent checksum error while reading object.",
                               pbrpc::OBJECT_CHECKSUM_MISMATCH, ErrorResponseException::kPosixErrorNone);
}

int64_t CachedObject::ReadDataToCache(int64_t offset, int64_t length, const std::vector<int32_t>& blocks,
                                      bool verify_crc) {
  TraceSpan span("CachedObject::ReadDataToCache::begin", "CachedObject::ReadDataToCache::end");
  LatencyHistogramMetric::ScopeTimer timer(&cache_metrics::storage_read_latency);
  const Range to_read(offset, length);
  if (config_->persistent_block_length()) {
    CHECK(to_read.IsAligned(block_size_)) << to_read;
  }
  // The answer lists up to one entry per block read.
  StripeCall call(config_->GetIoPriority(), StripeCall::ArenaBytesForBlocks((length + block_size_ - 1) / block_size_));
  osd::ReadRequest* read = call.request()->mutable_read_request();
  read->set_object_number(object_no_);
  // Offset and length travel as 32-bit fields, so both must fit into an int32.
  read->set_offset_in_object(static_cast<int32_t>(offset));
  read->set_bytes_to_read(static_cast<int32_t>(length));
  read->set_verify_crc(verify_crc);
  call.Run(request_bracket_, [&](RpcControl* control, osd::StorageServiceRequest* request,
                                 osd::StorageServiceResponse* response) {
    storage_service_->read(control, request, response, static_cast<uint32_t>(length));
  });
  RpcControl& control = *call.control();
  osd::StorageServiceResponse* response = call.response();

  const int64_t received = control.data().size();
  // Only an answer longer than the request is refused. A shorter one is passed on, since it is up
  // to the layout to deal with bytes that were not delivered. The check stands before the
  // absorption so that excess data never reaches the block memory.
  if (received > length) {
    ThrowBadAnswer("rpc.data().size() <= to_read.size()",
                   "Received too much data: " + std::to_string(received) + " vs. " +
                       CachedObjectRangeText(to_read));
  }
  cache_metrics::storage_read_operations.Increment();
  return AbsorbReadResponse(blocks, &control, response->read_response().block_metadata());
}

BufferView CachedObject::ReadRaw(Range to_read, int64_t* read_bytes, bool* is_padding_block) {
  CHECK(to_read.IsAligned(block_size_)) << to_read << " blocksize: " << block_size_;
  CHECK(to_read.size() == block_size_);
  CHECK(read_bytes != nullptr);
  CHECK(is_padding_block != nullptr);
  const int64_t start_ns = GetClock()->GetSteadyTimeNs();
  // The data is first brought into the cache with a null result and then handed out as a view by
  // GetDataOfBlock, all under one hold of the mutex. Unlike Read, this leaves the application's
  // read marks untouched.
  CachedObjectOperationScope in_flight(&operations_in_flight_, false);
  MutexLock lock(&mutex_);
  bool served_from_cache = false;
  *read_bytes = ReadUnmutexed(to_read.Begin(), to_read.size(), nullptr, false, &served_from_cache, nullptr);
  if (served_from_cache) {
    cache_metrics::cache_read_latency.AddSample(GetClock()->GetSteadyTimeNs() - start_ns, 1);
  }
  CHECK(*read_bytes >= 0);
  // The padding mark is looked up after the read, because absorbing a storage answer can set or
  // clear it.
  const int32_t block = static_cast<int32_t>(to_read.Begin() / block_size_);
  *is_padding_block = padding_blocks_.IsBlockMarked(block);
  return GetDataOfBlock(block);
}

void CachedObject::ReadDirtyAndDiscard(int64_t offset, int64_t length, ReadResultView* result,
                                       BlockMarkerView* read_blocks) {
  MutexLock lock(&mutex_);
  // Waiting comes before the dirty marks are examined, so that a running write-back can't be
  // working on blocks whose marks are cleared below. The early return after it also guarantees
  // that the object was dirty when the loop starts.
  WaitForAsyncWrite(&lock);
  const Range range(offset, length);
  if (length <= 0 || !dirty_blocks_.IsAnyBlockMarked(range)) return;
  CHECK(read_blocks != nullptr);
  for (const Range& run : dirty_blocks_.GetMarkedRanges(range)) {
    // A run is not cut to the range it was asked for.
    const int64_t begin = std::max(run.Begin(), offset);
    // For a request of 4096 bytes at 4096 and a run from 0 to 12288, the cut piece is 4096 to 8192
    // and lands at offset 0 of the result. Bytes of the run outside the request are neither moved
    // nor cleared.
    const int64_t end = std::min(run.End(), range.End());
    if (end <= begin) continue;
    const Range dirty(begin, end - begin);
    ReadResultView piece(result, begin - offset, dirty.size());
    bool read_from_cache = false;
    const int64_t bytes_read =
        ReadUnmutexed(dirty.Begin(), dirty.size(), &piece, false, &read_from_cache, nullptr);
    // Dirty data exists only in the cache, so it must come back complete and without a storage
    // request. The marks are cleared after these checks, once the data has been handed over.
    CHECK(bytes_read == dirty.size()) << bytes_read << " " << dirty;
    CHECK(read_from_cache);
    read_blocks->MarkRange(Range(begin - offset, dirty.size()));
    dirty_blocks_.ClearMarkerForRange(static_cast<int32_t>(dirty.Begin()), static_cast<int32_t>(dirty.size()));
  }
  // The object had a dirty block on entry, so finding none now is a real change from dirty to
  // clean, and the gauge is lowered exactly once.
  if (!dirty_blocks_.IsAnyBlockMarked()) {
    is_dirty_.store(false);
    cache_metrics::current_dirty_objects.DecrementBy(1);
  }
}

void CachedObject::LoadToCache(CachedObject* object, int64_t offset, int64_t length,
                               bool for_read_modify_write, int32_t* status) {
  const Range range_in_object(offset, length);
  CHECK(range_in_object.End() <= object->object_size_)
      << range_in_object << ", objects_size: " << object->object_size_;
  try {
    // Reading as a prefetch permits the null result and keeps the range out of the application's
    // read marks.
    const int64_t bytes = object->Read(offset, length, nullptr, true, nullptr);
    (for_read_modify_write ? cache_metrics::ec_rmw_preloaded_bytes : cache_metrics::ec_recovery_preloaded_bytes)
        .IncrementBy(bytes);
    *status = kLoadToCacheOk;
  } catch (const ErrorResponseException& e) {
    // The checksum error raised by ReadBlocksFromOSD after its last attempt arrives here and is
    // reported as unreadable, together with the other errors that mean the stored data can't be
    // obtained.
    switch (e.error_type()) {
      case pbrpc::OBJECT_CHECKSUM_MISMATCH:
      case pbrpc::UNGRACEFULLY_CLOSED:
      case pbrpc::ENTITY_UNREADABLE:
      case pbrpc::MAJORITY_INACCESSIBLE:
      case pbrpc::DEVICE_IO_ERROR:
        *status = kLoadToCacheUnreadable;
        break;
      case pbrpc::ENTITY_NOT_FOUND:
        *status = kLoadToCacheEntityNotFound;
        break;
      default:
        *status = kLoadToCacheOtherError;
        break;
    }
  } catch (const PosixErrorException& e) {
    // The EIO raised by ThrowBadAnswer takes the other branch: it is logged and reported as a
    // general error.
    if (e.posix_errno() == ENOENT) {
      *status = kLoadToCacheNoSuchFile;
    } else {
      LOG(WARNING) << "Unexpected posix error on read " << e.what();
      *status = kLoadToCacheOtherError;
    }
  } catch (const VelmoraException&) {
    *status = kLoadToCacheOtherError;
  }
}

void CachedObject::MarkPadding(int32_t block_no, bool padding) {
  if (padding) {
    padding_blocks_.MarkRange(Range(int64_t{block_no} * block_size_, block_size_));
  } else {
    padding_blocks_.UnmarkSingleBlock(block_no);
  }
}

void CachedObject::HandlePaddingEntry(const osd::BlockMetadata& entry, BufferView* block_data) {
  // Marking happens before the encryption test, so it applies to unencrypted files too. An entry
  // without the padding flag clears an older mark, so a block that has since received data stops
  // counting as a hole.
  if (config_->is_padding_block_bookkeeping_enabled()) MarkPadding(entry.block_number(), entry.padding_block());
  if (!config_->is_file_encrypted() || !block_data->has_buffer()) return;
  if (entry.deallocated() && entry.has_block_length() && entry.block_length() != block_size_) {
    ThrowBadAnswer("md.block_length() == block_size_",
                   "deallocated block " + std::to_string(entry.block_number()) + " has the length " +
                       std::to_string(entry.block_length()) + " of file " + global_file_id_);
  }
  if (entry.padding_block() || entry.deallocated()) {
    block_data->FillRange(Range(0, block_size_));
  } else if (entry.has_block_length() && entry.block_length() < block_size_) {
    // A negative length is treated as 0, which zeroes the whole block. With a length of 100 and
    // 4096-byte blocks, the 3996 bytes from 100 on are filled.
    const int64_t valid = std::max(0, entry.block_length());
    block_data->FillRange(Range(valid, block_size_ - valid));
  }
}

// ---------------------------------------------------------------------------
// Memory

BufferView CachedObject::AllocateDataBuffer(int64_t size, int32_t first_block_in_object) {
  if (config_->is_file_encrypted()) {
    // The encryption operations are created for this object and a starting block, so the buffer
    // must cover whole blocks and its first byte must belong to that block.
    CHECK(size % block_size_ == 0) << size;
    CHECK(object_cache_raw_ != nullptr) << "an encrypted object needs its cache's operations";
    return GetBufferPool()->AllocateEncryptedView(
        size, object_cache_raw_->CreateEncryptDecryptBufferOperations(object_no_, first_block_in_object, 0));
  }
  return GetBufferPool()->AllocateView(size);
}

int64_t CachedObject::AllocateMemory(int64_t bytes, bool already_reserved) {
  TraceSpan span("CachedObject::AllocateMemory::begin", "CachedObject::AllocateMemory::end");
  MutexLock lock(&mutex_);
  const auto allocator = ObjectCacheAllocator::Get();
  if (allocated_memory_.load() < 1) {
    // Charging is by whole blocks: 10000 bytes with 4096-byte blocks charge 12288 and count 3
    // blocks, while the recorded memory stays at 10000. A caller that reserved beforehand must
    // pass an already rounded size, or its reservation would differ from the block count that
    // ReleaseMemory gives back.
    const int64_t aligned = (bytes + block_size_ - 1) / block_size_ * block_size_;
    if (already_reserved) {
      CHECK(bytes == aligned) << global_file_id_ << " " << bytes;
    } else {
      allocator->Charge(aligned);
    }
    allocated_memory_.store(bytes);
    if (aligned > 0) allocated_blocks_.MarkRange(Range(0, aligned));
    allocated_block_count_.store(aligned / block_size_);
    return aligned;
  }
  if (already_reserved) allocator->Deallocate(bytes);
  return 0;
}

int64_t CachedObject::AllocateRange(int64_t offset, int64_t length) {
  const int64_t end = offset + length;
  // The unlocked test spares the mutex when the object is already charged from its start up to
  // this end. It is repeated under the mutex because another thread may have charged the range in
  // between.
  if (allocated_memory_.load() >= end) return 0;
  MutexLock lock(&mutex_);
  if (allocated_memory_.load() >= end) return 0;
  // Every block of the range that is not charged yet is charged now, also
  // past a block that was: a block the range marks allocated below is
  // given back by ReleaseMemory, so it must have been charged.
  int64_t charge = 0;
  // Starts at the beginning of the block that holds the offset. With 4096-byte blocks, offset 5000
  // and length 5000 visit positions 4096 and 8192 and charge up to 8192 bytes, less for blocks
  // already marked.
  for (int64_t position = offset / block_size_ * block_size_; position < end; position += block_size_) {
    if (allocated_blocks_.IsBlockMarked(position / block_size_)) continue;
    charge += block_size_;
    allocated_block_count_.fetch_add(1);
  }
  ObjectCacheAllocator::Get()->Charge(charge);
  if (length > 0) allocated_blocks_.MarkRange(Range(offset, length));
  // The recorded memory stands for a gapless stretch from byte 0, which the unlocked test above
  // relies on. It moves only when no block below the end is missing and nothing is marked past it.
  // Smaller ends have returned already, so this store can only raise the value.
  if (allocated_blocks_.AreAllBlocksMarked(Range(0, end)) && end >= allocated_blocks_.last_marked_byte() + 1) {
    allocated_memory_.store(end);
  }
  return charge;
}

int64_t CachedObject::ReleaseMemory() {
  if (allocated_block_count_.load() <= 0) return 0;
  MutexLock lock(&mutex_);
  // The count is read again under the mutex. If another call released the memory after the first
  // test, the product is 0 and nothing is given back twice.
  const int64_t bytes = allocated_block_count_.load() * block_size_;
  ObjectCacheAllocator::Get()->Deallocate(bytes);
  allocated_block_count_.store(0);
  return bytes;
}

// ---------------------------------------------------------------------------
// Uses and removal

bool CachedObject::TryRemove(RemoveOptions options) {
  const bool wait = options.wait;
  const bool holding_reference = options.holding_reference;
  // The cache's own use accounts for 1, and a use handed over by the caller for another. With a
  // handed-over use, a count of 2 may go on and a count of 3 is refused before anything has
  // changed.
  if (!wait && refcount_.GetReferences() > (holding_reference ? 2 : 1)) return false;
  if (holding_reference) refcount_.Decrease();
  CHECK(refcount_.GetReferences() > 0)
      << " refcount=" << refcount_.GetReferences() << " ec=" << is_ec_file_ << " object=" << object_no_
      << " file-id=" << global_file_id_ << " pinned=" << pinned_.load() << " last_writeback_ms="
      << "steady_ms_t{" << last_writeback_ms_.load() << "}"
      << " holding_reference=" << holding_reference;
  refcount_.DecreaseAndWaitForNoReferences();
  const int32_t given_up = holding_reference ? 2 : 1;
  // Restores exactly the uses given up above. Starting from 2 with a handed-over use, the count
  // falls to 0 and returns to 2, so a refused removal leaves the caller's use valid.
  auto take_back = [&] {
    for (int32_t i = 0; i < given_up; ++i) refcount_.Increase();
  };
  bool dirty = false;
  if (wait) {
    MutexLock lock(&mutex_);
    dirty = dirty_blocks_.IsAnyBlockMarked();
  } else {
    // A caller that doesn't want to wait must not block on a busy mutex, so the uses are restored
    // before the exception leaves.
    if (!mutex_.try_lock()) {
      take_back();
      throw MutexNotAcquiredException();
    }
    dirty = dirty_blocks_.IsAnyBlockMarked();
    mutex_.unlock();
  }
  // On success the count stays at 0, as the destructor demands, so the object must not be used
  // again except to delete it.
  if (!dirty) return true;
  take_back();
  return false;
}

// ---------------------------------------------------------------------------
// Snapshots and locked forms

void CachedObject::CreateSnapshotOfBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  CHECK(IsBlockPresentUnmutexed(block_no));
  CHECK(snapshotted_blocks_.find(block_no) == snapshotted_blocks_.end());
  CHECK(!dirty_blocks_.IsBlockMarked(block_no));
  SnapshotBlockUnmutexed(block_no);
}

bool CachedObject::SnapshotBlockIfClean(int32_t block_no) {
  MutexLock lock(&mutex_);
  if (!IsBlockPresentUnmutexed(block_no) || snapshotted_blocks_.contains(block_no) ||
      dirty_blocks_.IsBlockMarked(block_no)) {
    return false;
  }
  SnapshotBlockUnmutexed(block_no);
  return true;
}

void CachedObject::SnapshotBlockUnmutexed(int32_t block_no) {
  // Each snapshot carries a charge of one block, which the drop methods give back per map entry.
  // Callers must make sure the block has no snapshot yet: emplace would keep the old entry while
  // the charge was taken a second time.
  ObjectCacheAllocator::Get()->Allocate(block_size_);
  BufferView snapshot = GetBufferPool()->AllocateView(block_size_);
  // Through the block's operations: an encrypted block is kept as plain
  // bytes, which GetSnapshotOrBlockLocked hands out like the block itself.
  GetOrCreateBlockData(block_no).CopyOut(Range(0, block_size_), snapshot.get());
  snapshotted_blocks_.emplace(block_no, std::move(snapshot));
}

void CachedObject::DropSnapshots() {
  if (snapshotted_blocks_.empty()) return;
  // The amount is derived from the map's size, so it has to be computed before the map is cleared.
  ObjectCacheAllocator::Get()->Deallocate(int64_t{block_size_} * static_cast<int64_t>(snapshotted_blocks_.size()));
  snapshotted_blocks_.clear();
}

void CachedObject::DropSnapshotsLocked() {
  MutexLock lock(&mutex_);
  DropSnapshots();
}

void CachedObject::DropSnapshotsOfBlocks(const std::vector<int32_t>& blocks) {
  MutexLock lock(&mutex_);
  for (const int32_t block : blocks) {
    // Only an entry that was really erased returns its charge, so blocks without a snapshot and
    // repeated numbers in the list do no harm.
    if (snapshotted_blocks_.erase(block) > 0) ObjectCacheAllocator::Get()->Deallocate(block_size_);
  }
}

BufferView CachedObject::GetBlockLocked(int32_t block_no) {
  MutexLock lock(&mutex_);
  return GetOrCreateBlockData(block_no);
}

void CachedObject::GetPresentBlocksLocked(int32_t first, int32_t count, bool prefer_snapshot, BufferView* views) {
  MutexLock lock(&mutex_);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t block_no = first + i;
    // Presence is tested first, so a block that is not present yields an empty view even if a
    // snapshot of it exists. No block is created for a gap, unlike in GetSnapshotOrBlockLocked.
    if (!IsBlockPresentUnmutexed(block_no)) {
      views[i] = BufferView();
      continue;
    }
    if (prefer_snapshot) {
      const auto found = snapshotted_blocks_.find(block_no);
      if (found != snapshotted_blocks_.end()) {
        views[i] = found->second;
        continue;
      }
    }
    views[i] = GetOrCreateBlockData(block_no);
  }
}

void CachedObject::PrepareParityBlocks(int32_t first, int32_t count, char** blocks) {
  for (int32_t i = 0; i < count; ++i) blocks[i] = PrepareParityBlock(first + i);
}

BufferView CachedObject::GetSnapshotOrBlockLocked(int32_t block_no) {
  MutexLock lock(&mutex_);
  const auto found = snapshotted_blocks_.find(block_no);
  if (found != snapshotted_blocks_.end()) return found->second;
  return GetOrCreateBlockData(block_no);
}

void CachedObject::ResetLocked(const std::vector<int32_t>& blocks) {
  MutexLock lock(&mutex_);
  Reset(blocks);
}

void CachedObject::ClearDirtyLocked(bool keep_data) {
  MutexLock lock(&mutex_);
  DropSnapshots();
  ClearDirty(keep_data);
}

bool CachedObject::UpdateDirtyFlag() {
  MutexLock lock(&mutex_);
  RefreshDirtyFlag();
  return is_dirty_.load();
}

bool CachedObject::UpdateDirtyFlagUnlessBusy() {
  if (mutex_.try_lock()) {
    RefreshDirtyFlag();
    mutex_.unlock();
  }
  return is_dirty_.load();
}

bool CachedObject::IsFullyRead() {
  MutexLock lock(&mutex_);
  return read_blocks_.AreAllBlocksMarked();
}

bool CachedObject::IsOnlyReferencedByWriteBack() {
  if (refcount_.GetReferences() > 2) return false;
  if (!mutex_.try_lock()) return false;
  // The count is read again under the mutex, together with the write-back flag. A count of 2 is
  // accepted only while a write-back runs; without one, the second use belongs to somebody else
  // and the answer is false.
  const bool only = refcount_.GetReferences() == 1 + (write_to_osd_in_progress_ ? 1 : 0);
  mutex_.unlock();
  return only;
}

void CachedObject::CommitWriteUpToBlock(int32_t block_no) {
  // The committed range runs from the object's start to the end of the given block: block 2 of
  // 4096 bytes commits 12288 bytes.
  file_size_holder_->CommitWrite(object_no_, Range(0, (int64_t{block_no} + 1) * block_size_));
}

}  // namespace velmora
