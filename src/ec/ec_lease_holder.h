#pragma once

// EcLeaseHolder: the lease of one erasure-coded segment.  A client may change
// the segment's stripes (write, commit, repair, rebuild, truncate) only
// while it holds the lease: one timed, exclusive lock per stripe in the lock
// namespace EC_LEASE, each held by that stripe's storage service.  The lease
// counts as held while enough stripes are locked (see HasLease), so that up
// to m unavailable stripes do not keep a client from writing.
//
// Acquisition:
//   - TryAcquireFastLease (opening a file, starting maintenance): one round
//     of lock requests that do not wait, each combined with the stripe's
//     file size and EC state in one call; fails at once without the lease.
//   - AcquireLease (writing, truncating, committing): negotiation rounds of
//     requests that wait for their locks.  Two clients that each got some
//     stripes resolve the deadlock by deadlines: the one holding fewer (or
//     lower-numbered) stripes gives up first, releases everything and
//     tries again, so that the other one completes.
// Users hold the lease through EcLeaseReference objects while they use it.
// Renewal (a timer of the holder), loss handling and release are in
// ec_lease_renewal.cc.
//
// Lease texts: "<stripe>:<letter> " per stripe (StripeLeaseStateLetter),
// published to the open-file record's "EC Lease" column after construction,
// after every lock or renewal answer and at the end of every release.
//
// Thread safety: every public method may be called from any thread.  Lock
// order: negotiation_mutex_ (held for a whole acquisition or ReleaseAll) ->
// lease_mutex_ (the states) -> timer_mutex_ (the renewal timer), and
// lease_mutex_ -> the EC state holder's mutex -> the open-file record's.
// Answers of the storage services run on the RPC callback pool and take
// lease_mutex_; the renewal timer's run try-locks it.  References are
// counted atomically without a lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "base/vl_vector.h"
#include "metadata/GlobalTypes.pb.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace osd {
class Lock;
class SetLockResponse;
class StorageService;
}  // namespace osd

namespace velmora {

class EcLeaseHolder;
class EcStateHolder;
class FileStripe;
class OpenFileInfo;
class RegisteredTimer;
class StripeCall;
struct StripeState;

enum class StripeLeaseState : int32_t {
  NONE = 0,         // "_": nothing requested or held
  LOCKED = 1,       // "L": granted to this holder
  WAITING = 2,      // "W": requested, no answer yet
  UNAVAILABLE = 3,  // "U": the service failed or was unreachable (or a renewal came back without our lock)
  CANCELLED = 4,    // "C": refused (another owner holds it), or withdrawn while in flight
  CANCELLING = 5,   // "c": a release was asked while the request was in flight
  LOST_LOCK = 6,    // "X": the service reports the lock lost
  STRIPE_LOST = 7,  // "S": the stripe is gone
  FILE_DELETED = 8  // "D": the file was deleted
};
// The letter of the lease text; fatal ("Unexpected state <n>") above 8.
const char* StripeLeaseStateLetter(StripeLeaseState state);

// A counted use of a segment's lease: while one exists the lease is not
// released.  Copies count too.  An empty reference (default-constructed or
// moved from) holds nothing.  Destroying the last reference with
// release_immediately set releases the lease at once (ReleaseAll).
class EcLeaseReference {
 public:
  EcLeaseReference() = default;
  // Fatal for a null holder.
  explicit EcLeaseReference(EcLeaseHolder* lease_holder);
  EcLeaseReference(const EcLeaseReference& other);
  EcLeaseReference(EcLeaseReference&& other) noexcept;
  // Only into an empty reference (fatal otherwise); self-assignment does
  // nothing.
  EcLeaseReference& operator=(const EcLeaseReference& other);
  EcLeaseReference& operator=(EcLeaseReference&& other) noexcept;
  ~EcLeaseReference();

  void set_release_immediately(bool release_immediately) { release_immediately_ = release_immediately; }
  bool empty() const { return lease_holder_ == nullptr; }

 private:
  EcLeaseHolder* lease_holder_ = nullptr;
  bool release_immediately_ = false;
};

struct AcquireLeaseResult {
  EcLeaseReference reference;
  // This call acquired the lease (it was not held already): the segment's
  // EC state must be restored.
  bool acquired = false;
};

class EcLeaseHolder {
 public:
  using Stripes = std::vector<std::unique_ptr<FileStripe>>;
  // One entry per stripe: the file size the stripe reported, when it
  // answered.
  using FileSizes = vl::vector<std::optional<pbrpc::OSDWriteResponse>>;

  // `ec_state_holder` and `stripes` (the segment's, k data stripes then m
  // code stripes) outlive the holder; `open_file_info` may be null.  The
  // lock owner is "<owner_prefix>/<pid>:<n>", n a random 63-bit number of
  // this holder (the file layer passes the client's UUID as the prefix).
  // Sends nothing.
  EcLeaseHolder(EcStateHolder* ec_state_holder, const Stripes* stripes, int32_t data_stripes, std::string file_name,
                int32_t segment_index, const std::string& owner_prefix, std::shared_ptr<OpenFileInfo> open_file_info);
  // Cancels the renewal timer and waits for the renewals and the release in
  // flight; sends no release (held locks lapse at the services).  Fatal
  // while references exist.
  virtual ~EcLeaseHolder();
  EcLeaseHolder(const EcLeaseHolder&) = delete;
  EcLeaseHolder& operator=(const EcLeaseHolder&) = delete;

  // One round of requests that do not wait, with every stripe's size (into
  // `file_sizes`, which needs one entry per stripe) and EC state (handed to
  // the EC state holder on success).  Throws PosixErrorException EAGAIN
  // "Lease already held for <file>" when held; without the lease, after
  // releasing what it got: PosixErrorException ENOENT for a deleted file,
  // else EcErrorException EPERM TOO_MANY_STRIPES_LOST, EAGAIN LEASE_LOCKED
  // (in use by another client) or EAGAIN TOO_MANY_STRIPES_UNAVAILABLE.
  EcLeaseReference TryAcquireFastLease(bool exclusive, FileSizes* file_sizes) EXCLUDES(negotiation_mutex_, lease_mutex_);
  // Negotiates until the lease is held, or a give-up rule of the caller's
  // retry mode applies (never: after one failed round; interactive: after
  // "ec.interactive_time_to_wait_s"), with PosixErrorException EAGAIN
  // "Could not acquire lease"; EINTR when the caller is cancelled;
  // VelmoraException when too many stripes are lost or lost their locks.
  // A held lease is returned at once with `acquired` false; a lease whose
  // locks lapsed at the services (the client stalled) is not held.
  AcquireLeaseResult AcquireLease(bool exclusive, FileSizes* file_sizes) EXCLUDES(negotiation_mutex_, lease_mutex_);
  // For commits: after a fast lease GetReference, else AcquireLease as the
  // last acquisition asked (exclusive or not).
  EcLeaseReference GetOrAcquireLease() EXCLUDES(negotiation_mutex_, lease_mutex_);
  // A reference of the held lease; throws VelmoraException "No lease <text>"
  // when it is not held.
  EcLeaseReference GetReference() EXCLUDES(lease_mutex_);
  // Held: lease_acquired_ while no stripe lost its lock; with a lost lock,
  // at least k stripes LOCKED and none NONE, CANCELLED or CANCELLING.
  bool HasLease() EXCLUDES(lease_mutex_);
  // Fatal unless a reference exists: work on the stripes needs one.
  void VerifyReference() const;
  // A number of the lease held now, new with every acquisition (ascending,
  // from 1); 0 while the lease is not held.
  int64_t lease_generation() EXCLUDES(lease_mutex_);
  // Whether the lease of `generation` (lease_generation) is still held:
  // not released or acquired again since, at least k stripes locked, and
  // none of their locks lapsed at its service by the clock (which the next
  // acquisition would find; another client may hold those stripes now).
  bool HoldsLeaseOf(int64_t generation) EXCLUDES(lease_mutex_);
  const std::string& lock_owner_id() const { return lock_owner_id_; }
  // Steady coarse ms of the last acquisition.
  int64_t lease_acquired_time_ms() EXCLUDES(lease_mutex_);
  std::string LockStatesToString() EXCLUDES(lease_mutex_);
  // The deadline (ms after the first grant of a round) up to which a holder
  // with `states` waits for the rest: rtt x (2 x B / (2^n - 1) + L), L the
  // LOCKED stripes and B the sum of 2^i over them, rtt the tunable
  // "ec.estimated_ec_state_round_trip_time_ms".
  virtual int64_t ComputeNegotiationDelay(const std::vector<StripeLeaseState>& states) const;

  // Renewal and release (ec_lease_renewal.cc).
  // A storage service answered LOCK_EXPECTED on the stripe: renew it now,
  // unless a release is running.
  void TriggerRenewalForStripe(int32_t stripe) EXCLUDES(lease_mutex_);
  // Releases every held or pending lock, unless a reference exists.
  void ReleaseAll() EXCLUDES(negotiation_mutex_, lease_mutex_);
  // 0 while references exist, else the steady ms since the last one went.
  int64_t GetUnusedTimeMs() const;
  // A release is unlocking the stripes.
  bool IsReleaseRunning() { return unlock_in_flight_.HasReferences(); }

 protected:
  // Runs first in every run of the renewal timer, before the lease mutex is
  // tried: a seam where tests hold a run.
  virtual void PeriodicRenewalStarts() {}

 private:
  friend class EcLeaseReference;
  // One round of lock requests (and the releases that end it): the answers
  // it still waits for and the time of its first grant.  The answers'
  // callbacks share it, so that an answer arriving after its round gave up
  // finds it alive.  Its fields are guarded by lease_mutex_ (which the
  // annotations cannot name here).
  struct LeaseRound {
    int32_t outstanding = 0;
    // Global ms of the round's first grant; 0 before.
    int64_t first_grant_ms = 0;
    // Per stripe, while the round's release has an unlock of it in flight.
    std::vector<bool> unlocking;
    ConditionVariable changed;
  };
  struct LockAnswer;
  struct Negotiation;
  // How a round ended, over all stripes.
  struct LeaseCounts {
    int32_t locked = 0;
    int32_t conflicts = 0;
    int32_t unavailable = 0;
    int32_t deleted = 0;
    // Stripe states whose health the answers judged LOST.
    int32_t lost = 0;
  };
  using LockCallback = std::function<void(StripeLeaseState state, int64_t timeout_ms)>;

  // --- Acquisition (ec_lease_holder.cc) ---
  bool HasLeaseUnmutexed() const REQUIRES(lease_mutex_);
  // No stripe NONE, CANCELLED or CANCELLING, and at least k LOCKED.
  bool EnoughStripesLockedUnmutexed() const REQUIRES(lease_mutex_);
  std::string LockStatesToStringUnmutexed() const REQUIRES(lease_mutex_);
  LeaseCounts CountLeaseStatesUnmutexed(const vl::vector<StripeState>& states) const REQUIRES(lease_mutex_);
  void PublishLeaseInfoUnmutexed() const REQUIRES(lease_mutex_);
  // Keeps "/client/erasure_coding/current_active_segment_leases" at the
  // number of holders whose lease is acquired.
  void SetLeaseAcquiredUnmutexed(bool acquired) REQUIRES(lease_mutex_);
  void WaitForRenewalsUnmutexed(MutexLock* lock) REQUIRES(lease_mutex_);
  // Locks that lapsed at their services while the client stalled are no
  // lease: they become NONE (to be requested again) and the lease is no
  // longer acquired.
  void DropLapsedLocksUnmutexed(MutexLock* lock) REQUIRES(lease_mutex_);
  // One negotiation round; the result on success, nothing when the next
  // round may start (`*throttle` tells whether it must wait first).
  std::optional<AcquireLeaseResult> NegotiationRound(MutexLock* lock, Negotiation* negotiation, bool* throttle)
      REQUIRES(negotiation_mutex_, lease_mutex_);
  void OnLeaseAcquired(std::unique_ptr<vl::vector<StripeState>>* states) REQUIRES(negotiation_mutex_, lease_mutex_);
  // One stripe's combined request (file size, EC state and lease lock);
  // `callback` runs with lease_mutex_ held, after the answer went into
  // `file_size` (may be null) and `state`.
  void GetFileSizeAndEcStateAndLeaseForStripe(int32_t stripe, bool wait_for_lock, bool exclusive,
                                              std::optional<pbrpc::OSDWriteResponse>* file_size, StripeState* state,
                                              LockCallback callback) REQUIRES(lease_mutex_);
  void FinishGetFileSizeAndEcStateAndLeaseForStripe(StripeCall& call, bool answered, int32_t stripe,
                                                    std::optional<pbrpc::OSDWriteResponse>* file_size,
                                                    StripeState* state, const LockCallback& callback)
      EXCLUDES(lease_mutex_);
  // The lease lock of this holder; `exclusive` only on acquisitions.
  osd::Lock MakeLeaseLock(std::optional<bool> exclusive) const;
  // Whether `answer` lists this holder's lease lock.
  bool HoldsLeaseLock(const osd::SetLockResponse& answer) const;

  // --- Renewal and release (ec_lease_renewal.cc) ---
  // Records a grant's timeout and makes sure the renewal timer runs.
  void ScheduleRenewal(int32_t stripe, int64_t timeout_ms) REQUIRES(lease_mutex_);
  // The timer's run: renews the LOCKED and UNAVAILABLE stripes.  `running`
  // is the timer itself.
  void ExecutePeriodicRenewal(RegisteredTimer* running) EXCLUDES(lease_mutex_);
  void RenewPeriodicallyUnmutexed(RegisteredTimer* running) REQUIRES(lease_mutex_);
  void RenewLeaseForStripe(int32_t stripe, bool reacquire) REQUIRES(lease_mutex_);
  void SendSetLockForStripe(int32_t stripe, bool reacquire, LockCallback callback) REQUIRES(lease_mutex_);
  void FinishRenewLease(StripeCall& call, bool answered, int32_t stripe, const LockCallback& callback)
      EXCLUDES(lease_mutex_);
  void OnLeaseRenewed(int32_t stripe, bool reacquire, StripeLeaseState state, int64_t timeout_ms)
      REQUIRES(lease_mutex_);
  // Unlocks every LOCKED or WAITING stripe and waits for those answers and
  // for `round`'s outstanding lock answers; nothing while references exist.
  // True when a stripe was released.
  bool UnlockNoWaitForTimer(MutexLock* lock, LeaseRound* round) REQUIRES(lease_mutex_);
  // Sends the release's unlock of `stripe`, counted in `round` (which
  // lives until the round's answers are all in).
  void UnlockStripeInRound(LeaseRound* round, int32_t stripe) REQUIRES(lease_mutex_);
  void ReleaseLeaseForStripe(int32_t stripe, std::function<void()> callback) REQUIRES(lease_mutex_);
  void ReleaseReference(bool release_immediately);
  osd::StorageService* StripeService(int32_t stripe) const;
  int32_t StripePriority(int32_t stripe) const;
  int32_t num_stripes() const { return static_cast<int32_t>(stripes_->size()); }

  EcStateHolder* const ec_state_holder_;
  const Stripes* const stripes_;
  const int32_t data_stripes_;
  const std::string file_name_;
  const std::string lock_owner_id_;
  const int32_t segment_index_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;

  Mutex negotiation_mutex_ ACQUIRED_BEFORE(lease_mutex_);
  std::atomic<int32_t> lease_references_{0};
  std::atomic<int64_t> last_release_time_ms_{0};

  mutable Mutex lease_mutex_ ACQUIRED_BEFORE(timer_mutex_);
  bool lease_acquired_ GUARDED_BY(lease_mutex_) = false;
  // Counts the acquisitions: the number of the lease held.
  int64_t lease_generation_ GUARDED_BY(lease_mutex_) = 0;
  // States went to the EC state holder at least once; never cleared.
  bool ec_state_updated_ GUARDED_BY(lease_mutex_) = false;
  // Acquired by TryAcquireFastLease; never cleared.
  bool fast_lease_ GUARDED_BY(lease_mutex_) = false;
  bool exclusive_ GUARDED_BY(lease_mutex_) = false;
  std::vector<StripeLeaseState> lock_states_ GUARDED_BY(lease_mutex_);
  std::vector<bool> renewal_in_flight_ GUARDED_BY(lease_mutex_);
  // A release is running: renewals refuse to start.
  ReferenceCount unlock_in_flight_;
  int64_t lease_acquired_time_ms_ GUARDED_BY(lease_mutex_) = 0;
  ReferenceCount renewals_in_flight_;
  ConditionVariable renewals_done_;
  // Steady coarse ns of each stripe's last grant.
  std::vector<int64_t> last_renewal_ns_ GUARDED_BY(lease_mutex_);

  Mutex timer_mutex_;
  std::shared_ptr<RegisteredTimer> renewal_timer_ GUARDED_BY(timer_mutex_);
  // The timeout of each stripe's last grant (global ms); written with both
  // lease_mutex_ and timer_mutex_ held, so either lock reads it.
  std::vector<int64_t> lease_timeouts_ms_;
};

}  // namespace velmora
