// Coding rows: the repair of stripes that are lost or fell behind.  The
// row's objects are loaded from every stripe that can be read, the blocks
// of the stripes to repair are recomputed (verifying the code on the way),
// written back under the repair's object commit id and recorded in the EC
// state; the commit is the caller's.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/exceptions.h"
#include "base/text.h"
#include "cache/cached_object.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_stripe_operations.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_definitions.h"
#include "metrics/histogram_metric.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_mode.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

bool RepairListHas(const vl::vector<int>& stripes, int stripe) {
  return std::find(stripes.begin(), stripes.end(), stripe) != stripes.end();
}

// Keeps the list free of duplicates, because callers compare its size with code_blocks_ and a
// stripe counted twice would use up repair capacity. New stripes go to the end, so the order is
// lost; RestoreRow and RecoverRow sort the list afterwards.
void AddRepairErasure(vl::vector<int>* erasures, int stripe) {
  if (!RepairListHas(*erasures, stripe)) erasures->push_back(stripe);
}

// The refusal of a repair with too many erasures: `lost` (errno EIO,
// `lost_code`) when the stripes are gone, else EAGAIN
// TOO_MANY_STRIPES_UNAVAILABLE, asking for the devices.
[[noreturn]] void ThrowTooManyRepairErasures(int64_t row, const std::string& file, const std::string& state,
                                             bool lost, int32_t lost_code, const char* before_state) {
  std::string text = "Aborting RecoverRow of row " + std::to_string(row) + " on file " + file +
                     " Too many effective erasures for repair. ";
  if (!lost) text += std::string("Make sure all devices are available an try again.") + before_state;
  text += state;
  LOG(ERROR) << text;
  if (lost) throw EcErrorException(text, EIO, lost_code);
  throw EcErrorException(text, EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
}

}  // namespace

// Cuts each stripe's bytes in the row into pieces of block_size_. With 4 data and 2 code stripes,
// 4096-byte blocks and a 20 000-byte block-striped file, row 0 holds 7712, 4096, 4096, 4096, 8192
// and 8192 bytes. That gives two block rows: 4096 everywhere, then 3616, 0, 0, 0, 4096, 4096. A
// row without file data returns no block rows, which the callers take as nothing to do.
CodingRow::BlockRowBytes CodingRow::GetBytesOnBlockRows(int64_t file_size) const {
  BlockRowBytes layout;
  layout.row_bytes = GetFileBytesInRow(file_size);
  if (layout.row_bytes == 0) return layout;
  // From each stripe's bytes in the row, so that both stripings are
  // described as they are stored.
  vl::vector<int64_t> on_row(static_cast<size_t>(stripe_count_));
  int64_t longest = 0;
  for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
    on_row[static_cast<size_t>(stripe)] = GetNumBytesOnRowForStripe(file_size, stripe);
    longest = std::max(longest, on_row[static_cast<size_t>(stripe)]);
  }
  // Rounds up from the longest stripe, so that a last block holding only some bytes still gets its
  // block row.
  const int64_t block_rows = (longest + block_size_ - 1) / block_size_;
  layout.block_rows.resize(static_cast<size_t>(block_rows));
  for (int64_t block_row = 0; block_row < block_rows; ++block_row) {
    vl::vector<int64_t>& bytes = layout.block_rows[static_cast<size_t>(block_row)];
    bytes.resize(static_cast<size_t>(stripe_count_));
    for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
      // The clamp covers both ends: a stripe that ended in an earlier block row goes negative and
      // becomes 0, and one that continues past this block row is cut to a whole block.
      bytes[static_cast<size_t>(stripe)] =
          std::clamp<int64_t>(on_row[static_cast<size_t>(stripe)] - block_row * block_size_, 0, block_size_);
    }
  }
  return layout;
}

// Starts from the requested stripes and appends the unavailable ones that are not among them. The
// limit is checked before the first addition and after each one, so the refusal comes as soon as
// the list exceeds code_blocks_, before anything is loaded.
vl::vector<int> CodingRow::GetEffectiveErasures(const vl::vector<int>& stripes_to_repair) const {
  vl::vector<int> erasures = stripes_to_repair;
  const vl::vector<int> unavailable = ec_state_holder_->GetUnavailableStripes();
  auto check = [&] {
    if (static_cast<int32_t>(erasures.size()) <= code_blocks_) return;
    const int32_t unknown = ec_state_holder_->CountUnknownStripes();
    // Unknown stripes may still turn out readable, so they are taken off before the row is called
    // lost. With two code blocks, three erasures and one unknown stripe leave 2, which gives
    // EAGAIN; without an unknown stripe 3 exceeds 2 and gives EIO.
    ThrowTooManyRepairErasures(object_no_, segment_->GetName(), ec_state_holder_->ShortStateString(),
                               static_cast<int32_t>(erasures.size()) - unknown > code_blocks_,
                               EcErrorException::TOO_MANY_STRIPES_LOST, " ");
  };
  check();
  for (const int stripe : unavailable) {
    if (RepairListHas(erasures, stripe)) continue;
    erasures.push_back(stripe);
    check();
  }
  return erasures;
}

// Reads the stripes outside the erasure list into the cached objects and appends each stripe that
// fails, so the caller's list grows. It returns once at least data_blocks_ stripes count as
// loaded, the number a decode needs, and throws otherwise. RepairRow and RebuildRow rely on the
// cache contents and the erasures it leaves behind.
void CodingRow::LoadForRepair(int64_t file_size, vl::vector<int>* effective_erasures) {
  // A stripe that does not answer is one more erasure, not a wait.
  ScopedRpcRetryMode never(kNever, false);
  const std::vector<CachedObject*> objects = PinnedObjects();
  // Only the bytes that hold file data.  A row the file does not reach
  // (a maintenance request, a size record behind the stripes) loads
  // nothing and then repairs nothing.
  std::vector<int32_t> statuses(static_cast<size_t>(stripe_count_), kLoadToCacheUnreadable);
  {
    TaskGroup group(StripeExecutor(), OperationContext::GetCurrent());
    for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
      // A skipped stripe keeps its initial unreadable status. The switch below therefore does not
      // count it as loaded, and AddRepairErasure finds it already listed.
      if (RepairListHas(*effective_erasures, stripe)) continue;
      const int64_t bytes = GetNumBytesOnRowForStripe(file_size, stripe);
      // Each task writes its own element and the vector is not resized meanwhile, so the pointers
      // stay valid and need no lock. The statuses may be read only after the Join.
      int32_t* status = &statuses[static_cast<size_t>(stripe)];
      // A stripe without data in this row has nothing to read, yet it counts as loaded: its block
      // is known to be zeros and can serve as a source.
      if (bytes == 0) {
        *status = kLoadToCacheOk;
        continue;
      }
      CachedObject* object = objects.at(static_cast<size_t>(stripe));
      CHECK(object != nullptr) << segment_->GetName() << " stripe " << stripe << " row " << object_no_;
      group.Add("CachedObject::LoadToCache",
                [object, bytes, status] { CachedObject::LoadToCache(object, 0, bytes, false, status); });
    }
    group.Join();
  }

  int32_t loaded = 0;
  int32_t other_failures = 0;
  for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
    switch (statuses[static_cast<size_t>(stripe)]) {
      case kLoadToCacheOk:
        ++loaded;
        break;
      case kLoadToCacheEntityNotFound:
        // The missing entity is recorded in the EC state as well as in the erasures, so later
        // decisions, such as the lost-stripe checks in WriteBackAfterRepair and RebuildRow, see
        // it.
        ec_state_holder_->MarkLost(stripe);
        AddRepairErasure(effective_erasures, stripe);
        break;
      case kLoadToCacheUnreadable:
        AddRepairErasure(effective_erasures, stripe);
        break;
      case kLoadToCacheNoSuchFile:
        // A deleted file ends the repair at once, even when enough other stripes were loaded.
        throw PosixErrorException("File " + segment_->GetName() + " has been deleted", ENOENT);
      default:
        // These failures say nothing final about the stripe's data, so they are counted apart and
        // speak for a retry in the refusal below. With two code blocks, three erasures of which
        // one is such a failure leave 2, hence EAGAIN rather than EIO.
        ++other_failures;
        AddRepairErasure(effective_erasures, stripe);
        break;
    }
  }
  if (loaded >= data_blocks_) return;
  ThrowTooManyRepairErasures(object_no_, segment_->GetName(), ec_state_holder_->ShortStateString(),
                             static_cast<int32_t>(effective_erasures->size()) - other_failures > code_blocks_,
                             EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY, "");
}

// Recomputes the requested stripes from what LoadForRepair put into the cache and places the
// result in the same cached objects; storing it is left to WriteBackAfterRepair. The returned set
// holds just the stripes that received bytes, so it can be smaller than stripes_to_repair.
std::unordered_set<int> CodingRow::RepairRow(int64_t file_size, const vl::vector<int>& stripes_to_repair,
                                             const vl::vector<int>& effective_erasures) {
  std::unordered_set<int> repaired;
  const auto block_rows = static_cast<int32_t>(GetBytesOnBlockRows(file_size).block_rows.size());
  // Leaves before RecoverBlocks, whose last block row would otherwise be -1.
  if (block_rows == 0) return repaired;
  const std::vector<CachedObject*> objects = PinnedObjects();
  // With verification, the stripes the erasures are filled up with are
  // recomputed too and must match what was loaded.
  RecoverBlocks(file_size, stripes_to_repair, effective_erasures, 0, block_rows - 1, true,
                [&](int32_t stripe, int32_t block_row, bool is_padding_block, const char* block, int64_t bytes) {
                  // Padding and empty blocks are not stored. A stripe with nothing else in the row
                  // stays out of the result, and no write is sent for it.
                  if (is_padding_block || bytes == 0) return;
                  objects[static_cast<size_t>(stripe)]->WriteRaw(block_row, block, bytes, false, false);
                  repaired.insert(stripe);
                });
  return repaired;
}

// Stores the stripes in `repaired` and sorts out the failures: those outside must_repair are
// returned, while one inside it makes the method throw. The caller may commit only after a normal
// return, and must still treat the returned stripes as not repaired. Their order follows the
// unordered set and carries no meaning.
vl::vector<int> CodingRow::WriteBackAfterRepair(int64_t commit_id, const std::unordered_set<int>& repaired,
                                                const vl::vector<int>& stripes_to_repair,
                                                const vl::vector<int>& must_repair,
                                                const vl::vector<int>& effective_erasures) {
  vl::vector<int> failed;
  if (repaired.empty()) return failed;
  const std::vector<CachedObject*> objects = PinnedObjects();
  EcStateHolder* const holder = ec_state_holder_;
  const int64_t row = object_no_;
  // The callback handed to the operation records commit_id for a stripe in the EC state. It
  // captures the holder, row and id by value, so it does not depend on this CodingRow.
  EcWritebackOperation operation(
      segment_->GetName(), StripeExecutor(), holder, &segment_->ec_lease_holder(), repaired,
      [holder, row, commit_id](int stripe) { holder->UpdateObjectCommitIds(stripe, row, commit_id); }, {}, &objects,
      object_no_, static_cast<int32_t>(repaired.size()), commit_id, true, lock_owner_id_);
  std::unordered_set<int> succeeded;
  try {
    operation.Attempt();
    succeeded = operation.GetSuccessfulStripes();
  } catch (const ErrorResponseException& error) {
    // Nothing is known to be written: every repaired stripe failed, so a
    // caller never commits a repair whose data did not reach the stripes.
    LOG(WARNING) << "Write-back of the repair of row " << object_no_ << " of file " << segment_->GetName()
                 << " failed: " << error.what();
    succeeded.clear();
  }

  bool all_ok = true;
  int32_t retryable = 0;
  for (const int stripe : repaired) {
    if (succeeded.contains(stripe)) continue;
    failed.push_back(stripe);
    // The failed repair must not stay in the cache as if it were stored.
    objects[static_cast<size_t>(stripe)]->ClearDirtyLocked(false);
    // Failures of optional stripes leave all_ok set, but they still enter `failed` and the
    // retryable count.
    if (RepairListHas(must_repair, stripe)) all_ok = false;
    if (operation.IsStripeRetryable(stripe)) ++retryable;
  }
  if (all_ok) return failed;

  bool must_repair_lost = false;
  for (const int stripe : must_repair) must_repair_lost = must_repair_lost || holder->IsStripeLost(stripe);
  const std::string head = "Not all of the requested stripes (" + JoinIntegers(stripes_to_repair, ",") +
                           ") repaired on row " + std::to_string(object_no_) + " of file " + segment_->GetName() +
                           ". effective erasures (" + JoinIntegers(effective_erasures, ",");
  // Retryable stripes may come back, so they are not held against the code's capacity. With two
  // code blocks, two erasures and one retryable failure leave 1, which gives EAGAIN. Too many
  // remaining erasures, or a lost must-repair stripe, give EPERM because trying again would not
  // help.
  if (static_cast<int32_t>(effective_erasures.size()) - retryable > code_blocks_ || must_repair_lost) {
    const std::string text = head + ") " + holder->ShortStateString();
    LOG(ERROR) << text;
    throw EcErrorException(text, EPERM, EcErrorException::INCOMPLETE_REPAIR);
  }
  const std::string text =
      head + "). Make sure all devices are available an try again. " + holder->ShortStateString();
  LOG(ERROR) << text;
  throw EcErrorException(text, EAGAIN, EcErrorException::INCOMPLETE_REPAIR);
}

// Finds trustworthy sources when more stripes are behind than the code can recompute. Stripes at
// commit_id are taken as sources, and subsets of the older ones fill them up to data_blocks_. For
// each subset the other stripes are decoded in scratch memory and compared with what was loaded.
// The subset with the fewest mismatches supplies the erasures for RepairRow. LoadForRepair must
// have run, with its failures passed in `unavailable`. No older stripe means an empty result.
std::unordered_set<int> CodingRow::RebuildRow(int64_t commit_id, int64_t file_size,
                                              const vl::vector<int>& stripes_to_repair,
                                              const vl::vector<int>& unavailable, bool* undecidable) {
  const auto unavailable_count = static_cast<int32_t>(unavailable.size());
  // A decode from exactly data_blocks_ stripes fits any content, so at least one more stripe must
  // be available to confirm it. With 4+2 and one unavailable stripe, 5 remain and the search may
  // run; with 4+1 only 4 remain and it is refused.
  if (unavailable_count > 1 || stripe_count_ - unavailable_count <= data_blocks_) {
    throw EcErrorException("Cannot restore row as too many stripes are unavailable",
                           ec_state_holder_->CountLostStripes() == unavailable_count ? EPERM : EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
  }
  // The data stripes that hold data in this row.
  int32_t data_stripes_in_row = data_blocks_;
  if (ec_state_holder_->GetNumCodingRowsForSize(file_size) == object_no_ + 1) {
    data_stripes_in_row = ec_state_holder_->GetNumDataStripesInLastRow(file_size);
  }
  const BlockRowBytes layout = GetBytesOnBlockRows(file_size);

  vl::vector<int> current;
  vl::vector<int> older;
  for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
    if (RepairListHas(unavailable, stripe)) continue;
    // Data stripes past the file's end in its last row count as current whatever their commit id,
    // since their content there is zeros.
    if (ec_state_holder_->GetObjectCommitId(stripe, object_no_) == commit_id ||
        (stripe < data_blocks_ && stripe >= data_stripes_in_row)) {
      current.push_back(stripe);
    } else if (ec_state_holder_->IsStripeAccessible(stripe)) {
      older.push_back(stripe);
    }
  }
  if (older.empty()) return {};

  // The candidates: sets of older stripes that, with the current ones, make
  // k sources; a single empty one when the current stripes suffice.
  const int32_t missing = std::max<int32_t>(0, data_blocks_ - static_cast<int32_t>(current.size()));
  if (missing > static_cast<int32_t>(older.size())) {
    // Stripes turned inaccessible while the row was loaded: no majority can
    // be found now, and the devices may come back.
    throw EcErrorException("File " + segment_->GetName() + " currently cannot be recovered as there are unavailable "
                           "stripes (" + JoinIntegers(unavailable, ",") + "). EC state: " +
                               ec_state_holder_->ShortStateString(),
                           EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
  }
  const std::vector<CachedObject*> objects = PinnedObjects();
  std::vector<int32_t> chosen(static_cast<size_t>(missing));
  for (int32_t i = 0; i < missing; ++i) chosen[static_cast<size_t>(i)] = i;
  std::optional<vl::vector<int>> best;
  int32_t best_mismatches = std::numeric_limits<int32_t>::max();
  for (bool more = true; more;) {
    vl::vector<int> candidate;
    for (const int32_t index : chosen) candidate.push_back(older[static_cast<size_t>(index)]);
    // The next subset, in ascending lexicographic order of positions.
    more = false;
    // Raises the rightmost position that still has room and resets those after it to follow
    // directly. With four older stripes and two missing, {0, 3} becomes {1, 2}: position 1 is at
    // its limit of 3, so position 0 moves. This happens before the candidate is tested, so the
    // `continue` below cannot repeat a subset. With none missing the loop runs once.
    for (int32_t i = missing - 1; i >= 0; --i) {
      if (chosen[static_cast<size_t>(i)] < static_cast<int32_t>(older.size()) - missing + i) {
        ++chosen[static_cast<size_t>(i)];
        for (int32_t j = i + 1; j < missing; ++j) chosen[static_cast<size_t>(j)] = chosen[static_cast<size_t>(j - 1)] + 1;
        more = true;
        break;
      }
    }

    vl::vector<int> erasures;
    for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
      if (!RepairListHas(current, stripe) && !RepairListHas(candidate, stripe)) erasures.push_back(stripe);
    }
    // Without data there is nothing to compare, so the first candidate is taken and RepairRow
    // returns an empty set.
    if (layout.block_rows.empty()) {
      best = erasures;
      break;
    }
    EcRepairMemoryHolder memory(segment_->GetName(), data_blocks_, code_blocks_, block_size_);
    const std::span<uint8_t* const> data(memory.GetDataPointers(), static_cast<size_t>(data_blocks_));
    const std::span<uint8_t* const> parity(memory.GetParityPointers(), static_cast<size_t>(code_blocks_));
    int32_t mismatches = 0;
    bool rejected = false;
    for (size_t block_row = 0; block_row < layout.block_rows.size() && !rejected; ++block_row) {
      const vl::vector<int64_t>& bytes = layout.block_rows[block_row];
      for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
        if (RepairListHas(erasures, stripe)) continue;
        // The sources hold their block row as loaded, zeros after their data.
        const int64_t length = bytes[static_cast<size_t>(stripe)];
        char* target = memory.GetData(stripe);
        const BufferView cached = objects[static_cast<size_t>(stripe)]->GetBlockLocked(static_cast<int32_t>(block_row));
        const int64_t present = cached.has_buffer() ? std::min<int64_t>(length, static_cast<int64_t>(cached.size())) : 0;
        if (present > 0) std::memcpy(target, cached.get(), static_cast<size_t>(present));
        // The scratch memory is reused for each block row, so without this fill the previous block
        // row's bytes would enter the decode.
        std::memset(target + present, 0, static_cast<size_t>(block_size_ - present));
      }
      encoder_.Repair(erasures, data, parity);
      for (const int stripe : erasures) {
        // An unavailable stripe has no loaded bytes to vote with; it weighs in through
        // unavailable_count instead.
        if (RepairListHas(unavailable, stripe)) continue;
        const int64_t length = bytes[static_cast<size_t>(stripe)];
        if (length == 0) continue;
        const BufferView cached = objects[static_cast<size_t>(stripe)]->GetBlockLocked(static_cast<int32_t>(block_row));
        // Only the bytes that hold file data are compared. A block that is absent from the cache
        // or shorter than expected counts as a mismatch.
        const bool same = cached.has_buffer() && static_cast<int64_t>(cached.size()) >= length &&
                          std::memcmp(cached.get(), memory.GetData(stripe), static_cast<size_t>(length)) == 0;
        if (!same) ++mismatches;
      }
      // Mismatches are counted per block, so one stripe differing in two block rows counts twice.
      // At most one is tolerated, and none when a stripe is unavailable. If candidate {3} makes
      // stripes 4 and 5 both differ, 0 + 2 exceeds 1 and it is rejected; if {4} reproduces 5 and
      // only one block of 3 differs, it stays.
      rejected = unavailable_count + mismatches > 1;
    }
    // On a tie the earlier candidate stays; a candidate without mismatches ends the search.
    if (rejected || mismatches >= best_mismatches) continue;
    best = erasures;
    if (mismatches == 0) break;
    best_mismatches = mismatches;
  }
  if (best.has_value()) return RepairRow(file_size, stripes_to_repair, *best);

  // When the unavailable stripes are all lost, or none is unavailable, waiting brings no further
  // evidence. The caller then learns through `undecidable` that no content could be chosen, or
  // gets EIO if it passed null. Otherwise a device may return, and the error is EAGAIN.
  if (ec_state_holder_->CountLostStripes() == unavailable_count) {
    if (undecidable != nullptr) {
      *undecidable = true;
      return {};
    }
    const std::string text = "File " + segment_->GetName() + " cannot be recovered. Please delete. EC state: " +
                             ec_state_holder_->StateDocument();
    LOG(ERROR) << text;
    throw EcErrorException(text, EIO, EcErrorException::INCOMPLETE_REPAIR);
  }
  throw EcErrorException("File " + segment_->GetName() +
                             " currently cannot be recovered as there are unavailable stripes (" +
                             JoinIntegers(unavailable, ",") + "). EC state: " + ec_state_holder_->ShortStateString(),
                         EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
}

// Overwrites the row's file bytes on every stripe that has some with zeros and stores them under
// commit_id, which must be positive. RestoreRow calls it once the search found no decodable
// content and its caller allowed zeros.
void CodingRow::RollBackToZeroRow(int64_t file_size, int64_t commit_id) {
  CHECK(commit_id > 0) << "commit_id > 0 " << segment_->GetName() << " row " << object_no_;
  const BlockRowBytes layout = GetBytesOnBlockRows(file_size);
  if (layout.block_rows.empty()) return;
  const std::vector<CachedObject*> objects = PinnedObjects();
  // Zeros of a data block encode to zero parity, so every stripe gets the
  // same zero blocks.
  const std::vector<char> zeros(static_cast<size_t>(block_size_), '\0');
  std::unordered_set<int> written;
  vl::vector<int> stripes;
  for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
    bool any = false;
    for (size_t block_row = 0; block_row < layout.block_rows.size(); ++block_row) {
      const int64_t bytes = layout.block_rows[block_row][static_cast<size_t>(stripe)];
      if (bytes == 0) continue;
      objects[static_cast<size_t>(stripe)]->WriteRaw(static_cast<int32_t>(block_row), zeros.data(), bytes, false,
                                                     false);
      any = true;
    }
    if (!any) continue;
    written.insert(stripe);
    stripes.push_back(stripe);
  }
  // The written stripes are passed as must-repair too, so a single failed write throws instead of
  // leaving a row that is only partly zero.
  WriteBackAfterRepair(commit_id, written, stripes, stripes, {});
}

// Picks the method by the number of stripes to restore: up to code_blocks_ they are simply
// recomputed, beyond that RebuildRow searches for the content first. Both ways end in
// WriteBackAfterRepair, except the rollback to zeros, which does its own write-back and returns no
// failures.
vl::vector<int> CodingRow::RestoreRow(const vl::vector<int>& stripes_to_restore, const vl::vector<int>& must_restore,
                                      int64_t file_size, int64_t commit_id, bool zero_if_undecidable) {
  vl::vector<int> erasures;
  std::unordered_set<int> repaired;
  if (static_cast<int32_t>(stripes_to_restore.size()) > code_blocks_) {
    // More than the code recomputes: a majority decides which stripes hold
    // the row's content.
    for (int32_t stripe = 0; stripe < stripe_count_; ++stripe) {
      // Only inaccessible stripes start as erasures here. The stripes to restore must be loaded,
      // because RebuildRow needs their old content as sources and for comparison.
      if (!ec_state_holder_->IsStripeAccessible(stripe)) erasures.push_back(stripe);
    }
    LoadForRepair(file_size, &erasures);
    std::sort(erasures.begin(), erasures.end());
    bool undecidable = false;
    repaired = RebuildRow(commit_id, file_size, stripes_to_restore, erasures,
                          zero_if_undecidable ? &undecidable : nullptr);
    if (undecidable) {
      LOG(WARNING) << "Row " << object_no_ << " of file " << segment_->GetName()
                   << " holds only a write that was never committed and reached too few stripes to be decoded; "
                      "rolled back to zeros";
      RollBackToZeroRow(file_size, commit_id);
      return {};
    }
  } else {
    // Stripes known to be unavailable are not added up front, unlike in RecoverRow; LoadForRepair
    // appends those that fail to load.
    erasures = stripes_to_restore;
    LoadForRepair(file_size, &erasures);
    std::sort(erasures.begin(), erasures.end());
    repaired = RepairRow(file_size, stripes_to_restore, erasures);
  }
  return WriteBackAfterRepair(commit_id, repaired, stripes_to_restore, must_restore, erasures);
}

// Runs the fixed order of a repair: choose the erasures, load, recompute, write back. Loading may
// extend the erasures, so they are sorted only after it, and the extended list serves both the
// recomputation and the error decision in the write-back. The timer and the counter also cover
// attempts that throw.
vl::vector<int> CodingRow::RecoverRow(const vl::vector<int>& stripes_to_repair, const vl::vector<int>& must_repair,
                                      int64_t file_size, int64_t commit_id) {
  TraceSpan span("CodingRow::RecoverRow::begin", "CodingRow::RecoverRow::end");
  LatencyHistogramMetric::ScopeTimer timer(&file_definitions::recover_coding_row_time_histo);
  file_definitions::recover_row_count.Increment();
  vl::vector<int> erasures = GetEffectiveErasures(stripes_to_repair);
  LoadForRepair(file_size, &erasures);
  std::sort(erasures.begin(), erasures.end());
  const std::unordered_set<int> repaired = RepairRow(file_size, stripes_to_repair, erasures);
  return WriteBackAfterRepair(commit_id, repaired, stripes_to_repair, must_repair, erasures);
}

}  // namespace velmora
