// The direct I/O of the object cache against the test cluster's storage
// double over loopback: the cache's eviction on the first bypass of an object
// and its refusal after a failed write-back (the switch alone is tested in
// bypass_switch_test.cc), the block-locking switch, the direct-write
// decision, and direct reads and writes, synchronous and asynchronous, with
// their checksum retries, read markers and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/access_pattern.h"
#include "base/exceptions.h"
#include "cache/block_marker.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "io/read_result.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "tests/support/watched_thread.h"
#include "time/clock.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CacheStripe;
using testing_support::WritePattern;
using testing_support::WatchedThread;

// Offsets and sizes in these tests are built from this block size. An object spans 32 blocks,
// 131072 bytes, so byte 0 of object 1 is byte 131072 of the file. That matters because StoreBytes
// takes an object number and an offset within it, while StoredBytes takes an offset in the file.
constexpr int32_t kBypassBs = 4096;
constexpr int64_t kBypassObject = 32 * kBypassBs;

// Collects what an asynchronous operation reports, and how often.
class DoneRecorder {
 public:
  // The callback holds a bare pointer to the recorder, so the recorder must outlive the operation
  // it is handed to.
  std::function<void(int64_t)> Callback() {
    return [this](int64_t result) {
      results_mutex_.lock();
      results_.push_back(result);
      results_mutex_.unlock();
      // Counted after the result is stored and the mutex released: a waiter that sees a count
      // above zero is then sure to find the result in the vector.
      calls_.fetch_add(1);
    };
  }
  // The single result, after waiting for it; -1000 when none came or more
  // than one did.
  int64_t WaitForResult() {
    // -1000 is neither a byte count nor the -5 that the failure cases expect, so a missing or
    // repeated report cannot pass for a real outcome.
    if (!WaitUntil([&] { return calls_.load() > 0; })) return -1000;
    // A second report would come from the same completion, right after.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(results_mutex_);
    return results_.size() == 1 ? results_[0] : -1000;
  }
  int32_t calls() const { return calls_.load(); }

 private:
  // Guards `results_`, which the completion and the waiting test touch from different threads. The
  // counter beside it is atomic, so it can be polled without this lock.
  std::mutex results_mutex_;
  std::vector<int64_t> results_;
  std::atomic<int32_t> calls_{0};
};

// A read of [offset, offset + size) of object `object_no` through the
// bypass, synchronous.
std::string DirectRead(CacheStripe* stripe, obj_t object_no, int64_t offset, int64_t size, int64_t* bytes = nullptr,
                       BlockMarkerView* already_read = nullptr) {
  // The buffer starts as 0x55 rather than zero, so bytes the read left alone can be told from
  // bytes it filled with zeros.
  std::string memory(static_cast<size_t>(size), '\x55');
  ReadResultCollector collector(size, memory.data());
  // The null completion callback, the seventh argument, selects the synchronous form: the byte
  // count is returned and a failure is raised as an exception, in which case `*bytes` keeps its
  // old value.
  const int64_t n = stripe->cache()->ReadDirectlyFromDataService(object_no, offset, size, collector.view(), 0, nullptr,
                                                                   nullptr, already_read, 1);
  if (bytes != nullptr) *bytes = n;
  return memory;
}

// Builds a fault that damages the payload of `count` read answers and leaves writes alone. With a
// count of 2, the first two answers are corrupt and a third one is good.
StorageFault CorruptReads(int32_t count) {
  StorageFault fault;
  fault.kind = StorageFault::Kind::kCorruptPayload;
  fault.proc_id = StorageProc::kRead;
  fault.count = count;
  return fault;
}

// ---------------------------------------------------------------------------
// Eviction for the bypass

TEST(BypassEvictionTest, TheFirstBypassWritesBackAndEvictsTheObjectAndTheNextDoesNot) {
  CacheStripe stripe;
  stripe.SetFileSize(0);
  ObjectCacheIO* cache = stripe.cache();
  const std::string data = WritePattern(3 * kBypassBs, 4);
  // The cached write is bracketed by the start and end of a cached operation, which must be over
  // before the bypass can begin. Its 12288 bytes stay dirty in the cache, as the empty list of
  // writes confirms.
  cache->StartCachedOperation(0);
  CachedObject* object = stripe.Get(0);
  object->Write(0, static_cast<int64_t>(data.size()), data.data(), false);
  // Gives back the use that came with Get. The same pairing is needed after each Get here, or the
  // object would still count as referenced when it is to be evicted.
  object->refcount()->Decrease();
  cache->EndCachedOperation(0);
  ASSERT_TRUE(stripe.Writes().empty());

  // By the time this returns true, the dirty data must already be on the storage and the object
  // gone: a direct read that follows asks the storage and would otherwise miss the cached bytes.
  ASSERT_TRUE(cache->MaybeStartBypassOperationAndMaybeWait(0));
  EXPECT_FALSE(stripe.IsCached(0));
  EXPECT_EQ(stripe.evicted(), std::vector<obj_t>{0});
  EXPECT_EQ(stripe.StoredBytes(0, static_cast<int64_t>(data.size())), data);
  cache->EndBypassOperation(0);

  // Nothing was cached in between: no second eviction.
  ASSERT_TRUE(cache->MaybeStartBypassOperationAndMaybeWait(0));
  cache->EndBypassOperation(0);
  EXPECT_EQ(stripe.evicted().size(), 1u);

  // A cached operation in between may have cached data again.
  cache->StartCachedOperation(0);
  // Nothing is written this time, so the object is clean. It must still be evicted and reported,
  // because the cached operation alone makes a stale copy possible.
  stripe.Get(0)->refcount()->Decrease();
  cache->EndCachedOperation(0);
  ASSERT_TRUE(cache->MaybeStartBypassOperationAndMaybeWait(0));
  cache->EndBypassOperation(0);
  // The parentheses around the vector keep the comma inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(stripe.evicted(), (std::vector<obj_t>{0, 0}));
}

TEST(BypassEvictionTest, AFailedEvictionRefusesTheBypassUntilItsSwitcherIsForgotten) {
  // The idle time of a switcher is measured against this clock, so the test can step over the
  // limit without sleeping. The inner block destroys the stripe before the fake clock is shut
  // down.
  InstallFakeClock();
  SetFakeTimeMs(1000 * 1000);
  {
    CacheStripe stripe;
    stripe.SetFileSize(0);
    ObjectCacheIO* cache = stripe.cache();
    const std::string data = WritePattern(kBypassBs, 8);
    CachedObject* object = stripe.Get(1);
    object->Write(0, kBypassBs, data.data(), false);
    object->refcount()->Decrease();
    // Its write-back fails: the object stays, and so does the refusal.
    StorageFault fault = StorageFault::Error(pbrpc::ERRNO, "no space", pbrpc::POSIX_ERROR_EIO);
    // Limits the fault to writes. It stays in place until ClearFaults, so the first attempt to
    // bypass cannot get its dirty block out.
    fault.proc_id = StorageProc::kWrite;
    fault.count = -1;
    stripe.device().AddFault(fault);
    EXPECT_FALSE(cache->MaybeStartBypassOperationAndMaybeWait(1));
    EXPECT_TRUE(stripe.IsCached(1));
    stripe.device().ClearFaults();
    // The storage would accept the write by now, so this second refusal comes from remembered
    // state and not from another failed write-back.
    EXPECT_FALSE(cache->MaybeStartBypassOperationAndMaybeWait(1));
    EXPECT_TRUE(stripe.evicted().empty());

    // The clean-up forgets switchers idle for more than five seconds.
    cache->StartCachedOperation(2);
    // Exactly 5000 ms after the start the idle time is at the limit but not past it, so both
    // switchers stay. At 6001 ms the one of object 1 goes.
    SetFakeTimeMs(1000 * 1000 + 5000);
    cache->RemoveIdleBypassSwitchers();
    EXPECT_EQ(cache->bypass_switcher_count(), 2);
    SetFakeTimeMs(1000 * 1000 + 6001);
    cache->RemoveIdleBypassSwitchers();
    // Object 2's cached operation still runs.
    EXPECT_EQ(cache->bypass_switcher_count(), 1);
    cache->EndCachedOperation(2);

    // With the refusal forgotten, the attempt starts afresh and evicts again. The block kept since
    // the failed write-back now reaches the storage, at file offset 131072 because it belongs to
    // object 1.
    ASSERT_TRUE(cache->MaybeStartBypassOperationAndMaybeWait(1));
    EXPECT_FALSE(stripe.IsCached(1));
    EXPECT_EQ(stripe.StoredBytes(kBypassObject, kBypassBs), data);
    cache->EndBypassOperation(1);
  }
  FakeClock::Shutdown();
}

// ---------------------------------------------------------------------------
// Decisions

TEST(BypassDecisionTest, UseDirectWriteFollowsFormatAlignmentPatternAndDeallocation) {
  // One input of the decision per field. The table below fills them by position, so a new field or
  // a changed order must be carried through each row, above all among the neighbouring booleans,
  // where the compiler would not notice a swap.
  struct Case {
    const char* name;
    pbrpc::PersistentFormat format;
    bool unaligned_enabled;
    bool block_locking;
    AccessPattern pattern;
    bool aligned, deallocate, direct;
    int64_t object_data_end;
    bool expected;
  };
  const auto v1 = pbrpc::V1_METADATA_FILE;
  const auto v3 = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  const auto seq = AccessPattern::Sequential;
  const auto rnd = AccessPattern::Random;
  // Rows are best read in pairs that differ in one input. With the data end at 32768, eight whole
  // blocks, the deallocation may go out directly; at 32769 the last block is partly filled and the
  // answer is false. Likewise the block-length format takes the aligned write and refuses the
  // unaligned one.
  const Case cases[] = {
      {"direct write", v1, true, false, seq, true, false, true, 0, true},
      {"random pattern write", v1, true, false, rnd, true, false, false, 0, true},
      {"sequential cached write", v1, true, false, seq, true, false, false, 0, false},
      {"unaligned direct write of a plain format", v1, true, false, seq, false, false, true, 0, true},
      {"unaligned direct write, unaligned I/O off", v1, false, false, seq, false, false, true, 0, false},
      {"aligned direct write, unaligned I/O off, block locking on", v1, false, true, seq, true, false, true, 0, false},
      {"unaligned direct write of a block-length format", v3, true, false, seq, false, false, true, 0, false},
      {"aligned direct write of a block-length format", v3, true, false, seq, true, false, true, 0, true},
      {"block-length format after block locking", v3, true, true, seq, true, false, true, 0, false},
      {"deallocation, direct, data ends on a block", v1, true, false, seq, true, true, true, 8 * kBypassBs, true},
      {"deallocation, data ends inside a block", v1, true, false, seq, true, true, true, 8 * kBypassBs + 1, false},
      {"deallocation, not direct", v1, true, false, rnd, true, true, false, 0, false},
      {"deallocation, unaligned", v1, true, false, seq, false, true, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the stripe is created and restored after it is destroyed, so each case's cache
    // sees one value for its whole life.
    testing_support::ScopedTunable unaligned("enable-unaligned-direct-io", c.unaligned_enabled ? "true" : "false");
    CacheStripe stripe({.persistent_format = c.format});
    if (c.block_locking) stripe.cache()->SwitchBlockLockingOn();
    EXPECT_EQ(stripe.cache()->UseDirectWrite({.pattern = c.pattern,
                                              .aligned = c.aligned,
                                              .deallocate = c.deallocate,
                                              .direct = c.direct,
                                              .object_data_end = c.object_data_end}),
              c.expected);
  }
  // The same random, aligned write is accepted for a plain file in the table's second row. Here
  // the erasure-coded file alone turns the answer to false.
  CacheStripe ec({.is_ec_file = true});
  EXPECT_FALSE(ec.cache()->UseDirectWrite({.pattern = AccessPattern::Random, .aligned = true, .direct = true}));
}

// The switch to block locking has to drain direct operations first. A read whose answer the
// storage holds back keeps one in flight, and a second thread attempts the switch meanwhile.
TEST(BypassDecisionTest, BlockLockingWaitsForAsynchronousDirectOperationsAndStaysOn) {
  CacheStripe stripe;
  stripe.StoreBytes(0, 0, WritePattern(kBypassBs));
  stripe.device().AddFault(testing_support::HeldStorageRequest(StorageProc::kRead));
  // The buffer, the collector and the recorder are used by the read after the call has returned,
  // so they must live until its completion has run.
  std::string memory(kBypassBs, '\0');
  ReadResultCollector collector(kBypassBs, memory.data());
  DoneRecorder done;
  stripe.cache()->ReadDirectlyFromDataService(0, 0, kBypassBs, collector.view(), 0, nullptr, done.Callback(), nullptr,
                                              1);
  // The request must have reached the storage before the switch is tried; otherwise the switch
  // could find nothing in flight and finish at once.
  ASSERT_TRUE(WaitUntil([&] { return stripe.Reads().size() == 1; }));
  std::atomic<bool> switched{false};
  // Runs on its own thread because the call blocks until the read is done, and it is this thread
  // that has to release the answer.
  WatchedThread switcher([&] {
    stripe.cache()->SwitchBlockLockingOn();
    switched.store(true);
  });
  // Gives the other thread time to enter the switch. If it did not wait for the read, it would
  // have finished by now and the two checks below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(switched.load());
  EXPECT_FALSE(stripe.cache()->block_locking());
  stripe.device().server()->ReleaseHeldResponses();
  switcher.Join();
  EXPECT_TRUE(stripe.cache()->block_locking());
  EXPECT_EQ(done.WaitForResult(), kBypassBs);
  EXPECT_EQ(memory, WritePattern(kBypassBs));
  // A repeated switch returns without harm and leaves block locking on.
  stripe.cache()->SwitchBlockLockingOn();
  EXPECT_TRUE(stripe.cache()->block_locking());
}

// ---------------------------------------------------------------------------
// Direct reads

TEST(DirectReadTest, AnUnalignedReadAsksForWholeBlocksAndZeroFillsPastTheData) {
  CacheStripe stripe;
  const std::string stored = WritePattern(3 * kBypassBs + 100, 7);
  stripe.StoreBytes(1, 0, stored);
  int64_t bytes = 0;
  // The range runs from 1000 to 9192 and so touches blocks 0, 1 and 2. The request is widened to
  // offset 0 and 12288 bytes, but the caller gets just the 8192 bytes it asked for, cut out at
  // offset 1000.
  const std::string read = DirectRead(&stripe, 1, 1000, 2 * kBypassBs, &bytes);
  EXPECT_EQ(bytes, 2 * kBypassBs);
  EXPECT_EQ(read, stored.substr(1000, 2 * kBypassBs));
  const auto reads = stripe.Reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].request.read_request().object_number(), 1);
  EXPECT_EQ(reads[0].request.read_request().offset_in_object(), 0);
  EXPECT_EQ(reads[0].request.read_request().bytes_to_read(), 3 * kBypassBs);
  EXPECT_FALSE(reads[0].request.read_request().verify_crc());
  // Direct reads leave nothing behind in the cache and run no callbacks of
  // the cached path twice.
  EXPECT_EQ(stripe.cache()->GetNumberOfCachedObjects(), 0);
  EXPECT_EQ(stripe.prepared(), 1);
  EXPECT_EQ(stripe.finished(), 1);

  // Past the stored data: the bytes there, zeros for the rest.
  const std::string tail = DirectRead(&stripe, 1, 3 * kBypassBs, kBypassBs, &bytes);
  EXPECT_EQ(bytes, 100);
  EXPECT_EQ(tail, stored.substr(3 * kBypassBs) + std::string(kBypassBs - 100, '\0'));
}

// A read is tried at most three times. With 0, 1, 2 and 3 corrupt answers the storage sees 1, 2, 3
// and 3 requests, and in the last case the error reaches the caller.
TEST(DirectReadTest, ChecksumErrorsAreRetriedWithServerVerificationTwiceThenRaise) {
  for (int32_t corrupted = 0; corrupted <= 3; ++corrupted) {
    SCOPED_TRACE(corrupted);
    CacheStripe stripe({.verify_crc = true});
    const std::string stored = WritePattern(2 * kBypassBs, 9);
    stripe.StoreBytes(0, 0, stored);
    if (corrupted > 0) stripe.device().AddFault(CorruptReads(corrupted));
    // The metrics outlive each stripe and keep counting from case to case, so their values are
    // noted here and the differences are compared afterwards.
    const int64_t errors = MetricByName<CounterMetric>("/client/cache/read_crc_errors")->Value();
    const int64_t fatal = MetricByName<CounterMetric>("/client/cache/read_crc_errors_fatal")->Value();
    if (corrupted < 3) {
      EXPECT_EQ(DirectRead(&stripe, 0, 0, 2 * kBypassBs), stored);
    } else {
      try {
        DirectRead(&stripe, 0, 0, 2 * kBypassBs);
        ADD_FAILURE() << "no exception";
      } catch (const ErrorResponseException& error) {
        EXPECT_EQ(error.error_type(), pbrpc::OBJECT_CHECKSUM_MISMATCH);
        EXPECT_STREQ(error.what(), "Persistent checksum error while reading object.");
      }
    }
    const auto reads = stripe.Reads();
    ASSERT_EQ(reads.size(), static_cast<size_t>(std::min(corrupted + 1, 3)));
    // The first request leaves verification to the client; each retry asks the server to verify as
    // well.
    for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i].request.read_request().verify_crc(), i > 0);
    // Each corrupt answer counts as an error, the last one included, while the fatal counter moves
    // once, when the retries are used up.
    EXPECT_EQ(MetricByName<CounterMetric>("/client/cache/read_crc_errors")->Value() - errors, corrupted);
    EXPECT_EQ(MetricByName<CounterMetric>("/client/cache/read_crc_errors_fatal")->Value() - fatal,
              corrupted == 3 ? 1 : 0);
  }
}

TEST(DirectReadTest, AsynchronousReadsReportEveryOutcomeToDoneExactlyOnce) {
  // `expected` is what the completion callback hears: the byte count, or -5, the negated EIO, for
  // a failure. Both a lasting checksum error and a failed request end up as -5.
  struct Case {
    const char* name;
    int32_t corrupted;
    bool rpc_error;
    int64_t expected;
  };
  const Case cases[] = {
      {"success", 0, false, 2 * kBypassBs},
      {"two checksum errors, then good data", 2, false, 2 * kBypassBs},
      {"persistent checksum error", 3, false, -5},
      {"failed request", 0, true, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe({.verify_crc = true});
    const std::string stored = WritePattern(2 * kBypassBs, 11);
    stripe.StoreBytes(0, 0, stored);
    if (c.corrupted > 0) stripe.device().AddFault(CorruptReads(c.corrupted));
    if (c.rpc_error) {
      StorageFault error = StorageFault::Error(pbrpc::ERRNO, "disk gone", pbrpc::POSIX_ERROR_EIO);
      error.proc_id = StorageProc::kRead;
      stripe.device().AddFault(error);
    }
    std::string memory(2 * kBypassBs, '\0');
    ReadResultCollector collector(2 * kBypassBs, memory.data());
    DoneRecorder done;
    // The asynchronous form returns the requested 8192 bytes at once, also in the cases that fail
    // later. The return value therefore says nothing about the outcome, which goes to the callback
    // alone.
    EXPECT_EQ(stripe.cache()->ReadDirectlyFromDataService(0, 0, 2 * kBypassBs, collector.view(), 0, nullptr,
                                                          done.Callback(), nullptr, 1),
              2 * kBypassBs);
    EXPECT_EQ(done.WaitForResult(), c.expected);
    if (c.expected > 0) {
      EXPECT_EQ(memory, stored);
    }
    // The operation may still be counted when its callback has run, so the count is polled.
    // Waiting for zero also ensures that nothing of the read is left when the locals are
    // destroyed.
    ASSERT_TRUE(WaitUntil([&] { return stripe.cache()->direct_ops_in_flight() == 0; }));
    // The request callbacks bracket synchronous requests only.
    EXPECT_EQ(stripe.prepared(), 0);
  }
}

TEST(DirectReadTest, ReadMarkersSkipWhatWasReadAndAWrongBlockEntryFailsTheRead) {
  CacheStripe stripe;
  stripe.config()->SetPaddingBlockBookkeeping(true);
  const std::string stored = WritePattern(4 * kBypassBs, 13);
  stripe.StoreBytes(0, 0, stored);

  // Block 1 of the range was read elsewhere already; its bytes stay.
  BlockMarker marker(4 * kBypassBs, kBypassBs);
  marker.MarkRange(Range(kBypassBs, kBypassBs));
  BlockMarkerView view = marker.CreateView(Range(0, 4 * kBypassBs));
  std::string memory(4 * kBypassBs, '\x55');
  {
    ReadResultCollector collector(4 * kBypassBs, memory.data());
    // The count returned is the whole range, 16384 bytes, although the skipped block was not
    // filled in. Afterwards the read has marked the other three blocks, which completes the
    // marker.
    EXPECT_EQ(stripe.cache()->ReadDirectlyFromDataService(0, 0, 4 * kBypassBs, collector.view(), 0, nullptr, nullptr,
                                                          &view, 1),
              4 * kBypassBs);
  }
  EXPECT_EQ(memory.substr(0, kBypassBs), stored.substr(0, kBypassBs));
  EXPECT_EQ(memory.substr(kBypassBs, kBypassBs), std::string(kBypassBs, '\x55'));
  EXPECT_EQ(memory.substr(2 * kBypassBs), stored.substr(2 * kBypassBs));
  EXPECT_TRUE(marker.AreAllBlocksMarked());

  // An answer without the first entry names the wrong block for the start
  // of the range: an I/O error, synchronously and asynchronously.
  StorageFault fault;
  fault.kind = StorageFault::Kind::kFirstEntryRemoved;
  fault.proc_id = StorageProc::kRead;
  // One faulty answer for the synchronous read and one for the asynchronous read. This relies on
  // the failure not being retried: a retry would use up the second fault and the later read would
  // succeed.
  fault.count = 2;
  stripe.device().AddFault(fault);
  BlockMarker fresh(2 * kBypassBs, kBypassBs);
  BlockMarkerView fresh_view = fresh.CreateView(Range(0, 2 * kBypassBs));
  try {
    std::string bytes(2 * kBypassBs, '\0');
    ReadResultCollector collector(2 * kBypassBs, bytes.data());
    stripe.cache()->ReadDirectlyFromDataService(0, 0, 2 * kBypassBs, collector.view(), 0, nullptr, nullptr,
                                                &fresh_view, 1);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EIO);
  }
  // A failed read must not mark blocks, or a later reader sharing the marker would skip bytes that
  // never arrived. It also lets the same view serve the next read.
  EXPECT_FALSE(fresh.IsAnyBlockMarked());
  std::string bytes(2 * kBypassBs, '\0');
  ReadResultCollector collector(2 * kBypassBs, bytes.data());
  DoneRecorder done;
  stripe.cache()->ReadDirectlyFromDataService(0, 0, 2 * kBypassBs, collector.view(), 0, nullptr, done.Callback(),
                                              &fresh_view, 1);
  EXPECT_EQ(done.WaitForResult(), -5);
}

// The block is stored twice with different patterns. The version reported must be 2 and the bytes
// those of the second store, so the version belongs to the data returned with it.
TEST(DirectReadTest, ABlockVersionIsReportedForAOneBlockRead) {
  CacheStripe stripe;
  stripe.StoreBytes(2, kBypassBs, WritePattern(kBypassBs, 1));
  stripe.StoreBytes(2, kBypassBs, WritePattern(kBypassBs, 2));
  int64_t version = -1;
  std::string memory(kBypassBs, '\0');
  ReadResultCollector collector(kBypassBs, memory.data());
  // A non-null version pointer makes the request ask for block versions. The variable starts at
  // -1, so a version that was never filled in would show.
  stripe.cache()->ReadDirectlyFromDataService(2, kBypassBs, kBypassBs, collector.view(), 0, &version, nullptr,
                                              nullptr, 1);
  EXPECT_TRUE(stripe.Reads()[0].request.read_request().include_block_versions());
  EXPECT_EQ(version, 2);
  EXPECT_EQ(memory, WritePattern(kBypassBs, 2));
}

// ---------------------------------------------------------------------------
// Direct writes

TEST(DirectWriteTest, SynchronousWritesGoOutAsTheyAreAndTheSizeAnswerIsAdopted) {
  CacheStripe stripe;
  stripe.SetFileSize(0);
  const std::string aligned = WritePattern(2 * kBypassBs, 3);
  // The argument after the data is the sync flag, which is passed on in the request; the last two
  // are the callback, null for a synchronous write, and the deallocation switch.
  stripe.cache()->WriteDirectlyToDataService(0, 0, 2 * kBypassBs, aligned.data(), true, nullptr, false);
  // Unaligned, allowed for a format without block lengths.
  const std::string piece = WritePattern(1000, 5);
  // This write covers 8292 to 9292 and starts and ends inside block 2. It goes out with exactly
  // its 1000 bytes, not widened to whole blocks, and the local file size grows from 0 to 9292, the
  // end of the later write.
  stripe.cache()->WriteDirectlyToDataService(0, 2 * kBypassBs + 100, 1000, piece.data(), false, nullptr, false);
  const auto writes = stripe.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].request.write_request().sync());
  EXPECT_TRUE(writes[0].request.write_request().direct());
  EXPECT_FALSE(writes[1].request.write_request().sync());
  EXPECT_EQ(writes[1].data_size, 1000u);
  EXPECT_EQ(stripe.StoredBytes(0, 2 * kBypassBs), aligned);
  EXPECT_EQ(stripe.StoredBytes(2 * kBypassBs + 100, 1000), piece);
  EXPECT_EQ(stripe.LocalFileSize(), 2 * kBypassBs + 1100);
  EXPECT_EQ(stripe.prepared(), 2);
  EXPECT_EQ(stripe.finished(), 2);
}

// The range 10 to 110 is not on block boundaries, and with this format the process must stop
// rather than send it. The statement runs in a child process, so this stripe is unaffected; the
// pattern is a regular expression matched against the child's error output.
TEST(DirectWriteDeathTest, AnUnalignedWriteOfABlockLengthFormatIsFatal) {
  CacheStripe stripe({.persistent_format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH});
  stripe.SetFileSize(0);
  const std::string data(100, 'x');
  EXPECT_DEATH(stripe.cache()->WriteDirectlyToDataService(0, 10, 100, data.data(), false, nullptr, false),
               "range.IsAligned");
}

TEST(DirectWriteTest, ADeallocationReleasesBlocksOnlyUpToTheObjectsData) {
  CacheStripe stripe;
  stripe.StoreBytes(0, 0, WritePattern(6 * kBypassBs));
  stripe.SetFileSize(6 * kBypassBs);
  // The range asks for blocks 2 to 9, but the data ends after block 5, so the request names the
  // four blocks 2, 3, 4 and 5 and carries no payload. Storing the data above counts as the first
  // write, hence index 1 for this one.
  stripe.cache()->WriteDirectlyToDataService(0, 2 * kBypassBs, 8 * kBypassBs, nullptr, false, nullptr, true);
  const auto writes = stripe.Writes();
  ASSERT_EQ(writes.size(), 2u);
  const osd::WriteRequest& write = writes[1].request.write_request();
  EXPECT_TRUE(write.deallocate_blocks());
  ASSERT_EQ(write.block_metadata_size(), 4);
  EXPECT_EQ(write.block_metadata(0).block_number(), 2);
  EXPECT_EQ(write.block_metadata(3).block_number(), 5);
  EXPECT_EQ(writes[1].data_size, 0u);
  EXPECT_EQ(stripe.StoredBytes(2 * kBypassBs, 4 * kBypassBs), std::string(4 * kBypassBs, '\0'));

  // Nothing of the range lies below the data: nothing is sent, done hears
  // the size.
  DoneRecorder done;
  // Object 1 starts at block 32, far behind the six blocks of data, so no block is left to
  // release. The callback must still run, or an asynchronous caller would wait forever.
  stripe.cache()->WriteDirectlyToDataService(1, 0, kBypassBs, nullptr, false, done.Callback(), true);
  EXPECT_EQ(done.WaitForResult(), kBypassBs);
  EXPECT_EQ(stripe.Writes().size(), 2u);
}

// A refused deallocation can fall back and still succeed, depending on the error. Concurrent
// modification is recovered from, other errors are reported as -5, and a plain write has no
// fallback even for concurrent modification.
TEST(DirectWriteTest, AsynchronousWritesReportToDoneAndRefusedDeallocationsFallBack) {
  struct Case {
    const char* name;
    bool deallocate;
    // The first write's answer.
    int32_t error_type;
    const char* message;
    // Local size above the stored one (another client shrank the file).
    bool stale_size;
    int64_t expected;
  };
  const Case cases[] = {
      {"write", false, 0, "", false, 3 * kBypassBs},
      {"failed write", false, pbrpc::ERRNO, "no space", false, -5},
      {"deallocation", true, 0, "", false, 3 * kBypassBs},
      {"deallocation refused as concurrent modification", true, pbrpc::CONCURRENT_MODIFICATION, "changed", false,
       3 * kBypassBs},
      {"deallocation behind the end of the file", true, 0, "", true, 3 * kBypassBs},
      {"deallocation refused otherwise", true, pbrpc::INVALID_ARGUMENTS, "bad entry", false, -5},
      {"write refused as concurrent modification", false, pbrpc::CONCURRENT_MODIFICATION, "changed", false, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe;
    const std::string stored = WritePattern(8 * kBypassBs, 2);
    // In the stale case two blocks are stored while the local size says eight. The deallocation
    // covers blocks 1 to 3, of which just block 1 exists on the storage.
    stripe.StoreBytes(0, 0, c.stale_size ? stored.substr(0, 2 * kBypassBs) : stored);
    stripe.SetFileSize(8 * kBypassBs);
    // Added after the initial data is stored, since that is a write too and would otherwise meet
    // the fault meant for the operation under test.
    if (c.error_type != 0) {
      StorageFault fault = StorageFault::Error(c.error_type, c.message);
      fault.proc_id = StorageProc::kWrite;
      stripe.device().AddFault(fault);
    }
    const std::string data = WritePattern(3 * kBypassBs, 6);
    DoneRecorder done;
    stripe.cache()->WriteDirectlyToDataService(0, kBypassBs, 3 * kBypassBs, c.deallocate ? nullptr : data.data(),
                                               false, done.Callback(), c.deallocate);
    EXPECT_EQ(done.WaitForResult(), c.expected);
    ASSERT_TRUE(WaitUntil([&] { return stripe.cache()->direct_ops_in_flight() == 0; }));
    // Compares the two counts instead of fixing a number: whichever path a case took, a request
    // that was prepared must also have been finished.
    EXPECT_EQ(stripe.prepared(), stripe.finished());
    // After a reported failure the test makes no claim about the stored bytes.
    if (c.expected < 0) continue;
    if (!c.deallocate) {
      EXPECT_EQ(stripe.StoredBytes(kBypassBs, 3 * kBypassBs), data);
    } else if (!c.stale_size) {
      // Also holds for the case refused as concurrent modification: after the fallback the three
      // blocks read as zeros, just as if the deallocation had been accepted.
      EXPECT_EQ(stripe.StoredBytes(kBypassBs, 3 * kBypassBs), std::string(3 * kBypassBs, '\0'));
    } else {
      // The block below the stored end was released.
      EXPECT_EQ(stripe.StoredBytes(0, 2 * kBypassBs), stored.substr(0, kBypassBs) + std::string(kBypassBs, '\0'));
    }
  }
}

}  // namespace
}  // namespace velmora
