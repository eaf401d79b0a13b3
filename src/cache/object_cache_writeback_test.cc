// Write-back inside the per-stripe object cache, against the test cluster's
// storage double over loopback: asynchronous write-backs on a small
// "async_writes" pool (held in flight by the double until the test lets
// them go), their failures, the dirty-object limit under a FakeClock, and
// eviction of dirty objects, also when their write-back keeps failing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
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
#include "io/read_result.h"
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

// A synchronous read and write through the cache's entry points.
std::string StripeRead(CacheStripe* stripe, obj_t object_no, int64_t offset, int64_t size) {
  std::string memory(static_cast<size_t>(size), '\x55');
  ReadResultCollector collector(size, memory.data());
  const int64_t bytes = stripe->cache()->Read(object_no, Range(offset, size), collector.view(), false, 0, nullptr,
                                              AccessPattern::Sequential, nullptr);
  memory.resize(static_cast<size_t>(std::max<int64_t>(bytes, 0)));
  return memory;
}

void StripeWrite(CacheStripe* stripe, obj_t object_no, int64_t offset, const std::string& data) {
  stripe->cache()->Write(object_no, Range(offset, static_cast<int64_t>(data.size())), data.data(), false, false,
                         nullptr, false, std::nullopt, AccessPattern::Sequential);
}

// The write requests of the object the storage double received (the
// test's own stores among them).
int32_t WritesOf(CacheStripe* stripe, obj_t object_no) {
  int32_t writes = 0;
  for (const auto& write : stripe->Writes()) writes += write.request.write_request().object_number() == object_no;
  return writes;
}

int64_t AsyncWriteWaits() {
  return MetricByName<CounterMetric>("/client/cache/blocked_waiting_for_async_write")->Value();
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

// ---------------------------------------------------------------------------
// The stripe's mutex while one object is busy
//
// A read that fills an object holds the object's mutex across its storage
// call, and an asynchronous write-back keeps writers of its object waiting
// until the service answers.  Whatever runs under the stripe's mutex must
// not wait for either: every other read and write of the stripe would wait
// with it, up to a storage time-out.  Each test holds one storage answer for
// object 0 and shows that the stripe's other objects are served meanwhile.

class BusyObjectTest : public ::testing::Test {
 protected:
  BusyObjectTest() {
    InstallFakeClock();
    SetFakeTimeMs(1000);
  }
  ~BusyObjectTest() override {
    ObjectCacheAllocator::Get()->SetTotalCacheSize(total_);
    FakeClock::Shutdown();
  }

  static void SetBudget(int64_t objects) {
    const int64_t caches = std::max<int64_t>(1, ObjectCacheAllocator::Get()->number_of_active_caches());
    ObjectCacheAllocator::Get()->SetTotalCacheSize(objects * kBackObject * caches);
  }

  // Object 0 dirty in its first block only, the rest of it stored; a reader
  // of its block 4 then waits for the held answer of storage with the
  // object's mutex held.  Returns once the read request is out.
  void StartReadOfObjectZeroHeld(CacheStripe* stripe) {
    stripe->StoreBytes(0, 0, stored_);
    CachedObject* zero = stripe->Get(0);
    zero->Write(0, kBackBs, written_.data(), false);
    zero->refcount()->Decrease();
    stripe->cache()->RecordIfDirty(zero);
    StorageFault hold = testing_support::HeldStorageRequest(StorageProc::kRead);
    hold.object_number = 0;
    stripe->device().AddFault(hold);
    reader_.emplace([this, stripe] { held_read_ = StripeRead(stripe, 0, 4 * kBackBs, kBackBs); });
    ASSERT_TRUE(WaitUntil([&] { return stripe->Reads().size() == 1; }));
  }

  // Lets the held answer go and checks what the held reader got.
  void FinishReadOfObjectZero(CacheStripe* stripe) {
    stripe->device().server()->ReleaseHeldResponses();
    reader_->Join();
    EXPECT_EQ(held_read_, stored_.substr(4 * kBackBs, kBackBs));
  }

  // Runs `body` on a thread and says whether it returned within 10 s (the
  // held answer is released by then either way, so the thread ends).
  static bool ReturnsWhileHeld(CacheStripe* stripe, const std::function<void()>& body) {
    std::atomic<bool> returned{false};
    WatchedThread thread([&] {
      body();
      returned.store(true);
    });
    const bool in_time = WaitUntil([&] { return returned.load(); }, std::chrono::seconds(10));
    stripe->device().server()->ReleaseHeldResponses();
    thread.Join();
    return in_time;
  }

  // Object 0 wholly dirty (written_whole_), its asynchronous write-back out
  // and held by the storage double; nobody but the write-back uses it.
  static void StartAsyncWriteOfObjectZeroHeld(CacheStripe* stripe) {
    AddDirtyObject(stripe, 0, 4);
    StorageFault hold = testing_support::HeldStorageRequest(StorageProc::kWrite);
    hold.object_number = 0;
    stripe->device().AddFault(hold);
    CachedObject* zero = stripe->Get(0);
    ASSERT_TRUE(zero->TryStartAsyncWriteback());
    zero->refcount()->Decrease();
    ASSERT_TRUE(WaitUntil([&] { return WritesOf(stripe, 0) == 1; }));
  }

  // Runs `waiter` on a thread until it waits for object 0's held
  // write-back, then reads `range` of object `other` on another thread.
  // Whether that read ended within 10 s while `waiter` still waited; both
  // have ended when this returns, the read's bytes in `read`.
  static bool ReadsWhileWaitingForAsyncWrite(CacheStripe* stripe, const std::function<void()>& waiter, obj_t other,
                                             Range range, std::string* read) {
    const int64_t waits = AsyncWriteWaits();
    std::atomic<bool> waited{false};
    WatchedThread waiting([&] {
      waiter();
      waited.store(true);
    });
    EXPECT_TRUE(WaitUntil([&] { return AsyncWriteWaits() > waits; }));
    std::atomic<bool> done{false};
    WatchedThread reader([&] {
      *read = StripeRead(stripe, other, range.Begin(), range.size());
      done.store(true);
    });
    const bool in_time = WaitUntil([&] { return done.load(); }, std::chrono::seconds(10));
    EXPECT_FALSE(waited.load()) << "the write-back was let go before";
    stripe->device().server()->ReleaseHeldResponses();
    waiting.Join();
    reader.Join();
    return in_time;
  }

  // Object 0 left the cache, written once with its data.
  static void ExpectObjectZeroWrittenAndGone(CacheStripe* stripe) {
    ASSERT_TRUE(WaitUntil([&] { return stripe->cache_holders() == 0; }));
    EXPECT_FALSE(stripe->IsCached(0));
    EXPECT_FALSE(stripe->cache()->IsInDirtyObjects(0));
    EXPECT_EQ(stripe->evicted(), std::vector<obj_t>{0});
    EXPECT_EQ(WritesOf(stripe, 0), 1);
    EXPECT_EQ(stripe->StoredBytes(0, kBackObject), WritePattern(kBackObject, 4));
  }

  ThreadPoolExecutor pool_{"async_writes_test", 2};
  ScopedAsyncWritesExecutor async_writes_{&pool_};
  const int64_t total_ = ObjectCacheAllocator::Get()->total_cache_size();
  const std::string stored_ = WritePattern(kBackObject, 7);
  const std::string written_ = WritePattern(kBackBs, 8);
  std::optional<WatchedThread> reader_;
  std::string held_read_;
};

// A writer's miss picks the oldest dirty object to write back first; the
// busy object 0 is passed over (below the dirty-object limit nothing goes
// out, at the limit the next oldest one does) and the write ends while the
// read of object 0 still waits.  The choice used to wait for object 0's
// mutex under the stripe's mutex, which held up the whole stripe.
TEST_F(BusyObjectTest, TheWriteBackChoicePassesOverAnObjectWhoseReadWaitsForStorage) {
  struct Case {
    const char* name;
    int32_t more_dirty_objects;  // besides object 0; 9 reach the limit of 10
    std::vector<int64_t> written;
  };
  const Case cases[] = {
      {"below the limit", 0, {}},
      {"at the limit", 9, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe({.force_full_objects = true});
    stripe.SetFileSize(20 * kBackObject);
    stripe.StoreBytes(1, 0, WritePattern(kBackObject, 9));
    StartReadOfObjectZeroHeld(&stripe);
    for (int32_t i = 0; i < c.more_dirty_objects; ++i) AddDirtyObject(&stripe, 3 + i, i + 2);
    ASSERT_EQ(stripe.cache()->dirty_object_count(), 1 + c.more_dirty_objects);
    const size_t writes_before = stripe.Writes().size();

    const std::string data = WritePattern(kBackBs, 3);
    std::string other;
    const bool returned = ReturnsWhileHeld(&stripe, [&] {
      StripeWrite(&stripe, 2, 0, data);
      other = StripeRead(&stripe, 1, 0, kBackBs);
    });
    EXPECT_TRUE(returned) << "the write and the read waited for object 0's held read";
    FinishReadOfObjectZero(&stripe);
    EXPECT_EQ(other, WritePattern(kBackObject, 9).substr(0, kBackBs));
    std::vector<int64_t> written;
    for (const auto& write : stripe.Writes()) written.push_back(write.request.write_request().object_number());
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(writes_before));
    // The write of object 2 itself may go out in the background as well.
    EXPECT_THAT(written, ::testing::IsSupersetOf(c.written));
    EXPECT_THAT(written, ::testing::Not(::testing::Contains(0)));
    EXPECT_TRUE(stripe.IsCached(0));
    // Object 0's dirty block is still tracked, and goes out with the flush.
    EXPECT_TRUE(stripe.cache()->IsInDirtyObjects(0));
    stripe.cache()->Flush();
    EXPECT_EQ(stripe.StoredBytes(0, kBackBs), written_);
    EXPECT_EQ(stripe.StoredBytes(2 * kBackObject, kBackBs), data);
  }
}

// A miss over budget evicts: the clean idle object 1 leaves, the busy
// object 0 is passed over.  The choice used to wait for object 0's mutex
// under the stripe's mutex.
TEST_F(BusyObjectTest, AnEvictionPassesOverAnObjectWhoseReadWaitsForStorage) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(4 * kBackObject);
  stripe.StoreBytes(1, 0, WritePattern(kBackObject, 9));
  stripe.StoreBytes(2, 0, WritePattern(kBackObject, 10));
  StartReadOfObjectZeroHeld(&stripe);
  // Read in part, so that it stays cached.
  EXPECT_EQ(StripeRead(&stripe, 1, 0, kBackBs), WritePattern(kBackObject, 9).substr(0, kBackBs));
  SetBudget(2);

  std::string read;
  const bool returned = ReturnsWhileHeld(&stripe, [&] { read = StripeRead(&stripe, 2, 0, kBackBs); });
  EXPECT_TRUE(returned) << "the eviction waited for object 0's held read";
  FinishReadOfObjectZero(&stripe);
  EXPECT_EQ(read, WritePattern(kBackObject, 10).substr(0, kBackBs));
  EXPECT_EQ(stripe.evicted(), std::vector<obj_t>{1});
  EXPECT_TRUE(stripe.IsCached(0));
  stripe.cache()->Flush();
  EXPECT_EQ(stripe.StoredBytes(0, kBackBs), written_);
}

// Object 0's write-back is out in the background, and three callers must
// wait for it before they drop the object: the writer whose miss finds it
// the oldest dirty object (back-pressure), an eviction whose only victim it
// is, and the eviction before a bypass.  Each waits without the stripe's
// mutex, so a read of another object goes on meanwhile; then object 0
// leaves the cache, written once.  They used to wait under the mutex.
TEST_F(BusyObjectTest, AWaitForAnObjectsAsyncWriteHoldsUpNoOtherObject) {
  struct Case {
    const char* name;
    std::function<void(CacheStripe*)> waiter;
    // Object 1 is in use meanwhile (the eviction cannot take it).
    bool hold_object_one;
  };
  const std::string data = WritePattern(kBackBs, 3);
  const Case cases[] = {
      {"the oldest dirty object before a write",
       [&](CacheStripe* stripe) {
         // Old by now.
         SetFakeTimeMs(2100);
         StripeWrite(stripe, 2, 0, data);
       },
       false},
      {"the only victim of an eviction",
       [&](CacheStripe* stripe) {
         SetBudget(2);
         EXPECT_EQ(StripeRead(stripe, 2, 0, kBackBs), WritePattern(kBackObject, 10).substr(0, kBackBs));
       },
       true},
      {"the eviction before a bypass", [&](CacheStripe* stripe) { stripe->cache()->EvictObject(0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFakeTimeMs(1000);
    CacheStripe stripe({.force_full_objects = true});
    stripe.SetFileSize(4 * kBackObject);
    stripe.StoreBytes(1, 0, WritePattern(kBackObject, 9));
    stripe.StoreBytes(2, 0, WritePattern(kBackObject, 10));
    CachedObject* one = nullptr;
    if (c.hold_object_one) {
      one = stripe.Get(1);
      EXPECT_EQ(CacheStripe::ReadObject(one, 0, kBackObject), WritePattern(kBackObject, 9));
    }
    StartAsyncWriteOfObjectZeroHeld(&stripe);

    std::string read;
    const bool in_time = ReadsWhileWaitingForAsyncWrite(
        &stripe, [&] { c.waiter(&stripe); }, 1, Range(kBackBs, kBackBs), &read);
    EXPECT_TRUE(in_time) << "the read waited for object 0's asynchronous write";
    if (one != nullptr) one->refcount()->Decrease();
    EXPECT_EQ(read, WritePattern(kBackObject, 9).substr(kBackBs, kBackBs));
    ExpectObjectZeroWrittenAndGone(&stripe);
    ObjectCacheAllocator::Get()->SetTotalCacheSize(total_);
  }
}

// The eviction before a bypass writes object 0 back without the stripe's
// mutex, under a use of the object.  A whole-stripe drop that comes
// meanwhile (here a discard) waits for the eviction instead of deleting the
// object under it (it used to wait only for the object's write, and could
// free the object before the eviction let its use go), then finds the
// object gone.
TEST_F(BusyObjectTest, AWholeStripeDropWaitsForTheEvictionBeforeABypass) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(4 * kBackObject);
  StartAsyncWriteOfObjectZeroHeld(&stripe);
  const int64_t waits = AsyncWriteWaits();
  WatchedThread evicting([&] { stripe.cache()->EvictObject(0); });
  ASSERT_TRUE(WaitUntil([&] { return AsyncWriteWaits() == waits + 1; }));
  std::atomic<bool> dropped{false};
  WatchedThread dropping([&] {
    stripe.cache()->DropAllObjectsDiscardingData();
    dropped.store(true);
  });
  // Held off by the stripe's I/O, the drop never comes to wait for the
  // object's write itself.
  EXPECT_FALSE(WaitUntil([&] { return AsyncWriteWaits() > waits + 1 || dropped.load(); },
                         std::chrono::seconds(1)))
      << "the drop went ahead while the eviction wrote the object back";
  stripe.device().server()->ReleaseHeldResponses();
  evicting.Join();
  dropping.Join();
  EXPECT_TRUE(dropped.load());
  ExpectObjectZeroWrittenAndGone(&stripe);
}

}  // namespace
}  // namespace velmora
