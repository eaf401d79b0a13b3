// Write-back inside the per-stripe object cache, against the test cluster's
// storage double over loopback: asynchronous write-backs on a small
// "async_writes" pool (held in flight by the double until the test lets
// them go), their failures, the dirty-object limit under a FakeClock, and
// eviction of dirty objects, also when their write-back keeps failing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "metrics/counter_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "tests/support/watched_thread.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CacheStripe;
using testing_support::WritePattern;
using testing_support::WatchedThread;

constexpr int32_t kBackBs = 4096;
constexpr int64_t kBackObject = 32 * kBackBs;

std::vector<int32_t> WrittenBlocks(const testcluster::RecordedStorageRequest& write) {
  std::vector<int32_t> blocks;
  for (const auto& entry : write.request.write_request().block_metadata()) blocks.push_back(entry.block_number());
  return blocks;
}

// A new object of the stripe, written whole, whose use is released.
CachedObject* AddDirtyObject(CacheStripe* stripe, obj_t object_no, int seed = 1) {
  CachedObject* object = stripe->Get(object_no);
  const std::string data = WritePattern(kBackObject, seed);
  object->Write(0, kBackObject, data.data(), false);
  object->refcount()->Decrease();
  stripe->cache()->RecordIfDirty(object);
  return object;
}

// A write-back carries, for every block it sends, the CRC of the bytes it
// sends (the storage double refuses a block whose CRC does not match), and
// the service stores the written bytes: a whole object, dirty ranges with a
// gap, and a last block cut short.
TEST(WriteBackCrcTest, EveryBlockSentCarriesTheCrcOfItsBytes) {
  struct Case {
    const char* name;
    // Written [offset, offset + length) ranges of the object.
    std::vector<std::pair<int64_t, int64_t>> writes;
  };
  const Case cases[] = {
      {"whole object", {{0, kBackObject}}},
      {"two ranges and a gap", {{0, 3 * kBackBs}, {7 * kBackBs, 9 * kBackBs}}},
      {"last block cut", {{0, 10 * kBackBs + 123}}},
      {"from the middle, last block cut", {{4 * kBackBs, 2 * kBackBs + 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe({.force_full_objects = true, .compute_crc_before_write = true});
    stripe.SetFileSize(0);
    CachedObject* object = stripe.Get(0);
    std::string expected;
    for (const auto& [offset, length] : c.writes) {
      const std::string data = WritePattern(static_cast<size_t>(length), static_cast<int>(offset / kBackBs) + 2);
      object->Write(offset, length, data.data(), false);
      if (expected.size() < static_cast<size_t>(offset + length)) expected.resize(static_cast<size_t>(offset + length), '\0');
      expected.replace(static_cast<size_t>(offset), static_cast<size_t>(length), data);
    }
    bool written = false;
    EXPECT_NO_THROW(written = object->WriteBack({.sync = true}));
    object->refcount()->Decrease();
    ASSERT_TRUE(written);
    const auto writes = stripe.Writes();
    ASSERT_EQ(writes.size(), 1u);
    for (const auto& entry : writes[0].request.write_request().block_metadata()) {
      EXPECT_TRUE(entry.has_crc()) << entry.block_number();
    }
    EXPECT_EQ(stripe.StoredBytes(0, static_cast<int64_t>(expected.size())), expected);
  }
}

class AsyncWriteBackTest : public ::testing::Test {
 protected:
  ThreadPoolExecutor pool_{"async_writes_test", 2};
  ScopedAsyncWritesExecutor async_writes_{&pool_};
};

// ---------------------------------------------------------------------------
// Asynchronous write-back

TEST_F(AsyncWriteBackTest, WritersWaitForAWriteBackInFlightAndReadersDoNot) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  CachedObject* object = stripe.Get(0);
  const std::string first = WritePattern(kBackObject, 1);
  object->Write(0, kBackObject, first.data(), false);
  stripe.device().AddFault(testing_support::HeldStorageRequest(StorageProc::kWrite));
  const int64_t started = cache_metrics::async_writes.Value();
  {
    MutexLock lock(object->mutex());
    ASSERT_TRUE(object->IsReadyForWriteback());
    ASSERT_TRUE(object->MaybeStartAsyncWriteback(&lock));
  }
  EXPECT_EQ(cache_metrics::async_writes.Value(), started + 1);
  ASSERT_TRUE(WaitUntil([&] { return stripe.Writes().size() == 1; }));
  EXPECT_FALSE(stripe.Writes()[0].request.write_request().sync());

  // Reads go on while the request is out; a writer waits for its answer.
  EXPECT_EQ(CacheStripe::ReadObject(object, 0, 100), first.substr(0, 100));
  const int64_t waits = MetricByName<CounterMetric>("/client/cache/blocked_waiting_for_async_write")->Value();
  std::atomic<bool> written{false};
  WatchedThread writer([&] {
    object->Write(0, 3, "new", false);
    written.store(true);
  });
  ASSERT_TRUE(WaitUntil(
      [&] { return MetricByName<CounterMetric>("/client/cache/blocked_waiting_for_async_write")->Value() > waits; }));
  EXPECT_FALSE(written.load());
  stripe.device().server()->ReleaseHeldResponses();
  writer.Join();

  EXPECT_EQ(stripe.StoredBytes(0, kBackObject), first);
  EXPECT_TRUE(object->is_dirty());
  EXPECT_EQ(CacheStripe::ReadObject(object, 0, 5), "new" + first.substr(3, 2));
  object->refcount()->Decrease();
}

TEST_F(AsyncWriteBackTest, OnlyDataBelowTheLocalSizeGoesOutAndTheRestStaysDirty) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  CachedObject* object = stripe.Get(0);
  const std::string data = WritePattern(kBackObject, 2);
  object->Write(0, kBackObject, data.data(), false);
  // Another client's truncation made the local size end inside block 2.
  stripe.SetFileSize(2 * kBackBs + 100);

  ASSERT_TRUE(object->TryStartAsyncWriteback());
  ASSERT_TRUE(WaitUntil([&] { return stripe.finished() == 1; }));
  object->WaitForAsyncWriteLocked();
  const auto writes = stripe.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(WrittenBlocks(writes[0]), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(writes[0].data_size, 2u * kBackBs + 100u);
  // Block 2 keeps its mark: dirty data lies past the written size in it.
  EXPECT_TRUE(object->is_dirty());
  EXPECT_TRUE(object->WriteBack({}));
  EXPECT_EQ(WrittenBlocks(stripe.Writes()[1]).front(), 2);
  EXPECT_EQ(WrittenBlocks(stripe.Writes()[1]).size(), 30u);
  object->refcount()->Decrease();
}

TEST_F(AsyncWriteBackTest, AnObjectNobodyUsesLeavesTheCacheWhenItsWriteBackEnds) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  CachedObject* object = AddDirtyObject(&stripe, 0);
  ASSERT_TRUE(object->TryStartAsyncWriteback());
  // The end of the write-back drops the object only when it gets the cache's
  // mutex at once, so the test looks at the cache only after that end has
  // returned, never while it runs (a look holds the mutex).  The end holds
  // the cache while it runs, and counts its request finished first thing.
  ASSERT_TRUE(WaitUntil([&] { return stripe.finished() == 1 && stripe.cache_holders() == 0; }));
  EXPECT_FALSE(stripe.IsCached(0));
  EXPECT_EQ(stripe.StoredBytes(0, kBackObject), WritePattern(kBackObject, 1));
}

// The end of a write-back drops its clean object only after letting go of
// it: should the object be dropped and its number cached anew meanwhile
// (the file's caches dropped, then prefetched), the newer object stays.
TEST_F(AsyncWriteBackTest, TheEndOfAWriteBackLeavesANewerObjectOfItsNumberCached) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  CachedObject* object = AddDirtyObject(&stripe, 0);
  std::promise<void> let_go;
  std::promise<void> replaced;
  std::shared_future<void> replaced_future = replaced.get_future().share();
  ScopedAfterAsyncWriteHook hook([&](int64_t object_no) {
    EXPECT_EQ(object_no, 0);
    let_go.set_value();
    replaced_future.wait();
  });
  ASSERT_TRUE(object->TryStartAsyncWriteback());
  let_go.get_future().wait();

  // The write-back is over for everyone else: a sync waits no longer.
  object->WaitForAsyncWriteLocked();
  stripe.cache()->DropAllObjects();
  ASSERT_FALSE(stripe.IsCached(0));
  EXPECT_EQ(stripe.cache()->Prefetch(0), kBackObject);
  ASSERT_TRUE(stripe.IsCached(0));
  replaced.set_value();

  ASSERT_TRUE(WaitUntil([&] { return stripe.cache_holders() == 0; }));
  EXPECT_TRUE(stripe.IsCached(0));
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 1);
}

TEST_F(AsyncWriteBackTest, AFailedWriteBackSwitchesTheFileToSynchronousWriteBack) {
  struct Case {
    int32_t error_type;
    const char* logged;  // null: nothing logged
  };
  for (const Case& c :
       {Case{pbrpc::OUT_OF_QUOTA, "Async. write of stripe-file#0,0 (0) has failed because quota is exceeded."},
        Case{pbrpc::FILE_IS_NOT_FROZEN, nullptr},
        Case{pbrpc::INTERNAL_SERVER_ERROR, "Async. write of stripe-file#0,0 (0) has failed: "}}) {
    SCOPED_TRACE(c.error_type);
    CacheStripe stripe({.force_full_objects = true});
    stripe.SetFileSize(0);
    CachedObject* object = stripe.Get(0);
    const std::string data = WritePattern(kBackObject, 3);
    object->Write(0, kBackObject, data.data(), false);
    StorageFault fault = StorageFault::Error(c.error_type, "refused");
    fault.proc_id = StorageProc::kWrite;
    stripe.device().AddFault(fault);
    ScopedLogCapture log;

    ASSERT_TRUE(object->TryStartAsyncWriteback());
    ASSERT_TRUE(WaitUntil([&] { return !stripe.config()->async_writeback_enabled(); }));
    object->WaitForAsyncWriteLocked();
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged));
    } else {
      EXPECT_FALSE(log.Contains("Async. write of"));
    }
    EXPECT_TRUE(object->is_dirty());
    // No asynchronous write-back starts while the switch is off; the data
    // goes out synchronously.
    EXPECT_FALSE(object->TryStartAsyncWriteback());
    {
      MutexLock lock(object->mutex());
      EXPECT_FALSE(object->MaybeStartAsyncWriteback(&lock));
    }
    EXPECT_TRUE(object->WriteBack({}));
    EXPECT_EQ(stripe.StoredBytes(0, kBackObject), data);

    // A later successful asynchronous write-back turns it on again.
    stripe.config()->SetAsyncWritebackEnabled(true);
    object->Write(0, kBackObject, data.data(), false);
    stripe.config()->SetAsyncWritebackEnabled(true);
    ASSERT_TRUE(object->TryStartAsyncWriteback());
    object->WaitForAsyncWriteLocked();
    EXPECT_TRUE(stripe.config()->async_writeback_enabled());
    object->refcount()->Decrease();
  }
}

TEST_F(AsyncWriteBackTest, ThePeriodicCleanUpWritesOldDirtyDataBackAndThenDropsTheObject) {
  InstallFakeClock();
  SetFakeTimeMs(10000);
  // Later tests of this process must not inherit a frozen clock when an
  // assertion below leaves early.
  struct ClockShutdown {
    ~ClockShutdown() { FakeClock::Shutdown(); }
  } clock_shutdown;
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  AddDirtyObject(&stripe, 0);
  const int64_t started = cache_metrics::async_writes.Value();

  SetFakeTimeMs(14000);  // idle, but not for long enough
  stripe.cache()->PeriodicEvictionPass();
  EXPECT_EQ(cache_metrics::async_writes.Value(), started);
  SetFakeTimeMs(16000);
  stripe.cache()->PeriodicEvictionPass();
  EXPECT_EQ(cache_metrics::async_writes.Value(), started + 1);
  // The end of the write-back or the next run drops it. A run that finds the
  // cache busy with the write-back's end gives way, as the timer's run does.
  ASSERT_TRUE(WaitUntil([&] {
    try {
      stripe.cache()->PeriodicEvictionPass();
    } catch (const MutexNotAcquiredException&) {
      return false;
    }
    return !stripe.IsCached(0);
  }));
  EXPECT_EQ(stripe.StoredBytes(0, kBackObject), WritePattern(kBackObject, 1));
}

// ---------------------------------------------------------------------------
// The dirty-object limit

class DirtyObjectLimitTest : public ::testing::Test {
 protected:
  DirtyObjectLimitTest() {
    InstallFakeClock();
    SetFakeTimeMs(1000);
  }
  ~DirtyObjectLimitTest() override { FakeClock::Shutdown(); }

  void Check(CacheStripe* stripe) {
    MutexLock lock(stripe->cache()->cache_mutex());
    stripe->cache()->WriteBackOldestDirtyObject();
  }
};

TEST_F(DirtyObjectLimitTest, TheLimitGrowsOnlyAfterThreeChecksPastTheDelayUpToTheMaximum) {
  CacheStripe stripe;
  std::vector<int64_t> limits = {stripe.cache()->max_dirty_objects()};
  int64_t now_ms = 1000;
  for (int32_t check = 0; check < 40; ++check) {
    // Checks within the delay count, but never change the limit.
    Check(&stripe);
    now_ms += 1001;
    SetFakeTimeMs(now_ms);
    Check(&stripe);
    if (stripe.cache()->max_dirty_objects() != limits.back()) limits.push_back(stripe.cache()->max_dirty_objects());
  }
  EXPECT_EQ(limits, (std::vector<int64_t>{10, 15, 23, 35, 53, 80, 120, 180, 270, 405, 600}));
}

TEST_F(DirtyObjectLimitTest, OldDirtyObjectsAreWrittenBackByTheNextWriterAndLowerTheLimitToNoLessThanThree) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  AddDirtyObject(&stripe, 0, 1);
  AddDirtyObject(&stripe, 1, 2);
  const int64_t evicted_dirty = cache_metrics::evict_dirty_object.Value();

  // Within the delay and below the limit: nothing happens.
  SetFakeTimeMs(1500);
  Check(&stripe);
  EXPECT_TRUE(stripe.Writes().empty());

  // Past the delay the oldest goes out on the caller's thread and leaves.
  SetFakeTimeMs(2100);
  Check(&stripe);
  ASSERT_EQ(stripe.Writes().size(), 1u);
  EXPECT_EQ(stripe.Writes()[0].request.write_request().object_number(), 0);
  EXPECT_FALSE(stripe.IsCached(0));
  EXPECT_EQ(cache_metrics::evict_dirty_object.Value(), evicted_dirty + 1);
  EXPECT_EQ(stripe.cache()->max_dirty_objects(), 3);

  // Three dirty objects reach the lowered limit: the oldest one goes,
  // however young.
  AddDirtyObject(&stripe, 2, 3);
  AddDirtyObject(&stripe, 3, 4);
  EXPECT_EQ(stripe.cache()->dirty_object_count(), 3);
  Check(&stripe);
  ASSERT_EQ(stripe.Writes().size(), 2u);
  EXPECT_EQ(stripe.Writes()[1].request.write_request().object_number(), 1);
  EXPECT_EQ(stripe.cache()->max_dirty_objects(), 3);
  EXPECT_EQ(stripe.StoredBytes(kBackObject, kBackObject), WritePattern(kBackObject, 2));
}

TEST_F(DirtyObjectLimitTest, AFailedWriteBackOfTheLimitReachesTheWriterAndTheObjectStaysTracked) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  AddDirtyObject(&stripe, 0);
  stripe.device().AddFault(StorageFault::Error(pbrpc::OUT_OF_QUOTA, "quota"));
  SetFakeTimeMs(2100);
  EXPECT_THROW(Check(&stripe), PosixErrorException);
  EXPECT_EQ(stripe.cache()->dirty_object_count(), 1);
  Check(&stripe);
  EXPECT_FALSE(stripe.IsCached(0));
}

// ---------------------------------------------------------------------------
// Eviction of dirty objects

class DirtyEvictionTest : public ::testing::Test {
 protected:
  ~DirtyEvictionTest() override { ObjectCacheAllocator::Get()->SetTotalCacheSize(total_); }

  // The budget of the stripe's cache: `objects` objects.
  static void SetBudget(int64_t objects) {
    const int64_t caches = std::max<int64_t>(1, ObjectCacheAllocator::Get()->number_of_active_caches());
    ObjectCacheAllocator::Get()->SetTotalCacheSize(objects * kBackObject * caches);
  }

  StorageFault RefusedWritesOf(obj_t object_no) {
    StorageFault fault = StorageFault::Error(pbrpc::OUT_OF_QUOTA, "quota");
    fault.proc_id = StorageProc::kWrite;
    fault.object_number = object_no;
    fault.count = -1;
    return fault;
  }

  const int64_t total_ = ObjectCacheAllocator::Get()->total_cache_size();
};

TEST_F(DirtyEvictionTest, ADirtyVictimIsWrittenBackThenDropped) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  AddDirtyObject(&stripe, 0, 1);
  AddDirtyObject(&stripe, 1, 2);
  SetBudget(2);
  const int64_t evicted_dirty = cache_metrics::evict_dirty_object.Value();

  stripe.Get(2)->refcount()->Decrease();
  EXPECT_FALSE(stripe.IsCached(0));
  EXPECT_TRUE(stripe.IsCached(1));
  EXPECT_EQ(stripe.evicted(), std::vector<obj_t>{0});
  EXPECT_EQ(cache_metrics::evict_dirty_object.Value(), evicted_dirty + 1);
  EXPECT_EQ(stripe.StoredBytes(0, kBackObject), WritePattern(kBackObject, 1));
}

TEST_F(DirtyEvictionTest, AVictimWhoseWriteBackFailsIsSkippedAndNeverFailsTheCaller) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  AddDirtyObject(&stripe, 0, 1);
  AddDirtyObject(&stripe, 1, 2);
  SetBudget(2);
  stripe.device().AddFault(RefusedWritesOf(0));
  const int64_t failed = MetricByName<CounterMetric>("/client/cache/eviction_failed")->Value();
  ScopedLogCapture log;

  // Object 0 is the oldest, but cannot go: object 1 leaves instead.
  stripe.Get(2)->refcount()->Decrease();
  EXPECT_TRUE(stripe.IsCached(0));
  EXPECT_FALSE(stripe.IsCached(1));
  EXPECT_EQ(MetricByName<CounterMetric>("/client/cache/eviction_failed")->Value(), failed + 1);
  EXPECT_TRUE(log.Contains("Cannot write back object 0 of file stripe-file#0,0 to evict it"));

  // With every dirty object refused and nothing in use, a new object is
  // made over budget rather than waiting forever.
  stripe.device().AddFault(RefusedWritesOf(2));
  {
    CachedObject* two = stripe.Get(2);
    const std::string data(kBackBs, 't');
    two->Write(0, kBackBs, data.data(), false);
    two->refcount()->Decrease();
  }
  CachedObject* three = stripe.Get(3);
  three->refcount()->Decrease();
  EXPECT_TRUE(stripe.IsCached(0));
  EXPECT_TRUE(stripe.IsCached(2));
  EXPECT_TRUE(stripe.IsCached(3));
  EXPECT_GT(stripe.cache()->current_cache_size_allocated_bytes(), 2 * kBackObject);
  stripe.device().ClearFaults();
}

TEST_F(DirtyEvictionTest, AnExplicitEvictionWritesTheObjectBackAndDropsIt) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  AddDirtyObject(&stripe, 4);
  stripe.cache()->EvictObject(4);
  stripe.cache()->EvictObject(5);  // not cached: nothing
  EXPECT_FALSE(stripe.IsCached(4));
  EXPECT_EQ(stripe.evicted(), std::vector<obj_t>{4});
  EXPECT_EQ(stripe.StoredBytes(4 * kBackObject, kBackObject), WritePattern(kBackObject, 1));
}

}  // namespace
}  // namespace velmora
