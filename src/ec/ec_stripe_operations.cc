/*
 * Runs three operations over the stripes of an erasure-coded file: sync, commit of a new state,
 * and write-back of one row of cached objects. Each derives from EcOperation and supplies the work
 * for one stripe, plus the errno that ends the operation or kEcKeepTrying. Sync and commit send
 * their request through CallStripeService and report by way of RecordStripeOutcome, while
 * write-back goes through the cached objects and sets the stripe's result itself. Commit id
 * mismatches met on the stripes are gathered in a CommitIdRefusals, which GetGiveUpErrno consults
 * to tell a passing refusal from a lasting one.
 */
#include "ec/ec_stripe_operations.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "cache/stripe_call.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/ec_definitions.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_retry_wait.h"
#include "ec/ec_state_holder.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "pbrpc/RPC.pb.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace velmora {
namespace {

// The returned reference points into the list, so it holds only as long as the list keeps that
// stripe. A negative index is covered too: -1 becomes the largest size_t and at() throws.
const FileStripe& StripeAt(const FileStripeList* stripes, int32_t stripe) {
  // An index outside the list ends the operation (std::out_of_range).
  const FileStripe* found = stripes->at(static_cast<size_t>(stripe)).get();
  // Callers use base_file() without testing it again, so an empty entry has to stop here.
  CHECK(found != nullptr && found->base_file() != nullptr) << "stripe " << stripe;
  return *found;
}

// Sends one request to the stripe's storage service and waits; the answer is
// in call.response().
void CallStripeService(const FileStripe& stripe, StripeCall* call,
                       void (osd::StorageService::*procedure)(RpcControl*, osd::StorageServiceRequest*,
                                                              osd::StorageServiceResponse*)) {
  // The member pointer selects the RPC, which lets sync and commit share this path. The lambda
  // captures locals by reference, which works because Run waits for the answer before this frame
  // ends.
  osd::StorageService* service = stripe.base_file()->storage_service();
  call->Run(nullptr, [&](RpcControl* control, osd::StorageServiceRequest* request,
                         osd::StorageServiceResponse* response) { (service->*procedure)(control, request, response); });
}

int32_t StripeIoPriority(const FileStripe& stripe) { return stripe.object_cache_io()->config()->GetIoPriority(); }

// The failure of a stripe that is not contacted because it is not available.
[[noreturn]] void ThrowStripeIsOutdated() {
  // IO_ERROR without an errno lands in the default branch of NoteStripeError, so an outdated
  // stripe counts neither as a refusal nor as a full device. Write-back weighs such stripes
  // through CountOutdatedOrLostStripes instead.
  throw ErrorResponseException("Stripe is outdated", pbrpc::IO_ERROR, ErrorResponseException::kPosixErrorNone);
}

// Callers run this inside the block that records failures, so a skipped stripe is handled like one
// whose request failed.
void CheckStripeAvailable(EcStateHolder* holder, int32_t stripe) {
  if (!holder->IsStripeAvailable(stripe)) ThrowStripeIsOutdated();
}

}  // namespace

// Counts the attempts in a row in which refusals leave fewer than the required stripes, and
// returns true once there are kAttempts of them. With 6 candidates and 5 required, one mismatch
// leaves 5 and is harmless; two leave 4 and count. Each call may advance the count, so call it
// once per attempt.
bool CommitIdRefusals::LeaveTooFew(int32_t candidates, int32_t required) {
  if (mismatches() == 0 || candidates - mismatches() >= required) {
    // One attempt with enough stripes left breaks the run, and counting starts again from zero.
    refused_attempts_ = 0;
    return false;
  }
  return ++refused_attempts_ >= kAttempts;
}

// --- Sync ---------------------------------------------------------------------

EcSyncOperation::EcSyncOperation(std::string description, Executor* executor, EcStateHolder* ec_state_holder,
                                 EcLeaseHolder* lease_holder, const FileStripeList* stripes)
    : EcOperation("sync", std::move(description), static_cast<int32_t>(stripes->size()), executor, ec_state_holder,
                  lease_holder),
      stripes_(stripes) {}

EcSyncOperation::~EcSyncOperation() = default;

// Sync has no failure of its own that ends it early, so no errno is ever given here.
int32_t EcSyncOperation::GetGiveUpErrno() { return kEcKeepTrying; }

void EcSyncOperation::RunOnStripe(int32_t stripe_no) {
  RecordStripeOutcome(stripe_no, [&] {
    CheckStripeAvailable(ec_state_holder(), stripe_no);
    // The single call must not retry by itself, since repeating a stripe is decided at the level
    // of the operation. The mode applies until the end of this scope.
    ScopedRpcRetryMode never(kNever, true);
    const FileStripe& stripe = StripeAt(stripes_, stripe_no);
    StripeCall call(StripeIoPriority(stripe));
    // Touching the mutable field marks the sub-message as present, although it carries no values.
    call.request()->mutable_sync_file_request();
    CallStripeService(stripe, &call, &osd::StorageService::syncFile);
  });
}

// --- Commit -------------------------------------------------------------------

EcCommitOperation::EcCommitOperation(Executor* executor, EcStateHolder* ec_state_holder, EcLeaseHolder* lease_holder,
                                     const FileStripeList* stripes, std::string description,
                                     std::unordered_set<int> stripes_to_commit, int32_t required_successful_stripes,
                                     int64_t commit_id, bool repair_overwrite, bool all_objects_restored)
    : EcOperation("commit", std::move(description), static_cast<int32_t>(stripes->size()), executor,
                  ec_state_holder, lease_holder),
      stripes_(stripes),
      stripes_to_commit_(std::move(stripes_to_commit)),
      required_successful_stripes_(required_successful_stripes),
      commit_id_(commit_id),
      repair_overwrite_(repair_overwrite),
      all_objects_restored_(all_objects_restored) {
  // Too small a set could never reach the required number of successes, so construction fails
  // before any stripe is contacted: 3 stripes with 4 required throws.
  if (static_cast<int32_t>(stripes_to_commit_.size()) < required_successful_stripes_) {
    // The parameter was moved into the base class, so the text has to come from
    // this->description().
    throw VelmoraException("Cannot commit " + this->description() + ": " +
                           std::to_string(stripes_to_commit_.size()) + " stripes to commit, " +
                           std::to_string(required_successful_stripes_) + " required");
  }
  // Uses the member set because the parameter has been moved from.
  ec_state_holder->ValidateStripesAreCommitable(stripes_to_commit_, commit_id_, repair_overwrite_);
}

EcCommitOperation::~EcCommitOperation() = default;

// Only commit id mismatches can end a commit here; other stripe errors leave it trying.
int32_t EcCommitOperation::GetGiveUpErrno() {
  const auto candidates = static_cast<int32_t>(stripes_to_commit_.size());
  if (!refusals_.LeaveTooFew(candidates, required_successful_stripes_)) return kEcKeepTrying;
  LOG(ERROR) << "Cannot commit " << description() << " to commit id " << commit_id_ << ": "
             << refusals_.mismatches() << " of " << candidates
             << " stripes refuse it with a commit id mismatch, " << required_successful_stripes_
             << " must succeed; gave up after " << CommitIdRefusals::kAttempts << " attempts "
             << ec_state_holder()->ShortStateString();
  return EIO;
}

// Stripes outside the commit set must stay excluded, because RunOnStripe aborts on them.
bool EcCommitOperation::IsStripeRetryable(int32_t stripe) {
  return stripes_to_commit_.contains(stripe) && EcOperation::IsStripeRetryable(stripe);
}

void EcCommitOperation::RunOnStripe(int32_t stripe_no) {
  CHECK(stripes_to_commit_.count(stripe_no) == 1) << "stripes_to_commit_.count(stripe_no) == 1";
  RecordStripeOutcome(stripe_no, [&] {
    // A repair overwrite also contacts stripes that the state holder does not regard as available.
    if (!repair_overwrite_) CheckStripeAvailable(ec_state_holder(), stripe_no);
    ScopedRpcRetryMode never(kNever, true);
    const FileStripe& stripe = StripeAt(stripes_, stripe_no);
    StripeCall call(StripeIoPriority(stripe));
    osd::StorageServiceRequest* request = call.request();
    // Taken from the lease holder on each run, whereas write-back uses the id passed to its
    // constructor.
    request->set_lock_owner_id(lease_holder()->lock_owner_id());
    osd::CommitEcStateRequest* commit = request->mutable_commit_ec_state_request();
    commit->set_commit_id(commit_id_);
    // Both are true or absent, never false.
    if (repair_overwrite_) commit->set_repair_overwrite(true);
    if (all_objects_restored_) commit->set_all_objects_restored(true);
    // Sends along the object commit ids that the state holder has for this stripe at the time of
    // the call.
    for (const int64_t id : ec_state_holder()->GetObjectCommitIdsForStripe(stripe_no)) {
      commit->add_expected_object_commit_id(id);
    }
    // Counted before the call, so a failed commit appears in both counters. A stripe rejected as
    // unavailable appears in neither.
    ec_definitions::commits_sent.Increment();
    try {
      CallStripeService(stripe, &call, &osd::StorageService::commitEcState);
    } catch (const ErrorResponseException& error) {
      ec_definitions::commits_failed.Increment();
      // The mismatch is noted for GetGiveUpErrno, then the exception goes on so that the stripe is
      // still recorded as failed.
      if (error.error_type() == pbrpc::COMMIT_ID_MISMATCH) refusals_.Note();
      throw;
    } catch (const PosixErrorException&) {
      ec_definitions::commits_failed.Increment();
      throw;
    }
    // The size update is optional in the answer and is passed to the cache only when present.
    if (call.response()->has_file_size_update()) {
      stripe.object_cache_io()->UpdateFileSizeFromWriteResponse(call.response()->file_size_update());
    }
  });
}

// --- Write-back -------------------------------------------------------------------

EcWritebackOperation::EcWritebackOperation(std::string description, Executor* executor,
                                           EcStateHolder* ec_state_holder, EcLeaseHolder* lease_holder,
                                           std::unordered_set<int> stripes_to_write_back,
                                           StripeWritten on_stripe_written,
                                           std::unordered_set<int> stripes_to_update_commit_id,
                                           const std::vector<CachedObject*>* row_objects, int64_t object_number,
                                           int32_t required_successful_stripes, int64_t new_object_commit_id,
                                           bool repair_overwrite, std::string lock_owner_id)
    : EcOperation("write", std::move(description),
                  ec_state_holder->num_data_stripes() + ec_state_holder->num_code_stripes(), executor,
                  ec_state_holder, lease_holder),
      row_objects_(row_objects),
      lock_owner_id_(std::move(lock_owner_id)),
      object_number_(object_number),
      new_object_commit_id_(new_object_commit_id),
      repair_overwrite_(repair_overwrite),
      stripes_to_write_back_(std::move(stripes_to_write_back)),
      stripes_to_update_commit_id_(std::move(stripes_to_update_commit_id)),
      required_successful_stripes_(required_successful_stripes),
      on_stripe_written_(std::move(on_stripe_written)) {}

EcWritebackOperation::~EcWritebackOperation() = default;

// A stripe in neither set has no work in this row, so it is not tried again.
bool EcWritebackOperation::IsStripeRetryable(int32_t stripe) {
  if (!stripes_to_write_back_.contains(stripe) && !stripes_to_update_commit_id_.contains(stripe)) return false;
  return EcOperation::IsStripeRetryable(stripe);
}

// Quota and full-device findings describe one attempt only. If they were kept, an error that has
// since cleared would still make GetGiveUpErrno end the operation.
void EcWritebackOperation::ResetAttemptCounters() {
  out_of_quota_.exchange(false);
  num_device_full_stripes_.exchange(0);
  refusals_.StartAttempt();
}

// Sorts a failure into the counters that GetGiveUpErrno reads. It does not mark the stripe as
// failed; RunOnStripe does that next.
void EcWritebackOperation::NoteStripeError(int32_t stripe, const ErrorResponseException& error) {
  switch (error.error_type()) {
    case pbrpc::COMMIT_ID_MISMATCH:
      refusals_.Note();
      break;
    case pbrpc::DEVICE_FULL:
      num_device_full_stripes_.fetch_add(1);
      break;
    case pbrpc::OUT_OF_QUOTA:
      out_of_quota_.store(true);
      break;
    // Logged but not counted, so it does not by itself end the operation.
    case pbrpc::CONCURRENT_MODIFICATION:
      LOG(WARNING) << "Failed to write back stripe " << stripe << " of file " << description()
                   << " due to unexpected error: " << error.what();
      break;
    case pbrpc::ERRNO:
      // The RPC layer raises these two as POSIX failures.
      if (error.posix_errno() == ENOSPC) num_device_full_stripes_.fetch_add(1);
      if (error.posix_errno() == EDQUOT) out_of_quota_.store(true);
      break;
    default:
      break;
  }
}

// Writes the object back, or only moves its commit id forward, or does nothing. Both caught
// exception types become a stripe failure; anything else, such as std::out_of_range from the row
// lookup, leaves this method.
void EcWritebackOperation::RunOnStripe(int32_t stripe) {
  bool written = false;
  try {
    if (!repair_overwrite_) CheckStripeAvailable(ec_state_holder(), stripe);
    ScopedRpcRetryMode never(kNever, true);
    CachedObject* object = row_objects_->at(static_cast<size_t>(stripe));
    CHECK(object != nullptr) << description() << " stripe " << stripe << " row " << object_number_;
    const int64_t expected = ec_state_holder()->GetObjectCommitId(stripe, object_number_);
    // Tested first, so a stripe that is in both sets is written back and gets no separate commit
    // id update.
    if (stripes_to_write_back_.contains(stripe)) {
      written = object->WriteBackEc(new_object_commit_id_, repair_overwrite_, expected, lock_owner_id_);
    } else if (stripes_to_update_commit_id_.contains(stripe) && expected > 0) {
      // Reached only with an expected id above zero. With zero or less nothing is sent, written
      // stays false, and the stripe still succeeds without the callback.
      CHECK(!repair_overwrite_) << "!repair_overwrite_: Must not update EC OCIds during "
                                << "repair to avoid getting FILE_IS_FROZEN errors";
      object->UpdateEcObjectCommit(lock_owner_id_, expected, new_object_commit_id_);
      written = true;
    }
  } catch (const ErrorResponseException& error) {
    NoteStripeError(stripe, error);
    SetStripeFailed(stripe, error);
    return;
  } catch (const PosixErrorException& error) {
    // Converting first lets NoteStripeError handle both exception types in one switch.
    const ErrorResponseException converted(error);
    NoteStripeError(stripe, converted);
    SetStripeFailed(stripe, converted);
    return;
  }
  // Outside every lock of the operation.
  if (written && on_stripe_written_) on_stripe_written_(stripe);
  SetStripeSucceeded(stripe);
}

// The checks go from lasting causes to those that depend on the retry mode, and the first match
// decides the errno.
int32_t EcWritebackOperation::GetGiveUpErrno() {
  EcStateHolder* holder = ec_state_holder();
  const int32_t m = holder->num_code_stripes();
  // With 4 data stripes, 2 code stripes and a write minimum of 5, one code write is required. Two
  // outdated or lost stripes then exceed 2 - 1 and give EIO, as only 4 remain.
  const int32_t required_code_writes = holder->GetMinStripesForWrite() - holder->num_data_stripes();
  if (holder->CountOutdatedOrLostStripes() > m - required_code_writes) return EIO;
  // More than m refusals leave fewer stripes than there are data stripes, so this ends at once
  // without waiting for kAttempts.
  if (refusals_.mismatches() > m) return EIO;
  // Merging into a set counts a stripe found in both sets once.
  std::unordered_set<int> candidates = stripes_to_write_back_;
  candidates.insert(stripes_to_update_commit_id_.begin(), stripes_to_update_commit_id_.end());
  if (refusals_.LeaveTooFew(static_cast<int32_t>(candidates.size()), required_successful_stripes_)) {
    LOG(ERROR) << "Cannot write back row " << object_number_ << " of " << description() << ": "
               << refusals_.mismatches() << " of " << candidates.size()
               << " stripes refuse it with a commit id mismatch, " << required_successful_stripes_
               << " must succeed; gave up after " << CommitIdRefusals::kAttempts << " attempts "
               << holder->ShortStateString();
    return EIO;
  }
  // In other retry modes a full device or an exhausted quota does not end the operation.
  if (GetCurrentRpcRetryMode() != kForeverUnlessFull) return kEcKeepTrying;
  // Quota comes before space, so EDQUOT is returned when both apply.
  if (out_of_quota_.load()) return EDQUOT;
  // Lost stripes add to the full ones: with m = 2, one of each is enough for ENOSPC.
  if (num_device_full_stripes_.load() + holder->CountLostStripes() >= m) return ENOSPC;
  return kEcKeepTrying;
}

}  // namespace velmora
