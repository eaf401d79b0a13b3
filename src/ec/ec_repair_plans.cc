// The EcStateHolder's repair and restore plans: which stripes of which
// coding rows a restore, a catch-up or a rebuild must rewrite, and to which
// object commit id.  Read-only; no I/O.

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/exceptions.h"
#include "ec/ec_state_holder.h"
#include "ec/stripe_state.h"
#include "util/logging.h"

namespace velmora {
namespace {

const auto kPlanHealthyStripe = [](const StripeState& state) { return state.health == StripeHealth::HEALTHY; };

// A row that is negative or past the stripe's recorded ids yields 0, the same value as a recorded
// 0, so callers treat both as "no object here".
int64_t PlanObjectCommitId(const StripeState& state, int64_t row) {
  const osd::EcState& ec = state.ec_state;
  return row >= 0 && row < ec.object_commit_ids_size() ? ec.object_commit_ids(static_cast<int>(row)) : 0;
}

}  // namespace

// Each row is planned in two passes: the first splits the stripes that count in it into current
// ones and ones to restore, the second picks the commit id the row must end at and adds the
// current stripes that differ from it. The mutex is held throughout, so all rows are judged on one
// state.
RestorePlan EcStateHolder::GetRestorePlan(int64_t length) const {
  MutexLock lock(&mutex_);
  RestorePlan plan;
  if (length < 1) return plan;
  const vl::vector<StripeState>& states = States();
  const int32_t k = num_data_stripes_;
  const int32_t total = k + num_code_stripes_;

  // Nothing changes between rows, so the refusal comes before any row is
  // planned.
  int32_t unknown = 0;
  for (const StripeState& state : states) unknown += state.health == StripeHealth::UNKNOWN ? 1 : 0;
  // In a 4+2 segment three UNKNOWN stripes are refused, while two pass and are planned below like
  // lost ones.
  if (unknown > num_code_stripes_) {
    throw EcErrorException("File " + file_name_ + " cannot be restored as too many stripes are unavailable.",
                           EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
  }

  const int64_t rows = GetNumCodingRowsForSize(length);
  const int32_t last_row_width = GetNumDataStripesInLastRow(length);
  vl::vector<int> current;
  std::unordered_map<int64_t, int32_t> group_sizes;
  for (int64_t row = 0; row < rows; ++row) {
    const int32_t width = row == rows - 1 ? last_row_width : k;
    // Both containers are reused between rows; leftover counts would let ids of an earlier row
    // help form a majority in this one.
    current.clear();
    group_sizes.clear();
    RowRestorePlan entry;
    for (int32_t s = 0; s < total; ++s) {
      // Only data stripes past the end of the last row are skipped; code stripes start at k and
      // stay in. With k = 4 and a width of 2, stripes 0, 1, 4 and 5 are considered.
      if (s >= width && s < k) continue;
      const StripeState& state = states[s];
      const bool is_current = state.health == StripeHealth::HEALTHY && state.ec_state.has_commit_id() &&
                              state.ec_state.commit_id() == current_commit_id_;
      if (is_current) {
        current.push_back(s);
      } else {
        entry.stripes_to_restore.insert(s);
      }
    }

    int64_t newest = 0;
    // -1 means no agreement, because 0 is a possible result: with ids 0, 0, 0, 0, 9, 9 and k = 4
    // the target is 0 and stripes 4 and 5 are listed.
    int64_t majority = -1;
    for (int s : current) {
      const int64_t v = PlanObjectCommitId(states[s], row);
      newest = std::max(newest, v);
      if (++group_sizes[v] >= k) majority = v;
    }

    // The value every object of the row ends up with: the one k current
    // stripes agree on, even when some hold a newer object (those were
    // written by a write no commit confirmed); else the newest.
    const int64_t target = majority >= 0 ? majority : newest;
    // Without a majority and with at most k current stripes, none of those is listed even if their
    // ids differ, since that would leave fewer than k untouched. Ids 7, 7, 6, 6 with two stripes
    // lost list just the lost two, with target 7.
    if (majority >= 0 || static_cast<int32_t>(current.size()) > k) {
      for (int s : current) {
        if (PlanObjectCommitId(states[s], row) != target) entry.stripes_to_restore.insert(s);
      }
    }
    // A row is left out only if k stripes agree; without a majority it gets an entry even when its
    // set is empty.
    if (majority >= 0 && majority == newest && entry.stripes_to_restore.empty()) continue;
    entry.object_commit_id = target;
    plan.emplace(row, std::move(entry));
  }
  return plan;
}

// Judges each object against the segment's commit id, where GetRestorePlan goes by agreement
// alone. At commit 5, ids 9, 9, 9, 9, 5, 5 leave two committed stripes of the four needed, so the
// result is nullopt, although GetRestorePlan would choose 9.
std::optional<RowRestorePlan> EcStateHolder::GetCommittedRowRestorePlan(int64_t length, int64_t row) const {
  MutexLock lock(&mutex_);
  // The common case: every id recorded is committed.
  if (length < 1 || row < 0 || max_object_commit_id_ <= current_commit_id_ || emergency_reading_) return std::nullopt;
  const int64_t rows = GetNumCodingRowsForSize(length);
  if (row >= rows) return std::nullopt;
  const vl::vector<StripeState>& states = States();
  const int32_t k = num_data_stripes_;
  const int32_t total = k + num_code_stripes_;
  const int32_t width = row == rows - 1 ? GetNumDataStripesInLastRow(length) : k;

  RowRestorePlan entry;
  int32_t committed = 0;
  bool uncommitted = false;
  int64_t newest_committed = 0;
  int64_t newest_uncommitted = 0;
  int64_t majority = -1;
  std::unordered_map<int64_t, int32_t> group_sizes;
  for (int32_t s = 0; s < total; ++s) {
    const StripeState& state = states[s];
    const bool is_current = state.health == StripeHealth::HEALTHY && state.ec_state.has_commit_id() &&
                            state.ec_state.commit_id() == current_commit_id_;
    if (s >= width && s < k) {
      // Beyond the data of the last row: known zeros, which a decode of the
      // row takes as they are.
      if (is_current) ++committed;
      continue;
    }
    const int64_t v = PlanObjectCommitId(state, row);
    // An id of 0 passes as committed too, so current stripes without an object count towards k.
    if (is_current && v <= current_commit_id_) {
      ++committed;
      newest_committed = std::max(newest_committed, v);
      if (++group_sizes[v] >= k) majority = v;
      continue;
    }
    // Stripes that are not current join the set but do not set `uncommitted`; a row whose only
    // trouble is a lost stripe gets no plan here.
    entry.stripes_to_restore.insert(s);
    if (is_current) {
      uncommitted = true;
      newest_uncommitted = std::max(newest_uncommitted, v);
    }
  }
  if (!uncommitted || committed < k) return std::nullopt;
  // A majority of 0 is passed over, unlike in GetRestorePlan. At commit 5, ids 9, 0, 0, 0, 0, 0
  // give 9, and ids 0, 0, 0, 0, 4, 9 give 4.
  entry.object_commit_id = majority > 0 ? majority : newest_committed > 0 ? newest_committed : newest_uncommitted;
  return entry;
}

// True when all stripes that count in the row are current, none holds a committed object and
// between 1 and k - 1 hold an uncommitted one. For k = 4 at commit 5, ids 9, 0, 0, 0, 0, 0
// qualify; a single 5 among them or one lost stripe does not.
bool EcStateHolder::HoldsOnlyAWriteCutShortOfRow(int64_t length, int64_t row) const {
  MutexLock lock(&mutex_);
  if (length < 1 || row < 0 || max_object_commit_id_ <= current_commit_id_ || emergency_reading_) return false;
  const int64_t rows = GetNumCodingRowsForSize(length);
  if (row >= rows) return false;
  const vl::vector<StripeState>& states = States();
  const int32_t k = num_data_stripes_;
  const int32_t total = k + num_code_stripes_;
  const int32_t width = row == rows - 1 ? GetNumDataStripesInLastRow(length) : k;
  int32_t uncommitted = 0;
  for (int32_t s = 0; s < total; ++s) {
    // Beyond the data of the last row: no object of the row.
    if (s >= width && s < k) continue;
    const StripeState& state = states[s];
    const bool is_current = state.health == StripeHealth::HEALTHY && state.ec_state.has_commit_id() &&
                            state.ec_state.commit_id() == current_commit_id_;
    if (!is_current) return false;
    const int64_t v = PlanObjectCommitId(state, row);
    if (v == 0) continue;
    if (v <= current_commit_id_) return false;
    ++uncommitted;
  }
  return uncommitted > 0 && uncommitted < k;
}

CatchUpRepairPlan EcStateHolder::GetCatchUpRepairPlan(int64_t length) const {
  MutexLock lock(&mutex_);
  CatchUpRepairPlan plan;
  const int64_t rows = length < 1 ? 0 : GetNumCodingRowsForSize(length);
  for (int64_t row = 0; row < rows; ++row) {
    const int64_t newest = GetMaxObjectCommitIdUnmutexed(row, kPlanHealthyStripe);
    if (newest == 0) continue;
    vl::vector<int> behind = ListStripesUnmutexed([newest](const StripeState& s) {
      // The stripe's own commit id is compared, not its object id for the row: a stripe whose
      // commit id has reached `newest` is not behind for this row, even if OUTDATED.
      return s.health == StripeHealth::OUTDATED && s.ec_state.commit_id() < newest;
    });
    if (!behind.empty()) plan.emplace(row, std::move(behind));
  }
  return plan;
}

int64_t EcStateHolder::GetMaxObjectCommitIdForRestore(int64_t row) const {
  MutexLock lock(&mutex_);
  return GetMaxObjectCommitIdUnmutexed(row, [](const StripeState& s) { return s.health != StripeHealth::UNKNOWN; });
}

bool EcStateHolder::CanRebuildStripes(const vl::vector<int>& stripes) const {
  MutexLock lock(&mutex_);
  // The set counts a stripe once, whether it is named twice or is also unavailable: with stripe 3
  // lost, {1, 3, 1} makes two, which m = 2 allows. Numbers are not range-checked, so an unknown
  // one uses up a place.
  std::set<int> lost(stripes.begin(), stripes.end());
  for (int s : ListStripesUnmutexed([](const StripeState& state) { return !IsAvailable(state.health); })) {
    lost.insert(s);
  }
  return static_cast<int64_t>(lost.size()) <= num_code_stripes_;
}

// A row appears once per available data stripe that lacks its object, so it can repeat; rows where
// no object id is found are skipped as holes, and code stripes are not examined.
vl::vector<int64_t> EcStateHolder::GetRowsMissingObjectCommitIds(int64_t length) const {
  vl::vector<int64_t> missing;
  if (length < 1) return missing;
  const int64_t rows = GetNumCodingRowsForSize(length);
  const int32_t last_row_width = GetNumDataStripesInLastRow(length);
  for (int64_t row = 0; row < rows; ++row) {
    if (GetMaxObjectCommitIdForRow(row) == 0) continue;
    const int32_t width = row == rows - 1 ? last_row_width : num_data_stripes_;
    for (int32_t s = 0; s < width; ++s) {
      // The lock is taken anew for each stripe and is not held during GetMaxObjectCommitIdForRow,
      // so the list is no single snapshot if the state changes meanwhile.
      MutexLock lock(&mutex_);
      CheckInitializedUnmutexed();
      if (IsStripeAvailableUnmutexed(s) && PlanObjectCommitId(Stripe(s), row) == 0) missing.push_back(row);
    }
  }
  return missing;
}

}  // namespace velmora
