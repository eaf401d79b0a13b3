/*
 * Keeps the cached objects of one stripe in a map, from look-up and creation to their drop. A
 * look-up checks the map, makes room if the object is missing, looks again under `cache_mutex_`
 * and returns the object with a reference for the caller, then charges its memory. Drops go
 * through ForgetObject, which undoes that accounting, and come in two kinds: DropIfClean may
 * refuse, DropForce discards unwritten data. The map owns its objects through raw pointers, so it
 * must be empty before the cache is destroyed. Whole-stripe work takes `io_mutex_` before
 * `cache_mutex_`.
 */
#include "cache/object_cache_exclusive_scope.h"
#include "cache/object_cache_io.h"

#include <memory>
#include <utility>

#include "base/block_crypto.h"
#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "cache/cache_configuration.h"
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_metrics.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

GlobalConstant<int32_t> g_force_block_caching_up_to_bytes(
    "force-block-caching-up-to-bytes", 131072, "Do block level caching if first IO is smaller than this");

// Read once per cache, in the constructor, so one cache keeps the same setting for its whole life.
FeatureFlag g_encryption_piggyback_truncate_on_write("encryption_piggyback_truncate_on_write", true);

}  // namespace

// The bypass switch and the prefetch queue receive callbacks that capture a bare `this`, so
// neither may call back once the cache is gone.
ObjectCacheIO::ObjectCacheIO(osd::StorageService* storage_service, const std::string& global_file_id,
                             int64_t object_size, int32_t block_size, int64_t segment_start_offset,
                             int32_t stripe_no, bool is_ec_file, CacheConfiguration* config,
                             FileSizeSink* size_sink, const ReadResponseProcessor* read_response_processor,
                             WriteDataContextFactory* write_data_context_factory, BlockCrypto* crypto,
                             UpdateSegmentSizeCallback update_segment_size,
                             std::function<bool()> prepare_request_cb,
                             std::function<void(bool)> finish_request_cb,
                             EvictNotificationCallback evict_notification_cb,
                             PagecacheStoreCallback pagecache_store_cb)
    : global_file_id_(global_file_id),
      object_size_(object_size),
      block_size_(block_size),
      segment_start_offset_(segment_start_offset),
      stripe_no_(stripe_no),
      is_ec_file_(is_ec_file),
      config_(config),
      file_size_holder_(object_size, global_file_id, config->handle_concurrent_appends(), size_sink),
      storage_service_(storage_service),
      update_segment_size_(std::move(update_segment_size)),
      direct_ops_in_flight_(std::make_unique<ReferenceCount>()),
      request_bracket_(std::move(prepare_request_cb), std::move(finish_request_cb)),
      evict_notification_cb_(std::move(evict_notification_cb)),
      pagecache_store_cb_(std::move(pagecache_store_cb)),
      bypass_switch_(global_file_id_, [this](int64_t object_no) { EvictObject(object_no); },
                     is_ec_file ? BypassSwitch::Eviction::kOwnerDropsObjects : BypassSwitch::Eviction::kEvictFirst),
      dirty_limit_(GetClock()->GetSteadyTimeNs()),
      read_response_processor_(read_response_processor),
      write_data_context_factory_(write_data_context_factory),
      crypto_(crypto),
      allocator_(ObjectCacheAllocator::Get()),
      piggyback_truncate_on_write_(g_encryption_piggyback_truncate_on_write.IsEnabled()),
      prefetch_queue_(PrefetchExecutor, [this] { HandlePrefetchQueue(); }) {
  // Encryption and the crypto object must come together: the buffer operations below pass
  // `crypto_` on without a check of their own.
  CHECK((config_->is_file_encrypted() && crypto != nullptr) || (!config_->is_file_encrypted() && crypto == nullptr))
      << "encrypted: " << config_->is_file_encrypted() << " crypto: " << crypto;
  CHECK(update_segment_size_) << "update_segment_size_";
  config_->SetBlockCachingThreshold(g_force_block_caching_up_to_bytes.Get());
}

// The queue is shut down first because its handler runs on this cache. Objects are not deleted
// here: the owner must have dropped them, and any left over are logged one by one before the CHECK
// ends the process.
ObjectCacheIO::~ObjectCacheIO() {
  prefetch_queue_.Shutdown();
  MutexLock lock(&cache_mutex_);
  for (const auto& [object_no, object] : cache_) {
    LOG(ERROR) << global_file_id_ << " object " << object_no << " in cache on close. "
               << "Pinned: " << object->is_pinned() << " "
               << "dirty: " << object->UpdateDirtyFlag();
  }
  CHECK(cache_.empty()) << cache_.size();
  lock.unlock();
  CancelEvictionTimer();
}

std::unique_ptr<BufferOperations> ObjectCacheIO::CreateEncryptDecryptBufferOperations(
    int64_t object_no, int32_t block_in_object, int64_t start_offset) {
  // The last argument is the number of blocks from this one to the end of the object. With
  // 32768-byte objects and 4096-byte blocks, block 3 gives 8 - 3 = 5.
  const int32_t block_no = XtsBlockNumber(object_no, object_size_, block_size_, block_in_object,
                                          object_size_ / block_size_ - block_in_object);
  return std::make_unique<EncryptDecryptBufferOperations>(start_offset, block_no, block_size_, crypto_);
}

std::unique_ptr<BufferOperations> ObjectCacheIO::CreateDecryptRpcBufferOperations(
    int64_t object_no, int32_t block_in_object, int64_t start_offset) {
  // Must derive the number exactly as CreateEncryptDecryptBufferOperations does, or data encrypted
  // there would be decrypted here under another block number.
  const int32_t block_no = XtsBlockNumber(object_no, object_size_, block_size_, block_in_object,
                                          object_size_ / block_size_ - block_in_object);
  return std::make_unique<DecryptRpcBufferOperations>(start_offset, block_no, block_size_, crypto_);
}

// The locks cannot be named to the checker through the optional members;
// the callers of the scope are checked.
ObjectCacheIO::ExclusiveStripeScope::ExclusiveStripeScope(ObjectCacheIO* cache, std::optional<int64_t> new_size)
    NO_THREAD_SAFETY_ANALYSIS : cache_(cache) {
  if (new_size.has_value()) {
    block_locking_lock_.emplace(&cache_->block_locking_mutex_);
    // A truncate to 0 leaves no last block, and (0 - 1) / 4096 would round to 0 and lock block 0
    // for nothing.
    if (cache_->block_locking_.load() && *new_size > 0) {
      // The block holding the last remaining byte: with 4096-byte blocks, a new size of 8192 gives
      // 8191 / 4096 = 1, and 8193 gives 2.
      const int64_t new_last_block = (*new_size - 1) / cache_->block_size_;
      last_block_lock_.emplace(&cache_->block_mutex_, new_last_block, new_last_block);
    }
  }
  // No bypassing operation runs on the stripe meanwhile: a truncate's
  // rewrite of the last block reads and drops the object without starting a
  // cached operation of its own.
  cache_->StopBypassOperations();
  io_lock_.emplace(&cache_->io_mutex_);
}

// Releases in reverse order: `io_mutex_` first, then the bypass barrier, and after this body the
// members let go of the block and then of `block_locking_mutex_`.
ObjectCacheIO::ExclusiveStripeScope::~ExclusiveStripeScope() NO_THREAD_SAFETY_ANALYSIS {
  io_lock_.reset();
  cache_->ResumeBypassOperations();
}

// ---------------------------------------------------------------------------
// The object map

CachedObject* ObjectCacheIO::GetOrCreateUnmutexed(obj_t object_no, ObjectLayoutWish layout,
                                                  const std::optional<int64_t>& expected_truncate_epoch,
                                                  AccessPattern pattern) {
  // Runs with `cache_mutex_` held by the caller, as the map, the dirty set and the first-object
  // check below must change together.
  TraceSpan span("ObjectCacheIO::GetOrCreateUnmutexed::begin", "ObjectCacheIO::GetOrCreateUnmutexed::end");
  CHECK(object_no >= 0 && object_no < std::numeric_limits<obj_t>::max()) << object_no;
  // The wish decides the form of a new object only. An object already in the map keeps its form,
  // and a mismatch is merely counted.
  const bool blocks = config_->ShouldCacheInBlocks(pattern, layout);
  CachedObject* object = nullptr;
  const auto found = cache_.find(object_no);
  if (found != cache_.end()) {
    object = found->second;
    if (object->IsCachedAsBlocks() != blocks) {
      (blocks ? cache_metrics::full_object_instead_of_blocked : cache_metrics::blocked_object_instead_of_full)
          .Increment();
    }
    if (expected_truncate_epoch.has_value()) object->SetExpectedTruncateEpoch(*expected_truncate_epoch);
  } else {
    CachedObject::Parameters parameters;
    // Throws std::bad_weak_ptr when no shared pointer owns the cache.
    parameters.object_cache = std::weak_ptr<ObjectCacheIO>(shared_from_this());
    parameters.storage_service = storage_service_;
    // The object gets pointers to members of this cache (file id, size holder, request bracket),
    // so it must not outlive the cache.
    parameters.global_file_id = &global_file_id_;
    parameters.object_no = object_no;
    parameters.object_size = object_size_;
    parameters.block_size = block_size_;
    parameters.segment_position = segment_start_offset_;
    parameters.is_ec_file = is_ec_file_;
    parameters.config = config_;
    parameters.file_size_holder = &file_size_holder_;
    parameters.read_response_processor = read_response_processor_;
    parameters.write_data_context_factory = write_data_context_factory_;
    parameters.expected_truncate_epoch = expected_truncate_epoch;
    parameters.request_bracket = &request_bracket_;
    std::unique_ptr<CachedObject> created;
    if (blocks) {
      created = std::make_unique<CachedBlockedObject>(parameters);
      cache_metrics::cached_as_blocks.Increment();
    } else {
      created = std::make_unique<CachedFullObject>(parameters, pagecache_store_cb_);
      cache_metrics::cached_as_full_object.Increment();
    }
    // The cache's own reference, held while the object is in the map. The caller's reference is
    // added separately at the end.
    created->refcount()->Increase();
    // Must be tested before the insertion: the first object registers the cache with the allocator
    // and starts the timer. ForgetObject unregisters the cache when the map empties again.
    if (cache_.empty()) {
      allocator_->RegisterCache();
      StartEvictionTimer();
    }
    object = created.get();
    // Ownership passes to the map's raw pointer; DropIfClean and DropForce delete the object.
    cache_.emplace(object_no, created.release());
    number_of_objects_.fetch_add(1);
    cache_metrics::current_cache_size_objects.IncrementBy(1);
  }
  span.Annotate("ObjectCacheIO::GetOrCreateObject object created/fetched", std::to_string(object_no));

  const int64_t now_ns = GetClock()->GetSteadyTimeNs();
  const int64_t previous_access_ns = object->ExchangeLastAccessNs(now_ns);
  // Entries are keyed by access time and number, so the old one can be found only by the previous
  // time. A dirty object 3 last used at 10 s and looked up at 14 s trades {10 s, 3} for {14 s, 3};
  // without the erase it would be listed twice.
  dirty_objects_.erase({previous_access_ns, object_no});
  if (object->UpdateDirtyFlagUnlessBusy()) dirty_objects_.insert({now_ns, object_no});
  // This reference is the caller's, who must decrease it when done with the object.
  object->refcount()->Increase();
  return object;
}

CachedObject* ObjectCacheIO::GetOrCreateObject(obj_t object_no, int64_t offset, int64_t length,
                                               GetObjectOptions options,
                                               const std::optional<int64_t>& expected_truncate_epoch,
                                               AccessPattern pattern) {
  TraceSpan span("ObjectCacheIO::GetOrCreateObject::begin", "ObjectCacheIO::GetOrCreateObject::end");
  // The cached check comes first in the condition because it may also start a write-back, which is
  // wanted for direct I/O too; only the eviction is skipped then.
  if (!IsCachedBeforeCreation(object_no, options.write_back_dirty_first, &span) &&
      !options.layout.direct_io) {
    EvictForObjectAllocation(1, true);
  }
  CachedObject* object =
      LookUpAgain(object_no, options.layout, expected_truncate_epoch, pattern, false);
  // Adds what the allocation newly charged, so a repeated look-up does not count the same memory
  // twice. `cache_mutex_` is no longer held here, hence the atomic counter.
  current_cache_size_allocated_bytes_.fetch_add(object->AllocateMemoryForRange(offset, length));
  return object;
}

CachedObject* ObjectCacheIO::GetOrCreateEcObject(obj_t object_no, int64_t allocate_length,
                                                 GetEcObjectOptions options,
                                                 const std::optional<int64_t>& expected_truncate_epoch,
                                                 AccessPattern pattern) {
  TraceSpan span("ObjectCacheIO::GetOrCreateEcObject::begin", "ObjectCacheIO::GetOrCreateEcObject::end");
  // The answer can be outdated once the mutex is released. If another thread creates the object
  // meanwhile, the eviction was merely unneeded, as LookUpAgain searches the map once more.
  if (!IsCachedBeforeCreation(object_no, false, &span) && !options.no_eviction) EvictToBudget(true);
  CachedObject* object =
      LookUpAgain(object_no, options.layout, expected_truncate_epoch, pattern, options.pin);
  // `no_eviction` has to reach the allocation as well, since skipping the eviction above covers
  // only the room made beforehand.
  current_cache_size_allocated_bytes_.fetch_add(
      object->AllocateMemory(allocate_length, options.no_eviction));
  return object;
}

bool ObjectCacheIO::IsCachedBeforeCreation(obj_t object_no, bool write_back_dirty_first, TraceSpan* span) {
  MutexLock lock(&cache_mutex_);
  span->Annotate("ObjectCacheIO::GetOrCreateObject got cache mutex I", "");
  const bool cached = cache_.find(object_no) != cache_.end();
  // Only a missing object triggers this, as a hit adds no object to the cache.
  if (!cached && write_back_dirty_first) WriteBackOldestDirtyObject();
  return cached;
}

CachedObject* ObjectCacheIO::LookUpAgain(obj_t object_no, ObjectLayoutWish layout,
                                         const std::optional<int64_t>& expected_truncate_epoch,
                                         AccessPattern pattern, bool pin) {
  // Another thread may have created the object meanwhile.
  MutexLock lock(&cache_mutex_);
  CachedObject* object = GetOrCreateUnmutexed(object_no, layout, expected_truncate_epoch, pattern);
  // Pinned before the mutex is released, so that a drop by another thread cannot find the object
  // in the map still unpinned.
  if (pin) object->Pin();
  return object;
}

// Scans the whole set, because its entries are ordered by access time and cannot be looked up by
// number alone.
bool ObjectCacheIO::IsInDirtyObjects(obj_t object_no) {
  MutexLock lock(&cache_mutex_);
  for (const auto& [access_ns, number] : dirty_objects_) {
    if (number == object_no) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Drops

void ObjectCacheIO::ForgetObject(std::unordered_map<obj_t, CachedObject*>::iterator* it, CachedObject* object) {
  // Needs the access time under which the entry was inserted, so it must not change without the
  // set being updated too. The object itself stays alive here; the caller deletes it afterwards.
  dirty_objects_.erase({object->last_access_ns(), object->object_no()});
  *it = cache_.erase(*it);
  number_of_objects_.fetch_sub(1);
  cache_metrics::current_cache_size_objects.DecrementBy(1);
  // Takes off what ReleaseMemory gives back. A negative total would mean memory released that was
  // never charged, which the CHECK turns into a crash.
  current_cache_size_allocated_bytes_.fetch_sub(object->ReleaseMemory());
  CHECK(current_cache_size_allocated_bytes_.load() >= 0)
      << global_file_id_ << " " << object->object_no() << " " << current_cache_size_allocated_bytes_.load();
  if (cache_.empty()) allocator_->UnregisterCache();
}

// Moves the iterator to the next entry whether or not the object was dropped, so a loop over the
// map must not advance it again. Returns false if the object stays.
bool ObjectCacheIO::DropIfClean(std::unordered_map<obj_t, CachedObject*>::iterator* it,
                                DropOptions options) {
  TraceSpan span("ObjectCacheIO::DropObject::begin", "ObjectCacheIO::DropObject::end");
  CHECK(*it != cache_.end());
  CachedObject* object = (*it)->second;
  if (object->is_pinned() && !options.ignore_pin) {
    ++*it;
    return false;
  }
  if (!object->TryRemove({.wait = options.wait, .holding_reference = options.holding_reference})) {
    ++*it;
    return false;
  }
  ForgetObject(it, object);
  // TryRemove must not succeed on an object with unwritten data, since the delete below would lose
  // it silently.
  CHECK(!object->UpdateDirtyFlag());
  delete object;
  // Room for one more object may let queued prefetches go on.
  AnalyseAndMaybeStartHandlePrefetchQueue();
  return true;
}

// The incarnation tells the caller's object from a later one created under the same number. A busy
// cache mutex is not waited for: the object then simply stays and the result is false.
bool ObjectCacheIO::DropIfCleanByNumber(obj_t object_no, uint64_t incarnation, bool holding_reference) {
  if (!cache_mutex_.try_lock()) return false;
  bool dropped = false;
  auto it = cache_.find(object_no);
  if (it != cache_.end() && it->second->incarnation() == incarnation) {
    // The mutex was locked by hand, so an exception leaving here would keep it locked for good.
    try {
      dropped = DropIfClean(&it, {.holding_reference = holding_reference});
    } catch (const MutexNotAcquiredException&) {
      dropped = false;
    }
  }
  cache_mutex_.unlock();
  return dropped;
}

// Drops the object whatever its pins, references or dirty data, so the caller must make sure
// nobody uses it. Returns whether it was clean.
bool ObjectCacheIO::DropForce(std::unordered_map<obj_t, CachedObject*>::iterator* it) {
  CHECK(*it != cache_.end());
  CachedObject* object = (*it)->second;
  object->WaitForAsyncWriteLocked();
  // Read after the wait, so that the result reflects how the asynchronous write ended.
  const bool was_clean = !object->UpdateDirtyFlag();
  ForgetObject(it, object);
  object->refcount()->Decrease();
  delete object;
  return was_clean;
}

void ObjectCacheIO::DropAllObjectsDiscardingData() {
  // Reads, writes and prefetch tasks use their objects only under io_mutex_
  // shared: with it held exclusively no object is in use, and a forced drop
  // never deletes one that another thread still reads or fills.
  WriterLock io_lock(&io_mutex_);
  // Taken after `io_mutex_`, as in the whole-stripe operations; the opposite order could deadlock
  // with them.
  MutexLock lock(&cache_mutex_);
  DropAllObjectsDiscardingDataUnmutexed();
}

// Returns how many of the dropped objects were dirty. Each round starts again at the first entry,
// because DropForce has erased the previous one.
int32_t ObjectCacheIO::DropAllObjectsDiscardingDataUnmutexed() {
  int32_t dirty = 0;
  while (!cache_.empty()) {
    auto it = cache_.begin();
    if (it->second->UpdateDirtyFlag()) {
      LOG(ERROR) << "Discarding unwritten data of file " << global_file_id_;
      ++dirty;
    }
    DropForce(&it);
  }
  return dirty;
}

// Drops what can be dropped without losing data. Of a dirty object 0, a pinned object 1 and an
// idle clean object 2, only object 2 goes; the other two are logged and stay in the map.
void ObjectCacheIO::DropObjectsOnClose() {
  WriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    CachedObject* object = it->second;
    const obj_t object_no = it->first;
    if (object->UpdateDirtyFlag()) {
      LOG(ERROR) << global_file_id_ << " Object " << object_no << " is still dirty on close.";
    }
    // Both states are read for the log before the drop, since the object may be deleted by it. The
    // cache's own reference counts too, so even an object nobody uses is logged with references:
    // 1.
    const bool pinned = object->is_pinned();
    const bool referenced = object->IsReferenced();
    if (!DropIfClean(&it, {.wait = true})) {
      LOG(ERROR) << "Object " << object_no << " was not dropped. Object pinned: " << pinned
                 << " has references: " << referenced;
    }
  }
}

}  // namespace velmora
