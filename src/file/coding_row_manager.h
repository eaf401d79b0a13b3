#pragma once

// CodingRowManager: the open coding rows of one erasure-coded segment.  It
// hands rows out locked to one user at a time (CodingRowHolder), lets
// readers claim rows that are not open (CodingRowReadReference), bounds the
// number of open rows and the memory they take from the object-cache
// budget, and gets dirty rows encoded and written back: when a row is fully
// written, when room is needed (back pressure), when a row was idle for a
// while (a periodic timer) and all at once before a commit.
//
// Row states: locked (a holder owns its lock; further holders queue on it
// and are counted); released clean (destroyed at once); released dirty
// (stays open until written back); writing back.
//
// Thread safety: every operation may run on any thread.  Lock order:
// `acquire_mutex_` (row acquisition, read claims) before `rows_mutex_` (the
// rows and their reference counts) before a row's own mutexes.  An
// acquisition locks the row while it holds both; so a thread that holds a
// row releases it before acquiring another, and the releases unlock the row
// before they take `rows_mutex_`.  The segment's `io_mutex_` and its commit
// wait are only entered with `acquire_mutex_` released, and a running commit
// is waited for through the segment's own small mutex, so that no thread
// waits for `io_mutex_` while holding what a commit needs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "base/access_pattern.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace velmora {

class CodedSegment;
class CodingRow;
class CodingRowManager;
class EcStateHolder;
class Executor;
class RegisteredTimer;

// What one acquisition asks for.
struct CodingRowRequest {
  int64_t object_no = 0;
  // The row's memory follows the segment's file size (block striping).
  bool limit_to_file_size = false;
  // The only open row of the segment (direct and synchronous writes).
  bool exclusive_row = false;
  AccessPattern access_pattern = AccessPattern::Sequential;
  // Copied onto every object of the row when set (the writer's expected
  // truncate epoch).
  std::optional<int64_t> object_hint;
  // The lease owner text of the segment's lease holder; it outlives the row.
  std::string_view lock_owner_id;
  // The caller holds the segment's state_mutex_ (catch-up, restore,
  // consistency check, stripe rebuild, truncation): no waiting for a running
  // commit and no commit first; the row is taken as found.
  bool under_state_mutex = false;
};

// One reference and the lock of one row; movable, not copyable.  A writer
// that wrote into the row sets the dirty flag.  Destroying a non-empty
// holder releases the row: as dirty (it stays open for its write-back) when
// the flag is set, else as an ordinary release.
class CodingRowHolder {
 public:
  CodingRowHolder() = default;
  // Both must be given.
  CodingRowHolder(CodingRowManager* manager, CodingRow* row);
  CodingRowHolder(CodingRowHolder&& other) noexcept;
  // Only into an empty holder.
  CodingRowHolder& operator=(CodingRowHolder&& other) noexcept;
  ~CodingRowHolder();
  CodingRowHolder(const CodingRowHolder&) = delete;
  CodingRowHolder& operator=(const CodingRowHolder&) = delete;

  explicit operator bool() const { return coding_row_ != nullptr; }
  CodingRow* row() const { return coding_row_; }
  void set_dirty() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  // Gives the row up without releasing it (the commit hands it on).
  CodingRow* Take();

 private:
  CodingRowManager* coding_row_manager_ = nullptr;
  CodingRow* coding_row_ = nullptr;
  bool dirty_ = false;
};

// A reader's claim on one row: either the row locked (it was open, and may
// hold data not on storage yet), or a counted claim on a row that is not
// open, which keeps writers from creating it until the claim ends.
class CodingRowReadReference {
 public:
  CodingRowReadReference() = default;
  // The locked form.
  explicit CodingRowReadReference(CodingRowHolder holder);
  // The counted form, already counted by `manager`.
  CodingRowReadReference(CodingRowManager* manager, int64_t object_no);
  CodingRowReadReference(CodingRowReadReference&& other) noexcept;
  CodingRowReadReference& operator=(CodingRowReadReference&& other) noexcept;
  // A counted claim ends; a locked row is released.
  ~CodingRowReadReference();
  CodingRowReadReference(const CodingRowReadReference&) = delete;
  CodingRowReadReference& operator=(const CodingRowReadReference&) = delete;

  bool is_locked() const { return static_cast<bool>(coding_row_holder_); }
  bool is_counted() const { return coding_row_manager_ != nullptr; }
  CodingRowHolder& holder() { return coding_row_holder_; }
  // The manager dropped the count (before an upgrade).  Fatal for a locked
  // reference.
  void PrepareForUpgrade();
  // Takes the row of an upgrade; fatal while still counted.
  void Upgrade(CodingRowHolder holder);

 private:
  void Release();

  int64_t object_no_ = -1;
  CodingRowManager* coding_row_manager_ = nullptr;
  CodingRowHolder coding_row_holder_;
};

class CodingRowManager {
 public:
  // `max_open_rows` is the tunable "max_open_coding_rows_per_segment" the
  // file layer read.  Both pointers outlive the manager.
  CodingRowManager(int32_t data_blocks, int32_t code_blocks, int64_t object_size, int32_t block_size,
                   int64_t max_open_rows, EcStateHolder* ec_state_holder, CodedSegment* segment);
  // Fatal while a row is open: the owner drops or writes back every row
  // first.
  ~CodingRowManager();
  CodingRowManager(const CodingRowManager&) = delete;
  CodingRowManager& operator=(const CodingRowManager&) = delete;

  // --- Acquisition -------------------------------------------------------------

  // The row of `request.object_no`, locked and referenced, created when not
  // open.  Waits for read claims of the row, for a running commit, for the
  // other rows' holders (exclusive rows), for a free row (at most
  // max_open_rows, 1 for an exclusive row; pushing out a dirty row
  // meanwhile) and for room in the object-cache budget.  Throws
  // PosixErrorException EINTR "Operation interrupted <segment>" when the
  // caller is cancelled while waiting for room; a commit that must come
  // first may fail with its own error.
  CodingRowHolder GetOrCreateLockedCodingRow(const CodingRowRequest& request) EXCLUDES(acquire_mutex_);
  // The same for a caller that holds `acquire_mutex_` (several acquisitions
  // in one go) and the segment's state_mutex_: `request.under_state_mutex`
  // must be set.
  CodingRowHolder GetOrCreateLockedCodingRowUnmutexed(MutexLock* acquire_lock, const CodingRowRequest& request)
      REQUIRES(acquire_mutex_);
  // An open row comes locked; a row that is not open is created when
  // `create_if_absent`, else claimed (counted).
  CodingRowReadReference MaybeGetLockedCodingRowForRead(int64_t object_no, bool create_if_absent,
                                                        AccessPattern pattern, std::string_view lock_owner_id)
      EXCLUDES(acquire_mutex_);
  // Turns a counted claim into the locked row of `request`.
  void Upgrade(const CodingRowRequest& request, CodingRowReadReference* reference) EXCLUDES(acquire_mutex_);
  // A counted claim ends.
  void ReleaseReadReference(int64_t object_no) EXCLUDES(acquire_mutex_);
  Mutex& acquire_mutex() RETURN_CAPABILITY(acquire_mutex_) { return acquire_mutex_; }

  // --- Release (by holders and the write-back task) -------------------------------

  // Unlocks the row and drops a reference; an unreferenced clean row is
  // destroyed, its objects released with `release_mode`.
  void ReleaseRow(CodingRow* row, bool commit_when_last, int32_t release_mode) EXCLUDES(rows_mutex_);
  // The same for a written row: it stays open; a fully written one starts
  // its write-back once unreferenced.
  void ReleaseDirtyRow(CodingRow* row) EXCLUDES(rows_mutex_);

  // --- Write-back ------------------------------------------------------------

  // Back pressure: unless a write-back runs, writes back the first
  // unreferenced row (or the first row when all are referenced).
  void TriggerEncodeOne() REQUIRES(rows_mutex_);
  // Runs the row's write-back on the "encode_and_writeback" pool; the
  // caller added a reference (and locked the row when `row_locked`).
  // Failures are logged at Warning.
  void StartAsyncEncodeAndWriteback(CodingRow* row, bool commit_when_last, bool row_locked);
  // Writes back every open row (the caller holds the lease) and waits until
  // none is open; the first failure is rethrown, a cancelled caller gets
  // EINTR "Operation interrupted <segment>".
  void SyncEncodeAll() EXCLUDES(rows_mutex_);
  // Waits until no open row has a holder (the commit's step before
  // SyncEncodeAll).
  void WaitUntilRowsUnreferenced() EXCLUDES(rows_mutex_);
  // The idle write-back: a timer "CodingRowManager::PerformPeriodicEncode-
  // AndWriteback" on the default timer, started once (the segment was
  // opened for writing) and rescheduled by every run.
  void StartPeriodicEncodeAndWriteback();
  // The timer's run; it skips its round when the manager is busy.
  void PerformPeriodicEncodeAndWriteback() EXCLUDES(acquire_mutex_, rows_mutex_);
  // How long a released dirty row may stay idle: "ec_max_idle_secs_before_-
  // writeback" seconds while the object cache is at most
  // "ec_adaptive_writeback_at_cache_usage" full, less as it fills, never
  // below "ec_min_idle_secs_before_writeback"; in milliseconds, rounded.
  static int64_t GetIdleTimeBeforeWritebackMs();
  // The periodic write-back's delay between two runs: the idle time, kept
  // below the day the timer takes.
  static int64_t GetPeriodicDelayMs();

  // --- Close and errors ------------------------------------------------------------

  // Close: cancels the timer; waits for each row's holders; a dirty row is
  // logged ("File <segment> dirty on close") and dropped like the others.
  void DropRowsOnClose() EXCLUDES(rows_mutex_);
  // After an unrecoverable error: waits until no row is referenced, then
  // drops every row with its objects' data.  The caller holds
  // `acquire_mutex_`, so that no row is created meanwhile.
  void DropAllRowsDueToUnrecoverableError() REQUIRES(acquire_mutex_) EXCLUDES(rows_mutex_);
  // Wakes the writers that wait for a free row or for row memory, so that
  // they see at once what the segment learnt (a deleted file).
  void WakeRowWaiters() EXCLUDES(rows_mutex_);

  // --- Queries -------------------------------------------------------------------

  bool HasCodingRows() EXCLUDES(rows_mutex_);
  // Some open row holds data not written back yet.
  bool HasDirtyRows() EXCLUDES(rows_mutex_);
  int64_t open_rows() EXCLUDES(rows_mutex_);
  // The open row of `object_no`, or null; it may go as soon as the lock is
  // released (tests, status).
  CodingRow* FindOpenRow(int64_t object_no) EXCLUDES(rows_mutex_);
  // Acquisitions waiting for the read claims of their row to end.
  int32_t read_claim_waiters() EXCLUDES(acquire_mutex_);
  // With "ec_enable_fast_overwrites" off: the row was written back on the
  // current commit id, or needs in-place parity updates.
  bool MustCommitBeforeWrite(int64_t object_no);
  // The bytes per object that row `row` needs for a file of `file_size`
  // bytes: the whole object while the file reaches past the row, else the
  // part of each data object the file reaches, in whole blocks; 0 for a row
  // the file does not reach.
  static int64_t GetBytesInObject(int64_t file_size, int64_t object_size, int32_t block_size, int32_t data_blocks,
                                  int64_t row);

  // Tests: while in scope, `after_commit_check` runs in every acquisition
  // under the commit rules once it found no running commit and no commit to
  // run first (acquire_mutex_ held; the row's number), and
  // `after_open_rows_written_back` in SyncEncodeAll once the rows open at
  // its start are written back, before it waits for every row to go.  Made
  // and ended while no acquisition or commit runs; one at a time.
  class ScopedHooks {
   public:
    ScopedHooks(std::function<void(int64_t)> after_commit_check, std::function<void()> after_open_rows_written_back);
    ~ScopedHooks();
    ScopedHooks(const ScopedHooks&) = delete;
    ScopedHooks& operator=(const ScopedHooks&) = delete;

   private:
    friend class CodingRowManager;
    const std::function<void(int64_t)> after_commit_check_;
    const std::function<void()> after_open_rows_written_back_;
  };

  // Tests: write-backs run on `executor` (not owned) while in scope.
  class ScopedWritebackExecutor {
   public:
    explicit ScopedWritebackExecutor(Executor* executor);
    ~ScopedWritebackExecutor();
    ScopedWritebackExecutor(const ScopedWritebackExecutor&) = delete;
    ScopedWritebackExecutor& operator=(const ScopedWritebackExecutor&) = delete;
  };

 private:
  friend class CodingRowReadReference;

  // The step an acquisition could not take with acquire_mutex_ held.
  enum class PendingStep { kNone, kWaitForCommit, kCommitFirst };
  struct Acquisition {
    CodingRowHolder holder;
    PendingStep pending = PendingStep::kNone;
  };
  // One pass of the acquisition; with a pending step the caller releases
  // acquire_mutex_, takes the step and starts again.  `committed_first`:
  // the acquisition has taken a commit-first step already.
  Acquisition TryAcquireUnmutexed(MutexLock* acquire_lock, const CodingRowRequest& request, bool committed_first)
      REQUIRES(acquire_mutex_);
  // MustCommitBeforeWrite, after a commit-first step only while a commit is
  // due.
  bool MustCommitFirst(int64_t object_no, bool committed_first);
  // Runs passes until the row is held; takes acquire_mutex_ for each.
  CodingRowHolder AcquireLoop(const CodingRowRequest& request, bool committed_first = false)
      EXCLUDES(acquire_mutex_);
  void TakePendingStep(PendingStep step) EXCLUDES(acquire_mutex_, rows_mutex_);
  // A looked-up row, referenced and locked, with the request's hint.
  CodingRowHolder HoldRow(CodingRow* row, const CodingRowRequest& request) REQUIRES(rows_mutex_);
  CodingRowHolder ReferenceAndLock(CodingRow* row) REQUIRES(rows_mutex_);
  // Unlocks and unreferences a held row without releasing it.
  void GiveBack(CodingRow* row) REQUIRES(rows_mutex_);
  CodingRow* FindRow(int64_t object_no) REQUIRES(rows_mutex_);
  void WaitForUnreferencedRows(MutexLock* rows_lock) REQUIRES(rows_mutex_);
  // Steps of a creation: a free row, then the memory.
  void WaitForFreeRow(MutexLock* rows_lock, int64_t limit) REQUIRES(rows_mutex_);
  int64_t ReserveRowMemory(const CodingRowRequest& request) EXCLUDES(rows_mutex_);
  void ThrowIfCancelled();
  // Destroys an unreferenced row that no write-back runs on.
  void DestroyRow(std::map<int64_t, std::unique_ptr<CodingRow>>::iterator it, int32_t release_mode)
      REQUIRES(rows_mutex_);
  void LockUnreferencedRow(CodingRow* row) REQUIRES(rows_mutex_);
  Executor* WritebackExecutor();

  const int32_t data_blocks_;
  const int32_t code_blocks_;
  const int64_t object_size_;
  const int32_t block_size_;
  const int64_t max_open_rows_;
  EcStateHolder* const ec_state_holder_;
  CodedSegment* const segment_;

  Mutex timer_mutex_;
  std::shared_ptr<RegisteredTimer> periodic_timer_ GUARDED_BY(timer_mutex_);

  Mutex acquire_mutex_ ACQUIRED_BEFORE(rows_mutex_);
  std::map<int64_t, int32_t> read_references_in_flight_ GUARDED_BY(acquire_mutex_);
  int32_t read_claim_waiters_ GUARDED_BY(acquire_mutex_) = 0;
  // Waited on with acquire_mutex_: the last claim of a row ended.
  ConditionVariable read_claim_released_;

  Mutex rows_mutex_;
  std::map<int64_t, std::unique_ptr<CodingRow>> coding_rows_ GUARDED_BY(rows_mutex_);
  // Waited on with rows_mutex_: a row was destroyed; a row lost its last
  // reference.
  ConditionVariable row_freed_;
  ConditionVariable row_released_;
};

}  // namespace velmora
