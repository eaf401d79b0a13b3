#pragma once

// CodedSegment: the erasure-coded kind of segment.  It spreads the
// segment's bytes over k data stripes and keeps m code stripes whose blocks
// are the Reed-Solomon parity of the data blocks; each stripe is one storage
// file reached through its own object cache.
//
// Geometry, with k data stripes, object size S, block size B and chunk size
// C (B with block-level striping, S with object-level striping): a
// segment-relative byte a lies in chunk q = a / C on data stripe q mod k, at
// stripe offset (q / k) * C + a mod C, that is in object (coding row)
// r = offset / S.  Coding row r is object r of every stripe and holds the
// segment bytes [r*k*S, (r+1)*k*S); block row b of a row is block b of each
// of its k+m objects.
//
// Ownership: the file layer owns the segment for the life of the open file's
// I/O object and drops its caches (DropCaches) before destroying it.  The
// segment owns its EC state holder, its lease holder and its coding-row
// manager, which owns the open rows.
//
// Thread safety: every operation may run on any thread.  Lock order:
// `io_mutex_` (write side, commits, truncate) before `state_mutex_` (EC
// state and maintenance); the row manager's mutexes, the lease holder's and
// the state holder's are inner to both.  `commit_mutex_` guards only the
// running-commit flag and its condition, and nothing is locked under it; a
// commit sets the flag under the row manager's `acquire_mutex_` as well
// (`io_mutex_` before `acquire_mutex_` before `commit_mutex_`).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "base/thread_annotations.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_operation.h"
#include "ec/ec_state_holder.h"
#include "file/coding_row_manager.h"
#include "io/base_segment.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace velmora {

class BaseFile;
struct EcStateRound;
class ErrorResponseException;
class FileSizeUpdater;
class ObjectCacheIO;
class Executor;
class OpenFileInfo;
class PosixErrorException;
struct StripeState;

namespace pbrpc {
class OSDWriteResponse;
}  // namespace pbrpc

class CodedSegment : public BaseSegment {
 public:
  // Told each segment object number of a coding row a stripe reported.
  using SegmentObjectCallback = std::function<void(int64_t)>;
  // Fills in the size and truncate epoch the metadata service knows.
  using FileSizeRetriever = std::function<void(pbrpc::OSDWriteResponse*)>;

  // `file_size_updater` may be null; `object_callback` may be empty.
  // `segment_max_length` is positive and a multiple of k * object size,
  // `object_size` a multiple of `block_size` (the layout was validated);
  // `required_code_stripe_writes` is at most m; `ec_version` is the open
  // answer's.  Throws VelmoraException "EC with object level striping is
  // not available yet" for an object-level (or unset) striping method while
  // "object_level_ec" is off.  Sends nothing.
  CodedSegment(const std::string& lease_owner_prefix, BaseFileFactory& base_file_factory,
               FileSizeUpdater* file_size_updater, const std::string& file_name, int64_t segment_start_offset,
               int64_t segment_max_length, int64_t object_size, int32_t block_size, int32_t replication_factor,
               int64_t max_open_coding_rows, int32_t required_code_stripe_writes,
               const pbrpc::DistributionSchema& distribution, bool writeable,
               const std::shared_ptr<OpenFileInfo>& open_file_info, int32_t ec_version,
               const SegmentObjectCallback& object_callback, const FileSizeRetriever& file_size_retriever);
  // Fatal while an asynchronous flush-and-commit is counted or a coding row
  // is open: the owner drops the caches first.
  ~CodedSegment() override;

  // --- The segment interface --------------------------------------------------

  void InitializeFileSize(int64_t expected_segment_size, int64_t expected_truncate_epoch, bool fix,
                          bool* mismatch_found, bool* second_flag) override;
  void ResetLocalFileSize() override;
  void SetFileHasJustBeenCreated() override;
  // Reads from the data stripes through their caches; pieces of stripes
  // that are not available or fail are recomputed through the coding row.
  // Retries (EC retry loop) while no more stripes are OUTDATED or LOST than
  // there are code stripes; beyond that EcErrorException EIO
  // TOO_MANY_STRIPES_UNAVAILABLE at once, counted in "aborted_reads".  The
  // part past the segment's size reads as zeros (not counted).
  int64_t Read(int64_t object_no, const Range& range, ReadResultView* result, bool direct_requested,
               CompletionCallback callback, AccessPattern pattern, BlockMarkerView* read_blocks) override;
  // Prefetches coding row object_no / k on every healthy, up-to-date data
  // stripe; `callback` hears the sum once all started prefetches ended (0
  // when none started).  Returns the objects from `object_no` to the end of
  // its row.
  int32_t Prefetch(int64_t object_no, CompletionCallback callback) override;
  // Never throws: a segment that cannot be read fails the operation with
  // the failure's text.
  void Prefetch(PrefetchOperation::Range operation) override;
  // Copies the bytes into the data stripes' caches and marks the coding row;
  // the row manager encodes and writes back.  A durable write (direct or
  // sync under the file's policy) commits after every piece.  Throws
  // ErrorResponseException NOT_IMPLEMENTED for `deallocate`, EINTR when
  // cancelled between pieces, and PosixErrorException EIO, before any lease,
  // for a block-level layout whose pieces span two block rows.
  void Write(int64_t object_no, const Range& range, const char* data, bool sync_requested, bool direct_requested,
             CompletionCallback callback, bool deallocate, std::optional<int64_t> expected_truncate_epoch,
             AccessPattern pattern) override;
  // Writes back every dirty row, commits and has the stripes sync.  A file
  // another client deleted fails as Flush does.
  void Sync() override;
  // Writes back every dirty row and commits.  A file another client deleted
  // fails at once with PosixErrorException EIO, again at every later flush,
  // whichever write-back met the deletion first.
  void Flush() override;
  // Once the segment knows that another client deleted the file, fails at
  // once with PosixErrorException ENOENT, as its writes do.
  void Truncate(int64_t new_segment_size, int64_t truncate_epoch) override;
  void CatchUp(const vl::vector<int>& stripes) override;
  void GetRebuildState(jni::EcRebuildState* state) override;
  void RebuildObject(int64_t row, const vl::vector<int>& stripes) override;
  void RebuildStripes(const vl::vector<int>& stripes) override;
  bool ConvertEcEncryption() override;
  void CheckConsistencyAndRepair(int64_t file_timestamp_s,
                                 const vl::vector<int64_t>& stripe_replica_set_versions) override;
  void UpdateEcState() override;
  std::string GetEcStateString() override;
  nlohmann::json GetStatusJson() override;
  void ValidateFileSize() override;

  // Sizes come from the EC state retrieval, not from the stripes' caches.
  void UpdateFileSizeFromStorage() override {}
  // Always throws VelmoraException "EC underlays not implemented yet".
  int64_t ReadDirtyAndDiscard(int64_t object_no, const Range& range, ReadResultView* result,
                              BlockMarkerView* read_blocks) override;
  // Freezes every available (UNUSED or HEALTHY) stripe's storage file at
  // the segment commit id; the others are skipped.  Throws
  // PosixErrorException EIO, freezing nothing, while object commit ids
  // wait for their commit (a write-back that the commit has not reached).
  // A failing stripe's error propagates; later stripes stay unfrozen.
  void Freeze() override;
  // Throws VelmoraException ("!file_is_readonly_ has failed: File <name> is
  // read-only and cannot be opened with write permissions") after the
  // emergency reset, leaving the flag; else sets the flag and returns its
  // previous value.
  bool SetWriteable() override;
  // For reading a file whose EC state cannot be trusted: every stripe
  // counts as HEALTHY at commit id 0 and writing is refused from now on.
  // Fatal on a writeable segment.
  void ResetEcStateForEmergencyReading() override;
  // Close: waits for the asynchronous flush-and-commits, drops the coding
  // rows, then the stripes' caches, and releases the leases.
  void DropCaches() override;
  // After an unrecoverable error: waits for a running commit, then drops
  // every coding row with its data and every cached object of the stripes.
  // Rows in use are waited for first, and no row can be created meanwhile,
  // so no object a holder works on is dropped under it.
  void DiscardCaches() override;
  // The whole segment, whatever the arguments.
  Range AlignToBlocks(int64_t offset, int64_t size) override;
  bool IsErasureCoded() override { return true; }
  // During a maintenance operation (restore, catch-up, rebuild, encryption
  // conversion) the file's modification mark stays as it is and true is
  // returned; otherwise as the base.
  bool NotifyFileSizeChanged() override;

  // --- Pieces the other parts of the coded segment use --------------------------

  // Called on every storage request a stripe prepares: a read names the
  // object commit id the client expects.  Fatal before the EC state was
  // retrieved.
  void PrepareRequest(osd::StorageServiceRequest* request, int32_t stripe_no) noexcept;
  // Calls `callback` with the segment object numbers n*k .. n*k + k - 1 of
  // coding row n (nothing for k < 1).
  static void ObjectCallbackForRow(const SegmentObjectCallback& callback, int32_t data_stripes, int64_t row);

  bool is_block_level_striping() const { return block_level_striping_; }
  int64_t segment_start_offset() const { return segment_start_offset_; }
  int64_t segment_max_length() const { return segment_max_length_; }
  int32_t required_code_stripe_writes() const { return required_code_stripe_writes_; }
  // The number of the segment's last coding row.
  int64_t last_coding_row() const { return segment_max_length_ / (data_blocks_ * object_size_) - 1; }
  EcStateHolder& ec_state_holder() { return ec_state_holder_; }
  EcLeaseHolder& ec_lease_holder() { return ec_lease_holder_; }
  CodingRowManager& coding_row_manager() { return coding_row_manager_; }
  ObjectCacheIO* stripe_cache(int32_t stripe) const;
  BaseFile* stripe_base_file(int32_t stripe) const;
  // The open file's size updater; null for a segment without one.
  FileSizeUpdater* file_size_updater() const { return file_size_updater_; }
  // A coding row's refresh of the EC state after too many stripes failed to
  // load: skipped while state_mutex_ is busy (a row holder never waits for
  // it); a failure is logged, and the caller's retry goes on.
  void TryRefreshEcState() EXCLUDES(state_mutex_);
  // Whether a call of this segment, in the foreground or the background,
  // learnt that another client deleted the file (the stripes answered
  // ENOENT, or the credentials renewal said so).  Never cleared: a deleted
  // file does not come back.
  bool file_deleted() const { return file_deleted_.load(); }
  // Remembers the deletion that `error` reports (ENOENT; other errors are
  // ignored) and wakes the writers that wait for a row of the segment.
  // Takes the row manager's rows_mutex_.
  void NoteIfDeleted(const PosixErrorException& error);
  // Throws PosixErrorException ENOENT "File <name> has been deleted" once
  // the deletion is known, so that a call fails at once instead of waiting
  // for stripes that will never answer again.
  void ThrowIfDeleted() const;
  bool maintenance_running() const { return maintenance_running_.load(); }
  // The maintenance operations set the flag for their run (ScopedMaintenance).
  void set_maintenance_running(bool running) { maintenance_running_.store(running); }

  // --- Commits ----------------------------------------------------------------

  Mutex& io_mutex() RETURN_CAPABILITY(io_mutex_) { return io_mutex_; }
  Mutex& state_mutex() RETURN_CAPABILITY(state_mutex_) { return state_mutex_; }
  ReferenceCount& async_flush_and_commits_in_flight() { return async_flush_and_commits_in_flight_; }
  bool commit_running() const { return async_flush_and_commit_running_.load(); }
  // Waits until no commit of the segment runs.  Takes only the commit flag's
  // own mutex, so it may be called with any other lock held except one the
  // running commit needs.
  void WaitForCommitToFinish() EXCLUDES(commit_mutex_);
  // Marks a commit as running, waiting for one that runs; EndCommit wakes
  // every waiter.  The commit procedure brackets itself with them.  Takes
  // the row manager's acquire_mutex_: never called with it held.
  void BeginCommit() EXCLUDES(commit_mutex_);
  void EndCommit() EXCLUDES(commit_mutex_);
  // Threads waiting for the running commit to end.
  int32_t commit_waiters() EXCLUDES(commit_mutex_);
  // Writes back every open row and, when the EC state needs it, commits
  // every stripe to the highest object commit id and hands the EC version
  // (and the catch-up mark of unhealthy stripes) to the file size updater;
  // the caller holds `io_mutex_`.  A row in `holder` is handed over first
  // (the holder comes back empty).  One commit of the segment runs at a
  // time; `async_reference` gives back one async_flush_and_commits_in_flight()
  // reference at the end, `release_lease_after` releases an unused lease.
  // Throws EcErrorException EIO TOO_MANY_STRIPES_NOT_HEALTHY ("Cannot commit
  // <file> as too many stripes are outdated.") when too few stripes are
  // healthy, sending nothing; PosixErrorException ENOENT at once once the
  // file is known to be deleted; other failures propagate.
  void CommitEcState(bool async_reference, bool release_lease_after, CodingRowHolder* holder)
      REQUIRES(io_mutex_) EXCLUDES(state_mutex_);
  // Commits every stripe; the caller holds state_mutex_ and a lease
  // reference.  Fatal with too few healthy stripes.
  void CommitEcStateUnmutexed(bool repair_overwrite, bool all_objects_restored) REQUIRES(state_mutex_);
  // One commit operation over `stripes` in the EC retry loop, reflected in
  // the EC state; nothing for an empty set.  The caller holds state_mutex_
  // and a lease reference.
  void RunCommitOperation(const std::unordered_set<int>& stripes, int64_t commit_id, int32_t required,
                          bool repair_overwrite, bool all_objects_restored) REQUIRES(state_mutex_);
  // Tells the file size updater the EC version (and the catch-up mark) and
  // sends the update; its failure (other than ENOENT) propagates.
  void PostCommit() REQUIRES(state_mutex_);
  // syncFile on every available stripe, when the EC state is initialised.
  void SyncUnmutexed() EXCLUDES(state_mutex_);
  // Starts the asynchronous flush-and-commit for which the caller raised
  // async_flush_and_commits_in_flight(), on "ec_stripes_async", under the
  // RPC retry mode the caller's calls have now, forced for the task.
  void TriggerAsyncFlushAndCommit();
  // Returns the segment's lease when nobody used it for
  // "ec.release_unused_lease_after_s" and no commit is due.  Never blocks
  // (a busy segment is skipped) and never throws; the release itself runs
  // on "ec_stripes_async", since it may wait out a negotiation.
  void MaybeReleaseUnusedLease() EXCLUDES(state_mutex_);
  // Set once by the first Sync; read by durable-write accounting.
  bool sync_requested() const { return sync_requested_.load(); }

  // --- EC state and file size ---------------------------------------------------

  using FileSizeUpdates = EcLeaseHolder::FileSizes;
  void UpdateEcStateUnmutexed() REQUIRES(state_mutex_);
  // Re-reads the listed stripes only; std::out_of_range for a number
  // outside the stripes.
  void RefreshEcState(const vl::vector<int>& stripes) EXCLUDES(state_mutex_);
  // Every stripe's size and EC state with getFileSize (for the catch-up);
  // `sizes` and `markers` get one entry per stripe, marker 1 for an
  // ungracefully closed stripe.  The caller holds state_mutex_.
  void RetrieveFileSizeAndEcStateFromStorage(FileSizeUpdates* sizes, vl::vector<int>* markers)
      REQUIRES(state_mutex_);
  // Stores `record` when it is newer than the segment's and pushes the
  // stripe sizes to the caches.
  void ApplyFileSizeRecord(const FileSizeRecord& record);
  // The newer of the metadata service's record (segment-relative) and the
  // segment's.  PosixErrorException from the retriever is counted, logged
  // and rethrown; other failures become PosixErrorException EAGAIN.
  FileSizeRecord GetLatestFileSize();
  // The sizes the stripes reported with the lease (one entry per stripe),
  // or the metadata service's when a data stripe cannot be trusted (asked
  // once per lease).  The caller holds state_mutex_.
  void ApplyFileSizeUpdates(const FileSizeUpdates& updates) REQUIRES(state_mutex_);
  // Every stripe UNUSED and the caches' sizes forgotten.
  void ResetLocalFileSizes();

  // --- Reads -------------------------------------------------------------------------

  // One read attempt: -1 when a piece could not be recomputed.
  int64_t ReadOnce(int64_t object_no, const Range& range, ReadResultView* view, bool direct, AccessPattern pattern)
      EXCLUDES(state_mutex_);
  // Makes the segment readable (the state retrieved, a restore or catch-up
  // through the preparation for writing when needed) and returns whether the
  // restore was checked.  Throws EcErrorException EIO TOO_MANY_STRIPES_LOST
  // when more stripes are lost than the code tolerates, and with
  // `fail_fast` EAGAIN instead of waiting for devices.
  bool EnsureReadableUnmutexed(bool fail_fast) REQUIRES(state_mutex_);
  // A failed stripe read: marks the stripe OUTDATED or LOST as its error
  // type says, and logs at Info.
  void HandleStripeReadError(int32_t stripe, const ErrorResponseException& error);
  // Returns once no asynchronous flush-and-commit runs.
  void WaitForAsyncFlushAndCommit() EXCLUDES(commit_mutex_);

  // --- Preparation for writing and repair ------------------------------------------

  // A lease that the caller has just acquired (it was not held before),
  // with the sizes the stripes reported with it.
  struct AcquiredLease {
    EcLeaseReference reference;
    FileSizeUpdates sizes;
  };
  // Returns once the segment may be written, holding the lease; the retry
  // loop waits for devices in between.  The caller holds state_mutex_.
  // With `acquired`, the first attempt prepares that lease instead of
  // acquiring one (no second lock round).
  EcLeaseReference EnsureWriteable(std::optional<AcquiredLease> acquired = std::nullopt) REQUIRES(state_mutex_);
  // One attempt: true with the lease in `result`, false (leases released)
  // while the segment waits for devices.  It takes `acquired` when given.
  bool PrepareForWriteStep(EcLeaseReference* result, std::optional<AcquiredLease>* acquired = nullptr)
      REQUIRES(state_mutex_);
  // The preparation of a maintenance operation: a fast lease released with
  // its last reference, the stripes fixed, restored or their sizes applied;
  // with `acquired`, of that lease.
  EcLeaseReference EnsureRepairable(std::optional<AcquiredLease> acquired = std::nullopt) REQUIRES(state_mutex_);
  EcLeaseReference EnsureRepairableLocked(std::optional<AcquiredLease> acquired = std::nullopt)
      EXCLUDES(state_mutex_);
  // Recommits the consistent, ungracefully closed stripes at the segment
  // commit id.  The caller holds state_mutex_ and the lease.
  void FixUngracefullyClosedStripes() REQUIRES(state_mutex_);
  bool restore_checked() const { return restore_checked_.load(); }

  // --- Catch-up and stripe rebuild ----------------------------------------------
  // The public entry points (CatchUp, RebuildObject, RebuildStripes,
  // GetRebuildState above) refuse a stripe number outside the segment with
  // PosixErrorException EINVAL before anything is sent.

  // Brings the OUTDATED stripes back: each stripe's file is reconciled with
  // the segment's truncate state (shortened, or emptied when it missed a
  // truncate), the rows they lag behind in are repaired from the healthy
  // stripes, and the repaired stripes are committed at the segment commit
  // id.  The stripes of `stripes_to_catchup` must end HEALTHY: a LOST or
  // UNKNOWN one throws EcErrorException EAGAIN
  // CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE before anything changes, one not
  // up to date afterwards EAGAIN CATCHUP_DID_NOT_YIELD_HEALTHY; other
  // stripes that fail wait for a later catch-up.  Once no stripe is
  // OUTDATED the segment is reported caught up to the size updater with
  // the layout version noted at the start.  The caller holds state_mutex_
  // and a lease reference; `maintenance` leaves out the completion log.
  void CatchUpUnmutexed(const vl::vector<int>& stripes_to_catchup, bool maintenance) REQUIRES(state_mutex_);
  // Empties `stripes_to_rebuild` (never empty) on storage and refills them
  // by catch-up; a never-committed segment needs nothing unless it holds
  // data (EPERM TOO_MANY_STRIPES_LOST).  The caller holds state_mutex_ and
  // a lease reference.
  void RebuildStripesUnmutexed(const vl::vector<int>& stripes_to_rebuild, bool maintenance) REQUIRES(state_mutex_);
  // One stripe's file emptied at `truncate_epoch` for a rebuild; `result`
  // says how it went (SUCCESS, FAILED, STRIPE_LOST, FILE_NOT_FOUND or
  // RETRY); never throws for the stripe's failure.
  void ResetStripeForRebuild(int32_t stripe, int64_t truncate_epoch, EcIOResponse* result);
  // Shortens a stripe during catch-up to `new_stripe_size` at
  // `truncate_epoch` (a repair truncate) and fits its object commit ids; a
  // failure moves it from `stripes_recovered` to `stripes_with_failures`
  // and marks it LOST (the file is gone) or OUTDATED.
  void TruncateOnCatchup(int32_t stripe, int64_t new_stripe_size, int64_t truncate_epoch, int64_t target_commit_id,
                         std::unordered_set<int>* stripes_recovered, std::unordered_set<int>* stripes_with_failures);
  // A stripe call's refusal as the stripe's result: a commit id mismatch
  // FAILED, a gone file STRIPE_LOST, a missing lock (its renewal started)
  // and anything else RETRY, a lost stripe's missing lock FAILED; logged at
  // Info under `operation`.
  EcIOResponse StripeCallFailure(const char* operation, int32_t stripe, const ErrorResponseException& error);
  // Truncates one stripe's file on storage (the caller holds a lease
  // reference); `result` as for ResetStripeForRebuild.
  void TruncateStripeOnStorage(int32_t stripe, int64_t new_stripe_size, int64_t truncate_epoch, int64_t commit_id,
                               bool repair_overwrite, EcIOResponse* result);

  // --- Truncation -----------------------------------------------------------------
  // Truncate (above) cuts every stripe to its share of the new size under a
  // new segment commit id, after the parity of a row cut inside was
  // recomputed; stripes that cannot be cut while enough others are end
  // OUTDATED.  It waits for devices (EINTR when cancelled) until enough
  // stripes are cut; EcErrorException EIO TOO_MANY_STRIPES_NOT_HEALTHY when
  // they cannot be, TOO_MANY_STRIPES_UNAVAILABLE (interactive, after the
  // fourth attempt).  A segment its size record calls empty is cut to 0
  // only when its stripes confirm it.

  // An encrypted file cut inside a block row: the block row before it is
  // read and written again through the segment (its parity then holds
  // without the cut one's).
  void RewriteBlockRowBeforeTruncate(int64_t truncate_size);
  // The rewrites a truncate to `truncate_size` needs: the row before the EOF
  // row when some stripes end in it, the EOF row's parity when the cut lies
  // inside a row.  The caller holds io_mutex_ and the lease.
  void RewriteParitiesForTruncate(int64_t current_size, int64_t truncate_size, bool encrypted, int64_t new_commit_id,
                                  int64_t truncate_epoch, const vl::vector<int64_t>& stripe_sizes,
                                  vl::vector<EcIOResponse>* responses);
  // The EOF row's new parity, written back to `code_stripes`; both return
  // the code stripes written (none for an encrypted file, whose parity goes
  // out with each code stripe's truncate).
  std::unordered_set<int> RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe, int64_t eof_row,
                                                               int64_t bytes_on_eof_stripe, int64_t new_commit_id,
                                                               bool encrypted, int64_t truncate_epoch,
                                                               const std::unordered_set<int>& code_stripes,
                                                               vl::vector<EcIOResponse>* responses);
  std::unordered_set<int> RewriteParitiesForObjectLevelTruncate(int64_t truncate_size, int64_t current_size,
                                                                int32_t eof_stripe, int64_t eof_row,
                                                                int64_t bytes_on_eof_stripe, int64_t new_commit_id,
                                                                const std::unordered_set<int>& code_stripes);
  // The truncating write of one encrypted code stripe, in the EC state.
  void ReflectEncryptedStripeTruncate(int32_t stripe, int64_t new_stripe_size, int64_t commit_id);

  // --- Consistency check -------------------------------------------------------
  // A segment is inconsistent when its stored parity does not match its
  // stored data.  The check reads every coding row from storage, recomputes
  // stripes from the others and, on a mismatch, searches the erasure sets
  // for the stripes whose blocks are wrong.  The on-request check
  // (CheckConsistencyAndRepair above) rebuilds them and always ends with an
  // EcErrorException whose code is the result (CONSISTENCY_CHECK_SEGMENT_*).

  // The corrupt stripes, returned only when some are found and `repair` is
  // false; every other outcome is thrown.  The caller holds state_mutex_
  // and a lease reference.
  std::set<int> PerformConsistencyCheck(int64_t file_timestamp_s, bool repair,
                                        const vl::vector<int64_t>& stripe_replica_set_versions)
      REQUIRES(state_mutex_);
  // The corrupt or incomplete stripes of `rows`, read from storage after
  // every open row was written back; incomplete stripes are reset for a
  // rebuild.  The caller holds state_mutex_.
  std::set<int> CheckRows(const vl::vector<int64_t>& rows, bool maintenance) REQUIRES(state_mutex_);
  // The corrupt stripes of one locked row of a file of `file_size` bytes.
  std::set<int> CheckRow(CodingRow* row, int64_t file_size);
  // The HEALTHY stripes that regenerate truncate-zero and whose object
  // commit ids or cached size do not fit a file of `file_size` bytes.
  vl::vector<int> GetIncompleteStripes(int64_t file_size);
  // At the first readability check or preparation for writing: with
  // "enable_ec_consistency_check_on_first_access" every row, with
  // "enable_ec_consistency_check_of_sparse_files" the rows missing object
  // commit ids are checked, and corrupt stripes are disabled (OUTDATED,
  // rebuilt by the next catch-up).  Throws VelmoraException for an
  // inconsistent segment; undecided and skipped checks pass silently.
  void MaybeDoConsistencyCheckOnFirstAccess() REQUIRES(state_mutex_);

  // Process-wide pools: "ec_stripes" (per-stripe work of commits, syncs and
  // state retrievals) and "ec_stripes_async" (flush-and-commit tasks).
  static Executor* GetEcStripesExecutor();
  static Executor* GetEcAsyncStripesExecutor();
  // Tests size the pools down; not nested.
  class ScopedExecutors {
   public:
    ScopedExecutors(Executor* stripes, Executor* async_stripes);
    ~ScopedExecutors();
    ScopedExecutors(const ScopedExecutors&) = delete;
    ScopedExecutors& operator=(const ScopedExecutors&) = delete;
  };

 private:
  void AsyncFlushAndCommit();
  // Lowers the async reference (when asked), clears the running flag and
  // wakes the waiters.
  void FinishCommit(bool async_reference);
  void RetrieveEcStateFromStorage(int32_t stripe, StripeState* entry, std::function<void()> callback);
  // Starts `stripe`'s request of `round` (coded_segment_state.cc).
  void StartEcStateRound(const std::shared_ptr<EcStateRound>& round, int32_t stripe);
  void RetrieveFileSizeAndEcStateOfStripe(int32_t stripe, std::optional<pbrpc::OSDWriteResponse>* size,
                                          StripeState* entry, int* marker);
  // Resets the stripes of `candidates` whose truncate epoch is not the
  // highest among them; returns that epoch.
  int64_t ResetStripesOfOlderEpochs(const vl::vector<int>& candidates, const FileSizeUpdates& sizes);
  // Brings a dirty segment (object commit ids above the segment commit id,
  // a writer that never committed) to one consistent state: the rows of the
  // restore plan are rewritten under their agreed object commit id, stripes
  // longer than the restored size or at another truncate epoch are cut
  // back, and every accessible stripe is committed to the newest object
  // commit id.  `updates` are the stripes' answers to the lease.  A failure
  // propagates with nothing counted; maintenance_running() is set for the
  // run.  The caller holds state_mutex_ and the lease.
  void RestoreUnmutexed(FileSizeUpdates* updates) REQUIRES(state_mutex_);
  // Cuts the stripes that answered the lease to their share of
  // `truncate_size` at `truncate_epoch` (repair truncates under
  // `commit_id`) unless they already have it, then applies the size to the
  // segment.  PosixErrorException EPERM for an encrypted file;
  // VelmoraException when a stripe that answered cannot be cut.
  void TruncateStripesForRestore(int64_t truncate_size, int64_t truncate_epoch, int64_t commit_id,
                                 const FileSizeUpdates& updates) REQUIRES(state_mutex_);
  // The highest object commit id that `stripes` hold for coding row `row`
  // (0: none of them holds an object of it).
  int64_t MaxObjectCommitIdOfRow(const std::set<int>& stripes, int64_t row);

  // The lease of a truncate to 0: exclusive, with the stripes' sizes;
  // `sizes_known` tells whether `sizes` came with it (else the lease was
  // held already).
  EcLeaseReference AcquireLeaseForEmptyTruncate(FileSizeUpdates* sizes, bool* sizes_known);
  CodingRowHolder AcquireRowForTruncate(int64_t row);
  // The segment size that the stripes' reported sizes imply (0 for none).
  int64_t SizeShownByStripes(const FileSizeUpdates& sizes) const;
  // EINVAL for a stripe number outside the segment.
  void CheckStripeNumbers(const vl::vector<int>& stripes) const;
  // Inside a handler of `error`: a TOO_MANY_STRIPES_UNAVAILABLE failure
  // other than EAGAIN becomes EAGAIN while no more than m stripes are LOST
  // (the devices may come back); anything else is rethrown as it is.
  [[noreturn]] void RethrowUnavailability(const EcErrorException& error) const;
  // For a reader: the stripes a read of `row` must not take, given the
  // objects of it that a writer wrote back without a commit.  Those objects
  // themselves while the committed row can be decoded without them; else,
  // when k of them hold one state of the write (a restore would complete
  // it), every other stripe; else, when the write reached a code stripe and
  // every data stripe of the row answers, the code stripes (the row is
  // read as the data stripes hold it, never decoded through parity of a
  // write cut short); empty when there is no such write.  EIO when none of
  // these rows can be read.
  // `own_writes`: the segment was restored or checked under the lease
  // still held, so that ids above the segment's are this client's writes,
  // which are read as they are.
  vl::vector<int> StripesNotInReadRow(int64_t row, bool own_writes);
  // One piece read from a data stripe's cache: the bytes that count as
  // read, or -1 after a failure (HandleStripeReadError).
  int64_t ReadFromStripe(int64_t object_no, int32_t stripe, const Range& op, bool direct, ReadResultView* view,
                         AccessPattern pattern, int64_t done, int64_t segment_size, int64_t expected_object_commit_id,
                         const Range& range_in_cache);
  // The pieces of a write in a layout whose pieces may span two block rows
  // (block-level, object size not a multiple of k blocks): EIO, logged once.
  void RefuseWriteSpanningBlockRows(int64_t object_no, const Range& range);
  void WaitForCommitToFinishUnmutexed(MutexLock* lock) REQUIRES(commit_mutex_);
  // The commit's steps between its bracket (BeginCommit, FinishCommit).
  void CommitEcStateOnce(bool release_lease_after, CodingRowHolder* holder) REQUIRES(io_mutex_)
      EXCLUDES(state_mutex_);
  // What a flush or an fsync of a deleted file throws: EIO, "Cannot write
  // back <file>: File <file> has been deleted".
  PosixErrorException WriteBackOfDeletedFile() const;

  const std::string lease_owner_prefix_;
  const int64_t segment_start_offset_;
  const int64_t segment_max_length_;
  const int64_t max_open_coding_rows_;
  const int32_t required_code_stripe_writes_;
  const bool block_level_striping_;
  // Block-level, and the object size is not a multiple of k blocks.
  const bool pieces_may_span_block_rows_;
  std::atomic<bool> spanning_write_logged_{false};
  std::atomic<bool> file_is_readonly_{false};
  EcStateHolder ec_state_holder_;
  EcLeaseHolder ec_lease_holder_;
  CodingRowManager coding_row_manager_;
  FileSizeUpdater* const file_size_updater_;
  const FileSizeRetriever file_size_retriever_;
  Mutex state_mutex_;
  Mutex io_mutex_ ACQUIRED_BEFORE(state_mutex_);
  // The running commit: set and cleared under commit_mutex_, read without
  // it; at most one commit runs at a time.
  Mutex commit_mutex_;
  std::atomic<bool> async_flush_and_commit_running_{false};
  ConditionVariable async_flush_and_commit_done_;
  int32_t commit_waiters_ GUARDED_BY(commit_mutex_) = 0;
  ReferenceCount async_flush_and_commits_in_flight_;
  std::atomic<bool> maintenance_running_{false};
  std::atomic<bool> file_deleted_{false};
  std::atomic<bool> sync_requested_{false};
  std::atomic<bool> restore_checked_{false};
  // The lease (EcLeaseHolder::lease_generation) under which the last
  // preparation for writing restored or checked the segment: ids above the
  // segment commit id are this client's own writes only while it is held.
  std::atomic<int64_t> checked_lease_generation_{0};
  // A release of the unused lease is queued.
  std::atomic<bool> lease_release_pending_{false};
  // The lease acquisition time under which the metadata service's size was
  // last fetched; 0 for never.
  int64_t file_size_lease_time_ GUARDED_BY(state_mutex_) = 0;
};

}  // namespace velmora
