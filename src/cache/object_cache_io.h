#pragma once

// The object cache of one stripe's storage file.  It keeps the cached
// objects of that file in a map keyed by object number, decides for each new
// object whether it is held whole (CachedFullObject) or in blocks
// (CachedBlockedObject), holds the stripe's local file size, and makes the
// encrypting buffer operations of the file's buffers.
//
// Ownership: always owned by shared pointers (objects keep a weak pointer to
// their cache); the owner drops every object before the last pointer goes
// (DropAllObjects, which leaves only pinned ones), and destroying a cache
// that still holds objects ends the process.  The
// cache holds one use of each of its objects; every lookup adds one for the
// caller, who releases it with `refcount()->Decrease()`.
//
// Thread safety: every public operation may run on any thread.  The cache
// holds three locks of its own; the other state has classes that own their
// locks.  Lock order, outermost first (the annotations on the members state
// the part the checker holds):
//   1. `block_locking_mutex_` (shared by reads, writes and truncates;
//      exclusively by the one-way switch to block locking);
//   2. a block range of `block_mutex_` (while block locking is on);
//   3. the start of a bypassing or cached operation on an object, or the
//      bypass barrier (BypassSwitch; its mutex is held only inside its calls
//      and it may evict an object, taking 4 and 5, while holding none);
//   4. `io_mutex_` (shared by each I/O; exclusively by whole-stripe
//      operations, ExclusiveStripeScope);
//   5. `cache_mutex_`;
//   6. an object's mutex;
//   7. innermost, each taken alone: the file size holder's, the
//      allocator's, the dirty-object limit's (DirtyObjectLimit), the
//      prefetch queue's (PrefetchQueue) and the eviction timer's
//      (EvictionTimer).
// Memory is charged to an object after `cache_mutex_` is released.  The
// callbacks the upper layers install say below which of these are held when
// they run.
//
// Eviction writes dirty victims back; a victim whose write-back fails is
// logged, counted in "/client/cache/eviction_failed" and skipped, so that
// one object that cannot be written back never fails or stalls an unrelated
// read or write of the stripe.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "cache/block_mutex.h"
#include "cache/bypass_switch.h"
#include "cache/cached_object.h"
#include "cache/crypto_buffer_operations.h"
#include "cache/dirty_object_limit.h"
#include "cache/eviction_timer.h"
#include "cache/file_size_holder.h"
#include "cache/health_status.h"
#include "cache/object_cache_options.h"
#include "cache/prefetch_operation.h"
#include "cache/prefetch_queue.h"
#include "cache/stripe_request_bracket.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace osd {
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
class TruncateEcOptions;
}  // namespace osd

namespace velmora {

class BlockCrypto;
class CacheConfiguration;
class ObjectCommitIdStore;
class Executor;
class FileSizeSink;
class ObjectCacheAllocator;
class ReadResponseProcessor;
class RpcControl;
struct ReadRoute;
class StripeCall;
class TraceSpan;
class WriteDataContextFactory;

using obj_t = int64_t;

class ObjectCacheIO : public EncryptedBufferOperationFactory,
                      public std::enable_shared_from_this<ObjectCacheIO> {
 public:
  // Told the stripe's new local size record whenever a write ends beyond
  // the previous size.  Runs on the writer's thread with
  // `block_locking_mutex_` shared (and, while block locking is on, the
  // written blocks), the object's cached or bypassing operation started and,
  // for a cached write, `io_mutex_` shared; never with `cache_mutex_` or an
  // object's mutex.  It must not start a whole-stripe operation of this
  // cache (truncate, sync, flush), which would wait for this writer.
  using UpdateSegmentSizeCallback = std::function<void(const FileSizeRecord&)>;
  // Told the number of every object an eviction or a block rewrite removed.
  // Runs after `cache_mutex_` is released when an eviction (one object, to
  // make room for a prefetch, or the periodic clean-up) or a bypass dropped
  // the object; with `cache_mutex_` held (and `io_mutex_` shared or
  // exclusively) when the dirty-object limit wrote back and dropped the
  // oldest dirty object before a write, or a truncate's rewrite of its last
  // block dropped it.  It may take locks of its own and call into other
  // stripes, but never into this cache.
  using EvictNotificationCallback = std::function<void(obj_t)>;

  // `global_file_id`, `config`, `size_sink`, the processor, the factory and
  // `crypto` belong to the base file and outlive the cache.  `crypto` is
  // set exactly when the configuration says the file is encrypted; the
  // three request and size callbacks must be set.  The request callbacks
  // bracket every storage request (StripeRequestBracket says when they run
  // and under which locks).
  ObjectCacheIO(osd::StorageService* storage_service, const std::string& global_file_id,
                int64_t object_size, int32_t block_size, int64_t segment_start_offset,
                int32_t stripe_no, bool is_ec_file, CacheConfiguration* config,
                FileSizeSink* size_sink, const ReadResponseProcessor* read_response_processor,
                WriteDataContextFactory* write_data_context_factory, BlockCrypto* crypto,
                UpdateSegmentSizeCallback update_segment_size,
                std::function<bool()> prepare_request_cb,
                std::function<void(bool)> finish_request_cb,
                EvictNotificationCallback evict_notification_cb,
                PagecacheStoreCallback pagecache_store_cb);
  // Fatal when objects are left (each is logged first).
  ~ObjectCacheIO() override;
  ObjectCacheIO(const ObjectCacheIO&) = delete;
  ObjectCacheIO& operator=(const ObjectCacheIO&) = delete;

  // EncryptedBufferOperationFactory: operations for a buffer whose first
  // block (at `start_offset` in its memory) is `block_in_object` of
  // `object_no`.  Throws PosixErrorException EFBIG when a block of the rest
  // of the object has no 32-bit XTS block number.
  std::unique_ptr<BufferOperations> CreateEncryptDecryptBufferOperations(
      int64_t object_no, int32_t block_in_object, int64_t start_offset) override;
  std::unique_ptr<BufferOperations> CreateDecryptRpcBufferOperations(
      int64_t object_no, int32_t block_in_object, int64_t start_offset) override;

  virtual CacheConfiguration* config() const { return config_; }

  // The object, created when it is not cached, with one use added for the
  // caller.  The caller holds `cache_mutex_`.  The layout of a new object:
  // blocks when forced (tunable or configuration), full when the
  // configuration forces it, blocks for `direct_io` or `prefer_blocks`,
  // else as the access pattern and the I/O policy suggest.  An existing
  // object keeps its layout (a mismatch is counted).  A value in
  // `expected_truncate_epoch` is stored in the object.
  virtual CachedObject* GetOrCreateUnmutexed(obj_t object_no, ObjectLayoutWish layout,
                                             const std::optional<int64_t>& expected_truncate_epoch,
                                             AccessPattern pattern) REQUIRES(cache_mutex_);
  // The object of a replicated or striped file with memory charged for
  // [offset, offset + length), after making room for it.
  CachedObject* GetOrCreateObject(obj_t object_no, int64_t offset, int64_t length,
                                  GetObjectOptions options,
                                  const std::optional<int64_t>& expected_truncate_epoch,
                                  AccessPattern pattern) EXCLUDES(cache_mutex_);
  // The object of an erasure-coded file with memory charged for its first
  // `allocate_length` bytes (reserved by the caller when `no_eviction`).
  CachedObject* GetOrCreateEcObject(obj_t object_no, int64_t allocate_length,
                                    GetEcObjectOptions options,
                                    const std::optional<int64_t>& expected_truncate_epoch,
                                    AccessPattern pattern) EXCLUDES(cache_mutex_);

  // Drops the object when it is clean, unpinned (unless `ignore_pin`) and
  // unused; advances `it` whenever it returns.  With `holding_reference`
  // the caller's use is handed over (kept by the caller when not dropped).
  bool DropIfClean(std::unordered_map<obj_t, CachedObject*>::iterator* it, DropOptions options)
      REQUIRES(cache_mutex_);
  // DropIfClean without waiting, after try-locking `cache_mutex_`, of the
  // cached object `object_no` if it is still `incarnation`: a caller that
  // let go of its object may find another one of that number cached by now,
  // which is not its to drop.  False when busy, not cached or another one.
  bool DropIfCleanByNumber(obj_t object_no, uint64_t incarnation, bool holding_reference)
      EXCLUDES(cache_mutex_);
  // Drops the object whatever it holds; it must have no user besides the
  // cache.  Returns whether it was clean.
  bool DropForce(std::unordered_map<obj_t, CachedObject*>::iterator* it) REQUIRES(cache_mutex_);
  // Drops every object, discarding unwritten data (logged).  Takes
  // `io_mutex_` exclusively first, so it waits for the reads, writes and
  // prefetch tasks in progress, whose objects it would otherwise delete
  // under them.
  void DropAllObjectsDiscardingData() EXCLUDES(io_mutex_, cache_mutex_);
  // The file is closed: drops what is clean; dirty and pinned objects stay
  // and are logged.
  void DropObjectsOnClose() EXCLUDES(cache_mutex_);

  // The same without a clean-only restriction, for the direct-I/O bypass
  // and the erasure-coding release: the object must have no user besides
  // the caller, whose use is released.  False when it is not cached.
  bool DropForceByNumber(obj_t object_no) EXCLUDES(cache_mutex_);
  // Close: waits for the direct operations in flight, drops what is clean
  // (DropObjectsOnClose), discards what is still dirty
  // (DiscardUnwrittenDataOnClose) and cancels the eviction timer.  Only
  // pinned objects stay.
  void DropAllObjects() EXCLUDES(cache_mutex_);
  // Drops every object that is not pinned, dirty or not; each dirty one is
  // logged and counted in "/client/cache/dropped_data_due_to_close_error".
  // Returns how many were dirty.  Takes `io_mutex_` exclusively, so no read,
  // write or prefetch uses an object meanwhile.
  int32_t DiscardUnwrittenDataOnClose() EXCLUDES(io_mutex_, cache_mutex_);
  // Gives back an object of an erasure-coded file with the caller's use:
  // kReleaseEcObjectDiscard, or a dirty object, drops it with its data;
  // otherwise it is unpinned, and with kReleaseEcObjectDropIfClean dropped
  // when clean.  Then evicts to the budget without waiting.
  static constexpr int32_t kReleaseEcObjectKeep = 0;
  static constexpr int32_t kReleaseEcObjectDropIfClean = 1;
  static constexpr int32_t kReleaseEcObjectDiscard = 2;
  void ReleaseEcObject(obj_t object_no, CachedObject* object, int32_t mode) EXCLUDES(cache_mutex_);

  // Eviction.  An object is kept while somebody besides the cache uses it,
  // while it is pinned, and while it was used within "cache-cleanup-interval-s"
  // ("evict-prefetched-data-timeout-s" for prefetched data nobody read),
  // unless the prefetches that read it are all gone.  A victim that cannot
  // be dropped (dirty: its write-back is not built yet, or failed) is
  // counted in "/client/cache/eviction_failed" and passed over for the rest
  // of that eviction.
  //
  // The victim of one eviction: the oldest clean object, else (unless
  // `clean_only`) the oldest dirty one; an object whose prefetches are all
  // gone at once; -1 for none.  Objects in `skipped` are not considered.
  obj_t ChooseObjectToEvict(bool clean_only, const std::vector<obj_t>* skipped) REQUIRES(cache_mutex_);
  // The first object in map order that is clean and not kept; -1 for none.
  obj_t FirstEvictableObject(int64_t now_ns, const std::vector<obj_t>* skipped) REQUIRES(cache_mutex_);
  // Evicts one object; false when none could be.  Not waiting, a busy mutex
  // raises MutexNotAcquiredException.
  bool EvictOneObject(bool wait) EXCLUDES(cache_mutex_);
  // Evicts until the cache is within its share of the budget, or nothing
  // more can leave.
  void EvictToBudget(bool wait) EXCLUDES(cache_mutex_);
  // Before creating `count` objects: evicts until they fit the share.
  // While nothing can be evicted it retries every 100 microseconds as long
  // as some object is in use (its user may release it); when none is, the
  // objects are created over budget instead of waiting forever.
  void EvictForObjectAllocation(int32_t count, bool wait) EXCLUDES(cache_mutex_);
  // Before a prefetch creates an object: evicts idle clean objects until one
  // more fits; false when it cannot make room.
  bool EvictForPrefetch() EXCLUDES(cache_mutex_);
  // Writes back and drops the object (the direct-I/O bypass); a failed
  // write-back raises to the caller.  Not for erasure-coded files.  The
  // write-back (and the wait for one in flight) runs without `cache_mutex_`.
  // Takes `io_mutex_` shared (the bypass holds none of the stripe's locks).
  void EvictObject(obj_t object_no) EXCLUDES(io_mutex_, cache_mutex_);

  // Applied before an object is created for a write: once the stripe holds
  // as many dirty objects as DirtyObjectLimit allows, or its oldest dirty
  // object waited longer than "cache-max-writeback-delay-ms", that object is
  // written back on the caller's thread (back-pressure on writers; its
  // failure raises to this caller).  An object in use is passed over (its
  // write-back is started in the background when its mutex is free).  The
  // write-back itself runs with `cache_mutex_` released, so the cache may
  // have changed when this returns.
  void WriteBackOldestDirtyObject() REQUIRES(cache_mutex_);
  // Removes entries of objects that are gone or clean; an object whose
  // mutex is busy keeps its entry until a later look.
  void PruneDirtyObjects() REQUIRES(cache_mutex_);
  // After a write: a dirty object enters the dirty-object set at its last
  // access time.
  void RecordIfDirty(CachedObject* object) EXCLUDES(cache_mutex_);
  int64_t max_dirty_objects();
  int64_t dirty_object_count() EXCLUDES(cache_mutex_);

  // Punches a hole into object `object_no` (Deallocate of the object) with
  // the stripe's I/O held exclusively, after writing back every cached
  // object; `done` (may be empty) is told `length`.
  void DeallocateInCache(obj_t object_no, int64_t offset, int64_t length, const std::function<void(int64_t)>& done)
      EXCLUDES(cache_mutex_);

  // Frees [offset, offset + length) of object `object_no` on the storage
  // service (DeallocateInCache, then the object leaves the cache when
  // clean); `on_deallocated` (may be empty) is told the length.  When the
  // service refuses because another client changed the file
  // (CONCURRENT_MODIFICATION) or the range lies behind its end of file
  // (INVALID_ARGUMENTS "Deallocate behind EoF"), the local size is replaced
  // by the service's and the deallocation is tried once more; a second
  // failure raises.  Not for erasure-coded files.
  void Deallocate(obj_t object_no, int64_t offset, int64_t length,
                  const std::function<void(int64_t)>& on_deallocated) EXCLUDES(cache_mutex_);

  // Truncation.  The storage file, the cached objects and the local size
  // record are brought to the new size together.  Truncate epochs order the
  // truncates of a file: a truncate whose epoch is not above the local one
  // was applied already or was overtaken and is skipped (counted, logged).
  //
  // Lock order: `Truncate` and `TruncateEc` take `block_locking_mutex_`
  // shared and, while block locking is on, the block that will hold the new
  // end of file in `block_mutex_`, the same way reads and writes take them,
  // then raise the bypass barrier (as sync does), all before `io_mutex_`
  // exclusively and `cache_mutex_`; the storage call runs under them
  // (reads, writes and prefetches of the stripe wait).  The rewrite of the
  // new last block below takes none of these again.
  //
  // The cached objects follow `new_size`; then the holder commits size and
  // epoch.  The caller holds `io_mutex_` exclusively and `cache_mutex_`, and
  // no asynchronous write-back runs.
  void TruncateInCache(int64_t new_size, int64_t truncate_epoch) REQUIRES(io_mutex_, cache_mutex_);
  // The same, taking the two mutexes (the erasure-coded segments).
  void TruncateInCacheLocked(int64_t new_size, int64_t truncate_epoch) EXCLUDES(io_mutex_, cache_mutex_);
  // A truncate of the stripe of a replicated or striped file.  The cache
  // follows the size and epoch the storage service answers; an answer that
  // does not show the truncate (IsValidTruncateResponse) throws
  // VelmoraException and changes nothing locally.  For a format that keeps
  // block lengths and a size above 0, the new last block is rewritten
  // (TruncateWithPersistentBlockLength).
  void Truncate(int64_t new_size, int64_t truncate_epoch) EXCLUDES(io_mutex_, cache_mutex_);
  // A truncate of one stripe of an erasure-coded file: no epoch check; the
  // cache is truncated before the call.  With `repair_overwrite` the answer
  // must carry exactly the requested size and epoch.  `ec_state` (used for
  // the rewrite of the last block only) is the file's erasure-coding state;
  // `lock_owner_id` may be empty.
  void TruncateEc(int64_t new_size, int64_t truncate_epoch, int64_t ec_commit_id, bool repair_overwrite,
                  ObjectCommitIdStore* ec_state, const std::string& lock_owner_id) EXCLUDES(io_mutex_, cache_mutex_);
  // Whether the answer carries a size update that shows the truncate: a
  // newer epoch, or the same epoch and at least the size.
  static bool IsValidTruncateResponse(const osd::StorageServiceResponse& response, int64_t truncate_epoch,
                                      int64_t truncate_to_size);

  // The write of the new last block that carries the truncate to
  // `truncate_to_size` (piggy-backed truncate): one whole block of
  // `block_size()` bytes (`buffer`, already encrypted for an encrypted
  // file) whose first `block_length` bytes are file data, with the block
  // version read before (a file that is not erasure-coded, version >= 0)
  // so that the service refuses it with BLOCK_VERSION_MISMATCH when another
  // client changed the block since.  Returns the answer's size update;
  // an answer that does not show the truncate throws VelmoraException.
  // Takes no lock of the cache.  `ec_options` and `lock_owner_id` may be
  // null.
  virtual pbrpc::OSDWriteResponse WriteTruncateDirectlyToDataService(
      obj_t object_no, int32_t block_in_object, int32_t block_length, const BufferView& buffer,
      int64_t truncate_to_size, int64_t truncate_epoch, int64_t expected_block_version,
      const osd::TruncateEcOptions* ec_options, const char* lock_owner_id);
  // The same for a whole encrypted block of an erasure-coded file, then
  // the cache and the holder follow.  Called without cache locks.
  void WriteTruncateEncryptedEc(obj_t object_no, int32_t block_in_object, const BufferView& buffer,
                                int64_t truncate_to_size, int64_t truncate_epoch, int64_t expected_block_version,
                                const osd::TruncateEcOptions* ec_options, const char* lock_owner_id)
      EXCLUDES(io_mutex_, cache_mutex_);

  // The periodic clean-up "ObjectCacheIO::PerformPeriodicEviction" on the
  // default timer, every "cache-cleanup-interval-s" seconds (none when that
  // is 0 or the file does direct I/O), started by the first object of an
  // empty cache.  A run drops idle clean objects, evicts to the budget and
  // reschedules itself; a run that finds the cache empty lets the timer go.
  void StartEvictionTimer();
  void PerformPeriodicEviction() EXCLUDES(io_mutex_, cache_mutex_);
  void PeriodicEvictionPass() EXCLUDES(cache_mutex_);
  // The pass's walk: drops idle clean objects, collecting their numbers; a
  // busy object raises MutexNotAcquiredException.
  void PeriodicEvictionWalk(std::vector<obj_t>* dropped) REQUIRES(cache_mutex_);
  void CancelEvictionTimer() { eviction_timer_.Cancel(); }
  bool has_eviction_timer() { return eviction_timer_.armed(); }

  // The data operations.  Every range lies inside one object.
  //
  // Reads `range` of the object into `view` (at view offset 0) and returns
  // the bytes read: through the cache, or straight from the storage service
  // when direct I/O is in force (`direct_requested` under the file's
  // policy) or the pattern is Random and no cached operation holds the
  // object.  With `done` a direct read may complete asynchronously: the
  // call then returns the size and `done` hears the outcome (-5 on
  // failure); otherwise `done` is told the bytes before the call returns.
  // `expected_object_commit_id` 0 is none; `already_read_blocks` may be
  // null.
  int64_t Read(obj_t object_no, Range range, ReadResultView* view, bool direct_requested,
               int64_t expected_object_commit_id, const std::function<void(int64_t)>& done, AccessPattern pattern,
               BlockMarkerView* already_read_blocks);
  // Writes `range` of the object from `data` (with `deallocate` the range
  // is released instead, `data` unused; nothing behind the end of the file
  // is).  Sync and direct follow the file's policy; direct and Random
  // writes go straight to the storage service when the decision above
  // allows, others into the cached object, written back at once when sync
  // or when the object's dirty data waited too long, else asynchronously.
  // `done`, when set, is told the bytes written (a direct write with `done`
  // completes asynchronously, -5 on failure).
  void Write(obj_t object_no, Range range, const char* data, bool sync_requested, bool direct_requested,
             const std::function<void(int64_t)>& done, bool deallocate,
             const std::optional<int64_t>& expected_truncate_epoch, AccessPattern pattern);
  // Data of the storage service obtained by other means (a quorum read)
  // becomes clean data of the object; `marker` tells its padding blocks.
  // With `inject`, a large range is pushed into the page cache.
  void WriteVolatile(obj_t object_no, Range range, const char* data, bool inject, const BlockMarker& marker);

  // The direct-I/O bypass: per object, either cached operations or
  // bypassing ones run, never both; the first bypass of an object whose data
  // may be cached writes it back and drops it (EvictObject).  BypassSwitch
  // states each call's contract; the barrier is raised before `io_mutex_`.
  bool MaybeStartBypassOperationAndMaybeWait(obj_t object_no) EXCLUDES(cache_mutex_) {
    return bypass_switch_.MaybeStartBypassOperationAndMaybeWait(object_no);
  }
  void EndBypassOperation(obj_t object_no) { bypass_switch_.EndBypassOperation(object_no); }
  void StartCachedOperation(obj_t object_no) { bypass_switch_.StartCachedOperation(object_no); }
  void EndCachedOperation(obj_t object_no) { bypass_switch_.EndCachedOperation(object_no); }
  void StopBypassOperations() { bypass_switch_.StopBypassOperations(); }
  void ResumeBypassOperations() { bypass_switch_.ResumeBypassOperations(); }
  void RemoveIdleBypassSwitchers() { bypass_switch_.RemoveIdleBypassSwitchers(); }
  int32_t bypass_switcher_count() { return bypass_switch_.switcher_count(); }
  // Switches block locking on for the rest of the cache's life (the first
  // unaligned direct write), after every read and write that holds
  // `block_locking_mutex_` and every asynchronous direct operation ended.
  void SwitchBlockLockingOn() EXCLUDES(block_locking_mutex_);
  bool block_locking() const { return block_locking_.load(); }
  // Whether a write goes straight to the storage service: never for an
  // erasure-coded file; formats that keep block lengths, or
  // "enable-unaligned-direct-io" off, only aligned and before block
  // locking; then Random or direct writes, and deallocations that are
  // direct, aligned and end the object's data on a block boundary.
  virtual bool UseDirectWrite(const WriteShape& write);
  bool GetEffectiveDirectIo(bool requested) const;
  bool GetEffectiveSyncWrites(bool requested) const;

  // A read of [offset, offset + size) of the object straight from the
  // storage service into `view` (at view offset 0).  With `done` it is
  // asynchronous: it returns `size` once the request is sent and `done` is
  // told the bytes, or -5 on any failure, exactly once.  Without `done` it
  // waits and returns the bytes (zeros fill the view past them); a failure
  // raises.  With `already_read_blocks` (relative to `offset`), pieces it
  // marks completely are left alone and the others are marked.  With
  // `block_version` (one block only) the block's stored version is put
  // there.  A checksum mismatch is retried twice with the service verifying
  // its checksums, then raises (or reports -5).
  int64_t ReadDirectlyFromDataService(obj_t object_no, int64_t offset, int64_t size, ReadResultView* view,
                                      int64_t expected_object_commit_id, int64_t* block_version,
                                      const std::function<void(int64_t)>& done, BlockMarkerView* already_read_blocks,
                                      int32_t attempt);
  // A write of `size` bytes at `offset` of the object straight to the
  // storage service (with `deallocate`: the range is released, `data`
  // unused, up to the object's data end).  With `done` it is asynchronous
  // and `done` is told `size`, or -5 on failure, exactly once; the data
  // must stay valid until then.  Without it a failure raises.
  virtual void WriteDirectlyToDataService(obj_t object_no, int64_t offset, int64_t size, const char* data,
                                          bool sync, const std::function<void(int64_t)>& done, bool deallocate);
  // Asynchronous direct operations whose completion has not run yet.
  int32_t direct_ops_in_flight() { return direct_ops_in_flight_->GetReferences(); }

  // The size of the stripe's storage file beyond the local record.
  //
  // Copies of the local record; the size must have been initialised.
  FileSizeRecord GetCurrentLocalFileSize();
  FileSizeRecord GetCurrentLocalRealFileSize();
  // The logical size of GetCurrentLocalFileSize, without copying the record.
  int64_t GetCurrentLocalLogicalSize();
  // A size pushed down by the segment: adopted when newer, then handed to
  // the sink.
  void UpdateFileSizeFromWriteResponse(const pbrpc::OSDWriteResponse& update);
  // Initialises an uninitialised size with 0 (epoch 0); an initialised size
  // keeps its value.
  void ResetLocalFileSize();
  // The storage service's size answer (getFileSize), the local record
  // unchanged; empty when the answer carries none.  Not for erasure-coded
  // files.  A failed call raises.
  pbrpc::OSDWriteResponse GetCurrentFileSizeFromStorage();
  // Refreshes the local record from storage and returns it.  At first use of
  // the stripe holding the start of the file over three replicas, a quorum
  // read brings the size and the first bytes in one exchange; when it fails
  // the plain getFileSize is used.  The sink is not told.
  FileSizeRecord GetFileSizeFromStorage(int64_t known_size);
  // Refreshes the local size; unless `keep_old_eof_object`, drops the old
  // last object when the size moved (counted in
  // "/client/cache/update_filesize_with_dirty_eof" when it could not be).
  void UpdateCurrentFileSizeFromStorage(bool keep_old_eof_object = false);
  // Freezes the stripe's storage file with every I/O of the stripe held off
  // for the call; the answer's size is adopted and handed to the sink.
  void FreezeFile(int64_t expected_ec_commit_id);
  // The bytes a read of [offset, offset + length) of `object_no` that
  // produced `bytes_read` may report under the local size (formats that
  // keep block lengths only; others report `bytes_read`).
  int64_t ClampReadToLocalFileSize(obj_t object_no, int64_t offset, int64_t length, int64_t bytes_read);
  // Moves the dirty bytes of the range of a cached object into `result`
  // (forgetting that they were dirty) and returns the bytes of the range
  // below the local size.
  int64_t ReadDirtyAndDiscard(obj_t object_no, int64_t offset, int64_t length, ReadResultView* result,
                              BlockMarkerView* read_blocks) EXCLUDES(cache_mutex_);
  // Drops the object when it is cached and clean and nobody uses it.
  // `read_whole`: the reads took the object whole, which the prefetches
  // asked for before are told (PrefetchAskedAt).
  bool DropObjectIfClean(obj_t object_no, bool read_whole = false) EXCLUDES(cache_mutex_);

  // Prefetching whole objects into the cache.
  //
  // Reads object `object_no` whole into the cache on the caller's thread;
  // returns the bytes read.  Failures raise.
  int64_t Prefetch(obj_t object_no) EXCLUDES(cache_mutex_);
  // A point in the count of objects that reads took whole and dropped.
  using PrefetchStamp = uint64_t;
  PrefetchStamp PrefetchStampNow() const { return read_whole_drops_.load(std::memory_order_acquire); }
  // Prefetch for a prefetch asked for at `asked_at`, typically on the
  // reader's thread while the prefetch itself runs later on the pool: none,
  // and nothing read, when the object is not cached because a read took it
  // whole and dropped it since.  That read fetched it already; a second
  // fetch would only bring back an object the reader is done with.
  std::optional<int64_t> PrefetchAskedAt(obj_t object_no, PrefetchStamp asked_at) EXCLUDES(cache_mutex_);
  // Cuts `range` (relative to the stripe) into objects and queues one record
  // per object; tasks on the prefetch pool read them in queue order while
  // the cache's share of the memory budget has room.  A range that cannot be
  // cut fails its handle and queues nothing further.
  void QueuePrefetch(PrefetchOperation::Range range);
  // Queues one record and starts a queue task for it.  The record is
  // stamped now, on the asking thread: a read that takes its object whole
  // before a task gets to the record leaves the task nothing to fetch, and
  // the record's piece ends "evicted", unread.
  void StartAsyncPrefetch(PrefetchOperation::Range record) {
    prefetch_queue_.Push(std::move(record), PrefetchStampNow());
  }
  // After an object left the cache: starts one more queue task when records
  // wait, another object fits the share and fewer tasks are pending than
  // records.
  void AnalyseAndMaybeStartHandlePrefetchQueue();
  // The queue's state for status pages and tests: records waiting, whether
  // a task took the first one and is getting its object, and how many tasks
  // wait for that task instead of passing the record.
  int64_t prefetch_queue_length() { return prefetch_queue_.length(); }
  bool prefetch_queue_front_taken() { return prefetch_queue_.front_taken(); }
  int32_t prefetch_tasks_waiting_for_front() { return prefetch_queue_.tasks_waiting_for_front(); }

  // Whole-stripe operations; each holds the stripe's I/O off for its run.
  //
  // Writes back every dirty object and tells the data service once that the
  // file is being closed: on the last object's write request, or standalone
  // when that sent nothing and the file was written through this cache.
  // A write-back refused because the file is frozen ends the walk and
  // raises that error, with the dirty data kept (the caller moves it to the
  // file's next version).  Any other failure drops every object of the stripe and raises; when
  // dirty data was dropped so, the error is kept and the stripe's next Sync
  // or Flush fails once with it (after doing its own work), so that data
  // lost on the way is never reported as written.
  void Flush() EXCLUDES(cache_mutex_);
  // Writes back every dirty object and asks the data service to make the
  // stripe durable.  A file opened for direct I/O on which this client wrote
  // nothing is instead dropped from the cache and its size reloaded (another
  // host may have written it).  Raises on failure.
  void Sync() EXCLUDES(cache_mutex_);
  // Erasure-coded stripes, before a rebuild: resets the storage file on the
  // data service under the lease of `lock_owner_id`, then drops every object
  // whatever it holds and makes the local size 0 in `truncate_epoch`.  A
  // refusal raises before anything is dropped.
  void ResetStripeForRebuild(const std::string& lock_owner_id, int64_t truncate_epoch) EXCLUDES(cache_mutex_);
  // What a write through the cache notes (Write does so itself): the file
  // needs a close notification again.  For callers that write cached
  // objects directly.
  void MarkWrittenThroughCache() {
    written_.store(true);
    synced_.store(false);
  }

  int32_t GetNumberOfCachedObjects() EXCLUDES(cache_mutex_);
  // object size × cached objects.
  int64_t GetCachedBytes() EXCLUDES(cache_mutex_);
  bool IsCachedUnmutexed(obj_t object_no) REQUIRES(cache_mutex_) { return cache_.count(object_no) > 0; }

  // Queries.
  const std::string& global_file_id() const { return global_file_id_; }
  int64_t object_size() const { return object_size_; }
  int32_t block_size() const { return block_size_; }
  int32_t stripe_no() const { return stripe_no_; }
  bool is_ec_file() const { return is_ec_file_; }
  FileSizeHolder* file_size_holder() { return &file_size_holder_; }
  int64_t current_cache_size_allocated_bytes() const { return current_cache_size_allocated_bytes_.load(); }
  int32_t number_of_objects() const { return number_of_objects_.load(); }
  // Whether `object_no` is in the dirty-object set.
  bool IsInDirtyObjects(obj_t object_no) EXCLUDES(cache_mutex_);
  Mutex* cache_mutex() RETURN_CAPABILITY(cache_mutex_) { return &cache_mutex_; }

 private:
  // The prologue of the whole-stripe operations (object_cache_exclusive_scope.h).
  class ExclusiveStripeScope;
  // Lets go of `cache_mutex_`, which the caller holds, for its scope and
  // takes it again when the scope ends, also by an exception: a write-back
  // under the stripe's mutex would hold up every read and write of the
  // stripe until storage answered.  Whoever waits in that scope holds a use
  // of the object instead and gives it back before the scope ends: a drop
  // that waits for an object's users does so holding the mutex.
  class SCOPED_CAPABILITY CacheMutexReleased {
   public:
    explicit CacheMutexReleased(ObjectCacheIO* cache) RELEASE(cache->cache_mutex_) : mutex_(&cache->cache_mutex_) {
      mutex_->unlock();
    }
    // Ending the scope takes the mutex again (the checker names this a release
    // of the scope).
    ~CacheMutexReleased() RELEASE() { mutex_->lock(); }
    CacheMutexReleased(const CacheMutexReleased&) = delete;
    CacheMutexReleased& operator=(const CacheMutexReleased&) = delete;

   private:
    Mutex* const mutex_;
  };
  // The blocks of the stripe file that a range of an object covers.
  struct BlockRange {
    int64_t first;
    int64_t last;
  };
  BlockRange BlockRangeOf(obj_t object_no, int64_t offset, int64_t size) const;
  // What a read passes to its direct and cached parts.
  struct ObjectRead;
  // The read straight from the storage service (asynchronous with `done`),
  // and its bytes as the read reports them.
  int64_t ReadDirectly(const ObjectRead& read);
  int64_t FinishDirectRead(const ObjectRead& read, int64_t bytes);
  // The read through the cached object on `route`, and the drop of an
  // object that served its one read.  The caller holds
  // `block_locking_mutex_` shared.
  int64_t ReadThroughCache(const ObjectRead& read, const ReadRoute& route, bool direct_requested,
                           bool small_first_io, AccessPattern pattern);
  // The cached part of Write, under `io_mutex_` shared.
  // How the cached part of a write goes (object_cache_read_write.cc).
  struct CachedWrite;
  void WriteThroughCache(obj_t object_no, Range range, const char* data, const CachedWrite& how,
                         const std::optional<int64_t>& expected_truncate_epoch, AccessPattern pattern);
  // "cache-cleanup-dirty-data-timeout-s".
  static int32_t DirtyDataTimeoutS();
  // What an asynchronous direct read or write keeps while in flight.
  struct DirectReadState;
  struct DirectWriteState;
  // The answer of a direct read: steps after the response arrived.  The
  // bytes, or -1 for a checksum mismatch that is worth another attempt;
  // raises on a persistent mismatch and on a malformed answer.
  int64_t AbsorbDirectReadResponse(RpcControl* control, const osd::StorageServiceResponse& response,
                                   ReadResultView* view, obj_t object_no, int64_t offset, int64_t size,
                                   BlockMarkerView* already_read_blocks, int32_t attempt);
  int64_t DirectReadFinished(RpcControl* control, const osd::StorageServiceResponse& response,
                             ReadResultView* view, obj_t object_no, int64_t expected_object_commit_id,
                             int64_t offset, int64_t size, const std::function<void(int64_t)>& done,
                             BlockMarkerView* already_read_blocks, int32_t attempt);
  void DirectAsyncReadFinished(std::unique_ptr<DirectReadState> state);
  void DirectAsyncWriteFinished(std::unique_ptr<DirectWriteState> state);
  // The size answer of a direct write, and its metrics.
  void AbsorbDirectWriteResponse(const osd::StorageServiceResponse& response, int64_t size);

  // Whether the object is cached before a lookup that may create it; a
  // miss first writes back the oldest dirty object when asked.
  bool IsCachedBeforeCreation(obj_t object_no, bool write_back_dirty_first, TraceSpan* span)
      EXCLUDES(cache_mutex_);
  // The lookup after making room, pinning the object when asked.
  CachedObject* LookUpAgain(obj_t object_no, ObjectLayoutWish layout,
                            const std::optional<int64_t>& expected_truncate_epoch, AccessPattern pattern,
                            bool pin) EXCLUDES(cache_mutex_);
  // The quorum read of GetFileSizeFromStorage: at first use of the stripe
  // holding the start of the file over three replicas, the size and the
  // first bytes in one exchange (the bytes become clean data of object 0).
  // False when it was not tried or failed.
  bool QuorumReadFileSize(int64_t known_size) EXCLUDES(cache_mutex_);
  // The truncate's storage call (with `ec_options` and `lock_owner_id`
  // when given), bracketed by the request callbacks; the caller checks the
  // answer.  A failed call raises.
  void SendTruncate(int64_t new_size, int64_t truncate_epoch, const osd::TruncateEcOptions* ec_options,
                    const char* lock_owner_id, StripeCall* call);
  // Every cached object's asynchronous write-back has ended; afterwards no
  // object holds the EOF token.
  void WaitForAsyncWriteBacks() REQUIRES(cache_mutex_);
  // Truncates to a size above 0 for a format that keeps block lengths: the
  // block that will hold the new end of file is read, cut and written back
  // together with the truncate, piggy-backed on the write (retried while
  // another client changes the block in between) or in the plain way.
  void TruncateWithPersistentBlockLength(int64_t new_size, int64_t truncate_epoch,
                                         const osd::TruncateEcOptions* ec_options, ObjectCommitIdStore* ec_state,
                                         const char* lock_owner_id) REQUIRES(io_mutex_, cache_mutex_);
  // The plain rewrite: reads `read_length` bytes of the block at
  // `offset_in_object` through the cache, truncates the storage file to
  // `truncate_to_size`, writes the first `write_length` bytes back through
  // the cached object with a synchronous write-back and drops the object.
  void RewriteBlockUnmutexed(obj_t object_no, int64_t offset_in_object, int64_t read_length,
                             int64_t write_length, int64_t truncate_to_size, int64_t truncate_epoch,
                             int64_t expected_read_commit_id, const osd::TruncateEcOptions* ec_options,
                             const char* lock_owner_id) REQUIRES(io_mutex_, cache_mutex_);
  // The piggy-backed rewrite: reads the block with its version directly
  // from the storage service (after writing back and dropping a cached copy
  // of the object) and writes it cut to `write_length` with the truncate.
  void RewriteBlockUnmutexedPiggybacked(obj_t object_no, int32_t block_in_object, int64_t offset_in_object,
                                        int64_t write_length, int64_t truncate_to_size, int64_t truncate_epoch,
                                        int64_t expected_read_commit_id, const osd::TruncateEcOptions* ec_options,
                                        const char* lock_owner_id) REQUIRES(io_mutex_, cache_mutex_);
  // Drops the object of the rewrite, which must leave the cache.
  void DropRewrittenObject(obj_t object_no) REQUIRES(cache_mutex_);
  static int64_t IdleTimeoutNs(const CachedObject* object);
  bool KeepInCache(CachedObject* object, int64_t now_ns);
  bool IsAnyObjectInUse() EXCLUDES(cache_mutex_);
  // One victim of an eviction: dropped; skipped for the rest of the
  // eviction (added to `skipped`: its write-back failed, it stayed dirty, or
  // it was taken into use or left while its write-back ran); or it stays
  // (gone or pinned), which ends the eviction.  A dirty victim, or one
  // whose asynchronous write-back is in flight, is written back with
  // `cache_mutex_` released.
  enum class VictimOutcome { kDropped, kSkipped, kStays };
  VictimOutcome EvictVictim(obj_t victim, bool wait, std::vector<obj_t>* skipped) REQUIRES(cache_mutex_);
  // Writes a dirty eviction victim back (true at once for a clean one or an
  // erasure-coded file's); false (logged and counted) when that failed.  For
  // a dirty one the caller holds a use of it instead of `cache_mutex_`.
  bool WriteBackVictim(CachedObject* object);
  // The body of a queue task: reads queued records one after the other
  // until the queue is empty or memory runs out (which pauses the queue of
  // this cache for 5 ms).
  void HandlePrefetchQueue() EXCLUDES(cache_mutex_);
  // The object for a prefetch with its whole memory charged and a use for
  // the caller; null when no room can be made for it.
  CachedObject* GetOrCreateForPrefetch(obj_t object_no) EXCLUDES(cache_mutex_);
  // Prefetch and PrefetchAskedAt (which passes `asked_at`).
  std::optional<int64_t> PrefetchWholeObject(obj_t object_no, std::optional<PrefetchStamp> asked_at)
      EXCLUDES(cache_mutex_);
  // Whether a read took `object_no` whole and the cache dropped it after
  // `asked_at`, as far as the slots still tell.
  bool ReadWholeAndDroppedSince(obj_t object_no, PrefetchStamp asked_at) REQUIRES(cache_mutex_);
  // Reads the whole object; a valid record is marked and kept with the
  // object, so that its piece ends "evicted" when the object leaves.
  int64_t PrefetchObject(CachedObject* object, PrefetchOperation::Range record);
  // DropAllObjectsDiscardingData with `cache_mutex_` held; returns how many
  // dirty objects were dropped.
  int32_t DropAllObjectsDiscardingDataUnmutexed() REQUIRES(cache_mutex_);
  // The close notification of a flush that sent none on a write request.
  void SendStandaloneCloseNotification() REQUIRES(cache_mutex_);
  // Removes a dropped object's traces; the caller deletes it.
  void ForgetObject(std::unordered_map<obj_t, CachedObject*>::iterator* it, CachedObject* object)
      REQUIRES(cache_mutex_);

  const std::string& global_file_id_;
  const int64_t object_size_;
  const int32_t block_size_;
  const int64_t segment_start_offset_;
  const int32_t stripe_no_;
  const bool is_ec_file_;
  CacheConfiguration* const config_;
  FileSizeHolder file_size_holder_;
  BlockMutex block_mutex_;
  osd::StorageService* const storage_service_;
  const UpdateSegmentSizeCallback update_segment_size_;
  Mutex cache_mutex_ ACQUIRED_AFTER(io_mutex_);
  std::unordered_map<obj_t, CachedObject*> cache_ GUARDED_BY(cache_mutex_);
  EvictionTimer eviction_timer_;
  std::atomic<bool> written_{false};
  std::atomic<bool> read_{false};
  std::atomic<bool> synced_{false};
  // The error of a flush that dropped dirty data, for the next Sync or Flush.
  std::exception_ptr kept_close_error_ GUARDED_BY(cache_mutex_);
  ReaderWriterMutex io_mutex_ ACQUIRED_AFTER(block_locking_mutex_);
  ReaderWriterMutex block_locking_mutex_;
  std::atomic<bool> block_locking_{false};
  const std::unique_ptr<ReferenceCount> direct_ops_in_flight_;
  // Around every storage request of the stripe (the base file's).
  const StripeRequestBracket request_bracket_;
  const EvictNotificationCallback evict_notification_cb_;
  const PagecacheStoreCallback pagecache_store_cb_;
  std::atomic<int64_t> current_cache_size_allocated_bytes_{0};
  std::atomic<int32_t> number_of_objects_{0};
  BypassSwitch bypass_switch_;
  // Dirty objects by last access (steady ns), oldest first.
  std::set<std::pair<int64_t, obj_t>> dirty_objects_ GUARDED_BY(cache_mutex_);
  DirtyObjectLimit dirty_limit_;
  // The latest drops of objects that reads took whole: per slot (object
  // number modulo the slots) the object and the drop's place in the count,
  // for the prefetches asked for before it.  A slot that a later object
  // took over tells nothing about the earlier one, whose prefetch then
  // reads as it always did.  The count is read without the mutex.
  struct ReadWholeDrop {
    obj_t object_no = -1;
    PrefetchStamp drop = 0;
  };
  static constexpr size_t kReadWholeDropSlots = 16;
  std::array<ReadWholeDrop, kReadWholeDropSlots> read_whole_drop_slots_ GUARDED_BY(cache_mutex_);
  std::atomic<PrefetchStamp> read_whole_drops_{0};
  const ReadResponseProcessor* const read_response_processor_;
  WriteDataContextFactory* const write_data_context_factory_;
  BlockCrypto* const crypto_;
  const std::shared_ptr<ObjectCacheAllocator> allocator_;
  const bool piggyback_truncate_on_write_;
  // Last: its tasks use the members above; the destructor joins them first.
  PrefetchQueue prefetch_queue_;
};

}  // namespace velmora
