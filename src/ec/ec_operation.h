#pragma once

// Work that sends one procedure to many stripes of an erasure-coded segment
// and succeeds once enough of them (k data stripes plus the required code
// stripes) did.
//
// EcOperation runs its per-stripe procedure (RunOnStripe) on the stripes
// in parallel, one attempt at a time, keeps the latest result of every
// stripe, and judges after each attempt whether the work is done, must be
// repeated for some stripes, or cannot succeed; stripes that failed for
// good are marked in the segment's EcStateHolder (LOST for a storage file
// that is gone, OUTDATED otherwise).  EcGenericOperation is the same
// contract for work that is not stripe-parallel: a function is the whole
// attempt.  EcRetryLoop (ec/ec_retry_loop.h) repeats the attempts.
//
// Life: an operation serves one piece of work: construct it, run it in one
// EcRetryLoop, read GetSuccessfulStripes, destroy it.  A stripe's result
// only moves from "not run" to a success or a failure; a retryable failure
// is run again in the next attempt and replaced by its new result; a
// success or a permanent failure is final.
//
// Thread safety: an attempt runs its stripes' procedures on the executor,
// which report through SetStripeSucceeded and SetStripeFailed (any thread,
// serialised on the operation's mutex); everything else runs on the
// caller's thread.  Lock order: the operation's mutex before the EC state
// holder's and before the lease holder's lease mutex; nothing that holds
// one of those calls into an operation.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/exceptions.h"
#include "base/function_ref.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class EcLeaseHolder;
class EcStateHolder;
class Executor;

// The outcome of one stripe's part of a coded-segment task; tasks keep one
// per stripe, starting at NONE.  4 is not used.  Which failure gives which
// value is the producing task's.
enum class EcIOResponse : int32_t {
  NONE = 0,                // not run (yet): treated like RETRY
  RETRY = 1,               // failed, may succeed when repeated; health unchanged
  SUCCESS = 2,
  FAILED = 3,              // failed for good in this task: the stripe becomes OUTDATED
  OUT_OF_QUOTA = 5,        // health unchanged
  COMMIT_ID_MISMATCH = 6,  // health unchanged
  STRIPE_LOST = 7,         // the stripe's storage file is gone: the stripe becomes LOST
  FILE_NOT_FOUND = 8,      // the storage path answered ENOENT; health unchanged
};

// Whether a stripe that failed with `error` is run again: not when its
// storage file is gone (ENTITY_NOT_FOUND), it was changed concurrently, its
// lease lock was lost, it was not closed cleanly, most of its replicas are
// unreachable, or the path answered ENOENT; every other failure is.
bool IsRetryableError(const ErrorResponseException& error);

class EcOperation {
 public:
  // `name` (static text) names the work in messages; `description` is the
  // segment's file name.  The stripes are 0 .. num_stripes - 1.  None of the
  // pointers is owned; `ec_state_holder` and `lease_holder` may be null for
  // work that needs neither.
  EcOperation(const char* name, std::string description, int32_t num_stripes, Executor* executor,
              EcStateHolder* ec_state_holder, EcLeaseHolder* lease_holder);
  virtual ~EcOperation();
  EcOperation(const EcOperation&) = delete;
  EcOperation& operator=(const EcOperation&) = delete;

  // One attempt: true when the work is done, false when another attempt is
  // needed.  Throws EcErrorException (EIO, TOO_MANY_STRIPES_LOST) when too
  // many stripes are lost, PosixErrorException ENOENT when the file was
  // deleted, VelmoraException when nothing is left to retry, and whatever a
  // stripe's procedure let escape.
  virtual bool Attempt();
  // Successes an attempt needs: k + the holder's required code stripe
  // writes.
  virtual int32_t GetNumRequiredSuccessfulStripes() const;
  // Whether successful OUTDATED stripes count (repairs write them).
  virtual bool IsRepairOverwrite() const { return false; }
  // An errno to give up with after a failed attempt; kEcKeepTrying (9999)
  // for none.
  virtual int32_t GetGiveUpErrno();
  // The per-stripe procedure; it records its outcome with
  // SetStripeSucceeded or SetStripeFailed (RecordStripeOutcome does both).
  virtual void RunOnStripe(int32_t stripe) = 0;
  // Whether the next attempt runs `stripe`: never-run stripes and stripes
  // whose failure IsRetryableError takes.
  virtual bool IsStripeRetryable(int32_t stripe);
  virtual const char* GetName() const { return name_; }
  // Called before the first attempt and before every further one.
  virtual void ResetAttemptCounters() {}
  // Whether the caller must hold a reference on the segment's lease.
  virtual bool NeedsLease() const { return true; }

  // The outcomes; any thread.  A failure of type LOCK_EXPECTED asks the
  // lease holder to renew the stripe's lease (it stays retryable); one that
  // is not retryable marks the stripe in the EC state holder.
  void SetStripeSucceeded(int32_t stripe) EXCLUDES(mutex_);
  void SetStripeFailed(int32_t stripe, const ErrorResponseException& error) EXCLUDES(mutex_);
  // The stripes whose latest result is a success; read after the retry
  // loop.
  std::unordered_set<int> GetSuccessfulStripes() const EXCLUDES(mutex_);

  uint32_t operation_id() const { return operation_id_; }
  const std::string& description() const { return description_; }
  int32_t num_stripes() const { return num_stripes_; }
  EcStateHolder* ec_state_holder() const { return ec_state_holder_; }
  EcLeaseHolder* lease_holder() const { return lease_holder_; }

 protected:
  // Runs `procedure` for `stripe` and records its outcome: a success when it
  // returns, its failure when it throws ErrorResponseException, or a
  // PosixErrorException as an error response of type ERRNO.  Other
  // exceptions pass (they end the operation).
  void RecordStripeOutcome(int32_t stripe, FunctionRef<void()> procedure);

 private:
  struct StripeResult {
    bool success = false;
    // The latest failure; null after a success.
    std::unique_ptr<ErrorResponseException> error;
  };

  // Counts the successes; logs every failed stripe when they are too few.
  bool EnoughStripesSucceeded() REQUIRES(mutex_);
  void ReportFailure(bool can_retry) REQUIRES(mutex_);
  // Marks a stripe that failed for good in the EC state holder.
  void MarkFailedStripe(int32_t stripe) REQUIRES(mutex_);

  const std::string description_;
  const uint32_t operation_id_;
  const char* const name_;
  const int32_t num_stripes_;
  Executor* const executor_;
  EcStateHolder* const ec_state_holder_;
  EcLeaseHolder* const lease_holder_;
  mutable Mutex mutex_;
  // Ordered by stripe: the summaries list stripes in ascending order.
  std::map<int, StripeResult> last_result_ GUARDED_BY(mutex_);
};

// Work whose whole attempt is `attempt` (true: done).  It has no stripes,
// holders or executor; its attempt checks no lease reference, and its
// RunOnStripe is never run (fatal).
class EcGenericOperation : public EcOperation {
 public:
  EcGenericOperation(const char* name, std::function<bool()> attempt);
  ~EcGenericOperation() override;

  bool Attempt() override;
  void RunOnStripe(int32_t stripe) override;

 private:
  const std::function<bool()> attempt_function_;
};

}  // namespace velmora
