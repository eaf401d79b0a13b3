#pragma once

// A cached object held as one buffer for the whole object, with a bitmap of
// its present blocks.  Used for sequential access and prefetch: the first
// miss reads the whole object with one request, and a response that covers
// the whole allocation becomes the object's memory without a copy.  Bytes
// below `initialized_offset_` are defined (content, written data or zeros);
// the rest is zero-filled lazily, when something first hands it out.
//
// Thread safety: as CachedObject; `data_`, `present_blocks_` and
// `initialized_offset_` are guarded by the object's mutex.

#include <cstdint>
#include <vector>

#include "cache/cached_object.h"

namespace velmora {
namespace testing_support {
class CachedObjectTestPeer;
}  // namespace testing_support

class CachedFullObject : public CachedObject, private ReadToCacheTarget {
 public:
  // `pagecache_store_cb` may be empty unless page-cache injection is on.
  CachedFullObject(const Parameters& parameters, PagecacheStoreCallback pagecache_store_cb);
  ~CachedFullObject() override;

  // Always charges the whole object.
  int64_t AllocateMemoryForRange(int64_t offset, int64_t length) override;
  bool IsBlockCached() const override { return false; }
  bool IsCachedAsBlocks() const override { return false; }
  // With the tunable "enable-experimental-pagecache-injection" on, queues a
  // task on the "pagecache" pool that pushes the range into the page cache
  // unless the application reads the object meanwhile.
  void TriggerPagecacheInjection(int64_t offset, int64_t length) override;
  // Makes the block dirty and present for the erasure coder, which computes
  // parity into the returned bytes (the block's memory, block size long).
  char* PrepareParityBlock(int32_t block_no) override;
  void PrepareParityBlocks(int32_t first, int32_t count, char** blocks) override;
  void PrepareVolatileBlock(int32_t block_no) override;
  // Every block dirty up to the object's end and no write-back running.
  bool IsReadyForWriteback() override REQUIRES(mutex_);
  // WriteFromCacheSource: the dirty blocks from `block_no` on, one view of
  // the object's buffer (none for an encrypted file, whose blocks go one by
  // one).  With the object's mutex held.
  BufferView GetBlockRunForWrite(int32_t block_no, int64_t max_blocks, int64_t* blocks) override;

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

  // ReadToCacheTarget: where a response's block goes; nothing for a dirty
  // block, whose written data wins.
  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override;
  bool TakesBlockInPlace(int32_t block_no) override;
  void MaybeInitializeDataToZero(int64_t offset, int64_t length) REQUIRES(mutex_);
  // Takes a buffer for the charged memory when the object has none yet.
  void EnsureData() REQUIRES(mutex_);
  bool HasBlockInMemory(int32_t block_no) const REQUIRES(mutex_);
  void HandlePaddingBlocks(const BlockMetadataList& block_metadata) REQUIRES(mutex_);
  void RunPagecacheInjection(int64_t offset, int64_t length);
  // Gives an object without memory its buffer before a write of
  // [offset, offset + length), reading the object first when the write
  // covers stored data only in part (`object_length`: bytes stored).
  void PrepareForWrite(int64_t offset, int64_t length, int64_t object_length) REQUIRES(mutex_);
  // A buffer for the charged memory, whole blocks.
  BufferView AllocateObjectBuffer();

  // A reader's memory for a storage read of the whole object, set by
  // ReadUnmutexed for the length of the read: a response that becomes the
  // object's memory is copied into it block by block as each block passes
  // its check (the check and the copy in one pass), instead of being
  // handed to the result afterwards.  Object bytes [offset, end) go to
  // `memory`; `end` is cut where ReadUnmutexed will cut the result (the
  // valid length), so that nothing past what the read returns is written.
  struct ReadCopyTarget {
    char* memory = nullptr;
    int64_t offset = 0;
    int64_t length = 0;
    // ReadUnmutexed's valid length before the read.
    int64_t valid_before = 0;
    // The object bytes [offset, filled_end) the last absorbed response
    // placed in `memory` (offset: none).
    int64_t filled_end = 0;
  };

  BufferView data_ GUARDED_BY(mutex_);
  ReadCopyTarget* read_copy_target_ GUARDED_BY(mutex_) = nullptr;
  BlockMarker present_blocks_ GUARDED_BY(mutex_);
  int64_t initialized_offset_ GUARDED_BY(mutex_) = 0;
  const PagecacheStoreCallback pagecache_store_cb_;
};

}  // namespace velmora
