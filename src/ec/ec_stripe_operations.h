#pragma once

// The stripe-parallel procedures of an erasure-coded segment that change or
// settle its stripes, each an EcOperation run by an EcRetryLoop:
//
//   EcSyncOperation ("sync"): every stripe's storage service makes the
//     stripe's data durable (syncFile).
//   EcCommitOperation ("commit"): a set of stripes moves to a new segment
//     commit id (commitEcState), each naming the object commit ids it is
//     expected to hold.
//   EcWritebackOperation ("write"): one coding row's objects are written
//     back to their stripes under a new object commit id, or only get that
//     id, each under the object commit id the segment expects; every stripe
//     that reached storage is reported to a callback.
//
// A stripe that is not available (neither UNUSED nor HEALTHY) is not
// contacted: it fails with the retryable "Stripe is outdated" (IO_ERROR)
// until the operation is done, except for repairs, which write OUTDATED
// stripes too.  Every request runs under the forced RPC retry mode "never":
// the RPC layer makes one attempt, and every repetition is the retry loop's.
//
// Life: constructed for one piece of work on the caller's stack, run once,
// destroyed; nothing is sent by a constructor or destructor.  The stripes,
// row objects, holders and callback outlive the operation.
//
// Thread safety: RunOnStripe runs on the executor, one task per stripe and
// attempt; the write-back's counters are atomics read after the attempt's
// join; the callback is called without the operation's mutex, possibly for
// several stripes at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ec/ec_operation.h"

namespace velmora {

class CachedObject;
class FileStripe;

using FileStripeList = std::vector<std::unique_ptr<FileStripe>>;

// The commit id mismatches of an operation's attempts.  A stripe that
// refuses a commit or write-back with a mismatch holds other objects than
// this client expects, and the same request meets the same refusal: once
// the refusals leave too few stripes to succeed in kAttempts attempts in a
// row, the work gives up rather than retrying for ever.  The attempts in
// between give a refusal that clears time to do so.
//
// Thread safety: Note runs on the stripe tasks; StartAttempt and
// LeaveTooFew on the retry loop's thread, outside the attempts.
class CommitIdRefusals {
 public:
  static constexpr int32_t kAttempts = 4;

  void StartAttempt() { mismatches_.store(0); }
  void Note() { mismatches_.fetch_add(1); }
  int32_t mismatches() const { return mismatches_.load(); }
  // After an attempt over `candidates` stripes of which `required` must
  // succeed: true when the refusals left too few for the kAttempts-th
  // attempt in a row.
  bool LeaveTooFew(int32_t candidates, int32_t required);

 private:
  std::atomic<int32_t> mismatches_{0};
  int32_t refused_attempts_ = 0;
};

class EcSyncOperation : public EcOperation {
 public:
  EcSyncOperation(std::string description, Executor* executor, EcStateHolder* ec_state_holder,
                  EcLeaseHolder* lease_holder, const FileStripeList* stripes);
  ~EcSyncOperation() override;

  void RunOnStripe(int32_t stripe) override;
  int32_t GetGiveUpErrno() override;
  bool NeedsLease() const override { return false; }

 private:
  const FileStripeList* const stripes_;
};

// A commit gives up with EIO (logged) when commit id mismatches leave too
// few stripes of its set for CommitIdRefusals::kAttempts attempts in a row.
class EcCommitOperation : public EcOperation {
 public:
  // Throws VelmoraException, and no operation exists, when fewer stripes are
  // given than `required_successful_stripes` or the holder finds the set
  // not commitable (ValidateStripesAreCommitable).
  EcCommitOperation(Executor* executor, EcStateHolder* ec_state_holder, EcLeaseHolder* lease_holder,
                    const FileStripeList* stripes, std::string description, std::unordered_set<int> stripes_to_commit,
                    int32_t required_successful_stripes, int64_t commit_id, bool repair_overwrite,
                    bool all_objects_restored);
  ~EcCommitOperation() override;

  void RunOnStripe(int32_t stripe) override;
  int32_t GetNumRequiredSuccessfulStripes() const override { return required_successful_stripes_; }
  bool IsRepairOverwrite() const override { return repair_overwrite_; }
  int32_t GetGiveUpErrno() override;
  // Only stripes of the set are ever run.
  bool IsStripeRetryable(int32_t stripe) override;
  void ResetAttemptCounters() override { refusals_.StartAttempt(); }
  bool NeedsLease() const override { return true; }

  int64_t commit_id() const { return commit_id_; }
  const std::unordered_set<int>& stripes_to_commit() const { return stripes_to_commit_; }

 private:
  const FileStripeList* const stripes_;
  const std::unordered_set<int> stripes_to_commit_;
  const int32_t required_successful_stripes_;
  const int64_t commit_id_;
  const bool repair_overwrite_;
  const bool all_objects_restored_;
  CommitIdRefusals refusals_;
};

class EcWritebackOperation : public EcOperation {
 public:
  // Called with a stripe whose object data or object commit id reached its
  // storage service.
  using StripeWritten = std::function<void(int)>;

  // `row_objects` holds the row's object of stripe s at s (k + m of them).
  EcWritebackOperation(std::string description, Executor* executor, EcStateHolder* ec_state_holder,
                       EcLeaseHolder* lease_holder, std::unordered_set<int> stripes_to_write_back,
                       StripeWritten on_stripe_written, std::unordered_set<int> stripes_to_update_commit_id,
                       const std::vector<CachedObject*>* row_objects, int64_t object_number,
                       int32_t required_successful_stripes, int64_t new_object_commit_id, bool repair_overwrite,
                       std::string lock_owner_id);
  ~EcWritebackOperation() override;

  void RunOnStripe(int32_t stripe) override;
  int32_t GetNumRequiredSuccessfulStripes() const override { return required_successful_stripes_; }
  bool IsRepairOverwrite() const override { return repair_overwrite_; }
  // EIO once more stripes are OUTDATED or LOST than the code stripes left
  // over by the required code writes cover, or more than m stripes reported
  // a commit id mismatch in the latest attempt, or when mismatches left too
  // few stripes of its sets for CommitIdRefusals::kAttempts attempts in a
  // row; in the retry mode forever-unless-full also EDQUOT (a stripe out of
  // quota) and ENOSPC (full devices and lost stripes reach m).
  int32_t GetGiveUpErrno() override;
  bool IsStripeRetryable(int32_t stripe) override;
  void ResetAttemptCounters() override;
  bool NeedsLease() const override { return true; }

 private:
  void NoteStripeError(int32_t stripe, const ErrorResponseException& error);

  const std::vector<CachedObject*>* const row_objects_;
  const std::string lock_owner_id_;
  const int64_t object_number_;
  const int64_t new_object_commit_id_;
  const bool repair_overwrite_;
  const std::unordered_set<int> stripes_to_write_back_;
  const std::unordered_set<int> stripes_to_update_commit_id_;
  const int32_t required_successful_stripes_;
  const StripeWritten on_stripe_written_;
  std::atomic<bool> out_of_quota_{false};
  std::atomic<int32_t> num_device_full_stripes_{0};
  CommitIdRefusals refusals_;
};

}  // namespace velmora
