// Flush with its close notification, Sync (the durability call and the cache
// invalidation of files opened for direct I/O) and the reset of an
// erasure-coded stripe, against the test cluster's storage double over
// loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metrics/counter_metrics.h"
#include "metrics/histogram_metric.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/recording_file_size_sink.h"
#include "threads/mutex.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CacheStripe;
using testing_support::WritePattern;

// 131072 bytes, the length the helpers write and read per object. The tests also use it as the
// distance between objects in the file, so object 1 starts at byte 131072.
constexpr int64_t kSyncObject = 32 * 4096;

// Counter values carry over between cases, so the tests take a reading first and compare the
// difference afterwards.
int64_t SyncCounter(const char* name) { return MetricByName<CounterMetric>(name)->Value(); }

// Object `object_no` written whole through the cache, its use released.
void WriteSyncObject(CacheStripe* stripe, obj_t object_no, int seed = 1) {
  // Get hands out the object with a use held, which has to be given back below, or the object
  // would stay in use when the test flushes.
  CachedObject* object = stripe->Get(object_no);
  const std::string data = WritePattern(kSyncObject, seed);
  object->Write(0, kSyncObject, data.data(), false);
  object->refcount()->Decrease();
  // The write above goes straight to the object, so the stripe has to be told by hand that it was
  // written. The close notification and the choice Sync makes for direct I/O files both depend on
  // this mark.
  stripe->cache()->MarkWrittenThroughCache();
}

// Object `object_no` stored by another client and read into the cache.
void ReadSyncObject(CacheStripe* stripe, obj_t object_no) {
  // The bytes go into the storage double without passing through the cache, so the stripe does not
  // count as written by this client.
  stripe->StoreBytes(object_no, 0, WritePattern(kSyncObject, 7));
  CachedObject* object = stripe->Get(object_no);
  // The full length shows that the whole object was loaded, even where the local file size is
  // still 0.
  EXPECT_EQ(CacheStripe::ReadObject(object, 0, kSyncObject).size(), static_cast<size_t>(kSyncObject));
  object->refcount()->Decrease();
}

// Ties a fault to one procedure. Tests that call Sync or Flush again without clearing anything
// rely on the fault being used up by the call it hit.
StorageFault FaultOn(uint32_t proc_id, StorageFault fault) {
  fault.proc_id = proc_id;
  return fault;
}

// The call still succeeds, but its answer carries no file size, so the tests expect the local size
// to stay as it was.
StorageFault NoSizeUpdate(uint32_t proc_id) {
  StorageFault fault;
  fault.kind = StorageFault::Kind::kNoFileSizeUpdate;
  fault.proc_id = proc_id;
  return fault;
}

// Counts notifications carried by a write request. Those sent alone are a procedure of their own
// and are counted through Requests(kNotifyClose).
int32_t WritesWithCloseNotification(CacheStripe* stripe) {
  int32_t count = 0;
  for (const auto& write : stripe->Writes()) count += write.request.write_request().notifyclose() ? 1 : 0;
  return count;
}

// ---------------------------------------------------------------------------
// Flush and the close notification

TEST(ObjectCacheFlushTest, TheCloseNotificationRidesOnTheLastWriteOrGoesAloneOnlyForWrittenFiles) {
  // Each row sets up the stripe, flushes twice and checks how the notification travelled. Two
  // flushes are needed to tell a notification that is settled by the write that carried it from
  // one that is repeated while nothing is left to write.
  enum class Content { kNothing, kCleanObject, kDirtyObject };
  struct Case {
    const char* name;
    bool notify_on_close;
    // Adds the written mark without any data. The dirty rows get the mark from WriteSyncObject in
    // any case, so this matters for the rows that are clean or empty.
    bool written;
    Content content;
    // Per flush of two in a row.
    int32_t piggy_backed;
    // Calls expected from the first flush alone. The check after the second flush compares the
    // sum, so 1 and 1 mean two calls in total.
    int32_t standalone_first;
    int32_t standalone_second;
  };
  const Case cases[] = {
      // The write request carries it; the flush after it has nothing new.
      {"dirty object", true, true, Content::kDirtyObject, 1, 0, 0},
      // Nothing to write: every flush of the written file tells the service.
      {"written, cache empty", true, true, Content::kNothing, 0, 1, 1},
      {"written, last object clean", true, true, Content::kCleanObject, 0, 1, 1},
      {"only read", true, false, Content::kCleanObject, 0, 0, 0},
      {"never opened for writing", true, false, Content::kNothing, 0, 0, 0},
      {"policy says no", false, true, Content::kDirtyObject, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe({.notify_on_close = c.notify_on_close});
    // Gives the stripe a known local size before any object is used.
    stripe.SetFileSize(0);
    if (c.content == Content::kDirtyObject) WriteSyncObject(&stripe, 0);
    if (c.content == Content::kCleanObject) ReadSyncObject(&stripe, 0);
    if (c.written) stripe.cache()->MarkWrittenThroughCache();
    // Read after the setup, so that the differences below belong to the two flushes of this row.
    const int64_t flushes = SyncCounter("/client/cache/flush_operations");
    const int64_t sent = SyncCounter("/client/cache/notify_close_sent");

    stripe.cache()->Flush();
    EXPECT_EQ(WritesWithCloseNotification(&stripe), c.piggy_backed);
    EXPECT_EQ(stripe.Requests(StorageProc::kNotifyClose).size(), static_cast<size_t>(c.standalone_first));
    if (c.content == Content::kDirtyObject) {
      // One dirty object makes one write, and in the notifying row that same write has to carry
      // the flag.
      EXPECT_EQ(stripe.Writes().size(), 1u);
      EXPECT_EQ(stripe.StoredBytes(0, kSyncObject), WritePattern(kSyncObject, 1));
      // Written back and clean: it leaves the cache.
      EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);
    }
    stripe.cache()->Flush();
    const auto notifications = stripe.Requests(StorageProc::kNotifyClose);
    // The recorded requests are not cleared between the flushes, so this list holds the calls of
    // both.
    EXPECT_EQ(notifications.size(), static_cast<size_t>(c.standalone_first + c.standalone_second));
    for (const auto& notification : notifications) {
      EXPECT_TRUE(notification.request.has_notify_close_request());
    }
    // A flush is counted even when it has nothing to write and nothing to send.
    EXPECT_EQ(SyncCounter("/client/cache/flush_operations"), flushes + 2);
    // This counter covers the standalone calls: the dirty row leaves it unchanged although its
    // write carried a notification.
    EXPECT_EQ(SyncCounter("/client/cache/notify_close_sent"), sent + c.standalone_first + c.standalone_second);
    // Request callbacks come in pairs, so a request that was prepared but not finished would show
    // up here.
    EXPECT_EQ(stripe.prepared(), stripe.finished());
  }
}

// The first notification settles the first write only. If a new write did not reopen the matter,
// the last flush would find nothing to send and the file service would not hear of object 1.
TEST(ObjectCacheFlushTest, AWriteAfterAPiggyBackedNotificationNeedsANewOne) {
  CacheStripe stripe({.notify_on_close = true});
  stripe.SetFileSize(0);
  WriteSyncObject(&stripe, 0);
  stripe.cache()->Flush();
  ASSERT_EQ(WritesWithCloseNotification(&stripe), 1);
  // A later write that is already written back by the time of the flush
  // (the cache is empty then) still gets its notification.
  WriteSyncObject(&stripe, 1, 2);
  // Sync writes object 1 back without the close flag, which leaves the following flush no write to
  // carry it and forces the standalone call.
  stripe.cache()->Sync();
  stripe.cache()->Flush();
  EXPECT_EQ(stripe.Requests(StorageProc::kNotifyClose).size(), 1u);
}

// No data is written here; the stripe learns the 5000 bytes from the answer to the notification
// alone. Without a size in the answer, the local size stays 0 and the sink hears nothing.
TEST(ObjectCacheFlushTest, TheStandaloneNotificationAdoptsTheSizeAnswerWhenThereIsOne) {
  for (const bool with_size : {true, false}) {
    SCOPED_TRACE(with_size ? "with size" : "without size");
    testing_support::RecordingFileSizeSink sink;
    CacheStripe stripe({.notify_on_close = true, .size_sink = &sink});
    stripe.SetFileSize(0);
    // Another client made the file 5000 bytes long.
    stripe.StoreBytes(0, 0, WritePattern(5000, 3));
    // Without this mark the flush would treat the file as only read and send no notification.
    stripe.cache()->MarkWrittenThroughCache();
    if (!with_size) stripe.device().AddFault(NoSizeUpdate(StorageProc::kNotifyClose));

    stripe.cache()->Flush();
    ASSERT_EQ(stripe.Requests(StorageProc::kNotifyClose).size(), 1u);
    EXPECT_EQ(stripe.LocalFileSize(), with_size ? 5000 : 0);
    EXPECT_EQ(sink.sizes(), with_size ? std::vector<int64_t>{5000} : std::vector<int64_t>{});
    // The notification is the only request of this flush, so exactly one bracket opens and closes.
    EXPECT_EQ(stripe.prepared(), 1);
    EXPECT_EQ(stripe.finished(), 1);
  }
}

// In contrast to a failed write-back, no data is lost when this call fails, so Flush returns
// normally and the failure shows only in the counter and the log.
TEST(ObjectCacheFlushTest, AFailedStandaloneNotificationIsOnlyCountedAndLogged) {
  CacheStripe stripe({.notify_on_close = true});
  stripe.SetFileSize(0);
  stripe.cache()->MarkWrittenThroughCache();
  stripe.device().AddFault(FaultOn(StorageProc::kNotifyClose, StorageFault::Error(pbrpc::STORAGE_ERROR, "disk away")));
  const int64_t failed = SyncCounter("/client/cache/notify_close_failed");
  ScopedLogCapture logs;

  EXPECT_NO_THROW(stripe.cache()->Flush());
  EXPECT_EQ(SyncCounter("/client/cache/notify_close_failed"), failed + 1);
  EXPECT_TRUE(logs.Contains("close notification failed"));
  // The bracket has to be closed on the error path too.
  EXPECT_EQ(stripe.prepared(), 1);
  EXPECT_EQ(stripe.finished(), 1);
}

// A frozen file keeps its dirty data and the flush fails with the freeze,
// for the file layer to move the data to the file's next version; an error
// kept from an earlier flush stays for the next Sync or Flush.
TEST(ObjectCacheFlushTest, AFrozenFileKeepsItsDirtyDataAndTheFlushFailsWithTheFreeze) {
  // Two errors meet here: the storage error kept from the first flush and the freeze met by the
  // second. The freeze has to be the one thrown, while the kept error waits its turn.
  CacheStripe stripe({.notify_on_close = true});
  stripe.SetFileSize(0);
  WriteSyncObject(&stripe, 0);
  stripe.device().AddFault(FaultOn(StorageProc::kWrite, StorageFault::Error(pbrpc::STORAGE_ERROR, "disk away")));
  // This flush drops object 0 and keeps its error for later, so object 1 is the only one cached
  // from here on.
  EXPECT_THROW(stripe.cache()->Flush(), ErrorResponseException);
  WriteSyncObject(&stripe, 1, 2);
  stripe.store().SetFrozen(CacheStripe::kStorageFileId, true);
  const int64_t dropped = SyncCounter("/client/cache/dropped_data_due_to_close_error");

  // Returns 0 when the flush succeeds. An exception of another type is not caught and fails the
  // test.
  auto error_type_of_flush = [&]() -> int32_t {
    try {
      stripe.cache()->Flush();
    } catch (const ErrorResponseException& error) {
      return error.error_type();
    }
    return 0;
  };
  EXPECT_EQ(error_type_of_flush(), pbrpc::FILE_IS_FROZEN);
  // Object 1 is still cached and dirty. Dropping it, as other write errors do, would leave the
  // file layer nothing to move to the next version.
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 1);
  EXPECT_EQ(SyncCounter("/client/cache/dropped_data_due_to_close_error"), dropped);
  EXPECT_EQ(stripe.Requests(StorageProc::kNotifyClose).size(), 0u) << "nothing was written";

  // Thawed, the data goes out; the failure of the first flush is reported
  // once more.
  stripe.store().SetFrozen(CacheStripe::kStorageFileId, false);
  // The flush throws although its own write succeeded, as the stored bytes below confirm; the
  // error belongs to object 0.
  EXPECT_EQ(error_type_of_flush(), pbrpc::STORAGE_ERROR);
  EXPECT_TRUE(stripe.StoredBytes(kSyncObject, kSyncObject) == WritePattern(kSyncObject, 2));
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);
  // Reporting the kept error cleared it, so a flush with nothing left to do succeeds.
  EXPECT_NO_THROW(stripe.cache()->Flush());
}

// A flush whose write-back fails drops the stripe's data; the error is
// reported to that flush and once more to the next Sync or Flush, never
// to a later one.
TEST(ObjectCacheFlushTest, DataDroppedByAFailedFlushFailsTheNextSyncOrFlushOnce) {
  struct Case {
    const char* name;
    bool next_is_sync;
  };
  for (const Case c : {Case{"next sync", true}, Case{"next flush", false}}) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe;
    stripe.SetFileSize(0);
    WriteSyncObject(&stripe, 0);
    WriteSyncObject(&stripe, 1, 2);
    // One fault is set for two dirty objects, yet the whole stripe's data is given up, not just
    // the object whose write failed.
    stripe.device().AddFault(FaultOn(StorageProc::kWrite, StorageFault::Error(pbrpc::STORAGE_ERROR, "disk away")));
    const int64_t dropped = SyncCounter("/client/cache/dropped_data_due_to_close_error");
    ScopedLogCapture logs;

    EXPECT_THROW(stripe.cache()->Flush(), ErrorResponseException);
    EXPECT_TRUE(logs.Contains("Error while closing file stripe-file#0,0"));
    EXPECT_TRUE(logs.Contains("Discarding unwritten data of file stripe-file#0,0"));
    EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);
    // The counter rises by one per dropped object, here by 2.
    EXPECT_EQ(SyncCounter("/client/cache/dropped_data_due_to_close_error"), dropped + 2);

    // Either call must take over the kept error, so both are run through the same checks.
    auto next = [&] { c.next_is_sync ? stripe.cache()->Sync() : stripe.cache()->Flush(); };
    try {
      next();
      ADD_FAILURE() << "the dropped data was reported as written";
    } catch (const ErrorResponseException& error) {
      EXPECT_EQ(error.error_type(), pbrpc::STORAGE_ERROR);
      EXPECT_THAT(error.what(), testing::HasSubstr("disk away"));
    }
    // Whichever call reported the error used it up, so neither kind of call may raise it again.
    EXPECT_NO_THROW(stripe.cache()->Sync());
    EXPECT_NO_THROW(stripe.cache()->Flush());
    EXPECT_EQ(stripe.prepared(), stripe.finished());
  }
}

// ---------------------------------------------------------------------------
// Sync

TEST(ObjectCacheSyncTest, DirtyObjectsGoOutBeforeTheSyncCallAndStayCachedClean) {
  // The order matters: a sync call sent before the write-back would not cover the data still in
  // the cache.
  CacheStripe stripe;
  stripe.SetFileSize(0);
  WriteSyncObject(&stripe, 0);
  const int64_t syncs = SyncCounter("/client/cache/sync_operations");
  const int64_t sent = SyncCounter("/client/storage/sync_operations");
  const int64_t latencies = SampleCount(MetricByName<LatencyHistogramMetric>("/client/storage/sync_latency"));

  stripe.cache()->Sync();
  const auto requests = stripe.device().requests();
  // Exactly two requests, the write first, with no close flag on it since Sync does not end the
  // use of the file.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].proc_id, StorageProc::kWrite);
  EXPECT_FALSE(requests[0].request.write_request().notifyclose());
  EXPECT_EQ(requests[1].proc_id, StorageProc::kSyncFile);
  EXPECT_TRUE(requests[1].request.has_sync_file_request());
  EXPECT_EQ(stripe.StoredBytes(0, kSyncObject), WritePattern(kSyncObject, 1));
  // Flush would have emptied the cache here; Sync keeps the object for further reads.
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 1);
  EXPECT_EQ(SyncCounter("/client/cache/sync_operations"), syncs + 1);
  EXPECT_EQ(SyncCounter("/client/storage/sync_operations"), sent + 1);
  EXPECT_EQ(SampleCount(MetricByName<LatencyHistogramMetric>("/client/storage/sync_latency")), latencies + 1);
  EXPECT_EQ(stripe.prepared(), stripe.finished());
}

// The sync call goes out even with an empty cache, and its answer is how the stripe learns of the
// 7000 bytes stored by another client.
TEST(ObjectCacheSyncTest, TheSyncAnswerSizeIsAdoptedWhenThereIsOne) {
  for (const bool with_size : {true, false}) {
    SCOPED_TRACE(with_size ? "with size" : "without size");
    testing_support::RecordingFileSizeSink sink;
    CacheStripe stripe({.size_sink = &sink});
    stripe.SetFileSize(0);
    stripe.StoreBytes(0, 0, WritePattern(7000, 3));
    if (!with_size) stripe.device().AddFault(NoSizeUpdate(StorageProc::kSyncFile));

    stripe.cache()->Sync();
    EXPECT_EQ(stripe.Requests(StorageProc::kSyncFile).size(), 1u);
    EXPECT_EQ(stripe.LocalFileSize(), with_size ? 7000 : 0);
    EXPECT_EQ(sink.sizes(), with_size ? std::vector<int64_t>{7000} : std::vector<int64_t>{});
  }
}

// Unlike a failed close notification, a failed sync must reach the caller, who would otherwise
// take the data as durable.
TEST(ObjectCacheSyncTest, AFailedSyncCallRaisesAndClosesItsRequestBracket) {
  CacheStripe stripe;
  stripe.SetFileSize(0);
  stripe.device().AddFault(FaultOn(StorageProc::kSyncFile, StorageFault::Error(pbrpc::STORAGE_ERROR, "no sync")));
  EXPECT_THROW(stripe.cache()->Sync(), ErrorResponseException);
  EXPECT_EQ(stripe.prepared(), 1);
  EXPECT_EQ(stripe.finished(), 1);
  // Nothing stays blocked: the next sync runs.
  EXPECT_NO_THROW(stripe.cache()->Sync());
}

TEST(ObjectCacheSyncTest, ADirectIoFileNeverWrittenHereIsDroppedAndItsSizeReloadedInsteadOfSynced) {
  CacheStripe stripe({.direct_io_requested = true});
  stripe.SetFileSize(0);
  // Two clean objects with a gap between them, to show that the whole cache is dropped and not
  // just one object.
  ReadSyncObject(&stripe, 0);
  ReadSyncObject(&stripe, 2);
  // Another host grew the file meanwhile.
  stripe.StoreBytes(3, 0, "tail");
  // Forgets the requests made by the reads, so that the counts below belong to the syncs.
  stripe.device().ClearRequests();
  const int64_t presumed = SyncCounter("/client/qemu_migration_sync");
  ScopedLogCapture logs;

  stripe.cache()->Sync();
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);
  EXPECT_TRUE(stripe.Requests(StorageProc::kSyncFile).empty());
  EXPECT_EQ(stripe.Requests(StorageProc::kGetFileSize).size(), 1u);
  // Four bytes in object 3 end the file at 3 * 131072 + 4 = 393220, a size only the storage
  // service knew.
  EXPECT_EQ(stripe.LocalFileSize(), 3 * kSyncObject + 4);
  EXPECT_EQ(SyncCounter("/client/qemu_migration_sync"), presumed + 1);
  EXPECT_TRUE(logs.Contains("Invalidating Cache for file stripe-file#0,0"));

  // Once this client wrote, a sync is a sync again.
  WriteSyncObject(&stripe, 0);
  // The written mark set by WriteSyncObject switches the stripe from dropping its cache to a real
  // sync call, and the invalidation counter stays where it was.
  stripe.cache()->Sync();
  EXPECT_EQ(stripe.Requests(StorageProc::kSyncFile).size(), 1u);
  EXPECT_EQ(SyncCounter("/client/qemu_migration_sync"), presumed + 1);
}

// The stripe is built inside the death statement, so it exists only in the process that dies. The
// expected text is the member named in the failed check.
TEST(ObjectCacheSyncDeathTest, AnErasureCodedStripeHasNoDurabilityCall) {
  EXPECT_DEATH(
      {
        CacheStripe stripe({.is_ec_file = true});
        stripe.SetFileSize(0);
        stripe.cache()->Sync();
      },
      "is_ec_file_");
}

// ---------------------------------------------------------------------------
// Reset of an erasure-coded stripe

TEST(ObjectCacheResetTest, AnAcceptedResetDropsEveryObjectAndStartsTheSizeAtZeroInTheNewEpoch) {
  CacheStripe stripe({.is_ec_file = true});
  stripe.SetFileSize(3 * kSyncObject);
  // The storage file has to exist, or the service refuses the reset.
  stripe.StoreBytes(0, 0, WritePattern(kSyncObject, 4));
  CachedObject* clean = stripe.GetEc(0);
  clean->refcount()->Decrease();
  // Object 1 is left dirty on purpose: a reset discards unwritten data instead of writing it back.
  CachedObject* dirty = stripe.GetEc(1);
  const std::string data = WritePattern(kSyncObject, 5);
  dirty->Write(0, kSyncObject, data.data(), false);
  dirty->refcount()->Decrease();
  stripe.device().ClearRequests();

  stripe.cache()->ResetStripeForRebuild("lease-owner-7", 9);
  const auto resets = stripe.Requests(StorageProc::kResetFileForEcRebuild);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].request.lock_owner_id(), "lease-owner-7");
  EXPECT_EQ(resets[0].request.reset_ec_file_request().truncate_epoch(), 9);
  EXPECT_EQ(resets[0].request.storage_file_id(), CacheStripe::kStorageFileId);
  // The reset is the only request, which proves that the dirty object was not written out first.
  EXPECT_EQ(stripe.device().requests().size(), 1u);
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);
  const FileSizeRecord size = stripe.cache()->file_size_holder()->GetFileSizeRecord();
  EXPECT_EQ(size.logical_size_in_bytes(), 0);
  // The epoch passed to the reset is recorded along with size 0, although the stripe started with
  // a size of three objects.
  EXPECT_EQ(size.truncate_epoch(), 9);
  // The reset does not go through the request callbacks.
  EXPECT_EQ(stripe.prepared(), 0);
}

// The service is asked before anything local changes, so a refusal leaves the object cached and
// the size at 5000.
TEST(ObjectCacheResetTest, ARefusedResetRaisesAndLeavesTheCacheAndSizeAlone) {
  CacheStripe stripe({.is_ec_file = true});
  stripe.SetFileSize(5000);
  CachedObject* object = stripe.GetEc(0);
  object->refcount()->Decrease();
  // The storage file does not exist: the service refuses.
  EXPECT_THROW(stripe.cache()->ResetStripeForRebuild("lease-owner-7", 9), ErrorResponseException);
  EXPECT_EQ(stripe.Requests(StorageProc::kResetFileForEcRebuild).size(), 1u);
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 1);
  EXPECT_EQ(stripe.LocalFileSize(), 5000);
  // Nothing stays blocked.
  stripe.StoreBytes(0, 0, "x");
  // The stored byte created the storage file, so the same call is now accepted.
  EXPECT_NO_THROW(stripe.cache()->ResetStripeForRebuild("lease-owner-7", 10));
}

// The use is released before the reset, so the pin alone has to trigger the check. Going on would
// drop an object its owner expects to stay cached.
TEST(ObjectCacheResetDeathTest, APinnedObjectMustNotBeReset) {
  EXPECT_DEATH(
      {
        CacheStripe stripe({.is_ec_file = true});
        stripe.SetFileSize(0);
        stripe.StoreBytes(0, 0, "x");
        CachedObject* object = stripe.cache()->GetOrCreateEcObject(0, kSyncObject, {.pin = true}, std::nullopt,
                                                                   AccessPattern::Sequential);
        object->refcount()->Decrease();
        stripe.cache()->ResetStripeForRebuild("lease-owner-7", 9);
      },
      "Do not reset stripes with pinned objects");
}

}  // namespace
}  // namespace velmora
