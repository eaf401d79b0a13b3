#pragma once

// EcStateHolder: an erasure-coded segment's memory of what each of its k data
// stripes and m code stripes holds on its storage service, and the judge of
// which stripes may be used.  Every read, write, commit, repair, catch-up,
// rebuild and truncate of the segment asks it which stripes are usable and
// records in it what happened to each stripe.  It sends nothing: it judges
// the states that others read from the storage services.
//
// Three kinds of commit id meet here:
//   - the segment commit id (GetCurrentCommitId): the last committed state of
//     the whole segment;
//   - the stripe commit id (ec_state.commit_id of a stripe): the segment
//     commit the stripe last took part in;
//   - the object commit id (ec_state.object_commit_ids[row]): per stripe and
//     coding row, the commit id under which that object was last written.
//     One above the segment commit id is a write not committed yet.
//
// Life: created with its segment, uninitialized (no stripe states); the
// first Update installs the k+m stripe states.  Queries that need them
// (those documented "needs the states") must not be called before; they are
// fatal then.  Stripe numbers outside 0 .. k+m-1 throw std::out_of_range
// and change nothing.
//
// Thread safety: every public method may be called from any thread; those
// without the "Unmutexed" suffix take mutex_ themselves, those with it (and
// MarkLostUnmutexted, the unlocked MarkLost) expect the caller to hold it
// (mutex()).  While holding mutex_ the holder calls only the open-file
// record's SetEcStateInfo (which takes the record's own mutex), counters
// and logging: mutex_ comes after every lock of the segment and its coding
// rows and before the open-file record's.  Nothing here does I/O.
//
// Publishing: after a change of a stripe's health or commit ids the holder
// hands its one-line text to the open-file record (SetEcStateInfo under the
// segment index), once per change, before it releases mutex_.  Exceptions:
// ApplyOperationResult publishes once per mark; UngracefullyClosedStripe-
// IsConsistent does not publish; a refused change publishes nothing.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "base/function_ref.h"
#include "base/thread_annotations.h"
#include "base/vl_vector.h"
#include "cache/health_status.h"
#include "cache/object_commit_id_store.h"
#include "threads/mutex.h"

namespace osd {
class EcState;
}  // namespace osd

namespace velmora {

class OpenFileInfo;
// ec/stripe_state.h, which reads the generated storage messages.
struct StripeState;

// The file's erasure-coding format level as the holder keeps it, from the
// level the metadata service reports: 0 for v <= 0, 1 for 1, v - 1 above.
int32_t ConvertEcVersion(int32_t ec_version);

// The health report of a segment: the status, a sentence for the user with
// the stripe counts (empty when all is well) and the one-line state text.
struct EcHealthReport {
  HealthStatus status = HealthStatus::OK;
  std::string details;
  std::string ec_state;
};

// What a restore does to one coding row: rewrite `stripes_to_restore` from
// the others so that every object of the row carries `object_commit_id`.
struct RowRestorePlan {
  std::set<int> stripes_to_restore;
  int64_t object_commit_id = 0;
};
// Coding row -> its restore; rows that need nothing have no entry.
using RestorePlan = std::map<int64_t, RowRestorePlan>;
// Coding row -> the OUTDATED stripes (ascending) that must be rewritten
// from the others for the row to be caught up.
using CatchUpRepairPlan = std::map<int64_t, vl::vector<int>>;

class EcStateHolder : public ObjectCommitIdStore {
 public:
  // `segment_index`: the segment's start offset / its maximum length, the
  // key of its text in the open-file record; `num_coding_rows`:
  // segment_size / (object_size * k); `ec_version`: already converted by
  // ConvertEcVersion; `open_file_info` may be null.  Fatal when
  // required_code_stripe_writes > num_code_stripes or the geometry is
  // empty (the file layer validated the layout).
  EcStateHolder(const std::string& file_name, int32_t segment_index, int64_t segment_size,
                int32_t num_data_stripes, int32_t num_code_stripes, int32_t block_size, int64_t object_size,
                int32_t required_code_stripe_writes, int64_t num_coding_rows, bool block_level_striping,
                int32_t ec_version, const std::shared_ptr<OpenFileInfo>& open_file_info);
  ~EcStateHolder() override;
  EcStateHolder(const EcStateHolder&) = delete;
  EcStateHolder& operator=(const EcStateHolder&) = delete;

  Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  // --- Updates from outside evidence ---------------------------------------

  // Merges the k+m states freshly read from the storage services and judges
  // every stripe's health.  The first call (and every call during emergency
  // reading) takes the vector over and leaves *new_states null; later calls
  // leave it with the caller (its entries judged).  Throws VelmoraException
  // "EC commit ID of <file> decreased from <c> to <n>" when the segment
  // commit id would go backwards while a stripe answered; then nothing
  // changes and nothing is published.  A wrong vector size is fatal.
  virtual void Update(std::unique_ptr<vl::vector<StripeState>>* new_states) EXCLUDES(mutex_);
  // Takes the re-read states of the listed stripes from `fresh` (k+m
  // entries, only the listed ones read).  Needs the states.
  void RefreshStripes(const vl::vector<int>& stripes, const vl::vector<StripeState>& fresh) EXCLUDES(mutex_);
  // Records a written object: the stripe's object commit id of `row`
  // (padding the list with zeros), the needs-commit flag, and the stripe
  // dirty and no longer UNUSED.  Needs the states.
  void UpdateObjectCommitIds(int32_t stripe, int64_t row, int64_t object_commit_id) override EXCLUDES(mutex_);
  // Applies a successful commit of `committed_stripes` to `commit_id`.
  // Throws VelmoraException, changing nothing, when the stripes' commit ids
  // would put the segment commit id below its current value.
  void ReflectCommit(int64_t commit_id, const std::unordered_set<int>& committed_stripes,
                     bool all_objects_restored) EXCLUDES(mutex_);
  // Applies a successful truncate of the listed stripes to the sizes of
  // `new_stripe_sizes` (k+m entries, fatal otherwise).  Throws
  // VelmoraException, changing nothing, when the stripes' object commit ids
  // do not agree on the number of rows afterwards.
  void ReflectTruncate(int64_t commit_id, const vl::vector<int64_t>& new_stripe_sizes,
                       const vl::vector<int>& stripes) EXCLUDES(mutex_);
  // The object commit ids of a truncate to `new_stripe_size`, without a
  // change of health and without publishing (catch-up).
  void ResizeObjectCommitIds(int32_t stripe, int64_t new_stripe_size, int64_t commit_id) EXCLUDES(mutex_);
  // Throws VelmoraException (with the full state) when committing `stripes`
  // to `commit_id` would make a stripe claim objects it does not hold.
  void ValidateStripesAreCommitable(const std::unordered_set<int>& stripes, int64_t commit_id,
                                    bool repair_overwrite) const EXCLUDES(mutex_);

  // --- Health --------------------------------------------------------------

  bool IsInitialized() const EXCLUDES(mutex_);
  // Without a lock: the flag is atomic.
  bool NeedsCommit() const { return needs_commit_.load(std::memory_order_acquire); }
  bool IsStripeAvailable(int32_t stripe) const EXCLUDES(mutex_);
  bool IsStripeAvailableUnmutexed(int32_t stripe) const REQUIRES(mutex_);
  bool IsStripeAccessible(int32_t stripe) const EXCLUDES(mutex_);
  bool IsStripeUnknown(int32_t stripe) const EXCLUDES(mutex_);
  bool IsStripeOutdated(int32_t stripe) const EXCLUDES(mutex_);
  bool IsStripeLost(int32_t stripe) const EXCLUDES(mutex_);
  // HEALTHY at the segment commit id.
  bool IsStripeUpToDate(int32_t stripe) const EXCLUDES(mutex_);
  int32_t CountHealthyOrUninitializedStripes() const EXCLUDES(mutex_);
  int32_t CountUnknownStripes() const EXCLUDES(mutex_);
  int32_t CountLostStripes() const EXCLUDES(mutex_);
  int32_t CountOutdatedOrLostStripes() const EXCLUDES(mutex_);
  // Stripe lists, ascending.  The first two need the states.
  vl::vector<int> GetCurrentHealthyStripes() const EXCLUDES(mutex_);
  vl::vector<int> GetCurrentUnhealthyStripes() const EXCLUDES(mutex_);
  vl::vector<int> GetUnavailableStripes() const EXCLUDES(mutex_);
  vl::vector<int> GetKnownStripes() const EXCLUDES(mutex_);
  vl::vector<int> GetUngracefullyClosedStripes() const EXCLUDES(mutex_);
  // Available stripes, leaving out data stripes numbered data_stripes_in_row
  // or above and every stripe of `excluded`.
  vl::vector<int> GetAvailableStripes(int32_t data_stripes_in_row, const vl::vector<int>& excluded) const
      EXCLUDES(mutex_);
  bool HasUnavailableDataStripe() const EXCLUDES(mutex_);
  bool HasDirtyStripe() const EXCLUDES(mutex_);
  // Some stripe is OUTDATED.  Needs the states.
  bool NeedsCatchUp() const EXCLUDES(mutex_);
  // At least k stripes are available.  Needs the states.
  bool CanRead() const EXCLUDES(mutex_);
  bool CanReadUnmutexed() const REQUIRES(mutex_);
  // At least k + required code stripe writes are available, outside
  // emergency reading.  Needs the states.
  bool CanWrite() const EXCLUDES(mutex_);
  bool CanWriteUnmutexed() const REQUIRES(mutex_);
  // The segment was left uncommitted (a stripe dirty at the segment commit
  // id), or cannot be read although fewer than m stripes are UNKNOWN.
  bool NeedsRestore() const EXCLUDES(mutex_);
  bool NeedsRestoreUnmutexed() const REQUIRES(mutex_);
  // A stripe is dirty at the segment commit id: a writer (under any lease)
  // ended without committing what it wrote.
  bool HasStripeLeftDirty() const EXCLUDES(mutex_);
  bool CanTolerateOutdatedStripes() const EXCLUDES(mutex_);
  int32_t GetNumParityWritesNeeded() const EXCLUDES(mutex_);
  // True when the stripe's state does not carry the flag.
  bool RegeneratesTruncateZero(int32_t stripe) const EXCLUDES(mutex_);
  int64_t CountStripesRegeneratingTruncateZero() const EXCLUDES(mutex_);

  // --- Commit ids ----------------------------------------------------------

  int64_t GetCurrentCommitId() const EXCLUDES(mutex_);
  int64_t GetMaxObjectCommitId() const EXCLUDES(mutex_);
  // 0 when the stripe has no entry for the row.  Needs the states.
  int64_t GetObjectCommitId(int32_t stripe, int64_t row) override EXCLUDES(mutex_);
  vl::vector<int64_t> GetObjectCommitIdsForStripe(int32_t stripe) const EXCLUDES(mutex_);
  // The available stripes, ascending, whose object of `row` carries an
  // object commit id above the segment commit id: written back by a write
  // that no commit has confirmed (yet).  Empty, without a scan, when no
  // such id was ever recorded.  Needs the states.
  vl::vector<int> GetStripesWithUncommittedObject(int64_t row) const EXCLUDES(mutex_);
  int32_t GetNumObjectCommitIdsForStripe(int32_t stripe) const EXCLUDES(mutex_);
  // The newest object commit id of `row` among the stripes that `accept`
  // takes and that stand at the segment commit id; 0 when none.  Throws
  // VelmoraException ("State holder for <file> not initialized.") before
  // the first Update.
  int64_t GetMaxObjectCommitIdUnmutexed(int64_t row, FunctionRef<bool(const StripeState&)> accept) const
      REQUIRES(mutex_);
  // The same over the HEALTHY stripes.
  int64_t GetMaxObjectCommitIdForRow(int64_t row) const EXCLUDES(mutex_);
  // The object commit id a new write of the row carries.
  int64_t GetCommitIdToWriteBack(int64_t row) const EXCLUDES(mutex_);
  // The row's newest version is committed already, or the row was written
  // since the last commit: its parity must be updated in place.
  bool NeedsInPlaceUpdates(int64_t row) const EXCLUDES(mutex_);
  // `ec_state`'s object commit ids are, row by row, the newest of the
  // healthy stripes at the segment commit, and as many as the available
  // stripes other than `stripe` hold.
  bool AreAllObjectCommitIdsUpToDate(int32_t stripe, const osd::EcState& ec_state) const REQUIRES(mutex_);
  bool CodingRowWasWrittenOnCurrentCommitId(int64_t row) const EXCLUDES(mutex_);
  int32_t GetEcVersion() const EXCLUDES(mutex_);

  // --- Geometry (no lock) --------------------------------------------------

  int32_t num_data_stripes() const { return num_data_stripes_; }
  int32_t num_code_stripes() const { return num_code_stripes_; }
  int32_t GetMinStripesForWrite() const { return num_data_stripes_ + required_code_stripe_writes_; }
  // Coding rows that hold the first `size` bytes of the segment.
  int64_t GetNumCodingRowsForSize(int64_t size) const;
  // Data stripes that the first `length` bytes of a row touch.
  int32_t GetNumDataStripesForSize(int64_t length) const;
  // Data stripes that hold data in the last row of a segment of `size`.
  int32_t GetNumDataStripesInLastRow(int64_t size) const;

  // --- Marks and checks ----------------------------------------------------

  void MarkCodingRowWritten(int64_t row) EXCLUDES(mutex_);
  // Needs the states.
  void MarkLost(int32_t stripe) EXCLUDES(mutex_);
  void MarkLostUnmutexted(int32_t stripe) REQUIRES(mutex_);
  // OUTDATED unless LOST.  Needs the states.
  void MarkOutdated(int32_t stripe) EXCLUDES(mutex_);
  void MarkOutdatedUnmutexed(int32_t stripe) REQUIRES(mutex_);
  // OUTDATED at commit id 0, clean, without object commit ids.
  void ResetStripeForRebuild(int32_t stripe) EXCLUDES(mutex_);
  // Every stripe HEALTHY at commit id 0 and clean; writing is refused from
  // now on and every later Update takes the states as they come.
  void ResetForEmergencyReading() EXCLUDES(mutex_);
  // The stripe was closed ungracefully but holds nothing beyond the segment
  // commit.  A newer object commit id makes it OUTDATED at commit id 0
  // (counted as an illegal state) and answers false.  Does not publish.
  bool UngracefullyClosedStripeIsConsistent(int32_t stripe) EXCLUDES(mutex_);
  // For the restore: a stripe closed ungracefully while dirty at the segment
  // commit id holds what its vanished writer wrote back without committing,
  // as the dirty stripe of a crashed writer does.  It becomes HEALTHY again
  // so that the restore plan weighs its objects and the restore's commit
  // (all objects restored) may confirm them; the commit clears the mark.
  // Publishes when a stripe changed.
  void AdmitUngracefullyClosedStripesForRestore() EXCLUDES(mutex_);
  // Judges a stripe-parallel operation: counts the stripes of `succeeded`
  // that are available (or OUTDATED, with outdated_counts).  Throws
  // EcErrorException (EIO, TOO_MANY_STRIPES_LOST) when even with
  // `to_mark_outdated` fewer than `required` remain; answers false, marking
  // nothing, when the successes alone are fewer; else marks the two lists
  // and answers true.
  bool ApplyOperationResult(const vl::vector<int>& succeeded, const vl::vector<int>& to_mark_outdated,
                            const vl::vector<int>& to_mark_lost, int32_t required, bool outdated_counts)
      EXCLUDES(mutex_);
  // Throws EcErrorException unless the segment can be read: EPERM
  // (TOO_MANY_STRIPES_NOT_HEALTHY) when more than m stripes are OUTDATED or
  // LOST, else EAGAIN (TOO_MANY_STRIPES_UNAVAILABLE).
  void CheckReadable() const EXCLUDES(mutex_);
  // Throws EcErrorException (EIO, TOO_MANY_STRIPES_LOST) when more stripes
  // are LOST than the operation tolerates (m, or m - 1 for a write).
  void CheckNotTooManyStripesLost(bool for_write) const EXCLUDES(mutex_);

  // --- Repair and restore plans ---------------------------------------------
  // They only describe; the callers read, recompute, write and commit.  The
  // rows considered are those that hold the first `length` bytes of the
  // segment; in the last of them only the data stripes that hold data take
  // part.  A stripe is current when HEALTHY at the segment commit id.

  // For each row, the stripes whose object disagrees with the row's
  // decision: the object commit id k current stripes agree on, else the
  // newest one.  Throws EcErrorException (EAGAIN,
  // TOO_MANY_STRIPES_UNAVAILABLE), changing nothing, when more than m
  // stripes are UNKNOWN.  Needs the states.
  RestorePlan GetRestorePlan(int64_t length) const EXCLUDES(mutex_);
  // The decision a reader takes for `row` (of the first `length` bytes)
  // when some of its current objects carry an object commit id above the
  // segment commit id (written back by a write no commit confirmed): while
  // at least k current stripes of the row hold committed objects, the
  // committed row is the row, whatever ids those carry after in-place
  // updates.  Then every other stripe of the row is to be recomputed from
  // them, under the id k committed stripes agree on, else their newest,
  // else (a hole) the newest uncommitted one, so that no written object
  // goes back to 0.  Nothing when the row holds no uncommitted object or
  // the committed row cannot be decoded (GetRestorePlan decides then).
  // Needs the states.
  std::optional<RowRestorePlan> GetCommittedRowRestorePlan(int64_t length, int64_t row) const EXCLUDES(mutex_);
  // Whether `row` of a segment of `length` bytes holds nothing but a write
  // no commit confirmed, cut short: every stripe of the row is current,
  // fewer than k of them hold an object of it and each such object's id is
  // above the segment commit id.  Its committed state is the zero row.  A
  // stripe away, behind or holding a committed object of the row may hold
  // committed data, so any such stripe makes it false.  Needs the states.
  bool HoldsOnlyAWriteCutShortOfRow(int64_t length, int64_t row) const EXCLUDES(mutex_);
  // For each row with a newest healthy object commit id v > 0, the OUTDATED
  // stripes whose stripe commit id is below v.  Throws VelmoraException
  // before the first Update.
  CatchUpRepairPlan GetCatchUpRepairPlan(int64_t length) const EXCLUDES(mutex_);
  // The newest object commit id of `row` among the stripes at the segment
  // commit that are not UNKNOWN.  Throws VelmoraException before the first
  // Update.
  int64_t GetMaxObjectCommitIdForRestore(int64_t row) const EXCLUDES(mutex_);
  // Whether `stripes` together with the unavailable stripes are at most m
  // (stripe numbers out of range only count against the answer).
  bool CanRebuildStripes(const vl::vector<int>& stripes) const EXCLUDES(mutex_);
  // Rows (ascending) with an object commit id that an available data
  // stripe holding data in the row lacks, once per such stripe.  Each
  // query takes mutex_ by itself: not one consistent snapshot.
  vl::vector<int64_t> GetRowsMissingObjectCommitIds(int64_t length) const EXCLUDES(mutex_);

  // --- Reports -------------------------------------------------------------
  // (Not named after protobuf's DebugString family, whose calls the build
  // refuses: those would print secret fields.)

  // The one-line text: "[<segment commit id>] " and per stripe its commit id, health letter,
  // "d" when dirty, "u" when ungracefully closed; "|| " before the first
  // code stripe: "[5] 5H 5H 5Hd || 5H 4O".  Needs the states.
  std::string ShortStateString() const EXCLUDES(mutex_);
  std::string ShortStateStringUnmutexed() const REQUIRES(mutex_);
  // The JSON document of the segment and every stripe, indented by 4.
  // Needs the states.
  std::string StateDocument() const EXCLUDES(mutex_);
  std::string StateDocumentUnmutexed(bool include_object_commit_ids) const REQUIRES(mutex_);
  // Whether the segment is readable and writable, and what the user should
  // do.  Needs the states.
  EcHealthReport GetHealthReport() const EXCLUDES(mutex_);
  EcHealthReport GetHealthReportUnmutexed() const REQUIRES(mutex_);
  // The apology text of a refused commit: the file name, `text` and the
  // full JSON state with object commit ids.
  std::string BugMessage(const std::string& text) const REQUIRES(mutex_);

 private:
  struct UpdateOutcome;

  // The stripe states, empty before the first Update.
  const vl::vector<StripeState>& States() const REQUIRES(mutex_);
  const StripeState& Stripe(int32_t stripe) const REQUIRES(mutex_);
  StripeState& MutableStripe(int32_t stripe) REQUIRES(mutex_);
  void CheckInitializedUnmutexed() const REQUIRES(mutex_);
  int32_t CountStripesUnmutexed(FunctionRef<bool(const StripeState&)> counted) const REQUIRES(mutex_);
  vl::vector<int> ListStripesUnmutexed(FunctionRef<bool(const StripeState&)> listed) const REQUIRES(mutex_);
  // The text to the open-file record.
  void PublishUnmutexed() const REQUIRES(mutex_);

  UpdateOutcome UpdateUnmutexed(std::unique_ptr<vl::vector<StripeState>>* new_states) REQUIRES(mutex_);
  // Judges each answer of `new_states` and, unless `first`, merges it into
  // the held states.
  void MergeUnmutexed(bool first, int64_t max_stripe_commit_id, const vl::vector<int64_t>& max_oci,
                      vl::vector<StripeState>* new_states, int64_t* max_object_commit_id) REQUIRES(mutex_);
  void UpdateInEmergencyReadingUnmutexed(std::unique_ptr<vl::vector<StripeState>>* new_states) REQUIRES(mutex_);
  void SetObjectCommitIdUnmutexed(int32_t stripe, int64_t row, int64_t value) REQUIRES(mutex_);
  void ResizeObjectCommitIdsForTruncate(int32_t stripe, int64_t new_stripe_size, int64_t commit_id)
      REQUIRES(mutex_);
  // Whether the stripes agree on the number of rows after a truncate to
  // `new_stripe_sizes`.
  bool TruncatedRowCountsAgreeUnmutexed(const vl::vector<int64_t>& new_stripe_sizes) const REQUIRES(mutex_);

  const std::string file_name_;
  const int32_t segment_index_;
  const int64_t segment_size_;
  const int32_t num_data_stripes_;
  const int32_t num_code_stripes_;
  const int32_t block_size_;
  const int64_t object_size_;
  const int32_t required_code_stripe_writes_;
  const int64_t num_coding_rows_;
  const bool block_level_striping_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;

  mutable Mutex mutex_;
  bool initialized_ GUARDED_BY(mutex_) = false;
  bool emergency_reading_ GUARDED_BY(mutex_) = false;
  // Raised and cleared under mutex_, read without it.
  std::atomic<bool> needs_commit_{false};
  int64_t current_commit_id_ GUARDED_BY(mutex_) = 0;
  int64_t max_object_commit_id_ GUARDED_BY(mutex_) = 0;
  // k+m entries once set.
  std::unique_ptr<vl::vector<StripeState>> stripe_states_ GUARDED_BY(mutex_);
  int32_t ec_version_ GUARDED_BY(mutex_);
  // Rows written since the last commit.  A set: an unbounded segment has
  // about 2^41 rows, so nothing is kept per row that was not written.
  std::set<int64_t> rows_written_on_current_commit_ GUARDED_BY(mutex_);
};

}  // namespace velmora
