// The coded segment's preparations: for writing (the lease, the recommit of
// ungracefully closed stripes, the restore or the stripes' sizes, the
// periodic write-back) and for maintenance operations.
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/exceptions.h"
#include "ec/ec_operation.h"
#include "ec/ec_retry_loop.h"
#include "file/coded_segment.h"
#include "file/file_definitions.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

EcLeaseReference CodedSegment::EnsureWriteable(std::optional<AcquiredLease> acquired) {
  TraceSpan span("CodedSegment::EnsureWriteable::begin", "CodedSegment::EnsureWriteable::end");
  EcLeaseReference result;
  // A deleted file is never writable again: waiting for its stripes would
  // wait for ever (they are outdated once a write-back met the deletion).
  ThrowIfDeleted();
  // The retry loop waits with its back-off while the step is blocked.  A
  // lease handed in serves the first attempt only: a later one starts anew.
  EcGenericOperation operation("Prepare for write", [this, &result, &acquired]() NO_THREAD_SAFETY_ANALYSIS {
    return PrepareForWriteStep(&result, &acquired);
  });
  try {
    EcRetryLoop(name_).Run(&operation);
  } catch (const PosixErrorException& error) {
    NoteIfDeleted(error);
    throw;
  } catch (const VelmoraException&) {
    // A background write-back met the deletion while this waited.
    ThrowIfDeleted();
    throw;
  }
  return result;
}

bool CodedSegment::PrepareForWriteStep(EcLeaseReference* result, std::optional<AcquiredLease>* acquired) {
  FileSizeUpdates updates(static_cast<size_t>(data_blocks_ + coding_blocks_));
  AcquireLeaseResult acquisition;
  if (acquired != nullptr && acquired->has_value()) {
    acquisition.reference = std::move((*acquired)->reference);
    acquisition.acquired = true;
    updates = std::move((*acquired)->sizes);
    acquired->reset();
  } else {
    acquisition = ec_lease_holder_.AcquireLease(true, &updates);
  }
  EcLeaseReference lease = std::move(acquisition.reference);
  // The leases are released only once no reference is left, so the local
  // one goes first.
  const auto release_leases = [this, &lease] {
    { const EcLeaseReference dropped = std::move(lease); }
    ec_lease_holder_.ReleaseAll();
  };

  bool can_write = false;
  if (!acquisition.acquired) {
    can_write = ec_state_holder_.CanWrite();
  } else {
    try {
      if (file_definitions::enable_fix_graceful_closed_on_open.Get()) FixUngracefullyClosedStripes();
      // Stripes still marked after the recommit above were left dirty by a
      // lease that lapsed (ours too): their uncommitted rows need the
      // restore again, or no stripe would count as writable.  So do stripes
      // dirty at the segment commit id under this new lease: another writer
      // held the lease since this client's last one and ended without a
      // commit, also when it unlocked the lease (no stripe marked then).
      // Taken for this client's own, its objects would fail every commit.
      // The rest of the first preparation is not repeated.
      const bool checked = restore_checked_.load();
      const bool restore_again =
          checked && (ec_state_holder_.HasStripeLeftDirty() ||
                      (!ec_state_holder_.GetUngracefullyClosedStripes().empty() && ec_state_holder_.NeedsRestore()));
      if (!checked || restore_again) {
        if (restore_again || ec_state_holder_.NeedsRestore()) {
          try {
            RestoreUnmutexed(&updates);
            LOG(INFO) << name_ << " retored successfully " << ec_state_holder_.ShortStateString();
          } catch (const EcErrorException& error) {
            if (error.posix_errno() != EAGAIN) throw;
            LOG(INFO) << "Restore failed with temporary error, retrying";
            release_leases();
            return false;
          }
        } else {
          ApplyFileSizeUpdates(updates);
          if (ec_state_holder_.NeedsCatchUp() && ec_state_holder_.CanRead()) {
            try {
              CatchUpUnmutexed({}, false);
            } catch (const VelmoraException& error) {
              LOG(WARNING) << "EnsureAvailableDevices failed to CatchUp on " << "file " << name_ << ": "
                           << error.what();
            }
          }
        }
        if (!checked) MaybeDoConsistencyCheckOnFirstAccess();
      }
      can_write = ec_state_holder_.CanWrite();
      if (can_write) coding_row_manager_.StartPeriodicEncodeAndWriteback();
    } catch (const VelmoraException& error) {
      LOG(ERROR) << "Error when preparing write for " << name_ << ": " << error.what() << ". Releasing lease";
      release_leases();
      throw;
    }
  }

  if (can_write) {
    restore_checked_.store(true);
    checked_lease_generation_.store(ec_lease_holder_.lease_generation());
    *result = std::move(lease);
    return true;
  }
  release_leases();
  ec_state_holder_.CheckNotTooManyStripesLost(true);
  LOG(INFO) << name_ << " is currently blocked waiting for " << "available devices "
            << ec_state_holder_.ShortStateString();
  return false;
}

EcLeaseReference CodedSegment::EnsureRepairable(std::optional<AcquiredLease> acquired) {
  FileSizeUpdates updates(static_cast<size_t>(data_blocks_ + coding_blocks_));
  EcLeaseReference lease;
  if (acquired.has_value()) {
    lease = std::move(acquired->reference);
    updates = std::move(acquired->sizes);
  } else {
    lease = ec_lease_holder_.TryAcquireFastLease(true, &updates);
  }
  // A maintenance operation does not keep the lease for reuse.
  lease.set_release_immediately(true);
  try {
    if (file_definitions::enable_fix_graceful_closed_on_open.Get()) FixUngracefullyClosedStripes();
    if (ec_state_holder_.NeedsRestore()) {
      RestoreUnmutexed(&updates);
    } else {
      ApplyFileSizeUpdates(updates);
    }
  } catch (const PosixErrorException&) {
    throw;
  } catch (const VelmoraException& error) {
    throw EcErrorException("File " + name_ + " cannot be restored: " + error.what(), EIO,
                           EcErrorException::INCOMPLETE_REPAIR);
  }
  ec_state_holder_.CheckNotTooManyStripesLost(true);
  CHECK(ec_state_holder_.IsInitialized()) << "ec_state_holder_.IsInitialized()";
  return lease;
}

EcLeaseReference CodedSegment::EnsureRepairableLocked(std::optional<AcquiredLease> acquired) {
  MutexLock state_lock(&state_mutex_);
  ScopedRpcRetryMode interactive(kInteractive, true);
  try {
    return EnsureRepairable(std::move(acquired));
  } catch (const PosixErrorException& error) {
    const int32_t posix_errno = error.posix_errno();
    // A deleted file and a temporary failure reach the caller as they are.
    if (posix_errno == ENOENT || posix_errno == EAGAIN) throw;
    const std::string start = posix_errno == EIO ? "Error during restore file " : "Unexpected error for file ";
    throw EcErrorException(start + name_ + ": " + error.what() + "(" + std::to_string(posix_errno) + ")", 1,
                           EcErrorException::INCOMPLETE_REPAIR);
  }
}

void CodedSegment::FixUngracefullyClosedStripes() {
  const vl::vector<int> closed = ec_state_holder_.GetUngracefullyClosedStripes();
  if (closed.empty()) return;
  LOG(INFO) << "Opened file " << name_ << " with ungracefully closed stripes "
            << ec_state_holder_.ShortStateString();
  std::unordered_set<int> consistent;
  for (const int stripe : closed) {
    // Marks the stripe OUTDATED when it holds a newer object commit id.
    if (ec_state_holder_.UngracefullyClosedStripeIsConsistent(stripe)) consistent.insert(stripe);
  }
  if (consistent.empty()) return;
  RunCommitOperation(consistent, ec_state_holder_.GetCurrentCommitId(), static_cast<int32_t>(consistent.size()),
                     true, true);
}

}  // namespace velmora
