/*
 * Hands out a segment's coding rows under lock, limits how many are open and gets them written
 * back. An acquisition runs under acquire_mutex_, then rows_mutex_, and yields either a holder or
 * a pending commit step, which is taken with acquire_mutex_ released before trying again. Dropping
 * the holder returns the row: a clean, unreferenced row is destroyed, a fully written one goes to
 * the write-back pool, and other dirty rows stay until pressure, idleness or a full sync pushes
 * them out. References, changed under rows_mutex_, keep a row in the map. Read claims hold back
 * the creation of an absent row.
 */
#include "file/coding_row_manager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_definitions.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "tasks/task.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {

namespace {

// The tests' hooks in scope, if any.
std::atomic<const CodingRowManager::ScopedHooks*> g_hooks{nullptr};

constexpr int32_t kEncodeAndWritebackThreads = 64;
// How long a creation waits for a freed row before it pushes out another.
constexpr int64_t kFreeRowWaitMs = 500;
// How long SyncEncodeAll waits between checks for cancellation.
constexpr int64_t kRowsGoneWaitMs = 1000;

// One pool serves the managers of all segments in the process.
constinit ReplaceablePool g_writeback_pool("encode_and_writeback", [] { return kEncodeAndWritebackThreads; });

int64_t CoarseWallClockMs() { return GetClock()->GetSystemCoarseTimeMs(); }

}  // namespace

// ---------------------------------------------------------------------------
// Holders and read references

CodingRowHolder::CodingRowHolder(CodingRowManager* manager, CodingRow* row)
    : coding_row_manager_(manager), coding_row_(row) {
  CHECK(coding_row_manager_ != nullptr);
  CHECK(coding_row_ != nullptr);
}

// The source is emptied, dirty flag included, so that its destructor does nothing. Otherwise the
// row would be unlocked and its reference dropped twice.
CodingRowHolder::CodingRowHolder(CodingRowHolder&& other) noexcept
    : coding_row_manager_(std::exchange(other.coding_row_manager_, nullptr)),
      coding_row_(std::exchange(other.coding_row_, nullptr)),
      dirty_(std::exchange(other.dirty_, false)) {}

CodingRowHolder& CodingRowHolder::operator=(CodingRowHolder&& other) noexcept {
  if (this == &other) return *this;
  // Assignment does not release a row that is already held, so the target must be empty.
  // CodingRowReadReference calls Release before assigning for this reason.
  CHECK(coding_row_ == nullptr);
  coding_row_manager_ = std::exchange(other.coding_row_manager_, nullptr);
  coding_row_ = std::exchange(other.coding_row_, nullptr);
  dirty_ = std::exchange(other.dirty_, false);
  return *this;
}

CodingRowHolder::~CodingRowHolder() {
  if (coding_row_ == nullptr) return;
  // The dirty flag picks the release path: only ReleaseDirtyRow starts a write-back of a fully
  // written row, and only ReleaseRow destroys a clean one.
  if (dirty_) {
    coding_row_manager_->ReleaseDirtyRow(coding_row_);
  } else {
    coding_row_manager_->ReleaseRow(coding_row_, false, ObjectCacheIO::kReleaseEcObjectKeep);
  }
}

// Gives up the row without unlocking it or dropping its reference. Both duties pass to the caller,
// which TryAcquireUnmutexed meets by handing the row to GiveBack.
CodingRow* CodingRowHolder::Take() {
  coding_row_manager_ = nullptr;
  dirty_ = false;
  return std::exchange(coding_row_, nullptr);
}

CodingRowReadReference::CodingRowReadReference(CodingRowHolder holder) : coding_row_holder_(std::move(holder)) {}

// The claim form, for a row that is not open. The manager has already counted the claim under this
// object number, and Release gives it back.
CodingRowReadReference::CodingRowReadReference(CodingRowManager* manager, int64_t object_no)
    : object_no_(object_no), coding_row_manager_(manager) {}

CodingRowReadReference::CodingRowReadReference(CodingRowReadReference&& other) noexcept
    : object_no_(std::exchange(other.object_no_, -1)),
      coding_row_manager_(std::exchange(other.coding_row_manager_, nullptr)),
      coding_row_holder_(std::move(other.coding_row_holder_)) {}

CodingRowReadReference& CodingRowReadReference::operator=(CodingRowReadReference&& other) noexcept {
  if (this == &other) return *this;
  Release();
  object_no_ = std::exchange(other.object_no_, -1);
  coding_row_manager_ = std::exchange(other.coding_row_manager_, nullptr);
  coding_row_holder_ = std::move(other.coding_row_holder_);
  return *this;
}

CodingRowReadReference::~CodingRowReadReference() { Release(); }

// A reference carries either a claim or a locked row, not both. The fields are cleared as they are
// used, so a second call does nothing.
void CodingRowReadReference::Release() {
  if (coding_row_manager_ != nullptr) {
    CHECK(!coding_row_holder_);
    std::exchange(coding_row_manager_, nullptr)->ReleaseReadReference(std::exchange(object_no_, -1));
  }
  // A locked row goes back with the holder.
  CodingRowHolder released = std::move(coding_row_holder_);
}

// Forgets the claim without releasing it, because the manager's Upgrade has already taken it off
// the count. If the acquisition then throws, the destructor finds nothing left to give back.
void CodingRowReadReference::PrepareForUpgrade() {
  CHECK(!coding_row_holder_);
  coding_row_manager_ = nullptr;
}

void CodingRowReadReference::Upgrade(CodingRowHolder holder) {
  CHECK(coding_row_manager_ == nullptr);
  coding_row_holder_ = std::move(holder);
}

// ---------------------------------------------------------------------------
// The manager

CodingRowManager::ScopedWritebackExecutor::ScopedWritebackExecutor(Executor* executor) {
  g_writeback_pool.Replace(executor);
}

CodingRowManager::ScopedWritebackExecutor::~ScopedWritebackExecutor() { g_writeback_pool.Restore(); }

Executor* CodingRowManager::WritebackExecutor() { return g_writeback_pool.Get(); }

CodingRowManager::ScopedHooks::ScopedHooks(std::function<void(int64_t)> after_commit_check,
                                           std::function<void()> after_open_rows_written_back)
    : after_commit_check_(std::move(after_commit_check)),
      after_open_rows_written_back_(std::move(after_open_rows_written_back)) {
  // The hooks are global to the process and do not nest: a second instance in scope aborts.
  const ScopedHooks* previous = g_hooks.exchange(this);
  CHECK(previous == nullptr) << "coding row manager hooks already in scope";
}

CodingRowManager::ScopedHooks::~ScopedHooks() { g_hooks.store(nullptr); }

CodingRowManager::CodingRowManager(int32_t data_blocks, int32_t code_blocks, int64_t object_size, int32_t block_size,
                                   int64_t max_open_rows, EcStateHolder* ec_state_holder, CodedSegment* segment)
    : data_blocks_(data_blocks),
      code_blocks_(code_blocks),
      object_size_(object_size),
      block_size_(block_size),
      max_open_rows_(max_open_rows),
      ec_state_holder_(ec_state_holder),
      segment_(segment) {}

CodingRowManager::~CodingRowManager() {
  MutexLock lock(&rows_mutex_);
  // Rows have to be gone before the manager is destroyed, for instance through DropRowsOnClose. A
  // row still open would leave its holder with a dangling pointer to this manager.
  CHECK(coding_rows_.empty()) << coding_rows_.size() << " coding rows of " << segment_->GetName() << " still open";
}

// ---------------------------------------------------------------------------
// Acquisition

CodingRowHolder CodingRowManager::GetOrCreateLockedCodingRow(const CodingRowRequest& request) {
  return AcquireLoop(request);
}

CodingRowHolder CodingRowManager::GetOrCreateLockedCodingRowUnmutexed(MutexLock* acquire_lock,
                                                                      const CodingRowRequest& request) {
  // Only such a caller never needs acquire_mutex_ released.
  CHECK(request.under_state_mutex) << "row " << request.object_no << " of " << segment_->GetName();
  Acquisition acquisition = TryAcquireUnmutexed(acquire_lock, request, false);
  // A pending step is returned only where commit_rules is set, and under_state_mutex turns that
  // off, so the holder is filled whenever the call returns.
  CHECK(acquisition.holder);
  return std::move(acquisition.holder);
}

// Every round starts from the beginning, since the row may have been created, written back or
// destroyed while acquire_mutex_ was free.
CodingRowHolder CodingRowManager::AcquireLoop(const CodingRowRequest& request, bool committed_first) {
  for (;;) {
    PendingStep step;
    {
      MutexLock acquire_lock(&acquire_mutex_);
      Acquisition acquisition = TryAcquireUnmutexed(&acquire_lock, request, committed_first);
      if (acquisition.holder) return std::move(acquisition.holder);
      // The step is copied out so that the scope can end and release acquire_mutex_ before the
      // step is taken.
      step = acquisition.pending;
    }
    TakePendingStep(step);
    if (step == PendingStep::kCommitFirst) committed_first = true;
  }
}

bool CodingRowManager::MustCommitFirst(int64_t object_no, bool committed_first) {
  if (!MustCommitBeforeWrite(object_no)) return false;
  // A row whose newest version is committed keeps the rule after any
  // number of commits: once this acquisition has committed, it commits
  // again only while a commit is due, or it would commit nothing for ever.
  return !committed_first || ec_state_holder_->NeedsCommit();
}

// Must be called without acquire_mutex_. It only removes the obstacle; the caller still has to try
// the acquisition again.
void CodingRowManager::TakePendingStep(PendingStep step) {
  if (step == PendingStep::kWaitForCommit) {
    segment_->WaitForCommitToFinish();
    return;
  }
  CHECK(step == PendingStep::kCommitFirst);
  file_definitions::rewrite_to_flushed_uncommitted_row.Increment();
  {
    // The inner scope releases rows_mutex_ before io_mutex is locked, so the two are not nested
    // here.
    MutexLock rows_lock(&rows_mutex_);
    WaitForUnreferencedRows(&rows_lock);
  }
  MutexLock io_lock(&segment_->io_mutex());
  // A row the commit hands back is released by the holder: as dirty when
  // the commit left it so.
  CodingRowHolder holder;
  // The holder is declared after io_lock and is therefore destroyed first: a row handed back is
  // released while io_mutex is still held.
  segment_->CommitEcState(false, false, &holder);
}

CodingRowManager::Acquisition CodingRowManager::TryAcquireUnmutexed(MutexLock* acquire_lock,
                                                                    const CodingRowRequest& request,
                                                                    bool committed_first) {
  TraceSpan span("CodingRowManager::GetOrCreateLockedCodingRow::begin",
                 "CodingRowManager::GetOrCreateLockedCodingRow::end");
  const int64_t object_no = request.object_no;
  // acquire_mutex_ stays held during this wait. That does not block the wait from ending, because
  // releasing a row takes rows_mutex_ only.
  if (request.exclusive_row) {
    MutexLock rows_lock(&rows_mutex_);
    WaitForUnreferencedRows(&rows_lock);
  }
  // The wait releases acquire_mutex_, which ReleaseReadReference needs. All object numbers share
  // one condition, so the claim is looked up again after each wake-up.
  while (read_references_in_flight_.contains(object_no)) {
    ++read_claim_waiters_;
    read_claim_released_.Wait(acquire_lock);
    --read_claim_waiters_;
  }
  const bool commit_rules = !request.under_state_mutex;
  if (commit_rules) {
    // Waiting needs acquire_mutex_ released: the commit takes rows.
    if (segment_->commit_running()) return {.pending = PendingStep::kWaitForCommit};
    if (MustCommitFirst(object_no, committed_first)) return {.pending = PendingStep::kCommitFirst};
    if (const ScopedHooks* hooks = g_hooks.load(); hooks != nullptr && hooks->after_commit_check_) {
      hooks->after_commit_check_(object_no);
    }
  }

  {
    MutexLock rows_lock(&rows_mutex_);
    if (CodingRow* row = FindRow(object_no)) {
      // May block on the row's lock with rows_mutex_ held until the present holder unlocks it.
      CodingRowHolder holder = HoldRow(row, request);
      // The rules are checked a second time because the previous holder may have changed the row
      // or the commit state while this thread waited for the lock.
      if (commit_rules &&
          (MustCommitFirst(object_no, committed_first) || (request.exclusive_row && row->IsDirty()))) {
        // Given back unreleased: the commit first writes it back.
        GiveBack(holder.Take());
        return {.pending = PendingStep::kCommitFirst};
      }
      return {.holder = std::move(holder)};
    }
  }

  // A new row.  acquire_mutex_ stays held from here on, so nobody else
  // creates this row meanwhile.
  file_definitions::wait_for_coding_row.IncrementBy(1);
  // The gauge has to go down on exceptions too: both waits below throw when the operation is
  // cancelled or the file deleted.
  ScopeExit not_waiting([] { file_definitions::wait_for_coding_row.DecrementBy(1); });
  {
    MutexLock rows_lock(&rows_mutex_);
    // A limit of 1 makes an exclusive request wait until no row is open at all, which the size
    // check after the insertion relies on.
    WaitForFreeRow(&rows_lock, request.exclusive_row ? 1 : max_open_rows_);
  }
  // Called without rows_mutex_, which ReserveRowMemory takes itself between its attempts.
  const int64_t bytes_per_object = ReserveRowMemory(request);

  auto row = std::make_unique<CodingRow>(this, ec_state_holder_, segment_, object_no,
                                         static_cast<int32_t>(object_size_ / block_size_), data_blocks_,
                                         code_blocks_, block_size_, segment_->is_block_level_striping(),
                                         request.lock_owner_id);
  MutexLock rows_lock(&rows_mutex_);
  row->ReferenceObjects(bytes_per_object, request.exclusive_row, request.object_hint, request.access_pattern);
  file_definitions::active_coding_rows.Increment();
  file_definitions::created_coding_rows.Increment();
  // The plain pointer is saved first, because the unique_ptr is moved into the map on the next
  // line.
  CodingRow* created = row.get();
  coding_rows_.emplace(object_no, std::move(row));
  if (request.exclusive_row) CHECK(coding_rows_.size() == 1) << coding_rows_.size();
  // The lock is free: the row entered the map under rows_mutex_, which is still held, so nobody
  // else can have found it yet.
  return {.holder = ReferenceAndLock(created)};
}

CodingRowHolder CodingRowManager::HoldRow(CodingRow* row, const CodingRowRequest& request) {
  CodingRowHolder holder = ReferenceAndLock(row);
  row->SetObjectHint(request.object_hint);
  return holder;
}

// The row lock is handed to the holder, which the analysis cannot follow.
CodingRowHolder CodingRowManager::ReferenceAndLock(CodingRow* row) NO_THREAD_SAFETY_ANALYSIS {
  // The reference comes first: a holder queued on the lock keeps the row.
  row->AddReference();
  // The acquiring paths get here with rows_mutex_ held. A holder must therefore unlock its row
  // before it asks for that mutex, or both threads would wait for each other.
  row->Lock();
  return CodingRowHolder(this, row);
}

// The holder's lock on the row ends here.
void CodingRowManager::GiveBack(CodingRow* row) NO_THREAD_SAFETY_ANALYSIS {
  // Needs rows_mutex_ held. Unlike ReleaseRow, it neither destroys a clean row nor starts a
  // write-back: the row stays open for the commit that follows.
  row->Unlock();
  row->set_last_release_ms(CoarseWallClockMs());
  if (row->DropReference()) row_released_.NotifyAll();
}

// Needs rows_mutex_ held. The pointer outlasts that mutex only if the caller adds a reference
// first.
CodingRow* CodingRowManager::FindRow(int64_t object_no) {
  auto it = coding_rows_.find(object_no);
  return it == coding_rows_.end() ? nullptr : it->second.get();
}

void CodingRowManager::WaitForUnreferencedRows(MutexLock* rows_lock) {
  // Each wait releases rows_mutex_, so the map may have changed and the scan starts over. The
  // result holds only while the caller keeps the mutex.
  for (;;) {
    bool referenced = false;
    for (const auto& [object_no, row] : coding_rows_) {
      if (row->HasReferences()) {
        referenced = true;
        break;
      }
    }
    if (!referenced) return;
    row_released_.Wait(rows_lock);
  }
}

// Returns once fewer than `limit` rows are open: with a limit of 8, the eighth row may be created
// while 7 are open. The wait is timed so that every round can push out another row and notice a
// cancellation.
void CodingRowManager::WaitForFreeRow(MutexLock* rows_lock, int64_t limit) {
  if (static_cast<int64_t>(coding_rows_.size()) < limit) return;
  file_definitions::waited_for_coding_row.Increment();
  for (;;) {
    // A deleted file's rows stay dirty: their write-backs fail for ever.
    segment_->ThrowIfDeleted();
    TriggerEncodeOne();
    row_freed_.WaitForMilliseconds(rows_lock, kFreeRowWaitMs);
    ThrowIfCancelled();
    if (static_cast<int64_t>(coding_rows_.size()) < limit) return;
  }
}

int64_t CodingRowManager::ReserveRowMemory(const CodingRowRequest& request) {
  int64_t bytes_per_object = object_size_;
  // With block striping, a row the file only partly fills needs less than full objects. Otherwise
  // the full object size is reserved.
  if (request.limit_to_file_size && segment_->is_block_level_striping()) {
    bytes_per_object = GetBytesInObject(segment_->GetFileSizeRecord().logical_size_in_bytes(), object_size_,
                                        block_size_, data_blocks_, request.object_no);
  }
  // Every stripe gets the same size: 4 data and 2 code blocks with 1 MiB objects reserve 6 MiB.
  const int64_t bytes = (data_blocks_ + code_blocks_) * bytes_per_object;
  const std::shared_ptr<ObjectCacheAllocator> allocator = ObjectCacheAllocator::Get();
  for (;;) {
    if (allocator->TryAllocate(bytes)) return bytes_per_object;
    MutexLock rows_lock(&rows_mutex_);
    // Without an open row there is nothing this manager could push out, so only the blocking
    // allocation below is left.
    if (coding_rows_.empty()) break;
    segment_->ThrowIfDeleted();
    // Pushing out an open row frees its memory.  The wait is bounded, so
    // that a write-back that keeps failing leaves the caller cancellable.
    TriggerEncodeOne();
    row_freed_.WaitForMilliseconds(&rows_lock, kFreeRowWaitMs);
    ThrowIfCancelled();
  }
  file_definitions::wait_for_global_cache.Increment();
  // Reached with rows_mutex_ released, so that waiting for memory does not hold up the release of
  // rows.
  allocator->Allocate(bytes);
  return bytes_per_object;
}

void CodingRowManager::ThrowIfCancelled() {
  if (OperationContext::IsCurrentCanceled()) {
    throw PosixErrorException("Operation interrupted " + segment_->GetName(), EINTR);
  }
}

// Ends in one of three ways: an open row is returned locked, an absent one is claimed without
// being created, or it is created like a writer's. Only the last can meet a pending commit step
// and go round again.
CodingRowReadReference CodingRowManager::MaybeGetLockedCodingRowForRead(int64_t object_no, bool create_if_absent,
                                                                        AccessPattern pattern,
                                                                        std::string_view lock_owner_id) {
  const CodingRowRequest request{
      .object_no = object_no, .access_pattern = pattern, .lock_owner_id = lock_owner_id};
  bool committed_first = false;
  for (;;) {
    PendingStep step;
    {
      MutexLock acquire_lock(&acquire_mutex_);
      {
        MutexLock rows_lock(&rows_mutex_);
        if (CodingRow* row = FindRow(object_no)) {
          // An open row and a claim on its number exclude each other: a claim is made only while
          // the row is absent, and a creation waits until the claims are gone.
          CHECK(!read_references_in_flight_.contains(object_no))
              << "read_references_in_flight_.find(basefile_object_no) == read_references_in_flight_.end() "
              << object_no;
          return CodingRowReadReference(HoldRow(row, request));
        }
      }
      if (!create_if_absent) {
        // Several readers may claim the same row, so claims are counted. acquire_mutex_ has been
        // held since the lookup, so no writer can have created the row in between.
        ++read_references_in_flight_[object_no];
        return CodingRowReadReference(this, object_no);
      }
      Acquisition acquisition = TryAcquireUnmutexed(&acquire_lock, request, committed_first);
      if (acquisition.holder) return CodingRowReadReference(std::move(acquisition.holder));
      step = acquisition.pending;
    }
    TakePendingStep(step);
    if (step == PendingStep::kCommitFirst) committed_first = true;
  }
}

// Turns a claim into a locked row. The caller's own claim must go first, because
// TryAcquireUnmutexed waits for all claims on the number and would otherwise wait for itself. With
// two readers the count drops from 2 to 1, and the upgrade then waits for the other one.
void CodingRowManager::Upgrade(const CodingRowRequest& request, CodingRowReadReference* reference) {
  PendingStep step;
  {
    MutexLock acquire_lock(&acquire_mutex_);
    auto it = read_references_in_flight_.find(request.object_no);
    CHECK(it != read_references_in_flight_.end()) << request.object_no;
    if (--it->second == 0) {
      read_references_in_flight_.erase(it);
      // A writer may wait for this claim (it would otherwise sleep until an
      // unrelated claim ends).
      read_claim_released_.NotifyAll();
    }
    reference->PrepareForUpgrade();
    Acquisition acquisition = TryAcquireUnmutexed(&acquire_lock, request, false);
    if (acquisition.holder) {
      reference->Upgrade(std::move(acquisition.holder));
      return;
    }
    step = acquisition.pending;
  }
  // The claim is gone; the row is acquired as any writer's.
  TakePendingStep(step);
  // committed_first is passed as true only if this call has just committed. After merely waiting
  // for another commit, the rule still applies in full.
  reference->Upgrade(AcquireLoop(request, step == PendingStep::kCommitFirst));
}

void CodingRowManager::ReleaseReadReference(int64_t object_no) {
  MutexLock acquire_lock(&acquire_mutex_);
  auto it = read_references_in_flight_.find(object_no);
  CHECK(it != read_references_in_flight_.end()) << "it != read_references_in_flight_.end() " << object_no;
  // Writers are woken only by the last claim, as any remaining one would send them back to sleep.
  if (--it->second > 0) return;
  read_references_in_flight_.erase(it);
  read_claim_released_.NotifyAll();
}

// ---------------------------------------------------------------------------
// Release

void CodingRowManager::DestroyRow(std::map<int64_t, std::unique_ptr<CodingRow>>::iterator it,
                                  int32_t release_mode) {
  // Needs rows_mutex_ held and a row without references. The objects are released first because
  // the erase deletes the row itself.
  it->second->ReleaseObjects(release_mode);
  coding_rows_.erase(it);
  file_definitions::active_coding_rows.DecrementBy(1);
  // Wakes the threads that wait for a free row or for memory, and SyncEncodeAll, which waits for
  // the map to become empty.
  row_freed_.NotifyAll();
}

// The holder's lock on the row ends here.
void CodingRowManager::ReleaseRow(CodingRow* row, bool commit_when_last, int32_t release_mode)
    NO_THREAD_SAFETY_ANALYSIS {
  TraceSpan span("CodingRowManager::ReleaseRow::begin", "CodingRowManager::ReleaseRow::end");
  // The unlock must come before rows_mutex_ is taken: another thread may be waiting for this row's
  // lock while it holds that mutex.
  row->Unlock();
  bool start_flush = false;
  {
    MutexLock rows_lock(&rows_mutex_);
    row->set_last_release_ms(CoarseWallClockMs());
    const bool last_reference = row->DropReference();
    // A dirty row stays in the map even without references, since it still has to be written back.
    if (row->HasReferences() || row->IsDirty()) {
      if (last_reference) row_released_.NotifyAll();
    } else {
      auto it = coding_rows_.find(row->object_no());
      CHECK(it != coding_rows_.end()) << "row " << row->object_no() << " of " << segment_->GetName();
      DestroyRow(it, release_mode);
      // Only the release that closes the last open row starts the flush. The decision is made
      // under rows_mutex_ and carried out after it is released.
      start_flush = commit_when_last && coding_rows_.empty();
      row_released_.NotifyAll();
    }
  }
  if (start_flush) {
    // The in-flight reference the write-back was started with moves on to
    // the flush.
    segment_->TriggerAsyncFlushAndCommit();
    return;
  }
  // Gives back the count that StartAsyncEncodeAndWriteback added for this write-back. Passing
  // commit_when_last without that increase would unbalance the counter.
  if (commit_when_last) segment_->async_flush_and_commits_in_flight().Decrease();
}

void CodingRowManager::ReleaseDirtyRow(CodingRow* row) NO_THREAD_SAFETY_ANALYSIS {
  TraceSpan span("CodingRowManager::ReleaseDirtyRow::begin", "CodingRowManager::ReleaseDirtyRow::end");
  row->Unlock();
  bool start_writeback = false;
  {
    MutexLock rows_lock(&rows_mutex_);
    row->set_last_release_ms(CoarseWallClockMs());
    if (row->DropReference()) {
      // Only the release of the last reference looks at this, so one round of holders starts at
      // most one write-back. A partly written row stays open for further writes.
      if (row->IsFullyWritten()) {
        file_definitions::fully_marked_coding_rows_released.Increment();
        // The write-back's reference keeps the row open until it ran.
        row->AddReference();
        start_writeback = true;
      }
      row_released_.NotifyAll();
    }
  }
  if (start_writeback) {
    // A full last row of the segment also asks for a commit once no row is left open. The
    // reference added above keeps the pointer valid although rows_mutex_ has been released.
    StartAsyncEncodeAndWriteback(row, row->object_no() == segment_->last_coding_row(), false);
  }
}

// ---------------------------------------------------------------------------
// Write-back

void CodingRowManager::TriggerEncodeOne() {
  TraceSpan span("CodingRowManager::TriggerEncodeOne::begin", "CodingRowManager::TriggerEncodeOne::end");
  for (const auto& [object_no, row] : coding_rows_) {
    // One write-back at a time is enough to relieve pressure. Several waiting threads calling this
    // do not push out a row each.
    if (row->IsDoingWriteback()) return;
  }
  if (coding_rows_.empty()) return;
  file_definitions::overflow_encodes_triggered.Increment();
  CodingRow* chosen = nullptr;
  // The map is ordered, so this picks the lowest object number that nobody uses. A row without
  // references can be locked at once by the write-back.
  for (const auto& [object_no, row] : coding_rows_) {
    if (!row->HasReferences()) {
      chosen = row.get();
      break;
    }
  }
  // All referenced: the write-back queues on the first row's lock.
  if (chosen == nullptr) chosen = coding_rows_.begin()->second.get();
  CHECK(chosen != nullptr);
  // Added under the caller's rows_mutex_ and before the task is queued, because the task holds
  // only a plain pointer to the row.
  chosen->AddReference();
  StartAsyncEncodeAndWriteback(chosen, false, false);
}

// The caller must already have added a reference for the task and, with row_locked set, have
// locked the row as well.
void CodingRowManager::StartAsyncEncodeAndWriteback(CodingRow* row, bool commit_when_last, bool row_locked) {
  // Raised before the task is queued, so that the count covers a write-back that has not started
  // yet. ReleaseRow lowers it or passes it on to the flush.
  if (commit_when_last) segment_->async_flush_and_commits_in_flight().Increase();
  // The task's release may end the segment's last use: what it logs
  // afterwards is its own copy.
  SubmitTask("CodingRow::EncodeAndWriteback", WritebackExecutor(),
             [row, commit_when_last, row_locked, name = segment_->GetName()] {
               try {
                 row->EncodeAndWriteback(commit_when_last, row_locked, false);
               } catch (const VelmoraException& error) {
                 // Nobody waits for this task's result, so a failure ends here as a log entry.
                 // SyncEncodeAll uses a task group instead.
                 LOG(WARNING) << "Failed to write back coding row of " << name << ": " << error.what();
               }
             });
}

void CodingRowManager::WaitUntilRowsUnreferenced() {
  MutexLock rows_lock(&rows_mutex_);
  WaitForUnreferencedRows(&rows_lock);
}

void CodingRowManager::SyncEncodeAll() {
  TraceSpan span("CodingRowManager::SyncEncodeAll::begin", "CodingRowManager::SyncEncodeAll::end");
  TaskGroupWithException group(WritebackExecutor(), OperationContext::GetCurrent());
  {
    // References are taken under rows_mutex_, which fixes the set of rows. The scope ends before
    // Join, since the tasks need the mutex to release their rows.
    MutexLock rows_lock(&rows_mutex_);
    for (const auto& [object_no, entry] : coding_rows_) {
      CodingRow* row = entry.get();
      row->AddReference();
      group.Add("CodingRow::EncodeAndWriteback", [row] { row->EncodeAndWriteback(false, false, true); });
    }
  }
  group.Join();
  if (const ScopedHooks* hooks = g_hooks.load(); hooks != nullptr && hooks->after_open_rows_written_back_) {
    hooks->after_open_rows_written_back_();
  }
  MutexLock rows_lock(&rows_mutex_);
  // Finished tasks do not prove the map empty: another holder may still keep a row, or one may
  // have been opened meanwhile.
  while (!coding_rows_.empty()) {
    row_freed_.WaitForMilliseconds(&rows_lock, kRowsGoneWaitMs);
    ThrowIfCancelled();
  }
}

// Shortens the idle time as the cache fills. With a maximum of 30 s and a usage of 0.9 above the
// threshold, 3000 ms result; a minimum of 5 s raises that to 5000 ms. At or below the threshold
// the full 30 s apply.
int64_t CodingRowManager::GetIdleTimeBeforeWritebackMs() {
  const double usage = ObjectCacheAllocator::Get()->usage_ratio();
  const int64_t max_ms = int64_t{file_definitions::ec_max_idle_secs_before_writeback.Get()} * 1000;
  if (usage <= file_definitions::ec_adaptive_writeback_at_cache_usage.Get()) return max_ms;
  const int64_t min_ms = int64_t{file_definitions::ec_min_idle_secs_before_writeback.Get()} * 1000;
  // Rounded: 30 000 x (1 - 0.9) is 2999.9999... in doubles.
  const int64_t adaptive_ms = std::llround(static_cast<double>(max_ms) * (1.0 - usage));
  return std::max(adaptive_ms, min_ms);
}

int64_t CodingRowManager::GetPeriodicDelayMs() {
  // The timer takes delays below a day, and the first is drawn up to this
  // much later.  A longer idle time only means rows are written back later
  // than a day apart, which each run's own idle check still decides.
  return std::clamp<int64_t>(GetIdleTimeBeforeWritebackMs(), 1, kLongestJitteredDelayMs);
}

void CodingRowManager::StartPeriodicEncodeAndWriteback() {
  MutexLock lock(&timer_mutex_);
  // A timer that exists is kept, so repeated calls do not start a second one.
  if (periodic_timer_ != nullptr) return;
  // The callback needs its own timer to reschedule it. A strong pointer inside the callback would
  // keep the timer alive for ever, so a weak one is shared and filled in before the timer is
  // scheduled.
  auto self = std::make_shared<std::weak_ptr<RegisteredTimer>>();
  periodic_timer_ = std::make_shared<RegisteredTimer>("CodingRowManager::PerformPeriodicEncodeAndWriteback",
                                                      [this, self] {
                                                        if (const auto running = self->lock()) {
                                                          PerformPeriodicEncodeAndWriteback();
                                                          // Rescheduled only after the work is done, so that
                                                          // runs do not overlap and each delay reflects the
                                                          // cache usage of that moment.
                                                          running->Reschedule(GetPeriodicDelayMs());
                                                        }
                                                      });
  *self = periodic_timer_;
  GetDefaultTimer()->ScheduleWithJitter(periodic_timer_, GetPeriodicDelayMs());
}

void CodingRowManager::PerformPeriodicEncodeAndWriteback() {
  if (segment_->commit_running()) return;
  bool flush = false;
  bool release_lease = false;
  try {
    // A busy manager skips the round: the timer thread never waits behind
    // an acquisition.
    MutexLock acquire_lock(&acquire_mutex_, true);
    // With the second argument set, a mutex that is taken raises MutexNotAcquiredException instead
    // of blocking. Both locks come before any change, so leaving at that point has nothing to
    // undo.
    MutexLock rows_lock(&rows_mutex_, true);
    if (coding_rows_.empty()) {
      if (ec_state_holder_->NeedsCommit()) {
        // Counted while the mutexes are held, so that the flush is visible as in flight before it
        // starts. The flush itself is triggered below, after both are released.
        segment_->async_flush_and_commits_in_flight().Increase();
        file_definitions::async_flush_and_commit.Increment();
        flush = true;
      } else {
        release_lease = true;
      }
    }
    const bool only_row = coding_rows_.size() == 1;
    const int64_t idle_ms = GetIdleTimeBeforeWritebackMs();
    const int64_t now_ms = CoarseWallClockMs();
    for (const auto& [object_no, entry] : coding_rows_) {
      CodingRow* row = entry.get();
      if (row->IsDoingWriteback() || row->HasReferences()) continue;
      // A row without a release time is skipped. One released at 10000 with an idle time of 3000
      // is still skipped at 13000 and taken at 13001.
      if (row->last_release_ms() <= 0 || row->last_release_ms() + idle_ms >= now_ms) continue;
      row->AddReference();
      ec_state_holder_->MarkCodingRowWritten(object_no);
      // Locked here and not in the task, so that no writer can take the row before the task runs.
      // The last argument of the start call tells the write-back about it.
      LockUnreferencedRow(row);
      file_definitions::async_encode_and_writeback.Increment();
      StartAsyncEncodeAndWriteback(row, only_row, true);
    }
  } catch (const MutexNotAcquiredException&) {
    return;
  }
  if (flush) segment_->TriggerAsyncFlushAndCommit();
  if (release_lease) segment_->MaybeReleaseUnusedLease();
}

// The lock goes to the write-back task, which the analysis cannot follow.
void CodingRowManager::LockUnreferencedRow(CodingRow* row) NO_THREAD_SAFETY_ANALYSIS {
  // Unreferenced, so nobody holds or waits for its lock.
  row->Lock();
}

// ---------------------------------------------------------------------------
// Close and errors

void CodingRowManager::DropRowsOnClose() {
  // The pointer is copied so that Cancel can be called without timer_mutex_. The timer is
  // cancelled before the rows are dropped, so that no periodic run starts on them meanwhile.
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&timer_mutex_);
    timer = periodic_timer_;
  }
  // Outside timer_mutex_: Cancel waits for a run that is in progress.
  if (timer != nullptr) timer->Cancel();
  MutexLock rows_lock(&rows_mutex_);
  while (!coding_rows_.empty()) {
    auto it = coding_rows_.begin();
    while (it->second->HasReferences()) {
      row_released_.Wait(&rows_lock);
      // The wait releases rows_mutex_, so the old iterator may point to a destroyed row and the
      // first entry has to be looked up again.
      it = coding_rows_.begin();
      if (it == coding_rows_.end()) return;
    }
    // A dirty row does not stop the close: it is logged and dropped like a clean one.
    if (it->second->IsDirty()) LOG(ERROR) << "File " << segment_->GetName() << " dirty on close";
    DestroyRow(it, ObjectCacheIO::kReleaseEcObjectKeep);
  }
}

// rows_mutex_ is held from the end of the wait to the last erase, so no reference can appear in
// between. The objects are released in the discard mode, where a normal close uses the keep mode.
void CodingRowManager::DropAllRowsDueToUnrecoverableError() {
  MutexLock rows_lock(&rows_mutex_);
  WaitForUnreferencedRows(&rows_lock);
  while (!coding_rows_.empty()) {
    auto it = coding_rows_.begin();
    CHECK(!it->second->HasReferences()) << "!row_it->second->HasReferences()";
    DestroyRow(it, ObjectCacheIO::kReleaseEcObjectDiscard);
  }
}

// Lets threads waiting for a row or for memory check at once whether the file was deleted or the
// operation cancelled, without sitting out their timed wait.
void CodingRowManager::WakeRowWaiters() {
  MutexLock rows_lock(&rows_mutex_);
  row_freed_.NotifyAll();
}

// ---------------------------------------------------------------------------
// Queries

bool CodingRowManager::HasCodingRows() {
  MutexLock rows_lock(&rows_mutex_);
  return !coding_rows_.empty();
}

bool CodingRowManager::HasDirtyRows() {
  MutexLock lock(&rows_mutex_);
  for (const auto& [object_no, row] : coding_rows_) {
    if (row->IsDirty()) return true;
  }
  return false;
}

int64_t CodingRowManager::open_rows() {
  MutexLock rows_lock(&rows_mutex_);
  return static_cast<int64_t>(coding_rows_.size());
}

// The pointer comes without a reference, so it is valid only while something else keeps the row
// open.
CodingRow* CodingRowManager::FindOpenRow(int64_t object_no) {
  MutexLock rows_lock(&rows_mutex_);
  return FindRow(object_no);
}

int32_t CodingRowManager::read_claim_waiters() {
  // Available even while writers wait for claims, since their wait releases acquire_mutex_.
  MutexLock acquire_lock(&acquire_mutex_);
  return read_claim_waiters_;
}

bool CodingRowManager::MustCommitBeforeWrite(int64_t object_no) {
  // With fast overwrites enabled no write has to wait for a commit. Otherwise a row written under
  // the current commit id, or one needing in-place updates, must be committed first.
  if (file_definitions::ec_enable_fast_overwrites.Get()) return false;
  return ec_state_holder_->CodingRowWasWrittenOnCurrentCommitId(object_no) ||
         ec_state_holder_->NeedsInPlaceUpdates(object_no);
}

// Example with 4 data blocks, 4096-byte blocks and 1 MiB objects: a file of 20000 bytes needs two
// block rows of 16384 bytes, so each object of row 0 gets 8192 bytes and row 1 gets 0. From 4 MiB
// on, row 0 has full objects.
int64_t CodingRowManager::GetBytesInObject(int64_t file_size, int64_t object_size, int32_t block_size,
                                           int32_t data_blocks, int64_t row) {
  const int64_t row_bytes = object_size * data_blocks;
  if (file_size >= row_bytes * (row + 1)) return object_size;
  const int64_t bytes_on_object_row = file_size - row_bytes * row;
  // A row the file does not reach holds nothing of it.
  if (bytes_on_object_row <= 0) return 0;
  CHECK(bytes_on_object_row < row_bytes) << "bytes_on_object_row < data_blocks * object_size";
  const int64_t block_row_bytes = int64_t{data_blocks} * block_size;
  // Rounded up to whole block rows, so that all objects of the row have the same size, even where
  // a stripe holds fewer bytes of the file.
  const int64_t result = block_size * ((bytes_on_object_row + block_row_bytes - 1) / block_row_bytes);
  CHECK(result >= 0 && result <= object_size)
      << result << " " << object_size << " " << object_size / block_size;
  return result;
}

}  // namespace velmora
