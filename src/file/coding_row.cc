/*
 * Keeps the in-memory state of one coding row around its writes: the object pinned per stripe, the
 * write marks, the row lock and the reference count. MarkBlockInRow makes the row dirty and its
 * parity stale; EncodeAndWriteback later has a dirty row encoded and stored under the row lock,
 * and gives the row to the manager for release on every exit. ResetAfterWriteback clears the marks
 * for the next round. Marks and pinned objects have a mutex each, and the methods here never hold
 * both. Objects pinned by ReferenceObjects go back through ReleaseObjects, at the latest in the
 * destructor.
 */
#include "file/coding_row.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "ec/ec_lease_holder.h"
#include "file/coded_segment.h"
#include "file/coding_row_manager.h"
#include "io/base_file.h"
#include "util/logging.h"

namespace velmora {

namespace {

// The pattern of a block row that every data stripe has written: 6 data blocks give bits 0 to 5,
// 0x3F.
CodingRow::StripeMask DataStripeMask(int32_t data_blocks) {
  CodingRow::StripeMask mask;
  // Beyond 64 stripes bitset::set throws std::out_of_range.
  for (int32_t i = 0; i < data_blocks; ++i) mask.set(static_cast<size_t>(i));
  return mask;
}

}  // namespace

// The int64_t operand comes first in the size products so that they are computed in 64 bits. With
// 6 data blocks of 1 MiB and 8 block rows, a block row holds 6 MiB of data and the coding row 48
// MiB.
CodingRow::CodingRow(CodingRowManager* manager, EcStateHolder* ec_state_holder, CodedSegment* segment,
                     int64_t object_no, int32_t num_block_rows, int32_t data_blocks, int32_t code_blocks,
                     int32_t block_size, bool block_striping, std::string_view lock_owner_id)
    : coding_row_manager_(manager),
      ec_state_holder_(ec_state_holder),
      segment_(segment),
      object_no_(object_no),
      num_block_rows_(num_block_rows),
      data_blocks_(data_blocks),
      code_blocks_(code_blocks),
      stripe_count_(data_blocks + code_blocks),
      block_size_(block_size),
      block_striping_(block_striping),
      data_bytes_in_coding_row_(int64_t{data_blocks} * block_size * num_block_rows),
      data_bytes_in_block_row_(int64_t{data_blocks} * block_size),
      data_stripe_mask_(DataStripeMask(data_blocks)),
      block_row_marks_(static_cast<size_t>(num_block_rows)),
      preload_marker_(int64_t{num_block_rows} * block_size, block_size),
      lock_owner_id_(lock_owner_id),
      referenced_objects_(static_cast<size_t>(data_blocks + code_blocks), nullptr),
      encoder_(data_blocks, code_blocks, block_size) {}

CodingRow::~CodingRow() {
  CHECK(!IsDoingWriteback());
  CHECK(!HasReferences());
  ReleaseObjects(ObjectCacheIO::kReleaseEcObjectKeep);
}

// ---------------------------------------------------------------------------
// Objects

void CodingRow::ReferenceObjects(int64_t bytes_per_object, bool whole_row, const std::optional<int64_t>& object_hint,
                                 AccessPattern pattern) {
  MutexLock lock(&objects_mutex_);
  // Counts the stripes that got their object. If stripe 4 of 9 throws, 4 are pinned and the
  // reservation of the other 5 is returned; the 4 pinned objects stay in their slots until
  // ReleaseObjects.
  int32_t pinned = 0;
  try {
    for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
      const bool code_stripe = stripe >= data_blocks_;
      GetEcObjectOptions options{.no_eviction = true, .pin = true};
      options.layout.prefer_blocks = whole_row || (code_stripe && IsStripeEncrypted(stripe));
      referenced_objects_[static_cast<size_t>(stripe)] = segment_->stripe_cache(stripe)->GetOrCreateEcObject(
          object_no_, bytes_per_object, options, object_hint, pattern);
      ++pinned;
    }
  } catch (...) {
    // The objects pinned so far took their share of the reservation with
    // them; the others' share goes back here.
    ObjectCacheAllocator::Get()->Deallocate(bytes_per_object * (stripe_count_ - pinned));
    throw;
  }
}

void CodingRow::SetObjectHint(const std::optional<int64_t>& object_hint) {
  if (!object_hint.has_value()) return;
  MutexLock lock(&objects_mutex_);
  for (CachedObject* object : referenced_objects_) {
    if (object != nullptr) object->SetExpectedTruncateEpoch(*object_hint);
  }
}

void CodingRow::ReleaseObjects(int32_t release_mode) {
  MutexLock lock(&objects_mutex_);
  for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
    CachedObject*& object = referenced_objects_[static_cast<size_t>(stripe)];
    if (object == nullptr) continue;
    segment_->stripe_cache(stripe)->ReleaseEcObject(object_no_, object, release_mode);
    // The emptied slot makes a later call, such as the destructor's, skip this stripe instead of
    // releasing its object twice.
    object = nullptr;
  }
}

CachedObject* CodingRow::object(int32_t stripe) {
  MutexLock lock(&objects_mutex_);
  return referenced_objects_.at(static_cast<size_t>(stripe));
}

// ---------------------------------------------------------------------------
// Write marks

void CodingRow::MarkBlockInRow(int32_t stripe, int64_t first, int64_t last, bool ends_on_block_boundary) {
  MutexLock lock(&state_mutex_);
  if (first <= last) {
    // A stripe beyond the mask's width: bitset::test throws out_of_range.
    const StripeMask probe;
    (void)probe.test(static_cast<size_t>(stripe));
    CHECK(first >= 0 && last < num_block_rows_) << "block rows " << first << " .. " << last << " of " << num_block_rows_;
    for (int64_t block_row = first; block_row <= last; ++block_row) {
      StripeMask& marks = block_row_marks_[static_cast<size_t>(block_row)];
      // A block row must be counted once only, so a repeated write by the same stripe stops here.
      // With 3 data stripes, marks 011 become 111 when stripe 2 writes and the row counts; writing
      // stripe 2 again changes nothing.
      if (marks.test(static_cast<size_t>(stripe))) continue;
      marks.set(static_cast<size_t>(stripe));
      if (marks == data_stripe_mask_) ++marked_block_rows_;
    }
  }
  // This also runs for an empty range (`first` above `last`), which sets no mark but still leaves
  // the row dirty with stale parity.
  dirty_ = true;
  encoded_ = false;
  // A mark says that a block was touched, not that it was filled, so the end of the row needs this
  // extra flag. With 6 data stripes and 8 block rows it takes a piece of stripe 5 that ends on the
  // boundary of block row 7.
  if (ends_on_block_boundary && last == num_block_rows_ - 1 && stripe == data_blocks_ - 1) fully_marked_ = true;
}

bool CodingRow::IsDirty() {
  MutexLock lock(&state_mutex_);
  return dirty_;
}

bool CodingRow::IsEncoded() {
  MutexLock lock(&state_mutex_);
  return encoded_;
}

bool CodingRow::IsFullyWritten() {
  MutexLock lock(&state_mutex_);
  return marked_block_rows_ == num_block_rows_ && fully_marked_;
}

bool CodingRow::IsBlockRowMarked(int64_t block_row) {
  MutexLock lock(&state_mutex_);
  // One stripe's mark is enough. A block row outside the row throws std::out_of_range.
  return block_row_marks_.at(static_cast<size_t>(block_row)).any();
}

void CodingRow::ResetAfterWriteback() {
  bool drop_snapshots = false;
  {
    MutexLock lock(&state_mutex_);
    marked_block_rows_ = 0;
    dirty_ = false;
    fully_marked_ = false;
    for (StripeMask& marks : block_row_marks_) marks.reset();
    // Read before ClearAll, which would make the answer false. The snapshots are dropped after
    // this scope, so that `state_mutex_` is free before `objects_mutex_` is taken.
    drop_snapshots = preload_marker_.IsAnyBlockMarked();
    preload_marker_.ClearAll();
  }
  if (!drop_snapshots) return;
  // The preload's snapshots served the in-place parity update; their memory
  // goes back to the budget.
  MutexLock lock(&objects_mutex_);
  for (int32_t stripe = 0; stripe < data_blocks_; ++stripe) {
    CachedObject* object = referenced_objects_[static_cast<size_t>(stripe)];
    if (object != nullptr) object->DropSnapshotsLocked();
  }
}

// ---------------------------------------------------------------------------
// Encode and write-back

// The row lock is taken here (or by the caller, `row_locked`) and given up
// by the manager's release, which the analysis cannot follow.
void CodingRow::EncodeAndWriteback(bool commit_when_last, bool row_locked, bool caller_holds_lease)
    NO_THREAD_SAFETY_ANALYSIS {
  if (!row_locked) Lock();
  // Chosen before the write-back, because ResetAfterWriteback clears the marks that IsFullyWritten
  // reads.
  const int32_t release_mode =
      IsFullyWritten() ? ObjectCacheIO::kReleaseEcObjectDropIfClean : ObjectCacheIO::kReleaseEcObjectKeep;
  // The release may destroy the row: it is the last thing that touches it.
  ScopeExit release([this, commit_when_last, release_mode] {
    coding_row_manager_->ReleaseRow(this, commit_when_last, release_mode);
  });
  // A clean row sends nothing, but the scope exit above still releases it.
  if (!IsDirty()) return;
  try {
    // Nothing is sent for a file known to be deleted: the row's write-back
    // failed already, and the periodic one would try it for ever.
    segment_->ThrowIfDeleted();
    // The lease reference lives inside the try block, so it is gone before the handler runs and
    // before the row is released.
    EcLeaseReference lease;
    if (!caller_holds_lease) lease = segment_->ec_lease_holder().GetReference();
    EncodeAndWritebackUnLocked();
  } catch (const PosixErrorException& error) {
    // Before the release, which may end the segment's last use.
    segment_->NoteIfDeleted(error);
    throw;
  }
}

// ---------------------------------------------------------------------------
// References and accessors

void CodingRow::Lock() {
  row_lock_.Wait();
  // Set only after the semaphore is won, so a thread still waiting never touches the flag of the
  // current holder.
  const bool was_locked = row_locked_.exchange(true);
  CHECK(!was_locked) << "row " << object_no_ << " locked twice";
}

void CodingRow::Unlock() {
  // The flag is cleared before Post. In the other order the next holder could pass Wait, find the
  // flag still true and die in Lock's check.
  const bool was_locked = row_locked_.exchange(false);
  CHECK(was_locked) << "row " << object_no_ << " unlocked while not locked";
  row_lock_.Post();
}

bool CodingRow::DropReference() {
  // fetch_sub returns the count before the decrement: 2 means one holder remains, 1 means this was
  // the last, and 0 is fatal. Relaxed order is enough because the count changes only under the
  // manager's `rows_mutex_`.
  const int32_t before = references_.fetch_sub(1, std::memory_order_relaxed);
  CHECK(before > 0) << "row " << object_no_ << " released more often than referenced";
  return before == 1;
}

bool CodingRow::IsStripeEncrypted(int32_t stripe) const { return segment_->stripe_base_file(stripe)->IsEncrypted(); }

bool CodingRow::HasStripePersistentBlockLength(int32_t stripe) const {
  return segment_->stripe_cache(stripe)->config()->persistent_block_length();
}

int64_t CodingRow::GetFileBytesInRow(int64_t segment_size) const {
  const int64_t row_start = data_bytes_in_coding_row_ * object_no_;
  // Without this return a row past the end would give a negative count. With 48 MiB per row, row 2
  // starts at 96 MiB: a 100 MiB segment has 4 MiB in it, a 200 MiB one the full 48 MiB, a 96 MiB
  // one nothing.
  if (row_start >= segment_size) return 0;
  return std::min(data_bytes_in_coding_row_, segment_size - row_start);
}

}  // namespace velmora
