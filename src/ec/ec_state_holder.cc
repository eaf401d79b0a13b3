/*
 * Keeps the health and commit state of one file segment's stripes and answers from it whether the
 * segment can be read or written, needs a restore, and which commit ids a row carries. Results of
 * operations come back through the Mark methods and ApplyOperationResult, which change the stripe
 * list and publish a short state string to the open file. The list, the commit ids and the set of
 * written rows are shared under mutex_, which the Unmutexed helpers expect to be held. Before the
 * list exists, counts see no stripes, while looking up a single stripe throws std::out_of_range.
 */
#include "ec/ec_state_holder.h"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "base/exceptions.h"
#include "ec/ec_definitions.h"
#include "ec/stripe_state.h"
#include "util/logging.h"
#include "util/open_file_table_info.h"

namespace velmora {
namespace {

// The stripe list of a holder before its first Update.
const vl::vector<StripeState>& NoStripeStates() {
  static const vl::vector<StripeState>* const empty = new vl::vector<StripeState>();
  return *empty;
}

const auto kHolderHealthyStripe = [](const StripeState& state) { return state.health == StripeHealth::HEALTHY; };

// Rounds up when a is not negative, without the overflow that adding b - 1 first could cause: 10
// and 4 give 2 + 1 = 3, 8 and 4 give 2.
int64_t HolderCeilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

const char* StripeHealthName(StripeHealth health) {
  switch (health) {
    case StripeHealth::UNUSED:
      return "UNUSED";
    case StripeHealth::HEALTHY:
      return "HEALTHY";
    case StripeHealth::OUTDATED:
      return "OUTDATED";
    case StripeHealth::LOST:
      return "LOST";
    case StripeHealth::UNKNOWN:
      break;
  }
  return "UNKNOWN";
}

const char* StripeHealthLetter(StripeHealth health) {
  switch (health) {
    case StripeHealth::UNKNOWN:
      return "U";
    case StripeHealth::UNUSED:
      return "_";
    case StripeHealth::HEALTHY:
      return "H";
    case StripeHealth::OUTDATED:
      return "O";
    case StripeHealth::LOST:
      return "L";
  }
  return "";
}

// Versions 1 and 2 both become 1 and later ones move down by one, so 3 gives 2. Zero and negative
// input give 0.
int32_t ConvertEcVersion(int32_t ec_version) {
  if (ec_version <= 0) return 0;
  if (ec_version == 1) return 1;
  return ec_version - 1;
}

EcStateHolder::EcStateHolder(const std::string& file_name, int32_t segment_index, int64_t segment_size,
                             int32_t num_data_stripes, int32_t num_code_stripes, int32_t block_size,
                             int64_t object_size, int32_t required_code_stripe_writes, int64_t num_coding_rows,
                             bool block_level_striping, int32_t ec_version,
                             const std::shared_ptr<OpenFileInfo>& open_file_info)
    : file_name_(file_name),
      segment_index_(segment_index),
      segment_size_(segment_size),
      num_data_stripes_(num_data_stripes),
      num_code_stripes_(num_code_stripes),
      block_size_(block_size),
      object_size_(object_size),
      required_code_stripe_writes_(required_code_stripe_writes),
      num_coding_rows_(num_coding_rows),
      block_level_striping_(block_level_striping),
      open_file_info_(open_file_info),
      ec_version_(ec_version) {
  CHECK(required_code_stripe_writes_ <= num_code_stripes_) << file_name_;
  // The geometry methods divide by the block size and by k times the object size, so a zero in
  // either must be refused here.
  CHECK(num_data_stripes_ >= 1 && num_code_stripes_ >= 0 && block_size_ > 0 && object_size_ > 0)
      << file_name_ << " k=" << num_data_stripes_ << " m=" << num_code_stripes_ << " block=" << block_size_
      << " object=" << object_size_;
}

EcStateHolder::~EcStateHolder() = default;

// --- Helpers ---------------------------------------------------------------

const vl::vector<StripeState>& EcStateHolder::States() const {
  return stripe_states_ != nullptr ? *stripe_states_ : NoStripeStates();
}

const StripeState& EcStateHolder::Stripe(int32_t stripe) const { return States().at(stripe); }

StripeState& EcStateHolder::MutableStripe(int32_t stripe) {
  if (stripe_states_ == nullptr) throw std::out_of_range("EC state holder has no stripe states yet");
  return stripe_states_->at(stripe);
}

void EcStateHolder::CheckInitializedUnmutexed() const { CHECK(initialized_) << file_name_; }

int32_t EcStateHolder::CountStripesUnmutexed(FunctionRef<bool(const StripeState&)> counted) const {
  int32_t count = 0;
  for (const StripeState& state : States()) count += counted(state) ? 1 : 0;
  return count;
}

vl::vector<int> EcStateHolder::ListStripesUnmutexed(FunctionRef<bool(const StripeState&)> listed) const {
  vl::vector<int> stripes;
  const vl::vector<StripeState>& states = States();
  for (size_t i = 0; i < states.size(); ++i) {
    if (listed(states[i])) stripes.push_back(static_cast<int>(i));
  }
  return stripes;
}

void EcStateHolder::PublishUnmutexed() const {
  if (open_file_info_ == nullptr) return;
  open_file_info_->SetEcStateInfo(segment_index_, ShortStateStringUnmutexed());
}

// --- Health ----------------------------------------------------------------

bool EcStateHolder::IsInitialized() const {
  MutexLock lock(&mutex_);
  return initialized_;
}

bool EcStateHolder::IsStripeAvailable(int32_t stripe) const {
  MutexLock lock(&mutex_);
  return IsStripeAvailableUnmutexed(stripe);
}

bool EcStateHolder::IsStripeAvailableUnmutexed(int32_t stripe) const { return IsAvailable(Stripe(stripe).health); }

bool EcStateHolder::IsStripeAccessible(int32_t stripe) const {
  MutexLock lock(&mutex_);
  return IsAccessible(Stripe(stripe).health);
}

bool EcStateHolder::IsStripeUnknown(int32_t stripe) const {
  MutexLock lock(&mutex_);
  return Stripe(stripe).health == StripeHealth::UNKNOWN;
}

bool EcStateHolder::IsStripeOutdated(int32_t stripe) const {
  MutexLock lock(&mutex_);
  return Stripe(stripe).health == StripeHealth::OUTDATED;
}

bool EcStateHolder::IsStripeLost(int32_t stripe) const {
  MutexLock lock(&mutex_);
  return Stripe(stripe).health == StripeHealth::LOST;
}

bool EcStateHolder::IsStripeUpToDate(int32_t stripe) const {
  MutexLock lock(&mutex_);
  const StripeState& state = Stripe(stripe);
  // HEALTHY alone is not enough: the stripe must also sit at the segment's commit id. Testing
  // has_commit_id keeps a stripe without a recorded id from passing on the field's default value.
  return state.health == StripeHealth::HEALTHY && state.ec_state.has_commit_id() &&
         state.ec_state.commit_id() == current_commit_id_;
}

int32_t EcStateHolder::CountHealthyOrUninitializedStripes() const {
  MutexLock lock(&mutex_);
  return CountStripesUnmutexed([](const StripeState& s) { return IsAvailable(s.health); });
}

int32_t EcStateHolder::CountUnknownStripes() const {
  MutexLock lock(&mutex_);
  return CountStripesUnmutexed([](const StripeState& s) { return s.health == StripeHealth::UNKNOWN; });
}

int32_t EcStateHolder::CountLostStripes() const {
  MutexLock lock(&mutex_);
  return CountStripesUnmutexed([](const StripeState& s) { return s.health == StripeHealth::LOST; });
}

int32_t EcStateHolder::CountOutdatedOrLostStripes() const {
  MutexLock lock(&mutex_);
  return CountStripesUnmutexed([](const StripeState& s) {
    return s.health == StripeHealth::OUTDATED || s.health == StripeHealth::LOST;
  });
}

vl::vector<int> EcStateHolder::GetCurrentHealthyStripes() const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  return ListStripesUnmutexed(kHolderHealthyStripe);
}

// Lists whatever is not HEALTHY, UNUSED and UNKNOWN stripes included. GetUnavailableStripes asks
// IsAvailable instead, so the two are not interchangeable.
vl::vector<int> EcStateHolder::GetCurrentUnhealthyStripes() const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  return ListStripesUnmutexed([](const StripeState& s) { return s.health != StripeHealth::HEALTHY; });
}

vl::vector<int> EcStateHolder::GetUnavailableStripes() const {
  MutexLock lock(&mutex_);
  return ListStripesUnmutexed([](const StripeState& s) { return !IsAvailable(s.health); });
}

vl::vector<int> EcStateHolder::GetKnownStripes() const {
  MutexLock lock(&mutex_);
  return ListStripesUnmutexed([](const StripeState& s) { return IsAccessible(s.health); });
}

vl::vector<int> EcStateHolder::GetUngracefullyClosedStripes() const {
  MutexLock lock(&mutex_);
  return ListStripesUnmutexed([](const StripeState& s) { return s.ec_state.ungracefully_closed(); });
}

// Lists, in ascending order, the stripes usable for a row whose data lies on its first
// data_stripes_in_row stripes. That limit does not cut code stripes: with 4+2 and 2 data stripes
// in the row, 2 and 3 are skipped, and 0, 1, 4 and 5 remain unless excluded or unavailable.
vl::vector<int> EcStateHolder::GetAvailableStripes(int32_t data_stripes_in_row,
                                                   const vl::vector<int>& excluded) const {
  MutexLock lock(&mutex_);
  vl::vector<int> stripes;
  const vl::vector<StripeState>& states = States();
  for (int i = 0; i < static_cast<int>(states.size()); ++i) {
    if (!IsAvailable(states[i].health)) continue;
    if (i < num_data_stripes_ && i >= data_stripes_in_row) continue;
    if (std::find(excluded.begin(), excluded.end(), i) != excluded.end()) continue;
    stripes.push_back(i);
  }
  return stripes;
}

bool EcStateHolder::HasUnavailableDataStripe() const {
  MutexLock lock(&mutex_);
  const vl::vector<StripeState>& states = States();
  const size_t data_stripes = std::min(states.size(), static_cast<size_t>(num_data_stripes_));
  for (size_t i = 0; i < data_stripes; ++i) {
    if (!IsAvailable(states[i].health)) return true;
  }
  return false;
}

bool EcStateHolder::HasDirtyStripe() const {
  MutexLock lock(&mutex_);
  if (!initialized_) return false;
  return CountStripesUnmutexed([](const StripeState& s) { return s.ec_state.dirty(); }) > 0;
}

bool EcStateHolder::NeedsCatchUp() const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  return CountStripesUnmutexed([](const StripeState& s) { return s.health == StripeHealth::OUTDATED; }) > 0;
}

bool EcStateHolder::CanRead() const {
  MutexLock lock(&mutex_);
  return CanReadUnmutexed();
}

bool EcStateHolder::CanReadUnmutexed() const {
  CheckInitializedUnmutexed();
  // Any k stripes are enough to recompute the others, data or code alike: 4+2 is readable with 4
  // of its 6 stripes available.
  return CountStripesUnmutexed([](const StripeState& s) { return IsAvailable(s.health); }) >= num_data_stripes_;
}

bool EcStateHolder::CanWrite() const {
  MutexLock lock(&mutex_);
  return CanWriteUnmutexed();
}

bool EcStateHolder::CanWriteUnmutexed() const {
  CheckInitializedUnmutexed();
  const int32_t available = CountStripesUnmutexed([](const StripeState& s) { return IsAvailable(s.health); });
  if (available < GetMinStripesForWrite()) return false;
  // Emergency reading marks stripes HEALTHY whatever they hold, so the count above could pass.
  // This flag is what keeps writes out.
  return !emergency_reading_;
}

bool EcStateHolder::NeedsRestore() const {
  MutexLock lock(&mutex_);
  return NeedsRestoreUnmutexed();
}

// Applies the dirty test of NeedsRestore without its readability test, so it needs no initialized
// holder and answers false while there is no list.
bool EcStateHolder::HasStripeLeftDirty() const {
  MutexLock lock(&mutex_);
  if (stripe_states_ == nullptr) return false;
  for (const StripeState& state : States()) {
    if (state.ec_state.dirty() && state.ec_state.commit_id() == current_commit_id_) return true;
  }
  return false;
}

// A dirty stripe at the current commit id settles the answer at once. Otherwise an unreadable
// segment needs a restore, but that is asked only while fewer than m stripes are UNKNOWN: with
// 4+2, one unknown stripe leaves the decision to CanReadUnmutexed, and two give false. That call
// fails its CHECK on an uninitialized holder.
bool EcStateHolder::NeedsRestoreUnmutexed() const {
  int32_t unknown = 0;
  for (const StripeState& state : States()) {
    if (state.health == StripeHealth::UNKNOWN) ++unknown;
    // A stripe dirty at the segment commit id: a writer ended without
    // committing what it wrote.
    if (state.ec_state.dirty() && state.ec_state.commit_id() == current_commit_id_) return true;
  }
  if (unknown < num_code_stripes_) return !CanReadUnmutexed();
  return false;
}

bool EcStateHolder::CanTolerateOutdatedStripes() const {
  MutexLock lock(&mutex_);
  const int32_t behind = CountStripesUnmutexed([](const StripeState& s) {
    return s.health == StripeHealth::OUTDATED || s.health == StripeHealth::LOST;
  });
  // A write may miss as many stripes as there are code stripes beyond the required ones: with 3
  // code stripes and 2 required, 1 stripe behind is tolerated and 2 are not.
  return num_code_stripes_ - required_code_stripe_writes_ >= behind;
}

int32_t EcStateHolder::GetNumParityWritesNeeded() const {
  MutexLock lock(&mutex_);
  const vl::vector<StripeState>& states = States();
  int32_t available_data = 0;
  for (size_t i = 0; i < states.size() && i < static_cast<size_t>(num_data_stripes_); ++i) {
    available_data += IsAvailable(states[i].health) ? 1 : 0;
  }
  // One more code stripe makes up for each unavailable data stripe. With 4+2 and 1 required, full
  // data gives 4 + 1 - 4 = 1, and one missing data stripe gives 2. The result is not capped at the
  // number of code stripes.
  return num_data_stripes_ + required_code_stripe_writes_ - available_data;
}

bool EcStateHolder::RegeneratesTruncateZero(int32_t stripe) const {
  MutexLock lock(&mutex_);
  const osd::EcState& state = Stripe(stripe).ec_state;
  // A stripe that has not recorded the field counts as regenerating; only an explicit false turns
  // it off.
  return !state.has_regenerate_truncate_zero() || state.regenerate_truncate_zero();
}

// Locks once per stripe through RegeneratesTruncateZero, so the count is not a snapshot if states
// change meanwhile. Before the list exists, the first lookup throws.
int64_t EcStateHolder::CountStripesRegeneratingTruncateZero() const {
  int64_t count = 0;
  for (int32_t i = 0; i < num_data_stripes_ + num_code_stripes_; ++i) {
    count += RegeneratesTruncateZero(i) ? 1 : 0;
  }
  return count;
}

// --- Commit ids ------------------------------------------------------------

int64_t EcStateHolder::GetCurrentCommitId() const {
  MutexLock lock(&mutex_);
  return current_commit_id_;
}

int64_t EcStateHolder::GetMaxObjectCommitId() const {
  MutexLock lock(&mutex_);
  return max_object_commit_id_;
}

int64_t EcStateHolder::GetObjectCommitId(int32_t stripe, int64_t row) {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  const osd::EcState& state = Stripe(stripe).ec_state;
  return row >= 0 && row < state.object_commit_ids_size() ? state.object_commit_ids(static_cast<int>(row)) : 0;
}

vl::vector<int64_t> EcStateHolder::GetObjectCommitIdsForStripe(int32_t stripe) const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  const osd::EcState& state = Stripe(stripe).ec_state;
  return vl::vector<int64_t>(state.object_commit_ids().begin(), state.object_commit_ids().end());
}

vl::vector<int> EcStateHolder::GetStripesWithUncommittedObject(int64_t row) const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  vl::vector<int> stripes;
  // The common case: every id recorded is committed.  Emergency reading
  // takes every stripe as it is.
  if (max_object_commit_id_ <= current_commit_id_ || emergency_reading_ || row < 0) return stripes;
  const vl::vector<StripeState>& states = States();
  for (size_t i = 0; i < states.size(); ++i) {
    const osd::EcState& state = states[i].ec_state;
    if (!IsAvailable(states[i].health) || state.object_commit_ids_size() <= row) continue;
    // At commit id 5, a stripe whose entry for the row is 6 is listed and one whose entry is 5 is
    // not.
    if (state.object_commit_ids(static_cast<int>(row)) > current_commit_id_) stripes.push_back(static_cast<int>(i));
  }
  return stripes;
}

int32_t EcStateHolder::GetNumObjectCommitIdsForStripe(int32_t stripe) const {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  return Stripe(stripe).ec_state.object_commit_ids_size();
}

// Takes the newest id of the row among accepted stripes that sit at the current commit id; a
// stripe behind it may hold stale ids and is passed over. At commit 5, stripes at commits 5, 5 and
// 4 with ids 4, 6 and 9 give 6. A negative row, or one that no qualifying stripe has recorded,
// gives 0.
int64_t EcStateHolder::GetMaxObjectCommitIdUnmutexed(int64_t row,
                                                     FunctionRef<bool(const StripeState&)> accept) const {
  THROW_UNLESS(initialized_, "State holder for " << file_name_ << " not initialized.");
  int64_t newest = 0;
  for (const StripeState& state : States()) {
    if (!accept(state) || state.ec_state.commit_id() != current_commit_id_) continue;
    if (row < 0 || state.ec_state.object_commit_ids_size() <= row) continue;
    newest = std::max(newest, state.ec_state.object_commit_ids(static_cast<int>(row)));
  }
  return newest;
}

int64_t EcStateHolder::GetMaxObjectCommitIdForRow(int64_t row) const {
  MutexLock lock(&mutex_);
  return GetMaxObjectCommitIdUnmutexed(row, kHolderHealthyStripe);
}

int64_t EcStateHolder::GetCommitIdToWriteBack(int64_t row) const {
  MutexLock lock(&mutex_);
  // The new id must lie above both the committed id and any uncommitted id already on the row:
  // commit 5 with newest 7 gives 8, and with no entry for the row gives 6.
  return std::max(GetMaxObjectCommitIdUnmutexed(row, kHolderHealthyStripe), current_commit_id_) + 1;
}

bool EcStateHolder::NeedsInPlaceUpdates(int64_t row) const {
  MutexLock lock(&mutex_);
  const int64_t newest = GetMaxObjectCommitIdUnmutexed(row, kHolderHealthyStripe);
  // The newest version of the row is committed already: its parity on the
  // stripes must be updated, not replaced.
  if (newest > 0 && current_commit_id_ >= newest) return true;
  // Reached when the row has no id, or one above the commit id, such as 6 at commit 5. Only a mark
  // from MarkCodingRowWritten then calls for an in-place update.
  return rows_written_on_current_commit_.contains(row);
}

// Compares a given state with what the holder knows. Its list must be exactly as long as the
// longest one among the other available stripes, and each id must equal the row's newest id on
// healthy stripes at the current commit: if those are 4, 5, 5, only 4, 5, 5 passes. It takes no
// lock itself, so the caller has to hold mutex_.
bool EcStateHolder::AreAllObjectCommitIdsUpToDate(int32_t stripe, const osd::EcState& ec_state) const {
  const vl::vector<StripeState>& states = States();
  int rows = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    if (static_cast<int32_t>(i) == stripe || !IsAvailable(states[i].health)) continue;
    rows = std::max(rows, states[i].ec_state.object_commit_ids_size());
  }
  if (rows != ec_state.object_commit_ids_size()) return false;
  for (int row = 0; row < rows; ++row) {
    if (GetMaxObjectCommitIdUnmutexed(row, kHolderHealthyStripe) != ec_state.object_commit_ids(row)) return false;
  }
  return true;
}

bool EcStateHolder::CodingRowWasWrittenOnCurrentCommitId(int64_t row) const {
  MutexLock lock(&mutex_);
  return rows_written_on_current_commit_.contains(row);
}

int32_t EcStateHolder::GetEcVersion() const {
  MutexLock lock(&mutex_);
  return ec_version_;
}

// --- Geometry --------------------------------------------------------------

int64_t EcStateHolder::GetNumCodingRowsForSize(int64_t size) const {
  // With k = 4 and objects of 128 KiB a row holds 512 KiB, so 1 MiB needs 2 rows and one byte more
  // needs 3. Size 0 needs none.
  return HolderCeilDiv(size, num_data_stripes_ * object_size_);
}

int32_t EcStateHolder::GetNumDataStripesForSize(int64_t length) const {
  // Block striping moves to the next stripe after each block, otherwise after a whole object. For
  // 10 KiB with 4 KiB blocks and 128 KiB objects that makes 3 stripes against 1, capped at k.
  const int64_t unit = block_level_striping_ ? block_size_ : object_size_;
  return static_cast<int32_t>(std::min<int64_t>(num_data_stripes_, HolderCeilDiv(length, unit)));
}

int32_t EcStateHolder::GetNumDataStripesInLastRow(int64_t size) const {
  const int64_t row_bytes = num_data_stripes_ * object_size_;
  // A remainder of 0 means a full last row, and size 0 is answered the same way. With k = 4 and
  // 128 KiB objects, 700 KiB leaves 188 KiB in the last row, which is 2 stripes when striping by
  // object.
  const int64_t in_last_row = size % row_bytes == 0 ? row_bytes : size % row_bytes;
  return GetNumDataStripesForSize(in_last_row);
}

// --- Marks and checks ------------------------------------------------------

void EcStateHolder::MarkCodingRowWritten(int64_t row) {
  MutexLock lock(&mutex_);
  rows_written_on_current_commit_.insert(row);
}

void EcStateHolder::MarkLost(int32_t stripe) {
  MutexLock lock(&mutex_);
  MarkLostUnmutexted(stripe);
}

void EcStateHolder::MarkLostUnmutexted(int32_t stripe) {
  CheckInitializedUnmutexed();
  MutableStripe(stripe).health = StripeHealth::LOST;
  PublishUnmutexed();
}

void EcStateHolder::MarkOutdated(int32_t stripe) {
  MutexLock lock(&mutex_);
  MarkOutdatedUnmutexed(stripe);
}

void EcStateHolder::MarkOutdatedUnmutexed(int32_t stripe) {
  CheckInitializedUnmutexed();
  StripeState& state = MutableStripe(stripe);
  // LOST outranks OUTDATED: without this test a later outdated report would hide the loss from
  // CountLostStripes and CheckNotTooManyStripesLost.
  if (state.health != StripeHealth::LOST) state.health = StripeHealth::OUTDATED;
  PublishUnmutexed();
}

void EcStateHolder::ResetStripeForRebuild(int32_t stripe) {
  MutexLock lock(&mutex_);
  StripeState& state = MutableStripe(stripe);
  // Unlike MarkOutdated, this turns even a LOST stripe into an OUTDATED one, so NeedsCatchUp
  // counts it. Clearing the commit id, dirty flag and object ids below drops what was known of its
  // old contents.
  state.health = StripeHealth::OUTDATED;
  state.ec_state.set_commit_id(0);
  state.ec_state.set_dirty(false);
  state.ec_state.clear_object_commit_ids();
  PublishUnmutexed();
}

void EcStateHolder::ResetForEmergencyReading() {
  MutexLock lock(&mutex_);
  // Set ahead of the early return, so that the mode holds even when there are no stripe states
  // yet.
  emergency_reading_ = true;
  if (stripe_states_ == nullptr) return;  // The next Update brings the states.
  for (StripeState& state : *stripe_states_) {
    // LOST stripes count as healthy from here too. With dirty cleared, they no longer make
    // NeedsRestore answer true. Their object commit ids stay, but GetStripesWithUncommittedObject
    // returns nothing in this mode.
    state.health = StripeHealth::HEALTHY;
    state.ec_state.set_commit_id(0);
    state.ec_state.set_dirty(false);
  }
  PublishUnmutexed();
}

// More than a query, since finding an uncommitted write changes the stripe. A stripe that was
// closed gracefully, is dirty or sits at another commit id gets false and stays as it is. At
// commit 5, object ids 4 and 5 give true, while 4 and 6 make the stripe OUTDATED with commit id 0
// and give false.
bool EcStateHolder::UngracefullyClosedStripeIsConsistent(int32_t stripe) {
  MutexLock lock(&mutex_);
  StripeState& state = MutableStripe(stripe);
  if (!state.ec_state.ungracefully_closed() || state.ec_state.dirty()) return false;
  if (state.ec_state.commit_id() != current_commit_id_) return false;
  for (int64_t object_commit_id : state.ec_state.object_commit_ids()) {
    if (object_commit_id <= current_commit_id_) continue;
    // The stripe holds a write beyond the segment commit that no commit
    // confirmed: catch-up must rewrite it.
    ec_definitions::illegal_stripe_commit_id.Increment();
    state.health = StripeHealth::OUTDATED;
    state.ec_state.set_commit_id(0);
    state.ec_state.set_dirty(false);
    return false;
  }
  return true;
}

// Makes stripes HEALTHY again that are OUTDATED, ungracefully closed and dirty but still at the
// current commit id. Their dirty flag stays set, so NeedsRestore keeps answering true. Stripes at
// another commit id are left alone, and the new state is published once, after the loop.
void EcStateHolder::AdmitUngracefullyClosedStripesForRestore() {
  MutexLock lock(&mutex_);
  if (stripe_states_ == nullptr) return;
  bool changed = false;
  const int32_t total = num_data_stripes_ + num_code_stripes_;
  for (int32_t stripe = 0; stripe < total; ++stripe) {
    StripeState& state = MutableStripe(stripe);
    const osd::EcState& ec = state.ec_state;
    if (state.health != StripeHealth::OUTDATED || !ec.ungracefully_closed() || !ec.dirty()) continue;
    if (ec.commit_id() != current_commit_id_) continue;
    state.health = StripeHealth::HEALTHY;
    state.ec_state.set_commit_id(current_commit_id_);
    changed = true;
  }
  if (changed) PublishUnmutexed();
}

// Decides under one lock whether enough stripes succeeded. With required at 5, 5 successes apply
// the marks and return true; 4 successes and 1 stripe to mark outdated return false with nothing
// marked; 3 and 1 throw, as even together they fall short. Stripes to mark lost do not help to
// reach the requirement.
bool EcStateHolder::ApplyOperationResult(const vl::vector<int>& succeeded, const vl::vector<int>& to_mark_outdated,
                                         const vl::vector<int>& to_mark_lost, int32_t required,
                                         bool outdated_counts) {
  MutexLock lock(&mutex_);
  int32_t count = 0;
  for (int stripe : succeeded) {
    const StripeHealth health = Stripe(stripe).health;
    // Health is read now, not when the operation began, so a stripe that has since become
    // unavailable does not count although it is listed as succeeded.
    if (IsAvailable(health) || (outdated_counts && health == StripeHealth::OUTDATED)) ++count;
  }
  const int32_t outdated = static_cast<int32_t>(to_mark_outdated.size());
  if (count + outdated < required) {
    LOG(ERROR) << "XXXX required " << required << " successful_healty_stripes: " << count
               << " mark_outdated: " << outdated;
    throw EcErrorException("Operation cannot succeed, too many stripes lost " + ShortStateStringUnmutexed(), EIO,
                           EcErrorException::TOO_MANY_STRIPES_LOST);
  }
  if (count < required) return false;
  for (int stripe : to_mark_outdated) MarkOutdatedUnmutexed(stripe);
  for (int stripe : to_mark_lost) MarkLostUnmutexted(stripe);
  return true;
}

void EcStateHolder::CheckReadable() const {
  MutexLock lock(&mutex_);
  if (CanReadUnmutexed()) return;
  const int32_t behind = CountStripesUnmutexed([](const StripeState& s) {
    return s.health == StripeHealth::OUTDATED || s.health == StripeHealth::LOST;
  });
  // Selects the errno for an unreadable segment. With 4+2, 3 stripes behind leave fewer than the 4
  // needed, which gives EPERM. With 2 behind, stripes in other states are part of the cause, and
  // EAGAIN tells the caller that a later try may work.
  if (behind > num_code_stripes_) {
    throw EcErrorException("File " + file_name_ + " is not readable as too many stripes are outdated or lost.",
                           EPERM, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY);
  }
  throw EcErrorException(
      "File " + file_name_ + " is not readable. Please make sure that all devices and services are available.",
      EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
}

void EcStateHolder::CheckNotTooManyStripesLost(bool for_write) const {
  int32_t lost = 0;
  {
    // The lock ends with this block because the message is built with ShortStateString, not the
    // Unmutexed form. Its text may therefore show a newer state than the count.
    MutexLock lock(&mutex_);
    lost = CountStripesUnmutexed([](const StripeState& s) { return s.health == StripeHealth::LOST; });
  }
  // Writing has to leave one loss to spare: with 4+2, 2 lost stripes pass for reading but throw
  // for writing.
  const int32_t limit = for_write ? num_code_stripes_ - 1 : num_code_stripes_;
  if (lost <= limit) return;
  std::ostringstream message;
  message << "In total " << lost << " stripes of file " << file_name_ << " are erroneous on segment "
          << segment_index_ << " with " << num_data_stripes_ << "+" << num_code_stripes_
          << " code which can only tolerate up to " << limit << " failing stripes" << (for_write ? " to write" : "")
          << ". " << ShortStateString() << " Please make sure that all devices and services are available.";
  LOG(ERROR) << message.str();
  throw EcErrorException(message.str(), EIO, EcErrorException::TOO_MANY_STRIPES_LOST);
}

}  // namespace velmora
