// The coded segment's commits: the one commit procedure, Flush and Sync,
// the asynchronous flush-and-commit and the return of unused leases.
#include <atomic>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/exceptions.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_stripe_operations.h"
#include "file/coded_segment.h"
#include "file/file_definitions.h"
#include "file/file_size_updater.h"
#include "tasks/task.h"
#include "threads/rpc_mode.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

constinit ReplaceablePool g_ec_stripes_pool("ec_stripes", [] { return file_definitions::threads_ec_stripes.Get(); });
constinit ReplaceablePool g_ec_async_stripes_pool("ec_stripes_async",
                                                  [] { return file_definitions::threads_ec_async_stripes.Get(); });

// Gives back one async flush-and-commit reference when it goes.
class AsyncReferenceGuard {
 public:
  explicit AsyncReferenceGuard(ReferenceCount* count) : count_(count) {}
  ~AsyncReferenceGuard() { count_->Decrease(); }
  AsyncReferenceGuard(const AsyncReferenceGuard&) = delete;
  AsyncReferenceGuard& operator=(const AsyncReferenceGuard&) = delete;

 private:
  ReferenceCount* const count_;
};

}  // namespace

Executor* CodedSegment::GetEcStripesExecutor() { return g_ec_stripes_pool.Get(); }

Executor* CodedSegment::GetEcAsyncStripesExecutor() { return g_ec_async_stripes_pool.Get(); }

CodedSegment::ScopedExecutors::ScopedExecutors(Executor* stripes, Executor* async_stripes) {
  g_ec_stripes_pool.Replace(stripes);
  g_ec_async_stripes_pool.Replace(async_stripes);
}

CodedSegment::ScopedExecutors::~ScopedExecutors() {
  g_ec_stripes_pool.Restore();
  g_ec_async_stripes_pool.Restore();
}

// ---------------------------------------------------------------------------
// The commit procedure

void CodedSegment::FinishCommit(bool async_reference) {
  if (async_reference) async_flush_and_commits_in_flight_.Decrease();
  EndCommit();
}

void CodedSegment::CommitEcState(bool async_reference, bool release_lease_after, CodingRowHolder* holder) {
  BeginCommit();
  struct Finish {
    CodedSegment* segment;
    bool async_reference;
    ~Finish() { segment->FinishCommit(async_reference); }
  } finish{this, async_reference};
  try {
    // A deleted file's rows stay dirty after their write-back failed: a
    // commit would try them again, and a background write-back that met the
    // deletion first has marked the stripes outdated, so that the commit
    // would fail without naming the deletion.
    ThrowIfDeleted();
    CommitEcStateOnce(release_lease_after, holder);
  } catch (const PosixErrorException& error) {
    NoteIfDeleted(error);
    ThrowIfDeleted();
    throw;
  } catch (const VelmoraException&) {
    // The rows are written back in parallel: when one met the deletion,
    // another may fail first, on the stripes the first marked outdated.
    ThrowIfDeleted();
    throw;
  }
}

void CodedSegment::CommitEcStateOnce(bool release_lease_after, CodingRowHolder* holder) {
  const bool has_row = holder != nullptr && static_cast<bool>(*holder);
  if (has_row || coding_row_manager_.HasCodingRows() || ec_state_holder_.NeedsCommit()) {
    // Rows that only readers hold are clean: waiting for them and their
    // write-back send nothing, and need no lease, which the devices of a
    // degraded read may not give (or a lease released since could not).
    const auto lease_needed = [&] { return coding_row_manager_.HasDirtyRows() || ec_state_holder_.NeedsCommit(); };
    EcLeaseReference lease;
    if (has_row || lease_needed()) lease = ec_lease_holder_.GetOrAcquireLease();
    if (has_row) {
      holder->set_dirty();
      // Handed to the manager as a written row; the caller's holder is empty.
      CodingRowHolder handed = std::move(*holder);
    }
    coding_row_manager_.WaitUntilRowsUnreferenced();
    // A row held at the start may have gone back dirty.
    if (lease.empty() && lease_needed()) lease = ec_lease_holder_.GetOrAcquireLease();
    // Each stripe written back raises NeedsCommit through its new object
    // commit id.
    coding_row_manager_.SyncEncodeAll();
    if (ec_state_holder_.NeedsCommit()) {
      if (ec_state_holder_.CountHealthyOrUninitializedStripes() < data_blocks_ + required_code_stripe_writes_) {
        throw EcErrorException("Cannot commit " + name_ + " as too many stripes are outdated.", EIO,
                               EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY);
      }
      TraceSpan span("CodedSegment::CommitEcState::begin", "CodedSegment::CommitEcState::end");
      MutexLock state_lock(&state_mutex_);
      CommitEcStateUnmutexed(false, false);
      PostCommit();
    }
  }
  if (release_lease_after) ec_lease_holder_.ReleaseAll();
}

void CodedSegment::CommitEcStateUnmutexed(bool repair_overwrite, bool all_objects_restored) {
  const int32_t required = data_blocks_ + required_code_stripe_writes_;
  CHECK(ec_state_holder_.CountHealthyOrUninitializedStripes() >= required)
      << "ec_state_holder_.CountHealthyOrUninitializedStripes() >= required_updates"
      << "Called commit on " << name_ << " with too little healthy stripes! " << ec_state_holder_.StateDocument();
  const int64_t commit_id = ec_state_holder_.GetMaxObjectCommitId();
  std::unordered_set<int> all;
  for (int32_t stripe = 0; stripe < data_blocks_ + coding_blocks_; ++stripe) all.insert(stripe);
  RunCommitOperation(all, commit_id, required, repair_overwrite, all_objects_restored);
}

void CodedSegment::RunCommitOperation(const std::unordered_set<int>& stripes, int64_t commit_id, int32_t required,
                                      bool repair_overwrite, bool all_objects_restored) {
  if (stripes.empty()) return;
  EcCommitOperation operation(GetEcStripesExecutor(), &ec_state_holder_, &ec_lease_holder_, &stripes_, name_, stripes,
                              required, commit_id, repair_overwrite, all_objects_restored);
  EcRetryLoop(name_).Run(&operation);
  ec_state_holder_.ReflectCommit(commit_id, operation.GetSuccessfulStripes(), all_objects_restored);
}

void CodedSegment::PostCommit() {
  if (file_size_updater_ == nullptr) return;
  if (ec_state_holder_.CountHealthyOrUninitializedStripes() != data_blocks_ + coding_blocks_) {
    file_size_updater_->AddSegmentToCatchUp(segment_start_offset_);
  }
  file_size_updater_->SetEcVersion(ec_state_holder_.GetEcVersion());
  const RpcRetryMode mode = GetCurrentRpcRetryMode();
  file_size_updater_->FlushFileSize(mode == kForever || mode == kForeverUnlessFull || mode == kInteractive);
}

// ---------------------------------------------------------------------------
// Flush and sync

PosixErrorException CodedSegment::WriteBackOfDeletedFile() const {
  // A file another client deleted fails a flush or an fsync with EIO, as
  // any write-back that cannot store its data does, and always the same
  // way: which step met the deletion is a race (this call's write-back,
  // lease or sync, or a background write-back before it).  ENOENT on an
  // inode the kernel holds would reach the application as ESTALE.
  return PosixErrorException("Cannot write back " + name_ + ": File " + name_ + " has been deleted", EIO);
}

void CodedSegment::Flush() {
  TraceSpan span("CodedSegment::Flush::begin", "CodedSegment::Flush::end");
  // A flush never overtakes a flush-and-commit started before it.
  async_flush_and_commits_in_flight_.WaitForNoReferences();
  MutexLock io_lock(&io_mutex_);
  try {
    // A row the commit hands back goes back through the holder.
    CodingRowHolder holder;
    CommitEcState(false, true, &holder);
  } catch (const PosixErrorException&) {
    // The commit has noted every deletion it met.
    if (!file_deleted()) throw;
    throw WriteBackOfDeletedFile();
  }
}

void CodedSegment::Sync() {
  TraceSpan span("CodedSegment::Sync::begin", "CodedSegment::Sync::end");
  try {
    EcLeaseReference lease;
    {
      MutexLock state_lock(&state_mutex_);
      lease = EnsureWriteable();
    }
    async_flush_and_commits_in_flight_.WaitForNoReferences();
    {
      MutexLock io_lock(&io_mutex_);
      {
        CodingRowHolder holder;
        CommitEcState(false, true, &holder);
      }
      SyncUnmutexed();
    }
  } catch (const PosixErrorException& error) {
    NoteIfDeleted(error);
    if (!file_deleted()) throw;
    throw WriteBackOfDeletedFile();
  } catch (const VelmoraException&) {
    if (!file_deleted()) throw;
    throw WriteBackOfDeletedFile();
  }
  sync_requested_.store(true);
}

void CodedSegment::SyncUnmutexed() {
  MutexLock state_lock(&state_mutex_);
  // Nothing read or written yet: nothing to make durable.
  if (!ec_state_holder_.IsInitialized()) return;
  EcSyncOperation operation(name_, GetEcStripesExecutor(), &ec_state_holder_, &ec_lease_holder_, &stripes_);
  EcRetryLoop(name_).Run(&operation);
}

// ---------------------------------------------------------------------------
// In the background

void CodedSegment::TriggerAsyncFlushAndCommit() {
  file_definitions::async_commits_triggered.Increment();
  // The task runs under the starter's mode, forced: a task's mode is not
  // forced by itself, so a configured process mode would win over it, and
  // a starter that gives up soon (interactive) would start a commit that
  // retries a refusing stripe for ever.
  const RpcRetryMode mode = GetCurrentRpcRetryMode();
  SubmitTask("CodedSegment::AsyncFlushAndCommit", GetEcAsyncStripesExecutor(), [this, mode] {
    ScopedRpcRetryMode starters(mode, true);
    AsyncFlushAndCommit();
  });
}

void CodedSegment::AsyncFlushAndCommit() {
  // The reference keeps the segment alive (its owner waits for it before
  // destroying it), so it goes back only after the last use of `this`,
  // the failure's log line included.
  AsyncReferenceGuard reference(&async_flush_and_commits_in_flight_);
  try {
    MutexLock io_lock(&io_mutex_);
    CodingRowHolder holder;
    CommitEcState(false, true, &holder);
  } catch (const VelmoraException& error) {
    // The state keeps NeedsCommit: the next flush, sync or periodic run
    // commits again.
    LOG(ERROR) << "Failed to flush and commit segment " << name_ << "#" << segment_start_offset_ << ": "
               << error.what() << " " << ec_state_holder_.ShortStateString();
  }
}

void CodedSegment::MaybeReleaseUnusedLease() {
  try {
    MutexLock state_lock(&state_mutex_, true);
    const int64_t limit_ms = int64_t{file_definitions::ec_release_unused_lease_after_s.Get()} * 1000;
    if (ec_lease_holder_.GetUnusedTimeMs() <= limit_ms || ec_state_holder_.NeedsCommit()) return;
  } catch (const MutexNotAcquiredException&) {
    return;
  }
  // The release may wait out a negotiation, which the timer thread must
  // not; counted like a flush-and-commit, so the segment outlives it.
  if (lease_release_pending_.exchange(true)) return;
  async_flush_and_commits_in_flight_.Increase();
  SubmitTask("CodedSegment::ReleaseUnusedLease", GetEcAsyncStripesExecutor(), [this] {
    AsyncReferenceGuard reference(&async_flush_and_commits_in_flight_);
    lease_release_pending_.store(false);
    ec_lease_holder_.ReleaseAll();
  });
}

}  // namespace velmora
