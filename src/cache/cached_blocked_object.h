#pragma once

// A cached object held as one buffer per block, made when the block is
// first needed and kept in a map by block number; a block is present exactly
// when it has a buffer.  Used for random and small access: only the blocks
// of the requests are charged and allocated, and a miss reads the span of
// the missing blocks with one request.
//
// Thread safety: as CachedObject; `data_` is guarded by the object's mutex.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "cache/cached_object.h"

namespace velmora {
namespace testing_support {
class CachedObjectTestPeer;
}  // namespace testing_support

class CachedBlockedObject : public CachedObject, private ReadToCacheTarget {
 public:
  explicit CachedBlockedObject(const Parameters& parameters);
  ~CachedBlockedObject() override;

  int64_t AllocateMemoryForRange(int64_t offset, int64_t length) override;
  bool IsBlockCached() const override { return true; }
  bool IsCachedAsBlocks() const override { return true; }
  void TriggerPagecacheInjection(int64_t /*offset*/, int64_t /*length*/) override {}
  char* PrepareParityBlock(int32_t block_no) override;
  void PrepareVolatileBlock(int32_t block_no) override;
  // Opened for direct I/O, or dirty up to the object's end.
  bool IsReadyForWriteback() override REQUIRES(mutex_);

 protected:
  int64_t ReadUnmutexed(int64_t offset, int64_t length, ReadResultView* result, bool is_prefetch,
                        bool* served_from_cache, BlockMarkerView* already_read_blocks) override
      REQUIRES(mutex_);
  void ClearDirty(bool keep_data) override REQUIRES(mutex_);
  void Reset(const std::vector<int32_t>& blocks_to_reset) override REQUIRES(mutex_);
  int64_t AbsorbReadResponse(const std::vector<int32_t>& blocks, RpcControl* control,
                             const BlockMetadataList& block_metadata) override REQUIRES(mutex_);
  BufferView GetBlockData(int32_t block_no) override REQUIRES(mutex_);
  BufferView GetDataOfBlock(int32_t block_no) override REQUIRES(mutex_);
  BufferView GetOrCreateBlockData(int32_t block_no) override REQUIRES(mutex_);
  bool IsBlockPresentUnmutexed(int32_t block_no) override REQUIRES(mutex_);
  void WriteUnmutexed(MutexLock* lock, int64_t offset, int64_t length, const char* buffer,
                      LayoutWrite how) override REQUIRES(mutex_);
  BufferView GetBlockForRawWrite(int32_t block_no, int64_t object_length) override REQUIRES(mutex_);
  void TruncateUnmutexed(int64_t old_length, int64_t new_length) override REQUIRES(mutex_);

 private:
  friend class testing_support::CachedObjectTestPeer;

  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override;
  // Gives every block of the range that has none an empty buffer; returns
  // those blocks, ascending (the blocks a read must fetch).
  std::vector<int32_t> PrepareForRead(int64_t offset, int64_t length) REQUIRES(mutex_);
  void AllocateBlockBuffer(int32_t block_no) REQUIRES(mutex_);
  // Gives the blocks of a write [offset, offset + length) their buffers:
  // blocks past the stored data (`object_length` bytes) and blocks the
  // write covers whole are zeroed where needed, a block a deallocation
  // covers whole gets none.  Returns the partial blocks whose stored
  // content must be read first, ascending; `created` gets every block that
  // got a buffer here.
  std::vector<int32_t> PrepareForWrite(int64_t offset, int64_t length, int64_t object_length,
                                       bool deallocate_blocks, std::vector<int32_t>* created)
      REQUIRES(mutex_);
  // One piece of a write inside block `block_no`; `source` is null with
  // `deallocate_blocks`.
  void WriteBlock(int32_t block_no, int64_t offset_in_block, int64_t length, const char* source,
                  LayoutWrite how) REQUIRES(mutex_);
  // Matches the entries to the requested blocks by block number: a
  // requested block without an entry is zero-filled and marked padding.
  void HandlePaddingBlocks(const std::vector<int32_t>& blocks, const BlockMetadataList& block_metadata)
      REQUIRES(mutex_);

  std::unordered_map<int32_t, BufferView> data_ GUARDED_BY(mutex_);
};

}  // namespace velmora
