// Truncation of a stripe through its object cache against the test
// cluster's storage double over loopback: truncate sequences (to 0,
// growing, shrinking into an object) with the cached objects following,
// the epoch rule (replayed and reordered truncates), the check of the
// storage service's answer, the erasure-coded truncate, and the
// deallocation with its one retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "metrics/counter_metrics.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/watched_thread.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CacheStripe;
using testing_support::WritePattern;
using testing_support::WatchedThread;

// Object numbers, offsets and expected sizes in these tests are all worked out from these two: 32
// blocks of 4096 bytes make an object of 131072 bytes. They have to match the layout that
// CacheStripe uses.
constexpr int32_t kTruncBs = 4096;
constexpr int64_t kTruncObject = 32 * kTruncBs;

// The counters keep counting across tests and cases, so callers take the value first and compare
// the difference.
int64_t TruncCounter(const char* name) { return MetricByName<CounterMetric>(name)->Value(); }

// The stripe file holds `size` bytes of a pattern; the local size says so.
std::string FillStripe(CacheStripe* stripe, int64_t size) {
  const std::string bytes = WritePattern(static_cast<size_t>(size), 3);
  // One store per object, the last cut to what remains: a size of 2 * kTruncObject + 100 gives
  // pieces of 131072, 131072 and 100 bytes for objects 0, 1 and 2. A size of 0 stores nothing.
  for (int64_t offset = 0; offset < size; offset += kTruncObject) {
    const int64_t length = std::min<int64_t>(kTruncObject, size - offset);
    stripe->StoreBytes(offset / kTruncObject, 0, bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
  }
  stripe->SetFileSize(size);
  return bytes;
}

// Reads the whole object through the cache (caching it) and returns what
// the read delivered.
std::string ReadThroughCache(CacheStripe* stripe, obj_t object_no) {
  // Get() hands out the object with a use held, which is given back below; the pointer must not be
  // touched after that.
  CachedObject* object = stripe->Get(object_no);
  // Asks for a whole object but gets only the bytes before the local end of file, so the length of
  // the result is part of what callers check.
  const std::string bytes = CacheStripe::ReadObject(object, 0, kTruncObject);
  object->refcount()->Decrease();
  return bytes;
}

// The truncate bodies in the order the storage double received them, copied out of the recorded
// requests. An empty result proves that no truncate was sent.
std::vector<osd::TruncateRequest> TruncateRequests(CacheStripe* stripe) {
  std::vector<osd::TruncateRequest> found;
  for (const auto& recorded : stripe->Requests(StorageProc::kTruncate)) {
    found.push_back(recorded.request.truncate_request());
  }
  return found;
}

// Each step continues from the state the last one left, with epochs rising from 1 to 4. The size
// goes from 262244 to 131079, then to 393226, stays there for one truncate, and ends at 0.
TEST(ObjectCacheTruncateTest, SequencesBringStorageCacheAndLocalSizeToTheSameState) {
  CacheStripe stripe;
  const std::string file = FillStripe(&stripe, 2 * kTruncObject + 100);
  // All three objects must be cached here, or the later checks of which ones left the cache would
  // prove nothing.
  for (obj_t object_no = 0; object_no < 3; ++object_no) ReadThroughCache(&stripe, object_no);
  const int64_t truncates = TruncCounter("/client/cache/truncate_operations");

  // Shrinking into object 1: objects behind it leave the cache.
  stripe.cache()->Truncate(kTruncObject + 7, 1);
  // Three whole objects are asked for but 131079 bytes are expected, so this also checks where the
  // stored file ends.
  EXPECT_TRUE(stripe.StoredBytes(0, 3 * kTruncObject) == file.substr(0, kTruncObject + 7));
  EXPECT_EQ(stripe.LocalFileSize(), kTruncObject + 7);
  EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().truncate_epoch(), 1);
  // The new end, 131079, lies 7 bytes into object 1, so that object stays; object 2 starts at
  // 262144, wholly behind the end.
  EXPECT_TRUE(stripe.IsCached(1));
  EXPECT_FALSE(stripe.IsCached(2));
  EXPECT_TRUE(ReadThroughCache(&stripe, 1) == file.substr(kTruncObject, 7));

  // Growing past two more objects: the cached new-old data stays, the rest
  // reads as zeros, and the request left the storage service to fill holes.
  stripe.cache()->Truncate(3 * kTruncObject + 10, 2);
  EXPECT_EQ(stripe.LocalFileSize(), 3 * kTruncObject + 10);
  // Object 1 was cached whole before it was cut to 7 bytes. Its old bytes from 7 on must not come
  // back when the file grows over them again.
  EXPECT_TRUE(ReadThroughCache(&stripe, 1) == file.substr(kTruncObject, 7) + std::string(kTruncObject - 7, '\0'));
  // Object 3 starts at 393216 and the file ends at 393226, which leaves 10 bytes to read.
  EXPECT_TRUE(ReadThroughCache(&stripe, 3) == std::string(10, '\0'));
  EXPECT_TRUE(ReadThroughCache(&stripe, 0) == file.substr(0, kTruncObject));

  // The same size at a new epoch: the epoch is recorded.
  stripe.cache()->Truncate(3 * kTruncObject + 10, 3);
  EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().truncate_epoch(), 3);

  // To 0: every cached object leaves.
  stripe.cache()->Truncate(0, 4);
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);
  EXPECT_EQ(stripe.LocalFileSize(), 0);
  EXPECT_EQ(stripe.StoredBytes(0, kTruncObject), "");
  EXPECT_EQ(stripe.store().Describe(CacheStripe::kStorageFileId)->truncate_epoch, 4);

  const std::vector<osd::TruncateRequest> sent = TruncateRequests(&stripe);
  // Fatal on a mismatch, because the lines below index up to sent[3]. The truncate to an unchanged
  // size counts too: its new epoch has to reach storage.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].new_file_size(), kTruncObject + 7);
  EXPECT_EQ(sent[0].truncate_epoch(), 1);
  EXPECT_FALSE(sent[0].has_truncate_ec_options());
  EXPECT_EQ(sent[3].new_file_size(), 0);
  EXPECT_EQ(TruncCounter("/client/cache/truncate_operations") - truncates, 4);
  // Every request that was prepared has also finished; a call that fails must keep the two equal
  // as well.
  EXPECT_EQ(stripe.prepared(), stripe.finished());
}

// Nothing of the file is stored when the truncate comes, so the cache is the one place that holds
// the data, and a dirty object cut short must still write back its remaining bytes.
TEST(ObjectCacheTruncateTest, DirtyDataBeforeTheNewEndIsKeptAndDataBehindItIsDropped) {
  CacheStripe stripe;
  stripe.SetFileSize(0);
  // Written, not yet written back: objects 0 and 1.
  const std::string data = WritePattern(kTruncObject + 3000, 5);
  CachedObject* first = stripe.Get(0);
  first->Write(0, kTruncObject, data.data(), false);
  CachedObject* second = stripe.Get(1);
  second->Write(0, 3000, data.data() + kTruncObject, false);
  // Both uses end before the truncate. `second` is dangling afterwards, since object 1 is dropped,
  // and object 0 is fetched anew below.
  first->refcount()->Decrease();
  second->refcount()->Decrease();

  stripe.cache()->Truncate(100, 1);
  EXPECT_FALSE(stripe.IsCached(1));
  // Fatal, because Get() creates an object that is not cached, and the checks below would then
  // look at a new, empty one.
  ASSERT_TRUE(stripe.IsCached(0));
  CachedObject* object = stripe.Get(0);
  EXPECT_TRUE(object->is_dirty());
  EXPECT_TRUE(object->WriteBack({.sync = true}));
  object->refcount()->Decrease();
  // Object 0 was written with 131072 bytes, yet its write-back stores just the 100 before the new
  // end, and nothing of object 1 arrives.
  EXPECT_TRUE(stripe.StoredBytes(0, 2 * kTruncObject) == data.substr(0, 100));
  EXPECT_EQ(stripe.LocalFileSize(), 100);
}

// A truncate goes ahead only with an epoch above the local one. Otherwise it returns without an
// exception, logs a warning and counts as replayed if size and epoch both match the local ones, or
// else as reordered.
TEST(ObjectCacheTruncateTest, ReplayedAndReorderedTruncatesAreSkipped) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t epoch;
    bool replayed;
  };
  const Case cases[] = {
      {"same size and epoch", 5000, 5, true},
      {"other size at the same epoch", 7000, 5, false},
      {"older epoch", 5000, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe;
    // A made-up write response puts the local state at size 5000 and epoch 5 without any truncate
    // request, so the check for sent requests below can expect none at all.
    pbrpc::OSDWriteResponse local;
    local.set_size_in_bytes(5000);
    local.set_truncate_epoch(5);
    stripe.cache()->file_size_holder()->SetFileSize(local);
    const int64_t replayed = TruncCounter("/client/cache/replayed_truncate_operations");
    const int64_t reordered = TruncCounter("/client/cache/reordered_truncate_operations");
    ScopedLogCapture log;
    stripe.cache()->Truncate(c.size, c.epoch);
    // Exactly one of the two counters moves: size 7000 at epoch 5 adds 0 to the replayed count and
    // 1 to the reordered one.
    EXPECT_EQ(TruncCounter("/client/cache/replayed_truncate_operations") - replayed, c.replayed ? 1 : 0);
    EXPECT_EQ(TruncCounter("/client/cache/reordered_truncate_operations") - reordered, c.replayed ? 0 : 1);
    EXPECT_TRUE(log.Contains("stripe-file#0,0 skip truncate to " + std::to_string(c.size) + " with epoch " +
                             std::to_string(c.epoch) + " as truncate epoch is not updated"));
    EXPECT_TRUE(log.Contains("Please use locks to synchronize your applications"));
    EXPECT_TRUE(TruncateRequests(&stripe).empty());
    EXPECT_EQ(stripe.LocalFileSize(), 5000);
    EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().truncate_epoch(), 5);
  }
}

TEST(ObjectCacheTruncateTest, TheCacheFollowsOnlyAnswersThatShowTheTruncate) {
  // `faults` and `epoch_offset` shape the storage double's answer. `size_after` and `epoch_after`
  // are read for valid cases alone; the zeros in the others are fillers.
  struct Case {
    const char* name;
    std::vector<StorageFault::Kind> faults;
    int64_t epoch_offset;
    bool valid;
    int64_t size_after;
    int64_t epoch_after;
  };
  const int64_t asked = kTruncObject + 500;
  // A smaller size than asked is accepted only together with a newer epoch, which shows that a
  // later truncate got in. With epoch 1 asked and an offset of 1, the answer is epoch 2 and size
  // 131571, and the cache takes over both.
  const Case cases[] = {
      {"as asked", {}, 0, true, asked, 1},
      {"newer epoch, smaller size", {StorageFault::Kind::kSmallerTruncateSize}, 1, true, asked - 1, 2},
      {"same epoch, smaller size", {StorageFault::Kind::kSmallerTruncateSize}, 0, false, 0, 0},
      {"older epoch", {StorageFault::Kind::kOlderTruncateEpoch}, 0, false, 0, 0},
      {"no size update", {StorageFault::Kind::kNoFileSizeUpdate}, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe;
    const std::string file = FillStripe(&stripe, 2 * kTruncObject);
    ReadThroughCache(&stripe, 1);
    stripe.device().SetSettings({.truncate_epoch_offset = c.epoch_offset});
    for (StorageFault::Kind kind : c.faults) {
      StorageFault fault;
      fault.kind = kind;
      // Limits the fault to truncate calls, so the reads and size look-ups of the test are
      // answered normally.
      fault.proc_id = StorageProc::kTruncate;
      stripe.device().AddFault(fault);
    }
    if (c.valid) {
      stripe.cache()->Truncate(asked, 1);
      EXPECT_EQ(stripe.LocalFileSize(), c.size_after);
      EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().truncate_epoch(), c.epoch_after);
    } else {
      // Caught by hand rather than with EXPECT_THROW, because the message is checked as well.
      try {
        stripe.cache()->Truncate(asked, 1);
        ADD_FAILURE() << "no exception";
      } catch (const VelmoraException& error) {
        const std::string text = error.what();
        // The message quotes the failed condition as source text, so renaming that function or its
        // arguments breaks this check.
        EXPECT_NE(text.find("IsValidTruncateResponse(response, truncate_epoch, new_file_size)"), std::string::npos)
            << text;
        EXPECT_NE(text.find("Truncate (f:stripe-file#0,0) response is missing a valid file size update. request:"),
                  std::string::npos)
            << text;
      }
      // Nothing local changed.
      EXPECT_EQ(stripe.LocalFileSize(), 2 * kTruncObject);
      EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().truncate_epoch(), 0);
      // Had the cache followed the refused answer, object 1 would end after 500 bytes; it still
      // reads whole.
      EXPECT_TRUE(ReadThroughCache(&stripe, 1) == file.substr(kTruncObject));
    }
    EXPECT_EQ(stripe.prepared(), stripe.finished());
  }
}

TEST(ObjectCacheTruncateTest, AFailedCallChangesNothingLocally) {
  CacheStripe stripe;
  FillStripe(&stripe, 3000);
  stripe.device().AddFault(StorageFault::Error(pbrpc::IO_ERROR, "disk gone"));
  // The prepared request is finished on the error path too, hence the two counts of 1 below.
  EXPECT_THROW(stripe.cache()->Truncate(10, 1), ErrorResponseException);
  EXPECT_EQ(stripe.LocalFileSize(), 3000);
  EXPECT_EQ(stripe.prepared(), 1);
  EXPECT_EQ(stripe.finished(), 1);
  // The locks were given back.
  stripe.cache()->Truncate(10, 1);
  // The second try uses epoch 1 again and takes effect, which shows that the failed one did not
  // record its epoch; otherwise this one would be skipped as replayed.
  EXPECT_EQ(stripe.LocalFileSize(), 10);
}

// Unlike Truncate(), TruncateEc() changes the cache before it asks storage, so the new size stands
// locally even when the answer is rejected. A repair accepts only the epoch it asked for, while a
// plain truncate also takes a newer one.
TEST(ObjectCacheTruncateTest, ErasureCodedTruncatesCarryTheirOptionsAndCheckRepairsExactly) {
  // `repair_overwrite` is what the caller passes and `repair_sent` what the request must carry.
  // They differ for a truncate to 0, which goes out as a repair in any case.
  struct Case {
    const char* name;
    int64_t new_size;
    bool repair_overwrite;
    int64_t epoch_offset;
    bool accepted;
    bool repair_sent;
  };
  const Case cases[] = {
      {"plain", 5000, false, 0, true, false},
      {"to zero is a repair", 0, false, 0, true, true},
      {"repair answered as asked", 5000, true, 0, true, true},
      {"repair answered with a newer epoch", 5000, true, 1, false, true},
      {"newer epoch without repair", 5000, false, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe({.is_ec_file = true});
    stripe.SetFileSize(9000);
    stripe.device().SetSettings({.truncate_epoch_offset = c.epoch_offset});
    if (c.accepted) {
      stripe.cache()->TruncateEc(c.new_size, 2, 77, c.repair_overwrite, nullptr, "owner-1");
      // An accepted newer epoch replaces the one asked for: 2 with an offset of 1 gives 3.
      EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().truncate_epoch(), 2 + c.epoch_offset);
    } else {
      try {
        stripe.cache()->TruncateEc(c.new_size, 2, 77, c.repair_overwrite, nullptr, "owner-1");
        ADD_FAILURE() << "no exception";
      } catch (const VelmoraException& error) {
        // The size 5000 is fixed in this text, as the one rejected case uses it; a new rejected
        // case with another size needs its own text.
        EXPECT_NE(std::string(error.what()).find("Data service rejected truncate stripe-file#0,0 to 5000 "
                                                 "truncate_epoch: 2. File size on storage: "),
                  std::string::npos)
            << error.what();
      }
      // The cache was truncated before the call.
      EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().truncate_epoch(), 2);
    }
    EXPECT_EQ(stripe.LocalFileSize(), c.new_size);
    const auto sent = stripe.Requests(StorageProc::kTruncate);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.lock_owner_id(), "owner-1");
    const osd::TruncateRequest& truncate = sent[0].request.truncate_request();
    EXPECT_EQ(truncate.new_file_size(), c.new_size);
    EXPECT_EQ(truncate.truncate_epoch(), 2);
    EXPECT_EQ(truncate.truncate_ec_options().ec_commit_id(), 77);
    EXPECT_EQ(truncate.truncate_ec_options().repair_overwrite(), c.repair_sent);
  }
}

// Deallocate() tries again once, after asking storage for the file size, and only for errors that
// a stale size or a concurrent change can explain.
TEST(ObjectCacheTruncateTest, DeallocateRetriesOnceAfterRefreshingTheSize) {
  struct Case {
    const char* name;
    int32_t error_type;
    const char* message;
    int32_t count;
    bool retried;
    bool fails;
  };
  // INVALID_ARGUMENTS appears twice on purpose: its message decides, and only the one about the
  // end of file leads to a retry. A count of 2 makes the retry fail as well.
  const Case cases[] = {
      {"concurrent modification once", pbrpc::CONCURRENT_MODIFICATION, "changed", 1, true, false},
      {"behind the end of file once", pbrpc::INVALID_ARGUMENTS, "Deallocate behind EoF: block 3", 1, true, false},
      {"concurrent modification twice", pbrpc::CONCURRENT_MODIFICATION, "changed", 2, true, true},
      {"other invalid arguments", pbrpc::INVALID_ARGUMENTS, "bad block", 1, false, true},
      {"other errors", pbrpc::IO_ERROR, "disk gone", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe;
    const std::string file = FillStripe(&stripe, kTruncObject);
    StorageFault fault = StorageFault::Error(c.error_type, c.message);
    fault.proc_id = StorageProc::kWrite;
    fault.count = c.count;
    // Added after FillStripe, so that the fault meets the deallocation and not the test's own
    // stores.
    stripe.device().AddFault(fault);
    // No valid length is -1, so the value tells whether the callback ran at all; it must run only
    // after a success.
    int64_t told = -1;
    ScopedLogCapture log;
    if (c.fails) {
      EXPECT_THROW(stripe.cache()->Deallocate(0, 2 * kTruncBs, 4 * kTruncBs, [&](int64_t length) { told = length; }),
                   ErrorResponseException);
      EXPECT_EQ(told, -1);
      EXPECT_TRUE(stripe.StoredBytes(0, kTruncObject) == file);
    } else {
      stripe.cache()->Deallocate(0, 2 * kTruncBs, 4 * kTruncBs, [&](int64_t length) { told = length; });
      EXPECT_EQ(told, 4 * kTruncBs);
      // Blocks 2 to 5, bytes 8192 up to 24576, read as zeros, and the data on both sides is
      // untouched.
      EXPECT_TRUE(stripe.StoredBytes(0, kTruncObject) ==
                  file.substr(0, 2 * kTruncBs) + std::string(4 * kTruncBs, '\0') + file.substr(6 * kTruncBs));
      EXPECT_TRUE(log.Contains("Successfully retried deallocate for stripe-file#0,0"));
      EXPECT_FALSE(stripe.IsCached(0));
    }
    // The size request is the sign of a retry: one when retried, even if that fails too, and none
    // for errors passed straight on.
    EXPECT_EQ(stripe.Requests(StorageProc::kGetFileSize).size(), c.retried ? 1u : 0u);
    EXPECT_EQ(log.Contains("Deallocate failed for file stripe-file#0,0 with "), c.retried);
    // Logged only when the retry fails; an error that is not retried reaches the caller without
    // either message.
    EXPECT_EQ(log.Contains("Failed to deallocate stripe-file#0,0 with "), c.retried && c.fails);
  }
}

// The range runs from 8192 to 40960, but the stored file ends at 16384, while the local size still
// claims 131072. The retry works with the size that storage reports.
TEST(ObjectCacheTruncateTest, DeallocateBehindTheStoredEndRetriesWithTheStorageSize) {
  CacheStripe stripe;
  const std::string file = FillStripe(&stripe, 4 * kTruncBs);
  // The local size is stale: another client truncated the file.
  stripe.SetFileSize(kTruncObject);
  int64_t told = -1;
  stripe.cache()->Deallocate(0, 2 * kTruncBs, 8 * kTruncBs, [&](int64_t length) { told = length; });
  // The callback gets the length the caller asked for, 32768, not the 8192 bytes that were really
  // there.
  EXPECT_EQ(told, 8 * kTruncBs);
  EXPECT_EQ(stripe.LocalFileSize(), 4 * kTruncBs);
  // Deallocating past the end must not grow the file: it keeps its four blocks, the last two now
  // zeros.
  EXPECT_TRUE(stripe.StoredBytes(0, kTruncObject) == file.substr(0, 2 * kTruncBs) + std::string(2 * kTruncBs, '\0'));
}

TEST(ObjectCacheTruncateTest, ATruncateWaitsForBypassingOperationsAndForAnotherBarrierHolder) {
  CacheStripe stripe;
  FillStripe(&stripe, 3 * kTruncBs);
  ObjectCacheIO* cache = stripe.cache();
  struct Case {
    const char* name;
    bool bypassing;  // else: another holder of the barrier (a sync)
  };
  const Case cases[] = {{"bypassing operation", true}, {"barrier held", false}};
  // Both cases share one stripe, so the epoch has to rise from case to case or the second truncate
  // would be skipped.
  int64_t epoch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bypassing) {
      ASSERT_TRUE(cache->MaybeStartBypassOperationAndMaybeWait(0));
    } else {
      cache->StopBypassOperations();
    }
    // Gives size 8191 at epoch 1, then 8190 at epoch 2. The thread below reads `epoch` by
    // reference, so it must not change before the join.
    const int64_t new_size = 2 * kTruncBs - ++epoch;
    std::atomic<bool> done{false};
    WatchedThread truncate([&] {
      cache->Truncate(new_size, epoch);
      done.store(true);
    });
    // Not before the bypass or the other holder let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    // Only the truncates of earlier cases were sent, 0 and then 1: the wait comes before the
    // request, not after it.
    EXPECT_TRUE(TruncateRequests(&stripe).size() == static_cast<size_t>(epoch - 1));
    if (c.bypassing) {
      cache->EndBypassOperation(0);
    } else {
      cache->ResumeBypassOperations();
    }
    truncate.Join();
    EXPECT_EQ(stripe.LocalFileSize(), new_size);
    // The barrier is down again.
    ASSERT_TRUE(cache->MaybeStartBypassOperationAndMaybeWait(1));
    // This bypass was only a probe and has to end, or the next case's truncate would wait for it.
    cache->EndBypassOperation(1);
  }
}

}  // namespace
}  // namespace velmora
