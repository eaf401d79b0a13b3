/*
 * Runs one procedure on many stripes in parallel and decides after each round whether the work is
 * done, needs another round or has failed. Attempt starts the procedures as a task group; each
 * reports its outcome into a per-stripe result map guarded by the mutex, and once the group has
 * joined, Attempt judges the whole map. Results stay in the map between attempts, so a later
 * attempt runs just the stripes without a final result and successes add up. The segment's state
 * holder learns of permanent failures at once, and of the remaining ones when enough stripes have
 * succeeded.
 */
#include "ec/ec_operation.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_retry_wait.h"
#include "ec/ec_state_holder.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Operation ids: unique in the process, from 1.
std::atomic<uint32_t> next_ec_operation_id{1};

// ENOENT counts only with type ERRNO, where the errno is the meaning of the error; the same errno
// under another type does not end the work.
bool IsDeletedFileError(const ErrorResponseException& error) {
  return error.error_type() == pbrpc::ERRNO && error.posix_errno() == ENOENT;
}

// ErrorType_Name gives an empty string for a value the enum lacks, so such a type is logged as its
// number.
std::string EcOperationErrorTypeName(int32_t error_type) {
  return pbrpc::ErrorType_IsValid(error_type) ? pbrpc::ErrorType_Name(static_cast<pbrpc::ErrorType>(error_type))
                                               : std::to_string(error_type);
}

}  // namespace

bool IsRetryableError(const ErrorResponseException& error) {
  switch (error.error_type()) {
    case pbrpc::ENTITY_NOT_FOUND:
    case pbrpc::CONCURRENT_MODIFICATION:
    case pbrpc::LOST_LOCK:
    case pbrpc::UNGRACEFULLY_CLOSED:
    case pbrpc::MAJORITY_INACCESSIBLE:
      return false;
    default:
      return !IsDeletedFileError(error);
  }
}

EcOperation::EcOperation(const char* name, std::string description, int32_t num_stripes, Executor* executor,
                         EcStateHolder* ec_state_holder, EcLeaseHolder* lease_holder)
    : description_(std::move(description)),
      operation_id_(next_ec_operation_id.fetch_add(1)),
      name_(name),
      num_stripes_(num_stripes),
      executor_(executor),
      ec_state_holder_(ec_state_holder),
      lease_holder_(lease_holder) {}

EcOperation::~EcOperation() = default;

// Fatal without a state holder, so work built without one must override this before it uses the
// base Attempt.
int32_t EcOperation::GetNumRequiredSuccessfulStripes() const {
  CHECK(ec_state_holder_ != nullptr) << description_ << " " << name_;
  return ec_state_holder_->GetMinStripesForWrite();
}

int32_t EcOperation::GetGiveUpErrno() { return kEcKeepTrying; }

bool EcOperation::Attempt() {
  if (NeedsLease()) {
    CHECK(lease_holder_ != nullptr) << "EC operation " << name_ << " on " << description_ << " needs a lease";
    lease_holder_->VerifyReference();
  }
  bool ran_any = false;
  {
    // The inner scope ends the group before the results are judged. The mutex must not be held
    // here: IsStripeRetryable and the procedures' reports take it themselves, and Join would wait
    // for procedures blocked on it.
    TaskGroupWithException group(executor_, OperationContext::GetCurrent());
    for (int32_t stripe = 0; stripe < num_stripes_; ++stripe) {
      if (!IsStripeRetryable(stripe)) continue;
      group.Add("EcOperation::RunOnStripe", [this, stripe] { RunOnStripe(stripe); });
      ran_any = true;
    }
    group.Join();
  }

  MutexLock lock(&mutex_);
  // Enough successes end the retrying even if other stripes failed in a retryable way. With 5 of 6
  // required, successes on 0 to 4 and LOCK_EXPECTED on 5, stripe 5 is not run again here but
  // handed over as outdated.
  if (EnoughStripesSucceeded()) {
    CHECK(ec_state_holder_ != nullptr) << description_ << " " << name_;
    vl::vector<int> succeeded;
    vl::vector<int> to_mark_outdated;
    vl::vector<int> to_mark_lost;
    for (const auto& [stripe, result] : last_result_) {
      if (result.success) {
        succeeded.push_back(stripe);
      } else if (result.error->error_type() == pbrpc::ENTITY_NOT_FOUND) {
        to_mark_lost.push_back(stripe);
      } else {
        to_mark_outdated.push_back(stripe);
      }
    }
    // The state holder has the last word: if it returns false, the attempt counts as unfinished
    // despite the successes.
    return ec_state_holder_->ApplyOperationResult(succeeded, to_mark_outdated, to_mark_lost,
                                                  GetNumRequiredSuccessfulStripes(), IsRepairOverwrite());
  }

  // An attempt that ran nothing can never do better: every stripe left has
  // failed for good.
  const bool can_retry = ran_any;
  ReportFailure(can_retry);
  // One stripe answering ENOENT is enough to end the work, but only after the success check, so
  // enough successes outweigh it.
  for (const auto& [stripe, result] : last_result_) {
    if (!result.success && IsDeletedFileError(*result.error)) {
      throw PosixErrorException("File " + description_ + " has been deleted", ENOENT);
    }
  }
  // Reached one attempt after the last permanent failure. With 5 required, 0 to 3 succeeded and 4
  // and 5 just failed for good, this attempt still returns false; the next finds no stripe to run
  // and throws.
  if (!can_retry) {
    throw VelmoraException("Unable to proceed with EC operation " + std::string(name_) +
                           " as there are too many unretriable errors. Total number of results is " +
                           std::to_string(last_result_.size()));
  }
  return false;
}

// Counts successes from all attempts so far: 3 from the first and 2 from the second satisfy a
// requirement of 5.
bool EcOperation::EnoughStripesSucceeded() {
  int32_t successes = 0;
  for (const auto& [stripe, result] : last_result_) successes += result.success ? 1 : 0;
  if (successes >= GetNumRequiredSuccessfulStripes()) return true;
  for (const auto& [stripe, result] : last_result_) {
    if (result.success) continue;
    LOG(INFO) << "EC operation " << name_ << " (id: " << operation_id_ << ") on stripe " << stripe << " of "
              << description_ << " failed with: " << EcOperationErrorTypeName(result.error->error_type()) << ": "
              << result.error->what();
  }
  return false;
}

// For 5 required, successes on 0, 1 and 3 and failures on the rest of six stripes, the summary
// reads "3 out of 5 required stripes were successful [0,1,3], failed stripes: [2,4,5]".
void EcOperation::ReportFailure(bool can_retry) {
  std::vector<int32_t> succeeded;
  std::vector<int32_t> failed;
  for (const auto& [stripe, result] : last_result_) (result.success ? succeeded : failed).push_back(stripe);
  std::string summary = std::to_string(succeeded.size()) + " out of " +
                        std::to_string(GetNumRequiredSuccessfulStripes()) + " required stripes were successful [" +
                        JoinIntegers(succeeded, ",") + "]";
  if (!failed.empty()) summary += ", failed stripes: [" + JoinIntegers(failed, ",") + "]";
  LOG_AT(can_retry ? kLogLevel_INFO : kLogLevel_ERROR)
      << "EC operation " << name_ << " (id: " << operation_id_ << ") failed on " << description_
      << (can_retry ? " will" : " cannot") << " retry. " << summary;
}

bool EcOperation::IsStripeRetryable(int32_t stripe) {
  MutexLock lock(&mutex_);
  const auto found = last_result_.find(stripe);
  if (found == last_result_.end()) return true;
  if (found->second.success) return false;
  CHECK(found->second.error != nullptr) << "it->second.error";
  return IsRetryableError(*found->second.error);
}

void EcOperation::SetStripeSucceeded(int32_t stripe) {
  MutexLock lock(&mutex_);
  StripeResult& result = last_result_[stripe];
  result.success = true;
  // Drops the failure of an earlier attempt, which this success replaces.
  result.error.reset();
}

void EcOperation::SetStripeFailed(int32_t stripe, const ErrorResponseException& error) {
  MutexLock lock(&mutex_);
  StripeResult& result = last_result_[stripe];
  result.success = false;
  result.error = std::make_unique<ErrorResponseException>(error);
  if (error.error_type() == pbrpc::LOCK_EXPECTED && lease_holder_ != nullptr) {
    // The storage service no longer sees our lease on the stripe.
    lease_holder_->TriggerRenewalForStripe(stripe);
  }
  // Must follow the storing of the result, which MarkFailedStripe reads back from the map. A
  // retryable failure leaves the stripe's state alone, as the next attempt may still succeed.
  if (!IsRetryableError(error)) MarkFailedStripe(stripe);
}

void EcOperation::MarkFailedStripe(int32_t stripe) {
  const auto found = last_result_.find(stripe);
  CHECK(found != last_result_.end()) << "it != last_result_.end()";
  CHECK(!found->second.success) << "!it->second.success";
  CHECK(found->second.error != nullptr) << "it->second.error";
  if (ec_state_holder_ == nullptr) return;
  if (found->second.error->error_type() == pbrpc::ENTITY_NOT_FOUND) {
    ec_state_holder_->MarkLost(stripe);
  } else {
    ec_state_holder_->MarkOutdated(stripe);
  }
}

std::unordered_set<int> EcOperation::GetSuccessfulStripes() const {
  MutexLock lock(&mutex_);
  std::unordered_set<int> stripes;
  for (const auto& [stripe, result] : last_result_) {
    if (result.success) stripes.insert(stripe);
  }
  return stripes;
}

void EcOperation::RecordStripeOutcome(int32_t stripe, FunctionRef<void()> procedure) {
  try {
    procedure();
  } catch (const ErrorResponseException& error) {
    SetStripeFailed(stripe, error);
    return;
  } catch (const PosixErrorException& error) {
    // The conversion lets a plain ENOENT from the procedure be recognised as a deleted file, which
    // is not retried.
    SetStripeFailed(stripe, ErrorResponseException(error));
    return;
  }
  SetStripeSucceeded(stripe);
}

// With zero stripes and null holders the base Attempt could not work, so the override replaces it
// entirely, including its lease check.
EcGenericOperation::EcGenericOperation(const char* name, std::function<bool()> attempt)
    : EcOperation(name, std::string(), 0, nullptr, nullptr, nullptr), attempt_function_(std::move(attempt)) {}

EcGenericOperation::~EcGenericOperation() = default;

bool EcGenericOperation::Attempt() {
  // An empty function is the caller's fault: std::bad_function_call.
  return attempt_function_();
}

void EcGenericOperation::RunOnStripe(int32_t /*stripe*/) { CHECK(false) << "Unreachable code"; }

}  // namespace velmora
