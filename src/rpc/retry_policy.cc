/*
 * Decides, after a failed RPC attempt, whether the call is sent again and how long it waits first.
 * Switch-based functions sort error numbers into classes, and RetryPolicy combines these with the
 * call's options and its own counters. Initialize comes first; then, for a failure,
 * AbsorbErrorResponse records the type and moves the counters and the delay, and ShouldRetry and
 * RetryNeedsDelay answer from that state. RetryNeedsDelay can shorten the delay, so it has to run
 * before retry_delay_secs is read.
 */
#include "rpc/retry_policy.h"

#include <algorithm>
#include <utility>

#include "base/feature_flag.h"
#include "pbrpc/RPC.pb.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace velmora {
namespace {

// While enabled, a call in the maintenance retry mode gives up as early as an
// interactive one; while disabled it follows its own attempt limit.
FeatureFlag maintenance_interactive_feature("maintenanceInteractive", true);

// The most attempts an interactive call makes.
constexpr int32_t kInteractiveAttemptLimit = 3;

// Just 0 and -2 mean no limit. Another negative value, say -1, stays a limit that attempts_, which
// starts at 1, already exceeds.
bool MaxAttemptsUnlimited(int32_t max_attempts) { return max_attempts == 0 || max_attempts == -2; }

}  // namespace

// A number that is not listed, even one the enum does not declare, is final: ShouldRetry refuses
// it in every mode.
bool IsRetriableError(int32_t error_type) {
  switch (error_type) {
    case pbrpc::INTERNAL_SERVER_ERROR:
    case pbrpc::REDIRECT:
    case pbrpc::NETWORK_ERROR:
    case pbrpc::QUEUE_FULL:
    case pbrpc::REPLICA_SET_OUTDATED:
    case pbrpc::RETRY:
    case pbrpc::STORAGE_ERROR:
    case pbrpc::DEVICE_NOT_AVAILABLE:
    case pbrpc::DEVICE_NOT_IN_XLOC:
    case pbrpc::CAPABILITY_INVALID:
    case pbrpc::TIMEOUT:
    case pbrpc::NOT_ENOUGH_RESOURCES:
    case pbrpc::DEVICE_FULL:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
    case pbrpc::OUT_OF_QUOTA:
    case pbrpc::COMMIT_ID_MISMATCH:
    case pbrpc::RPC_CHECKSUM_ERROR:
    case pbrpc::EPOCH_CHANGE_FAILED:
    case pbrpc::LOCK_EXPECTED:
    case pbrpc::MAJORITY_INACCESSIBLE:
    case pbrpc::INVALID_STATE:
    case pbrpc::DEVICE_IO_ERROR:
    case pbrpc::SERVER_TIMEOUT:
    case pbrpc::UNKNOWN_FUTURE_ERROR_24:
    case pbrpc::UNKNOWN_FUTURE_ERROR_25:
    case pbrpc::UNKNOWN_FUTURE_ERROR_26:
    case pbrpc::UNKNOWN_FUTURE_ERROR_27:
    case pbrpc::UNKNOWN_FUTURE_ERROR_28:
    case pbrpc::UNKNOWN_FUTURE_ERROR_29:
    case pbrpc::UNKNOWN_FUTURE_ERROR_30:
    case pbrpc::IO_ERROR:
      return true;
    default:
      return false;
  }
}

bool IsSwitchServerError(int32_t error_type) {
  switch (error_type) {
    // Errors of the request or the load, not of the endpoint: another
    // endpoint would answer the same.
    case pbrpc::REDIRECT:
    case pbrpc::QUEUE_FULL:
    case pbrpc::RETRY:
    case pbrpc::NOT_ENOUGH_RESOURCES:
    case pbrpc::OUT_OF_QUOTA:
    case pbrpc::RPC_CHECKSUM_ERROR:
    case pbrpc::LOCK_EXPECTED:
      return false;
    default:
      // A type added to the retriable list also leaves the endpoint unless it is named above; a
      // final error never does.
      return IsRetriableError(error_type);
  }
}

// Being listed here does not make a retry free: NETWORK_ERROR and TIMEOUT still cost an attempt
// each.
bool IsImmediateRetryError(int32_t error_type) {
  switch (error_type) {
    case pbrpc::REDIRECT:
    case pbrpc::NETWORK_ERROR:
    case pbrpc::DEVICE_NOT_AVAILABLE:
    case pbrpc::TIMEOUT:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
    case pbrpc::RPC_CHECKSUM_ERROR:
    case pbrpc::SERVER_TIMEOUT:
      return true;
    default:
      return false;
  }
}

bool IsInternalError(int32_t error_type) {
  switch (error_type) {
    case pbrpc::REDIRECT:
    case pbrpc::RETRY:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
      return true;
    default:
      return false;
  }
}

RetryPolicy::RetryPolicy() : last_error_type_(pbrpc::QUEUE_FULL) {}

void RetryPolicy::Initialize(std::shared_ptr<const rpc::RPCOptions> options) {
  CHECK(options_.get() == nullptr);
  CHECK(options != nullptr);
  options_ = std::move(options);
  delay_s_ = options_->retry_delay_s;
}

const rpc::RPCOptions& RetryPolicy::options() const {
  CHECK(options_.get() != nullptr);
  return *options_;
}

void RetryPolicy::AbsorbErrorResponse(const pbrpc::RPCHeader_ErrorResponse& error,
                                      int number_of_endpoints) {
  CHECK(options_.get() != nullptr);
  const int32_t type = error.error_type();
  // Recomputed on each error because the current target, and with it the endpoint count, can
  // change between attempts.
  immediate_retry_limit_ = number_of_endpoints + 1;
  if (type == pbrpc::RETRY_OTHER_IMMEDIATELY) {
    ++other_replica_errors_;
    ++consecutive_immediate_errors_;
  } else {
    other_replica_errors_ = 0;
    // The run spans types: a REDIRECT after a NETWORK_ERROR makes it 2, while a STORAGE_ERROR sets
    // it back to 0.
    consecutive_immediate_errors_ = IsImmediateRetryError(type) ? consecutive_immediate_errors_ + 1 : 0;
  }

  bool grow = true;
  if (type == pbrpc::REDIRECT || type == pbrpc::RETRY_OTHER_IMMEDIATELY ||
      type == pbrpc::UNKNOWN_RPC_TARGET) {
    // Re-routing is free while it stays within the endpoints there are.
    if (consecutive_immediate_errors_ <= immediate_retry_limit_) {
      grow = false;
    } else {
      // With 2 endpoints the limit is 3, so the fourth such error in a row is the first one
      // charged.
      ++attempts_;
    }
  } else if (IsRetriableError(type)) {
    ++attempts_;
  }

  const int32_t retry_delay = options_->retry_delay_s;
  if (grow) {
    // From a retry delay of 10 the steps are 15, 22, 33, 49, and then 60, since 73 exceeds the
    // cap. A delay of 1 gives 1.5, is cut back to 1 and so never grows.
    const auto grown = static_cast<int32_t>(static_cast<float>(delay_s_) * 1.5F);
    delay_s_ = std::min(grown, 6 * retry_delay);
  }
  // Runs after the growth step so that a change of type overrides it, also for an error that was
  // not charged.
  if (type != last_error_type_) {
    delay_s_ = type == pbrpc::REPLICA_SET_OUTDATED ? 1 : retry_delay;
  }
  last_error_type_ = type;
}

bool RetryPolicy::ShouldRetry() const {
  CHECK(options_.get() != nullptr);
  const int32_t type = last_error_type_;
  const int32_t mode = options_->retry_mode;
  const int32_t max_attempts = options_->max_attempts;
  if (!IsRetriableError(type) || mode > kMaintenance) {
    return false;
  }
  // attempts_ already includes the attempt about to be made, as the first charged failure raises
  // it from 1 to 2. With a limit of 4, three failures pass (2, 3, 4) and the fourth, at 5, ends
  // the call.
  const auto attempt_rule = [&] { return MaxAttemptsUnlimited(max_attempts) || attempts_ <= max_attempts; };
  const auto interactive_rule = [&] {
    if (type == pbrpc::OUT_OF_QUOTA) {
      return false;
    }
    const int32_t limit = MaxAttemptsUnlimited(max_attempts)
                              ? kInteractiveAttemptLimit
                              : std::min(max_attempts, kInteractiveAttemptLimit);
    return attempts_ <= limit;
  };
  switch (mode) {
    case kUndefined:
    case kForever:
      return attempt_rule();
    case kForeverUnlessFull:
      return type != pbrpc::DEVICE_FULL && type != pbrpc::OUT_OF_QUOTA && attempt_rule();
    case kInteractive:
      return interactive_rule();
    case kNever:
      // Redirects and switches to another replica within the limit are free
      // and so still followed.
      return attempts_ == 1;
    case kNeverRetried:
      return false;
    case kMaintenance:
      if (type == pbrpc::MAJORITY_INACCESSIBLE) {
        return false;
      }
      return maintenance_interactive_feature.IsEnabled() ? interactive_rule() : attempt_rule();
    default:
      // Negative modes are not modes: nothing is retried.
      return false;
  }
}

// The comparison is strict here but not in AbsorbErrorResponse: with a limit of 3, a third
// re-routing error in a row is still uncharged, yet it waits.
bool RetryPolicy::RetryNeedsDelay() {
  if (consecutive_immediate_errors_ < immediate_retry_limit_) {
    return !IsImmediateRetryError(last_error_type_);
  }
  // Every endpoint has been tried at once: slow down.
  ForceShortDelay();
  return true;
}

int32_t RetryPolicy::retry_delay_secs() const {
  CHECK(options_.get() != nullptr);
  return delay_s_;
}

// The 1 s is also the base of later growth, so repeats of the same type stay at 1 until the type
// changes or ResetDelay runs.
void RetryPolicy::ForceShortDelay() {
  CHECK(options_.get() != nullptr);
  delay_s_ = 1;
}

void RetryPolicy::ResetDelay() {
  CHECK(options_.get() != nullptr);
  delay_s_ = options_->retry_delay_s;
}

}  // namespace velmora
