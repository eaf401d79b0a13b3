// The EcStateHolder operations that change the segment's state from outside
// evidence: the merge of freshly read stripe states, re-read single stripes,
// written objects, commits and truncates, and the check before a commit.

#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <stdexcept>
#include <utility>

#include "base/exceptions.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "ec/ec_definitions.h"
#include "ec/ec_state_holder.h"
#include "ec/stripe_state.h"
#include "rpc/message_printer.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Passed to GetMaxObjectCommitIdUnmutexed by the check before a commit, so that the newest id of a
// row comes from HEALTHY stripes alone and an outdated or lost stripe cannot set the standard.
const auto kUpdateHealthyStripe = [](const StripeState& state) { return state.health == StripeHealth::HEALTHY; };

// Gives 0 for a stripe without object commit ids, the same as for one whose rows are all 0. With
// commit ids at 0 or above, such a stripe can therefore never look newer than its own commit.
int64_t LargestObjectCommitId(const osd::EcState& state) {
  int64_t largest = 0;
  for (int64_t id : state.object_commit_ids()) largest = std::max(largest, id);
  return largest;
}

// What makes `state` unusable, if anything: an id that no stripe can hold.
// The client counts on from the highest id a stripe reports, so an id must
// leave room for one more, and ids count up from 0.
std::optional<std::string> UncountableCommitId(const osd::EcState& state) {
  // The largest int64 value is refused because code such as RefreshStripes adds 1 to a commit id;
  // the largest accepted id still leaves room for that.
  const auto countable = [](int64_t id) { return id >= 0 && id < std::numeric_limits<int64_t>::max(); };
  if (!countable(state.commit_id())) return "commit id " + std::to_string(state.commit_id());
  for (int object = 0; object < state.object_commit_ids_size(); ++object) {
    const int64_t id = state.object_commit_ids(object);
    if (!countable(id)) return "object commit id " + std::to_string(id) + " of object " + std::to_string(object);
  }
  return std::nullopt;
}

// A stripe whose answer carries such an id is taken as one that did not
// answer (UNKNOWN, no state): believing it would make every later commit id
// overflow, and the other stripes still decide.
void RefuseUncountableStates(const std::string& file_name, vl::vector<StripeState>* states) {
  // Must run before the caller looks for the largest commit id: one huge id would otherwise become
  // the segment's commit id and make the sound stripes look outdated.
  for (size_t stripe = 0; stripe < states->size(); ++stripe) {
    StripeState& state = (*states)[stripe];
    const std::optional<std::string> id = UncountableCommitId(state.ec_state);
    if (!id.has_value()) continue;
    LOG(ERROR) << "Stripe " << stripe << " of " << file_name << " reported an EC state that cannot be used ("
               << *id << "); the stripe counts as unknown: " << rpc::MessageTextOneLine(state.ec_state);
    state.health = StripeHealth::UNKNOWN;
    // Clearing drops the flags and the object commit ids as well as the commit id. In a later
    // update the UNKNOWN health then makes the merge keep what the holder already had for this
    // stripe.
    state.ec_state.Clear();
  }
}

bool AnyStripeHoldsObjectCommitIds(const vl::vector<StripeState>& states) {
  return std::any_of(states.begin(), states.end(),
                     [](const StripeState& s) { return s.ec_state.object_commit_ids_size() > 0; });
}

// The check-and-throw form with an expression text of our choosing: logs
// "Throwing as <expression> has failed: <details>" at Error and throws.
[[noreturn]] void FailStateCheck(const char* expression, const std::string& details) {
  // The file and line passed on are those of this helper, the same for all its callers, so the
  // expression and the details have to tell which check failed.
  internal::ThrowCheckFailure(__FILE__, __LINE__, expression, details);
}

}  // namespace

// What an update decided. On a refusal commit_id carries the lower id the stripes reported, for
// the exception text; on acceptance it stays 0 and is not read.
struct EcStateHolder::UpdateOutcome {
  bool ok = true;
  int64_t commit_id = 0;
};

// Merges one answer per stripe, data stripes first, then code stripes. The first update and one in
// emergency reading move the vector out of *new_states; a later update leaves it with the caller,
// but with the healths and commit ids as the merge judged them, not as they were read.
void EcStateHolder::Update(std::unique_ptr<vl::vector<StripeState>>* new_states) {
  CHECK(new_states != nullptr && *new_states != nullptr &&
        (*new_states)->size() == static_cast<size_t>(num_data_stripes_ + num_code_stripes_))
      << "new_states->size() == (num_data_stripes_ + num_code_stripes_) " << file_name_;
  MutexLock lock(&mutex_);
  const UpdateOutcome outcome = UpdateUnmutexed(new_states);
  // Throwing before the publication keeps the last accepted text in the open-file record.
  // current_commit_id_ still has its old value here, so the message can name both ids, as in "from
  // 5 to 4".
  if (!outcome.ok) {
    throw VelmoraException("EC commit ID of " + file_name_ + " decreased from " +
                               std::to_string(current_commit_id_) + " to " + std::to_string(outcome.commit_id),
                           false);
  }
  PublishUnmutexed();
}

// Does the work of Update under the mutex: refuse unusable ids, gather the largest ids, merge into
// a copy, then judge the commit id and install the result. Members are changed in the last step,
// apart from the temporary swap around the merge.
EcStateHolder::UpdateOutcome EcStateHolder::UpdateUnmutexed(std::unique_ptr<vl::vector<StripeState>>* new_states) {
  vl::vector<StripeState>& fresh = **new_states;
  const int32_t stripes = num_data_stripes_ + num_code_stripes_;
  RefuseUncountableStates(file_name_, &fresh);

  // These values are gathered in a pass of their own because the merge compares each stripe with
  // the maximum of all answers, and because it overwrites the reported healths that any_accessible
  // is taken from.
  bool any_accessible = false;
  int64_t max_stripe_commit_id = 0;
  vl::vector<int64_t> max_oci(stripes, 0);
  for (int32_t i = 0; i < stripes; ++i) {
    const StripeState& state = fresh[i];
    any_accessible = any_accessible || IsAccessible(state.health);
    if (state.ec_state.has_commit_id()) max_stripe_commit_id = std::max(max_stripe_commit_id, state.ec_state.commit_id());
    max_oci[i] = LargestObjectCommitId(state.ec_state);
  }

  // Emergency reading bypasses the merge and the check for a falling commit id; the answers
  // replace the held states outright, and the empty outcome counts as accepted.
  if (emergency_reading_) {
    UpdateInEmergencyReadingUnmutexed(new_states);
    return {};
  }

  // The answers are merged into a copy that replaces the held states only
  // when the update is accepted: a refused answer must leave nothing behind
  // that later writes would take their object commit ids from.
  const bool first = stripe_states_ == nullptr;
  std::unique_ptr<vl::vector<StripeState>> merged;
  if (!first) merged = std::make_unique<vl::vector<StripeState>>(*stripe_states_);
  // A local copy, because the merge raises it even for answers that are refused afterwards; it is
  // written back to the member after acceptance.
  int64_t max_object_commit_id = max_object_commit_id_;
  {
    // The up-to-date test of the merge reads the holder's states: during the
    // merge they are the copy, merged so far.
    std::swap(merged, stripe_states_);
    // Swaps back on every way out of the block, so an exception from the merge also leaves the
    // holder with its own states and not the half-merged copy.
    ScopeExit restore([this, &merged]() REQUIRES(mutex_) { std::swap(merged, stripe_states_); });
    MergeUnmutexed(first, max_stripe_commit_id, max_oci, &fresh, &max_object_commit_id);
  }

  // On the first update there is no copy: the merge judged the fresh answers in place, and they
  // are the result themselves.
  const vl::vector<StripeState>& result = first ? fresh : *merged;
  UpdateOutcome outcome;
  // With 5 held, answers that reach 4 at most are refused if one stripe was accessible. If all
  // were unknown or lost, the maximum is 0, the update is accepted and 5 stays.
  if (current_commit_id_ > max_stripe_commit_id) {
    // A lower commit id from stripes that answered means the segment went
    // backwards; from stripes that did not, it means nothing.
    if (any_accessible) return {false, max_stripe_commit_id};
  } else {
    current_commit_id_ = max_stripe_commit_id;
  }
  // A segment in which no stripe holds object commit ids is handled as version 1. Nothing in this
  // function raises the version again.
  if (!AnyStripeHoldsObjectCommitIds(result)) ec_version_ = 1;
  // Kept at or above the largest stripe commit id, so stripes at commit 5 without object commit
  // ids still give 5 here.
  max_object_commit_id_ = std::max(max_object_commit_id, max_stripe_commit_id);
  if (first) {
    stripe_states_ = std::move(*new_states);
    initialized_ = true;
  } else {
    stripe_states_ = std::move(merged);
  }
  return outcome;
}

// Works in two steps per stripe: it judges the answer against the others, rewriting it in place,
// and then folds it into the held state. After the first step of a first update the judged answers
// are already the state. Otherwise stripe_states_ must be the working copy, since the second step
// writes to it.
void EcStateHolder::MergeUnmutexed(bool first, int64_t max_stripe_commit_id, const vl::vector<int64_t>& max_oci,
                                   vl::vector<StripeState>* new_states, int64_t* max_object_commit_id) {
  vl::vector<StripeState>& fresh = *new_states;
  const int32_t stripes = num_data_stripes_ + num_code_stripes_;
  for (int32_t i = 0; i < stripes; ++i) {
    StripeState& n = fresh[i];
    osd::EcState& ec = n.ec_state;

    // Judge the answer.
    if (ec.ungracefully_closed()) {
      // The flag overrides whatever health was reported, so a stripe that calls itself healthy at
      // the newest commit is still OUTDATED. The counter rises at each update that sees the flag,
      // not once per stripe.
      n.health = StripeHealth::OUTDATED;
      ec_definitions::open_ungracefully_closed_stripe.Increment();
    } else if (IsAvailable(n.health) && ec.commit_id() != max_stripe_commit_id) {
      // With answers at 5, 5 and 4 the maximum is 5 and the third stripe is outdated, although it
      // reported itself healthy.
      n.health = StripeHealth::OUTDATED;
    } else if (n.health == StripeHealth::HEALTHY && max_stripe_commit_id == 0 && !ec.dirty() &&
               ec.object_commit_ids_size() == 0) {
      // A maximum of 0 means no answer showed a commit, and this stripe has neither objects nor a
      // dirty flag: it has not been written yet. A dirty stripe at commit 0 stays HEALTHY.
      n.health = StripeHealth::UNUSED;
    }
    *max_object_commit_id = std::max(*max_object_commit_id, max_oci[i]);

    // A clean stripe that claims an object newer than its own commit holds
    // a write no commit confirmed: catch-up must rewrite it.
    if (!ec.dirty()) {
      if (n.health == StripeHealth::HEALTHY && max_oci[i] > ec.commit_id()) {
        // For example commit id 5 with object ids {7}. The commit id drops to 0, so an answer
        // after catch-up at 5 counts as newer than the held one; the test for a return to HEALTHY
        // asks for a strictly larger id.
        LOG(ERROR) << file_name_ << " stripe " << i << " in illegal state! Max object commit id " << max_oci[i]
                   << " exceeds stripe commit id " << rpc::MessageTextOneLine(ec);
        ec_definitions::illegal_stripe_commit_id.Increment();
        n.health = StripeHealth::OUTDATED;
        ec.set_commit_id(0);
        ec.set_dirty(false);
      } else if (n.health != StripeHealth::HEALTHY && ec.ungracefully_closed() && max_oci[i] > ec.commit_id()) {
        // The same reset for a stripe closed ungracefully, which was made OUTDATED above. It is
        // not counted as illegal: an unconfirmed object is to be expected after such a close.
        n.health = StripeHealth::OUTDATED;
        ec.set_commit_id(0);
        ec.set_dirty(false);
      }
    }

    if (first) continue;
    StripeState& o = stripe_states_->at(i);
    // The held health decides how much an answer may change. UNKNOWN accepts anything, while
    // OUTDATED and LOST are sticky, so that one good-looking answer does not bring a stripe back
    // into use.
    switch (o.health) {
      case StripeHealth::UNKNOWN:
        o.health = n.health;
        break;
      case StripeHealth::UNUSED:
        // No answer says nothing about the stripe, so it stays UNUSED; a real answer replaces
        // that.
        if (n.health != StripeHealth::UNKNOWN) o.health = n.health;
        break;
      case StripeHealth::HEALTHY:
        // A stripe held as HEALTHY now looks as if it had never been written. Taking over UNUSED
        // would hide the loss of what it held, for instance objects written before the first
        // commit.
        if (n.health == StripeHealth::UNUSED) {
          LOG(WARNING) << "Stripe " << i << " of file " << file_name_
                       << " was unexpectedly reset. Considering outdated.";
          o.health = StripeHealth::OUTDATED;
        } else if (n.health != StripeHealth::UNKNOWN) {
          o.health = n.health;
        }
        break;
      case StripeHealth::OUTDATED:
        if (n.health == StripeHealth::LOST) {
          // LOST is taken over at once; the way back to HEALTHY needs all the conditions below.
          // Held at 4, an answer at 5 passes if 5 is the newest commit and its objects are up to
          // date. Held at 5, another answer at 5 does not pass.
          o.health = StripeHealth::LOST;
        } else if (n.health == StripeHealth::HEALTHY && ec.commit_id() > o.ec_state.commit_id() &&
                   ec.commit_id() == max_stripe_commit_id && AreAllObjectCommitIdsUpToDate(i, ec)) {
          LOG(INFO) << "Previously outdated stripe " << i << " is now considered healthy after catchup";
          o.health = StripeHealth::HEALTHY;
        }
        break;
      // No answer leads out of LOST here; ReflectCommit and a truncate to size 0 can make such a
      // stripe HEALTHY.
      case StripeHealth::LOST:
        break;
    }
    // The ids and flags follow the answer even where the health stays OUTDATED or LOST. An UNKNOWN
    // answer carries no state, and copying it would erase the object commit ids of recent writes.
    if (n.health != StripeHealth::UNKNOWN) o.ec_state = ec;
  }

}

// Makes all accessible stripes look alike: clean, HEALTHY and at commit 1, so that differences in
// their commit ids no longer keep any of them from being read. The others keep their health and
// get commit 0. The vector moves into the holder.
void EcStateHolder::UpdateInEmergencyReadingUnmutexed(std::unique_ptr<vl::vector<StripeState>>* new_states) {
  for (StripeState& state : **new_states) {
    if (IsAccessible(state.health)) {
      state.ec_state.set_dirty(false);
      state.ec_state.set_commit_id(1);
      state.health = StripeHealth::HEALTHY;
    } else {
      state.ec_state.set_commit_id(0);
    }
  }
  stripe_states_ = std::move(*new_states);
  // Reading may start from these states even when no ordinary Update came
  // before the reset.
  initialized_ = true;
}

// `fresh` is indexed by stripe number, not by position in `stripes`, so it must reach up to the
// largest listed stripe. An answer that is not available is skipped, even a LOST one, and the
// stripe keeps its state.
void EcStateHolder::RefreshStripes(const vl::vector<int>& stripes, const vl::vector<StripeState>& fresh) {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  for (int stripe : stripes) {
    const StripeState& answer = fresh.at(stripe);
    if (!IsAvailable(answer.health)) continue;
    if (const std::optional<std::string> id = UncountableCommitId(answer.ec_state)) {
      // As an unanswered refresh: the stripe keeps what it had.
      LOG(ERROR) << "Stripe " << stripe << " of " << file_name_
                 << " reported an EC state that cannot be used (" << *id
                 << "); the stripe is left as it was: " << rpc::MessageTextOneLine(answer.ec_state);
      continue;
    }
    StripeState& state = MutableStripe(stripe);
    // An answer is taken when it is exactly one commit behind the segment: at segment commit 3, an
    // answer at 2 is taken over, while one at 3 marks the stripe OUTDATED and leaves its held ids
    // alone. The sum cannot overflow, since the largest int64 was refused above.
    if (answer.ec_state.commit_id() + 1 == current_commit_id_) {
      state.health = answer.health;
      state.ec_state = answer.ec_state;
    } else {
      state.health = StripeHealth::OUTDATED;
    }
  }
  PublishUnmutexed();
}

// Records one written object. The stripe's own commit id does not move until ReflectCommit; until
// then the dirty flag tells the merge that objects newer than the commit are a write in progress.
void EcStateHolder::UpdateObjectCommitIds(int32_t stripe, int64_t row, int64_t object_commit_id) {
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  SetObjectCommitIdUnmutexed(stripe, row, object_commit_id);
  // An id the segment has already reached needs no further commit, so the flag rises for newer ids
  // alone.
  if (current_commit_id_ < object_commit_id) needs_commit_.exchange(true, std::memory_order_acq_rel);
  max_object_commit_id_ = std::max(max_object_commit_id_, object_commit_id);
  StripeState& state = MutableStripe(stripe);
  // The published text shows health and flags but no object commit ids, so it is renewed when one
  // of those changes, not at each write to a stripe that is already dirty.
  bool changed = false;
  if (!state.ec_state.dirty()) {
    state.ec_state.set_dirty(true);
    changed = true;
  }
  if (state.health == StripeHealth::UNUSED) {
    state.health = StripeHealth::HEALTHY;
    changed = true;
  }
  if (changed) PublishUnmutexed();
}

void EcStateHolder::SetObjectCommitIdUnmutexed(int32_t stripe, int64_t row, int64_t value) {
  // Bounds the padding below: without it a wild row number would grow the list without limit.
  CHECK(row >= 0 && row < num_coding_rows_) << file_name_ << " row " << row << " of " << num_coding_rows_;
  osd::EcState& state = MutableStripe(stripe).ec_state;
  while (state.object_commit_ids_size() < row) state.add_object_commit_ids(0);
  // Rows between the old end and the new row are filled with 0, which stands for not written.
  // Writing id 2 to row 7 of {1, 1, 1} gives {1, 1, 1, 0, 0, 0, 0, 2}. An existing row is
  // overwritten, even by a lower id.
  if (state.object_commit_ids_size() == row) {
    state.add_object_commit_ids(value);
  } else {
    state.set_object_commit_ids(static_cast<int>(row), value);
  }
}

// Takes over a commit that reached the given stripes. The segment commit id becomes the largest
// over all stripes, so commit_id itself may lie below it, as when one stripe is repaired to 4
// while another stays at 5.
void EcStateHolder::ReflectCommit(int64_t commit_id, const std::unordered_set<int>& committed_stripes,
                                  bool all_objects_restored) {
  MutexLock lock(&mutex_);
  // The segment commit id the commit leaves, judged before anything
  // changes: the stripes' commit ids are what the storage services hold.
  int64_t max_stripe_commit_id = committed_stripes.empty() ? 0 : commit_id;
  const vl::vector<StripeState>& states = States();
  // Looks up each listed stripe before the first change, so that a number out of range fails while
  // the holder is still untouched.
  for (int stripe : committed_stripes) (void)states.at(stripe);
  for (size_t i = 0; i < states.size(); ++i) {
    if (!committed_stripes.contains(static_cast<int>(i))) {
      max_stripe_commit_id = std::max(max_stripe_commit_id, states[i].ec_state.commit_id());
    }
  }
  if (max_stripe_commit_id < current_commit_id_) {
    // The set has no fixed order; sorting makes the message the same for the same commit.
    std::vector<int32_t> sorted(committed_stripes.begin(), committed_stripes.end());
    std::sort(sorted.begin(), sorted.end());
    std::ostringstream details;
    details << file_name_ << " new_commit_id: " << commit_id << " committed_stripes: " << JoinIntegers(sorted, ",") << " "
            << StateDocumentUnmutexed(false);
    FailStateCheck("max_stripe_commit_id >= current_commit_id_", details.str());
  }

  for (int stripe : committed_stripes) {
    StripeState& committed = MutableStripe(stripe);
    // A commit makes a stripe HEALTHY whatever it was before, OUTDATED and LOST included. The
    // caller must have checked that its objects are current.
    committed.health = StripeHealth::HEALTHY;
    osd::EcState& state = committed.ec_state;
    state.set_commit_id(commit_id);
    state.set_dirty(false);
    // While the flag stays set, the next Update that reads it back judges the stripe OUTDATED
    // again, so it is cleared only when the caller says that all objects were restored.
    if (all_objects_restored) state.set_ungracefully_closed(false);
  }
  current_commit_id_ = max_stripe_commit_id;
  needs_commit_.exchange(false, std::memory_order_acq_rel);
  rows_written_on_current_commit_.clear();
  if (!AnyStripeHoldsObjectCommitIds(States())) ec_version_ = 1;
  PublishUnmutexed();
}

// Needs the mutex held. Fits the list of object commit ids to the new size, one entry per object
// the stripe still reaches into.
void EcStateHolder::ResizeObjectCommitIdsForTruncate(int32_t stripe, int64_t new_stripe_size, int64_t commit_id) {
  osd::EcState& state = MutableStripe(stripe).ec_state;
  // Rounds up without a sum that could overflow. With 1 MiB objects, 2.5 MiB gives 3 rows, exactly
  // 1 MiB gives 1, and one byte more gives 2.
  const int64_t rows = new_stripe_size <= 0 ? 0 : (new_stripe_size - 1) / object_size_ + 1;
  CHECK(rows <= num_coding_rows_) << file_name_ << " stripe size " << new_stripe_size;
  if (state.object_commit_ids_size() > rows) state.mutable_object_commit_ids()->Truncate(static_cast<int>(rows));
  while (state.object_commit_ids_size() < rows) state.add_object_commit_ids(0);
  state.set_dirty(true);
  // The last remaining object is the one a truncate cuts, so it alone gets the new id; earlier
  // rows keep theirs, and padded rows stay 0.
  if (rows > 0) state.set_object_commit_ids(static_cast<int>(rows - 1), commit_id);
}

// Data stripes come first in the order, so `rows` is their largest count by the time the first
// code stripe is compared with it. A stripe that is not available contributes the count its new
// size implies. With no rows at all nothing is compared.
bool EcStateHolder::TruncatedRowCountsAgreeUnmutexed(const vl::vector<int64_t>& new_stripe_sizes) const {
  const vl::vector<StripeState>& states = States();
  int64_t rows = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    const StripeState& state = states[i];
    if (!IsAvailable(state.health)) {
      rows = std::max(rows, new_stripe_sizes[i] / object_size_ + (new_stripe_sizes[i] % object_size_ != 0 ? 1 : 0));
    } else if (static_cast<int32_t>(i) < num_data_stripes_) {
      rows = std::max<int64_t>(rows, state.ec_state.object_commit_ids_size());
    } else if (rows != 0 && state.ec_state.object_commit_ids_size() != rows) {
      return false;
    }
  }
  return true;
}

// `new_stripe_sizes` covers all stripes, but the listed ones alone are resized; the other sizes
// serve the row count check. The segment commit id and the needs-commit flag stay as they are.
void EcStateHolder::ReflectTruncate(int64_t commit_id, const vl::vector<int64_t>& new_stripe_sizes,
                                    const vl::vector<int>& stripes) {
  CHECK(new_stripe_sizes.size() == static_cast<size_t>(num_data_stripes_ + num_code_stripes_))
      << "new_stripe_sizes.size() == num_data_stripes_ + num_code_stripes_ " << file_name_;
  MutexLock lock(&mutex_);
  CheckInitializedUnmutexed();
  for (int stripe : stripes) (void)States().at(stripe);
  // Kept until the result is judged, so that a refused truncate leaves the
  // holder as it was.
  vl::vector<StripeState> before = *stripe_states_;
  const int64_t max_object_commit_id_before = max_object_commit_id_;

  for (int stripe : stripes) {
    StripeState& state = MutableStripe(stripe);
    // A stripe cut to nothing has no object left that could be old, so it becomes HEALTHY even if
    // it was outdated or lost.
    if (state.health == StripeHealth::UNUSED || new_stripe_sizes[stripe] == 0) state.health = StripeHealth::HEALTHY;
    ResizeObjectCommitIdsForTruncate(stripe, new_stripe_sizes[stripe], commit_id);
  }
  max_object_commit_id_ = std::max(max_object_commit_id_, commit_id);

  // The row counts come from what the storage services reported: a
  // disagreement fails this truncate, it does not end the process.
  if (stripes.size() > 1 && !TruncatedRowCountsAgreeUnmutexed(new_stripe_sizes)) {
    // Taken before the old states are put back, so that the message shows the row counts that
    // disagreed.
    const std::string details = StateDocumentUnmutexed(false);
    *stripe_states_ = std::move(before);
    max_object_commit_id_ = max_object_commit_id_before;
    FailStateCheck(
        "max_object_commit_ids == 0 || stripe_states_->at(i).ec_state.object_commit_ids_size() == "
        "max_object_commit_ids",
        details);
  }
  PublishUnmutexed();
}

// Unlike ReflectTruncate, this leaves health and max_object_commit_id_ alone and publishes
// nothing, though it does mark the stripe dirty.
void EcStateHolder::ResizeObjectCommitIds(int32_t stripe, int64_t new_stripe_size, int64_t commit_id) {
  MutexLock lock(&mutex_);
  ResizeObjectCommitIdsForTruncate(stripe, new_stripe_size, commit_id);
}

// Throws at the first stripe that may not be committed and changes nothing. The set has no order,
// so with several bad stripes it is open which one is reported.
void EcStateHolder::ValidateStripesAreCommitable(const std::unordered_set<int>& stripes, int64_t commit_id,
                                                 bool repair_overwrite) const {
  MutexLock lock(&mutex_);
  int max_healthy_data_object_rows = 0;
  const vl::vector<StripeState>& states = States();
  for (size_t i = 0; i < states.size() && i < static_cast<size_t>(num_data_stripes_); ++i) {
    if (states[i].health != StripeHealth::HEALTHY) continue;
    max_healthy_data_object_rows = std::max(max_healthy_data_object_rows, states[i].ec_state.object_commit_ids_size());
  }

  for (int stripe : stripes) {
    const osd::EcState& ec_state = Stripe(stripe).ec_state;
    // Id 0 or below passes only when a repair overwrites a stripe that holds no object commit ids.
    if (commit_id <= 0 && !(repair_overwrite && ec_state.object_commit_ids_size() == 0)) {
      FailStateCheck("commit_id > 0 || (repair_overwrite && ec_state.object_commit_ids_size() == 0)",
                     BugMessage("Commit to ID 0 is only allowed for repairs"));
    }
    // An ordinary commit passes over stripes that are not available. A repair checks them too,
    // since it is about to overwrite them.
    if (commit_id > 0 && !repair_overwrite && !IsStripeAvailableUnmutexed(stripe)) continue;
    // A code stripe must have a row wherever a healthy data stripe has one. With data stripes at
    // two rows, a code stripe with {5} is refused.
    if (stripe >= num_data_stripes_ && ec_state.object_commit_ids_size() < max_healthy_data_object_rows) {
      FailStateCheck(
          "stripe_no < num_data_stripes_ || ec_state.object_commit_ids_size() >= max_healthy_data_object_rows",
          BugMessage(std::to_string(stripe)));
    }
    if (ec_version_ <= 0 || ec_state.object_commit_ids_size() == 0) continue;
    for (int row = 0; row < ec_state.object_commit_ids_size(); ++row) {
      const int64_t row_commit_id = GetMaxObjectCommitIdUnmutexed(row, kUpdateHealthyStripe);
      const int64_t object_commit_id = ec_state.object_commit_ids(row);
      if (object_commit_id > commit_id) {
        FailStateCheck("ec_state.object_commit_ids(i) <= commit_id",
                       BugMessage("Cannot commit to " + std::to_string(commit_id)));
      }
      // A 0 is a row not written on this stripe and passes. Otherwise the stripe must hold the
      // newest id among the healthy ones: with 6 there and 4 here, a commit to 6 would declare an
      // old object current. Commits below the segment's id are exempt.
      if (object_commit_id != 0 && object_commit_id != row_commit_id && commit_id >= current_commit_id_) {
        FailStateCheck(
            "commit_id < current_commit_id_ || ec_state.object_commit_ids(i) == 0 || "
            "ec_state.object_commit_ids(i) == row_commit_id",
            BugMessage("Cannot commit stripe " + std::to_string(stripe) + " to " + std::to_string(commit_id) +
                       ": Object " + std::to_string(row) + " is not up-to-date"));
      }
    }
  }
}

}  // namespace velmora
