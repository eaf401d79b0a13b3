// The lease of an erasure-coded segment against the storage double over
// loopback (one device per stripe), under a fake clock: the fast lease, the
// negotiation between two clients, references, the give-up rules and the
// throttled rounds.
#include "ec/ec_lease_holder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/process.h"
#include "ec/ec_definitions.h"
#include "ec/ec_lease_test_support.h"
#include "ec/ec_state_holder.h"
#include "metrics/metric_base.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/call_failure.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/text_pattern.h"
#include "tests/support/wait_until.h"
#include "threads/rpc_mode.h"

namespace velmora {
namespace {

using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::EcAcquisitionThread;
using testing_support::EcLeaseCluster;
using testing_support::kEcAllLeased;
using testing_support::kEcNoLease;


StorageFault LeaseAnswerError(int32_t error_type, int32_t posix_errno = 0, int32_t count = 1) {
  StorageFault fault = StorageFault::Error(error_type, "refused", posix_errno);
  fault.proc_id = StorageProc::kGetFileSize;
  fault.count = count;
  return fault;
}

// The failure of a call as "errno <n>: <text>" (EcErrorException adds its
// code), or "ok".
std::string FailureOf(const std::function<void()>& call) {
  const testing_support::CallFailure failure = testing_support::FailureOf(call);
  switch (failure.kind) {
    case testing_support::CallFailure::Kind::kNone:
      return "ok";
    case testing_support::CallFailure::Kind::kPosix:
      return "errno " + std::to_string(failure.posix_errno) +
             (failure.ec_error ? " code " + std::to_string(*failure.ec_error) : std::string()) + ": " +
             failure.what;
    default:
      return "error: " + failure.what;
  }
}

class EcLeaseTest : public ::testing::Test {
 protected:
  EcLeaseCluster cluster_;
  // Waits for lease answers notice a cancelled caller soon.
  testing_support::ScopedTunable cancel_check_{"ec.max_cancel_timeout_ms", "20"};
  std::unique_ptr<EcLeaseHolder> holder_ = cluster_.MakeHolder();
};

// Size, state and lock of every stripe in one request each; the EC state
// holder gets the states, the open-file record the lease text.
TEST_F(EcLeaseTest, AFastLeaseCostsOneRoundTripPerStripe) {
  for (int32_t stripe = 0; stripe < 6; ++stripe) cluster_.SetStripeEcState(stripe, 5, {5, 4});
  cluster_.store().SetSizeAndTruncateEpoch(cluster_.StripeFile(0), 1000, 3);
  const int64_t acquired = ec_definitions::fast_leases_acquired.Value();
  const int64_t active = ec_definitions::current_active_segment_leases.Value();
  auto sizes = cluster_.Sizes();

  std::optional<EcLeaseReference> reference(holder_->TryAcquireFastLease(true, &sizes));
  EXPECT_EQ(ec_definitions::fast_leases_acquired.Value() - acquired, 1);
  EXPECT_EQ(ec_definitions::current_active_segment_leases.Value() - active, 1);
  EXPECT_EQ(holder_->LockStatesToString(), kEcAllLeased);
  {
    MutexLock lock(&cluster_.record()->mutex());
    EXPECT_EQ(cluster_.record()->GetEcLeaseInfo(0), kEcAllLeased);
  }
  EXPECT_EQ(cluster_.ec_state().ShortStateString(), "[5] 5H 5H 5H 5H || 5H 5H");
  EXPECT_EQ(cluster_.ec_state().GetObjectCommitIdsForStripe(3), (vl::vector<int64_t>{5, 4}));
  ASSERT_TRUE(sizes[0].has_value());
  EXPECT_EQ(sizes[0]->size_in_bytes(), 1000);
  EXPECT_EQ(sizes[0]->truncate_epoch(), 3);
  for (const auto& size : sizes) EXPECT_TRUE(size.has_value());
  EXPECT_TRUE(holder_->HasLease());
  EXPECT_EQ(holder_->lease_acquired_time_ms(), GetClock()->GetSteadyCoarseTimeMs());

  // One request per stripe: the combined getFileSize, with the stripe
  // cache's priority and this holder's lease lock.
  EXPECT_EQ(cluster_.CountAllRequests(), 6u);
  for (int32_t stripe = 0; stripe < 6; ++stripe) {
    SCOPED_TRACE(stripe);
    const auto requests = cluster_.Requests(stripe, StorageProc::kGetFileSize);
    ASSERT_EQ(requests.size(), 1u);
    const osd::StorageServiceRequest& request = requests[0].request;
    EXPECT_TRUE(request.has_get_file_size_request());
    EXPECT_EQ(request.storage_file_id(), cluster_.StripeFile(stripe));
    ASSERT_TRUE(request.set_lock_request().has_wait_for_lock());
    EXPECT_FALSE(request.set_lock_request().wait_for_lock());
    EXPECT_FALSE(request.set_lock_request().has_is_lock_renew());
    ASSERT_EQ(request.set_lock_request().lock_size(), 1);
    const osd::Lock& lock = request.set_lock_request().lock(0);
    EXPECT_EQ(lock.owner_id(), holder_->lock_owner_id());
    EXPECT_EQ(lock.offset(), 0);
    EXPECT_EQ(lock.length(), -1);
    EXPECT_EQ(lock.lock_namespace(), osd::Lock::EC_LEASE);
    EXPECT_TRUE(lock.exclusive());
    const auto headers = cluster_.device(stripe).server()->requests();
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_TRUE(headers[0].has_priority);
    EXPECT_EQ(headers[0].priority, (*cluster_.stripes())[stripe]->io_priority());
  }
  EXPECT_EQ(cluster_.StripesLeasedBy(holder_->lock_owner_id()), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));

  // Held: a second fast lease is refused, a negotiation returns at once;
  // neither sends anything.
  cluster_.ClearRequests();
  const int64_t waiting = ec_definitions::current_waiting_segment_lease.Value();
  EXPECT_EQ(FailureOf([&] { holder_->TryAcquireFastLease(true, &sizes); }),
            "errno 11: Lease already held for vol:ec");
  AcquireLeaseResult again = holder_->AcquireLease(true, &sizes);
  EXPECT_FALSE(again.acquired);
  EXPECT_FALSE(again.reference.empty());
  { EcLeaseReference commit = holder_->GetOrAcquireLease(); }
  EXPECT_EQ(ec_definitions::current_waiting_segment_lease.Value(), waiting);
  EXPECT_EQ(cluster_.CountAllRequests(), 0u);

  // In use, it is not released; unused, it is.
  holder_->ReleaseAll();
  EXPECT_TRUE(holder_->HasLease());
  EXPECT_EQ(cluster_.CountRequests(StorageProc::kUnlock), 0u);
  reference.reset();
  { AcquireLeaseResult dropped = std::move(again); }
  holder_->ReleaseAll();
  EXPECT_EQ(cluster_.CountRequests(StorageProc::kUnlock), 6u);
  EXPECT_EQ(holder_->LockStatesToString(), kEcNoLease);
  EXPECT_EQ(ec_definitions::current_active_segment_leases.Value(), active);
  EXPECT_TRUE(cluster_.StripesLeasedBy(holder_->lock_owner_id()).empty());
  EXPECT_EQ(FailureOf([&] { holder_->GetReference(); }), std::string("error: No lease ") + kEcNoLease);
}

TEST(EcFastLeaseTest, ReasonsTheLeaseIsNotHad) {
  struct Case {
    const char* name;
    std::function<void(EcLeaseCluster&)> setup;
    const char* failure;  // "ok": a lease
    const char* lease_text;
    const char* ec_state;  // after a lease
  };
  const auto in_use = [](int32_t stripe) {
    return [stripe](EcLeaseCluster& cluster) {
      cluster.LeaseToOther(stripe, "other/1:1", EcLeaseCluster::GlobalNow() + 600'000);
    };
  };
  const std::vector<Case> cases = {
      {"two stripes unreachable",
       [](EcLeaseCluster& cluster) {
         cluster.StopStripe(4);
         cluster.StopStripe(5);
       },
       "ok", "0:L 1:L 2:L 3:L 4:U 5:U ", "[0] 0_ 0_ 0_ 0_ || 0U 0U"},
      {"one stripe in use", in_use(2),
       "errno 11 code 26: Cannot acquire lease for file vol:ec as it is currently in use.", kEcNoLease, nullptr},
      {"one stripe in use, said without an error",
       [&](EcLeaseCluster& cluster) {
         in_use(2)(cluster);
         testcluster::StorageDeviceSettings quiet;
         quiet.lock_conflict_without_error = true;
         cluster.device(2).SetSettings(quiet);
       },
       "errno 11 code 26: Cannot acquire lease for file vol:ec as it is currently in use.", kEcNoLease, nullptr},
      {"one stripe's file deleted", [](EcLeaseCluster& cluster) { cluster.AddFault(3, LeaseAnswerError(pbrpc::ERRNO, ENOENT)); },
       "ok", "0:L 1:L 2:L 3:D 4:L 5:L ", "[0] 0_ 0_ 0_ 0L || 0_ 0_"},
      // A deleted file comes before every other reason.
      {"deleted and in use",
       [&](EcLeaseCluster& cluster) {
         in_use(2)(cluster);
         cluster.AddFault(3, LeaseAnswerError(pbrpc::ERRNO, ENOENT));
       },
       "errno 2: File vol:ec has been deleted", "0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ", nullptr},
      {"three stripes lost",
       [](EcLeaseCluster& cluster) {
         cluster.AddFault(0, LeaseAnswerError(pbrpc::ENTITY_NOT_FOUND));
         cluster.AddFault(1, LeaseAnswerError(pbrpc::MAJORITY_INACCESSIBLE));
         cluster.AddFault(2, LeaseAnswerError(pbrpc::ENTITY_NOT_FOUND));
       },
       "errno 1 code 3: Cannot acquire lease for file vol:ec as there are too many stripes lost.", kEcNoLease, nullptr},
      {"three stripes unavailable",
       [](EcLeaseCluster& cluster) {
         for (int32_t stripe : {0, 1, 2}) cluster.AddFault(stripe, LeaseAnswerError(pbrpc::IO_ERROR));
       },
       "errno 11 code 2: Cannot acquire lease for file vol:ec. Retry later", kEcNoLease, nullptr},
      {"an answer without its lock",
       [](EcLeaseCluster& cluster) {
         StorageFault no_lock;
         no_lock.kind = StorageFault::Kind::kNoSetLockResponse;
         cluster.AddFault(1, no_lock);
       },
       "ok", "0:L 1:U 2:L 3:L 4:L 5:L ", "[0] 0_ 0U 0_ 0_ || 0_ 0_"},
      // A service that keeps no state: the client makes one up, uncommitted
      // where the stripe holds data.
      {"answers without a state",
       [](EcLeaseCluster& cluster) {
         StorageFault no_state;
         no_state.kind = StorageFault::Kind::kNoEcState;
         cluster.AddFault(0, no_state);
         cluster.AddFault(1, no_state);
         cluster.store().SetSizeAndTruncateEpoch(cluster.StripeFile(1), 4096, 1);
       },
       "ok", kEcAllLeased, "[0] 0_ 0Hd 0_ 0_ || 0_ 0_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EcLeaseCluster cluster;
    auto holder = cluster.MakeHolder();
    c.setup(cluster);
    const int64_t failed = ec_definitions::fast_leases_failed.Value();
    auto sizes = cluster.Sizes();
    ScopedLogCapture capture;
    std::optional<EcLeaseReference> reference;
    const std::string failure = FailureOf([&] { reference.emplace(holder->TryAcquireFastLease(false, &sizes)); });
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(holder->LockStatesToString(), c.lease_text);
    if (failure == "ok") {
      EXPECT_EQ(cluster.ec_state().ShortStateString(), c.ec_state);
      EXPECT_EQ(ec_definitions::fast_leases_failed.Value(), failed);
      reference.reset();
      holder->ReleaseAll();
    } else {
      // Nothing of this holder stays behind, and the state holder was not
      // touched.
      EXPECT_TRUE(cluster.StripesLeasedBy(holder->lock_owner_id()).empty());
      EXPECT_FALSE(cluster.ec_state().IsInitialized());
      EXPECT_EQ(ec_definitions::fast_leases_failed.Value() - failed, 1);
    }
    if (std::string(c.name) == "an answer without its lock") {
      EXPECT_TRUE(capture.Contains(" Client cannot create ec lease for file vol:ec due to a protocol error. Most "
                                   "likely, the data services require an update to at least the client's version."));
    }
  }
}

TEST(EcLeaseNegotiationDelayTest, MoreAndHigherStripesWaitLonger) {
  struct Case {
    size_t stripes;
    std::vector<size_t> locked;
    int64_t delay_ms;
  };
  // rtt 250: 7/63 x 500 + 750 = 805.5; 56/63 x 500 + 750 = 1194.4.
  std::vector<size_t> all_of_128(128);
  for (size_t i = 0; i < all_of_128.size(); ++i) all_of_128[i] = i;
  const std::vector<Case> cases = {
      {6, {0, 1, 2}, 805}, {6, {3, 4, 5}, 1194}, {6, {}, 0}, {6, {0, 1, 2, 3, 4, 5}, 2000},
      {6, {5}, 503}, {128, all_of_128, 500 + 128 * 250}, {128, {127}, 500},
  };
  testing_support::EcDetachedLease detached;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stripes) + " stripes, " + std::to_string(c.locked.size()) + " locked");
    std::vector<StripeLeaseState> states(c.stripes, StripeLeaseState::WAITING);
    for (size_t stripe : c.locked) states[stripe] = StripeLeaseState::LOCKED;
    EXPECT_EQ(detached.holder.ComputeNegotiationDelay(states), c.delay_ms);
  }
}

// Two clients that each got some stripes: the one whose stripes are fewer or
// lower-numbered has the earlier deadline, gives up and releases, and the
// other completes; the first gets the lease once the second lets it go.
TEST_F(EcLeaseTest, TwoHoldersNegotiateAndTheLaterDeadlineWins) {
  // Deadlines of 80 ms for stripes {0,1,2} and 119 ms for {3,4,5}.
  testing_support::ScopedTunable rtt("ec.estimated_ec_state_round_trip_time_ms", "25");
  auto other = cluster_.MakeHolder("client-2");
  ASSERT_NE(other->lock_owner_id(), holder_->lock_owner_id());
  // The other client already holds stripes 3 to 5.
  for (int32_t stripe : {3, 4, 5}) cluster_.LeaseToOther(stripe, other->lock_owner_id(), EcLeaseCluster::GlobalNow() + 600'000);

  EcAcquisitionThread first(holder_.get(), cluster_.Sizes());
  ASSERT_TRUE(WaitUntil([&] { return holder_->LockStatesToString() == "0:L 1:L 2:L 3:W 4:W 5:W "; }));
  EcAcquisitionThread second(other.get(), cluster_.Sizes());
  ASSERT_TRUE(WaitUntil([&] { return other->LockStatesToString() == "0:W 1:W 2:W 3:L 4:L 5:L "; }));
  EXPECT_FALSE(first.Finished());
  EXPECT_FALSE(second.Finished());

  // Past the first deadline, before the second.
  cluster_.Advance(100);
  EXPECT_EQ(second.Outcome(), "acquired");
  EXPECT_EQ(other->LockStatesToString(), kEcAllLeased);
  EXPECT_EQ(cluster_.StripesLeasedBy(other->lock_owner_id()), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  // The first asks again, waiting for every stripe.
  ASSERT_TRUE(WaitUntil([&] { return holder_->LockStatesToString() == "0:W 1:W 2:W 3:W 4:W 5:W "; }));
  EXPECT_FALSE(first.Finished());

  second.reference().reset();
  other->ReleaseAll();
  EXPECT_EQ(first.Outcome(), "acquired");
  EXPECT_EQ(holder_->LockStatesToString(), kEcAllLeased);
  // Each client's rounds: the first needed two.
  first.reference().reset();
  holder_->ReleaseAll();
}

TEST_F(EcLeaseTest, GiveUpRulesOfTheRetryModes) {
  struct Case {
    const char* name;
    RpcRetryMode mode;
  };
  for (const Case& c : {Case{"never", kNever}, Case{"interactive", kInteractive}}) {
    SCOPED_TRACE(c.name);
    cluster_.ClearRequests();
    for (int32_t stripe : {1, 2, 3}) cluster_.AddFault(stripe, LeaseAnswerError(pbrpc::IO_ERROR, 0, -1));
    testing_support::ScopedEcFakeSleep sleep(&cluster_);
    const int64_t unlock_all = ec_definitions::acquire_timeout_unlock_all.Value();
    ScopedLogCapture capture;
    EcAcquisitionThread acquisition(holder_.get(), cluster_.Sizes(), c.mode);
    EXPECT_EQ(acquisition.Outcome(), "errno 11: Could not acquire lease");
    EXPECT_TRUE(capture.Contains("Could not acquire lease for vol:ec: 0:L 1:U 2:U 3:U 4:L 5:L "));
    EXPECT_TRUE(cluster_.StripesLeasedBy(holder_->lock_owner_id()).empty());
    EXPECT_EQ(holder_->LockStatesToString(), kEcNoLease);
    if (c.mode == kNever) {
      // After the first failed round.
      EXPECT_EQ(ec_definitions::acquire_timeout_unlock_all.Value() - unlock_all, 1);
      EXPECT_EQ(sleep.seconds(), 0);
    } else {
      // Once more than 15 s passed: eleven rounds at once, then waits of 1,
      // 1, 2, 3, 5 and 7 seconds.
      EXPECT_EQ(sleep.seconds(), 19);
      std::vector<std::string> waits;
      for (const std::string& line : capture.lines()) {
        if (line.find("Cannot acquire lease for file vol:ec (3 OK, 0 lock conflicts, 3 unavailable, 0 lost).") ==
            std::string::npos) {
          continue;
        }
        if (const auto match = testing_support::SearchPattern(line, " Next retry in ([0-9]+) seconds\\.")) {
          waits.push_back((*match)[1]);
        }
      }
      EXPECT_EQ(waits, (std::vector<std::string>{"1", "1", "2", "3", "5", "7"}));
      EXPECT_EQ(ec_definitions::acquire_timeout_unlock_all.Value() - unlock_all, 18);
    }
    for (int32_t stripe : {1, 2, 3}) cluster_.device(stripe).ClearFaults();
  }
}

// Rounds that keep failing on conflicts: from the twelfth on each waits,
// with a Warning that names the counts and asks for replication; after a
// minute of conflicts each failed round counts the waiting user, whose name
// may hold any character (a ',' or '=' among them).
TEST_F(EcLeaseTest, FailedRoundsAreThrottledAndALongWaitIsCounted) {
  for (const std::string user : {"alice", "ops,team=a"}) {
    SCOPED_TRACE(user);
    // Stripe 1 refuses as in use, stripes 2 and 3 fail; twenty-two rounds.
    cluster_.AddFault(1, LeaseAnswerError(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EAGAIN, 22));
    for (int32_t stripe : {2, 3}) cluster_.AddFault(stripe, LeaseAnswerError(pbrpc::IO_ERROR, 0, 22));
    testing_support::ScopedEcFakeSleep sleep(&cluster_);
    const std::string qualifier = MakeQualifier("username", user);
    const int64_t blocked = ec_definitions::blocked_waiting_for_lease.Get(qualifier);
    const int64_t rounds_sum = ec_definitions::lease_negotiation_rounds.SampleSum();
    ScopedLogCapture capture;
    EcAcquisitionThread acquisition(holder_.get(), cluster_.Sizes(), kForever, user);
    EXPECT_EQ(acquisition.Outcome(), "acquired");
    EXPECT_EQ(holder_->LockStatesToString(), kEcAllLeased);
    // Waits after rounds 12 to 22: 1 1 2 3 5 7 11 17 25 38 57.
    EXPECT_EQ(sleep.seconds(), 1 + 1 + 2 + 3 + 5 + 7 + 11 + 17 + 25 + 38 + 57);
    EXPECT_EQ(capture.Count("Cannot acquire lease for file vol:ec (3 OK, 1 lock conflicts, 2 unavailable, 0 lost). "
                            "Use replication for files that are written to concurrently by applications on several "
                            "clients. Next retry in "),
              11);
    EXPECT_TRUE(capture.Contains(" Next retry in 57 seconds."));
    EXPECT_TRUE(capture.Contains(std::string("Successfully acquired lease for file vol:ec after waiting for available "
                                             "devices ") +
                                 kEcAllLeased));
    EXPECT_EQ(ec_definitions::lease_negotiation_rounds.SampleSum() - rounds_sum, 22);
    // Rounds 21 and 22 failed after more than 60 s (72 s and 110 s).
    EXPECT_EQ(ec_definitions::blocked_waiting_for_lease.Get(qualifier) - blocked, 2);
    acquisition.reference().reset();
    holder_->ReleaseAll();
  }
}

TEST_F(EcLeaseTest, ACancelledCallerEndsTheNegotiation) {
  // Stripes 3 to 5 are another client's: the round waits for them (its
  // deadline never comes, the fake clock stands still).
  for (int32_t stripe : {3, 4, 5}) cluster_.LeaseToOther(stripe, "other/1:1", EcLeaseCluster::GlobalNow() + 600'000);
  EcAcquisitionThread acquisition(holder_.get(), cluster_.Sizes());
  ASSERT_TRUE(WaitUntil([&] { return holder_->LockStatesToString() == "0:L 1:L 2:L 3:W 4:W 5:W "; }));
  const int64_t waiting = ec_definitions::current_waiting_segment_lease.Value();
  EXPECT_GE(waiting, 1);
  acquisition.Cancel();
  EXPECT_EQ(acquisition.Outcome(), "errno 4: Acquire Lease operation interrupted ");
  EXPECT_EQ(ec_definitions::current_waiting_segment_lease.Value(), waiting - 1);
  // The withdrawn request came back without the lease: nothing is held.
  EXPECT_EQ(holder_->LockStatesToString(), kEcNoLease);
  EXPECT_TRUE(cluster_.StripesLeasedBy(holder_->lock_owner_id()).empty());
  for (int32_t stripe : {3, 4, 5}) EXPECT_TRUE(cluster_.store().WaitingLockOwners(cluster_.StripeFile(stripe)).empty());
}

// Enough stripes are locked for the lease and the round waits for the
// rest, which another client holds: a cancellation ends that wait too, and
// the locks taken go back.
TEST_F(EcLeaseTest, ACancelledCallerHoldingEnoughLocksEndsTheWaitForTheRest) {
  for (int32_t stripe : {4, 5}) cluster_.LeaseToOther(stripe, "other/1:1", EcLeaseCluster::GlobalNow() + 600'000);
  EcAcquisitionThread acquisition(holder_.get(), cluster_.Sizes());
  ASSERT_TRUE(WaitUntil([&] { return holder_->LockStatesToString() == "0:L 1:L 2:L 3:L 4:W 5:W "; }));
  for (int32_t stripe : {4, 5}) {
    ASSERT_TRUE(WaitUntil([&] { return !cluster_.store().WaitingLockOwners(cluster_.StripeFile(stripe)).empty(); }))
        << stripe;
  }
  acquisition.Cancel();
  if (!acquisition.Finished(std::chrono::seconds(30))) {
    // Nothing would end it: the other client's locks last ten minutes.
    ADD_FAILURE() << "the cancelled acquisition still waits for the rest";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_EQ(acquisition.Outcome(), "errno 4: Acquire Lease operation interrupted ");
  EXPECT_EQ(holder_->LockStatesToString(), kEcNoLease);
  EXPECT_TRUE(cluster_.StripesLeasedBy(holder_->lock_owner_id()).empty());
  for (int32_t stripe : {4, 5}) EXPECT_TRUE(cluster_.store().WaitingLockOwners(cluster_.StripeFile(stripe)).empty());
}

TEST_F(EcLeaseTest, TooManyLostStripesEndTheNegotiation) {
  for (int32_t stripe : {0, 1, 2}) cluster_.AddFault(stripe, LeaseAnswerError(pbrpc::ENTITY_NOT_FOUND, 0, -1));
  EcAcquisitionThread acquisition(holder_.get(), cluster_.Sizes());
  EXPECT_EQ(acquisition.Outcome(), "error: Cannot acquire lease for file vol:ec because too many stripes are lost");
  EXPECT_EQ(holder_->LockStatesToString(), kEcNoLease);
}

// The lock owner of a holder is its own, also in another process with the
// same pid and owner prefix (containers): the number after ":" is drawn from
// the system's random source per holder.
TEST(EcLeaseOwnerTest, EveryHolderOwnsItsLocks) {
  const auto owner_of_new_holder = [] { return testing_support::EcDetachedLease().holder.lock_owner_id(); };
  const std::string mine = owner_of_new_holder();
  const std::string form = "client-1/" + std::to_string(GetCachedPid()) + ":([0-9]+)";
  const auto match = testing_support::MatchPattern(mine, form);
  ASSERT_TRUE(match) << mine;
  EXPECT_LT(std::stoull((*match)[1]), uint64_t{1} << 63);
  EXPECT_NE(owner_of_new_holder(), mine);

  // A forked process keeps this one's pid (as it is cached), its prefix and
  // everything it has drawn so far.
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  if (child == 0) {
    const std::string theirs = owner_of_new_holder();
    const ssize_t written = write(channel[1], theirs.data(), theirs.size());
    _exit(written == static_cast<ssize_t>(theirs.size()) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  close(channel[1]);
  std::string theirs;
  char buffer[128];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, static_cast<size_t>(got));
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(testing_support::MatchPattern(theirs, form)) << theirs;
  EXPECT_NE(theirs, mine);
}

TEST(EcLeaseReferenceDeathTest, ReferencesAreCountedAndAssignedOnlyIntoEmptyOnes) {
  testing_support::EcDetachedLease detached;
  EcLeaseHolder& holder = detached.holder;
  EXPECT_DEATH(holder.VerifyReference(), "lease_references_ > 0");
  EXPECT_DEATH(EcLeaseReference(nullptr), "lease_holder_ != nullptr");
  {
    EcLeaseReference first(&holder);
    EcLeaseReference copy(first);
    EcLeaseReference assigned;
    assigned = copy;
    EcLeaseReference& same = assigned;
    assigned = same;
    EcLeaseReference moved(std::move(copy));
    EXPECT_TRUE(copy.empty());
    holder.VerifyReference();
    EXPECT_EQ(holder.GetUnusedTimeMs(), 0);
    EXPECT_DEATH(assigned = first, "this->lease_holder_ == nullptr");
  }
  EXPECT_DEATH(holder.VerifyReference(), "lease_references_ > 0");
}

}  // namespace
}  // namespace velmora
