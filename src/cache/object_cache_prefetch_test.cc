// The prefetch queue of the object cache against the test cluster's storage
// double: records in queue order, their pieces' states, the pause after a
// failed memory acquisition (FakeClock), and the cache's destruction with
// records queued.  Queue tasks run on an executor that the test drives, so
// every interleaving is chosen by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/range.h"
#include "cache/cached_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "cache/prefetch_operation.h"
#include "io/read_result.h"
#include "metrics/counter_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/stepped_executor.h"
#include "tests/support/wait_until.h"
#include "tests/support/watched_thread.h"
#include "threads/mutex.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CacheStripe;
using testing_support::SteppedExecutor;
using testing_support::WritePattern;
using testing_support::WatchedThread;

constexpr int64_t kQueueObject = 32 * 4096;

// Sets the process's cache budget for one test.
class ScopedCacheBudget {
 public:
  explicit ScopedCacheBudget(int64_t bytes) : previous_(ObjectCacheAllocator::Get()->total_cache_size()) {
    ObjectCacheAllocator::Get()->SetTotalCacheSize(bytes);
  }
  ~ScopedCacheBudget() { ObjectCacheAllocator::Get()->SetTotalCacheSize(previous_); }
  ScopedCacheBudget(const ScopedCacheBudget&) = delete;
  ScopedCacheBudget& operator=(const ScopedCacheBudget&) = delete;

 private:
  const int64_t previous_;
};

class PrefetchQueueTest : public ::testing::Test {
 protected:
  // A stripe whose storage file holds `objects` whole objects.
  std::unique_ptr<CacheStripe> MakeStripe(int32_t objects) {
    auto stripe = std::make_unique<CacheStripe>();
    for (int32_t n = 0; n < objects; ++n) stripe->StoreBytes(n, 0, WritePattern(kQueueObject, n + 1));
    stripe->SetFileSize(objects * kQueueObject);
    return stripe;
  }

  // The handle of objects [first, first + count) of the stripe (absolute
  // and relative coordinates alike).
  PrefetchOperation::Range Objects(int64_t first, int64_t count) {
    auto root = operation_->CreateRange();
    auto piece = root.ForSubRange(Range(first * kQueueObject, count * kQueueObject));
    EXPECT_TRUE(piece.has_value());
    return std::move(*piece);
  }

  int32_t State(int32_t index) { return operation_->GetSubOperation(index).state(); }

  static bool Cached(ObjectCacheIO* cache, obj_t object_no) {
    MutexLock lock(cache->cache_mutex());
    return cache->IsCachedUnmutexed(object_no);
  }

  // A sequential read of the whole object: it gets the object's bytes, and
  // the cache drops an object read whole.
  static void ReadWhole(ObjectCacheIO* cache, obj_t object_no) {
    std::string memory(static_cast<size_t>(kQueueObject), 'X');
    ReadResultCollector collector(kQueueObject, memory.data());
    EXPECT_EQ(cache->Read(object_no, Range(0, kQueueObject), collector.view(), false, 0, nullptr,
                          AccessPattern::Sequential, nullptr),
              kQueueObject);
    EXPECT_EQ(memory, WritePattern(kQueueObject, static_cast<int>(object_no) + 1));
    EXPECT_FALSE(Cached(cache, object_no)) << "a whole read leaves";
  }

  SteppedExecutor executor_;
  ScopedPrefetchExecutor scoped_executor_{&executor_};
  std::shared_ptr<PrefetchOperation> operation_ =
      std::make_shared<PrefetchOperation>(0, 8 * kQueueObject);
};

TEST_F(PrefetchQueueTest, ARangeOfThreeObjectsIsQueuedReadInOrderAndEvictedWithItsObjects) {
  auto stripe = MakeStripe(3);
  ObjectCacheIO* cache = stripe->cache();
  const int64_t prefetches = MetricByName<CounterMetric>("/client/cache/prefetch_operations")->Value();
  // Sub-operation 0 is the root, 1 the stripe's range, 2..4 the objects.
  cache->QueuePrefetch(Objects(0, 3));
  EXPECT_EQ(cache->prefetch_queue_length(), 3);
  EXPECT_EQ(executor_.pending(), 3u);
  for (int32_t index : {2, 3, 4}) EXPECT_EQ(State(index), PrefetchOperation::kQueued) << index;

  // One task drains the queue; the others find nothing left.
  ASSERT_TRUE(executor_.RunOne());
  EXPECT_EQ(cache->prefetch_queue_length(), 0);
  executor_.RunAll();
  for (int32_t index : {2, 3, 4}) EXPECT_EQ(State(index), PrefetchOperation::kDone) << index;
  const auto reads = stripe->Reads();
  ASSERT_EQ(reads.size(), 3u);
  for (int64_t n = 0; n < 3; ++n) EXPECT_EQ(reads[n].request.read_request().object_number(), n);
  EXPECT_EQ(MetricByName<CounterMetric>("/client/cache/prefetch_operations")->Value(), prefetches + 3);
  EXPECT_EQ(cache->GetNumberOfCachedObjects(), 3);

  // The piece lives as long as its object stays cached.
  ASSERT_TRUE(cache->DropObjectIfClean(1));
  EXPECT_EQ(State(3), PrefetchOperation::kEvicted);
  EXPECT_EQ(State(2), PrefetchOperation::kDone);
}

TEST_F(PrefetchQueueTest, ARecordWhoseOperationIsGoneIsSkippedWithoutARead) {
  auto stripe = MakeStripe(2);
  ObjectCacheIO* cache = stripe->cache();
  cache->QueuePrefetch(Objects(0, 2));
  operation_.reset();
  executor_.RunAll();
  EXPECT_TRUE(stripe->Reads().empty());
  EXPECT_EQ(cache->prefetch_queue_length(), 0);
  EXPECT_EQ(cache->GetNumberOfCachedObjects(), 0);
}

TEST_F(PrefetchQueueTest, AFailedReadFailsItsPieceAndTheTaskGoesOn) {
  auto stripe = MakeStripe(2);
  ObjectCacheIO* cache = stripe->cache();
  StorageFault fault = StorageFault::Error(pbrpc::STORAGE_ERROR, "sector gone");
  fault.proc_id = StorageProc::kRead;
  fault.object_number = 0;
  stripe->device().AddFault(fault);
  ScopedLogCapture logs;

  cache->QueuePrefetch(Objects(0, 2));
  ASSERT_TRUE(executor_.RunOne());
  const PrefetchOperation::SubOperation failed = operation_->GetSubOperation(2);
  EXPECT_EQ(failed.state(), PrefetchOperation::kFailed);
  EXPECT_THAT(failed.error(), testing::HasSubstr("sector gone"));
  EXPECT_EQ(State(3), PrefetchOperation::kDone);
  EXPECT_TRUE(logs.Contains("Exception caught during prefetch: "));
  executor_.RunAll();
}

TEST_F(PrefetchQueueTest, WithoutMemoryTheRecordStaysFirstAndTheQueueRestsFiveMilliseconds) {
  InstallFakeClock();
  SetFakeTimeMs(1000);
  {
    auto stripe = MakeStripe(2);
    ObjectCacheIO* cache = stripe->cache();
    // Room for one object, taken by one that is in use.
    ScopedCacheBudget budget(kQueueObject);
    CachedObject* busy = stripe->Get(1);
    cache->QueuePrefetch(Objects(0, 1));
    ASSERT_TRUE(executor_.RunOne());
    EXPECT_EQ(cache->prefetch_queue_length(), 1);
    EXPECT_EQ(State(2), PrefetchOperation::kQueued);
    EXPECT_TRUE(stripe->Reads().empty());

    // Room again 2 ms later: the object leaving starts a task, which rests.
    SetFakeTimeMs(1002);
    busy->refcount()->Decrease();
    ASSERT_TRUE(cache->DropObjectIfClean(1));
    ASSERT_EQ(executor_.pending(), 1u);
    ASSERT_TRUE(executor_.RunOne());
    EXPECT_EQ(State(2), PrefetchOperation::kQueued);
    EXPECT_TRUE(stripe->Reads().empty());

    // 5 ms after the failure a task reads it.
    SetFakeTimeMs(1005);
    cache->AnalyseAndMaybeStartHandlePrefetchQueue();
    ASSERT_EQ(executor_.pending(), 1u);
    ASSERT_TRUE(executor_.RunOne());
    EXPECT_EQ(State(2), PrefetchOperation::kDone);
    EXPECT_EQ(stripe->Reads().size(), 1u);
    EXPECT_EQ(cache->prefetch_queue_length(), 0);
  }
  FakeClock::Shutdown();
}

TEST_F(PrefetchQueueTest, ATaskEvictsAnIdleObjectForItsRecordAndReadsIt) {
  InstallFakeClock();
  SetFakeTimeMs(1000);
  {
    auto stripe = MakeStripe(2);
    ObjectCacheIO* cache = stripe->cache();
    ScopedCacheBudget budget(kQueueObject);
    CachedObject* idle = stripe->Get(1);
    idle->refcount()->Decrease();
    SetFakeTimeMs(1001);
    cache->QueuePrefetch(Objects(0, 1));
    // The eviction's look at the queue runs while this task waits for its
    // object; the task then reads its record.
    ASSERT_TRUE(executor_.RunOne());
    EXPECT_EQ(State(2), PrefetchOperation::kDone);
    EXPECT_EQ(stripe->evicted(), std::vector<obj_t>{1});
    EXPECT_TRUE(Cached(cache, 0));
    EXPECT_FALSE(Cached(cache, 1));
    executor_.RunAll();
  }
  FakeClock::Shutdown();
}

TEST_F(PrefetchQueueTest, ASecondTaskNeitherPassesATakenRecordNorHoldsUpQueueing) {
  auto stripe = MakeStripe(2);
  ObjectCacheIO* cache = stripe->cache();
  cache->StartAsyncPrefetch(Objects(0, 1));
  std::optional<WatchedThread> first;
  std::optional<WatchedThread> second;
  {
    // The first task takes its record and waits for the cache in
    // GetOrCreateForPrefetch.
    MutexLock hold(cache->cache_mutex());
    first.emplace([&] { executor_.RunOne(); });
    ASSERT_TRUE(WaitUntil([&] { return cache->prefetch_queue_front_taken(); }));
    // Queueing takes no cache lock: it returns while the task waits.
    cache->StartAsyncPrefetch(Objects(1, 1));
    EXPECT_EQ(cache->prefetch_queue_length(), 2);
    second.emplace([&] { executor_.RunOne(); });
    ASSERT_TRUE(WaitUntil([&] { return cache->prefetch_tasks_waiting_for_front() == 1; }));
    EXPECT_EQ(State(1), PrefetchOperation::kQueued);
    EXPECT_EQ(State(3), PrefetchOperation::kQueued);
  }
  first->Join();
  second->Join();
  executor_.RunAll();
  EXPECT_EQ(State(1), PrefetchOperation::kDone);
  EXPECT_EQ(State(3), PrefetchOperation::kDone);
  EXPECT_EQ(cache->prefetch_queue_length(), 0);
}

TEST_F(PrefetchQueueTest, DestroyingTheCacheEvictsQueuedRecordsAndWaitsForItsTasks) {
  auto stripe = MakeStripe(2);
  stripe->cache()->QueuePrefetch(Objects(0, 2));
  ASSERT_EQ(executor_.pending(), 2u);
  std::atomic<bool> destroyed{false};
  WatchedThread destroyer([&] {
    stripe.reset();
    destroyed.store(true);
  });
  ASSERT_TRUE(WaitUntil([&] { return State(2) == PrefetchOperation::kEvicted && State(3) == PrefetchOperation::kEvicted; }));
  // Its tasks have not run yet: the destruction waits for them.
  EXPECT_FALSE(destroyed.load());
  executor_.RunAll();
  destroyer.Join();
  EXPECT_TRUE(destroyed.load());
}

TEST_F(PrefetchQueueTest, ARangeThatCannotBeCutIntoObjectsFailsAndQueuesNothing) {
  auto stripe = MakeStripe(1);
  ObjectCacheIO* cache = stripe->cache();
  // Smaller than one object (callers align their ranges to objects).
  auto root = operation_->CreateRange();
  auto short_range = root.ForSubRange(Range(0, 100));
  ASSERT_TRUE(short_range.has_value());
  cache->QueuePrefetch(*short_range);
  EXPECT_EQ(cache->prefetch_queue_length(), 0);
  EXPECT_EQ(executor_.pending(), 0u);
  const PrefetchOperation::SubOperation failed = operation_->GetSubOperation(1);
  EXPECT_EQ(failed.state(), PrefetchOperation::kFailed);
  EXPECT_THAT(failed.error(), testing::HasSubstr("bigger than"));
}

TEST_F(PrefetchQueueTest, ASynchronousPrefetchReadsTheWholeObjectWithoutBookkeeping) {
  auto stripe = MakeStripe(2);
  ObjectCacheIO* cache = stripe->cache();
  EXPECT_EQ(cache->Prefetch(1), kQueueObject);
  EXPECT_TRUE(Cached(cache, 1));
  EXPECT_EQ(stripe->Reads().size(), 1u);
  EXPECT_EQ(executor_.pending(), 0u);

  StorageFault fault = StorageFault::Error(pbrpc::STORAGE_ERROR, "sector gone");
  fault.proc_id = StorageProc::kRead;
  stripe->device().AddFault(fault);
  EXPECT_THROW(cache->Prefetch(0), VelmoraException);
}

// A prefetch asked for before a read took its object whole and the cache
// dropped it reads nothing: the read fetched the object already.  One asked
// for after the drop reads the object again (the reader may come back), as
// does one whose object a later object's drop displaced from the record,
// and one whose object is cached again.
TEST_F(PrefetchQueueTest, APrefetchAskedBeforeAReadTookItsObjectWholeReadsNothing) {
  auto stripe = MakeStripe(18);
  ObjectCacheIO* cache = stripe->cache();
  const ObjectCacheIO::PrefetchStamp before = cache->PrefetchStampNow();
  ReadWhole(cache, 0);
  ReadWhole(cache, 1);
  const ObjectCacheIO::PrefetchStamp after = cache->PrefetchStampNow();
  stripe->device().ClearRequests();

  EXPECT_EQ(cache->PrefetchAskedAt(0, before), std::nullopt);
  EXPECT_FALSE(Cached(cache, 0));
  EXPECT_EQ(stripe->Reads().size(), 0u);

  EXPECT_EQ(cache->PrefetchAskedAt(1, after), kQueueObject) << "asked for after the drop";
  EXPECT_EQ(cache->PrefetchAskedAt(1, before), kQueueObject) << "cached again";
  EXPECT_EQ(stripe->Reads().size(), 1u);

  // Object 16 shares object 0's place in the record: object 0's earlier
  // drop is no longer known, and its prefetch reads as it always did.
  ReadWhole(cache, 16);
  EXPECT_EQ(cache->PrefetchAskedAt(16, before), std::nullopt);
  EXPECT_EQ(cache->PrefetchAskedAt(0, before), kQueueObject);
  EXPECT_EQ(stripe->Reads().size(), 3u);
}

// The queue's records are stamped when they are queued: a record whose
// object a read took whole and dropped before a task got to it is left
// unread, its piece "evicted" (a success without a latency), while the
// records of objects not read yet are read; a record queued after the drop
// reads its object again.
TEST_F(PrefetchQueueTest, AQueuedRecordWhoseObjectAReadTookWholeLeavesUnread) {
  auto stripe = MakeStripe(4);
  ObjectCacheIO* cache = stripe->cache();
  // Sub-operation 0 is the root, 1 the stripe's range, 2..4 the objects.
  cache->QueuePrefetch(Objects(0, 3));
  ASSERT_EQ(executor_.pending(), 3u);
  ReadWhole(cache, 0);
  ReadWhole(cache, 1);
  ASSERT_FALSE(testing::Test::HasFailure());
  stripe->device().ClearRequests();

  executor_.RunAll();
  const auto reads = stripe->Reads();
  ASSERT_EQ(reads.size(), 1u) << "only the object nobody read";
  EXPECT_EQ(reads[0].request.read_request().object_number(), 2);
  EXPECT_EQ(cache->prefetch_queue_length(), 0);
  EXPECT_EQ(State(2), PrefetchOperation::kEvicted);
  EXPECT_EQ(State(3), PrefetchOperation::kEvicted);
  EXPECT_EQ(State(4), PrefetchOperation::kDone);
  EXPECT_FALSE(Cached(cache, 0));
  EXPECT_FALSE(Cached(cache, 1));
  EXPECT_TRUE(Cached(cache, 2));
  EXPECT_TRUE(operation_->AllSucceeded());
  EXPECT_EQ(operation_->AverageLatencyNs(), operation_->GetSubOperation(4).LatencyNs())
      << "the skipped pieces count for nothing";

  cache->QueuePrefetch(Objects(0, 1));
  executor_.RunAll();
  ASSERT_EQ(stripe->Reads().size(), 2u) << "asked for after the drop";
  EXPECT_TRUE(Cached(cache, 0));
}

}  // namespace
}  // namespace velmora
