// The coded segment's repair of stripes that fell behind: catch-up (the
// OUTDATED stripes are reconciled with the file's truncate state, refilled
// row by row from the healthy stripes and committed), the rebuild of named
// stripes (emptied on storage, then caught up), the rebuild of one coding
// row, and the rebuild state maintenance tools read.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include "JNI/JNI.pb.h"
#include "base/exceptions.h"
#include "base/text.h"
#include "cache/object_cache_io.h"
#include "ec/ec_operation.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

// Sets the segment's maintenance flag for a scope; cleared on every exit.
class MaintenanceScope {
 public:
  explicit MaintenanceScope(CodedSegment* segment) : segment_(segment) { segment_->set_maintenance_running(true); }
  ~MaintenanceScope() { segment_->set_maintenance_running(false); }
  // A copy would clear the flag in its destructor while the first scope is still running, so
  // copying is ruled out.
  MaintenanceScope(const MaintenanceScope&) = delete;
  MaintenanceScope& operator=(const MaintenanceScope&) = delete;

 private:
  CodedSegment* const segment_;
};

// The numbers come out in the set's iteration order, which is not sorted, so the text is for
// messages and not for comparing.
std::string JoinStripes(const std::unordered_set<int>& stripes) {
  std::string text;
  for (const int stripe : stripes) {
    if (!text.empty()) text += ",";
    text += std::to_string(stripe);
  }
  return text;
}

}  // namespace

// Valid numbers run from 0 to data plus coding blocks minus one: with 4+2, stripe 5 passes while
// -1 and 6 throw EINVAL. Later code uses the numbers as indexes into per-stripe vectors, so the
// public entry points call this first. An empty list passes.
void CodedSegment::CheckStripeNumbers(const vl::vector<int>& stripes) const {
  for (const int stripe : stripes) {
    if (stripe >= 0 && stripe < data_blocks_ + coding_blocks_) continue;
    throw PosixErrorException("Stripe " + std::to_string(stripe) + " is not a stripe of file " + name_ + " (" +
                                  std::to_string(data_blocks_ + coding_blocks_) + " stripes)",
                              EINVAL);
  }
}

// Call this only from inside a catch handler, because the bare throw at the end passes on the
// exception being handled. What changes is the errno: too many unavailable stripes becomes EAGAIN
// as long as no more stripes are lost than there are coding blocks. With 4+2, two lost stripes
// still give EAGAIN, while three leave the error as it came.
void CodedSegment::RethrowUnavailability(const EcErrorException& error) const {
  // Unreachable stripes that are not lost come back: the caller retries.
  if (error.ec_error() == EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE && error.posix_errno() != EAGAIN &&
      ec_state_holder_.CountLostStripes() <= coding_blocks_) {
    throw EcErrorException(error.what(), EAGAIN, error.ec_error());
  }
  throw;
}

// ---------------------------------------------------------------------------
// Catch-up

void CodedSegment::CatchUp(const vl::vector<int>& stripes) {
  // Checked before the lease is asked for, so a wrong number costs no request to storage.
  CheckStripeNumbers(stripes);
  // Maintenance waits for devices only within the interactive bound.
  ScopedRpcRetryMode interactive(kInteractive, true);
  try {
    // Declared outside the inner try so that the lease lives through the whole catch-up. The state
    // lock below is declared later and therefore released first, which means the mutex is free
    // before the lease is given back.
    EcLeaseReference lease;
    try {
      lease = EnsureRepairableLocked();
    } catch (const EcErrorException& error) {
      // Another client holds the lease: nothing is reported caught up, so
      // the segment stays listed for a later catch-up.
      if (error.ec_error() == EcErrorException::LEASE_LOCKED) return;
      throw;
    }
    MutexLock state_lock(&state_mutex_);
    try {
      CatchUpUnmutexed(stripes, true);
    } catch (const EcErrorException& error) {
      RethrowUnavailability(error);
    }
  } catch (const PosixErrorException& error) {
    if (error.posix_errno() == EPERM) LOG(ERROR) << "CatchUp for " << name_ << " failed with error: " << error.what();
    throw;
  }
}

// The caller holds the lease and the state mutex. The steps depend on their order: ask the stripes
// for sizes and state, bring each in line with the truncate state, refill the planned rows, then
// commit. A stripe that was not named may fail and is left behind; a named one must end up to date
// or the call throws.
void CodedSegment::CatchUpUnmutexed(const vl::vector<int>& stripes_to_catchup, bool maintenance) {
  ec_state_holder_.CheckReadable();
  MaintenanceScope maintenance_scope(this);
  // Comes before the early return and before any change on storage, so naming a lost stripe is an
  // error even when the segment has nothing to catch up.
  for (const int stripe : stripes_to_catchup) {
    if (ec_state_holder_.IsStripeAccessible(stripe)) continue;
    throw EcErrorException("Stripe " + std::to_string(stripe) + " of file " + name_ + " is unavailable or lost",
                           EAGAIN, EcErrorException::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE);
  }
  if (!ec_state_holder_.NeedsCatchUp()) return;
  file_definitions::catchedup_segments.Increment();

  const int32_t stripe_count = data_blocks_ + coding_blocks_;
  // Both vectors are indexed by stripe number. An entry of sizes that stays empty marks a stripe
  // without an answer, and the loop below counts it as failed.
  FileSizeUpdates sizes(static_cast<size_t>(stripe_count));
  vl::vector<int> markers(static_cast<size_t>(stripe_count), 0);
  RetrieveFileSizeAndEcStateFromStorage(&sizes, &markers);

  const int64_t layout_version = stripe_base_file(0)->file_layout_version();
  // Read once after the retrieval; the repair truncates and the final commit all use this same id.
  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId();
  const FileSizeRecord record = GetFileSizeRecord();
  const int64_t logical_size = record.logical_size_in_bytes();
  const int64_t truncate_epoch = record.truncate_epoch();

  // recovered collects the stripes to commit at the end, failures those that must be left alone.
  // Every step that adds a stripe to failures also keeps it out of recovered, and the check before
  // the commit relies on that.
  std::unordered_set<int> recovered;
  std::unordered_set<int> failures;
  // The stripes' files against the file's truncate state.
  for (int32_t stripe = 0; stripe < stripe_count; ++stripe) {
    const auto& size = sizes[static_cast<size_t>(stripe)];
    if (!size.has_value()) {
      failures.insert(stripe);
      continue;
    }
    // Entered up front, so an outdated stripe is committed even if the plan below has no row for
    // it.
    if (ec_state_holder_.IsStripeOutdated(stripe)) recovered.insert(stripe);
    const int64_t expected = stripes_[static_cast<size_t>(stripe)]->GetStripeSize(logical_size);
    if (size->truncate_epoch() == truncate_epoch) {
      // Only surplus is cut here. With 64 KiB objects, 4 KiB blocks and a 4+2 file of two rows and
      // three blocks, a coding stripe should hold 2 * 65536 + 4096 = 135168 bytes; one holding
      // 147456 is cut back to that. A stripe that is too short is left to the repair plan.
      if (expected < size->size_in_bytes()) {
        TruncateOnCatchup(stripe, expected, truncate_epoch, commit_id, &recovered, &failures);
      }
      continue;
    }
    // The stripe missed a truncate: emptied, then refilled from row 0.
    EcIOResponse result = EcIOResponse::NONE;
    ResetStripeForRebuild(stripe, truncate_epoch, &result);
    if (result != EcIOResponse::SUCCESS) {
      failures.insert(stripe);
      recovered.erase(stripe);
    }
    // The local state is reset even if the storage call failed. Such a stripe is in failures by
    // then, which keeps it out of the row repairs and the commit.
    ec_state_holder_.ResetStripeForRebuild(stripe);
  }

  // Made only now because the resets and truncates above change the state holder that the plan is
  // drawn from.
  const CatchUpRepairPlan plan = ec_state_holder_.GetCatchUpRepairPlan(logical_size);
  for (const auto& [row, planned] : plan) {
    vl::vector<int> to_recover;
    for (const int stripe : planned) {
      if (failures.contains(stripe)) continue;
      to_recover.push_back(stripe);
      recovered.insert(stripe);
    }
    // Without a positive commit id the row has no object to refill. Its stripes were already added
    // to recovered and so still take part in the commit.
    const int64_t target_commit_id = ec_state_holder_.GetMaxObjectCommitIdForRow(row);
    if (target_commit_id <= 0 || to_recover.empty()) continue;
    CodingRowHolder holder;
    {
      // The lock order is state mutex, then acquire mutex, the same as in RebuildObject. The
      // acquire mutex is dropped once the row is obtained; the holder keeps the row locked during
      // the recovery.
      MutexLock acquire_lock(&coding_row_manager_.acquire_mutex());
      holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
          &acquire_lock,
          {.object_no = row, .lock_owner_id = ec_lease_holder_.lock_owner_id(), .under_state_mutex = true});
    }
    // Throws when a stripe of stripes_to_catchup cannot be repaired.
    const vl::vector<int> failed =
        holder.row()->RecoverRow(to_recover, stripes_to_catchup, logical_size, target_commit_id);
    // One failed row disqualifies the stripe as a whole: later rows skip it through failures, and
    // it is not committed, because a commit would claim data it lacks.
    for (const int stripe : failed) {
      CHECK(std::find(stripes_to_catchup.begin(), stripes_to_catchup.end(), stripe) == stripes_to_catchup.end())
          << "a failed stripe was to be caught up: " << JoinIntegers(stripes_to_catchup, ",");
      recovered.erase(stripe);
      failures.insert(stripe);
    }
  }
  // Stops the process rather than committing a stripe whose repair is known to be incomplete.
  for (const int stripe : recovered) {
    CHECK(!failures.contains(stripe)) << " to commit: " << JoinStripes(recovered) << ", failed: "
                                      << JoinStripes(failures);
  }

  // Must stay after the row loop. When the repair of a named stripe throws, control leaves before
  // this point and no stripe is committed.
  RunCommitOperation(recovered, commit_id, static_cast<int32_t>(recovered.size()), true, true);
  // Stripes that were not named are not looked at here, so one that stayed silent does not fail
  // the call.
  for (const int stripe : stripes_to_catchup) {
    if (!ec_state_holder_.IsStripeUpToDate(stripe)) {
      throw EcErrorException("Stripe not healthy after catchup", EAGAIN,
                             EcErrorException::CATCHUP_DID_NOT_YIELD_HEALTHY);
    }
  }
  // Reported only when no stripe of the segment is behind any more. Success for the named stripes
  // alone is not enough, since the others would then drop off the list of work.
  if (!ec_state_holder_.NeedsCatchUp() && file_size_updater_ != nullptr) {
    file_size_updater_->MarkSegmentCaughtUp(segment_start_offset_, layout_version);
  }
  // The maintenance argument decides nothing but whether this line is logged.
  if (!maintenance) LOG(INFO) << "Catchup on " << name_ << " completed " << ec_state_holder_.ShortStateString();
}

// Failures are recorded in the two sets and in the state holder instead of being thrown, so
// trouble with one stripe does not end the caller's loop over the others.
void CodedSegment::TruncateOnCatchup(int32_t stripe, int64_t new_stripe_size, int64_t truncate_epoch,
                                     int64_t target_commit_id, std::unordered_set<int>* stripes_recovered,
                                     std::unordered_set<int>* stripes_with_failures) {
  const auto failed = [&](const std::string& text, bool lost) {
    // Logged before the marking below, so the state string shows the stripe as it was before the
    // failure.
    LOG(INFO) << "TruncateOnCatchup on " << name_ << ", stripe_no " << stripe << ", new stripe size "
              << new_stripe_size << ", target_commit_id " << target_commit_id << " failed. " << text << " "
              << ec_state_holder_.ShortStateString();
    stripes_recovered->erase(stripe);
    stripes_with_failures->insert(stripe);
    // A missing file makes the stripe lost. After any other error it counts as outdated, which
    // leaves it open to a later catch-up.
    if (lost) {
      ec_state_holder_.MarkLost(stripe);
    } else {
      ec_state_holder_.MarkOutdated(stripe);
    }
  };
  try {
    // The state mutex is held during this call, and retries are turned off for it.
    ScopedRpcRetryMode never(kNever, false);
    // The literal true is the repair_overwrite argument, which TruncateStripeOnStorage passes by
    // name.
    stripe_cache(stripe)->TruncateEc(new_stripe_size, truncate_epoch, target_commit_id, true, &ec_state_holder_,
                                     ec_lease_holder_.lock_owner_id());
    // Committed again at the end of the catch-up.
    if (ec_state_holder_.IsStripeUpToDate(stripe)) stripes_recovered->insert(stripe);
    // Reached only if the truncate succeeded. It fits the stripe's object commit ids to the new
    // length before the repair plan is made from them.
    ec_state_holder_.ResizeObjectCommitIds(stripe, new_stripe_size, target_commit_id);
  } catch (const ErrorResponseException& error) {
    failed(error.what(), error.error_type() == pbrpc::ENTITY_NOT_FOUND);
  } catch (const VelmoraException& error) {
    failed(error.what(), false);
  }
}

// Turns a storage error into the answer that ResetStripeForRebuild and TruncateStripeOnStorage
// hand to their callers. RETRY means another attempt may help; FAILED and STRIPE_LOST mean it will
// not. The function itself repeats nothing.
EcIOResponse CodedSegment::StripeCallFailure(const char* operation, int32_t stripe,
                                             const ErrorResponseException& error) {
  const auto retried = [&] {
    LOG(INFO) << operation << " for " << name_ << " failed. Stripe_no: " << stripe << ": " << error.what()
              << " --> Stripe is retried.";
    return EcIOResponse::RETRY;
  };
  switch (error.error_type()) {
    case pbrpc::COMMIT_ID_MISMATCH:
      LOG(INFO) << operation << " for " << name_ << " failed. Stripe_no: " << stripe << ": " << error.what()
                << " --> Consider stripe as lost.";
      return EcIOResponse::FAILED;
    case pbrpc::ENTITY_NOT_FOUND:
      LOG(INFO) << operation << " failed on lost stripe " << stripe << ", " << name_ << " "
                << ec_state_holder_.ShortStateString();
      return EcIOResponse::STRIPE_LOST;
    case pbrpc::LOCK_EXPECTED:
      // A lost stripe's lock is not coming back.
      if (ec_state_holder_.IsStripeLost(stripe)) return EcIOResponse::FAILED;
      // The renewal is started before RETRY is returned, because the next attempt needs the lock
      // that storage found missing.
      ec_lease_holder_.TriggerRenewalForStripe(stripe);
      return retried();
    default:
      return retried();
  }
}

// Empties the stripe on storage only; the caller has to call the state holder's method of the same
// name as well. The outcome arrives in result, which is set on every handled path.
void CodedSegment::ResetStripeForRebuild(int32_t stripe, int64_t truncate_epoch, EcIOResponse* result) {
  try {
    stripe_cache(stripe)->ResetStripeForRebuild(ec_lease_holder_.lock_owner_id(), truncate_epoch);
    *result = EcIOResponse::SUCCESS;
  } catch (const ErrorResponseException& error) {
    *result = StripeCallFailure("ResetStripeForRebuild", stripe, error);
  } catch (const PosixErrorException& error) {
    if (error.posix_errno() == ENOENT) {
      *result = EcIOResponse::FILE_NOT_FOUND;
      return;
    }
    // Any other errno is final here, whereas TruncateStripeOnStorage answers RETRY in the same
    // case.
    LOG(ERROR) << "ResetStripeForRebuild for " << name_ << " failed unexpectedly. Stripe_no: " << stripe << ": "
               << error.what();
    *result = EcIOResponse::FAILED;
  } catch (const VelmoraException& error) {
    LOG(INFO) << "ResetStripeForRebuild for " << name_ << " failed. Stripe_no: " << stripe << ": " << error.what()
              << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  }
}

void CodedSegment::TruncateStripeOnStorage(int32_t stripe, int64_t new_stripe_size, int64_t truncate_epoch,
                                           int64_t commit_id, bool repair_overwrite, EcIOResponse* result) {
  ScopedRpcRetryMode never(kNever, true);
  // Stands outside the try, so a failure of this check reaches the caller as an exception and is
  // not turned into RETRY.
  ec_lease_holder_.VerifyReference();
  try {
    stripe_cache(stripe)->TruncateEc(new_stripe_size, truncate_epoch, commit_id, repair_overwrite, &ec_state_holder_,
                                     ec_lease_holder_.lock_owner_id());
    *result = EcIOResponse::SUCCESS;
  } catch (const ErrorResponseException& error) {
    // ENOENT can arrive in two forms, as an error response carrying an errno or as a
    // PosixErrorException. Both end as FILE_NOT_FOUND.
    if (error.error_type() == pbrpc::ERRNO && error.posix_errno() == ENOENT) {
      // The file is gone (deleted): asking again cannot help.
      LOG(INFO) << "TruncateOnStorage for " << name_ << " failed. Stripe_no: " << stripe << ": " << error.what()
                << " --> The file does not exist.";
      *result = EcIOResponse::FILE_NOT_FOUND;
      return;
    }
    *result = StripeCallFailure("TruncateOnStorage", stripe, error);
  } catch (const PosixErrorException& error) {
    const bool gone = error.posix_errno() == ENOENT;
    LOG(INFO) << "TruncateOnStorage for " << name_ << " failed. Stripe_no: " << stripe << ": " << error.what()
              << (gone ? " --> The file does not exist." : " --> Stripe is retried.");
    *result = gone ? EcIOResponse::FILE_NOT_FOUND : EcIOResponse::RETRY;
  } catch (const VelmoraException& error) {
    LOG(INFO) << "TruncateOnStorage for " << name_ << " failed. Stripe_no: " << stripe << ": " << error.what()
              << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  }
}

// ---------------------------------------------------------------------------
// Rebuilds

void CodedSegment::RebuildObject(int64_t row, const vl::vector<int>& stripes) {
  CheckStripeNumbers(stripes);
  // Only the lower bound is an error. A row past the end, say row 5 of a two-row file, returns
  // quietly further down because it has no commit id.
  if (row < 0) throw PosixErrorException("Row " + std::to_string(row) + " of file " + name_ + " does not exist", EINVAL);
  TraceSpan span("CodingRowManager::RebuildObject::begin", "CodingRowManager::RebuildObject::end");
  ScopedRpcRetryMode interactive(kInteractive, true);
  try {
    // Unlike in CatchUp, a lease held by another client is not swallowed here; the caller gets the
    // exception.
    EcLeaseReference lease = EnsureRepairableLocked();
    ec_state_holder_.CheckReadable();
    const int64_t logical_size = GetFileSizeRecord().logical_size_in_bytes();
    // Any outdated stripe blocks the rebuild, even one that was not named: with stripe 0 outdated,
    // rebuilding stripe 1 is refused.
    if (ec_state_holder_.NeedsCatchUp()) throw PosixErrorException("File needs catchup", EPERM);
    // A row the segment does not hold has no object commit id: nothing to do.
    const int64_t target_commit_id = ec_state_holder_.GetMaxObjectCommitIdForRow(row);
    if (target_commit_id <= 0) return;
    CodingRowHolder holder;
    {
      // The acquisition is made as under the state mutex: no commit wait.
      MutexLock state_lock(&state_mutex_);
      // Both mutexes are released at the end of this block. The recovery then runs under the row's
      // lock and the lease, so the state mutex is not held during its storage calls, as it is in a
      // catch-up.
      MutexLock acquire_lock(&coding_row_manager_.acquire_mutex());
      holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
          &acquire_lock,
          {.object_no = row, .lock_owner_id = ec_lease_holder_.lock_owner_id(), .under_state_mutex = true});
    }
    try {
      // The same list is passed twice: every stripe to recover is also one that must succeed, so a
      // failure throws and the returned list can be ignored. No commit follows, since only objects
      // of a row already committed are rewritten.
      holder.row()->RecoverRow(stripes, stripes, logical_size, target_commit_id);
    } catch (const EcErrorException& error) {
      RethrowUnavailability(error);
    }
  } catch (const PosixErrorException& error) {
    if (error.posix_errno() == EPERM) {
      LOG(ERROR) << "RebuildObject for " << name_ << " failed with error: " << error.what();
    }
    throw;
  }
}

void CodedSegment::RebuildStripes(const vl::vector<int>& stripes) {
  CheckStripeNumbers(stripes);
  // Rebuilt stripes are emptied first, so the remaining ones must supply all the data. With 4+2,
  // two stripes can be rebuilt and three are refused with EIO before any request is sent.
  if (static_cast<int32_t>(stripes.size()) > coding_blocks_) {
    const std::string text = "Cannot rebuild stripes of file " + name_ + "Asked to repair " +
                             std::to_string(stripes.size()) + " stripes, but only " + std::to_string(coding_blocks_) +
                             " parity blocks are available." +
                             " Please make sure that all devices and services are available and " +
                             " run according maintenance tasks.";
    LOG(ERROR) << text;
    throw EcErrorException(text, EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
  }
  TraceSpan span("CodingRowManager::RebuildStripes::begin", "CodingRowManager::RebuildStripes::end");
  if (!is_writeable()) throw PosixErrorException("Trying to write on a read-only file handle.", EPERM);
  ScopedRpcRetryMode interactive(kInteractive, true);
  try {
    MaintenanceScope maintenance_scope(this);
    EcLeaseReference lease = EnsureRepairableLocked();
    MutexLock state_lock(&state_mutex_);
    vl::vector<int> empty;
    vl::vector<int> others;
    // A stripe without object commit ids holds nothing, so emptying it costs no redundancy. These
    // are rebuilt first and can then serve as sources for the rest. For {3, 1} with stripe 1
    // empty, the passes are {1} and then {3}.
    for (const int stripe : stripes) {
      (ec_state_holder_.GetNumObjectCommitIdsForStripe(stripe) == 0 ? empty : others).push_back(stripe);
    }
    if (!empty.empty()) RebuildStripesUnmutexed(empty, true);
    // One pass per stripe, because each of these still holds data. A pass throws unless its stripe
    // ends up to date, so the next one is not emptied while the previous is incomplete.
    for (const int stripe : others) RebuildStripesUnmutexed({stripe}, true);
  } catch (const PosixErrorException& error) {
    if (error.posix_errno() == EPERM) {
      LOG(ERROR) << "RebuildStripes for " << name_ << " failed with error: " << error.what();
    }
    throw;
  }
}

// The caller holds the lease and the state mutex. The order is what protects the data: first make
// sure enough healthy stripes exist, then empty the named ones, then refill them through a
// catch-up.
void CodedSegment::RebuildStripesUnmutexed(const vl::vector<int>& stripes_to_rebuild, bool maintenance) {
  CHECK(!stripes_to_rebuild.empty()) << "!stripes_to_rebuild.empty()";
  // Commit id 0 leaves three cases: a dirty stripe means the restore is incomplete (EIO), a file
  // size above zero means the data is gone (EPERM), and otherwise there is nothing to do.
  if (ec_state_holder_.GetCurrentCommitId() == 0) {
    // The stripes' own answers: a refusal, never an abort.
    if (ec_state_holder_.HasDirtyStripe()) {
      throw EcErrorException("File was not restored " + name_ + " " + ec_state_holder_.StateDocument(), EIO,
                             EcErrorException::INCOMPLETE_REPAIR);
    }
    if (GetFileSizeRecord().logical_size_in_bytes() > 0) {
      throw EcErrorException("None of the remaining stripes contains data", EPERM,
                             EcErrorException::TOO_MANY_STRIPES_LOST);
    }
    // Never committed and empty: nothing to rebuild.
    return;
  }
  ScopedRpcRetryMode interactive(kInteractive, true);
  ec_state_holder_.CheckReadable();
  // Too few healthy stripes may only mean that some are outdated, so those are caught up and the
  // question is asked again. Nothing has been emptied at this point.
  if (!ec_state_holder_.CanRebuildStripes(stripes_to_rebuild)) {
    vl::vector<int> outdated;
    for (int32_t stripe = 0; stripe < data_blocks_ + coding_blocks_; ++stripe) {
      if (ec_state_holder_.IsStripeOutdated(stripe)) outdated.push_back(stripe);
    }
    // All outdated stripes are named, so the call throws if one of them cannot be brought up to
    // date.
    CatchUpUnmutexed(outdated, true);
    if (!ec_state_holder_.CanRebuildStripes(stripes_to_rebuild)) {
      const std::string text = "Cannot rebuild stripes " + JoinIntegers(stripes_to_rebuild, ",") + " of file " +
                               name_ + " Not enough healthy stripes available for " +
                               "repair: " + ec_state_holder_.ShortStateString() +
                               " Please make sure that all devices and services are available and " +
                               " run according maintenance tasks.";
      LOG(ERROR) << text;
      // With more stripes lost than coding blocks, three or more of 4+2, waiting cannot help and
      // the errno is EPERM. Otherwise stripes may come back, hence EAGAIN.
      throw EcErrorException(text, ec_state_holder_.CountLostStripes() > coding_blocks_ ? EPERM : EAGAIN,
                             EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY);
    }
  }
  // Read after the possible catch-up. The stripes are emptied at this epoch, so the catch-up that
  // follows does not take them for stripes that missed a truncate.
  const int64_t truncate_epoch = GetFileSizeRecord().truncate_epoch();
  for (const int stripe : stripes_to_rebuild) {
    EcIOResponse result = EcIOResponse::NONE;
    ResetStripeForRebuild(stripe, truncate_epoch, &result);
    if (result != EcIOResponse::SUCCESS) {
      // FAILED and STRIPE_LOST become EPERM, a missing file ENOENT, and the rest, RETRY included,
      // EAGAIN. Stripes earlier in the list have already been emptied when this throws.
      const int32_t posix_errno = result == EcIOResponse::FAILED || result == EcIOResponse::STRIPE_LOST ? EPERM
                                  : result == EcIOResponse::FILE_NOT_FOUND                             ? ENOENT
                                                                                                       : EAGAIN;
      throw EcErrorException("Could not truncate stripe " + std::to_string(stripe) + " for rebuild on file " + name_ +
                                 " " + ec_state_holder_.ShortStateString(),
                             posix_errno, EcErrorException::REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE);
    }
    // Here the local state changes only after storage has confirmed the reset, since a failure has
    // thrown above.
    ec_state_holder_.ResetStripeForRebuild(stripe);
  }
  try {
    // Passing the stripes by name makes the catch-up throw unless each of them ends up to date.
    CatchUpUnmutexed(stripes_to_rebuild, maintenance);
  } catch (const EcErrorException& error) {
    RethrowUnavailability(error);
  }
}

// Works with or without the lease. If it is obtained, the state can be restored from the answers
// that came with it; if not, the stripes' state is only read. The lists in state are filled last,
// after the checks that can throw.
void CodedSegment::GetRebuildState(jni::EcRebuildState* state) {
  state->set_required_number_of_stripes(data_blocks_);
  FileSizeUpdates responses(static_cast<size_t>(data_blocks_ + coding_blocks_));
  EcLeaseReference lease;
  try {
    lease = ec_lease_holder_.TryAcquireFastLease(true, &responses);
    // Given up as soon as the state is read.
    lease.set_release_immediately(true);
  } catch (const EcErrorException& error) {
    // A lease held by another client is no obstacle: lease stays empty and the read-only branch
    // below takes over.
    if (error.ec_error() != EcErrorException::LEASE_LOCKED) throw;
  } catch (const PosixErrorException& error) {
    // EAGAIN goes straight to the caller, EPERM continues without a lease, and any other errno is
    // reported as an incomplete repair with EIO.
    if (error.posix_errno() == EAGAIN) throw;
    if (error.posix_errno() != EPERM) {
      const std::string text = "Unexpected error during getRebuildState of " + name_ + ": " + error.what();
      LOG(ERROR) << text;
      throw EcErrorException(text, EIO, EcErrorException::INCOMPLETE_REPAIR);
    }
  }
  try {
    if (!lease.empty()) {
      ec_state_holder_.CheckNotTooManyStripesLost(false);
      if (ec_state_holder_.NeedsRestore()) {
        MutexLock state_lock(&state_mutex_);
        // Uses the answers collected while acquiring the lease.
        RestoreUnmutexed(&responses);
      }
    } else {
      {
        MutexLock state_lock(&state_mutex_);
        UpdateEcStateUnmutexed();
      }
      if (!ec_state_holder_.CanRead()) {
        // Asked first so that too many lost stripes give their own error; the EAGAIN below is left
        // for stripes that may return.
        ec_state_holder_.CheckNotTooManyStripesLost(false);
        throw EcErrorException("Cannot read " + name_ + " for repair.", EAGAIN,
                               EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY);
      }
    }
    for (int32_t stripe = 0; stripe < data_blocks_ + coding_blocks_; ++stripe) {
      // A stripe that is neither available nor unknown appears nowhere in the answer. With stripe
      // 5 lost and stripe 2 silent, the healthy ones are 0, 1, 3 and 4, and the flag is set
      // because of stripe 2 alone.
      if (ec_state_holder_.IsStripeAvailable(stripe)) {
        state->add_healthy_stripes(stripe);
      } else if (ec_state_holder_.IsStripeUnknown(stripe)) {
        state->set_has_unavailable_stripes(true);
      }
    }
  } catch (const EcErrorException& error) {
    if (error.posix_errno() == EPERM) {
      LOG(ERROR) << "GetRebuildState for " << name_ << " failed with error: " << error.what();
      throw;
    }
    if (error.posix_errno() == EAGAIN) throw;
    const std::string text = error.what();
    LOG(ERROR) << "GetRebuildState for " << name_ << " failed with unexpected error: " << text;
    // Errors other than EPERM and EAGAIN leave as EPERM, so an EIO from above changes its errno
    // but keeps its text and its EC error code.
    throw EcErrorException(text, EPERM, error.ec_error());
  }
}

}  // namespace velmora
