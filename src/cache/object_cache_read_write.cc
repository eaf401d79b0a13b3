// The data operations of ObjectCacheIO: reads, writes and clean data from
// elsewhere, each deciding between a cached object and the direct path to
// the storage service, keeping the stripe's local size current and deciding
// when dirty data goes out.
//
// Lock order of one operation: `block_locking_mutex_` shared, the block
// range in `block_mutex_` (while block locking is on), the start of a
// bypassing or cached operation (which may wait for the sync barrier), then
// `io_mutex_` shared.  The caller's completion runs after every lock is
// released.
#include <optional>
#include <string>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/range.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "cache/read_route.h"
#include "cache/storage_targets.h"
#include "io/read_result.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// WriteVolatile compares with a strict "greater than", so a range of exactly 6553600 bytes is not
// injected either. The size tested is that of the range handed in, not of the whole object.
GlobalConstant<int32_t> g_pagecache_injection_threshold_bytes(
    "pagecache-injection-threshold-bytes", 6553600, "Do not inject the fastread object if it is smaller than this.");

CounterMetric g_read_operations("/client/cache/read_operations", "Number of read operations");
CounterMetric g_read_operations_bytes("/client/cache/read_operations_bytes", "Number of bytes read");
// Goes up only for block-aligned direct reads. It is counted before the route is chosen, so a
// direct read that block locking sends through the cache is included.
CounterMetric g_read_operations_direct("/client/cache/read_operations_direct", "Number of O_DIRECT read operations");
CounterMetric g_unaligned_direct_read("/client/cache/unaligned_direct_read",
                                      "Number of unaligned O_DIRECT read operations");
// Counted when the drop is decided, before it is tried, so objects that turn out to be busy and
// stay are included.
CounterMetric g_evict_fully_read_object("/client/cache/evict_fully_read_object",
                                        "Number of object evictions of fully read objects");
CounterMetric g_write_operations("/client/cache/write_operations", "Number of total write operations");
CounterMetric g_write_operations_bytes("/client/cache/write_operations_bytes", "Number of bytes written");
CounterMetric g_write_operations_sync("/client/cache/write_operations_sync", "Number of synchronous write operations");
CounterMetric g_write_operations_sync_effective("/client/cache/write_operations_sync_effective",
                                                "Number of effective synchronous write operations");
CounterMetric g_write_operations_direct("/client/cache/write_operations_direct",
                                        "Number of total O_DIRECT write operations");
CounterMetric g_unaligned_direct_write("/client/cache/unaligned_direct_write",
                                       "Number of unaligned O_DIRECT write operations");
// The two round trips are the request for the stored file size and the write that follows it.
CounterMetric g_unaligned_direct_appends(
    "/client/cache/unaligned_direct_appends",
    "Number of unaligned O_DIRECT append writes requiring two RPC round-trips)");

// Ends a bypassing or cached operation on every exit.
class BypassOperationScope {
 public:
  // Takes over an operation that has already begun: build it only after
  // MaybeStartBypassOperationAndMaybeWait returned true, because a refused bypass has nothing to
  // end. CachedOperationScope differs in that it starts its operation itself.
  BypassOperationScope(ObjectCacheIO* cache, obj_t object_no) : cache_(cache), object_no_(object_no) {}
  ~BypassOperationScope() { cache_->EndBypassOperation(object_no_); }
  BypassOperationScope(const BypassOperationScope&) = delete;
  BypassOperationScope& operator=(const BypassOperationScope&) = delete;

 private:
  ObjectCacheIO* const cache_;
  const obj_t object_no_;
};

class CachedOperationScope {
 public:
  CachedOperationScope(ObjectCacheIO* cache, obj_t object_no) : cache_(cache), object_no_(object_no) {
    // If this call throws, the destructor does not run, so an operation that never began is not
    // ended.
    cache_->StartCachedOperation(object_no_);
  }
  ~CachedOperationScope() { cache_->EndCachedOperation(object_no_); }
  CachedOperationScope(const CachedOperationScope&) = delete;
  CachedOperationScope& operator=(const CachedOperationScope&) = delete;

 private:
  ObjectCacheIO* const cache_;
  const obj_t object_no_;
};

// Gives back the caller's use of a cached object on every exit, unless
// released before.
class ObjectUseScope {
 public:
  // Adopts the use that came with the object from the GetOrCreate call and adds none of its own.
  explicit ObjectUseScope(CachedObject* object) : object_(object) {}
  ~ObjectUseScope() { Release(); }
  ObjectUseScope(const ObjectUseScope&) = delete;
  ObjectUseScope& operator=(const ObjectUseScope&) = delete;

  // May run twice: the pointer is cleared after the decrease, so the destructor does not give back
  // the same use again. Without a use the object may be deleted at any moment, so callers must not
  // touch it after this.
  void Release() {
    if (object_ != nullptr) object_->refcount()->Decrease();
    object_ = nullptr;
  }

 private:
  CachedObject* object_;
};

// The write ends with the file size holder, also when it fails (an empty
// range then: the size does not move).
class DirectWriteCommit {
 public:
  // Preparing may lock the object at the end of the file, so each prepare needs its matching
  // commit. Tying the commit to the destructor keeps the pair together when the storage call
  // throws.
  DirectWriteCommit(FileSizeHolder* holder, obj_t object_no) : holder_(holder), object_no_(object_no) {
    holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
  }
  ~DirectWriteCommit() { holder_->CommitWrite(object_no_, committed_); }
  DirectWriteCommit(const DirectWriteCommit&) = delete;
  DirectWriteCommit& operator=(const DirectWriteCommit&) = delete;

  // Only notes the range; the destructor hands it to the holder. A throw before this call leaves
  // the range at {0, 0}.
  void Succeeded(Range range) { committed_ = range; }

 private:
  FileSizeHolder* const holder_;
  const obj_t object_no_;
  Range committed_{0, 0};
};

}  // namespace

// What a read passes to its direct and cached parts.
struct ObjectCacheIO::ObjectRead {
  obj_t object_no;
  Range range;
  ReadResultView* view;
  int64_t expected_object_commit_id;
  // Points at the caller's function, so this struct must not outlive the Read call that built it.
  // The pointer is never null, but the function behind it may be empty.
  const std::function<void(int64_t)>* done;
  BlockMarkerView* already_read_blocks;
  // The local size when the read began.
  int64_t local_size;
};

// How the cached part of a write goes: the effective sync and direct
// policy, the caller's direct wish, whether it is the file's small first
// write, and whether it ends beyond the local size.
struct ObjectCacheIO::CachedWrite {
  bool sync = false;
  bool direct = false;
  // Kept beside `direct` because the policy can overrule the wish, and the write-back decision and
  // the write-back call both still look at the wish.
  bool direct_requested = false;
  bool small_first_io = false;
  bool extends_file = false;
};

// Numbers blocks across the whole stripe, so one mutex can cover all its objects. Both ends are
// inclusive. With 32 blocks of 4096 bytes per object, 3 bytes at offset 100 of object 1 give first
// = last = 32.
ObjectCacheIO::BlockRange ObjectCacheIO::BlockRangeOf(obj_t object_no, int64_t offset, int64_t size) const {
  // In 64 bits: the blocks of a stripe file pass 2^31 long before its
  // objects do.
  const int64_t blocks_per_object = object_size_ / block_size_;
  // The size must be at least 1: a size of 0 at an aligned offset would put the last block before
  // the first, which is why callers test for an empty range before they lock.
  return BlockRange{object_no * blocks_per_object + offset / block_size_,
                    object_no * blocks_per_object + (offset + size - 1) / block_size_};
}

int64_t ObjectCacheIO::Read(obj_t object_no, Range range, ReadResultView* view, bool direct_requested,
                            int64_t expected_object_commit_id, const std::function<void(int64_t)>& done,
                            AccessPattern pattern, BlockMarkerView* already_read_blocks) {
  // A range may not cross into the next object; ending exactly at the object size is allowed.
  CHECK(range.End() <= object_size_) << "range.End() <= object_size_ " << range << " " << object_size_;
  TraceSpan span("ObjectCacheIO::Read::begin", "ObjectCacheIO::Read::end");
  g_read_operations.Increment();
  const int64_t local_size = GetCurrentLocalLogicalSize();
  const bool direct = GetEffectiveDirectIo(direct_requested);
  bool small_first_io = false;
  if (direct) {
    // A direct read also uses up the "first read", so a small buffered read after it is no longer
    // treated as one.
    read_.store(true);
    if (range.IsAligned(block_size_)) {
      g_read_operations_direct.Increment();
    } else if (!UnalignedDirectIoEnabled()) {
      g_unaligned_direct_read.Increment();
    }
  } else {
    // The exchange lets just one of several concurrent buffered reads see itself as the first. It
    // runs before the size test, so a large first read uses up the chance too.
    small_first_io = !read_.exchange(true) && range.size() < config_->block_caching_threshold();
  }
  // Held shared until the operation is over, so that a switch of block locking that needs this
  // mutex exclusively cannot fall between the choice of route and the read itself. It is an
  // optional so that it can be released before `done` runs.
  std::optional<ReaderLock> block_locking(&block_locking_mutex_);
  const ReadRoute route = ChooseReadRoute({.direct = direct,
                                           .block_locking = block_locking_.load(),
                                           .erasure_coded = is_ec_file_,
                                           .pattern = pattern});
  const ObjectRead object_read{object_no, range, view, expected_object_commit_id, &done, already_read_blocks,
                               local_size};
  switch (route.path) {
    case ReadRoute::Path::kStorage: {
      ReaderLock io(&io_mutex_);
      // `done` travels with the direct read, so these paths return without calling it; only the
      // cached path below reports by itself.
      return FinishDirectRead(object_read, ReadDirectly(object_read));
    }
    case ReadRoute::Path::kBypass:
      if (MaybeStartBypassOperationAndMaybeWait(object_no)) {
        BypassOperationScope bypass(this, object_no);
        ReaderLock io(&io_mutex_);
        return FinishDirectRead(object_read, ReadDirectly(object_read));
      }
      // A refused bypass, for instance while a cached operation holds the object, is no failure:
      // the read falls through to the cache with the same route settings.
      break;
    case ReadRoute::Path::kCache:
      break;
  }
  const int64_t bytes = ReadThroughCache(object_read, route, direct_requested, small_first_io, pattern);
  block_locking.reset();
  if (done) done(bytes);
  return bytes;
}

int64_t ObjectCacheIO::ReadDirectly(const ObjectRead& read) {
  return ReadDirectlyFromDataService(read.object_no, read.range.Begin(), read.range.size(), read.view,
                                     read.expected_object_commit_id, nullptr, *read.done, read.already_read_blocks, 1);
}

// The direct read may return bytes past the end of the file as this client knows it; the result is
// cut to the local size.
int64_t ObjectCacheIO::FinishDirectRead(const ObjectRead& read, int64_t bytes) {
  g_read_operations_bytes.IncrementBy(bytes);
  return ClampReadToLocalFileSize(read.object_no, read.range.Begin(), read.range.size(), bytes);
}

int64_t ObjectCacheIO::ReadThroughCache(const ObjectRead& read, const ReadRoute& route, bool direct_requested,
                                        bool small_first_io, AccessPattern pattern) {
  const obj_t object_no = read.object_no;
  const Range range = read.range;
  // Declared before the operation scope and the I/O lock, so it is destroyed after them: the
  // blocks stay locked until the cached operation has ended.
  std::optional<BlockMutexLock> block_lock;
  if (route.lock_blocks && range.size() > 0) {
    const BlockRange blocks = BlockRangeOf(object_no, range.Begin(), range.size());
    block_lock.emplace(&block_mutex_, blocks.first, blocks.last);
  }
  CachedOperationScope cached(this, object_no);
  ReaderLock io(&io_mutex_);
  // An erasure-coded object is always fetched at its full size and takes no block preference, so a
  // small first read changes the layout of plain objects only.
  CachedObject* object =
      is_ec_file_
          ? GetOrCreateEcObject(object_no, object_size_,
                                {.layout = {.direct_io = route.cache_as_direct}}, std::nullopt,
                                pattern)
          : GetOrCreateObject(
                object_no, range.Begin(), range.size(),
                {.layout = {.direct_io = route.cache_as_direct, .prefer_blocks = small_first_io}},
                std::nullopt, pattern);
  ObjectUseScope use(object);
  int64_t bytes = object->Read(range.Begin(), range.size(), read.view, false, read.already_read_blocks);
  // Objects that served their one read leave: random and direct reads,
  // objects read whole, and block-cached objects of direct or small first
  // reads.
  const bool fully_read = object->IsFullyRead();
  bool drop = false;
  if (pattern == AccessPattern::Random || route.cache_as_direct || fully_read) {
    drop = true;
    if (fully_read) g_evict_fully_read_object.Increment();
  } else if ((direct_requested || small_first_io) && object->IsBlockCached()) {
    drop = true;
  }
  // The use must be given back before the drop, or this read would itself be holding the object it
  // wants gone. Everything needed from the object was taken above.
  use.Release();
  if (drop) {
    try {
      DropObjectIfClean(object_no, /*read_whole=*/fully_read);
    } catch (const MutexNotAcquiredException&) {
      // Busy: it stays, as any clean object may.
    }
  }
  // A short read means a hole or the end of the file. With objects of 131072 bytes and a local
  // size of 139364, the file ends in object 1. An 8192-byte read of object 0 that finds 1000 bytes
  // gets 7192 zeros and counts as 8192, as 0 < 1. A 4096-byte read at offset 8192 of object 1
  // finds 100 bytes, is padded with 3996 zeros and still reports 100.
  if (bytes < range.size()) {
    read.view->AddZeros(bytes, range.size() - bytes);
    // Before the object that holds the end of the file everything exists.
    if (object_no < read.local_size / object_size_) bytes = range.size();
  }
  // Runs after the padding, so zeros added behind the end of the file are not reported as data.
  bytes = ClampReadToLocalFileSize(object_no, range.Begin(), range.size(), bytes);
  g_read_operations_bytes.IncrementBy(bytes);
  CHECK(bytes <= range.size()) << "read_bytes <= range.size() " << bytes << " " << range;
  return bytes;
}

void ObjectCacheIO::Write(obj_t object_no, Range range, const char* data, bool sync_requested, bool direct_requested,
                          const std::function<void(int64_t)>& done, bool deallocate,
                          const std::optional<int64_t>& expected_truncate_epoch, AccessPattern pattern) {
  CHECK(range.End() <= object_size_) << "Range{" << range.Begin() << "," << range.size() << "} " << object_size_;
  TraceSpan span("ObjectCacheIO::Write::begin", "ObjectCacheIO::Write::end");
  g_write_operations.Increment();
  g_write_operations_bytes.IncrementBy(range.size());
  if (sync_requested) g_write_operations_sync.Increment();
  const bool sync = GetEffectiveSyncWrites(sync_requested);
  if (sync) g_write_operations_sync_effective.Increment();
  bool direct = GetEffectiveDirectIo(direct_requested);
  const bool aligned = range.IsAligned(block_size_);
  const int64_t write_end = object_no * object_size_ + range.End();
  bool small_first_io = false;
  if (direct && !is_ec_file_) {
    written_.store(true);
    synced_.store(false);
    if (aligned) {
      g_write_operations_direct.Increment();
    } else {
      // Must come before the shared lock on `block_locking_mutex_` is taken below: a switch that
      // needs the mutex exclusively would wait for this very thread.
      SwitchBlockLockingOn();
      // With 5000 bytes stored and a local size of 1000, a 4-byte write at 5000 ends at 5004,
      // beyond 1000, so the size is fetched first and the file then grows to 5004.
      if (write_end > GetCurrentLocalLogicalSize()) {
        // Another client may have appended: the partial block is written
        // where the file really ends.
        g_unaligned_direct_appends.Increment();
        UpdateCurrentFileSizeFromStorage();
      }
      g_unaligned_direct_write.Increment();
    }
  } else {
    small_first_io = !written_.exchange(true) && range.size() < config_->block_caching_threshold();
    synced_.store(false);
    // Also reached by erasure-coded files whose direct policy was on: their writes go on as
    // buffered ones.
    direct = false;
  }

  // Stays -1 while someone else owes the caller its report: the direct write and Deallocate are
  // given `done` themselves. Only a cached write, or a deallocation with nothing to release, sets
  // it, so `done` is not called twice.
  int64_t reported = -1;
  {
    ReaderLock block_locking(&block_locking_mutex_);
    const int64_t object_data_end = file_size_holder_.LengthOfObject(object_no);
    // A write can go direct without having asked for it: a block-aligned write with the Random
    // pattern does.
    const bool use_direct_write = UseDirectWrite({.pattern = pattern,
                                                  .aligned = aligned,
                                                  .deallocate = deallocate,
                                                  .direct = direct,
                                                  .object_data_end = object_data_end});
    std::optional<BlockMutexLock> block_lock;
    // Writes that touch the same block get overlapping ranges and so take turns, even when their
    // bytes are apart: bytes 100 to 102 and 200 to 202 of an object both need its first block. The
    // full requested range is locked, also when a deallocation is shortened below.
    if (block_locking_.load() && range.size() > 0) {
      const BlockRange blocks = BlockRangeOf(object_no, range.Begin(), range.size());
      block_lock.emplace(&block_mutex_, blocks.first, blocks.last);
    }
    const int64_t real_size = GetCurrentLocalLogicalSize();
    int64_t size_to_write = range.size();
    if (deallocate && write_end > real_size) {
      // Nothing is released behind the end of the file.
      size_to_write = object_data_end - range.Begin();
      // In a file of 8192 bytes, deallocating 8192 bytes from offset 4096 is cut to 4096. Starting
      // at 8192 leaves 0, and starting further on gives a negative size; both report 0 and skip
      // the two write paths.
      if (size_to_write < 1) {
        reported = 0;
        size_to_write = 0;
      }
    }
    const Range to_write(range.Begin(), size_to_write);

    bool written_directly = false;
    if (reported < 0 && use_direct_write) {
      CHECK(!is_ec_file_) << "!is_ec_file_";
      if (MaybeStartBypassOperationAndMaybeWait(object_no)) {
        BypassOperationScope bypass(this, object_no);
        DirectWriteCommit commit(&file_size_holder_, object_no);
        // An asynchronous write reports to `done` from its completion.
        WriteDirectlyToDataService(object_no, to_write.Begin(), to_write.size(), data, sync, done, deallocate);
        if (write_end > real_size) update_segment_size_(GetCurrentLocalFileSize());
        commit.Succeeded(to_write);
        written_directly = true;
      }
    }
    // Also the way on when the bypass was refused, so a direct write can still end up in the
    // cache.
    if (reported < 0 && !written_directly) {
      CachedOperationScope cached(this, object_no);
      if (deallocate) {
        Deallocate(object_no, to_write.Begin(), to_write.size(), done);
      } else {
        WriteThroughCache(object_no, to_write, data,
                          CachedWrite{.sync = sync,
                                      .direct = direct,
                                      .direct_requested = direct_requested,
                                      .small_first_io = small_first_io,
                                      .extends_file = write_end > real_size},
                          expected_truncate_epoch, pattern);
        reported = to_write.size();
      }
    }
  }
  if (reported >= 0 && done) done(reported);
}

void ObjectCacheIO::WriteThroughCache(obj_t object_no, Range range, const char* data, const CachedWrite& how,
                                      const std::optional<int64_t>& expected_truncate_epoch, AccessPattern pattern) {
  const bool sync = how.sync;
  const bool direct = how.direct;
  const bool direct_requested = how.direct_requested;
  const bool aligned = range.IsAligned(block_size_);
  ReaderLock io(&io_mutex_);
  CachedObject* object =
      is_ec_file_
          ? GetOrCreateEcObject(object_no, object_size_,
                                {.layout = {.direct_io = direct, .prefer_blocks = !aligned}},
                                expected_truncate_epoch, pattern)
          : GetOrCreateObject(object_no, range.Begin(), range.size(),
                              {.layout = {.direct_io = direct,
                                          .prefer_blocks = !aligned || how.small_first_io},
                               .write_back_dirty_first = true},
                              expected_truncate_epoch, pattern);
  ObjectUseScope use(object);
  // Write-back is immediate unless every condition below allows waiting: no sync, asynchronous
  // write-back switched on, no direct policy, and no direct wish on a block-cached object.
  bool write_back_now = true;
  if (!sync && config_->async_writeback_enabled() && !direct && !(direct_requested && object->IsBlockCached())) {
    // Dirty data that waited too long goes out with this write.
    const int64_t now_s = GetClock()->GetSteadyCoarseTimeMs() / 1000;
    // Both times are cut to whole seconds before they are subtracted, so the limit is up to a
    // second off. With a timeout of 30, a last write-back at 1000 ms and now at 31999 ms give 31 -
    // 1 = 30, which is not beyond the limit, although 30.999 s have passed.
    write_back_now = now_s - object->last_writeback_ms() / 1000 > DirtyDataTimeoutS();
  }
  object->Write(range.Begin(), range.size(), data, false);
  // Called with the use of the object held but not its mutex, so a slow callback does not block
  // others on that mutex, while the object cannot be dropped under this write.
  if (how.extends_file) update_segment_size_(GetCurrentLocalFileSize());
  RecordIfDirty(object);
  if (!is_ec_file_) {
    // Both write-back calls work under the object's mutex and are given the lock. Its scope ends
    // before the use is released, because unlocking needs the object to be still there.
    MutexLock lock(object->mutex());
    if (write_back_now) {
      object->WriteBackUnmutexed(&lock, {.sync = sync, .direct = direct_requested});
    } else {
      object->MaybeStartAsyncWriteback(&lock);
    }
  }
  use.Release();
  // Comes after the decision above, so a write that finds asynchronous write-back off goes out at
  // once and switches it on for the writes after it.
  config_->SetAsyncWritebackEnabled(true);
  // Erasure-coded data is neither written back nor dropped here; it stays in the cache, recorded
  // as dirty.
  if (is_ec_file_) return;
  if (write_back_now) {
    try {
      DropObjectIfClean(object_no);
    } catch (const MutexNotAcquiredException&) {
      // Busy: it stays, clean.
    }
  } else {
    // The dirty object stays, so the cache may have grown; this brings it back to its budget.
    EvictToBudget(true);
  }
}

void ObjectCacheIO::WriteVolatile(obj_t object_no, Range range, const char* data, bool inject,
                                  const BlockMarker& marker) {
  CHECK(range.End() <= object_size_) << "range.End() <= object_size_ " << range << " " << object_size_;
  TraceSpan span("ObjectCacheIO::WriteVolatile::begin", "ObjectCacheIO::WriteVolatile::end");
  // Only the start must lie on a block boundary; the end may fall inside a block.
  CHECK(range.Begin() % block_size_ == 0) << "range.Begin() % block_size_ == 0 " << range;
  CachedOperationScope cached(this, object_no);
  CachedObject* object = GetOrCreateEcObject(object_no, object_size_, {}, std::nullopt,
                                             AccessPattern::Sequential);
  ObjectUseScope use(object);
  // Taken before the write, so that the test below compares with the length the object had without
  // this data.
  const int64_t object_data_end = file_size_holder_.LengthOfObject(object_no);
  // The data is clean, so unlike WriteThroughCache nothing is recorded as dirty and no write-back
  // follows.
  object->WriteVolatile(range.Begin(), range.size(), data, marker);
  if (object_data_end < range.End()) update_segment_size_(GetCurrentLocalFileSize());
  if (inject && range.size() > g_pagecache_injection_threshold_bytes.Get()) {
    object->TriggerPagecacheInjection(range.Begin(), range.size());
  }
}

}  // namespace velmora
