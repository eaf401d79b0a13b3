#pragma once

// Where the blocks of a storage read go and where the blocks of a storage
// write come from.  The cached objects expose their memory block by block
// through these interfaces; DirectReadTarget and DirectWriteSource are the
// cache-bypassing forms over the application's memory (direct I/O, quorum
// reads).  Block numbers count the blocks of one object from its start;
// offsets are bytes inside the object.
//
// Thread safety: a target or source serves one request on one thread at a
// time.

#include <cstdint>

#include "net/buffer_view.h"

namespace velmora {

// The tunable "enable-unaligned-direct-io": direct writes of files that keep
// no block lengths may carry partial blocks.
bool UnalignedDirectIoEnabled();

class ReadToCacheTarget {
 public:
  virtual ~ReadToCacheTarget();
  // The memory that receives block `block_no` of a read response, and in
  // `offset_in_block` where in the block that memory begins.  A view without
  // a buffer: the target does not want the block.
  virtual BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) = 0;
  // For a response that already is the target's memory: whether the target
  // takes block `block_no`, which lies whole in it at offset 0, as
  // GetBlockDataForRead would say (with its side effects) but without a
  // view.  By default through GetBlockDataForRead.
  virtual bool TakesBlockInPlace(int32_t block_no);
};

class WriteFromCacheSource {
 public:
  virtual ~WriteFromCacheSource();
  // The bytes to write for block `block_no`; a view without data means
  // nothing to write for it.
  virtual BufferView GetBlockDataForWrite(int32_t block_no) = 0;
  // The bytes to write for the longest run of blocks from `block_no` on (at
  // most `max_blocks`) whose data lie one after the other in one buffer,
  // each a whole block of the source's memory: one view of them, their
  // count in `*blocks`.  None (0 blocks) when the source cannot tell: the
  // writer then takes block `block_no` through GetBlockDataForWrite.  Only
  // asked for writes that start at a block's first byte.
  virtual BufferView GetBlockRunForWrite(int32_t block_no, int64_t max_blocks, int64_t* blocks) {
    (void)block_no;
    (void)max_blocks;
    *blocks = 0;
    return {};
  }
  // Where in the first block the write's data begins.
  virtual int64_t GetOffsetInFirstBlock() = 0;
  // Whether the source may go out as a write of partial blocks.
  virtual bool IsUnalignedWrite() = 0;
};

// The destination of a read that bypasses the cache: `destination` (not
// owned, its size is the requested length) receives the object's bytes from
// object offset `offset` on.
class DirectReadTarget : public ReadToCacheTarget {
 public:
  DirectReadTarget(int32_t block_size, int64_t offset, BufferView* destination);

  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override;

 private:
  const int32_t block_size_;
  const int64_t offset_;
  BufferView* const destination_;
};

// The data of a write that bypasses the cache: `length` bytes at `data`
// starting `offset_in_first_block` bytes into block `first_block_no`.  The
// caller's memory is wrapped, not copied, and must stay valid until the
// write completes.  A deallocating write carries no data (`data` is
// ignored).
class DirectWriteSource : public WriteFromCacheSource {
 public:
  DirectWriteSource(int32_t block_size, int32_t first_block_no, int64_t offset_in_first_block,
                    int64_t length, const char* data, bool deallocate);

  BufferView GetBlockDataForWrite(int32_t block_no) override;
  int64_t GetOffsetInFirstBlock() override { return offset_in_first_block_; }
  // The tunable "enable-unaligned-direct-io".
  bool IsUnalignedWrite() override;

 private:
  const int32_t block_size_;
  const int32_t first_block_no_;
  const int64_t offset_in_first_block_;
  const int64_t length_;
  BufferView view_;
};

}  // namespace velmora
