// The lease of an erasure-coded segment: its owner, references, texts and
// acquisition (fast and negotiated).

#include "ec/ec_lease_holder.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sstream>
#include <utility>

#include "base/exceptions.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "cache/stripe_call.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/ec_definitions.h"
#include "ec/ec_retry_wait.h"
#include "ec/ec_state_holder.h"
#include "ec/stripe_state.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "metrics/metric_base.h"
#include "pbrpc/RPC.pb.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "util/open_file_table_info.h"

namespace velmora {
namespace {

// A number no other holder draws: the owner of every lease lock of a
// holder must be its own, also between processes that share a pid (in
// different containers) and the owner prefix.
uint64_t LeaseOwnerNumber() {
  uint64_t number = 0;
  char* bytes = reinterpret_cast<char*>(&number);
  size_t filled = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from the bytes already filled.
  while (filled < sizeof number) {
    const ssize_t got = getrandom(bytes + filled, sizeof number - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // Any other failure ends the process: a number that is not random could give two holders the
    // same lock owner.
    CHECK(got > 0) << "getrandom: " << errno;
    filled += static_cast<size_t>(got);
  }
  // Clears the top bit, which keeps the number within the non-negative range of a signed 64-bit
  // integer.
  return number & ~(uint64_t{1} << 63);
}

// The clock that lock timeouts are compared with. It is not the steady clock used for the
// acquisition time, so values of the two must not be mixed.
int64_t LeaseGlobalNowMs() { return TimeSync::GetInstance()->GetGlobalTimeMs(); }

}  // namespace

// What one stripe's combined request came back with, taken apart outside
// the lock.
struct EcLeaseHolder::LockAnswer {
  // Starts as not granted; LOCKED is set after the holder's own lock was found in the answer.
  StripeLeaseState lock_state = StripeLeaseState::UNAVAILABLE;
  // Zero means that no timeout is known, and the lapse checks skip such a stripe.
  int64_t timeout_ms = 0;
  // The stripe's new health; none: unchanged.
  std::optional<StripeHealth> health;
  // When unset, the stripe's earlier state is left as it was.
  std::optional<osd::EcState> ec_state;
  // Set for an answered call whose caller passed a place for the size.
  std::optional<pbrpc::OSDWriteResponse> file_size;
};

// What an AcquireLease carries from one round to the next.
struct EcLeaseHolder::Negotiation {
  // Built once per acquisition, so the timer, the retry mode and the backoff delay span all
  // rounds. The retry mode is read here from the calling context and stays fixed from then on.
  explicit Negotiation(int32_t stripes)
      : timer(&ec_definitions::lease_negotiation_time),
        states(std::make_unique<vl::vector<StripeState>>(static_cast<size_t>(stripes))),
        retry_mode(GetCurrentRpcRetryMode()),
        delay_s(InitialRetryDelayS()) {}

  bool exclusive = false;
  // Belongs to the caller and needs one entry per stripe. Requests in flight write into it, so it
  // has to outlive them.
  FileSizes* file_sizes = nullptr;
  LatencyHistogramMetric::ScopeTimer timer;
  // Requests hold pointers to the elements, so the vector must not be resized or handed on while a
  // round's answers are outstanding.
  std::unique_ptr<vl::vector<StripeState>> states;
  const RpcRetryMode retry_mode;
  // The next throttled wait in seconds, replaced after each wait by what WaitForNextAttempt
  // returns.
  float delay_s;
  // Is still 0 while the first round runs, as it is increased after a round has failed.
  int32_t failed_rounds = 0;
  // A throttled wait happened.
  bool waited = false;
};

// Gives the one-letter code for the lock-state texts in logs, exceptions and the open-file table.
// A value outside the enum ends the process at the CHECK; the return after it merely completes the
// function.
const char* StripeLeaseStateLetter(StripeLeaseState state) {
  switch (state) {
    case StripeLeaseState::NONE:
      return "_";
    case StripeLeaseState::LOCKED:
      return "L";
    case StripeLeaseState::WAITING:
      return "W";
    case StripeLeaseState::UNAVAILABLE:
      return "U";
    case StripeLeaseState::CANCELLED:
      return "C";
    case StripeLeaseState::CANCELLING:
      return "c";
    case StripeLeaseState::LOST_LOCK:
      return "X";
    case StripeLeaseState::STRIPE_LOST:
      return "S";
    case StripeLeaseState::FILE_DELETED:
      return "D";
  }
  CHECK(false) << "Unexpected state " << static_cast<int32_t>(state);
  return "";
}

// --- References -------------------------------------------------------------

EcLeaseReference::EcLeaseReference(EcLeaseHolder* lease_holder) : lease_holder_(lease_holder) {
  // This class's methods create references while holding lease_mutex_, right after finding or
  // obtaining the lease, so the lease state cannot change between that check and the count.
  CHECK(lease_holder_ != nullptr) << "lease_holder_ != nullptr";
  lease_holder_->lease_references_.fetch_add(1);
}

// Adds a count of its own. An empty source gives an empty copy.
EcLeaseReference::EcLeaseReference(const EcLeaseReference& other)
    : lease_holder_(other.lease_holder_), release_immediately_(other.release_immediately_) {
  if (lease_holder_ != nullptr) lease_holder_->lease_references_.fetch_add(1);
}

// Takes over the source's count without changing the total. The source becomes empty, so its
// destructor releases nothing.
EcLeaseReference::EcLeaseReference(EcLeaseReference&& other) noexcept
    : lease_holder_(std::exchange(other.lease_holder_, nullptr)), release_immediately_(other.release_immediately_) {}

// Assignment is allowed into an empty reference alone: overwriting a held one would lose its count
// and leave the holder referenced for good. Self-assignment returns before that check, which it
// would otherwise fail.
EcLeaseReference& EcLeaseReference::operator=(const EcLeaseReference& other) {
  if (this == &other) return *this;
  CHECK(lease_holder_ == nullptr) << "this->lease_holder_ == nullptr";
  lease_holder_ = other.lease_holder_;
  release_immediately_ = other.release_immediately_;
  if (lease_holder_ != nullptr) lease_holder_->lease_references_.fetch_add(1);
  return *this;
}

// Has the same rule for the target as copying, but the count moves over and the total stays the
// same.
EcLeaseReference& EcLeaseReference::operator=(EcLeaseReference&& other) noexcept {
  if (this == &other) return *this;
  CHECK(lease_holder_ == nullptr) << "this->lease_holder_ == nullptr";
  lease_holder_ = std::exchange(other.lease_holder_, nullptr);
  release_immediately_ = other.release_immediately_;
  return *this;
}

// Gives back the one count this object holds and passes on whether the release should be
// immediate. Empty and moved-from references do nothing.
EcLeaseReference::~EcLeaseReference() {
  if (lease_holder_ != nullptr) lease_holder_->ReleaseReference(release_immediately_);
}

// --- The holder -------------------------------------------------------------

EcLeaseHolder::EcLeaseHolder(EcStateHolder* ec_state_holder, const Stripes* stripes, int32_t data_stripes,
                             std::string file_name, int32_t segment_index, const std::string& owner_prefix,
                             std::shared_ptr<OpenFileInfo> open_file_info)
    : ec_state_holder_(ec_state_holder),
      stripes_(stripes),
      data_stripes_(data_stripes),
      file_name_(std::move(file_name)),
      lock_owner_id_(owner_prefix + "/" + std::to_string(GetCachedPid()) + ":" + std::to_string(LeaseOwnerNumber())),
      segment_index_(segment_index),
      open_file_info_(std::move(open_file_info)) {
  CHECK(ec_state_holder_ != nullptr && stripes_ != nullptr) << file_name_;
  // At least one data stripe is needed, and no more than there are stripes. The difference between
  // the two is how many stripes may be lost, for example 2 with 3 data stripes out of 5.
  CHECK(data_stripes_ >= 1 && data_stripes_ <= num_stripes()) << file_name_ << " k=" << data_stripes_;
  MutexLock lock(&lease_mutex_);
  const auto n = static_cast<size_t>(num_stripes());
  lock_states_.assign(n, StripeLeaseState::NONE);
  renewal_in_flight_.assign(n, false);
  last_renewal_ns_.assign(n, 0);
  {
    // lease_timeouts_ms_ is set with both mutexes held, lease_mutex_ first. HoldsLeaseOf and
    // DropLapsedLocksUnmutexed read it under lease_mutex_ alone, so a writer holding just
    // timer_mutex_ would race with them.
    MutexLock timer_lock(&timer_mutex_);
    lease_timeouts_ms_.assign(n, 0);
  }
  PublishLeaseInfoUnmutexed();
}

// Ends the process if the stripe has no file behind it, so callers get a service without checking
// for null.
osd::StorageService* EcLeaseHolder::StripeService(int32_t stripe) const {
  const FileStripe* file_stripe = stripes_->at(static_cast<size_t>(stripe)).get();
  CHECK(file_stripe != nullptr && file_stripe->base_file() != nullptr) << file_name_ << " stripe " << stripe;
  return file_stripe->base_file()->storage_service();
}

// Does not check the stripe pointer itself; the request code calls StripeService for the same
// stripe first.
int32_t EcLeaseHolder::StripePriority(int32_t stripe) const {
  return stripes_->at(static_cast<size_t>(stripe))->io_priority();
}

// Describes the holder's single lease lock on a stripe. Owner, namespace, offset and length must
// stay equal to what HoldsLeaseLock compares, or the holder would not recognise its own grants.
// Without a value for exclusive, that field stays unset.
osd::Lock EcLeaseHolder::MakeLeaseLock(std::optional<bool> exclusive) const {
  osd::Lock lock;
  lock.set_owner_id(lock_owner_id_);
  lock.set_length(-1);
  lock.set_offset(0);
  lock.set_lock_namespace(osd::Lock::EC_LEASE);
  if (exclusive.has_value()) lock.set_exclusive(*exclusive);
  return lock;
}

// Looks for this holder's lock among those the service reports. An empty list, or one with other
// owners' locks, gives false, which the caller records as a conflict. The exclusive flag is not
// compared.
bool EcLeaseHolder::HoldsLeaseLock(const osd::SetLockResponse& answer) const {
  return std::any_of(answer.locks().begin(), answer.locks().end(), [this](const osd::Lock& lock) {
    return lock.lock_namespace() == osd::Lock::EC_LEASE && lock.owner_id() == lock_owner_id_ &&
           lock.length() == -1 && lock.offset() == 0;
  });
}

// A stripe not asked for, refused or being cancelled rules the lease out however many others are
// locked. Waiting, unavailable or lost stripes just do not count. With 3 data stripes out of 5, L
// L L U W is enough, while L L L L C is not.
bool EcLeaseHolder::EnoughStripesLockedUnmutexed() const {
  int32_t locked = 0;
  for (const StripeLeaseState state : lock_states_) {
    if (state == StripeLeaseState::NONE || state == StripeLeaseState::CANCELLED ||
        state == StripeLeaseState::CANCELLING) {
      return false;
    }
    locked += state == StripeLeaseState::LOCKED ? 1 : 0;
  }
  return locked >= data_stripes_;
}

// Normally the stored flag answers. Once a stripe has lost its lock the flag may be out of date,
// so the remaining locks are counted again: of 5 stripes with 3 data stripes, one X beside four L
// still holds the lease.
bool EcLeaseHolder::HasLeaseUnmutexed() const {
  const bool lost_lock = std::find(lock_states_.begin(), lock_states_.end(), StripeLeaseState::LOST_LOCK) !=
                         lock_states_.end();
  return lost_lock ? EnoughStripesLockedUnmutexed() : lease_acquired_;
}

bool EcLeaseHolder::HasLease() {
  MutexLock lock(&lease_mutex_);
  return HasLeaseUnmutexed();
}

// Ends the process when no reference is counted; there is no result to test.
void EcLeaseHolder::VerifyReference() const { CHECK(lease_references_.load() > 0) << "lease_references_ > 0"; }

// A steady-clock value, useful for differences within this process and not comparable with lease
// timeouts. It is set at each acquisition and not cleared when the lease is dropped.
int64_t EcLeaseHolder::lease_acquired_time_ms() {
  MutexLock lock(&lease_mutex_);
  return lease_acquired_time_ms_;
}

// Gives, for example, "0:L 1:W 2:U " with a space after the last entry. The reserve of 5
// characters per stripe suits two-digit stripe numbers.
std::string EcLeaseHolder::LockStatesToStringUnmutexed() const {
  std::string text;
  text.reserve(lock_states_.size() * 5);
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    text += std::to_string(i);
    text += ':';
    text += StripeLeaseStateLetter(lock_states_[i]);
    text += ' ';
  }
  return text;
}

std::string EcLeaseHolder::LockStatesToString() {
  MutexLock lock(&lease_mutex_);
  return LockStatesToStringUnmutexed();
}

// Takes the lock results from lock_states_ and the lost stripes from the given states, which need
// an entry for every stripe. A deleted file's stripe has health LOST too and so counts in both
// deleted and lost; callers therefore test deleted first.
EcLeaseHolder::LeaseCounts EcLeaseHolder::CountLeaseStatesUnmutexed(const vl::vector<StripeState>& states) const {
  LeaseCounts counts;
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    counts.locked += lock_states_[i] == StripeLeaseState::LOCKED ? 1 : 0;
    counts.conflicts += lock_states_[i] == StripeLeaseState::CANCELLED ? 1 : 0;
    counts.unavailable += lock_states_[i] == StripeLeaseState::UNAVAILABLE ? 1 : 0;
    counts.deleted += lock_states_[i] == StripeLeaseState::FILE_DELETED ? 1 : 0;
    counts.lost += states[i].health == StripeHealth::LOST ? 1 : 0;
  }
  return counts;
}

// Does nothing for a holder without open-file information. The text is a snapshot, so code that
// changes lock_states_ calls this again afterwards.
void EcLeaseHolder::PublishLeaseInfoUnmutexed() const {
  if (open_file_info_ != nullptr) open_file_info_->SetEcLeaseInfo(segment_index_, LockStatesToStringUnmutexed());
}

// The early return keeps the gauge balanced: each holder adds at most one to it, however often the
// same value is set. The generation grows when a lease is gained and not when it is dropped, so a
// lease that was lost and regained has a new number.
void EcLeaseHolder::SetLeaseAcquiredUnmutexed(bool acquired) {
  if (acquired == lease_acquired_) return;
  lease_acquired_ = acquired;
  if (acquired) ++lease_generation_;
  ec_definitions::current_active_segment_leases.IncrementBy(acquired ? 1 : -1);
}

// Waiting gives up lease_mutex_, so lock states and timeouts read before this call have to be read
// again after it.
void EcLeaseHolder::WaitForRenewalsUnmutexed(MutexLock* lock) {
  while (renewals_in_flight_.HasReferences()) renewals_done_.Wait(lock);
}

// Zero stands for no lease, and HoldsLeaseOf rejects it.
int64_t EcLeaseHolder::lease_generation() {
  MutexLock lock(&lease_mutex_);
  return HasLeaseUnmutexed() ? lease_generation_ : 0;
}

// Tells whether the lease seen earlier is still the one held. If generation 4 was lost and
// acquired again as 5, the answer for 4 is false, even though a lease is held. The timeouts are
// compared with the current time as well, since a lock may have lapsed before its state was
// changed.
bool EcLeaseHolder::HoldsLeaseOf(int64_t generation) {
  MutexLock lock(&lease_mutex_);
  if (generation <= 0 || generation != lease_generation_ || !HasLeaseUnmutexed()) return false;
  const int64_t now_ms = LeaseGlobalNowMs();
  int32_t locked = 0;
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    if (lock_states_[i] != StripeLeaseState::LOCKED) continue;
    const int64_t timeout_ms = lease_timeouts_ms_[i];
    // One lapsed lock is enough to answer no, even if enough others remain. A timeout equal to the
    // current time counts as lapsed.
    if (timeout_ms > 0 && timeout_ms <= now_ms) return false;
    ++locked;
  }
  return locked >= data_stripes_;
}

// Throws when the lease is not held and does not try to acquire it. The check and the count happen
// under one hold of the mutex.
EcLeaseReference EcLeaseHolder::GetReference() {
  MutexLock lock(&lease_mutex_);
  if (!HasLeaseUnmutexed()) throw VelmoraException("No lease " + LockStatesToStringUnmutexed());
  return EcLeaseReference(this);
}

// Computes how long this holder keeps waiting after its first grant. Stripe i weighs 2^i; the held
// share of the total weight scales two round trips, and each locked stripe adds one more. With 3
// stripes and 250 ms, stripe 0 alone gives 1/7 * 500 + 250 = 321 ms, and stripes 1 and 2 give 6/7
// * 500 + 500 = 928 ms. Clients that hold different stripes thus tend to give up at different
// times.
int64_t EcLeaseHolder::ComputeNegotiationDelay(const std::vector<StripeLeaseState>& states) const {
  const double rtt = ec_definitions::estimated_ec_state_round_trip_time_ms.Get();
  double locked_bits = 0;
  int32_t locked = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i] != StripeLeaseState::LOCKED) continue;
    // In double: a segment may have more stripes than an integer has bits.
    locked_bits += std::ldexp(1.0, static_cast<int>(i));
    ++locked;
  }
  // The sum of all weights, 7 for 3 stripes. It is 0 for an empty list, which returns before the
  // division.
  const double all_bits = std::ldexp(1.0, static_cast<int>(states.size())) - 1.0;
  if (all_bits <= 0) return 0;
  return static_cast<int64_t>(locked_bits / all_bits * 2.0 * rtt + locked * rtt);
}

// Runs with lease_mutex_ held and at least the required locks granted. The states must have an
// entry for each stripe.
void EcLeaseHolder::OnLeaseAcquired(std::unique_ptr<vl::vector<StripeState>>* states) {
  SetLeaseAcquiredUnmutexed(true);
  lease_acquired_time_ms_ = GetClock()->GetSteadyCoarseTimeMs();
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    StripeState& state = (**states)[i];
    // Without a lock on the stripe, another client may have changed it since it answered, so its
    // reported health no longer holds. LOST is kept, as that finding does not depend on the lock.
    if (lock_states_[i] != StripeLeaseState::LOCKED && state.health != StripeHealth::LOST) {
      state.health = StripeHealth::UNKNOWN;
    }
  }
  // Update gets the address of the owning pointer and may take the vector, so the health changes
  // come first and callers do not use the states afterwards.
  ec_state_holder_->Update(states);
  ec_state_updated_ = true;
}

// Both ways of acquiring call this before they ask whether the lease is held, so that a lease
// which ran out unnoticed is not handed out again. Lapsed stripes go back to NONE, the state in
// which a negotiation round requests them; locks that are still valid stay.
void EcLeaseHolder::DropLapsedLocksUnmutexed(MutexLock* lock) {
  const auto lapsed = [this](int64_t now_ms) REQUIRES(lease_mutex_) {
    std::vector<size_t> stripes;
    for (size_t i = 0; i < lock_states_.size(); ++i) {
      const int64_t timeout_ms = lease_timeouts_ms_[i];
      if (lock_states_[i] == StripeLeaseState::LOCKED && timeout_ms > 0 && timeout_ms <= now_ms) {
        stripes.push_back(i);
      }
    }
    return stripes;
  };
  // The usual case, with nothing lapsed, ends here without waiting for renewals.
  if (lapsed(LeaseGlobalNowMs()).empty()) return;
  // Renewals in flight settle first: their answers decide these stripes.
  WaitForRenewalsUnmutexed(lock);
  // The wait gave up the mutex and took time: a renewal may have extended a lock, and another lock
  // may have lapsed, so both the time and the list are taken anew.
  const int64_t now_ms = LeaseGlobalNowMs();
  const std::vector<size_t> stripes = lapsed(now_ms);
  if (stripes.empty()) return;
  for (const size_t stripe : stripes) {
    LOG(WARNING) << "EC lease of stripe " << stripe << " of " << file_name_ << " lapsed "
                 << now_ms - lease_timeouts_ms_[stripe] << " ms ago; it is acquired again";
    lock_states_[stripe] = StripeLeaseState::NONE;
  }
  // Another client may hold those stripes now: this is no lease any more.
  SetLeaseAcquiredUnmutexed(false);
  PublishLeaseInfoUnmutexed();
}

// --- One stripe's combined request -------------------------------------------

void EcLeaseHolder::GetFileSizeAndEcStateAndLeaseForStripe(int32_t stripe, bool wait_for_lock, bool exclusive,
                                                           std::optional<pbrpc::OSDWriteResponse>* file_size,
                                                           StripeState* state, LockCallback callback) {
  // Asks for size, state and lock in one request, so the answer describes the stripe as of the
  // lock attempt. The pointers file_size and state are written when the answer arrives and must
  // stay valid until the callback has run.
  osd::StorageService* service = StripeService(stripe);
  auto call = std::make_unique<StripeCall>(StripePriority(stripe));
  // The call is not retried on its own; a failure goes back to the round, which decides about
  // another attempt.
  call->control()->set_retry_mode(kNever);
  osd::StorageServiceRequest* request = call->request();
  // Calling the mutable accessor is what marks this otherwise empty part of the request as
  // present.
  request->mutable_get_file_size_request();
  osd::SetLockRequest* lock_request = request->mutable_set_lock_request();
  lock_request->set_wait_for_lock(wait_for_lock);
  *lock_request->add_lock() = MakeLeaseLock(exclusive);
  // The callers hold lease_mutex_ while they send, and the answer handler needs it to record a
  // result. Answers are therefore recorded once the caller starts to wait, not halfway through its
  // loop over the stripes.
  StripeCall::Start(
      std::move(call), "EcLeaseHolder::FinishGetFileSizeAndEcStateAndLeaseForStripe",
      [this, stripe, file_size, state, callback = std::move(callback)](StripeCall& done, bool answered) {
        FinishGetFileSizeAndEcStateAndLeaseForStripe(done, answered, stripe, file_size, state, callback);
      },
      [service](RpcControl* control, osd::StorageServiceRequest* sent, osd::StorageServiceResponse* response) {
        service->getFileSize(control, sent, response);
      });
}

void EcLeaseHolder::FinishGetFileSizeAndEcStateAndLeaseForStripe(StripeCall& call, bool answered, int32_t stripe,
                                                                 std::optional<pbrpc::OSDWriteResponse>* file_size,
                                                                 StripeState* state,
                                                                 const LockCallback& callback) {
  // Turns the reply or the error into a LockAnswer without holding lease_mutex_, then stores it
  // and runs the callback under the mutex.
  CHECK(callback) << "callback";
  LockAnswer answer;
  if (answered) {
    const osd::StorageServiceResponse& response = *call.response();
    // A reply without a size update is treated as an empty message, from which the code below
    // takes size and truncate epoch.
    const pbrpc::OSDWriteResponse size =
        response.has_file_size_update() ? response.file_size_update() : pbrpc::OSDWriteResponse();
    if (file_size != nullptr) answer.file_size = size;
    if (response.has_get_file_size_response() && response.get_file_size_response().has_ec_state()) {
      answer.ec_state = response.get_file_size_response().ec_state();
      answer.health = StripeHealth::HEALTHY;
    } else {
      // A service that keeps no state for the file: what it holds is all
      // there is, uncommitted unless the file is empty.
      osd::EcState made_up;
      made_up.set_commit_id(0);
      // A size of 4096, or size 0 with truncate epoch 2, counts as dirty and healthy; size 0 with
      // epoch 0 counts as unused.
      const bool dirty = size.size_in_bytes() != 0 || size.truncate_epoch() != 0;
      made_up.set_dirty(dirty);
      answer.ec_state = made_up;
      answer.health = dirty ? StripeHealth::HEALTHY : StripeHealth::UNUSED;
    }
    if (response.has_set_lock_response()) {
      // A reply to the lock request is not a grant in itself: the holder's own lock has to be
      // listed, otherwise the stripe counts as a conflict.
      if (HoldsLeaseLock(response.set_lock_response())) {
        answer.lock_state = StripeLeaseState::LOCKED;
        answer.timeout_ms = response.set_lock_response().lock_timeout_timestamp_ms();
      } else {
        answer.lock_state = StripeLeaseState::CANCELLED;
      }
    } else {
      LOG(ERROR) << " Client cannot create ec lease for file " << file_name_
                 << " due to a protocol error. Most likely, the data services require an update to at least the "
                    "client's version.";
      answer.lock_state = StripeLeaseState::UNAVAILABLE;
    }
  } else {
    pbrpc::RPCHeader_ErrorResponse error;
    if (call.control()->has_error()) error = call.control()->error();
    // A conflict says nothing about the stripe's condition, so the health is left unset and the
    // earlier one stays.
    if (error.posix_errno() == pbrpc::POSIX_ERROR_EAGAIN) {
      answer.lock_state = StripeLeaseState::CANCELLED;
    } else if (error.posix_errno() == pbrpc::POSIX_ERROR_ENOENT) {
      LOG(INFO) << "File " << file_name_ << " has been deleted. Aborting lease acquisition.";
      answer.health = StripeHealth::LOST;
      // Together with health LOST this makes the stripe count as deleted and as lost.
      answer.lock_state = StripeLeaseState::FILE_DELETED;
    } else if (error.error_type() == pbrpc::MAJORITY_INACCESSIBLE || error.error_type() == pbrpc::ENTITY_NOT_FOUND) {
      answer.health = StripeHealth::LOST;
      answer.lock_state = StripeLeaseState::STRIPE_LOST;
    } else {
      // Other errors may pass, so the stripe is not counted as lost and a later attempt can still
      // succeed.
      answer.health = StripeHealth::UNKNOWN;
      answer.lock_state = StripeLeaseState::UNAVAILABLE;
    }
  }

  // Size, state and health are stored in the same critical section that runs the callback, so a
  // waiter woken by it finds them complete. The size has a value just when the caller passed a
  // place for it.
  MutexLock lock(&lease_mutex_);
  if (answer.file_size.has_value()) *file_size = std::move(answer.file_size);
  if (answer.ec_state.has_value()) state->ec_state = std::move(*answer.ec_state);
  if (answer.health.has_value()) state->health = *answer.health;
  callback(answer.lock_state, answer.timeout_ms);
}

// --- Fast lease -------------------------------------------------------------------

EcLeaseReference EcLeaseHolder::TryAcquireFastLease(bool exclusive, FileSizes* file_sizes) {
  // Makes a single attempt in which the services do not wait for a busy lock, and reports failure
  // by exception. negotiation_mutex_ admits one acquisition at a time and is taken before
  // lease_mutex_, an order that all code taking both has to follow.
  MutexLock negotiation(&negotiation_mutex_);
  MutexLock lock(&lease_mutex_);
  DropLapsedLocksUnmutexed(&lock);
  // Unlike AcquireLease, a lease that is already held is an error here.
  if (HasLeaseUnmutexed()) throw PosixErrorException("Lease already held for " + file_name_, EAGAIN);
  LatencyHistogramMetric::ScopeTimer timer(&ec_definitions::lease_negotiation_time);
  auto states = std::make_unique<vl::vector<StripeState>>(static_cast<size_t>(num_stripes()));
  // Shared with the callbacks, so the round exists until the last of them is gone.
  auto round = std::make_shared<LeaseRound>();
  for (int32_t stripe = 0; stripe < num_stripes(); ++stripe) {
    std::optional<pbrpc::OSDWriteResponse>* file_size = &file_sizes->at(static_cast<size_t>(stripe));
    lock_states_[static_cast<size_t>(stripe)] = StripeLeaseState::WAITING;
    ++round->outstanding;
    GetFileSizeAndEcStateAndLeaseForStripe(
        stripe, false, exclusive, file_size, &(*states)[static_cast<size_t>(stripe)],
        [this, round, stripe](StripeLeaseState state, int64_t timeout_ms) REQUIRES(lease_mutex_) {
          lock_states_[static_cast<size_t>(stripe)] = state;
          // Renewal starts with each single grant, before it is known whether enough stripes
          // follow. The failure path therefore has to settle renewals before it unlocks.
          if (state == StripeLeaseState::LOCKED) ScheduleRenewal(stripe, timeout_ms);
          PublishLeaseInfoUnmutexed();
          if (--round->outstanding == 0) round->changed.NotifyAll();
        });
  }
  while (round->outstanding > 0) round->changed.Wait(&lock);

  // All answers are in at this point, so the decision is final for this attempt.
  if (EnoughStripesLockedUnmutexed()) {
    ec_definitions::fast_leases_acquired.Increment();
    OnLeaseAcquired(&states);
    // Remembered for GetOrAcquireLease, which does not negotiate for a holder marked this way.
    fast_lease_ = true;
    exclusive_ = exclusive;
    return EcLeaseReference(this);
  }

  // Keeps the failed attempt out of the time histogram.
  timer.Cancel();
  ec_definitions::fast_leases_failed.Increment();
  // Counted before the locks are given back, since the causes are read from the lock states.
  const LeaseCounts counts = CountLeaseStatesUnmutexed(*states);
  WaitForRenewalsUnmutexed(&lock);
  UnlockNoWaitForTimer(&lock, round.get());
  if (counts.deleted > 0) throw PosixErrorException("File " + file_name_ + " has been deleted", ENOENT);
  // With 3 data stripes out of 5, two lost stripes still leave enough, and three do not. Retrying
  // cannot help then, hence EPERM where the cases below use EAGAIN.
  if (counts.lost > num_stripes() - data_stripes_) {
    throw EcErrorException("Cannot acquire lease for file " + file_name_ + " as there are too many stripes lost.",
                           EPERM, EcErrorException::TOO_MANY_STRIPES_LOST);
  }
  if (counts.conflicts > 0) {
    throw EcErrorException("Cannot acquire lease for file " + file_name_ + " as it is currently in use.", EAGAIN,
                           EcErrorException::LEASE_LOCKED);
  }
  throw EcErrorException("Cannot acquire lease for file " + file_name_ + ". Retry later", EAGAIN,
                         EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
}

// --- Negotiated lease ---------------------------------------------------------------

AcquireLeaseResult EcLeaseHolder::AcquireLease(bool exclusive, FileSizes* file_sizes) {
  // Repeats negotiation rounds until one returns the lease or throws. negotiation_mutex_ is held
  // throughout, while lease_mutex_ is taken anew for every round.
  MutexLock negotiation_lock(&negotiation_mutex_);
  // Filled in after the first check, so a lease already held returns without starting the timer or
  // touching the waiting gauge.
  std::optional<Negotiation> negotiation;
  {
    MutexLock lock(&lease_mutex_);
    DropLapsedLocksUnmutexed(&lock);
    // The false tells the caller that nothing was newly acquired; file_sizes is left untouched.
    if (HasLeaseUnmutexed()) return AcquireLeaseResult{EcLeaseReference(this), false};
  }
  ec_definitions::current_waiting_segment_lease.IncrementBy(1);
  // Lowers the gauge on every way out, including the exceptions thrown by a round.
  ScopeExit not_waiting([] { ec_definitions::current_waiting_segment_lease.DecrementBy(1); });
  negotiation.emplace(num_stripes());
  negotiation->exclusive = exclusive;
  negotiation->file_sizes = file_sizes;
  {
    MutexLock lock(&lease_mutex_);
    // A round requests stripes in state NONE, so those with a lost lock are not asked for. If 3 of
    // 5 stripes are in that state and 3 are needed, the remaining 2 cannot make up a lease.
    const auto lost_locks = std::count(lock_states_.begin(), lock_states_.end(), StripeLeaseState::LOST_LOCK);
    if (lost_locks > num_stripes() - data_stripes_) {
      throw VelmoraException("Cannot acquire lease for " + file_name_ +
                             " as there are too many stripes with lost locks. Failing file with IO error. Please "
                             "reopen the file.");
    }
  }
  while (true) {
    bool throttle = false;
    {
      // The inner scope ends before the throttled wait below, which would otherwise hold
      // lease_mutex_ while it sleeps.
      MutexLock lock(&lease_mutex_);
      std::optional<AcquireLeaseResult> result = NegotiationRound(&lock, &*negotiation, &throttle);
      if (result.has_value()) return std::move(*result);
    }
    if (throttle) {
      // Only negotiation_mutex_ is held while this sleeps (up to a minute):
      // renewals, references and the open-file table do not wait behind it.
      negotiation->delay_s = WaitForNextAttempt(file_name_, negotiation->delay_s);
      negotiation->waited = true;
    }
    ++negotiation->failed_rounds;
  }
}

// Runs one round with lease_mutex_ held: it requests the stripes, waits for enough grants and,
// failing that, gives the locks back. It returns a result when the lease is held, nothing when the
// caller should try again, and throws when the acquisition is over. The throttle flag asks for a
// wait before the next round.
std::optional<AcquireLeaseResult> EcLeaseHolder::NegotiationRound(MutexLock* lock, Negotiation* negotiation,
                                                                  bool* throttle) {
  auto round = std::make_shared<LeaseRound>();
  for (int32_t stripe = 0; stripe < num_stripes(); ++stripe) {
    const auto index = static_cast<size_t>(stripe);
    // Stripes in another state are passed over, for example one still locked after
    // DropLapsedLocksUnmutexed reset its neighbours.
    if (lock_states_[index] != StripeLeaseState::NONE) continue;
    std::optional<pbrpc::OSDWriteResponse>* file_size = &negotiation->file_sizes->at(index);
    lock_states_[index] = StripeLeaseState::WAITING;
    ++round->outstanding;
    // Here the services are asked to wait for a busy lock, so an answer can take as long as
    // another client keeps it.
    GetFileSizeAndEcStateAndLeaseForStripe(
        stripe, true, negotiation->exclusive, file_size, &(*negotiation->states)[index],
        [this, round, stripe](StripeLeaseState result, int64_t timeout_ms) REQUIRES(lease_mutex_) {
          const auto at = static_cast<size_t>(stripe);
          // NONE, WAITING and CANCELLING describe a request's progress at this holder and are not
          // valid as an answer.
          CHECK(result == StripeLeaseState::LOCKED || result == StripeLeaseState::UNAVAILABLE ||
                result == StripeLeaseState::CANCELLED || result == StripeLeaseState::LOST_LOCK ||
                result == StripeLeaseState::STRIPE_LOST || result == StripeLeaseState::FILE_DELETED)
              << "lock_state_result " << static_cast<int32_t>(result);
          // A release may have marked the stripe while its request was in flight. The answer then
          // ends as CANCELLED whatever it said, so a late grant is not counted towards the lease.
          const bool cancelling = lock_states_[at] == StripeLeaseState::CANCELLING;
          lock_states_[at] = cancelling ? StripeLeaseState::CANCELLED : result;
          bool wake_now = false;
          if (result == StripeLeaseState::LOCKED && !cancelling) {
            // The grant counts as the first renewal, so its time is set before the next one is
            // scheduled.
            last_renewal_ns_[at] = GetClock()->SteadyCoarseNowNs();
            ScheduleRenewal(stripe, timeout_ms);
            // The first grant starts the deadline, and zero means that there was none yet. The
            // waiter is woken to replace its plain wait by the computed one.
            if (round->first_grant_ms == 0) {
              round->first_grant_ms = LeaseGlobalNowMs();
              wake_now = true;
            }
          }
          if (result == StripeLeaseState::LOCKED && cancelling) {
            // The release's unlock travels on a connection of its own and
            // may have been served before this grant: the lock would stay
            // at the service until it lapses, keeping other clients out.
            // Released again; the release waits for that answer too.
            UnlockStripeInRound(round.get(), stripe);
          }
          PublishLeaseInfoUnmutexed();
          // Grants between the first and the last do not wake the waiter; it sees them when its
          // current wait ends, after max_cancel_timeout_ms at the latest.
          if (--round->outstanding == 0 || wake_now) round->changed.NotifyAll();
        });
  }

  // The round's answers come in; once one stripe is granted, the deadline of
  // this holder's locks applies, after which it gives up in favour of a
  // client that holds more.
  const int64_t cancel_check_ms = ec_definitions::max_cancel_timeout_ms.Get();
  int64_t wait_ms = cancel_check_ms;
  if (round->outstanding > 0 && wait_ms > 0) {
    // Ends when the caller is cancelled, enough stripes are locked, no answer is outstanding or
    // the deadline has passed. Each single wait is capped so that a cancellation is noticed.
    while (!OperationContext::IsCurrentCanceled() && !EnoughStripesLockedUnmutexed()) {
      round->changed.WaitForMilliseconds(lock, std::min(wait_ms, cancel_check_ms));
      // Computed again after each wake, since further grants move the deadline back.
      const int64_t delay_ms = ComputeNegotiationDelay(lock_states_);
      // With a delay of 321 ms, a first grant at 10000 and the time now 10200, 121 ms remain.
      // Without a grant no deadline applies and the interval starts over.
      wait_ms = round->first_grant_ms != 0 ? delay_ms + round->first_grant_ms - LeaseGlobalNowMs()
                                           : ec_definitions::max_cancel_timeout_ms.Get();
      if (round->outstanding <= 0 || wait_ms <= 0) break;
    }
  }

  if (EnoughStripesLockedUnmutexed()) {
    // The rest of the round's answers are waited for (they fill the
    // negotiation's states), which may take as long as another client keeps
    // those stripes: a cancelled caller gives everything back instead.
    while (round->outstanding > 0 && !OperationContext::IsCurrentCanceled()) {
      // The lower bound of 1 ms keeps this loop from spinning if the configured interval is zero
      // or negative.
      round->changed.WaitForMilliseconds(lock, std::max<int64_t>(cancel_check_ms, 1));
    }
  }
  // Tested again because the waits gave up the mutex: a late answer that reports a conflict turns
  // an otherwise sufficient set into a failed round.
  if (EnoughStripesLockedUnmutexed() && !OperationContext::IsCurrentCanceled()) {
    if (negotiation->waited) {
      LOG(WARNING) << "Successfully acquired lease for file " << file_name_
                   << " after waiting for available devices " << LockStatesToStringUnmutexed();
    }
    ec_definitions::lease_negotiation_rounds.AddSample(negotiation->failed_rounds, 1);
    OnLeaseAcquired(&negotiation->states);
    exclusive_ = negotiation->exclusive;
    // The true marks a newly acquired lease, for which the sizes have been filled in.
    return AcquireLeaseResult{EcLeaseReference(this), true};
  }

  // The round failed: everything this holder got or asked for goes back.
  const LeaseCounts counts = CountLeaseStatesUnmutexed(*negotiation->states);
  // Taken before the unlock, so that the error message shows the states that made the round fail.
  const std::string lease_text = LockStatesToStringUnmutexed();
  if (counts.conflicts > 0 && negotiation->timer.ElapsedMs() > 60'000) {
    const OperationContext* context = OperationContext::GetCurrent();
    // A user name may hold a ',' or '=': made a qualifier value, as a
    // malformed qualifier ends the process.
    ec_definitions::blocked_waiting_for_lease.IncrementBy(
        MakeQualifier("username", context != nullptr ? context->GetUserName() : std::string()), 1);
  }
  ec_definitions::acquire_timeout_unlock_all.Increment();
  WaitForRenewalsUnmutexed(lock);
  UnlockNoWaitForTimer(lock, round.get());
  // A release refused because the lease is in use leaves the round's
  // answers in flight: they are waited for here, so that none finds its
  // round gone, and their grants stay (the lease is in use).
  while (round->outstanding > 0) round->changed.Wait(lock);

  // Comes before the other causes, so a cancelled caller gets EINTR even if enough stripes had
  // been granted or the file was deleted.
  if (OperationContext::IsCurrentCanceled()) {
    negotiation->timer.Cancel();
    throw PosixErrorException("Acquire Lease operation interrupted ", EINTR);
  }
  // A stripe that says the file does not exist will not grant a lease in a
  // later round either: the file was deleted.
  if (counts.deleted > 0) {
    negotiation->timer.Cancel();
    LOG(WARNING) << "File " << file_name_ << " has been deleted: " << counts.deleted
                 << " stripes answered that it does not exist. Giving up the lease acquisition.";
    throw PosixErrorException("File " + file_name_ + " has been deleted", ENOENT);
  }
  // Without retries the first failed round is the last. In interactive mode the elapsed time
  // decides, computed in 64 bits as a large number of seconds would overflow 32 bits when
  // multiplied by 1000.
  if (negotiation->retry_mode == kNever ||
      (negotiation->retry_mode == kInteractive &&
       negotiation->timer.ElapsedMs() > int64_t{ec_definitions::interactive_time_to_wait_s.Get()} * 1000)) {
    LOG(ERROR) << "Could not acquire lease for " << file_name_ << ": " << lease_text;
    negotiation->timer.Cancel();
    throw PosixErrorException("Could not acquire lease", EAGAIN);
  }
  if (counts.lost > num_stripes() - data_stripes_) {
    throw VelmoraException("Cannot acquire lease for file " + file_name_ + " because too many stripes are lost");
  }
  // The count is increased after this function returns. With a limit of 10, the first eleven
  // failed rounds, numbered 0 to 10, are retried at once, and the twelfth is the first to wait.
  if (negotiation->failed_rounds > ec_definitions::throttle_after_num_attempts.Get()) {
    std::ostringstream message;
    message << "Cannot acquire lease for file " << file_name_ << " (" << counts.locked << " OK, " << counts.conflicts
            << " lock conflicts, " << counts.unavailable << " unavailable, " << counts.lost << " lost).";
    if (counts.conflicts > 0) {
      message << " Use replication for files that are written to concurrently by applications on several clients.";
    }
    // The cast drops the fraction, so a delay of 1.5 seconds is shown as 1.
    message << " Next retry in " << static_cast<int64_t>(negotiation->delay_s) << " seconds.";
    LOG(WARNING) << message.str();
    *throttle = true;
  }
  return std::nullopt;
}

// Gives a reference in the way the lease was first obtained. After a fast lease it does not
// negotiate, and GetReference throws if that lease is gone. Otherwise it returns the held lease or
// acquires it again in the same exclusive or shared mode. The mode is copied out first because
// both calls take lease_mutex_ themselves.
EcLeaseReference EcLeaseHolder::GetOrAcquireLease() {
  bool fast = false;
  bool exclusive = false;
  {
    MutexLock lock(&lease_mutex_);
    fast = fast_lease_;
    exclusive = exclusive_;
  }
  if (fast) return GetReference();
  // A negotiation writes the stripe sizes it receives, so it needs a place for every stripe even
  // though they are discarded here.
  FileSizes scratch(static_cast<size_t>(num_stripes()));
  return AcquireLease(exclusive, &scratch).reference;
}

}  // namespace velmora
