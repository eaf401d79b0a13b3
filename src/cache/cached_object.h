#pragma once

// One object of a stripe's storage file held in memory by the stripe's
// object cache (ObjectCacheIO).  An object knows which of its blocks are
// allocated (charged to the memory budget), present (hold the storage
// service's content), dirty (hold data not yet written back), read by the
// application, or padding (holes the storage service reported); it owns the
// memory of its blocks and reads what it lacks from the storage service with
// one request of whole blocks.
//
// Two layouts share this interface: CachedFullObject (one buffer for the
// whole object, zero-filled lazily) and CachedBlockedObject (one buffer per
// block, made when the block is first needed).  The cache creates objects,
// owns them through its map and deletes them once TryRemove or its forced
// drop found them without users; everybody else holds a counted use
// (`refcount_`, released with Decrease).
//
// Thread safety: `mutex_` guards the markers, the memory, the snapshots and
// the write-back state; operations named ...Unmutexed and the layout hooks
// documented as such expect it held.  The atomics (memory charged, dirty and
// pinned flags, access times, prefetch mark, operations in flight) may be
// read without it, so that the cache can scan its objects without locking
// each.  Lock order: the cache's mutex, then `mutex_`, then the file size
// holder's or the allocator's mutex.
//
// Writes make blocks dirty; a write-back sends every dirty block of the
// object in one storage write, synchronously on the caller's thread (under
// `mutex_`) or asynchronously on the pool "async_writes" (the mutex is
// released while the request is in flight; writers wait for its end with
// WaitForAsyncWrite, readers do not).  At most one asynchronous write-back
// of an object runs at a time and it holds a use of the object.
//
// Answers of the storage service are checked, not asserted: a payload longer
// than the range asked for, an encrypted payload that is not whole blocks, a
// deallocated entry of a block-length format whose length is not the block
// size, and the block lists the response processor refuses fail the read with
// PosixErrorException EIO after the blocks prepared for it were reset.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "cache/block_marker.h"
#include "cache/block_metadata_list.h"
#include "cache/prefetch_operation.h"
#include "cache/storage_targets.h"
#include "net/buffer_view.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace google::protobuf {
struct ArenaOptions;
}  // namespace google::protobuf

namespace osd {
class BlockMetadata;
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
}  // namespace osd

namespace velmora {
namespace testing_support {
class CachedObjectTestPeer;
}  // namespace testing_support

class CacheConfiguration;
class Executor;
class FileSizeHolder;
class ObjectCacheIO;
class ReadResponseProcessor;
class ReadResultView;
class RpcControl;
class StripeRequestBracket;
class WriteDataContext;
class WriteDataContextFactory;

// Pushes `range` of object `object_no`, whose bytes start at `data`, into
// the kernel page cache.  The pointer is valid only during the call.
// Runs on the page-cache injection pool with no lock of the cache or the
// object held (the object holds a use); it may block on the kernel, but
// must not call into this stripe's cache.
using PagecacheStoreCallback = std::function<void(int64_t object_no, const char* data, Range range)>;

// The statuses LoadToCache writes; the erasure-coded file code relies on the
// numbers.
// The pool "async_writes" (30 threads, made on first use) on which
// asynchronous write-backs build and send their requests.
Executor* AsyncWritesExecutor();
// Tests: asynchronous write-backs run on `executor` (not owned) while this
// is in scope.  Not nested, and only while no write-back runs.
class ScopedAsyncWritesExecutor {
 public:
  explicit ScopedAsyncWritesExecutor(Executor* executor);
  ~ScopedAsyncWritesExecutor();
  ScopedAsyncWritesExecutor(const ScopedAsyncWritesExecutor&) = delete;
  ScopedAsyncWritesExecutor& operator=(const ScopedAsyncWritesExecutor&) = delete;
};

// Tests: while in scope, `hook` runs in the response handler of every
// successful asynchronous write-back once the write-back has ended and let
// go of the object, before the handler may drop the clean object (the
// object's number).  Not nested, and only while no write-back runs.
class ScopedAfterAsyncWriteHook {
 public:
  explicit ScopedAfterAsyncWriteHook(std::function<void(int64_t object_no)> hook);
  ~ScopedAfterAsyncWriteHook();
  ScopedAfterAsyncWriteHook(const ScopedAfterAsyncWriteHook&) = delete;
  ScopedAfterAsyncWriteHook& operator=(const ScopedAfterAsyncWriteHook&) = delete;

 private:
  std::function<void(int64_t)> hook_;
};

// How many times a write-back is replayed over another client's changes
// before the concurrent modification reaches the caller.
inline constexpr int32_t kMaxConcurrentModificationRounds = 100;

enum LoadToCacheStatus : int32_t {
  kLoadToCacheOtherError = 1,
  kLoadToCacheOk = 2,
  kLoadToCacheUnreadable = 3,
  kLoadToCacheEntityNotFound = 7,
  kLoadToCacheNoSuchFile = 8,
};

class CachedObject : public WriteFromCacheSource {
 public:
  // The parameters every layout takes; the cache passes its own members.
  struct Parameters {
    std::weak_ptr<ObjectCacheIO> object_cache;
    osd::StorageService* storage_service = nullptr;
    // The owner's text, which must outlive the object.
    const std::string* global_file_id = nullptr;
    int64_t object_no = 0;
    int64_t object_size = 0;
    int32_t block_size = 0;
    int64_t segment_position = 0;
    bool is_ec_file = false;
    const CacheConfiguration* config = nullptr;
    FileSizeHolder* file_size_holder = nullptr;
    const ReadResponseProcessor* read_response_processor = nullptr;
    WriteDataContextFactory* write_data_context_factory = nullptr;
    std::optional<int64_t> expected_truncate_epoch;
    // Around every storage request; the cache's, which outlives the object.
    const StripeRequestBracket* request_bracket = nullptr;
  };

  explicit CachedObject(const Parameters& parameters);
  // Fatal while a write-back runs or a use is left.
  ~CachedObject() override;
  CachedObject(const CachedObject&) = delete;
  CachedObject& operator=(const CachedObject&) = delete;

  // WriteFromCacheSource: the block's data when it is dirty, else empty.
  BufferView GetBlockDataForWrite(int32_t block_no) override;
  int64_t GetOffsetInFirstBlock() override { return 0; }
  bool IsUnalignedWrite() override { return false; }

  // Set and clear the pin; each returns the previous value.
  bool Pin() { return pinned_.exchange(true); }
  bool Unpin() { return pinned_.exchange(false); }
  bool is_pinned() const { return pinned_.load(); }

  // Reads [offset, offset + length) of the object into `result` (null only
  // for a prefetch), fetching what is missing from the storage service, and
  // returns the bytes delivered: fewer past the object's valid length (the
  // part below the stripe's local file size), never an error for that.
  // With `already_read_blocks` (relative to the read's start), pieces it
  // marks completely are skipped and the others are marked.
  int64_t Read(int64_t offset, int64_t length, ReadResultView* result, bool is_prefetch,
               BlockMarkerView* already_read_blocks);
  // Moves the dirty data of the range into `result` (at range-relative
  // offsets), marks what it moved in `read_blocks` and forgets that it was
  // dirty.  A range without dirty blocks changes nothing.
  void ReadDirtyAndDiscard(int64_t offset, int64_t length, ReadResultView* result,
                           BlockMarkerView* read_blocks);
  // One aligned block for the erasure coder: its data (read when missing),
  // the bytes the read delivered and whether the block is padding.
  BufferView ReadRaw(Range to_read, int64_t* read_bytes, bool* is_padding_block);
  // Brings a range into the cache for the erasure-coded file code; never
  // throws: the outcome is `status` (LoadToCacheStatus).
  static void LoadToCache(CachedObject* object, int64_t offset, int64_t length,
                          bool for_read_modify_write, int32_t* status);

  // Charges memory for a range (the full layout: the whole object) and
  // returns the bytes newly charged.
  virtual int64_t AllocateMemoryForRange(int64_t offset, int64_t length) = 0;
  // Charges `bytes` from the start of the object when nothing is charged yet
  // and returns the block-aligned charge; with `already_reserved` the caller
  // reserved them with the allocator (given back when memory exists).
  int64_t AllocateMemory(int64_t bytes, bool already_reserved);
  // Gives back everything charged for the object; returns those bytes.
  int64_t ReleaseMemory();

  // Writes.  Each takes `mutex_`, waits for a running asynchronous
  // write-back, reads the partial blocks whose stored content matters first
  // (never for an erasure-coded object) and brackets itself with the file
  // size holder's PrepareWriteAndMaybeLockEofObject and CommitWrite; a
  // write that fails raises, applies nothing and does not move the size.
  //
  // `length` bytes of `buffer` at `offset` become dirty; with
  // `deallocate_blocks` the range is zeroed instead (`buffer` unused).
  void Write(int64_t offset, int64_t length, const char* buffer, bool deallocate_blocks);
  // Clean, present data (reconstructed by the erasure coder); the padding
  // marker becomes a copy of `padding`.
  void WriteVolatile(int64_t offset, int64_t length, const char* buffer, const BlockMarker& padding);
  // Erasure-coded objects only: one whole block from `data` in stored form
  // (an encrypted file's ciphertext, kept as it is), of which `length`
  // bytes become dirty (none when `is_volatile`).
  void WriteRaw(int32_t block_no, const char* data, int64_t length, bool is_volatile, bool is_padding_block);
  // Makes the block a zero-filled, present, clean block (a target for
  // reconstructed data).
  virtual void PrepareVolatileBlock(int32_t block_no) = 0;
  // Makes the block dirty and returns its memory (block size bytes) for the
  // erasure coder to compute parity into.
  virtual char* PrepareParityBlock(int32_t block_no) = 0;
  // PrepareParityBlock of `count` blocks from `first` into `blocks`; the
  // full layout takes its lock once.
  virtual void PrepareParityBlocks(int32_t first, int32_t count, char** blocks);
  // The object's data below the file size shrinks or grows from
  // `old_length` to `new_length`; `is_new_last_object`: the object now
  // holds the end of the file.  No write-back may run.
  void Truncate(int64_t old_length, int64_t new_length, bool is_new_last_object);
  // Punches a hole of `length` bytes at `offset` into the stored object
  // (replicated and striped files): writes back, zeroes the range in the
  // cache, deallocates its whole blocks with one request and writes the
  // zeroed partial blocks back.  Nothing past the stored data.
  void Deallocate(int64_t offset, int64_t length);

  // Write-back.  Returns whether something was written; raises on failure
  // (the object stays dirty).  A concurrent modification by another client
  // replays the object's unaligned writes over the stored content and
  // retries, when the file handles concurrent appends, up to
  // kMaxConcurrentModificationRounds times.
  // `sync`: the storage service writes through before it answers;
  // `direct`: the write bypasses the service's own cache; `notify_close`:
  // the last write of a flush, which tells the service the file closes.
  struct WriteBackOptions {
    bool sync = false;
    bool direct = false;
    bool notify_close = false;
  };
  bool WriteBackUnmutexed(MutexLock* lock, WriteBackOptions options) REQUIRES(mutex_);
  bool WriteBack(WriteBackOptions options) EXCLUDES(mutex_);
  // Erasure-coded objects: the write-back with commit ids; `lock_owner_id`
  // (the erasure-coding lease's owner, may be empty) goes into the request.
  bool WriteBackEc(int64_t ec_object_commit_id, bool repair_overwrite, int64_t expected_object_commit_id,
                   const std::string& lock_owner_id) EXCLUDES(mutex_);
  // Moves the object's commit id from `expected` to `new_commit_id`;
  // nothing when they are equal; raises when the service refuses.
  void UpdateEcObjectCommit(const std::string& lock_owner_id, int64_t expected_object_commit_id,
                            int64_t new_object_commit_id) EXCLUDES(mutex_);
  // Starts an asynchronous write-back when the file's switch is on and the
  // object is ready (IsReadyForWriteback), after waiting for a running one.
  bool MaybeStartAsyncWriteback(MutexLock* lock) REQUIRES(mutex_);
  // Starts an asynchronous write-back of a dirty object when the switch is
  // on, the mutex is free and none runs; never waits.
  bool TryStartAsyncWriteback() EXCLUDES(mutex_);
  // Whether an asynchronous write-back should start after a write.
  virtual bool IsReadyForWriteback() REQUIRES(mutex_) = 0;
  void WaitForAsyncWrite(MutexLock* lock) REQUIRES(mutex_);
  void WaitForAsyncWriteLocked() EXCLUDES(mutex_);
  Mutex* mutex() RETURN_CAPABILITY(mutex_) { return &mutex_; }

  virtual bool IsBlockCached() const = 0;
  virtual bool IsCachedAsBlocks() const = 0;
  // Pushes object data into the page cache on the "pagecache" pool; the
  // blocked layout does nothing.
  virtual void TriggerPagecacheInjection(int64_t offset, int64_t length) = 0;
  bool IsBlockPresent(int32_t block_no);

  // The removal test of the cache (which holds its mutex): true when the
  // object has no other user and is clean (its use count is then 0 and the
  // cache deletes it).  Otherwise false, or MutexNotAcquiredException when
  // not waiting and the mutex is busy; either way the use count is what it
  // was on entry.  `wait`: other users do not refuse the removal at once;
  // `holding_reference`: the caller's own use is handed over.
  struct RemoveOptions {
    bool wait = false;
    bool holding_reference = false;
  };
  bool TryRemove(RemoveOptions options);

  // Erasure-coding snapshots of blocks.  Snapshot memory is charged to the
  // process budget only (waiting for room).
  void CreateSnapshotOfBlock(int32_t block_no);
  // The same for a block that is present, clean and not snapshotted yet;
  // false (nothing done) for any other.  A partial overwrite snapshots the
  // blocks it loaded, and a block row past the file's end lacks blocks.
  bool SnapshotBlockIfClean(int32_t block_no);
  void DropSnapshotsLocked();
  void DropSnapshotsOfBlocks(const std::vector<int32_t>& blocks);

  // Locked forms (each takes `mutex_` for the call).
  BufferView GetBlockLocked(int32_t block_no);
  BufferView GetSnapshotOrBlockLocked(int32_t block_no);
  // For the erasure coder, under one lock: the views of `count` blocks from
  // `first` into `views`, an empty view for a block that is not present,
  // each the block's snapshot first with `prefer_snapshot`.
  void GetPresentBlocksLocked(int32_t first, int32_t count, bool prefer_snapshot, BufferView* views);
  void ResetLocked(const std::vector<int32_t>& blocks);
  void ClearDirtyLocked(bool keep_data);
  bool UpdateDirtyFlag();
  // UpdateDirtyFlag when the object's mutex is free, else the flag as it
  // stands, without waiting: a read holds the mutex across its storage call,
  // and a caller under the cache's mutex that waited for it would hold up
  // every other object of the stripe until storage answered.  A flag left
  // standing can only be dirty where the marks are gone (MarkDirty raises
  // it), which write-back's own check of the object corrects.
  bool UpdateDirtyFlagUnlessBusy();
  bool IsFullyRead();
  // Whether nobody but the cache and a running asynchronous write-back uses
  // the object.  Never waits: a busy mutex has a user (a read waiting for
  // storage holds it), so the answer is false, as it would be once the user
  // let go of the mutex and still held its use.
  bool IsOnlyReferencedByWriteBack();
  void CommitWriteUpToBlock(int32_t block_no);

  // Lock-free state.
  bool is_dirty() const { return is_dirty_.load(); }
  int64_t allocated_memory() const { return allocated_memory_.load(); }
  bool has_allocated_memory() const { return allocated_memory_.load() > 0; }
  int64_t last_access_ns() const { return last_access_ns_.load(); }
  int64_t ExchangeLastAccessNs(int64_t now_ns) { return last_access_ns_.exchange(now_ns); }
  int64_t last_writeback_ms() const { return last_writeback_ms_.load(); }
  bool prefetched_unused() const { return prefetched_unused_.load(); }
  std::string global_file_id() const { return global_file_id_; }
  int64_t object_no() const { return object_no_; }
  // Unique in the process: tells this object from a later one of the same
  // number (a pointer may be reused once an object is deleted).
  uint64_t incarnation() const { return incarnation_; }
  int32_t operations_in_flight() const { return operations_in_flight_.load(); }
  // The uses of the object (the cache's own included).
  ReferenceCount* refcount() { return &refcount_; }
  bool IsReferenced() { return refcount_.GetReferences() > 0; }
  bool IsReferencedByOthers() { return refcount_.GetReferences() > 1; }
  void SetExpectedTruncateEpoch(int64_t epoch);
  // Keeps a prefetch handle until the object dies (the prefetch queue).
  void AttachPrefetchOperation(PrefetchOperation::Range range);
  // Whether prefetches read the object and none of them exists any more
  // (the read stream moved on): the object may leave the cache at once.
  bool HasOnlyExpiredPrefetchOperations();
  // The length of block `block_no` below `end`, -1 when nothing of it is.
  int64_t LengthOfBlockBelow(int32_t block_no, int64_t end) const;

  // The arena of one storage request: a small first block, as most carry
  // a few block entries.
  static void SetStorageArenaOptions(google::protobuf::ArenaOptions* options);
 protected:
  // Layout hooks, called with `mutex_` held.
  virtual int64_t ReadUnmutexed(int64_t offset, int64_t length, ReadResultView* result,
                                bool is_prefetch, bool* served_from_cache,
                                BlockMarkerView* already_read_blocks) REQUIRES(mutex_) = 0;
  virtual void ClearDirty(bool keep_data) REQUIRES(mutex_) = 0;
  virtual void Reset(const std::vector<int32_t>& blocks_to_reset) REQUIRES(mutex_) = 0;
  // Absorbs a read response for `blocks` (none: the whole object); the
  // bytes taken, or -1 on a CRC mismatch.
  virtual int64_t AbsorbReadResponse(const std::vector<int32_t>& blocks, RpcControl* control,
                                     const BlockMetadataList& block_metadata) REQUIRES(mutex_) = 0;
  // The block's memory; it must exist.
  virtual BufferView GetBlockData(int32_t block_no) REQUIRES(mutex_) = 0;
  // As GetBlockData, after making its bytes defined; clears the prefetch mark.
  virtual BufferView GetDataOfBlock(int32_t block_no) REQUIRES(mutex_) = 0;
  virtual BufferView GetOrCreateBlockData(int32_t block_no) REQUIRES(mutex_) = 0;
  virtual bool IsBlockPresentUnmutexed(int32_t block_no) REQUIRES(mutex_) = 0;
  // What a layout write does: `deallocate_blocks` zeroes the range instead
  // of copying (the buffer is null); `is_volatile` stores clean data that
  // marks nothing dirty.
  struct LayoutWrite {
    bool deallocate_blocks = false;
    bool is_volatile = false;
  };
  // The layout's write (see Write); `lock` may be null only when no
  // asynchronous write-back can be running.
  virtual void WriteUnmutexed(MutexLock* lock, int64_t offset, int64_t length, const char* buffer,
                              LayoutWrite how) REQUIRES(mutex_) = 0;
  // The memory of a block that WriteRaw fills whole.
  virtual BufferView GetBlockForRawWrite(int32_t block_no, int64_t object_length) REQUIRES(mutex_) = 0;
  virtual void TruncateUnmutexed(int64_t old_length, int64_t new_length) REQUIRES(mutex_) = 0;

  // Calls visit(block, offset in block, piece length, offset in the range)
  // for the pieces of [offset, offset + length) cut at block ends.
  template <typename Visit>
  void ForEachBlockPiece(int64_t offset, int64_t length, Visit&& visit) const REQUIRES(mutex_) {
    for (int64_t done = 0; done < length;) {
      const int64_t position = offset + done;
      const int64_t in_block = position % block_size_;
      const int64_t piece = std::min<int64_t>(block_size_ - in_block, length - done);
      visit(static_cast<int32_t>(position / block_size_), in_block, piece, done);
      done += piece;
    }
  }
  // Charges every block of [offset, offset + length) that is not charged
  // yet; returns the bytes newly charged.
  int64_t AllocateRange(int64_t offset, int64_t length);
  // The bytes of file data in a payload of `payload_size` bytes: for a format
  // that stores block lengths the last entry's length ends it.
  int64_t PayloadFileBytes(int64_t payload_size, const BlockMetadataList& block_metadata) const;
  // The padding handling of one response entry for its block's memory:
  // the padding mark (when bookkeeping is on) and, for an encrypted file,
  // zeros for padding and deallocated blocks and for the tail past a
  // `block_length` below the block size (an entry without one is a whole
  // block).  A deallocated entry whose length is not the block size fails
  // the read.
  void HandlePaddingEntry(const osd::BlockMetadata& entry, BufferView* block_data) REQUIRES(mutex_);
  void MarkPadding(int32_t block_no, bool padding) REQUIRES(mutex_);
  // Hands the cached bytes of the range to the result, piece by piece along
  // block boundaries.
  void CopyCachedRangeToResult(int64_t offset, int64_t length, ReadResultView* result,
                               BlockMarkerView* already_read_blocks) REQUIRES(mutex_);
  // Reads `blocks` (none: the whole object) with up to three attempts, the
  // later ones asking the service to verify its CRCs.  Resets the blocks
  // before any failure leaves.  Returns the bytes the service returned.
  int64_t ReadBlocksFromOSD(const std::vector<int32_t>& blocks) REQUIRES(mutex_);
  // One read request; the bytes absorbed, or -1 on a CRC mismatch.
  int64_t ReadDataToCache(int64_t offset, int64_t length, const std::vector<int32_t>& blocks,
                          bool verify_crc) REQUIRES(mutex_);
  // A pooled buffer of `size` bytes for `block_no` onwards, encrypting and
  // decrypting for an encrypted file.
  BufferView AllocateDataBuffer(int64_t size, int32_t first_block_in_object);
  // The object's valid length: its bytes below the stripe's local file size.
  int64_t ValidLength() const;
  // Fails the read with EIO: the storage service's answer broke `check`.
  [[noreturn]] void ThrowBadAnswer(const std::string& check, const std::string& details) const;
  void DropSnapshots() REQUIRES(mutex_);
  void SnapshotBlockUnmutexed(int32_t block_no) REQUIRES(mutex_);
  void RefreshDirtyFlag() REQUIRES(mutex_) { is_dirty_.store(dirty_blocks_.IsAnyBlockMarked()); }
  // Marks the range dirty; the first dirty block of a clean object counts
  // it in "/client/cache/current_dirty_objects".
  void MarkDirty(const Range& range) REQUIRES(mutex_);
  // After dirty marks were cleared: a dirty object that became clean leaves
  // the gauge and its dirty flag is cleared.
  void NoteDirtyMarksCleared(bool was_dirty) REQUIRES(mutex_);
  // What one write-back asks of the storage service.
  struct WriteBackRequest {
    bool sync = false;
    bool direct = false;
    // The last write request of a flush: tells the service the file closes.
    bool notify_close = false;
    // Erasure-coded files only (0: none).
    int64_t expected_object_commit_id = 0;
    int64_t ec_object_commit_id = 0;
    bool repair_overwrite = false;
    // May be null.
    const char* lock_owner_id = nullptr;
  };
  // The write-back itself (caller holds `mutex_`).
  void WriteDirtyBlocksToOSD(const WriteBackRequest& how) REQUIRES(mutex_);
  // Replays the unaligned writes over the storage service's current content.
  void HandleConcurrentModification() REQUIRES(mutex_);
  void StartAsyncWriteDirtyBlocksToOSD() REQUIRES(mutex_);
  void AsyncWriteDirtyBlocksToOSD() EXCLUDES(mutex_);
  struct AsyncWriteState;
  void AsyncWriteDirtyBlocksResponseHandler(std::unique_ptr<AsyncWriteState> state) EXCLUDES(mutex_);
  // Ends an asynchronous write-back and gives up its use; the caller then
  // releases the mutex and touches nothing of the object any more.
  void FinishAsyncWrite() REQUIRES(mutex_);
  // The storage service's size answer after a write.
  void AbsorbWriteResponse(const osd::StorageServiceResponse& response);
  // Fills the request's write-back fields (see WriteDirtyBlocksToOSD).
  void FillWriteRequest(const WriteBackRequest& how, WriteDataContext* payload, osd::StorageServiceRequest* request)
      REQUIRES(mutex_);
  ObjectCacheIO* owner() const { return object_cache_raw_; }

  const int64_t object_no_;
  const int64_t object_size_;
  const int32_t block_size_;
  const int64_t segment_position_;
  const bool is_ec_file_;
  const std::weak_ptr<ObjectCacheIO> object_cache_;
  ObjectCacheIO* const object_cache_raw_;
  const CacheConfiguration* const config_;
  FileSizeHolder* const file_size_holder_;
  osd::StorageService* const storage_service_;
  const std::string& global_file_id_;
  Mutex mutex_;
  std::atomic<int64_t> allocated_memory_{0};
  std::atomic<bool> prefetched_unused_{false};
  int64_t prefetch_time_ns_ GUARDED_BY(mutex_) = 0;
  // Length of the page-cache injection a prefetching read asked for; the read
  // starts it once it no longer counts as running on the object, or the
  // injection would see its own trigger as a concurrent read and skip.
  int64_t pending_injection_length_ GUARDED_BY(mutex_) = 0;
  BlockMarker dirty_blocks_ GUARDED_BY(mutex_);
  BlockMarker allocated_blocks_ GUARDED_BY(mutex_);
  BlockMarker read_blocks_ GUARDED_BY(mutex_);
  std::atomic<int64_t> allocated_block_count_{0};
  BlockMarker padding_blocks_ GUARDED_BY(mutex_);
  std::unordered_map<int32_t, BufferView> snapshotted_blocks_ GUARDED_BY(mutex_);
  std::vector<Range> unaligned_writes_ GUARDED_BY(mutex_);
  const uint64_t incarnation_;
  ReferenceCount refcount_;
  ConditionVariable write_done_;
  bool write_to_osd_in_progress_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> is_dirty_{false};
  std::atomic<bool> pinned_{false};
  std::atomic<int64_t> last_writeback_ms_;
  std::atomic<int64_t> last_access_ns_;
  const StripeRequestBracket* const request_bracket_;
  std::atomic<int32_t> operations_in_flight_{0};
  const ReadResponseProcessor* const read_response_processor_;
  WriteDataContextFactory* const write_data_context_factory_;
  std::optional<int64_t> expected_truncate_epoch_ GUARDED_BY(mutex_);
  std::vector<PrefetchOperation::Range> prefetch_operations_ GUARDED_BY(mutex_);

 private:
  friend class testing_support::CachedObjectTestPeer;
};

}  // namespace velmora
