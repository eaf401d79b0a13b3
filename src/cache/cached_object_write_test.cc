// Writes into cached objects of both layouts and their synchronous
// write-back, through the generated storage stub to the test cluster's
// storage double over loopback: what is read before a write, what one
// write-back sends, concurrent modifications, truncation, deallocation and
// the erasure-coding forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/write_data_context.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/cached_object_test_peer.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

using testcluster::RecordedStorageRequest;
using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::CachedObjectTestPeer;
using testing_support::CacheStripe;
using testing_support::WritePattern;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sizes and offsets below are counted in these units: an object has 32 blocks of 4096 bytes,
// 131072 in all, so its block numbers run from 0 to 31.
constexpr int32_t kWriteBs = 4096;
constexpr int64_t kWriteObject = 32 * kWriteBs;

// Keeps the order of the request's entries and does not merge repeats, so a comparison with a list
// of blocks also fails on a wrong order or a block sent twice.
std::vector<int32_t> EntryBlocks(const RecordedStorageRequest& write) {
  std::vector<int32_t> blocks;
  for (const auto& entry : write.request.write_request().block_metadata()) blocks.push_back(entry.block_number());
  return blocks;
}

// Copies by explicit length, because block data may hold zero bytes at which a plain C string
// would end.
std::string RecordedData(const RecordedStorageRequest& write) {
  return std::string(write.data.get(), static_cast<size_t>(write.data.size()));
}

// Releases the test's use of an object when it goes.
class HeldObject {
 public:
  // Takes over the use that the stripe's Get or GetEc handed out and does not add one of its own.
  // Declare it after the CacheStripe, so that it is destroyed first and the reference count is
  // lowered while the stripe still exists.
  explicit HeldObject(CachedObject* object) : object_(object) {}
  ~HeldObject() { object_->refcount()->Decrease(); }
  // A copy would lower the reference count a second time for a single use.
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
  CachedObject* operator->() const { return object_; }
  CachedObject* get() const { return object_; }

 private:
  CachedObject* const object_;
};

// ---------------------------------------------------------------------------
// Read before write

TEST(CachedObjectWriteTest, OnlyPartialBlocksWithStoredContentAreReadBeforeAWrite) {
  // One write against a given stored state. The reads column lists whole requests, not blocks, so
  // it also fixes how the missing blocks are gathered into one request.
  struct Case {
    const char* name;
    bool blocks;
    int64_t stored;  // bytes of the object the storage file holds
    bool preread;    // the object was read whole before the write
    int64_t offset;
    int64_t length;
    // Expected reads: (offset, length) of each.
    std::vector<std::pair<int32_t, int32_t>> reads;
  };
  // The full layout fetches the whole object when a partial block has stored bytes the write does
  // not cover. The blocked layout fetches just the span it touches: 4000 + 5000 ends at 9000,
  // which is in block 2, so one read of 3 * 4096 bytes covers blocks 0 to 2, including block 1
  // that the write replaces anyway. Writing 5000 bytes over exactly 5000 stored ones leaves
  // nothing to preserve in block 1, hence no read.
  const std::vector<Case> cases = {
      {"full, aligned into an object without memory", false, kWriteObject, false, kWriteBs, 2 * kWriteBs, {}},
      {"full, unaligned start", false, kWriteObject, false, 100, 200, {{0, kWriteObject}}},
      {"full, unaligned end below the stored data", false, kWriteObject, false, 0, 5000, {{0, kWriteObject}}},
      {"full, unaligned end at the stored end", false, 5000, false, 0, 5000, {}},
      {"full, nothing stored", false, 0, false, 100, 200, {}},
      {"full, every block present already", false, kWriteObject, true, 100, 200, {}},
      {"blocked, inside one block", true, kWriteObject, false, 100, 200, {{0, kWriteBs}}},
      {"blocked, both ends partial", true, kWriteObject, false, 4000, 5000, {{0, 3 * kWriteBs}}},
      {"blocked, past the stored data", true, 2 * kWriteBs, false, 2 * kWriteBs + 100, 300, {}},
      {"blocked, whole blocks", true, kWriteObject, false, kWriteBs, kWriteBs, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one of the two flags is set, so the case decides the layout. The assertion on
    // IsCachedAsBlocks below stops the test if the other one was made.
    CacheStripe stripe({.force_blocks = c.blocks, .force_full_objects = !c.blocks});
    const std::string stored = WritePattern(static_cast<size_t>(c.stored), 3);
    if (c.stored > 0) stripe.StoreBytes(0, 0, stored);
    stripe.SetFileSize(c.stored);
    HeldObject object(stripe.Get(0));
    ASSERT_EQ(object->IsCachedAsBlocks(), c.blocks);
    if (c.preread) CacheStripe::ReadObject(object.get(), 0, kWriteObject);
    // Forgets the requests of the read above, so that Reads() later holds just what the write
    // itself caused.
    stripe.device().ClearRequests();
    // The metrics are shared by all tests of the process, so the test compares with a value taken
    // just before the write and not with zero.
    const int64_t rmw = cache_metrics::storage_read_modify_write.Value();

    const std::string data = WritePattern(static_cast<size_t>(c.length), 9);
    object->Write(c.offset, c.length, data.data(), false);

    std::vector<std::pair<int32_t, int32_t>> reads;
    for (const auto& read : stripe.Reads()) {
      reads.emplace_back(read.request.read_request().offset_in_object(), read.request.read_request().bytes_to_read());
    }
    EXPECT_EQ(reads, c.reads);
    // Counts once for a write that had to read, however many blocks it fetched: the three-block
    // read of the blocked case adds 1, not 3.
    EXPECT_EQ(cache_metrics::storage_read_modify_write.Value(), rmw + (c.reads.empty() ? 0 : 1));
    EXPECT_TRUE(object->is_dirty());
    const int64_t end = c.offset + c.length;
    // A write extends the local size but never shrinks it: 300 bytes at 8292 over 8192 stored
    // bytes give 8592, while a write ending at 300 in a full object leaves 131072.
    EXPECT_EQ(stripe.LocalFileSize(), std::max(c.stored, end));

    // The object reads as the stored bytes with the write on top, zeros
    // where nothing was stored.
    std::string expected = stored;
    // The string must grow first, since replace() throws when the offset lies past its end, as
    // with offset 100 and nothing stored.
    expected.resize(static_cast<size_t>(std::max(c.stored, end)), '\0');
    expected.replace(static_cast<size_t>(c.offset), data.size(), data);
    EXPECT_EQ(CacheStripe::ReadObject(object.get(), 0, static_cast<int64_t>(expected.size())), expected);
    // The read above was answered with the write still dirty; after the write-back the same bytes
    // must be in storage too.
    EXPECT_TRUE(object->WriteBack({}));
    EXPECT_EQ(stripe.StoredBytes(0, static_cast<int64_t>(expected.size())), expected);
  }
}

TEST(CachedObjectWriteTest, AFailedReadBeforeWriteAppliesNothingAndLeavesTheSize) {
  for (const bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "blocked" : "full");
    CacheStripe stripe({.force_blocks = blocks, .force_full_objects = !blocks});
    const std::string stored = WritePattern(kWriteObject, 4);
    stripe.StoreBytes(0, 0, stored);
    stripe.SetFileSize(kWriteObject);
    HeldObject object(stripe.Get(0));
    // The fault strikes one request, the read before the write. The later ReadObject therefore
    // gets through and can show what the cache holds.
    stripe.device().AddFault(StorageFault::Error(pbrpc::DEVICE_IO_ERROR, "disk gone"));

    // From 100 the write runs to 12388, so blocks 0 and 3 are partial and need stored bytes, while
    // blocks 1 and 2 would be replaced whole. These two are the ones that could wrongly stay
    // behind as valid after the failure.
    const std::string data(3 * kWriteBs, 'w');
    EXPECT_THROW(object->Write(100, static_cast<int64_t>(data.size()), data.data(), false), VelmoraException);
    EXPECT_FALSE(object->is_dirty());
    EXPECT_EQ(stripe.LocalFileSize(), kWriteObject);
    // No block made for the write passes for stored content.
    EXPECT_EQ(CacheStripe::ReadObject(object.get(), 0, 4 * kWriteBs), stored.substr(0, 4 * kWriteBs));
    // False means that nothing was sent: the failed write left no dirty mark that would carry its
    // data to storage.
    EXPECT_FALSE(object->WriteBack({}));
  }
}

// ---------------------------------------------------------------------------
// Synchronous write-back

TEST(CachedObjectWriteTest, OneWriteBackSendsEveryDirtyBlockAlsoPastTheLocalSizeAndNothingElse) {
  struct Case {
    const char* name;
    bool blocks;
    std::vector<int32_t> dirty;
  };
  for (const Case& c : {Case{"full, adjacent blocks", false, {1, 2, 3}}, Case{"full, apart", false, {1, 5, 30}},
                        Case{"blocked, adjacent blocks", true, {2, 3}}}) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe({.force_blocks = c.blocks, .force_full_objects = !c.blocks});
    // With a local size of 0 and whole-block writes there is nothing to read first, so the
    // requests seen below come from the write-back.
    stripe.SetFileSize(0);
    HeldObject object(stripe.Get(0));
    std::string expected(kWriteObject, '\0');
    for (const int32_t block : c.dirty) {
      const std::string data = WritePattern(kWriteBs, block);
      object->Write(int64_t{block} * kWriteBs, kWriteBs, data.data(), false);
      expected.replace(static_cast<size_t>(block) * kWriteBs, kWriteBs, data);
    }
    // Another client truncated the file meanwhile: the dirty blocks past
    // the new size go out all the same.
    stripe.SetFileSize(kWriteBs);
    // Taken after the writes, so this object is already counted. It was counted once, at its first
    // dirty block, which is why the write-back lowers the value by 1 and not by the number of
    // blocks.
    const int64_t dirty_objects = cache_metrics::current_dirty_objects.Value();
    const int64_t bytes = cache_metrics::storage_bytes_written.Value();

    EXPECT_TRUE(object->WriteBack({.sync = true}));
    const auto writes = stripe.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(EntryBlocks(writes[0]), c.dirty);
    EXPECT_TRUE(writes[0].request.write_request().sync());
    // The payload packs the dirty blocks without the gaps between them: blocks 1, 5 and 30 make 3
    // * 4096 = 12288 bytes, not the 30 blocks that the range spans.
    EXPECT_EQ(writes[0].data_size, c.dirty.size() * kWriteBs);
    EXPECT_EQ(cache_metrics::storage_bytes_written.Value(), bytes + static_cast<int64_t>(c.dirty.size()) * kWriteBs);
    const int32_t last = c.dirty.back();
    // Compares from the start of the object through the last dirty block. For block 30 that is 31
    // * 4096 = 126976 bytes, and the blocks between the dirty ones must still read as zero.
    EXPECT_EQ(stripe.StoredBytes(0, (last + 1) * kWriteBs), expected.substr(0, (last + 1) * kWriteBs));
    EXPECT_FALSE(object->is_dirty());
    EXPECT_EQ(cache_metrics::current_dirty_objects.Value(), dirty_objects - 1);
    // Each request that was prepared has also been finished; a difference would mean that an error
    // or success path left a bracket open.
    EXPECT_EQ(stripe.prepared(), stripe.finished());

    // Nothing dirty: nothing sent.
    EXPECT_FALSE(object->WriteBack({}));
    EXPECT_EQ(stripe.Writes().size(), 1u);
  }
}

// The largest payload one object can have: 32 entries and 131072 bytes must fit into a single
// request, in block order, as the recorded data is compared directly with the source.
TEST(CachedObjectWriteTest, AWholeObjectWriteGoesBackInOneRequestWithEveryBlock) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  HeldObject object(stripe.Get(0));
  const std::string data = WritePattern(kWriteObject, 2);
  object->Write(0, kWriteObject, data.data(), false);
  EXPECT_TRUE(object->WriteBack({}));
  const auto writes = stripe.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].request.write_request().block_metadata_size(), 32);
  EXPECT_EQ(RecordedData(writes[0]), data);
  EXPECT_EQ(stripe.StoredBytes(0, kWriteObject), data);
}

TEST(CachedObjectWriteTest, TheWriteBackPayloadOfAFullObjectIsOneViewOfItsOwnMemory) {
  CacheStripe stripe({.force_full_objects = true});
  stripe.SetFileSize(0);
  HeldObject object(stripe.Get(0));
  const std::string data = WritePattern(kWriteObject, 2);
  object->Write(0, kWriteObject, data.data(), false);
  // Taken after the write, because the object has no memory until something is written or read.
  const char* memory = CachedObjectTestPeer::FullData(object.get());

  // The payload is built here outside the object's own methods, which would hold the mutex, so the
  // test has to take it around Create and Process.
  CachedObjectTestPeer::LockObject(object.get());
  std::unique_ptr<WriteDataContext> payload =
      stripe.write_data_context_factory()->Create(kWriteObject, object.get());
  payload->Process(0);
  // Released before the assertions: a failing ASSERT leaves the function at once, and the object
  // would otherwise be torn down while locked.
  CachedObjectTestPeer::UnlockObject(object.get());
  EXPECT_EQ(payload->count(), 32);
  // Adjacent blocks are joined into one buffer instead of 32, and the equal address below proves
  // that it points into the object and is no copy. Such a payload must not outlive the object's
  // memory; here it is destroyed first, as it was declared last.
  ASSERT_EQ(payload->buffers().size(), 1u);
  EXPECT_EQ(payload->buffers()[0].get(), memory);
  EXPECT_EQ(payload->buffers()[0].size(), kWriteObject);
}

TEST(CachedObjectWriteTest, AFailedWriteBackRaisesAndKeepsTheDataDirtyForTheNextOne) {
  CacheStripe stripe;
  stripe.SetFileSize(0);
  HeldObject object(stripe.Get(0));
  const std::string data = WritePattern(2 * kWriteBs, 5);
  object->Write(0, 2 * kWriteBs, data.data(), false);
  // Refuses one request, so the second WriteBack further down reaches storage without any change
  // to the setup.
  stripe.device().AddFault(StorageFault::Error(pbrpc::OUT_OF_QUOTA, "quota"));

  // Caught by hand instead of with EXPECT_THROW, because the errno that the service's error was
  // turned into is checked as well.
  try {
    object->WriteBack({});
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), EDQUOT);
  }
  EXPECT_TRUE(object->is_dirty());
  // A gauge that must return to zero on the error path too; a write left counted here would look
  // like one that is still running.
  EXPECT_EQ(cache_metrics::writes_in_progress.Value(), 0);
  EXPECT_EQ(stripe.prepared(), stripe.finished());
  // No new Write comes before this call. It can succeed only because the failed attempt kept both
  // the data and its dirty marks.
  EXPECT_TRUE(object->WriteBack({}));
  EXPECT_EQ(stripe.StoredBytes(0, 2 * kWriteBs), data);
}

TEST(CachedObjectWriteTest, AConcurrentModificationReplaysTheUnalignedWritesOverTheStoredContent) {
  CacheStripe stripe({.handle_concurrent_appends = true});
  stripe.StoreBytes(0, 0, std::string(kWriteBs, 'a'));
  stripe.SetFileSize(kWriteBs);
  HeldObject object(stripe.Get(0, AccessPattern::Random, 0, 2 * kWriteBs));
  // Neither this write nor the next is block-aligned, so with handle_concurrent_appends on each
  // one is remembered by offset and length. The second lies past the stored 4096 bytes, so the
  // cache has zeros around YYY; sending that block as it is would wipe out what the other client
  // appends there.
  object->Write(100, 5, "XXXXX", false);
  object->Write(kWriteBs + 10, 3, "YYY", false);
  // Another client appends meanwhile; the service refuses the unaligned
  // write once.
  stripe.StoreBytes(0, kWriteBs, std::string(kWriteBs, 'b'));
  stripe.device().AddFault(StorageFault::Error(pbrpc::CONCURRENT_MODIFICATION, "changed"));
  // Leaves the recorder empty, so the two writes counted at the end are the refused attempt and
  // the one after the replay.
  stripe.device().ClearRequests();

  EXPECT_TRUE(object->WriteBack({}));
  // The appended bytes survive around YYY: the replay starts from the newly stored content and
  // puts just the remembered ranges on top.
  std::string expected = std::string(kWriteBs, 'a') + std::string(kWriteBs, 'b');
  expected.replace(100, 5, "XXXXX");
  expected.replace(kWriteBs + 10, 3, "YYY");
  EXPECT_EQ(stripe.StoredBytes(0, 2 * kWriteBs), expected);
  EXPECT_FALSE(object->is_dirty());
  EXPECT_EQ(stripe.Writes().size(), 2u);
}

TEST(CachedObjectWriteTest, AConcurrentModificationReachesTheWriterWhenNotHandledOrAfterTheLastRound) {
  for (const bool handled : {false, true}) {
    SCOPED_TRACE(handled ? "handled" : "not handled");
    CacheStripe stripe({.handle_concurrent_appends = handled});
    stripe.SetFileSize(0);
    HeldObject object(stripe.Get(0, AccessPattern::Random, 0, kWriteBs));
    object->Write(100, 5, "XXXXX", false);
    // Limited to writes, so that reading the stored content again for a replay still works, and
    // with a count of -1 it does not run out: each attempt is refused until the rounds are used
    // up.
    StorageFault fault = StorageFault::Error(pbrpc::CONCURRENT_MODIFICATION, "changed");
    fault.proc_id = StorageProc::kWrite;
    fault.count = -1;
    stripe.device().AddFault(fault);
    ScopedLogCapture log;

    EXPECT_THROW(object->WriteBack({}), ErrorResponseException);
    // One message for the whole write-back, also when several rounds were tried before it gave up.
    EXPECT_EQ(log.Count("Cannot append stripe-file#0,0 as it was modified concurrently. Local file size "), 1);
    // The end of the dirty data is exact to the byte, 100 + 5 = 105, and not rounded up to the
    // block.
    EXPECT_TRUE(log.Contains(". End of dirty data: 105"));
    // The first attempt and one more after each replay, never unbounded.
    EXPECT_EQ(stripe.Writes().size(), handled ? 1u + kMaxConcurrentModificationRounds : 1u);
    // The caller got the exception, but its data is still held for a later attempt.
    EXPECT_TRUE(object->is_dirty());
  }
}

// ---------------------------------------------------------------------------
// Truncation and deallocation

TEST(CachedObjectWriteTest, TruncatingABlockedObjectInsideABlockZeroesItsRestAndDropsTheBlocksPastIt) {
  CacheStripe stripe({.force_blocks = true});
  stripe.SetFileSize(0);
  HeldObject object(stripe.Get(0, AccessPattern::Random, 0, 4 * kWriteBs));
  const std::string data(4 * kWriteBs, 'd');
  object->Write(0, 4 * kWriteBs, data.data(), false);

  // With equal lengths Truncate returns after updating the padding marks, before it touches data
  // or dirty marks, so block 3 has to stay.
  object->Truncate(4 * kWriteBs, 4 * kWriteBs, true);
  EXPECT_TRUE(object->IsBlockPresent(3));
  // The new length 4196 rounds up to 8192. Blocks from 2 on become padding and lose their memory,
  // while block 1 holds the new end of the data and is taken out of the padding.
  object->Truncate(4 * kWriteBs, kWriteBs + 100, true);
  EXPECT_TRUE(object->IsBlockPresent(1));
  EXPECT_FALSE(object->IsBlockPresent(2));
  EXPECT_FALSE(object->IsBlockPresent(3));
  // Puts the local size at the end of block 1, so the read covers the cut-off part from 4196 to
  // 8191 and shows zeros there instead of the old data.
  stripe.SetFileSize(2 * kWriteBs);
  std::string expected(2 * kWriteBs, '\0');
  expected.replace(0, kWriteBs + 100, data.substr(0, kWriteBs + 100));
  EXPECT_EQ(CacheStripe::ReadObject(object.get(), 0, 2 * kWriteBs), expected);
  // Blocks 2 and 3 are no longer dirty; block 1 still is.
  EXPECT_TRUE(object->WriteBack({}));
  EXPECT_EQ(EntryBlocks(stripe.Writes().back()), (std::vector<int32_t>{0, 1}));
}

TEST(CachedObjectWriteTest, DeallocationSendsWholeBlocksAndWritesTheZeroedPartialOnesBack) {
  // The deallocated column gathers the block numbers of the deallocation requests; written has one
  // inner list for each ordinary write request, so it also tells one write of two blocks from two
  // writes.
  struct Case {
    const char* name;
    bool with_memory;
    int64_t offset;
    int64_t length;
    std::vector<int32_t> deallocated;
    std::vector<std::vector<int32_t>> written;
  };
  // For offset 1000 and length 12288 the range ends at 13288: the first whole block is (1000 +
  // 4095) / 4096 = 1 and the end is 13288 / 4096 = 3, so blocks 1 and 2 are deallocated and the
  // partial blocks 0 and 3 go back zeroed in one write. Inside one block, 100 to 300, no whole
  // block is left. The last case starts past the 32768 stored bytes, so Deallocate returns without
  // a request.
  const std::vector<Case> cases = {
      {"whole blocks, no memory", false, kWriteBs, 2 * kWriteBs, {1, 2}, {}},
      {"inside one block", false, 100, 200, {}, {{0}}},
      {"with memory, partial ends", true, 1000, 3 * kWriteBs, {1, 2}, {{0, 3}}},
      {"past the stored data", false, kWriteObject - kWriteBs, kWriteBs, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe({.force_full_objects = true});
    const std::string stored = WritePattern(8 * kWriteBs, 6);
    stripe.StoreBytes(0, 0, stored);
    stripe.SetFileSize(8 * kWriteBs);
    HeldObject object(stripe.Get(0));
    // With the object loaded, the zeroing meets blocks that are present already; in the other
    // cases Deallocate starts without memory.
    if (c.with_memory) CacheStripe::ReadObject(object.get(), 0, 8 * kWriteBs);
    stripe.device().ClearRequests();

    object->Deallocate(c.offset, c.length);
    std::vector<int32_t> deallocated;
    std::vector<std::vector<int32_t>> written;
    for (const auto& write : stripe.Writes()) {
      if (write.request.write_request().deallocate_blocks()) {
        // A deallocation names its blocks in the metadata alone and carries no bytes.
        EXPECT_EQ(write.data_size, 0u);
        for (const auto& entry : write.request.write_request().block_metadata()) {
          EXPECT_TRUE(entry.deallocated());
          deallocated.push_back(entry.block_number());
        }
      } else {
        written.push_back(EntryBlocks(write));
      }
    }
    EXPECT_EQ(deallocated, c.deallocated);
    EXPECT_EQ(written, c.written);
    EXPECT_FALSE(object->is_dirty());
    std::string expected = stored;
    // Capped at the stored length. In the last case this gives 32768, below the offset 126976, so
    // nothing in the expected content changes.
    const int64_t end = std::min<int64_t>(c.offset + c.length, 8 * kWriteBs);
    if (end > c.offset) expected.replace(c.offset, end - c.offset, std::string(end - c.offset, '\0'));
    // Checked in storage and in the cache: a zeroed range missing from either one would bring the
    // old bytes back on a later read or write-back.
    EXPECT_EQ(stripe.StoredBytes(0, 8 * kWriteBs), expected);
    EXPECT_EQ(CacheStripe::ReadObject(object.get(), 0, 8 * kWriteBs), expected);
  }
}

TEST(CachedObjectWriteTest, DeallocateInCacheWritesBackTheStripeFirstAndReportsTheLength) {
  CacheStripe stripe;
  stripe.SetFileSize(0);
  {
    // Leaves another object of the stripe dirty and ends its use before the deallocation. Its
    // write also moved the local size past the whole of object 0, so no size has to be set for
    // that one.
    HeldObject other(stripe.Get(1));
    const std::string data(kWriteBs, 'o');
    other->Write(0, kWriteBs, data.data(), false);
  }
  stripe.StoreBytes(0, 0, WritePattern(4 * kWriteBs));
  stripe.device().ClearRequests();
  // A value no length can have, so the check below also fails if the callback is not called.
  int64_t reported = -1;
  stripe.cache()->DeallocateInCache(0, 0, 2 * kWriteBs, [&](int64_t length) { reported = length; });
  EXPECT_EQ(reported, 2 * kWriteBs);
  const auto writes = stripe.Writes();
  ASSERT_EQ(writes.size(), 2u);
  // The order matters: the dirty data of object 1 goes out first, then the deallocation. Object 0
  // has nothing dirty, so it adds no write of its own.
  EXPECT_EQ(writes[0].request.write_request().object_number(), 1);
  EXPECT_TRUE(writes[1].request.write_request().deallocate_blocks());
  EXPECT_EQ(stripe.StoredBytes(0, 2 * kWriteBs), std::string(2 * kWriteBs, '\0'));
}

// ---------------------------------------------------------------------------
// Erasure-coding forms

TEST(CachedObjectWriteTest, ErasureCodedObjectsNeverReadBeforeAWriteAndTakeWholeBlocks) {
  for (const bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "blocked" : "full");
    CacheStripe stripe({.is_ec_file = true, .force_blocks = blocks, .force_full_objects = !blocks});
    stripe.StoreBytes(0, 0, WritePattern(4 * kWriteBs));
    stripe.SetFileSize(4 * kWriteBs);
    stripe.device().ClearRequests();
    HeldObject object(stripe.GetEc(0));
    // An unaligned write over stored content, which would cause a read in an object without
    // erasure coding. Here the rest of the block becomes zero, not the stored bytes.
    object->Write(100, 5, "XXXXX", false);
    EXPECT_TRUE(stripe.Reads().empty());
    std::string expected(kWriteBs, '\0');
    expected.replace(100, 5, "XXXXX");
    EXPECT_EQ(CacheStripe::ReadObject(object.get(), 0, kWriteBs), expected);

    // A raw write copies a whole block and makes `length` bytes dirty; a
    // volatile one makes nothing dirty.
    const std::string block = WritePattern(kWriteBs, 8);
    // WriteRaw copies a full block whatever the length says, so the source must hold 4096 bytes;
    // the 1000 just gives the range that is marked dirty and committed to the file size.
    object->WriteRaw(2, block.data(), 1000, false, false);
    object->WriteRaw(3, block.data(), kWriteBs, true, false);
    object->PrepareVolatileBlock(4);
    // The returned memory is filled by the caller, and the block goes out with the next
    // write-back, unlike the volatile block 4 prepared above.
    std::memcpy(object->PrepareParityBlock(5), block.data(), kWriteBs);
    // The stored commit id has to equal the 6 that WriteBackEc expects below.
    stripe.store().SetObjectCommitId(CacheStripe::kStorageFileId, 0, 6);
    EXPECT_TRUE(object->WriteBackEc(7, false, 6, "lease-owner"));
    const auto writes = stripe.Writes();
    ASSERT_EQ(writes.size(), 1u);
    const osd::WriteRequest& write = writes[0].request.write_request();
    // Blocks 3 and 4 hold volatile data in the cache and are left out; block 2 is sent although
    // just 1000 of its bytes were marked.
    EXPECT_EQ(EntryBlocks(writes[0]), (std::vector<int32_t>{0, 2, 5}));
    EXPECT_EQ(write.write_ec_options().object_commit_id(), 7);
    EXPECT_THAT(write.write_ec_options().expected_object_commit_id(), ElementsAre(6));
    EXPECT_EQ(writes[0].request.lock_owner_id(), "lease-owner");
    // Block 2 is the second entry, so its data starts at byte 4096 of the payload and not at 8192.
    // All 4096 bytes match, including those past the 1000.
    EXPECT_EQ(RecordedData(writes[0]).substr(kWriteBs, kWriteBs), block);
    EXPECT_EQ(stripe.StoredBytes(5 * kWriteBs, kWriteBs), block);
    EXPECT_EQ(CacheStripe::ReadObject(object.get(), 4 * kWriteBs, 100), std::string(100, '\0'));
    // Nothing is dirty any more, so nothing is sent, even though a new commit id was passed.
    EXPECT_FALSE(object->WriteBackEc(8, false, 7, ""));
  }
}

TEST(CachedObjectWriteTest, VolatileDataIsServedFromTheCacheButNeverWrittenBack) {
  for (const bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "blocked" : "full");
    CacheStripe stripe({.is_ec_file = true, .force_blocks = blocks, .force_full_objects = !blocks});
    stripe.SetFileSize(4 * kWriteBs);
    HeldObject object(stripe.GetEc(0));
    const std::string data = WritePattern(2 * kWriteBs, 5);
    // WriteVolatile replaces the object's padding marks with this marker as a whole. Block 3 is
    // marked although the write covers just blocks 1 and 2, which shows that the marks come from
    // the argument and not from the written range.
    BlockMarker padding(kWriteObject, kWriteBs);
    padding.MarkRange(Range(3 * kWriteBs, kWriteBs));
    object->WriteVolatile(kWriteBs, 2 * kWriteBs, data.data(), padding);
    EXPECT_FALSE(object->is_dirty());
    EXPECT_EQ(CacheStripe::ReadObject(object.get(), kWriteBs, 2 * kWriteBs), data);
    EXPECT_TRUE(stripe.Reads().empty());
    EXPECT_TRUE(CachedObjectTestPeer::IsPadding(object.get(), 3));
    EXPECT_FALSE(CachedObjectTestPeer::IsPadding(object.get(), 1));
    // The blocks are present but were never marked dirty, so the write-back finds nothing to send.
    EXPECT_FALSE(object->WriteBackEc(3, false, 0, ""));
    EXPECT_TRUE(stripe.Writes().empty());
  }
}

TEST(CachedObjectWriteTest, TheCommitIdUpdateSendsOnlyAChangeAndRaisesWhenRefused) {
  CacheStripe stripe({.is_ec_file = true});
  stripe.SetFileSize(0);
  HeldObject object(stripe.GetEc(3));
  stripe.store().SetObjectCommitId(CacheStripe::kStorageFileId, 3, 5);

  // The expected and the new id are equal, so no request is made.
  object->UpdateEcObjectCommit("owner", 5, 5);
  EXPECT_TRUE(stripe.Requests(StorageProc::kUpdateEcObjectCommitId).empty());
  object->UpdateEcObjectCommit("owner", 5, 9);
  const auto updates = stripe.Requests(StorageProc::kUpdateEcObjectCommitId);
  ASSERT_EQ(updates.size(), 1u);
  const auto& update = updates[0].request.update_ec_object_commit_id_request();
  EXPECT_EQ(update.object_number(), 3);
  EXPECT_EQ(update.expected_object_commit_id(), 5);
  EXPECT_EQ(update.new_object_commit_id(), 9);
  EXPECT_EQ(updates[0].request.lock_owner_id(), "owner");
  try {
    // Storage is at 9 after the update above, so expecting 5 no longer holds and the service
    // refuses; the refusal must reach the caller.
    object->UpdateEcObjectCommit("owner", 5, 11);
    ADD_FAILURE() << "no exception";
  } catch (const ErrorResponseException& error) {
    EXPECT_EQ(error.error_type(), pbrpc::COMMIT_ID_MISMATCH);
  }
}

}  // namespace
}  // namespace velmora
