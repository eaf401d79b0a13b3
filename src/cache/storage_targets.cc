/*
 * Maps block numbers of an object to pieces of one contiguous application buffer, for reads and
 * writes that bypass the cache. Both classes intersect the block's byte range with the range of
 * the request and return a view of the overlap, so bytes move directly to or from the caller's
 * memory. A view without a buffer tells the caller that there is nothing for that block.
 */
#include "cache/storage_targets.h"

#include <algorithm>

#include "base/global_constant.h"
#include "net/global_buffer_pool.h"
#include "util/logging.h"

namespace velmora {
namespace {

GlobalConstant<bool> g_enable_unaligned_direct_io(
    "enable-unaligned-direct-io", true,
    "Offloads read-modify-write cycles for unaligned write to data service");

}  // namespace

bool UnalignedDirectIoEnabled() { return g_enable_unaligned_direct_io.Get(); }

ReadToCacheTarget::~ReadToCacheTarget() = default;

bool ReadToCacheTarget::TakesBlockInPlace(int32_t block_no) {
  int64_t offset_in_block = 0;
  return GetBlockDataForRead(block_no, &offset_in_block).has_buffer();
}

WriteFromCacheSource::~WriteFromCacheSource() = default;

DirectReadTarget::DirectReadTarget(int32_t block_size, int64_t offset, BufferView* destination)
    : block_size_(block_size), offset_(offset), destination_(destination) {
  CHECK(block_size > 0) << block_size;
  CHECK(destination != nullptr);
}

BufferView DirectReadTarget::GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) {
  // Widened before multiplying, as the byte offset of a block can exceed 32 bits.
  const int64_t start = static_cast<int64_t>(block_no) * block_size_;
  const int64_t end = start + block_size_;
  const int64_t size = destination_->size();
  if (offset_ >= end || offset_ + size < start) {
    return BufferView();
  }
  // With blocks of 4096, offset 5000 and size 6000, block 1 gives 3192 bytes at destination byte 0
  // with offset_in_block 904, and block 2 gives the other 2808 at byte 3192.
  const int64_t begin_in_destination = std::max<int64_t>(0, start - offset_);
  int64_t length;
  if (offset_ / block_size_ == block_no) {
    // The block where the destination begins.
    *offset_in_block = offset_ - start;
    length = std::min(size, end - offset_);
  } else {
    *offset_in_block = 0;
    length = std::min<int64_t>(block_size_, offset_ + size - start);
  }
  return destination_->CreateView(Range(begin_in_destination, length));
}

DirectWriteSource::DirectWriteSource(int32_t block_size, int32_t first_block_no,
                                     int64_t offset_in_first_block, int64_t length,
                                     const char* data, bool deallocate)
    : block_size_(block_size),
      first_block_no_(first_block_no),
      offset_in_first_block_(offset_in_first_block),
      length_(length) {
  CHECK(offset_in_first_block >= 0) << offset_in_first_block;
  CHECK(block_size > 0 && length >= 0) << block_size << " " << length;
  if (!deallocate) {
    view_ = GetBufferPool()->Wrap(data, length);
  }
}

BufferView DirectWriteSource::GetBlockDataForWrite(int32_t block_no) {
  CHECK(block_no >= first_block_no_) << block_no << " " << first_block_no_;
  // A deallocating write never wrapped any data, so each of its blocks ends here.
  if (!view_.has_buffer()) {
    return BufferView();
  }
  // Counted from the start of the first block, like offset_in_first_block_. With offset 1000 and
  // length 5000, the first block takes data bytes 0 to 3095 and the second takes 3096 to 4999.
  const int64_t block_start = static_cast<int64_t>(block_size_) * (block_no - first_block_no_);
  const int64_t begin = std::max(block_start, offset_in_first_block_);
  const int64_t stop = std::min(block_start + block_size_, offset_in_first_block_ + length_);
  if (stop <= begin) {
    return BufferView();
  }
  return view_.CreateView(Range(begin - offset_in_first_block_, stop - begin));
}

bool DirectWriteSource::IsUnalignedWrite() { return UnalignedDirectIoEnabled(); }

}  // namespace velmora
