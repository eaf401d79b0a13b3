// The renewal of an AdvisoryLockManager's locks at the data service, and
// what the I/O path learns from it (see advisory_lock_manager.h).
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/text.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "file/advisory_lock_manager.h"
#include "file/file_definitions.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_control.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "util/open_file_table_info.h"

namespace velmora {

namespace {

// A failed renewal is retried after 1 s, doubling up to 8 s: a service that
// refuses connections must not be asked back to back.
constexpr int64_t kRenewRetryFirstMs = 1'000;
constexpr int32_t kRenewRetryDoublings = 3;
// A renewal that an unlock deferred runs at once.
constexpr int64_t kDeferredRenewalLeadMs = AdvisoryLockManager::kRenewIfLockIsInvalidInTimeMs;
// The timer wheel takes delays below a day; a timeout the service puts
// further ahead is renewed after this instead.
constexpr int64_t kLongestRenewDelayMs = 12 * 3600 * 1000;
constexpr int64_t kLockNsPerMs = 1'000'000;


}  // namespace

// One renewal on its way: what was sent and what comes back.  Owned by the
// completion.
struct AdvisoryLockManager::RenewalCall {
  osd::StorageServiceRequest request;
  osd::StorageServiceResponse response;
  RpcControl control;
  int64_t start_ns = 0;
};

void AdvisoryLockManager::MaybeRescheduleRenewTimer(int64_t lock_timeout_timestamp_global_time_ms) {
  MutexLock lock(&renew_timer_mutex_);
  ScheduleRenewTimer(lock_timeout_timestamp_global_time_ms);
}

void AdvisoryLockManager::ScheduleRenewTimer(int64_t lock_timeout_global_ms) {
  const int64_t now = GlobalNowMs();
  // A timeout of 20 s or less is the service's number, not ours: it is due
  // now, like any other that leaves less than the lead.
  const int64_t target = lock_timeout_global_ms > kRenewIfLockIsInvalidInTimeMs
                             ? std::max(lock_timeout_global_ms - kRenewIfLockIsInvalidInTimeMs, now)
                             : now;
  ArmRenewTimer(target, now);
}

void AdvisoryLockManager::ArmRenewTimer(int64_t target_global_ms, int64_t now_global_ms) {
  const int64_t delay_ms = std::clamp<int64_t>(target_global_ms - now_global_ms, 0, kLongestRenewDelayMs);
  if (renew_timer_ != nullptr) {
    if (renew_timer_->IsScheduledBefore(TimeSync::GetInstance()->GlobalToSteadyTimeMs(now_global_ms + delay_ms))) {
      return;
    }
    renew_timer_->Cancel();
  }
  renew_timer_ = std::make_shared<RegisteredTimer>(
      "AdvisoryLockManager::ExecutePeriodicRenewal", [this] { ExecutePeriodicRenewal(); }, true);
  GetDefaultTimer()->Schedule(renew_timer_, delay_ms);
}

void AdvisoryLockManager::CancelRenewTimer() {
  MutexLock lock(&renew_timer_mutex_);
  if (renew_timer_ == nullptr) return;
  renew_timer_->Cancel();
  renew_timer_.reset();
}

int64_t AdvisoryLockManager::next_renewal_due_ms() {
  MutexLock lock(&renew_timer_mutex_);
  return renew_timer_ != nullptr ? renew_timer_->GetNextExecutionMs() : 0;
}

void AdvisoryLockManager::ExecutePeriodicRenewal() {
  // Closed or being destroyed: nothing is renewed any more.
  if (stopped_.load()) return;
  RenewalCall* call = nullptr;
  osd::StorageService* client = nullptr;
  {
    MutexLock lock(&mutex_);
    renewal_deferred_.store(true);
    if (unlocks_in_progress_.HasReferences()) return;
    renewal_deferred_.store(false);
    if (active_locks_.empty() || client_local_ || client_ == nullptr) return;
    renewals_in_flight_.Increase();
    const int64_t now = GlobalNowMs();
    call = new RenewalCall;
    osd::SetLockRequest* set = call->request.mutable_set_lock_request();
    set->set_is_lock_renew(true);
    for (const auto& [key, owner] : active_locks_) {
      for (const osd::Lock& held : owner.locks) *set->add_lock() = held;
      const int64_t left_ms = owner.lock_timeout_timestamp_ms > now ? owner.lock_timeout_timestamp_ms - now : 0;
      file_definitions::time_to_timeout.AddSample(std::min(left_ms, kNoLockTimeoutMs / kLockNsPerMs) * kLockNsPerMs,
                                                  1);
    }
    call->control.set_priority(kLockRpcPriority);
    call->control.set_retry_mode(kNever);
    call->control.SetCallback([this, call] { PerformPeriodicResponseHandler(call); },
                              "AdvisoryLockManager::PerformPeriodicResponseHandler");
    call->start_ns = GetClock()->GetSteadyTimeNs();
    client = client_;
    file_definitions::periodic_renews_in_flight.IncrementBy(1);
  }
  // Unlocks wait for the count taken above, so the table sent is the one
  // the service holds.
  client->setLock(&call->control, &call->request, &call->response);
}

void AdvisoryLockManager::PerformPeriodicResponseHandler(RenewalCall* call) {
  std::unique_ptr<RenewalCall> owned(call);
  file_definitions::renew_latency.AddSample(GetClock()->GetSteadyTimeNs() - owned->start_ns, 1);
  file_definitions::periodic_renews_in_flight.DecrementBy(1);
  const std::string request_text = rpc::MessageTextOneLine(owned->request.set_lock_request());
  if (owned->control.ParseResponse(&owned->response)) {
    const osd::SetLockResponse& answer = owned->response.set_lock_response();
    // A timeout the next renewal cannot be planned from counts as none.
    const int64_t timeout_ms =
        answer.has_lock_timeout_timestamp_ms() && answer.lock_timeout_timestamp_ms() > kRenewIfLockIsInvalidInTimeMs
            ? answer.lock_timeout_timestamp_ms()
            : GlobalNowMs() + kDefaultLockValidityMs;
    std::shared_ptr<OpenFileInfo> open_file_info;
    {
      MutexLock lock(&mutex_);
      if (last_renew_error_ != nullptr) {
        LOG(WARNING) << "Renew locklist " << request_text << " for file " << file_name_
                     << " is back to normal after error " << rpc::MessageTextOneLine(*last_renew_error_);
        last_renew_error_.reset();
      }
      renew_failures_ = 0;
      const int64_t previous_renew_ns = last_successful_renew_ns_;
      last_successful_renew_ns_ = GetClock()->SteadyCoarseNowNs();
      std::map<std::string, std::vector<osd::Lock>> by_owner;
      for (const osd::Lock& held : answer.locks()) {
        const std::string key = OwnKeyOf(held.owner_id());
        if (key.empty() || held.lock_namespace() == osd::Lock::EC_LEASE) continue;
        by_owner[key].push_back(held);
      }
      for (auto& [key, locks] : by_owner) {
        OwnerLocks& owner = active_locks_[key];
        owner.locks = std::move(locks);
        owner.lock_timeout_timestamp_ms = timeout_ms;
        if (timeout_ms < next_lock_timeout_ms_.load()) next_lock_timeout_ms_.store(timeout_ms);
      }
      DropOwnersLeftOut(owned->request.set_lock_request(), by_owner, previous_renew_ns);
      TableChanged();
      open_file_info = open_file_info_;
    }
    if (open_file_info != nullptr) open_file_info->SetLocksTimeout(answer.lock_timeout_timestamp_ms());
    if (!stopped_.load()) MaybeRescheduleRenewTimer(timeout_ms);
  } else {
    const pbrpc::RPCHeader_ErrorResponse error = owned->control.error();
    const std::string error_text = rpc::MessageTextOneLine(error);
    bool is_new = true;
    int32_t failures = 0;
    int64_t earliest_timeout_ms = kNoLockTimeoutMs;
    const bool lost = error.error_type() == pbrpc::LOST_LOCK;
    {
      MutexLock lock(&mutex_);
      is_new = last_renew_error_ == nullptr || last_renew_error_->error_type() != error.error_type() ||
               last_renew_error_->posix_errno() != error.posix_errno();
      last_renew_error_ = std::make_unique<pbrpc::RPCHeader_ErrorResponse>(error);
      if (lost) {
        if (is_new) {
          const int64_t now_ns = GetClock()->SteadyCoarseNowNs();
          LOG(ERROR) << "Lock list " << " for file " << file_name_ << "could not be renewed due to error "
                     << error_text << ". Last successful renew: "
                     << (last_successful_renew_ns_ == 0
                             ? std::string("never")
                             : FormatDurationNs(now_ns - last_successful_renew_ns_) + " ago")
                     << ". Request: " << request_text;
        }
        locks_lost_.store(true, std::memory_order_release);
      } else {
        failures = ++renew_failures_;
        for (const auto& [key, owner] : active_locks_) {
          if (owner.lock_timeout_timestamp_ms != 0) {
            earliest_timeout_ms = std::min(earliest_timeout_ms, owner.lock_timeout_timestamp_ms);
          }
        }
      }
    }
    if (!lost) {
      if (error.error_type() == pbrpc::ERRNO && error.posix_errno() == pbrpc::POSIX_ERROR_EAGAIN) {
        if (is_new) {
          LOG(WARNING) << "Lock conflict detected for locklist " << request_text << " for file " << file_name_ << ". "
                       << error_text << ". Retrying silently";
        }
        file_definitions::renew_failed_due_conflict.Increment();
      } else {
        if (is_new) {
          LOG(WARNING) << "RPC failed for renew locklist " << request_text << " for file " << file_name_ << ". "
                       << error_text << ". Retrying silently";
        }
        file_definitions::renew_failed_due_rpc_error.Increment();
      }
      if (!stopped_.load()) ScheduleRenewalRetry(earliest_timeout_ms, failures);
    }
  }
  owned.reset();
  // Uncounted before the waiters wake, so that an unlock waiting for the
  // renewal sees none in flight; nothing of this object is touched after
  // mutex_ is released (the destructor waits for exactly this).
  MutexLock lock(&mutex_);
  renewals_in_flight_.Decrease();
  renewal_done_.NotifyAll();
}

void AdvisoryLockManager::DropOwnersLeftOut(const osd::SetLockRequest& sent,
                                            const std::map<std::string, std::vector<osd::Lock>>& answered,
                                            int64_t previous_renew_ns) {
  // The answer lists the locks the service holds after the call, so an
  // owner the renewal carried and the answer leaves out holds nothing any
  // more.  Kept as it was, its entry would hold a timeout nothing renews,
  // and every I/O of the file would wait for a renewal that never refreshes
  // it: the file's locks count as lost instead (as after LOST_LOCK), and
  // the owner is dropped, as an owner a set-lock answer leaves without
  // locks is.  An owner the renewal did not carry (its first lock came
  // meanwhile), or whose entry a set-lock answer changed while the renewal
  // was on its way, keeps its entry.
  std::map<std::string, std::vector<const osd::Lock*>> carried;
  for (const osd::Lock& lock : sent.lock()) {
    const std::string key = OwnKeyOf(lock.owner_id());
    if (!key.empty() && !answered.contains(key)) carried[key].push_back(&lock);
  }
  for (const auto& [key, locks] : carried) {
    const auto entry = active_locks_.find(key);
    if (entry == active_locks_.end() || entry->second.locks.size() != locks.size()) continue;
    bool unchanged = true;
    for (size_t i = 0; i < locks.size() && unchanged; ++i) {
      unchanged = entry->second.locks[i].SerializeAsString() == locks[i]->SerializeAsString();
    }
    if (!unchanged) continue;
    const int64_t now_ns = GetClock()->SteadyCoarseNowNs();
    LOG(ERROR) << "Locks of owner " << key << " for file " << file_name_
               << " were not renewed: the data service no longer holds them. Last successful renew: "
               << (previous_renew_ns == 0 ? std::string("never")
                                          : FormatDurationNs(now_ns - previous_renew_ns) + " ago");
    active_locks_.erase(entry);
    locks_lost_.store(true, std::memory_order_release);
  }
}

void AdvisoryLockManager::ScheduleRenewalRetry(int64_t earliest_timeout_ms, int32_t failures) {
  const int64_t backoff_ms = kRenewRetryFirstMs << std::min(std::max(failures - 1, 0), kRenewRetryDoublings);
  const int64_t now = GlobalNowMs();
  int64_t delay_ms = backoff_ms;
  // Never past the earliest timeout while that is still a retry away; once
  // it is closer (or passed), the retry keeps its pace.
  if (earliest_timeout_ms > now && earliest_timeout_ms - now >= kRenewRetryFirstMs) {
    delay_ms = std::min(delay_ms, earliest_timeout_ms - now);
  }
  MutexLock lock(&renew_timer_mutex_);
  ArmRenewTimer(now + delay_ms, now);
}

void AdvisoryLockManager::RunDeferredRenewal() {
  if (renewal_deferred_.exchange(false) && !renewals_in_flight_.HasReferences()) {
    MaybeRescheduleRenewTimer(GlobalNowMs() + kDeferredRenewalLeadMs);
  }
}

bool AdvisoryLockManager::ScanForExpiredLocks() {
  const int64_t now = GlobalNowMs();
  int64_t smallest = kNoLockTimeoutMs;
  for (const auto& [key, owner] : active_locks_) {
    const int64_t timeout = owner.lock_timeout_timestamp_ms;
    if (timeout == 0) continue;
    if (timeout < now) {
      next_lock_timeout_ms_.store(timeout);
      return true;
    }
    smallest = std::min(smallest, timeout);
  }
  next_lock_timeout_ms_.store(smallest);
  return false;
}

bool AdvisoryLockManager::HasExpiredLocks() {
  MutexLock lock(&mutex_);
  return ScanForExpiredLocks();
}

bool AdvisoryLockManager::StopRenewal() { return stopped_.exchange(true); }

bool AdvisoryLockManager::WaitForLockRenewalSlow() {
  // One load and a clock read while no lock timeout has passed.
  const int64_t next = next_lock_timeout_ms_.load(std::memory_order_acquire);
  if (next != kNoLockTimeoutMs && GlobalNowMs() >= next) {
    bool notified = true;
    for (;;) {
      {
        MutexLock lock(&mutex_);
        bool current = !ScanForExpiredLocks() || HasLostLocks();
        if (!current) {
          // An I/O thread whose caller gave up does not wait any longer.
          if (OperationContext::IsCurrentCanceled()) throw PosixErrorException("request cancelled", EINTR);
          file_definitions::block_waiting_for_replay_events.Increment();
          file_definitions::block_waiting_for_replay.Increment();
          notified = renewal_done_.WaitForMilliseconds(&lock, waits_.renewal_wait_ms);
          file_definitions::block_waiting_for_replay.DecrementBy(1);
          current = !ScanForExpiredLocks() || HasLostLocks();
        }
        if (current) {
          if (!notified) {
            file_definitions::renew_wait_without_notification.Increment();
            LOG(WARNING) << "Lock renewal missed notification. Continuing. File " << file_name_;
          }
          break;
        }
      }
      if (OperationContext::IsCurrentCanceled()) throw PosixErrorException("request cancelled", EINTR);
      if (notified || renewals_in_flight_.HasReferences()) continue;
      {
        MutexLock lock(&renew_timer_mutex_);
        if (renew_timer_ == nullptr || renew_timer_->IsUnscheduled()) {
          file_definitions::renew_wait_during_canceled_timer.Increment();
          LOG(WARNING) << "Waiting for lock renewal without a timer in flight. " << "Starting timer. File "
                       << file_name_;
        } else {
          const int64_t due_in_ms = renew_timer_->GetNextExecutionMs() - GetClock()->GetSteadyCoarseTimeMs();
          file_definitions::renew_wait_timer_scheduled_in.AddSample(due_in_ms * kLockNsPerMs, 1);
          LOG(WARNING) << "Waiting for lock renewal while a timer is scheduled in " << FormatDurationMs(due_in_ms)
                       << ". Rescheduling timer.";
        }
        ScheduleRenewTimer(GlobalNowMs());
      }
      notified = false;
    }
  }
  const bool lost = HasLostLocks();
  if (lost) file_definitions::lost_locks.Increment();
  return lost;
}

}  // namespace velmora
