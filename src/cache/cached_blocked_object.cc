#include "cache/cached_blocked_object.h"

#include <algorithm>
#include <string>

#include "cache/cache_configuration.h"
#include "cache/object_cache_metrics.h"
#include "cache/read_response_processor.h"
#include "data/STORAGESERVICE.pb.h"
#include "rpc/rpc_control.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

CachedBlockedObject::CachedBlockedObject(const Parameters& parameters)
    : CachedObject(parameters),
      data_(static_cast<size_t>(std::max<int64_t>(1, parameters.object_size / parameters.block_size / 10))) {
  cache_metrics::current_blocked_objects_cached.IncrementBy(1);
}

CachedBlockedObject::~CachedBlockedObject() { cache_metrics::current_blocked_objects_cached.DecrementBy(1); }

int64_t CachedBlockedObject::AllocateMemoryForRange(int64_t offset, int64_t length) {
  return AllocateRange(offset, length);
}

// ---------------------------------------------------------------------------
// Block buffers

void CachedBlockedObject::AllocateBlockBuffer(int32_t block_no) {
  CHECK(block_no >= 0 && block_no < object_size_ / block_size_)
      << block_no << " < " << object_size_ << " / " << block_size_;
  BufferView& buffer = data_[block_no];
  buffer = AllocateDataBuffer(block_size_, block_no);
  CHECK(data_[block_no].get() != nullptr);
}

std::vector<int32_t> CachedBlockedObject::PrepareForRead(int64_t offset, int64_t length) {
  std::vector<int32_t> prepared;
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

BufferView CachedBlockedObject::GetDataOfBlock(int32_t block_no) {
  prefetched_unused_.store(false);
  const auto it = data_.find(block_no);
  const BufferView result = it != data_.end() ? it->second : BufferView();
  CHECK(result.get() != nullptr) << "Block not allocated: " << block_no;
  return result;
}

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

BufferView CachedBlockedObject::GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) {
  // Responses are absorbed with the object's mutex held.
  mutex_.AssertHeld();
  *offset_in_block = 0;
  const auto it = data_.find(block_no);
  CHECK(it != data_.end()) << "Block not allocated: " << block_no;
  CHECK(!dirty_blocks_.IsBlockMarked(block_no)) << "Was about to over-read dirty data: " << block_no;
  return it->second;
}

void CachedBlockedObject::ClearDirty(bool keep_data) {
  dirty_blocks_.ClearAll();
  if (!keep_data) data_.clear();
  RefreshDirtyFlag();
}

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
  length = std::max<int64_t>(0, std::min(length, end - offset));
  CopyCachedRangeToResult(offset, length, result, already_read_blocks);
  prefetched_unused_.store(is_prefetch);
  return length;
}

int64_t CachedBlockedObject::AbsorbReadResponse(const std::vector<int32_t>& blocks, RpcControl* control,
                                                const BlockMetadataList& block_metadata) {
  const BufferView payload = control->data();
  const int64_t rpc_data_length = payload.size();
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

}  // namespace velmora
