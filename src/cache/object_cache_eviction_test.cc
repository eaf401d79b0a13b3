// Eviction, the periodic clean-up and the drops of the per-stripe object
// cache, over objects that never reach a storage service (their memory is
// charged, their data never read).  Time is a FakeClock; the eviction timer
// goes to a recording timer executor and runs when a test calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/global_constant.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "tests/support/cached_object_test_peer.h"
#include "tests/support/held_timers.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/read_response_processor.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/global_buffer_pool.h"
#include "metrics/counter_metrics.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "threads/timer.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testing_support::CachedObjectTestPeer;

constexpr int32_t kEvictBlock = 4096;
constexpr int64_t kEvictObject = 8 * kEvictBlock;
constexpr int64_t kSecondMs = 1000;

class ObjectCacheEvictionTest : public ::testing::Test {
 protected:
  ObjectCacheEvictionTest() {
    InstallFakeClock();
    // No timer runs on its own here; the tests lower nothing else.
    pbrpc::OnDiskFormat format;
    format.set_block_size_bytes(kEvictBlock);
    format.set_object_size_bytes(kEvictObject);
    format.set_crc_method(pbrpc::OnDiskFormat::CRC_32_ISCSI);
    format.set_persistent_format(pbrpc::V1_METADATA_FILE);
    config_ = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false);
    config_->SetOnDiskFormat(format);
    // These objects never reach a storage service: the periodic clean-up
    // must not start write-backs of their dirty data.
    config_->SetAsyncWritebackEnabled(false);
    processor_ = std::make_unique<ReadResponseProcessor>(kEvictBlock, config_.get());
    cache_ = std::make_shared<ObjectCacheIO>(
        nullptr, file_id_, kEvictObject, kEvictBlock, 0, 0, false, config_.get(), nullptr, processor_.get(), nullptr,
        nullptr, [](const FileSizeRecord&) {}, [] { return true; }, [](bool) {},
        [this](obj_t object_no) {
          evicted_.push_back(object_no);
          // The tests run on one thread: a busy cache mutex is held by the
          // thread that tells.
          const bool free = cache_->cache_mutex()->try_lock();
          if (free) cache_->cache_mutex()->unlock();
          cache_mutex_free_.push_back(free);
        },
        nullptr);
  }
  ~ObjectCacheEvictionTest() override {
    cache_->DropAllObjectsDiscardingData();
    cache_->CancelEvictionTimer();
    cache_.reset();
    ObjectCacheAllocator::Get()->SetTotalCacheSize(total_);
    FakeClock::Shutdown();
  }

  // A new object looked up at `at_s` seconds, whose use is released.
  CachedObject* Add(obj_t object_no, int64_t at_s) {
    SetFakeTimeMs(at_s * kSecondMs);
    CachedObject* object = cache_->GetOrCreateObject(object_no, 0, kEvictObject, {}, std::nullopt,
                                                     AccessPattern::Sequential);
    object->refcount()->Decrease();
    return object;
  }

  // The budget of this cache: `objects` objects (the total is shared by the
  // active caches).
  void SetBudget(int64_t objects) {
    const int64_t caches = std::max<int64_t>(1, ObjectCacheAllocator::Get()->number_of_active_caches());
    ObjectCacheAllocator::Get()->SetTotalCacheSize(objects * kEvictObject * caches);
  }

  std::vector<obj_t> Cached() {
    std::vector<obj_t> numbers;
    for (obj_t n = 0; n < 16; ++n) {
      MutexLock lock(cache_->cache_mutex());
      if (cache_->IsCachedUnmutexed(n)) numbers.push_back(n);
    }
    return numbers;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::HeldTimerExecutor timers_;
  ScopedDefaultTimer default_timer_{&timers_};
  const int64_t total_ = ObjectCacheAllocator::Get()->total_cache_size();
  const std::string file_id_ = "evict-file#0,0";
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<ReadResponseProcessor> processor_;
  std::shared_ptr<ObjectCacheIO> cache_;
  std::vector<obj_t> evicted_;
  // Per eviction told: whether the cache mutex was free then.
  std::vector<bool> cache_mutex_free_;
};

TEST_F(ObjectCacheEvictionTest, TheVictimIsTheOldestCleanObjectThenTheOldestDirtyOne) {
  struct Case {
    const char* name;
    // Per object 0..3: added at second 10 + index unless said.
    std::vector<std::function<void(CachedObject*)>> setup;
    bool clean_only;
    obj_t victim;
  };
  auto dirty = [](CachedObject* object) { CachedObjectTestPeer::MakeBlockDirty(object, 0, 'd'); };
  auto pin = [](CachedObject* object) { object->Pin(); };
  auto used = [](CachedObject* object) { object->refcount()->Increase(); };
  auto none = [](CachedObject*) {};
  const Case cases[] = {
      {"oldest clean", {none, none, none, none}, false, 0},
      {"dirty ones are passed over", {dirty, dirty, none, none}, false, 2},
      {"pinned and used ones are passed over", {pin, used, none, none}, false, 2},
      {"only dirty: the oldest dirty", {dirty, dirty, dirty, dirty}, false, 0},
      {"only dirty, clean only: none", {dirty, dirty, dirty, dirty}, true, -1},
      {"nothing but pinned and used", {pin, used, pin, used}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CachedObject*> objects;
    for (int32_t i = 0; i < 4; ++i) {
      objects.push_back(Add(i, 10 + i));
      c.setup[i](objects.back());
    }
    {
      MutexLock lock(cache_->cache_mutex());
      EXPECT_EQ(cache_->ChooseObjectToEvict(c.clean_only, nullptr), c.victim);
    }
    for (CachedObject* object : objects) {
      object->Unpin();
      while (object->refcount()->GetReferences() > 1) object->refcount()->Decrease();
    }
    cache_->DropAllObjectsDiscardingData();
  }
}

TEST_F(ObjectCacheEvictionTest, ObjectsIdleLongerThanTheirTimeoutAreDroppedByThePeriodicPass) {
  CachedObject* old_object = Add(0, 10);
  CachedObject* prefetched = Add(1, 10);
  CachedObject* pinned = Add(2, 10);
  CachedObject* dirty = Add(3, 10);
  Add(4, 14);
  pinned->Pin();
  CachedObjectTestPeer::SetPrefetchedUnused(prefetched);
  CachedObjectTestPeer::MakeBlockDirty(dirty, 0, 'd');
  (void)old_object;

  SetFakeTimeMs(16 * kSecondMs);  // 6 s after the first four, 2 s after object 4
  cache_->PerformPeriodicEviction();
  EXPECT_EQ(Cached(), (std::vector<obj_t>{1, 2, 3, 4}));
  EXPECT_EQ(evicted_, std::vector<obj_t>{0});

  // A prefetched object waits 60 s, unless its prefetch is gone.
  SetFakeTimeMs(69 * kSecondMs);
  cache_->PerformPeriodicEviction();
  EXPECT_EQ(Cached(), (std::vector<obj_t>{1, 2, 3}));
  SetFakeTimeMs(71 * kSecondMs);
  cache_->PerformPeriodicEviction();
  EXPECT_EQ(Cached(), (std::vector<obj_t>{2, 3}));
  pinned->Unpin();
}

TEST_F(ObjectCacheEvictionTest, EvictionsTellTheDroppedObjectAfterReleasingTheCacheMutex) {
  Add(0, 10);
  Add(1, 11);
  Add(2, 12);
  SetFakeTimeMs(20 * kSecondMs);
  ASSERT_TRUE(cache_->EvictOneObject(true));
  SetBudget(2);
  ASSERT_TRUE(cache_->EvictForPrefetch());
  cache_->PerformPeriodicEviction();
  // Each path dropped one idle object (which one is the map's order).
  std::sort(evicted_.begin(), evicted_.end());
  EXPECT_EQ(evicted_, (std::vector<obj_t>{0, 1, 2}));
  EXPECT_EQ(cache_mutex_free_, std::vector<bool>(3, true));
}

TEST_F(ObjectCacheEvictionTest, TheTimerStartsWithTheFirstObjectAndStopsWhenTheCacheIsEmpty) {
  EXPECT_FALSE(cache_->has_eviction_timer());
  Add(0, 10);
  Add(1, 10);
  ASSERT_EQ(timers_.scheduled.size(), 1u);
  EXPECT_EQ(timers_.scheduled[0], std::make_pair(std::string("ObjectCacheIO::PerformPeriodicEviction"), int64_t{5000}));

  // Objects left: the timer runs again in 5 s (plus or minus 25 ms).
  cache_->PerformPeriodicEviction();
  ASSERT_TRUE(cache_->has_eviction_timer());
  SetFakeTimeMs(20 * kSecondMs);
  cache_->PerformPeriodicEviction();
  // Both were dropped; the timer is gone and the next object starts one.
  EXPECT_FALSE(cache_->has_eviction_timer());
  Add(2, 30);
  EXPECT_EQ(timers_.scheduled.size(), 2u);
  EXPECT_TRUE(cache_->has_eviction_timer());
}

TEST_F(ObjectCacheEvictionTest, AllocationEvictsToMakeRoomWithinTheShare) {
  Add(0, 10);
  Add(1, 18);
  Add(2, 19);
  SetBudget(3);
  // Only object 0 has been idle longer than 5 s.
  Add(7, 20);
  EXPECT_EQ(Cached(), (std::vector<obj_t>{1, 2, 7}));
  EXPECT_EQ(evicted_, std::vector<obj_t>{0});
  EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 3 * kEvictObject);
}

TEST_F(ObjectCacheEvictionTest, AllocationGoesOverBudgetWhenEveryObjectIsInUseByNobodyButPinned) {
  std::vector<CachedObject*> objects;
  for (obj_t n = 0; n < 3; ++n) objects.push_back(Add(n, 10));
  for (CachedObject* object : objects) object->Pin();
  SetBudget(3);
  SetFakeTimeMs(20 * kSecondMs);
  Add(5, 20);
  EXPECT_EQ(Cached(), (std::vector<obj_t>{0, 1, 2, 5}));
  EXPECT_TRUE(evicted_.empty());
  EXPECT_EQ(cache_->current_cache_size_allocated_bytes(), 4 * kEvictObject);
  for (CachedObject* object : objects) object->Unpin();
}

TEST_F(ObjectCacheEvictionTest, EvictionForPrefetchTakesOnlyIdleCleanObjects) {
  std::map<obj_t, CachedObject*> objects;
  for (obj_t n = 0; n < 4; ++n) objects[n] = Add(n, 10);
  SetBudget(3);
  SetFakeTimeMs(20 * kSecondMs);
  // Over budget by two for one more object: two idle objects leave.
  EXPECT_TRUE(cache_->EvictForPrefetch());
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 2);
  EXPECT_EQ(evicted_.size(), 2u);
  // The two left become dirty, two recent ones come: nothing may leave.
  for (const obj_t n : Cached()) CachedObjectTestPeer::MakeBlockDirty(objects[n], 0, 'd');
  SetBudget(4);
  Add(10, 20);
  Add(11, 20);
  SetBudget(3);
  EXPECT_FALSE(cache_->EvictForPrefetch());
  EXPECT_EQ(cache_->GetNumberOfCachedObjects(), 4);
}

TEST_F(ObjectCacheEvictionTest, ReleasingAnErasureCodingObjectFollowsItsMode) {
  struct Case {
    const char* name;
    int32_t mode;
    bool dirty;
    bool cached_after;
  };
  const Case cases[] = {
      {"keep", ObjectCacheIO::kReleaseEcObjectKeep, false, true},
      {"drop if clean", ObjectCacheIO::kReleaseEcObjectDropIfClean, false, false},
      {"drop if clean, dirty: discarded", ObjectCacheIO::kReleaseEcObjectDropIfClean, true, false},
      {"keep, dirty: discarded", ObjectCacheIO::kReleaseEcObjectKeep, true, false},
      {"discard", ObjectCacheIO::kReleaseEcObjectDiscard, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFakeTimeMs(10 * kSecondMs);
    CachedObject* object =
        cache_->GetOrCreateEcObject(3, kEvictObject, {.pin = true}, std::nullopt, AccessPattern::Random);
    EXPECT_TRUE(object->is_pinned());
    if (c.dirty) CachedObjectTestPeer::MakeBlockDirty(object, 0, 'd');
    cache_->ReleaseEcObject(3, object, c.mode);
    EXPECT_EQ(cache_->GetNumberOfCachedObjects(), c.cached_after ? 1 : 0);
    if (c.cached_after) {
      EXPECT_FALSE(object->is_pinned());
    }
    cache_->DropAllObjectsDiscardingData();
  }
}

// Nobody flushes a closed stripe: data still unwritten at its close (a
// failed write-back, a frozen file) is discarded and counted, never left for
// the destructor, which ends the process for objects left behind.  A pinned
// object belongs to an operation still running and stays.
TEST_F(ObjectCacheEvictionTest, ClosingDiscardsDirtyObjectsKeepsPinnedOnesAndSaysSo) {
  CachedObject* dirty = Add(0, 10);
  CachedObject* pinned = Add(1, 10);
  Add(2, 10);
  CachedObjectTestPeer::MakeBlockDirty(dirty, 0, 'd');
  pinned->Pin();
  const int64_t dropped = MetricByName<CounterMetric>("/client/cache/dropped_data_due_to_close_error")->Value();
  ScopedLogCapture capture;
  cache_->DropAllObjects();
  EXPECT_EQ(Cached(), (std::vector<obj_t>{1}));
  EXPECT_EQ(MetricByName<CounterMetric>("/client/cache/dropped_data_due_to_close_error")->Value(), dropped + 1);
  const std::vector<std::string> lines = capture.lines();
  auto logged = [&](const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged(file_id_ + " Object 0 is still dirty on close."));
  EXPECT_TRUE(logged("Object 0 was not dropped. Object pinned: 0 has references: 1"));
  EXPECT_TRUE(logged("Object 1 was not dropped. Object pinned: 1 has references: 1"));
  EXPECT_TRUE(logged("Discarding unwritten data of file " + file_id_ + " object 0 on close"));
  pinned->Unpin();
}

}  // namespace
}  // namespace velmora
