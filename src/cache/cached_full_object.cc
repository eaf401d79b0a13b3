/*
 * Keeps a storage object in one contiguous buffer and serves reads, writes, truncation and
 * page-cache injection from it. A read that finds a block missing goes through ReadBlocksFromOSD,
 * and AbsorbReadResponse either adopts the payload as the buffer or has its blocks copied in
 * around the dirty ones. A write without a buffer first gets one from PrepareForWrite, then copies
 * its bytes and sets the marks. The marks say which blocks hold real content, while
 * initialized_offset_ says how far the memory is defined; the two move separately and must both be
 * kept right. Memory has to be charged before a buffer is taken, because buffer sizes come from
 * allocated_memory_.
 */
#include "cache/cached_full_object.h"

#include <algorithm>
#include <string>

#include "base/global_constant.h"
#include "base/scope_exit.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/read_response_processor.h"
#include "data/STORAGESERVICE.pb.h"
#include "io/read_result.h"
#include "net/global_buffer_pool.h"
#include "rpc/rpc_control.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

GlobalConstant<int32_t> g_pagecache_injection_threads(
    "threads.pagecache", 4,
    "Number of worker threads that synchronously push data into the pagecache.");

// Object data below this much of the end stays out of the page cache: the
// application is about to read it through the cache anyway.
constexpr int64_t kPagecacheInjectionTail = 128 * 1024;

// The pool is created by the first injection request. Initialization of a function-local static is
// thread-safe, so concurrent first callers share one pool.
ThreadPoolExecutor* PagecacheInjectionPool() {
  // Never destroyed: injection tasks may still be queued while the process
  // exits.
  static auto* const pool = NewProcessWidePool("pagecache", PoolThreadCount(g_pagecache_injection_threads));
  return pool;
}

}  // namespace

CachedFullObject::CachedFullObject(const Parameters& parameters, PagecacheStoreCallback pagecache_store_cb)
    : CachedObject(parameters),
      present_blocks_(parameters.object_size, parameters.block_size),
      pagecache_store_cb_(std::move(pagecache_store_cb)) {
  if (config_->is_pagecache_injection_enabled()) {
    CHECK(!config_->is_pagecache_injection_enabled() || pagecache_store_cb_);
  }
  cache_metrics::current_full_objects_cached.IncrementBy(1);
}

CachedFullObject::~CachedFullObject() {
  {
    MutexLock lock(&mutex_);
    // Counts an object of which some blocks were read and others were not; one never read, or read
    // whole, is left out.
    if (read_blocks_.IsAnyBlockMarked() && !read_blocks_.AreAllBlocksMarked()) {
      cache_metrics::partially_read_full_objects.Increment();
    }
  }
  cache_metrics::current_full_objects_cached.DecrementBy(1);
}

// The requested range is ignored because the buffer is one piece and a miss fetches the whole
// object: a request for 4 KiB of a 128 KiB object still asks for 128 KiB.
int64_t CachedFullObject::AllocateMemoryForRange(int64_t /*offset*/, int64_t /*length*/) {
  return AllocateRange(0, object_size_);
}

// ---------------------------------------------------------------------------
// Memory of the object

void CachedFullObject::EnsureData() {
  if (data_.has_buffer()) return;
  CHECK(allocated_memory_.load() > 0) << global_file_id_ << " object " << object_no_ << " has no memory charged";
  // Rounds the charge up to whole blocks: 10000 bytes charged with 4096-byte blocks give (10000 +
  // 4095) / 4096 = 3 blocks, so 12288 bytes.
  const int64_t size = (allocated_memory_.load() + block_size_ - 1) / block_size_ * block_size_;
  data_ = AllocateDataBuffer(size, 0);
  CHECK(data_.get() != nullptr);
  initialized_offset_ = 0;
}

// The block must fit whole. With 10000 bytes in memory and 4096-byte blocks, block 1 ends at 8192
// and counts, while block 2 would end at 12288 and does not.
bool CachedFullObject::HasBlockInMemory(int32_t block_no) const {
  return (int64_t{block_no} + 1) * block_size_ <= data_.size();
}

// Zeroes everything from initialized_offset_ to the end of the range, not just the range, since
// defined bytes are tracked as a single prefix. With 4096 bytes defined, a request for [12288,
// 16384) clears [4096, 16384) and moves the offset to 16384. Content must therefore not be left
// above initialized_offset_, or the next call wipes it.
void CachedFullObject::MaybeInitializeDataToZero(int64_t offset, int64_t length) {
  if (initialized_offset_ == object_size_ || offset + length <= initialized_offset_) return;
  // Has to run before zero_range is computed, because taking a new buffer sets initialized_offset_
  // back to 0.
  EnsureData();
  const Range zero_range(initialized_offset_, offset + length - initialized_offset_);
  CHECK(zero_range.End() <= allocated_memory_.load())
      << global_file_id_ << " " << zero_range << " > " << allocated_memory_.load() << " initialized up to "
      << initialized_offset_ << " original range " << Range(offset, length);
  data_.FillRange(zero_range);
  initialized_offset_ = offset + length;
}

// Hands out the memory as it is, without zero-filling. That suits a caller about to fill the
// block; one that may read it needs GetDataOfBlock, which defines the bytes first.
BufferView CachedFullObject::GetBlockData(int32_t block_no) {
  return data_.CreateView(Range(int64_t{block_no} * block_size_, block_size_));
}

BufferView CachedFullObject::GetDataOfBlock(int32_t block_no) {
  // Handing out a block this way counts as a use of prefetched data.
  prefetched_unused_.store(false);
  MaybeInitializeDataToZero(int64_t{block_no} * block_size_, block_size_);
  return GetBlockData(block_no);
}

BufferView CachedFullObject::GetOrCreateBlockData(int32_t block_no) { return GetDataOfBlock(block_no); }

BufferView CachedFullObject::GetBlockRunForWrite(int32_t block_no, int64_t max_blocks, int64_t* blocks) {
  // Write payloads are built with the object's mutex held.
  mutex_.AssertHeld();
  *blocks = 0;
  if (config_->is_file_encrypted() || !data_.has_buffer() || block_no < 0) return {};
  // Zero or negative when block_no lies past the buffer; the loop below then counts nothing and
  // the caller gets an empty view.
  const int64_t in_buffer = data_.size() / block_size_ - block_no;
  const int64_t limit = std::min(max_blocks, in_buffer);
  // Counts the unbroken run of dirty blocks. With blocks 2, 3, 4 and 6 dirty and block_no 2, count
  // stops at 3 and the view covers blocks 2 to 4; block 6 needs a call of its own.
  int64_t count = 0;
  while (count < limit && dirty_blocks_.IsBlockMarked(static_cast<int32_t>(block_no + count))) ++count;
  if (count == 0) return {};
  // As GetDataOfBlock does for each of them.
  prefetched_unused_.store(false);
  const Range run(int64_t{block_no} * block_size_, count * block_size_);
  MaybeInitializeDataToZero(run.Begin(), run.size());
  *blocks = count;
  return data_.CreateView(run);
}

bool CachedFullObject::IsBlockPresentUnmutexed(int32_t block_no) {
  // Having memory is not enough: the buffer also spans blocks that were never read or written, and
  // those are only zeros or undefined bytes.
  return present_blocks_.IsBlockMarked(block_no);
}

BufferView CachedFullObject::GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) {
  mutex_.AssertHeld();
  *offset_in_block = 0;
  return TakesBlockInPlace(block_no) ? GetBlockData(block_no) : BufferView();
}

bool CachedFullObject::TakesBlockInPlace(int32_t block_no) {
  // Responses are absorbed with the object's mutex held.
  mutex_.AssertHeld();
  if (dirty_blocks_.IsBlockMarked(block_no)) {
    // The written bytes stay, and the rest of the block is zeroed now, because AbsorbReadResponse
    // may afterwards raise initialized_offset_ past it although the response put nothing there.
    MaybeInitializeDataToZero(int64_t{block_no} * block_size_, block_size_);
    return false;
  }
  // An erasure-coded object may hold less memory than the whole object.
  return HasBlockInMemory(block_no);
}

void CachedFullObject::ClearDirty(bool keep_data) {
  // Sampled before ClearAll, since afterwards the marker can no longer tell whether anything was
  // dirty.
  const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
  dirty_blocks_.ClearAll();
  NoteDirtyMarksCleared(was_dirty);
  if (!keep_data) {
    present_blocks_.ClearAll();
    data_.Clear();
    // Goes back to 0 together with the buffer: TruncateUnmutexed checks this, and a stale value
    // would make a later buffer pass as already defined.
    initialized_offset_ = 0;
  }
  RefreshDirtyFlag();
}

void CachedFullObject::Reset(const std::vector<int32_t>& blocks_to_reset) {
  // Resetting selected blocks is not supported here. Present blocks keep their content and marks;
  // the remaining ones in the buffer lose their dirty marks and become zeros.
  CHECK(blocks_to_reset.empty());
  if (!data_.has_buffer()) {
    CHECK(!dirty_blocks_.IsAnyBlockMarked());
    CHECK(!present_blocks_.IsAnyBlockMarked());
    return;
  }
  const int64_t blocks = data_.size() / block_size_;
  for (int32_t block = 0; block < blocks; ++block) {
    if (present_blocks_.IsBlockMarked(block)) continue;
    const Range range(int64_t{block} * block_size_, block_size_);
    dirty_blocks_.ClearMarkerForRange(static_cast<int32_t>(range.Begin()), block_size_);
    present_blocks_.ClearMarkerForRange(static_cast<int32_t>(range.Begin()), block_size_);
    data_.FillRange(range);
  }
  initialized_offset_ = std::max(initialized_offset_, blocks * block_size_);
  RefreshDirtyFlag();
}

// Leaves initialized_offset_ alone, unlike EnsureData, so each caller has to set it to match what
// it fills or is about to write.
BufferView CachedFullObject::AllocateObjectBuffer() {
  return AllocateDataBuffer((allocated_memory_.load() + block_size_ - 1) / block_size_ * block_size_, 0);
}

char* CachedFullObject::PrepareParityBlock(int32_t block_no) {
  char* block = nullptr;
  PrepareParityBlocks(block_no, 1, &block);
  return block;
}

// The pointers put into `blocks` lead straight into data_ and are used after the mutex is
// released. They do not hold the buffer, so it must not be replaced or cleared while the coder
// still works on them.
void CachedFullObject::PrepareParityBlocks(int32_t first, int32_t count, char** blocks) {
  MutexLock lock(&mutex_);
  is_dirty_.store(true);
  const int64_t block_end = (int64_t{first} + count) * block_size_;
  if (data_.has_buffer()) {
    // Defines the prefix up to the last requested block. For first 4, count 2 and 4096-byte blocks
    // that is everything below 24576.
    if (initialized_offset_ < block_end) MaybeInitializeDataToZero(0, block_end);
  } else {
    CHECK(!present_blocks_.IsAnyBlockMarked());
    CHECK(!dirty_blocks_.IsAnyBlockMarked());
    data_ = GetBufferPool()->AllocateView(allocated_memory_.load());
    data_.FillRange(Range(0, allocated_memory_.load()));
    initialized_offset_ = allocated_memory_.load();
  }
  const Range blocks_range(int64_t{first} * block_size_, int64_t{count} * block_size_);
  MarkDirty(blocks_range);
  present_blocks_.MarkRange(blocks_range);
  for (int32_t i = 0; i < count; ++i) {
    padding_blocks_.UnmarkSingleBlock(first + i);
    blocks[i] = data_.get() + (int64_t{first} + i) * block_size_;
  }
}

void CachedFullObject::PrepareVolatileBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  prefetched_unused_.store(false);
  const Range block(int64_t{block_no} * block_size_, block_size_);
  if (data_.has_buffer()) {
    MaybeInitializeDataToZero(0, block.End());
  } else {
    CHECK(!present_blocks_.IsAnyBlockMarked());
    CHECK(!dirty_blocks_.IsAnyBlockMarked());
    data_ = AllocateObjectBuffer();
    data_.FillRange(Range(0, allocated_memory_.load()));
    initialized_offset_ = allocated_memory_.load();
  }
  // Clears the block even if it held content. It is then marked present but not dirty, so it is
  // readable without being queued as data to write back.
  data_.FillRange(block);
  present_blocks_.MarkRange(block);
}

// ---------------------------------------------------------------------------
// Reads

int64_t CachedFullObject::ReadUnmutexed(int64_t offset, int64_t length, ReadResultView* result,
                                        bool is_prefetch, bool* served_from_cache,
                                        BlockMarkerView* already_read_blocks) {
  int64_t valid = ValidLength();
  // The bytes the read put straight into the caller's memory.
  ReadCopyTarget copy_target;
  if (length > 0 && present_blocks_.AreAllBlocksMarked(Range(offset, length))) {
    *served_from_cache = true;
  } else {
    if (!is_prefetch) cache_metrics::storage_read_cache_misses.Increment();
    *served_from_cache = false;
    // A plain read into the caller's memory (not an encrypted file, whose
    // bytes are deciphered on the way out) is copied there while the
    // response is checked.
    if (result != nullptr && !is_prefetch && already_read_blocks == nullptr && length > 0 &&
        length <= result->size() && !config_->is_file_encrypted()) {
      // Without caller memory for the range the target stays unset, and the bytes reach the result
      // through a view after the read.
      copy_target.memory = result->CallerMemory(0, length);
      copy_target.offset = offset;
      copy_target.length = length;
      copy_target.valid_before = valid;
      copy_target.filled_end = offset;
    }
    if (copy_target.memory != nullptr) read_copy_target_ = &copy_target;
    // The target lives on this frame: however the read ends, no later
    // response may copy into it.  Run with the object's mutex still held.
    const ScopeExit forget_target([this]() NO_THREAD_SAFETY_ANALYSIS { read_copy_target_ = nullptr; });
    // One missing block is enough to fetch the object again. Taking the maximum keeps a shorter
    // response from shrinking the length already known here.
    valid = std::max(valid, ReadBlocksFromOSD({}));
  }
  // Cuts the read at the valid length: with 10000 valid bytes, a read of 4096 at 8192 returns
  // 1808, and one at 12288 returns 0 instead of a negative length.
  length = std::max<int64_t>(0, std::min(length, valid - offset));
  if (valid > 0) {
    MaybeInitializeDataToZero(offset, length);
    if (already_read_blocks != nullptr) {
      CopyCachedRangeToResult(offset, length, result, already_read_blocks);
    } else if (result != nullptr && !is_prefetch) {
      // Where the response was not copied whole into the caller's memory,
      // the result takes the object's bytes now.
      if (length > 0 && copy_target.filled_end < offset + length) {
        result->Add(0, data_.CreateView(Range(offset, length)));
      }
      prefetched_unused_.store(false);
      if (prefetch_time_ns_ > 0) {
        cache_metrics::accessed_after_prefetch.AddSample(GetClock()->GetSteadyTimeNs() - prefetch_time_ns_, 1);
        prefetch_time_ns_ = 0;
      }
      return length;
    } else if (!is_ec_file_ && valid > kPagecacheInjectionTail) {
      // Reached by a prefetch or a read without a result. With 1 MiB valid, 1048576 - 131072 =
      // 917504 bytes are noted for injection.
      pending_injection_length_ = valid - kPagecacheInjectionTail;
    }
  }
  prefetched_unused_.store(is_prefetch);
  if (is_prefetch) {
    // Start of the prefetch-to-use time; the first real read takes one sample and sets it back to
    // 0, so later reads add none.
    prefetch_time_ns_ = GetClock()->GetSteadyTimeNs();
    return length;
  }
  if (prefetch_time_ns_ > 0) {
    cache_metrics::accessed_after_prefetch.AddSample(GetClock()->GetSteadyTimeNs() - prefetch_time_ns_, 1);
    prefetch_time_ns_ = 0;
  }
  return length;
}

int64_t CachedFullObject::AbsorbReadResponse(const std::vector<int32_t>& /*blocks*/, RpcControl* control,
                                             const BlockMetadataList& block_metadata) {
  const BufferView payload = control->data();
  const int64_t rpc_data_length = payload.size();
  // An encrypted file's payload must consist of whole blocks: 10000 bytes with 4096-byte blocks
  // leave 1808 over and are rejected.
  if (config_->is_file_encrypted() && rpc_data_length % block_size_ != 0) {
    ThrowBadAnswer("!config_->is_file_encrypted() || rpc_data_length % block_size_ == 0",
                   global_file_id_ + " " + std::to_string(rpc_data_length % block_size_));
  }
  CHECK(allocated_memory_.load() > 0) << global_file_id_ << " object " << object_no_ << " read without memory";
  ReadCopyTarget* const target = read_copy_target_;
  // Only this response's copy counts (a retried read's earlier one does not).
  if (target != nullptr) target->filled_end = target->offset;
  std::string error;
  int64_t copied = 0;
  // With nothing dirty there is no local data to preserve, so the buffer may be replaced;
  // otherwise the response has to be merged into the existing one.
  if (!dirty_blocks_.IsAnyBlockMarked()) {
    // Only a payload of exactly the charged size can be adopted, since a shorter one would leave
    // the last blocks without memory.
    if (rpc_data_length == allocated_memory_.load()) {
      // The payload becomes the object's memory: no copy, no zero-filling.
      data_ = payload;
      // The payload is installed before it is checked, so no block may count as present until
      // Process succeeds; the marks are set again near the end.
      present_blocks_.ClearAll();
      if (config_->is_file_encrypted()) {
        data_.buffer()->SetBufferOperations(
            owner()->CreateEncryptDecryptBufferOperations(object_no_, 0, data_.offset()));
      }
      initialized_offset_ = rpc_data_length;
      ReadResponseProcessor::CopyOut copy_out;
      if (target != nullptr) {
        // Cut as ReadUnmutexed cuts the result: at the valid length it will
        // know after this response.
        const int64_t valid = std::max(target->valid_before, PayloadFileBytes(rpc_data_length, block_metadata));
        copy_out.memory = target->memory;
        copy_out.begin = std::min(target->offset, rpc_data_length);
        // For a read of 8192 bytes at 4096 with 10000 valid bytes and a 16384-byte payload, end is
        // min(12288, 10000, 16384) = 10000, so 5904 bytes are copied. The outer max keeps end from
        // falling below begin when the read starts past the valid data.
        copy_out.end = std::max(copy_out.begin, std::min({target->offset + target->length, valid, rpc_data_length}));
      }
      copied = read_response_processor_->Process(payload, block_metadata, nullptr, this, true, nullptr, &error,
                                                 target != nullptr ? &copy_out : nullptr);
      // All or nothing: unless the full cut range was copied from the requested offset on,
      // filled_end stays at the offset and ReadUnmutexed hands the bytes over from the buffer.
      if (target != nullptr && copied >= 0 && copy_out.copied == copy_out.end - copy_out.begin &&
          copy_out.begin == target->offset) {
        target->filled_end = copy_out.end;
      }
    } else {
      data_ = AllocateDataBuffer((allocated_memory_.load() + block_size_ - 1) / block_size_ * block_size_, 0);
      initialized_offset_ = 0;
      copied = read_response_processor_->Process(payload, block_metadata, nullptr, this, false, nullptr, &error);
      // Only the copied prefix is defined in the new buffer; what lies beyond it is zero-filled
      // when first needed.
      if (copied >= 0) initialized_offset_ = std::min(copied, data_.size());
    }
  } else {
    // Dirty blocks imply a buffer and some present blocks, and a read would not be needed if all
    // were present.
    CHECK(data_.get() != nullptr);
    CHECK(present_blocks_.IsAnyBlockMarked());
    CHECK(!present_blocks_.AreAllBlocksMarked());
    cache_metrics::storage_full_object_read_gaps.Increment();
    copied = read_response_processor_->Process(payload, block_metadata, nullptr, this, false, nullptr, &error);
    // Written data may reach further than the payload: with 20000 bytes defined and 16384
    // received, the offset stays at 20000.
    initialized_offset_ = std::min(std::max(initialized_offset_, rpc_data_length), data_.size());
  }
  if (copied == -1) {
    LOG(ERROR) << "File " << global_file_id_ << " object " << object_no_ << " " << error;
    return -1;
  }
  HandlePaddingBlocks(block_metadata);
  cache_metrics::storage_read_from_osd_full_object.Increment();
  cache_metrics::storage_read_size.AddSample(rpc_data_length, 1);
  cache_metrics::storage_bytes_read.IncrementBy(rpc_data_length);
  // Runs only after a successful check. Blocks the response did not carry are marked too, as they
  // read as zeros, but never blocks beyond the buffer.
  present_blocks_.MarkRange(Range(0, std::min(object_size_, data_.size() / block_size_ * block_size_)));
  return PayloadFileBytes(rpc_data_length, block_metadata);
}

void CachedFullObject::HandlePaddingBlocks(const BlockMetadataList& block_metadata) {
  if (!config_->is_padding_block_bookkeeping_enabled()) return;
  const int64_t blocks = object_size_ / block_size_;
  // Finds the blocks before the first and after the last entry, which relies on ascending entries.
  // With 8 blocks and entries for 2 to 5, blocks 0, 1, 6 and 7 become padding; with no entries,
  // last is -1 and every block that is not dirty does.
  if (block_metadata.size() < blocks) {
    const int32_t first = block_metadata.empty() ? 0 : block_metadata.Get(0).block_number();
    const int32_t last = block_metadata.empty() ? -1 : block_metadata.Get(block_metadata.size() - 1).block_number();
    for (int32_t block = 0; block < blocks; ++block) {
      if (dirty_blocks_.IsBlockMarked(block)) continue;
      if (block_metadata.empty() || block < first || block > last) MarkPadding(block, true);
    }
  }
  // Only an encrypted file's blocks get zeros here: a plain file's entries
  // need no view of their block.
  const bool encrypted = config_->is_file_encrypted();
  for (const osd::BlockMetadata& entry : block_metadata) {
    const int32_t block = entry.block_number();
    if (dirty_blocks_.IsBlockMarked(block)) continue;
    BufferView block_data = encrypted && HasBlockInMemory(block) ? GetBlockData(block) : BufferView();
    HandlePaddingEntry(entry, &block_data);
  }
}

// ---------------------------------------------------------------------------
// Writes

bool CachedFullObject::IsReadyForWriteback() {
  // The marks alone are too coarse: in a 16384-byte object, writing up to 16000 marks all four
  // 4096-byte blocks, yet the last marked byte is 15999 and the object is not ready.
  return dirty_blocks_.AreAllBlocksMarked() && dirty_blocks_.last_marked_byte() + 1 == object_size_ &&
         !write_to_osd_in_progress_;
}

// Leaves a buffer whose initialized_offset_ may already include the range of the write, so the
// caller must fill or deallocate that range before letting the mutex go.
void CachedFullObject::PrepareForWrite(int64_t offset, int64_t length, int64_t object_length) {
  CHECK(!present_blocks_.IsAnyBlockMarked());
  CHECK(!dirty_blocks_.IsAnyBlockMarked());
  const int64_t end = offset + length;
  if (offset == 0 && length == object_size_) {
    data_ = AllocateObjectBuffer();
    initialized_offset_ = object_size_;
    CHECK(allocated_memory_.load() == object_size_);
    return;
  }
  if (object_length == 0) {
    // Nothing stored: bytes nobody writes read as zero.
    data_ = AllocateObjectBuffer();
    initialized_offset_ = 0;
    return;
  }
  // Decides whether stored bytes would be lost. Writing [4096, 5096) with 4096-byte blocks needs a
  // read if 20000 bytes are stored, but not if 5000 are, since the write then covers all the
  // stored bytes of that block.
  if (offset % block_size_ != 0 || (length % block_size_ != 0 && end < object_length)) {
    cache_metrics::storage_read_modify_write.Increment();
    if (is_ec_file_) {
      // The erasure coder writes whole blocks; what it does not write is 0.
      data_ = AllocateObjectBuffer();
      data_.FillRange(Range(0, offset));
      if (end < data_.size()) data_.FillRange(Range(end, data_.size() - end));
      initialized_offset_ = object_size_;
    } else {
      ReadBlocksFromOSD({});
    }
    return;
  }
  data_ = AllocateObjectBuffer();
  // These zeros only keep the prefix defined. The blocks before the write are not marked present,
  // so a later read of them still goes to storage.
  data_.FillRange(Range(0, offset));
  initialized_offset_ = end;
}

void CachedFullObject::WriteUnmutexed(MutexLock* lock, int64_t offset, int64_t length, const char* buffer,
                                      LayoutWrite how) {
  const bool deallocate_blocks = how.deallocate_blocks;
  const bool is_volatile = how.is_volatile;
  TraceSpan span("CachedFullObject::Write::begin", "CachedFullObject::Write::end");
  // A volatile write changes the buffer and the present marks but neither this flag nor the dirty
  // marks.
  if (!is_volatile) is_dirty_.store(true);
  WaitForAsyncWrite(lock);
  span.Annotate("CachedFullObject::WaitForAsyncWrite done", "");
  const Range range(offset, length);
  CHECK(range.End() <= allocated_memory_.load()) << range << " " << allocated_memory_.load();
  if (length <= 0) {
    // The flag was raised above although an empty write dirties nothing, so it is worked out again
    // from the marks.
    RefreshDirtyFlag();
    return;
  }
  const int64_t end = range.End();
  const int32_t first = static_cast<int32_t>(offset / block_size_);
  const int32_t last = static_cast<int32_t>((end - 1) / block_size_);
  // Opens a size update that every way out must close with CommitWrite: the early return for
  // deallocation, the catch block and the normal end each do so.
  const int64_t object_length = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  try {
    if (data_.has_buffer() && !is_ec_file_) {
      // For a write of [5000, 9000) with 4096-byte blocks, block 1 is a partial head and block 2 a
      // partial tail. Each matters only if not present, and the tail only if more than 9000 bytes
      // are stored.
      const bool partial_head = !present_blocks_.IsBlockMarked(first) && offset % block_size_ != 0;
      const bool partial_tail =
          end % block_size_ != 0 && !present_blocks_.IsBlockMarked(last) && end < object_length;
      if (partial_head || partial_tail) {
        CHECK(last < object_size_ / block_size_)
            << "Block out of range end_block=" << last << " " << range << " block_size=" << block_size_
            << " object_size=" << object_size_;
        if (!present_blocks_.AreAllBlocksMarked()) {
          cache_metrics::storage_read_modify_write.Increment();
          ReadBlocksFromOSD({});
        }
      }
    }
    if (!data_.has_buffer()) {
      if (deallocate_blocks &&
          ((offset == 0 && (end == object_size_ || object_length == 0 || length % block_size_ == 0)) ||
           (offset != 0 && (object_length == 0 || (offset % block_size_ == 0 && length % block_size_ == 0))))) {
        // The range already reads as zero.
        for (int32_t block = first; block <= last; ++block) padding_blocks_.UnmarkSingleBlock(block);
        RefreshDirtyFlag();
        file_size_holder_->CommitWrite(object_no_, range);
        return;
      }
      PrepareForWrite(offset, length, object_length);
    }
  } catch (...) {
    // Nothing of the write was applied: the size stays.
    RefreshDirtyFlag();
    file_size_holder_->CommitWrite(object_no_, Range(0, -1));
    throw;
  }
  span.Annotate("ObjectCacheIO::Before memcpy", "");
  CHECK(data_.get() != nullptr);
  CHECK(range.End() <= object_size_);
  if (deallocate_blocks) {
    // Zeroes by hand only when defined bytes follow the range. With 20000 bytes defined,
    // deallocating [4096, 8192) fills it; with 8192 defined, the offset just drops to 4096 and the
    // zeros are written when the bytes are next handed out.
    if (initialized_offset_ > end) {
      data_.FillRange(range);
    } else {
      initialized_offset_ = std::min(initialized_offset_, offset);
    }
  } else {
    // Closes the gap below the write. With 4096 bytes defined and a write at 12288, [4096, 12288)
    // is zeroed first, because raising initialized_offset_ to the end of the write declares
    // everything below it defined.
    MaybeInitializeDataToZero(0, offset);
    data_.CopyIn(range, buffer);
    initialized_offset_ = std::max(initialized_offset_, end);
    span.Annotate("ObjectCacheIO::After memcpy", "");
  }
  for (int32_t block = first; block <= last; ++block) padding_blocks_.UnmarkSingleBlock(block);
  if (!is_volatile) MarkDirty(range);
  present_blocks_.MarkRange(range);
  span.Annotate("ObjectCacheIO::After update bits", "");
  file_size_holder_->CommitWrite(object_no_, range);
}

BufferView CachedFullObject::GetBlockForRawWrite(int32_t block_no, int64_t object_length) {
  // A whole aligned block replaces all it covers, so no read from storage is needed. The method
  // sets no marks; it only provides defined memory.
  if (!data_.has_buffer()) PrepareForWrite(int64_t{block_no} * block_size_, block_size_, object_length);
  return GetDataOfBlock(block_no);
}

void CachedFullObject::TruncateUnmutexed(int64_t old_length, int64_t new_length) {
  if (!data_.has_buffer()) {
    CHECK(initialized_offset_ == 0);
    return;
  }
  dirty_blocks_.ClearMarkerBetween(static_cast<int32_t>(old_length), static_cast<int32_t>(new_length));
  if (new_length < old_length) {
    present_blocks_.ClearMarkerBetween(static_cast<int32_t>(new_length), static_cast<int32_t>(old_length));
  }
  // Lowered to the smaller length so that old bytes cannot reappear: after shrinking from 20000 to
  // 5000 and growing again, the bytes from 5000 on are zero-filled before use.
  initialized_offset_ = std::min({initialized_offset_, old_length, new_length});
}

// ---------------------------------------------------------------------------
// Page-cache injection

void CachedFullObject::TriggerPagecacheInjection(int64_t offset, int64_t length) {
  if (!config_->is_pagecache_injection_enabled() || !pagecache_store_cb_ || length <= 0) return;
  CHECK(!is_ec_file_);
  // This reference keeps the object alive while the task is queued; RunPagecacheInjection gives it
  // back, or it goes with the object when that is dropped.
  refcount_.Increase();
  operations_in_flight_.fetch_add(1);
  PagecacheInjectionPool()->Add("pagecache_injection",
                                [this, offset, length] { RunPagecacheInjection(offset, length); });
}

void CachedFullObject::RunPagecacheInjection(int64_t offset, int64_t length) {
  LatencyHistogramMetric::ScopeTimer timer(&cache_metrics::pagecache_injection_time);
  // fetch_sub returns the count before the decrement, so 1 means that only this task was in
  // flight; with 2 or more the injection is skipped.
  const int32_t was = operations_in_flight_.fetch_sub(1);
  const Range range(offset, length);
  bool inject = false;
  BufferView bytes;
  {
    // The mutex is held only to pick the bytes and is released during the store callback, so other
    // users of the object need not wait for it.
    MutexLock lock(&mutex_);
    inject = was < 2 && !read_blocks_.IsAnyBlockMarked() && data_.has_buffer() &&
             range.End() <= data_.size();
    if (inject) {
      MaybeInitializeDataToZero(offset, length);
      if (config_->is_file_encrypted()) {
        // An encrypted file needs a copy of its own, since a plain view would expose the stored
        // form of the bytes to the callback.
        bytes = GetBufferPool()->AllocateView(length);
        data_.CopyOut(range, bytes.get());
      } else {
        // The view keeps the memory alive should the object replace it.
        bytes = data_.CreateView(range);
      }
    }
  }
  bool fully_read = false;
  if (inject) pagecache_store_cb_(object_no_, bytes.get(), range);
  {
    MutexLock lock(&mutex_);
    // Injected blocks count as read, so an object whose blocks have all been injected or read can
    // leave the cache.
    if (inject) read_blocks_.MarkRange(range);
    fully_read = read_blocks_.AreAllBlocksMarked();
  }
  if (fully_read) {
    const std::shared_ptr<ObjectCacheIO> cache = object_cache_.lock();
    // Dropped: the use went with the object.
    if (cache != nullptr && cache->DropIfCleanByNumber(object_no_, incarnation_, true)) return;
  }
  // Must stay the last access to the object, which may be released by others once this reference
  // is gone.
  refcount_.Decrease();
}

}  // namespace velmora
