// The lease kept alive and given back, against the storage double over
// loopback under a fake clock: renewal requests and their timing, lost
// locks, release while a lock answer is in flight, references, a client
// that stalled, and the faults the holder must survive (an answer after a
// refused release, a release while a renewal runs).
#include "ec/ec_lease_holder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "ec/ec_definitions.h"
#include "ec/ec_lease_test_support.h"
#include "ec/ec_state_holder.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"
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

constexpr int64_t kRenewalPeriodMs = 15'000;

// The renewal timer's run gives way to a thread holding the lease's mutex
// (LockStatesToString takes it) and comes back kBusyLeaseRetryMs later by
// the clock, which a fake clock never reaches: a test that polls the lock
// states right after moving the clock waits first until the period's
// renewal of `stripe` has reached its service (`renewals` lock requests).
template <typename Cluster>
::testing::AssertionResult RenewalSent(Cluster& cluster, int32_t stripe, size_t renewals) {
  if (WaitUntil([&] { return cluster.Requests(stripe, StorageProc::kSetLock).size() >= renewals; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "stripe " << stripe << " saw "
                                       << cluster.Requests(stripe, StorageProc::kSetLock).size()
                                       << " lock requests, not " << renewals;
}

StorageFault SetLockFault(int32_t error_type, int32_t count = 1) {
  StorageFault fault = StorageFault::Error(error_type, "refused");
  fault.proc_id = StorageProc::kSetLock;
  fault.count = count;
  return fault;
}

class EcLeaseRenewalTest : public ::testing::Test {
 protected:
  // A fast lease over every stripe, its reference dropped (the lease stays).
  void AcquireFastLease(EcLeaseHolder* holder) {
    auto sizes = cluster_.Sizes();
    { EcLeaseReference reference = holder->TryAcquireFastLease(true, &sizes); }
    ASSERT_TRUE(holder->HasLease());
  }
  // One renewal period passed and the renewal answers of `stripes` arrived.
  void RenewalPeriod(const std::vector<int32_t>& stripes, size_t renewals_each) {
    cluster_.Advance(kRenewalPeriodMs);
    for (int32_t stripe : stripes) {
      ASSERT_TRUE(WaitUntil([&] { return cluster_.Requests(stripe, StorageProc::kSetLock).size() >= renewals_each; }))
          << stripe;
    }
    SettleRenewals();
  }
  // The renewal answers are in once no renewal is in flight: a release waits
  // for that, and a release with a reference held releases nothing.
  void SettleRenewals() {
    EcLeaseReference probe = holder_->GetReference();
    holder_->ReleaseAll();
  }
  std::vector<osd::SetLockRequest> SetLocks(int32_t stripe) {
    std::vector<osd::SetLockRequest> requests;
    for (const auto& recorded : cluster_.Requests(stripe, StorageProc::kSetLock)) {
      requests.push_back(recorded.request.set_lock_request());
    }
    return requests;
  }

  EcLeaseCluster cluster_;
  testing_support::ScopedTunable cancel_check_{"ec.max_cancel_timeout_ms", "20"};
  std::unique_ptr<EcLeaseHolder> holder_ = cluster_.MakeHolder();
};

// Renewals go out every period with priority 4, for every LOCKED stripe, as
// renewals of what the last grant gave (is_lock_renew, no exclusive field);
// a stripe whose grant named no timeout asks for the lock again, waiting.
TEST_F(EcLeaseRenewalTest, RenewalsEveryPeriodAndTheirFlags) {
  StorageFault no_timeout;
  no_timeout.kind = StorageFault::Kind::kNoLockTimeout;
  no_timeout.proc_id = StorageProc::kGetFileSize;
  cluster_.AddFault(5, no_timeout);
  AcquireFastLease(holder_.get());
  cluster_.ClearRequests();
  RenewalPeriod({0, 1, 2, 3, 4, 5}, 1);
  for (int32_t stripe = 0; stripe < 6; ++stripe) {
    SCOPED_TRACE(stripe);
    const std::vector<osd::SetLockRequest> renewals = SetLocks(stripe);
    ASSERT_EQ(renewals.size(), 1u);
    ASSERT_EQ(renewals[0].lock_size(), 1);
    EXPECT_FALSE(renewals[0].lock(0).has_exclusive());
    EXPECT_EQ(renewals[0].lock(0).owner_id(), holder_->lock_owner_id());
    EXPECT_EQ(renewals[0].lock(0).lock_namespace(), osd::Lock::EC_LEASE);
    if (stripe == 5) {
      EXPECT_FALSE(renewals[0].is_lock_renew());
      EXPECT_TRUE(renewals[0].wait_for_lock());
    } else {
      EXPECT_TRUE(renewals[0].is_lock_renew());
      EXPECT_FALSE(renewals[0].has_wait_for_lock());
    }
    for (const auto& header : cluster_.device(stripe).server()->requests()) {
      if (header.proc_id == StorageProc::kSetLock) {
        EXPECT_EQ(header.priority, 4);
      }
    }
  }
  EXPECT_EQ(holder_->LockStatesToString(), kEcAllLeased);
  // The next period renews again; stripe 5 now has a timeout.
  RenewalPeriod({0, 5}, 2);
  EXPECT_TRUE(SetLocks(5)[1].is_lock_renew());
  EXPECT_EQ(cluster_.StripesLeasedBy(holder_->lock_owner_id()), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(EcLeaseRenewalTest, AGrantThatLapsesBeforeThePeriodIsWarnedAndCountedLate) {
  cluster_.SetValidity(10'000);
  ScopedLogCapture capture;
  AcquireFastLease(holder_.get());
  for (int32_t stripe = 0; stripe < 6; ++stripe) {
    EXPECT_EQ(capture.Count("Lease for stripe " + std::to_string(stripe) + " of vol:ec times out in 10000 ms"), 1);
  }
  // The client's clock reaches the period (the service's stays, so that the
  // locks are still there): every renewal is late.
  const int64_t late = ec_definitions::late_renewal.Value();
  cluster_.ClearRequests();
  cluster_.AdvanceClientOnly(kRenewalPeriodMs);
  ASSERT_TRUE(WaitUntil([&] { return cluster_.CountRequests(StorageProc::kSetLock) == 6; }));
  EXPECT_EQ(ec_definitions::late_renewal.Value() - late, 6);
  SettleRenewals();
  EXPECT_EQ(holder_->LockStatesToString(), kEcAllLeased);
}

// A renewal answered without our lock leaves the stripe UNAVAILABLE; the
// next period renews it again.
TEST_F(EcLeaseRenewalTest, ARenewalWithoutOurLockIsAskedAgain) {
  AcquireFastLease(holder_.get());
  StorageFault without_locks;
  without_locks.kind = StorageFault::Kind::kWithoutLocks;
  without_locks.proc_id = StorageProc::kSetLock;
  cluster_.AddFault(1, without_locks);
  cluster_.ClearRequests();
  RenewalPeriod({1}, 1);
  EXPECT_EQ(holder_->LockStatesToString(), "0:L 1:U 2:L 3:L 4:L 5:L ");
  RenewalPeriod({1}, 2);
  EXPECT_EQ(holder_->LockStatesToString(), kEcAllLeased);
  EXPECT_TRUE(SetLocks(1)[1].is_lock_renew());
}

// The fault users rely on, a lost lease: a stripe whose lock is lost while
// the lease stands is reacquired at once, without waiting; a second loss
// makes it lost for good, marked OUTDATED in the EC state.
TEST_F(EcLeaseRenewalTest, ALostLockIsReacquiredAndASecondLossMarksTheStripe) {
  AcquireFastLease(holder_.get());
  cluster_.AddFault(4, SetLockFault(pbrpc::LOST_LOCK));
  cluster_.ClearRequests();
  ScopedLogCapture capture;
  RenewalPeriod({4}, 2);
  std::vector<osd::SetLockRequest> requests = SetLocks(4);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].is_lock_renew());
  EXPECT_FALSE(requests[1].is_lock_renew());
  ASSERT_TRUE(requests[1].has_wait_for_lock());
  EXPECT_FALSE(requests[1].wait_for_lock());
  EXPECT_EQ(holder_->LockStatesToString(), kEcAllLeased);
  // The fast lease recorded no grant time.
  EXPECT_TRUE(capture.Contains(
      "Reacquire lease for stripe 4 as segment lease is still valid. Last successful renew: never"));
  EXPECT_EQ(cluster_.ec_state().ShortStateString(), "[0] 0_ 0_ 0_ 0_ || 0_ 0_");

  // Lost twice: the renewal and the reacquisition.
  cluster_.AddFault(4, SetLockFault(pbrpc::LOST_LOCK, 2));
  RenewalPeriod({4}, 4);
  EXPECT_EQ(holder_->LockStatesToString(), "0:L 1:L 2:L 3:L 4:X 5:L ");
  EXPECT_TRUE(capture.Contains("Lease for stripe 4 of file vol:ec is considered lost. If too many stripes are lost, "
                               "the file will become inaccessible and must be reopened. Last successful renew: "));
  EXPECT_TRUE(capture.Contains(" ago"));
  EXPECT_EQ(cluster_.ec_state().ShortStateString(), "[0] 0_ 0_ 0_ 0_ || 0O 0_");
  EXPECT_TRUE(holder_->HasLease()) << "five locked stripes still make the lease";
  // A lost lock stays lost: not renewed, not released, not asked for again.
  cluster_.ClearRequests();
  RenewalPeriod({0}, 1);
  EXPECT_TRUE(SetLocks(4).empty());
  holder_->ReleaseAll();
  EXPECT_EQ(holder_->LockStatesToString(), "0:_ 1:_ 2:_ 3:_ 4:X 5:_ ");
  EXPECT_TRUE(cluster_.Requests(4, StorageProc::kUnlock).empty());
  auto sizes = cluster_.Sizes();
  EXPECT_TRUE(holder_->AcquireLease(true, &sizes).acquired);
  EXPECT_TRUE(cluster_.Requests(4, StorageProc::kGetFileSize).empty());
  EXPECT_EQ(holder_->LockStatesToString(), "0:L 1:L 2:L 3:L 4:X 5:L ");
}

TEST(EcLeaseRenewalFailureTest, RenewalFailuresThatMarkTheStripe) {
  struct Case {
    const char* name;
    StorageFault fault;
    const char* lease_text;
    const char* ec_state;
  };
  StorageFault deleted = SetLockFault(pbrpc::ERRNO);
  deleted.error.posix_errno = pbrpc::POSIX_ERROR_ENOENT;
  const std::vector<Case> cases = {
      {"the file was deleted", deleted, "0:L 1:L 2:D 3:L 4:L 5:L ", "[0] 0_ 0_ 0O 0_ || 0_ 0_"},
      {"the stripe is gone", SetLockFault(pbrpc::ENTITY_NOT_FOUND), "0:L 1:L 2:S 3:L 4:L 5:L ",
       "[0] 0_ 0_ 0L 0_ || 0_ 0_"},
      {"unreachable", SetLockFault(pbrpc::IO_ERROR), "0:L 1:L 2:U 3:L 4:L 5:L ", "[0] 0_ 0_ 0_ 0_ || 0_ 0_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EcLeaseCluster cluster;
    auto holder = cluster.MakeHolder();
    auto sizes = cluster.Sizes();
    { EcLeaseReference reference = holder->TryAcquireFastLease(true, &sizes); }
    cluster.AddFault(2, c.fault);
    cluster.Advance(kRenewalPeriodMs);
    ASSERT_TRUE(RenewalSent(cluster, 2, 1));
    ASSERT_TRUE(WaitUntil([&] { return holder->LockStatesToString() == c.lease_text; }))
        << holder->LockStatesToString();
    EXPECT_EQ(cluster.ec_state().ShortStateString(), c.ec_state);
    holder->ReleaseAll();
    EXPECT_EQ(holder->LockStatesToString(), kEcNoLease);
  }
}

// With only k - 1 other stripes locked a lost lock is lost at once; a stripe
// granted by the fast lease and never renewed since was renewed "never".
TEST_F(EcLeaseRenewalTest, ALostLockWithoutAValidLeaseIsLostAtOnce) {
  AcquireFastLease(holder_.get());
  cluster_.AddFault(2, SetLockFault(pbrpc::IO_ERROR));
  for (int32_t stripe : {3, 4}) cluster_.AddFault(stripe, SetLockFault(pbrpc::IO_ERROR, -1));
  cluster_.Advance(kRenewalPeriodMs);
  for (int32_t stripe : {2, 3, 4}) ASSERT_TRUE(RenewalSent(cluster_, stripe, 1));
  ASSERT_TRUE(WaitUntil([&] { return holder_->LockStatesToString() == "0:L 1:L 2:U 3:U 4:U 5:L "; }));
  SettleRenewals();
  cluster_.AddFault(2, SetLockFault(pbrpc::LOST_LOCK));
  ScopedLogCapture capture;
  cluster_.Advance(kRenewalPeriodMs);
  ASSERT_TRUE(RenewalSent(cluster_, 2, 2));
  ASSERT_TRUE(WaitUntil([&] { return holder_->LockStatesToString().substr(8, 4) == "2:X "; }));
  EXPECT_TRUE(capture.Contains("Lease for stripe 2 of file vol:ec is considered lost. If too many stripes are lost, "
                               "the file will become inaccessible and must be reopened. Last successful renew: never"));
  EXPECT_FALSE(capture.Contains("Reacquire lease for stripe 2"));
  EXPECT_EQ(cluster_.ec_state().ShortStateString(), "[0] 0_ 0_ 0O 0_ || 0_ 0_");
  EXPECT_FALSE(holder_->HasLease());
}

// ReleaseAll while a reference exists does nothing: no unlock, the gauge
// stays, the renewals go on.  References keep the lease until the last one
// goes; then the lease counts as unused, or is released at once when asked.
TEST_F(EcLeaseRenewalTest, ReferencesKeepTheLease) {
  const int64_t active = ec_definitions::current_active_segment_leases.Value();
  auto sizes = cluster_.Sizes();
  std::optional<EcLeaseReference> reference(holder_->TryAcquireFastLease(true, &sizes));
  EXPECT_EQ(holder_->GetUnusedTimeMs(), 0);
  cluster_.ClearRequests();
  holder_->ReleaseAll();
  EXPECT_EQ(cluster_.CountRequests(StorageProc::kUnlock), 0u);
  EXPECT_EQ(ec_definitions::current_active_segment_leases.Value(), active + 1);
  cluster_.Advance(kRenewalPeriodMs);
  ASSERT_TRUE(WaitUntil([&] { return cluster_.CountRequests(StorageProc::kSetLock) == 6; }));

  reference.reset();
  EXPECT_TRUE(holder_->HasLease());
  cluster_.Advance(5'000);
  EXPECT_EQ(holder_->GetUnusedTimeMs(), 5'000);
  {
    EcLeaseReference last = holder_->GetReference();
    last.set_release_immediately(true);
    EcLeaseReference copy(last);
  }
  EXPECT_FALSE(holder_->HasLease());
  EXPECT_EQ(holder_->LockStatesToString(), kEcNoLease);
  EXPECT_EQ(ec_definitions::current_active_segment_leases.Value(), active);
  EXPECT_TRUE(cluster_.StripesLeasedBy(holder_->lock_owner_id()).empty());
}

TEST_F(EcLeaseRenewalTest, AHolderDestroyedWithItsLeaseSendsNoRelease) {
  AcquireFastLease(holder_.get());
  cluster_.ClearRequests();
  const std::string owner = holder_->lock_owner_id();
  holder_.reset();
  EXPECT_EQ(cluster_.CountAllRequests(), 0u);
  // The locks lapse at the services.
  EXPECT_EQ(cluster_.StripesLeasedBy(owner).size(), 6u);
  cluster_.Advance(61'000);
  EXPECT_TRUE(cluster_.StripesLeasedBy(owner).empty());
}

// A release while lock requests are in flight withdraws them (CANCELLING);
// every stripe ends NONE, with nothing of this holder left at the service,
// whichever comes first: the lock answer, the unlock answer, or the unlock
// itself, served before the lock request it overtook on its own connection.
// A withdrawn request that comes back granted is released again (its grant
// may have come after the unlock); one still unanswered after its unlock
// came back is withdrawn again (it may wait at the service for good).
TEST_F(EcLeaseRenewalTest, AReleaseRacingALockAnswerInEveryOrder) {
  struct Order {
    const char* name;
    // The stripe whose lock request the double holds back, and how; stripe
    // 5's answer is held in any case (a fourth grant would make the lease).
    int32_t stripe;
    StorageFault::Kind lock_fault;
    bool hold_unlock_answer;
  };
  constexpr auto kHold = StorageFault::Kind::kHold;
  constexpr auto kDefer = StorageFault::Kind::kDefer;
  const std::vector<Order> orders = {
      {"lock answer first", 5, kHold, true},
      {"unlock answer first", 5, kHold, false},
      {"unlock served before a lock request that is granted", 5, kDefer, false},
      {"unlock served before a lock request that waits", 3, kDefer, false},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    cluster_.ClearRequests();
    // Stripes 3 and 4 are another client's: the round cannot win.
    for (int32_t stripe : {3, 4}) cluster_.LeaseToOther(stripe, "other/1:1", EcLeaseCluster::GlobalNow() + 600'000);
    StorageFault lock_fault;
    lock_fault.kind = order.lock_fault;
    lock_fault.proc_id = StorageProc::kGetFileSize;
    cluster_.AddFault(order.stripe, lock_fault);
    if (order.stripe != 5) {
      lock_fault.kind = kHold;
      cluster_.AddFault(5, lock_fault);
    }
    if (order.hold_unlock_answer) {
      StorageFault hold;
      hold.kind = kHold;
      hold.proc_id = StorageProc::kUnlock;
      cluster_.AddFault(order.stripe, hold);
    }
    const auto let_answers_go = [&] {
      cluster_.device(order.stripe).ServeDeferredRequests();
      for (int32_t stripe = 0; stripe < 6; ++stripe) cluster_.device(stripe).server()->ReleaseHeldResponses();
    };
    const size_t unlocks_served = cluster_.device(order.stripe).ServedCount(StorageProc::kUnlock);
    EcAcquisitionThread acquisition(holder_.get(), cluster_.Sizes());
    // A failed assertion leaves nothing behind that the acquisition would
    // wait for (it ends only when cancelled: stripes 3 and 4 stay taken).
    bool cancelled = false;
    ScopeExit let_go([&] {
      if (!cancelled) acquisition.Cancel();
      let_answers_go();
    });
    ASSERT_TRUE(WaitUntil([&] { return holder_->LockStatesToString() == "0:L 1:L 2:L 3:W 4:W 5:W "; }));
    // A stripe shows W once its request is handed to the network: the
    // requests must be at the double (waiting, held or deferred there)
    // before the release, or an unlock may overtake one unplanned.
    for (int32_t stripe : {3, 4, 5}) {
      ASSERT_TRUE(WaitUntil([&] { return cluster_.Requests(stripe, StorageProc::kGetFileSize).size() == 1; }))
          << stripe;
    }
    acquisition.Cancel();
    cancelled = true;
    // Served, not only arrived: what is let go below comes after it.
    ASSERT_TRUE(WaitUntil(
        [&] { return cluster_.device(order.stripe).ServedCount(StorageProc::kUnlock) > unlocks_served; }));
    EXPECT_EQ(holder_->LockStatesToString().substr(static_cast<size_t>(order.stripe) * 4, 4),
              std::to_string(order.stripe) + ":c ");
    // Served now, after the unlock: the deferred lock request; or, held so
    // far, the lock answer (and, first-lock-answer case, the unlock answer
    // after it).
    if (order.lock_fault == kDefer) {
      EXPECT_EQ(cluster_.device(order.stripe).ServeDeferredRequests(), 1u);
    }
    let_answers_go();
    EXPECT_EQ(acquisition.Outcome(), "errno 4: Acquire Lease operation interrupted ");
    EXPECT_EQ(holder_->LockStatesToString(), kEcNoLease);
    EXPECT_TRUE(cluster_.StripesLeasedBy(holder_->lock_owner_id()).empty());
    EXPECT_TRUE(cluster_.store().WaitingLockOwners(cluster_.StripeFile(order.stripe)).empty());
    // The withdrawn request came back granted, or was still unanswered
    // after its unlock came back: the stripe was unlocked again (more than
    // once when an answer took longer than the release waits).
    EXPECT_GE(cluster_.Requests(order.stripe, StorageProc::kUnlock).size(), 2u);
  }
}

// The fault users rely on, a stalled client: every lease lock lapsed at the
// services while the client did not renew; the next acquisition negotiates
// a new lease instead of reporting the old one held.
TEST_F(EcLeaseRenewalTest, LocksThatLapsedWhileTheClientStalledAreNegotiatedAgain) {
  // No renewal runs in the test's time.
  testing_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "72000000");
  AcquireFastLease(holder_.get());
  cluster_.Advance(61'000);
  ASSERT_TRUE(cluster_.StripesLeasedBy(holder_->lock_owner_id()).empty());
  cluster_.ClearRequests();
  ScopedLogCapture capture;
  auto sizes = cluster_.Sizes();
  AcquireLeaseResult result = holder_->AcquireLease(true, &sizes);
  EXPECT_TRUE(result.acquired);
  EXPECT_EQ(cluster_.CountRequests(StorageProc::kGetFileSize), 6u);
  for (int32_t stripe = 0; stripe < 6; ++stripe) {
    EXPECT_TRUE(cluster_.Requests(stripe, StorageProc::kGetFileSize)[0].request.set_lock_request().wait_for_lock());
  }
  EXPECT_TRUE(capture.Contains("EC lease of stripe 0 of vol:ec lapsed 1000 ms ago; it is acquired again"));
  EXPECT_EQ(cluster_.StripesLeasedBy(holder_->lock_owner_id()), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
}

// The number of a lease, which what a user decided under it is tied to:
// held until released, or until its locks lapse at the services (before
// any acquisition notices); the next acquisition is a new lease.
TEST_F(EcLeaseRenewalTest, ALeaseIsHeldUntilReleasedOrLapsedAndTheNextOneIsNew) {
  testing_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "72000000");
  EXPECT_EQ(holder_->lease_generation(), 0);
  AcquireFastLease(holder_.get());
  const int64_t first = holder_->lease_generation();
  EXPECT_GT(first, 0);
  EXPECT_TRUE(holder_->HoldsLeaseOf(first));
  EXPECT_FALSE(holder_->HoldsLeaseOf(0));
  holder_->ReleaseAll();
  EXPECT_EQ(holder_->lease_generation(), 0);
  EXPECT_FALSE(holder_->HoldsLeaseOf(first));

  AcquireFastLease(holder_.get());
  const int64_t second = holder_->lease_generation();
  EXPECT_GT(second, first);
  EXPECT_FALSE(holder_->HoldsLeaseOf(first));
  EXPECT_TRUE(holder_->HoldsLeaseOf(second));
  cluster_.Advance(61'000);
  EXPECT_FALSE(holder_->HoldsLeaseOf(second));
}

// A failed round whose release is refused (the lease is in use) waits for
// its lock answers still in flight before it gives up; their grants stay
// LOCKED for the lease in use, and leave with its release.
TEST_F(EcLeaseRenewalTest, LateGrantsAfterARefusedReleaseStayWithTheLease) {
  testing_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "72000000");
  testing_support::ScopedTunable rtt("ec.estimated_ec_state_round_trip_time_ms", "25");
  auto sizes = cluster_.Sizes();
  std::optional<EcLeaseReference> in_use(holder_->TryAcquireFastLease(true, &sizes));
  // The client stalls; another client takes stripes 3 to 5 for 5 s.
  cluster_.Advance(61'000);
  for (int32_t stripe : {3, 4, 5}) cluster_.LeaseToOther(stripe, "other/1:1", EcLeaseCluster::GlobalNow() + 5'000);

  EcAcquisitionThread acquisition(holder_.get(), cluster_.Sizes(), kNever);
  ASSERT_TRUE(WaitUntil([&] { return holder_->LockStatesToString() == "0:L 1:L 2:L 3:W 4:W 5:W "; }));
  // Past the deadline: the round fails, its release is refused.
  cluster_.Advance(100);
  EXPECT_FALSE(acquisition.Finished(std::chrono::milliseconds(200)));
  // The other client's locks lapse: the waiting requests are granted.
  cluster_.Advance(5'000);
  EXPECT_EQ(acquisition.Outcome(), "errno 11: Could not acquire lease");
  EXPECT_EQ(holder_->LockStatesToString(), kEcAllLeased);
  EXPECT_EQ(cluster_.StripesLeasedBy(holder_->lock_owner_id()), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));

  // The use ends with a release: nothing of this holder stays, also after
  // the locks' time-out.
  in_use->set_release_immediately(true);
  in_use.reset();
  EXPECT_EQ(holder_->LockStatesToString(), kEcNoLease);
  EXPECT_TRUE(cluster_.StripesLeasedBy(holder_->lock_owner_id()).empty());
  cluster_.Advance(61'000);
  EXPECT_TRUE(cluster_.StripesLeasedBy(holder_->lock_owner_id()).empty());
}

// A lease holder whose renewal runs wait at a gate first.
class GatedRenewalHolder : public EcLeaseHolder {
 public:
  using EcLeaseHolder::EcLeaseHolder;
  Gate entered;
  Gate proceed;

 protected:
  void PeriodicRenewalStarts() override {
    entered.Open();
    proceed.Wait();
  }
};

// A release that meets a renewal run on its way (the run holds the timer's
// lock, the release the lease mutex, and the release cancels the timer)
// finishes: the run gives way instead of waiting for the mutex.
TEST_F(EcLeaseRenewalTest, AReleaseWhileARenewalRunsFinishes) {
  auto holder = std::make_unique<GatedRenewalHolder>(&cluster_.ec_state(), cluster_.stripes(), 4, "vol:ec", 0,
                                                     "client-1", cluster_.record());
  auto sizes = cluster_.Sizes();
  { EcLeaseReference reference = holder->TryAcquireFastLease(true, &sizes); }
  cluster_.ClearRequests();
  cluster_.Advance(kRenewalPeriodMs);
  holder->entered.Wait();
  auto release = std::async(std::launch::async, [&] { holder->ReleaseAll(); });
  ASSERT_TRUE(WaitUntil([&] { return holder->IsReleaseRunning(); }));
  holder->proceed.Open();
  ASSERT_EQ(release.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.get();
  EXPECT_EQ(holder->LockStatesToString(), kEcNoLease);
  EXPECT_EQ(cluster_.CountRequests(StorageProc::kSetLock), 0u) << "the run that gave way renewed nothing";
  EXPECT_EQ(cluster_.CountRequests(StorageProc::kUnlock), 6u);
  holder.reset();
}

}  // namespace
}  // namespace velmora
