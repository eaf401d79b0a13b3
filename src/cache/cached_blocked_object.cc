/*
 * Caches an object as separate buffers, one per block, held in data_ under the block number. A
 * read creates buffers for the missing blocks, has them filled from the storage service, absorbs
 * the response and copies the requested range out. A write waits for a running asynchronous write,
 * prepares the blocks it touches, reads stored data it would only partly cover, then copies block
 * by block and commits the new size. Blocks must be marked in allocated_blocks_ before these paths
 * create buffers, while dirty_blocks_ and padding_blocks_ track what the buffers hold. The shared
 * state is guarded by mutex_, which the volatile and parity preparation methods take themselves.
 */
#include "cache/cached_blocked_object.h"

#include <algorithm>
#include <string>

#include "cache/cache_configuration.h"
#include "cache/file_size_holder.h"
#include "cache/object_cache_metrics.h"
#include "cache/read_response_processor.h"
#include "data/STORAGESERVICE.pb.h"
#include "net/global_buffer_pool.h"
#include "rpc/rpc_control.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

// data_ starts out sized for a tenth of the object's blocks, and for at least 1. With 1 MiB
// objects and 4 KiB blocks that is 256 / 10 = 25. This is no upper limit: AllocateBlockBuffer
// accepts all 256 block numbers.
CachedBlockedObject::CachedBlockedObject(const Parameters& parameters)
    : CachedObject(parameters),
      data_(static_cast<size_t>(std::max<int64_t>(1, parameters.object_size / parameters.block_size / 10))) {
  cache_metrics::current_blocked_objects_cached.IncrementBy(1);
}

// Balances the increment in the constructor, so the gauge follows the number of live objects.
CachedBlockedObject::~CachedBlockedObject() { cache_metrics::current_blocked_objects_cached.DecrementBy(1); }

int64_t CachedBlockedObject::AllocateMemoryForRange(int64_t offset, int64_t length) {
  return AllocateRange(offset, length);
}

// ---------------------------------------------------------------------------
// Block buffers

void CachedBlockedObject::AllocateBlockBuffer(int32_t block_no) {
  CHECK(block_no >= 0 && block_no < object_size_ / block_size_)
      << block_no << " < " << object_size_ << " / " << block_size_;
  // The lookup inserts an empty view before the buffer is assigned. An entry in data_ is therefore
  // not proof of a buffer, which is why other methods also test has_buffer().
  BufferView& buffer = data_[block_no];
  buffer = AllocateDataBuffer(block_size_, block_no);
  CHECK(data_[block_no].get() != nullptr);
}

// Returns the blocks that had no entry, in ascending order; the caller must fill them before use.
// With 4096-byte blocks, offset 5000 and length 4000 touch bytes 5000 to 8999, so first is 1 and
// last is 8999 / 4096 = 2.
std::vector<int32_t> CachedBlockedObject::PrepareForRead(int64_t offset, int64_t length) {
  std::vector<int32_t> prepared;
  // Without this return, offset 0 with length 0 would give last = -1 / 4096 = 0, because the
  // division rounds towards zero, and block 0 would be fetched for nothing.
  if (length <= 0) return prepared;
  const int32_t first = static_cast<int32_t>(offset / block_size_);
  const int32_t last = static_cast<int32_t>((offset + length - 1) / block_size_);
  for (int32_t block_number = first; block_number <= last; ++block_number) {
    if (data_.find(block_number) != data_.end()) continue;
    CHECK(allocated_blocks_.IsBlockMarked(block_number)) << block_number;
    AllocateBlockBuffer(block_number);
    prepared.push_back(block_number);
  }
  return prepared;
}

BufferView CachedBlockedObject::GetBlockData(int32_t block_no) {
  const auto it = data_.find(block_no);
  CHECK(it != data_.end()) << "Block not allocated: " << block_no;
  return it->second;
}

// Unlike GetBlockData, this counts as a use of prefetched data and insists on a real buffer, not
// just an entry.
BufferView CachedBlockedObject::GetDataOfBlock(int32_t block_no) {
  prefetched_unused_.store(false);
  const auto it = data_.find(block_no);
  // A missing entry becomes an empty view, so the one check below covers both a missing entry and
  // an entry without a buffer.
  const BufferView result = it != data_.end() ? it->second : BufferView();
  CHECK(result.get() != nullptr) << "Block not allocated: " << block_no;
  return result;
}

// A buffer created here is not filled by this method, so the caller must not take its content for
// stored data.
BufferView CachedBlockedObject::GetOrCreateBlockData(int32_t block_no) {
  prefetched_unused_.store(false);
  const auto it = data_.find(block_no);
  if (it == data_.end() || !it->second.has_buffer()) AllocateBlockBuffer(block_no);
  return data_[block_no];
}

bool CachedBlockedObject::IsBlockPresentUnmutexed(int32_t block_no) {
  const auto it = data_.find(block_no);
  return it != data_.end() && it->second.has_buffer();
}

// The offset is 0 because each block has its own buffer, which starts at the block's first byte.
BufferView CachedBlockedObject::GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) {
  // Responses are absorbed with the object's mutex held.
  mutex_.AssertHeld();
  *offset_in_block = 0;
  const auto it = data_.find(block_no);
  CHECK(it != data_.end()) << "Block not allocated: " << block_no;
  // Absorbing a response into a dirty block would overwrite data that has not been written back
  // yet.
  CHECK(!dirty_blocks_.IsBlockMarked(block_no)) << "Was about to over-read dirty data: " << block_no;
  return it->second;
}

void CachedBlockedObject::ClearDirty(bool keep_data) {
  // Taken before ClearAll, since afterwards the marks can no longer tell whether anything was
  // dirty.
  const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
  dirty_blocks_.ClearAll();
  if (!keep_data) data_.clear();
  NoteDirtyMarksCleared(was_dirty);
}

// Drops the given blocks together with their dirty marks. The next read finds no entry for them
// and fetches them again.
void CachedBlockedObject::Reset(const std::vector<int32_t>& blocks_to_reset) {
  for (const int32_t block : blocks_to_reset) {
    dirty_blocks_.ClearMarkerForRange(block * block_size_, block_size_);
    data_.erase(block);
  }
  RefreshDirtyFlag();
}

// ---------------------------------------------------------------------------
// Reads

int64_t CachedBlockedObject::ReadUnmutexed(int64_t offset, int64_t length, ReadResultView* result,
                                           bool is_prefetch, bool* served_from_cache,
                                           BlockMarkerView* already_read_blocks) {
  TraceSpan span("CachedBlockedObject::Read::begin", "CachedBlockedObject::Read::end");
  const std::vector<int32_t> prepared = PrepareForRead(offset, length);
  int64_t got = 0;
  int64_t first = 0;
  // One missing block is enough for the read not to count as served from the cache, even if the
  // others were present.
  if (!prepared.empty()) {
    first = int64_t{prepared.front()} * block_size_;
    got = ReadBlocksFromOSD(prepared);
    *served_from_cache = false;
  } else {
    *served_from_cache = true;
  }
  const int64_t valid = ValidLength();
  // Data the service returned beyond the known file size counts.
  const int64_t end = got > 0 && valid < first + got ? first + got : valid;
  // Example: valid is 5000, block 1 was fetched from first = 4096 and got is 3000, so end is 7096.
  // A read of 8192 bytes at 4096 is cut to 3000. An offset past the end would make the difference
  // negative, hence the lower bound of 0.
  length = std::max<int64_t>(0, std::min(length, end - offset));
  CopyCachedRangeToResult(offset, length, result, already_read_blocks);
  // Set even when no block was fetched: a prefetch raises the flag and an ordinary read clears it.
  prefetched_unused_.store(is_prefetch);
  return length;
}

// Returns the number of bytes copied, or -1 when the response cannot be processed. In that case
// neither the padding marks nor the read metrics are touched.
int64_t CachedBlockedObject::AbsorbReadResponse(const std::vector<int32_t>& blocks, RpcControl* control,
                                                const BlockMetadataList& block_metadata) {
  const BufferView payload = control->data();
  const int64_t rpc_data_length = payload.size();
  // Encrypted data has to arrive in whole blocks. With 4096-byte blocks, 6000 bytes leave a
  // remainder of 1904 and are rejected before anything is copied.
  if (config_->is_file_encrypted() && rpc_data_length % block_size_ != 0) {
    ThrowBadAnswer("!config_->is_file_encrypted() || rpc_data_length % block_size_ == 0",
                   global_file_id_ + " " + std::to_string(rpc_data_length) + " " + std::to_string(block_size_));
  }
  std::string error;
  const int64_t copied =
      read_response_processor_->Process(payload, block_metadata, &blocks, this, false, nullptr, &error);
  if (copied == -1) {
    LOG(ERROR) << "File " << global_file_id_ << " object " << object_no_ << " " << error;
    return -1;
  }
  HandlePaddingBlocks(blocks, block_metadata);
  cache_metrics::storage_read_from_osd_blocks.Increment();
  cache_metrics::storage_read_size.AddSample(rpc_data_length, 1);
  cache_metrics::storage_bytes_read.IncrementBy(rpc_data_length);
  return copied;
}

// Walks both lists side by side, so both must be in ascending block order. For blocks 2, 3 and 5
// with metadata for 2 and 5, block 3 finds no entry, is filled as a hole and, with bookkeeping on,
// marked as padding.
void CachedBlockedObject::HandlePaddingBlocks(const std::vector<int32_t>& blocks,
                                              const BlockMetadataList& block_metadata) {
  const bool bookkeeping = config_->is_padding_block_bookkeeping_enabled();
  int entry = 0;
  for (const int32_t block : blocks) {
    while (entry < block_metadata.size() && block_metadata.Get(entry).block_number() < block) ++entry;
    BufferView& block_data = data_[block];
    if (entry < block_metadata.size() && block_metadata.Get(entry).block_number() == block) {
      HandlePaddingEntry(block_metadata.Get(entry), &block_data);
      ++entry;
      continue;
    }
    // The response carries nothing for this block: it is a hole.
    block_data.FillRange(Range(0, block_size_));
    if (bookkeeping) MarkPadding(block, true);
  }
}

// ---------------------------------------------------------------------------
// Writes

bool CachedBlockedObject::IsReadyForWriteback() {
  if (config_->direct_io_requested()) return true;
  // Without direct I/O the object is ready once its last byte is dirty: for 1048576 bytes that is
  // byte 1048575. Gaps before it are not looked at.
  return dirty_blocks_.last_marked_byte() + 1 == object_size_;
}

// Makes sure the blocks of a write have buffers and returns those whose stored content must be
// read first. Example with 4096-byte blocks: 7000 bytes at 3000 over a stored length of 6000 give
// end 10000, first 0, data_last 1 and end_block 2. Block 0 is read because its first 3000 bytes
// must survive, block 1 is overwritten up to its stored end and just filled, and block 2 starts
// out filled.
std::vector<int32_t> CachedBlockedObject::PrepareForWrite(int64_t offset, int64_t length, int64_t object_length,
                                                          bool deallocate_blocks, std::vector<int32_t>* created) {
  std::vector<int32_t> to_read;
  const int64_t bs = block_size_;
  const int64_t end = offset + length;
  const int32_t first = static_cast<int32_t>(offset / bs);
  const int32_t end_block = static_cast<int32_t>((end - 1) / bs);
  const int32_t data_last = static_cast<int32_t>(((object_length < end ? object_length : end) - 1) / bs);
  // Each new block is recorded so that the caller can drop it again if the read fails.
  auto create = [&](int32_t block) REQUIRES(mutex_) {
    AllocateBlockBuffer(block);
    created->push_back(block);
  };
  // For a length of 0, data_last is -1 / bs = 0, which would wrongly suggest stored data in block
  // 0.
  if (object_length > 0) {
    for (int32_t block = first; block <= data_last; ++block) {
      if (data_.find(block) != data_.end()) continue;
      const int64_t begin = int64_t{block} * bs;
      const int64_t actual = LengthOfBlockBelow(block, object_length);
      CHECK(actual > 0) << "actual_size_of_block > 0";
      // Partial means that stored bytes before or after the written range would be lost. Bytes
      // past the stored end do not count: in the example the write reaches 9999 and block 1 ends
      // at 5999, so nothing has to be read.
      const bool partial = begin < offset || end - 1 < std::min(begin + bs - 1, begin + actual - 1);
      // A block that a deallocation covers whole keeps no buffer.
      if (!partial && deallocate_blocks) continue;
      CHECK(allocated_blocks_.IsBlockMarked(block)) << block;
      create(block);
      if (!partial) {
        // The stored block is shorter than a block.
        if (actual < bs) data_[block].FillRange(Range(0, bs));
      } else if (is_ec_file_) {
        data_[block].FillRange(Range(0, bs));
      } else {
        to_read.push_back(block);
      }
    }
  }
  // Blocks at or past the stored end hold nothing to read.
  for (int32_t block = std::max(first, data_last); block <= end_block; ++block) {
    // Skips blocks the first loop already prepared. The loop starts at data_last and not one later
    // because with a stored length of 0 data_last is 0 and block 0 has not been created yet.
    if (data_.find(block) != data_.end()) continue;
    create(block);
    data_[block].FillRange(Range(0, bs));
  }
  return to_read;
}

// Needs a prepared buffer unless blocks are being deallocated. In that case source is not used, an
// existing buffer is filled over the range, and a block without a buffer gets no dirty mark.
void CachedBlockedObject::WriteBlock(int32_t block_no, int64_t offset_in_block, int64_t length, const char* source,
                                     LayoutWrite how) {
  const bool deallocate_blocks = how.deallocate_blocks;
  const bool is_volatile = how.is_volatile;
  TraceSpan span("CachedBlockedObject::WriteBlock::begin", "CachedBlockedObject::WriteBlock::end");
  const auto it = data_.find(block_no);
  BufferView* buffer = it != data_.end() && it->second.has_buffer() ? &it->second : nullptr;
  CHECK(buffer != nullptr || deallocate_blocks) << block_no;
  // The block no longer counts as padding once it is written to.
  padding_blocks_.UnmarkSingleBlock(block_no);
  const Range in_block(offset_in_block, length);
  if (!deallocate_blocks) {
    buffer->CopyIn(in_block, source);
  } else if (buffer != nullptr) {
    buffer->FillRange(in_block);
  }
  // Marks use offsets within the object: byte 100 of block 2 with 4096-byte blocks is 8292.
  // Volatile writes change the buffer but leave no mark.
  if (!is_volatile && buffer != nullptr) MarkDirty(Range(int64_t{block_no} * block_size_ + offset_in_block, length));
}

void CachedBlockedObject::WriteUnmutexed(MutexLock* lock, int64_t offset, int64_t length, const char* buffer,
                                         LayoutWrite how) {
  const bool deallocate_blocks = how.deallocate_blocks;
  const bool is_volatile = how.is_volatile;
  TraceSpan span("CachedBlockedObject::Write::begin", "CachedBlockedObject::Write::end");
  // Raised before the wait. RefreshDirtyFlag then runs on the early return, after a failed
  // preparation and after a completed write.
  if (!is_volatile) is_dirty_.store(true);
  WaitForAsyncWrite(lock);
  span.Annotate("CachedBlockedObject::WaitForAsyncWrite done", "");
  const Range range(offset, length);
  if (length <= 0) {
    RefreshDirtyFlag();
    return;
  }
  CHECK(range.End() <= object_size_) << range;
  CHECK(range.empty() || allocated_blocks_.AreAllBlocksMarked(range)) << range;
  // Paired with CommitWrite on both the failure and the success path, so keep that pairing when
  // adding another exit.
  const int64_t object_length = file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  std::vector<int32_t> created;
  try {
    const std::vector<int32_t> to_read = PrepareForWrite(offset, length, object_length, deallocate_blocks, &created);
    if (!to_read.empty()) {
      cache_metrics::storage_read_modify_write.Increment();
      // Holds because PrepareForWrite fills partly covered blocks of such files instead of listing
      // them for reading.
      CHECK(!is_ec_file_) << "Read before write for EC files";
      ReadBlocksFromOSD(to_read);
    }
  } catch (...) {
    // Nothing of the write was applied: blocks made for it must not pass
    // for stored content, and the size stays.
    for (const int32_t block : created) data_.erase(block);
    // WriteBlock has not run yet, so this write has left no dirty marks to undo. Blocks that were
    // cached before it stay.
    RefreshDirtyFlag();
    file_size_holder_->CommitWrite(object_no_, Range(0, -1));
    throw;
  }
  // 7000 bytes at 3000 with 4096-byte blocks become pieces of 1096, 4096 and 1808 bytes, taken
  // from buffer at 0, 1096 and 5192.
  ForEachBlockPiece(offset, length, [&](int32_t block, int64_t in_block, int64_t piece, int64_t done)
                                        REQUIRES(mutex_) {
    WriteBlock(block, in_block, piece, deallocate_blocks ? nullptr : buffer + done, how);
  });
  RefreshDirtyFlag();
  file_size_holder_->CommitWrite(object_no_, range);
}

// Neither fills a new buffer nor marks anything dirty, which sets it apart from WriteBlock. The
// stored length is ignored.
BufferView CachedBlockedObject::GetBlockForRawWrite(int32_t block_no, int64_t /*object_length*/) {
  const auto it = data_.find(block_no);
  if (it == data_.end() || !it->second.has_buffer()) AllocateBlockBuffer(block_no);
  return data_[block_no];
}

void CachedBlockedObject::PrepareVolatileBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  prefetched_unused_.store(false);
  CHECK(allocated_blocks_.IsBlockMarked(block_no)) << block_no;
  // Replaces a buffer the block may already have. No dirty mark is set.
  AllocateBlockBuffer(block_no);
  data_[block_no].FillRange(Range(0, block_size_));
}

// The returned pointer refers to memory held by the view in data_, so replacing or erasing that
// entry can end its lifetime. The caller writes through it after the lock is released.
char* CachedBlockedObject::PrepareParityBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  is_dirty_.store(true);
  CHECK(allocated_blocks_.IsBlockMarked(block_no)) << block_no;
  CHECK(block_no >= 0 && block_no < object_size_ / block_size_) << block_no;
  // Not zeroed: the erasure coder writes every byte.
  BufferView& block = data_[block_no];
  // Takes the buffer straight from the pool, so the range check that AllocateBlockBuffer would
  // make is repeated above.
  block = GetBufferPool()->AllocateView(block_size_);
  // The whole block is marked before the coder has written it, so it must be filled before it is
  // written back.
  MarkDirty(Range(int64_t{block_no} * block_size_, block_size_));
  padding_blocks_.UnmarkSingleBlock(block_no);
  return block.get();
}

void CachedBlockedObject::TruncateUnmutexed(int64_t old_length, int64_t new_length) {
  const int64_t bs = block_size_;
  dirty_blocks_.ClearMarkerBetween(static_cast<int32_t>(old_length), static_cast<int32_t>(new_length));
  if (new_length > old_length) {
    // Grown: what lay past the old end reads as zero.
    for (int64_t block = old_length / bs; block < new_length / bs; ++block) {
      const auto it = data_.find(static_cast<int32_t>(block));
      if (it == data_.end() || !it->second.has_buffer()) continue;
      const int64_t from = block == old_length / bs ? old_length % bs : 0;
      it->second.FillRange(Range(from, bs - from));
    }
  } else {
    // Rounds up to the first block wholly past the new end. Shrinking from 20000 to 5000 with
    // 4096-byte blocks gives 9095 / 4096 = 2, so blocks 2 to 4 are erased and block 1 stays.
    const int64_t first_gone = (new_length + bs - 1) / bs;
    for (int64_t block = first_gone; block <= (old_length - 1) / bs; ++block) data_.erase(static_cast<int32_t>(block));
    // The block holding the new end keeps its buffer, so its cut-off tail is cleared: for 5000
    // that is 3192 bytes from 904 in block 1. Otherwise the old bytes could reappear if the object
    // grows again.
    if (new_length % bs != 0) {
      const auto it = data_.find(static_cast<int32_t>(first_gone - 1));
      if (it != data_.end() && it->second.has_buffer()) {
        it->second.FillRange(Range(new_length % bs, bs - new_length % bs));
      }
    }
  }
}

}  // namespace velmora
