// The storage file size as the object cache learns it beyond its local
// record, against the test cluster's storage double over loopback: the
// getFileSize and freezeFile calls (with and without a size in the answer,
// and failing), the refresh that drops a stale last object, and the reads
// bounded by the local size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/range.h"
#include "cache/block_marker.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "io/read_result.h"
#include "metrics/counter_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CacheStripe;
using testing_support::WritePattern;

constexpr int32_t kSizeBs = 4096;
// 131072 bytes. The expected sizes below rely on the stripe's objects having this length, as
// object 1 has to start at this offset.
constexpr int64_t kSizeObject = 32 * kSizeBs;

// The metrics are globals shared by the tests of the process, so a test compares the value before
// and after instead of expecting an absolute count.
int64_t SizeCounter(const char* name) { return MetricByName<CounterMetric>(name)->Value(); }

pbrpc::OSDWriteResponse SizeUpdate(int64_t size, int64_t epoch) {
  pbrpc::OSDWriteResponse update;
  update.set_size_in_bytes(size);
  update.set_truncate_epoch(epoch);
  return update;
}

TEST(ObjectCacheSizeTest, ClampReadToLocalFileSizeBoundsReadsOfFormatsThatKeepBlockLengths) {
  CacheStripe stripe({.persistent_format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH});
  // Local size: one object and 1000 bytes.
  stripe.SetFileSize(kSizeObject + 1000);
  struct Case {
    const char* name;
    obj_t object_no;
    int64_t offset, length, bytes_read, expected;
  };
  // The first two cases and the little-produced one take the branch where the size covers what was
  // read: object 1 at offset 500 starts at 131572, and 131572 + 200 is still below 132072, so all
  // 200 bytes count. The cut case computes 132072 - 131072 = 1000. Starting at offset 5000 would
  // give -4000 and is floored to 0.
  const Case cases[] = {
      {"whole read below the size", 0, 0, 8192, 8192, 8192},
      {"more read than asked, below the size", 0, 0, 4096, 8192, 4096},
      {"read ending at the size", 1, 0, 1000, 1000, 1000},
      {"read produced past the size is cut to it", 1, 0, 4096, 4096, 1000},
      {"asked past the size, little produced", 1, 500, 4096, 200, 200},
      {"read starting at the size", 1, 1000, 4096, 4096, 0},
      {"read starting beyond the size", 1, 5000, 4096, 4096, 0},
      {"object wholly beyond the size", 3, 0, 4096, 4096, 0},
      {"nothing produced", 0, 0, 4096, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripe.cache()->ClampReadToLocalFileSize(c.object_no, c.offset, c.length, c.bytes_read), c.expected);
  }
}

TEST(ObjectCacheSizeTest, ClampReadToLocalFileSizeLeavesOtherFormatsAlone) {
  CacheStripe stripe;
  stripe.SetFileSize(1000);
  // The default format has no persistent block length, so the count passes through although only
  // 1000 bytes lie below the size.
  EXPECT_EQ(stripe.cache()->ClampReadToLocalFileSize(0, 0, 4096, 4096), 4096);
  // Object 2 begins far beyond the size, and still the 300 bytes are reported unchanged.
  EXPECT_EQ(stripe.cache()->ClampReadToLocalFileSize(2, 0, 4096, 300), 300);
}

TEST(ObjectCacheSizeTest, ResetInitialisesAnEmptySizeAndKeepsAKnownOne) {
  CacheStripe stripe;
  ASSERT_FALSE(stripe.cache()->file_size_holder()->file_size_initialized());
  // The reset sends an update without any fields, which is enough to make the size known as 0.
  stripe.cache()->ResetLocalFileSize();
  ASSERT_TRUE(stripe.cache()->file_size_holder()->file_size_initialized());
  EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().logical_size_in_bytes(), 0);

  stripe.SetFileSize(12345);
  // The same empty update now meets a known size and must not lower it.
  stripe.cache()->ResetLocalFileSize();
  EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().logical_size_in_bytes(), 12345);
  EXPECT_EQ(stripe.cache()->GetCurrentLocalRealFileSize().logical_size_in_bytes(), 12345);
}

TEST(ObjectCacheSizeDeathTest, TheLocalSizeIsReadOnlyOnceKnown) {
  CacheStripe stripe;
  // The getter aborts through CHECK, so it runs in the child process of the death test; the
  // pattern matches the condition printed by the failed check.
  EXPECT_DEATH(stripe.cache()->GetCurrentLocalFileSize(), "file_size_initialized");
}

TEST(ObjectCacheSizeTest, ASizePushedDownBySegmentIsAdoptedWhenNewer) {
  CacheStripe stripe;
  stripe.SetFileSize(5000);
  stripe.cache()->UpdateFileSizeFromWriteResponse(SizeUpdate(9000, 0));
  EXPECT_EQ(stripe.LocalFileSize(), 9000);
  EXPECT_TRUE(stripe.cache()->file_size_holder()->size_from_segment());
  // Both updates carry epoch 0, so the smaller size counts as the older one and 9000 stays.
  stripe.cache()->UpdateFileSizeFromWriteResponse(SizeUpdate(100, 0));
  EXPECT_EQ(stripe.LocalFileSize(), 9000);
}

TEST(ObjectCacheSizeTest, TheStorageSizeIsAskedWithTheRequestCallbacks) {
  CacheStripe stripe;
  stripe.StoreBytes(0, 0, WritePattern(7000));
  // Asking directly returns the 7000 stored bytes as the size but leaves the holder uninitialised,
  // as the next check shows.
  const pbrpc::OSDWriteResponse answer = stripe.cache()->GetCurrentFileSizeFromStorage();
  EXPECT_EQ(answer.size_in_bytes(), 7000);
  EXPECT_FALSE(stripe.cache()->file_size_holder()->file_size_initialized());
  // One prepare and one finish: the size call runs inside the stripe's request bracket, unlike a
  // freeze.
  EXPECT_EQ(stripe.prepared(), 1);
  EXPECT_EQ(stripe.finished(), 1);
  ASSERT_EQ(stripe.Requests(StorageProc::kGetFileSize).size(), 1u);

  // The same question through GetFileSizeFromStorage also writes the answer to the holder.
  EXPECT_EQ(stripe.cache()->GetFileSizeFromStorage(0).logical_size_in_bytes(), 7000);
  EXPECT_EQ(stripe.LocalFileSize(), 7000);
}

TEST(ObjectCacheSizeTest, AnAnswerWithoutSizeInitialisesToZeroAndChangesNothingElse) {
  CacheStripe stripe;
  stripe.StoreBytes(0, 0, WritePattern(7000));
  StorageFault fault;
  fault.kind = StorageFault::Kind::kNoFileSizeUpdate;
  fault.proc_id = StorageProc::kGetFileSize;
  // Keeps the fault active for the repeated size calls of this test; a fault that ended after the
  // first call would let the later ones learn 7000.
  fault.count = -1;
  stripe.device().AddFault(fault);
  // A missing size is told apart from a size of 0 by the field's presence.
  EXPECT_FALSE(stripe.cache()->GetCurrentFileSizeFromStorage().has_size_in_bytes());
  EXPECT_EQ(stripe.cache()->GetFileSizeFromStorage(0).logical_size_in_bytes(), 0);
  ASSERT_TRUE(stripe.cache()->file_size_holder()->file_size_initialized());

  stripe.SetFileSize(3000);
  // The empty answer that gave 0 for an unknown size now leaves the 3000 bytes in place.
  EXPECT_EQ(stripe.cache()->GetFileSizeFromStorage(3000).logical_size_in_bytes(), 3000);
}

TEST(ObjectCacheSizeTest, AFailedSizeCallRaisesAfterTheFinishCallbackAndKeepsTheSize) {
  CacheStripe stripe;
  stripe.SetFileSize(3000);
  stripe.device().AddFault(StorageFault::Error(pbrpc::IO_ERROR, "broken", 5));
  EXPECT_THROW(stripe.cache()->GetFileSizeFromStorage(3000), VelmoraException);
  // The exception does not skip the finish callback, so prepare and finish stay paired on failure
  // too.
  EXPECT_EQ(stripe.prepared(), 1);
  EXPECT_EQ(stripe.finished(), 1);
  EXPECT_EQ(stripe.LocalFileSize(), 3000);
}

TEST(ObjectCacheSizeTest, ARefreshThatMovesTheSizeDropsTheOldLastObjectWhenClean) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.StoreBytes(0, 0, WritePattern(1000));
  stripe.SetFileSize(1000);
  CachedObject* object = stripe.Get(0);
  // The read fills object 0 from storage, which leaves it cached and clean.
  ASSERT_EQ(CacheStripe::ReadObject(object, 0, 1000), WritePattern(1000));
  // Gives back the use taken by Get. While it is held, DropObjectIfClean refuses the object and
  // the refresh would count a failed drop.
  object->refcount()->Decrease();
  ASSERT_TRUE(stripe.IsCached(0));

  // Another client appended: the cached last object is stale.
  stripe.StoreBytes(0, 4096, WritePattern(3000, 2));
  const int64_t counted = SizeCounter("/client/cache/update_filesize_with_dirty_eof");
  // The old size of 1000 falls in object 0, and the new size of 7096 is larger, so object 0 is
  // dropped and its next read has to fetch the appended bytes.
  stripe.cache()->UpdateCurrentFileSizeFromStorage(false);
  EXPECT_EQ(stripe.LocalFileSize(), 4096 + 3000);
  EXPECT_FALSE(stripe.IsCached(0));
  EXPECT_EQ(SizeCounter("/client/cache/update_filesize_with_dirty_eof"), counted);
}

TEST(ObjectCacheSizeTest, ARefreshCountsALastObjectItCannotDrop) {
  struct Case {
    const char* name;
    bool cached, dirty, keep_old_eof_object;
    int64_t counted;
    bool still_cached;
  };
  // An object that is not cached counts like a dirty one, because DropObjectIfClean returns false
  // for both. With keep_old_eof_object set, the refresh returns before it tries the drop, so
  // nothing is counted.
  const Case cases[] = {
      {"not cached", false, false, false, 1, false},
      {"dirty", true, true, false, 1, true},
      {"kept on request", true, false, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe({.force_full_objects = true});
    stripe.StoreBytes(0, 0, WritePattern(1000));
    stripe.SetFileSize(1000);
    if (c.cached) {
      CachedObject* object = stripe.Get(0);
      if (c.dirty) {
        object->Write(0, 100, WritePattern(100, 3).data(), false);
      } else {
        CacheStripe::ReadObject(object, 0, 1000);
      }
      // Released in both cases, so that for the dirty case the unwritten data and not the use
      // prevents the drop.
      object->refcount()->Decrease();
    }
    // Ten bytes in object 1 move the storage size to 131072 + 10 while the old last object is
    // still object 0.
    stripe.StoreBytes(1, 0, WritePattern(10));
    const int64_t before = SizeCounter("/client/cache/update_filesize_with_dirty_eof");
    stripe.cache()->UpdateCurrentFileSizeFromStorage(c.keep_old_eof_object);
    EXPECT_EQ(stripe.LocalFileSize(), kSizeObject + 10);
    EXPECT_EQ(SizeCounter("/client/cache/update_filesize_with_dirty_eof") - before, c.counted);
    EXPECT_EQ(stripe.IsCached(0), c.still_cached);
  }
}

TEST(ObjectCacheSizeTest, ARefreshThatFindsTheSameSizeKeepsTheLastObject) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.StoreBytes(0, 0, WritePattern(1000));
  // The local record as storage has it, allocated size included.
  stripe.cache()->GetFileSizeFromStorage(0);
  CachedObject* object = stripe.Get(0);
  CacheStripe::ReadObject(object, 0, 1000);
  object->refcount()->Decrease();
  // Object 0 is clean and unused here, so a drop would succeed if it were tried. Equal records end
  // the refresh before that.
  stripe.cache()->UpdateCurrentFileSizeFromStorage();
  EXPECT_TRUE(stripe.IsCached(0));
}

TEST(ObjectCacheSizeTest, FreezeAdoptsTheSizeOfTheAnswer) {
  CacheStripe stripe;
  stripe.StoreBytes(0, 0, WritePattern(6000));
  // Set apart from the 6000 bytes in storage so that adopting the answer is visible.
  stripe.SetFileSize(100);
  stripe.cache()->FreezeFile(0);
  EXPECT_EQ(stripe.LocalFileSize(), 6000);
  EXPECT_TRUE(stripe.store().Describe(CacheStripe::kStorageFileId)->frozen);
  const auto freezes = stripe.Requests(StorageProc::kFreezeFile);
  ASSERT_EQ(freezes.size(), 1u);
  // The 0 passed to FreezeFile is not sent, since the commit id goes only into requests for
  // erasure-coded files.
  EXPECT_FALSE(freezes[0].request.freeze_file_request().has_expected_ec_commit_id());
  // The freeze does not go through the request callbacks.
  EXPECT_EQ(stripe.prepared(), 0);
}

TEST(ObjectCacheSizeTest, FreezeWithoutSizeInTheAnswerWarnsAndKeepsTheSize) {
  CacheStripe stripe;
  stripe.StoreBytes(0, 0, WritePattern(6000));
  stripe.SetFileSize(100);
  StorageFault fault;
  fault.kind = StorageFault::Kind::kNoFileSizeUpdate;
  fault.proc_id = StorageProc::kFreezeFile;
  stripe.device().AddFault(fault);
  ScopedLogCapture log;
  // Returns normally: the missing size costs a warning, not an exception, and the local 100 stays
  // although storage holds 6000 bytes.
  stripe.cache()->FreezeFile(0);
  EXPECT_TRUE(log.Contains("stripe-file#0,0 received no file size update on freeze!"));
  EXPECT_EQ(stripe.LocalFileSize(), 100);
}

TEST(ObjectCacheSizeTest, FreezeOfAnErasureCodedFileNamesTheCommitAndAFailureReleasesTheStripe) {
  CacheStripe stripe({.is_ec_file = true});
  stripe.SetFileSize(0);
  // The file's commit id is 0: asking for 7 fails.
  EXPECT_THROW(stripe.cache()->FreezeFile(7), VelmoraException);
  const auto refused = stripe.store().Describe(CacheStripe::kStorageFileId);
  // A refused freeze may leave storage with no record of the file at all, which is as good as a
  // record that is not frozen.
  EXPECT_TRUE(!refused.has_value() || !refused->frozen);
  // Takes both io_mutex_ and cache_mutex_ again, so it would block here if the exception had left
  // either of them locked.
  stripe.cache()->FreezeFile(0);
  const auto freezes = stripe.Requests(StorageProc::kFreezeFile);
  ASSERT_EQ(freezes.size(), 2u);
  EXPECT_EQ(freezes[0].request.freeze_file_request().expected_ec_commit_id(), 7);
  // A commit id of 0 is still sent explicitly for an erasure-coded file, so presence is checked
  // rather than the value.
  EXPECT_TRUE(freezes[1].request.freeze_file_request().has_expected_ec_commit_id());
  // The stripe's locks were given back after the failure.
  EXPECT_FALSE(stripe.cache()->DropObjectIfClean(0));
}

TEST(ObjectCacheSizeTest, ReadDirtyAndDiscardMovesDirtyBytesAndCountsTheBytesBelowTheSize) {
  CacheStripe stripe({.force_blocks = true});
  stripe.SetFileSize(0);
  CachedObject* object = stripe.Get(0);
  const std::string data = WritePattern(6000, 4);
  object->Write(0, 6000, data.data(), false);
  object->refcount()->Decrease();
  // The returned count depends on this size and not on the bytes written, so it is set to the end
  // of the dirty data.
  stripe.SetFileSize(6000);
  ASSERT_TRUE(object->is_dirty());

  std::string memory(8192, '\0');
  ReadResultCollector collector(8192, memory.data());
  BlockMarker read_blocks(8192, kSizeBs);
  BlockMarkerView read_view(&read_blocks, Range(0, 8192));
  // The range covers two blocks, but the count stops at the size: min(6000, 8192) - 0 = 6000.
  EXPECT_EQ(stripe.cache()->ReadDirtyAndDiscard(0, 0, 8192, collector.view(), &read_view), 6000);
  EXPECT_EQ(memory.substr(0, 6000), data);
  // The discard empties the object without removing it from the cache, so the pointer is still
  // usable here.
  EXPECT_FALSE(object->is_dirty());

  // Not cached: only the count.
  EXPECT_EQ(stripe.cache()->ReadDirtyAndDiscard(1, 0, 4096, collector.view(), &read_view), 0);
  // The dirty bytes are already gone, yet the count is min(6000, 8192) - 4096 = 1904, as it comes
  // from the size alone.
  EXPECT_EQ(stripe.cache()->ReadDirtyAndDiscard(0, 4096, 4096, collector.view(), &read_view), 6000 - 4096);
}

TEST(ObjectCacheSizeTest, DropObjectIfCleanDropsOnlyCleanUnusedObjects) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.StoreBytes(0, 0, WritePattern(kSizeObject));
  stripe.SetFileSize(kSizeObject);
  // Nothing is cached yet, and a missing object reports false just like one that cannot be
  // dropped.
  EXPECT_FALSE(stripe.cache()->DropObjectIfClean(0));
  CachedObject* object = stripe.Get(0);
  CacheStripe::ReadObject(object, 0, kSizeObject);
  EXPECT_FALSE(stripe.cache()->DropObjectIfClean(0));  // in use
  object->refcount()->Decrease();
  // The object that was refused a moment ago goes now; releasing the use is the only change in
  // between.
  EXPECT_TRUE(stripe.cache()->DropObjectIfClean(0));
  EXPECT_FALSE(stripe.IsCached(0));

  object = stripe.Get(1);
  object->Write(0, 10, "0123456789", false);
  // The use is given back first, so the refusal below is due to the ten unwritten bytes alone.
  object->refcount()->Decrease();
  EXPECT_FALSE(stripe.cache()->DropObjectIfClean(1));  // dirty
  EXPECT_TRUE(stripe.IsCached(1));
}

}  // namespace
}  // namespace velmora
