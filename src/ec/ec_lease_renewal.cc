// The lease of an erasure-coded segment, continued: periodic renewal, lost
// locks, release, references going away and the holder's end.

#include <algorithm>
#include <utility>

#include "base/exceptions.h"
#include "base/text.h"
#include "cache/stripe_call.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/ec_definitions.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_state_holder.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "threads/rpc_mode.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Lease renewals and releases go before the data they protect.
constexpr int32_t kLeaseRpcPriority = 4;
// A renewal run that finds the lease busy (a release or an acquisition
// holds it) tries again this soon instead of waiting on it: the release
// may be cancelling this very timer.
constexpr int64_t kBusyLeaseRetryMs = 100;
// A release waits this long for the answer of a lock request it withdrew
// before withdrawing it again.
constexpr int64_t kWithdrawalRetryMs = 100;
// The timer wheel takes delays below a day.
constexpr int64_t kLongestRenewalIntervalMs = 24 * 3600 * 1000 - 1;

int64_t RenewalGlobalNowMs() { return TimeSync::GetInstance()->GetGlobalTimeMs(); }

int64_t RenewalIntervalMs() {
  return std::clamp<int64_t>(ec_definitions::lease_renewal_interval_ms.Get(), 1, kLongestRenewalIntervalMs);
}

}  // namespace

EcLeaseHolder::~EcLeaseHolder() {
  CHECK(lease_references_.load() == 0) << file_name_ << ": " << lease_references_.load()
                                       << " lease references outlive their holder";
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&timer_mutex_);
    timer = renewal_timer_;
  }
  // Outside timer_mutex_: a running renewal takes it, and Cancel waits for
  // the run to end.
  if (timer != nullptr) timer->Cancel();
  renewals_in_flight_.WaitForNoReferences();
  unlock_in_flight_.WaitForNoReferences();
  // The last answer counted above may still be leaving lease_mutex_.
  MutexLock lock(&lease_mutex_);
}

// --- Renewal ---------------------------------------------------------------

void EcLeaseHolder::ScheduleRenewal(int32_t stripe, int64_t timeout_ms) {
  MutexLock lock(&timer_mutex_);
  const int64_t interval_ms = RenewalIntervalMs();
  if (timeout_ms > 0) {
    lease_timeouts_ms_[static_cast<size_t>(stripe)] = timeout_ms;
    const int64_t now_ms = RenewalGlobalNowMs();
    if (timeout_ms < now_ms + interval_ms) {
      LOG(WARNING) << "Lease for stripe " << stripe << " of " << file_name_ << " times out in " << timeout_ms - now_ms
                   << " ms";
    }
  }
  if (renewal_timer_ != nullptr) return;
  // The run reschedules itself through its own timer, without timer_mutex_
  // (see ExecutePeriodicRenewal).
  auto self = std::make_shared<std::weak_ptr<RegisteredTimer>>();
  renewal_timer_ = std::make_shared<RegisteredTimer>(
      "EcLeaseHolder::ExecutePeriodicRenewal",
      [this, self] {
        if (const std::shared_ptr<RegisteredTimer> running = self->lock()) ExecutePeriodicRenewal(running.get());
      },
      true);
  *self = renewal_timer_;
  GetDefaultTimer()->Schedule(renewal_timer_, interval_ms);
}

void EcLeaseHolder::ExecutePeriodicRenewal(RegisteredTimer* running) {
  PeriodicRenewalStarts();
  // A release holds lease_mutex_ while it cancels this timer, and Cancel
  // waits for this run: waiting for the mutex here would never end.
  if (!lease_mutex_.try_lock()) {
    running->Reschedule(kBusyLeaseRetryMs);
    return;
  }
  RenewPeriodicallyUnmutexed(running);
  lease_mutex_.unlock();
}

void EcLeaseHolder::RenewPeriodicallyUnmutexed(RegisteredTimer* running) {
  // The release cancels the timer; it is not armed again.
  if (unlock_in_flight_.HasReferences()) return;
  const int64_t interval_ms = RenewalIntervalMs();
  // While any renewal is in flight the period sends nothing, so that a slow
  // service does not pile up requests.
  if (!renewals_in_flight_.HasReferences()) {
    const int64_t now_ms = RenewalGlobalNowMs();
    for (int32_t stripe = 0; stripe < num_stripes(); ++stripe) {
      const auto index = static_cast<size_t>(stripe);
      if (lock_states_[index] != StripeLeaseState::LOCKED && lock_states_[index] != StripeLeaseState::UNAVAILABLE) {
        continue;
      }
      const int64_t timeout_ms = lease_timeouts_ms_[index];
      if (timeout_ms == 0) {
        RenewLeaseForStripe(stripe, false);
        continue;
      }
      if (timeout_ms < now_ms + interval_ms) ec_definitions::late_renewal.Increment();
      if (!renewal_in_flight_[index]) {
        RenewLeaseForStripe(stripe, false);
      } else if (timeout_ms <= now_ms) {
        ec_definitions::timed_out_lease_renewals.Increment();
      }
    }
  }
  running->Reschedule(interval_ms);
}

void EcLeaseHolder::RenewLeaseForStripe(int32_t stripe, bool reacquire) {
  renewal_in_flight_[static_cast<size_t>(stripe)] = true;
  renewals_in_flight_.Increase();
  CHECK(!unlock_in_flight_.HasReferences()) << "!unlock_in_flight_.HasReferences() " << LockStatesToStringUnmutexed();
  SendSetLockForStripe(stripe, reacquire,
                       [this, stripe, reacquire](StripeLeaseState state, int64_t timeout_ms) REQUIRES(lease_mutex_) {
                         OnLeaseRenewed(stripe, reacquire, state, timeout_ms);
                       });
}

void EcLeaseHolder::TriggerRenewalForStripe(int32_t stripe) {
  MutexLock lock(&lease_mutex_);
  if (!unlock_in_flight_.HasReferences()) RenewLeaseForStripe(stripe, false);
}

void EcLeaseHolder::SendSetLockForStripe(int32_t stripe, bool reacquire, LockCallback callback) {
  osd::StorageService* service = StripeService(stripe);
  auto call = std::make_unique<StripeCall>(kLeaseRpcPriority);
  call->control()->set_retry_mode(kNever);
  osd::SetLockRequest* lock_request = call->request()->mutable_set_lock_request();
  *lock_request->add_lock() = MakeLeaseLock(std::nullopt);
  if (lease_timeouts_ms_[static_cast<size_t>(stripe)] == 0) {
    // Never granted: an acquisition that waits for the lock.
    lock_request->set_is_lock_renew(false);
    lock_request->set_wait_for_lock(true);
  } else if (reacquire) {
    // A new grant after a lost lock, at once or not at all.
    lock_request->set_is_lock_renew(false);
    lock_request->set_wait_for_lock(false);
  } else {
    lock_request->set_is_lock_renew(true);
  }
  StripeCall::Start(
      std::move(call), "EcLeaseHolder::FinishRenewLease",
      [this, stripe, callback = std::move(callback)](StripeCall& done, bool answered) {
        FinishRenewLease(done, answered, stripe, callback);
      },
      [service](RpcControl* control, osd::StorageServiceRequest* request, osd::StorageServiceResponse* response) {
        service->setLock(control, request, response);
      });
}

void EcLeaseHolder::FinishRenewLease(StripeCall& call, bool answered, int32_t stripe, const LockCallback& callback) {
  CHECK(callback) << "callback";
  StripeLeaseState state = StripeLeaseState::UNAVAILABLE;
  int64_t timeout_ms = 0;
  if (answered) {
    const osd::StorageServiceResponse& response = *call.response();
    if (response.has_set_lock_response() && HoldsLeaseLock(response.set_lock_response())) {
      state = StripeLeaseState::LOCKED;
      timeout_ms = response.set_lock_response().lock_timeout_timestamp_ms();
    }
  } else {
    pbrpc::RPCHeader_ErrorResponse error;
    if (call.control()->has_error()) error = call.control()->error();
    LOG(WARNING) << "Could not " << (call.request()->set_lock_request().is_lock_renew() ? "renew" : "acquire")
                 << " EC lease for " << file_name_ << " (stripe: " << stripe
                 << "): " << rpc::MessageTextOneLine(error);
    if (error.posix_errno() == pbrpc::POSIX_ERROR_ENOENT) {
      LOG(INFO) << "File " << file_name_ << " has been deleted. Aborting lease renewal.";
      state = StripeLeaseState::FILE_DELETED;
    } else if (error.error_type() == pbrpc::ENTITY_NOT_FOUND || error.error_type() == pbrpc::MAJORITY_INACCESSIBLE) {
      state = StripeLeaseState::STRIPE_LOST;
    } else if (error.error_type() == pbrpc::LOST_LOCK) {
      state = StripeLeaseState::LOST_LOCK;
    }
  }
  MutexLock lock(&lease_mutex_);
  callback(state, timeout_ms);
}

void EcLeaseHolder::OnLeaseRenewed(int32_t stripe, bool reacquire, StripeLeaseState state, int64_t timeout_ms) {
  const auto index = static_cast<size_t>(stripe);
  lock_states_[index] = state;
  switch (state) {
    case StripeLeaseState::LOCKED:
      last_renewal_ns_[index] = GetClock()->SteadyCoarseNowNs();
      renewal_in_flight_[index] = false;
      break;
    case StripeLeaseState::LOST_LOCK: {
      const std::string last_renewal =
          last_renewal_ns_[index] == 0
              ? std::string("never")
              : FormatDurationNs(GetClock()->SteadyCoarseNowNs() - last_renewal_ns_[index]) + " ago";
      if (EnoughStripesLockedUnmutexed() && !reacquire) {
        LOG(INFO) << "Reacquire lease for stripe " << stripe
                  << " as segment lease is still valid. Last successful renew: " << last_renewal;
        RenewLeaseForStripe(stripe, true);
      } else {
        LOG(WARNING) << "Lease for stripe " << stripe << " of file " << file_name_
                     << " is considered lost. If too many stripes are lost, the file will become inaccessible and "
                        "must be reopened. Last successful renew: "
                     << last_renewal;
        if (ec_state_updated_) ec_state_holder_->MarkOutdated(stripe);
        renewal_in_flight_[index] = false;
      }
      break;
    }
    case StripeLeaseState::STRIPE_LOST:
      if (ec_state_updated_) ec_state_holder_->MarkLost(stripe);
      break;
    case StripeLeaseState::FILE_DELETED:
      if (ec_state_updated_) ec_state_holder_->MarkOutdated(stripe);
      break;
    default:
      renewal_in_flight_[index] = false;
      break;
  }
  ScheduleRenewal(stripe, timeout_ms);
  PublishLeaseInfoUnmutexed();
  if (renewals_in_flight_.Decrease()) renewals_done_.NotifyAll();
}

// --- Release -----------------------------------------------------------------

bool EcLeaseHolder::UnlockNoWaitForTimer(MutexLock* lock, LeaseRound* round) {
  // A lease in use is never released.
  if (lease_references_.load() > 0) return false;
  unlock_in_flight_.Increase();
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock timer_lock(&timer_mutex_);
    timer = std::move(renewal_timer_);
    renewal_timer_.reset();
  }
  // A running renewal try-locks lease_mutex_ and gives way: Cancel, which
  // waits for it, returns.
  if (timer != nullptr) timer->Cancel();

  bool released = false;
  for (int32_t stripe = 0; stripe < num_stripes(); ++stripe) {
    const auto index = static_cast<size_t>(stripe);
    if (lock_states_[index] == StripeLeaseState::WAITING) {
      lock_states_[index] = StripeLeaseState::CANCELLING;
    } else if (lock_states_[index] != StripeLeaseState::LOCKED) {
      continue;
    }
    released = true;
    UnlockStripeInRound(round, stripe);
  }
  while (round->outstanding > 0) {
    if (round->changed.WaitForMilliseconds(lock, kWithdrawalRetryMs)) continue;
    // A withdrawn lock request still unanswered after its unlock came back
    // may have reached its service after that unlock (they travel on
    // connections of their own) and wait there for another client's lock
    // for good: it is withdrawn again.
    for (int32_t stripe = 0; stripe < num_stripes(); ++stripe) {
      const auto index = static_cast<size_t>(stripe);
      if (lock_states_[index] == StripeLeaseState::CANCELLING && !round->unlocking[index]) {
        UnlockStripeInRound(round, stripe);
      }
    }
  }

  for (size_t i = 0; i < lock_states_.size(); ++i) {
    const StripeLeaseState state = lock_states_[i];
    CHECK(state == StripeLeaseState::NONE || state == StripeLeaseState::UNAVAILABLE ||
          state == StripeLeaseState::CANCELLED || state == StripeLeaseState::LOST_LOCK ||
          state == StripeLeaseState::STRIPE_LOST || state == StripeLeaseState::FILE_DELETED)
        << "Unexpected state for stripe " << i << ": " << LockStatesToStringUnmutexed() << " " << lock_owner_id_ << " "
        << file_name_;
    // A lost lock stays lost for the holder's life.
    if (state != StripeLeaseState::LOST_LOCK) lock_states_[i] = StripeLeaseState::NONE;
  }
  PublishLeaseInfoUnmutexed();
  unlock_in_flight_.Decrease();
  SetLeaseAcquiredUnmutexed(false);
  return released;
}

void EcLeaseHolder::UnlockStripeInRound(LeaseRound* round, int32_t stripe) {
  const auto index = static_cast<size_t>(stripe);
  round->unlocking.resize(lock_states_.size(), false);
  round->unlocking[index] = true;
  ++round->outstanding;
  // The round outlives this call: its answers find it (the release waits
  // for them).
  ReleaseLeaseForStripe(stripe, [this, round, index]() REQUIRES(lease_mutex_) {
    --round->outstanding;
    round->unlocking[index] = false;
    // A request still in flight turns CANCELLING into CANCELLED itself.
    if (lock_states_[index] != StripeLeaseState::CANCELLING) {
      lock_states_[index] = StripeLeaseState::NONE;
      last_renewal_ns_[index] = 0;
    }
    if (round->outstanding <= 0) round->changed.NotifyAll();
  });
}

void EcLeaseHolder::ReleaseLeaseForStripe(int32_t stripe, std::function<void()> callback) {
  osd::StorageService* service = StripeService(stripe);
  auto call = std::make_unique<StripeCall>(kLeaseRpcPriority);
  call->control()->set_retry_mode(kInteractive);
  *call->request()->mutable_unlock_request()->mutable_lock() = MakeLeaseLock(std::nullopt);
  StripeCall::Start(
      std::move(call), "EcLeaseHolder::FinishReleaseLease",
      [this, callback = std::move(callback)](StripeCall&, bool) {
        CHECK(callback) << "callback";
        // Answered or not, the stripe is released: a lock the unlock did not
        // reach lapses at its service.
        MutexLock lock(&lease_mutex_);
        callback();
      },
      [service](RpcControl* control, osd::StorageServiceRequest* request, osd::StorageServiceResponse* response) {
        service->unlock(control, request, response);
      });
}

void EcLeaseHolder::ReleaseAll() {
  MutexLock negotiation(&negotiation_mutex_);
  MutexLock lock(&lease_mutex_);
  WaitForRenewalsUnmutexed(&lock);
  LeaseRound round;
  UnlockNoWaitForTimer(&lock, &round);
}

void EcLeaseHolder::ReleaseReference(bool release_immediately) {
  CHECK(lease_references_.load() > 0) << "lease_references_ > 0";
  last_release_time_ms_.store(GetClock()->GetSteadyCoarseTimeMs());
  if (lease_references_.fetch_sub(1) == 1 && release_immediately) ReleaseAll();
}

int64_t EcLeaseHolder::GetUnusedTimeMs() const {
  if (lease_references_.load() > 0) return 0;
  return GetClock()->GetSteadyCoarseTimeMs() - last_release_time_ms_.load();
}

}  // namespace velmora
