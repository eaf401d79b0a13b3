// The object cache's reads and writes against the test cluster's storage
// double over loopback: which path each takes (Random reads bypass the
// cache, small first reads are cached as blocks, sequential whole objects as
// full objects, direct reads and writes go to the storage service), when
// dirty data goes out, how short reads and deallocations past the end of
// the file behave, the switch to block locking, and blocks past 2^31.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/block_marker.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "io/read_result.h"
#include "metrics/counter_metrics.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait_until.h"
#include "tests/support/watched_thread.h"

namespace velmora {
namespace {

using testcluster::StorageProc;
using testing_support::CacheStripe;
using testing_support::WritePattern;
using testing_support::WatchedThread;

constexpr int32_t kRwBs = 4096;
constexpr int64_t kRwObject = 32 * kRwBs;

int64_t RwCounter(const char* name) { return MetricByName<CounterMetric>(name)->Value(); }

// A synchronous read through the cache's entry point.
std::string CacheRead(CacheStripe* stripe, obj_t object_no, int64_t offset, int64_t size, int64_t* bytes,
                      AccessPattern pattern = AccessPattern::Sequential, bool direct = false) {
  std::string memory(static_cast<size_t>(size), '\x55');
  ReadResultCollector collector(size, memory.data());
  *bytes = stripe->cache()->Read(object_no, Range(offset, size), collector.view(), direct, 0, nullptr, pattern,
                                 nullptr);
  return memory;
}

void CacheWrite(CacheStripe* stripe, obj_t object_no, int64_t offset, const std::string& data, bool sync = false,
                bool direct = false, AccessPattern pattern = AccessPattern::Sequential) {
  stripe->cache()->Write(object_no, Range(offset, static_cast<int64_t>(data.size())), data.data(), sync, direct,
                         nullptr, false, std::nullopt, pattern);
}

TEST(ObjectCacheReadTest, ARandomReadGoesStraightToStorageAndLeavesNothingCached) {
  CacheStripe stripe;
  const std::string stored = WritePattern(kRwObject, 3);
  stripe.StoreBytes(0, 0, stored);
  stripe.SetFileSize(kRwObject);
  int64_t bytes = 0;
  EXPECT_EQ(CacheRead(&stripe, 0, 8192, 4096, &bytes, AccessPattern::Random), stored.substr(8192, 4096));
  EXPECT_EQ(bytes, 4096);
  ASSERT_EQ(stripe.Reads().size(), 1u);
  EXPECT_EQ(stripe.Reads()[0].request.read_request().bytes_to_read(), 4096);
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);

  // While a cached operation holds the object the bypass is refused: the
  // read goes through a cached object, which it drops afterwards.
  stripe.cache()->StartCachedOperation(0);
  EXPECT_EQ(CacheRead(&stripe, 0, 0, 4096, &bytes, AccessPattern::Random), stored.substr(0, 4096));
  stripe.cache()->EndCachedOperation(0);
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);
}

TEST(ObjectCacheReadTest, TheFirstReadChoosesTheObjectsLayout) {
  struct Case {
    const char* name;
    int64_t object_size;
    int64_t size;
    bool as_blocks;
  };
  const Case cases[] = {
      {"a small first read is cached as blocks", kRwObject, 4096, true},
      {"a first read of a whole 1 MiB object is cached whole", 1 << 20, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe({.object_size = c.object_size});
    const std::string stored = WritePattern(static_cast<size_t>(c.object_size), 5);
    stripe.StoreBytes(0, 0, stored);
    stripe.SetFileSize(c.object_size);
    const int64_t blocks = cache_metrics::cached_as_blocks.Value();
    const int64_t full = cache_metrics::cached_as_full_object.Value();
    int64_t bytes = 0;
    EXPECT_EQ(CacheRead(&stripe, 0, 0, c.size, &bytes), stored.substr(0, static_cast<size_t>(c.size)));
    EXPECT_EQ(bytes, c.size);
    EXPECT_EQ(cache_metrics::cached_as_blocks.Value() - blocks, c.as_blocks ? 1 : 0);
    EXPECT_EQ(cache_metrics::cached_as_full_object.Value() - full, c.as_blocks ? 0 : 1);
  }
}

TEST(ObjectCacheReadTest, AShortReadIsPaddedWithZerosAndCountsWholeBeforeTheLastObject) {
  CacheStripe stripe;
  // Object 0 holds only 1000 stored bytes (the rest is a hole); the file
  // ends 100 bytes into block 2 of object 1.
  stripe.StoreBytes(0, 0, WritePattern(1000, 2));
  stripe.StoreBytes(1, 0, WritePattern(2 * kRwBs + 100, 3));
  stripe.SetFileSize(kRwObject + 2 * kRwBs + 100);
  int64_t bytes = 0;
  EXPECT_EQ(CacheRead(&stripe, 0, 0, 8192, &bytes), WritePattern(1000, 2) + std::string(8192 - 1000, '\0'));
  EXPECT_EQ(bytes, 8192);
  const std::string tail = CacheRead(&stripe, 1, 2 * kRwBs, kRwBs, &bytes);
  EXPECT_EQ(bytes, 100);
  EXPECT_EQ(tail, WritePattern(2 * kRwBs + 100, 3).substr(2 * kRwBs) + std::string(kRwBs - 100, '\0'));
}

TEST(ObjectCacheReadTest, DirectReadsBypassTheCacheUntilBlockLockingIsOn) {
  CacheStripe stripe;
  const std::string stored = WritePattern(2 * kRwObject, 7);
  stripe.StoreBytes(0, 0, stored.substr(0, kRwObject));
  stripe.StoreBytes(1, 0, stored.substr(kRwObject));
  stripe.SetFileSize(2 * kRwObject);
  const int64_t direct = RwCounter("/client/cache/read_operations_direct");
  int64_t bytes = 0;
  EXPECT_EQ(CacheRead(&stripe, 0, 4096, 8192, &bytes, AccessPattern::Sequential, true), stored.substr(4096, 8192));
  EXPECT_EQ(RwCounter("/client/cache/read_operations_direct") - direct, 1);
  EXPECT_EQ(stripe.Reads().back().request.read_request().bytes_to_read(), 8192);

  // An unaligned direct write turns block locking on for good; a direct read
  // then goes through the cache (as blocks, dropped afterwards).
  const int64_t unaligned = RwCounter("/client/cache/unaligned_direct_write");
  CacheWrite(&stripe, 1, 100, "abc", false, true);
  EXPECT_TRUE(stripe.cache()->block_locking());
  EXPECT_EQ(RwCounter("/client/cache/unaligned_direct_write") - unaligned, 1);
  EXPECT_EQ(stripe.StoredBytes(kRwObject + 100, 3), "abc");
  const int64_t blocks = cache_metrics::cached_as_blocks.Value();
  std::string expected = stored.substr(kRwObject, 8192);
  expected.replace(100, 3, "abc");
  EXPECT_EQ(CacheRead(&stripe, 1, 0, 8192, &bytes, AccessPattern::Sequential, true), expected);
  EXPECT_EQ(cache_metrics::cached_as_blocks.Value() - blocks, 1);
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);
}


// A read that waits for storage holds its object, and only it: looking the
// object up again (as a second reader or the prefetcher does, under the
// cache's mutex) returns at once, and another object of the stripe is read
// meanwhile.  The lookup used to wait for the busy object under the cache's
// mutex, which held up every read of the stripe until storage answered.
TEST(ObjectCacheReadTest, AReadWaitingForStorageHoldsUpNoOtherObject) {
  CacheStripe stripe({.force_full_objects = true});
  for (obj_t n = 0; n < 2; ++n) stripe.StoreBytes(n, 0, WritePattern(kRwObject, static_cast<int>(n) + 1));
  stripe.SetFileSize(2 * kRwObject);
  testcluster::StorageFault hold = testing_support::HeldStorageRequest(StorageProc::kRead);
  hold.object_number = 0;
  stripe.device().AddFault(hold);
  int64_t held_bytes = 0;
  std::string held;
  WatchedThread reader([&] { held = CacheRead(&stripe, 0, 0, kRwObject, &held_bytes); });
  ASSERT_TRUE(WaitUntil([&] { return stripe.Reads().size() == 1; }));

  std::atomic<bool> looked_up{false};
  WatchedThread again([&] {
    CachedObject* object = stripe.Get(0);
    looked_up = true;
    object->refcount()->Decrease();
  });
  const bool returned = WaitUntil([&] { return looked_up.load(); }, std::chrono::seconds(10));
  EXPECT_TRUE(returned) << "the lookup waited for the held read";
  if (returned) {
    int64_t bytes = 0;
    EXPECT_EQ(CacheRead(&stripe, 1, 0, kRwObject, &bytes), WritePattern(kRwObject, 2));
    EXPECT_EQ(bytes, kRwObject);
  }
  stripe.device().server()->ReleaseHeldResponses();
  reader.Join();
  again.Join();
  EXPECT_EQ(held_bytes, kRwObject);
  EXPECT_EQ(held, WritePattern(kRwObject, 1));
}

// Discarding the caches (a segment's DiscardCaches) while a write is in
// progress: the discard waits for it, then drops the object.  It used to
// delete the object under the writer, which ended the process on the
// object's use count (or wrote into freed memory).  The writer is held in
// the segment-size callback, where it holds its use of the object and not
// the object's mutex.
TEST(ObjectCacheWriteTest, DiscardingTheCacheWaitsForTheOperationsInFlight) {
  std::latch entered(1);
  std::latch go_on(1);
  std::atomic<bool> held_once{false};
  CacheStripe stripe({.segment_size_update = [&](const FileSizeRecord&) {
    if (held_once.exchange(true)) return;
    entered.count_down();
    go_on.wait();
  }});
  stripe.SetFileSize(0);
  const std::string data = WritePattern(2 * kRwBs, 4);
  WatchedThread writer([&] { CacheWrite(&stripe, 0, 0, data, true); });
  entered.wait();
  std::atomic<bool> discarded{false};
  WatchedThread discarder([&] {
    stripe.cache()->DropAllObjectsDiscardingData();
    discarded = true;
  });
  EXPECT_FALSE(WaitUntil([&] { return discarded.load(); }, std::chrono::milliseconds(200)));
  go_on.count_down();
  writer.Join();
  discarder.Join();
  EXPECT_EQ(stripe.StoredBytes(0, 2 * kRwBs), data);
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);
}

TEST(ObjectCacheWriteTest, ASyncWriteIsWrittenBackBeforeItReturnsAndAPlainOneWaits) {
  CacheStripe stripe;
  stripe.SetFileSize(0);
  std::atomic<int64_t> reported{-1};
  const std::string data = WritePattern(3 * kRwBs, 4);
  stripe.cache()->Write(0, Range(0, 3 * kRwBs), data.data(), true, false,
                        [&](int64_t bytes) { reported.store(bytes); }, false, std::nullopt, AccessPattern::Sequential);
  EXPECT_EQ(reported.load(), 3 * kRwBs);
  ASSERT_EQ(stripe.Writes().size(), 1u);
  EXPECT_TRUE(stripe.Writes()[0].request.write_request().sync());
  EXPECT_EQ(stripe.StoredBytes(0, 3 * kRwBs), data);
  EXPECT_EQ(stripe.LocalFileSize(), 3 * kRwBs);
  // Written back and clean: it left the cache.
  EXPECT_FALSE(stripe.IsCached(0));

  // A plain write stays dirty in the cache until its write-back.
  CacheWrite(&stripe, 1, 0, data);
  EXPECT_EQ(stripe.Writes().size(), 1u);
  EXPECT_TRUE(stripe.cache()->IsInDirtyObjects(1));
  EXPECT_EQ(stripe.LocalFileSize(), kRwObject + 3 * kRwBs);
}

// Readers of an object that synchronous writes keep replacing get one whole
// write or the other, never a mix, whether the object is still cached or read
// back from storage (CRCs checked, every block's entry in one answer); and
// every write leaves the storage file whole.
TEST(ObjectCacheWriteTest, ReadsDuringSyncWritesOfTheSameObjectSeeWholeWrites) {
  CacheStripe stripe({.verify_crc = true});
  stripe.SetFileSize(0);
  const std::string first = WritePattern(kRwObject, 1);
  const std::string second = WritePattern(kRwObject, 2);
  CacheWrite(&stripe, 0, 0, first, true);
  constexpr int kWrites = 40;
  std::atomic<bool> writing{true};
  std::atomic<int> mixed{0};
  std::atomic<int> reads{0};
  auto reader = [&] {
    // At least a few reads, also when the writes end first.
    while (writing.load() || reads.load() < 4) {
      int64_t bytes = 0;
      const std::string got = CacheRead(&stripe, 0, 0, kRwObject, &bytes);
      if (bytes != kRwObject || (got != first && got != second)) mixed.fetch_add(1);
      reads.fetch_add(1);
    }
  };
  WatchedThread reader_a(reader);
  WatchedThread reader_b(reader);
  for (int i = 0; i < kWrites; ++i) CacheWrite(&stripe, 0, 0, i % 2 == 0 ? second : first, true);
  writing.store(false);
  reader_a.Join();
  reader_b.Join();
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(stripe.StoredBytes(0, kRwObject), first);
  EXPECT_EQ(stripe.LocalFileSize(), kRwObject);
}

TEST(ObjectCacheWriteTest, DirectAndRandomWritesGoStraightToStorage) {
  struct Case {
    const char* name;
    bool direct;
    AccessPattern pattern;
    bool sync;
  };
  const Case cases[] = {
      {"direct", true, AccessPattern::Sequential, false},
      {"random pattern", false, AccessPattern::Random, false},
      {"direct and sync", true, AccessPattern::Sequential, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe;
    stripe.SetFileSize(0);
    const std::string data = WritePattern(2 * kRwBs, 6);
    CacheWrite(&stripe, 0, kRwBs, data, c.sync, c.direct, c.pattern);
    ASSERT_EQ(stripe.Writes().size(), 1u);
    EXPECT_EQ(stripe.Writes()[0].request.write_request().sync(), c.sync);
    EXPECT_EQ(stripe.StoredBytes(kRwBs, 2 * kRwBs), data);
    EXPECT_EQ(stripe.LocalFileSize(), 3 * kRwBs);
    EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);
  }
}

TEST(ObjectCacheWriteTest, AnUnalignedDirectAppendAsksForTheStoredSizeFirst) {
  CacheStripe stripe;
  // Another client appended behind this one's back.
  stripe.StoreBytes(0, 0, WritePattern(5000, 1));
  stripe.SetFileSize(1000);
  const int64_t appends = RwCounter("/client/cache/unaligned_direct_appends");
  CacheWrite(&stripe, 0, 5000, "tail", false, true);
  EXPECT_EQ(RwCounter("/client/cache/unaligned_direct_appends") - appends, 1);
  EXPECT_EQ(stripe.Requests(StorageProc::kGetFileSize).size(), 1u);
  EXPECT_EQ(stripe.StoredBytes(0, 5004), WritePattern(5000, 1) + "tail");
  EXPECT_EQ(stripe.LocalFileSize(), 5004);
}

TEST(ObjectCacheWriteTest, ADeallocationFromTheEndOfTheFileOnSendsNothing) {
  CacheStripe stripe;
  stripe.StoreBytes(0, 0, WritePattern(2 * kRwBs, 1));
  stripe.SetFileSize(2 * kRwBs);
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct);
    std::vector<int64_t> reported;
    stripe.cache()->Write(0, Range(2 * kRwBs, 4 * kRwBs), nullptr, false, direct,
                          [&](int64_t bytes) { reported.push_back(bytes); }, true, std::nullopt,
                          AccessPattern::Sequential);
    EXPECT_EQ(reported, std::vector<int64_t>{0});
  }
  EXPECT_EQ(stripe.Writes().size(), 1u);

  // A direct deallocation inside the file releases its blocks.
  std::atomic<int64_t> reported{-1};
  stripe.cache()->Write(0, Range(0, kRwBs), nullptr, false, true, [&](int64_t bytes) { reported.store(bytes); },
                        true, std::nullopt, AccessPattern::Sequential);
  ASSERT_TRUE(WaitUntil([&] { return reported.load() >= 0; }));
  EXPECT_EQ(reported.load(), kRwBs);
  EXPECT_TRUE(stripe.Writes().back().request.write_request().deallocate_blocks());
  EXPECT_EQ(stripe.StoredBytes(0, kRwBs), std::string(kRwBs, '\0'));
}

TEST(ObjectCacheWriteTest, BlocksPastTwoToTheThirtyOneAreLockedWithoutOverflow) {
  CacheStripe stripe;
  // Object 2^27 of 32 blocks each: its blocks are numbered past 2^31.
  const obj_t far = obj_t{1} << 27;
  stripe.SetFileSize(far * kRwObject);
  CacheWrite(&stripe, far, 10, "on", false, true);
  ASSERT_TRUE(stripe.cache()->block_locking());
  const std::string data = WritePattern(kRwBs, 9);
  CacheWrite(&stripe, far, kRwBs, data, true);
  int64_t bytes = 0;
  EXPECT_EQ(CacheRead(&stripe, far, kRwBs, kRwBs, &bytes), data);
  EXPECT_EQ(bytes, kRwBs);
  EXPECT_EQ(stripe.StoredBytes(far * kRwObject + 10, 2), "on");
}

TEST(ObjectCacheWriteVolatileTest, CleanDataEntersTheCacheAndIsReadFromIt) {
  CacheStripe stripe;
  stripe.SetFileSize(0);
  const std::string data = WritePattern(2 * kRwBs, 8);
  BlockMarker padding(kRwObject, kRwBs);
  stripe.cache()->WriteVolatile(0, Range(0, 2 * kRwBs), data.data(), false, padding);
  EXPECT_TRUE(stripe.IsCached(0));
  EXPECT_FALSE(stripe.cache()->IsInDirtyObjects(0));
  int64_t bytes = 0;
  stripe.SetFileSize(2 * kRwBs);
  EXPECT_EQ(CacheRead(&stripe, 0, 0, 2 * kRwBs, &bytes), data);
  // Served from the cache: nothing was read or written.
  EXPECT_TRUE(stripe.Reads().empty());
  EXPECT_TRUE(stripe.Writes().empty());
}

}  // namespace
}  // namespace velmora
