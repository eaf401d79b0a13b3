// The coded segment's consistency check: every coding row is read from
// storage, stripes are recomputed from the others and compared with what is
// stored; a mismatch is explained by searching the erasure sets for the
// corrupt stripes, which are then rebuilt (on request) or disabled (on
// first access).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "cache/object_cache_io.h"
#include "ec/ec_operation.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_definitions.h"
#include "io/file_stripe.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"

namespace velmora {
namespace {

// Checks one erasure-coded segment by recomputing stripes from the others and comparing them with
// the stored blocks. The repair entry takes the lease and the state mutex, refreshes the file size
// and runs the check over the rows, then rebuilds what was found; the first-access entry runs the
// same row scan but only marks stripes for rebuild. The row scan merges per-row results with
// stripes whose stored length is wrong. Outcomes travel mostly as exceptions carrying an error
// code, successful repair included, so callers must branch on the code rather than treat a throw
// as failure.
template <typename Stripes>
std::string JoinStripeNumbers(const Stripes& stripes) {
  std::string text;
  for (const int stripe : stripes) {
    if (!text.empty()) text += ",";
    text += std::to_string(stripe);
  }
  return text;
}

// Stripes 1 and 4 give "Inconsistent stripes: 1,4."; the closing full stop lets callers append
// another sentence after a space.
std::string InconsistentStripesText(const std::set<int>& stripes) {
  return "Inconsistent stripes: " + JoinStripeNumbers(stripes) + ".";
}

// Being noreturn, it lets functions with a return value end in a call to it without a return
// statement.
[[noreturn]] void ThrowResult(const std::string& text, int32_t posix_errno, int32_t code) {
  throw EcErrorException(text, posix_errno, code);
}

// errno 9999: the result carries no errno.
constexpr int32_t kCheckNoErrno = 9999;

// Every `count`-element subset of `items` (ascending), in lexicographic
// order.
void ForEachCombination(const vl::vector<int>& items, int32_t count, vl::vector<int>* chosen, size_t from,
                        std::vector<vl::vector<int>>* out) {
  // chosen holds the prefix built so far and is shared by all recursion levels, so a full subset
  // has to be copied out before the caller pops it.
  if (static_cast<int32_t>(chosen->size()) == count) {
    out->push_back(*chosen);
    return;
  }
  // Recursing from i + 1 uses each item at most once and keeps subsets ascending: items 1, 2, 5
  // with count 2 give {1,2}, {1,5}, {2,5}. A prefix with too few items left runs the loop out and
  // adds nothing.
  for (size_t i = from; i < items.size(); ++i) {
    chosen->push_back(items[i]);
    ForEachCombination(items, count, chosen, i + 1, out);
    chosen->pop_back();
  }
}

}  // namespace

// Runs the check with repair on and reports the outcome by throwing, even when the repair
// succeeded. The caller reads the result from the error code of the EcErrorException.
void CodedSegment::CheckConsistencyAndRepair(int64_t file_timestamp_s,
                                             const vl::vector<int64_t>& stripe_replica_set_versions) {
  // The lease reference is a local, so it is held until the function is left, across the whole
  // check and any rebuild.
  EcLeaseReference lease = EnsureRepairableLocked();
  // Every stripe, data and coding, must be known before the check starts. EAGAIN marks this as a
  // condition that may pass, and the throw happens outside the try block, so it is not logged
  // here.
  if (static_cast<int32_t>(ec_state_holder_.GetKnownStripes().size()) < data_blocks_ + coding_blocks_) {
    throw EcErrorException("Skipping consistency check for " + name_ + " as there are stripes unavailable", EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY);
  }
  try {
    ScopedRpcRetryMode interactive(kInteractive, true);
    MutexLock state_lock(&state_mutex_);
    // The size has to be refreshed before the check, which derives the number of rows and the
    // expected stripe lengths from the recorded size.
    ApplyFileSizeRecord(GetLatestFileSize());
    (void)PerformConsistencyCheck(file_timestamp_s, true, stripe_replica_set_versions);
  } catch (const EcErrorException& error) {
    // Skipped segments and EAGAIN results are rethrown without a log line. The other
    // EcErrorException results are logged as warnings, a successful repair among them.
    if (error.ec_error() != EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED && error.posix_errno() != EAGAIN) {
      LOG(WARNING) << "EC consistency check on " << name_ << "#" << segment_start_offset_
                   << " returned: " << error.what();
    }
    throw;
  }
  // Every outcome is an exception; a check that returned found nothing to
  // say, which PerformConsistencyCheck never does with repair set.
  throw EcErrorException("No inconsistency found for " + name_ + "#" + std::to_string(segment_start_offset_) +
                             ". Unclear result",
                         kCheckNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED);
}

// Returns normally only when repair is false and between one and coding_blocks_ stripes are
// corrupt; the other outcomes are thrown. It expects the state mutex to be held, as
// CheckConsistencyAndRepair does, and the file size to be current.
std::set<int> CodedSegment::PerformConsistencyCheck(int64_t file_timestamp_s, bool repair,
                                                    const vl::vector<int64_t>& stripe_replica_set_versions) {
  // The versions come from the metadata service's layout: a mismatch is
  // refused, not asserted.
  if (static_cast<int32_t>(stripe_replica_set_versions.size()) != data_blocks_ + coding_blocks_) {
    throw PosixErrorException("The layout of " + name_ + " lists " +
                                  std::to_string(stripe_replica_set_versions.size()) +
                                  " replica sets for the segment at " + std::to_string(segment_start_offset_) +
                                  ", expected " + std::to_string(data_blocks_ + coding_blocks_),
                              EIO);
  }
  CHECK(ec_state_holder_.IsInitialized()) << "ec_state_holder_.IsInitialized() "
                                          << "Required to call UpdateEcState before using CatchUp";
  file_definitions::consistency_checks_executed.Increment();
  ec_state_holder_.CheckReadable();
  const std::string id = name_ + "#" + std::to_string(segment_start_offset_);

  const int64_t file_size = GetFileSizeRecord().logical_size_in_bytes();
  if (ec_state_holder_.GetNumDataStripesForSize(file_size) == 0) {
    ThrowResult("Skipping consistency check for " + id + " as file is too small", kCheckNoErrno,
                EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
  }
  // Two independent counts of regenerated stripes are taken here: replica set versions above 1 in
  // the layout, and the stripes that the segment state lists as regenerating a truncate to zero.
  // They matter only if no corruption is found.
  const int64_t regenerated = std::count_if(stripe_replica_set_versions.begin(), stripe_replica_set_versions.end(),
                                            [](int64_t version) { return version > 1; });
  const int64_t truncate_zero = ec_state_holder_.CountStripesRegeneratingTruncateZero();

  // The row count is rounded up so that a partly filled last row is checked too. With 4 data
  // blocks of 1 MiB, a 9 MiB file gives (9 + 4 - 1) / 4 = 3 rows, numbered 0 to 2.
  const int64_t row_bytes = int64_t{data_blocks_} * object_size_;
  vl::vector<int64_t> rows;
  for (int64_t row = 0; row < (file_size + row_bytes - 1) / row_bytes; ++row) rows.push_back(row);
  const std::set<int> corrupt = CheckRows(rows, true);

  if (!corrupt.empty()) {
    const std::string stripes_text = InconsistentStripesText(corrupt);
    // The set is a union over all rows plus the incomplete stripes, so it can exceed the limit
    // although each row stayed below it. With 2 coding blocks, stripe 1 bad in one row, stripe 3
    // in another and stripe 5 incomplete make 3, which is more than can be rebuilt.
    if (static_cast<int32_t>(corrupt.size()) > coding_blocks_) {
      file_definitions::consistency_checks_unable_to_repair.Increment();
      ThrowResult("EC consistency check of " + id + " failed. " + stripes_text + " File needs manual inspection. " +
                      ec_state_holder_.ShortStateString(),
                  kCheckNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
    }
    if (!repair) return corrupt;
    const vl::vector<int> to_rebuild(corrupt.begin(), corrupt.end());
    // The failure is kept as text and thrown after the handlers, so that any exception type from
    // the rebuild ends in the same counter and the same INCONSISTENT result with EPERM.
    std::string failure;
    try {
      RebuildStripesUnmutexed(to_rebuild, false);
    } catch (const std::exception& error) {
      failure = "failed to repair: " + std::string(error.what()) + "; ";
    } catch (...) {
      failure = "failed to repair with unspecified error. ";
    }
    if (!failure.empty()) {
      file_definitions::consistency_checks_unable_to_repair.Increment();
      ThrowResult("EC consistency check of " + id + " " + failure + stripes_text + " File needs manual inspection. " +
                      ec_state_holder_.ShortStateString(),
                  EPERM, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
    }
    file_definitions::consistency_checks_repaired.Increment();
    ThrowResult("EC consistency check repaired " + id + " successfully. " + stripes_text, kCheckNoErrno,
                EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED);
  }

  // No mismatch was found, so what remains is to choose between skipped and undecided. The smaller
  // count is used, so a stripe total counts only as far as both sources support it: versions
  // 1,1,3,2,1,1 give 2, and with one truncate-zero stripe the result is 1.
  const int64_t suspicious = std::min(regenerated, truncate_zero);
  if (suspicious == 0) {
    ThrowResult("File " + id + " was not regenerated. Skipping", kCheckNoErrno,
                EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
  }
  // Below coding_blocks_ suspicious stripes, a segment still at commit id 1 or a file older than
  // the configured timestamp is skipped. At or above that number neither exemption applies and the
  // result is undecided.
  if (suspicious < coding_blocks_) {
    if (ec_state_holder_.GetCurrentCommitId() == 1) {
      ThrowResult("File " + id +
                      " does not show inconsistency and number of regenerated stripes is less than number of parity "
                      "stripes. Skipping",
                  kCheckNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
    }
    if (file_timestamp_s < file_definitions::install_timestamp_17582_s.Get()) {
      ThrowResult("File " + id + " does not show inconsistency and wasn't modified after bug was introduced. Skipping",
                  kCheckNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
    }
  }
  ThrowResult("No inconsistency found for " + id + ". Unclear result", kCheckNoErrno,
              EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED);
}

// Returns the union of incomplete stripes and the stripes found corrupt in the given rows. It
// rebuilds nothing, but it does reset incomplete stripes, so even a check without repair can
// change the segment state.
std::set<int> CodedSegment::CheckRows(const vl::vector<int64_t>& rows, bool /*maintenance*/) {
  // What storage holds, not what the caches hold.
  coding_row_manager_.SyncEncodeAll();
  for (int32_t stripe = 0; stripe < data_blocks_ + coding_blocks_; ++stripe) stripe_cache(stripe)->DropObjectsOnClose();

  std::set<int> result;
  const std::string id = name_ + "#" + std::to_string(segment_start_offset_);
  const int64_t file_size = GetFileSizeRecord().logical_size_in_bytes();
  const int32_t with_data = ec_state_holder_.GetNumDataStripesForSize(file_size);
  if (with_data == 0) return result;
  // At least one healthy stripe beyond those holding data is needed, as otherwise nothing is left
  // to compare against. With 4 data stripes, 4 healthy stripes are refused and 5 are accepted.
  if (static_cast<int32_t>(ec_state_holder_.GetCurrentHealthyStripes().size()) <= with_data) {
    ThrowResult("EC consistency check of file " + id + " cannot run. Need at least " + std::to_string(with_data) +
                    " healthy stripes to work. " + " " + ec_state_holder_.ShortStateString(),
                kCheckNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED);
  }
  // Stripes of the wrong length are reported without reading their blocks and are reset before the
  // row loop, so the rows are checked against the updated stripe state.
  for (const int stripe : GetIncompleteStripes(file_size)) {
    file_definitions::consistency_checks_found_incomplete_stripe.Increment();
    result.insert(stripe);
    ec_state_holder_.ResetStripeForRebuild(stripe);
  }
  for (const int64_t row : rows) {
    // A highest object commit id of 0 means no stripe records a commit for this row, so there is
    // nothing to compare.
    if (ec_state_holder_.GetMaxObjectCommitIdForRow(row) == 0) continue;
    CodingRowHolder holder;
    {
      // The acquire mutex covers only the lookup. The holder is declared outside this block so
      // that the locked row stays held through CheckRow. The under_state_mutex flag tells the
      // manager that the state mutex is already held, which callers must ensure.
      MutexLock acquire_lock(&coding_row_manager_.acquire_mutex());
      holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
          &acquire_lock,
          {.object_no = row, .lock_owner_id = ec_lease_holder_.lock_owner_id(), .under_state_mutex = true});
    }
    const std::set<int> corrupt = CheckRow(holder.row(), file_size);
    result.insert(corrupt.begin(), corrupt.end());
  }
  // The blocks read stay cached no longer: a rebuild must not find the
  // corrupt ones there.
  for (int32_t stripe = 0; stripe < data_blocks_ + coding_blocks_; ++stripe) stripe_cache(stripe)->DropObjectsOnClose();
  if (!result.empty()) file_definitions::consistency_checks_inconsistency_detected.Increment();
  return result;
}

// Compares each stripe's recorded object count and local file size with what the file size
// implies. Only up-to-date stripes that regenerate a truncate to zero are considered.
vl::vector<int> CodedSegment::GetIncompleteStripes(int64_t file_size) {
  vl::vector<int> incomplete;
  for (int32_t stripe = 0; stripe < data_blocks_ + coding_blocks_; ++stripe) {
    if (!ec_state_holder_.IsStripeUpToDate(stripe) || !ec_state_holder_.RegeneratesTruncateZero(stripe)) continue;
    const int64_t expected = stripes_[static_cast<size_t>(stripe)]->GetStripeSize(file_size);
    // Rounded up, since a partial last object still counts as one: a stripe of 2.5 objects is
    // expected to have 3 commit ids.
    const int64_t objects = (expected + object_size_ - 1) / object_size_;
    if (ec_state_holder_.GetNumObjectCommitIdsForStripe(stripe) != objects ||
        stripe_cache(stripe)->GetCurrentLocalFileSize().logical_size_in_bytes() != expected) {
      incomplete.push_back(stripe);
    }
  }
  return incomplete;
}

// Returns the corrupt stripes of one row, or an empty set if it is consistent. A returned set is
// smaller than the number of coding stripes; a mismatch that cannot be pinned down is thrown. The
// row must be locked by the caller.
std::set<int> CodedSegment::CheckRow(CodingRow* row, int64_t file_size) {
  const int64_t r = row->object_no();
  const int32_t k = data_blocks_;
  const int32_t m = coding_blocks_;
  const int32_t n = k + m;
  // A row that a writer left dirty goes to storage first, so that the
  // comparison is of stored blocks.
  if (row->IsDirty()) row->EncodeAndWritebackUnLocked();
  vl::vector<int> failed = row->GetEffectiveErasures({});
  // The load receives the list by pointer, so stripes that fail to read can join the known
  // erasures; the tests below must therefore come after it.
  row->LoadForRepair(file_size, &failed);

  vl::vector<int> parities;
  for (int32_t stripe = k; stripe < n; ++stripe) {
    if (ec_state_holder_.IsStripeUpToDate(stripe)) parities.push_back(stripe);
  }
  // A missing stripe is tolerated only if it is known to be outdated. Any other failure says
  // nothing about consistency, so the check gives up with EAGAIN instead of blaming the stripe.
  const bool failed_not_outdated = std::any_of(failed.begin(), failed.end(), [this](int stripe) {
    return !ec_state_holder_.IsStripeOutdated(stripe);
  });
  if (parities.empty() || failed_not_outdated) {
    throw EcErrorException("Aborting CheckRow of row " + std::to_string(r) + " on file " + name_ +
                               " Not enough available stripes to execute consistency check. " +
                               ec_state_holder_.ShortStateString(),
                           EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
  }
  // At least one erasure slot must stay free for a stripe that can be recomputed and compared.
  // With 2 coding stripes, one failed stripe passes and two do not.
  if (static_cast<int32_t>(failed.size()) >= m) {
    throw EcErrorException("Cannot check row as too many stripes failed to read", EPERM,
                           EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY);
  }

  // First test: the failed stripes and the lowest up-to-date parity
  // stripes are recomputed; a consistent row ends here.
  vl::vector<int> erasures = failed;
  // Parities fill the slots left by failed stripes. With 4 data and 2 coding stripes and stripe 1
  // failed, the set becomes {1,4}.
  for (const int stripe : parities) {
    if (static_cast<int32_t>(erasures.size()) >= m) break;
    erasures.push_back(stripe);
  }
  std::sort(erasures.begin(), erasures.end());
  if (row->GetInconsistentStripes(erasures, failed, file_size).empty()) return {};

  // The search: which erasure set explains the mismatch.
  const int32_t with_data =
      r + 1 == ec_state_holder_.GetNumCodingRowsForSize(file_size) ? ec_state_holder_.GetNumDataStripesInLastRow(file_size)
                                                                    : k;
  std::set<int> excluded(failed.begin(), failed.end());
  for (int32_t stripe = 0; stripe < n; ++stripe) {
    if (ec_state_holder_.IsStripeOutdated(stripe)) excluded.insert(stripe);
  }
  // In a short last row, data stripes beyond the end of the file are left out, as they hold no
  // data to be corrupt. With 4 data and 2 coding stripes and data in only two of them, the
  // candidates are 0, 1, 4 and 5.
  vl::vector<int> candidates;
  for (int32_t stripe = 0; stripe < n; ++stripe) {
    if (excluded.count(stripe) != 0 || !ec_state_holder_.IsStripeUpToDate(stripe)) continue;
    if (stripe >= k || stripe < with_data) candidates.push_back(stripe);
  }
  // Excluded stripes use up erasure slots, and d is what remains for suspects. With 3 coding
  // stripes and one outdated, the search tries pairs.
  const int32_t d = m - static_cast<int32_t>(excluded.size());
  if (d < 1 || static_cast<int32_t>(candidates.size()) < d) {
    ThrowResult("Too many erasures to inspect " + name_ + ": " + JoinStripeNumbers(excluded) +
                    ec_state_holder_.ShortStateString(),
                kCheckNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
  }
  std::vector<vl::vector<int>> sets;
  vl::vector<int> chosen;
  ForEachCombination(candidates, d, &chosen, 0, &sets);
  // Each set is completed with the excluded stripes and sorted again, which brings it to exactly m
  // erasures in ascending order.
  for (vl::vector<int>& set : sets) {
    set.insert(set.end(), excluded.begin(), excluded.end());
    std::sort(set.begin(), set.end());
  }
  std::sort(sets.begin(), sets.end());

  std::set<int> found;
  for (const vl::vector<int>& set : sets) {
    const std::set<int> bad = row->GetInconsistentStripes(set, failed, file_size);
    // The first test already proved a mismatch, so a set under which everything agrees contradicts
    // it, and the row is reported instead of being taken as consistent.
    if (bad.empty()) {
      ThrowResult(name_ + " was found to be inconsistent but no bad stripes found with erasures " +
                      JoinStripeNumbers(set),
                  kCheckNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
    }
    if (static_cast<int32_t>(bad.size()) > m) {
      ThrowResult(name_ + " was found to be inconsistent and number of bad stripes found with erasures " +
                      JoinStripeNumbers(set) + " exceeded number of parity blocks",
                  kCheckNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
    }
    // A set explains the mismatch when fewer than m stripes are bad or failed in total, which
    // leaves one redundant stripe to confirm the result. With m = 2 and nothing failed, only a
    // single bad stripe is accepted; with m = 1 a mismatch can be detected but never located. The
    // first match in sorted order wins.
    if (static_cast<int32_t>(bad.size() + failed.size()) < m) {
      found = bad;
      break;
    }
  }
  if (!found.empty() && static_cast<int32_t>(found.size()) < m) return found;
  ThrowResult("CheckRow of row " + std::to_string(r) + " on file " + name_ + " has too many corrupt stripes " +
                  JoinStripeNumbers(found) + ". The file cannot be restored. " + ec_state_holder_.ShortStateString(),
              kCheckNoErrno, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
}

// Returning normally lets the access go on, either with nothing found or with the bad stripes
// marked for rebuild. It takes no lock itself, although CheckRows needs the state mutex held.
void CodedSegment::MaybeDoConsistencyCheckOnFirstAccess() {
  const bool every_row = file_definitions::enable_ec_consistency_check_on_first_access.Get();
  if (!every_row && !file_definitions::enable_ec_consistency_check_of_sparse_files.Get()) return;
  const int64_t file_size = GetFileSizeRecord().logical_size_in_bytes();
  vl::vector<int64_t> rows;
  // The full check takes precedence when both flags are set. Otherwise only rows with missing
  // object commit ids are read, and CheckRows still passes over those whose highest commit id is
  // 0.
  if (every_row) {
    for (int64_t row = 0; row < ec_state_holder_.GetNumCodingRowsForSize(file_size); ++row) rows.push_back(row);
  } else {
    rows = ec_state_holder_.GetRowsMissingObjectCommitIds(file_size);
  }
  if (rows.empty()) return;
  try {
    for (const int stripe : CheckRows(rows, false)) {
      LOG(WARNING) << "Stripe " << stripe << " of " << name_ << " was found to be inconsistent. Disabling.";
      // Only marks the stripe; no rebuild is started here. Incomplete stripes were already reset
      // inside CheckRows and are reset a second time.
      ec_state_holder_.ResetStripeForRebuild(stripe);
    }
  } catch (const EcErrorException& error) {
    // Only a proven inconsistency or an unexpected code blocks the access. Too few healthy stripes
    // to decide is not an error here, but the EAGAIN and EPERM aborts of CheckRow carry other
    // codes and end in the default branch.
    switch (error.ec_error()) {
      case EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT:
        LOG(ERROR) << error.what();
        throw VelmoraException(error.what());
      case EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED:
      case EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED:
        return;
      default:
        LOG(ERROR) << "Unexpected error: " << error.what();
        throw VelmoraException(error.what());
    }
  }
}

}  // namespace velmora
