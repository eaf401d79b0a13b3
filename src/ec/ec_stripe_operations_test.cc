// The sync, commit and write-back operations against the storage double:
// what each stripe's request carries, which stripes are asked, what the
// outcomes do to the EC state and the counters, and when a write-back gives
// up.
#include "ec/ec_stripe_operations.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "ec/ec_definitions.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_lease_test_support.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_state_holder.h"
#include "io/file_stripe.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/caller_context.h"
#include "tests/support/log_capture.h"
#include "threads/rpc_mode.h"
#include "threads/thread_pool_executor.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::EcLeaseCluster;

constexpr int64_t kOpsRow = 1;
constexpr int32_t kOpsBlock = 4096;
constexpr int64_t kOpsObject = 128 * 1024;

// The retry loop's sleeper for work that could retry for ever: it moves the
// cluster's clock without sleeping and, once a simulated minute was waited,
// cancels the caller's operation, so that such work ends with EINTR instead
// of hanging the test.  It installs a caller context of its own.
class ScopedBoundedEcSleep {
 public:
  explicit ScopedBoundedEcSleep(EcLeaseCluster* cluster) : previous_(SetEcSleepFunction(&Sleep)) {
    cluster_ = cluster;
    slept_s_ = 0;
  }
  ~ScopedBoundedEcSleep() {
    SetEcSleepFunction(previous_);
    cluster_ = nullptr;
  }
  ScopedBoundedEcSleep(const ScopedBoundedEcSleep&) = delete;
  ScopedBoundedEcSleep& operator=(const ScopedBoundedEcSleep&) = delete;

  static int64_t slept_s() { return slept_s_; }

 private:
  static void Sleep(int64_t seconds) {
    slept_s_ += seconds;
    cluster_->Advance(seconds * 1000);
    if (slept_s_ >= 60) OperationContext::GetCurrent()->Cancel();
  }
  static inline EcLeaseCluster* cluster_ = nullptr;
  static inline int64_t slept_s_ = 0;
  testing_support::ScopedCallerContext caller_{1000, 42, "alice"};
  const EcSleepFunction previous_;
};

// A segment on the double whose stripes all stand at commit id 1 with
// object commit id 1 for rows 0 and 1, leased by this client; the double
// refuses erasure-coding changes without the lease.
class EcStripeOperationsTest : public ::testing::Test {
 protected:
  explicit EcStripeOperationsTest(testing_support::EcLeaseClusterSettings settings = {}) : cluster_(settings) {
    for (int32_t i = 0; i < cluster_.stripe_count(); ++i) cluster_.SetStripeEcState(i, 1, {1, 1});
    cluster_.store().SetEcLeaseRequired(true);
    lease_ = cluster_.MakeHolder();
    auto sizes = cluster_.Sizes();
    reference_.emplace(lease_->TryAcquireFastLease(true, &sizes));
    for (const auto& stripe : *cluster_.stripes()) stripe->object_cache_io()->ResetLocalFileSize();
    cluster_.ClearRequests();
  }
  ~EcStripeOperationsTest() override {
    for (int32_t i = 0; i < static_cast<int32_t>(objects_.size()); ++i) {
      if (objects_[static_cast<size_t>(i)] != nullptr) {
        Cache(i)->ReleaseEcObject(kOpsRow, objects_[static_cast<size_t>(i)], ObjectCacheIO::kReleaseEcObjectDiscard);
      }
    }
    reference_.reset();
    lease_->ReleaseAll();
  }

  ObjectCacheIO* Cache(int32_t stripe) { return cluster_.stripes()->at(static_cast<size_t>(stripe))->object_cache_io(); }
  EcStateHolder& state() { return cluster_.ec_state(); }

  // Row kOpsRow's object of every stripe, pinned; stripes in `dirty` get a
  // block of their own letter.
  void PinRow(const std::unordered_set<int>& dirty) {
    for (int32_t i = 0; i < cluster_.stripe_count(); ++i) {
      CachedObject* object =
          Cache(i)->GetOrCreateEcObject(kOpsRow, kOpsObject, {.pin = true}, std::nullopt, AccessPattern::Sequential);
      if (dirty.contains(i)) {
        const std::string block(kOpsBlock, static_cast<char>('a' + i));
        object->Write(0, kOpsBlock, block.data(), false);
      }
      objects_.push_back(object);
    }
  }

  std::unique_ptr<EcWritebackOperation> Writeback(std::unordered_set<int> write, std::unordered_set<int> ids_only,
                                                  int32_t required, int64_t new_id = 2) {
    return std::make_unique<EcWritebackOperation>(
        EcLeaseCluster::kFileName, &executor_, &state(), lease_.get(), std::move(write),
        [this](int stripe) {
          MutexLock lock(&written_mutex_);
          written_.insert(stripe);
        },
        std::move(ids_only), &objects_, kOpsRow, required, new_id, false, lease_->lock_owner_id());
  }
  std::unordered_set<int> Written() {
    MutexLock lock(&written_mutex_);
    return written_;
  }

  // The errno the retry loop gave up with; 0 when the work was done.
  static int32_t RunToEnd(EcOperation* operation) {
    try {
      EcRetryLoop(EcLeaseCluster::kFileName).Run(operation);
      return 0;
    } catch (const PosixErrorException& error) {
      return error.posix_errno();
    }
  }

  EcLeaseCluster cluster_;
  ThreadPoolExecutor executor_{"ecops_test", 3};
  std::unique_ptr<EcLeaseHolder> lease_;
  std::optional<EcLeaseReference> reference_;
  std::vector<CachedObject*> objects_;
  Mutex written_mutex_;
  std::unordered_set<int> written_ GUARDED_BY(written_mutex_);
};

// A sync asks every available stripe once with an empty sync request; an
// OUTDATED stripe is never contacted and the sync succeeds without it.
TEST_F(EcStripeOperationsTest, SyncLeavesOutUnavailableStripes) {
  state().MarkOutdated(3);
  EcSyncOperation sync(EcLeaseCluster::kFileName, &executor_, &state(), lease_.get(), cluster_.stripes());
  EXPECT_FALSE(sync.NeedsLease());
  EXPECT_EQ(RunToEnd(&sync), 0);
  EXPECT_EQ(sync.GetSuccessfulStripes(), (std::unordered_set<int>{0, 1, 2, 4, 5}));
  for (int32_t i = 0; i < cluster_.stripe_count(); ++i) {
    const auto syncs = cluster_.Requests(i, StorageProc::kSyncFile);
    ASSERT_EQ(syncs.size(), i == 3 ? 0u : 1u) << i;
    if (i != 3) {
      EXPECT_EQ(syncs[0].request.sync_file_request().ByteSizeLong(), 0u);
    }
  }
  EXPECT_EQ(cluster_.CountAllRequests(), 5u);
}

// A normal commit names the owner, the commit id and each stripe's object
// commit ids and leaves repair_overwrite and all_objects_restored unset; a
// repair commit reaches OUTDATED stripes and sets both flags it was given.
TEST_F(EcStripeOperationsTest, CommitRequestsAndTheirCounters) {
  // Row 1 was written back under object commit id 2.
  for (int32_t i = 0; i < cluster_.stripe_count(); ++i) {
    state().UpdateObjectCommitIds(i, 1, 2);
    cluster_.store().SetObjectCommitId(cluster_.StripeFile(i), 1, 2);
  }
  const int64_t sent_before = ec_definitions::commits_sent.Value();
  const int64_t failed_before = ec_definitions::commits_failed.Value();
  // Stripe 4 holds another id than the client expects: its commit fails.
  cluster_.store().SetObjectCommitId(cluster_.StripeFile(4), 1, 7);
  EcCommitOperation commit(&executor_, &state(), lease_.get(), cluster_.stripes(), EcLeaseCluster::kFileName,
                           {0, 1, 2, 3, 4, 5}, 5, 2, false, false);
  EXPECT_EQ(RunToEnd(&commit), 0);
  EXPECT_EQ(commit.GetSuccessfulStripes(), (std::unordered_set<int>{0, 1, 2, 3, 5}));
  EXPECT_EQ(ec_definitions::commits_sent.Value() - sent_before, 6);
  EXPECT_EQ(ec_definitions::commits_failed.Value() - failed_before, 1);
  for (int32_t i = 0; i < cluster_.stripe_count(); ++i) {
    const auto commits = cluster_.Requests(i, StorageProc::kCommitEcState);
    ASSERT_EQ(commits.size(), 1u) << "the first attempt had enough";
    const osd::StorageServiceRequest& request = commits[0].request;
    EXPECT_EQ(request.lock_owner_id(), lease_->lock_owner_id());
    const osd::CommitEcStateRequest& sent = request.commit_ec_state_request();
    EXPECT_EQ(sent.commit_id(), 2);
    EXPECT_FALSE(sent.has_repair_overwrite());
    EXPECT_FALSE(sent.has_all_objects_restored());
    EXPECT_FALSE(sent.has_expected_stripe_length());
    const std::vector<int64_t> expected(sent.expected_object_commit_id().begin(),
                                        sent.expected_object_commit_id().end());
    EXPECT_EQ(expected, (std::vector<int64_t>{1, 2})) << i;
    EXPECT_EQ(cluster_.store().Describe(cluster_.StripeFile(i))->ec_commit_id, i == 4 ? 1 : 2);
  }
  EXPECT_TRUE(state().IsStripeOutdated(4));

  cluster_.ClearRequests();
  EcCommitOperation repair(&executor_, &state(), lease_.get(), cluster_.stripes(), EcLeaseCluster::kFileName,
                           {4}, 1, 2, true, true);
  cluster_.store().SetObjectCommitId(cluster_.StripeFile(4), 1, 2);
  EXPECT_EQ(RunToEnd(&repair), 0);
  const auto repairs = cluster_.Requests(4, StorageProc::kCommitEcState);
  ASSERT_EQ(repairs.size(), 1u);
  const osd::CommitEcStateRequest& sent = repairs[0].request.commit_ec_state_request();
  EXPECT_TRUE(sent.has_repair_overwrite() && sent.repair_overwrite());
  EXPECT_TRUE(sent.has_all_objects_restored() && sent.all_objects_restored());
  EXPECT_EQ(cluster_.CountAllRequests(), 1u) << "only the stripe of the set";
}

// The answer's size reaches the stripe's cache; an answer without one
// leaves the cache's size as it was.
TEST_F(EcStripeOperationsTest, CommitAnswersUpdateTheStripesSize) {
  cluster_.store().SetSizeAndTruncateEpoch(cluster_.StripeFile(0), 3 * kOpsBlock, 0);
  cluster_.store().SetSizeAndTruncateEpoch(cluster_.StripeFile(1), 5 * kOpsBlock, 0);
  StorageFault no_size;
  no_size.kind = StorageFault::Kind::kNoFileSizeUpdate;
  no_size.proc_id = StorageProc::kCommitEcState;
  cluster_.AddFault(1, no_size);
  EcCommitOperation commit(&executor_, &state(), lease_.get(), cluster_.stripes(), EcLeaseCluster::kFileName,
                           {0, 1, 2, 3, 4, 5}, 6, 2, false, false);
  EXPECT_EQ(RunToEnd(&commit), 0);
  EXPECT_EQ(Cache(0)->GetCurrentLocalFileSize().logical_size_in_bytes(), 3 * kOpsBlock);
  EXPECT_EQ(Cache(1)->GetCurrentLocalFileSize().logical_size_in_bytes(), 0);
}

struct RefusalCase {
  const char* name;
  std::vector<int32_t> refusing;
  int32_t refusals;  // commits refused per listed stripe; -1: every one
  int32_t required;
  int32_t outcome;
  int32_t attempts;
};

class EcCommitRefusalTest : public EcStripeOperationsTest, public ::testing::WithParamInterface<RefusalCase> {};

// Stripes that keep refusing a commit with a commit id mismatch give the
// same answer to every attempt: once they leave too few stripes, the commit
// gives up with EIO after four attempts, also in the retry mode "forever",
// where it used to retry for ever.  Refusals that clear in time let it
// succeed.
TEST_P(EcCommitRefusalTest, EndsWithEioOnceTheRefusalsLeaveTooFewStripes) {
  const RefusalCase& c = GetParam();
  // Row 1 was written back under object commit id 2 everywhere.
  for (int32_t i = 0; i < cluster_.stripe_count(); ++i) {
    state().UpdateObjectCommitIds(i, 1, 2);
    cluster_.store().SetObjectCommitId(cluster_.StripeFile(i), 1, 2);
  }
  for (const int32_t stripe : c.refusing) {
    StorageFault refusal = StorageFault::Error(pbrpc::COMMIT_ID_MISMATCH, "object 1 has another commit id");
    refusal.proc_id = StorageProc::kCommitEcState;
    refusal.count = c.refusals;
    cluster_.AddFault(stripe, refusal);
  }
  ScopedBoundedEcSleep sleep(&cluster_);
  ScopedRpcRetryMode forever(kForever, true);
  EcCommitOperation commit(&executor_, &state(), lease_.get(), cluster_.stripes(), EcLeaseCluster::kFileName,
                           {0, 1, 2, 3, 4, 5}, c.required, 2, false, false);
  EcRetryLoop loop(EcLeaseCluster::kFileName);
  ScopedLogCapture log;
  int32_t outcome = 0;
  try {
    loop.Run(&commit);
  } catch (const PosixErrorException& error) {
    outcome = error.posix_errno();
  }
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(loop.attempts(), c.attempts);
  if (c.outcome == EIO) {
    EXPECT_TRUE(log.Contains("Cannot commit vol:ec to commit id 2: " + std::to_string(c.refusing.size()) +
                             " of 6 stripes refuse it with a commit id mismatch, " + std::to_string(c.required) +
                             " must succeed; gave up after 4 attempts"));
    for (const int32_t stripe : c.refusing) {
      EXPECT_EQ(cluster_.Requests(stripe, StorageProc::kCommitEcState).size(), 4u) << stripe;
    }
  } else {
    EXPECT_EQ(commit.GetSuccessfulStripes().size(), 6u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EcCommitRefusalTest,
                         ::testing::Values(RefusalCase{"TwoOfSixAlwaysWithFiveRequired", {3, 4}, -1, 5, EIO, 4},
                                           RefusalCase{"OneOfSixAlwaysWithAllRequired", {4}, -1, 6, EIO, 4},
                                           RefusalCase{"TwoOfSixForThreeAttempts", {3, 4}, 3, 5, 0, 3}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The constructor refuses a set that cannot succeed, sending nothing.
TEST_F(EcStripeOperationsTest, CommitsThatCannotSucceedAreRefusedBeforeAnythingIsSent) {
  EXPECT_THROW(EcCommitOperation(&executor_, &state(), lease_.get(), cluster_.stripes(), EcLeaseCluster::kFileName,
                                 {0, 1, 2, 3}, 5, 2, false, false),
               VelmoraException);
  // Stripe 0 would claim row 1 at commit id 1 while the holder knows a
  // newer write there.
  state().UpdateObjectCommitIds(0, 1, 3);
  EXPECT_THROW(EcCommitOperation(&executor_, &state(), lease_.get(), cluster_.stripes(), EcLeaseCluster::kFileName,
                                 {0, 1, 2, 3, 4, 5}, 5, 1, false, false),
               VelmoraException);
  EXPECT_EQ(cluster_.CountAllRequests(), 0u);
}

// Dirty objects are written with the new and the expected object commit
// id; a clean stripe whose row holds an id only moves the id; a clean
// object to write back and an id-only stripe without an id send nothing and
// are not reported, yet count as successes.
TEST_F(EcStripeOperationsTest, WritebackWritesDirtyObjectsAndMovesTheOtherIds) {
  PinRow({0, 1, 4, 5});
  state().ResizeObjectCommitIds(3, 0, 1);  // stripe 3 holds no object commit id for the row
  auto operation = Writeback({0, 1, 2, 4, 5}, {3}, 6);
  EXPECT_EQ(RunToEnd(operation.get()), 0);
  EXPECT_EQ(operation->GetSuccessfulStripes(), (std::unordered_set<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Written(), (std::unordered_set<int>{0, 1, 4, 5}));
  for (const int32_t stripe : {0, 1, 4, 5}) {
    const auto writes = cluster_.Requests(stripe, StorageProc::kWrite);
    ASSERT_EQ(writes.size(), 1u) << stripe;
    const osd::WriteRequest& write = writes[0].request.write_request();
    EXPECT_EQ(write.object_number(), kOpsRow);
    EXPECT_EQ(write.write_ec_options().object_commit_id(), 2);
    ASSERT_EQ(write.write_ec_options().expected_object_commit_id_size(), 1);
    EXPECT_EQ(write.write_ec_options().expected_object_commit_id(0), 1);
    EXPECT_EQ(writes[0].request.lock_owner_id(), lease_->lock_owner_id());
    EXPECT_EQ(cluster_.store().ReadBytes(cluster_.StripeFile(stripe), kOpsRow * kOpsObject, 3),
              std::string(3, static_cast<char>('a' + stripe)));
  }
  EXPECT_TRUE(cluster_.Requests(2, StorageProc::kWrite).empty());
  EXPECT_TRUE(cluster_.Requests(3, StorageProc::kWrite).empty());
  EXPECT_TRUE(cluster_.Requests(3, StorageProc::kUpdateEcObjectCommitId).empty());

  // Stripe 2 is clean and holds id 1: it gets only the new id.
  cluster_.ClearRequests();
  auto ids = Writeback({}, {2}, 1, 3);
  EXPECT_EQ(RunToEnd(ids.get()), 0);
  const auto updates = cluster_.Requests(2, StorageProc::kUpdateEcObjectCommitId);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].request.update_ec_object_commit_id_request().expected_object_commit_id(), 1);
  EXPECT_EQ(updates[0].request.update_ec_object_commit_id_request().new_object_commit_id(), 3);
  EXPECT_TRUE(Written().contains(2));
}

// One stripe failing while enough others succeed: the operation succeeds
// without it, and the failure marks the stripe in the EC state.
TEST_F(EcStripeOperationsTest, AStripeFailingInsideASuccessfulWritebackIsMarked) {
  PinRow({0, 1, 2, 3, 4, 5});
  ScopedLogCapture log;
  cluster_.AddFault(2, StorageFault::Error(pbrpc::CONCURRENT_MODIFICATION, "changed by another client"));
  auto operation = Writeback({0, 1, 2, 3, 4, 5}, {}, 5);
  EXPECT_EQ(RunToEnd(operation.get()), 0);
  EXPECT_EQ(operation->GetSuccessfulStripes(), (std::unordered_set<int>{0, 1, 3, 4, 5}));
  EXPECT_FALSE(Written().contains(2));
  EXPECT_TRUE(state().IsStripeOutdated(2));
  EXPECT_TRUE(log.Contains("Failed to write back stripe 2 of file vol:ec due to unexpected error: "));
  EXPECT_TRUE(log.Contains("changed by another client"));
}

struct GiveUpCase {
  const char* name;
  int32_t m;
  RpcRetryMode mode;
  // Each listed stripe fails its first write with this error type (ERRNO:
  // with `posix_errno`).
  std::vector<int32_t> failing;
  int32_t error_type;
  int32_t posix_errno;
  // The loop's outcome and the attempts it took.
  int32_t give_up;
  int32_t attempts;
  // How many writes of each listed stripe fail (-1: every one).
  int32_t failures = 1;
};

class EcWritebackGiveUpTest : public EcStripeOperationsTest, public ::testing::WithParamInterface<GiveUpCase> {
 protected:
  EcWritebackGiveUpTest() : EcStripeOperationsTest({.k = 4, .m = GetParam().m}) {}
};

// Every stripe must succeed (required = k + m), so any failure fails the
// attempt; the give-up rules then decide.
TEST_P(EcWritebackGiveUpTest, GivesUpAsTheRulesSay) {
  const GiveUpCase& c = GetParam();
  ScopedBoundedEcSleep sleep(&cluster_);
  std::unordered_set<int> all;
  for (int32_t i = 0; i < cluster_.stripe_count(); ++i) all.insert(i);
  PinRow(all);
  for (const int32_t stripe : c.failing) {
    StorageFault fault = StorageFault::Error(c.error_type, "refused", c.posix_errno);
    fault.proc_id = StorageProc::kWrite;
    fault.count = c.failures;
    cluster_.AddFault(stripe, fault);
  }
  auto operation = Writeback(all, {}, cluster_.stripe_count());
  ScopedRpcRetryMode mode(c.mode, true);
  EcRetryLoop loop(EcLeaseCluster::kFileName);
  int32_t outcome = 0;
  try {
    loop.Run(operation.get());
  } catch (const PosixErrorException& error) {
    outcome = error.posix_errno();
  }
  EXPECT_EQ(outcome, c.give_up);
  EXPECT_EQ(loop.attempts(), c.attempts);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EcWritebackGiveUpTest,
    ::testing::Values(
        // Out of quota: EDQUOT after the first failed attempt when full
        // devices end the work; in "forever" the loop waits and succeeds.
        GiveUpCase{"QuotaUnlessFull", 2, kForeverUnlessFull, {1}, pbrpc::OUT_OF_QUOTA, 0, EDQUOT, 1},
        GiveUpCase{"QuotaForever", 2, kForever, {1}, pbrpc::OUT_OF_QUOTA, 0, 0, 1},
        // m full devices: ENOSPC; fewer keep trying.
        GiveUpCase{"ThreeFullOfThree", 3, kForeverUnlessFull, {0, 2, 5}, pbrpc::DEVICE_FULL, 0, ENOSPC, 1},
        GiveUpCase{"TwoFullOfThree", 3, kForeverUnlessFull, {0, 2}, pbrpc::DEVICE_FULL, 0, 0, 1},
        // More than m commit id mismatches in one attempt, in any mode: EIO;
        // m of them are retried, until they have refused four attempts in
        // a row.
        GiveUpCase{"Mismatches", 2, kForever, {0, 1, 2}, pbrpc::COMMIT_ID_MISMATCH, 0, EIO, 1},
        GiveUpCase{"TwoMismatches", 2, kForever, {0, 1}, pbrpc::COMMIT_ID_MISMATCH, 0, 0, 1},
        GiveUpCase{"TwoMismatchesEveryTime", 2, kForever, {0, 1}, pbrpc::COMMIT_ID_MISMATCH, 0, EIO, 4, -1}),
    [](const ::testing::TestParamInfo<GiveUpCase>& info) { return std::string(info.param.name); });

// More stripes OUTDATED or LOST than the code stripes can spare end a
// write-back with EIO before it waits; a LOST stripe counts towards ENOSPC.
TEST_F(EcStripeOperationsTest, UnhealthyStripesEndAWritebackEarly) {
  PinRow({0, 1, 2, 3, 4, 5});
  state().MarkOutdated(4);
  state().MarkLost(5);
  auto operation = Writeback({0, 1, 2, 3, 4, 5}, {}, 5);
  EXPECT_EQ(RunToEnd(operation.get()), EIO);
  EXPECT_TRUE(cluster_.Requests(4, StorageProc::kWrite).empty()) << "unavailable stripes are not contacted";
  EXPECT_TRUE(cluster_.Requests(5, StorageProc::kWrite).empty());
}

}  // namespace
}  // namespace velmora
