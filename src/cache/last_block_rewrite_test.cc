// The rewrite of the new last block on a truncate of a stripe whose format
// keeps block lengths: the block geometry as a table, and the rewrite both
// ways (piggy-backed on the write of the block, and plain through the
// cache), encrypted and plain, against the test cluster's storage double:
// shrinking into a block, growing within and past the old end, from an empty
// file; retries while another client changes the block; answers without a
// size update or without block versions; the erasure-coded forms.
#include "cache/last_block_rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "cache/cached_object.h"
#include "cache/object_commit_id_store.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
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

constexpr int32_t kLastBlockBs = 4096;
// Four blocks to an object, so a block's number in the file and in its object differ from object 1
// on: block 9 is block 1 of object 2.
constexpr int64_t kLastBlockObject = 4 * kLastBlockBs;
constexpr const char* kPiggybackFlag = "encryption_piggyback_truncate_on_write";

// Sizes on either side of each boundary pin down the rounding. An end at 3 * o belongs to object
// 2, block 11, not to object 3. An old end exactly at the block's start still asks for a read,
// while one byte less asks for none. The last row has block number 2^31, which a 32-bit integer
// cannot hold, in object 2^29.
TEST(LastBlockGeometryTest, TheBlockHoldingTheNewEndAndWhetherTheOldDataReachesIt) {
  struct Case {
    const char* name;
    int64_t new_size, old_size;
    int64_t object_no, block_index, offset_in_object, write_length, read_length;
  };
  const int64_t b = kLastBlockBs;
  const int64_t o = kLastBlockObject;
  const Case cases[] = {
      {"inside a block", 2 * o + b + 100, 3 * o, 2, 9, b, 100, b},
      {"at a block end", 2 * o + 2 * b, 3 * o, 2, 9, b, b, b},
      {"at an object end", 3 * o, 4 * o, 2, 11, 3 * b, b, b},
      {"one block", b, 2 * b, 0, 0, 0, b, b},
      {"one byte", 1, 2 * b, 0, 0, 0, 1, b},
      {"old size empty", 2 * o + b + 100, 0, 2, 9, b, 100, 0},
      {"old end in the block", 2 * o + b + 100, 2 * o + b + 7, 2, 9, b, 100, b},
      {"old end at the block start", 2 * o + b + 100, 2 * o + b, 2, 9, b, 100, b},
      {"old end before the block", 2 * o + b + 100, 2 * o + b - 1, 2, 9, b, 100, 0},
      // Block numbers past 2^31 of a large stripe file.
      {"past 2^31 blocks", (int64_t{1} << 31) * b + 5, int64_t{1} << 50, (int64_t{1} << 31) / 4,
       int64_t{1} << 31, 0, 5, b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NewLastBlock block = ComputeNewLastBlock(c.new_size, c.old_size, o, kLastBlockBs);
    EXPECT_EQ(block.object_no, c.object_no);
    EXPECT_EQ(block.block_index, c.block_index);
    EXPECT_EQ(block.offset_in_object, c.offset_in_object);
    EXPECT_EQ(block.block_in_object, c.offset_in_object / b);
    EXPECT_EQ(block.write_length, c.write_length);
    // Computed from the sizes here, whereas the code builds it from the object number and offset,
    // so an error in either shows.
    EXPECT_EQ(block.block_start, c.new_size - c.write_length);
    EXPECT_EQ(block.read_length, c.read_length);
  }
}

// The piggy-backed way is the default; the plain way while this lives.
class ScopedPlainRewrite {
 public:
  // The tests create this before their CacheStripe, so the flag is already set when the cache is
  // built.
  explicit ScopedPlainRewrite(bool plain) : plain_(plain) {
    if (plain_) DisableFeature(kPiggybackFlag);
  }
  // Switches the flag on rather than back to an earlier value, so the guard supposes it was on
  // before, and guards for the plain way must not be nested.
  ~ScopedPlainRewrite() {
    if (plain_) EnableFeature(kPiggybackFlag);
  }
  // A copy would switch the flag on again while the other guard still lives.
  ScopedPlainRewrite(const ScopedPlainRewrite&) = delete;
  ScopedPlainRewrite& operator=(const ScopedPlainRewrite&) = delete;

 private:
  const bool plain_;
};

// The stored format keeps block lengths in all variants, which sends Truncate through the
// last-block rewrite; encryption and erasure coding are what vary.
CacheStripe::Settings RewriteSettings(bool encrypted, bool is_ec_file = false) {
  return {.block_size = kLastBlockBs,
          .object_size = kLastBlockObject,
          .is_ec_file = is_ec_file,
          .persistent_format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
          .encrypted = encrypted};
}

// The stripe file holds `size` bytes of a pattern, written through the
// cache (which encrypts where the file is encrypted).
std::string FillThroughCache(CacheStripe* stripe, int64_t size) {
  // The file starts empty and grows with the writes. Objects are stored and dropped one after
  // another, so the test begins with the data in storage and none of it cached.
  stripe->SetFileSize(0);
  const std::string bytes = WritePattern(static_cast<size_t>(size), 9);
  for (int64_t offset = 0; offset < size; offset += kLastBlockObject) {
    const obj_t object_no = offset / kLastBlockObject;
    // The last object may be short: of 2 * o + 100 bytes, the third object gets 100.
    const int64_t length = std::min<int64_t>(kLastBlockObject, size - offset);
    CachedObject* object = stripe->Get(object_no);
    object->Write(0, length, bytes.data() + offset, false);
    EXPECT_TRUE(object->WriteBack({.sync = true}));
    // The use goes back before the drop, which is expected to succeed; an object left behind would
    // change what the truncate finds in the cache.
    object->refcount()->Decrease();
    EXPECT_TRUE(stripe->cache()->DropObjectIfClean(object_no));
  }
  return bytes;
}

// The stripe's bytes below the local size as a reader of the cache sees
// them; the objects read leave the cache again.
std::string ReadStripeBack(CacheStripe* stripe) {
  // The local size bounds the loop, so a wrong size after a truncate shows up as missing or extra
  // bytes in the comparison. A size of 0 gives an empty string.
  const int64_t size = stripe->LocalFileSize();
  std::string bytes;
  for (obj_t object_no = 0; object_no * kLastBlockObject < size; ++object_no) {
    CachedObject* object = stripe->Get(object_no);
    // Asks for a whole object even at the end of the file. The callers compare with a string of
    // exactly the new size, so the last read must stop at the file's end.
    bytes += CacheStripe::ReadObject(object, 0, kLastBlockObject);
    object->refcount()->Decrease();
    // Leaves no cached copy that a later step of the test could read instead of the stored data.
    stripe->cache()->DropObjectIfClean(object_no);
  }
  return bytes;
}

// The model of a truncate: bytes below both sizes stay and growth reads as zeros. From 16484 to
// 36869 bytes, all 16484 stay and 20385 zeros follow.
std::string TruncatedFile(const std::string& old_file, int64_t new_size) {
  const int64_t kept = std::min<int64_t>(static_cast<int64_t>(old_file.size()), new_size);
  return old_file.substr(0, static_cast<size_t>(kept)) + std::string(static_cast<size_t>(new_size - kept), '\0');
}

// Runs six size changes in all four combinations of format and way, 24 in total, each on a stripe
// of its own. It checks the local size, the stored size, the requests sent and finally the bytes,
// because a wrong block length or a lost truncate could hide behind a correct local size.
TEST(LastBlockRewriteTest, TruncatesRewriteTheNewLastBlockBothWaysEncryptedAndPlain) {
  struct Case {
    const char* name;
    int64_t old_size, new_size;
  };
  const int64_t b = kLastBlockBs;
  const int64_t o = kLastBlockObject;
  const Case cases[] = {
      {"shrink into a block", 2 * o + 3 * b + 500, o + b + 100},
      {"shrink to a block end", 2 * o + 100, o + 2 * b},
      {"shrink to an object end", 3 * o, o},
      {"grow within the last block", o + 100, o + 3000},
      {"grow past the old end", o + 100, 2 * o + b + 5},
      {"grow from empty", 0, b + 10},
  };
  for (const bool encrypted : {false, true}) {
    for (const bool plain : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (encrypted ? ", encrypted" : ", plain format") +
                     (plain ? ", plain rewrite" : ", piggy-backed"));
        ScopedPlainRewrite way(plain);
        CacheStripe stripe(RewriteSettings(encrypted));
        const std::string old_file = c.old_size > 0 ? FillThroughCache(&stripe, c.old_size) : std::string();
        if (c.old_size == 0) stripe.SetFileSize(0);
        // Filling the file sent writes of its own; from here on the counts belong to the truncate
        // alone.
        stripe.device().ClearRequests();

        // The expected block comes from the function under test in the table above, so this test
        // covers what the rewrite does with it and not the arithmetic.
        const NewLastBlock block = ComputeNewLastBlock(c.new_size, c.old_size, o, kLastBlockBs);
        stripe.cache()->Truncate(c.new_size, 1);

        EXPECT_EQ(stripe.LocalFileSize(), c.new_size);
        EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().truncate_epoch(), 1);
        const auto stored = stripe.store().Describe(CacheStripe::kStorageFileId);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->size, c.new_size);
        EXPECT_EQ(stored->truncate_epoch, 1);
        // The rewritten object is not cached; the plain way cached it and
        // tells its eviction.
        EXPECT_FALSE(stripe.cache()->DropObjectIfClean(block.object_no));
        // FillThroughCache left no cached copy, so the piggy-backed way has nothing to drop and
        // announces nothing.
        EXPECT_EQ(std::count(stripe.evicted().begin(), stripe.evicted().end(), block.object_no), plain ? 1 : 0);

        const auto writes = stripe.Writes();
        const auto truncates = stripe.Requests(StorageProc::kTruncate);
        // One write in either way: no second block is touched, even when the file grows by more
        // than an object.
        ASSERT_EQ(writes.size(), 1u);
        const osd::WriteRequest& write = writes[0].request.write_request();
        EXPECT_EQ(write.object_number(), block.object_no);
        ASSERT_EQ(write.block_metadata_size(), 1);
        EXPECT_EQ(write.block_metadata(0).block_number(), block.block_in_object);
        // The length is cut to the new end while the data sent, checked next, is still a full
        // block.
        EXPECT_EQ(write.block_metadata(0).block_length(), block.write_length);
        EXPECT_EQ(writes[0].data_size, static_cast<uint64_t>(kLastBlockBs));
        if (plain) {
          // The storage file is cut one byte into the block before the
          // block is written back.
          ASSERT_EQ(truncates.size(), 1u);
          EXPECT_EQ(truncates[0].request.truncate_request().new_file_size(), block.block_start + 1);
          EXPECT_FALSE(write.has_piggy_backed_truncate());
        } else {
          EXPECT_TRUE(truncates.empty());
          EXPECT_EQ(write.piggy_backed_truncate().new_file_size(), c.new_size);
          EXPECT_EQ(write.piggy_backed_truncate().truncate_epoch(), 1);
          EXPECT_TRUE(write.block_metadata(0).has_expected_block_version());
          const auto reads = stripe.Reads();
          // One read even when growing from an empty file: the piggy-backed way does not consult
          // the old size and needs the block version in any case.
          ASSERT_EQ(reads.size(), 1u);
          EXPECT_TRUE(reads[0].request.read_request().include_block_versions());
          EXPECT_EQ(reads[0].request.read_request().offset_in_object(), block.offset_in_object);
        }
        // Comes after the request checks, since reading back sends requests too. EXPECT_TRUE keeps
        // a mismatch from printing the file's bytes.
        EXPECT_TRUE(ReadStripeBack(&stripe) == TruncatedFile(old_file, c.new_size));
        EXPECT_EQ(stripe.prepared(), stripe.finished());
      }
    }
  }
}

// The new end lies 10 bytes into a block whose newest data exists in the cache alone. Had the
// rewrite read storage without the write-back, the old ten bytes would survive the truncate.
TEST(LastBlockRewriteTest, ACachedDirtyObjectIsWrittenBackBeforeThePiggyBackedRead) {
  CacheStripe stripe(RewriteSettings(true));
  const std::string old_file = FillThroughCache(&stripe, 2 * kLastBlockObject);
  // Newer data of object 1 only in the cache.
  const std::string newer = WritePattern(kLastBlockBs, 4);
  CachedObject* object = stripe.Get(1);
  // No write-back follows, so the object stays dirty until the truncate deals with it.
  object->Write(kLastBlockBs, kLastBlockBs, newer.data(), false);
  // The truncate drops this object and waits for that, so the test must not keep its use.
  object->refcount()->Decrease();

  stripe.cache()->Truncate(kLastBlockObject + kLastBlockBs + 10, 1);
  // Object 0 and block 0 of object 1 are untouched; the ten bytes after them must be the newer
  // ones.
  std::string expected = old_file.substr(0, kLastBlockObject + kLastBlockBs) + newer.substr(0, 10);
  EXPECT_TRUE(ReadStripeBack(&stripe) == expected);
}

// The storage double refuses a set number of writes with a version mismatch, as if another client
// had changed the block. The rewrite must read again for each new attempt, and after the last
// refusal leave the file and the cache as they were.
TEST(LastBlockRewriteTest, PiggyBackedWritesAreRetriedWhileTheBlockChangesInBetween) {
  struct Case {
    const char* name;
    int32_t mismatches;  // -1: every attempt
    bool succeeds;
  };
  const Case cases[] = {
      {"once", 1, true},
      {"twice", 2, true},
      {"always", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheStripe stripe(RewriteSettings(false));
    const std::string old_file = FillThroughCache(&stripe, 2 * kLastBlockObject);
    stripe.device().ClearRequests();
    StorageFault fault = StorageFault::Error(pbrpc::BLOCK_VERSION_MISMATCH, "block 1 has version 7");
    // Reads still succeed, so an attempt gets as far as its write.
    fault.proc_id = StorageProc::kWrite;
    fault.count = c.mismatches;
    stripe.device().AddFault(fault);
    ScopedLogCapture log;
    const int64_t new_size = kLastBlockObject + kLastBlockBs + 10;
    if (c.succeeds) {
      stripe.cache()->Truncate(new_size, 1);
      // A refused attempt costs a read as well: two mismatches mean three reads. One read would
      // mean that the outdated version was sent again.
      EXPECT_EQ(stripe.Reads().size(), static_cast<size_t>(c.mismatches + 1));
      EXPECT_TRUE(ReadStripeBack(&stripe) == TruncatedFile(old_file, new_size));
      // One line is logged per refusal that is followed by another attempt; the successful attempt
      // adds none.
      EXPECT_EQ(log.Count("stripe-file#0,0 Encrypted EOF rewrite: read outdated at write. Retrying ("), c.mismatches);
      EXPECT_TRUE(log.Contains("Retrying (0/100). Error: "));
      EXPECT_EQ(log.Contains("Retrying (1/100). Error: "), c.mismatches > 1);
    } else {
      // Nothing was truncated, and the caller learns of it.
      try {
        stripe.cache()->Truncate(new_size, 1);
        ADD_FAILURE() << "no exception";
      } catch (const ErrorResponseException& error) {
        EXPECT_EQ(error.error_type(), pbrpc::BLOCK_VERSION_MISMATCH);
      }
      // The attempt limit of the rewrite, repeated here because the constant is local to its
      // source file; the two must change together.
      EXPECT_EQ(stripe.Writes().size(), 100u);
      // Size and epoch must both keep their old values, in the cache and in storage.
      EXPECT_EQ(stripe.LocalFileSize(), 2 * kLastBlockObject);
      EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().truncate_epoch(), 0);
      EXPECT_EQ(stripe.store().Describe(CacheStripe::kStorageFileId)->size, 2 * kLastBlockObject);
      // The fault has no end of its own and would refuse the next truncate too.
      stripe.device().ClearFaults();
      // A later truncate goes through.
      stripe.cache()->Truncate(new_size, 2);
      EXPECT_TRUE(ReadStripeBack(&stripe) == TruncatedFile(old_file, new_size));
    }
  }
}

// An answer that lacks what the rewrite needs must end the truncate with an exception and leave
// the local size and epoch alone. `writes` tells how far it gets: the two write faults show after
// one write was sent, the read fault before any.
TEST(LastBlockRewriteTest, BrokenAnswersFailTheTruncateWithoutChangingTheCache) {
  struct Case {
    const char* name;
    StorageFault::Kind kind;
    uint32_t proc_id;
    bool writes;
  };
  const Case cases[] = {
      {"write answered without a size update", StorageFault::Kind::kNoFileSizeUpdate, StorageProc::kWrite, true},
      {"write answered with an older epoch", StorageFault::Kind::kOlderTruncateEpoch, StorageProc::kWrite, true},
      {"read answered without block versions", StorageFault::Kind::kNoBlockVersions, StorageProc::kRead, false},
  };
  for (const bool encrypted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (encrypted ? ", encrypted" : ""));
      CacheStripe stripe(RewriteSettings(encrypted));
      FillThroughCache(&stripe, 2 * kLastBlockObject);
      stripe.device().ClearRequests();
      StorageFault fault;
      fault.kind = c.kind;
      fault.proc_id = c.proc_id;
      stripe.device().AddFault(fault);
      try {
        stripe.cache()->Truncate(kLastBlockObject + 10, 1);
        ADD_FAILURE() << "no exception";
      } catch (const PosixErrorException& error) {
        EXPECT_FALSE(c.writes) << error.what();
        EXPECT_EQ(error.posix_errno(), EIO);
      } catch (const VelmoraException& error) {
        EXPECT_TRUE(c.writes) << error.what();
        // The message holds the text of the failed condition, which shows that the answer check
        // threw and not some other step. Renaming the function or its arguments changes this text.
        EXPECT_NE(std::string(error.what()).find("IsValidTruncateResponse(response, truncate_epoch, truncate_to_size)"),
                  std::string::npos)
            << error.what();
      }
      // One write at most: a broken answer is not a version mismatch, so there is no retry.
      EXPECT_EQ(stripe.Writes().size(), c.writes ? 1u : 0u);
      EXPECT_EQ(stripe.LocalFileSize(), 2 * kLastBlockObject);
      EXPECT_EQ(stripe.cache()->GetCurrentLocalFileSize().truncate_epoch(), 0);
      EXPECT_EQ(stripe.prepared(), stripe.finished());
    }
  }
}

// Gives the same commit id for whatever object is asked about and keeps the arguments of both
// calls, so a test can check which object was looked up and what was recorded.
class FakeEcState : public ObjectCommitIdStore {
 public:
  explicit FakeEcState(int64_t commit_id) : commit_id_(commit_id) {}
  int64_t GetObjectCommitId(int32_t stripe_no, int64_t object_no) override {
    asked.push_back({stripe_no, object_no});
    return commit_id_;
  }
  void UpdateObjectCommitIds(int32_t stripe_no, int64_t object_no, int64_t commit_id) override {
    updated.push_back({stripe_no, object_no, commit_id});
  }
  std::vector<std::vector<int64_t>> asked;
  std::vector<std::vector<int64_t>> updated;

 private:
  const int64_t commit_id_;
};

// Both ways must ask for the commit id of the object holding the new end, store the data under the
// truncate's id and record that id afterwards. The second part makes the rewrite fail and expects
// nothing recorded.
TEST(LastBlockRewriteTest, ErasureCodedRewritesCarryCommitIdsAndRecordTheNewOne) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain rewrite" : "piggy-backed");
    ScopedPlainRewrite way(plain);
    CacheStripe stripe(RewriteSettings(false, true));
    const std::string old_file = WritePattern(2 * kLastBlockObject, 6);
    // The objects are put straight into storage rather than written through the cache, so they
    // carry no commit ids but the one set below.
    stripe.StoreBytes(0, 0, old_file.substr(0, kLastBlockObject));
    stripe.StoreBytes(1, 0, old_file.substr(kLastBlockObject));
    // Object 1 holds the new end; its stored id 4 equals the one FakeEcState hands out, so the
    // read expects what is there.
    stripe.store().SetObjectCommitId(CacheStripe::kStorageFileId, 1, 4);
    stripe.SetFileSize(2 * kLastBlockObject);
    stripe.device().ClearRequests();
    FakeEcState state(4);

    // Epoch 2 and new commit id 9; the lock owner must reach the write in both ways.
    stripe.cache()->TruncateEc(kLastBlockObject + kLastBlockBs + 10, 2, 9, false, &state, "owner-7");
    EXPECT_EQ(stripe.LocalFileSize(), kLastBlockObject + kLastBlockBs + 10);
    ASSERT_EQ(state.updated.size(), 1u);
    // Stripe 0, object 1, new commit id 9, and just one record although the piggy-backed way might
    // have needed several attempts.
    EXPECT_EQ(state.updated[0], (std::vector<int64_t>{0, 1, 9}));
    EXPECT_EQ(state.asked.at(0), (std::vector<int64_t>{0, 1}));
    const auto writes = stripe.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].request.lock_owner_id(), "owner-7");
    EXPECT_EQ(writes[0].request.write_request().write_ec_options().object_commit_id(), 9);
    // Erasure-coded writes name commit ids and no block version, in either way.
    EXPECT_FALSE(writes[0].request.write_request().block_metadata(0).has_expected_block_version());
    if (!plain) {
      ASSERT_EQ(stripe.Reads().size(), 1u);
      EXPECT_EQ(stripe.Reads()[0].request.read_request().read_ec_options().expected_object_commit_id(), 4);
    }
    // Asks for more than the file now holds, so bytes left beyond the new end would make the
    // comparison fail.
    EXPECT_TRUE(stripe.StoredBytes(0, 2 * kLastBlockObject) == old_file.substr(0, kLastBlockObject + kLastBlockBs + 10));
  }

  // Every attempt refused: no commit id is recorded.
  CacheStripe stripe(RewriteSettings(false, true));
  stripe.StoreBytes(0, 0, WritePattern(kLastBlockObject, 2));
  stripe.SetFileSize(kLastBlockObject);
  StorageFault fault = StorageFault::Error(pbrpc::BLOCK_VERSION_MISMATCH, "changed");
  fault.proc_id = StorageProc::kWrite;
  // Refuses without end, so the attempts run out.
  fault.count = -1;
  stripe.device().AddFault(fault);
  // Nothing set a commit id for this object, so the expected id is 0.
  FakeEcState state(0);
  // The refusal must reach the caller of TruncateEc; swallowed, it would let the new id be
  // recorded for data never stored.
  EXPECT_THROW(stripe.cache()->TruncateEc(100, 2, 9, false, &state, ""), ErrorResponseException);
  EXPECT_TRUE(state.updated.empty());
}

}  // namespace
}  // namespace velmora
